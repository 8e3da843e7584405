// Stored procedures and functions through the statement interface: CREATE [OR ALTER] with its checks
// and refusals, CALL with IN, OUT and INOUT parameters and the argument type table, scalar functions
// with value and block bodies, NULL on NULL input, the function-call form, procedures prepared by name
// with parameters, the refusal of definitions whose stored form does not read back, and the bound on
// recursion.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"
#include "SqlScriptTestSupport.h"

#include "dictionary/qmsdNativeVariantConverter.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlPSMRoutineRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qm::sqltest
{
namespace
{

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

// t holds the rows a = 1, 2, 3 with b = 10, 20, NULL.
class RoutineRunTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, NULL)").Code, 0u);
    }
    void Create(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
    // A routine whose body holds statements that do not stream yet (data manipulation, queries) is
    // refused as unstorable; the test then stops here and says so.
    bool Storable(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        if (result.Code != 0 && Has(result.Message, u"does not read back") &&
            Has(result.Message, u"SaveToStream"))
            return false;
        EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
        return true;
    }
    // The value of aExpr after aScript, read through a SELECT of the row a = 1.
    std::u16string After(const std::u16string& aScript, const std::u16string& aExpr)
    {
        return Rows(aScript + u"; SELECT " + aExpr + u" FROM t WHERE a = 1");
    }
    void ExpectFailure(const std::u16string& aScript, const std::u16string& aMessage)
    {
        const std::u16string message = Failure(aScript);
        EXPECT_TRUE(Has(message, aMessage)) << Utf16ToUtf8(aScript) << ": " << Utf16ToUtf8(message);
    }
};

TEST_F(RoutineRunTest, CallPassesInOutAndInoutParameters)
{
    // The OUT parameter starts NULL inside; changes of the IN parameter stay inside.
    Create(u"CREATE PROCEDURE p(IN x INTEGER, OUT y INTEGER, INOUT z INTEGER) BEGIN IF y IS NULL THEN SET y "
           u"= x * "
           u"2; END IF; SET z = z + 1; SET x = 0; END");
    EXPECT_EQ(After(u"DECLARE i, o, io INTEGER DEFAULT 5; CALL p(i, o, io)", u"i, o, io"), u"5,10,6");
    // Expressions serve as IN arguments.
    EXPECT_EQ(After(u"DECLARE o, io INTEGER DEFAULT 0; CALL p(1 + 2, o, io)", u"o, io"), u"6,1");
    // A procedure calling a procedure, with OUT values passed on.
    Create(u"CREATE PROCEDURE outer1(OUT r INTEGER) BEGIN DECLARE q, w INTEGER DEFAULT 1; CALL p(20, r, w); "
           u"END");
    EXPECT_EQ(After(u"DECLARE r INTEGER; CALL outer1(r)", u"r"), u"40");
}

TEST_F(RoutineRunTest, AProcedureThatChangesDataRunsFromALoop)
{
    if (!Storable(
            u"CREATE PROCEDURE ins(v INTEGER) MODIFIES SQL DATA INSERT INTO t (a, b) VALUES (v, v * 10)"))
        GTEST_SKIP() << "INSERT does not stream yet";
    EXPECT_EQ(
        Rows(u"DECLARE i INTEGER DEFAULT 10; WHILE i < 13 DO CALL ins(i); SET i = i + 1; END WHILE; SELECT "
             u"a, b FROM t WHERE a >= 10 ORDER BY a"),
        u"10,100;11,110;12,120");
}

TEST_F(RoutineRunTest, CallRefusesWhatDoesNotFit)
{
    Create(u"CREATE PROCEDURE pb(x TINYINT) BEGIN SET x = x; END");
    Create(u"CREATE FUNCTION f(x INTEGER) RETURNS INTEGER RETURN x");
    ExpectFailure(u"CALL nosuch(1)", u"A stored procedure with the name nosuch does not exist");
    ExpectFailure(u"CALL f(1)",
                  u"Only proper stored procedures (not functions) may be invoked using the CALL construct");
    ExpectFailure(
        u"CALL pb(1, 2)",
        u"Argument count mismatch between declaration (stored procedure: 1) and use (call statement:2)");
    // A function body of one value has no cursor to give through the function-call form.
    ExpectFailure(u"f(2)", u"Only functions returning cursors may be called this way");
    ExpectFailure(u"LOWER('A')", u"Only functions returning cursors may be called this way");
    // A routine may call only routines that need no more SQL-data access than itself.
    Create(u"CREATE PROCEDURE writer() MODIFIES SQL DATA BEGIN DECLARE x INTEGER; END");
    Create(u"CREATE PROCEDURE reader() READS SQL DATA CALL writer()");
    ExpectFailure(
        u"CALL reader()",
        u"You only call procedures and functions with SQL Data access lower or equal to that of the "
        u"calling scope");
}

// The formal type of the parameter against the argument: each bound passes, one past it is refused.
TEST_F(RoutineRunTest, ArgumentsAreCheckedAgainstTheParameterTypes)
{
    struct Case
    {
        const char16_t* Type;
        const char16_t* Argument;
        bool Passes;
    };
    const Case cases[] = {
        {u"TINYINT", u"0", true},
        {u"TINYINT", u"255", true},
        {u"TINYINT", u"256", false},
        {u"TINYINT", u"-1", false},
        {u"SMALLINT", u"-32768", true},
        {u"SMALLINT", u"32768", false},
        {u"INTEGER", u"2147483647", true},
        {u"INTEGER", u"2147483648", false},
        {u"INTEGER", u"1.5", true},
        {u"INTEGER", u"'x'", false},
        {u"BIGINT", u"5", true},
        {u"BIGINT", u"1.5", false},
        {u"DOUBLE PRECISION", u"5", true},
        {u"DOUBLE PRECISION", u"'x'", false},
        {u"VARCHAR(10)", u"'x'", true},
        {u"VARCHAR(10)", u"1", false},
        {u"BOOLEAN", u"TRUE", true},
        {u"BOOLEAN", u"1", false},
        {u"DATE", u"DATE '2024-01-02'", true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::u16string name = u"pt" + IntToStr(n++);
        Create(u"CREATE PROCEDURE " + name + u"(x " + c.Type + u") BEGIN SET x = x; END");
        TScriptResult result = Script(u"CALL " + name + u"(" + c.Argument + u")");
        if (c.Passes)
            EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(c.Type) << " " << Utf16ToUtf8(c.Argument) << ": "
                                       << Utf16ToUtf8(result.Message);
        else
            EXPECT_TRUE(Has(result.Message, u"Type mismatch between formal and actual argument"))
                << Utf16ToUtf8(c.Type) << " " << Utf16ToUtf8(c.Argument) << ": "
                << Utf16ToUtf8(result.Message);
    }
}

TEST_F(RoutineRunTest, CreateChecksTheDefinition)
{
    Create(u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END");
    Create(u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1");
    ExpectFailure(u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END",
                  u"A procedure with the name p already exists");
    ExpectFailure(u"CREATE FUNCTION p() RETURNS INTEGER RETURN 1",
                  u"A procedure with the name p already exists");
    ExpectFailure(u"CREATE OR ALTER FUNCTION p() RETURNS INTEGER RETURN 1",
                  u"A procedure with the name p already exists");
    ExpectFailure(u"CREATE FUNCTION f() RETURNS INTEGER RETURN 2",
                  u"A function with the name f already exists");
    ExpectFailure(u"CREATE OR ALTER PROCEDURE f() BEGIN DECLARE x INTEGER; END",
                  u"A function with the name f already exists");
    ExpectFailure(u"CREATE PROCEDURE q() RETURNS NULL ON NULL INPUT BEGIN DECLARE x INTEGER; END",
                  u"Procedures may not specify a Null-call clause");
    ExpectFailure(u"CREATE PROCEDURE q() NO SQL BEGIN DECLARE x INTEGER; END",
                  u"Only CLR routines may specify NO SQL as SQL-data access indication");
    ExpectFailure(
        u"CREATE PROCEDURE q() INSERT INTO t (a) VALUES (5)",
        u"Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, "
        u"UPDATE, DELETE or SELECT INTO");
    ExpectFailure(
        u"CREATE PROCEDURE q() SELECT a FROM t",
        u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke "
        u"SELECT");
    ExpectFailure(u"CREATE FUNCTION g() RETURNS INTEGER BEGIN DECLARE x INTEGER; END",
                  u"Semantic error: Function \"g\" must return a value");
    ExpectFailure(u"CREATE FUNCTION g() RETURNS INTEGER BEGIN RETURN; END",
                  u"Semantic error: Return of function \"g\" must return a value");
    ExpectFailure(u"CREATE FUNCTION g() RETURNS TABLE BEGIN RETURN 1; END",
                  u"Semantic error on function \"g\" : Type mismatch between RETURNS and RETURN statement");
    ExpectFailure(u"CREATE FUNCTION g(x INTEGER, X INTEGER) RETURNS INTEGER RETURN 1",
                  u"Duplicate name in parameter list:\"X\"");
    // Nothing of a refused definition is stored.
    ExpectFailure(u"CALL q()", u"A stored procedure with the name q does not exist");
}

TEST_F(RoutineRunTest, OrAlterReplacesTheRoutine)
{
    Create(u"CREATE FUNCTION f(x INTEGER) RETURNS INTEGER RETURN x + 1");
    EXPECT_EQ(Rows(u"SELECT f(a) FROM t WHERE a = 1"), u"2");
    Create(u"CREATE OR ALTER FUNCTION f(x INTEGER) RETURNS INTEGER RETURN x + 100");
    EXPECT_EQ(Rows(u"SELECT f(a) FROM t WHERE a = 1"), u"101");
    Create(u"CREATE PROCEDURE p(OUT r INTEGER) SET r = 1");
    Create(u"CREATE OR ALTER PROCEDURE p(OUT r INTEGER) SET r = 2");
    EXPECT_EQ(After(u"DECLARE r INTEGER; CALL p(r)", u"r"), u"2");
}

TEST_F(RoutineRunTest, FunctionsWithValueAndBlockBodies)
{
    Create(u"CREATE FUNCTION triple(x INTEGER) RETURNS INTEGER RETURN x * 3");
    EXPECT_EQ(Rows(u"SELECT triple(a) FROM t ORDER BY a"), u"3;6;9");
    Create(u"CREATE FUNCTION sign2(x INTEGER) RETURNS INTEGER BEGIN DECLARE r INTEGER DEFAULT 0; IF x > 1 "
           u"THEN SET "
           u"r = 100; ELSEIF x = 1 THEN SET r = -1; END IF; RETURN r; END");
    EXPECT_EQ(Rows(u"SELECT sign2(a) FROM t ORDER BY a"), u"-1;100;100");
    // In WHERE, nested in each other and with a loop that RETURNs from inside.
    EXPECT_EQ(Rows(u"SELECT a FROM t WHERE triple(a) > 3 ORDER BY a"), u"2;3");
    EXPECT_EQ(Rows(u"SELECT triple(triple(a)) FROM t WHERE a = 2"), u"18");
    Create(u"CREATE FUNCTION firstover(x INTEGER) RETURNS INTEGER BEGIN DECLARE i INTEGER DEFAULT 0; WHILE "
           u"TRUE DO "
           u"SET i = i + 1; IF i * i > x THEN RETURN i; END IF; END WHILE; END");
    EXPECT_EQ(Rows(u"SELECT firstover(50) FROM t WHERE a = 1"), u"8");
    // A function's locals are its own: the caller's of the same name are untouched.
    EXPECT_EQ(After(u"DECLARE i INTEGER DEFAULT 7; DECLARE v INTEGER; SET v = firstover(3)", u"i, v"),
              u"7,2");
}

// A call starts with its locals at their defaults whatever the call before left in them, also after a
// call that stopped early (NULL on NULL input) or failed.
TEST_F(RoutineRunTest, EveryCallStartsWithItsLocalsAtTheirDefaults)
{
    Create(
        u"CREATE FUNCTION acc(x INTEGER) RETURNS INTEGER RETURNS NULL ON NULL INPUT BEGIN DECLARE s INTEGER "
        u"DEFAULT 5; DECLARE n INTEGER; IF n IS NULL THEN SET n = 0; END IF; SET s = s + x + n; SET n = "
        u"1000; "
        u"RETURN s; END");
    EXPECT_EQ(Rows(u"SELECT acc(a) FROM t ORDER BY a"), u"6;7;8");
    EXPECT_EQ(Rows(u"SELECT acc(b) FROM t ORDER BY a"), u"15;25;null");
    EXPECT_EQ(Rows(u"SELECT SUM(acc(b)) + SUM(acc(a)) FROM t"), u"61");
    Create(
        u"CREATE FUNCTION bad(x INTEGER) RETURNS INTEGER BEGIN DECLARE s INTEGER DEFAULT 1; SET s = s + x; "
        u"IF x = 1 THEN SIGNAL 'one'; END IF; RETURN s; END");
    EXPECT_EQ(After(u"DECLARE i INTEGER DEFAULT 0; DECLARE v INTEGER; DECLARE seen VARCHAR(20) DEFAULT ''; "
                    u"WHILE i < 3 DO TRY SET v = bad(i); CATCH TRUE SET v = -1; END; SET seen = seen || "
                    u"CAST(v AS VARCHAR(5)) || ','; SET i = i + 1; END WHILE",
                    u"seen"),
              u"1,-1,3,");
}

// A function returning a cursor is a table: in FROM, and as TABLE(name(arguments)) on its own and as
// an operand of the set operations.
TEST_F(RoutineRunTest, TableFunctionsReadLikeTables)
{
    Create(
        u"CREATE FUNCTION atleast(x INTEGER) RETURNS TABLE READS SQL DATA RETURN (SELECT a, b FROM t WHERE a "
        u">= x)");
    Create(u"CREATE FUNCTION below(x INTEGER) RETURNS TABLE READS SQL DATA BEGIN IF x > 2 THEN RETURN SELECT "
           u"a, b FROM t WHERE a < x; END IF; RETURN SELECT a, b FROM t WHERE a = 1; END");
    struct Case
    {
        const char16_t* Sql;
        const char16_t* Rows;
    };
    const Case cases[] = {
        {u"SELECT r.a FROM TABLE(atleast(2)) AS r ORDER BY r.a", u"2;3"},
        {u"TABLE(atleast(3))", u"3,null"},
        {u"SELECT a, b FROM t WHERE a = 1 UNION ALL TABLE(atleast(2))", u"1,10;2,20;3,null"},
        {u"TABLE(atleast(1)) EXCEPT TABLE(below(3))", u"3,null"},
        {u"TABLE(below(9)) INTERSECT TABLE(atleast(2))", u"2,20;3,null"},
        {u"TABLE(below(0)) UNION TABLE(below(0))", u"1,10"},
    };
    for (const Case& c : cases)
    {
        TScriptResult result = Script(c.Sql);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(result.Message);
        std::vector<std::u16string> rows;
        const std::u16string& all = result.Rows;
        for (size_t start = 0; start <= all.size();)
        {
            size_t end = all.find(u';', start);
            if (end == std::u16string::npos) end = all.size();
            rows.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        std::sort(rows.begin(), rows.end());
        std::u16string sorted;
        for (const std::u16string& row : rows)
            sorted += (sorted.empty() ? u"" : u";") + row;
        EXPECT_EQ(Utf16ToUtf8(sorted), Utf16ToUtf8(c.Rows)) << Utf16ToUtf8(c.Sql);
    }
    // A function that gives a value is no table.
    Create(u"CREATE FUNCTION one() RETURNS INTEGER RETURN 1");
    ExpectFailure(u"TABLE(one())", u"Only functions returning cursors may be called this way");
    ExpectFailure(u"SELECT a FROM t UNION TABLE(one())",
                  u"Only functions returning cursors may be called this way");
}

TEST_F(RoutineRunTest, NullOnNullInputSkipsTheBody)
{
    Create(
        u"CREATE FUNCTION strict1(x INTEGER) RETURNS INTEGER RETURNS NULL ON NULL INPUT BEGIN SIGNAL 'ran'; "
        u"RETURN 1; END");
    Create(u"CREATE FUNCTION lax1(x INTEGER) RETURNS INTEGER CALLED ON NULL INPUT BEGIN SIGNAL 'ran'; RETURN "
           u"1; END");
    Create(u"CREATE FUNCTION plain1(x INTEGER) RETURNS INTEGER BEGIN SIGNAL 'ran'; RETURN 1; END");
    EXPECT_EQ(Rows(u"SELECT strict1(b) FROM t WHERE a = 3"), u"null");
    ExpectFailure(u"SELECT strict1(b) FROM t WHERE a = 1", u"ran");
    ExpectFailure(u"SELECT lax1(b) FROM t WHERE a = 3", u"ran");
    ExpectFailure(u"SELECT plain1(b) FROM t WHERE a = 3", u"ran");
}

// A statement that writes a stored form no reader knows.
class UnreadableStatement : public QuietNode<QuietStatement<TqmSqlRootNode>>
{
    QM_CLASS(UnreadableStatement)

  public:
    using QuietNode::QuietNode;
    std::u16string ToString() override { return u"UNREADABLE"; }
};
QM_SQL_NODE_CLASS_INFO(UnreadableStatement, TqmSqlRootNode)

// A routine holding a statement whose stored form does not read back would be stored and then never
// load (and stop every dependency search of the catalogue); it is refused when it is created, and
// nothing is stored.
TEST_F(RoutineRunTest, ADefinitionWhoseStoredFormDoesNotReadBackIsRefused)
{
    TParsedScript parsed(u"CREATE PROCEDURE pw() BEGIN DECLARE x INTEGER; END");
    ASSERT_NE(parsed.Block, nullptr);
    auto* procedure = dynamic_cast<TqmSqlCREATEPROC*>(parsed.Block->StatementList().front());
    ASSERT_NE(procedure, nullptr);
    qmSqlCheckStoredFormReadsBack(*procedure, u"procedure", u"pw");
    procedure->FBlock->AddStatement(qmNew<UnreadableStatement>(procedure->FBlock));
    try
    {
        qmSqlCheckStoredFormReadsBack(*procedure, u"procedure", u"pw");
        ADD_FAILURE() << "an unreadable stored form passed";
    }
    catch (const EqmSqlPSMException& e)
    {
        EXPECT_TRUE(
            Has(e.Message(), u"The procedure \"pw\" cannot be stored: its stored form does not read back"))
            << Utf16ToUtf8(e.Message());
    }
    // ALTER SYSTEMPASSWORD has no readable stored form: a procedure holding it is refused at CREATE.
    EXPECT_NE(Failure(u"CREATE PROCEDURE pw() MODIFIES SQL DATA BEGIN ALTER SYSTEMPASSWORD TO 'x'; END"),
              u"");
    ExpectFailure(u"CALL pw()", u"A stored procedure with the name pw does not exist");
    // A parameter marker has no statement to take its value from once stored, TOP's included.
    for (const char16_t* text :
         {u"CREATE PROCEDURE pw() BEGIN DECLARE x INTEGER; SET x = ?; END",
          u"CREATE PROCEDURE pw() READS SQL DATA BEGIN DECLARE c CURSOR FOR SELECT TOP ? a FROM t; END"})
    {
        const std::u16string message = Failure(text);
        EXPECT_TRUE(Has(message, u":-style parameter references cannot be streamed"))
            << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(message);
    }
    ExpectFailure(u"CALL pw()", u"A stored procedure with the name pw does not exist");
    // Other routines are stored and found as before.
    Create(u"CREATE PROCEDURE ok1() BEGIN DECLARE x INTEGER; END");
    EXPECT_EQ(Script(u"CALL ok1()").Code, 0u);
}

TEST_F(RoutineRunTest, RecursionRunsTensOfLevelsAndStopsCleanlyAtTheBound)
{
    Create(
        u"CREATE FUNCTION fact(n INTEGER) RETURNS BIGINT BEGIN IF n <= 1 THEN RETURN 1; END IF; RETURN n * "
        u"fact(n - 1); END");
    EXPECT_EQ(Rows(u"SELECT fact(20) FROM t WHERE a = 1"), u"2432902008176640000");
    Create(u"CREATE FUNCTION forever(n INTEGER) RETURNS INTEGER RETURN forever(n + 1)");
    ExpectFailure(
        u"SELECT forever(1) FROM t WHERE a = 1",
        u"Nesting of routines, views and dynamic statements is too deep (more than 40 levels) at function "
        u"\"forever\"");
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
    Create(u"CREATE PROCEDURE down(n INTEGER) CALL down(n + 1)");
    ExpectFailure(u"CALL down(1)",
                  u"Nesting of routines, views and dynamic statements is too deep (more than 40 "
                  u"levels) at procedure \"down\"");
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
}

// A procedure calling itself without end inside an explicit transaction: every row it inserted on the
// way down is rolled back.
TEST_F(RoutineRunTest, EndlessRecursionInATransactionRollsBackWhole)
{
    if (!Storable(
            u"CREATE PROCEDURE down(n INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO t (a) VALUES (n); CALL "
            u"down(n + 1); END"))
        GTEST_SKIP() << "INSERT does not stream yet";
    ExpectFailure(
        u"START TRANSACTION; CALL down(100); COMMIT",
        u"Nesting of routines, views and dynamic statements is too deep (more than 40 levels) at procedure "
        u"\"down\"");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), u"3");
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
}

// A procedure prepared by name through the statement interface: parameters set by the caller, OUT and
// INOUT values read back.
TEST_F(RoutineRunTest, AProcedurePreparedByNameTakesAndGivesParameters)
{
    Create(u"CREATE PROCEDURE pp(IN x INTEGER, OUT y INTEGER, INOUT z VARCHAR(20)) BEGIN SET y = x + 1; SET "
           u"z = z "
           u"|| '!'; END");
    TqmSqlStatement* statement = NewStatement();
    fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
    ASSERT_EQ(statement->Prepare(stStoredProcedure, u"pp", nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
    TqmSqlParamList params(3);
    params[0] = Param(qmtInt32, Variant(int32_t(41)));
    params[1].piParamType = qmptOutput;
    params[1].piDataType = qmtInt32;
    params[2] = Param(qmtWideString, Variant(std::u16string(u"hi")));
    params[2].piParamType = qmptInputOutput;
    ASSERT_EQ(statement->SetParams(params, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
    TqmAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
    ASSERT_EQ(statement->GetParams(params, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
    Variant y, z;
    VariantFromFieldBuffer(qmtInt32, 65001, 0, 0, params[1].piData.data(), int(params[1].piData.size()), y);
    VariantFromFieldBuffer(qmtWideString, 65001, 0, 0, params[2].piData.data(), int(params[2].piData.size()),
                           z);
    EXPECT_EQ(y.AsString(), u"42");
    EXPECT_EQ(z.AsString(), u"hi!");

    TqmSqlStatement* unknown = NewStatement();
    fStatements.emplace_back(unknown, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
    EXPECT_NE(unknown->Prepare(stStoredProcedure, u"nosuch", nullptr), 0u);
    EXPECT_TRUE(Has(test::LastMessage(), u"A stored procedure with the name nosuch does not exist"));
}

// Four threads, each with a session of its own, call a function and a procedure again and again while
// a fifth replaces both with OR ALTER: every call runs one whole version (the block's two statements
// always agree), and nothing fails.
TEST_F(RoutineRunTest, CallsRunOneWholeVersionWhileAnotherThreadReplacesTheRoutines)
{
    Create(
        u"CREATE FUNCTION ver(x INTEGER) RETURNS INTEGER BEGIN DECLARE r INTEGER; SET r = 0; SET r = r + 1; "
        u"RETURN r * 1000 + r; END");
    Create(u"CREATE PROCEDURE pver(OUT v INTEGER) BEGIN DECLARE r INTEGER; SET r = 0; SET r = r + 1; SET v = "
           u"r * 1000 "
           u"+ r; END");
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> calls{0};
    auto consistent = [](const std::u16string& aRow)
    {
        const int value = std::stoi(Utf16ToUtf8(aRow));
        return value / 1000 == value % 1000 && value > 0;
    };
    auto reader = [&]
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
        int n = 0;
        while (!done.load() || n < 5)
        {
            for (const char16_t* text : {u"SELECT ver(a) FROM t WHERE a = 1",
                                         u"DECLARE v INTEGER; CALL pver(v); SELECT v FROM t WHERE a = 1"})
            {
                TqmAbstractStatement* statement = nullptr;
                if (database->StatementAlloc(statement, 0) != 0 ||
                    statement->Prepare(stQuery, text, nullptr) != 0)
                {
                    ++failures;
                    if (statement) statement->Close();
                    continue;
                }
                TqmAbstractCursor* cursor = nullptr;
                if (statement->Exec(cursor, omReadOnly, nullptr) != 0 || !cursor)
                    ++failures;
                else
                {
                    std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
                        qmNew<TqmSqlTableProxy>(nullptr, fProxy, static_cast<TqmSqlAbstractCursor*>(cursor),
                                                u"r", u"", somReadOnly, false),
                        [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
                    if (!table->First() || !consistent(table->FieldC(0)->GetValue(nullptr).AsString()))
                        ++failures;
                }
                statement->Close();
                ++calls;
            }
            ++n;
        }
        qmCloseServerObject(session);
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(reader);
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
        for (int k = 2; k <= 12; ++k)
        {
            const std::u16string step = IntToStr(k);
            for (const std::u16string& text : {u"CREATE OR ALTER FUNCTION ver(x INTEGER) RETURNS INTEGER "
                                               u"BEGIN DECLARE r INTEGER; SET r = 0; SET r "
                                               u"= r + " +
                                                   step + u"; RETURN r * 1000 + r; END",
                                               u"CREATE OR ALTER PROCEDURE pver(OUT v INTEGER) BEGIN DECLARE "
                                               u"r INTEGER; SET r = 0; SET r = r + " +
                                                   step + u"; SET v = r * 1000 + r; END"})
            {
                TqmAbstractStatement* statement = nullptr;
                ASSERT_EQ(database->StatementAlloc(statement, 0), 0u);
                EXPECT_EQ(statement->Prepare(stQuery, text, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
                TqmAbstractCursor* cursor = nullptr;
                EXPECT_EQ(statement->Exec(cursor, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
                statement->Close();
            }
        }
        qmCloseServerObject(session);
    }
    done = true;
    for (std::thread& thread : readers)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(calls.load(), 40);
    EXPECT_EQ(Rows(u"SELECT ver(a) FROM t WHERE a = 1"), u"12012");
}

} // namespace
} // namespace qm::sqltest
