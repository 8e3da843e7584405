// Procedural scripts run through the statement interface: locals and their defaults, SET with its
// refusals, IF, WHILE, REPEAT, BREAK, CONTINUE and RETURN over the execution scopes, LOG, cursors
// with every FETCH position and @@FETCH_STATUS, ASSERT TABLE, SIGNAL, TRY with ERROR_CODE and
// ERROR_MESSAGE, EXECUTE IMMEDIATE with locals of its own, and the bound on nested dynamic statements.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlPSMNesting.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

// t holds the rows a = 1, 2, 3 with b = 10, 20, NULL.
class PSMRunTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, NULL)").Code, 0u);
    }
    // The value of aExpr after aScript, read through a SELECT of the row a = 1.
    std::u16string After(const std::u16string& aScript, const std::u16string& aExpr)
    {
        return Rows(aScript + u"; SELECT " + aExpr + u" FROM t WHERE a = 1");
    }
};

TEST_F(PSMRunTest, LocalsTakeTheirDefaultsWhenTheRunStartsAndSetChangesThem)
{
    EXPECT_EQ(After(u"DECLARE x INTEGER DEFAULT 5", u"x"), u"5");
    EXPECT_EQ(After(u"DECLARE x, y INTEGER DEFAULT 2; SET y = x + 1", u"x, y"), u"2,3");
    // The default is there before the DECLARE is reached.
    EXPECT_EQ(After(u"DECLARE y INTEGER; SET y = x; DECLARE x INTEGER DEFAULT 7", u"y"), u"7");
    EXPECT_EQ(After(u"DECLARE x INTEGER DEFAULT 4; SET x = NULL", u"x"), u"null");
    EXPECT_EQ(After(u"DECLARE x INTEGER DEFAULT 4; SET x = 9; SET x = DEFAULT", u"x"), u"4");
    EXPECT_EQ(After(u"DECLARE s VARCHAR(5); SET s = 'abc'", u"s"), u"abc");
}

TEST_F(PSMRunTest, SetRefusesWhatItCannotAssign)
{
    EXPECT_NE(Failure(u"DECLARE x INTEGER; SET y = 1").find(u"Could not resolve \"y\""),
              std::u16string::npos);
    // A text too long for its local fails and leaves the old value.
    EXPECT_NE(Failure(u"DECLARE s VARCHAR(3); SET s = 'abcdef'"), u"");
    EXPECT_EQ(After(u"DECLARE s VARCHAR(3); SET s = 'ab'; TRY SET s = 'abcdef'; CATCH TRUE END", u"s"),
              u"ab");
    EXPECT_NE(
        Failure(u"DECLARE d TIMESTAMP; SET d = TIME '10:00:00'")
            .find(u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP"),
        std::u16string::npos);
}

TEST_F(PSMRunTest, IfRunsTheFirstBranchWhoseConditionHolds)
{
    struct Case
    {
        const char16_t* X;
        const char16_t* Result;
    };
    for (const Case& c :
         {Case{u"1", u"one"}, Case{u"2", u"two"}, Case{u"3", u"other"}, Case{u"NULL", u"other"}})
        EXPECT_EQ(After(std::u16string(u"DECLARE x INTEGER; DECLARE r VARCHAR(10); SET x = ") + c.X +
                            u"; IF x = 1 THEN SET r = 'one'; ELSEIF x = 2 THEN SET r = 'two'; ELSE SET r = "
                            u"'other'; END IF",
                        u"r"),
                  c.Result);
    EXPECT_EQ(After(u"DECLARE r INTEGER DEFAULT 0; DECLARE c BOOLEAN; IF c THEN SET r = 1; END IF", u"r"),
              u"0");
}

TEST_F(PSMRunTest, LoopsBreakAndContinue)
{
    EXPECT_EQ(After(u"DECLARE i, s INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; SET s = s + i; END WHILE",
                    u"i, s"),
              u"5,15");
    // A NULL condition never runs the body of WHILE; REPEAT runs once and repeats while it is not true.
    EXPECT_EQ(
        After(u"DECLARE n INTEGER DEFAULT 0; DECLARE c BOOLEAN; WHILE c DO SET n = n + 1; END WHILE", u"n"),
        u"0");
    EXPECT_EQ(After(u"DECLARE n INTEGER DEFAULT 0; REPEAT SET n = n + 1; UNTIL n >= 3 END REPEAT", u"n"),
              u"3");
    EXPECT_EQ(
        After(u"DECLARE n INTEGER DEFAULT 0; DECLARE c BOOLEAN; REPEAT SET n = n + 1; IF n = 4 THEN SET c "
              u"= TRUE; END IF; UNTIL c END REPEAT",
              u"n"),
        u"4");
    // BREAK inside an IF inside the loop ends it; CONTINUE skips the rest of the pass.
    EXPECT_EQ(After(u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; IF i = 3 THEN LEAVE; END IF; "
                    u"END WHILE",
                    u"i"),
              u"3");
    EXPECT_EQ(
        After(u"DECLARE i, s INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; IF i = 2 THEN ITERATE; END "
              u"IF; SET s = s + i; END WHILE",
              u"s"),
        u"13");
    // BREAK leaves only the innermost loop.
    EXPECT_EQ(
        After(u"DECLARE i, j, n INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; SET j = 0; WHILE TRUE DO "
              u"SET j = j + 1; SET n = n + 1; IF j = 2 THEN LEAVE; END IF; END WHILE; END WHILE",
              u"n"),
        u"6");
    EXPECT_NE(Failure(u"BEGIN LEAVE; END").find(u"BREAK may not appear outside loops"), std::u16string::npos);
    EXPECT_NE(Failure(u"BEGIN ITERATE; END").find(u"CONTINUE may not appear outside loops"),
              std::u16string::npos);
}

TEST_F(PSMRunTest, ReturnEndsTheBlockItRunsIn)
{
    // RETURN leaves the whole main block, from inside a loop too.
    EXPECT_EQ(
        After(u"DECLARE i INTEGER DEFAULT 0; BEGIN WHILE TRUE DO SET i = i + 1; IF i = 2 THEN RETURN; END "
              u"IF; END WHILE; SET i = 100; END",
              u"i"),
        u"2");
    // With a value outside a function there is no local to take it.
    EXPECT_NE(Failure(u"BEGIN RETURN 1; END").find(u"local variable $$RESULT$$ not found"),
              std::u16string::npos);
    EXPECT_NE(Failure(u"BEGIN TRY RETURN; CATCH FALSE END; END")
                  .find(u"Calling RETURN from within a TRY..CATCH..END block is not supported"),
              std::u16string::npos);
}

TEST_F(PSMRunTest, LogWritesItsValuesOnlyWhenTheScriptLogs)
{
    TScriptResult logged = Script(u"#L+\r\nLOGMESSAGE(1, NULL, 'x')");
    ASSERT_EQ(logged.Code, 0u) << Utf16ToUtf8(logged.Message);
    EXPECT_NE(logged.Reply.find("1, <null>, x"), std::string::npos);
    // Without logging the values are not evaluated: an unknown name would fail.
    TScriptResult quiet = Script(u"LOGMESSAGE(1 / 0)");
    EXPECT_EQ(quiet.Code, 0u) << Utf16ToUtf8(quiet.Message);
}

// Each FETCH runs on a cursor over t's rows ordered by a, after the steps given; the result is the
// status and the targets (x, y start as -1).
TEST_F(PSMRunTest, FetchReachesEveryPositionAndReportsItsStatus)
{
    struct Case
    {
        const char16_t* Steps;
        const char16_t* Result;
    };
    const Case cases[] = {
        {u"FETCH NEXT FROM c INTO x, y", u"0,1,10"},
        {u"FETCH NEXT FROM c INTO x; FETCH NEXT FROM c INTO x, y", u"0,2,20"},
        {u"FETCH PRIOR FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH CURRENT FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH LAST FROM c INTO x, y", u"0,3,null"},
        {u"FETCH LAST FROM c INTO x; FETCH PRIOR FROM c INTO x, y", u"0,2,20"},
        {u"FETCH FIRST FROM c INTO x; FETCH CURRENT FROM c INTO x, y", u"0,1,10"},
        {u"FETCH ABSOLUTE -1 FROM c INTO x, y", u"0,3,null"},
        {u"FETCH ABSOLUTE 2 FROM c INTO x, y", u"0,2,20"},
        {u"FETCH ABSOLUTE 0 FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH ABSOLUTE 4 FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH ABSOLUTE -4 FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH RELATIVE 2 FROM c INTO x, y", u"0,2,20"},
        {u"FETCH FIRST FROM c INTO x; FETCH RELATIVE 0 FROM c INTO x, y", u"0,1,10"},
        {u"FETCH FIRST FROM c INTO x; FETCH RELATIVE -1 FROM c INTO x, y", u"1,1,-1"},
        {u"FETCH LAST FROM c INTO x; FETCH RELATIVE -2 FROM c INTO x, y", u"0,1,10"},
        {u"FETCH RELATIVE 0 FROM c INTO x, y", u"1,-1,-1"},
        // The most negative and most positive 64-bit counts run off the rows without overflow.
        {u"FETCH ABSOLUTE m FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH LAST FROM c INTO x; FETCH RELATIVE m FROM c INTO x, y", u"1,3,-1"},
        {u"FETCH ABSOLUTE 9223372036854775807 FROM c INTO x, y", u"1,-1,-1"},
        {u"FETCH RELATIVE 9223372036854775807 FROM c INTO x, y", u"1,-1,-1"},
        // Past the end the status is 1 and stays 1; the targets keep their values.
        {u"FETCH LAST FROM c INTO x, y; FETCH NEXT FROM c INTO x, y; FETCH NEXT FROM c INTO x, y",
         u"1,3,null"},
        // Fewer targets than columns fill the first ones.
        {u"FETCH NEXT FROM c INTO y", u"0,-1,1"},
        // Reopening takes the result again; CLOSE leaves -1.
        {u"FETCH LAST FROM c INTO x; CLOSE c; OPEN c; FETCH NEXT FROM c INTO x, y", u"0,1,10"},
        {u"CLOSE c; OPEN c; CLOSE c", u"-1,-1,-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            After(std::u16string(u"DECLARE x, y BIGINT DEFAULT -1; DECLARE m BIGINT DEFAULT "
                                 u"-9223372036854775807; DECLARE c CURSOR FOR SELECT a, b FROM t ORDER BY "
                                 u"a; SET m = m - 1; OPEN c; ") +
                      c.Steps,
                  u"@@FETCH_STATUS, x, y"),
            c.Result)
            << Utf16ToUtf8(c.Steps);
}

TEST_F(PSMRunTest, AFetchLoopVisitsEveryRowOnce)
{
    EXPECT_EQ(
        After(u"DECLARE x, n, s INTEGER DEFAULT 0; DECLARE c CURSOR FOR SELECT a FROM t; OPEN c; FETCH "
              u"FIRST FROM c INTO x; WHILE @@FETCH_STATUS = 0 DO SET n = n + 1; SET s = s + x; FETCH NEXT "
              u"FROM c INTO x; END WHILE; CLOSE c",
              u"n, s"),
        u"3,6");
    EXPECT_EQ(
        After(u"DECLARE x INTEGER; DECLARE c CURSOR FOR SELECT a FROM t WHERE a > 5; OPEN c; FETCH NEXT "
              u"FROM c INTO x; FETCH NEXT FROM c INTO x",
              u"@@FETCH_STATUS, x"),
        u"1,null");
    // A row inserted between two OPENs is seen by the second.
    EXPECT_EQ(
        After(u"DECLARE x INTEGER DEFAULT 0; DECLARE c CURSOR FOR SELECT a FROM t ORDER BY a; OPEN c; CLOSE "
              u"c; INSERT INTO t (a) VALUES (4); OPEN c; FETCH LAST FROM c INTO x; CLOSE c",
              u"x"),
        u"4");
}

TEST_F(PSMRunTest, CursorStatementsRefuseWhatDoesNotFit)
{
    const std::u16string declare = u"DECLARE x INTEGER; DECLARE c CURSOR FOR SELECT a, b FROM t; ";
    struct Case
    {
        std::u16string Steps;
        const char16_t* Message;
    };
    const Case cases[] = {
        {u"OPEN d", u"Cursor d is not defined"},
        {u"OPEN x", u"Cursor variable expected in line 1: x"},
        {u"OPEN c; OPEN c", u"Cursor is already open"},
        {u"CLOSE c", u"Cursor is already closed"},
        {u"OPEN c; CLOSE c; CLOSE c", u"Cursor is already closed"},
        {u"FETCH NEXT FROM c INTO x", u"Cursor is not open"},
        {u"OPEN c; FETCH ABSOLUTE 1.5 FROM c INTO x", u"Integer expression as argument to FETCH ABSOLUTE"},
        {u"OPEN c; FETCH RELATIVE 'a' FROM c INTO x", u"Integer expression as argument to FETCH RELATIVE"},
        {u"OPEN c; FETCH NEXT FROM c INTO x, x, x",
         u"Too many fields specified in FETCH (more than source cursor has)"},
        {u"OPEN c; FETCH NEXT FROM c INTO z", u"local variable z not found"},
    };
    for (const Case& c : cases)
    {
        const std::u16string message = Failure(declare + c.Steps);
        EXPECT_NE(message.find(c.Message), std::u16string::npos)
            << Utf16ToUtf8(c.Steps) << ": " << Utf16ToUtf8(message);
    }
}

TEST_F(PSMRunTest, TryRecordsTheErrorAndRunsTheFirstHandlerThatHolds)
{
    // ERROR_MESSAGE of a SIGNAL is the signalled text alone.
    EXPECT_EQ(
        After(u"DECLARE m VARCHAR(40); DECLARE k INTEGER; TRY SIGNAL 'x' || 'y'; CATCH ERROR_CODE = 15507 "
              u"SET m = ERROR_MESSAGE; SET k = ERROR_CODE; END",
              u"m, k"),
        u"xy,15507");
    // The handlers are tried in order; the first that holds runs, the others do not.
    EXPECT_EQ(
        After(u"DECLARE r INTEGER DEFAULT 0; TRY SIGNAL 'a'; CATCH ERROR_CODE = 1 SET r = 1; CATCH TRUE SET "
              u"r = r + 2; CATCH TRUE SET r = r + 4; END",
              u"r"),
        u"2");
    // A phrase that holds without a handler ends the TRY with success; statements after the failing one
    // do not run.
    EXPECT_EQ(After(u"DECLARE r INTEGER DEFAULT 0; TRY SIGNAL 'a'; SET r = 5; CATCH TRUE END", u"r"), u"0");
    // Nothing holds: the error goes on, and ERROR_CODE keeps it for an outer handler.
    EXPECT_EQ(
        After(u"DECLARE k INTEGER; TRY TRY SIGNAL 'inner'; CATCH FALSE END; CATCH TRUE SET k = ERROR_CODE; "
              u"END",
              u"k"),
        u"15507");
    EXPECT_NE(Failure(u"TRY SIGNAL 'gone'; CATCH FALSE END").find(u"gone"), std::u16string::npos);
    // A failure of the engine is caught with its code (a key violation).
    EXPECT_EQ(
        After(u"DECLARE k INTEGER; TRY INSERT INTO t (a) VALUES (1); CATCH TRUE SET k = ERROR_CODE; END",
              u"k"),
        u"9729");
    EXPECT_NE(Failure(u"TRY SIGNAL 'a'; CATCH 1 END").find(u"CATCH phrases must be Boolean expressions"),
              std::u16string::npos);
    // A loop around a TRY is left by a BREAK inside it.
    EXPECT_EQ(
        After(u"DECLARE i INTEGER DEFAULT 0; WHILE i < 10 DO SET i = i + 1; TRY IF i = 3 THEN LEAVE; END "
              u"IF; CATCH TRUE END; END WHILE",
              u"i"),
        u"3");
}

TEST_F(PSMRunTest, SignalRaisesItsText)
{
    TScriptResult result = Script(u"SIGNAL 'Stock too low: ' || CAST(3 AS VARCHAR(5))");
    EXPECT_EQ(result.Code, 15507u);
    EXPECT_NE(result.Message.find(u"Stock too low: 3"), std::u16string::npos) << Utf16ToUtf8(result.Message);
}

class AssertTableTest : public PSMRunTest
{
  protected:
    void SetUp() override
    {
        PSMRunTest::SetUp();
        BuildT(u"u");
    }
};

TEST_F(AssertTableTest, ComparesTablesRowByRow)
{
    TRun filled = Exec(u"INSERT INTO u (id, a, b) VALUES (3, 3, NULL), (2, 2, 20), (1, 1, 10)");
    ASSERT_EQ(filled.Code, 0u) << Utf16ToUtf8(filled.Message);
    for (const char16_t* form : {u"ASSERT TABLE u = TABLE t", u"ASSERT TABLE t = TABLE u IGNORE ORDER"})
        EXPECT_EQ(Script(form).Code, 0u) << Utf16ToUtf8(form);
    ASSERT_EQ(Exec(u"UPDATE u SET a = 5 WHERE a = 2").Code, 0u);
    std::u16string message = Failure(u"ASSERT TABLE t = TABLE u");
    EXPECT_NE(message.find(u"Value of field 1 (a) differs in row 2 (2 vs 5)"), std::u16string::npos)
        << Utf16ToUtf8(message);
    ASSERT_EQ(Exec(u"UPDATE u SET a = 2 WHERE a = 5").Code, 0u);
    // NULL against a value is a difference shown as "<null>".
    ASSERT_EQ(Exec(u"UPDATE u SET b = 0 WHERE a = 3").Code, 0u);
    message = Failure(u"ASSERT TABLE t = TABLE u IGNORE ORDER");
    EXPECT_NE(message.find(u"(<null> vs 0)"), std::u16string::npos) << Utf16ToUtf8(message);
    ASSERT_EQ(Exec(u"UPDATE u SET b = NULL WHERE a = 3").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO u (id, a) VALUES (4, 4)").Code, 0u);
    for (const char16_t* form : {u"ASSERT TABLE t = TABLE u", u"ASSERT TABLE t = TABLE u IGNORE ORDER"})
    {
        message = Failure(form);
        EXPECT_NE(message.find(u"Number of rows differ. Table t has 3 rows whereas table u has 4 rows"),
                  std::u16string::npos)
            << Utf16ToUtf8(message);
    }
    EXPECT_NE(Failure(u"ASSERT TABLE t = TABLE nosuch").find(u"nosuch"), std::u16string::npos);
}

TEST_F(PSMRunTest, ExecuteImmediateRunsItsTextWithLocalsOfItsOwn)
{
    // The text declares, sets and returns its own local; its result reaches the caller.
    EXPECT_EQ(
        Rows(u"EXECUTE IMMEDIATE 'DECLARE z INTEGER DEFAULT 3; SET z = z * 2; SELECT z, a FROM t WHERE a "
             u"= 2'"),
        u"6,2");
    // The text is computed at run time and changes the table.
    EXPECT_EQ(
        Rows(u"DECLARE v INTEGER DEFAULT 8; EXECUTE IMMEDIATE 'INSERT INTO t (a, b) VALUES (' || CAST(v AS "
             u"VARCHAR(5)) || ', 80)'; SELECT b FROM t WHERE a = 8"),
        u"80");
    // The caller's locals are not seen.
    EXPECT_NE(Failure(u"DECLARE v INTEGER DEFAULT 8; EXECUTE IMMEDIATE 'SELECT v FROM t'"), u"");
    EXPECT_NE(Failure(u"EXECUTE IMMEDIATE '   '").find(u"EXECUTE IMMEDIATE: Query argument is empty "),
              std::u16string::npos);
    EXPECT_NE(Failure(u"EXECUTE IMMEDIATE 1")
                  .find(u"Expression passed to EXECUTE IMMEDIATE must be of one of the character types"),
              std::u16string::npos);
    EXPECT_NE(Failure(u"EXECUTE IMMEDIATE 'SELECT FROM'").find(u"Syntax error at line 1 pos"),
              std::u16string::npos);
}

// Each level reads the same text from the table and runs it again: without a bound it would run until
// the stack breaks.
TEST_F(PSMRunTest, DynamicStatementsNestedWithoutEndStopAtTheBound)
{
    BuildT(u"q");
    ASSERT_EQ(
        Exec(u"INSERT INTO q (a, memo) VALUES (1, 'EXECUTE IMMEDIATE (SELECT CAST(memo AS VARCHAR(200)) FROM "
             u"q)')")
            .Code,
        0u);
    const std::u16string message = Failure(u"EXECUTE IMMEDIATE (SELECT CAST(memo AS VARCHAR(200)) FROM q)");
    EXPECT_NE(message.find(
                  u"Nesting of routines, views and dynamic statements is too deep (more than 40 levels) at "
                  u"EXECUTE IMMEDIATE"),
              std::u16string::npos)
        << Utf16ToUtf8(message);
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
    // A TRY at every level does not get it past the bound either.
    ASSERT_EQ(
        Exec(u"UPDATE q SET memo = 'TRY EXECUTE IMMEDIATE (SELECT CAST(memo AS VARCHAR(200)) FROM q); CATCH "
             u"FALSE END'")
            .Code,
        0u);
    EXPECT_NE(Failure(u"EXECUTE IMMEDIATE (SELECT CAST(memo AS VARCHAR(200)) FROM q)").find(u"too deep"),
              std::u16string::npos);
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
}

} // namespace
} // namespace qm::sqltest
