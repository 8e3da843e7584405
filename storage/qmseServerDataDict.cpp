/*
 * Moves a table's dictionary between memory and the file's named stream, and controls when it may
 * be changed. Reading, writing and keeping it in memory each end in the read-only state, so a
 * schema change has to be bracketed by the two Force methods. The header signature taken from the
 * open file feeds both the validity check and the block size calculation.
 */
#include "storage/qmseServerDataDict.h"

#include "foundation/qmllStreams.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmseStreamEngineBase.h"
#include "storage/qmseSubEngine.h"

namespace qm
{

QM_CLASS_INFO(TqmServerDataDict, TqmDataDictionary)

void TqmServerDataDict::ReadFromFile(TqmBaseStreamEngine* aStreamEngine, TqmBaseTransaction* aTrans)
{
    TqmBlockAccess* file = aStreamEngine->DataFile();
    TqmMemoryStream stream;
    if (aStreamEngine->ReadNamedStream(aTrans, qmDictionaryStreamName, stream) != 0)
        throw EqmServerDataDictException(qmDataDictionaryMissingErrorCode,
                                         u"The data dictionary is missing (%s)", {file->fiName()});
    // Parsing has to start at the first byte, wherever the stream engine left the position.
    stream.SetPosition(0);
    ReadFromStream(stream, file->BaseName());
    // Set after the load, so that the open file's signature replaces whatever the load left there.
    HeaderSignature = file->_File()->fiHeaderSignature;
    ForceOnReadOnly();
}

void TqmServerDataDict::WriteToFile(TqmBaseStreamEngine* aStreamEngine, TqmBaseTransaction* aTrans,
                                    int32_t aVersion)
{
    // Checked before anything is touched: an invalid dictionary raises here and the stored stream
    // stays as it was.
    CheckValid(false);
    TqmBlockAccess* file = aStreamEngine->DataFile();
    ddBaseName = file->BaseName();
    TqmMemoryStream stream;
    WriteToStream(stream, aVersion);
    aStreamEngine->WriteNamedStream(aTrans, qmDictionaryStreamName, stream);
    ForceOnReadOnly();
}

void TqmServerDataDict::CheckValid(bool aForBuild)
{
    TqmDataDictionary::CheckValid(aForBuild);
    TqmBaseFileHeaderAccessFactory::CheckValid(HeaderSignature, aForBuild);
    TqmBaseSubEngine::CheckValidAll(this);
}

uint32_t TqmServerDataDict::UsableBlockSize(TqmBlockSize aBlockSize)
{
    uint32_t usable = TqmDataDictionary::UsableBlockSize(aBlockSize);
    // An empty engine name means no encryption, and nothing is taken off for it.
    if (!EncryptionEngine.empty())
        usable -= TqmBaseEncryptionEngine::ReservedSpacePerBlock(EncryptionEngine, false, aBlockSize);
    return usable - uint32_t(TqmBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(HeaderSignature));
}

void TqmServerDataDict::ForceOffReadOnly()
{
    ddReadOnly = false;
    DeactivateCache();
}

void TqmServerDataDict::ForceOnReadOnly()
{
    MakeReadOnly();
}

void TqmServerDataDict::KeepInMemory(TqmBaseStreamEngine* aStreamEngine)
{
    // No check of its own: the build checked the dictionary a moment ago, more strictly (every result
    // table of a SELECT passes here).
    ddBaseName = aStreamEngine->DataFile()->BaseName();
    ForceOnReadOnly();
}

bool TqmServerDataDict::IsEqualClass(const TqmDictionaryItem* aItem) const
{
    // The extra case is for exactly this class; a class derived from it gets only the inherited
    // comparison.
    return TqmDataDictionary::IsEqualClass(aItem) ||
           (ClassType() == StaticClass() && aItem && aItem->ClassType() == TqmDataDictionary::StaticClass());
}

} // namespace qm
