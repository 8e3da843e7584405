#include "storage/qmsrMergeSortEngine.h"

#include "StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "storage/qmsdKeyEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace qm::test
{
namespace
{

using Record = std::vector<uint8_t>;

// Runs kept in memory; an insert or a read can be made to fail with a code after some calls.
class MemoryRunStore : public IqmSortRunStore
{
  public:
    class Run : public TqmSortRunTable
    {
      public:
        Run(MemoryRunStore& aStore, uint32_t aRecLen) : fStore(aStore), fRecLen(aRecLen) { ++aStore.Live; }
        ~Run() override { --fStore.Live; }
        uint32_t Insert(PqmByteArray aRecord) override
        {
            if (fStore.Inserts++ == fStore.FailInsertAt) return fStore.FailCode;
            fRecords.emplace_back(aRecord, aRecord + fRecLen);
            return 0;
        }
        void SetToBegin() override { fNext = 0; }
        uint32_t ReadNext(PqmByteArray aRecord) override
        {
            if (fStore.Reads++ == fStore.FailReadAt) return fStore.FailCode;
            if (fNext >= fRecords.size()) return 8706;
            std::copy(fRecords[fNext].begin(), fRecords[fNext].end(), aRecord);
            ++fNext;
            return 0;
        }

      private:
        MemoryRunStore& fStore;
        uint32_t fRecLen;
        std::vector<Record> fRecords;
        size_t fNext = 0;
    };

    TqmSortRunTable* CreateRunTable(TqmDataDictionary* aDictionary, uint32_t) override
    {
        EXPECT_EQ(aDictionary->IndicesDescriptor(), nullptr) << "runs have no index";
        ++Created;
        return qmNew<Run>(*this, uint32_t(aDictionary->FieldsDescriptor()->RecordLength()));
    }

    int Created = 0;
    int Live = 0;
    int FailInsertAt = -1, Inserts = 0;
    int FailReadAt = -1, Reads = 0;
    uint32_t FailCode = 9999;
};

// Records of exactly 100 bytes: key (Int32, nullable), sequence number (Int32) and bytes to fill up.
class MergeSortTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qmStartStorageUnits();
        qmStartDataDictionary();
        qmStartTimeout(0, true);
        for (int32_t fill = 1; fill < 100; ++fill)
        {
            qmFreeAndNil(fDict);
            fDict = qmNew<TqmDataDictionary>();
            TqmFieldsDescriptor* fields = fDict->FieldsDescriptor();
            fields->AddField(u"key", u"", qmtInt32, 0, 0, false);
            fields->AddField(u"seq", u"", qmtInt32, 0, 0, false);
            fields->AddField(u"fill", u"", qmtByteArray, fill, 0, false);
            if (fields->RecordLength() == 100) break;
        }
        ASSERT_EQ(Fields()->RecordLength(), 100);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()
                ->AddIndex(u"ByKey", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass())
                ->KeyDescriptor());
        key->Add(0);
    }
    void TearDown() override
    {
        qmFreeAndNil(fDict);
        qmStopDataDictionary();
        qmStopStorageUnits();
    }

    TqmFieldsDescriptor* Fields() const { return fDict->FieldsDescriptor(); }
    TqmIndexDescriptor* Index() const { return fDict->IndicesDescriptor()->GetDescriptorFromName(u"ByKey"); }

    // aKey < 0: a null key (nulls sort first).
    Record Make(int32_t aKey, int32_t aSeq) const
    {
        Record r(100);
        Fields()->InitRecord(r.data());
        if (aKey >= 0) Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aKey));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(aSeq));
        return r;
    }
    int32_t Key(const uint8_t* aRecord) const
    {
        const Variant v = Fields()->fsdGetFieldByIndexAsVariant(aRecord, 0);
        return v.IsEmptyOrNull() ? -1 : int32_t(v.AsInt64());
    }
    int32_t Seq(const uint8_t* aRecord) const
    {
        return int32_t(Fields()->fsdGetFieldByIndexAsVariant(aRecord, 1).AsInt64());
    }

    std::unique_ptr<TqmMergeSortEngine, void (*)(TqmMergeSortEngine*)>
    Engine(MemoryRunStore& aStore, uint32_t aBufferSize = TqmMergeSortEngine::cBufferSize)
    {
        return {qmNew<TqmMergeSortEngine>(&aStore, fDict, Index(), aBufferSize),
                [](TqmMergeSortEngine* e) { qmFree(e); }};
    }
    // (key, seq) of every record Get hands out, in order.
    std::vector<std::pair<int32_t, int32_t>> Drain(TqmMergeSortEngine& aEngine)
    {
        std::vector<std::pair<int32_t, int32_t>> out;
        Record r(100);
        uint32_t code;
        while ((code = aEngine.Get(r.data())) == 0)
            out.emplace_back(Key(r.data()), Seq(r.data()));
        EXPECT_EQ(code, 8706u);
        EXPECT_EQ(aEngine.Get(r.data()), 8706u) << "fetching after the last record";
        return out;
    }

    TqmDataDictionary* fDict = nullptr;
};

TEST_F(MergeSortTest, NothingPutAnswersEndOfTable)
{
    MemoryRunStore store;
    auto engine = Engine(store);
    EXPECT_EQ(engine->MaxRecordCount(), 9362u) << "112-byte slots in 1 MB";
    Record r(100);
    EXPECT_EQ(engine->Get(r.data()), 8706u);
    auto other = Engine(store);
    EXPECT_FALSE(other->Iterate(
        nullptr, nullptr, [](void*, int64_t, uint8_t*) { return rirContinue; }, nullptr));
    EXPECT_EQ(store.Created, 0);
}

// Key order, equal keys together, every record once: against std::sort of the same keys, for sizes
// around the buffer's edge and enough for intermediate merges (six runs: the five oldest are merged
// into a seventh, then two remain; twelve runs: two passes, fourteen tables in all).
TEST_F(MergeSortTest, KeyOrderAndRunsAroundTheBufferEdge)
{
    const int32_t perRun = 9362;
    struct Case
    {
        int32_t Count;
        int Created;
    } cases[] = {{1, 0},
                 {15, 0},
                 {16, 0},
                 {17, 0},
                 {1000, 0},
                 {perRun, 0},
                 {perRun + 1, 2},
                 {perRun * 5, 5},
                 {perRun * 5 + 1, 7},
                 {perRun * 11 + 7, 14}};
    std::mt19937 random(17);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Count);
        MemoryRunStore store;
        auto engine = Engine(store);
        std::vector<std::pair<int32_t, int32_t>> expected;
        // Few distinct keys (and nulls), so that equal keys meet across runs.
        std::uniform_int_distribution<int32_t> keys(-1, std::max(3, c.Count / 20));
        for (int32_t i = 0; i < c.Count; ++i)
        {
            const int32_t key = keys(random);
            expected.emplace_back(key, i);
            ASSERT_EQ(engine->Put(Make(key, i).data()), 0u);
        }
        std::vector<std::pair<int32_t, int32_t>> got = Drain(*engine);
        EXPECT_EQ(store.Created, c.Created);
        EXPECT_EQ(store.Live, 0) << "merged runs are dropped as they end";
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(
            std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; }));
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

// The same records sorted in one buffer, in a few runs and in many (with intermediate merges) come out
// with the same key sequence and the same records per key.
TEST_F(MergeSortTest, OneBufferAFewRunsAndManyRunsAnswerTheSame)
{
    std::mt19937 random(5);
    std::vector<Record> records;
    for (int32_t i = 0; i < 3000; ++i)
        records.push_back(Make(int32_t(random() % 97), i));
    std::vector<std::map<int32_t, std::vector<int32_t>>> groups;
    std::vector<std::vector<int32_t>> sequences;
    for (uint32_t buffer : {uint32_t(TqmMergeSortEngine::cBufferSize), 112u * 1100, 112u * 100})
    {
        MemoryRunStore store;
        auto engine = Engine(store, buffer);
        for (auto& r : records)
            ASSERT_EQ(engine->Put(r.data()), 0u);
        std::vector<int32_t> keys;
        std::map<int32_t, std::vector<int32_t>> byKey;
        bool changed = false;
        int32_t changes = 0;
        PqmByteArray where = nullptr;
        EXPECT_TRUE(engine->Iterate(
            &where, &changed,
            [&](void*, int64_t aRefNr, uint8_t* aRecord)
            {
                EXPECT_EQ(aRefNr, 0);
                EXPECT_EQ(aRecord, where);
                if (!keys.empty())
                {
                    EXPECT_EQ(changed, keys.back() != Key(aRecord));
                }
                changes += changed;
                keys.push_back(Key(aRecord));
                byKey[Key(aRecord)].push_back(Seq(aRecord));
                return rirContinue;
            },
            nullptr));
        EXPECT_EQ(changes, int32_t(byKey.size())) << "the first record of the sequence counts as changed";
        for (auto& [key, seqs] : byKey)
            std::sort(seqs.begin(), seqs.end());
        sequences.push_back(keys);
        groups.push_back(byKey);
        if (buffer == 112u * 100)
        {
            EXPECT_GT(store.Created, 30);
        }
        if (buffer == 112u * 1100)
        {
            EXPECT_EQ(store.Created, 3);
        }
    }
    EXPECT_EQ(sequences[0], sequences[1]);
    EXPECT_EQ(sequences[0], sequences[2]);
    EXPECT_EQ(groups[0], groups[1]);
    EXPECT_EQ(groups[0], groups[2]);
}

// Keys 1, 1, 2: the same-key walk stops before the 2; key-changed flags True, False, True; a stop on
// the first record ends the walk with False. The same in the buffer and from merged runs.
TEST_F(MergeSortTest, SameKeyWalksAndStops)
{
    for (uint32_t buffer : {uint32_t(TqmMergeSortEngine::cBufferSize), 112u})
    {
        SCOPED_TRACE(buffer);
        MemoryRunStore store;
        auto engine = Engine(store, buffer);
        for (int32_t key : {2, 1, 1})
            ASSERT_EQ(engine->Put(Make(key, key * 10).data()), 0u);
        std::vector<int32_t> seen;
        Record mine(100);
        PqmByteArray into = mine.data();
        EXPECT_TRUE(engine->IterateSameKey(
            &into,
            [&](void*, int64_t, uint8_t* aRecord)
            {
                EXPECT_EQ(aRecord, mine.data()) << "copied into the caller's buffer";
                seen.push_back(Key(aRecord));
                return rirContinue;
            },
            nullptr));
        EXPECT_EQ(seen, (std::vector<int32_t>{1, 1}));
        // Without any buffer at all the walk goes on where it stopped.
        bool changed = false;
        EXPECT_FALSE(engine->Iterate(
            nullptr, &changed,
            [&](void*, int64_t, uint8_t* aRecord)
            {
                seen.push_back(Key(aRecord));
                EXPECT_TRUE(changed);
                return rirStop;
            },
            nullptr));
        EXPECT_EQ(seen, (std::vector<int32_t>{1, 1, 2}));
        EXPECT_EQ(engine->Get(nullptr), 8706u);
        EXPECT_THROW(engine->Put(Make(3, 3).data()), Exception) << "no putting once fetching began";
    }
}

// Failures: an insert error while writing the first runs is Put's answer (the record is not taken);
// one inside a merge pass or a read error of a run raises with its code, also from Iterate, and every
// later fetch answers it; Get without a buffer skips records in the merge case too.
TEST_F(MergeSortTest, FailuresAreRaisedOrAnswered)
{
    const uint32_t buffer = 112u * 10;
    {
        MemoryRunStore store;
        store.FailInsertAt = 15;
        auto engine = Engine(store, buffer);
        uint32_t code = 0;
        int32_t put = 0;
        for (; put < 100 && code == 0; ++put)
            code = engine->Put(Make(put, put).data());
        EXPECT_EQ(code, 9999u);
        EXPECT_EQ(put, 21) << "the second run failed on its sixth record";
        EXPECT_EQ(store.Live, 1) << "the failed run is dropped";
    }
    {
        MemoryRunStore store;
        auto engine = Engine(store, buffer);
        for (int32_t i = 0; i < 10 * 7; ++i)
            ASSERT_EQ(engine->Put(Make(i % 13, i).data()), 0u);
        // The last run takes ten inserts, then the merge of the five oldest fails on its fourth.
        store.FailInsertAt = store.Inserts + 10 + 3;
        EXPECT_THROW(engine->Iterate(
                         nullptr, nullptr, [](void*, int64_t, uint8_t*) { return rirContinue; }, nullptr),
                     EqmMergeSortEngineException);
        EXPECT_EQ(engine->Get(nullptr), 9999u);
    }
    {
        MemoryRunStore store;
        auto engine = Engine(store, buffer);
        for (int32_t i = 0; i < 10 * 3; ++i)
            ASSERT_EQ(engine->Put(Make(i % 7, i).data()), 0u);
        ASSERT_EQ(engine->Get(nullptr), 0u);
        store.FailReadAt = store.Reads + 2;
        uint32_t code = 0;
        try
        {
            while ((code = engine->Get(nullptr)) == 0)
            {
            }
        }
        catch (const EqmMergeSortEngineException& e)
        {
            code = e.ErrorCode();
        }
        EXPECT_EQ(code, 9999u);
    }
    {
        MemoryRunStore store;
        auto engine = Engine(store);
        EXPECT_THROW(engine->Put(nullptr), EqmMergeSortEngineException);
    }
}

} // namespace
} // namespace qm::test
