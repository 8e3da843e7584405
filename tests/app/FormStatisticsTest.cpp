// The window's statistics: the menu's category table, the statistics grids with their colours, the two
// rate charts, at start-up and after answers, with the queries answered by the reference computations.

#include "FormFixture.h"

#include "app/DataAware.h"
#include "app/RateCharts.h"
#include "app/StudyStatements.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsSimpleTextItem>
#include <QLineSeries>
#include <QPen>
#include <QScatterSeries>
#include <QTabWidget>
#include <QValueAxis>

namespace qm::test
{
namespace
{

using app::TStudyQuery;

const QColor cPink(255, 155, 255), cYellow(255, 255, 128), cLightBlue(132, 198, 251);

QColor Base(const QLineEdit* aEdit)
{
    return aEdit->palette().color(QPalette::Active, QPalette::Base);
}

QColor NormalBase(const QLineEdit* aEdit)
{
    return QApplication::palette(aEdit).color(QPalette::Active, QPalette::Base);
}

// A grid's cells as text, row by row.
std::vector<std::vector<QString>> Rows(app::TDbGrid& aGrid)
{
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

class FormStatisticsTest : public FormFixture
{
};

TEST_F(FormStatisticsTest, StartUpOpensEveryStatisticWithItsStatement)
{
    const auto form = Open();
    ASSERT_TRUE(fMessages.empty()) << fMessages.front().toStdString();
    ASSERT_NE(fQueries, nullptr);
    EXPECT_EQ(Texts(TStudyQuery::qryQuestSelect), std::vector<std::u16string>{u"select * from QZSC\r\n"});
    EXPECT_EQ(Texts(TStudyQuery::qryPointSelect),
              std::vector<std::u16string>{u"select * from qzsc order by category_number,keyword,id\r\n"});
    // The statistics in their order, each once.
    std::vector<std::pair<TStudyQuery, std::u16string>> statistics;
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
    ASSERT_EQ(counts.size(), 72u);
    EXPECT_EQ(counts[0], u"SELECT count(*)\r\nFROM qzsc\r\nWHERE category='基礎理論' \r\n");
    EXPECT_EQ(counts[23], u"SELECT count(*)\r\nFROM qzsc\r\n");
    EXPECT_EQ(counts[24], u"SELECT count(*)\r\nFROM qzsc\r\nWHERE category='基礎理論' \r\nand (hantei='○' or "
                          u"hantei='×') \r\n");
    EXPECT_EQ(counts[71], u"SELECT count(*)\r\nFROM qzsc\r\nWHERE hantei='○' \r\n");

    // An empty history: no rows anywhere, every rate 0 on the normal background.
    EXPECT_EQ(Text(*form, "edt24all"), Text(*form, "edtAllRC"));
    int questions = 0;
    for (int row = 1; row <= 24; ++row)
    {
        const std::string n = std::to_string(row);
        if (row < 24) questions += Text(*form, ("edt" + n + "all").c_str()).toInt();
        EXPECT_EQ(Text(*form, ("edt" + n + "ans").c_str()), "0");
        EXPECT_EQ(Text(*form, ("edt" + n + "ok").c_str()), "0");
        auto* rate = Find<QLineEdit>(*form, ("edtok" + n + "rate").c_str());
        EXPECT_EQ(rate->text(), "0");
        EXPECT_EQ(Base(rate), NormalBase(rate));
    }
    EXPECT_EQ(QString::number(questions), Text(*form, "edt24all"));
    EXPECT_GT(questions, 0);
    for (const char* grid : {"dbgQuestCRate", "dbgMcatCRate", "dbgExamCRate", "dbgAnsDateCRate"})
        EXPECT_EQ(Find<app::TDbGrid>(*form, grid)->Model().rowCount(), 0) << grid;
    EXPECT_TRUE(Find<app::TCategoryRateChart>(*form, "DBChart1")->Rates()->points().isEmpty());
    EXPECT_TRUE(Find<app::TDayRateChart>(*form, "DBChart2")->Rates()->points().isEmpty());
    EXPECT_TRUE(Find<QPushButton>(*form, "btnPointCSV")->isEnabled());
}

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
}

} // namespace
} // namespace qm::test
