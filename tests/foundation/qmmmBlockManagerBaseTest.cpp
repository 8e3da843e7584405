/*
 * Tests the handing out of memory blocks by size class and the trade in 4 MB chunks beneath it.
 * Block managers take whole chunks from a shared chunk manager, cut them into blocks and give
 * emptied chunks back, where they stay committed until the cached ones are released. The fixture
 * runs its own managers and calls cleanup by hand, so chunk counts, the commit account and the
 * pressure words can be compared with exact numbers between steps.
 */
#include "foundation/qmmmBlockManagerBase.h"
#include "foundation/qmmmChunkManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace qm::mm;

namespace
{

// A chunk manager and block managers of their own, away from the process manager and its cleanup
// thread, so that every pass runs exactly when the test says.
class BlockManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The chunk manager has to run before the block managers are started on it. Both of them
        // share one areas object, which must outlive their use, so TearDown stops them first and
        // the chunk manager last.
        ASSERT_TRUE(chunks.Start());
        areas = std::make_unique<TqmBlockManagerAreas>();
        committed.Start(chunks, *areas, TqmBlockManager::Kind::Committed);
        physical.Start(chunks, *areas, TqmBlockManager::Kind::Physical);
        // The callback gets the fixture as its argument and only counts. No cleanup follows from a
        // request, so a test sees the state as it was when the request came.
        chunks.SetCleanupRequest([](void* self) { ++static_cast<BlockManagerTest*>(self)->cleanupRequests; },
                                 this);
    }
    void TearDown() override
    {
        committed.Stop();
        physical.Stop();
        chunks.Stop();
    }
    int CommittedFree() const
    {
        int count = 0;
        // Counting empties the bitmap, so it works on a copy and leaves the manager's own set of
        // free chunks alone.
        TqmBitmap copy = const_cast<TqmChunkManager&>(chunks).CommittedFreeChunks();
        while (qmBitmapTakeHighest(copy) >= 0)
            ++count;
        return count;
    }

    // The page advice the system keeps for the mapping holding aAddress: 'L' large pages asked for,
    // 'S' refused, '-' neither.
    static char PageAdvice(const void* aAddress)
    {
        std::ifstream smaps("/proc/self/smaps");
        const auto where = reinterpret_cast<uintptr_t>(aAddress);
        bool inside = false;
        for (std::string line; std::getline(smaps, line);)
        {
            uintptr_t start = 0, end = 0;
            char dash = 0;
            std::istringstream range(line);
            // A mapping starts with a line such as "7f00-7f80 rw-p 0 00:00 0", whose first colon
            // follows a space. Field lines such as "Size: 4 kB" have the colon first, so they
            // can't be taken for a new range. The flags line comes after the range it belongs to,
            // which is why the result of the range test is kept in inside.
            if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' '))
                inside = start <= where && where < end;
            else if (inside && line.rfind("VmFlags:", 0) == 0)
                return line.find(" hg") != std::string::npos   ? 'L'
                       : line.find(" nh") != std::string::npos ? 'S'
                                                               : '-';
        }
        // No mapping holds the address, or its flags line was not found.
        return '?';
    }
    static std::string PageAdvice(std::initializer_list<const void*> aAddresses)
    {
        std::string advice;
        for (const void* address : aAddresses)
            advice += PageAdvice(address);
        return advice;
    }

    TqmChunkManager chunks;
    std::unique_ptr<TqmBlockManagerAreas> areas;
    TqmBlockManager committed;
    TqmBlockManager physical;
    // Raised by the callback installed in SetUp.
    int cleanupRequests = 0;
};

TEST_F(BlockManagerTest, EveryClassHandsOutAlignedDistinctWritableBlocks)
{
    for (int code = 0; code < qmBlockClassCount; ++code)
    {
        const size_t size = committed.Class(code).Size;
        std::vector<char*> blocks;
        for (int i = 0; i < 3; ++i)
        {
            auto* block = static_cast<char*>(committed.AllocateBlock(code));
            ASSERT_NE(block, nullptr) << "code " << code;
            // Blocks are aligned to their own size, which is stricter than page alignment for the
            // larger classes.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % size, 0u) << "code " << code;
            // Writes the block from end to end, so a page that is not committed would fault here.
            std::memset(block, code + 1, size);
            EXPECT_EQ(committed.BlockSizeCode(block), code);
            blocks.push_back(block);
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(blocks[i][size - 1], char(code + 1)) << "blocks overlap";
        for (char* block : blocks)
            EXPECT_TRUE(committed.FreeBlock(block));
    }
    EXPECT_EQ(physical.AllocateBlock(0), nullptr) << "there are no physical-memory chunks";
}

TEST_F(BlockManagerTest, FreeRefusesTwiceFreedInteriorAndForeignAddresses)
{
    auto* block = static_cast<char*>(committed.AllocateBlock(qmBlockClass64K));
    ASSERT_NE(block, nullptr);
    auto* big = static_cast<char*>(committed.AllocateBlock(qmBlockClass4M));
    ASSERT_NE(big, nullptr);
    int local = 0;
    struct Case
    {
        const char* what;
        void* address;
    };
    // The addresses are chosen to pass weaker checks: block + 4096 is page-aligned but no 64 KB
    // block start, and big + 65536 is 64 KB-aligned but not the start of its 4 MB block. Both
    // blocks are in use meanwhile, and the valid frees below show that the refusals left them so.
    const Case refused[] = {
        {"inside a block", block + 4096}, {"misaligned", block + 1}, {"inside a 4 MB block", big + 65536},
        {"outside the arena", &local},    {"nil", nullptr},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(committed.FreeBlock(c.address)) << c.what;
    EXPECT_FALSE(physical.FreeBlock(block)) << "the block belongs to the other manager";
    EXPECT_TRUE(committed.FreeBlock(block));
    EXPECT_FALSE(committed.FreeBlock(block)) << "freed twice";
    EXPECT_TRUE(committed.FreeBlock(big));
    EXPECT_FALSE(committed.FreeBlock(big)) << "4 MB block freed twice";
}

TEST_F(BlockManagerTest, FreedFourMegabyteBlockReturnsItsChunkAtOnce)
{
    void* big = committed.AllocateBlock(qmBlockClass4M);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(committed.OwnedChunks(qmBlockClass4M), 1);
    // Taken while the block is in use; a block of this class fills its chunk, so freeing it adds
    // exactly one free chunk without any cleanup.
    int before = CommittedFree();
    EXPECT_TRUE(committed.FreeBlock(big));
    EXPECT_EQ(committed.OwnedChunks(qmBlockClass4M), 0);
    EXPECT_EQ(CommittedFree(), before + 1);
    // The next chunk request takes it again.
    EXPECT_EQ(committed.AllocateBlock(qmBlockClass4M), big);
}

TEST_F(BlockManagerTest, WhollyFreeChunkGoesBackAtCleanupAndComesAgainOnDemand)
{
    std::vector<void*> blocks;
    for (int i = 0; i < 20; ++i)
        blocks.push_back(committed.AllocateBlock(1));
    // A block of another class in its own chunk, which the cleanup must not touch.
    void* other = committed.AllocateBlock(2);
    EXPECT_EQ(committed.OwnedChunks(1), 1);
    // Includes the chunks of both classes, so the later drop can only come from the one given
    // back.
    const size_t withChunks = chunks.Account().Committed();

    // A chunk with a block still in use stays.
    for (size_t i = 1; i < blocks.size(); ++i)
        ASSERT_TRUE(committed.FreeBlock(blocks[i]));
    committed.Cleanup();
    EXPECT_EQ(committed.OwnedChunks(1), 1);

    ASSERT_TRUE(committed.FreeBlock(blocks[0]));
    committed.Cleanup();
    EXPECT_EQ(committed.OwnedChunks(1), 0);
    EXPECT_EQ(committed.OwnedChunks(2), 1) << "the other class keeps its chunk";
    // The chunk is back with the chunk manager but still committed. Only ReleaseCachedChunks takes
    // it out of the free set and lowers the account by one chunk.
    EXPECT_EQ(CommittedFree(), 1);
    chunks.ReleaseCachedChunks();
    EXPECT_EQ(CommittedFree(), 0);
    EXPECT_EQ(chunks.Account().Committed(), withChunks - qmChunkSize);

    void* again = committed.AllocateBlock(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(committed.OwnedChunks(1), 1);
    // The chunk was decommitted in between, so this write shows that it has been committed anew.
    std::memset(again, 0x5A, 8192);
    EXPECT_TRUE(committed.FreeBlock(again));
    EXPECT_TRUE(committed.FreeBlock(other));
}

// With the commit cap reached, chunks still come from the emergency reserve, and the pressure word
// tells so until freed chunks have refilled it.
TEST_F(BlockManagerTest, EmergencyReserveServesAfterTheCapAndSignalsPressure)
{
    // Leaves room for exactly two more chunks; those after them can come only from the reserve.
    chunks.Account().SetLimit(chunks.Account().Committed() + 2 * qmChunkSize);
    std::vector<void*> taken;
    std::vector<uint32_t> pressure;
    while (void* chunk = committed.AllocateBlock(qmBlockClass4M))
    {
        taken.push_back(chunk);
        // Read after each allocation, so pressure[n] belongs to chunk n. The word counts reserve
        // chunks handed out: 0 for the first two, 1 at index 2, and so on.
        pressure.push_back(*chunks.PressureCommitted());
        // Stops the loop if the cap should fail to take effect.
        ASSERT_LT(taken.size(), 20u);
    }
    ASSERT_EQ(taken.size(), size_t(2 + qmReserveChunks));
    EXPECT_EQ(pressure[1], 0u) << "the cap was not reached yet";
    EXPECT_EQ(pressure[2], 1u);
    EXPECT_EQ(pressure.back(), uint32_t(qmReserveChunks));
    EXPECT_GE(cleanupRequests, 1) << "a full cleanup is asked for before the reserve is touched";
    std::memset(taken.back(), 1, qmChunkSize); // reserve chunks are committed again

    EXPECT_TRUE(committed.FreeBlock(taken.back()));
    // A freed chunk refills the reserve first, which lowers the word by one at once.
    EXPECT_EQ(*chunks.PressureCommitted(), uint32_t(qmReserveChunks - 1));
    for (size_t i = 0; i + 1 < taken.size(); ++i)
        EXPECT_TRUE(committed.FreeBlock(taken[i]));
    EXPECT_EQ(*chunks.PressureCommitted(), 0u);
    EXPECT_EQ(*chunks.PressurePhysical(), 0u);
    // Of the 2 + qmReserveChunks chunks freed, the reserve takes back its own number and the other
    // two become ordinary free chunks.
    EXPECT_EQ(CommittedFree(), 2);
}

// A class's first two chunks stay on small pages, later ones ask for large pages; a chunk given back
// makes room again. The item pools' 64 KB blocks never ask.
TEST_F(BlockManagerTest, ChunksBeyondAClassFirstTwoAskForLargePages)
{
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail())
        GTEST_SKIP() << "the system has no large pages for ordinary memory";
    std::vector<void*> big;
    for (int i = 0; i < 3; ++i)
        big.push_back(committed.AllocateBlock(qmBlockClass4M));
    EXPECT_EQ(PageAdvice({big[0], big[1], big[2]}), "SSL");
    // Two of three chunks go back, so the next one is the second held and must be on small pages,
    // whatever advice its memory had before.
    ASSERT_TRUE(committed.FreeBlock(big[2]));
    ASSERT_TRUE(committed.FreeBlock(big[1]));
    big.resize(1);
    big.push_back(committed.AllocateBlock(qmBlockClass4M));
    EXPECT_EQ(PageAdvice(big[1]), 'S') << "one chunk held before it";

    // 4 KB blocks fill a chunk before the next is taken; chunks emptied go back at cleanup.
    std::vector<void*> small;
    // A 4 MB chunk holds 1,024 blocks of 4 KB, so this fills three chunks and small[1024] is the
    // first block of the second.
    for (int i = 0; i < 3 * 1024; ++i)
        small.push_back(committed.AllocateBlock(0));
    EXPECT_EQ(committed.OwnedChunks(0), 3);
    EXPECT_EQ(PageAdvice({small.front(), small[1024], small.back()}), "SSL");
    for (size_t i = 1024; i < small.size(); ++i)
        ASSERT_TRUE(committed.FreeBlock(small[i]));
    committed.Cleanup();
    EXPECT_EQ(committed.OwnedChunks(0), 1);
    void* next = nullptr;
    // The one chunk left is full, so all of these blocks come from a new chunk, the second held
    // again.
    for (int i = 0; i < 1024; ++i)
        next = committed.AllocateBlock(0);
    EXPECT_EQ(committed.OwnedChunks(0), 2);
    EXPECT_EQ(PageAdvice(next), 'S') << "the count of chunks held went down at cleanup";

    std::vector<void*> items;
    // 64 blocks of 64 KB fill a chunk. With three chunks held, the third would ask for large pages
    // in the classes tested above.
    for (int i = 0; i < 3 * 64; ++i)
        items.push_back(committed.AllocateBlock(qmBlockClass64K));
    EXPECT_EQ(committed.OwnedChunks(qmBlockClass64K), 3);
    for (void* item : items)
        EXPECT_EQ(PageAdvice(item), 'S');
}

TEST_F(BlockManagerTest, ReleasingAnythingButAChunkStartIsRefused)
{
    char* chunk = static_cast<char*>(committed.AllocateBlock(qmBlockClass4M));
    // Page-aligned and inside a chunk in use, but not its start. The free at the end shows that
    // the chunk is still held after the refusals.
    EXPECT_FALSE(chunks.ReleaseCommittedChunk(chunk + 4096));
    EXPECT_FALSE(chunks.ReleaseCommittedChunk(chunks.Base())) << "chunk 0 is never used";
    int local;
    EXPECT_FALSE(chunks.ReleaseCommittedChunk(&local));
    EXPECT_TRUE(committed.FreeBlock(chunk));
}

} // namespace
