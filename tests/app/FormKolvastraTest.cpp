// The main window on a fresh copy of the delivered sample bank, on the offscreen platform, driven
// through its widgets by name under an injected clock.

#include "AppTestSupport.h"
#include "FormWidgets.h"

#include "app/DataAware.h"
#include "app/FormKolvastra.h"
#include "client/dataset/Field.h"
#include "client/qmdbTable.h"
#include "tools/studydb/StudyDatabase.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace qm::test
{
namespace
{

using app::TForm1;

// A Monday. Fifteen minutes past nine is far from midnight, so a test can add seconds or an hour
// without changing the date, and whole days are added as plain numbers.
const TDateTime cStart = EncodeDate(2023, 5, 29) + EncodeTime(9, 15, 0, 0);
// TDateTime counts in days, so one second is 1/86400. Tests add multiples of it to move the clock
// and divide it by 100 for a tolerance of ten milliseconds.
constexpr double cSecond = 1.0 / 86400;

// Reads the palette instead of drawn pixels, so it also works for a widget on a page that is not
// in front or in a window that was never shown.
QColor TextColour(const QWidget* aWidget)
{
    return aWidget->palette().color(QPalette::Text);
}

// The rows of a study table of a closed database, read after the window has gone.
struct TRunRow
{
    // False means END_DATE_TIME is null. The closing values then stay at zero, so check this
    // before trusting End, StudyTime, StudyDate or StudySec.
    bool Ended = false;
    TDateTime Start = 0, End = 0, StudyTime = 0, StudyDate = 0;
    int32_t StudySec = 0;
};

// Opens its own connection to the folder, so call it while no window is open on the same database.
// Rows come back in the table's own order, and callers take back() as the latest run and front()
// as the first.
std::vector<TRunRow> ReadRuns(const std::filesystem::path& aFolder)
{
    study::TStudyConnection connection(aFolder);
    // Declared after the connection so that it is destroyed first; the table works through that
    // connection's database until it goes.
    study::TStudyOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetDatabase(&connection.Database());
    table->SetTableName(u"qzsc:gcount");
    table->Open();
    std::vector<TRunRow> rows;
    for (table->First(); !table->Eof(); table->Next())
    {
        // A new row each time round, so an unfinished run cannot inherit the closing values of the
        // row before it.
        TRunRow row;
        row.Start = table->FieldByName(u"START_DATE_TIME")->AsDateTime();
        row.Ended = !table->FieldByName(u"END_DATE_TIME")->IsNull();
        // The four closing fields are read as a set, and only for a run that has an end.
        if (row.Ended)
        {
            row.End = table->FieldByName(u"END_DATE_TIME")->AsDateTime();
            row.StudyTime = table->FieldByName(u"STUDY_TIME")->AsDateTime();
            row.StudyDate = table->FieldByName(u"STUDY_DATE")->AsDateTime();
            row.StudySec = table->FieldByName(u"STUDY_SEC")->AsInteger();
        }
        rows.push_back(row);
    }
    return rows;
}

// The bank is built once for the suite, then copied into a new folder for each test. GoogleTest
// also makes a new fixture object per test, so rows written, messages collected and clock changes
// made by one test do not reach the next. A test sets fNow, opens the window with Open, acts
// through Find and Click, and reads the results from widgets, fMessages, fOpened or, after closing
// the window, ReadRuns.
class FormKolvastraTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Held by a static pointer because it has to outlive the individual fixture objects;
        // TearDownTestSuite deletes it after the last test.
        fDelivered = new TScratchFolder("qm_test_form_delivered");
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fDelivered->Path())).Built);
    }
    static void TearDownTestSuite() { delete fDelivered; }

    void SetUp() override
    {
        // Copies the top-level entries one by one into the scratch folder that already exists; the
        // recursive option brings along the contents of any subfolder.
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), fFolder.Path() / entry.path().filename(),
                                  std::filesystem::copy_options::recursive);
    }

    // Replaces what the window would otherwise ask of the system. The lambdas capture this
    // fixture, so a window must not outlive it; each test keeps its window in a local variable.
    app::TFormSeams Seams(const QString& aFolder)
    {
        app::TFormSeams seams;
        // Reads fNow at every call, so assigning to fNow moves the clock of a window that is
        // already open.
        seams.Now = [this] { return fNow; };
        seams.ShowMessage = [this](const QString& aMessage) { fMessages.push_back(aMessage); };
        // An empty path stands for a cancelled save dialogue, so no test in this fixture writes an
        // export.
        seams.ChooseSavePath = [](const QString&, const QString&) { return QString(); };
        seams.OpenUrl = [this](const QString& aAddress) { fOpened.push_back(aAddress); };
        seams.DatabaseFolder = aFolder;
        return seams;
    }
    // Every call opens the same folder, so a second window in one test sees the rows left by the
    // first. Messages raised during construction are already in fMessages when this returns.
    std::unique_ptr<TForm1> Open()
    {
        return std::make_unique<TForm1>(Seams(QString::fromStdU16String(fFolder.Path().u16string())));
    }
    // Sends a press and a release straight to the button, so its handler has finished when this
    // returns and the result can be checked on the next line.
    static void Click(const TForm1& aForm, const char* aName)
    {
        QTest::mouseClick(Find<QPushButton>(aForm, aName), Qt::LeftButton);
    }

    static inline TScratchFolder* fDelivered = nullptr;
    TScratchFolder fFolder{"qm_test_form"};
    // Starts at the same moment for every test; change it before Open to choose when a run begins
    // and afterwards to let time pass.
    TDateTime fNow = cStart;
    std::vector<QString> fMessages;
    std::vector<QString> fOpened;
};

// Checks the window as it stands right after opening, before any input. The object names matter as
// much as the captions, because the other tests find their widgets by them.
TEST_F(FormKolvastraTest, TheWindowCarriesItsPagesAndControls)
{
    const auto form = Open();
    EXPECT_EQ(form->windowTitle(), "Tesmarin 1.0");
    EXPECT_EQ(form->size(), QSize(1270, 960));
    EXPECT_EQ(form->font().family(), "Noto Sans CJK JP");
    EXPECT_EQ(form->font().pointSize(), 15);
    // The streamed text is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(fMessages.empty()) << fMessages.front().toStdString();

    // Listed in tab order, which differs from the numbers in the names. Tests that select a page
    // by index rely on this order: index 3 is TabSheet4, 5 is TabSheet9 and 8 is TabSheet5.
    const std::pair<const char*, QString> pages[] = {{"TabSheet1", "メニュー"},
                                                     {"TabSheet2", "問題と解答"},
                                                     {"TabSheet3", "選択問題一覧"},
                                                     {"TabSheet4", "全解答履歴"},
                                                     {"TabSheet7", "問題別正解率"},
                                                     {"TabSheet9", "中分類別正解率"},
                                                     {"TabSheet8", "試験別・解答日別正解率"},
                                                     {"TabSheet10", "ポイント"},
                                                     {"TabSheet5", "学習記録"},
                                                     {"TabSheet6", "学習方法"}};
    auto* pageControl = Find<QTabWidget>(*form, "PageControl1");
    // Must stop the test on a mismatch, since the loop below runs to the widget's count and would
    // read past the array if there were more pages.
    ASSERT_EQ(pageControl->count(), int(std::size(pages)));
    for (int i = 0; i < pageControl->count(); ++i)
    {
        EXPECT_EQ(pageControl->widget(i)->objectName(), pages[i].first);
        EXPECT_EQ(pageControl->tabText(i), pages[i].second);
    }
    EXPECT_EQ(pageControl->currentIndex(), 0);

    // Nine of these buttons share one caption, so a button can be told apart only by its object
    // name.
    const std::pair<const char*, QString> buttons[] = {
        {"Button1", "解答"},
        {"Button2", "次問題"},
        {"Button3", "前の問題"},
        {"Button4", "最初の問題"},
        {"Button5", "最後の問題"},
        {"Button11", "チェックをつける"},
        {"Button12", "チェックをはずす"},
        {"Button6", "選択実行"},
        {"Button7", "選択実行"},
        {"Button8", "選択実行"},
        {"Button9", "選択実行"},
        {"Button10", "選択実行"},
        {"Button18", "選択実行"},
        {"Button19", "選択実行"},
        {"Button28", "選択実行"},
        {"Button32", "選択実行"},
        {"Button17", "選択中の問題を［問題と解答］画面に表示(&D)"},
        {"Button31", "選択中の問題を［問題と解答］画面に表示(&D)"},
        {"btnPointSelectDisp", "選択中の問題を［問題と解答］画面に表示(&D)"}};
    for (const auto& [name, caption] : buttons)
    {
        // The check for null lets the loop go on to the remaining names when one button is not
        // found.
        if (auto* button = Find<QPushButton>(*form, name))
        {
            EXPECT_EQ(button->text(), caption) << name;
        }
    }

    const std::pair<const char*, QString> hints[] = {
        {"cbxAns", "回答を選択してください。"},
        {"cbxExamSelect2", "プルダウンで試験を選択してください"},
        {"cbxCategorySelect2", "プルダウンで中分類を選択してください"},
        {"cbxCategorySelect", "プルダウンで大分類を選択してください"},
        {"edtQuestChar", "検索する文字列を入力してください"}};
    for (const auto& [name, hint] : hints)
    {
        if (auto* widget = Find<QWidget>(*form, name))
        {
            EXPECT_EQ(widget->toolTip(), hint) << name;
        }
    }
    // Each list is filled at opening but left with no current item, index -1. The selection
    // buttons depend on that to recognise that nothing has been chosen yet.
    const std::pair<const char*, int> lists[] = {
        {"cbxAns", 4}, {"cbxExamSelect2", 66}, {"cbxCategorySelect2", 23}, {"cbxCategorySelect", 9}};
    for (const auto& [name, count] : lists)
        if (auto* list = Find<QComboBox>(*form, name))
        {
            EXPECT_EQ(list->count(), count) << name;
            EXPECT_EQ(list->currentIndex(), -1) << name;
        }
    // Spot checks on the order: index 65 is the last of the 66 exams, and index 8 below is the
    // last of the nine main categories.
    EXPECT_EQ(Find<QComboBox>(*form, "cbxExamSelect2")->itemText(2), "2022年秋期ヴェスク1");
    EXPECT_EQ(Find<QComboBox>(*form, "cbxExamSelect2")->itemText(65), "2002年情報セキュアド");
    EXPECT_EQ(Find<QComboBox>(*form, "cbxCategorySelect")->itemText(8), "企業と法務");

    // Nothing about these widgets is compared; looking each one up by name is the whole check, so
    // the returned pointer is dropped.
    for (const char* name : {"edtAllRC",
                             "edtRC",
                             "edtRemainderday",
                             "edtStartRC",
                             "edtTimer",
                             "edtSnow",
                             "edtSall",
                             "edtHantei",
                             "dbeID",
                             "dbeExam_name",
                             "dbeNumber",
                             "dbeKeyword",
                             "dbeCategory",
                             "dbeCategory_number",
                             "dbeCategory_main",
                             "dbeCheck",
                             "dbeCorrect",
                             "dbmQuest_state",
                             "dbmAnswer",
                             "dbmExplain_state",
                             "dbmPoint",
                             "dbiQuest_fig",
                             "dbiExpain_fig",
                             "dbgQuestSelect",
                             "dbgProgSDateTime",
                             "DBChart3",
                             "Label44",
                             "Label112",
                             "pnlCommon",
                             "pnlQuest",
                             "pnlExplain",
                             "rgpAll",
                             "rgpExam",
                             "rgpCategory",
                             "rgpExamCate",
                             "rgpQuestChar",
                             "rgpMistake",
                             "rgpCRate",
                             "rgpCorM",
                             "rgpCount",
                             "rgpRand",
                             "rgpAllM1"})
        Find<QWidget>(*form, name);
    // isHidden reads the widget's own flag, not whether it is on screen, which is why it can be
    // used although this window is never shown.
    EXPECT_TRUE(Find<QWidget>(*form, "dbeHantei")->isHidden());
    EXPECT_TRUE(Find<QWidget>(*form, "dbnQuestAns")->isHidden());
    EXPECT_TRUE(Find<QLineEdit>(*form, "edtRemainderday")->isReadOnly());
    EXPECT_TRUE(Find<QLineEdit>(*form, "edtRemainderday")->font().bold());
    EXPECT_EQ(TextColour(Find<QLineEdit>(*form, "edtRemainderday")), QColor(0, 128, 0));
    // The answer's content is unreadable until answered.
    for (const char* name : {"dbmExplain_state", "dbmPoint", "dbeCorrect"})
    {
        const QWidget* widget = Find<QWidget>(*form, name);
        // The text is painted in the field's own background colour: present in the widget, but
        // invisible. Comparing with the same widget's Base keeps the check right for fields with
        // different backgrounds.
        EXPECT_EQ(TextColour(widget), widget->palette().color(QPalette::Base)) << name;
    }
    EXPECT_TRUE(Find<QWidget>(*form, "dbiExpain_fig")->isHidden());
}

// The count runs to 15 October 2023 in whole dates. From 29 May that is 2 days left in May, then
// 30, 31, 31 and 30, then 15, giving 139. The time of day has no effect: one second before
// midnight on the day itself still shows 0, and midnight shows -1.
TEST_F(FormKolvastraTest, StartUpShowsTodayAndTheDaysLeft)
{
    struct TCase
    {
        TDateTime Now;
        QString Today, DaysLeft;
    };
    const TCase cases[] = {
        {cStart, "2023年5月29日(月曜日)", "139"},
        {EncodeDate(2023, 10, 15) + EncodeTime(23, 59, 59, 0), "2023年10月15日(日曜日)", "0"},
        {EncodeDate(2023, 10, 16), "2023年10月16日(月曜日)", "-1"},
        {EncodeDate(2024, 1, 5) + EncodeTime(12, 0, 0, 0), "2024年1月5日(金曜日)", "-82"},
    };
    // Taken before the first window opens, because each opening adds a row of its own.
    int runs = int(ReadRuns(fFolder.Path()).size());
    for (const TCase& c : cases)
    {
        fNow = c.Now;
        // Destroyed at the end of each pass, so the database is closed before the next case opens
        // it again.
        const auto form = Open();
        EXPECT_EQ(Find<QLabel>(*form, "Label44")->text(), c.Today);
        EXPECT_EQ(Text(*form, "edtRemainderday"), c.DaysLeft);
        // Incremented before the comparison because the count on show includes the run just
        // started. The answer count stays 0 throughout, as no question is answered.
        EXPECT_EQ(Text(*form, "edtStartRC"), QString::number(++runs));
        EXPECT_EQ(Text(*form, "edtAnsRC"), "0");
        EXPECT_EQ(Text(*form, "edtSnow"), "1");
        EXPECT_EQ(Text(*form, "edtTimer"), "00:00:00");
    }
    EXPECT_TRUE(fMessages.empty());
}

// A row with its start is written when the window opens, and the end, duration, date and seconds
// are filled in when it closes. The runs share one folder, so the table grows by one row per case.
TEST_F(FormKolvastraTest, EachRunAddsOneRowCompletedAtClose)
{
    struct TCase
    {
        TDateTime Length;
        int32_t StudySec;
    };
    // A run longer than a day keeps its whole days in the seconds.
    const TCase cases[] = {{EncodeTime(1, 2, 3, 0), 3723}, {0, 0}, {1 + EncodeTime(0, 0, 5, 0), 86405}};
    ASSERT_TRUE(ReadRuns(fFolder.Path()).empty());
    size_t runs = 0;
    for (const TCase& c : cases)
    {
        // Each run starts one day after the one before. The third begins on 31 May at 9:15 and
        // ends on 1 June at 9:15:05, which makes its start and end dates differ.
        fNow = cStart + double(runs);
        const TDateTime start = fNow;
        {
            // Lives in an inner block so that the window is gone, and its row completed, before
            // ReadRuns opens the database.
            const auto form = Open();
            ++runs;
            auto& grid = *Find<app::TDbGrid>(*form, "dbgProgSDateTime");
            ASSERT_EQ(grid.Model().rowCount(), int(runs));
            const auto cell = [&](int aRow, int aColumn)
            { return grid.Model().data(grid.Model().index(aRow, aColumn), Qt::DisplayRole).toString(); };
            // Column 0 holds the start and column 1 the end, which stays empty while the run is
            // still going.
            EXPECT_FALSE(cell(int(runs) - 1, 0).isEmpty());
            EXPECT_TRUE(cell(int(runs) - 1, 1).isEmpty());
            // Looking at an earlier run in the grid leaves that run as it was.
            grid.setCurrentIndex(grid.Model().index(0, 0));
            // Has to come before the block ends: the closing values are taken from the clock as
            // the window is destroyed.
            fNow = start + c.Length;
        }
        const std::vector<TRunRow> rows = ReadRuns(fFolder.Path());
        ASSERT_EQ(rows.size(), runs);
        const TRunRow& row = rows.back();
        EXPECT_TRUE(row.Ended);
        // Times are doubles counted in days, so they are compared within ten milliseconds. The
        // date and the seconds are whole numbers and must match exactly.
        EXPECT_NEAR(row.Start, start, cSecond / 100);
        EXPECT_NEAR(row.End, start + c.Length, cSecond / 100);
        EXPECT_NEAR(row.StudyTime, c.Length, cSecond / 100);
        // The date recorded is that of the end of the run, which the third case tells apart from
        // the date of its start.
        EXPECT_EQ(row.StudyDate, std::floor(start + c.Length));
        EXPECT_EQ(row.StudySec, c.StudySec);
        // Repeated after every run, because the grid was left on the first row when later windows
        // closed; the first run must keep its own start and its 3723 seconds.
        EXPECT_NEAR(rows.front().Start, cStart, cSecond / 100);
        EXPECT_EQ(rows.front().StudySec, cases[0].StudySec);
    }
}

// Follows one window through the whole life of the stopwatch, so the steps depend on each other:
// the time, the counter and the enabled state left by one part are the starting point of the next.
TEST_F(FormKolvastraTest, TheStopwatchRunsFromAPageChangeUntilTheAnswer)
{
    const auto form = Open();
    auto* timer = Find<QTimer>(*form, "Timer1");
    auto* display = Find<QLineEdit>(*form, "edtTimer");
    auto* pages = Find<QTabWidget>(*form, "PageControl1");
    EXPECT_FALSE(timer->isActive());

    pages->setCurrentIndex(1);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 100);
    const QColor green(0, 128, 0), orange(247, 80, 0);
    EXPECT_EQ(TextColour(display), green);
    // The moment the page was opened. The times below are all measured from it, not from the
    // previous tick.
    const TDateTime shown = fNow;
    // The colour changes at exactly 90 seconds: 89 is still green, and 90 shows 00:01:30 in
    // orange.
    const std::tuple<int, QString, QColor> ticks[] = {{29, "00:00:29", green},
                                                      {89, "00:01:29", green},
                                                      {90, "00:01:30", orange},
                                                      {95, "00:01:35", orange},
                                                      {130, "00:02:10", orange}};
    for (const auto& [seconds, text, colour] : ticks)
    {
        fNow = shown + seconds * cSecond;
        // Called directly after the clock is moved, so nothing has to wait for the 100 ms interval
        // and the display depends on fNow alone.
        form->Timer1Timer();
        EXPECT_EQ(display->text(), text);
        EXPECT_EQ(TextColour(display), colour) << seconds;
    }

    // Another page starts it again from now.
    pages->setCurrentIndex(2);
    EXPECT_EQ(TextColour(display), green);
    fNow += 5 * cSecond;
    form->Timer1Timer();
    EXPECT_EQ(display->text(), "00:00:05");

    // No choice: nothing happens but the message.
    Click(*form, "Button1");
    ASSERT_EQ(fMessages.size(), 1u);
    EXPECT_EQ(fMessages[0], "解答が選択されていません");
    EXPECT_TRUE(timer->isActive());

    // Any of the four choices would do; it only has to differ from -1 so that the answer is
    // accepted.
    Find<QComboBox>(*form, "cbxAns")->setCurrentIndex(1);
    Click(*form, "Button1");
    EXPECT_FALSE(timer->isActive());
    EXPECT_FALSE(Find<QPushButton>(*form, "Button1")->isEnabled());
    EXPECT_FALSE(Find<QComboBox>(*form, "cbxAns")->isEnabled());
    // Answering shows the explanation figure and gives the hidden text its readable colour, the
    // reverse of the state checked after opening.
    EXPECT_FALSE(Find<QWidget>(*form, "dbiExpain_fig")->isHidden());
    EXPECT_EQ(TextColour(Find<QWidget>(*form, "dbmPoint")), QColor(0, 0, 128));
    // Nothing is selected, so no choice is the correct one.
    EXPECT_EQ(Text(*form, "edtHantei"), "×");
    EXPECT_EQ(TextColour(Find<QWidget>(*form, "edtHantei")), QColor(255, 0, 0));
    // Pages change without restarting it after an answer.
    pages->setCurrentIndex(1);
    pages->setCurrentIndex(0);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(display->text(), "00:00:05");

    // Moving over the selection list readies the view again, the stopwatch and counters untouched.
    Find<QLineEdit>(*form, "edtSnow")->setText("3");
    // The event goes to the viewport because a Qt item view receives its mouse input there and not
    // on the outer frame.
    QWidget* list = Find<app::TDbGrid>(*form, "dbgQuestSelect")->viewport();
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), list->mapToGlobal(QPointF(5, 5)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // Delivered before the call returns, so the effects can be checked at once. The event may live
    // on the stack since sendEvent does not take ownership.
    QApplication::sendEvent(list, &move);
    EXPECT_TRUE(Find<QPushButton>(*form, "Button1")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>(*form, "Button2")->isEnabled());
    EXPECT_TRUE(Find<QComboBox>(*form, "cbxAns")->isEnabled());
    EXPECT_EQ(Find<QComboBox>(*form, "cbxAns")->currentIndex(), -1);
    EXPECT_TRUE(Text(*form, "edtHantei").isEmpty());
    EXPECT_TRUE(Find<QWidget>(*form, "dbiExpain_fig")->isHidden());
    EXPECT_EQ(Text(*form, "edtSnow"), "3");
    EXPECT_FALSE(timer->isActive());

    // The next question of a selection that cannot move is its end: everything stops.
    Click(*form, "Button2");
    EXPECT_FALSE(timer->isActive());
    EXPECT_FALSE(Find<QPushButton>(*form, "Button1")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(*form, "Button2")->isEnabled());
    EXPECT_EQ(Text(*form, "edtSnow"), "3");
}

// A button without its choice must give one message and leave the statement alone; with a choice
// it replaces the statement.
TEST_F(FormKolvastraTest, SelectionsNeedAChoiceAndQuoteTheirText)
{
    const auto form = Open();
    const std::vector<std::u16string> initial = form->QuestSelectSql();
    const std::pair<const char*, QString> empty[] = {{"Button9", "試験が選択されていません"},
                                                     {"Button10", "中分類が選択されていません"},
                                                     {"Button6", "大分類が選択されていません"},
                                                     {"Button19", "検索する文字列が入力されていません"}};
    for (const auto& [button, message] : empty)
    {
        // Cleared for each button, so the single message found afterwards belongs to the click
        // just made.
        fMessages.clear();
        Click(*form, button);
        ASSERT_EQ(fMessages.size(), 1u) << button;
        EXPECT_EQ(fMessages[0], message);
        EXPECT_EQ(form->QuestSelectSql(), initial);
    }

    fMessages.clear();
    Find<QComboBox>(*form, "cbxCategorySelect2")->setCurrentIndex(8);
    Click(*form, "Button10");
    // No status was picked, so the selection is for unanswered questions, as in the text search
    // below.
    EXPECT_EQ(form->QuestSelectSql(), std::vector<std::u16string>{app::MiddleCategorySelection(
                                          u"データベース", app::TQuestionStatus::Unanswered)});
    Find<QLineEdit>(*form, "edtQuestChar")->setText("O'Reilly");
    Click(*form, "Button19");
    // The apostrophe is doubled, O'Reilly becoming O''Reilly, so it stays inside the SQL string
    // instead of ending it.
    EXPECT_EQ(form->QuestSelectSql(),
              std::vector<std::u16string>{
                  u"SELECT * FROM qzsc WHERE quest_state like '%O''Reilly%' and hantei is null "
                  u"order by exam_name desc,number "});
    EXPECT_TRUE(fMessages.empty());
    EXPECT_EQ(Text(*form, "edtSnow"), "1");
}

// Each of these buttons takes the id from its own edit field and passes it as a query parameter,
// leaving the statement text constant.
TEST_F(FormKolvastraTest, TheSingleQuestionButtonsSelectTheShownId)
{
    const auto form = Open();
    const std::pair<const char*, const char*> buttons[] = {
        {"Button17", "dbeMisID"}, {"Button31", "dbeAnsRecordID"}, {"btnPointSelectDisp", "dbeIDDisp"}};
    // Incremented before use, so the three buttons get 17, 18 and 19. A parameter left from the
    // previous button could not pass for the new one.
    int id = 16;
    for (const auto& [button, edit] : buttons)
    {
        SCOPED_TRACE(button);
        // No id shown: the conversion's error, and the selection stays.
        fMessages.clear();
        Find<QLineEdit>(*form, edit)->clear();
        const std::vector<std::u16string> before = form->QuestSelectSql();
        Click(*form, button);
        ASSERT_EQ(fMessages.size(), 1u);
        EXPECT_EQ(form->QuestSelectSql(), before);
        // Holds on later passes because the menu selection at the end of the loop enabled the
        // button again.
        EXPECT_TRUE(Find<QPushButton>(*form, "Button2")->isEnabled());

        Find<QLineEdit>(*form, edit)->setText(QString::number(++id));
        Click(*form, button);
        EXPECT_EQ(form->QuestSelectSql(), std::vector<std::u16string>{app::cSingleQuestionSql});
        ASSERT_EQ(form->QuestSelectParams().size(), 1u);
        EXPECT_EQ(form->QuestSelectParams()[0].first, u"id");
        EXPECT_EQ(form->QuestSelectParams()[0].second.AsDouble(), id);
        // One selected question has no next one, so the button is disabled. The page does not
        // change either.
        EXPECT_FALSE(Find<QPushButton>(*form, "Button2")->isEnabled());
        EXPECT_EQ(Find<QTabWidget>(*form, "PageControl1")->currentIndex(), 0);
        // A selection on the menu takes no parameter.
        Click(*form, "Button8");
        EXPECT_TRUE(form->QuestSelectParams().empty());
        EXPECT_TRUE(Find<QPushButton>(*form, "Button2")->isEnabled());
    }
    // The list is emptied at the start of each pass, so what remains is the last failed
    // conversion; the successful clicks added nothing.
    EXPECT_EQ(fMessages.size(), 1u);
}

TEST_F(FormKolvastraTest, AnEngineErrorShowsItsMessageAndTheWindowStays)
{
    const TScratchFolder missing("qm_test_form_missing");
    // Leaves a valid path with no folder behind it, so the database cannot be opened there.
    std::filesystem::remove_all(missing.Path());
    {
        // Kept in an inner block so that closing the window is covered by the final count as well:
        // showing it, changing pages and destroying it add no second message.
        TForm1 form(Seams(QString::fromStdU16String(missing.Path().u16string())));
        ASSERT_EQ(fMessages.size(), 1u);
        EXPECT_FALSE(fMessages[0].isEmpty());
        EXPECT_TRUE(Text(form, "edtStartRC").isEmpty());
        form.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        Find<QTabWidget>(form, "PageControl1")->setCurrentIndex(1);
    }
    EXPECT_EQ(fMessages.size(), 1u);
}

// Dragging to the right along the chart zooms in, and dragging to the left restores the full view.
TEST_F(FormKolvastraTest, TheStudyMinutesChartZoomsAndSlidesSideways)
{
    const auto form = Open();
    form->show();
    // The chart needs its real layout before the plot area is measured, so the window must be on
    // screen and its page in front.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    Find<QTabWidget>(*form, "PageControl1")->setCurrentIndex(8);
    auto* view = Find<QChartView>(*form, "DBChart3");
    QChart* chart = view->chart();
    EXPECT_FALSE(chart->legend()->isVisible());
    // Gives null both for a missing axis and for one of another type, so the assertion below
    // covers either case before the title is read.
    auto* minutes = qobject_cast<QValueAxis*>(chart->axes(Qt::Vertical).value(0));
    ASSERT_NE(minutes, nullptr);
    EXPECT_EQ(chart->axes(Qt::Vertical).size(), 2);
    EXPECT_EQ(minutes->titleText(), "(分)");
    const QRectF plot = chart->plotArea();
    const int y = int(plot.center().y());
    // The ends are fractions of the plot's width at a fixed middle height, which keeps the drag
    // horizontal and independent of the pixel size.
    const auto drag = [&](Qt::MouseButton aButton, double aFrom, double aTo)
    {
        const QPoint from(int(plot.left() + plot.width() * aFrom), y),
            to(int(plot.left() + plot.width() * aTo), y);
        QTest::mousePress(view->viewport(), aButton, {}, from);
        // Built by hand to state the held button: a move has no button of its own, so that goes in
        // the set of pressed buttons.
        QMouseEvent move(QEvent::MouseMove, to, view->viewport()->mapToGlobal(to), Qt::NoButton, aButton, {});
        QApplication::sendEvent(view->viewport(), &move);
        QTest::mouseRelease(view->viewport(), aButton, {}, to);
    };
    drag(Qt::LeftButton, 0.2, 0.6);
    EXPECT_TRUE(chart->isZoomed());
    drag(Qt::LeftButton, 0.8, 0.1);
    EXPECT_FALSE(chart->isZoomed());
}

// The address goes to the OpenUrl seam, so no browser starts. It must equal the label's text, and
// the label takes the colour of a visited link.
TEST_F(FormKolvastraTest, TheStudyMethodLinkOpensTheLocalHelp)
{
    const auto form = Open();
    auto* link = Find<QLabel>(*form, "Label112");
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_EQ(fOpened.size(), 1u);
    EXPECT_EQ(fOpened[0], link->text());
    EXPECT_TRUE(fOpened[0].startsWith("file://")) << fOpened[0].toStdString();
    EXPECT_TRUE(fOpened[0].endsWith(app::cHelpFileName));
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(128, 0, 128));
}

} // namespace
} // namespace qm::test
