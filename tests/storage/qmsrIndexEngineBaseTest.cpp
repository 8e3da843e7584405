/*
 * Tests the engine that keeps all indexes of a table in step with its records. Key changes go
 * through the indexes in order, and when a later one refuses or raises, the earlier ones must be
 * put back. Snapshot records the reference numbers in every index before and after such a failure,
 * while CheckState tells whether the transaction can still be committed. Other tests add and
 * remove indexes, fill them in bulk and place paths on keys. A filter and a key engine defined
 * here supply a conditional index and keys that cannot be built.
 */
#include "storage/qmsrIndexEngineBase.h"

#include "TableEngineTestSupport.h"

#include "dictionary/qmsdFilterEngine.h"
#include "storage/qmsdKeyEngineComp.h"
#include "storage/qmseIndicesEngineSimple.h"

namespace qm
{

// A key whose engine cannot build keys for records with the id 666 (answers 9986) or 667 (raises).
class TqmPickyKeyDescriptor : public TqmCompKeyDescriptor
{
    QM_CLASS(TqmPickyKeyDescriptor)

  public:
    using TqmCompKeyDescriptor::TqmCompKeyDescriptor;
    static TqmBaseKeyDescriptor* Make(TqmPersistent* aParent)
    {
        return qmNew<TqmPickyKeyDescriptor>(aParent);
    }
};
QM_CLASS_INFO_AS(TqmPickyKeyDescriptor, TqmCompKeyDescriptor::StaticClass(), TqmKeyDescriptorClassInfo,
                 &TqmPickyKeyDescriptor::Make)

class TqmPickyKeyEngine : public TqmCompKeyEngine
{
    QM_CLASS(TqmPickyKeyEngine)

  public:
    using TqmCompKeyEngine::TqmCompKeyEngine;
    static TqmBaseKeyEngine* Make(TqmBaseKeyDescriptor* aDescriptor)
    {
        return qmNew<TqmPickyKeyEngine>(aDescriptor);
    }
    // Fails in two ways, by return code and by exception, since the caller must undo its work
    // after either. Without a record the id stays 0 and the key is built as usual.
    uint32_t BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr, bool aIgnoreFilter) override
    {
        int32_t id = 0;
        if (aRecord) std::memcpy(&id, aRecord, 4);
        if (id == 666) return 9986;
        if (id == 667) throw EqmBaseKeyEngineException(9999);
        return TqmCompKeyEngine::BuildKey(aRecord, aKey, aRefNr, aIgnoreFilter);
    }
};
QM_CLASS_INFO_AS(TqmPickyKeyEngine, TqmCompKeyEngine::StaticClass(), TqmKeyEngineClassInfo,
                 &TqmPickyKeyEngine::Make, nullptr)

// The condition of a conditional index, streamed with the dictionary: the Int32 at Offset is positive.
class TqmPositiveFilterDescriptor : public TqmBaseFilterDescriptor
{
    QM_CLASS(TqmPositiveFilterDescriptor)

  public:
    explicit TqmPositiveFilterDescriptor(int32_t aOffset) : Offset(aOffset) {}
    // The class name goes first, so that a reader can find the class before it reads the data.
    // ReadFromStream reads back only the four bytes after the name, and the two must stay in step.
    uint32_t WriteToStream(TStream& aStream, int32_t) override
    {
        WriteClassName(aStream);
        aStream.WriteBuffer(&Offset, 4);
        return 0;
    }
    static TqmBaseFilterDescriptor* ReadFromStream(TqmClass, TStream& aStream)
    {
        int32_t offset = 0;
        aStream.ReadBuffer(&offset, 4);
        return qmNew<TqmPositiveFilterDescriptor>(offset);
    }
    int32_t Offset;
};
QM_CLASS_INFO_AS(TqmPositiveFilterDescriptor, TqmBaseFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmPositiveFilterDescriptor::ReadFromStream)

class TqmPositiveFilterEngine : public TqmBaseFilterEngine
{
    QM_CLASS(TqmPositiveFilterEngine)

  public:
    // Copies the offset, so matching does not go back to the descriptor. The cast is unchecked:
    // this engine must be given the descriptor defined above.
    TqmPositiveFilterEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aSource)
        : TqmBaseFilterEngine(aDescriptor, aSource),
          fOffset(static_cast<TqmPositiveFilterDescriptor*>(aDescriptor)->Offset)
    {
    }
    static TqmBaseFilterEngine* Make(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aSource)
    {
        return qmNew<TqmPositiveFilterEngine>(aDescriptor, aSource);
    }
    TqmBaseFilterDescriptor* CreateDescriptor() override
    {
        return qmNew<TqmPositiveFilterDescriptor>(fOffset);
    }
    bool MatchesBuffer(const void* aBuffer) override
    {
        // An inactive filter or a missing record matches, so the key is then not left out.
        if (!GetActive() || !aBuffer) return true;
        int32_t value;
        // Copied bytewise because the offset in the record need not be aligned for an int32. Zero
        // does not match.
        std::memcpy(&value, static_cast<const uint8_t*>(aBuffer) + fOffset, 4);
        return value > 0;
    }

  private:
    int32_t fOffset;
};
QM_CLASS_INFO_AS(TqmPositiveFilterEngine, TqmBaseFilterEngine::StaticClass(), TqmFilterEngineClassInfo,
                 &TqmPositiveFilterEngine::Make)

namespace
{

using test::ExpectCode;
using test::TRecord;

// Records (id, name, code, score) with the sequential index 0 and indexes 1 unique on id, 2 on score,
// conditional (records whose score is positive), 3 with duplicates on name and 4 unique on code.
class IndicesEngineTest : public test::TableEngineFixture
{
  public:
    void SetUp() override
    {
        TableEngineFixture::SetUp();
        // The classes must be known before a table is created or reopened, as the dictionary
        // streams the filter descriptor with the table.
        TqmBaseRegisterableEngine::RegisterEngine(TqmPickyKeyEngine::StaticClass());
        TqmBaseRegisterableEngine::RegisterEngine(TqmPositiveFilterEngine::StaticClass());
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmPositiveFilterDescriptor::StaticClass());
    }
    void TearDown() override
    {
        // The fixture goes first because its table still uses these classes; they are then
        // unregistered in the reverse order.
        TableEngineFixture::TearDown();
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmPositiveFilterDescriptor::StaticClass());
        TqmBaseRegisterableEngine::UnregisterEngine(TqmPositiveFilterEngine::StaticClass());
        TqmBaseRegisterableEngine::UnregisterEngine(TqmPickyKeyEngine::StaticClass());
    }

    // The sequential index is there already as number 0, so the four added here become 1 to 4 in
    // the order of the calls. The tests use these numbers. With aPickyName, index 3 fails for ids
    // 666 and 667, after indexes 0 to 2 have had their turn.
    void Create(bool aPickyName = false)
    {
        NewDictionary();
        Fields()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"name", u"", qmtNullString, 20, 0, false);
        Fields()->AddField(u"code", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"score", u"", qmtInt32, 0, 0, false);

        TqmBaseIndicesDescriptor* indices = fDict->IndicesDescriptor();
        Comp(indices->AddIndex(u"ById", 0, idNone))->Add(0);
        TqmCompKeyDescriptor* score = Comp(indices->AddIndex(u"ByScore", 0, idAll));
        score->Add(3);
        // The filter works on a byte offset and not a field number, so the field must have been
        // added before this.
        score->SetFilter(qmNew<TqmPositiveFilterDescriptor>(Fields()->FieldDescriptor(3)->Offset()));
        Comp(indices->AddIndex(u"ByName", 0, idAll, u"",
                               aPickyName ? TqmPickyKeyDescriptor::StaticClass() : nullptr))
            ->Add(1);
        Comp(indices->AddIndex(u"ByCode", 0, idNone))->Add(2);
        CreateTable();
    }
    // The cast is unchecked; it also holds for the picky descriptor, which derives from the
    // compound one.
    static TqmCompKeyDescriptor* Comp(TqmIndexDescriptor* aIndex)
    {
        return static_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor());
    }
    TRecord Rec(int32_t aId, const std::string& aName, int32_t aCode, int32_t aScore) const
    {
        TRecord r(RecordLength());
        Fields()->InitRecord(r.data());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aId));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(aName));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 2, Variant(aCode));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 3, Variant(aScore));
        return r;
    }
    // Thirty records added without their keys, with their references, for a bulk builder to index.
    std::vector<std::pair<int64_t, TRecord>> AddThirtyUnindexed(TqmBaseTransaction* aTrans)
    {
        // The scores run 0, 1, 2, -1 and repeat, so the conditional index takes 15 of the 30
        // records. The names go round three letters and give duplicates; the codes 101 to 130 are
        // unique.
        std::vector<std::pair<int64_t, TRecord>> added;
        for (int32_t i = 1; i <= 30; ++i)
        {
            TRecord r = Rec(i, std::string(1, char('a' + i % 3)), 100 + i, i % 4 - 1);
            int64_t ref = 0;
            fRecords->AddRecord(aTrans, ref, r.data());
            added.emplace_back(ref, r);
        }
        return added;
    }
    // A record added with its keys; the record goes again when its keys are refused.
    uint32_t Insert(TqmBaseTransaction* aTrans, const TRecord& aRecord, int64_t* aRef = nullptr)
    {
        TRecord copy = aRecord;
        int64_t ref = 0;
        fRecords->AddRecord(aTrans, ref, copy.data());
        const uint32_t result = fIndices->InsertKeys(aTrans, ref, copy.data(), nullptr);
        // The key engine undoes only its own work. The record was added first to get its reference
        // number, so it has to be removed here.
        if (result != 0) fRecords->DeleteRecord(aTrans, ref);
        // Handed out even after a refusal: the error message names this number.
        if (aRef) *aRef = ref;
        return result;
    }
    uint32_t Update(TqmBaseTransaction* aTrans, int64_t aRef, const TRecord& aRecord)
    {
        TRecord old(RecordLength()), copy = aRecord;
        // The old keys are found from the stored image, so it is read before anything changes.
        fRecords->ReadRecord(aTrans, aRef, old.data());
        const uint32_t result = fIndices->UpdateKeys(aTrans, aRef, old.data(), aRef, copy.data(), nullptr);
        // The record is written only after all indexes took the change. A refusal or an exception
        // leaves it as it was.
        if (result == 0) fRecords->UpdateRecord(aTrans, aRef, copy.data(), nullptr);
        return result;
    }
    // Every index's keys with their reference numbers, in index order.
    std::vector<std::vector<int64_t>> Snapshot(TqmBaseTransaction* aTrans)
    {
        // Holds only reference numbers, in key order, and not the key bytes. Reading through the
        // transaction shows its changes before they are committed.
        std::vector<std::vector<int64_t>> all;
        for (int32_t i = 0; i < fIndices->IndexCount(); ++i)
        {
            TqmBaseIndexEngine* index = fIndices->biseGetIndex(i);
            Owned<TqmBaseIndexPath> path(index->CreateIndexPath());
            all.emplace_back();
            index->Iterate(
                aTrans, path.get(), nullptr,
                [&](void*, int64_t aRefNr, PqmByteArray)
                {
                    all.back().push_back(aRefNr);
                    return kirContinue;
                },
                {}, nullptr, {}, {}, nullptr, nullptr);
        }
        return all;
    }
};

TEST_F(IndicesEngineTest, KeysFollowEveryInsertUpdateAndDelete)
{
    Create();
    ASSERT_EQ(fIndices->IndexCount(), 5);
    EXPECT_EQ(fIndices->RecordEngine(), fRecords.get());
    std::mt19937 random(8);
    std::vector<int64_t> refs;
    // Supplies ids and codes. At most 150 steps keep it below 152, so insert codes from 1001 and
    // update codes from 5001 never meet, and the unique indexes have no reason to refuse.
    int32_t next = 1;
    const int rounds = 25;
    for (int round = 0; round < rounds; ++round)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int step = 0; step < 6; ++step)
                {
                    const uint32_t op = random() % 3;
                    // Gives -2 to 2. Two of the five values are positive, so updates also move
                    // records into and out of the conditional index.
                    const int32_t score = int32_t(random() % 5) - 2;
                    const std::string name(1, char('a' + random() % 4));
                    if (op == 0 || refs.empty())
                    {
                        int64_t ref = 0;
                        ASSERT_EQ(Insert(t, Rec(next, name, 1000 + next, score), &ref), 0u);
                        ++next;
                        refs.push_back(ref);
                    }
                    else
                    {
                        const size_t pick = random() % refs.size();
                        TRecord old(RecordLength());
                        fRecords->ReadRecord(t, refs[pick], old.data());
                        if (op == 1)
                        {
                            ASSERT_EQ(fIndices->DeleteKeys(t, refs[pick], old.data(), nullptr), 0u);
                            fRecords->DeleteRecord(t, refs[pick]);
                            refs.erase(refs.begin() + long(pick));
                        }
                        else
                        {
                            // An update keeps the id, so the ById key stays the same while the
                            // code always changes.
                            int32_t id;
                            std::memcpy(&id, old.data(), 4);
                            ASSERT_EQ(Update(t, refs[pick], Rec(id, name, 5000 + next++, score)), 0u);
                        }
                    }
                    ASSERT_EQ(IndexesMatchRecords(t), u"");
                }
            });
    }
    // The same check on the reopened table shows that the indexes were stored and not only right
    // in memory.
    Reopen();
    EXPECT_EQ(IndexesMatchRecords(), u"");
    // A record left out by the condition has no key in that index.
    uint32_t keys = 0, records = 0;
    fIndices->biseGetIndex(2)->GetKeyCount(nullptr, keys);
    fRecords->GetRecordCount(nullptr, records);
    // Equality would mean the condition had left nothing out, and the conditional index had not
    // been tested.
    EXPECT_LT(keys, records);
}

TEST_F(IndicesEngineTest, AViolationUndoesTheEarlierIndexesAndNamesTheKey)
{
    Create();
    int64_t first = 0, second = 0;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            ASSERT_EQ(Insert(t, Rec(1, "ann", 100, 5), &first), 0u);
            ASSERT_EQ(Insert(t, Rec(2, "bob", 200, -1), &second), 0u);
        });
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            const auto before = Snapshot(t);
            // Index 4 (code) refuses: indexes 0 to 3 are exactly as before.
            int64_t ref = 0;
            EXPECT_EQ(Insert(t, Rec(3, "cy", 100, 7), &ref), 9729u);
            // Built from the code alone, yet its message names the file, index, key and record:
            // the refused call left these details behind for it.
            EqmBaseException raised(9729);
            for (const std::u16string& line : std::vector<std::u16string>{
                     u"Key violation.", u"\r\nOperation: Insert", u"\r\nFile: \"" + fAccess->fiName() + u"\"",
                     u"\r\nIndex: \"ByCode\"", u"\r\nKey: 100", u"\r\nRefNr: " + IntToStr(ref)})
                EXPECT_TRUE(test::Contains(raised.Message(), line)) << Utf16ToUtf8(raised.Message());
            EXPECT_EQ(raised.ErrorCode(), 9729u);
            EXPECT_EQ(Snapshot(t), before);
            // A refusal that was undone in full leaves the transaction fit to commit; only the key
            // that could not be added is lost.
            EXPECT_EQ(t->CheckState(), 0u);
            // A record the condition leaves out of index 2 (score not positive): the violation at index 4
            // does not look for its key there and corrupts nothing.
            EXPECT_EQ(Insert(t, Rec(4, "dee", 200, -3)), 9729u);
            EXPECT_EQ(Snapshot(t), before);
            EXPECT_EQ(t->CheckState(), 0u);

            // An update refused at index 1 (id) puts index 1 back; one refused at index 4 puts indexes 1
            // to 3 back.
            EXPECT_EQ(Update(t, second, Rec(1, "zed", 300, 9)), 9729u);
            EXPECT_EQ(Snapshot(t), before);
            // Id 9 is free but code 100 is not. The score goes from -1 to 9, so index 2 had gained
            // a key by then, and undoing must remove it and not just restore an old one.
            EXPECT_EQ(Update(t, second, Rec(9, "zed", 100, 9)), 9729u);
            EXPECT_EQ(Snapshot(t), before);
            EXPECT_EQ(IndexesMatchRecords(t), u"");
            EXPECT_EQ(t->CheckState(), 0u);

            // Only the reference number changes: every index deletes and inserts the key.
            TRecord record(RecordLength());
            fRecords->ReadRecord(t, first, record.data());
            // The score of this record is 5, so it has a key in all five indexes. The record
            // itself is not moved, which leaves records and indexes apart; this transaction is
            // therefore not committed.
            ASSERT_EQ(fIndices->UpdateKeys(t, first, record.data(), first + 1000, record.data(), nullptr),
                      0u);
            for (const auto& keys : Snapshot(t))
                if (!keys.empty())
                {
                    EXPECT_EQ(std::count(keys.begin(), keys.end(), first + 1000), 1);
                }
            // To a reference number index 0 holds already: index 0 refuses and keeps its old key.
            const auto moved = Snapshot(t);
            // The second record holds this reference number in index 0, so the first index already
            // refuses and nothing later is touched.
            EXPECT_EQ(fIndices->UpdateKeys(t, first + 1000, record.data(), second, record.data(), nullptr),
                      9729u);
            EXPECT_EQ(Snapshot(t), moved);
            EXPECT_EQ(t->CheckState(), 0u);
        },
        false);

    // A key that is not there cannot be deleted: the transaction can then only be rolled back.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TRecord ghost = Rec(77, "ghost", 777, 1);
            // The reference number is real but id 77 has no key. Unlike a refused insert, a
            // missing key means that index and record disagree, so the transaction is marked
            // corrupted.
            EXPECT_EQ(fIndices->DeleteKeys(t, first, ghost.data(), nullptr), 9729u);
            EXPECT_EQ(t->CheckState(), 15443u);
        },
        false);
    // After the rollback the keys moved and deleted above are back where they were.
    EXPECT_EQ(IndexesMatchRecords(), u"");
}

TEST_F(IndicesEngineTest, AKeyThatCannotBeBuiltLeavesTheIndexesAsTheRecord)
{
    Create(true);
    int64_t ref = 0;
    InTrans([&](TqmBaseTransaction* t) { ASSERT_EQ(Insert(t, Rec(1, "ann", 100, 5), &ref), 0u); });
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            const auto before = Snapshot(t);
            // Index 2 cannot build the new key after index 1 changed: index 1 is put back.
            EXPECT_EQ(Update(t, ref, Rec(666, "bea", 100, 5)), 9986u);
            EXPECT_EQ(Snapshot(t), before);
            EXPECT_EQ(t->CheckState(), 0u);
            // An exception must undo as much as a returned code does, and still reach the caller.
            EXPECT_THROW(Update(t, ref, Rec(667, "bea", 100, 5)), EqmBaseKeyEngineException);
            EXPECT_EQ(Snapshot(t), before);
            EXPECT_EQ(t->CheckState(), 0u);
            // The same on insert: what index 0 and 1 took is taken back.
            EXPECT_EQ(Insert(t, Rec(666, "x", 1, 1)), 9986u);
            EXPECT_EQ(Snapshot(t), before);
            int64_t thrown = 0;
            TRecord raising = Rec(667, "x", 1, 1);
            // Added directly and not through Insert, so that the raising call stands alone. The
            // record stays behind without keys, which does no harm as the transaction is not
            // committed.
            fRecords->AddRecord(t, thrown, raising.data());
            EXPECT_THROW(fIndices->InsertKeys(t, thrown, raising.data(), nullptr), EqmBaseKeyEngineException);
            EXPECT_EQ(Snapshot(t), before);
            EXPECT_EQ(t->CheckState(), 0u);
        },
        false);
}

TEST_F(IndicesEngineTest, IndexesAreAddedAndRemovedWithTheirHeaderEntries)
{
    Create();
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            for (int32_t i = 1; i <= 9; ++i)
                ASSERT_EQ(Insert(t, Rec(i, "n", i * 10, i)), 0u);
        });
    // Counts without a transaction, so it is meant for use after a commit.
    auto keyCount = [&](int32_t aIndex)
    {
        uint32_t count = 0;
        fIndices->biseGetIndex(aIndex)->GetKeyCount(nullptr, count);
        return count;
    };
    // Kept to show later that the same handler object moves along with its index and is not made
    // anew.
    TqmBookmarkHandler* codeHandler = fIndices->biseGetIndex(4)->BookmarkHandler();
    // The dictionary is read-only while the table uses it and must be released before indexes are
    // added to or removed from its descriptor.
    fDict->ForceOffReadOnly();
    // The descriptor must already hold the new index as its last one.
    ExpectCode(15425, [&] { InTrans([&](TqmBaseTransaction* t) { fIndices->AddIndex(t, 5); }, false); });
    // The descriptor still lists the index, so removing it from the engine alone is refused.
    ExpectCode(15425, [&] { InTrans([&](TqmBaseTransaction* t) { fIndices->RemoveIndex(t, 1); }, false); });
    // Index 1 removed: indexes 2 to 4 become 1 to 3, their handlers with them, their keys kept.
    fDict->IndicesDescriptor()->RemoveIndex(1);
    InTrans([&](TqmBaseTransaction* t) { fIndices->RemoveIndex(t, 1); });
    ASSERT_EQ(fIndices->IndexCount(), 4);
    EXPECT_EQ(fIndices->biseGetIndex(3)->IndexName(), u"ByCode");
    EXPECT_EQ(fIndices->biseGetIndex(3)->IndexNumber(), 3);
    EXPECT_EQ(codeHandler, fIndices->biseGetIndex(3)->BookmarkHandler());
    EXPECT_EQ(codeHandler->IndexID(), 3);
    EXPECT_EQ(keyCount(2), 9u);
    EXPECT_EQ(keyCount(3), 9u);
    // A new index at the end, filled by its bulk builder.
    Comp(fDict->IndicesDescriptor()->AddIndex(u"ById2", 0, idNone))->Add(0);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // Added and filled in one transaction, so no other reader meets the index without its
            // keys.
            fIndices->AddIndex(t, 4);
            Owned<TqmBaseBulkBuilder> builder(fIndices->biseGetIndex(4)->CreateBulkBuilder(t));
            TRecord buffer(RecordLength());
            uint8_t* target = buffer.data();
            int64_t last = 0;
            fRecords->Iterate(
                t, last, &target,
                [&](void*, int64_t aRefNr, uint8_t*)
                {
                    EXPECT_EQ(builder->InsertKey(aRefNr, buffer.data(), t), 0u);
                    return rirContinue;
                },
                nullptr, nullptr);
            // The builder may hold keys back until this call, so the index is complete only after
            // it.
            ASSERT_EQ(builder->Finalize(t), 0u);
        });
    EXPECT_EQ(keyCount(4), 9u);
    EXPECT_EQ(IndexesMatchRecords(), u"");
    // Written with the table, the changed dictionary opens with the header entries as they moved.
    Owned<TqmBaseStreamEngine> streams(
        TqmBaseStreamEngine::CreateEngine(fDict.get(), fAccess.get(), nullptr));
    // Without this the table would still carry the dictionary from its creation, and Reopen would
    // find the old list of indexes.
    InTrans([&](TqmBaseTransaction* t) { fDict->WriteToFile(streams.get(), t, qmEngineVersion); });
    // The stream engine was made from the dictionary and file access that Reopen replaces, so it
    // has to go first.
    streams.reset();
    Reopen();
    ASSERT_EQ(fIndices->IndexCount(), 5);
    EXPECT_EQ(keyCount(1), 9u);
    EXPECT_EQ(IndexesMatchRecords(), u"");
}

TEST_F(IndicesEngineTest, BulkBuildersFillEmptyIndexesOnly)
{
    Create();
    std::vector<std::pair<int64_t, TRecord>> added;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            added = AddThirtyUnindexed(t);
            // One builder takes a record and passes it to the builders of all indexes.
            Owned<TqmBaseBulkBuilder> hub(fIndices->CreateBulkBuilder(t));
            ASSERT_NE(dynamic_cast<TqmBulkBuilderHub*>(hub.get()), nullptr);
            for (const auto& [ref, r] : added)
                ASSERT_EQ(hub->InsertKey(ref, r.data(), t), 0u);
            ASSERT_EQ(hub->Finalize(t), 0u);
        });
    EXPECT_EQ(IndexesMatchRecords(), u"");
    // The indexes now hold keys, and a bulk builder needs empty ones; it is refused when it is
    // created, before any key is offered.
    InTrans([&](TqmBaseTransaction* t)
            { ExpectCode(15511, [&] { Owned<TqmBaseBulkBuilder>(fIndices->CreateBulkBuilder(t)); }); },
            false);
    // The key-by-key builder: a key refused marks the transaction corrupted.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TqmBaseIndexEngine* code = fIndices->biseGetIndex(4);
            // Empties the index within this transaction so that the builder may start on it.
            code->DeleteAllKeys(t);
            TqmDefaultIndexBulkBuilder builder(t, code);
            EXPECT_EQ(builder.InsertKey(added[0].first, added[0].second.data(), t), 0u);
            // The same image under another reference number repeats code 101 in a unique index. A
            // bulk build does not undo a refused key as InsertKeys does, so the transaction
            // becomes corrupted.
            EXPECT_EQ(builder.InsertKey(added[1].first, added[0].second.data(), t), 9729u);
            EXPECT_EQ(t->CheckState(), 15443u);
        },
        false);
}

TEST_F(IndicesEngineTest, AHubCompletingIndexByIndexCallsBackOnceEachIsWhole)
{
    Create();
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            const std::vector<std::pair<int64_t, TRecord>> added = AddThirtyUnindexed(t);
            Owned<TqmBaseBulkBuilder> hub(fIndices->CreateBulkBuilder(t));
            for (const auto& [ref, r] : added)
                ASSERT_EQ(hub->InsertKey(ref, r.data(), t), 0u);
            // Each call: the key count of every index at that moment.
            std::vector<std::vector<uint32_t>> calls;
            // Counts through the transaction, since nothing is committed while the callback runs.
            auto counts = [&]
            {
                std::vector<uint32_t> now;
                for (int32_t i = 0; i < fIndices->IndexCount(); ++i)
                {
                    uint32_t count = 0;
                    fIndices->biseGetIndex(i)->GetKeyCount(t, count);
                    now.push_back(count);
                }
                return now;
            };
            // Taken after all keys were handed over but before any index was completed; a later
            // index must still show this count.
            const std::vector<uint32_t> before = counts();
            ASSERT_EQ(hub->FinalizeEach(t, [&] { calls.push_back(counts()); }), 0u);
            const std::vector<uint32_t> after = counts();
            ASSERT_EQ(calls.size(), after.size());
            // Call n comes when indexes 0 .. n hold their keys and the later ones not yet.
            for (size_t call = 0; call < calls.size(); ++call)
                for (size_t i = 0; i < after.size(); ++i)
                    EXPECT_EQ(calls[call][i], i <= call ? after[i] : before[i])
                        << "call " << call << ", index " << i;
        });
    EXPECT_EQ(IndexesMatchRecords(), u"");
}

TEST_F(IndicesEngineTest, PathsKeepTheirPlaceStateAndBookmarks)
{
    Create();
    int64_t ref = 0;
    InTrans([&](TqmBaseTransaction* t) { ASSERT_EQ(Insert(t, Rec(5, "eve", 50, 1), &ref), 0u); });
    TqmBaseIndexEngine* byName = fIndices->biseGetIndex(3);
    Owned<TqmBaseIndexPath> path(byName->CreateIndexPath());
    struct Case
    {
        std::function<void(TqmBaseIndexPath*)> set;
        uint32_t state;
    };
    TRecord record = Rec(5, "eve", 50, 1);
    // The same path goes through all cases, so each setter must also replace what the one before
    // it left. Clear and SetToCrackAfter end in the same state although one of them starts from a
    // record.
    for (const Case& c :
         std::vector<Case>{{[](TqmBaseIndexPath* p) { p->SetToBof(); }, 8705},
                           {[](TqmBaseIndexPath* p) { p->SetToEof(); }, 8706},
                           {[](TqmBaseIndexPath* p) { p->Clear(); }, 8709},
                           {[&](TqmBaseIndexPath* p) { p->SetToRecord(record.data(), ref); }, 0},
                           {[&](TqmBaseIndexPath* p)
                            {
                                // Deleted describes a place the path already has, so it is put on
                                // the record first.
                                p->SetToRecord(record.data(), ref);
                                p->SetToDeleted();
                            },
                            8708},
                           {[&](TqmBaseIndexPath* p)
                            {
                                p->SetToRecord(record.data(), ref);
                                p->SetToCrackAfter();
                            },
                            8709}})
    {
        c.set(path.get());
        EXPECT_EQ(path->CheckCurrentState(), c.state);
    }
    // Placed on its record by reference number alone, a path finds its key when it is validated.
    path->SetToRecord(nullptr, ref);
    EXPECT_TRUE(path->IsOnKey());
    EXPECT_FALSE(path->KeyValid);
    // Builds the missing key from the record that the reference number leads to. Moving on needs
    // the key, because the index is ordered by it.
    byName->ValidateIndexPath(nullptr, path.get());
    EXPECT_TRUE(path->KeyValid);
    // The table has one record, so the first step forward fails and leaves the path at the end.
    EXPECT_TRUE(byName->NextKey(nullptr, path.get(), nullptr) == false && path->IsEof());
    path->SetToRecord(record.data(), ref);
    Owned<TqmBaseIndexPath> copy(path->Duplicate());
    EXPECT_EQ(copy->ClassType(), path->ClassType());
    // The copy carries position, key and validity, so it can be used without validating it again.
    EXPECT_EQ(copy->RefNr, ref);
    EXPECT_TRUE(copy->KeyValid);
    EXPECT_EQ(std::memcmp(copy->Key, path->Key, byName->KeyEngine()->KeyLength()), 0);
    Owned<TqmBaseIndexPath> other(fIndices->biseGetIndex(1)->CreateIndexPath());
    // A path belongs to its index: a ByName key means nothing in ById, so the assignment raises
    // instead of copying bytes.
    EXPECT_THROW(other->Assign(path.get()), EConvertError);
    // Bookmarks: too small a buffer, then a round trip.
    std::vector<uint8_t> mark(path->BookmarkSize());
    // One byte too few is refused by return code, and the full size then succeeds.
    EXPECT_EQ(path->GetBookmark(mark.data(), uint32_t(mark.size()) - 1), 9986u);
    ASSERT_EQ(path->GetBookmark(mark.data(), uint32_t(mark.size())), 0u);
    Variant value;
    ASSERT_EQ(path->BookmarkAsVariant(mark.data(), uint32_t(mark.size()), value), 0u);
    EXPECT_EQ(value.AsString(), u"eve");
    // The ById path recognises that the bookmark was made by another index and refuses it.
    EXPECT_EQ(other->SetToBookmark(mark.data(), uint32_t(mark.size())), 10021u);
    // Without index: the order by reference number.
    Owned<TqmBaseIndexPath> standalone(TqmBaseIndexPath::CreateStandalone());
    EXPECT_EQ(standalone->BookmarkSize(), 24u);
    // Without an index there is no key to find, so the reference number is the whole position and
    // also the value read back from the bookmark.
    standalone->SetToRecord(nullptr, ref);
    std::vector<uint8_t> plain(24);
    ASSERT_EQ(standalone->GetBookmark(plain.data(), 24), 0u);
    ASSERT_EQ(standalone->BookmarkAsVariant(plain.data(), 24, value), 0u);
    EXPECT_EQ(value.AsInt64(), ref);
    auto info = qmCreateExceptionDataContainer(u"Path");
    path->WriteInfo(info.get());
    EXPECT_TRUE(test::Contains(info->ToString(), u"ippOnKey")) << Utf16ToUtf8(info->ToString());
}

} // namespace
} // namespace qm
