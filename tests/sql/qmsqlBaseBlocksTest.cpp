/*
 * Tests how a script block and the blocks nested in it run, log, simplify, bind and take
 * parameters, using fake proxies, sessions and statements in place of a database. A test fills the
 * script with scripted statements, runs it, then compares the result code or raised error with
 * what the fakes recorded. Trace holds the statements that ran and Proxy.Calls the transaction
 * requests, so the order of both is part of what is checked. The fixture keeps the outputs of the
 * last run as members, and several tests run the same script again after changing a statement or
 * an option, so later steps depend on the state left by earlier ones.
 */
#include "SqlNodeTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace qm::sqltest
{
namespace
{

// Owns the script under test together with the proxy and owner statement it points to. The two
// fakes are plain members, so they outlive the script, which is freed in TearDown before the
// fixture is destroyed.
class ScriptTest : public SqlNodeTest
{
  protected:
    void SetUp() override
    {
        SqlNodeTest::SetUp();
        Script = qmNew<TqmSqlBlock>(nullptr);
        // The owner gets its proxy before the script gets its owner, so the script is never
        // attached to an owner without one.
        Owner.Proxy = &Proxy;
        Script->SetOwnerStatement(&Owner);
    }
    void TearDown() override
    {
        // The script goes first, while the base fixture and the fakes it refers to are still
        // intact.
        qmFreeAndNil(Script);
        SqlNodeTest::TearDown();
    }

    // Executes the script once with a fresh context and stores the outputs in the members. Only
    // Cursor is reset beforehand; the counts keep their earlier values unless Execute writes them.
    // An exception passes straight through to the caller, which tests catch with RaisedBy.
    uint32_t Run()
    {
        Script->SetDatabase(&Proxy);
        TqmSqlContext context(&Proxy, Now(), nullptr);
        Cursor = nullptr;
        uint32_t result = Script->Execute(&context, Live, Cursor, RecordsRead, RowsAffected);
        // The context dies with this call, so its row count has to be copied out here. When
        // Execute throws, this line is skipped and ContextRowsRead keeps the value of the previous
        // run.
        ContextRowsRead = context.RowsRead;
        return result;
    }

    // Appends a statement that opens an explicit transaction. It says so twice: TransactionStep is
    // available without running anything, while the action changes the proxy's flag only when the
    // statement runs. The test that refuses DDL before anything has run needs the first, the
    // rollback tests need the second.
    TestStatement* Begin()
    {
        TestStatement* statement = AddStatement(*Script, u"begin");
        statement->TransactionStep = 1;
        statement->Action = [this](TqmSqlContext*) { Proxy.SetExplicitTransInProgress(true); };
        return statement;
    }
    TestStatement* Ddl(TqmSqlStatementBlock& aBlock, const std::u16string& aName)
    {
        TestStatement* statement = AddStatement(aBlock, aName);
        statement->Ddl = true;
        return statement;
    }
    // Counterpart of Begin: the step of -1 cancels its +1, and the action clears the proxy's flag.
    // The action adds nothing to Proxy.Calls, so a "commit" found there came from the code under
    // test.
    TestStatement* Commit()
    {
        TestStatement* statement = AddStatement(*Script, u"commit");
        statement->TransactionStep = -1;
        statement->Action = [this](TqmSqlContext*) { Proxy.SetExplicitTransInProgress(false); };
        return statement;
    }
    // Replaces any action the statement had with one that throws. Returning the statement lets the
    // call wrap AddStatement directly.
    static TestStatement* Failing(TestStatement* aStatement)
    {
        aStatement->Action = [](TqmSqlContext*) { throw EqmInternalSQLException(u"boom"); };
        return aStatement;
    }
    // Copies the log so that a test can compare it with a later state. With logging off there is
    // no list, and the result is empty.
    std::vector<std::u16string> LogLines()
    {
        std::vector<std::u16string> lines;
        if (TqmSqlLogList* log = Script->LogList())
            for (int i = 0; i < log->Count(); ++i)
                lines.push_back(log->Get(i));
        return lines;
    }

    TqmSqlBlock* Script = nullptr;
    FakeProxy Proxy;
    FakeStatementObject Owner;
    bool Live = true;
    TqmAbstractCursor* Cursor = nullptr;
    // The counts start at -1, which no statement in these tests reports, so an output that was
    // never written differs from a genuine 0.
    int32_t RecordsRead = -1;
    int32_t RowsAffected = -1;
    int32_t ContextRowsRead = -1;
};

// Gives distinct, repeatable addresses that serve as cursor identities. They point at ints, so
// they may only be compared, never used as cursors; aNumber must be 0 to 3.
TqmAbstractCursor* FakeCursor(int aNumber)
{
    static int cursors[4];
    return reinterpret_cast<TqmAbstractCursor*>(&cursors[aNumber]);
}

// The outputs are those of the last statement, not sums: with 10 and 3 records the script reports
// 3, not 13, and the context's row count agrees.
TEST_F(ScriptTest, AScriptReturnsTheCursorAndCountsOfItsLastStatement)
{
    TestStatement* first = AddStatement(*Script, u"first");
    first->Cursor = FakeCursor(0), first->Records = 10, first->Rows = 1;
    TestStatement* second = AddStatement(*Script, u"second");
    second->Cursor = FakeCursor(1), second->Records = 3, second->Rows = 2;
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Cursor, FakeCursor(1));
    EXPECT_EQ(RecordsRead, 3);
    EXPECT_EQ(RowsAffected, 2);
    EXPECT_EQ(ContextRowsRead, 3);
    EXPECT_EQ(Trace, (std::vector<std::u16string>{u"first", u"second"}));
}

// The statement that throws is missing from Trace, because only those whose action returned are
// recorded there. The abort has to come from the script itself, since no statement asks for it.
TEST_F(ScriptTest, AFailingStatementEndsTheScriptAndRollsBackItsExplicitTransaction)
{
    Begin();
    AddStatement(*Script, u"change");
    Failing(AddStatement(*Script, u"fail"));
    AddStatement(*Script, u"never");
    EXPECT_EQ(RaisedBy([&] { Run(); }).Message, u"boom");
    EXPECT_EQ(Trace, (std::vector<std::u16string>{u"begin", u"change"}));
    EXPECT_EQ(Proxy.Calls, std::vector<std::u16string>{u"abort"});
    EXPECT_FALSE(Proxy.ExplicitTransInProgress());
}

// A statement that returns an error code, unlike one that throws, still appears in Trace. The code
// 8705 reaches the caller unchanged and "three" is not started.
TEST_F(ScriptTest, ANonZeroResultEndsTheScriptAndIsItsResult)
{
    AddStatement(*Script, u"one");
    AddStatement(*Script, u"two")->Result = 8705;
    AddStatement(*Script, u"three");
    EXPECT_EQ(Run(), 8705u);
    EXPECT_EQ(Trace, (std::vector<std::u16string>{u"one", u"two"}));
}

// Trace stays empty although "begin" comes before the DDL, so the check looks at the whole script
// ahead of execution. Counting steps explains the cases: begin then create is at depth 1 and
// refused, begin, commit, create is back at 0 and allowed.
TEST_F(ScriptTest, DdlInsideATransactionIsRefusedBeforeAnythingRuns)
{
    Begin();
    Ddl(*Script, u"create");
    Commit();
    EXPECT_EQ(RaisedBy([&] { Run(); }).Message,
              u"DDL statements cannot execute while a transaction is active");
    EXPECT_TRUE(Trace.empty());

    // A transaction the database already has counts as well; after COMMIT the DDL is free to run.
    Script->Clear();
    Ddl(*Script, u"create");
    Proxy.TransLevel = 1;
    EXPECT_EQ(RaisedBy([&] { Run(); }).Message,
              u"DDL statements cannot execute while a transaction is active");
    Script->Clear();
    Begin();
    Commit();
    Ddl(*Script, u"create");
    Proxy.TransLevel = 0;
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Trace, (std::vector<std::u16string>{u"begin", u"commit", u"create"}));
}

// With the option on, a DDL statement inside a transaction is bracketed by a commit and a new
// start, so the script's own COMMIT still has a transaction to end.
TEST_F(ScriptTest, AutoCommitOnDdlCommitsBeforeTheStatementAndStartsAfterIt)
{
    Owner.Options[u"AUTOCOMMITONDDL"] = u"1";
    Begin();
    Ddl(*Script, u"create")->Action = [this](TqmSqlContext*) { Proxy.Calls.push_back(u"create"); };
    Commit();
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Proxy.Calls, (std::vector<std::u16string>{u"commit", u"create", u"start 0 0 0"}));

    // Values that begin with "0" leave it off.
    Owner.Options[u"AUTOCOMMITONDDL"] = u"0yes";
    EXPECT_EQ(RaisedBy([&] { Run(); }).Message,
              u"DDL statements cannot execute while a transaction is active");
    // A DDL statement that fails gets no new transaction, and the explicit one ends with it.
    Owner.Options[u"AUTOCOMMITONDDL"] = u"yes";
    Proxy.Calls.clear();
    // Index 1 is the DDL statement, after BEGIN at 0. Its action is still in place, so "create" is
    // logged before the code 8712 is returned, and "abort" then takes the place of the new start.
    static_cast<TestStatement*>(Script->StatementList()[1])->Result = 8712;
    EXPECT_EQ(Run(), 8712u);
    EXPECT_EQ(Proxy.Calls, (std::vector<std::u16string>{u"commit", u"create", u"abort"}));
    EXPECT_FALSE(Proxy.ExplicitTransInProgress());
}

// The action of "alter" already sees both earlier statements unbound, which shows that unbinding
// happens before it runs rather than after. Neither "alter" itself nor the statement behind it is
// unbound.
TEST_F(ScriptTest, AStatementThatChangesBindingsUnbindsTheEarlierOnes)
{
    TestStatement* first = AddStatement(*Script, u"first");
    TestStatement* second = AddStatement(*Script, u"second");
    TestStatement* alter = AddStatement(*Script, u"alter");
    TestStatement* last = AddStatement(*Script, u"last");
    alter->Unbinds = true;
    alter->Action = [&](TqmSqlContext*) { EXPECT_EQ(first->UnbindCount + second->UnbindCount, 2); };
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(alter->UnbindCount + last->UnbindCount, 0);
}

// The depth must return to 0 on the failing path as well, or it would leak into whatever the
// thread runs next. The unbind also happens on both paths, taking the count from 1 to 2.
TEST_F(ScriptTest, NoProcessingRaisesTheThreadsDepthForTheRunAndUnbindsAfterwards)
{
    Owner.Options[u"NO_PROCESSING"] = u"1";
    TestStatement* statement = AddStatement(*Script, u"walk");
    int32_t depthSeen = -1;
    statement->Action = [&](TqmSqlContext*) { depthSeen = qmSqlNoProcessingDepth(); };
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(depthSeen, 1);
    EXPECT_EQ(qmSqlNoProcessingDepth(), 0);
    EXPECT_EQ(statement->UnbindCount, 1);

    Failing(statement);
    EXPECT_FALSE(RaisedBy([&] { Run(); }).Message.empty());
    EXPECT_EQ(qmSqlNoProcessingDepth(), 0);
    EXPECT_EQ(statement->UnbindCount, 2);

    // Here "yes" does not switch the option on, although the same text does so for
    // AUTOCOMMITONDDL.
    Owner.Options[u"NO_PROCESSING"] = u"yes";
    statement->Action = [&](TqmSqlContext*) { depthSeen = qmSqlNoProcessingDepth(); };
    Run();
    EXPECT_EQ(depthSeen, 0);
}

// Owner names match in any letter case, a quoted value loses its quotes ('7' is stored as 7), and
// a null value removes the option instead of storing an empty one.
TEST_F(ScriptTest, OptionSwitchesSetTheirOwnersOptionsAtEveryExecution)
{
    Script->AddSwitch(Tokens.Make(u"Statement"), Tokens.Make(u"PRIORITY"), Tokens.Make(u"'7'"));
    Script->AddSwitch(Tokens.Make(u"SESSION"), Tokens.Make(u"NONSTRICTASSIGNMENT"), Tokens.Make(u"1"));
    Script->AddSwitch(Tokens.Make(u"database"), Tokens.Make(u"GONE"), nullptr);
    Owner.Database.Options[u"GONE"] = u"x";
    AddStatement(*Script, u"s");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Owner.Options[u"PRIORITY"], u"7");
    EXPECT_EQ(Owner.Session.Options[u"NONSTRICTASSIGNMENT"], u"1");
    EXPECT_FALSE(Owner.Database.Options.contains(u"GONE"));
    // The option stays set and the statement reads it through its parents too.
    std::u16string value;
    EXPECT_EQ(Owner.esoOptionGetEffective(u"NONSTRICTASSIGNMENT", value), 0u);
    // Erasing the option and running again shows that switches are applied by each run, not once
    // when they are added.
    Owner.Options.erase(u"PRIORITY");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Owner.Options[u"PRIORITY"], u"7");

    // An unknown owner is accepted by AddSwitch and only raises when the script runs, so the run
    // has to be inside RaisedBy.
    Script->AddSwitch(Tokens.Make(u"server"), Tokens.Make(u"X"), nullptr);
    Raised raised = RaisedBy([&] { Run(); });
    EXPECT_EQ(raised.Code, 8712u);
    EXPECT_EQ(raised.Message, u"\"server\" is not a valid option owner");
}

TEST_F(ScriptTest, TheTimeoutSwitchRestartsTheDeadline)
{
    AddStatement(*Script, u"s");
    Script->SetTimeoutStr(Tokens.Make(u"60000"));
    Run();
    // A range is checked because time passes between the run and the query; up to ten seconds of
    // delay are tolerated.
    EXPECT_GT(qmRemainingTimeout(), 50000u);
    EXPECT_LE(qmRemainingTimeout(), 60000u);
    Script->SetTimeoutStr(Tokens.Make(u"-1"));
    // Clears what is left of the 60000 from the first case, so that it cannot influence the 0
    // expected after the run.
    qmStartTimeout(0, true);
    Run();
    EXPECT_EQ(qmRemainingTimeout(), 0u);
    // Covers text without digits, a negative number other than -1, a number too large for 32 bits
    // and a lone sign. The message must repeat the text as given.
    for (const char16_t* text : {u"abc", u"-2", u"99999999999", u"-"})
    {
        Script->SetTimeoutStr(Tokens.Make(text));
        EXPECT_EQ(RaisedBy([&] { Run(); }).Message, u"Invalid script timeout: " + std::u16string(text));
    }
}

// One statement yields four lines after the version line: a separator, the statement text, the
// counts and the elapsed time. Numbers that vary between runs are matched by pattern only.
TEST_F(ScriptTest, TheLogShowsEachStatementWithItsCountsAndTimes)
{
    Script->SetLogging(true);
    TestStatement* statement = AddStatement(*Script, u"s");
    statement->Records = 3, statement->Rows = 2;
    EXPECT_EQ(Run(), 0u);
    std::vector<std::u16string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], u"[000000] Engine version: 4.5028 (Linux x86-64)");
    const std::u16string expected[] = {u"] " + std::u16string(62, u'='), u"] Executing  RUN s;",
                                       u"] Rows read:3 Affected:2", u"] Elapsed time (ms):"};
    const std::regex prefix(R"(^\[\d{6,}\] )");
    for (size_t i = 1; i < lines.size(); ++i)
    {
        // std::regex has no ready support for char16_t, so the line is copied to a narrow string;
        // the expected text is plain ASCII, so nothing is lost.
        std::string narrow(lines[i].begin(), lines[i].end());
        EXPECT_TRUE(std::regex_search(narrow, prefix)) << narrow;
        EXPECT_NE(lines[i].find(expected[i - 1]), std::u16string::npos) << narrow;
    }

    Script->SetLogging(false);
    // Switching logging off drops the list itself, not just further output. Verbose logging then
    // turns normal logging on again by itself.
    EXPECT_EQ(Script->LogList(), nullptr);
    Script->SetVerboseLogging(true);
    EXPECT_TRUE(Script->GetLogging());
    EXPECT_TRUE(LogLines().back().ends_with(u"] Verbose=ON"));
}

// Each level adds two spaces after the one that follows the bracket, so two levels put five spaces
// before "deep". An empty text becomes a single space without indentation.
TEST_F(ScriptTest, LogLinesCarryTheIndentationAndVerboseLinesNeedBothSwitches)
{
    Script->SetLogging(true);
    TestStatement* statement = AddStatement(*Script, u"s");
    statement->LogVerbose(u"hidden");
    statement->Indent();
    statement->Indent();
    statement->LogNormal(u"deep");
    statement->LogNormal(u"");
    statement->Outdent();
    statement->Outdent();
    // One Outdent more than there were Indents: the level must stop at zero, so "top" has no
    // indentation.
    statement->Outdent();
    statement->LogNormal(u"top");
    std::vector<std::u16string> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].ends_with(u"]     deep"));
    EXPECT_TRUE(lines[2].ends_with(u"]  "));
    EXPECT_TRUE(lines[3].ends_with(u"] top"));
}

// Without a switch the caller's default is returned and nothing is logged. Once the switch is
// false, asking with default true logs the change, while asking with default false does not,
// because the answer equals the default. Names match in any letter case.
TEST_F(ScriptTest, FeatureSwitchesAnswerForTheirNameAndLogOnlyAChange)
{
    Script->SetVerboseLogging(true);
    size_t lines = LogLines().size();
    EXPECT_TRUE(Script->FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", true));
    EXPECT_EQ(LogLines().size(), lines);
    Script->SetFeatureSwitch(u"ChooseDriverTableBasedOnFilterOrTemp", false);
    EXPECT_FALSE(Script->FeatureEnabled(u"choosedrivertablebasedonfilterortemp", true));
    EXPECT_TRUE(LogLines().back().ends_with(
        u"] Optional setting \"choosedrivertablebasedonfilterortemp\" explicitly changed to False"));
    lines = LogLines().size();
    EXPECT_FALSE(Script->FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", false));
    EXPECT_EQ(LogLines().size(), lines);
}

// Two pending rewrites take two loops, a to a' to a'', and the second Simplify call returns false
// because nothing is left to change. The statement that disallows simplification keeps its rewrite
// and does not show up in the compared log lines.
TEST_F(ScriptTest, SimplificationRunsEachStatementToAFixedPoint)
{
    Script->SetVerboseLogging(true);
    TestStatement* changing = AddStatement(*Script, u"a");
    changing->Rewrites = 2;
    TestStatement* skipped = AddStatement(*Script, u"b");
    skipped->Rewrites = 1;
    skipped->SetAllowSimplification(false);
    AddStatement(*Script, u"c");
    TqmSqlContext context(nullptr, 0, nullptr);
    size_t before = LogLines().size();
    EXPECT_TRUE(Script->Simplify(&context));
    EXPECT_EQ(changing->Name, u"a''");
    EXPECT_EQ(skipped->Rewrites, 1);
    EXPECT_FALSE(Script->Simplify(&context));

    std::vector<std::u16string> lines = LogLines();
    std::vector<std::u16string> texts;
    // Cuts off the bracketed number at the start of each line, leaving text that can be compared
    // exactly.
    for (size_t i = before; i < lines.size(); ++i)
        texts.push_back(lines[i].substr(lines[i].find(u"] ") + 2));
    const std::vector<std::u16string> first = {u" ",
                                               u" ",
                                               u"Simplifying:  RUN a;",
                                               u"Simplification Loop 1",
                                               u"New form: RUN a';",
                                               u" ",
                                               u"Simplification Loop 2",
                                               u"New form: RUN a'';",
                                               u" ",
                                               u" ",
                                               u"Simplifying:  RUN c;",
                                               u"  no change",
                                               u" ",
                                               u" "};
    ASSERT_GE(texts.size(), first.size());
    // Only the leading lines are compared, so the log may go on after the last statement.
    EXPECT_EQ(std::vector<std::u16string>(texts.begin(), texts.begin() + first.size()), first);
}

// Rewrites serves as the probe: it drops from 3 to 0 when a view was expanded, and stays at 3 when
// none was, so binding alone does not trigger the extra simplification.
TEST_F(ScriptTest, BindingExpandsViewsThenSimplifiesAgain)
{
    TestStatement* statement = AddStatement(*Script, u"v");
    statement->ExpandsView = true;
    statement->Rewrites = 3;
    Script->BindDatabase(&Proxy, nullptr);
    EXPECT_EQ(statement->BindCount, 1);
    EXPECT_EQ(statement->Database(), &Proxy);
    EXPECT_EQ(statement->Rewrites, 0);
    EXPECT_TRUE(Script->AnyViewsBound);

    statement->ExpandsView = false;
    statement->Rewrites = 3;
    Script->BindDatabase(&Proxy, nullptr);
    EXPECT_EQ(statement->Rewrites, 3);
}

// Checked with zero, one and two statements. An empty script answers false to the validity
// question but raises when evaluated; a second statement makes evaluation raise again.
TEST_F(ScriptTest, FilterStatementsNeedExactlyOneStatement)
{
    TqmSqlContext context(nullptr, 0, nullptr);
    EXPECT_FALSE(Script->WhereIsValidFilterStatement());
    EXPECT_EQ(RaisedBy([&] { Script->EvaluateFirst(&context); }).Message,
              u"Stand-alone SQL statement expected");
    AddStatement(*Script, u"one");
    EXPECT_TRUE(Script->EvaluateFirst(&context).IsNull());
    EXPECT_EQ(Script->EvaluateWhere(&context), tsbFalse);
    AddStatement(*Script, u"two");
    EXPECT_EQ(RaisedBy([&] { Script->EvaluateWhere(&context); }).Message,
              u"Stand-alone SQL statement expected");
}

// ---------------------------------------------------------------------------------------------------
// Parameters

TEST_F(ScriptTest, ParametersAreSetAndReadWithinTheirCount)
{
    // Only the identity of this pointer matters: the test checks that the same address comes back.
    auto* locale = reinterpret_cast<TqmLocaleDescriptor*>(&Proxy);
    EXPECT_EQ(RaisedBy([&] { Script->SetParameter(0, Variant(1), qmptInput, nullptr, qmtInt32); }).Message,
              u"Error: Attempt to set parameter on non-parameterized query");
    TestStatement* statement = AddStatement(*Script, u"s");
    statement->IncParmCount();
    statement->IncParmCount();
    EXPECT_EQ(statement->Parameters(), 2);
    // Two parameters are declared by now, yet reading still gives the non-parameterized error,
    // because no value has been supplied to any of them.
    EXPECT_EQ(RaisedBy([&] { Script->GetParameter(0, qmptOutput); }).Message,
              u"Error: Attempt to get parameter on non-parameterized query");

    // Before values are supplied a parameter reads as nothing and reports the placeholder type.
    EXPECT_EQ(statement->GetParmPtr(0), nullptr);
    EXPECT_EQ(statement->GetParameterFieldType(0), qmtInterval);
    EXPECT_EQ(statement->GetParameterLocale(0), nullptr);

    // With two parameters the valid indexes are 0 and 1, so 2 is the first one past the end; -1
    // and 1000000 cover the far sides.
    for (int32_t index : {-1, 2, 1000000})
    {
        Raised raised =
            RaisedBy([&] { Script->SetParameter(index, Variant(1), qmptInput, nullptr, qmtInt32); });
        EXPECT_EQ(raised.Code, 9986u) << index;
        EXPECT_EQ(raised.Message, Format(u"Parameter %d is outside the 2 parameters of the query", {index}));
    }
    Script->SetParameter(1, Variant(u"x"), qmptInput, locale, qmtWideString);
    ASSERT_NE(statement->GetParmPtr(1), nullptr);
    EXPECT_EQ(statement->GetParmPtr(1)->AsString(), u"x");
    EXPECT_EQ(statement->GetParameterFieldType(1), qmtWideString);
    EXPECT_EQ(statement->GetParameterLocale(1), locale);
    EXPECT_EQ(Script->GetParameter(1, qmptOutput).AsString(), u"x");
    // Supplying parameter 1 leaves parameter 0 without a value. GetParmPtr answers null both for
    // that and for the out-of-range index 7, whereas GetParameter raises 9986 for a bad index.
    EXPECT_EQ(statement->GetParmPtr(0), nullptr);
    EXPECT_EQ(statement->GetParmPtr(7), nullptr);
    EXPECT_EQ(statement->GetParameterFieldType(0), qmtInterval);
    EXPECT_EQ(RaisedBy([&] { Script->GetParameter(5, qmptOutput); }).Code, 9986u);
    // Reading a parameter that was never given a value is a programming error.
    EXPECT_TRUE(RaisedBy([&] { Script->GetParameter(0, qmptOutput); }).Assertion);
}

// ---------------------------------------------------------------------------------------------------
// Statement blocks

class CompoundTest : public ScriptTest
{
  protected:
    // Adds a nested block to the script and gives it the proxy at once, before it has any
    // statements.
    TqmSqlStatementBlock* Compound(bool aAtomic)
    {
        TqmSqlStatementBlock* block = AddBlock(*Script, aAtomic);
        block->SetDatabase(&Proxy);
        return block;
    }
};

// The block opens and commits its transaction without any BEGIN or COMMIT in the script, and the
// proxy's flag is clear afterwards.
TEST_F(CompoundTest, AnAtomicBlockCommitsItsOwnTransaction)
{
    TqmSqlStatementBlock* atomic = Compound(true);
    AddStatement(*atomic, u"a");
    AddStatement(*atomic, u"b");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Proxy.Calls, (std::vector<std::u16string>{u"start 0 1 0", u"commit"}));
    EXPECT_FALSE(Proxy.ExplicitTransInProgress());
}

// "change a" between start and abort proves that the first statement did run inside the
// transaction before the second one failed.
TEST_F(CompoundTest, AnAtomicBlockWhoseSecondStatementFailsRollsBack)
{
    TqmSqlStatementBlock* atomic = Compound(true);
    AddStatement(*atomic, u"a")->Action = [this](TqmSqlContext*) { Proxy.Calls.push_back(u"change a"); };
    Failing(AddStatement(*atomic, u"b"));
    EXPECT_EQ(RaisedBy([&] { Run(); }).Message, u"boom");
    EXPECT_EQ(Proxy.Calls, (std::vector<std::u16string>{u"start 0 1 0", u"change a", u"abort"}));
    EXPECT_FALSE(Proxy.ExplicitTransInProgress());

    // A failure reported by a result code rolls back as well.
    Proxy.Calls.clear();
    // The throwing action must be removed first; otherwise it would raise before the result code
    // could be returned.
    static_cast<TestStatement*>(atomic->StatementList()[1])->Action = nullptr;
    static_cast<TestStatement*>(atomic->StatementList()[1])->Result = 9729;
    EXPECT_EQ(Run(), 9729u);
    EXPECT_EQ(Proxy.Calls.back(), u"abort");
}

// Trace ends at "begin", so the inner statement never ran, and no start was requested for the
// refused block.
TEST_F(CompoundTest, AnAtomicBlockInsideAnExplicitTransactionIsRefused)
{
    Begin();
    AddStatement(*Compound(true), u"a");
    EXPECT_EQ(
        RaisedBy([&] { Run(); }).Message,
        u"Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not "
        u"supported");
    EXPECT_EQ(Trace, std::vector<std::u16string>{u"begin"});
    // The script rolled the explicit transaction back.
    EXPECT_EQ(Proxy.Calls, std::vector<std::u16string>{u"abort"});
}

// When the proxy cannot start the transaction, its code 10763 is passed on, the block's statement
// is skipped and no transaction is left marked as open.
TEST_F(CompoundTest, AFailedStartIsTheBlocksResult)
{
    AddStatement(*Compound(true), u"a");
    Proxy.StartResult = 10763;
    EXPECT_EQ(Run(), 10763u);
    EXPECT_TRUE(Trace.empty());
    EXPECT_FALSE(Proxy.ExplicitTransInProgress());
}

TEST_F(CompoundTest, ANestedBlockMayNotLeaveATransactionItBeganOpen)
{
    TqmSqlStatementBlock* block = Compound(false);
    TqmSqlContext context(&Proxy, 0, nullptr);
    // Enters a main-block scope on the context first, so that the block executed below counts as
    // nested. The block is run directly rather than through Run, which would make its own context.
    TqmSqlExecScopeRun outer(context, estMainBlock);
    AddStatement(*block, u"begin")->Action = [this](TqmSqlContext*)
    { Proxy.SetExplicitTransInProgress(true); };
    bool live = true;
    TqmAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    EXPECT_EQ(RaisedBy([&] { block->Execute(&context, live, cursor, read, affected); }).Message,
              u"A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
    // One that was already inside it may.
    EXPECT_EQ(block->Execute(&context, live, cursor, read, affected), 0u);
}

// The database is set after the statement was added, so it has to be handed down to existing
// children. Adding to the script's text gives one more semicolon after the block's own.
TEST_F(CompoundTest, ABlockPassesItsDatabaseToItsStatements)
{
    TqmSqlStatementBlock* block = AddBlock(*Script);
    TestStatement* statement = AddStatement(*block, u"a");
    block->SetDatabase(&Proxy);
    EXPECT_EQ(statement->Database(), &Proxy);
    EXPECT_TRUE(block->RefersTo(u"a"));
    EXPECT_FALSE(block->RefersTo(u"b"));
    EXPECT_TRUE(block->RefersTo2(u"a", u"c"));
    EXPECT_EQ(block->ToString(), u" RUN a; ");
    EXPECT_EQ(Script->ToString(), u" RUN a; ;");
    int visited = 0;
    Script->Traverse([&](TqmSqlNode*, void*) { ++visited; }, nullptr, true);
    // The three visits are the script, the block and the statement.
    EXPECT_EQ(visited, 3);
}

// ---------------------------------------------------------------------------------------------------
// SET PASSWORDS

TEST_F(ScriptTest, SetPasswordsActsOnTheProxyAndOnASession)
{
    // Lists the calls expected for one mode: the proxy receives the passwords as one joined list,
    // while a session gets a separate call for each. Replacing means removing all first and then
    // adding, in that order on both.
    struct Case
    {
        TqmSqlSetPasswordsMode Mode;
        bool WithList;
        std::vector<std::u16string> ProxyCalls;
        std::vector<std::u16string> SessionCalls;
        const char16_t* Text;
    };
    const Case cases[] = {
        {spRemoveAll, false, {u"remove all"}, {u"remove all"}, u"SET PASSWORDS"},
        {spAddList, true, {u"add a'b,c"}, {u"add a'b", u"add c"}, u"SET PASSWORDS ADD 'a''b', 'c'"},
        {spRemoveList,
         true,
         {u"remove a'b,c"},
         {u"remove a'b", u"remove c"},
         u"SET PASSWORDS REMOVE 'a''b', 'c'"},
        {spReplaceWithList,
         true,
         {u"remove all", u"add a'b,c"},
         {u"remove all", u"add a'b", u"add c"},
         u"SET PASSWORDS 'a''b', 'c'"},
    };
    for (const Case& c : cases)
    {
        auto* node = qmNew<TqmSqlSetPasswords>(Script);
        Script->AddStatement(node);
        node->SetMode(c.Mode);
        if (c.WithList)
        {
            // The token form is a quoted literal, so 'a''b' becomes a'b; the text form below is
            // taken as it is. ToString has to double the quote again.
            node->AddPassword(Tokens.Make(u"'a''b'"));
            node->AddPassword(u"c");
        }
        Proxy.Calls.clear();
        node->SetDatabase(&Proxy);
        node->Bind(true, nullptr);
        EXPECT_EQ(Proxy.Calls, c.ProxyCalls);
        FakeSession session;
        EXPECT_EQ(node->ExecuteDirect(session), 0u);
        EXPECT_EQ(session.Calls, c.SessionCalls);
        EXPECT_EQ(node->ToString(), c.Text);
        int visited = 0;
        node->Traverse([&](TqmSqlNode*, void*) { ++visited; }, nullptr, true);
        // Traversal reports nothing for this node, not even the node itself.
        EXPECT_EQ(visited, 0);
    }
}

// Equality depends on the mode, the number of passwords and their exact letter case.
TEST_F(ScriptTest, SetPasswordsNodesAreEqualForTheSameModeAndPasswords)
{
    auto make = [&](TqmSqlSetPasswordsMode aMode, std::initializer_list<const char16_t*> aPasswords)
    {
        auto* node = qmNew<TqmSqlSetPasswords>(Script);
        Script->AddStatement(node);
        node->SetMode(aMode);
        for (const char16_t* password : aPasswords)
            node->AddPassword(password);
        return node;
    };
    EXPECT_TRUE(make(spRemoveAll, {})->Equals(make(spRemoveAll, {})));
    EXPECT_TRUE(make(spAddList, {u"a", u"b"})->Equals(make(spAddList, {u"a", u"b"})));
    EXPECT_FALSE(make(spAddList, {u"a"})->Equals(make(spAddList, {u"A"})));
    EXPECT_FALSE(make(spAddList, {u"a"})->Equals(make(spAddList, {u"a", u"b"})));
    EXPECT_FALSE(make(spAddList, {u"a"})->Equals(make(spRemoveList, {u"a"})));
    EXPECT_FALSE(make(spAddList, {u"a"})->Equals(make(spAddList, {})));
    TqmSqlSetPasswords* source = make(spRemoveList, {u"x", u"y"});
    TqmSqlNode* clone = source->Clone(Script);
    EXPECT_TRUE(clone->Equals(source));
    // The clone was not added to the script the way the nodes from make were, so the test frees it
    // itself.
    TqmSqlNode::FreeNode(clone);
}

} // namespace
} // namespace qm::sqltest
