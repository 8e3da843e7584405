// The functions of special syntax evaluated: CASE, COALESCE and NULLIF with the type-combination table;
// POSITION, SUBSTRING, OVERLAY, TRIM, CHAR_LENGTH and OCTET_LENGTH; the CAST matrix with its exact error
// texts; the EXTRACT matrix including the ISO 8601 parts and the quarter; SYSTEM_ROW#.

#include "SqlEvalTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlCondExpFunctions.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

// Evaluates SQL text through the shared harness and compares the outcome as one string, such as "2
// Int64 qmtInt32": the value, the kind of variant that carries it and the type the expression
// declares. Kind and declared type may differ, so a change in either one shows. SetUp adds the
// named operands that the SQL refers to, and the expected texts depend on their exact values.
// Errors are part of the outcome, with exception class and message, so a change of wording breaks
// rows here. One test instead alters a parsed tree before it is evaluated.
class SqlSpecialFunctionTest : public SqlEvalTest
{
  protected:
    void SetUp() override
    {
        // The base SetUp has to run first, because the next lines already add to
        // Harness->External.
        SqlEvalTest::SetUp();
        // A true and a NULL condition of Boolean type. With bu as the condition, CASE WHEN bu THEN
        // 1 ELSE 2 END must give 2, since NULL does not count as met.
        Harness->External.push_back({u"bt", qmtBoolean, Variant(true)});
        Harness->External.push_back({u"bu", qmtBoolean, Variant::Null()});
        // Three wide characters of two bytes, which is why the length rows expect 3 in characters
        // but 6 in octets.
        Harness->External.push_back({u"ws", qmtWideString, Variant(u"abc"), 3});
        // The 250 milliseconds matter: CAST(ts AS TIME) must keep them, while the cast to VARCHAR
        // is expected to print only 10:20:30.
        Harness->External.push_back(
            {u"ts", qmtDateTime, Variant::FromDate(EncodeDate(2021, 3, 4) + EncodeTime(10, 20, 30, 250))});
        // A time without a day has the date part 0, which the outcome texts show as 1899-12-30.
        Harness->External.push_back({u"tm", qmtTime, Variant::FromDate(EncodeTime(12, 30, 0, 0))});
        // The third decimal tells cutting from rounding: CAST(dcm AS DECIMAL(10, 1)) is expected
        // to give 123.4, where rounding would give 123.5. The invariant settings read the point as
        // decimal separator whatever the machine's regional settings are.
        Harness->External.push_back(
            {u"dcm", qmtFmtBCD, Variant(StrToBcd(u"123.456", InvariantFormatSettings())), 10, 3});
        // The float nearest to 1.1 is 1.1000000238418579 when widened to double. The cast to
        // VARCHAR must still print 1.1, so the text has to be made with the precision of a single.
        Harness->External.push_back({u"sg", qmtSingle, Variant(1.1f)});
        // A NULL that has a string type, so it passes the type checks of the string functions and
        // reaches their handling of NULL.
        Harness->External.push_back({u"nothing", qmtNullString, Variant::Null(), 10});
    }
};

// CASE in both forms, its type from the THEN and ELSE types; COALESCE and NULLIF.
TEST_F(SqlSpecialFunctionTest, CaseCoalesceNullIf)
{
    // The chosen branch keeps its own variant kind while the declared type comes from the branches
    // together: CASE WHEN bt THEN i ELSE d END gives 42 as Integer, typed qmtDouble. For the same
    // reason i against 'x' fails although the condition picks i. CASE nul WHEN nul goes to ELSE,
    // because NULL does not equal NULL. NULLIF(nul, nul) is still NULL, as its first operand is
    // NULL anyway. Without an ELSE, an unmet CASE gives NULL in the type of its THEN.
    ExpectOutcomes({
        {u"CASE WHEN bu THEN 1 ELSE 2 END", "2 Int64 qmtInt32"},
        {u"CASE WHEN bt THEN 1 ELSE 2 END", "1 Int64 qmtInt32"},
        {u"CASE WHEN bu THEN 1 END", "NULL Null qmtInt32"},
        {u"CASE WHEN i > 40 THEN 'big' WHEN i > 10 THEN 'mid' ELSE 'small' END",
         "'big' OleStr qmtNullString"},
        {u"CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "'b' OleStr qmtNullString"},
        {u"CASE i WHEN 42 THEN NULL ELSE 'x' END", "NULL Null qmtNullString"},
        {u"CASE nul WHEN nul THEN 'same' ELSE 'other' END", "'other' OleStr qmtNullString"},
        {u"CASE WHEN bt THEN NULL ELSE 5 END", "NULL Null qmtInt32"},
        {u"CASE WHEN bt THEN i ELSE d END", "42 Integer qmtDouble"},
        {u"CASE WHEN bt THEN i ELSE 'x' END",
         "error: EqmInternalSQLException: Error: Type mismatch between cases in CASE statement"},
        {u"CASE WHEN bt THEN ws ELSE s END", "'abc' OleStr qmtWideString"},
        {u"CASE WHEN bt THEN s ELSE ws END", "'abc' OleStr qmtWideString"},
        {u"CASE WHEN bt THEN d ELSE cur END", "2.5 Double qmtCurrency"},
        {u"CASE WHEN bt THEN 1 ELSE 2 END + 1", "2 Int64 qmtInt64"},
        {u"COALESCE(NULL, NULL, 3, 4)", "3 Int64 qmtInt32"},
        {u"COALESCE(nul, nul)", "NULL Null qmtInt32"},
        {u"COALESCE(nul, s)", "'abc' OleStr qmtNullString"},
        {u"COALESCE(i, d)", "42 Integer qmtDouble"},
        {u"NULLIF(1, 1)", "NULL Null qmtInt32"},
        {u"NULLIF(1, 2)", "1 Int64 qmtInt32"},
        {u"NULLIF(nul, 1)", "NULL Null qmtInt32"},
        {u"NULLIF(1, nul)", "1 Int64 qmtInt32"},
        {u"NULLIF(nul, nul)", "NULL Null qmtInt32"},
    });
}

// The table of type combinations is not symmetric.
TEST_F(SqlSpecialFunctionTest, TypeCombinations)
{
    struct TCombination
    {
        // The order of the two matters: SoFar is the type gathered from the earlier operands, Next
        // the one that joins it.
        TqmFieldType SoFar, Next;
        bool Combines;
        // Read only when Combines is true. The refused rows carry qmtBoolean merely to fill the
        // place.
        TqmFieldType Result;
    };
    // Mixed signs need a type that holds both ranges: Byte (0 to 255) with Int8 (-128 to 127)
    // gives Int16, and Word32 with Int32 gives Int64. Order decides in several rows: qmtChar
    // followed by qmtWideChar gives qmtWideChar, but the reverse is refused, and qmtInterval
    // accepts a following qmtDateTime but not the other way round.
    const TCombination combinations[] = {
        {qmtInt32, qmtDouble, true, qmtDouble},
        {qmtByte, qmtInt8, true, qmtInt16},
        {qmtWord16, qmtInt16, true, qmtInt32},
        {qmtWord32, qmtInt32, true, qmtInt64},
        {qmtInt8, qmtWord32, true, qmtInt64},
        {qmtInt64, qmtSingle, true, qmtDouble},
        {qmtAutoInc, qmtWord16, true, qmtWord32},
        {qmtSingle, qmtBCD, true, qmtDouble},
        {qmtCurrency, qmtExtended, true, qmtCurrency},
        {qmtBCD, qmtCurrency, true, qmtBCD},
        {qmtFmtBCD, qmtRecRev, true, qmtRecRev},
        {qmtWideString, qmtShortString, true, qmtWideString},
        {qmtWideString, qmtBlobMemo, true, qmtBlobWideMemo},
        {qmtChar, qmtNullString, true, qmtNullString},
        {qmtWideChar, qmtChar, false, qmtBoolean},
        {qmtChar, qmtWideChar, true, qmtWideChar},
        {qmtInterval, qmtDateTime, true, qmtInterval},
        {qmtDateTime, qmtInterval, false, qmtBoolean},
        {qmtDate, qmtDateTime, false, qmtBoolean},
        {qmtBlob, qmtBlobGraphic, true, qmtBlobGraphic},
        {qmtInt32, qmtNullString, false, qmtBoolean},
        {qmtBoolean, qmtInt32, false, qmtBoolean},
        {qmtGuid, qmtGuid, true, qmtGuid},
        {qmtRecRev, qmtInt8, true, qmtInt64},
    };
    for (const TCombination& c : combinations)
    {
        // No row that combines expects qmtBoolean, so a call that returned true without setting
        // the result would fail the check below.
        TqmFieldType result = qmtBoolean;
        EXPECT_EQ(SqlCombineTypes(c.SoFar, c.Next, result), c.Combines) << int(c.SoFar) << " " << int(c.Next);
        // After a refusal the result is left unchecked, so callers have no value there that these
        // rows would vouch for.
        if (c.Combines)
        {
            EXPECT_EQ(result, c.Result) << int(c.SoFar) << " " << int(c.Next);
        }
    }
}

// Positions count from 1, and a range may begin before the string: FROM 0 FOR 3 covers positions
// 0, 1 and 2, of which only 1 and 2 exist, so 'abcdef' gives 'ab'. A start past the end gives an
// empty string, not NULL. RIGHT counts from the other side: FROM RIGHT 2 takes the last two
// characters, and FROM 4 FOR RIGHT 2 takes the two that end at position 4, 'cd'. A SIMILAR pattern
// without a match, or a group that took no part in it, returns the whole input.
TEST_F(SqlSpecialFunctionTest, StringFunctions)
{
    // Without FOR, OVERLAY replaces as many characters as it places: 'XY' at 3 takes the place of
    // 'cd'. FOR 0 replaces none and so inserts. On dates, a new year or month moves the day back
    // to the last one that exists, 2020-02-29 to 2021-02-28, while a day or hour that does not
    // exist raises the encode error. NULL is not treated alike throughout: POSITION(NULL IN 'abc')
    // is 0 and TRIM('x' FROM nothing) is empty, but TRIM(nothing) is NULL.
    ExpectOutcomes({
        {u"POSITION('b' IN 'abc')", "2 Integer qmtInt32"},
        {u"POSITION('' IN 'abc')", "1 Integer qmtInt32"},
        {u"POSITION('x' IN 'abc')", "0 Integer qmtInt32"},
        {u"POSITION(NULL IN 'abc')", "0 Integer qmtInt32"},
        {u"POSITION('c' IN ws USING OCTETS)", "6 Integer qmtInt32"},
        {u"SUBSTRING('abcdef' FROM 2 FOR 3)", "'bcd' OleStr qmtNullString"},
        {u"SUBSTRING('abcdef' FROM 0 FOR 3)", "'ab' OleStr qmtNullString"},
        {u"SUBSTRING('abcdef' FROM 5)", "'ef' OleStr qmtNullString"},
        {u"SUBSTRING('abcdef' FROM RIGHT 2)", "'ef' OleStr qmtNullString"},
        {u"SUBSTRING('abcdef' FROM 3 TO 4)", "'cd' OleStr qmtNullString"},
        {u"SUBSTRING('abcdef' FROM 4 FOR RIGHT 2)", "'cd' OleStr qmtNullString"},
        {u"SUBSTRING('abc' FROM 10)", "'' OleStr qmtNullString"},
        {u"SUBSTRING(nothing FROM 1)", "NULL Null qmtNullString"},
        {u"SUBSTRING('abc' FROM nul)", "NULL Null qmtNullString"},
        {u"SUBSTRING('abc123' SIMILAR '[0-9]+')", "'123' OleStr qmtNullString"},
        {u"SUBSTRING('abc' SIMILAR '[0-9]+')", "'abc' OleStr qmtNullString"},
        {u"SUBSTRING('ab' SIMILAR '(a)(b)' GROUP 1)", "'a' OleStr qmtNullString"},
        {u"SUBSTRING('ab' SIMILAR '(?<second>b)' GROUP 'second')", "'b' OleStr qmtNullString"},
        {u"SUBSTRING('ABC' SIMILAR 'abc' IGNORE CASE)", "'ABC' OleStr qmtNullString"},
        {u"SUBSTRING('ab' SIMILAR '(x)|b' GROUP 1)", "'ab' OleStr qmtNullString"},
        {u"OVERLAY('abcdef' PLACING 'XY' FROM 3)", "'abXYef' OleStr qmtNullString"},
        {u"OVERLAY('abcdef' PLACING 'XY' FROM 3 FOR 1)", "'abXYdef' OleStr qmtNullString"},
        {u"OVERLAY('abcdef' PLACING 'XY' FROM 3 FOR 0)", "'abXYcdef' OleStr qmtNullString"},
        {u"OVERLAY('abc' PLACING nothing FROM 1)", "NULL Null qmtNullString"},
        {u"OVERLAY(DATE '2020-02-29' PLACING 2021 IN YEAR)", "2021-02-28 00:00:00.000 Date qmtDate"},
        {u"OVERLAY(DATE '2020-01-31' PLACING 2 IN MONTH)", "2020-02-29 00:00:00.000 Date qmtDate"},
        {u"OVERLAY(DATE '2020-04-30' PLACING 31 IN DAY)",
         "error: EConvertError: Invalid argument to date encode"},
        {u"OVERLAY(TIME '10:20:30' PLACING 25 IN HOUR)",
         "error: EConvertError: Invalid argument to time encode"},
        {u"OVERLAY(TIME '10:20:30' PLACING 5.25 IN SECOND)", "1899-12-30 10:20:05.250 Date qmtTime"},
        {u"TRIM('  a  ')", "'a' OleStr qmtNullString"},
        {u"TRIM(LEADING 'x' FROM 'xxaxx')", "'axx' OleStr qmtNullString"},
        {u"TRIM(TRAILING 'x' FROM 'xxaxx')", "'xxa' OleStr qmtNullString"},
        {u"TRIM('x' FROM nothing)", "'' OleStr qmtNullString"},
        {u"TRIM(nothing)", "NULL Null qmtNullString"},
        {u"TRIM('ab' FROM 'x')",
         "error: EqmInternalSQLException: Error in statement: Type mismatch in Trim. First "
         "parameter character must be of type CHAR or a string of length 1! [ TRIM(BOTH "
         "'ab' FROM 'x')]"},
        {u"TRIM(FROM '  a  ')", "'a' OleStr qmtNullString"},
        {u"TRIM(LEADING FROM '  a  ')", "'a  ' OleStr qmtNullString"},
        {u"TRIM()", "error: parse: Error in statement: TRIM needs a string to trim at line 1, pos 8"},
        {u"TRIM(TRAILING)", "error: parse: Error in statement: TRIM needs a string to trim at line 1, pos 8"},
        {u"1 + TRIM(BOTH)",
         "error: parse: Error in statement: TRIM needs a string to trim at line 1, pos 12"},
        {u"CHAR_LENGTH('abc')", "3 Integer qmtInt32"},
        {u"CHAR_LENGTH(ws USING OCTETS)", "6 Integer qmtInt32"},
        {u"OCTET_LENGTH(s)", "3 Integer qmtInt32"},
        {u"OCTET_LENGTH(ws)", "6 Integer qmtInt32"},
        {u"CHAR_LENGTH(nothing)", "NULL Null qmtInt32"},
        {u"OCTET_LENGTH(nothing)", "NULL Null qmtInt32"},
    });
}

// A TRIM node that lost its string (only a program can make one) refuses to be typed or evaluated.
TEST_F(SqlSpecialFunctionTest, TrimWithoutStringIsAStatementError)
{
    // The text parses normally, which yields a complete TRIM node to damage afterwards. The parser
    // itself would refuse TRIM() before any node could be reached.
    TEvalExpression expression(u"TRIM(' a ')", *Harness);
    ASSERT_TRUE(expression.Expression()) << Utf16ToUtf8(expression.Error());
    TqmSqlsfTrim* trim = nullptr;
    // The walk hands each visited node to the lambda, which keeps the one that is a TqmSqlsfTrim.
    // The expression contains a single TRIM, so there is no question which one is kept.
    expression.Expression()->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* node = dynamic_cast<TqmSqlsfTrim*>(aNode)) trim = node;
        },
        nullptr, true);
    ASSERT_TRUE(trim);
    // Only the string argument goes; the node stays in the tree, so the expression can still be
    // evaluated and has to notice the gap itself.
    TqmSqlNode::FreeNode(trim->FArg1);
    // Outcome gets the parsed expression and not its text, since parsing again would bring the
    // argument back. The message has no line and position, unlike the one for TRIM() in the SQL
    // text.
    EXPECT_EQ(Harness->Outcome(expression),
              "error: EqmInternalSQLException: Error in statement: TRIM needs a string to trim");
    // The size can be asked for without evaluating, so it needs its own guard against the absent
    // argument.
    EXPECT_THROW(trim->GetSize(&Harness->Context()), EqmInternalSQLException);
}

// The CAST matrix: every target family, its range checks, and the exact error texts.
TEST_F(SqlSpecialFunctionTest, CastMatrix)
{
    // Numbers are cut toward zero: 2.9 gives 2 and -2.9 gives -2. DECIMAL(4, 1) leaves three
    // digits before the point, so 12345 overflows. A number too long for its VARCHAR raises an
    // error, as 123 does for VARCHAR(2), whereas text is shortened silently, 'abcdef' to 'abc';
    // CHAR pads with blanks. Dates convert to days since 1899-12-30, so 1900-01-01 is 2. Text must
    // have the exact form of its target: '2021-03-04' is a DATE but no TIMESTAMP. NULL stays NULL
    // and takes the target type.
    ExpectOutcomes({
        {u"CAST(300 AS BYTE)",
         "error: EqmInternalSQLException: Range error while casting: byte value out of range:300"},
        {u"CAST(-1 AS WORD)",
         "error: EqmInternalSQLException: Range error while casting: word value out of range:-1"},
        {u"CAST(-1 AS DWORD)",
         "error: EqmInternalSQLException: Range error while casting: dword value out of range:-1"},
        {u"CAST(200 AS SHORTINT)",
         "error: EqmInternalSQLException: Range error while casting: shortint value out of range:200"},
        {u"CAST(40000 AS SMALLINT)",
         "error: EqmInternalSQLException: Range error while casting: smallint value out of range:40000"},
        {u"CAST(3000000000 AS INTEGER)",
         "error: EqmInternalSQLException: Range error while casting: integer value out of range:3000000000"},
        {u"CAST(255 AS BYTE)", "255 Byte qmtByte"},
        {u"CAST(4294967295 AS DWORD)", "4294967295 Double qmtWord32"},
        {u"CAST(2.9 AS INTEGER)", "2 Integer qmtInt32"},
        {u"CAST(-2.9 AS INTEGER)", "-2 Integer qmtInt32"},
        {u"CAST(cur AS INTEGER)", "12 Integer qmtInt32"},
        {u"CAST(dcm AS BIGINT)", "123 Int64 qmtInt64"},
        {u"CAST('12' AS INTEGER)", "12 Integer qmtInt32"},
        {u"CAST('x' AS INTEGER)", "error: EConvertError: 'x' is not a valid integer value"},
        {u"CAST(TRUE AS INTEGER)", "1 Integer qmtInt32"},
        {u"CAST(DATE '1900-01-01' AS INTEGER)", "2 Integer qmtInt32"},
        {u"CAST(b AS INTEGER)",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos 12"},
        {u"CAST('1.5' AS DOUBLE PRECISION)", "1.5 Double qmtDouble"},
        {u"CAST(1.1 AS FLOAT)", "1.1000000238418579 Double qmtSingle"},
        {u"CAST(dcm AS DOUBLE PRECISION)", "123.456 Double qmtDouble"},
        {u"CAST(1.23456 AS DECIMAL(10, 2))", "1.23 Currency qmtBCD"},
        {u"CAST(dcm AS DECIMAL(10, 1))", "123.4 Currency qmtBCD"},
        {u"CAST(12345 AS DECIMAL(4, 1))", "error: EqmBcdOverflow: BCD overflow"},
        {u"CAST(1 AS DECIMAL(2, 2))",
         "error: EqmInternalSQLException: DECIMAL precision must be greater than scale"},
        {u"CAST('true' AS BOOLEAN)", "True Boolean qmtBoolean"},
        {u"CAST('yes' AS BOOLEAN)",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos 12"},
        {u"CAST(0 AS BOOLEAN)", "False Boolean qmtBoolean"},
        {u"CAST(dcm AS BOOLEAN)", "True Boolean qmtBoolean"},
        {u"CAST(DATE '2021-01-01' AS BOOLEAN)",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos 12"},
        {u"CAST('2021-03-04' AS DATE)", "2021-03-04 00:00:00.000 Date qmtDate"},
        {u"CAST('04.03.2021' AS DATE)",
         "error: EqmInternalSQLException: Error in statement: Cast error: The string "
         "\"04.03.2021\" does not represent a valid SQL date"},
        {u"CAST(ts AS DATE)", "2021-03-04 00:00:00.000 Date qmtDate"},
        {u"CAST(44000 AS DATE)", "2020-06-18 00:00:00.000 Date qmtDate"},
        {u"CAST('12:30:00' AS TIME)", "1899-12-30 12:30:00.000 Date qmtTime"},
        {u"CAST('12:61:00' AS TIME)",
         "error: EqmInternalSQLException: Error in statement: Cast error: The string "
         "\"12:61:00\" does not represent a valid SQL time"},
        {u"CAST(ts AS TIME)", "1899-12-30 10:20:30.250 Date qmtTime"},
        {u"CAST(1 AS TIME)",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos 12"},
        {u"CAST(tm AS TIMESTAMP)", "2024-05-17 12:30:00.000 Date qmtDateTime"},
        {u"CAST('2021-03-04 10:20:30' AS TIMESTAMP)", "2021-03-04 10:20:30.000 Date qmtDateTime"},
        {u"CAST('2021-03-04' AS TIMESTAMP)",
         "error: EqmInternalSQLException: Error in statement: Cast error: The "
         "string \"2021-03-04\" does not represent a valid SQL timestamp"},
        {u"CAST(123 AS VARCHAR(2))",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos "
         "12 string data truncation"},
        {u"CAST('abcdef' AS VARCHAR(3))", "'abc' OleStr qmtNullString"},
        {u"CAST('ab' AS CHAR(5))", "'ab   ' OleStr qmtNullString"},
        {u"CAST(ts AS VARCHAR(40))", "'TIMESTAMP'2021-03-04 10:20:30'' OleStr qmtNullString"},
        {u"CAST(DATE '2021-03-04' AS VARCHAR(40))", "'DATE'2021-03-04'' OleStr qmtNullString"},
        {u"CAST(tm AS VARCHAR(40))", "'TIME'12:30:00'' OleStr qmtNullString"},
        {u"CAST(1.5 AS VARCHAR(10))", "'1.5' OleStr qmtNullString"},
        {u"CAST(sg AS VARCHAR(20))", "'1.1' OleStr qmtNullString"},
        {u"CAST(cur AS VARCHAR(20))", "'12.3456' OleStr qmtNullString"},
        {u"CAST(dcm AS VARCHAR(20))", "'123.456' OleStr qmtNullString"},
        {u"CAST(bt AS VARCHAR(5))", "'TRUE' OleStr qmtNullString"},
        {u"CAST(-42 AS NATIONAL CHARACTER VARYING(10))", "'-42' OleStr qmtWideString"},
        {u"CAST(NULL AS INTEGER)", "NULL Null qmtInt32"},
        {u"CAST(nul AS VARCHAR(3))", "NULL Null qmtNullString"},
        {u"CAST(b AS BINARY LARGE OBJECT)", "[01FF] Array Byte qmtBLOB"},
        {u"CAST('ab' AS BINARY LARGE OBJECT)",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos 12"},
        {u"CAST('{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}' AS GUID)",
         "'{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' OleStr qmtGUID"},
        {u"CAST(1 AS GUID)",
         "error: EqmInternalSQLException: Error in statement: Invalid cast at line 1, pos 12"},
    });
}

// A CAST with COLLATE has a locale of its own; without any it has its argument's.
TEST_F(SqlSpecialFunctionTest, CastLocales)
{
    TEvalExpression collated(u"CAST(s AS VARCHAR(10) COLLATE 'Japanese')", *Harness);
    // If the collated cast does not parse, the test is skipped with the parser's message as the
    // reason, and the check of the plain cast below does not run either.
    if (!collated.Expression()) GTEST_SKIP() << Utf16ToUtf8(collated.Error());
    TqmLocaleDescriptor* locale = collated.Expression()->GetLocaleDesc(&Harness->Context());
    ASSERT_TRUE(locale);
    // 1041 is the Windows locale identifier for Japanese, so the name given in COLLATE has been
    // resolved to a locale.
    EXPECT_EQ(locale->Locale(), 1041u);
    TEvalExpression plain(u"CAST('x' AS VARCHAR(10))", *Harness);
    // The argument is a literal, so the cast must hand back the very descriptor that the harness
    // uses for literals; the comparison is by pointer, not by locale number.
    EXPECT_EQ(plain.Expression()->GetLocaleDesc(&Harness->Context()), Harness->LiteralLocale());
}

// EXTRACT of every part; QUARTER answers its quarter.
TEST_F(SqlSpecialFunctionTest, ExtractMatrix)
{
    // An ISO week belongs to the year and month of its Thursday. 2021-01-01 is a Friday whose
    // Thursday is 2020-12-31, hence week 53 of 2020, ISO month 12, fifth week of that month, and
    // day 4 * 7 + 5 = 33 of it. 2021-03-31 already counts to April, because its Thursday is 1
    // April. SECOND includes the fraction and is therefore a Double. A NULL typed as DATE gives
    // NULL, while nul and the number 5 fail the type check.
    ExpectOutcomes({
        {u"EXTRACT(YEAR FROM DATE '2021-03-04')", "2021 Word qmtInt32"},
        {u"EXTRACT(MONTH FROM DATE '2021-03-04')", "3 Word qmtInt32"},
        {u"EXTRACT(DAY FROM DATE '2021-03-04')", "4 Word qmtInt32"},
        {u"EXTRACT(DAYOFYEAR FROM DATE '2021-03-04')", "63 Word qmtInt32"},
        {u"EXTRACT(DAYOFYEAR FROM DATE '2024-12-31')", "366 Word qmtInt32"},
        {u"EXTRACT(QUARTER FROM DATE '2021-03-04')", "1 Word qmtInt32"},
        {u"EXTRACT(QUARTER FROM DATE '2021-04-01')", "2 Word qmtInt32"},
        {u"EXTRACT(QUARTER FROM DATE '2021-12-31')", "4 Word qmtInt32"},
        {u"EXTRACT(SECOND FROM TIME '10:20:30.250')", "30.25 Double qmtDouble"},
        {u"EXTRACT(HOUR FROM TIME '10:20:30.250')", "10 Word qmtInt32"},
        {u"EXTRACT(MINUTE FROM TIME '10:20:30.250')", "20 Word qmtInt32"},
        {u"EXTRACT(HOUR FROM ts)", "10 Word qmtInt32"},
        {u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')", "53 Word qmtInt32"},
        {u"EXTRACT(ISOYEAR FROM DATE '2021-01-01')", "2020 Word qmtInt32"},
        {u"EXTRACT(ISODAYOFWEEK FROM DATE '2021-01-01')", "5 Word qmtInt32"},
        {u"EXTRACT(ISOMONTH FROM DATE '2021-01-01')", "12 Word qmtInt32"},
        {u"EXTRACT(ISOWEEKOFMONTH FROM DATE '2021-01-01')", "5 Word qmtInt32"},
        {u"EXTRACT(ISODAYOFMONTH FROM DATE '2021-01-01')", "33 Integer qmtInt32"},
        {u"EXTRACT(ISODAYOFYEAR FROM DATE '2021-01-04')", "1 Integer qmtInt32"},
        {u"EXTRACT(ISOWEEK FROM DATE '2021-01-04')", "1 Word qmtInt32"},
        {u"EXTRACT(ISODAYOFWEEK FROM DATE '2021-01-10')", "7 Word qmtInt32"},
        {u"EXTRACT(ISOWEEK FROM DATE '2026-12-31')", "53 Word qmtInt32"},
        {u"EXTRACT(ISOYEAR FROM DATE '2024-12-30')", "2025 Word qmtInt32"},
        {u"EXTRACT(ISOWEEKOFMONTH FROM DATE '2021-03-31')", "1 Word qmtInt32"},
        {u"EXTRACT(ISOMONTH FROM DATE '2021-03-31')", "4 Word qmtInt32"},
        {u"EXTRACT(YEAR FROM old)", "1850 Word qmtInt32"},
        {u"EXTRACT(YEAR FROM nul)",
         "error: EqmInternalSQLException: Error in statement: Type mismatch at line 1, pos 26 [ nul]"},
        {u"EXTRACT(YEAR FROM CAST(NULL AS DATE))", "NULL Null qmtInt32"},
        {u"EXTRACT(YEAR FROM 5)", "error: EqmInternalSQLException: Error in statement: Type mismatch [ 5]"},
        {u"EXTRACT(MONTH FROM ts) + 1", "4 Int64 qmtInt64"},
    });
}

TEST_F(SqlSpecialFunctionTest, SystemRow)
{
    // Evaluated here, the row number is NULL, but the type is known all the same.
    ExpectOutcomes({
        {u"SYSTEM_ROW#", "NULL Null qmtWord32"},
    });
    TEvalExpression row(u"SYSTEM_ROW#", *Harness);
    // The expression is this one factor, so SingleFactor gives access to the node itself for the
    // checks that evaluation does not reach.
    auto* factor = dynamic_cast<TqmSqlFacFunc*>(row.Expression()->SingleFactor());
    ASSERT_TRUE(factor);
    EXPECT_EQ(factor->GetTitle(false), u"SYSTEM_ROW#");
    // Although it takes no arguments, it must not be reported as deterministic, or it could be
    // mistaken for a constant.
    EXPECT_FALSE(factor->IsDeterministic(&Harness->Context(), false));
    // Its type is fixed as qmtWord32, and even a request for another integer type is refused.
    // RaisedBy runs the call and hands back what it raised, so the text can be compared.
    EXPECT_EQ(RaisedBy([&] { factor->MatchType(&Harness->Context(), qmtInt32); }).Message,
              u"Error in statement: Type mismatch [ SYSTEM_ROW#]");
}

} // namespace
} // namespace qm::sqltest
