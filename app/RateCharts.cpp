/*
 * Turns statistics records into points and draws them as rates against a pass line. The Read
 * functions pair field values by record index, and each chart's Fill puts such points into series
 * built in its constructor. The constructors add series and axes to the chart before attaching one
 * to the other, because Qt Charts attaches only what the chart already holds. The pass label is a
 * plain graphics item that the chart's layout does not move, so PlaceLabel works out its position
 * again when the plot area changes.
 */
#include "app/RateCharts.h"

#include "app/DataAware.h"

#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsSimpleTextItem>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>

#include <algorithm>

namespace qm::app
{
namespace
{

const QColor cRateOrange(255, 128, 0);
const QColor cPassBlue(0, 0, 255);

// Ticks include both ends, so aSteps intervals need one tick more: 0 to 100 in 10 steps gives 11
// ticks, one every 10. The axis has no owner until the caller adds it to a chart.
QValueAxis* FixedAxis(double aMin, double aMax, int aSteps, const QString& aTitle)
{
    auto* axis = new QValueAxis;
    axis->setRange(aMin, aMax);
    axis->setTickCount(aSteps + 1);
    axis->setLabelFormat("%d");
    axis->setTitleText(aTitle);
    return axis;
}

// The chart takes ownership of the line, which starts without points; each constructor attaches
// its axes later.
QLineSeries* PassLine(QChart& aChart)
{
    auto* line = new QLineSeries;
    line->setName("pass");
    line->setPen(QPen(cPassBlue, 3));
    aChart.addSeries(line);
    return line;
}

// The label is a child item of the chart, which deletes it. Its Z value lifts it over sibling
// items with lower values.
QGraphicsSimpleTextItem* PassLabel(QChart& aChart)
{
    auto* label = new QGraphicsSimpleTextItem(cPassZone, &aChart);
    label->setBrush(cPassBlue);
    label->setZValue(10);
    return label;
}

QChart* PlainChart()
{
    auto* chart = new QChart;
    chart->legend()->hide();
    return chart;
}

} // namespace

std::vector<TCategoryRatePoint> ReadCategoryRates(TDataSet& aDataSet)
{
    const std::vector<TChartPoint> numbers =
        ReadChartPoints(aDataSet, u"category_number", u"category_number");
    const std::vector<TChartPoint> rates = ReadChartPoints(aDataSet, u"category_number", u"corate");
    std::vector<TCategoryRatePoint> points;
    // Stopping at the shorter list keeps both indexes valid; an empty list gives no points.
    for (size_t i = 0; i < numbers.size() && i < rates.size(); ++i)
        points.push_back({numbers[i].Value, rates[i].Value});
    return points;
}

std::vector<TDayRatePoint> ReadDayRates(TDataSet& aDataSet)
{
    const std::vector<TChartPoint> days = ReadChartPoints(aDataSet, u"study_date", u"study_date");
    const std::vector<TChartPoint> rates = ReadChartPoints(aDataSet, u"study_date", u"crate");
    const std::vector<TChartPoint> passes = ReadChartPoints(aDataSet, u"study_date", u"pass");
    std::vector<TDayRatePoint> points;
    for (size_t i = 0; i < days.size() && i < rates.size() && i < passes.size(); ++i)
        points.push_back({days[i].Value, days[i].Label, rates[i].Value, passes[i].Value});
    return points;
}

// ---------------------------------------------------------------------------------------------------
// Middle categories

TCategoryRateChart::TCategoryRateChart(QWidget* aParent) : QChartView(PlainChart(), aParent)
{
    QChart& chart = *this->chart();
    fRates = new QScatterSeries;
    fRates->setName("corate");
    fRates->setMarkerShape(QScatterSeries::MarkerShapeRotatedRectangle);
    fRates->setMarkerSize(8);
    fRates->setColor(cRateOrange);
    fRates->setBorderColor(cRateOrange);
    chart.addSeries(fRates);
    // The app:: prefix is needed, since inside the class the plain name finds the member function
    // that returns fPassLine.
    fPassLine = app::PassLine(chart);
    QList<QPointF> pass;
    // The axis shows 1 to 23, so points from 0 to 24 carry the vertical line past both ends of the
    // plot.
    for (int category = 0; category <= 24; ++category)
        pass.append(QPointF(cPassRate, category));
    fPassLine->replace(pass);

    fRateAxis = FixedAxis(0, 100, 10, "正解率（％）");
    fCategoryAxis = FixedAxis(1, 23, 22, "No.");
    // Category 1 at the top.
    fCategoryAxis->setReverse(true);
    chart.addAxis(fRateAxis, Qt::AlignBottom);
    chart.addAxis(fCategoryAxis, Qt::AlignLeft);
    for (QXYSeries* series : {static_cast<QXYSeries*>(fRates), static_cast<QXYSeries*>(fPassLine)})
    {
        series->attachAxis(fRateAxis);
        series->attachAxis(fCategoryAxis);
    }
    fPassLabel = app::PassLabel(chart);
    connect(&chart, &QChart::plotAreaChanged, this, [this] { PlaceLabel(); });
    PlaceLabel();
}

// The rate is x and the category number is y. Both axes have fixed ranges, so new points move
// neither the pass line nor its label.
void TCategoryRateChart::Fill(const std::vector<TCategoryRatePoint>& aPoints)
{
    QList<QPointF> points;
    for (const TCategoryRatePoint& point : aPoints)
        points.append(QPointF(point.Rate, point.CategoryNumber));
    fRates->replace(points);
}

void TCategoryRateChart::PlaceLabel()
{
    // Just right of the pass line, at the top of the plot.
    const QPointF at = chart()->mapToPosition(QPointF(cPassRate, 1), fPassLine);
    // Only x is taken from the mapped point; y comes from the plot area itself.
    fPassLabel->setPos(at.x() + 4, chart()->plotArea().top() + 2);
}

// ---------------------------------------------------------------------------------------------------
// Answer days

TDayRateChart::TDayRateChart(QWidget* aParent) : TZoomChartView(PlainChart(), aParent)
{
    QChart& chart = *this->chart();
    chart.setTitle(
        "解答日別正解率の推移（ズーム：左ボタンで拡大したい範囲を左からドラッグ、元に戻す：左ボタンで"
        "右からドラッグ、スライド：右ボタンで左または右にドラッグ）");
    fPassLine = app::PassLine(chart);
    fRates = new QLineSeries;
    fRates->setName("crate");
    fRates->setPen(QPen(cRateOrange, 2));
    fRates->setPointsVisible(true);
    fRates->setMarkerSize(5);
    chart.addSeries(fRates);

    fDayAxis = new QCategoryAxis;
    fDayAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    fDayAxis->setLabelsAngle(90);
    // A placeholder range, also used by Fill when there are no points.
    fDayAxis->setRange(0, 1);
    fLeftAxis = FixedAxis(0, 100, 10, "(%)");
    fRightAxis = FixedAxis(0, 100, 10, "(%)");
    chart.addAxis(fDayAxis, Qt::AlignBottom);
    chart.addAxis(fLeftAxis, Qt::AlignLeft);
    chart.addAxis(fRightAxis, Qt::AlignRight);
    for (QLineSeries* series : {fPassLine, fRates})
        for (QAbstractAxis* axis :
             {static_cast<QAbstractAxis*>(fDayAxis), static_cast<QAbstractAxis*>(fLeftAxis),
              static_cast<QAbstractAxis*>(fRightAxis)})
            series->attachAxis(axis);
    fPassLabel = app::PassLabel(chart);
    connect(&chart, &QChart::plotAreaChanged, this, [this] { PlaceLabel(); });
    PlaceLabel();
}

// Replaces all points, labels and the day range. Days 10 to 20 give a range of 9.5 to 20.5, and a
// single day 10 gives 9.5 to 10.5, so the range never has zero width.
void TDayRateChart::Fill(const std::vector<TDayRatePoint>& aPoints)
{
    // The axis takes its day labels in ascending order only.
    std::vector<TDayRatePoint> points = aPoints;
    std::stable_sort(points.begin(), points.end(),
                     [](const TDayRatePoint& a, const TDayRatePoint& b) { return a.Day < b.Day; });
    // This must come before the new range is set: a reset restores the range from before the zoom
    // and would overwrite it.
    chart()->zoomReset();
    QList<QPointF> rates, pass;
    for (const QString& label : fDayAxis->categoriesLabels())
        fDayAxis->remove(label);
    for (const TDayRatePoint& point : points)
    {
        rates.append(QPointF(point.Day, point.Rate));
        pass.append(QPointF(point.Day, point.Pass));
        // The axis ignores a label it already has, so two records of one day give two points but
        // one label.
        fDayAxis->append(point.Label, point.Day);
    }
    // Half a day of room on either side keeps the first and last points off the edges.
    if (points.empty())
        fDayAxis->setRange(0, 1);
    else
        fDayAxis->setRange(points.front().Day - 0.5, points.back().Day + 0.5);
    fRates->replace(rates);
    fPassLine->replace(pass);
    PlaceLabel();
}

void TDayRateChart::PlaceLabel()
{
    // Above the pass line at the left edge of the plot.
    const QRectF plot = chart()->plotArea();
    const QPointF at = chart()->mapToPosition(QPointF(fDayAxis->min(), cPassRate), fPassLine);
    // Only y is taken from the mapped point. With the line at y 200 and a label 16 high, the label
    // starts at 182 and ends 2 above the line.
    fPassLabel->setPos(plot.left() + 4, at.y() - fPassLabel->boundingRect().height() - 2);
}

} // namespace qm::app
