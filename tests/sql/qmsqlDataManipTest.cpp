// INSERT, UPDATE, DELETE and the explicit transactions through the statement interface: the rows they
// change, their rows-affected counts, the all-or-nothing rule per statement and per explicit
// transaction, the assignment rules and their errors, and which statement's result a script of them hands
// back.

#include "SqlDataManipTestSupport.h"
#include "SqlScriptTestSupport.h"

#include "sql/qmsqlBaseBlocks.h"

namespace qm::sqltest
{
namespace
{

class DataManipTest : public DataManipFixture
{
  protected:
    // Three rows: a = 1, 2, 3 with b = 10, 20, 30 and names x, y, z.
    void Fill()
    {
        TRun run = Exec(u"INSERT INTO t (a, b, name) VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')");
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        ASSERT_EQ(run.RowsAffected, 3);
    }
};

TEST_F(DataManipTest, StatementsChangeExactlyTheRowsTheyNameAndCountThem)
{
    Fill();
    struct Case
    {
        const char16_t* sql;
        int32_t rows;
        const char16_t* after; // a,b of every row
    };
    const Case cases[] = {
        {u"UPDATE t SET b = b + 1 WHERE a >= 2", 2, u"1,10;2,21;3,31"},
        {u"UPDATE t SET b = 0 WHERE a = 99", 0, u"1,10;2,21;3,31"},
        // Every SET expression sees the old row.
        {u"UPDATE t SET a = b, b = a WHERE name = 'x'", 1, u"10,1;2,21;3,31"},
        {u"UPDATE t SET b = NULL", 3, u"10,null;2,null;3,null"},
        {u"DELETE FROM t WHERE a < 5", 2, u"10,null"},
        {u"INSERT INTO t (b, a) VALUES (5, 6)", 1, u"10,null;6,5"},
        {u"DELETE FROM t", 2, u""},
    };
    for (const Case& c : cases)
    {
        TRun run = Exec(c.sql);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(c.sql) << ": " << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, c.rows) << Utf16ToUtf8(c.sql);
        EXPECT_EQ(Rows(u"a,b"), c.after) << Utf16ToUtf8(c.sql);
    }
}

TEST_F(DataManipTest, UpdateAndDeleteReadTheTableOrTheKeyRangeOfAnIndexedEquality)
{
    Fill();
    struct Case
    {
        const char16_t* sql;
        int32_t read, rows;
    };
    const Case cases[] = {
        // "a" has a unique index: the equality reads its key range only.
        {u"UPDATE t SET b = b + 1 WHERE a = 2", 1, 1},
        {u"UPDATE t SET b = b + 1 WHERE 2.0 = a AND b > 0", 1, 1},
        {u"UPDATE t SET b = b + 1 WHERE a = 2.4", 1, 0},
        {u"UPDATE t SET b = b + 1 WHERE a = 99", 0, 0},
        {u"UPDATE t SET b = b + 1 WHERE a = 1e20", 3, 0},
        {u"UPDATE t SET b = b + 1 WHERE a = 3 OR b IS NULL", 3, 1},
        {u"UPDATE t SET b = b + 1 WHERE b = 30", 3, 0},
        {u"UPDATE t SET b = b + 1 WHERE a = b - 20", 3, 1},
        {u"DELETE FROM t WHERE a = 1", 1, 1},
        {u"DELETE FROM t WHERE name = 'z'", 2, 1},
    };
    for (const Case& c : cases)
    {
        TRun run = Exec(c.sql);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(c.sql) << ": " << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RecordsRead, c.read) << Utf16ToUtf8(c.sql);
        EXPECT_EQ(run.RowsAffected, c.rows) << Utf16ToUtf8(c.sql);
    }
    EXPECT_EQ(Rows(u"a,b"), u"2,23");
}

TEST_F(DataManipTest, InsertFormsFillDefaultsNullsAndMergedRows)
{
    // Without a column list every column gets a value; DEFAULT keeps the default, NULL sets NULL.
    TRun run =
        Exec(u"INSERT INTO t VALUES (NULL, DEFAULT, NULL, 'all', 1.5, 2.25, DATE '2024-02-29', 'memo')");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    // Fewer values than listed columns: the rest keep their defaults.
    ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (8)").Code, 0u);
    EXPECT_EQ(Rows(u"a,b,name,d,memo"), u"7,null,all,2024/02/29,memo;8,null,null,null,null");
    EXPECT_EQ(Exec(u"DELETE FROM t").RowsAffected, 2);
    // Consecutive inserts into one table run as one statement: their rows count together.
    run = Exec(u"INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2), (3)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 3);
    run = Exec(u"DELETE FROM t; INSERT INTO t DEFAULT VALUES");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 1);
    EXPECT_EQ(Rows(u"a,b"), u"7,null");
}

TEST_F(DataManipTest, AStatementWhoseLaterRowFailsLeavesNoneOfItsRows)
{
    Fill();
    // The third row repeats a unique key.
    TRun run = Exec(u"INSERT INTO t (a) VALUES (4), (5), (1)");
    EXPECT_NE(run.Code, 0u);
    EXPECT_EQ(Rows(u"a"), u"1;2;3");
    // A failing update leaves the rows it had changed before the failure as they were.
    run = Exec(u"UPDATE t SET a = 3 WHERE a < 3");
    EXPECT_NE(run.Code, 0u);
    EXPECT_EQ(Rows(u"a,b"), u"1,10;2,20;3,30");
    // The statement object answers rows affected 0 and no reply for a failed execution.
    TqmSqlStatement* statement = Prepared(u"INSERT INTO t (a) VALUES (8), (8)");
    run = Run(statement);
    EXPECT_NE(run.Code, 0u);
    EXPECT_EQ(Rows(u"a"), u"1;2;3");
    // The same prepared statement runs again once the conflict is gone.
    ASSERT_EQ(Exec(u"DELETE FROM t").Code, 0u);
    run = Run(statement);
    EXPECT_NE(run.Code, 0u) << "the statement's own rows still collide";
    EXPECT_EQ(Rows(u"a"), u"");
}

TEST_F(DataManipTest, APreparedStatementRunsAgainWithNewParameters)
{
    Fill();
    TqmSqlStatement* statement = Prepared(u"update t set name=:nowname where a=:nowa");
    for (int32_t a : {1, 3})
    {
        TRun run = Run(statement, {Param(qmtWideString, Variant(u"暗号" + Utf8ToUtf16(std::to_string(a)))),
                                   Param(qmtDouble, Variant(double(a)))});
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, 1);
    }
    EXPECT_EQ(Rows(u"name"), u"暗号1;y;暗号3");
}

TEST_F(DataManipTest, InsertFromAQueryInsertsItsResultRowsInItsOrder)
{
    Fill();
    struct Case
    {
        const char16_t* sql;
        int32_t rows;
        const char16_t* after; // a,b of every row in insertion order
    };
    const Case cases[] = {
        {u"INSERT INTO t (a, b) SELECT a + 10, b FROM t WHERE b >= 20", 2, u"1,10;2,20;3,30;12,20;13,30"},
        // TOP counts the sorted rows; the hidden ORDER BY column is not inserted.
        {u"INSERT INTO t (a) SELECT TOP 2 a + 100 FROM t WHERE a < 10 ORDER BY b DESC", 2,
         u"1,10;2,20;3,30;12,20;13,30;103,null;102,null"},
        {u"INSERT INTO t (b, a) SELECT TOP 50 PERCENT b, a + 200 FROM t WHERE a < 4 ORDER BY a", 1,
         u"1,10;2,20;3,30;12,20;13,30;103,null;102,null;201,10"},
        {u"INSERT INTO t (a) SELECT a FROM t WHERE a > 1000", 0,
         u"1,10;2,20;3,30;12,20;13,30;103,null;102,null;201,10"},
    };
    for (const Case& c : cases)
    {
        TRun run = Exec(c.sql);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(c.sql) << ": " << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, c.rows) << Utf16ToUtf8(c.sql);
        EXPECT_EQ(Rows(u"a,b"), c.after) << Utf16ToUtf8(c.sql);
    }
}

// The query reads its result table, not the live target: each run copies the rows there were.
TEST_F(DataManipTest, InsertFromAQueryOverItsOwnTargetCopiesTheRowsThereWere)
{
    Fill();
    TqmSqlStatement* statement = Prepared(u"INSERT INTO t (a, b) SELECT a + :step, b FROM t");
    for (int32_t step : {10, 100})
    {
        TRun run = Run(statement, {Param(qmtInt32, Variant(step))});
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, step == 10 ? 3 : 6);
    }
    EXPECT_EQ(Rows(u"a"), u"1;2;3;11;12;13;101;102;103;111;112;113");
    // Inside an explicit transaction the query and the insert roll back together.
    TRun run = Exec(u"START TRANSACTION; INSERT INTO t (a) SELECT a + 500 FROM t; ROLLBACK");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a"), u"1;2;3;11;12;13;101;102;103;111;112;113");
}

// A column NULL in the first source row is still checked at its first value, and the failure leaves
// none of the statement's rows.
TEST_F(DataManipTest, InsertFromAQueryChecksAColumnAtItsFirstNonNullValue)
{
    Fill();
    ASSERT_EQ(Exec(u"UPDATE t SET b = NULL WHERE a = 1").Code, 0u);
    TRun run = Exec(u"INSERT INTO t (a, name) SELECT a + 10, b FROM t ORDER BY a");
    EXPECT_NE(run.Code, 0u);
    EXPECT_NE(run.Message.find(u"Error in statement: The type for source column 1 (column name \"b\") is "
                               u"incompatible with the type for  target column 1 (column name \"name\")"),
              std::u16string::npos)
        << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a,b,name"), u"1,null,x;2,20,y;3,30,z");
    // NULL in every row passes; so does a compatible column after a NULL first row.
    run = Exec(u"INSERT INTO t (a, name) SELECT a + 10, b FROM t WHERE b IS NULL");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    run = Exec(u"INSERT INTO t (a, b) SELECT a + 20, b FROM t WHERE a < 10 ORDER BY a");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 3);
    EXPECT_EQ(Rows(u"a,b"), u"1,null;2,20;3,30;11,null;21,null;22,20;23,30");
}

TEST_F(DataManipTest, SetToDefaultStoresTheColumnsDefaultAndSetToNullStoresNull)
{
    Fill();
    TRun run = Exec(u"UPDATE t SET a = DEFAULT, b = NULL WHERE a = 2");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 1);
    // "b" has no default: DEFAULT stores NULL there.
    ASSERT_EQ(Exec(u"UPDATE t SET b = DEFAULT WHERE a = 1").Code, 0u);
    EXPECT_EQ(Rows(u"a,b"), u"1,null;7,null;3,30");
}

TEST_F(DataManipTest, DecimalLiteralsKeepTheirDigits)
{
    TRun run = Exec(u"INSERT INTO t (a, amount, price) VALUES (1, 12.345, 1.239), (2, -0.001, -7.5)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    // Both decimal columns take the literal's own digits, never a binary approximation of them.
    EXPECT_EQ(Rows(u"amount,price"), u"12.345,1.239;-0.001,-7.5");
    // A computed value reaches the BCD column cut to the column's scale.
    ASSERT_EQ(Exec(u"INSERT INTO t (a, price) VALUES (3, 2.0 / 3)").Code, 0u);
    EXPECT_EQ(Rows(u"price"), u"1.239;-7.5;0.66");
}

TEST_F(DataManipTest, NonStrictAssignmentLetsNumbersIntoTextBothWays)
{
    Fill();
    const std::u16string typeMismatch =
        u"Type mismatch: The source value type (INTEGER) and the target site type "
        u"(column: name, [NATIONAL CHARACTER VARYING]) are not assignment compatible";
    TRun run = Exec(u"INSERT INTO t (a, name) VALUES (4, 12)");
    EXPECT_NE(run.Code, 0u);
    EXPECT_NE(run.Message.find(typeMismatch), std::u16string::npos) << Utf16ToUtf8(run.Message);
    run = Exec(u"UPDATE t SET name = 13 WHERE a = 1");
    EXPECT_NE(run.Code, 0u);
    EXPECT_NE(run.Message.find(typeMismatch), std::u16string::npos) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"name"), u"x;y;z");

    fSession->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1");
    run = Exec(u"INSERT INTO t (a, name) VALUES (4, 12)");
    EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    run = Exec(u"UPDATE t SET name = 13 WHERE a = 1");
    EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"name"), u"13;y;z;12");
    // A memo still reaches only text columns.
    run = Exec(u"UPDATE t SET b = memo");
    EXPECT_NE(run.Message.find(u"Type mismatch"), std::u16string::npos) << Utf16ToUtf8(run.Message);
}

TEST_F(DataManipTest, ErrorsCarryTheEnginesCodesAndTexts)
{
    Fill();
    struct Case
    {
        const char16_t* sql;
        uint32_t code; // 0: any code
        const char16_t* text;
    };
    const Case cases[] = {
        {u"INSERT INTO t (a, nosuch) VALUES (1, 2)", 0, u"Unknown column: t.nosuch"},
        {u"UPDATE t SET nosuch = 1", 0, u"Unknown column: nosuch"},
        {u"UPDATE t SET b = 1 WHERE nosuch = 1", 0, u"nosuch"},
        {u"INSERT INTO missing VALUES (1)", 0, u"Unable to open table: \"missing\""},
        {u"UPDATE missing SET b = 1", 0, u"Unable to open table: \"missing\""},
        {u"DELETE FROM missing", 0, u"Unable to open table: \"missing\""},
        {u"INSERT INTO t (a, b) VALUES (1, 2, 3)", 9985,
         u"Column number mismatch. Source has more columns than target (3 vs 2)"},
        {u"INSERT INTO t VALUES (1)", 9985,
         u"Error in INSERT statement:Source table expression's column count does not match target table"},
        {u"INSERT INTO t (d) VALUES ('2024-01-01')", 0,
         u"Type mismatch: The source value type (CHARACTER) and the target site type (column: d, "
         u"[DATE]) are not assignment compatible"},
        {u"INSERT INTO t (a) SELECT a, b FROM t", 9985,
         u"Error in INSERT statement:Source table expression's column count does not match target table"},
        {u"INSERT INTO t (a) SELECT a FROM missing", 0, u"missing"},
        {u"COMMIT", 0, u"No explicit transaction is currently in progress"},
        {u"ROLLBACK", 0, u"No explicit transaction is currently in progress"},
        {u"START TRANSACTION; START TRANSACTION", 0,
         u"Explicit transaction already in progress - nested transactions are not supported"},
    };
    for (const Case& c : cases)
    {
        TRun run = Exec(c.sql);
        EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(c.sql);
        if (c.code)
        {
            EXPECT_EQ(run.Code, c.code) << Utf16ToUtf8(c.sql);
        }
        EXPECT_NE(run.Message.find(c.text), std::u16string::npos)
            << Utf16ToUtf8(c.sql) << ": " << Utf16ToUtf8(run.Message);
    }
    EXPECT_EQ(Rows(u"a,b"), u"1,10;2,20;3,30") << "no failing statement changed a row";
}

TEST_F(DataManipTest, ExplicitTransactionsCommitOrRollBackTheirStatementsTogether)
{
    Fill();
    TRun run = Exec(u"START TRANSACTION; INSERT INTO t (a) VALUES (4); UPDATE t SET b = 0; ROLLBACK");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a,b"), u"1,10;2,20;3,30");
    run = Exec(u"START TRANSACTION; INSERT INTO t (a) VALUES (4); DELETE FROM t WHERE a = 1; COMMIT");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a,b"), u"2,20;3,30;4,null");
    // A statement that raises ends the transaction: what the earlier statements did is gone.
    run = Exec(u"START TRANSACTION; INSERT INTO t (a) VALUES (5); UPDATE t SET nosuch = 1; COMMIT");
    EXPECT_NE(run.Code, 0u);
    EXPECT_EQ(Rows(u"a,b"), u"2,20;3,30;4,null");
    // So does a statement that fails with a code.
    run = Exec(u"START TRANSACTION; INSERT INTO t (a) VALUES (6); INSERT INTO t (a) VALUES (3); COMMIT");
    EXPECT_NE(run.Code, 0u);
    EXPECT_EQ(Rows(u"a,b"), u"2,20;3,30;4,null");
    // The next script starts afresh.
    run = Exec(u"START TRANSACTION; DELETE FROM t WHERE a = 2; COMMIT");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a"), u"3;4");
}

// A script may end with its transaction open, for the same statement to end later. When that statement
// is closed instead, the transaction goes back: later statements of the session commit on their own and
// are still there after a reopen. A transaction the client ended and started anew is left alone.
TEST_F(DataManipTest, AnExplicitTransactionLeftOpenByAClosedStatementGoesBack)
{
    Fill();
    TqmSqlStatement* open = NewStatement();
    ASSERT_EQ(open->Prepare(stQuery, u"START TRANSACTION; INSERT INTO t (a) VALUES (4)", nullptr), 0u);
    ASSERT_EQ(Run(open).Code, 0u) << Utf16ToUtf8(test::LastMessage());
    open->Close();
    TRun run = Exec(u"INSERT INTO t (a) VALUES (5)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_NE(Exec(u"COMMIT").Code, 0u);
    ASSERT_NO_FATAL_FAILURE(ExecAll({u"CREATE INDEX ByB ON t (b)"}));
    Reopen();
    EXPECT_EQ(Rows(u"a"), u"1;2;3;5");

    open = NewStatement();
    ASSERT_EQ(open->Prepare(stQuery, u"START TRANSACTION; INSERT INTO t (a) VALUES (6)", nullptr), 0u);
    ASSERT_EQ(Run(open).Code, 0u) << Utf16ToUtf8(test::LastMessage());
    ASSERT_EQ(fDatabase->TransactionCommit(), 0u);
    ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
    run = Exec(u"INSERT INTO t (a) VALUES (7)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    open->Close();
    ASSERT_EQ(fDatabase->TransactionCommit(), 0u);
    Reopen();
    EXPECT_EQ(Rows(u"a"), u"1;2;3;5;6;7");
}

TEST_F(DataManipTest, DroppingTheTargetOfAnIdlePreparedStatementUnbindsIt)
{
    Fill();
    TqmSqlStatement* update = Prepared(u"UPDATE t SET b = b + 1");
    TqmSqlStatement* insert = Prepared(u"INSERT INTO t (a) VALUES (9)");
    ASSERT_EQ(Run(update).RowsAffected, 3);
    ASSERT_EQ(Run(insert).RowsAffected, 1);
    // The statements hold the table open; asked to close it, they let it go.
    ASSERT_EQ(fDatabase->TableDelete(u"t", u""), 0u) << Utf16ToUtf8(test::LastMessage());
    for (TqmSqlStatement* statement : {update, insert})
    {
        TRun run = Run(statement);
        EXPECT_NE(run.Code, 0u);
        EXPECT_NE(run.Message.find(u"Unable to open table: \"t\""), std::u16string::npos)
            << Utf16ToUtf8(run.Message);
    }
    // A table of the name made again is found by the next execution.
    BuildT(u"t");
    TRun run = Run(insert);
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a"), u"9");
}

TEST_F(DataManipTest, DataManipulationRefusesNoProcessingMode)
{
    Fill();
    fSession->esoOptionSet(u"NO_PROCESSING", u"1");
    for (auto [sql, text] :
         {std::pair{u"INSERT INTO t (a) VALUES (9)", u"INSERT INTO not supported in no processing mode"},
          std::pair{u"UPDATE t SET b = 1", u"UPDATE not supported in no processing mode"},
          std::pair{u"DELETE FROM t", u"DELETE FROM not supported in no processing mode"}})
    {
        TRun run = Exec(sql);
        EXPECT_NE(run.Message.find(text), std::u16string::npos) << Utf16ToUtf8(run.Message);
    }
    fSession->esoOptionClear(u"NO_PROCESSING");
    EXPECT_EQ(Rows(u"a,b"), u"1,10;2,20;3,30");
}

TEST_F(DataManipTest, APreparedStatementSeesOptionsChangedBetweenItsRuns)
{
    Fill();
    // A statement run before the option is set, then with it on its session and on itself, then after
    // both are cleared: each run reads the options as they stand.
    TqmSqlStatement* insert = Prepared(u"INSERT INTO t (a) VALUES (7)");
    TRun run = Run(insert);
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    Exec(u"DELETE FROM t WHERE a = 7");
    const auto refused = [&](TqmSqlStatement* aStatement)
    {
        return Run(aStatement).Message.find(u"INSERT INTO not supported in no processing mode") !=
               std::u16string::npos;
    };
    fSession->esoOptionSet(u"NO_PROCESSING", u"1");
    EXPECT_TRUE(refused(insert));
    fSession->esoOptionClear(u"NO_PROCESSING");
    insert->esoOptionSet(u"NO_PROCESSING", u"1");
    EXPECT_TRUE(refused(insert));
    insert->esoOptionClear(u"NO_PROCESSING");
    run = Run(insert);
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a"), u"1;2;3;7");
}

// A script hands back the result of the last statement that gives one: INSERT and UPDATE let go of a
// query's result before them, DELETE and the transaction statements keep it. A result built inside a
// transaction that is rolled back goes back with it; one built before the transaction stays. A failure
// anywhere is the script's answer and takes its transaction back.
class ScriptResultTest : public ScriptFixture
{
};

TEST_F(ScriptResultTest, AScriptHandsBackTheResultOfItsLastQueryWhateverEndsItsTransaction)
{
    ASSERT_NO_FATAL_FAILURE(ExecAll({u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20)"}));
    struct TCase
    {
        const char16_t* Script;
        // The rows handed back; nullptr when the script must fail with Error.
        const char16_t* Rows;
        const char16_t* Error;
        // Column a of t afterwards.
        const char16_t* After;
    };
    constexpr const char16_t* cNone = u"No explicit transaction is currently in progress";
    const TCase cases[] = {
        {u"START TRANSACTION; INSERT INTO t (a) VALUES (3); SELECT a FROM t ORDER BY a; COMMIT", u"1;2;3",
         nullptr, u"1;2;3"},
        {u"START TRANSACTION; INSERT INTO t (a) VALUES (4); SELECT a FROM t ORDER BY a; ROLLBACK", u"",
         nullptr, u"1;2;3"},
        // Left open, the transaction goes back when the statement is closed; the rows were read before.
        {u"START TRANSACTION; INSERT INTO t (a) VALUES (4); SELECT a FROM t ORDER BY a", u"1;2;3;4", nullptr,
         u"1;2;3"},
        {u"START TRANSACTION; SELECT b FROM t WHERE a = 2; COMMIT", u"20", nullptr, u"1;2;3"},
        {u"START TRANSACTION; SELECT b FROM t WHERE a = 2; ROLLBACK", u"", nullptr, u"1;2;3"},
        {u"SELECT a FROM t WHERE a > 1 ORDER BY a; START TRANSACTION; DELETE FROM t WHERE a = 3; COMMIT",
         u"2;3", nullptr, u"1;2"},
        {u"SELECT a FROM t ORDER BY a; START TRANSACTION; DELETE FROM t WHERE a = 2; ROLLBACK", u"1;2",
         nullptr, u"1;2"},
        {u"SELECT a FROM t; START TRANSACTION; INSERT INTO t (a) VALUES (5); COMMIT", u"", nullptr, u"1;2;5"},
        {u"START TRANSACTION; SELECT a FROM t; SELECT b FROM t WHERE a = 5; COMMIT", u"null", nullptr,
         u"1;2;5"},
        {u"START TRANSACTION; SELECT a FROM t; UPDATE t SET b = 7 WHERE a = 5; COMMIT", u"", nullptr,
         u"1;2;5"},
        // Failures mid-script: one that raises and one that answers a code; the rest does not run.
        {u"START TRANSACTION; INSERT INTO t (a) VALUES (6); INSERT INTO t (a) VALUES ('x'); COMMIT", nullptr,
         u"", u"1;2;5"},
        {u"START TRANSACTION; SELECT a FROM t; INSERT INTO t (a) VALUES (1); COMMIT", nullptr, u"", u"1;2;5"},
        {u"SELECT a FROM t; COMMIT", nullptr, cNone, u"1;2;5"},
        {u"SELECT a FROM t; ROLLBACK", nullptr, cNone, u"1;2;5"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Script));
        TqmSqlStatement* statement = NewStatement();
        TScriptResult result;
        if ((result.Code = statement->Prepare(stQuery, c.Script, nullptr)) != 0)
            result.Message = Plain(test::LastMessage());
        else
            result = RunOn(statement);
        statement->Close();
        if (c.Rows)
        {
            EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
            EXPECT_EQ(result.Rows, c.Rows);
        }
        else
        {
            EXPECT_NE(result.Code, 0u);
            EXPECT_NE(result.Message.find(c.Error), std::u16string::npos) << Utf16ToUtf8(result.Message);
        }
        EXPECT_EQ(DataManipFixture::Rows(u"a"), c.After);
    }
}

} // namespace
} // namespace qm::sqltest
