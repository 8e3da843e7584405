/*
 * Checks the packed decimal value TBcd: its byte layout, parsing and printing, comparison by
 * value, conversion to and from integers, currency and doubles, and arithmetic with its rounding
 * and overflow limits. Most tests build operands from text through B and read results back through
 * T, so a fault in parsing or printing shows up as failures in almost every test. Tables of cases
 * cover the ordinary values, and checks after them cover the limits and exceptions. The last test
 * changes a routine table shared by the whole process and has to put it back.
 */
#include "platform/Bcd.h"
#include "platform/WideStrings.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8(s);
}

// Uses the throwing parser, so a mistyped operand ends the test with an exception instead of
// passing on a wrong value.
TBcd B(const char* text)
{
    return StrToBcd(Utf8ToUtf16(text), InvariantFormatSettings());
}

std::string T(const TBcd& b)
{
    return U8(BcdToStr(b, u'.'));
}

} // namespace

TEST(Bcd, LayoutOfThePackedValue)
{
    static_assert(sizeof(TBcd) == 34);
    const TBcd v = B("-12.345");
    EXPECT_EQ(v.Precision, 5);
    // The top bit 0x80 is the sign and the low bits hold the 3 decimal places, giving 0x83.
    EXPECT_EQ(v.SignSpecialPlaces, 0x83);
    EXPECT_EQ(v.Fraction[0], 0x12);
    EXPECT_EQ(v.Fraction[1], 0x34);
    // Two digits go in each byte, high half first. The fifth digit is therefore in the high half
    // here, and the unused low half stays zero.
    EXPECT_EQ(v.Fraction[2], 0x50);
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(v.Fraction[i], 0);
    EXPECT_TRUE(v.IsNegative());
    EXPECT_EQ(v.Places(), 3);
    // Digit counts from zero, so index 4 is the fifth and last digit of 12345.
    EXPECT_EQ(v.Digit(4), 5);

    // Written places are kept; leading integer zeros are not.
    const TBcd w = B("0012.50");
    // The stored digits are 1250 with 2 places. Printing drops the trailing fraction zero, though
    // the value keeps it.
    EXPECT_EQ(w.Precision, 4);
    EXPECT_EQ(w.Places(), 2);
    EXPECT_EQ(T(w), "12.5");
    const TBcd small = B("0.005");
    // Zeros after the separator are stored as digits: 005 with 3 places.
    EXPECT_EQ(small.Precision, 3);
    EXPECT_EQ(small.Places(), 3);
    EXPECT_EQ(B("0").Precision, 1);
    // Parsing drops the minus of a zero, whereas BcdNegate keeps it.
    EXPECT_EQ(B("-0").SignSpecialPlaces, 0);

    EXPECT_TRUE(B("1.50") == B("1.50"));
    EXPECT_FALSE(B("1.50") == B("1.5")); // same value, other bytes
    EXPECT_EQ(BcdCompare(B("1.50"), B("1.5")), 0);
}

TEST(Bcd, TextConversions)
{
    // 64 digits is the limit. 1e63 needs exactly 64 and is accepted, 1e64 needs 65 integer digits
    // and is refused, but surplus fraction digits are merely rounded away.
    struct Case
    {
        const char* in;
        const char* out; // nullptr: refused
    } cases[] = {
        {"0", "0"},
        {"-0.000", "0"},
        {"12.50", "12.5"},
        {"-0.005", "-0.005"},
        {"  +7 ", "7"},
        {"1e3", "1000"},
        {"1.5E-3", "0.0015"},
        {"-2.5e+1", "-25"},
        {".5", "0.5"},
        {"5.", "5"},
        {"1234567890123456789012345678901234567890123456789012345678901234",
         "1234567890123456789012345678901234567890123456789012345678901234"},
        {"12345678901234567890123456789012345678901234567890123456789012345", nullptr},
        {"1e64", nullptr},
        {"1e63", "1000000000000000000000000000000000000000000000000000000000000000"},
        // Past 64 digits the fraction is rounded off, ties to even.
        {"1.23456789012345678901234567890123456789012345678901234567890123456",
         "1.234567890123456789012345678901234567890123456789012345678901235"},
        {"0.000000000000000000000000000000000000000000000000000000000000000049", "0"},
        {"1e-99999", "0"},
        {"", nullptr},
        {".", nullptr},
        {"1,5", nullptr},
        {"1e", nullptr},
        {"abc", nullptr},
        {"1 2", nullptr},
        {"INF", nullptr},
        {"NAN", nullptr},
    };
    for (const auto& c : cases)
    {
        TBcd v;
        const bool ok = TryStrToBcd(Utf8ToUtf16(c.in), v, u'.');
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if (ok && c.out)
        {
            EXPECT_EQ(T(v), c.out) << c.in;
            EXPECT_LE(v.Precision, 64);
            EXPECT_LE(v.Places(), 63);
        }
    }
    FormatSettings comma = InvariantFormatSettings();
    // The separator comes from the settings: "1,5" is refused above, where the separator is a
    // point.
    comma.DecimalSeparator = u',';
    TBcd v = StrToBcd(u"-1,25", comma);
    EXPECT_EQ(U8(BcdToStr(v, comma)), "-1,25");
    try
    {
        StrToBcd(u"1.2.3", InvariantFormatSettings());
        FAIL();
    }
    catch (const EBcdException& e)
    {
        EXPECT_EQ(U8(e.Message()), "1.2.3 is not a valid BCD value");
    }
}

TEST(Bcd, CompareByValue)
{
    struct Case
    {
        const char *a, *b;
        int result;
    } cases[] = {
        {"1.50", "1.5", 0},      {"-0", "0", 0},
        {"-1", "0.5", -1},       {"10", "9.999", 1},
        {"0.001", "0.0009", 1},  {"-2", "-10", 1},
        {"-10", "-2", -1},       {"0", "0.000", 0},
        {"123", "123.0001", -1}, {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(BcdCompare(B(c.a), B(c.b)), c.result) << c.a << " " << c.b;
        // Swapping the operands must flip the sign of the result, and equal values must still give
        // 0.
        EXPECT_EQ(BcdCompare(B(c.b), B(c.a)), -c.result) << c.a << " " << c.b;
    }
    // The empty value (precision 0) is zero; places beyond the precision mean leading fraction zeros.
    TBcd empty;
    EXPECT_EQ(BcdCompare(empty, B("0")), 0);
    EXPECT_EQ(T(empty), "0");
    TBcd shortDigits;
    // Digits 12 with 4 places mean 12 / 10000, so printing has to supply the two fraction zeros
    // that are not stored.
    shortDigits.Precision = 2;
    shortDigits.SignSpecialPlaces = 4;
    shortDigits.Fraction[0] = 0x12;
    EXPECT_EQ(T(shortDigits), "0.0012");
}

TEST(Bcd, MalformedValuesRaise)
{
    TBcd tooLong;
    // The 32 fraction bytes hold 64 digits, so a precision of 65 would reach past them.
    tooLong.Precision = 65;
    EXPECT_THROW(BcdToStr(tooLong, u'.'), EBcdException);
    EXPECT_THROW(BcdCompare(tooLong, B("1")), EBcdException);
    TBcd badDigit;
    badDigit.Precision = 2;
    // The low half, 0xA, is no decimal digit, and precision 2 makes it count as one.
    badDigit.Fraction[0] = 0x1A;
    EXPECT_THROW(BcdToStr(badDigit, u'.'), EBcdException);
    EXPECT_THROW(BcdAdd(badDigit, B("1")), EBcdException);
}

TEST(Bcd, IntegersAndCurrency)
{
    EXPECT_EQ(T(Int64ToBcd(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(T(UInt64ToBcd(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(Int64ToBcd(0).Precision, 1);
    struct Case
    {
        const char* text;
        // Rounding takes ties to the even neighbour: 2.5 gives 2 and 3.5 gives 4, but 2.500001 is
        // past the tie and gives 3. Truncation simply drops the fraction.
        int64_t rounded, truncated;
    } cases[] = {
        {"2.5", 2, 2},
        {"3.5", 4, 3},
        {"-2.5", -2, -2},
        {"-2.7", -3, -2},
        {"2.500001", 3, 2},
        {"0.4", 0, 0},
        {"-9223372036854775808", INT64_MIN, INT64_MIN},
        {"9223372036854775807.4", INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(BcdToInt64(B(c.text)), c.rounded) << c.text;
        EXPECT_EQ(BcdToInt64(B(c.text), true), c.truncated) << c.text;
    }
    // The tie goes to the even neighbour 9223372036854775808, one more than int64_t holds. With .4
    // in the table above it rounds down and fits.
    EXPECT_THROW(BcdToInt64(B("9223372036854775807.5")), EBcdOverflowException);
    EXPECT_THROW(BcdToInt64(B("9223372036854775808")), EBcdOverflowException);
    try
    {
        BcdToInt64(B("-9223372036854775809"));
        FAIL();
    }
    catch (const EBcdOverflowException& e)
    {
        EXPECT_EQ(U8(e.Message()), "BCD overflow");
    }

    // Currency counts ten-thousandths, so -15000 is -1.5. Precision 32 and 4 places are the
    // defaults, whatever the size of the amount.
    const TBcd c = CurrToBcd(-15000);
    EXPECT_EQ(c.Precision, 32);
    EXPECT_EQ(c.Places(), 4);
    EXPECT_TRUE(c.IsNegative());
    EXPECT_EQ(T(c), "-1.5");
    EXPECT_EQ(T(CurrToBcd(INT64_MIN)), "-922337203685477.5808");
    const TBcd fitted = CurrToBcd(123456, 5, 2); // 12.3456
    EXPECT_EQ(fitted.Precision, 5);
    EXPECT_EQ(fitted.Places(), 2);
    EXPECT_EQ(T(fitted), "12.35");
    // The amount is 123456789, but precision 5 with 2 places leaves room for only 3 integer
    // digits.
    EXPECT_THROW(CurrToBcd(1234567890000, 5, 2), EBcdOverflowException);

    struct CurrCase
    {
        const char* text;
        bool ok;
        // The fifth place is rounded with ties to even: 0.00005 gives 0 and 0.00015 gives 2.
        int64_t currency;
    } currs[] = {
        {"1.23456", true, 12346},
        {"0.00005", true, 0},
        {"0.00015", true, 2},
        {"-922337203685477.5808", true, INT64_MIN},
        {"922337203685477.5807", true, INT64_MAX},
        {"922337203685477.5808", false, 0},
        {"1e30", false, 0},
    };
    for (const auto& cc : currs)
    {
        // A marker value, to prove that a failed conversion leaves the output untouched.
        int64_t v = -99;
        EXPECT_EQ(BcdToCurr(B(cc.text), v), cc.ok) << cc.text;
        EXPECT_EQ(v, cc.ok ? cc.currency : -99) << cc.text;
    }
}

TEST(Bcd, Doubles)
{
    struct Case
    {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "100000000000000000000"},
        {1.5e-7, "0.00000015"},
        {1.0 / 3, "0.333333333333333"},
        {0.0, "0"},
    };
    for (const auto& c : cases)
    {
        // Doubles are taken to 15 significant digits, so a third becomes fifteen threes.
        EXPECT_EQ(T(DoubleToBcd(c.value)), c.text) << c.value;
        // Compared with the double nearest to the text, not with c.value, because the digits lost
        // from a third cannot come back.
        EXPECT_EQ(BcdToDouble(B(c.text)), std::stod(c.text)) << c.text;
    }
    EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::quiet_NaN()), EBcdException);
    EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::infinity()), EBcdException);
    // Finite, but it would need 101 integer digits.
    EXPECT_THROW(DoubleToBcd(1e100), EBcdOverflowException);
}

TEST(Bcd, Arithmetic)
{
    struct Case
    {
        char op;
        const char *a, *b, *result;
    } cases[] = {
        {'+', "0.1", "0.2", "0.3"},
        {'+', "-5", "3.25", "-1.75"},
        {'+', "1.5", "-1.5", "0"},
        {'-', "1", "1.001", "-0.001"},
        {'-', "-2", "-2", "0"},
        {'*', "1.5", "-2.25", "-3.375"},
        {'*', "-0.1", "-0.1", "0.01"},
        {'*', "123456789", "0", "0"},
        {'/', "10", "4", "2.5"},
        {'/', "1", "8", "0.125"},
        {'/', "-7", "2", "-3.5"},
        {'/', "1", "3", "0.333333333333333333333333333333333333333333333333333333333333333"},
        {'/', "2", "3", "0.666666666666666666666666666666666666666666666666666666666666667"},
        {'/', "1000000", "3", "333333.3333333333333333333333333333333333333333333333333333333333"},
        {'/', "0", "5", "0"},
    };
    for (const auto& c : cases)
    {
        const TBcd a = B(c.a), b = B(c.b);
        TBcd r = c.op == '+'   ? BcdAdd(a, b)
                 : c.op == '-' ? BcdSubtract(a, b)
                 : c.op == '*' ? BcdMultiply(a, b)
                               : BcdDivide(a, b);
        EXPECT_EQ(T(r), c.result) << c.a << " " << c.op << " " << c.b;
        // Quotients that never end, such as 1 / 3, must still be cut to the 64 digits available.
        EXPECT_LE(r.Precision, 64);
    }
    const std::string nines(64, '9');
    // The carry would need a 65th integer digit, and integer digits are never rounded away.
    EXPECT_THROW(BcdAdd(B(nines.c_str()), B("1")), EBcdOverflowException);
    EXPECT_THROW(BcdMultiply(B("1e40"), B("1e30")), EBcdOverflowException);
    // A divisor written with places is still zero. Only zero divided by zero raises EInvalidOp
    // instead.
    EXPECT_THROW(BcdDivide(B("1"), B("0.000")), EZeroDivide);
    EXPECT_THROW(BcdDivide(B("0"), B("0")), EInvalidOp);
    // Fraction digits of a product give way to integer digits.
    EXPECT_EQ(
        T(BcdMultiply(B("12345678901234567890123456789012.5"), B("10000000000000000000000000000000.25"))),
        "123456789012345678901234567890128086419725308641972530864197253.1");

    const TBcd neg = BcdNegate(B("2.5"));
    EXPECT_EQ(T(neg), "-2.5");
    const TBcd negZero = BcdNegate(B("0"));
    // Negating flips the sign even on zero, so printing and comparing must both ignore it there.
    EXPECT_TRUE(negZero.IsNegative());
    EXPECT_EQ(T(negZero), "0");
    EXPECT_EQ(BcdCompare(negZero, B("0")), 0);
}

TEST(Bcd, RoutineTableCanBeReplaced)
{
    BcdRoutines& table = BcdRoutineTable();
    // A copy, not a reference, so that the replacement below does not change it too.
    const BcdRoutines saved = table;
    EXPECT_EQ(table.Compare(B("1"), B("2")), -1);
    TBcd v;
    EXPECT_TRUE(table.TryFromTextSep(u"1,5", v, u','));
    EXPECT_EQ(T(v), "1.5");
    int64_t c;
    EXPECT_TRUE(table.ToCurrency(B("1.5"), c));
    EXPECT_EQ(c, 15000);
    EXPECT_EQ(table.ToDouble(B("0.25")), 0.25);
    EXPECT_EQ(T(table.FromDouble(0.25)), "0.25");
    EXPECT_THROW(table.FromTextSep(u"x", u'.'), EBcdException);

    // Answers 1 where the original gave -1 for the same operands, so the next check can tell which
    // routine ran.
    table.Compare = [](const TBcd&, const TBcd&) { return 1; };
    EXPECT_EQ(BcdRoutineTable().Compare(B("1"), B("2")), 1);
    // The table outlives this test, so without this every later user of it in the process would
    // get the fake comparison.
    table = saved;
}
