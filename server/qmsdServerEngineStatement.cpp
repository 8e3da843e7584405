/*
 * Gives statements and task infos their shared base behaviour: joining and leaving the owner's
 * list, naming the owner in exception data, and passing object paths to the object they address. A
 * statement belongs to a database and shares its call lock; a task info belongs to a session. Both
 * link themselves in the constructor and unlink in the destructor under the owner's padlock, so
 * the owner must outlive them. Preparing, executing and cancelling are left to derived classes.
 */
#include "server/qmsdServerEngineStatement.h"

#include "foundation/qmllIntrusiveList.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"

#include <mutex>

namespace qm
{

QM_CLASS_INFO(TqmAbstractStatement, TqmAbstractTimeoutObject)
QM_CLASS_INFO(TqmAbstractTaskInfo, TqmExtendableServerObject)
QM_CLASS_INFO(TqmSqlAbstractTaskInfo, TqmAbstractTaskInfo)

TqmAbstractStatement::TqmAbstractStatement(TqmAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TqmAbstractTimeoutObject(aDatabase, aTimeout, TqmIntf<IqmSimpleLock>(aDatabase->CallLock())),
      asDatabase(aDatabase)
{
    // Linking happens before any derived constructor has run, so code walking the list under this
    // padlock can meet a statement that is not complete yet.
    std::lock_guard hold(aDatabase->StatementsPadlock());
    qmListAppend<&TqmAbstractStatement::asDatabasePrev, &TqmAbstractStatement::asDatabaseNext>(
        aDatabase->StatementsHead(), aDatabase->StatementsTail(), this);
}

TqmAbstractStatement::~TqmAbstractStatement()
{
    std::lock_guard hold(asDatabase->StatementsPadlock());
    qmListUnlink<&TqmAbstractStatement::asDatabasePrev, &TqmAbstractStatement::asDatabaseNext>(
        asDatabase->StatementsHead(), asDatabase->StatementsTail(), this);
}

void TqmAbstractStatement::AfterConstruction()
{
    TqmAbstractTimeoutObject::AfterConstruction();
    esoCountIn(sokStatement);
}

void TqmAbstractStatement::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmAbstractTimeoutObject::WriteInfo(aContainer);
    aContainer->AddObject(u"Database", asDatabase);
}

int32_t TqmAbstractStatement::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                                IInterface* aOuter, const TGUID& aInterfaceID,
                                                TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    // The rest goes through the virtual method again, so a derived override sees it first and
    // repeated heads come off one per call. A name with neither head reaches the base class whole.
    if (qmServerPathHead(aName, u"<Statement>", rest))
        return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    if (qmServerPathHead(aName, u"<Database>", rest))
        return asDatabase->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    return TqmAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

TqmAbstractTaskInfo::TqmAbstractTaskInfo(TqmAbstractSession* aSession) : TqmExtendableServerObject(aSession)
{
    std::lock_guard hold(aSession->TaskInfosPadlock());
    qmListAppend<&TqmAbstractTaskInfo::atiSessionPrev, &TqmAbstractTaskInfo::atiSessionNext>(
        aSession->TaskInfosHead(), aSession->TaskInfosTail(), this);
}

TqmAbstractTaskInfo::~TqmAbstractTaskInfo()
{
    std::lock_guard hold(asoSession->TaskInfosPadlock());
    qmListUnlink<&TqmAbstractTaskInfo::atiSessionPrev, &TqmAbstractTaskInfo::atiSessionNext>(
        asoSession->TaskInfosHead(), asoSession->TaskInfosTail(), this);
}

void TqmAbstractTaskInfo::PrepareDestroy()
{
    // Cancel is pure virtual in this class, so it must run while the derived object is still
    // whole; a call from the destructor would no longer reach an implementation.
    Cancel();
    TqmExtendableServerObject::PrepareDestroy();
}

void TqmAbstractTaskInfo::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmExtendableServerObject::WriteInfo(aContainer);
    aContainer->AddObject(u"Session", asoSession);
}

int32_t TqmAbstractTaskInfo::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                               IInterface* aOuter, const TGUID& aInterfaceID,
                                               TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    // Only the task info's own head is resolved here; unlike a statement, it has no branch for its
    // owner, so other names go to the base class.
    if (qmServerPathHead(aName, u"<TaskInfo>", rest))
        return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    return TqmExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

} // namespace qm
