#pragma once
// The per-session call lock. One lock serves a session and every database, transaction context,
// cursor and statement of it: a public operation takes it for its whole duration. It never waits: a
// second thread that calls into a busy session is refused at once (8455); the owning thread may
// re-enter any number of times.
//
// Orthogonal to ownership, a session can be told to fail: once (the next call, or the running one
// through its thread's cancel flag, ends with 15461) or for good (every later call is refused with
// 9990 and the session's cleanup runs exactly once, when the lock is free). Failed may come from any
// thread.
//
// Locking: one word holds the owner (its thread record) and the failed flags. An uncontended call
// takes and gives back the lock with one compare-exchange each; the depth and the saved cancel flag
// belong to the owner. Whatever finds a flag set (and Failed itself) works under the small failed
// mutex: a set flag makes the owner's releasing compare-exchange fail, so it, too, goes through the
// mutex, and Failed may reach the owner's cancel flag meanwhile. The cleanup runs with no mutex held.

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qm
{

class TqmSessionStats;

// The calling thread's engine thread number: non-zero, fixed for the thread's life, never reused by
// another thread while the process runs (until 2^32 threads have asked).
uint32_t qmEngineThreadNumber();

// What the call lock keeps of a thread: its number and, while it enters, its cancel flag.
struct TqmCallThread
{
    uint32_t Number = 0;
    std::atomic<std::atomic<bool>*> FailedFlag{nullptr};
};

class IqmSimpleLock : public virtual IInterface
{
  public:
    // Raises (EqmBaseException) 15443 while the fatal-error flag is set, 9990 for a permanently
    // failed session, 15461 for a session told to fail once, 8455 when another thread holds the lock.
    // A refused Lock leaves the lock as it found it.
    virtual void Lock() = 0;
    // The outermost unlock turns a 0 result into 15461 when the call was cancelled while it ran, and
    // starts the cleanup of a permanently failed session. 8455 (raised) when the calling thread does
    // not own the lock.
    virtual void Unlock(uint32_t& aResult) = 0;
    // aPermanent: for good; aWait: then wait (at most 60 s) until the cleanup reports done.
    virtual void Failed(bool aPermanent, bool aWait) = 0;
    virtual void SetFailedCleanupDone() = 0;
    virtual bool IsFailedPermanent() = 0;
    // True while the calling thread holds the lock (it runs a call of the session).
    virtual bool HeldByCallingThread() = 0;

  protected:
    ~IqmSimpleLock() = default;
};

class TqmSimpleLock : public TqmInterfacedObject, public IqmSimpleLock
{
  public:
    using TqmFailedCleanup = std::function<void()>;

    // aStats (may be nil) is entered on every outermost Lock and left on the outermost Unlock; the
    // lock does not own it (statistics stay listed for the life of the process).
    TqmSimpleLock(TqmFailedCleanup aFailedCleanup, TqmSessionStats* aStats);
    // Tells the statistics that the session closed.
    ~TqmSimpleLock() override;

    int32_t _AddRef() override { return TqmInterfacedObject::_AddRef(); }
    int32_t _Release() override { return TqmInterfacedObject::_Release(); }

    void Lock() override;
    void Unlock(uint32_t& aResult) override;
    void Failed(bool aPermanent, bool aWait) override;
    void SetFailedCleanupDone() override;
    bool IsFailedPermanent() override { return (slState.load(std::memory_order_acquire) & cPermanent) != 0; }
    bool HeldByCallingThread() override;

    // The session is going: its cleanup must not run after this (a call that outlived the wait).
    void DropFailedCleanup();

    // The session's context for exception logging; the owning thread points its hook at it.
    TqmExceptionHookInfo& ExceptionHookInfo() { return slExceptionHookInfo; }
    TqmSessionStats* Stats() const { return slStats; }
    // The owning thread's engine number, 0 when free.
    uint32_t LockingThread() const { return slLockingThread.load(std::memory_order_acquire); }
    int32_t LockCount() const { return slLockCount.load(std::memory_order_acquire); }

  private:
    static constexpr uintptr_t cFailed = 1;
    static constexpr uintptr_t cPermanent = 2;
    static constexpr uintptr_t cFlags = cFailed | cPermanent;

    [[noreturn]] void RaiseReentered();
    // Lock when the word is neither free nor the caller's (a flag is set, or another thread holds
    // it); under the failed mutex. False when the lock turned out free: the caller tries again.
    bool LockSlow(TqmCallThread& aMe);
    // The owner has taken the word: depth, cancel flag, statistics. A refusal gives the lock back.
    void Entered(TqmCallThread& aMe, std::atomic<bool>* aFlag, bool aFlagOrg);
    // Gives the outermost acquisition back (cancel flag, depth, owner); the failed mutex is not held.
    void ReleaseOutermost();
    void RunCleanup();

    TqmSessionStats* slStats;
    // The owner's TqmCallThread address (0 when free) or'ed with cFailed and cPermanent.
    std::atomic<uintptr_t> slState{0};
    // Diagnostics: the owner's number; the depth changes only on the owner's thread.
    std::atomic<uint32_t> slLockingThread{0};
    std::atomic<int32_t> slLockCount{0};
    std::mutex slFailedMutex;
    std::atomic<bool>* slFailedFlag = nullptr; // the owner's cancel flag while the lock is held
    bool slFailedOrg = false;
    TqmFailedCleanup slFailedCleanup;
    bool slFailedCleanedup = false;
    std::mutex slCleanupDoneMutex;
    std::condition_variable slCleanupDoneSignal;
    bool slFailedCleanupDone = false;
    TqmExceptionHookInfo slExceptionHookInfo;
};

} // namespace qm
