#pragma once
// The temporary store: where the block cache puts block images it must evict but cannot write to
// their table file yet. The abstract store, the null store that refuses everything, and the class
// variable naming the store class the buffer manager creates.

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllTypes.h"
#include "storage/qmsrTypes.h"
#include "platform/StringList.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qm
{

// The server-side exception roots (storage/qmsrTypes.h).
using EqmServerExceptionStandIn = EqmServerException;
using EqmServerOSExceptionStandIn = EqmServerOSException;

// Number of a stored block: chunk index * 1024 + the block's offset in its chunk in 4 KB units.
using TqmBlockTmpNum = uint32_t;
inline constexpr TqmBlockTmpNum qmNoTmpNum = 0xFFFFFFFFu;

// Sizes in 4 KB units.
constexpr uint32_t qmBlockSizeUnits(TqmBlockSizeAll aSize)
{
    return qmBlockSizeBytes(aSize) / 4096;
}

// Statistics numbers: thousands separators, no decimals.
std::u16string qmFormatKBytes(int64_t aBytes);
std::u16string qmFormatCount(int64_t aValue);

struct TqmTempStorageClassInfo;

class TqmBaseTempStorage : public TqmObject
{
  public:
    // Bytes of file space, and bytes held by stored blocks.
    virtual int64_t Size() = 0;
    virtual int64_t InUse() = 0;
    virtual bool HasSpaceFor(TqmBlockSizeAll aBlockSize) = 0;
    // Copies the stored image into aBlock and frees its slot.
    virtual void ReadBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock) = 0;
    // Copies the stored image and keeps the slot.
    virtual void PeekBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock) = 0;
    virtual void ReleaseBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize) = 0;
    virtual TqmBlockTmpNum WriteBlock(const void* aBlock, TqmBlockSizeAll aBlockSize) = 0;
    virtual void GetStatsCaptions(TStrings& aList);
    virtual void GetStatsValues(TStrings& aList);
    // The store's class record.
    virtual const TqmTempStorageClassInfo* ClassInfo() const = 0;
};

// A class of temporary store: its constructor on a folder and its class-level statistics.
struct TqmTempStorageClassInfo
{
    const char* Name;
    TqmBaseTempStorage* (*Create)(const std::u16string& aDir);
    void (*GetStatsCaptions)(TStrings& aList);
    void (*GetStatsValuesStatic)(TStrings& aList);
};

// The store class the buffer manager creates when its store size is set; filled by the chunked
// store's unit start when still empty.
inline std::atomic<const TqmTempStorageClassInfo*> qmTempStorageClass{nullptr};

// Refuses every block operation; has no space.
class TqmNullTempStorage : public TqmBaseTempStorage
{
  public:
    static const TqmTempStorageClassInfo Class;

    const TqmTempStorageClassInfo* ClassInfo() const override { return &Class; }
    int64_t Size() override { return 0; }
    int64_t InUse() override { return 0; }
    bool HasSpaceFor(TqmBlockSizeAll) override { return false; }
    void ReadBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock) override;
    void PeekBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock) override;
    void ReleaseBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize) override;
    TqmBlockTmpNum WriteBlock(const void* aBlock, TqmBlockSizeAll aBlockSize) override;

    static void StatsCaptions(TStrings& aList);
    static void StatsValuesStatic(TStrings& aList);

  private:
    [[noreturn]] static void NotSupported(const char16_t* aOperation);
};

} // namespace qm
