// The delivered study database read through the client's query component: every question as the bank
// has it, the question table whatever the case of its name, the catalogue tables it ships with, and
// statements on a copy of its folder that nothing may write to.

#include "AppTestSupport.h"

#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbQuery.h"
#include "client/qmdbTable.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/WideStrings.h"
#include "study/StudySchema.h"
#include "tools/studydb/StudyDatabase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace qm::test
{
namespace
{

using study::TStudyConnection;
using study::TStudyOwned;

TStudyOwned<TqmQuery> OpenQuery(TStudyConnection& aConnection, const std::u16string& aSql)
{
    TStudyOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    query->SetDatabase(&aConnection.Database());
    query->SQL().SetText(aSql);
    query->Open();
    return query;
}

// Empty when aSql opens; else the engine's refusal of a form it does not run yet.
std::string Refusal(TStudyConnection& aConnection, const std::u16string& aSql)
{
    try
    {
        OpenQuery(aConnection, aSql);
    }
    catch (const Exception& e)
    {
        const std::u16string& message = e.Message();
        if (message.find(u"not supported yet") != std::u16string::npos ||
            message.find(u"Method not implemented") != std::u16string::npos)
            return Utf16ToUtf8(message);
        throw;
    }
    return {};
}

// Refuses every change below one folder as a read-only mount would: opening for writing, creating,
// deleting and renaming fail with EACCES (even for root, who may write to a file without write
// permission).
class TReadOnlyFolderFileSystem final : public ForwardingFileSystem
{
  public:
    TReadOnlyFolderFileSystem(FileSystem& aInner, std::u16string aFolder)
        : ForwardingFileSystem(aInner), fFolder(std::move(aFolder))
    {
    }

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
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
        if (Inside(aFrom) || Inside(aTo)) Refuse(u"rename", aFrom);
        fInner.Rename(aFrom, aTo, aReplace);
    }

    int Refused = 0;

  private:
    bool Inside(const std::u16string& aPath) const { return aPath.rfind(fFolder, 0) == 0; }
    void Refuse(const char16_t* aOperation, const std::u16string& aPath)
    {
        ++Refused;
        RaiseError(EACCES, aOperation, aPath);
    }

    std::u16string fFolder;
};

class StudyDatabaseQueryTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        fDelivered = new TScratchFolder("qm_test_db_query_delivered");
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
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), fFolder.Path() / entry.path().filename());
    }

    static inline TScratchFolder* fDelivered = nullptr;
    static inline std::vector<study::TBankQuestion>* fBank = nullptr;
    TScratchFolder fFolder{"qm_test_db_query"};
};

TEST_F(StudyDatabaseQueryTest, AQueryReadsEveryQuestionAsTheBankHasIt)
{
    TStudyConnection connection(fFolder.Path());
    TStudyOwned<TqmQuery> query = OpenQuery(connection, u"select * from QZSC order by id");
    std::map<int32_t, const study::TBankQuestion*> byId;
    for (const study::TBankQuestion& q : *fBank)
        byId[q.Id] = &q;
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
        ASSERT_TRUE(std::filesystem::exists(file)) << name;
        EXPECT_GT(std::filesystem::file_size(file), 0u) << name;
    }
}

TEST_F(StudyDatabaseQueryTest, StatementsRunOnAFolderNothingMayWriteTo)
{
    TReadOnlyFolderFileSystem readOnly(DefaultFileSystem(), fFolder.Path().u16string());
    const ScopedDefaultFileSystem installed(readOnly);
    TStudyConnection connection(fFolder.Path());
    connection.Database().SetReadOnly(true);
    TStudyOwned<TqmQuery> query =
        OpenQuery(connection, u"SELECT * FROM qzsc WHERE category_number=1 order by exam_name desc,number ");
    int expected = 0;
    for (const study::TBankQuestion& q : *fBank)
        expected += q.CategoryNumber == 1;
    EXPECT_EQ(query->RecordCount(), expected);
    EXPECT_GT(expected, 0);
    query.reset();
    if (const std::string refused = Refusal(connection, u"SELECT count(*) FROM \"qzsc:qzrecord\"");
        !refused.empty())
        GTEST_SKIP() << "the SQL engine does not run this statement yet: " << refused;
    TStudyOwned<TqmQuery> count = OpenQuery(connection, u"SELECT count(*) FROM \"qzsc:qzrecord\"");
    EXPECT_EQ(count->Fields()[0]->AsInteger(), 0);
}

} // namespace
} // namespace qm::test
