// The window's statistics: the menu's category table, the statistics grids with their colours, the two
// rate charts, at start-up and after answers, with the queries answered by the reference computations.

#include "FormFixture.h"

#include "app/DataAware.h"
#include "app/RateCharts.h"
#include "app/StudyStatements.h"
#include "study/StudySchema.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLineSeries>
#include <QPen>
#include <QScatterSeries>
#include <QTabWidget>
#include <QMouseEvent>
#include <QValueAxis>

namespace qm::test
{
namespace
{

using app::TStudyQuery;

// The three backgrounds follow the rate bands named in the legend labels: pink up to 59, yellow
// from 60 to 69, light blue from 70.
const QColor cPink(255, 155, 255), cYellow(255, 255, 128), cLightBlue(132, 198, 251);

// Reads the colour from the edit's own palette. Naming the active group keeps the result the same
// whether or not the window is active while the test runs.
QColor Base(const QLineEdit* aEdit)
{
    return aEdit->palette().color(QPalette::Active, QPalette::Base);
}

// Asks the application, not the edit, for the palette. A colour set on this one edit therefore
// does not show up here, and comparing with Base tells whether the edit still has its default
// background.
QColor NormalBase(const QLineEdit* aEdit)
{
    return QApplication::palette(aEdit).color(QPalette::Active, QPalette::Base);
}

// A grid's cells as text, row by row.
std::vector<std::vector<QString>> Rows(app::TDbGrid& aGrid)
{
    // Values go through the display role and are compared as text, so a rate of 33 and one of
    // 33.33 differ here. A cell without a value becomes an empty string.
    std::vector<std::vector<QString>> rows;
    auto& model = aGrid.Model();
    for (int row = 0; row < model.rowCount(); ++row)
    {
        auto& cells = rows.emplace_back();
        for (int column = 0; column < model.columnCount(); ++column)
            cells.push_back(model.data(model.index(row, column), Qt::DisplayRole).toString());
    }
    return rows;
}

// Yields an invalid colour when the model gives no background for the cell, which equals none of
// the three band colours.
QColor CellBackground(app::TDbGrid& aGrid, int aRow, int aColumn)
{
    return aGrid.Model().data(aGrid.Model().index(aRow, aColumn), Qt::BackgroundRole).value<QColor>();
}

std::vector<QString> Captions(app::TDbGrid& aGrid)
{
    std::vector<QString> captions;
    for (int column = 0; column < aGrid.Model().columnCount(); ++column)
        captions.push_back(aGrid.Model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    return captions;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class FormStatisticsTest : public FormFixture
{
};

// Opens the form on an empty history and checks two sides of the start: the statements recorded by
// the query double, and what the widgets show from their answers.
TEST_F(FormStatisticsTest, StartUpOpensEveryStatisticWithItsStatement)
{
    const auto form = Open();
    // The message is streamed only when the assertion fails, so front() is reached only with a
    // message present.
    ASSERT_TRUE(fMessages.empty()) << fMessages.front().toStdString();
    ASSERT_NE(fQueries, nullptr);
    EXPECT_EQ(Texts(TStudyQuery::qryQuestSelect), std::vector<std::u16string>{u"select * from QZSC\r\n"});
    EXPECT_EQ(Texts(TStudyQuery::qryPointSelect),
              std::vector<std::u16string>{u"select * from qzsc order by category_number,keyword,id\r\n"});
    // The statistics in their order, each once.
    std::vector<std::pair<TStudyQuery, std::u16string>> statistics;
    // The filter relies on the order of the enumerators: the statistics queries start at
    // qryQuestCRate, and qryMenuCount must come before it, or the 72 counts would land in this
    // list and break the comparison.
    for (const auto& call : fQueries->Calls)
        if (call.Query >= TStudyQuery::qryQuestCRate) statistics.emplace_back(call.Query, call.Text);
    const std::vector<std::pair<TStudyQuery, std::u16string>> expected = {
        {TStudyQuery::qryQuestCRate, app::SqlText({app::cQuestCRateSql})},
        {TStudyQuery::qryMcatCRate, app::SqlText({app::cMcatCRateSql})},
        {TStudyQuery::qryExamCRate, app::SqlText({app::cExamCRateSql})},
        {TStudyQuery::qryAnsDateCRate, app::SqlText({app::cAnsDateCRateSql})},
        {TStudyQuery::qryDateStudyTime, app::SqlText({app::cDateStudyTimeSql})}};
    EXPECT_EQ(statistics, expected);

    // 72 counts, all questions first, then the answered, then the correct.
    const std::vector<std::u16string> counts = Texts(TStudyQuery::qryMenuCount);
    // Three groups of 24 statements: 23 categories and then the total. The index is group * 24 +
    // row - 1, so 0 is category 1 of all questions, 23 their total, 24 category 1 of the answered
    // and 71 the total of the correct. The size must hold before these positions are read.
    ASSERT_EQ(counts.size(), 72u);
    EXPECT_EQ(counts[0], u"SELECT count(*)\r\nFROM qzsc\r\nWHERE category='基礎理論' \r\n");
    EXPECT_EQ(counts[23], u"SELECT count(*)\r\nFROM qzsc\r\n");
    EXPECT_EQ(counts[24], u"SELECT count(*)\r\nFROM qzsc\r\nWHERE category='基礎理論' \r\nand (hantei='○' or "
                          u"hantei='×') \r\n");
    EXPECT_EQ(counts[71], u"SELECT count(*)\r\nFROM qzsc\r\nWHERE hantei='○' \r\n");

    // An empty history: no rows anywhere, every rate 0 on the normal background.
    EXPECT_EQ(Text(*form, "edt24all"), Text(*form, "edtAllRC"));
    // Sums the category rows 1 to 23 to compare them with row 24, the total. A question whose
    // category matched none of the 23 names would be counted in the total only and make the two
    // differ.
    int questions = 0;
    for (int row = 1; row <= 24; ++row)
    {
        const std::string n = std::to_string(row);
        if (row < 24) questions += Text(*form, ("edt" + n + "all").c_str()).toInt();
        EXPECT_EQ(Text(*form, ("edt" + n + "ans").c_str()), "0");
        EXPECT_EQ(Text(*form, ("edt" + n + "ok").c_str()), "0");
        // The rate edits put the row number in the middle of the name, unlike the count edits,
        // which end in the kind of count.
        auto* rate = Find<QLineEdit>(*form, ("edtok" + n + "rate").c_str());
        EXPECT_EQ(rate->text(), "0");
        EXPECT_EQ(Base(rate), NormalBase(rate));
    }
    EXPECT_EQ(QString::number(questions), Text(*form, "edt24all"));
    // Without this an empty question table would satisfy the sum check as 0 equal to 0.
    EXPECT_GT(questions, 0);
    for (const char* grid : {"dbgQuestCRate", "dbgMcatCRate", "dbgExamCRate", "dbgAnsDateCRate"})
        EXPECT_EQ(Find<app::TDbGrid>(*form, grid)->Model().rowCount(), 0) << grid;
    EXPECT_TRUE(Find<app::TCategoryRateChart>(*form, "DBChart1")->Rates()->points().isEmpty());
    EXPECT_TRUE(Find<app::TDayRateChart>(*form, "DBChart2")->Rates()->points().isEmpty());
    EXPECT_TRUE(Find<QPushButton>(*form, "btnPointCSV")->isEnabled());
}

// Compares the headings and labels as exact text, including the leading space and the trailing
// dashes, so a change of wording or of column order in the form has to be repeated here.
TEST_F(FormStatisticsTest, GridsCarryTheirColumnsAndCaptions)
{
    const auto form = Open();
    const std::pair<const char*, std::vector<QString>> grids[] = {
        {"dbgQuestCRate",
         {"ID", "試験", "問題", "中分類", "キーワード", "解答数", "正解数", "間違い数", "正解率（％）"}},
        {"dbgMcatCRate", {"No.", "大分類", "中分類", "解答", "正解", "間違い", "正解率(%)"}},
        {"dbgExamCRate", {"試験", "解答数", "正解数", "間違い数", "正解率（％）"}},
        {"dbgAnsDateCRate", {"解答日", "解答数", "正解数", "間違い数", "正解率（％）"}},
        {"dbgAnsRecord",
         {"ID", "試験", "問題", "中分類", "キーワード", "解答", "判定", "解答時間", "解答日時"}},
        {"dbgPointSelect", {"No.", "中分類", "キーワード"}}};
    for (const auto& [name, captions] : grids)
        EXPECT_EQ(Captions(*Find<app::TDbGrid>(*form, name)), captions) << name;

    // The category table's labels and legend.
    QStringList labels;
    // findChildren searches the whole subtree, so labels nested in inner containers of the panel
    // are found as well.
    for (const QLabel* label : Find<QWidget>(*form, "pnlCategoryRate")->findChildren<QLabel*>())
        labels << label->text();
    for (const QString& text :
         {QString(" 1.基礎理論-------------------"), QString("23.法務------------------------"),
          QString("合計"), QString("問題数"), QString("解答数"), QString("正解数"), QString("正解率%"),
          QString("最後の解答から計算→"), QString("～59"), QString("60～69"), QString("70～合格圏")})
        EXPECT_TRUE(labels.contains(text)) << text.toStdString();
    for (const char16_t* main : study::cMainCategories)
        EXPECT_TRUE(labels.contains(QString::fromStdU16String(main)));
    // These pages work from the full answer history, while the menu table works from each
    // question's last answer; the notes checked here tell the user which one applies.
    for (const char* page : {"TabSheet7", "TabSheet9", "TabSheet8"})
    {
        QStringList notes;
        for (const QLabel* label : Find<QWidget>(*form, page)->findChildren<QLabel*>())
            notes << label->text();
        EXPECT_TRUE(notes.contains("全解答履歴から計算")) << page;
        EXPECT_TRUE(notes.contains("70～合格圏")) << page;
    }
}

// Plays four answers over two days and follows them through the statements, the menu table, the
// grids and the charts. Question 1 gets wrong, wrong, right and question 2 gets right, so figures
// from the last answers (2 of 2) differ from figures from the history (2 of 4).
TEST_F(FormStatisticsTest, AnswersRefreshEveryStatistic)
{
    // A TDateTime counts days, with the time of day as the fraction, so adding an encoded time to
    // a date gives a moment on that day.
    const TDateTime day1 = EncodeDate(2023, 5, 29), day2 = EncodeDate(2023, 5, 30);
    fNow = day1 + EncodeTime(9, 0, 0, 0);
    const auto form = Open();
    ASSERT_EQ(Text(*form, "dbeID"), "1");
    // Question 1 wrong twice, question 2 right, then question 1 right the next day.
    Answer(*form, false);
    // Button4 leads to question 1 both times it is used: here from question 1 itself, and on the
    // second day from question 2, where the update then carries id 1.
    Click(*form, "Button4");
    Answer(*form, false);
    Click(*form, "Button2");
    ASSERT_EQ(Text(*form, "dbeID"), "2");
    Answer(*form, true);
    auto* total = Find<QLineEdit>(*form, "edtok24rate");
    // The menu counts questions, not answers: three answers so far touch two questions, and only
    // question 2 stands as correct, so the rate is 1 of 2, or 50, in the pink band.
    EXPECT_EQ(Text(*form, "edt24ans"), "2");
    EXPECT_EQ(Text(*form, "edt24ok"), "1");
    EXPECT_EQ(total->text(), "50");
    EXPECT_EQ(Base(total), cPink);

    fNow = day2 + EncodeTime(8, 0, 0, 0);
    // Marks where the second day's calls begin, so that the checks below skip the start-up and the
    // first day's answers.
    const size_t before = fQueries->Calls.size();
    Click(*form, "Button4");
    Answer(*form, true);
    ASSERT_TRUE(fMessages.empty()) << fMessages.front().toStdString();

    // The updates carry the judgement, the day and the id; then the statistics and the counts follow.
    const auto& calls = fQueries->Calls;
    std::vector<TStudyQuery> order;
    // Collapses runs of the same query into one entry, so the 72 counts appear once. A query that
    // came back after a different one would be listed again and fail the comparison.
    for (size_t i = before; i < calls.size(); ++i)
        if (order.empty() || order.back() != calls[i].Query) order.push_back(calls[i].Query);
    const std::vector<TStudyQuery> expectedOrder = {
        TStudyQuery::qryHanteiRecord, TStudyQuery::qryAnsDateRecord, TStudyQuery::qryQuestCRate,
        TStudyQuery::qryMcatCRate,    TStudyQuery::qryExamCRate,     TStudyQuery::qryAnsDateCRate,
        TStudyQuery::qryMenuCount};
    EXPECT_EQ(order, expectedOrder);
    EXPECT_EQ(calls[before].Params[0].second.AsString(), u"○");
    EXPECT_EQ(calls[before].Params[1].second.AsDouble(), 1.0);
    // The clock stands at 8:00 on the second day, but the value compared is the date alone.
    EXPECT_EQ(calls[before + 1].Params[0].second.AsDate(), day2);
    // After an answer the per-question statistic uses a different statement from the one at
    // start-up, while the study time is not queried again.
    EXPECT_EQ(Texts(TStudyQuery::qryQuestCRate, before),
              std::vector<std::u16string>{app::SqlText({app::cQuestCRateAfterAnswerSql})});
    EXPECT_EQ(Texts(TStudyQuery::qryMenuCount, before).size(), 72u);
    EXPECT_TRUE(Texts(TStudyQuery::qryDateStudyTime, before).empty());

    // The right answer replaces question 1's earlier wrong judgement, so both answered questions
    // now count as correct: 2 of 2 is 100, light blue. Both belong to category 1, which is why row
    // 1 shows the same figures. The history keeps the earlier answers and so holds four rows, the
    // last one current.
    EXPECT_EQ(Text(*form, "edt24ok"), "2");
    EXPECT_EQ(total->text(), "100");
    EXPECT_EQ(Base(total), cLightBlue);
    EXPECT_EQ(Text(*form, "edt1ans"), "2");
    EXPECT_EQ(Text(*form, "edtok1rate"), "100");
    EXPECT_EQ(Text(*form, "edtAnsRC"), "4");
    auto& history = *Find<app::TDbGrid>(*form, "dbgAnsRecord");
    EXPECT_EQ(history.Model().rowCount(), 4);
    EXPECT_EQ(history.Model().CurrentRow(), 3);

    // One question answered wrongly twice and rightly once: 3, 1 and 2, first in rate order.
    auto& questions = *Find<app::TDbGrid>(*form, "dbgQuestCRate");
    const auto questionRows = Rows(questions);
    // The rows are indexed directly below, so a wrong row count has to stop the test here.
    ASSERT_EQ(questionRows.size(), 2u);
    EXPECT_EQ(std::vector<QString>(questionRows[0].begin(), questionRows[0].begin() + 1),
              std::vector<QString>{"1"});
    // Columns 5 to 7 are the numbers of answers, right answers and wrong answers; the rate in
    // column 8 is checked on its own.
    EXPECT_EQ(std::vector<QString>(questionRows[0].begin() + 5, questionRows[0].begin() + 8),
              (std::vector<QString>{"3", "1", "2"}));
    // One of three has no exact decimal form, so only the leading digits are compared. This grid
    // shows decimals, whereas the exam and day grids show the same ratio as 33.
    EXPECT_TRUE(questionRows[0][8].startsWith("33.33")) << questionRows[0][8].toStdString();
    EXPECT_EQ(std::vector<QString>(questionRows[1].begin() + 5, questionRows[1].end()),
              (std::vector<QString>{"1", "1", "0", "100"}));
    // The band colours the whole row, not just the rate cell.
    for (int column = 0; column < 9; ++column)
    {
        EXPECT_EQ(CellBackground(questions, 0, column), cPink);
        EXPECT_EQ(CellBackground(questions, 1, column), cLightBlue);
    }

    auto& categories = *Find<app::TDbGrid>(*form, "dbgMcatCRate");
    const auto categoryRows = Rows(categories);
    ASSERT_EQ(categoryRows.size(), 1u);
    EXPECT_EQ(categoryRows[0][0], "1");
    EXPECT_EQ(categoryRows[0][2], "基礎理論");
    // The category grid counts answers from the history: four answers, two right, 50 percent. The
    // menu shows 100 for the same category because it looks only at the last judgement.
    EXPECT_EQ(std::vector<QString>(categoryRows[0].begin() + 3, categoryRows[0].end()),
              (std::vector<QString>{"4", "2", "2", "50"}));
    EXPECT_EQ(CellBackground(categories, 0, 0), cPink);

    auto& exams = *Find<app::TDbGrid>(*form, "dbgExamCRate");
    const auto examRows = Rows(exams);
    ASSERT_EQ(examRows.size(), 2u);
    // The two questions come from different exams, so each exam row repeats the figures of its
    // single question: 1 of 1 for question 2, and 1 of 3, shown as 33, for question 1.
    EXPECT_EQ(examRows[0], (std::vector<QString>{"2022年秋期ヴェスク1", "1", "1", "0", "100"}));
    EXPECT_EQ(examRows[1], (std::vector<QString>{"2023年春期ヴェスク1", "3", "1", "2", "33"}));
    EXPECT_EQ(CellBackground(exams, 0, 4), cLightBlue);
    EXPECT_EQ(CellBackground(exams, 1, 4), cPink);

    auto& days = *Find<app::TDbGrid>(*form, "dbgAnsDateCRate");
    const auto dayRows = Rows(days);
    ASSERT_EQ(dayRows.size(), 2u);
    // Groups the same four answers by day: wrong, wrong, right on the first day gives 1 of 3, and
    // the single right answer on the second gives 100. Column 0, the day's text, is left out here
    // and compared with the chart's labels below.
    EXPECT_EQ(std::vector<QString>(dayRows[0].begin() + 1, dayRows[0].end()),
              (std::vector<QString>{"3", "1", "2", "33"}));
    EXPECT_EQ(std::vector<QString>(dayRows[1].begin() + 1, dayRows[1].end()),
              (std::vector<QString>{"1", "1", "0", "100"}));
    EXPECT_EQ(CellBackground(days, 0, 0), cPink);
    EXPECT_EQ(CellBackground(days, 1, 0), cLightBlue);
    // The latest day is current.
    EXPECT_EQ(days.Model().CurrentRow(), 1);

    auto* categoryChart = Find<app::TCategoryRateChart>(*form, "DBChart1");
    // The rate runs along x and the category number along y, so category 1 at 50 percent is the
    // point (50, 1).
    EXPECT_EQ(categoryChart->Rates()->points(), (QList<QPointF>{{50, 1}}));
    auto* dayChart = Find<app::TDayRateChart>(*form, "DBChart2");
    // Here x is the day as a number and y the rate. The pass line has a point at 70 for each day
    // shown, so it spans the same days as the rates.
    EXPECT_EQ(dayChart->Rates()->points(), (QList<QPointF>{{day1, 33}, {day2, 100}}));
    EXPECT_EQ(dayChart->PassLine()->points(), (QList<QPointF>{{day1, 70}, {day2, 70}}));
    // The axis reaches half a day beyond the first and last day, which keeps the outer points off
    // the plot's edges and gives a single day a range that is not empty.
    EXPECT_DOUBLE_EQ(dayChart->DayAxis()->min(), day1 - 0.5);
    EXPECT_DOUBLE_EQ(dayChart->DayAxis()->max(), day2 + 0.5);
    EXPECT_EQ(dayChart->DayAxis()->categoriesLabels(), (QStringList{dayRows[0][0], dayRows[1][0]}));

    // The per-question page sends its row's question to the question page.
    questions.setCurrentIndex(questions.Model().index(1, 0));
    EXPECT_EQ(Text(*form, "dbeMisID"), "2");
    EXPECT_EQ(Text(*form, "dbeMisKeyword"), questionRows[1][4]);
    Click(*form, "Button17");
    // The reference taken to the recorded calls is still live, so back() is the statement that
    // Button17 has just caused.
    ASSERT_EQ(calls.back().Query, TStudyQuery::qryQuestSelect);
    EXPECT_EQ(calls.back().Text, u"SELECT * FROM qzsc WHERE id=:id \r\n");
    ASSERT_EQ(calls.back().Params.size(), 1u);
    EXPECT_EQ(calls.back().Params[0].second.AsDouble(), 2.0);
    // Button2 moved on to the next question earlier; with a selection by one id there is none to
    // move to.
    EXPECT_FALSE(Find<QPushButton>(*form, "Button2")->isEnabled());
}

// Feeds chosen counts to the menu table and checks the rounding, the band colours and the return
// to the normal background.
TEST_F(FormStatisticsTest, CategoryRatesRoundToEvenColourByBandAndForgetTheirBandAtNoAnswers)
{
    const auto form = Open();
    using app::TMenuCount;
    // Sets the answer for one count statement. The key is the statement's full text, built with
    // the application's own functions so that it matches what the form sends. Rows 1 to 23 take
    // their category from the table at row - 1; row 24 passes an empty name, which stands for the
    // total.
    auto count = [&](TMenuCount aColumn, int aRow, int32_t aValue)
    {
        const std::u16string category = aRow <= 23 ? study::cCategories[aRow - 1].Name : u"";
        fQueries->CountOverrides[app::SqlText(app::MenuCountLines(aColumn, category))] = aValue;
    };
    struct TCase
    {
        int Row;
        int32_t Answered, Correct;
        QString Rate;
        QColor Colour;
    };
    // Halves round to the even number and the colour follows the rounded rate. 139 of 200 is 69.5
    // and becomes 70, light blue; 141 of 200 is 70.5 and also becomes 70; 119 of 200 is 59.5 and
    // becomes 60, yellow. In the total, 707 of 1011 is about 69.93 and becomes 70. Row 7 has
    // answers but none right, so its 0 is pink, unlike the 0 of a row without answers.
    const TCase cases[] = {{1, 2, 1, "50", cPink},          {2, 200, 139, "70", cLightBlue},
                           {3, 200, 141, "70", cLightBlue}, {4, 200, 119, "60", cYellow},
                           {5, 200, 138, "69", cYellow},    {6, 3, 3, "100", cLightBlue},
                           {7, 3, 0, "0", cPink},           {24, 1011, 707, "70", cLightBlue}};
    for (const TCase& c : cases)
    {
        count(TMenuCount::Answered, c.Row, c.Answered);
        count(TMenuCount::Correct, c.Row, c.Correct);
    }
    // The button is hidden, as checked at the end of this test, but click() works without the
    // widget being visible. It makes the form count again with the values set above.
    Find<QPushButton>(*form, "Button14")->click();
    for (const TCase& c : cases)
    {
        const std::string n = std::to_string(c.Row);
        auto* rate = Find<QLineEdit>(*form, ("edtok" + n + "rate").c_str());
        EXPECT_EQ(Text(*form, ("edt" + n + "ans").c_str()), QString::number(c.Answered)) << n;
        EXPECT_EQ(rate->text(), c.Rate) << n;
        EXPECT_EQ(Base(rate), c.Colour) << n;
    }
    // Row 8 has no values set and no answers in the history, so it shows that the colours do not
    // spread to other rows.
    auto* untouched = Find<QLineEdit>(*form, "edtok8rate");
    EXPECT_EQ(untouched->text(), "0");
    EXPECT_EQ(Base(untouched), NormalBase(untouched));

    // No answers any more: the rate shows 0 on the edit's own background, not its last band.
    for (const TCase& c : cases)
    {
        // The counts are set to 0 rather than removed, so the form again receives a definite
        // answer for the rows it had coloured.
        count(TMenuCount::Answered, c.Row, 0);
        count(TMenuCount::Correct, c.Row, 0);
    }
    Find<QPushButton>(*form, "Button14")->click();
    for (const TCase& c : cases)
    {
        auto* rate = Find<QLineEdit>(*form, ("edtok" + std::to_string(c.Row) + "rate").c_str());
        EXPECT_EQ(rate->text(), "0");
        EXPECT_EQ(Base(rate), NormalBase(rate)) << c.Row;
    }
    EXPECT_TRUE(Find<QWidget>(*form, "Button14")->isHidden());
    // The panel lets mouse events through, and its edits neither take focus nor accept input, so
    // the table can only be looked at.
    EXPECT_TRUE(Find<QWidget>(*form, "pnlCategoryRate")->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(Find<QLineEdit>(*form, "edtok1rate")->isReadOnly());
    EXPECT_EQ(Find<QLineEdit>(*form, "edtok1rate")->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(fMessages.empty());
}

TEST_F(FormStatisticsTest, ChartsHoldTheirSeriesAxesAndPassLine)
{
    const auto form = Open();
    auto* categories = Find<app::TCategoryRateChart>(*form, "DBChart1");
    EXPECT_FALSE(categories->chart()->legend()->isVisible());
    EXPECT_EQ(categories->Rates()->markerShape(), QScatterSeries::MarkerShapeRotatedRectangle);
    EXPECT_EQ(categories->Rates()->markerSize(), 8);
    EXPECT_EQ(categories->Rates()->color(), QColor(255, 128, 0));
    // The pass line stands upright at x = 70 and runs from 0 to 24, one step beyond the axis range
    // of 1 to 23 at both ends, so it crosses the full height of the plot.
    QList<QPointF> pass;
    for (int category = 0; category <= 24; ++category)
        pass.append(QPointF(70, category));
    EXPECT_EQ(categories->PassLine()->points(), pass);
    EXPECT_EQ(categories->PassLine()->pen().color(), QColor(0, 0, 255));
    EXPECT_EQ(categories->PassLine()->pen().width(), 3);
    // Eleven ticks from 0 to 100 give steps of 10, and 23 ticks from 1 to 23 give one per
    // category. The category axis is reversed so that number 1 is at the top, as in a list.
    const std::tuple<QValueAxis*, double, double, int, QString, bool> axes[] = {
        {categories->RateAxis(), 0, 100, 11, "正解率（％）", false},
        {categories->CategoryAxis(), 1, 23, 23, "No.", true}};
    for (const auto& [axis, min, max, ticks, title, reversed] : axes)
    {
        EXPECT_EQ(axis->min(), min);
        EXPECT_EQ(axis->max(), max);
        EXPECT_EQ(axis->tickCount(), ticks);
        EXPECT_EQ(axis->titleText(), title);
        EXPECT_EQ(axis->isReverse(), reversed);
    }
    EXPECT_EQ(categories->RateAxis()->alignment(), Qt::AlignBottom);
    EXPECT_EQ(categories->CategoryAxis()->alignment(), Qt::AlignLeft);
    EXPECT_EQ(categories->PassLabel()->text(), "70～合格圏");
    // Without a rubber band, dragging does not zoom this chart; the day chart below does zoom that
    // way.
    EXPECT_EQ(categories->rubberBand(), QChartView::NoRubberBand);

    auto* days = Find<app::TDayRateChart>(*form, "DBChart2");
    // Only the beginning of the title is compared; the zoom hint that follows it is left open.
    EXPECT_TRUE(days->chart()->title().startsWith("解答日別正解率の推移（ズーム："));
    EXPECT_FALSE(days->chart()->legend()->isVisible());
    EXPECT_EQ(days->Rates()->pen().color(), QColor(255, 128, 0));
    EXPECT_EQ(days->Rates()->pen().width(), 2);
    EXPECT_TRUE(days->Rates()->pointsVisible());
    EXPECT_EQ(days->Rates()->markerSize(), 5);
    EXPECT_EQ(days->PassLine()->pen().color(), QColor(0, 0, 255));
    EXPECT_EQ(days->PassLine()->pen().width(), 3);
    for (QValueAxis* axis : {days->LeftAxis(), days->RightAxis()})
    {
        EXPECT_EQ(axis->min(), 0);
        EXPECT_EQ(axis->max(), 100);
        EXPECT_EQ(axis->tickCount(), 11);
        EXPECT_EQ(axis->titleText(), "(%)");
    }
    EXPECT_EQ(days->LeftAxis()->alignment(), Qt::AlignLeft);
    EXPECT_EQ(days->RightAxis()->alignment(), Qt::AlignRight);
    // Three axes per series: the day axis and both percentage axes. The left and right axes carry
    // the same range, so a point reads the same against either side.
    for (QLineSeries* series : {days->Rates(), days->PassLine()})
        EXPECT_EQ(series->attachedAxes().size(), 3);
    EXPECT_EQ(days->DayAxis()->labelsAngle(), 90);
    EXPECT_EQ(days->PassLabel()->text(), "70～合格圏");

    // Filled from plain points in any order, it shows them by day, and zooms horizontally and returns.
    const TDateTime day = EncodeDate(2023, 6, 1);
    // Each point gives the day, its label, the rate and the pass mark. The days come in the order
    // second, first, fourth, and the third is missing, so the checks cover both sorting and a gap.
    days->Fill(
        {{day + 1, "2023/06/02", 80, 70}, {day, "2023/06/01", 40, 70}, {day + 3, "2023/06/04", 65, 70}});
    EXPECT_EQ(days->Rates()->points(), (QList<QPointF>{{day, 40}, {day + 1, 80}, {day + 3, 65}}));
    EXPECT_EQ(days->DayAxis()->categoriesLabels(), (QStringList{"2023/06/01", "2023/06/02", "2023/06/04"}));
    // A category's end value is the day itself, so the label sits at the point's position and the
    // gap of the missing day stays visible.
    EXPECT_EQ(days->DayAxis()->endValue("2023/06/04"), day + 3);
    // The window must be shown and the chart's tab brought to the front before the plot area is
    // read, as the drag below is computed from the laid-out size.
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    Find<QTabWidget>(*form, "PageControl1")->setCurrentIndex(6);
    const QRectF plot = days->chart()->plotArea();
    const int y = int(plot.center().y());
    // The drag covers 20 to 60 percent of the plot's width at half its height. With the axis
    // running from day - 0.5 to day + 3.5, that is roughly day + 0.3 to day + 1.9.
    const QPoint from(int(plot.left() + plot.width() * 0.2), y), to(int(plot.left() + plot.width() * 0.6), y);
    QTest::mousePress(days->viewport(), Qt::LeftButton, {}, from);
    // The move event is built by hand so that it reports the left button as held, while no button
    // caused it; that is how a real drag looks to the view.
    QMouseEvent move(QEvent::MouseMove, to, days->viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     {});
    QApplication::sendEvent(days->viewport(), &move);
    QTest::mouseRelease(days->viewport(), Qt::LeftButton, {}, to);
    EXPECT_TRUE(days->chart()->isZoomed());
    EXPECT_GT(days->DayAxis()->min(), day - 0.5);
    EXPECT_EQ(days->LeftAxis()->min(), 0) << "the zoom is horizontal only";
    EXPECT_EQ(days->LeftAxis()->max(), 100);
    // Filling again shows the whole range.
    days->Fill({});
    EXPECT_FALSE(days->chart()->isZoomed());
    EXPECT_TRUE(days->DayAxis()->categoriesLabels().isEmpty());
}

// Draws the statistics pages after a few answers; with QM_SCREENSHOT_DIR set their pictures are saved.
TEST_F(FormStatisticsTest, StatisticsPagesDraw)
{
    fNow = EncodeDate(2023, 5, 29) + EncodeTime(9, 0, 0, 0);
    const auto form = Open();
    for (int i = 0; i < 4; ++i)
    {
        // Alternates right and wrong answers, moves on to the next question and advances the clock
        // by one day each time, so the day chart has four days to draw.
        Answer(*form, i % 2 == 0);
        Click(*form, "Button2");
        fNow += 1;
    }
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The menu's content scrolls and the study method's lines wrap rather than growing the window.
    EXPECT_EQ(form->size(), QSize(1270, 960));
    auto* pages = Find<QTabWidget>(*form, "PageControl1");

    // Empty when the variable is not set; the pages are then still drawn and checked, only not
    // saved.
    const QString folder = qEnvironmentVariable("QM_SCREENSHOT_DIR");
    for (int page = 0; page < pages->count(); ++page)
    {
        // The page has to be current before the grab, which paints the form as it stands.
        pages->setCurrentIndex(page);
        const QImage image = form->grab().toImage();
        EXPECT_FALSE(image.isNull());
        if (!folder.isEmpty())
        {
            // The page's object name becomes the file name. Saving does not create the folder, so
            // a path that does not exist makes the test fail here.
            EXPECT_TRUE(image.save(folder + "/" + pages->widget(page)->objectName() + ".png"));
        }
    }
    EXPECT_TRUE(fMessages.empty());
}

} // namespace
} // namespace qm::test
