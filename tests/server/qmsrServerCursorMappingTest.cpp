/*
 * Exercises a cursor that shows an inner table through an outer dictionary with fewer fields in
 * another order. The fixture fills the inner table with twenty rows whose insertion, ByA and ByC
 * orders all differ, so the order of the values read back tells which index is in use. A by-name
 * handler translates field numbers and record images both ways. The tests follow reads, bookmarks,
 * writes, filters and iteration through the view, and the inner index chosen before the view is
 * made decides whether the view shows an index at all.
 */
#include "server/MaintenanceTestSupport.h"

#include "dictionary/qmsdFilterEngine.h"
#include "server/qmsrServerCursorMapping.h"
#include "storage/qmsdBookmarkHandling.h"

#include <cstring>

namespace qm::test
{
namespace
{

// Maps fields by name between an outer dictionary of the test's and the inner cursor's table.
class TByNameHandler : public TqmBaseMappingHandler
{
  public:
    // Looks up both directions once. With outer b, a over inner a, b, c, fIn becomes {1, 0}. Each
    // outer field needs an inner field of the same name, since the record mappings use fIn as it
    // is; the fOut entry for c is whatever GetFieldFromName gives for an unknown name.
    TByNameHandler(TqmDataDictionary* aOuter, TqmFieldsDescriptor* aInner)
        : TqmBaseMappingHandler(aOuter), fOuter(aOuter->FieldsDescriptor()), fInner(aInner)
    {
        for (int32_t i = 0; i < fOuter->FieldCount(); ++i)
            fIn.push_back(fInner->GetFieldFromName(fOuter->FieldDescriptor(i)->Name()));
        for (int32_t i = 0; i < fInner->FieldCount(); ++i)
            fOut.push_back(fOuter->GetFieldFromName(fInner->FieldDescriptor(i)->Name()));
    }
    // A field number outside the table throws std::out_of_range through at().
    int32_t MapFieldNoIn(int32_t aFieldNo) override { return fIn.at(size_t(aFieldNo)); }
    int32_t MapFieldNoOut(int32_t aFieldNo) override { return fOut.at(size_t(aFieldNo)); }
    // Writes only the fields the outer dictionary has and does not clear the target first. That is
    // how c keeps its stored value when a record is modified through the view.
    uint32_t MapRecordIn(const void* aSource, void* aTarget) override
    {
        for (int32_t i = 0; i < fOuter->FieldCount(); ++i)
            Copy(fOuter, i, aSource, fInner, fIn[size_t(i)], aTarget);
        return 0;
    }
    // Clears the target first, unlike the inward direction, because the outer image is built
    // wholly from the inner one.
    uint32_t MapRecordOut(const void* aSource, void* aTarget) override
    {
        fOuter->InitRecord(aTarget);
        for (int32_t i = 0; i < fOuter->FieldCount(); ++i)
            Copy(fInner, fIn[size_t(i)], aSource, fOuter, i, aTarget);
        return 0;
    }

  private:
    // Goes through a Variant, so the two layouts may place the field at different offsets.
    static void Copy(TqmFieldsDescriptor* aFrom, int32_t aFromField, const void* aSource,
                     TqmFieldsDescriptor* aTo, int32_t aToField, void* aTarget)
    {
        aTo->fsdSetFieldByIndexAsVariant(aTarget, aToField,
                                         aFrom->fsdGetFieldByIndexAsVariant(aSource, aFromField));
    }

    // Both descriptors are borrowed and must outlive the handler.
    TqmFieldsDescriptor* fOuter;
    TqmFieldsDescriptor* fInner;
    std::vector<int32_t> fIn, fOut;
};

class MappingCursorTest : public MaintenanceFixture
{
  protected:
    // inner: a (unique ByA), b, c (ByC), after the dictionary's own sequential index 0; outer: b, a.
    void SetUp() override
    {
        MaintenanceFixture::SetUp();
        TDictionaryPtr dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"a", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"b", u"", qmtNullString, 16, 0, false);
        fields->AddField(u"c", u"", qmtInt32, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        // Key fields are given by position: 0 is a here, and 2 is c for ByC below.
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByA", 0, idNone)->KeyDescriptor())->Add(0);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByC", 0, idAll)->KeyDescriptor())->Add(2);
        ASSERT_EQ(fDb->TableBuild(false, u"inner", u"", dict.get(), tsPersistent, false), 0u);
        TqmAbstractCursor* cursor = Open(fDb, u"inner");
        PqmByteArray record = cursor->RecordBufferAlloc();
        for (int32_t i = 0; i < 20; ++i)
        {
            cursor->RecordBufferClear(record);
            // 7 and 20 share no factor, so a takes each value from 0 to 19 once, as the unique ByA
            // needs, but in the order 0, 7, 14, 1, 8 and so on.
            cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t((i * 7) % 20)));
            cursor->SetFieldByIndexAsVariant(record, 1, Variant(u"b" + IntToStr(int64_t(i))));
            // Falls from 100 to 81 as i rises, so ByC order is the reverse of insertion order.
            cursor->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(100 - i)));
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }

    // A mapping cursor over a new inner cursor switched to aInnerIndex first.
    TqmServerMappingCursor* NewMapping(int32_t aInnerIndex)
    {
        auto* inner = static_cast<TqmServerTableCursor*>(Open(fDb, u"inner"));
        // Has to come before the mapping is built, which settles then which index the view shows.
        // Passing -1 leaves the choice to the mapping.
        EXPECT_EQ(inner->SwitchToIndex(u"", aInnerIndex, false), 0u);
        TqmDataDictionary* outer = qmNew<TqmDataDictionary>();
        // The reversed order makes b field 0 and a field 1 of the view, so a mix-up of inner and
        // outer numbers shows in the results.
        outer->FieldsDescriptor()->AddField(u"b", u"", qmtNullString, 16, 0, false);
        outer->FieldsDescriptor()->AddField(u"a", u"", qmtInt32, 0, 0, false);
        // The tests free only the returned mapping; the inner cursor, the outer dictionary and the
        // handler are handed over with it.
        auto* m = qmNew<TqmServerMappingCursor>(
            inner, qmNew<TByNameHandler>(outer, inner->TableDescriptor()->FieldsDescriptor()));
        return m;
    }

    // Reads field 1, which is a only in the outer layout, so it needs a mapping cursor. The loop
    // ends on any nonzero result, so an error shows up as a short list, and the cursor is left
    // past the last row read.
    static std::vector<int32_t> ReadA(TqmAbstractCursor* aCursor)
    {
        std::vector<int32_t> values;
        PqmByteArray record = aCursor->RecordBufferAlloc();
        aCursor->SetToBegin();
        while (aCursor->RecordGetNext(qmltNoLock, record) == 0)
            values.push_back(int32_t(aCursor->GetFieldByIndexAsVariant(record, 1).AsInt64()));
        aCursor->RecordBufferFree(record);
        return values;
    }
};

TEST_F(MappingCursorTest, WithoutAnInnerIndexTheSequentialOneIsChosen)
{
    TqmServerMappingCursor* mapping = NewMapping(-1);
    TFreeAtEnd<TqmServerMappingCursor> freeMapping{mapping};
    int32_t id = -1;
    ASSERT_EQ(mapping->GetIndexID(id), 0u);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(mapping->InnerCursor()->sbcGetIndexID(id), 0u);
    EXPECT_EQ(id, 0) << "the reference-key index comes before any composite one";
    // This is insertion order, 7i mod 20 for i from 0 to 19; under ByA the values would rise.
    EXPECT_EQ(ReadA(mapping),
              (std::vector<int32_t>{0, 7, 14, 1, 8, 15, 2, 9, 16, 3, 10, 17, 4, 11, 18, 5, 12, 19, 6, 13}));
}

TEST_F(MappingCursorTest, TheViewExposesAMappedIndexWithItsOwnBookmarks)
{
    // The inner cursor's ByA (all key fields mapped) is shown as index 0.
    TqmServerMappingCursor* mapping = NewMapping(1);
    TFreeAtEnd<TqmServerMappingCursor> freeMapping{mapping};
    int32_t id = -1;
    ASSERT_EQ(mapping->GetIndexID(id), 0u);
    EXPECT_EQ(id, 0);
    std::vector<int32_t> values = ReadA(mapping);
    ASSERT_EQ(values.size(), 20u);
    for (int32_t i = 0; i < 20; ++i)
        EXPECT_EQ(values[size_t(i)], i);
    EXPECT_EQ(mapping->TableDescriptor()->IndicesDescriptor()->IndexCount(), 1);
    EXPECT_EQ(mapping->TableDescriptor()->FieldsDescriptor()->FieldCount(), 2);

    // A bookmark carries index 0 and leads back to its record.
    PqmByteArray record = mapping->RecordBufferAlloc();
    ASSERT_EQ(mapping->SetToBegin(), 0u);
    // Six steps from the beginning stop on a = 5, since ByA yields 0, 1, 2 and so on.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(mapping->RecordGetNext(qmltNoLock, record), 0u);
    uint32_t size = 0;
    ASSERT_EQ(mapping->sbcGetBookmarkSize(size), 0u);
    std::vector<uint8_t> bookmark(size);
    ASSERT_EQ(mapping->GetBookmark(bookmark.data(), size), 0u);
    int32_t stored = -1;
    // Bytes 4 to 7 of the bookmark hold the index number. The view must write its own 0 there, not
    // the 1 that ByA has inside.
    std::memcpy(&stored, bookmark.data() + 4, 4);
    EXPECT_EQ(stored, 0);
    // Moves away first, so that reading a = 5 afterwards proves the bookmark did the positioning.
    ASSERT_EQ(mapping->SetToEnd(), 0u);
    ASSERT_EQ(mapping->SetToBookmark(bookmark.data(), size), 0u);
    ASSERT_EQ(mapping->RecordGet(qmltNoLock, record), 0u);
    EXPECT_EQ(mapping->GetFieldByIndexAsVariant(record, 1), Variant(int32_t(5)));
    Variant asVariant;
    ASSERT_EQ(mapping->BookmarkAsVariant(bookmark.data(), size, asVariant), 0u);

    // Ranges are refused, a range reset changes nothing; another index cannot be chosen.
    EXPECT_EQ(mapping->RangeSet(1, 0, false, record, true, 1, 0, false, record, true), 12289u);
    EXPECT_EQ(LastMessage(), u"sbcRangeSet is not supported by TqmServerMappingCursor");
    EXPECT_EQ(mapping->RangeReset(), 0u);
    EXPECT_EQ(mapping->SwitchToIndex(u"", -1, false), 0u);
    EXPECT_EQ(mapping->SwitchToIndex(u"ByC", 1, false), 12289u);
    mapping->RecordBufferFree(record);
}

// A step's unsealed bookmark is refused until sealed; sealed, it equals the one GetBookmark writes
// and leads back to its record. For the table cursor itself and for views with and without an
// exposed index, in both directions.
TEST_F(MappingCursorTest, AStepsUnsealedBookmarkOnceSealedIsTheFullBookmark)
{
    // InnerIndex goes to NewMapping; Mapped chooses whether the view itself or its inner cursor is
    // stepped.
    struct TCase
    {
        const char* What;
        int32_t InnerIndex;
        bool Mapped;
    };
    const TCase cases[] = {
        {"table cursor on ByA", 1, false},
        {"view exposing ByA", 1, true},
        {"view over ByC, not exposed", 2, true},
    };
    for (const TCase& c : cases)
        for (bool forward : {true, false})
        {
            SCOPED_TRACE(std::string(c.What) + (forward ? ", forward" : ", backward"));
            TqmServerMappingCursor* mapping = NewMapping(c.InnerIndex);
            TFreeAtEnd<TqmServerMappingCursor> freeMapping{mapping};
            // The inner cursor still belongs to the mapping, so freeMapping covers both cases.
            TqmServerBaseCursor* cursor = c.Mapped ? mapping : mapping->InnerCursor();
            uint32_t size = 0;
            ASSERT_EQ(cursor->sbcGetBookmarkSize(size), 0u);
            std::vector<uint8_t> stepped(size), full(size);
            PqmByteArray record = cursor->RecordBufferAlloc();
            // A second buffer, so that the stepped record stays intact for the comparison further
            // down.
            PqmByteArray again = cursor->RecordBufferAlloc();
            const size_t length = size_t(cursor->TableDescriptor()->FieldsDescriptor()->RecordLength());
            ASSERT_EQ(forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0u);
            int rows = 0;
            // Starts nonzero, so a step that never reports on its bookmark fails the check inside
            // the loop.
            uint32_t markResult = 1;
            while (cursor->RecordGetStepUnsealed(forward, qmltNoLock, record, stepped.data(), size,
                                                 markResult) == 0)
            {
                ASSERT_EQ(markResult, 0u);
                // Taken straight after the step, while the cursor is still on the row the unsealed
                // bookmark was written for.
                ASSERT_EQ(cursor->GetBookmark(full.data(), size), 0u);
                // Every fifth row: the unsealed bytes alone do not position the cursor.
                if (rows % 5 == 0)
                {
                    EXPECT_EQ(cursor->SetToBookmark(stepped.data(), size), qmBookmarkMismatchErrorCode);
                    // Puts the cursor back on the current row after the refused attempt, so that
                    // the stepping goes on from there.
                    ASSERT_EQ(cursor->SetToBookmark(full.data(), size), 0u);
                }
                // Sealed twice on purpose: the second call must leave the bytes as they are, or
                // the comparison with the full bookmark fails.
                cursor->SealBookmark(stepped.data(), size);
                cursor->SealBookmark(stepped.data(), size);
                EXPECT_EQ(stepped, full) << "row " << rows;
                // The sealed bookmark leads back to this record from the other end.
                if (rows % 5 == 2)
                {
                    // Done on rows 2, 7, 12 and 17. The jump to the other end would cut the loop
                    // short or send it back over rows, but the bookmark returns to this same row
                    // before the next step.
                    ASSERT_EQ(forward ? cursor->SetToEnd() : cursor->SetToBegin(), 0u);
                    ASSERT_EQ(cursor->SetToBookmark(stepped.data(), size), 0u);
                    ASSERT_EQ(cursor->RecordGet(qmltNoLock, again), 0u);
                    EXPECT_EQ(std::memcmp(again, record, length), 0);
                }
                ++rows;
            }
            // Shows that the repositioning inside the loop neither skipped nor repeated a row.
            EXPECT_EQ(rows, 20);
            cursor->RecordBufferFree(record);
            cursor->RecordBufferFree(again);
        }
}

TEST_F(MappingCursorTest, AnInnerIndexWithAnUnmappedKeyFieldIsNotShown)
{
    // Index 2 is ByC, whose key field c has no outer counterpart. The view can then give no key in
    // its own terms, so it shows no index but still follows the inner order.
    TqmServerMappingCursor* mapping = NewMapping(2);
    TFreeAtEnd<TqmServerMappingCursor> freeMapping{mapping};
    // Starts at 0, so the negative value checked below must have been written by the call.
    int32_t id = 0;
    ASSERT_EQ(mapping->GetIndexID(id), 0u);
    EXPECT_LT(id, 0);
    EXPECT_EQ(mapping->TableDescriptor()->IndicesDescriptor(), nullptr);
    // The records come in the inner order (c falling: a = 7i mod 20 for i = 19 .. 0).
    std::vector<int32_t> values = ReadA(mapping);
    ASSERT_EQ(values.size(), 20u);
    // The row for i = 19 has the lowest c, 81, and comes first; its a is 133 mod 20, which is 13.
    EXPECT_EQ(values.front(), (19 * 7) % 20);
    EXPECT_EQ(values.back(), 0);
    uint32_t size = 0;
    ASSERT_EQ(mapping->sbcGetBookmarkSize(size), 0u);
    std::vector<uint8_t> bookmark(size);
    ASSERT_EQ(mapping->SetToBegin(), 0u);
    PqmByteArray record = mapping->RecordBufferAlloc();
    ASSERT_EQ(mapping->RecordGetNext(qmltNoLock, record), 0u);
    ASSERT_EQ(mapping->GetBookmark(bookmark.data(), size), 0u);
    std::memcpy(&id, bookmark.data() + 4, 4);
    EXPECT_EQ(id, 2) << "without an exposed index the bookmarks are the inner cursor's";
    mapping->RecordBufferFree(record);
}

TEST_F(MappingCursorTest, WritesGoThroughTheMappingAndKeepUnmappedFields)
{
    TqmServerMappingCursor* mapping = NewMapping(1);
    TFreeAtEnd<TqmServerMappingCursor> freeMapping{mapping};
    PqmByteArray record = mapping->RecordBufferAlloc();
    // The view follows ByA, so the first record is the one with a = 0, b = "b0" and c = 100.
    ASSERT_EQ(mapping->SetToBegin(), 0u);
    ASSERT_EQ(mapping->RecordGetNext(qmltNoLock, record), 0u);
    mapping->SetFieldByIndexAsVariant(record, 0, Variant(u"changed"));
    ASSERT_EQ(mapping->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
    // Without the clear, the new record would start from the image of the modified one.
    mapping->RecordBufferClear(record);
    mapping->SetFieldByIndexAsVariant(record, 0, Variant(u"new"));
    // 50 lies beyond the existing 0 to 19, so it satisfies the unique ByA and puts the new row
    // last, at rows[20].
    mapping->SetFieldByIndexAsVariant(record, 1, Variant(int32_t(50)));
    ASSERT_EQ(mapping->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
    mapping->RecordBufferFree(record);

    // Reads the inner table itself, since c cannot be seen through the view.
    std::vector<TRow> rows = ReadTable(fDb, u"inner", u"ByA");
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows[0], (TRow{u"0", u"changed", u"100"})) << "c keeps its stored value";
    EXPECT_EQ(rows[20], (TRow{u"50", u"new", u"<null>"})) << "an inserted record starts empty inside";
}

// Accepts outer images whose a (at the offset in the cookie) is even.
bool EvenA(void* aOffset, const void* aRecord)
{
    int32_t a = 0;
    // Copied by bytes because a field inside a record image need not be aligned for an int32_t.
    // The cookie is read anew on each call, so the offset it points to must live as long as the
    // filter is in use.
    std::memcpy(&a, static_cast<const uint8_t*>(aRecord) + *static_cast<int32_t*>(aOffset), 4);
    return a % 2 == 0;
}

TEST_F(MappingCursorTest, AFilterSeesOuterImagesAndIterateMapsIntoTheOuterBuffer)
{
    TqmServerMappingCursor* mapping = NewMapping(1);
    TFreeAtEnd<TqmServerMappingCursor> freeMapping{mapping};
    // The outer layout: b, then a; the inner one has a first.
    int32_t offset = mapping->TableDescriptor()->FieldsDescriptor()->FieldDescriptor(1)->Offset();
    // The inner image starts with a, the outer one with b. An offset above 0 means that a filter
    // handed inner images would read the wrong bytes and the even values below would not come out.
    ASSERT_GT(offset, 0);
    TqmFilterID filter = 0;
    ASSERT_EQ(mapping->FilterAddCallback(&offset, &EvenA, filter), 0u);
    ASSERT_EQ(mapping->FilterActivate(filter), 0u);
    std::vector<int32_t> values = ReadA(mapping);
    EXPECT_EQ(values, (std::vector<int32_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
    // Deactivating is enough to bring all twenty rows back; the filter is not removed.
    ASSERT_EQ(mapping->FilterDeactivate(filter), 0u);
    EXPECT_EQ(ReadA(mapping).size(), 20u);

    // Without a caller record the iteration maps into a buffer of the outer size.
    std::vector<int32_t> seen;
    PqmByteArray none = nullptr;
    mapping->sbcSetToBegin();
    mapping->sbcIterate(
        &none, nullptr,
        [&](void*, int64_t, uint8_t* aRecord)
        {
            // The view's own descriptor decodes the record, so a is found only if the callback
            // gets the outer layout.
            seen.push_back(int32_t(mapping->GetFieldByIndexAsVariant(aRecord, 1).AsInt64()));
            return rirContinue;
        },
        false, nullptr);
    ASSERT_EQ(seen.size(), 20u);
    // ByA order makes the fourth value 3, so the rows were both mapped and visited in order.
    EXPECT_EQ(seen[3], 3);
}

} // namespace
} // namespace qm::test
