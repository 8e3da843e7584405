#include "foundation/qmllSyncPortal.h"

#include <cassert>
#include <mutex>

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

std::atomic<uint32_t> gNextReaderID{1};
std::atomic<uint64_t> gNextPortalID{1};
// Taken to look at another thread's owner: a state's owner is replaced (and may go) only under it.
std::mutex gTakeOverLock;

void DropOwner(TqmReaderOwner* aOwner)
{
    if (aOwner->roRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete aOwner;
}

// The calling thread as a reader. Its id is never reused, so a dead thread's kept state is never
// mistaken for the state of a new thread. Trivial, so that reaching it costs no initialisation check.
struct TThreadReader
{
    uint32_t trID;
    bool trEnded; // the thread is ending: it claims states only for the length of a read
    TqmReaderOwner* trOwner;
    uint64_t trPortal; // the portal whose kept state is trState
    TqmThreadState* trState;
};
thread_local TThreadReader tReader{};

uint32_t NewReaderID()
{
    uint32_t id;
    do
        id = gNextReaderID.fetch_add(1, std::memory_order_relaxed);
    while (id == 0); // 0 marks a free state
    return id;
}

// Marks the thread's owner dead when the thread ends. A read after that (from another thread-local
// destructor) runs under a fresh id and keeps nothing.
struct TThreadEnd
{
    bool teArmed = false;
    ~TThreadEnd()
    {
        TqmReaderOwner* owner = tReader.trOwner;
        tReader = TThreadReader{};
        tReader.trEnded = true;
        tReader.trID = NewReaderID();
        if (owner)
        {
            owner->roAlive.store(false, std::memory_order_release);
            DropOwner(owner);
        }
    }
};
thread_local TThreadEnd tThreadEnd;

TThreadReader& Reader()
{
    TThreadReader& r = tReader;
    if (r.trID == 0)
    {
        r.trID = NewReaderID();
        if (!r.trEnded)
        {
            tThreadEnd.teArmed = true; // first use registers its destructor
            r.trOwner = new TqmReaderOwner;
        }
    }
    return r;
}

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
            if (TqmReaderOwner* owner = state->tsOwner.load()) DropOwner(owner);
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
    aThreadState = Claim(aThreadID, nullptr);
}

void TqmThreadStates::AcquireKept(uint32_t aThreadID, TqmReaderOwner* aOwner, TqmThreadState*& aThreadState)
{
    if ((aThreadState = Find(aThreadID))) return;
    aThreadState = Claim(aThreadID, aOwner);
}

TqmThreadState* TqmThreadStates::Claim(uint32_t aThreadID, TqmReaderOwner* aOwner)
{
    auto& head = tlcHashTable[HashIndex(aThreadID)];
    TqmThreadState* state = nullptr;
    bool othersKept = false;
    for (TqmThreadState* s = head.load(); s; s = s->tsNext.load())
    {
        // Looked at before it is claimed: a state in use costs no locked exchange.
        if (s->tsInUse.load(std::memory_order_relaxed) != -1 && s->tsInUse.exchange(-1) != -1)
        {
            state = s;
            break;
        }
        othersKept = othersKept || s->tsOwner.load(std::memory_order_relaxed);
    }
    if (!state && aOwner && othersKept)
    {
        // A state kept by a thread that has ended is taken over, so that ended threads' states do not
        // pile up. Its owner is looked at only under the lock: another thread taking the same state over
        // may drop the owner's last reference.
        std::lock_guard guard(gTakeOverLock);
        for (TqmThreadState* s = head.load(); s; s = s->tsNext.load())
        {
            TqmReaderOwner* owner = s->tsOwner.load(std::memory_order_relaxed);
            if (!owner || owner == aOwner || owner->roAlive.load(std::memory_order_acquire)) continue;
            aOwner->roRefs.fetch_add(1, std::memory_order_relaxed);
            s->tsOwner.store(aOwner, std::memory_order_relaxed);
            DropOwner(owner);
            s->tsCount = 0;
            s->tsID.store(aThreadID, std::memory_order_relaxed);
            return s;
        }
    }
    if (!state)
    {
        state = static_cast<TqmThreadState*>(ThreadStatePool().Alloc());
        state->tsInUse.store(-1, std::memory_order_relaxed);
        state->tsCount = 0;
        state->tsID.store(0, std::memory_order_relaxed);
        state->tsOwner.store(nullptr, std::memory_order_relaxed);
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
    if (aOwner)
    {
        aOwner->roRefs.fetch_add(1, std::memory_order_relaxed);
        state->tsOwner.store(aOwner, std::memory_order_relaxed);
    }
    state->tsID.store(aThreadID, std::memory_order_relaxed);
    return state;
}

int TqmThreadStates::Count() const
{
    int n = 0;
    for (const auto& head : tlcHashTable)
        for (TqmThreadState* s = head.load(); s; s = s->tsNext.load())
            ++n;
    return n;
}

void TqmThreadStates::Release(TqmThreadState* aThreadState)
{
    // The id is cleared before the state is offered again; the next owner's claim acquires both.
    aThreadState->tsID.store(0, std::memory_order_relaxed);
    aThreadState->tsInUse.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------
// TqmInternalReadWritePortal

TqmInternalReadWritePortal::TqmInternalReadWritePortal()
    : rwpID(gNextPortalID.fetch_add(1, std::memory_order_relaxed)), rwpThreadStates(qmNew<TqmThreadStates>())
{
}

inline TqmThreadState* TqmInternalReadWritePortal::OwnState()
{
    if (tReader.trPortal == rwpID) return tReader.trState;
    return ClaimOwnState();
}

inline TqmThreadState* TqmInternalReadWritePortal::FindOwnState() const
{
    if (tReader.trPortal == rwpID) return tReader.trState;
    return LookUpOwnState();
}

TqmThreadState* TqmInternalReadWritePortal::ClaimOwnState()
{
    TThreadReader& r = Reader();
    TqmThreadState* state;
    if (!r.trOwner)
    {
        rwpThreadStates->Acquire(r.trID, state);
        return state;
    }
    rwpThreadStates->AcquireKept(r.trID, r.trOwner, state);
    r.trPortal = rwpID;
    r.trState = state;
    return state;
}

TqmThreadState* TqmInternalReadWritePortal::LookUpOwnState() const
{
    TThreadReader& r = Reader();
    return rwpThreadStates->Find(r.trID);
}

void TqmInternalReadWritePortal::LeaveState(TqmThreadState* aState)
{
    if (!aState->tsOwner.load(std::memory_order_relaxed)) rwpThreadStates->Release(aState);
}

int TqmInternalReadWritePortal::StateCount() const
{
    return rwpThreadStates->Count();
}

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

inline bool TqmInternalReadWritePortal::IsOwnWrite() const
{
    // Most reads find no writer at all and need not ask for their thread's id.
    uint32_t writer = rwpWriterID.load();
    return writer != 0 && writer == GetCurrentThreadId();
}

void TqmInternalReadWritePortal::BeginRead()
{
    TqmThreadState* state = OwnState();
    // Nested reads and reads inside the own write take no unit and never wait, so they cannot wait
    // for a writer that waits for them.
    if (++state->tsCount > 1 || IsOwnWrite()) return;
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
    TqmThreadState* state = FindOwnState();
    assert(state && state->tsCount > 0);
    if (!state || state->tsCount == 0) return;
    if (--state->tsCount > 0) return;
    LeaveState(state);
    if (IsOwnWrite()) return;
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
    TqmThreadState* state = OwnState();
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
    TqmThreadState* state = FindOwnState();
    if (state && state->tsCount == 0) LeaveState(state);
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
