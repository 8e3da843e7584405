/*
 * Finds and creates the BLOB engine a table's descriptor names, and reads BLOBs kept in external
 * files for the engines derived from it. Both file methods pass a body to WithExternalFile, which
 * opens the file, runs the body, closes the file and turns known file errors into returned codes.
 * Callers must therefore test the result and still expect exceptions for other errors.
 */
#include "storage/qmseBlobEngineBase.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Stream.h"

#include <algorithm>

namespace qm
{

namespace
{

TStringList* gBlobEngines = nullptr;

// Reads go through a buffer of at most this size, whatever length is asked for.
constexpr uint32_t cReadChunk = 64 * 1024;

// Zero means no translation, which tells WithExternalFile to rethrow. For example, 9221 from a
// failed open becomes 15440.
uint32_t FileBlobErrorCode(uint32_t aFileErrorCode)
{
    switch (aFileErrorCode)
    {
    case 9221:
        return qmFileBlobOpenErrorCode;
    case 9217:
        return qmFileBlobReadErrorCode;
    case 15363:
        return qmFileBlobCloseErrorCode;
    default:
        return 0;
    }
}

// Frees a file on a failure path; a close that fails there changes nothing about the outcome.
void DropFile(TqmBaseFile*& aFile) noexcept
{
    // The caller's pointer is cleared before anything can fail, so the file cannot be freed twice.
    TqmBaseFile* file = std::exchange(aFile, nullptr);
    if (!file) return;
    try
    {
        if (file->FileIsOpen()) file->CloseFile();
    }
    catch (...)
    {
    }
    // A separate try block, so the file is freed even when closing it threw. Nothing may escape,
    // as the function is noexcept and runs inside catch blocks that still have to rethrow the
    // original error.
    try
    {
        qmFree(file);
    }
    catch (...)
    {
    }
}

// Frees the buffer on every exit from the read loop, including an exception from the file or the
// target stream.
struct TMemHolder
{
    void* Mem = nullptr;
    ~TMemHolder() { qmFreeMem(Mem); }
};

} // namespace

QM_CLASS_INFO_AS(TqmBaseBlobEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo, &gBlobEngines,
                 u"BLOB", &TqmBaseBlobEngine::CheckValidDictionary)

TqmBaseBlobEngine::TqmBaseBlobEngine(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction*,
                                     const TqmBlockAccessList& aFiles)
    : TqmBaseSubEngine(aDescriptor->ID(), qmSubEngineTableVersion(aFiles)),
      bbeBlobFile(qmSubEngineFile(aFiles, aDescriptor->FileNumber()))
{
}

TqmBaseBlobEngine* TqmBaseBlobEngine::CreateEngine(TqmBaseTableDescriptor* aDataDict,
                                                   const TqmBlockAccessList& aFiles,
                                                   TqmBaseTransaction* aTrans)
{
    // A null table and a table without a BLOB descriptor both end as a null engine.
    return CreateEngine(aDataDict ? aDataDict->BlobDescriptor() : nullptr, aFiles, aTrans);
}

TqmBaseBlobEngine* TqmBaseBlobEngine::CreateEngine(TqmBaseBlobDescriptor* aDescriptor,
                                                   const TqmBlockAccessList& aFiles,
                                                   TqmBaseTransaction* aTrans)
{
    if (!aDescriptor) return nullptr;
    const TClassInfo& info =
        EngineInfoOrRaise<TClassInfo, EqmBaseBlobEngineException>(StaticClass(), aDescriptor->BlobEngine());
    // The constructor dereferences the descriptor in its initializer list, so null must have been
    // turned away by now.
    return info.Create(aDescriptor, aTrans, aFiles);
}

void TqmBaseBlobEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTableDescriptor)
{
    CheckValidFromDescriptor(aTableDescriptor ? aTableDescriptor->BlobDescriptor() : nullptr);
}

void TqmBaseBlobEngine::CheckValidFromDescriptor(TqmBaseBlobDescriptor* aDescriptor)
{
    if (!aDescriptor) return;
    CheckValidByName<TClassInfo, EqmBaseBlobEngineException>(
        StaticClass(), aDescriptor->BlobEngine(), &TqmBaseBlobEngine::ValidateDescriptor, aDescriptor);
}

uint32_t TqmBaseBlobEngine::WithExternalFile(const std::u16string& aFileName,
                                             const std::function<void(TqmBaseFile& aFile)>& aBody)
{
    TqmBaseFile* file = nullptr;
    try
    {
        // If this throws, file is still null and DropFile has nothing to do.
        std::u16string name = bbeBlobFile->_File()->ExpandRelativeFileName(aFileName);
        file = TqmBaseFile::Alloc(false, name, nullptr);
        file->OpenFile(omReadOnly, smShared, false, false);
        aBody(*file);
        // Closed inside the try block, so a failing close is reported as 15442 even though the
        // body has finished.
        file->CloseFile();
        // The pointer is cleared before qmFree runs; if that throws, the catch blocks see null and
        // do not free again.
        qmFree(std::exchange(file, nullptr));
    }
    catch (const EqmBaseException& e)
    {
        DropFile(file);
        // Exceptions from aBody arrive here too, so a 9217 raised while it runs is returned as
        // 15441.
        uint32_t code = FileBlobErrorCode(e.ErrorCode());
        if (code == 0) throw;
        return code;
    }
    catch (...)
    {
        DropFile(file);
        throw;
    }
    return 0;
}

uint32_t TqmBaseBlobEngine::ReadFileBlob(const std::u16string& aFileName, uint32_t aOffset, uint32_t aLen,
                                         TStream& aStream)
{
    return WithExternalFile(aFileName,
                            [&](TqmBaseFile& aFile)
                            {
                                TMemHolder buffer;
                                // With aLen 150000 the chunk is 65536 and the loop asks for 65536,
                                // 65536 and 18928 bytes. With aLen 0 nothing is read, but the file
                                // is still opened, so an open error is reported.
                                const uint32_t chunk = std::min(aLen, cReadChunk);
                                buffer.Mem = qmGetMem(chunk);
                                // 64 bits wide, because aOffset plus the bytes read can pass the
                                // 32-bit limit.
                                int64_t position = aOffset;
                                uint32_t left = aLen;
                                while (left > 0)
                                {
                                    uint32_t got =
                                        aFile.ReadFileAt(position, std::min(left, chunk), buffer.Mem);
                                    // End of file: a short read is no error, and the result stays
                                    // 0. The caller learns the real count only from the stream,
                                    // which also keeps chunks written before a later failure.
                                    if (got == 0) break;
                                    aStream.WriteBuffer(buffer.Mem, got);
                                    position += got;
                                    left -= got;
                                }
                            });
}

uint32_t TqmBaseBlobEngine::GetFileBlobLength(const std::u16string& aFileName, uint32_t& aLength)
{
    // Cleared first, so aLength is 0 whenever an error is returned or raised.
    aLength = 0;
    uint64_t size = 0;
    uint32_t result =
        WithExternalFile(aFileName, [&](TqmBaseFile& aFile) { size = uint64_t(aFile.FileSize()); });
    if (result != 0) return result;
    // A BLOB length has 32 bits: a larger file would be reported by a wrong length.
    if (size > UINT32_MAX)
        return EqmBaseException::qmSetMessage(qmFileBlobReadErrorCode,
                                              u"The external file for a file BLOB is larger than 4 GB: %s",
                                              {aFileName});
    // Lossless after the check above; 4294967295 is the largest length that gets here.
    aLength = uint32_t(size);
    return 0;
}

// Registers the family only; no concrete BLOB engine class is registered here.
void qmRegisterBlobEngineFamily()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseBlobEngine::StaticClass());
}

void qmUnregisterBlobEngineFamily()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseBlobEngine::StaticClass());
}

} // namespace qm
