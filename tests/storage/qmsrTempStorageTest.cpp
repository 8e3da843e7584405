/*
 * Checks how the temporary block store numbers blocks, grows and shrinks its file, accounts for
 * traffic and reacts to bad numbers and failing file operations. The fixture makes its own test
 * file system the default one and creates the store on the first call of Store(), so a test can
 * change the surroundings or drop the store and start again from number 0. Blocks are filled with
 * one byte value each, which makes a mix-up visible when they are read back. Writing hands out a
 * number, peeking leaves it valid, and reading or releasing ends it.
 */
#include "storage/StorageTestSupport.h"

#include <vector>

namespace qm::test
{
namespace
{

class TempStorageTest : public ::testing::Test
{
  protected:
    void SetUp() override { fScope = std::make_unique<ScopedDefaultFileSystem>(fFs); }
    void TearDown() override
    {
        // The store goes first, while the file system it was created on is still the default.
        fStore.reset();
        fScope.reset();
    }

    TqmChunkedTempStorage& Store()
    {
        // Created on demand, so resetting fStore is all a test needs for an empty store, and a
        // test may drop fScope before the first use.
        if (!fStore) fStore.reset(qmNew<TqmChunkedTempStorage>(u"/tmp/"));
        return *fStore;
    }

    static std::vector<uint8_t> Image(TqmBlockSizeAll aSize, uint8_t aFill)
    {
        return std::vector<uint8_t>(qmBlockSizeBytes(aSize), aFill);
    }

    struct Deleter
    {
        // The store is made with qmNew, so it has to go back through qmFree; the standard deleter
        // would use delete.
        void operator()(TqmChunkedTempStorage* aStore) const { qmFree(aStore); }
    };

    // Declared before the other two members and so destroyed after them: both depend on this file
    // system.
    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    std::unique_ptr<TqmChunkedTempStorage, Deleter> fStore;
};

// Numbers count units of 4 KB, 1024 to a chunk. The second 64 KB block is 16 units further on, and
// a 4 MB block fills a chunk, so the second one starts at 1024.
TEST_F(TempStorageTest, NumbersFollowChunksAndSlotsPerSize)
{
    struct Case
    {
        TqmBlockSizeAll Size;
        TqmBlockTmpNum First;
        TqmBlockTmpNum Second;
    };
    for (Case c : {Case{qmbs4k, 0, 1}, Case{qmbs64k, 0, 16}, Case{qmbs4M, 0, 1024}})
    {
        SCOPED_TRACE(int(c.Size));
        fStore.reset();
        auto image = Image(c.Size, 1);
        EXPECT_EQ(Store().WriteBlock(image.data(), c.Size), c.First);
        EXPECT_EQ(Store().Size(), int64_t(qmTempChunkBytes)) << "the file grows by whole chunks";
        EXPECT_EQ(Store().WriteBlock(image.data(), c.Size), c.Second);
        EXPECT_EQ(Store().InUse(), 2 * int64_t(image.size()));
    }
    // Each size keeps to chunks of its own.
    fStore.reset();
    auto small = Image(qmbs4k, 1), big = Image(qmbs64k, 2);
    EXPECT_EQ(Store().WriteBlock(small.data(), qmbs4k), 0u);
    // Chunk 0 has plenty of room but belongs to the 4 KB size. The 64 KB block opens chunk 1,
    // number 1024, and the next small block goes back to chunk 0 as number 1.
    EXPECT_EQ(Store().WriteBlock(big.data(), qmbs64k), 1024u);
    EXPECT_EQ(Store().WriteBlock(small.data(), qmbs4k), 1u);
}

TEST_F(TempStorageTest, ReadFreesThePeekKeepsAndBadNumbersAreRefused)
{
    auto a = Image(qmbs8k, 0xA1), b = Image(qmbs8k, 0xB2);
    // An 8 KB block takes two units, so na is 0 and nb is 2.
    TqmBlockTmpNum na = Store().WriteBlock(a.data(), qmbs8k);
    TqmBlockTmpNum nb = Store().WriteBlock(b.data(), qmbs8k);
    std::vector<uint8_t> out(8192);
    Store().PeekBlock(nb, qmbs8k, out.data());
    EXPECT_EQ(out, b);
    Store().PeekBlock(nb, qmbs8k, out.data());
    EXPECT_EQ(out, b) << "peeking twice succeeds";
    Store().ReadBlock(na, qmbs8k, out.data());
    EXPECT_EQ(out, a);
    EXPECT_EQ(Store().InUse(), 8192);
    // Two peeks and one read: a peek counts as traffic although it frees nothing.
    EXPECT_EQ(Store().TotalRead(), 3 * 8192);
    EXPECT_EQ(Store().TotalWrite(), 2 * 8192);

    // A number read once, of another size, unknown or never written: 15496, nothing changes.
    struct Case
    {
        const char* What;
        TqmBlockTmpNum Number;
        TqmBlockSizeAll Size;
    };
    // With nb at 2, number 3 lies inside that block and is not the start of one. Number 5 * 1024
    // would need a sixth chunk, and the store has one.
    for (Case c :
         {Case{"read twice", na, qmbs8k}, Case{"wrong size", nb, qmbs4k}, Case{"odd unit", nb + 1, qmbs8k},
          Case{"no such chunk", 5 * 1024, qmbs8k}, Case{"none", qmNoTmpNum, qmbs8k}})
    {
        SCOPED_TRACE(c.What);
        ExpectCode(15496, [&] { Store().ReadBlock(c.Number, c.Size, out.data()); });
        ExpectCode(15496, [&] { Store().ReleaseBlock(c.Number, c.Size); });
    }
    // Ten refused calls later b is still counted, and the read below shows that its content is
    // intact too.
    EXPECT_EQ(Store().InUse(), 8192);
    Store().ReadBlock(nb, qmbs8k, out.data());
    EXPECT_EQ(out, b);
}

TEST_F(TempStorageTest, SlotsAreReusedAndEmptyTailChunksCutOff)
{
    auto image = Image(qmbs4k, 7);
    TqmBlockTmpNum n = Store().WriteBlock(image.data(), qmbs4k);
    Store().ReleaseBlock(n, qmbs4k);
    // The chunk held one block, so releasing it leaves the file without a used chunk and its
    // length falls to 0.
    EXPECT_EQ(Store().Size(), 0) << "the emptied last chunk is cut off";
    EXPECT_EQ(Store().WriteBlock(image.data(), qmbs4k), n) << "write, release, write gives the same number";

    // Three chunks of 4 MB blocks; emptying the middle one keeps the length and gives its space back.
    fStore.reset();
    auto big = Image(qmbs4M, 3);
    TqmBlockTmpNum n0 = Store().WriteBlock(big.data(), qmbs4M);
    TqmBlockTmpNum n1 = Store().WriteBlock(big.data(), qmbs4M);
    TqmBlockTmpNum n2 = Store().WriteBlock(big.data(), qmbs4M);
    EXPECT_EQ(Store().Size(), 3 * int64_t(qmTempChunkBytes));
    // Sets the call counts back, so the single DiscardRange expected below belongs to the release
    // of the middle chunk.
    fFs.ResetCalls();
    Store().ReleaseBlock(n1, qmbs4M);
    // The file cannot be shortened here, because chunk 2 behind the emptied one is still in use.
    EXPECT_EQ(Store().Size(), 3 * int64_t(qmTempChunkBytes));
    EXPECT_EQ(fFs.Calls(FileOp::DiscardRange), 1u) << "the middle chunk's disk space goes back";
    EXPECT_EQ(Store().WriteBlock(big.data(), qmbs4M), n1) << "the emptied chunk is taken first";
    Store().ReleaseBlock(n2, qmbs4M);
    EXPECT_EQ(Store().Size(), 2 * int64_t(qmTempChunkBytes));
    // Released from the back, so each call empties the last chunk and the file can shrink step by
    // step to nothing.
    Store().ReleaseBlock(n1, qmbs4M);
    Store().ReleaseBlock(n0, qmbs4M);
    EXPECT_EQ(Store().Size(), 0);
    EXPECT_EQ(Store().ChunkCount(), 0);
}

TEST_F(TempStorageTest, ThirtiethChunkTakesASecondInfoBlock)
{
    // 124 MB of chunks: on the real file system, where growing a file costs nothing.
    fScope.reset();
    // Store() has not been called yet, so the store is created after the test file system is gone
    // and works in the real /tmp/.
    auto big = Image(qmbs4M, 9);
    std::vector<TqmBlockTmpNum> numbers;
    // 31 blocks of 4 MB take a chunk each. Index 29 is the thirtieth chunk, with number 29 * 1024
    // = 29696, and one more follows it.
    for (int i = 0; i < 31; ++i)
        numbers.push_back(Store().WriteBlock(big.data(), qmbs4M));
    EXPECT_EQ(Store().ChunkCount(), 31);
    EXPECT_EQ(numbers[29], 29u * 1024);
    std::vector<uint8_t> out(big.size());
    Store().PeekBlock(numbers[30], qmbs4M, out.data());
    EXPECT_EQ(out, big);
    // Going backwards, each release empties the last chunk. The block peeked at above is still
    // held and must be released as well.
    for (int i = 30; i >= 0; --i)
        Store().ReleaseBlock(numbers[i], qmbs4M);
    EXPECT_EQ(Store().ChunkCount(), 0);
    // An emptied store fills again from its first chunk, over the info block it kept.
    const auto other = Image(qmbs4M, 3);
    // The fill byte differs from the earlier 9, so old data left in the file could not pass for
    // this block.
    const TqmBlockTmpNum again = Store().WriteBlock(other.data(), qmbs4M);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(Store().ChunkCount(), 1);
    Store().PeekBlock(again, qmbs4M, out.data());
    EXPECT_EQ(out, other);
    Store().ReleaseBlock(again, qmbs4M);
    EXPECT_EQ(Store().ChunkCount(), 0);
}

TEST_F(TempStorageTest, StoreFileIsAnonymousAndOSFailuresKeepTheStore)
{
    // Creating the store is enough to create its file; no block has to be written first.
    Store();
    EXPECT_EQ(fFs.Calls(FileOp::CreateTempFile), 1u);
    EXPECT_TRUE(fFs.ListDirectory(u"/tmp/").empty()) << "a store file is visible by name";

    auto image = Image(qmbs4k, 5);
    TqmBlockTmpNum kept = Store().WriteBlock(image.data(), qmbs4k);
    fFs.AddFault({FileOp::Write, {}, 0, false, ENOSPC});
    std::u16string message = ExpectCode(11047, [&] { Store().WriteBlock(image.data(), qmbs4k); });
    EXPECT_TRUE(Contains(message, u"Temporary Storage Manager"));
    // 4096 is the kept block alone: the failed write must not leave a slot counted as used.
    EXPECT_EQ(Store().InUse(), 4096);
    fFs.AddFault({FileOp::Read, {}, 0, false, EIO});
    std::vector<uint8_t> out(4096);
    // A successful read frees the block, so the order matters: after a failure the number must
    // still be valid, which the repeated read shows.
    ExpectCode(11047, [&] { Store().ReadBlock(kept, qmbs4k, out.data()); });
    Store().ReadBlock(kept, qmbs4k, out.data());
    EXPECT_EQ(out, image) << "a failed read keeps the block";

    fFs.AddFault({FileOp::CreateTempFile, {}, 0, false, EACCES});
    // The constructor fails before the assignment takes place, so the pointer has to keep its nil.
    TqmChunkedTempStorage* second = nullptr;
    ExpectCode(11047, [&] { second = qmNew<TqmChunkedTempStorage>(u"/tmp/"); });
    EXPECT_EQ(second, nullptr);
}

TEST_F(TempStorageTest, NullStoreRefusesEveryBlockOperation)
{
    TqmNullTempStorage store;
    EXPECT_FALSE(store.HasSpaceFor(qmbs4k));
    EXPECT_EQ(store.Size(), 0);
    // Much smaller than a 4 KB block, which is enough because each operation is refused before it
    // uses the buffer.
    uint8_t buffer[16];
    struct Case
    {
        const char16_t* Operation;
        std::function<void()> Call;
    };
    for (const Case& c : {Case{u"ReadBlock", [&] { store.ReadBlock(0, qmbs4k, buffer); }},
                          Case{u"PeekBlock", [&] { store.PeekBlock(0, qmbs4k, buffer); }},
                          Case{u"ReleaseBlock", [&] { store.ReleaseBlock(0, qmbs4k); }},
                          Case{u"WriteBlock", [&] { store.WriteBlock(buffer, qmbs4k); }}})
    {
        // The message must name the operation that was called, so the four refusals can be told
        // apart by their text.
        std::u16string message = ExpectCode(12289, c.Call);
        EXPECT_TRUE(
            Contains(message, std::u16string(c.Operation) + u" is not supported by TqmNullTempStorage"));
    }
}

TEST_F(TempStorageTest, StatisticsInKilobytes)
{
    // One 16 KB block: the file grows by a whole chunk, 4,096 KB, while 16 KB are in use and 16 KB
    // were written. Nothing was read, so the last value is 0.
    auto image = Image(qmbs16k, 1);
    Store().WriteBlock(image.data(), qmbs16k);
    TStringList captions, values, statics;
    Store().GetStatsCaptions(captions);
    Store().GetStatsValues(values);
    // Called without a store object. It has to give as many lines as there are captions, so the
    // two lists can be shown side by side.
    TqmChunkedTempStorage::StatsValuesStatic(statics);
    ASSERT_EQ(captions.Count(), 4);
    EXPECT_EQ(captions.Get(0), u"Temporary Storage Total Size");
    EXPECT_EQ(captions.Get(3), u"Temporary Storage Total Read");
    EXPECT_EQ(values.Get(0), u"4,096 kbyte");
    EXPECT_EQ(values.Get(1), u"16 kbyte");
    EXPECT_EQ(values.Get(2), u"16 kbyte");
    EXPECT_EQ(values.Get(3), u"0 kbyte");
    EXPECT_EQ(statics.Count(), 4);
    EXPECT_EQ(statics.Get(0), u"0 kbyte");
}

} // namespace
} // namespace qm::test
