#include "storage/qmseIndicesEngineSimple.h"

#include "TableEngineTestSupport.h"

#include "storage/qmseIndexBase.h"

namespace qm
{
namespace
{

using test::ExpectCode;

// A table of (a Int32, b NullString) with the sequential index 0, index 1 unique on a and index 2 with
// duplicates on b, all in the main file.
class SimpleIndicesTest : public test::TableEngineFixture
{
  public:
    void Create()
    {
        NewDictionary();
        Fields()->AddField(u"a", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"b", u"", qmtNullString, 30, 0, false);
        static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByA", 0, idNone)->KeyDescriptor())
            ->Add(0);
        static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByB", 0, idAll)->KeyDescriptor())
            ->Add(1);
        CreateTable();
    }
    TqmSimpleIndicesEngine* Simple() const { return dynamic_cast<TqmSimpleIndicesEngine*>(fIndices.get()); }
    // The indices header block of the main file, from its header section.
    TqmBlockNumber HeaderBlock()
    {
        TqmHeaderAccessHolder header(fAccess->HeaderAccess(nullptr, false));
        return TqmBlockNumber(qmGetInteger(header->Header, Simple()->HeaderSection(0)));
    }
    struct Entry
    {
        uint16_t KeyLength;
        uint32_t KeyCount;
        int32_t Root;
        uint32_t PageCount;
        bool operator==(const Entry&) const = default;
    };
    Entry EntryOf(const std::vector<uint8_t>& aBlock, int32_t aIndex) const
    {
        const size_t i = size_t(aIndex);
        return {qmGetWord(aBlock.data(), qmihKeyLengths + 2 * i),
                qmGetCardinal(aBlock.data(), qmihKeyCounts + 4 * i),
                qmGetInteger(aBlock.data(), qmihRoots + 4 * i),
                qmGetCardinal(aBlock.data(), qmihPageCounts + 4 * i)};
    }
    void AddRecords(int32_t aCount)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int32_t i = 0; i < aCount; ++i)
                {
                    std::vector<uint8_t> r(RecordLength());
                    Fields()->InitRecord(r.data());
                    Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(i));
                    Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1,
                                                          Variant(std::string(1, char('a' + i % 3))));
                    int64_t ref = 0;
                    fRecords->AddRecord(t, ref, r.data());
                    ASSERT_EQ(fIndices->InsertKeys(t, ref, r.data(), nullptr), 0u);
                }
            });
    }
};

TEST_F(SimpleIndicesTest, OneHeaderBlockHoldsTheFactsOfEveryIndexOfItsFile)
{
    Create();
    ASSERT_NE(Simple(), nullptr);
    const TqmBlockNumber block = HeaderBlock();
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(Simple()->HeaderSection(i), Simple()->HeaderSection(0));
    std::vector<uint8_t> bytes = BlockBytes(block);
    EXPECT_EQ(qmBlockSignature(bytes.data()), qmSigIndexBlock);
    EXPECT_EQ(bytes[qmibBlockType], qmibtIndicesHeader);
    const Entry initial{0, 0, -1, 0};
    for (int32_t i = 0; i < qmihEntries; ++i)
    {
        const uint16_t length = i < 3 ? uint16_t(fIndices->biseGetIndex(i)->KeyEngine()->KeyLength()) : 0;
        ASSERT_EQ(EntryOf(bytes, i), (Entry{length, 0, -1, 0})) << i;
    }
    AddRecords(300);
    bytes = BlockBytes(block);
    EXPECT_EQ(HeaderBlock(), block);
    for (int32_t i = 0; i < 3; ++i)
    {
        const Entry e = EntryOf(bytes, i);
        EXPECT_EQ(e.KeyCount, 300u);
        EXPECT_NE(e.Root, -1);
        // 300 keys of 33 bytes take several leaves.
        EXPECT_GE(e.PageCount, i == 2 ? 2u : 1u);
        uint32_t count = 0;
        fIndices->biseGetIndex(i)->GetKeyCount(nullptr, count);
        EXPECT_EQ(count, 300u);
    }
    for (int32_t i = 3; i < qmihEntries; ++i)
        ASSERT_EQ(EntryOf(bytes, i), initial);

    // Index 1 removed: index 2's entry moves to 1, entry 2 is reset, the remaining index keeps its keys.
    const Entry second = EntryOf(bytes, 2);
    fDict->ForceOffReadOnly();
    fDict->IndicesDescriptor()->RemoveIndex(1);
    InTrans([&](TqmBaseTransaction* t) { fIndices->RemoveIndex(t, 1); });
    fDict->ForceOnReadOnly();
    bytes = BlockBytes(block);
    EXPECT_EQ(EntryOf(bytes, 1), second);
    EXPECT_EQ(EntryOf(bytes, 2), initial);
    uint32_t count = 0;
    fIndices->biseGetIndex(1)->GetKeyCount(nullptr, count);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(IndexesMatchRecords(), u"");
}

// Every index of a row change shares one fetch of the counter block: the counters stay exact through
// refused keys and their undo, updates, deletes and a nested level rolled back within one transaction,
// and a transaction rolled back whole leaves them as committed. The rows are enough to split leaves
// within a change.
TEST_F(SimpleIndicesTest, CountersStayExactThroughEveryKindOfRowChange)
{
    Create();
    AddRecords(30);
    auto make = [&](int32_t aA, const char* aB)
    {
        std::vector<uint8_t> r(RecordLength());
        Fields()->InitRecord(r.data());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aA));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string(aB)));
        return r;
    };
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> mine;
    auto add = [&](TqmBaseTransaction* t, int32_t aA, const char* aB) -> uint32_t
    {
        std::vector<uint8_t> r = make(aA, aB);
        int64_t ref = 0;
        fRecords->AddRecord(t, ref, r.data());
        const uint32_t result = fIndices->InsertKeys(t, ref, r.data(), nullptr);
        if (result == 0)
            mine.emplace_back(ref, r);
        else
            fRecords->DeleteRecord(t, ref);
        return result;
    };
    auto counts = [&]
    {
        const std::vector<uint8_t> bytes = BlockBytes(HeaderBlock());
        std::vector<uint32_t> result;
        for (int32_t i = 0; i < 3; ++i)
            result.push_back(EntryOf(bytes, i).KeyCount);
        return result;
    };
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // Index 1 refuses a; the sequential index takes its key back.
            EXPECT_EQ(add(t, 5, "z"), 9729u);
            for (int32_t a = 100; a < 160; ++a)
                ASSERT_EQ(add(t, a, "q"), 0u);
            EXPECT_EQ(add(t, 100, "y"), 9729u);
            t->StartNested(true);
            for (int32_t a = 200; a < 400; ++a)
                ASSERT_EQ(add(t, a, "n"), 0u);
            t->Rollback();
            mine.resize(60);
            // Updates of both keyed fields, one refused, then deletes.
            for (size_t i = 0; i < 4; ++i)
            {
                std::vector<uint8_t> changed = make(int32_t(300 + i), "u");
                ASSERT_EQ(fIndices->UpdateKeys(t, mine[i].first, mine[i].second.data(), mine[i].first,
                                               changed.data(), nullptr),
                          0u);
                fRecords->UpdateRecord(t, mine[i].first, changed.data(), mine[i].second.data());
                mine[i].second = changed;
            }
            std::vector<uint8_t> clash = make(301, "v");
            EXPECT_EQ(fIndices->UpdateKeys(t, mine[0].first, mine[0].second.data(), mine[0].first,
                                           clash.data(), nullptr),
                      9729u);
            for (size_t i = 6; i < 10; ++i)
            {
                ASSERT_EQ(fIndices->DeleteKeys(t, mine[i].first, mine[i].second.data(), nullptr), 0u);
                fRecords->DeleteRecord(t, mine[i].first);
            }
            EXPECT_EQ(IndexesMatchRecords(t), u"");
        });
    EXPECT_EQ(counts(), (std::vector<uint32_t>{86, 86, 86}));
    EXPECT_EQ(IndexesMatchRecords(), u"");
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int32_t a = 400; a < 420; ++a)
                ASSERT_EQ(add(t, a, "r"), 0u);
        },
        false);
    EXPECT_EQ(counts(), (std::vector<uint32_t>{86, 86, 86}));
    for (int32_t i = 0; i < 3; ++i)
    {
        uint32_t count = 0;
        fIndices->biseGetIndex(i)->GetKeyCount(nullptr, count);
        EXPECT_EQ(count, 86u) << i;
    }
    EXPECT_EQ(IndexesMatchRecords(), u"");
}

// The counter block and the file header one row change of a transaction held serve its next rows without
// a fetch: the counters and the record count stay exact across rows at one level, nested levels rolled
// back or committed between them, another engine of the table writing rows in between, and transactions
// that end (rolled back or committed) before the next one begins.
TEST_F(SimpleIndicesTest, CountersKeptBetweenRowsFollowEveryLevelAndEveryWriter)
{
    Create();
    AddRecords(10);
    auto add = [&](TqmBaseRecordEngine* aRecords, TqmBaseIndicesEngine* aIndices, TqmBaseTransaction* t,
                   int32_t aA) -> uint32_t
    {
        std::vector<uint8_t> r(RecordLength());
        Fields()->InitRecord(r.data());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aA));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string("k")));
        int64_t ref = 0;
        aRecords->AddRecord(t, ref, r.data());
        const uint32_t result = aIndices->InsertKeys(t, ref, r.data(), nullptr);
        if (result != 0) aRecords->DeleteRecord(t, ref);
        return result;
    };
    auto rows = [&](TqmBaseTransaction* t, int32_t aFrom, int32_t aTo)
    {
        for (int32_t a = aFrom; a < aTo; ++a)
            ASSERT_EQ(add(fRecords.get(), fIndices.get(), t, a), 0u) << a;
    };
    auto expectCounts = [&](uint32_t aExpected)
    {
        const std::vector<uint8_t> bytes = BlockBytes(HeaderBlock());
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(EntryOf(bytes, i).KeyCount, aExpected) << i;
        uint32_t records = 0;
        fRecords->GetRecordCount(nullptr, records);
        EXPECT_EQ(records, aExpected);
        EXPECT_EQ(IndexesMatchRecords(), u"");
    };

    for (int32_t n = 0; n < 4; ++n)
        InTrans([&](TqmBaseTransaction* t) { rows(t, 100 + 20 * n, 120 + 20 * n); }, n % 2 == 1);
    expectCounts(50);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            rows(t, 200, 205);
            t->StartNested(true);
            rows(t, 300, 306);
            t->Rollback();
            rows(t, 205, 210);
            t->StartNested(true);
            rows(t, 400, 406);
            t->Commit();
            rows(t, 210, 215);
            EXPECT_EQ(add(fRecords.get(), fIndices.get(), t, 200), 9729u) << "a refused key";
            t->StartNested(true);
            t->Commit();
            rows(t, 215, 220);
        });
    expectCounts(50 + 20 + 6);

    // A second opening of the table writes rows between the first one's, in the same transaction.
    Owned<TqmBaseRecordEngine> records(TqmBaseRecordEngine::CreateEngine(fDict.get(), Files(), nullptr));
    Owned<TqmBaseIndicesEngine> indices(
        TqmBaseIndicesEngine::CreateEngine(fDict.get(), Files(), records.get(), nullptr));
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int32_t a = 500; a < 540; a += 2)
            {
                ASSERT_EQ(add(fRecords.get(), fIndices.get(), t, a), 0u);
                ASSERT_EQ(add(records.get(), indices.get(), t, a + 1), 0u);
            }
        });
    expectCounts(76 + 40);
}

TEST_F(SimpleIndicesTest, OpeningRefusesAMissingOrDifferentHeader)
{
    Create();
    AddRecords(5);
    Reopen();
    EXPECT_EQ(IndexesMatchRecords(), u"");
    const TqmBlockNumber block = HeaderBlock();
    const uint16_t section = Simple()->HeaderSection(0);
    // Another key length for index 1 (as after its key descriptor changed).
    Damage(block, [](PqmBlock b) { qmPutWord(b, qmihKeyLengths + 2, 99); });
    ExpectCode(8961, [&] { Reopen(); });
    Damage(block, [](PqmBlock b) { qmPutWord(b, qmihKeyLengths + 2, uint16_t(5)); });
    Damage(0, [section](PqmBlock b) { qmPutInteger(b, section, -1); });
    ExpectCode(8961, [&] { Reopen(); });
}

TEST_F(SimpleIndicesTest, IndexBlocksAreCheckedWhenRead)
{
    Create();
    AddRecords(3);
    TqmHeaderAccessHolder header(fAccess->HeaderAccess(nullptr, false));
    TqmReleaseMethod release;
    std::u16string message =
        ExpectCode(15409, [&] { qmReadIndexBlock(nullptr, header.Access, 0, release, 5000, false); });
    EXPECT_TRUE(test::Contains(message, u"[" + fAccess->fiName() + u", block 5000]")) << Utf16ToUtf8(message);
    // A data block of the same file read as an index block.
    int64_t ref = 0;
    fRecords->ReadNextRecord(nullptr, 0, ref, nullptr);
    const TqmBlockNumber data = qmRefNrBlock(ref);
    message = ExpectCode(15424, [&] { qmReadIndexBlock(nullptr, header.Access, 0, release, data, false); });
    EXPECT_TRUE(test::Contains(message, u"Block just read from file is not a valid index block"));
    // Fetched for modification, a block's change counter goes up.
    const TqmBlockNumber block = HeaderBlock();
    const int64_t before = qmGetInt64(BlockBytes(block).data(), qmibChangeCounter);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TqmHeaderAccessHolder dirty(fAccess->HeaderAccess(t, true));
            TqmBlockHolder b;
            b.Block = qmReadIndexBlock(t, dirty.Access, fIndices->ID(), b.Release, block, true);
        });
    EXPECT_EQ(qmGetInt64(BlockBytes(block).data(), qmibChangeCounter), before + 1);
}

} // namespace
} // namespace qm
