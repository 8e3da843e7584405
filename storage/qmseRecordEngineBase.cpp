/*
 * Finds the record engine that a table's record descriptor names, builds it, and holds what
 * engines share: the data file, the record image length and a scratch buffer. Both CreateEngine
 * forms end in one lookup by engine name in the family's registry, and the class information found
 * there supplies the function that constructs the engine. CheckValidDictionary goes by the same
 * name to reach the engine's own validation, so an engine must be registered before either is
 * used.
 */
#include "storage/qmseRecordEngineBase.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllMemoryManager.h"

namespace qm
{

namespace
{

// Passed by address to the class information below; nothing else here touches it.
TStringList* gRecordEngines = nullptr;

uint32_t RecordLengthOf(TqmBaseRecordDescriptor* aDescriptor)
{
    auto fields = static_cast<TqmFieldsDescriptor*>(
        aDescriptor->GetRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass()));
    if (!fields) return 0;
    int32_t length = fields->RecordLength();
    // A negative length counts as 0, since the cast would otherwise turn -1 into 4294967295 and
    // size TempRecBuf by it.
    return length > 0 ? uint32_t(length) : 0;
}

} // namespace

QM_CLASS_INFO_AS(TqmBaseRecordEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gRecordEngines, u"Record", &TqmBaseRecordEngine::CheckValidDictionary)

TqmBaseRecordEngine::TqmBaseRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction*,
                                         const TqmBlockAccessList& aFiles)
    : TqmBaseSubEngine(aDescriptor->ID(), qmSubEngineTableVersion(aFiles)),
      breDataFile(qmSubEngineFile(aFiles, aDescriptor->FileNumber())),
      breRecordLength(RecordLengthOf(aDescriptor))
{
    // One record image long and freed by the destructor, so a derived engine may fill it but must
    // not free it.
    TempRecBuf = static_cast<PqmByteArray>(qmGetMem(breRecordLength));
}

TqmBaseRecordEngine::~TqmBaseRecordEngine()
{
    qmFreeMemAndNil(TempRecBuf);
}

TqmBaseRecordEngine* TqmBaseRecordEngine::CreateEngine(TqmBaseTableDescriptor* aDataDict,
                                                       const TqmBlockAccessList& aFiles,
                                                       TqmBaseTransaction* aTrans)
{
    // A null table descriptor becomes a null record descriptor, for which the other form returns
    // nullptr.
    return CreateEngine(aDataDict ? aDataDict->RecordDescriptor() : nullptr, aFiles, aTrans);
}

TqmBaseRecordEngine* TqmBaseRecordEngine::CreateEngine(TqmBaseRecordDescriptor* aDescriptor,
                                                       const TqmBlockAccessList& aFiles,
                                                       TqmBaseTransaction* aTrans)
{
    if (!aDescriptor) return nullptr;
    const TClassInfo& info = EngineInfoOrRaise<TClassInfo, EqmBaseRecordEngineException>(
        StaticClass(), aDescriptor->RecordEngine());
    return info.Create(aDescriptor, aTrans, aFiles);
}

void TqmBaseRecordEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTableDescriptor)
{
    TqmBaseRecordDescriptor* descriptor = aTableDescriptor ? aTableDescriptor->RecordDescriptor() : nullptr;
    if (!descriptor) return;
    CheckValidByName<TClassInfo, EqmBaseRecordEngineException>(StaticClass(), descriptor->RecordEngine(),
                                                               &TqmBaseRecordEngine::ValidateDescriptor,
                                                               aTableDescriptor);
}

bool TqmBaseRecordEngine::CanAddField(TqmFieldDescriptor*)
{
    return false;
}

void TqmBaseRecordEngine::AddRecords(TqmBaseTransaction* aTrans, const PqmByteArray* aRecData,
                                     int64_t* aRefNrs, size_t aCount)
{
    // One AddRecord per record, in order: when one raises, the earlier ones are already added and
    // their numbers set.
    for (size_t i = 0; i < aCount; ++i)
        AddRecord(aTrans, aRefNrs[i], aRecData[i]);
}

void qmRegisterRecordEngineFamily()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseRecordEngine::StaticClass());
}

void qmUnregisterRecordEngineFamily()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseRecordEngine::StaticClass());
}

} // namespace qm
