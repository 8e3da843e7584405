#pragma once
// Block heap that never leaves scattered holes: segment bytes are packed 4-byte aligned from the start
// of the block, a slot directory grows from the end towards them, and at most one free chunk lies in
// between. A segment keeps its slot number for life. Freed and shrunk space is only counted as
// recoverable and is reclaimed by compacting the block when an allocation needs it.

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

  protected:
    void DoChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                   uint16_t aRecoverableSpace) override;

  private:
    // The chunk offset of a live segment; raises for a bad number or a dead segment.
    uint32_t LiveChunk(PqmBlock aBlock, uint32_t aSegment, bool aFreeing);
    void Changed(PqmBlock aBlock);

    uint16_t bheHeaderSize;
    uint8_t* bheTempBlock = nullptr;
};

void qmRegisterNonfragmentingBlockHeap();
void qmUnregisterNonfragmentingBlockHeap();

} // namespace qm
