/*
 * Checks the packed decimal routines: changing a value's declared size, and converting it to and
 * from Currency, 64-bit integers, float records, text, doubles, field buffers and Variants. Make
 * builds a value digit by digit without using the routines under test, and DigitsOf reads it back,
 * so leading zeros and padding stay visible. Losses show up either as flags or as exceptions,
 * depending on the routine. The fixture calls qmStartFmtBcd before each test, which the Variant
 * test relies on. One test changes the process-wide decimal separator and has to restore it.
 */
#include "dictionary/qmsdFmtBcd.h"

#include "platform/WideStrings.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

// A packed decimal from its digit string, places and sign, exactly as written.
TBcd Make(const char* digits, int places, bool negative = false)
{
    // The loop below only sets bits, so it relies on a new TBcd starting with zeroed digits. There
    // is room for 64 digits in 32 bytes; longer strings must not be passed.
    TBcd v;
    const int n = int(std::strlen(digits));
    v.Precision = uint8_t(n);
    // The top bit is the sign and the low six bits are the number of decimals, so -1.5 with one
    // decimal gives 0x81.
    v.SignSpecialPlaces = uint8_t(places | (negative ? 0x80 : 0));
    // Two digits share a byte, the even-numbered one in the high half: "123" is stored as 0x12
    // 0x30.
    for (int i = 0; i < n; ++i)
        v.Fraction[i >> 1] |= uint8_t((i & 1) ? digits[i] - '0' : (digits[i] - '0') << 4);
    return v;
}

// Gives every stored digit, leading zeros included, without sign or separator: 12.50 reads as
// "1250".
std::string DigitsOf(const TBcd& v)
{
    std::string s;
    for (int i = 0; i < v.Precision; ++i)
        s += char('0' + v.Digit(i));
    return s;
}

std::u16string W(const char* s)
{
    return Utf8ToUtf16(s);
}

// Passes only when the call throws EqmBcdOverflow with code 9985 and the expected text. Any other
// exception type is not caught here and fails the test.
template <class F> void ExpectBcdOverflow(F aCall, const char* aWhat)
{
    try
    {
        aCall();
        ADD_FAILURE() << aWhat << ": no exception";
    }
    catch (const EqmBcdOverflow& e)
    {
        EXPECT_EQ(e.ErrorCode(), 9985u) << aWhat;
        EXPECT_NE(e.Message().find(u"BCD overflow"), std::u16string::npos) << aWhat;
    }
}

class FmtBcd : public ::testing::Test
{
  protected:
    // Runs once for each test, so qmStartFmtBcd has to cope with being called repeatedly in one
    // process.
    void SetUp() override { qmStartFmtBcd(); }
};

} // namespace

TEST_F(FmtBcd, NormalisationAlignsDigitsAndReportsLosses)
{
    // The table keeps a bare pointer to these characters, so the string has to outlive it.
    static const std::string widened = std::string(63, '0') + "9";
    struct Case
    {
        TBcd source;
        int precision, scale;
        const char* digits;
        // Bit 1 reports a lost integer digit and bit 2 a cut fraction, so 3 means both. Digits are
        // lined up on the decimal point: 123.456 put into 4 digits with 2 decimals keeps 23.45 and
        // gives 3. Only nonzero digits count as lost.
        uint32_t flags;
    } cases[] = {
        {Make("123456", 3), 5, 2, "12345", 2},    // 123.456 -> 123.45, fraction cut
        {Make("123456", 3), 4, 2, "2345", 3},     // 23.45: an integer digit lost as well
        {Make("123456", 3), 8, 4, "01234560", 0}, // widened with zeros
        {Make("00125", 2), 3, 2, "125", 0},       // lost leading zeros are no loss
        {Make("001", 3), 3, 2, "000", 2},         // 0.001 -> 0.00
        {Make("5", 0), 1, 0, "5", 0},
        {Make("9", 0), 64, 0, widened.c_str(), 0},
        {Make("1", 0), 1, 1, "0", 1}, // 1 into a value that holds only decimals
    };
    for (const Case& c : cases)
    {
        TBcd target;
        target.Fraction[31] = 0xFF; // must be overwritten
        EXPECT_EQ(BcdToFmtBcd(c.source, target, c.precision, c.scale), c.flags) << c.digits;
        EXPECT_EQ(target.Precision, c.precision);
        EXPECT_EQ(target.Places(), c.scale);
        EXPECT_EQ(DigitsOf(target), c.digits);
        // Starts at the first byte that holds no digit, for example byte 3 for five digits.
        for (int i = (c.precision + 1) / 2; i < 32; ++i)
            EXPECT_EQ(target.Fraction[i], 0) << "unused bytes stay zero";
    }
    // Sign and special bits travel with the value.
    TBcd t;
    BcdToFmtBcd(Make("15", 1, true), t, 3, 1);
    EXPECT_EQ(t.SignSpecialPlaces, 0x81);
    EXPECT_EQ(DigitsOf(t), "015");

    // Checked form: flags outside the allowed set raise and leave the target alone.
    TBcd checked = Make("7", 0);
    // The last argument is the set of losses to accept. Here 2 allows the cut fraction; the calls
    // below fail because 0 allows nothing and because 2 does not cover the lost integer digit.
    BcdToFmtBcdChecked(Make("123456", 3), 5, 2, checked, 2);
    EXPECT_EQ(DigitsOf(checked), "12345");
    checked = Make("7", 0);
    ExpectBcdOverflow([&] { BcdToFmtBcdChecked(Make("123456", 3), 5, 2, checked, 0); }, "dropped fraction");
    ExpectBcdOverflow([&] { BcdToFmtBcdChecked(Make("123456", 3), 4, 2, checked, 2); }, "lost integer digit");
    EXPECT_EQ(DigitsOf(checked), "7");

    // Declared sizes that no value can have, and a source beyond 64 digits.
    TBcd bad;
    bad.Precision = 70;
    // In turn: no digits at all, more than 64 digits, more decimals than digits, and a negative
    // number of decimals.
    const std::pair<int, int> sizes[] = {{0, 0}, {65, 2}, {5, 6}, {5, -1}};
    for (auto [p, s] : sizes)
        ExpectBcdOverflow([&] { BcdToFmtBcd(Make("1", 0), t, p, s); }, "declared size");
    ExpectBcdOverflow([&] { BcdToFmtBcd(bad, t, 10, 2); }, "source of 70 digits");
}

TEST_F(FmtBcd, CurrencyAndInt64)
{
    TBcd t;
    // Currency is a count of ten-thousandths, so 123456 stands for 12.3456.
    EXPECT_EQ(CurrencyToFmtBcd(123456, 5, 2, t), 2u); // 12.3456 -> 12.34
    EXPECT_EQ(DigitsOf(t), "01234");
    EXPECT_EQ(CurrencyToFmtBcd(-15000, 3, 1, t), 0u);
    EXPECT_EQ(t.SignSpecialPlaces, 0x81);
    EXPECT_EQ(DigitsOf(t), "015");
    // The magnitude of INT64_MIN is one more than an int64_t can hold, so negating the value as a
    // signed number would overflow.
    EXPECT_EQ(CurrencyToFmtBcd(INT64_MIN, 19, 4, t), 0u);
    EXPECT_EQ(DigitsOf(t), "9223372036854775808");
    EXPECT_TRUE(t.IsNegative());
    EXPECT_EQ(CurrencyToFmtBcd(1230000, 2, 0, t), 1u); // 123 into two digits

    // The order differs from the unchecked call: precision, scale and accepted losses come first,
    // the value last.
    CurrencyToFmtBcdChecked(5, 2, 2, t, 123456);
    EXPECT_EQ(DigitsOf(t), "01234");
    ExpectBcdOverflow([&] { CurrencyToFmtBcdChecked(5, 2, 0, t, 123456); }, "checked Currency");

    struct IntCase
    {
        TBcd value;
        // When set, the fraction is dropped toward zero, so -123.45 gives -123. When clear, a
        // fraction is tolerated only if its digits are all zero, as in 123.00.
        bool truncate;
        int64_t expected;
    } ints[] = {
        {Make("12345", 2), true, 123},
        {Make("12345", 2, true), true, -123},
        {Make("12300", 2), false, 123}, // a zero fraction reads as an integer
        {Make("05", 1, true), true, 0},
        {Make("9223372036854775807", 0), false, INT64_MAX},
        {Make("9223372036854775808", 0, true), false, INT64_MIN},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(FmtBcdToInt64(c.value, c.truncate), c.expected) << DigitsOf(c.value);
    EXPECT_THROW(FmtBcdToInt64(Make("12345", 2), false), EConvertError);
    // One above INT64_MAX. Truncation is allowed but there is no fraction to drop, so the call
    // must fail instead of wrapping.
    EXPECT_THROW(FmtBcdToInt64(Make("9223372036854775808", 0), true), EConvertError);
}

TEST_F(FmtBcd, FloatRecords)
{
    struct Case
    {
        const char* digits;
        // The value is 0.digits times ten to this power. "12" with -2 is 0.0012, which needs two
        // extra zeros and so four decimals; "12" with 4 is 1200. No digits at all means zero,
        // stored with 8 digits and 2 decimals.
        int exponent;
        bool negative;
        int precision, places;
        const char* packed;
    } cases[] = {
        {"12", -2, false, 4, 4, "0012"},                               // 0.0012
        {"12", 4, false, 4, 0, "1200"},   {"15", 1, true, 2, 1, "15"}, // -1.5
        {"5", 0, false, 1, 1, "5"},                                    // 0.5
        {"123", 2, false, 3, 1, "123"},                                // 12.3
        {"", 0, false, 8, 2, "00000000"},                              // zero
    };
    for (const Case& c : cases)
    {
        TFloatRec rec;
        rec.Digits = c.digits;
        rec.Exponent = int16_t(c.exponent);
        rec.Negative = c.negative;
        TBcd t;
        FloatRecToFmtBcd(rec, t);
        EXPECT_EQ(t.Precision, c.precision) << c.digits << "e" << c.exponent;
        EXPECT_EQ(t.Places(), c.places) << c.digits << "e" << c.exponent;
        EXPECT_EQ(t.IsNegative(), c.negative && *c.digits);
        EXPECT_EQ(DigitsOf(t), c.packed);
    }
    TFloatRec big;
    big.Digits = "1";
    // 0.1 times ten to the 65th is a 1 followed by 64 zeros, one digit too many; exponent 64 just
    // fits.
    big.Exponent = 65; // 65 digits
    TBcd t;
    ExpectBcdOverflow([&] { FloatRecToFmtBcd(big, t); }, "65 digits");
    big.Exponent = 64;
    FloatRecToFmtBcd(big, t);
    EXPECT_EQ(t.Precision, 64);
    // 64 places do not fit the six bits of the places field.
    TFloatRec tiny;
    tiny.Digits = "1";
    // 63 zeros after the point plus the digit itself make 64 decimals. The next case has 63, the
    // largest number six bits can hold.
    tiny.Exponent = -63;
    ExpectBcdOverflow([&] { FloatRecToFmtBcd(tiny, t); }, "64 places");
    tiny.Exponent = -62;
    FloatRecToFmtBcd(tiny, t);
    EXPECT_EQ(t.Places(), 63);
}

TEST_F(FmtBcd, CurrencyFromPackedDecimal)
{
    struct Case
    {
        TBcd value;
        bool ok;
        // In ten-thousandths, like the Currency itself. Digits beyond the fourth decimal are
        // rounded, with ties going to the even neighbour: 0.00015 is 1.5 units and 0.00025 is 2.5,
        // and both give 2. The row ending in 8075 is half a unit above INT64_MAX and would round
        // up out of range.
        int64_t expected;
    } cases[] = {
        {Make("123456", 4), true, 123456},
        {Make("15", 0), true, 150000},
        {Make("5", 5), true, 0},   // 0.5 of the last unit: ties to even
        {Make("15", 5), true, 2},  // 1.5 -> 2
        {Make("25", 5), true, 2},  // 2.5 -> 2
        {Make("251", 6), true, 3}, // 2.51 -> 3
        {Make("75", 6), true, 1},  // 0.75 -> 1
        {Make("25", 6), true, 0},
        {Make("99", 10), true, 0}, // far below the last unit
        {Make("15", 5, true), true, -2},
        {Make("000", 2, true), true, 0}, // negative zero
        {Make("9223372036854775807", 4), true, INT64_MAX},
        {Make("9223372036854775808", 4, true), true, INT64_MIN},
        {Make("9223372036854775808", 4), false, 0},
        {Make("92233720368547758075", 5), false, 0}, // rounds past the limit
        {Make(std::string(64, '9').c_str(), 0), false, 0},
    };
    for (const Case& c : cases)
    {
        // A value none of the rows expects, so a failed conversion can be seen to leave the output
        // untouched.
        int64_t cur = 42;
        EXPECT_EQ(BcdToCurrency(c.value, cur), c.ok) << DigitsOf(c.value);
        EXPECT_EQ(cur, c.ok ? c.expected : 42) << DigitsOf(c.value);
    }
    int64_t cur = 42;
    EXPECT_FALSE(BcdToCurrency(TBcd(), cur)); // the empty value
    EXPECT_EQ(cur, 42);
}

TEST_F(FmtBcd, BcdFieldCurrency)
{
    struct Case
    {
        Variant value;
        // Precision less scale gives the integer digits, and the integer part may go up to and
        // including that power of ten. With 5 and 2 the limit is 1000, so 1000.4 passes and 1001
        // does not. With 2 and 2 the limit is 1, so 7 is refused. Unlike BcdToCurrency, surplus
        // decimals are cut: 12.349 becomes 12.34.
        int precision, scale;
        int64_t expected; // INT64_MIN: overflow
    } cases[] = {
        {Variant(999.99), 5, 2, 9999900},
        {Variant(1000), 5, 2, 10000000}, // the integer part may reach 10^3
        {Variant(1000.4), 5, 2, 10004000},
        {Variant(1001), 5, 2, INT64_MIN},
        {Variant(-1001), 5, 2, INT64_MIN},
        {Variant(12.349), 5, 2, 123400},   // cut, not rounded
        {Variant(-12.349), 5, 2, -123400}, // toward zero
        {Variant(12.3456), 8, 4, 123456},
        {Variant(12.3456), 8, 6, 123456},
        {Variant(u"12.5"), 5, 1, 125000},
        {Variant(7), 2, 2, INT64_MIN}, // no integer digits
        {Variant(7), 1, 0, 70000},
        {Variant(1e15), 20, 2, INT64_MIN}, // beyond Currency
        {Variant(922337203685477.0), 20, 2, 9223372036854770000},
    };
    for (const Case& c : cases)
    {
        // INT64_MIN serves as the marker for an expected overflow, so it cannot be used as a real
        // result in this table.
        if (c.expected == INT64_MIN)
            ExpectBcdOverflow([&] { VariantToBcdFieldCurrency(c.value, c.precision, c.scale); },
                              Utf16ToUtf8(VarToStr(c.value)).c_str());
        else
            EXPECT_EQ(VariantToBcdFieldCurrency(c.value, c.precision, c.scale), c.expected)
                << Utf16ToUtf8(VarToStr(c.value));
    }
}

TEST_F(FmtBcd, FmtBcdFieldBuffer)
{
    uint8_t buf[40];
    // The filler makes a write past the given length visible.
    std::memset(buf, 0xAA, sizeof buf);
    VariantToFmtBcdField(Variant(Make("123456", 3)), 5, 2, buf, 5); // 123.456 -> 123.45
    // The field starts with the precision and the sign-and-decimals byte, followed by the packed
    // digits. Five digits need three bytes, which makes 2 + 3 = 5 in all; the unused half of the
    // last byte is zero.
    const uint8_t expected[] = {5, 2, 0x12, 0x34, 0x50};
    EXPECT_EQ(std::memcmp(buf, expected, 5), 0);
    EXPECT_EQ(buf[5], 0xAA) << "nothing beyond the buffer length";

    VariantToFmtBcdField(Variant(u"-1.5"), 3, 1, buf, 4);
    const uint8_t negative[] = {3, 0x81, 0x01, 0x50};
    EXPECT_EQ(std::memcmp(buf, negative, 4), 0);

    // A buffer longer than the packed value: the rest is zero, nothing is read beyond it.
    std::memset(buf, 0xAA, sizeof buf);
    VariantToFmtBcdField(Variant(Make("9", 0)), 64, 0, buf, 40);
    EXPECT_EQ(buf[0], 64);
    // 64 digits fill bytes 2 to 33, so the final 9 sits in the low half of byte 33.
    EXPECT_EQ(buf[33], 0x09);
    for (int i = 34; i < 40; ++i)
        EXPECT_EQ(buf[i], 0);

    // 1234.5 has four integer digits where 5 and 2 leave room for three. The next call has a value
    // that fits but a buffer of 4 bytes where 5 are needed.
    ExpectBcdOverflow([&] { VariantToFmtBcdField(Variant(1234.5), 5, 2, buf, 5); }, "lost integer digit");
    ExpectBcdOverflow([&] { VariantToFmtBcdField(Variant(1.5), 5, 2, buf, 4); }, "short buffer");
}

TEST_F(FmtBcd, TextOfPackedDecimals)
{
    static const std::string nines(64, '9');
    static const std::string fraction = "9." + std::string(63, '9');
    struct Case
    {
        TBcd value;
        // Leading zeros go, and so do trailing zeros of the fraction, together with a separator
        // left at the end: 10.00 becomes "10". Zeros in front of the point stay, so 100 is not
        // shortened. Zero is written without a sign even when the sign bit is set.
        const char* text;
    } cases[] = {
        {Make("1250", 2), "12.5"},
        {Make("50", 2), "0.50"}, // all decimals: trailing zeros stay
        {Make("050", 2), "0.5"},
        {Make("1000", 2), "10"},
        {Make("100", 0), "100"},
        {Make("005", 1), "0.5"},
        {Make("000", 0, true), "0"},
        {Make("00", 1, true), "0"},
        {Make("0", 1), "0"},
        {Make("12", 3), "0.012"}, // more places than digits
        {Make("15", 1, true), "-1.5"},
        {Make(nines.c_str(), 0), nines.c_str()},
        {Make(nines.c_str(), 63), fraction.c_str()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(BcdToText(c.value)), c.text) << DigitsOf(c.value);
    TBcd wide;
    wide.Precision = 65;
    // A value needs between 1 and 64 digits to have a text; the empty one and the one with 65 are
    // both refused.
    EXPECT_THROW(BcdToText(TBcd()), EBcdOverflowException);
    EXPECT_THROW(BcdToText(wide), EBcdOverflowException);

    EXPECT_DOUBLE_EQ(BcdToDoubleValue(Make("1250", 2)), 12.5);
    EXPECT_DOUBLE_EQ(BcdToDoubleValue(Make("15", 3, true)), -0.015);

    // The process's separator is used on the way out and in.
    FormatSettings& fs = DefaultFormatSettings();
    // The settings are a reference to shared state, so later tests would see the comma if it were
    // not put back.
    const char16_t saved = fs.DecimalSeparator;
    fs.DecimalSeparator = u',';
    EXPECT_EQ(BcdToText(Make("1250", 2)), u"12,5");
    EXPECT_DOUBLE_EQ(BcdToDoubleValue(Make("1250", 2)), 12.5);
    TBcd v;
    DoubleToBcdValue(v, 2.25);
    EXPECT_EQ(BcdToText(v), u"2,25");
    fs.DecimalSeparator = saved;
}

TEST_F(FmtBcd, TextToPackedDecimal)
{
    struct Case
    {
        const char* text;
        bool ok;
        // Leading zeros of the integer part are not stored: "-0.05" becomes the digits 05 with two
        // decimals, and "0012" becomes 12. Zeros get a fixed size instead and lose their sign: 8
        // digits for an empty text or a plain "0", 10 for the other spellings, with 2 decimals in
        // both cases.
        int precision = 0, places = 0;
        bool negative = false;
        const char* digits = "";
    } cases[] = {
        {"", true, 8, 2, false, "00000000"},
        {"0", true, 8, 2, false, "00000000"},
        {"000", true, 10, 2, false, "0000000000"},
        {"-0", true, 10, 2, false, "0000000000"},
        {"0.", true, 10, 2, false, "0000000000"},
        {"12.5", true, 3, 1, false, "125"},
        {"-0.05", true, 2, 2, true, "05"},
        {"-00.5", true, 2, 1, true, "05"},
        {"0012", true, 2, 0, false, "12"},
        {"5.", true, 1, 0, false, "5"},
        {".25", true, 2, 2, false, "25"},
        {"1 2", false},
        {"+1", false},
        {" 1", false},
        {"1e3", false},
        {"1,5", false},
        {"1-2", false}, // a sign among the digits
        {"--1", false},
        {"1.2.3", false}, // two separators
    };
    for (const Case& c : cases)
    {
        TBcd v;
        ASSERT_EQ(TryTextToBcd(W(c.text), v, u'.'), c.ok) << c.text;
        // After a refusal the contents of v mean nothing to this test.
        if (!c.ok) continue;
        EXPECT_EQ(v.Precision, c.precision) << c.text;
        EXPECT_EQ(v.Places(), c.places) << c.text;
        EXPECT_EQ(v.IsNegative(), c.negative) << c.text;
        EXPECT_EQ(DigitsOf(v), c.digits) << c.text;
    }
    TBcd v;
    // The separator comes from the argument, not from the process settings, so the text refused in
    // the table is accepted here.
    EXPECT_TRUE(TryTextToBcd(u"1,5", v, u','));
    EXPECT_EQ(v.Places(), 1);

    // Length limits: 64 digits are fine; beyond them only fraction digits may be cut off.
    const std::u16string digits64(64, u'7');
    ASSERT_TRUE(TryTextToBcd(digits64, v, u'.'));
    EXPECT_EQ(v.Precision, 64);
    EXPECT_FALSE(TryTextToBcd(digits64 + u"7", v, u'.'));
    EXPECT_FALSE(TryTextToBcd(std::u16string(300, u'7'), v, u'.'));
    // A full set of 64 integer digits leaves no room for a fraction, and the text is refused.
    EXPECT_FALSE(TryTextToBcd(digits64 + u".5", v, u'.'));
    ASSERT_TRUE(TryTextToBcd(u"12." + std::u16string(70, u'3'), v, u'.'));
    // Of the seventy decimals 61 are kept, which with the two integer digits makes 63. The surplus
    // is dropped without an error.
    EXPECT_EQ(v.Precision, 63);
    EXPECT_EQ(v.Places(), 61);
    EXPECT_EQ(Utf16ToUtf8(BcdToText(v)), "12." + std::string(61, '3'));

    try
    {
        TextToBcd(u"1x", u'.', v);
        ADD_FAILURE();
    }
    catch (const EBcdException& e)
    {
        EXPECT_EQ(e.Message(), u"1x is not a valid BCD value");
    }
}

TEST_F(FmtBcd, DoublesToPackedDecimals)
{
    struct Case
    {
        double value;
        // Doubles are taken to 15 significant digits, so the last digits of 123456789012345678 are
        // rounded to 6000. Very large and very small values are written out in full: 1e20 takes 21
        // digits, and 1.25e-10 takes 12 decimals.
        const char* text;
        int precision, places;
    } cases[] = {
        {1.5, "1.5", 2, 1},
        {0.0, "0", 8, 2},
        {-0.05, "-0.05", 2, 2},
        {100.0, "100", 3, 0},
        {1e20, "100000000000000000000", 21, 0}, // beyond the general format's plain range
        {1.25e-10, "0.000000000125", 12, 12},
        {123456789012345678.0, "123456789012346000", 18, 0}, // 15 significant digits
    };
    for (const Case& c : cases)
    {
        TBcd v;
        DoubleToBcdValue(v, c.value);
        EXPECT_EQ(Utf16ToUtf8(BcdToText(v)), c.text) << c.value;
        EXPECT_EQ(v.Precision, c.precision) << c.value;
        EXPECT_EQ(v.Places(), c.places) << c.value;
    }
    TBcd v;
    // NaN and infinity have no decimal digits, so both have to raise instead of storing something.
    EXPECT_THROW(DoubleToBcdValue(v, std::numeric_limits<double>::quiet_NaN()), EBcdException);
    EXPECT_THROW(DoubleToBcdValue(v, std::numeric_limits<double>::infinity()), EBcdException);
}

TEST_F(FmtBcd, VariantsUseTheEngineRoutines)
{
    Variant v;
    BcdToVariant(Make("1250", 2), v);
    EXPECT_EQ(v.VarType(), varFMTBcd);
    TBcd b;
    VariantToBcd(v, b);
    EXPECT_TRUE(b == Make("1250", 2));
    VariantToBcd(Variant(7), b);
    EXPECT_EQ(BcdToText(b), u"7");
    VariantToBcd(Variant(u"-0.05"), b);
    // Precision is 2, as in the text table: the zero before the point is not stored.
    EXPECT_EQ(DigitsOf(b), "05");
    EXPECT_TRUE(b.IsNegative());

    // Installed routines: text follows the engine's stricter grammar, doubles the engine's text.
    EXPECT_THROW(VariantToBcd(Variant(u"1e3"), b), EVariantTypeCastError);
    EXPECT_THROW(VariantToBcd(Variant(u" 1"), b), EVariantTypeCastError);
    VariantToBcd(Variant(1e20), b);
    EXPECT_EQ(b.Precision, 21);
    EXPECT_EQ(Variant(Make("123456", 4)).AsCurrency(), 123456);
    // 2.5 units round to the even 2, the same rule as in BcdToCurrency.
    EXPECT_EQ(Variant(Make("25", 5)).AsCurrency(), 2);
    EXPECT_THROW(Variant(Make(std::string(30, '9').c_str(), 0)).AsCurrency(), EVariantOverflowError);
    EXPECT_DOUBLE_EQ(Variant(Make("1250", 2)).AsDouble(), 12.5);
    // The empty value is not read as zero here either; the conversion raises.
    EXPECT_THROW(Variant(TBcd()).AsDouble(), EVariantError);
    // 12.50 and 12.5 differ in stored digits and decimals, yet compare as equal because the
    // numeric value counts.
    EXPECT_EQ(VarCmp(Variant(Make("1250", 2)), Variant(Make("125", 1))), VARCMP_EQ);

    // Negation inverts the sign bit, also of zero.
    const Variant neg = -Variant(Make("25", 1));
    EXPECT_EQ(neg.VarType(), varFMTBcd);
    EXPECT_EQ(BcdToText(neg.VBcd()), u"-2.5");
    const Variant negZero = -Variant(Make("00", 1));
    // The sign bit is set on the zero, but the text below still shows no minus.
    EXPECT_TRUE(negZero.VBcd().IsNegative());
    EXPECT_EQ(BcdToText(negZero.VBcd()), u"0");
}
