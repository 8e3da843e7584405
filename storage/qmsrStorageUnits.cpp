/*
 * Brings the storage layer's registries and hooks up and takes them down again as one unit. A
 * process-wide count under a mutex decides who does the work: the start that raises it from 0 runs
 * the whole sequence, the stop that brings it back to 0 undoes it, and calls in between just
 * count. Start goes from what others build on to what uses it: hooks and header formats first,
 * then each engine family ahead of its engines. Stop runs the same steps backwards and frees the
 * registries along the way, so a new step needs its counterpart at the mirrored place.
 */
#include "storage/qmsrStorageUnits.h"

#include "foundation/qmllUtils.h"
#include "storage/qmsdBookmarkHandling.h"
#include "storage/qmsdKeyEngineComp.h"
#include "storage/qmsdKeyEngineRef.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmsrChunkedTempStorage.h"
#include "storage/qmseAutoIncEngineSimple.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseBlobEngineSegmented.h"
#include "storage/qmseBlobEngineSimple.h"
#include "storage/qmseStreamEngineSimple.h"
#include "storage/qmseFulltextEngineBase.h"
#include "storage/qmseFulltextEngineTable.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmseIndexEngineStaticKeyBstarTree.h"
#include "storage/qmseIndicesEngineSimple.h"
#include "storage/qmseRecordEngineVariable.h"
#include "storage/qmseRecordEngineVariableVersioned.h"
#include "storage/qmsrRecordCompressionEngineBase.h"
#include "storage/qmseRecordCompressionEngineCompressor.h"
#include "storage/qmseRecordCompressionEngineSmart.h"
#include "storage/qmseRefIntegrityEngineBase.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"
#include "storage/qmsrFileImplPlatform.h"
#include "storage/qmsrMergeSortEngine.h"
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

// Held for the whole of a start or stop, so a second starter returns after the first has finished
// registering. std::mutex is not recursive: nothing called from the two sequences may call them
// again.
std::mutex gUnitsLock;
// Starts not yet matched by a stop; guarded by gUnitsLock and never below 0.
int gUnitsStarted = 0;

// The stream and auto-increment families with their engines, registered before every other family.
void StartLeadingSubEngines()
{
    // Both families come before the engines that belong to them.
    qmRegisterStreamEngineFamily();
    qmRegisterAutoIncEngineFamily();
    qmRegisterSimpleStreamEngine();
    qmRegisterSimpleAutoIncEngine();
}

void StopLeadingSubEngines()
{
    // Engines leave before their families, the reverse of StartLeadingSubEngines.
    qmUnregisterSimpleAutoIncEngine();
    qmUnregisterSimpleStreamEngine();
    qmUnregisterAutoIncEngineFamily();
    qmUnregisterStreamEngineFamily();
}

} // namespace

void qmStartStorageUnits()
{
    std::lock_guard lock(gUnitsLock);
    // The count goes up on each call: with two starts it is 2, and two stops are needed before
    // anything is taken down.
    if (gUnitsStarted++ > 0) return;
    qmsrTimeoutHandlingStart();
    qmInstallHook<TqmFileInfoClass>(DefaultFileInfoClass, &TqmBasePlatformFile::CreateInstance);
    qmInstallHook<TqmFileInfoClass>(TableFileInfoClass, &TqmPositionedPlatformFile::CreateInstance);
    qmInstallHook<const TqmTempStorageClassInfo*>(qmTempStorageClass, &TqmChunkedTempStorage::Class);
    qmRegisterHeaderFormats();
    qmseEncryptionEngineBlowfishRC4Start();
    StartLeadingSubEngines();
    qmRegisterRecordEngineFamily();
    qmRegisterStaticRecordEngine();
    qmRegisterIndexEngineFamilies();
    qmRegisterSimpleIndicesEngine();
    qmRegisterStaticKeyBstarTreeIndexEngine();
    qmRegisterRecordCompressionEngineFamily();
    qmRegisterSmartRecordCompressionEngine();
    qmRegisterCompressorRecordCompressionEngine();
    qmRegisterVariableRecordEngine();
    qmRegisterVariableVersionedRecordEngine();
    qmRegisterBlobEngineFamily();
    qmRegisterHeapFamilies();
    qmRegisterNonfragmentingBlockHeap();
    qmRegisterCachedHeap();
    qmRegisterSegmentedBlobEngine();
    qmRegisterSimpleBlobEngine();
    qmStartJournalEngines();
    qmRegisterRefKeyEngine();
    qmRegisterCompKeyEngines();
    qmRegisterTokenKeyEngines();
    qmRegisterFulltextTableEngines();
    qmStartBookmarkHandling();
    qmStartMergeSortEngine();
}

void qmStopStorageUnits()
{
    std::lock_guard lock(gUnitsLock);
    // A stop without a start returns before the decrement, so the count stays at 0 and the next
    // start still does the full work.
    if (gUnitsStarted == 0 || --gUnitsStarted > 0) return;
    qmStopMergeSortEngine();
    qmStopBookmarkHandling();
    qmUnregisterFulltextTableEngines();
    qmUnregisterTokenKeyEngines();
    qmUnregisterCompKeyEngines();
    qmUnregisterRefKeyEngine();
    // Freed after the token, comp and ref key engines have been unregistered.
    qmFreeKeyEngineRegistry();
    qmStopJournalEngines();
    qmUnregisterSimpleBlobEngine();
    qmUnregisterSegmentedBlobEngine();
    qmUnregisterCachedHeap();
    qmUnregisterNonfragmentingBlockHeap();
    qmUnregisterHeapFamilies();
    qmUnregisterBlobEngineFamily();
    qmUnregisterVariableVersionedRecordEngine();
    qmUnregisterVariableRecordEngine();
    qmUnregisterCompressorRecordCompressionEngine();
    qmUnregisterSmartRecordCompressionEngine();
    qmUnregisterRecordCompressionEngineFamily();
    qmUnregisterStaticKeyBstarTreeIndexEngine();
    qmUnregisterSimpleIndicesEngine();
    qmUnregisterIndexEngineFamilies();
    qmUnregisterStaticRecordEngine();
    qmUnregisterRecordEngineFamily();
    StopLeadingSubEngines();
    // These registries have no step of their own in the start sequence; they are released here
    // once the engines and families above are gone.
    qmFreeFulltextEngineRegistries();
    qmFreeRefIntegrityEngineRegistry();
    qmFreeSubEngineFamilies();
    qmseEncryptionEngineBlowfishRC4Stop();
    qmUnRegisterHeaderFormats();
    // Each removal passes the same value that the start sequence installed for that hook.
    qmRemoveHook<const TqmTempStorageClassInfo*>(qmTempStorageClass, &TqmChunkedTempStorage::Class);
    qmRemoveHook<TqmFileInfoClass>(TableFileInfoClass, &TqmPositionedPlatformFile::CreateInstance);
    qmRemoveHook<TqmFileInfoClass>(DefaultFileInfoClass, &TqmBasePlatformFile::CreateInstance);
    qmsrTimeoutHandlingStop();
}

} // namespace qm
