/*
 * Measures what a session's calls cost. Entering makes the session's object the thread's current
 * one, Count adds to whichever object is current, and leaving folds the elapsed time and CPU time
 * into the counters. Nested calls form a chain through assOuter, so they must be left on the
 * thread that entered them, innermost first. Snapshots may come from another thread, so the
 * counters are guarded by each object's own lock.
 */
#include "server/qmsdServerEngineStats.h"

#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"

#include <mutex>

#include <utility>

namespace qm
{

namespace
{

std::mutex gStatsListLock;
TqmSessionStats* gStatsHead = nullptr;
int32_t gNextSessionNumber = 0;

thread_local TqmSessionStats* tCurrentStats = nullptr;

} // namespace

bool qmThreadCycleTime(ThreadCpuClock aThread, uint64_t& aCycles)
{
    uint64_t nanoseconds = 0;
    if (!aThread.valid || !ReadThreadCpuTime(aThread, nanoseconds)) return false;
    // Whole units only: 1,250 ns gives 12. On failure aCycles keeps the caller's value, which Fold
    // relies on.
    aCycles = nanoseconds / 100;
    return true;
}

TqmSessionStats::TqmSessionStats(const std::u16string& aUserName, const std::u16string& aConnectedFrom)
    : assStarted(Now()), assUserName(aUserName), assConnectedFrom(aConnectedFrom)
{
    std::lock_guard guard(gStatsListLock);
    // assNext is set before the object becomes the head and does not change afterwards, so a walk
    // from Head can follow Next without the lock.
    assNext = gStatsHead;
    assSessionNumber = gNextSessionNumber++;
    gStatsHead = this;
}

TqmSessionStats* TqmSessionStats::Head()
{
    std::lock_guard guard(gStatsListLock);
    return gStatsHead;
}

TqmSessionStats* TqmSessionStats::Current()
{
    return tCurrentStats;
}

void TqmSessionStats::Enter()
{
    std::lock_guard hold(assLock);
    if (assClosed != 0) return;
    if (assCurrentThread.valid) throw EAssertionFailed(u"Two threads inside one session's statistics");
    assCurrentThread = CurrentThreadCpuClock();
    if (!assCurrentThread.valid) qmRaiseLastOSError(u"CurrentThreadCpuClock", 0);
    qmThreadCycleTime(assCurrentThread, assEnterThreadCycle);
    assEnterTime = QueryPerformanceCounter();
    ++assCounters[sscCalls];
    // A call of another session made inside this one (the SQL catalogue's own session) hands the
    // thread back to the outer session's statistics when it ends.
    assOuter = tCurrentStats;
    tCurrentStats = this;
}

void TqmSessionStats::Leave()
{
    // Done before the closed check, so the thread gets its outer statistics back even if these
    // were closed meanwhile. When session B is called inside A, A's clock keeps running, so B's
    // time counts in both.
    if (tCurrentStats == this) tCurrentStats = std::exchange(assOuter, nullptr);
    std::lock_guard hold(assLock);
    if (assClosed != 0 || !assCurrentThread.valid) return;
    Fold(false);
}

void TqmSessionStats::Fold(bool aKeepRunning)
{
    if (!assCurrentThread.valid) return;
    const int64_t now = QueryPerformanceCounter();
    // Starting from the entry value makes a failed clock read add zero cycles. The clock belongs
    // to the thread inside, not to the caller, which may only be taking a snapshot.
    uint64_t cycles = assEnterThreadCycle;
    qmThreadCycleTime(assCurrentThread, cycles);
    assCounters[sscTime] += now - assEnterTime;
    assCounters[sscCycles] += int64_t(cycles - assEnterThreadCycle);
    if (aKeepRunning)
    {
        assEnterTime = now;
        assEnterThreadCycle = cycles;
    }
    else
    {
        assCurrentThread = ThreadCpuClock{};
        assEnterTime = 0;
        assEnterThreadCycle = 0;
    }
}

void TqmSessionStats::MarkClosed()
{
    if (tCurrentStats == this) tCurrentStats = std::exchange(assOuter, nullptr);
    std::lock_guard hold(assLock);
    if (assClosed != 0) return;
    Fold(false);
    assClosed = Now();
}

void TqmSessionStats::Count(TqmSessionStatsCounter aCounter, int64_t aCount)
{
    TqmSessionStats* stats = tCurrentStats;
    if (!stats) return;
    std::lock_guard hold(stats->assLock);
    stats->assCounters[aCounter] += aCount;
}

TqmSessionStatsCounters TqmSessionStats::Update()
{
    TDateTime closed = 0;
    return Update(closed);
}

TqmSessionStatsCounters TqmSessionStats::Update(TDateTime& aClosed)
{
    std::lock_guard hold(assLock);
    Fold(true);
    assExtClosed = assClosed;
    aClosed = assClosed;
    TqmSessionStatsCounters copy = assCounters;
    // Only the copy is converted, so the stored ticks lose nothing to rounding. At 10,000,000
    // ticks per second, ticksPerMs is 10,000 and 25,000 ticks become 2 ms.
    const int64_t ticksPerMs = QueryPerformanceFrequency() / 1000;
    copy[sscTime] = ticksPerMs > 0 ? copy[sscTime] / ticksPerMs : 0;
    return copy;
}

} // namespace qm
