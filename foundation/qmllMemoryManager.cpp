/*
 * Forwards the engine's memory calls through a table of function pointers and turns failure
 * answers into exceptions. The wrappers get the table from Table(), which starts the provider on
 * first use; starts, stops and table exchanges are serialized by gStartLock, while the usual path
 * only loads an atomic pointer. The object bases build on this: TqmObject takes its storage from
 * the table, TqmInterfacedObject adds a reference count with an optional keep-alive reference, and
 * tracked objects hand out monitors that can outlive them and tell whether they still exist.
 */
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllLifetimeMonitorRef.h"

#include "platform/Exceptions.h"

#include <cstring>
#include <mutex>
#include <typeinfo>

namespace qm
{

void qmRaiseOutOfMemory()
{
    throw EOutOfMemory(u"Out of memory");
}

void qmRaiseInvalidPointer()
{
    throw EInvalidPointer(u"Invalid pointer operation");
}

// ---------------------------------------------------------------------------------------------------
// Start, stop and the table in use

namespace
{

std::mutex gStartLock;
int gStartCount = 0;
// The provider's own table, kept apart from gTable so that Attach and Detach go to the provider
// even while another table is installed.
const TqmMemoryManagerTable* gProviderTable = nullptr;
std::atomic<const TqmMemoryManagerTable*> gTable{nullptr};

// The caller must hold gStartLock. The table is published only after Attach, so no thread can
// allocate through it earlier, and a table installed before the first start is kept.
const TqmMemoryManagerTable* StartLocked()
{
    if (gStartCount++ == 0)
    {
        if (!gProviderTable) gProviderTable = &qmMemoryManagerProvider();
        if (gProviderTable->Attach) gProviderTable->Attach();
        if (!gTable.load()) gTable.store(gProviderTable);
    }
    return gTable.load();
}

// The table the wrappers call; the first use starts the manager for the rest of the process.
inline const TqmMemoryManagerTable& Table()
{
    const TqmMemoryManagerTable* t = gTable.load(std::memory_order_acquire);
    if (t) [[likely]]
        return *t;
    std::lock_guard lock(gStartLock);
    // Another thread may have published a table while this one waited for the lock. Only if there
    // is still none does this count as a start, and since no stop matches it, later start and stop
    // pairs cannot bring the count to 0.
    t = gTable.load();
    return t ? *t : *StartLocked();
}

} // namespace

void qmStartMemoryManager()
{
    std::lock_guard lock(gStartLock);
    StartLocked();
}

// Surplus stops are ignored. The last one detaches the provider but leaves gTable set.
void qmStopMemoryManager()
{
    std::lock_guard lock(gStartLock);
    if (gStartCount == 0 || --gStartCount != 0) return;
    if (gProviderTable->Detach) gProviderTable->Detach();
}

// Null selects the provider's table. The result is the table used before, which is null if there
// was none yet. Blocks are freed through the table in use at that moment, so a new table must
// accept blocks handed out by the one it replaces.
const TqmMemoryManagerTable* qmExchangeMemoryManagerTable(const TqmMemoryManagerTable* aTable)
{
    std::lock_guard lock(gStartLock);
    if (!aTable)
    {
        if (!gProviderTable) gProviderTable = &qmMemoryManagerProvider();
        aTable = gProviderTable;
    }
    return gTable.exchange(aTable);
}

// ---------------------------------------------------------------------------------------------------
// Memory blocks

void* qmGetMem(size_t aSize)
{
    // Size 0 yields null without asking the manager, so null from here never means failure;
    // qmFreeMem accepts it in turn.
    if (aSize == 0) return nullptr;
    void* p = Table().GetMem(aSize);
    if (!p) qmRaiseOutOfMemory();
    return p;
}

void* qmAllocMem(size_t aSize)
{
    void* p = qmGetMem(aSize);
    if (p) std::memset(p, 0, aSize);
    return p;
}

void qmFreeMem(void* aPointer)
{
    // FreeMem and MemoryPoolDispose answer 0 for success, whereas the block functions below answer
    // true for success.
    if (aPointer && Table().FreeMem(aPointer) != 0) qmRaiseInvalidPointer();
}

void* qmResizeMem(void* aPointer, size_t aNewSize)
{
    void* p = Table().ReallocMem(aPointer, aNewSize);
    if (!p) qmRaiseOutOfMemory();
    return p;
}

// ---------------------------------------------------------------------------------------------------
// Pools

void* TqmMemoryPool::Alloc() const
{
    void* p = Table().MemoryPoolAlloc(fHandle);
    if (!p) qmRaiseOutOfMemory();
    return p;
}

void TqmMemoryPool::DisposeDirect(void* aItem) const
{
    if (aItem && Table().MemoryPoolDispose(fHandle, aItem) != 0) qmRaiseInvalidPointer();
}

TqmMemoryPool qmGetPool(size_t aItemSize)
{
    return TqmMemoryPool(Table().GetPool(aItemSize));
}

TqmBlockPool qmCommittedBlockPool(TqmBlockSizeAll aSize)
{
    // The flag travels with the handle, because it later decides which pair of table functions the
    // handle is given to.
    return {Table().CommittedBlockPools[aSize], false};
}

TqmBlockPool qmPhysicalBlockPool(TqmBlockSizeAll aSize)
{
    return {Table().PhysicalBlockPools[aSize], true};
}

const void* qmZeroBlock()
{
    return Table().ZeroBlock;
}

void* qmBlockPoolAlloc(TqmBlockPool aPool)
{
    const TqmMemoryManagerTable& t = Table();
    auto alloc = aPool.Physical ? t.PhysicalBlockPoolAlloc : t.CommittedBlockPoolAlloc;
    // A table without this kind of pool, or with a null handle for the size, ends in the same
    // out-of-memory error as a failed allocation.
    void* p = alloc && aPool.Handle ? alloc(aPool.Handle) : nullptr;
    if (!p) qmRaiseOutOfMemory();
    return p;
}

void qmBlockPoolDisposeDirect(TqmBlockPool aPool, void* aBlock)
{
    if (!aBlock) return;
    const TqmMemoryManagerTable& t = Table();
    auto dispose = aPool.Physical ? t.PhysicalBlockPoolDispose : t.CommittedBlockPoolDispose;
    if (!dispose || !dispose(aPool.Handle, aBlock)) qmRaiseInvalidPointer();
}

// ---------------------------------------------------------------------------------------------------
// Mapable blocks

TqmMapableBlockHandle qmAllocMapableBlock(TqmBlockSizeAll aSize)
{
    TqmMapableBlockHandle h = Table().MapableBlockAlloc(aSize);
    // Handle 0 is reserved as the failure answer and is never returned to a caller.
    if (h == 0) qmRaiseOutOfMemory();
    return h;
}

// Fills the whole run or throws. If the third block fails, blocks 1 and 0 are freed and the
// original exception continues; the handles left in aRun are then no longer valid.
void qmAllocMapableBlockRun(TqmBlockSizeAll aSize, TqmMapableBlockRun& aRun)
{
    for (size_t i = 0; i < aRun.size(); ++i)
    {
        try
        {
            aRun[i] = qmAllocMapableBlock(aSize);
        }
        catch (...)
        {
            // Give back what this run took, newest first; a failing free must not hide the error.
            for (size_t j = i; j-- > 0;)
            {
                try
                {
                    qmFreeMapableBlock(aRun[j]);
                }
                catch (...)
                {
                }
            }
            throw;
        }
    }
}

void qmFreeMapableBlock(TqmMapableBlockHandle aHandle)
{
    if (!Table().MapableBlockFree(aHandle)) qmRaiseInvalidPointer();
}

void* qmMapMapableBlock(TqmMapableBlockHandle aHandle)
{
    void* p = Table().MapableBlockMap(aHandle);
    if (!p) qmRaiseOutOfMemory();
    return p;
}

void* qmMapMapableBlockRun(const TqmMapableBlockRun& aRun)
{
    const TqmMemoryManagerTable& t = Table();
    // Mapping a run is optional in the table. Where it is missing, callers get the out-of-memory
    // error and there is no fallback to mapping block by block.
    void* p = t.MapableBlockMapRun ? t.MapableBlockMapRun(aRun.data()) : nullptr;
    if (!p) qmRaiseOutOfMemory();
    return p;
}

void qmUnmapMapableBlock(TqmMapableBlockHandle aHandle, void* aAddress)
{
    if (!Table().MapableBlockUnmap(aHandle, aAddress)) qmRaiseInvalidPointer();
}

void qmUnmapMapableBlockRun(const TqmMapableBlockRun& aRun, void* aAddress)
{
    const TqmMemoryManagerTable& t = Table();
    if (!t.MapableBlockUnmapRun || !t.MapableBlockUnmapRun(aRun.data(), aAddress)) qmRaiseInvalidPointer();
}

// ---------------------------------------------------------------------------------------------------
// Status

bool qmPhysicalMemoryAvailable()
{
    return Table().PhysicalMemoryAvailable;
}

bool qmPhysicalMemoryActive()
{
    return Table().PhysicalMemoryActive;
}

void qmRequestMemoryCleanup()
{
    if (auto cleanup = Table().CleanupRequest) cleanup();
}

bool qmMemoryForceReleaseAllocated()
{
    auto advice = Table().ReleaseAdvice;
    return advice && advice();
}

// Either word being nonzero counts as pressure, and a missing word counts as none. The relaxed
// loads make this a hint that orders no other memory access.
bool qmMemoryUnderPressure()
{
    const TqmMemoryManagerTable& t = Table();
    return (t.PressureWord1 && t.PressureWord1->load(std::memory_order_relaxed) != 0) ||
           (t.PressureWord2 && t.PressureWord2->load(std::memory_order_relaxed) != 0);
}

// ---------------------------------------------------------------------------------------------------
// Object bases

void* TqmObject::operator new(size_t aSize)
{
    // A size of 0 is raised to 1 because qmGetMem would answer null for it, and operator new must
    // return storage or throw.
    return qmGetMem(aSize ? aSize : 1);
}

void TqmObject::operator delete(void* aPointer) noexcept
{
    // The manager's answer is not examined: a destructor path cannot report it.
    if (aPointer) Table().FreeMem(aPointer);
}

// One reference guards the construction and is dropped in AfterConstruction; a keep-alive object
// holds a second one until Free. The raw count thus settles at 0, or at 1 with keep-alive, before
// callers add theirs.
TqmInterfacedObject::TqmInterfacedObject(bool aKeepAlive)
    : ioRefCount(aKeepAlive ? 2 : 1), ioKeepAlive(aKeepAlive)
{
}

void TqmInterfacedObject::AfterConstruction()
{
    // References taken and dropped by the constructors could not destroy the object; now the count is
    // what the callers hold.
    ioRefCount.fetch_sub(1, std::memory_order_acq_rel);
    TqmObject::AfterConstruction();
}

void TqmInterfacedObject::BeforeDestruction()
{
    // Destroying an object that is still referenced raises an error here, before the destructors
    // run.
    if (RefCount() != 0) qmRaiseInvalidPointer();
    TqmObject::BeforeDestruction();
}

// The result leaves out the keep-alive reference: the first caller of a keep-alive object moves
// the raw count from 1 to 2 and gets 1.
int32_t TqmInterfacedObject::_AddRef()
{
    return ioRefCount.fetch_add(1, std::memory_order_relaxed) + 1 -
           (ioKeepAlive.load(std::memory_order_relaxed) ? 1 : 0);
}

int32_t TqmInterfacedObject::_Release()
{
    // Read before the decrement: once it is done another thread may destroy the object.
    int32_t keep = ioKeepAlive.load(std::memory_order_relaxed) ? 1 : 0;
    int32_t n = ioRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0)
    {
        int32_t expected = 0;
        // Code running during destruction may take and drop references and bring the count to 0
        // again; the ioReleased flag lets only the first arrival free the object.
        if (ioReleased.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) qmFree(this);
        return 0;
    }
    // With keep-alive, the last caller's release moves the raw count from 2 to 1 and returns 0,
    // though the object lives on until Free.
    return n - keep;
}

// Ends the keep-alive state; it destroys the object only if nobody else holds it. Otherwise the
// last _Release does so later.
void TqmInterfacedObject::Free(TqmInterfacedObject* aObject)
{
    if (!aObject) return;
    // This temporary reference keeps the object valid through the call, and its release at the end
    // of scope is what may destroy the object. An object without keep-alive and with count 0 goes
    // to 1 and back to 0, and so is freed here too.
    TqmIntf<IInterface> self(aObject);
    // The exchange lets only one of several calls see true, so the keep-alive reference is dropped
    // once.
    if (aObject->ioKeepAlive.exchange(false, std::memory_order_acq_rel))
    {
        try
        {
            aObject->BeforeKeepAliveRelease();
        }
        catch (...)
        {
            // Still kept alive, as before the call.
            aObject->ioKeepAlive.store(true, std::memory_order_release);
            throw;
        }
        // Drop the keep-alive reference; the temporary one still holds the object.
        aObject->ioRefCount.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// ---------------------------------------------------------------------------------------------------
// Lifetime monitors

bool TqmLifetimeMonitor::IsAlive()
{
    return !ltmIsDead.load(std::memory_order_acquire) &&
           ltmObjectRefCount.load(std::memory_order_acquire) > 0;
}

void TqmLifetimeMonitor::Dead()
{
    ltmIsDead.store(true, std::memory_order_release);
}

// Two counts move together: ltmObjectRefCount mirrors the references to the tracked object, while
// _AddRef keeps the monitor itself in existence for as long.
int32_t TqmLifetimeMonitor::ObjectAddRef()
{
    ltmObjectRefCount.fetch_add(1, std::memory_order_acq_rel);
    return _AddRef();
}

int32_t TqmLifetimeMonitor::ObjectRelease()
{
    // The mirror count goes first, because _Release may destroy this monitor.
    ltmObjectRefCount.fetch_sub(1, std::memory_order_acq_rel);
    return _Release();
}

TqmIntf<IqmLifetimeMonitorObject> qmCreateLifetimeMonitor()
{
    return TqmIntf<IqmLifetimeMonitorObject>(qmNew<TqmLifetimeMonitor>());
}

TqmIntf<IqmLifetimeMonitorRef> qmLifetimeMonitorRef(IqmLifetimeMonitorObject* aMonitor)
{
    // A monitor made above needs no search of its class tree (every cursor proxy asks for two).
    if (aMonitor && typeid(*aMonitor) == typeid(TqmLifetimeMonitor))
        return TqmIntf<IqmLifetimeMonitorRef>(static_cast<TqmLifetimeMonitor*>(aMonitor));
    return qmQueryInterface<IqmLifetimeMonitorRef>(aMonitor);
}

TqmLifetimeTrackedObject::~TqmLifetimeTrackedObject()
{
    // Adopt takes over the reference that GetLifetimeMonitor detached into the field, and the
    // temporary releases it at once. The monitor survives if others still hold references to it.
    TqmIntf<IqmLifetimeMonitorObject>::Adopt(ltoLifetimeMonitor.exchange(nullptr));
}

// The monitor is created on the first request, so objects that are never asked carry only a null
// pointer. Competing threads may each build one, but a single swap decides which is installed and
// all of them return that one.
TqmIntf<IqmLifetimeMonitorRef> TqmLifetimeTrackedObject::GetLifetimeMonitor()
{
    IqmLifetimeMonitorObject* installed = ltoLifetimeMonitor.load(std::memory_order_acquire);
    if (!installed)
    {
        TqmIntf<IqmLifetimeMonitorObject> candidate = qmCreateLifetimeMonitor();
        if (ltoLifetimeMonitor.compare_exchange_strong(installed, candidate.get(), std::memory_order_acq_rel))
            installed = candidate.Detach();
        // Otherwise another thread won; installed holds its monitor and the candidate goes away.
    }
    return qmLifetimeMonitorRef(installed);
}

void TqmLifetimeTrackedObject::BeforeDestruction()
{
    // The monitor is marked dead before the destructors run, so its holders see the object as gone
    // before it is taken apart.
    if (IqmLifetimeMonitorObject* monitor = ltoLifetimeMonitor.load(std::memory_order_acquire))
        monitor->Dead();
    TqmObject::BeforeDestruction();
}

} // namespace qm
