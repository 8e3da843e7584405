/*
 * Moves blocks between the cache and files on disk and turns operating-system errors into the
 * storage exceptions. Blocks to write collect in dfiWriteRequest through WriteBlock;
 * PrepareFlushFile sorts them and grows the file, and FlushFile makes the image of each for the
 * disk and writes neighbours together. That order matters, because FlushFile finds runs and
 * duplicates by comparing queue neighbours. Reads come through ReadBlock, which takes the image
 * from the run read ahead or from the file and then deciphers it in place. The positioned class
 * keeps these paths but replaces the calls that depend on dfiPosition, which threads would
 * otherwise share.
 */
#include "storage/qmsrFileImplPlatform.h"

#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrUnjournaledFile.h"

#include "foundation/qmllBde.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qm
{

namespace
{

// The placeholders of these texts must match the argument lists at the places that raise them:
// file name first, then any offset or byte count, then the error number and its text.
constexpr char16_t cOpenFailed[] = u"INTERNAL: File could not be opened [%s, error %d, %s]";
constexpr char16_t cCloseFailed[] = u"INTERNAL: File could not be closed [%s, error %d, %s]";
constexpr char16_t cSeekFailed[] =
    u"INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]";
constexpr char16_t cSizeFailed[] = u"INTERNAL: Error when getting size of file [%s, error %d, %s]";
constexpr char16_t cReadFailed[] = u"INTERNAL: Error when reading from file [%s, error %d, %s]";
constexpr char16_t cShortRead[] = u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
constexpr char16_t cWriteFailed[] = u"INTERNAL: Error when writing to file [%s, error %d, %s]";
constexpr char16_t cShortWrite[] = u"INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]";
constexpr char16_t cEndOfFileFailed[] = u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]";
constexpr char16_t cFlushFailed[] = u"INTERNAL: Error when flushing file [%s, error %d, %s]";

std::u16string FolderOf(const std::u16string& aPath)
{
    // The slash stays with the folder: "a/b.dat" gives "a/" and "/b.dat" gives "/", while a bare
    // "b.dat" gives an empty string.
    size_t slash = aPath.find_last_of(u'/');
    return slash == std::u16string::npos ? std::u16string() : aPath.substr(0, slash + 1);
}

// The most a commit writes into a file with one call. The staging buffer stays with the thread, and a
// call more per 64 KB costs nothing beside the writes themselves.
constexpr uint32_t cRunBytes = 64 * 1024;
// The most a read ahead fetches at once: a call per block costs more than the copy out of the run.
constexpr uint32_t cReadAheadBytes = 64 * 1024;

// New blocks first (growing the file in order), then existing blocks, then blocks 1 and 2, block 0
// last: a commit's header changes reach the file after the blocks they describe.
int FlushClass(TqmBlockNumber aBlock, uint32_t aCurrent)
{
    if (aBlock == 0) return 3;
    if (aBlock <= 2) return 2;
    // aCurrent is the number of whole blocks in the file, so a block at or past it is new. With
    // aCurrent 10, blocks 12, 5, 1 and 0 get classes 0, 1, 2 and 3 and are written in that order.
    return aBlock >= aCurrent ? 0 : 1;
}

} // namespace

int64_t qmMaxFileSizeForPath(const std::u16string& aPath)
{
    try
    {
        uint64_t size = DefaultFileSystem().MaxFileSize(FolderOf(aPath));
        // The answer is capped at ShareLockBase, the same limit from which SeekFile refuses
        // offsets. A size of 0 counts as no answer and falls through to the limit below.
        if (size > 0) return int64_t(std::min<uint64_t>(size, ShareLockBase));
    }
    catch (const EOSError&)
    {
    }
    // A volume that does not answer is taken at the platform's own limit rather than as full.
    return int64_t(ShareLockBase);
}

// ---------------------------------------------------------------------------------------------------

TqmBaseFile* TqmBasePlatformFile::CreateInstance()
{
    return qmNew<TqmBasePlatformFile>();
}

TqmBasePlatformFile::TqmBasePlatformFile() : dfiFileSystem(&DefaultFileSystem())
{
    dfiWriteRequest.reserve(512);
}

TqmBasePlatformFile::~TqmBasePlatformFile()
{
    if (dfiHandle)
    {
        // An exception must not leave a destructor, so a failing close is ignored here; CloseFile
        // is the way to learn of it. Blocks still queued are not written.
        try
        {
            dfiHandle->Close();
        }
        catch (...)
        {
        }
    }
}

void TqmBasePlatformFile::RaiseFileError(int64_t aErrorCode, const std::u16string& aMessage)
{
    // The positioned exception derives from the base one, so a handler for
    // EqmBasePlatformFileException catches both.
    if (Positioned()) throw EqmPositionedPlatformFileException(aErrorCode, aMessage);
    throw EqmBasePlatformFileException(aErrorCode, aMessage);
}

void TqmBasePlatformFile::RaiseOSFileError(int64_t aErrorCode, const char16_t* aFormat,
                                           const EOSError& aError)
{
    uint32_t error = aError.ErrorCode();
    RaiseFileError(aErrorCode, Format(aFormat, {FileName(), int64_t(error), FileSystem::ErrorText(error)}));
}

File& TqmBasePlatformFile::CheckOpen()
{
    if (fiName.empty() || !dfiHandle)
    {
        // A recorded open failure explains more than "not open", so it is raised with its own
        // system error; 15360 is left for a file that was not opened at all or was closed.
        if (dfiOpenError != 0)
            RaiseFileError(9221, Format(cOpenFailed, {FileName(), int64_t(dfiOpenError),
                                                      FileSystem::ErrorText(dfiOpenError)}));
        RaiseFileError(15360, qmBdeErrorText(15360));
    }
    return *dfiHandle;
}

std::unique_ptr<File> TqmBasePlatformFile::OpenFilePrim(const std::u16string& aName, TqmOpenMode aOpenMode,
                                                        TqmShareMode aShareMode, bool aWriteThru,
                                                        bool aCreateFile, uint32_t aFlags)
{
    FileAccess access = aOpenMode == omReadOnly    ? FileAccess::Read
                        : aOpenMode == omWriteOnly ? FileAccess::Write
                                                   : FileAccess::ReadWrite;
    FileShare share = aShareMode == smExclusive   ? FileShare::Exclusive
                      : aShareMode == smShareRead ? FileShare::ShareRead
                                                  : FileShare::Shared;
    uint32_t flags = aFlags;
    // Write-through concerns writes alone, so a handle opened for reading goes without the flag.
    if (aWriteThru && access != FileAccess::Read) flags |= FileFlags::WriteThrough;
    try
    {
        auto file = dfiFileSystem->Open(
            aName, access, share, aCreateFile ? FileDisposition::CreateAlways : FileDisposition::OpenExisting,
            flags);
        // A work file of file steps needs no synced name of its own: the steps sync the folder before
        // they rely on it, and a cut before leaves nothing of it that the recovery would miss.
        if (aCreateFile && !qmIsUnjournaled(this))
        {
            // The new name must survive a power cut as well as the data synced into it later.
            try
            {
                dfiFileSystem->SyncDirectory(FolderOf(aName));
            }
            catch (...)
            {
                file->Close();
                throw;
            }
        }
        return file;
    }
    catch (const EOSError& e)
    {
        // dfiOpenError doubles as the mark of a failed open, with 0 meaning none. An error that
        // carries no code is therefore stored as EIO, or CheckOpen and CloseFile would take the
        // open as not having failed.
        dfiOpenError = e.ErrorCode() != 0 ? e.ErrorCode() : EIO;
        RaiseOSFileError(9221, cOpenFailed, e);
    }
}

void TqmBasePlatformFile::OpenFile(TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aWriteThru,
                                   bool aCreateFile)
{
    if (FileIsOpen()) throw EqmBasePlatformFileException(15360);
    dfiOpenError = 0;
    fiIsLink = false;
    // The mode can be narrowed below: a file marked read-only on disk is opened for reading
    // whatever the caller asked for.
    TqmOpenMode mode = aOpenMode;
    if (IsTemporary())
        dfiTemporaryOpen = true;
    else
    {
        std::u16string name = fiName;
        if (!aCreateFile)
        {
            try
            {
                // The spelling found on disk is used for this open alone; fiName keeps the name
                // the caller set. A file about to be created has nothing to look up.
                std::u16string onDisk = dfiFileSystem->ResolvePathCase(name);
                if (!onDisk.empty()) name = onDisk;
                FileInfo info;
                if (dfiFileSystem->GetFileInfo(name, info))
                {
                    if (info.ReadOnly) mode = omReadOnly;
                    fiIsLink = info.IsSymlink;
                }
            }
            catch (const EOSError&)
            {
                // The open itself reports what is wrong with the path.
            }
        }
        dfiHandle = OpenFilePrim(name, mode, aShareMode, aWriteThru, aCreateFile, FileFlags::None);
        dfiPosition = 0;
    }
    // The modes are stored after the open has succeeded, and with the narrowed mode, so that
    // ReopenFile asks for what was really granted.
    fiOpenMode = mode;
    fiShareMode = aShareMode;
    fiWriteThru = aWriteThru;
}

void TqmBasePlatformFile::ReopenFile()
{
    // A file whose open failed earlier has no handle to renew; the old failure is raised again
    // instead of trying once more.
    if (dfiOpenError != 0)
        RaiseFileError(9221, Format(cOpenFailed, {FileName(), int64_t(dfiOpenError),
                                                  FileSystem::ErrorText(dfiOpenError)}));
    if (IsTemporary()) return;
    if (dfiHandle)
    {
        // The handle is given up either way, so an error from closing it does not stop the new
        // open.
        try
        {
            dfiHandle->Close();
        }
        catch (const EOSError&)
        {
        }
        dfiHandle.reset();
    }
    std::u16string name = dfiFileSystem->ResolvePathCase(fiName);
    try
    {
        dfiHandle = OpenFilePrim(name, fiOpenMode, fiShareMode, fiWriteThru, false, FileFlags::None);
    }
    catch (const EqmBaseException&)
    {
        // The wait gives a passing obstacle, such as another holder of the file, time to go. A
        // second failure records its own code and leaves this method.
        Sleep(25);
        dfiOpenError = 0;
        dfiHandle = OpenFilePrim(name, fiOpenMode, fiShareMode, fiWriteThru, false, FileFlags::None);
    }
    // A code left over from the first attempt would make the next CloseFile return early and leave
    // the handle open.
    dfiOpenError = 0;
}

void TqmBasePlatformFile::CloseFile()
{
    // After a failed open there is nothing to close. The call just clears the error, so a caller
    // may pair each open with a close and then open again.
    if (dfiOpenError != 0)
    {
        dfiOpenError = 0;
        return;
    }
    if (IsTemporary())
    {
        if (!dfiTemporaryOpen) throw EqmBasePlatformFileException(15360);
        dfiTemporaryOpen = false;
        return;
    }
    File& file = CheckOpen();
    // The queue holds bare block pointers that need this file for writing, so it must be flushed,
    // taken back or dropped before the close.
    qmStorageAssert(dfiWriteRequest.empty(), u"File closed with blocks queued for writing");
    SetReadAhead(false);
    try
    {
        file.Close();
    }
    catch (const EOSError& e)
    {
        // The handle goes even when closing fails: FileIsOpen then answers false and the
        // destructor does not close it a second time.
        dfiHandle.reset();
        RaiseOSFileError(15363, cCloseFailed, e);
    }
    dfiHandle.reset();
}

bool TqmBasePlatformFile::FileIsOpen()
{
    return IsTemporary() ? dfiTemporaryOpen : dfiHandle != nullptr;
}

// ---- sequential and positioned I/O

void TqmBasePlatformFile::SeekFile(int64_t aOffset)
{
    CheckOpen();
    // No system call is made here, so the error is reported with EINVAL as if one had refused the
    // offset. ShareLockBase itself is already out of range.
    if (aOffset < 0 || uint64_t(aOffset) >= ShareLockBase)
        RaiseFileError(
            9217, Format(cSeekFailed, {FileName(), aOffset, int64_t(EINVAL), FileSystem::ErrorText(EINVAL)}));
    dfiPosition = aOffset;
}

int64_t TqmBasePlatformFile::PositionFileEOF()
{
    File& file = CheckOpen();
    try
    {
        // The position is kept by this object, not by the system; going to the end means taking
        // over the current size.
        dfiPosition = int64_t(file.Size());
    }
    catch (const EOSError& e)
    {
        RaiseFileError(9217, Format(cSeekFailed, {FileName(), int64_t(0), int64_t(e.ErrorCode()),
                                                  FileSystem::ErrorText(e.ErrorCode())}));
    }
    return dfiPosition;
}

int64_t TqmBasePlatformFile::FileSize()
{
    File& file = CheckOpen();
    try
    {
        return int64_t(file.Size());
    }
    catch (const EOSError& e)
    {
        RaiseOSFileError(9217, cSizeFailed, e);
    }
}

// A read that meets the end of the file returns the smaller count and raises nothing. The Exact
// methods compare that count with the request and raise 9217 when they differ.
uint32_t TqmBasePlatformFile::ReadAtPrim(int64_t aOffset, uint32_t aToRead, void* aBuffer)
{
    File& file = CheckOpen();
    try
    {
        return uint32_t(file.ReadAt(uint64_t(aOffset), aBuffer, aToRead));
    }
    catch (const EOSError& e)
    {
        RaiseOSFileError(9217, cReadFailed, e);
    }
}

void TqmBasePlatformFile::WriteAtPrim(int64_t aOffset, uint32_t aToWrite, const void* aBuffer)
{
    File& file = CheckOpen();
    try
    {
        file.WriteAt(uint64_t(aOffset), aBuffer, aToWrite);
    }
    catch (const EOSError& e)
    {
        // A failed write may have changed part of the range, so the run read ahead is dropped on
        // this path too.
        DropReadAheadIfOn();
        RaiseOSFileError(9218, cWriteFailed, e);
    }
    DropReadAheadIfOn();
}

uint32_t TqmBasePlatformFile::ReadFile(uint32_t aToRead, void* aBuffer)
{
    uint32_t n = ReadAtPrim(dfiPosition, aToRead, aBuffer);
    // The position advances by what was read, not by what was asked for, so a short read leaves it
    // at the true end of the data.
    dfiPosition += n;
    return n;
}

void TqmBasePlatformFile::ReadFileExact(uint32_t aToRead, void* aBuffer)
{
    if (ReadFile(aToRead, aBuffer) != aToRead)
        RaiseFileError(9217, Format(cShortRead, {FileName(), int64_t(aToRead)}));
}

uint32_t TqmBasePlatformFile::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer)
{
    // This moves the file's own position as a side effect, which is why the positioned class has a
    // version without it.
    SeekFile(aOffset);
    return ReadFile(aToRead, aBuffer);
}

void TqmBasePlatformFile::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer)
{
    if (ReadFileAt(aOffset, aToRead, aBuffer) != aToRead)
        RaiseFileError(9217, Format(cShortRead, {FileName(), int64_t(aToRead)}));
}

void TqmBasePlatformFile::WriteFileExact(uint32_t aToWrite, const void* aBuffer)
{
    WriteAtPrim(dfiPosition, aToWrite, aBuffer);
    // Reached after a successful write; when the write raises, the position stays where it was.
    dfiPosition += aToWrite;
}

void TqmBasePlatformFile::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer)
{
    SeekFile(aOffset);
    WriteFileExact(aToWrite, aBuffer);
}

void TqmBasePlatformFile::SetEndOfFile(int64_t aOffset)
{
    File& file = CheckOpen();
    try
    {
        file.SetSize(uint64_t(aOffset));
        // The new size is passed on so that read-ahead also stops at the shorter end after a
        // truncation.
        DropReadAheadIfOn(aOffset);
    }
    catch (const EOSError& e)
    {
        RaiseOSFileError(9218, cEndOfFileFailed, e);
    }
}

void TqmBasePlatformFile::FlushFileBuffers()
{
    File& file = CheckOpen();
    try
    {
        file.Sync();
    }
    catch (const EOSError& e)
    {
        RaiseOSFileError(9218, cFlushFailed, e);
    }
}

int64_t TqmBasePlatformFile::CalcMaxFileSize()
{
    // A temporary file has no volume to set a limit.
    if (IsTemporary()) return std::numeric_limits<int64_t>::max();
    return qmMaxFileSizeForPath(fiName);
}

namespace
{

// A block-pool buffer for an enciphered image, taken only when needed.
struct CipherBuffer
{
    // When no buffer is needed, Block stays null and the destructor has nothing to return.
    // Otherwise the buffer goes back to the pool it came from, also when an exception unwinds the
    // scope.
    CipherBuffer(bool aNeeded, TqmBlockSize aSize)
    {
        if (aNeeded)
        {
            Pool = qmCommittedBlockPool(aSize);
            Block = static_cast<PqmBlock>(qmBlockPoolAlloc(Pool));
        }
    }
    ~CipherBuffer()
    {
        if (Block) qmBlockPoolDisposeDirect(Pool, Block);
    }
    CipherBuffer(const CipherBuffer&) = delete;
    CipherBuffer& operator=(const CipherBuffer&) = delete;

    TqmBlockPool Pool{};
    PqmBlock Block = nullptr;
};

} // namespace

void TqmBasePlatformFile::ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                                 std::vector<uint8_t>& aCookie)
{
    // Cleared first so that a cookie from an earlier block is not taken for this one's; it stays
    // empty without an engine and for block 0.
    aCookie.clear();
    ReadFileExactAt(aOffset, aToRead, aBuffer);
    DecryptRead(aOffset, aToRead, aBuffer, aCookie);
}

// The block number is worked out as aOffset / aToRead, so a call must cover exactly one whole
// block: offset 12288 with 4096 bytes gives block 3.
void TqmBasePlatformFile::DecryptRead(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                      std::vector<uint8_t>& aCookie)
{
    if (!fiEncryptionEngine) return;
    // Block 0 is never enciphered.
    if (aOffset == 0)
        fiEncryptionEngine->VerifyHeaderChecksum(aBuffer, aToRead);
    else
        fiEncryptionEngine->DecodeBlockEx(aBuffer, aToRead, uint32_t(aOffset / aToRead), aCookie);
}

void TqmBasePlatformFile::WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, void* aBuffer,
                                                  std::vector<uint8_t>& aCookie)
{
    if (!fiEncryptionEngine) return WriteFileExactAt(aOffset, aToWrite, aBuffer);
    if (aOffset == 0)
    {
        // The checksums are written into the caller's own buffer, so aBuffer is changed for block
        // 0. For other blocks the enciphered bytes go to a pool buffer and the caller's image
        // stays plain.
        StampHeaderChecksum(static_cast<PqmBlock>(aBuffer));
        return WriteFileExactAt(aOffset, aToWrite, aBuffer);
    }
    CipherBuffer enciphered(true, fiBlockSize);
    fiEncryptionEngine->CodeBlockEx(aBuffer, enciphered.Block, aToWrite, uint32_t(aOffset / aToWrite),
                                    aCookie, fiChecksum);
    WriteFileExactAt(aOffset, aToWrite, enciphered.Block);
}

// Needs an encryption engine; each caller tests for one first. The table checksum goes in before
// the engine's turn, so the engine sees the header with that field already final.
void TqmBasePlatformFile::StampHeaderChecksum(PqmBlock aHeader)
{
    if (fiCheckSumSize > 0) qmUpdateTableChecksum(*this, aHeader);
    fiEncryptionEngine->UpdateHeaderChecksum(aHeader, PhysicalBlockSize());
}

// Block 0 takes its checksums in place (it is never enciphered); the image stays write-protected for
// everyone else.
void TqmBasePlatformFile::StampHeaderChecksumOf(TqmCacheBlock* aImage)
{
    // The earlier state is remembered and put back, also after an exception, instead of protecting
    // an image that was not protected before.
    const bool wasProtected = aImage->WriteProtected();
    aImage->SetWriteProtected(false);
    try
    {
        StampHeaderChecksum(aImage->Block());
    }
    catch (...)
    {
        aImage->SetWriteProtected(wasProtected);
        throw;
    }
    aImage->SetWriteProtected(wasProtected);
}

// Does the enciphering ahead of the flush. The result is kept in the block as its write image,
// which ImageToWrite later returns without enciphering again. Without an engine, and for block 0,
// nothing is kept and aImage itself is returned.
const void* TqmBasePlatformFile::PrepareWrite(TqmReadOnlyBlock* aBlock, PqmBlock aImage)
{
    if (!fiEncryptionEngine) return aImage;
    if (aBlock->BlockNumber() == 0)
    {
        StampHeaderChecksum(aImage);
        return aImage;
    }
    const TqmBlockPool pool = qmCommittedBlockPool(fiBlockSize);
    auto* enciphered = static_cast<PqmBlock>(qmBlockPoolAlloc(pool));
    try
    {
        // The engine works on a copy of the cookie, which is stored back once enciphering has
        // succeeded; a failure leaves the block's cookie as it was.
        std::vector<uint8_t> cookie = aBlock->EncryptionCookie();
        fiEncryptionEngine->CodeBlockEx(aImage, enciphered, PhysicalBlockSize(), aBlock->BlockNumber(),
                                        cookie, fiChecksum);
        aBlock->SetEncryptionCookie(std::move(cookie));
    }
    catch (...)
    {
        // The block has not been given the buffer yet, so it must be returned here or it would be
        // lost to the pool.
        qmBlockPoolDisposeDirect(pool, enciphered);
        throw;
    }
    aBlock->SetWriteImage(enciphered);
    return enciphered;
}

const void* TqmBasePlatformFile::ImageToWrite(TqmReadOnlyBlock* aBlock, PqmBlock aImage, PqmBlock aEnciphered)
{
    // A prepared image comes first: enciphering again would repeat the work and could change the
    // cookie stored with it.
    if (PqmBlock prepared = aBlock->WriteImage()) return prepared;
    if (!fiEncryptionEngine) return aImage;
    if (aBlock->BlockNumber() == 0)
    {
        StampHeaderChecksumOf(aBlock->CacheBlock());
        return aImage;
    }
    std::vector<uint8_t> cookie = aBlock->EncryptionCookie();
    fiEncryptionEngine->CodeBlockEx(aImage, aEnciphered, PhysicalBlockSize(), aBlock->BlockNumber(), cookie,
                                    fiChecksum);
    aBlock->SetEncryptionCookie(std::move(cookie));
    return aEnciphered;
}

// ---- blocks

void TqmBasePlatformFile::ReadBlock(TqmReadOnlyBlock* aBlock)
{
    TqmCacheBlock* cb = aBlock->CacheBlock();
    qmStorageAssert(cb && cb->MappedBlock(), u"ReadBlock needs a mapped image");
    std::vector<uint8_t> cookie;
    const int64_t offset = int64_t(aBlock->BlockNumber()) << BlockShift();
    // The unlocked test spares files without read-ahead the mutex; ReadAhead tests again under the
    // lock. When it returns False, the block is read directly. The run holds images as on disk, so
    // its copy still has to be deciphered here.
    if (dfiAheadOn.load(std::memory_order_relaxed) && ReadAhead(aBlock->BlockNumber(), cb->MappedBlock()))
        DecryptRead(offset, PhysicalBlockSize(), cb->MappedBlock(), cookie);
    else
        ReadDecryptFileExactAt(offset, PhysicalBlockSize(), cb->MappedBlock(), cookie);
    if (!cookie.empty()) aBlock->SetEncryptionCookie(std::move(cookie));
    fiBufMgr->CountBlockRead(1);
}

void TqmBasePlatformFile::SetReadAhead(bool aOn)
{
    // Only a file read at explicit offsets may be read from several threads; a temporary one has no
    // file to read.
    if (aOn && (!Positioned() || IsTemporary() || !FileIsOpen())) return;
    int64_t end = 0;
    try
    {
        // The size is taken before the lock, as FileSize may go to the system. If it fails, the
        // previous read-ahead state stays untouched.
        if (aOn) end = FileSize();
    }
    catch (const Exception&)
    {
        // Only a hint: the reads go block by block.
        return;
    }
    std::lock_guard lock(dfiAheadLock);
    dfiAheadOn = aOn;
    dfiAheadEnd = end;
    // A count of 0 marks the run as empty, so whatever dfiAheadFirst still holds can match no
    // block.
    dfiAheadCount = 0;
    dfiAheadRun = 1;
    // Swapping with an empty vector gives the memory back, which clear() would keep.
    if (!aOn) std::vector<uint8_t>().swap(dfiAhead);
}

bool TqmBasePlatformFile::ReadAhead(TqmBlockNumber aNumber, void* aImage)
{
    std::lock_guard lock(dfiAheadLock);
    if (!dfiAheadOn) return false;
    const uint32_t size = PhysicalBlockSize();
    // The first test also protects the second: without it the unsigned difference would wrap for a
    // block before the run.
    if (aNumber < dfiAheadFirst || aNumber - dfiAheadFirst >= dfiAheadCount)
    {
        const int64_t blocks = dfiAheadEnd >> BlockShift();
        // The end dates from when reading ahead was switched on, and a partial last block is cut
        // off by the shift. Blocks added since then are read directly.
        if (int64_t(aNumber) >= blocks) return false;
        // Runs grow while the reads go forward past each run, not far; any other read starts again
        // from one block, so that blocks read out of order cost no more than before.
        const uint64_t end = uint64_t(dfiAheadFirst) + dfiAheadCount;
        // Example: a run of 4 from block 8 ends at 12, so a miss on 12 to 15 counts as forward and
        // the next run takes 8 blocks. A miss on 16 or on 3 starts again at 1. With 4096-byte
        // blocks the growth stops at 16.
        const bool forward = dfiAheadCount > 0 && aNumber >= end && aNumber < end + dfiAheadCount;
        dfiAheadRun = forward ? std::min(std::max<uint32_t>(1, cReadAheadBytes / size), dfiAheadRun * 2) : 1;
        const uint32_t count = uint32_t(std::min<int64_t>(dfiAheadRun, blocks - aNumber));
        // The run is declared empty before its buffer is overwritten; if the read raises, no
        // half-filled images can be served later.
        dfiAheadCount = 0;
        dfiAhead.resize(size_t(count) * size);
        // Runs with the lock held, so other readers of this file's run wait and then find their
        // block in it instead of fetching it again.
        ReadFileExactAt(int64_t(aNumber) << BlockShift(), count * size, dfiAhead.data());
        dfiAheadFirst = aNumber;
        dfiAheadCount = count;
    }
    std::memcpy(aImage, dfiAhead.data() + size_t(aNumber - dfiAheadFirst) * size, size);
    return true;
}

void TqmBasePlatformFile::DropReadAhead(int64_t aEnd)
{
    // A run read while the write went on holds the old bytes too: it goes as well.
    std::lock_guard lock(dfiAheadLock);
    dfiAheadCount = 0;
    dfiAheadRun = 1;
    // A plain write passes -1 and leaves the end alone. A new size can lower the end but not raise
    // it, so growing the file does not extend what is read ahead.
    if (aEnd >= 0) dfiAheadEnd = std::min(dfiAheadEnd, aEnd);
}

void TqmBasePlatformFile::WriteBlock(TqmReadOnlyBlock* aBlock)
{
    // Nothing reaches the disk here: the block is marked and queued until FlushFile. Queuing the
    // same block twice is allowed, and it is then written once.
    aBlock->SetUnwritten(true);
    dfiWriteRequest.push_back(aBlock);
}

void TqmBasePlatformFile::RollbackUnwritten()
{
    TakeBackUnwritten(dfiWriteRequest);
}

void TqmBasePlatformFile::DropWriteQueue()
{
    // Forgets the queue alone; the blocks keep their unwritten marks and any prepared images.
    dfiWriteRequest.clear();
}

std::vector<TqmBlockNumber> TqmBasePlatformFile::QueuedBlockNumbers() const
{
    std::vector<TqmBlockNumber> r;
    for (TqmReadOnlyBlock* block : dfiWriteRequest)
        r.push_back(block->BlockNumber());
    return r;
}

void TqmBasePlatformFile::PrepareFlushFile()
{
    if (IsTemporary() || dfiWriteRequest.empty()) return;
    int64_t size;
    {
        File& file = CheckOpen();
        try
        {
            size = int64_t(file.Size());
        }
        catch (const EOSError& e)
        {
            RaiseOSFileError(9217, cSizeFailed, e);
        }
    }
    // Whole blocks now in the file: 10000 bytes with 4096-byte blocks count as 2, so block 2 would
    // still lie past the end.
    const uint32_t current = uint32_t(std::min<int64_t>(size >> BlockShift(), 0xFFFFFFFF));
    // Starting from at least 3 gives even a nearly empty file room for blocks 0 to 3, or for its
    // initial size if that is larger.
    uint32_t highest = std::max<uint32_t>(3, fiInitialSize);
    for (TqmReadOnlyBlock* block : dfiWriteRequest)
        if (FlushClass(block->BlockNumber(), current) == 0) highest = std::max(highest, block->BlockNumber());
    // Besides the write order, sorting by number within a class puts consecutive blocks and
    // repeated entries next to each other, which FlushFile relies on.
    std::stable_sort(dfiWriteRequest.begin(), dfiWriteRequest.end(),
                     [current](TqmReadOnlyBlock* a, TqmReadOnlyBlock* b)
                     {
                         int ca = FlushClass(a->BlockNumber(), current);
                         int cb = FlushClass(b->BlockNumber(), current);
                         return ca != cb ? ca < cb : a->BlockNumber() < b->BlockNumber();
                     });
    if (highest >= current)
    {
        // Grow once, in steps of at least a tenth of the file when a growth step is set.
        uint32_t step = std::max<uint32_t>(fiGrowSize, highest / 10);
        // With fiGrowSize 64 and highest 1000 the step is 100, giving (1000 / 100 + 1) * 100 =
        // 1100 blocks. When the step is at most 1, or highest does not exceed the initial size,
        // the file gets exactly highest + 1 blocks.
        uint64_t blocks = step > 1 && fiInitialSize < highest ? (uint64_t(highest / step) + 1) * step
                                                              : uint64_t(highest) + 1;
        // Growing comes before any write of the flush, so a failure to extend the file shows up
        // while its existing blocks are still unchanged by this flush.
        SetEndOfFile(int64_t(blocks << BlockShift()));
    }
}

void TqmBasePlatformFile::WriteQueuedBlocks(TqmBlockNumber aFirst, uint32_t aCount, const void* aImages)
{
    int64_t offset = int64_t(aFirst) << BlockShift();
    // After a run the position already stands behind it, so a run that follows directly needs no
    // seek.
    if (offset != dfiPosition) SeekFile(offset);
    WriteFileExact(aCount * PhysicalBlockSize(), aImages);
}

void TqmBasePlatformFile::FlushFile(bool aFailSafe, TqmBaseReplicationLog* aReplicationLog)
{
    if (IsTemporary()) return;
    if (!dfiWriteRequest.empty())
    {
        // Enciphered images go through a buffer of their own; the cached ones stay plain.
        CipherBuffer enciphered(fiEncryptionEngine != nullptr, fiBlockSize);
        // The log takes part when the caller passes one and the file carries the replication
        // attribute; otherwise log is null and its calls are skipped.
        TqmBaseReplicationLog* log =
            aReplicationLog && (fiAttributes & qmFileAttr(qmfaReplicationLog)) ? aReplicationLog : nullptr;
        if (log) log->BeginFile(fiLogAlias, fiLogTable, fiLogFile, fiBlockSize);
        // Runs of blocks that follow each other in the file go out in one write from a staging buffer:
        // a call per block costs more than copying it. A block counts as written once its run is.
        thread_local std::vector<uint8_t> run;
        run.clear();
        const uint32_t blockBytes = PhysicalBlockSize();
        // With 4096-byte blocks a run holds up to 16 of them. The lower bound of 1 lets a block
        // larger than the staging buffer's target still go out by itself.
        const size_t runMax = std::max<size_t>(1, cRunBytes / blockBytes);
        size_t runFrom = 0, runBlocks = 0, done = 0;
        // Writes the collected run; aEnd is the queue index just past it. Repeated entries make
        // that index range longer than runBlocks, hence the separate counter n for the place in
        // the staging buffer.
        auto writeRun = [&](size_t aEnd)
        {
            if (runBlocks == 0) return;
            WriteQueuedBlocks(dfiWriteRequest[runFrom]->BlockNumber(), uint32_t(runBlocks), run.data());
            size_t n = 0;
            for (size_t k = runFrom; k < aEnd; ++k)
            {
                TqmReadOnlyBlock* block = dfiWriteRequest[k];
                if (k > runFrom && dfiWriteRequest[k - 1] == block) continue;
                // The log receives the same bytes that went to the file, enciphered where the file
                // is, and gets them after the write has succeeded.
                if (log) log->WriteBlock(block->BlockNumber(), block->LastLSN(), run.data() + n * blockBytes);
                ++n;
                block->SetWriteImage(nullptr);
                block->SetUnwritten(false);
            }
            // All entries before done are written; the error path below removes just these from
            // the queue.
            done = aEnd;
            runBlocks = 0;
            run.clear();
        };
        try
        {
            size_t i = 0;
            for (; i < dfiWriteRequest.size(); ++i)
            {
                TqmReadOnlyBlock* block = dfiWriteRequest[i];
                // A repeated entry is next to its twin after the sort, and the image already taken
                // serves both.
                if (i > 0 && dfiWriteRequest[i - 1] == block)
                {
                    if (runBlocks == 0) done = i + 1;
                    continue;
                }
                // A run ends when it is full or at a gap: for blocks 7, 8, 9, 12 the expected
                // number is 7 + 3 = 10, so 7 to 9 go out and 12 starts a new run.
                if (runBlocks > 0 &&
                    (runBlocks == runMax ||
                     block->BlockNumber() != dfiWriteRequest[runFrom]->BlockNumber() + runBlocks))
                    writeRun(i);
                if (runBlocks == 0) runFrom = i;
                PqmBlock image;
                {
                    // The buffer manager's lock covers just getting hold of the image. The
                    // reference taken under it lasts until the bytes are in the staging buffer,
                    // because the image is still used after the lock is released.
                    TqmBufferManagerLock lock(fiBufMgr);
                    TqmCacheBlock* cb = block->CacheBlock();
                    qmStorageAssert(cb != nullptr, u"A queued block has no image");
                    block->AddReference();
                    if (cb->MappedBlock())
                        image = cb->MappedBlock();
                    else
                    {
                        try
                        {
                            // An image that is not mapped is obtained through Block(), and the
                            // cache is trimmed afterwards. The block is referenced before either
                            // step, and a failure drops that reference again.
                            image = cb->Block();
                            block->UpdateBlockList(false);
                            fiBufMgr->bmRemoveExcessBlocks(false, false);
                        }
                        catch (...)
                        {
                            block->DropReference();
                            throw;
                        }
                    }
                }
                try
                {
                    fiBufMgr->CountBlockWritten();
                    // The check needs the plain image, so it comes before enciphering.
                    if (fiHeaderAccessFactory)
                        fiHeaderAccessFactory->ValidateBlock(image, block->BlockNumber());
                    const auto* written =
                        static_cast<const uint8_t*>(ImageToWrite(block, image, enciphered.Block));
                    // Copying at once frees the single cipher buffer for the next block, so one
                    // serves the whole flush.
                    run.insert(run.end(), written, written + blockBytes);
                    ++runBlocks;
                }
                catch (...)
                {
                    block->DropReference();
                    throw;
                }
                block->DropReference();
            }
            // The loop writes a run when the next block does not fit it, so the last run is still
            // pending here.
            writeRun(i);
        }
        catch (...)
        {
            // What is not written stays queued and marked unwritten.
            run.clear();
            // If blocks 7 to 9 were written and the run from 12 failed, the queue now starts at 12
            // and a later flush can resume there.
            dfiWriteRequest.erase(dfiWriteRequest.begin(), dfiWriteRequest.begin() + std::ptrdiff_t(done));
            throw;
        }
        dfiWriteRequest.clear();
        if (log) log->EndFile();
    }
    // The sync also happens with an empty queue, so data from an earlier flush without aFailSafe
    // becomes durable too.
    if (aFailSafe) FlushFileBuffers();
}

// ---------------------------------------------------------------------------------------------------

TqmBaseFile* TqmPositionedPlatformFile::CreateInstance()
{
    return qmNew<TqmPositionedPlatformFile>();
}

void TqmPositionedPlatformFile::NotSupported(int64_t aErrorCode, const char16_t* aFormat)
{
    // A file that is not open reports that first; the unsupported operation is named for open
    // files.
    CheckOpen();
    RaiseFileError(aErrorCode,
                   Format(aFormat, {FileName(), int64_t(EOPNOTSUPP), FileSystem::ErrorText(EOPNOTSUPP)}));
}

int64_t TqmPositionedPlatformFile::PositionFileEOF()
{
    NotSupported(9218, cEndOfFileFailed);
}

uint32_t TqmPositionedPlatformFile::ReadFile(uint32_t, void*)
{
    NotSupported(9217, cReadFailed);
}

void TqmPositionedPlatformFile::ReadFileExact(uint32_t, void*)
{
    NotSupported(9217, cReadFailed);
}

void TqmPositionedPlatformFile::WriteFileExact(uint32_t, const void*)
{
    NotSupported(9218, cWriteFailed);
}

// A temporary file has no size on disk, so its blocks are counted along the file's list under the
// buffer manager's lock: 3 blocks of 4096 bytes give 12288. The cost grows with the number of
// blocks.
int64_t TqmPositionedPlatformFile::FileSize()
{
    if (IsTemporary())
    {
        TqmBufferManagerLock lock(fiBufMgr);
        int64_t count = 0;
        for (TqmReadOnlyBlock* block = fiBlockListHead; block; block = block->FileNext())
            count++;
        return count * fiBlockSizeBytes;
    }
    File& file = CheckOpen();
    try
    {
        return int64_t(file.Size());
    }
    catch (const EOSError& e)
    {
        RaiseFileError(9217, Format(cSeekFailed, {FileName(), int64_t(0), int64_t(e.ErrorCode()),
                                                  FileSystem::ErrorText(e.ErrorCode())}));
    }
}

uint32_t TqmPositionedPlatformFile::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer)
{
    // dfiPosition is neither read nor changed, so concurrent callers cannot disturb each other's
    // offsets.
    return ReadAtPrim(aOffset, aToRead, aBuffer);
}

void TqmPositionedPlatformFile::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer)
{
    if (ReadAtPrim(aOffset, aToRead, aBuffer) != aToRead)
        RaiseFileError(9217, Format(cShortRead, {FileName(), int64_t(aToRead)}));
}

void TqmPositionedPlatformFile::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer)
{
    // The base version would go through WriteFileExact, which raises in this class.
    WriteAtPrim(aOffset, aToWrite, aBuffer);
}

void TqmPositionedPlatformFile::WriteQueuedBlocks(TqmBlockNumber aFirst, uint32_t aCount, const void* aImages)
{
    // Replaces the base version for the same reason: a seek followed by a sequential write is not
    // available here, so the offset goes along with the call.
    WriteFileExactAt(int64_t(aFirst) << BlockShift(), aCount * PhysicalBlockSize(), aImages);
}

} // namespace qm
