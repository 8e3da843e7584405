/*
 * Checks when a computed expression value may be reused and when it has gone stale. The fixture
 * builds a statement inside a script block and hands out test expressions with a chosen stability
 * class. The tests then look values up through one or two contexts, advance the rows read, the
 * generation or the scopes in between, and read the expression's computation counter to see
 * whether the stored value was taken. Later tests cover tri-state values, the class a composite
 * derives from its children, and the comparison tolerances.
 */
#include "SqlNodeTestSupport.h"

#include <gtest/gtest.h>

#include <bit>

namespace qm::sqltest
{
namespace
{

class ValueCacheTest : public SqlNodeTest
{
  protected:
    void SetUp() override
    {
        SqlNodeTest::SetUp();
        Script = qmNew<TqmSqlBlock>(nullptr);
        Statement = AddStatement(*Script, u"s");
    }
    void TearDown() override
    {
        // The script goes first, while the base fixture it was built under is still set up.
        qmFreeAndNil(Script);
        SqlNodeTest::TearDown();
    }

    // The fixed class spares the node deriving one from children; hsvUnchecked leaves it to be
    // derived. Owned keeps the node, and its deleter hands it to FreeNode rather than to plain
    // delete.
    TestExpr* Expr(TqmSqlHasStaticValue aClass)
    {
        auto* expression = qmNew<TestExpr>(Statement);
        expression->Fixed = aClass;
        Owned.emplace_back(expression, [](TestExpr* e) { TqmSqlNode::FreeNode(e); });
        return expression;
    }

    TqmSqlBlock* Script = nullptr;
    TestStatement* Statement = nullptr;
    std::vector<std::unique_ptr<TestExpr, void (*)(TestExpr*)>> Owned;
};

TEST_F(ValueCacheTest, EachClassKeepsItsValueAsLongAsItsStampsHold)
{
    TqmSqlContext first(nullptr, 0, nullptr);
    TqmSqlContext second(nullptr, 0, nullptr);
    struct Case
    {
        TqmSqlHasStaticValue Class;
        // Computations after: the first look-up, a repeat, a new row, a new generation, another context.
        int Counts[5];
    };
    // Reading the hsvContext row: a repeat, a new row and a new generation leave the count at 1,
    // and only the other context makes it 2. hsvRow and hsvGen are recomputed at each of the three
    // changes, hsvNo at every look-up.
    const Case cases[] = {
        {hsvNo, {1, 2, 3, 4, 5}},      {hsvRow, {1, 1, 2, 3, 4}}, {hsvGen, {1, 1, 2, 3, 4}},
        {hsvContext, {1, 1, 1, 1, 2}}, {hsvYes, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases)
    {
        // Each case needs a new expression so that its counter starts at zero. The contexts are
        // shared and keep their advanced stamps, which is harmless because only changes between
        // look-ups count.
        TestExpr* expression = Expr(c.Class);
        expression->GetValue(&first);
        EXPECT_EQ(expression->Computations, c.Counts[0]) << int(c.Class);
        expression->GetValue(&first);
        EXPECT_EQ(expression->Computations, c.Counts[1]) << int(c.Class);
        ++first.RecordsRead;
        expression->GetValue(&first);
        EXPECT_EQ(expression->Computations, c.Counts[2]) << int(c.Class);
        first.IncGeneration();
        expression->GetValue(&first);
        EXPECT_EQ(expression->Computations, c.Counts[3]) << int(c.Class);
        expression->GetValue(&second);
        EXPECT_EQ(expression->Computations, c.Counts[4]) << int(c.Class);
        // Five look-ups, one determination of the class: it is remembered by the node and not
        // derived per value.
        EXPECT_EQ(expression->Checks, 1);
    }
}

TEST_F(ValueCacheTest, AContextValueIsReusedAcrossRowsOfItsContext)
{
    TqmSqlContext first(nullptr, 0, nullptr);
    TqmSqlContext second(nullptr, 0, nullptr);
    TestExpr* expression = Expr(hsvContext);
    // The values tell the computations apart: 1 came from the first context, 2 from the second.
    // Still reading 2 after each row step shows that nothing was recomputed.
    EXPECT_EQ(expression->GetValue(&first).AsInteger(), 1);
    EXPECT_EQ(expression->GetValue(&second).AsInteger(), 2);
    for (int row = 0; row < 5; ++row, ++second.RecordsRead)
        EXPECT_EQ(expression->GetValue(&second).AsInteger(), 2);
}

TEST_F(ValueCacheTest, ARowValueIsStaleAfterAnyScopeOperation)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    TestExpr* expression = Expr(hsvRow);
    expression->GetValue(&context);
    TqmSqlExecScope scope(estBlock);
    context.PushExecScope(scope);
    expression->GetValue(&context);
    EXPECT_EQ(expression->Computations, 2);
    context.SetEndPC(3); // not a scope change
    expression->GetValue(&context);
    EXPECT_EQ(expression->Computations, 2);
    // Stepping to the next instruction counts as a scope operation here, unlike SetEndPC above, so
    // the third computation is due.
    context.Next();
    expression->GetValue(&context);
    EXPECT_EQ(expression->Computations, 3);
    // The scope is a local that the context refers to, so it is taken off before both go out of
    // use.
    context.PopExecScope(false);
}

TEST_F(ValueCacheTest, AValueStoredWithoutAContextIsStaleForEveryContext)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    TestExpr* expression = Expr(hsvRow);
    expression->SetCachedValue(nullptr, Variant(9));
    Variant value;
    EXPECT_FALSE(expression->IsValueCached(&context, value));
    EXPECT_TRUE(value.IsEmpty());
    // Stored afresh, so that the next look-up does not depend on what the failed one left behind.
    // Even a null context does not match a value that was stored under null.
    expression->SetCachedValue(nullptr, Variant(9));
    EXPECT_FALSE(expression->IsValueCached(nullptr, value));

    TestExpr* constant = Expr(hsvYes);
    constant->SetCachedValue(&context, Variant(3));
    // A constant ignores the context altogether: stored under one, it is found under none.
    EXPECT_TRUE(constant->IsValueCached(nullptr, value));
    EXPECT_EQ(value.AsInteger(), 3);

    TestExpr* volatileOne = Expr(hsvNo);
    volatileOne->SetCachedValue(&context, Variant(3));
    EXPECT_FALSE(volatileOne->IsValueCached(&context, value));
}

TEST_F(ValueCacheTest, TriStateValuesAreCachedAsVariants)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    TestExpr* condition = Expr(hsvContext);
    // Starts as tsbTrue so that reading tsbUnknown afterwards proves that a miss resets the
    // output.
    TqmSqlTriStateBool state = tsbTrue;
    EXPECT_FALSE(condition->IsValueCached(&context, state));
    EXPECT_EQ(state, tsbUnknown);
    for (TqmSqlTriStateBool stored : {tsbTrue, tsbFalse, tsbUnknown})
    {
        condition->SetCachedValue(&context, stored);
        ASSERT_TRUE(condition->IsValueCached(&context, state));
        EXPECT_EQ(state, stored);
    }
    // The loop stored tsbUnknown last, which a look-up as Variant sees as NULL.
    Variant value;
    condition->IsValueCached(&context, value);
    EXPECT_TRUE(value.IsNull());
}

TEST_F(ValueCacheTest, ACompositeTakesTheClassOfItsLeastStableChild)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    TestExpr* mixed = Expr(hsvUnchecked);
    mixed->AddChild(hsvYes);
    mixed->AddChild(hsvContext);
    mixed->AddChild(hsvRow);
    // From most to least stable the order is hsvYes, hsvContext, hsvRow, hsvNo; the weakest child
    // decides.
    EXPECT_EQ(mixed->HasStaticValue(&context), hsvRow);

    TestExpr* volatileOne = Expr(hsvUnchecked);
    volatileOne->AddChild(hsvYes);
    volatileOne->AddChild(hsvNo);
    // hsvNo cannot get any weaker, so the children after it are not even asked.
    TestExpr* notAsked = volatileOne->AddChild(hsvYes);
    EXPECT_EQ(volatileOne->HasStaticValue(&context), hsvNo);
    EXPECT_EQ(notAsked->Checks, 0);

    // With no children there is nothing to weaken the result, so the node counts as constant.
    EXPECT_EQ(Expr(hsvUnchecked)->HasStaticValue(&context), hsvYes);
    TqmSqlStaticValueMeet meet;
    // An undetermined class is treated as the weakest one, and the false result tells the caller
    // to stop asking.
    EXPECT_FALSE(meet.Meet(hsvUnchecked));
    EXPECT_EQ(meet.Result(), hsvNo);

    // The class is kept until it is computed again on purpose.
    mixed->Children[2]->Fixed = hsvYes;
    // Rechecking the child does not reach its parent, which still answers hsvRow. Once the parent
    // is forced too, its children are hsvYes, hsvContext and hsvYes, which gives hsvContext.
    mixed->Children[2]->ForceCheckIfStatic(&context);
    EXPECT_EQ(mixed->HasStaticValue(&context), hsvRow);
    mixed->ForceCheckIfStatic(&context);
    EXPECT_EQ(mixed->HasStaticValue(&context), hsvContext);
}

TEST_F(ValueCacheTest, ComparisonTolerances)
{
    // Pins the exact bits, since a tolerance off by one bit could change which borderline values
    // compare equal; the next line gives the readable magnitude.
    EXPECT_EQ(std::bit_cast<uint64_t>(qmSqlFloatTolerance()), 0x3DDB7CDFD9D7BDBBu);
    EXPECT_NEAR(qmSqlFloatTolerance(), 1e-10, 1e-24);
    EXPECT_NEAR(qmSqlDateTimeTolerance(), 1.0 / 86400000, 1e-15);
    // Exact equality holds only for the difference of these two encoded times. One millisecond
    // written as 1.0 / 86400000 may differ in the last bits, hence the looser check above.
    EXPECT_EQ(qmSqlDateTimeTolerance(), EncodeTime(0, 0, 0, 2) - EncodeTime(0, 0, 0, 1));
}

} // namespace
} // namespace qm::sqltest
