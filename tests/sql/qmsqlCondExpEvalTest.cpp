// Value expressions evaluated: literals, arithmetic with its type rules and integer limits, intervals
// and date arithmetic, parameters, and the errors of each, as tables of expression -> outcome.

#include "SqlEvalTestSupport.h"

#include "platform/WideStrings.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qm::sqltest
{
namespace
{

using namespace std::string_view_literals;

// Literal values and types; the conversions that fail at first use.
TEST_F(SqlEvalTest, Literals)
{
    // An outcome reads as value, then the kind of Variant holding it, then the field type, so the
    // last two can differ: 2147483647 is held as Int64 but typed qmtInt32. The sign does not widen
    // or narrow the type, hence -2147483648 is qmtInt64, because 2147483648 without its minus
    // already exceeds 32 bits. Text is printed between quotes without doubling inner ones, so
    // 'it''s' shows as 'it's'. Error positions in these tables count seven more than the column in
    // the expression: the text after DATE starts at column 6 and is reported as pos 13.
    ExpectOutcomes({
        {u"2147483647", "2147483647 Int64 qmtInt32"},
        {u"2147483648", "2147483648 Int64 qmtInt64"},
        {u"-2147483647", "-2147483647 Int64 qmtInt32"},
        {u"-2147483648", "-2147483648 Int64 qmtInt64"},
        {u"9223372036854775807", "9223372036854775807 Int64 qmtInt64"},
        {u"3.14", "3.1400000000000001 Double qmtDouble"},
        {u"-3.14", "-3.1400000000000001 Double qmtDouble"},
        {u"1e10", "10000000000 Double qmtDouble"},
        {u"1.5E-3", "0.0015 Double qmtDouble"},
        {u"12345678901234567890.5", "12345678901234567890.5 FMTBcd qmtFmtBCD"},
        {u"1234567890123456789.5", "1234567890123456789.5 FMTBcd qmtFmtBCD"},
        {u"123456789012345678.5", "123456789012345678.5 FMTBcd qmtFmtBCD"},
        {u"0.1", "0.10000000000000001 Double qmtDouble"},
        {u"'it''s'", "'it's' OleStr qmtNullString"},
        {u"'a''''b'", "'a''b' OleStr qmtNullString"},
        {u"'ab' 'cd'", "'abcd' OleStr qmtNullString"},
        {u"N'ab'", "'ab' OleStr qmtWideString"},
        {u"'日本語'", "'日本語' OleStr qmtNullString"},
        {u"U&'\\0041\\+01F600'", "'A😀' OleStr qmtWideString"},
        {u"U&'a\\\\b'", "'a\\b' OleStr qmtWideString"},
        {u"U&'!0041' UESCAPE '!'", "'A' OleStr qmtWideString"},
        {u"U&'x' UESCAPE '+'", "error: EqmSqlException: Invalid Unicode escape character specified"},
        {u"U&'x' UESCAPE 'ab'",
         "error: EqmSqlException: A Unicode escape sequence must be a single character"},
        {u"U&'\\00G1'", "error: EqmSqlException: Syntax error in Unicode escape sequence"},
        {u"U&'\\0000'", "error: EqmSqlException: Syntax error in Unicode escape sequence"},
        {u"X'0aFF'", "[0AFF] Array Byte qmtBLOB"},
        {u"X''", "error: EqmInternalSQLException: BLOB literal can't be empty"},
        {u"X'ABC'",
         "error: EqmInternalSQLException: BLOB literal does not have an even number of characters"},
        {u"X'0G'", "error: EqmInternalSQLException: Invalid character in BLOB literal: G"},
        {u"[0AFF]", "[0AFF] Array Byte qmtBLOB"},
        {u"DATE '2024-02-29'", "2024-02-29 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-02-30'", "error: EqmInternalSQLException: Error in statement: Syntax error in date "
                               "literal at line 1, pos 13"},
        {u"DATE '1850-03-01'", "1850-03-01 00:00:00.000 Date qmtDate"},
        {u"DATE '0001-01-01'", "0001-01-01 00:00:00.000 Date qmtDate"},
        {u"TIME '10:00:00'", "1899-12-30 10:00:00.000 Date qmtTime"},
        {u"TIME '25:00:00'", "error: EqmInternalSQLException: Error in statement: Syntax error in time "
                             "literal at line 1, pos 13"},
        {u"TIMESTAMP '2024-01-01 10:00:00.123'", "2024-01-01 10:00:00.123 Date qmtDateTime"},
        {u"TIMESTAMP '1899-12-29 06:00:00'", "1899-12-29 06:00:00.000 Date qmtDateTime"},
        {u"GUID '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}'",
         "'{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' OleStr qmtGUID"},
        {u"GUID '{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}'",
         "'{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' OleStr qmtGUID"},
        {u"TRUE", "True Boolean qmtBoolean"},
        {u"FALSE", "False Boolean qmtBoolean"},
        {u"UNKNOWN", "NULL Null qmtBoolean"},
        {u"NULL", "NULL Null qmtBoolean"},
    });
    // A malformed GUID fails with the platform's GUID conversion error.
    EXPECT_TRUE(Harness->Outcome(u"GUID 'nonsense'").starts_with("error: EConvertError: "));
}

// Arithmetic: result types, NULL propagation, integral and real division, the integer and Currency
// limits (nothing wraps), NaN and infinities, strings and bytes.
TEST_F(SqlEvalTest, Arithmetic)
{
    // The rows fix the order of checks. NULL wins over a zero divisor (nul / zero is NULL), while
    // a zero divisor wins over NaN (nan / 0 raises). Integer division truncates toward zero, so -7
    // / 2 gives -3. The variable small holds the lowest 64-bit value, so negating it or dividing
    // it by -1 would need 2^63 and raises. '1' + '2' + 3 joins to '12', then adds to 15, a Double
    // still typed as text; joining 'x' to it therefore passes the operand check and fails later,
    // in the conversion to Double.
    ExpectOutcomes({
        {u"7 / 2", "3 Int64 qmtInt64"},
        {u"7 / 2.0", "3.5 Double qmtDouble"},
        {u"-7 / 2", "-3 Int64 qmtInt64"},
        {u"7 / -2", "-3 Int64 qmtInt64"},
        {u"1 / 0", "error: EqmInternalSQLException: Division by 0.\rOperand source:  0"},
        {u"1 / 0.0", "error: EqmInternalSQLException: Division by 0.\rOperand source: 0.0"},
        {u"1.5 / 0", "error: EqmInternalSQLException: Division by 0.\rOperand source:  0"},
        {u"i / zero", "error: EqmInternalSQLException: Division by 0.\rOperand source:  zero"},
        {u"small / -1", "error: EVariantOverflowError: Variant overflow"},
        {u"small * -1", "error: EVariantOverflowError: Variant overflow"},
        {u"-small", "error: EVariantOverflowError: Variant overflow"},
        {u"big + 1", "error: EVariantOverflowError: Variant overflow"},
        {u"small - 1", "error: EVariantOverflowError: Variant overflow"},
        {u"big * 2", "error: EVariantOverflowError: Variant overflow"},
        {u"small / 1", "-9223372036854775808 Int64 qmtInt64"},
        {u"small + big", "-1 Int64 qmtInt64"},
        {u"nan / 2", "NaN Double qmtDouble"},
        {u"nan * 0", "NaN Double qmtDouble"},
        {u"1 / nan", "NaN Double qmtDouble"},
        {u"nan / 0", "error: EqmInternalSQLException: Division by 0.\rOperand source:  0"},
        {u"inf - inf", "error: EInvalidOp: Invalid floating point operation"},
        {u"inf * 0", "error: EInvalidOp: Invalid floating point operation"},
        {u"d * 1e308 * 10", "error: EOverflow: Floating point overflow"},
        {u"1 + 2", "3 Int64 qmtInt64"},
        {u"1 + 2.5", "3.5 Double qmtDouble"},
        {u"cur + d", "14.845599999999999 Double qmtExtended"},
        {u"cur * 2", "24.6912 Currency qmtCurrency"},
        {u"curmin - cur", "error: EOverflow: Floating point overflow"},
        {u"-curmin", "error: EOverflow: Floating point overflow"},
        {u"i * 2.5", "105 Double qmtDouble"},
        {u"1 + 2 * 3", "7 Int64 qmtInt64"},
        {u"(1 + 2) * 3", "9 Int64 qmtInt64"},
        {u"-(1 + 2)", "-3 Int64 qmtInt64"},
        {u"((((4))))", "4 Int64 qmtInt32"},
        {u"'ab' || 'cd'", "'abcd' OleStr qmtNullString"},
        {u"'ab' || 5", "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  "
                       "at line 1, pos 13 ['ab' ||  5]"},
        {u"'ab' + 'cd'", "'abcd' OleStr qmtNullString"},
        {u"'ab' + 1",
         "error: EVariantTypeCastError: Could not convert variant of type (OleStr) into type (Double)"},
        {u"'1' + 1", "2 Double qmtNullString"},
        {u"w || s", "'日本語テキストabc' OleStr qmtWideString"},
        {u"w || 'の'", "'日本語テキストの' OleStr qmtWideString"},
        {u"s || w", "'abc日本語テキスト' OleStr qmtWideString"},
        {u"b || b", "[01FF01FF] Array Byte qmtBLOB"},
        {u"b || 'x'", "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at "
                      "line 1, pos 10 [ b || 'x']"},
        {u"'x' || b", "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at "
                      "line 1, pos 12 ['x' ||  b]"},
        {u"NULL * 0", "NULL Null qmtInt32"},
        {u"0 * NULL", "NULL Null qmtInt32"},
        {u"'a' || NULL", "NULL Null qmtNullString"},
        {u"NULL || 'a'", "NULL Null qmtNullString"},
        {u"NULL + 1", "NULL Null qmtInt32"},
        {u"1 + NULL", "NULL Null qmtInt32"},
        {u"NULL + NULL", "NULL Null qmtBoolean"},
        {u"-NULL", "NULL Null qmtBoolean"},
        {u"-'abc'",
         "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  [ - 'abc']"},
        {u"- i", "-42 Integer qmtInt32"},
        {u"-d", "-2.5 Double qmtDouble"},
        {u"-(NULL)", "NULL Null qmtBoolean"},
        {u"nul + 1", "NULL Null qmtInt64"},
        {u"nul * 0", "NULL Null qmtInt64"},
        {u"i / nul", "NULL Null qmtInt64"},
        {u"nul / zero", "NULL Null qmtInt64"},
        {u"TRUE + 1", "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at "
                      "line 1, pos 13 [ TRUE +  1]"},
        {u"DATE '2024-01-31' + 1", "error: EqmInternalSQLException: Error in statement: Operator/operand "
                                   "mismatch  at line 1, pos 26 [ DATE '2024-01-31' +  1]"},
        {u"DATE '2024-03-01' - DATE '2024-02-01'", "29 Double qmtDouble"},
        {u"TIMESTAMP '2024-03-01 12:00:00' - DATE '2024-02-29'", "1.5 Double qmtDouble"},
        {u"old - DATE '1900-01-01'", "-18203 Double qmtDouble"},
        {u"t - t", "0 Double qmtDouble"},
        {u"1 - DATE '2024-01-01'", "error: EqmInternalSQLException: Error in statement: Operator/operand "
                                   "mismatch  at line 1, pos 10 [ 1 -  DATE '2024-01-01']"},
        {u"d / 0", "error: EqmInternalSQLException: Division by 0.\rOperand source:  0"},
        {u"d / 0.0", "error: EqmInternalSQLException: Division by 0.\rOperand source: 0.0"},
        {u"zero / zero", "error: EqmInternalSQLException: Division by 0.\rOperand source:  zero"},
        {u"7 * 1.0 / 2", "3.5 Double qmtDouble"},
        {u"i * i * i * i * i * i * i", "230539333248 Int64 qmtInt64"},
        // Runs of joins inside longer chains: a NULL anywhere, a number after texts, bytes, mixed widths.
        {u"'a' || 'b' || NULL || 'c'", "NULL Null qmtNullString"},
        {u"'1' + '2' + 3", "15 Double qmtNullString"},
        {u"'1' + '2' + 3 || 'x'",
         "error: EVariantTypeCastError: Could not convert variant of type (OleStr) into type (Double)"},
        {u"s || 'x' || w || e || s", "'abcx日本語テキストabc' OleStr qmtWideString"},
        {u"b || b || b", "[01FF01FF01FF] Array Byte qmtBLOB"},
        {u"b || b || NULL || b", "NULL Null qmtBLOB"},
    });
}

// Intervals: the text forms and their errors, calendar and clock arithmetic, the calendar's ends and
// dates before 1899-12-30 (whose time of day counts forward from midnight).
TEST_F(SqlEvalTest, IntervalsAndDates)
{
    // Month arithmetic keeps the day and cuts it to the month's end: '1-11' is 23 months, taking
    // 2024-02-29 to 2026-01-29, while one year gives 2025-02-28. Digits after the point count
    // milliseconds, so '4.5' adds 4 s and 5 ms, and 500 ms needs '.500'. Results must stay within
    // years 1 to 9999: 2024 + 7975 passes, 7976 raises. The result keeps the left operand's type,
    // so t + 12 hours moves into the next day and is still qmtTime. An interval is accepted only
    // to the right of a date or time, and each step of a chain is checked in turn.
    ExpectOutcomes({
        {u"DATE '2025-01-31' + INTERVAL '1' MONTH", "2025-02-28 00:00:00.000 Date qmtDate"},
        {u"DATE '2025-01-31' - INTERVAL '1' MONTH", "2024-12-31 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-01-31' + INTERVAL '1' MONTH", "2024-02-29 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-02-29' + INTERVAL '1' YEAR", "2025-02-28 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-02-29' + INTERVAL '1-11' YEAR TO MONTH", "2026-01-29 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-02-29' - INTERVAL '2024' YEAR",
         "error: EConvertError: Invalid argument to date encode"},
        {u"DATE '2024-02-29' + INTERVAL '7976' YEAR",
         "error: EConvertError: Invalid argument to date encode"},
        {u"DATE '2024-02-29' + INTERVAL '7975' YEAR", "9999-02-28 00:00:00.000 Date qmtDate"},
        {u"TIMESTAMP '2024-01-01 23:30:00' + INTERVAL '1:45' HOUR TO MINUTE",
         "2024-01-02 01:15:00.000 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '1 02:03:04.5' DAY TO SECOND",
         "2024-01-02 02:03:04.005 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '1 02:03:04.500' DAY TO SECOND",
         "2024-01-02 02:03:04.500 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '1 02' DAY TO HOUR",
         "2024-01-02 02:00:00.000 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '1 02:03' DAY TO MINUTE",
         "2024-01-02 02:03:00.000 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '2:03:04.5' HOUR TO SECOND",
         "2024-01-01 02:03:04.005 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '03:04' MINUTE TO SECOND",
         "2024-01-01 00:03:04.000 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 10:00:00.800' + INTERVAL '1.500' SECOND",
         "2024-01-01 10:00:02.300 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '100000' SECOND",
         "2024-01-02 03:46:40.000 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' + INTERVAL '1000000' MINUTE",
         "2025-11-25 10:40:00.000 Date qmtDateTime"},
        {u"TIMESTAMP '2024-01-01 00:00:00' - INTERVAL '1' SECOND",
         "2023-12-31 23:59:59.000 Date qmtDateTime"},
        {u"DATE '2024-01-10' + INTERVAL - '3' DAY", "2024-01-07 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-01-10' - INTERVAL - '3' DAY", "2024-01-13 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-01-10' + INTERVAL '-5' DAY", "2024-01-15 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-01-10' + INTERVAL '10' SECOND TO MINUTE",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal"},
        {u"DATE '2024-01-10' + INTERVAL '1:2' SECOND",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literalUse \".\" "
         "to specify milliseconds."},
        {u"DATE '2024-01-10' + INTERVAL 'x' DAY",
         "error: EqmInternalSQLException: Invalid character in interval literal at line 1, pos 37:x"},
        {u"DATE '2024-01-10' + INTERVAL '1' MONTH TO DAY",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal"},
        {u"DATE '2024-01-10' + INTERVAL '1 2' HOUR TO MINUTE",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal: \":\" "
         "expected."},
        {u"DATE '2024-01-10' + INTERVAL '12' DAY TO HOUR",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal: \" \" "
         "expected."},
        {u"DATE '2024-01-10' + INTERVAL '2024' YEAR TO MONTH",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal: \"-\" "
         "expected"},
        {u"DATE '2024-01-10' + INTERVAL '99999999999' DAY",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal"},
        {u"DATE '2024-01-10' + INTERVAL '99999999999' SECOND",
         "error: EqmInternalSQLException: Error in statement: Syntax error in interval literal"},
        {u"DATE '9999-12-31' + INTERVAL '1' DAY", "error: EConvertError: Invalid argument to date encode"},
        {u"DATE '0001-01-01' - INTERVAL '1' DAY", "error: EConvertError: Invalid argument to date encode"},
        {u"DATE '0001-01-01' - INTERVAL '1' MONTH", "error: EConvertError: Invalid argument to date encode"},
        {u"old + INTERVAL '1' DAY", "1850-03-02 00:00:00.000 Date qmtDate"},
        {u"old - INTERVAL '100' YEAR", "1750-03-01 00:00:00.000 Date qmtDate"},
        {u"TIMESTAMP '1899-12-29 18:00:00' + INTERVAL '12' HOUR", "1899-12-30 06:00:00.000 Date qmtDateTime"},
        {u"TIMESTAMP '1899-12-30 06:00:00' - INTERVAL '12' HOUR", "1899-12-29 18:00:00.000 Date qmtDateTime"},
        {u"TIMESTAMP '1899-12-29 06:00:00' + INTERVAL '1' MONTH", "1900-01-29 06:00:00.000 Date qmtDateTime"},
        {u"t + INTERVAL '12' HOUR", "1899-12-31 00:34:56.789 Date qmtTime"},
        {u"t - INTERVAL '13' HOUR", "1899-12-29 23:34:56.789 Date qmtTime"},
        {u"INTERVAL '1' DAY + DATE '2024-01-01'",
         "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at line 1, pos "
         "25 [ INTERVAL '1' DAY +  DATE '2024-01-01']"},
        {u"1 + INTERVAL '1' DAY", "error: EqmInternalSQLException: Error in statement: Operator/operand "
                                  "mismatch  at line 1, pos 10 [ 1 +  INTERVAL '1' DAY]"},
        {u"'x' + INTERVAL '1' DAY",
         "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at line 1, pos "
         "12 ['x' +  INTERVAL '1' DAY]"},
        {u"DATE '2024-01-10' || INTERVAL '1' DAY",
         "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at line 1, pos "
         "26 [ DATE '2024-01-10' ||  INTERVAL '1' DAY]"},
        {u"DATE '2024-01-10' + INTERVAL '1' DAY + INTERVAL '1' MONTH",
         "2024-02-11 00:00:00.000 Date qmtDate"},
        {u"DATE '2024-01-10' + INTERVAL '1' DAY - DATE '2024-01-01'",
         "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at line 1, pos "
         "45 [ DATE '2024-01-10' +  INTERVAL '1' DAY -  DATE '2024-01-01']"},
        {u"DATE '2024-01-10' - DATE '2024-01-01' + INTERVAL '1' DAY",
         "error: EqmInternalSQLException: Error in statement: Operator/operand mismatch  at line 1, pos "
         "46 [ DATE '2024-01-10' -  DATE '2024-01-01' +  INTERVAL '1' DAY]"},
        {u"DATE '2024-01-10' * 2", "error: EqmInternalSQLException: Error in statement: Operator/operand "
                                   "mismatch  at line 1, pos 26 [ DATE '2024-01-10' *  2]"},
    });
}

// The parameter factors of an expression, in order of appearance.
std::vector<TqmSqlFacParm*> Markers(TqmSqlNode* aNode)
{
    // The pointers refer to nodes inside the traversed tree, not to copies, so they are usable
    // only while the expression stands. Their order is the order in which Traverse visits the
    // nodes, and the tests rely on it when they take at(0) or compare parameter numbers.
    std::vector<TqmSqlFacParm*> markers;
    aNode->Traverse(
        [&](TqmSqlNode* aFound, void*)
        {
            // Traverse reports nodes of every kind, and the cast keeps just the parameter factors.
            // An expression without markers gives an empty vector, on which the callers' at(0)
            // throws instead of reading past the end.
            if (auto* marker = dynamic_cast<TqmSqlFacParm*>(aFound)) markers.push_back(marker);
        },
        nullptr, true);
    return markers;
}

// A BLOB value carrying a typed envelope: tag 6, length 5, the magic, then the rest.
Variant Envelope(std::string_view aMagic, std::string_view aRest)
{
    // The two extra bytes are the tag and the length in front of the magic. For example, magic
    // qmenv with the rest 02 19 gives 06 05 71 6D 65 6E 76 02 19, nine bytes, which is the array
    // the wide string row of the Parameters test expects back.
    std::vector<uint8_t> bytes(2 + aMagic.size() + aRest.size());
    bytes[0] = 6;
    // The length is a constant and not aMagic.size(), so the magic passed in must have exactly
    // five characters for the header to agree with what follows.
    bytes[1] = 5;
    std::copy(aMagic.begin(), aMagic.end(), bytes.begin() + 2);
    std::copy(aRest.begin(), aRest.end(), bytes.begin() + 2 + aMagic.size());
    // The vector is moved into the Variant and must not be used after this line.
    return Variant(std::move(bytes));
}

// Parameters: typed by the statement's parameter list once values exist; a minus negates whatever value
// comes; a BLOB parameter may carry a typed envelope.
TEST_F(SqlEvalTest, Parameters)
{
    // The marker is fetched once and kept while values change below, which shows that the node
    // looks up its type and text in the block at each call and does not freeze them when the
    // expression is built.
    TEvalExpression expression(u"? + 1", *Harness);
    TqmSqlFacParm* marker = Markers(expression.Expression()).at(0);
    // With no value bound there is no type to report, and qmtInterval stands in for it. Code that
    // asks for a marker's type before binding must not take this answer for a real interval.
    EXPECT_EQ(marker->GetType(&Harness->Context()), qmtInterval) << "no values yet: a placeholder";
    // An unbound marker prints its zero-based number inside an SQL comment, so the text still
    // shows which parameter is meant.
    EXPECT_EQ(marker->ToString(), u" ? /* 0 */");
    // The 32-bit type applies to the parameter only: the sum with the literal 1 is expected as
    // qmtInt64, the type integer arithmetic yields in the Arithmetic table as well.
    expression.Block()->SetParameter(0, Variant(5), qmptInput, nullptr, qmtInt32);
    EXPECT_EQ(Harness->Outcome(expression), "6 Int64 qmtInt64");
    // The NULL is bound with a type, and that type still decides the type of the sum. The outcome
    // stays qmtInt64, as it was with the value 5, where an untyped NULL literal plus 1 gives
    // qmtInt32.
    expression.Block()->SetParameter(0, Variant::Null(), qmptInput, nullptr, qmtInt32);
    EXPECT_EQ(Harness->Outcome(expression), "NULL Null qmtInt64");
    EXPECT_EQ(marker->ToString(), u"NULL");

    // One row binds one value to the first marker of an expression and checks both the evaluated
    // outcome and the text the marker prints afterwards.
    struct TValueCase
    {
        // The expression must contain a marker, because the loop binds index 0 and reads the text
        // of the first marker found.
        const char16_t* Expression;
        Variant Value;
        TqmFieldType Type;
        // An expected outcome that ends in a colon and a blank is compared as a prefix only, for
        // errors whose remaining text is not fixed here.
        const char* Outcome;
        // Null skips the text check for that row.
        const char16_t* Text; // the marker's text with the value
    };
    // In the "-?" rows the marker itself prints the minus (" - 7"), so the sign belongs to the
    // parameter node and is applied to the bound value; the lowest 64-bit value then overflows.
    // Envelope literals are split before "abc" because a, b and c are hex digits and would be
    // absorbed into the \x escape. The sv suffix keeps the zero byte in "\x02\x17\x02\x00", where
    // a plain C string would end. A count of 0 means NULL, a count of 9 with three bytes left is a
    // read error, and a magic in capitals leaves the value an ordinary BLOB.
    const TValueCase cases[] = {
        {u"-?", Variant(7), qmtInt32, "-7 Integer qmtInt32", u" - 7"},
        {u"-?", Variant((long long)std::numeric_limits<int64_t>::min()), qmtInt64,
         "error: EVariantOverflowError: Variant overflow", u" - -9223372036854775808"},
        {u"-?", Variant(u"abc"), qmtNullString,
         "error: EVariantTypeCastError: Could not convert variant of type (OleStr) into type (Double)",
         u" - 'abc'"},
        {u"? || 'x'", Variant(u"it's"), qmtNullString, "'it'sx' OleStr qmtNullString", u"'it''s'"},
        {u"? + INTERVAL '1' DAY", Variant::FromDate(EncodeDate(1850, 3, 1)), qmtDate,
         "1850-03-02 00:00:00.000 Date qmtDate", u" DATE '1850-03-01'"},
        {u"?", Variant::FromDate(EncodeTime(1, 2, 3, 4)), qmtTime, "1899-12-30 01:02:03.004 Date qmtTime",
         u" TIME '01:02:03.004'"},
        {u"?", Variant::FromDate(EncodeDate(2024, 1, 2) + EncodeTime(1, 2, 3, 4)), qmtDateTime,
         "2024-01-02 01:02:03.004 Date qmtDateTime", u" TIMESTAMP '2024-01-02 01:02:03.004'"},
        {u"?", Variant(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), qmtGuid,
         "'{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' OleStr qmtGUID",
         u" GUID '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}'"},
        // Envelopes: tag 6, length 5, the magic, the type as a tagged integer, for a short string the count
        // and the bytes.
        {u"?",
         Envelope("qmenv", "\x02\x17\x02\x03"
                           "abc"sv),
         qmtBlob, "'abc' String qmtShortString", u"'abc'"},
        {u"?", Envelope("qmenv", "\x02\x17\x02\x00"sv), qmtBlob, "NULL Null qmtShortString", u"NULL"},
        {u"?", Envelope("qmenv", "\x02\x19"sv), qmtBlob, "[0605716D656E760219] Array Byte qmtWideString",
         u"[0605716D656E760219]"},
        {u"?",
         Envelope("QMENV", "\x02\x17\x02\x03"
                           "abc"sv),
         qmtBlob, "[0605514D454E5602170203616263] Array Byte qmtBLOB", nullptr},
        {u"?",
         Envelope("qmenv", "\x02\x17\x02\x09"
                           "abc"sv),
         qmtBlob, "error: EReadError: ", nullptr},
        {u"?", Envelope("qmenv", "\x02\x7F"sv), qmtBlob,
         "error: EReadError: Invalid field type 127 in a typed parameter", nullptr},
    };
    for (const TValueCase& c : cases)
    {
        // Each row builds its own expression and block, so a value or type bound for one row
        // cannot reach the next.
        TEvalExpression parameterised(c.Expression, *Harness);
        // The type is handed over separately from the Variant, since the value alone does not tell
        // them apart: the date, time and timestamp rows all pass a Variant made by FromDate and
        // differ in c.Type.
        parameterised.Block()->SetParameter(0, c.Value, qmptInput, nullptr, c.Type);
        const std::string outcome = Harness->Outcome(parameterised);
        // The same blank-ending test would turn any exact expectation into a prefix match, so an
        // exact row must not end in a colon and a blank.
        if (std::string_view(c.Outcome).ends_with(": "))
            EXPECT_TRUE(outcome.starts_with(c.Outcome)) << Utf16ToUtf8(c.Expression) << " " << outcome;
        else
            EXPECT_EQ(outcome, c.Outcome) << Utf16ToUtf8(c.Expression);
        if (c.Text)
        {
            // The text is what the marker would look like as a literal in a statement: quotes
            // inside text are doubled again ('it''s'), although the outcome of the same row shows
            // the bare value.
            EXPECT_EQ(Markers(parameterised.Expression()).at(0)->ToString(), c.Text);
        }
    }
}

// Markers are numbered in order of appearance; an unbound marker prints its number; sizes and locales.
TEST_F(SqlEvalTest, ParameterNumbersSizesAndLocales)
{
    // The named marker :x sits between two anonymous ones to show that both kinds draw from one
    // sequence: it gets number 1, and the last question mark gets 2.
    TEvalExpression expression(u"? || :x || ?", *Harness);
    std::vector<TqmSqlFacParm*> markers = Markers(expression.Expression());
    // This has to be an ASSERT. The lines below index markers[0] to markers[2], and with an EXPECT
    // the test would carry on and read beyond a shorter vector.
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_EQ(markers[0]->FParmIndex, 0);
    EXPECT_EQ(markers[1]->FParmIndex, 1);
    EXPECT_EQ(markers[2]->FParmIndex, 2);
    EXPECT_EQ(markers[1]->ToString(), u" ? /* 1 */");
    // The test creates this descriptor and frees it itself. The marker hands the very same pointer
    // back further down, so it must stay alive until the last locale check is done.
    TqmLocaleDescriptor* german = qmNew<TqmLocaleDescriptor>(nullptr);
    german->SetLocale(1031);
    // Parameters 0 and 1 are bound and parameter 2 is deliberately left without a value, so that
    // the checks below cover a marker with a locale and one that has neither value nor locale.
    expression.Block()->SetParameter(0, Variant(u"日本"), qmptInput, german, qmtWideString);
    expression.Block()->SetParameter(1, Variant(std::vector<uint8_t>{1, 2, 3}), qmptInput, nullptr, qmtBlob);
    TqmSqlContext* context = &Harness->Context();
    // The size of a text is counted in characters, not bytes: the two characters bound above give
    // 2. For a BLOB it is the number of bytes, 3 here.
    EXPECT_EQ(markers[0]->GetSize(context), 2);
    EXPECT_EQ(markers[1]->GetSize(context), 3);
    EXPECT_EQ(markers[2]->GetSize(context), 0) << "no value";
    EXPECT_EQ(markers[0]->GetLocaleDesc(context), german);
    // A marker without a locale of its own falls back to the locale used for literals and does not
    // return null.
    EXPECT_EQ(markers[2]->GetLocaleDesc(context), Harness->LiteralLocale());
    // Binding the same index again replaces the earlier value. The size drops from 3 to 0, so it
    // follows the current value and is not remembered from the first call.
    expression.Block()->SetParameter(1, Variant::Null(), qmptInput, nullptr, qmtBlob);
    EXPECT_EQ(markers[1]->GetSize(context), 0);
    qmFree(german);
}

// Literal type checks against an expected type; a literal NULL needs a context that allows it.
TEST_F(SqlEvalTest, LiteralTypeChecks)
{
    // One row asks whether a single literal may stand where the expected type is required.
    struct TCase
    {
        const char16_t* Expression;
        TqmFieldType Expected;
        // The whole message is compared, including its position and the quoted operand, but
        // without the exception's class name.
        const char16_t* Error; // nil when the literal passes
    };
    // The match depends on direction and kind. An integer literal passes as text while 1.5 does
    // not, and a TIME passes as a timestamp but not as a date. Matching also reads the literal's
    // content: DATE '2024-02-30' has the right type and still fails with its syntax error, and
    // INTERVAL 'x' DAY reports the bad character. The prefix N is not part of the printed operand,
    // so N'abc' appears as 'abc', though its position is one higher.
    const TCase cases[] = {
        {u"'abc'", qmtWideString, nullptr},
        {u"'abc'", qmtBlob, nullptr},
        {u"'abc'", qmtInt32, u"Error in statement: Type mismatch at line 1, pos 8 ['abc']"},
        {u"N'abc'", qmtGuid, u"Error in statement: Type mismatch at line 1, pos 9 ['abc']"},
        {u"1", qmtNullString, nullptr},
        {u"1", qmtDate, u"Error in statement: Type mismatch [ 1]"},
        {u"1.5", qmtRecRev, nullptr},
        {u"1.5", qmtNullString, u"Error in statement: Type mismatch [1.5]"},
        {u"TIME '10:00:00'", qmtDateTime, nullptr},
        {u"TIME '10:00:00'", qmtDate, u"Error in statement: Type mismatch [ TIME '10:00:00']"},
        {u"DATE '2024-02-30'", qmtDate,
         u"Error in statement: Syntax error in date literal at line 1, pos 13"},
        {u"INTERVAL '1' DAY", qmtTime, u"Error in statement: Type mismatch [ INTERVAL '1' DAY]"},
        {u"INTERVAL 'x' DAY", qmtDate, u"Invalid character in interval literal at line 1, pos 17:x"},
        {u"X'01'", qmtGuid, nullptr},
        {u"TRUE", qmtInt32, u"Error in statement: Type mismatch [ TRUE]"},
        {u"NULL", qmtGuid, nullptr},
    };
    for (const TCase& c : cases)
    {
        TEvalExpression expression(c.Expression, *Harness);
        // Stays empty when MatchType does not throw, and an empty string is what a row with a null
        // Error is compared with.
        std::u16string error;
        try
        {
            expression.Expression()->MatchType(&Harness->Context(), c.Expected);
        }
        catch (const EqmBaseException& raised)
        {
            // Only EqmBaseException and what derives from it is turned into text. Any other
            // exception leaves the loop and fails the test, so a wrong kind of error cannot pass
            // as a mismatch.
            error = raised.ErrorString();
        }
        EXPECT_EQ(error, c.Error ? c.Error : u"")
            << Utf16ToUtf8(c.Expression) << " as " << TypeName(c.Expected);
    }
    // Switched off only after the table, whose last row expects a bare NULL to be accepted. From
    // here on the setting holds for the rest of the test.
    Harness->Context().AllowNull = false;
    EXPECT_EQ(Harness->Outcome(u"NULL + 1"),
              "error: EqmInternalSQLException: Literal NULL cannot be used in this context");
    // Arguments of a function are exempt from the ban just checked: with the flag still off,
    // ABS(NULL) evaluates to NULL.
    EXPECT_EQ(Harness->Outcome(u"ABS(NULL)"), "NULL Null qmtBoolean") << "a function's arguments may be NULL";
}

// Sizes and decimals: text sizes add up; a BCD product keeps at most four decimals and twenty digits.
TEST_F(SqlEvalTest, SizesDecimalsAndLocales)
{
    // The variable is declared with size 10 and 2 decimals, which the rows below report back
    // unchanged for "bcd" alone. It has to be in External before an expression that names it is
    // built.
    Harness->External.push_back({u"bcd", qmtBCD, Variant(1.5), 10, 2});
    struct TCase
    {
        const char16_t* Expression;
        int32_t Size, Decimals;
    };
    // Joined texts add their sizes: 'ab' and 'cde' give 2 + 3 = 5. Decimals of a product add up to
    // the limit of four: bcd * bcd has 2 + 2 = 4, and a third factor would make 6 but stays at 4.
    // A sum with an integer keeps the 2 decimals, while a division goes to 4. For the long literal
    // the size is its digit count, 20 before the point and 1 after, 21 in all.
    const TCase cases[] = {
        {u"'ab' || 'cde'", 5, 3},           {u"'ab' || s", 5, 0}, {u"bcd", 10, 2},     {u"bcd * bcd", 10, 4},
        {u"bcd * bcd * bcd", 10, 4},        {u"bcd / 3", 16, 4},  {u"bcd + 1", 10, 2}, {u"1.5", 4, 4},
        {u"12345678901234567890.5", 21, 1}, {u"i * 2", 0, 0},     {u"w", 7, 0},
    };
    TqmSqlContext* context = &Harness->Context();
    for (const TCase& c : cases)
    {
        TEvalExpression expression(c.Expression, *Harness);
        EXPECT_EQ(expression.Expression()->GetSize(context), c.Size) << Utf16ToUtf8(c.Expression);
        EXPECT_EQ(expression.Expression()->GetDecimals(context), c.Decimals) << Utf16ToUtf8(c.Expression);
    }
    // Text of locales that cannot be compared does not concatenate.
    TqmLocaleDescriptor* german = qmNew<TqmLocaleDescriptor>(nullptr);
    // The two descriptors get different locales so that neither text can be compared with the
    // other. They must live until the last expression below has been checked, because the External
    // entries refer to them by pointer.
    german->SetLocale(1031);
    TqmLocaleDescriptor* japanese = qmNew<TqmLocaleDescriptor>(nullptr);
    japanese->SetLocale(1041);
    Harness->External.push_back({u"de", qmtWideString, Variant(u"ä"), 1, 0, german});
    Harness->External.push_back({u"ja", qmtWideString, Variant(u"日"), 1, 0, japanese});
    // Here the conflict appears during evaluation. Neither operand is a literal, so neither can
    // give way to the locale of the other.
    EXPECT_EQ(Harness->Outcome(u"de || ja"),
              "error: EqmInternalSQLException: Incompatible locale information in concatenation");
    // A literal between two texts of one locale does not count as a conflict, even though it has
    // the literal locale and not the German one.
    EXPECT_EQ(Harness->Outcome(u"de || 'x' || de"), "'äxä' OleStr qmtWideString");
    TEvalExpression mixed(u"de + ja", *Harness);
    // With + the conflict is raised by the locale query itself, without evaluating anything, and
    // under another message that quotes the expression. RaisedBy runs the lambda and returns what
    // it threw, so the message can be compared.
    EXPECT_EQ(RaisedBy([&] { mixed.Expression()->GetLocaleDesc(context); }).Message,
              u"Incompatible locales in expression: de +  ja");
    TEvalExpression literal(u"'x' + ja", *Harness);
    // With a literal on the left there is no error, and the answer is the literal's locale, not
    // that of ja.
    EXPECT_EQ(literal.Expression()->GetLocaleDesc(context), Harness->LiteralLocale());
    qmFree(german);
    qmFree(japanese);
}

// The positions SUBSTRING and OVERLAY take: the cases of the positional forms, and 64-bit extremes,
// whose sums would overflow 64 bits, clamped like any other position.
TEST(SqlTextSpans, Positions)
{
    // The extremes stand in for positions a statement can supply freely. A sum such as start +
    // length - 1 does not fit 64 bits with them, so the function has to clamp before or instead of
    // adding.
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // Third is a length, or an end position if ThirdIsEnd is set; ThirdFromRight makes a length
    // reach back from the start and an end position count from the right.
    struct TCase
    {
        int64_t Length, Start;
        bool StartFromRight;
        int64_t Third;
        bool ThirdIsEnd, ThirdFromRight;
        // Positions are one-based. The expected start lies between 1 and Length + 1, where Length
        // + 1 is the place just behind the text and goes with a count of 0.
        int64_t ExpectedStart, ExpectedCount;
    };
    // A position p from the right becomes Length - p + 1, so RIGHT 2 of 6 is 5. The end is start +
    // length - 1, and it is worked out from the start before clamping: FROM 0 FOR 3 ends at 2, the
    // start then moves to 1, and the count is 2, not 3. FOR RIGHT 2 from 4 takes 3 to 4, with 4 as
    // its end. An end before the start gives a count of 0, never a negative one. The third value
    // 2147483647 serves in the rows without a length, which run to the end of the text.
    const TCase cases[] = {
        {6, 2, false, 3, false, false, 2, 3},           // 'abcdef' FROM 2 FOR 3: bcd
        {6, 0, false, 3, false, false, 1, 2},           // FROM 0 FOR 3: ab
        {6, 5, false, 2147483647, false, false, 5, 2},  // FROM 5: ef
        {6, 2, true, 2147483647, false, false, 5, 2},   // FROM RIGHT 2: ef
        {6, 3, false, 4, true, false, 3, 2},            // FROM 3 TO 4: cd
        {6, 4, false, 2, false, true, 3, 2},            // FROM 4 FOR RIGHT 2: cd
        {6, 3, false, 2, true, true, 3, 3},             // FROM 3 TO RIGHT 2: cde
        {3, 10, false, 2147483647, false, false, 4, 0}, // past the end: empty
        {6, 3, false, 0, false, false, 3, 0},           // OVERLAY FOR 0 inserts
        {6, max, false, max, false, false, 7, 0},       // start + length beyond 64 bits
        {6, 1, false, max, false, false, 1, 6},
        {6, min, false, max, false, false, 1, 0}, // end = min + max - 1 = -2
        {6, min, true, 1, false, false, 7, 0},    // from the right: 6 - min + 1 beyond 64 bits
        {6, max, true, max, false, false, 1, 6},  // 6 - max + 1 + max - 1 ends at 6
        {6, 3, false, min, false, true, 7, 0},    // reaching back by min: start beyond 64 bits
        {6, 1, false, min, true, true, 1, 6},     // TO RIGHT min: end beyond 64 bits
        {6, 1, false, min, true, false, 1, 0},
        {0, 1, false, 5, false, false, 1, 0},
    };
    for (const TCase& c : cases)
    {
        // The function is called directly with numbers, so no harness or expression is needed and
        // the test is a plain TEST.
        const TqmSqlTextSpan span =
            SqlTextSpan(c.Length, c.Start, c.StartFromRight, c.Third, c.ThirdIsEnd, c.ThirdFromRight);
        // The failure text leaves out the three flags. The two rows with 6, 1 and min therefore
        // print the same and can be told apart only by the expected count, 6 when the end counts
        // from the right and 0 when it does not.
        EXPECT_EQ(span.Start, c.ExpectedStart) << c.Length << " " << c.Start << " " << c.Third;
        EXPECT_EQ(span.Count, c.ExpectedCount) << c.Length << " " << c.Start << " " << c.Third;
    }
}

} // namespace
} // namespace qm::sqltest
