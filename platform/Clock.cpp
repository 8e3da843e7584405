/*
 * Turns the system clocks into millisecond ticks, a nanosecond counter, deadlines, sleeping and
 * thread CPU times. Both 64-bit tick functions ask gTickSource first, and GetTickCount and the
 * deadline helpers follow it through GetTickCount64. Sleep, the performance counter and the CPU
 * times stay on the system's clocks.
 */
#include "platform/Clock.h"
#include "platform/CoarseClock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace qm
{

namespace
{

std::atomic<TickSource> gTickSource{nullptr};

uint64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

} // namespace

uint64_t GetTickCount64()
{
    TickSource source = gTickSource.load(std::memory_order_acquire);
    return source ? source() : MonotonicMs();
}

uint64_t CoarseTickCount64()
{
    if (TickSource source = gTickSource.load(std::memory_order_acquire)) return source();
    timespec ts{};
    // The coarse clock is cheaper to read but advances only with the kernel's timer tick, so it
    // can lag GetTickCount64 by some milliseconds.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return MonotonicMs();
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount()
{
    return uint32_t(GetTickCount64());
}

int64_t QueryPerformanceCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency()
{
    return 1000000000;
}

void Sleep(uint32_t milliseconds)
{
    if (milliseconds == 0)
    {
        sched_yield();
        return;
    }
    // nanosleep wants less than a second in the nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    // Restart after signals with the time that is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

uint64_t DeadlineAfter(uint32_t timeoutMs)
{
    if (timeoutMs == INFINITE) return NoDeadline;
    return GetTickCount64() + timeoutMs;
}

bool DeadlinePassed(uint64_t deadline)
{
    return deadline != NoDeadline && GetTickCount64() >= deadline;
}

uint32_t RemainingMs(uint64_t deadline)
{
    if (deadline == NoDeadline) return INFINITE;
    uint64_t now = GetTickCount64();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    // A far but finite deadline must not come out as INFINITE, which callers would take for no
    // limit.
    return left >= INFINITE ? INFINITE - 1 : uint32_t(left);
}

void SetTickSource(TickSource source)
{
    // Pairs with the acquire loads, so a thread that sees the new source also sees what was
    // written before it was installed.
    gTickSource.store(source, std::memory_order_release);
}

ThreadCpuClock CurrentThreadCpuClock()
{
    ThreadCpuClock result;
    clockid_t id{};
    if (pthread_getcpuclockid(pthread_self(), &id) == 0)
    {
        result.id = int32_t(id);
        result.valid = true;
    }
    return result;
}

bool ReadThreadCpuTime(ThreadCpuClock clock, uint64_t& nanoseconds)
{
    // Cleared first, so that a failed read leaves 0.
    nanoseconds = 0;
    if (!clock.valid) return false;
    timespec ts{};
    if (clock_gettime(clockid_t(clock.id), &ts) != 0) return false;
    nanoseconds = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    return true;
}

uint64_t CurrentThreadCpuTime()
{
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace qm
