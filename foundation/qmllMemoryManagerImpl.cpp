#include "foundation/qmllMemoryManagerImpl.h"

#include "foundation/qmllFastFillChar.h"
#include "foundation/qmllFastMove.h"
#include "foundation/qmmmBlockManagerBase.h"
#include "foundation/qmmmChunkManager.h"
#include "foundation/qmmmItemManager.h"
#include "platform/Exceptions.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace qm {

TqmMemoryManagerSection qmMemoryManagerSection{};
TqmMemoryManagerModule qmMemoryManagerModule;

namespace {

using namespace mm;

constexpr auto kCleanupInterval = std::chrono::milliseconds(500);
constexpr auto kCleanupRequestWait = std::chrono::milliseconds(10000);
constexpr int kCleanupExceptionLimit = 10;
constexpr size_t kZeroBlockSize = 65536;
const char* const kHookModuleName = "QumraMM5Hook.so";
const char* const kHookSuffix = "_QumraMM5Hook.so";
const char* const kHookVariable = "QumraMM5Hook";

struct TqmProcessMemory;

// Cleans the item pools every 500 ms and rotates through the block managers' passes and the
// release of cached chunks; a request runs a full sweep at once.
class TqmCleanupThread
{
public:
    void Start(TqmProcessMemory& memory);
    // Signals the thread and waits for it; it is never killed.
    void Stop();
    void Request();

private:
    void Run();
    void Sweep();

    TqmProcessMemory* fMemory = nullptr;
    std::mutex fLock;
    std::condition_variable fWake;
    std::condition_variable fDone;
    bool fStop = false;
    bool fRequested = false;
    bool fSweepDone = false;
    bool fTerminated = true;
    std::thread fThread;
    std::thread::id fThreadId;
};

struct TqmProcessMemory
{
    TqmChunkManager Chunks;
    TqmBlockManager Committed;
    TqmBlockManager Physical;
    TqmItemManager Items;
    TqmBlockManagerAreas* Areas = nullptr;
    void* ZeroBlock = nullptr;
    uint32_t ItemOptions = 0;
    void* HookLibrary = nullptr;
    TqmMemoryHooks Hooks{};
    TqmCleanupThread Cleaner;
};

TqmProcessMemory* gMemory = nullptr;
TqmMemoryManagerTable gTable{}; // published through the section while the manager runs
TqmUnitLifetime gAttachments;
TqmMemoryHooks gHooks{}; // what the hooked entries call
bool gExitHandlerSet = false;

inline TqmProcessMemory& Memory() { return *__atomic_load_n(&gMemory, __ATOMIC_ACQUIRE); }

// ---------------------------------------------------------------------------------------------
// Plain entries

void* PlainGetMem(size_t size) { return Memory().Items.GetMem(size); }
int PlainFreeMem(void* address) { return Memory().Items.FreeMem(address); }
void* PlainReallocMem(void* address, size_t size) { return Memory().Items.ReallocMem(address, size); }
uintptr_t PlainGetPool(size_t itemSize) { return TqmItemManager::GetPool(itemSize); }
size_t PlainGetAllocSize(void*) { return 0; }

void PlainGetHeapStatus(TqmHeapStatus* status)
{
    TqmProcessMemory& memory = Memory();
    TqmItemCounters& counters = memory.Items.Counters();
    *status = TqmHeapStatus{};
    size_t reserved = memory.Chunks.ReservedBytes() + __atomic_load_n(&counters.Reserved, __ATOMIC_RELAXED);
    size_t committed = memory.Chunks.Account().Committed();
    status->TotalAddrSpace = reserved;
    status->TotalUncommitted = reserved > committed ? reserved - committed : 0;
    status->TotalCommitted = committed;
    status->TotalAllocated = __atomic_load_n(&counters.Allocated, __ATOMIC_RELAXED);
    status->Overhead = __atomic_load_n(&counters.Header, __ATOMIC_RELAXED);
}

TqmBlockClass* PoolClass(uintptr_t pool) { return reinterpret_cast<TqmBlockClass*>(pool); }

void* PlainBlockPoolAlloc(uintptr_t pool)
{
    TqmBlockClass* cls = PoolClass(pool);
    return cls ? cls->Manager->AllocateBlock(cls->SizeCode) : nullptr;
}

bool PlainBlockPoolDispose(uintptr_t pool, void* block)
{
    TqmBlockClass* cls = PoolClass(pool);
    // A block goes back only to the pool of its own size.
    return cls && cls->Manager->BlockSizeCode(block) == cls->SizeCode && cls->Manager->FreeBlock(block);
}

void* PlainMemoryPoolAlloc(uintptr_t pool) { return Memory().Items.PoolAlloc(pool); }
int PlainMemoryPoolDispose(uintptr_t pool, void* item) { return Memory().Items.PoolDispose(pool, item); }

TqmMapableBlockHandle PlainMapableBlockAlloc(int sizeCode)
{
    return reinterpret_cast<TqmMapableBlockHandle>(Memory().Committed.AllocateBlock(sizeCode));
}

bool PlainMapableBlockFree(TqmMapableBlockHandle handle)
{
    return handle != 0 && Memory().Committed.FreeBlock(reinterpret_cast<void*>(handle));
}

void* PlainMapableBlockMap(TqmMapableBlockHandle handle) { return reinterpret_cast<void*>(handle); }

bool PlainMapableBlockUnmap(TqmMapableBlockHandle handle, void* address)
{
    return handle != 0 && reinterpret_cast<void*>(handle) == address;
}

void PlainCleanupRequest()
{
    if (TqmProcessMemory* memory = __atomic_load_n(&gMemory, __ATOMIC_ACQUIRE))
    {
        // The caller's own cached items would keep their blocks.
        memory->Items.FlushThreadCache();
        memory->Cleaner.Request();
    }
}

void Attach();
void Detach();

// ---------------------------------------------------------------------------------------------
// Hooked entries: the plain routines with the hook library's calls around them.

void* HookedGetMem(size_t size)
{
    gHooks.BeforeGetMem(&size);
    void* result = PlainGetMem(size);
    gHooks.AfterGetMem(size, &result);
    return result;
}

int HookedFreeMem(void* address)
{
    gHooks.BeforeFreeMem(&address);
    return PlainFreeMem(address);
}

void* HookedReallocMem(void* address, size_t size)
{
    gHooks.BeforeReallocMem(&address, &size);
    void* result = PlainReallocMem(address, size);
    gHooks.AfterReallocMem(size, &result);
    return result;
}

uintptr_t HookedGetPool(size_t itemSize)
{
    gHooks.BeforeGetPool(&itemSize);
    return PlainGetPool(itemSize);
}

size_t HookedGetAllocSize(void* address)
{
    gHooks.BeforeGetAllocSize(&address);
    size_t result = PlainGetAllocSize(address);
    gHooks.AfterGetAllocSize(address, &result);
    return result;
}

void* HookedBlockPoolCommittedAlloc(uintptr_t pool)
{
    void* block = PlainBlockPoolAlloc(pool);
    gHooks.AfterBlockPoolCommittedAlloc(block);
    return block;
}

bool HookedBlockPoolCommittedDispose(uintptr_t pool, void* block)
{
    if (block)
        gHooks.BeforeBlockPoolCommittedDispose(block);
    return PlainBlockPoolDispose(pool, block);
}

void* HookedBlockPoolPhysicalAlloc(uintptr_t pool)
{
    void* block = PlainBlockPoolAlloc(pool);
    gHooks.AfterBlockPoolPhysicalAlloc(block);
    return block;
}

bool HookedBlockPoolPhysicalDispose(uintptr_t pool, void* block)
{
    if (block)
        gHooks.BeforeBlockPoolPhysicalDispose(block);
    return PlainBlockPoolDispose(pool, block);
}

void* HookedMemoryPoolAlloc(uintptr_t pool)
{
    void* item = PlainMemoryPoolAlloc(pool);
    gHooks.AfterMemoryPoolAlloc(pool, &item);
    return item;
}

int HookedMemoryPoolDispose(uintptr_t pool, void* item)
{
    if (item)
        gHooks.BeforeMemoryPoolDispose(&item);
    return PlainMemoryPoolDispose(pool, item);
}

// ---------------------------------------------------------------------------------------------
// Cleanup thread

void TqmCleanupThread::Start(TqmProcessMemory& memory)
{
    fMemory = &memory;
    fStop = fRequested = fSweepDone = false;
    fTerminated = false;
    fThread = std::thread([this] { Run(); });
    fThreadId = fThread.get_id();
}

void TqmCleanupThread::Stop()
{
    if (!fThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(fLock);
        fStop = true;
    }
    fWake.notify_all();
    fThread.join();
}

void TqmCleanupThread::Request()
{
    if (std::this_thread::get_id() == fThreadId)
        return; // the sweep cannot wait for itself
    std::unique_lock<std::mutex> lock(fLock);
    if (fTerminated)
        return;
    fSweepDone = false;
    fRequested = true;
    fWake.notify_all();
    fDone.wait_for(lock, kCleanupRequestWait, [this] { return fSweepDone || fTerminated; });
}

void TqmCleanupThread::Sweep()
{
    for (int i = 0; i < 2; ++i)
    {
        fMemory->Items.CleanupPools();
        fMemory->Committed.Cleanup();
        fMemory->Physical.Cleanup();
        fMemory->Chunks.ReleaseCachedChunks();
        fMemory->Items.ReleaseCachedLarge();
    }
}

void TqmCleanupThread::Run()
{
    __asm__ volatile("fninit"); // control word $037F
    // Best effort: without the privilege the thread keeps the normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
    int step = 0, exceptions = 0;
    std::unique_lock<std::mutex> lock(fLock);
    for (;;)
    {
        fWake.wait_for(lock, kCleanupInterval, [this] { return fStop || fRequested; });
        if (fStop)
            break;
        bool requested = fRequested;
        fRequested = false;
        lock.unlock();
        try
        {
            fMemory->Items.CleanupPools();
            if (requested)
            {
                Sweep();
                step = 0;
            }
            else
            {
                switch (++step)
                {
                case 1: case 3: fMemory->Committed.Cleanup(); break;
                case 2: case 4: fMemory->Physical.Cleanup(); break;
                default:
                    fMemory->Chunks.ReleaseCachedChunks();
                    fMemory->Items.ReleaseCachedLarge();
                    step = 0; // physical memory is never active here
                    break;
                }
            }
        }
        catch (...)
        {
            ++exceptions;
        }
        lock.lock();
        if (requested)
        {
            fSweepDone = true;
            fDone.notify_all();
        }
        if (exceptions > kCleanupExceptionLimit)
            break;
    }
    fTerminated = true;
    fDone.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Hook library

void* ResolveInLibrary(void* library, const char* name) { return dlsym(library, name); }

// A library may change the floating-point control state when it loads; keep ours.
void* LoadLibraryKeepingFpu(const char* path, int flags)
{
    uint16_t control;
    uint32_t mxcsr;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    void* library = dlopen(path, flags);
    __asm__ volatile("fldcw %0" : : "m"(control));
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
    return library;
}

std::string ReplaceExtension(const std::string& path, const char* suffix)
{
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot) + suffix;
    return path + suffix;
}

void LoadHooks(TqmProcessMemory& memory)
{
    void* library = LoadLibraryKeepingFpu(kHookModuleName, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
    {
        char program[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
        std::string programPath = length > 0 ? std::string(program, size_t(length)) : std::string();
        Dl_info info{};
        std::string modulePath;
        if (dladdr(reinterpret_cast<void*>(&qmFillMemoryManagerEntries), &info) && info.dli_fname)
            modulePath = info.dli_fname;
        for (const std::string& candidate : qmMemoryHookCandidates(programPath, modulePath, getenv(kHookVariable)))
            if ((library = LoadLibraryKeepingFpu(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)))
                break;
    }
    if (!library)
        return;
    if (qmResolveMemoryHooks(memory.Hooks, ResolveInLibrary, library))
        memory.HookLibrary = library;
    else
        dlclose(library); // incomplete: the plain entries serve
}

// ---------------------------------------------------------------------------------------------
// Manager start and stop

void* MapZeroed(size_t size, int protection)
{
    void* mapping = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

void StopCleanupAtExit()
{
    if (TqmProcessMemory* memory = __atomic_load_n(&gMemory, __ATOMIC_ACQUIRE))
        memory->Cleaner.Stop();
}

void StartManager()
{
    qmllLockedFuncsStart();
    qmllFastMoveStart();
    qmllFastFillCharStart();
    void* place = MapZeroed(sizeof(TqmProcessMemory), PROT_READ | PROT_WRITE);
    void* areas = MapZeroed(sizeof(TqmBlockManagerAreas), PROT_READ | PROT_WRITE);
    void* zero = MapZeroed(kZeroBlockSize, PROT_READ);
    auto* memory = place ? new (place) TqmProcessMemory : nullptr;
    bool chunks = memory && areas && zero && memory->Chunks.Start();
    if (chunks)
    {
        memory->Areas = static_cast<TqmBlockManagerAreas*>(areas);
        memory->Committed.Start(memory->Chunks, *memory->Areas, TqmBlockManager::Kind::Committed);
        memory->Physical.Start(memory->Chunks, *memory->Areas, TqmBlockManager::Kind::Physical);
    }
    if (!chunks || !memory->Items.Start(memory->Committed))
    {
        if (chunks)
            memory->Chunks.Stop();
        if (memory)
            memory->~TqmProcessMemory();
        for (auto [pointer, size] : {std::pair{place, sizeof(TqmProcessMemory)},
                                     std::pair{areas, sizeof(TqmBlockManagerAreas)}, std::pair{zero, kZeroBlockSize}})
            if (pointer)
                munmap(pointer, size);
        qmllFastFillCharStop();
        qmllFastMoveStop();
        qmllLockedFuncsStop();
        throw EOutOfMemory(u"Out of memory");
    }
    memory->ZeroBlock = zero;
    memory->Items.EnableThreadCaches();
    LoadHooks(*memory);
    TqmMemoryManagerTable& table = gTable;
    qmFillMemoryManagerEntries(table, memory->HookLibrary ? &memory->Hooks : nullptr);
    for (int code = 0; code < qmBlockClassCount; ++code)
    {
        table.BlockPoolCommitted[code] = reinterpret_cast<uintptr_t>(&memory->Committed.Class(code));
        table.BlockPoolPhysical[code] = reinterpret_cast<uintptr_t>(&memory->Physical.Class(code));
    }
    table.ZeroBlock = zero;
    table.PressureCommitted = memory->Chunks.PressureCommitted();
    table.PressurePhysical = memory->Chunks.PressurePhysical();
    table.ItemManagerOptions = &memory->ItemOptions;
    memory->Chunks.SetCleanupRequest([](void*) { PlainCleanupRequest(); }, nullptr);
    memory->Cleaner.Start(*memory);
    __atomic_store_n(&gMemory, memory, __ATOMIC_RELEASE);
    __atomic_store_n(&qmMemoryManagerSection.Table, &gTable, __ATOMIC_RELEASE);
    __atomic_store_n(&qmMemoryManagerSection.Ready, 1u, __ATOMIC_RELEASE);
    if (!gExitHandlerSet)
    {
        gExitHandlerSet = true;
        atexit(StopCleanupAtExit);
    }
}

void StopManager()
{
    TqmProcessMemory* memory = __atomic_exchange_n(&gMemory, nullptr, __ATOMIC_ACQ_REL);
    // A later module builds a new table.
    __atomic_store_n(&qmMemoryManagerSection.Ready, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&qmMemoryManagerSection.Table, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&qmMemoryManagerSection.Claimed, 0u, __ATOMIC_RELEASE);
    if (!memory)
        return;
    memory->Cleaner.Stop();
    if (memory->HookLibrary)
        dlclose(memory->HookLibrary);
    munmap(memory->ZeroBlock, kZeroBlockSize);
    memory->Items.Stop();
    memory->Physical.Stop();
    memory->Committed.Stop();
    memory->Chunks.Stop();
    munmap(memory->Areas, sizeof(TqmBlockManagerAreas));
    memory->~TqmProcessMemory();
    munmap(memory, sizeof(TqmProcessMemory));
    qmllFastFillCharStop();
    qmllFastMoveStop();
    qmllLockedFuncsStop();
}

void Attach() { gAttachments.Start(StartManager); }
void Detach() { gAttachments.Stop(StopManager); }

} // namespace

// ---------------------------------------------------------------------------------------------

bool qmResolveMemoryHooks(TqmMemoryHooks& hooks, void* (*resolve)(void* context, const char* name), void* context)
{
    TqmMemoryHooks found{};
    bool complete = true;
    auto take = [&](auto& slot, const char* name) {
        void* address = resolve(context, name);
        complete = complete && address;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    take(found.BeforeGetMem, "BeforeGetMem");
    take(found.AfterGetMem, "AfterGetMem");
    take(found.BeforeFreeMem, "BeforeFreeMem");
    take(found.BeforeReallocMem, "BeforeReallocMem");
    take(found.AfterReallocMem, "AfterReallocMem");
    take(found.BeforeGetAllocSize, "BeforeGetAllocSize");
    take(found.AfterGetAllocSize, "AfterGetAllocSize");
    take(found.AfterBlockPoolCommittedAlloc, "AfterBlockPoolCommittedAlloc");
    take(found.BeforeBlockPoolCommittedDispose, "BeforeBlockPoolCommittedDispose");
    take(found.AfterBlockPoolCommittedLargeAlloc, "AfterBlockPoolCommittedLargeAlloc");
    take(found.BeforeBlockPoolCommittedLargeDispose, "BeforeBlockPoolCommittedLargeDispose");
    take(found.AfterBlockPoolPhysicalAlloc, "AfterBlockPoolPhysicalAlloc");
    take(found.BeforeBlockPoolPhysicalDispose, "BeforeBlockPoolPhysicalDispose");
    take(found.BeforeGetPool, "BeforeGetPool");
    take(found.AfterMemoryPoolAlloc, "AfterMemoryPoolAlloc");
    take(found.BeforeMemoryPoolDispose, "BeforeMemoryPoolDispose");
    if (complete)
        hooks = found;
    return complete;
}

std::vector<std::string> qmMemoryHookCandidates(const std::string& programPath, const std::string& modulePath,
                                                const char* environmentValue)
{
    std::vector<std::string> candidates;
    auto add = [&](std::string path) {
        if (!path.empty() && path.size() < PATH_MAX)
            for (const std::string& known : candidates)
                if (known == path)
                    return;
        if (!path.empty() && path.size() < PATH_MAX)
            candidates.push_back(std::move(path));
    };
    if (!programPath.empty())
        add(ReplaceExtension(programPath, kHookSuffix));
    if (!modulePath.empty())
        add(ReplaceExtension(modulePath, kHookSuffix));
    if (environmentValue)
        add(environmentValue);
    return candidates;
}

void qmFillMemoryManagerEntries(TqmMemoryManagerTable& table, const TqmMemoryHooks* hooks)
{
    const bool hooked = hooks != nullptr;
    if (hooked)
        gHooks = *hooks;
    table.GetMem = hooked ? HookedGetMem : PlainGetMem;
    table.FreeMem = hooked ? HookedFreeMem : PlainFreeMem;
    table.ReallocMem = hooked ? HookedReallocMem : PlainReallocMem;
    table.GetPool = hooked ? HookedGetPool : PlainGetPool;
    table.GetAllocSize = hooked ? HookedGetAllocSize : PlainGetAllocSize;
    table.GetHeapStatus = PlainGetHeapStatus;
    table.BlockPoolCommittedAlloc = hooked ? HookedBlockPoolCommittedAlloc : PlainBlockPoolAlloc;
    table.BlockPoolCommittedDispose = hooked ? HookedBlockPoolCommittedDispose : PlainBlockPoolDispose;
    table.BlockPoolPhysicalAlloc = hooked ? HookedBlockPoolPhysicalAlloc : PlainBlockPoolAlloc;
    table.BlockPoolPhysicalDispose = hooked ? HookedBlockPoolPhysicalDispose : PlainBlockPoolDispose;
    table.MemoryPoolAlloc = hooked ? HookedMemoryPoolAlloc : PlainMemoryPoolAlloc;
    table.MemoryPoolDispose = hooked ? HookedMemoryPoolDispose : PlainMemoryPoolDispose;
    table.PhysicalMemoryAvailable = 0;
    table.PhysicalMemoryActive = 0;
    table.MapableBlockAlloc = PlainMapableBlockAlloc;
    table.MapableBlockFree = PlainMapableBlockFree;
    table.MapableBlockMap = PlainMapableBlockMap;
    table.MapableBlockUnmap = PlainMapableBlockUnmap;
    table.Attach = Attach;
    table.Detach = Detach;
    table.MapRun = nullptr;
    table.UnmapRun = nullptr;
    table.CleanupRequest = PlainCleanupRequest;
    table.ForceReleaseAdvice = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Modules

void TqmMemoryManagerModule::Start()
{
    Lifetime.Start([this] {
        qmllLockedFuncsStart();
        qmllFastFillCharStart();
        TqmMemoryManagerSection& section = qmMemoryManagerSection;
        for (;;)
        {
            uint32_t unclaimed = 0;
            bool builder = __atomic_compare_exchange_n(&section.Claimed, &unclaimed, 1u, false, __ATOMIC_ACQ_REL,
                                                       __ATOMIC_ACQUIRE);
            if (builder || __atomic_load_n(&section.Ready, __ATOMIC_ACQUIRE) == 1)
            {
                try
                {
                    Attach(); // the builder's attachment starts the manager, which publishes the table
                }
                catch (...)
                {
                    if (builder)
                        __atomic_store_n(&section.Claimed, 0u, __ATOMIC_RELEASE);
                    qmllFastFillCharStop();
                    qmllLockedFuncsStop();
                    throw;
                }
                BuiltTable = builder;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // another module is publishing it
        }
        // Stable while this module holds its attachment.
        Table = *__atomic_load_n(&section.Table, __ATOMIC_ACQUIRE);
        __atomic_store_n(&Ready, 1u, __ATOMIC_RELEASE);
    });
}

void TqmMemoryManagerModule::Stop()
{
    Lifetime.Stop([this] {
        __atomic_store_n(&Ready, 0u, __ATOMIC_RELEASE);
        Table.Detach();
        Table = TqmMemoryManagerTable{};
        BuiltTable = false;
        qmllFastFillCharStop();
        qmllLockedFuncsStop();
    });
}

void qmllMemoryManagerStart() { qmMemoryManagerModule.Start(); }
void qmllMemoryManagerStop() { qmMemoryManagerModule.Stop(); }

int32_t qmMemoryManagerAttachments() { return gAttachments.Count(); }

void qmMemorySetCommitLimit(size_t bytes)
{
    qmMemoryManager();
    Memory().Chunks.Account().SetLimit(bytes);
}

size_t qmMemoryCommitted()
{
    qmMemoryManager();
    return Memory().Chunks.Account().Committed();
}

TqmMemoryManagerParts qmMemoryManagerParts()
{
    TqmProcessMemory* memory = __atomic_load_n(&gMemory, __ATOMIC_ACQUIRE);
    if (!memory)
        return {};
    return {&memory->Chunks, &memory->Committed, &memory->Physical, &memory->Items};
}

} // namespace qm
