/*
 * Tests how blocks of a table file are handed out and taken back, for the current format, the old
 * format and the directory of child headers. In the current format block 0 holds an array of up to
 * 20 free numbers, and further numbers go to a chain of map blocks that are themselves taken from
 * the freed blocks. The fixture allocates and frees through a header access but reads and writes
 * these structures straight from the blocks, so a test can set up a state, run one step and
 * compare the exact layout. Changes are seen through the transaction first and checked again after
 * commit and reopening.
 */
#include "storage/StorageTestSupport.h"
#include "storage/qmseBlockAllocation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace qm::test
{
namespace
{

// The usable part of a 4096-byte block. The last four bytes, from offset 4092 on, hold the owner
// ID.
constexpr uint32_t cUsable = 4092;
// Both capacities fill the same 4064 bytes: 1016 block numbers of 4 bytes here, 508 pairs of ID
// and block number of 8 bytes for the overflow block.
constexpr uint32_t cMapCapacity = qmFreeBlockMapCapacity(cUsable);       // 1016
constexpr uint32_t cOverflowCapacity = qmChildOverflowCapacity(cUsable); // 508

// A header access for the length of a test step.
class HeaderScope
{
  public:
    // aDirty decides whether the header may be changed. Allocating and freeing need true; with
    // false both are refused with 9218.
    HeaderScope(TqmBlockAccess& aAccess, TqmBaseTransaction* aTrans, bool aDirty)
        : fHeader(aAccess.HeaderAccess(aTrans, aDirty))
    {
    }
    // Gives the header access back. Declare the scope after the block access and the transaction,
    // so that it is destroyed before them.
    ~HeaderScope() { qmFree(fHeader); }
    TqmBaseFileHeaderAccess* operator->() const { return fHeader; }
    TqmBaseFileHeaderAccess* Get() const { return fHeader; }
    // An unchecked cast for the calls that exist only on the current format's header, such as the
    // directory search; do not use it on an old-format file.
    Tqm2xFileHeaderAccess* V2() const { return static_cast<Tqm2xFileHeaderAccess*>(fHeader); }

  private:
    TqmBaseFileHeaderAccess* fHeader;
};

// One free-block map block as found. Signature and Owner are recorded, not checked, so that the
// tests can assert them.
struct MapBlock
{
    TqmBlockNumber Number;
    TqmBlockSignature Signature;
    int32_t Owner;
    uint32_t Capacity;
    std::vector<uint32_t> Entries;
};

// The free-block structures of a current-format file as aTrans sees them.
struct FreeLists
{
    // Used is the file's block count including block 0, Array is in stored order, so its last
    // element is the next to be handed out, and Chain starts with the head map block.
    uint32_t Used = 0;
    std::vector<uint32_t> Array;
    std::vector<MapBlock> Chain;
};

// Holds the helpers for all tests here. Those with a null transaction read the committed state;
// with a transaction they read what it has changed so far.
class BlockAllocationTest : public StorageFixture
{
  protected:
    // Goes to the block manager and past the header access, so nothing is checked or counted on
    // the way. Each fetched block has to be given back through the same aRelease.
    PqmBlock Fetch(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, bool aDirty,
                   TqmReleaseMethod& aRelease)
    {
        return fBm->GetBlock(aFile, aTrans, aBlock, aDirty, aRelease);
    }

    // Allocates a block for aID and stamps it; returns its number.
    TqmBlockNumber Alloc(TqmBaseFileHeaderAccess* aHeader, TqmBaseTransaction* aTrans, int32_t aID)
    {
        TqmReleaseMethod release;
        PqmBlock block = aHeader->GetNewBlock(aTrans, aID, release);
        // The number is read from the block itself, and before the release, after which the block
        // must not be touched.
        TqmBlockNumber number = qmBlockNumberOf(block);
        // The signature marks the block as in use, so the tests can later tell a live block from a
        // freed or a map block.
        qmPutCardinal(block, 0, cTestSignature);
        block[100] = uint8_t(aID);
        release.Release(block);
        return number;
    }

    // Gives a block back the way the sub-engines do: read it modifiable, delete it, release it.
    void Free(TqmBaseFileHeaderAccess* aHeader, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock)
    {
        TqmReleaseMethod release;
        // The header must have been opened dirty, and the block must be fetched modifiable, since
        // deleting changes both.
        PqmBlock block = Fetch(aHeader->HeaderFile(), aTrans, aBlock, true, release);
        try
        {
            aHeader->DeleteBlock(aTrans, block);
        }
        catch (...)
        {
            // Refused deletions are expected in some tests, which then go on with the same
            // transaction, so the block must not stay held.
            release.Release(block);
            throw;
        }
        release.Release(block);
    }

    // Copies block 0's array and then follows the map chain. It has to cope with odd states too,
    // so each count taken from a block is limited before it is used.
    FreeLists ReadFreeLists(TqmBaseFile* aFile, TqmBaseTransaction* aTrans = nullptr)
    {
        FreeLists lists;
        TqmReleaseMethod release;
        PqmBlock zero = Fetch(aFile, aTrans, 0, false, release);
        lists.Used = qmGetCardinal(zero, qmhoUsedBlocks);
        // The array has 20 slots; a larger stored count must not make the loop read the fields
        // behind it.
        for (uint32_t i = 0; i < std::min<uint32_t>(qmGetCardinal(zero, qmhoFreeCount), 20); ++i)
            lists.Array.push_back(qmGetCardinal(zero, qmhoFreeArray + 4 * i));
        TqmBlockNumber next = qmGetCardinal(zero, qmhoFreeChain);
        release.Release(zero);
        // A chain cannot have more map blocks than the file has blocks, so this limit also ends a
        // chain that runs in a circle.
        while (next != qmNoBlock && lists.Chain.size() < lists.Used)
        {
            PqmBlock map = Fetch(aFile, aTrans, next, false, release);
            MapBlock m{next,
                       qmBlockSignature(map),
                       qmGetInteger(map, aFile->fiBlockSizeBytes),
                       qmGetCardinal(map, qmfbmCapacity),
                       {}};
            for (uint32_t i = 0; i < std::min(qmGetCardinal(map, qmfbmCount), m.Capacity); ++i)
                m.Entries.push_back(qmGetCardinal(map, qmfbmEntries + 4 * i));
            // The next number is taken while the map block is still held.
            next = qmGetCardinal(map, qmfbmNext);
            release.Release(map);
            lists.Chain.push_back(std::move(m));
        }
        return lists;
    }

    // Writes a free-block state straight into block 0 and the map blocks named (all below aUsed); the
    // free blocks the file holds are marked freed.
    void SetFreeLists(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, uint32_t aUsed,
                      const std::vector<uint32_t>& aArray,
                      const std::vector<std::pair<TqmBlockNumber, std::vector<uint32_t>>>& aChain)
    {
        TqmReleaseMethod release;
        // Collects the free numbers of the array and of all map entries. The map blocks are not in
        // the list, because they get their own signature below instead of the dead one.
        std::vector<uint32_t> free = aArray;
        for (const auto& [map, entries] : aChain)
            free.insert(free.end(), entries.begin(), entries.end());
        // Numbers beyond the physical file are skipped: a test may list them as free although no
        // block exists to be marked.
        for (uint32_t n : free)
            if (n >= 1 && n < aFile->PhysicalBlockCount()) MarkFreed(aFile, aTrans, n);
        PqmBlock zero = Fetch(aFile, aTrans, 0, true, release);
        // Writes without checks: the caller keeps aArray to 20 numbers and the entries of one map
        // block to cMapCapacity, or fields behind them are overwritten.
        qmPutCardinal(zero, qmhoUsedBlocks, aUsed);
        qmPutCardinal(zero, qmhoFreeCount, uint32_t(aArray.size()));
        for (size_t i = 0; i < aArray.size(); ++i)
            qmPutCardinal(zero, qmhoFreeArray + 4 * i, aArray[i]);
        qmPutCardinal(zero, qmhoFreeChain, aChain.empty() ? qmNoBlock : aChain[0].first);
        release.Release(zero);
        for (size_t c = 0; c < aChain.size(); ++c)
        {
            PqmBlock map = Fetch(aFile, aTrans, aChain[c].first, true, release);
            qmPutCardinal(map, 0, qmSignatureFreeBlockMap);
            qmPutCardinal(map, 4, aChain[c].first);
            qmPutInteger(map, cUsable, qmOwnerFreeBlockMap);
            // Each map block points to the one listed after it and the last one to qmNoBlock, so
            // the order in aChain is the order of the chain.
            qmPutCardinal(map, qmfbmNext, c + 1 < aChain.size() ? aChain[c + 1].first : qmNoBlock);
            qmPutCardinal(map, qmfbmCapacity, cMapCapacity);
            qmPutCardinal(map, qmfbmCount, uint32_t(aChain[c].second.size()));
            for (size_t i = 0; i < aChain[c].second.size(); ++i)
                qmPutCardinal(map, qmfbmEntries + 4 * i, aChain[c].second[i]);
            release.Release(map);
        }
    }

    // A block as the current format leaves a freed one: "DEAD", owner 0.
    void MarkFreed(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock)
    {
        TqmReleaseMethod release;
        PqmBlock block = Fetch(aFile, aTrans, aBlock, true, release);
        qmPutCardinal(block, 0, qmSignatureDead);
        qmPutInteger(block, aFile->fiBlockSizeBytes, 0);
        release.Release(block);
    }

    // The owner ID sits directly behind the usable bytes, which is why the usable size serves as
    // its offset.
    int32_t OwnerOf(TqmBaseFile* aFile, TqmBlockNumber aBlock, TqmBaseTransaction* aTrans = nullptr)
    {
        TqmReleaseMethod release;
        PqmBlock block = Fetch(aFile, aTrans, aBlock, false, release);
        int32_t owner = qmGetInteger(block, aFile->fiBlockSizeBytes);
        release.Release(block);
        return owner;
    }

    TqmBlockSignature SignatureOf(TqmBaseFile* aFile, TqmBlockNumber aBlock,
                                  TqmBaseTransaction* aTrans = nullptr)
    {
        TqmReleaseMethod release;
        PqmBlock block = Fetch(aFile, aTrans, aBlock, false, release);
        TqmBlockSignature signature = qmBlockSignature(block);
        release.Release(block);
        return signature;
    }

    // Closes and opens a file again: everything after comes from the file.
    TqmBaseFile* Reopen(TqmBaseFile* aFile)
    {
        // The name is copied first because aFile is done with after the close. Callers must
        // replace their pointer by the result and make new block accesses for it.
        std::u16string name = aFile->fiName;
        CloseTable(aFile);
        return OpenTable(name);
    }

    // The second argument is a count, not an end: Range(6, 15) gives 6 to 20.
    static std::vector<uint32_t> Range(uint32_t aFirst, uint32_t aCount)
    {
        std::vector<uint32_t> v(aCount);
        std::iota(v.begin(), v.end(), aFirst);
        return v;
    }
};

// ---------------------------------------------------------------------------------------------------
// Current format

TEST_F(BlockAllocationTest, AFileGrowsAtItsEndAndChildAccessesAllocateThroughBlockZero)
{
    // The table starts with block 0 alone, so the first three allocations must give 1, 2 and 3 and
    // leave a used count of 4.
    TqmBaseFile* file = CreateTable(u"/db/grow.qm1", 1);
    TqmBlockAccess root(file, nullptr, u"grow", 0);
    TestTransaction trans(fBm);
    {
        HeaderScope header(root, &trans, true);
        for (int32_t id = 1; id <= 3; ++id)
            EXPECT_EQ(Alloc(header.Get(), &trans, id), TqmBlockNumber(id));
        EXPECT_EQ(header->UsedBlocks(), 4u);
        EXPECT_EQ(file->fiTransUsedBlocks, 4u) << "the transaction sees the grown file";
        EXPECT_EQ(file->fiUsedBlocks, 1u) << "others do not until the commit";
        // Block 3 exists for the transaction that made it, but not for a reader without one until
        // the commit.
        EXPECT_TRUE(root.ValidBlock(3, &trans));
        EXPECT_FALSE(root.ValidBlock(3, static_cast<TqmBaseTransaction*>(nullptr)));
    }
    // A sub-engine's access allocates file-wide: its first use makes its child header block (4),
    // then its blocks follow.
    TqmBlockAccess child(file, &root, u"child", 7);
    {
        // Opening the child's header is already an allocation: it takes block 4, so the first data
        // block of owner 7 is 5 and the used count becomes 6.
        HeaderScope header(child, &trans, true);
        EXPECT_EQ(child.HeaderBlock(), 4u);
        EXPECT_EQ(Alloc(header.Get(), &trans, 7), 5u);
        EXPECT_EQ(header->UsedBlocks(), 6u);
    }
    trans.Commit();
    EXPECT_EQ(file->fiUsedBlocks, 6u);

    file = Reopen(file);
    EXPECT_EQ(file->fiUsedBlocks, 6u);
    struct Expect
    {
        TqmBlockNumber Block;
        int32_t Owner;
        TqmBlockSignature Signature;
    };
    // Block 4 carries a file header signature with the child's ID as owner, while the data blocks
    // keep the stamp from Alloc and the owner each was allocated for.
    for (Expect e : {Expect{1, 1, cTestSignature}, Expect{2, 2, cTestSignature}, Expect{3, 3, cTestSignature},
                     Expect{4, 7, qmSignatureV2}, Expect{5, 7, cTestSignature}})
    {
        SCOPED_TRACE(e.Block);
        EXPECT_EQ(OwnerOf(file, e.Block), e.Owner);
        EXPECT_EQ(SignatureOf(file, e.Block), e.Signature);
    }
}

// Follows the free list through one spill and one refill. Blocks 1 to 30 are made first, so the
// used count is 31 and must still be 31 at the end.
TEST_F(BlockAllocationTest, TheTwentyFirstDeletionStartsTheMapAndAllocationIsLastInFirstOut)
{
    TqmBaseFile* file = CreateTable(u"/db/map.qm1", 1);
    TqmBlockAccess root(file, nullptr, u"map", 0);
    {
        TestTransaction trans(fBm);
        HeaderScope header(root, &trans, true);
        for (int i = 0; i < 30; ++i)
            Alloc(header.Get(), &trans, 1);
        trans.Commit();
    }
    {
        TestTransaction trans(fBm);
        HeaderScope header(root, &trans, true);
        for (TqmBlockNumber n = 1; n <= 20; ++n)
            Free(header.Get(), &trans, n);
        FreeLists lists = ReadFreeLists(file, &trans);
        // Twenty numbers fill the array exactly, so there is no map block yet.
        EXPECT_EQ(lists.Array, Range(1, 20));
        EXPECT_TRUE(lists.Chain.empty());

        // The 21st block becomes the first map block and takes the last 15 numbers of the array.
        Free(header.Get(), &trans, 21);
        lists = ReadFreeLists(file, &trans);
        EXPECT_EQ(lists.Array, Range(1, 5));
        ASSERT_EQ(lists.Chain.size(), 1u);
        EXPECT_EQ(lists.Chain[0].Number, 21u);
        EXPECT_EQ(lists.Chain[0].Signature, qmSignatureFreeBlockMap);
        EXPECT_EQ(lists.Chain[0].Owner, qmOwnerFreeBlockMap);
        EXPECT_EQ(lists.Chain[0].Capacity, cMapCapacity);
        EXPECT_EQ(lists.Chain[0].Entries, Range(6, 15));

        // The 22nd is appended to the array again.
        Free(header.Get(), &trans, 22);
        lists = ReadFreeLists(file, &trans);
        EXPECT_EQ(lists.Array, (std::vector<uint32_t>{1, 2, 3, 4, 5, 22}));
        // Only the array is counted: 1 to 5 and 22 make 6, although map block 21 holds 15 more
        // free numbers.
        EXPECT_EQ(header->AvailableBlocks(), 6u);
        trans.Commit();
    }

    file = Reopen(file);
    TqmBlockAccess again(file, nullptr, u"map", 0);
    // Samples from both places, 1 and 22 from the array, 6 and 20 from the map: a freed block
    // looks the same on disk wherever its number is kept.
    for (TqmBlockNumber n : {1u, 6u, 20u, 22u})
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(SignatureOf(file, n), qmSignatureDead);
        EXPECT_EQ(OwnerOf(file, n), 0);
    }
    EXPECT_EQ(SignatureOf(file, 21), qmSignatureFreeBlockMap);

    TestTransaction trans(fBm);
    HeaderScope header(again, &trans, true);
    // Last in, first out from the array.
    std::vector<TqmBlockNumber> got;
    for (int i = 0; i < 6; ++i)
        got.push_back(Alloc(header.Get(), &trans, 4));
    EXPECT_EQ(got, (std::vector<TqmBlockNumber>{22, 5, 4, 3, 2, 1}));
    // The empty array takes all 15 numbers of the map, which empties it: the map block itself is the
    // new block, with the caller's owner.
    EXPECT_EQ(Alloc(header.Get(), &trans, 9), 21u);
    EXPECT_EQ(OwnerOf(file, 21, &trans), 9);
    FreeLists lists = ReadFreeLists(file, &trans);
    EXPECT_EQ(lists.Array, Range(6, 15));
    EXPECT_TRUE(lists.Chain.empty());
    // The refilled array holds 6 to 20 and is used from its end again.
    EXPECT_EQ(Alloc(header.Get(), &trans, 4), 20u);
    EXPECT_EQ(header->UsedBlocks(), 31u) << "no block was appended while free ones were left";
}

// A commit that reused a freed block and failed before its table was whole is undone at the next start;
// the block it reached on disk is named by the free list again and must be handed out again. The block
// was freed by an earlier commit, or made and freed in the same one.
TEST_F(BlockAllocationTest, ABlockReusedByAnUndoneCommitIsFreeAgain)
{
    // Both histories must leave the same committed state, three blocks with number 2 free, before
    // the failing commit starts.
    for (bool madeAndFreedAtOnce : {false, true})
    {
        SCOPED_TRACE(madeAndFreedAtOnce);
        TqmBaseFile* file = CreateTable(u"/db/reuse.qm1", 1);
        {
            TqmBlockAccess root(file, nullptr, u"reuse", 0);
            TestTransaction trans(fBm);
            HeaderScope header(root, &trans, true);
            for (int i = 0; i < 3; ++i)
                Alloc(header.Get(), &trans, 1);
            if (madeAndFreedAtOnce) Free(header.Get(), &trans, 2);
            trans.Commit();
            ASSERT_TRUE(trans.LastFlushOk);
        }
        if (!madeAndFreedAtOnce)
        {
            TqmBlockAccess root(file, nullptr, u"reuse", 0);
            TestTransaction trans(fBm);
            HeaderScope header(root, &trans, true);
            Free(header.Get(), &trans, 2);
            trans.Commit();
            ASSERT_TRUE(trans.LastFlushOk);
        }
        {
            TqmBlockAccess root(file, nullptr, u"reuse", 0);
            TestTransaction trans(fBm);
            HeaderScope header(root, &trans, true);
            // Block 2 is the single free block, so it has to be the one reused; an appended block
            // would not test the undoing.
            ASSERT_EQ(Alloc(header.Get(), &trans, 5), 2u);
            // The table's writes: block 2, then block 0, which fails.
            fFs.AddFault({FileOp::Write, u"reuse.qm1", 1, false, EIO});
            trans.Commit();
            // Commit does not throw here; the failed write shows only in LastFlushOk. The fault is
            // cleared next, or it would disturb the recovery.
            EXPECT_FALSE(trans.LastFlushOk);
            fFs.ClearFaults();
        }
        // Recovery has to run between the restart and the opening of the table, so that the file
        // is read in its restored state.
        Restart();
        qmJournalEngineClass.load()->Check(u"", u"/db/");
        file = OpenTable(u"/db/reuse.qm1");
        {
            TqmBlockAccess root(file, nullptr, u"reuse", 0);
            TestTransaction trans(fBm);
            HeaderScope header(root, &trans, true);
            // Block 0 names block 2 as free again, and the allocation below must accept it
            // although the failed commit had already put it to use.
            EXPECT_EQ(ReadFreeLists(file, &trans).Array, (std::vector<uint32_t>{2}));
            EXPECT_EQ(Alloc(header.Get(), &trans, 6), 2u);
        }
        // The second round creates a table of the same name, so the file is closed by a restart
        // and then deleted.
        Restart();
        fFs.DeleteFile(u"/db/reuse.qm1");
    }
}

// The engines lay their new blocks out on a zero body: it must read as zeros however the block was
// found (appended, freed earlier in the same transaction, or the emptied map block itself).
TEST_F(BlockAllocationTest, EveryNewBlockComesWithAZeroBody)
{
    TqmBaseFile* file = CreateTable(u"/db/zero.qm1", 1);
    TqmBlockAccess root(file, nullptr, u"zero", 0);
    TestTransaction trans(fBm);
    HeaderScope header(root, &trans, true);
    // The zero check and the fill below cover the bytes from the block header to this size,
    // leaving the number, signature and owner alone.
    const uint32_t usable = file->fiBlockSizeBytes;
    // Allocates a block, tells whether its body was zero, and fills the body with other bytes.
    auto allocate = [&](TqmBlockNumber& aNumber)
    {
        TqmReleaseMethod release;
        PqmBlock block = header->GetNewBlock(&trans, 1, release);
        aNumber = qmBlockNumberOf(block);
        const bool zero =
            std::all_of(block + qmBlockHeaderSize, block + usable, [](uint8_t aByte) { return aByte == 0; });
        // Dirties the body so that a block handed out again without being cleared would fail the
        // check above.
        std::memset(block + qmBlockHeaderSize, 0xAB, usable - qmBlockHeaderSize);
        release.Release(block);
        return zero;
    };
    TqmBlockNumber n = 0;
    // Makes blocks 1 to 30, all filled with 0xAB, before the first is freed.
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(allocate(n)) << "appended block " << n;
    // Blocks 1-20 go to the array, the 21st makes block 21 the map of 6-20.
    for (TqmBlockNumber freed = 1; freed <= 21; ++freed)
        Free(header.Get(), &trans, freed);
    std::vector<TqmBlockNumber> got;
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_TRUE(allocate(n)) << "block " << n << " taken again";
        got.push_back(n);
    }
    // The first five come from the array. Block 21 follows, whose body held map entries as well as
    // old fill bytes, and then 20 from the refilled array.
    EXPECT_EQ(got, (std::vector<TqmBlockNumber>{5, 4, 3, 2, 1, 21, 20}));
}

// Starts with an empty array, so that one allocation has to go to the map. At most 15 numbers move
// from the end of the head map block to the array; a map block left without numbers is handed out
// itself, otherwise the last number moved is.
TEST_F(BlockAllocationTest, RefillTakesTheLastNumbersOfTheHeadMapBlock)
{
    struct Case
    {
        const char* What;
        std::vector<std::pair<TqmBlockNumber, std::vector<uint32_t>>> Chain;
        TqmBlockNumber Expected;                // the block handed out
        std::vector<uint32_t> ArrayAfter;       // the array afterwards
        std::vector<TqmBlockNumber> ChainAfter; // the map blocks afterwards
        size_t HeadCountAfter;
    };
    // In the second case the map holds 10 to 39. The last 15, 25 to 39, move to the array, 39 is
    // handed out, so 25 to 38 stay in the array and 15 numbers in map block 50.
    const std::vector<Case> cases = {
        {"three numbers: the emptied map block is the new block",
         {{50, {10, 11, 12}}, {51, {13}}},
         50,
         {10, 11, 12},
         {51},
         1},
        {"more than 15: the last 15 move, the map block stays",
         {{50, Range(10, 30)}},
         39,
         Range(25, 14),
         {50},
         15},
        {"exactly 15: the map block is emptied", {{50, Range(10, 15)}}, 50, Range(10, 15), {}, 0},
        {"an empty head map block is handed out", {{50, {}}, {51, {13, 14}}}, 50, {}, {51}, 2},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        // A table of its own for each case, with a letter from the round in its name. Its 60
        // blocks cover the map blocks and the listed free numbers, so each of them can be fetched.
        TqmBaseFile* file =
            CreateTable(u"/db/refill" + std::u16string(1, char16_t(u'a' + round++)) + u".qm1", 60);
        TqmBlockAccess root(file, nullptr, u"refill", 0);
        TestTransaction trans(fBm);
        SetFreeLists(file, &trans, 60, {}, c.Chain);
        {
            HeaderScope header(root, &trans, true);
            EXPECT_EQ(Alloc(header.Get(), &trans, 3), c.Expected);
            EXPECT_EQ(OwnerOf(file, c.Expected, &trans), 3);
        }
        FreeLists lists = ReadFreeLists(file, &trans);
        EXPECT_EQ(lists.Array, c.ArrayAfter);
        std::vector<TqmBlockNumber> chain;
        for (const MapBlock& m : lists.Chain)
            chain.push_back(m.Number);
        EXPECT_EQ(chain, c.ChainAfter);
        // Where the only map block was handed out there is no head left, so HeadCountAfter is not
        // looked at.
        if (!lists.Chain.empty())
        {
            EXPECT_EQ(lists.Chain[0].Entries.size(), c.HeadCountAfter);
        }
        trans.Commit();
    }
}

// Frees block 90 while the array is full with 60 to 79. The last 15 numbers, 65 to 79, must leave
// the array: into head map block 95 as far as it has room, and the rest into block 90, which then
// becomes the new head.
TEST_F(BlockAllocationTest, SpillFillsTheHeadMapBlockAndStartsANewOneWhenItHasNoRoom)
{
    struct Case
    {
        const char* What;
        uint32_t HeadCount;              // numbers already in the head map block (capacity 1016)
        bool DeletedBecomesMap;          // the deleted block 90 is the new head
        std::vector<size_t> CountsAfter; // entries per map block, head first
        size_t ArrayAfter;
    };
    // With room for 7, block 95 fills to 1016 and block 90 takes the other 8. If 90 becomes a map
    // block the array keeps 5 numbers; if not, 90 is appended to them as the sixth.
    const std::vector<Case> cases = {
        {"room for all 15", 100, false, {115}, 6},
        {"room for 7: the rest goes into the deleted block", cMapCapacity - 7, true, {8, cMapCapacity}, 5},
        {"a full head", cMapCapacity, true, {15, cMapCapacity}, 5},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        // Above the highest number listed: a full head holds 150 to 1165. The file itself has just
        // 100 blocks.
        const uint32_t used = 1200;
        TqmBaseFile* file =
            CreateTable(u"/db/spill" + std::u16string(1, char16_t(u'a' + round++)) + u".qm1", 100);
        TqmBlockAccess root(file, nullptr, u"spill", 0);
        TestTransaction trans(fBm);
        // Free numbers above 100 need no image: nothing reads them.
        std::vector<uint32_t> array = Range(60, 20);
        SetFreeLists(file, &trans, used, array, {{95, Range(150, c.HeadCount)}});
        {
            HeaderScope header(root, &trans, true);
            Free(header.Get(), &trans, 90);
        }
        FreeLists lists = ReadFreeLists(file, &trans);
        EXPECT_EQ(lists.Array.size(), c.ArrayAfter);
        // The oldest five numbers, 60 to 64, stay where they were; a spill takes from the end of
        // the array.
        EXPECT_EQ(std::vector<uint32_t>(lists.Array.begin(), lists.Array.begin() + 5), Range(60, 5));
        ASSERT_EQ(lists.Chain.size(), c.CountsAfter.size());
        for (size_t i = 0; i < lists.Chain.size(); ++i)
            EXPECT_EQ(lists.Chain[i].Entries.size(), c.CountsAfter[i]) << "map block " << i;
        // The old head keeps its numbers first; every moved number is kept exactly once.
        const std::vector<uint32_t>& oldHead = lists.Chain.back().Entries;
        EXPECT_EQ(std::vector<uint32_t>(oldHead.begin(), oldHead.begin() + c.HeadCount),
                  Range(150, c.HeadCount));
        std::vector<uint32_t> all;
        for (const MapBlock& m : lists.Chain)
            all.insert(all.end(), m.Entries.begin(), m.Entries.end());
        // Sorted because the order within the map blocks is not the point here. The expected list
        // is already ascending, 65 to 79 followed by the old numbers from 150, so a lost or
        // doubled number makes the two differ.
        std::sort(all.begin(), all.end());
        std::vector<uint32_t> expected = Range(65, 15);
        std::vector<uint32_t> old = Range(150, c.HeadCount);
        expected.insert(expected.end(), old.begin(), old.end());
        EXPECT_EQ(all, expected);
        if (c.DeletedBecomesMap)
        {
            EXPECT_EQ(lists.Chain[0].Number, 90u);
            EXPECT_EQ(lists.Chain[0].Signature, qmSignatureFreeBlockMap);
            EXPECT_EQ(lists.Chain[0].Owner, qmOwnerFreeBlockMap);
            EXPECT_EQ(lists.Chain[1].Number, 95u);
        }
        else
        {
            EXPECT_EQ(lists.Array.back(), 90u);
            EXPECT_EQ(SignatureOf(file, 90, &trans), 0u)
                << "a freed block's content no longer matters in its transaction";
        }
        trans.Commit();
        // The dead mark can be read after the commit, whereas inside the transaction the signature
        // was still 0. A block that became a map block does not get it.
        if (!c.DeletedBecomesMap)
        {
            EXPECT_EQ(SignatureOf(file, 90), qmSignatureDead);
        }
    }
}

TEST_F(BlockAllocationTest, FullTableAndCleanHeaderAreRefused)
{
    TqmBaseFile* file = CreateTable(u"/db/full.qm1", 3);
    TqmBlockAccess root(file, nullptr, u"full", 0);
    // Equal to the current block count, so the next append would be one too many.
    file->fiMaxBlocks = 3;
    TestTransaction trans(fBm);
    {
        HeaderScope header(root, &trans, true);
        std::u16string message = ExpectCode(9479, [&] { Alloc(header.Get(), &trans, 1); });
        EXPECT_TRUE(Contains(message, u"Table is full."));
        EXPECT_EQ(header->UsedBlocks(), 3u) << "a refused allocation leaves the count";
        // A freed block can still be handed out.
        Free(header.Get(), &trans, 2);
        // Reuse does not grow the file, so the limit does not apply to it.
        EXPECT_EQ(Alloc(header.Get(), &trans, 1), 2u);
    }
    {
        HeaderScope clean(root, &trans, false);
        TqmReleaseMethod release;
        ExpectCode(9218, [&] { clean->GetNewBlock(&trans, 1, release); });
        PqmBlock block = Fetch(file, &trans, 1, true, release);
        // The block itself is modifiable here; the refusal comes from the header, which was opened
        // without the right to change it.
        ExpectCode(9218, [&] { clean->DeleteBlock(&trans, block); });
        release.Release(block);
    }
    {
        HeaderScope header(root, &trans, true);
        // A block number outside the file is never taken into the free lists.
        std::vector<uint8_t> stray(4096, 0);
        // Offset 4 holds the block's number. 0 is the file header, 3 is the first number past the
        // three used blocks, and the last is far outside.
        for (TqmBlockNumber n : {0u, 3u, 0xFFFFFFFFu})
        {
            qmPutCardinal(stray.data(), 4, n);
            ExpectCode(8962, [&] { header->DeleteBlock(&trans, stray.data()); });
        }
        // Block 2 was handed out again above, so the array is empty, and a stray number taken by
        // mistake would show as 1.
        EXPECT_EQ(header->AvailableBlocks(), 0u);
    }
    trans.Rollback();
}

// Compares random allocations and deletions with a simple model, the map of live blocks and their
// owners. Each of the 8 rounds does 150 operations in one transaction, commits or rolls back, and
// then accounts for all blocks of the file.
TEST_F(BlockAllocationTest, RandomWorkKeepsTheFreeListsConsistentOverCommitsRollbacksAndReopening)
{
    TqmBaseFile* file = CreateTable(u"/db/random.qm1", 1);
    std::mt19937 random(TestSeed(12345));
    std::map<TqmBlockNumber, int32_t> live; // block -> owner
    size_t mostMapBlocks = 0;
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE(round);
        // True for rounds 2 and 5.
        const bool rollback = round % 3 == 2;
        // Copies of the model and of the free lists, needed to put the model back and to compare
        // the file after a rollback.
        const std::map<TqmBlockNumber, int32_t> before = live;
        const FreeLists listsBefore = ReadFreeLists(file);
        {
            TqmBlockAccess root(file, nullptr, u"random", 0);
            TestTransaction trans(fBm);
            HeaderScope header(root, &trans, true);
            // Grow early, then shrink, so the map fills and empties again.
            const int grow = round < 3 ? 75 : round < 6 ? 30 : 55;
            for (int op = 0; op < 150; ++op)
            {
                // With nothing live there is nothing to free, so the step allocates whatever the
                // chance says.
                if (live.empty() || int(random() % 100) < grow)
                {
                    int32_t owner = int32_t(random() % 5) + 1;
                    TqmBlockNumber n = Alloc(header.Get(), &trans, owner);
                    ASSERT_FALSE(live.contains(n)) << "block " << n << " handed out twice";
                    live[n] = owner;
                }
                else
                {
                    auto it = std::next(live.begin(), long(random() % live.size()));
                    Free(header.Get(), &trans, it->first);
                    live.erase(it);
                }
            }
            if (rollback)
                trans.Rollback();
            else
                trans.Commit();
        }
        if (rollback) live = before;
        // Odd rounds go on from a reopened file. Round 5 does so right after a rollback, which
        // shows that nothing of it reached the file.
        if (round % 2 == 1) file = Reopen(file);

        // Live blocks, free numbers and map blocks split the file without gaps or overlaps.
        FreeLists lists = ReadFreeLists(file);
        if (rollback)
        {
            // A rollback must restore the order of the array as well, since that order decides
            // which block comes next.
            EXPECT_EQ(lists.Array, listsBefore.Array);
            EXPECT_EQ(lists.Used, listsBefore.Used);
        }
        EXPECT_EQ(lists.Used, file->fiUsedBlocks);
        // A multiset, because a plain set would hide a number that is both live and free or is
        // listed twice.
        std::multiset<TqmBlockNumber> seen;
        for (const auto& [n, owner] : live)
        {
            seen.insert(n);
            EXPECT_EQ(OwnerOf(file, n), owner) << "live block " << n;
        }
        auto freeBlock = [&](TqmBlockNumber n)
        {
            seen.insert(n);
            EXPECT_EQ(SignatureOf(file, n), qmSignatureDead) << "free block " << n;
            EXPECT_EQ(OwnerOf(file, n), 0) << "free block " << n;
        };
        for (TqmBlockNumber n : lists.Array)
            freeBlock(n);
        for (const MapBlock& m : lists.Chain)
        {
            seen.insert(m.Number);
            EXPECT_EQ(m.Signature, qmSignatureFreeBlockMap);
            EXPECT_EQ(m.Owner, qmOwnerFreeBlockMap);
            EXPECT_FALSE(m.Entries.empty()) << "an empty map block is handed out, not kept";
            for (TqmBlockNumber n : m.Entries)
                freeBlock(n);
        }
        std::vector<TqmBlockNumber> all(seen.begin(), seen.end());
        // The numbers come out sorted, so a gap, a duplicate or a stray number breaks the
        // equality. Block 0 belongs to no list and is left out.
        EXPECT_EQ(all, Range(1, lists.Used - 1));
        mostMapBlocks = std::max(mostMapBlocks, lists.Chain.size());
    }
    // Guards the test itself: without a map block at some point, the checks of the chain above
    // would have run on nothing.
    EXPECT_GE(mostMapBlocks, 1u) << "the work reached the map";
}

// ---------------------------------------------------------------------------------------------------
// Old format

TEST_F(BlockAllocationTest, OldFormatChainsFreedBlocks)
{
    // An old-format file of 4 KB blocks with only block 0.
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), "QM!1", 4);
    // The usable size is the whole block here, so there are no four bytes left behind it for an
    // owner ID as in the current format.
    qmPutCardinal(b.data(), qmhoUsableSize, 4096);
    qmPutCardinal(b.data(), qmhoFreeChain, qmNoBlock);
    qmPutCardinal(b.data(), qmhoUsedBlocks, 1);
    qmPutInteger(b.data(), qmhoVersion, 30000);
    {
        auto f =
            fFs.Open(u"/db/old.qm1", FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways);
        f->WriteAt(0, b.data(), b.size());
    }
    TqmBaseFile* file = OpenTable(u"/db/old.qm1");
    // Gives the head of the free chain and the count of freed blocks, both from block 0.
    auto chain = [&](TqmBaseTransaction* aTrans)
    {
        TqmReleaseMethod release;
        PqmBlock zero = Fetch(file, aTrans, 0, false, release);
        std::pair<TqmBlockNumber, uint32_t> result{qmGetCardinal(zero, qmhoFreeChain),
                                                   qmGetCardinal(zero, qmhoFreeCount)};
        release.Release(zero);
        return result;
    };
    {
        TqmBlockAccess root(file, nullptr, u"old", 0);
        TestTransaction trans(fBm);
        HeaderScope header(root, &trans, true);
        for (TqmBlockNumber n = 1; n <= 3; ++n)
            EXPECT_EQ(Alloc(header.Get(), &trans, 0), n);
        Free(header.Get(), &trans, 2);
        Free(header.Get(), &trans, 3);
        // Block 3 was freed last and is the head; it points to 2, which ends the chain. The old
        // format keeps the links in the freed blocks and uses neither array nor map.
        EXPECT_EQ(chain(&trans), (std::pair<TqmBlockNumber, uint32_t>{3, 2}));
        EXPECT_EQ(header->AvailableBlocks(), 2u);
        trans.Commit();
    }
    file = Reopen(file);
    TqmReleaseMethod release;
    PqmBlock dead = Fetch(file, nullptr, 3, false, release);
    EXPECT_EQ(qmBlockSignature(dead), qmSignatureDead);
    EXPECT_EQ(qmGetCardinal(dead, qmdeadNext), 2u);
    release.Release(dead);
    dead = Fetch(file, nullptr, 2, false, release);
    EXPECT_EQ(qmGetCardinal(dead, qmdeadNext), qmNoBlock);
    release.Release(dead);

    TqmBlockAccess root(file, nullptr, u"old", 0);
    TestTransaction trans(fBm);
    HeaderScope header(root, &trans, true);
    // Allocation takes the head and moves on along its link: 3, then 2. With the chain empty the
    // next block is appended as 4.
    EXPECT_EQ(Alloc(header.Get(), &trans, 0), 3u);
    EXPECT_EQ(Alloc(header.Get(), &trans, 0), 2u);
    EXPECT_EQ(chain(&trans).second, 0u);
    EXPECT_EQ(Alloc(header.Get(), &trans, 0), 4u);

    // A chain whose head is no freed block is damage, never a live block handed out twice.
    TqmReleaseMethod zeroRelease;
    PqmBlock zero = Fetch(file, &trans, 0, true, zeroRelease);
    // Block 1 is in use and has no dead signature. A count of 1 goes with it, so that block 0
    // looks consistent and the error has to come from looking at the block.
    qmPutCardinal(zero, qmhoFreeChain, 1);
    qmPutCardinal(zero, qmhoFreeCount, 1);
    zeroRelease.Release(zero);
    std::u16string message = ExpectCode(8962, [&] { Alloc(header.Get(), &trans, 0); });
    EXPECT_TRUE(Contains(message, u"Free block 1 of file \"/db/old.qm1\" is damaged"));
    trans.Rollback();
}

// ---------------------------------------------------------------------------------------------------
// Child header directory

class ChildHeaderTest : public BlockAllocationTest
{
  protected:
    // The directory maps the ID of a sub-engine to its header block. Section holds the pairs kept
    // in block 0, Overflow one list for each overflow block in chain order.
    struct Directory
    {
        std::vector<std::pair<int32_t, TqmBlockNumber>> Section;
        std::vector<std::vector<std::pair<int32_t, TqmBlockNumber>>> Overflow;
    };

    Directory ReadDirectory(TqmBaseFile* aFile, TqmBaseTransaction* aTrans = nullptr)
    {
        Directory d;
        TqmBlockAccess root(aFile, nullptr, u"dir", 0);
        HeaderScope header(root, aTrans, false);
        // The two false arguments make this a mere lookup, so the section has to exist in the file
        // already.
        uint16_t section = header->RegisterHeaderSection(qmSubHeadersSection, qmSubHeadersSize, false, false);
        // An entry takes 8 bytes, the ID first and the block number 4 bytes later. The count is a
        // single byte.
        for (uint32_t i = 0; i < header->Header[section + qmshCount]; ++i)
            d.Section.emplace_back(qmGetInteger(header->Header, section + 8 * i),
                                   qmGetCardinal(header->Header, section + 8 * i + 4));
        TqmBlockNumber next = qmGetCardinal(header->Header, section + qmshOverflow);
        // Here a next number of 0 ends the chain, not qmNoBlock as in the free-block map. The
        // limit of 100 blocks keeps a circular chain from running forever.
        while (next != 0 && d.Overflow.size() < 100)
        {
            TqmReleaseMethod release;
            PqmBlock b = Fetch(aFile, aTrans, next, false, release);
            EXPECT_EQ(qmBlockSignature(b), qmSignatureChildOverflow);
            EXPECT_EQ(qmGetInteger(b, cUsable), qmOwnerChildOverflow);
            EXPECT_EQ(qmGetWord(b, qmchoCapacity), cOverflowCapacity);
            auto& entries = d.Overflow.emplace_back();
            for (uint32_t i = 0; i < qmGetWord(b, qmchoCount); ++i)
                entries.emplace_back(qmGetInteger(b, qmchoEntries + 8 * i),
                                     qmGetCardinal(b, qmchoEntries + 8 * i + 4));
            next = qmGetCardinal(b, qmchoNext);
            release.Release(b);
        }
        return d;
    }

    static std::vector<int32_t> IDs(const std::vector<std::pair<int32_t, TqmBlockNumber>>& aEntries)
    {
        std::vector<int32_t> ids;
        for (const auto& e : aEntries)
            ids.push_back(e.first);
        return ids;
    }
};

TEST_F(ChildHeaderTest, ASubEngineGetsItsOwnHeaderBlockOnce)
{
    TqmBaseFile* file = CreateTable(u"/db/child.qm1", 1);
    TqmBlockAccess root(file, nullptr, u"child", 0);
    TestTransaction trans(fBm);
    // Set when the section is created and then compared with each later lookup, also after
    // reopening.
    uint16_t offset;
    {
        TqmBlockAccess engine(file, &root, u"child", 5);
        HeaderScope header(engine, &trans, true);
        // Making the access object allocates nothing; opening its header does, and takes the first
        // block behind block 0.
        ASSERT_EQ(engine.HeaderBlock(), 1u);
        // An empty header of its own: signature, owner, the section limit and an empty directory.
        EXPECT_EQ(qmBlockSignature(header->Header), qmSignatureV2);
        EXPECT_EQ(qmBlockNumberOf(header->Header), 1u);
        EXPECT_EQ(qmGetInteger(header->Header, cUsable), 5);
        // Sections are placed downwards from this limit: 4091 - 40 puts the section registered
        // below at 4051.
        EXPECT_EQ(qmGetWord(header->Header, qmhoSectionLimit), cUsable - 1);
        EXPECT_EQ(header->Header[qmhoSectionDirectory], 0);
        // From 16 to 255 there are 240 bytes, so this count means that all of them are zero.
        EXPECT_EQ(std::count(header->Header + 16, header->Header + 256, 0), 240)
            << "zero below the directory";
        offset = header->RegisterHeaderSection("Record", 40, true, false);
        EXPECT_EQ(offset, cUsable - 1 - 40);
    }
    {
        TqmBlockAccess engine(file, &root, u"child", 5);
        HeaderScope header(engine, &trans, true);
        EXPECT_EQ(engine.HeaderBlock(), 1u) << "found, not made again";
        // Found under a different case and without leave to create it, at the same offset.
        EXPECT_EQ(header->RegisterHeaderSection("record", 40, false, false), offset);
    }
    trans.Commit();

    file = Reopen(file);
    TqmBlockAccess root2(file, nullptr, u"child", 0);
    TqmBlockAccess engine(file, &root2, u"child", 5);
    HeaderScope header(engine, nullptr, false);
    EXPECT_EQ(engine.HeaderBlock(), 1u);
    EXPECT_EQ(header->RegisterHeaderSection("Record", 40, false, false), offset);
    // Without a transaction a missing child header cannot be made.
    TqmBlockAccess unknown(file, &root2, u"child", 6);
    // Making the header would need an allocation, so the call fails, and the access must not keep
    // a block number, which is why it stays 0.
    ExpectCode(8961, [&] { unknown.HeaderAccess(nullptr, false); });
    EXPECT_EQ(unknown.HeaderBlock(), 0u);
}

// Fills the directory past its 31 places in block 0 and then past two overflow blocks. The IDs
// have to stay ascending over the section and the chain, because an insertion moves the highest
// entry on whenever a place is full.
TEST_F(ChildHeaderTest, TheDirectoryOverflowsIntoChainedBlocksInIDOrder)
{
    TqmBaseFile* file = CreateTable(u"/db/dir.qm1", 1);
    TqmBlockAccess root(file, nullptr, u"dir", 0);
    TestTransaction trans(fBm);
    std::map<int32_t, TqmBlockNumber> made;
    // Opens the header anew for each ID, as separate callers would, and notes the block it got as
    // the expected value.
    auto get = [&](int32_t aID)
    {
        HeaderScope header(root, &trans, true);
        TqmBlockNumber n = header.V2()->GetHeaderBlockForID(&trans, aID);
        made.emplace(aID, n);
        return n;
    };
    // 10 to 310 in steps of 10 are 31 IDs, exactly what the section holds.
    for (int32_t id = 10; id <= 310; id += 10)
        get(id);
    Directory d = ReadDirectory(file, &trans);
    EXPECT_EQ(d.Section.size(), 31u);
    EXPECT_TRUE(d.Overflow.empty());

    // The 32nd ID above all others opens the chain.
    get(320);
    d = ReadDirectory(file, &trans);
    ASSERT_EQ(d.Overflow.size(), 1u);
    EXPECT_EQ(IDs(d.Overflow[0]), (std::vector<int32_t>{320}));
    // A lower ID pushes the section's highest entry into the chain.
    get(15);
    d = ReadDirectory(file, &trans);
    EXPECT_EQ(d.Section.size(), 31u);
    EXPECT_EQ(d.Section.front().first, 10);
    EXPECT_EQ(d.Section.back().first, 300);
    // The section now holds 10, 15 and 20 to 300, again 31 entries; 310 was pushed out and has to
    // go before 320 in the overflow block.
    EXPECT_EQ(IDs(d.Overflow[0]), (std::vector<int32_t>{310, 320}));

    // Many more, in mixed order: full overflow blocks push their highest entry on.
    std::vector<int32_t> more;
    // Adds 1079 IDs to the 33 made so far, 1112 together. Less 31 in the section, 1081 remain,
    // more than the 1016 of two overflow blocks, hence the three expected below.
    for (int32_t id = 1; id <= 1200; ++id)
        if (id % 10 != 0 && id != 15) more.push_back(id);
    // A fixed seed gives the same order of insertion in each run.
    std::shuffle(more.begin(), more.end(), std::mt19937(7));
    for (int32_t id : more)
        get(id);
    trans.Commit();

    file = Reopen(file);
    d = ReadDirectory(file);
    std::vector<std::pair<int32_t, TqmBlockNumber>> all = d.Section;
    for (const auto& block : d.Overflow)
    {
        EXPECT_FALSE(block.empty());
        EXPECT_LE(block.size(), cOverflowCapacity);
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_GE(d.Overflow.size(), 3u);
    // The map of expected values is sorted by ID, so this single comparison covers order,
    // completeness and block numbers at once.
    EXPECT_EQ(all, (std::vector<std::pair<int32_t, TqmBlockNumber>>(made.begin(), made.end())))
        << "every ID once, ascending over the section and the whole chain";

    // Every ID is found without a transaction, and its block belongs to it.
    TqmBlockAccess root2(file, nullptr, u"dir", 0);
    HeaderScope header(root2, nullptr, false);
    for (auto [id, block] : made)
    {
        ASSERT_EQ(header.V2()->GetHeaderBlockForID(nullptr, id), block) << id;
        if (id % 97 == 0)
        {
            EXPECT_EQ(OwnerOf(file, block), id);
        }
    }
    // One ID above and one below all stored ones, so the search has to give up at either end.
    // Without a transaction it may not add the missing entry.
    ExpectCode(8961, [&] { header.V2()->GetHeaderBlockForID(nullptr, 5000); });
    ExpectCode(8961, [&] { header.V2()->GetHeaderBlockForID(nullptr, -1); });
}

// ---------------------------------------------------------------------------------------------------
// Damage

TEST_F(BlockAllocationTest, DamagedFreeListsAndDirectoryGiveTheCorruptionError)
{
    // Which call is to meet the damage: an allocation, a deletion or a directory search.
    enum Op
    {
        opAlloc,
        opFree,
        opFind,
    };
    struct Case
    {
        // More than a label: a name that starts with "map" makes an allocation case begin with an
        // empty array and skips the check of map block 30 at the end. Keep the prefix for cases
        // that must reach the map.
        const char* What;
        // Changes the committed file: block 0, the map block 30, the overflow block of the directory.
        std::function<void(PqmBlock aZero, PqmBlock aMap, PqmBlock aOverflow, uint16_t aSection)> Damage;
        Op Operation;
        uint32_t Code;
        int32_t FindID = 1000001; // above all: the search walks the whole directory
        int Allocs = 1;           // allocations made; the last one fails
    };
    const uint32_t used = 40;
    // In these cases 8961 means that a value in block 0 is wrong by itself, such as a count of 21
    // for 20 slots, and 8962 that the damage shows in another block, such as a listed number whose
    // block is in use.
    const std::vector<Case> cases = {
        {"array count", [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeCount, 21); },
         opAlloc, 8961},
        {"array count when freeing",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeCount, 400); }, opFree,
         8961},
        {"array entry zero",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t)
         {
             // A count of 1 makes slot 0 the one taken next, so the bad number is met at once.
             qmPutCardinal(z, qmhoFreeCount, 1);
             qmPutCardinal(z, qmhoFreeArray, 0);
         },
         opAlloc, 8961},
        {"array entry beyond the file",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t)
         {
             qmPutCardinal(z, qmhoFreeCount, 1);
             qmPutCardinal(z, qmhoFreeArray, 100000);
         },
         opAlloc, 8961},
        {"map head beyond the file",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeChain, 1000); }, opAlloc,
         8961},
        {"map head on a data block",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeChain, 5); }, opAlloc, 8962},
        {"map count above its capacity",
         [](PqmBlock, PqmBlock m, PqmBlock, uint16_t) { qmPutCardinal(m, qmfbmCount, 5000); }, opAlloc, 8962},
        {"map capacity",
         [](PqmBlock, PqmBlock m, PqmBlock, uint16_t) { qmPutCardinal(m, qmfbmCapacity, 0xFFFFFFFF); },
         opAlloc, 8962},
        {"map entry beyond the file",
         [](PqmBlock, PqmBlock m, PqmBlock, uint16_t) { qmPutCardinal(m, qmfbmEntries + 4, 77777); }, opAlloc,
         8962},
        // Free lists naming blocks in use: nothing is handed out, nothing overwritten.
        {"array entry in use",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeArray + 4 * 19, 5); },
         opAlloc, 8962},
        {"array entry twice",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeArray + 4 * 18, 29); },
         opAlloc, 8962, 1000001, 2},
        {"array entry naming the map block",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t) { qmPutCardinal(z, qmhoFreeArray + 4 * 19, 30); },
         opAlloc, 8962},
        {"map entry in use",
         [](PqmBlock, PqmBlock m, PqmBlock, uint16_t) { qmPutCardinal(m, qmfbmEntries + 8, 6); }, opAlloc,
         8962, 1000001, 2},
        {"map block chained to itself",
         [](PqmBlock, PqmBlock m, PqmBlock, uint16_t) { qmPutCardinal(m, qmfbmNext, 30); }, opFree, 8962},
        {"directory count", [](PqmBlock z, PqmBlock, PqmBlock, uint16_t s) { z[s + qmshCount] = 32; }, opFind,
         8961},
        {"directory order",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t s) { qmPutInteger(z, s + 8 * 3, 1000); }, opFind, 8961},
        {"directory block beyond the file",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t s) { qmPutCardinal(z, s + 4, 5000); }, opFind, 8961, 2},
        {"overflow before the section is full",
         [](PqmBlock z, PqmBlock, PqmBlock, uint16_t s) { z[s + qmshCount] = 30; }, opFind, 8961},
        {"overflow block chained to itself",
         [](PqmBlock, PqmBlock, PqmBlock o, uint16_t) { qmPutCardinal(o, qmchoNext, qmBlockNumberOf(o)); },
         opFind, 8962},
        {"overflow count zero", [](PqmBlock, PqmBlock, PqmBlock o, uint16_t) { qmPutWord(o, qmchoCount, 0); },
         opFind, 8962},
        {"overflow count above its capacity",
         [](PqmBlock, PqmBlock, PqmBlock o, uint16_t) { qmPutWord(o, qmchoCount, 60000); }, opFind, 8962},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        std::u16string name = u"/db/damage" + std::u16string(1, char16_t(u'A' + round++)) + u".qm1";
        // Blocks 1 to 39 are data blocks at first. 5 and 6 stay in use through the test, and some
        // cases name them in a free list.
        TqmBaseFile* file = CreateTable(name, used);
        TqmBlockAccess root(file, nullptr, u"damage", 0);
        TqmBlockNumber overflow;
        uint16_t section;
        {
            // A sound state: a directory with one overflow block (its blocks appended), then a full
            // array and a map block (30).
            TestTransaction trans(fBm);
            HeaderScope header(root, &trans, true);
            // IDs 2 to 64 in steps of 2 are 32 entries: 31 fill the section and 64 goes to the
            // overflow block.
            for (int32_t id = 1; id <= 32; ++id)
                header.V2()->GetHeaderBlockForID(&trans, id * 2);
            section = header->RegisterHeaderSection(qmSubHeadersSection, qmSubHeadersSize, false, false);
            overflow = qmGetCardinal(header->Header, section + qmshOverflow);
            ASSERT_NE(overflow, 0u);
            // The free lists are set after the directory, or its header blocks would be taken from
            // them. The array gets 10 to 29, so slot 19 holds 29, the number an allocation takes
            // first.
            SetFreeLists(file, &trans, header->UsedBlocks(), Range(10, 20), {{30, {31, 32, 33}}});
            trans.Commit();
        }
        uint32_t usedNow = file->fiUsedBlocks;
        {
            TestTransaction trans(fBm);
            // Three blocks are held at the same time, so each needs a release method of its own.
            TqmReleaseMethod r0, r1, r2;
            PqmBlock zero = Fetch(file, &trans, 0, true, r0);
            PqmBlock map = Fetch(file, &trans, 30, true, r1);
            PqmBlock chof = Fetch(file, &trans, overflow, true, r2);
            // The array may be emptied first so that allocation reaches the map.
            if (c.Operation == opAlloc && std::string(c.What).starts_with("map"))
                qmPutCardinal(zero, qmhoFreeCount, 0);
            c.Damage(zero, map, chof, section);
            r0.Release(zero);
            r1.Release(map);
            r2.Release(chof);
            trans.Commit();
        }
        // Reopening makes sure that the damage is read from the file.
        file = Reopen(file);
        TqmBlockAccess again(file, nullptr, u"damage", 0);
        TestTransaction trans(fBm);
        HeaderScope header(again, &trans, true);
        switch (c.Operation)
        {
        case opAlloc:
        {
            // Two cases need a first allocation that succeeds. With 29 in slots 18 and 19 the
            // first call gives 29 and the second finds it in use. With entry 6 in the map, the
            // first call moves 31, 32 and 6 to the array and hands out block 30, and the second
            // meets 6.
            for (int a = 1; a < c.Allocs; ++a)
                Alloc(header.Get(), &trans, 1);
            // Block 0 as it is (the damaged map chain is not followed).
            auto zeroBytes = [&]
            {
                TqmReleaseMethod release;
                PqmBlock zero = Fetch(file, &trans, 0, false, release);
                std::vector<uint8_t> bytes(zero, zero + file->fiBlockSizeBytes);
                release.Release(zero);
                return bytes;
            };
            // Taken after the allocations that succeeded, so the comparison covers just the
            // refused one.
            const std::vector<uint8_t> before = zeroBytes();
            ExpectCode(c.Code, [&] { Alloc(header.Get(), &trans, 1); });
            EXPECT_TRUE(zeroBytes() == before) << "a refused allocation takes nothing";
            // What the blocks in use held is still there.
            for (TqmBlockNumber n : {5u, 6u})
                EXPECT_EQ(SignatureOf(file, n, &trans), cTestSignature) << n;
            // (A refill that emptied the map block handed the map block out.)
            if (!std::string(c.What).starts_with("map"))
            {
                EXPECT_EQ(SignatureOf(file, 30, &trans), qmSignatureFreeBlockMap);
            }
            break;
        }
        case opFree:
            // Block 5 is in use, so the deletion itself is proper and the error can come only from
            // the damaged lists.
            ExpectCode(c.Code, [&] { Free(header.Get(), &trans, 5); });
            break;
        case opFind:
            // The search runs with a transaction and could add a missing ID, so an error shows
            // that the damage was noticed before a new entry was made.
            ExpectCode(c.Code, [&] { header.V2()->GetHeaderBlockForID(&trans, c.FindID); });
            break;
        }
        // The file has not grown: damage must not be got round by appending a block instead.
        EXPECT_EQ(file->fiUsedBlocks, usedNow);
        trans.Rollback();
    }
}

} // namespace
} // namespace qm::test
