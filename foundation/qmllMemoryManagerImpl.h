#pragma once
// The process-wide memory manager: one table of entry points per process, started by the first
// module that attaches and stopped when the last one detaches, an optional hook library that
// observes every allocation, and the cleanup thread that gives memory back to the system.

#include "foundation/qmllLockedFuncs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

namespace mm {
class TqmChunkManager;
class TqmBlockManager;
class TqmItemManager;
} // namespace mm

// A mapable block is a block of the committed block manager; its handle is its address.
using TqmMapableBlockHandle = uintptr_t;

struct TqmHeapStatus
{
    size_t TotalAddrSpace;
    size_t TotalUncommitted;
    size_t TotalCommitted;
    size_t TotalAllocated;
    size_t TotalFree;
    size_t FreeSmall;
    size_t FreeBig;
    size_t Unused;
    size_t Overhead;
    uint32_t HeapErrorCode;
};

// Entry points of the manager, in the order every module relies on.
struct TqmMemoryManagerTable
{
    void* (*GetMem)(size_t size);                 // nil when memory is exhausted
    int (*FreeMem)(void* address);                // 0 on success
    void* (*ReallocMem)(void* address, size_t size); // nil when memory is exhausted
    uintptr_t (*GetPool)(size_t itemSize);
    size_t (*GetAllocSize)(void* address);
    void (*GetHeapStatus)(TqmHeapStatus* status);
    uintptr_t BlockPoolCommitted[6]; // one per block size code: 4, 8, 16, 32, 64 KB and 4 MB
    const void* ZeroBlock;           // 64 KB of zero bytes, read-only
    uintptr_t BlockPoolPhysical[6];
    void* (*BlockPoolCommittedAlloc)(uintptr_t pool);
    bool (*BlockPoolCommittedDispose)(uintptr_t pool, void* block);
    void* (*BlockPoolPhysicalAlloc)(uintptr_t pool);
    bool (*BlockPoolPhysicalDispose)(uintptr_t pool, void* block);
    void* (*MemoryPoolAlloc)(uintptr_t pool);
    int (*MemoryPoolDispose)(uintptr_t pool, void* item);
    uint32_t PhysicalMemoryAvailable; // 0: there are no physical-memory pools here
    uint32_t PhysicalMemoryActive;    // 0
    TqmMapableBlockHandle (*MapableBlockAlloc)(int sizeCode); // 0 on failure
    bool (*MapableBlockFree)(TqmMapableBlockHandle handle);
    void* (*MapableBlockMap)(TqmMapableBlockHandle handle);
    bool (*MapableBlockUnmap)(TqmMapableBlockHandle handle, void* address);
    uintptr_t Unused1[4];
    void (*Attach)();
    void (*Detach)();
    void* (*MapRun)(const TqmMapableBlockHandle* run);                // nil: runs are not supported
    bool (*UnmapRun)(const TqmMapableBlockHandle* run, void* address); // nil
    void (*CleanupRequest)();
    const uint32_t* PressureCommitted;
    const uint32_t* PressurePhysical;
    bool (*ForceReleaseAdvice)(); // nil
    uint32_t* ItemManagerOptions;
    void* Unused2;
    uintptr_t Unused3[2];
};

// The hook library's 16 entry points; the hooked table is used only when all of them exist.
struct TqmMemoryHooks
{
    void (*BeforeGetMem)(size_t* size);
    void (*AfterGetMem)(size_t size, void** result);
    void (*BeforeFreeMem)(void** address);
    void (*BeforeReallocMem)(void** address, size_t* size);
    void (*AfterReallocMem)(size_t size, void** result);
    void (*BeforeGetAllocSize)(void** address);
    void (*AfterGetAllocSize)(void* address, size_t* result);
    void (*AfterBlockPoolCommittedAlloc)(void* block);
    void (*BeforeBlockPoolCommittedDispose)(void* block);
    void (*AfterBlockPoolCommittedLargeAlloc)(void* block);
    void (*BeforeBlockPoolCommittedLargeDispose)(void* block);
    void (*AfterBlockPoolPhysicalAlloc)(void* block);
    void (*BeforeBlockPoolPhysicalDispose)(void* block);
    void (*BeforeGetPool)(size_t* itemSize);
    void (*AfterMemoryPoolAlloc)(uintptr_t pool, void** result);
    void (*BeforeMemoryPoolDispose)(void** item);
};

// Looks every export up through `resolve`; true (hooks filled) only when all 16 exist.
bool qmResolveMemoryHooks(TqmMemoryHooks& hooks, void* (*resolve)(void* context, const char* name), void* context);
// Files tried for the hook library, in order: beside the program, beside the module that contains
// the engine, then the file named by the environment variable "QumraMM5Hook".
std::vector<std::string> qmMemoryHookCandidates(const std::string& programPath, const std::string& modulePath,
                                                const char* environmentValue);
// Fills the entries of the process manager; hooked ones when `hooks` is given.
void qmFillMemoryManagerEntries(TqmMemoryManagerTable& table, const TqmMemoryHooks* hooks);

// One per process: a module that finds it published attaches to that table instead of starting a
// manager of its own.
struct TqmMemoryManagerSection
{
    uint32_t Ready;
    uint32_t Claimed;
    TqmMemoryManagerTable* Table;
};
extern TqmMemoryManagerSection qmMemoryManagerSection;

// A module's view of the manager: its own copy of the table entries.
struct TqmMemoryManagerModule
{
    TqmMemoryManagerTable Table{};
    uint32_t Ready = 0;
    bool BuiltTable = false;
    TqmUnitLifetime Lifetime;

    void Start();
    void Stop();
};

// The engine's module; started on first use and by qmllMemoryManagerStart.
extern TqmMemoryManagerModule qmMemoryManagerModule;

void qmllMemoryManagerStart();
void qmllMemoryManagerStop();

inline const TqmMemoryManagerTable& qmMemoryManager()
{
    if (__builtin_expect(__atomic_load_n(&qmMemoryManagerModule.Ready, __ATOMIC_ACQUIRE) == 0, 0))
        qmllMemoryManagerStart();
    return qmMemoryManagerModule.Table;
}

// Number of attachments to the process manager (0 while it is stopped).
int32_t qmMemoryManagerAttachments();
// Caps the bytes the process manager may commit (0 removes the cap). Linux overcommits, so the
// cap is what makes the out-of-memory path and the pressure signals reachable.
void qmMemorySetCommitLimit(size_t bytes);
size_t qmMemoryCommitted();

// The parts of the running process manager, for diagnostics and tests; all nil while stopped.
struct TqmMemoryManagerParts
{
    mm::TqmChunkManager* Chunks;
    mm::TqmBlockManager* Committed;
    mm::TqmBlockManager* Physical;
    mm::TqmItemManager* Items;
};
TqmMemoryManagerParts qmMemoryManagerParts();

} // namespace qm
