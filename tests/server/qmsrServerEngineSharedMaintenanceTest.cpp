// Table maintenance while other sessions of the same folder use the table: a seeded interleaving of
// two working sessions (cursors, transactions, record locks, uncommitted changes) and one session that
// packs, backs up, rebuilds indexes, empties, deletes and renames, all driven from one thread and
// checked against a model of the committed rows and of each session's own changes.

#include "server/MaintenanceTestSupport.h"

#include "conversion/qmsdTableMapperDescriptor.h"
#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace qm::test
{
namespace
{

constexpr uint32_t cCannotOpenExclusive = qmCannotOpenExclusiveErrorCode;
constexpr uint32_t cTableOpen = 10031;
constexpr uint32_t cEndOfCursor = 8706;
constexpr uint32_t cTableReadOnly = 10763;

// What a step meets when another session holds what it needs: a deadlock, or a wait for a record, a
// table or a table link that ran out of time.
bool LockRefusal(uint32_t aCode)
{
    return aCode == 10255 || aCode == 10241 || aCode == 10245 || aCode == 10249 || aCode == 10258;
}

struct TValue
{
    std::u16string Name;
    int32_t Size = 0;
    bool operator==(const TValue&) const = default;
};
using TRows = std::map<int32_t, TValue>;

// A working session: its database on /db/, at most one cursor on the table, its transaction and the
// changes it made there that nobody else sees yet.
struct TWorker
{
    TqmServerSession* Session = nullptr;
    TqmServerDatabase* Db = nullptr;
    TqmAbstractCursor* Cursor = nullptr;
    bool InTransaction = false;
    bool Snapshot = false;
    // A snapshot holds the rows as they were when the transaction first read the table.
    bool Frozen = false;
    // The rows as the session sees them inside its transaction (the committed rows outside one).
    std::optional<TRows> Pending;
    // Ids this session changed inside its transaction.
    std::set<int32_t> Touched;
    bool HoldsRecordLock = false;
    // The transaction surely holds the table (a step on it succeeded), or may hold it (a step on it
    // was refused).
    bool Used = false;
    bool MaybeUsed = false;
};

class SharedMaintenanceTest : public MaintenanceFixture
{
  protected:
    static constexpr const char16_t* cTable = u"parts";
    static constexpr uint32_t cTimeout = 50;

    void SetUp() override
    {
        MaintenanceFixture::SetUp();
        BuildTable();
        for (TWorker& worker : fWorkers)
        {
            worker.Session = OpenSession(u"worker", cTimeout);
            worker.Db = OpenDatabase(worker.Session, u"/db/");
        }
        fKeeper = OpenSession(u"keeper", cTimeout);
        fKeeperDb = OpenDatabase(fKeeper, u"/db/");
        fBackupDb = OpenDatabase(fKeeper, u"/other/");
    }
    void TearDown() override
    {
        for (TWorker& worker : fWorkers)
        {
            qmFreeAndNil(worker.Cursor);
            qmFreeAndNil(worker.Session);
        }
        qmFreeAndNil(fKeeper);
        MaintenanceFixture::TearDown();
    }

    void BuildTable()
    {
        TDictionaryPtr dict = PartsDictionary(false);
        ASSERT_EQ(fDb->TableBuild(false, cTable, u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
    }

    static std::vector<TRow> AsTable(const TRows& aRows)
    {
        std::vector<TRow> rows;
        for (const auto& [id, value] : aRows)
            rows.push_back({IntToStr(int64_t(id)), value.Name, IntToStr(int64_t(value.Size))});
        return rows;
    }

    // The rows the worker sees: its own view inside a transaction, else the committed rows.
    const TRows& View(const TWorker& aWorker) const
    {
        return aWorker.Pending ? *aWorker.Pending : fCommitted;
    }

    // A committed change of aId: the committed rows take it, and so does every other session's view
    // inside a transaction that did not change that row itself and holds no snapshot yet.
    void Publish(int32_t aId, const std::optional<TValue>& aAfter, const TWorker* aBy)
    {
        auto apply = [&](TRows& aRows)
        {
            if (aAfter)
                aRows[aId] = *aAfter;
            else
                aRows.erase(aId);
        };
        apply(fCommitted);
        for (TWorker& other : fWorkers)
            if (&other != aBy && other.Pending && !(other.Snapshot && other.Frozen) &&
                !other.Touched.count(aId))
                apply(*other.Pending);
    }

    bool OthersHaveCursor() const
    {
        return std::any_of(std::begin(fWorkers), std::end(fWorkers),
                           [](const TWorker& w) { return w.Cursor; });
    }
    bool OthersInTransaction() const
    {
        return std::any_of(std::begin(fWorkers), std::end(fWorkers),
                           [](const TWorker& w) { return w.InTransaction; });
    }
    // A snapshot reads the blocks as they were and takes no lock that keeps changes out: only the
    // operations that close or replace the table wait for it.
    bool OthersHoldTable(bool aSnapshotsToo) const
    {
        return std::any_of(std::begin(fWorkers), std::end(fWorkers),
                           [&](const TWorker& w)
                           { return w.InTransaction && w.Used && (aSnapshotsToo || !w.Snapshot); });
    }
    bool OthersMayHoldTable() const
    {
        return std::any_of(std::begin(fWorkers), std::end(fWorkers),
                           [](const TWorker& w) { return w.InTransaction && (w.Used || w.MaybeUsed); });
    }
    // A step of aWorker on the table ended with aResult.
    static void Used(TWorker& aWorker, uint32_t aResult)
    {
        if (!aWorker.InTransaction) return;
        (aResult == 0 ? aWorker.Used : aWorker.MaybeUsed) = true;
    }

    uint32_t EnsureCursor(TWorker& aWorker)
    {
        if (aWorker.Cursor) return 0;
        const uint32_t result =
            aWorker.Db->CursorOpen(aWorker.Cursor, cTable, u"", omReadWrite, smShared, cTimeout, false);
        if (result == 0)
        {
            EXPECT_EQ(aWorker.Cursor->SwitchToIndex(u"ById", -1, false), 0u);
        }
        return result;
    }

    // Every row the cursor reads in id order; nullopt with aCode when a read fails.
    std::optional<TRows> ReadAll(TqmAbstractCursor* aCursor, uint32_t& aCode)
    {
        TRows rows;
        aCode = aCursor->SetToBegin();
        if (aCode != 0) return std::nullopt;
        PqmByteArray record = aCursor->RecordBufferAlloc();
        for (;;)
        {
            aCode = aCursor->RecordGetNext(qmltNoLock, record);
            if (aCode != 0) break;
            const int32_t id = int32_t(aCursor->GetFieldByIndexAsVariant(record, 0).AsInt64());
            rows[id] = {aCursor->GetFieldByIndexAsVariant(record, 1).AsString(),
                        int32_t(aCursor->GetFieldByIndexAsVariant(record, 2).AsInt64())};
        }
        aCursor->RecordBufferFree(record);
        if (aCode == cEndOfCursor) aCode = 0;
        if (aCode != 0) return std::nullopt;
        return rows;
    }

    // Positions the cursor on the record of aId and reads it into aRecord (with aLock).
    uint32_t Seek(TqmAbstractCursor* aCursor, int32_t aId, PqmByteArray aRecord, TqmLockType aLock)
    {
        if (uint32_t result = aCursor->SetToBegin()) return result;
        for (;;)
        {
            if (uint32_t result = aCursor->RecordGetNext(qmltNoLock, aRecord)) return result;
            if (int32_t(aCursor->GetFieldByIndexAsVariant(aRecord, 0).AsInt64()) == aId)
                return aLock == qmltNoLock ? 0 : aCursor->RecordGet(aLock, aRecord);
        }
    }

    std::vector<TRow> KeeperRead(TqmServerDatabase* aDatabase, const std::u16string& aIndex = u"ById")
    {
        return ReadTable(aDatabase, cTable, aIndex);
    }

    uint32_t RunTask(const std::function<uint32_t(TqmAbstractTaskInfo*&)>& aStart, std::string& aMessage)
    {
        TqmAbstractTaskInfo* task = nullptr;
        const uint32_t started = aStart(task);
        if (started != 0)
        {
            aMessage = "start: " + Utf16ToUtf8(LastMessage());
            EXPECT_EQ(task, nullptr);
            return started;
        }
        EXPECT_NE(task, nullptr);
        if (!task) return ~0u;
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        aMessage = "task: " + Utf16ToUtf8(status.tsErrorMessage);
        return status.tsErrorCode;
    }

    TRows fCommitted;
    TWorker fWorkers[2];
    TqmServerSession* fKeeper = nullptr;
    TqmServerDatabase* fKeeperDb = nullptr;
    TqmServerDatabase* fBackupDb = nullptr;
    int32_t fNextId = 0;
};

TEST_F(SharedMaintenanceTest, MaintenanceBesideOtherSessionsKeepsEveryCommittedRow)
{
    const uint32_t seed = TestSeed(20261217);
    std::mt19937 random(seed);
    auto pick = [&](int aCount) { return int(random() % uint32_t(aCount)); };
    const int steps = 500 * ScaledRounds();
    std::ostringstream log;
    int step = 0;
    auto where = [&]
    { return "seed " + std::to_string(seed) + " step " + std::to_string(step) + "\n" + log.str(); };

    for (step = 0; step < steps && !HasFatalFailure(); ++step)
    {
        const int action = pick(20);
        if (action < 13)
        {
            const int w = pick(2);
            TWorker& worker = fWorkers[w];
            // Cursors close often, so the keeper meets transactions without them too.
            int what = pick(15);
            if (what > 10) what = 1;
            log << "w" << w << ":" << what << " ";
            if (what == 0)
            {
                // A cursor of its own.
                const uint32_t result = EnsureCursor(worker);
                ASSERT_EQ(result, 0u) << where() << Utf16ToUtf8(LastMessage());
            }
            else if (what == 1)
            {
                // Closing the cursor leaves its record locks behind it.
                qmFreeAndNil(worker.Cursor);
                worker.HoldsRecordLock = false;
            }
            else if (what == 2 && !worker.InTransaction)
            {
                worker.Snapshot = pick(3) == 0;
                ASSERT_EQ(worker.Db->TransactionStart(false, worker.Snapshot), 0u) << where();
                worker.InTransaction = true;
                worker.Pending = fCommitted;
                worker.Frozen = worker.Used = worker.MaybeUsed = false;
                worker.Touched.clear();
            }
            else if ((what == 3 || what == 4) && worker.InTransaction)
            {
                const bool commit = what == 3;
                const uint32_t result =
                    commit ? worker.Db->TransactionCommit() : worker.Db->TransactionRollback();
                ASSERT_EQ(result, 0u) << where() << Utf16ToUtf8(LastMessage());
                if (commit)
                    for (int32_t id : worker.Touched)
                    {
                        auto it = worker.Pending->find(id);
                        std::optional<TValue> after;
                        if (it != worker.Pending->end()) after = it->second;
                        Publish(id, after, &worker);
                    }
                worker.InTransaction = false;
                worker.Pending.reset();
                worker.Touched.clear();
                // A transaction's end lets go of the locks taken in it.
                worker.HoldsRecordLock = false;
            }
            else if (what >= 5 && what <= 8)
            {
                // A change: insert, modify or delete, inside the transaction or on its own.
                if (EnsureCursor(worker) != 0) continue;
                TqmAbstractCursor* cursor = worker.Cursor;
                PqmByteArray record = cursor->RecordBufferAlloc();
                const TRows& view = View(worker);
                uint32_t result;
                int32_t id;
                std::optional<TValue> after;
                if (what <= 6 || view.empty())
                {
                    id = fNextId++;
                    after = TValue{u"n" + IntToStr(int64_t(id % 7)), int32_t(random() % 1000)};
                    cursor->RecordBufferClear(record);
                    cursor->SetFieldByIndexAsVariant(record, 0, Variant(id));
                    cursor->SetFieldByIndexAsVariant(record, 1, Variant(after->Name));
                    cursor->SetFieldByIndexAsVariant(record, 2, Variant(after->Size));
                    result = cursor->RecordInsert(qmltNoLock, record);
                }
                else
                {
                    auto it = view.begin();
                    std::advance(it, pick(int(view.size())));
                    id = it->first;
                    // Looking for the record reads the table.
                    if (worker.InTransaction) worker.Frozen = true;
                    result = Seek(cursor, id, record, qmltWriteLock);
                    if (result == 0 && what == 7)
                    {
                        after = TValue{it->second.Name + u"m", it->second.Size + 1};
                        cursor->SetFieldByIndexAsVariant(record, 1, Variant(after->Name));
                        cursor->SetFieldByIndexAsVariant(record, 2, Variant(after->Size));
                        result = cursor->RecordModify(record, true);
                    }
                    else if (result == 0)
                        result = cursor->RecordDelete(record);
                }
                cursor->RecordBufferFree(record);
                Used(worker, result);
                log << "(id " << id << " -> " << result << ") ";
                if (worker.InTransaction && worker.Snapshot)
                {
                    // A snapshot only reads.
                    ASSERT_TRUE(result == cTableReadOnly || LockRefusal(result)) << where() << result;
                    continue;
                }
                if (result != 0)
                {
                    // Another session holds the table or the record: nothing changed.
                    ASSERT_TRUE(LockRefusal(result))
                        << where() << result << " " << Utf16ToUtf8(LastMessage());
                    continue;
                }
                if (worker.InTransaction)
                {
                    if (after)
                        (*worker.Pending)[id] = *after;
                    else
                        worker.Pending->erase(id);
                    worker.Touched.insert(id);
                }
                else
                    Publish(id, after, &worker);
            }
            else if (what == 9)
            {
                // The session reads the table: its own view, or a clear refusal.
                if (EnsureCursor(worker) != 0) continue;
                if (worker.InTransaction) worker.Frozen = true;
                uint32_t code = 0;
                const std::optional<TRows> rows = ReadAll(worker.Cursor, code);
                Used(worker, code);
                if (!rows)
                {
                    ASSERT_TRUE(LockRefusal(code)) << where() << code << " " << Utf16ToUtf8(LastMessage());
                    continue;
                }
                ASSERT_EQ(AsTable(*rows), AsTable(View(worker))) << where();
            }
            else if (what == 10 && !View(worker).empty())
            {
                // A record lock held past the step.
                if (EnsureCursor(worker) != 0) continue;
                auto it = View(worker).begin();
                std::advance(it, pick(int(View(worker).size())));
                const int32_t id = it->first;
                if (worker.InTransaction) worker.Frozen = true;
                PqmByteArray record = worker.Cursor->RecordBufferAlloc();
                const uint32_t result = Seek(worker.Cursor, id, record, qmltWriteLock);
                worker.Cursor->RecordBufferFree(record);
                Used(worker, result);
                log << "(lock " << id << " -> " << result << ") ";
                if (result == 0)
                    worker.HoldsRecordLock = true;
                else
                    ASSERT_TRUE(LockRefusal(result)) << where() << result;
            }
            continue;
        }

        // The keeper's maintenance.
        const int what = pick(8);
        log << "k:" << what << " ";
        const bool cursors = OthersHaveCursor();
        // A transaction that used the table holds it until its end; one that tried to may.
        const bool held = cursors || OthersHoldTable(what != 1 && what != 6);
        const bool busy = cursors || OthersMayHoldTable();
        const TRows before = fCommitted;
        std::string message;
        uint32_t result = 0;
        switch (what)
        {
        case 7:
        {
            // A restructure to the same fields goes the way of a pack.
            TDictionaryPtr dict = PartsDictionary(false);
            TDictionaryPtr old = PartsDictionary(false);
            auto* mapper = qmNew<TqmTableMapperDescriptor>();
            mapper->MapAllTablesAndFieldsByName(old.get(), dict.get(), dlaFail);
            result = RunTask(
                [&](TqmAbstractTaskInfo*& aTask)
                { return fKeeperDb->TableRestructure(cTable, u"", dict.get(), mapper, false, aTask); },
                message);
            qmFree(mapper);
            if (cursors)
            {
                EXPECT_EQ(result, cCannotOpenExclusive) << where() << message;
            }
            break;
        }
        case 0:
            result =
                RunTask([&](TqmAbstractTaskInfo*& aTask) { return fKeeperDb->TablePack(cTable, u"", aTask); },
                        message);
            if (cursors)
            {
                EXPECT_EQ(result, cCannotOpenExclusive) << where() << message;
            }
            break;
        case 1:
            result = RunTask(
                [&](TqmAbstractTaskInfo*& aTask) {
                    return fKeeperDb->TableRebuildIndex(cTable, u"", pick(2) ? u"ById" : u"ByName", -1,
                                                        aTask);
                },
                message);
            if (cursors)
            {
                EXPECT_EQ(result, cCannotOpenExclusive) << where() << message;
            }
            break;
        case 2:
        {
            // A backup beside the other sessions: their cursors stay, their changes are not in it.
            bool exists = false;
            ASSERT_EQ(fBackupDb->TableExists(cTable, u"", exists, false), 0u);
            if (exists)
            {
                ASSERT_EQ(fBackupDb->TableDelete(cTable, u""), 0u) << where() << Utf16ToUtf8(LastMessage());
            }
            result = RunTask([&](TqmAbstractTaskInfo*& aTask)
                             { return fKeeperDb->TableBackup(cTable, u"", fBackupDb, aTask); },
                             message);
            ASSERT_EQ(fBackupDb->TableExists(cTable, u"", exists, false), 0u);
            EXPECT_EQ(exists, result == 0) << where() << message;
            if (result == 0)
            {
                // The copy has the fields alone, no indexes.
                std::vector<TRow> copy = KeeperRead(fBackupDb, u"");
                std::sort(copy.begin(), copy.end(),
                          [](const TRow& a, const TRow& b)
                          { return std::stoi(Utf16ToUtf8(a[0])) < std::stoi(Utf16ToUtf8(b[0])); });
                EXPECT_EQ(copy, AsTable(fCommitted)) << where();
            }
            break;
        }
        case 3:
            result = fKeeperDb->TableEmpty(cTable, u"");
            if (cursors)
            {
                EXPECT_EQ(result, cTableOpen) << where();
            }
            if (result == 0) fCommitted.clear();
            break;
        case 4:
            result = fKeeperDb->TableDelete(cTable, u"");
            if (cursors)
            {
                EXPECT_EQ(result, cTableOpen) << where();
            }
            if (result == 0)
            {
                fCommitted.clear();
                bool exists = true;
                ASSERT_EQ(fKeeperDb->TableExists(cTable, u"", exists, false), 0u);
                ASSERT_FALSE(exists) << where();
                BuildTable();
            }
            break;
        case 5:
            result = fKeeperDb->TableRename(cTable, u"moved", u"");
            if (cursors)
            {
                EXPECT_EQ(result, cTableOpen) << where();
            }
            if (result == 0)
            {
                EXPECT_EQ(ReadTable(fKeeperDb, u"moved", u"ById"), AsTable(fCommitted)) << where();
                ASSERT_EQ(fKeeperDb->TableRename(u"moved", cTable, u""), 0u)
                    << where() << Utf16ToUtf8(LastMessage());
            }
            break;
        case 6:
        {
            // Adding and dropping an index needs the table alone.
            TDictionaryPtr dict = PartsDictionary(false);
            TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
            TqmIndexDescriptor* index = indices->AddIndex(u"BySize", 0, idAll);
            static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(2);
            result = fKeeperDb->TableAddIndex(cTable, u"", index, false);
            if (cursors)
            {
                EXPECT_EQ(result, cCannotOpenExclusive) << where();
            }
            if (result == 0)
            {
                EXPECT_EQ(fKeeperDb->TableDropIndex(cTable, u"", u"BySize", -1), 0u)
                    << where() << Utf16ToUtf8(LastMessage());
            }
            break;
        }
        }
        log << "(" << result << ") ";
        if (!busy)
        {
            EXPECT_EQ(result, 0u) << where() << message << Utf16ToUtf8(LastMessage());
        }
        else if (held && what != 2)
        {
            EXPECT_TRUE(result == cCannotOpenExclusive || result == cTableOpen || LockRefusal(result))
                << where() << result << " " << message;
        }
        if (result != 0)
        {
            EXPECT_TRUE(result == cCannotOpenExclusive || result == cTableOpen || LockRefusal(result))
                << where() << result << " " << message;
            EXPECT_EQ(fCommitted, before);
        }
        else if (what == 3 || what == 4)
        {
            // The table was new to the other sessions' transactions.
            for (TWorker& worker : fWorkers)
                if (worker.Pending) worker.Pending = fCommitted, worker.Frozen = false;
        }
        if (!OthersInTransaction())
        {
            ASSERT_EQ(KeeperRead(fKeeperDb), AsTable(fCommitted)) << where();
            ASSERT_EQ(KeeperRead(fKeeperDb, u"ByName").size(), fCommitted.size()) << where();
        }
    }

    // Everything closes (open transactions roll back) and opens again.
    for (TWorker& worker : fWorkers)
    {
        qmFreeAndNil(worker.Cursor);
        qmFreeAndNil(worker.Session);
    }
    qmFreeAndNil(fKeeper);
    qmFreeAndNil(fSession);
    fEngine->Close();
    fEngine->Open();
    fSession = OpenSession(u"maint", 20000);
    fDb = OpenDatabase(fSession, u"/db/");
    EXPECT_EQ(KeeperRead(fDb), AsTable(fCommitted)) << where();
    EXPECT_EQ(KeeperRead(fDb, u"ByName").size(), fCommitted.size()) << where();
}

} // namespace
} // namespace qm::test
