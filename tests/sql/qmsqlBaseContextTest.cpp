/*
 * Checks the run-time context of a SQL script from two sides: its local variables and its stack of
 * execution scopes. Locals come into being through DefineLocals, which must run before they can be
 * read or set by name; scopes must be pushed before the context can step or jump. The ContextTest
 * cases drive a context directly, whereas the ScopeTest cases execute whole statement blocks and
 * compare the order in which statements ran, as noted in Trace.
 */
#include "SqlNodeTestSupport.h"

#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlPreparedLocals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace qm::sqltest
{
namespace
{

using ContextTest = SqlNodeTest;

// Definitions of declared locals belong to their DECLARE statements; the test keeps them.
struct DeclaredLocals
{
    // The list receives a bare pointer while Definitions keeps the object, so a DeclaredLocals has
    // to outlive each context defined from it; the tests declare it first for that reason.
    TqmSqlParmDef* Add(const std::u16string& aName, TqmSqlDefaultType aDefault,
                       TqmSqlLiteral* aLiteral = nullptr)
    {
        Definitions.push_back(std::unique_ptr<TqmSqlParmDef>(
            qmNew<TqmSqlParmDef>(aName, qmtInt32, 0, 0, u"", 0, u"", 0, pmInOut, aDefault, aLiteral)));
        List.AddObject(aName, Definitions.back().get());
        return Definitions.back().get();
    }

    TqmFastStringListIC List;
    // Held through pointers so that growth of the vector moves only those; the addresses in List
    // and those returned by Add stay valid.
    std::vector<std::unique_ptr<TqmSqlParmDef>> Definitions;
};

TEST_F(ContextTest, ContextsHaveTheirOwnIdentifiers)
{
    TqmSqlContext first(nullptr, 0, nullptr);
    TqmSqlContext second(nullptr, 0, nullptr);
    EXPECT_NE(first.ContextID, second.ContextID);
    EXPECT_NE(first.ContextID, -1);
    EXPECT_EQ(first.FetchStatus, -1);
    EXPECT_TRUE(first.PadValues);
    EXPECT_FALSE(first.AllowNull);
    EXPECT_EQ(first.GlobalFilters, nullptr);
}

TEST_F(ContextTest, LocalsStartAtTheirDefaults)
{
    TDateTime start = EncodeDate(2024, 5, 17) + EncodeTime(13, 45, 10, 250);
    DeclaredLocals locals;
    // The start time is handed in, so the date and time defaults below can be compared with fixed
    // values instead of the clock.
    TqmSqlContext context(nullptr, start, nullptr);
    locals.Add(u"Price", dtLiteral, qmNew<TestLiteral>(nullptr, Variant(42)));
    locals.Add(u"Today", dtDate);
    locals.Add(u"Now", dtTime);
    locals.Add(u"Stamp", dtDateTime);
    locals.Add(u"Id", dtNewGuid);
    locals.Add(u"Who", dtCurrentUser);
    locals.Add(u"Nothing", dtEmpty);
    // A literal default without a literal, like a name without a definition below, must end as
    // NULL rather than fail.
    locals.Add(u"NoLiteral", dtLiteral);
    locals.List.AddObject(u"Undefined", nullptr);
    context.DefineLocals(locals.List);

    EXPECT_EQ(context.GetValue(u"PRICE").AsInteger(), 42);
    EXPECT_EQ(context.GetValue(u"today").VarType(), varDate);
    EXPECT_EQ(context.GetValue(u"today").VDate(), EncodeDate(2024, 5, 17));
    // The time is the fraction of a day, here 49510.25 s / 86400 = about 0.573. Splitting it off
    // the full date costs some precision, hence the tolerance of 1e-9 day, which is roughly 0.09
    // ms.
    EXPECT_NEAR(context.GetValue(u"now").VDate(), EncodeTime(13, 45, 10, 250), 1e-9);
    EXPECT_EQ(context.GetValue(u"stamp").VDate(), start);
    std::u16string guid = context.GetValue(u"id").AsString();
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), u'{');
    for (const char16_t* name : {u"Who", u"Nothing", u"NoLiteral", u"Undefined"})
        EXPECT_TRUE(context.GetValue(name).IsNull()) << std::string(name, name + 1);

    // The internal locals exist and are NULL until a script sets them.
    EXPECT_TRUE(context.GetValue(u"$SQL$NO_HASH_JOIN").IsNull());
    EXPECT_GE(context.LookUpLocalIndex(u"$sql$no_merge_join"), 0);
    TqmSqlParmDef* definition = nullptr;
    // Stops the test on failure, since the definition is dereferenced next.
    ASSERT_NE(context.LookUpLocal(u"$SQL$NO_HASH_JOIN", definition), nullptr);
    EXPECT_EQ(definition->FDataType, qmtBoolean);
}

TEST_F(ContextTest, LocalsAreFoundByNameIgnoringCase)
{
    DeclaredLocals locals;
    TqmSqlContext context(nullptr, 0, nullptr);
    TqmSqlParmDef* price = locals.Add(u"Price", dtNull);
    context.DefineLocals(locals.List);

    // Merely a recognisable address: the test compares this pointer and never reads a locale
    // through it.
    auto* locale = reinterpret_cast<TqmLocaleDescriptor*>(&locals);
    context.SetValue(u"pRiCe", Variant(7), locale);
    TqmSqlParmDef* definition = nullptr;
    Variant* value = context.LookUpLocal(u"PRICE", definition);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->AsInteger(), 7);
    EXPECT_EQ(definition, price);
    EXPECT_EQ(context.LookUpLocalLocaleDesc(u"price"), locale);
    // The default of this local is dtNull, so the 7 set above gives way to NULL.
    context.SetToDefault(u"price");
    EXPECT_TRUE(context.GetValue(u"price").IsNull());

    EXPECT_TRUE(context.TryGetValue(u"cost").IsNull());
    EXPECT_EQ(context.LookUpLocal(u"cost", definition), nullptr);
    // The definition still pointed to price from the earlier lookup; a failed lookup has to reset
    // it as well as return null.
    EXPECT_EQ(definition, nullptr);
    EXPECT_EQ(context.LookUpLocalIndex(u"cost"), -1);
    EXPECT_EQ(context.LookUpLocalLocaleDesc(u"cost"), nullptr);
    EXPECT_EQ(RaisedBy([&] { context.GetValue(u"cost"); }).Message,
              u"Error in TqmSqlContext.GetValue - local variable cost not found");
    EXPECT_EQ(RaisedBy([&] { context.SetValue(u"cost", Variant(1), nullptr); }).Message,
              u"Error in TqmSqlContext.SetValue - local variable cost not found");
    EXPECT_EQ(RaisedBy([&] { context.SetToDefault(u"cost"); }).Message,
              u"Error in TqmSqlContext.SetValue - local variable cost not found");

    // A second definition replaces the first; the internal locals are made afresh.
    context.DefineLocals(TqmFastStringListIC());
    EXPECT_EQ(context.LookUpLocalIndex(u"price"), -1);
    EXPECT_GE(context.LookUpLocalIndex(u"$SQL$NO_HASH_JOIN"), 0);
}

// A statement hands each run the list its last run used: the run starts from the defaults (locale
// too), and a list someone still holds is left alone for a new one.
TEST_F(ContextTest, KeptLocalValuesStartEachRunAtTheirDefaults)
{
    DeclaredLocals locals;
    locals.Add(u"Price", dtLiteral, qmNew<TestLiteral>(nullptr, Variant(42)));
    locals.Add(u"Unset", dtNull);
    // Built once and shared by the runs below, as a statement would do; the one built from an
    // empty list has just the internal locals.
    TqmSqlPreparedLocals prepared(locals.List);
    TqmSqlPreparedLocals fewer(TqmFastStringListIC{});
    auto* locale = reinterpret_cast<TqmLocaleDescriptor*>(&locals);
    // Carries the value list from run to run: DefineLocals receives it by reference, fills it when
    // empty and replaces it when it can't be reused.
    TqmIntf<TqmVariantList> kept;
    TqmVariantList* first = nullptr;
    {
        TqmSqlContext context(nullptr, 0, nullptr);
        context.DefineLocals(prepared, kept);
        ASSERT_TRUE(kept);
        first = kept.get();
        EXPECT_EQ(context.GetValue(u"price").AsInteger(), 42);
        context.SetValue(u"price", Variant(7), locale);
        // Leaves a value and a locale behind on purpose, so the next run shows that both are
        // reset.
        context.SetValue(u"unset", Variant(u"left over"), locale);
    }
    {
        TqmSqlContext context(nullptr, 0, nullptr);
        context.DefineLocals(prepared, kept);
        // The first context is gone, so kept is the sole holder and the same list may be used
        // again.
        EXPECT_EQ(kept.get(), first);
        EXPECT_EQ(context.GetValue(u"price").AsInteger(), 42);
        EXPECT_TRUE(context.GetValue(u"unset").IsNull());
        EXPECT_EQ(context.LookUpLocalLocaleDesc(u"price"), nullptr);
        EXPECT_EQ(context.LookUpLocalLocaleDesc(u"unset"), nullptr);
        // This 9 is what the next block expects to find untouched in the old list.
        context.SetValue(u"price", Variant(9), nullptr);
    }
    {
        // Still held elsewhere: those values stay as they are.
        TqmIntf<TqmVariantList> holder = kept;
        TqmSqlContext context(nullptr, 0, nullptr);
        context.DefineLocals(prepared, kept);
        EXPECT_NE(kept.get(), first);
        EXPECT_EQ(context.GetValue(u"price").AsInteger(), 42);
        // The index comes from the new context but fits the old list too, because both were laid
        // out from the same prepared names.
        EXPECT_EQ(holder->GetValue(context.LookUpLocalIndex(u"price")).AsInteger(), 9);
    }
    {
        // Names of another count never take the old list.
        TqmVariantList* before = kept.get();
        TqmSqlContext context(nullptr, 0, nullptr);
        context.DefineLocals(fewer, kept);
        EXPECT_NE(kept.get(), before);
        EXPECT_EQ(kept->GetCount(), fewer.Names().Count());
        EXPECT_EQ(context.LookUpLocalIndex(u"price"), -1);
        EXPECT_TRUE(context.GetValue(u"$SQL$NO_HASH_JOIN").IsNull());
    }
}

TEST_F(ContextTest, AContextWithoutLocalsFindsNone)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    TqmSqlParmDef* definition = nullptr;
    // DefineLocals was not called, so there is no list to search; lookups must answer as they do
    // for an unknown name.
    EXPECT_EQ(context.LookUpLocal(u"x", definition), nullptr);
    EXPECT_TRUE(context.TryGetValue(u"x").IsNull());
    EXPECT_FALSE(RaisedBy([&] { context.GetValue(u"x"); }).Message.empty());
}

TEST_F(ContextTest, ScopeOperationsStartNewGenerations)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    // With no scope pushed there is nothing to step, ask or pop, and each of these calls ends in
    // an assertion.
    EXPECT_TRUE(RaisedBy([&] { context.Next(); }).Assertion);
    EXPECT_TRUE(RaisedBy([&] { context.BreakCalled(); }).Assertion);
    EXPECT_TRUE(RaisedBy([&] { context.PopExecScope(false); }).Assertion);

    TqmSqlExecScope scope(estBlock);
    EXPECT_EQ(scope.FPC, -1);
    EXPECT_EQ(scope.FEndPC, -1);
    // Only a change of the number matters: pushing and stepping alter it, while setting the end
    // and asking for a break do not.
    int32_t generation = context.Generation;
    context.PushExecScope(scope);
    EXPECT_NE(context.Generation, generation);
    generation = context.Generation;
    // The end is exclusive. From -1 the steps reach 0 and 1, and the third one, which would reach
    // 2, returns false and leaves the scope done.
    context.SetEndPC(2);
    EXPECT_EQ(context.PC(), -1);
    EXPECT_FALSE(context.BreakCalled());
    EXPECT_EQ(context.Generation, generation);
    EXPECT_TRUE(context.Next());
    EXPECT_NE(context.Generation, generation);
    EXPECT_EQ(context.PC(), 0);
    EXPECT_TRUE(context.Next());
    EXPECT_FALSE(context.Next());
    EXPECT_TRUE(context.Done());
    EXPECT_EQ(RaisedBy([] { TqmSqlExecScope(estBlock).Continue(); }).Message,
              u"Continue is not allowed here");
    // The context links the caller's own scope object instead of a copy, so popping returns that
    // address and clears its link.
    EXPECT_EQ(context.PopExecScope(true), &scope);
    EXPECT_EQ(scope.esPrev, nullptr);
    EXPECT_FALSE(context.HasExecScope());
}

TEST_F(ContextTest, BreakContinueAndReturnOutsideTheirScopesAreRefusedWithoutChangingAnything)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    EXPECT_EQ(RaisedBy([&] { context.Return(); }).Message, u"RETURN may not appear outside loops");
    // Each runner pushes its scope on construction, so block lies on top of main, and they leave
    // in the opposite order.
    TqmSqlExecScopeRun main(context, estMainBlock);
    TqmSqlExecScopeRun block(context, estBlock);
    // Gives both scopes statements still to run, so that Done on main further down can only come
    // from Return.
    main.Scope().FEndPC = block.Scope().FEndPC = 3;
    EXPECT_EQ(RaisedBy([&] { context.Break(); }).Message, u"BREAK may not appear outside loops");
    EXPECT_EQ(RaisedBy([&] { context.Continue(); }).Message, u"CONTINUE may not appear outside loops");
    // The search for a loop passes through block before it fails, so the flags show that nothing
    // was marked on the way.
    EXPECT_FALSE(block.Scope().FBreakCalled);
    EXPECT_FALSE(main.Scope().FBreakCalled);
    context.Return();
    EXPECT_TRUE(block.Scope().FBreakCalled);
    EXPECT_TRUE(main.Scope().Done());
}

TEST_F(ContextTest, ARunnerLeavingItsScopeTakesScopesLeftBehindWithIt)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    TqmSqlExecScope outer(estMainBlock);
    context.PushExecScope(outer);
    // Declared outside the inner braces because the runner's destructor still has to unlink it;
    // inside, after the runner, it would be destroyed first.
    TqmSqlExecScope leftBehind(estBlock);
    {
        TqmSqlExecScopeRun run(context, estLoop);
        context.PushExecScope(leftBehind);
    }
    // Both the runner's loop scope and the one above it are gone, which leaves outer on top.
    EXPECT_EQ(context.PopExecScope(false), &outer);
    EXPECT_FALSE(context.HasExecScope());
}

// ---------------------------------------------------------------------------------------------------
// Scopes as blocks and loops use them

using BlockPtr = std::unique_ptr<TqmSqlStatementBlock, void (*)(TqmSqlStatementBlock*)>;

// Runs small statement trees through Execute, so the jumps are tested together with the blocks and
// loops that must obey them.
class ScopeTest : public SqlNodeTest
{
  protected:
    // The body of a routine: a statement block run as the main block of its context.
    static BlockPtr NewMain()
    {
        // The block comes from qmNew, so the pointer carries a deleter that calls qmFree in place
        // of delete.
        return BlockPtr(qmNew<TqmSqlStatementBlock>(nullptr),
                        [](TqmSqlStatementBlock* aBlock) { qmFree(aBlock); });
    }

    // Runs aBlock as the main block of a fresh context.
    uint32_t Run(TqmSqlStatementBlock& aBlock)
    {
        // A new context per run, so no scope or local survives from another one. The remaining
        // arguments exist because Execute takes them by reference; their results are not checked.
        TqmSqlContext context(nullptr, 0, nullptr);
        bool live = true;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        return aBlock.Execute(&context, live, cursor, read, affected);
    }

    // main: [before, loop(3 passes){ a, if-block{ b, <jump>, c }, d }, after]
    void BuildLoop(TqmSqlStatementBlock& aMain, std::function<void(TqmSqlContext*)> aJump)
    {
        AddStatement(aMain, u"before");
        // Kept in a member so that the tests can read PassesRun after the run.
        Loop = AddLoop(aMain, 3);
        AddStatement(*Loop->Body, u"a");
        TqmSqlStatementBlock* ifBlock = AddBlock(*Loop->Body);
        AddStatement(*ifBlock, u"b");
        AddStatement(*ifBlock, u"jump")->Action = std::move(aJump);
        AddStatement(*ifBlock, u"c");
        AddStatement(*Loop->Body, u"d");
        AddStatement(aMain, u"after");
    }

    TestLoop* Loop = nullptr;
};

TEST_F(ScopeTest, BreakInsideAnIfEndsTheIfAndTheLoop)
{
    BlockPtr main = NewMain();
    BuildLoop(*main, [](TqmSqlContext* c) { c->Break(); });
    EXPECT_EQ(Run(*main), 0u);
    // The break skips c in the if-block, d in the loop body and the two passes left, but the main
    // block goes on with after.
    EXPECT_EQ(Trace, (std::vector<std::u16string>{u"before", u"a", u"b", u"jump", u"after"}));
    EXPECT_EQ(Loop->PassesRun, 1);
}

TEST_F(ScopeTest, ContinueInsideAnIfEndsTheIfAndThePassAndTheLoopGoesOn)
{
    BlockPtr main = NewMain();
    BuildLoop(*main, [](TqmSqlContext* c) { c->Continue(); });
    EXPECT_EQ(Run(*main), 0u);
    std::vector<std::u16string> expected{u"before"};
    // Each pass loses c and d but the loop still makes all three, so the trace has 1 + 3 * 3 + 1 =
    // 11 entries.
    for (int pass = 0; pass < 3; ++pass)
        expected.insert(expected.end(), {u"a", u"b", u"jump"});
    expected.push_back(u"after");
    EXPECT_EQ(Trace, expected);
    EXPECT_EQ(Loop->PassesRun, 3);
}

TEST_F(ScopeTest, ReturnEndsEveryScopeUpToTheMainBlock)
{
    BlockPtr main = NewMain();
    BuildLoop(*main, [](TqmSqlContext* c) { c->Return(); });
    EXPECT_EQ(Run(*main), 0u);
    // Unlike with Break, after is missing too, since the main block itself has ended.
    EXPECT_EQ(Trace, (std::vector<std::u16string>{u"before", u"a", u"b", u"jump"}));
}

TEST_F(ScopeTest, BreakWithoutALoopIsRefused)
{
    BlockPtr main = NewMain();
    AddStatement(*AddBlock(*main), u"jump")->Action = [](TqmSqlContext* c) { c->Break(); };
    AddStatement(*main, u"after");
    EXPECT_EQ(RaisedBy([&] { Run(*main); }).Message, u"BREAK may not appear outside loops");
    // Even jump is absent: its action raised before the name was noted, and the error kept the
    // main block from reaching after.
    EXPECT_TRUE(Trace.empty());
}

} // namespace
} // namespace qm::sqltest
