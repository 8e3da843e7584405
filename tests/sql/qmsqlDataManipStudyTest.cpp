// The study program's updates through the statement interface on generated study data: each changes the
// one question it names, and nothing else.

#include "SqlDataManipTestSupport.h"
#include "SqlStudyStatements.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "platform/DateTime.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

namespace qm::sqltest
{
namespace
{

// Runs the study program's own update statements against generated study tables. A client session
// and database on the fixture's engine create and fill the tables; the fixture's database and
// proxy are then switched to that folder, so the inherited helpers prepare, run and read there.
// The test reads the question rows before an update, works out the expected text from them, and
// compares it with what is read afterwards.
class StudyUpdateTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        // The base set-up comes first because the engine, session and proxy used below come from
        // it.
        DataManipFixture::SetUp();
        fFs.CreateDirectory(u"/study/");
        fClientSession = qmNew<TqmSession>(nullptr);
        fClientSession->SetName(u"qmSession1");
        // Both sessions share one engine, so the tables made through the client are the ones the
        // fixture's session opens later.
        fClientSession->SetServerEngine(fEngine);
        fClientDatabase = qmNew<TqmDatabase>(nullptr);
        fClientDatabase->SetName(u"qmDatabase1");
        fClientDatabase->SetSession(fClientSession);
        fClientDatabase->SetAliasPath(u"/study");
        study::CreateStudyTables(*fClientDatabase);
        study::GenerateStudyData(*fClientDatabase, 48, {40, 300, 12});
        // The statements and the read-back run on the study folder.
        ReleaseDatabaseProxy(fProxy);
        // A proxy belongs to one database, so the earlier one is released first and a new one is
        // acquired for the study database.
        fDatabase = OpenDatabase(fSession, u"/study/");
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    }
    void TearDown() override
    {
        // Statements go before the databases they are bound to, the client database before its
        // session, and the base fixture's objects last.
        fStatements.clear();
        qmFreeAndNil(fClientDatabase);
        qmFreeAndNil(fClientSession);
        DataManipFixture::TearDown();
    }

    static std::u16string Statement(const std::string& aName)
    {
        for (const TStatement& statement : FixedStatements())
            if (statement.Name == aName) return statement.Text;
        // A misspelt name is recorded as a failure without stopping, since a function that returns
        // a value cannot use ASSERT. The caller gets an empty text.
        ADD_FAILURE() << aName;
        return u"";
    }
    // The question rows as "id:field", with one row's field replaced.
    std::u16string Expected(const std::u16string& aRows, const std::u16string& aId,
                            const std::u16string& aValue)
    {
        std::u16string result;
        // With "1,x;2,y" the first pass takes "1,x" and moves to 4; the second takes "2,y" and
        // moves to 8, past the size of 7, which ends the loop.
        for (size_t start = 0; start <= aRows.size();)
        {
            size_t end = aRows.find(u';', start);
            if (end == std::u16string::npos) end = aRows.size();
            std::u16string row = aRows.substr(start, end - start);
            // The id is compared up to the comma, so 17 does not match 170. Without a matching row
            // the text comes back unchanged.
            if (row.substr(0, row.find(u',')) == aId) row = aId + u"," + aValue;
            result += (result.empty() ? u"" : u";") + row;
            start = end + 1;
        }
        return result;
    }

    TqmSession* fClientSession = nullptr;
    TqmDatabase* fClientDatabase = nullptr;
};

TEST_F(StudyUpdateTest, TheStudyUpdatesByIdChangeOneRowEach)
{
    const std::u16string id = u"17";
    struct Case
    {
        // The value is what is bound, and shown is how the read-back prints it; they differ for
        // the date.
        std::string name;
        const char16_t* field;
        TqmSqlParamDesc value;
        std::u16string shown;
    };
    const Case cases[] = {
        {"window/judgement update", u"hantei", Param(qmtWideString, Variant(kWrong)), kWrong},
        {"window/mark update", u"ckmark", Param(qmtWideString, Variant(kMarked)), kMarked},
        {"window/study date update", u"study_date",
         Param(qmtDate, Variant::FromDate(EncodeDate(2026, 12, 13))), u"2026/12/13"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so no case depends on what an earlier one changed.
        const std::u16string before = Rows(std::u16string(u"id,") + c.field, study::cQuestionTable);
        TqmSqlStatement* statement = Prepared(Statement(c.name));
        // Parameters are bound by position: the new value first, then the id.
        TRun run = Run(statement, {c.value, Param(qmtDouble, Variant(17.0))});
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, 1);
        EXPECT_EQ(run.RecordsRead, 1) << "the id's index finds the row";
        // The whole table is compared, so a change to this field in another row would show as
        // well.
        EXPECT_EQ(Rows(std::u16string(u"id,") + c.field, study::cQuestionTable),
                  Expected(before, id, c.shown));
        // The same prepared statement for an id that is not there changes nothing.
        run = Run(statement, {c.value, Param(qmtDouble, Variant(4711.0))});
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        // An id without a row is no error: the code stays 0 and only the count tells.
        EXPECT_EQ(run.RowsAffected, 0);
    }
}

} // namespace
} // namespace qm::sqltest
