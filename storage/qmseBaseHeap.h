#pragma once
// Block-heap engines: numbered variable-length segments inside one block image. The heap engine above
// them (segments across a file's blocks) chooses the block and addresses a segment by a heap reference:
// block number in the high 32 bits, segment number (1-based) in the low 32 bits, 0 for none.

#include "storage/qmsrBufferManager.h"
#include "storage/qmseSubEngine.h"

#include <functional>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseBlockHeapEngineException, EqmBaseSubEngineException)
QM_DECLARE_EXCEPTION(EqmBaseHeapEngineException, EqmBaseSubEngineException)

class TqmBaseHeapDescriptor;
class TqmBaseBlockHeapDescriptor;

inline constexpr uint32_t qmBlockHeapDescriptorRequiredErrorCode = 10004;
inline constexpr char16_t qmBlockHeapDescriptorRequiredMessage[] = u"A block heap descriptor is required";

using TqmHeapRef = int64_t;

constexpr TqmHeapRef qmMakeHeapRef(uint32_t aBlock, uint32_t aSegment)
{
    return static_cast<TqmHeapRef>((static_cast<uint64_t>(aBlock) << 32) | aSegment);
}
constexpr uint32_t qmHeapRefBlock(TqmHeapRef aRef)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(aRef) >> 32);
}
constexpr uint32_t qmHeapRefSegment(TqmHeapRef aRef)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(aRef));
}

// The errors of a heap reference that leads to no live segment of the heap: a block outside the file
// (15409), not the heap's (15416) or damaged (8962), a segment number that is not in its block (15492)
// or a deleted segment (15493).
constexpr bool qmIsHeapReferenceError(uint32_t aCode)
{
    return aCode == 15409 || aCode == 15416 || aCode == 8962 || aCode == 15492 || aCode == 15493;
}

// Called after every change of a block's segments: the live segments, the free-chunk length and the
// recoverable space as the engine counts them.
using TqmBlockHeapChangedEvent = std::function<void(PqmBlock aBlock, uint16_t aSegmentCount,
                                                    uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace)>;

class TqmBaseBlockHeapEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseBlockHeapEngine)

  public:
    using TCreate = TqmBaseBlockHeapEngine* (*)(int32_t aID, int32_t aTableVersion, uint16_t aHeaderSize,
                                                uint32_t aBlockSize);
    using TValidate = void (*)(TqmBaseBlockHeapDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // aHeaderSize: bytes at each block's start that belong to the block's owner; aBlockSize: the bytes
    // of a block the heap may use.
    TqmBaseBlockHeapEngine(int32_t aID, int32_t aTableVersion, uint16_t aHeaderSize, uint32_t aBlockSize)
        : TqmBaseSubEngine(aID, aTableVersion), bbheBlockSize(aBlockSize), bbheHeaderSize(aHeaderSize)
    {
    }

    // The class registered under aEngineName (unknown: "Unknown BlockHeap engine", code 15503), created
    // with the owner's ID, the table version, the header size and the block size.
    static TqmBaseBlockHeapEngine* CreateEngine(std::u16string_view aEngineName, int32_t aID,
                                                uint32_t aBlockSize, uint16_t aHeaderSize,
                                                int32_t aTableVersion);
    // The same for the descriptor's engine name, with the descriptor's ID; nil descriptor: nil.
    static TqmBaseBlockHeapEngine* CreateEngine(TqmBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                                uint16_t aHeaderSize, int32_t aTableVersion);
    // The family's own check of a descriptor: none.
    static void ValidateDescriptor(TqmBaseBlockHeapDescriptor*) {}
    // Nil: nothing. Else the engine named by the descriptor (unknown: 15503) checks it.
    static void CheckValidBaseFromDescriptor(TqmBaseBlockHeapDescriptor* aDescriptor);

    uint16_t MaxSegmentSize() const { return bbheMaxSegmentSize; }
    const TqmBlockHeapChangedEvent& OnChanged() const { return bbheOnChanged; }
    void SetOnChanged(TqmBlockHeapChangedEvent aEvent) { bbheOnChanged = std::move(aEvent); }

    // Formats an empty heap in the block.
    virtual void InitBlock(PqmBlock aBlock) = 0;
    // The new segment's bytes, or nil when the block cannot hold it.
    virtual uint8_t* AllocSegment(PqmBlock aBlock, uint16_t aSegmentSize, uint32_t& aSegment) = 0;
    // The (possibly moved) segment's bytes with the new size, or nil when it cannot grow in this block.
    virtual uint8_t* ReAllocSegment(PqmBlock aBlock, uint16_t aNewSegmentSize, uint32_t aSegment) = 0;
    virtual void FreeSegment(PqmBlock aBlock, uint32_t aSegment) = 0;
    virtual uint8_t* GetSegment(PqmBlock aBlock, uint32_t aSegment, uint16_t& aSegmentSize) = 0;
    // The next (previous) live segment after (before) aSegment, which is updated; nil when none.
    virtual uint8_t* GetNextSegment(PqmBlock aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) = 0;
    virtual uint8_t* GetPrevSegment(PqmBlock aBlock, uint32_t& aSegment, uint16_t& aSegmentSize) = 0;
    // The bytes a new segment could use in the block, compaction included.
    virtual uint16_t GetFreespace(PqmBlock aBlock) = 0;

  protected:
    virtual void DoChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                           uint16_t aRecoverableSpace);

    uint32_t bbheBlockSize;
    uint16_t bbheHeaderSize;
    uint16_t bbheMaxSegmentSize = 0;
    TqmBlockHeapChangedEvent bbheOnChanged;
};

class TqmBaseHeapEngine;

// How a heap's owner (a record or BLOB engine) adapts the heap to its own header.
class TqmHeapHeaderHandler : public TqmObject
{
  public:
    ~TqmHeapHeaderHandler() override = default;

    // A new heap data block was created (the owner may link it into a chain of its data blocks).
    virtual void DataBlockAdded(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                                PqmBlock aBlock) = 0;
    // A heap data block is about to be freed.
    virtual void DataBlockRemoved(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                                  PqmBlock aBlock) = 0;
    // The owner's header at the start of every heap data block.
    virtual uint16_t DataBlockHeaderSize() { return qmBlockHeaderSize; }
    // The heap's first management block, kept in the owner's header section (0: none).
    virtual uint32_t GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess) = 0;
    virtual void SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess, uint32_t aValue) = 0;

    TqmBaseHeapEngine* Engine() const { return hhhEngine; }

  private:
    friend class TqmBaseHeapEngine;
    TqmBaseHeapEngine* hhhEngine = nullptr;
};

// Segments across the blocks of a file, addressed by heap references; every data block is managed by
// the block-heap engine.
class TqmBaseHeapEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseHeapEngine)

  public:
    using TCreate = TqmBaseHeapEngine* (*)(int32_t aID, std::u16string_view aBlockHeapEngine,
                                           int32_t aBlockHeapID, TqmHeapHeaderHandler* aHeaderHandler,
                                           TqmBlockAccess* aDataFile);
    using TValidate = void (*)(TqmBaseHeapDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // Takes the handler over (also when construction fails) and makes the block-heap engine named
    // aBlockHeapEngine (ID aBlockHeapID) over the file's usable block size behind the handler's
    // data-block header.
    TqmBaseHeapEngine(int32_t aID, std::u16string_view aBlockHeapEngine, int32_t aBlockHeapID,
                      TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile);
    ~TqmBaseHeapEngine() override;

    // The class registered under aEngineName (unknown: "Unknown Heap engine", code 15503); the
    // block-heap engine takes the heap's ID. The handler is taken over in every case.
    static TqmBaseHeapEngine* CreateEngine(std::u16string_view aEngineName,
                                           std::u16string_view aBlockHeapEngine, int32_t aID,
                                           TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile);
    // The engine the descriptor names, with the descriptor's ID, over the block heap its block-heap
    // descriptor names (none: 10004 "A block heap descriptor is required"). Nil descriptor: nil. The
    // handler is taken over in every case (freed when no engine is made).
    static TqmBaseHeapEngine* CreateEngine(TqmBaseHeapDescriptor* aDescriptor, TqmBlockAccess* aDataFile,
                                           TqmHeapHeaderHandler* aHeaderHandler);
    // The family's check: the descriptor must have a block-heap descriptor (10004), whose engine then
    // checks it.
    static void ValidateDescriptor(TqmBaseHeapDescriptor* aDescriptor);
    // Nil: nothing. Else the engine named by the descriptor (unknown: 15503) checks it.
    static void CheckValidBaseFromDescriptor(TqmBaseHeapDescriptor* aDescriptor);

    // One piece of a new segment's content; a piece without data leaves its bytes unwritten (for a
    // reallocation: keeps the old bytes at its position).
    struct TPiece
    {
        const void* Data;
        uint32_t Size;
    };

    // A new segment holding the pieces one after another; 0 when their total is 0 or larger than the
    // block heap's largest segment.
    virtual TqmHeapRef AllocSegment(TqmBaseTransaction* aTrans, const std::vector<TPiece>& aPieces) = 0;
    // A segment of a header of aHeaderSize bytes and whole items of aItemSize bytes, holding as much of
    // the pieces as one block gives, at least aMinSize; aNoSplit asks for a block with room for all of
    // them or a fresh one. aSize is the segment's size; 0 when nothing could be placed.
    virtual TqmHeapRef AllocSegmentEx(TqmBaseTransaction* aTrans, const std::vector<TPiece>& aPieces,
                                      uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize,
                                      uint16_t aItemSize, bool aNoSplit) = 0;
    // The same for the existing segment aSegment of aBlock (held modifiable by the caller), possibly
    // moved; answers its (new) heap reference, 0 when nothing could be placed (the old one is kept).
    virtual TqmHeapRef ReAllocSegmentEx(TqmBaseTransaction* aTrans, PqmBlock aBlock, uint32_t aSegment,
                                        const std::vector<TPiece>& aPieces, uint16_t aMinSize,
                                        uint16_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                                        bool aNoSplit) = 0;
    // The segment's bytes in its data block, which the caller releases with aReleaseMethod.
    virtual uint8_t* GetSegment(TqmBaseTransaction* aTrans, TqmHeapRef aHeapRef, bool aMarkDirty,
                                uint16_t& aSegmentSize, PqmBlock& aBlock,
                                TqmReleaseMethod& aReleaseMethod) = 0;
    virtual PqmBlock ReadBlockHeap(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, bool aMarkDirty,
                                   TqmReleaseMethod& aReleaseMethod) = 0;
    virtual void Rollback(TqmBaseTransaction* aTrans) = 0;
    virtual TqmBlockSignature SigDataBlock() const = 0;

    TqmBaseBlockHeapEngine* BlockHeapEngine() const { return bheBlockHeapEngine; }
    TqmBlockAccess* DataFile() const { return bheDataFile; }
    TqmHeapHeaderHandler* HeaderHandler() const { return bheHeaderHandler; }

    virtual void BlockHeapChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                  uint16_t aRecoverableSpace) = 0;
    virtual void DataBlockAdded(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                                PqmBlock aBlock)
    {
        bheHeaderHandler->DataBlockAdded(aTrans, aHeaderAccess, aBlock);
    }
    virtual void DataBlockRemoved(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                                  PqmBlock aBlock)
    {
        bheHeaderHandler->DataBlockRemoved(aTrans, aHeaderAccess, aBlock);
    }
    virtual uint32_t GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess)
    {
        return bheHeaderHandler->GetFirstManagementBlock(aHeaderAccess);
    }
    virtual void SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess, uint32_t aValue)
    {
        bheHeaderHandler->SetFirstManagementBlock(aHeaderAccess, aValue);
    }

  protected:
    TqmBaseBlockHeapEngine* bheBlockHeapEngine = nullptr;
    TqmBlockAccess* bheDataFile;
    TqmHeapHeaderHandler* bheHeaderHandler;
};

// Registration of the heap families (storage start and stop).
void qmRegisterHeapFamilies();
void qmUnregisterHeapFamilies();

} // namespace qm
