// The table dataset over a small engine: tables made from field and index definitions, records
// appended, read back, navigated in both orders and by bookmark; editing with record locks between
// sessions, posting, cancelling and deleting; BLOB streams; the read-only retry; index choice and
// maintenance; the client field classes.

#include "FakeTable.h"

#include "client/qmdbBase.h"
#include "client/qmdbBlobStream.h"
#include "client/qmdbCursor.h"
#include "client/qmdbFields.h"
#include "client/qmdbTable.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "foundation/qmllBde.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::test
{
namespace
{

using TableDataSetTest = FakeTableTest;

// The steps build on one another: the rows appended as 30, 10, 20 serve the ordering, value and
// bookmark checks down to the end, so changing these IDs changes the expectations of nearly the
// whole test.
TEST_F(TableDataSetTest, ATableMadeFromDefinitionsTakesRowsAndGivesThemBack)
{
    CreateTable();
    TqmIndexDescriptor* byKeyword =
        Stored().Dictionary->IndicesDescriptor()->GetDescriptorFromName(u"byKeyword");
    // An assertion that stops the test, because the next line dereferences the pointer; a missing
    // index would otherwise crash the run instead of failing it.
    ASSERT_NE(byKeyword, nullptr);
    EXPECT_EQ(byKeyword->Dups(), idAll);
    EXPECT_EQ(Stored().Dictionary->IndicesDescriptor()->GetDescriptorFromName(u"byId")->Dups(), idNone);

    TOwned<TqmTable> table = MakeTable();
    table->Open();
    EXPECT_EQ(fSession->State(), qmsStarted) << "opening the table connected session and database";
    EXPECT_EQ(table->CursorComponent()->Name(), u"tblAnsRecord_Cursor");
    EXPECT_EQ(table->ActiveIndexName(), u"byId");
    EXPECT_NE(dynamic_cast<TqmStringField*>(table->FieldByName(u"KEYWORD")), nullptr);
    EXPECT_NE(dynamic_cast<TqmMemoField*>(table->FieldByName(u"MEMO")), nullptr);
    EXPECT_NE(dynamic_cast<TqmLargeintField*>(table->FieldByName(u"BIG")), nullptr);
    // The bookmark carries the key of the index the table reads by.
    const int32_t byId = Stored().Dictionary->GetIndexFromName(u"byId");
    EXPECT_EQ(table->BookmarkSize(), 24 + Stored().Dictionary->tdGetKeyLen(byId));
    EXPECT_TRUE(table->CanModify());

    const std::u16string japanese = u"応答の履歴：ファイアウォールの設定";
    // The IDs go in unsorted, so reading 10, 20, 30 back shows the index at work and not the order
    // of appending.
    for (int32_t id : {30, 10, 20})
    {
        table->Append();
        table->FieldByName(u"ID")->SetAsInteger(id);
        table->FieldByName(u"KEYWORD")->SetAsString(u"kw" + IntToStr(id));
        table->FieldByName(u"MEMO")->SetAsString(japanese);
        // The added character lies outside the Basic Multilingual Plane and takes two UTF-16
        // units, so a field that counts or cuts by single characters would return it damaged.
        table->FieldByName(u"WIDE")->SetAsString(japanese + u"𠮷");
        // Shifting by 40 leaves the low 32 bits zero (30 << 40 is 32985348833280), so a value that
        // passed through a 32-bit integer on its way would come back as 0.
        table->FieldByName(u"BIG")->SetAsLargeInt(int64_t(id) << 40);
        table->Post();
    }
    EXPECT_EQ(table->RecordCount(), 3);
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{10, 20, 30})) << "in the order of the primary index";
    // Closing and opening again makes the following checks read the stored record instead of what
    // the dataset still holds from the appends.
    table->Close();
    table->Open();
    table->Last();
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 30);
    EXPECT_EQ(table->FieldByName(u"MEMO")->AsString(), japanese);
    EXPECT_EQ(table->FieldByName(u"WIDE")->AsString(), japanese + u"𠮷");
    EXPECT_EQ(table->FieldByName(u"BIG")->AsLargeInt(), int64_t(30) << 40);
    EXPECT_EQ(BcdToStr(table->FieldByName(u"BIG")->AsBCD()), IntToStr(int64_t(30) << 40));
    // The loop assigns nothing to FIG, so it must come back as null, both from the field and
    // through its variant.
    EXPECT_TRUE(table->FieldByName(u"FIG")->IsNull());
    EXPECT_TRUE(table->FieldByName(u"FIG")->AsVariant().IsNull());

    // Reversed order: next reads the cursor's prior record, and bookmarks compare the other way.
    table->First();
    // Taken in ascending order: this one stands for ID 10, the next for ID 20. The same pair is
    // compared again after the flip, where the answer turns from -1 to 1.
    const TBookmark first = table->GetBookmark();
    table->Next();
    const TBookmark second = table->GetBookmark();
    EXPECT_EQ(table->CompareBookmarks(first, second), -1);
    table->SetFlipOrder(true);
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{30, 20, 10}));
    EXPECT_EQ(table->CompareBookmarks(first, second), 1);
    // Still in flipped order: an empty bookmark against a filled one gives 1, while two empty ones
    // count as equal.
    EXPECT_EQ(table->CompareBookmarks({}, second), 1);
    EXPECT_EQ(table->CompareBookmarks({}, {}), 0);
    table->SetFlipOrder(false);
    // A comparison the engine cannot make is an error, not an order.
    TBookmark gone = first;
    // Just the copy is altered; the original bookmark keeps its bytes.
    gone[0] = 0x7F;
    EXPECT_EQ(CodeOf([&] { table->CompareBookmarks(gone, second); }), qmdbKeyDeleted);
    // The bookmark was taken before the order was flipped and flipped back, and must still lead to
    // the record with ID 20.
    table->GotoBookmark(second);
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 20);
    EXPECT_TRUE(table->BookmarkValid(second));
    // Three bytes cannot match the expected bookmark size of 24 plus the key length, so the call
    // raises; the current record stays the one with ID 20, on which the next check relies.
    EXPECT_EQ(CodeOf([&] { table->GotoBookmark(TBookmark(3, 0)); }), qmdbBookmarksDoNotMatch);
    // The rows were stored in the order 30, 10, 20, so the current record with ID 20 is the one at
    // position 2.
    EXPECT_EQ(table->KeyAsVariant().AsInt64(), Stored().Rows[2].Id);
    EXPECT_EQ(table->Version(), u"4.5028 (Linux x86-64)");
}

TEST_F(TableDataSetTest, EditingLocksTheRecordAgainstOtherSessions)
{
    CreateTable();
    TOwned<TqmTable> table = MakeTable();
    table->Open();
    Append(*table, 1, u"one");
    Append(*table, 2, u"two");

    // A second session's table on the same folder.
    TOwned<TqmSession> otherSession(qmNew<TqmSession>(nullptr));
    // Both sessions use the same server engine and both databases the same folder, so the two
    // tables meet the same stored rows and the same locks. Within a single session the answer
    // lpYesByAnother could not be tested this way.
    otherSession->SetServerEngine(fEngine.get());
    TOwned<TqmDatabase> otherDatabase(qmNew<TqmDatabase>(nullptr));
    otherDatabase->SetSession(otherSession.get());
    otherDatabase->SetAliasPath(u"/data");
    TOwned<TqmTable> other = MakeTable(otherDatabase.get());
    // The expected error text starts with the component's name, so this table needs one that
    // differs from the first table's.
    other->SetName(u"tblOther");
    other->Open();

    table->First();
    table->Edit();
    EXPECT_EQ(table->IsRecordLocked(), lpYesByUs);
    // Moving to the locked record succeeds: the lock keeps others from editing it, not from
    // reading it.
    other->First();
    EXPECT_EQ(other->IsRecordLocked(), lpYesByAnother);
    // Another user's lock is met at Edit, not at Post.
    EXPECT_EQ(ErrorOf([&] { other->Edit(); }),
              u"QumraDB: tblOther: " + qmBdeErrorText(10241) + u" [$2801/10241]");
    // The refused edit must leave the dataset browsing; in an editing state it would accept
    // changes without holding the lock.
    EXPECT_EQ(other->State(), dsBrowse);
    table->FieldByName(u"KEYWORD")->SetAsString(u"first");
    // During the edit the field holds both values: the new one in the edited record and the one
    // before the edit as its old value.
    EXPECT_EQ(table->FieldByName(u"KEYWORD")->OldValue().AsString(), u"one");
    table->Post();
    EXPECT_EQ(table->IsRecordLocked(), lpNotAtAll) << "posting released the lock";
    other->Edit();
    other->Cancel();
    EXPECT_EQ(other->IsRecordLocked(), lpNotAtAll) << "cancelling released it";

    // PostAndEdit keeps the record locked for the continued edit.
    table->Append();
    table->FieldByName(u"ID")->SetAsInteger(3);
    table->PostAndEdit();
    EXPECT_EQ(table->State(), dsEdit);
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 3);
    EXPECT_EQ(table->IsRecordLocked(), lpYesByUs);
    // Cancelling ends the continued edit but does not take back the row, which PostAndEdit stored
    // already; the count of rows further down includes ID 3.
    table->Cancel();
    EXPECT_EQ(table->IsRecordLocked(), lpNotAtAll);

    // A key violation leaves the record in its state, to be corrected and posted again.
    table->Append();
    table->FieldByName(u"ID")->SetAsInteger(2);
    EXPECT_EQ(CodeOf([&] { table->Post(); }), 9729u);
    EXPECT_EQ(table->State(), dsInsert);
    // No new Append is needed: the dataset is still inserting, so correcting the ID and posting
    // again stores the same record as ID 4.
    table->FieldByName(u"ID")->SetAsInteger(4);
    table->Post();

    // A record another user deleted already is deleted quietly.
    other->Refresh();
    other->Last();
    // Both tables must stand on ID 4 before either deletes. Moved after the other table's delete,
    // this call would land on ID 3, and the quiet case would not be reached.
    table->Last();
    other->Delete();
    table->Delete();
    // IDs 1 to 4 were stored and both deletes aimed at ID 4, so one row is gone. A count of 2
    // would mean that the second delete had hit a neighbouring record.
    EXPECT_EQ(Stored().Rows.size(), 3u);

    // Optimistic locking needs a revision field.
    table->SetOptions({dsoOptimisticLocks});
    // The table has no such field, so the option is accepted without complaint and the error comes
    // at Edit, before the state changes.
    EXPECT_EQ(ErrorOf([&] { table->Edit(); }),
              u"QumraDB: tblAnsRecord: A RecRev field is required for optimistic locking [$3001/12289]");
    EXPECT_EQ(table->State(), dsBrowse);
}

TEST_F(TableDataSetTest, FailuresOfReadsAreErrorsAndNotTheEndOfTheTable)
{
    CreateTable();
    TOwned<TqmTable> table = MakeTable();
    table->Open();
    for (int32_t id = 1; id <= 3; ++id)
        Append(*table, id, u"k");
    table->First();
    // The failures are set directly on the cursor beneath the dataset. The pointer is borrowed
    // from the open table, which is why the table stays open for the whole test.
    auto* cursor = static_cast<TFakeCursor*>(table->AbstractCursor());
    // A damaged or unreadable record must not look like the end of the data.
    cursor->FailNextRead = 8962;
    EXPECT_EQ(CodeOf([&] { table->Next(); }), 8962u);
    EXPECT_FALSE(table->Eof());
    // The failure applied to a single read: after it the table must be readable from the first
    // record to the last, with no trace of the error in its navigation.
    table->First();
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 2, 3}));
    // A lock conflict while reading raises as well.
    table->First();
    cursor->FailNextRead = 10241;
    // Five steps run past the end of three rows, so a swallowed error could pass for an ordinary
    // short move.
    EXPECT_EQ(CodeOf([&] { table->MoveBy(5); }), 10241u);

    // Without a handler a filter that keeps timing out is read again until the dataset's timeout,
    // then it raises; with one, the handler alone decides, however long it takes.
    table->First();
    table->SetTimeout(0);
    // This flag makes reads time out until it is cleared, whereas the counter used below stops
    // after a given number of tries. With a timeout of 0 the dataset gives up and raises.
    cursor->FilterTimesOut = true;
    EXPECT_EQ(CodeOf([&] { table->Next(); }), 15444u);
    cursor->FilterTimesOut = false;
    cursor->FilterTimeOuts = 3;
    // The timeout must leave room for the three failed tries; with the 0 set before, the read
    // would raise instead of arriving at ID 2.
    table->SetTimeout(60000);
    table->Next();
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 2) << "read again until the filter answered";
    table->First();
    table->SetTimeout(0);
    int asked = 0;
    // The timeout is 0 here, so without the handler this read would raise. The handler leaves its
    // bool alone, which means to go on, and ends the timeouts at its fifth call; hence exactly
    // five calls.
    table->OnServerFilterTimeout = [&](TqmDataset&, bool&)
    {
        if (++asked == 5) cursor->FilterTimesOut = false;
    };
    cursor->FilterTimesOut = true;
    table->Next();
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 2);
    table->First();
    cursor->FilterTimesOut = true;
    asked = 0;
    table->OnServerFilterTimeout = [&](TqmDataset&, bool& aCancel)
    {
        ++asked;
        // Cancelling turns the timeout into the error after a single call, although the filter
        // would go on timing out.
        aCancel = true;
    };
    EXPECT_EQ(CodeOf([&] { table->Next(); }), 15444u);
    EXPECT_EQ(asked, 1);
    // The cancelling handler is still installed, so the flag has to be cleared first or the full
    // read below would raise too.
    cursor->FilterTimesOut = false;
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(TableDataSetTest, ARefusedRecordNumberLeavesNavigationWhereItWas)
{
    CreateTable();
    TOwned<TqmTable> table = MakeTable();
    table->SetOptions({dsoRecNoSupport});
    table->Open();
    for (int32_t id = 1; id <= 5; ++id)
        Append(*table, id, u"k");
    // The engine's side of record numbers is switched on in the fake cursor; the dataset's side is
    // the option set before opening.
    static_cast<TFakeCursor*>(table->AbstractCursor())->RecNos = true;
    TOwned<TqmTable> other = MakeTable();
    other->SetName(u"tblOther");
    other->Open();
    const auto id = [](TqmTable& aTable) { return aTable.FieldByName(u"ID")->AsInteger(); };
    // The engine refuses 0 at the beginning and a number past the last record at the end.
    for (int refused : {0, 99})
    {
        SCOPED_TRACE(refused);
        table->First();
        // First and two steps lead to ID 3, a middle record, so a slip to either end of the table
        // would show at once.
        table->MoveBy(2);
        table->SetRecNo(refused);
        EXPECT_EQ(id(*table), 3);
        EXPECT_EQ(table->RecNo(), 3);
        table->Next();
        EXPECT_FALSE(table->Eof());
        EXPECT_EQ(id(*table), 4);
        // Refused once more from ID 4. If the cursor had stayed at the beginning or end where the
        // refusal left it, Prior would not arrive at ID 3.
        table->SetRecNo(refused);
        table->Prior();
        EXPECT_EQ(id(*table), 3);
        table->SetRecNo(refused);
        // The other table takes over the position of this one, so it shows whether the refusal has
        // left the underlying position off the visible record.
        other->GotoCurrent(table.get());
        EXPECT_EQ(id(*other), 3);
    }
    // A valid number does move the table, which shows that the calls above were refused and not
    // simply ignored.
    table->SetRecNo(5);
    EXPECT_EQ(id(*table), 5);
    table->Prior();
    EXPECT_EQ(id(*table), 4);
}

TEST_F(TableDataSetTest, BlobStreamsWorkInChunksOnTheEditedRecord)
{
    CreateTable();
    TOwned<TqmTable> table = MakeTable();
    table->Open();
    table->Append();
    table->FieldByName(u"ID")->SetAsInteger(1);
    std::vector<uint8_t> image(1000000);
    // The cast wraps at 256: index 36 gives 255 and index 37 gives 6, so neighbouring bytes differ
    // and a shift by one is noticed.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 3);
    auto* cursor = static_cast<TFakeCursor*>(table->AbstractCursor());
    {
        // The inner block limits the stream's life. It must be gone before the Post below, which
        // raises as long as a stream is open.
        std::unique_ptr<TStream> stream(table->CreateBlobStream(table->FieldByName(u"FIG"), bmWrite));
        // While a stream is open the record cannot be posted.
        EXPECT_EQ(ErrorOf([&] { table->Post(); }),
                  u"QumraDB: tblAnsRecord: All BLOB streams must be freed before executing this operation "
                  u"[no error code]");
        stream->WriteBuffer(image.data(), int64_t(image.size()));
    }
    EXPECT_TRUE(static_cast<TBlobField*>(table->FieldByName(u"FIG"))->Modified());
    table->Post();
    EXPECT_FALSE(static_cast<TBlobField*>(table->FieldByName(u"FIG"))->Modified());

    // Drops the calls logged while writing and posting, so that the comparison below sees the
    // reads alone.
    cursor->Calls.clear();
    std::unique_ptr<TStream> reader(table->CreateBlobStream(table->FieldByName(u"FIG"), bmRead));
    EXPECT_EQ(reader->Size(), 1000000);
    std::vector<uint8_t> back(image.size());
    EXPECT_EQ(reader->Read(back.data(), int64_t(back.size())), 1000000);
    EXPECT_EQ(back, image);
    // One request for 1000000 bytes is split at 524288, leaving 475712 for the second call. Asking
    // for the size has added no entry to the log.
    EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"BlobRead 524288", "BlobRead 475712"}));
    EXPECT_EQ(reader->Seek(-10, soFromEnd), 999990);
    // At 999990 just 10 bytes are left; asking for 100 gives a short read and no error.
    EXPECT_EQ(reader->Read(back.data(), 100), 10);
    EXPECT_EQ(CodeOf([&] { reader->SetSize(0); }), qmdbReadOnlyField);
    // Positions the engine cannot take are refused instead of wrapping.
    reader->Seek(int64_t(1) << 32, soFromBeginning);
    // Cut to 32 bits, the position 4294967296 would become 0 and the read would return the first
    // bytes of the BLOB; 0 bytes shows that it did not wrap.
    EXPECT_EQ(reader->Read(back.data(), 10), 0);

    // A BLOB replaced by another writer is read from its new number.
    const int64_t oldNumber = table->BlobNumber(table->ActiveBuffer(), *table->FieldByName(u"FIG"));
    TFakeTable::TRow& row = Stored().Rows[0];
    Stored().Blobs[99] = {1, 2, 3};
    Stored().Blobs.erase(oldNumber);
    const int64_t replaced = 99;
    // Writes the new number straight into the stored row, past the dataset, while the reader is
    // still open and was made with the old number. The field is set from the address of the value,
    // hence the named variable.
    Stored().Fields().SetRecordField(Stored().Fields().GetFieldFromName(u"FIG"), row.Image.data(), &replaced);
    reader->Seek(0, soFromBeginning);
    EXPECT_EQ(reader->Read(back.data(), 10), 3);
    // This byte held 139 from the read near the end, so 3 can come only from the new BLOB.
    EXPECT_EQ(back[2], 3);
    // Frees the reader before the editing part, as an open stream blocks operations on the record.
    reader.reset();

    // Writing opens only in an editing state; bmWrite empties the BLOB first.
    EXPECT_EQ(
        ErrorOf([&] { (void)table->CreateBlobStream(table->FieldByName(u"FIG"), bmWrite); }),
        u"QumraDB: tblAnsRecord (FieldName: FIG): The BLOB stream is being opened for read/write access "
        u"but the DataSet is not being edited [no error code]");
    table->Edit();
    {
        std::unique_ptr<TStream> stream(table->CreateBlobStream(table->FieldByName(u"FIG"), bmWrite));
        EXPECT_EQ(stream->Size(), 0);
        // Past 4 GB the engine's 32-bit offsets would wrap: such writes are refused.
        stream->Seek((int64_t(1) << 32) - 2, soFromBeginning);
        // The seek itself is allowed. From 4294967294 a write of 4 bytes would end 2 bytes past
        // the 4 GB limit, so the write raises.
        EXPECT_EQ(CodeOf([&] { stream->Write(image.data(), 4); }), qmdbInvalidBlobOffset);
    }
    table->Cancel();
    EXPECT_EQ(CodeOf([&] { (void)table->CreateBlobStream(table->FieldByName(u"ID"), bmRead); }),
              qmdbNotABlob);
}

TEST_F(TableDataSetTest, AReadOnlyDatabaseOpensTheTableReadOnly)
{
    CreateTable();
    // Set before the table opens, since Open is where the dataset finds out and turns its own
    // ReadOnly on.
    fEngine->Folder(u"/data/").ReadOnly = true;
    TOwned<TqmTable> table = MakeTable();
    table->Open();
    EXPECT_TRUE(table->ReadOnly());
    EXPECT_FALSE(table->CanModify());
    EXPECT_THROW(table->Append(), EDatabaseError);
    table->Close();
    EXPECT_TRUE(table->ReadOnly()) << "it stays read-only";
    // Now the other way round: the folder is writable and the table itself is not. ReadOnly has to
    // be cleared by hand because it outlives the close, and Open must set it again.
    Stored().ReadOnly = true;
    fEngine->Folder(u"/data/").ReadOnly = false;
    table->SetReadOnly(false);
    table->Open();
    EXPECT_TRUE(table->ReadOnly());
}

TEST_F(TableDataSetTest, TablesAreMadeAndKeptThroughTheirDataset)
{
    TOwned<TqmTable> table = MakeTable();
    table->FieldDefs().Add(u"ID", ftInteger);
    table->FieldDefs().Add(u"C", ftCursor);
    EXPECT_EQ(ErrorOf([&] { table->CreateTable(); }),
              u"QumraDB: tblAnsRecord: Field type \"ftCursor\" specified for field \"C\" is not supported "
              u"[$2710/10000]");
    EXPECT_EQ(table->CursorComponent()->State(), qmsInactive)
        << "the cursor component went back to where it was";
    // Removes both definitions, as the unsupported field would make the next creation fail again.
    table->FieldDefs().Clear();
    table->FieldDefs().Add(u"ID", ftInteger);
    table->FieldDefs().Add(u"NAME", ftFixedChar, 8);
    table->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
    // The second argument leaves the indexes out, although an index definition has just been
    // added.
    table->CreateTable(tsPersistent, true);
    EXPECT_EQ(Stored().Dictionary->IndicesDescriptor(), nullptr) << "made without indexes";
    EXPECT_EQ(Stored().Fields().FieldDescriptor(1)->DecPl(), 8) << "a fixed text pads to its length";
    EXPECT_TRUE(table->Exists());
    table->SetTableName(u"QZRECORD");
    EXPECT_EQ(table->TableName(), u"QZRECORD");

    table->CreateTable();
    table->Open();
    table->Append();
    table->FieldByName(u"ID")->SetAsInteger(1);
    table->Post();
    EXPECT_EQ(ErrorOf([&] { table->DeleteTable(); }),
              u"tblAnsRecord: データセットが開かれているため，この操作は実行できません");
    // Unlike deleting, emptying accepts an open table, because it closes and reopens the dataset
    // itself.
    table->EmptyTable();
    EXPECT_TRUE(table->Active()) << "emptying closed and opened the table";
    EXPECT_TRUE(table->IsEmpty());
    table->Close();
    table->RenameTable(u"renamed");
    EXPECT_EQ(table->TableName(), u"renamed");
    // The rename must reach the stored table as well as the component's property, so nothing may
    // be left under the old name.
    EXPECT_EQ(fEngine->Folder(u"/data/").Find(u"qzrecord"), nullptr);
    table->DeleteTable();
    EXPECT_FALSE(table->Exists());
}

TEST_F(TableDataSetTest, IndexesAreChosenByNameOrByFieldsAndMaintained)
{
    CreateTable();
    TOwned<TqmTable> table = MakeTable();
    table->Open();
    // The keywords sort as Alpha, charlie, delta, that is IDs 2, 3, 1, which cannot be mistaken
    // for the order of the IDs.
    Append(*table, 1, u"delta");
    Append(*table, 2, u"Alpha");
    Append(*table, 3, u"charlie");
    table->Close();

    TStringList names;
    table->GetIndexNames(&names);
    EXPECT_EQ(names.Text(), u"byId\r\nbyKeyword\r\n");
    const TIndexDef* byKeyword = table->IndexDefs().Find(u"byKeyword");
    EXPECT_EQ(byKeyword->Fields(), u"KEYWORD");
    EXPECT_EQ(byKeyword->CaseInsFields(), u"KEYWORD");
    EXPECT_EQ(byKeyword->Options(), TIndexOptions{ixCaseInsensitive});
    EXPECT_EQ(table->IndexDefs().Find(u"byId")->Options(), (TIndexOptions{ixPrimary, ixUnique}));

    // Names a field and not an index; on opening, the dataset finds the index whose key is that
    // field.
    table->SetIndexFieldNames(u"KEYWORD");
    table->Open();
    EXPECT_EQ(table->ActiveIndexName(), u"byKeyword");
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{2, 3, 1}));
    // Switching an open table keeps its record.
    table->First();
    // The second record by keyword is charlie, ID 3. After the switch to byId a table that had
    // lost its place would more likely show ID 1.
    table->Next();
    table->SetIndexName(u"byId");
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 3);
    EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(table->IndexFieldCount(), 1);
    EXPECT_EQ(table->IndexFields(0)->FieldName(), u"ID");
    EXPECT_EQ(CodeOf([&] { table->SetIndexName(u"nothing"); }), qmdbIndexDoesNotExist);
    table->Close();

    // A failed rebuild takes the new index away again, also for a closed table.
    Stored().RebuildError = 9729;
    EXPECT_EQ(CodeOf([&] { table->AddIndex(u"byBig", u"BIG", {}); }), 9729u);
    EXPECT_EQ(Stored().Dictionary->IndicesDescriptor()->GetIndexFromName(u"byBig"), -1);
    // The failure stays set until it is cleared, and the next AddIndex has to succeed.
    Stored().RebuildError = 0;
    table->Open();
    // Stands on ID 3 and not on the first record, so that a table merely reopened by AddIndex
    // would be caught.
    table->Last();
    table->AddIndex(u"byBig", u"BIG", {ixDescending});
    EXPECT_TRUE(table->Active()) << "the open table came back";
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 3) << "on its record";
    table->Close();
    EXPECT_EQ(table->IndexDefs().Find(u"byBig")->Options(), TIndexOptions{ixDescending});
    table->DeleteIndex(u"byBig");
    // Deleting the same index twice shows through the second call's error that the first one
    // removed it.
    EXPECT_EQ(CodeOf([&] { table->DeleteIndex(u"byBig"); }), qmdbIndexDoesNotExist);
}

TEST_F(TableDataSetTest, ClosingTheDatabaseOrLosingTheSessionClosesTheDataset)
{
    CreateTable();
    TOwned<TqmTable> table = MakeTable();
    table->Open();
    fDatabase->Close();
    EXPECT_FALSE(table->Active());
    table->Open();
    // The cursor component refuses to change its database while the dataset is open; the table
    // stays open for the next step.
    EXPECT_EQ(ErrorOf([&] { table->CursorComponent()->SetDatabase(nullptr); }),
              u"tblAnsRecord: データセットが開かれているため，この操作は実行できません");
    // Destroying the database must close the table and clear its reference, or the table would
    // keep a pointer to a freed object.
    fDatabase.reset();
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->Database(), nullptr);
    EXPECT_EQ(ErrorOf([&] { table->Open(); }),
              u"QumraDB: tblAnsRecord: DataSet cannot open its database [no error code]");

    TOwned<TqmTable> byAlias = MakeTable(nullptr);
    byAlias->SetDatabase(nullptr);
    byAlias->SetSession(fSession.get());
    // This table has no database component of its own: it reaches one through the session and the
    // alias, and opening it makes an implicit database.
    fSession->Open();
    fSession->AddAlias(u"work", u"/data/", false);
    byAlias->SetAliasName(u"work");
    byAlias->Open();
    EXPECT_TRUE(byAlias->Database()->Implicit());
    // The table outlives its session here, so the loss must close it and clear its session pointer
    // as well.
    fSession.reset();
    EXPECT_FALSE(byAlias->Active());
    EXPECT_EQ(byAlias->Session(), nullptr);
}

} // namespace
} // namespace qm::test
