/*
 * Exercises a heap that stores variable-length segments inside the blocks of a table file. The
 * fixture creates the file, makes the heap's section and opens an engine over two linked block
 * accesses; the tests then allocate, read, resize and free segments inside test transactions. Read
 * copies a segment out of its block, Free releases one through the block-level engine, and Listed
 * walks the on-disk management chain and compares it with the real blocks. A block obtained from
 * the heap stays held until its release object gives it back, so every helper releases after its
 * last use of the block.
 */
#include "storage/qmseCachedHeap.h"

#include "StorageTestSupport.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace qm
{
namespace
{

// The block access, the engine and the direct GetBlock call in Listed must all use this same ID to
// address one heap.
constexpr int32_t cHeapID = 5;

class CachedHeapTest : public test::StorageFixture
{
  protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        fFile = CreateTable(u"/db/heap.qm1", 1);
        Attach();
        test::TestTransaction trans(fBm);
        // The engine already exists at this point, but the section must be committed before a test
        // allocates from it.
        test::SectionHeapHandler::MakeSection(fAccess.get(), &trans);
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    void TearDown() override
    {
        // The accesses were built on fFile, so they go before the base fixture cleans up.
        Detach();
        StorageFixture::TearDown();
    }
    void Attach()
    {
        // Built from the bottom up: fAccess receives a pointer to fRoot, and the engine receives a
        // pointer to fAccess. Each raw pointer stays valid only while its unique_ptr holds the
        // object.
        fRoot.reset(qmNew<TqmBlockAccess>(fFile, nullptr, u"heap", 0));
        fAccess.reset(qmNew<TqmBlockAccess>(fFile, fRoot.get(), u"heap", cHeapID));
        // The factory returns the base type and the cast is unchecked, so these arguments must
        // select the cached heap engine.
        fHeap.reset(static_cast<TqmCachedHeapEngine*>(TqmBaseHeapEngine::CreateEngine(
            u"sy3fPpxucqv", u"sy3fPpxucqv", cHeapID, qmNew<test::SectionHeapHandler>(), fAccess.get())));
    }
    void Detach()
    {
        // Reverse order of Attach, so that no object outlives one it was given a pointer to.
        fHeap.reset();
        fAccess.reset();
        fRoot.reset();
    }
    void Reopen()
    {
        Detach();
        // The name is copied first because fFile is not used again once the table is closed.
        // Attach then builds a new engine on the reopened file, so later reads cannot rely on what
        // the old engine object held.
        std::u16string name = fFile->fiName;
        CloseTable(fFile);
        fFile = OpenTable(name);
        Attach();
    }

    std::vector<uint8_t> Read(TqmBaseTransaction* aTrans, TqmHeapRef aRef)
    {
        uint16_t size;
        PqmBlock block;
        TqmReleaseMethod release;
        uint8_t* p = fHeap->GetSegment(aTrans, aRef, false, size, block, release);
        // The bytes are copied while the block is still held; callers get a vector that stays
        // valid after the release.
        std::vector<uint8_t> bytes(p, p + size);
        release.Release(block);
        return bytes;
    }

    // Frees a segment the way the heap's owners do: through its block read modifiable.
    void Free(TqmBaseTransaction* aTrans, TqmHeapRef aRef)
    {
        uint16_t size;
        PqmBlock block;
        TqmReleaseMethod release;
        fHeap->GetSegment(aTrans, aRef, true, size, block, release);
        try
        {
            // The block-level engine knows only segment numbers within one block, so the block
            // part of the reference was used up by GetSegment. The block is released on both
            // paths, and an exception still reaches the test.
            fHeap->BlockHeapEngine()->FreeSegment(block, qmHeapRefSegment(aRef));
        }
        catch (...)
        {
            release.Release(block);
            throw;
        }
        release.Release(block);
    }

    // The management chain on disk: listed block -> free space; every listed block is a data block
    // of the heap with at least 40 bytes free.
    std::map<TqmBlockNumber, uint16_t> Listed(TqmBaseTransaction* aTrans)
    {
        std::map<TqmBlockNumber, uint16_t> listed;
        std::unique_ptr<TqmBaseFileHeaderAccess> header(fAccess->HeaderAccess(aTrans, false));
        // The "HEAP" section of the file header holds the number of the first management block; 0
        // means that the chain is empty. The header access is dropped before any block is read.
        TqmBlockNumber next =
            qmGetCardinal(header->Header, header->RegisterHeaderSection("HEAP", 4, false, false));
        header.reset();
        while (next)
        {
            TqmReleaseMethod release;
            PqmBlock m = fAccess->GetBlock(aTrans, next, cHeapID, false, release);
            // The function returns a value, so it cannot use the ASSERT macros, which need a void
            // function. The EXPECT checks record a failure and the walk goes on.
            EXPECT_EQ(qmBlockSignature(m), qmSigHeapManagementBlock);
            uint16_t count = qmGetWord(m, 20);
            EXPECT_GT(count, 0) << "an empty management block is trimmed";
            for (uint16_t e = 0; e < count; ++e)
            {
                // Entries are 6 bytes each and start at offset 22: a block number, then the free
                // space as a word 4 bytes further on. Entry 2, for example, has its block number
                // at 34 and its free space at 38.
                TqmBlockNumber block = qmGetCardinal(m, 22 + 6 * e);
                EXPECT_TRUE(listed.emplace(block, qmGetWord(m, 26 + 6 * e)).second) << "listed twice";
                TqmReleaseMethod r2;
                PqmBlock d = fHeap->ReadBlockHeap(aTrans, block, false, r2);
                // The recorded free space must equal what the data block itself reports, so a
                // change to a block that does not reach its entry shows up here.
                EXPECT_EQ(fHeap->BlockHeapEngine()->GetFreespace(d), listed[block]);
                EXPECT_GE(listed[block], 40);
                r2.Release(d);
            }
            // The link to the next management block is read before this one is released.
            next = qmGetCardinal(m, 16);
            release.Release(m);
        }
        return listed;
    }

    TqmBaseFile* fFile = nullptr;
    // Members are destroyed in reverse order of declaration, so this order also takes down the
    // engine first, then fAccess, then fRoot.
    std::unique_ptr<TqmBlockAccess> fRoot, fAccess;
    std::unique_ptr<TqmCachedHeapEngine> fHeap;
};

TEST_F(CachedHeapTest, FirstSegmentMakesADataBlockAndTheFirstManagementBlock)
{
    // A management block has 22 bytes before its entries and 6 bytes per entry; a 4096-byte block
    // would hold (4096 - 22) / 6 = 679.
    EXPECT_EQ(fHeap->MaxEntries(), (fFile->fiBlockSizeBytes - 22) / 6);
    test::TestTransaction trans(fBm);
    const char text[] = "hello heap";
    // The pieces are joined into one segment of 5 + 1 + 4 = 10 bytes. The null piece takes up a
    // byte but supplies no content, so the byte at index 5 is not checked below.
    TqmHeapRef ref = fHeap->AllocSegment(&trans, {{text, 5}, {nullptr, 1}, {text + 6, 4}});
    ASSERT_NE(ref, 0);
    EXPECT_EQ(qmHeapRefSegment(ref), 1u);
    std::vector<uint8_t> got = Read(&trans, ref);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "hello");
    EXPECT_EQ(std::string(got.begin() + 6, got.end()), "heap");
    auto listed = Listed(&trans);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, qmHeapRefBlock(ref));

    // A second segment goes into the same block.
    TqmHeapRef second = fHeap->AllocSegment(&trans, {{text, 3}});
    EXPECT_EQ(qmHeapRefBlock(second), qmHeapRefBlock(ref));

    // Emptying the block frees it and the management chain ends.
    Free(&trans, ref);
    Free(&trans, second);
    EXPECT_TRUE(Listed(&trans).empty());
    trans.Commit();
}

TEST_F(CachedHeapTest, PieceSizesAreSummedWithoutWrapping)
{
    test::TestTransaction trans(fBm);
    const uint16_t max = fHeap->BlockHeapEngine()->MaxSegmentSize();
    struct Case
    {
        std::vector<uint32_t> sizes;
        bool fits;
    };
    // The remaining rows test the limits: one byte over the maximum fails, exactly the maximum
    // fits, and a total of zero gets no segment.
    for (const Case& c : std::vector<Case>{{{40000, 40000}, false}, // 16 bits would give 14464
                                           {{65535, 1}, false},     // and 0 here
                                           {{max, 1}, false},
                                           {{max}, true},
                                           {{0, 0}, false}})
    {
        std::vector<TqmCachedHeapEngine::TPiece> pieces;
        for (uint32_t size : c.sizes)
            pieces.push_back({nullptr, size});
        // A size that cannot be stored is reported by a zero reference, not by an exception. Null
        // pieces are enough because only the sizes matter here.
        TqmHeapRef ref = fHeap->AllocSegment(&trans, pieces);
        EXPECT_EQ(ref != 0, c.fits) << c.sizes[0];
    }
    trans.Rollback();
    // The engine has its own Rollback, called after the transaction's wherever heap changes are
    // undone.
    fHeap->Rollback(&trans);
}

TEST_F(CachedHeapTest, BadHeapReferencesAreRefused)
{
    test::TestTransaction trans(fBm);
    TqmHeapRef ref = fHeap->AllocSegment(&trans, {{nullptr, 10}});
    uint16_t size;
    PqmBlock block;
    TqmReleaseMethod release;
    std::u16string message = test::ExpectCode(
        15409, [&] { fHeap->GetSegment(&trans, qmMakeHeapRef(999, 1), false, size, block, release); });
    EXPECT_NE(message.find(u"Block number is either < 0, or >= number of blocks in file"),
              std::u16string::npos);
    // Block 0 is the file header, not a heap block; a bad segment number leaves nothing held.
    test::ExpectCode(15409,
                     [&] { fHeap->GetSegment(&trans, qmMakeHeapRef(0, 1), false, size, block, release); });
    // The block is a real heap block here, but segment 9 was not allocated in it, so a different
    // code is expected than for a bad block number.
    test::ExpectCode(
        15492, [&]
        { fHeap->GetSegment(&trans, qmMakeHeapRef(qmHeapRefBlock(ref), 9), false, size, block, release); });
    EXPECT_EQ(block, nullptr);
    trans.Rollback();
    fHeap->Rollback(&trans);
}

// Random allocations, resizes and frees against a model over commits, rollbacks and reopenings: no segment
// is lost or changed, no two live segments share a reference, the management chain lists exactly the
// blocks with room, and freed space is used again instead of growing the file.
TEST_F(CachedHeapTest, RandomWorkAgreesWithAModelOverCommitsRollbacksAndReopening)
{
    // The fixed seed gives the same sequence of numbers on each run, so a failure can be repeated.
    std::mt19937 rnd(1234);
    std::map<TqmHeapRef, std::vector<uint8_t>> model;
    uint32_t peakBlocks = 0;
    for (int round = 0; round < 16; ++round)
    {
        // Copy of the model as it stood at the start of the round, put back if the round is rolled
        // back.
        auto saved = model;
        test::TestTransaction trans(fBm);
        for (int step = 0; step < 200; ++step)
        {
            // About two steps in three allocate; the rest are shared evenly between resizing and
            // freeing, so the heap tends to grow. An empty model forces an allocation, as there is
            // nothing to pick.
            if (rnd() % 3 != 0 || model.empty())
            {
                // Sizes run from 1 to 400 bytes, and up to 3000 in rounds 3, 7, 11 and 15.
                std::vector<uint8_t> bytes(1 + rnd() % (round % 4 == 3 ? 3000 : 400));
                for (auto& b : bytes)
                    b = uint8_t(rnd());
                // The cut is always below the size, so the first piece may be empty but the second
                // has at least one byte.
                size_t cut = rnd() % bytes.size();
                TqmHeapRef ref =
                    fHeap->AllocSegment(&trans, {{bytes.data(), uint32_t(cut)},
                                                 {bytes.data() + cut, uint32_t(bytes.size() - cut)}});
                ASSERT_NE(ref, 0);
                ASSERT_TRUE(model.emplace(ref, bytes).second) << "reference handed out twice";
            }
            else if (rnd() % 2 == 0)
            {
                // Grow or shrink: the kept prefix stays, new bytes follow.
                auto it = std::next(model.begin(), long(rnd() % model.size()));
                std::vector<uint8_t> bytes(1 + rnd() % (round % 4 == 3 ? 3000 : 400));
                // Half of the shorter length: going from 100 to 31 bytes keeps 15. At least one
                // new byte therefore always follows.
                size_t keep = std::min(bytes.size(), it->second.size()) / 2;
                std::copy(it->second.begin(), it->second.begin() + long(keep), bytes.begin());
                for (size_t i = keep; i < bytes.size(); ++i)
                    bytes[i] = uint8_t(rnd());
                TqmReleaseMethod release;
                PqmBlock block = fHeap->ReadBlockHeap(&trans, qmHeapRefBlock(it->first), true, release);
                uint16_t size;
                // In a resize a null piece means that the old bytes at that position stay. With a
                // minimum of 1, no header, items of one byte and no splitting, the whole new size
                // is expected back.
                TqmHeapRef ref = fHeap->ReAllocSegmentEx(
                    &trans, block, qmHeapRefSegment(it->first),
                    {{nullptr, uint32_t(keep)}, {bytes.data() + keep, uint32_t(bytes.size() - keep)}}, 1,
                    size, 0, 1, true);
                release.Release(block);
                ASSERT_NE(ref, 0);
                ASSERT_EQ(size, bytes.size());
                // A segment resized in place keeps its reference, so the old entry must go first
                // or the emplace below would report a false duplicate.
                model.erase(it);
                ASSERT_TRUE(model.emplace(ref, bytes).second) << "reference handed out twice";
            }
            else
            {
                auto it = std::next(model.begin(), long(rnd() % model.size()));
                Free(&trans, it->first);
                model.erase(it);
            }
        }
        for (auto& [ref, bytes] : model)
            ASSERT_EQ(Read(&trans, ref), bytes);
        Listed(&trans);
        // Rounds 4, 9 and 14 are rolled back. Reopening comes after rounds 2, 5, 8, 11 and 14, so
        // round 14 covers a reopening straight after a rollback.
        if (round % 5 == 4)
        {
            trans.Rollback();
            fHeap->Rollback(&trans);
            model = saved;
        }
        else
        {
            trans.Commit();
            ASSERT_TRUE(trans.LastFlushOk);
        }
        if (round % 3 == 2) Reopen();
        peakBlocks = std::max(peakBlocks, fFile->fiUsedBlocks);
        test::TestTransaction check(fBm);
        for (auto& [ref, bytes] : model)
            ASSERT_EQ(Read(&check, ref), bytes) << round;
        // This transaction only read segments, so the engine needs no Rollback of its own.
        check.Rollback();
    }

    // Freeing everything empties the chain; the same work again fits in the blocks already there.
    {
        test::TestTransaction trans(fBm);
        for (auto& [ref, bytes] : model)
            Free(&trans, ref);
        EXPECT_TRUE(Listed(&trans).empty());
        trans.Commit();
    }
    Reopen();
    // Taken after everything was freed and the file reopened. The 100 segments of 300 bytes must
    // then fit without this count rising, which requires the freed blocks to be found again from
    // the file.
    uint32_t before = fFile->fiUsedBlocks;
    test::TestTransaction trans(fBm);
    std::vector<uint8_t> bytes(300, 7);
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(fHeap->AllocSegment(&trans, {{bytes.data(), 300}}), 0);
    trans.Commit();
    EXPECT_EQ(fFile->fiUsedBlocks, before);
    EXPECT_LE(before, peakBlocks);
    EXPECT_GT(peakBlocks, 20u) << "the work spans many blocks";
}

} // namespace
} // namespace qm

namespace qm
{
namespace
{

TEST_F(CachedHeapTest, SegmentsOfHeaderAndWholeItemsAreSplitOnlyWhenAllowed)
{
    test::TestTransaction trans(fBm);
    const uint16_t max = fHeap->BlockHeapEngine()->MaxSegmentSize();
    // Fill one block so that a known amount stays free in it.
    uint16_t size;
    // Leaves roughly 200 bytes; the exact figure depends on the block's own overhead, so it is
    // read back below.
    TqmHeapRef filler = fHeap->AllocSegment(&trans, {{nullptr, uint32_t(max - 200)}});
    ASSERT_NE(filler, 0);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    uint16_t room = 0;
    {
        TqmReleaseMethod release;
        PqmBlock b = fHeap->ReadBlockHeap(&trans, qmHeapRefBlock(filler), false, release);
        room = fHeap->BlockHeapEngine()->GetFreespace(b);
        release.Release(b);
    }
    ASSERT_GE(room, 40);

    // Too big for the room: with aNoSplit a new block takes it whole.
    TqmHeapRef whole = fHeap->AllocSegmentEx(&trans, {{data.data(), 504}}, 14, size, 4, 10, true);
    EXPECT_NE(qmHeapRefBlock(whole), qmHeapRefBlock(filler));
    EXPECT_EQ(size, 504);
    // Without it the block with the most free space gets as many whole items as fit.
    TqmHeapRef split = fHeap->AllocSegmentEx(&trans, {{data.data(), 994}}, 14, size, 4, 10, false);
    ASSERT_NE(split, 0);
    // 994 bytes are the header and 99 items. Whatever part is stored must end on an item boundary:
    // 504 would pass, 500 would not.
    EXPECT_EQ((size - 4) % 10, 0);
    EXPECT_LE(size, 994);
    std::vector<uint8_t> got = Read(&trans, split);
    ASSERT_EQ(got.size(), size);
    // Only the stored length is compared, so a split segment must be an exact prefix of the data.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // Too small a minimum or an empty item is a programming error.
    EXPECT_THROW(fHeap->AllocSegmentEx(&trans, {{data.data(), 20}}, 10, size, 4, 10, false),
                 EAssertionFailed);
    EXPECT_THROW(fHeap->AllocSegmentEx(&trans, {{data.data(), 20}}, 10, size, 4, 0, false), EAssertionFailed);
    trans.Rollback();
    fHeap->Rollback(&trans);
}

TEST_F(CachedHeapTest, ResizedSegmentsStayOrMoveKeepingTheirUnchangedPieces)
{
    test::TestTransaction trans(fBm);
    const uint16_t max = fHeap->BlockHeapEngine()->MaxSegmentSize();
    std::vector<uint8_t> first(100, 0x11), second(100, 0x22), tail(2000, 0x33);
    uint16_t size;
    TqmHeapRef ref =
        fHeap->AllocSegmentEx(&trans, {{first.data(), 100}, {second.data(), 100}}, 14, size, 0, 10, true);
    ASSERT_EQ(size, 200);

    // Works like the resize in the random test: the caller holds the block modifiable across the
    // call and releases that same block even if the segment has moved. The stored length goes to
    // the outer size variable.
    auto resize = [&](TqmHeapRef aRef, std::vector<TqmCachedHeapEngine::TPiece> aPieces, bool aNoSplit)
    {
        TqmReleaseMethod release;
        PqmBlock block = fHeap->ReadBlockHeap(&trans, qmHeapRefBlock(aRef), true, release);
        TqmHeapRef result = fHeap->ReAllocSegmentEx(&trans, block, qmHeapRefSegment(aRef), aPieces, 10, size,
                                                    0, 10, aNoSplit);
        release.Release(block);
        return result;
    };
    // Grows in place; the first piece keeps its old bytes.
    TqmHeapRef grown = resize(ref, {{nullptr, 100}, {tail.data(), 400}}, true);
    EXPECT_EQ(grown, ref);
    std::vector<uint8_t> got = Read(&trans, grown);
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[99], 0x11);
    EXPECT_EQ(got[100], 0x33);

    // Another segment fills the block: the next growth moves to a new block, old bytes kept.
    TqmHeapRef other = fHeap->AllocSegment(&trans, {{nullptr, uint32_t(max - 600)}});
    EXPECT_EQ(qmHeapRefBlock(other), qmHeapRefBlock(ref));
    // Two null pieces cover the old 500 bytes, so both must be copied to the new block at their
    // own offsets. Byte 100 is 0x33 because the previous resize put it there.
    TqmHeapRef moved = resize(grown, {{nullptr, 100}, {nullptr, 400}, {tail.data(), 1500}}, true);
    ASSERT_NE(moved, 0);
    EXPECT_NE(qmHeapRefBlock(moved), qmHeapRefBlock(ref));
    got = Read(&trans, moved);
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[100], 0x33);
    EXPECT_EQ(got[1999], 0x33);
    // The old segment is gone.
    PqmBlock block;
    TqmReleaseMethod release;
    // The old block is still in use by the other segment, so the refusal concerns the segment
    // number and not the block.
    test::ExpectCode(15493, [&] { fHeap->GetSegment(&trans, grown, false, size, block, release); });
    trans.Rollback();
    fHeap->Rollback(&trans);
}

} // namespace
} // namespace qm
