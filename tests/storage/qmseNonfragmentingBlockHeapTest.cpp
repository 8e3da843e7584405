/*
 * Hands a block heap engine a plain byte vector to manage, then checks both what its calls return
 * and the exact words they leave in the block. A test calls Make before it uses Alloc, N,
 * FreeWordPos or Slot, since Make creates the engine and lays out the block these helpers read.
 * Segments are known by numbers from 1, and a number stays valid while compaction or resizing
 * moves the bytes behind it. The earlier tests pin down layout, errors, slot reuse and resizing,
 * one compares random operations with a model, and the last three damage the block and watch how
 * the engine reacts.
 */
#include "storage/qmseNonfragmentingBlockHeap.h"

#include "storage/qmsrStorageUnits.h"

#include "StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace qm
{
namespace
{

// Words in the block are 16 bits, low byte first, so bytes 0x14 0x00 read as 20. The caller must
// keep aPos + 1 inside the vector, as the index is not checked.
uint32_t Word(const std::vector<uint8_t>& aBlock, uint32_t aPos)
{
    return aBlock[aPos] | aBlock[aPos + 1] << 8;
}

// With B usable bytes, the block's end holds the slot count at B - 2, the first free slot at B - 4
// and the recoverable byte count at B - 6. Slot i follows at B - 6 - 2i, and the word that locates
// the free chunk sits just below the last slot. Chunks grow upwards from the header while this
// table grows downwards.
class BlockHeapTest : public ::testing::Test
{
  protected:
    void SetUp() override { qmStartStorageUnits(); }
    void TearDown() override
    {
        // Released here by hand, because the fixture's own destructor would run only after the
        // storage units have stopped.
        fEngine.reset();
        qmStopStorageUnits();
    }

    // A heap over one block of aBlockSize usable bytes behind an owner header of aHeaderSize bytes.
    void Make(uint32_t aBlockSize, uint16_t aHeaderSize)
    {
        // The factory returns a base pointer that fEngine then owns. The cast is unchecked, so it
        // holds only while this name selects the nonfragmenting engine.
        fEngine.reset(static_cast<TqmNonfragmentingBlockHeapEngine*>(
            TqmBaseBlockHeapEngine::CreateEngine(u"sy3fPpxucqv", 5, aBlockSize, aHeaderSize, 45028)));
        // The callback keeps the last reported figures so that tests can compare them with the
        // block. It captures the fixture, which owns the engine and so outlives it.
        fEngine->SetOnChanged(
            [this](PqmBlock, uint16_t aCount, uint16_t aFree, uint16_t aRecoverable)
            {
                fLastCount = aCount;
                fLastFree = aFree;
                fLastRecoverable = aRecoverable;
            });
        // A guard area past the usable size must never be written.
        fBlock.assign(aBlockSize + 16, 0xA5);
        // The header gets its own pattern before InitBlock runs, so a later test can tell whether
        // the engine ever wrote there.
        std::memset(fBlock.data(), 0x5A, aHeaderSize);
        fB = aBlockSize;
        fEngine->InitBlock(fBlock.data());
    }

    // Fills exactly the aSize bytes asked for, so a chunk's length word and padding keep what the
    // engine put there. Returns null, with nothing filled, when the engine refuses.
    uint8_t* Alloc(uint16_t aSize, uint32_t& aSegment, uint8_t aFill)
    {
        uint8_t* p = fEngine->AllocSegment(fBlock.data(), aSize, aSegment);
        if (p) std::memset(p, aFill, aSize);
        return p;
    }
    // Counts from fB, not from the vector's end, because 16 guard bytes follow the usable size.
    // Slots that are deleted or free still count.
    uint32_t N() const { return Word(fBlock, fB - 2); }
    // Each new slot pushes this word down by 2: with fB = 4092 it is at 4084 for no slots and at
    // 4082 for one. Read it again after any call that may change N.
    uint32_t FreeWordPos() const { return fB - 8 - 2 * N(); }
    // Slot numbers start at 1, so slot 1 is at fB - 8. A live slot holds the offset of its chunk's
    // length word, 2 bytes before the data.
    uint32_t Slot(uint32_t i) const { return Word(fBlock, fB - 6 - 2 * i); }

    std::unique_ptr<TqmNonfragmentingBlockHeapEngine> fEngine;
    std::vector<uint8_t> fBlock;
    uint32_t fB = 0;
    // The callback delivers unsigned values, so -1 can only mean that it has not run yet.
    int fLastCount = -1, fLastFree = -1, fLastRecoverable = -1;
};

TEST_F(BlockHeapTest, FreshBlockAndFirstSegmentsAreLaidOutExactly)
{
    Make(4092, 16);
    EXPECT_EQ(fEngine->SegmentAreaStart(), 20);
    // 4092 - 20 leaves 4072, and 12 more bytes are overhead: three words at the end, the
    // free-chunk word, one slot and the chunk's length word.
    EXPECT_EQ(fEngine->MaxSegmentSize(), 4060);
    EXPECT_EQ(fEngine->GetFreespace(fBlock.data()), 4060);
    EXPECT_EQ(Word(fBlock, 4084), 20u); // free-chunk word
    EXPECT_EQ(Word(fBlock, 20), 4060u); // free chunk length
    EXPECT_EQ(N(), 0u);
    EXPECT_EQ(fBlock[0], 0x5A);

    uint32_t seg;
    uint8_t* p = Alloc(10, seg, 0x11);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(seg, 1u);
    EXPECT_EQ(p, fBlock.data() + 22);
    EXPECT_EQ(Word(fBlock, 20), 10u);
    EXPECT_EQ(Slot(1), 20u);
    EXPECT_EQ(Word(fBlock, 4082), 32u); // the free chunk moved on by 12 and lost 2 to the new slot
    EXPECT_EQ(Word(fBlock, 32), 4046u);
    EXPECT_EQ(Word(fBlock, 16), 1u); // live count
    EXPECT_EQ(fLastCount, 1);
    EXPECT_EQ(fLastFree, 4046);

    p = Alloc(1, seg, 0x22);
    EXPECT_EQ(seg, 2u);
    EXPECT_EQ(p, fBlock.data() + 34);
    // One byte plus its length word makes 3, rounded up to 4, so the free chunk moves from 32 to
    // 36. Its length is 4080 - 36 - 4 = 4040, the 4 being its own length word and the slot that
    // the next segment will need.
    EXPECT_EQ(Word(fBlock, 4080), 36u);
    EXPECT_EQ(Word(fBlock, 36), 4040u);
    for (size_t i = fB; i < fBlock.size(); ++i)
        ASSERT_EQ(fBlock[i], 0xA5);
}

TEST_F(BlockHeapTest, LargestSegmentFillsTheBlockAndOneMoreByteDoesNot)
{
    Make(4092, 16);
    uint32_t seg;
    EXPECT_EQ(Alloc(4061, seg, 1), nullptr);
    // 0 is never a valid segment number, so it marks the refusal.
    EXPECT_EQ(seg, 0u);
    // The chunk ends at 20 + 2 + 4060 = 4082, exactly where the free-chunk word lies with one
    // slot. Nothing is left for padding or a free chunk, and the word becomes 0.
    ASSERT_NE(Alloc(4060, seg, 1), nullptr);
    EXPECT_EQ(Word(fBlock, FreeWordPos()), 0u);
    EXPECT_EQ(fEngine->GetFreespace(fBlock.data()), 0);
    // Even an empty segment needs a length word and a slot, so size 0 fails in a full block.
    EXPECT_EQ(Alloc(0, seg, 1), nullptr);
    uint16_t size;
    uint8_t* p = fEngine->GetSegment(fBlock.data(), 1, size);
    EXPECT_EQ(size, 4060);
    EXPECT_EQ(p[4059], 1);
    EXPECT_EQ(Slot(1), 20u);
}

TEST_F(BlockHeapTest, BadSegmentNumbersAreRefused)
{
    Make(4092, 16);
    uint32_t a, b, c, d;
    Alloc(8, a, 1);
    Alloc(8, b, 2);
    Alloc(8, c, 3);
    Alloc(8, d, 4);
    // Segments freed before the compaction end up as dropped or free slots, while the one freed
    // after it stays merely deleted. The two states give different error codes below, so the order
    // matters.
    fEngine->FreeSegment(fBlock.data(), b);
    fEngine->FreeSegment(fBlock.data(), d);
    ASSERT_TRUE(fEngine->CompactBlock(fBlock.data(), 0, 0)); // drops slot 4, puts slot 2 on the free list
    ASSERT_EQ(N(), 3u);
    // The value 2 lies below the segment area, which starts at 20, so it cannot be mistaken for a
    // chunk offset.
    EXPECT_EQ(Slot(2), 2u);
    fEngine->FreeSegment(fBlock.data(), a); // slot 1 deleted

    struct Case
    {
        const char* what;
        std::function<void()> call;
        uint32_t code;
        std::u16string message;
    };
    uint16_t size;
    PqmBlock blk = fBlock.data();
    TqmNonfragmentingBlockHeapEngine* e = fEngine.get();
    // ReAllocSegment takes the size before the segment number, so the resize case asks for 4 bytes
    // in segment 1. With N = 3, number 4 is already past the end.
    for (const Case& k :
         std::vector<Case>{
             {"get 0", [&] { e->GetSegment(blk, 0, size); }, 15492, u"invalid segment number (0)"},
             {"get past N", [&] { e->GetSegment(blk, 4, size); }, 15492, u"invalid segment number (4)"},
             {"get free slot", [&] { e->GetSegment(blk, 2, size); }, 15492, u"invalid segment number (2)"},
             {"free free slot", [&] { e->FreeSegment(blk, 2); }, 15492, u"invalid segment number (2)"},
             {"get deleted", [&] { e->GetSegment(blk, 1, size); }, 15493, u"segment deleted (1)"},
             {"resize deleted", [&] { e->ReAllocSegment(blk, 4, 1); }, 15493, u"segment deleted (1)"},
             {"free twice", [&] { e->FreeSegment(blk, 1); }, 15493, u"segment already deleted (1)"},
             {"free past N", [&] { e->FreeSegment(blk, 7); }, 15492, u"invalid segment number (7)"}})
    {
        try
        {
            k.call();
            ADD_FAILURE() << k.what << ": no error";
        }
        catch (const EqmNonfragmentingBlockHeapEngineException& ex)
        {
            EXPECT_EQ(ex.ErrorCode(), k.code) << k.what;
            // Only a part of the message is compared, so the text around it may differ.
            EXPECT_NE(ex.Message().find(k.message), std::u16string::npos) << k.what;
        }
    }
    // The free slot is the next one handed out.
    Alloc(4, a, 1);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(fEngine->GetSegment(blk, c, size)[0], 3);
}

TEST_F(BlockHeapTest, UnknownEngineNameIsRefused)
{
    try
    {
        TqmBaseBlockHeapEngine::CreateEngine(u"Fragmenting", 1, 4092, 16, 45028);
        ADD_FAILURE() << "no error";
    }
    catch (const EqmBaseBlockHeapEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
        // The message repeats the requested name and gives the code in hexadecimal and decimal:
        // $3C8F is 15503.
        EXPECT_EQ(e.Message(), u"QumraDB: Unknown BlockHeap engine: \"Fragmenting\" [$3C8F/15503]");
    }
    // Differs from the name in Make only in letter case, so the lookup must ignore case.
    std::unique_ptr<TqmBaseBlockHeapEngine> e(
        TqmBaseBlockHeapEngine::CreateEngine(u"SY3FPPXUCQV", 9, 8188, 24, 1));
    EXPECT_EQ(e->ID(), 9);
    // 28 is the 24-byte owner header plus the heap's own 4 bytes, and 12 is the same overhead as
    // in a 4092-byte block.
    EXPECT_EQ(e->MaxSegmentSize(), 8188 - 28 - 12);
}

TEST_F(BlockHeapTest, FreedSlotsComeBackOnlyAfterCompactionLowestFirst)
{
    Make(4092, 16);
    uint32_t s[6];
    for (uint32_t i = 0; i < 6; ++i)
        Alloc(uint16_t(100 + i), s[i], uint8_t(i + 1));
    fEngine->FreeSegment(fBlock.data(), s[1]);
    fEngine->FreeSegment(fBlock.data(), s[3]);
    fEngine->FreeSegment(fBlock.data(), s[5]);
    uint32_t seg;
    Alloc(10, seg, 9);
    EXPECT_EQ(seg, 7u); // no compaction yet: a new slot

    ASSERT_TRUE(fEngine->CompactBlock(fBlock.data(), 0, 0));
    // Slot 7 is live and last, so the deleted slots below it cannot be dropped and go on the free
    // list instead.
    EXPECT_EQ(N(), 7u);
    EXPECT_EQ(Word(fBlock, fB - 6), 0u); // recoverable space reclaimed
    // Live segments keep their numbers and bytes.
    for (uint32_t i : {0u, 2u, 4u})
    {
        uint16_t size;
        uint8_t* p = fEngine->GetSegment(fBlock.data(), s[i], size);
        EXPECT_EQ(size, 100 + i);
        EXPECT_EQ(p[0], i + 1);
        EXPECT_EQ(p[size - 1], i + 1);
    }
    // The three free slots are used up in ascending order before the table grows to slot 8.
    for (uint32_t expected : {2u, 4u, 6u, 8u})
    {
        Alloc(3, seg, 7);
        EXPECT_EQ(seg, expected);
    }

    // Walking forward and back sees only live segments.
    fEngine->FreeSegment(fBlock.data(), 4);
    std::vector<uint32_t> forward, backward;
    uint16_t size;
    // The call moves n on to the segment it found, so the loop needs no step of its own. Starting
    // at 0 includes segment 1.
    for (uint32_t n = 0; fEngine->GetNextSegment(fBlock.data(), n, size);)
        forward.push_back(n);
    // The start may lie far beyond N; the walk then begins at the last live segment.
    for (uint32_t n = 1000; fEngine->GetPrevSegment(fBlock.data(), n, size);)
        backward.push_back(n);
    EXPECT_EQ(forward, (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8}));
    EXPECT_EQ(backward, (std::vector<uint32_t>{8, 7, 6, 5, 3, 2, 1}));
    uint32_t n = N();
    EXPECT_EQ(fEngine->GetNextSegment(fBlock.data(), n, size), nullptr);
}

TEST_F(BlockHeapTest, ResizingInPlaceIntoTheFreeChunkByMovingAndByCompacting)
{
    Make(512, 16);
    uint32_t a, b;
    Alloc(10, a, 0xAA); // chunk 20..32
    Alloc(10, b, 0xBB); // chunk 32..44
    uint16_t size;

    // Within the padding: stays.
    uint8_t* p = fEngine->ReAllocSegment(fBlock.data(), 12, b);
    EXPECT_EQ(p, fBlock.data() + 34);
    // Last chunk grows into the free chunk behind it.
    p = fEngine->ReAllocSegment(fBlock.data(), 40, b);
    EXPECT_EQ(p, fBlock.data() + 34);
    // 40 bytes plus the length word make 42, rounded up to 44, so the free chunk now starts at 76.
    EXPECT_EQ(Word(fBlock, FreeWordPos()), 32u + 44);
    // The first one moves into the free chunk; its old place becomes recoverable.
    p = fEngine->ReAllocSegment(fBlock.data(), 30, a);
    EXPECT_EQ(p, fBlock.data() + 76 + 2);
    EXPECT_EQ(p[0], 0xAA);
    EXPECT_EQ(p[9], 0xAA);
    // The 12 bytes are the old chunk from 20 to 32, which stays a hole until a compaction.
    EXPECT_EQ(Word(fBlock, fB - 6), 12u);
    EXPECT_EQ(fEngine->GetSegment(fBlock.data(), a, size), p);
    EXPECT_EQ(size, 30);

    // Shrinking counts the cut-off bytes as recoverable.
    fEngine->ReAllocSegment(fBlock.data(), 2, a);
    // The chunk shrinks from 32 bytes (30 + 2) to 4 (2 + 2), which adds 28 to the 12 already
    // there.
    EXPECT_EQ(Word(fBlock, fB - 6), 12u + 28);

    // Growing beyond the free chunk compacts, keeping the bytes.
    uint32_t freeNow = fEngine->GetFreespace(fBlock.data());
    // Segment a lies directly behind b, so b cannot grow in place, and the size exceeds the free
    // chunk. It fits only because compaction also makes b's present 40 bytes available.
    uint16_t big = uint16_t(40 + freeNow - 4);
    p = fEngine->ReAllocSegment(fBlock.data(), big, b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0xBB);
    EXPECT_EQ(p[9], 0xBB);
    EXPECT_EQ(fEngine->GetSegment(fBlock.data(), a, size)[0], 0xAA);
    EXPECT_EQ(size, 2);

    // No room: nil, and the block keeps its content.
    std::vector<uint8_t> before = fBlock;
    EXPECT_EQ(fEngine->ReAllocSegment(fBlock.data(), 600, b), nullptr);
    EXPECT_EQ(fBlock, before);
}

// Random allocations, resizes and frees against a model of the segments, with compactions as the
// engine decides: no segment is lost or overlaps another, the owner header and the bytes after the
// usable size stay untouched, and every byte freed can be used again.
TEST_F(BlockHeapTest, RandomOperationsAgreeWithAModel)
{
    struct Shape
    {
        uint32_t blockSize;
        uint16_t headerSize;
        uint16_t maxSize;
    };
    // At 65532 bytes the offsets come close to the limit of a 16-bit word, while 256 bytes fill up
    // quickly and force frequent refusals and compactions.
    for (const Shape& shape :
         {Shape{4092, 16, 300}, Shape{8188, 24, 900}, Shape{65532, 16, 9000}, Shape{256, 16, 60}})
    {
        Make(shape.blockSize, shape.headerSize);
        // Seeding with the block size makes each shape's sequence repeatable.
        std::mt19937 rnd(shape.blockSize);
        std::map<uint32_t, std::vector<uint8_t>> model;
        // Writes the same random bytes to the block and the model, replacing the model's old
        // content and size for that segment.
        auto fill = [&](uint32_t aSeg, uint8_t* aData, uint16_t aSize)
        {
            auto& bytes = model[aSeg];
            bytes.resize(aSize);
            for (uint16_t i = 0; i < aSize; ++i)
                aData[i] = bytes[i] = uint8_t(rnd());
        };
        for (int step = 0; step < 3000; ++step)
        {
            int op = int(rnd() % 10);
            uint16_t size = uint16_t(rnd() % shape.maxSize);
            if (op < 4 || model.empty())
            {
                uint32_t seg;
                uint16_t freeBefore = fEngine->GetFreespace(fBlock.data());
                uint8_t* p = fEngine->AllocSegment(fBlock.data(), size, seg);
                if (!p)
                {
                    // What the block reports as free can always be had.
                    ASSERT_TRUE(size == 0 || size > freeBefore) << step << " " << size << " " << freeBefore;
                    continue;
                }
                // A number handed out must not belong to a live segment.
                ASSERT_EQ(model.count(seg), 0u) << step;
                fill(seg, p, size);
            }
            else if (op < 7)
            {
                auto it = std::next(model.begin(), long(rnd() % model.size()));
                uint8_t* p = fEngine->ReAllocSegment(fBlock.data(), size, it->first);
                // The model keeps the old bytes after a refused resize, so the checks of the next
                // completed step show whether the segment survived.
                if (!p) continue;
                // Only the bytes common to the old and new size are preserved; what lies beyond
                // them after growing is not checked.
                size_t keep = std::min<size_t>(size, it->second.size());
                ASSERT_TRUE(keep == 0 || std::memcmp(p, it->second.data(), keep) == 0) << step;
                fill(it->first, p, size);
            }
            else
            {
                auto it = std::next(model.begin(), long(rnd() % model.size()));
                fEngine->FreeSegment(fBlock.data(), it->first);
                model.erase(it);
            }
            ASSERT_EQ(fLastCount, int(model.size())) << step;
            ASSERT_NO_THROW(fEngine->CheckBlock(fBlock.data())) << step;

            // Every live segment holds its bytes, inside the segment area, without overlap.
            std::vector<std::pair<uint32_t, uint32_t>> spans;
            uint16_t got;
            for (uint32_t n = 0; uint8_t* p = fEngine->GetNextSegment(fBlock.data(), n, got);)
            {
                ASSERT_EQ(model.count(n), 1u) << step;
                ASSERT_EQ(got, model[n].size()) << step;
                ASSERT_TRUE(got == 0 || std::memcmp(p, model[n].data(), got) == 0) << step;
                // The data pointer is 2 past the chunk's start, so the length word is included in
                // the span and the overlap check covers it too.
                uint32_t start = uint32_t(p - fBlock.data()) - 2;
                ASSERT_GE(start, fEngine->SegmentAreaStart());
                ASSERT_LE(start + 2 + got, FreeWordPos()) << step;
                spans.emplace_back(start, start + 2 + got);
            }
            // Each number found is known to the model, so equal counts mean that no live segment
            // was skipped.
            ASSERT_EQ(spans.size(), model.size()) << step;
            std::sort(spans.begin(), spans.end());
            // Once sorted by start, comparing neighbours is enough to rule out any overlap.
            for (size_t i = 1; i < spans.size(); ++i)
                ASSERT_LE(spans[i - 1].second, spans[i].first) << step;
            for (uint32_t i = 0; i < shape.headerSize; ++i)
                ASSERT_EQ(fBlock[i], 0x5A);
            for (size_t i = fB; i < fBlock.size(); ++i)
                ASSERT_EQ(fBlock[i], 0xA5);
        }
        // Freeing everything gives the whole block back once the next allocation has compacted it.
        for (auto& [seg, bytes] : model)
            fEngine->FreeSegment(fBlock.data(), seg);
        uint32_t seg;
        // Getting number 1 shows that the slots of the freed segments were dropped, which takes a
        // compaction. The reported free space therefore has to include the holes, not just the
        // free chunk.
        ASSERT_NE(fEngine->AllocSegment(fBlock.data(), fEngine->GetFreespace(fBlock.data()), seg), nullptr);
        EXPECT_EQ(seg, 1u);
        fEngine->FreeSegment(fBlock.data(), seg);
        ASSERT_TRUE(fEngine->CompactBlock(fBlock.data(), 0, 0));
        EXPECT_EQ(N(), 0u);
        EXPECT_NE(fEngine->AllocSegment(fBlock.data(), fEngine->MaxSegmentSize(), seg), nullptr);
        EXPECT_EQ(seg, 1u);
    }
}

// A damaged block is refused with the corruption error, never read or written outside: the stored
// count, slot offsets, chunk lengths, the free-chunk word and the free-slot list are all checked.
TEST_F(BlockHeapTest, DamagedBlocksRaiseTheCorruptionError)
{
    constexpr uint32_t cB = 4092;
    struct Case
    {
        const char* What;
        // A function, because fEngine is still null and the block empty while the table is built.
        // It is called only after Make and the allocations.
        std::function<uint32_t()> Position; // of the damaged word
        uint16_t Value;
    };
    // Three segments, the second freed: N = 3, slot 2 deleted.
    const Case cases[] = {
        {"slot count beyond the block", [] { return cB - 2; }, 0xFFFF},
        {"live chunk beyond the segment area", [] { return cB - 8; }, 4080},
        {"live chunk inside the header", [] { return cB - 8; }, 4},
        {"length 65535", [&] { return uint32_t(fEngine->SegmentAreaStart()); }, 0xFFFF},
        {"free-chunk word beyond the block", [&] { return FreeWordPos(); }, 0xFFF0},
        {"free chunk reaching the slots", [&] { return Word(fBlock, FreeWordPos()); }, 0x7FFF},
        {"first free slot beyond N", [] { return cB - 4; }, 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        Make(cB, 16);
        uint32_t s1, s2, s3;
        ASSERT_NE(Alloc(100, s1, 1), nullptr);
        ASSERT_NE(Alloc(200, s2, 2), nullptr);
        ASSERT_NE(Alloc(300, s3, 3), nullptr);
        fEngine->FreeSegment(fBlock.data(), s2);
        fEngine->CheckBlock(fBlock.data());
        const uint32_t at = c.Position();
        fBlock[at] = uint8_t(c.Value);
        fBlock[at + 1] = uint8_t(c.Value >> 8);
        const std::function<void()> operations[] = {
            [&] { fEngine->CheckBlock(fBlock.data()); },
            [&]
            {
                uint16_t size;
                for (uint32_t n = 1; n <= 3; ++n)
                    try
                    {
                        fEngine->GetSegment(fBlock.data(), n, size);
                    }
                    catch (const EqmNonfragmentingBlockHeapEngineException& e)
                    {
                        if (e.ErrorCode() != 8962) throw;
                    }
                throw EqmNonfragmentingBlockHeapEngineException(8962);
            },
            [&]
            {
                uint32_t seg;
                // The chunks take 104, 204 and 304 bytes, so undamaged the free chunk would start
                // at 632 and hold 4078 - 632 - 4 = 3442. Even with the freed 204 bytes, 3700 would
                // not fit, so the request has to look beyond the free chunk.
                fEngine->AllocSegment(fBlock.data(), 3700, seg);
                fEngine->AllocSegment(fBlock.data(), 10, seg);
            },
            [&] { fEngine->ReAllocSegment(fBlock.data(), 3000, s3); },
            [&] { fEngine->FreeSegment(fBlock.data(), s1); },
            [&] { fEngine->CompactBlock(fBlock.data(), 0, 0); },
            [&]
            {
                uint16_t size;
                for (uint32_t n = 0; fEngine->GetNextSegment(fBlock.data(), n, size);)
                {
                }
                fEngine->GetFreespace(fBlock.data());
            },
        };
        int refused = 0;
        const std::vector<uint8_t> damaged = fBlock;
        for (const auto& operation : operations)
        {
            // Each operation starts from the same damaged bytes, whatever the one before it
            // changed.
            fBlock = damaged;
            try
            {
                operation();
            }
            catch (const EqmNonfragmentingBlockHeapEngineException& e)
            {
                // Damage can also make a number look invalid or deleted, so those two codes are
                // accepted, but only 8962 counts as detecting corruption.
                EXPECT_TRUE(e.ErrorCode() == 8962 || e.ErrorCode() == 15492 || e.ErrorCode() == 15493)
                    << e.ErrorCode();
                if (e.ErrorCode() == 8962) refused++;
            }
            for (size_t i = cB; i < fBlock.size(); ++i)
                ASSERT_EQ(fBlock[i], 0xA5) << "written outside the block";
        }
        EXPECT_GT(refused, 0);
    }
}

// Damage that makes a slot or the free-chunk word name bytes that are not its own: a lowered slot count
// (slot 3 is then read as the free-chunk word), slot 1 naming segment 2's chunk, a place inside it or
// in the free chunk.
// Every operation that would read or write those bytes as another segment's, or as free space, raises
// the corruption error and leaves the block as it was.
TEST_F(BlockHeapTest, DamagedSlotsNeverHandOverAnotherSegmentsBytes)
{
    constexpr uint32_t cB = 4092;
    using TOperation = std::function<void()>;
    const TOperation alloc = [&]
    {
        uint32_t seg;
        fEngine->AllocSegment(fBlock.data(), 10, seg);
    };
    const TOperation get = [&]
    {
        uint16_t size;
        fEngine->GetSegment(fBlock.data(), 1, size);
    };
    // 150 bytes exceed segment 1's 104-byte chunk, so the resize needs space elsewhere.
    const TOperation grow = [&] { fEngine->ReAllocSegment(fBlock.data(), 150, 1); };
    const TOperation free = [&] { fEngine->FreeSegment(fBlock.data(), 1); };
    const TOperation compact = [&] { fEngine->CompactBlock(fBlock.data(), 0, 0); };
    const TOperation freespace = [&] { fEngine->GetFreespace(fBlock.data()); };
    // Segment 3 is the last chunk, from 328 to 632, so growing it to 400 bytes would extend it to
    // 732, over the start of the free chunk.
    const TOperation growLast = [&] { fEngine->ReAllocSegment(fBlock.data(), 400, 3); };
    auto setSlot1 = [&](uint32_t aValue)
    {
        fBlock[cB - 8] = uint8_t(aValue);
        fBlock[cB - 7] = uint8_t(aValue >> 8);
    };
    struct Case
    {
        const char* What;
        std::function<void()> Damage;
        std::vector<TOperation> Operations;
    };
    // With a count of 2 the free-chunk word is looked up at 4092 - 8 - 4 = 4080, which is slot 3.
    // Its value 328 would make segment 3 look like free space. Offset 124 + 8 = 132 lies in
    // segment 2's data, where the fill bytes 2, 2 read as a length of 514.
    const Case cases[] = {
        {"slot count 3 -> 2", [&] { fBlock[cB - 2] = 2; }, {alloc, grow, freespace}},
        {"slot 1 names slot 2's chunk", [&] { setSlot1(Slot(2)); }, {get, grow, free, compact}},
        {"slot 1 names a place inside slot 2's chunk",
         [&] { setSlot1(Slot(2) + 8); },
         {get, grow, free, compact}},
        // Reading segment 1 then gives the free chunk's bytes, which nothing can tell from a segment's;
        // but the space must not be handed out while a slot names it.
        {"slot 1 names a place in the free chunk",
         [&] { setSlot1(Word(fBlock, FreeWordPos()) + 8); },
         {alloc, growLast}},
    };
    // The block is built and damaged anew for every operation, so each one has to notice the
    // damage by itself.
    for (const Case& c : cases)
        for (size_t o = 0; o < c.Operations.size(); ++o)
        {
            SCOPED_TRACE(testing::Message() << c.What << ", operation " << o);
            Make(cB, 16);
            uint32_t s1, s2, s3;
            ASSERT_NE(Alloc(100, s1, 1), nullptr);
            ASSERT_NE(Alloc(200, s2, 2), nullptr);
            ASSERT_NE(Alloc(300, s3, 3), nullptr);
            c.Damage();
            const std::vector<uint8_t> damaged = fBlock;
            try
            {
                c.Operations[o]();
                ADD_FAILURE() << "the damage went unnoticed";
            }
            catch (const EqmNonfragmentingBlockHeapEngineException& e)
            {
                EXPECT_EQ(e.ErrorCode(), 8962u);
            }
            // The engine must therefore find the damage before its first write; raising the error
            // halfway through a change would fail here.
            EXPECT_EQ(fBlock, damaged) << "the block was changed";
        }
}

// Random damage over blocks built by random operations: every operation either works or raises an
// engine error; nothing outside the block is touched (the block has no slack, so ASan sees any stray
// access).
TEST_F(BlockHeapTest, RandomDamageNeverReachesOutsideTheBlock)
{
    const int rounds = 300 * test::ScaledRounds();
    std::mt19937 rnd(test::TestSeed(11));
    for (int round = 0; round < rounds; ++round)
    {
        const uint32_t blockSize = round % 2 ? 4092 : 1020;
        Make(blockSize, 16);
        std::vector<uint32_t> segments;
        for (int i = 0; i < 20; ++i)
        {
            uint32_t seg;
            // Three times out of four the newest segment is freed first, which leaves deleted
            // slots and holes for the damage to hit.
            if (rnd() % 4 && !segments.empty())
            {
                fEngine->FreeSegment(fBlock.data(), segments.back());
                segments.pop_back();
            }
            if (fEngine->AllocSegment(fBlock.data(), uint16_t(rnd() % 200), seg)) segments.push_back(seg);
        }
        // Copies only the usable bytes, without the guard area, so that an access just past the
        // end leaves the vector's storage.
        std::vector<uint8_t> block(fBlock.begin(), fBlock.begin() + blockSize);
        for (int flips = 1 + int(rnd() % 4); flips > 0; --flips)
        {
            // Mostly the words the heap keeps at either end.
            const uint32_t at = rnd() % 2 ? blockSize - 1 - rnd() % 48 : 16 + rnd() % (blockSize - 16);
            // One time in three a single bit flips, which gives values close to valid ones;
            // otherwise the byte is replaced at random.
            block[at] = rnd() % 3 ? uint8_t(rnd()) : uint8_t(block[at] ^ (1u << (rnd() % 8)));
        }
        // The block is not restored in between, so later operations also meet whatever earlier
        // ones left behind.
        for (int op = 0; op < 12; ++op)
        {
            // Any engine error is an acceptable answer here. Another exception type would leave
            // the test and fail it.
            try
            {
                // Numbers run from 1 to 24, so some lie past the 20 slots that can exist before
                // the damage.
                uint32_t seg = 1 + rnd() % 24;
                uint16_t size;
                switch (rnd() % 8)
                {
                case 0:
                    fEngine->AllocSegment(block.data(), uint16_t(rnd() % 400), seg);
                    break;
                case 1:
                    fEngine->ReAllocSegment(block.data(), uint16_t(rnd() % 600), seg);
                    break;
                case 2:
                    fEngine->FreeSegment(block.data(), seg);
                    break;
                case 3:
                    fEngine->GetSegment(block.data(), seg, size);
                    break;
                case 4:
                    fEngine->GetNextSegment(block.data(), seg, size);
                    break;
                case 5:
                    // Starts the backward walk above every slot that the setup can have created.
                    seg = 30;
                    fEngine->GetPrevSegment(block.data(), seg, size);
                    break;
                case 6:
                    fEngine->CompactBlock(block.data(), 0, 0);
                    break;
                default:
                    fEngine->GetFreespace(block.data());
                    fEngine->CheckBlock(block.data());
                    break;
                }
            }
            catch (const EqmNonfragmentingBlockHeapEngineException&)
            {
            }
        }
    }
}

} // namespace
} // namespace qm
