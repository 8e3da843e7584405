/*
 * Exercises a bitmap of 1,024 bits kept in 32 data words, with two summary words, NonEmpty and
 * Full, that hold one bit for each data word. Two tests run on a single thread and check results,
 * emptiness reports and whole-word operations; the last lets six threads take and set bits at
 * once. ExpectConsistent works out both summaries from the data again, so it may run only while no
 * thread changes the bitmap.
 */
#include "foundation/qmmmBitmapUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace qm::mm;

namespace
{

// Summaries must always match the data words once every change is done.
void ExpectConsistent(const TqmBitmap& bitmap)
{
    // With only bit 40 set, Data[1] is 0x100, so NonEmpty must be 0x2 and Full 0.
    for (int w = 0; w < 32; ++w)
    {
        EXPECT_EQ((bitmap.NonEmpty >> w) & 1, bitmap.Data[w] != 0 ? 1u : 0u) << "word " << w;
        EXPECT_EQ((bitmap.Full >> w) & 1, bitmap.Data[w] == ~0u ? 1u : 0u) << "word " << w;
    }
}

TEST(BitmapUtils, SetTakeAndEmptinessReports)
{
    TqmBitmap bitmap{};
    EXPECT_EQ(qmBitmapFindHighest(bitmap), -1);
    EXPECT_EQ(qmBitmapTakeHighest(bitmap), -1);

    bool wasEmpty = false;
    EXPECT_TRUE(qmBitmapSet(bitmap, 40, &wasEmpty));
    EXPECT_TRUE(wasEmpty);
    // The flag speaks of the whole bitmap, not the word: word 31 is still empty here, yet bit 40
    // makes the answer false.
    EXPECT_TRUE(qmBitmapSet(bitmap, 1023, &wasEmpty));
    EXPECT_FALSE(wasEmpty);
    EXPECT_FALSE(qmBitmapSet(bitmap, 40, &wasEmpty)) << "setting a set bit is refused";
    EXPECT_FALSE(wasEmpty);
    EXPECT_EQ(qmBitmapFindHighest(bitmap), 1023);
    ExpectConsistent(bitmap);

    // Starts as true so that the first take has to write false.
    bool becameEmpty = true;
    EXPECT_EQ(qmBitmapTakeHighest(bitmap, &becameEmpty), 1023);
    EXPECT_FALSE(becameEmpty);
    EXPECT_EQ(qmBitmapTakeHighest(bitmap, &becameEmpty), 40);
    EXPECT_TRUE(becameEmpty);
    EXPECT_TRUE(qmBitmapIsEmpty(bitmap));
    ExpectConsistent(bitmap);

    // Toggle returns the new state of the bit. The second call leaves bit 5 clear, so bit 7 is
    // alone when it is cleared below.
    EXPECT_TRUE(qmBitmapToggle(bitmap, 5));
    EXPECT_TRUE(qmBitmapTest(bitmap, 5));
    EXPECT_FALSE(qmBitmapToggle(bitmap, 5));
    EXPECT_TRUE(qmBitmapSet(bitmap, 7));
    EXPECT_TRUE(qmBitmapClear(bitmap, 7, &becameEmpty));
    EXPECT_TRUE(becameEmpty);
    EXPECT_FALSE(qmBitmapClear(bitmap, 7));
    ExpectConsistent(bitmap);
}

TEST(BitmapUtils, FullSummaryWordsAndWholeWordTakes)
{
    TqmBitmap bitmap{};
    bitmap.Data[0] = ~0u;
    bitmap.Data[1] = ~0u;
    bitmap.Data[3] = 0x10;
    // The words were written directly, so the summaries are stale until this call. Words 0, 1 and
    // 3 give binary 1011, which is 0xB.
    qmBitmapComputeSummaries(bitmap);
    EXPECT_EQ(bitmap.Full, 0x3u);
    EXPECT_EQ(bitmap.NonEmpty, 0xBu);

    // 0x10 is bit 4 of word 3, hence bit 100. Word 3 is then empty and the next highest is bit 31
    // of word 1.
    EXPECT_EQ(qmBitmapTakeHighest(bitmap), 3 * 32 + 4);
    EXPECT_EQ(qmBitmapTakeHighest(bitmap), 63);
    EXPECT_EQ(bitmap.Full, 0x1u) << "word 1 is no longer full";
    EXPECT_FALSE(qmBitmapTakeWord(bitmap, 1, ~0u)) << "a word with a taken bit cannot be taken whole";
    EXPECT_TRUE(qmBitmapTakeWord(bitmap, 0, ~0u));
    EXPECT_EQ(bitmap.Data[0], 0u);
    qmBitmapPutWord(bitmap, 0, ~0u);
    ExpectConsistent(bitmap);

    TqmBitmap target{};
    // Bit 2 is set in both bitmaps, so the move has to merge the words, not add or refuse them.
    qmBitmapSet(target, 2);
    qmBitmapMoveAll(bitmap, target);
    EXPECT_TRUE(qmBitmapIsEmpty(bitmap));
    EXPECT_EQ(target.Data[0], ~0u);
    EXPECT_EQ(target.Data[1], 0x7FFFFFFFu);
    ExpectConsistent(bitmap);
    ExpectConsistent(target);
}

// Threads take bits and put them back while others do the same; no bit may be handed out twice and
// the summaries must be right afterwards.
TEST(BitmapUtils, ConcurrentTakesAndSetsKeepBitsUniqueAndSummariesRight)
{
    TqmBitmap bitmap{};
    for (int i = 0; i < 300; ++i)
        qmBitmapSet(bitmap, i * 3);
    std::atomic<bool> duplicate{false};
    // One counter for each bit; whoever takes a bit must find its counter at 0.
    std::vector<std::atomic<int>> owners(1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(
            [&]
            {
                std::vector<int> held;
                for (int round = 0; round < 20000; ++round)
                {
                    if (held.size() < 4)
                    {
                        int bit = qmBitmapTakeHighest(bitmap);
                        if (bit >= 0)
                        {
                            if (owners[bit].fetch_add(1) != 0) duplicate = true;
                            held.push_back(bit);
                        }
                    }
                    else
                    {
                        for (int bit : held)
                        {
                            // The counter drops before the bit is set. In the other order another
                            // thread could take the bit at once, still see 1 and report a false
                            // duplicate.
                            owners[bit].fetch_sub(1);
                            if (!qmBitmapSet(bitmap, bit)) duplicate = true;
                        }
                        held.clear();
                    }
                }
                // A take that found nothing shifts the rhythm of four takes and one return, so a
                // thread can finish with bits in hand. Without this the final count would fall
                // short of 300.
                for (int bit : held)
                {
                    owners[bit].fetch_sub(1);
                    qmBitmapSet(bitmap, bit);
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(duplicate.load());
    ExpectConsistent(bitmap);
    std::set<int> left;
    for (int bit; (bit = qmBitmapTakeHighest(bitmap)) >= 0;)
        left.insert(bit);
    EXPECT_EQ(left.size(), 300u);
}

} // namespace
