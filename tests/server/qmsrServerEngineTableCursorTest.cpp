/*
 * Drives table cursors and their databases through building, filling, searching, changing, locking
 * and deleting tables in the file system of the test, and compares the results with small models.
 * The fixture makes the "orders" dictionary, fills a record from its id alone and reads a whole
 * index back as a list of ids, so an expected result can be worked out from ids. Tests with a
 * second thread give it a session, database and cursor of its own and count failures in atomics
 * that the main thread checks after the threads end. The lock tests at the end reuse the fixture
 * and watch the table's queue of pending requests to fix the order in which threads arrive. Record
 * buffers go back to a cursor before that cursor is freed.
 */
#include "server/ServerTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableLinks.h"

#include "foundation/qmllExceptionData.h"
#include "foundation/qmllStreams.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// Expected when an insert or a change would give a record an id that the unique index ById already
// holds.
constexpr uint32_t cKeyViolation = 9729;
// The greatest "value" the validation accepts. Fill keeps its values within it, and tests use
// cMaxValue + 1 as the smallest value that is too large.
constexpr int32_t cMaxValue = 1000000;

// A table "orders" (id unique, name, value in 0..1000000) with indexes on each field, and two nested
// tables, in folder /db/ of the test file system.
class TableCursorTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
    }
    // Clearing the list drops pointers and frees no database. It comes first so that no pointer
    // outlives what the base class then takes down.
    void TearDown() override
    {
        fDatabases.clear();
        ServerFixture::TearDown();
    }

    // Opens /db/ in the given session and notes the pointer in fDatabases. A failure is reported
    // but does not stop the test, because a function that returns a value cannot use ASSERT.
    TqmServerDatabase* OpenDatabase(TqmServerSession* aSession)
    {
        TqmAbstractDatabase* database = nullptr;
        EXPECT_EQ(aSession->DatabaseOpen(database, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0), 0u);
        fDatabases.push_back(database);
        return static_cast<TqmServerDatabase*>(database);
    }

    // "orders" through a database of a session on another thread; nil when either will not open.
    static TqmAbstractCursor* OpenOrdersOn(TqmAbstractSession* aSession, TqmAbstractDatabase*& aDatabase)
    {
        // Works on its arguments alone and leaves fDatabases untouched: several threads run it at
        // once and the list has no lock. The cursor is opened only if the database opened, as the
        // || stops at the first failure.
        TqmAbstractCursor* cursor = nullptr;
        if (aSession->DatabaseOpen(aDatabase, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0) != 0 ||
            aDatabase->CursorOpen(cursor, u"orders", u"", omReadWrite, smShared, 5000, false) != 0)
            return nullptr;
        return cursor;
    }

    // Builds a fresh dictionary on every call, so a test may change its copy before building. The
    // holder frees it with qmFree, the counterpart of the qmNew that made it.
    static std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> OrdersDictionary()
    {
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, 20, 0, false);
        TqmFieldDescriptor* value = fields->AddField(u"value", u"", qmtInt32, 0, 0, false);
        // AddValidation returns a general type for the class it is asked for, hence the cast to
        // reach the minimum and maximum. Applied at the server, the check runs in the engine: an
        // insert or change with a value outside 0..1000000 is refused there.
        auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
            static_cast<TqmFieldValidationsDescriptor*>(value->EnsureValidations())
                ->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
        range->SetApplyAt({aaServer});
        range->SetMinAsVariant(Variant(int32_t(0)));
        range->SetMaxAsVariant(Variant(cMaxValue));
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        // The last argument decides on duplicates: idNone makes ById refuse a second record with
        // the same id, while idAll lets names and values repeat. The number given to Add is the
        // field's position: 0 id, 1 name, 2 value.
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, idAll)->KeyDescriptor())->Add(1);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByValue", 0, idAll)->KeyDescriptor())->Add(2);
        // Both nested tables get a record descriptor; a dictionary with a nested table that lacks
        // one is refused when the table is built.
        for (const char16_t* child : {u"lines", u"notes"})
        {
            TqmNestedTableDescriptor* nested = dict->TablesDescriptor()->AddTable(child);
            nested->FieldsDescriptor()->AddField(u"text", u"", qmtNullString, 30, 0, false);
            nested->AddRecordDescriptor();
        }
        return dict;
    }

    // Record i: id i, name "n" + the number written backwards (an order of its own), value 3i mod 1000003.
    static void Fill(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aId)
    {
        // Clears the buffer first, so nothing of an earlier record stays in it. As the content
        // depends on the id alone, a test can rebuild any record it has inserted instead of
        // keeping a copy.
        aCursor->RecordBufferClear(aRecord);
        std::u16string digits = IntToStr(int64_t(aId));
        // Id 120 becomes "n021" and id 21 becomes "n12", so the order by name has little to do
        // with the order by id.
        std::u16string name = u"n" + std::u16string(digits.rbegin(), digits.rend());
        aCursor->SetFieldByIndexAsVariant(aRecord, 0, Variant(aId));
        aCursor->SetFieldByIndexAsVariant(aRecord, 1, Variant(name));
        // The remainder by cMaxValue + 1 stays within 0..1000000, which the validation accepts. Id
        // 333334, for example, gives 1000002 and so the value 1. The product is taken in 64 bits
        // so that a large id cannot overflow it.
        aCursor->SetFieldByIndexAsVariant(aRecord, 2, Variant(int32_t((int64_t(aId) * 3) % (cMaxValue + 1))));
    }
    static int32_t IdOf(TqmAbstractCursor* aCursor, PqmByteArray aRecord)
    {
        return int32_t(aCursor->GetFieldByIndexAsVariant(aRecord, 0).AsInt64());
    }
    // Reads the cursor's index from the start; every record's id, in order.
    static std::vector<int32_t> ReadAll(TqmAbstractCursor* aCursor, PqmByteArray aRecord,
                                        bool aForward = true)
    {
        std::vector<int32_t> ids;
        // Moves the cursor away from where it stood and leaves it past the end it read towards. An
        // active range or filter narrows what is returned. The loop stops at any code other than
        // 0, so callers compare the list with what they expect and notice a read that broke off
        // early.
        aForward ? aCursor->SetToBegin() : aCursor->SetToEnd();
        while ((aForward ? aCursor->RecordGetNext(qmltNoLock, aRecord)
                         : aCursor->RecordGetPrior(qmltNoLock, aRecord)) == 0)
            ids.push_back(IdOf(aCursor, aRecord));
        return ids;
    }
    // Opens for reading and writing. A failure is reported with the engine's message and the
    // cursor comes back as it is, possibly nil, so tests that go on to use it check it first.
    TqmAbstractCursor* Open(TqmServerDatabase* aDatabase, const std::u16string& aName = u"orders",
                            TqmShareMode aShare = smShared)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aDatabase->CursorOpen(cursor, aName, u"", omReadWrite, aShare, 5000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        return cursor;
    }

    // Databases opened by the tests, as plain pointers. The list does not own them and has to be
    // cleared before the engine is freed.
    std::vector<TqmAbstractDatabase*> fDatabases;
};

TEST_F(TableCursorTest, BuildFillReadChangeLockAndReopen)
{
    // The steps below use fixed ids up to 198, so the count has to be larger than that.
    const int32_t count = Rounds("QM_TABLE_RECORDS", 100000);
    TqmServerSession* session = OpenSession(u"first", 5000);
    TqmServerDatabase* db = OpenDatabase(session);
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    // Building over a table that exists is refused, and the table stays as it was: the cursor
    // opened next uses it.
    EXPECT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 13060u);

    TqmAbstractCursor* cursor = Open(db);
    ASSERT_NE(cursor, nullptr);
    PqmByteArray record = cursor->RecordBufferAlloc();
    // Appended in one transaction, in an order that is none of the indexes'.
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    for (int32_t i = 0; i < count; ++i)
    {
        // Multiplying by 7919 visits every id below count exactly once as long as count is no
        // multiple of that prime. With 100000 records the ids run 0, 7919, 15838 and so on, and
        // the fourteenth is 102947 % 100000 = 2947. The product is taken in 64 bits because it
        // passes the int32 range for larger counts.
        Fill(cursor, record, int32_t((int64_t(i) * 7919) % count));
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << i << " " << Utf16ToUtf8(LastMessage());
    }
    ASSERT_EQ(db->TransContext()->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());

    // Each index order, forwards and backwards.
    uint32_t total = 0;
    ASSERT_EQ(cursor->GetRecordCount(total, false), 0u);
    EXPECT_EQ(int32_t(total), count);
    // By id the list must be 0, 1, 2 up to count - 1. This shows at once that no record is
    // missing, doubled or out of place.
    ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    std::vector<int32_t> ids = ReadAll(cursor, record);
    ASSERT_EQ(int32_t(ids.size()), count);
    for (int32_t i = 0; i < count; ++i)
        ASSERT_EQ(ids[size_t(i)], i);
    // The same index read from its end must give the ids of the forward read in reverse.
    std::vector<int32_t> back = ReadAll(cursor, record, false);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), ids.rbegin()));
    for (const char16_t* index : {u"ByName", u"ByValue"})
    {
        ASSERT_EQ(cursor->SwitchToIndex(index, -1, false), 0u);
        std::vector<int32_t> order = ReadAll(cursor, record);
        ASSERT_EQ(int32_t(order.size()), count) << Utf16ToUtf8(index);
        // The third letter tells the two names apart: "ByName" has N there and means field 1,
        // "ByValue" has V and means field 2.
        const int32_t field = index[2] == u'N' ? 1 : 2;
        PqmByteArray a = cursor->RecordBufferAlloc();
        PqmByteArray b = cursor->RecordBufferAlloc();
        // Checks about a thousand neighbouring pairs spread over the index: with 100000 records
        // the step is 100. The lower bound of 1 matters below 1000 records, where the division
        // gives 0 and the loop would stand still.
        for (size_t k = 1; k < order.size(); k += std::max<size_t>(1, order.size() / 1000))
        {
            // The two records are rebuilt from their ids, so the order is checked without reading
            // them again. Equal fields are allowed, since both indexes accept duplicates.
            Fill(cursor, a, order[k - 1]);
            Fill(cursor, b, order[k]);
            EXPECT_LE(cursor->GetFieldByIndexAsVariant(a, field), cursor->GetFieldByIndexAsVariant(b, field));
        }
        cursor->RecordBufferFree(a);
        cursor->RecordBufferFree(b);
    }

    // By range, by key, by bookmark.
    ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    PqmByteArray low = cursor->RecordBufferAlloc();
    PqmByteArray high = cursor->RecordBufferAlloc();
    Fill(cursor, low, 100);
    Fill(cursor, high, 199);
    // The flag after each key says whether the key itself belongs to the range. Id 100 does and id
    // 199 does not, which leaves 100 to 198, that is 99 records.
    ASSERT_EQ(cursor->RangeSet(1, 0, false, low, true, 1, 0, false, high, false), 0u);
    ids = ReadAll(cursor, record);
    ASSERT_EQ(ids.size(), 99u) << "an exclusive end leaves its key out";
    EXPECT_EQ(ids.front(), 100);
    EXPECT_EQ(ids.back(), 198);
    // The range has to go before the searches below, whose ids mostly lie outside 100..198.
    EXPECT_EQ(cursor->RangeReset(), 0u);
    Fill(cursor, low, count / 2);
    // A search puts the cursor just before the record it found, so it takes the RecordGetNext
    // after it to read that record.
    ASSERT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, low), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    EXPECT_EQ(IdOf(cursor, record), count / 2);
    // No id reaches count, so an equal search for count + 5 must fail with the code for a key not
    // found.
    Fill(cursor, low, count + 5);
    EXPECT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, low), 8710u);
    Fill(cursor, low, 77);
    // Search and read in one call, with the key in one buffer and the record in another.
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, low, record, true, true), 0u);
    EXPECT_EQ(IdOf(cursor, record), 77);
    uint32_t size = 0;
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    // The size is asked of the cursor rather than assumed, and the buffer is made to fit it.
    static_cast<TqmServerTableCursor*>(cursor)->sbcGetBookmarkSize(size);
    std::vector<uint8_t> bookmark(size);
    Fill(cursor, low, 77);
    ASSERT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, low), 0u);
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    // Taken while the cursor stands on id 77. The cursor is then sent to the end, so that the
    // record read after SetToBookmark can come from the bookmark alone.
    ASSERT_EQ(cursor->GetBookmark(bookmark.data(), size), 0u);
    ASSERT_EQ(cursor->SetToEnd(), 0u);
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), size), 0u);
    // Reads the record the cursor stands on without moving it, which shows that the bookmark led
    // back onto the record and not beside it.
    ASSERT_EQ(cursor->RecordGet(qmltNoLock, record), 0u);
    EXPECT_EQ(IdOf(cursor, record), 77);

    // Key violations and validations leave the record as it was.
    cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(78)));
    // Record 77 asks for id 78, which exists. The refused change leaves the table and the cursor's
    // place alone, but the buffer still holds 78.
    EXPECT_EQ(cursor->RecordModify(record, true), cKeyViolation);
    EXPECT_NE(LastMessage().find(u"Index: \"ById\""), std::u16string::npos) << Utf16ToUtf8(LastMessage());
    // The id is put back first, so that the next refusal can only be due to the value that is out
    // of range.
    cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(77)));
    cursor->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(cMaxValue + 1)));
    const uint32_t invalid = cursor->RecordModify(record, true);
    // Any code from 9730 to 9751 is accepted as a refusal by the validation. The key violation,
    // 9729, lies just below and would fail here.
    EXPECT_GE(invalid, 9730u);
    EXPECT_LE(invalid, 9751u);
    EXPECT_NE(LastMessage().find(u"value"), std::u16string::npos)
        << "the message names the field: " << Utf16ToUtf8(LastMessage());
    Fill(cursor, record, 5);
    EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), cKeyViolation);
    // After three refused calls the cursor must still be on id 77 with its first value. The read
    // also replaces the buffer, which held record 5 since the refused insert, and so makes it fit
    // for the change below.
    ASSERT_EQ(cursor->RecordGet(qmltNoLock, record), 0u);
    EXPECT_EQ(cursor->GetFieldByIndexAsVariant(record, 2), Variant(int32_t(77 * 3)));
    // This value is looked up again after the engine has been replaced, where 231 would mean that
    // the change was lost.
    cursor->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(12345)));
    ASSERT_EQ(cursor->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
    EXPECT_EQ(IdOf(cursor, record), 78);
    // Removes id 78, which is why count - 1 records are expected from the new engine. Deleting
    // again from the same place must fail.
    ASSERT_EQ(cursor->RecordDelete(record), 0u);
    EXPECT_NE(cursor->RecordDelete(record), 0u) << "a deleted record is gone";

    // Record locks: another session meets the lock and its text, this session its own code.
    TqmServerSession* other = OpenSession(u"second", 300);
    TqmServerDatabase* otherDb = OpenDatabase(other);
    TqmAbstractCursor* theirs = Open(otherDb);
    TqmAbstractCursor* mine2 = Open(db);
    ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    Fill(cursor, low, 10);
    ASSERT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, low), 0u);
    // From here on the first cursor holds a write lock on record 10. The other two cursors are
    // then placed just before that record and ask for the same lock.
    ASSERT_EQ(cursor->RecordGetNext(qmltWriteLock, record), 0u);
    for (TqmAbstractCursor* c : {theirs, mine2})
    {
        ASSERT_EQ(c->SwitchToIndex(u"ById", -1, false), 0u);
        ASSERT_EQ(c->SetToKey(skaEqualFirst, 1, 0, false, low), 0u);
    }
    PqmByteArray theirRecord = theirs->RecordBufferAlloc();
    EXPECT_EQ(theirs->RecordGetNext(qmltWriteLock, theirRecord), 10241u);
    // Copied before any other call is made, as the later calls are checked by messages and codes
    // of their own.
    const std::u16string text = LastMessage();
    EXPECT_NE(text.find(u"TableName: orders"), std::u16string::npos) << Utf16ToUtf8(text);
    EXPECT_NE(text.find(u"Username: first"), std::u16string::npos)
        << "the holder is named: " << Utf16ToUtf8(text);
    // A refused lock did not move the cursor, so reading without a lock gives the same record 10.
    EXPECT_EQ(theirs->RecordGetNext(qmltNoLock, theirRecord), 0u) << "the refused record comes next";
    EXPECT_EQ(IdOf(theirs, theirRecord), 10);
    // The holder is another cursor of the same session, and that has its own code: 10254 here
    // against 10241 for a stranger. The buffer can be shared because both cursors are open on the
    // same table.
    EXPECT_EQ(mine2->RecordGetNext(qmltWriteLock, theirRecord), 10254u);
    EXPECT_EQ(cursor->RecordLockRelease(true), 0u);
    theirs->RecordBufferFree(theirRecord);

    // Nested tables open by name; an unknown child is refused with the reason.
    TqmAbstractCursor* lines = Open(db, u"orders:lines");
    ASSERT_NE(lines, nullptr);
    TqmAbstractCursor* none = nullptr;
    // The parent exists and the child does not: 10024 comes back and the message names the part
    // that was not found.
    EXPECT_EQ(db->CursorOpen(none, u"orders:nothing", u"", omReadWrite, smShared, 0, false), 10024u);
    EXPECT_NE(LastMessage().find(u"No child table called \"nothing\""), std::u16string::npos);
    qmFree(lines);

    cursor->RecordBufferFree(low);
    cursor->RecordBufferFree(high);
    cursor->RecordBufferFree(record);
    qmFree(theirs);
    qmFree(mine2);
    qmFree(cursor);
    // The pointers are dropped before the engine goes, as they would mean nothing afterwards.
    fDatabases.clear();
    // Freeing the engine ends its open tables, so what follows has to be read from the files and
    // not from memory.
    qmFreeAndNil(fEngine);

    // A new engine reads the same.
    fEngine = NewEngine();
    TqmServerDatabase* again = OpenDatabase(OpenSession(u"third", 5000));
    TqmAbstractCursor* reread = Open(again);
    ASSERT_NE(reread, nullptr);
    PqmByteArray r = reread->RecordBufferAlloc();
    ASSERT_EQ(reread->SwitchToIndex(u"ByValue", -1, false), 0u);
    total = 0;
    ASSERT_EQ(reread->GetRecordCount(total, false), 0u);
    // One record less than was inserted, because id 78 was deleted and the refused inserts added
    // nothing.
    EXPECT_EQ(int32_t(total), count - 1);
    ASSERT_EQ(reread->SwitchToIndex(u"ById", -1, false), 0u);
    ids = ReadAll(reread, r);
    ASSERT_EQ(int32_t(ids.size()), count - 1);
    EXPECT_EQ(ids[77], 77);
    EXPECT_EQ(ids[78], 79) << "78 was deleted";
    Fill(reread, r, 77);
    // The same buffer carries the key in and the record out. The value read must be the one from
    // the accepted change, not the 231 that Fill has just put there.
    ASSERT_EQ(reread->RecordGetForKey(1, 0, false, r, r, true, true), 0u);
    EXPECT_EQ(reread->GetFieldByIndexAsVariant(r, 2), Variant(int32_t(12345)));
    reread->RecordBufferFree(r);
    qmFree(reread);
}

TEST_F(TableCursorTest, AnErrorNamesButDoesNotDescribeAnotherSessionsCursors)
{
    // A failing call describes its cursor, and with it the table's lock holders. A holder of another
    // session is only named: its own thread moves and changes it meanwhile.
    TqmServerSession* session = OpenSession(u"first", 5000);
    TqmServerDatabase* db = OpenDatabase(session);
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* filler = Open(db);
    PqmByteArray record = filler->RecordBufferAlloc();
    // Two records are enough: the holder locks the first one in the order of ById.
    for (int32_t id : {1, 2})
    {
        Fill(filler, record, id);
        ASSERT_EQ(filler->RecordInsert(qmltNoLock, record), 0u);
    }
    filler->RecordBufferFree(record);

    const int rounds = Rounds("QM_SERVER_ROUNDS", 40);
    // This text stands in a description in place of the details of a cursor that belongs to
    // another session's call.
    const std::u16string omitted = u"[Omitted: the object belongs to another call.]";
    // "locked" lets the failing thread start once the holder has its lock, and "done" ends the
    // holder's loop. The two counters collect results from both threads, as the checks are made on
    // the main thread afterwards.
    std::atomic<bool> locked{false}, done{false};
    std::atomic<int> wrong{0}, named{0};
    OnSessionThreads(
        fEngine, 2, wrong,
        [&](TqmAbstractSession* aSession, int aThread)
        {
            TqmAbstractDatabase* database = nullptr;
            TqmAbstractCursor* cursor = OpenOrdersOn(aSession, database);
            // The comma turns the counted failure into a void return, since the function handed to
            // OnSessionThreads returns nothing.
            if (!cursor) return wrong.fetch_add(1), void();
            PqmByteArray buffer = cursor->RecordBufferAlloc();
            if (aThread == 0)
            {
                // The holder: record 1 locked, then records come and go under its cursor.
                if (cursor->SwitchToIndex(u"ById", -1, false) != 0 || cursor->SetToBegin() != 0 ||
                    cursor->RecordGetNext(qmltWriteLock, buffer) != 0)
                    wrong.fetch_add(1);
                // Set even if the lock could not be taken: the failure is already counted, and the
                // other thread would otherwise wait here without end.
                locked.store(true);
                // The ids run from 100 to 150 and start again. Each record is deleted right after
                // its insert, so an id is free when its turn comes round again, and the ids stay
                // clear of records 1 and 2.
                for (int32_t id = 100; !done.load(); id = id < 100 + 50 ? id + 1 : 100)
                {
                    Fill(cursor, buffer, id);
                    if (cursor->RecordInsert(qmltNoLock, buffer) != 0 || cursor->RecordDelete(buffer) != 0)
                        wrong.fetch_add(1);
                }
            }
            else
            {
                while (!locked.load())
                    std::this_thread::yield();
                for (int r = 0; r < rounds; ++r)
                {
                    // A value out of range: the validation's exception carries the description.
                    Fill(cursor, buffer, 1000 + r);
                    // One above the maximum, so the insert is refused in every round and none of
                    // these records reaches the table.
                    cursor->SetFieldByIndexAsVariant(buffer, 2, Variant(int32_t(cMaxValue + 1)));
                    const uint32_t code = cursor->RecordInsert(qmltNoLock, buffer);
                    if (code < 9730 || code > 9751) wrong.fetch_add(1);
                    // The exception is rebuilt from the code and the message, and its data holds
                    // the description as a tree. Without a tree the dump stays empty, which the
                    // search for the index path below counts as wrong.
                    EqmBaseException error(code, LastMessage());
                    auto* tree = dynamic_cast<IqmExceptionDataContainer*>(error.ExceptionData());
                    const std::u16string dump = tree ? tree->ToString() : std::u16string();
                    // Its own cursor is described, with its index path; the holder's is not.
                    const size_t path = dump.find(u"IndexPath:");
                    // The first and the last occurrence must be the same place, so exactly one
                    // cursor is described with its path. A second path would mean that the
                    // holder's cursor had been read while its own thread changed it.
                    if (path == std::u16string::npos || dump.rfind(u"IndexPath:") != path) wrong.fetch_add(1);
                    if (dump.find(omitted) != std::u16string::npos) named.fetch_add(1);
                }
                // Ends the holder's loop. Until then the holder keeps its lock, so it is there to
                // be named in each round.
                done.store(true);
            }
            cursor->RecordBufferFree(buffer);
            qmFreeAndNil(cursor);
            aSession->Close();
        });
    EXPECT_EQ(wrong.load(), 0);
    // Together with the check for a single index path this shows that in every round the holder
    // was mentioned and yet not described.
    EXPECT_EQ(named.load(), rounds) << "the holder's cursor is named in every description";
}

TEST_F(TableCursorTest, InsertsThatFailOnOneThreadLeaveAnotherThreadsCommitsIntact)
{
    // One session commits records (each commit writes its blocks after it let the table go); the
    // other's inserts fail on a duplicate key and roll back changes to those same blocks meanwhile.
    TqmServerSession* session = OpenSession(u"first", 5000);
    TqmServerDatabase* db = OpenDatabase(session);
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    PqmByteArray record = cursor->RecordBufferAlloc();
    Fill(cursor, record, 1);
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);

    // Five times the usual rounds, so that commits and failing inserts overlap often.
    const int rounds = Rounds("QM_SERVER_ROUNDS", 40) * 5;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    OnSessionThreads(fEngine, 2, wrong,
                     [&](TqmAbstractSession* aSession, int aThread)
                     {
                         TqmAbstractDatabase* database = nullptr;
                         TqmAbstractCursor* mine = OpenOrdersOn(aSession, database);
                         if (!mine) return wrong.fetch_add(1), void();
                         PqmByteArray buffer = mine->RecordBufferAlloc();
                         if (aThread == 0)
                         {
                             // Every second record stays.
                             for (int32_t id = 2; id < 2 + rounds; ++id)
                             {
                                 Fill(mine, buffer, id);
                                 if (mine->RecordInsert(qmltNoLock, buffer) != 0 ||
                                     (id % 2 && mine->RecordDelete(buffer) != 0))
                                     wrong.fetch_add(1);
                             }
                             done.store(true);
                         }
                         else
                             while (!done.load())
                             {
                                 Fill(mine, buffer, 1);
                                 // Id 1 was inserted before the threads started and neither of
                                 // them removes it, so this insert has to fail with the key
                                 // violation however the threads interleave.
                                 if (mine->RecordInsert(qmltNoLock, buffer) != cKeyViolation)
                                     wrong.fetch_add(1);
                             }
                         mine->RecordBufferFree(buffer);
                         qmFreeAndNil(mine);
                         aSession->Close();
                     });
    EXPECT_EQ(wrong.load(), 0);
    // Id 1 and the even ids, in the order of ById. A block that a rollback had set back over a
    // commit would show up as a missing, extra or misplaced id.
    std::vector<int32_t> expected{1};
    for (int32_t id = 2; id < 2 + rounds; id += 2)
        expected.push_back(id);
    ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    EXPECT_EQ(ReadAll(cursor, record), expected);
    cursor->RecordBufferFree(record);
}

TEST_F(TableCursorTest, NestedCommitsOnOneThreadMeetLockRequestsFromAnother)
{
    // A nested level's commit hands its table links to the enclosing level while another session's
    // requests for the table look at those links.
    TqmServerSession* session = OpenSession(u"first", 5000);
    TqmServerDatabase* db = OpenDatabase(session);
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);

    const int rounds = Rounds("QM_SERVER_ROUNDS", 40) * 2;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    OnSessionThreads(fEngine, 2, wrong,
                     [&](TqmAbstractSession* aSession, int aThread)
                     {
                         TqmAbstractDatabase* database = nullptr;
                         TqmAbstractCursor* cursor = OpenOrdersOn(aSession, database);
                         if (!cursor) return wrong.fetch_add(1), void();
                         PqmByteArray buffer = cursor->RecordBufferAlloc();
                         if (aThread == 0)
                         {
                             for (int32_t id = 1; id <= rounds; ++id)
                             {
                                 Fill(cursor, buffer, id);
                                 // Two levels are opened, the insert happens in the inner one, and
                                 // the two commits close the inner and then the outer level. The
                                 // || stops at the first call that fails, and one failed round
                                 // counts once.
                                 if (database->TransactionStart(false, false) != 0 ||
                                     database->TransactionStart(false, false) != 0 ||
                                     cursor->RecordInsert(qmltNoLock, buffer) != 0 ||
                                     database->TransactionCommit() != 0 || database->TransactionCommit() != 0)
                                     wrong.fetch_add(1);
                             }
                             done.store(true);
                         }
                         else
                             for (int32_t id = 100000; !done.load(); ++id)
                             {
                                 Fill(cursor, buffer, id);
                                 if (cursor->RecordInsert(qmltNoLock, buffer) != 0 ||
                                     cursor->RecordDelete(buffer) != 0)
                                     wrong.fetch_add(1);
                             }
                         cursor->RecordBufferFree(buffer);
                         qmFreeAndNil(cursor);
                         aSession->Close();
                     });
    EXPECT_EQ(wrong.load(), 0);
    // Opened after both threads have ended, so it reads what they committed.
    TqmAbstractCursor* cursor = Open(db);
    PqmByteArray record = cursor->RecordBufferAlloc();
    ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    // One record for every nested commit. The second thread contributes none, as it deleted
    // whatever it inserted.
    EXPECT_EQ(ReadAll(cursor, record).size(), size_t(rounds));
    cursor->RecordBufferFree(record);
}

TEST_F(TableCursorTest, AFailedInsertOutsideAnOwnTransactionLeavesNoKeyBehind)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    PqmByteArray record = cursor->RecordBufferAlloc();
    // An explicit transaction, so the refused insert cannot rely on a transaction of its own being
    // rolled back and has to take back its own changes.
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    Fill(cursor, record, 1);
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    // Joins the running transaction: the refused key's record and other keys go again.
    Fill(cursor, record, 1);
    // A name of its own gives the refused record a different key in ByName. Left behind, that key
    // would show up as a second entry there.
    cursor->SetFieldByIndexAsVariant(record, 1, Variant(u"other"));
    EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), cKeyViolation);
    // The failed insert does not spoil the transaction: the commit must succeed and keep the first
    // record.
    ASSERT_EQ(db->TransContext()->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
    for (const char16_t* index : {u"ById", u"ByName", u"ByValue"})
    {
        ASSERT_EQ(cursor->SwitchToIndex(index, -1, false), 0u);
        // One entry in every index: a key left by the refused insert would raise the count of that
        // index alone, which is why the three are read separately.
        EXPECT_EQ(ReadAll(cursor, record).size(), 1u) << Utf16ToUtf8(index);
    }
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

// Refused changes, one after another on the same cursor, leave it where each found it: the place saved
// for the undo follows the cursor from change to change and from index to index.
TEST_F(TableCursorTest, RefusedChangesInARowLeaveTheCursorWhereEachFoundIt)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    PqmByteArray record = cursor->RecordBufferAlloc();
    for (int32_t id = 1; id <= 8; ++id)
    {
        Fill(cursor, record, id);
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    // Ids 1..8 take the same order in every index.
    for (const char16_t* index : {u"ById", u"ByName", u"ByValue"})
    {
        SCOPED_TRACE(Utf16ToUtf8(index));
        ASSERT_EQ(cursor->SwitchToIndex(index, -1, false), 0u);
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        // The cursor reads on without being placed again: the check at the end of a round already
        // reads expected + 1, so the loop goes on by two. Rounds 1 and 5 try an insert, rounds 3
        // and 7 a change.
        for (int32_t expected = 1; expected <= 7; expected += 2)
        {
            ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
            ASSERT_EQ(IdOf(cursor, record), expected);
            if (expected % 4 == 1)
            {
                // Gives id 7 in round 1 and id 3 in round 5. Both exist, so the insert is refused,
                // once for a key ahead of the cursor and once for a key behind it.
                Fill(cursor, record, 8 - expected);
                cursor->SetFieldByIndexAsVariant(record, 1, Variant(u"other"));
                EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), cKeyViolation);
            }
            else
            {
                // The buffer still holds the record just read, and id 8 belongs to the last
                // record, so the change collides in rounds 3 and 7.
                cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(8)));
                EXPECT_EQ(cursor->RecordModify(record, true), cKeyViolation);
            }
            // Replaces the altered buffer with the record under the cursor. Together with the next
            // read, it shows that the refused change neither moved the cursor nor left it between
            // two records.
            ASSERT_EQ(cursor->RecordGet(qmltNoLock, record), 0u);
            EXPECT_EQ(IdOf(cursor, record), expected);
            ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
            EXPECT_EQ(IdOf(cursor, record), expected + 1);
        }
        // The full read from the start shows that the refused changes left the entries of this
        // index as they were.
        EXPECT_EQ(ReadAll(cursor, record), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

// A step that returns its bookmark gives the record and the bookmark the two calls give, both ways,
// and writes no bookmark where it reads no record.
TEST_F(TableCursorTest, AStepWithItsBookmarkMatchesTheRecordAndBookmarkCalls)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* marked = Open(db);
    TqmAbstractCursor* plain = Open(db);
    PqmByteArray a = marked->RecordBufferAlloc();
    PqmByteArray b = plain->RecordBufferAlloc();
    for (int32_t i = 0; i < 40; ++i)
    {
        // 17 and 40 have no common factor, so the 40 rounds give every id from 0 to 39 once, in
        // the order 0, 17, 34, 11 and so on.
        Fill(marked, a, (i * 17) % 40);
        ASSERT_EQ(marked->RecordInsert(qmltNoLock, a), 0u);
    }
    uint32_t size = 0;
    for (TqmAbstractCursor* c : {marked, plain})
        ASSERT_EQ(c->SwitchToIndex(u"ByName", -1, false), 0u);
    // Asked after the switch to ByName, which both cursors now use, so the one size serves the
    // bookmarks of both.
    static_cast<TqmServerTableCursor*>(marked)->sbcGetBookmarkSize(size);
    std::vector<uint8_t> markA(size), markB(size);
    for (bool forward : {true, false})
    {
        SCOPED_TRACE(forward ? "forward" : "backward");
        forward ? marked->SetToBegin() : marked->SetToEnd();
        forward ? plain->SetToBegin() : plain->SetToEnd();
        int32_t rows = 0;
        for (;;)
        {
            // Both outputs get a pattern of their own before every step. If no record is read they
            // must come back unchanged, and after a successful step the old content cannot pass
            // for a new bookmark.
            uint32_t markResult = 4242;
            std::fill(markA.begin(), markA.end(), uint8_t(0xA5));
            const uint32_t code =
                marked->RecordGetStepMarked(forward, qmltNoLock, a, markA.data(), size, markResult);
            // The second cursor makes the same step with the separate calls and so supplies the
            // expected code, record and bookmark.
            const uint32_t expected =
                forward ? plain->RecordGetNext(qmltNoLock, b) : plain->RecordGetPrior(qmltNoLock, b);
            ASSERT_EQ(code, expected);
            if (code != 0)
            {
                // 8706 is the end met going forward and 8705 the one met going backward.
                EXPECT_EQ(code, forward ? 8706u : 8705u);
                EXPECT_EQ(markResult, 4242u) << "no record, no bookmark";
                EXPECT_EQ(markA, std::vector<uint8_t>(size, uint8_t(0xA5)));
                break;
            }
            ASSERT_EQ(plain->GetBookmark(markB.data(), size), 0u);
            EXPECT_EQ(markResult, 0u);
            EXPECT_EQ(IdOf(marked, a), IdOf(plain, b));
            // The bookmarks are compared byte by byte, although they come from two different
            // cursors.
            EXPECT_EQ(markA, markB);
            ++rows;
        }
        // Equal cursors could also be equally wrong, so the number of records is checked as well.
        EXPECT_EQ(rows, 40);
    }
    // The bookmark goes back to the record it was read with.
    marked->SetToBegin();
    // Each step overwrites the same bookmark, so after three steps it belongs to the third record.
    // The names begin with n0, n01 and n02, which makes that record id 20.
    uint32_t markResult = 1;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(marked->RecordGetStepMarked(true, qmltNoLock, a, markA.data(), size, markResult), 0u);
    const int32_t third = IdOf(marked, a);
    ASSERT_EQ(marked->SetToEnd(), 0u);
    ASSERT_EQ(marked->SetToBookmark(markA.data(), size), 0u);
    ASSERT_EQ(marked->RecordGet(qmltNoLock, b), 0u);
    EXPECT_EQ(IdOf(marked, b), third);
    // Too small a bookmark: the record is read, the bookmark's own error comes back beside it.
    marked->SetToBegin();
    // One byte short: the step itself still succeeds, and the error 9986 comes back in the
    // separate result.
    EXPECT_EQ(marked->RecordGetStepMarked(true, qmltNoLock, a, markA.data(), size - 1, markResult), 0u);
    EXPECT_EQ(markResult, 9986u);
    marked->RecordBufferFree(a);
    plain->RecordBufferFree(b);
    qmFree(marked);
    qmFree(plain);
}

// Fails its session for good, from another thread, whenever its cursor hands out a record.
class TKickingExtender : public TqmBaseEngineExtender
{
    QM_CLASS(TKickingExtender)

  public:
    // Attaches itself to the cursor and asks for the record reads alone. The session is kept as a
    // plain pointer and has to outlive the extender.
    TKickingExtender(TqmExtendableServerObject* aCursor, TqmServerSession* aSession)
        : TqmBaseEngineExtender(nullptr, aCursor, TqmEngineActions{eaRecordGet}), fSession(aSession)
    {
    }
    uint32_t Notify(TqmEngineAction, bool, TqmEngineArgs) override
    {
        ++*fHeard;
        // The kick comes from another thread, as the reading thread is in the middle of a call.
        // The join makes sure that it has happened before the read goes on, so this very call is
        // the one that ends a kicked session.
        std::thread([session = fSession] { session->Kick(); }).join();
        return 0;
    }
    TqmServerSession* fSession;
    // Points to a counter of the test, because the extender does not outlive the cursor it
    // watches. It has to be set before the first read, as Notify writes through it unchecked.
    int* fHeard = nullptr;
};
QM_CLASS_INFO(TKickingExtender, TqmBaseEngineExtender)

// A read that ends a kicked session's call frees the session's cursors, the reading one too, as its call
// lock is given back: nothing of the cursor is touched after that, and the session refuses every later
// call.
TEST_F(TableCursorTest, AReadThatEndsAKickedSessionsCallFreesItsCursorOnTheWayOut)
{
    TqmServerDatabase* setup = OpenDatabase(OpenSession(u"setup", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(setup->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    {
        // The writer lives in a block of its own and is freed before the engine's cursors are
        // counted.
        TqmAbstractCursor* writer = Open(setup);
        PqmByteArray record = writer->RecordBufferAlloc();
        for (int32_t i = 0; i < 5; ++i)
        {
            Fill(writer, record, i);
            ASSERT_EQ(writer->RecordInsert(qmltNoLock, record), 0u);
        }
        writer->RecordBufferFree(record);
        qmFree(writer);
    }
    // One way of reading a record, where the cursor has to stand before it, and the call itself.
    // The bookmark buffer is passed to all of them and the plain reads ignore it.
    struct Read
    {
        const char* name;
        bool fromEnd;
        std::function<uint32_t(TqmAbstractCursor*, PqmByteArray, std::vector<uint8_t>&)> call;
    };
    // Each of these calls gives its lock back on a path of its own, so each is tried with a kicked
    // session. Reading backwards needs the cursor at the end first; the others start on a record.
    const std::vector<Read> reads = {
        {"next", false,
         [](TqmAbstractCursor* c, PqmByteArray r, auto&) { return c->RecordGetNext(qmltNoLock, r); }},
        {"prior", true,
         [](TqmAbstractCursor* c, PqmByteArray r, auto&) { return c->RecordGetPrior(qmltNoLock, r); }},
        {"current", false,
         [](TqmAbstractCursor* c, PqmByteArray r, auto&) { return c->RecordGet(qmltNoLock, r); }},
        {"step with its bookmark", false,
         [](TqmAbstractCursor* c, PqmByteArray r, std::vector<uint8_t>& b)
         {
             uint32_t markResult = 0;
             return c->RecordGetStepMarked(true, qmltNoLock, r, b.data(), uint32_t(b.size()), markResult);
         }},
        {"step with an unsealed bookmark", false,
         [](TqmAbstractCursor* c, PqmByteArray r, std::vector<uint8_t>& b)
         {
             uint32_t markResult = 0;
             return c->RecordGetStepUnsealed(true, qmltNoLock, r, b.data(), uint32_t(b.size()), markResult);
         }},
    };
    for (const Read& read : reads)
    {
        SCOPED_TRACE(read.name);
        // A new session for each kind of read, since the kick ends the one before for good.
        TqmServerSession* session = OpenSession(u"kicked", 5000);
        TqmServerDatabase* db = OpenDatabase(session);
        TqmAbstractCursor* cursor = Open(db);
        // A second cursor that takes no part in the read. It must disappear with the session as
        // well, which is why the count falls by two.
        TqmAbstractCursor* other = Open(db);
        ASSERT_TRUE(cursor && other);
        uint32_t size = 0;
        static_cast<TqmServerTableCursor*>(cursor)->sbcGetBookmarkSize(size);
        std::vector<uint8_t> bookmark(size);
        PqmByteArray record = cursor->RecordBufferAlloc();
        // Standing on a record, for the read of the current one.
        ASSERT_EQ(read.fromEnd ? cursor->SetToEnd() : cursor->RecordGetNext(qmltNoLock, record), 0u);
        const int32_t cursors = fEngine->CursorCount();
        // Attached after the cursor has been placed: the read that does the placing would
        // otherwise kick the session too early. The test does not free the extender.
        auto* extender = qmNew<TKickingExtender>(cursor, session);
        int heard = 0;
        extender->fHeard = &heard;
        // After this call both cursor pointers are dead, and the code below uses just the engine,
        // the session, the counter and the buffer.
        read.call(cursor, record, bookmark);
        EXPECT_EQ(heard, 1);
        EXPECT_TRUE(session->CleanedUp());
        EXPECT_EQ(fEngine->CursorCount(), cursors - 2) << "both cursors of the session are gone";
        // The session object still exists but answers a call with the code for an invalid handle.
        EXPECT_EQ(session->PasswordAdd(u"x"), qmInvalidHandleErrorCode);
        // Freed directly, because the cursor that allocated the buffer and would take it back is
        // gone.
        qmFreeMem(record);
        // Closing is still accepted for a session that has already been cleaned up.
        EXPECT_EQ(session->Close(), 0u);
    }
}

// A reader in name order steps between the data blocks of records in id order and comes back to blocks
// it read before; what another cursor changed there meanwhile, and what a rollback took back, it sees.
TEST_F(TableCursorTest, AStepInAnotherOrderSeesChangesToBlocksItReadBefore)
{
    // Enough records to fill many data blocks. Names are the digits reversed, so neighbours by
    // name such as ids 10 and 110 lie apart in record order.
    constexpr int32_t count = 3000;
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* writer = Open(db);
    TqmAbstractCursor* reader = Open(db);
    PqmByteArray w = writer->RecordBufferAlloc();
    PqmByteArray r = reader->RecordBufferAlloc();
    // The model: id by name (the reader's order), value by id.
    std::map<std::u16string, int32_t> byName;
    std::map<int32_t, int32_t> values;
    // One transaction around all inserts, so the load is a single commit.
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    for (int32_t i = 0; i < count; ++i)
    {
        Fill(writer, w, i);
        ASSERT_EQ(writer->RecordInsert(qmltNoLock, w), 0u);
        // The names are an n followed by digits, so the map's order by character is the order the
        // reader meets in ByName.
        byName[writer->GetFieldByIndexAsVariant(w, 1).AsString()] = i;
        values[i] = int32_t(writer->GetFieldByIndexAsVariant(w, 2).AsInt64());
    }
    ASSERT_EQ(db->TransContext()->TransactionCommit(), 0u);
    ASSERT_EQ(writer->SwitchToIndex(u"ById", -1, false), 0u);
    ASSERT_EQ(reader->SwitchToIndex(u"ByName", -1, false), 0u);

    // Puts the writer on the record and reads it into w, because a change or a deletion works on
    // the record the cursor stands on.
    auto seek = [&](int32_t aId)
    {
        Fill(writer, w, aId);
        ASSERT_EQ(writer->SetToKey(skaEqualFirst, 1, 0, false, w), 0u) << aId;
        ASSERT_EQ(writer->RecordGetNext(qmltNoLock, w), 0u) << aId;
    };
    auto setValue = [&](int32_t aId, int32_t aValue)
    {
        seek(aId);
        writer->SetFieldByIndexAsVariant(w, 2, Variant(aValue));
        ASSERT_EQ(writer->RecordModify(w, true), 0u) << Utf16ToUtf8(LastMessage());
        // The model follows once the table has accepted the change, so a failed change does not
        // enter it.
        values[aId] = aValue;
    };
    auto remove = [&](std::map<std::u16string, int32_t>::iterator aAt)
    {
        seek(aAt->second);
        ASSERT_EQ(writer->RecordDelete(w), 0u);
        // The id is still needed from the map entry here, so the entry itself, which makes the
        // iterator invalid, is erased last.
        values.erase(aAt->second);
        byName.erase(aAt);
    };
    // The reader's steps from where it stands against the model from aFrom, to the end of the index.
    auto readOn = [&](std::map<std::u16string, int32_t>::const_iterator aFrom, size_t aSteps = SIZE_MAX)
    {
        // Compares record by record with the model as it is now, values included, so a step served
        // from an outdated copy of a block shows up. With a step limit the reader stops in the
        // middle and stays there; without one, two more reads must both report the end.
        for (size_t n = 0; n < aSteps && aFrom != byName.end(); ++n, ++aFrom)
        {
            ASSERT_EQ(reader->RecordGetNext(qmltNoLock, r), 0u) << Utf16ToUtf8(aFrom->first);
            ASSERT_EQ(IdOf(reader, r), aFrom->second);
            ASSERT_EQ(reader->GetFieldByIndexAsVariant(r, 2).AsInt64(), values[aFrom->second]);
        }
        if (aSteps == SIZE_MAX)
        {
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(reader->RecordGetNext(qmltNoLock, r), 8706u) << "the end stays the end";
        }
    };

    // Half the records read: every data block has been visited.
    ASSERT_EQ(reader->SetToBegin(), 0u);
    readOn(byName.begin(), byName.size() / 2);
    // The name of the record the reader now stands on. It is kept as text, since that record is
    // about to be deleted and the later lookups in the model need a place to start from.
    const std::u16string current = reader->GetFieldByIndexAsVariant(r, 1).AsString();
    // Committed by the other cursor: new values ahead, the next record and the current one deleted, a
    // record inserted right after the current one.
    auto ahead = byName.upper_bound(current);
    size_t k = 0;
    for (auto it = std::next(ahead); it != byName.end(); ++it)
        if (k++ % 7 == 0) setValue(it->second, values[it->second] + 1);
    remove(ahead);
    // Takes away the record under the reader itself, which then has to find its way on from the
    // place of a record that no longer exists.
    remove(byName.find(current));
    // The ids in use end at count - 1, so count is free. Its name is the current one with a 5
    // added, which sorts after the current name and puts the record ahead of the reader.
    Fill(writer, w, count);
    writer->SetFieldByIndexAsVariant(w, 1, Variant(current + u"5"));
    ASSERT_EQ(writer->RecordInsert(qmltNoLock, w), 0u);
    byName[current + u"5"] = count;
    values[count] = int32_t(writer->GetFieldByIndexAsVariant(w, 2).AsInt64());
    // The reader has not been moved since the changes. upper_bound finds the first name beyond the
    // deleted one, which is where the next step has to lead.
    readOn(byName.upper_bound(current));

    // Changes in a transaction are read in it; after the rollback the blocks read in it give way.
    const std::map<int32_t, int32_t> committed = values;
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    for (int32_t id = 1; id < count; id += 5)
        setValue(id, values[id] + 2);
    // Reader and writer share one database and therefore one transaction, so the reader must see
    // the uncommitted values.
    ASSERT_EQ(reader->SetToBegin(), 0u);
    readOn(byName.begin());
    ASSERT_EQ(db->TransContext()->TransactionRollback(), 0u);
    // The model goes back together with the table. Values that the reader still had from blocks
    // read in the transaction would be 2 too high here.
    values = committed;
    ASSERT_EQ(reader->SetToBegin(), 0u);
    readOn(byName.begin());

    writer->RecordBufferFree(w);
    reader->RecordBufferFree(r);
    qmFree(writer);
    qmFree(reader);
}

TEST_F(TableCursorTest, AStepFromTheOnlyRecordFindsRecordsAddedSinceItWasRead)
{
    // A reader in record order standing on the table's only record may end the table without a read
    // while nothing changed: a record added since, by another cursor or in a transaction, must still be
    // the next step's, and the end must stay the end both ways.
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* writer = Open(db);
    TqmAbstractCursor* reader = Open(db);
    // An empty index name selects the record order, in which the place of a record depends on the
    // slot it was given and not on its id.
    ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
    PqmByteArray w = writer->RecordBufferAlloc();
    PqmByteArray r = reader->RecordBufferAlloc();
    auto add = [&](int32_t aId)
    {
        Fill(writer, w, aId);
        ASSERT_EQ(writer->RecordInsert(qmltNoLock, w), 0u) << Utf16ToUtf8(LastMessage());
    };
    // The reader on the first record, which holds aId.
    auto first = [&](int32_t aId)
    {
        ASSERT_EQ(reader->SetToBegin(), 0u);
        ASSERT_EQ(reader->RecordGetNext(qmltNoLock, r), 0u);
        ASSERT_EQ(IdOf(reader, r), aId);
    };
    // Gives the id of the record reached, or -1 for any code other than 0. No id is negative, so
    // the two cannot be confused.
    auto next = [&] { return reader->RecordGetNext(qmltNoLock, r) == 0 ? IdOf(reader, r) : -1; };
    auto prior = [&] { return reader->RecordGetPrior(qmltNoLock, r) == 0 ? IdOf(reader, r) : -1; };

    add(0);
    first(0);
    // The only record is behind the reader, so there is nothing ahead, and asking again changes
    // nothing.
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(next(), -1) << "the end stays the end";
    first(0);
    // Going back from the only record reaches the start of the table, and one step forward from
    // there gives the same record again.
    EXPECT_EQ(reader->RecordGetPrior(qmltNoLock, r), 8705u);
    EXPECT_EQ(reader->RecordGetNext(qmltNoLock, r), 0u) << "from the start onto the only record";

    // Committed by the other cursor while the reader stands on the only record.
    first(0);
    // The insert happens between two calls of the reader, without the reader being told, so a
    // remembered end of the table would be out of date now.
    add(1);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), -1);

    // The first record deleted: the second is the only one, read again and ended.
    first(0);
    // The reader deletes the record itself, which frees the first slot for the inserts below and
    // leaves id 1 as the only record.
    ASSERT_EQ(reader->RecordDelete(r), 0u);
    first(1);
    EXPECT_EQ(next(), -1);

    // Added in a transaction, into the slot the deleted record freed (before the only record): the
    // transaction's own steps find it, and after the rollback the table ends again.
    first(1);
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    // Id 2 gets the freed slot before id 1, so the order becomes 2, 1: a step back from id 1 finds
    // 2, and a step forward from 2 finds 1.
    add(2);
    EXPECT_EQ(prior(), 2);
    first(2);
    EXPECT_EQ(next(), 1);
    ASSERT_EQ(db->TransContext()->TransactionRollback(), 0u);
    // The rollback has removed id 2 again, so id 1 is the first record and nothing lies before it.
    first(1);
    EXPECT_EQ(prior(), -1);
    // A transaction begun while the reader stands on the only record.
    first(1);
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    // Id 3 goes into the same free slot, and this time the insert is committed. The order 3, 1
    // must therefore hold after the transaction as well.
    add(3);
    EXPECT_EQ(prior(), 3);
    ASSERT_EQ(db->TransContext()->TransactionCommit(), 0u);
    first(3);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), -1);

    writer->RecordBufferFree(w);
    reader->RecordBufferFree(r);
    qmFree(writer);
    qmFree(reader);
}

// A reader stepping in key order, both ways and across leaves, while another cursor deletes, inserts and
// changes the records right around it: committed, and in transactions the reader steps in, committed
// or rolled back. Every step must give the entry and the record the table holds at that moment.
TEST_F(TableCursorTest, KeyOrderStepsFollowChangesAroundThemAcrossLeavesAndRollbacks)
{
    // Enough entries for ById to spread over several leaves, so that steps and changes also happen
    // at their borders.
    constexpr int32_t count = 2000;
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* writer = Open(db);
    TqmAbstractCursor* reader = Open(db);
    PqmByteArray w = writer->RecordBufferAlloc();
    PqmByteArray r = reader->RecordBufferAlloc();
    ASSERT_EQ(writer->SwitchToIndex(u"ById", -1, false), 0u);
    ASSERT_EQ(reader->SwitchToIndex(u"ById", -1, false), 0u);
    // Even ids to begin with: the odd ones are free for inserts next to the reader.
    std::map<int32_t, int32_t> model;
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    for (int32_t i = 0; i < count; ++i)
    {
        // The ids are 0, 2, 4 up to 3998.
        Fill(writer, w, 2 * i);
        ASSERT_EQ(writer->RecordInsert(qmltNoLock, w), 0u);
        model[2 * i] = int32_t(writer->GetFieldByIndexAsVariant(w, 2).AsInt64());
    }
    ASSERT_EQ(db->TransContext()->TransactionCommit(), 0u);

    // One generator supplies the steps as well as the changes, so the same seed gives the same
    // course of the test.
    std::mt19937 random(TestSeed(97));
    // The id the reader read last, or nothing when it ran past an end. It is kept apart from the
    // model because the entry may have been deleted since.
    std::optional<int32_t> at;
    bool forward = true;
    // Makes one step and compares it with aSeen, the content the reader should see at this moment.
    // It returns a result instead of asserting, so that the caller's ASSERT_TRUE can stop the loop
    // and print the reason.
    auto step = [&](const std::map<int32_t, int32_t>& aSeen) -> ::testing::AssertionResult
    {
        // After running past an end the reader starts afresh in the current direction: forward
        // from the beginning, backward from the end.
        if (!at) forward ? reader->SetToBegin() : reader->SetToEnd();
        // The neighbour is looked up by id, so it is right even if the entry under the reader has
        // been deleted. With 2 and 8 left and the reader on the deleted 4, forward gives 8 and
        // backward gives 2. If no neighbour exists, end() stands for the end in either direction.
        auto expected = aSeen.end();
        if (forward)
            expected = at ? aSeen.upper_bound(*at) : aSeen.begin();
        else if (auto after = at ? aSeen.lower_bound(*at) : aSeen.end(); after != aSeen.begin())
            expected = std::prev(after);
        const uint32_t code =
            forward ? reader->RecordGetNext(qmltNoLock, r) : reader->RecordGetPrior(qmltNoLock, r);
        if (expected == aSeen.end())
        {
            // Forgotten so that the next step places the cursor again instead of stepping on from
            // beyond the end.
            at.reset();
            if (code == (forward ? 8706u : 8705u)) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "past the end: " << code;
        }
        if (code != 0) return ::testing::AssertionFailure() << "code " << code << " for " << expected->first;
        at = expected->first;
        const int32_t id = IdOf(reader, r), value = int32_t(reader->GetFieldByIndexAsVariant(r, 2).AsInt64());
        if (id != expected->first || value != expected->second)
            return ::testing::AssertionFailure() << "id " << id << " value " << value << ", expected "
                                                 << expected->first << " " << expected->second;
        return ::testing::AssertionSuccess();
    };
    auto steps = [&](const std::map<int32_t, int32_t>& aSeen, int aCount)
    {
        for (int i = 0; i < aCount; ++i)
        {
            // Turns round about once in six steps, so the reader often crosses the place of a
            // recent change from both sides.
            if (random() % 6 == 0) forward = !forward;
            ASSERT_TRUE(step(aSeen)) << i;
        }
    };
    // Places the writer on an existing entry and reads its record into w, ready for a change or a
    // deletion.
    auto seek = [&](int32_t aId)
    {
        Fill(writer, w, aId);
        ASSERT_EQ(writer->SetToKey(skaEqualFirst, 1, 0, false, w), 0u) << aId;
        ASSERT_EQ(writer->RecordGetNext(qmltNoLock, w), 0u) << aId;
    };
    // One change by the writer right around the reader's entry (its neighbours, the entry itself, a
    // new entry between them).
    auto change = [&](std::map<int32_t, int32_t>& aModel)
    {
        // Keeps a few entries in the model, so that there is a neighbour to work on.
        if (aModel.size() < 4) return;
        // The reader's entry, or the first entry of the model when the reader stands at an end.
        const int32_t near = at.value_or(aModel.begin()->first);
        // With entries 8, 10 and 12 and the reader on 10, near + 1 finds 12 and near - 1 finds 10
        // itself, so the change hits the next entry or the current one. Beyond the last entry, the
        // last one is taken.
        auto it = aModel.lower_bound(near + (random() % 2 == 0 ? 1 : -1));
        if (it == aModel.end()) it = std::prev(it);
        // Of the four values two lead to the default branch, so about half of the changes are
        // inserts. They make up for the deletions and keep the model from running empty.
        switch (random() % 4)
        {
        case 0: // delete a neighbour or the entry itself
            seek(it->first);
            ASSERT_EQ(writer->RecordDelete(w), 0u);
            aModel.erase(it);
            break;
        case 1: // a new value
        {
            seek(it->first);
            // Lies within 0..999999, so the validation accepts it.
            const int32_t value = int32_t(random() % uint32_t(cMaxValue));
            writer->SetFieldByIndexAsVariant(w, 2, Variant(value));
            ASSERT_EQ(writer->RecordModify(w, true), 0u) << Utf16ToUtf8(LastMessage());
            it->second = value;
            break;
        }
        default: // an entry right next to the reader's, into a slot a delete may have freed
        {
            // One beside the reader's id. If that is negative or taken, the id moves up by 1 to 3
            // at a time until it is free: from -1 it may become 0, 1 or 2, and goes on from there
            // if that one exists.
            int32_t id = near + (random() % 2 == 0 ? 1 : -1);
            while (id < 0 || aModel.count(id))
                id += 1 + int32_t(random() % 3);
            Fill(writer, w, id);
            ASSERT_EQ(writer->RecordInsert(qmltNoLock, w), 0u) << Utf16ToUtf8(LastMessage());
            // Taken from the buffer that was inserted, so the model holds the value as the table
            // got it.
            aModel[id] = int32_t(writer->GetFieldByIndexAsVariant(w, 2).AsInt64());
            break;
        }
        }
    };
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        steps(model, int(random() % 40));
        // About a third of the rounds change the table outside an explicit transaction, and the
        // rest do so within one.
        switch (random() % 3)
        {
        case 0:
            // Counting down from a number between 0 and 3 to 0 makes one to four changes.
            for (int i = int(random() % 4); i >= 0; --i)
                change(model);
            break;
        default: // in a transaction the reader steps in, committed or rolled back
        {
            const bool commit = random() % 2 == 0;
            // The changes go into a copy. A commit makes the copy the model, and after a rollback
            // it is simply dropped. The reader's last id may then name an entry that was rolled
            // back, which step can handle.
            std::map<int32_t, int32_t> working = model;
            ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
            for (int i = int(random() % 4); i >= 0; --i)
            {
                change(working);
                // The steps come between the changes and inside the transaction, and they are
                // compared with the working copy, since the reader belongs to the same database.
                steps(working, int(random() % 6));
            }
            if (commit)
            {
                ASSERT_EQ(db->TransContext()->TransactionCommit(), 0u);
                model = working;
            }
            else
                ASSERT_EQ(db->TransContext()->TransactionRollback(), 0u);
            break;
        }
        }
        // An ASSERT in one of the lambdas leaves only that lambda. Without this check the rounds
        // would go on with a model that no longer matches the table.
        if (HasFatalFailure()) break;
    }
    writer->RecordBufferFree(w);
    reader->RecordBufferFree(r);
    qmFree(writer);
    qmFree(reader);
}

TEST_F(TableCursorTest, AnInvalidDictionaryIsRefusedWithItsCode)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    // A nested table without a record descriptor cannot be built.
    dict->TablesDescriptor()->AddTable(u"broken");
    const uint32_t refused = db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false);
    EXPECT_NE(refused, 0u);
    EXPECT_NE(LastMessage().find(u"record descriptor"), std::u16string::npos) << Utf16ToUtf8(LastMessage());
    // Starts as true, so that the false expected below has to come from the call.
    bool exists = true;
    ASSERT_EQ(db->TableExists(u"orders", u"", exists, false), 0u);
    EXPECT_FALSE(exists) << "nothing was built";
}

TEST_F(TableCursorTest, KeyFilterWithoutIndexIsRefused)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    // An empty name leaves the cursor without an index, so there are no keys that a key filter
    // could look at. Adding one must fail with 9997.
    ASSERT_EQ(cursor->SwitchToIndex(u"", -1, false), 0u);
    TqmKeyFilterID id = 0;
    EXPECT_EQ(cursor->KeyFilterAddCallback(
                  nullptr, [](void*, const void*) { return true; }, id),
              9997u);
    qmFree(cursor);
}

TEST_F(TableCursorTest, NamesScopesAndShareModes)
{
    TqmServerSession* session = OpenSession(u"first", 5000);
    TqmServerDatabase* db = OpenDatabase(session);
    TqmServerDatabase* other = OpenDatabase(OpenSession(u"second", 5000));
    auto dict = OrdersDictionary();
    // Three names with three scopes: a table with files, one private to its database through the
    // leading ##, and one in angle brackets that the whole engine shares. The names make the
    // difference, as the calls are otherwise alike.
    ASSERT_EQ(db->TableBuild(false, u"Orders", u"", dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(db->TableBuild(false, u"##mine", u"", dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(db->TableBuild(false, u"<shared>", u"", dict.get(), tsPersistent, false), 0u);

    // The file's spelling wins; nested names resolve through "." and "..".
    TqmAbstractCursor* c = Open(db, u"ORDERS:lines:..");
    ASSERT_NE(c, nullptr);
    // The path went down into "lines" and up again, which ends at the table itself. The name is
    // spelled as it was when built, not as it was asked for.
    EXPECT_EQ(c->FullName(), u"Orders");
    TqmAbstractCursor* lines = Open(db, u"orders:.:lines");
    EXPECT_EQ(lines->FullName(), u"Orders:lines");
    TqmAbstractCursor* none = nullptr;
    // The outermost table has nothing above it, so the step up is refused with the same code as an
    // unknown table, and the message gives the reason.
    EXPECT_EQ(db->CursorOpen(none, u"orders:..", u"", omReadWrite, smShared, 0, false), 10024u);
    EXPECT_NE(LastMessage().find(u"No parent for table \"Orders\""), std::u16string::npos);

    // An exclusive open meets the shared cursors; it goes through once they are closed.
    EXPECT_EQ(other->CursorOpen(none, u"orders", u"", omReadWrite, smExclusive, 0, false), 10253u);
    // Both cursors have to go, since the one on the nested table keeps "Orders" open too.
    qmFree(lines);
    qmFree(c);
    TqmAbstractCursor* exclusive = nullptr;
    ASSERT_EQ(other->CursorOpen(exclusive, u"orders", u"", omReadWrite, smExclusive, 0, false), 0u);
    // It works the other way round as well: while the exclusive cursor is open, even a shared
    // cursor for reading is refused.
    EXPECT_EQ(db->CursorOpen(none, u"orders", u"", omReadOnly, smShared, 0, false), 10253u);
    qmFree(exclusive);

    // A database's private table is its own; a global temporary table is everybody's.
    TStringList mine, theirs;
    ASSERT_EQ(db->TableGetList(mine), 0u);
    ASSERT_EQ(other->TableGetList(theirs), 0u);
    // IndexOf gives a negative number for a name that is not in the list, so these lines say: seen
    // here, not seen there, and seen by both in the case of the shared one.
    EXPECT_GE(mine.IndexOf(u"##mine"), 0);
    EXPECT_LT(theirs.IndexOf(u"##mine"), 0);
    EXPECT_GE(theirs.IndexOf(u"<shared>"), 0);
    // To the other database the private table does not exist, so the code is the one for an
    // unknown table and not one for a refused access.
    EXPECT_EQ(other->CursorOpen(none, u"##mine", u"", omReadWrite, smShared, 0, false), 10024u);
    TqmAbstractCursor* temp = Open(db, u"##mine");
    ASSERT_NE(temp, nullptr);
    qmFree(temp);
    TqmAbstractCursor* global = Open(other, u"<shared>");
    ASSERT_NE(global, nullptr);
    qmFree(global);
    EXPECT_FALSE(fFs.FileExists(u"/db/<shared>.qm1")) << "temporary tables live in memory";

    // The dictionaries of every table the database sees, open or not.
    int visited = 0;
    EXPECT_EQ(db->sdIterateDictionaries(
                  [&](TqmDataDictionary* aDictionary, void*)
                  {
                      // Adds 1 for a dictionary with exactly three fields. The three tables built
                      // above have that many, so the total must be 3 although none of them has a
                      // cursor open. irContinue keeps the iteration going.
                      visited += aDictionary->FieldsDescriptor()->FieldCount() == 3;
                      return irContinue;
                  },
                  true, false, nullptr),
              irContinue);
    EXPECT_EQ(visited, 3);

    // A read-only database opens no writable cursor.
    TqmAbstractDatabase* readOnly = nullptr;
    // The database is opened for reading in a session that may write, so the 10501 below is due to
    // the database's own mode.
    ASSERT_EQ(session->DatabaseOpen(readOnly, u"PATH", u"/db/", nullptr, omReadOnly, smShared, 0), 0u);
    fDatabases.push_back(readOnly);
    EXPECT_EQ(readOnly->CursorOpen(none, u"orders", u"", omReadWrite, smShared, 0, false), 10501u);
}

TEST_F(TableCursorTest, FiltersKeyFiltersBatchesAndChangedTables)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    PqmByteArray record = cursor->RecordBufferAlloc();

    // An empty table: the batch ends at once with the end of the table in the stream.
    TqmMemoryStream stream;
    // The batch itself succeeds. That there is nothing to read is told inside the stream, whose
    // first four bytes hold the code that ended the batch and whose next four hold the number of
    // records.
    ASSERT_EQ(cursor->RecordGetBatch(2147483647, 0, &stream, 0, true), 0u);
    ASSERT_EQ(stream.Size(), 12);
    uint32_t header[2];
    std::memcpy(header, stream.Memory(), 8);
    EXPECT_EQ(header[0], 8706u);
    EXPECT_EQ(header[1], 0u);

    TStringList changed;
    // The first call sets the starting point. Later calls report what has changed since the call
    // before, so the twenty inserts below show up once and are gone the next time.
    ASSERT_EQ(db->GetChangedTables(changed), 0u);
    for (int32_t i = 0; i < 20; ++i)
    {
        Fill(cursor, record, i);
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    // Emptied before each call, so that the counts checked below are not mixed with names from an
    // earlier one.
    changed.Clear();
    ASSERT_EQ(db->GetChangedTables(changed), 0u);
    EXPECT_EQ(changed.Count(), 1);
    changed.Clear();
    ASSERT_EQ(db->GetChangedTables(changed), 0u);
    EXPECT_EQ(changed.Count(), 0) << "nothing changed since";

    // Two record filters make a hub; each is switched and removed by its own id.
    static auto even = [](void* aCursor, const void* aBuffer)
    {
        auto* c = static_cast<TqmAbstractCursor*>(aCursor);
        return c->GetFieldByIndexAsVariant(aBuffer, 0).AsInt64() % 2 == 0;
    };
    static auto small = [](void* aCursor, const void* aBuffer)
    {
        auto* c = static_cast<TqmAbstractCursor*>(aCursor);
        return c->GetFieldByIndexAsVariant(aBuffer, 0).AsInt64() < 10;
    };
    ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
    TqmFilterID evenId = 0, smallId = 0;
    ASSERT_EQ(cursor->FilterAddCallback(cursor, +even, evenId), 0u);
    ASSERT_EQ(cursor->FilterAddCallback(cursor, +small, smallId), 0u);
    EXPECT_EQ(ReadAll(cursor, record).size(), 20u) << "new filters are inactive";
    ASSERT_EQ(cursor->FilterActivate(evenId), 0u);
    ASSERT_EQ(cursor->FilterActivate(smallId), 0u);
    // A record has to pass both active filters: even ids below 10 are 0, 2, 4, 6 and 8.
    EXPECT_EQ(ReadAll(cursor, record), (std::vector<int32_t>{0, 2, 4, 6, 8}));
    // Without the even filter the ids 0 to 9 remain. The id that was removed is unknown from now
    // on, hence the 10050.
    ASSERT_EQ(cursor->FilterRemove(evenId), 0u);
    EXPECT_EQ(ReadAll(cursor, record).size(), 10u) << "the other member stays, active";
    EXPECT_EQ(cursor->FilterActivate(evenId), 10050u);
    // Id 0 stands for whatever filters are left. The full 20 records read under ByValue further
    // down depend on it, as the filter for small ids would still leave just 10.
    ASSERT_EQ(cursor->FilterRemove(0), 0u);
    uint32_t count = 0;
    ASSERT_EQ(cursor->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, 20u);

    // A key filter reads the index keys.
    static auto smallKey = [](void* aKeys, const void* aKey)
    {
        return static_cast<TqmBaseKeyEngine*>(aKeys)
                   ->KeyAsVariant(static_cast<const uint8_t*>(aKey), 0)
                   .AsInt64() < 10;
    };
    // The key engine of the current index, ById. It fits keys of this index alone, so the filter
    // is of no use under another one.
    TqmBaseKeyEngine* keys = static_cast<TqmServerTableCursor*>(cursor)->IndexEngine()->KeyEngine();
    TqmKeyFilterID keyId = 0;
    ASSERT_EQ(cursor->KeyFilterAddCallback(keys, +smallKey, keyId), 0u);
    ASSERT_EQ(cursor->KeyFilterActivate(keyId), 0u);
    EXPECT_EQ(ReadAll(cursor, record).size(), 10u);
    // This count takes the key filter into account and gives 10, while the plain GetRecordCount
    // above gave the table's 20 records.
    ASSERT_EQ(cursor->GetRecordCountEx(rcoClientFilteredKeyCount, count, false), 0u);
    EXPECT_EQ(count, 10u);
    ASSERT_EQ(cursor->SwitchToIndex(u"ByValue", -1, false), 0u);
    EXPECT_EQ(ReadAll(cursor, record).size(), 20u) << "switching the index ends the key filters";

    // A batch with bookmarks: every entry, then the end.
    ASSERT_EQ(cursor->SetToBegin(), 0u);
    ASSERT_EQ(cursor->RecordGetBatch(2147483647, gboBookmarks, &stream, 0, true), 0u);
    std::memcpy(header, stream.Memory(), 8);
    EXPECT_EQ(header[0], 8706u);
    EXPECT_EQ(header[1], 20u);
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

TEST_F(TableCursorTest, ATransactionStartedWithCursorsHoldsTheirTables)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    // The other session waits 300 ms at most, so the refused read below comes back quickly.
    TqmServerDatabase* other = OpenDatabase(OpenSession(u"second", 300));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* mine = Open(db);
    TqmAbstractCursor* theirs = Open(other);
    TqmAbstractCursor* const cursors[] = {mine};
    // Takes hold of the tables of the given cursors as the transaction starts. Nothing has been
    // read or written through "mine", so the refusal below is due to this call alone.
    ASSERT_EQ(db->TransContext()->TransactionStartWith(false, false, cursors), 0u);
    PqmByteArray record = theirs->RecordBufferAlloc();
    // The other side reads within a transaction as well and so needs a lock on the table for it,
    // which it cannot get while the first transaction holds the table.
    ASSERT_EQ(other->TransContext()->TransactionStart(false, false), 0u);
    theirs->SetToBegin();
    EXPECT_EQ(theirs->RecordGetNext(qmltNoLock, record), 10249u) << "the table is held exclusively";
    EXPECT_NE(LastMessage().find(u"could not be granted"), std::u16string::npos);
    EXPECT_EQ(other->TransContext()->TransactionRollback(), 0u);
    EXPECT_EQ(db->TransContext()->TransactionCommit(), 0u);
    TqmAbstractCursor* const foreign[] = {theirs};
    // The cursor belongs to a database of another session, so a transaction of this one cannot
    // take it and the start is refused.
    EXPECT_EQ(db->TransContext()->TransactionStartWith(false, false, foreign), 9990u);
    theirs->RecordBufferFree(record);
    qmFree(mine);
    qmFree(theirs);
}

TEST_F(TableCursorTest, AFailedCommitLeavesNoTableLockedOrOwned)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    // A lock left behind would make this session's read wait for up to 2000 ms and then fail.
    TqmServerDatabase* other = OpenDatabase(OpenSession(u"second", 2000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    TqmAbstractCursor* reader = Open(other);
    PqmByteArray record = cursor->RecordBufferAlloc();
    ASSERT_EQ(db->TransContext()->TransactionStart(false, false), 0u);
    Fill(cursor, record, 1);
    ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    // Set after the insert and cleared right after the commit, so the write that fails is one made
    // by the commit.
    fFs.AddFault({FileOp::Write, u"/db/orders.qm1", 0, true});
    EXPECT_NE(db->TransContext()->TransactionCommit(), 0u) << "the table file cannot be written";
    fFs.ClearFaults();
    // Readers and writers of other sessions go on: the content portal and the lock container are free.
    const auto start = std::chrono::steady_clock::now();
    // The read may give the record or the end of the table. What counts is that it gives neither a
    // lock error nor a long wait.
    reader->SetToBegin();
    const uint32_t read = reader->RecordGetNext(qmltNoLock, record);
    EXPECT_TRUE(read == 0 || read == 8706u) << read;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    auto* table = static_cast<TqmServerTableCursor*>(cursor)->Table();
    // The table must no longer name the failed transaction as its owner, which would shut out
    // later writers.
    EXPECT_EQ(table->Locks()->OwningTransaction(), nullptr);
    // The transaction is still open after the failed commit and has to be ended by a rollback,
    // which must succeed.
    EXPECT_EQ(db->TransContext()->TransactionRollback(), 0u);
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    qmFree(reader);
}

// The time the engine is told. The test moves it by hand, so inactivity passes without waiting.
TDateTime gTableNow = 46000.0;
TDateTime TableNow()
{
    return gTableNow;
}

TEST_F(TableCursorTest, ATableNobodyUsesIsClosedAfterItsInactivityTime)
{
    // Replaces the engine's clock before a table is opened, so that the times noted for the table
    // come from gTableNow.
    fEngine->SetClock(&TableNow);
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    EXPECT_EQ(fEngine->TableCount(), 1);
    EXPECT_EQ(fEngine->InactiveTablesCount(), 0);
    // With its last cursor gone the table stays in memory and is put on the list of inactive
    // tables, with its time running from here.
    qmFree(cursor);
    EXPECT_EQ(fEngine->InactiveTablesCount(), 1) << "the last cursor left";
    // The table survives 0.8 after its last close. It is then opened and closed again, and
    // survives another 0.5 although 1.3 have passed since the first close. With the second 0.5 it
    // has been idle for 1.0 and is closed.
    gTableNow += 0.8;
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->TableCount(), 1) << "not yet";
    cursor = Open(db);
    EXPECT_EQ(fEngine->InactiveTablesCount(), 0) << "a new cursor takes it off the list";
    qmFree(cursor);
    gTableNow += 0.5;
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->TableCount(), 1) << "inactive again only from its last close";
    gTableNow += 0.5;
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->TableCount(), 0);
    EXPECT_EQ(fEngine->InactiveTablesCount(), 0);
    // Closing an inactive table removes it from memory and not from the disk, so it opens as
    // before.
    cursor = Open(db);
    ASSERT_NE(cursor, nullptr) << "opened again from its file";
    qmFree(cursor);
}

TEST_F(TableCursorTest, DeletingNeedsThePasswordButRemovesADamagedTableWhole)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"secret", u"pw", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    bool exists = false;
    // The table has the password "pw". With an empty one the deletion is refused and the file is
    // still there; with the right one it goes.
    const uint32_t refused = db->TableDelete(u"secret", u"");
    EXPECT_NE(refused, 0u) << "never without the password";
    EXPECT_TRUE(fFs.FileExists(u"/db/secret.qm1"));
    EXPECT_EQ(db->TableDelete(u"secret", u"pw"), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(db->TableExists(u"secret", u"", exists, false), 0u);
    EXPECT_FALSE(exists);

    // A table with a second file whose dictionary can no longer be read: both files go.
    auto two = OrdersDictionary();
    // Adds a second file, and the index "Second" is placed in it by its file number 1. The table
    // then consists of a .qm1 and a .qmx file, both of which have to go when it is deleted.
    two->FilesDescriptor()->AddFile(u"qmx", qmbs4k, u"");
    static_cast<TqmCompKeyDescriptor*>(
        two->IndicesDescriptor()->AddIndex(u"Second", 1, idAll)->KeyDescriptor())
        ->Add(1);
    ASSERT_EQ(db->TableBuild(false, u"damaged", u"", two.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    ASSERT_TRUE(fFs.FileExists(u"/db/damaged.qmx"));
    {
        // Opened directly in the test's file system, past the engine, and closed again before the
        // engine touches the table.
        std::unique_ptr<File> file = fFs.Open(u"/db/damaged.qm1", FileAccess::ReadWrite, FileShare::Shared,
                                              FileDisposition::OpenExisting, FileFlags::None);
        // Overwrites everything after the first 4096 bytes. The start of the file stays as it was,
        // while what follows can no longer be read as a dictionary.
        std::vector<uint8_t> junk(size_t(file->Size() - 4096), 0xA5);
        file->WriteAt(4096, junk.data(), junk.size());
        file->Close();
    }
    TqmDataDictionary* read = qmNew<TqmDataDictionary>();
    // Makes sure that the damage has the intended effect; with a readable dictionary the deletion
    // below would prove nothing.
    EXPECT_NE(db->TableGetDictionary(u"damaged", u"", read), 0u) << "the dictionary is gone";
    qmFree(read);
    // The dictionary would name the second file but is lost, so the deletion has to find that file
    // in another way.
    EXPECT_EQ(db->TableDelete(u"damaged", u""), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_FALSE(fFs.FileExists(u"/db/damaged.qm1"));
    EXPECT_FALSE(fFs.FileExists(u"/db/damaged.qmx")) << "no file of it is orphaned";
}

// A request to close reaches the handler set last, and none once it was cleared; clearing a cursor
// that never had one leaves it without one.
TEST_F(TableCursorTest, ACloseRequestReachesOnlyTheHandlerSetLast)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    // The handler for close requests belongs to this more specific cursor type, so the general
    // pointer is cast and the result checked.
    auto* sql = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
    ASSERT_TRUE(sql);
    int32_t requests = 0;
    // Counts the requests and does not close the cursor, so the table stays in use and can be
    // asked again and again.
    TqmIntf<IqmRequestCloseHandlerEvent> handler =
        qmCreateRequestCloseHandler([&](TqmObject*) { ++requests; });
    // The handler set (nil: cleared) at each step, and the requests counted after it.
    const std::pair<bool, int32_t> steps[] = {{false, 0}, {true, 1}, {false, 1}, {false, 1}, {true, 2}};
    for (const auto& [set, expected] : steps)
    {
        sql->sbcSetOnRequestClose(set ? TqmIntf<IqmRequestCloseHandler>(handler.get()) : nullptr);
        // Reading the handler back shows that the cursor holds the one set last, or nil after
        // clearing.
        EXPECT_EQ(sql->OnRequestClose().get(),
                  set ? static_cast<IqmRequestCloseHandler*>(handler.get()) : nullptr);
        // The cursor does not close: the table stays.
        EXPECT_EQ(db->TableEmpty(u"orders", u""), 10031u);
        EXPECT_EQ(requests, expected);
    }
    // Cleared before the cursor is freed, because the handler counts in a local variable of this
    // test.
    sql->sbcSetOnRequestClose(nullptr);
    qmFree(cursor);
}

TEST_F(TableCursorTest, DeleteAndEmpty)
{
    TqmServerDatabase* db = OpenDatabase(OpenSession(u"first", 5000));
    auto dict = OrdersDictionary();
    ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    TqmAbstractCursor* cursor = Open(db);
    PqmByteArray record = cursor->RecordBufferAlloc();
    for (int32_t i = 0; i < 50; ++i)
    {
        Fill(cursor, record, i);
        ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    cursor->RecordBufferFree(record);
    // Open with a cursor that does not close on request: the table stays.
    EXPECT_EQ(db->TableEmpty(u"orders", u""), 10031u);
    // With the cursor gone nothing keeps the table open, and the same call that was refused above
    // now succeeds.
    qmFree(cursor);
    ASSERT_EQ(db->TableEmpty(u"orders", u""), 0u) << Utf16ToUtf8(LastMessage());
    // The file that records the steps of a change to the files must not stay behind once emptying
    // has finished.
    EXPECT_FALSE(fFs.FileExists(u"/db/" + std::u16string(qmFileStepsName)));
    cursor = Open(db);
    // Starts at 1, so that the 0 has to come from the emptied table.
    uint32_t total = 1;
    ASSERT_EQ(cursor->GetRecordCount(total, false), 0u);
    EXPECT_EQ(total, 0u);
    qmFree(cursor);
    bool exists = false;
    ASSERT_EQ(db->TableDelete(u"orders", u""), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(db->TableExists(u"orders", u"", exists, false), 0u);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(fFs.ListDirectory(u"/db/").size() <= 1u) << "only the folder file stays";
}

} // namespace
} // namespace qm::test

namespace qm::test
{
namespace
{

// Sessions on threads of their own, each with its database and cursor on "orders".
struct TSessionCursor
{
    // The three belong together: the cursor was opened through the database, and the record buffer
    // was allocated by the cursor and goes back to it.
    TqmServerDatabase* Database = nullptr;
    TqmAbstractCursor* Cursor = nullptr;
    PqmByteArray Record = nullptr;
};

// Adds helpers to the fixture for tests in which several sessions compete for the table. Build has
// to run before the first Join, as Join opens a cursor on "orders".
class TableLockTest : public TableCursorTest
{
  protected:
    // Gives each user a session of its own, so that the locks of one are foreign to the others.
    TSessionCursor Join(const std::u16string& aUser)
    {
        TSessionCursor s;
        s.Database = OpenDatabase(OpenSession(aUser, 60000)); // waits end by grants, not deadlines
        s.Cursor = Open(s.Database);
        s.Record = s.Cursor->RecordBufferAlloc();
        return s;
    }
    // Frees the buffer and then the cursor. The session and its database stay open, so Leave ends
    // neither.
    void Leave(TSessionCursor& aSession)
    {
        aSession.Cursor->RecordBufferFree(aSession.Record);
        qmFree(aSession.Cursor);
    }
    void Build()
    {
        TqmServerDatabase* db = OpenDatabase(OpenSession(u"builder", 5000));
        auto dict = OrdersDictionary();
        ASSERT_EQ(db->TableBuild(false, u"orders", u"", dict.get(), tsPersistent, false), 0u);
    }
};

TEST_F(TableLockTest, WritersAreServedFirstInFirstOut)
{
    Build();
    TSessionCursor holder = Join(u"holder");
    ASSERT_EQ(holder.Database->TransContext()->TransactionStart(false, false), 0u);
    // The insert inside a transaction makes the holder the writer of the table until it commits,
    // so the writers started below have to queue.
    Fill(holder.Cursor, holder.Record, 0);
    ASSERT_EQ(holder.Cursor->RecordInsert(qmltNoLock, holder.Record), 0u);

    constexpr int cWriters = 3;
    std::vector<TSessionCursor> writers;
    // All writers join before the first thread starts. The vector then no longer grows, and the
    // references the threads take into it stay valid.
    for (int i = 0; i < cWriters; ++i)
        writers.push_back(Join(u"writer" + IntToStr(int64_t(i))));
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < cWriters; ++i)
    {
        // The number is captured by value because the loop goes on counting while the thread runs;
        // the rest is shared by reference.
        threads.emplace_back(
            [&, i]
            {
                TSessionCursor& w = writers[size_t(i)];
                EXPECT_EQ(w.Database->TransContext()->TransactionStart(false, false), 0u);
                Fill(w.Cursor, w.Record, 1 + i);
                // Blocks here until the table is granted, first by the holder's commit and then by
                // that of the writer before.
                EXPECT_EQ(w.Cursor->RecordInsert(qmltNoLock, w.Record), 0u) << Utf16ToUtf8(LastMessage());
                {
                    // Noted before the commit, while this thread still has the table. The next
                    // writer cannot get past its insert until then, so the list shows the order of
                    // the grants.
                    std::lock_guard hold(orderLock);
                    order.push_back(i);
                }
                EXPECT_EQ(w.Database->TransContext()->TransactionCommit(), 0u);
            });
        // Each writer queues before the next one starts (however loaded the machine).
        TqmServerRootTable* root = static_cast<TqmServerTableCursor*>(holder.Cursor)->Table()->Root();
        // Walks the list of pending requests and counts them. The padlock is held meanwhile,
        // because the writer threads add to this list.
        auto pending = [&]
        {
            std::lock_guard hold(root->TransLinksPadlock());
            int n = 0;
            for (auto* link = root->srtTransLinksPendingHead; link; link = link->ttlTableNext)
                ++n;
            return n;
        };
        // Waits until the new request is in the queue, so that writer 0 is first, writer 1 second
        // and writer 2 third. A fixed pause could not promise this order.
        while (pending() < i + 1)
            std::this_thread::yield();
        EXPECT_EQ(pending(), i + 1);
    }
    // Frees the table and sets the queue in motion, after all three requests are in it.
    ASSERT_EQ(holder.Database->TransContext()->TransactionCommit(), 0u);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    std::vector<int32_t> ids = ReadAll(holder.Cursor, holder.Record);
    // The holder's record with id 0 and one from each of the three writers make four.
    EXPECT_EQ(ids.size(), size_t(cWriters + 1));
    for (TSessionCursor& w : writers)
        Leave(w);
    Leave(holder);
}

TEST_F(TableLockTest, TwoUpgradesAreADeadlockThatRollsBackTheSecond)
{
    Build();
    TSessionCursor a = Join(u"a");
    TSessionCursor b = Join(u"b");
    for (TSessionCursor* s : {&a, &b})
    {
        // Both transactions read the table and keep a shared link to it. An insert by either then
        // needs the other one to let go, which is what the deadlock is built on.
        ASSERT_EQ(s->Database->TransContext()->TransactionStart(false, false), 0u);
        s->Cursor->SetToBegin();
        EXPECT_EQ(s->Cursor->RecordGetNext(qmltNoLock, s->Record), 8706u)
            << "a shared link on the empty table";
    }
    std::atomic<bool> started{false};
    // Needs a thread of its own, because this insert waits for the shared link of b and returns
    // after b has been rolled back.
    std::thread upgrade(
        [&]
        {
            Fill(a.Cursor, a.Record, 1);
            started = true;
            EXPECT_EQ(a.Cursor->RecordInsert(qmltNoLock, a.Record), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(a.Database->TransContext()->TransactionCommit(), 0u);
        });
    // The first upgrade waits on the table before the second asks.
    TqmServerRootTable* root = static_cast<TqmServerTableCursor*>(b.Cursor)->Table()->Root();
    // The guard lives for one pass of the loop, so the padlock is free between two looks and the
    // upgrading thread can register its request. The yield comes before the lock is taken.
    for (bool pending = false; !pending;)
    {
        std::this_thread::yield();
        std::lock_guard hold(root->TransLinksPadlock());
        pending = started && root->srtTransLinksPendingUpgrade;
    }
    Fill(b.Cursor, b.Record, 2);
    // Each would now wait for the other. The second one to ask is refused with 10255 instead of
    // waiting, although its session allows a minute.
    EXPECT_EQ(b.Cursor->RecordInsert(qmltNoLock, b.Record), 10255u);
    EXPECT_NE(LastMessage().find(u"deadlock"), std::u16string::npos) << Utf16ToUtf8(LastMessage());
    // The deadlocked transaction gave up its link: the first upgrade goes through.
    upgrade.join();
    // The transaction is marked as failed: a commit reports the deadlock again, and the rollback
    // is what ends it.
    EXPECT_EQ(b.Database->TransContext()->TransactionCommit(), 10255u);
    EXPECT_EQ(b.Database->TransContext()->TransactionRollback(), 0u);
    // Just the record of the first upgrade is there; id 2 was refused.
    EXPECT_EQ(ReadAll(b.Cursor, b.Record), (std::vector<int32_t>{1}));
    Leave(a);
    Leave(b);
}

TEST_F(TableLockTest, TheSameSessionIsRefusedAtOnceWithItsText)
{
    Build();
    // A wait would last a minute, twice the bound below.
    TqmServerSession* session = OpenSession(u"one", 60000);
    TqmServerDatabase* first = OpenDatabase(session);
    TqmAbstractTransContext* context = nullptr;
    // A second transaction context in the same session. The database opened with it runs
    // transactions apart from those of the first database, so one session can get in its own way.
    ASSERT_EQ(session->TransContextCreate(context, 60000), 0u);
    TqmAbstractDatabase* second = nullptr;
    ASSERT_EQ(session->DatabaseOpen(second, u"PATH", u"/db/", context, omReadWrite, smShared, 0), 0u);
    fDatabases.push_back(second);
    TqmAbstractCursor* c1 = Open(first);
    TqmAbstractCursor* c2 = Open(static_cast<TqmServerDatabase*>(second));
    PqmByteArray record = c1->RecordBufferAlloc();
    ASSERT_EQ(first->TransContext()->TransactionStart(false, false), 0u);
    ASSERT_EQ(context->TransactionStart(false, false), 0u);
    Fill(c1, record, 1);
    // From here on the first transaction holds the table as its writer.
    ASSERT_EQ(c1->RecordInsert(qmltNoLock, record), 0u);
    Fill(c2, record, 2);
    const auto start = std::chrono::steady_clock::now();
    // The holder is the same session, so waiting could not help: the code is 10254, the one a
    // session gets for its own locks.
    EXPECT_EQ(c2->RecordInsert(qmltNoLock, record), 10254u) << Utf16ToUtf8(LastMessage());
    // The session's timeout is 60 seconds, so staying under 30 shows that the refusal did not come
    // from a wait that ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no wait";
    EXPECT_EQ(first->TransContext()->TransactionCommit(), 0u);
    // The refused insert left this transaction open, so it is ended here before its cursor is
    // freed.
    EXPECT_EQ(context->TransactionRollback(), 0u);
    c1->RecordBufferFree(record);
    qmFree(c1);
    qmFree(c2);
}

} // namespace
} // namespace qm::test
