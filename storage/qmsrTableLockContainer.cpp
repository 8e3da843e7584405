/*
 * Decides, queues and releases the locks that cursors hold on one table. The three Get calls share
 * RequestLock, which evaluates the request against the current locks and the owning transaction
 * under the gate, and on a refusal queues it, sleeps outside the gate and evaluates again when
 * woken. An evaluation that grants also records the lock, so there is no gap between decision and
 * entry. Releases, drops and the end of the owning transaction change the same state and then
 * signal the queue's head. Both lock lists are kept sorted, and the finders rely on it.
 */
#include "storage/qmsrTableLockContainer.h"

#include "foundation/qmllException.h"
#include "storage/qmsrTimeoutHandling.h"
#include "platform/Format.h"

#include <algorithm>

namespace qm
{

// ---------------------------------------------------------------------------------------------------

namespace
{

// Null without a hook or a cursor. Callers must test for null before comparing, or two unknown
// sessions would pass for the same one.
TqmAbstractSession* SessionOf(TqmAbstractCursor* aCursor)
{
    TqmCursorSessionHook hook = qmCursorSessionHook.load(std::memory_order_acquire);
    return hook && aCursor ? hook(aCursor) : nullptr;
}

TqmAbstractSession* SessionOf(TqmBaseTransaction* aTrans)
{
    return aTrans ? static_cast<TqmAbstractSession*>(aTrans->OwningSession()) : nullptr;
}

// Raises a full list's capacity in steps of 64: 0, 64, 128. The reserve may move the elements, so
// callers keep their insert position as an index, not an iterator.
template <class T> void MakeRoom(std::vector<T>& aList)
{
    if (aList.size() == aList.capacity()) aList.reserve(aList.capacity() + 64);
}

// Compares the addresses as integers, because < on unrelated pointers has no specified result in
// C++. The read lock list is searched and filled by this order.
bool CursorBelow(const TqmCursorLock& aLock, TqmAbstractCursor* aCursor)
{
    return reinterpret_cast<uintptr_t>(aLock.clCursor) < reinterpret_cast<uintptr_t>(aCursor);
}

std::u16string_view RequestedKind(TqmLockRequestType aType)
{
    switch (aType)
    {
    case lrtRecordLock:
        return u"record lock";
    case lrtReadLock:
        return u"read lock";
    case lrtWriteLock:
        return u"write lock";
    }
    // Reached just for a value outside the enumeration; the switch has no default.
    return u"unknown";
}

// Single and multiple conflicts give the same noun; FillReason chooses the sentence around it. A
// granted result would come out as unknown.
std::u16string_view ConflictKind(TqmLockResult aResult)
{
    switch (aResult)
    {
    case lrConflictCursorWriteLock:
        return u"write lock";
    case lrConflictCursorReadLockSingle:
    case lrConflictCursorReadLockMultiple:
        return u"read lock";
    case lrConflictCursorRecordLockSingle:
    case lrConflictCursorRecordLockMultiple:
        return u"record lock";
    case lrConflictTransaction:
        return u"transaction";
    default:
        return u"unknown";
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Waiting requests

TqmWaitingLockRequest::TqmWaitingLockRequest(TqmTableLockContainer* aContainer, TqmLockRequestType aType,
                                             TqmAbstractCursor* aCursor, int64_t aRefNr)
    : wlrContainer(aContainer), wlrType(aType), wlrCursor(aCursor), wlrRefNr(aRefNr)
{
    // In an empty queue the tail is null, so the request becomes head and tail at once.
    wlrPrev = aContainer->tlcWaitingTail;
    if (wlrPrev)
        wlrPrev->wlrNext = this;
    else
        aContainer->tlcWaitingHead = this;
    aContainer->tlcWaitingTail = this;
}

TqmWaitingLockRequest::~TqmWaitingLockRequest()
{
    // Each side is either a neighbour to relink or an end of the queue to move. In A, B, C,
    // removing B links A and C; removing a sole request leaves head and tail null.
    if (wlrPrev)
        wlrPrev->wlrNext = wlrNext;
    else
        wlrContainer->tlcWaitingHead = wlrNext;
    if (wlrNext)
        wlrNext->wlrPrev = wlrPrev;
    else
        wlrContainer->tlcWaitingTail = wlrPrev;
}

bool TqmWaitingLockRequest::WaitFor()
{
    // Asked anew for each wait, so being woken several times does not start the caller's time
    // over.
    uint32_t remaining = qmRemainingTimeout();
    if (remaining <= 5) return false;
    try
    {
        return wlrEvent.WaitForQuietly(remaining) == WAIT_OBJECT_0;
    }
    catch (...)
    {
        // A failed wait counts as a timeout: RequestLock then evaluates one last time and leaves
        // the queue in the normal way.
        return false;
    }
}

// The caller holds the gate, which guards the flag and also keeps the request from being freed
// before its event is signalled.
void TqmWaitingLockRequest::Signal()
{
    wlrWoken = true;
    wlrEvent.SignalEvent();
}

// ---------------------------------------------------------------------------------------------------
// The container

TqmTableLockContainer::~TqmTableLockContainer()
{
    // A queued request points to its container and unlinks itself through it, so it must be gone
    // first.
    qmStorageAssert(tlcWaitingHead == nullptr, u"A table lock container is freed while requests wait on it");
}

// Walks the queue under the gate. A request that was woken still counts until its call has left
// the queue.
int32_t TqmTableLockContainer::WaitingCount()
{
    TqmTableLockGate gate(tlcGate);
    int32_t count = 0;
    for (TqmWaitingLockRequest* r = tlcWaitingHead; r; r = r->wlrNext)
        ++count;
    return count;
}

int32_t TqmTableLockContainer::WokenCount()
{
    TqmTableLockGate gate(tlcGate);
    int32_t count = 0;
    for (TqmWaitingLockRequest* r = tlcWaitingHead; r; r = r->wlrNext)
        count += r->wlrWoken ? 1 : 0;
    return count;
}

// The caller holds the gate and has just freed something or left the queue. Nothing happens when
// no one waits; the next locker is not remembered.
void TqmTableLockContainer::SignalHead()
{
    if (tlcWaitingHead) tlcWaitingHead->Signal();
}

// When the cursor has no entry, aIndex is where it must be inserted to keep the order. With
// entries at addresses 0x100 and 0x300, a search for 0x200 gives index 1 and False.
bool TqmTableLockContainer::FindReadLock(TqmAbstractCursor* aCursor, size_t& aIndex) const
{
    auto it = std::lower_bound(tlcReadLockList.begin(), tlcReadLockList.end(), aCursor, CursorBelow);
    aIndex = size_t(it - tlcReadLockList.begin());
    return it != tlcReadLockList.end() && it->clCursor == aCursor;
}

// Same contract as FindReadLock. With locks on 10, 20 and 30, a search for 25 gives index 2 and
// False. A number has at most one entry, since EvaluateRecordLock does not insert a second.
bool TqmTableLockContainer::FindRecordLock(int64_t aRefNr, size_t& aIndex) const
{
    auto it = std::lower_bound(tlcRecordLockList.begin(), tlcRecordLockList.end(), aRefNr,
                               [](const TqmRecordLock& aLock, int64_t aNr) { return aLock.rlRefNr < aNr; });
    aIndex = size_t(it - tlcRecordLockList.begin());
    return it != tlcRecordLockList.end() && it->rlRefNr == aRefNr;
}

// ---- evaluation (under the gate)

TqmLockResult TqmTableLockContainer::EvaluateWriteLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                                       TqmAbstractCursor*& aConflicting)
{
    // Ownership is checked first and leaves aConflicting null; the session is then found through
    // tlcTrans. The relaxed load is enough because the owner is changed under the gate. A request
    // without a transaction is refused too when there is an owner.
    TqmBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
    if (owner && owner != aTrans) return lrConflictTransaction;
    if (tlcWriteLockPresent > 0)
    {
        if (tlcWriteLockCursor == aCursor)
        {
            // No other list needs a look: while this cursor holds the write lock, other cursors
            // are refused read and record locks. Each further grant needs a release of its own.
            tlcWriteLockPresent++;
            return lrGrantedExisting;
        }
        aConflicting = tlcWriteLockCursor;
        return lrConflictCursorWriteLock;
    }
    // The cursor's own read lock does not stand in the way, so a sole reader can go on to write.
    // With readers A and B, a request by A finds one other and reports B; the search ends at the
    // second.
    int others = 0;
    for (size_t i = tlcReadLockList.size(); i-- > 0;)
        if (tlcReadLockList[i].clCursor != aCursor)
        {
            aConflicting = tlcReadLockList[i].clCursor;
            if (++others == 2) return lrConflictCursorReadLockMultiple;
        }
    if (others == 1) return lrConflictCursorReadLockSingle;
    // The count is still 0 here. It counts locks, not cursors: two record locks of one other
    // cursor already give the multiple result.
    for (size_t i = tlcRecordLockList.size(); i-- > 0;)
        if (tlcRecordLockList[i].rlCursor != aCursor)
        {
            aConflicting = tlcRecordLockList[i].rlCursor;
            if (++others == 2) return lrConflictCursorRecordLockMultiple;
        }
    if (others == 1) return lrConflictCursorRecordLockSingle;
    tlcWriteLockPresent = 1;
    tlcWriteLockCursor = aCursor;
    return lrGrantedNew;
}

TqmLockResult TqmTableLockContainer::EvaluateReadLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                                      TqmAbstractCursor*& aConflicting)
{
    TqmBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
    if (owner && owner != aTrans) return lrConflictTransaction;
    // Any record lock refuses a read lock, even one of the requesting cursor. In that case
    // aConflicting can be the cursor itself, which RequestLock refuses without waiting.
    if (!tlcRecordLockList.empty())
    {
        aConflicting = tlcRecordLockList.front().rlCursor;
        return tlcRecordLockList.size() == 1 ? lrConflictCursorRecordLockSingle
                                             : lrConflictCursorRecordLockMultiple;
    }
    // The holder of the write lock may add a read lock; the two are released separately.
    if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor)
    {
        aConflicting = tlcWriteLockCursor;
        return lrConflictCursorWriteLock;
    }
    size_t index;
    if (FindReadLock(aCursor, index))
    {
        tlcReadLockList[index].clCount++;
        return lrGrantedExisting;
    }
    // The failed search left the insert position in index, and it stays valid when MakeRoom moves
    // the list.
    MakeRoom(tlcReadLockList);
    tlcReadLockList.insert(tlcReadLockList.begin() + long(index), TqmCursorLock{aCursor, 1});
    return lrGrantedNew;
}

TqmLockResult TqmTableLockContainer::EvaluateRecordLock(TqmBaseTransaction* aTrans,
                                                        TqmAbstractCursor* aCursor, int64_t aRefNr,
                                                        TqmAbstractCursor*& aConflicting)
{
    if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor)
    {
        aConflicting = tlcWriteLockCursor;
        return lrConflictCursorWriteLock;
    }
    // Any read lock refuses a record lock, the cursor's own included, mirroring EvaluateReadLock.
    if (!tlcReadLockList.empty())
    {
        aConflicting = tlcReadLockList.front().clCursor;
        return tlcReadLockList.size() == 1 ? lrConflictCursorReadLockSingle
                                           : lrConflictCursorReadLockMultiple;
    }
    size_t index;
    if (FindRecordLock(aRefNr, index))
    {
        // Record locks carry no count: asking twice for the same number and releasing once leaves
        // it unlocked. This grant also comes before the ownership check below, so a lock already
        // held is confirmed whoever owns the table.
        if (tlcRecordLockList[index].rlCursor == aCursor) return lrGrantedExisting;
        aConflicting = tlcRecordLockList[index].rlCursor;
        return lrConflictCursorRecordLockSingle;
    }
    TqmBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
    if (owner && owner != aTrans) return lrConflictTransaction;
    MakeRoom(tlcRecordLockList);
    tlcRecordLockList.insert(tlcRecordLockList.begin() + long(index), TqmRecordLock{aCursor, aRefNr});
    return lrGrantedNew;
}

// ---- requests

TqmLockResult TqmTableLockContainer::RequestLock(TqmLockRequestType aType, TqmBaseTransaction* aTrans,
                                                 TqmAbstractCursor* aCursor, int64_t aRefNr,
                                                 bool aConditional, TqmLockFailureReason* aReason)
{
    TqmAbstractSession* session = SessionOf(aCursor);
    TqmWaitingLockRequest* request = nullptr;
    // True when the coming evaluation is the last one: a refusal is then returned instead of
    // waited on.
    bool final = aConditional;
    bool woken = false;
    try
    {
        for (;;)
        {
            {
                TqmTableLockGate gate(tlcGate);
                // The evaluation that follows uses up the signal, so WokenCount no longer includes
                // this request.
                if (request) request->wlrWoken = false;
                TqmAbstractCursor* conflicting = nullptr;
                TqmLockResult result;
                switch (aType)
                {
                case lrtWriteLock:
                    result = EvaluateWriteLock(aTrans, aCursor, conflicting);
                    break;
                case lrtReadLock:
                    result = EvaluateReadLock(aTrans, aCursor, conflicting);
                    break;
                default:
                    result = EvaluateRecordLock(aTrans, aCursor, aRefNr, conflicting);
                    break;
                }
                const bool granted = qmLockGranted(result);
                // Waiting for a lock of one's own session (or cursor) would wait for ever: refuse at
                // once.
                if (!granted && !final)
                {
                    // A transaction conflict names no cursor, so the owner's session is compared
                    // instead. The tests for a null session keep unknown sessions from matching.
                    if (result == lrConflictTransaction)
                        final = session && SessionOf(tlcTrans.load(std::memory_order_relaxed)) == session;
                    else
                        final = conflicting == aCursor || (session && SessionOf(conflicting) == session);
                }
                if (granted || final)
                {
                    if (request)
                    {
                        // Leaving the queue passes the wake-up on to the new head, also after a failed
                        // wait: a signal this call may have swallowed is not lost to those behind it.
                        qmFree(std::exchange(request, nullptr));
                        SignalHead();
                    }
                    // Done while the gate is still held, so the owner and the conflicting cursor
                    // are those of this very evaluation.
                    if (!granted && aReason) FillReason(aType, result, aCursor, conflicting, aReason);
                    return result;
                }
                // Queued in the same hold of the gate as the refusal: a release that comes right
                // after it already finds the request. Later refusals keep their place in the
                // queue.
                if (!request)
                    request = qmNew<TqmWaitingLockRequest>(this, aType, aCursor, aRefNr);
                else if (woken && request->wlrNext)
                {
                    // Woken but still refused: the wake-up may serve a waiter behind this one.
                    request->wlrNext->Signal();
                }
            }
            woken = request->WaitFor();
            // After a timeout the loop runs once more with waiting switched off. A lock freed at
            // the last moment is still granted, and the request leaves the queue under the gate.
            if (!woken) final = true;
        }
    }
    catch (...)
    {
        // Unwinding has already released the gate taken in the loop, so it can be taken again. The
        // destructor needs it to unlink, and the new head gets any wake-up this call had received.
        if (request)
        {
            TqmTableLockGate gate(tlcGate);
            qmFree(request);
            SignalHead();
        }
        throw;
    }
}

TqmLockResult TqmTableLockContainer::GetWriteLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                                  bool aConditional, TqmLockFailureReason* aReason)
{
    // The 0 is a filler: write and read requests do not use the record number, and the diagnostics
    // leave it out.
    return RequestLock(lrtWriteLock, aTrans, aCursor, 0, aConditional, aReason);
}

TqmLockResult TqmTableLockContainer::GetReadLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                                 bool aConditional, TqmLockFailureReason* aReason)
{
    return RequestLock(lrtReadLock, aTrans, aCursor, 0, aConditional, aReason);
}

TqmLockResult TqmTableLockContainer::GetRecordLock(TqmBaseTransaction* aTrans, TqmAbstractCursor* aCursor,
                                                   int64_t aRefNr, bool aConditional,
                                                   TqmLockFailureReason* aReason)
{
    return RequestLock(lrtRecordLock, aTrans, aCursor, aRefNr, aConditional, aReason);
}

void TqmTableLockContainer::FillReason(TqmLockRequestType aType, TqmLockResult aResult,
                                       TqmAbstractCursor* aCursor, TqmAbstractCursor* aConflicting,
                                       TqmLockFailureReason* aReason)
{
    aReason->Clear();
    // Only the wording depends on this. A write request against two readers reads: The requested
    // content write lock could not be granted due to multiple read lock conflicts.
    const bool multiple =
        aResult == lrConflictCursorReadLockMultiple || aResult == lrConflictCursorRecordLockMultiple;
    std::u16string line =
        Format(multiple ? u"The requested content %s could not be granted due to multiple %s "
                          u"conflicts."
                        : u"The requested content %s could not be granted due to a %s conflict.",
               {RequestedKind(aType), ConflictKind(aResult)});
    line += qmMakeInfoMarker(u"LockError.Type", u"content");
    line += qmMakeInfoMarker(u"LockError.Request", qmLockRequestTypeName(aType));
    line += qmMakeInfoMarker(u"LockError.Result", qmLockResultName(aResult));
    aReason->Add(line);
    aReason->Add(u"");
    TqmAbstractSession* other = aResult == lrConflictTransaction
                                    ? SessionOf(tlcTrans.load(std::memory_order_relaxed))
                                    : SessionOf(aConflicting);
    TqmAbstractSession* own = SessionOf(aCursor);
    // Tested before the comparison with the own session, since both can be null.
    if (!other)
        aReason->Add(u"The conflict occurred with an unknown session." +
                     qmMakeInfoMarker(u"LockError.UnknownSession", u"1"));
    else if (other == own)
    {
        aReason->Add(qmMakeInfoMarker(u"LockError.SameSession", u"1"));
        // Tells the caller that waiting would not have helped, without parsing the marker.
        aReason->SameSession = true;
    }
    else
    {
        aReason->Add(u"The conflict occurred with the following session:");
        // The hook runs with the gate held. Without one, the heading stays without details.
        if (TqmSessionUserInfoHook hook = qmSessionUserInfoHook.load(std::memory_order_acquire))
            hook(other, *aReason);
    }
}

// ---- releases

bool TqmTableLockContainer::ReleaseWriteLock(TqmAbstractCursor* aCursor)
{
    TqmTableLockGate gate(tlcGate);
    // Only the holding cursor can release; for another cursor nothing changes.
    if (tlcWriteLockPresent <= 0 || tlcWriteLockCursor != aCursor) return false;
    // A count of 2 drops to 1 and the table stays locked, so waiters are signalled at the last
    // level alone.
    if (--tlcWriteLockPresent == 0)
    {
        tlcWriteLockCursor = nullptr;
        SignalHead();
    }
    return true;
}

bool TqmTableLockContainer::ReleaseReadLock(TqmAbstractCursor* aCursor)
{
    TqmTableLockGate gate(tlcGate);
    size_t index;
    if (!FindReadLock(aCursor, index)) return false;
    if (--tlcReadLockList[index].clCount <= 0)
    {
        tlcReadLockList.erase(tlcReadLockList.begin() + long(index));
        // Worth a signal even while others still read: if A and B read and B waits to write, A's
        // last release leaves B as sole reader and its request can be granted.
        SignalHead();
    }
    return true;
}

bool TqmTableLockContainer::ReleaseRecordLock(TqmAbstractCursor* aCursor, int64_t aRefNr,
                                              TqmBaseTransaction* aTrans)
{
    TqmTableLockGate gate(tlcGate);
    if (aTrans)
    {
        // A transaction whose current level is corrupted or deadlocked does not take the table
        // over; its record lock is still released below.
        constexpr TqmTransactionLevelStates failed = (1u << tlsCorrupted) | (1u << tlsDeadlocked);
        TqmBaseTransactionLevel* level = aTrans->TransLevel();
        if (!level || !(level->State() & failed))
        {
            TqmBaseTransaction* owner = tlcTrans.load(std::memory_order_relaxed);
            qmStorageAssert(!owner || owner == aTrans, u"The table is owned by another transaction");
            // Set before the record lock goes and in the same hold of the gate, so no other
            // transaction can lock the record in between. The ownership stays even when the cursor
            // turns out not to hold the lock. EndTransaction ends it.
            tlcTrans.store(aTrans, std::memory_order_release);
        }
    }
    size_t index;
    if (!FindRecordLock(aRefNr, index) || tlcRecordLockList[index].rlCursor != aCursor) return false;
    tlcRecordLockList.erase(tlcRecordLockList.begin() + long(index));
    SignalHead();
    return true;
}

// Removes the locks with all their recursion levels at once. The caller holds the gate and sends
// the signal. A cursor can hold a write and a read lock together, so both are looked at.
bool TqmTableLockContainer::DropCursorLocks(TqmAbstractCursor* aCursor)
{
    bool dropped = false;
    if (tlcWriteLockPresent > 0 && tlcWriteLockCursor == aCursor)
    {
        tlcWriteLockPresent = 0;
        tlcWriteLockCursor = nullptr;
        dropped = true;
    }
    size_t index;
    if (FindReadLock(aCursor, index))
    {
        tlcReadLockList.erase(tlcReadLockList.begin() + long(index));
        dropped = true;
    }
    return dropped;
}

bool TqmTableLockContainer::DropRecordLocks(TqmAbstractCursor* aCursor)
{
    // The list is sorted by record number, not by cursor, so it is scanned in full. Removing
    // entries keeps the others in order.
    return std::erase_if(tlcRecordLockList,
                         [aCursor](const TqmRecordLock& aLock) { return aLock.rlCursor == aCursor; }) > 0;
}

void TqmTableLockContainer::ClearCursorLocks(TqmAbstractCursor* aCursor)
{
    TqmTableLockGate gate(tlcGate);
    if (DropCursorLocks(aCursor)) SignalHead();
}

void TqmTableLockContainer::ClearRecordLocks(TqmAbstractCursor* aCursor)
{
    TqmTableLockGate gate(tlcGate);
    if (DropRecordLocks(aCursor)) SignalHead();
}

void TqmTableLockContainer::ClearAllLocks(TqmAbstractCursor* aCursor)
{
    TqmTableLockGate gate(tlcGate);
    bool dropped = DropCursorLocks(aCursor);
    // DropRecordLocks stands first in the condition because || would skip it once dropped is true.
    // One signal covers both kinds.
    if (DropRecordLocks(aCursor) || dropped) SignalHead();
}

void TqmTableLockContainer::EndTransaction(TqmBaseTransaction* aTrans)
{
    // Spares tables without an owner the gate. The answer may be outdated by the time the gate is
    // taken, so the owner is compared again under it.
    if (!tlcTrans.load(std::memory_order_acquire)) return;
    TqmTableLockGate gate(tlcGate);
    if (tlcTrans.load(std::memory_order_relaxed) == aTrans)
    {
        tlcTrans.store(nullptr, std::memory_order_release);
        SignalHead();
    }
}

// ---- diagnostics

namespace
{

void AddCursor(IqmExceptionDataContainer* aContainer, TqmAbstractCursor* aCursor)
{
    TqmCursorObjectHook hook = qmCursorObjectHook.load(std::memory_order_acquire);
    if (hook && aCursor) aContainer->AddObject(u"Cursor", hook(aCursor));
}

// Names a list entry by its position: 3 gives [3].
std::u16string IndexName(int aIndex)
{
    std::u16string name(1, u'[');
    name.append(IntToStr(aIndex));
    name.push_back(u']');
    return name;
}

} // namespace

void TqmTableLockContainer::GetExceptionData(IqmExceptionDataContainer* aContainer)
{
    // Held until the whole tree is built, so locks and queue belong to the same moment; the cursor
    // hook runs under it as well.
    TqmTableLockGate gate(tlcGate);
    TqmIntf<IqmExceptionDataContainer> active = aContainer->AddContainer(u"ActiveLocks");
    TqmIntf<IqmExceptionDataContainer> table = active->AddContainer(u"TableLocks");
    TqmIntf<IqmExceptionDataContainer> write = table->AddContainer(u"WriteLock");
    write->AddInteger(u"Count", tlcWriteLockPresent);
    AddCursor(write.get(), tlcWriteLockCursor);
    TqmIntf<IqmExceptionDataContainer> reads = table->AddContainer(u"ReadLocks");
    for (size_t i = 0; i < tlcReadLockList.size(); ++i)
    {
        TqmIntf<IqmExceptionDataContainer> entry = reads->AddContainer(IndexName(int(i)));
        entry->AddInteger(u"Count", tlcReadLockList[i].clCount);
        AddCursor(entry.get(), tlcReadLockList[i].clCursor);
    }
    TqmIntf<IqmExceptionDataContainer> records = active->AddContainer(u"RecordLocks");
    for (size_t i = 0; i < tlcRecordLockList.size(); ++i)
    {
        TqmIntf<IqmExceptionDataContainer> entry = records->AddContainer(IndexName(int(i)));
        entry->AddInteger(u"RefNr", tlcRecordLockList[i].rlRefNr);
        AddCursor(entry.get(), tlcRecordLockList[i].rlCursor);
    }
    TqmIntf<IqmExceptionDataContainer> waiting = aContainer->AddContainer(u"WaitingLockRequest");
    int index = 0;
    for (TqmWaitingLockRequest* r = tlcWaitingHead; r; r = r->wlrNext)
    {
        TqmIntf<IqmExceptionDataContainer> entry = waiting->AddContainer(IndexName(index++));
        entry->AddString(u"Type", qmLockRequestTypeName(r->wlrType));
        AddCursor(entry.get(), r->wlrCursor);
        if (r->wlrType == lrtRecordLock) entry->AddInteger(u"RefNr", r->wlrRefNr);
    }
}

// ---- presence

TqmLockPresent TqmTableLockContainer::IsWriteLocked(TqmAbstractCursor* aCursor)
{
    // The answer describes the moment of the call: the gate is free again on return, and another
    // cursor may change the state.
    TqmTableLockGate gate(tlcGate);
    if (tlcWriteLockPresent <= 0) return lpNotAtAll;
    return tlcWriteLockCursor == aCursor ? lpYesByUs : lpYesByAnother;
}

TqmLockPresent TqmTableLockContainer::IsReadLocked(TqmAbstractCursor* aCursor)
{
    TqmTableLockGate gate(tlcGate);
    if (tlcReadLockList.empty()) return lpNotAtAll;
    size_t index;
    // With several readers, the cursor's own lock takes precedence over those of others.
    return FindReadLock(aCursor, index) ? lpYesByUs : lpYesByAnother;
}

TqmLockPresent TqmTableLockContainer::IsRecordLocked(TqmAbstractCursor* aCursor, int64_t aRefNr)
{
    TqmTableLockGate gate(tlcGate);
    size_t index;
    if (!FindRecordLock(aRefNr, index)) return lpNotAtAll;
    // A record has one holder at most, so its entry alone settles the answer.
    return tlcRecordLockList[index].rlCursor == aCursor ? lpYesByUs : lpYesByAnother;
}

} // namespace qm
