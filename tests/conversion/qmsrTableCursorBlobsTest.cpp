// BLOBs of a nested table through server table cursors with the caching and the pass-through handler:
// the Variant path, batch reads and batch inserts, edits that are cancelled or posted, copies with each
// BLOB copy mode, deletes with a filter, power cuts during a BLOB commit, and reads that meet another
// session's rewrite.

#include "server/ServerTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "conversion/qmsrBlobHandlerCaching.h"
#include "conversion/qmsrConversionUnits.h"
#include "conversion/qmsrFieldMapperCursor.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllStreams.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmseBlobEngineBase.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qm::test
{
namespace
{

using Bytes = std::vector<uint8_t>;

constexpr int32_t cId = 0, cMemo = 1, cImage = 2;

Bytes Pattern(size_t aSize, uint32_t aSeed)
{
    Bytes bytes(aSize);
    std::mt19937 random(aSeed);
    for (auto& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// Table "docs" (id, title) with the nested table "docs:pages" (id, memo, image), in folder /db/.
class TableCursorBlobsTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartConversionUnits(); }
    static void TearDownTestSuite() { qmStopConversionUnits(); }

    void SetUp() override
    {
        fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
        fFs.CreateDirectory(u"/tmp/");
        fFs.CreateDirectory(u"/db/");
        StartEngine();
        Build(u"docs");
    }
    void TearDown() override
    {
        StopEngine();
        fScope.reset();
    }

    void StartEngine(int32_t aClientVersion = 0)
    {
        fEngine = qmNew<TqmServerEngine>(nullptr);
        fEngine->SetMaxRAM(16);
        fEngine->SetTempStoreSize(0);
        fEngine->Open();
        TqmAbstractSession* session = nullptr;
        if (aClientVersion)
            ASSERT_EQ(fEngine->SessionOpenEx(session, u"blobs", u"", u"test", 20000, aClientVersion), 0u);
        else
            ASSERT_EQ(fEngine->SessionOpen(session, u"blobs", u"", u"test", 20000), 0u);
        TqmAbstractDatabase* db = nullptr;
        ASSERT_EQ(session->DatabaseOpen(db, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0), 0u);
        fDb = static_cast<TqmServerDatabase*>(db);
    }
    void StopEngine()
    {
        for (auto& [cursor, record] : fCursors)
        {
            cursor->RecordBufferFree(record);
            qmFree(cursor);
        }
        fCursors.clear();
        try
        {
            qmFreeAndNil(fEngine);
        }
        catch (...)
        {
            fEngine = nullptr;
        }
    }
    static Owned<TqmDataDictionary> Dictionary()
    {
        Owned<TqmDataDictionary> dict(qmNew<TqmDataDictionary>());
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"title", u"", qmtNullString, 20, 0, false);
        TqmNestedTableDescriptor* pages = dict->TablesDescriptor()->AddTable(u"pages");
        pages->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        pages->FieldsDescriptor()->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
        pages->FieldsDescriptor()->AddField(u"image", u"", qmtBlobGraphic, 0, 0, false);
        pages->AddRecordDescriptor();
        pages->AddBlobDescriptor();
        return dict;
    }
    void Build(const std::u16string& aName)
    {
        auto dict = Dictionary();
        ASSERT_EQ(fDb->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
    }
    // A cursor on the pages of aTable and a record buffer for it; freed with the engine.
    std::pair<TqmServerTableCursor*, PqmByteArray> Open(const std::u16string& aTable = u"docs",
                                                        TqmAbstractDatabase* aDb = nullptr)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ((aDb ? aDb : fDb)
                      ->CursorOpen(cursor, aTable + u":pages", u"", omReadWrite, smShared, 20000, false),
                  0u)
            << Utf16ToUtf8(LastMessage());
        if (!cursor) return {nullptr, nullptr};
        fCursors.emplace_back(cursor, cursor->RecordBufferAlloc());
        return {static_cast<TqmServerTableCursor*>(cursor), fCursors.back().second};
    }
    static void Fill(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aId,
                     const std::u16string& aMemo, const Bytes& aImage)
    {
        aCursor->RecordBufferClear(aRecord);
        aCursor->SetFieldByIndexAsVariant(aRecord, cId, Variant(aId));
        aCursor->SetFieldByIndexAsVariant(aRecord, cMemo, aMemo.empty() ? Variant::Null() : Variant(aMemo));
        aCursor->SetFieldByIndexAsVariant(aRecord, cImage,
                                          aImage.empty() ? Variant::Null() : Variant(aImage));
    }
    static Bytes Image(TqmAbstractCursor* aCursor, PqmByteArray aRecord)
    {
        const Variant v = aCursor->GetFieldByIndexAsVariant(aRecord, cImage);
        return v.IsEmptyOrNull() ? Bytes() : v.AsBytes();
    }
    static std::u16string Memo(TqmAbstractCursor* aCursor, PqmByteArray aRecord)
    {
        const Variant v = aCursor->GetFieldByIndexAsVariant(aRecord, cMemo);
        return v.IsEmptyOrNull() ? std::u16string() : v.AsString();
    }
    static int64_t BlobNr(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aField)
    {
        TqmFieldsDescriptor* fields = aCursor->TableDescriptor()->FieldsDescriptor();
        if (fields->IsRecordFieldNull(aField, aRecord)) return 0;
        int64_t nr;
        std::memcpy(&nr, aRecord + fields->FieldDescriptor(aField)->Offset(), 8);
        return nr;
    }
    // Every page: id -> (memo, image), read through the Variant path.
    std::map<int32_t, std::pair<std::u16string, Bytes>> ReadAll(TqmAbstractCursor* aCursor,
                                                                PqmByteArray aRecord)
    {
        std::map<int32_t, std::pair<std::u16string, Bytes>> pages;
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        while (aCursor->RecordGetNext(qmltNoLock, aRecord) == 0)
            pages[int32_t(aCursor->GetFieldByIndexAsVariant(aRecord, cId).AsInt64())] = {
                Memo(aCursor, aRecord), Image(aCursor, aRecord)};
        return pages;
    }
    // The database of a session of its own, left for the engine to close.
    TqmAbstractDatabase* OpenSession()
    {
        TqmAbstractSession* session = nullptr;
        TqmAbstractDatabase* db = nullptr;
        EXPECT_EQ(fEngine->SessionOpen(session, u"blobs", u"", u"test", 20000), 0u);
        if (!session) return nullptr;
        EXPECT_EQ(session->DatabaseOpen(db, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0), 0u);
        return db;
    }
    uint32_t Count(TqmAbstractCursor* aCursor)
    {
        uint32_t count = 0;
        EXPECT_EQ(aCursor->GetRecordCount(count, false), 0u);
        return count;
    }

    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    TqmServerEngine* fEngine = nullptr;
    TqmServerDatabase* fDb = nullptr;
    std::vector<std::pair<TqmAbstractCursor*, PqmByteArray>> fCursors;
};

// A table cursor that runs a step of other sessions right after it has measured a BLOB, when it holds
// no content lock: the moment at which a reader on another thread may meet their commits.
class PausingCursor : public TqmServerTableCursor
{
  public:
    using TqmServerTableCursor::TqmServerTableCursor;
    std::function<void()> AfterLength;
    bool Paused = false;

    uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) override
    {
        const uint32_t result = TqmServerTableCursor::sbcBeginContentLock(aExclusive, aConditional);
        if (result == 0) ++fHeld;
        return result;
    }
    void sbcEndContentLock() override
    {
        if (fHeld > 0) --fHeld;
        TqmServerTableCursor::sbcEndContentLock();
    }
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override
    {
        const uint32_t result = TqmServerTableCursor::sbcBlobGetLength(aFieldNo, aBlobNr, aLength, aReadOrg);
        // Under a content lock the others' commit would wait for this thread: no step then.
        if (AfterLength && fHeld == 0)
        {
            Paused = true;
            std::exchange(AfterLength, nullptr)();
        }
        return result;
    }

  private:
    int fHeld = 0;
};

// A batch insert stream: per record its image and, for each BLOB field with bytes, the length and
// bytes (the field holding the offset of its length word).
class BatchStream
{
  public:
    explicit BatchStream(TqmAbstractCursor* aCursor) : fCursor(aCursor) { fBytes.resize(8, 0); }
    void Add(PqmByteArray aRecord, const std::vector<std::pair<int32_t, Bytes>>& aBlobs)
    {
        TqmFieldsDescriptor* fields = fCursor->TableDescriptor()->FieldsDescriptor();
        const size_t recLen = size_t(fields->RecordLength());
        const size_t lengthAt = fBytes.size();
        fBytes.resize(lengthAt + 4);
        const size_t recordAt = fBytes.size();
        fBytes.insert(fBytes.end(), aRecord, aRecord + recLen);
        for (const auto& [field, bytes] : aBlobs)
        {
            const int64_t at = int64_t(fBytes.size());
            const uint32_t length = uint32_t(bytes.size());
            fBytes.insert(fBytes.end(), reinterpret_cast<const uint8_t*>(&length),
                          reinterpret_cast<const uint8_t*>(&length) + 4);
            fBytes.insert(fBytes.end(), bytes.begin(), bytes.end());
            std::memcpy(&fBytes[recordAt + size_t(fields->FieldDescriptor(field)->Offset())], &at, 8);
            fields->SetRecordFieldNull(field, &fBytes[recordAt], false);
        }
        const uint32_t entry = uint32_t(fBytes.size() - recordAt);
        std::memcpy(&fBytes[lengthAt], &entry, 4);
        ++fCount;
        std::memcpy(&fBytes[4], &fCount, 4);
    }
    Bytes& Data() { return fBytes; }
    uint32_t Insert(TqmAbstractCursor* aCursor)
    {
        TqmMemoryStream stream;
        stream.Write(fBytes.data(), int64_t(fBytes.size()));
        return aCursor->RecordInsertBatch(&stream);
    }

  private:
    TqmAbstractCursor* fCursor;
    Bytes fBytes;
    uint32_t fCount = 0;
};

TEST_F(TableCursorBlobsTest, AMegabyteImageThroughTheVariantPathAndBatchReads)
{
    auto [cursor, record] = Open();
    ASSERT_NE(cursor, nullptr);
    const Bytes image = Pattern(1 << 20, 1);
    const std::u16string memo = u"あいう memo text";
    Fill(cursor, record, 1, memo, image);
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
    Fill(cursor, record, 2, u"", Bytes());
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);

    auto [reader, buffer] = Open();
    auto pages = ReadAll(reader, buffer);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].first, memo);
    EXPECT_TRUE(pages[1].second == image) << "the image read back differs";
    EXPECT_TRUE(pages[2].second.empty());

    // The same through a batch read with BLOBs: the image and memo bytes follow each record.
    TqmMemoryStream stream;
    ASSERT_EQ(reader->SetToBegin(), 0u);
    ASSERT_EQ(reader->RecordGetBatch(2147483647, gboBlobs, &stream, 0, true), 0u)
        << Utf16ToUtf8(LastMessage());
    const auto* base = static_cast<const uint8_t*>(stream.Memory());
    uint32_t status, count;
    std::memcpy(&status, base, 4);
    std::memcpy(&count, base + 4, 4);
    EXPECT_EQ(status, 8706u);
    ASSERT_EQ(count, 2u);
    TqmFieldsDescriptor* fields = reader->TableDescriptor()->FieldsDescriptor();
    size_t pos = 8;
    for (uint32_t e = 0; e < count; ++e)
    {
        uint32_t length;
        std::memcpy(&length, base + pos, 4);
        const uint8_t* rec = base + pos + 4;
        const int32_t id = int32_t(fields->fsdGetFieldByIndexAsVariant(rec, cId).AsInt64());
        if (id == 1)
        {
            int64_t at;
            std::memcpy(&at, rec + fields->FieldDescriptor(cImage)->Offset(), 8);
            uint32_t blobLength;
            std::memcpy(&blobLength, base + at, 4);
            ASSERT_EQ(blobLength, image.size());
            EXPECT_EQ(std::memcmp(base + at + 4, image.data(), image.size()), 0);
        }
        else
        {
            EXPECT_TRUE(fields->IsRecordFieldNull(cImage, rec));
            EXPECT_TRUE(fields->IsRecordFieldNull(cMemo, rec));
        }
        pos += 4 + length;
    }
}

// With the caching handler an edit of a stored BLOB stays with the cursor until the record is posted:
// a cancelled edit (never posted) leaves the stored BLOB, a posted one replaces it.
TEST_F(TableCursorBlobsTest, ACancelledEditKeepsTheStoredBlobAPostedOneReplacesIt)
{
    auto [editor, record] = Open();
    auto [other, otherRecord] = Open();
    const Bytes stored = Pattern(300000, 2);
    Fill(editor, record, 1, u"stored", stored);
    ASSERT_EQ(editor->RecordInsert(qmltNoLock, record), 0u);

    const Bytes edited = Pattern(200000, 3);
    auto edit = [&]
    {
        ASSERT_EQ(editor->SetToBegin(), 0u);
        ASSERT_EQ(editor->RecordGetNext(qmltNoLock, record), 0u);
        editor->SetFieldByIndexAsVariant(record, cImage, Variant(edited));
        bool modified = false;
        EXPECT_EQ(editor->BlobModified(cImage, BlobNr(editor, record, cImage), modified), 0u);
        EXPECT_TRUE(modified);
        EXPECT_TRUE(Image(editor, record) == edited) << "the editing cursor sees its change";
        TqmMemoryStream original;
        ASSERT_EQ(editor->BlobRead(cImage, BlobNr(editor, record, cImage), 0, 0xFFFFFFFF, original, true),
                  0u);
        EXPECT_EQ(size_t(original.Size()), stored.size()) << "the stored version stays readable";
        EXPECT_TRUE(ReadAll(other, otherRecord)[1].second == stored) << "others see the stored BLOB";
    };
    edit();
    // Cancelled: nothing is posted; the next read of the record brings the stored BLOB back.
    EXPECT_TRUE(ReadAll(other, otherRecord)[1].second == stored);
    edit();
    ASSERT_EQ(editor->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_TRUE(ReadAll(other, otherRecord)[1].second == edited);
    EXPECT_EQ(ReadAll(editor, record)[1].first, u"stored");
}

TEST_F(TableCursorBlobsTest, ABatchInsertOfAThousandRowsWithBlobs)
{
    auto [cursor, record] = Open();
    BatchStream batch(cursor);
    for (int32_t i = 0; i < 1000; ++i)
    {
        Fill(cursor, record, i, u"", Bytes());
        std::vector<std::pair<int32_t, Bytes>> blobs{{cImage, Pattern(size_t(100 + i * 7), uint32_t(i))}};
        // A memo of length 0 is stored as a null field.
        if (i % 7 == 0)
            blobs.emplace_back(cMemo, Bytes());
        else if (i % 3 == 0)
            blobs.emplace_back(cMemo, Bytes{'m', uint8_t('0' + i % 10)});
        batch.Add(record, blobs);
    }
    ASSERT_EQ(batch.Insert(cursor), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Count(cursor), 1000u);
    auto pages = ReadAll(cursor, record);
    ASSERT_EQ(pages.size(), 1000u);
    for (int32_t i : {0, 1, 3, 7, 21, 500, 999})
    {
        SCOPED_TRACE(i);
        EXPECT_TRUE(pages[i].second == Pattern(size_t(100 + i * 7), uint32_t(i)));
        const std::u16string memo =
            i % 7 != 0 && i % 3 == 0 ? std::u16string{u'm', char16_t(u'0' + i % 10)} : std::u16string();
        EXPECT_EQ(pages[i].first, memo);
    }
}

// Each stream is refused before anything is read into the table: the table stays empty, no BLOB is
// left behind, and the code is the parameter error.
TEST_F(TableCursorBlobsTest, MalformedBatchStreamsAreRefusedWithNothingInserted)
{
    auto [cursor, record] = Open();
    TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
    const size_t recLen = size_t(fields->RecordLength());
    const size_t imageAt = size_t(fields->FieldDescriptor(cImage)->Offset());
    // A good stream of two records with an image each; the cases spoil a copy of it.
    BatchStream good(cursor);
    for (int32_t i = 0; i < 2; ++i)
    {
        Fill(cursor, record, i, u"", Bytes());
        good.Add(record, {{cImage, Pattern(64, uint32_t(i))}});
    }
    const size_t first = 8, second = 8 + 4 + recLen + 4 + 64;
    auto put32 = [](Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put64 = [](Bytes& b, size_t at, int64_t v) { std::memcpy(&b[at], &v, 8); };
    struct Case
    {
        const char* What;
        std::function<void(Bytes&)> Spoil;
    } cases[] = {
        {"shorter than its header", [](Bytes& b) { b.resize(6); }},
        {"more entries than the stream holds", [&](Bytes& b) { put32(b, 4, 3); }},
        {"a count near 2^32", [&](Bytes& b) { put32(b, 4, 0xFFFFFFFF); }},
        {"an entry longer than the stream", [&](Bytes& b) { put32(b, second, 0x7FFFFFFF); }},
        {"an entry shorter than a record", [&](Bytes& b) { put32(b, first, uint32_t(recLen - 1)); }},
        {"a BLOB offset into the record",
         [&](Bytes& b) { put64(b, first + 4 + imageAt, int64_t(first + 4)); }},
        {"a BLOB offset in the next entry",
         [&](Bytes& b) { put64(b, first + 4 + imageAt, int64_t(second + 4 + recLen)); }},
        {"a negative BLOB offset", [&](Bytes& b) { put64(b, second + 4 + imageAt, -8); }},
        {"a BLOB offset past the stream",
         [&](Bytes& b) { put64(b, second + 4 + imageAt, int64_t(b.size() + 100)); }},
        {"a BLOB longer than its entry", [&](Bytes& b) { put32(b, second + 4 + recLen, 65); }},
        {"a truncated last entry", [](Bytes& b) { b.resize(b.size() - 1); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        BatchStream spoiled = good;
        c.Spoil(spoiled.Data());
        EXPECT_EQ(spoiled.Insert(cursor), 9986u);
        EXPECT_NE(LastMessage().find(u"batch insert stream is malformed"), std::u16string::npos)
            << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(Count(cursor), 0u);
    }
    BatchStream empty(cursor);
    EXPECT_EQ(empty.Insert(cursor), 0u) << "no entries: an empty transaction";
    BatchStream copy = good;
    ASSERT_EQ(copy.Insert(cursor), 0u) << "the good stream itself is fine";
    EXPECT_EQ(Count(cursor), 2u);
}

// CopyRecords into another table with each BLOB copy mode.
TEST_F(TableCursorBlobsTest, CopyWithFullLinkAndNoBlobs)
{
    auto [source, record] = Open();
    for (int32_t i = 0; i < 5; ++i)
    {
        Fill(source, record, i, u"memo" + IntToStr(int64_t(i)), Pattern(size_t(5000 + i), uint32_t(i)));
        ASSERT_EQ(source->RecordInsert(qmltNoLock, record), 0u);
    }
    const auto expected = ReadAll(source, record);
    for (TqmBlobCopyMode mode : {qmbcmCopyFull, qmbcmCreateLink, qmbcmNoCopy})
    {
        SCOPED_TRACE(int(mode));
        const std::u16string name = u"copy" + IntToStr(int64_t(mode));
        Build(name);
        auto [dest, destRecord] = Open(name);
        ASSERT_EQ(source->CopyRecords(dest, mode, 0), 0u) << Utf16ToUtf8(LastMessage());
        auto copied = ReadAll(dest, destRecord);
        ASSERT_EQ(copied.size(), expected.size());
        for (const auto& [id, page] : expected)
        {
            if (mode == qmbcmNoCopy)
            {
                EXPECT_TRUE(copied[id].first.empty());
                EXPECT_TRUE(copied[id].second.empty());
            }
            else
            {
                EXPECT_EQ(copied[id].first, page.first);
                EXPECT_TRUE(copied[id].second == page.second);
            }
        }
        if (mode == qmbcmCreateLink)
        {
            ASSERT_EQ(dest->SetToBegin(), 0u);
            ASSERT_EQ(dest->RecordGetNext(qmltNoLock, destRecord), 0u);
            std::u16string table;
            int64_t nr = 0;
            EXPECT_TRUE(dest->sbcBlobIsLink(cImage, BlobNr(dest, destRecord, cImage), table, nr));
            EXPECT_EQ(table, u"docs:pages");
        }
    }
    EXPECT_EQ(source->CopyRecords(source, qmbcmCopyFull, 0), 15489u);
    auto [same, sameRecord] = Open();
    EXPECT_EQ(source->CopyRecords(same, qmbcmCopyFull, 0), 15489u);
}

bool EvenId(void*, const void* aRecord)
{
    int32_t id;
    std::memcpy(&id, aRecord, 4);
    return id % 2 == 0;
}

TEST_F(TableCursorBlobsTest, DeleteWithAFilterTakesOnlyTheAcceptedRecordsAndTheirBlobs)
{
    auto [cursor, record] = Open();
    for (int32_t i = 0; i < 40; ++i)
    {
        Fill(cursor, record, i, u"", Pattern(2000, uint32_t(i)));
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    TqmFilterID filter = 0;
    ASSERT_EQ(cursor->FilterAddCallback(nullptr, &EvenId, filter), 0u);
    ASSERT_EQ(cursor->FilterActivate(filter), 0u);
    ASSERT_EQ(cursor->DeleteRecords(), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(cursor->FilterRemove(0), 0u);
    auto pages = ReadAll(cursor, record);
    ASSERT_EQ(pages.size(), 20u);
    for (const auto& [id, page] : pages)
    {
        EXPECT_EQ(id % 2, 1);
        EXPECT_TRUE(page.second == Pattern(2000, uint32_t(id)));
    }
}

// A power cut at every sync point of a BLOB change that commits once (a posted edit through the caching
// handler; a rewrite in one transaction through the pass-through handler of an older client): after
// recovery the page holds the old image or the new one, whole.
TEST_F(TableCursorBlobsTest, APowerCutDuringABlobCommitLeavesTheOldOrTheNewValue)
{
    StopEngine();
    fScope.reset();
    const Bytes before = Pattern(150000, 7), after = Pattern(90000, 8);
    for (int32_t clientVersion : {0, 19000})
    {
        SCOPED_TRACE(clientVersion);
        auto change = [&]() -> bool
        {
            auto [cursor, record] = Open();
            if (!cursor || cursor->SetToBegin() != 0 || cursor->RecordGetNext(qmltNoLock, record) != 0)
                return false;
            if (clientVersion != 0 && fDb->TransContext()->TransactionStart(false, false) != 0) return false;
            try
            {
                cursor->SetFieldByIndexAsVariant(record, cImage, Variant(after));
            }
            catch (...)
            {
                return false;
            }
            if (clientVersion == 0) return cursor->RecordModify(record, true) == 0;
            return fDb->TransContext()->TransactionCommit() == 0;
        };
        auto prepare = [&](TestFileSystem& aFs)
        {
            aFs.CreateDirectory(u"/tmp/");
            aFs.CreateDirectory(u"/db/");
            StartEngine(clientVersion);
            Build(u"docs");
            auto [cursor, record] = Open();
            Fill(cursor, record, 1, u"page", before);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        };
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            bool counting = false;
            HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
            ScopedDefaultFileSystem scope(hooked);
            prepare(fs);
            counting = true;
            ASSERT_TRUE(change());
            counting = false;
            StopEngine();
        }
        ASSERT_GT(syncs, 0u);
        int olds = 0, news = 0;
        for (uint64_t cut = 1; cut <= syncs; ++cut)
        {
            SCOPED_TRACE(cut);
            TestFileSystem fs;
            bool armed = false;
            HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cut));
            ScopedDefaultFileSystem scope(hooked);
            prepare(fs);
            armed = true;
            change();
            armed = false;
            StopEngine();
            fs.Revive();
            StartEngine(clientVersion);
            auto [reader, buffer] = Open();
            ASSERT_NE(reader, nullptr);
            auto pages = ReadAll(reader, buffer);
            ASSERT_EQ(pages.size(), 1u);
            if (pages[1].second == before)
                ++olds;
            else if (pages[1].second == after)
                ++news;
            else
                ADD_FAILURE() << "the image is neither the old nor the new one (" << pages[1].second.size()
                              << " bytes)";
            StopEngine();
        }
        EXPECT_GT(olds, 0);
    }
    fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
    StartEngine();
}

// The pass-through handler of an older client keeps no versions: reading the stored one and asking
// whether a BLOB changed are refused with their messages, and a change is seen by every cursor at once.
TEST_F(TableCursorBlobsTest, PassThroughHandlerOfAnOlderClient)
{
    StopEngine();
    StartEngine(19000);
    auto [cursor, record] = Open();
    auto [other, otherRecord] = Open();
    Fill(cursor, record, 1, u"", Pattern(1000, 1));
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    const int64_t nr = BlobNr(cursor, record, cImage);
    TqmMemoryStream stream;
    EXPECT_EQ(cursor->BlobRead(cImage, nr, 0, 10, stream, true), 12289u);
    EXPECT_EQ(LastMessage(), u"BlobRead with aReadOld = True is not supported by TqmPassthroughBlobHandler");
    bool modified = true;
    EXPECT_EQ(cursor->BlobModified(cImage, nr, modified), 12289u);
    EXPECT_EQ(LastMessage(), u"BlobModified not supported by TqmPassthroughBlobHandler");
    const Bytes changed = Pattern(10, 9);
    ASSERT_EQ(cursor->BlobWrite(cImage, nr, 0, uint32_t(changed.size()), changed.data()), 0u);
    ASSERT_EQ(cursor->BlobTruncate(cImage, nr, uint32_t(changed.size())), 0u);
    EXPECT_TRUE(ReadAll(other, otherRecord)[1].second == changed) << "no posting needed";
    // An empty BLOB that is freed goes, which the caller hears as a modified BLOB.
    int64_t empty = 0;
    ASSERT_EQ(cursor->BlobCreate(cImage, empty), 0u);
    EXPECT_EQ(cursor->BlobFree(cImage, empty), 13058u);
}

// The caching handler's reconciliation at the record hooks.
TEST_F(TableCursorBlobsTest, CachingHandlerReconcilesAtTheRecordHooks)
{
    auto [cursor, record] = Open();
    // A BLOB created and left empty is dropped when the record is inserted: the field becomes null.
    cursor->RecordBufferClear(record);
    cursor->SetFieldByIndexAsVariant(record, cId, Variant(1));
    int64_t created = 0;
    ASSERT_EQ(cursor->BlobCreate(cImage, created), 0u);
    std::memcpy(record + cursor->TableDescriptor()->FieldsDescriptor()->FieldDescriptor(cImage)->Offset(),
                &created, 8);
    cursor->TableDescriptor()->FieldsDescriptor()->SetRecordFieldNull(cImage, record, false);
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    EXPECT_TRUE(cursor->TableDescriptor()->FieldsDescriptor()->IsRecordFieldNull(cImage, record));

    // A stored BLOB truncated to nothing: the field is null after the modify and the BLOB is gone.
    cursor->SetFieldByIndexAsVariant(record, cImage, Variant(Pattern(500, 4)));
    ASSERT_EQ(cursor->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    const int64_t stored = BlobNr(cursor, record, cImage);
    ASSERT_NE(stored, 0);
    ASSERT_EQ(cursor->BlobTruncate(cImage, stored, 0), 0u);
    ASSERT_EQ(cursor->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    EXPECT_TRUE(cursor->TableDescriptor()->FieldsDescriptor()->IsRecordFieldNull(cImage, record));
    uint32_t length = 0;
    EXPECT_NE(cursor->BlobGetLength(cImage, stored, length, true), 0u) << "the stored BLOB was deleted";

    // A record posted with a BLOB the cursor deleted is refused; the refused change ran in a level of its
    // own, so what the transaction holds stays whole and the stored BLOB is still there.
    cursor->SetFieldByIndexAsVariant(record, cImage, Variant(Pattern(300, 5)));
    ASSERT_EQ(cursor->RecordModify(record, true), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    const int64_t again = BlobNr(cursor, record, cImage);
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    ASSERT_EQ(cursor->BlobDelete(cImage, again), 0u);
    EXPECT_EQ(cursor->RecordModify(record, true), 11896u);
    EXPECT_EQ(fDb->TransactionCommit(), 0u);
    auto [other, otherRecord] = Open();
    EXPECT_TRUE(ReadAll(other, otherRecord)[1].second == Pattern(300, 5));
}

// A write that starts past the end of a stored BLOB is refused alike by both handlers, naming the
// table's own BLOB and not the caching handler's copy; also once the BLOB has a cached copy.
TEST_F(TableCursorBlobsTest, AWritePastTheEndOfAStoredBlobNamesTheTable)
{
    for (int32_t clientVersion : {0, 19000})
    {
        SCOPED_TRACE(clientVersion);
        StopEngine();
        StartEngine(clientVersion);
        auto [cursor, record] = Open();
        Fill(cursor, record, 1, u"", Pattern(100, 1));
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        const int64_t nr = BlobNr(cursor, record, cImage);
        const Bytes more = Pattern(10, 2);
        for (uint32_t length : {100u, 110u})
        {
            EXPECT_EQ(cursor->BlobWrite(cImage, nr, length + 1, 10, more.data()), 9998u);
            const std::u16string message = LastMessage();
            EXPECT_NE(message.find(u"[/db/docs"), std::u16string::npos) << Utf16ToUtf8(message);
            EXPECT_NE(message.find(u", (" + IntToStr(nr) + u"), offset " + IntToStr(int64_t(length) + 1) +
                                   u", length " + IntToStr(int64_t(length)) + u"]"),
                      std::u16string::npos)
                << Utf16ToUtf8(message);
            ASSERT_EQ(cursor->BlobWrite(cImage, nr, length, 10, more.data()), 0u);
        }
    }
}

// Rolled-back edits of stored BLOBs, in transactions the user started and in nested levels, leave nothing
// of themselves in the cursor's BLOB cache: every edit after them works at once, and the table holds
// only what was committed. Enough edits stay unposted for the cache's index to grow beyond one block.
TEST_F(TableCursorBlobsTest, EditsAfterRolledBackBlobEditsWorkAtOnce)
{
    auto [cursor, record] = Open();
    constexpr int32_t cPages = 700;
    auto imageOf = [](int32_t aId, int aRound)
    { return Pattern(size_t(20 + (aId * 13 + aRound * 7) % 300), uint32_t(1000 * aRound + aId)); };
    std::map<int32_t, Bytes> committed;
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    for (int32_t id = 1; id <= cPages; ++id)
    {
        committed[id] = imageOf(id, 0);
        Fill(cursor, record, id, u"page", committed[id]);
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
    }
    ASSERT_EQ(fDb->TransactionCommit(), 0u);
    // Each round edits every page's image, then posts some of the edits (the others stay in the cache).
    // The first round posts all and commits, which leaves the cache's file with free blocks; the middle
    // rounds are taken back, the last commits.
    constexpr int cRounds = 5;
    for (int round = 1; round <= cRounds; ++round)
    {
        SCOPED_TRACE(round);
        const bool nested = round % 2 == 0, keep = round == 1 || round == cRounds;
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        if (nested)
        {
            ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        }
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        while (cursor->RecordGetNext(qmltNoLock, record) == 0)
        {
            const int32_t id = int32_t(cursor->GetFieldByIndexAsVariant(record, cId).AsInt64());
            ASSERT_NO_THROW(cursor->SetFieldByIndexAsVariant(record, cImage, Variant(imageOf(id, round))))
                << id << ": " << Utf16ToUtf8(LastMessage());
        }
        std::map<int32_t, Bytes> posted;
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        while (cursor->RecordGetNext(qmltNoLock, record) == 0)
        {
            const int32_t id = int32_t(cursor->GetFieldByIndexAsVariant(record, cId).AsInt64());
            if (round != 1 && (id + round) % 7 != 0) continue;
            ASSERT_EQ(cursor->RecordModify(record, true), 0u) << id << ": " << Utf16ToUtf8(LastMessage());
            posted[id] = imageOf(id, round);
        }
        if (keep)
        {
            ASSERT_EQ(fDb->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
            for (const auto& [id, image] : posted)
                committed[id] = image;
        }
        else
        {
            ASSERT_EQ(fDb->TransactionRollback(), 0u);
            if (nested)
            {
                ASSERT_EQ(fDb->TransactionRollback(), 0u);
            }
        }
    }
    auto [reader, buffer] = Open();
    const auto pages = ReadAll(reader, buffer);
    ASSERT_EQ(pages.size(), committed.size());
    for (const auto& [id, image] : committed)
        EXPECT_TRUE(pages.at(id).second == image) << id;
}

// A commit that fails on an I/O error at any call of the file system is taken back; what the table's
// engines held of it goes with it: the same kind of change made again then commits, without the engine
// being started anew (unless a table write failed: that file takes changes only once opened again),
// and the table holds exactly the committed changes.
TEST_F(TableCursorBlobsTest, WritesAfterACommitTakenBackOnAnIoErrorWork)
{
    TqmServerTableCursor* cursor = nullptr;
    PqmByteArray record = nullptr;
    std::tie(cursor, record) = Open();
    for (int32_t id = 1; id <= 4; ++id)
    {
        Fill(cursor, record, id, u"page " + IntToStr(int64_t(id)), Pattern(4000, uint32_t(id)));
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    // New pages with BLOBs, and the stored BLOBs rewritten larger: the commit allocates heap blocks.
    std::u16string error;
    auto changeOf = [&](int aRound) -> uint32_t
    {
        if (uint32_t result = fDb->TransactionStart(false, false)) return result;
        for (int32_t id = 1; id <= 4; ++id)
        {
            const int32_t newId = 100 * aRound + id;
            Fill(cursor, record, newId, u"new", Pattern(size_t(6000 + 3000 * id), uint32_t(newId)));
            if (uint32_t result = cursor->RecordInsert(qmltNoLock, record)) return result;
        }
        if (uint32_t result = cursor->SetToBegin()) return result;
        while (cursor->RecordGetNext(qmltNoLock, record) == 0)
        {
            const int32_t id = int32_t(cursor->GetFieldByIndexAsVariant(record, cId).AsInt64());
            if (id > 4) continue;
            cursor->SetFieldByIndexAsVariant(record, cImage,
                                             Variant(Pattern(20000, uint32_t(aRound * 10 + id))));
            if (uint32_t result = cursor->RecordModify(record, true)) return result;
        }
        return fDb->TransactionCommit();
    };
    auto change = [&](int aRound) -> uint32_t
    {
        error.clear();
        uint32_t result;
        try
        {
            result = changeOf(aRound);
        }
        catch (const EqmBaseException& e)
        {
            error = e.Message();
            return e.ErrorCode();
        }
        if (result != 0) error = LastMessage();
        return result;
    };
    auto rollBack = [&]
    {
        int32_t level = -1;
        fDb->TransContext()->TransactionGetLevel(level);
        for (; level >= 0; --level)
            fDb->TransactionRollback();
    };
    std::map<int32_t, Bytes> expected;
    for (int32_t id = 1; id <= 4; ++id)
        expected[id] = Pattern(4000, uint32_t(id));
    auto applied = [&](int aRound)
    {
        for (int32_t id = 1; id <= 4; ++id)
        {
            expected[100 * aRound + id] = Pattern(size_t(6000 + 3000 * id), uint32_t(100 * aRound + id));
            expected[id] = Pattern(20000, uint32_t(aRound * 10 + id));
        }
    };
    // The calls of one change, counted on a round that works.
    int round = 1;
    fFs.ResetCalls();
    ASSERT_EQ(change(round), 0u) << Utf16ToUtf8(error);
    applied(round);
    const uint64_t calls = fFs.Calls(FileOp::Any);
    ASSERT_GT(calls, 5u);
    int retried = 0, reopened = 0;
    for (uint64_t after = 0; after < calls; ++after)
    {
        SCOPED_TRACE(after);
        const int failing = ++round;
        fFs.AddFault({FileOp::Any, u"/db/", after, false, EIO});
        const uint32_t result = change(failing);
        fFs.ClearFaults();
        if (result == 0)
        {
            applied(failing);
            continue;
        }
        rollBack();
        const int next = ++round;
        uint32_t again = change(next);
        if (again == 0)
            ++retried;
        else
        {
            // Only a table write that failed may keep the table from taking changes.
            ASSERT_NE(error.find(u"takes no further changes"), std::u16string::npos)
                << again << ": " << Utf16ToUtf8(error);
            rollBack();
            StopEngine();
            StartEngine();
            std::tie(cursor, record) = Open();
            ++reopened;
            ASSERT_EQ(change(next), 0u) << Utf16ToUtf8(error);
        }
        // A failed commit that reached the file after all (taken up by the recovery) shows whole.
        auto [reader, buffer] = Open();
        const auto pages = ReadAll(reader, buffer);
        if (pages.count(100 * failing + 1)) applied(failing);
        applied(next);
        ASSERT_EQ(pages.size(), expected.size());
        for (const auto& [id, image] : expected)
            ASSERT_TRUE(pages.count(id) && pages.at(id).second == image) << id;
    }
    EXPECT_GT(retried, 0);
}

// A record whose BLOB cannot be read: a batch read with BLOBs ends with the error at that record (the
// records before it stay in the batch, the field is never handed out as null), and the Variant path
// raises instead of leaving a value behind.
TEST_F(TableCursorBlobsTest, AnUnreadableBlobEndsTheBatchAndRaisesOnTheVariantPath)
{
    auto [cursor, record] = Open();
    Fill(cursor, record, 1, u"fine", Pattern(100, 1));
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    // The cursor refuses a record that names no BLOB; the BLOB of a stored record is taken away
    // under it instead, straight in the table's BLOB engine.
    Fill(cursor, record, 2, u"", Pattern(100, 2));
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    const int64_t taken = BlobNr(cursor, record, cImage);
    ASSERT_NE(taken, 0);
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    cursor->Table()->BlobEngine()->DeleteBlob(
        static_cast<TqmServerTransContext*>(fDb->TransContext())->Transaction(), taken);
    ASSERT_EQ(fDb->TransactionCommit(), 0u);
    Fill(cursor, record, 3, u"after", Bytes());
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);

    TqmMemoryStream stream;
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetBatch(2147483647, gboBlobs, &stream, 0, true), 0u);
    uint32_t status, count;
    std::memcpy(&status, stream.Memory(), 4);
    std::memcpy(&count, static_cast<uint8_t*>(stream.Memory()) + 4, 4);
    EXPECT_NE(status, 0u);
    EXPECT_NE(status, 8706u);
    EXPECT_EQ(count, 1u) << "the batch ends at the record it cannot read whole";

    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    EXPECT_THROW(cursor->GetFieldByIndexAsVariant(record, cImage), EqmBaseException);
}

// Sessions driven in a fixed order on one thread: A reads a page, B rewrites the page's image and
// commits, C stores new BLOBs in the blocks the rewrite freed, then A reads the image of the record it
// holds (as a Variant, and as a BLOB mapper reads it), also with B and C in between A's length query
// and its read of the bytes. Outside a transaction A gets one whole version of the image, never the
// new bytes cut to the old length nor bytes of C's BLOBs.
TEST_F(TableCursorBlobsTest, ABlobReadAcrossAnotherSessionsRewriteIsOneWholeVersion)
{
    TqmAbstractDatabase* dbA = OpenSession();
    TqmAbstractDatabase* dbB = OpenSession();
    TqmAbstractDatabase* dbC = OpenSession();
    ASSERT_TRUE(dbA && dbB && dbC);
    struct Case
    {
        const char* What;
        size_t Before, After;
        bool BetweenLengthAndRead;
    } cases[] = {
        {"a longer image committed between the length query and the read", 3000, 40000, true},
        {"a shorter image committed between the length query and the read", 40000, 3000, true},
        {"a shorter image committed after the record was read", 40000, 600, false},
    };
    int n = 0;
    for (const Case& c : cases)
        for (bool mapper : {false, true})
        {
            SCOPED_TRACE(c.What);
            SCOPED_TRACE(mapper ? "through the mapper" : "as a Variant");
            const std::u16string table = u"race" + IntToStr(int64_t(++n));
            Build(table);
            const Bytes before = Pattern(c.Before, uint32_t(10 * n)),
                        after = Pattern(c.After, uint32_t(10 * n + 1));
            auto [writer, writerRecord] = Open(table, dbB);
            auto [other, otherRecord] = Open(table, dbC);
            ASSERT_TRUE(writer && other);
            Fill(writer, writerRecord, 1, u"page", before);
            ASSERT_EQ(writer->RecordInsert(qmltNoLock, writerRecord), 0u);

            auto* reader = qmNew<PausingCursor>(static_cast<TqmServerDatabase*>(dbA), writer->Table(), 20000,
                                                omReadWrite, smShared, true);
            fCursors.emplace_back(reader, reader->RecordBufferAlloc());
            PqmByteArray record = fCursors.back().second;
            ASSERT_EQ(reader->SetToBegin(), 0u);
            ASSERT_EQ(reader->RecordGetNext(qmltNoLock, record), 0u);

            auto rewriteAndReuse = [&]
            {
                ASSERT_EQ(writer->SetToBegin(), 0u);
                ASSERT_EQ(writer->RecordGetNext(qmltNoLock, writerRecord), 0u);
                writer->SetFieldByIndexAsVariant(writerRecord, cImage, Variant(after));
                ASSERT_EQ(writer->RecordModify(writerRecord, true), 0u) << Utf16ToUtf8(LastMessage());
                for (int32_t id = 2; id <= 12; ++id)
                {
                    Fill(other, otherRecord, id, u"", Pattern(3500, uint32_t(1000 * n + id)));
                    ASSERT_EQ(other->RecordInsert(qmltNoLock, otherRecord), 0u);
                }
            };
            if (c.BetweenLengthAndRead)
                reader->AfterLength = rewriteAndReuse;
            else
                rewriteAndReuse();
            Bytes image;
            if (mapper)
            {
                std::string bytes;
                ASSERT_EQ(qmMapperBlobRead(reader, cImage, BlobNr(reader, record, cImage), 0xFFFFFFFF, bytes),
                          0u);
                image.assign(bytes.begin(), bytes.end());
            }
            else
                image = Image(reader, record);
            EXPECT_EQ(reader->Paused, c.BetweenLengthAndRead);
            EXPECT_TRUE(image == after || image == before)
                << image.size() << " bytes, neither the " << before.size() << " before nor the "
                << after.size() << " after";
            EXPECT_TRUE(Image(reader, record) == after);
        }
}

TEST_F(TableCursorBlobsTest, SessionsOnSeveralThreadsWriteChangeAndReadBlobsOfOneTable)
{
    // Each session adds pages with BLOBs, rewrites some of them and reads the table through while the
    // others do the same: every page read carries the memo and image of its number.
    constexpr int cThreads = 4;
    const int rounds = Rounds("QM_BLOB_THREAD_ROUNDS", 12);
    auto memoOf = [](int32_t aId, int aVersion) { return u"page " + IntToStr(int64_t(aId * 10 + aVersion)); };
    auto imageOf = [](int32_t aId, int aVersion) {
        return Pattern(size_t(500 + (aId * 7919 + aVersion * 104729) % 30000), uint32_t(aId * 10 + aVersion));
    };
    std::mutex modelLock;
    std::map<int32_t, int> versions; // page -> its version (0 as inserted, 1 rewritten)
    std::atomic<int> wrong{0};
    OnSessionThreads(
        fEngine, cThreads, wrong,
        [&](TqmAbstractSession* aSession, int t)
        {
            TqmAbstractDatabase* database = nullptr;
            TqmAbstractCursor* cursor = nullptr;
            if (aSession->DatabaseOpen(database, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0) != 0 ||
                database->CursorOpen(cursor, u"docs:pages", u"", omReadWrite, smShared, 20000, false) != 0)
                return wrong.fetch_add(1), void();
            PqmByteArray record = cursor->RecordBufferAlloc();
            for (int r = 0; r < rounds; ++r)
            {
                const int32_t id = t * 1000 + r;
                Fill(cursor, record, id, memoOf(id, 0), imageOf(id, 0));
                if (cursor->RecordInsert(qmltNoLock, record) != 0)
                {
                    wrong.fetch_add(1);
                    continue;
                }
                {
                    std::lock_guard hold(modelLock);
                    versions[id] = 0;
                }
                // Every BLOB read is a whole version of its page's (outside a transaction the memo and
                // the image of a page being rewritten may be of different versions); every third page
                // of one's own is rewritten.
                if (cursor->SetToBegin() != 0) wrong.fetch_add(1);
                while (cursor->RecordGetNext(qmltNoLock, record) == 0)
                {
                    const int32_t page = int32_t(cursor->GetFieldByIndexAsVariant(record, cId).AsInt64());
                    const std::u16string memo = Memo(cursor, record);
                    const Bytes image = Image(cursor, record);
                    const int version = memo == memoOf(page, 1) ? 1 : 0;
                    if (memo != memoOf(page, version) ||
                        (image != imageOf(page, 0) && image != imageOf(page, 1)))
                        wrong.fetch_add(1);
                    if (page / 1000 != t || page % 3 != 0 || version == 1) continue;
                    cursor->SetFieldByIndexAsVariant(record, cMemo, Variant(memoOf(page, 1)));
                    cursor->SetFieldByIndexAsVariant(record, cImage, Variant(imageOf(page, 1)));
                    if (cursor->RecordModify(record, true) != 0)
                        wrong.fetch_add(1);
                    else
                    {
                        std::lock_guard hold(modelLock);
                        versions[page] = 1;
                    }
                }
            }
            cursor->RecordBufferFree(record);
            qmFreeAndNil(cursor);
            aSession->Close();
        });
    EXPECT_EQ(wrong.load(), 0);
    auto [reader, buffer] = Open();
    const auto pages = ReadAll(reader, buffer);
    ASSERT_EQ(pages.size(), versions.size());
    for (const auto& [id, version] : versions)
    {
        ASSERT_EQ(pages.count(id), 1u) << id;
        EXPECT_EQ(pages.at(id).first, memoOf(id, version)) << id;
        EXPECT_TRUE(pages.at(id).second == imageOf(id, version)) << id;
    }
}

} // namespace
} // namespace qm::test
