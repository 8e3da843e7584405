#pragma once
// The memory manager's address space: one reserved arena cut into 4 MB chunks, tracked by
// lock-free bitmaps, with an emergency reserve of committed chunks for when memory runs out.

#include "foundation/qmllLockedFuncs.h"
#include "foundation/qmmmBitmapUtils.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::mm
{

constexpr int qmChunkShift = 22;
constexpr size_t qmChunkSize = size_t(1) << qmChunkShift;
constexpr int qmChunkCount = qmBitmapBits; // chunk 0 is never used
constexpr int qmReserveChunks = 5;
constexpr size_t qmPageSize = 4096;

// Committed bytes of the manager, with an optional cap. Linux overcommits, so without the cap a
// commit would never fail and the out-of-memory path could not be reached.
class TqmCommitAccount
{
  public:
    // False (and nothing charged) when the cap would be exceeded.
    bool Charge(size_t bytes);
    void Uncharge(size_t bytes);
    size_t Committed() const { return __atomic_load_n(&fCommitted, __ATOMIC_RELAXED); }
    size_t Limit() const { return __atomic_load_n(&fLimit, __ATOMIC_RELAXED); }
    // 0 removes the cap.
    void SetLimit(size_t bytes) { __atomic_store_n(&fLimit, bytes, __ATOMIC_RELAXED); }

  private:
    size_t fCommitted = 0;
    size_t fLimit = 0;
};

// Operating-system memory calls over page ranges. Memory that was once committed never becomes
// unreadable again while the arena exists: a lock-free pop may still read a link inside it.
// A range of address space without access, nil when none can be had; qmOsRelease gives it back.
void* qmOsReserve(size_t size);
void qmOsRelease(void* address, size_t size);
bool qmOsCommit(void* address, size_t size);
void qmOsDecommit(void* address, size_t size);
// The pages keep their commitment; their contents may be discarded (reads give old data or zeros).
void qmOsReset(void* address, size_t size);
// Whether the system should back the range with large pages (a hint it may refuse).
void qmOsAdviseLargePages(void* address, size_t size, bool large);

struct TqmReserveEntry
{
    TqmListEntry Link;
    char* Chunk;
};

class TqmChunkManager
{
  public:
    // Reserves the arena and fills the emergency reserve; false when the arena cannot be reserved.
    bool Start();
    void Stop();

    // A committed chunk, or nil when none can be had even from the emergency reserve.
    char* AllocateCommittedChunk();
    // False unless the address is a chunk of the arena.
    bool ReleaseCommittedChunk(void* address);
    // Gives every committed-free chunk back to the operating system.
    void ReleaseCachedChunks();

    // The last-resort call before the emergency reserve is used: a full cleanup, waited for.
    void SetCleanupRequest(void (*request)(void*), void* context)
    {
        fCleanupContext = context;
        __atomic_store_n(&fCleanupRequest, request, __ATOMIC_RELEASE);
    }

    int IndexOf(const void* address) const
    {
        uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(fBase);
        return offset < (uintptr_t(qmChunkCount) << qmChunkShift) ? int(offset >> qmChunkShift) : -1;
    }
    char* ChunkAddress(int index) const { return fBase + (size_t(index) << qmChunkShift); }
    char* Base() const { return fBase; }
    bool Started() const { return fBase != nullptr; }

    TqmCommitAccount& Account() { return fAccount; }
    size_t ReservedBytes() const { return __atomic_load_n(&fReserved, __ATOMIC_RELAXED); }
    // Non-zero while the emergency reserve has given out chunks that were not refilled.
    const std::atomic<int32_t>* PressureCommitted() const { return &fPressure[0]; }
    // The same for physical chunks; always 0, there are none.
    const std::atomic<int32_t>* PressurePhysical() const { return &fPressure[1]; }

    TqmBitmap& FreeChunks() { return fFree; }
    TqmBitmap& FailedChunks() { return fFailed; }
    TqmBitmap& CommittedFreeChunks() { return fCommittedFree; }
    int ReserveDepth() const;

  private:
    char* NewCommittedChunk();
    char* TakeFromReserve();
    void ReleaseToOs(int index);

    char* fBase = nullptr;
    char* fMapping = nullptr;
    size_t fMappingSize = 0;
    TqmBitmap fFree{};
    TqmBitmap fFailed{};
    TqmBitmap fCommittedFree{};
    TqmBitmap fPhysicalFree{};  // stays empty: no physical chunks here
    TqmBitmap fEverCommitted{}; // sanitizer builds: chunks whose poison must be cleared at stop
    TqmListHead fSpareCommitted{};
    TqmListHead fSparePhysical{};
    TqmListHead fReserveCommitted{};
    TqmListHead fReservePhysical{};
    TqmReserveEntry fEntries[2 * qmReserveChunks]{};
    TqmCommitAccount fAccount;
    size_t fReserved = 0;
    std::atomic<int32_t> fPressure[2] = {0, 0};
    void (*fCleanupRequest)(void*) = nullptr;
    void* fCleanupContext = nullptr;
};

} // namespace qm::mm
