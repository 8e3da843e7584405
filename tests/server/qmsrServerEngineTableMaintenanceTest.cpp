// Table maintenance through server cursors and the database: the physical sort through the merge sort
// engine on real run tables, named streams with reserved names hidden, indexes added to and dropped from
// tables with records, structure changes refused inside the caller's transaction, table renames, and
// duplicated cursors.

#include "server/ServerTestSupport.h"
#include "storage/RecordTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllStreams.h"
#include "platform/StringList.h"
#include "server/qmsrServerEngineSortRuns.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"
#include "storage/qmsrMergeSortEngine.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace qm::test
{
namespace
{

using Dict = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;

Dict NewDictionary()
{
    return Dict(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
}

class TableMaintenanceTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fSession = OpenSession(u"maintainer", 20000);
        fDb = OpenDatabase(fSession, u"/db/");
    }

    // key (Int32), seq (Int32) and filler bytes: exactly 100-byte records.
    static Dict RecordDictionary()
    {
        for (int32_t fill = 1;; ++fill)
        {
            Dict dict = NewDictionary();
            dict->FieldsDescriptor()->AddField(u"key", u"", qmtInt32, 0, 0, false);
            dict->FieldsDescriptor()->AddField(u"seq", u"", qmtInt32, 0, 0, false);
            dict->FieldsDescriptor()->AddField(u"fill", u"", qmtByteArray, fill, 0, false);
            if (dict->FieldsDescriptor()->RecordLength() >= 100) return dict;
        }
    }
    static TqmIndexDescriptor* AddIndex(TqmDataDictionary* aDict, const std::u16string& aName, int32_t aField,
                                        TqmIndexDups aDups = idAll)
    {
        TqmIndexDescriptor* index = aDict->EnsureIndicesDescriptor()->AddIndex(
            aName, 0, aDups, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(aField);
        return index;
    }
    static void Set(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aKey, int32_t aSeq)
    {
        aCursor->RecordBufferClear(aRecord);
        aCursor->SetFieldByIndexAsVariant(aRecord, 0, Variant(aKey));
        aCursor->SetFieldByIndexAsVariant(aRecord, 1, Variant(aSeq));
    }
    static std::pair<int32_t, int32_t> Get(TqmAbstractCursor* aCursor, PqmByteArray aRecord)
    {
        return {int32_t(aCursor->GetFieldByIndexAsVariant(aRecord, 0).AsInt64()),
                int32_t(aCursor->GetFieldByIndexAsVariant(aRecord, 1).AsInt64())};
    }
    static std::vector<std::pair<int32_t, int32_t>> ReadAll(TqmAbstractCursor* aCursor, PqmByteArray aRecord)
    {
        std::vector<std::pair<int32_t, int32_t>> all;
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        while (aCursor->RecordGetNext(qmltNoLock, aRecord) == 0)
            all.push_back(Get(aCursor, aRecord));
        return all;
    }
    TqmAbstractCursor* Open(const std::u16string& aName, TqmOpenMode aMode = omReadWrite)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(fDb->CursorOpen(cursor, aName, u"", aMode, smShared, 20000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        return cursor;
    }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDb = nullptr;
};

// More than five runs of 100-byte records on real run tables: one intermediate merge (seven run tables
// in all), key order with equal keys together, every record once.
TEST_F(TableMaintenanceTest, SortingMoreThanFiveRunsGoesThroughAnIntermediateMerge)
{
    Dict dict = RecordDictionary();
    ASSERT_EQ(dict->FieldsDescriptor()->RecordLength(), 100);
    TqmIndexDescriptor* index = AddIndex(dict.get(), u"ByKey", 0);
    const int32_t count = 9362 * 6 + 50;
    std::mt19937 random(TestSeed(3));
    std::multiset<int32_t> keys;
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    {
        TqmServerSortRunStore runs(fDb);
        {
            auto* engine = qmNew<TqmMergeSortEngine>(&runs, dict.get(), index);
            auto* scratch = static_cast<TqmServerTableCursor*>(fDb->sadCreateResultSet(dict.get(), 0));
            PqmByteArray record = scratch->RecordBufferAlloc();
            for (int32_t i = 0; i < count; ++i)
            {
                const int32_t key = int32_t(random() % 5000);
                keys.insert(key);
                Set(scratch, record, key, i);
                ASSERT_EQ(engine->Put(record), 0u);
            }
            EXPECT_EQ(runs.RunTablesMade(), 6) << "six full buffers";
            std::vector<int32_t> seen;
            std::vector<bool> seqs(size_t(count), false);
            while (engine->Get(record) == 0)
            {
                auto [key, seq] = Get(scratch, record);
                seen.push_back(key);
                EXPECT_FALSE(seqs[size_t(seq)]);
                seqs[size_t(seq)] = true;
            }
            EXPECT_EQ(runs.RunTablesMade(), 8) << "the last run and one intermediate merge";
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), keys.begin(), keys.end()));
            scratch->RecordBufferFree(record);
            qmFree(scratch);
            qmFree(engine);
        }
    }
    ASSERT_EQ(fDb->TransactionCommit(), 0u);
}

// An unnamed table cannot be reached once its last cursor closes: it goes then, even inside a
// transaction that read and changed it (at two levels), and the transaction's other work commits or
// rolls back as before.
TEST_F(TableMaintenanceTest, AnUnnamedTableGoesWithItsLastCursorInsideATransaction)
{
    Dict dict = RecordDictionary();
    ASSERT_EQ(fDb->TableBuild(false, u"kept", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* kept = Open(u"kept");
    PqmByteArray record = kept->RecordBufferAlloc();
    const int32_t before = OpenTables(fDb->Folder());
    ASSERT_GT(before, 0);
    for (const bool commit : {true, false})
    {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        Set(kept, record, commit ? 1 : 2, 0);
        ASSERT_EQ(kept->RecordInsert(qmltNoLock, record), 0u);
        for (int32_t i = 0; i < 30; ++i)
        {
            TqmAbstractCursor* scratch = fDb->sadCreateResultSet(dict.get(), 0);
            Set(scratch, record, i, i);
            ASSERT_EQ(scratch->RecordInsert(qmltNoLock, record), 0u);
            EXPECT_EQ(ReadAll(scratch, record).size(), 1u);
            // A change in a nested level: the table's link moves up a level, or is upgraded there.
            ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
            Set(scratch, record, i, i + 1);
            ASSERT_EQ(scratch->RecordInsert(qmltNoLock, record), 0u);
            if (i % 3 == 0)
            {
                ASSERT_EQ(fDb->TransactionCommit(), 0u);
            }
            qmFree(scratch);
            EXPECT_EQ(OpenTables(fDb->Folder()), before) << i;
            if (i % 3 == 1)
            {
                ASSERT_EQ(fDb->TransactionCommit(), 0u);
            }
            if (i % 3 == 2)
            {
                ASSERT_EQ(fDb->TransactionRollback(), 0u);
            }
        }
        ASSERT_EQ(commit ? fDb->TransactionCommit() : fDb->TransactionRollback(), 0u);
        EXPECT_EQ(OpenTables(fDb->Folder()), before);
    }
    EXPECT_EQ(ReadAll(kept, record), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
    kept->RecordBufferFree(record);
    qmFree(kept);
}

// The physical sort of a result set rewrites it in key order; a table that fits one buffer and one that
// makes a few runs come out the same way.
TEST_F(TableMaintenanceTest, PhysicalSortOfAResultSet)
{
    for (int32_t count : {500, 9362 * 3 + 1})
    {
        SCOPED_TRACE(count);
        Dict dict = RecordDictionary();
        auto* cursor = static_cast<TqmServerTableCursor*>(fDb->sadCreateResultSet(dict.get(), 0));
        PqmByteArray record = cursor->RecordBufferAlloc();
        std::mt19937 random(TestSeed(11));
        std::vector<std::pair<int32_t, int32_t>> expected;
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        for (int32_t i = 0; i < count; ++i)
        {
            const int32_t key = int32_t(random() % 97);
            expected.emplace_back(key, i);
            Set(cursor, record, key, i);
            ASSERT_EQ(cursor->sbcRecordInsert(qmltNoLock, 0, record), 0u);
        }
        ASSERT_EQ(fDb->TransactionCommit(), 0u);
        Dict order = NewDictionary();
        order->Assign(dict.get());
        TqmIndexDescriptor* index = AddIndex(order.get(), u"ByKey", 0);
        ASSERT_EQ(cursor->stcSortRecords(index), 0u) << Utf16ToUtf8(LastMessage());
        std::vector<std::pair<int32_t, int32_t>> got = ReadAll(cursor, record);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(
            std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; }));
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }
}

TEST_F(TableMaintenanceTest, NamedStreamsHideReservedNames)
{
    Dict dict = RecordDictionary();
    ASSERT_EQ(fDb->TableBuild(false, u"s", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(u"s");
    TqmMemoryStream data;
    data.Write("hello", 5);
    data.SetPosition(0);
    ASSERT_EQ(cursor->TableStreamWrite(u"Notes", data), 0u) << Utf16ToUtf8(LastMessage());
    TStringList names;
    ASSERT_EQ(cursor->TableStreamGetList(names), 0u);
    ASSERT_EQ(names.Count(), 1) << "the table's name and dictionary streams stay hidden";
    EXPECT_EQ(names.Strings(0), u"Notes");
    TqmMemoryStream back;
    ASSERT_EQ(cursor->TableStreamRead(u"Notes", back), 0u);
    EXPECT_EQ(back.Size(), 5);
    for (const char16_t* name : {u"$TableName", u"DICT", u"dict", u"", u"bad name "})
    {
        TqmMemoryStream any;
        EXPECT_EQ(cursor->TableStreamRead(name, any), 10068u) << Utf16ToUtf8(name);
        EXPECT_EQ(cursor->TableStreamWrite(name, data), 10068u);
        EXPECT_EQ(cursor->TableStreamDelete(name), 10068u);
    }
    ASSERT_EQ(cursor->TableStreamDelete(u"Notes"), 0u);
    ASSERT_EQ(cursor->TableStreamGetList(names), 0u);
    EXPECT_EQ(names.Count(), 0);
    TqmAbstractCursor* reader = Open(u"s", omReadOnly);
    EXPECT_EQ(reader->TableStreamWrite(u"Notes", data), 10763u);
}

// Indexes added to a table that holds records take their keys at once; dropping them leaves the table
// in natural order once none is left.
TEST_F(TableMaintenanceTest, AddAndDropIndexesThroughTheDatabase)
{
    Dict dict = RecordDictionary();
    ASSERT_EQ(fDb->TableBuild(false, u"t", u"", dict.get(), tsPersistent, false), 0u);
    {
        TqmAbstractCursor* cursor = Open(u"t");
        PqmByteArray record = cursor->RecordBufferAlloc();
        for (int32_t i = 0; i < 300; ++i)
        {
            Set(cursor, record, (i * 37) % 300, i);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }
    Dict spec = NewDictionary();
    spec->Assign(dict.get());
    TqmIndexDescriptor* byKey = AddIndex(spec.get(), u"ByKey", 0, idNone);
    ASSERT_EQ(fDb->TableAddIndex(u"t", u"", byKey, true), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(fDb->TableAddIndex(u"t", u"", byKey, false), 10027u) << "the name is taken";
    TqmIndexDescriptor* bySeq = AddIndex(spec.get(), u"BySeq", 1);
    ASSERT_EQ(fDb->TableAddIndex(u"t", u"", bySeq, false), 0u);

    TqmAbstractCursor* cursor = Open(u"t");
    PqmByteArray record = cursor->RecordBufferAlloc();
    int32_t current = -1;
    ASSERT_EQ(cursor->GetIndexID(current), 0u);
    auto keys = ReadAll(cursor, record);
    ASSERT_EQ(keys.size(), 300u);
    for (int32_t i = 0; i < 300; ++i)
        ASSERT_EQ(keys[size_t(i)].first, i) << "the new default index orders by key";
    Set(cursor, record, 42, 999);
    EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), 9729u) << "the unique index holds every old key";
    qmFree(cursor);

    EXPECT_EQ(fDb->TableDropIndex(u"t", u"", u"NoSuch", -1), 9997u);
    ASSERT_EQ(fDb->TableDropIndex(u"t", u"", u"ByKey", -1), 0u) << Utf16ToUtf8(LastMessage());
    cursor = Open(u"t");
    ASSERT_EQ(cursor->SwitchToIndex(u"BySeq", -1, false), 0u);
    EXPECT_EQ(ReadAll(cursor, record).size(), 300u);
    EXPECT_EQ(cursor->SwitchToIndex(u"ByKey", -1, false), 9997u);
    Set(cursor, record, 42, 1000);
    EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << "no unique index any more";
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

// The open table keeps its indexes and fields in memory, where a rollback of the caller's transaction
// would not take a change back: a structure change through the database is refused while the caller's
// transaction runs, at any level, and the transaction goes on unharmed. Cursors on the open table and
// on the reopened one see the table as it was (index list, lookups, unique keys, records); outside a
// transaction each change goes through.
TEST_F(TableMaintenanceTest, StructureChangesWaitForTheCallersTransaction)
{
    ZeroRunCompressor compressor;
    qmRegisterCompressor(9, &compressor, u"ZeroRuns");
    struct TUnregister
    {
        ~TUnregister() { qmRegisterCompressor(9, nullptr, u""); }
    } unregister;
    // Versioned records, so that a field can be added.
    Dict dict = RecordDictionary();
    dict->FieldsDescriptor()->SetOriginalFieldCount(dict->FieldsDescriptor()->FieldCount());
    auto* heap = static_cast<TqmHeapRecordDescriptor*>(
        dict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    heap->SetRecordEngine(u"VariableVersioned");
    TqmBaseRecordCompressionDescriptor* compression = heap->AddRecordCompressionDescriptor();
    compression->SetRecordCompressionEngine(u"Compressor");
    compression->SetCompressType(9);
    AddIndex(dict.get(), u"BySeq", 1, idNone);
    ASSERT_EQ(fDb->TableBuild(false, u"t", u"", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    std::set<std::pair<int32_t, int32_t>> stored;
    {
        TqmAbstractCursor* cursor = Open(u"t");
        PqmByteArray record = cursor->RecordBufferAlloc();
        for (int32_t i = 0; i < 50; ++i)
        {
            Set(cursor, record, (i * 37) % 50, i);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
            stored.insert({(i * 37) % 50, i});
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }
    Dict spec = NewDictionary();
    spec->Assign(dict.get());
    TqmIndexDescriptor* byKey = AddIndex(spec.get(), u"ByKey", 0, idNone);
    TqmFieldDescriptor* extra = spec->FieldsDescriptor()->AddField(u"extra", u"", qmtInt32, 0, 0, false);

    // The heap record engine brings its own index, ahead of BySeq.
    std::vector<std::u16string> indexes;
    for (int32_t i = 0; i < dict->IndicesDescriptor()->IndexCount(); ++i)
        indexes.push_back(dict->IndicesDescriptor()->IndexDescriptor(i)->Name());
    ASSERT_EQ(indexes.back(), u"BySeq");
    int32_t fieldCount = 3;
    // The table as the model has it, through a cursor on the open table, then on the reopened one.
    const auto expectTable = [&]
    {
        for (bool reopened : {false, true})
        {
            SCOPED_TRACE(reopened ? "reopened" : "open table");
            if (reopened)
            {
                ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
            }
            TqmAbstractCursor* cursor = Open(u"t");
            ASSERT_NE(cursor, nullptr);
            PqmByteArray record = cursor->RecordBufferAlloc();
            TqmMainIndicesDescriptor* described = cursor->TableDescriptor()->IndicesDescriptor();
            std::vector<std::u16string> names;
            for (int32_t i = 0; described && i < described->IndexCount(); ++i)
                names.push_back(described->IndexDescriptor(i)->Name());
            EXPECT_EQ(names, indexes);
            EXPECT_EQ(cursor->TableDescriptor()->FieldsDescriptor()->FieldCount(), fieldCount);
            ASSERT_EQ(cursor->SwitchToIndex(u"", -1, false), 0u);
            auto all = ReadAll(cursor, record);
            EXPECT_EQ(std::set(all.begin(), all.end()), stored);
            EXPECT_EQ(all.size(), stored.size());
            for (const auto& [name, field] : {std::pair(u"ByKey", 0), std::pair(u"BySeq", 1)})
            {
                SCOPED_TRACE(Utf16ToUtf8(name));
                const bool present = std::find(indexes.begin(), indexes.end(), name) != indexes.end();
                ASSERT_EQ(cursor->SwitchToIndex(name, -1, false), present ? 0u : 9997u);
                if (!present) continue;
                auto ordered = ReadAll(cursor, record);
                EXPECT_EQ(ordered.size(), stored.size());
                EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(),
                                           [&](auto& a, auto& b)
                                           { return field == 0 ? a.first < b.first : a.second < b.second; }));
                // A lookup finds the stored record, and the unique index refuses its key again.
                const auto [key, seq] = *stored.rbegin();
                PqmByteArray search = cursor->RecordBufferAlloc();
                Set(cursor, search, key, seq);
                EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, search, record, true, true), 0u);
                EXPECT_EQ(Get(cursor, record), std::pair(key, seq));
                Set(cursor, search, field == 0 ? key : 9000, field == 1 ? seq : 9000);
                EXPECT_EQ(cursor->RecordInsert(qmltNoLock, search), 9729u);
                cursor->RecordBufferFree(search);
            }
            cursor->RecordBufferFree(record);
            qmFree(cursor);
            if (HasFatalFailure()) return;
        }
    };

    struct TCase
    {
        const char* Name;
        std::function<uint32_t()> Change;
    };
    const TCase cases[] = {
        {"add index", [&] { return fDb->TableAddIndex(u"t", u"", byKey, true); }},
        {"drop index", [&] { return fDb->TableDropIndex(u"t", u"", u"BySeq", -1); }},
        {"add field", [&] { return fDb->TableAddField(u"t", u"", extra); }},
    };
    int32_t next = 100;
    for (const TCase& change : cases)
        for (bool nested : {false, true})
            for (bool commit : {false, true})
            {
                SCOPED_TRACE(std::string(change.Name) + (nested ? ", nested" : "") +
                             (commit ? ", committed" : ", rolled back"));
                // Records inserted in the level of the call, before and after it, and (nested) one in
                // the level around it; no cursor stays open over the call, which needs the table to
                // itself.
                std::set<std::pair<int32_t, int32_t>> outer, atCall;
                const auto insert = [&](std::set<std::pair<int32_t, int32_t>>& aInto)
                {
                    TqmAbstractCursor* cursor = Open(u"t");
                    PqmByteArray record = cursor->RecordBufferAlloc();
                    Set(cursor, record, next, next);
                    EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
                    aInto.insert({next, next});
                    ++next;
                    cursor->RecordBufferFree(record);
                    qmFree(cursor);
                };
                ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
                if (nested)
                {
                    insert(outer);
                    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
                }
                insert(atCall);
                EXPECT_EQ(change.Change(), 10256u);
                insert(atCall);
                ASSERT_EQ(commit ? fDb->TransactionCommit() : fDb->TransactionRollback(), 0u)
                    << Utf16ToUtf8(LastMessage());
                if (nested)
                {
                    ASSERT_EQ(fDb->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
                }
                stored.insert(outer.begin(), outer.end());
                if (commit) stored.insert(atCall.begin(), atCall.end());
                expectTable();
                if (HasFatalFailure()) return;
            }

    // Outside a transaction each change goes through.
    ASSERT_EQ(fDb->TableAddIndex(u"t", u"", byKey, true), 0u) << Utf16ToUtf8(LastMessage());
    indexes.push_back(u"ByKey");
    expectTable();
    ASSERT_EQ(fDb->TableDropIndex(u"t", u"", u"BySeq", -1), 0u) << Utf16ToUtf8(LastMessage());
    indexes.erase(std::find(indexes.begin(), indexes.end(), u"BySeq"));
    expectTable();
    ASSERT_EQ(fDb->TableAddField(u"t", u"", extra), 0u) << Utf16ToUtf8(LastMessage());
    fieldCount = 4;
    expectTable();
}

TEST_F(TableMaintenanceTest, RenameMovesEveryFileAndTheStoredName)
{
    Dict dict = RecordDictionary();
    ASSERT_EQ(fDb->TableBuild(false, u"old", u"", dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(fDb->TableBuild(false, u"other", u"", dict.get(), tsPersistent, false), 0u);
    {
        TqmAbstractCursor* cursor = Open(u"old");
        PqmByteArray record = cursor->RecordBufferAlloc();
        Set(cursor, record, 7, 1);
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        EXPECT_EQ(fDb->TableRename(u"old", u"new", u""), 10031u) << "an open table stays";
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }
    EXPECT_EQ(fDb->TableRename(u"old", u"other", u""), 13060u);
    EXPECT_EQ(fDb->TableRename(u"old", u"", u""), 10039u);
    EXPECT_EQ(fDb->TableRename(u"", u"x", u""), 10024u);
    ASSERT_EQ(fDb->TableRename(u"old", u"new", u""), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_FALSE(fFs.FileExists(u"/db/old.qm1"));
    EXPECT_TRUE(fFs.FileExists(u"/db/new.qm1"));
    bool exists = true;
    ASSERT_EQ(fDb->TableExists(u"old", u"", exists, false), 0u);
    EXPECT_FALSE(exists);
    TqmAbstractCursor* cursor = Open(u"new");
    PqmByteArray record = cursor->RecordBufferAlloc();
    EXPECT_EQ(ReadAll(cursor, record).size(), 1u);
    auto* table = static_cast<TqmServerTableCursor*>(cursor);
    TqmMemoryStream stored;
    ASSERT_EQ(table->sbcTableStreamRead(u"$TableName", stored, true), 0u);
    stored.SetPosition(0);
    TqmReader reader(stored);
    EXPECT_EQ(reader.ReadString(), u"new");
    cursor->RecordBufferFree(record);
    qmFree(cursor);

    // A global temporary table is renamed in memory only.
    ASSERT_EQ(fDb->TableBuild(false, u"<temp>", u"", dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(fDb->TableRename(u"<temp>", u"<moved>", u""), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(fDb->TableExists(u"<moved>", u"", exists, false), 0u);
    EXPECT_TRUE(exists);
}

// Reduced case: the committed steps record of an empty of a table of two files cannot be written. The
// empty answered an error but left its work files "$EMPTY$t" and a prepared record beside the table until
// the folder's next open; another change of the folder then wrote over the record, and the files stayed.
TEST_F(TableMaintenanceTest, AnEmptyWhoseCommitFailedLeavesOnlyTheTable)
{
    Dict dict = RecordDictionary();
    dict->FilesDescriptor()->AddFile(u"qmx", qmbs4k, u"");
    ASSERT_EQ(fDb->TableBuild(false, u"t", u"", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    auto files = [&]
    {
        std::vector<std::u16string> names;
        for (const FileInfo& entry : fFs.ListDirectory(u"/db/"))
            if (entry.Name != qmFolderFileName) names.push_back(entry.Name);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::u16string> table = {u"t.qm1", u"t.qmx"};
    ASSERT_EQ(files(), table);
    // The prepared record goes through the same file beside the record: the second write is the commit's.
    for (FileOp op : {FileOp::Open, FileOp::Write, FileOp::Rename})
    {
        SCOPED_TRACE(int(op));
        {
            TqmAbstractCursor* cursor = Open(u"t");
            PqmByteArray record = cursor->RecordBufferAlloc();
            Set(cursor, record, 7, 1);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
            cursor->RecordBufferFree(record);
            qmFree(cursor);
        }
        fFs.AddFault(FaultRule{op, u"qmSteps.n$3.tmp", 1, false, EIO});
        EXPECT_NE(fDb->TableEmpty(u"t", u""), 0u);
        fFs.ClearFaults();
        EXPECT_EQ(files(), table) << "left beside the table";
        TqmAbstractCursor* cursor = Open(u"t");
        PqmByteArray record = cursor->RecordBufferAlloc();
        EXPECT_EQ(ReadAll(cursor, record).size(), 1u);
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        EXPECT_EQ(fDb->TableEmpty(u"t", u""), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(files(), table);
    }
}

// The password of an enciphered table changes through a cursor and through the database: afterwards
// the old password opens nothing and the new one opens the same records, in the running engine and
// after the table was closed; a change rolled back leaves the old password.
TEST_F(TableMaintenanceTest, PasswordChangesOfAnEncipheredTable)
{
    Dict dict = RecordDictionary();
    dict->EncryptionEngine = qmBlowfishRC4EngineName;
    ASSERT_EQ(fDb->TableBuild(false, u"secret", u"first", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    std::vector<std::pair<int32_t, int32_t>> stored;
    const auto open = [&](const std::u16string& aPassword, TqmAbstractCursor*& aCursor)
    { return fDb->CursorOpen(aCursor, u"secret", aPassword, omReadWrite, smShared, 20000, false); };
    // Opens with aGood and reads the records; aBad opens nothing; both again once the table was closed.
    const auto expectPassword = [&](const std::u16string& aGood, const std::u16string& aBad)
    {
        for (bool closed : {false, true})
        {
            SCOPED_TRACE(closed ? "after closing the table" : "in the running engine");
            if (closed)
            {
                ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
            }
            TqmAbstractCursor* cursor = nullptr;
            EXPECT_NE(open(aBad, cursor), 0u) << Utf16ToUtf8(aBad);
            EXPECT_EQ(cursor, nullptr);
            ASSERT_EQ(open(aGood, cursor), 0u) << Utf16ToUtf8(aGood) << ": " << Utf16ToUtf8(LastMessage());
            PqmByteArray record = cursor->RecordBufferAlloc();
            EXPECT_EQ(ReadAll(cursor, record), stored);
            cursor->RecordBufferFree(record);
            qmFree(cursor);
        }
    };

    TqmAbstractCursor* cursor = nullptr;
    ASSERT_EQ(open(u"first", cursor), 0u) << Utf16ToUtf8(LastMessage());
    PqmByteArray record = cursor->RecordBufferAlloc();
    for (int32_t i = 0; i < 300; ++i)
    {
        Set(cursor, record, i * 7 % 300, i);
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    stored = ReadAll(cursor, record);
    ASSERT_EQ(stored.size(), 300u);
    ASSERT_EQ(cursor->ChangePassword(u"second"), 0u) << Utf16ToUtf8(LastMessage());
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    expectPassword(u"second", u"first");

    EXPECT_NE(fDb->TableChangePassword(u"secret", u"first", u"third"), 0u) << "the old password is checked";
    ASSERT_EQ(fDb->TableChangePassword(u"secret", u"second", u"third"), 0u) << Utf16ToUtf8(LastMessage());
    expectPassword(u"third", u"second");

    // Rolled back, through a cursor and through the database.
    ASSERT_EQ(open(u"third", cursor), 0u);
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    ASSERT_EQ(cursor->ChangePassword(u"fourth"), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(fDb->TransactionRollback(), 0u);
    qmFree(cursor);
    expectPassword(u"third", u"fourth");
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    ASSERT_EQ(fDb->TableChangePassword(u"secret", u"third", u"fifth"), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(fDb->TransactionRollback(), 0u);
    expectPassword(u"third", u"fifth");

    // A level inside the change that rolls back leaves the change.
    ASSERT_EQ(open(u"third", cursor), 0u);
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    ASSERT_EQ(cursor->ChangePassword(u"sixth"), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    ASSERT_EQ(fDb->TransactionRollback(), 0u);
    ASSERT_EQ(fDb->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
    qmFree(cursor);
    expectPassword(u"sixth", u"third");

    // A table without a cipher has no password to change.
    ASSERT_EQ(fDb->TableBuild(false, u"plain", u"", RecordDictionary().get(), tsPersistent, false), 0u);
    EXPECT_EQ(fDb->TableChangePassword(u"plain", u"", u"x"), 12289u);
}

// The bulk builder of a cursor's table fills every index of an empty table inside the running
// transaction, as a restructure loads its target: records added past the indexes come out in each
// index's order and later changes find the indexes whole; a table with keys gets no builder (15511);
// a duplicate in a unique index fails the load, which the rollback takes back whole.
TEST_F(TableMaintenanceTest, BulkBuilderFillsTheIndexesOfAnEmptyTable)
{
    Dict dict = RecordDictionary();
    AddIndex(dict.get(), u"ByKey", 0, idNone);
    AddIndex(dict.get(), u"BySeq", 1);
    ASSERT_EQ(fDb->TableBuild(false, u"bulk", u"", dict.get(), tsPersistent, false), 0u);
    auto* cursor = static_cast<TqmServerTableCursor*>(Open(u"bulk"));
    PqmByteArray record = cursor->RecordBufferAlloc();
    // aKeys (seq: position mod 7) added through a builder in one transaction, committed when the load
    // succeeds and rolled back otherwise; the load's result.
    const auto load = [&](const std::vector<int32_t>& aKeys) -> uint32_t
    {
        EXPECT_EQ(fDb->TransactionStart(false, false), 0u);
        uint32_t result = cursor->sbcBeginContentLock(true, false);
        if (result != 0) return result;
        TqmBaseBulkBuilder* builder = nullptr;
        result = cursor->stcCreateBulkBuilder(builder);
        try
        {
            TqmBaseTransaction* trans = cursor->GetActiveTrans();
            for (size_t i = 0; result == 0 && i < aKeys.size(); ++i)
            {
                Set(cursor, record, aKeys[i], int32_t(i % 7));
                cursor->Table()->sbtInitRecRev(record);
                int64_t refNr = 0;
                cursor->Table()->RecordEngine()->AddRecord(trans, refNr, record);
                result = builder->InsertKey(refNr, record, trans);
            }
            if (result == 0) result = builder->Finalize(trans);
        }
        catch (const EqmBaseException& e)
        {
            result = e.ErrorCode();
        }
        qmFree(builder);
        cursor->sbcEndContentLock();
        EXPECT_EQ(result == 0 ? fDb->TransactionCommit() : fDb->TransactionRollback(), 0u);
        return result;
    };
    const auto inOrder = [&](const std::u16string& aIndex)
    {
        EXPECT_EQ(cursor->SwitchToIndex(aIndex, -1, false), 0u) << Utf16ToUtf8(aIndex);
        return ReadAll(cursor, record);
    };

    const int32_t count = 3000;
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < count; ++i)
        keys.push_back(i * 7919 % count);
    ASSERT_EQ(load(keys), 0u) << Utf16ToUtf8(LastMessage());
    std::vector<std::pair<int32_t, int32_t>> byKey = inOrder(u"ByKey");
    ASSERT_EQ(byKey.size(), size_t(count));
    for (int32_t i = 0; i < count; ++i)
        EXPECT_EQ(byKey[size_t(i)].first, i);
    std::vector<std::pair<int32_t, int32_t>> bySeq = inOrder(u"BySeq");
    ASSERT_EQ(bySeq.size(), size_t(count));
    EXPECT_TRUE(
        std::is_sorted(bySeq.begin(), bySeq.end(), [](auto a, auto b) { return a.second < b.second; }));

    // The indexes take ordinary changes after the load.
    Set(cursor, record, 5, 1);
    EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), 9729u) << "the unique index knows key 5";
    Set(cursor, record, count, -1);
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(inOrder(u"ByKey").back(), std::make_pair(count, -1));
    EXPECT_EQ(inOrder(u"BySeq").front(), std::make_pair(count, -1));

    EXPECT_EQ(load({count + 1}), 15511u) << "only empty indexes are built in bulk";
    EXPECT_EQ(inOrder(u"ByKey").size(), size_t(count + 1));

    // A duplicate in the unique index: nothing of the load stays.
    ASSERT_EQ(fDb->TableBuild(false, u"dups", u"", dict.get(), tsPersistent, false), 0u);
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    cursor = static_cast<TqmServerTableCursor*>(Open(u"dups"));
    record = cursor->RecordBufferAlloc();
    keys.push_back(keys[10]);
    EXPECT_EQ(load(keys), 9729u);
    EXPECT_TRUE(inOrder(u"ByKey").empty());
    EXPECT_TRUE(inOrder(u"BySeq").empty());
    EXPECT_TRUE(inOrder(u"").empty());
    keys.pop_back();
    EXPECT_EQ(load(keys), 0u) << "the rolled-back load left the indexes empty";
    EXPECT_EQ(inOrder(u"ByKey").size(), size_t(count));
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

// A duplicate starts where its source stands, in the same index and range, with the same filter.
bool OddSeq(void*, const void* aRecord)
{
    int32_t seq;
    std::memcpy(&seq, static_cast<const uint8_t*>(aRecord) + 4, 4);
    return seq % 2 == 1;
}

TEST_F(TableMaintenanceTest, DuplicateKeepsPositionRangeAndFilter)
{
    // Keys in another order than the records are stored; seq numbers the records in that order.
    auto keyOf = [](int32_t aSeq) { return aSeq * 37 % 100; };
    struct Case
    {
        const char* Label;
        // A named table, else an unnamed result set (its copies are made on the table itself).
        bool Named;
        // The source's index, its default one (ByKey, the first) or the stored order ("").
        const char16_t* Index;
    };
    const Case cases[] = {
        {"named table, by key", true, u"ByKey"},
        {"named table, stored order", true, u""},
        {"result set, by key", false, u"ByKey"},
        {"result set, stored order", false, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Label);
        Dict dict = RecordDictionary();
        AddIndex(dict.get(), u"ByKey", 0);
        TqmAbstractCursor* cursor = nullptr;
        if (c.Named)
        {
            ASSERT_EQ(fDb->TableBuild(false, u"d", u"", dict.get(), tsPersistent, false), 0u);
            cursor = Open(u"d");
        }
        else
            cursor = fDb->sadCreateResultSet(dict.get(), 0);
        ASSERT_TRUE(cursor);
        PqmByteArray record = cursor->RecordBufferAlloc();
        for (int32_t i = 0; i < 100; ++i)
        {
            Set(cursor, record, keyOf(i), i);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        }
        const bool byKey = c.Index[0] != 0;
        ASSERT_EQ(cursor->SwitchToIndex(c.Index, -1, false), 0u);
        PqmByteArray low = cursor->RecordBufferAlloc(), high = cursor->RecordBufferAlloc();
        if (byKey)
        {
            Set(cursor, low, 20, 0);
            Set(cursor, high, 60, 0);
            ASSERT_EQ(cursor->RangeSet(1, 0, false, low, true, 1, 0, false, high, true), 0u);
        }
        TqmFilterID filter = 0;
        ASSERT_EQ(cursor->FilterAddCallback(nullptr, &OddSeq, filter), 0u);
        ASSERT_EQ(cursor->FilterActivate(filter), 0u);
        // The records the source reads, in its order.
        std::vector<int32_t> seqOfKey(100);
        for (int32_t seq = 0; seq < 100; ++seq)
            seqOfKey[size_t(keyOf(seq))] = seq;
        std::vector<int32_t> expected;
        for (int32_t i = 0; i < 100; ++i)
        {
            const int32_t seq = byKey ? seqOfKey[size_t(i)] : i;
            if (seq % 2 == 1 && (!byKey || (i >= 20 && i <= 60))) expected.push_back(keyOf(seq));
        }
        ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
        ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
        EXPECT_EQ(Get(cursor, record).first, expected[1]);
        TqmAbstractCursor* copy = nullptr;
        ASSERT_EQ(cursor->Duplicate(omReadWrite, copy), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(copy->RecordGet(qmltNoLock, record), 0u);
        EXPECT_EQ(Get(copy, record).first, expected[1]);
        std::vector<int32_t> rest;
        while (copy->RecordGetNext(qmltNoLock, record) == 0)
            rest.push_back(Get(copy, record).first);
        EXPECT_EQ(rest, std::vector<int32_t>(expected.begin() + 2, expected.end()));
        qmFree(copy);
        cursor->RecordBufferFree(low);
        cursor->RecordBufferFree(high);
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        if (c.Named)
        {
            ASSERT_EQ(fDb->TableDelete(u"d", u""), 0u) << Utf16ToUtf8(LastMessage());
        }
    }
}

// Field rename is for a result set whose only cursor is the caller; add field needs a record engine that
// can take one (none of the engines in use can).
TEST_F(TableMaintenanceTest, FieldRenameOfAResultSetAndAddFieldRefusals)
{
    Dict dict = RecordDictionary();
    auto* result = static_cast<TqmServerTableCursor*>(fDb->sadCreateResultSet(dict.get(), 0));
    EXPECT_EQ(result->sbcRenameField(5, u"x"), 9999u);
    EXPECT_EQ(result->sbcRenameField(1, u"key"), 10009u);
    ASSERT_EQ(result->sbcRenameField(1, u"sequence"), 0u);
    EXPECT_EQ(result->TableDescriptor()->FieldsDescriptor()->GetFieldFromName(u"sequence"), 1);
    qmFree(result);
    ASSERT_EQ(fDb->TableBuild(false, u"f", u"", dict.get(), tsPersistent, false), 0u);
    auto* table = static_cast<TqmServerTableCursor*>(Open(u"f"));
    EXPECT_EQ(table->sbcRenameField(1, u"other"), 12289u) << "only unnamed result sets";
    qmFree(table);
    Dict more = NewDictionary();
    more->Assign(dict.get());
    TqmFieldDescriptor* field = more->FieldsDescriptor()->AddField(u"extra", u"", qmtInt32, 0, 0, false);
    EXPECT_EQ(fDb->TableAddField(u"f", u"", field), 12289u);
    EXPECT_EQ(fDb->TableAddField(u"", u"", field), 10024u);
}

// Salvage of records for the recovery task: a record goes to the recovered table when it can, else to
// the failed one.
TEST_F(TableMaintenanceTest, RecoverRecordGoesToTheRecoveredOrTheFailedTable)
{
    Dict dict = RecordDictionary();
    AddIndex(dict.get(), u"ByKey", 0, idNone);
    ASSERT_EQ(fDb->TableBuild(false, u"src", u"", dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(fDb->TableBuild(false, u"rec", u"", dict.get(), tsPersistent, false), 0u);
    Dict plain = RecordDictionary();
    ASSERT_EQ(fDb->TableBuild(false, u"bad", u"", plain.get(), tsPersistent, false), 0u);
    auto* source = static_cast<TqmServerTableCursor*>(Open(u"src"));
    TqmRecoverRecordContext context;
    context.RecoveredCursor = static_cast<TqmServerTableCursor*>(Open(u"rec"));
    context.FailedCursor = static_cast<TqmServerTableCursor*>(Open(u"bad"));
    PqmByteArray record = source->RecordBufferAlloc();
    context.Record = record;
    const std::pair<int32_t, bool> records[] = {{1, false}, {2, false}, {1, true}, {3, false}};
    for (auto [key, notRecovered] : records)
    {
        Set(source, record, key, key * 10);
        EXPECT_EQ(source->stcRecoverRecord(context), notRecovered) << key;
        EXPECT_EQ(context.Result == 0, !notRecovered);
        EXPECT_EQ(context.Level, 1);
    }
    PqmByteArray buffer = context.RecoveredCursor->RecordBufferAlloc();
    EXPECT_EQ(ReadAll(context.RecoveredCursor, buffer).size(), 3u);
    EXPECT_EQ(ReadAll(context.FailedCursor, buffer).size(), 1u) << "the second key 1 broke the unique index";
    context.RecoveredCursor->RecordBufferFree(buffer);
    source->RecordBufferFree(record);
}

// A power cut at every sync point of a rename of a two-file table: after the folder opens again the
// table is there under the old name or the new one, whole, never under neither or both.
class RenameCrashTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartEngineUnits(); }
    static void TearDownTestSuite() { qmStopEngineUnits(); }

    void Start()
    {
        fDb = StartFolderEngine(fEngine, 5000);
        ASSERT_NE(fDb, nullptr);
    }
    void Stop() { StopFolderEngine(fEngine); }
    void Prepare(TestFileSystem& aFs)
    {
        aFs.CreateDirectory(u"/db/");
        Start();
        ASSERT_EQ(BuildTwoFileTable(fDb, u"a", 20), 0u) << Utf16ToUtf8(LastMessage());
    }
    int32_t Records(const std::u16string& aName) { return RecordsOf(fDb, aName); }

    TqmServerEngine* fEngine = nullptr;
    TqmServerDatabase* fDb = nullptr;
};

TEST_F(RenameCrashTest, PowerCutAtEverySyncPointLeavesTheTableUnderOneName)
{
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        bool counting = false;
        HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
        ScopedDefaultFileSystem scope(hooked);
        Prepare(fs);
        counting = true;
        ASSERT_EQ(fDb->TableRename(u"a", u"b", u""), 0u) << Utf16ToUtf8(LastMessage());
        counting = false;
        EXPECT_EQ(Records(u"b"), 20);
        Stop();
        EXPECT_TRUE(fs.FileExists(u"/db/b.dat"));
        EXPECT_FALSE(fs.FileExists(u"/db/a.dat"));
    }
    ASSERT_GT(syncs, 1u);
    int olds = 0, news = 0;
    for (uint64_t cut = 1; cut <= syncs; ++cut)
    {
        SCOPED_TRACE(cut);
        TestFileSystem fs;
        bool armed = false;
        HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cut));
        ScopedDefaultFileSystem scope(hooked);
        Prepare(fs);
        armed = true;
        fDb->TableRename(u"a", u"b", u"");
        armed = false;
        Stop();
        fs.Revive();
        Start();
        const int32_t a = Records(u"a"), b = Records(u"b");
        if (a == 20 && b == -1)
            ++olds;
        else if (b == 20 && a == -1)
            ++news;
        else
            ADD_FAILURE() << "old " << a << ", new " << b;
        Stop();
    }
    EXPECT_GT(olds + news, 0);
}

} // namespace
} // namespace qm::test
