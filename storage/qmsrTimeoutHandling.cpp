/*
 * Keeps a deadline, a cancel flag and a priority scope for each thread in one thread-local record.
 * An operation starts the deadline, long loops poll it through qmCheckTimeout, and waits take
 * their length from qmRemainingTimeout; both of these also carry out a priority switch that has
 * come due. The cancel flag alone is atomic, because its address is given out while the other
 * fields stay with their thread. Unit start and stop swap three global hooks between these
 * routines and idle defaults under a counted lock.
 */
#include "storage/qmsrTimeoutHandling.h"

#include "foundation/qmllSync.h"
#include "platform/Clock.h"
#include "platform/CoarseClock.h"
#include "platform/Threads.h"

#include <climits>
#include <mutex>
#include <utility>

namespace qm
{

namespace
{

constexpr int32_t cNoSavedPriority = INT32_MIN;
// From this timeout on a deadline starts from the coarse clock: every engine call starts one, and
// the coarse clock's lag of a tick is lost in a second or more. Shorter ones keep the precise start.
constexpr uint32_t cCoarseStartTimeout = 1000;

struct TqmThreadTimeout
{
    uint64_t Deadline = 0; // 0 before the first start, NoDeadline for none
    int32_t FreezeCount = 0;
    uint64_t LastProgressTick = 0;
    std::atomic<bool> Cancelled{false};
    int32_t PriorityNesting = 0;
    // Cleared when the switch is made, so the end of the scope can tell a pending switch from one
    // that happened.
    bool SwitchArmed = false;
    uint64_t SwitchTick = 0;
    int32_t SavedPriority = cNoSavedPriority;
    int32_t TargetPriority = 0;
    uint32_t StopCountdown = 0;
    // Records that the countdown set Cancelled, so that qmStopAtCheck(0) leaves the flag alone
    // when it did not.
    bool StopSetFlag = false;
};

thread_local TqmThreadTimeout tTimeout;

void SwitchPriorityWhenDue(TqmThreadTimeout& t, uint64_t aNow)
{
    if (t.SwitchArmed && t.SwitchTick < aNow)
    {
        t.SwitchArmed = false;
        t.SavedPriority = GetCurrentThreadPriority();
        SetCurrentThreadPriority(t.TargetPriority);
    }
}

void DefaultTimeoutHook() {}
std::atomic<bool>* DefaultThreadFailedFlagHook()
{
    return nullptr;
}

std::mutex gUnitLock;
int gUnitStarts = 0;

} // namespace

TqmTimeoutHook qmFreezeTimeoutHook = DefaultTimeoutHook;
TqmTimeoutHook qmUnfreezeTimeoutHook = DefaultTimeoutHook;
TqmThreadFailedFlagHook qmThreadFailedFlagHook = DefaultThreadFailedFlagHook;

void qmStartTimeout(uint32_t aTimeout, bool aForce)
{
    TqmThreadTimeout& t = tTimeout;
    if (t.FreezeCount >= 1 && !aForce) return;
    if (aTimeout == 0)
        t.Deadline = NoDeadline;
    else
        t.Deadline = (aTimeout >= cCoarseStartTimeout ? CoarseTickCount64() : GetTickCount64()) + aTimeout;
}

void qmCheckTimeout()
{
    TqmThreadTimeout& t = tTimeout;
    uint64_t now = GetTickCount64();
    // Calls back about once a second at most: with the last call at tick 5000, tick 6001 is the
    // first that calls again. The clock is read anew afterwards so the callback's own duration
    // does not count.
    if (t.LastProgressTick + 1000 < now)
    {
        qmCallThreadCallback();
        t.LastProgressTick = GetTickCount64();
    }
    else if (t.LastProgressTick > now)
        t.LastProgressTick = now;
    // With a countdown of 3 the first two checks leave 2 and 1; the third reaches 0 and falls into
    // the cancel test below.
    if (t.StopCountdown != 0 && --t.StopCountdown == 0)
    {
        t.StopSetFlag = true;
        t.Cancelled.store(true, std::memory_order_release);
    }
    if (t.Cancelled.load(std::memory_order_acquire))
        throw EqmServerException(qmTimeoutErrorCode, u"Processing cancelled");
    // The passed deadline is tested first because the unsigned subtraction would wrap. For
    // deadline 10000, tick 9990 still passes and tick 9991 raises.
    if (t.Deadline != NoDeadline && (t.Deadline < now || t.Deadline - now <= 9))
        throw EqmServerException(qmTimeoutErrorCode);
    SwitchPriorityWhenDue(t, now);
}

uint32_t qmRemainingTimeout()
{
    TqmThreadTimeout& t = tTimeout;
    if (t.Cancelled.load(std::memory_order_acquire)) return 1;
    if (t.Deadline == NoDeadline || t.Deadline == 0) return 0;
    uint64_t now = GetTickCount64();
    // At the deadline itself there is no time left; 0 would mean "wait without limit".
    if (t.Deadline <= now) return 1;
    uint64_t left = t.Deadline - now;
    uint32_t result = left > INFINITE ? INFINITE : uint32_t(left);
    if (result > 1) SwitchPriorityWhenDue(t, now);
    return result;
}

uint32_t qmCurrentDeadline()
{
    return uint32_t(tTimeout.Deadline);
}

uint64_t qmCurrentDeadline64()
{
    return tTimeout.Deadline;
}

void qmFreezeTimeout()
{
    ++tTimeout.FreezeCount;
}

void qmUnfreezeTimeout()
{
    TqmThreadTimeout& t = tTimeout;
    if (t.FreezeCount < 1)
    {
        t.FreezeCount = 0;
        throw EAssertionFailed(u"Timeout unfrozen more often than frozen");
    }
    --t.FreezeCount;
}

int32_t qmTimeoutFreezeCount()
{
    return tTimeout.FreezeCount;
}

std::atomic<bool>* qmCancelFlagAddress()
{
    return &tTimeout.Cancelled;
}

void qmStopAtCheck(uint32_t aCount)
{
    TqmThreadTimeout& t = tTimeout;
    t.StopCountdown = aCount;
    if (aCount == 0 && std::exchange(t.StopSetFlag, false))
        t.Cancelled.store(false, std::memory_order_release);
}

uint32_t qmChecksBeforeStop()
{
    return tTimeout.StopCountdown;
}

void qmBeginPriorityReduction(uint32_t aDelay, int32_t aPriority)
{
    TqmThreadTimeout& t = tTimeout;
    // Only the outermost scope sets delay and priority; inner ones just add to the nesting.
    if (++t.PriorityNesting != 1) return;
    t.SavedPriority = cNoSavedPriority;
    if (aDelay != 0 && aDelay != INFINITE)
    {
        t.SwitchArmed = true;
        t.SwitchTick = GetTickCount64() + aDelay;
        t.TargetPriority = aPriority;
    }
    else
    {
        t.SwitchArmed = false;
        t.SwitchTick = 0;
        t.TargetPriority = 0;
    }
}

void qmEndPriorityReduction()
{
    TqmThreadTimeout& t = tTimeout;
    if (--t.PriorityNesting > 0) return;
    // A scope that ended before its switch came due has nothing to restore.
    if (!t.SwitchArmed && t.SavedPriority != cNoSavedPriority) SetCurrentThreadPriority(t.SavedPriority);
    t.PriorityNesting = 0;
    t.SwitchArmed = false;
    t.SwitchTick = 0;
    t.SavedPriority = cNoSavedPriority;
    t.TargetPriority = 0;
}

void qmsrTimeoutHandlingStart()
{
    std::lock_guard<std::mutex> guard(gUnitLock);
    if (gUnitStarts++ > 0) return;
    qmFreezeTimeoutHook = qmFreezeTimeout;
    qmUnfreezeTimeoutHook = qmUnfreezeTimeout;
    qmThreadFailedFlagHook = qmCancelFlagAddress;
}

void qmsrTimeoutHandlingStop()
{
    std::lock_guard<std::mutex> guard(gUnitLock);
    // A stop without a matching start is ignored, so the count cannot go negative.
    if (gUnitStarts == 0 || --gUnitStarts > 0) return;
    qmFreezeTimeoutHook = DefaultTimeoutHook;
    qmUnfreezeTimeoutHook = DefaultTimeoutHook;
    qmThreadFailedFlagHook = DefaultThreadFailedFlagHook;
}

} // namespace qm
