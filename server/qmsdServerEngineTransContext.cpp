/*
 * Keeps a transaction context in its session's list and takes it apart in steps. PrepareDestroy
 * marks it failed and rolls back, BeforeDestruction rolls back again and detaches the databases,
 * and the destructor detaches what is left before leaving the session's list. Starting and
 * committing are left to derived classes, as is the rollback itself.
 */
#include "server/qmsdServerEngineTransContext.h"

#include "foundation/qmllIntrusiveList.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"

#include <mutex>

namespace qm
{

QM_CLASS_INFO(TqmBaseTransContext, TqmAbstractTimeoutObject)
QM_CLASS_INFO(TqmAbstractTransContext, TqmBaseTransContext)

TqmAbstractTransContext::TqmAbstractTransContext(TqmAbstractSession* aSession, uint32_t aTimeout)
    : TqmBaseTransContext(aSession, aTimeout, TqmIntf<IqmSimpleLock>(aSession->CallLock()))
{
    std::lock_guard hold(aSession->TransContextsPadlock());
    qmListAppend<&TqmAbstractTransContext::atcSessionPrev, &TqmAbstractTransContext::atcSessionNext>(
        aSession->TransContextsHead(), aSession->TransContextsTail(), this);
}

TqmAbstractTransContext::~TqmAbstractTransContext()
{
    // Normally done before; a context whose construction was refused has no databases.
    DetachDatabases();
    std::lock_guard hold(asoSession->TransContextsPadlock());
    qmListUnlink<&TqmAbstractTransContext::atcSessionPrev, &TqmAbstractTransContext::atcSessionNext>(
        asoSession->TransContextsHead(), asoSession->TransContextsTail(), this);
}

void TqmAbstractTransContext::AfterConstruction()
{
    TqmBaseTransContext::AfterConstruction();
    esoCountIn(sokTransContext);
}

void TqmAbstractTransContext::BeforeDestruction()
{
    TqmBaseTransContext::BeforeDestruction();
    // The server context's override is still there: whatever runs is rolled back.
    atcForceRollback();
    // Follows the rollback, so the databases are moved only after the shared transaction has been
    // dealt with. The destructor's second call then normally finds an empty list.
    DetachDatabases();
}

void TqmAbstractTransContext::PrepareDestroy()
{
    TqmBaseTransContext::PrepareDestroy();
    Failed();
}

void TqmAbstractTransContext::Failed()
{
    // The flag is raised before the rollback, so a start that checks HasFailed once the rollback
    // is over cannot miss it. Since teardown can roll back more than once, an override of
    // atcForceRollback must accept a call with nothing running.
    atcFailed.store(true, std::memory_order_release);
    atcForceRollback();
}

void TqmAbstractTransContext::DetachDatabases()
{
    std::lock_guard hold(atcDatabasesPadlock);
    // The head is read afresh on each pass because the body removes it. With A and B attached, A
    // moves away and B becomes the head; if B cannot move, it is unlinked below, the head becomes
    // null and the loop ends. Without that fallback B would stay the head for ever.
    while (TqmAbstractDatabase* database = atcDatabasesHead)
    {
        database->adDetachFromTransContext();
        // A database that cannot move is at least taken off this context.
        if (atcDatabasesHead == database)
            qmListUnlink<&TqmAbstractDatabase::adTransContextPrev, &TqmAbstractDatabase::adTransContextNext>(
                atcDatabasesHead, atcDatabasesTail, database);
    }
}

void TqmAbstractTransContext::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseTransContext::WriteInfo(aContainer);
    aContainer->AddObject(u"Session", asoSession);
    std::lock_guard hold(atcDatabasesPadlock);
    // Two pointer tests are enough to tell none, one and several apart, without walking the list.
    // The padlock is taken first so that the head cannot be unlinked between them.
    const char16_t* attached = !atcDatabasesHead                                 ? u"None"
                               : atcDatabasesHead->adTransContextNext == nullptr ? u"One"
                                                                                 : u"Multiple";
    aContainer->AddString(u"AttachedDatabases", attached);
    // The summary above is written at either level of detail; the databases themselves are listed
    // only when detailed information is on.
    if (!qmServerInfoDetailed()) return;
    qmAddInfoList(aContainer, u"Databases", atcDatabasesPadlock, atcDatabasesHead,
                  &TqmAbstractDatabase::adTransContextNext);
}

int32_t TqmAbstractTransContext::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                                   IInterface* aOuter, const TGUID& aInterfaceID,
                                                   TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    if (qmServerPathHead(aName, u"<TransContext>", rest))
        return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    return TqmBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

} // namespace qm
