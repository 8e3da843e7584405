#include "server/qmsrServerEngineTransactions.h"

#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableLinks.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace qm
{

namespace
{

constexpr uint32_t cCommitNotWrittenErrorCode = 9218;
constexpr char16_t cTransactionCorrupt[] =
    u"The transaction was corrupt due to an earlier failure. No commit took "
    u"place. You need to rollback this transaction.";
constexpr char16_t cTransactionDeadlocked[] =
    u"A deadlock was detected. You need to rollback this transaction.";
constexpr char16_t cLevelInUse[] = u"The current transaction level is in use. Can't commit or rollback";

TqmBaseTransactionLevel* NewServerLevel(TqmBaseTransaction* aTrans)
{
    return qmNew<TqmServerTransactionLevel>(aTrans);
}

// A transaction's CheckState with the message of its code.
uint32_t StateCode(TqmBaseTransaction& aTrans)
{
    const uint32_t code = aTrans.CheckState();
    if (code == qmFatalErrorCode) return EqmBaseException::qmSetMessage(code, cTransactionCorrupt);
    if (code == qmDeadlockErrorCode) return EqmBaseException::qmSetMessage(code, cTransactionDeadlocked);
    return code;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmServerTransaction

TqmServerTransaction::TqmServerTransaction(TqmBufferManager* aBufferManager,
                                           TqmAbstractSession* aOwningSession, bool aSnapshot, bool aFailSafe,
                                           bool)
    : TqmBaseTransaction(aBufferManager, aOwningSession, aSnapshot, aFailSafe, &NewServerLevel)
{
}

void TqmServerTransaction::EndLevel()
{
    if (Nested())
        qmFree(TransLevel());
    else
        qmFree(this);
}

void TqmServerTransaction::Commit()
{
    if (Nested())
        CommitNested();
    else
        CommitOutermost();
}

void TqmServerTransaction::CommitNested()
{
    // An absorbed nested start only counts down.
    auto* ending = static_cast<TqmServerTransactionLevel*>(TransLevel());
    if (!ending->StopNested()) return;
    TqmBufferManager* bm = TransBufferManager();
    bm->CommitTransaction(this, nullptr, false);
    // The enclosing level keeps the links until it ends.
    auto* enclosing = static_cast<TqmServerTransactionLevel*>(ending->Prev());
    while (TqmServerTransactionLevelTableLink* link = ending->stlTableLinksHead)
    {
        // Other transactions' requests read the level of the table's links under its links padlock;
        // the ending level is freed below.
        std::lock_guard hold(link->ttlTable->TransLinksPadlock());
        link->ttlRemoveFromLevel();
        link->ttlTransactionLevel = enclosing;
        link->ttlAddToLevel();
        TqmServerTransactionLevelTableLink* old = link->ttlConvertFrom;
        if (old && old->ttlTransactionLevel == enclosing)
        {
            old->ttlRemoveFromLevel();
            old->ttlMoveCursors(link);
            old->ttlConvertTo = nullptr;
            link->ttlConvertFrom = nullptr;
            qmFree(old);
        }
    }
    EndLevel();
    if (WriteThroughCommit() && !Nested())
    {
        SetWriteThroughCommit(false);
        bm->CommitTransaction(this, nullptr, true);
    }
}

namespace
{

// Takes a link off its table's lists and lets the waiters behind it go.
void LeaveTable(TqmServerTransactionLevelTableLink* aLink)
{
    std::lock_guard hold(aLink->ttlTable->TransLinksPadlock());
    aLink->ttlRemoveFromTable();
    aLink->ttlTable->srtWakeWaiters();
}

// The transaction owns none of the table's locks any more, nor its children's.
void EndLockOwnership(TqmServerBaseTable* aTable, TqmBaseTransaction* aTrans)
{
    aTable->Locks()->EndTransaction(aTrans);
    for (int32_t i = 0; i < aTable->ChildCount(); ++i)
        EndLockOwnership(aTable->Child(i), aTrans);
}

// The end of a committing link's table work: its transaction ends on the table's locks and the
// content portal opens for readers again.
void EndTableCommit(TqmServerTransactionLevelTableLink* aLink, TqmBaseTransaction* aTrans)
{
    if (!aLink->ttlCommitting) return;
    aLink->ttlCommitting = false;
    try
    {
        aLink->ttlTable->sbtEndTransaction(aTrans);
    }
    catch (...)
    {
        aLink->ttlTable->srtEndCommit();
        throw;
    }
    aLink->ttlTable->srtEndCommit();
}

} // namespace

void TqmServerTransaction::CommitOutermost()
{
    auto* level = static_cast<TqmServerTransactionLevel*>(TransLevel());
    TqmFlushList flushList;
    // Shared links go at once; each exclusive one holds its table's commit padlock and keeps readers
    // out until its changes are in the cache as committed.
    std::vector<TqmServerTransactionLevelTableLink*> committing;
    while (TqmServerTransactionLevelTableLink* link = level->stlTableLinksHead)
    {
        link->ttlRemoveFromLevel();
        if (link->ttlState == ttlsGranted && link->ttlExclusive && !link->ttlSnapshot)
            committing.push_back(link);
        else
        {
            LeaveTable(link);
            qmFree(link);
        }
    }
    // The commit padlocks are taken in one order for every transaction (by table), so two commits never
    // hold them crosswise.
    std::sort(committing.begin(), committing.end(),
              [](const TqmServerTransactionLevelTableLink* a, const TqmServerTransactionLevelTableLink* b)
              { return std::less<const TqmServerRootTable*>()(a->ttlTable, b->ttlTable); });
    for (TqmServerTransactionLevelTableLink* link : committing)
    {
        link->ttlTable->srtBeginCommit();
        link->ttlCommitting = true;
    }
    try
    {
        TransBufferManager()->CommitTransaction(this, &flushList, false);
        for (TqmServerTransactionLevelTableLink* link : committing)
        {
            EndTableCommit(link, this);
            LeaveTable(link);
        }
        if (!flushList.Flush(false))
        {
            // Not committed: a retried commit must not report the lost changes as written, so the
            // transaction can only be rolled back now. The files refuse changes until they are opened
            // again; the journal stays for the recovery.
            MarkCorrupted();
            throw EqmServerEngineException(cCommitNotWrittenErrorCode, u"The commit could not be written: %s",
                                           {flushList.FailReason()});
        }
    }
    catch (...)
    {
        // Whatever failed, no table stays locked against readers or owned by this transaction.
        for (TqmServerTransactionLevelTableLink* link : committing)
        {
            try
            {
                EndTableCommit(link, this);
            }
            catch (...)
            {
            }
            LeaveTable(link);
            link->ttlTable->srtReleaseCommit();
            qmFree(link);
        }
        throw;
    }
    for (TqmServerTransactionLevelTableLink* link : committing)
    {
        link->ttlTable->srtReleaseCommit();
        qmFree(link);
    }
    EndLevel();
}

void TqmServerTransaction::stReleaseLevelLinks(TqmServerTransactionLevel* aLevel)
{
    while (TqmServerTransactionLevelTableLink* link = aLevel->stlTableLinksHead)
    {
        TqmServerRootTable* table = link->ttlTable;
        std::lock_guard hold(table->TransLinksPadlock());
        if (TqmServerTransactionLevelTableLink* old = link->ttlConvertFrom)
        {
            // The upgrade gives way to the shared link it came from.
            link->ttlRemoveFromTransaction();
            old->ttlConvertTo = nullptr;
            link->ttlConvertFrom = nullptr;
            link->ttlRemoveFromTable();
            old->ttlAddToTransaction();
            old->ttlAddToTable();
            link->ttlMoveCursors(old);
            // The changes that made the table the transaction's are undone, and a shared link never
            // ends the ownership: left, it would outlive the transaction and refuse every later writer.
            EndLockOwnership(table, this);
            table->srtWakeWaiters();
        }
        else
        {
            try
            {
                table->sbtRollbackEngines(this);
            }
            catch (...)
            {
            }
            table->sbtEndTransaction(this);
            link->ttlRemoveFromTable();
            table->srtWakeWaiters();
        }
        link->ttlRemoveFromLevel();
        qmFree(link);
    }
}

void TqmServerTransaction::stRollbackTableEngines(TqmServerTransactionLevel* aLevel)
{
    for (auto* level = aLevel; level; level = static_cast<TqmServerTransactionLevel*>(level->Prev()))
        for (TqmServerTransactionLevelTableLink* link = level->stlTableLinksHead; link;
             link = link->ttlTransactionLevelNext)
            link->ttlTable->sbtRollbackEngines(this);
}

void TqmServerTransaction::stRollbackLevelsForDeadlock(TqmBaseTransactionLevel* aLevel)
{
    aLevel->MarkDeadlock();
    TqmBufferManager* bm = TransBufferManager();
    for (TqmBaseTransactionLevel* level = TransLevel(); level; level = level->Prev())
    {
        bm->RollbackTransactionLevel(level);
        stReleaseLevelLinks(static_cast<TqmServerTransactionLevel*>(level));
        if (level == aLevel) break;
    }
    stRollbackTableEngines(static_cast<TqmServerTransactionLevel*>(aLevel->Prev()));
}

void TqmServerTransaction::Rollback()
{
    // An absorbed nested start cannot be undone alone: the level it joined is corrupted instead.
    auto* level = static_cast<TqmServerTransactionLevel*>(TransLevel());
    if (!level->StopNested())
    {
        level->MarkCorrupted();
        return;
    }
    TransBufferManager()->RollbackTransaction(this);
    stReleaseLevelLinks(level);
    stRollbackTableEngines(static_cast<TqmServerTransactionLevel*>(level->Prev()));
    EndLevel();
}

TqmServerTransContextOwnedTransaction::TqmServerTransContextOwnedTransaction(
    TqmServerTransContext* aTransContext, bool aSnapshot, bool aFailSafe, bool aOverrideForceFailsafe)
    : TqmServerTransaction(aTransContext->Engine()->BufferManager(), aTransContext->Session(), aSnapshot,
                           aFailSafe || (!aOverrideForceFailsafe && aTransContext->ForceFailSafe()),
                           aOverrideForceFailsafe),
      stcotTransContext(aTransContext)
{
}

TqmServerTransContextOwnedTransaction::~TqmServerTransContextOwnedTransaction()
{
    std::lock_guard hold(stcotTransContext->stcTransactionPadlock);
    if (stcotTransContext->stcTransaction.load() == this) stcotTransContext->stcTransaction.store(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// TqmServerTransContext

QM_CLASS_INFO(TqmServerTransContext, TqmAbstractTransContext)

TqmServerTransContext::TqmServerTransContext(TqmAbstractSession* aSession, uint32_t aTimeout)
    : TqmAbstractTransContext(aSession, aTimeout)
{
}

TqmServerTransContext::~TqmServerTransContext()
{
    // Rolled back on the way out already; a context whose construction was refused has none.
    qmFree(Transaction());
}

TqmServerEngine* TqmServerTransContext::Engine()
{
    return static_cast<TqmServerEngine*>(asoServerEngine());
}

TqmServerTransaction* TqmServerTransContext::Transaction()
{
    return stcTransaction.load(std::memory_order_acquire);
}

uint32_t TqmServerTransContext::TransactionStart(bool aFailSafe, bool aSnapShot)
{
    return Frame([&] { return stcTransactionStart(aFailSafe, aSnapShot, false, false, false); });
}

uint32_t TqmServerTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors)
{
    return Frame([&]
                 { return stcTransactionStartWith(aFailSafe, aSnapShot, aCursors, false, false, false); });
}

uint32_t TqmServerTransContext::TransactionCommit()
{
    return Frame([&] { return stcTransactionCommit(); });
}

uint32_t TqmServerTransContext::TransactionRollback()
{
    return Frame([&] { return stcTransactionRollback(); });
}

uint32_t TqmServerTransContext::TransactionCorrupted()
{
    return Frame([&] { return stcTransactionMarkCorrupted(); });
}

uint32_t TqmServerTransContext::TransactionGetLevel(int32_t& aTransLevel)
{
    aTransLevel = 0;
    return Frame(
        [&]() -> uint32_t
        {
            TqmServerTransaction* transaction = Transaction();
            if (!transaction) return qmNoTransactionErrorCode;
            aTransLevel = transaction->TransLevel()->Level();
            return 0;
        });
}

uint32_t TqmServerTransContext::StartLevel(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                           bool aForceNested)
{
    if (TqmServerTransaction* running = Transaction())
    {
        if (HasFailed()) running->MarkCorrupted();
        if (uint32_t state = StateCode(*running)) return state;
        const TqmEngineArg args[] = {aFailSafe, aSnapShot, static_cast<TqmObject*>(running), aForceNested};
        if (uint32_t refused = NotifyExtenders(eaTransactionStart, true, args)) return refused;
        running->StartNested(aForceNested);
        NotifyExtenders(eaTransactionStart, false, args);
        return 0;
    }
    if (HasFailed()) return EqmBaseException::qmSetMessage(qmFatalErrorCode, cTransactionCorrupt);
    {
        const TqmEngineArg args[] = {aFailSafe, aSnapShot, static_cast<TqmObject*>(nullptr), aForceNested};
        if (uint32_t refused = NotifyExtenders(eaTransactionStart, true, args)) return refused;
    }
    TqmServerTransaction* started;
    {
        std::lock_guard hold(stcTransactionPadlock);
        if (HasFailed()) return EqmBaseException::qmSetMessage(qmFatalErrorCode, cTransactionCorrupt);
        started =
            qmNew<TqmServerTransContextOwnedTransaction>(this, aSnapShot, aFailSafe, aOverrideForceFailsafe);
        stcTransaction.store(started, std::memory_order_release);
    }
    const TqmEngineArg args[] = {aFailSafe, aSnapShot, static_cast<TqmObject*>(started), aForceNested};
    NotifyExtenders(eaTransactionStart, false, args);
    return 0;
}

uint32_t TqmServerTransContext::stcTransactionStart(bool aFailSafe, bool aSnapShot,
                                                    bool aOverrideForceFailsafe, bool aNoMoreNested,
                                                    bool aForceNested)
{
    try
    {
        if (uint32_t result = StartLevel(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested))
            return result;
        if (aNoMoreNested) Transaction()->MarkNoMoreNested();
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTransContext::stcTransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                        TqmCursorSpan aCursors, bool aOverrideForceFailsafe,
                                                        bool aNoMoreNested, bool aForceNested)
{
    try
    {
        // Only server cursors of databases on this context take part, and only table cursors lock.
        for (TqmAbstractCursor* cursor : aCursors)
        {
            auto* server = dynamic_cast<TqmServerBaseCursor*>(cursor);
            if (!server || server->TransContext() != this) return qmInvalidHandleErrorCode;
        }
        if (uint32_t result = StartLevel(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested))
            return result;
        TqmServerTransaction* running = Transaction();
        for (TqmAbstractCursor* cursor : aCursors)
        {
            auto* table = dynamic_cast<TqmServerTableCursor*>(cursor);
            uint32_t locked =
                table ? table->sbcBeginContentLock(!aSnapShot, false) : qmInvalidHandleErrorCode;
            if (locked == 0)
                table->sbcEndContentLock();
            else
            {
                running->Rollback();
                return locked;
            }
        }
        // The start was announced to the extenders by the level's start.
        if (aNoMoreNested) running->MarkNoMoreNested();
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTransContext::CheckCanEnd()
{
    TqmServerTransaction* running = Transaction();
    if (!running) return qmNoTransactionErrorCode;
    if (running->IsLocked()) throw EqmServerEngineException(qmReenteredErrorCode, cLevelInUse);
    return 0;
}

uint32_t TqmServerTransContext::stcTransactionCommit()
{
    try
    {
        if (uint32_t result = CheckCanEnd()) return result;
        TqmServerTransaction* running = Transaction();
        if (HasFailed()) running->MarkCorrupted();
        if (uint32_t state = StateCode(*running)) return state;
        if (uint32_t refused = NotifyExtenders(eaTransactionCommit, true)) return refused;
        running->Commit();
        NotifyExtenders(eaTransactionCommit, false);
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTransContext::stcTransactionRollback()
{
    try
    {
        if (uint32_t result = CheckCanEnd()) return result;
        // The extenders' answer does not stop a rollback.
        NotifyExtenders(eaTransactionRollback, true);
        Transaction()->Rollback();
        NotifyExtenders(eaTransactionRollback, false);
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTransContext::stcTransactionMarkCorrupted()
{
    TqmServerTransaction* running = Transaction();
    if (!running) return qmNoTransactionErrorCode;
    running->MarkCorrupted();
    return 0;
}

void TqmServerTransContext::Failed()
{
    std::lock_guard hold(stcTransactionPadlock);
    TqmAbstractTransContext::Failed();
    if (TqmServerTransaction* running = stcTransaction.load()) running->Failed();
}

void TqmServerTransContext::atcForceRollback()
{
    TqmAbstractTransContext::atcForceRollback();
    std::lock_guard hold(stcTransactionPadlock);
    while (TqmServerTransaction* running = stcTransaction.load())
        try
        {
            running->Rollback();
        }
        catch (...)
        {
            // A level that cannot be rolled back alone goes with the whole transaction, which takes
            // its changes back as it is freed; a forced rollback never leaves one running.
            asoConvertException();
            qmFree(running);
        }
}

} // namespace qm
