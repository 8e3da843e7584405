// A table cursor's equal searches under a key filter, its table as the first place it looks for
// options and instances, its diagnostic dump and the block size of result sets.

#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllExceptionData.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmseServerDataDict.h"

#include <cstring>
#include <memory>

namespace qm::test
{
namespace
{

// The code expected when an equal search or a read by key meets no entry that the key filter
// accepts.
constexpr uint32_t cNotFound = 8710;

// A table "items" with ids 0..9 under a unique index ById, and the same numbers in "grp" under an index
// ByGrp that allows duplicates.
class TableCursorKeysTest : public ServerFixture
{
  protected:
    // Leaves an open cursor on ById with ten records behind it. The records go in before the
    // switch, so the tests start from a freshly selected index.
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
        fDb = OpenDatabase(OpenSession(), u"/db/");
        auto dict = Dictionary();
        ASSERT_EQ(fDb->TableBuild(false, u"items", u"", dict.get(), tsPersistent, false), 0u);
        ASSERT_EQ(fDb->CursorOpen(fCursor, u"items", u"", omReadWrite, smShared, 5000, false), 0u);
        fRecord = fCursor->RecordBufferAlloc();
        for (int32_t id = 0; id < 10; ++id)
        {
            Fill(id);
            ASSERT_EQ(fCursor->RecordInsert(qmltNoLock, fRecord), 0u);
        }
        ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
    }
    void TearDown() override
    {
        // The cursor allocated the buffer and takes it back, so this comes before the cursor is
        // freed, and both go before the base class ends the fixture.
        fCursor->RecordBufferFree(fRecord);
        qmFree(fCursor);
        ServerFixture::TearDown();
    }

    static std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> Dictionary()
    {
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"grp", u"", qmtInt32, 0, 0, false);
        // Add takes the field's number: 0 is "id" here and 1 is "grp" below. The descriptor comes
        // back as a general type, hence the cast to the composite key that has Add.
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
            ->Add(0);
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ByGrp", 0, idAll)->KeyDescriptor())
            ->Add(1);
        return dict;
    }
    // Sets the buffer alone and writes nothing to the table. Both fields get the same number, so a
    // buffer filled for an id serves as the search key in either index and both indexes have the
    // same order.
    void Fill(int32_t aId)
    {
        fCursor->RecordBufferClear(fRecord);
        fCursor->SetFieldByIndexAsVariant(fRecord, 0, Variant(aId));
        fCursor->SetFieldByIndexAsVariant(fRecord, 1, Variant(aId));
    }
    int32_t Id() { return int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 0).AsInt64()); }
    TqmServerTableCursor* Cursor() { return static_cast<TqmServerTableCursor*>(fCursor); }

    TqmServerDatabase* fDb = nullptr;
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
};

TEST_F(TableCursorKeysTest, AnEqualSearchThatTheKeyFilterRejectsFindsNothing)
{
    // The key filter hides id 5.
    static auto notFive = [](void* aKeys, const void* aKey)
    {
        return static_cast<TqmBaseKeyEngine*>(aKeys)
                   ->KeyAsVariant(static_cast<const uint8_t*>(aKey), 0)
                   .AsInt64() != 5;
    };
    struct TCase
    {
        int32_t Id;
        TqmSearchKeyAction Action;
        uint32_t Code;
        int32_t NextId; // the record the next read in the action's direction gives; -1 none
    };
    // With 5 hidden, an equal search for it fails and leaves nothing to read in its direction. The
    // searches that accept a neighbour step over it: greater or equal gives 6, smaller or equal
    // gives 4. Ids 4 and 6 show that the keys beside it are still found.
    const TCase cases[] = {
        {5, skaEqualFirst, cNotFound, -1}, {5, skaEqualLast, cNotFound, -1}, {4, skaEqualFirst, 0, 4},
        {6, skaEqualLast, 0, 6},           {5, skaGreaterEqual, 0, 6},       {5, skaSmallerEqual, 0, 4},
    };
    PqmByteArray key = fCursor->RecordBufferAlloc();
    for (const char16_t* index : {u"ById", u"ByGrp"})
    {
        SCOPED_TRACE(Utf16ToUtf8(index));
        // The filter below is registered with the key engine of the current index, so the index
        // has to be switched first.
        ASSERT_EQ(fCursor->SwitchToIndex(index, -1, false), 0u);
        TqmKeyFilterID filter = 0;
        ASSERT_EQ(fCursor->KeyFilterAddCallback(Cursor()->IndexEngine()->KeyEngine(), +notFive, filter), 0u);
        ASSERT_EQ(fCursor->KeyFilterActivate(filter), 0u);
        for (const TCase& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "id " << c.Id << " action " << int(c.Action));
            Fill(c.Id);
            EXPECT_EQ(fCursor->SetToKey(c.Action, 0, 0, false, fRecord), c.Code);
            // The two searches that look upwards are followed by a read forwards, the other two by
            // a read backwards, since a search leaves the cursor just before its hit as seen from
            // that direction.
            const bool forward = c.Action == skaEqualFirst || c.Action == skaGreaterEqual;
            const uint32_t read = forward ? fCursor->RecordGetNext(qmltNoLock, fRecord)
                                          : fCursor->RecordGetPrior(qmltNoLock, fRecord);
            if (c.NextId < 0)
                EXPECT_EQ(read, forward ? 8706u : 8705u) << "the cursor is at the end it searched towards";
            else
            {
                ASSERT_EQ(read, 0u);
                EXPECT_EQ(Id(), c.NextId);
            }
        }
        // Reading by key: the rejected key is not found either way, an accepted one is.
        for (bool first : {true, false})
        {
            Fill(5);
            // The key is copied to a buffer of its own because fRecord receives the record that is
            // read. The copy is as long as one record of this table.
            std::memcpy(key, fRecord, Cursor()->TableDescriptor()->FieldsDescriptor()->RecordLength());
            EXPECT_EQ(fCursor->RecordGetForKey(0, 0, false, key, fRecord, first, true), cNotFound) << first;
            Fill(7);
            std::memcpy(key, fRecord, Cursor()->TableDescriptor()->FieldsDescriptor()->RecordLength());
            // Cleared so that the 7 checked below can come from the read alone and not from the
            // Fill before it.
            fCursor->RecordBufferClear(fRecord);
            ASSERT_EQ(fCursor->RecordGetForKey(0, 0, false, key, fRecord, first, true), 0u) << first;
            EXPECT_EQ(Id(), 7);
        }
        // Its callback was given this index's key engine, so the filter goes before the next round
        // switches the index.
        ASSERT_EQ(fCursor->KeyFilterRemove(filter), 0u);
    }
    fCursor->RecordBufferFree(key);
}

TEST_F(TableCursorKeysTest, TheTableComesFirstForOptionsAndInstances)
{
    TqmServerBaseTable* table = Cursor()->Table();
    // "Colour" is set on both the table and the database and "Size" on the database alone, so one
    // lookup shows which comes first and the other shows the inheritance.
    ASSERT_EQ(table->OptionSet(u"Colour", u"table"), 0u);
    ASSERT_EQ(fDb->OptionSet(u"Colour", u"database"), 0u);
    ASSERT_EQ(fDb->OptionSet(u"Size", u"database"), 0u);
    std::u16string value;
    // Asked in lower case although it was set as "Colour": option names match whatever their case.
    EXPECT_EQ(fCursor->OptionGetEffective(u"colour", value), 0u);
    EXPECT_EQ(value, u"table");
    EXPECT_EQ(fCursor->OptionGetEffective(u"Size", value), 0u) << "what the table lacks is inherited";
    EXPECT_EQ(value, u"database");
    TStringList list;
    ASSERT_EQ(fCursor->OptionSet(u"Own", u"1"), 0u);
    EXPECT_EQ(fCursor->OptionListEffective(list), 0u);
    // The cursor's options come first, then the table's, then the database's. A name already
    // listed is not repeated, so the database's "Colour" is missing.
    EXPECT_EQ(list.Text(), u"Own=1\r\nColour=table\r\nSize=database\r\n");
    ASSERT_EQ(fCursor->OptionSet(u"Colour", u"cursor"), 0u);
    EXPECT_EQ(fCursor->OptionGetEffective(u"Colour", value), 0u);
    EXPECT_EQ(value, u"cursor") << "the cursor's own value wins";

    TqmIntf<IInterface> found;
    // Asking the "<Table>" scope for the object itself must give the very table the cursor stands
    // on, which the cast and the pointer comparison check.
    EXPECT_EQ(fCursor->CreateInstanceFor(u"<Table>", CLSID_qmServerObjectSelf, nullptr,
                                         IqmAbstractServerObject41100::IID, found),
              qmS_OK);
    EXPECT_EQ(dynamic_cast<TqmServerBaseTable*>(found.get()), table);
}

TEST_F(TableCursorKeysTest, TheDumpShowsTheIndexAndTheRange)
{
    PqmByteArray high = fCursor->RecordBufferAlloc();
    Fill(2);
    fCursor->RecordBufferClear(high);
    fCursor->SetFieldByIndexAsVariant(high, 0, Variant(int32_t(6)));
    // The flag after each key says whether that key belongs to the range: the start, id 2, is left
    // out and the end, id 6, is included. This gives the dump a start and an end that differ.
    ASSERT_EQ(fCursor->RangeSet(0, 0, false, fRecord, false, 0, 0, false, high, true), 0u);
    fCursor->RecordBufferFree(high);
    const auto dump = [this]
    {
        TqmIntf<IqmExceptionDataContainer> tree =
            qmCreateExceptionDataContainer(u"ExceptionData", fCursor, {});
        fCursor->WriteInfo(tree.get());
        return tree->ToString();
    };
    const std::u16string text = dump();
    for (const char16_t* entry : {u"IndexPath", u"Range", u"Start", u"End", u"Valid", u"FieldCount",
                                  u"Partitial", u"Exclusive", u"Key"})
        EXPECT_NE(text.find(entry), std::u16string::npos)
            << Utf16ToUtf8(entry) << " in " << Utf16ToUtf8(text);
}

TEST_F(TableCursorKeysTest, AResultSetTakesFourKilobyteBlocks)
{
    auto dict = Dictionary();
    // Asks for 16 KB on purpose: the 4 KB found below must then be the result set's choice and not
    // a value taken from the dictionary.
    dict->FilesDescriptor()->FileDescriptor(0)->SetBlockSize(qmbs16k);
    auto* result = static_cast<TqmServerTableCursor*>(fDb->sadCreateResultSet(dict.get(), 0));
    ASSERT_NE(result, nullptr);
    TqmFilesDescriptor* files = result->Table()->Root()->Dictionary()->FilesDescriptor();
    // Without a file the loop below would check nothing and still pass.
    ASSERT_GE(files->FileCount(), 1);
    for (int32_t i = 0; i < files->FileCount(); ++i)
        EXPECT_EQ(files->FileDescriptor(i)->BlockSize(), qmbs4k) << i;
    qmFree(result);
}

} // namespace
} // namespace qm::test
