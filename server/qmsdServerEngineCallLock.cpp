#include "server/qmsdServerEngineCallLock.h"

#include "server/qmsdServerEngineStats.h"
#include "server/qmsdServerEngineTypes.h"
#include "storage/qmsrTimeoutHandling.h"

#include "platform/Exceptions.h"

#include <chrono>

namespace qm
{

namespace
{

std::atomic<uint32_t> gNextThreadNumber{0};
thread_local uint32_t tThreadNumber = 0;

constexpr auto cCleanupWait = std::chrono::milliseconds(60000);

} // namespace

uint32_t qmEngineThreadNumber()
{
    if (tThreadNumber == 0)
    {
        uint32_t n;
        do
            n = gNextThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
        while (n == 0);
        tThreadNumber = n;
    }
    return tThreadNumber;
}

TqmSimpleLock::TqmSimpleLock(TqmFailedCleanup aFailedCleanup, TqmSessionStats* aStats)
    : slStats(aStats), slFailedCleanup(std::move(aFailedCleanup))
{
}

TqmSimpleLock::~TqmSimpleLock()
{
    if (slStats) slStats->MarkClosed();
}

void TqmSimpleLock::RaiseReentered()
{
    qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
    EqmBaseException e(qmReenteredErrorCode);
    qmSetThreadExceptionHookInfo(nullptr);
    throw e;
}

void TqmSimpleLock::Lock()
{
    if (qmFatalErrorOccurred()) throw EqmBaseException(qmFatalErrorCode, qmFatalErrorMessage);
    if (IsFailedPermanent()) throw EqmBaseException(qmInvalidHandleErrorCode, qmPermanentlyFailedMessage);
    if (slFailed.load(std::memory_order_acquire))
    {
        std::lock_guard guard(slFailedMutex);
        if (slFailed)
        {
            // A one-shot cancel is used up by the call it refuses.
            slFailed = false;
            throw EqmBaseException(qmTimeoutErrorCode, qmProcessingCancelledMessage);
        }
    }
    const uint32_t me = qmEngineThreadNumber();
    uint32_t owner = 0;
    if (!slLockingThread.compare_exchange_strong(owner, me, std::memory_order_acq_rel))
    {
        if (owner != me) RaiseReentered();
        if (slLockCount.load(std::memory_order_acquire) < 1)
            throw EAssertionFailed(u"A call lock owned without depth");
    }
    else if (slLockCount.load(std::memory_order_acquire) != 0)
        throw EAssertionFailed(u"A free call lock with depth");

    if (slLockCount.fetch_add(1, std::memory_order_acq_rel) + 1 != 1)
    {
        qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
        return;
    }

    // The outermost entry: the call's thread becomes reachable for Failed through its cancel flag.
    std::atomic<bool>* flag = qmThreadFailedFlagHook();
    bool permanent, cancelled, runCleanup = false;
    {
        std::lock_guard guard(slFailedMutex);
        slFailedFlag = flag;
        if (slFailedFlag)
        {
            slFailedOrg = slFailedFlag->load(std::memory_order_acquire);
            slFailedFlag->store(slFailed, std::memory_order_release);
        }
        permanent = IsFailedPermanent();
        cancelled = slFailed;
        if (!permanent && cancelled) slFailed = false;
        // A permanent failure that met the lock taken left its cleanup to this thread.
        if (permanent && !slFailedCleanedup) slFailedCleanedup = runCleanup = true;
    }
    if (permanent || cancelled)
    {
        // Failed came between the first checks and here: the thread never keeps the lock.
        ReleaseOutermost();
        if (runCleanup) RunCleanup();
        if (permanent) throw EqmBaseException(qmInvalidHandleErrorCode, qmPermanentlyFailedMessage);
        throw EqmBaseException(qmTimeoutErrorCode, qmProcessingCancelledMessage);
    }
    if (slStats) try
        {
            slStats->Enter();
        }
        catch (...)
        {
            ReleaseOutermost();
            throw;
        }
    qmSetThreadExceptionHookInfo(&slExceptionHookInfo);
}

void TqmSimpleLock::ReleaseOutermost()
{
    {
        std::lock_guard guard(slFailedMutex);
        if (slFailedFlag) slFailedFlag->store(slFailedOrg, std::memory_order_release);
        slFailedFlag = nullptr;
    }
    slLockCount.store(0, std::memory_order_release);
    slLockingThread.store(0, std::memory_order_release);
    qmSetThreadExceptionHookInfo(nullptr);
}

void TqmSimpleLock::Unlock(uint32_t& aResult)
{
    if (slLockingThread.load(std::memory_order_acquire) != qmEngineThreadNumber()) RaiseReentered();
    if (slLockCount.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;

    if (slStats) slStats->Leave();
    bool runCleanup = false;
    {
        std::lock_guard guard(slFailedMutex);
        if (slFailedFlag) slFailedFlag->store(slFailedOrg, std::memory_order_release);
        slFailedFlag = nullptr;
        if (IsFailedPermanent() && !slFailedCleanedup)
            slFailedCleanedup = runCleanup = true;
        else if (slFailed)
        {
            slFailed = false;
            if (aResult == 0)
                aResult = EqmBaseException::qmSetMessage(qmTimeoutErrorCode, qmPartiallySucceededMessage);
        }
    }
    uint32_t expected = qmEngineThreadNumber();
    if (!slLockingThread.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) RaiseReentered();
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
    if (aPermanent) slFailedPermanent.store(true, std::memory_order_release);
    bool runCleanup = false;
    {
        std::lock_guard guard(slFailedMutex);
        slFailed = true;
        if (slFailedFlag) slFailedFlag->store(true, std::memory_order_release);
        if (IsFailedPermanent() && !slFailedCleanedup && slLockCount.load(std::memory_order_acquire) == 0)
            slFailedCleanedup = runCleanup = true;
    }
    if (runCleanup) RunCleanup();
    if (aPermanent && aWait)
    {
        std::unique_lock guard(slCleanupDoneMutex);
        slCleanupDoneSignal.wait_for(guard, cCleanupWait, [this] { return slFailedCleanupDone; });
    }
}

void TqmSimpleLock::DropFailedCleanup()
{
    std::lock_guard guard(slFailedMutex);
    slFailedCleanedup = true;
}

void TqmSimpleLock::SetFailedCleanupDone()
{
    {
        std::lock_guard guard(slCleanupDoneMutex);
        slFailedCleanupDone = true;
    }
    slCleanupDoneSignal.notify_all();
}

} // namespace qm
