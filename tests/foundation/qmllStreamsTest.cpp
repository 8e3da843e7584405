/*
 * Checks the tagged binary format that TqmWriter produces and TqmReader takes apart, together with
 * the memory and string streams that carry it. Writer tests pass a lambda through Encode and
 * compare the complete byte sequence. Reader tests put encoded or handmade bytes into a TReading,
 * and many append one more value that must read back correctly, which shows that the reader
 * stopped exactly where the tested value ends. Values carry no index or name, so reads have to
 * follow the order of the writes. Expected payloads are copied from host memory and therefore rely
 * on a little-endian machine.
 */
#include "foundation/qmllStreams.h"

#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace qm
{

namespace
{

using Bytes = std::vector<uint8_t>;

// The bytes a writer produces.
Bytes Encode(const std::function<void(TqmWriter&)>& aWrite)
{
    // Declared outside the inner block so that it outlives the writer, which works on it until its
    // destructor has run.
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aWrite(writer);
        // An exception from aWrite skips this flush and leaves through the writer's destructor.
        // Tests of refused values depend on it reaching them unchanged.
        writer.FlushBuffer();
    }
    // Memory() is null for a stream that has been cleared. With a size of 0 the range from p to p
    // + 0 is still valid and gives an empty result.
    auto* p = static_cast<const uint8_t*>(stream.Memory());
    return Bytes(p, p + stream.Size());
}

// A reader over a copy of the given bytes, with its stream.
struct TReading
{
    // Initialisation follows the order of the fields, not of this list: Data must own the bytes
    // before Stream points into them, and Stream must exist before Reader is attached to it.
    // Destruction runs the other way round, so the reader goes first. Reordering the fields would
    // break both. Empty input is passed as a null pointer with size 0.
    explicit TReading(Bytes aBytes)
        : Data(std::move(aBytes)), Stream(Data.empty() ? nullptr : Data.data(), int64_t(Data.size())),
          Reader(Stream)
    {
    }
    // Stream works directly on this vector's memory, so the vector must not be resized or
    // reassigned while the reader is in use.
    Bytes Data;
    TqmStaticMemoryStream Stream;
    TqmReader Reader;
};

// Joins the parts in order, so that an expected encoding can be spelled as tag, length and
// payload. Concat({{vaInt16}, LE<int16_t>(128)}) gives the tag followed by 80 00.
Bytes Concat(std::initializer_list<Bytes> aParts)
{
    Bytes r;
    for (const Bytes& p : aParts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

Bytes Repeat(uint8_t aByte, size_t aCount)
{
    // The parentheses select the constructor that takes a count and a value. Braces would treat
    // the two arguments as two elements.
    return Bytes(aCount, aByte);
}

// Copies the value as it lies in memory. The type decides how many bytes come out, so callers name
// it where a plain literal would have the wrong width: LE<int16_t>(-129) gives the two bytes 7F
// FF, whereas LE(-129) would give four.
template <class T> Bytes LE(T aValue)
{
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &aValue, sizeof(T));
    return b;
}

// Compares the message as well as the class, because EReadError is also what truncated data
// raises. An exception of another class is not caught here and fails the calling test.
void ExpectInvalidValue(const std::function<void()>& aRead)
{
    try
    {
        aRead();
        // Reached only when aRead returned normally. The failure is recorded without throwing, so
        // the caller can still check that the value was consumed.
        ADD_FAILURE() << "no EReadError";
    }
    catch (const EReadError& e)
    {
        EXPECT_EQ(e.Message(), u"プロパティ値が無効です");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Writer: the tag each value gets

TEST(qmllStreams, IntegersTakeTheSmallestTag)
{
    // The cases stand in pairs on both sides of each signed limit: 127 still fits vaInt8 and 128
    // needs vaInt16, while on the negative side -128 fits and -129 does not. The same pattern
    // repeats at 16 and 32 bits.
    struct Case
    {
        int64_t Value;
        Bytes Expected;
    };
    // The payload width follows from the tag. 32768 is one too large for a signed 16-bit value, so
    // it becomes vaInt32 with the bytes 00 80 00 00.
    const Case cases[] = {
        {0, {vaInt8, 0}},
        {127, {vaInt8, 0x7F}},
        {-128, {vaInt8, 0x80}},
        {128, Concat({{vaInt16}, LE<int16_t>(128)})},
        {-129, Concat({{vaInt16}, LE<int16_t>(-129)})},
        {32767, Concat({{vaInt16}, LE<int16_t>(32767)})},
        {-32768, Concat({{vaInt16}, LE<int16_t>(-32768)})},
        {32768, Concat({{vaInt32}, LE<int32_t>(32768)})},
        {-32769, Concat({{vaInt32}, LE<int32_t>(-32769)})},
        {2147483647, Concat({{vaInt32}, LE<int32_t>(2147483647)})},
        {-2147483647 - 1, Concat({{vaInt32}, LE<int32_t>(-2147483647 - 1)})},
        {2147483648LL, Concat({{vaInt64}, LE<int64_t>(2147483648LL)})},
        {-2147483649LL, Concat({{vaInt64}, LE<int64_t>(-2147483649LL)})},
        {std::numeric_limits<int64_t>::max(), Concat({{vaInt64}, LE(std::numeric_limits<int64_t>::max())})},
        {std::numeric_limits<int64_t>::min(), Concat({{vaInt64}, LE(std::numeric_limits<int64_t>::min())})},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Encode([&](TqmWriter& w) { w.WriteInteger(c.Value); }), c.Expected) << c.Value;
        // An int32_t argument must give the same bytes as the int64_t one. The range check keeps
        // the cast from changing the value.
        if (c.Value >= INT32_MIN && c.Value <= INT32_MAX)
        {
            EXPECT_EQ(Encode([&](TqmWriter& w) { w.WriteInteger(int32_t(c.Value)); }), c.Expected) << c.Value;
        }
    }
}

// The rule checked here: pure ASCII goes out as vaString with a one-byte length, or as vaLString
// with a 32-bit length once it is longer than 255. Other text becomes vaUTF8String only if its
// UTF-8 form is shorter than two bytes per UTF-16 unit, and vaWString otherwise. Empty text and
// text without a UTF-8 form are also written as vaWString.
TEST(qmllStreams, StringsTakeTheTagOfTheirShortestForm)
{
    std::u16string ascii300(300, u'a');
    std::string ascii300u8(300, 'a');
    std::u16string latin = u"Caf\u00E9 au lait";
    std::string latinU8 = Utf16ToUtf8(latin);
    std::u16string japanese = u"\u60C5\u5831\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3";
    // The literal is split because a hexadecimal escape takes in every hex digit that follows.
    // Written in one piece, c and d would become part of the escape.
    std::u16string lone = u"ab\xD800"
                          u"cd"; // an unpaired surrogate has no UTF-8 form
    // Builds the expected vaWString form. The length counts UTF-16 units, not bytes, so the
    // payload is twice as long as the stored number.
    auto wide = [](std::u16string_view s)
    {
        Bytes b = Concat({{vaWString}, LE<int32_t>(int32_t(s.size()))});
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        b.insert(b.end(), p, p + s.size() * 2);
        return b;
    };
    struct Case
    {
        const char* What;
        std::u16string Value;
        Bytes Expected;
    };
    // The Latin text has 12 units and 13 UTF-8 bytes; 13 is less than 24, so UTF-8 wins. The
    // Japanese text has 8 units and 24 UTF-8 bytes; 24 is not less than 16, so it stays wide.
    const Case cases[] = {
        {"empty", u"", wide(u"")},
        {"ascii", u"abc", {vaString, 3, 'a', 'b', 'c'}},
        {"255 ascii", std::u16string(255, u'x'), Concat({{vaString, 255}, Repeat('x', 255)})},
        {"256 ascii", std::u16string(256, u'x'), Concat({{vaLString}, LE<int32_t>(256), Repeat('x', 256)})},
        {"300 ascii", ascii300,
         Concat({{vaLString}, LE<int32_t>(300), Bytes(ascii300u8.begin(), ascii300u8.end())})},
        {"latin", latin,
         Concat(
             {{vaUTF8String}, LE<int32_t>(int32_t(latinU8.size())), Bytes(latinU8.begin(), latinU8.end())})},
        {"japanese", japanese, wide(japanese)},
        {"one latin letter", u"\u00E9", wide(u"\u00E9")}, // two UTF-8 bytes are not fewer than 2 * 1
        {"lone surrogate", lone, wide(lone)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode([&](TqmWriter& w) { w.WriteString(c.Value); }), c.Expected) << c.What;

    // A single character is encoded like a string of length one and has no tag of its own.
    EXPECT_EQ(Encode([](TqmWriter& w) { w.WriteChar(u'z'); }), (Bytes{vaString, 1, 'z'}));
    // WriteWideString_ skips the search for a shorter form, so even ASCII text keeps two bytes per
    // character.
    EXPECT_EQ(Encode([](TqmWriter& w) { w.WriteWideString_(u"ab"); }), wide(u"ab"));
}

TEST(qmllStreams, FixedTagsAndPayloads)
{
    // The fields are chosen so that their little-endian memory image counts from 1 to 16. The
    // expected payload of the guid case is that image, not the order in which the digits are
    // usually printed.
    TGUID guid{0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};
    struct Case
    {
        const char* What;
        std::function<void(TqmWriter&)> Write;
        Bytes Expected;
    };
    // WriteIdent matches the words true, false, null and nil without regard to case and writes a
    // bare tag for them. The extended value takes ten bytes with no padding: for 1.0 an 8-byte
    // mantissa with only its top bit set, then the exponent 3FFF. Currency is stored as the raw
    // scaled integer that was passed in.
    const Case cases[] = {
        {"true", [](TqmWriter& w) { w.WriteBoolean(true); }, {vaTrue}},
        {"false", [](TqmWriter& w) { w.WriteBoolean(false); }, {vaFalse}},
        {"ident TRUE", [](TqmWriter& w) { w.WriteIdent(u"TRUE"); }, {vaTrue}},
        {"ident false", [](TqmWriter& w) { w.WriteIdent(u"false"); }, {vaFalse}},
        {"ident NULL", [](TqmWriter& w) { w.WriteIdent(u"NULL"); }, {vaNull}},
        {"ident Nil", [](TqmWriter& w) { w.WriteIdent(u"Nil"); }, {vaNil}},
        {"ident", [](TqmWriter& w) { w.WriteIdent(u"EDV"); }, {vaIdent, 3, 'E', 'D', 'V'}},
        {"float 1",
         [](TqmWriter& w) { w.WriteFloat(1.0L); },
         {vaExtended, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {"single", [](TqmWriter& w) { w.WriteSingle(1.5f); }, Concat({{vaSingle}, LE(1.5f)})},
        {"double", [](TqmWriter& w) { w.WriteDouble(-2.25); }, Concat({{vaDouble}, LE(-2.25)})},
        {"currency", [](TqmWriter& w) { w.WriteCurrency(12345); },
         Concat({{vaCurrency}, LE<int64_t>(12345)})},
        {"date", [](TqmWriter& w) { w.WriteDate(45000.5); }, Concat({{vaDate}, LE(45000.5)})},
        {"list",
         [](TqmWriter& w)
         {
             w.WriteListBegin();
             w.WriteListEnd();
         },
         {vaList, vaNull}},
        {"ansi 255", [](TqmWriter& w) { w.WriteAnsiString(std::string(255, 'q')); },
         Concat({{vaString, 255}, Repeat('q', 255)})},
        {"ansi 256", [](TqmWriter& w) { w.WriteAnsiString(std::string(256, 'q')); },
         Concat({{vaLString}, LE<int32_t>(256), Repeat('q', 256)})},
        {"ansi bytes", [](TqmWriter& w) { w.WriteAnsiString("\x82\xa0"); }, {vaString, 2, 0x82, 0xA0}},
        {"ansi char", [](TqmWriter& w) { w.WriteAnsiChar('k'); }, {vaString, 1, 'k'}},
        {"binary", [](TqmWriter& w) { w.WriteBinary("xyz", 3); },
         Concat({{vaBinary}, LE<int32_t>(3), {'x', 'y', 'z'}})},
        {"no bytes", [](TqmWriter& w) { w.WriteBytes({}); }, Concat({{vaBinary}, LE<int32_t>(0)})},
        {"guid", [&](TqmWriter& w) { w.WriteGuid(guid); },
         Concat({{vaBinary}, LE<int32_t>(16), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode(c.Write), c.Expected) << c.What;

    // Identifiers hold at most 255 UTF-8 bytes.
    EXPECT_EQ(Encode([](TqmWriter& w) { w.WriteIdent(std::u16string(255, u'i')); }).size(), 257u);
    // The length of an identifier is a single byte and there is no longer form to fall back on as
    // there is for strings, so 256 bytes must throw. The largest one takes 1 tag byte, 1 length
    // byte and 255 characters, which makes 257.
    EXPECT_THROW(Encode([](TqmWriter& w) { w.WriteIdent(std::u16string(256, u'i')); }), EWriteError);
}

// A string list is written as vaList, then one complete string value per line, then vaNull. No
// count is stored, so a reader finds the end only by meeting the closing tag.
TEST(qmllStreams, StringListsAsLists)
{
    TStringList lines;
    lines.Add(u"ab");
    lines.Add(u"\u3042");
    // Each line picks its own tag. The second is one UTF-16 unit but three UTF-8 bytes, so it goes
    // out wide as 42 30.
    EXPECT_EQ(Encode([&](TqmWriter& w) { w.WriteStrings(lines); }),
              Concat({{vaList, vaString, 2, 'a', 'b', vaWString}, LE<int32_t>(1), {0x42, 0x30}, {vaNull}}));
    // The same lines with the wide form forced, so the ASCII line also takes two bytes per
    // character.
    EXPECT_EQ(Encode([&](TqmWriter& w) { w.WriteWideStrings(lines); }), Concat({{vaList, vaWString},
                                                                                LE<int32_t>(2),
                                                                                {'a', 0, 'b', 0},
                                                                                {vaWString},
                                                                                LE<int32_t>(1),
                                                                                {0x42, 0x30},
                                                                                {vaNull}}));
    // In the system code page (932 unless configured otherwise): あ is 82 A0.
    if (SystemAnsiCodePage() == 932)
    {
        EXPECT_EQ(Encode([&](TqmWriter& w) { w.WriteAnsiStrings(lines); }),
                  (Bytes{vaList, vaString, 2, 'a', 'b', vaString, 2, 0x82, 0xA0, vaNull}));
    }

    TStringList back;
    // The old entry must be gone after ReadStrings, which replaces the contents of the list and
    // does not append to them.
    back.Add(u"old");
    TReading r(Encode([&](TqmWriter& w) { w.WriteStrings(lines); }));
    r.Reader.ReadStrings(back);
    EXPECT_EQ(back.Text(), lines.Text());
}

// An integer is tagged by its value and not by the type the variant holds: an int64_t of 7 shrinks
// to vaInt8, while a uint8_t of 200 grows to vaInt16 because the tags are signed. Floating-point
// types do follow the variant: single keeps vaSingle, double goes out as vaExtended.
TEST(qmllStreams, VariantsByType)
{
    struct Case
    {
        const char* What;
        Variant Value;
        Bytes Expected;
    };
    const Case cases[] = {
        {"empty", Variant(), {vaNil}},
        {"null", Variant::Null(), {vaNull}},
        {"shortint", Variant(int8_t(-5)), {vaInt8, 0xFB}},
        {"byte", Variant(uint8_t(200)), Concat({{vaInt16}, LE<int16_t>(200)})},
        {"word", Variant(uint16_t(65535)), Concat({{vaInt32}, LE<int32_t>(65535)})},
        {"longword", Variant(4294967295u), Concat({{vaInt64}, LE<int64_t>(4294967295LL)})},
        {"int64", Variant(int64_t(7)), {vaInt8, 7}},
        {"uint64", Variant(uint64_t(1) << 40), Concat({{vaInt64}, LE<int64_t>(int64_t(1) << 40)})},
        {"single", Variant(0.5f), Concat({{vaSingle}, LE(0.5f)})},
        {"double", Variant(1.0), {vaExtended, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {"currency", Variant::FromCurrency(25000), Concat({{vaCurrency}, LE<int64_t>(25000)})},
        {"date", Variant::FromDate(2.0), Concat({{vaDate}, LE(2.0)})},
        {"boolean", Variant(true), {vaTrue}},
        {"string", Variant(u"hi"), {vaString, 2, 'h', 'i'}},
        {"ansi string", Variant(std::string("ok")), {vaString, 2, 'o', 'k'}},
    };
    for (const Case& c : cases)
    {
        Bytes encoded = Encode([&](TqmWriter& w) { w.WriteVariant(c.Value); });
        EXPECT_EQ(encoded, c.Expected) << c.What;
        // Read back: the same value (integers may come back in another width, double from single).
        TReading r(encoded);
        Variant back = r.Reader.ReadVariant();
        // Empty and null hold no value to compare, so their type is checked. They have separate
        // tags and must not turn into each other.
        if (c.Value.IsEmptyOrNull())
        {
            EXPECT_EQ(back.VarType(), c.Value.VarType()) << c.What;
        }
        else
        {
            EXPECT_EQ(VarCompareValue(back, c.Value), vrEqual) << c.What;
        }
    }

    // Every integer width at its limits.
    struct Limit
    {
        Variant Value;
        TValueType Tag;
    };
    // Unsigned types need the next wider tag at their upper limit: 255 takes vaInt16, 65535 takes
    // vaInt32 and UINT32_MAX takes vaInt64. For uint64_t the highest value that can still be
    // written is INT64_MAX.
    const Limit limits[] = {
        {Variant(int8_t(-128)), vaInt8},         {Variant(int8_t(127)), vaInt8},
        {Variant(uint8_t(0)), vaInt8},           {Variant(uint8_t(255)), vaInt16},
        {Variant(int16_t(-32768)), vaInt16},     {Variant(int16_t(32767)), vaInt16},
        {Variant(uint16_t(65535)), vaInt32},     {Variant(INT32_MIN), vaInt32},
        {Variant(INT32_MAX), vaInt32},           {Variant(uint32_t(UINT32_MAX)), vaInt64},
        {Variant(int64_t(INT64_MIN)), vaInt64},  {Variant(int64_t(INT64_MAX)), vaInt64},
        {Variant(uint64_t(INT64_MAX)), vaInt64},
    };
    for (const Limit& l : limits)
    {
        Bytes encoded = Encode([&](TqmWriter& w) { w.WriteVariant(l.Value); });
        EXPECT_EQ(encoded[0], l.Tag) << Utf16ToUtf8(l.Value.AsString());
        TReading r(encoded);
        // Comparing as text leaves out the type, which may differ after reading, and still catches
        // a lost sign or a cut-off digit.
        EXPECT_EQ(r.Reader.ReadVariant().AsString(), l.Value.AsString());
    }

    // For variants that have no encoding. Encode does not return in these cases, so whatever was
    // already buffered is dropped along with its local stream.
    auto expectWriteError = [](const Variant& v)
    {
        try
        {
            Encode([&](TqmWriter& w) { w.WriteVariant(v); });
            ADD_FAILURE() << "no EWriteError";
        }
        catch (const EWriteError& e)
        {
            EXPECT_EQ(e.Message(), u"ストリームへの書き込みエラー");
        }
    };
    // WriteVariant refuses a byte array even though WriteBytes can write the same bytes under
    // vaBinary.
    expectWriteError(Variant(Bytes{1, 2}));
    expectWriteError(Variant::FromArray({Variant(1), Variant(2)}));
    expectWriteError(Variant(std::numeric_limits<uint64_t>::max())); // no 64-bit signed form
}

// ---------------------------------------------------------------------------------------------------
// Reader: round trips and the acceptance table

TEST(qmllStreams, RoundTripOverEveryTag)
{
    TGUID guid = NewGuid();
    // One third has no exact binary form. Where long double is wider than double, a detour through
    // double would change its last bits and the exact comparison below would notice.
    long double extended = 1.0L / 3.0L;
    Bytes blob = {0, 1, 2, 250};
    std::u16string japanese = u"\u60C5\u5831";
    std::u16string latin = u"na\u00EFve text";
    std::u16string longAscii(1000, u'L');
    // An unpaired low surrogate. The x is not a hex digit, so it ends the escape by itself and the
    // literal needs no split.
    std::u16string lone = u"\xDC00x";
    Bytes encoded = Encode(
        [&](TqmWriter& w)
        {
            // The last three values need vaInt64. They have to be read with ReadInt64 below,
            // because ReadInteger refuses that tag.
            for (int64_t v :
                 {int64_t(0), int64_t(-128), int64_t(127), int64_t(-32768), int64_t(32767),
                  int64_t(INT32_MIN), int64_t(INT32_MAX), int64_t(INT32_MAX) + 1, INT64_MIN, INT64_MAX})
                w.WriteInteger(v);
            w.WriteBoolean(true);
            w.WriteBoolean(false);
            for (const std::u16string& s : {std::u16string(), std::u16string(u"abc"), latin, japanese,
                                            longAscii, lone, std::u16string(u"\\~")})
                w.WriteString(s);
            w.WriteChar(u'\u3042');
            w.WriteIdent(u"Ident_1");
            w.WriteIdent(u"nil");
            w.WriteFloat(extended);
            w.WriteSingle(-0.25f);
            // The smallest positive double; any rounding or flushing to zero on the way would lose
            // it completely.
            w.WriteDouble(std::numeric_limits<double>::denorm_min());
            w.WriteCurrency(-922337203685477LL);
            w.WriteDate(-1.25);
            w.WriteListBegin();
            w.WriteAnsiString(std::string(300, 'z'));
            w.WriteWideString_(u"w");
            w.WriteListEnd();
            w.WriteBinary("\x01\x02", 2);
            w.WriteBytes(blob);
            w.WriteGuid(guid);
            w.WriteVariant(Variant(int16_t(-300)));
            w.WriteVariant(Variant(3.5));
            w.WriteVariant(Variant::FromCurrency(15));
            w.WriteVariant(Variant(u"v"));
            w.WriteVariant(Variant());
            w.WriteVariant(Variant::Null());
            w.WriteVariant(Variant(false));
            w.WriteVariant(Variant::FromDate(100.75));
            w.WriteVariant(Variant(int64_t(1) << 50));
        });
    TReading r(encoded);
    TqmReader& rd = r.Reader;
    for (int64_t v : {int64_t(0), int64_t(-128), int64_t(127), int64_t(-32768), int64_t(32767),
                      int64_t(INT32_MIN), int64_t(INT32_MAX)})
        EXPECT_EQ(rd.ReadInteger(), v);
    EXPECT_EQ(rd.ReadInt64(), int64_t(INT32_MAX) + 1);
    EXPECT_EQ(rd.ReadInt64(), INT64_MIN);
    EXPECT_EQ(rd.ReadInt64(), INT64_MAX);
    EXPECT_TRUE(rd.ReadBoolean());
    EXPECT_FALSE(rd.ReadBoolean());
    for (const std::u16string& s :
         {std::u16string(), std::u16string(u"abc"), latin, japanese, longAscii, lone, std::u16string(u"\\~")})
        EXPECT_EQ(rd.ReadString(), s);
    EXPECT_EQ(rd.ReadChar(), u'\u3042');
    EXPECT_EQ(rd.ReadIdent(), u"Ident_1");
    EXPECT_EQ(rd.ReadIdent(), u"nil");
    EXPECT_EQ(rd.ReadFloat(), extended);
    EXPECT_EQ(rd.ReadSingle(), -0.25f);
    EXPECT_EQ(rd.ReadDouble(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(rd.ReadCurrency(), -922337203685477LL);
    EXPECT_EQ(rd.ReadDate(), -1.25);
    rd.ReadListBegin();
    // EndOfList only looks at the next tag. The closing vaNull stays in place after it returns
    // true, and ReadListEnd must still consume it.
    EXPECT_FALSE(rd.EndOfList());
    // Written as an ANSI string of 300 bytes. ReadString takes each of the four string tags, so
    // the reading side need not know which method wrote the text.
    EXPECT_EQ(rd.ReadString(), std::u16string(300, u'z'));
    EXPECT_EQ(rd.ReadWideString_(), u"w");
    EXPECT_TRUE(rd.EndOfList());
    rd.ReadListEnd();
    char two[2];
    rd.ReadBinary(two, 2);
    EXPECT_EQ(std::memcmp(two, "\x01\x02", 2), 0);
    EXPECT_EQ(rd.ReadBytes(), blob);
    EXPECT_EQ(rd.ReadGuid(), guid);
    // The type of the variant comes from the tag that was stored: vaInt16 gives varSmallint, and
    // the double written as vaExtended comes back as varDouble.
    Variant v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varSmallint);
    EXPECT_EQ(v.VSmallint(), -300);
    v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varDouble);
    EXPECT_EQ(v.VDouble(), 3.5);
    v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varCurrency);
    EXPECT_EQ(v.VCurrency(), 15);
    v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varOleStr);
    EXPECT_EQ(v.VOleStr(), u"v");
    EXPECT_TRUE(rd.ReadVariant().IsEmpty());
    EXPECT_TRUE(rd.ReadVariant().IsNull());
    v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varBoolean);
    EXPECT_FALSE(v.VBoolean());
    v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varDate);
    EXPECT_EQ(v.VDate(), 100.75);
    v = rd.ReadVariant();
    EXPECT_EQ(v.VarType(), varInt64);
    EXPECT_EQ(v.VInt64(), int64_t(1) << 50);
    // Everything consumed.
    EXPECT_THROW(rd.ReadValue(), EReadError);
}

// Tries each read method on one sample of each tag. A method must accept exactly the tags in its
// set and raise EReadError for the others. In both cases the following value must still be
// readable, so a caller can catch the error and carry on.
TEST(qmllStreams, ReaderAcceptanceTable)
{
    // One sample value per tag.
    const std::vector<std::pair<TValueType, Bytes>> samples = {
        {vaNull, {vaNull}},
        {vaList, {vaList, vaInt8, 1, vaNull}},
        {vaInt8, {vaInt8, 0xFE}},
        {vaInt16, Concat({{vaInt16}, LE<int16_t>(-1000)})},
        {vaInt32, Concat({{vaInt32}, LE<int32_t>(100000)})},
        {vaExtended, {vaExtended, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x40}}, // 3
        {vaString, {vaString, 1, 'x'}},
        {vaIdent, {vaIdent, 2, 'i', 'd'}},
        {vaFalse, {vaFalse}},
        {vaTrue, {vaTrue}},
        {vaBinary, Concat({{vaBinary}, LE<int32_t>(16), Repeat(7, 16)})},
        {vaSet, {vaSet, 1, 'a', 2, 'b', 'c', 0}},
        {vaLString, Concat({{vaLString}, LE<int32_t>(1), {'y'}})},
        {vaNil, {vaNil}},
        {vaCollection,
         Concat({{vaCollection, vaInt8, 0, vaList, 1, 'P', vaInt8, 5, vaNull, vaList, vaNull, vaNull}})},
        {vaSingle, Concat({{vaSingle}, LE(2.5f)})},
        {vaCurrency, Concat({{vaCurrency}, LE<int64_t>(30000)})},
        {vaDate, Concat({{vaDate}, LE(4.0)})},
        {vaWString, Concat({{vaWString}, LE<int32_t>(1), {'w', 0}})},
        {vaInt64, Concat({{vaInt64}, LE<int64_t>(int64_t(1) << 40)})},
        {vaUTF8String, Concat({{vaUTF8String}, LE<int32_t>(2), {0xC3, 0xA9}})},
        {vaDouble, Concat({{vaDouble}, LE(6.5)})},
    };
    using Tags = std::set<TValueType>;
    // vaInt64 is missing because ReadInteger goes by the tag and refuses it even when the number
    // would fit into 32 bits.
    const Tags integers = {vaInt8, vaInt16, vaInt32};
    const Tags allIntegers = {vaInt8, vaInt16, vaInt32, vaInt64};
    const Tags strings = {vaString, vaLString, vaWString, vaUTF8String};
    // The first set is taken by value, so the shared base sets stay unchanged while larger ones
    // are built from them.
    auto with = [](Tags a, const Tags& b)
    {
        a.insert(b.begin(), b.end());
        return a;
    };
    struct Operation
    {
        const char* Name;
        std::function<void(TqmReader&)> Read;
        Tags Accepts;
    };
    // The floating-point methods are not interchangeable: ReadFloat takes vaDouble but not
    // vaSingle, and ReadSingle takes neither vaDouble nor vaExtended. vaNull serves both as a null
    // value and as the end of a list, so ReadIdent, ReadVariant and ReadListEnd all accept it.
    // ReadGuid passes because the vaBinary sample holds exactly 16 bytes.
    const Operation operations[] = {
        {"ReadInteger", [](TqmReader& r) { r.ReadInteger(); }, integers},
        {"ReadInt64", [](TqmReader& r) { r.ReadInt64(); }, allIntegers},
        {"ReadBoolean", [](TqmReader& r) { r.ReadBoolean(); }, {vaFalse, vaTrue}},
        {"ReadString", [](TqmReader& r) { r.ReadString(); }, strings},
        {"ReadWideString_", [](TqmReader& r) { r.ReadWideString_(); }, strings},
        {"ReadIdent", [](TqmReader& r) { r.ReadIdent(); }, {vaIdent, vaFalse, vaTrue, vaNull, vaNil}},
        {"ReadFloat", [](TqmReader& r) { r.ReadFloat(); }, with({vaExtended, vaDouble}, allIntegers)},
        {"ReadDouble", [](TqmReader& r) { r.ReadDouble(); }, with({vaDouble}, allIntegers)},
        {"ReadSingle", [](TqmReader& r) { r.ReadSingle(); }, with({vaSingle}, allIntegers)},
        {"ReadCurrency", [](TqmReader& r) { r.ReadCurrency(); }, with({vaCurrency}, allIntegers)},
        {"ReadDate", [](TqmReader& r) { r.ReadDate(); }, with({vaDate}, allIntegers)},
        {"ReadVariant", [](TqmReader& r) { r.ReadVariant(); },
         with(with({vaNil, vaNull, vaExtended, vaDouble, vaSingle, vaCurrency, vaDate, vaFalse, vaTrue},
                   allIntegers),
              strings)},
        {"ReadListBegin", [](TqmReader& r) { r.ReadListBegin(); }, {vaList}},
        {"ReadListEnd", [](TqmReader& r) { r.ReadListEnd(); }, {vaNull}},
        {"ReadBytes", [](TqmReader& r) { r.ReadBytes(); }, {vaBinary}},
        {"ReadGuid", [](TqmReader& r) { r.ReadGuid(); }, {vaBinary}},
    };
    // Follows each sample. Had a read stopped too early or gone too far, the final ReadInteger
    // would not find this number.
    const Bytes marker = {vaInt8, 42};
    for (const Operation& op : operations)
    {
        for (const auto& [tag, sample] : samples)
        {
            bool accepted = op.Accepts.count(tag) > 0;
            // A list begin reads only its tag; everything else the whole value.
            Bytes data = Concat({sample, marker});
            TReading r(data);
            if (accepted)
            {
                EXPECT_NO_THROW(op.Read(r.Reader)) << op.Name << " tag " << int(tag);
                // Only ReadListBegin gets here with a list. The element and the closing vaNull are
                // still unread and must be consumed before the marker can be reached. A method
                // that refuses a list skips all of it itself.
                if (tag == vaList)
                {
                    r.Reader.SkipValue();
                    r.Reader.ReadListEnd();
                }
            }
            else
                EXPECT_THROW(op.Read(r.Reader), EReadError) << op.Name << " tag " << int(tag);
            // Refused or not, the whole value has been consumed.
            EXPECT_EQ(r.Reader.ReadInteger(), 42) << op.Name << " tag " << int(tag);
        }
    }
}

// Covers what the acceptance table leaves open: the result of a conversion, and values whose tag
// is accepted but whose length or size is not.
TEST(qmllStreams, ReaderConversionsAndRefusals)
{
    struct Case
    {
        const char* What;
        Bytes Data;
        std::function<void(TqmReader&)> Check;
    };
    // An integer read as currency is scaled by 10000: the bytes 10 27 are 10000 and give
    // 100000000. INT64_MAX / 100 fits as an integer but overflows once scaled, so it must raise an
    // error and not wrap. A vaBinary length of -3 counts as empty.
    const Case cases[] = {
        {"int as currency",
         {vaInt16, 0x10, 0x27},
         [](TqmReader& r) { EXPECT_EQ(r.ReadCurrency(), 100000000); }},
        {"int as date", {vaInt8, 3}, [](TqmReader& r) { EXPECT_EQ(r.ReadDate(), 3.0); }},
        {"int as double", {vaInt8, 0xFF}, [](TqmReader& r) { EXPECT_EQ(r.ReadDouble(), -1.0); }},
        {"double as float", Concat({{vaDouble}, LE(0.1)}),
         [](TqmReader& r) { EXPECT_EQ(double(r.ReadFloat()), 0.1); }},
        {"int8 as int64", {vaInt8, 0x80}, [](TqmReader& r) { EXPECT_EQ(r.ReadInt64(), -128); }},
        {"true ident", {vaTrue}, [](TqmReader& r) { EXPECT_EQ(r.ReadIdent(), u"True"); }},
        {"false ident", {vaFalse}, [](TqmReader& r) { EXPECT_EQ(r.ReadIdent(), u"False"); }},
        {"null ident", {vaNull}, [](TqmReader& r) { EXPECT_EQ(r.ReadIdent(), u"Null"); }},
        {"ansi in 932",
         {vaString, 2, 0x82, 0xA0},
         [](TqmReader& r)
         {
             // The string is read on every system so that the value is consumed; only the
             // comparison depends on the code page.
             std::u16string s = r.ReadString();
             if (SystemAnsiCodePage() == 932)
             {
                 EXPECT_EQ(s, u"\u3042");
             }
         }},
        {"int8 variant",
         {vaInt8, 5},
         [](TqmReader& r) { EXPECT_EQ(r.ReadVariant().VarType(), varShortInt); }},
        {"int32 variant", Concat({{vaInt32}, LE<int32_t>(5)}),
         [](TqmReader& r) { EXPECT_EQ(r.ReadVariant().VarType(), varInteger); }},
        {"single variant", Concat({{vaSingle}, LE(0.5f)}),
         [](TqmReader& r) { EXPECT_EQ(r.ReadVariant().VarType(), varDouble); }},
        {"empty binary", Concat({{vaBinary}, LE<int32_t>(-3)}),
         [](TqmReader& r) { EXPECT_TRUE(r.ReadBytes().empty()); }},
        {"int64 as integer", Concat({{vaInt64}, LE<int64_t>(1)}),
         [](TqmReader& r) { ExpectInvalidValue([&] { r.ReadInteger(); }); }},
        {"15-byte guid", Concat({{vaBinary}, LE<int32_t>(15), Repeat(1, 15)}),
         [](TqmReader& r) { ExpectInvalidValue([&] { r.ReadGuid(); }); }},
        {"two-char char",
         {vaString, 2, 'a', 'b'},
         [](TqmReader& r) { ExpectInvalidValue([&] { r.ReadChar(); }); }},
        {"empty char", {vaString, 0}, [](TqmReader& r) { ExpectInvalidValue([&] { r.ReadAnsiChar(); }); }},
        {"binary size", Concat({{vaBinary}, LE<int32_t>(3), {1, 2, 3}}),
         [](TqmReader& r)
         {
             // ReadBinary wants exactly the stored length. Three stored bytes do not satisfy a
             // request for four, and the buffer is not partly filled as a success.
             char b[4];
             ExpectInvalidValue([&] { r.ReadBinary(b, 4); });
         }},
        {"currency overflow", Concat({{vaInt64}, LE<int64_t>(INT64_MAX / 100)}),
         [](TqmReader& r) { EXPECT_THROW(r.ReadCurrency(), EReadError); }},
    };
    for (const Case& c : cases)
    {
        // The checks sit in lambdas that do not know the name of their case, so the trace adds it
        // to their failure messages.
        SCOPED_TRACE(c.What);
        Bytes data = Concat({c.Data, {vaTrue}});
        TReading r(data);
        c.Check(r.Reader);
        EXPECT_TRUE(r.Reader.ReadBoolean()); // the value was consumed either way
    }
}

// Broken input must end in EReadError whether the data stops early, a length is impossible or the
// tag is unknown.
TEST(qmllStreams, TruncatedAndMalformedInputFailsCleanly)
{
    // The lengths are chosen to strain the size arithmetic: 0x40000000 UTF-16 units are 0x80000000
    // bytes, which no longer fits a signed 32-bit integer, and -1 would become huge if it were
    // taken as unsigned.
    const Bytes cases[] = {
        {},
        {vaInt16, 1},
        {vaExtended, 1, 2, 3},
        {vaString, 5, 'a'},
        Concat({{vaLString}, LE<int32_t>(0x7FFFFFFF), {'a'}}), // a length far beyond the data
        Concat({{vaWString}, LE<int32_t>(0x40000000)}),
        Concat({{vaUTF8String}, LE<int32_t>(-1)}),
        Concat({{vaBinary}, LE<int32_t>(1000000)}),
        {vaList, vaInt8, 1},
        {200},
    };
    for (const Bytes& data : cases)
    {
        TReading r(data);
        // The check holds if either call throws. Whatever the first one leaves behind, the second
        // has no complete value to read.
        EXPECT_THROW(
            {
                r.Reader.SkipValue();
                Variant v = r.Reader.ReadVariant();
            },
            EReadError);
    }
    // Nested lists are skipped to a sane depth; a crafted nesting is refused, not a stack overflow.
    Bytes nested = Concat({Repeat(vaList, 200), Repeat(vaNull, 200), {vaTrue}});
    // Each vaNull closes the innermost open list, so 200 of them balance the 200 openings and the
    // boolean after them is the next value.
    TReading r(nested);
    r.Reader.SkipValue();
    EXPECT_TRUE(r.Reader.ReadBoolean());
    Bytes crafted = Concat({Repeat(vaList, 100000), Repeat(vaNull, 100000)});
    TReading deep(crafted);
    // A method that refuses a list has to skip it whole, so the depth limit must also hold for an
    // ordinary ReadInteger and not just for a direct SkipValue.
    EXPECT_THROW(deep.Reader.ReadInteger(), EReadError);
}

// Property: every string the writer takes reads back equal, whichever tag it chose (ASCII goes out as
// raw bytes and comes back through the system code page, controls included).
TEST(qmllStreams, EveryStringReadsBackEqual)
{
    // Contains control characters, the backslash and tilde that some Japanese code pages show as
    // other signs, kana and kanji, and surrogate halves. Drawn at random, the halves appear both
    // alone and as valid pairs such as D83D DE00.
    const char16_t pool[] = {0x00,   0x09,   0x1A,   0x1C,   0x1F,   u'A',   u'\\',  u'~',
                             0x7F,   0x80,   0xA5,   0xE9,   0x3042, 0x30FB, 0x65E5, 0xFF71,
                             0xFFFD, 0xFFFF, 0xD800, 0xDC00, 0xD83D, 0xDE00};
    // A fixed seed makes this generator give the same sequence on each run, so a failing string
    // can be reproduced.
    std::mt19937 random(20261212);
    for (int round = 0; round < 2000; ++round)
    {
        std::u16string text;
        // About one round in four draws a length of up to 299, which sometimes passes the 255
        // limit between vaString and vaLString. The others stay below 8 to keep the test quick and
        // to hit empty text often.
        const size_t length = random() % 4 == 0 ? random() % 300 : random() % 8;
        // Mostly ASCII, so that the raw-byte forms are taken often.
        const bool asciiOnly = random() % 2 == 0;
        for (size_t i = 0; i < length; ++i)
            text += asciiOnly ? char16_t(random() % 0x80) : pool[random() % std::size(pool)];
        TReading r(Encode([&](TqmWriter& w) { w.WriteString(text); }));
        EXPECT_EQ(r.Reader.ReadString(), text) << Utf16ToUtf8(text);
    }
}

// Random bytes never crash a reader: every value either reads or raises EReadError.
TEST(qmllStreams, RandomBytesFailCleanly)
{
    // Seeded with a constant so that a failing round comes up again on the next run.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round)
    {
        Bytes data(random() % 64);
        for (uint8_t& b : data)
            b = random() % 3 == 0 ? uint8_t(random() % 0x14) : uint8_t(random());
        TReading r(data);
        try
        {
            // At most eight values are tried. A buffer holds no more than 63 bytes and often runs
            // out sooner, which ends the round with EReadError.
            for (int i = 0; i < 8; ++i)
            {
                if (random() % 2)
                    r.Reader.SkipValue();
                else
                    Variant v = r.Reader.ReadVariant();
            }
        }
        catch (const EReadError&)
        {
        }
        catch (const EVariantError&)
        {
        }
    }
}

// A reader may take more from its stream than it hands out. When it is destroyed, the stream must
// stand directly behind the last value consumed, so that other code can continue from there.
TEST(qmllStreams, ReaderGivesBackUnconsumedBytes)
{
    Bytes data = Concat({{vaInt8, 1, vaInt8, 2}, Repeat(0xAB, 10000)});
    // The stream is created separately because a TReading would keep its reader alive, and the
    // position is only looked at once the reader is gone.
    TqmStaticMemoryStream stream(data.data(), int64_t(data.size()));
    {
        TqmReader reader(stream);
        EXPECT_EQ(reader.ReadInteger(), 1);
        // NextValue reports the tag without consuming it, so the next ReadInteger still sees the
        // whole value.
        EXPECT_EQ(reader.NextValue(), vaInt8);
        EXPECT_EQ(reader.ReadInteger(), 2);
    }
    // Two values of one tag byte and one payload byte each make 4.
    EXPECT_EQ(stream.Position(), 4);
    uint8_t b;
    stream.ReadBuffer(&b, 1);
    EXPECT_EQ(b, 0xAB);

    // A writer's bytes reach the stream only when it is flushed or destroyed.
    TqmMemoryStream out;
    // Created on the heap so that the test decides when it is destroyed and can look at the stream
    // both before and after.
    auto* writer = qmNew<TqmWriter>(out);
    writer->WriteInteger(5);
    EXPECT_EQ(out.Size(), 0);
    qmFreeAndNil(writer);
    // The tag vaInt8 and one payload byte, delivered by the destructor without any call to
    // FlushBuffer.
    EXPECT_EQ(out.Size(), 2);
    // Large values pass the buffer in pieces.
    Bytes big = Encode([](TqmWriter& w) { w.WriteBytes(Repeat(0x5A, 10000)); });
    TReading back(big);
    EXPECT_EQ(back.Reader.ReadBytes(), Repeat(0x5A, 10000));
}

// ---------------------------------------------------------------------------------------------------
// Memory streams

TEST(qmllStreams, MemoryStreamReservesAsDesigned)
{
    struct Case
    {
        int32_t Initial;
        int64_t Reserved;
    };
    // A negative initial size selects 65536, anything from 0 up to 65535 selects 524288, and
    // larger sizes are rounded up: 100000 becomes 131072, which is 2 * 65536.
    for (const Case& c :
         {Case{-1, 65536}, Case{0, 524288}, Case{65535, 524288}, Case{65536, 65536}, Case{100000, 131072}})
    {
        TqmMemoryStream stream(c.Initial);
        EXPECT_EQ(stream.Reserved(), 0); // nothing before the first write
        stream.Write("x", 1);
        EXPECT_EQ(stream.Reserved(), c.Reserved) << c.Initial;
        EXPECT_EQ(stream.Capacity(), 4096);
    }
}

TEST(qmllStreams, MemoryStreamWritesReadsAndSeeks)
{
    TqmMemoryStream stream;
    // A write beyond the end leaves zeros before it.
    stream.Seek(10, soFromBeginning);
    stream.Write("\x07", 1);
    EXPECT_EQ(stream.Size(), 11);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(stream.Memory()), static_cast<uint8_t*>(stream.Memory()) + 11),
              Concat({Repeat(0, 10), {7}}));

    // Seek does not clamp; reads past the end give nothing.
    EXPECT_EQ(stream.Seek(5, soFromEnd), 16);
    // Here an offset from the end is added, so 11 + 5 gives 16. TqmAnsiStringStream subtracts it
    // instead, so code that seeks from the end cannot swap one stream for the other.
    char buffer[4] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 0);
    EXPECT_EQ(stream.Seek(-3, soFromCurrent), 13);
    // Even a negative position is stored as it is. Reading there gives 0 bytes, while writing
    // there is an error.
    EXPECT_EQ(stream.Seek(-20, soFromBeginning), -20);
    EXPECT_EQ(stream.Read(buffer, 4), 0);
    EXPECT_EQ(stream.Seek(0, 7), -20); // unknown origin: unchanged
    stream.Seek(9, soFromBeginning);
    // From position 9 of 11 only two bytes are left, and the returned count says so.
    EXPECT_EQ(stream.Read(buffer, 4), 2);

    // Shrinking pulls the position back; growing again reads zeros, not old bytes.
    stream.Seek(0, soFromEnd);
    stream.SetSize(5);
    EXPECT_EQ(stream.Position(), 5);
    stream.SetSize(11);
    // This byte held 7 before the stream was cut to 5 bytes.
    EXPECT_EQ(static_cast<uint8_t*>(stream.Memory())[10], 0);
    int64_t capacity = stream.Capacity();
    stream.SetSize(1);
    EXPECT_EQ(stream.Capacity(), capacity); // committed memory is kept
    // Unlike SetSize, Clear gives up the memory too, so pointers obtained earlier from Memory()
    // are no longer valid.
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.Memory(), nullptr);
    EXPECT_EQ(stream.Capacity(), 0);
}

// A released reservation may serve the next stream: what the earlier stream wrote never shows.
TEST(qmllStreams, MemoryStreamsNeverShowAnEarlierStreamsBytes)
{
    for (int round = 0; round < 3; ++round)
    {
        {
            // The inner block destroys this stream at once, so that its reservation is available
            // again for the streams that follow. The fill value EE would stand out against the
            // expected zeros.
            TqmMemoryStream dirty;
            dirty.Write(Repeat(0xEE, 100000).data(), 100000);
        }
        TqmMemoryStream stream;
        stream.Seek(50000, soFromBeginning);
        stream.Write("\x07", 1);
        auto* memory = static_cast<uint8_t*>(stream.Memory());
        EXPECT_EQ(Bytes(memory, memory + 50001), Concat({Repeat(0, 50000), {7}})) << round;
        stream.SetSize(150000);
        // Growing may move the block, so the pointer is fetched again after each change of size.
        memory = static_cast<uint8_t*>(stream.Memory());
        // The earlier write ended at 50001, so the growth to 150000 adds 99999 new bytes, all of
        // which must be zero.
        EXPECT_EQ(Bytes(memory + 50001, memory + 150000), Repeat(0, 99999)) << round;
        // A stream of another reservation size, and one cleared and written again, read zeros too.
        TqmMemoryStream large(2 * 1024 * 1024);
        large.SetSize(120000);
        memory = static_cast<uint8_t*>(large.Memory());
        EXPECT_EQ(Bytes(memory, memory + 120000), Repeat(0, 120000)) << round;
        stream.Clear();
        stream.SetSize(90000);
        memory = static_cast<uint8_t*>(stream.Memory());
        EXPECT_EQ(Bytes(memory, memory + 90000), Repeat(0, 90000)) << round;
    }
}

TEST(qmllStreams, MemoryStreamWriteThatCannotBePlacedFailsLoudly)
{
    TqmMemoryStream stream;
    stream.Write("abc", 3);
    // The seek itself succeeds; the error appears only when something is written at that position.
    stream.Seek(-1, soFromBeginning);
    EXPECT_THROW(stream.Write("x", 1), EWriteError);
    EXPECT_THROW(stream.WriteBuffer("x", 1), EWriteError);
    // Position plus length would pass the largest 64-bit value here, so the end of the write must
    // not be computed by a plain addition that could wrap around.
    stream.Seek(std::numeric_limits<int64_t>::max() - 1, soFromBeginning);
    EXPECT_THROW(stream.Write("xyz", 3), EWriteError);
    // Seeking beyond 64 bits saturates instead of wrapping to a valid position.
    stream.Seek(std::numeric_limits<int64_t>::max(), soFromBeginning);
    EXPECT_EQ(stream.Seek(10, soFromCurrent), std::numeric_limits<int64_t>::max());
    EXPECT_THROW(stream.Write("x", 1), EWriteError);
    // None of the failed writes changed the size; the three bytes from the start are all there is.
    EXPECT_EQ(stream.Size(), 3);
    EXPECT_THROW(stream.SetSize(-1), EWriteError);

    // Positions beyond 2 GB are ordinary positions: only the pages written cost memory.
    const int64_t far = int64_t(3) << 30;
    stream.Seek(far, soFromBeginning);
    stream.WriteBuffer("z", 1);
    EXPECT_EQ(stream.Size(), far + 1);
    // The byte just before the written one lies in the gap, so it reads as zero although nothing
    // was ever stored there.
    stream.Seek(far - 1, soFromBeginning);
    char two[2];
    EXPECT_EQ(stream.Read(two, 2), 2);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 'z');
    // A reservation that has reached 1 GB does not grow again.
    stream.Seek(int64_t(5) << 30, soFromBeginning);
    // Running out of address range is reported as EOutOfMemory, not as the EWriteError used for
    // impossible positions, and it too leaves the size as it was.
    EXPECT_THROW(stream.Write("x", 1), EOutOfMemory);
    EXPECT_EQ(stream.Size(), far + 1);
}

// Growing in place keeps pointers from Memory() valid, but it can only happen if nothing else
// occupies the addresses behind the block. The test therefore looks first, and insists on an
// unchanged address only if the range was free.
TEST(qmllStreams, MemoryStreamGrowsInPlaceWhenTheRangeBehindIsFree)
{
    TqmMemoryStream stream;
    stream.Write("a", 1);
    auto* first = static_cast<uint8_t*>(stream.Memory());
    int64_t reserved = stream.Reserved();
    // Is the whole range the growth can ask for free right now? Growing to 1 MB takes several steps,
    // each reserving more behind the last, so a probe of the next step alone is not enough.
    const size_t behind = size_t(16) << 20;
    // PROT_NONE claims the addresses without making them usable, and MAP_FIXED_NOREPLACE fails if
    // anything is mapped there already, so the probe cannot overwrite another mapping.
    void* probe =
        mmap(first + reserved, behind, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels that do not know the flag treat the address as a hint and may map somewhere else, so
    // success alone proves nothing and the address has to be compared.
    bool free = probe == first + reserved;
    // Must happen before the writes below, or the probe itself would block the growth it is
    // testing for.
    if (probe != MAP_FAILED) munmap(probe, behind);
    Bytes chunk(1000);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = uint8_t(i * 7);
    // Starts from the one byte already written and stops at the first size past 1 MB: 1 + 1049 *
    // 1000 = 1049001.
    while (stream.Size() < 1024 * 1024)
        stream.WriteBuffer(chunk.data(), int64_t(chunk.size()));
    EXPECT_GE(stream.Reserved(), 1024 * 1024);
    if (free)
    {
        EXPECT_EQ(stream.Memory(), first);
    }
    // Moved or not, the content is intact.
    auto* p = static_cast<uint8_t*>(stream.Memory());
    EXPECT_EQ(p[0], 'a');
    // Covers the first three chunks, shifted by one for the leading a. Index 1037 is byte 37 of
    // its chunk: 37 * 7 = 259, stored as 3. ASSERT stops at the first mismatch, which avoids
    // thousands of messages.
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(p[1 + i], uint8_t((i % 1000) * 7));
}

TEST(qmllStreams, MemoryStreamCopiesAndFiles)
{
    TqmMemoryStream source;
    source.WriteBuffer("hello world", 11);
    TqmMemoryStream copy;
    // Longer than the source, so a load that only overwrote the start would leave a size of 19.
    copy.Write("junk-junk-junk-junk", 19);
    // After its write the source stands at its end, and still all 11 bytes arrive: the whole
    // stream is copied, not just the part behind the current position.
    copy.LoadFromStream(source);
    EXPECT_EQ(copy.Size(), 11);
    EXPECT_EQ(std::memcmp(copy.Memory(), "hello world", 11), 0);

    TqmAnsiStringStream text;
    copy.SaveToStream(text);
    EXPECT_EQ(text.DataString(), "hello world");

    // The process id keeps test runs at the same time from using each other's file. The text is
    // only the start of a file name; no directory is created.
    std::string folder = "/tmp/qmllStreamsTest." + std::to_string(getpid());
    std::u16string path = Utf8ToUtf16(folder) + u".bin";
    source.SaveToFile(path);
    TqmMemoryStream loaded;
    loaded.LoadFromFile(path);
    EXPECT_EQ(loaded.Size(), 11);
    EXPECT_EQ(std::memcmp(loaded.Memory(), "hello world", 11), 0);
    TqmMemoryStream empty;
    empty.SaveToFile(path); // truncates
    loaded.LoadFromFile(path);
    EXPECT_EQ(loaded.Size(), 0);
    DefaultFileSystem().DeleteFile(path);
    // With the file deleted, loading must raise an error and not quietly give an empty stream.
    EXPECT_THROW(loaded.LoadFromFile(path), EOSError);
}

TEST(qmllStreams, StaticMemoryStreamNeverGrows)
{
    char memory[8] = {};
    TqmStaticMemoryStream stream(memory, 8);
    stream.Seek(5, soFromBeginning);
    // Three bytes fit between position 5 and the end at 8. Write reports such a shortened transfer
    // through its result, whereas WriteBuffer treats anything less than the full length as an
    // error.
    EXPECT_EQ(stream.Write("abcdef", 6), 3);
    EXPECT_EQ(stream.Position(), 8);
    EXPECT_EQ(stream.Size(), 8);
    EXPECT_EQ(std::string(memory + 5, 3), "abc");
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_THROW(stream.WriteBuffer("x", 1), EWriteError);
    stream.Seek(0, soFromBeginning);
    char back[8];
    // The request exceeds the buffer, but no more than the 8 bytes of the stream are ever copied,
    // which is exactly what the buffer holds.
    EXPECT_EQ(stream.Read(back, 100), 8);
}

TEST(qmllStreams, AnsiStringStream)
{
    TqmAnsiStringStream stream("0123456789");
    // The cases run in order on one stream, so those relative to the current position depend on
    // the one before: 4 + 3 gives 7, then 7 - 20 is clamped to 0. An offset of -2 from the end
    // would mean 12 and is clamped to 10.
    struct SeekCase
    {
        int64_t Offset;
        int Origin;
        int64_t Position;
    };
    // Origin 2 counts back from the end; positions are clamped.
    for (const SeekCase& c :
         {SeekCase{2, soFromEnd, 8}, SeekCase{-2, soFromEnd, 10}, SeekCase{4, soFromBeginning, 4},
          SeekCase{3, soFromCurrent, 7}, SeekCase{-20, soFromCurrent, 0}, SeekCase{99, soFromBeginning, 10},
          SeekCase{-1, soFromBeginning, 0}})
        EXPECT_EQ(stream.Seek(c.Offset, c.Origin), c.Position) << c.Offset << "/" << c.Origin;
    stream.Seek(8, soFromBeginning);
    // Two characters are overwritten and two appended, so the length grows from 10 to 12.
    stream.WriteString("abcd"); // lengthens
    EXPECT_EQ(stream.DataString(), "01234567abcd");
    stream.Seek(1, soFromBeginning);
    stream.WriteString("X"); // overwrites in place
    EXPECT_EQ(stream.DataString(), "0X234567abcd");
    stream.Seek(10, soFromBeginning);
    // A read across the end returns what is left, and the next one returns an empty string without
    // an error.
    EXPECT_EQ(stream.ReadString(5), "cd");
    EXPECT_EQ(stream.ReadString(5), "");
    stream.SetSize(3);
    // The position was 12 and has to come back to the new end.
    EXPECT_EQ(stream.Position(), 3);
    EXPECT_EQ(stream.DataString(), "0X2");
    stream.Seek(0, soFromBeginning);
    char b[5];
    EXPECT_EQ(stream.Read(b, 5), 3);
}

TEST(qmllStreams, MainThreadFlag)
{
    EXPECT_TRUE(qmInMainThread());
    // Starts as true so that the final check also fails if the thread never stored its answer.
    bool other = true;
    // join has to come before the variable is read; it makes the other thread's write visible and
    // keeps the captured reference valid.
    std::thread([&] { other = qmInMainThread(); }).join();
    EXPECT_FALSE(other);
}

} // namespace qm
