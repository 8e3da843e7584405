#pragma once
// Block heap that never leaves scattered holes: segment bytes are packed 4-byte aligned from the start
// of the block, a slot directory grows from the end towards them, and at most one free chunk lies in
// between. A segment keeps its slot number for life. Freed and shrunk space is only counted as
// recoverable and is reclaimed by compacting the block when an allocation needs it.
//
// Block layout (B usable bytes, little-endian 16-bit words): the owner's header, the live count at
// bheHeaderSize - 4, chunks {length, bytes} from bheHeaderSize, each 4-byte aligned; from the end: N at
// B - 2, the first free slot at B - 4, the recoverable space at B - 6, slot i at B - 6 - 2i and the
// free-chunk word at B - 8 - 2N. A slot holds a live chunk's offset (low bits 00), a deleted one's
// (01) or the next free slot x 4 + 2 (10).

#include "storage/qmseBaseHeap.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmNonfragmentingBlockHeapEngineException, EqmBaseBlockHeapEngineException)

class TqmNonfragmentingBlockHeapEngine : public TqmBaseBlockHeapEngine
{
    QM_CLASS(TqmNonfragmentingBlockHeapEngine)

  public:
    TqmNonfragmentingBlockHeapEngine(int32_t aID, int32_t aTableVersion, uint16_t aHeaderSize,
                                     uint32_t aBlockSize);
    ~TqmNonfragmentingBlockHeapEngine() override;

    static TqmBaseBlockHeapEngine* Make(int32_t aID, int32_t aTableVersion, uint16_t aHeaderSize,
                                        uint32_t aBlockSize);

    // Start of the segment area: the owner's header plus the live count, 4-byte aligned.
    uint16_t SegmentAreaStart() const { return bheHeaderSize; }

    void InitBlock(PqmBlock aBlock) override;
    uint8_t* AllocSegment(PqmBlock aBlock, uint16_t aSegmentSize, uint32_t& aSegment) override;
    uint8_t* ReAllocSegment(PqmBlock aBlock, uint16_t aNewSegmentSize, uint32_t aSegment) override;
    void FreeSegment(PqmBlock aBlock, uint32_t aSegment) override;
    uint8_t* GetSegment(PqmBlock aBlock, uint32_t aSegment, uint16_t& aSegmentSize) override;
    uint8_t* GetNextSegment(PqmBlock aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) override;
    uint8_t* GetPrevSegment(PqmBlock aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) override;
    uint16_t GetFreespace(PqmBlock aBlock) override;

    // Packs the live segments to the start of the block; aResizeSegment (0: none) gets the length
    // aNewSegmentSize. False, with the block unchanged, when the result would not fit.
    bool CompactBlock(PqmBlock aBlock, uint32_t aResizeSegment, uint16_t aNewSegmentSize);
    // The whole block's consistency: live and free chunks inside the segment area without overlap,
    // the live count, the free-slot list and the recoverable space. Raises the corruption error.
    void CheckBlock(PqmBlock aBlock) const;

  protected:
    void DoChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                   uint16_t aRecoverableSpace) override;

  private:
    // The chunk offset of a live segment; raises for a bad number or a dead segment.
    uint32_t LiveChunk(PqmBlock aBlock, uint32_t aSegment, bool aFreeing);
    void Changed(PqmBlock aBlock);
    [[noreturn]] void RaiseDamaged(PqmBlock aBlock) const;
    // The slot count N, when the slots fit behind the segment area.
    uint32_t SlotCount(PqmBlock aBlock) const;
    // The free chunk's offset (0: none), when it reaches exactly to the free-chunk word.
    uint32_t FreeChunk(PqmBlock aBlock, uint32_t aWordPos) const;
    // A chunk whose length field and bytes lie inside the segment area.
    void CheckChunk(PqmBlock aBlock, uint32_t aChunk, uint32_t aWordPos) const;
    // No live chunk but segment aSkip's (0: none) shares a byte with [aStart, aEnd): a damaged slot can
    // name another segment's chunk, a place inside it or in the free chunk, and those bytes would be
    // read or changed as another segment's or handed out again.
    void CheckAlone(PqmBlock aBlock, uint32_t aSkip, uint32_t aStart, uint32_t aEnd, uint32_t aN) const;

    uint16_t bheHeaderSize;
    uint8_t* bheTempBlock = nullptr;
};

void qmRegisterNonfragmentingBlockHeap();
void qmUnregisterNonfragmentingBlockHeap();

} // namespace qm
