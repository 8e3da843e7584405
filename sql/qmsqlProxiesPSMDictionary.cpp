#include "sql/qmsqlProxiesPSMDictionary.h"

#include "platform/Exceptions.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlProxiesDatabase.h"

namespace qm
{

TqmSqlPSMDictionary::TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase)
{
    fFunctionResolverHub = qmNew<TqmDatabaseResolverHub>(nullptr);
    try
    {
        fStoredProcsResolver = qmNew<TqmStoredProcsResolver>(nullptr);
        fFunctionResolverHub->AddResolver(fStoredProcsResolver);
        fTriggerResolver = qmNew<TqmTriggerResolver>(nullptr);
    }
    catch (...)
    {
        qmFreeAndNil(fFunctionResolverHub);
        throw;
    }
    fFunctionResolverHub->SetDatabase(aDatabase);
    fStoredProcsResolver->SetDatabase(aDatabase);
    fTriggerResolver->SetDatabase(aDatabase);
}

// The hub frees the stored-routines resolver it holds.
TqmSqlPSMDictionary::~TqmSqlPSMDictionary()
{
    qmFreeAndNil(fTriggerResolver);
    qmFreeAndNil(fFunctionResolverHub);
}

void TqmSqlPSMDictionary::Lock()
{
    FLock.lock();
    ++FLocked;
}

void TqmSqlPSMDictionary::Unlock()
{
    if (FLocked.load() == 0) throw EAssertionFailed(u"The routine catalogue was unlocked without a lock");
    --FLocked;
    FLock.unlock();
}

void TqmSqlPSMDictionary::CheckLocked() const
{
    if (FLocked.load() == 0) throw EAssertionFailed(u"The routine catalogue is used without its lock");
}

} // namespace qm
