/*
 * Checks conversions from GUIDs, byte arrays and formatted BCD fields, and from numbers into
 * formatted BCD. Small helpers build the stored bytes, which serve both as source data and as
 * expected results. Each row holds a source field, its bytes, a target field and two outcomes: the
 * first for the behaviour that stores as much as it can, the second for the one that refuses a
 * loss. For GUIDs and raw bytes the field sizes often decide alone whether a conversion exists,
 * whereas for formatted BCD the stored digits decide.
 */
#include "FieldMapperCases.h"

#include "dictionary/qmsdFmtBcd.h"
#include "platform/CodePages.h"
#include "platform/Guid.h"

#include <string>

using namespace qm;
using namespace qm::test;

namespace
{

// The locale of a field selects the code page of its bytes. Japanese uses code page 932, where a
// kana takes two bytes, which makes it possible to test a cut in the middle of a character.
constexpr uint32_t kJapanese = 1041;
constexpr uint32_t kEnglish = 1033;
// English and Russian use different single-byte code pages, 1252 and 1251. The euro sign exists in
// both but at different positions, $80 and $88, so a plain byte copy between them would be
// noticed.
constexpr uint32_t kRussian = 1049;
// The braces belong to the text: 36 characters plus 2 braces are 38, and the array has a 39th
// element for the terminator.
const char16_t kGuidText[] = u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// Gives the 16 bytes of the sample GUID in the order that GuidToBytes writes them, so the rows
// don't depend on how a GUID structure lies in memory.
Bytes GuidBytes()
{
    // The vector must have its full size first, because GuidToBytes writes through a plain pointer
    // and can't make it grow.
    Bytes bytes(16);
    GuidToBytes(StringToGuid(kGuidText), bytes.data());
    return bytes;
}

// The stored form of a formatted BCD field of precision aPrecision and scale aScale.
Bytes FmtBcd(std::u16string_view aText, int aPrecision, int aScale)
{
    TBcd value, fitted;
    // The separator is fixed to a point, so the literals in the rows mean the same under any
    // locale.
    TextToBcd(aText, u'.', value);
    // Guards the test data: a literal with too many digits for its field would otherwise produce a
    // wrong expected value. EXPECT is used because gtest's ASSERT macros can't be used in a
    // function that returns a value; the helper goes on after a failure.
    EXPECT_EQ(BcdToFmtBcd(value, fitted, aPrecision, aScale), 0u) << "the value fits its field";
    // Two leading bytes hold the precision and the scale, followed by two digits per byte, with an
    // odd count rounded up. Precision 10 takes 5 + 2 = 7 bytes, precision 5 takes 3 + 2 = 5.
    Bytes bytes(size_t((aPrecision + 1) / 2 + 2));
    // Copies just the front part of the structure that the field stores; the digits beyond the
    // field's precision are left out.
    std::memcpy(bytes.data(), &fitted, bytes.size());
    return bytes;
}

// Keeps zero bytes only if the caller passes a length. A bare literal would end at its first zero,
// which is why the rows with embedded zeros build a std::string with an explicit count.
Bytes Raw(std::string_view aBytes)
{
    return Bytes(aBytes.begin(), aBytes.end());
}

// A text target needs 39 units for a GUID although the text has 38 characters. The rule is the
// same for null-terminated, short and wide strings, and 38 gives NoMethod rather than a cut text.
// A byte array needs at least 16 bytes; a larger one, such as 18, has 2 bytes left after the
// value.
TEST(qmsdFieldMapperGuidBytes, GuidSources)
{
    // Drops the terminator, so the string has 38 characters. Copying char16_t units into char
    // loses nothing here because the text is plain ASCII.
    const std::string text(std::begin(kGuidText), std::end(kGuidText) - 1);
    RunCases({
        {"to Guid", {qmtGuid}, GuidBytes(), {qmtGuid}, Stores(GuidBytes()), Stores(GuidBytes())},
        {"to ByteArray(15)", {qmtGuid}, GuidBytes(), {qmtByteArray, 15}, NoMethod(), NoMethod()},
        {"to ByteArray(18)",
         {qmtGuid},
         GuidBytes(),
         {qmtByteArray, 18},
         Stores(GuidBytes(), 2),
         Stores(GuidBytes(), 2)},
        {"to NullString(38)", {qmtGuid}, GuidBytes(), {qmtNullString, 38}, NoMethod(), NoMethod()},
        {"to NullString(39)",
         {qmtGuid},
         GuidBytes(),
         {qmtNullString, 39},
         Stores(NullStringOf(text)),
         Stores(NullStringOf(text))},
        {"to ShortString(39)",
         {qmtGuid},
         GuidBytes(),
         {qmtShortString, 39},
         Stores(ShortStringOf(text)),
         Stores(ShortStringOf(text))},
        {"to WideString(39)",
         {qmtGuid},
         GuidBytes(),
         {qmtWideString, 39},
         Stores(WideStringOf(kGuidText)),
         Stores(WideStringOf(kGuidText))},
        {"to Int32", {qmtGuid}, GuidBytes(), {qmtInt32}, NoMethod(), NoMethod()},
    });
}

// The second behaviour mostly decides by size: 20 bytes into 10, or 8 into ShortString(7), give
// NoMethod whatever the bytes are. A GUID target is different: 20 bytes are cut to 16 in both
// behaviours, while 4 bytes are too few for the second. The Japanese row shows a check at run time
// instead, which refuses and leaves an empty text.
TEST(qmsdFieldMapperGuidBytes, ByteArraySources)
{
    const Bytes twenty = Raw("abcdefghijklmnopqrst");
    // Three kana in code page 932 give 6 bytes. A field of 5 must keep 4 of them, since a fifth
    // byte would be half a character; the expected value is therefore substr(0, 4).
    const std::string aiu = UnicodeToAnsi(u"\u3042\u3044\u3046", 932);
    // A null-terminated or wide target ends at the first zero byte, while a ShortString carries
    // its length and keeps all 8 bytes, zeros included. Between code pages $80 becomes the euro
    // sign and then $88. The literals "\x80" and "5" are split because a hex escape takes every
    // hex digit that follows, so "\x805" would be a single escape.
    RunCases({
        {"ByteArray(20) to ByteArray(10)",
         {qmtByteArray, 20},
         twenty,
         {qmtByteArray, 10},
         Stores(Raw("abcdefghij")),
         NoMethod()},
        {"ByteArray(4) to ByteArray(6)",
         {qmtByteArray, 4},
         Raw("abcd"),
         {qmtByteArray, 6},
         Stores(Raw("abcd"), 2),
         Stores(Raw("abcd"), 2)},
        {"ByteArray(4) to Guid",
         {qmtByteArray, 4},
         Raw("abcd"),
         {qmtGuid},
         Stores(Raw("abcd"), 12),
         NoMethod()},
        {"ByteArray(20) to Guid",
         {qmtByteArray, 20},
         twenty,
         {qmtGuid},
         Stores(Raw("abcdefghijklmnop")),
         Stores(Raw("abcdefghijklmnop"))},
        {"AB and zeros to NullString(20)",
         {qmtByteArray, 8},
         Raw(std::string("AB\0\0\0\0\0\0", 8)),
         {qmtNullString, 20},
         Stores(NullStringOf("AB")),
         Stores(NullStringOf("AB"))},
        {"AB and zeros to ShortString(20)",
         {qmtByteArray, 8},
         Raw(std::string("AB\0\0\0\0\0\0", 8)),
         {qmtShortString, 20},
         Stores(ShortStringOf(std::string("AB\0\0\0\0\0\0", 8))),
         Stores(ShortStringOf(std::string("AB\0\0\0\0\0\0", 8)))},
        {"ByteArray(8) to ShortString(8)",
         {qmtByteArray, 8},
         Raw("abcdefgh"),
         {qmtShortString, 8},
         Stores(ShortStringOf("abcdefgh")),
         Stores(ShortStringOf("abcdefgh"))},
        {"ByteArray(8) to ShortString(7)",
         {qmtByteArray, 8},
         Raw("abcdefgh"),
         {qmtShortString, 7},
         Stores(ShortStringOf("abcdefg")),
         NoMethod()},
        {"ByteArray(8) to ShortString(5)",
         {qmtByteArray, 8},
         Raw("abcdefgh"),
         {qmtShortString, 5},
         Stores(ShortStringOf("abcde")),
         NoMethod()},
        {"between code pages",
         {qmtByteArray, 2, 0, kEnglish},
         Raw("\x80"
             "5"),
         {qmtNullString, 4, 0, kRussian},
         Stores(NullStringOf("\x88"
                             "5")),
         Stores(NullStringOf("\x88"
                             "5"))},
        {"first byte 0, converted",
         {qmtByteArray, 2, 0, kEnglish},
         Raw(std::string("\0x", 2)),
         {qmtNullString, 4, 0, kRussian},
         Stores(NullStringOf("")),
         Stores(NullStringOf(""))},
        {"Japanese into a shorter field",
         {qmtByteArray, 6, 0, kJapanese},
         Raw(aiu),
         {qmtNullString, 5, 0, kJapanese},
         Stores(NullStringOf(aiu.substr(0, 4))),
         RefusesLeaving(NullStringOf(""))},
        {"to WideString",
         {qmtByteArray, 4, 0, kEnglish},
         Raw("\x80"
             "abc"),
         {qmtWideString, 10},
         Stores(WideStringOf(u"\u20ACabc")),
         Stores(WideStringOf(u"\u20ACabc"))},
        {"to a short WideString",
         {qmtByteArray, 6},
         Raw(std::string("ab\0cde", 6)),
         {qmtWideString, 3},
         Stores(WideStringOf(u"ab")),
         NoMethod()},
    });
}

// Integers are cut toward zero here, so -7.99 gives -7, unlike Double sources, which round. A
// Currency target does round: 1.23456 becomes 12346 units. Values slightly out of range are
// clamped, as 300 to Byte gives 255, but 1e25 to Int64 and 1e20 to Currency are refused even by
// the first behaviour.
TEST(qmsdFieldMapperGuidBytes, FormattedBcdToNumbers)
{
    // Float targets are compared with the decimal under a small tolerance. As a Single, 3.3 is off
    // by about 0.00000005 and passes, while 33.3 is off by about 0.0000008 and is refused. The
    // 17-digit number lies halfway between two doubles and goes to the even one, ending in 568. In
    // the damaged digit row, $1A has a low half of 10, which is no decimal digit.
    RunCases({
        {"12.50 to Int32",
         {qmtFmtBCD, 10, 2},
         FmtBcd(u"12.50", 10, 2),
         {qmtInt32},
         Stores(I32(12)),
         Refuses()},
        {"-7.99 to Int32",
         {qmtFmtBCD, 10, 2},
         FmtBcd(u"-7.99", 10, 2),
         {qmtInt32},
         Stores(I32(-7)),
         Refuses()},
        {"12.00 to Int32",
         {qmtFmtBCD, 10, 2},
         FmtBcd(u"12.00", 10, 2),
         {qmtInt32},
         Stores(I32(12)),
         Stores(I32(12))},
        {"300 to Byte", {qmtFmtBCD, 10, 0}, FmtBcd(u"300", 10, 0), {qmtByte}, Stores(U8(255)), Refuses()},
        {"-1 to RecRev", {qmtFmtBCD, 10, 0}, FmtBcd(u"-1", 10, 0), {qmtRecRev}, Stores(U32(0)), Refuses()},
        {"1e25 to Int64",
         {qmtFmtBCD, 30, 0},
         FmtBcd(u"10000000000000000000000000", 30, 0),
         {qmtInt64},
         Refuses(),
         Refuses()},
        {"1.23456 to Currency",
         {qmtFmtBCD, 20, 5},
         FmtBcd(u"1.23456", 20, 5),
         {qmtCurrency},
         Stores(Cur(12346)),
         Refuses()},
        {"1.23450 to Currency",
         {qmtFmtBCD, 20, 5},
         FmtBcd(u"1.2345", 20, 5),
         {qmtCurrency},
         Stores(Cur(12345)),
         Stores(Cur(12345))},
        {"1e20 to Currency",
         {qmtFmtBCD, 30, 0},
         FmtBcd(u"100000000000000000000", 30, 0),
         {qmtCurrency},
         Refuses(),
         Refuses()},
        {"12345.678 to BCD(5,2)",
         {qmtFmtBCD, 10, 3},
         FmtBcd(u"12345.678", 10, 3),
         {qmtBCD, 5, 2},
         Stores(Cur(3456700)),
         Refuses()},
        {"0.1 to Double",
         {qmtFmtBCD, 5, 1},
         FmtBcd(u"0.1", 5, 1),
         {qmtDouble},
         Stores(F64(0.1)),
         Stores(F64(0.1))},
        {"17 digits to Double",
         {qmtFmtBCD, 20, 0},
         FmtBcd(u"12345678901234567", 20, 0),
         {qmtDouble},
         Stores(F64(12345678901234568.0)),
         Refuses()},
        {"3.3 to Single",
         {qmtFmtBCD, 5, 1},
         FmtBcd(u"3.3", 5, 1),
         {qmtSingle},
         Stores(F32(3.3f)),
         Stores(F32(3.3f))},
        {"33.3 to Single",
         {qmtFmtBCD, 5, 1},
         FmtBcd(u"33.3", 5, 1),
         {qmtSingle},
         Stores(F32(33.3f)),
         Refuses()},
        {"1e50 to Single",
         {qmtFmtBCD, 60, 0},
         FmtBcd(u"1" + std::u16string(50, u'0'), 60, 0),
         {qmtSingle},
         Stores(F32(3.4028234663852886E38f)),
         Refuses()},
        // Within the tolerance a value too small for the float becomes what the float holds.
        {"1e-50 to Single",
         {qmtFmtBCD, 60, 55},
         FmtBcd(u"0." + std::u16string(49, u'0') + u"1", 60, 55),
         {qmtSingle},
         Stores(F32(0)),
         Stores(F32(0))},
        {"-0 to Double",
         {qmtFmtBCD, 5, 2},
         FmtBcd(u"-0.00", 5, 2),
         {qmtDouble},
         Stores(F64(0)),
         Stores(F64(0))},
        {"33.3 to Extended",
         {qmtFmtBCD, 5, 1},
         FmtBcd(u"33.3", 5, 1),
         {qmtExtended},
         Stores(F80(33.3L)),
         Stores(F80(33.3L))},
        // A stored precision its field cannot hold is refused, not read past the field.
        {"damaged precision", {qmtFmtBCD, 10, 2}, Bytes{60, 2, 0x12}, {qmtInt32}, Refuses(), Refuses()},
        {"damaged digit", {qmtFmtBCD, 4, 0}, Bytes{4, 0, 0x1A, 0x00}, {qmtInt32}, Refuses(), Refuses()},
    });
}

// Digits that don't fit are dropped from the left and after the scale, as for BCD targets: 12345
// in (3,0) keeps 345, and 1.25 at scale 1 keeps 1.2. The second behaviour refuses both. NaN has no
// decimal form and is refused in either one.
TEST(qmsdFieldMapperGuidBytes, NumbersToFormattedBcd)
{
    // Int64 min needs all 19 digits of its field, one more than 18, and its sign takes no digit.
    // Double 1e20 is refused because its text has an exponent, yet Extended 1e30 is stored with
    // all its zeros, so the two sources must not be treated alike. The last row changes the
    // precision and the scale together and keeps the value.
    RunCases({
        {"Int32 12345 to (3,0)",
         {qmtInt32},
         I32(12345),
         {qmtFmtBCD, 3, 0},
         Stores(FmtBcd(u"345", 3, 0)),
         Refuses()},
        {"Int8 -128 to (5,2)",
         {qmtInt8},
         I8(-128),
         {qmtFmtBCD, 5, 2},
         Stores(FmtBcd(u"-128", 5, 2)),
         Stores(FmtBcd(u"-128", 5, 2))},
        {"Word32 max to (10,0)",
         {qmtWord32},
         U32(4294967295u),
         {qmtFmtBCD, 10, 0},
         Stores(FmtBcd(u"4294967295", 10, 0)),
         Stores(FmtBcd(u"4294967295", 10, 0))},
        {"Int64 min to (19,0)",
         {qmtInt64},
         I64(INT64_MIN),
         {qmtFmtBCD, 19, 0},
         Stores(FmtBcd(u"-9223372036854775808", 19, 0)),
         Stores(FmtBcd(u"-9223372036854775808", 19, 0))},
        {"Double 1.5 to (5,2)",
         {qmtDouble},
         F64(1.5),
         {qmtFmtBCD, 5, 2},
         Stores(FmtBcd(u"1.5", 5, 2)),
         Stores(FmtBcd(u"1.5", 5, 2))},
        {"Double 1e20 to (30,0)", {qmtDouble}, F64(1e20), {qmtFmtBCD, 30, 0}, Refuses(), Refuses()},
        {"Single NaN to (5,2)",
         {qmtSingle},
         F32(std::numeric_limits<float>::quiet_NaN()),
         {qmtFmtBCD, 5, 2},
         Refuses(),
         Refuses()},
        {"Extended 0.125 to (5,3)",
         {qmtExtended},
         F80(0.125L),
         {qmtFmtBCD, 5, 3},
         Stores(FmtBcd(u"0.125", 5, 3)),
         Stores(FmtBcd(u"0.125", 5, 3))},
        {"Extended 1e30 to (40,0)",
         {qmtExtended},
         F80(1e30L),
         {qmtFmtBCD, 40, 0},
         Stores(FmtBcd(u"1" + std::u16string(30, u'0'), 40, 0)),
         Stores(FmtBcd(u"1" + std::u16string(30, u'0'), 40, 0))},
        {"Currency 1.2345 to (10,2)",
         {qmtCurrency},
         Cur(12345),
         {qmtFmtBCD, 10, 2},
         Stores(FmtBcd(u"1.23", 10, 2)),
         Refuses()},
        {"BCD -1.2345 to (10,4)",
         {qmtBCD, 10, 4},
         Cur(-12345),
         {qmtFmtBCD, 10, 4},
         Stores(FmtBcd(u"-1.2345", 10, 4)),
         Stores(FmtBcd(u"-1.2345", 10, 4))},
        {"same layout copies",
         {qmtFmtBCD, 10, 2},
         FmtBcd(u"1.25", 10, 2),
         {qmtFmtBCD, 10, 2},
         Stores(FmtBcd(u"1.25", 10, 2)),
         Stores(FmtBcd(u"1.25", 10, 2))},
        {"1.25 to scale 1",
         {qmtFmtBCD, 10, 2},
         FmtBcd(u"1.25", 10, 2),
         {qmtFmtBCD, 10, 1},
         Stores(FmtBcd(u"1.2", 10, 1)),
         Refuses()},
        {"to a wider field",
         {qmtFmtBCD, 4, 2},
         FmtBcd(u"-12.34", 4, 2),
         {qmtFmtBCD, 30, 10},
         Stores(FmtBcd(u"-12.34", 30, 10)),
         Stores(FmtBcd(u"-12.34", 30, 10))},
    });
}

} // namespace
