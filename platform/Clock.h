#pragma once
// The platform's clocks: the millisecond tick count, the high-resolution counter, deadlines built on
// ticks, Sleep, and the CPU time of a thread.

#include <cstdint>

namespace qm
{

// "Wait without limit" for every millisecond timeout of the platform.
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Milliseconds since an arbitrary fixed start (the system's boot), from CLOCK_MONOTONIC: never goes
// back and never wraps in practice.
uint64_t GetTickCount64();
// The low 32 bits of GetTickCount64: wraps after 49.7 days; compare such values only by difference.
uint32_t GetTickCount();

// High-resolution counter in ticks of QueryPerformanceFrequency (nanoseconds here).
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// Sleep(0) gives up the rest of the time slice.
void Sleep(uint32_t milliseconds);

// Deadlines are absolute GetTickCount64 values. NoDeadline lies beyond every reachable tick, so it
// can neither wrap nor be taken for a deadline that has passed.
inline constexpr uint64_t NoDeadline = UINT64_MAX;
// Now + timeout; INFINITE gives NoDeadline.
uint64_t DeadlineAfter(uint32_t timeoutMs);
// True once the tick count has reached the deadline; never for NoDeadline.
bool DeadlinePassed(uint64_t deadline);
// Milliseconds left: INFINITE for NoDeadline, 0 once passed, else at most INFINITE - 1.
uint32_t RemainingMs(uint64_t deadline);

// Test seam: replaces the source of GetTickCount64 (and with it GetTickCount and the deadline
// helpers) for the whole process; nullptr restores CLOCK_MONOTONIC. Waits on events and semaphores
// always run on the real clock.
using TickSource = uint64_t (*)();
void SetTickSource(TickSource source);

// CPU time (user + system) of a thread, in nanoseconds. A clock taken on a thread is meant to be read
// while that thread lives; read later it fails (false) or, once the kernel reused the thread id,
// gives a meaningless value, but it never faults.
struct ThreadCpuClock
{
    int32_t id = 0; // the kernel's clock id
    bool valid = false;
};
ThreadCpuClock CurrentThreadCpuClock();
bool ReadThreadCpuTime(ThreadCpuClock clock, uint64_t& nanoseconds);
// CPU time of the calling thread.
uint64_t CurrentThreadCpuTime();

} // namespace qm
