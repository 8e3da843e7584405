#pragma once
// Table transaction locks: one link per (transaction level, root table) records the level's shared or
// exclusive lock on the table. Requests are decided under the root table's links padlock: a shared
// request is granted unless an exclusive link is granted; an exclusive request only when it would be
// the table's only granted link. Requests that must wait queue on the table first in, first out, with
// at most one pending upgrade (a second upgrade is a deadlock); a conflict with another transaction of
// the same session fails at once. Committed nested levels hand their links to the enclosing level; the
// outermost commit or a rollback releases them and wakes the waiters.

#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmsrTypes.h"

#include "foundation/qmllSync.h"

#include <cstdint>
#include <memory>

namespace qm
{

class TqmServerRootTable;
class TqmServerTableCursor;

enum TqmServerTransactionLevelTableLinkState : uint8_t
{
    ttlsPending,
    ttlsPendingUpgrade,
    ttlsGranted,
    ttlsFailed,
};

class TqmServerTransactionLevelTableLink : public TqmObject
{
  public:
    // Decides the request at once (the caller holds the table's links padlock).
    TqmServerTransactionLevelTableLink(TqmServerTransactionLevel* aTransactionLevel,
                                       TqmServerRootTable* aTable, bool aExclusive,
                                       TqmServerTransactionLevelTableLink* aConvertFrom,
                                       TqmLockFailureReason* aReason);
    // Cursors lose the link; it leaves the transaction, the level and the table (the caller holds the
    // table's links padlock or the link is in no table list).
    ~TqmServerTransactionLevelTableLink() override;

    // Waits for the thread's remaining time while pending: 0 granted, else 10249.
    uint32_t WaitFor();
    // The requester will wait on this link.
    void MakeEvent() { ttlEvent = std::make_unique<TqmEvent>(); }
    void Signal()
    {
        if (ttlEvent) ttlEvent->SignalEvent();
    }

    void ttlAddToTable();
    void ttlRemoveFromTable();
    void ttlAddToTransaction();
    void ttlRemoveFromTransaction();
    void ttlAddToLevel();
    void ttlRemoveFromLevel();
    // The upgrade is granted: the old link leaves (freed when it is of the same level).
    void ttlCompleteUpgrade();
    // Moves every cursor of this link to aTarget.
    void ttlMoveCursors(TqmServerTransactionLevelTableLink* aTarget);
    TqmServerTransaction* Transaction() const;

    TqmLockFailureReason* ttlReason;
    bool ttlTransactionAdded = false;
    bool ttlTransactionLevelAdded = false;
    // Changed only under the table's links padlock, where other transactions' requests read it.
    TqmServerTransactionLevel* ttlTransactionLevel;
    TqmServerTransactionLevelTableLink* ttlTransactionLevelPrev = nullptr;
    TqmServerTransactionLevelTableLink* ttlTransactionLevelNext = nullptr;
    bool ttlTableAdded = false;
    TqmServerRootTable* ttlTable;
    TqmServerTransactionLevelTableLink* ttlTablePrev = nullptr;
    TqmServerTransactionLevelTableLink* ttlTableNext = nullptr;
    TqmServerTransactionLevelTableLinkState ttlState = ttlsPending;
    bool ttlExclusive;
    bool ttlSnapshot = false;
    // Set while the link's table is in its commit (commit padlock and portal write side held).
    bool ttlCommitting = false;
    TqmServerTransactionLevelTableLink* ttlConvertFrom = nullptr;
    TqmServerTransactionLevelTableLink* ttlConvertTo = nullptr;
    std::unique_ptr<TqmEvent> ttlEvent;
    TqmServerTableCursor* ttlCursorsHead = nullptr;
    TqmServerTableCursor* ttlCursorsTail = nullptr;
};

} // namespace qm
