// The named built-in functions: every function on edge inputs (NULL, empty text, the integer limits,
// NaN and infinities, dates before 1900, Japanese text), the state they read from the context and the
// session, their result sizes, and their registration.

#include "SqlEvalTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlFunctions.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qm::sqltest
{
namespace
{

using SqlFunctionsTest = SqlEvalTest;

// Each row pairs an expression with its printed outcome: the value, the kind of variant holding it
// and the declared SQL type, or the class and message of the error raised. The two types are
// checked side by side because they need not agree: CEILING(2.1) gives an Integer variant but is
// declared qmtDouble, and MOD(NULL, 2) is a Null variant declared qmtInt32. Bare names such as i,
// cur, big, small, nan, w and jw are values supplied by the harness. A change to either type
// breaks a row even when the value stays the same.
TEST_F(SqlFunctionsTest, EdgeInputs)
{
    // ROUND moves ties away from zero (2.5 to 3, -2.5 to -3), BROUND to the even neighbour (2.5 to
    // 2, 3.5 to 4). NCHR also goes to even, so 65.5 and 66.5 both give code 66. MOD rounds its
    // operands first, so 7.6 counts as 8 and leaves 0, and its sign follows the dividend. CEILING
    // tests the range on its argument: -2147483648.5 raises although the rounded result would fit.
    // TOSTRINGLEN counts UTF-16 units but never leaves half a pair: three units of two emoji, each
    // two units long, keep one emoji.
    ExpectOutcomes({
        {u"ABS(-5)", "5 Int64 qmtInt32"},
        {u"ABS(i)", "42 Int64 qmtInt32"},
        {u"ABS(-2.5)", "2.5 Double qmtDouble"},
        {u"ABS(cur)", "12.3456 Currency qmtCurrency"},
        {u"ABS(curmin)", "error: EOverflow: Floating point overflow"},
        {u"ABS(small)", "error: EVariantOverflowError: Variant overflow"},
        {u"ABS(big)", "9223372036854775807 Int64 qmtInt64"},
        {u"ABS('x')",
         "error: EqmInternalSQLException: The ABS function only accepts numeric argument values"},
        {u"ABS(NULL)", "NULL Null qmtBoolean"},
        {u"ABS(12345678901234567890.5)", "12345678901234567890.5 FMTBcd qmtFmtBCD"},
        {u"ABS(-12345678901234567890.5)", "12345678901234567890.5 FMTBcd qmtFmtBCD"},
        {u"ABS(nan)", "NaN Double qmtDouble"},
        {u"ABS(-inf)", "INF Double qmtDouble"},
        {u"ATAN(1)", "0.78539816339744828 Double qmtDouble"},
        {u"ATAN('x')",
         "error: EqmInternalSQLException: The ARCTAN function only accepts numeric argument values"},
        {u"ATAN2(1, 0)", "1.5707963267948966 Double qmtDouble"},
        {u"ATN2(1, 0)", "1.5707963267948966 Double qmtDouble"},
        {u"ATAN2(NULL, 1)", "NULL Null qmtDouble"},
        {u"ATAN2(1, NULL)", "NULL Null qmtDouble"},
        {u"CEILING(2.1)", "3 Integer qmtDouble"},
        {u"CEILING(-2.1)", "-2 Integer qmtDouble"},
        {u"CEILING(3e9)", "error: EqmInternalSQLException: The CEILING function only accepts argument values "
                          "in the INTEGER range"},
        {u"CEILING(-2147483648)", "-2147483648 Integer qmtInt64"},
        {u"CEILING(2147483647)", "2147483647 Integer qmtInt32"},
        {u"CEILING(2147483647.5)", "error: EqmInternalSQLException: The CEILING function only accepts "
                                   "argument values in the INTEGER range"},
        {u"CEILING(nan)", "error: EqmInternalSQLException: The CEILING function only accepts argument values "
                          "in the INTEGER range"},
        {u"CEILING(inf)", "error: EqmInternalSQLException: The CEILING function only accepts argument values "
                          "in the INTEGER range"},
        {u"FLOOR(2.9)", "2 Double qmtDouble"},
        {u"FLOOR(-2.9)", "-3 Double qmtDouble"},
        {u"FLOOR(3e9)", "error: EqmInternalSQLException: The FLOOR function only accepts argument values in "
                        "the INTEGER range"},
        {u"ROUND(2.5)", "3 Double qmtDouble"},
        {u"ROUND(-2.5)", "-3 Double qmtDouble"},
        {u"ROUND(0.49999999999999994)", "0 Double qmtDouble"},
        {u"ROUND(nan)", "NaN Double qmtDouble"},
        {u"ROUND(inf)", "INF Double qmtDouble"},
        {u"BROUND(2.5)", "2 Int64 qmtDouble"},
        {u"BROUND(3.5)", "4 Int64 qmtDouble"},
        {u"BROUND(-2.5)", "-2 Int64 qmtDouble"},
        {u"BROUND(1e30)", "error: EVariantOverflowError: Overflow while converting variant of type (Double) "
                          "into type (Int64)"},
        {u"BROUND(nan)", "error: EVariantOverflowError: Overflow while converting variant of type (Double) "
                         "into type (Int64)"},
        {u"BROUND(big)", "9223372036854775807 Int64 qmtInt64"},
        {u"MOD(7, 3)", "1 Int64 qmtInt32"},
        {u"MOD(-7, 3)", "-1 Int64 qmtInt32"},
        {u"MOD(7, -3)", "1 Int64 qmtInt32"},
        {u"MOD(7, 0)", "error: EDivByZero: Division by zero"},
        {u"MOD(small, -1)", "0 Int64 qmtInt32"},
        {u"MOD(3e9, 7)", "4 Int64 qmtInt32"},
        {u"MOD(7.6, 2)", "0 Int64 qmtInt32"},
        {u"MOD(nan, 2)", "error: EVariantOverflowError: Overflow while converting variant of type (Double) "
                         "into type (Int64)"},
        {u"MOD(1e30, 7)", "error: EVariantOverflowError: Overflow while converting variant of type (Double) "
                          "into type (Int64)"},
        {u"MOD(NULL, 2)", "NULL Null qmtInt32"},
        {u"MOD(2, NULL)", "NULL Null qmtBoolean"},
        {u"POWER(2, 10)", "1024 Double qmtDouble"},
        {u"POWER(2, -1)", "0.5 Double qmtDouble"},
        {u"POWER(0, -1)", "error: EZeroDivide: Floating point division by zero"},
        {u"POWER(-8, 0.5)", "error: EInvalidOp: Invalid floating point operation"},
        {u"POWER(10, 400)", "error: EOverflow: Floating point overflow"},
        {u"POWER(nan, 0)", "1 Double qmtDouble"},
        {u"LOG(10, 1000)", "3 Double qmtDouble"},
        {u"LOG(2, 1024)", "10 Double qmtDouble"},
        {u"LOG(10, 0)", "error: EZeroDivide: Floating point division by zero"},
        {u"LOG(10, -1)", "error: EInvalidOp: Invalid floating point operation"},
        {u"LOG(1, 10)", "error: EZeroDivide: Floating point division by zero"},
        {u"LOG(1, 1)", "error: EInvalidOp: Invalid floating point operation"},
        {u"LOG(0, 10)", "error: EZeroDivide: Floating point division by zero"},
        {u"LOG(10, nan)", "NaN Double qmtDouble"},
        {u"LN(1)", "0 Double qmtDouble"},
        {u"LN(0)", "error: EZeroDivide: Floating point division by zero"},
        {u"LN(-1)", "error: EInvalidOp: Invalid floating point operation"},
        {u"EXP(1)", "2.7182818284590451 Double qmtDouble"},
        {u"EXP(1000)", "error: EOverflow: Floating point overflow"},
        {u"EXP(-1000)", "0 Double qmtDouble"},
        {u"SQRT(16)", "4 Double qmtDouble"},
        {u"SQRT(2)", "1.4142135623730951 Double qmtDouble"},
        {u"SQRT(-1)", "error: EqmInternalSQLException: The SQRT function only accepts argument values "
                      "greater or equal to zero"},
        {u"SQRT(nan)", "error: EqmInternalSQLException: The SQRT function only accepts argument values "
                       "greater or equal to zero"},
        {u"SQRT(inf)", "INF Double qmtDouble"},
        {u"SIN(0)", "0 Double qmtDouble"},
        {u"COS(0)", "1 Double qmtDouble"},
        {u"SIN(inf)", "error: EInvalidOp: Invalid floating point operation"},
        {u"COS(nan)", "NaN Double qmtDouble"},
        {u"PI", "3.1415926535897931 Double qmtDouble"},
        {u"PI()", "3.1415926535897931 Double qmtDouble"},
        {u"ODD(3)", "True Boolean qmtBoolean"},
        {u"ODD(-3)", "True Boolean qmtBoolean"},
        {u"ODD(4)", "False Boolean qmtBoolean"},
        {u"ODD(2.5)", "False Boolean qmtBoolean"},
        {u"ODD(3.5)", "False Boolean qmtBoolean"},
        {u"ODD(nan)", "error: EVariantOverflowError: Overflow while converting variant of type (Double) into "
                      "type (Int64)"},
        {u"ODD('x')",
         "error: EVariantTypeCastError: Could not convert variant of type (OleStr) into type (Int64)"},
        {u"CHR(65)", "'A' OleStr qmtChar"},
        {u"CHR(0)", "error: EqmInternalSQLException: The CHR function does not accept 0 as an argument."},
        {u"CHR(-1)", "error: EqmInternalSQLException: The CHR function does not accept 0 as an argument."},
        {u"CHR(256)",
         "error: EqmInternalSQLException: The CHR function only accepts argument values from 1 to 255"},
        {u"CHR(nan)", "error: EVariantOverflowError: Overflow while converting variant of type (Double) into "
                      "type (Integer)"},
        {u"CHR(200)", "'ﾈ' OleStr qmtChar"},
        {u"NCHR(70)", "'F' OleStr qmtWideChar"},
        {u"NCHR(26085)", "'日' OleStr qmtWideChar"},
        {u"NCHR(70000)",
         "error: EqmInternalSQLException: The NCHR function only accepts argument values in the WORD range"},
        {u"NCHR(-1)",
         "error: EqmInternalSQLException: The NCHR function only accepts argument values in the WORD range"},
        {u"ORD('A')", "65 Word qmtInt32"},
        {u"ORD('日')", "26085 Word qmtInt32"},
        {u"ORD('AB')", "error: EqmInternalSQLException: Error in argument to ORD standard function. A string "
                       "with length 1 expected"},
        {u"ORD('')", "error: EqmInternalSQLException: Error in argument to ORD standard function. A string "
                     "with length 1 expected"},
        {u"ORD(65)",
         "error: EqmInternalSQLException: Error in argument to ORD standard function. String type expected"},
        {u"ORD(NULL)", "NULL Null qmtInt32"},
        {u"LOWER('AbC')", "'abc' OleStr qmtNullString"},
        {u"UPPER('AbC')", "'ABC' OleStr qmtNullString"},
        {u"UPPER(w)", "'日本語テキスト' OleStr qmtWideString"},
        {u"LOWER('ÀÉ')", "'àé' OleStr qmtNullString"},
        {u"UPPER('ß')", "'ß' OleStr qmtNullString"},
        {u"UPPER(NULL)", "NULL Null qmtBoolean"},
        {u"UPPER('')", "'' OleStr qmtNullString"},
        {u"TOSTRING(NULL)", "'<null>' OleStr qmtNullString"},
        {u"TOSTRING(1)", "'1' OleStr qmtNullString"},
        {u"TOSTRING(2.5)", "'2.5' OleStr qmtNullString"},
        {u"TOSTRING(cur)", "'12.3456' OleStr qmtNullString"},
        {u"TOSTRING(b)", "'[01FF]' OleStr qmtNullString"},
        {u"TOSTRING(t)", "'12:34:56.789' OleStr qmtNullString"},
        {u"TOSTRING(old)", "'1850-03-01' OleStr qmtNullString"},
        {u"TOSTRING(DATE '1850-03-01')", "'1850-03-01' OleStr qmtNullString"},
        {u"TOSTRING(TIMESTAMP '1899-12-29 06:00:00.5')",
         "error: EqmInternalSQLException: Error in statement: Syntax error in time stamp literal at line 1, "
         "pos 27"},
        {u"TOSTRING(w)", "'日本語テキスト' OleStr qmtNullString"},
        {u"TOSTRING(TRUE)", "'True' OleStr qmtNullString"},
        {u"TOSTRING(nan)", "'NAN' OleStr qmtNullString"},
        {u"TOSTRING(12345678901234567890.5)", "'12345678901234567890.5' OleStr qmtNullString"},
        {u"TOSTRINGLEN(w, 3)", "'日本語' OleStr qmtNullString"},
        {u"TOSTRINGLEN(w, 0)", "'' OleStr qmtNullString"},
        {u"TOSTRINGLEN(w, -1)", "'' OleStr qmtNullString"},
        {u"TOSTRINGLEN(NULL, 3)", "'<nu' OleStr qmtNullString"},
        {u"TOSTRINGLEN('abc', NULL)", "NULL Null qmtNullString"},
        {u"TOSTRINGLEN(U&'\\+01F600\\+01F600', 3)", "'😀' OleStr qmtNullString"},
        {u"EQUIVALENT(NULL, NULL)", "True Boolean qmtBoolean"},
        {u"EQUIVALENT(1, NULL)", "False Boolean qmtBoolean"},
        {u"EQUIVALENT(1, 1.0)", "True Boolean qmtBoolean"},
        {u"EQUIVALENT('a', 'A')", "False Boolean qmtBoolean"},
        {u"EQUIVALENT(w, '日本語テキスト')", "True Boolean qmtBoolean"},
        {u"CURRENT_DATE", "2024-05-17 00:00:00.000 Date qmtDate"},
        {u"CURRENT_TIME", "1899-12-30 13:45:30.250 Date qmtTime"},
        {u"LOCALTIME", "1899-12-30 13:45:30.250 Date qmtTime"},
        {u"CURRENT_TIMESTAMP", "2024-05-17 13:45:30.250 Date qmtDateTime"},
        {u"LOCALTIMESTAMP", "2024-05-17 13:45:30.250 Date qmtDateTime"},
        {u"CURRENT_DATETIME", "2024-05-17 13:45:30.250 Date qmtDateTime"},
        {u"LOCALDATETIME", "2024-05-17 13:45:30.250 Date qmtDateTime"},
        {u"CURRENT_USER", "'Admin' OleStr qmtNullString"},
        {u"SESSION_USER", "'Admin' OleStr qmtNullString"},
        {u"USER", "'Admin' OleStr qmtNullString"},
        {u"IDENTITY", "Unassigned Empty qmtWord32"},
        {u"LASTAUTOINC", "Unassigned Empty qmtWord32"},
        {u"INSERTING", "False Boolean qmtBoolean"},
        {u"UPDATING", "False Boolean qmtBoolean"},
        {u"DELETING", "False Boolean qmtBoolean"},
        {u"ERROR_CODE", "0 LongWord qmtInt32"},
        {u"ERROR_MESSAGE", "error: EqmInternalSQLException: The ERROR_MESSAGE function may only be called "
                           "from within a CATCH phrase"},
        {u"@@FETCH_STATUS", "-1 Integer qmtInt32"},
        {u"ROWSAFFECTED", "0 Integer qmtInt64"},
        {u"ROWSREAD", "0 Integer qmtInt64"},
        {u"OPTION('NONSTRICTASSIGNMENT')", "'' OleStr qmtNullString"},
        {u"OPTION('NOPE')", "'' OleStr qmtNullString"},
        {u"OPTION(NULL)", "NULL Null qmtNullString"},
        {u"ABS(1, 2)", "error: EqmInternalSQLException: Incorrect number of arguments between declaration "
                       "and use:ABS at line 1, pos 8"},
        {u"ABS()", "error: EqmInternalSQLException: Incorrect number of arguments between declaration and "
                   "use:ABS at line 1, pos 8"},
        {u"abs(-3)", "3 Int64 qmtInt32"},
        {u"Abs(-3)", "3 Int64 qmtInt32"},
        {u"UPPER('ａｂｃ')", "'ＡＢＣ' OleStr qmtNullString"},
        {u"LOWER('ＡＢＣ')", "'ａｂｃ' OleStr qmtNullString"},
        {u"UPPER(jw)", "'ａｂｃ日本' OleStr qmtWideString"},
        {u"LOWER(jw)", "'ａｂｃ日本' OleStr qmtWideString"},
        {u"TOSTRING(jw)", "'ａｂｃ日本' OleStr qmtNullString"},
        {u"TOSTRINGLEN(jw, 4)", "'ａｂｃ日' OleStr qmtNullString"},
        {u"ORD(jw)", "error: EqmInternalSQLException: Error in argument to ORD standard function. A string "
                     "with length 1 expected"},
        {u"EQUIVALENT(jw, 'ａｂｃ日本')", "True Boolean qmtBoolean"},
        {u"CHR(0.4)", "error: EqmInternalSQLException: The CHR function does not accept 0 as an argument."},
        {u"NCHR(65.5)", "'B' OleStr qmtWideChar"},
        {u"NCHR(66.5)", "'B' OleStr qmtWideChar"},
        {u"ABS(-0.0)", "0 Double qmtDouble"},
        {u"SQRT(-0.0)", "-0 Double qmtDouble"},
        {u"MOD(big, 2)", "1 Int64 qmtInt32"},
        {u"MOD(small, 2)", "0 Int64 qmtInt32"},
        {u"ROUND(-0.5)", "-1 Double qmtDouble"},
        {u"ROUND(1e300)", "1.0000000000000001e+300 Double qmtDouble"},
        {u"FLOOR(-2147483648.5)", "error: EqmInternalSQLException: The FLOOR function only accepts argument "
                                  "values in the INTEGER range"},
        {u"CEILING(-2147483648.5)", "error: EqmInternalSQLException: The CEILING function only accepts "
                                    "argument values in the INTEGER range"},
    });
    // The code unit 0 is a character like any other.
    EXPECT_EQ(Harness->Outcome(u"NCHR(0)"), std::string("'") + '\0' + "' OleStr qmtWideChar");
}

// The clock reads the statement's start; trigger, error and fetch state come from the context; user,
// last AutoInc and options from the statement's database, NULL without one.
TEST_F(SqlFunctionsTest, ContextAndSessionState)
{
    // Changes made through this reference are seen by the expressions evaluated next in the same
    // harness. It is not used again once the context has been reset below.
    TqmSqlContext& context = Harness->Context();
    // One field drives the trigger functions, so setting it to updating makes UPDATING true while
    // INSERTING stays false.
    context.TriggerAction = taUpdating;
    // This one call feeds both ERROR_CODE and ERROR_MESSAGE. Without an exception set, the code is
    // 0 and asking for the message raises an error, as the edge inputs show.
    context.SetException(10241, u"Record locked: 日本");
    // Zero differs from the -1 that an untouched context reports, so the row proves that the field
    // is really read.
    context.FetchStatus = 0;
    // The two counters get different numbers, 3 and 12, so a mix-up between them would show.
    context.RowsAffected = 3;
    context.RowsRead = 12;
    // The unsigned value comes back as a LongWord variant, in line with the declared type
    // qmtWord32. Before it is set, IDENTITY answers with an unassigned variant and not with NULL.
    Harness->Proxy.LastAutoinc = Variant(uint32_t(17));
    // The option is stored under its upper-case name, and OPTION compares names exactly: the
    // lower-case spelling in the rows below does not find the value 1.
    Harness->Proxy.SessionOptions[u"NONSTRICTASSIGNMENT"] = u"1";
    // The last row computes with the clock: the fixed start date 2024-05-17 plus one day gives
    // 2024-05-18, still of type date.
    ExpectOutcomes({
        {u"UPDATING", "True Boolean qmtBoolean"},
        {u"INSERTING", "False Boolean qmtBoolean"},
        {u"ERROR_CODE", "10241 LongWord qmtInt32"},
        {u"ERROR_MESSAGE", "'Record locked: 日本' OleStr qmtNullString"},
        {u"@@FETCH_STATUS", "0 Integer qmtInt32"},
        {u"ROWSAFFECTED", "3 Integer qmtInt64"},
        {u"ROWSREAD", "12 Integer qmtInt64"},
        {u"IDENTITY", "17 LongWord qmtWord32"},
        {u"OPTION('nonstrictassignment')", "'' OleStr qmtNullString"},
        {u"OPTION('NONSTRICTASSIGNMENT')", "'1' OleStr qmtNullString"},
        {u"CURRENT_DATE + INTERVAL '1' DAY", "2024-05-18 00:00:00.000 Date qmtDate"},
    });
    // From here on the statement has no database. User and last AutoInc turn to NULL, keeping
    // their declared types, while OPTION still answers with a text. The timestamp is the same as
    // before, since it does not depend on a database.
    Harness->ResetContext(nullptr);
    ExpectOutcomes({
        {u"CURRENT_USER", "NULL Null qmtNullString"},
        {u"IDENTITY", "NULL Null qmtWord32"},
        {u"OPTION('NONSTRICTASSIGNMENT')", "'' OleStr qmtNullString"},
        {u"CURRENT_TIMESTAMP", "2024-05-17 13:45:30.250 Date qmtDateTime"},
    });
}

// RAND gives numbers in [0, 1), a new one on every call; NEWGUID a new GUID in registry form.
TEST_F(SqlFunctionsTest, RandomAndGuids)
{
    // The expression is bound once and evaluated many times. A value computed at binding and then
    // kept would repeat on each evaluation, which the set below would reveal.
    TEvalExpression rand(u"RAND()", *Harness);
    // The set keeps equal doubles once, so its size is the number of different values drawn.
    std::set<double> seen;
    for (int i = 0; i < 200; ++i)
    {
        const Variant value = rand.Expression()->GetValue(&Harness->Context());
        // This is an ASSERT because the lines below read the variant as a double, which makes
        // sense just for that variant type.
        ASSERT_EQ(value.VarType(), varDouble);
        EXPECT_GE(value.VDouble(), 0.0);
        // The upper bound is strict while the lower one is not: 0 may occur, 1 may not. Code that
        // scales the result to an index relies on this, as a 1 would land one past the end.
        EXPECT_LT(value.VDouble(), 1.0);
        seen.insert(value.VDouble());
    }
    // The limit leaves room for a few chance repeats among 200 draws, yet a generator that is
    // stuck, or runs in a short cycle, falls far below it.
    EXPECT_GT(seen.size(), 190u);
    TEvalExpression guid(u"NEWGUID", *Harness);
    // Both texts come from the same bound expression, so their difference shows that the GUID is
    // made at evaluation and not at binding.
    const std::u16string first = guid.Expression()->GetValue(&Harness->Context()).AsString();
    const std::u16string second = guid.Expression()->GetValue(&Harness->Context()).AsString();
    // The length is 32 hexadecimal digits, 4 hyphens and 2 braces, which makes 38.
    EXPECT_EQ(first.size(), 38u);
    EXPECT_EQ(first.front(), u'{');
    EXPECT_NE(first, second);
    // Neither is the same on a second call, so neither may stand for a constant.
    EXPECT_FALSE(rand.Expression()->IsDeterministic(&Harness->Context(), true));
    EXPECT_FALSE(guid.Expression()->IsDeterministic(&Harness->Context(), true));
    // PI is the counterpart: it answers true, so the two checks above cannot pass merely because
    // IsDeterministic answers false for every function.
    TEvalExpression pi(u"PI", *Harness);
    EXPECT_TRUE(pi.Expression()->IsDeterministic(&Harness->Context(), true));
}

// The result size of a call: the argument's for LOWER and UPPER; for TOSTRING the text of a constant,
// else by the argument's type; for TOSTRINGLEN a length known when the call is bound.
TEST_F(SqlFunctionsTest, ResultSizes)
{
    // The text in w has 7 characters, so UPPER(w) and TOSTRING(w) give 7. The constant 12.5 is
    // measured as its text, 4 characters, whereas the variable i gets a fixed 40 for its type, a
    // date 30 and binary data 8192. TOSTRINGLEN uses its second argument when that is a constant,
    // with -3 raised to 0, and falls back to 8192 when it is a variable such as i. CHR reports 1
    // but NCHR 2, although both give one character.
    const std::pair<const char16_t*, int32_t> cases[] = {
        {u"UPPER(w)", 7},
        {u"LOWER('abcd')", 4},
        {u"TOSTRING('abcd')", 4},
        {u"TOSTRING(12.5)", 4},
        {u"TOSTRING(w)", 7},
        {u"TOSTRING(i)", 40},
        {u"TOSTRING(old)", 30},
        {u"TOSTRING(b)", 8192},
        {u"TOSTRINGLEN(w, 3)", 3},
        {u"TOSTRINGLEN(w, -3)", 0},
        {u"TOSTRINGLEN(w, i)", 8192},
        {u"CURRENT_USER", 256},
        {u"CHR(65)", 1},
        {u"NCHR(65)", 2},
    };
    // The size is asked for without evaluating the call first, so it has to follow from the bound
    // expression alone.
    for (const auto& [text, size] : cases)
    {
        // Every case binds an expression of its own, so no size can carry over from the case
        // before.
        TEvalExpression expression(text, *Harness);
        // The expression text is added to the message, because the sizes alone would not tell
        // which row failed.
        EXPECT_EQ(expression.Expression()->GetSize(&Harness->Context()), size) << Utf16ToUtf8(text);
    }
}

// All 50 names resolve in any letter case; aliases are separate objects that answer alike.
TEST_F(SqlFunctionsTest, Registration)
{
    const std::vector<std::u16string>& names = SqlBuiltinFunctionNames();
    // The size is asserted before the first and last names are read, since neither exists in an
    // empty list.
    ASSERT_EQ(names.size(), 50u);
    // The first and last names pin the two ends of the list, so a reordering or an entry added at
    // either end is noticed here.
    EXPECT_EQ(names.front(), u"ABS");
    EXPECT_EQ(names.back(), u"SYS_REPARSEALL");
    // The set holds addresses, so two names sharing one function object would be counted once.
    std::set<TqmSqlRootNode*> objects;
    for (const std::u16string& name : names)
    {
        TqmBaseSqlFunctionResolver* storage = nullptr;
        // The name is lowered before the look-up, so finding it shows that letter case does not
        // matter. With no parent given, the hub still returns the catalogue's own object and not a
        // copy, so nothing may be freed here.
        TqmSqlRootNode* function = ServerWideResolverHub()->LookupFunction(CharLower(name), nullptr, storage);
        // The loop must stop on a miss, because the pointer is used two checks further on.
        ASSERT_NE(function, nullptr) << Utf16ToUtf8(name);
        // The answer has to come from the built-in resolver; another resolver holding a function
        // of the same name would fail here.
        EXPECT_EQ(storage, ServerWideResolverHub()->InternalFunctions());
        // The function reports its registered upper-case name, not the lower-case spelling used to
        // find it.
        EXPECT_EQ(static_cast<TqmSqlAbstractFunc*>(function)->FuncNameStr(), name);
        objects.insert(function);
    }
    // As many objects as names means that an alias such as USER has an object of its own, separate
    // from CURRENT_USER.
    EXPECT_EQ(objects.size(), 50u);
    // The first entry names std::pair so that the element type can be deduced, and the others are
    // plain braces converted to it. Whole outcomes are compared, value and both types. The clock
    // rows can be equal because the harness runs on a fixed time; with a running clock two
    // evaluations could differ.
    for (const auto& [alias, original] : {std::pair{u"ATN2(1, 2)", u"ATAN2(1, 2)"},
                                          {u"LASTAUTOINC", u"IDENTITY"},
                                          {u"LOCALTIME", u"CURRENT_TIME"},
                                          {u"LOCALTIMESTAMP", u"CURRENT_TIMESTAMP"},
                                          {u"CURRENT_DATETIME", u"CURRENT_TIMESTAMP"},
                                          {u"LOCALDATETIME", u"CURRENT_TIMESTAMP"},
                                          {u"SESSION_USER", u"CURRENT_USER"},
                                          {u"USER", u"CURRENT_USER"}})
        EXPECT_EQ(Harness->Outcome(alias), Harness->Outcome(original)) << Utf16ToUtf8(alias);
}

TEST_F(SqlFunctionsTest, ReparseAllScript)
{
    // The text is fetched directly here and compared at the end with what the SQL function of the
    // same purpose returns.
    const std::u16string script = SqlReparseAllScript();
    // The start and the end together fix the shape of the script: it creates a table function that
    // may modify data, and then selects from it, which is what sets the work going.
    EXPECT_TRUE(script.starts_with(u"CREATE OR ALTER FUNCTION SYS_REPARSEALL_IMPLEMENTATION() RETURNS TABLE "
                                   u"MODIFIES SQL DATA\r\nBEGIN\r\n"));
    EXPECT_TRUE(
        script.ends_with(u"END;\r\n\r\nSELECT * FROM TABLE(SYS_REPARSEALL_IMPLEMENTATION()) AS R;\r\n"));
    // Lines end in CR LF only, and are indented by two blanks per level.
    for (size_t at = script.find(u'\n'); at != std::u16string::npos; at = script.find(u'\n', at + 1))
        EXPECT_EQ(script[at - 1], u'\r');
    // This fragment samples the indentation: TRY stands at level two behind 4 blanks, and the
    // statement inside it at level three behind 6.
    EXPECT_NE(script.find(u"\r\n    TRY\r\n      EXECUTE IMMEDIATE lSOURCEAlter;\r\n"), std::u16string::npos);
    // Calling the function hands back the script as text and does not run it. The value is an
    // ordinary string variant, while the declared type is the wide memo.
    EXPECT_EQ(Harness->Outcome(u"SYS_REPARSEALL"), "'" + Utf16ToUtf8(script) + "' OleStr qmtBLOBWideMemo");
}

// The function objects are shared by every statement of every thread: calls from several threads at once
// read only their own arguments (run under the thread sanitizer too).
TEST_F(SqlFunctionsTest, SharedByThreads)
{
    // The threads are kept in a vector so that each can be joined below; destroying one that is
    // still joinable would end the program.
    std::vector<std::thread> threads;
    // The threads just count their failures, atomically, and the one check on the count runs in
    // the main thread after they have finished.
    std::atomic<int> mismatches{0};
    // The thread number is captured by value, since the loop variable changes while the threads
    // run. Everything else is taken by reference and outlives the threads, as they are joined in
    // this test.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                qmStartTimeout(0, true);
                // Every thread has its own harness, and so its own context and session. What they
                // still share is the process-wide set of function objects, which is what is under
                // test.
                TEvalHarness harness;
                // The variable n holds the thread's own number, so a value read from another
                // thread's call would carry the wrong digit.
                harness.External = {{u"n", qmtInt32, Variant(t)}};
                // Repeating the calls gives the threads a chance to overlap; a single pass could
                // be over before the next thread has started.
                for (int i = 0; i < 50; ++i)
                {
                    // In thread 2, UPPER gives 'AB', TOSTRING(n) adds '2', and a length of 3 keeps
                    // all of 'AB2'. The length allows for one digit, so with more than ten threads
                    // the number would be cut off and the comparison would fail.
                    if (harness.Outcome(u"TOSTRINGLEN(UPPER('ab') || TOSTRING(n), 3)") !=
                        "'AB" + std::to_string(t) + "' OleStr qmtNullString")
                        ++mismatches;
                    // The sum contains a random number, so the value cannot be foretold and just
                    // the two types at the end are compared. RAND is included because it has to
                    // give a new number on each call even when several threads use it.
                    if (!harness.Outcome(u"RAND() + ABS(-n)").ends_with("Double qmtDouble")) ++mismatches;
                }
            });
    // Every thread is joined before the count is read, so no late mismatch is missed.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace qm::sqltest
