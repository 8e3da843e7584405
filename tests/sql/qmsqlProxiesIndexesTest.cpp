// Index questions and index changes of the table proxy on a table with compound, text, descending,
// filtered and unique indexes; indexes added by column names keep what they replace when the new key
// cannot be had, and leave nothing behind when their build fails.

#include "SqlProxyTestSupport.h"

#include "platform/StringList.h"
#include "sql/qmsqlBase.h"

namespace qm::sqltest
{
namespace
{

// Asks the table proxy about the indexes of "items" and changes them, checking both the answers
// and what remains after a refusal. The tests work through the shared proxy fItems, and the
// expected numbers and names depend on the index set that the fixture gives the table.
// RebuildWithWideField replaces table and proxy together, so indexes and rows added before it are
// gone, and counts or field pointers must be taken again afterwards. Names and Joined only turn
// column and index lists into forms that are short to pass and to compare.
class IndexProxyTest : public ItemsProxyTest
{
  protected:
    // "items" made again with a text field too wide for any key, "wide" (field 8).
    void RebuildWithWideField()
    {
        // The proxy holds the table open, so it is let go before the table under it is deleted.
        fItems.reset();
        ASSERT_EQ(fDb->TableDelete(u"items", u""), 0u);
        TDictionary dict = ItemsDictionary();
        // Appended last, the field takes number 8 and leaves the numbers of the other fields as
        // the tests expect them.
        dict->FieldsDescriptor()->AddField(u"wide", u"", qmtWideString, 1500, 0, false);
        Build(u"items", dict.get());
        fItems = Open(u"items");
    }
    // Callers pass the list as a dereferenced temporary, so it lives only until the end of the
    // calling statement.
    static std::unique_ptr<TStringList> Names(std::initializer_list<const char16_t*> aNames)
    {
        auto list = std::make_unique<TStringList>();
        for (const char16_t* name : aNames)
            list->Add(name);
        return list;
    }
    // The order is kept, so a comparison also checks the order in which indexes were found. An
    // empty list gives an empty string, which the cases use for "none".
    static std::u16string Joined(const std::vector<std::u16string>& aNames)
    {
        std::u16string all;
        for (const std::u16string& name : aNames)
            all += (all.empty() ? u"" : u",") + name;
        return all;
    }
};

// The position in this array is the index number the proxy must report, so the order matters as
// much as the names.
const char16_t* const cIndexes[] = {
    u"Sequential Access Index", u"ById",     u"ByName", u"ByNameQty", u"ByQtyDesc",
    u"$SQL$UNIQUE$INDEX#0",     u"ByQtyBig", u"ByPrice"};

TEST_F(IndexProxyTest, NumberingAndProperties)
{
    ASSERT_EQ(fItems->GetIndexCount(), 8);
    for (int32_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ(fItems->IndexName(i), cIndexes[i]);
        EXPECT_EQ(fItems->GetIndexIndex(cIndexes[i]), i);
        // Number 5 is the unique constraint's index; the ordinary ones, ById included, are not SQL
        // keys.
        EXPECT_EQ(fItems->IsSqlKey(i), i == 5);
    }
    // A number one past the last index gives an empty name, while an unknown name gives -1 below.
    EXPECT_EQ(fItems->IndexName(8), u"");
    EXPECT_EQ(fItems->GetIndexIndex(u"bynameqty"), 3);
    EXPECT_EQ(fItems->GetIndexIndex(u"none"), -1);
    EXPECT_TRUE(fItems->IndexExists(u"BYPRICE"));
    EXPECT_TRUE(fItems->HasDefaultIndex());
    EXPECT_EQ(fItems->DefaultIndex(), u"ById");
    TTable parts = Open(u"items:parts");
    EXPECT_FALSE(parts->HasDefaultIndex());
    EXPECT_EQ(parts->GetSegments(), 0);

    fItems->SetIndex(u"ByNameQty");
    EXPECT_EQ(fItems->GetCurrentIndexIndex(), 3);
    EXPECT_EQ(fItems->GetSegments(), 2);
    EXPECT_FALSE(fItems->CurrentIndexIsFulltext());

    struct Case
    {
        const char16_t* Index;
        TqmIndexDups Dups;
        bool Filtered;
        std::vector<TqmSqlIndexSegmentInfo> Segments; // FieldNo, IgnoreCase, Ascending, IsTextKey, nulls
    };
    // Two ways of leaving rows out are kept apart here: ByQtyBig reports itself as filtered, while
    // ByPrice skips NULLs through its segment's null behaviour and reports filtered as false. The
    // second segment of ByNameQty is the descending one.
    const Case cases[] = {
        {u"ByName", idAll, false, {{1, true, true, true, nbTop}}},
        {u"ByNameQty", idAll, false, {{1, false, true, true, nbTop}, {2, false, false, false, nbTop}}},
        {u"$SQL$UNIQUE$INDEX#0", idNull, false, {{7, false, true, false, nbTop}}},
        {u"ByQtyBig", idAll, true, {{2, false, true, false, nbTop}}},
        {u"ByPrice", idAll, false, {{3, false, true, false, nbFilterNull}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Index));
        TqmIndexDups dups;
        bool filtered;
        int32_t count;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        fItems->GetIndexProperties(c.Index, dups, filtered, count, segments, constraint);
        EXPECT_EQ(dups, c.Dups);
        EXPECT_EQ(filtered, c.Filtered);
        // Both sizes are asserted before the loop, since it reads the expected and the actual
        // segments by the same subscript.
        ASSERT_EQ(count, int32_t(c.Segments.size()));
        ASSERT_EQ(segments.size(), c.Segments.size());
        for (size_t k = 0; k < segments.size(); ++k)
        {
            EXPECT_EQ(segments[k].FieldNo, c.Segments[k].FieldNo);
            EXPECT_EQ(segments[k].IgnoreCase, c.Segments[k].IgnoreCase);
            EXPECT_EQ(segments[k].Ascending, c.Segments[k].Ascending);
            EXPECT_EQ(segments[k].IsTextKey, c.Segments[k].IsTextKey);
            EXPECT_EQ(segments[k].NullBehaviour, c.Segments[k].NullBehaviour);
        }
    }
}

TEST_F(IndexProxyTest, KeysOnFields)
{
    // A unique key on part of the listed columns is enough: id alone already tells the rows apart,
    // and letter case in the column name does not matter.
    EXPECT_TRUE(fItems->HasUniqueKeyOn(*Names({u"ID", u"name"}), false));
    EXPECT_FALSE(fItems->HasUniqueKeyOn(*Names({u"keyword"}), false));
    // The key on keyword is of the idNull kind, so it counts as unique only when the second
    // argument accepts such keys.
    EXPECT_TRUE(fItems->HasUniqueKeyOn(*Names({u"keyword"}), true));
    EXPECT_FALSE(fItems->HasUniqueKeyOn(*Names({u"name"}), true));

    // The fields must lead the index in the order given, so name, qty matches ByNameQty and qty,
    // name matches nothing. Direction plays no part: qty is found although ByQtyDesc runs
    // downwards.
    EXPECT_TRUE(fItems->HasKeyOn(*Names({u"name", u"qty"}), 2));
    EXPECT_FALSE(fItems->HasKeyOn(*Names({u"qty", u"name"}), 2));
    EXPECT_TRUE(fItems->HasKeyOn(*Names({u"qty"}), 1));
    EXPECT_FALSE(fItems->HasKeyOn(*Names({u"name", u"qty", u"price"}), 3)) << "no index has three fields";

    struct Case
    {
        const char16_t* Field;
        bool CaseInsensitive;
        bool Nulls;
        bool Ranges;
        const char16_t* Found;
    };
    // An index answers only when the field is its first segment, so qty does not find ByNameQty. A
    // case-sensitive search for name also lists ByName, which ignores case, whereas a
    // case-insensitive one drops ByNameQty.
    const Case cases[] = {
        {u"name", false, false, false, u"ByName,ByNameQty"},
        {u"name", true, false, false, u"ByName"},
        {u"qty", false, false, true, u"ByQtyDesc"}, // the filtered index never answers
        {u"price", false, true, false, u""},        // its only index leaves NULLs out
        {u"price", false, false, false, u""},       // the search stops at an index that filters NULLs
        {u"keyword", false, false, false, u"$SQL$UNIQUE$INDEX#0"},
        {u"memo", false, false, false, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << Utf16ToUtf8(c.Field) << c.CaseInsensitive << c.Nulls << c.Ranges);
        // The old entry shows that the call empties the list before filling it.
        std::vector<std::u16string> found{u"stale"};
        const int32_t count =
            fItems->IndexesOnField(fItems->FieldByName(c.Field), c.CaseInsensitive, c.Nulls, c.Ranges, found);
        EXPECT_EQ(count, int32_t(found.size()));
        EXPECT_EQ(Joined(found), c.Found);
    }

    std::vector<std::u16string> refs{u"stale"};
    TqmSqlFieldProxy* nameQty[] = {fItems->FieldByName(u"name"), fItems->FieldByName(u"qty")};
    EXPECT_EQ(fItems->IndexOnFields(nameQty, false, true, false, refs, false), u"ByNameQty");
    EXPECT_TRUE(refs.empty());
    TqmSqlFieldProxy* name[] = {fItems->FieldByName(u"name")};
    EXPECT_EQ(fItems->IndexOnFields(name, true, true, false, refs, false), u"ByName");
    EXPECT_EQ(fItems->IndexOnFields(name, false, true, false, refs, true), u"ByNameQty");
    TqmSqlFieldProxy* price[] = {fItems->FieldByName(u"price")};
    // The third argument decides: with true an index that leaves NULLs out is refused, with false
    // it is found. IndexesOnField above returns nothing for price in either case.
    EXPECT_EQ(fItems->IndexOnFields(price, false, true, false, refs, false), u"");
    EXPECT_EQ(fItems->IndexOnFields(price, false, false, false, refs, false), u"ByPrice");
}

TEST_F(IndexProxyTest, AddingIndexesByColumnNames)
{
    // The proposed name is the prefix with the first free number. Once K0 and K1 exist, the same
    // question gives K2.
    EXPECT_EQ(fItems->UniqueKeyName(u"K"), u"K0");
    fItems->AddIndex(u"K0", *Names({u"qty", u"memo", u"name"}), idAll, false, true);
    fItems->AddIndex(u"K1", *Names({u"price"}), idNone, false, false);
    EXPECT_EQ(fItems->UniqueKeyName(u"K"), u"K2");
    TqmIndexDups dups;
    bool filtered;
    int32_t count;
    TqmSqlIndexSegmentInfoArray segments;
    std::u16string constraint;
    fItems->GetIndexProperties(u"K0", dups, filtered, count, segments, constraint);
    ASSERT_EQ(count, 2) << "the memo is left out of the key";
    EXPECT_TRUE(segments[1].IsTextKey);
    EXPECT_TRUE(segments[1].IgnoreCase);
    fItems->SetIndex(u"K0");
    EXPECT_EQ(Column(*fItems, u"name"), u"axle,bolt,Nut,Gear")
        << "the records already there are in the new index";
    // Both refusals come before anything is created: one for an unknown column, one for a second
    // primary key. K2 is therefore still unused below.
    EXPECT_THROW(fItems->AddIndex(u"K2", *Names({u"nothing"}), idAll, false, false), EqmInternalSQLException);
    EXPECT_THROW(fItems->AddIndex(u"K2", *Names({u"qty"}), idAll, true, false), EqmInternalSQLException)
        << "the table has a primary key";
    EXPECT_FALSE(fItems->IndexExists(u"K2"));

    // A key too wide for the table's blocks keeps the index of that name and adds none.
    RebuildWithWideField();
    AddItem(*fItems, u"bolt", 5, 0.5);
    // Counted after the rebuild, because K0 and K1 went away with the old table.
    const int32_t before = fItems->GetIndexCount();
    // No exception is raised here, so a caller learns of the refusal only by looking at the index.
    // The old one must not be dropped before the new key is known to fit.
    fItems->AddIndex(u"ByName", *Names({u"wide"}), idAll, false, false);
    EXPECT_EQ(fItems->GetIndexCount(), before);
    fItems->GetIndexProperties(u"ByName", dups, filtered, count, segments, constraint);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(segments[0].FieldNo, 1) << "the old key is kept";

    // A build that fails (a key without duplicates over two equal quantities) leaves no index behind and
    // raises its code.
    AddItem(*fItems, u"nut", 5, 0.1);
    EXPECT_NE(RaisedCode<EqmSqlTableProxyException>(
                  [&] { fItems->AddIndex(u"ByFail", *Names({u"qty"}), idNull, false, false); }),
              0u);
    EXPECT_FALSE(fItems->IndexExists(u"ByFail"));
    EXPECT_EQ(fItems->GetIndexCount(), before);
    // The proxy is closed and the table opened again, so the answer comes from what was stored and
    // not from the first proxy's memory.
    fItems.reset();
    TTable other = Open(u"items");
    EXPECT_FALSE(other->IndexExists(u"ByFail")) << "not in the stored dictionary either";
}

TEST_F(IndexProxyTest, KeyFitAndAddAndSet)
{
    // Builds a one-field descriptor that belongs to no table; the returned owner frees it.
    auto index = [](const std::u16string& aName, int32_t aField, TqmIndexDups aDups)
    {
        TqmIndexDescriptor* desc =
            TqmIndexDescriptor::CreateStandalone(0, aName, 0, TqmCompKeyDescriptor::StaticClass());
        desc->SetDups(aDups);
        // The cast holds because the descriptor was created with this very key class.
        static_cast<TqmCompKeyDescriptor*>(desc->KeyDescriptor())->Add(aField);
        return std::unique_ptr<TqmIndexDescriptor, TFreeObject>(desc);
    };
    EXPECT_TRUE(fItems->IndexFitsBlockSize(index(u"a", 2, idAll).get()));
    EXPECT_TRUE(fItems->IndexFitsBlockSize(
        fItems->Cursor()->TableDescriptor()->IndicesDescriptor()->IndexDescriptor(2)));

    auto byPrice = index(u"ByPriceAsc", 3, idAll);
    // The call does not take over the descriptor: byPrice is passed again below and freed by its
    // owner at the end.
    EXPECT_TRUE(fItems->AddAndSetIndex(byPrice.get()));
    EXPECT_EQ(fItems->CurrentIndexName(), u"ByPriceAsc");
    EXPECT_EQ(Column(*fItems, u"name"), u"Nut,bolt,Gear,axle");
    fItems->SetIndex(u"ById");
    EXPECT_TRUE(fItems->AddAndSetIndex(byPrice.get())) << "an index of that name is made current";
    EXPECT_EQ(fItems->GetCurrentIndexIndex(), fItems->GetIndexIndex(u"ByPriceAsc"));
    fItems->DeleteIndex(u"ByPriceAsc");
    EXPECT_FALSE(fItems->IndexExists(u"ByPriceAsc"));
    EXPECT_NE(RaisedCode<EqmSqlTableProxyException>([&] { fItems->DeleteIndex(u"ByPriceAsc"); }), 0u);

    RebuildWithWideField();
    auto wide = index(u"Wide", 8, idAll);
    // Unlike a failed build, a key that does not fit raises nothing: both calls answer false and
    // no index is added.
    EXPECT_FALSE(fItems->IndexFitsBlockSize(wide.get()));
    EXPECT_FALSE(fItems->AddAndSetIndex(wide.get()));
    EXPECT_FALSE(fItems->IndexExists(u"Wide"));
}

} // namespace
} // namespace qm::sqltest
