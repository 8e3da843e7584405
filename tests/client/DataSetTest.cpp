// The dataset framework over an in-memory dataset: navigation through a window of buffers, editing,
// posting, cancelling and deleting, the order of the before/after steps and data events, data links and
// master/detail links, calculated fields, bookmarks, filters and locate.

#include "MemoryDataSet.h"

#include "client/dataset/BlobFields.h"
#include "client/dataset/FieldClasses.h"
#include "client/dataset/FieldDataLink.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::test
{
namespace
{

// Shared fixture: every test starts on a fresh, closed in-memory dataset named tblBooks with five
// rows, ids 10 to 50 in steps of ten. The expected ids, row indexes and message prefixes in the
// tests all rest on this data, so a changed row or name here breaks tests far below.
class DataSetTest : public DictionaryUnitsTest
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up before the dataset is created, and TearDown mirrors this by
        // releasing the dataset before the base is torn down.
        DictionaryUnitsTest::SetUp();
        fDataSet.reset(qmNew<TMemoryDataSet>());
        fDataSet->SetName(u"tblBooks");
        TqmFieldsDescriptor& f = fDataSet->FieldsDescriptor();
        f.AddField(u"id", u"", qmtInt32, 0, 0, true);
        f.AddField(u"title", u"", qmtNullString, 20, 0, false);
        f.AddField(u"price", u"", qmtCurrency, 0, 0, false);
        f.AddField(u"note", u"", qmtBlobMemo, 0, 0, false);
        // For i = 3 the row is id 30, title "Book 3", price 4.5. The note column gets no value, so
        // it reads as null until a test writes it.
        for (int i = 1; i <= 5; ++i)
            fDataSet->AddRow(
                {{u"id", i * 10}, {u"title", Variant(u"Book " + IntToStr(i))}, {u"price", i * 1.5}});
    }
    void TearDown() override
    {
        fDataSet.reset();
        DictionaryUnitsTest::TearDown();
    }

    TMemoryDataSet& D() { return *fDataSet; }
    int32_t Id() { return D().FieldByName(u"id")->AsInteger(); }
    // Hands over the steps logged since the last call and empties the log, so that each check sees
    // just its own steps. The explicit clear matters because a moved-from vector is only
    // guaranteed to be valid, not empty.
    std::vector<std::string> TakeLog()
    {
        std::vector<std::string> log = std::move(D().Log);
        D().Log.clear();
        return log;
    }

    TOwned<TMemoryDataSet> fDataSet;
};

using Log = std::vector<std::string>;

TEST_F(DataSetTest, OpensWithDefaultFieldsAndWalksTheRecordsBothWays)
{
    D().Open();
    // Opening also lands on a record, which is why a scroll event follows AfterOpen.
    EXPECT_EQ(TakeLog(), (Log{"BeforeOpen", "InternalOpen", "AfterOpen", "AfterScroll"}));
    ASSERT_EQ(D().FieldCount(), 4);
    EXPECT_TRUE(D().DefaultFields());
    // The column was added as "title", so this lookup also shows that field names are matched
    // without regard to case.
    EXPECT_NE(dynamic_cast<TStringField*>(D().FieldByName(u"TITLE")), nullptr);
    EXPECT_NE(dynamic_cast<TMemoField*>(D().FieldByName(u"note")), nullptr);
    EXPECT_TRUE(D().FieldByName(u"id")->Required());
    EXPECT_EQ(D().FieldByName(u"title")->Size(), 20);

    std::vector<int32_t> forward;
    // Eof turns true when Next fails to leave the last record, not on arriving there. That is why
    // 50 is still collected, and just once; Bof works the same way for Prior below.
    for (D().First(); !D().Eof(); D().Next())
        forward.push_back(Id());
    EXPECT_EQ(forward, (std::vector<int32_t>{10, 20, 30, 40, 50}));
    std::vector<int32_t> backward;
    for (D().Last(); !D().Bof(); D().Prior())
        backward.push_back(Id());
    EXPECT_EQ(backward, (std::vector<int32_t>{50, 40, 30, 20, 10}));

    D().First();
    // MoveBy returns the signed distance really covered. From id 10 a move of 3 reaches 40; asking
    // for 10 more finds one record left and gives 1; asking for -10 from 50 gives -4.
    EXPECT_EQ(D().MoveBy(3), 3);
    EXPECT_EQ(Id(), 40);
    EXPECT_EQ(D().MoveBy(10), 1);
    EXPECT_TRUE(D().Eof());
    EXPECT_EQ(D().MoveBy(-10), -4);
    EXPECT_EQ(D().RecordCount(), 5);
    // The cut-short move of -10 left the cursor on the first record, so these are the values of
    // row 1.
    EXPECT_EQ(D().FieldByName(u"title")->AsString(), u"Book 1");
    EXPECT_DOUBLE_EQ(D().FieldByName(u"price")->AsFloat(), 1.5);
    EXPECT_TRUE(D().FieldByName(u"note")->IsNull());

    D().Close();
    // Fields made by Open itself are dropped by Close, so a TField pointer taken from FieldByName
    // must not be used after it. Persistent fields behave differently, as the calculated field
    // test shows.
    EXPECT_EQ(D().FieldCount(), 0);
    EXPECT_THROW(D().First(), EDatabaseError);
}

TEST_F(DataSetTest, AGridLinkSeesAWindowThatFollowsTheActiveRecord)
{
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    TLoggingDataLink grid;
    // The window is smaller than the five rows, so that moving through the data has to scroll it.
    grid.SetBufferCount(3);
    grid.SetDataSource(source.get());
    source->SetDataSet(&D());
    D().Open();
    EXPECT_TRUE(grid.Active());
    EXPECT_EQ(D().BufferCount(), 3);
    EXPECT_EQ(grid.RecordCount(), 3);
    EXPECT_EQ(grid.ActiveRecord(), 0);
    D().Next();
    D().Next();
    // The window still holds 10, 20 and 30; two steps moved the active row from 0 to 2 without
    // scrolling.
    EXPECT_EQ(grid.ActiveRecord(), 2);
    grid.Log.clear();
    D().Next(); // scrolls the window by one
    // The window now holds 20, 30 and 40. The active row keeps index 2 while the record under it
    // changes, so an index alone doesn't identify a record.
    EXPECT_EQ(grid.ActiveRecord(), 2);
    EXPECT_EQ(Id(), 40);
    EXPECT_EQ(grid.Log, (Log{"CheckBrowseMode", "Scrolled 1"}));
    // A control picks another row of its window.
    grid.SetActiveRecord(0);
    // Row 0 of the scrolled window is id 20, and choosing it moves the dataset itself, not just
    // the link.
    EXPECT_EQ(Id(), 20);
    D().Last();
    EXPECT_EQ(grid.ActiveRecord(), 2);
    D().Close();
    EXPECT_FALSE(grid.Active());
}

TEST_F(DataSetTest, EditPostAndCancelRunTheirStepsAndEventsInOrder)
{
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    TLoggingDataLink link;
    link.SetDataSource(source.get());
    source->SetDataSet(&D());
    D().Open();
    // Moves to id 20, which is row index 1 in the RowValue checks below; those indexes count from
    // zero.
    D().Next();
    TakeLog();
    link.Log.clear();

    D().Edit();
    D().FieldByName(u"title")->SetAsString(u"Changed");
    D().Post();
    EXPECT_EQ(TakeLog(),
              (Log{"BeforeEdit", "InternalEdit", "AfterEdit", "BeforePost", "InternalPost", "AfterPost"}));
    // Edit gives the first three entries, the field assignment gives "RecordChanged title", and
    // Post gives the rest. UpdateData has to come before the record is stored, as it is the last
    // chance for a control to write its pending value into the field.
    EXPECT_EQ(link.Log, (Log{"CheckBrowseMode", "Editing", "RecordChanged", "RecordChanged title",
                             "UpdateData", "CheckBrowseMode", "NotEditing", "DataSetChanged"}));
    EXPECT_EQ(D().RowValue(1, u"title").AsString(), u"Changed");
    EXPECT_EQ(D().State(), dsBrowse);

    D().Edit();
    D().FieldByName(u"title")->SetAsString(u"Dropped");
    D().Cancel();
    // Cancel must leave the stored row alone and also bring the field back to the stored value, so
    // both are checked.
    EXPECT_EQ(D().RowValue(1, u"title").AsString(), u"Changed");
    EXPECT_EQ(D().FieldByName(u"title")->AsString(), u"Changed");
}

TEST_F(DataSetTest, AppendPostsWhenNavigationLeavesAModifiedRecordAndNotAnUnmodifiedOne)
{
    D().Open();
    D().Append();
    EXPECT_EQ(D().State(), dsInsert);
    EXPECT_TRUE(D().FieldByName(u"title")->IsNull());
    D().FieldByName(u"id")->SetAsInteger(60);
    D().FieldByName(u"title")->SetAsString(u"New");
    TakeLog();
    // The study program posts a pending row by moving to the last record.
    D().Last();
    // The pending row is posted before the scroll begins, so a failing post would stop the move
    // while the record is still current.
    EXPECT_EQ(TakeLog(), (Log{"BeforePost", "InternalPost", "AfterPost", "BeforeScroll", "AfterScroll"}));
    ASSERT_EQ(D().Rows.size(), 6u);
    EXPECT_EQ(D().RowValue(5, u"id").AsInteger(), 60);
    EXPECT_EQ(Id(), 60);

    // Nothing is assigned to this row, so Last drops it instead of posting it. No error arises for
    // the empty required id, and the row count stays at 6.
    D().Append();
    D().Last();
    EXPECT_EQ(D().Rows.size(), 6u);
    EXPECT_EQ(Id(), 60);
}

TEST_F(DataSetTest, InsertAndDeleteKeepThePositionOnTheNeighbouringRecord)
{
    D().Open();
    D().MoveBy(2);
    // Insert places the new row before the current one. The cursor is on id 30 at index 2, so 25
    // takes index 2 and 30 moves to index 3.
    D().Insert();
    D().FieldByName(u"id")->SetAsInteger(25);
    D().Post();
    EXPECT_EQ(D().RowValue(2, u"id").AsInteger(), 25);
    EXPECT_EQ(Id(), 25);
    D().Delete();
    EXPECT_EQ(D().Rows.size(), 5u);
    // After a delete the following record becomes current.
    EXPECT_EQ(Id(), 30);
    D().Last();
    D().Delete();
    // The deleted record, 50, was the last and has no successor, so the cursor falls back to the
    // one before it.
    EXPECT_EQ(Id(), 40);
    while (!D().IsEmpty())
        D().Delete();
    // Bof and Eof are both true only because no record is left; navigation loops rely on this to
    // end at once on an empty dataset.
    EXPECT_TRUE(D().Bof() && D().Eof());
    EXPECT_THROW(D().Delete(), EDatabaseError);
    // Editing an empty dataset inserts.
    D().Edit();
    EXPECT_EQ(D().State(), dsInsert);
    D().Cancel();
}

TEST_F(DataSetTest, RequiredFieldsAndPostErrorsKeepTheRecordInItsEditingState)
{
    D().Open();
    D().Append();
    try
    {
        // The id is required and still null, so the post is refused. The state check after the
        // catch shows that the new row survives and can be completed.
        D().Post();
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(), u"tblBooks: フィールド 'id' には値が必要です");
    }
    EXPECT_EQ(D().State(), dsInsert);

    D().FieldByName(u"id")->SetAsInteger(70);
    D().FailPost = true;
    int calls = 0;
    // On the first call calls is 1, so FailPost stays true and the retry fails again. On the
    // second call it is 2, FailPost becomes false and the next retry goes through. A handler that
    // answers daRetry without removing the cause would be called again and again.
    D().OnPostError = [&](TDataSet& aDataSet, EDatabaseError&, TDataAction& aAction)
    {
        ++calls;
        static_cast<TMemoryDataSet&>(aDataSet).FailPost = calls < 2;
        aAction = daRetry;
    };
    D().Post();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(D().Rows.size(), 6u);

    D().Edit();
    D().FailPost = true;
    D().OnPostError = [](TDataSet&, EDatabaseError&, TDataAction& aAction) { aAction = daAbort; };
    // daAbort ends the post with EAbort rather than the database error, and the record stays in
    // edit, so the caller must still post or cancel it.
    EXPECT_THROW(D().Post(), EAbort);
    EXPECT_EQ(D().State(), dsEdit);
    D().Cancel();

    D().ReadOnlyData = true;
    EXPECT_THROW(D().Edit(), EDatabaseError);
    EXPECT_THROW(D().Append(), EDatabaseError);
}

TEST_F(DataSetTest, FieldValuesAreCheckedAndConvertedByFieldClass)
{
    D().Open();
    D().Edit();
    // This pointer is used up to the end of the test, which works because the dataset isn't closed
    // in between.
    TField* id = D().FieldByName(u"id");
    try
    {
        id->SetAsString(u"12a");
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(), u"tblBooks: '12a' はフィールド 'id' の有効な整数値ではありません");
    }
    id->SetAsString(u"15");
    // Text is converted on assignment, so the field holds an integer and not the string "15".
    EXPECT_EQ(id->AsVariant().VarType(), varInteger);
    EXPECT_EQ(id->AsString(), u"15");
    id->SetAsString(u"");
    EXPECT_TRUE(id->IsNull());
    // A null integer reads as 0 here, so code that must tell null from a stored 0 has to ask
    // IsNull or AsVariant.
    EXPECT_EQ(id->AsInteger(), 0);
    EXPECT_TRUE(id->AsVariant().IsNull());
    // The argument is a scaled integer with four implied decimals: 12345 means 1.2345.
    D().FieldByName(u"price")->SetAsCurrency(12345);
    EXPECT_DOUBLE_EQ(D().FieldByName(u"price")->AsFloat(), 1.2345);
    // Leaves the editing state, which the refused write below depends on.
    D().Cancel();
    // Writing outside an editing state is refused.
    EXPECT_THROW(id->SetAsInteger(1), EDatabaseError);
    EXPECT_THROW(D().FieldByName(u"missing"), EDatabaseError);
}

TEST_F(DataSetTest, MemoFieldsWriteTheirTextThroughBlobStreams)
{
    D().Open();
    D().Edit();
    D().FieldByName(u"note")->SetAsString(u"日本語のメモ");
    D().Post();
    EXPECT_EQ(D().FieldByName(u"note")->AsString(), u"日本語のメモ");
    // The display text of a memo is its whole content, not a placeholder, so a control can show it
    // directly.
    EXPECT_EQ(D().FieldByName(u"note")->DisplayText(), u"日本語のメモ");
    D().Edit();
    // Clear followed by Post must store a null, not leave the earlier text in place.
    D().FieldByName(u"note")->Clear();
    D().Post();
    EXPECT_TRUE(D().FieldByName(u"note")->IsNull());
}

TEST_F(DataSetTest, BookmarksReturnToTheirRecord)
{
    D().Open();
    D().MoveBy(3);
    // Taken on id 40, three records after the first.
    const TBookmark mark = D().GetBookmark();
    ASSERT_EQ(mark.size(), 8u);
    D().First();
    D().GotoBookmark(mark);
    EXPECT_EQ(Id(), 40);
    EXPECT_TRUE(D().BookmarkValid(mark));
    // Deletes the very record the bookmark points to. Going to such a bookmark throws instead of
    // landing on a neighbour, so BookmarkValid is the check to make first when a record may be
    // gone.
    D().Delete();
    EXPECT_FALSE(D().BookmarkValid(mark));
    EXPECT_THROW(D().GotoBookmark(mark), EDatabaseError);
}

TEST_F(DataSetTest, CalculatedFieldsAreComputedForEveryFetchedRecord)
{
    // Fields attached before Open take the place of the default ones. Only these two exist
    // afterwards, although the table has four columns.
    TField* idField = qmNew<TIntegerField>(&D());
    idField->SetFieldName(u"id");
    idField->SetDataSet(&D());
    TField* twice = qmNew<TIntegerField>(&D());
    twice->SetFieldName(u"twice");
    twice->SetFieldKind(fkCalculated);
    twice->SetDataSet(&D());
    // Runs for each fetched record, with that record's values visible through idField: id 30 gives
    // 60. The lambda captures both field pointers by reference, so it must not be called after
    // this test's locals are gone.
    D().OnCalcFields = [&](TDataSet&) { twice->SetAsInteger(idField->AsInteger() * 2); };
    D().Open();
    EXPECT_FALSE(D().DefaultFields());
    EXPECT_EQ(D().FieldCount(), 2);
    EXPECT_EQ(D().CalcFieldsSize(), 5);
    std::vector<int32_t> values;
    for (D().First(); !D().Eof(); D().Next())
        values.push_back(twice->AsInteger());
    EXPECT_EQ(values, (std::vector<int32_t>{20, 40, 60, 80, 100}));
    // Only the calculation may write a calculated field.
    D().Edit();
    // Being in edit state is not enough: a calculated field refuses outside writes even then.
    EXPECT_FALSE(twice->CanModify());
    idField->SetAsInteger(7);
    // Changing the id recalculates at once, before any post: 7 * 2 = 14.
    EXPECT_EQ(twice->AsInteger(), 14);
    D().Cancel();
    D().Close();
    // Persistent fields stay; a persistent field of another type than the column is refused.
    EXPECT_EQ(D().FieldCount(), 2);
    // Points the integer field at a string column, so the next Open has to fail on the type check.
    idField->SetFieldName(u"title");
    try
    {
        D().Open();
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(),
                  u"tblBooks: フィールド 'title' の型が一致しません。Integer が必要ですが実際は String です");
    }
    // A failed Open must not leave the dataset half open.
    EXPECT_FALSE(D().Active());
}

TEST_F(DataSetTest, DisabledControlsHearOneChangeWhenEnabledAgain)
{
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    TLoggingDataLink link;
    link.SetDataSource(source.get());
    source->SetDataSet(&D());
    D().Open();
    link.Log.clear();
    // The two moves that follow reach no link. EnableControls makes up for them with a single
    // DataSetChanged, and each DisableControls needs its matching call or the links stay silent.
    D().DisableControls();
    D().Next();
    D().Last();
    D().EnableControls();
    EXPECT_EQ(link.Log, (Log{"DataSetChanged"}));
    EXPECT_EQ(Id(), 50);
}

TEST_F(DataSetTest, AMasterLinkTellsTheDetailAboutTheMastersRecordAndItsEnd)
{
    TOwned<TMemoryDataSet> detail(qmNew<TMemoryDataSet>());
    detail->FieldsDescriptor().AddField(u"book", u"", qmtInt32, 0, 0, false);
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    source->SetDataSet(&D());
    // Declared after the detail and the source it refers to, so it is destroyed before either of
    // them.
    TMasterDataLink master(detail.get());
    master.SetFieldNames(u"id");
    std::vector<int32_t> seen;
    int disabled = 0;
    // Records the master's id each time the link reports a change; Fields() holds the fields named
    // in SetFieldNames, here just one.
    master.OnMasterChange = [&](TMasterDataLink& aLink)
    { seen.push_back(aLink.Fields().at(0)->AsInteger()); };
    master.OnMasterDisable = [&](TMasterDataLink&) { ++disabled; };
    detail->Open();
    master.SetDataSource(source.get());
    D().Open();
    D().Next();
    D().Next();
    // Opening the master counts as a change too, hence the leading 10 before the two moves to 20
    // and 30.
    EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30}));
    D().Close();
    // Closing the master is reported through the disable handler and not as another change, so a
    // detail can tell "no master" from "another master record".
    EXPECT_EQ(disabled, 1);
    detail->Close();
}

TEST_F(DataSetTest, ADataSourceCannotFeedTheDataSetThatFeedsIt)
{
    // A detail whose master source is fed by the detail itself.
    class TDetail : public TMemoryDataSet
    {
      public:
        TDataSource* Master = nullptr;
        // Names the source that feeds this dataset. The cycle check can see the loop only through
        // this override, so Master has to be set before the dataset is assigned to the source.
        TDataSource* GetDataSource() const override { return Master; }
    };
    TOwned<TDetail> detail(qmNew<TDetail>());
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    source->SetName(u"dsoDetail");
    detail->Master = source.get();
    try
    {
        // Would close the loop source, detail, source. The error carries the name of the source,
        // as that is the object being assigned.
        source->SetDataSet(detail.get());
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(), u"dsoDetail: 循環データリンクは許されません");
    }
    // The refused assignment leaves no link behind.
    EXPECT_TRUE(detail->IsLinkedTo(source.get()) == false);
}

TEST_F(DataSetTest, FilterTextsAndLocateGoThroughTheEnginesExpressionFilter)
{
    D().Open();
    // The prices run 1.5, 3, 4.5, 6, 7.5, so the first condition keeps 20, 30, 40 and 50, and the
    // second then drops 40.
    D().SetFilter(u"price >= 3 and title <> 'Book 4'");
    D().SetFiltered(true);
    std::vector<int32_t> ids;
    for (D().First(); !D().Eof(); D().Next())
        ids.push_back(Id());
    EXPECT_EQ(ids, (std::vector<int32_t>{20, 30, 50}));
    D().SetFiltered(false);
    // The Find methods apply the filter text even though filtering is off, so they step over 10
    // and 40 while ordinary navigation would not.
    EXPECT_TRUE(D().FindFirst());
    EXPECT_EQ(Id(), 20);
    EXPECT_TRUE(D().FindNext());
    EXPECT_EQ(Id(), 30);
    EXPECT_TRUE(D().FindLast());
    EXPECT_EQ(Id(), 50);

    // Finds the record that the filter text excludes, as Locate looks at all records while
    // filtering is off. The match needs the option: the stored title is "Book 4", and the same
    // search without it fails below.
    EXPECT_TRUE(D().Locate(u"title", Variant(u"book 4"), {loCaseInsensitive}));
    EXPECT_EQ(Id(), 40);
    EXPECT_FALSE(D().Locate(u"title", Variant(u"book 4"), {}));
    // One value per named field, in the same order. The partial key option lets "Bo" match the
    // start of "Book 2", while the id still has to fit.
    EXPECT_TRUE(D().Locate(u"id;title", Variant::FromArray({Variant(20), Variant(u"Bo")}), {loPartialKey}));
    EXPECT_EQ(Id(), 20);

    // Accepts ids divisible by 20, so 20 and 40 pass and 10, 30 and 50 do not.
    D().SetOnFilterRecord([](TDataSet& aDataSet, bool& aAccept)
                          { aAccept = aDataSet.FieldByName(u"id")->AsInteger() % 20 == 0; });
    D().SetFilter(u"");
    D().SetFiltered(true);
    ids.clear();
    for (D().First(); !D().Eof(); D().Next())
        ids.push_back(Id());
    EXPECT_EQ(ids, (std::vector<int32_t>{20, 40}));
}

TEST_F(DataSetTest, AFieldLinkShowsItsFieldAndWritesTheControlsValueBack)
{
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    TFieldDataLink edit;
    std::vector<std::u16string> shown;
    std::u16string pending;
    int editing = 0;
    // The link has no field while the dataset is closed or lacks the named column, so the handler
    // must test for null before reading the text.
    edit.OnDataChange = [&](TFieldDataLink& aLink)
    { shown.push_back(aLink.Field() ? aLink.Field()->DisplayText() : u"<none>"); };
    edit.OnEditingChange = [&](TFieldDataLink&) { ++editing; };
    // Called while posting, and only if Modified was called since editing began; it copies the
    // control's text into the field.
    edit.OnUpdateData = [&](TFieldDataLink& aLink) { aLink.Field()->SetAsString(pending); };
    edit.SetFieldName(u"title");
    edit.SetDataSource(source.get());
    source->SetDataSet(&D());
    D().Open();
    D().Next();
    // One notification for the open and one for the move. The name was set before the dataset was
    // open, so the link finds its field on opening.
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"Book 1", u"Book 2"}));
    EXPECT_TRUE(edit.CanModify());

    // Typing into the control starts editing; the record takes the control's text when posted.
    EXPECT_TRUE(edit.Edit());
    EXPECT_EQ(editing, 1);
    pending = u"Typed";
    edit.Modified();
    D().Post();
    EXPECT_EQ(D().RowValue(1, u"title").AsString(), u"Typed");
    // The handler fires on entering and on leaving the editing state, so one edit and post adds
    // two.
    EXPECT_EQ(editing, 2);
    EXPECT_FALSE(edit.IsModified());
    // Without Modified the control's text is not written.
    edit.Edit();
    pending = u"Ignored";
    D().Post();
    EXPECT_EQ(D().RowValue(1, u"title").AsString(), u"Typed");
    // Another field's change does not concern the control.
    D().Edit();
    // Cleared after Edit, so that only the two assignments below are measured.
    shown.clear();
    D().FieldByName(u"id")->SetAsInteger(21);
    EXPECT_TRUE(shown.empty());
    D().FieldByName(u"title")->SetAsString(u"Other");
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"Other"}));
    D().Cancel();
    // A read-only link, or a field the dataset lacks, edits nothing.
    edit.SetReadOnly(true);
    EXPECT_FALSE(edit.Edit());
    edit.SetReadOnly(false);
    edit.SetFieldName(u"missing");
    // An unknown name gives a null field here, where FieldByName would throw.
    EXPECT_EQ(edit.Field(), nullptr);
    EXPECT_FALSE(edit.CanModify());
    D().Close();
    EXPECT_EQ(shown.back(), u"<none>");
}

TEST_F(DataSetTest, OldValuesAndDefinitionsFromFields)
{
    D().Open();
    D().Edit();
    D().FieldByName(u"title")->SetAsString(u"After");
    EXPECT_EQ(D().FieldByName(u"title")->OldValue().AsString(), u"Book 1");
    EXPECT_EQ(D().FieldByName(u"title")->AsString(), u"After");
    // Reading the old value must not disturb the edit in progress.
    EXPECT_EQ(D().State(), dsEdit);
    D().Cancel();
    // Outside an edit there is no old value to report, so it is null and not the current title.
    EXPECT_TRUE(D().FieldByName(u"title")->OldValue().IsNull());
    D().Close();

    // A table is made from persistent fields when it has no definitions.
    TField* code = qmNew<TStringField>(&D());
    code->SetFieldName(u"code");
    code->SetSize(8);
    static_cast<TStringField*>(code)->SetFixedChar(true);
    code->SetDataSet(&D());
    TField* amount = qmNew<TBCDField>(&D());
    amount->SetFieldName(u"amount");
    static_cast<TBCDField*>(amount)->SetPrecision(12);
    amount->SetSize(2);
    amount->SetRequired(true);
    amount->SetDataSet(&D());
    TField* calc = qmNew<TIntegerField>(&D());
    calc->SetFieldName(u"calc");
    calc->SetFieldKind(fkCalculated);
    calc->SetDataSet(&D());
    D().InitFieldDefsFromFields();
    TFieldDefs& defs = D().FieldDefs();
    // Three fields were attached, but the calculated one is not a column and gets no definition.
    ASSERT_EQ(defs.Count(), 2);
    // The fixed-length flag changes the data type of the definition and also sets an attribute.
    EXPECT_EQ(defs.Items(0)->DataType(), ftFixedChar);
    EXPECT_EQ(defs.Items(0)->Size(), 8);
    EXPECT_TRUE(defs.Items(0)->Attributes().Contains(faFixed));
    // Precision and size reach the definition separately, so neither may be derived from the
    // other.
    EXPECT_EQ(defs.Items(1)->Precision(), 12);
    EXPECT_EQ(defs.Items(1)->Size(), 2);
    EXPECT_TRUE(defs.Items(1)->Required());
}

TEST_F(DataSetTest, DateAndTimeFieldsShowTheirValuesInTheLocalesFormats)
{
    TOwned<TMemoryDataSet> d(qmNew<TMemoryDataSet>());
    d->FieldsDescriptor().AddField(u"study_date", u"", qmtDate, 0, 0, false);
    d->FieldsDescriptor().AddField(u"ans_time", u"", qmtTime, 0, 0, false);
    d->FieldsDescriptor().AddField(u"date_time", u"", qmtDateTime, 0, 0, false);
    d->AddRow({{u"study_date", Variant::FromDate(EncodeDate(2024, 1, 5))},
               {u"ans_time", Variant::FromDate(EncodeTime(0, 1, 29, 0))},
               {u"date_time", Variant::FromDate(EncodeDate(2024, 1, 5) + EncodeTime(9, 5, 0, 0))}});
    // Only the time is given, as 0.0, so study_date is null in this row while ans_time holds a
    // real value that equals zero.
    d->AddRow({{u"ans_time", Variant::FromDate(0.0)}});
    d->Open();
    // Expected texts come from the same conversion functions the locale governs, so the test holds
    // under any regional setting.
    EXPECT_EQ(d->FieldByName(u"study_date")->AsString(), DateToStr(EncodeDate(2024, 1, 5)));
    EXPECT_EQ(d->FieldByName(u"ans_time")->AsString(), TimeToStr(EncodeTime(0, 1, 29, 0)));
    EXPECT_EQ(d->FieldByName(u"ans_time")->DisplayText(), TimeToStr(EncodeTime(0, 1, 29, 0)));
    EXPECT_EQ(d->FieldByName(u"date_time")->AsString(),
              DateTimeToStr(EncodeDate(2024, 1, 5) + EncodeTime(9, 5, 0, 0)));
    d->Next();
    // Midnight is a time, not the day 0.
    EXPECT_EQ(d->FieldByName(u"ans_time")->AsString(), TimeToStr(0.0));
    EXPECT_EQ(d->FieldByName(u"study_date")->AsString(), u"");
    d->FieldByName(u"ans_time")->SetDisplayFormat(u"hh:nn:ss");
    // An explicit format replaces the locale's, so a literal text can be expected here.
    EXPECT_EQ(d->FieldByName(u"ans_time")->DisplayText(), u"00:00:00");
    d->Close();
}

TEST_F(DataSetTest, LocateWithSeveralFieldsNeedsAValueForEach)
{
    D().Open();
    D().Next();
    // First a single value for two fields, which already fails at 'id'; then an array of one,
    // where 'id' is served and 'title' is the first without a value.
    const struct
    {
        Variant Values;
        const char16_t* Message;
    } cases[] = {
        {Variant(20), u"tblBooks: フィールド 'id' の値が無効です"},
        {Variant::FromArray({Variant(20)}), u"tblBooks: フィールド 'title' の値が無効です"},
    };
    for (const auto& c : cases)
        try
        {
            D().Locate(u"id;title", c.Values, {});
            // Records the failure and goes on to the next case, where FAIL would return from the
            // whole test.
            ADD_FAILURE();
        }
        catch (const EDatabaseError& e)
        {
            EXPECT_EQ(e.Message(), c.Message);
        }
    // The refused calls left the cursor where Next had put it.
    EXPECT_EQ(Id(), 20);
}

} // namespace
} // namespace qm::test
