#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"

#include <array>
#include <chrono>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

constexpr int32_t cRows = 8;
constexpr int32_t cStartValue = 1000;
constexpr int cTables = 2;
const char16_t* const cTableNames[cTables] = {u"left", u"right"};

constexpr uint32_t cDeadlock = 10255;
// What an attempt meets when another session holds what it needs: a deadlock between two upgrades,
// or a wait for a record, a table or a table link that ran out of time (a wait cycle between a
// record lock and a table link ends so).
bool Refused(uint32_t aCode)
{
    return aCode == cDeadlock || aCode == 10241 || aCode == 10245 || aCode == 10249 || aCode == 10258;
}

// A database of aSession on /db/; nil when it does not open.
TqmAbstractDatabase* Database(TqmAbstractSession* aSession)
{
    TqmAbstractDatabase* db = nullptr;
    return aSession->DatabaseOpen(db, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0) == 0 ? db
                                                                                                : nullptr;
}

// Tables "left" and "right" (id unique, value), rows 0..cRows-1 each holding cStartValue, indexed by
// id and by value, in folder /db/.
class RecordLockTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
        TqmAbstractDatabase* db = Database(OpenSession(u"builder", 5000));
        ASSERT_NE(db, nullptr);
        for (const char16_t* name : cTableNames)
        {
            std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
                qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
            dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
            dict->FieldsDescriptor()->AddField(u"value", u"", qmtInt32, 0, 0, false);
            TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
            static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
                ->Add(0);
            static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByValue", 0, idAll)->KeyDescriptor())
                ->Add(1);
            ASSERT_EQ(db->TableBuild(false, name, u"", dict.get(), tsPersistent, false), 0u);
            TqmAbstractCursor* cursor = nullptr;
            ASSERT_EQ(db->CursorOpen(cursor, name, u"", omReadWrite, smShared, 5000, false), 0u);
            PqmByteArray record = cursor->RecordBufferAlloc();
            for (int32_t id = 0; id < cRows; ++id)
            {
                cursor->RecordBufferClear(record);
                cursor->SetFieldByIndexAsVariant(record, 0, Variant(id));
                cursor->SetFieldByIndexAsVariant(record, 1, Variant(cStartValue));
                ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
            }
            cursor->RecordBufferFree(record);
            qmFree(cursor);
        }
    }

    // Every row's value, read by a session of its own. No lock is left: the table's write lock is
    // granted without waiting (the cursor has no time to wait).
    std::array<std::array<int64_t, cRows>, cTables> Values()
    {
        std::array<std::array<int64_t, cRows>, cTables> values{};
        TqmAbstractDatabase* db = Database(OpenSession(u"reader", 5000));
        for (int t = 0; t < cTables; ++t)
        {
            TqmAbstractCursor* cursor = nullptr;
            EXPECT_EQ(db->CursorOpen(cursor, cTableNames[t], u"", omReadWrite, smShared, 0, false), 0u);
            if (!cursor) continue;
            EXPECT_EQ(cursor->TableLockAcquire(qmltWriteLock), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(cursor->TableLockRelease(qmltWriteLock, true), 0u);
            PqmByteArray record = cursor->RecordBufferAlloc();
            EXPECT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
            cursor->SetToBegin();
            int32_t rows = 0;
            for (; cursor->RecordGetNext(qmltNoLock, record) == 0; ++rows)
                values[size_t(t)][size_t(cursor->GetFieldByIndexAsVariant(record, 0).AsInt64())] =
                    cursor->GetFieldByIndexAsVariant(record, 1).AsInt64();
            EXPECT_EQ(rows, cRows);
            cursor->RecordBufferFree(record);
            qmFree(cursor);
        }
        return values;
    }
};

// How a row is found and read with its lock.
enum TLockedRead
{
    lrNextByKey,   // the crack before its key, the step forward
    lrPriorByKey,  // the crack after its key, the step backward
    lrGetOnKey,    // read without lock, then the current record with one
    lrNextNatural, // natural order from the start, the last step with the lock
    lrUnlocked     // the step forward without a lock (under a table write lock)
};

// One session's view of the tables: per table a cursor on the id index and one in natural order.
class TAccountsSession
{
  public:
    TAccountsSession(TqmAbstractSession* aSession, uint32_t aTimeout) : fDb(Database(aSession))
    {
        if (!fDb) return;
        for (int t = 0; t < cTables; ++t)
            for (int k = 0; k < 2; ++k)
            {
                TqmAbstractCursor*& c = fCursors[size_t(t)][size_t(k)];
                if (fDb->CursorOpen(c, cTableNames[t], u"", omReadWrite, smShared, aTimeout, false) != 0 ||
                    c->SwitchToIndex(k == 0 ? u"ById" : u"", -1, false) != 0)
                    return;
            }
        for (PqmByteArray& r : fRecords)
            r = fCursors[0][0]->RecordBufferAlloc();
        fKey = fCursors[0][0]->RecordBufferAlloc();
        fReady = true;
    }
    ~TAccountsSession()
    {
        for (PqmByteArray r : fRecords)
            if (r) fCursors[0][0]->RecordBufferFree(r);
        if (fKey) fCursors[0][0]->RecordBufferFree(fKey);
        for (auto& pair : fCursors)
            for (TqmAbstractCursor* c : pair)
                if (c) qmFree(c);
    }
    bool Ready() const { return fReady; }
    TqmAbstractTransContext* Context() const { return fDb->TransContext(); }
    TqmAbstractCursor* Cursor(int aTable, int aKind) const { return fCursors[size_t(aTable)][size_t(aKind)]; }
    PqmByteArray Record(int aSlot) const { return fRecords[size_t(aSlot)]; }

    // Row aId read into record aSlot (with a write lock but for lrUnlocked), through cursor aKind (0
    // indexed, 1 natural).
    // 0, or the code of the refusal; aWrong counts a read that returned another row.
    uint32_t ReadLocked(int aTable, int aKind, int32_t aId, TLockedRead aHow, int aSlot,
                        std::atomic<int>& aWrong)
    {
        TqmAbstractCursor* c = Cursor(aTable, aKind);
        PqmByteArray record = Record(aSlot);
        uint32_t result;
        if (aKind == 1)
        {
            // Rows lie in natural order by id: every step but the last one without a lock.
            c->SetToBegin();
            result = 0;
            for (int32_t before = 0; before < aId && result == 0; ++before)
                result = c->RecordGetNext(qmltNoLock, record);
            if (result == 0) result = c->RecordGetNext(qmltWriteLock, record);
        }
        else
        {
            c->RecordBufferClear(fKey);
            c->SetFieldByIndexAsVariant(fKey, 0, Variant(aId));
            switch (aHow)
            {
            case lrPriorByKey:
                result = c->SetToKey(skaEqualLast, 1, 0, false, fKey);
                if (result == 0) result = c->RecordGetPrior(qmltWriteLock, record);
                break;
            case lrGetOnKey:
                result = c->SetToKey(skaEqualFirst, 1, 0, false, fKey);
                if (result == 0) result = c->RecordGetNext(qmltNoLock, record);
                if (result == 0) result = c->RecordGet(qmltWriteLock, record);
                break;
            default:
                result = c->SetToKey(skaEqualFirst, 1, 0, false, fKey);
                if (result == 0)
                    result = c->RecordGetNext(aHow == lrUnlocked ? qmltNoLock : qmltWriteLock, record);
                break;
            }
        }
        if (result == 0 && c->GetFieldByIndexAsVariant(record, 0).AsInt64() != aId) aWrong.fetch_add(1);
        return result;
    }
    // The value of record aSlot changed by aDelta.
    void Add(int aTable, int aSlot, int64_t aDelta)
    {
        TqmAbstractCursor* c = Cursor(aTable, 0);
        PqmByteArray record = Record(aSlot);
        c->SetFieldByIndexAsVariant(record, 1,
                                    Variant(c->GetFieldByIndexAsVariant(record, 1).AsInt64() + aDelta));
    }
    void ReleaseAll()
    {
        for (auto& pair : fCursors)
            for (TqmAbstractCursor* c : pair)
            {
                c->RecordLockRelease(true);
                c->TableLockRelease(qmltWriteLock, true);
            }
    }

  private:
    TqmAbstractDatabase* fDb;
    std::array<std::array<TqmAbstractCursor*, 2>, cTables> fCursors{};
    std::array<PqmByteArray, 2> fRecords{};
    PqmByteArray fKey = nullptr;
    bool fReady = false;
};

TEST_F(RecordLockTest, IncrementsOfOneRowUnderItsWriteLockAreNeverLost)
{
    // Four sessions add one to the same row 300 times each: step onto it with a write lock, change,
    // store. A refusal is tried again, so every increment lands.
    constexpr int cThreads = 4;
    const int increments = Rounds("QM_LOCK_INCREMENTS", 300);
    std::atomic<int> wrong{0}, refused{0};
    OnSessionThreads(fEngine, cThreads, wrong,
                     [&](TqmAbstractSession* aSession, int)
                     {
                         TAccountsSession s(aSession, 10000);
                         if (!s.Ready()) return wrong.fetch_add(1), void();
                         TqmAbstractCursor* c = s.Cursor(0, 0);
                         for (int done = 0; done < increments;)
                         {
                             c->SetToBegin();
                             uint32_t result = c->RecordGetNext(qmltWriteLock, s.Record(0));
                             if (result == 0)
                             {
                                 s.Add(0, 0, 1);
                                 result = c->RecordModify(s.Record(0), true);
                             }
                             if (result == 0)
                                 ++done;
                             else if (Refused(result))
                                 refused.fetch_add(1), c->RecordLockRelease(true);
                             else
                                 return wrong.fetch_add(1), void();
                         }
                     });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Values()[0][0], cStartValue + int64_t(cThreads) * increments) << refused.load() << " refusals";
}

TEST_F(RecordLockTest, AStepThatWaitedForItsLockReturnsTheRecordAsTheHolderLeftIt)
{
    // A holder changes or deletes the row another session's step waits to lock: the step returns the
    // row as it is once the lock is granted, or goes on to the next row when it left the view.
    struct TCase
    {
        const char* what;
        bool forward;
        bool natural;
        int32_t row;
        int32_t newId;    // the holder's change: -1 deletes, else the row's new id
        int32_t expectId; // what the waiting step returns
    };
    const TCase cases[] = {
        {"value changed", true, false, 1, 1, 1},
        {"deleted", true, false, 3, -1, 4},
        {"deleted, natural order", true, true, 5, -1, 6},
        {"key moved on, backward", false, false, 7, 107, 6},
    };
    TqmAbstractDatabase* holderDb = Database(OpenSession(u"holder", 10000));
    TqmAbstractDatabase* waiterDb = Database(OpenSession(u"waiter", 60000));
    TqmAbstractCursor *holder = nullptr, *waiter = nullptr;
    ASSERT_EQ(holderDb->CursorOpen(holder, u"left", u"", omReadWrite, smShared, 10000, false), 0u);
    ASSERT_EQ(waiterDb->CursorOpen(waiter, u"left", u"", omReadWrite, smShared, 60000, false), 0u);
    ASSERT_EQ(holder->SwitchToIndex(u"ById", -1, false), 0u);
    PqmByteArray held = holder->RecordBufferAlloc();
    PqmByteArray read = waiter->RecordBufferAlloc();
    TqmTableLockContainer* locks = static_cast<TqmServerTableCursor*>(holder)->Table()->Locks();
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        holder->RecordBufferClear(held);
        holder->SetFieldByIndexAsVariant(held, 0, Variant(c.row));
        ASSERT_EQ(holder->SetToKey(skaEqualFirst, 1, 0, false, held), 0u);
        ASSERT_EQ(holder->RecordGetNext(qmltWriteLock, held), 0u);
        // The waiter stands just before the row in its direction and order.
        ASSERT_EQ(waiter->SwitchToIndex(c.natural ? u"" : u"ById", -1, false), 0u);
        if (c.natural)
        {
            waiter->SetToBegin();
            while (waiter->RecordGetNext(qmltNoLock, read) == 0 &&
                   waiter->GetFieldByIndexAsVariant(read, 0).AsInt64() != c.row - 1)
                ;
        }
        else
        {
            waiter->RecordBufferClear(read);
            waiter->SetFieldByIndexAsVariant(read, 0, Variant(c.row));
            ASSERT_EQ(waiter->SetToKey(c.forward ? skaEqualFirst : skaEqualLast, 1, 0, false, read), 0u);
        }
        uint32_t stepped = ~0u;
        std::thread step(
            [&]
            {
                stepped = c.forward ? waiter->RecordGetNext(qmltWriteLock, read)
                                    : waiter->RecordGetPrior(qmltWriteLock, read);
            });
        // The holder changes the row once the step waits for it (the outcome is the same if it never
        // got that far).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (locks->WaitingCount() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(locks->WaitingCount(), 1);
        if (c.newId < 0)
            EXPECT_EQ(holder->RecordDelete(held), 0u);
        else
        {
            holder->SetFieldByIndexAsVariant(held, 0, Variant(c.newId));
            holder->SetFieldByIndexAsVariant(held, 1, Variant(int32_t(5000)));
            EXPECT_EQ(holder->RecordModify(held, true), 0u);
        }
        step.join();
        ASSERT_EQ(stepped, 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(waiter->GetFieldByIndexAsVariant(read, 0).AsInt64(), c.expectId);
        if (c.expectId == c.newId)
        {
            EXPECT_EQ(waiter->GetFieldByIndexAsVariant(read, 1).AsInt64(), 5000);
        }
        TqmLockPresent present = lpNotAtAll;
        EXPECT_EQ(waiter->RecordIsLocked(qmltWriteLock, present), 0u);
        EXPECT_EQ(present, lpYesByUs) << "the returned row is the locked one";
        EXPECT_EQ(waiter->RecordLockRelease(true), 0u);
        EXPECT_EQ(holder->RecordLockRelease(true), 0u);
    }
    holder->RecordBufferFree(held);
    waiter->RecordBufferFree(read);
    qmFree(holder);
    qmFree(waiter);
}

// The mixed run: figures of one round.
struct TMixFigures
{
    std::atomic<int> steps{0}, commits{0}, deadlocks{0}, timeouts{0}, wrong{0};
};

// What a session does in the mixed run.
enum TRole
{
    roOwnIncrement,      // one increment in the change's own transaction
    roExplicitIncrement, // up to three increments in one explicit transaction
    roTransfer,          // a transfer between two rows, both locked first in random order
    roTableLock,         // increments under the table's write lock, read without a record lock
    roCount
};

// A transaction holds its table links to its end: waiting for a record lock inside one can close a
// wait cycle with a change outside that waits for the table, which only a time-out ends. Sessions
// with explicit transactions give up soon; the others wait long enough never to be the ones to.
uint32_t TimeoutOf(TRole aRole)
{
    return aRole == roExplicitIncrement || aRole == roTransfer ? 15 : 10000;
}

// One attempt of a session in its role. Every returned commit adds its changes to aSums; a refused
// attempt is taken back and counted.
void Attempt(TAccountsSession& s, TRole aRole, std::mt19937& aRandom, TMixFigures& aFigures,
             std::array<std::array<std::atomic<int64_t>, cRows>, cTables>& aSums)
{
    auto pick = [&](int aBound) { return int(aRandom() % uint32_t(aBound)); };
    struct TChange
    {
        int table;
        int32_t id;
        int64_t delta;
    };
    std::vector<TChange> changes;
    uint32_t result = 0;
    bool explicitTrans = false;
    auto read = [&](int aTable, int aKind, int32_t aId, int aSlot)
    {
        const TLockedRead how = aKind == 1 ? lrNextNatural : TLockedRead(pick(lrNextNatural));
        return s.ReadLocked(aTable, aKind, aId, how, aSlot, aFigures.wrong);
    };
    // A random row read with its lock, one added, stored.
    auto increment = [&]
    {
        const int table = pick(cTables), kind = pick(2);
        const int32_t id = pick(cRows);
        uint32_t code = read(table, kind, id, 0);
        if (code == 0)
        {
            s.Add(table, 0, 1);
            code = s.Cursor(table, kind)->RecordModify(s.Record(0), true);
        }
        if (code == 0) changes.push_back({table, id, 1});
        return code;
    };
    switch (aRole)
    {
    case roOwnIncrement:
        result = increment();
        break;
    case roExplicitIncrement:
        result = s.Context()->TransactionStart(false, false);
        explicitTrans = result == 0;
        for (int n = 1 + pick(3); result == 0 && n > 0; --n)
            result = increment();
        break;
    case roTransfer:
    {
        result = s.Context()->TransactionStart(false, false);
        explicitTrans = result == 0;
        const int tableA = pick(cTables), tableB = pick(cTables);
        const int32_t idA = pick(cRows);
        int32_t idB = pick(cRows);
        if (tableA == tableB && idA == idB) idB = (idB + 1) % cRows;
        // Two rows of one table go through its two cursors.
        const int kindA = 0, kindB = tableA == tableB ? 1 : pick(2);
        const int64_t amount = 1 + pick(9);
        if (pick(2) == 0)
        {
            if (result == 0) result = read(tableA, kindA, idA, 0);
            if (result == 0) result = read(tableB, kindB, idB, 1);
        }
        else
        {
            if (result == 0) result = read(tableB, kindB, idB, 1);
            if (result == 0) result = read(tableA, kindA, idA, 0);
        }
        if (result == 0)
        {
            s.Add(tableA, 0, -amount);
            result = s.Cursor(tableA, kindA)->RecordModify(s.Record(0), true);
        }
        if (result == 0)
        {
            s.Add(tableB, 1, amount);
            result = s.Cursor(tableB, kindB)->RecordModify(s.Record(1), true);
        }
        if (result == 0) changes = {{tableA, idA, -amount}, {tableB, idB, amount}};
        break;
    }
    default:
    {
        const int table = pick(cTables);
        TqmAbstractCursor* c = s.Cursor(table, 0);
        result = c->TableLockAcquire(qmltWriteLock);
        for (int n = 1 + pick(3); result == 0 && n > 0; --n)
        {
            const int32_t id = pick(cRows);
            result = s.ReadLocked(table, 0, id, lrUnlocked, 0, aFigures.wrong);
            if (result == 0)
            {
                s.Add(table, 0, 1);
                result = c->RecordModify(s.Record(0), true);
            }
            // Each change commits in its own transaction.
            if (result == 0) aSums[size_t(table)][size_t(id)] += 1, aFigures.commits.fetch_add(1);
        }
        break;
    }
    }
    aFigures.steps.fetch_add(1);
    if (explicitTrans && result == 0) result = s.Context()->TransactionCommit();
    if (result == 0)
    {
        for (const TChange& change : changes)
            aSums[size_t(change.table)][size_t(change.id)] += change.delta;
        if (!changes.empty()) aFigures.commits.fetch_add(1);
    }
    else
    {
        if (explicitTrans)
        {
            if (s.Context()->TransactionRollback() != 0) aFigures.wrong.fetch_add(1);
        }
        if (result == cDeadlock)
            aFigures.deadlocks.fetch_add(1);
        else if (Refused(result))
            aFigures.timeouts.fetch_add(1);
        else
            aFigures.wrong.fetch_add(1);
    }
    s.ReleaseAll();
}

TEST_F(RecordLockTest, MixedChangesOnTwoTablesKeepEveryReturnedCommit)
{
    // Sessions on 4 and then 8 threads change rows of two tables in every way that takes locks; a
    // per-row history sums what each returned commit changed. Every row must equal its history.
    struct TRound
    {
        int threads;
        int attempts; // per thread
    };
    const int scale = Rounds("QM_LOCK_MIX_SCALE", 1);
    // Over both rounds: each starts from the values the one before left.
    std::array<std::array<std::atomic<int64_t>, cRows>, cTables> sums{};
    for (const TRound round : {TRound{4, 300}, TRound{8, 200}})
    {
        TMixFigures figures;
        std::atomic<int> failed{0};
        OnSessionThreads(fEngine, round.threads, failed,
                         [&](TqmAbstractSession* aSession, int aThread)
                         {
                             const TRole role = TRole(aThread % roCount);
                             TAccountsSession s(aSession, TimeoutOf(role));
                             if (!s.Ready()) return failed.fetch_add(1), void();
                             std::mt19937 random(uint32_t(round.threads * 100 + aThread));
                             for (int i = 0; i < round.attempts * scale; ++i)
                                 Attempt(s, role, random, figures, sums);
                         });
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(figures.wrong.load(), 0);
        const auto values = Values();
        for (int t = 0; t < cTables; ++t)
            for (int32_t id = 0; id < cRows; ++id)
                EXPECT_EQ(values[size_t(t)][size_t(id)], cStartValue + sums[size_t(t)][size_t(id)].load())
                    << Utf16ToUtf8(cTableNames[t]) << " row " << id << " on " << round.threads << " threads";
        std::printf("%d threads: %d steps, %d commits, %d deadlocks, %d time-outs\n", round.threads,
                    figures.steps.load(), figures.commits.load(), figures.deadlocks.load(),
                    figures.timeouts.load());
    }
}

} // namespace
} // namespace qm::test
