#include "platform/Clock.h"
#include "platform/CoarseClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qm;

namespace
{

std::atomic<uint64_t> gFakeTick{0};
uint64_t FakeTick()
{
    return gFakeTick.load();
}

// Installs the fake tick source for one test.
struct FakeClock
{
    explicit FakeClock(uint64_t start)
    {
        gFakeTick = start;
        SetTickSource(&FakeTick);
    }
    ~FakeClock() { SetTickSource(nullptr); }
    void Set(uint64_t tick) { gFakeTick = tick; }
};

// Burns CPU until the calling thread has used ms of it (bounded by 10 s of wall time); answers the
// wall time that took, in ms.
int64_t SpinCpu(uint32_t ms)
{
    int64_t start = QueryPerformanceCounter();
    uint64_t until = CurrentThreadCpuTime() + uint64_t(ms) * 1000000u;
    volatile uint64_t sink = 0;
    while (CurrentThreadCpuTime() < until && QueryPerformanceCounter() - start < 10'000'000'000)
        sink = sink + 1;
    return (QueryPerformanceCounter() - start) / 1000000;
}

} // namespace

TEST(Clock, TicksAdvanceWithSleepAndNeverGoBack)
{
    int64_t n0 = QueryPerformanceCounter();
    uint64_t t0 = GetTickCount64();
    uint64_t last = t0;
    for (int i = 0; i < 1000; ++i)
    {
        uint64_t now = GetTickCount64();
        ASSERT_GE(now, last);
        last = now;
    }
    Sleep(20);
    uint64_t t1 = GetTickCount64();
    int64_t n1 = QueryPerformanceCounter();
    EXPECT_GE(t1 - t0, 20u);
    // Milliseconds: no more of them than the nanosecond counter saw pass around the two reads.
    EXPECT_LE(t1 - t0, uint64_t(n1 - n0) / 1000000 + 1);

    int64_t c0 = QueryPerformanceCounter();
    Sleep(10);
    int64_t c1 = QueryPerformanceCounter();
    EXPECT_EQ(QueryPerformanceFrequency(), 1000000000);
    EXPECT_GE(c1 - c0, 10 * QueryPerformanceFrequency() / 1000);

    Sleep(0); // yields, returns at once
}

TEST(Clock, CoarseTicksNeverRunAheadOfThePreciseOnes)
{
    // Each coarse read is the time of a tick already past: a precise read after it is never earlier.
    for (int i = 0; i < 1000; ++i)
    {
        const uint64_t coarse = CoarseTickCount64();
        ASSERT_LE(coarse, GetTickCount64());
    }
    // The test seam drives both clocks.
    FakeClock clock(0x1'0000'0005ull);
    EXPECT_EQ(CoarseTickCount64(), 0x1'0000'0005ull);
    clock.Set(42);
    EXPECT_EQ(CoarseTickCount64(), 42u);
}

TEST(Clock, ThirtyTwoBitViewIsTheLowWord)
{
    FakeClock clock(0x1'0000'0005ull);
    EXPECT_EQ(GetTickCount(), 5u);
    clock.Set(0xFFFF'FFFFull);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
}

TEST(Clock, DeadlinesNeitherWrapNorExpireWhenAbsent)
{
    // Start just below the 32-bit boundary: a deadline past it must not wrap.
    FakeClock clock(0xFFFF'FFF0ull);
    uint64_t deadline = DeadlineAfter(100);
    EXPECT_EQ(deadline, 0x1'0000'0054ull);
    EXPECT_FALSE(DeadlinePassed(deadline));
    EXPECT_EQ(RemainingMs(deadline), 100u);
    clock.Set(0x1'0000'0000ull);
    EXPECT_EQ(RemainingMs(deadline), 84u);
    clock.Set(deadline);
    EXPECT_TRUE(DeadlinePassed(deadline));
    EXPECT_EQ(RemainingMs(deadline), 0u);
    clock.Set(deadline + 1000);
    EXPECT_EQ(RemainingMs(deadline), 0u);

    // No deadline: never passed, whatever the clock says.
    EXPECT_EQ(DeadlineAfter(INFINITE), NoDeadline);
    for (uint64_t tick : {uint64_t(0), uint64_t(0xFFFF'FFFF), uint64_t(0x1'0000'0000), UINT64_MAX - 1})
    {
        clock.Set(tick);
        EXPECT_FALSE(DeadlinePassed(NoDeadline)) << tick;
        EXPECT_EQ(RemainingMs(NoDeadline), INFINITE) << tick;
    }

    // A finite deadline further away than 32 bits can tell is not mistaken for "no deadline".
    clock.Set(0);
    EXPECT_EQ(RemainingMs(0x2'0000'0000ull), INFINITE - 1);
    // The longest finite timeout stays finite.
    EXPECT_NE(DeadlineAfter(INFINITE - 1), NoDeadline);
}

TEST(Clock, ThreadCpuTimeCountsWorkNotSleep)
{
    uint64_t before = CurrentThreadCpuTime();
    int64_t wallMs = SpinCpu(20);
    uint64_t afterWork = CurrentThreadCpuTime();
    EXPECT_GE(afterWork - before, 20'000'000u);
    EXPECT_GE(wallMs, 19); // one thread cannot use more CPU than time passes
    Sleep(30);
    EXPECT_LT(CurrentThreadCpuTime() - afterWork, 20'000'000u);

    // Another thread's clock, read from here while it lives.
    std::atomic<int> stage{0};
    ThreadCpuClock other;
    uint64_t mineBefore = CurrentThreadCpuTime();
    std::thread worker(
        [&]
        {
            other = CurrentThreadCpuClock();
            SpinCpu(40);
            stage = 1;
            stage.notify_all();
            stage.wait(1);
        });
    // Blocking waits, so that a loaded machine does not bill this thread for polling.
    stage.wait(0);
    uint64_t ns = 0;
    EXPECT_TRUE(other.valid);
    EXPECT_TRUE(ReadThreadCpuTime(other, ns));
    EXPECT_GE(ns, 40'000'000u);
    EXPECT_LT(CurrentThreadCpuTime() - mineBefore, 20'000'000u); // the time read was not ours
    stage = 2;
    stage.notify_all();
    worker.join();
    EXPECT_FALSE(ReadThreadCpuTime(ThreadCpuClock{}, ns));
}
