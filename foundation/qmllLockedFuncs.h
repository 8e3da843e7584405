#pragma once
// Atomic operations of the engine and the lock-free last-in first-out lists whose head carries a
// sequence word, so that a pop overtaken by other pops and pushes cannot succeed on a stale head.

#include <cstdint>
#include <mutex>

namespace qm
{

// ---------------------------------------------------------------------------------------------
// 32-bit and pointer-sized atomics; every one is a full barrier.

inline int32_t qmInterlockedIncrement(int32_t& target)
{
    return __atomic_add_fetch(&target, 1, __ATOMIC_SEQ_CST);
}
inline uint32_t qmInterlockedIncrement(uint32_t& target)
{
    return __atomic_add_fetch(&target, 1u, __ATOMIC_SEQ_CST);
}
inline int32_t qmInterlockedDecrement(int32_t& target)
{
    return __atomic_sub_fetch(&target, 1, __ATOMIC_SEQ_CST);
}
inline uint32_t qmInterlockedDecrement(uint32_t& target)
{
    return __atomic_sub_fetch(&target, 1u, __ATOMIC_SEQ_CST);
}

inline int32_t qmInterlockedAdd(int32_t& target, int32_t value)
{
    return __atomic_add_fetch(&target, value, __ATOMIC_SEQ_CST);
}
inline uint32_t qmInterlockedAdd(uint32_t& target, uint32_t value)
{
    return __atomic_add_fetch(&target, value, __ATOMIC_SEQ_CST);
}
inline int32_t qmInterlockedSubtract(int32_t& target, int32_t value)
{
    return __atomic_sub_fetch(&target, value, __ATOMIC_SEQ_CST);
}
inline uint32_t qmInterlockedSubtract(uint32_t& target, uint32_t value)
{
    return __atomic_sub_fetch(&target, value, __ATOMIC_SEQ_CST);
}

// Returns the value before the add.
inline int32_t qmInterlockedExchangeAdd(int32_t& target, int32_t value)
{
    return __atomic_fetch_add(&target, value, __ATOMIC_SEQ_CST);
}
inline uint32_t qmInterlockedExchangeAdd(uint32_t& target, uint32_t value)
{
    return __atomic_fetch_add(&target, value, __ATOMIC_SEQ_CST);
}

inline int32_t qmInterlockedExchange(int32_t& target, int32_t value)
{
    return __atomic_exchange_n(&target, value, __ATOMIC_SEQ_CST);
}
inline uint32_t qmInterlockedExchange(uint32_t& target, uint32_t value)
{
    return __atomic_exchange_n(&target, value, __ATOMIC_SEQ_CST);
}

// Returns the old value; the swap happened exactly when it equals the comparand.
inline int32_t qmInterlockedCompareExchange(int32_t& target, int32_t exchange, int32_t comparand)
{
    __atomic_compare_exchange_n(&target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline uint32_t qmInterlockedCompareExchange(uint32_t& target, uint32_t exchange, uint32_t comparand)
{
    __atomic_compare_exchange_n(&target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// Pointer-sized add; returns the new value.
template <class T> inline T* qmInterlockedAddPointer(T*& target, intptr_t value)
{
    auto* slot = reinterpret_cast<uintptr_t*>(&target);
    return reinterpret_cast<T*>(__atomic_add_fetch(slot, static_cast<uintptr_t>(value), __ATOMIC_SEQ_CST));
}

template <class T> inline T* qmInterlockedExchangePointer(T*& target, T* value)
{
    return __atomic_exchange_n(&target, value, __ATOMIC_SEQ_CST);
}

template <class T> inline T* qmInterlockedCompareExchangePointer(T*& target, T* exchange, T* comparand)
{
    __atomic_compare_exchange_n(&target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// The same swap, typed for object references (used to install lazily created objects once).
template <class T> inline T* qmInterlockedCompareExchangeObject(T*& target, T* exchange, T* comparand)
{
    return qmInterlockedCompareExchangePointer(target, exchange, comparand);
}

// ---------------------------------------------------------------------------------------------
// Lock-free lists.

struct TqmListEntry
{
    TqmListEntry* leNext;
};
using PqmListEntry = TqmListEntry*;

// First entry and sequence word are swapped together with one 16-byte compare-and-swap. In a
// depth-limited list the sequence word holds the depth in its high 16 bits and the counter in its
// low 16 bits.
struct alignas(16) TqmListHead
{
    TqmListEntry* lhFirst;
    uint32_t lhSequence;
    uint32_t lhReserved; // pads the head to 16 bytes; kept at 0, except in a counted list
};
using PqmListHead = TqmListHead*;
static_assert(sizeof(TqmListHead) == 16);

void qmInitListHead(TqmListHead& head);
void qmInterlockedPushEntry(TqmListHead& head, TqmListEntry* entry);
// Links the chain first..last (already linked by the caller) in front; returns the former first.
TqmListEntry* qmInterlockedPushEntries(TqmListHead& head, TqmListEntry* first, TqmListEntry* last);
TqmListEntry* qmInterlockedPopEntry(TqmListHead& head);
TqmListEntry* qmInterlockedFlushList(TqmListHead& head);
// Depth-limited forms.
TqmListEntry* qmInterlockedPopEntryMin(TqmListHead& head, uint16_t minDepth);
uint16_t qmInterlockedPushEntryMax(TqmListHead& head, TqmListEntry* entry, uint16_t maxDepth);

// Counted forms: lhReserved holds the number of entries, so that a flush tells how many it took
// without walking the chain. A counted list is changed only through these.
void qmInterlockedPushEntriesCounted(TqmListHead& head, TqmListEntry* first, TqmListEntry* last,
                                     uint32_t count);
TqmListEntry* qmInterlockedPopEntryCounted(TqmListHead& head);
TqmListEntry* qmInterlockedFlushListCounted(TqmListHead& head, uint32_t& count);

inline uint16_t qmListDepth(const TqmListHead& head)
{
    return static_cast<uint16_t>(head.lhSequence >> 16);
}

inline uint8_t qmHiByte(uint16_t value)
{
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Reference-counted unit start and stop: the first start does the work, the last stop undoes it.
// A start that runs while another thread starts the same unit waits until that work is done.

class TqmUnitLifetime
{
  public:
    constexpr TqmUnitLifetime() = default;

    template <class F> void Start(F&& work)
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (fCount == 0) work(); // may throw: the unit then stays stopped
        ++fCount;
    }

    template <class F> void Stop(F&& work)
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (fCount == 0) return;
        if (--fCount == 0) work();
    }

    int32_t Count() const { return __atomic_load_n(&fCount, __ATOMIC_ACQUIRE); }

  private:
    std::mutex fLock;
    int32_t fCount = 0;
};

void qmllLockedFuncsStart();
void qmllLockedFuncsStop();

} // namespace qm
