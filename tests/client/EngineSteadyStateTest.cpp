// State that grows with the work and is never given back. A steady workload through the client
// components over the in-process engine and its SQL engine runs a few rounds to warm up and many more
// after: one-shot and prepared SELECTs with parameters, IN lists, joins and GROUP BY, a sorted result
// that spills out of the smallest cache (into memory, or into a temporary store); INSERT, UPDATE and
// DELETE alone and in transactions that commit or roll back, beside a snapshot transaction of a second
// session too; statements that fail; engine table cursors and table locks; table datasets scrolled,
// filtered, searched, edited, with BLOB streams and batch appends; live queries; a stored procedure;
// sessions that come and go, and folders served once; tables made and dropped under new names; a query
// and a table that live across rounds with new text, indexes and searches. The engine's memory manager,
// the process heap, the open file handles, the temporary and data files, the process's descriptors, the
// SQL engine's live statements, the temporary store in use, the folder's remembered table names and the
// open folders must end where they were after the warm-up, give or take a small fixed allowance.

#include "StudySqlEngine.h"

#include "client/qmdbQuery.h"
#include "client/qmdbStoredProc.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "sql/qmsqlEngine.h"
#include "storage/qmsrBufferManager.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qm::test
{
namespace
{

constexpr int32_t cItems = 240;
constexpr int32_t cGroups = 8;
// The folders nobody uses that the engine's cleanup leaves open.
constexpr int32_t cIdleFoldersKept = 16;

int64_t ProcessHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    return int64_t(mallinfo2().uordblks);
#endif
}

int64_t OpenDescriptors()
{
    int64_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// What a round may leave behind.
struct TFootprint
{
    int64_t EngineBytes = 0;
    int64_t HeapBytes = 0;
    int64_t Handles = 0;
    int64_t TempFiles = 0;
    int64_t DataFiles = 0;
    int64_t Descriptors = 0;
    int64_t Statements = 0;
    int64_t TempStoreInUse = 0;
    int64_t NamesKept = 0;
    int64_t Folders = 0;
};

// A workload: the one step of EngineSteadyStateTest::cSteps a round runs (the steps of the mix when
// empty), the size of the temporary store in MB, and whether bytes are compared (not for a step that
// makes new files every round, which the cache and the test's file system keep).
struct TWorkload
{
    std::string Steps;
    int32_t TempStore;
    bool Bytes = true;
};

void PrintTo(const TWorkload& aWorkload, std::ostream* aStream)
{
    *aStream << (aWorkload.Steps.empty() ? "the mix" : aWorkload.Steps) << ", temporary store "
             << aWorkload.TempStore << " MB";
}

class EngineSteadyStateTest : public StudySqlEngineTest, public ::testing::WithParamInterface<TWorkload>
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        // The smallest cache, so that the large result spills.
        fEngine->SetMaxRAM(1);
        fEngine->SetTempStoreSize(GetParam().TempStore);
        fDatabase->Open();
        Exec(u"CREATE TABLE items (id INTEGER, grp INTEGER, val INTEGER, name VARCHAR(24), note CLOB)");
        Exec(u"CREATE UNIQUE INDEX items_id ON items (id)");
        Exec(u"CREATE INDEX items_grp ON items (grp, val)");
        Exec(u"CREATE TABLE tags (item INTEGER, label NVARCHAR(16))");
        Exec(u"CREATE INDEX tags_item ON tags (item)");
        for (int32_t from = 1; from <= cItems; from += 60)
        {
            std::u16string items = u"INSERT INTO items (id, grp, val, name, note) VALUES ";
            std::u16string tags = u"INSERT INTO tags (item, label) VALUES ";
            for (int32_t id = from; id < from + 60; ++id)
            {
                items += (id > from ? u", (" : u"(") + IntToStr(id) + u", " + IntToStr(id % cGroups) + u", " +
                         IntToStr(id * 7 % 100) + u", 'name" + IntToStr(id) + u"', " +
                         (id % 3 ? u"NULL" : u"'note of " + IntToStr(id) + u"'") + u")";
                tags += (id > from ? u", (" : u"(") + IntToStr(id) + u", 'tag" + IntToStr(id % 5) + u"')";
            }
            Exec(items);
            Exec(tags);
        }
        // A second session on the same folder, for the snapshot transaction.
        ConnectSecond(fOtherSession, fOtherDatabase);
        Exec(u"CREATE PROCEDURE Above(IN lo INTEGER, OUT cnt INTEGER) READS SQL DATA BEGIN "
             u"SET cnt = (SELECT COUNT(*) FROM items WHERE val >= lo); "
             u"SELECT id, val FROM items WHERE val >= lo ORDER BY val, id; END");
        // The folder remembers the names of the tables changed last, up to a bound: filled up front, so that
        // its filling is not taken for growth.
        for (size_t i = 0; i < TqmServerFolder::cTableGenerationsKept; ++i)
            Folder()->IncrementStructureGeneration(u"filler" + IntToStr(int32_t(i)));
        // The engine keeps a number of folders nobody uses (and their tables open) until they are old: as
        // many visited up front.
        if (GetParam().Steps == "folders")
            for (int32_t i = 0; i <= cIdleFoldersKept; ++i)
                Visit(u"/idle" + IntToStr(i) + u"/", 0);
        fPrepared = Query(u"SELECT COUNT(*) AS n, SUM(val) AS total FROM items WHERE grp = :g AND val >= :v");
        fPrepared->Prepare();
        fLongQuery = Query(u"SELECT 1 FROM items");
        fLongTable = Table(u"items", u"tblLong");
    }
    void TearDown() override
    {
        fPrepared.reset();
        fLongQuery.reset();
        fLongTable.reset();
        fOtherDatabase.reset();
        fOtherSession.reset();
        StudySqlEngineTest::TearDown();
    }

    TOwned<TqmQuery> Query(const std::u16string& aText, TqmDatabase* aDatabase = nullptr)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetDatabase(aDatabase ? aDatabase : fDatabase.get());
        query->SQL().SetText(aText);
        return query;
    }
    void Exec(const std::u16string& aText, TqmDatabase* aDatabase = nullptr)
    {
        Query(aText, aDatabase)->ExecSQL();
    }
    // Reads every row of an open dataset forwards; the rows seen.
    static int32_t Walk(TDataSet& aDataSet)
    {
        int32_t rows = 0;
        for (aDataSet.First(); !aDataSet.Eof(); aDataSet.Next())
            ++rows;
        return rows;
    }
    int32_t Scalar(const std::u16string& aText, TqmDatabase* aDatabase = nullptr)
    {
        TOwned<TqmQuery> query = Query(aText, aDatabase);
        query->Open();
        return query->Fields().Fields(0)->AsInteger();
    }

    TqmServerFolder* Folder()
    {
        return static_cast<TqmServerDatabase*>(fDatabase->AbstractDatabase())->Folder();
    }
    int64_t LiveStatements()
    {
        std::lock_guard hold(fSql->StatementsPadlock());
        int64_t count = 0;
        for (TqmSqlStatement* statement = fSql->StatementsHead(); statement;
             statement = statement->sqsSqlEngineNext)
            ++count;
        return count;
    }
    TFootprint Measure()
    {
        TFootprint f;
        // The cleanup that the engine's timer runs, run now with the folders padlock held, so that no run of
        // the timer is midway while the counts are read; items this thread freed wait in its cache, counted
        // as allocated until they go back; the test file system keeps a counter for every path it was asked
        // about.
        std::lock_guard folders(fEngine->FoldersPadlock());
        fEngine->seCleanup();
        qmRequestMemoryCleanup();
        fFs.ResetCalls();
        TqmHeapStatus status;
        qmMemoryManagerProvider().GetHeapStatus(status);
        f.EngineBytes = int64_t(status.TotalAllocated);
        f.HeapBytes = ProcessHeapBytes();
        f.Handles = int64_t(fFs.OpenHandles());
        f.TempFiles = int64_t(fFs.ListDirectory(u"/tmp/").size());
        f.DataFiles = int64_t(fFs.ListDirectory(u"/study/").size());
        f.Descriptors = OpenDescriptors();
        f.Statements = LiveStatements();
        f.NamesKept = int64_t(Folder()->TableGenerationsKept());
        f.Folders = fEngine->FolderCount();
        if (TqmBaseTempStorage* store = fEngine->BufferManager()->TempStore())
            f.TempStoreInUse = store->InUse();
        return f;
    }

    // The steps of a round; each leaves the tables as they were.
    void OneShotSelects(int32_t aRound)
    {
        TOwned<TqmQuery> select =
            Query(u"SELECT id, name, note FROM items WHERE grp = :g AND val < :v ORDER BY val DESC, id");
        select->ParamByName(u"g")->SetAsInteger(aRound % cGroups);
        select->ParamByName(u"v")->SetAsInteger(50 + aRound % 40);
        select->Open();
        EXPECT_GT(Walk(*select), 0);
        select->Last();
        select->Prior();
        select.reset();

        // An IN list whose text changes every round.
        std::u16string in;
        for (int32_t i = 0; i < 12; ++i)
            in += (i ? u", " : u"") + IntToStr(1 + (aRound * 13 + i * 17) % cItems);
        EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM items WHERE id IN (" + in + u")"), 12);

        TOwned<TqmQuery> grouped = Query(
            u"SELECT i.grp, COUNT(*) AS n, MAX(t.label) AS top FROM items i JOIN tags t ON t.item = i.id "
            u"WHERE i.val >= :v GROUP BY i.grp ORDER BY 2 DESC");
        grouped->ParamByName(u"v")->SetAsInteger(aRound % 30);
        grouped->Open();
        EXPECT_EQ(Walk(*grouped), cGroups);
    }
    void PreparedSelect(int32_t aRound)
    {
        fPrepared->ParamByName(u"g")->SetAsInteger(aRound % cGroups);
        fPrepared->ParamByName(u"v")->SetAsInteger(aRound % 50);
        fPrepared->Open();
        EXPECT_GT(fPrepared->FieldByName(u"n")->AsInteger(), 0);
        fPrepared->Close();
    }
    // A sorted result larger than the cache, read back both ways.
    void SpillingResult(int32_t)
    {
        TqmBufferManager* cache = fEngine->BufferManager();
        const int64_t evicted = cache->CacheEvictions(cbsMapped) + cache->CacheEvictions(cbsAllocated);
        TOwned<TqmQuery> large =
            Query(u"SELECT a.id, b.id, a.name || '/' || b.name AS pair FROM items a JOIN "
                  u"items b ON a.grp = b.grp ORDER BY 3 DESC");
        large->Open();
        large->Last();
        for (int32_t i = 0; i < 50; ++i)
            large->Prior();
        large->First();
        large->MoveBy(400);
        EXPECT_GT(cache->CacheEvictions(cbsMapped) + cache->CacheEvictions(cbsAllocated), evicted);
        if (TqmBaseTempStorage* store = cache->TempStore(); store && GetParam().TempStore > 0)
            EXPECT_GT(store->InUse(), 0) << "the result's blocks went to the temporary store";
    }
    void ChangesAlone(int32_t aRound)
    {
        const std::u16string spare = IntToStr(10000 + aRound);
        Exec(u"INSERT INTO items (id, grp, val, name, note) VALUES (" + spare + u", " +
             IntToStr(aRound % cGroups) + u", 1, 'spare', 'a note that comes and goes')");
        Exec(u"UPDATE items SET val = val + 1, note = 'changed " + IntToStr(aRound) + u"' WHERE id = " +
             spare);
        Exec(u"DELETE FROM items WHERE id = " + spare);
    }
    void Transactions(int32_t aRound)
    {
        const std::u16string group = IntToStr(aRound % cGroups);
        const std::u16string spare = IntToStr(10000 + aRound);
        fDatabase->StartTransaction();
        Exec(u"UPDATE items SET name = 'gone' WHERE grp = " + group);
        Exec(u"INSERT INTO tags (item, label) SELECT id, 'extra' FROM items WHERE grp = " + group);
        Exec(u"DELETE FROM items WHERE val < 20");
        fDatabase->Rollback();
        fDatabase->StartTransaction();
        Exec(u"UPDATE items SET val = val + 100 WHERE grp = " + group);
        Exec(u"INSERT INTO tags (item, label) VALUES (" + spare + u", 'passing')");
        Exec(u"UPDATE items SET val = val - 100 WHERE grp = " + group);
        Exec(u"DELETE FROM tags WHERE item = " + spare);
        fDatabase->Commit();
    }
    // The other session's snapshot transaction sees the table as it was while this one commits.
    void BesideASnapshot(int32_t aRound)
    {
        const std::u16string group = IntToStr(aRound % cGroups);
        fOtherDatabase->StartTransaction(true);
        const int32_t before = Scalar(u"SELECT SUM(val) FROM items", fOtherDatabase.get());
        Exec(u"UPDATE items SET val = val + 1 WHERE grp = " + group);
        EXPECT_EQ(Scalar(u"SELECT SUM(val) FROM items", fOtherDatabase.get()), before);
        fOtherDatabase->Commit();
        Exec(u"UPDATE items SET val = val - 1 WHERE grp = " + group);
    }
    void EngineCursor(int32_t)
    {
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(fDatabase->AbstractDatabase()->CursorOpen(cursor, u"items", u"", omReadWrite, smShared,
                                                            5000, false),
                  0u);
        EXPECT_EQ(cursor->SwitchToIndex(u"items_grp", -1, false), 0u);
        PqmByteArray record = cursor->RecordBufferAlloc();
        EXPECT_EQ(cursor->SetToBegin(), 0u);
        for (int32_t i = 0; i < 20; ++i)
            EXPECT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
        EXPECT_EQ(cursor->SetToEnd(), 0u);
        EXPECT_EQ(cursor->RecordGetPrior(qmltNoLock, record), 0u);
        cursor->RecordBufferFree(record);
        qmFreeAndNil(cursor);
    }
    void TableDataSet(int32_t aRound)
    {
        const int32_t spare = 10000 + aRound;
        TOwned<TqmTable> table = Table(u"items", u"tblItems");
        table->SetIndexName(u"items_id");
        table->Open();
        table->First();
        table->MoveBy(30);
        table->Last();
        table->Prior();
        ASSERT_TRUE(table->FindKey({Variant(int32_t(1 + aRound % cItems))}));
        table->Edit();
        table->FieldByName(u"note")->SetAsString(u"seen in round " + IntToStr(aRound));
        table->Post();
        table->Append();
        table->FieldByName(u"id")->SetAsInteger(spare);
        table->FieldByName(u"grp")->SetAsInteger(aRound % cGroups);
        table->FieldByName(u"name")->SetAsString(u"appended");
        table->Post();
        ASSERT_TRUE(table->FindKey({Variant(spare)}));
        table->Delete();
        table->SetRange({Variant(int32_t(10))}, {Variant(int32_t(40))});
        EXPECT_EQ(Walk(*table), 31);
        table->CancelRange();
        table->Close();
    }
    void LiveQuery(int32_t aRound)
    {
        TOwned<TqmQuery> live =
            Query(u"SELECT id, name, val FROM items WHERE grp = " + IntToStr(aRound % cGroups));
        live->SetRequestLive(true);
        live->Open();
        ASSERT_TRUE(live->CanModify());
        live->First();
        live->Edit();
        live->FieldByName(u"name")->SetAsString(u"live" + IntToStr(aRound));
        live->Post();
        live->Next();
        live->Close();
    }
    // Statements that fail: a syntax error, a missing table and column, a key taken twice inside a
    // transaction that then rolls back.
    void Failures(int32_t aRound)
    {
        const std::u16string spare = IntToStr(10000 + aRound);
        EXPECT_THROW(Exec(u"SELEKT id FROM items"), EqmDatabaseError);
        EXPECT_THROW(Exec(u"SELECT id FROM missing" + spare), EqmDatabaseError);
        TOwned<TqmQuery> bad = Query(u"SELECT id FROM items WHERE nosuch = :p");
        bad->ParamByName(u"p")->SetAsInteger(aRound);
        EXPECT_THROW(bad->Open(), EqmDatabaseError);
        bad.reset();
        fDatabase->StartTransaction();
        Exec(u"INSERT INTO items (id, grp, val, name) VALUES (" + spare + u", 0, 0, 'twice')");
        EXPECT_THROW(Exec(u"INSERT INTO items (id, grp, val, name) VALUES (" + spare + u", 0, 0, 'twice')"),
                     EqmDatabaseError);
        fDatabase->Rollback();
    }
    // A table dataset filtered by an expression and by a routine, searched with Locate and Lookup.
    void Searches(int32_t aRound)
    {
        TOwned<TqmTable> table = Table(u"items", u"tblSearch");
        table->Open();
        table->SetFilter(u"grp = " + IntToStr(aRound % cGroups) + u" and val > 10");
        table->SetFiltered(true);
        EXPECT_GT(Walk(*table), 0);
        table->SetFiltered(false);
        table->SetOnFilterRecord([](TDataSet& aDataSet, bool& aAccept)
                                 { aAccept = aDataSet.FieldByName(u"val")->AsInteger() % 3 == 0; });
        table->SetFiltered(true);
        EXPECT_GT(Walk(*table), 0);
        table->SetFiltered(false);
        EXPECT_TRUE(table->Locate(u"name", Variant(u"name" + IntToStr(1 + aRound % cItems)), {}));
        EXPECT_EQ(table->Lookup(u"id", Variant(int32_t(7)), u"name").AsString(), u"name7");
        table->Close();
    }
    // A large memo written and read through BLOB streams, then put back.
    void Blobs(int32_t aRound)
    {
        TOwned<TqmTable> table = Table(u"items", u"tblBlobs");
        table->SetIndexName(u"items_id");
        table->Open();
        ASSERT_TRUE(table->FindKey({Variant(int32_t(2 + aRound % 40))}));
        const std::string text(20000 + size_t(aRound) * 10, char('a' + aRound % 26));
        table->Edit();
        {
            std::unique_ptr<TStream> stream(table->CreateBlobStream(table->FieldByName(u"note"), bmWrite));
            stream->WriteBuffer(text.data(), int64_t(text.size()));
        }
        table->Post();
        {
            std::unique_ptr<TStream> stream(table->CreateBlobStream(table->FieldByName(u"note"), bmRead));
            EXPECT_EQ(stream->Size(), int64_t(text.size()));
            std::string back(text.size(), '\0');
            stream->ReadBuffer(back.data(), int64_t(back.size()));
            EXPECT_EQ(back, text);
        }
        table->Edit();
        table->FieldByName(u"note")->Clear();
        table->Post();
        table->Close();
    }
    // A session of its own comes, reads and writes, and goes.
    void Sessions(int32_t aRound) { Visit(u"/study/", aRound); }
    // Folders served once: every round makes new files, so that only what is counted is compared.
    void NewFolders(int32_t aRound) { Visit(u"/visit" + IntToStr(aRound) + u"/", aRound); }
    void Visit(const std::u16string& aFolder, int32_t aRound)
    {
        const bool own = aFolder != u"/study/";
        if (own) fFs.CreateDirectory(aFolder);
        TOwned<TqmSession> session(qmNew<TqmSession>(nullptr));
        session->SetName(u"qmSessionVisit");
        session->SetServerEngine(fEngine.get());
        session->SetPassword(u"qatil4738");
        TOwned<TqmDatabase> database(qmNew<TqmDatabase>(nullptr));
        database->SetName(u"qmDatabaseVisit");
        database->SetSession(session.get());
        database->SetAliasPath(aFolder);
        database->Open();
        if (own) Exec(u"CREATE TABLE items (id INTEGER, grp INTEGER, val INTEGER)", database.get());
        EXPECT_EQ(
            Scalar(u"SELECT COUNT(*) FROM items WHERE grp = " + IntToStr(aRound % cGroups), database.get()),
            own ? 0 : cItems / cGroups);
        database->StartTransaction();
        Exec(u"UPDATE items SET val = val WHERE id = 1", database.get());
        database->Commit();
        database->Close();
    }
    // Tables made under a new name every round and dropped again: a plain one, a global temporary one,
    // and a local temporary one, which lives as long as the script that makes it.
    void ScratchTables(int32_t aRound)
    {
        const std::u16string fill = u" (id, name) SELECT id, name FROM items WHERE grp = 1";
        for (const std::u16string& name : {u"work" + IntToStr(aRound), u"###work" + IntToStr(aRound)})
        {
            Exec((name.starts_with(u"#") ? u"CREATE GLOBAL TEMPORARY TABLE " : u"CREATE TABLE ") + name +
                 u" (id INTEGER, name VARCHAR(24))");
            Exec(u"INSERT INTO " + name + fill);
            EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM " + name), cItems / cGroups);
            Exec(u"DROP TABLE " + name);
        }
        const std::u16string local = u"#work" + IntToStr(aRound);
        EXPECT_EQ(Scalar(u"CREATE LOCAL TEMPORARY TABLE " + local + u" (id INTEGER, name VARCHAR(24));\r\n" +
                         u"INSERT INTO " + local + fill + u";\r\nSELECT COUNT(*) FROM " + local),
                  cItems / cGroups);
    }
    // Record locks taken and given back by an edit that is cancelled, a table lock by a transaction
    // with its table, and an engine cursor's own table lock.
    void Locks(int32_t aRound)
    {
        TOwned<TqmTable> table = Table(u"items", u"tblLocks");
        table->SetIndexName(u"items_id");
        table->Open();
        ASSERT_TRUE(table->FindKey({Variant(int32_t(1 + aRound % cItems))}));
        table->Edit();
        table->FieldByName(u"name")->SetAsString(u"never");
        table->Cancel();
        TqmTable* tables[] = {table.get()};
        fDatabase->StartTransactionWith(tables);
        table->Edit();
        table->FieldByName(u"val")->SetAsInteger(table->FieldByName(u"val")->AsInteger());
        table->Post();
        fDatabase->Commit();
        table->Close();

        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(fDatabase->AbstractDatabase()->CursorOpen(cursor, u"items", u"", omReadWrite, smShared,
                                                            5000, false),
                  0u);
        EXPECT_EQ(cursor->TableLockAcquire(qmltReadLock), 0u);
        EXPECT_EQ(cursor->TableLockRelease(qmltReadLock, true), 0u);
        qmFreeAndNil(cursor);
    }
    // Rows added in a batch and deleted again.
    void Batch(int32_t aRound)
    {
        TOwned<TqmTable> table = Table(u"tags", u"tblBatch");
        table->Open();
        table->BeginBatchAppend(1 << 16);
        for (int32_t i = 0; i < 40; ++i)
        {
            table->Append();
            table->FieldByName(u"item")->SetAsInteger(20000 + i);
            table->FieldByName(u"label")->SetAsString(u"batch" + IntToStr(aRound));
            table->Post();
        }
        table->EndBatchAppend();
        table->Close();
        Exec(u"DELETE FROM tags WHERE item >= 20000");
    }
    // A stored procedure with a result set, prepared once and run, and run directly.
    void Routine(int32_t aRound)
    {
        TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
        proc->SetName(u"spAbove");
        proc->SetDatabase(fDatabase.get());
        proc->SetStoredProcName(u"Above");
        if (aRound % 2) proc->Prepare();
        if (proc->Params().Count() == 0) proc->RefreshParam();
        proc->ParamByName(u"lo")->SetAsInteger(aRound % 90);
        proc->Open();
        EXPECT_GE(Walk(*proc), 0);
        proc->Close();
        proc->ExecProc();
        EXPECT_GE(proc->ParamByName(u"cnt")->AsInteger(), 0);
    }

    // Components that live across rounds: a logged query whose text changes every round, a table whose index,
    // range and searches change, and the database's own one-shot statements.
    void LongLived(int32_t aRound)
    {
        fLongQuery->SQL().SetText(u"#L+\r\nSELECT id, val FROM items WHERE grp = :g AND id IN (" +
                                  IntToStr(1 + aRound % cItems) + u", " + IntToStr(2 + aRound % cItems) +
                                  u") OR val = :v");
        fLongQuery->ParamByName(u"g")->SetAsInteger(aRound % cGroups);
        fLongQuery->ParamByName(u"v")->SetAsInteger(aRound % 100);
        if (aRound % 2) fLongQuery->Prepare();
        fLongQuery->Open();
        EXPECT_GT(fLongQuery->Log().Count(), 0);
        EXPECT_GE(Walk(*fLongQuery), 0);
        fLongQuery->Close();

        fLongTable->SetIndexName(aRound % 2 ? u"items_id" : u"items_grp");
        fLongTable->Open();
        EXPECT_TRUE(fLongTable->Locate(aRound % 2 ? u"name" : u"id;grp",
                                       aRound % 2
                                           ? Variant(u"name" + IntToStr(1 + aRound % cItems))
                                           : Variant::FromArray({Variant(int32_t(9)), Variant(int32_t(1))}),
                                       {}));
        EXPECT_FALSE(fLongTable->Lookup(u"val", Variant(int32_t(7 * 9 % 100)), u"id").IsNull());
        fLongTable->SetFilter(u"val < " + IntToStr(10 + aRound % 50));
        fLongTable->SetFiltered(aRound % 3 == 0);
        EXPECT_GT(Walk(*fLongTable), 0);
        fLongTable->SetFiltered(false);
        fLongTable->Close();

        fDatabase->ExecQuery(u"UPDATE tags SET label = label WHERE item = :n",
                             {TqmConstArg(int32_t(aRound + 5))});
    }

    void Round(int32_t aRound)
    {
        for (const auto& step : cSteps)
            if (GetParam().Steps == step.Name || (GetParam().Steps.empty() && step.InMix))
                (this->*step.Run)(aRound);
    }

    struct TStep
    {
        std::string Name;
        void (EngineSteadyStateTest::*Run)(int32_t);
        bool InMix;
    };
    static inline const TStep cSteps[] = {
        {"selects", &EngineSteadyStateTest::OneShotSelects, true},
        {"prepared", &EngineSteadyStateTest::PreparedSelect, true},
        {"spill", &EngineSteadyStateTest::SpillingResult, true},
        {"changes", &EngineSteadyStateTest::ChangesAlone, true},
        {"transactions", &EngineSteadyStateTest::Transactions, true},
        {"snapshot", &EngineSteadyStateTest::BesideASnapshot, true},
        {"cursor", &EngineSteadyStateTest::EngineCursor, true},
        {"table", &EngineSteadyStateTest::TableDataSet, true},
        {"live", &EngineSteadyStateTest::LiveQuery, true},
        {"failures", &EngineSteadyStateTest::Failures, true},
        {"searches", &EngineSteadyStateTest::Searches, true},
        {"blobs", &EngineSteadyStateTest::Blobs, true},
        {"sessions", &EngineSteadyStateTest::Sessions, true},
        {"scratch", &EngineSteadyStateTest::ScratchTables, true},
        {"locks", &EngineSteadyStateTest::Locks, true},
        {"batch", &EngineSteadyStateTest::Batch, true},
        {"routine", &EngineSteadyStateTest::Routine, true},
        {"longlived", &EngineSteadyStateTest::LongLived, true},
        {"folders", &EngineSteadyStateTest::NewFolders, false},
    };

    TOwned<TqmSession> fOtherSession;
    TOwned<TqmDatabase> fOtherDatabase;
    TOwned<TqmQuery> fPrepared;
    TOwned<TqmQuery> fLongQuery;
    TOwned<TqmTable> fLongTable;
};

TEST_P(EngineSteadyStateTest, WarmRoundsLeaveNothingBehind)
{
    constexpr int32_t cWarmUp = 3;
    constexpr int32_t cRounds = 12;
    for (int32_t round = 0; round < cWarmUp; ++round)
        ASSERT_NO_FATAL_FAILURE(Round(round));
    std::vector<TFootprint> seen;
    seen.reserve(cRounds);
    const TFootprint warm = Measure();
    for (int32_t round = cWarmUp; round < cWarmUp + cRounds; ++round)
    {
        ASSERT_NO_FATAL_FAILURE(Round(round));
        seen.push_back(Measure());
    }
    std::string trail;
    for (const TFootprint& f : seen)
        trail += "engine " + std::to_string(f.EngineBytes - warm.EngineBytes) + " heap " +
                 std::to_string(f.HeapBytes - warm.HeapBytes) + " handles " + std::to_string(f.Handles) +
                 " temp files " + std::to_string(f.TempFiles) + " data files " + std::to_string(f.DataFiles) +
                 " descriptors " + std::to_string(f.Descriptors) + " statements " +
                 std::to_string(f.Statements) + " temp store " + std::to_string(f.TempStoreInUse) +
                 " names kept " + std::to_string(f.NamesKept) + " folders " + std::to_string(f.Folders) +
                 "\n";
    const TFootprint& end = seen.back();
    if (GetParam().Bytes)
    {
        EXPECT_LE(end.EngineBytes - warm.EngineBytes, 1024) << trail;
        EXPECT_LE(end.HeapBytes - warm.HeapBytes, 1024) << trail;
    }
    EXPECT_LE(end.Handles, warm.Handles) << trail;
    EXPECT_LE(end.TempFiles, warm.TempFiles) << trail;
    EXPECT_LE(end.DataFiles, warm.DataFiles) << trail;
    EXPECT_LE(end.Descriptors, warm.Descriptors) << trail;
    EXPECT_LE(end.Statements, warm.Statements) << trail;
    EXPECT_LE(end.TempStoreInUse, warm.TempStoreInUse) << trail;
    EXPECT_LE(end.NamesKept, warm.NamesKept) << trail;
    EXPECT_LE(end.Folders, warm.Folders) << trail;
}

const TWorkload cWorkloads[] = {
    {"", 0},
    {"", 8},
    // The folder once remembered every table name it had seen built or dropped.
    {"scratch", 0},
    // The SQL engine once kept every folder it had served open, with the tables of its catalogue.
    {"folders", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Workloads, EngineSteadyStateTest, ::testing::ValuesIn(cWorkloads),
                         [](const ::testing::TestParamInfo<TWorkload>& aInfo)
                         {
                             std::string name = aInfo.param.Steps.empty() ? "all" : aInfo.param.Steps;
                             return name + (aInfo.param.TempStore > 0 ? "_tempstore" : "");
                         });

} // namespace
} // namespace qm::test
