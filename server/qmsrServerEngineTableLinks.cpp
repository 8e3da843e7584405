/*
 * Decides, queues and hands over table locks. A link's constructor asks srtRequestLock and, by its
 * answer, enters the link in the transaction's map, the level's list and one of the table's lists.
 * A waiting link sits in the pending queue or, for an upgrade, in a single slot until
 * srtWakeWaiters retries it; srtGrantLink or srtFailLink then settles it and signals the event
 * that WaitFor sleeps on. Transactions share the table's lists and the link states, so these steps
 * rely on the table's links padlock.
 */
#include "server/qmsrServerEngineTableLinks.h"

#include "foundation/qmllIntrusiveList.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmsrTimeoutHandling.h"

#include <mutex>

namespace qm
{

namespace
{

// srtRequestLock answers with one of these. The constructor takes whatever is neither cGrant nor
// cWait as a failure, while srtRetryLink takes whatever is neither cGrant nor cFail as still
// waiting, so a new answer needs a case in both.
constexpr int32_t cGrant = 0;
constexpr int32_t cWait = 1;
constexpr int32_t cFail = 2;

const char16_t* LockKind(bool aExclusive)
{
    return aExclusive ? u"exclusive" : u"shared";
}

const char16_t* Bit(bool aValue)
{
    return aValue ? u"1" : u"0";
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The link

TqmServerTransactionLevelTableLink::TqmServerTransactionLevelTableLink(
    TqmServerTransactionLevel* aTransactionLevel, TqmServerRootTable* aTable, bool aExclusive,
    TqmServerTransactionLevelTableLink* aConvertFrom, TqmLockFailureReason* aReason)
    : ttlReason(aReason), ttlTransactionLevel(aTransactionLevel), ttlTable(aTable), ttlExclusive(aExclusive)
{
    TqmServerTransaction* trans = Transaction();
    if (trans->IsSnapshot() && aTable->TableScope() != tsTempUnnamed)
    {
        // A snapshot reads what was committed when it began: it never waits and never blocks.
        ttlExclusive = false;
        // The link goes into a list of its own kind. srtRequestLock looks at the granted list
        // alone, so this link cannot hold up an exclusive request.
        ttlSnapshot = true;
        ttlState = ttlsGranted;
        ttlAddToTransaction();
        ttlAddToLevel();
        qmListAppend<&TqmServerTransactionLevelTableLink::ttlTablePrev,
                     &TqmServerTransactionLevelTableLink::ttlTableNext>(
            aTable->srtTransLinksSnapshotGrantedHead, aTable->srtTransLinksSnapshotGrantedTail, this);
        ttlTableAdded = true;
        return;
    }
    if (aConvertFrom)
    {
        // Both pointers are set before the request is decided, because srtRequestLock leaves the
        // link in ttlConvertFrom out of the conflict search. The old link keeps its granted lock
        // while the upgrade waits.
        ttlConvertFrom = aConvertFrom;
        aConvertFrom->ttlConvertTo = this;
        ttlState = ttlsPendingUpgrade;
        switch (aTable->srtRequestLock(this))
        {
        case cGrant:
            ttlState = ttlsGranted;
            ttlCompleteUpgrade();
            break;
        case cWait:
            // A waiting upgrade occupies the table's slot and enters neither the transaction nor
            // the level; ttlCompleteUpgrade adds it there once it is granted.
            aTable->srtTransLinksPendingUpgrade = this;
            ttlTableAdded = true;
            break;
        default:
            ttlState = ttlsFailed;
        }
        return;
    }
    switch (aTable->srtRequestLock(this))
    {
    case cGrant:
        ttlState = ttlsGranted;
        ttlAddToTransaction();
        ttlAddToLevel();
        ttlAddToTable();
        break;
    case cWait:
        ttlState = ttlsPending;
        ttlAddToTransaction();
        ttlAddToLevel();
        ttlAddToTable();
        break;
    default:
        ttlState = ttlsFailed;
    }
}

TqmServerTransactionLevelTableLink::~TqmServerTransactionLevelTableLink()
{
    while (TqmServerTableCursor* cursor = ttlCursorsHead)
        cursor->stcUnlinkFromTransLink();
    if (ttlConvertFrom)
    {
        if (ttlConvertFrom->ttlConvertTo == this) ttlConvertFrom->ttlConvertTo = nullptr;
        ttlConvertFrom = nullptr;
    }
    if (ttlConvertTo)
    {
        if (ttlConvertTo->ttlConvertFrom == this) ttlConvertTo->ttlConvertFrom = nullptr;
        ttlConvertTo = nullptr;
    }
    ttlRemoveFromTransaction();
    ttlRemoveFromLevel();
    ttlRemoveFromTable();
}

TqmServerTransaction* TqmServerTransactionLevelTableLink::Transaction() const
{
    return static_cast<TqmServerTransaction*>(ttlTransactionLevel->Transaction());
}

// Files the link by its state, so the state must be set first: granted links go to the granted
// list, others to the end of the pending queue. The constructor places snapshot links and waiting
// upgrades itself.
void TqmServerTransactionLevelTableLink::ttlAddToTable()
{
    if (ttlTableAdded) return;
    if (ttlState == ttlsGranted)
        qmListAppend<&TqmServerTransactionLevelTableLink::ttlTablePrev,
                     &TqmServerTransactionLevelTableLink::ttlTableNext>(
            ttlTable->srtTransLinksGrantedHead, ttlTable->srtTransLinksGrantedTail, this);
    else
        qmListAppend<&TqmServerTransactionLevelTableLink::ttlTablePrev,
                     &TqmServerTransactionLevelTableLink::ttlTableNext>(
            ttlTable->srtTransLinksPendingHead, ttlTable->srtTransLinksPendingTail, this);
    ttlTableAdded = true;
}

// Finds the list by the upgrade slot, then the snapshot flag, then the state. Call it before
// changing ttlState: a pending link already marked granted would be unlinked against the head and
// tail of the wrong list.
void TqmServerTransactionLevelTableLink::ttlRemoveFromTable()
{
    if (!ttlTableAdded) return;
    TqmServerRootTable* t = ttlTable;
    if (t->srtTransLinksPendingUpgrade == this)
        t->srtTransLinksPendingUpgrade = nullptr;
    else if (ttlSnapshot)
        qmListUnlink<&TqmServerTransactionLevelTableLink::ttlTablePrev,
                     &TqmServerTransactionLevelTableLink::ttlTableNext>(
            t->srtTransLinksSnapshotGrantedHead, t->srtTransLinksSnapshotGrantedTail, this);
    else if (ttlState == ttlsGranted)
        qmListUnlink<&TqmServerTransactionLevelTableLink::ttlTablePrev,
                     &TqmServerTransactionLevelTableLink::ttlTableNext>(t->srtTransLinksGrantedHead,
                                                                        t->srtTransLinksGrantedTail, this);
    else
        qmListUnlink<&TqmServerTransactionLevelTableLink::ttlTablePrev,
                     &TqmServerTransactionLevelTableLink::ttlTableNext>(t->srtTransLinksPendingHead,
                                                                        t->srtTransLinksPendingTail, this);
    ttlTablePrev = ttlTableNext = nullptr;
    ttlTableAdded = false;
}

void TqmServerTransactionLevelTableLink::ttlAddToTransaction()
{
    if (ttlTransactionAdded) return;
    Transaction()->stTableLinks[ttlTable] = this;
    ttlTransactionAdded = true;
}

void TqmServerTransactionLevelTableLink::ttlRemoveFromTransaction()
{
    if (!ttlTransactionAdded) return;
    auto& links = Transaction()->stTableLinks;
    auto it = links.find(ttlTable);
    // The entry may by now belong to a later link for the same table, which must stay.
    if (it != links.end() && it->second == this) links.erase(it);
    ttlTransactionAdded = false;
}

void TqmServerTransactionLevelTableLink::ttlAddToLevel()
{
    if (ttlTransactionLevelAdded) return;
    qmListAppend<&TqmServerTransactionLevelTableLink::ttlTransactionLevelPrev,
                 &TqmServerTransactionLevelTableLink::ttlTransactionLevelNext>(
        ttlTransactionLevel->stlTableLinksHead, ttlTransactionLevel->stlTableLinksTail, this);
    ttlTransactionLevelAdded = true;
}

void TqmServerTransactionLevelTableLink::ttlRemoveFromLevel()
{
    if (!ttlTransactionLevelAdded) return;
    qmListUnlink<&TqmServerTransactionLevelTableLink::ttlTransactionLevelPrev,
                 &TqmServerTransactionLevelTableLink::ttlTransactionLevelNext>(
        ttlTransactionLevel->stlTableLinksHead, ttlTransactionLevel->stlTableLinksTail, this);
    ttlTransactionLevelPrev = ttlTransactionLevelNext = nullptr;
    ttlTransactionLevelAdded = false;
}

void TqmServerTransactionLevelTableLink::ttlMoveCursors(TqmServerTransactionLevelTableLink* aTarget)
{
    while (TqmServerTableCursor* cursor = ttlCursorsHead)
    {
        cursor->stcUnlinkFromTransLink();
        cursor->stcLinkToTransLink(aTarget);
    }
}

// Replaces the upgraded link with this one, whose state must already be granted. An old link of
// the same level gives up its cursors and is freed. One of another level stays in that level's
// list with its cursors and the convert pointers, but no longer stands in the table's granted
// list.
void TqmServerTransactionLevelTableLink::ttlCompleteUpgrade()
{
    TqmServerTransactionLevelTableLink* old = ttlConvertFrom;
    old->ttlRemoveFromTransaction();
    old->ttlRemoveFromTable();
    if (old->ttlTransactionLevel == ttlTransactionLevel)
    {
        old->ttlRemoveFromLevel();
        old->ttlMoveCursors(this);
        old->ttlConvertTo = nullptr;
        ttlConvertFrom = nullptr;
        qmFree(old);
    }
    ttlAddToTransaction();
    ttlAddToLevel();
    ttlAddToTable();
}

uint32_t TqmServerTransactionLevelTableLink::WaitFor()
{
    bool granted;
    {
        // The padlock is released before the wait because the thread that grants the lock needs
        // it.
        std::lock_guard hold(ttlTable->TransLinksPadlock());
        granted = ttlState == ttlsGranted;
    }
    if (!granted && ttlEvent)
    {
        const uint32_t remaining = qmRemainingTimeout();
        if (remaining > 5 && ttlEvent->WaitForQuietly(remaining) == 0)
        {
            // Signalled: the decision is made (granted or failed) under the links padlock.
        }
    }
    // The state decides, not the outcome of the wait: a grant that arrives just as the time runs
    // out still returns 0, and a link that was failed returns the lock timeout code.
    std::lock_guard hold(ttlTable->TransLinksPadlock());
    return ttlState == ttlsGranted ? 0 : qmLockTimeOutErrorCode;
}

// ---------------------------------------------------------------------------------------------------
// The root table's decisions

int32_t TqmServerRootTable::srtRequestLock(TqmServerTransactionLevelTableLink* aLink)
{
    if (aLink->ttlReason) aLink->ttlReason->Clear();
    TqmServerTransactionLevelTableLink* upgraded = aLink->ttlConvertFrom;
    // With no granted link there is nothing to conflict with; snapshot links and pending links do
    // not count.
    if (!srtTransLinksGrantedHead) return cGrant;
    if (aLink->ttlExclusive)
    {
        if (srtTransLinksGrantedHead == upgraded && !upgraded->ttlTableNext) return cGrant;
        TqmServerTransaction* trans = aLink->Transaction();
        // Without this test a request with no session would match another transaction that has
        // none either in the comparison below, and fail instead of wait.
        if (!trans->OwningSession()) return cWait;
        TqmServerTransactionLevelTableLink* remembered = nullptr;
        for (TqmServerTransactionLevelTableLink* l = srtTransLinksGrantedHead; l; l = l->ttlTableNext)
        {
            if (l == upgraded) continue;
            if (l->Transaction() != trans && l->Transaction()->OwningSession() == trans->OwningSession())
            {
                srtDescribeLockConflict(aLink, l);
                return cFail;
            }
            // The last conflicting link is the one described. It cannot be null after the loop:
            // the list is not empty here, and the case of the upgraded link standing alone has
            // returned above.
            remembered = l;
        }
        srtDescribeLockConflict(aLink, remembered);
        return cWait;
    }
    // Looking at the head is enough: an exclusive link is granted when the list is empty or holds
    // just the link it replaces, so it becomes the head, and links granted later are appended
    // behind it. Shared requests of its own transaction pass.
    if (srtTransLinksGrantedHead->ttlExclusive &&
        srtTransLinksGrantedHead->Transaction() != aLink->Transaction())
    {
        srtDescribeLockConflict(aLink, srtTransLinksGrantedHead);
        return cWait;
    }
    return cGrant;
}

void TqmServerRootTable::srtGrantLink(TqmServerTransactionLevelTableLink* aLink)
{
    // Unlink while the state is still pending, then change it, then file the link again, because
    // the state chooses the list. The signal comes last, so the woken thread finds the decision
    // made.
    aLink->ttlRemoveFromTable();
    aLink->ttlState = ttlsGranted;
    if (aLink->ttlConvertFrom)
        aLink->ttlCompleteUpgrade();
    else
        aLink->ttlAddToTable();
    aLink->Signal();
}

void TqmServerRootTable::srtFailLink(TqmServerTransactionLevelTableLink* aLink)
{
    aLink->ttlRemoveFromTable();
    aLink->ttlState = ttlsFailed;
    aLink->Signal();
}

bool TqmServerRootTable::srtRetryLink(TqmServerTransactionLevelTableLink* aLink)
{
    switch (srtRequestLock(aLink))
    {
    case cGrant:
        srtGrantLink(aLink);
        return true;
    case cFail:
        srtFailLink(aLink);
        return true;
    default:
        return false;
    }
}

void TqmServerRootTable::srtWakeWaiters()
{
    if (srtTransLinksPendingUpgrade)
    {
        // While an upgrade waits, the pending queue is not touched, even if this very call grants
        // the upgrade.
        srtRetryLink(srtTransLinksPendingUpgrade);
        return;
    }
    // Stops at the first request that must still wait, which keeps the order. With shared A,
    // shared B, exclusive C and shared D queued and nothing granted, A and B are granted, C meets
    // their links and waits, and D stays behind it. If C failed instead, D would be tried next.
    while (srtTransLinksPendingHead && srtRetryLink(srtTransLinksPendingHead))
    {
    }
}

void TqmServerRootTable::srtDescribeLockConflict(TqmServerTransactionLevelTableLink* aLink,
                                                 TqmServerTransactionLevelTableLink* aConflicting)
{
    TqmLockFailureReason* reason = aLink->ttlReason;
    if (!reason) return;
    // The link drops the reason at its first description, so later retries of the same link do not
    // rewrite the text.
    aLink->ttlReason = nullptr;
    reason->Clear();
    const char16_t* upgrade = aLink->ttlConvertFrom ? u" upgrade " : u" ";
    const std::u16string name = FullName();
    std::u16string text;
    bool multiple = false;
    if (aConflicting)
    {
        int32_t others = 0;
        // The link being upgraded is not a conflict. With two links granted and one of them being
        // upgraded, others is 1 and the text speaks of a single conflict.
        for (TqmServerTransactionLevelTableLink* l = srtTransLinksGrantedHead; l; l = l->ttlTableNext)
            if (l != aLink->ttlConvertFrom) ++others;
        multiple = others > 1;
        text = Format(u"The requested %s transaction lock%sfor table \"%s\" could not be granted due to ",
                      {LockKind(aLink->ttlExclusive), upgrade, name}) +
               Format(multiple ? u"multiple conflicting %s locks." : u"a conflicting %s transaction lock.",
                      {LockKind(aConflicting->ttlExclusive)});
        text += qmMakeInfoMarker(u"LockError.Type", u"transaction") +
                qmMakeInfoMarker(u"LockError.RequestExclusive", Bit(aLink->ttlExclusive)) +
                qmMakeInfoMarker(u"LockError.ConflictExclusive", Bit(aConflicting->ttlExclusive)) +
                qmMakeInfoMarker(u"LockError.ConflictMultiple", Bit(multiple));
    }
    else
        text = Format(u"The requested %s transaction lock%sfor table \"%s\" could not be granted.",
                      {LockKind(aLink->ttlExclusive), upgrade, name}) +
               qmMakeInfoMarker(u"LockError.Type", u"transaction") +
               qmMakeInfoMarker(u"LockError.RequestExclusive", Bit(aLink->ttlExclusive));
    reason->Add(text);
    reason->Add(u"");
    void* session = aConflicting ? aConflicting->Transaction()->OwningSession() : nullptr;
    if (!session)
        reason->Add(u"The conflict occurred with an unknown session." +
                    qmMakeInfoMarker(u"LockError.UnknownSession", u"1"));
    else if (session == aLink->Transaction()->OwningSession())
    {
        reason->Add(qmMakeInfoMarker(u"LockError.SameSession", u"1"));
        reason->SameSession = true;
    }
    else
    {
        reason->Add(multiple ? u"One of the conflicting Sessions is:"
                             : u"The conflict occurred with the following session:");
        TStringList info;
        static_cast<TqmAbstractSession*>(session)->GetUserInfo(info);
        for (int i = 0; i < info.Count(); ++i)
            reason->Add(info.Strings(i));
    }
}

} // namespace qm
