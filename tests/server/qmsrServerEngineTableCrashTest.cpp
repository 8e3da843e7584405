// Power cuts at every sync point of random cursor transactions on a table with several indexes: after
// the folder is opened again by a new engine, every committed record is there with all its keys and
// nothing of an interrupted transaction is visible (unless its commit was made durable whole).

#include "server/ServerTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrJournal.h"

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace qm::test
{
namespace
{

using TModel = std::map<int32_t, int32_t>; // id -> value

// Counts the syncs of a piece of work on one in-memory disk, then repeats the work on a fresh disk
// for each cut point and looks at what a new engine finds there. A round goes StartEngine, Build,
// OpenCursor, the work, StopEngine, Revive, then StartEngine and OpenCursor again and ReadAll. The
// counter and the cut are switched on only around the work, so that a sync number means the same
// place in both passes. The fixture carries one engine, one cursor and one record buffer at a
// time, which the helpers share.
class TableCrashTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartEngineUnits(); }
    static void TearDownTestSuite() { qmStopEngineUnits(); }

    // Uses whatever file system is the default at that moment, so a test puts its
    // ScopedDefaultFileSystem in place first. It is called twice in a round with a cut, the second
    // time to open the folder as the cut left it.
    void StartEngine()
    {
        fDb = StartFolderEngine(fEngine, 5000);
        ASSERT_NE(fDb, nullptr);
    }
    // Everything of the process goes; calls that still reach the disk fail when it died.
    void StopEngine()
    {
        // The record buffer is given back through the cursor that allocated it, so it has to go
        // before the cursor, and both before the engine. A test that opened no cursor, or freed it
        // and set fCursor to null, passes straight to stopping the engine.
        if (fCursor)
        {
            fCursor->RecordBufferFree(fRecord);
            qmFree(fCursor);
        }
        fCursor = nullptr;
        StopFolderEngine(fEngine);
    }
    // The two indexes differ on purpose: ById is built with idNone on field 0, ByValue with idAll
    // on field 1, where several records may share a value. Changing a value therefore moves a key
    // in ByValue while the one in ById stays, which gives a cut the chance to separate the two.
    void Build(const std::u16string& aName = u"t")
    {
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"value", u"", qmtInt32, 0, 0, false);
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
            ->Add(0);
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ByValue", 0, idAll)->KeyDescriptor())
            ->Add(1);
        ASSERT_EQ(fDb->TableBuild(false, aName, u"", dict, tsPersistent, false), 0u);
        qmFree(dict);
    }
    void OpenCursor(const std::u16string& aName = u"t")
    {
        // The member is set only after the open succeeded. A failed ASSERT leaves just this
        // helper, so a caller finds out by fCursor still being null.
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(fDb->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 5000, false), 0u);
        fCursor = cursor;
        fRecord = fCursor->RecordBufferAlloc();
        // Run looks records up by id and ReadAll begins with the id order, so both count on this
        // index being the active one.
        ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
    }
    void Set(int32_t aId, int32_t aValue)
    {
        fCursor->RecordBufferClear(fRecord);
        fCursor->SetFieldByIndexAsVariant(fRecord, 0, Variant(aId));
        fCursor->SetFieldByIndexAsVariant(fRecord, 1, Variant(aValue));
    }
    // Random inserts, modifies and deletes in aCount fail-safe transactions; False at the first
    // failure (the power went). aModel holds what was committed, aInFlight what the running
    // transaction would make of it.
    bool Run(int aCount, uint32_t aSeed, TModel& aModel, TModel& aInFlight)
    {
        // The generator depends on the seed alone, so the counting run and every run with a cut do
        // the same operations up to the failure, and sync number n falls at the same place in
        // each.
        std::mt19937 random(aSeed);
        TqmAbstractTransContext* context = fDb->TransContext();
        for (int t = 0; t < aCount; ++t)
        {
            // Set before the start of the transaction, so that a failure in the start leaves both
            // models equal. After a failed commit aInFlight holds the whole transaction and aModel
            // the state before it, the two contents a caller may find on the disk.
            aInFlight = aModel;
            // Fail-safe and plain commits alike must be whole or absent.
            if (context->TransactionStart(t % 2 == 0, false) != 0) return false;
            for (int op = 0; op < 12; ++op)
            {
                const int32_t id = int32_t(random() % 40);
                const int32_t value = int32_t(random() % 1000);
                uint32_t result;
                // The model decides between inserting and changing, so an insert never meets an id
                // that is already there. With 40 ids and 12 operations a transaction, later
                // operations often hit records that earlier ones wrote, also within the same
                // transaction.
                if (!aInFlight.count(id))
                {
                    Set(id, value);
                    result = fCursor->RecordInsert(qmltNoLock, fRecord);
                    if (result == 0) aInFlight[id] = value;
                }
                else
                {
                    // The 0 is only a filler: ById has the id as its single key field, and the
                    // RecordGetNext after the search overwrites the buffer with the stored record.
                    // Modify and delete then work on the record the cursor stands on.
                    Set(id, 0);
                    result = fCursor->SetToKey(skaEqualFirst, 1, 0, false, fRecord);
                    if (result == 0) result = fCursor->RecordGetNext(qmltNoLock, fRecord);
                    if (result == 0 && random() % 2)
                    {
                        fCursor->SetFieldByIndexAsVariant(fRecord, 1, Variant(value));
                        result = fCursor->RecordModify(fRecord, true);
                        if (result == 0) aInFlight[id] = value;
                    }
                    else if (result == 0)
                    {
                        result = fCursor->RecordDelete(fRecord);
                        if (result == 0) aInFlight.erase(id);
                    }
                }
                if (result != 0) return false;
            }
            // aModel moves on only when the commit has returned success. A cut inside the commit
            // leaves it at the previous transaction, though the new one may already be durable.
            if (context->TransactionCommit() != 0) return false;
            aModel = aInFlight;
        }
        return true;
    }
    // What the table holds by its unique index, after checking that the other index has the same
    // records.
    TModel ReadAll()
    {
        TModel found;
        // Any result other than 0 ends the loop, a read error as well as the end of the table. An
        // early stop shows up as missing records when the caller compares the map with its model.
        fCursor->SetToBegin();
        while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
            found[int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 0).AsInt64())] =
                int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 1).AsInt64());
        // No SetToBegin follows, so the second pass relies on the switch leaving the cursor before
        // the first record of ByValue.
        EXPECT_EQ(fCursor->SwitchToIndex(u"ByValue", -1, false), 0u);
        TModel byValue;
        // The values the tests store are 0 or more, so -1 lies below the first one. Equal
        // neighbours are allowed, since ByValue takes duplicates; only a step down is an error.
        int32_t last = -1;
        while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
        {
            const int32_t value = int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 1).AsInt64());
            EXPECT_LE(last, value);
            last = value;
            byValue[int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 0).AsInt64())] = value;
        }
        EXPECT_EQ(byValue, found) << "every record has its key in every index";
        // Puts the cursor back as OpenCursor left it, so that ReadAll can be called again.
        EXPECT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
        return found;
    }

    // aRun with a disk of its own for a power cut before and after each of aSyncs syncs in turn (cut
    // counts both).
    static void AtEverySync(uint64_t aSyncs,
                            const std::function<void(TestFileSystem&, uint64_t, uint64_t, bool)>& aRun)
    {
        // One number codes both the sync and the side: the half is the sync, an odd number means
        // after it. With aSyncs = 3, cut runs from 2 to 7 and gives 1 before, 1 after, 2 before, 2
        // after, 3 before, 3 after. Starting at 2 keeps sync 0, which does not exist, out of it.
        for (uint64_t cut = 2; cut <= 2 * aSyncs + 1; ++cut)
        {
            const uint64_t cutAt = cut / 2;
            const bool afterSync = cut % 2;
            SCOPED_TRACE(testing::Message() << "sync " << cutAt << (afterSync ? " after" : " before"));
            TestFileSystem fs;
            aRun(fs, cut, cutAt, afterSync);
        }
    }

    // Called by a group's leader in its journal sync: waits until the commits of the other aSessions - 1
    // sessions are in that group or queued for the next (each session commits one record at a time).
    // False when they never come (a deadlock in the engine rather than a slow machine).
    bool AwaitQueuedCommits(int aSessions)
    {
        TqmFolderJournal* journal;
        {
            // The buffer manager's lock covers only the lookup of the journal. It is let go before
            // the wait, which can be long and needs the other sessions to get on with their
            // commits.
            TqmBufferManagerLock lock(fEngine->BufferManager());
            journal = fEngine->BufferManager()->FolderJournal(u"/db/");
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            {
                // The group lock is held for one look at a time, which leaves other threads room
                // to take it between two looks. With three sessions, a leader alone in its group
                // (1) and two commits in the queue (2) make 3 and end the wait.
                std::lock_guard group(journal->GroupLock());
                if (journal->LastGroupSize() + journal->GroupQueue().size() >= size_t(aSessions)) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
    }

    TqmServerEngine* fEngine = nullptr;
    TqmServerDatabase* fDb = nullptr;
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
};

TEST_F(TableCrashTest, PowerCutAtEverySyncPointOfCursorTransactions)
{
    const int transactions = Rounds("QM_TABLE_CRASH_TRANSACTIONS", 4);
    const uint32_t cSeed = TestSeed(4711);
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        fs.CreateDirectory(u"/db/");
        bool counting = false;
        HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
        ScopedDefaultFileSystem scope(hooked);
        StartEngine();
        Build();
        OpenCursor();
        TModel model, inFlight;
        // Building the table and opening the cursor sync as well; counting starts after them, at
        // the same place where the runs below arm the cut.
        counting = true;
        ASSERT_TRUE(Run(transactions, cSeed, model, inFlight));
        counting = false;
        StopEngine();
    }
    ASSERT_GE(syncs, uint64_t(transactions));

    int whole = 0, absent = 0;
    AtEverySync(syncs,
                [&](TestFileSystem& fs, uint64_t, uint64_t cutAt, bool afterSync)
                {
                    fs.CreateDirectory(u"/db/");
                    bool armed = false;
                    HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cutAt, afterSync));
                    ScopedDefaultFileSystem scope(hooked);
                    StartEngine();
                    Build();
                    OpenCursor();
                    TModel model, inFlight;
                    armed = true;
                    const bool crashed = !Run(transactions, cSeed, model, inFlight);
                    armed = false;
                    StopEngine();
                    // A run that got through without a failure has not lost its power yet, so it
                    // loses it here, after the engine has stopped. Each round thus reopens a disk
                    // that went through a cut.
                    if (!crashed) fs.PowerCut();
                    fs.Revive();

                    StartEngine();
                    OpenCursor();
                    const TModel found = ReadAll();
                    // The committed state is tried first, so a cut before the transaction's first
                    // change, where both models are equal, counts as absent. The in-flight state
                    // is accepted only after a failure; without one, the last commit returned and
                    // aModel already includes it.
                    if (found == model)
                        ++absent;
                    else if (crashed && found == inFlight)
                        ++whole;
                    else
                        ADD_FAILURE() << "the table holds part of a transaction";
                    StopEngine();
                });
    EXPECT_GT(absent, 0);
    EXPECT_GT(whole, 0) << "some cuts fell after a commit was durable";
}

// Sessions on several threads insert into tables of their own, each record its own transaction, so
// that their commits meet and share the folder's syncs; the power goes at every sync in turn. Each table
// then holds the records its returned commits inserted, and perhaps the one in flight, with their keys.
TEST_F(TableCrashTest, PowerCutAtEverySyncPointOfConcurrentSessionsCommits)
{
    constexpr int cThreads = 3;
    constexpr int32_t cRecords = 4;
    auto name = [](int aThread) { return u"c" + IntToStr(int64_t(aThread)); };
    // Per thread: how many inserts returned, and whether one was in flight when the power went.
    struct Outcome
    {
        int32_t Returned = 0;
        bool InFlight = false;
    };
    // Each thread writes only its own element of aOutcomes, which has its full size before the
    // threads start, so the vector needs no lock. The results are read after the call has
    // returned.
    auto work = [&](std::vector<Outcome>& aOutcomes)
    {
        std::atomic<int> wrong{0};
        OnSessionThreads(
            fEngine, cThreads, wrong,
            [&](TqmAbstractSession* aSession, int aThread)
            {
                TqmAbstractDatabase* db = nullptr;
                TqmAbstractCursor* cursor = nullptr;
                if (aSession->DatabaseOpen(db, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0) != 0 ||
                    db->CursorOpen(cursor, name(aThread), u"", omReadWrite, smShared, 5000, false) != 0)
                {
                    aOutcomes[size_t(aThread)].InFlight = true;
                    return;
                }
                PqmByteArray record = cursor->RecordBufferAlloc();
                for (int32_t id = 0; id < cRecords; ++id)
                {
                    cursor->RecordBufferClear(record);
                    cursor->SetFieldByIndexAsVariant(record, 0, Variant(id));
                    // The ids 0 to 3 get the values 0, 2, 4 and 1, so ByValue runs through the ids
                    // as 0, 3, 1, 2 and its order differs from that of ById.
                    cursor->SetFieldByIndexAsVariant(record, 1, Variant(id * 7 % 5));
                    if (cursor->RecordInsert(qmltNoLock, record) != 0)
                    {
                        aOutcomes[size_t(aThread)].InFlight = true;
                        break;
                    }
                    // Ids are inserted in rising order, so the count describes the contents:
                    // Returned = 2 means that 0 and 1 are committed and 2 is the next one,
                    // possibly in flight.
                    aOutcomes[size_t(aThread)].Returned = id + 1;
                }
                cursor->RecordBufferFree(record);
                qmFree(cursor);
            });
    };
    auto prepare = [&]
    {
        StartEngine();
        for (int t = 0; t < cThreads; ++t)
            Build(name(t));
    };
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        fs.CreateDirectory(u"/db/");
        // The hook runs on whichever session thread does the sync, hence the atomics here and in
        // the runs with a cut.
        std::atomic<bool> counting{false}, gathered{false};
        std::atomic<uint64_t> seen{0}, journalSyncs{0};
        HookedFileSystem hooked(fs,
                                [&](FileOp aOp, const std::u16string& aPath, bool aAfter)
                                {
                                    if (!counting || aAfter ||
                                        (aOp != FileOp::Sync && aOp != FileOp::SyncDirectory))
                                        return;
                                    ++seen;
                                    // The first journal sync is held until every other session's commit waits
                                    // behind its group, so that those commits meet in the next one.
                                    if (aPath.ends_with(u".n$2") && journalSyncs++ == 0)
                                        gathered = AwaitQueuedCommits(cThreads);
                                });
        ScopedDefaultFileSystem scope(hooked);
        prepare();
        std::vector<Outcome> outcomes(cThreads);
        counting = true;
        work(outcomes);
        counting = false;
        for (const Outcome& outcome : outcomes)
            ASSERT_EQ(outcome.Returned, cRecords);
        EXPECT_TRUE(gathered.load()) << "the other commits never queued behind the first group";
        // Three threads with four records make 12 commits. If each had a journal sync to itself
        // there would be at least 12, so a smaller count proves that some shared one.
        EXPECT_LT(journalSyncs.load(), uint64_t(cThreads * cRecords))
            << "commits that meet share a journal sync";
        StopEngine();
        syncs = seen;
    }
    int cuts = 0;
    AtEverySync(
        syncs,
        [&](TestFileSystem& fs, uint64_t cut, uint64_t cutAt, bool afterSync)
        {
            fs.CreateDirectory(u"/db/");
            std::atomic<uint64_t> seen{0};
            std::atomic<bool> armed{false};
            // Remembers, per thread, the number its sync got before the call until the call after
            // it. Take sync 3 with the cut after it: other threads may have started syncs 4 and 5
            // meanwhile, so the shared counter would read 5, while this thread still finds its own
            // 3.
            thread_local uint64_t tSync = 0;
            HookedFileSystem hooked(fs,
                                    [&](FileOp aOp, const std::u16string& aPath, bool aAfter)
                                    {
                                        if (!armed || (aOp != FileOp::Sync && aOp != FileOp::SyncDirectory))
                                            return;
                                        // The other sessions get the processor at each sync, so that
                                        // their commits come between this one's steps.
                                        if (!aAfter)
                                        {
                                            tSync = ++seen;
                                            std::this_thread::yield();
                                        }
                                        // The exchange lets a single thread make the cut, and the
                                        // cleared flag later tells the test that it happened. It
                                        // stands last in the condition, so a sync that does not
                                        // match leaves the flag set.
                                        if (tSync == cutAt && aAfter == afterSync && armed.exchange(false))
                                        {
                                            TestFileSystem::PowerCutMode mode;
                                            mode.ProcessDies = true;
                                            // Most cuts are harsh: unsynced pages are kept, dropped or torn.
                                            mode.Seed = cut % 3 == 0 ? 0 : cut * 7919 + 17;
                                            fs.PowerCut(mode);
                                            FileSystem::RaiseError(EIO, u"Sync", aPath);
                                        }
                                    });
            ScopedDefaultFileSystem scope(hooked);
            prepare();
            std::vector<Outcome> outcomes(cThreads);
            armed = true;
            work(outcomes);
            // Disarms and asks in one step: a flag that is already false was cleared by the cut.
            // How many syncs the threads need varies with the way their commits meet, so a run may
            // end before it reaches cutAt; it then loses its power after the shutdown.
            const bool crashed = !armed.exchange(false);
            StopEngine();
            if (!crashed) fs.PowerCut();
            fs.Revive();
            cuts += crashed;

            StartEngine();
            for (int t = 0; t < cThreads; ++t)
            {
                OpenCursor(name(t));
                ASSERT_NE(fCursor, nullptr);
                const TModel found = ReadAll();
                const int32_t returned = outcomes[size_t(t)].Returned;
                TModel expected;
                for (int32_t id = 0; id < returned; ++id)
                    expected[id] = id * 7 % 5;
                TModel withInFlight = expected;
                withInFlight[returned] = returned * 7 % 5;
                // Losing a record whose insert returned fails here, and so does one that was never
                // tried. With Returned = 2 and an insert in flight, the table may hold {0:0, 1:2}
                // or the same with 2:4. A thread that finished all its inserts has InFlight false,
                // so an extra id 4 is refused.
                EXPECT_TRUE(found == expected || (outcomes[size_t(t)].InFlight && found == withInFlight))
                    << "table " << t << " holds " << found.size() << " records, " << returned << " returned";
                // The fixture has room for one cursor, so each table's cursor goes before the next
                // is opened. The null keeps StopEngine from freeing the last one a second time.
                fCursor->RecordBufferFree(fRecord);
                qmFree(fCursor);
                fCursor = nullptr;
            }
            StopEngine();
        });
    EXPECT_GT(cuts, 0);
}

TEST_F(TableCrashTest, PowerCutAtEverySyncPointOfAnEmptyLeavesTheOldTableOrTheEmptyOne)
{
    constexpr int cRecords = 30;
    auto prepare = [&](TestFileSystem& aFs)
    {
        aFs.CreateDirectory(u"/db/");
        StartEngine();
        Build();
        OpenCursor();
        for (int32_t i = 0; i < cRecords; ++i)
        {
            Set(i, i * 2);
            ASSERT_EQ(fCursor->RecordInsert(qmltNoLock, fRecord), 0u);
        }
        // The cursor is closed before the step under test, because TableEmpty needs the table free
        // of open cursors. StopEngine sees the null and leaves it alone.
        fCursor->RecordBufferFree(fRecord);
        qmFree(fCursor);
        fCursor = nullptr;
    };
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        bool counting = false;
        HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
        ScopedDefaultFileSystem scope(hooked);
        prepare(fs);
        counting = true;
        ASSERT_EQ(fDb->TableEmpty(u"t", u""), 0u);
        counting = false;
        StopEngine();
    }
    // Emptying has to be made of several synced steps; with hardly any there would be no states in
    // between to cut into.
    ASSERT_GT(syncs, 3u);
    int full = 0, empty = 0;
    AtEverySync(syncs,
                [&](TestFileSystem& fs, uint64_t, uint64_t cutAt, bool afterSync)
                {
                    bool armed = false;
                    HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cutAt, afterSync));
                    ScopedDefaultFileSystem scope(hooked);
                    prepare(fs);
                    armed = true;
                    const bool emptied = fDb->TableEmpty(u"t", u"") == 0;
                    armed = false;
                    StopEngine();
                    // A TableEmpty that failed means the power went during it. One that succeeded
                    // still has its power, which goes now, after the shutdown.
                    if (emptied) fs.PowerCut();
                    fs.Revive();

                    StartEngine();
                    OpenCursor();
                    ASSERT_NE(fCursor, nullptr) << "a table is always there under its name";
                    // ReadAll also compares the two indexes, so a table that kept its records but
                    // lost keys fails there even when the count is 30.
                    const size_t found = ReadAll().size();
                    if (found == size_t(cRecords))
                        ++full;
                    else if (found == 0)
                        ++empty;
                    else
                        ADD_FAILURE() << found << " records";
                    EXPECT_FALSE(fs.FileExists(u"/db/$EMPTY$t.qm1")) << "no work file is left";
                    // Opening the folder has to bring the interrupted steps to an end, one way or
                    // the other, and then remove the file that lists them; if it stayed, a later
                    // start would meet it again.
                    EXPECT_FALSE(fs.FileExists(u"/db/" + std::u16string(qmFileStepsName)));
                    StopEngine();
                });
    // Both outcomes must occur over all the cuts. If one were missing, the cuts would not have
    // reached both sides of the point where the empty table takes the place of the old one.
    EXPECT_GT(full, 0);
    EXPECT_GT(empty, 0);
}

} // namespace
} // namespace qm::test
