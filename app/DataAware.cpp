/*
 * Connects datasets to Qt views, field controls and chart series. TDataSetModel caches display
 * texts and colours in pages of rows, filled when the view asks for a cell, and its link reports
 * dataset changes that reset the model or update the current row. TDbGrid joins the two
 * directions: a selected row goes to MoveTo, and a dataset move comes back through
 * OnCurrentRowChanged to ShowRow. fInside and fLoading keep the model's own moves from being taken
 * for outside ones. The chart fillers and the page reader share TWalk, which returns the dataset
 * to its record.
 */
#include "app/DataAware.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/Field.h"
#include "client/qmdbDataSet.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPixmap>
#include <QXYSeries>

#include <algorithm>
#include <exception>

namespace qm::app
{
namespace
{

QString ToQString(const std::u16string& aText)
{
    return QString::fromStdU16String(aText);
}

// Walks a dataset with its controls disabled and puts it back on its record, also when the walk fails.
class TWalk
{
  public:
    explicit TWalk(TDataSet& aDataSet) : fDataSet(aDataSet)
    {
        fDataSet.DisableControls();
        fMark = fDataSet.GetBookmark();
    }
    ~TWalk()
    {
        // An exception leaving a destructor would end the program, so a failed return is logged
        // and the controls are still enabled below.
        try
        {
            // An empty bookmark means there was no record to go back to.
            if (!fMark.empty()) fDataSet.GotoBookmark(fMark);
        }
        catch (const std::exception& e)
        {
            qWarning("The dataset could not go back to its record: %s", e.what());
        }
        fDataSet.EnableControls();
    }
    // A copy would go back and enable the controls a second time.
    TWalk(const TWalk&) = delete;
    TWalk& operator=(const TWalk&) = delete;

  private:
    TDataSet& fDataSet;
    TBookmark fMark;
};

// Record numbers let a grid reach any row at once; without them it walks from the first record.
void AskForRecordNumbers(TDataSet& aDataSet)
{
    if (auto* dataSet = dynamic_cast<TqmDataset*>(&aDataSet))
        dataSet->SetOptions(dataSet->Options() + TqmDataSetOptions{dsoRecNoSupport});
}

// -1 without a current record or without record numbers.
int RowOfRecord(TDataSet& aDataSet)
{
    // Record numbers count from 1 and rows from 0: record 1 is row 0, and a RecNo of 0 or below
    // gives -1.
    return std::max(aDataSet.RecNo() - 1, -1);
}

void MoveToRow(TDataSet& aDataSet, int aRow)
{
    if (aDataSet.IsSequenced())
        aDataSet.SetRecNo(aRow + 1);
    else
    {
        // Without record numbers the position is counted from the first record, so the cost grows
        // with aRow.
        aDataSet.First();
        aDataSet.MoveBy(aRow);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Table model

TDataSetModel::TDataSetModel(QObject* aParent) : QAbstractTableModel(aParent), fLink(*this) {}

TDataSetModel::~TDataSetModel()
{
    // Detached while the model is whole: fLink is the first member and so the last destroyed, and
    // a late notification would reach pages and columns already gone.
    fLink.SetDataSource(nullptr);
}

void TDataSetModel::SetDataSource(TDataSource* aSource)
{
    fLink.SetDataSource(aSource);
    Reset();
}

void TDataSetModel::SetColumns(std::vector<TGridColumn> aColumns)
{
    fDeclared = std::move(aColumns);
    Reset();
}

void TDataSetModel::SetCellBackground(TCellBackground aBackground)
{
    fBackground = std::move(aBackground);
    Refresh();
}

void TDataSetModel::Refresh()
{
    // The cached colours are dropped before the signal, so that the view's next request reads the
    // rows again.
    fPages.clear();
    if (fRowCount > 0 && !fColumns.empty())
        emit dataChanged(index(0, 0), index(fRowCount - 1, int(fColumns.size()) - 1));
}

TDataSet* TDataSetModel::DataSet() const
{
    return fLink.Active() ? fLink.DataSet() : nullptr;
}

// True when the model may move the dataset: a record being edited is left alone, and calls that
// arrive while a page is being read are kept out.
bool TDataSetModel::Ready() const
{
    const TDataSet* dataSet = DataSet();
    return dataSet && dataSet->State() == dsBrowse && !fLoading;
}

// Declared columns win over the dataset's fields. Needs an open dataset when none are declared;
// Reset calls it just in that case.
std::vector<TGridColumn> TDataSetModel::ShownColumns() const
{
    if (!fDeclared.empty()) return fDeclared;
    std::vector<TGridColumn> columns;
    const TDataSet& dataSet = *DataSet();
    for (int i = 0; i < dataSet.FieldCount(); ++i)
    {
        const TField& field = *dataSet.Fields()[i];
        if (field.Visible()) columns.push_back({field.FieldName(), ToQString(field.DisplayName())});
    }
    return columns;
}

void TDataSetModel::Reset()
{
    // Reading a page moves the dataset, and a reset caused by that would replace the columns and
    // pages LoadPage is working with.
    if (fLoading) return;
    beginResetModel();
    fPages.clear();
    TDataSet* dataSet = DataSet();
    // Asked for before the current row is worked out below, which relies on record numbers.
    if (dataSet) AskForRecordNumbers(*dataSet);
    fColumns = dataSet ? ShownColumns() : std::vector<TGridColumn>();
    fRowCount = dataSet ? dataSet->RecordCount() : 0;
    fCurrentRow = fRowCount > 0 && dataSet->State() == dsBrowse ? RowOfRecord(*dataSet) : -1;
    endResetModel();
    // Told after endResetModel, when the listener can already make indexes for the new rows. A
    // move started by MoveTo is not reported back.
    if (OnCurrentRowChanged && !fInside) OnCurrentRowChanged(fCurrentRow);
}

void TDataSetModel::Follow()
{
    if (!Ready()) return;
    TDataSet& dataSet = *DataSet();
    // Posting a record, or a page's own statement reopening, changes the rows.
    if (dataSet.RecordCount() != fRowCount)
    {
        Reset();
        return;
    }
    const int row = fRowCount > 0 ? RowOfRecord(dataSet) : -1;
    // Several link events lead here, so an unchanged row ends the matter without a second report.
    if (row == fCurrentRow) return;
    fCurrentRow = row;
    if (OnCurrentRowChanged && !fInside) OnCurrentRowChanged(row);
}

void TDataSetModel::EditingChanged()
{
    // An edited record shows its posted values.
    if (fLink.Editing() || fCurrentRow < 0) return;
    // Drops just the page holding the current row. With 150 rows, row 130 is on page 2, which
    // covers rows 128 to 149.
    const int page = fCurrentRow / cPageRows;
    // A page that was not cached has nothing outdated to repaint.
    if (fPages.erase(page) == 0) return;
    const int last = std::min(fRowCount, (page + 1) * cPageRows) - 1;
    emit dataChanged(index(page * cPageRows, 0), index(last, int(fColumns.size()) - 1));
}

void TDataSetModel::MoveTo(int aRow)
{
    // The grid passes -1 when it has no current row; that leaves the dataset where it is.
    if (!Ready() || aRow < 0 || aRow >= fRowCount) return;
    TDataSet& dataSet = *DataSet();
    // Ends the circle of selection and dataset: when ShowRow selects the row the dataset is
    // already on, the resulting call stops here.
    if (dataSet.RecNo() == aRow + 1) return;
    fInside = true;
    try
    {
        MoveToRow(dataSet, aRow);
    }
    catch (const std::exception& e)
    {
        qWarning("The dataset could not move to row %d: %s", aRow + 1, e.what());
    }
    fInside = false;
    // Read back from the dataset instead of taken from aRow, since the move may have failed.
    fCurrentRow = RowOfRecord(dataSet);
}

// Reads one page into the cache, moving the dataset and bringing it back; the const callers need
// the mutable members for this. Null means the dataset cannot be moved now, and nothing is cached,
// so a later request tries again.
const TDataSetModel::TPage* TDataSetModel::LoadPage(int aPage) const
{
    if (!Ready()) return nullptr;
    TDataSet& dataSet = *DataSet();
    TPage page;
    fLoading = true;
    try
    {
        std::vector<TField*> fields;
        for (const TGridColumn& column : fColumns)
            fields.push_back(dataSet.FindField(column.FieldName));
        // Destroyed at the end of the try block, while fLoading is still set, so notifications
        // from the return and from EnableControls are ignored by the model.
        TWalk walk(dataSet);
        MoveToRow(dataSet, aPage * cPageRows);
        for (int i = 0; i < cPageRows && !dataSet.Eof(); ++i)
        {
            std::vector<TCell>& row = page.emplace_back();
            for (size_t c = 0; c < fields.size(); ++c)
            {
                TCell& cell = row.emplace_back();
                // A declared column whose field is not found keeps its place with empty text, so
                // cell and column numbers still agree.
                if (fields[c]) cell.Text = ToQString(fields[c]->DisplayText());
                if (fBackground) cell.Background = fBackground(dataSet, int(c));
            }
            ++fRowsRead;
            dataSet.Next();
        }
    }
    catch (const std::exception& e)
    {
        qWarning("Rows %d to %d could not be read: %s", aPage * cPageRows + 1, (aPage + 1) * cPageRows,
                 e.what());
    }
    fLoading = false;
    // Stored even when an error cut it short, so repaints don't repeat the failing read until the
    // page is dropped. The pointer stays valid while other pages are added, but not after the
    // pages are cleared.
    return &(fPages[aPage] = std::move(page));
}

const TDataSetModel::TCell* TDataSetModel::Cell(int aRow, int aColumn) const
{
    // Row 130 is the third row of page 2: 130 / 64 is 2 and 130 % 64 is 2.
    const int page = aRow / cPageRows;
    auto found = fPages.find(page);
    const TPage* rows = found != fPages.end() ? &found->second : LoadPage(page);
    // A page can hold fewer rows than the row count promises, after a failed read for instance;
    // such cells are shown empty.
    if (!rows || size_t(aRow % cPageRows) >= rows->size()) return nullptr;
    const std::vector<TCell>& row = (*rows)[size_t(aRow % cPageRows)];
    return size_t(aColumn) < row.size() ? &row[size_t(aColumn)] : nullptr;
}

int TDataSetModel::rowCount(const QModelIndex& aParent) const
{
    // A table has no rows below a cell, so a valid parent gets 0.
    return aParent.isValid() ? 0 : fRowCount;
}

int TDataSetModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : int(fColumns.size());
}

QVariant TDataSetModel::data(const QModelIndex& aIndex, int aRole) const
{
    if (!aIndex.isValid() || (aRole != Qt::DisplayRole && aRole != Qt::BackgroundRole)) return {};
    const TCell* cell = Cell(aIndex.row(), aIndex.column());
    if (!cell) return {};
    if (aRole == Qt::DisplayRole) return cell->Text;
    return cell->Background ? QVariant(*cell->Background) : QVariant();
}

QVariant TDataSetModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
    if (aRole != Qt::DisplayRole) return {};
    if (aOrientation == Qt::Vertical) return aSection + 1;
    return size_t(aSection) < fColumns.size() ? QVariant(fColumns[size_t(aSection)].Caption) : QVariant();
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& aIndex) const
{
    return aIndex.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---------------------------------------------------------------------------------------------------
// Grid

TDbGrid::TDbGrid(QWidget* aParent) : QTableView(aParent), fModel(this)
{
    setModel(&fModel);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    // Must follow setModel, which gives the view the selection model connected here.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& aCurrent) { fModel.MoveTo(aCurrent.row()); });
    fModel.OnCurrentRowChanged = [this](int aRow) { ShowRow(aRow); };
}

void TDbGrid::ShowRow(int aRow)
{
    if (aRow < 0)
    {
        // Clears the highlight but not the view's current index, so the dataset is not asked to
        // move.
        selectionModel()->clearSelection();
        return;
    }
    if (currentIndex().row() == aRow) return;
    // Keeps the column the user was in; without a current index the column is -1 and becomes 0.
    const QModelIndex target = fModel.index(aRow, std::max(currentIndex().column(), 0));
    selectionModel()->setCurrentIndex(target,
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(target);
}

// ---------------------------------------------------------------------------------------------------
// Field controls

TDbEdit::TDbEdit(QWidget* aParent) : TFieldControl(aParent)
{
    setReadOnly(true);
    fLink.OnDataChange = [this](TFieldDataLink& aLink)
    {
        setText(aLink.Field() ? ToQString(aLink.Field()->DisplayText()) : QString());
        // A text wider than the edit shows its beginning, not its end.
        setCursorPosition(0);
    };
}

TDbMemo::TDbMemo(QWidget* aParent) : TFieldControl(aParent)
{
    setReadOnly(true);
    fLink.OnDataChange = [this](TFieldDataLink& aLink)
    {
        // Takes the field's content, where the edit above takes its display text.
        QString text = aLink.Field() ? ToQString(aLink.Field()->AsString()) : QString();
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        setPlainText(text);
    };
}

TDbImage::TDbImage(QWidget* aParent) : TFieldControl(aParent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    fLink.OnDataChange = [this](TFieldDataLink& aLink)
    {
        // Emptied first, so a null field doesn't keep the previous record's image.
        fBytes.clear();
        if (TField* field = aLink.Field(); field && !field->IsNull())
        {
            const std::vector<uint8_t> bytes = field->AsBytes();
            // Copies the bytes, since the vector ends with this block.
            fBytes = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        }
        QPixmap image;
        // Bytes that are no image leave the pixmap null, which empties the label; ImageBytes still
        // returns them.
        if (!fBytes.isEmpty()) image.loadFromData(fBytes);
        setPixmap(image);
    };
}

// ---------------------------------------------------------------------------------------------------
// Charts

std::vector<TChartPoint> ReadChartPoints(TDataSet& aDataSet, const std::u16string& aLabelField,
                                         const std::u16string& aValueField)
{
    std::vector<TChartPoint> points;
    if (!aDataSet.Active()) return points;
    // Both fields are looked up before the walk starts, so a failing lookup leaves the dataset
    // unmoved.
    TField* label = aDataSet.FieldByName(aLabelField);
    TField* value = aDataSet.FieldByName(aValueField);
    TWalk walk(aDataSet);
    for (aDataSet.First(); !aDataSet.Eof(); aDataSet.Next())
        points.push_back({ToQString(label->DisplayText()), value->IsNull() ? 0.0 : value->AsFloat()});
    return points;
}

void FillBarSeries(QBarSet& aBars, QBarCategoryAxis* aAxis, TDataSet& aDataSet,
                   const std::u16string& aLabelField, const std::u16string& aValueField)
{
    // Read before the old bars are removed, so a failed read leaves the chart as it was.
    const std::vector<TChartPoint> points = ReadChartPoints(aDataSet, aLabelField, aValueField);
    aBars.remove(0, aBars.count());
    QStringList labels;
    for (const TChartPoint& point : points)
    {
        aBars.append(point.Value);
        labels.append(point.Label);
    }
    if (aAxis)
    {
        aAxis->clear();
        aAxis->append(labels);
    }
}

void FillXYSeries(QXYSeries& aSeries, TDataSet& aDataSet, const std::u16string& aValueField)
{
    // The value field also stands in as the label field, because the labels are not used here.
    const std::vector<TChartPoint> points = ReadChartPoints(aDataSet, aValueField, aValueField);
    QList<QPointF> xy;
    for (size_t i = 0; i < points.size(); ++i)
        xy.append(QPointF(double(i), points[i].Value));
    // Swaps all points in one call, so the chart is told of one change instead of one per point.
    aSeries.replace(xy);
}

} // namespace qm::app
