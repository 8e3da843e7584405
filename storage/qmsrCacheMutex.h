#pragma once
// The mutex under the buffer manager's padlock. Every block fetch takes and gives it back, nearly
// always without another thread in the way: then it costs one locked instruction each way, where a
// pthread mutex adds its own bookkeeping (kind, owner, counters) to both. A thread that finds it taken
// sleeps on the word itself (futex), and the holder wakes one sleeper when it gives it back.

#include <atomic>
#include <cstdint>

namespace qm
{

class TqmCacheMutex
{
  public:
    TqmCacheMutex() = default;
    TqmCacheMutex(const TqmCacheMutex&) = delete;
    TqmCacheMutex& operator=(const TqmCacheMutex&) = delete;

    void lock()
    {
        int32_t seen = cFree;
        if (cmState.compare_exchange_strong(seen, cTaken, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return;
        LockContended(seen);
    }

    bool try_lock()
    {
        int32_t seen = cFree;
        return cmState.compare_exchange_strong(seen, cTaken, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }

    void unlock()
    {
        if (cmState.exchange(cFree, std::memory_order_release) == cSleepers) cmState.notify_one();
    }

  private:
    static constexpr int32_t cFree = 0;
    static constexpr int32_t cTaken = 1;
    // Taken, and a thread may sleep on it: the holder's unlock wakes one.
    static constexpr int32_t cSleepers = 2;

    void LockContended(int32_t aSeen)
    {
        // Whoever takes it from here on marks it as having sleepers: a woken thread cannot know whether
        // others still sleep, so its unlock must wake the next one.
        if (aSeen != cSleepers) aSeen = cmState.exchange(cSleepers, std::memory_order_acquire);
        while (aSeen != cFree)
        {
            cmState.wait(cSleepers, std::memory_order_relaxed);
            aSeen = cmState.exchange(cSleepers, std::memory_order_acquire);
        }
    }

    std::atomic<int32_t> cmState{cFree};
};

} // namespace qm
