#pragma once
// Heap over the blocks of a table file. Segments live in heap data blocks ("QMHD") formatted by the
// block heap; which data blocks still have room is kept on disk in a chain of management blocks
// ("QMHM", entries of block number and free space) and in memory by block number and by free space,
// loaded on first use and kept current through the block heap's change notification. A new segment
// goes into the block with the most free space when it fits there, else into a new block.

#include "storage/qmseBaseHeap.h"

#include <map>
#include <set>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmCachedHeapEngineException, EqmBaseHeapEngineException)

inline constexpr TqmBlockSignature qmSigHeapDataBlock = qmMakeSignature("QMHD");
inline constexpr TqmBlockSignature qmSigHeapManagementBlock = qmMakeSignature("QMHM");

class TqmCachedHeapEngine : public TqmBaseHeapEngine
{
    QM_CLASS(TqmCachedHeapEngine)

  public:
    TqmCachedHeapEngine(int32_t aID, std::u16string_view aBlockHeapEngine, int32_t aBlockHeapID,
                        TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile);
    static TqmBaseHeapEngine* Make(int32_t aID, std::u16string_view aBlockHeapEngine, int32_t aBlockHeapID,
                                   TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile);

    // A new segment holding the pieces one after another; 0 when their total is 0 or larger than the
    // block heap's largest segment.
    TqmHeapRef AllocSegment(TqmBaseTransaction* aTrans, const std::vector<TPiece>& aPieces) override;
    // A segment of a header of aHeaderSize bytes and whole items of aItemSize bytes, as large as the
    // pieces up to what one block holds, at least aMinSize (which must hold the header and one item):
    // in the block with the most free space (cut to that space unless aNoSplit) or a new block. aSize is
    // the segment's size; 0 when nothing could be placed.
    TqmHeapRef AllocSegmentEx(TqmBaseTransaction* aTrans, const std::vector<TPiece>& aPieces,
                              uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                              bool aNoSplit) override;
    // The same for an existing segment aSegment of the data block aBlock (held modifiable by the
    // caller): resized in place when possible, else moved; a piece without data keeps the old bytes at
    // its position. 0 when nothing could be placed; the old segment is then kept.
    TqmHeapRef ReAllocSegmentEx(TqmBaseTransaction* aTrans, PqmBlock aBlock, uint32_t aSegment,
                                const std::vector<TPiece>& aPieces, uint16_t aMinSize, uint16_t& aSize,
                                uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) override;
    // The segment's bytes in its data block, which the caller releases with aReleaseMethod.
    uint8_t* GetSegment(TqmBaseTransaction* aTrans, TqmHeapRef aHeapRef, bool aMarkDirty,
                        uint16_t& aSegmentSize, PqmBlock& aBlock, TqmReleaseMethod& aReleaseMethod) override;
    PqmBlock ReadBlockHeap(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, bool aMarkDirty,
                           TqmReleaseMethod& aReleaseMethod) override;
    // Forgets the cache when aTrans made the latest change; it is reloaded from disk on next use.
    void Rollback(TqmBaseTransaction* aTrans) override;
    TqmBlockSignature SigDataBlock() const override { return qmSigHeapDataBlock; }

    uint16_t MaxEntries() const { return heMaxEntries; }
    static constexpr uint16_t CutoffSize = 40;

    void BlockHeapChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                          uint16_t aRecoverableSpace) override;

  private:
    struct TEntry
    {
        TqmBlockNumber Block;
        uint16_t FreeSpace;
    };
    struct TManagementInfo
    {
        TqmBlockNumber Block;
        std::vector<TEntry> Entries;
    };

    PqmBlock ReadHeapBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, bool aMarkDirty,
                           TqmBlockSignature aSignature, TqmReleaseMethod& aReleaseMethod);
    void LoadCache();
    void ForgetCache();
    void ComputeFirstNonFull();
    PqmBlock NewDataBlock(TqmReleaseMethod& aReleaseMethod);
    uint16_t NewManagementBlock();
    void WriteEntry(uint16_t aM, uint16_t aE);
    void RemoveEntry(uint16_t aM, uint16_t aE);
    void FreeDataBlock(PqmBlock aBlock);
    void TrimManagementBlocks();

    uint16_t heMaxEntries;
    bool heManagmentBlocksLoaded = false;
    std::vector<TManagementInfo> heManagmentBlocks;
    uint16_t heFirstNonFullIndex = 0xFFFF;
    // Block number -> (management index, entry index); (free space, block number) of every entry.
    std::map<TqmBlockNumber, std::pair<uint16_t, uint16_t>> heByBlockNumber;
    std::set<std::pair<uint16_t, TqmBlockNumber>> heByFreeSpace;
    TqmBaseTransaction* heCurrentTrans = nullptr;
    // The data file's take-back count the cache was loaded at.
    uint64_t heTakeBacksSeen = 0;
};

void qmRegisterCachedHeap();
void qmUnregisterCachedHeap();

} // namespace qm
