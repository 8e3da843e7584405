#pragma once
// The temporary store in use: one anonymous temporary file organised in 4 MB chunks, each chunk
// holding blocks of one size. Slots are reused, empty chunks at the end of the file are cut off and
// the disk space of an empty chunk in the middle is given back where the file system can.
// No lock of its own: the buffer manager calls it only under its padlock.

#include "storage/qmsrTempStorage.h"

#include "platform/FileSystem.h"

#include <memory>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmChunkedTempStorageException, EqmServerExceptionStandIn)

using TqmChunkIndex = int32_t;

inline constexpr uint32_t qmTempChunkBytes = 4u * 1024 * 1024;
inline constexpr uint32_t qmTempChunkUnits = 1024;
inline constexpr int qmChunksPerInfoBlock = 29;

// Bookkeeping of one chunk (in memory only).
struct TqmChunkInfo
{
    uint8_t ciSizeCode;
    uint16_t ciUsed;
    // Unit offsets; entries from ciUsed up to blocks per chunk - 1 are the free slots.
    uint16_t ciFreeSlots[qmTempChunkUnits];
    // Bit n set: a stored block starts at unit n.
    uint64_t ciBitmap[qmTempChunkUnits / 64];
    TqmChunkIndex ciPrev;
    TqmChunkIndex ciNext;
};

// One 64 KB pool block: the number of records in use, then the records.
struct TqmChunkInfoBlock
{
    int32_t cibCount;
    TqmChunkInfo cibChunks[qmChunksPerInfoBlock];
};
static_assert(sizeof(TqmChunkInfoBlock) <= 65536);

class TqmChunkedTempStorage : public TqmBaseTempStorage
{
  public:
    static const TqmTempStorageClassInfo Class;

    const TqmTempStorageClassInfo* ClassInfo() const override { return &Class; }

    // Opens the store's file in aDir (the file system's temporary folder when empty).
    explicit TqmChunkedTempStorage(const std::u16string& aDir);
    ~TqmChunkedTempStorage() override;

    int64_t Size() override;
    int64_t InUse() override { return tsInUse; }
    bool HasSpaceFor(TqmBlockSizeAll) override { return true; }
    void ReadBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock) override;
    void PeekBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock) override;
    void ReleaseBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize) override;
    TqmBlockTmpNum WriteBlock(const void* aBlock, TqmBlockSizeAll aBlockSize) override;
    void GetStatsCaptions(TStrings& aList) override;
    void GetStatsValues(TStrings& aList) override;

    int64_t TotalWrite() const { return tsTotalWrite; }
    int64_t TotalRead() const { return tsTotalRead; }
    int32_t ChunkCount() const;

    static void StatsCaptions(TStrings& aList);
    static void StatsValuesStatic(TStrings& aList);

  private:
    TqmChunkInfo& Chunk(TqmChunkIndex aIndex);
    TqmChunkIndex NewChunk();
    void RemoveLastChunk();
    void Unlink(TqmChunkIndex aIndex, TqmChunkIndex& aHead);
    void PushFront(TqmChunkIndex aIndex, TqmChunkIndex& aHead);
    // The chunk record of a stored block; 15496 when the number is not a block of that size.
    TqmChunkInfo& Validate(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize);
    void ReadPrim(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock);
    void SetFileSize();
    [[noreturn]] static void RaiseOS(const EOSError& aError);

    std::unique_ptr<File> tsFile;
    bool tsSparse = false;
    int64_t tsInUse = 0;
    int64_t tsTotalWrite = 0;
    int64_t tsTotalRead = 0;
    std::vector<TqmChunkInfoBlock*> tsChunkBlocks;
    TqmChunkIndex tsEmptyChunkHead = -1;
    TqmChunkIndex tsPartialChunkHeads[qmBlockSizeAllCount];
};

} // namespace qm
