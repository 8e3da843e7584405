/*
 * Tests the conversion between variants and native field values. Writing has two paths: one fills
 * a field buffer of fixed length and the other sizes a byte vector to the value, as parameters
 * need. Most tests run a table of cases through the helpers WriteBuffer and Read and compare the
 * bytes as hex text, so a failure prints both sides. Where the two paths treat text, blanks, dates
 * or booleans differently, separate tests record the difference. Format settings are passed in
 * except in the last test, which uses those of the thread.
 */
#include "dictionary/qmsdNativeVariantConverter.h"

#include "dictionary/qmsdFmtBcd.h"
#include "foundation/qmllException.h"
#include "platform/DateTime.h"
#include "platform/Extended.h"
#include "platform/Guid.h"
#include "platform/WideStrings.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

using Bytes = std::vector<uint8_t>;

// Copies the value as it lies in memory. The hex literals in the tables, such as F9FFFFFF for -7,
// expect the low byte first, so these tests need a little-endian machine.
template <class T> Bytes Le(T aValue)
{
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &aValue, sizeof(T));
    return b;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives an expected value the full length of its field, since the converter fills the unused tail
// with zeros.
Bytes Padded(Bytes b, size_t aLength)
{
    b.resize(aLength, 0);
    return b;
}

// Stops at the first zero byte, so cases with a zero inside the text list their bytes instead.
// Bytes above 127 pass unchanged.
Bytes Ascii(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

std::string Hex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b)
    {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Native dates count days from year 1, so 0001-01-01 is day 1. DateDelta moves the platform's day
// number, whose zero is 1899-12-30, to that count.
int32_t DayOf(int y, int m, int d)
{
    return int32_t(EncodeDate(uint16_t(y), uint16_t(m), uint16_t(d))) + DateDelta;
}

// Parses with a fixed decimal point, so the tables do not depend on the thread's locale.
TBcd Dec(const char* text)
{
    TBcd v;
    TextToBcd(Utf8ToUtf16(text), u'.', v);
    return v;
}

// Text for failure messages and traces. Null, byte arrays and packed decimals are handled first,
// and the rest goes through VarToStr.
std::string Show(const Variant& v)
{
    if (v.IsNull()) return "Null";
    if (v.VarType() == varByteArray) return "[" + Hex(v.VBytes()) + "]";
    if (v.VarType() == varFMTBcd) return Utf16ToUtf8(BcdToText(v.VBcd()));
    return Utf16ToUtf8(VarToStr(v));
}

// The message of the exception a call raises, "" when it raises none; other exception kinds fail.
template <class E> std::u16string MessageOf(const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const E& e)
    {
        return e.Message();
    }
    return u"";
}

// Built once and shared. Its dates use dashes, unlike the invariant settings, so a test can tell
// which settings a conversion really used.
const FormatSettings& Iso()
{
    static const FormatSettings fs = []
    {
        FormatSettings s = InvariantFormatSettings();
        s.DateSeparator = u'-';
        s.ShortDateFormat = u"yyyy-mm-dd";
        return s;
    }();
    return fs;
}

Bytes WriteBuffer(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aPad, const Variant& aValue,
                  int aLength, bool aTruncate = false, const FormatSettings& aSettings = Iso())
{
    // Filled with 0xCC so that a byte the converter fails to write shows up in the comparison,
    // which expects zeros in the unused part.
    Bytes buf(size_t(aLength), 0xCC);
    VariantToFieldBufferFmt(aSettings, aType, aCodePage, aUnits, aPad, aValue, buf.data(), aLength,
                            aTruncate);
    return buf;
}

Variant Read(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aPad, const Bytes& aBytes)
{
    Variant v;
    VariantFromFieldBuffer(aType, aCodePage, aUnits, aPad, aBytes.data(), int(aBytes.size()), v);
    return v;
}

class NativeValues : public ::testing::Test
{
  protected:
    void SetUp() override { qmStartFmtBcd(); }
};

} // namespace

// Every storage type: a representative value to its native bytes, and back to a variant.
TEST_F(NativeValues, EveryFieldTypeRoundTrips)
{
    // The same GUID is given as text in the table; its expected bytes come from GuidToBytes, so
    // the test does not repeat the byte order.
    const TGUID guid = StringToGuid(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    uint8_t guidBytes[16];
    GuidToBytes(guid, guidBytes);
    const ExtendedBytes ext = ToExtended(1.5L);
    // Limits of the packed decimal: 64 digits before the point, and 63 places with the only
    // nonzero digit at the very end. A lost digit changes either value.
    static const std::string nines(64, '9');
    static const std::string tiny = "0." + std::string(62, '0') + "1";

    struct Case
    {
        const char* name;
        TqmFieldType type;
        uint16_t codePage;
        // The length is the native size in bytes. For strings it includes the length byte or the
        // terminator, so 10 units need 11 bytes, and 4 wide units need 10. For decimals the second
        // number is the scale; for strings a nonzero value pads with blanks to that width when
        // reading.
        int units, decimals, length;
        Variant in;
        // BCD keeps four decimals in an integer but cuts at the declared scale: 12.349 with scale
        // 2 becomes 12.34, stored as 123400. FmtBCD starts with the precision and the scale, with
        // 0x80 added for a negative value, then two digits per byte: -12.3456 in 20 digits with
        // scale 4 starts 20, 0x84 and ends 12 34 56.
        Bytes native;
        // What reading gives may differ from what was written: padding comes back as zero bytes or
        // blanks, and an unsigned 32-bit value above 2147483647 comes back as a double. DateTime
        // is milliseconds from the same day count, so -1.25 is stored as 693593 days plus 21600000
        // ms, six hours.
        Variant back;
        // Checked separately because variants of different types can compare equal: the one-digit
        // FmtBCD case matches the integer 9 although its type is varFMTBcd.
        TVarType backType;
    } cases[] = {
        {"Boolean", qmtBoolean, 0, 0, 0, 1, Variant(true), {1}, Variant(true), varBoolean},
        {"Char", qmtChar, 0, 0, 0, 1, Variant(u"A"), {0x41}, Variant(u"A"), varOleStr},
        {"Char 1252", qmtChar, 1252, 0, 0, 1, Variant(u"\u00E9"), {0xE9}, Variant(u"\u00E9"), varOleStr},
        {"Char 932", qmtChar, 932, 0, 0, 1, Variant(u"\uFF71"), {0xB1}, Variant(u"\uFF71"), varOleStr},
        {"WideChar",
         qmtWideChar,
         0,
         0,
         0,
         2,
         Variant(u"\u3042"),
         {0x42, 0x30},
         Variant(u"\u3042"),
         varOleStr},
        {"Byte", qmtByte, 0, 0, 0, 1, Variant(255), {0xFF}, Variant(uint8_t(255)), varByte},
        {"Word16", qmtWord16, 0, 0, 0, 2, Variant(65535), {0xFF, 0xFF}, Variant(uint16_t(65535)), varWord},
        {"Word32 high", qmtWord32, 0, 0, 0, 4, Variant(4000000000LL), Le<uint32_t>(4000000000u),
         Variant(4000000000.0), varDouble},
        {"Word32 low", qmtWord32, 0, 0, 0, 4, Variant(2147483647), Le<uint32_t>(2147483647u),
         Variant(2147483647), varInteger},
        {"Int8", qmtInt8, 0, 0, 0, 1, Variant(-128), {0x80}, Variant(int8_t(-128)), varShortInt},
        {"Int16", qmtInt16, 0, 0, 0, 2, Variant(-32768), {0x00, 0x80}, Variant(int16_t(-32768)), varSmallint},
        {"Int32", qmtInt32, 0, 0, 0, 4, Variant(INT32_MIN), Le<int32_t>(INT32_MIN), Variant(INT32_MIN),
         varInteger},
        {"Int64", qmtInt64, 0, 0, 0, 8, Variant(INT64_MIN), Le<int64_t>(INT64_MIN), Variant(INT64_MIN),
         varInt64},
        {"AutoInc", qmtAutoInc, 0, 0, 0, 4, Variant(4294967295LL), Le<uint32_t>(4294967295u),
         Variant(4294967295.0), varDouble},
        {"RecRev", qmtRecRev, 0, 0, 0, 4, Variant(7), Le<uint32_t>(7), Variant(7), varInteger},
        {"Single", qmtSingle, 0, 0, 0, 4, Variant(1.5), Le<float>(1.5f), Variant(1.5), varDouble},
        {"Double", qmtDouble, 0, 0, 0, 8, Variant(-0.1), Le<double>(-0.1), Variant(-0.1), varDouble},
        {"Extended", qmtExtended, 0, 0, 0, 10, Variant(1.5), Bytes(ext.begin(), ext.end()), Variant(1.5),
         varDouble},
        // Currency rounds to four decimals, ties to even.
        {"Currency tie down", qmtCurrency, 0, 0, 0, 8, Variant(u"1.23465"), Le<int64_t>(12346),
         Variant::FromCurrency(12346), varCurrency},
        {"Currency tie up", qmtCurrency, 0, 0, 0, 8, Variant(u"1.23455"), Le<int64_t>(12346),
         Variant::FromCurrency(12346), varCurrency},
        {"Currency min", qmtCurrency, 0, 0, 0, 8, Variant::FromCurrency(INT64_MIN), Le<int64_t>(INT64_MIN),
         Variant::FromCurrency(INT64_MIN), varCurrency},
        {"Date", qmtDate, 0, 0, 0, 4, Variant::FromDate(EncodeDate(1999, 10, 15)),
         Le<int32_t>(DayOf(1999, 10, 15)), Variant::FromDate(EncodeDate(1999, 10, 15)), varDate},
        {"Date 1850", qmtDate, 0, 0, 0, 4, Variant::FromDate(EncodeDate(1850, 1, 1)),
         Le<int32_t>(DayOf(1850, 1, 1)), Variant::FromDate(EncodeDate(1850, 1, 1)), varDate},
        {"Date year 1", qmtDate, 0, 0, 0, 4, Variant::FromDate(EncodeDate(1, 1, 1)), Le<int32_t>(1),
         Variant::FromDate(EncodeDate(1, 1, 1)), varDate},
        {"Time", qmtTime, 0, 0, 0, 4, Variant::FromDate(EncodeTime(12, 34, 56, 789)), Le<int32_t>(45296789),
         Variant::FromDate(45296789.0 / MSecsPerDay), varDate},
        {"DateTime 1899", qmtDateTime, 0, 0, 0, 8, Variant::FromDate(-1.25),
         Le<double>(693593.0 * MSecsPerDay + 21600000.0), Variant::FromDate(-1.25), varDate},
        {"DateTime year 1", qmtDateTime, 0, 0, 0, 8, Variant::FromDate(EncodeDate(1, 1, 1)),
         Le<double>(86400000.0), Variant::FromDate(EncodeDate(1, 1, 1)), varDate},
        {"DateTime", qmtDateTime, 0, 0, 0, 8,
         Variant::FromDate(EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999)),
         Le<double>(double(DayOf(2024, 2, 29)) * MSecsPerDay + 86399999.0),
         Variant::FromDate(EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999)), varDate},
        {"ByteArray",
         qmtByteArray,
         0,
         4,
         0,
         4,
         Variant(Bytes{1, 2, 3}),
         {1, 2, 3, 0},
         Variant(Bytes{1, 2, 3, 0}),
         varByteArray},
        {"ShortString", qmtShortString, 0, 10, 0, 11, Variant(u"abc"), Padded({3, 'a', 'b', 'c'}, 11),
         Variant(u"abc"), varOleStr},
        {"ShortString empty", qmtShortString, 0, 10, 0, 11, Variant(u""), Padded({}, 11), Variant(u""),
         varOleStr},
        {"ShortString 932", qmtShortString, 932, 10, 0, 11, Variant(u"\u65E5\u672C"),
         Padded({4, 0x93, 0xFA, 0x96, 0x7B}, 11), Variant(u"\u65E5\u672C"), varOleStr},
        {"NullString 1252", qmtNullString, 1252, 8, 0, 9, Variant(u"caf\u00E9"), Padded(Ascii("caf\xE9"), 9),
         Variant(u"caf\u00E9"), varOleStr},
        {"NullString empty", qmtNullString, 1252, 8, 0, 9, Variant(u""), Padded({}, 9), Variant(u""),
         varOleStr},
        {"NullString padded", qmtNullString, 0, 8, 8, 9, Variant(u"ab  "), Padded(Ascii("ab"), 9),
         Variant(u"ab      "), varOleStr},
        {"BlobMemo 932", qmtBlobMemo, 932, 8, 0, 9, Variant(u"\u30C6\u30B9\u30C8"),
         Padded({0x83, 0x65, 0x83, 0x58, 0x83, 0x67}, 9), Variant(u"\u30C6\u30B9\u30C8"), varOleStr},
        {"WideString", qmtWideString, 0, 4, 0, 10, Variant(u"\u65E5\u672C\u8A9E"),
         Padded({0xE5, 0x65, 0x2C, 0x67, 0x9E, 0x8A}, 10), Variant(u"\u65E5\u672C\u8A9E"), varOleStr},
        {"BlobWideMemo empty", qmtBlobWideMemo, 0, 4, 0, 10, Variant(u""), Padded({}, 10), Variant(u""),
         varOleStr},
        {"GUID", qmtGuid, 0, 0, 0, 16, Variant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
         Bytes(guidBytes, guidBytes + 16), Variant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), varOleStr},
        {"BCD", qmtBCD, 0, 5, 2, 8, Variant(12.349), Le<int64_t>(123400), Variant::FromCurrency(123400),
         varCurrency},
        {"FmtBCD",
         qmtFmtBCD,
         0,
         20,
         4,
         12,
         Variant(Dec("-12.3456")),
         {20, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56},
         Variant(Dec("-12.3456")),
         varFMTBcd},
        {"FmtBCD 64 digits", qmtFmtBCD, 0, 64, 0, 34, Variant(Dec(nines.c_str())),
         Cat({64, 0}, Bytes(32, 0x99)), Variant(Dec(nines.c_str())), varFMTBcd},
        {"FmtBCD 63 places", qmtFmtBCD, 0, 64, 63, 34, Variant(Dec(tiny.c_str())),
         Cat(Cat({64, 63}, Bytes(31, 0)), {0x01}), Variant(Dec(tiny.c_str())), varFMTBcd},
        {"FmtBCD one digit", qmtFmtBCD, 0, 1, 0, 3, Variant(9), {1, 0, 0x90}, Variant(9), varFMTBcd},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes native = WriteBuffer(c.type, c.codePage, c.units, c.decimals, c.in, c.length);
        EXPECT_EQ(Hex(native), Hex(c.native));
        // Reads the bytes just written, so an error in the written form is reported by the hex
        // comparison above and not only here.
        const Variant back = Read(c.type, c.codePage, c.units, c.decimals, native);
        EXPECT_EQ(back.VarType(), c.backType);
        EXPECT_TRUE(back == c.back) << Show(back) << " expected " << Show(c.back);
        // The parameter path gives the same native value (strings there are exactly as long as their text).
        Bytes param;
        VariantToFieldBytesFmt(Iso(), c.type, c.codePage, c.units, c.decimals, c.in, param);
        // A byte array parameter is not padded to the field, so it is compared with the three
        // input bytes and not with the four stored ones.
        if (c.type == qmtByteArray)
            EXPECT_EQ(Hex(param), Hex(c.in.VBytes()));
        else
        {
            // Compared after reading, because the bytes themselves may differ: a string parameter
            // has no padding, and True is FF there but 01 in a buffer.
            const Variant fromParam = Read(c.type, c.codePage, c.units, c.decimals, param);
            EXPECT_TRUE(fromParam == back) << Show(fromParam);
        }
        // Null: no native bytes on the parameter path; the buffer path's callers test for it first.
        Bytes nullBytes{1, 2};
        // The vector starts with two bytes, so finding it empty proves that Null clears it.
        VariantToFieldBytesFmt(Iso(), c.type, c.codePage, c.units, c.decimals, Variant::Null(), nullBytes);
        EXPECT_TRUE(nullBytes.empty());
    }
}

// Values outside a type's range must be refused with the same message on both write paths. The
// helpers that make the check are also called directly at the end.
TEST_F(NativeValues, IntegersAreRangeCheckedOnBothPaths)
{
    struct Case
    {
        TqmFieldType type;
        // Fractions are rounded before the range is checked: 255.5 becomes 256 and is refused for
        // a byte, while 254.5 becomes 254 and is stored as FE. An unsigned 4000000000 is refused
        // for Int32 and not taken as a negative number.
        Variant value;
        const char* native; // nullptr: refused with the range message below
        const char16_t* message = nullptr;
    } cases[] = {
        {qmtByte, Variant(256), nullptr, u"Value out of range for the target column type: 256"},
        {qmtByte, Variant(255.5), nullptr,
         u"Value out of range for the target column type: 256"}, // ties to even
        {qmtByte, Variant(254.5), "FE"},
        {qmtByte, Variant(-1), nullptr, u"Value out of range for the target column type: -1"},
        {qmtWord16, Variant(65536), nullptr, u"Value out of range for the target column type: 65536"},
        {qmtInt8, Variant(-129), nullptr, u"Value out of range for the target column type: -129"},
        {qmtInt8, Variant(u"-128"), "80"},
        {qmtInt16, Variant(32768), nullptr, u"Value out of range for the target column type: 32768"},
        {qmtWord32, Variant(4294967296LL), nullptr,
         u"Value out of range for the target column type: 4294967296"},
        {qmtAutoInc, Variant(-1), nullptr, u"Value out of range for the target column type: -1"},
        {qmtRecRev, Variant(4294967296LL), nullptr,
         u"Value out of range for the target column type: 4294967296"},
        {qmtInt32, Variant(2147483648LL), nullptr,
         u"Value out of range for the target column type: 2147483648"},
        {qmtInt32, Variant(4000000000u), nullptr,
         u"Value out of range for the target column type: 4000000000"},
        {qmtInt32, Variant(-7), "F9FFFFFF"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Show(c.value) + " into " + Utf16ToUtf8(std::u16string(qmFieldTypeNames[c.type])));
        // Native size of the types in the table: one or two bytes for those named, four for the
        // others. An 8-byte type added to the table would need its own branch.
        const int length = c.type == qmtByte || c.type == qmtInt8      ? 1
                           : c.type == qmtWord16 || c.type == qmtInt16 ? 2
                                                                       : 4;
        Bytes param;
        if (c.native)
        {
            EXPECT_EQ(Hex(WriteBuffer(c.type, 0, 0, 0, c.value, length)), c.native);
            VariantToFieldBytesFmt(Iso(), c.type, 0, 0, 0, c.value, param);
            EXPECT_EQ(Hex(param), c.native);
            continue;
        }
        // MessageOf returns an empty text when nothing is raised, so a value accepted by mistake
        // fails here too.
        EXPECT_EQ(MessageOf<Exception>([&] { WriteBuffer(c.type, 0, 0, 0, c.value, length); }), c.message);
        // The parameter path refuses the same values instead of keeping their low bytes.
        EXPECT_EQ(
            MessageOf<Exception>([&] { VariantToFieldBytesFmt(Iso(), c.type, 0, 0, 0, c.value, param); }),
            c.message);
    }
    // A packed decimal gives its integer part.
    EXPECT_EQ(Hex(WriteBuffer(qmtByte, 0, 0, 0, Variant(Dec("12.7")), 1)), "0C");
    // Packed decimals are cut toward zero, so -12.7 gives -12, where rounding would give -13.
    EXPECT_EQ(Hex(WriteBuffer(qmtInt64, 0, 0, 0, Variant(Dec("-12.7")), 8)), Hex(Le<int64_t>(-12)));
    // A double is rounded, with ties going to the even neighbour, so 2.5 gives 2.
    EXPECT_EQ(Hex(WriteBuffer(qmtInt64, 0, 0, 0, Variant(2.5), 8)), Hex(Le<int64_t>(2)));

    // With false the check only reports the result; with true, as below, it raises the range
    // message.
    EXPECT_TRUE(CheckRangeWord32(false, 4294967295LL));
    EXPECT_FALSE(CheckRangeWord32(false, 4294967296LL));
    EXPECT_FALSE(CheckRangeInt32(false, INT64_MIN));
    EXPECT_EQ(MessageOf<Exception>([] { CheckRangeInt16(true, -32769); }),
              u"Value out of range for the target column type: -32769");
}

// The rounding that the integer types share, tried with each kind of numeric source.
TEST_F(NativeValues, RoundedIntegers)
{
    struct Case
    {
        // FromCurrency takes the value times 10000, so 25000 is 2.5 and rounds to 2, 35000 is 3.5
        // and rounds to 4, and -15000 is -1.5 and rounds to -2. INT64_MAX must come through
        // exactly, which a detour through double would spoil.
        Variant value;
        int64_t expected;
    } cases[] = {
        {Variant(2.5), 2},
        {Variant(3.5), 4},
        {Variant(-2.5), -2},
        {Variant(float(1.5f)), 2},
        {Variant::FromDate(1.5), 2},
        {Variant::FromCurrency(25000), 2},
        {Variant::FromCurrency(35000), 4},
        {Variant::FromCurrency(-15000), -2},
        {Variant(INT64_MAX), INT64_MAX},
        {Variant(u"7"), 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VariantToInt64Rounded(c.value), c.expected) << Show(c.value);
    // 1e19 lies above the largest Int64, about 9.22e18, and a NaN has no integer value. Both are
    // reported as overflow and not converted to some arbitrary number.
    EXPECT_THROW(VariantToInt64Rounded(Variant(1e19)), EVariantOverflowError);
    EXPECT_THROW(VariantToInt64Rounded(Variant(std::numeric_limits<double>::quiet_NaN())),
                 EVariantOverflowError);
}

// Text that may be longer than its field, with and without truncation. The rules depend on the
// field type, on whether a code page is given, and on whether the excess is only blanks.
TEST_F(NativeValues, TextIntoFixedFields)
{
    // 23 characters, of which only the first three are not blanks, so it exceeds the 10 characters
    // that a ShortString of length 11 can hold.
    const std::u16string padded = u"abc" + std::u16string(20, u' ');
    struct Case
    {
        const char* name;
        TqmFieldType type;
        uint16_t codePage;
        // The pad goes in as the decimals argument; when it is nonzero, trailing blanks are
        // removed before storing. The length includes the ShortString length byte or the
        // terminator, so 11 leaves 10 characters, and 8 bytes of wide text leave three units.
        int pad, length;
        Variant value;
        // Truncation is not a licence for every cut. A ShortString with a code page refuses long
        // text either way, and three two-byte characters of page 932 are refused for a 4-byte
        // space. Without a code page, the same text in a 5-byte space keeps two whole characters,
        // four bytes, and a surrogate pair that would be split is dropped whole.
        bool truncate;
        Bytes native;                    // when it is stored
        const char16_t* error = nullptr; // when it is refused
    } cases[] = {
        // Blanks go only as far as needed for an OLE string without code page.
        {"short cp0 blanks", qmtShortString, 0, 0, 11, Variant(padded), false,
         Padded(Cat({10}, Ascii("abc       ")), 11)},
        {"short cp blanks",
         qmtShortString,
         1252,
         0,
         11,
         Variant(padded),
         false,
         {},
         u"Source string data is too wide for the target field (10)"},
        {"short cp blanks truncating",
         qmtShortString,
         1252,
         0,
         11,
         Variant(padded),
         true,
         {},
         u"Source string data is too wide for the target field (10)"},
        {"short number",
         qmtShortString,
         0,
         0,
         11,
         Variant(12345678901LL),
         false,
         {},
         u"Source string data is too wide (11) for the target field (10)"},
        {"short number truncating", qmtShortString, 0, 0, 11, Variant(12345678901LL), true,
         Cat({10}, Ascii("1234567890"))},
        {"short padded cp", qmtShortString, 1252, 4, 11, Variant(padded), false,
         Padded(Cat({3}, Ascii("abc")), 11)},
        {"short padded cp0 long",
         qmtShortString,
         0,
         4,
         5,
         Variant(u"abcdef"),
         false,
         {},
         u"Source string data is too wide (6) for the target field (4)"},
        {"short padded cp0 cut", qmtShortString, 0, 4, 5, Variant(u"abcdef"), true, Cat({4}, Ascii("abcd"))},
        {"short 932 too wide",
         qmtShortString,
         932,
         0,
         4,
         Variant(u"\u65E5\u672C"),
         false,
         {},
         u"Source string data is too wide for the target field (3)"},
        // Null strings.
        {"null padded", qmtNullString, 0, 8, 9, Variant(u"ab    "), false, Padded(Ascii("ab"), 9)},
        {"null blanks", qmtNullString, 0, 0, 5, Variant(u"abcd   "), false, Padded(Ascii("abcd"), 5)},
        {"null long",
         qmtNullString,
         0,
         0,
         5,
         Variant(u"abcdefg"),
         false,
         {},
         u"Source string data is too wide (7) for the target field (4)"},
        {"null long cut", qmtNullString, 0, 0, 5, Variant(u"abcdefg"), true, Padded(Ascii("abcd"), 5)},
        {"null cp long",
         qmtNullString,
         1252,
         0,
         5,
         Variant(u"abcdefg"),
         false,
         {},
         u"Source string data is too wide for the target field (4)"},
        {"null cp cut", qmtNullString, 1252, 0, 5, Variant(u"abcdefg"), true, Padded(Ascii("abcd"), 5)},
        {"null 932 cut",
         qmtNullString,
         932,
         0,
         5,
         Variant(u"\u65E5\u672C\u8A9E"),
         true,
         {},
         u"Source string data is too wide for the target field (4)"},
        // The characters fit but their 8-bit form does not: refused, or cut between characters.
        {"null cp0 multibyte",
         qmtNullString,
         0,
         0,
         5,
         Variant(u"\u65E5\u672C\u8A9E"),
         false,
         {},
         u"Source string data is too wide for the target field (4)"},
        {"null cp0 multibyte cut",
         qmtNullString,
         0,
         0,
         6,
         Variant(u"\u65E5\u672C\u8A9E"),
         true,
         {0x93, 0xFA, 0x96, 0x7B, 0, 0}},
        {"null bytes", qmtNullString, 0, 0, 5, Variant(Bytes{'x', 'y'}), false, Padded(Ascii("xy"), 5)},
        {"null bytes long",
         qmtNullString,
         0,
         0,
         3,
         Variant(Bytes{'x', 'y', 'z'}),
         false,
         {},
         u"Source string data is too wide (3) for the target field (2)"},
        {"null number", qmtNullString, 1252, 0, 5, Variant(42), false, Padded(Ascii("42"), 5)},
        // Wide strings count bytes.
        {"wide blanks", qmtWideString, 0, 0, 8, Variant(u"abc   "), false,
         Padded({'a', 0, 'b', 0, 'c', 0}, 8)},
        {"wide long",
         qmtWideString,
         0,
         0,
         8,
         Variant(u"abcd"),
         false,
         {},
         u"Source string data is too wide (8) for the target field (6)"},
        {"wide cut", qmtWideString, 0, 0, 8, Variant(u"abcd"), true, Padded({'a', 0, 'b', 0, 'c', 0}, 8)},
        {"wide padded", qmtBlobWideMemo, 0, 3, 8, Variant(u"ab   "), false, Padded({'a', 0, 'b', 0}, 8)},
        {"wide surrogate cut", qmtWideString, 0, 0, 8, Variant(u"ab\U0001F600"), true,
         Padded({'a', 0, 'b', 0}, 8)},
        // Byte arrays.
        {"bytes long",
         qmtByteArray,
         0,
         0,
         2,
         Variant(Bytes{1, 2, 3}),
         false,
         {},
         u"Source string data is too wide (3) for the target field (2)"},
        {"bytes cut", qmtByteArray, 0, 0, 2, Variant(Bytes{1, 2, 3}), true, {1, 2}},
        {"bytes from text", qmtByteArray, 0, 0, 2, Variant(u"zz"), false, {0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Two forms of the message occur. The one with the source width belongs to text, bytes or
        // wide text measured without a code page. With a code page, or when only the converted
        // form is too long, the message gives the field's width alone.
        if (c.error)
        {
            Bytes buf(size_t(c.length));
            EXPECT_EQ(MessageOf<Exception>(
                          [&] {
                              VariantToFieldBufferFmt(Iso(), c.type, c.codePage, 0, c.pad, c.value,
                                                      buf.data(), c.length, c.truncate);
                          }),
                      c.error);
            continue;
        }
        // The units argument is 0 in these calls, so the limits come from the buffer length alone
        // and not from a declared size.
        EXPECT_EQ(Hex(WriteBuffer(c.type, c.codePage, 0, c.pad, c.value, c.length, c.truncate)),
                  Hex(c.native));
    }
}

// 8-bit text in ASCII is stored as its own bytes, with the same cuts and refusals as text that is
// converted.
TEST_F(NativeValues, AsciiEightBitTextIntoFixedFields)
{
    // The message without the source width, shared by the rows that give a code page and a length
    // of 5.
    const char16_t* tooWideA = u"Source string data is too wide for the target field (4)";
    struct Case
    {
        const char* name;
        TqmFieldType type;
        uint16_t codePage;
        // With pad 0 trailing blanks that fit are kept, so "ab  " is stored with its blanks. With
        // any other pad they are removed first, and "ab   " becomes a ShortString of length 2.
        int pad, length;
        std::string text;
        // As with UTF-16 text, a ShortString with a code page is refused even when this is true,
        // while a null string with a code page is cut to its first four characters.
        bool truncate;
        Bytes native;                    // when it is stored
        const char16_t* error = nullptr; // when it is refused
    } cases[] = {
        {"short fits", qmtShortString, 0, 0, 11, "abc", false, Padded({3, 'a', 'b', 'c'}, 11)},
        {"short empty", qmtShortString, 0, 0, 11, "", false, Padded({0}, 11)},
        {"short padded", qmtShortString, 0, 8, 11, "ab   ", false, Padded({2, 'a', 'b'}, 11)},
        {"short blanks kept", qmtShortString, 1252, 0, 11, "ab  ", false,
         Padded({4, 'a', 'b', ' ', ' '}, 11)},
        {"short long",
         qmtShortString,
         0,
         0,
         5,
         "abcdef",
         false,
         {},
         u"Source string data is too wide (6) for the target field (4)"},
        {"short long cut", qmtShortString, 0, 0, 5, "abcdef", true, {4, 'a', 'b', 'c', 'd'}},
        {"short cp long", qmtShortString, 1252, 0, 5, "abcdef", true, {}, tooWideA},
        {"short exact", qmtShortString, 1252, 0, 5, "abcd", false, {4, 'a', 'b', 'c', 'd'}},
        {"null fits", qmtNullString, 0, 0, 9, "abc", false, Padded(Ascii("abc"), 9)},
        {"null empty", qmtNullString, 1252, 0, 9, "", false, Padded({}, 9)},
        {"null blanks kept", qmtNullString, 0, 0, 9, "ab  ", false, Padded(Ascii("ab  "), 9)},
        {"null padded", qmtNullString, 1252, 3, 9, "ab    ", false, Padded(Ascii("ab"), 9)},
        {"null long",
         qmtNullString,
         0,
         0,
         5,
         "abcdefg",
         false,
         {},
         u"Source string data is too wide (7) for the target field (4)"},
        {"null long cut", qmtNullString, 0, 0, 5, "abcdefg", true, Padded(Ascii("abcd"), 5)},
        {"null cp long", qmtNullString, 1252, 0, 5, "abcdefg", false, {}, tooWideA},
        {"null cp long cut", qmtNullString, 1252, 0, 5, "abcdefg", true, Padded(Ascii("abcd"), 5)},
        {"memo exact", qmtBlobMemo, 0, 0, 5, "abcd", false, Padded(Ascii("abcd"), 5)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Variant value{c.text};
        // Stops the test if the variant holds another kind of text, since the cases would then
        // pass without using the 8-bit path at all.
        ASSERT_EQ(value.VarType(), varString);
        if (c.error)
        {
            Bytes buf(size_t(c.length));
            EXPECT_EQ(MessageOf<Exception>(
                          [&] {
                              VariantToFieldBufferFmt(Iso(), c.type, c.codePage, 0, c.pad, value, buf.data(),
                                                      c.length, c.truncate);
                          }),
                      c.error);
            continue;
        }
        Bytes native = c.native;
        native.resize(size_t(c.length), 0);
        EXPECT_EQ(Hex(WriteBuffer(c.type, c.codePage, 0, c.pad, value, c.length, c.truncate)), Hex(native));
        // The same text given in UTF-16 is stored alike where it fits.
        if (c.pad == 0 && c.text.find(' ') == std::string::npos && c.text.size() < size_t(c.length))
        {
            // Limited to unpadded rows without blanks whose text leaves room for the length byte
            // or terminator: "abcd" in 5 bytes is compared, "abcdef" is not.
            EXPECT_EQ(Hex(WriteBuffer(c.type, c.codePage, 0, c.pad, Variant(Utf8ToUtf16(c.text)), c.length,
                                      c.truncate)),
                      Hex(native));
        }
    }
}

// A byte outside ASCII anywhere in 8-bit text, in the first, a middle or the last eight bytes or after
// them, sends the whole text through the conversion, as its UTF-16 form is.
TEST_F(NativeValues, EightBitTextWithAnyOtherByteIsConverted)
{
    // 0x80 and 0xFF are the lowest and highest bytes outside ASCII, and 0xE9 lies between. The 20
    // positions cover two groups of eight and the four bytes after them, so a scan that works in
    // groups is tried in each group and in its remainder.
    for (const uint8_t other : {uint8_t(0x80), uint8_t(0xE9), uint8_t(0xFF)})
        for (size_t at = 0; at < 20; ++at)
        {
            SCOPED_TRACE(testing::Message() << "byte " << int(other) << " at " << at);
            std::string text(20, 'a');
            text[at] = char(other);
            const Variant value{text};
            // 24 bytes leave room for the 20 characters and the terminator, so truncation does not
            // affect the result.
            const Bytes stored = WriteBuffer(qmtNullString, 1252, 0, 0, value, 24, true);
            // The expected bytes come from writing the UTF-16 form of the same variant. The test
            // thus asks only that both forms agree, whatever the code page makes of the byte.
            EXPECT_EQ(Hex(stored),
                      Hex(WriteBuffer(qmtNullString, 1252, 0, 0, Variant(value.AsString()), 24, true)));
        }
}

// Eight-bit text read back: ASCII in a code page that keeps it as is, text with other bytes, and
// ASCII that a code page (UTF-7) reads otherwise, each as the conversion gives it.
TEST_F(NativeValues, EightBitTextReadsAsItsCodePageDecodesIt)
{
    struct Case
    {
        const char* name;
        TqmFieldType type;
        // 65000 is UTF-7, in which plain ASCII bytes can stand for other characters: in "+AOk-"
        // the letters are base64 for 00E9. A shortcut that copies ASCII unchanged must therefore
        // leave this page out.
        uint16_t codePage;
        // Pads on reading: "ab" with 6 gives "ab" and four blanks.
        int pad;
        Bytes native;
        std::u16string text;
    } cases[] = {
        {"ascii", qmtNullString, 1252, 0, Ascii("row-0000000000000042"), u"row-0000000000000042"},
        {"ascii in the default page", qmtNullString, 0, 0, Ascii("abc"), u"abc"},
        {"ascii padded", qmtNullString, 1252, 6, Ascii("ab"), u"ab    "},
        {"ascii short", qmtShortString, 1252, 0, {3, 'a', 'b', 'c'}, u"abc"},
        {"ascii up to the zero", qmtNullString, 1252, 0, {'a', 'b', 0, 'c'}, u"ab"},
        {"accented", qmtNullString, 1252, 0, {'c', 'a', 'f', 0xE9}, u"caf\u00E9"},
        {"utf-7", qmtNullString, 65000, 0, Ascii("a+AOk-b"), u"a\u00E9b"},
        {"utf-7 short", qmtShortString, 65000, 0, {5, '+', 'A', 'O', 'k', '-'}, u"\u00E9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes native = c.native;
        // Four zero bytes follow the text, as in a field longer than its value. They end a null
        // string, lie beyond the counted part of a ShortString, and must not appear in the result.
        native.resize(native.size() + 4, 0);
        const Variant v = Read(c.type, c.codePage, 0, c.pad, native);
        ASSERT_EQ(v.VarType(), varOleStr);
        EXPECT_EQ(v.AsString(), c.text);
    }
}

// The form of text on the parameter path, where the vector is exactly as long as the value needs.
// The vector b is reused throughout, so each call must also replace what the last one left.
TEST_F(NativeValues, TextParameters)
{
    Bytes b;
    // The character takes two bytes in page 932, 93 FA; the blank (20) is kept and a terminator
    // (00) ends the value.
    VariantToFieldBytesFmt(Iso(), qmtNullString, 932, 0, 0, Variant(u"\u65E5 "), b);
    EXPECT_EQ(Hex(b), "93FA2000");
    VariantToFieldBytesFmt(Iso(), qmtNullString, 932, 0, 3, Variant(u"\u65E5 "), b); // decimals trim blanks
    EXPECT_EQ(Hex(b), "93FA00");
    // An empty text is still one terminator byte, which keeps it distinct from Null, for which no
    // bytes are produced.
    VariantToFieldBytesFmt(Iso(), qmtBlobMemo, 0, 0, 0, Variant(u""), b);
    EXPECT_EQ(Hex(b), "00");
    // A ShortString parameter is its length byte and the text, with neither terminator nor
    // padding: 04 and four bytes.
    VariantToFieldBytesFmt(Iso(), qmtShortString, 1252, 0, 0, Variant(u"caf\u00E9"), b);
    EXPECT_EQ(Hex(b), "04636166E9");
    VariantToFieldBytesFmt(Iso(), qmtShortString, 0, 0, 0, Variant(u""), b);
    EXPECT_EQ(Hex(b), "00");
    // The length is kept in a single byte, so 255 characters are the most that a ShortString can
    // hold, whatever size the parameter has.
    EXPECT_EQ(MessageOf<Exception>(
                  [&] {
                      VariantToFieldBytesFmt(Iso(), qmtShortString, 0, 0, 0,
                                             Variant(std::u16string(256, u'x')), b);
                  }),
              u"Source string data is too wide (256) for the target field (255)");
    // The nonzero decimals remove the blank, which leaves one unit (61 00) and a two-byte
    // terminator.
    VariantToFieldBytesFmt(Iso(), qmtWideString, 0, 0, 1, Variant(u"a "), b);
    EXPECT_EQ(Hex(b), "61000000");
    // Text is not taken as a byte array. A parameter comes out empty, where the buffer path gives
    // a field of zeros.
    VariantToFieldBytesFmt(Iso(), qmtByteArray, 0, 0, 0, Variant(u"text"), b);
    EXPECT_TRUE(b.empty());
    // True is FF on this path but 01 in a field buffer. Reading gives True for both, as the round
    // trip test shows.
    VariantToFieldBytesFmt(Iso(), qmtBoolean, 0, 0, 0, Variant(true), b);
    EXPECT_EQ(Hex(b), "FF");
    VariantToFieldBytesFmt(Iso(), qmtBoolean, 0, 0, 0, Variant(false), b);
    EXPECT_EQ(Hex(b), "00");
}

// A character field takes exactly one character, measured in its native form, and refuses anything
// longer, shorter or out of range.
TEST_F(NativeValues, CharactersAreExactlyOne)
{
    const std::u16string invalid = u"Invalid char format (length must be exactly 1)";
    struct Case
    {
        TqmFieldType type;
        uint16_t codePage;
        // For qmtChar a number is the character code: 65 gives 41, and 300 is refused because it
        // does not fit a byte. A wide character field refuses the number 12.
        Variant value;
        const char* native; // nullptr: refused
    } cases[] = {
        {qmtChar, 0, Variant(65), "41"},
        {qmtChar, 0, Variant(std::string("z")), "7A"},
        {qmtChar, 0, Variant(u"ab"), nullptr},
        {qmtChar, 0, Variant(300), nullptr},
        {qmtChar, 0, Variant(u""), nullptr},
        {qmtChar, 932, Variant(u"\u65E5"), nullptr}, // two bytes in that code page
        {qmtChar, 1252, Variant(u"ab"), nullptr},
        {qmtWideChar, 0, Variant(u"\u65E5"), "E565"},
        {qmtWideChar, 0, Variant(u""), nullptr},
        {qmtWideChar, 0, Variant(12), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Show(c.value));
        const int length = c.type == qmtChar ? 1 : 2;
        if (c.native)
        {
            EXPECT_EQ(Hex(WriteBuffer(c.type, c.codePage, 0, 0, c.value, length)), c.native);
            continue;
        }
        // Caught here and not through MessageOf, which returns only the full message and would not
        // show the error code.
        try
        {
            WriteBuffer(c.type, c.codePage, 0, 0, c.value, length);
            ADD_FAILURE() << "accepted";
        }
        catch (const EqmBaseException& e)
        {
            EXPECT_EQ(e.ErrorString(), invalid);
            EXPECT_EQ(e.ErrorCode(), 0u);
        }
    }
}

// Dates and times given as text, which the two write paths read by different rules, followed by
// the special cases of zero and of fractions of a millisecond.
TEST_F(NativeValues, DatesAndTimes)
{
    const Bytes day = Le<int32_t>(DayOf(1999, 10, 15));
    // The buffer path reads text with the given format settings.
    EXPECT_EQ(Hex(WriteBuffer(qmtDate, 0, 0, 0, Variant(u"1999-10-15"), 4)), Hex(day));
    EXPECT_EQ(Hex(WriteBuffer(qmtDate, 0, 0, 0, Variant(std::string("1999-10-15")), 4)), Hex(day));
    // The text that was accepted above fails with the invariant settings, so it is the settings
    // passed in that decide on this path.
    EXPECT_THROW(WriteBuffer(qmtDate, 0, 0, 0, Variant(u"1999-10-15"), 4, false, InvariantFormatSettings()),
                 EConvertError);
    EXPECT_EQ(Hex(WriteBuffer(qmtDate, 0, 0, 0, Variant(u"10/15/1999"), 4, false, InvariantFormatSettings())),
              Hex(day));
    // 8 hours 30 minutes are 30600000 milliseconds, the unit in which a Time is stored.
    EXPECT_EQ(Hex(WriteBuffer(qmtTime, 0, 0, 0, Variant(u"08:30:00"), 4)), Hex(Le<int32_t>(30600000)));
    EXPECT_EQ(Hex(WriteBuffer(qmtDateTime, 0, 0, 0, Variant(u"1999-10-15 08:30:00"), 8)),
              Hex(Le<double>(double(DayOf(1999, 10, 15)) * MSecsPerDay + 30600000.0)));

    // The parameter path takes the SQL literal forms whatever the settings.
    Bytes b;
    // Uses the invariant settings on purpose: they refused this text on the buffer path, but here
    // it is read.
    VariantToFieldBytesFmt(InvariantFormatSettings(), qmtDate, 0, 0, 0, Variant(u"1999-10-15"), b);
    EXPECT_EQ(Hex(b), Hex(day));
    // The quotes of an SQL literal are accepted and the fraction counts as milliseconds: 30600000
    // + 250.
    VariantToFieldBytesFmt(Iso(), qmtTime, 0, 0, 0, Variant(u"'08:30:00.250'"), b);
    EXPECT_EQ(Hex(b), Hex(Le<int32_t>(30600250)));
    // The first day of year 1 is day 1 and not day 0, hence one full day of 86400000 milliseconds.
    VariantToFieldBytesFmt(Iso(), qmtDateTime, 0, 0, 0, Variant(u"0001-01-01 00:00:00"), b);
    EXPECT_EQ(Hex(b), Hex(Le<double>(86400000.0)));
    EXPECT_EQ(MessageOf<Exception>(
                  [&] { VariantToFieldBytesFmt(Iso(), qmtDate, 0, 0, 0, Variant(u"15/10/1999"), b); }),
              u"Invalid date format 15/10/1999");
    EXPECT_EQ(
        MessageOf<Exception>([&] { VariantToFieldBytesFmt(Iso(), qmtTime, 0, 0, 0, Variant(u"8:30"), b); }),
        u"Invalid time format 8:30");
    // Only a blank is accepted between date and time, so the form with a T is refused.
    EXPECT_EQ(
        MessageOf<Exception>(
            [&] { VariantToFieldBytesFmt(Iso(), qmtDateTime, 0, 0, 0, Variant(u"1999-10-15T08:30:00"), b); }),
        u"Invalid date/time format 1999-10-15T08:30:00");

    // Numeric zero is no timestamp; the date value zero (1899-12-30) is.
    const std::u16string zero = u"0 (zero) is not a valid timestamp";
    EXPECT_EQ(MessageOf<Exception>([] { WriteBuffer(qmtDateTime, 0, 0, 0, Variant(0), 8); }), zero);
    EXPECT_EQ(
        MessageOf<Exception>([&] { VariantToFieldBytesFmt(Iso(), qmtDateTime, 0, 0, 0, Variant(0.0), b); }),
        zero);
    // The same number zero, but typed as a date, is an ordinary day. The variant's type decides,
    // not its value.
    EXPECT_EQ(Hex(WriteBuffer(qmtDateTime, 0, 0, 0, Variant::FromDate(0), 8)),
              Hex(Le<double>(double(DateDelta) * MSecsPerDay)));
    // A stored DateTime with fractions of a millisecond reads rounded.
    uint16_t y, m, d, h, n, sec, ms;
    // 0.6 ms past the start of day 1 reads as 0001-01-01 with 1 ms; cutting the fraction would
    // give 0 ms. The date is then compared as a single number, 10101.
    DecodeDateTime(Read(qmtDateTime, 0, 0, 0, Le<double>(86400000.0 + 0.6)).VDate(), y, m, d, h, n, sec, ms);
    EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
    EXPECT_EQ(ms, 1);
}

// Number formats that depend on the settings or on a declared precision, then booleans from
// decimals, and GUIDs from malformed text.
TEST_F(NativeValues, FloatsDecimalsAndGuids)
{
    FormatSettings comma = InvariantFormatSettings();
    comma.DecimalSeparator = u',';
    EXPECT_EQ(Hex(WriteBuffer(qmtDouble, 0, 0, 0, Variant(u"1,25"), 8, false, comma)), Hex(Le<double>(1.25)));
    // With a comma as decimal separator, text with a point is an error and not read as some other
    // number.
    EXPECT_THROW(WriteBuffer(qmtDouble, 0, 0, 0, Variant(u"1.25"), 8, false, comma), EConvertError);
    EXPECT_EQ(Hex(WriteBuffer(qmtSingle, 0, 0, 0, Variant(Dec("2.5")), 4)), Hex(Le<float>(2.5f)));
    // 1e300 is a valid double but too large for a Single, so it is reported as overflow and not
    // stored as infinity.
    EXPECT_THROW(WriteBuffer(qmtSingle, 0, 0, 0, Variant(u"1e300"), 4), EOverflow);
    const ExtendedBytes e = ToExtended(-0.5L);
    EXPECT_EQ(Hex(WriteBuffer(qmtExtended, 0, 0, 0, Variant(Dec("-0.5")), 10)),
              Hex(Bytes(e.begin(), e.end())));

    // BCD fields: text with the settings, the declared precision enforced; a packed decimal directly.
    EXPECT_EQ(Hex(WriteBuffer(qmtBCD, 0, 5, 2, Variant(u"12,349"), 8, false, comma)),
              Hex(Le<int64_t>(123400)));
    // A packed decimal bypasses the declared precision: 12345.678 is stored as 123456780 although
    // five digits with two decimals allow at most 999.99.
    EXPECT_EQ(Hex(WriteBuffer(qmtBCD, 0, 5, 2, Variant(Dec("12345.678")), 8)), Hex(Le<int64_t>(123456780)));
    Bytes buf(8);
    try
    {
        // The integer 1001 does go through the precision check: precision 5 with scale 2 leaves
        // three digits before the point, so four are too many.
        VariantToFieldBufferFmt(Iso(), qmtBCD, 0, 5, 2, Variant(1001), buf.data(), 8, false);
        ADD_FAILURE();
    }
    catch (const EqmBcdOverflow& x)
    {
        EXPECT_EQ(x.ErrorCode(), 9985u);
    }
    // Precision 4 with scale 2 leaves two digits before the point, so 123.45 does not fit. The
    // text 12.345 below does, and its excess decimal is cut off.
    EXPECT_THROW(WriteBuffer(qmtFmtBCD, 0, 4, 2, Variant(123.45), 4), EqmBcdOverflow);
    EXPECT_EQ(Hex(WriteBuffer(qmtFmtBCD, 0, 4, 2, Variant(u"12.345"), 4)), "04021234");
    Bytes fmt;
    VariantToFieldBytesFmt(Iso(), qmtFmtBCD, 0, 4, 2, Variant(u"-1.5"), fmt);
    // Precision 4, then scale 2 with the sign bit 0x80, then the digits 0150 for 1.50.
    EXPECT_EQ(Hex(fmt), "04820150");
    VariantToFieldBytesFmt(Iso(), qmtBCD, 0, 5, 2, Variant(u"12.349"), fmt);
    EXPECT_EQ(Hex(fmt), Hex(Le<int64_t>(123400)));

    // Booleans from packed decimals: only a value above zero is True.
    EXPECT_EQ(Hex(WriteBuffer(qmtBoolean, 0, 0, 0, Variant(Dec("-1")), 1)), "00");
    // 0.5 counts as True although its integer part is 0, so the sign of the whole value is what
    // decides.
    EXPECT_EQ(Hex(WriteBuffer(qmtBoolean, 0, 0, 0, Variant(Dec("0.5")), 1)), "01");
    EXPECT_EQ(Hex(WriteBuffer(qmtBoolean, 0, 0, 0, Variant(u"True"), 1)), "01");

    EXPECT_EQ(MessageOf<EConvertError>([] { WriteBuffer(qmtGuid, 0, 0, 0, Variant(u"xyz"), 16); }),
              u"'xyz' \u306F\u6B63\u3057\u3044 GUID \u3067\u306F\u3042\u308A\u307E\u305B\u3093");
    Bytes g;
    EXPECT_THROW(VariantToFieldBytesFmt(Iso(), qmtGuid, 0, 0, 0, Variant(u"{}"), g), EConvertError);
}

// Calls with types, lengths and code pages that cannot work, and reads of incomplete buffers.
// Misuse by the caller is an assertion, while a code page that the system cannot convert raises an
// EqmBaseException.
TEST_F(NativeValues, FailuresOfTypesBuffersAndCodePages)
{
    Bytes buf(16);
    Variant v;
    for (int t : {int(qmtInterval), 31, 40})
    {
        EXPECT_THROW(VariantFromFieldBuffer(TqmFieldType(t), 0, 0, 0, buf.data(), 8, v), EAssertionFailed)
            << t;
        EXPECT_THROW(
            VariantToFieldBufferFmt(Iso(), TqmFieldType(t), 0, 0, 0, Variant(1), buf.data(), 8, false),
            EAssertionFailed)
            << t;
        // Starts with one byte, so finding it empty below shows that the output is cleared before
        // the type is refused.
        Bytes out{9};
        EXPECT_THROW(VariantToFieldBytesFmt(Iso(), TqmFieldType(t), 0, 0, 0, Variant(1), out),
                     EAssertionFailed)
            << t;
        EXPECT_TRUE(out.empty());
    }
    // Neither BLOB type can be written through a field buffer.
    for (TqmFieldType t : {qmtBlob, qmtBlobGraphic})
        EXPECT_THROW(VariantToFieldBufferFmt(Iso(), t, 0, 0, 0, Variant(Bytes{1}), buf.data(), 8, false),
                     EAssertionFailed);
    Bytes kept{7, 7};
    // On the parameter path the two BLOB types differ: qmtBlob returns quietly and leaves the
    // vector as it was, whereas qmtBlobGraphic raises an assertion.
    VariantToFieldBytesFmt(Iso(), qmtBlob, 0, 0, 0, Variant(Bytes{1}), kept);
    EXPECT_EQ(Hex(kept), "0707");
    EXPECT_THROW(VariantToFieldBytesFmt(Iso(), qmtBlobGraphic, 0, 0, 0, Variant(Bytes{1}), kept),
                 EAssertionFailed);

    // BLOB contents read as byte arrays; the flag bit above the type is ignored.
    VariantFromFieldBuffer(qmtBlob, 0, 0, 0, buf.data(), 3, v);
    EXPECT_EQ(v.VarType(), varByteArray);
    VariantFromFieldBuffer(TqmFieldType(qmtInt8 | 0x80), 0, 0, 0, buf.data(), 1, v);
    EXPECT_EQ(v.VarType(), varShortInt);

    // A buffer shorter than the type's native size is a caller's bug, refused before any access.
    EXPECT_THROW(VariantFromFieldBuffer(qmtInt64, 0, 0, 0, buf.data(), 4, v), EAssertionFailed);
    // The text "{}" is not a valid GUID either, yet the assertion comes and not a conversion
    // error: the length of 8, short of the 16 needed, is tested first.
    EXPECT_THROW(VariantToFieldBufferFmt(Iso(), qmtGuid, 0, 0, 0, Variant(u"{}"), buf.data(), 8, false),
                 EAssertionFailed);
    // With length 0 there is no room even for the length byte, so an empty text is refused too.
    EXPECT_THROW(VariantToFieldBufferFmt(Iso(), qmtShortString, 0, 0, 0, Variant(u""), buf.data(), 0, false),
                 EAssertionFailed);
    // Texts are read within the length even without a terminator or with a length byte beyond it.
    const Bytes unterminated = Ascii("abcd");
    EXPECT_TRUE(Read(qmtNullString, 1252, 0, 0, unterminated) == Variant(u"abcd"));
    // The length byte claims 200 characters but only two bytes follow, so the text ends with the
    // buffer.
    EXPECT_TRUE(Read(qmtShortString, 1252, 0, 0, {200, 'a', 'b'}) == Variant(u"ab"));
    // The third byte is half of a wide unit and is left out. Completed with 0x30, as in the next
    // line, it becomes the unit 3062.
    EXPECT_TRUE(Read(qmtWideString, 0, 0, 0, {'a', 0, 'b'}) == Variant(u"a"));
    EXPECT_TRUE(Read(qmtWideString, 0, 0, 0, {'a', 0, 'b', 0x30}) == Variant(u"a\u3062"));
    // Stops at the first zero unit, then pads to the width.
    EXPECT_TRUE(Read(qmtBlobWideMemo, 0, 0, 4, {'a', 0, 0, 0, 'b', 0}) == Variant(u"a   "));
    // The WideString reader of the field proxies reads the same way, as a text even when empty.
    struct WideCase
    {
        Bytes Buffer;
        // Smallest width of the result: shorter text is filled up with blanks, and longer text is
        // not cut.
        int Pad;
        std::u16string Text;
    };
    // Covers an odd byte count, a zero unit in the middle and at the start, a pad smaller than the
    // text ("ab" with 1 stays "ab"), and an empty buffer that gives just the two blanks of its
    // pad.
    const WideCase wides[] = {{{'a', 0, 'b'}, 0, u"a"},
                              {{'a', 0, 'b', 0x30}, 0, u"a\u3062"},
                              {{'a', 0, 0, 0, 'b', 0}, 4, u"a   "},
                              {{'a', 0, 'b', 0}, 1, u"ab"},
                              {{0, 0, 'b', 0}, 0, u""},
                              {{}, 2, u"  "}};
    for (const WideCase& c : wides)
    {
        const Variant text = VariantFromWideField(c.Buffer.data(), int(c.Buffer.size()), c.Pad);
        // An empty result must still be a text and not Null or an unassigned variant.
        EXPECT_EQ(text.VarType(), varOleStr);
        EXPECT_EQ(Utf16ToUtf8(text.VOleStr()), Utf16ToUtf8(c.Text));
    }
    // A null pointer with a nonzero length is refused before anything is read.
    EXPECT_THROW(VariantFromWideField(nullptr, 2, 0), EAssertionFailed);
    // Precision 2, scale 1 and a single byte with the digits 12: the value 1.2 is read from three
    // bytes, with no need for a full-size buffer.
    const Bytes shortBcd{2, 1, 0x12};
    EXPECT_EQ(Show(Read(qmtFmtBCD, 0, 0, 0, shortBcd)), "1.2");

    // A code page the platform cannot convert is a system error naming the routine and pass.
    try
    {
        Read(qmtNullString, 12345, 0, 0, Ascii("ab"));
        ADD_FAILURE();
    }
    catch (const EqmBaseException& e)
    {
        // Only part of the message is compared, as the rest is not the concern of this test. The
        // routine and pass named in it tell which conversion failed.
        EXPECT_NE(e.Message().find(u"VariantFromNullStringPtr/MultiByteToWideChar/1"), std::u16string::npos)
            << Utf16ToUtf8(e.Message());
    }
    try
    {
        // Writing fails under another name than reading, and the ShortString parameter below under
        // a third, so a report can be traced to its path.
        WriteBuffer(qmtNullString, 12345, 0, 0, Variant(u"ab"), 8);
        ADD_FAILURE();
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_NE(e.Message().find(u"NullStringToBuffer/WideCharToMultiByte"), std::u16string::npos);
    }
    try
    {
        Bytes out;
        VariantToFieldBytesFmt(Iso(), qmtShortString, 12345, 0, 0, Variant(u"ab"), out);
        ADD_FAILURE();
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_NE(e.Message().find(u"ShortStringToBuffer/WideCharToMultiByte/1"), std::u16string::npos);
    }
}

// Uses the forms that take no format settings, and the conversion of raw bytes to a string.
TEST_F(NativeValues, ThreadLocaleAndByteStrings)
{
    // The plain forms use the calling thread's locale: ja-JP dates read year first with "/".
    Bytes buf(4);
    // This only passes while the thread's locale reads dates as year, month, day with slashes; the
    // settings from Iso play no part.
    VariantToFieldBuffer(qmtDate, 0, 0, 0, Variant(u"1999/10/15"), buf.data(), 4);
    EXPECT_EQ(Hex(buf), Hex(Le<int32_t>(DayOf(1999, 10, 15))));
    Bytes b;
    // -2 as a 16-bit integer is FFFE, stored low byte first.
    VariantToFieldBytes(qmtInt16, 0, 0, 0, Variant(-2), b);
    EXPECT_EQ(Hex(b), "FEFF");

    // Each byte becomes one UTF-16 unit of the same value, including zero and FF, without any code
    // page. The expected string needs its explicit length of 3, since it would otherwise end at
    // the zero.
    EXPECT_EQ(VariantBytesToString(Variant(Bytes{0x41, 0x00, 0xFF})), std::u16string(u"A\0\u00FF", 3));
    EXPECT_EQ(VariantBytesToString(Variant(Bytes{})), u"");
}
