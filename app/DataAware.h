#pragma once
// The Qt views of the client datasets: a table model over the dataset of a data source (the columns a
// grid declares, the current row following the dataset's current record both ways, the fields' display
// texts, background colours a page computes), a read-only grid on it, read-only edits, memos and images
// bound to one field of a data source that follow the current record, and fillers of chart series that
// walk a dataset's records.
//
// The model reads rows a page at a time when the view asks for them, so a grid over a large table
// reads only what is shown. Reading a page moves the dataset with its controls disabled and puts it
// back on its record afterwards.

#include "client/dataset/DataSource.h"
#include "client/dataset/FieldDataLink.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QBarCategoryAxis;
class QBarSet;
class QXYSeries;

namespace qm
{

class TDataSet;
class TField;

namespace app
{

struct TGridColumn
{
    std::u16string FieldName;
    QString Caption;
};

// The background of one cell, computed with the dataset on the cell's record; no value keeps the
// view's own.
using TCellBackground = std::function<std::optional<QColor>(TDataSet& aDataSet, int aColumn)>;

class TDataSetModel : public QAbstractTableModel
{
  public:
    // Rows read from the dataset at a time.
    static constexpr int cPageRows = 64;

    explicit TDataSetModel(QObject* aParent = nullptr);
    ~TDataSetModel() override;

    void SetDataSource(TDataSource* aSource);
    TDataSource* DataSource() const { return fLink.DataSource(); }
    // No columns: every visible field, captioned with its display name.
    void SetColumns(std::vector<TGridColumn> aColumns);
    void SetCellBackground(TCellBackground aBackground);
    // Reads the shown rows again (after the page changed its colouring rule or the data).
    void Refresh();

    // The dataset's current row, -1 without records.
    int CurrentRow() const { return fCurrentRow; }
    // Moves the dataset to aRow (from 0).
    void MoveTo(int aRow);
    // Called when the dataset's current record moves.
    std::function<void(int aRow)> OnCurrentRowChanged;
    // Records read from the dataset for display so far.
    int64_t RowsRead() const { return fRowsRead; }

    int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
    int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override;
    Qt::ItemFlags flags(const QModelIndex& aIndex) const override;

  private:
    class TLink : public TDataLink
    {
      public:
        explicit TLink(TDataSetModel& aModel) : fModel(aModel) {}

      protected:
        void ActiveChanged() override { fModel.Reset(); }
        void LayoutChanged() override { fModel.Reset(); }
        void DataSetChanged() override { fModel.Follow(); }
        void DataSetScrolled(int) override { fModel.Follow(); }
        void RecordChanged(TField*) override { fModel.Follow(); }
        void EditingChanged() override { fModel.EditingChanged(); }

      private:
        TDataSetModel& fModel;
    };

    struct TCell
    {
        QString Text;
        std::optional<QColor> Background;
    };
    using TPage = std::vector<std::vector<TCell>>;

    TDataSet* DataSet() const;
    bool Ready() const;
    void Reset();
    void Follow();
    void EditingChanged();
    const TCell* Cell(int aRow, int aColumn) const;
    const TPage* LoadPage(int aPage) const;
    std::vector<TGridColumn> ShownColumns() const;

    TLink fLink;
    std::vector<TGridColumn> fDeclared;
    std::vector<TGridColumn> fColumns;
    TCellBackground fBackground;
    int fRowCount = 0;
    int fCurrentRow = -1;
    bool fInside = false;
    mutable bool fLoading = false;
    mutable int64_t fRowsRead = 0;
    mutable std::unordered_map<int, TPage> fPages;
};

// A read-only grid with whole-row selection; selecting a row moves the dataset, and the dataset's
// moves select the row.
class TDbGrid : public QTableView
{
  public:
    explicit TDbGrid(QWidget* aParent = nullptr);

    TDataSetModel& Model() { return fModel; }
    void SetDataSource(TDataSource* aSource) { fModel.SetDataSource(aSource); }
    void SetColumns(std::vector<TGridColumn> aColumns) { fModel.SetColumns(std::move(aColumns)); }

  private:
    void ShowRow(int aRow);

    TDataSetModel fModel;
};

// A control bound to one field of a data source.
template <class TWidget> class TFieldControl : public TWidget
{
  public:
    explicit TFieldControl(QWidget* aParent) : TWidget(aParent) {}
    void SetDataSource(TDataSource* aSource) { fLink.SetDataSource(aSource); }
    void SetFieldName(const std::u16string& aName) { fLink.SetFieldName(aName); }
    TField* Field() const { return fLink.Field(); }

  protected:
    TFieldDataLink fLink;
};

// The field's display text, read-only.
class TDbEdit : public TFieldControl<QLineEdit>
{
  public:
    explicit TDbEdit(QWidget* aParent = nullptr);
};

// The field's whole text, lines as stored, read-only.
class TDbMemo : public TFieldControl<QPlainTextEdit>
{
  public:
    explicit TDbMemo(QWidget* aParent = nullptr);
};

// The field's image; empty for an empty field or bytes that are no image.
class TDbImage : public TFieldControl<QLabel>
{
  public:
    explicit TDbImage(QWidget* aParent = nullptr);
    // The image's bytes as last read.
    const QByteArray& ImageBytes() const { return fBytes; }

  private:
    QByteArray fBytes;
};

// One point per record, in the dataset's order: the label field's display text and the value field's
// number (a null value counts 0). The dataset is put back on its record.
struct TChartPoint
{
    QString Label;
    double Value = 0;
};
std::vector<TChartPoint> ReadChartPoints(TDataSet& aDataSet, const std::u16string& aLabelField,
                                         const std::u16string& aValueField);
// Replaces the bar set's values and the axis's categories by the dataset's points.
void FillBarSeries(QBarSet& aBars, QBarCategoryAxis* aAxis, TDataSet& aDataSet,
                   const std::u16string& aLabelField, const std::u16string& aValueField);
// Replaces the series' points: x is the record's position from 0, y its value.
void FillXYSeries(QXYSeries& aSeries, TDataSet& aDataSet, const std::u16string& aValueField);

} // namespace app
} // namespace qm
