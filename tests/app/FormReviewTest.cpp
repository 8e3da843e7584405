// The window's review pages: the answer history with its slow answers, the key-point selections and
// their current row, both CSV files read back byte for byte, and how the grids draw selected rows.

#include "FormFixture.h"

#include "app/DataAware.h"
#include "app/StudyStatements.h"
#include "client/dataset/Field.h"
#include "platform/CodePages.h"
#include "platform/WideStrings.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <fstream>
#include <iterator>

namespace qm::test
{
namespace
{

using app::TStudyQuery;

// The background of a slow answer in the history grid.
const QColor cOrange(247, 80, 0);

// Binary mode keeps each carriage return and line feed as written. A file that cannot be opened
// gives an empty string, so a comparison with expected text fails instead of throwing.
std::string FileBytes(const std::filesystem::path& aPath)
{
    std::ifstream file(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Expected text is written in Unicode and converted here, so a whole file can be compared byte for
// byte.
std::string Cp932(const std::u16string& aText)
{
    return UnicodeToAnsi(aText, 932);
}

// One answer as a test describes it; AddHistory fills the remaining columns with the same values
// for each. An empty Keyword leaves that field unset, Mis is 0 for a right answer and 1 for a
// wrong one, and AnsTime is a fraction of a day.
struct THistoryRow
{
    std::u16string Keyword;
    std::u16string Hantei;
    double Mis;
    TDateTime AnsTime;
};

// Adds ways to prepare the history, pick a radio button and sample a drawn cell. Prepare the data
// first, then open the window, which loads it on opening.
class FormReviewTest : public FormFixture
{
  protected:
    // Answers appended to the history before the window opens.
    void AddHistory(const std::vector<THistoryRow>& aRows)
    {
        // Closed when the function returns, so the rows are in place before a window opens the
        // same folder.
        study::TStudyConnection connection(fFolder.Path());
        study::TStudyOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetDatabase(&connection.Database());
        table->SetTableName(u"qzsc:qzrecord");
        table->Open();
        const TDateTime day = EncodeDate(2023, 5, 29);
        // Gives each answer its own second, from 9:15:00 upward, so the order is visible in the
        // output. Up to 60 rows fit in that minute.
        int second = 0;
        for (const THistoryRow& row : aRows)
        {
            table->Append();
            table->FieldByName(u"EXAM_NAME")->SetAsString(u"2023年春期ヴェスク1");
            table->FieldByName(u"NUMBER")->SetAsInteger(7);
            table->FieldByName(u"CATEGORY")->SetAsString(u"基礎理論");
            table->FieldByName(u"category_number")->SetAsInteger(1);
            table->FieldByName(u"CATEGORY_main")->SetAsString(u"基礎理論");
            // Skipped for an empty keyword, which leaves the field without a value; the export
            // must then write nothing between the commas.
            if (!row.Keyword.empty()) table->FieldByName(u"KEYWORD")->SetAsString(row.Keyword);
            table->FieldByName(u"ANS")->SetAsString(u"イ");
            table->FieldByName(u"HANTEI")->SetAsString(row.Hantei);
            table->FieldByName(u"DATE_TIME")->SetAsDateTime(day + EncodeTime(9, 15, uint16_t(second++), 0));
            table->FieldByName(u"ID")->SetAsInteger(12);
            table->FieldByName(u"MIS")->SetAsFloat(row.Mis);
            table->FieldByName(u"study_date")->SetAsDateTime(day);
            table->FieldByName(u"ans_time")->SetAsDateTime(row.AnsTime);
            table->Post();
        }
    }
    static void Choose(const app::TForm1& aForm, const char* aGroup, int aItem)
    {
        // The buttons come in the order they were added to the group, and aItem counts from 0.
        auto buttons = Find<QWidget>(aForm, aGroup)->findChildren<QRadioButton*>();
        // Guards the index below, but leaves only this helper; the calling test goes on.
        ASSERT_LT(aItem, buttons.size());
        buttons[aItem]->setChecked(true);
    }
    // The colour drawn at the top left inside a grid cell.
    static QColor Drawn(app::TDbGrid& aGrid, int aRow, int aColumn)
    {
        // The cell must be laid out, so the window has to be shown with the grid's page in front.
        // Two pixels in from the corner avoids the cell's edge and takes the background.
        const QRect cell = aGrid.visualRect(aGrid.Model().index(aRow, aColumn));
        return aGrid.viewport()->grab().toImage().pixelColor(cell.topLeft() + QPoint(2, 2));
    }
};

// Two answers lie on either side of the limit, 89 seconds and 90 seconds. The first is wrong and
// the second right, so the colour is seen to depend on time and not on the result.
TEST_F(FormReviewTest, SlowAnswersAreOrangeFromOneMinuteThirty)
{
    const auto form = Open();
    auto* pages = Find<QTabWidget>(*form, "PageControl1");
    pages->setCurrentIndex(1);
    fNow += 89 * cSecond;
    form->Timer1Timer();
    Answer(*form, false);
    Click(*form, "Button2");
    // Moving to the next question restarted the stopwatch, so this is the second answer's full
    // time, not an addition to the 89 seconds.
    fNow += 90 * cSecond;
    form->Timer1Timer();
    Answer(*form, true);
    ASSERT_TRUE(fMessages.empty()) << fMessages.front().toStdString();

    auto& history = *Find<app::TDbGrid>(*form, "dbgAnsRecord");
    ASSERT_EQ(history.Model().rowCount(), 2);
    EXPECT_EQ(Text(*form, "edtAnsRC"), "2");
    // Every column is checked, since a slow row is coloured across its whole width. The quick row
    // must offer no background at all, which leaves the grid's own in place.
    for (int column = 0; column < history.Model().columnCount(); ++column)
    {
        EXPECT_FALSE(history.Model().data(history.Model().index(0, column), Qt::BackgroundRole).isValid());
        EXPECT_EQ(history.Model().data(history.Model().index(1, column), Qt::BackgroundRole).value<QColor>(),
                  cOrange);
    }
    // The grid follows the newest answer, and the id field beside it shows that row's question.
    EXPECT_EQ(history.Model().CurrentRow(), 1);
    EXPECT_EQ(Text(*form, "dbeAnsRecordID"), "2");

    // The selected row keeps the selection's colours; the others show their own.
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    pages->setCurrentIndex(3);
    const QPalette palette = history.palette();
    EXPECT_EQ(Drawn(history, 0, 0), palette.color(QPalette::Active, QPalette::Base));
    const QColor selected = Drawn(history, 1, 0);
    EXPECT_NE(selected, cOrange);
    // The highlight differs between an active and an inactive window, and which one applies
    // depends on the focus, so either is accepted.
    EXPECT_TRUE(selected == palette.color(QPalette::Active, QPalette::Highlight) ||
                selected == palette.color(QPalette::Inactive, QPalette::Highlight));
    // Moving the selection away uncovers the orange that the highlight had covered on the slow
    // row.
    history.setCurrentIndex(history.Model().index(0, 0));
    EXPECT_EQ(Text(*form, "dbeAnsRecordID"), "1");
    EXPECT_EQ(Drawn(history, 1, 0), cOrange);

    // The rate grids but the per-question one draw selected rows on their band too.
    pages->setCurrentIndex(5);
    auto& categories = *Find<app::TDbGrid>(*form, "dbgMcatCRate");
    ASSERT_EQ(categories.Model().rowCount(), 1);
    // Without a selected row, the colour check below would say nothing about how selection is
    // drawn.
    ASSERT_TRUE(categories.selectionModel()->isRowSelected(0));
    EXPECT_EQ(Drawn(categories, 0, 0), QColor(255, 155, 255)) << "one of two right is 50, below 60";
}

// The keywords cover the quoting cases: a comma, quotation marks, an ideographic blank, an
// ordinary blank and no value. The file is compared whole, so separators, line ends and encoding
// are all covered.
TEST_F(FormReviewTest, TheHistoryIsWrittenToCsvInTheAnsiCodePage)
{
    AddHistory({{u"a,b", u"○", 0, EncodeTime(0, 1, 29, 0)},
                {u"say \"hi\"", u"×", 1, EncodeTime(0, 1, 30, 0)},
                {u"　", u"○", 0, EncodeTime(0, 0, 5, 0)},
                {u"two words", u"×", 1, EncodeTime(0, 10, 0, 0)},
                {u"", u"○", 0, 0}});
    const auto form = Open();
    EXPECT_EQ(Text(*form, "edtAnsRC"), "5");

    // Cancelled: nothing is written.
    Click(*form, "Button30");
    ASSERT_EQ(fDialogs.size(), 1u);
    EXPECT_EQ(fDialogs[0], "csv CSVファイル(*.csv)|*.csv");
    for (const auto& entry : std::filesystem::directory_iterator(fFolder.Path()))
        EXPECT_NE(entry.path().extension(), ".csv");

    // The export asks for a path again on each click, so setting it now turns the same button from
    // cancelled to writing.
    const std::filesystem::path path = fFolder.Path() / "history.csv";
    fSavePath = QString::fromStdU16String(path.u16string());
    Click(*form, "Button30");
    ASSERT_TRUE(fMessages.empty()) << fMessages.front().toStdString();
    const std::string bytes = FileBytes(path);
    // The header in code page 932 (試験), unquoted.
    ASSERT_EQ(bytes.substr(0, 5), "\x8e\x8e\x8c\xb1,");
    std::u16string expected = u"試験,問題,中分類,中分類番号,大分類,キーワード,解答,判定,解答日時,ID,"
                              u"正解0不正解1,解答日,解答時間\r\n";
    // The answer's date and time hold a blank, so they are quoted too.
    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"\"a,b\"", u"○,\"2023/05/29 9:15:00\",12,0"},
        {u"\"say \"\"hi\"\"\"", u"×,\"2023/05/29 9:15:01\",12,1"},
        {u"　", u"○,\"2023/05/29 9:15:02\",12,0"},
        {u"\"two words\"", u"×,\"2023/05/29 9:15:03\",12,1"},
        {u"", u"○,\"2023/05/29 9:15:04\",12,0"}};
    const std::u16string times[] = {u"0:01:29", u"0:01:30", u"0:00:05", u"0:10:00", u"0:00:00"};
    // Every line has the same fixed columns around the keyword. Hours have no leading zero, so an
    // answer of 89 seconds appears as 0:01:29.
    for (size_t i = 0; i < std::size(rows); ++i)
        expected += u"2023年春期ヴェスク1,7,基礎理論,1,基礎理論," + rows[i].first + u",イ," + rows[i].second +
                    u",2023/05/29," + times[i] + u"\r\n";
    EXPECT_EQ(bytes, Cp932(expected));
    // The history stays after its last record.
    EXPECT_EQ(Find<app::TDbGrid>(*form, "dbgAnsRecord")->Model().CurrentRow(), 4);

    // A file that cannot be made: the platform's error, shown, and the window carries on.
    fSavePath = QString::fromStdU16String((fFolder.Path() / "missing" / "history.csv").u16string());
    Click(*form, "Button30");
    ASSERT_EQ(fMessages.size(), 1u);
    EXPECT_TRUE(fMessages[0].contains("missing")) << fMessages[0].toStdString();
}

TEST_F(FormReviewTest, KeyPointPanelsSelectByStatusAndCategory)
{
    // Set before Open, because the window fills its key-point list while opening.
    fPointRows = {
        {9, u"技術要素", u"データベース", u"正規化", 31, u"2023年春期ヴェスク1", u"第3正規形まで", u"問題31"},
        {9, u"技術要素", u"データベース", u"SQL", 32, u"2022年秋期ヴェスク1", u"JOINの種類", u"問題32"},
        {10, u"技術要素", u"ネットワーク", u"TCP", 40, u"2021年春期ヴェスク2", u"3ウェイ", u"問題40"}};
    const auto form = Open();
    EXPECT_EQ(Text(*form, "edtPointAllRC"), "3");
    EXPECT_EQ(Text(*form, "dbeIDDisp"), "31");
    EXPECT_EQ(Find<QPlainTextEdit>(*form, "dbmPointDisp")->toPlainText(), "第3正規形まで");
    EXPECT_EQ(Find<QPlainTextEdit>(*form, "dbmQuestStateDisp")->toPlainText(), "問題31");
    EXPECT_EQ(Text(*form, "dbeExamNameDisp"), "2023年春期ヴェスク1");
    EXPECT_EQ(Text(*form, "dbeKeywordDisp"), "正規化");
    EXPECT_EQ(Find<QWidget>(*form, "dbmPointDisp")->palette().color(QPalette::Active, QPalette::Base),
              QColor(255, 255, 170));
    auto& grid = *Find<app::TDbGrid>(*form, "dbgPointSelect");
    // The fields beside the grid follow its current row; the third row has id 40.
    grid.setCurrentIndex(grid.Model().index(2, 0));
    EXPECT_EQ(Text(*form, "dbeIDDisp"), "40");
    EXPECT_EQ(Text(*form, "dbeKeywordDisp"), "TCP");

    // In the order of the radio buttons: unanswered, wrong, marked and all. The last has no
    // condition.
    const std::u16string allTexts[] = {
        u"SELECT * FROM qzsc WHERE HANTEI is null order by category_number,keyword,exam_name desc,number ",
        u"SELECT * FROM qzsc WHERE HANTEI='×' order by category_number,keyword,exam_name desc,number ",
        u"SELECT * FROM qzsc WHERE CKMARK='◆' order by category_number,keyword,exam_name desc,number ",
        u"SELECT * FROM qzsc order by category_number,keyword,exam_name desc,number "};
    for (int status = 0; status < 4; ++status)
    {
        Choose(*form, "rgpPointAll", status);
        // Shortens the result to 3, 2, 1 and finally 0 rows, so the count on show proves that the
        // query was run again each time, an empty result included.
        fQueries->PointRows.resize(size_t(3 - status));
        Click(*form, "btnPointAll");
        ASSERT_EQ(fQueries->Calls.back().Query, TStudyQuery::qryPointSelect);
        // The statement is passed on as lines of text, so it carries a line end that the plain
        // string does not have.
        EXPECT_EQ(fQueries->Calls.back().Text, allTexts[status] + u"\r\n");
        EXPECT_EQ(Text(*form, "edtPointAllRC"), QString::number(3 - status));
    }

    // No category chosen: the message and nothing else.
    const size_t calls = fQueries->Calls.size();
    Click(*form, "btnPointcategory");
    ASSERT_EQ(fMessages.size(), 1u);
    EXPECT_EQ(fMessages[0], "中分類が選択されていません");
    EXPECT_EQ(fQueries->Calls.size(), calls);
    auto* categories = Find<QComboBox>(*form, "cbxPointCategorySelect");
    EXPECT_EQ(categories->count(), 23);
    EXPECT_EQ(categories->toolTip(), "プルダウンで中分類を選択してください");
    categories->setCurrentIndex(8);
    // Each tail starts with the quotation mark that closes the category name. The order leaves out
    // the category number, as one category is selected.
    const std::u16string tails[] = {u"' and hantei is null ", u"' and hantei='×' ", u"' and ckmark='◆' ",
                                    u"' "};
    for (int status = 0; status < 4; ++status)
    {
        Choose(*form, "rgpPointCategory", status);
        Click(*form, "btnPointcategory");
        EXPECT_EQ(fQueries->Calls.back().Text, u"SELECT * FROM qzsc WHERE category='データベース" +
                                                   tails[status] +
                                                   u"order by keyword,exam_name desc,number \r\n");
    }
    // Answering elsewhere leaves the question page alone.
    EXPECT_EQ(Texts(TStudyQuery::qryQuestSelect).size(), 1u);

    // The loop above cut the list down to nothing, so the rows are restored before one of them is
    // chosen.
    fQueries->PointRows = fPointRows;
    Click(*form, "btnPointAll");
    grid.setCurrentIndex(grid.Model().index(1, 0));
    Click(*form, "btnPointSelectDisp");
    ASSERT_EQ(fQueries->Calls.back().Query, TStudyQuery::qryQuestSelect);
    // The second row's id, 32, reaches the question query as its parameter.
    EXPECT_EQ(fQueries->Calls.back().Params[0].second.AsDouble(), 32.0);
    EXPECT_EQ(fMessages.size(), 1u);
}

// The same quoting applies to key points, with a line break as one more reason for quotes. The
// break stays inside the field, so the first record takes up two lines of the file.
TEST_F(FormReviewTest, KeyPointsAreWrittenToCsvWithTheCommaRule)
{
    fPointRows = {
        {1, u"基礎理論", u"基礎理論", u"a,b", 1, u"2023年春期ヴェスク1", u"一行目\r\n二行目", u""},
        {2, u"基礎理論", u"アルゴリズムとプログラミング", u"「引用」\"q\"", 2, u"", u"全角　空白", u""},
        {3, u"コンピュータシステム", u"コンピュータ構成要素", u"　", 3, u"2022年秋期ヴェスク1", u"", u""}};
    const auto form = Open();
    const std::filesystem::path path = fFolder.Path() / "points.csv";
    fSavePath = QString::fromStdU16String(path.u16string());
    Click(*form, "btnPointCSV");
    ASSERT_TRUE(fMessages.empty()) << fMessages.front().toStdString();
    EXPECT_EQ(fDialogs, std::vector<QString>{"csv CSVファイル(*.csv)|*.csv"});
    const std::u16string expected =
        u"No.,大分類,中分類,キーワード,ID,試験名,ポイント\r\n"
        u"1,基礎理論,基礎理論,\"a,b\",1,2023年春期ヴェスク1,\"一行目\r\n二行目\"\r\n"
        u"2,基礎理論,アルゴリズムとプログラミング,\"「引用」\"\"q\"\"\",2,,全角　空白\r\n"
        u"3,コンピュータシステム,コンピュータ構成要素,　,3,2022年秋期ヴェスク1,\r\n";
    const std::string bytes = FileBytes(path);
    EXPECT_EQ(bytes, Cp932(expected));
    // 大分類 and the ideographic blank in code page 932.
    EXPECT_NE(bytes.find("\x81\x40,3,"), std::string::npos);
    // The list stays on its last row.
    EXPECT_EQ(Text(*form, "dbeIDDisp"), "3");

    // An empty selection writes the header alone, over the earlier file.
    fQueries->PointRows.clear();
    // Runs the query again so the window takes over the empty result; the export then replaces the
    // three earlier records with the header.
    Click(*form, "btnPointAll");
    EXPECT_EQ(Text(*form, "edtPointAllRC"), "0");
    Click(*form, "btnPointCSV");
    EXPECT_EQ(FileBytes(path), Cp932(u"No.,大分類,中分類,キーワード,ID,試験名,ポイント\r\n"));
    EXPECT_TRUE(fMessages.empty());
}

// Checks that nothing is lost or repeated when the output grows well past 64 KB.
TEST_F(FormReviewTest, ALongKeyPointListIsWrittenWhole)
{
    std::u16string expected = u"No.,大分類,中分類,キーワード,ID,試験名,ポイント\r\n";
    for (int32_t id = 1; id <= 1200; ++id)
    {
        const std::u16string number = Utf8ToUtf16(std::to_string(id));
        // Forty double-width characters bring a record to roughly 145 bytes, so 1200 of them make
        // about 174,000. The number in each makes a missing or swapped record show up.
        const std::u16string point = u"ポイント" + number + u"：" + std::u16string(40, u'説');
        fPointRows.push_back(
            {1, u"基礎理論", u"基礎理論", u"鍵" + number, id, u"2023年春期ヴェスク1", point, u""});
        // No field here holds a comma, quotation mark, blank or line break, so the expected lines
        // need no quotes.
        expected +=
            u"1,基礎理論,基礎理論,鍵" + number + u"," + number + u",2023年春期ヴェスク1," + point + u"\r\n";
    }
    const auto form = Open();
    const std::filesystem::path path = fFolder.Path() / "long.csv";
    fSavePath = QString::fromStdU16String(path.u16string());
    Click(*form, "btnPointCSV");
    const std::string bytes = FileBytes(path);
    // Confirms that the data is large enough for the test to mean something: 2 x 64 x 1024 is
    // 131,072 bytes.
    EXPECT_GT(bytes.size(), 2u * 64 * 1024);
    EXPECT_EQ(bytes, Cp932(expected));
    EXPECT_EQ(Text(*form, "dbeIDDisp"), "1200");
}

} // namespace
} // namespace qm::test
