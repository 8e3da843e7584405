#pragma once
// Block files over the platform's file layer. TqmBasePlatformFile does sequential I/O at a position
// of its own and is the default file class (journal files); TqmPositionedPlatformFile reads and writes
// only at explicit offsets, safely from several threads at once, and is the class of table files.
// Both collect committed blocks in a write queue, sort and write them when the flush list flushes,
// grow the file in steps, and make data durable with a sync in fail-safe mode. A temporary (in-memory)
// file has no operating-system file: its blocks live only in the cache and the temporary store.

#include "storage/qmsrBufferManager.h"

#include "platform/FileSystem.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBasePlatformFileException, EqmBaseFileException)
QM_DECLARE_EXCEPTION(EqmPositionedPlatformFileException, EqmBasePlatformFileException)

// The largest file the volume holding aPath supports; never 0.
int64_t qmMaxFileSizeForPath(const std::u16string& aPath);

class TqmBasePlatformFile : public TqmBaseFile
{
  public:
    static TqmBaseFile* CreateInstance();

    TqmBasePlatformFile();
    ~TqmBasePlatformFile() override;

    void CloseFile() override;
    bool FileIsOpen() override;
    void PrepareFlushFile() override;
    void FlushFile(bool aFailSafe, TqmBaseReplicationLog* aReplicationLog) override;
    void StartWriteBack() override
    {
        if (dfiHandle) dfiHandle->StartWriteBack();
    }
    void SetReadAhead(bool aOn) override;
    void OpenFile(TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aWriteThru, bool aCreateFile) override;
    int64_t PositionFileEOF() override;
    int64_t FileSize() override;
    uint32_t ReadFile(uint32_t aToRead, void* aBuffer) override;
    void ReadFileExact(uint32_t aToRead, void* aBuffer) override;
    uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
    void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
    void WriteFileExact(uint32_t aToWrite, const void* aBuffer) override;
    void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override;
    int64_t CalcMaxFileSize() override;
    void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                std::vector<uint8_t>& aCookie) override;
    void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, void* aBuffer,
                                 std::vector<uint8_t>& aCookie) override;
    void ReadBlock(TqmReadOnlyBlock* aBlock) override;
    void WriteBlock(TqmReadOnlyBlock* aBlock) override;
    void RollbackUnwritten() override;
    void DropWriteQueue() override;
    const void* PrepareWrite(TqmReadOnlyBlock* aBlock, PqmBlock aImage) override;

    // Opens the file itself; a failure sets dfiOpenError and raises 9221.
    virtual std::unique_ptr<File> OpenFilePrim(const std::u16string& aName, TqmOpenMode aOpenMode,
                                               TqmShareMode aShareMode, bool aWriteThru, bool aCreateFile,
                                               uint32_t aFlags);
    // Closes and opens the file again with the stored modes (once more after 25 ms when that fails).
    virtual void ReopenFile();

    void SeekFile(int64_t aOffset);
    void SetEndOfFile(int64_t aOffset);
    // Makes the file's data and size durable.
    void FlushFileBuffers();

    uint32_t OpenError() const { return dfiOpenError; }
    size_t QueuedBlocks() const { return dfiWriteRequest.size(); }
    // The queue's order after PrepareFlushFile (tests).
    std::vector<TqmBlockNumber> QueuedBlockNumbers() const;

  protected:
    // Every I/O operation first: the file must have a name and be open.
    File& CheckOpen();
    // Raises the file class's own exception.
    [[noreturn]] void RaiseFileError(int64_t aErrorCode, const std::u16string& aMessage);
    virtual bool Positioned() const { return false; }
    [[noreturn]] void RaiseOSFileError(int64_t aErrorCode, const char16_t* aFormat, const EOSError& aError);
    // Reads and writes at an offset without touching the file's own position.
    uint32_t ReadAtPrim(int64_t aOffset, uint32_t aToRead, void* aBuffer);
    void WriteAtPrim(int64_t aOffset, uint32_t aToWrite, const void* aBuffer);
    // Writes aCount queued blocks that follow each other from aFirst on: the base class seeks only at
    // gaps.
    virtual void WriteQueuedBlocks(TqmBlockNumber aFirst, uint32_t aCount, const void* aImages);
    // The bytes to write: those the commit prepared (PrepareWrite), else with an encryption engine
    // block 0 takes its checksums in place and any other block is enciphered into aEnciphered.
    const void* ImageToWrite(TqmReadOnlyBlock* aBlock, PqmBlock aImage, PqmBlock aEnciphered);
    void StampHeaderChecksum(PqmBlock aHeader);
    void StampHeaderChecksumOf(TqmCacheBlock* aImage);

    // A block from the run read ahead into aImage, the run read first when it does not hold the
    // block; False when reading ahead is off or the block lies past the file's end.
    bool ReadAhead(TqmBlockNumber aNumber, void* aImage);
    // After a write (or a new size, aEnd): a run read before it may hold old bytes and goes.
    void DropReadAheadIfOn(int64_t aEnd = -1)
    {
        if (dfiAheadOn.load(std::memory_order_relaxed)) DropReadAhead(aEnd);
    }
    void DropReadAhead(int64_t aEnd);
    // Deciphers (or checks) a block image read at aOffset.
    void DecryptRead(int64_t aOffset, uint32_t aSize, void* aBuffer, std::vector<uint8_t>& aCookie);

    FileSystem* dfiFileSystem;
    std::unique_ptr<File> dfiHandle;
    bool dfiTemporaryOpen = false;
    std::vector<TqmReadOnlyBlock*> dfiWriteRequest;
    uint32_t dfiOpenError = 0;
    int64_t dfiPosition = 0;
    // The run read ahead: the plain images of blocks [dfiAheadFirst, dfiAheadFirst + dfiAheadCount)
    // as on disk, and the file's size when reading ahead began (the end of any run).
    std::atomic<bool> dfiAheadOn = false;
    std::mutex dfiAheadLock;
    std::vector<uint8_t> dfiAhead;
    TqmBlockNumber dfiAheadFirst = 0;
    uint32_t dfiAheadCount = 0;
    // The blocks the next run takes.
    uint32_t dfiAheadRun = 1;
    int64_t dfiAheadEnd = 0;
};

class TqmPositionedPlatformFile : public TqmBasePlatformFile
{
  public:
    static TqmBaseFile* CreateInstance();

    uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
    void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
    void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override;
    // Sequential operations are not available on table files.
    int64_t PositionFileEOF() override;
    uint32_t ReadFile(uint32_t aToRead, void* aBuffer) override;
    void ReadFileExact(uint32_t aToRead, void* aBuffer) override;
    void WriteFileExact(uint32_t aToWrite, const void* aBuffer) override;
    int64_t FileSize() override;

  protected:
    bool Positioned() const override { return true; }
    void WriteQueuedBlocks(TqmBlockNumber aFirst, uint32_t aCount, const void* aImages) override;

  private:
    [[noreturn]] void NotSupported(int64_t aErrorCode, const char16_t* aFormat);
};

} // namespace qm
