#include "foundation/qmllSyncPortal.h"

#include <cassert>

namespace qm
{

namespace
{

TqmMemoryPool ThreadStatePool()
{
    static TqmMemoryPool pool = qmGetPool(sizeof(TqmThreadState));
    return pool;
}

// Created with the unit, so that the pool exists before the first portal.
const TqmMemoryPool gThreadStatePool = ThreadStatePool();

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmThreadStates

TqmThreadStates::TqmThreadStates()
{
    for (auto& head : tlcHashTable)
        head.store(nullptr, std::memory_order_relaxed);
}

TqmThreadStates::~TqmThreadStates()
{
    for (auto& head : tlcHashTable)
    {
        TqmThreadState* state = head.exchange(nullptr);
        while (state)
        {
            TqmThreadState* next = state->tsNext.load();
            ThreadStatePool().DisposeDirect(state);
            state = next;
        }
    }
}

TqmThreadState* TqmThreadStates::Find(uint32_t aThreadID) const
{
    for (TqmThreadState* s = tlcHashTable[HashIndex(aThreadID)].load(); s; s = s->tsNext.load())
        if (s->tsID.load() == aThreadID) return s;
    return nullptr;
}

void TqmThreadStates::Acquire(uint32_t aThreadID, TqmThreadState*& aThreadState)
{
    if ((aThreadState = Find(aThreadID))) return;
    auto& head = tlcHashTable[HashIndex(aThreadID)];
    TqmThreadState* state = nullptr;
    for (TqmThreadState* s = head.load(); s; s = s->tsNext.load())
    {
        // Looked at before it is claimed: a state in use costs no locked exchange.
        if (s->tsInUse.load(std::memory_order_relaxed) != -1 && s->tsInUse.exchange(-1) != -1)
        {
            state = s;
            break;
        }
    }
    if (!state)
    {
        state = static_cast<TqmThreadState*>(ThreadStatePool().Alloc());
        state->tsInUse.store(-1, std::memory_order_relaxed);
        state->tsCount = 0;
        state->tsID.store(0, std::memory_order_relaxed);
        // Linked before it becomes visible: a walker never sees a state whose link is not set yet,
        // which would hide the rest of the bucket (and a thread's own state) from it.
        TqmThreadState* first = head.load();
        do
            state->tsNext.store(first, std::memory_order_relaxed);
        while (!head.compare_exchange_weak(first, state));
    }
    state->tsCount = 0;
    // Only its owner looks for a state by its own id, so the claim above is all the exclusion needed.
    assert(state->tsID.load(std::memory_order_relaxed) == 0);
    state->tsID.store(aThreadID, std::memory_order_relaxed);
    aThreadState = state;
}

void TqmThreadStates::Release(TqmThreadState* aThreadState)
{
    // The id is cleared before the state is offered again; the next owner's claim acquires both.
    aThreadState->tsID.store(0, std::memory_order_relaxed);
    aThreadState->tsInUse.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------
// TqmInternalReadWritePortal

TqmInternalReadWritePortal::TqmInternalReadWritePortal() : rwpThreadStates(qmNew<TqmThreadStates>()) {}

void TqmInternalReadWritePortal::BeforeDestruction()
{
    if (!rwpDestroying)
    {
        BeginWrite();
        rwpDestroying = true;
    }
}

TqmInternalReadWritePortal::~TqmInternalReadWritePortal()
{
    qmFreeAndNil(rwpThreadStates);
}

void TqmInternalReadWritePortal::BeginRead()
{
    uint32_t me = GetCurrentThreadId();
    TqmThreadState* state;
    rwpThreadStates->Acquire(me, state);
    // Nested reads and reads inside the own write take no unit and never wait, so they cannot wait
    // for a writer that waits for them.
    if (++state->tsCount > 1 || rwpWriterID.load() == me) return;
    // No writer waits, so the door is not shut on readers: a unit is taken without the event's mutex.
    if (rwpWaitingWriters.load() == 0)
    {
        if (rwpPortal.fetch_sub(1) - 1 > 0) return;
        GiveBackReadUnit();
    }
    for (;;)
    {
        rwpReadEvent.WaitFor(INFINITE);
        if (rwpPortal.fetch_sub(1) - 1 > 0) return;
        GiveBackReadUnit();
        Sleep(0);
    }
}

void TqmInternalReadWritePortal::GiveBackReadUnit()
{
    // A writer counts itself waiting before it gives its claim back, so a writer that will wait for this
    // unit is seen here.
    if (rwpPortal.fetch_add(1) + 1 == cFree && rwpWaitingWriters.load() > 0) rwpWriteEvent.SetEvent();
}

void TqmInternalReadWritePortal::EndRead()
{
    uint32_t me = GetCurrentThreadId();
    TqmThreadState* state = rwpThreadStates->Find(me);
    assert(state && state->tsCount > 0);
    if (!state || state->tsCount == 0) return;
    if (--state->tsCount > 0) return;
    rwpThreadStates->Release(state);
    if (rwpWriterID.load() == me) return;
    int32_t n = rwpPortal.fetch_add(1) + 1;
    // The last reader left, or a writer is in the middle of its claim; only a writer that counted itself
    // waiting needs the event (one that did not yet sees the gate free when it gives its claim back).
    if ((n == cFree || (n <= 0 && n % cFree == 0)) && rwpWaitingWriters.load() > 0) rwpWriteEvent.SetEvent();
}

bool TqmInternalReadWritePortal::BeginWrite()
{
    uint32_t me = GetCurrentThreadId();
    if (rwpWriterID.load() == me)
    {
        ++rwpWriterCount;
        return true;
    }
    rwpReadEvent.ResetEvent();
    uint32_t generation = rwpGeneration.load();
    TqmThreadState* state;
    rwpThreadStates->Acquire(me, state);
    // An upgrading reader gives its unit back first, so that it does not wait for itself.
    bool upgrade = state->tsCount > 0;
    if (upgrade) rwpPortal.fetch_add(1);
    for (;;)
    {
        if (rwpPortal.fetch_sub(cFree) == cFree) break;
        // Counted waiting before the claim goes back: a reader leaving after that signals the event.
        rwpWaitingWriters.fetch_add(1);
        if (rwpPortal.fetch_add(cFree) != 0) rwpWriteEvent.WaitFor(INFINITE); // else it became free meanwhile
        rwpWaitingWriters.fetch_sub(1);
    }
    rwpReadEvent.ResetEvent();
    if (upgrade) rwpPortal.fetch_sub(1); // balanced by the reader's EndRead
    rwpWriterID.store(me);
    bool result = rwpGeneration.fetch_add(1) + 1 == generation + 1;
    ++rwpWriterCount;
    return result;
}

void TqmInternalReadWritePortal::EndWrite()
{
    uint32_t me = GetCurrentThreadId();
    assert(rwpWriterID.load() == me);
    if (rwpWriterID.load() != me) return;
    if (--rwpWriterCount == 0)
    {
        rwpWriterID.store(0);
        rwpPortal.fetch_add(cFree);
        rwpWriteEvent.SetEvent();
        rwpReadEvent.SetEvent();
    }
    TqmThreadState* state = rwpThreadStates->Find(me);
    if (state && state->tsCount == 0) rwpThreadStates->Release(state);
}

template <bool aWrite> void TqmInternalReadWritePortal::CreateAndEnter(TqmInternalReadWritePortal*& aPortal)
{
    std::atomic_ref<TqmInternalReadWritePortal*> slot(aPortal);
    TqmInternalReadWritePortal* portal = slot.load();
    if (!portal)
    {
        TqmInternalReadWritePortal* own = qmNew<TqmInternalReadWritePortal>();
        if constexpr (aWrite)
            own->BeginWrite();
        else
            own->BeginRead();
        TqmInternalReadWritePortal* expected = nullptr;
        if (slot.compare_exchange_strong(expected, own)) return; // installed, and already entered
        if constexpr (aWrite)
            own->EndWrite();
        else
            own->EndRead();
        qmFree(own);
        portal = expected;
    }
    if constexpr (aWrite)
        portal->BeginWrite();
    else
        portal->BeginRead();
}

void TqmInternalReadWritePortal::CreateAndRead(TqmInternalReadWritePortal*& aPortal)
{
    CreateAndEnter<false>(aPortal);
}

void TqmInternalReadWritePortal::CreateAndWrite(TqmInternalReadWritePortal*& aPortal)
{
    CreateAndEnter<true>(aPortal);
}

} // namespace qm
