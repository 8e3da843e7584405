#pragma once
// The transaction operations every database offers (TqmBaseTransContext), and the object that owns a
// running transaction and can be shared by several databases of one session (TqmAbstractTransContext).
// A database forwards its transaction operations unchanged to its context; starting a transaction on
// a shared context starts it for every database of that context. Destroying a context that databases
// still use gives each of them a context of its own.
//
// Locking: the context's database list under its padlock; the operations run in the session's frame.

#include "server/qmsdServerEngineObjects.h"

#include <cstdint>
#include <span>

namespace qm
{

class TqmAbstractCursor;
class TqmAbstractDatabase;

using TqmCursorSpan = std::span<TqmAbstractCursor* const>;

class TqmBaseTransContext : public TqmAbstractTimeoutObject
{
    QM_CLASS(TqmBaseTransContext)

  public:
    using TqmAbstractTimeoutObject::TqmAbstractTimeoutObject;

    // A transaction, or a nested level inside the running one.
    virtual uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) = 0;
    // The same, and the tables of the cursors locked at once.
    virtual uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors) = 0;
    // Commits or rolls back the current level; 10257 without a transaction.
    virtual uint32_t TransactionCommit() = 0;
    virtual uint32_t TransactionRollback() = 0;
    // The running transaction can then only be rolled back.
    virtual uint32_t TransactionCorrupted() = 0;
    virtual uint32_t TransactionGetLevel(int32_t& aTransLevel) = 0;
};

class TqmAbstractTransContext : public TqmBaseTransContext
{
    QM_CLASS(TqmAbstractTransContext)

  public:
    TqmAbstractTransContext(TqmAbstractSession* aSession, uint32_t aTimeout);
    ~TqmAbstractTransContext() override;

    void AfterConstruction() override;
    // The count goes down, the extenders' part (then Failed, which rolls back), and every database
    // that still uses the context moves to a context of its own.
    void BeforeDestruction() override;
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;

    // Rolls back whatever runs; nothing here.
    virtual void atcForceRollback() {}
    // Refuses new transactions from now on and rolls back the running one.
    virtual void Failed();
    bool HasFailed() const { return atcFailed.load(std::memory_order_acquire); }

    TqmPadlock& DatabasesPadlock() { return atcDatabasesPadlock; }
    TqmAbstractDatabase*& DatabasesHead() { return atcDatabasesHead; }
    TqmAbstractDatabase*& DatabasesTail() { return atcDatabasesTail; }

    // The session's list links.
    TqmAbstractTransContext* atcSessionPrev = nullptr;
    TqmAbstractTransContext* atcSessionNext = nullptr;

  private:
    void DetachDatabases();

    std::atomic<bool> atcFailed{false};
    TqmPadlock atcDatabasesPadlock;
    TqmAbstractDatabase* atcDatabasesHead = nullptr;
    TqmAbstractDatabase* atcDatabasesTail = nullptr;
};

} // namespace qm
