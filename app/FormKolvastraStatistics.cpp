// The main window's statistics: the menu's category table from the count statements, the three
// statistics pages with their grids coloured by rate bands, and the two rate charts.

#include "app/CorrectRate.h"
#include "app/FormControls.h"
#include "app/FormKolvastra.h"
#include "app/RateCharts.h"
#include "app/RateColouring.h"
#include "client/dataset/DataSource.h"
#include "client/dataset/Field.h"
#include "study/StudySchema.h"

#include <QApplication>
#include <QBarSet>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace qm::app
{
namespace
{

// Builds the category table and the statistics pages, and fills them from queries. The build
// methods only create widgets and bind grids to their data sources; RefreshCategoryTable and
// OpenStatistics bring in the figures later and return at once when the window has no queries. The
// category table is written cell by cell from single counts, while the grids follow their sources
// and the charts are filled from the same data sets as the grids. Rate bands colour both the table
// and the grids, and each legend explains them.
const char cFromHistory[] = "全解答履歴から計算";

// The three band samples with their labels.
QWidget* RateLegend(QWidget* aParent)
{
    auto* legend = new QWidget(aParent);
    auto* row = new QHBoxLayout(legend);
    // The limits in these labels are plain text and do not follow BandOf. By the labels a rate of
    // 59 is low, 60 to 69 is the middle band and 70 passes; a change of the bands has to be made
    // here too.
    const std::pair<TRateBand, const char*> bands[] = {
        {TRateBand::Low, "～59"}, {TRateBand::Middle, "60～69"}, {TRateBand::Pass, "70～合格圏"}};
    for (const auto& [band, label] : bands)
    {
        auto* sample = new QLineEdit(legend);
        sample->setReadOnly(true);
        sample->setFixedWidth(40);
        QPalette palette = sample->palette();
        palette.setColor(QPalette::Base, LegendColour(band));
        sample->setPalette(palette);
        row->addWidget(sample);
        row->addWidget(new QLabel(label, legend));
    }
    row->addStretch();
    return legend;
}

// The edit's background in every state: aColour, or the application's own for the edit.
void SetBackground(QWidget* aEdit, const std::optional<QColor>& aColour)
{
    QPalette palette = aEdit->palette();
    const QPalette normal = QApplication::palette(aEdit);
    // Each colour group is set on its own because the application's base colour can differ between
    // them, for instance for disabled edits. Restoring a single colour for all three would lose
    // that difference.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, aColour ? *aColour : normal.color(group, QPalette::Base));
    aEdit->setPalette(palette);
}

// Sets up one statistics grid. aRateField names the field whose value picks the band colour, so it
// must be a field of the data set behind aSource. aColourSelected installs a delegate for the
// selected row.
TDbGrid* RateGrid(QWidget* aParent, const char* aName, TDataSource* aSource,
                  std::vector<TGridColumn> aColumns, const char16_t* aRateField, bool aColourSelected)
{
    auto* grid = Make<TDbGrid>(aParent, aName);
    grid->SetColumns(std::move(aColumns));
    grid->Model().SetCellBackground(RateBandBackground(aRateField));
    // A view does not take ownership of its delegate; the grid is passed as parent so that the
    // delegate is deleted with it.
    if (aColourSelected) grid->setItemDelegate(new TSelectedRowColourDelegate(grid));
    grid->SetDataSource(aSource);
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

// " 1.基礎理論-------------------": the number in two places and dashes that shorten as the name grows.
QString CategoryRowLabel(const study::TCategory& aCategory)
{
    const QString name = Q(aCategory.Name);
    // Each character of the name takes the place of two and a half dashes, rounded down in total.
    // A name of 4 characters gives 29 - 10 = 19 dashes; one of 11 would give 29 - 27 = 2 and is
    // raised to the minimum of 3.
    const int dashes = std::max(3, 29 - int(5 * name.size() / 2));
    return QString("%1.").arg(aCategory.Number, 2) + name + QString(dashes, '-');
}

} // namespace

// Lays out a grid with the main category in column 0, the row label in column 1 and the four
// figures in columns 2 to 5. Row 0 holds the headings. The page must already have a layout, since
// the finished table is added to it at the end.
void TForm1::BuildCategoryTable(QWidget* aPage)
{
    auto* table = Make<QWidget>(aPage, "pnlCategoryRate");
    auto* grid = new QGridLayout(table);
    grid->setVerticalSpacing(0);
    const char* const headers[] = {"問題数", "解答数", "正解数", "正解率%"};
    for (int column = 0; column < 4; ++column)
        grid->addWidget(Caption(table, headers[column]), 0, 2 + column);
    grid->addWidget(Caption(table, "最後の解答から計算→"), 0, 1);
    auto edit = [&](const QString& aName, int aRow, int aColumn)
    {
        QLineEdit* field = ReadOnlyEdit(table, aName.toUtf8().constData());
        field->setFixedWidth(70);
        field->setAlignment(Qt::AlignRight);
        grid->addWidget(field, aRow, aColumn);
        return field;
    };
    // The main category last captioned. Its name is written only where it changes, which gives one
    // caption per group as long as categories of the same group are neighbours in cCategories. The
    // comparison is by content, not by pointer.
    const char16_t* shownMain = nullptr;
    for (int row = 0; row < cCategoryRows; ++row)
    {
        // Grid rows and edit names count from 1 while the arrays count from 0: row 0 gets edt1all
        // and edtok1rate, and the last row, 23, gets edt24all.
        const int n = row + 1;
        if (row < study::cCategoryCount)
        {
            const study::TCategory& category = study::cCategories[row];
            if (!shownMain || std::u16string(shownMain) != category.Main)
            {
                shownMain = category.Main;
                grid->addWidget(Caption(table, Q(category.Main)), n, 0);
            }
            grid->addWidget(Caption(table, CategoryRowLabel(category)), n, 1);
        }
        else
            grid->addWidget(Caption(table, "合計"), n, 1);
        fAllEdits[size_t(row)] = edit(QString("edt%1all").arg(n), n, 2);
        fAnsEdits[size_t(row)] = edit(QString("edt%1ans").arg(n), n, 3);
        fOkEdits[size_t(row)] = edit(QString("edt%1ok").arg(n), n, 4);
        fRateEdits[size_t(row)] = edit(QString("edtok%1rate").arg(n), n, 5);
    }
    grid->addWidget(RateLegend(table), cCategoryRows + 1, 1, 1, 5);
    // Display only: nothing in it takes the mouse or the focus, and its texts stay readable.
    table->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Has to run after all edits are made. The search covers nested children, so the samples of
    // the legend are included.
    for (QLineEdit* field : table->findChildren<QLineEdit*>())
        field->setFocusPolicy(Qt::NoFocus);
    aPage->layout()->addWidget(table);

    Button14 = Button(aPage, "Button14", "正解率更新");
    // Hidden from the user; its handler runs the same refresh when code triggers the click.
    Button14->hide();
    connect(Button14, &QPushButton::clicked, this, [this] { Guarded([this] { RefreshCategoryTable(); }); });
}

// Runs one count per row and column, 3 times 24 = 72 statements, and then works out the rates from
// the texts just written. The rates must come last, as they depend on both the answered and the
// correct column.
void TForm1::RefreshCategoryTable()
{
    // Without queries OpenQuery yields no data set, and the fill below would use a null pointer.
    if (!fQueries) return;
    auto fill = [this](TMenuCount aColumn, std::array<QLineEdit*, cCategoryRows>& aEdits)
    {
        for (int row = 0; row < cCategoryRows; ++row)
        {
            // Rows beyond the categories pass no name; that is how the total row is counted.
            const std::u16string category = row < study::cCategoryCount ? study::cCategories[row].Name : u"";
            TDataSet* counted = OpenQuery(TStudyQuery::qryMenuCount, MenuCountLines(aColumn, category));
            // The count is copied into the edit at once, because the next pass opens the same
            // query again with another statement.
            aEdits[size_t(row)]->setText(QString::number(counted->Fields()[0]->AsInteger()));
        }
    };
    fill(TMenuCount::Questions, fAllEdits);
    fill(TMenuCount::Answered, fAnsEdits);
    fill(TMenuCount::Correct, fOkEdits);
    for (size_t row = 0; row < size_t(cCategoryRows); ++row)
    {
        QLineEdit* rate = fRateEdits[row];
        const QString answered = fAnsEdits[row]->text();
        // No answers means there is nothing to divide by. The row shows 0 without a band colour,
        // so an unanswered category looks different from one answered badly.
        if (answered == "0")
        {
            // The edit forgets the band of an earlier rate.
            rate->setText("0");
            SetBackground(rate, std::nullopt);
            continue;
        }
        const int32_t value = CategoryRate(fOkEdits[row]->text().toLongLong(), answered.toLongLong());
        rate->setText(QString::number(value));
        SetBackground(rate, BandColour(BandOf(value)));
    }
}

void TForm1::BuildQuestRatePage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    auto* top = new QHBoxLayout;
    top->addWidget(Caption(aPage, cFromHistory));
    top->addWidget(RateLegend(aPage));
    layout->addLayout(top);
    // The last argument is false, so this grid keeps its usual display of the selected row. The
    // note at the bottom of the page refers to that highlighted row.
    dbgQuestCRate = RateGrid(aPage, "dbgQuestCRate", dsoQuestCRate.get(),
                             {{u"id", "ID"},
                              {u"exam_name", "試験"},
                              {u"number", "問題"},
                              {u"category", "中分類"},
                              {u"keyword", "キーワード"},
                              {u"ansa", "解答数"},
                              {u"coa", "正解数"},
                              {u"misa", "間違い数"},
                              {u"corate", "正解率（％）"}},
                             u"corate", false);
    layout->addWidget(dbgQuestCRate, 1);

    auto* shown = new QGroupBox("選択中の問題", aPage);
    auto* fields = new QHBoxLayout(shown);
    TDataSource* source = dsoQuestCRate.get();
    // Made before the captioned list and the button because both use it; the button selects the
    // question whose id stands here.
    dbeMisID = Bound<TDbEdit>(shown, "dbeMisID", source, u"id");
    const std::pair<const char*, QWidget*> captioned[] = {
        {"ID", dbeMisID},
        {"試験", Bound<TDbEdit>(shown, "dbeMisExam_name", source, u"exam_name")},
        {"問題", Bound<TDbEdit>(shown, "dbeMisNumber", source, u"number")},
        {"分野", Bound<TDbEdit>(shown, "dbeMisCategory", source, u"category")},
        {"キーワード", Bound<TDbEdit>(shown, "dbeMisKeyword", source, u"keyword")}};
    for (const auto& [caption, widget] : captioned)
    {
        fields->addWidget(Caption(shown, caption));
        fields->addWidget(widget);
    }
    layout->addWidget(shown);
    layout->addWidget(SingleQuestionButton(aPage, "Button17", dbeMisID));
    layout->addWidget(
        Caption(aPage, "※上のボタンをクリックすると選択中の問題（カーソル反転表示）の問題を【問題と解答】画"
                       "面に表示します。"));
    Button16 = Button(aPage, "Button16", "更新");
    Button16->hide();
    // Reopens the question list with the same statement that OpenStatistics uses when it is not
    // following an answer.
    connect(Button16, &QPushButton::clicked, this,
            [this] { Guarded([this] { OpenQuestRate(cQuestCRateSql); }); });
}

void TForm1::BuildMcatRatePage(QWidget* aPage)
{
    auto* layout = new QHBoxLayout(aPage);
    auto* left = new QVBoxLayout;
    left->addWidget(Caption(aPage, cFromHistory));
    left->addWidget(RateLegend(aPage));
    dbgMcatCRate = RateGrid(aPage, "dbgMcatCRate", dsoMcatCRate.get(),
                            {{u"category_number", "No."},
                             {u"category_main", "大分類"},
                             {u"category", "中分類"},
                             {u"ansa", "解答"},
                             {u"coa", "正解"},
                             {u"misa", "間違い"},
                             {u"corate", "正解率(%)"}},
                            u"corate", true);
    left->addWidget(dbgMcatCRate, 1);
    layout->addLayout(left, 1);
    // Empty until OpenStatistics fills it from the category rates.
    DBChart1 = Make<TCategoryRateChart>(aPage, "DBChart1");
    layout->addWidget(DBChart1, 1);
}

void TForm1::BuildExamDayRatePage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    auto* top = new QHBoxLayout;
    top->addWidget(Caption(aPage, cFromHistory));
    top->addWidget(RateLegend(aPage));
    layout->addLayout(top);
    auto* grids = new QHBoxLayout;
    auto* exams = new QVBoxLayout;
    exams->addWidget(Caption(aPage, "試験別正解率"));
    dbgExamCRate = RateGrid(aPage, "dbgExamCRate", dsoExamCRate.get(),
                            {{u"exam_name", "試験"},
                             {u"ansa", "解答数"},
                             {u"coa", "正解数"},
                             {u"misa", "間違い数"},
                             {u"corate", "正解率（％）"}},
                            u"corate", true);
    exams->addWidget(dbgExamCRate);
    auto* days = new QVBoxLayout;
    days->addWidget(Caption(aPage, "解答日別正解率"));
    // This query names its fields differently from the other rate queries: ansc, correctc, misc
    // and crate. The colouring has to be given crate here, not corate.
    dbgAnsDateCRate = RateGrid(aPage, "dbgAnsDateCRate", dsoAnsDateCRate.get(),
                               {{u"study_date", "解答日"},
                                {u"ansc", "解答数"},
                                {u"correctc", "正解数"},
                                {u"misc", "間違い数"},
                                {u"crate", "正解率（％）"}},
                               u"crate", true);
    days->addWidget(dbgAnsDateCRate);
    grids->addLayout(exams);
    grids->addLayout(days);
    layout->addLayout(grids, 1);
    DBChart2 = Make<TDayRateChart>(aPage, "DBChart2");
    layout->addWidget(DBChart2, 1);
}

void TForm1::OpenQuestRate(const char16_t* aSql)
{
    OpenQuery(TStudyQuery::qryQuestCRate, {aSql}, dsoQuestCRate.get());
}

// Opens the queries of the grids first and fills the charts last, from the data sets those calls
// return.
void TForm1::OpenStatistics(bool aAfterAnswer)
{
    // Needed because the data sets returned below are dereferenced, and without queries there are
    // none.
    if (!fQueries) return;
    OpenQuestRate(aAfterAnswer ? cQuestCRateAfterAnswerSql : cQuestCRateSql);
    TDataSet* categories = OpenQuery(TStudyQuery::qryMcatCRate, {cMcatCRateSql}, dsoMcatCRate.get());
    OpenQuery(TStudyQuery::qryExamCRate, {cExamCRateSql}, dsoExamCRate.get());
    TDataSet* days = OpenQuery(TStudyQuery::qryAnsDateCRate, {cAnsDateCRateSql}, dsoAnsDateCRate.get());
    if (!aAfterAnswer)
    {
        // This query has no data source; its rows go only into the bars and their date axis. Both
        // the bar set and the minute axes must have been created by then.
        TDataSet* minutes = OpenQuery(TStudyQuery::qryDateStudyTime, {cDateStudyTimeSql});
        FillBarSeries(*fStudyMinutes, fStudyDates, *minutes, u"study_date", u"studymin");
        // The minute axes keep the range they had when the bars were attached (none), so they are
        // fitted to the bars here.
        double least = 0, most = 0;
        // Starting both limits at 0 keeps the base line in the range: bars of 30 and 95 minutes
        // give 0 to 95.
        for (int i = 0; i < fStudyMinutes->count(); ++i)
        {
            least = std::min(least, fStudyMinutes->at(i));
            most = std::max(most, fStudyMinutes->at(i));
        }
        for (QValueAxis* axis : fStudyMinuteAxes)
        {
            // With no bars, or only bars of 0, the range would be empty, so it becomes 0 to 1.
            // Both axes get the same range and thus agree; applyNiceNumbers then widens it to
            // round tick values and must follow setRange.
            axis->setRange(least, most > least ? most : least + 1);
            axis->applyNiceNumbers();
        }
    }
    // The latest day.
    days->Last();
    // Both charts read the data sets their grids are bound to, so a chart and its grid show
    // figures from the same opening of the query.
    DBChart1->Fill(ReadCategoryRates(*categories));
    DBChart2->Fill(ReadDayRates(*days));
}

} // namespace qm::app
