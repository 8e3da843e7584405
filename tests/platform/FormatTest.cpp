/*
 * Pins the exact text that Format, FloatToStr, CurrToStr and the integer converters produce, and
 * the EConvertError raised when a specifier and its argument disagree. Results are UTF-16 and pass
 * through U8, so a failing check prints readable text. Checks that need particular separators or
 * currency rules change a local FormatSettings and pass it in; the calls without one rest on the
 * default settings.
 */
#include "platform/Format.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace qm;

namespace
{
std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8(s);
}
} // namespace

TEST(Format, IntegersHexAndStrings)
{
    EXPECT_EQ(U8(Format(u"QumraDB: %s [$%x/%d]", {u"Table not found", 0x2201, 0x2201})),
              "QumraDB: Table not found [$2201/8705]");
    // Precision sets a minimum number of digits and does not count the sign, so %.3d of -5 gives
    // -005.
    EXPECT_EQ(U8(Format(u"%d|%5d|%-5d|%.4d|%.3d", {-7, 42, 42, 42, -5})), "-7|   42|42   |0042|-005");
    // The hex width of a negative follows the argument's type: eight digits for int, sixteen for
    // long long.
    EXPECT_EQ(U8(Format(u"%x %x %.8x", {-1, (long long)-1, 255})), "FFFFFFFF FFFFFFFFFFFFFFFF 000000FF");
    EXPECT_EQ(U8(Format(u"%u %u", {-1, 7u})), "4294967295 7");
    EXPECT_EQ(U8(Format(u"%s|%.2s|%6s|%-6s|%s", {u"abc", u"abc", u"ab", u"ab", char16_t(u'Z')})),
              "abc|ab|    ab|ab    |Z");
    // A plain specifier goes on after the last explicit index: %0:s took a, so the final %s takes
    // b.
    EXPECT_EQ(U8(Format(u"%1:s %0:s %s", {u"a", u"b"})), "b a b");
    // Each * takes an argument ahead of the value, so 1, 2.25 means one decimal.
    EXPECT_EQ(U8(Format(u"%*d|%-*d|%.*f", {4, 1, 3, 2, 1, 2.25})), "   1|2  |2.3");
    EXPECT_EQ(U8(Format(u"100%%", {})), "100%");
}

TEST(Format, MismatchesRaiseConvertError)
{
    EXPECT_THROW(Format(u"%d", {u"x"}), EConvertError);
    EXPECT_THROW(Format(u"%s", {1}), EConvertError);
    EXPECT_THROW(Format(u"%f", {1}), EConvertError);
    EXPECT_THROW(Format(u"%d %d", {1}), EConvertError);
    EXPECT_THROW(Format(u"%q", {1}), EConvertError);
    EXPECT_THROW(Format(u"abc %", {}), EConvertError);
    try
    {
        Format(u"%d", {2.5});
    }
    catch (const EConvertError& e)
    {
        EXPECT_EQ(U8(e.Message()), "Format '%d' invalid or incompatible with argument");
    }
}

TEST(Format, FloatToStrGeneral)
{
    // Fifteen significant digits are kept. Plain notation covers 0.00001 and fifteen-digit
    // integers; 0.000001 and 1e15 already switch to an exponent.
    struct Case
    {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3, "0.333333333333333"},
        {1e15, "1E15"},
        {123456789012345.0, "123456789012345"},
        {1e20, "1E20"},
        {1.5e-7, "1.5E-7"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {0.999999999999999999, "1"},
        {9.9999999999999999e22, "1E23"},
        {0.00012, "0.00012"},
        {2.0 / 3 * 1e10, "6666666666.66667"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(FloatToStr(c.value)), c.text) << c.value;
}

TEST(Format, FloatFormats)
{
    // 1.005 is stored slightly below its decimal value and rounds down, while the exact half 2.5
    // rounds away from zero. A negative that rounds to zero loses its sign.
    EXPECT_EQ(U8(Format(u"%f %.0f %.3f %f", {1.005, 2.5, -0.0004, -1234.5})), "1.00 3 0.000 -1234.50");
    EXPECT_EQ(U8(Format(u"%n %.0n", {1234567.891, 1234.0})), "1,234,567.89 1,234");
    // For %e the precision counts all significant digits, so .3 leaves two after the point.
    EXPECT_EQ(U8(Format(u"%e %.3e", {1.5, -12345.0})), "1.50000000000000E+000 -1.23E+004");
    EXPECT_EQ(U8(Format(u"%g", {0.5})), "0.5");
    EXPECT_EQ(U8(Format(u"%.2f %.1f %.0f %.2f", {0.995, 0.05, 0.5, 999.999})), "0.99 0.1 1 1000.00");
    FormatSettings fs = InvariantFormatSettings();
    fs.DecimalSeparator = u',';
    fs.ThousandSeparator = u'.';
    EXPECT_EQ(U8(Format(u"%n", {1234.5}, fs)), "1.234,50");
    EXPECT_EQ(U8(FloatToStr(0.25, fs)), "0,25");
}

TEST(Format, CurrencyForms)
{
    FormatSettings fs = DefaultFormatSettings();
    EXPECT_EQ(U8(Format(u"%m", {1234.0}, fs)), "\u00A51,234");
    EXPECT_EQ(U8(Format(u"%m", {-5.0}, fs)), "-\u00A55");
    fs.CurrencyString = u"$";
    fs.NegCurrFormat = 0;
    fs.CurrencyDecimals = 2;
    EXPECT_EQ(U8(Format(u"%m", {-5.0}, fs)), "($5.00)");
    // The argument is an integer count of ten-thousandths: 15000 is 1.5.
    EXPECT_EQ(U8(CurrToStr(15000)), "1.5");
    EXPECT_EQ(U8(CurrToStr(-1)), "-0.0001");
    EXPECT_EQ(U8(CurrToStr(std::numeric_limits<int64_t>::min())), "-922337203685477.5808");
}

TEST(Format, IntegerText)
{
    EXPECT_EQ(U8(IntToStr(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(U8(IntToStr(std::numeric_limits<int64_t>::max())), "9223372036854775807");
    EXPECT_EQ(U8(IntToStr(0)), "0");
    EXPECT_EQ(U8(IntToStr(-7)), "-7");
    EXPECT_EQ(U8(UIntToStr(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(U8(UIntToStr(10)), "10");
    EXPECT_EQ(U8(IntToHex(0xABC, 8)), "00000ABC");
    // The digit count is a minimum, so zero digits still print 0.
    EXPECT_EQ(U8(IntToHex(0, 0)), "0");
}
