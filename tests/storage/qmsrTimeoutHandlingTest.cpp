/*
 * Exercises the per-thread time-out state: deadlines, freezing, cancelling, progress callbacks and
 * priority scopes. Most cases run their body through OnFreshThread under a fake clock, start a
 * timeout, move gFakeNow by hand and then call qmCheckTimeout or qmRemainingTimeout, since those
 * calls on the thread itself do the work and no timer is involved. CheckFailure turns the
 * exception of a check into a string that can be compared. The cases declared with plain TEST
 * leave the tick source alone and use threads and real time. State that outlives a thread, such as
 * the tick source and the installed hooks, is put back before a case ends.
 */
#include "storage/qmsrTimeoutHandling.h"

#include "foundation/qmllSync.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qm
{
namespace
{

// Atomic because the fixture sets it on the main thread while the bodies read and move it on
// threads of their own.
std::atomic<uint64_t> gFakeNow{0};
uint64_t FakeTicks()
{
    return gFakeNow.load();
}

// Timeout state is per thread: each case runs on a thread of its own, so it starts from a fresh
// block, under a clock the test moves by hand.
class TimeoutTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Starting well above zero leaves room to move the clock back, as the callback case does
        // by 5000, without wrapping the unsigned value.
        gFakeNow = 1000000;
        SetTickSource(FakeTicks);
    }
    // A null source brings back the real clock. The source is set on the main thread but read by
    // the body's thread, so it is not per-thread state, and a fake one left behind would stall the
    // cases that wait for real time.
    void TearDown() override { SetTickSource(nullptr); }

    // Joins before returning, so bodies may capture locals of the test by reference. An exception
    // that leaves aBody would end the whole process, which is why the bodies catch what a check
    // raises.
    static void OnFreshThread(const std::function<void()>& aBody)
    {
        std::thread t(aBody);
        t.join();
    }
};

// 15461 from qmCheckTimeout, with the text it carries; empty when it did not raise.
std::u16string CheckFailure()
{
    try
    {
        qmCheckTimeout();
    }
    catch (const EqmServerException& e)
    {
        // A time-out and a cancel share this code; the text is what tells them apart.
        EXPECT_EQ(e.ErrorCode(), qmTimeoutErrorCode);
        // A plain time-out has no string of its own. The placeholder keeps the result non-empty,
        // so callers can still tell it from a check that passed.
        return e.ErrorString().empty() ? std::u16string(u"<code text>") : e.ErrorString();
    }
    return {};
}

// A check raises once fewer than 10 ms are left. With a timeout of 10000 started at 1000000 the
// deadline is 1010000; at 1009990 there are 10 ms left and the check passes, at 1009991 there are
// 9 and it raises.
TEST_F(TimeoutTest, DeadlineChecksAndRemainingTime)
{
    struct Case
    {
        const char* name;
        uint32_t timeout; // 0: no deadline
        int64_t advance;  // ms the clock moves after the start
        bool expired;
        // 0 stands for no deadline, so a deadline reached or passed reports 1 instead.
        uint32_t remaining;
    };
    const Case cases[] = {
        {"no deadline", 0, 1000000000, false, 0},
        {"10 ms left", 100, 90, false, 10},
        {"10 ms left of 10 s", 10000, 9990, false, 10},
        {"9 ms left of 10 s counts as expired", 10000, 9991, true, 9},
        {"9 ms left counts as expired", 100, 91, true, 9},
        {"5 ms left", 5, 0, true, 5},
        {"at the deadline", 100, 100, true, 1},
        {"past the deadline", 100, 5000, true, 1},
        {"longest timeout", INFINITE, 0, false, INFINITE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        OnFreshThread(
            [&]
            {
                qmStartTimeout(c.timeout, false);
                gFakeNow += c.advance;
                std::u16string failure = CheckFailure();
                EXPECT_EQ(!failure.empty(), c.expired);
                if (c.expired)
                {
                    EXPECT_EQ(failure, u"<code text>");
                }
                // Asked after the check, which shows that a check that raised leaves the deadline
                // in place.
                EXPECT_EQ(qmRemainingTimeout(), c.remaining);
            });
        // The clock is shared by the cases, and the first one moves it by 1000000000.
        gFakeNow = 1000000;
    }
}

// On the real clock a deadline never lies beyond the start plus the timeout, long or short.
TEST_F(TimeoutTest, DeadlineOnTheRealClockStartsNoLaterThanTheCall)
{
    SetTickSource(nullptr);
    OnFreshThread(
        []
        {
            for (uint32_t timeout : {500u, 10000u, 600000u})
            {
                SCOPED_TRACE(timeout);
                const uint64_t before = GetTickCount64();
                qmStartTimeout(timeout, false);
                // The start read the clock no later than this line does, so its deadline cannot
                // exceed this sum.
                EXPECT_LE(qmCurrentDeadline64(), GetTickCount64() + timeout);
                // The deadline may fall up to a second short: with before at 50000 and a timeout
                // of 500, anything from 49500 on is accepted.
                EXPECT_GE(qmCurrentDeadline64() + 1000, before + timeout);
                EXPECT_LE(qmRemainingTimeout(), timeout);
            }
        });
}

TEST_F(TimeoutTest, ExpiredMessageIsTheCodeText)
{
    OnFreshThread(
        []
        {
            // 1 ms is already under the 10 ms margin, so the check raises without the clock
            // moving.
            qmStartTimeout(1, false);
            try
            {
                qmCheckTimeout();
                ADD_FAILURE() << "no time-out";
            }
            catch (const EqmServerException& e)
            {
                // The bracket gives the same code twice, in hexadecimal and in decimal: 0x3C65 is
                // 15461.
                EXPECT_EQ(
                    e.Message(),
                    u"QumraDB: The operation could not be completed in the allotted time. [$3C65/15461]");
            }
        });
}

// A thread that never called qmStartTimeout has deadline 0, which lies in the past for the check.
// The remaining time is 0 as well, but there that value means no limit. The body must therefore
// not start a timeout first.
TEST_F(TimeoutTest, ThreadWithoutStartCountsAsExpiredButWaitsWithoutLimit)
{
    OnFreshThread(
        []
        {
            EXPECT_EQ(qmCurrentDeadline(), 0u);
            EXPECT_EQ(qmRemainingTimeout(), 0u);
            EXPECT_FALSE(CheckFailure().empty());
        });
}

TEST_F(TimeoutTest, DeadlinesDoNotWrapAtThe32BitBoundary)
{
    gFakeNow = 0xFFFFFFF0ull;
    OnFreshThread(
        []
        {
            qmStartTimeout(100, false);
            // 0xFFFFFFF0 + 0x64 is 0x100000054. The 32-bit query keeps the low half, 0x54, which
            // is smaller than the current time; a comparison in 32 bits would take the new
            // deadline for one long past.
            EXPECT_EQ(qmCurrentDeadline64(), 0x100000054ull);
            EXPECT_EQ(qmCurrentDeadline(), 0x54u);
            EXPECT_TRUE(CheckFailure().empty());
            EXPECT_EQ(qmRemainingTimeout(), 100u);
            // Carries the clock over the boundary as well, to 0x10000004F, 5 ms before the
            // deadline.
            gFakeNow += 95;
            EXPECT_FALSE(CheckFailure().empty());
            EXPECT_EQ(qmRemainingTimeout(), 5u);

            // No deadline stays no deadline however far the clock runs.
            qmStartTimeout(0, false);
            EXPECT_EQ(qmCurrentDeadline(), 0xFFFFFFFFu);
            EXPECT_EQ(qmCurrentDeadline64(), NoDeadline);
            gFakeNow += 0x200000000ull;
            EXPECT_TRUE(CheckFailure().empty());
            EXPECT_EQ(qmRemainingTimeout(), 0u);
        });
}

TEST_F(TimeoutTest, FrozenTimeoutKeepsTheOuterDeadline)
{
    OnFreshThread(
        []
        {
            qmStartTimeout(100, false);
            const uint64_t outer = qmCurrentDeadline64();
            // Freezes are counted: two here need two unfreezes before an unforced start takes
            // effect again.
            qmFreezeTimeout();
            qmFreezeTimeout();
            qmStartTimeout(5000, false); // a nested operation's own timeout
            EXPECT_EQ(qmCurrentDeadline64(), outer);
            // While frozen, a start without a deadline cannot lift the outer one either.
            qmStartTimeout(0, false);
            EXPECT_EQ(qmCurrentDeadline64(), outer);
            qmUnfreezeTimeout();
            qmStartTimeout(5000, false);
            EXPECT_EQ(qmCurrentDeadline64(), outer); // still frozen once
            gFakeNow += 95;
            EXPECT_FALSE(CheckFailure().empty()); // the nested work is cancelled by the outer deadline

            qmStartTimeout(200, true); // forced: replaces it even while frozen
            EXPECT_EQ(qmCurrentDeadline64(), gFakeNow + 200);
            // The forced start left the freeze count at 1, so this call brings it to 0.
            qmUnfreezeTimeout();
            EXPECT_EQ(qmTimeoutFreezeCount(), 0);
            qmStartTimeout(300, false);
            EXPECT_EQ(qmCurrentDeadline64(), gFakeNow + 300);

            // An unfreeze without a matching freeze asserts and does not push the count below
            // zero.
            EXPECT_THROW(qmUnfreezeTimeout(), EAssertionFailed);
            EXPECT_EQ(qmTimeoutFreezeCount(), 0);
        });
}

TEST_F(TimeoutTest, ThreadCallbackAtMostOncePerSecond)
{
    OnFreshThread(
        []
        {
            int calls = 0;
            // The lambda captures nothing, so the counter reaches it through the context pointer
            // stored beside it.
            qmThreadCallbackSlot() =
                TqmThreadCallback{&calls, [](void* aCalls) { ++*static_cast<int*>(aCalls); }};
            qmStartTimeout(0, false);
            qmCheckTimeout(); // the first check reports progress
            EXPECT_EQ(calls, 1);
            // Ten steps of 100 ms make exactly 1000 since the last call, which is not enough; the
            // callback needs more than a second, hence the extra 1 ms below.
            for (int i = 0; i < 10; ++i)
            {
                gFakeNow += 100;
                qmCheckTimeout();
            }
            EXPECT_EQ(calls, 1);
            gFakeNow += 1;
            qmCheckTimeout();
            EXPECT_EQ(calls, 2);
            // A clock that went back restarts the count from there.
            gFakeNow -= 5000;
            // This check notes the earlier time without calling back. From there 1000 ms are again
            // too few and 1001 enough.
            qmCheckTimeout();
            gFakeNow += 1000;
            qmCheckTimeout();
            EXPECT_EQ(calls, 2);
            gFakeNow += 1;
            qmCheckTimeout();
            EXPECT_EQ(calls, 3);
            // The slot points at the local counter, so it is emptied before that goes out of
            // scope.
            qmThreadCallbackSlot() = TqmThreadCallback{};
        });
}

TEST_F(TimeoutTest, CancelFlagStopsTheThreadAtItsNextCheck)
{
    OnFreshThread(
        []
        {
            qmStartTimeout(0, false);
            qmCancelFlagAddress()->store(true);
            EXPECT_EQ(CheckFailure(), u"Processing cancelled");
            // With the flag set, the remaining time drops from 0, no limit, to 1, so a wait based
            // on it ends soon. The raise did not clear the flag; whoever set it has to.
            EXPECT_EQ(qmRemainingTimeout(), 1u);
            qmCancelFlagAddress()->store(false);
            EXPECT_TRUE(CheckFailure().empty());
            EXPECT_EQ(qmRemainingTimeout(), 0u);
        });
}

TEST_F(TimeoutTest, StopAtCheckCancelsFromTheCountedCheckOnUntilDisarmed)
{
    OnFreshThread(
        []
        {
            qmStartTimeout(0, false);
            // Counts down with the checks: the first two pass and leave 1, the third raises and
            // leaves 0.
            qmStopAtCheck(3);
            EXPECT_TRUE(CheckFailure().empty());
            EXPECT_TRUE(CheckFailure().empty());
            EXPECT_EQ(qmChecksBeforeStop(), 1u);
            EXPECT_EQ(CheckFailure(), u"Processing cancelled");
            EXPECT_EQ(qmChecksBeforeStop(), 0u);
            // Every later check of the call stops too, as after a cancel.
            EXPECT_EQ(CheckFailure(), u"Processing cancelled");
            EXPECT_TRUE(qmCancelFlagAddress()->load());
            // Disarming after the stop also clears the cancel flag that the stop had set.
            qmStopAtCheck(0);
            EXPECT_FALSE(qmCancelFlagAddress()->load());
            EXPECT_TRUE(CheckFailure().empty());
            // Disarmed before its count, it stops nothing and leaves a real cancel alone.
            qmStopAtCheck(5);
            qmCancelFlagAddress()->store(true);
            qmStopAtCheck(0);
            EXPECT_TRUE(qmCancelFlagAddress()->load());
            qmCancelFlagAddress()->store(false);
        });
}

TEST(TimeoutCancel, FlagSetFromAnotherThreadCancelsTheRunningLoop)
{
    std::atomic<std::atomic<bool>*> flag{nullptr};
    std::atomic<bool> looping{false};
    std::u16string failure;
    std::thread worker(
        [&]
        {
            qmStartTimeout(0, false);
            // Published before looping is set, so the main thread finds a pointer here once it
            // leaves its wait. The address has to be fetched on the worker, as the flag belongs to
            // the calling thread.
            flag = qmCancelFlagAddress();
            // A deadlock guard: the flag comes once the loop has checked at least once.
            uint64_t giveUp = DeadlineAfter(60000);
            try
            {
                while (!DeadlinePassed(giveUp))
                {
                    qmCheckTimeout();
                    looping = true;
                }
            }
            catch (const EqmServerException& e)
            {
                failure = e.ErrorString();
            }
            looping = true; // also when the loop ended before the flag came
        });
    while (!looping.load())
        std::this_thread::yield();
    flag.load()->store(true);
    worker.join();
    // The worker writes this plain string, so it is read after the join.
    EXPECT_EQ(failure, u"Processing cancelled");
}

TEST_F(TimeoutTest, PriorityReductionScopes)
{
    OnFreshThread(
        []
        {
            qmStartTimeout(0, false);
            // Delay 0 never switches.
            qmBeginPriorityReduction(0, THREAD_PRIORITY_LOWEST);
            gFakeNow += 100000;
            qmCheckTimeout();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_NORMAL);
            qmEndPriorityReduction();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_NORMAL);

            // Switches once the delay has passed, and only then; nested scopes do not re-arm; the former
            // priority returns at the end of the outermost scope.
            qmBeginPriorityReduction(50, THREAD_PRIORITY_LOWEST);
            // Exactly 50 ms is not yet past the delay; the switch comes with the first check at
            // 51.
            gFakeNow += 50;
            qmCheckTimeout();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_NORMAL);
            // Were this scope to re-arm, the next check would set IDLE; the outer scope's LOWEST
            // shows that it is ignored.
            qmBeginPriorityReduction(1, THREAD_PRIORITY_IDLE);
            gFakeNow += 1;
            qmCheckTimeout();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_LOWEST);
            qmEndPriorityReduction();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_LOWEST);
            qmEndPriorityReduction();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_NORMAL);

            // The remaining-time query performs a due switch too.
            qmStartTimeout(10000, false);
            qmBeginPriorityReduction(10, THREAD_PRIORITY_BELOW_NORMAL);
            gFakeNow += 20;
            EXPECT_EQ(qmRemainingTimeout(), 9980u);
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_BELOW_NORMAL);
            qmEndPriorityReduction();
            EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_NORMAL);
        });
}

// A long loop under a real clock: the outer operation's deadline cancels it, also when a nested
// operation inside a freeze asks for a much longer timeout.
TEST(TimeoutRealClock, LoopsEndAtTheOuterDeadline)
{
    for (bool nested : {false, true})
    {
        SCOPED_TRACE(nested);
        std::thread(
            [nested]
            {
                uint64_t start = GetTickCount64();
                qmStartTimeout(40, false);
                if (nested)
                {
                    // The freeze follows the outer start, so the 60000 ms asked for next is
                    // ignored. If it were honoured, the loop would run its 30000 ms and leave code
                    // at 0.
                    qmFreezeTimeout();
                    qmStartTimeout(60000, false);
                }
                uint32_t code = 0;
                try
                {
                    // Far beyond the outer deadline, and well below the nested one.
                    while (GetTickCount64() - start < 30000)
                    {
                        qmCheckTimeout();
                        Sleep(1);
                    }
                }
                catch (const EqmServerException& e)
                {
                    code = e.ErrorCode();
                }
                uint64_t elapsed = GetTickCount64() - start;
                EXPECT_EQ(code, qmTimeoutErrorCode);
                // With the 10 ms margin a check can raise from about 31 ms on; 25 leaves room for
                // a coarse tick. The upper bound is generous for a busy machine but stays below
                // the loop's own limit.
                EXPECT_GE(elapsed, 25u);
                EXPECT_LT(elapsed, 20000u);
                if (nested) qmUnfreezeTimeout();
            })
            .join();
    }
}

// Starts are counted, so the first of two stops keeps the hooks. The body compares the hook's
// result with its own thread's flag address, and it expects no start to be pending when it begins.
TEST(TimeoutHooks, StartInstallsAndLastStopRestoresTheDefaults)
{
    std::thread(
        []
        {
            EXPECT_EQ(qmThreadFailedFlagHook(), nullptr);
            // Before a start the default hook can be called and does nothing.
            qmFreezeTimeoutHook();
            EXPECT_EQ(qmTimeoutFreezeCount(), 0);

            qmsrTimeoutHandlingStart();
            qmsrTimeoutHandlingStart();
            EXPECT_EQ(qmThreadFailedFlagHook(), qmCancelFlagAddress());
            qmFreezeTimeoutHook();
            EXPECT_EQ(qmTimeoutFreezeCount(), 1);
            qmUnfreezeTimeoutHook();
            EXPECT_EQ(qmTimeoutFreezeCount(), 0);

            qmsrTimeoutHandlingStop();
            EXPECT_EQ(qmThreadFailedFlagHook(), qmCancelFlagAddress());
            qmsrTimeoutHandlingStop();
            EXPECT_EQ(qmThreadFailedFlagHook(), nullptr);
            qmFreezeTimeoutHook();
            EXPECT_EQ(qmTimeoutFreezeCount(), 0);
        })
        .join();
}

} // namespace
} // namespace qm
