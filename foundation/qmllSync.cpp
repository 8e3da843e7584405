/*
 * Keeps synchronisation objects cheap by recycling them through lock-free lists instead of
 * creating one for each use. Auto-reset events travel from the pool's stack to a TqmEvent and back
 * when it is destroyed; manual events go to a separate cache when their last reference is
 * released. Both stores hang on globals that a static unit object opens at start and closes at
 * end, and without them events are simply created and deleted. Padlocks and the thread callback
 * slot stand apart from this.
 */
#include "foundation/qmllSync.h"

#include <cassert>
#include <cstddef>

namespace qm
{

namespace
{

// Spin count of fast padlocks.
constexpr uint32_t cFastLockSpinCount = 4000;
// Events created when the unit starts, and pooled events kept by Flush.
constexpr int32_t cInitialPoolEvents = 250;
constexpr int32_t cRetainedPoolEvents = 2500;

constexpr size_t cStackPageSize = 4096;

struct TqmStackNode
{
    // Must stay first: Push and Pop cast the list entry straight back to its node.
    TqmListEntry snLink;
    void* snPointer;
};
// With 16-byte nodes a 4096-byte page has 256 slots; the first links the page, so 255 hold
// pointers.
static_assert(sizeof(TqmStackNode) == 16);

// The first 16 bytes of a page link it into the page list; the rest are nodes.
constexpr size_t cNodesPerPage = (cStackPageSize - sizeof(TqmStackNode)) / sizeof(TqmStackNode);

TqmBlockPool StackPagePool()
{
    return qmCommittedBlockPool(qmbs4k);
}

std::atomic<TqmEventPool*> gEventPool{nullptr};

// Head of the manual-event cache; constant-initialised, so it exists before any unit starts.
TqmListHead gManualEventCache{};
// False before the unit starts and once it ends; a manual event released then is freed instead of
// cached.
std::atomic<bool> gManualEventCacheOpen{false};

thread_local TqmThreadCallback tThreadCallback;

void DestroyCachedManualEvents();

// Unit start and end.
struct TqmSyncUnit
{
    TqmSyncUnit()
    {
        // The list head is set up before the flag opens the cache to releases.
        qmInitListHead(gManualEventCache);
        gManualEventCacheOpen.store(true);
        gEventPool.store(qmNew<TqmEventPool>(cInitialPoolEvents, cRetainedPoolEvents));
    }
    ~TqmSyncUnit()
    {
        // Taking the pool out of the global first makes events destroyed from now on delete their
        // handles rather than return them to a dying pool.
        TqmEventPool* pool = gEventPool.exchange(nullptr);
        try
        {
            qmFree(pool);
        }
        catch (...)
        {
        }
        // Closed before the draining, so that later releases free their events instead of adding
        // to an emptied cache.
        gManualEventCacheOpen.store(false);
        DestroyCachedManualEvents();
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmPadlock

TqmPadlock::TqmPadlock(bool aFastLock) : plCritSect(aFastLock ? cFastLockSpinCount : 0) {}

// Installs by compare-and-swap. If threads A and B both find nil, both build a padlock; A's swap
// succeeds, B's fails and leaves A's pointer in expected, so B frees its own and waits on A's.
TqmPadlock& TqmPadlock::CreateAndLock(TqmPadlock*& aPadlock, bool aFastLock)
{
    std::atomic_ref<TqmPadlock*> slot(aPadlock);
    TqmPadlock* padlock = slot.load(std::memory_order_acquire);
    if (!padlock)
    {
        TqmPadlock* own = qmNew<TqmPadlock>(aFastLock);
        // Locked before it is published, so a thread that finds it in the slot blocks until the
        // installer unlocks.
        own->Lock();
        TqmPadlock* expected = nullptr;
        if (slot.compare_exchange_strong(expected, own, std::memory_order_acq_rel, std::memory_order_acquire))
            return *own; // installed, and already locked by this thread
        own->Unlock();
        qmFree(own);
        padlock = expected;
    }
    padlock->Lock();
    return *padlock;
}

// ---------------------------------------------------------------------------------------------------
// TqmThreadSafeStack

TqmThreadSafeStack::TqmThreadSafeStack()
{
    assert(reinterpret_cast<uintptr_t>(this) % alignof(TqmListHead) == 0);
    qmInitListHead(tssPagesHead);
    qmInitListHead(tssFreeHead);
    qmInitListHead(tssStackHead);
    AddPage();
}

TqmThreadSafeStack::~TqmThreadSafeStack()
{
    // The nodes of both lists lie inside the pages, so the lists are emptied before any page is
    // given back.
    qmInterlockedFlushList(tssStackHead);
    qmInterlockedFlushList(tssFreeHead);
    TqmListEntry* page = qmInterlockedFlushList(tssPagesHead);
    while (page)
    {
        // The link is part of the page and must be read before the page is disposed of.
        TqmListEntry* next = page->leNext;
        qmBlockPoolDisposeDirect(StackPagePool(), page);
        page = next;
    }
}

void TqmThreadSafeStack::AddPage()
{
    auto* page = static_cast<TqmStackNode*>(qmBlockPoolAlloc(StackPagePool()));
    TqmStackNode* nodes = page + 1;
    // Chains nodes 0 to 254; the loop stops at 253 because the last link is left to the push that
    // splices the chain in.
    for (size_t i = 0; i + 1 < cNodesPerPage; ++i)
        nodes[i].snLink.leNext = &nodes[i + 1].snLink;
    qmInterlockedPushEntry(tssPagesHead, &page->snLink);
    qmInterlockedPushEntries(tssFreeHead, &nodes[0].snLink, &nodes[cNodesPerPage - 1].snLink);
}

void TqmThreadSafeStack::Push(void* p)
{
    TqmListEntry* entry;
    // A loop, since other threads may take all the new nodes before this one pops again.
    while (!(entry = qmInterlockedPopEntry(tssFreeHead)))
        AddPage();
    auto* node = reinterpret_cast<TqmStackNode*>(entry);
    node->snPointer = p;
    qmInterlockedPushEntry(tssStackHead, &node->snLink);
    // Counted after the entry is visible, so a quick Pop elsewhere can subtract first and Count
    // may briefly read too low, even -1.
    tssCount.fetch_add(1);
}

void* TqmThreadSafeStack::Pop()
{
    TqmListEntry* entry = qmInterlockedPopEntry(tssStackHead);
    if (!entry) return nullptr;
    auto* node = reinterpret_cast<TqmStackNode*>(entry);
    // Read before the node goes to the free list, where another thread could take it at once and
    // overwrite the pointer.
    void* p = node->snPointer;
    qmInterlockedPushEntry(tssFreeHead, &node->snLink);
    tssCount.fetch_sub(1);
    return p;
}

// ---------------------------------------------------------------------------------------------------
// TqmEventPool

TqmEventPool::TqmEventPool(int32_t InitialCount, int32_t RetainCount)
    : epList(qmNew<TqmThreadSafeStack>()), epRetainCount(RetainCount)
{
    for (int32_t i = 0; i < InitialCount; ++i)
        epList->Push(new Event(false, false));
}

TqmEventPool::~TqmEventPool()
{
    // A retain count of 0 turns Flush into a full clearing; the list itself must outlive that
    // call.
    epRetainCount = 0;
    Flush();
    qmFreeAndNil(epList);
}

TqmEventHandle TqmEventPool::Get()
{
    if (auto* handle = static_cast<TqmEventHandle>(epList->Pop())) return handle;
    return new Event(false, false);
}

void TqmEventPool::Put(TqmEventHandle aHandle)
{
    // A null on the stack would look like an empty stack to Get and Flush, so it is dropped here.
    if (aHandle) epList->Push(aHandle);
}

void TqmEventPool::Flush()
{
    // With 2600 pooled and 2500 retained, 100 are closed. Other threads may empty the stack
    // between the count and the pop, hence the check for null.
    while (epList->Count() > epRetainCount)
    {
        auto* handle = static_cast<TqmEventHandle>(epList->Pop());
        if (!handle) break;
        delete handle;
    }
}

TqmEventPool* qmEventPool()
{
    return gEventPool.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------------
// TqmEvent

TqmEvent::TqmEvent()
{
    if (TqmEventPool* pool = qmEventPool())
    {
        qmeEvent = pool->Get();
        // A signal left by the previous user must not reach this one.
        qmeEvent->ResetEvent();
    }
    else
        qmeEvent = new Event(false, false);
}

TqmEvent::~TqmEvent()
{
    // The pool is looked up afresh, so it may have come or gone since construction. Either branch
    // fits, because pooled and unpooled handles alike are made by new Event(false, false).
    if (TqmEventPool* pool = qmEventPool())
        pool->Put(qmeEvent);
    else
        delete qmeEvent;
}

uint32_t TqmEvent::WaitForQuietly(uint32_t aTimeOut)
{
    // Because 0 means no limit, this call cannot be used to poll the event.
    return qmeEvent->WaitFor(aTimeOut == 0 ? INFINITE : aTimeOut);
}

void TqmEvent::WaitFor(uint32_t aTimeOut)
{
    uint32_t result = WaitForQuietly(aTimeOut);
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_TIMEOUT) throw EqmSyncException(15461);
    throw EqmBaseException::CreateOSError<EqmSyncException>(11047, u"calling WaitForSingleObject");
}

// ---------------------------------------------------------------------------------------------------
// Manual events

namespace
{

// Reference-counted event that caches itself: the last _Release pushes its link on the cache,
// qmGetManualEvent pops it and Reuse prepares it. While cached it has a count of 0 and meCached at
// 1.
class TqmManualEvent final : public TqmObject, public IqmManualEvent
{
  public:
    // The link lives in pool memory, which stays readable for a pop that lost its race even after
    // the event object itself is gone.
    struct TqmCacheLink
    {
        TqmListEntry Entry;
        TqmManualEvent* Owner;
    };

    TqmManualEvent() : meNext(static_cast<TqmCacheLink*>(LinkPool().Alloc())), meEvent(true, false)
    {
        meNext->Entry.leNext = nullptr;
        meNext->Owner = this;
    }
    ~TqmManualEvent() override
    {
        meNext->Owner = nullptr;
        LinkPool().DisposeDirect(meNext);
    }

    // Lowers the count directly, since _Release would see 0 and cache the event before its creator
    // had a reference.
    void AfterConstruction() override { meRefCount.fetch_sub(1); }
    void BeforeDestruction() override
    {
        // Refuses destruction while references remain; cached and surplus events pass with a count
        // of 0.
        if (meRefCount.load() != 0) qmRaiseInvalidPointer();
    }

    int32_t _AddRef() override { return meRefCount.fetch_add(1) + 1; }
    int32_t _Release() override
    {
        int32_t r = meRefCount.fetch_sub(1) - 1;
        if (r == 0)
        {
            int32_t notCached = 0;
            // Only the change from 0 to 1 may push, so a further drop to 0 while cached cannot put
            // the same link on the list twice.
            if (meCached.compare_exchange_strong(notCached, 1))
            {
                // With the cache closed, or the push refused at the depth of 128, the event frees
                // itself.
                if (!gManualEventCacheOpen.load() ||
                    qmInterlockedPushEntryMax(gManualEventCache, &meNext->Entry, qmManualEventCacheDepth) ==
                        0)
                    qmFree(this);
            }
        }
        // The local is returned because the object may be gone by now.
        return r;
    }

    void Signal() override { meEvent.SetEvent(); }
    void WaitFor() override
    {
        // Holds a reference during the wait; otherwise the signalling thread could release the
        // last one and the event be reused or freed under the waiter.
        TqmIntf<IqmManualEvent> self(this);
        meEvent.WaitFor(INFINITE);
    }
    TqmEventHandle Handle() override { return &meEvent; }

    // Back into service from the cache.
    void Reuse()
    {
        meEvent.ResetEvent();
        // Lets the next final release cache the event again.
        meCached.store(0);
    }

    static TqmManualEvent* FromEntry(TqmListEntry* aEntry)
    {
        return reinterpret_cast<TqmCacheLink*>(aEntry)->Owner;
    }

  private:
    static TqmMemoryPool LinkPool()
    {
        static TqmMemoryPool pool = qmGetPool(sizeof(TqmCacheLink));
        return pool;
    }

    TqmCacheLink* meNext;
    std::atomic<int32_t> meRefCount{1}; // 1 while the constructors run
    std::atomic<int32_t> meCached{0};
    Event meEvent;
};

void DestroyCachedManualEvents()
{
    // Freeing an event also disposes of the link just popped, so the entry is not touched
    // afterwards. A failure is swallowed to let the rest be freed.
    while (TqmListEntry* entry = qmInterlockedPopEntryMin(gManualEventCache, 0))
    {
        try
        {
            qmFree(TqmManualEvent::FromEntry(entry));
        }
        catch (...)
        {
        }
    }
}

} // namespace

TqmIntf<IqmManualEvent> qmGetManualEvent()
{
    if (gManualEventCacheOpen.load())
    {
        if (TqmListEntry* entry = qmInterlockedPopEntryMin(gManualEventCache, 0))
        {
            TqmManualEvent* event = TqmManualEvent::FromEntry(entry);
            event->Reuse();
            return TqmIntf<IqmManualEvent>(event);
        }
    }
    return TqmIntf<IqmManualEvent>(qmNew<TqmManualEvent>());
}

int32_t qmManualEventCacheCount()
{
    TqmListHead copy;
    // One atomic load of the word the depth is taken from; the result is a snapshot that may be
    // outdated on return.
    copy.lhSequence = __atomic_load_n(&gManualEventCache.lhSequence, __ATOMIC_ACQUIRE);
    return qmListDepth(copy);
}

// ---------------------------------------------------------------------------------------------------

TqmThreadCallback& qmThreadCallbackSlot()
{
    return tThreadCallback;
}

void qmCallThreadCallback()
{
    TqmThreadCallback& slot = tThreadCallback;
    // Each thread starts with an empty slot, so this does nothing until the thread has set its own
    // method.
    if (slot.Method) slot.Method(slot.Object);
}

namespace
{
// Code that runs before this object is constructed finds no pool and a closed cache, and works
// with unpooled events.
TqmSyncUnit gSyncUnit;
}

} // namespace qm
