// Sorting a result table and copying a window of its rows: the window's bounds, the index over all
// fields with its large-object rule, and the refusal to sort a base table.

#include "SqlProxyTestSupport.h"

#include "sql/qmsqlBase.h"

namespace qm::sqltest
{
namespace
{

class TableCopiesTest : public ItemsProxyTest
{
  protected:
    // "items" without its BLOBs as a result table, rows in the base table's order.
    TTable ResultOfItems()
    {
        auto defs = std::unique_ptr<TqmSqlFieldDefList, TFreeObject>(qmNew<TqmSqlFieldDefList>());
        defs->AddField(u"name", u"", qmtWideString, 20, 0, 1, 1, false, dtNull, Variant::Null(), false,
                       nullptr, false, nullptr);
        defs->AddField(u"qty", u"", qmtInt32, 0, 0, 1, 1, false, dtNull, Variant::Null(), false, nullptr,
                       false, nullptr);
        TTable result(fProxy->CreateTemporaryTableWithoutIndex(nullptr, defs.get()));
        for (bool more = fItems->First(); more; more = fItems->Next())
        {
            result->Insert();
            result->FieldC(0)->SetValue(Value(*fItems, u"name"), false, false);
            result->FieldC(1)->SetValue(Value(*fItems, u"qty"), false, false);
            result->Post(false);
        }
        return result;
    }
};

TEST_F(TableCopiesTest, CopyLimitedTakesAWindowOfRows)
{
    TTable result = ResultOfItems();
    struct Case
    {
        int64_t count, begin;
        const char16_t* names;
    };
    const Case cases[] = {
        {2, 3, u"axle,Gear"}, {2, 0, u"bolt,Nut"}, {2, 1, u"bolt,Nut"}, {10, 2, u"Nut,axle,Gear"},
        {0, 1, u""},          {-1, 0, u""},        {3, 5, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.count << " from " << c.begin);
        TTable copy(result->CopyLimited(nullptr, c.count, c.begin, false, false));
        EXPECT_TRUE(copy->IsTemp());
        EXPECT_EQ(Column(*copy, u"name"), c.names);
    }
}

TEST_F(TableCopiesTest, SortOrdersAResultTableAndRefusesABaseTable)
{
    TTable result = ResultOfItems();
    ASSERT_EQ(result->Sort(nullptr, [](TqmSqlContext*, TqmSqlTableProxy& aTable)
                           { return aTable.BuildIndexOnAllFields(false, false); }),
              0u);
    EXPECT_EQ(Column(*result, u"name"), u"axle,bolt,Gear,Nut") << "text ignores case unless asked";
    TTable other = ResultOfItems();
    ASSERT_EQ(other->Sort(nullptr,
                          [](TqmSqlContext*, TqmSqlTableProxy& aTable)
                          {
                              TqmIndexDescriptor* index = aTable.BuildIndexOnAllFields(true, false);
                              static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Move(1, 0);
                              return index;
                          }),
              0u);
    EXPECT_EQ(Column(*other, u"qty"), u"5,5,12,30");

    std::u16string message;
    try
    {
        fItems->Sort(nullptr, [](TqmSqlContext*, TqmSqlTableProxy& aTable)
                     { return aTable.BuildIndexOnAllFields(true, true); });
    }
    catch (const EqmSqlTableProxyException& e)
    {
        message = e.Message();
    }
    EXPECT_NE(message.find(u"Error setting sorting index"), std::u16string::npos);

    // "items" has BLOB columns: left out only when asked.
    message.clear();
    try
    {
        qmFree(fItems->BuildIndexOnAllFields(true, false));
    }
    catch (const EqmSqlTableProxyException& e)
    {
        message = e.Message();
    }
    EXPECT_NE(
        message.find(u"Columns of large object type are not allowed in contexts where ordering is required: "
                     u"note."),
        std::u16string::npos);
    TqmIndexDescriptor* index = fItems->BuildIndexOnAllFields(true, true);
    EXPECT_EQ(static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->KeyFieldCount(), 5);
    qmFree(index);
}

// The copy sorted on every orderable column holds all rows in that order, BLOB columns linked but
// left out of the key; a record copy that fails raises its code instead of handing back part of the
// rows.
TEST_F(TableCopiesTest, CopySortedOnAllFieldsSortsAndRaisesAFailedCopy)
{
    TTable copy(fItems->CopySortedOnAllFields(nullptr));
    EXPECT_TRUE(copy->IsTemp());
    EXPECT_EQ(copy->CurrentIndexName(), u"#SORTINDEX");
    EXPECT_EQ(Column(*copy, u"name"), u"bolt,Nut,axle,Gear") << "in the order of the first column";
    EXPECT_EQ(copy->GetRecordCount(), fItems->GetRecordCount());

    TFaultyCursor* cursor = nullptr;
    TTable faulty = OpenFaulty(cursor);
    cursor->Faults["next"] = 9729;
    EXPECT_EQ(
        RaisedCode<EqmSqlTableProxyException>([&] { TTable failed(faulty->CopySortedOnAllFields(nullptr)); }),
        9729u);
}

} // namespace
} // namespace qm::sqltest
