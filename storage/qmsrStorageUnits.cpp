#include "storage/qmsrStorageUnits.h"

#include "storage/qmsdBookmarkHandling.h"
#include "storage/qmsdKeyEngineComp.h"
#include "storage/qmsdKeyEngineRef.h"
#include "storage/qmsrChunkedTempStorage.h"
#include "storage/qmseAutoIncEngineSimple.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseStreamEngineSimple.h"
#include "storage/qmseFulltextEngineBase.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmseIndexEngineStaticKeyBstarTree.h"
#include "storage/qmseIndicesEngineSimple.h"
#include "storage/qmseRefIntegrityEngineBase.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"
#include "storage/qmsrFileImplPlatform.h"
#include "storage/qmseCachedHeap.h"
#include "storage/qmseNonfragmentingBlockHeap.h"
#include "storage/qmseSubEngine.h"
#include "storage/qmseHeaderAccess.h"
#include "storage/qmseJournalEngine.h"
#include "storage/qmsrTimeoutHandling.h"

#include <mutex>

namespace qm
{

namespace
{

std::mutex gUnitsLock;
int gUnitsStarted = 0;

template <class T> void SetWhenEmpty(std::atomic<T>& aVariable, T aValue)
{
    T empty{};
    aVariable.compare_exchange_strong(empty, aValue);
}

template <class T> void ClearWhenOurs(std::atomic<T>& aVariable, T aValue)
{
    aVariable.compare_exchange_strong(aValue, T{});
}

// The stream and auto-increment families with their engines, registered before every other family.
void StartLeadingSubEngines()
{
    qmRegisterStreamEngineFamily();
    qmRegisterAutoIncEngineFamily();
    qmRegisterSimpleStreamEngine();
    qmRegisterSimpleAutoIncEngine();
}

void StopLeadingSubEngines()
{
    qmUnregisterSimpleAutoIncEngine();
    qmUnregisterSimpleStreamEngine();
    qmUnregisterAutoIncEngineFamily();
    qmUnregisterStreamEngineFamily();
}

} // namespace

void qmStartStorageUnits()
{
    std::lock_guard lock(gUnitsLock);
    if (gUnitsStarted++ > 0) return;
    qmsrTimeoutHandlingStart();
    SetWhenEmpty<TqmFileInfoClass>(DefaultFileInfoClass, &TqmBasePlatformFile::CreateInstance);
    SetWhenEmpty<TqmFileInfoClass>(TableFileInfoClass, &TqmPositionedPlatformFile::CreateInstance);
    SetWhenEmpty<const TqmTempStorageClassInfo*>(qmTempStorageClass, &TqmChunkedTempStorage::Class);
    qmRegisterHeaderFormats();
    qmseEncryptionEngineBlowfishRC4Start();
    StartLeadingSubEngines();
    qmRegisterRecordEngineFamily();
    qmRegisterStaticRecordEngine();
    qmRegisterIndexEngineFamilies();
    qmRegisterSimpleIndicesEngine();
    qmRegisterStaticKeyBstarTreeIndexEngine();
    qmRegisterBlobEngineFamily();
    qmRegisterHeapFamilies();
    qmRegisterNonfragmentingBlockHeap();
    qmRegisterCachedHeap();
    qmStartJournalEngines();
    qmRegisterRefKeyEngine();
    qmRegisterCompKeyEngines();
    qmStartBookmarkHandling();
}

void qmStopStorageUnits()
{
    std::lock_guard lock(gUnitsLock);
    if (gUnitsStarted == 0 || --gUnitsStarted > 0) return;
    qmStopBookmarkHandling();
    qmUnregisterCompKeyEngines();
    qmUnregisterRefKeyEngine();
    qmFreeKeyEngineRegistry();
    qmStopJournalEngines();
    qmUnregisterCachedHeap();
    qmUnregisterNonfragmentingBlockHeap();
    qmUnregisterHeapFamilies();
    qmUnregisterBlobEngineFamily();
    qmUnregisterStaticKeyBstarTreeIndexEngine();
    qmUnregisterSimpleIndicesEngine();
    qmUnregisterIndexEngineFamilies();
    qmUnregisterStaticRecordEngine();
    qmUnregisterRecordEngineFamily();
    StopLeadingSubEngines();
    qmFreeFulltextEngineRegistries();
    qmFreeRefIntegrityEngineRegistry();
    qmFreeSubEngineFamilies();
    qmseEncryptionEngineBlowfishRC4Stop();
    qmUnRegisterHeaderFormats();
    ClearWhenOurs<const TqmTempStorageClassInfo*>(qmTempStorageClass, &TqmChunkedTempStorage::Class);
    ClearWhenOurs<TqmFileInfoClass>(TableFileInfoClass, &TqmPositionedPlatformFile::CreateInstance);
    ClearWhenOurs<TqmFileInfoClass>(DefaultFileInfoClass, &TqmBasePlatformFile::CreateInstance);
    qmsrTimeoutHandlingStop();
}

} // namespace qm
