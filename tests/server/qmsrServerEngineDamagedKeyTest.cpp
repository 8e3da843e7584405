#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/FileSystem.h"
#include "server/qmsrServerEngineTableCursor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

constexpr uint32_t cCorrupt = 8962;
constexpr int32_t cRows = 200;
// The row whose key fields are damaged: an id and a name found nowhere else in the file's data.
constexpr int32_t cMarkerId = 0x3A5C7E11;
constexpr char cMarkerName[] = "MARKERNAME";

std::u16string NameOf(int32_t aId)
{
    return aId == cMarkerId ? u"MARKERNAME" : u"name" + IntToStr(int64_t(aId));
}

// Tables (id unique, name, value) indexed by id and by name, their rows 1..cRows and the marker row;
// the marker's stored id or name is then damaged in the file while the engine is stopped.
class DamagedKeyTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
    }
    void Build(const std::u16string& aTable)
    {
        TqmAbstractDatabase* db = Database();
        auto dict = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"name", u"", qmtNullString, 20, 0, false);
        dict->FieldsDescriptor()->AddField(u"value", u"", qmtInt32, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, idAll)->KeyDescriptor())->Add(1);
        ASSERT_EQ(db->TableBuild(false, aTable, u"", dict.get(), tsPersistent, false), 0u);
        TqmAbstractCursor* cursor = Open(db, aTable);
        PqmByteArray record = cursor->RecordBufferAlloc();
        for (int32_t id = 0; id <= cRows; ++id)
        {
            Fill(cursor, record, id == 0 ? cMarkerId : id);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }

    TqmAbstractDatabase* Database()
    {
        TqmAbstractDatabase* db = nullptr;
        EXPECT_EQ(
            OpenSession(u"keys", 5000)->DatabaseOpen(db, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0),
            0u);
        return db;
    }
    static TqmAbstractCursor* Open(TqmAbstractDatabase* aDb, const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aDb->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 5000, false), 0u);
        return cursor;
    }
    static void Fill(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aId)
    {
        aCursor->RecordBufferClear(aRecord);
        aCursor->SetFieldByIndexAsVariant(aRecord, 0, Variant(aId));
        aCursor->SetFieldByIndexAsVariant(aRecord, 1, Variant(NameOf(aId)));
        aCursor->SetFieldByIndexAsVariant(aRecord, 2, Variant(int32_t(aId % 1000)));
    }
    // True when the record is a row as stored, none of whose fields was damaged.
    static bool Intact(TqmAbstractCursor* aCursor, PqmByteArray aRecord)
    {
        const int64_t id = aCursor->GetFieldByIndexAsVariant(aRecord, 0).AsInt64();
        return ((id >= 1 && id <= cRows) || id == cMarkerId) &&
               aCursor->GetFieldByIndexAsVariant(aRecord, 1) == Variant(NameOf(int32_t(id)));
    }

    // The engine stopped, aFrom replaced by aTo where it lies in a record data block ("QMDH") of the
    // files of aTable, a new engine started. Answers how often it was replaced.
    int DamageStopped(const std::u16string& aTable, const std::string& aFrom, const std::string& aTo)
    {
        qmFreeAndNil(fEngine);
        int replaced = 0;
        for (const FileInfo& info : fFs.ListDirectory(u"/db/"))
        {
            if (info.IsDirectory || info.Name.rfind(aTable + u".", 0) != 0) continue;
            std::unique_ptr<File> file =
                fFs.Open(u"/db/" + info.Name, FileAccess::ReadWrite, FileShare::Exclusive,
                         FileDisposition::OpenExisting, FileFlags::None);
            std::vector<uint8_t> bytes(size_t(file->Size()));
            file->ReadAt(0, bytes.data(), bytes.size());
            for (auto at = bytes.begin();
                 (at = std::search(at, bytes.end(), aFrom.begin(), aFrom.end())) != bytes.end(); ++at)
            {
                // The block holding it starts at a multiple of 4 KB with its signature.
                size_t block = size_t(at - bytes.begin()) / 4096 * 4096;
                while (block > 0 && std::memcmp(&bytes[block], "QM", 2) != 0)
                    block -= 4096;
                if (std::memcmp(&bytes[block], "QMDH", 4) != 0) continue;
                std::copy(aTo.begin(), aTo.end(), at);
                ++replaced;
            }
            file->WriteAt(0, bytes.data(), bytes.size());
            file->Sync();
        }
        fEngine = NewEngine();
        return replaced;
    }
};

TEST_F(DamagedKeyTest, ARecordWhoseKeyDiffersFromItsIndexEntryIsTheCorruptionCode)
{
    // The damaged key field, the index read through, and the key the index entry still holds.
    struct TCase
    {
        const char* what;
        std::string from, to;
        const char16_t* index;
        const char16_t* table;
    };
    const int32_t damagedId = cMarkerId + 1;
    std::string idBytes(4, '\0'), damagedIdBytes(4, '\0');
    std::memcpy(idBytes.data(), &cMarkerId, 4);
    std::memcpy(damagedIdBytes.data(), &damagedId, 4);
    const TCase cases[] = {
        {"id", idBytes, damagedIdBytes, u"ById", u"byid"},
        {"name", cMarkerName, "MARKERNAMF", u"ByName", u"byname"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        Build(c.table);
        ASSERT_EQ(DamageStopped(c.table, c.from, c.to), 1) << "the marker's field is stored once";
        for (int run = 0; run < 2; ++run)
        {
            SCOPED_TRACE(run == 0 ? "after the damage" : "after a failed write and a restart");
            TqmAbstractCursor* cursor = Open(Database(), c.table);
            ASSERT_NE(cursor, nullptr);
            PqmByteArray record = cursor->RecordBufferAlloc();
            PqmByteArray key = cursor->RecordBufferAlloc();
            ASSERT_EQ(cursor->SwitchToIndex(c.index, -1, false), 0u);

            // Walks through the index in both directions stop at the damaged row with the code; the
            // two walks read every other row, intact.
            int rows = 0;
            for (const bool forward : {true, false})
            {
                forward ? cursor->SetToBegin() : cursor->SetToEnd();
                uint32_t result;
                while ((result = forward ? cursor->RecordGetNext(qmltNoLock, record)
                                         : cursor->RecordGetPrior(qmltNoLock, record)) == 0)
                {
                    EXPECT_TRUE(Intact(cursor, record)) << "row " << rows;
                    ++rows;
                }
                EXPECT_EQ(result, cCorrupt) << Utf16ToUtf8(LastMessage());
            }
            EXPECT_EQ(rows, cRows);
            EXPECT_NE(LastMessage().find(c.index), std::u16string::npos) << Utf16ToUtf8(LastMessage());
            // The walk that hands records to the SQL engine raises it.
            for (const bool backward : {false, true})
            {
                auto* server = static_cast<TqmServerTableCursor*>(cursor);
                int walked = 0;
                int64_t code = 0;
                PqmByteArray data = record;
                backward ? server->SetToEnd() : server->SetToBegin();
                try
                {
                    server->sbcIterate(
                        &data, nullptr,
                        [&](void*, int64_t, uint8_t* aRecord)
                        {
                            walked += Intact(cursor, aRecord) ? 1 : 1000;
                            return rirContinue;
                        },
                        backward, nullptr);
                }
                catch (const EqmBaseException& e)
                {
                    code = e.ErrorCode();
                }
                EXPECT_EQ(code, cCorrupt);
                EXPECT_LE(walked, cRows) << "only intact rows are handed on";
            }

            // Searches for the key the entry holds.
            Fill(cursor, key, cMarkerId);
            EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, key, record, true, true), cCorrupt);
            ASSERT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, key), 0u);
            EXPECT_EQ(cursor->RecordGetNext(qmltWriteLock, record), cCorrupt);
            ASSERT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, key), 0u);
            EXPECT_EQ(cursor->RecordGetNext(qmltNoLock, record), cCorrupt);
            // Standing on the entry: the record, its change and its deletion.
            EXPECT_EQ(cursor->RecordGet(qmltNoLock, record), cCorrupt);
            Fill(cursor, record, cMarkerId);
            EXPECT_EQ(cursor->RecordModify(record, true), cCorrupt);
            EXPECT_EQ(cursor->RecordDelete(record), cCorrupt);
            EXPECT_EQ(cursor->RecordLockRelease(true), 0u);

            // Natural order has no entry to compare with: every row is still there, the damaged one as
            // the damage left it.
            ASSERT_EQ(cursor->SwitchToIndex(u"", -1, false), 0u);
            cursor->SetToBegin();
            rows = 0;
            int damaged = 0;
            while (cursor->RecordGetNext(qmltNoLock, record) == 0)
            {
                ++rows;
                damaged += Intact(cursor, record) ? 0 : 1;
            }
            EXPECT_EQ(rows, cRows + 1);
            EXPECT_EQ(damaged, 1);
            cursor->RecordBufferFree(record);
            cursor->RecordBufferFree(key);
            qmFree(cursor);
            qmFreeAndNil(fEngine);
            fEngine = NewEngine();
        }
    }
}

// A cursor on table aTable in its id index, with a record filter that takes every record and a key
// filter that takes odd ids, both active, under a filter time limit of aLimit ms.
TqmAbstractCursor* OddIdsCursor(TqmAbstractDatabase* aDb, const std::u16string& aTable, uint32_t aLimit)
{
    TqmAbstractCursor* cursor = nullptr;
    EXPECT_EQ(aDb->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 5000, false), 0u);
    static auto every = [](void*, const void*) { return true; };
    static auto oddKey = [](void* aKeys, const void* aKey)
    {
        return static_cast<TqmBaseKeyEngine*>(aKeys)
                       ->KeyAsVariant(static_cast<const uint8_t*>(aKey), 0)
                       .AsInt64() %
                   2 ==
               1;
    };
    EXPECT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    TqmFilterID filter = 0;
    TqmKeyFilterID keyFilter = 0;
    EXPECT_EQ(cursor->FilterAddCallback(cursor, +every, filter), 0u);
    EXPECT_EQ(cursor->FilterActivate(filter), 0u);
    TqmBaseKeyEngine* keys = static_cast<TqmServerTableCursor*>(cursor)->IndexEngine()->KeyEngine();
    EXPECT_EQ(cursor->KeyFilterAddCallback(keys, +oddKey, keyFilter), 0u);
    EXPECT_EQ(cursor->KeyFilterActivate(keyFilter), 0u);
    EXPECT_EQ(cursor->FilterSetTimeout(aLimit), 0u);
    return cursor;
}

// The ids a walk from the start reads, up to its end or its first failure (aEnd).
std::vector<int64_t> Walk(TqmAbstractCursor* aCursor, PqmByteArray aRecord, uint32_t& aEnd)
{
    std::vector<int64_t> ids;
    aCursor->SetToBegin();
    while ((aEnd = aCursor->RecordGetNext(qmltNoLock, aRecord)) == 0)
        ids.push_back(aCursor->GetFieldByIndexAsVariant(aRecord, 0).AsInt64());
    return ids;
}

TEST_F(DamagedKeyTest, AKeyFilterUnderATimeLimitSkipsTheKeysItRefuses)
{
    Build(u"filtered");
    TqmAbstractCursor* cursor = OddIdsCursor(Database(), u"filtered", 60000);
    PqmByteArray record = cursor->RecordBufferAlloc();
    uint32_t end = 0;
    const std::vector<int64_t> ids = Walk(cursor, record, end);
    EXPECT_EQ(end, 8706u);
    ASSERT_EQ(ids.size(), size_t(cRows / 2 + 1));
    for (int64_t id : ids)
        EXPECT_EQ(id % 2, 1) << id;
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

TEST_F(DamagedKeyTest, AFilteredReadThatFailsLeavesNoTimeLimitBehind)
{
    // The damaged record fails a filtered key read; its time limit ends with it. A limit left behind
    // would end later steps of the key filter alone on keys it refuses, once the limit has passed.
    Build(u"limit");
    std::string idBytes(4, '\0'), damagedIdBytes(4, '\0');
    const int32_t damagedId = cMarkerId + 2;
    std::memcpy(idBytes.data(), &cMarkerId, 4);
    std::memcpy(damagedIdBytes.data(), &damagedId, 4);
    ASSERT_EQ(DamageStopped(u"limit", idBytes, damagedIdBytes), 1);
    TqmAbstractCursor* cursor = OddIdsCursor(Database(), u"limit", 1);
    PqmByteArray record = cursor->RecordBufferAlloc();
    PqmByteArray key = cursor->RecordBufferAlloc();
    Fill(cursor, key, cMarkerId);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, key, record, true, true), cCorrupt);
    ASSERT_EQ(cursor->FilterDeactivate(0), 0u);
    // The limit of 1 ms has passed for certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint32_t end = 0;
    const std::vector<int64_t> ids = Walk(cursor, record, end);
    EXPECT_EQ(end, cCorrupt) << "the walk meets the damaged record last";
    EXPECT_EQ(ids.size(), size_t(cRows / 2));
    for (int64_t id : ids)
        EXPECT_EQ(id % 2, 1) << id;
    cursor->RecordBufferFree(record);
    cursor->RecordBufferFree(key);
    qmFree(cursor);
}

} // namespace
} // namespace qm::test
