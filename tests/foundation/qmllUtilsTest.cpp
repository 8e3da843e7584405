/*
 * Checks the foundation's helper functions against fixed results: compares, bit sets, strings,
 * hashes, conversions, identifiers, system errors, object ids and smaller helpers. Many tests run
 * a table of inputs through one function and print the input that failed. The compares answer -1,
 * 0 or 1, except the length-limited string compares, which return the difference of two
 * characters. Some functions depend on state outside their arguments, such as errno, the message
 * kept for the next exception, the thread's client version or the memory probe. Tests of these set
 * that state just before the call, and put the version and the probe back at the end.
 */
#include "foundation/qmllUtils.h"

#include "foundation/qmllException.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

namespace qm
{
namespace
{

// ---------------------------------------------------------------------------------------------------
// Compares

TEST(qmllUtilsCompare, IntegersInTheirOwnSignedness)
{
    // As unsigned bytes 0xFF is 255 and ranks above 1; read as signed it would be -1 and rank
    // below.
    EXPECT_EQ(qmCompareByte(0xFF, 0x01), 1);
    EXPECT_EQ(qmCompareShortInt(int8_t(-1), 1), -1);
    EXPECT_EQ(qmCompareWord(0xFFFF, 0), 1);
    EXPECT_EQ(qmCompareSmallInt(int16_t(-32768), 32767), -1);
    EXPECT_EQ(qmCompareCardinal(0x80000000u, 1), 1);
    // A compare by subtraction would fail here, because INT32_MIN - 1 does not fit into 32 bits.
    EXPECT_EQ(qmCompareInteger(INT32_MIN, 1), -1);
    EXPECT_EQ(qmCompareInteger(7, 7), 0);
    // 64-bit: the high halves signed, the low halves unsigned.
    EXPECT_EQ(qmCompareInt64(-1, 0), -1);
    // The high halves are 1 and 0 and decide at once, although the low halves, 0 and 0xFFFFFFFF,
    // point the other way.
    EXPECT_EQ(qmCompareInt64(0x100000000ll, 0xFFFFFFFFll), 1);
    EXPECT_EQ(qmCompareInt64(INT64_MIN, INT64_MAX), -1);
    // Here the high halves are equal and the low ones are 0 and 0xFFFFFFFF. Read as signed, the
    // low half of b would be -1 and put b below a.
    int64_t a = 0x7FFFFFFF00000000ll, b = 0x7FFFFFFFFFFFFFFFll;
    EXPECT_EQ(qmCompareInt64Ref(&a, &b), -1);
    EXPECT_EQ(qmCompareInt64Ref(&b, &b), 0);
    EXPECT_EQ(qmCompareNativeUInt(UINTPTR_MAX, 0), 1);
    // Only the addresses are compared. Both elements belong to one array, so their order is
    // defined.
    int x[2];
    EXPECT_EQ(qmComparePointer(&x[0], &x[1]), -1);
}

TEST(qmllUtilsCompare, FloatsInATotalOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double A, B;
        int Expected;
    };
    // NaN ranks above every other value, infinity included, and equals any other NaN whatever its
    // sign. Zero and minus zero are equal. A sort therefore never meets a pair without an order.
    const Case cases[] = {
        {1.5, 1.25, 1}, {-2, 3, -1},    {0.0, -0.0, 0}, {inf, 1e30, 1},  {-inf, -1e30, -1},
        {nan, inf, 1},  {inf, nan, -1}, {nan, -inf, 1}, {-inf, nan, -1}, {nan, nan, 0},
        {-nan, nan, 0}, {nan, 0.0, 1},  {0.0, nan, -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(qmCompareDouble(c.A, c.B), c.Expected) << c.A << " vs " << c.B;
        // The same results hold after narrowing to float, since 1e30 still fits and stays below
        // infinity.
        EXPECT_EQ(qmCompareSingle(float(c.A), float(c.B)), c.Expected) << c.A << " vs " << c.B;
        // Antisymmetric, as a sort needs.
        EXPECT_EQ(qmCompareDouble(c.B, c.A), -c.Expected);
    }
}

TEST(qmllUtilsCompare, BytesArraysAndShortStrings)
{
    // The arrays differ in the third byte only, so a length of 2 finds them equal. With 3, 0x80
    // wins over 0x7F because bytes count as unsigned.
    const uint8_t x[] = {1, 2, 0x80}, y[] = {1, 2, 0x7F};
    EXPECT_EQ(qmCompareBytes(x, y, 3), 1);
    EXPECT_EQ(qmCompareBytes(x, y, 2), 0);
    // Null pointers are accepted together with a length of zero.
    EXPECT_EQ(qmCompareBytes(nullptr, nullptr, 0), 0);

    using B = std::vector<uint8_t>;
    // The first differing byte decides, and the length only when one array is the start of the
    // other. So {} ranks below {0}, but {0xFF} above the longer {1, 0}.
    EXPECT_EQ(qmCompareByteArrays(B{}, B{0}), -1);
    EXPECT_EQ(qmCompareByteArrays(B{}, B{}), 0);
    EXPECT_EQ(qmCompareByteArrays(B{1, 2}, B{1}), 1);
    EXPECT_EQ(qmCompareByteArrays(B{1, 2}, B{2}), -1);
    EXPECT_EQ(qmCompareByteArrays(B{0xFF}, B{0x01, 0x00}), 1);
    EXPECT_TRUE(qmSameByteArrays(B{}, B{}));
    EXPECT_TRUE(qmSameByteArrays(B{1, 2}, B{1, 2}));
    EXPECT_FALSE(qmSameByteArrays(B{1, 2}, B{1, 3}));
    EXPECT_FALSE(qmSameByteArrays(B{1}, B{1, 0}));

    // Length byte first; lengths capped at the maximum.
    const uint8_t abc[] = {3, 'a', 'b', 'c'}, abd[] = {3, 'a', 'b', 'd'}, ab[] = {2, 'a', 'b'};
    const uint8_t ABD[] = {3, 'A', 'B', 'D'}, longer[] = {5, 'a', 'b', 'c', 'x', 'y'};
    // The last argument is the maximum length: with 2 both strings count as "ab", with 3 the c and
    // d are reached.
    EXPECT_EQ(qmCompareShortStr(abc, abd, 2), 0);
    EXPECT_EQ(qmCompareShortStr(abc, abd, 3), -1);
    EXPECT_EQ(qmCompareShortStr(ab, abc, 255), -1);
    // The length byte says 5, but a maximum of 3 cuts it to "abc", which is equal. With 4 it is
    // "abcx" against "abc", and the longer one ranks higher.
    EXPECT_EQ(qmCompareShortStr(longer, abc, 3), 0);
    EXPECT_EQ(qmCompareShortStr(longer, abc, 4), 1);
    // By bytes 'A' (65) comes before 'a' (97), so the first letter decides. Without case the first
    // two letters are equal and D after C decides, which turns the result round.
    EXPECT_EQ(qmCompareShortStr(ABD, abc, 3), -1);
    EXPECT_EQ(qmCompareShortStrIC(ABD, abc, 3), 1);
    EXPECT_EQ(qmCompareShortStrIC(ABD, abd, 3), 0);

    EXPECT_TRUE(qmStartsWith(u"qzsc:qzrecord", u"qzsc:"));
    EXPECT_TRUE(qmStartsWith(u"", u""));
    // A prefix longer than the text is no match, and the next line shows that letter case counts.
    EXPECT_FALSE(qmStartsWith(u"qz", u"qzsc"));
    EXPECT_FALSE(qmStartsWith(u"Qzsc", u"qz"));
}

TEST(qmllUtilsCompare, LocaleStringCompare)
{
    // The default locale (ja-JP unless the environment says otherwise) collates, not code units.
    EXPECT_EQ(qmCompareStringLocale(u"a", u"B"), -1);
    EXPECT_EQ(qmCompareStringLocale(u"b", u"A"), 1);
    EXPECT_EQ(qmCompareStringLocale(u"abc", u"abc"), 0);
    EXPECT_EQ(qmCompareStringLocale(u"", u"a"), -1);
    // Case still separates the two strings here; only the IC variant treats them as equal.
    EXPECT_NE(qmCompareStringLocale(u"abc", u"ABC"), 0);
    EXPECT_EQ(qmCompareStringLocaleIC(u"abc", u"ABC"), 0);
    EXPECT_EQ(qmCompareStringLocaleIC(u"abd", u"ABC"), 1);
    // Embedded zero characters count as part of the strings.
    EXPECT_NE(qmCompareStringLocale(std::u16string(u"a\0b", 3), u"a"), 0);
    // How these pairs are ordered depends on the locale, so only the range of the result is
    // checked.
    for (auto r : {qmCompareStringLocale(u"\u3042", u"\u30A2"), qmCompareStringLocaleIC(u"x", u"\u00E9")})
        EXPECT_TRUE(r == -1 || r == 0 || r == 1);
}

TEST(qmllUtilsCompare, MinimumAndMaximum)
{
    EXPECT_EQ(qmMinWord(0xFFFF, 1), 1);
    // As a signed 32-bit number 0x80000000 would be negative and lose against 1.
    EXPECT_EQ(qmMaxCardinal(0x80000000u, 1), 0x80000000u);
    EXPECT_EQ(qmMinInteger(-5, 3), -5);
    EXPECT_EQ(qmMaxInt64(INT64_MIN, -1), -1);
}

// ---------------------------------------------------------------------------------------------------
// Bit sets

TEST(qmllUtilsBits, SetClearTestAndFill)
{
    uint8_t set[8] = {};
    // Chosen at the edges: 7 and 8 lie on both sides of a byte boundary, 31 and 32 on both sides
    // of a word boundary.
    const int bits[] = {0, 7, 8, 31, 32, 45};
    for (int b : bits)
        qmSetBit(set, b);
    // Goes over all 64 bits, so that a bit set by mistake is noticed as well as one left out.
    for (int b = 0; b < 64; ++b)
        EXPECT_EQ(qmTestBit(set, b), std::find(std::begin(bits), std::end(bits), b) != std::end(bits)) << b;
    // Bit n is bit n % 32 of 32-bit word n / 32.
    uint32_t words[2];
    // Bits 0, 7, 8 and 31 add up to 0x1 + 0x80 + 0x100 + 0x80000000 = 0x80000181. Bits 32 and 45
    // are bits 0 and 13 of the second word, which gives 0x2001.
    std::memcpy(words, set, 8);
    EXPECT_EQ(words[0], 0x80000181u);
    EXPECT_EQ(words[1], 0x00002001u);
    qmClearBit(set, 31);
    EXPECT_FALSE(qmTestBit(set, 31));

    // "n bits" touch (n + 7) / 8 bytes and no more.
    uint8_t fill[4] = {0, 0, 0, 0};
    // 9 bits round up to (9 + 7) / 8 = 2 bytes, and both are filled whole, not just the lowest bit
    // of the second.
    qmSetAllBits(fill, 9);
    EXPECT_EQ(fill[0], 0xFF);
    EXPECT_EQ(fill[1], 0xFF);
    EXPECT_EQ(fill[2], 0x00);
    // A count of one bit likewise clears the entire first byte.
    qmClearAllBits(fill, 1);
    EXPECT_EQ(fill[0], 0x00);
    EXPECT_EQ(fill[1], 0xFF);
}

TEST(qmllUtilsBits, FindFirstClearBit)
{
    uint8_t set[12];
    std::memset(set, 0xFF, sizeof set);
    // All of the first aCount bits set: -1, also with a clear bit beyond aCount in the same word.
    set[1] = 0x7F; // bit 15 clear
    // Bit 15 is the top bit of the second byte. The first 15 bits are 0 to 14 and leave it out,
    // the first 16 include it.
    EXPECT_EQ(qmFindFirstClearBit(set, 15), -1);
    EXPECT_EQ(qmFindFirstClearBit(set, 16), 15);
    std::memset(set, 0xFF, sizeof set);
    EXPECT_EQ(qmFindFirstClearBit(set, 96), -1);
    // 0xFB is 11111011 in binary, so bit 2 of byte 9 is clear: 9 * 8 + 2 = 74. A count of 75 just
    // reaches it, a count of 74 does not.
    set[9] = 0xFB; // bit 74
    EXPECT_EQ(qmFindFirstClearBit(set, 96), 74);
    EXPECT_EQ(qmFindFirstClearBit(set, 75), 74);
    EXPECT_EQ(qmFindFirstClearBit(set, 74), -1);
    // With a count of zero there is nothing to search, which also gives -1.
    EXPECT_EQ(qmFindFirstClearBit(set, 0), -1);
    uint8_t empty[1] = {0};
    EXPECT_EQ(qmFindFirstClearBit(empty, 1), 0);
}

TEST(qmllUtilsBits, OrBitsTouchesOnlyItsBytes)
{
    uint8_t target[6] = {0x01, 0, 0, 0, 0, 0x00};
    const uint8_t source[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    qmOrBits(target, source, 33); // (33 + 7) / 8 = 5 bytes
    // Whole bytes are merged: 0x01 and 0x10 make 0x11, and the fifth byte takes all of 0x50
    // although only its lowest bit is among the 33. The sixth stays 0 in spite of the 0x60 in the
    // source.
    const uint8_t expected[6] = {0x11, 0x20, 0x30, 0x40, 0x50, 0x00};
    EXPECT_EQ(std::memcmp(target, expected, 6), 0);
}

// ---------------------------------------------------------------------------------------------------
// Strings

TEST(qmllUtilsStrings, StrPosAndContains)
{
    // Kept in one pointer because the results are compared as addresses inside this very text.
    const char16_t* text = u"abcabc";
    EXPECT_EQ(qmStrPosW(text, u"ca"), text + 2);
    EXPECT_EQ(qmStrPosW(text, u"abc"), text);
    // An empty search text counts as not found, and so does a null pointer on either side.
    EXPECT_EQ(qmStrPosW(text, u""), nullptr);
    EXPECT_EQ(qmStrPosW(text, u"abcabcd"), nullptr);
    EXPECT_EQ(qmStrPosW(text, u"x"), nullptr);
    EXPECT_EQ(qmStrPosW(nullptr, u"a"), nullptr);
    EXPECT_EQ(qmStrPosW(text, nullptr), nullptr);
    // The result is 0 for found and -1 for not found, not a position: "bca" starts at index 1.
    EXPECT_EQ(qmContainsText(text, u"bca"), 0);
    EXPECT_EQ(qmContainsText(text, u"cb"), -1);
}

TEST(qmllUtilsStrings, CharLower)
{
    // The change is made in place and goes beyond ASCII: an accented Latin, a Greek and a
    // full-width letter are lowered too.
    char16_t text[] = u"QumraDB \u00C9\u0391 \uFF21";
    qmCharLowerW(text);
    EXPECT_EQ(std::u16string(text), u"qumradb \u00E9\u03B1 \uFF41");
    qmCharLowerW(nullptr);
}

TEST(qmllUtilsStrings, BuffersAndSplitting)
{
    char16_t buffer[5];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // The length leaves out the terminating zero. Three characters and the zero fill buffer[0] to
    // buffer[3], and buffer[4] keeps its mark, so the buffer needs one element more than the
    // length passed.
    qmStrToWideBuffer(u"abcdef", buffer, 3);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(buffer[4], u'#');
    qmStrToWideBuffer(u"ab", buffer, 4);
    EXPECT_EQ(std::u16string(buffer), u"ab");
    // A null buffer is accepted and nothing is written.
    qmStrToWideBuffer(u"ab", nullptr, 4);

    TqmCharSet set;
    set.set(':');
    set.set('.');
    std::u16string before, after;
    // Splits at the first character of the set and drops it. The later '.' belongs to the set too
    // but stays in the second part.
    qmSplitAtCharSet(u"qzsc:qzrecord.x", set, before, after);
    EXPECT_EQ(before, u"qzsc");
    EXPECT_EQ(after, u"qzrecord.x");
    // A character above 255 never matches, even when its low byte would.
    qmSplitAtCharSet(u"a\u013Ab", set, before, after);
    // The low byte of 0x013A is 0x3A, the code of ':'. Without a match the whole text goes into
    // before, and after is emptied of its earlier value.
    EXPECT_EQ(before, u"a\u013Ab");
    EXPECT_EQ(after, u"");

    const uint8_t bytes[] = {0x41, 0xE9, 0x00, 0xFF};
    char16_t wide[4];
    // Each byte becomes the character of the same code. The count alone ends the copy, so the zero
    // byte is carried over like the others.
    qmBytesToWideChars(bytes, wide, 4);
    EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"A\u00E9\0\u00FF", 4));

    uint8_t swap[] = {1, 2, 3, 4, 5};
    // The count is in 16-bit units: 2 swaps the bytes of two pairs and leaves the fifth byte
    // alone.
    qmSwapByteOrder16(swap, 2);
    const uint8_t swapped[] = {2, 1, 4, 3, 5};
    EXPECT_EQ(std::memcmp(swap, swapped, 5), 0);
    qmSwapByteOrder16(swap, 0);
    EXPECT_EQ(std::memcmp(swap, swapped, 5), 0);
}

TEST(qmllUtilsStrings, LimitedCompares)
{
    EXPECT_EQ(qmStrLCompW(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(qmStrLCompW(u"abcX", u"abcY", 4), int(u'X') - int(u'Y'));
    // The terminating zero of the shorter string takes part in the compare, which gives 0 - 'c'.
    EXPECT_EQ(qmStrLCompW(u"ab", u"abc", 10), -int(u'c'));
    EXPECT_EQ(qmStrLCompW(u"ab", u"ab", 10), 0);
    // Characters are subtracted as unsigned values: 0xFFFF - 97 = 65438. Read as signed, the first
    // would be -1 and the result negative.
    EXPECT_EQ(qmStrLCompW(u"\uFFFF", u"a", 1), 0xFFFF - int(u'a'));
    EXPECT_EQ(qmStrLICompW(u"QzSc", u"qzsc", 4), 0);
    // With case folded the result is -1. Unfolded it would be 97 - 66 = 31 and have the other
    // sign.
    EXPECT_EQ(qmStrLICompW(u"a", u"B", 1), int(u'A') - int(u'B'));
    // Only a-z fold.
    EXPECT_NE(qmStrLICompW(u"\u00E9", u"\u00C9", 1), 0);
}

TEST(qmllUtilsStrings, TrimMessageLines)
{
    struct Case
    {
        const char16_t* Text;
        const char16_t* Expected;
    };
    // Blank lines at the end are dropped. If one line is left, it loses its trailing blanks and
    // gets no line end, so "  x  " gives "  x". If several are left, each break becomes CR LF, an
    // empty line is added at the end, and the blanks after the last word stay, as in the last row.
    const Case cases[] = {
        {u"", u""},
        {u"  \r\n\t\r\n", u""},
        {u"x", u"x"},
        {u"x\r\n  ", u"x"},
        {u"x \t\r\n\r\n", u"x"},
        {u"  x  ", u"  x"},
        {u"a\r\nb", u"a\r\nb\r\n\r\n"},
        {u"a\nb\rc\r\n\r\n", u"a\r\nb\r\nc\r\n\r\n"},
        {u"a\r\n\r\nb  \r\n ", u"a\r\n\r\nb  \r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmTrimMessageLines(c.Text), c.Expected) << Utf16ToUtf8(c.Text);
}

// ---------------------------------------------------------------------------------------------------
// Hashes

TEST(qmllUtilsHash, ElfHash)
{
    struct Case
    {
        std::string Bytes;
        uint32_t Hash;
    };
    // Holds every byte value once, so values from 0x80 up are hashed too, where a signed char
    // would be negative.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    // Each byte is added after a shift by four bits: "hello" runs through 0x68, 0x6E5, 0x6EBC,
    // 0x6EC2C and 0x6EC32F. Bits that reach the top four are folded back in, so results stay below
    // 0x10000000.
    const Case cases[] = {
        {"", 0},
        {"a", 0x61},
        {"hello", 0x6EC32F},
        {"QumraDB", 0x8C485D2},
        {std::string(20, '\xFF'), 0x10EF},
        {all, 0xC431B1F},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmElfHash(c.Bytes.data(), c.Bytes.size()), c.Hash) << c.Bytes.size();

    EXPECT_EQ(qmElfHashString(u""), 0u);
    // Each character is hashed as two bytes, the low one first. The bytes 41 00 42 00 give 0x41,
    // 0x410, 0x4142 and 0x41420.
    EXPECT_EQ(qmElfHashString(u"AB"), 0x41420u);
    EXPECT_EQ(qmElfHashString(u"qzsc:qzrecord"), 0x5D156F0u);
    EXPECT_EQ(qmElfHashString(u"\u30A2"), 0xA50u);
}

// ---------------------------------------------------------------------------------------------------
// Conversions

TEST(qmllUtilsConversions, NumbersToText)
{
    // The lowest value has no positive counterpart in its type, so a conversion that dropped the
    // sign by negating would overflow.
    EXPECT_EQ(qmIntToStr(INT32_MIN), u"-2147483648");
    EXPECT_EQ(qmIntToAnsiStr(-7), "-7");
    EXPECT_EQ(qmInt64ToStr(INT64_MAX), u"9223372036854775807");
    EXPECT_EQ(qmInt64ToAnsiStr(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(qmFloatToStr(0.1L), u"0.1");
    EXPECT_EQ(qmFloatToAnsiStr(1e20L), "1E20");
    // Extended values beyond the double's range keep their digits and exponent.
    EXPECT_EQ(qmFloatToStr(-1.23456789012345E-4000L), u"-1.23456789012345E-4000");
    EXPECT_EQ(qmFloatToStr(2E4000L), u"2E4000");
    // Below the smallest normal double, about 2.2E-308, a double has fewer digits left; the
    // extended value does not lose them.
    EXPECT_EQ(qmFloatToStr(1E-310L), u"1E-310");
    FormatSettings comma = InvariantFormatSettings();
    // The separator has to come from the settings for exponents beyond the double's range as well.
    comma.DecimalSeparator = u',';
    EXPECT_EQ(qmFloatToStr(1.5E-4000L, comma), u"1,5E-4000");
}

TEST(qmllUtilsConversions, DatesTimesAndTimeStamps)
{
    FormatSettings settings = InvariantFormatSettings();
    // Fixed formats make the results independent of the environment. Minutes are written as nn
    // because mm is the month.
    settings.ShortDateFormat = u"yyyy/mm/dd";
    settings.LongTimeFormat = u"hh:nn:ss";
    // The date is the whole part and the time the fraction, so their sum holds both.
    TDateTime value = EncodeDate(2024, 3, 9) + EncodeTime(7, 5, 3, 0);
    EXPECT_EQ(qmDateToStr(value, settings), u"2024/03/09");
    EXPECT_EQ(qmTimeToStr(value, settings), u"07:05:03");
    EXPECT_EQ(qmDateTimeToStr(value, settings), u"2024/03/09 07:05:03");
    EXPECT_EQ(qmDateToAnsiStr(value, settings), "2024/03/09");
    EXPECT_EQ(qmTimeToAnsiStr(value, settings), "07:05:03");
    EXPECT_EQ(qmDateTimeToAnsiStr(value, settings), "2024/03/09 07:05:03");

    // The number of days matches day zero of TDateTime, so only the time is left: 3600000 of
    // 86400000 milliseconds, or 1/24.
    TTimeStamp stamp = qmMakeTimeStamp(693594, 3600000);
    EXPECT_EQ(stamp.Date, 693594);
    EXPECT_EQ(stamp.Time, 3600000);
    EXPECT_DOUBLE_EQ(TimeStampToDateTime(stamp), 1.0 / 24);
}

TEST(qmllUtilsConversions, AnsiStrToIntDef)
{
    struct Case
    {
        const char* Text;
        int32_t Expected;
    };
    // Leading blanks, a sign and the prefixes $ and 0x are accepted. Trailing characters, missing
    // digits and values that do not fit give the default, here -99. Hexadecimal digits may fill
    // all 32 bits, so $FFFFFFFF reads as -1, whereas the decimal 2147483648 is one too many.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"-42", -42},
        {"+7", 7},
        {"  12", 12},
        {"$1F", 31},
        {"0x10", 16},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", -99},
        {"", -99},
        {"-", -99},
        {"12 ", -99},
        {"1.5", -99},
        {"abc", -99},
        {"$", -99},
        {"$100000000", -99},
        {"99999999999999999999", -99},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmAnsiStrToIntDef(c.Text, -99), c.Expected) << c.Text;
}

// ---------------------------------------------------------------------------------------------------
// Identifiers and names

TEST(qmllUtilsIdentifiers, CheckIdentifierLeavesTheReasonForTheNextException)
{
    struct Case
    {
        std::u16string Name;
        bool AllowEmpty, AllowReserved;
        const char16_t* Message; // nil: valid
    };
    const std::u16string long129(129, u'a');
    // The first rule broken is the one reported, and of several invalid characters the first:
    // "a*b:c" names the "*". 128 characters are still accepted. The spaces inside the last name
    // are allowed, unlike those at an edge.
    const Case cases[] = {
        {u"", true, false, nullptr},
        {u"", false, false, u"QumraDB: Invalid name. Empty string is not allowed. [$2754/10068]"},
        {u" a", false, false,
         u"QumraDB: Invalid name. Leading/trailing spaces are not allowed. [$2754/10068]"},
        {u"a ", false, false,
         u"QumraDB: Invalid name. Leading/trailing spaces are not allowed. [$2754/10068]"},
        // The spaces are reported before an invalid character.
        {u" a*", false, false,
         u"QumraDB: Invalid name. Leading/trailing spaces are not allowed. [$2754/10068]"},
        // The length before an invalid character.
        {long129.substr(0, 128) + u"*", false, false,
         u"QumraDB: Invalid name. Maximum length of 128 characters has been exceeded. [$2754/10068]"},
        {std::u16string(128, u'a'), false, false, nullptr},
        {u"a*b:c", false, false, u"QumraDB: Invalid name. \"*\" is not a valid character. [$2754/10068]"},
        {u"a\u3042", false, false,
         u"QumraDB: Invalid name. \"\u3042\" is not a valid character. [$2754/10068]"},
        {u"$SQL$VIEWS", false, false,
         u"QumraDB: Invalid name. Reserved Identifier not allowed. [$2754/10068]"},
        {u"$SQL$VIEWS", false, true, nullptr},
        {u"Field Name (1)-[x]{y}~^_@#%&!+.", false, false, nullptr},
    };
    for (const Case& c : cases)
    {
        // Clears what an earlier case left behind, so the text compared below can only come from
        // this call.
        EqmBaseException::qmSetMessage(0, u"");
        uint32_t r = qmCheckIdentifier(c.Name, 10068, c.AllowEmpty, c.AllowReserved);
        if (!c.Message)
        {
            EXPECT_EQ(r, 0u) << Utf16ToUtf8(c.Name);
            continue;
        }
        EXPECT_EQ(r, 10068u) << Utf16ToUtf8(c.Name);
        // The exception built from the returned code takes over the message that qmCheckIdentifier
        // left. The code is appended in hexadecimal and decimal: 10068 is 0x2754.
        EXPECT_EQ(EqmBaseException(r).Message(), c.Message) << Utf16ToUtf8(c.Name);
    }
}

TEST(qmllUtilsIdentifiers, IdentifierCharacterSet)
{
    int count = 0;
    // The counter is an int because a char16_t would wrap from 0xFFFF to 0 and the loop would not
    // end.
    for (int c = 0; c < 0x10000; ++c)
        count += qmIsIdentifierChar(char16_t(c));
    // These are the 95 printable ASCII characters, space included, less the 14 refused below.
    // Nothing outside ASCII is left to count.
    EXPECT_EQ(count, 81);
    for (char16_t c : std::u16string_view(u"\"'*,/:;<=>?\\`|"))
        EXPECT_FALSE(qmIsIdentifierChar(c)) << char(c);
}

TEST(qmllUtilsIdentifiers, MakeValidIdentifierAndNameCharacters)
{
    // An invalid character becomes an underscore, and so does every blank at either end. Blanks
    // inside the name stay, as the next line shows.
    EXPECT_EQ(qmMakeValidIdentifier(u" a/b "), u"_a_b_");
    EXPECT_EQ(qmMakeValidIdentifier(u"  x y  "), u"__x y__");
    EXPECT_EQ(qmMakeValidIdentifier(u"\u3042\u3044"), u"__");
    EXPECT_EQ(qmMakeValidIdentifier(std::u16string(200, u'a')).size(), 128u);
    // Whatever comes out has to pass qmCheckIdentifier. The 130 blanks reach past the cut at 128
    // characters, so the x is lost and the result must still not begin or end with a blank.
    const std::u16string samples[] = {u" a/b ", u"  \t name*", std::u16string(130, u' ') + u"x", u"ok"};
    for (const std::u16string& s : samples)
        EXPECT_EQ(qmCheckIdentifier(qmMakeValidIdentifier(s), 10068, false, false), 0u) << Utf16ToUtf8(s);

    // A different rule from that for identifiers: the point is refused here, while characters
    // outside ASCII pass.
    EXPECT_FALSE(qmIsValidNameChars(u""));
    EXPECT_FALSE(qmIsValidNameChars(u"a.b"));
    EXPECT_TRUE(qmIsValidNameChars(u"a b"));
    for (char16_t c : std::u16string_view(u"\"*./:<>?\\|"))
        EXPECT_FALSE(qmIsValidNameChars(std::u16string(u"x") + c)) << char(c);
    EXPECT_TRUE(qmIsValidNameChars(u"\u554F\u984C"));
}

// ---------------------------------------------------------------------------------------------------
// Operating-system errors

TEST(qmllUtilsOSErrors, RaiseAndCheck)
{
    EXPECT_TRUE(qmCheckOSResult(true, u"never shown"));
    // The failing call takes the system error from errno, so it is set directly before.
    errno = ENOSPC;
    try
    {
        qmCheckOSResult(false, u"writing the journal");
        // Reached only if nothing was thrown.
        FAIL();
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 11047u);
        EXPECT_EQ(e.OSError(), uint32_t(ENOSPC));
        // Both codes appear in hexadecimal and decimal: 28 is 0x1C and 11047 is 0x2B27.
        EXPECT_EQ(e.Message(),
                  u"QumraDB: Operating system error in writing the journal: No space left on device "
                  u"($1C/28) [$2B27/11047]");
    }
    // With errno at zero there is no system error to describe, so a general sentence replaces the
    // reason and its code.
    errno = 0;
    try
    {
        qmRaiseLastOSError(u"", 0);
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.Message(), u"QumraDB: A call to an OS function failed. [$2B27/11047]");
    }
}

// ---------------------------------------------------------------------------------------------------
// Object ids

TEST(qmllUtilsObjects, ObjectIdsFindOnlyLiveObjects)
{
    TqmObject* object = qmNew<TqmObject>();
    TqmObject* other = qmNew<TqmObject>();
    TqmBaseID id = qmRegisterObjectID(object);
    TqmBaseID otherId = qmRegisterObjectID(other);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, otherId);

    TqmObject* found = nullptr;
    EXPECT_TRUE(qmTryGetClassOfPointer(id, found));
    EXPECT_EQ(found, object);
    // The id is withdrawn before the object is freed, so no registered id leads to freed memory.
    qmUnregisterObjectID(id);
    qmFreeAndNil(object);
    EXPECT_FALSE(qmTryGetClassOfPointer(id, found));
    // found still held the address of the freed object. A failed lookup has to overwrite it with
    // null.
    EXPECT_EQ(found, nullptr);
    // Ids are not handed out again soon, so the old one stays dead.
    TqmObject* third = qmNew<TqmObject>();
    TqmBaseID thirdId = qmRegisterObjectID(third);
    EXPECT_NE(thirdId, id);
    EXPECT_FALSE(qmTryGetClassOfPointer(id, found));

    const TqmBaseID bogus[] = {0, 0xFFFFFFFFu, 12345678u};
    for (TqmBaseID b : bogus)
        EXPECT_FALSE(qmTryGetClassOfPointer(b, found));
    // Zero is no valid id, and unregistering it must do no harm.
    qmUnregisterObjectID(0);
    qmUnregisterObjectID(otherId);
    qmUnregisterObjectID(thirdId);
    qmFreeAndNil(other);
    qmFreeAndNil(third);
}

// ---------------------------------------------------------------------------------------------------
// Memory status, arrays, switches, versions

TEST(qmllUtilsMisc, MemoryStatus)
{
    TqmMemoryStatusEx status;
    // ASSERT and not EXPECT, because the checks below read what this call fills in.
    ASSERT_TRUE(qmGlobalMemoryStatusEx(status));
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_LE(status.dwMemoryLoad, 100u);
    // The page file total is expected to include the physical memory, so it cannot be smaller.
    EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
    EXPECT_GT(status.ullTotalVirtual, 0u);
    EXPECT_LE(status.ullAvailVirtual, status.ullTotalVirtual);
    EXPECT_EQ(status.ullAvailExtendedVirtual, 0u);
}

TEST(qmllUtilsMisc, StringArrays)
{
    TqmUnicodeStrings a{u"x", u"y"};
    qmSetSingleString(u"only", a);
    EXPECT_EQ(a, TqmUnicodeStrings{u"only"});
    // An empty string gives an empty array, not an array with one empty element.
    qmSetSingleString(u"", a);
    EXPECT_TRUE(a.empty());
    qmAppendString(a, u"a");
    qmAppendString(a, u"b");
    qmAppendString(a, u"c");
    // The element is returned and removed, and the rest moves up. That leaves two elements, so
    // index 2 is out of range below.
    EXPECT_EQ(qmExtractString(a, 1), u"b");
    EXPECT_EQ(a, (TqmUnicodeStrings{u"a", u"c"}));
    EXPECT_THROW(qmExtractString(a, 2), ERangeError);
    EXPECT_THROW(qmExtractString(a, -1), ERangeError);
}

TEST(qmllUtilsMisc, VariantArrayCount)
{
    EXPECT_EQ(qmVarArrayCount(Variant::FromArray({Variant(1), Variant(u"x"), Variant::Null()})), 3);
    EXPECT_EQ(qmVarArrayCount(Variant::FromArray({})), 0);
    // A byte array counts its bytes. A plain value or an empty variant is not an array and raises
    // an error.
    EXPECT_EQ(qmVarArrayCount(Variant(std::vector<uint8_t>{1, 2, 3, 4})), 4);
    EXPECT_THROW(qmVarArrayCount(Variant(5)), EVariantInvalidArgError);
    EXPECT_THROW(qmVarArrayCount(Variant()), EVariantInvalidArgError);
}

TEST(qmllUtilsMisc, StringListsAndArrays)
{
    TStringList list;
    // Added before the handler is set, so it is not counted as a change. Its absence below shows
    // that the old lines are replaced.
    list.Add(u"old");
    int changes = 0;
    list.SetOnChange([&](TStringList&) { ++changes; });
    qmStringsFromArray(TqmUnicodeStrings{u"a", u"", u"c"}, list);
    EXPECT_EQ(list.Text(), u"a\r\n\r\nc\r\n");
    // One update: one change report.
    EXPECT_EQ(changes, 1);

    TqmUnicodeStrings array{u"stale"};
    qmStringsToArray(&list, array);
    EXPECT_EQ(array, (TqmUnicodeStrings{u"a", u"", u"c"}));
    // A null list empties the array instead of leaving the old strings in it.
    qmStringsToArray(nullptr, array);
    EXPECT_TRUE(array.empty());
}

TEST(qmllUtilsMisc, Guids)
{
    TGUID a = StringToGuid(u"{B653B08D-95B4-4219-9929-4B51944226F9}");
    TGUID b = a;
    EXPECT_TRUE(qmSameGuid(a, b));
    // Flips a single bit in the very last byte, so a compare that stopped early would miss it.
    b.D4[7] ^= 1;
    EXPECT_FALSE(qmSameGuid(a, b));
    EXPECT_EQ(qmGuidToStr(a), u"{B653B08D-95B4-4219-9929-4B51944226F9}");
    // The input is in lower case, but the text written is in upper case.
    EXPECT_EQ(qmGuidToAnsiStr(StringToGuid(u"{7137b921-9bbe-4943-90d7-69fe38df7994}")),
              "{7137B921-9BBE-4943-90D7-69FE38DF7994}");
}

TEST(qmllUtilsMisc, CommandLineSwitches)
{
    // The wanted switch stands at index 0 only. The third entry begins with the same text but goes
    // on, and a switch has to match as a whole.
    const TqmUnicodeStrings args{u"-Disable30900LocaleFixes", u"/other", u"-DISABLE30900localefixes2", u"x"};
    // The program name is not a switch.
    EXPECT_FALSE(qmHasCmdLineSwitch(u"Disable30900LocaleFixes", args));
    const TqmUnicodeStrings withSwitch{u"prog", u"file", u"/disable30900LOCALEFIXES"};
    EXPECT_TRUE(qmHasCmdLineSwitch(u"Disable30900LocaleFixes", withSwitch));
    EXPECT_TRUE(qmHasCmdLineSwitch(u"other", args));
    // Without a leading '-' or '/' an argument is not a switch.
    EXPECT_FALSE(qmHasCmdLineSwitch(u"x", args));
    EXPECT_FALSE(qmHasCmdLineSwitch(u"Disable30900LocaleFixes", TqmUnicodeStrings{}));
    // The test program's own command line holds no such switch.
    EXPECT_FALSE(qmHasCmdLineSwitch(u"Disable30900LocaleFixes"));
}

TEST(qmllUtilsMisc, HooksAndVersions)
{
    // This test installs no hook, so the notification reports that it is not implemented and the
    // transition call just returns.
    EXPECT_EQ(qmNotifyObjectDestroying(nullptr), qmE_NOTIMPL);
    qmCallTransitionHook(1);

    EXPECT_EQ(qmThreadClientVersion(), 45028);
    EXPECT_EQ(qmEffectiveClientVersion(), 45028);
    // The effective version is the lower of the thread's own and 45028. So 30900 is used as it is,
    // while 50000 is stored but counts as 45028.
    qmSetThreadClientVersion(30900);
    EXPECT_EQ(qmEffectiveClientVersion(), 30900);
    qmSetThreadClientVersion(50000);
    EXPECT_EQ(qmThreadClientVersion(), 50000);
    EXPECT_EQ(qmEffectiveClientVersion(), 45028);
    // Zero brings back the default, so later tests on this thread start from it.
    qmSetThreadClientVersion(0);
    EXPECT_EQ(qmThreadClientVersion(), 45028);
}

TEST(qmllUtilsMisc, TrimAndExpandedPaths)
{
    EXPECT_EQ(qmTrim(u" \t a b \r\n"), u"a b");
    EXPECT_EQ(qmTrim(u"   "), u"");
    // A slash at the end of the input is kept, so "./" gives the current directory with its slash
    // and "." the same without.
    const std::u16string current = qmExpandFileName(u"./");
    EXPECT_EQ(current.back(), u'/');
    EXPECT_EQ(qmExpandFileName(u"."), current.substr(0, current.size() - 1));
    EXPECT_EQ(current.front(), u'/');
    struct Case
    {
        const char16_t* path;
        std::u16string expanded;
    };
    // A ".." removes the part before it, and at the root it has no effect. Relative paths are put
    // behind the current directory.
    for (const Case& c : {Case{u"/a/b/../c/./d", u"/a/c/d"}, Case{u"/a/b/", u"/a/b/"}, Case{u"/..", u"/"},
                          Case{u"x/y/", current + u"x/y/"}, Case{u"x/../z", current + u"z"}})
        EXPECT_EQ(qmExpandFileName(c.path), c.expanded) << Utf16ToUtf8(c.path);
}

// Read by the probe below, which captures nothing.
uint64_t gFakeMemory = 0;

TEST(qmllUtilsMisc, PhysicalMemoryComesFromAProbe)
{
    EXPECT_GT(qmSystemPhysicalMemory(), 0u);
    // Returns the probe in use until now, which has to be put back at the end or later callers
    // would get the fake size.
    TqmPhysicalMemoryProbe saved = qmSetPhysicalMemoryProbe([] { return gFakeMemory; });
    // Set after the probe was installed, so the next check also shows that the probe is asked at
    // the time of the query.
    gFakeMemory = uint64_t(3) << 30;
    EXPECT_EQ(qmPhysicalMemory(), gFakeMemory);
    qmSetPhysicalMemoryProbe(saved);
    EXPECT_EQ(qmPhysicalMemory(), qmSystemPhysicalMemory());
}

} // namespace
} // namespace qm
