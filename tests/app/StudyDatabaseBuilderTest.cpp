// The builder of the delivered study database: from the sample bank, through the client components.

#include "AppTestSupport.h"

#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbTable.h"
#include "platform/WideStrings.h"
#include "study/StudySchema.h"
#include "tools/studydb/StudyDatabase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <sys/wait.h>

namespace qm::test
{
namespace
{

using study::TStudyConnection;
using study::TStudyOwned;

// Database and name are set before the table opens. The table works on the connection's database,
// so callers declare the connection first; locals are destroyed in reverse order and the table
// goes before it.
TStudyOwned<TqmTable> OpenTable(TStudyConnection& aConnection, const char16_t* aName)
{
    TStudyOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetDatabase(&aConnection.Database());
    table->SetTableName(aName);
    table->Open();
    return table;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Files(const std::filesystem::path& aFolder)
{
    // Keyed by file name, so comparing two of these maps shows added, removed and changed files
    // whatever order the folder is listed in.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(aFolder))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return files;
}

// Each test gets a fixture of its own and with it a folder to build in. Build can be called twice
// in one test, the second time meeting the database of the first.
class StudyDatabaseBuilderTest : public ::testing::Test
{
  protected:
    study::TBuildReport Build() { return study::BuildStudyDatabase(BankBuild(fFolder.Path())); }

    TScratchFolder fFolder{"qm_test_builder"};
};

// The bank is indexed by id because its file may have another order than the table. The map
// iterator and the table cursor then advance together, one question per row.
TEST_F(StudyDatabaseBuilderTest, ReadsEveryQuestionBackAsTheBankHasIt)
{
    const study::TBuildReport report = Build();
    ASSERT_TRUE(report.Built);
    const std::vector<study::TBankQuestion> bank = study::ReadQuestionBank(cBankFile);
    EXPECT_EQ(report.Questions, int32_t(bank.size()));
    std::map<int32_t, const study::TBankQuestion*> byId;
    for (const study::TBankQuestion& q : bank)
        byId[q.Id] = &q;

    TStudyConnection connection(fFolder.Path());
    TStudyOwned<TqmTable> table = OpenTable(connection, study::cQuestionTable);
    // This has to stop the test on a mismatch: with more rows than questions the loop would move
    // the map iterator past its end.
    ASSERT_EQ(table->RecordCount(), int(bank.size()));
    auto text = [&](const char16_t* aName) { return table->FieldByName(aName)->AsString(); };
    auto bytes = [&](const char16_t* aName) { return table->FieldByName(aName)->AsBytes(); };
    auto it = byId.begin();
    // The table reads in id order.
    for (table->First(); !table->Eof(); table->Next(), ++it)
    {
        const study::TBankQuestion& q = *it->second;
        SCOPED_TRACE(q.Id);
        // Category numbers start at 1 and the array at 0, so category 23 is entry 22.
        const study::TCategory& category = study::cCategories[q.CategoryNumber - 1];
        EXPECT_EQ(table->FieldByName(u"id")->AsInteger(), q.Id);
        EXPECT_EQ(text(u"exam_name"), q.ExamName);
        EXPECT_EQ(table->FieldByName(u"number")->AsInteger(), q.Number);
        EXPECT_EQ(text(u"category"), category.Name);
        EXPECT_EQ(table->FieldByName(u"category_number")->AsInteger(), q.CategoryNumber);
        EXPECT_EQ(text(u"category_main"), category.Main);
        EXPECT_EQ(text(u"keyword"), q.Keyword);
        EXPECT_EQ(text(u"quest_state"), q.QuestState);
        EXPECT_EQ(text(u"ANSWER"), q.Answer);
        EXPECT_EQ(text(u"correct"), q.Correct);
        EXPECT_EQ(text(u"EXPLAIN_STATE"), q.ExplainState);
        EXPECT_EQ(text(u"point"), q.Point);
        EXPECT_EQ(bytes(u"quest_fig"), q.QuestFig);
        EXPECT_EQ(bytes(u"EXPLAIN_FIG"), q.ExplainFig);
        // A question without a figure must hold a null, not a value of no bytes; the comparison of
        // bytes above looks at the content only.
        EXPECT_EQ(table->FieldByName(u"quest_fig")->IsNull(), q.QuestFig.empty());
        // These fields hold a learner's results, so a new database has them null in every
        // question.
        for (const char16_t* answered : {u"hantei", u"ckmark", u"study_date"})
            EXPECT_TRUE(table->FieldByName(answered)->IsNull()) << Utf16ToUtf8(answered);
    }
    EXPECT_EQ(OpenTable(connection, study::cAnswerTable)->RecordCount(), 0);
    EXPECT_EQ(OpenTable(connection, study::cRunTable)->RecordCount(), 0);
}

TEST_F(StudyDatabaseBuilderTest, AProgramRunPostedThroughTheNestedTableSurvivesAReopen)
{
    ASSERT_TRUE(Build().Built);
    // A TDateTime counts days, so the added 0.5 makes this noon.
    const TDateTime start = EncodeDate(2023, 5, 6) + 0.5;
    {
        // The inner scope closes table and connection before the second connection opens, so the
        // row read back must come from the files.
        TStudyConnection connection(fFolder.Path());
        TStudyOwned<TqmTable> runs = OpenTable(connection, u"qzsc:gcount");
        runs->Append();
        runs->FieldByName(u"START_DATE_TIME")->SetAsDateTime(start);
        // No Post is called: moving the cursor with Last is what posts the pending row, and this
        // test depends on it.
        runs->Last();
        EXPECT_EQ(runs->RecordCount(), 1);
    }
    TStudyConnection connection(fFolder.Path());
    TStudyOwned<TqmTable> runs = OpenTable(connection, u"qzsc:gcount");
    ASSERT_EQ(runs->RecordCount(), 1);
    runs->First();
    EXPECT_EQ(runs->FieldByName(u"START_DATE_TIME")->AsDateTime(), start);
    EXPECT_TRUE(runs->FieldByName(u"END_DATE_TIME")->IsNull());
}

TEST_F(StudyDatabaseBuilderTest, ASecondBuildLeavesADatabaseWithAnswersUntouched)
{
    ASSERT_TRUE(Build().Built);
    {
        // Table and connection are closed at the end of this scope, before the files are read for
        // the comparison, so the snapshot has everything that closing writes.
        TStudyConnection connection(fFolder.Path());
        TStudyOwned<TqmTable> answers = OpenTable(connection, study::cAnswerTable);
        answers->Append();
        answers->FieldByName(u"ANS")->SetAsString(u"ウ");
        answers->FieldByName(u"ID")->SetAsInteger(3);
        answers->Post();
    }
    const auto before = Files(fFolder.Path());
    const study::TBuildReport again = Build();
    // Finding a database is no error for the builder: it returns normally and reports that it
    // built nothing.
    EXPECT_FALSE(again.Built);
    EXPECT_EQ(Files(fFolder.Path()), before);
    TStudyConnection connection(fFolder.Path());
    EXPECT_EQ(OpenTable(connection, study::cAnswerTable)->RecordCount(), 1);
}

TEST_F(StudyDatabaseBuilderTest, AFailedBuildLeavesNoDatabaseBehind)
{
    const std::filesystem::path bank = fFolder.Path() / "bank.txt";
    // The value of number is not a number, so reading the bank throws.
    std::ofstream(bank) << "[question]\nid: 1\nnumber: x\n";
    // The target is a subfolder so that its sibling db.building, where a build does its work, also
    // lies in the scratch folder and can be checked.
    const std::filesystem::path target = fFolder.Path() / "db";
    EXPECT_THROW(study::BuildStudyDatabase(BankBuild(target, bank)), std::runtime_error);
    EXPECT_FALSE(study::StudyDatabaseExists(target));
    EXPECT_FALSE(std::filesystem::exists(fFolder.Path() / "db.building"));
    // A build that stopped half-way leaves nothing that reaches the next one.
    std::filesystem::create_directories(fFolder.Path() / "db.building");
    // Stands for the remains of a stopped build. The next build must neither fail on this folder
    // nor carry the old file into the finished database.
    std::ofstream(fFolder.Path() / "db.building" / "stale.qm1") << "stale";
    EXPECT_TRUE(study::BuildStudyDatabase(BankBuild(target)).Built);
    EXPECT_TRUE(study::StudyDatabaseExists(target));
    EXPECT_FALSE(std::filesystem::exists(target / "stale.qm1"));
    EXPECT_FALSE(std::filesystem::exists(fFolder.Path() / "db.building"));
}

// The tool as the build runs it: the folder from --db-dir, else from TESMARIN_DB_DIR.
TEST_F(StudyDatabaseBuilderTest, TheToolTakesItsFolderFromTheOptionOrTheEnvironment)
{
    const std::string tool = QM_BUILD_STUDY_DATABASE;
    const std::string bank = cBankFile.string();
    const std::filesystem::path byOption = fFolder.Path() / "option";
    const std::filesystem::path byVariable = fFolder.Path() / "variable";
    // std::system returns a wait status, from which WEXITSTATUS takes the tool's exit code. The
    // redirection keeps the tool's output out of the test log.
    auto run = [](const std::string& aCommand)
    { return WEXITSTATUS(std::system((aCommand + " >/dev/null 2>&1").c_str())); };

    EXPECT_EQ(run("TESMARIN_DB_DIR='" + byVariable.string() + "' '" + tool + "' --bank '" + bank + "'"), 0);
    EXPECT_TRUE(study::StudyDatabaseExists(byVariable));
    // Both folders are given here and the option has to win. Its path ends in a slash on purpose:
    // adding .building to that text as it stands would give a folder inside the target,
    // option/.building, instead of the sibling option.building. Neither may be left over.
    EXPECT_EQ(run("TESMARIN_DB_DIR='" + byVariable.string() + "' '" + tool + "' --bank '" + bank +
                  "' --db-dir '" + byOption.string() + "/'"),
              0);
    EXPECT_TRUE(study::StudyDatabaseExists(byOption));
    EXPECT_FALSE(std::filesystem::exists(byOption / ".building"));
    EXPECT_FALSE(std::filesystem::exists(fFolder.Path() / "option.building"));
    // Run again on a folder that has one: nothing changes, and that is no failure.
    const auto before = Files(byOption);
    EXPECT_EQ(run("'" + tool + "' --bank '" + bank + "' --db-dir '" + byOption.string() + "'"), 0);
    EXPECT_EQ(Files(byOption), before);

    const std::filesystem::path unused = fFolder.Path() / "unused";
    // Exit code 2 means a command line the tool does not accept: no source named, a value missing
    // or not a number, or an unknown option.
    for (const std::string& arguments : {std::string(), std::string("--bank"), std::string("--generate 10"),
                                         std::string("--generate x 10"), std::string("--colour")})
        EXPECT_EQ(run("'" + tool + "' " + arguments + " --db-dir '" + unused.string() + "'"), 2) << arguments;
    // This command line is well formed but its bank does not exist, which gives exit code 1
    // instead of 2.
    EXPECT_EQ(run("'" + tool + "' --bank '" + (fFolder.Path() / "none.txt").string() + "' --db-dir '" +
                  unused.string() + "'"),
              1);
    EXPECT_FALSE(std::filesystem::exists(unused / "qzsc.qm1"));
}

} // namespace
} // namespace qm::test
