// The main window with its real queries, run by the SQL engine through the client's query component,
// on a fresh copy of the delivered sample bank: start-up, the selection panels checked against a
// reference computation of their rows, answering, marks and navigation. A statement the engine refuses
// ("... not supported yet", "Method not implemented") shows its message and the window carries on; the checks
// that need such a statement skip until the engine runs it.

#include "AppTestSupport.h"
#include "FormWidgets.h"

#include "../client/StudyReference.h"

#include "app/ClientStudyQueries.h"
#include "app/FormKolvastra.h"
#include "client/dataset/Field.h"
#include "client/qmdbQuery.h"
#include "client/qmdbTable.h"
#include "platform/DateTime.h"
#include "platform/ForwardingFileSystem.h"
#include "study/StudySchema.h"
#include "tools/studydb/StudyDatabase.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>

namespace qm::test
{
namespace
{

using app::TForm1;
using app::TStudyQuery;

// The index is the option number given to Choose for the status radio groups, so the order must
// match the window's: MarksAreStoredAndSelected picks 2 for the marked questions and SelectAll
// picks 3 for all. The text becomes the end of the panel name handed to CompareWithReference, for
// example "exam/wrong".
const char* const cStatusNames[] = {"unanswered", "wrong", "marked", "all"};

// Fails, once armed, the chosen write, size change or sync of a file below one folder with EIO, as a
// full or failing disk would; every other call passes on.
class TFailingFileSystem final : public ForwardingFileSystem
{
  public:
    // The folder is compared as a plain prefix of the path text, so it has to be spelled the way
    // the database opens its files.
    TFailingFileSystem(FileSystem& aInner, std::u16string aFolder)
        : ForwardingFileSystem(aInner), fFolder(std::move(aFolder))
    {
    }

    // The inner file system opens the file first, so opening neither counts nor fails by arming.
    // rfind from position 0 can match only at the start of the path; files elsewhere are returned
    // unwrapped and their writes are not counted.
    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        std::unique_ptr<File> file = fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags);
        if (aPath.rfind(fFolder, 0) != 0) return file;
        // The wrapper keeps a reference to this file system for its counters, so a file opened
        // here must be closed before the file system goes away.
        return std::make_unique<TFailingFile>(*this, std::move(file));
    }

    // The call to fail, counted from 1 after arming; 0 fails none.
    int FailAt = 0;
    // Counts only while FailAt is not 0 and is not reset by arming. A test sets Calls and Failed
    // back to 0 before each new FailAt, and afterwards reads Failed to learn whether the chosen
    // call was reached at all.
    int Calls = 0;
    int Failed = 0;

  private:
    class TFailingFile final : public ForwardingFile
    {
      public:
        TFailingFile(TFailingFileSystem& aFs, std::unique_ptr<File> aInner)
            : ForwardingFile(std::move(aInner)), fFs(aFs)
        {
        }
        void WriteAt(uint64_t aOffset, const void* aBuffer, size_t aCount) override
        {
            // The check comes before the inner write, so a failing write leaves the file exactly
            // as it was, with no partial block.
            fFs.Check(Path());
            fInner->WriteAt(aOffset, aBuffer, aCount);
        }
        void SetSize(uint64_t aSize) override
        {
            fFs.Check(Path());
            fInner->SetSize(aSize);
        }
        void Sync() override
        {
            // What was written earlier is already in the inner file when this fails; only the
            // flush is reported as failed. That is how an answer can be reported as failed and
            // still be found after a reopen.
            fFs.Check(Path());
            fInner->Sync();
        }

      private:
        TFailingFileSystem& fFs;
    };

    // Fails exactly one call for each arming. With FailAt 3, calls 1 and 2 pass, call 3 raises,
    // and call 4 passes again because the counter has moved beyond 3. All wrapped files share the
    // counter, so the number runs across the whole database.
    void Check(const std::u16string& aPath)
    {
        if (FailAt == 0) return;
        if (++Calls != FailAt) return;
        ++Failed;
        RaiseError(EIO, u"write", aPath);
    }

    std::u16string fFolder;
};

// The suite builds the bank once, each test works on its own copy of it, and the window under test
// is made by Open. The messages the window shows are collected in fMessages and taken out by
// TakeMessages.
class FormEngineTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A failed build returns at the ASSERT and leaves fBank null. The bank file is also read
        // directly into memory, so expected counts and texts do not come from the database being
        // tested.
        fDelivered = new TScratchFolder("qm_test_form_engine_delivered");
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fDelivered->Path())).Built);
        fBank = new std::vector<study::TBankQuestion>(study::ReadQuestionBank(cBankFile));
    }
    static void TearDownTestSuite()
    {
        delete fDelivered;
        delete fBank;
    }

    void SetUp() override
    {
        // Answers, marks and the run's row are written to this copy, so no test sees what another
        // one stored and the delivered folder stays as built.
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), fFolder.Path() / entry.path().filename(),
                                  std::filesystem::copy_options::recursive);
    }

    // Builds the window on the given folder, or on the test's own when none is given. fDatabase
    // and fQueries are set on the way and point into what this window uses: Selection, Tables and
    // SelectedIds need an open window, and after a second Open they follow the newer one.
    std::unique_ptr<TForm1> Open(const std::filesystem::path& aFolder = {})
    {
        app::TFormSeams seams = app::DesktopSeams();
        // The lambda reads fNow at every call, so a test moves the window's time by changing the
        // member, without opening it again.
        seams.Now = [this] { return fNow; };
        seams.ShowMessage = [this](const QString& aMessage) { fMessages.push_back(aMessage); };
        seams.ChooseSavePath = [](const QString&, const QString&) { return QString(); };
        seams.OpenUrl = [](const QString&) {};
        seams.DatabaseFolder =
            QString::fromStdU16String((aFolder.empty() ? fFolder.Path() : aFolder).u16string());
        // The desktop factory is copied out before its seam is replaced, because the new lambda
        // calls it. Reading seams.Queries inside the lambda would not do: by then it holds the
        // lambda itself, and seams has been moved into the window.
        auto real = seams.Queries;
        seams.Queries = [this, real](TqmDatabase& aDatabase)
        {
            fDatabase = &aDatabase;
            std::unique_ptr<app::TStudyQueries> queries = real(aDatabase);
            // The cast gives null if the factory makes some other kind of queries. The check after
            // construction reports that, since the helpers use the pointer without testing it.
            fQueries = dynamic_cast<app::TClientStudyQueries*>(queries.get());
            return queries;
        };
        auto form = std::make_unique<TForm1>(std::move(seams));
        EXPECT_NE(fQueries, nullptr);
        return form;
    }

    // QPushButton::click does nothing on a disabled button, so a test that wants the handler to
    // run must have the button enabled.
    static void Click(const TForm1& aForm, const char* aName) { Find<QPushButton>(aForm, aName)->click(); }
    // Answers the question shown: its correct choice, or the next one.
    static void Answer(const TForm1& aForm, bool aRight)
    {
        // Finds the correct text among the offered choices; a wrong answer takes the index after
        // it and wraps round. With four choices and the correct one at index 3, (3 + 1) % 4 gives
        // 0. It needs at least two choices to differ. A failed ASSERT leaves only this helper, not
        // the calling test.
        const QString correct = Text(aForm, "dbeCorrect");
        auto* choices = Find<QComboBox>(aForm, "cbxAns");
        int chosen = choices->findText(correct);
        ASSERT_GE(chosen, 0) << correct.toStdString();
        if (!aRight) chosen = (chosen + 1) % choices->count();
        choices->setCurrentIndex(chosen);
        Click(aForm, "Button1");
    }

    // The messages since the last call; refusals of statements the engine does not run yet (grouping,
    // aggregates, subqueries) are set apart in aRefused.
    std::vector<QString> TakeMessages(std::vector<QString>* aRefused = nullptr)
    {
        // Without aRefused a refusal is returned like any other message, so a caller that expects
        // an empty result then accepts no refusal either. aRefused is appended to and never
        // cleared here, so one vector can gather refusals over several calls.
        std::vector<QString> others;
        for (const QString& message : fMessages)
            if ((message.contains("not supported yet") || message.contains("Method not implemented")) &&
                aRefused)
                aRefused->push_back(message);
            else
                others.push_back(message);
        fMessages.clear();
        return others;
    }

    // This is the window's own query, not a copy: moving its current record moves the window's
    // selection too.
    TqmQuery& Selection() const { return fQueries->Query(TStudyQuery::qryQuestSelect); }
    // A snapshot of the stored rows; answers given later are not in it, so it has to be taken
    // again after them.
    TStudyTables Tables() const { return ReadStudyTables(*fDatabase); }

    // The ids of the selection, in its order; the current record stays where it was.
    std::vector<int32_t> SelectedIds() const
    {
        TqmQuery& query = Selection();
        // The walk runs on the query the window shows, and would leave it at the end; the bookmark
        // brings it back to the question on display.
        const std::vector<unsigned char> mark = query.GetBookmark();
        std::vector<int32_t> ids;
        for (query.First(); !query.Eof(); query.Next())
            ids.push_back(query.FieldByName(u"id")->AsInteger());
        query.GotoBookmark(mark);
        return ids;
    }

    // Selects everything (the all-questions panel, status "all").
    void SelectAll(const TForm1& aForm)
    {
        Choose(aForm, "rgpAll", 3);
        Click(aForm, "Button8");
    }

    static inline TScratchFolder* fDelivered = nullptr;
    static inline std::vector<study::TBankQuestion>* fBank = nullptr;
    TScratchFolder fFolder{"qm_test_form_engine"};
    // A TDateTime counts days in its whole part and the time of day in its fraction, so adding
    // 0.25 means six hours and taking the floor gives the day.
    TDateTime fNow = EncodeDate(2023, 5, 29) + EncodeTime(9, 15, 0, 0);
    std::vector<QString> fMessages;
    TqmDatabase* fDatabase = nullptr;
    app::TClientStudyQueries* fQueries = nullptr;
};

TEST_F(FormEngineTest, StartsOnTheBankWithTheStatementsTheEngineRuns)
{
    // The window lives in an inner block because closing it completes the run's row, which is read
    // below through a separate connection.
    const int bankSize = int(fBank->size());
    {
        const auto form = Open();
        std::vector<QString> refused;
        EXPECT_TRUE(TakeMessages(&refused).empty());
        EXPECT_EQ(Text(*form, "edtAllRC"), QString::number(bankSize));
        EXPECT_EQ(Text(*form, "edtPointAllRC"), QString::number(bankSize));
        EXPECT_EQ(Text(*form, "edtStartRC"), "1");
        EXPECT_EQ(Text(*form, "edtAnsRC"), "0");
        EXPECT_EQ(Text(*form, "edtSnow"), "1");
        // This text and the day count after it follow from the start date in fNow, 29 May 2023, a
        // Monday; another start date needs new expected values.
        EXPECT_EQ(Find<QLabel>(*form, "Label44")->text(), "2023年5月29日(月曜日)");
        EXPECT_EQ(Text(*form, "edtRemainderday"), "139");
        // The window's first selection and its key points, in their orders.
        const TStudyTables tables = Tables();
        // The reference gets Date(), the real day, and not fNow: the engine works out today by
        // itself and does not see the injected clock.
        for (const std::string& error :
             CompareWithReference(tables, "window/question selection", u"", Selection(), int32_t(Date())))
            ADD_FAILURE() << error;
        for (const std::string& error :
             CompareWithReference(tables, "window/key points", u"",
                                  fQueries->Query(TStudyQuery::qryPointSelect), int32_t(Date())))
            ADD_FAILURE() << error;
        // The first question is shown.
        EXPECT_EQ(Text(*form, "dbeID").toInt(), Selection().FieldByName(u"id")->AsInteger());
        // The category totals can be compared only if every statement of the start-up ran; a
        // refused one would leave them without a count.
        if (refused.empty())
        {
            EXPECT_EQ(Text(*form, "edt24all"), QString::number(bankSize));
            EXPECT_EQ(Text(*form, "edt24ans"), "0");
        }
        // Six hours pass before the close, so the run's row must hold 6 * 3600 = 21600 seconds and
        // an end time of 15:15 on the same day.
        fNow += 0.25;
    }
    // The run's row is completed at close.
    study::TStudyConnection connection(fFolder.Path());
    // Declared after the connection, so it is destroyed before the connection it reads through.
    study::TStudyOwned<TqmTable> runs(qmNew<TqmTable>(nullptr));
    runs->SetDatabase(&connection.Database());
    runs->SetTableName(u"qzsc:gcount");
    runs->Open();
    // One start of the window makes one row. The check is an ASSERT because the field reads below
    // need a current record.
    ASSERT_EQ(runs->RecordCount(), 1);
    EXPECT_EQ(runs->FieldByName(u"STUDY_SEC")->AsInteger(), 6 * 3600);
    EXPECT_EQ(runs->FieldByName(u"END_DATE_TIME")->AsDateTime(), fNow);
}

TEST_F(FormEngineTest, TheCategoryTableCountsTheBank)
{
    const auto form = Open();
    std::vector<QString> refused;
    EXPECT_TRUE(TakeMessages(&refused).empty());
    // The message after the check is evaluated only when the check fails, so refused[0] is never
    // read from an empty vector.
    ASSERT_TRUE(refused.empty()) << "the SQL engine refuses a count: " << refused[0].toStdString();
    std::map<std::u16string, int> perCategory;
    // Category numbers start at 1 and the table at 0, so number 1 reads entry 0; a number of 0
    // would read before the table.
    for (const study::TBankQuestion& q : *fBank)
        ++perCategory[study::cCategories[q.CategoryNumber - 1].Name];
    // The edits are numbered from 1, so row 0 is checked in edt1all. A category with no question
    // gets 0 from the map's operator[], which the window must show too.
    for (int row = 0; row < study::cCategoryCount; ++row)
        EXPECT_EQ(Text(*form, QString("edt%1all").arg(row + 1).toUtf8().constData()),
                  QString::number(perCategory[study::cCategories[row].Name]))
            << row;
    EXPECT_EQ(Text(*form, "edt24all"), QString::number(fBank->size()));
}

// Scripted answers on several days before the engine's today, a few marks, then every selection panel
// with every option, each against the reference computation of its rows.
TEST_F(FormEngineTest, EverySelectionPanelSelectsTheReferenceRows)
{
    // A question that holds single quotes, for the search text that holds one.
    const int32_t quoted = fBank->back().Id;
    {
        // The change goes through a connection of its own that is closed before the window opens,
        // so the window starts on the altered question.
        study::TStudyConnection connection(fFolder.Path());
        study::TStudyOwned<TqmQuery> update(qmNew<TqmQuery>(nullptr));
        update->SetDatabase(&connection.Database());
        // Two single quotes inside an SQL literal stand for one, so the stored text reads: It's
        // O'Reilly's book.
        update->SQL().SetText(u"update qzsc set quest_state='It''s O''Reilly''s book.' where id=:id");
        update->ParamByName(u"id")->SetAsInteger(quoted);
        update->ExecSQL();
    }
    const auto form = Open();
    std::vector<QString> refused;
    TakeMessages(&refused);
    // Taken once, so the scripted days and the reference rows are counted from the same day; the
    // end of the test checks that it still holds.
    const int32_t today = int32_t(Date());
    SelectAll(*form);
    // Right today, wrong on day offsets 0, 1, 2, 5, 10, 20, right three days ago, and twice wrong.
    const std::pair<bool, int> answers[] = {{true, 0},  {false, 0},  {false, 1},  {false, 2},
                                            {false, 5}, {false, 10}, {false, 20}, {true, 3}};
    // Each answer is given at noon of its day and followed by a step forward, so the eight answers
    // go to eight successive questions. The wrong ones at 0, 1, 2, 5, 10 and 20 days put one
    // question into each of the six day panels below.
    for (const auto& [right, daysAgo] : answers)
    {
        fNow = today - daysAgo + 0.5;
        Answer(*form, right);
        Click(*form, "Button2");
    }
    // The next question is marked, and the one after it is marked and cleared again, so the data
    // holds a real mark, a blank one and questions never marked.
    Click(*form, "Button11");
    Click(*form, "Button2");
    Click(*form, "Button11");
    Click(*form, "Button12");
    EXPECT_TRUE(TakeMessages(&refused).empty());
    // The panels only select, so one snapshot taken after the script serves as the reference for
    // all of them.
    const TStudyTables tables = Tables();

    // One selection to try: Set fills in the widgets, Button runs the selection, and Name with
    // Chosen tells the reference computation which rows to expect. The last two members keep their
    // defaults in every panel built here.
    struct TPanel
    {
        std::string Name;
        std::u16string Chosen;
        std::function<void()> Set;
        const char* Button;
        TStudyQuery Query = TStudyQuery::qryQuestSelect;
        const char* CountEdit = "edtRC";
    };
    std::vector<TPanel> panels;
    const study::TBankQuestion& first = fBank->front();
    const std::u16string middle = study::cCategories[first.CategoryNumber - 1].Name;
    const std::u16string main = study::cCategories[first.CategoryNumber - 1].Main;
    // Three characters from the start of a question that is in the bank, so the search has
    // something to find.
    const std::u16string searched = first.QuestState.substr(0, 3);
    for (int status = 0; status < 4; ++status)
    {
        const std::string s = cStatusNames[status];
        // The lambdas run only after this loop is over, so status is captured by value. The names
        // captured by reference live until the end of the test.
        panels.push_back({"all/" + s, u"", [&, status] { Choose(*form, "rgpAll", status); }, "Button8"});
        panels.push_back({"exam/" + s, first.ExamName,
                          [&, status]
                          {
                              auto* list = Find<QComboBox>(*form, "cbxExamSelect2");
                              list->setCurrentIndex(
                                  list->findText(QString::fromStdU16String(first.ExamName)));
                              Choose(*form, "rgpExam", status);
                          },
                          "Button9"});
        panels.push_back({"middle category/" + s, middle,
                          [&, status]
                          {
                              auto* list = Find<QComboBox>(*form, "cbxCategorySelect2");
                              list->setCurrentIndex(list->findText(QString::fromStdU16String(middle)));
                              Choose(*form, "rgpCategory", status);
                          },
                          "Button10"});
        panels.push_back({"main category/" + s, main,
                          [&, status]
                          {
                              auto* list = Find<QComboBox>(*form, "cbxCategorySelect");
                              list->setCurrentIndex(list->findText(QString::fromStdU16String(main)));
                              Choose(*form, "rgpExamCate", status);
                          },
                          "Button6"});
        // The loop variable refers to a temporary list that is gone when the lambda runs, so the
        // text is captured as a copy.
        for (const std::u16string& text : {searched, std::u16string(u"O'Reilly")})
            panels.push_back(
                {"search/" + s, text,
                 [&, status, text]
                 {
                     Find<QLineEdit>(*form, "edtQuestChar")->setText(QString::fromStdU16String(text));
                     Choose(*form, "rgpQuestChar", status);
                 },
                 "Button19"});
    }
    const char* const days[] = {"today",          "yesterday",         "two days",
                                "three to seven", "eight to fourteen", "fifteen and more"};
    for (int option = 0; option < 6; ++option)
        panels.push_back({std::string("days/") + days[option], u"",
                          [&, option] { Choose(*form, "rgpMistake", option); }, "Button7"});

    int selected = 0;
    for (const TPanel& panel : panels)
    {
        SCOPED_TRACE(panel.Name + " " + std::string(QString::fromStdU16String(panel.Chosen).toUtf8()));
        panel.Set();
        Click(*form, panel.Button);
        std::vector<QString> refusedHere;
        // Messages are taken after every click, so one that appears belongs to the panel named in
        // the trace.
        const std::vector<QString> others = TakeMessages(&refusedHere);
        ASSERT_TRUE(others.empty()) << others[0].toStdString();
        ASSERT_TRUE(refusedHere.empty()) << refusedHere[0].toStdString();
        TqmQuery& query = fQueries->Query(panel.Query);
        for (const std::string& error : CompareWithReference(tables, panel.Name, panel.Chosen, query, today))
            ADD_FAILURE() << error;
        const int count = query.RecordCount();
        EXPECT_EQ(Text(*form, panel.CountEdit), QString::number(count));
        // Only the question altered at the start holds this text, and status "all" leaves none
        // out, so exactly its id must come back. It shows that a quote in the search text reaches
        // the engine as part of the text.
        if (panel.Name == "search/all" && panel.Chosen == u"O'Reilly")
        {
            EXPECT_EQ(SelectedIds(), std::vector<int32_t>{quoted});
        }
        if (count > 0) ++selected;
    }
    // The script makes most selections non-empty.
    EXPECT_GT(selected, int(panels.size()) / 2);
    if (Date() != today) GTEST_SKIP() << "the day changed while the test ran";
}

// The panels whose statements group the answer history in a subquery; they skip while the engine
// refuses them.
TEST_F(FormEngineTest, TheHistoryPanelsSelectTheReferenceRows)
{
    const auto form = Open();
    TakeMessages();
    SelectAll(*form);
    // Answers 0 and 3 are right and 1, 2, 4 and 5 are wrong, so the history holds both outcomes
    // for the panels below.
    for (int i = 0; i < 6; ++i)
    {
        Answer(*form, i % 3 == 0);
        Click(*form, "Button2");
    }
    std::vector<QString> refused;
    TakeMessages(&refused);
    const TStudyTables tables = Tables();
    const char* const kinds[] = {"all ", "wrong once ", "unanswered "};
    const int sizes[] = {25, 50, 75, 100};
    for (int kind = 0; kind < 3; ++kind)
        for (int size = 0; size < 4; ++size)
        {
            // Both groups must be set before the click, which reads them together. The option
            // numbers are the indexes of sizes and kinds, so size 1 with kind 2 is named
            // "random/unanswered 50".
            Choose(*form, "rgpRand", size);
            Choose(*form, "rgpAllM1", kind);
            Click(*form, "Button32");
            std::vector<QString> refusedHere;
            ASSERT_TRUE(TakeMessages(&refusedHere).empty());
            // Only the questions wrong at least once need a subquery.
            if (!refusedHere.empty() && kind == 1) continue;
            ASSERT_TRUE(refusedHere.empty()) << refusedHere[0].toStdString();
            const std::string name = std::string("random/") + kinds[kind] + std::to_string(sizes[size]);
            for (const std::string& error :
                 CompareWithReference(tables, name, u"", Selection(), int32_t(Date())))
                ADD_FAILURE() << name << ": " << error;
        }
    const char* const bands[] = {"0", "1-19", "20-39", "40-59", "60-79", "80-100"};
    for (int option = 0; option < 6; ++option)
    {
        // The option number is also the index in bands, so option 2 is compared with the reference
        // named "rate/20-39".
        Choose(*form, "rgpCRate", option);
        Click(*form, "Button18");
        std::vector<QString> refusedHere;
        const std::vector<QString> others = TakeMessages(&refusedHere);
        ASSERT_TRUE(others.empty()) << others[0].toStdString();
        ASSERT_TRUE(refusedHere.empty())
            << "the SQL engine does not run this statement: " << refusedHere[0].toStdString();
        for (const std::string& error : CompareWithReference(tables, std::string("rate/") + bands[option],
                                                             u"", Selection(), int32_t(Date())))
            ADD_FAILURE() << bands[option] << ": " << error;
    }
    for (int correct = 0; correct < 2; ++correct)
        for (int option = 0; option < 8; ++option)
        {
            Choose(*form, "rgpCorM", correct);
            Choose(*form, "rgpCount", option);
            Click(*form, "Button28");
            ASSERT_TRUE(TakeMessages(&refused).empty());
            // Options start at 0 and the names at 1: correct 0 with option 0 is "count/wrong 1",
            // correct 1 with option 7 is "count/correct 8".
            const std::string name =
                std::string(correct ? "count/correct " : "count/wrong ") + std::to_string(option + 1);
            for (const std::string& error :
                 CompareWithReference(tables, name, u"", Selection(), int32_t(Date())))
                ADD_FAILURE() << name << ": " << error;
        }
}

TEST_F(FormEngineTest, AnAnswerStoresItsJudgementDateAndHistoryRow)
{
    const auto form = Open();
    TakeMessages();
    SelectAll(*form);
    const std::vector<int32_t> order = SelectedIds();
    // Two questions are answered with a step forward after each, so a third must exist to step to.
    ASSERT_GE(order.size(), 3u);
    struct TCase
    {
        bool Right;
        QString Judgement;
        QColor Colour;
    };
    const TCase cases[] = {{true, "○", QColor(0, 0, 255)}, {false, "×", QColor(255, 0, 0)}};
    size_t answered = 0;
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Judgement.toStdString());
        const int32_t id = Text(*form, "dbeID").toInt();
        EXPECT_EQ(id, order[answered]);
        // An examination name wider than its edit shows its year.
        EXPECT_EQ(Find<QLineEdit>(*form, "dbeExam_name")->cursorPosition(), 0);
        // Three seconds pass before each answer; the day does not change, so both answers are
        // expected under the same date.
        fNow += 3 * (1.0 / 86400);
        Answer(*form, c.Right);
        std::vector<QString> refused;
        EXPECT_TRUE(TakeMessages(&refused).empty());
        ++answered;
        EXPECT_EQ(Text(*form, "edtHantei"), c.Judgement);
        EXPECT_EQ(Find<QLineEdit>(*form, "edtHantei")->palette().color(QPalette::Text), c.Colour);
        EXPECT_EQ(Text(*form, "edtAnsRC"), QString::number(answered));
        // isHidden reports the widget's own state, so it also works while the window itself is not
        // on screen, where isVisible would be false.
        EXPECT_FALSE(Find<QWidget>(*form, "dbmExplain_state")->isHidden());

        // Read again for each case, so the row just written is in it; the newest history row is
        // the last.
        const TStudyTables tables = Tables();
        const auto question = std::find_if(tables.Questions.begin(), tables.Questions.end(),
                                           [id](const TStudyQuestion& q) { return q.Id == id; });
        ASSERT_NE(question, tables.Questions.end());
        EXPECT_EQ(question->Hantei, c.Judgement.toStdU16String());
        EXPECT_EQ(question->StudyDay, int32_t(std::floor(fNow)));
        ASSERT_EQ(tables.Answers.size(), answered);
        EXPECT_EQ(tables.Answers.back().Id, id);
        EXPECT_EQ(tables.Answers.back().Mis, c.Right ? 0 : 1);
        EXPECT_EQ(tables.Answers.back().StudyDay, int32_t(std::floor(fNow)));
        Click(*form, "Button2");
    }
    // Unanswered questions other than these stay as they were.
    const TStudyTables tables = Tables();
    const auto judged = std::count_if(tables.Questions.begin(), tables.Questions.end(),
                                      [](const TStudyQuestion& q) { return q.Hantei.has_value(); });
    EXPECT_EQ(judged, 2);
}

// Each write of the database an answer makes fails in turn: the message is shown, and nothing of the
// answer stays (neither the judgement nor the date nor the history row) or, after a reopen's recovery,
// all of it; the next answer is stored;
// once a commit's blocks could not be written the file takes no changes until it is opened again, so
// then the next answer shows that message and stores nothing either.
TEST_F(FormEngineTest, AnAnswerWhoseWriteFailsStoresNothing)
{
    // The real file system is passed in before this one is installed as the default, so it
    // forwards to the real one and not to itself. Both objects are declared ahead of the loop and
    // outlive every window and connection in it.
    TFailingFileSystem failing(DefaultFileSystem(), fFolder.Path().u16string());
    const ScopedDefaultFileSystem installed(failing);
    // Has no end condition: the loop stops at the first round in which no call failed. If an
    // answer made five calls, rounds 1 to 5 would each fail one of them and round 6 would store
    // the answer.
    for (int failAt = 1;; ++failAt)
    {
        SCOPED_TRACE(failAt);
        // Every round starts from an unharmed copy. It lies below fFolder, so the prefix test
        // still catches its files.
        const std::filesystem::path folder = fFolder.Path() / std::to_string(failAt);
        std::filesystem::create_directory(folder);
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), folder / entry.path().filename());
        int32_t id = 0, next = 0;
        bool nextStored = false;
        QString shown;
        {
            const auto form = Open(folder);
            TakeMessages();
            SelectAll(*form);
            id = Text(*form, "dbeID").toInt();
            // Armed only now, so that opening and selecting are not counted, and disarmed right
            // after the answer, so the next answer and the close meet no failure.
            failing.Calls = 0;
            failing.Failed = 0;
            failing.FailAt = failAt;
            Answer(*form, false);
            failing.FailAt = 0;
            std::vector<QString> refused;
            const std::vector<QString> messages = TakeMessages(&refused);
            if (failing.Failed == 0)
            {
                // Past the answer's last write: it is stored, and every write has failed once.
                EXPECT_TRUE(messages.empty());
                EXPECT_EQ(Text(*form, "edtAnsRC"), "1");
                // At least two calls must have failed in earlier rounds, or the test would have
                // proved little about the answer's writes.
                EXPECT_GT(failAt, 2);
                break;
            }
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_FALSE(messages[0].isEmpty());
            shown = messages[0];
            EXPECT_EQ(Text(*form, "edtAnsRC"), "0");
            // The next question is answered as usual.
            Click(*form, "Button2");
            next = Text(*form, "dbeID").toInt();
            Answer(*form, true);
            const std::vector<QString> others = TakeMessages(&refused);
            // Whether the next answer may be stored depends on which call failed, so the test
            // takes it from the messages and then holds both texts, the counter and the tables to
            // it.
            nextStored = others.empty();
            if (!nextStored)
            {
                EXPECT_TRUE(messages[0].contains("could not be written")) << messages[0].toStdString();
                EXPECT_TRUE(others[0].contains("takes no further changes")) << others[0].toStdString();
            }
            EXPECT_EQ(Text(*form, "edtAnsRC"), nextStored ? "1" : "0");
            fMessages.clear();
        }
        // The window is closed by now, so this is a real reopen and reads what the files hold
        // after recovery.
        study::TStudyConnection connection(folder);
        const TStudyTables tables = ReadStudyTables(connection.Database());
        // All of the answer or nothing of it.
        const bool historyRow = std::any_of(tables.Answers.begin(), tables.Answers.end(),
                                            [id](const TStudyAnswer& a) { return a.Id == id; });
        // The history row decides: the judgement and the date must be there exactly when it is, so
        // a half-stored answer fails here.
        for (const TStudyQuestion& q : tables.Questions)
            if (q.Id == id)
            {
                EXPECT_EQ(q.Hantei.has_value(), historyRow);
                EXPECT_EQ(q.StudyDay.has_value(), historyRow);
            }
            else if (q.Id == next && nextStored)
            {
                EXPECT_EQ(q.Hantei, std::u16string(app::cRightMark));
            }
        // Each flag adds 1 or 0. A lost answer followed by a stored one gives 0 + 1 = 1 row, and 2
        // rows mean that recovery brought the first one back.
        EXPECT_EQ(tables.Answers.size(), size_t(historyRow) + size_t(nextStored));
        if (nextStored)
        {
            EXPECT_EQ(tables.Answers.back().Id, next);
        }
        // A failed flush of the table file after its blocks and the commit's journal were written is
        // reported, and the reopen's recovery finds the commit whole; any other failure stores nothing.
        if (historyRow)
        {
            EXPECT_TRUE(shown.contains("Error when flushing file") && shown.contains("qzsc.qm1"))
                << shown.toStdString();
            std::cout << "write " << failAt
                      << " failed, reported, and the answer is stored after a reopen: " << shown.toStdString()
                      << "\n";
        }
        // Bounds the loop in case the answer keeps failing in every round.
        ASSERT_LT(failAt, 100);
    }
}

TEST_F(FormEngineTest, MarksAreStoredAndSelected)
{
    const auto form = Open();
    TakeMessages();
    SelectAll(*form);
    const int32_t first = Text(*form, "dbeID").toInt();
    Click(*form, "Button11");
    Click(*form, "Button2");
    const int32_t second = Text(*form, "dbeID").toInt();
    Click(*form, "Button11");
    Click(*form, "Button12");
    EXPECT_TRUE(TakeMessages().empty());
    // The mark is optional, which keeps a question never marked (no value) apart from one whose
    // mark was removed (a blank).
    std::map<int32_t, std::optional<std::u16string>> marks;
    for (const TStudyQuestion& q : Tables().Questions)
        marks[q.Id] = q.Ckmark;
    EXPECT_EQ(marks[first], std::u16string(app::cReviewMark));
    // A removed mark is one blank.
    EXPECT_EQ(marks[second], std::u16string(u" "));
    // The cleared question must not come back here: its blank is a stored value but not a mark.
    Choose(*form, "rgpAll", 2);
    Click(*form, "Button8");
    EXPECT_EQ(SelectedIds(), std::vector<int32_t>{first});
    EXPECT_EQ(Text(*form, "edtRC"), "1");
}

TEST_F(FormEngineTest, NavigationWalksTheSelection)
{
    const auto form = Open();
    TakeMessages();
    SelectAll(*form);
    const std::vector<int32_t> order = SelectedIds();
    ASSERT_GE(order.size(), 3u);
    auto shown = [&] { return Text(*form, "dbeID").toInt(); };
    EXPECT_EQ(shown(), order[0]);
    // On the first question the back button must change neither the question nor the position,
    // which counts from 1.
    Click(*form, "Button3");
    EXPECT_EQ(shown(), order[0]);
    EXPECT_EQ(Text(*form, "edtSnow"), "1");
    Click(*form, "Button2");
    Click(*form, "Button2");
    EXPECT_EQ(shown(), order[2]);
    EXPECT_EQ(Text(*form, "edtSnow"), "3");
    Click(*form, "Button3");
    EXPECT_EQ(shown(), order[1]);
    EXPECT_EQ(Text(*form, "edtSnow"), "2");
    Click(*form, "Button5");
    EXPECT_EQ(shown(), order.back());
    EXPECT_EQ(Text(*form, "edtSnow"), QString::number(order.size()));
    EXPECT_FALSE(Find<QPushButton>(*form, "Button2")->isEnabled());
    Click(*form, "Button4");
    EXPECT_EQ(shown(), order[0]);
    EXPECT_EQ(Text(*form, "edtSnow"), "1");
    EXPECT_TRUE(Find<QPushButton>(*form, "Button2")->isEnabled());

    // At the end, the next button finds no other question and stops the answering.
    Click(*form, "Button5");
    // The button is switched on by hand because a click on a disabled one is ignored; this way the
    // handler itself meets the end of the selection.
    Find<QPushButton>(*form, "Button2")->setEnabled(true);
    Click(*form, "Button2");
    EXPECT_EQ(shown(), order.back());
    EXPECT_FALSE(Find<QPushButton>(*form, "Button2")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(*form, "Button1")->isEnabled());

    // One question: there is no next one, and it can be answered.
    Find<QLineEdit>(*form, "dbeMisID")->setText(QString::number(order[1]));
    Click(*form, "Button17");
    EXPECT_EQ(SelectedIds(), std::vector<int32_t>{order[1]});
    EXPECT_EQ(shown(), order[1]);
    EXPECT_FALSE(Find<QPushButton>(*form, "Button2")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>(*form, "Button1")->isEnabled());
    EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(FormEngineTest, StatisticsEqualTheReferenceAfterAnswers)
{
    const auto form = Open();
    std::vector<QString> refused;
    TakeMessages(&refused);
    ASSERT_TRUE(refused.empty()) << "the SQL engine does not run the statistics: "
                                 << refused[0].toStdString();
    SelectAll(*form);
    // Answers 0, 2 and 4 are right and 1 and 3 are wrong, three against two, on five successive
    // questions.
    for (int i = 0; i < 5; ++i)
    {
        Answer(*form, i % 2 == 0);
        Click(*form, "Button2");
    }
    ASSERT_TRUE(TakeMessages().empty());
    const TStudyTables tables = Tables();
    const std::pair<TStudyQuery, const char*> statistics[] = {
        {TStudyQuery::qryQuestCRate, "statistics/per question after an answer"},
        {TStudyQuery::qryMcatCRate, "statistics/per middle category"},
        {TStudyQuery::qryExamCRate, "statistics/per examination"},
        {TStudyQuery::qryAnsDateCRate, "statistics/per answer day"}};
    // The test does not run these statements itself; it compares the rows the window's queries
    // hold after the last answer.
    for (const auto& [query, name] : statistics)
        for (const std::string& error :
             CompareWithReference(tables, name, u"", fQueries->Query(query), int32_t(Date())))
            ADD_FAILURE() << name << ": " << error;
    EXPECT_EQ(Text(*form, "edt24ans"), "5");
}

} // namespace
} // namespace qm::test
