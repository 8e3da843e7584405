/*
 * Exercises atomic helpers for integers and pointers, an intrusive linked list in plain,
 * depth-limited and counted forms, and a start/stop counter. Single-threaded tests pin return
 * values and head fields, then stress tests let six threads move entries about and check
 * afterwards that none was lost or doubled. The list links entries that belong to the tests, so
 * the arrays and vectors holding them must stay in place while a head refers to them. The
 * depth-limited calls split the sequence word into a depth in the upper 16 bits and a change
 * counter in the lower 16, while the counted calls keep the length in lhReserved.
 */
#include "foundation/qmllLockedFuncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace qm;

namespace
{

TEST(LockedFuncs, IntegerAtomicsReturnNewOrOldValueAsDocumented)
{
    // The field result is what the call returns and after is what the target then holds. Add and
    // ExchangeAdd both turn 5 into 15, but Add returns the new 15 and ExchangeAdd the old 5. The
    // lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case
    {
        const char* name;
        int32_t (*op)(int32_t&);
        int32_t start, result, after;
    };
    // CompareExchange takes the new value before the comparand: (t, 9, 5) stores 9 because t is 5,
    // while (t, 9, 4) leaves t alone. Both return the old 5, so a caller detects success by
    // comparing the result with the comparand.
    const Case cases[] = {
        {"Increment", [](int32_t& t) { return qmInterlockedIncrement(t); }, 5, 6, 6},
        {"Decrement", [](int32_t& t) { return qmInterlockedDecrement(t); }, 5, 4, 4},
        {"Add", [](int32_t& t) { return qmInterlockedAdd(t, 10); }, 5, 15, 15},
        {"Subtract", [](int32_t& t) { return qmInterlockedSubtract(t, 10); }, 5, -5, -5},
        {"ExchangeAdd", [](int32_t& t) { return qmInterlockedExchangeAdd(t, 10); }, 5, 5, 15},
        {"Exchange", [](int32_t& t) { return qmInterlockedExchange(t, 42); }, 5, 5, 42},
        {"CompareExchange hit", [](int32_t& t) { return qmInterlockedCompareExchange(t, 9, 5); }, 5, 5, 9},
        {"CompareExchange miss", [](int32_t& t) { return qmInterlockedCompareExchange(t, 9, 4); }, 5, 5, 5},
    };
    for (const Case& c : cases)
    {
        int32_t target = c.start;
        EXPECT_EQ(c.op(target), c.result) << c.name;
        EXPECT_EQ(target, c.after) << c.name;
    }
    // The unsigned forms wrap from 0xFFFFFFFF to 0, and that 0 then matches the comparand of the
    // next call.
    uint32_t u = 0xFFFFFFFFu;
    EXPECT_EQ(qmInterlockedIncrement(u), 0u);
    EXPECT_EQ(qmInterlockedCompareExchange(u, 7u, 0u), 0u);
    EXPECT_EQ(u, 7u);
}

TEST(LockedFuncs, PointerAtomicsAndLazyInstallOnce)
{
    int values[4] = {};
    int* slot = &values[0];
    // The offset counts bytes, not elements, so two ints need sizeof(int) * 2. The new pointer is
    // returned, unlike in the exchange below, which returns the old one.
    EXPECT_EQ(qmInterlockedAddPointer(slot, sizeof(int) * 2), &values[2]);
    EXPECT_EQ(qmInterlockedExchangePointer(slot, &values[1]), &values[2]);
    // The slot holds &values[1] and not the comparand &values[0], so nothing is stored.
    EXPECT_EQ(qmInterlockedCompareExchangePointer(slot, &values[3], &values[0]), &values[1]);
    EXPECT_EQ(slot, &values[1]);

    // Many threads race to install a candidate; exactly one wins and all see the winner.
    struct Obj
    {
        int id;
    };
    Obj* installed = nullptr;
    std::vector<Obj> candidates(8);
    std::vector<Obj*> seen(8);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i]
            {
                // The candidate is filled in before the exchange makes it visible to the other
                // threads.
                candidates[i].id = i;
                Obj* old = qmInterlockedCompareExchangeObject<Obj>(installed, &candidates[i], nullptr);
                if (!old) ++winners;
                // A null result means this thread's candidate went in; otherwise the result is the
                // winner, which the thread must use instead of its own.
                seen[i] = old ? old : &candidates[i];
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(winners.load(), 1);
    for (Obj* s : seen)
        EXPECT_EQ(s, installed);
}

// The result is bits 8 to 15 as an unsigned value: 0xFF00 gives 0xFF and not -1, and a full low
// byte does not spill over.
TEST(LockedFuncs, HiByte)
{
    EXPECT_EQ(qmHiByte(0x1234), 0x12);
    EXPECT_EQ(qmHiByte(0x00FF), 0x00);
    EXPECT_EQ(qmHiByte(0xFF00), 0xFF);
}

// Gives each list test a freshly initialised head and eight zeroed entries, because GoogleTest
// builds a new fixture object per test.
class ListTest : public ::testing::Test
{
  protected:
    void SetUp() override { qmInitListHead(head); }
    // Pops until the list is empty and returns the entries in pop order. It uses the plain pop, so
    // each removed entry also raises the sequence by one.
    std::vector<TqmListEntry*> Drain()
    {
        std::vector<TqmListEntry*> out;
        while (TqmListEntry* e = qmInterlockedPopEntry(head))
            out.push_back(e);
        return out;
    }
    TqmListHead head;
    TqmListEntry e[8] = {};
};

TEST_F(ListTest, EmptyPopAndFlushReturnNilAndKeepSequence)
{
    // A nonzero start value makes an unwanted change visible. For the depth-limited pop 77 means
    // depth 0, as its upper 16 bits are zero.
    head.lhSequence = 77;
    EXPECT_EQ(qmInterlockedPopEntry(head), nullptr);
    EXPECT_EQ(qmInterlockedFlushList(head), nullptr);
    EXPECT_EQ(qmInterlockedPopEntryMin(head, 0), nullptr);
    EXPECT_EQ(head.lhSequence, 77u);
    EXPECT_EQ(head.lhFirst, nullptr);
}

TEST_F(ListTest, PushPopIsLastInFirstOutAndCountsEveryChange)
{
    for (int i = 0; i < 3; ++i)
        qmInterlockedPushEntry(head, &e[i]);
    EXPECT_EQ(head.lhSequence, 3u);
    EXPECT_EQ(Drain(), (std::vector<TqmListEntry*>{&e[2], &e[1], &e[0]}));
    // Three pushes and three pops make 6: removal counts upwards too, so the sequence is no
    // measure of length.
    EXPECT_EQ(head.lhSequence, 6u);

    // A flush takes the whole chain and leaves the sequence as it was.
    qmInterlockedPushEntry(head, &e[0]);
    qmInterlockedPushEntry(head, &e[1]);
    uint32_t before = head.lhSequence;
    TqmListEntry* chain = qmInterlockedFlushList(head);
    EXPECT_EQ(chain, &e[1]);
    EXPECT_EQ(chain->leNext, &e[0]);
    EXPECT_EQ(e[0].leNext, nullptr);
    EXPECT_EQ(head.lhFirst, nullptr);
    EXPECT_EQ(head.lhSequence, before);
}

TEST_F(ListTest, SequenceWrapsAt32Bits)
{
    head.lhSequence = 0xFFFFFFFFu;
    qmInterlockedPushEntry(head, &e[0]);
    EXPECT_EQ(head.lhSequence, 0u);
    // The carry out of the 32-bit sequence must not reach the neighbouring field.
    EXPECT_EQ(head.lhReserved, 0u);
}

TEST_F(ListTest, PushedChainPopsFirstMiddleLastThenOldEntries)
{
    qmInterlockedPushEntry(head, &e[0]);
    e[1].leNext = &e[2];
    e[2].leNext = &e[3];
    e[3].leNext = reinterpret_cast<TqmListEntry*>(0x1); // overwritten by the push
    // The call takes the first and last entry of a linked chain, hangs the old list behind the
    // last one and returns the former first entry. Without that relinking, Drain would follow the
    // bogus pointer 0x1.
    EXPECT_EQ(qmInterlockedPushEntries(head, &e[1], &e[3]), &e[0]);
    EXPECT_EQ(Drain(), (std::vector<TqmListEntry*>{&e[1], &e[2], &e[3], &e[0]}));
}

TEST_F(ListTest, DepthLimitedListRefusesBeyondMaxAndBelowMin)
{
    // One entry more than the limit of 128, so that the last push must be refused.
    std::vector<TqmListEntry> many(129);
    // A successful push returns the new depth, which is at least 1, leaving 0 free to mean
    // refused.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(qmInterlockedPushEntryMax(head, &many[i], 128), i + 1);
    // This copy shows that a refused push changes neither the first entry nor the sequence word.
    TqmListHead before = head;
    EXPECT_EQ(qmInterlockedPushEntryMax(head, &many[128], 128), 0);
    EXPECT_EQ(head.lhFirst, before.lhFirst);
    EXPECT_EQ(head.lhSequence, before.lhSequence);
    EXPECT_EQ(qmListDepth(head), 128);

    // MinDepth 1 leaves the last entry in place; MinDepth 0 pops it.
    for (int i = 127; i >= 1; --i)
        ASSERT_EQ(qmInterlockedPopEntryMin(head, 1), &many[i]);
    // An entry is popped only while the depth is above MinDepth, and 1 is not above 1.
    EXPECT_EQ(qmInterlockedPopEntryMin(head, 1), nullptr);
    EXPECT_EQ(qmListDepth(head), 1);
    EXPECT_EQ(qmInterlockedPopEntryMin(head, 0), &many[0]);
    EXPECT_EQ(qmListDepth(head), 0);
    EXPECT_EQ(qmInterlockedPopEntryMin(head, 0), nullptr);
}

TEST_F(ListTest, DepthLimitedCounterWrapsWithoutCarryIntoDepth)
{
    // Sets the head by hand to depth 3 with the counter at its maximum, although just one entry is
    // linked. The push gives depth 4 and wraps the counter to 0, hence 4 << 16. The pop gives
    // depth 3 and counter 1. A carry from the counter would have made the depth 5.
    head.lhSequence = (3u << 16) | 0xFFFFu;
    head.lhFirst = &e[0];
    e[0].leNext = nullptr;
    EXPECT_EQ(qmInterlockedPushEntryMax(head, &e[1], 10), 4);
    EXPECT_EQ(head.lhSequence, 4u << 16);
    EXPECT_EQ(qmInterlockedPopEntryMin(head, 0), &e[1]);
    EXPECT_EQ(head.lhSequence, (3u << 16) | 1u);
}

// Threads pop entries and push them back in a different order; every entry must end up in the
// list exactly once. A stale head accepted by a swap would lose or duplicate entries.
TEST(LockedFuncsStress, PlainListKeepsEveryEntryExactlyOnce)
{
    constexpr int kEntries = 256, kThreads = 6, kRounds = 20000;
    std::vector<TqmListEntry> entries(kEntries);
    TqmListHead head;
    qmInitListHead(head);
    for (auto& entry : entries)
        qmInterlockedPushEntry(head, &entry);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&]
            {
                // Entries in this vector belong to the thread alone until it pushes them back, so
                // it may rewrite their links without locking.
                std::vector<TqmListEntry*> held;
                for (int r = 0; r < kRounds; ++r)
                {
                    if (TqmListEntry* entry = qmInterlockedPopEntry(head)) held.push_back(entry);
                    // Giving back at three held entries or on every eighth round keeps the list
                    // order changing while other threads are in the middle of a pop.
                    if (held.size() >= 3 || (r & 7) == 0)
                    {
                        if (held.size() >= 2)
                        {
                            // Push a two-entry chain now and then.
                            TqmListEntry* a = held.back();
                            held.pop_back();
                            TqmListEntry* b = held.back();
                            held.pop_back();
                            // Only the link inside the chain is set here; the push fills in the
                            // link of b.
                            a->leNext = b;
                            qmInterlockedPushEntries(head, a, b);
                        }
                        for (TqmListEntry* entry : held)
                            qmInterlockedPushEntry(head, entry);
                        held.clear();
                    }
                }
                // Whatever is still held must go back before the thread ends, or the final count
                // would fall short of 256.
                for (TqmListEntry* entry : held)
                    qmInterlockedPushEntry(head, entry);
            });
    for (auto& t : threads)
        t.join();
    std::set<TqmListEntry*> seen;
    // A lost entry leaves the set too small and a doubled one fails the insert, which also ends
    // the loop if the links form a cycle.
    while (TqmListEntry* entry = qmInterlockedPopEntry(head))
        ASSERT_TRUE(seen.insert(entry).second) << "entry listed twice";
    EXPECT_EQ(seen.size(), size_t(kEntries));
}

TEST(LockedFuncsStress, DepthLimitedListNeverExceedsItsBoundAndCountsTrue)
{
    // With 200 entries for 64 places, pushes can meet a full list and be refused.
    constexpr int kEntries = 200, kThreads = 6, kRounds = 20000, kMax = 64;
    std::vector<TqmListEntry> entries(kEntries);
    TqmListHead head;
    qmInitListHead(head);
    // Hands out entries that no thread has used yet. It keeps rising past kEntries once they run
    // out, which the final check has to allow for.
    std::atomic<int> nextFree{0};
    std::atomic<bool> overflow{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<TqmListEntry*>> leftovers(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::vector<TqmListEntry*> held;
                for (int r = 0; r < kRounds; ++r)
                {
                    // Even rounds push, preferring an entry already held over a new one; odd
                    // rounds pop.
                    if ((r & 1) == 0)
                    {
                        TqmListEntry* entry = nullptr;
                        if (!held.empty())
                        {
                            entry = held.back();
                            held.pop_back();
                        }
                        else if (int i = nextFree.fetch_add(1); i < kEntries)
                            entry = &entries[i];
                        if (!entry) continue;
                        uint16_t depth = qmInterlockedPushEntryMax(head, entry, kMax);
                        if (depth > kMax) overflow = true;
                        // A refused entry still belongs to this thread and is kept for a later
                        // push.
                        if (depth == 0) held.push_back(entry);
                    }
                    else if (TqmListEntry* entry = qmInterlockedPopEntryMin(head, 0))
                        held.push_back(entry);
                }
                leftovers[t] = held;
            });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overflow.load());
    // The depth is read before draining, since each pop lowers it.
    size_t depth = qmListDepth(head);
    std::set<TqmListEntry*> seen;
    while (TqmListEntry* entry = qmInterlockedPopEntryMin(head, 0))
        ASSERT_TRUE(seen.insert(entry).second) << "entry listed twice";
    EXPECT_EQ(seen.size(), depth);
    EXPECT_LE(depth, size_t(kMax));
    for (auto& held : leftovers)
        for (TqmListEntry* entry : held)
            ASSERT_TRUE(seen.insert(entry).second) << "entry both held and listed";
    // Listed and held entries together must equal those handed out. If the counter reached 230,
    // for example, just 200 entries existed, hence the minimum.
    EXPECT_EQ(seen.size(), size_t(std::min(nextFree.load(), kEntries)));
}

// A counted list knows its length in the head: threads pop single entries, take the whole list and
// push chains back; whenever the list is flushed the count must equal the chain's true length, and
// every entry stays in exactly one place.
TEST(LockedFuncsStress, CountedListCountsEveryEntryTrue)
{
    constexpr int kEntries = 256, kThreads = 6, kRounds = 20000;
    std::vector<TqmListEntry> entries(kEntries);
    TqmListHead head;
    qmInitListHead(head);
    // Links entries 0 to 254 to their successors; the link of the last one is set by the push.
    for (int i = 0; i + 1 < kEntries; ++i)
        entries[size_t(i)].leNext = &entries[size_t(i) + 1];
    // The length is passed in by the caller, so it must match the chain; it becomes lhReserved on
    // the empty head.
    qmInterlockedPushEntriesCounted(head, &entries.front(), &entries.back(), kEntries);
    EXPECT_EQ(head.lhReserved, uint32_t(kEntries));
    std::atomic<bool> miscounted{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::vector<TqmListEntry*> held;
                // Links the held entries in order and returns them with a single push, so the
                // count rises by the whole chain at once. An empty vector returns early, as there
                // would be no front or back to pass.
                auto giveBack = [&]
                {
                    // One chain of everything held.
                    if (held.empty()) return;
                    for (size_t i = 0; i + 1 < held.size(); ++i)
                        held[i]->leNext = held[i + 1];
                    qmInterlockedPushEntriesCounted(head, held.front(), held.back(), uint32_t(held.size()));
                    held.clear();
                };
                for (int r = 0; r < kRounds; ++r)
                {
                    // Adding t staggers the flushes: thread 0 flushes in rounds 0 and 97, thread 1
                    // in rounds 96 and 193.
                    if ((r + t) % 97 == 0)
                    {
                        uint32_t count = 0;
                        TqmListEntry* chain = qmInterlockedFlushListCounted(head, count);
                        uint32_t length = 0;
                        // After the flush the chain belongs to this thread alone, so it can be
                        // walked with plain reads. giveBack relinks the entries only after the
                        // walk is done.
                        for (; chain; chain = chain->leNext, ++length)
                            held.push_back(chain);
                        if (length != count) miscounted = true;
                    }
                    else if (TqmListEntry* entry = qmInterlockedPopEntryCounted(head))
                        held.push_back(entry);
                    if (held.size() >= 4 || (r & 7) == 0) giveBack();
                }
                giveBack();
            });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(miscounted.load());
    uint32_t count = 0;
    std::set<TqmListEntry*> seen;
    for (TqmListEntry* entry = qmInterlockedFlushListCounted(head, count); entry; entry = entry->leNext)
        ASSERT_TRUE(seen.insert(entry).second) << "entry listed twice";
    EXPECT_EQ(seen.size(), size_t(kEntries));
    EXPECT_EQ(count, uint32_t(kEntries));
    // Flushing an empty list must also write the count; otherwise the 256 from the previous flush
    // would remain.
    EXPECT_EQ(qmInterlockedFlushListCounted(head, count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(LockedFuncs, UnitLifetimeRunsWorkOnFirstStartAndLastStopOnly)
{
    // Start and Stop count calls and run the given work only on the step from 0 to 1 and from 1
    // back to 0.
    TqmUnitLifetime unit;
    int starts = 0, stops = 0;
    unit.Start([&] { ++starts; });
    unit.Start([&] { ++starts; });
    unit.Stop([&] { ++stops; });
    EXPECT_EQ(stops, 0);
    unit.Stop([&] { ++stops; });
    unit.Stop([&] { ++stops; }); // unbalanced stop does nothing
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    // The surplus stop must not push the count below zero, or a later start would not be seen as
    // the first.
    EXPECT_EQ(unit.Count(), 0);

    // A start whose work fails leaves the unit stopped, so the next start tries again.
    EXPECT_THROW(unit.Start([] { throw 1; }), int);
    EXPECT_EQ(unit.Count(), 0);
    unit.Start([&] { ++starts; });
    EXPECT_EQ(starts, 2);
}

} // namespace
