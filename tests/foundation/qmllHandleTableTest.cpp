/*
 * Verifies that a handle table maps non-zero handles to object pointers, answers null for handles
 * that are not live, and does not give a removed handle out again. The first test walks one thread
 * through add, lookup and remove; the second has several threads share one table.
 */
#include "foundation/qmllHandleTable.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

TEST(qmllHandleTable, HandlesFindOnlyLiveEntries)
{
    TqmHandleTableOf<int> table;
    int a = 1, b = 2;
    uint32_t ha = table.Add(&a);
    uint32_t hb = table.Add(&b);
    EXPECT_NE(ha, 0u);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(table.Lookup(ha), &a);
    EXPECT_EQ(table.Lookup(hb), &b);
    EXPECT_EQ(table.Lookup(0), nullptr);
    // A number that was never issued must answer null rather than reach outside the table.
    EXPECT_EQ(table.Lookup(hb + 1000), nullptr);

    EXPECT_EQ(table.Remove(ha), &a);
    EXPECT_EQ(table.Remove(ha), nullptr);
    EXPECT_EQ(table.Lookup(ha), nullptr);
    // A new entry does not take the removed handle, so the stale one stays dead.
    uint32_t hc = table.Add(&a);
    EXPECT_NE(hc, ha);
    EXPECT_EQ(table.Lookup(ha), nullptr);
    // The two live entries are b and the second registration of a.
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_THROW(table.Add(nullptr), EInvalidPointer);
}

TEST(qmllHandleTable, ConcurrentAddsGiveDistinctHandles)
{
    TqmHandleTable table;
    constexpr int cThreads = 4, cPerThread = 500;
    // Sized before the threads start, so each thread appends to its own inner vector and no lock
    // is needed.
    std::vector<std::vector<uint32_t>> handles(cThreads);
    // Only the addresses serve as entries; the integers themselves are never read.
    int objects[cThreads][cPerThread];
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < cPerThread; ++i)
                {
                    uint32_t h = table.Add(&objects[t][i]);
                    handles[t].push_back(h);
                    if (table.Lookup(h) != &objects[t][i]) ADD_FAILURE();
                    // Removing the odd rounds while other threads add gives the table a chance to
                    // reissue a freed handle, which the set below would reveal as a missing
                    // element.
                    if (i % 2) table.Remove(h);
                }
            });
    for (auto& t : threads)
        t.join();
    std::set<uint32_t> all;
    for (const auto& list : handles)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(cThreads * cPerThread));
    // Each thread keeps its 250 even rounds, so 1000 entries are live although 2000 handles were
    // issued.
    EXPECT_EQ(table.Count(), size_t(cThreads * cPerThread / 2));
}

} // namespace
} // namespace qm
