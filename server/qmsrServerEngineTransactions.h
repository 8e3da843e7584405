#pragma once
// Server transactions. A transaction context holds at most one running transaction with its stack of
// nested levels; several databases of one session may share the context. A start while a transaction
// runs opens a nested level (or, after MarkNoMoreNested, only counts the nesting); each commit or
// rollback ends the innermost level. Committing a nested level hands its blocks to the enclosing
// level; the outermost commit goes into a flush list under the buffer manager's lock and is made
// durable outside it (journal first, then the table files). A flush that fails leaves the transaction
// uncommitted: its files refuse changes until they are opened again, and the journal stays for the
// recovery.
//
// The table transaction locks (links between levels and root tables) come with the tables.
//
// Locking: the context's padlock guards only changes of its transaction pointer (read atomically
// without it); the context's public operations run in the session's frame.

#include "server/qmsdServerEngine.h"
#include "storage/qmsrBufferManager.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace qm
{

class TqmServerEngine;
class TqmServerRootTable;
class TqmServerTransContext;

class TqmServerTransactionLevelTableLink;

class TqmServerTransactionLevel : public TqmBaseTransactionLevel
{
  public:
    using TqmBaseTransactionLevel::TqmBaseTransactionLevel;

    // The level's table links.
    TqmServerTransactionLevelTableLink* stlTableLinksHead = nullptr;
    TqmServerTransactionLevelTableLink* stlTableLinksTail = nullptr;
};

class TqmServerTransaction : public TqmBaseTransaction
{
  public:
    TqmServerTransaction(TqmBufferManager* aBufferManager, TqmAbstractSession* aOwningSession, bool aSnapshot,
                         bool aFailSafe, bool aOverrideForceFailsafe);

    // Ends the innermost level. The outermost commit raises 9218 with the reason when the flush list
    // could not be written. The transaction frees itself when its last level ends.
    void Commit() override;
    void Rollback() override;

    // An upgrade was refused because another was pending: aLevel and the levels inside it are marked
    // deadlocked and their changes and table links released; they stay until the client rolls back.
    void stRollbackLevelsForDeadlock(TqmBaseTransactionLevel* aLevel);

    // Read by the table cursor.
    int32_t stForceNested = 0;
    // The transaction's current link for each table (a folder has one root table object per table).
    std::map<const TqmServerRootTable*, TqmServerTransactionLevelTableLink*> stTableLinks;

  private:
    void CommitNested();
    void CommitOutermost();
    // Frees the innermost level, and the transaction with its last level.
    void EndLevel();
    // Releases the level's links: an upgrade gives way to the link it upgraded, any other link rolls
    // its table's engines back and ends the transaction on the table's locks.
    void stReleaseLevelLinks(TqmServerTransactionLevel* aLevel);
    // The engines of the tables linked to aLevel and every enclosing level roll back.
    void stRollbackTableEngines(TqmServerTransactionLevel* aLevel);
};

// A transaction owned by a context; it leaves the context when it is freed.
class TqmServerTransContextOwnedTransaction : public TqmServerTransaction
{
  public:
    TqmServerTransContextOwnedTransaction(TqmServerTransContext* aTransContext, bool aSnapshot,
                                          bool aFailSafe, bool aOverrideForceFailsafe);
    ~TqmServerTransContextOwnedTransaction() override;

    TqmServerTransContext* TransContext() const { return stcotTransContext; }

  private:
    TqmServerTransContext* stcotTransContext;
};

class TqmServerTransContext : public TqmAbstractTransContext
{
    QM_CLASS(TqmServerTransContext)

  public:
    TqmServerTransContext(TqmAbstractSession* aSession, uint32_t aTimeout);
    ~TqmServerTransContext() override;

    // The public operations, each in the session's frame.
    uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
    uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors) override;
    uint32_t TransactionCommit() override;
    uint32_t TransactionRollback() override;
    uint32_t TransactionCorrupted() override;
    uint32_t TransactionGetLevel(int32_t& aTransLevel) override;
    // Rolls back level by level until no transaction runs.
    void atcForceRollback() override;
    // The context fails, and so does its running transaction.
    void Failed() override;

    // The workers, for callers that hold the call lock (the SQL engine, the cursors' own transactions).
    uint32_t stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                 bool aNoMoreNested, bool aForceNested);
    uint32_t stcTransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors,
                                     bool aOverrideForceFailsafe, bool aNoMoreNested, bool aForceNested);
    uint32_t stcTransactionCommit();
    uint32_t stcTransactionRollback();
    uint32_t stcTransactionMarkCorrupted();

    // The running transaction; nil when none.
    TqmServerTransaction* Transaction();
    bool ForceFailSafe() const { return stcForceFailSafe; }
    void SetForceFailSafe(bool aValue) { stcForceFailSafe = aValue; }

  private:
    friend class TqmServerTransContextOwnedTransaction;
    TqmServerEngine* Engine();
    // 10257 without a transaction; 8455 (raised) while its level is in use.
    uint32_t CheckCanEnd();
    // The start of a transaction or a nested level, without the no-more-nested mark.
    uint32_t StartLevel(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aForceNested);

    // Guards changes of the running transaction; Transaction() reads it without the padlock (every
    // cursor operation asks for it, and a pointer read under the lock is no safer once returned).
    TqmPadlock stcTransactionPadlock;
    std::atomic<TqmServerTransaction*> stcTransaction{nullptr};
    bool stcForceFailSafe = false;
};

} // namespace qm
