#pragma once
// The engine's face of its memory manager: the manager table (the one seam through which the manager
// is plugged in), the allocation wrappers that turn a failed manager call into the runtime's
// out-of-memory or invalid-pointer error, the object bases whose instances live in manager memory,
// reference-counted interfaces, lifetime monitors and qmFreeAndNil.

#include "foundation/qmllTypes.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Runtime errors

// The runtime's out-of-memory error (EOutOfMemory "Out of memory").
[[noreturn]] void qmRaiseOutOfMemory();
// The runtime's invalid-pointer error (EInvalidPointer "Invalid pointer operation").
[[noreturn]] void qmRaiseInvalidPointer();

// ---------------------------------------------------------------------------------------------------
// The manager table

using TqmMapableBlockHandle = uint32_t;
// A run of mapable blocks of one block size.
using TqmMapableBlockRun = std::array<TqmMapableBlockHandle, 256>;

// Heap status of the manager (all byte counts; 64-bit because the address space is).
struct TqmHeapStatus
{
    uint64_t TotalAddrSpace = 0;   // reserved bytes
    uint64_t TotalUncommitted = 0; // reserved minus committed, 0 when not positive
    uint64_t TotalCommitted = 0;
    uint64_t TotalAllocated = 0;
    uint64_t TotalFree = 0;
    uint64_t FreeSmall = 0;
    uint64_t FreeBig = 0;
    uint64_t Unused = 0;
    uint64_t Overhead = 0; // block header bytes
    uint64_t HeapErrorCode = 0;
};

// One table of entry points per process. Entries marked optional may be nil; the wrappers then answer
// with the documented default (a nil result where the entry returns a block or an address).
struct TqmMemoryManagerTable
{
    void* (*GetMem)(size_t aSize);                     // nil on failure
    int32_t (*FreeMem)(void* aPointer);                // 0 on success, else the block is unknown
    void* (*ReallocMem)(void* aPointer, size_t aSize); // nil on failure, the old block untouched
    uintptr_t (*GetPool)(size_t aItemSize);            // shared item pool for that size
    size_t (*GetAllocSize)(void* aPointer);
    void (*GetHeapStatus)(TqmHeapStatus& aStatus);
    uintptr_t CommittedBlockPools[qmBlockSizeAllCount]; // by TqmBlockSizeAll
    const void* ZeroBlock;                              // 64 KB of zero bytes, read-only
    uintptr_t PhysicalBlockPools[qmBlockSizeAllCount];  // 0 when there are none
    void* (*CommittedBlockPoolAlloc)(uintptr_t aPool);
    bool (*CommittedBlockPoolDispose)(uintptr_t aPool, void* aBlock);
    void* (*PhysicalBlockPoolAlloc)(uintptr_t aPool);                // optional
    bool (*PhysicalBlockPoolDispose)(uintptr_t aPool, void* aBlock); // optional
    void* (*MemoryPoolAlloc)(uintptr_t aPool);
    int32_t (*MemoryPoolDispose)(uintptr_t aPool, void* aItem); // 0 on success
    bool PhysicalMemoryAvailable;
    bool PhysicalMemoryActive;
    TqmMapableBlockHandle (*MapableBlockAlloc)(TqmBlockSizeAll aSize); // 0 on failure
    bool (*MapableBlockFree)(TqmMapableBlockHandle aHandle);
    void* (*MapableBlockMap)(TqmMapableBlockHandle aHandle);
    bool (*MapableBlockUnmap)(TqmMapableBlockHandle aHandle, void* aAddress);
    void (*Attach)();                                                                // optional
    void (*Detach)();                                                                // optional
    void* (*MapableBlockMapRun)(const TqmMapableBlockHandle* aRun);                  // optional, 256 handles
    bool (*MapableBlockUnmapRun)(const TqmMapableBlockHandle* aRun, void* aAddress); // optional
    void (*CleanupRequest)();                                                        // optional, waits
    const std::atomic<int32_t>* PressureWord1;                                       // optional
    const std::atomic<int32_t>* PressureWord2;                                       // optional
    bool (*ReleaseAdvice)();                                                         // optional
};

// The table of the process's manager, defined by the engine's memory manager
// (qmllMemoryManagerImpl.cpp). Called once, by the first start; the table must stay valid until the
// process ends.
const TqmMemoryManagerTable& qmMemoryManagerProvider();

// Reference-counted start and stop of the manager (the first start attaches to the table, the last
// stop detaches). The wrappers start it on first use, so calling these is needed only to bracket a
// region that must see the manager stopped afterwards.
void qmStartMemoryManager();
void qmStopMemoryManager();

// Replaces the table the wrappers call and returns the previous one (nil: back to the provider's).
// For tests that put a fake manager behind the wrappers; no block may cross the exchange.
const TqmMemoryManagerTable* qmExchangeMemoryManagerTable(const TqmMemoryManagerTable* aTable);

// ---------------------------------------------------------------------------------------------------
// Memory blocks

// Size 0 gives nil without calling the manager; a failure raises the out-of-memory error.
void* qmGetMem(size_t aSize);
// As qmGetMem, then zero-filled.
void* qmAllocMem(size_t aSize);
// Nil is ignored; a block the manager does not know raises the invalid-pointer error.
void qmFreeMem(void* aPointer);
// The manager's resize of a live block (aNewSize > 0); a failure raises the out-of-memory error and
// leaves the block unchanged.
void* qmResizeMem(void* aPointer, size_t aNewSize);

template <class T> void qmGetMemVar(T*& aVar, size_t aSize)
{
    aVar = static_cast<T*>(qmGetMem(aSize));
}

// Takes the block out of the variable with an atomic exchange, then frees it.
template <class T> void qmFreeMemAndNil(T*& aVar)
{
    T* old = std::atomic_ref<T*>(aVar).exchange(nullptr);
    if (old) qmFreeMem(const_cast<std::remove_cv_t<T>*>(old));
}

// P nil, N 0: nothing. P nil: allocate. N 0: P := nil, then free. Otherwise resize; a failure raises
// the out-of-memory error and leaves P and its block unchanged.
template <class T> void qmReallocMem(T*& aVar, size_t aNewSize)
{
    if (!aVar)
    {
        if (aNewSize > 0) aVar = static_cast<T*>(qmGetMem(aNewSize));
    }
    else if (aNewSize == 0)
    {
        T* old = std::exchange(aVar, nullptr);
        qmFreeMem(const_cast<std::remove_cv_t<T>*>(old));
    }
    else
        aVar = static_cast<T*>(qmResizeMem(const_cast<std::remove_cv_t<T>*>(aVar), aNewSize));
}

// ---------------------------------------------------------------------------------------------------
// Item pools and block pools

// An item pool of the manager, seen through its handle.
class TqmMemoryPool
{
  public:
    TqmMemoryPool() = default;
    explicit TqmMemoryPool(uintptr_t aHandle) : fHandle(aHandle) {}

    uintptr_t Handle() const { return fHandle; }
    // One item (contents undefined); a failure raises the out-of-memory error.
    void* Alloc() const;
    // Takes the item out of the variable with an atomic exchange and returns it to the pool.
    template <class T> void Dispose(T*& aVar) const
    {
        T* old = std::atomic_ref<T*>(aVar).exchange(nullptr);
        if (old) DisposeDirect(const_cast<std::remove_cv_t<T>*>(old));
    }
    // Nil is ignored; an item the pool does not know raises the invalid-pointer error.
    void DisposeDirect(void* aItem) const;

  private:
    uintptr_t fHandle = 0;
};

// The manager's shared pool for that item size (created on first request).
TqmMemoryPool qmGetPool(size_t aItemSize);

struct TqmBlockPool
{
    uintptr_t Handle = 0;
    bool Physical = false;
};

// The block pools of committed memory, one per block size; blocks are aligned to their size.
TqmBlockPool qmCommittedBlockPool(TqmBlockSizeAll aSize);
// The block pools of physical memory (none in this system: allocating from them fails).
TqmBlockPool qmPhysicalBlockPool(TqmBlockSizeAll aSize);
// 64 KB of zero bytes, read-only.
const void* qmZeroBlock();

// One block of the pool's size; a failure raises the out-of-memory error.
void* qmBlockPoolAlloc(TqmBlockPool aPool);
void qmBlockPoolDisposeDirect(TqmBlockPool aPool, void* aBlock);
// Takes the block out of the variable with an atomic exchange and returns it; a refused return raises
// the invalid-pointer error.
template <class T> void qmBlockPoolDispose(TqmBlockPool aPool, T*& aVar)
{
    T* old = std::atomic_ref<T*>(aVar).exchange(nullptr);
    if (old) qmBlockPoolDisposeDirect(aPool, const_cast<std::remove_cv_t<T>*>(old));
}

// ---------------------------------------------------------------------------------------------------
// Mapable blocks

// 0 from the manager raises the out-of-memory error.
TqmMapableBlockHandle qmAllocMapableBlock(TqmBlockSizeAll aSize);
// Fills all 256 entries; when entry i fails, entries i - 1 down to 0 are freed (failures ignored) and
// the out-of-memory error is raised.
void qmAllocMapableBlockRun(TqmBlockSizeAll aSize, TqmMapableBlockRun& aRun);
void qmFreeMapableBlock(TqmMapableBlockHandle aHandle);
void* qmMapMapableBlock(TqmMapableBlockHandle aHandle);
void* qmMapMapableBlockRun(const TqmMapableBlockRun& aRun);
void qmUnmapMapableBlock(TqmMapableBlockHandle aHandle, void* aAddress);
void qmUnmapMapableBlockRun(const TqmMapableBlockRun& aRun, void* aAddress);

// ---------------------------------------------------------------------------------------------------
// Status and cleanup

bool qmPhysicalMemoryAvailable();
bool qmPhysicalMemoryActive();
// Asks the manager for a full cleanup and waits for it; nothing when the manager has no cleanup.
void qmRequestMemoryCleanup();
// The manager's advice to release cached unmapped blocks now; False when it gives none.
bool qmMemoryForceReleaseAllocated();
// True while either pressure word of the manager is non-zero.
bool qmMemoryUnderPressure();

// ---------------------------------------------------------------------------------------------------
// Reference-counted interfaces

// Root of the engine's interfaces: an intrusive reference count, no COM. Interface queries are
// dynamic_cast (qmQueryInterface).
class IInterface
{
  public:
    virtual int32_t _AddRef() = 0;
    virtual int32_t _Release() = 0;

  protected:
    ~IInterface() = default;
};

// How a reference through interface T is counted; an interface whose references count differently
// specialises it.
template <class T> struct TqmIntfTraits
{
    static void AddRef(T* aIntf) { aIntf->_AddRef(); }
    static void Release(T* aIntf) { aIntf->_Release(); }
};

// A counted reference through interface T (the platform's interface variable).
template <class T> class TqmIntf
{
  public:
    TqmIntf() noexcept = default;
    TqmIntf(std::nullptr_t) noexcept {}
    explicit TqmIntf(T* aIntf) : fIntf(aIntf)
    {
        if (fIntf) TqmIntfTraits<T>::AddRef(fIntf);
    }
    TqmIntf(const TqmIntf& aOther) : TqmIntf(aOther.fIntf) {}
    TqmIntf(TqmIntf&& aOther) noexcept : fIntf(std::exchange(aOther.fIntf, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    TqmIntf(const TqmIntf<U>& aOther) : TqmIntf(static_cast<T*>(aOther.get()))
    {
    }
    ~TqmIntf() { reset(); }

    TqmIntf& operator=(const TqmIntf& aOther)
    {
        TqmIntf(aOther).swap(*this);
        return *this;
    }
    TqmIntf& operator=(TqmIntf&& aOther) noexcept
    {
        TqmIntf(std::move(aOther)).swap(*this);
        return *this;
    }
    TqmIntf& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    // Takes over a reference the caller already holds.
    static TqmIntf Adopt(T* aIntf) noexcept
    {
        TqmIntf r;
        r.fIntf = aIntf;
        return r;
    }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(fIntf, nullptr); }

    void reset()
    {
        if (T* old = std::exchange(fIntf, nullptr)) TqmIntfTraits<T>::Release(old);
    }
    void swap(TqmIntf& aOther) noexcept { std::swap(fIntf, aOther.fIntf); }

    T* get() const noexcept { return fIntf; }
    T* operator->() const noexcept { return fIntf; }
    T& operator*() const noexcept { return *fIntf; }
    explicit operator bool() const noexcept { return fIntf != nullptr; }

  private:
    T* fIntf = nullptr;
};

template <class T, class U> bool operator==(const TqmIntf<T>& a, const TqmIntf<U>& b)
{
    return static_cast<const void*>(a.get()) == static_cast<const void*>(b.get());
}

// The interface I of an object that implements it, as a new reference; nil otherwise.
template <class I, class U> TqmIntf<I> qmQueryInterface(U* aObject)
{
    return TqmIntf<I>(dynamic_cast<I*>(aObject));
}

// ---------------------------------------------------------------------------------------------------
// Object bases

// Base of engine objects; instances live in manager memory. Create heap instances with qmNew and drop
// them with qmFreeAndNil (or qmFree): destruction is two-phase, BeforeDestruction may raise and then
// the object stays alive; destructors never raise.
class TqmObject
{
  public:
    TqmObject() = default;
    TqmObject(const TqmObject&) = delete;
    TqmObject& operator=(const TqmObject&) = delete;
    virtual ~TqmObject() = default;

    // Runs once the most derived constructor has finished (qmNew).
    virtual void AfterConstruction() {}
    // Runs before the destructor (qmFree, qmFreeAndNil); may raise to refuse the destruction.
    virtual void BeforeDestruction() {}

    static void* operator new(size_t aSize);
    static void operator delete(void* aPointer) noexcept;
};

// Creates an object and runs its AfterConstruction step.
template <class T, class... A> T* qmNew(A&&... aArgs)
{
    T* object = new T(std::forward<A>(aArgs)...);
    if constexpr (std::is_base_of_v<TqmObject, T>)
    {
        try
        {
            object->AfterConstruction();
        }
        catch (...)
        {
            delete object;
            throw;
        }
    }
    return object;
}

// Destroys an object: BeforeDestruction (which may raise, leaving the object alive), then the
// destructor and the memory. Nil does nothing.
template <class T> void qmFree(T* aObject)
{
    if (!aObject) return;
    if constexpr (std::is_base_of_v<TqmObject, T>) static_cast<TqmObject*>(aObject)->BeforeDestruction();
    delete aObject;
}

// Takes the object out of the variable with an atomic exchange, then destroys it; racing callers on one
// variable destroy it once and the variable never holds a destroyed object.
template <class T> void qmFreeAndNil(T*& aVar)
{
    qmFree(std::atomic_ref<T*>(aVar).exchange(nullptr));
}

template <class T> void qmFreeAndNil(std::atomic<T*>& aVar)
{
    qmFree(aVar.exchange(nullptr));
}

// Destroys the objects of an owning list from the first to the last, then empties the list.
template <class T> void qmFreeAllAndClear(std::vector<T*>& aObjects)
{
    for (T*& object : aObjects)
        qmFreeAndNil(object);
    aObjects.clear();
}

// Reference-counted engine object. A new object has count 0 once constructed (qmNew); the release that
// brings the count to 0 destroys it exactly once, unless it is kept alive. The keep-alive flag holds a
// reference of its own inside ioRefCount, so that a release racing with Free can never look at the
// flag of an object that Free has just destroyed.
class TqmInterfacedObject : public TqmObject, public virtual IInterface
{
  public:
    explicit TqmInterfacedObject(bool aKeepAlive = false);

    int32_t _AddRef() override;
    int32_t _Release() override;

    // Nil-safe: an object nobody else references is destroyed (also one never referenced); a
    // keep-alive object first gets BeforeKeepAliveRelease and loses the flag; an object still
    // referenced elsewhere is destroyed by its last release.
    static void Free(TqmInterfacedObject* aObject);

    // The references callers hold (the keep-alive reference not counted).
    int32_t RefCount() const { return ioRefCount.load() - (ioKeepAlive.load() ? 1 : 0); }
    bool KeepAlive() const { return ioKeepAlive.load(); }

    void AfterConstruction() override;
    // Raises the invalid-pointer error while the object is still referenced.
    void BeforeDestruction() override;

  protected:
    virtual void BeforeKeepAliveRelease() {}

  private:
    std::atomic<int32_t> ioRefCount;    // +1 while the constructors run, +1 while kept alive
    std::atomic<int32_t> ioReleased{0}; // destroy-once guard
    std::atomic<bool> ioKeepAlive;
};

// ---------------------------------------------------------------------------------------------------
// Lifetime monitors: weak references that tell whether an object still exists

class IqmLifetimeMonitorRef : public virtual IInterface
{
  public:
    virtual bool IsAlive() = 0;

  protected:
    ~IqmLifetimeMonitorRef() = default;
};

// Held by the monitored object; references through it also count in the monitor's object count.
class IqmLifetimeMonitorObject : public virtual IInterface
{
  public:
    virtual void Dead() = 0;
    virtual int32_t ObjectAddRef() = 0;
    virtual int32_t ObjectRelease() = 0;

  protected:
    ~IqmLifetimeMonitorObject() = default;
};

template <> struct TqmIntfTraits<IqmLifetimeMonitorObject>
{
    static void AddRef(IqmLifetimeMonitorObject* aIntf) { aIntf->ObjectAddRef(); }
    static void Release(IqmLifetimeMonitorObject* aIntf) { aIntf->ObjectRelease(); }
};

class TqmLifetimeMonitor : public TqmInterfacedObject,
                           public IqmLifetimeMonitorRef,
                           public IqmLifetimeMonitorObject
{
  public:
    TqmLifetimeMonitor() : TqmInterfacedObject(false) {}

    bool IsAlive() override;
    void Dead() override;
    int32_t ObjectAddRef() override;
    int32_t ObjectRelease() override;

  private:
    std::atomic<int32_t> ltmObjectRefCount{0};
    std::atomic<bool> ltmIsDead{false};
};

// A new monitor (not keep-alive), as its object-side reference.
TqmIntf<IqmLifetimeMonitorObject> qmCreateLifetimeMonitor();

// An object whose weak holders can ask whether it still exists.
class TqmLifetimeTrackedObject : public TqmObject
{
  public:
    ~TqmLifetimeTrackedObject() override;

    // The object's monitor, created on first request; racing callers share one monitor.
    TqmIntf<IqmLifetimeMonitorRef> GetLifetimeMonitor();

    // Tells the monitor the object is dead.
    void BeforeDestruction() override;

  private:
    std::atomic<IqmLifetimeMonitorObject*> ltoLifetimeMonitor{nullptr}; // one object reference
};

} // namespace qm
