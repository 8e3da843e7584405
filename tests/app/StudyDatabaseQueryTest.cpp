// The delivered study database read through the client's query component: every question as the bank
// has it, the question table whatever the case of its name, the catalogue tables it ships with,
// statements on a copy of its folder that nothing may write to, and every statement the study program
// sends, before and after a learner's answers.

#include "AppTestSupport.h"

#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbQuery.h"
#include "client/qmdbTable.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/WideStrings.h"
#include "platform/DateTime.h"
#include "study/StudySchema.h"
#include "tests/sql/SqlStudyStatements.h"
#include "tools/studydb/StudyDatabase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <map>

namespace qm::test
{
namespace
{

using study::TStudyConnection;
using study::TStudyOwned;

// Sets the text before opening, so it suits statements without parameters; those with parameters
// need their values between the two steps. An error in the statement leaves as an exception from
// Open. The connection must outlive the returned query.
TStudyOwned<TqmQuery> OpenQuery(TStudyConnection& aConnection, const std::u16string& aSql)
{
    TStudyOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    query->SetDatabase(&aConnection.Database());
    query->SQL().SetText(aSql);
    query->Open();
    return query;
}

// Refuses every change below one folder as a read-only mount would: opening for writing, creating,
// deleting and renaming fail with EACCES (even for root, who may write to a file without write
// permission).
class TReadOnlyFolderFileSystem final : public ForwardingFileSystem
{
  public:
    // Calls that are allowed go on to aInner. The folder is kept as text and compared with the
    // start of each path.
    TReadOnlyFolderFileSystem(FileSystem& aInner, std::u16string aFolder)
        : ForwardingFileSystem(aInner), fFolder(std::move(aFolder))
    {
    }

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        // Both conditions are needed: read access with a disposition other than OpenExisting could
        // still create a file, and OpenExisting with write access could change one.
        if (Inside(aPath) && (aAccess != FileAccess::Read || aDisposition != FileDisposition::OpenExisting))
            Refuse(u"open", aPath);
        return fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags);
    }
    void DeleteFile(const std::u16string& aPath) override
    {
        if (Inside(aPath)) Refuse(u"unlink", aPath);
        fInner.DeleteFile(aPath);
    }
    void Rename(const std::u16string& aFrom, const std::u16string& aTo, bool aReplace) override
    {
        // Moving a file into the folder changes it as much as moving one out, so either end is
        // enough to refuse.
        if (Inside(aFrom) || Inside(aTo)) Refuse(u"rename", aFrom);
        fInner.Rename(aFrom, aTo, aReplace);
    }

    int Refused = 0;

  private:
    // A search from the end limited to position 0 can match only at the start, so this is a prefix
    // test. Paths must be spelled the way the folder was given.
    bool Inside(const std::u16string& aPath) const { return aPath.rfind(fFolder, 0) == 0; }
    // The callers count on RaiseError not returning; otherwise they would go on to the inner file
    // system with the refused operation.
    void Refuse(const char16_t* aOperation, const std::u16string& aPath)
    {
        ++Refused;
        RaiseError(EACCES, aOperation, aPath);
    }

    std::u16string fFolder;
};

// The database is built and the bank read once for all tests here, and each test then works on a
// copy of the files. Tests may therefore write answers without affecting one another, as long as
// they leave the shared folder and bank alone.
class StudyDatabaseQueryTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        fDelivered = new TScratchFolder("qm_test_db_query_delivered");
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fDelivered->Path())).Built);
        fBank = new std::vector<study::TBankQuestion>(study::ReadQuestionBank(cBankFile));
    }
    // If the build failed, the assertion left the set-up early and fBank is still null, which
    // delete accepts.
    static void TearDownTestSuite()
    {
        delete fDelivered;
        delete fBank;
    }
    // Copies the files before each test, when no connection is open on the copy yet.
    void SetUp() override
    {
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), fFolder.Path() / entry.path().filename());
    }

    // Static because the suite's set-up runs before any fixture object exists.
    static inline TScratchFolder* fDelivered = nullptr;
    static inline std::vector<study::TBankQuestion>* fBank = nullptr;
    TScratchFolder fFolder{"qm_test_db_query"};
};

TEST_F(StudyDatabaseQueryTest, AQueryReadsEveryQuestionAsTheBankHasIt)
{
    TStudyConnection connection(fFolder.Path());
    // The order is part of the test: without it a query promises no sequence of rows, while the
    // loop pairs each row with the next id of the map.
    TStudyOwned<TqmQuery> query = OpenQuery(connection, u"select * from QZSC order by id");
    std::map<int32_t, const study::TBankQuestion*> byId;
    for (const study::TBankQuestion& q : *fBank)
        byId[q.Id] = &q;
    // Stops on a mismatch, since surplus rows would take the map iterator past its end.
    ASSERT_EQ(query->RecordCount(), int(fBank->size()));
    auto text = [&](const char16_t* aName) { return query->FieldByName(aName)->AsString(); };
    auto bytes = [&](const char16_t* aName) { return query->FieldByName(aName)->AsBytes(); };
    auto it = byId.begin();
    for (query->First(); !query->Eof(); query->Next(), ++it)
    {
        const study::TBankQuestion& q = *it->second;
        SCOPED_TRACE(q.Id);
        const study::TCategory& category = study::cCategories[q.CategoryNumber - 1];
        EXPECT_EQ(query->FieldByName(u"id")->AsInteger(), q.Id);
        EXPECT_EQ(text(u"exam_name"), q.ExamName);
        EXPECT_EQ(query->FieldByName(u"number")->AsInteger(), q.Number);
        EXPECT_EQ(text(u"category"), category.Name);
        EXPECT_EQ(query->FieldByName(u"category_number")->AsInteger(), q.CategoryNumber);
        EXPECT_EQ(text(u"category_main"), category.Main);
        EXPECT_EQ(text(u"keyword"), q.Keyword);
        EXPECT_EQ(text(u"quest_state"), q.QuestState);
        EXPECT_EQ(text(u"ANSWER"), q.Answer);
        EXPECT_EQ(text(u"correct"), q.Correct);
        EXPECT_EQ(text(u"EXPLAIN_STATE"), q.ExplainState);
        EXPECT_EQ(text(u"point"), q.Point);
        EXPECT_EQ(bytes(u"quest_fig"), q.QuestFig);
        EXPECT_EQ(bytes(u"EXPLAIN_FIG"), q.ExplainFig);
        EXPECT_TRUE(query->FieldByName(u"hantei")->IsNull());
    }
}

TEST_F(StudyDatabaseQueryTest, TheQuestionTableIsFoundWhateverTheCase)
{
    TStudyConnection connection(fFolder.Path());
    for (const char16_t* sql : {u"select * from QZSC", u"SELECT * FROM qzsc", u"Select * From QzSc",
                                u"select * from \"Qzsc\"", u"select * from \"QZSC:GCOUNT\""})
    {
        SCOPED_TRACE(Utf16ToUtf8(sql));
        TStudyOwned<TqmQuery> query = OpenQuery(connection, sql);
        // The run table is empty in a new database, so the statement that names GCOUNT finds 0
        // rows and the others find the whole bank.
        EXPECT_EQ(query->RecordCount(),
                  std::u16string(sql).find(u"GCOUNT") == std::u16string::npos ? int(fBank->size()) : 0);
    }
}

TEST_F(StudyDatabaseQueryTest, TheDatabaseShipsWithItsCatalogueTables)
{
    // Their names are reserved: only the engine opens them, so their files are what a learner's
    // folder shows.
    for (const char* name : {"$SQL$PROCEDURES", "$SQL$VIEWS", "$SQL$FUNCTIONS", "$SQL$TRIGGERS"})
    {
        const std::filesystem::path file = fFolder.Path() / (std::string(name) + ".qm1");
        // The existence is asserted first because file_size throws for a missing file.
        ASSERT_TRUE(std::filesystem::exists(file)) << name;
        EXPECT_GT(std::filesystem::file_size(file), 0u) << name;
    }
}

TEST_F(StudyDatabaseQueryTest, StatementsRunOnAFolderNothingMayWriteTo)
{
    // The order of these declarations matters: destruction runs backwards, so the connection
    // closes while the refusing file system is still installed, then the former one is put back,
    // and only then is the wrapper destroyed.
    TReadOnlyFolderFileSystem readOnly(DefaultFileSystem(), fFolder.Path().u16string());
    const ScopedDefaultFileSystem installed(readOnly);
    TStudyConnection connection(fFolder.Path());
    // Set before the first statement opens a table, so that the engine does not ask for write
    // access, which the wrapper would refuse.
    connection.Database().SetReadOnly(true);
    TStudyOwned<TqmQuery> query =
        OpenQuery(connection, u"SELECT * FROM qzsc WHERE category_number=1 order by exam_name desc,number ");
    int expected = 0;
    for (const study::TBankQuestion& q : *fBank)
        expected += q.CategoryNumber == 1;
    EXPECT_EQ(query->RecordCount(), expected);
    // Keeps the comparison above from passing as 0 equal to 0.
    EXPECT_GT(expected, 0);
    query.reset();
    TStudyOwned<TqmQuery> count = OpenQuery(connection, u"SELECT count(*) FROM \"qzsc:qzrecord\"");
    EXPECT_EQ(count->Fields()[0]->AsInteger(), 0);
}

// Every statement the program sends, as it sends it, on the delivered bank: before any answer, then
// after a series of answers stored the way the window stores them (the three updates, a history row
// per answer) and a program run with its study time.
TEST_F(StudyDatabaseQueryTest, EveryStudyStatementRunsBeforeAndAfterAnswers)
{
    TStudyConnection connection(fFolder.Path());
    const std::vector<sqltest::TStatement> statements = sqltest::AllStudyStatements();
    std::map<std::string, int> rows;
    // Runs each statement that reads, puts its result into rows under the statement's name and
    // returns how many opened. Being able to run twice, it lets the test compare the same
    // statements on an empty and on a filled history.
    const auto runAll = [&]
    {
        int run = 0;
        for (const sqltest::TStatement& statement : statements)
        {
            // The updates change the question table and are run further down with values of their
            // own.
            if (statement.Name.find("update") != std::string::npos) continue;
            SCOPED_TRACE(statement.Name);
            TStudyOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
            query->SetDatabase(&connection.Database());
            query->SQL().SetText(statement.Text);
            // The statements with a parameter take a question id, so the first question of the
            // bank serves them all.
            if (query->ParamCount() > 0) query->ParamByName(u"id")->SetAsFloat(fBank->front().Id);
            try
            {
                query->Open();
            }
            catch (const Exception& e)
            {
                ADD_FAILURE() << Utf16ToUtf8(e.Message());
                // A failed statement is reported and left out of the count, and the rest still
                // run, so one pass shows every failure.
                continue;
            }
            // A count answers one row; the others say how many rows they found.
            rows[statement.Name] = statement.Text.rfind(u"SELECT count(*)", 0) == 0
                                       ? int(query->Fields()[0]->AsInteger())
                                       : query->RecordCount();
            ++run;
        }
        return run;
    };

    const int before = runAll();
    // A floor for the number of statements, so that an empty or cut list cannot pass unnoticed.
    EXPECT_GT(before, 500);
    EXPECT_EQ(rows["menu/all questions"], int(fBank->size()));
    EXPECT_EQ(rows["menu/all answered"], 0);
    EXPECT_EQ(rows["all/unanswered"], int(fBank->size()));
    EXPECT_EQ(rows["statistics/per question"], 0);
    EXPECT_EQ(rows["single/by id"], 1);

    // The learner answers the first questions: every third wrong, every fourth marked, dated over the
    // last three weeks, the n-th of them n times (one to nine) so the answer counts reach every band.
    const TDateTime today = std::floor(Date());
    // Finds a statement by its exact name and throws for an unknown one, so that no update is run
    // with an empty text.
    auto fixed = [&](const char* aName)
    {
        for (const sqltest::TStatement& s : statements)
            if (s.Name == aName) return s.Text;
        throw std::logic_error(aName);
    };
    TStudyOwned<TqmQuery> judgement(qmNew<TqmQuery>(nullptr)), mark(qmNew<TqmQuery>(nullptr)),
        date(qmNew<TqmQuery>(nullptr));
    // The three updates get their text once; the loop below gives them new parameter values for
    // each question and executes them again.
    for (auto& [query, name] :
         {std::pair{judgement.get(), "window/judgement update"}, std::pair{mark.get(), "window/mark update"},
          std::pair{date.get(), "window/study date update"}})
    {
        query->SetDatabase(&connection.Database());
        query->SQL().SetText(fixed(name));
    }
    TStudyOwned<TqmTable> history(qmNew<TqmTable>(nullptr));
    history->SetDatabase(&connection.Database());
    history->SetTableName(study::cAnswerTable);
    history->Open();
    const int cAnswered = 18;
    // There are 11 offsets for 18 questions, so they start over at i = 11, which is dated today
    // like i = 0.
    const int daysAgo[] = {0, 1, 2, 3, 5, 7, 8, 11, 14, 15, 21};
    // The totals expected below are counted along the way: 6 wrong (i = 0, 3, 6, 9, 12, 15), 5
    // marked (i = 0, 4, 8, 12, 16) and 90 answers, twice the sum of 1 to 9.
    int wrong = 0, marked = 0, answers = 0;
    for (int i = 0; i < cAnswered; ++i)
    {
        const study::TBankQuestion& q = (*fBank)[i];
        SCOPED_TRACE(q.Id);
        const bool isWrong = i % 3 == 0;
        const TDateTime day = today - daysAgo[i % std::size(daysAgo)];
        wrong += isWrong;
        judgement->ParamByName(u"nowhantei")->SetAsString(isWrong ? u"×" : u"○");
        judgement->ParamByName(u"nowid")->SetAsFloat(q.Id);
        judgement->ExecSQL();
        // Exactly one row must change: 0 would mean the id was not matched, more than 1 that the
        // update reached other questions.
        EXPECT_EQ(judgement->RowsAffected(), 1);
        date->ParamByName(u"nowstudy_date")->SetAsDate(day);
        date->ParamByName(u"nowid")->SetAsFloat(q.Id);
        date->ExecSQL();
        EXPECT_EQ(date->RowsAffected(), 1);
        if (i % 4 == 0)
        {
            ++marked;
            mark->ParamByName(u"nowckmark")->SetAsString(u"◆");
            mark->ParamByName(u"nowid")->SetAsFloat(q.Id);
            mark->ExecSQL();
            EXPECT_EQ(mark->RowsAffected(), 1);
        }
        const study::TCategory& category = study::cCategories[q.CategoryNumber - 1];
        // Question i gets i % 9 + 1 history rows: i = 8 gets nine and i = 9 one again.
        for (int n = 0; n <= i % 9; ++n, ++answers)
        {
            // The last answer decides the judgement; earlier ones alternate.
            const bool missed = n == i % 9 ? isWrong : n % 2 == 1;
            history->Append();
            history->FieldByName(u"EXAM_NAME")->SetAsString(q.ExamName);
            history->FieldByName(u"NUMBER")->SetAsInteger(q.Number);
            history->FieldByName(u"CATEGORY")->SetAsString(category.Name);
            history->FieldByName(u"category_number")->SetAsInteger(q.CategoryNumber);
            history->FieldByName(u"CATEGORY_main")->SetAsString(category.Main);
            history->FieldByName(u"KEYWORD")->SetAsString(q.Keyword);
            history->FieldByName(u"ANS")->SetAsString(u"ア");
            history->FieldByName(u"HANTEI")->SetAsString(missed ? u"×" : u"○");
            // All rows of one question carry noon of its day, while study_date below holds the day
            // without a time.
            history->FieldByName(u"DATE_TIME")->SetAsDateTime(day + 0.5);
            history->FieldByName(u"ID")->SetAsInteger(q.Id);
            history->FieldByName(u"MIS")->SetAsInteger(missed ? 1 : 0);
            history->FieldByName(u"study_date")->SetAsDateTime(day);
            history->FieldByName(u"ans_time")->SetAsDateTime(EncodeTime(0, 1, 30, 0));
            history->Post();
        }
    }
    TStudyOwned<TqmTable> runs(qmNew<TqmTable>(nullptr));
    runs->SetDatabase(&connection.Database());
    runs->SetTableName(study::cRunTable);
    runs->Open();
    runs->Append();
    runs->FieldByName(u"START_DATE_TIME")->SetAsDateTime(today + 0.25);
    runs->FieldByName(u"STUDY_DATE")->SetAsDateTime(today);
    // 1800 seconds are half an hour.
    runs->FieldByName(u"STUDY_SEC")->SetAsInteger(1800);
    runs->Post();
    ASSERT_EQ(history->RecordCount(), answers);

    // Without this a statement that fails in the second pass would keep its result from the first.
    rows.clear();
    // The same number of statements must open now as on the empty history.
    EXPECT_EQ(runAll(), before);
    EXPECT_EQ(rows["menu/all answered"], cAnswered);
    EXPECT_EQ(rows["menu/all correct"], cAnswered - wrong);
    EXPECT_EQ(rows["all/wrong"], wrong);
    EXPECT_EQ(rows["all/marked"], marked);
    EXPECT_EQ(rows["all/unanswered"], int(fBank->size()) - cAnswered);
    // One row for each answered question, so 18, however many of the 90 history rows belong to it.
    EXPECT_EQ(rows["statistics/per question"], cAnswered);
    // The 1 comes from the single program run, not from its 30 minutes.
    EXPECT_EQ(rows["statistics/study minutes"], 1);
    EXPECT_GT(rows["statistics/per answer day"], 1);
    // Questions i = 0 and i = 11 both have today's date, but the second was answered right and is
    // not expected here.
    EXPECT_EQ(rows["days/today"], 1) << "the first question, answered wrong today";
    EXPECT_GT(rows["count/correct 1"] + rows["count/wrong 1"], 0);
    EXPECT_GT(rows["random/wrong once 25"], 0);

    // The count in the history agrees with the rows posted.
    TStudyOwned<TqmQuery> count = OpenQuery(connection, u"SELECT count(*) FROM \"qzsc:qzrecord\"");
    // The rows were posted through a table that is still open, so this also shows that a query on
    // the same connection sees them.
    EXPECT_EQ(count->Fields()[0]->AsInteger(), answers);
}

} // namespace
} // namespace qm::test
