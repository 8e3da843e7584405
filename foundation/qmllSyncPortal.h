#pragma once
// The engine's re-entrant many-readers/one-writer lock. A thread may nest reads, nest writes, read
// while it writes and upgrade from reading to writing. A writer shuts the door on new readers first,
// so a steady stream of readers cannot starve it. Waits have no time limit.
//
// The gate counter is 65535 when free; each reader inside holds one unit, a writer all of them.

#include "foundation/qmllMemoryManager.h"
#include "platform/Threads.h"

#include <atomic>
#include <cstdint>

namespace qm
{

// A live thread that keeps its reader states claimed between reads. It is marked dead when the thread
// ends, so that other threads may take over the states it kept; it goes with the last state naming it.
struct TqmReaderOwner
{
    std::atomic<bool> roAlive{true};
    std::atomic<int32_t> roRefs{1}; // the thread's own, plus one per state it keeps
};

struct TqmThreadState
{
    std::atomic<TqmThreadState*> tsNext;  // next state in the same bucket
    std::atomic<int32_t> tsInUse;         // -1 while it belongs to a thread, 0 while free
    uint32_t tsCount;                     // the owner's read depth; touched only by the owner
    std::atomic<uint32_t> tsID;           // the owner's thread id, 0 when free
    std::atomic<TqmReaderOwner*> tsOwner; // set while the state is kept between reads
};

inline constexpr int qmThreadHashSize = 16;
using TqmThreadHashIndex = uint8_t; // 0..15

// Per-thread read depths in a small hash of thread ids. States are reused, never unlinked, until the
// table goes.
class TqmThreadStates : public TqmObject
{
  public:
    TqmThreadStates();
    ~TqmThreadStates() override;

    static TqmThreadHashIndex HashIndex(uint32_t aThreadID)
    {
        return TqmThreadHashIndex((aThreadID ^ (aThreadID >> 8) ^ (aThreadID >> 16) ^ (aThreadID >> 24)) &
                                  15);
    }

    // The thread's state, claimed (or created) when it has none.
    void Acquire(uint32_t aThreadID, TqmThreadState*& aThreadState);
    // The same, but a state claimed here stays with aOwner until aOwner is dead (never released), and a
    // state kept by a dead owner is taken over before a new one is made.
    void AcquireKept(uint32_t aThreadID, TqmReaderOwner* aOwner, TqmThreadState*& aThreadState);
    // The thread's state, nil when it holds none.
    TqmThreadState* Find(uint32_t aThreadID) const;
    void Release(TqmThreadState* aThreadState);
    // States in the table, claimed or not.
    int Count() const;

  private:
    TqmThreadState* Claim(uint32_t aThreadID, TqmReaderOwner* aOwner);

    std::atomic<TqmThreadState*> tlcHashTable[qmThreadHashSize];
};

class TqmInternalReadWritePortal : public TqmObject
{
  public:
    static constexpr int32_t cFree = 0xFFFF;

    TqmInternalReadWritePortal();
    // Waits until every reader and writer has left (it enters for writing).
    void BeforeDestruction() override;
    ~TqmInternalReadWritePortal() override;

    void BeginRead();
    void EndRead();
    // True when no other writer acquired the portal between the start of this call and the moment
    // this thread got it (always for a nested write). An upgrading reader takes False as the sign
    // that what it read may have changed.
    bool BeginWrite();
    // Only the writer may call it.
    void EndWrite();

    // For a portal variable created on first use: installs a new portal when aPortal is nil (exactly
    // one of racing threads wins), then enters aPortal.
    static void CreateAndRead(TqmInternalReadWritePortal*& aPortal);
    static void CreateAndWrite(TqmInternalReadWritePortal*& aPortal);

    // The gate counter and the generation, for diagnostics.
    int32_t Counter() const { return rwpPortal.load(); }
    uint32_t Generation() const { return rwpGeneration.load(); }
    uint32_t WriterID() const { return rwpWriterID.load(); }
    // Writers that shut the door and wait for the portal to empty (counted from just before a failed
    // claim is given back; while there are any, readers enter through the event).
    int32_t WaitingWriters() const { return rwpWaitingWriters.load(); }
    // States made for the portal so far (kept, claimed or free).
    int StateCount() const;

  private:
    template <bool aWrite> static void CreateAndEnter(TqmInternalReadWritePortal*& aPortal);
    // A reader that found the gate closed returns its unit.
    void GiveBackReadUnit();
    // The calling thread's state, claimed if it holds none; kept between reads while the thread lives.
    TqmThreadState* OwnState();
    // The calling thread's state, nil when it holds none.
    TqmThreadState* FindOwnState() const;
    // The two above past the thread's cached state.
    TqmThreadState* ClaimOwnState();
    TqmThreadState* LookUpOwnState() const;
    bool IsOwnWrite() const;
    // Gives the state back unless the thread keeps it.
    void LeaveState(TqmThreadState* aState);

    // Never reused, unlike an address: a thread's cached state is valid only for the portal with its id.
    const uint64_t rwpID;

    std::atomic<int32_t> rwpPortal{cFree};
    TqmThreadStates* rwpThreadStates;
    Event rwpReadEvent{true, true};    // open while readers may enter
    Event rwpWriteEvent{false, false}; // wakes a waiting writer
    std::atomic<uint32_t> rwpWriterID{0};
    uint32_t rwpWriterCount = 0; // changed only by the writer
    std::atomic<uint32_t> rwpGeneration{0};
    std::atomic<int32_t> rwpWaitingWriters{0};
    bool rwpDestroying = false;
};

} // namespace qm
