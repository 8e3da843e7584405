#pragma once
// The process-wide memory manager behind the allocation interface: one table of entry points per
// process (qmMemoryManagerProvider), started by the first attachment and stopped by the last, an
// optional hook library that observes every allocation, and the cleanup thread that gives memory
// back to the system.
//
// On Linux every module of a process that contains the engine binds to the one definition of the
// provider and its table (the dynamic linker resolves the symbols once per process), so the
// table is a process-wide object and no named shared-memory section is needed to find it.

#include "foundation/qmllMemoryManager.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

namespace mm
{
class TqmChunkManager;
class TqmBlockManager;
class TqmItemManager;
} // namespace mm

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
bool qmResolveMemoryHooks(TqmMemoryHooks& hooks, void* (*resolve)(void* context, const char* name),
                          void* context);
// Files tried for the hook library, in order: beside the program, beside the module that contains
// the engine, then the file named by the environment variable "QumraMM5Hook".
std::vector<std::string> qmMemoryHookCandidates(const std::string& programPath, const std::string& modulePath,
                                                const char* environmentValue);
// Fills the entry points of the process manager; hooked ones when `hooks` is given.
void qmFillMemoryManagerEntries(TqmMemoryManagerTable& table, const TqmMemoryHooks* hooks);

// A module's view of the manager: its own copy of the table entries and one attachment.
struct TqmMemoryManagerModule
{
    TqmMemoryManagerTable Table{};
    bool Attached = false;

    void Start();
    void Stop();
};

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
