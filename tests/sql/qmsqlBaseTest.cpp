/*
 * Exercises the base layer of the SQL node tree: type and name helpers, error texts, column
 * binding, ownership, the nesting limit and the lock containers. Most tests build a small tree
 * under a TqmSqlBlock, check it and free the block last; nodes made under a parent but not added
 * to a list are released first with FreeNode. Refusals are caught through RaisedBy, which runs a
 * callable and returns what it raised, so a test can compare the message or look at the Assertion
 * flag. The lock tests add real threads, because a container ties a use to the thread that began
 * it.
 */
#include "SqlNodeTestSupport.h"

#include "sql/qmsqlBaseNodeCast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::sqltest
{
namespace
{

using BaseTest = SqlNodeTest;

// The expected texts carry their own leading space, so a caller can append them directly to a
// column name.
TEST_F(BaseTest, FieldTypeSqlTextGivesTheWordAndWhatTheTypeNeeds)
{
    struct Case
    {
        TqmFieldType Type;
        // Both numbers are given even where the type drops one: qmtShortString with 2 decimals and
        // size 5 gives only "(5)", and qmtChar with size 20 gives no brackets at all.
        int32_t Decimals, Size;
        const char16_t* Text;
    };
    // The order in the brackets is size first, then decimals: qmtBCD with decimals 2 and size 10
    // gives "(10, 2)". qmtDouble shows that zero decimals drop the brackets, while 3 gives "(3)".
    const Case cases[] = {
        {qmtBCD, 2, 10, u" DECIMAL(10, 2)"},
        {qmtDouble, 0, 0, u" REAL"},
        {qmtDouble, 3, 0, u" REAL(3)"},
        {qmtChar, 0, 20, u" CHAR"},
        {qmtWideChar, 0, 9, u" NCHAR"},
        {qmtSingle, 2, 0, u" FLOAT(2)"},
        {qmtCurrency, 4, 0, u" MONEY(4)"},
        {qmtExtended, 0, 0, u" EXTENDED"},
        {qmtNullString, 0, 30, u" NULLSTRING(30)"},
        {qmtShortString, 2, 5, u" SHORTSTRING(5)"},
        {qmtWideString, 0, 7, u" NVARCHAR(7)"},
        {qmtFmtBCD, 4, 32, u" FMTBCD(32, 4)"},
        {qmtByteArray, 0, 16, u" BYTEARRAY"},
        {qmtBoolean, 0, 0, u" BOOL"},
        {qmtBlobWideMemo, 0, 0, u" NTEXT"},
        {qmtInt64, 0, 0, u" LARGEINT"},
        {qmtInterval, 0, 0, u" INTERVAL"},
        {qmtGuid, 0, 0, u" GUID"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FieldTypeSqlText(c.Type, c.Decimals, c.Size), c.Text) << int(c.Type);
}

TEST_F(BaseTest, NameHelpers)
{
    EXPECT_EQ(SqlSafeName(u"a*b"), u"a_b");
    EXPECT_EQ(SqlSafeName(u"x.y"), u"x.y");
    EXPECT_EQ(SqlSafeName(u" !#$%&()+-.@[]^_{}~09AZaz"), u" !#$%&()+-.@[]^_{}~09AZaz");
    // Replacement is one underscore per character, not per run: the accented letter, the kana, the
    // colon and both quotes give five underscores after "a_b". A letter outside ASCII counts as
    // unsafe too.
    EXPECT_EQ(SqlSafeName(u"a/b\u00E9\u3042:\"'"), u"a_b_____");

    EXPECT_EQ(SqlDequote(u"'abc'"), u"abc");
    // Only the outer pair goes; a doubled quote inside stays doubled, so this does not unescape
    // the text.
    EXPECT_EQ(SqlDequote(u"\"a\"\"b\""), u"a\"\"b");
    // Opening and closing quote must be the same character, otherwise the text comes back
    // unchanged.
    EXPECT_EQ(SqlDequote(u"'abc\""), u"'abc\"");
    EXPECT_EQ(SqlDequote(u"abc"), u"abc");
    // A lone quote must not count as both opening and closing one, which would mean cutting two
    // characters from a text of length one.
    EXPECT_EQ(SqlDequote(u"'"), u"'");

    // Positions count from 1, which leaves 0 free to mean "not found": the dot in "db.table" is
    // the third character.
    EXPECT_EQ(PosOfChar(u'.', u"db.table"), 3);
    EXPECT_EQ(PosOfChar(u'.', u"table"), 0);
    std::u16string after, before;
    // The split is at the first separator, so later dots stay in the second part. The part after
    // the separator is the first output argument, the part before it the second.
    SplitAtChar(u'.', u"db.t.c", after, before);
    EXPECT_EQ(before, u"db");
    EXPECT_EQ(after, u"t.c");
    // Without a separator the whole text is the "after" part. The variables still hold "db" and
    // "t.c" from the call above, so this also proves that "before" is cleared and not left alone.
    SplitAtChar(u'.', u"table", after, before);
    EXPECT_EQ(before, u"");
    EXPECT_EQ(after, u"table");
}

TEST_F(BaseTest, TriStateConversions)
{
    // Only Null maps to unknown. A number, even a nonzero one such as 5, and an unassigned Variant
    // both answer false, so this is not the usual "nonzero is true" conversion.
    EXPECT_EQ(VariantToTriStateBool(Variant(5)), tsbFalse);
    EXPECT_EQ(VariantToTriStateBool(Variant::Null()), tsbUnknown);
    EXPECT_EQ(VariantToTriStateBool(Variant(true)), tsbTrue);
    EXPECT_EQ(VariantToTriStateBool(Variant(false)), tsbFalse);
    EXPECT_EQ(VariantToTriStateBool(Variant()), tsbFalse);
    EXPECT_TRUE(TriStateBoolToVariant(tsbUnknown).IsNull());
    EXPECT_TRUE(TriStateBoolToVariant(tsbTrue).VBoolean());
    EXPECT_FALSE(TriStateBoolToVariant(tsbFalse).VBoolean());
}

TEST_F(BaseTest, TemporaryTableNames)
{
    // The prefix is looked for behind the opening quote of a quoted name, so the quoted token
    // passes with its three # characters.
    EXPECT_NO_THROW(CheckGlobalTempTableName(Tokens.Make(u"\"###t\"")));
    EXPECT_EQ(RaisedBy([&] { CheckGlobalTempTableName(Tokens.Make(u"##t")); }).Message,
              u"The name of a global temporary table must start with a ### prefix");
    EXPECT_NO_THROW(CheckLocalTempTableName(Tokens.Make(u"#t")));
    EXPECT_EQ(RaisedBy([&] { CheckLocalTempTableName(Tokens.Make(u"t")); }).Message,
              u"The name of a local temporary table must start with either a # or a ## prefix");
}

TEST_F(BaseTest, ErrorRaisersWriteTheStatementTexts)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TestStatement* statement = AddStatement(*block, u"x");
    PTokenRecord token = Tokens.Make(u"price", 3, 7);
    struct Case
    {
        std::function<void()> Raise;
        const char16_t* Text;
    };
    // Some lambdas capture the token, the statement and the block by reference, so the tree has to
    // outlive the loop that runs them and is freed only after it.
    const Case cases[] = {
        {[] { TqmSqlNode::RaiseUnknownColumn(u"c"); }, u"Error in statement: Unknown column: c"},
        {[] { TqmSqlNode::RaiseUnknownQualifiedColumn(u"t", u"c"); },
         u"Error in statement: Unknown column: t.c"},
        {[&] { TqmSqlNode::RaiseUnknownColumnToken(token); },
         u"Error in statement: Unknown column: price at line 3, pos 7"},
        {[] { TqmSqlNode::RaiseUnresolvedIdentifier(u"\"db\"", u"'n'", u" at line 1, pos 2"); },
         u"Error in statement: Unable to resolve the identifier \"db\".\"n\" at line 1, pos 2"},
        {[] { TqmSqlNode::RaiseUnresolvedIdentifier(u"", u"n", u""); },
         u"Error in statement: Unable to resolve the identifier \"n\""},
        {[] { TqmSqlNode::RaiseCannotOpenTable(u"t", u"locked"); },
         u"Error in statement: Unable to open table: \"t\" locked"},
        {[&] { TqmSqlNode::RaiseCannotOpenTableToken(u"t", token); },
         u"Error in statement: Unable to open table: \"t\"  at line 3, pos 7"},
        {[] { TqmSqlNode::RaiseCannotOpenTableToken(u"t", nullptr); },
         u"Error in statement: Unable to open table: \"t\""},
        {[] { TqmSqlNode::RaiseInvalidColumnReference(u""); },
         u"Error in statement: Invalid column reference"},
        {[] { TqmSqlNode::RaiseInvalidColumnReference(u"x"); },
         u"Error in statement: Invalid column reference:x"},
        {[&] { statement->RaiseTypeMismatch(u" at line 1, pos 1"); },
         u"Error in statement: Type mismatch at line 1, pos 1 [ RUN x]"},
        {[] { TqmSqlNode::RaiseNotImplemented(u"Foo"); }, u"Error in statement: Method not implemented:Foo"},
        {[&] { statement->RaiseIncompatibleAssign(*block); },
         u"TqmSqlBlock not compatible with TestStatement"},
        {[&] { statement->Assign(*block); }, u"TqmSqlBlock not compatible with TestStatement"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RaisedBy(c.Raise).Message, c.Text);
    qmFreeAndNil(block);
}

// No node in this tree can resolve the column, so the request finds no answer, and the last
// argument decides the outcome: false returns nullptr, true raises.
TEST_F(BaseTest, BindColumnAsksUpToTheContextRoot)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TestHolder* holder = qmNew<TestHolder>(block);
    block->AddStatement(holder);
    auto* column = qmNew<TqmSqlColumn>(holder->Items);
    holder->Items->Add(column);
    bool outer = false;
    EXPECT_EQ(column->BindColumn(nullptr, false, u"", u"", u"c", u"", column, bsNormal, outer, false),
              nullptr);
    // The position is passed without a leading space here, yet the message has one; the
    // unqualified form below expects the caller to supply it. Mixing the two up gives a doubled or
    // a missing space.
    EXPECT_EQ(
        RaisedBy(
            [&]
            { column->BindColumn(nullptr, false, u"", u"t", u"c", u"at 1", column, bsNormal, outer, true); })
            .Message,
        u"No node could resolve the column t.c at 1");
    EXPECT_EQ(
        RaisedBy(
            [&]
            { column->BindColumn(nullptr, false, u"", u"", u"c", u" at 1", column, bsNormal, outer, true); })
            .Message,
        u"Unknown column c at 1");
    // The direct parent is the list, whereas Owner skips the list and answers the statement that
    // holds it.
    EXPECT_EQ(column->ContextParent(), holder->Items);
    EXPECT_EQ(column->Owner(), holder);
    EXPECT_EQ(holder->Owner(), block);
    // IsParentTo reaches through any levels between, here the holder and its list, and is strict:
    // a node is not its own parent.
    EXPECT_TRUE(block->IsParentTo(column));
    EXPECT_FALSE(column->IsParentTo(block));
    EXPECT_FALSE(holder->IsParentTo(holder));
    qmFreeAndNil(block);
}

TEST_F(BaseTest, NodesIdenticalAndClone)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TestStatement* statement = AddStatement(*block, u"a");
    // Two missing nodes count as equal, while one missing node differs from any present one, in
    // either argument position. Optional parts of a statement can thus be compared without a check
    // beforehand.
    EXPECT_TRUE(TqmSqlNode::NodesIdentical(nullptr, nullptr));
    EXPECT_FALSE(TqmSqlNode::NodesIdentical(statement, nullptr));
    EXPECT_FALSE(TqmSqlNode::NodesIdentical(nullptr, statement));
    TqmSqlNode* clone = statement->Clone(block);
    EXPECT_NE(clone, statement);
    EXPECT_TRUE(TqmSqlNode::NodesIdentical(statement, clone));
    EXPECT_EQ(clone->ClassName(), u"TestStatement");
    // Cloning a lock node makes both share one container.
    EXPECT_EQ(static_cast<TqmSqlLockNode*>(clone)->LockContainer(), statement->LockContainer());
    // The clone was given block as parent but never added to its statement list, so it is freed by
    // hand before the block.
    TqmSqlNode::FreeNode(clone);
    TestExpr* expression = qmNew<TestExpr>(statement);
    EXPECT_TRUE(RaisedBy([&] { expression->Clone(statement); }).Assertion);
    EXPECT_TRUE(RaisedBy([&] { statement->GetType(nullptr); }).Assertion);
    TqmSqlNode::FreeNode(expression);
    qmFreeAndNil(block);
}

TEST_F(BaseTest, SqlNodeAsAnswersLikeADynamicCast)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    auto* select = qmNew<TestSelect>(block);
    block->AddStatement(select);
    TestStatement* statement = AddStatement(*block, u"a");
    auto* expression = qmNew<TestExpr>(statement);
    // The null entry checks that the cast passes null through. The others are a root block, two
    // statement classes and an expression, so each target type meets nodes that match and nodes
    // that don't.
    TqmSqlNode* const nodes[] = {block, select, statement, expression, nullptr};
    // Twice over: the second round reads each node's class as kept from the first.
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < std::size(nodes); ++i)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << ", node " << i);
            TqmSqlNode* node = nodes[i];
            EXPECT_EQ(SqlNodeAs<TqmSqlNode>(node), node);
            // The language's own cast serves as the reference result, including for intermediate
            // classes of the hierarchy.
            EXPECT_EQ(SqlNodeAs<TqmSqlLockNode>(node), dynamic_cast<TqmSqlLockNode*>(node));
            EXPECT_EQ(SqlNodeAs<TqmSqlRootNode>(node), dynamic_cast<TqmSqlRootNode*>(node));
            EXPECT_EQ(SqlNodeAs<TqmSqlColumnListOwner>(node), dynamic_cast<TqmSqlColumnListOwner*>(node));
            EXPECT_EQ(SqlNodeAs<TestSelect>(node), dynamic_cast<TestSelect*>(node));
            EXPECT_EQ(SqlNodeAs<TestStatement>(node), dynamic_cast<TestStatement*>(node));
            EXPECT_EQ(SqlNodeAs<TqmSqlExprNode>(node), dynamic_cast<TqmSqlExprNode*>(node));
            EXPECT_EQ(SqlNodeAs<TestExpr>(node), dynamic_cast<TestExpr*>(node));
        }
    TqmSqlNode::FreeNode(expression);
    qmFreeAndNil(block);
}

TEST_F(BaseTest, ANodeUnderAParentWithoutOwnerFailsAnAssertion)
{
    // The list has no parent, so a column made under it finds no owner up the chain. The
    // constructor fails, and only the list is left to free.
    TqmSqlNodeList* loose = qmNew<TqmSqlNodeList>(nullptr);
    EXPECT_TRUE(RaisedBy([&] { qmNew<TqmSqlColumn>(loose); }).Assertion);
    TqmSqlNode::FreeNode(loose);
}

TEST_F(BaseTest, RootSwitchesAndDatabaseReachEveryNestedStatement)
{
    FakeProxy proxy;
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TqmSqlStatementBlock* compound = AddBlock(*block);
    TestHolder* holder = qmNew<TestHolder>(compound);
    compound->AddStatement(holder);
    auto* inner = qmNew<TestStatement>(holder->Items); // a statement nested in a list: its owner is holder
    holder->Items->Add(inner);
    EXPECT_EQ(holder->Roots(), std::vector<TqmSqlRootNode*>{inner});

    // The settings are made after the tree is built, so they must be passed down to statements
    // that already exist, including one reachable only through a list.
    block->SetDatabase(&proxy);
    block->SetUseIndexes(false);
    block->SetCopyBlobs(true);
    for (TqmSqlRootNode* root : std::initializer_list<TqmSqlRootNode*>{block, compound, holder, inner})
    {
        EXPECT_EQ(root->Database(), &proxy);
        EXPECT_FALSE(root->UseIndexes());
        EXPECT_TRUE(root->CopyBlobs());
        // The outermost block is in the loop as well, and answers itself as its parent block.
        EXPECT_EQ(root->ParentBlock(), block);
    }
    EXPECT_TRUE(inner->AllowSimplification());

    // A nested statement leaves its owner's list when it goes.
    holder->Items->Clear();
    EXPECT_TRUE(holder->Roots().empty());
    qmFreeAndNil(block);
}

TEST_F(BaseTest, BindingDatabaseIsTheStatementObjectsProxy)
{
    FakeProxy proxy;
    FakeStatementObject owner;
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TestStatement* statement = AddStatement(*block, u"a");
    // Null is the answer both with no statement object and with one that has no proxy yet. The
    // proxy is set after the object was attached, so the binding database has to be looked up at
    // each call and not kept from SetOwnerStatement.
    EXPECT_EQ(statement->BindingDatabase(), nullptr);
    block->SetOwnerStatement(&owner);
    EXPECT_EQ(statement->BindingDatabase(), nullptr);
    owner.Proxy = &proxy;
    EXPECT_EQ(statement->BindingDatabase(), &proxy);
    qmFreeAndNil(block);
}

// ---------------------------------------------------------------------------------------------------
// Depth limit

TqmSqlStatementBlock* NestBlocks(TqmSqlStatementBlock& aTop, int32_t aLevels)
{
    TqmSqlStatementBlock* block = &aTop;
    for (int32_t i = 0; i < aLevels; ++i)
    {
        auto* inner = qmNew<TqmSqlStatementBlock>(block);
        block->AddStatement(inner);
        block = inner;
    }
    return block;
}

TEST_F(BaseTest, ATreeDeeperThanTheLimitIsRefusedAndWalksOfTheDeepestTreeStayOnTheStack)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TqmSqlStatementBlock* deepest = NestBlocks(*block, qmSqlMaxNodeDepth);
    // The top block has depth 0, so the limit itself is still an allowed depth and the next level
    // is the first one refused.
    EXPECT_EQ(TqmSqlNode::Depth(deepest), qmSqlMaxNodeDepth);
    Raised raised = RaisedBy([&] { qmNew<TestStatement>(deepest); });
    EXPECT_EQ(raised.Message,
              Format(u"Error in statement: The statement is nested too deeply (more than %d levels)",
                     {qmSqlMaxNodeDepth}));

    // Text, clone, equality and streaming of the deepest tree allowed.
    EXPECT_EQ(block->ToString().size(), size_t(qmSqlMaxNodeDepth) * 2 - 1);
    TqmSqlNode* clone = block->Clone(nullptr);
    EXPECT_TRUE(block->Equals(clone));
    std::vector<uint8_t> bytes = StreamNode(*block);
    TqmSqlNode* read = ReadNodeFrom(bytes);
    EXPECT_TRUE(read->Equals(block));
    qmFreeAndNil(read);
    qmFreeAndNil(clone);
    qmFreeAndNil(block);
}

TEST_F(BaseTest, MovingASubtreeBelowTheLimitIsRefusedAndLeavesItWhereItWas)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    // The moved block alone would fit, at limit - 4, but the ten levels below it would end at
    // limit + 6. The check must therefore take in the height of the whole subtree and not just the
    // node being moved.
    TqmSqlStatementBlock* deep = NestBlocks(*block, qmSqlMaxNodeDepth - 5);
    TqmSqlStatementBlock* shallow = AddBlock(*block);
    NestBlocks(*shallow, 10);
    Raised raised = RaisedBy([&] { shallow->SetParent(deep); });
    EXPECT_NE(raised.Message.find(u"nested too deeply"), std::u16string::npos);
    // The refusal has to come before any link is changed, otherwise the tree would be left half
    // moved.
    EXPECT_EQ(shallow->Parent(), block);
    shallow->SetParent(block->StatementList().front());
    EXPECT_EQ(shallow->Parent(), block->StatementList().front());
    shallow->SetParent(block);
    qmFreeAndNil(block);
}

TEST_F(BaseTest, NodesMadeBelowAMovedSubtreeCountItsNewDepth)
{
    // Nodes made under a subtree before and after it moves deeper: the limit holds at the new depth.
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TqmSqlStatementBlock* deep = NestBlocks(*block, 500);
    TqmSqlStatementBlock* shallow = AddBlock(*block);
    TqmSqlStatementBlock* inner = NestBlocks(*shallow, 2);
    shallow->SetParent(deep);
    // Before the move inner is at depth 3: shallow at 1 plus two levels. Under a parent at depth
    // 500 shallow becomes 501 and inner 503, so a depth remembered from before the move would be
    // wrong.
    EXPECT_EQ(TqmSqlNode::Depth(inner), 503);
    // Fills up exactly to the limit as counted from the new depth; had the old depth of 3 still
    // been used, the next node would be accepted.
    TqmSqlStatementBlock* deepest = NestBlocks(*inner, qmSqlMaxNodeDepth - 503);
    EXPECT_EQ(TqmSqlNode::Depth(deepest), qmSqlMaxNodeDepth);
    Raised raised = RaisedBy([&] { qmNew<TestStatement>(deepest); });
    EXPECT_NE(raised.Message.find(u"nested too deeply"), std::u16string::npos);
    qmFreeAndNil(block);
}

// ---------------------------------------------------------------------------------------------------
// Lock container

TEST_F(BaseTest, ALockContainerIsUsedByOneThreadAtATime)
{
    TqmIntf<IqmSqlLockContainer> container(qmNew<TqmSqlLockContainer>());
    EXPECT_TRUE(container->CanOwnerBeFreed());
    container->slcBeginUse();
    container->slcBeginUse(); // nested use by the same thread
    EXPECT_EQ(container->UseCount(), 2);
    // A use by the calling thread itself does not prevent freeing; only a use by another thread
    // does, as the check inside the thread below shows.
    EXPECT_TRUE(container->CanOwnerBeFreed());

    // The thread only records its results, and the expectations run after the join, when no other
    // thread can touch these variables.
    Raised begin, end;
    bool freeable = true;
    std::thread other(
        [&]
        {
            freeable = container->CanOwnerBeFreed();
            begin = RaisedBy([&] { container->slcBeginUse(); });
            end = RaisedBy([&] { container->slcEndUse(); });
        });
    other.join();
    EXPECT_FALSE(freeable);
    EXPECT_EQ(begin.Message, u"slcBeginUse called by a different thread on an already in use lock container");
    EXPECT_EQ(end.Message, u"slcEndUse called by a different thread");
    // The refused calls must not have changed the count, or the two matching ends below would no
    // longer bring it to 0.
    EXPECT_EQ(container->UseCount(), 2);

    container->slcEndUse();
    container->slcEndUse();
    EXPECT_EQ(container->UseCount(), 0);
    EXPECT_TRUE(RaisedBy([&] { container->slcEndUse(); }).Assertion);
    // Once the count is back at 0 the container belongs to no thread, so a different one may start
    // a use.
    std::thread later([&] { container->slcBeginUse(), container->slcEndUse(); });
    later.join();
    EXPECT_EQ(container->UseCount(), 0);
}

TEST_F(BaseTest, AQueryItsPartsAndItsSubqueriesShareOneContainer)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    auto* select = qmNew<TestSelect>(block);
    block->AddStatement(select);
    auto* part = qmNew<TestHolder>(select);    // a node of the query: its OwnerSelect is the query
    auto* subquery = qmNew<TestSelect>(part);  // its owner's query differs from its own
    auto* other = qmNew<TestStatement>(block); // another statement of the script
    EXPECT_EQ(part->OwnerSelect(), select);
    // A subquery answers itself as its query and still takes the container of the query around it,
    // so one lock covers the whole nest. Separate statements of the script, and the script block,
    // have their own.
    EXPECT_EQ(subquery->OwnerSelect(), subquery);
    EXPECT_EQ(part->LockContainer(), select->LockContainer());
    EXPECT_EQ(subquery->LockContainer(), select->LockContainer());
    EXPECT_NE(other->LockContainer(), select->LockContainer());
    EXPECT_NE(block->LockContainer(), select->LockContainer());
    // These three were never added to a list. They go from the inside out, so that no node
    // outlives its parent.
    TqmSqlNode::FreeNode(subquery);
    TqmSqlNode::FreeNode(part);
    TqmSqlNode::FreeNode(other);
    qmFreeAndNil(block);
}

TEST_F(BaseTest, AUseEndsOnTheContainerItBeganOn)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    TestStatement* used = AddStatement(*block, u"used");
    TestStatement* other = AddStatement(*block, u"other");
    // This reference keeps the old container alive after Assign has detached the statement from
    // it, so its count can still be read.
    TqmIntf<IqmSqlLockContainer> first(used->LockContainer());
    EXPECT_NE(first.get(), other->LockContainer());
    {
        TqmSqlNodeUse use(*used);
        other->Assign(*used); // the source takes the other's container
        EXPECT_EQ(used->LockContainer(), other->LockContainer());
        // The open use stays counted on the container where it began. Ending it on the statement's
        // present container would leave this count at 1 for good and end a use there that never
        // started.
        EXPECT_EQ(first->UseCount(), 1);
    }
    EXPECT_EQ(first->UseCount(), 0);
    EXPECT_EQ(other->LockContainer()->UseCount(), 0);
    qmFreeAndNil(block);
}

TEST_F(BaseTest, ATreeInUseByAnotherThreadIsNotFreed)
{
    TqmSqlBlock* block = qmNew<TqmSqlBlock>(nullptr);
    // Hands the turn back and forth: 1 says the other thread has begun its use, 2 that the attempt
    // to free is over, 3 that the use has ended. The use must end on the thread that began it, so
    // the main thread can't end it itself.
    std::atomic<int> step{0};
    std::thread user(
        [&]
        {
            block->snBeginUse();
            step = 1;
            while (step != 2)
                std::this_thread::yield();
            block->snEndUse();
            step = 3;
        });
    while (step != 1)
        std::this_thread::yield();
    // The attempt works on a copy of the pointer, so block is still there for the free that must
    // succeed at the end.
    TqmSqlBlock* held = block;
    EXPECT_TRUE(RaisedBy([&] { qmFree(held); }).Assertion);
    step = 2;
    while (step != 3)
        std::this_thread::yield();
    user.join();
    qmFreeAndNil(block);
    EXPECT_EQ(block, nullptr);
}

TEST_F(BaseTest, LockAndUnLockSerialiseThreads)
{
    TqmIntf<IqmSqlLockContainer> container(qmNew<TqmSqlLockContainer>());
    // Deliberately a plain integer: only the lock keeps increments from being lost. Four threads
    // of 2000 turns each must give exactly 8000, read after all have been joined.
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    container->Lock();
                    ++counter;
                    container->UnLock();
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 8000);
}

} // namespace
} // namespace qm::sqltest
