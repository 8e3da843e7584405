/*
 * Implements the lock-free lists as retry loops: read the 16-byte head, build its successor, and
 * swap it in only if the head is still the one that was read. A failed swap hands back the head it
 * saw, so the next round starts from that value without another read. The first entry sits in the
 * low 64 bits, the sequence word above it and the reserved word on top. Plain, counted and
 * depth-limited lists use those upper words differently, so one list must stay with one family of
 * push and pop calls.
 */
#include "foundation/qmllLockedFuncs.h"

#include "foundation/qmmmSanitizer.h"

namespace qm
{

namespace
{

// The head is declared as a struct but read and swapped as integers; may_alias keeps the compiler
// from assuming that these accesses touch different memory.
typedef unsigned __int128 THeadValue __attribute__((may_alias));
typedef uint64_t THeadHalf __attribute__((may_alias));

constexpr uint64_t kSequenceMask = 0xFFFFFFFFull;

inline TqmListEntry* FirstOf(THeadValue value)
{
    return reinterpret_cast<TqmListEntry*>(static_cast<uintptr_t>(value));
}
// The narrowing cast drops lhReserved, which lies above bit 96.
inline uint32_t SequenceOf(THeadValue value)
{
    return static_cast<uint32_t>(value >> 64);
}

// The high 32 bits of the second half (lhReserved) travel unchanged.
inline THeadValue MakeHead(THeadValue old, TqmListEntry* first, uint32_t sequence)
{
    uint64_t high = static_cast<uint64_t>(old >> 64);
    high = (high & ~kSequenceMask) | sequence;
    return (static_cast<THeadValue>(high) << 64) | reinterpret_cast<uintptr_t>(first);
}

inline uint32_t CountOf(THeadValue value)
{
    return static_cast<uint32_t>(value >> 96);
}

// Unlike MakeHead this replaces the reserved word too: count 3 with sequence 7 gives the upper
// half 0x0000000300000007.
inline THeadValue MakeCountedHead(TqmListEntry* first, uint32_t sequence, uint32_t count)
{
    uint64_t high = (static_cast<uint64_t>(count) << 32) | sequence;
    return (static_cast<THeadValue>(high) << 64) | reinterpret_cast<uintptr_t>(first);
}

// Each half is read atomically by itself; a torn pair only makes the following swap fail.
inline THeadValue ReadHead(TqmListHead& head)
{
    auto* halves = reinterpret_cast<THeadHalf*>(&head);
    uint64_t low = __atomic_load_n(&halves[0], __ATOMIC_ACQUIRE);
    uint64_t high = __atomic_load_n(&halves[1], __ATOMIC_ACQUIRE);
    return (static_cast<THeadValue>(high) << 64) | low;
}

// On failure `expected` receives the head the swap saw.
inline bool SwapHead(TqmListHead& head, THeadValue& expected, THeadValue desired)
{
    THeadValue seen = __sync_val_compare_and_swap(reinterpret_cast<THeadValue*>(&head), expected, desired);
    if (seen == expected) return true;
    expected = seen;
    return false;
}

// The entry may have been popped and reused by another thread since the head was read; the value
// read then is stale and the swap fails, but the memory must still be readable.
inline TqmListEntry* ReadNext(TqmListEntry* entry)
{
    return qmReadListLink(entry);
}
inline void WriteNext(TqmListEntry* entry, TqmListEntry* next)
{
    qmWriteListLink(entry, next);
}

inline uint32_t Depth(uint32_t sequence)
{
    return sequence >> 16;
}

// The counter wraps inside its 16 bits and never carries into the depth: depth 3 with old sequence
// 0x0002FFFF gives 0x00030000.
inline uint32_t DepthSequence(uint32_t depth, uint32_t sequence)
{
    return ((depth & 0xFFFF) << 16) | ((sequence + 1) & 0xFFFF);
}

TqmUnitLifetime gLifetime;

} // namespace

// The halves are cleared by two separate stores, so the head must not yet be shared with other
// threads.
void qmInitListHead(TqmListHead& head)
{
    auto* halves = reinterpret_cast<THeadHalf*>(&head);
    __atomic_store_n(&halves[0], 0, __ATOMIC_RELEASE);
    __atomic_store_n(&halves[1], 0, __ATOMIC_RELEASE);
}

void qmInterlockedPushEntry(TqmListHead& head, TqmListEntry* entry)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        // The link must be in place before the swap, because the entry can be popped as soon as
        // the swap succeeds. It is rewritten on each retry since the first entry may have changed.
        WriteNext(entry, FirstOf(old));
        if (SwapHead(head, old, MakeHead(old, entry, SequenceOf(old) + 1))) return;
    }
}

// The whole chain costs one swap and one sequence step. A null result tells the caller that the
// list was empty before.
TqmListEntry* qmInterlockedPushEntries(TqmListHead& head, TqmListEntry* first, TqmListEntry* last)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        WriteNext(last, FirstOf(old));
        if (SwapHead(head, old, MakeHead(old, first, SequenceOf(old) + 1))) return FirstOf(old);
    }
}

TqmListEntry* qmInterlockedPopEntry(TqmListHead& head)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        TqmListEntry* first = FirstOf(old);
        if (!first) return nullptr;
        // The sequence step protects the link just read. Say the head was A with sequence 5 and A
        // linked to B; if others pop A, pop B and push A again, A is first once more but the
        // sequence is 8, so this swap fails instead of installing B.
        if (SwapHead(head, old, MakeHead(old, ReadNext(first), SequenceOf(old) + 1))) return first;
    }
}

TqmListEntry* qmInterlockedFlushList(TqmListHead& head)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        TqmListEntry* first = FirstOf(old);
        if (!first) return nullptr;
        // The sequence can stay as it is: no link is read here, and an entry can return to the
        // head only by a push, which advances it.
        if (SwapHead(head, old, MakeHead(old, nullptr, SequenceOf(old)))) return first;
    }
}

// The count must equal the length of the chain; it is added as given and not checked against the
// links.
void qmInterlockedPushEntriesCounted(TqmListHead& head, TqmListEntry* first, TqmListEntry* last,
                                     uint32_t count)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        WriteNext(last, FirstOf(old));
        if (SwapHead(head, old, MakeCountedHead(first, SequenceOf(old) + 1, CountOf(old) + count))) return;
    }
}

TqmListEntry* qmInterlockedPopEntryCounted(TqmListHead& head)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        TqmListEntry* first = FirstOf(old);
        if (!first) return nullptr;
        if (SwapHead(head, old, MakeCountedHead(ReadNext(first), SequenceOf(old) + 1, CountOf(old) - 1)))
            return first;
    }
}

TqmListEntry* qmInterlockedFlushListCounted(TqmListHead& head, uint32_t& count)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        TqmListEntry* first = FirstOf(old);
        count = 0;
        if (!first) return nullptr;
        // Chain and count leave in the same swap, so the count reported belongs exactly to the
        // chain returned.
        if (SwapHead(head, old, MakeCountedHead(nullptr, SequenceOf(old), 0)))
        {
            count = CountOf(old);
            return first;
        }
    }
}

// Pops only if at least minDepth entries remain afterwards: with minDepth 4, depth 5 yields an
// entry and leaves 4, while depth 4 yields null.
TqmListEntry* qmInterlockedPopEntryMin(TqmListHead& head, uint16_t minDepth)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        TqmListEntry* first = FirstOf(old);
        uint32_t sequence = SequenceOf(old);
        uint32_t depth = Depth(sequence);
        if (!first || static_cast<uint16_t>(depth - 1) < minDepth) return nullptr;
        if (SwapHead(head, old, MakeHead(old, ReadNext(first), DepthSequence(depth - 1, sequence))))
            return first;
    }
}

uint16_t qmInterlockedPushEntryMax(TqmListHead& head, TqmListEntry* entry, uint16_t maxDepth)
{
    THeadValue old = ReadHead(head);
    for (;;)
    {
        uint32_t sequence = SequenceOf(old);
        uint16_t newDepth = static_cast<uint16_t>(Depth(sequence) + 1);
        // A full list is left untouched and the entry stays with the caller; 0 reports this,
        // otherwise the result is the depth after the push.
        if (newDepth > maxDepth) return 0;
        WriteNext(entry, FirstOf(old));
        if (SwapHead(head, old, MakeHead(old, entry, DepthSequence(newDepth, sequence)))) return newDepth;
    }
}

// Nothing to set up or tear down; the counting keeps the start and stop protocol of the units
// that depend on this one.
void qmllLockedFuncsStart()
{
    gLifetime.Start([] {});
}
void qmllLockedFuncsStop()
{
    gLifetime.Stop([] {});
}

} // namespace qm
