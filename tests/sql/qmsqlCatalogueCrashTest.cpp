// Power cuts at every sync point of the catalogue's creation by a folder's first statement: after the
// folder is opened again by a new process, the next statement succeeds and finds the four tables whole.

#include "SqlServerTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

using test::HookedFileSystem;
using test::LastMessage;
using test::qmCountSyncs;
using test::qmCutPowerAtSync;

class CatalogueCrashTest : public ::testing::Test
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

    // The engine of a new process, with its SQL engine, one session and a database on the folder.
    void Start()
    {
        fSql = qmNew<TTestSqlEngine>(nullptr);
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
    }

    // One statement on the folder; its code.
    uint32_t Run()
    {
        if (!fDb) return 1;
        TqmAbstractStatement* statement = nullptr;
        if (uint32_t code = fDb->StatementAlloc(statement, 0)) return code;
        uint32_t code = statement->Prepare(stQuery, u"#T 1000", nullptr);
        TqmAbstractCursor* cursor = nullptr;
        if (code == 0) code = statement->Exec(cursor, omNone, nullptr);
        statement->Close();
        return code;
    }

    // Every catalogue table opens with the system password.
    void ExpectTablesWhole()
    {
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
        {
            TqmAbstractCursor* cursor = nullptr;
            EXPECT_EQ(fDb->CursorOpen(cursor, qmSqlCatalogueTableName(TqmSqlCatalogueKind(kind)),
                                      qmSqlSystemPassword, omReadOnly, smShared, 5000, true),
                      0u)
                << Utf16ToUtf8(LastMessage());
            if (!cursor) continue;
            uint32_t count = 1;
            EXPECT_EQ(cursor->GetRecordCount(count, false), 0u);
            EXPECT_EQ(count, 0u);
            qmFree(cursor);
        }
    }

    TqmServerEngine* fEngine = nullptr;
    TTestSqlEngine* fSql = nullptr;
    TqmServerDatabase* fDb = nullptr;
};

TEST_F(CatalogueCrashTest, APowerCutAtEverySyncOfTheCreationLeavesAFolderThatWorks)
{
    TestFileSystem prepared;
    prepared.CreateDirectory(u"/db/");
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        bool counting = false;
        HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
        ScopedDefaultFileSystem scope(hooked);
        Start();
        counting = true;
        ASSERT_EQ(Run(), 0u) << Utf16ToUtf8(LastMessage());
        counting = false;
        Stop();
    }
    ASSERT_GT(syncs, 3u);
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
        const bool done = Run() == 0;
        armed = false;
        Stop();
        if (done) fs.PowerCut();
        fs.Revive();

        Start();
        EXPECT_EQ(Run(), 0u) << Utf16ToUtf8(LastMessage());
        ExpectTablesWhole();
        Stop();
    }
}

} // namespace
} // namespace qm::sqltest
