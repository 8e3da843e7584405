/*
 * Keeps a database linked into two lists at once, its session's and that of the transaction
 * context it works in, and owns the statements and cursors opened on it. Construction joins the
 * session first and then a context, either the caller's or one created here; teardown frees the
 * children, leaves the context, leaves the session and last frees the owned context. Transaction
 * calls pass straight to the current context, while timeouts and destroy preparation reach only an
 * owned one. Each list is changed under the padlock of the object that holds its head.
 */
#include "server/qmsdServerEngineDatabase.h"

#include "foundation/qmllIntrusiveList.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsdServerEngineStatement.h"

#include <mutex>

namespace qm
{

QM_CLASS_INFO(TqmAbstractDatabase, TqmBaseTransContext)
QM_CLASS_INFO(TqmSqlAbstractDatabase, TqmAbstractDatabase)

TqmAbstractDatabase::TqmAbstractDatabase(TqmAbstractSession* aSession, TqmAbstractTransContext* aTransContext,
                                         uint32_t aTimeout)
    : TqmBaseTransContext(aSession, aTimeout, TqmIntf<IqmSimpleLock>(aSession->CallLock()))
{
    {
        std::lock_guard hold(aSession->DatabasesPadlock());
        qmListAppend<&TqmAbstractDatabase::adSessionPrev, &TqmAbstractDatabase::adSessionNext>(
            aSession->DatabasesHead(), aSession->DatabasesTail(), this);
    }
    if (!aTransContext)
    {
        // Only a context created here is kept in adOwnedTransContext and later freed; a caller's
        // context is merely joined.
        TqmAbstractTransContext* owned = nullptr;
        uint32_t result = aSession->TransContextCreate(owned, aTimeout);
        if (result != 0)
        {
            {
                // The destructor does not run for an object whose constructor throws, so the
                // session's list must be cleared of this pointer by hand before the raise.
                std::lock_guard hold(aSession->DatabasesPadlock());
                qmListUnlink<&TqmAbstractDatabase::adSessionPrev, &TqmAbstractDatabase::adSessionNext>(
                    aSession->DatabasesHead(), aSession->DatabasesTail(), this);
            }
            throw EqmBaseException(int64_t(result));
        }
        adOwnedTransContext = owned;
        aTransContext = owned;
    }
    AttachTo(aTransContext);
}

TqmAbstractDatabase::~TqmAbstractDatabase()
{
    // BeforeDestruction has normally emptied both lists already; this pass takes whatever is still
    // linked.
    FreeChildren();
    // Must come before the owned context is freed below, because leaving locks that context's
    // padlock and edits its list.
    LeaveTransContext();
    {
        std::lock_guard hold(asoSession->DatabasesPadlock());
        qmListUnlink<&TqmAbstractDatabase::adSessionPrev, &TqmAbstractDatabase::adSessionNext>(
            asoSession->DatabasesHead(), asoSession->DatabasesTail(), this);
    }
    qmFreeAndNil(adOwnedTransContext);
}

// The two context links hold one membership only, so a database that is already attached must
// leave its old context first.
void TqmAbstractDatabase::AttachTo(TqmAbstractTransContext* aContext)
{
    std::lock_guard hold(aContext->DatabasesPadlock());
    adTransContext = aContext;
    qmListAppend<&TqmAbstractDatabase::adTransContextPrev, &TqmAbstractDatabase::adTransContextNext>(
        aContext->DatabasesHead(), aContext->DatabasesTail(), this);
}

// Does nothing without a context, so a repeated call is harmless. The context has to outlive the
// call, since its padlock is held until the return.
void TqmAbstractDatabase::LeaveTransContext()
{
    TqmAbstractTransContext* context = adTransContext;
    if (!context) return;
    std::lock_guard hold(context->DatabasesPadlock());
    qmListUnlink<&TqmAbstractDatabase::adTransContextPrev, &TqmAbstractDatabase::adTransContextNext>(
        context->DatabasesHead(), context->DatabasesTail(), this);
    adTransContext = nullptr;
}

void TqmAbstractDatabase::adDetachFromTransContext()
{
    LeaveTransContext();
    TqmAbstractTransContext* owned = nullptr;
    uint32_t result = asoSession->TransContextCreate(owned, atoTimeout);
    if (result != 0) throw EqmBaseException(int64_t(result));
    // The previous owned context goes only after this database has left its list and a replacement
    // exists. When the database was working in a caller's context there is nothing to free here.
    qmFreeAndNil(adOwnedTransContext);
    adOwnedTransContext = owned;
    AttachTo(owned);
}

void TqmAbstractDatabase::AfterConstruction()
{
    TqmBaseTransContext::AfterConstruction();
    // Counted here and not in the constructor, so a database whose context could not be created
    // never enters the count.
    esoCountIn(sokDatabase);
}

void TqmAbstractDatabase::BeforeDestruction()
{
    TqmBaseTransContext::BeforeDestruction();
    // While the whole object is still there for them.
    FreeChildren();
}

void TqmAbstractDatabase::FreeChildren()
{
    // No link member is passed, unlike the walks in PrepareDestroy: a cursor takes itself off the
    // list in its own destructor.
    qmFreeListed(adStatementsPadlock, adStatementsHead);
    qmFreeListed(adCursorsPadlock, adCursorsHead);
}

void TqmAbstractDatabase::PrepareDestroy()
{
    TqmBaseTransContext::PrepareDestroy();
    // A context supplied by the caller may serve other databases, so it is left alone.
    if (adOwnedTransContext) adOwnedTransContext->PrepareDestroy();
    qmPrepareDestroyListed(adCursorsPadlock, adCursorsHead, &TqmAbstractCursor::acDatabaseNext);
    qmPrepareDestroyListed(adStatementsPadlock, adStatementsHead, &TqmAbstractStatement::asDatabaseNext);
}

void TqmAbstractDatabase::SetTimeout(uint32_t aValue)
{
    TqmBaseTransContext::SetTimeout(aValue);
    if (adOwnedTransContext) adOwnedTransContext->SetTimeout(aValue);
}

void TqmAbstractDatabase::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseTransContext::WriteInfo(aContainer);
    aContainer->AddObject(u"TransContext", adTransContext);
    // The context is reported in any case; the cursor and statement lists only at the detailed
    // level.
    if (!qmServerInfoDetailed()) return;
    qmAddInfoList(aContainer, u"Cursors", adCursorsPadlock, adCursorsHead,
                  &TqmAbstractCursor::acDatabaseNext);
    qmAddInfoList(aContainer, u"Statements", adStatementsPadlock, adStatementsHead,
                  &TqmAbstractStatement::asDatabaseNext);
}

int32_t TqmAbstractDatabase::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                               IInterface* aOuter, const TGUID& aInterfaceID,
                                               TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    // Strips its own prefix and starts again with the rest, so "<Database>" in front of
    // "<TransContext>" takes two rounds: the first removes the head, the second goes to the
    // context.
    if (qmServerPathHead(aName, u"<Database>", rest))
        return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    if (qmServerPathHead(aName, u"<TransContext>", rest))
    {
        aInterface = nullptr;
        if (!adTransContext) return qmE_NOINTERFACE;
        // Passes the full aName, not rest, so the context receives the path with its
        // "<TransContext>" head still on.
        return adTransContext->CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
    }
    return TqmBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

uint32_t TqmAbstractDatabase::TransactionStart(bool aFailSafe, bool aSnapShot)
{
    // The level belongs to the context, so databases sharing one context share its transactions.
    // This and the following forwards need an attached context, as the pointer is not tested.
    return adTransContext->TransactionStart(aFailSafe, aSnapShot);
}

uint32_t TqmAbstractDatabase::TransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors)
{
    return adTransContext->TransactionStartWith(aFailSafe, aSnapShot, aCursors);
}

uint32_t TqmAbstractDatabase::TransactionCommit()
{
    return adTransContext->TransactionCommit();
}

uint32_t TqmAbstractDatabase::TransactionRollback()
{
    return adTransContext->TransactionRollback();
}

uint32_t TqmAbstractDatabase::TransactionCorrupted()
{
    return adTransContext->TransactionCorrupted();
}

uint32_t TqmAbstractDatabase::TransactionGetLevel(int32_t& aTransLevel)
{
    return adTransContext->TransactionGetLevel(aTransLevel);
}

uint32_t TqmAbstractDatabase::RegisterCursorSource(IqmDatabaseCursorSource*,
                                                   TqmIntf<IqmDatabaseCursorSourceControl>& aControl)
{
    // Cleared first so that the caller holds no earlier control when the error code comes back.
    aControl = nullptr;
    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                          u"%s does not support RegisterCursorSource", {ClassName()});
}

bool TqmAbstractDatabase::ExplicitAllowSystem()
{
    std::u16string value;
    // A failing OptionGet counts as no permission, and the comparison is exact: "1" gives true,
    // "01" or "true" gives false.
    return OptionGet(u"ALLOWSYSTEMTABLEACCESS", value) == 0 && value == u"1";
}

// The open and share modes are only recorded at this level; nothing is opened or checked by them
// here.
TqmSqlAbstractDatabase::TqmSqlAbstractDatabase(TqmAbstractSession* aSession,
                                               TqmAbstractTransContext* aTransContext, uint32_t aTimeout,
                                               TqmOpenMode aOpenMode, TqmShareMode aShareMode)
    : TqmAbstractDatabase(aSession, aTransContext, aTimeout), sdOpenMode(aOpenMode), sdShareMode(aShareMode)
{
}

} // namespace qm
