#pragma once
// The block managers: they carve 4 MB chunks into blocks of the six engine block sizes (4, 8, 16,
// 32, 64 KB and 4 MB). The committed manager takes its chunks from the chunk manager; the physical
// manager has no physical-memory chunks on this system and never hands out a block.

#include "foundation/qmmmBitmapUtils.h"
#include "foundation/qmmmChunkManager.h"

#include <cstddef>
#include <cstdint>

namespace qm::mm
{

constexpr int qmBlockClassCount = 6;
constexpr int qmBlockClass64K = 4;
constexpr int qmBlockClass4M = 5;

class TqmBlockManager;

struct TqmBlockClass
{
    int32_t Shift;
    size_t Size;
    size_t OffsetMask;
    size_t BaseMask;
    uint32_t WordsPerChunk;
    uint32_t FullWordMask;
    int SizeCode;
    TqmBlockManager* Manager;
    TqmBitmap Chunks;    // chunks of this class that still have a free block
    uint32_t ChunksHeld; // atomically; decides whether a new chunk goes on large pages
};

// One per chunk index, shared by both block managers.
struct TqmChunkRecord
{
    TqmBlockClass* Owner;
    uint32_t ChunkIndex;
    TqmBitmap Blocks; // a set bit is a free block
};

// Per-chunk records for the whole arena.
struct TqmBlockManagerAreas
{
    TqmChunkRecord Records[qmChunkCount];
};

class TqmBlockManager
{
  public:
    enum class Kind
    {
        Committed,
        Physical,
    };

    void Start(TqmChunkManager& chunks, TqmBlockManagerAreas& areas, Kind kind);
    void Stop() {}

    // A free block of the class (size code 0 to 5), or nil.
    void* AllocateBlock(int sizeCode);
    // False when the address is not the start of an allocated block of this manager.
    bool FreeBlock(void* address);
    // Size code of the allocated block starting at address, -1 when there is none.
    int BlockSizeCode(const void* address) const;
    // One pass over the six classes: wholly free chunks go back to the chunk manager.
    void Cleanup();

    TqmBlockClass& Class(int sizeCode) { return fClasses[sizeCode]; }
    TqmChunkManager& Chunks() { return *fChunks; }
    Kind GetKind() const { return fKind; }
    int OwnedChunks(int sizeCode) const;

  private:
    TqmChunkRecord& Record(int index) const { return fAreas->Records[index]; }
    TqmBlockClass* OwnerOf(int index) const
    {
        return __atomic_load_n(&fAreas->Records[index].Owner, __ATOMIC_ACQUIRE);
    }
    void RemoveChunkFromClass(TqmBlockClass& cls, int index);
    bool TakeWholeChunk(TqmBlockClass& cls, int index);

    TqmChunkManager* fChunks = nullptr;
    TqmBlockManagerAreas* fAreas = nullptr;
    Kind fKind = Kind::Committed;
    TqmBlockClass fClasses[qmBlockClassCount]{};
};

} // namespace qm::mm
