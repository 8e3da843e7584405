#include "storage/qmseRecordEngineStatic.h"

#include "TableEngineTestSupport.h"

#include "dictionary/qmsdFilterEngine.h"
#include "storage/qmsrBlockMemoSet.h"

#include <cstdlib>
#include <map>
#include <optional>

namespace qm
{
namespace
{

using test::ExpectCode;
using test::TRecord;

int TestScale()
{
    const char* scale = std::getenv("QM_TEST_SCALE");
    return scale ? std::max(1, std::atoi(scale)) : 1;
}

// Records of one Int32 and a byte array of aPayload bytes; 1000 bytes make four records a 4 KB block.
class StaticRecordEngineTest : public test::TableEngineFixture
{
  public:
    void Define(int32_t aPayload)
    {
        NewDictionary();
        Fields()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"payload", u"", qmtByteArray, aPayload, 0, false);
    }
    void CreateWith(int32_t aPayload, const std::u16string& aName = u"/db/table.qm1")
    {
        Define(aPayload);
        CreateTable(aName);
    }

    // A record whose id field holds aId and whose other bytes follow from it.
    TRecord Rec(int32_t aId) const
    {
        std::mt19937 random(uint32_t(aId) * 7919u + 1);
        TRecord r = RandomRecord(random);
        std::memcpy(r.data(), &aId, 4);
        return r;
    }
    static int32_t IdOf(const uint8_t* aRecord)
    {
        int32_t id;
        std::memcpy(&id, aRecord, 4);
        return id;
    }

    int64_t Add(TqmBaseTransaction* aTrans, const TRecord& aRecord)
    {
        int64_t refNr = 0;
        TRecord copy = aRecord;
        fRecords->AddRecord(aTrans, refNr, copy.data());
        return refNr;
    }
    std::vector<int64_t> AddCommitted(int32_t aFirstId, int aCount)
    {
        std::vector<int64_t> refs;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < aCount; ++i)
                    refs.push_back(Add(t, Rec(aFirstId + i)));
            });
        return refs;
    }
    TRecord Read(int64_t aRefNr, TqmBaseTransaction* aTrans = nullptr)
    {
        TRecord r(RecordLength());
        fRecords->ReadRecord(aTrans, aRefNr, r.data());
        return r;
    }
    uint32_t Count(TqmBaseTransaction* aTrans = nullptr)
    {
        uint32_t count = 0;
        fRecords->GetRecordCount(aTrans, count);
        return count;
    }
    // The reference numbers in scan order, by ReadNextRecord (or ReadPrevRecord).
    std::vector<int64_t> Walk(bool aForward = true, TqmBaseTransaction* aTrans = nullptr)
    {
        std::vector<int64_t> refs;
        int64_t ref = 0;
        TRecord r(RecordLength());
        for (;;)
        {
            int64_t next = 0;
            if (aForward)
                fRecords->ReadNextRecord(aTrans, ref, next, r.data());
            else
                fRecords->ReadPrevRecord(aTrans, ref, next, r.data());
            if (next == 0) return refs;
            EXPECT_EQ(r, Read(next, aTrans));
            refs.push_back(ref = next);
        }
    }
    // The reference numbers an Iterate (or IterateBackward) delivers.
    std::vector<int64_t> Scan(bool aForward = true, TqmBaseFilterEngine* aFilter = nullptr)
    {
        std::vector<int64_t> refs;
        int64_t last = -1;
        auto collect = [&](void*, int64_t aRefNr, uint8_t*)
        {
            refs.push_back(aRefNr);
            return rirContinue;
        };
        if (aForward)
            fRecords->Iterate(nullptr, last, nullptr, collect, nullptr, aFilter);
        else
            fRecords->IterateBackward(nullptr, last, nullptr, collect, nullptr, aFilter);
        EXPECT_EQ(last, 0);
        return refs;
    }
    void ExpectSound(TqmBaseTransaction* aTrans = nullptr)
    {
        EXPECT_EQ(Static()->CheckStructure(aTrans), u"");
    }
    void DamageHeader(const std::function<void(uint8_t*)>& aChange)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                TqmHeaderAccessHolder header(fAccess->HeaderAccess(t, true));
                aChange(header->Header + Static()->HeaderSection());
            });
    }
};

// A filter over record images that lets through the records with an even id.
class EvenIds
{
  public:
    explicit EvenIds(TqmFieldsDescriptor* aFields)
        : fDescriptor(nullptr, &Match), fEngine(qmNew<TqmCallbackFilterEngine>(&fDescriptor, aFields))
    {
        fEngine->ActivateFilter(0);
    }
    ~EvenIds() { qmFree(fEngine); }
    TqmBaseFilterEngine* Engine() const { return fEngine; }

  private:
    static bool Match(void*, const void* aBuffer)
    {
        int32_t id;
        std::memcpy(&id, aBuffer, 4);
        return id % 2 == 0;
    }
    TqmCallbackFilterDescriptor fDescriptor;
    TqmCallbackFilterEngine* fEngine;
};

TEST(StaticRecordGeometryTest, SlotsFillTheUsableAreaInThirtyTwoBits)
{
    struct Case
    {
        uint32_t usable, length, recs, bitmap, slot, first;
    };
    // 4096/100 is the worked example; 4092 is a real 4 KB table file; 65536 overflowed 16 bits.
    for (const Case& c : std::vector<Case>{{4096, 100, 40, 5, 100, 96},
                                           {4092, 100, 40, 5, 100, 92},
                                           {4092, 1008, 4, 1, 1008, 60},
                                           {65536, 8, 8062, 1008, 8, 1040},
                                           {65532, 8, 8061, 1008, 8, 1044}})
    {
        SCOPED_TRACE(testing::Message() << c.usable << "/" << c.length);
        const TqmStaticRecordGeometry g = qmStaticRecordGeometry(c.usable, c.length);
        EXPECT_EQ(g.RecsPerBlock, c.recs);
        EXPECT_EQ(g.InUseArraySize, c.bitmap);
        EXPECT_EQ(g.RecordLength, c.slot);
        EXPECT_EQ(g.FirstRecordOffset, c.first);
    }
    for (uint32_t usable : {4092u, 8188u, 32764u, 65532u, 65536u})
        for (uint32_t length = 4; length + 33 <= usable; length += length < 200 ? 1 : 97)
        {
            const TqmStaticRecordGeometry g = qmStaticRecordGeometry(usable, length);
            ASSERT_GT(g.RecsPerBlock, 0u) << usable << "/" << length;
            ASSERT_GE(g.RecordLength, length);
            ASSERT_GE(g.FirstRecordOffset, 32 + g.InUseArraySize);
            ASSERT_EQ(g.FirstRecordOffset + g.RecordLength * g.RecsPerBlock, usable);
            // One slot more would not fit with its bitmap bit.
            const uint64_t more = g.RecsPerBlock + 1;
            ASSERT_GT(32 + (more + 7) / 8 + more * length, usable) << usable << "/" << length;
        }
    EXPECT_EQ(qmStaticRecordGeometry(4092, 4060).RecsPerBlock, 0u);
}

TEST_F(StaticRecordEngineTest, RecordsAreAddedReadUpdatedDeletedAndSurviveReopening)
{
    CreateWith(1000);
    ASSERT_NE(Static(), nullptr);
    EXPECT_EQ(fAccess->fiBlockSizeBytes(), 4092u);
    EXPECT_EQ(Static()->RecsPerBlock(), 4u);
    EXPECT_EQ(Static()->FirstRecordOffset(), 60u);
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(Walk().empty());
    EXPECT_TRUE(Scan().empty());
    uint32_t recNo = 7;
    EXPECT_EQ(fRecords->RecNoGet(nullptr, qmMakeRefNr(1, 1), nullptr, recNo, false), 8706u);

    const std::vector<int64_t> refs = AddCommitted(0, 9);
    ASSERT_EQ(refs.size(), 9u);
    // Four slots in each of three blocks; the third block is made for the ninth record only.
    const TqmBlockNumber b1 = qmRefNrBlock(refs[0]);
    for (size_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ(qmRefNrSlot(refs[i]), i % 4 + 1);
        EXPECT_EQ(Read(refs[i]), Rec(int32_t(i)));
    }
    EXPECT_EQ(qmRefNrBlock(refs[4]), qmRefNrBlock(refs[7]));
    EXPECT_NE(qmRefNrBlock(refs[4]), b1);
    EXPECT_NE(qmRefNrBlock(refs[8]), qmRefNrBlock(refs[4]));
    EXPECT_EQ(Count(), 9u);
    EXPECT_EQ(Walk(), refs);
    EXPECT_EQ(Scan(), refs);
    EXPECT_EQ(Walk(false), std::vector<int64_t>(refs.rbegin(), refs.rend()));
    EXPECT_EQ(Scan(false), std::vector<int64_t>(refs.rbegin(), refs.rend()));

    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TRecord old(RecordLength());
            TRecord next = Rec(100);
            fRecords->UpdateRecord(t, refs[2], next.data(), old.data());
            EXPECT_EQ(old, Rec(2));
            fRecords->DeleteRecord(t, refs[5]);
            fRecords->DeleteRecord(t, refs[8]);
            // Inside the transaction the changes are seen; outside not yet.
            EXPECT_EQ(Count(t), 7u);
            EXPECT_EQ(Count(), 9u);
            EXPECT_EQ(Read(refs[2], t), Rec(100));
        });
    ExpectSound();
    Reopen();
    ExpectSound();
    EXPECT_EQ(Count(), 7u);
    EXPECT_EQ(Read(refs[2]), Rec(100));
    std::vector<int64_t> expected = refs;
    std::erase(expected, refs[5]);
    std::erase(expected, refs[8]);
    EXPECT_EQ(Walk(), expected);
    EXPECT_EQ(Scan(false), std::vector<int64_t>(expected.rbegin(), expected.rend()));
    // Next and prior from a record in the middle, from a deleted one and past the ends.
    int64_t ref = 0;
    fRecords->ReadNextRecord(nullptr, refs[4], ref, nullptr);
    EXPECT_EQ(ref, refs[6]);
    fRecords->ReadPrevRecord(nullptr, refs[5], ref, nullptr);
    EXPECT_EQ(ref, refs[4]);
    fRecords->ReadNextRecord(nullptr, refs[7], ref, nullptr);
    EXPECT_EQ(ref, 0);
    fRecords->ReadPrevRecord(nullptr, refs[0], ref, nullptr);
    EXPECT_EQ(ref, 0);
    // A nil buffer only checks that the record exists.
    fRecords->ReadRecord(nullptr, refs[0], nullptr);
}

TEST_F(StaticRecordEngineTest, NextAndPriorPassRunsOfFreeSlotsInBlocksOfManySlots)
{
    // Hundreds of slots a block: runs of free slots span whole bitmap bytes and end inside them.
    CreateWith(12);
    const uint32_t perBlock = Static()->RecsPerBlock();
    ASSERT_GT(perBlock, 200u);
    const std::vector<int64_t> refs = AddCommitted(0, int(perBlock * 3));
    std::mt19937 random(test::TestSeed(20261214));
    std::vector<bool> keep(refs.size());
    for (size_t i = 0; i < refs.size(); ++i)
    {
        const uint32_t slot = qmRefNrSlot(refs[i]);
        // A block's first and last slots, a few scattered ones; the middle block left empty.
        const size_t block = i / perBlock;
        keep[i] =
            block != 1 && (slot == 1 || slot == perBlock || slot == 9 || slot == 16 || random() % 23 == 0);
    }
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (size_t i = 0; i < refs.size(); ++i)
                if (!keep[i]) fRecords->DeleteRecord(t, refs[i]);
        });
    ExpectSound();
    std::vector<int64_t> kept;
    for (size_t i = 0; i < refs.size(); ++i)
        if (keep[i]) kept.push_back(refs[i]);
    EXPECT_EQ(Walk(), kept);
    EXPECT_EQ(Walk(false), std::vector<int64_t>(kept.rbegin(), kept.rend()));
    EXPECT_EQ(Scan(), kept);
    EXPECT_EQ(Scan(false), std::vector<int64_t>(kept.rbegin(), kept.rend()));
    // From every slot, in use or freed, to the nearest record either way.
    for (int64_t from : refs)
    {
        const auto after = std::upper_bound(kept.begin(), kept.end(), from);
        const auto before = std::lower_bound(kept.begin(), kept.end(), from);
        int64_t ref = -1;
        fRecords->ReadNextRecord(nullptr, from, ref, nullptr);
        EXPECT_EQ(ref, after == kept.end() ? 0 : *after) << "next from slot " << qmRefNrSlot(from);
        fRecords->ReadPrevRecord(nullptr, from, ref, nullptr);
        EXPECT_EQ(ref, before == kept.begin() ? 0 : *std::prev(before))
            << "prior from slot " << qmRefNrSlot(from);
    }
}

TEST_F(StaticRecordEngineTest, NextAndPriorFindTheOnlyRecordsOfABlockWhereverTheyLie)
{
    // The bitmap is searched many slots at once: records on either side of a word's edge, at the
    // block's ends, in its bitmap's short tail, or none at all.
    CreateWith(12);
    const uint32_t n = Static()->RecsPerBlock();
    ASSERT_GT(n, 200u);
    const std::vector<std::vector<uint32_t>> patterns = {
        {},
        {1},
        {n},
        {63},
        {64},
        {65},
        {64, 65},
        {1, n},
        {n - 1},
        {n - 64},
        {n - 65, n - 1},
        {128, 129, 192},
        {8, 9},
        {57, 121},
        {2, n - 2},
        {(n - 1) / 8 * 8, (n - 1) / 8 * 8 + 1},
    };
    for (size_t p = 0; p < patterns.size(); ++p)
    {
        const std::vector<uint32_t>& kept = patterns[p];
        SCOPED_TRACE(testing::PrintToString(kept));
        CreateWith(12, u"/db/pattern" + IntToStr(int64_t(p)) + u".qm1");
        const std::vector<int64_t> refs = AddCommitted(0, int(n));
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int64_t ref : refs)
                    if (std::find(kept.begin(), kept.end(), qmRefNrSlot(ref)) == kept.end())
                        fRecords->DeleteRecord(t, ref);
            });
        std::vector<int64_t> expected;
        for (int64_t ref : refs)
            if (std::find(kept.begin(), kept.end(), qmRefNrSlot(ref)) != kept.end()) expected.push_back(ref);
        EXPECT_EQ(Walk(), expected);
        EXPECT_EQ(Walk(false), std::vector<int64_t>(expected.rbegin(), expected.rend()));
        // From every slot, the nearest record either way.
        for (int64_t from : refs)
        {
            const auto after = std::upper_bound(expected.begin(), expected.end(), from);
            const auto before = std::lower_bound(expected.begin(), expected.end(), from);
            int64_t ref = -1;
            fRecords->ReadNextRecord(nullptr, from, ref, nullptr);
            EXPECT_EQ(ref, after == expected.end() ? 0 : *after) << "next from slot " << qmRefNrSlot(from);
            fRecords->ReadPrevRecord(nullptr, from, ref, nullptr);
            EXPECT_EQ(ref, before == expected.begin() ? 0 : *std::prev(before))
                << "prior from slot " << qmRefNrSlot(from);
        }
    }
}

TEST_F(StaticRecordEngineTest, FreedSlotsAreReusedMostRecentFirstAndTheFileDoesNotGrow)
{
    CreateWith(1000);
    std::vector<int64_t> refs = AddCommitted(0, 10); // blocks A and B full, C holds two
    const TqmBlockNumber a = qmRefNrBlock(refs[0]), c = qmRefNrBlock(refs[8]);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // Slots 2 then 4 of the full block A: A heads the free-block chain, slot 4 is taken first.
            fRecords->DeleteRecord(t, refs[1]);
            fRecords->DeleteRecord(t, refs[3]);
            EXPECT_EQ(Add(t, Rec(20)), qmMakeRefNr(a, 4));
            EXPECT_EQ(Add(t, Rec(21)), qmMakeRefNr(a, 2));
            // A is full again: the chain goes on with C.
            EXPECT_EQ(Add(t, Rec(22)), qmMakeRefNr(c, 3));
        });
    ExpectSound();

    // Freeing slot 3 of a block with free slots keeps the block in its place in the chain.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            fRecords->DeleteRecord(t, refs[2]);            // A joins the chain's head
            fRecords->DeleteRecord(t, refs[9]);            // C stays behind A
            EXPECT_EQ(Add(t, Rec(23)), qmMakeRefNr(a, 3)); // A
            EXPECT_EQ(Add(t, Rec(24)), qmMakeRefNr(c, 2)); // then C, newest freed first
            EXPECT_EQ(Add(t, Rec(25)), qmMakeRefNr(c, 4));
        });
    ExpectSound();

    // Everything deleted: the blocks stay and are filled again, the file does not grow.
    const uint32_t used = UsedBlocks();
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int64_t ref : Walk(true, t))
                fRecords->DeleteRecord(t, ref);
        });
    EXPECT_EQ(Count(), 0u);
    ExpectSound();
    AddCommitted(100, 12);
    EXPECT_EQ(Count(), 12u);
    EXPECT_EQ(UsedBlocks(), used);
    ExpectSound();
    // One more than the three blocks hold: a fourth block.
    const int64_t extra = AddCommitted(200, 1)[0];
    EXPECT_EQ(UsedBlocks(), used + 1);
    EXPECT_EQ(qmRefNrSlot(extra), 1u);
}

// Removing every record at once keeps the blocks: the records added next fill them in scan order (holes
// and a scattered free-block chain before the removal do not matter), the counts and chains stay sound,
// and a rollback brings the removed records back.
TEST_F(StaticRecordEngineTest, RemovingAllRecordsKeepsTheBlocksAndRefillsThemInScanOrder)
{
    CreateWith(1000);
    std::vector<int64_t> refs = AddCommitted(0, 10); // blocks A and B full, C holds two
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            fRecords->DeleteRecord(t, refs[6]);
            fRecords->DeleteRecord(t, refs[1]);
        });
    const uint32_t used = UsedBlocks();
    const std::vector<int64_t> before = Walk();

    InTrans([&](TqmBaseTransaction* t) { Static()->RemoveAllRecords(t); }, false);
    EXPECT_EQ(Count(), 8u);
    EXPECT_EQ(Walk(), before);
    ExpectSound();

    InTrans([&](TqmBaseTransaction* t) { Static()->RemoveAllRecords(t); });
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(Walk().empty());
    ExpectSound();
    const std::vector<int64_t> again = AddCommitted(100, 11);
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(Walk(), again);
    for (size_t i = 0; i < again.size(); ++i)
    {
        EXPECT_EQ(again[i], qmMakeRefNr(qmRefNrBlock(refs[i / 4 * 4]), uint32_t(i % 4 + 1)));
        EXPECT_EQ(Read(again[i]), Rec(int32_t(100 + i)));
    }
    ExpectSound();

    // An empty table, and one that never had a block.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            Static()->RemoveAllRecords(t);
            Static()->RemoveAllRecords(t);
        });
    EXPECT_EQ(Count(), 0u);
    ExpectSound();
    CreateWith(1000, u"/db/other.qm1");
    InTrans([&](TqmBaseTransaction* t) { Static()->RemoveAllRecords(t); });
    EXPECT_EQ(Count(), 0u);
    ExpectSound();
    EXPECT_EQ(qmRefNrSlot(AddCommitted(0, 1)[0]), 1u);
}

// Records added as a batch take the slots they would take one at a time: through the free-block
// chain (blocks with holes, then new blocks), with the same numbers, images and counts.
TEST_F(StaticRecordEngineTest, ABatchTakesTheSlotsOfRecordsAddedOneAtATime)
{
    CreateWith(1000);
    const std::vector<int64_t> refs = AddCommitted(0, 20);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i : {1, 3, 6, 7, 13})
                fRecords->DeleteRecord(t, refs[size_t(i)]);
        });
    for (size_t batch : {size_t(1), size_t(3), size_t(12)})
    {
        SCOPED_TRACE(batch);
        std::vector<int64_t> single, batched;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int i = 0; i < 12; ++i)
                    single.push_back(Add(t, Rec(100 + i)));
            },
            false);
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                std::vector<TRecord> records;
                for (int i = 0; i < 12; ++i)
                    records.push_back(Rec(100 + i));
                std::vector<PqmByteArray> images;
                for (TRecord& record : records)
                    images.push_back(record.data());
                batched.resize(12);
                for (size_t at = 0; at < 12; at += batch)
                    fRecords->AddRecords(t, images.data() + at, batched.data() + at,
                                         std::min(batch, 12 - at));
            });
        EXPECT_EQ(batched, single);
        EXPECT_EQ(Count(), 27u);
        for (size_t i = 0; i < batched.size(); ++i)
            EXPECT_EQ(Read(batched[i]), Rec(100 + int32_t(i)));
        ExpectSound();
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int64_t ref : batched)
                    fRecords->DeleteRecord(t, ref);
            });
    }
}

TEST_F(StaticRecordEngineTest, RolledBackChangesLeaveNoTrace)
{
    CreateWith(1000);
    const std::vector<int64_t> refs = AddCommitted(0, 6);
    const uint32_t used = UsedBlocks();
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int i = 0; i < 9; ++i)
                Add(t, Rec(50 + i));
            fRecords->DeleteRecord(t, refs[0]);
            TRecord r = Rec(99);
            fRecords->UpdateRecord(t, refs[1], r.data(), nullptr);
            EXPECT_EQ(Count(t), 14u);
        },
        false);
    EXPECT_EQ(Count(), 6u);
    EXPECT_EQ(Walk(), refs);
    EXPECT_EQ(Read(refs[1]), Rec(1));
    EXPECT_EQ(UsedBlocks(), used);
    ExpectSound();

    // A nested level rolled back alone; the outer level's changes stay.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            fRecords->DeleteRecord(t, refs[5]);
            t->StartNested(true);
            Add(t, Rec(70));
            fRecords->DeleteRecord(t, refs[4]);
            t->Rollback();
            EXPECT_EQ(Count(t), 5u);
        });
    Reopen();
    EXPECT_EQ(Walk(), std::vector<int64_t>(refs.begin(), refs.begin() + 5));
    ExpectSound();
}

TEST_F(StaticRecordEngineTest, RefusedReferencesGiveTheirCodesAndMessages)
{
    CreateWith(1000);
    const std::vector<int64_t> refs = AddCommitted(0, 3);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[1]); });
    const TqmBlockNumber b = qmRefNrBlock(refs[0]);
    const std::u16string file = fAccess->fiName();
    struct Case
    {
        const char* what;
        int64_t ref;
        uint32_t code;
        std::u16string message;
    };
    const std::u16string deleted = u"Record has been deleted, cannot read/delete/update it [" + file +
                                   u", ref " + IntToStr(refs[1]) + u"]";
    const int64_t slot0 = qmMakeRefNr(b, 0), slot5 = qmMakeRefNr(b, 5), far = qmMakeRefNr(1000, 1);
    for (const Case& c : std::vector<Case>{
             {"deleted", refs[1], 8708, deleted},
             {"slot 0", slot0, 15412,
              u"Number is not a valid QumraDB record reference number [" + file + u", ref " +
                  IntToStr(slot0) + u"]"},
             {"slot above the block", slot5, 15412,
              u"Number is not a valid QumraDB record reference number [" + file + u", ref " +
                  IntToStr(slot5) + u"]"},
             {"block beyond the file", far, 15409,
              u"Block number is either < 0, or >= number of blocks in file [" + file + u", block 1000]"},
             {"block 0", qmMakeRefNr(0, 1), 15409,
              u"Block number is either < 0, or >= number of blocks in file [" + file + u", block 0]"}})
    {
        SCOPED_TRACE(c.what);
        TRecord buffer(RecordLength());
        auto expect = [&](const std::function<void(TqmBaseTransaction*)>& aCall)
        {
            InTrans(
                [&](TqmBaseTransaction* t)
                {
                    std::u16string message = ExpectCode(c.code, [&] { aCall(t); });
                    EXPECT_TRUE(test::Contains(message, c.message)) << Utf16ToUtf8(message);
                },
                false);
        };
        expect([&](TqmBaseTransaction* t) { fRecords->ReadRecord(t, c.ref, buffer.data()); });
        // Read with a memo, fresh and remembering the block of a record read before.
        for (bool remembering : {false, true})
            expect(
                [&](TqmBaseTransaction* t)
                {
                    TqmBlockMemo memo;
                    if (remembering) fRecords->ReadRecordRemembered(t, refs[0], buffer.data(), memo);
                    fRecords->ReadRecordRemembered(t, c.ref, buffer.data(), memo);
                });
        expect([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, c.ref); });
        expect([&](TqmBaseTransaction* t) { fRecords->UpdateRecord(t, c.ref, buffer.data(), nullptr); });
        expect(
            [&](TqmBaseTransaction* t)
            {
                fRecords->ReadRecordForIterate(
                    t, c.ref, nullptr, [](void*, int64_t, uint8_t*) { return rirStop; }, nullptr, nullptr);
            });
    }
    // A data block marked as another engine's: every read by reference refuses it, and reads again once
    // the mark is back.
    const size_t ownerAt = fFile->fiBlockSizeBytes;
    int32_t owner = 0;
    auto reads = [&]() -> std::vector<std::function<void()>>
    {
        return {[&] { Read(refs[0]); },
                [&]
                {
                    TqmBlockMemo memo;
                    TRecord buffer(RecordLength());
                    fRecords->ReadRecordRemembered(nullptr, refs[0], buffer.data(), memo);
                },
                [&]
                {
                    fRecords->ReadRecordForIterate(
                        nullptr, refs[0], nullptr, [](void*, int64_t, uint8_t*) { return rirStop; }, nullptr,
                        nullptr);
                }};
    };
    Damage(b,
           [&](PqmBlock aBlock)
           {
               owner = qmGetInteger(aBlock, ownerAt);
               qmPutInteger(aBlock, ownerAt, owner + 1);
           });
    for (const auto& read : reads())
    {
        const std::u16string refused = ExpectCode(8962, read);
        EXPECT_TRUE(test::Contains(refused, u"Expected BlockOwnerID")) << Utf16ToUtf8(refused);
    }
    Damage(b, [&](PqmBlock aBlock) { qmPutInteger(aBlock, ownerAt, owner); });
    EXPECT_EQ(Read(refs[0]), Rec(0));
    for (const auto& read : reads())
        read();

    // A block of the table that is not a data block.
    Damage(b, [](PqmBlock aBlock) { qmPutCardinal(aBlock, 0, qmMakeSignature("QMXX")); });
    std::u16string message = ExpectCode(15413, [&] { Read(refs[0]); });
    EXPECT_TRUE(test::Contains(message, u"Block just read from file is not a valid data block [" + file +
                                            u", block " + IntToStr(int64_t(b)) + u"]"));
}

TEST_F(StaticRecordEngineTest, ARememberedBlockGivesTheRecordsAsEachTransactionSeesThemNow)
{
    CreateWith(100);
    const std::vector<int64_t> refs = AddCommitted(0, 8);
    ASSERT_EQ(qmRefNrBlock(refs[0]), qmRefNrBlock(refs[7])) << "the records share a block";
    TqmBlockMemo memo;
    auto remembered = [&](int64_t aRefNr, TqmBaseTransaction* aTrans = nullptr)
    {
        TRecord r(RecordLength());
        fRecords->ReadRecordRemembered(aTrans, aRefNr, r.data(), memo);
        EXPECT_EQ(r, Read(aRefNr, aTrans)) << "the same as a read without the memo";
        return r;
    };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(remembered(refs[size_t(i)]), Rec(i));

    // A committed change, one in a transaction seen inside and not outside it, and its rollback.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TRecord r = Rec(101);
            fRecords->UpdateRecord(t, refs[1], r.data(), nullptr);
        });
    EXPECT_EQ(remembered(refs[1]), Rec(101));
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            EXPECT_EQ(remembered(refs[2], t), Rec(2));
            TRecord r = Rec(102);
            fRecords->UpdateRecord(t, refs[2], r.data(), nullptr);
            EXPECT_EQ(remembered(refs[2], t), Rec(102));
            EXPECT_EQ(remembered(refs[2]), Rec(2));
            EXPECT_EQ(remembered(refs[2], t), Rec(102));
        },
        false);
    EXPECT_EQ(remembered(refs[2]), Rec(2));

    // A record deleted after its block was remembered is gone.
    EXPECT_EQ(remembered(refs[3]), Rec(3));
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[3]); });
    TRecord buffer(RecordLength());
    ExpectCode(8708, [&] { fRecords->ReadRecordRemembered(nullptr, refs[3], buffer.data(), memo); });
    EXPECT_EQ(remembered(refs[4]), Rec(4));
    // After a reopening the memo's file is gone: the block is fetched anew.
    Reopen();
    EXPECT_EQ(remembered(refs[5]), Rec(5));
}

TEST_F(StaticRecordEngineTest, AReadFromTheMemoAloneAnswersOnlyUnderTheLockWhileTheBlockStandsUnchanged)
{
    CreateWith(100);
    const std::vector<int64_t> refs = AddCommitted(0, 8);
    const TqmBlockNumber block = qmRefNrBlock(refs[0]);
    ASSERT_EQ(block, qmRefNrBlock(refs[7])) << "the records share a block";
    TqmBlockMemo memo;
    const TRecord untouched(RecordLength(), 0xEE);
    TRecord r = untouched;
    // A read from the memo under the lock; on False the buffer must stay as it was.
    auto fromMemo = [&](int64_t aRefNr, TqmBaseTransaction* aTrans = nullptr, bool aLocked = true)
    {
        r = untouched;
        std::optional<TqmBufferManagerLock> lock;
        if (aLocked) lock.emplace(fBm);
        const bool answered = fRecords->ReadRecordFromMemo(aTrans, aRefNr, r.data(), memo);
        if (!answered)
        {
            EXPECT_EQ(r, untouched) << "nothing read";
        }
        return answered;
    };
    auto remember = [&]
    {
        TRecord any(RecordLength());
        fRecords->ReadRecordRemembered(nullptr, refs[0], any.data(), memo);
    };
    EXPECT_FALSE(fromMemo(refs[0])) << "a memo not yet filled";
    remember();
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(fromMemo(refs[size_t(i)]));
        EXPECT_EQ(r, Rec(i));
    }

    struct Case
    {
        const char* what;
        std::function<bool()> read;
    };
    for (const Case& c :
         std::vector<Case>{{"without the lock", [&] { return fromMemo(refs[1], nullptr, false); }},
                           {"in another transaction than the memo's",
                            [&]
                            {
                                bool answered = true;
                                InTrans([&](TqmBaseTransaction* t) { answered = fromMemo(refs[1], t); },
                                        false);
                                return answered;
                            }},
                           {"slot 0", [&] { return fromMemo(qmMakeRefNr(block, 0)); }},
                           {"a slot above the block", [&] { return fromMemo(qmMakeRefNr(block, 1000)); }},
                           {"another block", [&] { return fromMemo(qmMakeRefNr(block + 1, 1)); }},
                           {"after a committed change",
                            [&]
                            {
                                InTrans(
                                    [&](TqmBaseTransaction* t)
                                    {
                                        TRecord changed = Rec(101);
                                        fRecords->UpdateRecord(t, refs[1], changed.data(), nullptr);
                                    });
                                return fromMemo(refs[1]);
                            }},
                           {"after the record was deleted", [&]
                            {
                                InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[2]); });
                                return fromMemo(refs[2]);
                            }}})
    {
        SCOPED_TRACE(c.what);
        remember();
        EXPECT_FALSE(c.read());
    }
    // Filled anew, the memo answers the changed record as it is now.
    remember();
    ASSERT_TRUE(fromMemo(refs[1]));
    EXPECT_EQ(r, Rec(101));
}

TEST_F(StaticRecordEngineTest, StepsInRecordOrderFromARememberedBlockSeeEveryChangeSinceItsFetch)
{
    // A reader in record order steps on within the block of its last record without a fetch: every step
    // must give what a step without the memo gives, after each kind of change since the block was read.
    CreateWith(40);
    const uint32_t perBlock = Static()->RecsPerBlock();
    const std::vector<int64_t> refs = AddCommitted(0, int(perBlock * 2));
    ASSERT_NE(qmRefNrBlock(refs.front()), qmRefNrBlock(refs.back()));
    TqmBlockMemoSet memos;
    auto step = [&](int64_t aFrom, bool aForward, TqmBaseTransaction* aTrans = nullptr)
    {
        int64_t remembered = -1, fresh = -1;
        TRecord r(RecordLength()), expected(RecordLength());
        fRecords->ReadAdjacentRemembered(aTrans, aFrom, remembered, r.data(), aForward, memos);
        if (aForward)
            fRecords->ReadNextRecord(aTrans, aFrom, fresh, expected.data());
        else
            fRecords->ReadPrevRecord(aTrans, aFrom, fresh, expected.data());
        EXPECT_EQ(remembered, fresh) << (aForward ? "next" : "prior") << " from " << aFrom;
        if (fresh != 0)
        {
            EXPECT_EQ(r, expected);
        }
        return remembered;
    };
    // Whole walks both ways, over the edge between the blocks and past either end.
    for (bool forward : {true, false})
    {
        std::vector<int64_t> walked;
        for (int64_t ref = step(0, forward); ref != 0; ref = step(ref, forward))
            walked.push_back(ref);
        EXPECT_EQ(walked, Walk(forward));
    }
    EXPECT_EQ(step(refs.front(), false), 0);
    EXPECT_EQ(step(refs.back(), true), 0);

    // The next record deleted, then its slot taken again.
    EXPECT_EQ(step(refs[0], true), refs[1]);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[1]); });
    EXPECT_EQ(step(refs[0], true), refs[2]);
    EXPECT_EQ(step(refs[2], false), refs[0]);
    int64_t again = 0;
    InTrans([&](TqmBaseTransaction* t) { again = Add(t, Rec(500)); });
    ASSERT_EQ(again, refs[1]) << "the freed slot is taken first";
    EXPECT_EQ(step(refs[0], true), again);
    EXPECT_EQ(Read(again), Rec(500));

    // A deletion inside a transaction: seen in it, not outside it, gone with its rollback.
    EXPECT_EQ(step(refs[1], true), refs[2]);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            EXPECT_EQ(step(refs[1], true, t), refs[2]);
            fRecords->DeleteRecord(t, refs[2]);
            EXPECT_EQ(step(refs[1], true, t), refs[3]);
            EXPECT_EQ(step(refs[1], true), refs[2]);
            EXPECT_EQ(step(refs[1], true, t), refs[3]);
        },
        false);
    EXPECT_EQ(step(refs[1], true), refs[2]);

    // The table's last record deleted after a step ended there, then added again past the end.
    const int64_t last = refs.back(), beforeLast = refs[refs.size() - 2];
    EXPECT_EQ(step(beforeLast, true), last);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, last); });
    EXPECT_EQ(step(beforeLast, true), 0);
    EXPECT_EQ(step(beforeLast, true), 0);
    InTrans([&](TqmBaseTransaction* t) { again = Add(t, Rec(501)); });
    EXPECT_EQ(step(beforeLast, true), again);

    // A reference outside its block raises as a step without the memo does, while the memo holds the
    // block.
    const TqmBlockNumber b = qmRefNrBlock(refs[0]);
    for (int64_t bad : {qmMakeRefNr(b, 0), qmMakeRefNr(b, perBlock + 1)})
    {
        EXPECT_EQ(step(refs[0], true), refs[1]);
        int64_t ref = -1;
        ExpectCode(15412, [&] { fRecords->ReadAdjacentRemembered(nullptr, bad, ref, nullptr, true, memos); });
    }
    // After a reopening the memo's file is gone: the block is fetched anew.
    Reopen();
    EXPECT_EQ(step(refs[0], true), refs[1]);
}

TEST_F(StaticRecordEngineTest, StepsFromTheOnlyRecordOfARememberedBlockLeaveItAsAFreshStepDoes)
{
    // A step from the one record of its remembered block looks for no other slot there: it must end the
    // table or go on to the neighbouring block as a step without the memo does, and a step from a
    // deleted record must still find the block's one record.
    CreateWith(40);
    const uint32_t perBlock = Static()->RecsPerBlock();
    const std::vector<int64_t> refs = AddCommitted(0, int(perBlock + 1));
    const int64_t lone = refs.back(), endOfFirst = refs[perBlock - 1];
    ASSERT_NE(qmRefNrBlock(lone), qmRefNrBlock(endOfFirst));
    TqmBlockMemoSet memos;
    auto step = [&](int64_t aFrom, bool aForward)
    {
        int64_t remembered = -1, fresh = -1;
        TRecord r(RecordLength()), expected(RecordLength());
        fRecords->ReadAdjacentRemembered(nullptr, aFrom, remembered, r.data(), aForward, memos);
        if (aForward)
            fRecords->ReadNextRecord(nullptr, aFrom, fresh, expected.data());
        else
            fRecords->ReadPrevRecord(nullptr, aFrom, fresh, expected.data());
        EXPECT_EQ(remembered, fresh) << (aForward ? "next" : "prior") << " from " << aFrom;
        if (fresh != 0)
        {
            EXPECT_EQ(r, expected);
        }
        return remembered;
    };
    // The second block's lone record, remembered by the step that reached it.
    EXPECT_EQ(step(endOfFirst, true), lone);
    EXPECT_EQ(step(lone, true), 0);
    EXPECT_EQ(step(lone, false), endOfFirst);

    // The first block down to one record: it leads on to the second block, and back out of the table.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (uint32_t i = 0; i < perBlock; ++i)
                if (i != 1) fRecords->DeleteRecord(t, refs[i]);
        });
    EXPECT_EQ(step(0, true), refs[1]);
    EXPECT_EQ(step(refs[1], true), lone);
    EXPECT_EQ(step(refs[1], false), 0);
    // From deleted records on either side of the block's one record.
    EXPECT_EQ(step(refs[0], true), refs[1]);
    EXPECT_EQ(step(refs[2], false), refs[1]);
    EXPECT_EQ(step(endOfFirst, false), refs[1]);
    EXPECT_EQ(step(refs[2], true), lone);
}

TEST_F(StaticRecordEngineTest, ARememberedOnlyRecordEndsTheTableOnlyWhileNothingChanged)
{
    // A reader may end the table at a record with no lock and no fetch when its memo says that record is
    // the table's only one: the answer must hold for a fresh step both ways, and be refused after any
    // change since the memo was filled, for another transaction and while the table holds more.
    CreateWith(1000);
    const uint32_t perBlock = Static()->RecsPerBlock();
    TqmBlockMemoSet memos;
    // The first record, read into a new memo by a reader in record order.
    auto remember = [&]
    {
        memos = TqmBlockMemoSet();
        int64_t ref = 0;
        TRecord r(RecordLength());
        fRecords->ReadAdjacentRemembered(nullptr, 0, ref, r.data(), true, memos);
        return ref;
    };
    // Whether the memo answers aRefNr as the only record; a read of the first and of the last record
    // through a copy of the memo must give what a fresh read gives either way.
    auto sole = [&](int64_t aRefNr, TqmBaseTransaction* aTrans = nullptr)
    {
        for (bool forward : {true, false})
        {
            TqmBlockMemoSet copy;
            copy.CopySingle(memos);
            int64_t remembered = -1, fresh = -1;
            TRecord r(RecordLength()), expected(RecordLength());
            fRecords->ReadAdjacentRemembered(aTrans, 0, remembered, r.data(), forward, copy);
            if (forward)
                fRecords->ReadNextRecord(aTrans, 0, fresh, expected.data());
            else
                fRecords->ReadPrevRecord(aTrans, 0, fresh, expected.data());
            EXPECT_EQ(remembered, fresh) << (forward ? "first" : "last");
            if (fresh != 0)
            {
                EXPECT_EQ(r, expected);
            }
        }
        const bool answered = fRecords->SoleRecordRemembered(aTrans, aRefNr, memos);
        if (answered)
            for (bool forward : {true, false})
            {
                int64_t step = -1;
                if (forward)
                    fRecords->ReadNextRecord(aTrans, aRefNr, step, nullptr);
                else
                    fRecords->ReadPrevRecord(aTrans, aRefNr, step, nullptr);
                EXPECT_EQ(step, 0) << (forward ? "next" : "prior") << " from " << aRefNr;
            }
        return answered;
    };

    const int64_t only = AddCommitted(0, 1)[0];
    ASSERT_EQ(remember(), only);
    EXPECT_TRUE(sole(only));
    EXPECT_FALSE(sole(qmMakeRefNr(qmRefNrBlock(only), qmRefNrSlot(only) + 1))) << "another slot";
    InTrans([&](TqmBaseTransaction* t) { EXPECT_FALSE(sole(only, t)) << "another transaction"; }, false);

    // A record added in a transaction still open, then rolled back.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            Add(t, Rec(1));
            EXPECT_FALSE(sole(only));
            EXPECT_FALSE(sole(only, t));
        },
        false);
    EXPECT_FALSE(sole(only));
    ASSERT_EQ(remember(), only);
    EXPECT_TRUE(sole(only));

    // The only record changed in place: the first and last record read are the new image.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TRecord changed = Rec(7);
            fRecords->UpdateRecord(t, only, changed.data(), nullptr);
        });
    sole(only);
    ASSERT_EQ(remember(), only);
    EXPECT_TRUE(sole(only));

    // A second record committed beside it, then deleted again.
    const int64_t second = AddCommitted(1, 1)[0];
    ASSERT_EQ(qmRefNrBlock(second), qmRefNrBlock(only));
    EXPECT_FALSE(sole(only));
    ASSERT_EQ(remember(), only);
    EXPECT_FALSE(sole(only)) << "two records in the block";
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, only); });
    ASSERT_EQ(remember(), second);
    EXPECT_TRUE(sole(second));

    // A block's lone record whose block is linked to an emptied one: the memo does not answer.
    const std::vector<int64_t> more = AddCommitted(2, int(perBlock));
    const int64_t lone = more.back();
    ASSERT_NE(qmRefNrBlock(lone), qmRefNrBlock(second));
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            fRecords->DeleteRecord(t, second);
            for (int64_t ref : more)
                if (ref != lone) fRecords->DeleteRecord(t, ref);
        });
    ASSERT_EQ(Walk(), std::vector<int64_t>{lone});
    ASSERT_EQ(remember(), lone);
    EXPECT_FALSE(sole(lone));
    ExpectSound();
}

TEST_F(StaticRecordEngineTest, ProbesByReferenceSeeEveryChangeMadeAfterTheirBlockWasFetched)
{
    // Probes remember the blocks they fetched and pin them again: each case changes the table after a
    // probe of the same block, and the next probe must see the table as a fresh read does.
    CreateWith(40);
    const uint32_t perBlock = Static()->RecsPerBlock();
    const std::vector<int64_t> refs = AddCommitted(0, int(perBlock * 2));
    const int64_t first = refs[0], last = refs[perBlock - 1], other = refs[perBlock];
    ASSERT_EQ(qmRefNrSlot(last), perBlock);
    ASSERT_NE(qmRefNrBlock(first), qmRefNrBlock(other));
    // The record a probe hands its iterator, or the error it raises; after enough probes in the
    // transaction that blocks are remembered.
    auto probe = [&](int64_t aRefNr, TqmBaseTransaction* aTrans = nullptr) -> TRecord
    {
        for (uint32_t i = 0; i <= TqmBlockRepinSet::cWarmUp; ++i)
            fRecords->ReadRecordForIterate(
                aTrans, refs[9], nullptr, [](void*, int64_t, uint8_t*) { return rirContinue; }, nullptr,
                nullptr);
        TRecord seen;
        uint8_t* data = nullptr;
        fRecords->ReadRecordForIterate(
            aTrans, aRefNr, &data,
            [&](void*, int64_t aRef, uint8_t* aSlot)
            {
                EXPECT_EQ(aRef, aRefNr);
                seen.assign(aSlot, aSlot + RecordLength());
                return rirContinue;
            },
            nullptr, nullptr);
        EXPECT_EQ(seen, Read(aRefNr, aTrans)) << "as a fresh read";
        return seen;
    };
    const TRecord changed = Rec(1000);
    auto update = [&](int64_t aRefNr, TqmBaseTransaction* aTrans)
    {
        TRecord r = changed;
        fRecords->UpdateRecord(aTrans, aRefNr, r.data(), nullptr);
    };
    struct TCase
    {
        const char* Name;
        int64_t Ref;
        std::function<void()> Change;
        bool Changed;
    };
    const std::vector<TCase> cases = {
        {"committed update of the first slot", first, [&] { InTrans([&](auto t) { update(first, t); }); },
         true},
        {"committed update of the last slot", last, [&] { InTrans([&](auto t) { update(last, t); }); }, true},
        {"rolled back update", other, [&] { InTrans([&](auto t) { update(other, t); }, false); }, false},
        {"a neighbour deleted", refs[1],
         [&] { InTrans([&](auto t) { fRecords->DeleteRecord(t, refs[2]); }); }, false},
        {"evicted under a small cache", refs[3],
         [&]
         {
             fBm->SetMaxRAM(1);
             fBm->bmRemoveExcessBlocks(true, true);
         },
         false},
        {"table reopened", refs[4], [&] { Reopen(); }, false},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const TRecord before = Read(c.Ref);
        // Twice: the second probe is answered from the remembered block.
        EXPECT_EQ(probe(c.Ref), before);
        EXPECT_EQ(probe(c.Ref), before);
        c.Change();
        EXPECT_EQ(probe(c.Ref), c.Changed ? changed : before);
        EXPECT_EQ(probe(c.Ref), c.Changed ? changed : before);
    }

    // Inside a transaction: its own change seen by its probes, not by others, gone after the rollback.
    const int64_t ref = refs[5];
    const TRecord before = probe(ref);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            EXPECT_EQ(probe(ref, t), before);
            update(ref, t);
            EXPECT_EQ(probe(ref, t), changed);
            EXPECT_EQ(probe(ref), before);
            EXPECT_EQ(probe(ref, t), changed);
        },
        false);
    EXPECT_EQ(probe(ref), before);

    // A deleted record raises, from a remembered block too.
    probe(refs[6]);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[6]); });
    ExpectCode(8708, [&] { probe(refs[6]); });
    EXPECT_EQ(probe(refs[7]), Rec(7));

    // A repinned block stays pinned while the iterator runs, whatever the cache drops meanwhile.
    EXPECT_EQ(probe(refs[8]), Rec(8));
    EXPECT_EQ(probe(refs[8]), Rec(8));
    TRecord during;
    fRecords->ReadRecordForIterate(
        nullptr, refs[8], nullptr,
        [&](void*, int64_t, uint8_t* aSlot)
        {
            fBm->SetMaxRAM(1);
            fBm->bmRemoveExcessBlocks(true, true);
            during.assign(aSlot, aSlot + RecordLength());
            return rirContinue;
        },
        nullptr, nullptr);
    EXPECT_EQ(during, Rec(8));
    EXPECT_EQ(probe(refs[8]), Rec(8));
}

TEST_F(StaticRecordEngineTest, DamagedBlocksChainsAndHeadersGiveTheCorruptionError)
{
    struct Case
    {
        const char* what;
        // Damages the table (blocks: the first and the second data block).
        std::function<void(StaticRecordEngineTest&, TqmBlockNumber, TqmBlockNumber)> damage;
        uint32_t code;
        // The operation that meets the damage.
        std::function<void(StaticRecordEngineTest&)> operation;
    };
    auto add = [](StaticRecordEngineTest& f) { f.AddCommitted(500, 1); };
    auto scan = [](StaticRecordEngineTest& f) { f.Scan(); };
    auto backward = [](StaticRecordEngineTest& f) { f.Walk(false); };
    auto block = [](uint32_t aOffset, uint32_t aValue, bool aWord = false)
    {
        return [=](StaticRecordEngineTest& f, TqmBlockNumber b1, TqmBlockNumber)
        {
            f.Damage(b1,
                     [&](PqmBlock p) {
                         aWord ? qmPutWord(p, aOffset, uint16_t(aValue)) : qmPutCardinal(p, aOffset, aValue);
                     });
        };
    };
    const std::vector<Case> cases{
        {"first free slot beyond the block", block(qmdbFirstFree, 9, true), 8962, add},
        {"in-use count beyond the block", block(qmdbInUse, 5, true), 8962, scan},
        {"first free slot in use", block(qmdbFirstFree, 1, true), 8962, add},
        {"free-slot chain into a slot in use",
         [](StaticRecordEngineTest& f, TqmBlockNumber b1, TqmBlockNumber)
         { f.Damage(b1, [&](PqmBlock p) { qmPutCardinal(p + 60 + 3 * 1008, 0, 2); }); },
         8962, add},
        {"list loops back",
         [](StaticRecordEngineTest& f, TqmBlockNumber b1, TqmBlockNumber b2)
         { f.Damage(b2, [&](PqmBlock p) { qmPutCardinal(p, qmdbNext, b1); }); },
         8962, scan},
        {"second block links to itself",
         [](StaticRecordEngineTest& f, TqmBlockNumber, TqmBlockNumber b2)
         { f.Damage(b2, [&](PqmBlock p) { qmPutCardinal(p, qmdbNext, b2); }); },
         8962, scan},
        {"back link of the second block wrong",
         [](StaticRecordEngineTest& f, TqmBlockNumber, TqmBlockNumber b2)
         { f.Damage(b2, [&](PqmBlock p) { qmPutCardinal(p, qmdbPrev, b2); }); },
         8962, backward},
        {"next block beyond the file", block(qmdbNext, 77, false), 8962, scan},
        {"last block beyond the file",
         [](StaticRecordEngineTest& f, TqmBlockNumber, TqmBlockNumber)
         { f.DamageHeader([](uint8_t* s) { qmPutCardinal(s, qmsrhLastBlock, 77); }); },
         8961, backward},
        // Block 1 heads the free-block chain (its slot 4 is free), block 2 follows.
        {"free-block chain back to the block that heads it",
         [](StaticRecordEngineTest& f, TqmBlockNumber b1, TqmBlockNumber)
         { f.Damage(b1, [&](PqmBlock p) { qmPutCardinal(p, qmdbFreeLink, b1); }); },
         8962, [](StaticRecordEngineTest& f) { f.AddCommitted(500, 2); }},
        {"free-block chain beyond the file",
         [](StaticRecordEngineTest& f, TqmBlockNumber, TqmBlockNumber)
         { f.DamageHeader([](uint8_t* s) { qmPutCardinal(s, qmsrhFreeHead, 77); }); },
         8961, add},
        {"a full block heads the free-block chain",
         [](StaticRecordEngineTest& f, TqmBlockNumber b1, TqmBlockNumber)
         { f.Damage(b1, [&](PqmBlock p) { qmPutWord(p, qmdbFirstFree, 0); }); },
         8962, add},
        {"free slots counted, chain empty",
         [](StaticRecordEngineTest& f, TqmBlockNumber, TqmBlockNumber)
         {
             f.DamageHeader(
                 [](uint8_t* s)
                 {
                     qmPutCardinal(s, qmsrhFreeHead, 0);
                     qmPutCardinal(s, qmsrhFreeSlots, 3);
                 });
         },
         8961, add},
        {"no data block, records counted",
         [](StaticRecordEngineTest& f, TqmBlockNumber, TqmBlockNumber)
         {
             f.DamageHeader(
                 [](uint8_t* s)
                 {
                     std::memset(s, 0, qmStaticRecordHeaderSectionSize);
                     qmPutCardinal(s, qmsrhRecordCount, 4);
                 });
         },
         8961, add},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CreateWith(1000, u"/db/damaged" + IntToStr(int64_t(++n)) + u".qm1");
        const std::vector<int64_t> refs = AddCommitted(0, 6);
        // Block 1 with a free slot: slot 4 freed, its chain ends there.
        InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[3]); });
        c.damage(*this, qmRefNrBlock(refs[0]), qmRefNrBlock(refs[4]));
        ExpectCode(c.code, [&] { c.operation(*this); });
        EXPECT_NE(Static()->CheckStructure(nullptr), u"");
        DropEngines();
        fAccess.reset();
        CloseTable(fFile);
    }
}

TEST_F(StaticRecordEngineTest, RecordNumbersCountFromEitherEndThroughTheFilter)
{
    CreateWith(1000);
    std::vector<int64_t> refs = AddCommitted(0, 11);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[5]); });
    refs.erase(refs.begin() + 5);
    EvenIds even(Fields());
    for (TqmBaseFilterEngine* filter : {static_cast<TqmBaseFilterEngine*>(nullptr), even.Engine()})
    {
        std::vector<int64_t> visible;
        for (int64_t ref : refs)
            if (!filter || IdOf(Read(ref).data()) % 2 == 0) visible.push_back(ref);
        EXPECT_EQ(Scan(true, filter), visible);
        for (bool flip : {false, true})
        {
            SCOPED_TRACE(testing::Message()
                         << (filter ? "filtered " : "") << (flip ? "backward" : "forward"));
            for (uint32_t k = 1; k <= visible.size(); ++k)
            {
                int64_t ref = 0;
                ASSERT_EQ(fRecords->RecNoSet(nullptr, k, ref, filter, flip), 0u);
                EXPECT_EQ(ref, flip ? visible[visible.size() - k] : visible[k - 1]);
                uint32_t recNo = 0;
                ASSERT_EQ(fRecords->RecNoGet(nullptr, ref, filter, recNo, flip), 0u);
                EXPECT_EQ(recNo, k);
            }
            int64_t ref = 1;
            EXPECT_EQ(fRecords->RecNoSet(nullptr, 0, ref, filter, flip), 8706u);
            EXPECT_EQ(ref, 0);
            EXPECT_EQ(fRecords->RecNoSet(nullptr, uint32_t(visible.size() + 1), ref, filter, flip), 8706u);
        }
    }
    // A record the filter refuses has no number; a freed slot neither (counted forward it ends the walk).
    uint32_t recNo = 0;
    EXPECT_EQ(fRecords->RecNoGet(nullptr, refs[1], even.Engine(), recNo, false), 8709u);
    EXPECT_EQ(fRecords->RecNoGet(nullptr, qmMakeRefNr(qmRefNrBlock(refs[4]), 2), nullptr, recNo, false),
              8709u);
    EXPECT_EQ(fRecords->RecNoGet(nullptr, qmMakeRefNr(qmRefNrBlock(refs[4]), 2), nullptr, recNo, true),
              8706u);
    // An inactive filter counts as none.
    even.Engine()->DeactivateFilter(0);
    EXPECT_EQ(fRecords->RecNoGet(nullptr, refs[1], even.Engine(), recNo, false), 0u);
    EXPECT_EQ(recNo, 2u);
}

TEST_F(StaticRecordEngineTest, IterationDeliversCopiesOrSlotsAndStopsWhereAsked)
{
    CreateWith(1000);
    const std::vector<int64_t> refs = AddCommitted(0, 7);
    TRecord buffer(RecordLength());
    uint8_t* target = buffer.data();
    std::vector<int32_t> ids;
    int64_t stoppedAt = 0;
    fRecords->Iterate(
        nullptr, stoppedAt, &target,
        [&](void* aCookie, int64_t aRefNr, uint8_t* aRecord)
        {
            EXPECT_EQ(aCookie, this);
            EXPECT_EQ(target, buffer.data());
            EXPECT_EQ(buffer, Read(aRefNr));
            ids.push_back(IdOf(aRecord));
            return ids.size() == 5 ? rirStop : rirContinue;
        },
        this, nullptr);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(stoppedAt, refs[4]);

    // Pointing to nil: the pointer is set to each record where it lies.
    uint8_t* slot = nullptr;
    ids.clear();
    EvenIds even(Fields());
    fRecords->IterateBackward(
        nullptr, stoppedAt, &slot,
        [&](void*, int64_t, uint8_t* aRecord)
        {
            EXPECT_EQ(slot, aRecord);
            ids.push_back(IdOf(slot));
            return rirContinue;
        },
        nullptr, even.Engine());
    EXPECT_EQ(ids, (std::vector<int32_t>{6, 4, 2, 0}));
    EXPECT_EQ(stoppedAt, 0);

    // One record through the filter.
    int calls = 0;
    auto count = [&](void*, int64_t, uint8_t*)
    {
        ++calls;
        return rirStop;
    };
    EXPECT_EQ(fRecords->ReadRecordForIterate(nullptr, refs[1], nullptr, count, nullptr, even.Engine()),
              rirContinue);
    EXPECT_EQ(calls, 0);
    slot = nullptr;
    EXPECT_EQ(fRecords->ReadRecordForIterate(nullptr, refs[2], &slot, count, nullptr, even.Engine()),
              rirStop);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(slot, nullptr);
}

TEST_F(StaticRecordEngineTest, ReplaceAllRecordsRewritesEverySlotInPlace)
{
    CreateWith(1000);
    const std::vector<int64_t> refs = AddCommitted(0, 6);
    int32_t next = 100;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            fRecords->ReplaceAllRecords(t,
                                        [&](PqmByteArray aRecord)
                                        {
                                            TRecord r = Rec(next++);
                                            std::memcpy(aRecord, r.data(), r.size());
                                            return 0u;
                                        });
        });
    for (size_t i = 0; i < refs.size(); ++i)
        EXPECT_EQ(Read(refs[i]), Rec(int32_t(100 + i)));
    EXPECT_EQ(Count(), 6u);
    ExpectSound();
    InTrans(
        [&](TqmBaseTransaction* t)
        { ExpectCode(8706, [&] { fRecords->ReplaceAllRecords(t, [](PqmByteArray) { return 8706u; }); }); },
        false);
}

TEST_F(StaticRecordEngineTest, RecoveryWalksTheRecordsARawBlockStillHolds)
{
    CreateWith(1000);
    const std::vector<int64_t> refs = AddCommitted(0, 4);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[1]); });
    const TqmBlockNumber b = qmRefNrBlock(refs[0]);
    TqmBlockHolder raw;
    raw.Block = fBm->GetBlock(fFile, nullptr, b, false, raw.Release);
    TRecord buffer(RecordLength());
    uint8_t* target = buffer.data();
    std::vector<int32_t> ids;
    auto collect = [&](void*, int64_t aRefNr, uint8_t* aRecord)
    {
        EXPECT_EQ(aRefNr, 0);
        EXPECT_EQ(buffer, TRecord(aRecord, aRecord + RecordLength()));
        ids.push_back(IdOf(buffer.data()));
        return rirContinue;
    };
    EXPECT_EQ(fRecords->RecoverIterate(raw.Block, b, &target, collect, nullptr), rirContinue);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 3}));
    // Another number, another kind of block, or none: nothing.
    EXPECT_EQ(fRecords->RecoverIterate(raw.Block, b + 1, &target, collect, nullptr), rirContinue);
    EXPECT_EQ(fRecords->RecoverIterate(nullptr, b, &target, collect, nullptr), rirContinue);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(fRecords->GetRecoverID(), fDict->RecordDescriptor()->ID());
}

TEST_F(StaticRecordEngineTest, ValidationRaisesTheRecordFilesBlockSizeNeverLowersIt)
{
    struct Case
    {
        int32_t payload;
        TqmBlockSize before, after;
    };
    // 4092 bytes of a server dictionary's 4 KB block hold a record of up to 4059 bytes.
    for (const Case& c : std::vector<Case>{{4000, qmbs4k, qmbs4k},
                                           {4060, qmbs4k, qmbs8k},
                                           {20000, qmbs4k, qmbs32k},
                                           {100, qmbs16k, qmbs16k},
                                           {65400, qmbs4k, qmbs64k}})
    {
        SCOPED_TRACE(c.payload);
        Define(c.payload);
        fDict->FilesDescriptor()->FileDescriptor(0)->SetBlockSize(c.before);
        TqmStaticRecordEngine::ValidateDescriptor(fDict.get());
        EXPECT_EQ(fDict->FilesDescriptor()->FileDescriptor(0)->BlockSize(), c.after);
    }
    Define(65500);
    ExpectCode(15495, [&] { fDict->CheckValid(true); });
    // A table made with a large record gets its block size and works.
    CreateWith(20000);
    EXPECT_EQ(fFile->fiBlockSize, qmbs32k);
    const std::vector<int64_t> refs = AddCommitted(0, 3);
    EXPECT_EQ(Read(refs[2]), Rec(2));
    EXPECT_EQ(Static()->RecsPerBlock(), 1u);
}

TEST_F(StaticRecordEngineTest, RandomChangesMatchAModelAcrossCommitsAndRollbacks)
{
    CreateWith(300);
    std::map<int64_t, TRecord> model;
    std::mt19937 random(test::TestSeed(20240523));
    const int rounds = 40 * TestScale();
    int32_t nextId = 0;
    for (int round = 0; round < rounds; ++round)
    {
        std::map<int64_t, TRecord> working = model;
        const bool commit = random() % 4 != 0;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int step = 0, steps = int(random() % 12) + 1; step < steps; ++step)
                {
                    const uint32_t op = random() % 10;
                    if (op < 5 || working.empty())
                    {
                        const TRecord r = Rec(nextId++);
                        const int64_t ref = Add(t, r);
                        ASSERT_EQ(working.count(ref), 0u);
                        working[ref] = r;
                    }
                    else
                    {
                        auto it = std::next(working.begin(), long(random() % working.size()));
                        if (op < 8)
                        {
                            fRecords->DeleteRecord(t, it->first);
                            working.erase(it);
                        }
                        else
                        {
                            it->second = Rec(nextId++);
                            fRecords->UpdateRecord(t, it->first, it->second.data(), nullptr);
                        }
                    }
                    ASSERT_EQ(Static()->CheckStructure(t), u"");
                }
                ASSERT_EQ(Count(t), working.size());
            },
            commit);
        if (commit) model = working;
        ASSERT_EQ(Count(), model.size());
    }
    Reopen();
    ExpectSound();
    std::vector<int64_t> keys;
    for (const auto& [ref, record] : model)
    {
        keys.push_back(ref);
        EXPECT_EQ(Read(ref), record);
    }
    // The file only grew, so scan order is reference-number order.
    EXPECT_EQ(Walk(), keys);
}

TEST_F(StaticRecordEngineTest, APrivateRecordIsRewrittenInPlaceAndItsMemoHoldsUntilTheNextChange)
{
    CreateWith(100);
    const std::vector<int64_t> refs = AddCommitted(0, 8);
    InTrans([&](TqmBaseTransaction* t) { fRecords->DeleteRecord(t, refs[6]); });
    // Written in place only in a temporary file, which the caller alone reaches.
    fFile->fiAttributes |= qmFileAttr(qmfaTemporary);
    struct TRestore
    {
        TqmBaseFile* File;
        ~TRestore() { File->fiAttributes &= ~qmFileAttr(qmfaTemporary); }
    } restore{fFile};
    auto remembered = [&](int64_t aRefNr, const TqmBlockMemo& aMemo) -> std::optional<TRecord>
    {
        TRecord r(RecordLength());
        TqmBufferManagerLock lock(fBm);
        if (!fRecords->ReadRecordFromMemo(nullptr, aRefNr, r.data(), aMemo)) return std::nullopt;
        return r;
    };

    TqmBlockMemo memo;
    TRecord r = Rec(101);
    ASSERT_TRUE(Static()->UpdatePrivateRecord(refs[1], r.data(), &memo));
    EXPECT_EQ(memo.Number, qmRefNrBlock(refs[1]));
    EXPECT_EQ(remembered(refs[1], memo), Rec(101)) << "stamped after the write";
    EXPECT_EQ(remembered(refs[2], memo), Rec(2));
    EXPECT_EQ(Read(refs[1]), Rec(101));
    r = Rec(102);
    ASSERT_TRUE(Static()->UpdatePrivateRecord(refs[2], r.data()));
    EXPECT_EQ(remembered(refs[2], memo), std::nullopt) << "a later write leaves the memo unanswered";
    EXPECT_EQ(Read(refs[2]), Rec(102));

    // Refused, nothing written: a slot out of range or free, a block a reader holds, a file that is not
    // temporary.
    TqmBlockHolder reader;
    const int64_t outside = qmMakeRefNr(qmRefNrBlock(refs[0]), Static()->RecsPerBlock() + 1);
    struct TCase
    {
        const char* Label;
        int64_t RefNr;
        std::function<void()> Before, After;
    };
    const TCase refused[] = {
        {"slot 0", qmMakeRefNr(qmRefNrBlock(refs[0]), 0), nullptr, nullptr},
        {"a slot past the block", outside, nullptr, nullptr},
        {"a free slot", refs[6], nullptr, nullptr},
        {"a reader holds the block", refs[3],
         [&] { reader.Block = fBm->GetBlock(fFile, nullptr, qmRefNrBlock(refs[3]), false, reader.Release); },
         [&] { reader.Reset(); }},
        {"not a temporary file", refs[3], [&] { fFile->fiAttributes &= ~qmFileAttr(qmfaTemporary); },
         [&] { fFile->fiAttributes |= qmFileAttr(qmfaTemporary); }},
    };
    for (const TCase& c : refused)
    {
        SCOPED_TRACE(c.Label);
        if (c.Before) c.Before();
        r = Rec(200);
        TqmBlockMemo none;
        EXPECT_FALSE(Static()->UpdatePrivateRecord(c.RefNr, r.data(), &none));
        EXPECT_EQ(none.Image, nullptr);
        if (c.After) c.After();
    }
    for (int i = 0; i < 8; ++i)
    {
        if (i == 6) continue;
        EXPECT_EQ(Read(refs[size_t(i)]), Rec(i == 1 || i == 2 ? 100 + i : i)) << i;
    }
}

} // namespace
} // namespace qm
