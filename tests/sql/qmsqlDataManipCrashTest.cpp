// Power cuts at every sync point of a multi-row INSERT, a multi-row UPDATE and an explicit transaction
// of several statements: once a new process opens the folder again, each has happened whole or not at
// all.

#include "SqlDataManipTestSupport.h"

#include "storage/StorageTestSupport.h"

namespace qm::sqltest
{
namespace
{

using test::HookedFileSystem;
using test::LastMessage;
using test::qmCountSyncs;
using test::qmCutPowerAtSync;

class DataManipCrashTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        qmStartEngineUnits();
        qmStartConversionUnits();
    }
    static void TearDownTestSuite()
    {
        qmStopConversionUnits();
        qmStopEngineUnits();
    }

    // The engine of a new process with its SQL engine, one session and a database on the folder.
    void Start()
    {
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fEngine = qmNew<TqmServerEngine>(nullptr);
        fEngine->SetMaxRAM(16);
        fEngine->SetTempStoreSize(0);
        fEngine->SetSqlEngine(fSql);
        fEngine->Open();
        TqmAbstractSession* session = nullptr;
        TqmAbstractDatabase* database = nullptr;
        EXPECT_EQ(fEngine->SessionOpen(session, u"crash", u"", u"test", 20000), 0u);
        if (session)
            EXPECT_EQ(session->DatabaseOpen(database, u"Path", u"/db/", nullptr, omReadWrite, smShared, 0),
                      0u);
        fDb = static_cast<TqmServerDatabase*>(database);
    }
    void Stop()
    {
        test::StopFolderEngine(fEngine);
        qmFreeAndNil(fSql);
        fDb = nullptr;
    }

    uint32_t Run(const std::u16string& aText)
    {
        if (!fDb) return 1;
        TqmAbstractStatement* statement = nullptr;
        if (uint32_t code = fDb->StatementAlloc(statement, 0)) return code;
        uint32_t code = statement->Prepare(stQuery, aText, nullptr);
        TqmAbstractCursor* cursor = nullptr;
        if (code == 0) code = statement->Exec(cursor, omNone, nullptr);
        statement->Close();
        return code;
    }

    // a,b of every row of "t" in key order.
    std::u16string Rows()
    {
        TqmAbstractCursor* cursor = nullptr;
        if (!fDb || fDb->CursorOpen(cursor, u"t", u"", omReadOnly, smShared, 5000, false) != 0)
            return u"<" + LastMessage() + u">";
        std::u16string all;
        PqmByteArray buffer = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        while (cursor->RecordGetNext(qmltNoLock, buffer) == 0)
        {
            const Variant a = cursor->acGetFieldAsVariant(buffer, 1),
                          b = cursor->acGetFieldAsVariant(buffer, 2);
            all += (all.empty() ? u"" : u";") + a.AsString() + u"," + (b.IsNull() ? u"null" : b.AsString());
        }
        cursor->RecordBufferFree(buffer);
        qmFree(cursor);
        return all;
    }

    TqmServerEngine* fEngine = nullptr;
    TqmSqlEngine* fSql = nullptr;
    TqmServerDatabase* fDb = nullptr;
};

TEST_F(DataManipCrashTest, APowerCutAtEverySyncLeavesEachStatementWholeOrAbsent)
{
    // The folder with "t" of three rows and the catalogue a first statement makes.
    TestFileSystem prepared;
    prepared.CreateDirectory(u"/db/");
    {
        ScopedDefaultFileSystem scope(prepared);
        Start();
        ASSERT_EQ(fDb->TableBuild(false, u"t", u"", NewDataManipDictionary().get(), tsPersistent, false), 0u);
        ASSERT_EQ(Run(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, 30)"), 0u)
            << Utf16ToUtf8(LastMessage());
        Stop();
    }
    const std::u16string before = u"1,10;2,20;3,30";
    struct Case
    {
        const char16_t* sql;
        const char16_t* after;
    };
    const Case cases[] = {
        {u"INSERT INTO t (a, b) VALUES (4, 40), (5, 50), (6, 60)", u"1,10;2,20;3,30;4,40;5,50;6,60"},
        {u"UPDATE t SET b = b + 1", u"1,11;2,21;3,31"},
        {u"START TRANSACTION; INSERT INTO t (a) VALUES (9); UPDATE t SET b = 0 WHERE a = 1; "
         u"DELETE FROM t WHERE a = 2; COMMIT",
         u"1,0;3,30;9,null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.sql));
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool counting = false;
            HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
            ScopedDefaultFileSystem scope(hooked);
            Start();
            counting = true;
            ASSERT_EQ(Run(c.sql), 0u) << Utf16ToUtf8(LastMessage());
            counting = false;
            EXPECT_EQ(Rows(), c.after);
            Stop();
        }
        ASSERT_GT(syncs, 1u);
        for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
        {
            const uint64_t cutAt = cut / 2;
            const bool afterSync = cut % 2;
            SCOPED_TRACE(testing::Message() << "sync " << cutAt << (afterSync ? " after" : " before"));
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool armed = false;
            HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cutAt, afterSync, cut));
            ScopedDefaultFileSystem scope(hooked);
            Start();
            armed = true;
            const bool done = Run(c.sql) == 0;
            armed = false;
            Stop();
            if (done) fs.PowerCut();
            fs.Revive();

            Start();
            const std::u16string rows = Rows();
            EXPECT_TRUE(rows == before || rows == c.after) << Utf16ToUtf8(rows);
            if (done) EXPECT_EQ(rows, c.after) << "a statement that succeeded was durable";
            Stop();
        }
    }
}

} // namespace
} // namespace qm::sqltest
