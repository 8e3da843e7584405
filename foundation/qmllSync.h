#pragma once
// Basic synchronisation objects of the engine: the re-entrant padlock, the auto-reset event whose
// handle comes from a process-wide pool, the lock-free stack that backs the pool, and reference-
// counted manual-reset events kept in a small lock-free cache.

#include "foundation/qmllException.h"
#include "foundation/qmllLockedFuncs.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Threads.h"

#include <atomic>
#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSyncException, EqmBaseException)

// An event handle of the pools: an event of the platform.
using TqmEventHandle = Event*;

// Re-entrant lock: the owning thread may lock again and must unlock as often, from the same thread.
class TqmPadlock : public TqmObject
{
  public:
    // A fast padlock spins before it blocks.
    explicit TqmPadlock(bool aFastLock = false);

    void Lock() { plCritSect.Enter(); }
    void Unlock() { plCritSect.Leave(); }
    // True when the lock was taken; never waits.
    bool TryLock() { return plCritSect.TryEnter(); }
    // For std::lock_guard and std::unique_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

    // For a padlock created on first use: installs a new padlock when aPadlock is nil (exactly one
    // of racing threads wins), then locks it and returns it. Other threads may be installing at that
    // moment, so aPadlock is read only through this (or another atomic load), never directly.
    static TqmPadlock& CreateAndLock(TqmPadlock*& aPadlock, bool aFastLock);

  private:
    CriticalSection plCritSect;
};

// Lock-free last-in first-out stack of pointers. Nodes come from 4 KB pages of the block pool and
// are given back only when the stack is destroyed, so a node a losing thread still reads stays
// valid memory.
class TqmThreadSafeStack : public TqmObject
{
  public:
    TqmThreadSafeStack();
    // Pointers still on the stack are dropped; their owner must have taken them off.
    ~TqmThreadSafeStack() override;

    void Push(void* p);
    // Nil when the stack is empty.
    void* Pop();
    int32_t Count() const { return tssCount.load(std::memory_order_acquire); }

  private:
    void AddPage();

    std::atomic<int32_t> tssCount{0};
    TqmListHead tssPagesHead;
    TqmListHead tssFreeHead;
    TqmListHead tssStackHead;
};

// Pool of auto-reset event handles, so that short waits need not create and close an event each.
class TqmEventPool : public TqmObject
{
  public:
    TqmEventPool(int32_t InitialCount, int32_t RetainCount);
    // Closes every pooled handle.
    ~TqmEventPool() override;

    // A pooled handle, or a new auto-reset event when the pool is empty. The caller resets it.
    TqmEventHandle Get();
    // Never refused.
    void Put(TqmEventHandle aHandle);
    // Closes pooled handles until at most the retain count are left.
    void Flush();
    int32_t Count() const { return epList->Count(); }

  private:
    TqmThreadSafeStack* epList;
    int32_t epRetainCount;
};

// The process-wide event pool; nil before the unit starts and after it ends.
TqmEventPool* qmEventPool();

// Auto-reset event with a pooled handle.
class TqmEvent : public TqmObject
{
  public:
    // Takes a handle from the pool and resets it; without a pool a new event.
    TqmEvent();
    // Returns the handle to the pool (not reset), or closes it when there is no pool.
    ~TqmEvent() override;

    TqmEventHandle Handle() const { return qmeEvent; }
    // 0 (and INFINITE) wait without limit. A time-out raises EqmSyncException 15461.
    void WaitFor(uint32_t aTimeOut);
    // The same wait, answering WAIT_OBJECT_0 (0) or WAIT_TIMEOUT (258) without raising.
    uint32_t WaitForQuietly(uint32_t aTimeOut);
    void SignalEvent() { qmeEvent->SetEvent(); }

  private:
    TqmEventHandle qmeEvent;
};

// Manual-reset event for overlapped I/O and block loading; released events go to a cache.
class IqmManualEvent : public virtual IInterface
{
  public:
    virtual void Signal() = 0;
    // Waits without time limit.
    virtual void WaitFor() = 0;
    virtual TqmEventHandle Handle() = 0;

  protected:
    ~IqmManualEvent() = default;
};

// At most this many released manual events are kept for reuse.
inline constexpr uint16_t qmManualEventCacheDepth = 128;

// A manual event from the cache (reset), or a new one.
TqmIntf<IqmManualEvent> qmGetManualEvent();
// Manual events lying in the cache.
int32_t qmManualEventCacheCount();

// The calling thread's callback slot: a method (object and routine) called by qmCallThreadCallback.
struct TqmThreadCallback
{
    void* Object = nullptr;
    void (*Method)(void* aObject) = nullptr;
};
TqmThreadCallback& qmThreadCallbackSlot();
// Calls the slot's method when it holds one.
void qmCallThreadCallback();

} // namespace qm
