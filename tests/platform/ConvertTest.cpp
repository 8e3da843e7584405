/*
 * Checks conversions between UTF-16 text, numbers, Booleans and Currency against tables of inputs
 * and expected results. In the parsing tests a loop presets the output to a marker, calls the Try
 * form and compares both the success flag and the output, so a refusal that still writes shows up.
 * The throwing forms are then run through MessageOf to compare the exception text. Currency is
 * handled as an int64_t count of ten-thousandths, so 15000 means 1.5, and its rounding ties go to
 * the even neighbour.
 */
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "ExceptionMessage.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;

namespace
{

std::string U8(std::u16string_view s)
{
    return Utf16ToUtf8(s);
}

// Exposes the bit pattern of a double, because == treats 0.0 and -0.0 as equal. Copying the bytes
// with memcpy avoids the undefined behaviour of reading a double through an integer pointer.
uint64_t Bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

} // namespace

TEST(Convert, IntegerTexts)
{
    // The two widths have separate outcomes because the same text can fit one and not the other.
    // Hex digits fill the bit pattern: "$FFFFFFFF" is -1 in 32 bits but 4294967295 in 64, and
    // "$FFFFFFFFFFFFFFFF" is refused in 32 bits but gives -1 in 64. Leading zeros do not count
    // towards the size, and leading spaces are accepted while trailing spaces and tabs are not.
    struct Case
    {
        const char16_t* text;
        bool ok32;
        int32_t v32;
        bool ok64;
        int64_t v64;
    } cases[] = {
        {u"0", true, 0, true, 0},
        {u"  42", true, 42, true, 42},
        {u"+7", true, 7, true, 7},
        {u"-2147483648", true, INT32_MIN, true, INT32_MIN},
        {u"2147483647", true, INT32_MAX, true, INT32_MAX},
        {u"2147483648", false, 0, true, 2147483648LL},
        {u"-2147483649", false, 0, true, -2147483649LL},
        {u"9223372036854775807", false, 0, true, INT64_MAX},
        {u"-9223372036854775808", false, 0, true, INT64_MIN},
        {u"9223372036854775808", false, 0, false, 0},
        {u"00000000000000000000000012", true, 12, true, 12},
        {u"$FF", true, 255, true, 255},
        {u"0x1f", true, 31, true, 31},
        {u"0X1F", true, 31, true, 31},
        {u"x10", true, 16, true, 16},
        {u"X10", true, 16, true, 16},
        {u"-$10", true, -16, true, -16},
        {u"$FFFFFFFF", true, -1, true, 0xFFFFFFFFLL},
        {u"$100000000", false, 0, true, 0x100000000LL},
        {u"$FFFFFFFFFFFFFFFF", false, 0, true, -1},
        {u"$10000000000000000", false, 0, false, 0},
        {u"", false, 0, false, 0},
        {u" ", false, 0, false, 0},
        {u"-", false, 0, false, 0},
        {u"$", false, 0, false, 0},
        {u"0x", false, 0, false, 0},
        {u"12 ", false, 0, false, 0},
        {u"1.5", false, 0, false, 0},
        {u"1e3", false, 0, false, 0},
        {u"+-1", false, 0, false, 0},
        {u"$G", false, 0, false, 0},
        {u"\t1", false, 0, false, 0},
    };
    for (const auto& c : cases)
    {
        // No row expects -99, so finding it after a refusal proves that the output was left
        // untouched.
        int32_t v32 = -99;
        int64_t v64 = -99;
        EXPECT_EQ(TryStrToInt(c.text, v32), c.ok32) << U8(c.text);
        EXPECT_EQ(TryStrToInt64(c.text, v64), c.ok64) << U8(c.text);
        EXPECT_EQ(v32, c.ok32 ? c.v32 : -99) << U8(c.text);
        EXPECT_EQ(v64, c.ok64 ? c.v64 : -99) << U8(c.text);
    }
    EXPECT_EQ(StrToInt(u"-12"), -12);
    EXPECT_EQ(StrToInt64(u"$7FFFFFFFFFFFFFFF"), INT64_MAX);
    EXPECT_EQ(MessageOf<EConvertError>([] { StrToInt(u"abc"); }), "'abc' is not a valid integer value");
    EXPECT_EQ(MessageOf<EConvertError>([] { StrToInt64(u"1.5"); }), "'1.5' is not a valid integer value");
}

TEST(Convert, FloatTexts)
{
    // Only the decimal separator differs from the defaults. With it "1,5" parses and "1.5" is
    // refused, so the separator replaces the point rather than being accepted beside it.
    FormatSettings comma = DefaultFormatSettings();
    comma.DecimalSeparator = u',';
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char16_t* text;
        // Null selects the default settings in the loop below.
        const FormatSettings* fs;
        bool ok;
        double value;
    } cases[] = {
        {u"1.5", nullptr, true, 1.5},
        {u"  1.5  ", nullptr, true, 1.5},
        {u"+1.5", nullptr, true, 1.5},
        {u"-1.5e3", nullptr, true, -1500},
        {u"1E-3", nullptr, true, 0.001},
        {u"1e+2", nullptr, true, 100},
        {u"1.", nullptr, true, 1},
        {u".5", nullptr, true, 0.5},
        {u"0.1", nullptr, true, 0.1},
        {u"123456789012345678901234567890", nullptr, true, 1.2345678901234568e29},
        {u"1.7976931348623157e308", nullptr, true, 1.7976931348623157e308},
        {u"4.9406564584124654e-324", nullptr, true, 4.9406564584124654e-324},
        {u"1e-400", nullptr, true, 0},
        {u"1e-99999999999", nullptr, true, 0},
        {u"INF", nullptr, true, inf},
        {u"-inf", nullptr, true, -inf},
        {u"1,5", &comma, true, 1.5},
        {u"1e309", nullptr, false, 0},
        {u"1e99999999999", nullptr, false, 0},
        {u".", nullptr, false, 0},
        {u"", nullptr, false, 0},
        {u"-", nullptr, false, 0},
        {u"1e", nullptr, false, 0},
        {u"1e+", nullptr, false, 0},
        {u"e5", nullptr, false, 0},
        {u"1,5", nullptr, false, 0},
        {u"1.5", &comma, false, 0},
        {u"1 000", nullptr, false, 0},
        {u"1,000.5", nullptr, false, 0},
        {u"\t1", nullptr, false, 0},
        {u"0x10", nullptr, false, 0},
        {u"infinity", nullptr, false, 0},
    };
    // The two ends of the range behave differently: "1e-400" is too small and succeeds as 0, while
    // "1e309" is too large and is refused. The eleven-digit exponents exceed a 32-bit int, so a
    // parser that let them wrap would fail these rows. Spaces may surround a number but not split
    // it.
    for (const auto& c : cases)
    {
        double v = -99;
        EXPECT_EQ(TryStrToFloat(c.text, v, c.fs ? *c.fs : DefaultFormatSettings()), c.ok) << U8(c.text);
        EXPECT_EQ(v, c.ok ? c.value : -99) << U8(c.text);
    }
    double v;
    // NaN compares unequal to everything, itself included, so it cannot be a row in the table
    // above.
    ASSERT_TRUE(TryStrToFloat(u"NaN", v));
    EXPECT_TRUE(std::isnan(v));
    ASSERT_TRUE(TryStrToFloat(u"-0", v));
    EXPECT_EQ(Bits(v), Bits(-0.0));
    EXPECT_EQ(MessageOf<EConvertError>([] { StrToFloat(u"1.2.3"); }),
              "'1.2.3' is not a valid floating point value");
}

TEST(Convert, CurrencyTextsRoundToFourDecimalsTiesToEven)
{
    struct Case
    {
        // The value column is in ten-thousandths: "12.3456" is 123456.
        const char16_t* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {u"1.5", true, 15000},
        {u"-1.5", true, -15000},
        {u"12.3456", true, 123456},
        {u"0.00005", true, 0},
        {u"0.00015", true, 2},
        {u"0.00025", true, 2},
        {u"0.000250001", true, 3},
        {u"-0.00015", true, -2},
        {u"1.23456789", true, 12346},
        {u"0.000001", true, 0},
        {u"1e3", true, 10000000},
        {u"1.5e-4", true, 2},
        {u"922337203685477.5807", true, INT64_MAX},
        {u"-922337203685477.5808", true, INT64_MIN},
        {u"922337203685477.58074", true, INT64_MAX},
        {u"922337203685477.5808", false, 0},
        {u"1e15", false, 0},
        {u"INF", false, 0},
        {u"NAN", false, 0},
        {u"abc", false, 0},
    };
    // "0.00015" is 1.5 units and rounds to 2, and "0.00025" is 2.5 units and also rounds to 2, but
    // "0.000250001" is past the tie and gives 3. The largest amounts need all their digits: a
    // double near 922337203685477 moves in steps of 0.125, too coarse for ".5807". One unit more,
    // ".5808", is refused when positive but fits as INT64_MIN when negative.
    for (const auto& c : cases)
    {
        int64_t v = -99;
        EXPECT_EQ(TryStrToCurr(c.text, v), c.ok) << U8(c.text);
        EXPECT_EQ(v, c.ok ? c.value : -99) << U8(c.text);
    }
    EXPECT_EQ(MessageOf<EConvertError>([] { StrToCurr(u"x"); }), "'x' is not a valid floating point value");
}

TEST(Convert, BooleanTexts)
{
    // Words match in either case, and numeric text is true when it is not zero. Unlike the number
    // parsers, " True" with a leading space is refused.
    struct Case
    {
        const char16_t* text;
        bool ok, value;
    } cases[] = {
        {u"True", true, true},    {u"true", true, true}, {u"FALSE", true, false}, {u"-1", true, true},
        {u"0", true, false},      {u"2.5", true, true},  {u"0.0", true, false},   {u"yes", false, false},
        {u" True", false, false}, {u"", false, false},
    };
    for (const auto& c : cases)
    {
        bool v = false;
        EXPECT_EQ(TryStrToBool(c.text, v), c.ok) << U8(c.text);
        // A refusal is checked by its return value alone; the output is compared just for accepted
        // texts.
        if (c.ok)
        {
            EXPECT_EQ(v, c.value) << U8(c.text);
        }
    }
    EXPECT_EQ(MessageOf<EConvertError>([] { StrToBool(u"maybe"); }), "'maybe' is not a valid boolean value");
    // Without the second argument the result is numeric text, with -1 for true.
    EXPECT_EQ(U8(BoolToStr(true)), "-1");
    EXPECT_EQ(U8(BoolToStr(false)), "0");
    EXPECT_EQ(U8(BoolToStr(true, true)), "True");
    EXPECT_EQ(U8(BoolToStr(false, true)), "False");
}

TEST(Convert, CurrencyFromDoubleRoundsLikeTheFpu)
{
    // Exact ties (multiples of 1/32 scaled by 10000 end in .5) go to the even neighbour, as the FPU's
    // default rounding stores them; everything else to the nearest.
    struct Case
    {
        double value;
        int64_t currency;
    } cases[] = {
        {1.5, 15000},
        {0.03125, 312},
        {0.09375, 938},
        {-0.03125, -312},
        {-0.09375, -938},
        {0.1, 1000},
        {1e-5, 0},
        {0.00006, 1},
        {12.3456, 123456},
        {-12.3456, -123456},
        {922337203685477.0, 9223372036854770000LL},
    };
    // 0.03125 scales to 312.5 and goes down to 312, while 0.09375 scales to 937.5 and goes up to
    // 938. Negative ties mirror the positive ones.
    for (const auto& c : cases)
        EXPECT_EQ(CurrencyFromDouble(c.value), c.currency) << c.value;
    // 1e15 scaled by 10000 is 1e19, above the int64_t limit of about 9.22e18. Infinity counts as
    // overflow too, but NaN raises a different exception type.
    EXPECT_THROW(CurrencyFromDouble(1e15), EOverflow);
    EXPECT_THROW(CurrencyFromDouble(-1e15), EOverflow);
    EXPECT_THROW(CurrencyFromDouble(std::numeric_limits<double>::infinity()), EOverflow);
    EXPECT_THROW(CurrencyFromDouble(std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
    int64_t c = 7;
    // 9.3e14 scales to 9.3e18, just over the limit. The Try form reports this by returning false
    // and keeps the caller's value.
    EXPECT_FALSE(TryCurrencyFromDouble(9.3e14, c));
    EXPECT_EQ(c, 7);

    EXPECT_EQ(CurrencyToDouble(15000), 1.5);
    // The result must be the very double that the literal denotes, so these comparisons are exact,
    // with no tolerance.
    EXPECT_EQ(CurrencyToDouble(1), 0.0001);
    EXPECT_EQ(CurrencyToDouble(1000), 0.1);
    EXPECT_EQ(CurrencyToDouble(INT64_MIN), -922337203685477.5808);
}

TEST(Convert, CurrencyArithmetic)
{
    EXPECT_EQ(CurrencyFromInt64(-3), -30000);
    // The argument is the first whole number whose product with 10000 passes INT64_MAX. This
    // raises EIntOverflow, whereas the arithmetic below raises EOverflow.
    EXPECT_EQ(MessageOf<EIntOverflow>([] { CurrencyFromInt64(INT64_MAX / 10000 + 1); }), "Integer overflow");
    EXPECT_EQ(CurrencyAdd(15000, 2500), 17500);
    EXPECT_EQ(CurrencySubtract(15000, 25000), -10000);
    // Multiplying two scaled values scales twice, so the product is divided by 10000 again: 15000
    // × 15000 / 10000 = 22500.
    EXPECT_EQ(CurrencyMultiply(15000, 15000), 22500); // 1.5 × 1.5
    EXPECT_EQ(CurrencyMultiply(1, 5000), 0);          // 0.00005 → even
    EXPECT_EQ(CurrencyMultiply(3, 5000), 2);          // 0.00015 → even
    EXPECT_EQ(CurrencyMultiply(-3, 5000), -2);
    // Division loses the scale, so the dividend is multiplied by 10000 first: 10000 × 10000 /
    // 30000 = 3333.3, stored as 3333.
    EXPECT_EQ(CurrencyDivide(10000, 30000), 3333);
    EXPECT_EQ(CurrencyDivide(20000, 30000), 6667);
    EXPECT_EQ(CurrencyDivide(-20000, 30000), -6667);
    EXPECT_EQ(CurrencyDivide(10000, -80000), -1250);
    // Rounds to a whole number rather than to Currency units: 2.5 gives 2 and 3.5 gives 4, both
    // ties going to even.
    EXPECT_EQ(CurrencyRound(25000), 2);
    EXPECT_EQ(CurrencyRound(35000), 4);
    EXPECT_EQ(CurrencyRound(-25000), -2);
    EXPECT_EQ(CurrencyRound(15001), 2);
    EXPECT_EQ(CurrencyRound(-15001), -2);
    EXPECT_EQ(MessageOf<EOverflow>([] { CurrencyAdd(INT64_MAX, 1); }), "Floating point overflow");
    EXPECT_THROW(CurrencySubtract(INT64_MIN, 1), EOverflow);
    EXPECT_THROW(CurrencyMultiply(INT64_MAX, 20000), EOverflow);
    // A divisor of 1 is 0.0001, so the quotient is 10000 times the dividend and cannot fit.
    EXPECT_THROW(CurrencyDivide(INT64_MAX, 1), EOverflow);
    EXPECT_EQ(MessageOf<EZeroDivide>([] { CurrencyDivide(1, 0); }), "Floating point division by zero");
    // Zero over zero has no defined result and raises EInvalidOp, unlike a nonzero dividend over
    // zero.
    EXPECT_THROW(CurrencyDivide(0, 0), EInvalidOp);
}

TEST(Convert, DecimalDecompositionOfFloats)
{
    struct Case
    {
        long double value;
        // Precision limits the significant digits and decimals the digits after the point; 9999 is
        // large enough that decimals does not matter in these rows.
        int precision, decimals;
        int exponent;
        bool negative;
        const char* digits;
    } cases[] = {
        {1234.5L, 19, 9999, 4, false, "12345"}, {-0.00125L, 19, 9999, -2, true, "125"},
        {0.1L, 19, 9999, 0, false, "1"}, // 0.1000000000000000000013...
        {0.1L, 20, 9999, 0, false, "1"},        {1.0L / 3, 19, 9999, 0, false, "3333333333333333333"},
        {2.0L / 3, 5, 9999, 0, false, "66667"}, {9.9996L, 4, 9999, 2, false, "1"}, // rounds up to 10.00
        {0.0006L, 19, 3, -2, false, "1"}, // 0.001 with three decimals
        {0.0004L, 19, 3, 0, false, ""},   // rounds to zero
        {123.456L, 19, 1, 3, false, "1235"},    {0.0L, 19, 9999, 0, false, ""},
        {-0.0L, 19, 9999, 0, true, ""},         {1e4000L, 19, 9999, 4001, false, "1"},
    };
    // Digits are read as a fraction scaled by the exponent: "12345" with exponent 4 is 0.12345 ×
    // 10^4 = 1234.5. Trailing zeros are dropped, so 9.9996 at four digits becomes "1" with
    // exponent 2. Zero has no digits and exponent 0 but keeps its sign.
    for (const auto& c : cases)
    {
        const TFloatRec r = FloatToDecimal(c.value, c.precision, c.decimals);
        EXPECT_EQ(r.Exponent, c.exponent) << double(c.value);
        EXPECT_EQ(r.Negative, c.negative) << double(c.value);
        EXPECT_EQ(r.Digits, c.digits) << double(c.value);
    }
    // Infinity and NaN have no decimal digits, so reserved exponents mark them: 32767 and -32768.
    EXPECT_EQ(FloatToDecimal(std::numeric_limits<long double>::infinity(), 19).Exponent, 32767);
    EXPECT_EQ(FloatToDecimal(-std::numeric_limits<long double>::quiet_NaN(), 19).Exponent, -32768);
}
