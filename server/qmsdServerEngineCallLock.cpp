/*
 * Refuses a second thread instead of making it wait, using one atomic word that holds the owner's
 * thread record and two failure flags. A clean Lock and its Unlock swap that word between 0 and
 * the caller's record; a word with a flag or a foreign owner sends Lock to LockSlow, and a flag
 * sends the outermost Unlock through the failed mutex. Failed sets the flags there and raises the
 * running owner's cancel flag. The cleanup of a permanent failure falls to whichever of Failed,
 * Unlock or ReleaseOutermost first finds the lock free, with slFailedCleanedup keeping it to one
 * run.
 */
#include "server/qmsdServerEngineCallLock.h"

#include "server/qmsdServerEngineStats.h"
#include "server/qmsdServerEngineTypes.h"
#include "storage/qmsrTimeoutHandling.h"

#include "platform/Exceptions.h"

#include <chrono>
#include <utility>

namespace qm
{

namespace
{

std::atomic<uint32_t> gNextThreadNumber{0};
thread_local TqmCallThread tCallThread;

constexpr auto cCleanupWait = std::chrono::milliseconds(60000);

// Numbers the thread on its first call and returns the same record afterwards. The first thread
// gets 1; when the counter wraps the loop skips 0, because 0 marks both an unnumbered thread and a
// free lock.
TqmCallThread& CallThread()
{
    TqmCallThread& thread = tCallThread;
    if (thread.Number == 0)
    {
        uint32_t n;
        do
            n = gNextThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
        while (n == 0);
        thread.Number = n;
    }
    return thread;
}

// An alignment above 2 is at least 4, so bits 0 and 1 of the address are clear for cFailed and
// cPermanent. A record at 0x1000 with both flags set reads 0x1003, and masking with ~cFlags gives
// 0x1000 back.
uintptr_t WordOf(TqmCallThread& aThread)
{
    static_assert(alignof(TqmCallThread) > 2, "the low bits of the owner word carry the flags");
    return reinterpret_cast<uintptr_t>(&aThread);
}

} // namespace

uint32_t qmEngineThreadNumber()
{
    return CallThread().Number;
}

TqmSimpleLock::TqmSimpleLock(TqmFailedCleanup aFailedCleanup, TqmSessionStats* aStats)
    : slStats(aStats), slFailedCleanup(std::move(aFailedCleanup))
{
}

TqmSimpleLock::~TqmSimpleLock()
{
    if (slStats) slStats->MarkClosed();
}

bool TqmSimpleLock::HeldByCallingThread()
{
    return (slState.load(std::memory_order_acquire) & ~cFlags) == WordOf(tCallThread);
}

void TqmSimpleLock::RaiseReentered()
{
    // The hook points at this lock's context just while the exception is built; it is cleared
    // before the throw because the caller does not hold this lock.
    qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
    EqmBaseException e(qmReenteredErrorCode);
    qmSetThreadExceptionHookInfo(nullptr);
    throw e;
}

void TqmSimpleLock::Lock()
{
    if (qmFatalErrorOccurred()) throw EqmBaseException(qmFatalErrorCode, qmFatalErrorMessage);
    TqmCallThread& me = CallThread();
    const uintptr_t mine = WordOf(me);
    for (;;)
    {
        const uintptr_t state = slState.load(std::memory_order_acquire);
        // Equality means owned by the caller with no flag set. A flagged word fails this test even
        // for the owner, so a re-entry after Failed is refused in LockSlow.
        if (state == mine)
        {
            // Re-entry: only the owner changes the depth.
            slLockCount.store(slLockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
            return;
        }
        if (state == 0)
        {
            // The thread's cancel flag carries this session's state from before the word is taken: a
            // Failed that finds the thread owning can only raise it, never see it cleared after.
            std::atomic<bool>* flag = qmThreadFailedFlagHook();
            bool org = false;
            if (flag)
            {
                org = flag->load(std::memory_order_acquire);
                flag->store(false, std::memory_order_release);
            }
            me.FailedFlag.store(flag, std::memory_order_relaxed);
            uintptr_t expected = 0;
            if (slState.compare_exchange_strong(expected, mine, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                return Entered(me, flag, org);
            // Another thread or a flag got in first: the cancel flag gets its former value back
            // before the slow path decides.
            if (flag) flag->store(org, std::memory_order_release);
        }
        if (LockSlow(me)) return;
    }
}

bool TqmSimpleLock::LockSlow(TqmCallThread& aMe)
{
    // The word is read again under the mutex, since it may have changed after the fast path
    // looked. The flags are tested before the owner, and the permanent one first: with both set
    // the answer is 9990, and cFailed stays set.
    std::unique_lock guard(slFailedMutex);
    const uintptr_t state = slState.load(std::memory_order_acquire);
    if (state & cPermanent) throw EqmBaseException(qmInvalidHandleErrorCode, qmPermanentlyFailedMessage);
    if (state & cFailed)
    {
        // A one-shot cancel is used up by the call it refuses.
        slState.fetch_and(~cFailed, std::memory_order_acq_rel);
        throw EqmBaseException(qmTimeoutErrorCode, qmProcessingCancelledMessage);
    }
    const uintptr_t owner = state & ~cFlags;
    if (owner == WordOf(aMe))
    {
        slLockCount.store(slLockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
        return true;
    }
    guard.unlock();
    if (owner != 0) RaiseReentered();
    // Given back meanwhile: taken on the way in.
    return false;
}

void TqmSimpleLock::Entered(TqmCallThread& aMe, std::atomic<bool>* aFlag, bool aFlagOrg)
{
    slFailedFlag = aFlag;
    slFailedOrg = aFlagOrg;
    slLockCount.store(1, std::memory_order_relaxed);
    slLockingThread.store(aMe.Number, std::memory_order_relaxed);
    if (slStats) try
        {
            slStats->Enter();
        }
        catch (...)
        {
            // Lock is about to raise, so its caller will not call Unlock; the lock has to be given
            // back here.
            ReleaseOutermost();
            throw;
        }
    qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
}

void TqmSimpleLock::ReleaseOutermost()
{
    bool runCleanup = false;
    TqmIntf<TqmSimpleLock> keep;
    {
        std::lock_guard guard(slFailedMutex);
        if (slFailedFlag) slFailedFlag->store(slFailedOrg, std::memory_order_release);
        slFailedFlag = nullptr;
        slLockCount.store(0, std::memory_order_relaxed);
        slLockingThread.store(0, std::memory_order_relaxed);
        // Drops the owner but keeps the flags, so a one-shot cancel that arrived meanwhile still
        // refuses the next call.
        const uintptr_t state = slState.fetch_and(cFlags, std::memory_order_acq_rel);
        // A permanent failure that met the lock taken left its cleanup to this thread.
        if ((state & cPermanent) && !slFailedCleanedup)
        {
            slFailedCleanedup = runCleanup = true;
            keep = TqmIntf<TqmSimpleLock>(this);
        }
    }
    qmSetThreadExceptionHookInfo(nullptr);
    if (runCleanup) RunCleanup();
}

void TqmSimpleLock::Unlock(uint32_t& aResult)
{
    TqmCallThread& me = CallThread();
    const uintptr_t mine = WordOf(me);
    if ((slState.load(std::memory_order_acquire) & ~cFlags) != mine) RaiseReentered();
    const int32_t depth = slLockCount.load(std::memory_order_relaxed) - 1;
    if (depth > 0)
    {
        slLockCount.store(depth, std::memory_order_relaxed);
        return;
    }

    // Statistics and owner fields are settled while the word still names this thread; once it is
    // released, another thread may be writing them.
    if (slStats) slStats->Leave();
    std::atomic<bool>* flag = std::exchange(slFailedFlag, nullptr);
    const bool org = slFailedOrg;
    slLockCount.store(0, std::memory_order_relaxed);
    slLockingThread.store(0, std::memory_order_relaxed);
    uintptr_t expected = mine;
    if (slState.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire))
    {
        // No flag was set while the call ran, and none can reach this thread's flag any more.
        if (flag) flag->store(org, std::memory_order_release);
        qmSetThreadExceptionHookInfo(nullptr);
        return;
    }

    bool runCleanup = false;
    // The cleanup may free the session that holds this lock.
    TqmIntf<TqmSimpleLock> keep;
    {
        std::lock_guard guard(slFailedMutex);
        // Failed writes this flag under the same mutex, so restoring it here means no late cancel
        // can land on it after the call has ended.
        if (flag) flag->store(org, std::memory_order_release);
        uintptr_t flags = slState.load(std::memory_order_acquire) & cFlags;
        if ((flags & cPermanent) && !slFailedCleanedup)
        {
            slFailedCleanedup = runCleanup = true;
            keep = TqmIntf<TqmSimpleLock>(this);
        }
        else if (flags & cFailed)
        {
            flags &= ~cFailed;
            // An error the call already reports is kept; only a success turns into the cancelled
            // code.
            if (aResult == 0)
                aResult = EqmBaseException::qmSetMessage(qmTimeoutErrorCode, qmPartiallySucceededMessage);
        }
        // Stores the flags without the owner. A plain store loses no flag, because flags change
        // only under this mutex and no other thread can take a word that still has an owner.
        slState.store(flags, std::memory_order_release);
    }
    qmSetThreadExceptionHookInfo(nullptr);
    // The lock is free, and refuses every caller from now on: the cleanup has the session to itself.
    if (runCleanup) RunCleanup();
}

void TqmSimpleLock::RunCleanup()
{
    if (!slFailedCleanup) return;
    try
    {
        slFailedCleanup();
    }
    catch (...)
    {
        // The cleanup reports through its own log; a failed session is gone either way.
    }
}

void TqmSimpleLock::Failed(bool aPermanent, bool aWait)
{
    bool runCleanup = false;
    {
        std::lock_guard guard(slFailedMutex);
        const uintptr_t flags = cFailed | (aPermanent ? cPermanent : 0);
        // fetch_or returns the old word, so the new flags are added again to see the state as it
        // now stands. A free lock told to fail once goes from 0 to 1, and the next Lock uses that
        // up.
        const uintptr_t state = slState.fetch_or(flags, std::memory_order_acq_rel) | flags;
        if (const uintptr_t owner = state & ~cFlags)
        {
            // The set flag sends the owner's release through this mutex: its thread is still there.
            auto* thread = reinterpret_cast<TqmCallThread*>(owner);
            if (std::atomic<bool>* flag = thread->FailedFlag.load(std::memory_order_relaxed))
                flag->store(true, std::memory_order_release);
        }
        else if ((state & cPermanent) && !slFailedCleanedup)
            slFailedCleanedup = runCleanup = true;
    }
    if (runCleanup) RunCleanup();
    if (aPermanent && aWait)
    {
        std::unique_lock guard(slCleanupDoneMutex);
        // Returns at once when the cleanup has already reported done; after a timeout it returns
        // just the same, without telling the caller.
        slCleanupDoneSignal.wait_for(guard, cCleanupWait, [this] { return slFailedCleanupDone; });
    }
}

void TqmSimpleLock::DropFailedCleanup()
{
    std::lock_guard guard(slFailedMutex);
    // Marks the cleanup as already claimed, which the three places that could start it test first.
    // One that has started is not stopped.
    slFailedCleanedup = true;
}

void TqmSimpleLock::SetFailedCleanupDone()
{
    {
        // Set under the mutex so that a waiter between testing the condition and going to sleep
        // cannot miss the signal.
        std::lock_guard guard(slCleanupDoneMutex);
        slFailedCleanupDone = true;
    }
    slCleanupDoneSignal.notify_all();
}

} // namespace qm
