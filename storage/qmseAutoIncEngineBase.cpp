/*
 * Finds and makes the engine that keeps a table's auto-increment counter, going by the engine name
 * in the table's descriptor. Checking and creation both start from that name: the check ends in a
 * validation function, creation in the registered class's Create function. The overloads taking a
 * table only fetch its descriptor and pass it on. The family must be registered before either path
 * can find an engine.
 */
#include "storage/qmseAutoIncEngineBase.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"

namespace qm
{

namespace
{

// The class info below takes the address of this pointer, not its value, so it may still be null
// at that point.
TStringList* gAutoIncEngines = nullptr;

} // namespace

QM_CLASS_INFO_AS(TqmBaseAutoIncEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gAutoIncEngines, u"autoinc", &TqmBaseAutoIncEngine::CheckValidDictionary)

TqmBaseAutoIncEngine::TqmBaseAutoIncEngine(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction*,
                                           const std::vector<TqmBlockAccess*>& aFiles)
    : TqmBaseSubEngine(aDescriptor ? aDescriptor->ID() : 0, qmSubEngineTableVersion(aFiles)),
      baieDataFile(qmSubEngineFile(aFiles, aDescriptor ? aDescriptor->FileNumber() : 0))
{
}

void TqmBaseAutoIncEngine::CheckValidFromDescriptor(TqmBaseAutoIncDescriptor* aDescriptor)
{
    if (!aDescriptor) return;
    CheckValidByName<TClassInfo, EqmBaseAutoIncEngineException>(
        StaticClass(), aDescriptor->AutoIncEngine(), &TqmBaseAutoIncEngine::ValidateDescriptor, aDescriptor);
}

TqmBaseAutoIncEngine* TqmBaseAutoIncEngine::CreateEngine(TqmBaseAutoIncDescriptor* aDescriptor,
                                                         const std::vector<TqmBlockAccess*>& aFiles,
                                                         TqmBaseTransaction* aTrans)
{
    if (!aDescriptor) return nullptr;
    const TClassInfo& info = EngineInfoOrRaise<TClassInfo, EqmBaseAutoIncEngineException>(
        StaticClass(), aDescriptor->AutoIncEngine());
    // Pass a transaction only for a new table: TqmSimpleAutoIncEngine's constructor takes one as
    // the order to write a fresh counter.
    return info.Create(aDescriptor, aTrans, aFiles);
}

TqmBaseAutoIncEngine* TqmBaseAutoIncEngine::CreateEngine(TqmBaseTableDescriptor* aTable,
                                                         const std::vector<TqmBlockAccess*>& aFiles,
                                                         TqmBaseTransaction* aTrans)
{
    // A null table ends like one without a descriptor: the result is null, not an exception.
    return CreateEngine(aTable ? aTable->AutoIncDescriptor() : nullptr, aFiles, aTrans);
}

void TqmBaseAutoIncEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTable)
{
    if (aTable) CheckValidFromDescriptor(aTable->AutoIncDescriptor());
}

void qmRegisterAutoIncEngineFamily()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseAutoIncEngine::StaticClass());
}

void qmUnregisterAutoIncEngineFamily()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseAutoIncEngine::StaticClass());
}

} // namespace qm
