/*
 * Checks the call lock TqmSimpleLock on its own, without an engine or session around it. A thread
 * takes the lock with Lock and may nest it; another thread is refused at once instead of waiting.
 * Failed reports a cancel, which one call uses up, or a permanent failure, after which Lock keeps
 * refusing and the cleanup callback runs once the lock is free. Unlock takes the call's result by
 * reference and can turn it into the cancel's code. Tests that need a fixed order join threads or
 * use barriers; the fixture counts cleanups.
 */
#include "server/ServerTestSupport.h"

#include "storage/qmsrTimeoutHandling.h"

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// The code of what Lock raises; 0 when it does not raise.
uint32_t LockCode(IqmSimpleLock& aLock)
{
    try
    {
        // On success the calling thread is left holding the lock, so a caller that gets 0 owes an
        // Unlock; after any other code there is nothing to release.
        aLock.Lock();
        return 0;
    }
    catch (const EqmBaseException& e)
    {
        return e.ErrorCode();
    }
}

class CallLockTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartEngineUnits(); }
    static void TearDownTestSuite() { qmStopEngineUnits(); }

    TqmIntf<TqmSimpleLock> NewLock(TqmSessionStats* aStats = nullptr)
    {
        // The callback captures the fixture, so a lock must not outlive its test; the tests keep
        // their locks in local variables.
        return TqmIntf<TqmSimpleLock>(qmNew<TqmSimpleLock>([this] { ++fCleanups; }, aStats));
    }

    // Atomic because the cleanup runs on whichever thread makes it due: the one calling Failed on
    // an idle lock, or the one whose Unlock frees a busy lock.
    std::atomic<int> fCleanups{0};
};

TEST_F(CallLockTest, OwnerReentersOtherThreadsAreRefusedAtOnce)
{
    auto lock = NewLock();
    lock->Lock();
    lock->Lock();
    EXPECT_EQ(lock->LockCount(), 2);
    EXPECT_EQ(lock->LockingThread(), qmEngineThreadNumber());

    // Ownership goes by thread, so std::launch::async matters: a deferred call would run inside
    // get() on the owning thread and simply re-enter.
    auto other = std::async(std::launch::async, [&] { return LockCode(*lock); });
    EXPECT_EQ(other.get(), qmReenteredErrorCode);
    uint32_t result = 0;
    auto unlockElsewhere = std::async(std::launch::async,
                                      [&]
                                      {
                                          try
                                          {
                                              lock->Unlock(result);
                                              return 0u;
                                          }
                                          catch (const EqmBaseException& e)
                                          {
                                              return e.ErrorCode();
                                          }
                                      });
    EXPECT_EQ(unlockElsewhere.get(), qmReenteredErrorCode);

    // The refused Unlock changed nothing, so the two Locks above still need two Unlocks from this
    // thread; only the second clears LockingThread.
    lock->Unlock(result);
    lock->Unlock(result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(lock->LockingThread(), 0u);
    auto later = std::async(std::launch::async,
                            [&]
                            {
                                uint32_t code = LockCode(*lock);
                                uint32_t r = 0;
                                if (code == 0) lock->Unlock(r);
                                return code;
                            });
    EXPECT_EQ(later.get(), 0u) << "free again for any thread";
}

TEST_F(CallLockTest, OneShotCancelRefusesTheNextCallOnly)
{
    auto lock = NewLock();
    // The first argument chooses a permanent failure, the second makes Failed wait for the
    // cleanup. With both false on an idle lock the cancel stays pending until the next Lock takes
    // it.
    lock->Failed(false, false);
    EXPECT_EQ(LockCode(*lock), qmTimeoutErrorCode);
    EXPECT_EQ(lock->LockingThread(), 0u);
    EXPECT_EQ(LockCode(*lock), 0u) << "the cancel was used up";
    uint32_t result = 0;
    lock->Unlock(result);
    EXPECT_EQ(result, 0u);
}

TEST_F(CallLockTest, CancelDuringACallReachesTheThreadAndTheResult)
{
    struct Case
    {
        uint32_t workerResult;
        uint32_t expected;
    };
    // A call that ended with 0 gets the cancel's code instead, while one that failed by itself
    // with 8706 keeps its own code, so the first error is not hidden.
    for (const Case& c : {Case{0, qmTimeoutErrorCode}, Case{8706, 8706}})
    {
        auto lock = NewLock();
        lock->Lock();
        // The flag belongs to the calling thread, so its address is fetched here by the owner; the
        // helper thread below sets it through Failed, and the join makes sure that has happened
        // before it is read.
        std::atomic<bool>* cancel = qmCancelFlagAddress();
        ASSERT_NE(cancel, nullptr);
        EXPECT_FALSE(cancel->load());
        std::thread([&] { lock->Failed(false, false); }).join();
        EXPECT_TRUE(cancel->load()) << "long loops of the call stop";
        EXPECT_THROW(qmCheckTimeout(), EqmServerException);
        uint32_t result = c.workerResult;
        lock->Unlock(result);
        EXPECT_EQ(result, c.expected);
        if (c.workerResult == 0)
        {
            // The message ends with the same code in hex and in decimal: $3C65 is 15461.
            EXPECT_EQ(EqmBaseException(qmTimeoutErrorCode).Message(),
                      u"QumraDB: Processing cancelled. Operation may have partially or fully succeeded "
                      u"[$3C65/15461]");
        }
        EXPECT_FALSE(cancel->load()) << "the thread's flag is given back";
        EXPECT_EQ(LockCode(*lock), 0u);
        lock->Unlock(result);
    }
}

TEST_F(CallLockTest, PermanentFailureRunsTheCleanupOnceWhenTheLockIsFree)
{
    // Idle: at once, on the failing thread.
    auto idle = NewLock();
    idle->Failed(true, false);
    EXPECT_EQ(fCleanups.load(), 1);
    // A second permanent failure must not clean up again: the count stays at 1.
    idle->Failed(true, false);
    EXPECT_EQ(fCleanups.load(), 1);
    EXPECT_EQ(LockCode(*idle), qmInvalidHandleErrorCode);
    EXPECT_EQ(EqmBaseException(qmInvalidHandleErrorCode).Message(),
              u"QumraDB: Invalid handle to the function. [$2706/9990]");

    // Busy: when the running call leaves.
    fCleanups = 0;
    auto busy = NewLock();
    busy->Lock();
    std::thread([&] { busy->Failed(true, false); }).join();
    // The helper's Failed has already returned, yet nothing is cleaned up while the call still
    // runs; the Unlock below does it.
    EXPECT_EQ(fCleanups.load(), 0);
    uint32_t result = 0;
    busy->Unlock(result);
    EXPECT_EQ(fCleanups.load(), 1);
    EXPECT_EQ(busy->LockingThread(), 0u);
    EXPECT_EQ(LockCode(*busy), qmInvalidHandleErrorCode);

    // A waiting Failed returns when the cleanup reports done.
    auto waited = NewLock();
    waited->Lock();
    auto failing = std::async(std::launch::async, [&] { waited->Failed(true, true); });
    EXPECT_EQ(failing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    waited->Unlock(result);
    // The fixture's callback only counts and does not report itself done, so the test does it
    // here, before get() blocks on the waiting Failed.
    waited->SetFailedCleanupDone();
    failing.get();
}

TEST_F(CallLockTest, AFailureBetweenTakingAndUsingTheLockGivesItBack)
{
    // The cancel arrives while the lock is being taken (from the cancel-flag lookup): the call is
    // refused and the thread does not keep the lock.
    static TqmSimpleLock* sLock = nullptr;
    static bool sPermanent;
    sPermanent = false; // again on every run of the test
    auto lock = NewLock();
    sLock = lock.get();
    TqmThreadFailedFlagHook saved = qmThreadFailedFlagHook;
    qmThreadFailedFlagHook = []
    {
        sLock->Failed(sPermanent, false);
        return qmCancelFlagAddress();
    };
    EXPECT_EQ(LockCode(*lock), qmTimeoutErrorCode);
    EXPECT_EQ(lock->LockingThread(), 0u);
    EXPECT_EQ(lock->LockCount(), 0);
    EXPECT_FALSE(qmCancelFlagAddress()->load());
    // The hook must go back before the next Lock, or that call would cancel itself too.
    qmThreadFailedFlagHook = saved;
    EXPECT_EQ(LockCode(*lock), 0u) << "the cancel was used up";
    uint32_t result = 0;
    lock->Unlock(result);

    // Same moment, but a permanent failure: the refused call gives the lock back first, and the
    // cleanup then runs as for an idle lock.
    sPermanent = true;
    qmThreadFailedFlagHook = []
    {
        sLock->Failed(sPermanent, false);
        return qmCancelFlagAddress();
    };
    EXPECT_EQ(LockCode(*lock), qmInvalidHandleErrorCode);
    qmThreadFailedFlagHook = saved;
    EXPECT_EQ(lock->LockingThread(), 0u);
    EXPECT_EQ(fCleanups.load(), 1) << "the cleanup ran once the lock was given back";
}

TEST_F(CallLockTest, RacingCallersGetOneOwnerAndACancelIsSeenExactlyOnce)
{
    // Each round the lockers try the free lock at once. A cancel comes in no round, racing the tries,
    // or once they are over (the owner holds the lock). The barriers order the phases, not the tries:
    // whichever way a round goes, one locker owns the lock, and the cancel is seen once, by a refused
    // locker or by the owner (its thread's flag and its result).
    enum TCancel
    {
        cNone,
        cRacing,
        cWhileHeld
    };
    constexpr int cLockers = 3;
    constexpr int cRounds = 300;
    auto lock = NewLock();
    // Each barrier counts the three lockers plus the test's thread. All pass start, tried, held
    // and released in that order in every round, so a missing arrival would hang the test.
    std::barrier start(cLockers + 1), tried(cLockers + 1), held(cLockers + 1), released(cLockers + 1);
    std::atomic<int> owners{0}, refused{0}, cancelsSeen{0}, ownerCancels{0}, wrongOwner{0};
    auto locker = [&]
    {
        for (int round = 0; round < cRounds; ++round)
        {
            start.arrive_and_wait();
            const uint32_t code = LockCode(*lock);
            if (code == 0 && lock->LockingThread() != qmEngineThreadNumber()) ++wrongOwner;
            if (code == qmReenteredErrorCode) ++refused;
            if (code == qmTimeoutErrorCode) ++cancelsSeen;
            tried.arrive_and_wait();
            held.arrive_and_wait();
            if (code == 0)
            {
                ++owners;
                // Read before Unlock, which gives the flag back; afterwards a cancelled call could
                // no longer be told from an untouched one.
                const bool flagged = qmCancelFlagAddress()->load();
                uint32_t result = 0;
                lock->Unlock(result);
                if (result == qmTimeoutErrorCode) ++cancelsSeen, ++ownerCancels;
                if (result == qmTimeoutErrorCode && !flagged) ++wrongOwner; // the running call was told
                if (qmCancelFlagAddress()->load()) ++wrongOwner;            // and the flag given back
            }
            released.arrive_and_wait();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < cLockers; ++i)
        threads.emplace_back(locker);
    for (int round = 0; round < cRounds; ++round)
    {
        // The rounds cycle through the three cases: round 3 has no cancel, round 4 a racing one,
        // round 5 one while the lock is held.
        const auto cancel = TCancel(round % 3);
        start.arrive_and_wait();
        if (cancel == cRacing) lock->Failed(false, false);
        tried.arrive_and_wait();
        if (cancel == cWhileHeld) lock->Failed(false, false);
        held.arrive_and_wait();
        released.arrive_and_wait();
        // Nothing is left over for the next call.
        const uint32_t code = LockCode(*lock);
        if (code == qmTimeoutErrorCode) ++cancelsSeen;
        if (code == 0)
        {
            uint32_t result = 0;
            lock->Unlock(result);
            EXPECT_EQ(result, 0u);
        }
        // The lockers touch the counters only between start and released, so here they are at
        // rest, and exchange both reads them and resets them for the next round.
        EXPECT_EQ(owners.exchange(0), 1) << "round " << round;
        EXPECT_EQ(cancelsSeen.exchange(0), cancel == cNone ? 0 : 1) << "round " << round;
        // Told while it held the lock, the owner's call ends cancelled: no later call pays for it.
        const int ownerCancelled = ownerCancels.exchange(0);
        // Only this case fixes who sees the cancel; a racing one may go to a refused locker
        // instead, so there the owner's count is left open.
        if (cancel == cWhileHeld)
        {
            EXPECT_EQ(ownerCancelled, 1) << "round " << round;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrongOwner.load(), 0);
    // Of three lockers one owns the lock and at most one is refused with the cancel's code, so at
    // least one per round is refused as re-entered: 300 * (3 - 2) = 300.
    EXPECT_GE(refused.load(), cRounds * (cLockers - 2)) << "all but the owner and a cancel's taker";
    EXPECT_EQ(lock->LockingThread(), 0u);
}

TEST_F(CallLockTest, TheFatalErrorFlagRefusesEveryCall)
{
    auto lock = NewLock();
    qmSetFatalError();
    EXPECT_EQ(LockCode(*lock), qmFatalErrorCode);
    // The flag is not tied to this lock, so it has to be cleared again or later calls would be
    // refused as well.
    qmClearFatalError();
    EXPECT_EQ(LockCode(*lock), 0u);
    uint32_t result = 0;
    lock->Unlock(result);
}

TEST_F(CallLockTest, StatisticsCountOuterCallsAndWhatStorageCounts)
{
    auto* stats = qmNew<TqmSessionStats>(u"user", u"here");
    const int32_t number = stats->SessionNumber();
    EXPECT_EQ(TqmSessionStats::Head(), stats);
    {
        auto lock = NewLock(stats);
        // No lock is held yet, so these 5 blocks go nowhere: the total expected below is 3, not 8.
        qmCountSessionStat(bmsBlocksRead, 5); // outside a session: nothing
        lock->Lock();
        lock->Lock();
        EXPECT_EQ(TqmSessionStats::Current(), stats);
        qmCountSessionStat(bmsBlocksRead, 3);
        qmCountSessionStat(bmsTransCommit, 1);
        TqmSessionStatsCounters running = stats->Update();
        uint32_t result = 0;
        lock->Unlock(result);
        lock->Unlock(result);
        EXPECT_EQ(TqmSessionStats::Current(), nullptr);
        TqmSessionStatsCounters counters = stats->Update();
        // Two nested Locks count as one call, since only the outer one starts it.
        EXPECT_EQ(counters[sscCalls], 1) << "re-entry is no new call";
        EXPECT_EQ(counters[sscBlocksRead], 3);
        EXPECT_EQ(counters[sscTransCommit], 1);
        EXPECT_GE(counters[sscTime], running[sscTime]);
        EXPECT_EQ(stats->Closed(), 0.0);
    }
    // The lock's end closes the statistics; they stay listed.
    stats->Update();
    EXPECT_GT(stats->Closed(), 0.0);
    auto* newer = qmNew<TqmSessionStats>(u"other", u"");
    // Numbers are handed out in sequence and the newest entry becomes the head, with the closed
    // one still linked behind it.
    EXPECT_EQ(newer->SessionNumber(), number + 1);
    EXPECT_EQ(TqmSessionStats::Head(), newer);
    EXPECT_EQ(newer->Next(), stats);
}

} // namespace
} // namespace qm::test
