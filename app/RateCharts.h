#pragma once
// The two charts of correct rates against the pass line of 70: the middle-category chart (one diamond
// per category at its rate, categories down the inverted left axis) and the per-day chart (the day's
// rate and the pass line against both vertical axes, days along the bottom with their labels turned,
// zoomed and slid sideways by dragging). Both are filled from plain points, which the window reads from
// its statistics queries.

#include "app/ZoomChartView.h"
#include "platform/DateTime.h"

#include <QChartView>
#include <QString>

#include <vector>

class QCategoryAxis;
class QGraphicsSimpleTextItem;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

namespace qm
{

class TDataSet;

namespace app
{

inline constexpr double cPassRate = 70;
inline constexpr char cPassZone[] = "70～合格圏";

struct TCategoryRatePoint
{
    double CategoryNumber = 0;
    double Rate = 0;
};

struct TDayRatePoint
{
    TDateTime Day = 0;
    // The day as the query's field shows it.
    QString Label;
    double Rate = 0;
    double Pass = 0;
};

// One point per record of a middle-category statistics dataset (category_number, corate).
std::vector<TCategoryRatePoint> ReadCategoryRates(TDataSet& aDataSet);
// One point per record of a per-day statistics dataset (study_date, crate, pass).
std::vector<TDayRatePoint> ReadDayRates(TDataSet& aDataSet);

class TCategoryRateChart : public QChartView
{
  public:
    explicit TCategoryRateChart(QWidget* aParent = nullptr);
    void Fill(const std::vector<TCategoryRatePoint>& aPoints);

    QScatterSeries* Rates() const { return fRates; }
    QLineSeries* PassLine() const { return fPassLine; }
    QValueAxis* RateAxis() const { return fRateAxis; }
    QValueAxis* CategoryAxis() const { return fCategoryAxis; }
    QGraphicsSimpleTextItem* PassLabel() const { return fPassLabel; }

  private:
    void PlaceLabel();

    QScatterSeries* fRates;
    QLineSeries* fPassLine;
    QValueAxis* fRateAxis;
    QValueAxis* fCategoryAxis;
    QGraphicsSimpleTextItem* fPassLabel;
};

class TDayRateChart : public TZoomChartView
{
  public:
    explicit TDayRateChart(QWidget* aParent = nullptr);
    void Fill(const std::vector<TDayRatePoint>& aPoints);

    QLineSeries* PassLine() const { return fPassLine; }
    QLineSeries* Rates() const { return fRates; }
    QCategoryAxis* DayAxis() const { return fDayAxis; }
    QValueAxis* LeftAxis() const { return fLeftAxis; }
    QValueAxis* RightAxis() const { return fRightAxis; }
    QGraphicsSimpleTextItem* PassLabel() const { return fPassLabel; }

  private:
    void PlaceLabel();

    QLineSeries* fPassLine;
    QLineSeries* fRates;
    QCategoryAxis* fDayAxis;
    QValueAxis* fLeftAxis;
    QValueAxis* fRightAxis;
    QGraphicsSimpleTextItem* fPassLabel;
};

} // namespace app
} // namespace qm
