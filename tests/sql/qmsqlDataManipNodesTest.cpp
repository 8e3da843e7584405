// The data-manipulation nodes below the statement interface: the insert loop over a source table, a
// row deleted between the two phases of an UPDATE, and the questions and texts of the nodes.

#include "SqlDataManipTestSupport.h"
#include "SqlStatementTestSupport.h"

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlTableExp.h"

namespace qm::sqltest
{
namespace
{

// These tests drive the data-manipulation nodes directly, so they can pass in a source table,
// answer external columns from callbacks and see the raw counts. A script is prepared through the
// statement, its first node is fetched, and the node then works with a context built on the
// statement's database proxy. The insert loop needs Bind before it and Unbind after it, while the
// other tests here call Execute on the node. The second fixture works on parsed trees alone and
// executes nothing.
class DataManipNodeTest : public DataManipFixture
{
  protected:
    // The first statement of a prepared script, bound to its database.
    template <class T> T* Node(TqmSqlStatement* aStatement)
    {
        // The cast gives nullptr when the first statement is of another node type. The list must
        // not be empty, since front() has no answer for that.
        return dynamic_cast<T*>(aStatement->RootNode()->StatementList().front());
    }
};

TEST_F(DataManipNodeTest, InsertFromATableChecksEachColumnAtItsFirstNonNullValue)
{
    {
        TDataManipDictionary dict(qmNew<TqmDataDictionary>(),
                                  [](TqmDataDictionary* aDict) { qmFree(aDict); });
        // Source columns are matched to the insert's column list by position: x goes to a and y to
        // name. An integer y facing a text column is the mismatch the test needs.
        dict->FieldsDescriptor()->AddField(u"x", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"y", u"", qmtInt32, 0, 0, false);
        ASSERT_EQ(fDatabase->TableBuild(false, u"src", u"", dict.get(), tsPersistent, false), 0u);
    }
    // Replaces the whole content of src. A failed ASSERT in here leaves only the lambda, and the
    // test itself goes on.
    auto fill = [&](std::initializer_list<std::pair<Variant, Variant>> aRows)
    {
        ASSERT_EQ(Exec(u"DELETE FROM src").Code, 0u);
        TTableHold src = Open(u"src");
        for (const auto& [x, y] : aRows)
        {
            src->Insert();
            src->FieldByName(u"x")->SetValue(x, false, false);
            src->FieldByName(u"y")->SetValue(y, false, false);
            src->Post(false);
        }
    };
    // The VALUES row is never stored, because the node's Execute is not called. Only the target
    // and its column list (a, name) matter.
    TqmSqlStatement* statement = Prepared(u"INSERT INTO t (a, name) VALUES (0, 'unused')");
    auto* insert = Node<TqmSqlINSERT>(statement);
    ASSERT_NE(insert, nullptr);
    TqmSqlContext context(statement->DatabaseProxy(), Now(), nullptr);
    insert->Bind(false, &context);
    auto insertAll = [&]
    {
        TTableHold src = Open(u"src");
        src->First();
        int32_t rows = 0;
        TRun run;
        // Set before the call, so a run that raises still reports 0, even if rows were posted
        // before the failure.
        run.RowsAffected = rows;
        try
        {
            // A type mismatch arrives as an exception and not as a return code, so its text is
            // collected in the handler below.
            run.Code = insert->InsertFromTable(&context, *src, rows);
            run.RowsAffected = rows;
        }
        catch (const EqmBaseException& error)
        {
            run.Message = MessageText(error);
        }
        return run;
    };

    // The text column is NULL in the first row only: the second row's number is caught, not converted.
    fill({{Variant(int32_t(1)), Variant::Null()}, {Variant(int32_t(2)), Variant(int32_t(12))}});
    TRun run = insertAll();
    // Columns are counted from zero in this text: x is 0 and y is 1. Row (1, NULL) gives nothing
    // to check for y, and row (2, 12) brings its first value.
    EXPECT_EQ(run.Message,
              u"Error in statement: The type for source column 1 (column name \"y\") is incompatible "
              u"with the type for  target column 1 (column name \"name\")");
    EXPECT_EQ(Rows(u"a,name"), u"1,null")
        << "the row before the failure was posted; its statement rolls it back";
    // The loop was called without a statement around it to roll back, so the posted row 1 has to
    // be removed before the next round.
    ASSERT_EQ(Exec(u"DELETE FROM t").Code, 0u);

    // A column that is NULL in every row, and an empty source, pass.
    fill({{Variant(int32_t(3)), Variant::Null()}, {Variant(int32_t(4)), Variant::Null()}});
    run = insertAll();
    EXPECT_EQ(run.Message, u"");
    EXPECT_EQ(run.RowsAffected, 2);
    const std::u16string rows = Rows(u"a,name");
    // Either order of the two rows passes; only their content is checked.
    EXPECT_TRUE(rows == u"3,null;4,null" || rows == u"4,null;3,null") << Utf16ToUtf8(rows);
    fill({});
    run = insertAll();
    EXPECT_EQ(run.Message, u"");
    EXPECT_EQ(run.RowsAffected, 0);
    insert->Unbind();
}

// Another session cannot reach the table while the statement's transaction holds it; a cursor of the
// statement's own database, in the same transaction, can.
TEST_F(DataManipNodeTest, ARowDeletedBetweenThePhasesIsSkipped)
{
    ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, 30)").Code, 0u);

    // "hook" is no column of t: the context answers it, and reading it for the last row deletes the
    // first row, which phase 1 has already taken.
    TqmSqlStatement* statement = Prepared(u"UPDATE t SET b = b + 1 WHERE hook = 1");
    auto* update = Node<TqmSqlUPDATE>(statement);
    ASSERT_NE(update, nullptr);
    TqmSqlContext context(statement->DatabaseProxy(), Now(), nullptr);
    int32_t reads = 0;
    // Filled inside the callback and checked after Execute, so a delete that failed is told apart
    // from a row the update did not skip.
    std::u16string deleteFailure;
    // Zero accepts the name and -1 turns it down. The type is filled in either way, as a four-byte
    // integer to fit the comparison with 1.
    context.SetExternalColumnResolver(
        [](const std::u16string& aName, TqmFieldType& aType, int32_t& aSize, int32_t& aDecimals,
           TqmLocaleDescriptor*&)
        {
            aType = qmtInt32;
            aSize = 4;
            aDecimals = 0;
            return SqlSameText(aName, u"hook") ? 0 : -1;
        });
    context.SetExternalColumnGetter(
        [&](int32_t)
        {
            // The condition is evaluated once for each row, so the third read belongs to a = 3. By
            // then a = 1 and a = 2 have qualified, and the cursor opened here removes a = 1 before
            // any row is updated.
            if (++reads == 3)
            {
                TTableHold table = Open(u"t");
                table->SetIndex(u"ById");
                table->First();
                if (uint32_t code = table->Delete())
                    deleteFailure = test::LastMessage() + u" " + Utf8ToUtf16(std::to_string(code));
            }
            // The answer is 1 for every row, so all three satisfy the WHERE, including the one
            // deleted meanwhile.
            return Variant(int32_t(1));
        });
    bool live = false;
    TqmAbstractCursor* cursor = nullptr;
    int32_t recordsRead = 0, rowsAffected = 0;
    EXPECT_EQ(update->Execute(&context, live, cursor, recordsRead, rowsAffected), 0u)
        << Utf16ToUtf8(test::LastMessage());
    EXPECT_EQ(deleteFailure, u"");
    // Rows read are counted in phase 1 and rows affected in phase 2: three were taken, one was
    // gone, and two were changed (20 to 21 and 30 to 31).
    EXPECT_EQ(recordsRead, 3);
    EXPECT_EQ(rowsAffected, 2);
    EXPECT_EQ(Rows(u"a,b"), u"2,21;3,31");
}

TEST_F(DataManipNodeTest, AFailedStatementReportsNoRowsAffected)
{
    ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, 30)").Code, 0u);
    // The insert gets 4 and 5 in before 2 repeats a key; the update moves a row onto the key 3
    // that is already there.
    for (const char16_t* sql : {u"INSERT INTO t (a) VALUES (4), (5), (2)", u"UPDATE t SET a = 3 WHERE a < 3"})
    {
        TqmSqlStatement* statement = Prepared(sql);
        TqmSqlContext context(statement->DatabaseProxy(), Now(), nullptr);
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        // Starts at -1, so the 0 expected below must have been written by Execute.
        int32_t recordsRead = 0, rowsAffected = -1;
        EXPECT_NE(Node<TqmSqlRootNode>(statement)->Execute(&context, live, cursor, recordsRead, rowsAffected),
                  0u)
            << Utf16ToUtf8(sql);
        EXPECT_EQ(rowsAffected, 0) << Utf16ToUtf8(sql);
    }
    EXPECT_EQ(Rows(u"a,b"), u"1,10;2,20;3,30");
}

class DataManipTreeTest : public SqlStatementTest
{
};

TEST_F(DataManipTreeTest, DeleteAnswersAboutItsColumnsWithoutRewritingItself)
{
    auto* remove = First<TqmSqlDELETE>(u"DELETE FROM t WHERE a = 1 AND other.b = 2");
    ASSERT_NE(remove, nullptr);
    // Kept as text to show that asking about columns does not alter the condition, for example by
    // leaving a qualifier in it.
    const std::u16string where = remove->FCondExpWhere->ToString();
    // The unqualified a counts as a column of t, the table deleted from. The b is written with
    // other, so it is not taken for a column of t. Table names match without regard to case.
    EXPECT_TRUE(remove->RefersTo2(u"t", u"a"));
    EXPECT_TRUE(remove->RefersTo2(u"other", u"b"));
    EXPECT_FALSE(remove->RefersTo2(u"t", u"b"));
    EXPECT_TRUE(remove->RefersTo(u"T"));
    EXPECT_EQ(remove->FCondExpWhere->ToString(), where) << "the question left the WHERE as it was";
}

TEST_F(DataManipTreeTest, NodesRenderCopyAndCompare)
{
    struct Case
    {
        const char16_t* sql;
        const char16_t* text;
    };
    // The texts are the nodes' own normal form, not the source: START becomes BEGIN, and COMMIT
    // gains WORK. Spaces and the line break between rows are compared exactly.
    const Case cases[] = {
        {u"INSERT INTO t DEFAULT VALUES", u"INSERT INTO t DEFAULT VALUES "},
        {u"INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, 2)",
         u"INSERT INTO db.t(a, b) VALUES ( 1, DEFAULT ),\r\n(NULL ,  2)"},
        {u"START TRANSACTION", u" BEGIN TRANSACTION"},
        {u"COMMIT", u" COMMIT WORK"},
        {u"ROLLBACK WORK", u" ROLLBACK WORK"},
    };
    for (const Case& c : cases)
    {
        std::vector<TqmSqlRootNode*> statements = Statements(c.sql);
        ASSERT_EQ(statements.size(), 1u) << Utf16ToUtf8(c.sql);
        TqmSqlRootNode* node = statements.front();
        EXPECT_EQ(node->ToString(), c.text) << Utf16ToUtf8(c.sql);
        // The copy gets the same parent but is not used as part of the script, so it is freed by
        // hand below.
        TqmSqlNode* copy = node->Clone(node->Parent());
        EXPECT_TRUE(node->Equals(copy)) << Utf16ToUtf8(c.sql);
        EXPECT_EQ(copy->ToString(), node->ToString());
        TqmSqlNode::FreeNode(copy);
    }
    auto* begin = First<TqmSqlBeginTransaction>(u"START TRANSACTION SNAPSHOT");
    auto* plain = First<TqmSqlBeginTransaction>(u"START TRANSACTION");
    EXPECT_FALSE(begin->Equals(plain)) << "the snapshot option changes what the statement does";
    auto* update = First<TqmSqlUPDATE>(u"UPDATE t SET a = NULL, b = DEFAULT, c = c + 1");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->FUpdateList->ToString(), u"a = NULL , b = DEFAULT , c =  c +  1");
}

} // namespace
} // namespace qm::sqltest
