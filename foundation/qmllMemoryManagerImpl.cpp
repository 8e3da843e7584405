/*
 * Serves the process-wide memory table from a manager that is started by the first attachment and
 * torn down by the last. StartManager maps the state, starts chunks, then block managers, then
 * items, fills gTable and publishes the state through gMemory; StopManager unpublishes it first
 * and dismantles the layers in reverse. Table entries fetch gMemory on entry and report failure
 * while it is null. A cleanup thread works on the same state through its own pointer. An optional
 * hook library can be wrapped around part of the entries, a choice made once per start.
 */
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

namespace qm
{

namespace
{

using namespace mm;

constexpr auto kCleanupInterval = std::chrono::milliseconds(500);
constexpr auto kCleanupRequestWait = std::chrono::milliseconds(10000);
// The count is compared with > after each pass, so ten failed passes are tolerated and the
// eleventh ends the thread.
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
    // Must run once the block and item managers are started, because the new thread may work on
    // them after its first 500 ms wait.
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
    // Initially true, so a Request made before Start returns at once instead of waiting for a
    // thread that does not exist.
    bool fTerminated = true;
    std::thread fThread;
    std::thread::id fThreadId;
};

// Everything that lives from one start of the manager to the matching stop. It is constructed in
// pages mapped for it and destroyed by an explicit destructor call, so Cleaner must have been
// joined by then: destroying a std::thread that is still joinable terminates the process.
struct TqmProcessMemory
{
    TqmChunkManager Chunks;
    TqmBlockManager Committed;
    TqmBlockManager Physical;
    TqmItemManager Items;
    TqmBlockManagerAreas* Areas = nullptr;
    void* ZeroBlock = nullptr;
    // Handle kept for the dlclose in StopManager; null means that the plain entries are in the
    // table.
    void* HookLibrary = nullptr;
    TqmMemoryHooks Hooks{};
    TqmCleanupThread Cleaner;
};

// Null while the manager is stopped. StartManager stores it last with release order and readers
// load it with acquire order, so a thread that sees the pointer also sees the finished managers
// behind it.
TqmProcessMemory* gMemory = nullptr;
TqmMemoryManagerTable gTable{}; // the process's table; each start fills in what needs the manager
TqmUnitLifetime gAttachments;
TqmMemoryHooks gHooks{}; // what the hooked entries call
bool gExitHandlerSet = false;
size_t gCommitLimit = 0; // kept across restarts of the manager

inline TqmProcessMemory* Memory()
{
    return __atomic_load_n(&gMemory, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------------------------------------
// Plain entries. While the manager is stopped they answer as a manager without memory.

void* PlainGetMem(size_t size)
{
    TqmProcessMemory* memory = Memory();
    return memory ? memory->Items.GetMem(size) : nullptr;
}

// Answers 1 while the manager is stopped, the same result as for an unknown block, which the
// caller must treat as a refused free.
int32_t PlainFreeMem(void* address)
{
    TqmProcessMemory* memory = Memory();
    return memory ? memory->Items.FreeMem(address) : 1;
}

void* PlainReallocMem(void* address, size_t size)
{
    TqmProcessMemory* memory = Memory();
    return memory ? memory->Items.ReallocMem(address, size) : nullptr;
}

// Goes through a static function and does not look at gMemory, so a pool handle can be asked for
// before the first start.
uintptr_t PlainGetPool(size_t itemSize)
{
    return TqmItemManager::GetPool(itemSize);
}
size_t PlainGetAllocSize(void*)
{
    return 0;
}

// Fields not assigned below stay 0. The counters are read one after another without a common lock,
// so under concurrent allocation the figures need not match each other exactly.
void PlainGetHeapStatus(TqmHeapStatus& status)
{
    status = TqmHeapStatus{};
    TqmProcessMemory* memory = Memory();
    if (!memory) return;
    TqmItemCounters& counters = memory->Items.Counters();
    size_t reserved = memory->Chunks.ReservedBytes() + __atomic_load_n(&counters.Reserved, __ATOMIC_RELAXED);
    size_t committed = memory->Chunks.Account().Committed();
    status.TotalAddrSpace = reserved;
    // Both values are unsigned, so a plain subtraction would wrap. With 8 MB reserved and 10 MB
    // committed the result is 0, not a huge number.
    status.TotalUncommitted = reserved > committed ? reserved - committed : 0;
    status.TotalCommitted = committed;
    status.TotalAllocated = __atomic_load_n(&counters.Allocated, __ATOMIC_RELAXED);
    status.Overhead = __atomic_load_n(&counters.Header, __ATOMIC_RELAXED);
}

// A block pool handle is the address of a class object inside a block manager, as StartManager
// writes it into the table. It points into TqmProcessMemory and dies with it.
TqmBlockClass* PoolClass(uintptr_t pool)
{
    return reinterpret_cast<TqmBlockClass*>(pool);
}

// Serves committed and physical pools alike, since the class names its own manager and size code.
// Memory() is tested before the class is read, because after a stop the handle points into
// unmapped memory.
void* PlainBlockPoolAlloc(uintptr_t pool)
{
    TqmBlockClass* cls = PoolClass(pool);
    return cls && Memory() ? cls->Manager->AllocateBlock(cls->SizeCode) : nullptr;
}

bool PlainBlockPoolDispose(uintptr_t pool, void* block)
{
    TqmBlockClass* cls = PoolClass(pool);
    // A block goes back only to the pool of its own size.
    return cls && Memory() && cls->Manager->BlockSizeCode(block) == cls->SizeCode &&
           cls->Manager->FreeBlock(block);
}

void* PlainMemoryPoolAlloc(uintptr_t pool)
{
    TqmProcessMemory* memory = Memory();
    return memory ? memory->Items.PoolAlloc(pool) : nullptr;
}

int32_t PlainMemoryPoolDispose(uintptr_t pool, void* item)
{
    TqmProcessMemory* memory = Memory();
    return memory && item ? memory->Items.PoolDispose(pool, item) : 1;
}

// A mapable block is a block of the committed block manager. Its 32-bit handle is the block's
// page number within the arena (never 0: the first chunk is never used), checked against the
// block manager on every use, so a stale or made-up handle finds nothing.
void* MapableBlockOf(TqmMapableBlockHandle handle)
{
    TqmProcessMemory* memory = Memory();
    // The upper bound is the number of 4 KB pages in the arena, so a larger handle is turned away
    // before an address beyond the arena is formed. A negative size code below means that the
    // block manager knows no block at that address.
    if (!memory || handle == 0 || handle >= (uint64_t(qmChunkCount) << (qmChunkShift - 12))) return nullptr;
    void* block = memory->Chunks.Base() + (size_t(handle) << 12);
    return memory->Committed.BlockSizeCode(block) >= 0 ? block : nullptr;
}

// The handle is the distance from the arena base in 4 KB pages. A block 0x30000 bytes above the
// base gets handle 0x30, and MapableBlockOf shifts it left by 12 to reach the same address again.
// 0 stands for failure.
TqmMapableBlockHandle PlainMapableBlockAlloc(TqmBlockSizeAll size)
{
    TqmProcessMemory* memory = Memory();
    void* block = memory ? memory->Committed.AllocateBlock(int(size)) : nullptr;
    return block ? TqmMapableBlockHandle((static_cast<char*>(block) - memory->Chunks.Base()) >> 12) : 0;
}

// Memory() can be used unchecked here because a block was found, which needs a running manager;
// the caller must hold its attachment across the call.
bool PlainMapableBlockFree(TqmMapableBlockHandle handle)
{
    void* block = MapableBlockOf(handle);
    return block && Memory()->Committed.FreeBlock(block);
}

void* PlainMapableBlockMap(TqmMapableBlockHandle handle)
{
    return MapableBlockOf(handle);
}

// Mapping hands out the block's own address, so there is nothing to undo: the call just confirms
// that handle and address belong together. The block stays allocated until PlainMapableBlockFree.
bool PlainMapableBlockUnmap(TqmMapableBlockHandle handle, void* address)
{
    return address && MapableBlockOf(handle) == address;
}

// Blocks the caller until the sweep is done or the wait in Request runs out. The flush has to
// happen on the calling thread, since it is that thread's cache which is emptied.
void PlainCleanupRequest()
{
    if (TqmProcessMemory* memory = Memory())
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
    // The hook gets the address of the size and may change it. If it turns 100 into 116, the
    // manager allocates 116 bytes and AfterGetMem is told 116; that second hook may in turn
    // replace the pointer the caller receives, and it also runs when the result is null.
    gHooks.BeforeGetMem(&size);
    void* result = PlainGetMem(size);
    gHooks.AfterGetMem(size, &result);
    return result;
}

int32_t HookedFreeMem(void* address)
{
    // The hook may replace the address, which lets a library that shifted the pointer in
    // AfterGetMem shift it back before the manager looks the block up.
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
    // Block pool hooks get the block by value and so cannot exchange it, unlike the item pool
    // hooks. This one is also called with null after a failed allocation, while the dispose hook
    // is skipped for null.
    gHooks.AfterBlockPoolCommittedAlloc(block);
    return block;
}

bool HookedBlockPoolCommittedDispose(uintptr_t pool, void* block)
{
    if (block) gHooks.BeforeBlockPoolCommittedDispose(block);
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
    if (block) gHooks.BeforeBlockPoolPhysicalDispose(block);
    return PlainBlockPoolDispose(pool, block);
}

void* HookedMemoryPoolAlloc(uintptr_t pool)
{
    void* item = PlainMemoryPoolAlloc(pool);
    gHooks.AfterMemoryPoolAlloc(pool, &item);
    return item;
}

int32_t HookedMemoryPoolDispose(uintptr_t pool, void* item)
{
    if (item) gHooks.BeforeMemoryPoolDispose(&item);
    return PlainMemoryPoolDispose(pool, item);
}

// ---------------------------------------------------------------------------------------------
// Cleanup thread

void TqmCleanupThread::Start(TqmProcessMemory& memory)
{
    fMemory = &memory;
    // Set before the thread exists, because Run reads these flags from its first wait on.
    fStop = fRequested = fSweepDone = false;
    fTerminated = false;
    fThread = std::thread([this] { Run(); });
    fThreadId = fThread.get_id();
}

// Must be called from another thread, as it joins. A pass in progress is finished first. A second
// call finds nothing to join and returns, which happens when the exit handler has run before
// StopManager.
void TqmCleanupThread::Stop()
{
    if (!fThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Changed under the lock so that the thread cannot test the flag, miss the change and then
        // fall asleep past the notification.
        fStop = true;
    }
    fWake.notify_all();
    fThread.join();
}

void TqmCleanupThread::Request()
{
    if (std::this_thread::get_id() == fThreadId) return; // the sweep cannot wait for itself
    std::unique_lock<std::mutex> lock(fLock);
    // A thread that has ended, by Stop or by too many exceptions, will not answer any more, so
    // there is no point in waiting.
    if (fTerminated) return;
    fSweepDone = false;
    fRequested = true;
    fWake.notify_all();
    // The wait releases fLock so the thread can take the request. It ends with the sweep, with the
    // end of the thread, or after 10 s; the caller is not told which.
    fDone.wait_for(lock, kCleanupRequestWait, [this] { return fSweepDone || fTerminated; });
}

// Goes from the top layer down: item pools take their blocks from the committed manager, which
// takes its chunks from Chunks, so what one layer gives up can be released by the next in the same
// round. The second round picks up what became free during the first.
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
        // Returns at once if a stop or request is already pending, otherwise after a wake-up or
        // 500 ms. A timeout with no flag set leads to an ordinary rotation step.
        fWake.wait_for(lock, kCleanupInterval, [this] { return fStop || fRequested; });
        if (fStop) break;
        bool requested = fRequested;
        fRequested = false;
        // The lock is dropped for the cleaning itself, so Request and Stop can set their flags
        // while a long pass runs.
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
                // Passes 1 and 3 clean committed blocks, 2 and 4 physical ones, and the fifth
                // releases cached chunks and large items and starts over. Cached chunks are thus
                // released about every 2.5 s, whereas the item pools above are cleaned on every
                // pass.
                switch (++step)
                {
                case 1:
                case 3:
                    fMemory->Committed.Cleanup();
                    break;
                case 2:
                case 4:
                    fMemory->Physical.Cleanup();
                    break;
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
        // Reached after an exception too, so a failed sweep still wakes its requester instead of
        // leaving it to the 10 s limit.
        if (requested)
        {
            fSweepDone = true;
            fDone.notify_all();
        }
        if (exceptions > kCleanupExceptionLimit) break;
    }
    // Both ways out of the loop arrive here with fLock held, so a waiter in Request sees the flag
    // together with the notification.
    fTerminated = true;
    fDone.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Hook library

void* ResolveInLibrary(void* library, const char* name)
{
    // Adapts dlsym to the resolver signature of qmResolveMemoryHooks, with the library handle as
    // the context.
    return dlsym(library, name);
}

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

// Swaps the extension only when the last dot lies in the file name. "/opt/app/tool.bin" gives
// "/opt/app/tool" plus the suffix, while in "/opt/app.d/tool" the dot belongs to a directory and
// the suffix is appended to the whole path.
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
    // RTLD_NOLOAD finds the library only if the process already has it loaded. The handle still
    // counts as a reference, so the later dlclose is balanced in this case as well.
    void* library = LoadLibraryKeepingFpu(kHookModuleName, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
    {
        char program[PATH_MAX];
        // readlink does not terminate the string, hence the construction from the returned length.
        // A failure gives an empty path, which the candidate list leaves out.
        ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
        std::string programPath = length > 0 ? std::string(program, size_t(length)) : std::string();
        Dl_info info{};
        std::string modulePath;
        if (dladdr(reinterpret_cast<void*>(&qmFillMemoryManagerEntries), &info) && info.dli_fname)
            modulePath = info.dli_fname;
        for (const std::string& candidate :
             qmMemoryHookCandidates(programPath, modulePath, getenv(kHookVariable)))
            if ((library = LoadLibraryKeepingFpu(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!library) return;
    // Hooks are accepted as a complete set or not at all, so the hooked entries can call their
    // pointers without testing them.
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

// Ends just the thread at process exit. The manager stays published and mapped, so code that runs
// later during exit can still allocate and free.
void StopCleanupAtExit()
{
    if (TqmProcessMemory* memory = __atomic_load_n(&gMemory, __ATOMIC_ACQUIRE)) memory->Cleaner.Stop();
}

// Either brings up the whole manager or undoes its steps and raises the out-of-memory error.
// Nothing is visible to other threads through gMemory until the end.
void StartManager()
{
    qmllLockedFuncsStart();
    qmllFastMoveStart();
    qmllFastFillCharStart();
    // Mapped directly from the system, so the manager's own state does not depend on a heap. The
    // zero block is mapped read-only, so a write to it faults.
    void* place = MapZeroed(sizeof(TqmProcessMemory), PROT_READ | PROT_WRITE);
    void* areas = MapZeroed(sizeof(TqmBlockManagerAreas), PROT_READ | PROT_WRITE);
    void* zero = MapZeroed(kZeroBlockSize, PROT_READ);
    auto* memory = place ? new (place) TqmProcessMemory : nullptr;
    // The chain stops at the first missing mapping, so chunks tells whether Chunks was started and
    // therefore has to be stopped again below.
    bool chunks = memory && areas && zero && memory->Chunks.Start();
    if (chunks)
    {
        memory->Areas = static_cast<TqmBlockManagerAreas*>(areas);
        memory->Committed.Start(memory->Chunks, *memory->Areas, TqmBlockManager::Kind::Committed);
        memory->Physical.Start(memory->Chunks, *memory->Areas, TqmBlockManager::Kind::Physical);
    }
    if (!chunks || !memory->Items.Start(memory->Committed))
    {
        if (chunks) memory->Chunks.Stop();
        if (memory) memory->~TqmProcessMemory();
        for (auto [pointer, size] :
             {std::pair{place, sizeof(TqmProcessMemory)}, std::pair{areas, sizeof(TqmBlockManagerAreas)},
              std::pair{zero, kZeroBlockSize}})
            if (pointer) munmap(pointer, size);
        qmllFastFillCharStop();
        qmllFastMoveStop();
        qmllLockedFuncsStop();
        qmRaiseOutOfMemory();
    }
    memory->ZeroBlock = zero;
    memory->Chunks.Account().SetLimit(__atomic_load_n(&gCommitLimit, __ATOMIC_ACQUIRE));
    memory->Items.EnableThreadCaches();
    // Has to come before the table is filled, because that step picks hooked or plain entries
    // according to HookLibrary.
    LoadHooks(*memory);
    TqmMemoryManagerTable& table = gTable;
    // Clears the whole table first, so the pools, the zero block and the pressure words must be
    // set after this call.
    qmFillMemoryManagerEntries(table, memory->HookLibrary ? &memory->Hooks : nullptr);
    for (int code = 0; code < qmBlockClassCount; ++code)
    {
        table.CommittedBlockPools[code] = reinterpret_cast<uintptr_t>(&memory->Committed.Class(code));
        table.PhysicalBlockPools[code] = reinterpret_cast<uintptr_t>(&memory->Physical.Class(code));
    }
    table.ZeroBlock = zero;
    table.PressureWord1 = memory->Chunks.PressureCommitted();
    table.PressureWord2 = memory->Chunks.PressurePhysical();
    // The callback goes through gMemory instead of holding a pointer, so it does nothing while no
    // manager is published.
    memory->Chunks.SetCleanupRequest([](void*) { PlainCleanupRequest(); }, nullptr);
    memory->Cleaner.Start(*memory);
    __atomic_store_n(&gMemory, memory, __ATOMIC_RELEASE);
    // Registered once per process, although the manager may be started many times; the handler
    // looks up whichever manager is current.
    if (!gExitHandlerSet)
    {
        gExitHandlerSet = true;
        atexit(StopCleanupAtExit);
    }
}

void StopManager()
{
    // The exchange hands the state to one caller and makes the plain entries answer as stopped
    // from here on. Callers must already be out of the manager, since its memory is unmapped
    // below.
    TqmProcessMemory* memory = __atomic_exchange_n(&gMemory, nullptr, __ATOMIC_ACQ_REL);
    if (!memory) return;
    // Nothing of the stopped manager may be reached through the table any more.
    qmFillMemoryManagerEntries(gTable, nullptr);
    // Joined before anything is torn down, because the thread reaches the managers through fMemory
    // and would not notice that gMemory is null.
    memory->Cleaner.Stop();
    if (memory->HookLibrary) dlclose(memory->HookLibrary);
    munmap(memory->ZeroBlock, kZeroBlockSize);
    // Reverse of the start order: items rest on committed blocks, and both block managers rest on
    // the chunks.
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

void Attach()
{
    gAttachments.Start(StartManager);
}
void Detach()
{
    gAttachments.Stop(StopManager);
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool qmResolveMemoryHooks(TqmMemoryHooks& hooks, void* (*resolve)(void* context, const char* name),
                          void* context)
{
    // Collected in a local copy, so a library that lacks even one of the 16 names leaves the
    // caller's hooks as they were.
    TqmMemoryHooks found{};
    bool complete = true;
    auto take = [&](auto& slot, const char* name)
    {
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
    if (complete) hooks = found;
    return complete;
}

std::vector<std::string> qmMemoryHookCandidates(const std::string& programPath, const std::string& modulePath,
                                                const char* environmentValue)
{
    std::vector<std::string> candidates;
    // Drops empty paths, paths of PATH_MAX bytes or more, and repeats. When this code is linked
    // into the program itself, program and module path can coincide, and the library is then tried
    // once.
    auto add = [&](std::string path)
    {
        if (!path.empty() && path.size() < PATH_MAX)
            for (const std::string& known : candidates)
                if (known == path) return;
        if (!path.empty() && path.size() < PATH_MAX) candidates.push_back(std::move(path));
    };
    if (!programPath.empty()) add(ReplaceExtension(programPath, kHookSuffix));
    if (!modulePath.empty()) add(ReplaceExtension(modulePath, kHookSuffix));
    if (environmentValue) add(environmentValue);
    return candidates;
}

// Resets every field, then sets the entry points. Pools, zero block and pressure words remain null
// until StartManager adds them. Attach and Detach are set in both variants, so a stopped table can
// be started again.
void qmFillMemoryManagerEntries(TqmMemoryManagerTable& table, const TqmMemoryHooks* hooks)
{
    const bool hooked = hooks != nullptr;
    // Copied to a global because the hooked entries are plain functions with no context argument.
    // It precedes the table change so that no hooked entry is installed before its hooks.
    if (hooked) gHooks = *hooks;
    table = TqmMemoryManagerTable{};
    table.GetMem = hooked ? HookedGetMem : PlainGetMem;
    table.FreeMem = hooked ? HookedFreeMem : PlainFreeMem;
    table.ReallocMem = hooked ? HookedReallocMem : PlainReallocMem;
    table.GetPool = hooked ? HookedGetPool : PlainGetPool;
    table.GetAllocSize = hooked ? HookedGetAllocSize : PlainGetAllocSize;
    table.GetHeapStatus = PlainGetHeapStatus;
    table.CommittedBlockPoolAlloc = hooked ? HookedBlockPoolCommittedAlloc : PlainBlockPoolAlloc;
    table.CommittedBlockPoolDispose = hooked ? HookedBlockPoolCommittedDispose : PlainBlockPoolDispose;
    table.PhysicalBlockPoolAlloc = hooked ? HookedBlockPoolPhysicalAlloc : PlainBlockPoolAlloc;
    table.PhysicalBlockPoolDispose = hooked ? HookedBlockPoolPhysicalDispose : PlainBlockPoolDispose;
    table.MemoryPoolAlloc = hooked ? HookedMemoryPoolAlloc : PlainMemoryPoolAlloc;
    table.MemoryPoolDispose = hooked ? HookedMemoryPoolDispose : PlainMemoryPoolDispose;
    table.PhysicalMemoryAvailable = false; // there are no physical-memory pools here
    table.PhysicalMemoryActive = false;
    table.MapableBlockAlloc = PlainMapableBlockAlloc;
    table.MapableBlockFree = PlainMapableBlockFree;
    table.MapableBlockMap = PlainMapableBlockMap;
    table.MapableBlockUnmap = PlainMapableBlockUnmap;
    table.Attach = Attach;
    table.Detach = Detach;
    table.MapableBlockMapRun = nullptr; // runs are not supported
    table.MapableBlockUnmapRun = nullptr;
    table.CleanupRequest = PlainCleanupRequest;
    table.ReleaseAdvice = nullptr;
}

const TqmMemoryManagerTable& qmMemoryManagerProvider()
{
    // The entries that need no running manager; the first attachment fills in the rest.
    static const bool filled = (qmFillMemoryManagerEntries(gTable, nullptr), true);
    (void)filled;
    return gTable;
}

// ---------------------------------------------------------------------------------------------
// Modules

void TqmMemoryManagerModule::Start()
{
    if (Attached) return;
    const TqmMemoryManagerTable& table = qmMemoryManagerProvider();
    table.Attach();
    Table = table; // stable while this module holds its attachment
    Attached = true;
}

void TqmMemoryManagerModule::Stop()
{
    if (!Attached) return;
    Attached = false;
    // Saved before the table is cleared, as the pointer lives in that table. The call comes last
    // because it may unmap the manager that the copied entries refer to.
    auto detach = Table.Detach;
    Table = TqmMemoryManagerTable{};
    detach();
}

int32_t qmMemoryManagerAttachments()
{
    return gAttachments.Count();
}

// Stores the limit for later starts and, if a manager is running, applies it there at once. It may
// therefore be called before the first start.
void qmMemorySetCommitLimit(size_t bytes)
{
    __atomic_store_n(&gCommitLimit, bytes, __ATOMIC_RELEASE);
    if (TqmProcessMemory* memory = Memory()) memory->Chunks.Account().SetLimit(bytes);
}

size_t qmMemoryCommitted()
{
    TqmProcessMemory* memory = Memory();
    return memory ? memory->Chunks.Account().Committed() : 0;
}

// Hands out pointers into the running manager, or all null when it is stopped. They are valid only
// while the caller keeps the manager attached.
TqmMemoryManagerParts qmMemoryManagerParts()
{
    TqmProcessMemory* memory = __atomic_load_n(&gMemory, __ATOMIC_ACQUIRE);
    if (!memory) return {};
    return {&memory->Chunks, &memory->Committed, &memory->Physical, &memory->Items};
}

} // namespace qm
