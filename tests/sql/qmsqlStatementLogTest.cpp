// The statement log and the cursor wrapper it writes through.

#include "SqlServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllStreams.h"
#include "sql/qmsrSystemStorage.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// Runs statements with the statement log switched on, off or pointed at a folder that is not
// there, and checks the codes returned and the rows left in the QueryLog table. The log is read
// back through the same cursor wrapper that the second fixture drives directly, on a small table
// with one integer and two memo fields. Path and logging switch are set on the shared SQL engine
// before a statement runs, and the log table is opened only after the runs have closed their
// statements.
class StatementLogTest : public SqlServerFixture
{
  protected:
    // Runs aText on a new statement; its result.
    uint32_t Run(const std::u16string& aText)
    {
        // Only the code of Exec is handed back unchecked, so a caller can run a statement that
        // must fail. Prepare and Close have to succeed even then: an error already raised by
        // Prepare would fail the test here.
        TqmSqlStatement* statement = NewStatement();
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u);
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        uint32_t code = statement->Exec(cursor, omNone, &reply);
        EXPECT_EQ(statement->Close(), 0u);
        return code;
    }

    // The log table of the folder, wrapped; nil when it cannot be opened.
    std::unique_ptr<TqmsdCursorWrapper, void (*)(TqmsdCursorWrapper*)>
    OpenTable(const std::u16string& aFolder, const std::u16string& aTable)
    {
        TqmServerDatabase* database = OpenDatabase(fSession, aFolder);
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(database->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 0, true), 0u)
            << Utf16ToUtf8(LastMessage());
        // The wrapper comes from qmNew, so the pointer carries qmFree as its deleter instead of
        // delete. A failed open is recorded without stopping the test and gives a null pointer,
        // which the caller must check before use.
        return {cursor ? qmNew<TqmsdCursorWrapper>(cursor, aTable, true) : nullptr,
                [](TqmsdCursorWrapper* aWrapper) { qmFree(aWrapper); }};
    }
};

TEST_F(StatementLogTest, EachExecutionLeavesOneFinishedRow)
{
    fFs.CreateDirectory(u"/log/");
    fSql->SetStmtLogPathName(u"/log/");
    fSql->SetStmtLogging(true);
    EXPECT_EQ(Run(u"#T 1000"), 0u);
    uint32_t failed = Run(u"#T 99999999999");
    EXPECT_NE(failed, 0u);
    // Copied before the log table is opened, because the second row must hold the message of this
    // failure.
    std::u16string failure = LastMessage();

    auto log = OpenTable(u"/log/", u"QueryLog");
    ASSERT_TRUE(log);
    int32_t count = 0;
    log->GetFieldCount(count);
    const char16_t* names[] = {u"LogID",    u"Finished", u"StartTime", u"EndTime",     u"AliasName",
                               u"UserName", u"Timeout",  u"ErrorCode", u"ErrorString", u"Query"};
    // Stops the test on any other count, since the loop below indexes names by the table's own
    // field count.
    ASSERT_EQ(count, 10);
    for (int32_t i = 0; i < count; ++i)
        EXPECT_EQ(log->_GetFieldName(i), names[i]);
    int32_t type = 0;
    log->GetFieldType(7, type);
    // The wrapper reports this field, ErrorCode at index 7, as the engine's type number plus 100.
    EXPECT_EQ(type, int32_t(qmtInt32) + 100);

    struct Row
    {
        int32_t code;
        std::u16string error, query;
    };
    const Row rows[] = {{0, u"", u"#T 1000"}, {int32_t(failed), failure, u"#T 99999999999"}};
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_FALSE(log->_Eof());
        // LogID starts at 1 and follows the order of execution. There is no _First before the
        // loop, so the wrapper must stand on the first row once opened.
        EXPECT_EQ(log->_GetFieldByName(u"LogID").AsInteger(), int32_t(i + 1));
        EXPECT_TRUE(log->_GetFieldByName(u"Finished").AsBoolean());
        // Not strictly greater, as a quick statement may start and end at the same time.
        EXPECT_GE(log->_GetFieldByName(u"EndTime").AsDate(), log->_GetFieldByName(u"StartTime").AsDate());
        EXPECT_EQ(log->_GetFieldByName(u"UserName").AsString(), u"tester");
        EXPECT_EQ(log->_GetFieldByName(u"ErrorCode").AsInteger(), rows[i].code);
        EXPECT_EQ(log->GetBlob(u"ErrorString"), rows[i].error);
        EXPECT_EQ(log->GetBlob(u"Query"), rows[i].query);
        log->_Next();
    }
    EXPECT_TRUE(log->_Eof());
}

TEST_F(StatementLogTest, OffOpensNothing)
{
    // The folder and path are ready but SetStmtLogging is not called, so logging being off is the
    // only reason for the folder to stay empty.
    fFs.CreateDirectory(u"/log/");
    fSql->SetStmtLogPathName(u"/log/");
    // The first statement brings the folder's shared catalogue and its session.
    EXPECT_EQ(Run(u"#T 1000"), 0u);
    int sessions = fEngine->SessionCount();
    EXPECT_EQ(Run(u"#T 1000"), 0u);
    EXPECT_EQ(fEngine->SessionCount(), sessions);
    EXPECT_TRUE(fFs.ListDirectory(u"/log/").empty());
}

TEST_F(StatementLogTest, AFolderThatCannotBeOpenedNeverFailsTheExecution)
{
    fSql->SetStmtLogPathName(u"/missing/");
    fSql->SetStmtLogging(true);
    EXPECT_EQ(Run(u"#T 1000"), 0u) << Utf16ToUtf8(LastMessage());
}

class CursorWrapperTest : public SqlServerFixture
{
  protected:
    void SetUp() override
    {
        SqlServerFixture::SetUp();
        TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
        dictionary->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
        dictionary->FieldsDescriptor()->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
        dictionary->FieldsDescriptor()->AddField(u"wide", u"", qmtBlobWideMemo, 0, 0, false);
        EXPECT_EQ(fDatabase->TableBuild(false, u"w", u"", dictionary, tsPersistent, false), 0u);
        qmFree(dictionary);
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(fDatabase->CursorOpen(cursor, u"w", u"", omReadWrite, smShared, 0, false), 0u);
        fWrapper = qmNew<TqmsdCursorWrapper>(cursor, u"w", true);
    }
    void TearDown() override
    {
        // Freed before the base class tears down the database its cursor was opened on.
        qmFreeAndNil(fWrapper);
        SqlServerFixture::TearDown();
    }
    void Add(int32_t aValue)
    {
        fWrapper->_Insert();
        fWrapper->_SetFieldByName(u"n", Variant(aValue));
        fWrapper->_Post();
    }
    TqmsdCursorWrapper* fWrapper = nullptr;
};

TEST_F(CursorWrapperTest, NavigationFlagsAndStates)
{
    fWrapper->_First();
    EXPECT_TRUE(fWrapper->_Bof());
    EXPECT_TRUE(fWrapper->_Eof());
    fWrapper->_Last();
    EXPECT_TRUE(fWrapper->_Bof());
    EXPECT_TRUE(fWrapper->_Eof());

    EXPECT_EQ(fWrapper->SetFieldByName(u"n", Variant(1)), qmE_UNEXPECTED) << "not in insert or edit";
    EXPECT_EQ(fWrapper->Insert(), 0);
    EXPECT_EQ(fWrapper->Insert(), qmE_UNEXPECTED) << "already inserting";
    // Takes back the pending insert; the three calls of Add can then begin their own, and the
    // count is 3, not 4.
    EXPECT_EQ(fWrapper->Cancel(), 0);
    for (int32_t i = 1; i <= 3; ++i)
        Add(i);
    EXPECT_EQ(fWrapper->_RecordCount(), 3u);
    fWrapper->_Last();
    // After _Last the end flag is set although the wrapper still stands on a readable row, the one
    // holding 3.
    EXPECT_TRUE(fWrapper->_Eof());
    EXPECT_FALSE(fWrapper->_Bof());
    EXPECT_EQ(fWrapper->_GetFieldByIndex(0).AsInteger(), 3);
    fWrapper->_First();
    EXPECT_FALSE(fWrapper->_Eof());
    // Field names are matched without regard to case: N finds n.
    EXPECT_EQ(fWrapper->_GetFieldByName(u"N").AsInteger(), 1);
    fWrapper->_Edit();
    fWrapper->_SetFieldByIndex(0, Variant(10));
    fWrapper->_Post();
    fWrapper->_First();
    EXPECT_EQ(fWrapper->_GetFieldByName(u"n").AsInteger(), 10);
    fWrapper->_Delete();
    EXPECT_EQ(fWrapper->_RecordCount(), 2u);
    fWrapper->_EmptyTable();
    EXPECT_TRUE(fWrapper->_Eof());
    EXPECT_EQ(fWrapper->_RecordCount(), 0u);
}

TEST_F(CursorWrapperTest, MemoBlobsAsText)
{
    fWrapper->_Insert();
    fWrapper->SetBlobValue(u"memo", u"");
    EXPECT_TRUE(fWrapper->_GetFieldByName(u"memo").IsNull()) << "an empty text leaves the field NULL";
    fWrapper->SetBlobValue(u"memo", u"a longer text");
    fWrapper->SetBlobValue(u"wide", u"広い文字");
    fWrapper->_Post();
    fWrapper->_First();
    EXPECT_EQ(fWrapper->GetBlob(u"memo"), u"a longer text");
    EXPECT_EQ(fWrapper->GetBlob(u"wide"), u"広い文字");
    fWrapper->_Edit();
    fWrapper->SetBlobValue(u"memo", u"short");
    fWrapper->_Post();
    fWrapper->_First();
    // Without truncation the 5 new characters would overwrite only the start of the old 13 and
    // read back as "shortger text".
    EXPECT_EQ(fWrapper->GetBlob(u"memo"), u"short") << "the BLOB was truncated to the new text";

    struct Case
    {
        const char16_t* field;
        uint32_t code;
    };
    // An unknown field name gives 10038, an existing field that is no BLOB gives 10000.
    for (Case c : {Case{u"none", 10038u}, Case{u"n", 10000u}})
    {
        try
        {
            fWrapper->GetBlob(c.field);
            ADD_FAILURE() << "no error";
        }
        catch (const EqmBaseException& error)
        {
            EXPECT_EQ(error.ErrorCode(), c.code);
        }
    }
}

} // namespace
} // namespace qm::sqltest
