#pragma once
// The logical locks of one shared table: its write lock (exclusive), its read locks (shared) and its
// record locks, each held by a cursor, and the transaction that owns the table because it changed
// records in it. A request that cannot be granted fails at once (conditional) or waits first-in
// first-out, on an event of its own, for at most the calling thread's remaining time; a refusal can
// be explained with a message, info markers and the conflicting session.
//
// One padlock (the gate) guards all state; waiting happens outside it. Wake-ups pass along the
// queue: every release signals the head; a waiter woken that still cannot proceed signals the one
// behind it, and a call that leaves the queue signals the new head, so a wake-up never stops at a
// waiter that cannot use it while one behind it could.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllSync.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrTypes.h"

#include "platform/StringList.h"
#include "platform/Threads.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace qm
{

// The server engine's cursor (the holder of locks) and session; only their identity is used here.
class TqmAbstractCursor;
class TqmAbstractSession;

// ---------------------------------------------------------------------------------------------------
// Hooks the server engine installs at its start: the session of a cursor (its database's session),
// the lines that describe a session in a refusal (GetUserInfo), and a cursor as the engine object
// that describes itself in error reports. Unset, no cursor has a session and cursors are left out of
// the diagnostic tree. A transaction's owning session (TqmBaseTransaction::OwningSession) is the
// TqmAbstractSession pointer of its session.

using TqmCursorSessionHook = TqmAbstractSession* (*)(TqmAbstractCursor* aCursor);
using TqmSessionUserInfoHook = void (*)(TqmAbstractSession* aSession, TStrings& aLines);
using TqmCursorObjectHook = TqmObject* (*)(TqmAbstractCursor* aCursor);
inline std::atomic<TqmCursorSessionHook> qmCursorSessionHook{nullptr};
inline std::atomic<TqmSessionUserInfoHook> qmSessionUserInfoHook{nullptr};
inline std::atomic<TqmCursorObjectHook> qmCursorObjectHook{nullptr};

// ---------------------------------------------------------------------------------------------------

// A table read lock of one cursor, with its recursion count.
struct TqmCursorLock
{
    TqmAbstractCursor* clCursor;
    int32_t clCount;
};

// A record lock (no recursion count).
struct TqmRecordLock
{
    TqmAbstractCursor* rlCursor;
    int64_t rlRefNr;
};

class TqmTableLockContainer;

// A refused request waiting in the queue.
class TqmWaitingLockRequest : public TqmObject
{
  public:
    // Appended at the queue's tail; the caller holds the gate.
    TqmWaitingLockRequest(TqmTableLockContainer* aContainer, TqmLockRequestType aType,
                          TqmAbstractCursor* aCursor, int64_t aRefNr);
    // Leaves the queue; the caller holds the gate.
    ~TqmWaitingLockRequest() override;

    // Waits for a signal for the thread's remaining time (qmRemainingTimeout): False at once when
    // 5 ms or less remain (or the thread has no deadline), and when the time ran out or the wait
    // failed.
    bool WaitFor();
    void Signal();

    TqmLockRequestType Type() const { return wlrType; }
    TqmAbstractCursor* Cursor() const { return wlrCursor; }
    int64_t RefNr() const { return wlrRefNr; }
    TqmWaitingLockRequest* Next() const { return wlrNext; }

  private:
    friend class TqmTableLockContainer;

    TqmTableLockContainer* wlrContainer;
    TqmLockRequestType wlrType;
    TqmAbstractCursor* wlrCursor;
    int64_t wlrRefNr;
    TqmWaitingLockRequest* wlrPrev = nullptr;
    TqmWaitingLockRequest* wlrNext = nullptr;
    TqmEvent wlrEvent;
    bool wlrWoken = false; // signalled and not evaluated since; under the gate
};

class TqmTableLockContainer : public TqmObject
{
  public:
    TqmTableLockContainer() = default;
    // No request may be waiting any more.
    ~TqmTableLockContainer() override;

    // Requests. aConditional: refuse at once instead of waiting. aReason (may be nil) is cleared and
    // filled when the request is refused.
    TqmLockResult GetWriteLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor, bool aConditional,
                               TqmLockFailureReason* aReason);
    TqmLockResult GetReadLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor, bool aConditional,
                              TqmLockFailureReason* aReason);
    TqmLockResult GetRecordLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor, int64_t aRefNr,
                                bool aConditional, TqmLockFailureReason* aReason);

    // One level of the cursor's write or read lock; True when it held one.
    bool ReleaseWriteLock(TqmAbstractCursor* aCursor);
    bool ReleaseReadLock(TqmAbstractCursor* aCursor);
    // With aTrans, the table becomes owned by aTrans first (the record was changed in it). True when
    // the cursor held the record lock (it is removed).
    bool ReleaseRecordLock(TqmAbstractCursor* aCursor, int64_t aRefNr, TqmBaseTransaction* aTrans);

    TqmLockPresent IsWriteLocked(TqmAbstractCursor* aCursor);
    TqmLockPresent IsReadLocked(TqmAbstractCursor* aCursor);
    TqmLockPresent IsRecordLocked(TqmAbstractCursor* aCursor, int64_t aRefNr);

    // Drop the cursor's read and write locks, its record locks, or all of them (cursor closing).
    void ClearCursorLocks(TqmAbstractCursor* aCursor);
    void ClearRecordLocks(TqmAbstractCursor* aCursor);
    void ClearAllLocks(TqmAbstractCursor* aCursor);

    // Ends the table's ownership by aTrans (its commit or rollback).
    void EndTransaction(TqmBaseTransaction* aTrans);

    // The locks held and the requests waiting: "ActiveLocks" {"TableLocks" {"WriteLock", "ReadLocks"},
    // "RecordLocks"} and "WaitingLockRequest", in queue order.
    void GetExceptionData(IqmExceptionDataContainer* aContainer);

    // Introspection (tests, statistics).
    TqmBaseTransaction* OwningTransaction() const { return tlcTrans.load(std::memory_order_acquire); }
    int32_t WaitingCount();
    // Queued requests signalled and not evaluated since: none once the queue is at rest, when the next
    // wake-up goes to the head alone.
    int32_t WokenCount();

  private:
    friend class TqmWaitingLockRequest;

    // One evaluation of a request under the gate; aConflicting receives the conflicting cursor.
    TqmLockResult EvaluateWriteLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                    TqmAbstractCursor*& aConflicting);
    TqmLockResult EvaluateReadLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                   TqmAbstractCursor*& aConflicting);
    TqmLockResult EvaluateRecordLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor, int64_t aRefNr,
                                     TqmAbstractCursor*& aConflicting);
    // The request loop shared by the three requests.
    TqmLockResult RequestLock(TqmLockRequestType aType, TqmBaseTransaction* aTrans,
                              TqmAbstractCursor* aCursor, int64_t aRefNr, bool aConditional,
                              TqmLockFailureReason* aReason);
    void FillReason(TqmLockRequestType aType, TqmLockResult aResult, TqmAbstractCursor* aCursor,
                    TqmAbstractCursor* aConflicting, TqmLockFailureReason* aReason);
    void SignalHead();
    bool DropCursorLocks(TqmAbstractCursor* aCursor);
    bool DropRecordLocks(TqmAbstractCursor* aCursor);
    // Position of the cursor's read lock, or of aRefNr's record lock; False when there is none.
    bool FindReadLock(TqmAbstractCursor* aCursor, size_t& aIndex) const;
    bool FindRecordLock(int64_t aRefNr, size_t& aIndex) const;

    TqmPadlock tlcGate;
    // Read without the gate by EndTransaction, which does nothing for a table without owner.
    std::atomic<TqmBaseTransaction*> tlcTrans{nullptr};
    TqmWaitingLockRequest* tlcWaitingHead = nullptr;
    TqmWaitingLockRequest* tlcWaitingTail = nullptr;
    int32_t tlcWriteLockPresent = 0;
    TqmAbstractCursor* tlcWriteLockCursor = nullptr;
    // Sorted by cursor address; grow by 64 entries, never shrink.
    std::vector<TqmCursorLock> tlcReadLockList;
    // Sorted by record reference number.
    std::vector<TqmRecordLock> tlcRecordLockList;
};

// Locks a table lock container's gate for a scope.
class TqmTableLockGate
{
  public:
    explicit TqmTableLockGate(TqmPadlock& aGate) : fGate(aGate) { fGate.Lock(); }
    ~TqmTableLockGate() { fGate.Unlock(); }
    TqmTableLockGate(const TqmTableLockGate&) = delete;
    TqmTableLockGate& operator=(const TqmTableLockGate&) = delete;

  private:
    TqmPadlock& fGate;
};

} // namespace qm
