/*
 * Pins down how column nodes of the SQL tree treat their names: keeping the source token,
 * printing, comparing, copying and streaming. The fixture builds a script block with one holder
 * statement, and several tests hang nodes on the holder's Items list, so that they go when
 * TearDown frees the script. Column lists are checked apart from the tree, because there it
 * matters who frees the info objects.
 */
#include "SqlNodeTestSupport.h"

#include "foundation/qmllStreams.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

class ColumnsTest : public SqlNodeTest
{
  protected:
    void SetUp() override
    {
        SqlNodeTest::SetUp();
        Script = qmNew<TqmSqlBlock>(nullptr);
        Holder = qmNew<TestHolder>(Script);
        Script->AddStatement(Holder);
    }
    void TearDown() override
    {
        // Goes in the reverse order of SetUp, so the nodes are freed while the base fixture still
        // stands. Holder needs no free of its own because it was added to the script.
        qmFreeAndNil(Script);
        SqlNodeTest::TearDown();
    }

    // The node is named before it joins the list, and callers must not free the returned pointer.
    template <class T> T* AddItem(const std::u16string& aName)
    {
        auto* item = qmNew<T>(Holder->Items);
        item->SetColumnNameStr(aName);
        Holder->Items->Add(item);
        return item;
    }

    TqmSqlBlock* Script = nullptr;
    TestHolder* Holder = nullptr;
};

// Counts its destructions (the info objects of hidden columns belong to the list).
struct CountedInfo : TqmObject
{
    explicit CountedInfo(int& aCount) : Count(aCount) {}
    ~CountedInfo() override { ++Count; }
    // A reference, so the count outlives the object; the counter must therefore be declared before
    // anything that may free the object.
    int& Count;
};

TEST_F(ColumnsTest, ANameKeepsItsTokenUntilItsTextChanges)
{
    auto* column = qmNew<TqmSqlColumn>(Holder->Items);
    Holder->Items->Add(column);
    PTokenRecord token = Tokens.Make(u"\"Price\"", 4, 9);
    column->SetColumnName(token);
    EXPECT_EQ(column->ColumnNameStr(), u"Price");
    // Same text as the unquoted token, so the token stays. The comparison heeds case: PRICE
    // differs from Price and drops the token.
    column->SetColumnNameStr(u"Price");
    EXPECT_EQ(column->ColumnName(), token);
    column->SetColumnNameStr(u"PRICE");
    EXPECT_EQ(column->ColumnName(), nullptr);
    EXPECT_EQ(column->ColumnNameStr(), u"PRICE");

    TqmSqlTokenName name(Tokens.Make(u"'t'", 2, 3));
    EXPECT_EQ(name.Get(), u"t");
    EXPECT_EQ(name.Location(), u" at line 2, pos 3");
    name.Set(u"u");
    EXPECT_FALSE(name.HasToken());
    EXPECT_EQ(name.Location(), u"");
}

TEST_F(ColumnsTest, ColumnTextsAndEquality)
{
    TqmSqlColumn* plain = AddItem<TqmSqlColumn>(u"price");
    TqmSqlColumn* reserved = AddItem<TqmSqlColumn>(u"order");
    TqmSqlColumn* blank = AddItem<TqmSqlColumn>(u"unit price");
    TqmSqlInsertItem* item = AddItem<TqmSqlInsertItem>(u"order");
    EXPECT_EQ(plain->ToString(), u" price");
    EXPECT_EQ(reserved->ToString(), u" \"order\"");
    EXPECT_EQ(blank->ToString(), u" \"unit price\"");
    EXPECT_EQ(item->ToString(), u"order");
    // The list joins with a comma and a blank; a column's own leading blank then makes two, while
    // the insert item, which prints none, follows after one.
    EXPECT_EQ(Holder->Items->ToString(), u" price,  \"order\",  \"unit price\", order");

    EXPECT_TRUE(plain->Equals(AddItem<TqmSqlColumn>(u"PRICE")));
    EXPECT_FALSE(plain->Equals(reserved));
    // Both are named order, but their classes differ, which makes them unequal.
    EXPECT_FALSE(reserved->Equals(item));
    EXPECT_TRUE(item->Equals(AddItem<TqmSqlInsertItem>(u"ORDER")));
    EXPECT_EQ(RaisedBy([&] { plain->Assign(*item); }).Message,
              u"TqmSqlInsertItem not compatible with TqmSqlColumn");

    int visited = 0;
    Holder->Items->Traverse([&](TqmSqlNode*, void*) { ++visited; }, nullptr, false);
    // Six by now: the four items above plus the two added inside the equality checks.
    EXPECT_EQ(visited, Holder->Items->Count());
}

TEST_F(ColumnsTest, NodeListsCloneCompareAndJoin)
{
    for (const char16_t* name : {u"a", u"b", u"c"})
        AddItem<TqmSqlInsertItem>(name);
    EXPECT_EQ(Holder->Items->ToString(), u"a, b, c");
    EXPECT_EQ(Holder->Items->IndexOf(Holder->Items->GetItem(2)), 2);
    EXPECT_EQ(Holder->Items->IndexOf(Holder), -1);
    EXPECT_TRUE(RaisedBy([&] { Holder->Items->GetItem(3); }).Assertion);

    auto* other = qmNew<TestHolder>(Script);
    Script->AddStatement(other);
    other->Items->Assign(*Holder->Items);
    // Copied items take the target's holder as parent, not the one they were copied from.
    EXPECT_EQ(other->Items->GetItem(0)->Parent(), other);
    EXPECT_TRUE(TqmSqlNodeList::Identical(Holder->Items, other->Items));
    EXPECT_TRUE(TqmSqlNodeList::Identical(nullptr, nullptr));
    EXPECT_FALSE(TqmSqlNodeList::Identical(Holder->Items, nullptr));
    auto* d = qmNew<TqmSqlInsertItem>(other->Items);
    d->SetColumnNameStr(u"d");
    other->Items->Insert(1, d);
    EXPECT_EQ(other->Items->ToString(), u"a, d, b, c");
    EXPECT_FALSE(TqmSqlNodeList::Identical(Holder->Items, other->Items));
    EXPECT_FALSE(Holder->Equals(other));
}

TEST_F(ColumnsTest, ColumnListsFindNamesIgnoringCaseAndOwnOnlyHiddenInfos)
{
    int freed = 0;
    TqmColumnList columns;
    columns.AddColumn(u"A", nullptr);
    columns.AddColumn(Tokens.Make(u"\"a\"", 1, 5), nullptr);
    // The last argument, false, makes the column hidden, which hands its info object to the list;
    // the visible column's info stays with the test.
    columns.AddColumn(u"sort", qmNew<CountedInfo>(freed), false);
    auto* visibleInfo = qmNew<CountedInfo>(freed);
    columns.AddColumn(u"shown", visibleInfo);
    EXPECT_EQ(columns.IndexOf(u"a"), 0);
    EXPECT_EQ(columns.IndexOf(u"A"), 0);
    EXPECT_EQ(columns.GetColumn(1)->Name(), u"a");
    EXPECT_TRUE(columns.GetColumn(1)->HasLocation());
    EXPECT_EQ(columns.GetColumn(1)->Location(), u" at line 1, pos 5");
    EXPECT_FALSE(columns.GetColumn(0)->HasLocation());
    EXPECT_TRUE(columns.GetColumn(2)->Hidden());
    EXPECT_FALSE(columns.GetColumn(3)->Hidden());
    EXPECT_TRUE(columns.Exists(u"SORT"));
    EXPECT_FALSE(columns.Exists(u"none"));
    columns.Clear();
    EXPECT_EQ(columns.Count(), 0);
    EXPECT_EQ(freed, 1);
    // Clear left this one alone (freed is 1, for the hidden column), so the test has to free it.
    qmFree(visibleInfo);
}

TEST_F(ColumnsTest, InsertItemsDefineColumnsOfTheirOwner)
{
    auto* select = qmNew<TestSelect>(Script);
    Script->AddStatement(select);
    AddItem<TqmSqlInsertItem>(u"x")->AddColumnDef(*select);
    ASSERT_EQ(select->Columns().Count(), 1);
    EXPECT_EQ(select->Columns().GetColumn(0)->Name(), u"x");
    EXPECT_EQ(select->Columns().GetColumn(0)->Info(), nullptr);
}

TEST_F(ColumnsTest, BaseColumnsStreamTableThenColumn)
{
    struct OrderColumn : TqmSqlBaseColumn
    {
        using TqmSqlBaseColumn::TqmSqlBaseColumn;
        void Assign(TqmSqlNode&) override {}
        bool Equals(TqmSqlNode*) override { return false; }
        std::u16string ToString() override { return TableNameStr() + u"." + FieldNameStr(); }
        void Traverse(const TqmSqlCallback&, void*, bool) override {}
    };
    auto* column = qmNew<OrderColumn>(Holder);
    column->SetTableName(Tokens.Make(u"t", 1, 2));
    column->SetFieldName(Tokens.Make(u"\"c\"", 3, 4));
    EXPECT_EQ(column->FieldNameLoc(), u" at line 3, pos 4");
    TqmMemoryStream stream;
    TqmSqlPSMWriter writer(stream);
    column->SaveToStream(writer);
    stream.SetPosition(0);
    TqmSqlPSMReader reader(stream);
    EXPECT_EQ(reader.ReadLString(), u"t");
    EXPECT_EQ(reader.ReadLString(), u"c");
    // The reader takes its data from the stream's position, so rewinding lets the same reader go
    // over the bytes again.
    stream.SetPosition(0);
    auto* copy = qmNew<OrderColumn>(Holder);
    copy->LoadFromStream(reader);
    EXPECT_EQ(copy->ToString(), u"t.c");
    // Only the text of the names was written, so the copy has no token and no location.
    EXPECT_EQ(copy->FieldNameLoc(), u"");
    // Neither column was added to a list, so freeing the script would not reach them.
    TqmSqlNode::FreeNode(copy);
    TqmSqlNode::FreeNode(column);
}

} // namespace
} // namespace qm::sqltest
