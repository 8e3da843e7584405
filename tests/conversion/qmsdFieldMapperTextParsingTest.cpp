/*
 * Checks how text held in short, null-terminated and wide string fields is converted to other
 * field types. Four tests hand RunCases rows made of a label, the source field, its bytes, the
 * target field and two outcomes. The first outcome is what the lenient conversion stores. The
 * second belongs to the strict conversion, which either stores the same value or refuses because
 * something would be lost. The last test works without RunCases: it swaps the shared code page
 * converter, runs one Mapping itself and puts the converter back before it judges the result.
 */
#include "FieldMapperCases.h"

#include "foundation/qmllWideString.h"
#include "platform/CodePages.h"

#include <cfloat>
#include <string>

using namespace qm;
using namespace qm::test;

namespace
{

// Milliseconds in a day, 24 * 60 * 60 * 1000. Expected DateTime values are built from it as day
// number times kDay plus the milliseconds since midnight.
constexpr int64_t kDay = 86400000;
// Windows locale identifiers, given as the fourth value of a field description. They select the
// code page of narrow text and the date format, but not the decimal separator.
constexpr uint32_t kJapanese = 1041;
constexpr uint32_t kGerman = 1031;

// Builds the expected bytes with StringToGuid and GuidToBytes, so a GUID row compares the mapper
// with these helpers and not with a byte order written out by hand.
Bytes Guid(const char* aText)
{
    const TGUID guid = StringToGuid(Utf8ToUtf16(aText));
    // GuidToBytes writes through a bare pointer, so the buffer must already have its 16 bytes.
    Bytes bytes(16);
    GuidToBytes(guid, bytes.data());
    return bytes;
}

// Words and single letters count in either case, but the text must match as it stands. Blanks are
// not skipped, unlike in the integer and float rows, so " yes" becomes false or is refused.
TEST(qmsdFieldMapperTextParsing, BooleanWords)
{
    // A number other than a known boolean word is no boolean: "2" gives false, not true. Empty
    // text is likewise refused by the strict conversion and does not pass as false there.
    RunCases({
        {"yes",
         {qmtShortString, 10},
         ShortStringOf("yes"),
         {qmtBoolean},
         Stores(Bool(true)),
         Stores(Bool(true))},
        {"FALSE",
         {qmtNullString, 10},
         NullStringOf("FALSE"),
         {qmtBoolean},
         Stores(Bool(false)),
         Stores(Bool(false))},
        {"t", {qmtWideString, 10}, WideStringOf(u"t"), {qmtBoolean}, Stores(Bool(true)), Stores(Bool(true))},
        {"a blank before yes",
         {qmtShortString, 10},
         ShortStringOf(" yes"),
         {qmtBoolean},
         Stores(Bool(false)),
         Refuses()},
        {"2", {qmtNullString, 10}, NullStringOf("2"), {qmtBoolean}, Stores(Bool(false)), Refuses()},
        {"empty", {qmtWideString, 10}, WideStringOf(u""), {qmtBoolean}, Stores(Bool(false)), Refuses()},
    });
}

// Two kinds of failure give different lenient results: a number out of range becomes the nearest
// limit of the target, while text that is no number becomes 0.
TEST(qmsdFieldMapperTextParsing, IntegersClampOrRefuseOutOfRange)
{
    // 300 becomes 255 in a Byte and -70000 becomes -32768 in an Int16. A valid beginning is not
    // enough: "12x" and "1.5" give 0, not 12 or 1. Leading blanks are skipped and "$" introduces
    // hexadecimal, so "$FF" is 255. Twenty nines exceed even Int64 and must still end at INT64_MAX
    // without wrapping. The Int64 minimum is in range and must pass the strict conversion too.
    RunCases({
        {"300 to Byte", {qmtShortString, 10}, ShortStringOf("300"), {qmtByte}, Stores(U8(255)), Refuses()},
        {"abc to Byte", {qmtShortString, 10}, ShortStringOf("abc"), {qmtByte}, Stores(U8(0)), Refuses()},
        {"70000 to Int16",
         {qmtNullString, 10},
         NullStringOf("70000"),
         {qmtInt16},
         Stores(I16(32767)),
         Refuses()},
        {"-70000 to Int16",
         {qmtWideString, 10},
         WideStringOf(u"-70000"),
         {qmtInt16},
         Stores(I16(-32768)),
         Refuses()},
        {"-1 to Word16", {qmtNullString, 10}, NullStringOf("-1"), {qmtWord16}, Stores(U16(0)), Refuses()},
        {"200 to Int8", {qmtNullString, 10}, NullStringOf("200"), {qmtInt8}, Stores(I8(127)), Refuses()},
        {"12x to Int32", {qmtNullString, 10}, NullStringOf("12x"), {qmtInt32}, Stores(I32(0)), Refuses()},
        {"$FF to Int32",
         {qmtNullString, 10},
         NullStringOf("$FF"),
         {qmtInt32},
         Stores(I32(255)),
         Stores(I32(255))},
        {"1.5 to Int32", {qmtNullString, 10}, NullStringOf("1.5"), {qmtInt32}, Stores(I32(0)), Refuses()},
        {"3000000000 to Int32",
         {qmtNullString, 12},
         NullStringOf("3000000000"),
         {qmtInt32},
         Stores(I32(INT32_MAX)),
         Refuses()},
        {" -42 to Int32",
         {qmtShortString, 10},
         ShortStringOf("  -42"),
         {qmtInt32},
         Stores(I32(-42)),
         Stores(I32(-42))},
        {"5000000000 to Word32",
         {qmtNullString, 12},
         NullStringOf("5000000000"),
         {qmtWord32},
         Stores(U32(4294967295u)),
         Refuses()},
        {"-1 to RecRev", {qmtNullString, 12}, NullStringOf("-1"), {qmtRecRev}, Stores(U32(0)), Refuses()},
        {"4294967295 to AutoInc",
         {qmtNullString, 12},
         NullStringOf("4294967295"),
         {qmtAutoInc},
         Stores(U32(4294967295u)),
         Stores(U32(4294967295u))},
        {"twenty digits to Int64",
         {qmtNullString, 30},
         NullStringOf("99999999999999999999"),
         {qmtInt64},
         Stores(I64(INT64_MAX)),
         Refuses()},
        {"Int64 min",
         {qmtNullString, 30},
         NullStringOf("-9223372036854775808"),
         {qmtInt64},
         Stores(I64(INT64_MIN)),
         Stores(I64(INT64_MIN))},
        // A NullString longer than 254 characters is parsed like any other.
        {"300 characters to Int32",
         {qmtNullString, 400},
         NullStringOf(std::string(297, '0') + "123"),
         {qmtInt32},
         Stores(I32(123)),
         Stores(I32(123))},
    });
}

// Currency and BCD results are compared as integers scaled by 10000, so Cur(123400) stands for
// 12.34.
TEST(qmsdFieldMapperTextParsing, FloatsCurrencyAndBcd)
{
    // The decimal separator is a point even for a German source, so "1,5" is no number. 1.23456
    // scales to 12345.6 and rounds to 12346, which the strict Currency conversion accepts, whereas
    // BCD(10,2) refuses 12.345 for its third decimal. Negative Currency overflow stops at
    // -INT64_MAX, not INT64_MIN. BCD overflow does not clamp: BCD(5,2) has room for three integer
    // digits, so 12345 keeps its low digits 345, stored as 3450000.
    RunCases({
        {"1.5 to Double, German source",
         {qmtNullString, 10, 0, kGerman},
         NullStringOf("1.5"),
         {qmtDouble},
         Stores(F64(1.5)),
         Stores(F64(1.5))},
        {"blanks around 2.5e3",
         {qmtWideString, 10},
         WideStringOf(u" 2.5e3 "),
         {qmtDouble},
         Stores(F64(2500)),
         Stores(F64(2500))},
        {"1,5 to Double", {qmtNullString, 10}, NullStringOf("1,5"), {qmtDouble}, Stores(F64(0)), Refuses()},
        {"0.1 to Extended",
         {qmtShortString, 10},
         ShortStringOf("0.1"),
         {qmtExtended},
         Stores(F80(0.1L)),
         Stores(F80(0.1L))},
        {"1e39 to Single",
         {qmtShortString, 10},
         ShortStringOf("1e39"),
         {qmtSingle},
         Stores(F32(FLT_MAX)),
         Refuses()},
        {"-1e400 to Double",
         {qmtShortString, 10},
         ShortStringOf("-1e400"),
         {qmtDouble},
         Stores(F64(-DBL_MAX)),
         Refuses()},
        {"1e5000 to Extended",
         {qmtShortString, 10},
         ShortStringOf("1e5000"),
         {qmtExtended},
         Stores(F80(LDBL_MAX)),
         Refuses()},
        {"NAN to Double", {qmtShortString, 10}, ShortStringOf("NAN"), {qmtDouble}, Stores(F64(0)), Refuses()},
        {"1.23456 to Currency",
         {qmtNullString, 10},
         NullStringOf("1.23456"),
         {qmtCurrency},
         Stores(Cur(12346)),
         Stores(Cur(12346))},
        {"1E20 to Currency",
         {qmtNullString, 10},
         NullStringOf("1E20"),
         {qmtCurrency},
         Stores(Cur(INT64_MAX)),
         Refuses()},
        {"-1E20 to Currency",
         {qmtWideString, 10},
         WideStringOf(u"-1E20"),
         {qmtCurrency},
         Stores(Cur(-INT64_MAX)),
         Refuses()},
        {"abc to Currency",
         {qmtNullString, 10},
         NullStringOf("abc"),
         {qmtCurrency},
         Stores(Cur(0)),
         Refuses()},
        {"12.345 to BCD(10,2)",
         {qmtShortString, 10},
         ShortStringOf("12.345"),
         {qmtBCD, 10, 2},
         Stores(Cur(123400)),
         Refuses()},
        {"-12.34 to BCD(10,2)",
         {qmtWideString, 10},
         WideStringOf(u"-12.34"),
         {qmtBCD, 10, 2},
         Stores(Cur(-123400)),
         Stores(Cur(-123400))},
        {"12345 to BCD(5,2)",
         {qmtNullString, 10},
         NullStringOf("12345"),
         {qmtBCD, 5, 2},
         Stores(Cur(3450000)),
         Refuses()},
        {"abc to BCD(10,2)",
         {qmtShortString, 10},
         ShortStringOf("abc"),
         {qmtBCD, 10, 2},
         Stores(Cur(0)),
         Refuses()},
    });
}

// Dates count days with 0001/01/01 as day 1, times count milliseconds since midnight, and DateTime
// holds both as one millisecond count in a double.
TEST(qmsdFieldMapperTextParsing, DatesAndTimes)
{
    // Unlike numbers, dates follow the source locale, so "01.01.2000" is read for German.
    // 12:34:56.789 is 43200000 + 2040000 + 56000 + 789 = 45296789. Text that is no date gives day
    // 1, the first valid date, and not 0; for DateTime that is one whole kDay, midnight of day 1.
    // A bad time gives 0.
    RunCases({
        {"date",
         {qmtNullString, 20},
         NullStringOf("2000/01/01"),
         {qmtDate},
         Stores(I32(730120)),
         Stores(I32(730120))},
        {"German date",
         {qmtNullString, 20, 0, kGerman},
         NullStringOf("01.01.2000"),
         {qmtDate},
         Stores(I32(730120)),
         Stores(I32(730120))},
        {"abc to Date", {qmtNullString, 20}, NullStringOf("abc"), {qmtDate}, Stores(I32(1)), Refuses()},
        {"0001/01/01 to Date",
         {qmtShortString, 20},
         ShortStringOf("0001/01/01"),
         {qmtDate},
         Stores(I32(1)),
         Stores(I32(1))},
        {"time",
         {qmtWideString, 20},
         WideStringOf(u"12:00:00"),
         {qmtTime},
         Stores(I32(43200000)),
         Stores(I32(43200000))},
        {"time with milliseconds",
         {qmtWideString, 20},
         WideStringOf(u"12:34:56.789"),
         {qmtTime},
         Stores(I32(45296789)),
         Stores(I32(45296789))},
        {"abc to Time", {qmtWideString, 20}, WideStringOf(u"abc"), {qmtTime}, Stores(I32(0)), Refuses()},
        {"date and time",
         {qmtNullString, 30},
         NullStringOf("2000/01/01 12:00:00"),
         {qmtDateTime},
         Stores(F64(double(730120 * kDay + 43200000))),
         Stores(F64(double(730120 * kDay + 43200000)))},
        {"abc to DateTime",
         {qmtNullString, 30},
         NullStringOf("abc"),
         {qmtDateTime},
         Stores(F64(double(kDay))),
         Refuses()},
    });
}

// Text too long for the target is cut by the lenient conversion and refused by the strict one.
// Empty text is no loss for a Char: both store the zero character.
TEST(qmsdFieldMapperTextParsing, CharactersBytesAndGuids)
{
    const char* guidText = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    // U+3042 takes two bytes in code page 932 but one UTF-16 unit. It therefore fits a WideChar
    // whole, while a Char can take only its first byte and the strict conversion refuses. Wide
    // text goes into a byte array as raw UTF-16 units, low byte first, so "ab" fills four bytes.
    // Text that is no GUID leaves sixteen zero bytes.
    RunCases({
        {"x to Char", {qmtNullString, 10}, NullStringOf("x"), {qmtChar}, Stores(Chr('x')), Stores(Chr('x'))},
        {"abc to Char", {qmtNullString, 10}, NullStringOf("abc"), {qmtChar}, Stores(Chr('a')), Refuses()},
        {"empty to Char", {qmtShortString, 10}, ShortStringOf(""), {qmtChar}, Stores(Chr(0)), Stores(Chr(0))},
        {"ab to WideChar",
         {qmtWideString, 10},
         WideStringOf(u"ab"),
         {qmtWideChar},
         Stores(WChr(u'a')),
         Refuses()},
        {"Japanese to WideChar",
         {qmtNullString, 10, 0, kJapanese},
         NullStringOf(UnicodeToAnsi(u"\u3042", 932)),
         {qmtWideChar},
         Stores(WChr(u'\u3042')),
         Stores(WChr(u'\u3042'))},
        {"Japanese to Char",
         {qmtWideString, 10},
         WideStringOf(u"\u3042"),
         {qmtChar, 0, 0, kJapanese},
         Stores(Chr(UnicodeToAnsi(u"\u3042", 932)[0])),
         Refuses()},
        {"abc to ByteArray(2)",
         {qmtShortString, 10},
         ShortStringOf("abc"),
         {qmtByteArray, 2},
         Stores(Bytes{'a', 'b'}),
         Refuses()},
        {"abc to ByteArray(4)",
         {qmtNullString, 10},
         NullStringOf("abc"),
         {qmtByteArray, 4},
         Stores(Bytes{'a', 'b', 'c'}, 1),
         Stores(Bytes{'a', 'b', 'c'}, 1)},
        {"wide ab to ByteArray(4)",
         {qmtWideString, 10},
         WideStringOf(u"ab"),
         {qmtByteArray, 4},
         Stores(Bytes{'a', 0, 'b', 0}),
         Stores(Bytes{'a', 0, 'b', 0})},
        {"GUID",
         {qmtNullString, 40},
         NullStringOf(guidText),
         {qmtGuid},
         Stores(Guid(guidText)),
         Stores(Guid(guidText))},
        {"abc to GUID",
         {qmtShortString, 40},
         ShortStringOf("abc"),
         {qmtGuid},
         Stores(Bytes(16, 0)),
         Refuses()},
    });
}

// A decoder the converter refuses raises the operating-system error naming the routine.
TEST(qmsdFieldMapperTextParsing, ConverterFailuresRaiseWithTheRoutine)
{
    // Returning 0 is how the Windows conversion functions report failure. The lambdas capture
    // nothing, so they convert to the plain function pointers the table holds.
    static const TqmCodePageConverter kRefusing = {
        [](uint32_t, const char*, int, char16_t*, int) { return 0; },
        [](uint32_t, const char16_t*, int, char*, int) { return 0; },
    };
    // "12" is a valid Int32, so the converter is the only reason for this run to fail. The mapping
    // is built before the swap and meets the refusing converter only in Run.
    Mapping mapping({qmtNullString, 10}, {qmtInt32}, Mode::Check);
    const TqmCodePageConverter* previous = qmExchangeCodePageConverter(&kRefusing);
    // Declared outside the try block so that the text outlives the exception and can be examined
    // after the converter is restored.
    std::u16string message;
    try
    {
        mapping.Run(NullStringOf("12"));
    }
    catch (const EqmBaseException& e)
    {
        message = e.Message();
    }
    // Has to come before the expectation, and whether or not Run raised; otherwise later
    // conversions would go on using the refusing table.
    qmExchangeCodePageConverter(previous);
    // Also covers a run that raises nothing: the message then stays empty and the search fails.
    EXPECT_NE(message.find(u"Operating system error in TqmNullStringMapper.ToInt32Check/MultiByteToWideChar"),
              std::u16string::npos)
        << Utf16ToUtf8(message);
}

} // namespace
