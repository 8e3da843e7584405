/*
 * Pins down the Variant value type with tables: the kind each constructor gives, what conversions
 * yield, how pairs compare and what the operators return. The conversion, arithmetic and negation
 * tests run each case through Outcome, which renders the result as text or turns an exception into
 * a short code, so values and errors share one column. Rendering uses the default format settings,
 * so the expected texts depend on them, and the test that changes the decimal separator puts it
 * back. Small helpers build the kinds that a plain literal cannot express.
 */
#include "platform/CodePages.h"
#include "platform/Variant.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>

#include "ExceptionMessage.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;

namespace
{

std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8(s);
}

// Parses with the invariant settings, so a literal such as "2.5" keeps its meaning while a test
// has switched the default separator to a comma.
TBcd Dec(const char* text)
{
    return StrToBcd(Utf8ToUtf16(text), InvariantFormatSettings());
}

// Takes the raw scaled integer: 15000 stands for 1.5, and 1 is the smallest step, 0.0001.
Variant Cur(int64_t tenThousandths)
{
    return Variant::FromCurrency(tenThousandths);
}

// The value counts days, with the time as a fraction: 45356.5 is noon on 2024/03/05.
Variant Dt(double value)
{
    return Variant::FromDate(value);
}

// A std::string gives the varString kind, whose bytes are in the system code page; a u"" literal
// would give varOleStr.
Variant Ansi(const char* text)
{
    return Variant(std::string(text));
}

Variant Bytes(std::vector<uint8_t> b)
{
    return Variant(std::move(b));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A result as text: dates by their number, byte arrays in hexadecimal, everything else VarToStr.
std::string Render(const Variant& v)
{
    switch (v.VarType())
    {
    case varDate:
        // A number shows the exact value and does not depend on the date format, unlike the text
        // VarToStr would give.
        return U8(FloatToStr(v.VDate()));
    case varByteArray:
    {
        std::string s = "[";
        for (uint8_t b : v.VBytes())
        {
            // The string already holds the bracket, so the size exceeds 1 from the second byte on:
            // {1, 2} gives "[01 02]" and an empty array "[]".
            if (s.size() > 1) s += ' ';
            s += U8(IntToHex(b, 2));
        }
        s += ']';
        return s;
    }
    case varNull:
        // VarToStr gives an empty text for Null, which could not be told from Empty.
        return "Null";
    default:
        return U8(VarToStr(v));
    }
}

// Runs f and renders its result, or names the error class: !C cast, !O variant overflow, !I invalid
// variant operation, !F float/Currency overflow, !V invalid float operation, !Z float division by
// zero, !D integer division by zero.
template <class F> std::string Outcome(F&& f)
{
    try
    {
        // Rendering happens inside the try as well, so a result that cannot be shown as text also
        // comes back as a code.
        return Render(f());
    }
    catch (const EVariantTypeCastError&)
    {
        // Handlers are tried from the top, so a class derived from another one in this list would
        // have to stand before it.
        return "!C";
    }
    catch (const EVariantOverflowError&)
    {
        return "!O";
    }
    catch (const EVariantInvalidOpError&)
    {
        return "!I";
    }
    catch (const EOverflow&)
    {
        return "!F";
    }
    catch (const EInvalidOp&)
    {
        return "!V";
    }
    catch (const EZeroDivide&)
    {
        return "!Z";
    }
    catch (const EDivByZero&)
    {
        // An exception of a class not listed here passes through and fails the running test.
        return "!D";
    }
}

} // namespace

TEST(Variant, KindsAndLifetime)
{
    // Checked at compile time: a payload that changes the size of the object stops the build.
    static_assert(sizeof(Variant) == 16);
    struct Case
    {
        // The C++ type of the argument picks the kind. On 64-bit Linux int64_t is long, so 1LL is
        // a different type and has a row of its own, and a single char16_t must become text and
        // not a number.
        Variant v;
        TVarType type;
    } cases[] = {
        {Variant(), varEmpty},
        {Variant::Null(), varNull},
        {Variant(int16_t(1)), varSmallint},
        {Variant(1), varInteger},
        {Variant(1.5f), varSingle},
        {Variant(1.5), varDouble},
        {Cur(15000), varCurrency},
        {Dt(1.5), varDate},
        {Variant(u"x"), varOleStr},
        {Variant(u'x'), varOleStr},
        {Variant(std::u16string_view(u"x")), varOleStr},
        {Variant(true), varBoolean},
        {Variant(int8_t(1)), varShortInt},
        {Variant(uint8_t(1)), varByte},
        {Variant(uint16_t(1)), varWord},
        {Variant(1u), varLongWord},
        {Variant(int64_t(1)), varInt64},
        {Variant(1LL), varInt64},
        {Variant(uint64_t(1)), varUInt64},
        {Ansi("x"), varString},
        {Bytes({1}), varByteArray},
        {Variant(Dec("1")), varFMTBcd},
        {Variant::FromArray({Variant(1), Variant(u"a")}), varVariantArray},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.v.VarType(), c.type) << c.type;
    EXPECT_TRUE(Variant().IsEmpty());
    EXPECT_TRUE(Variant::Null().IsNull());
    EXPECT_FALSE(Variant().IsNull());
    EXPECT_TRUE(Variant::Null().IsEmptyOrNull());
    // An array without elements is still an array, not Empty.
    EXPECT_TRUE(Bytes({}).IsArray());

    // Copies share the immutable text; moves leave Empty behind; self-assignment keeps the value.
    Variant a(u"shared text");
    Variant b = a;
    // Equal addresses prove that the copy shares the buffer instead of duplicating it.
    EXPECT_EQ(a.VOleStr().data(), b.VOleStr().data());
    Variant c = std::move(b);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(U8(c.VOleStr()), "shared text");
    // An assignment that cleared its target first would lose the value here.
    c = c;
    EXPECT_EQ(U8(c.AsString()), "shared text");
    c = Variant(5);
    EXPECT_EQ(c.VInteger(), 5);
    a = Bytes({1, 2});
    // The same variable goes from text to bytes to a packed decimal to Empty, so each step
    // releases a payload of another kind than the one it stores.
    a = Variant(Dec("2.5"));
    a.Clear();
    EXPECT_TRUE(a.IsEmpty());

    // The stored payload of another kind is refused.
    EXPECT_EQ(MessageOf<EVariantBadVarTypeError>([] { Variant(1).VDouble(); }), "Invalid variant type");
    // Wide text is not varString either: the two text kinds do not stand in for each other at this
    // level.
    EXPECT_THROW(Variant(u"1").VString(), EVariantBadVarTypeError);
    EXPECT_THROW(Variant().VBytes(), EVariantBadVarTypeError);
}

TEST(Variant, CopiesFromManyThreads)
{
    const Variant shared(u"text shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&shared]
            {
                for (int i = 0; i < 20000; ++i)
                {
                    // Each round takes two more references to the one text and gives both up
                    // again, in four threads at once. A count that was not updated atomically
                    // could free the text early or never.
                    Variant copy = shared;
                    Variant other = copy;
                    // Overwriting drops one reference while the other copy still holds the text.
                    copy = Variant(i);
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(U8(shared.AsString()), "text shared between threads");
}

TEST(Variant, ConversionMatrix)
{
    // The order has to match the columns of the table below, since texts are matched to targets by
    // index.
    static const TVarType targets[] = {varSmallint, varInteger,  varSingle,  varDouble,   varCurrency,
                                       varDate,     varOleStr,   varBoolean, varShortInt, varByte,
                                       varWord,     varLongWord, varInt64,   varUInt64,   varString,
                                       varFMTBcd,   varByteArray};
    // Also the length of each row: a surplus text does not compile, but a missing one would be a
    // null pointer, so every row must give all 17.
    constexpr size_t N = sizeof targets / sizeof targets[0];
    // Halves round to the even neighbour on the way to an integer: 2.5 gives 2, -3.5 gives -4, and
    // the Currency -2.5 gives -2. The range is checked after rounding, so -3.5 overflows Byte.
    // True counts as -1 and therefore overflows the unsigned kinds too. Empty acts as 0, as False
    // or as an empty text, while Null is refused by all targets in this table.
    struct Row
    {
        // Text is parsed according to the target. "$FF" is hexadecimal for integers only, so
        // Double and FMTBcd refuse it. " 1e3 " loses its blanks as a number but keeps them as
        // text. As a date, "12" reads as twelve o'clock, half a day and thus 0.5, while "42" is no
        // valid time. 18446744073709551615 reaches UInt64 with every digit intact, which a detour
        // through Double would lose.
        Variant source;
        // A Single is shown widened to Double with 15 digits, hence 1.23450005054474 for 1.2345
        // and 4294967296 for 4294967295. NaN overflows the integer kinds and Currency, is a cast
        // error for FMTBcd and counts as True. 1e300 is too large for FMTBcd and gives an overflow
        // there instead.
        std::array<const char*, N> expected;
    };
    // clang-format off
    const Row rows[] = {
        //                 Smallint  Integer   Single  Double  Currency Date  OleStr  Boolean ShortInt Byte  Word  LongWord Int64 UInt64 String FMTBcd ByteArray
        {Variant(),        {"0",     "0",      "0",    "0",    "0",     "0",  "",     "False", "0",    "0",  "0",  "0",     "0",  "0",   "",    "0",   "!C"}},
        {Variant::Null(),  {"!C",    "!C",     "!C",   "!C",   "!C",    "!C", "!C",   "!C",    "!C",   "!C", "!C", "!C",    "!C", "!C",  "!C",  "!C",  "!C"}},
        {Variant(int16_t(-5)), {"-5", "-5",    "-5",   "-5",   "-5",    "-5", "-5",   "True",  "-5",   "!O", "!O", "!O",    "-5", "!O",  "-5",  "-5",  "!C"}},
        {Variant(300),     {"300",   "300",    "300",  "300",  "300",   "300", "300", "True",  "!O",   "!O", "300", "300",  "300", "300", "300", "300", "!C"}},
        {Variant(2.5f),    {"2",     "2",      "2.5",  "2.5",  "2.5",   "2.5", "2.5", "True",  "2",    "2",  "2",  "2",     "2",  "2",   "2.5", "2.5", "!C"}},
        {Variant(-3.5),    {"-4",    "-4",     "-3.5", "-3.5", "-3.5",  "-3.5", "-3.5", "True", "-4",  "!O", "!O", "!O",    "-4", "!O",  "-3.5", "-3.5", "!C"}},
        {Variant(5e9),     {"!O",    "!O",     "5000000000", "5000000000", "5000000000", "5000000000", "5000000000", "True", "!O", "!O", "!O", "!O", "5000000000", "5000000000", "5000000000", "5000000000", "!C"}},
        {Variant(kNaN),    {"!O",    "!O",     "NAN",  "NAN",  "!O",    "NAN", "NAN", "True",  "!O",   "!O", "!O", "!O",    "!O", "!O",  "NAN", "!C",  "!C"}},
        {Variant(1e300),   {"!O",    "!O",     "!O",   "1E300", "!O",   "1E300", "1E300", "True", "!O", "!O", "!O", "!O",    "!O", "!O",  "1E300", "!O", "!C"}},
        {Cur(12345),       {"1",     "1",      "1.23450005054474", "1.2345", "1.2345", "1.2345", "1.2345", "True", "1", "1", "1", "1", "1", "1", "1.2345", "1.2345", "!C"}},
        {Cur(-25000),      {"-2",    "-2",     "-2.5", "-2.5", "-2.5",  "-2.5", "-2.5", "True", "-2",  "!O", "!O", "!O",    "-2", "!O",  "-2.5", "-2.5", "!C"}},
        {Dt(45356.5),      {"!O",    "45356",  "45356.5", "45356.5", "45356.5", "45356.5", "2024/03/05 12:00:00", "True", "!O", "!O", "45356", "45356", "45356", "45356", "2024/03/05 12:00:00", "45356.5", "!C"}},
        {Variant(u"42"),   {"42",    "42",     "42",   "42",   "42",    "!C", "42",   "True",  "42",   "42", "42", "42",    "42", "42",  "42",  "42",  "!C"}},
        {Variant(u"abc"),  {"!C",    "!C",     "!C",   "!C",   "!C",    "!C", "abc",  "!C",    "!C",   "!C", "!C", "!C",    "!C", "!C",  "abc", "!C",  "!C"}},
        {Variant(u"-2.5"), {"-2",    "-2",     "-2.5", "-2.5", "-2.5",  "!C", "-2.5", "True",  "-2",   "!O", "!O", "!O",    "-2", "!O",  "-2.5", "-2.5", "!C"}},
        {Variant(u" 1e3 "), {"1000", "1000",   "1000", "1000", "1000",  "!C", " 1e3 ", "True", "!O",   "!O", "1000", "1000", "1000", "1000", " 1e3 ", "1000", "!C"}},
        {Variant(u"$FF"),  {"255",   "255",    "!C",   "!C",   "!C",    "!C", "$FF",  "!C",    "!O",   "255", "255", "255", "255", "255", "$FF", "!C",  "!C"}},
        {Variant(u"70000"), {"!O",   "70000",  "70000", "70000", "70000", "!C", "70000", "True", "!O",  "!O", "!O", "70000", "70000", "70000", "70000", "70000", "!C"}},
        {Variant(u"99999999999999999999"), {"!O", "!O", "1.00000002004088E20", "1E20", "!O", "!C", "99999999999999999999", "True", "!O", "!O", "!O", "!O", "!O", "!O", "99999999999999999999", "99999999999999999999", "!C"}},
        {Variant(u"18446744073709551615"), {"!O", "!O", "1.84467440737096E19", "1.84467440737096E19", "!O", "!C", "18446744073709551615", "True", "!O", "!O", "!O", "!O", "!O", "18446744073709551615", "18446744073709551615", "18446744073709551615", "!C"}},
        {Variant(u"INF"),  {"!O",    "!O",     "INF",  "INF",  "!O",    "!C", "INF",  "True",  "!O",   "!O", "!O", "!O",    "!O", "!O",  "INF", "!C",  "!C"}},
        {Variant(u"2024/03/05"), {"!C", "!C",  "!C",   "!C",   "!C",    "45356", "2024/03/05", "!C", "!C", "!C", "!C", "!C", "!C", "!C", "2024/03/05", "!C", "!C"}},
        {Variant(u"True"), {"!C",    "!C",     "!C",   "!C",   "!C",    "!C", "True", "True",  "!C",   "!C", "!C", "!C",    "!C", "!C",  "True", "!C", "!C"}},
        {Variant(true),    {"-1",    "-1",     "-1",   "-1",   "-1",    "-1", "True", "True",  "-1",   "!O", "!O", "!O",    "-1", "!O",  "True", "-1", "!C"}},
        {Variant(false),   {"0",     "0",      "0",    "0",    "0",     "0",  "False", "False", "0",   "0",  "0",  "0",     "0",  "0",   "False", "0", "!C"}},
        {Variant(int8_t(-128)), {"-128", "-128", "-128", "-128", "-128", "-128", "-128", "True", "-128", "!O", "!O", "!O",   "-128", "!O", "-128", "-128", "!C"}},
        {Variant(uint8_t(255)), {"255", "255", "255",  "255",  "255",   "255", "255", "True",  "!O",   "255", "255", "255",  "255", "255", "255", "255", "!C"}},
        {Variant(uint16_t(65535)), {"!O", "65535", "65535", "65535", "65535", "65535", "65535", "True", "!O", "!O", "65535", "65535", "65535", "65535", "65535", "65535", "!C"}},
        {Variant(4294967295u), {"!O", "!O",    "4294967296", "4294967295", "4294967295", "4294967295", "4294967295", "True", "!O", "!O", "!O", "4294967295", "4294967295", "4294967295", "4294967295", "4294967295", "!C"}},
        {Variant(int64_t(INT64_MIN)), {"!O", "!O", "-9.22337203685478E18", "-9.22337203685478E18", "!O", "-9.22337203685478E18", "-9223372036854775808", "True", "!O", "!O", "!O", "!O", "-9223372036854775808", "!O", "-9223372036854775808", "-9223372036854775808", "!C"}},
        {Variant(uint64_t(UINT64_MAX)), {"!O", "!O", "1.84467440737096E19", "1.84467440737096E19", "!O", "1.84467440737096E19", "18446744073709551615", "True", "!O", "!O", "!O", "!O", "!O", "18446744073709551615", "18446744073709551615", "18446744073709551615", "!C"}},
        {Ansi("12"),       {"12",    "12",     "12",   "12",   "12",    "0.5", "12",   "True",  "12",   "12", "12", "12",    "12", "12",  "12",  "12",  "!C"}},
        {Bytes({1, 2}),    {"!C",    "!C",     "!C",   "!C",   "!C",    "!C", "!C",   "!C",    "!C",   "!C", "!C", "!C",    "!C", "!C",  "!C",  "!C",  "[01 02]"}},
        {Variant(Dec("-12.5")), {"-12", "-12", "-12.5", "-12.5", "-12.5", "-12.5", "-12.5", "True", "-12", "!O", "!O", "!O", "-12", "!O", "-12.5", "-12.5", "!C"}},
        {Variant(Dec("0.0")), {"0",  "0",      "0",    "0",    "0",     "0",  "0",    "False", "0",    "0",  "0",  "0",     "0",  "0",   "0",   "0",   "!C"}},
        {Variant(Dec("1e30")), {"!O", "!O",    "1.00000001504747E30", "1E30", "!O", "1E30", "1000000000000000000000000000000", "True", "!O", "!O", "!O", "!O", "!O", "!O", "1000000000000000000000000000000", "1000000000000000000000000000000", "!C"}},
        {Variant::FromArray({Variant(1)}), {"!C", "!C", "!C", "!C", "!C", "!C", "!C",   "!C",    "!C",   "!C", "!C", "!C",    "!C", "!C",  "!C",  "!C",  "!C"}},
    };
    // clang-format on
    for (const Row& row : rows)
        for (size_t t = 0; t < N; ++t)
        {
            const std::string got = Outcome(
                [&]
                {
                    Variant r = VarAsType(row.source, targets[t]);
                    // Inside the lambda, so the kind is checked only when the conversion did not
                    // throw.
                    EXPECT_EQ(r.VarType(), targets[t]);
                    return r;
                });
            // The source is described through Outcome because making its text may itself throw,
            // for instance for an array.
            EXPECT_EQ(got, row.expected[t]) << U8(VarTypeAsText(row.source.VarType())) << " "
                                            << Outcome([&] { return Variant(VarToStr(row.source)); })
                                            << " -> " << U8(VarTypeAsText(targets[t]));
        }
    // Empty and Null as targets; an unknown target.
    EXPECT_TRUE(VarAsType(Variant(5), varEmpty).IsEmpty());
    // Both targets simply drop the value; there is nothing that could fail to convert.
    EXPECT_TRUE(VarAsType(Variant(5), varNull).IsNull());
    EXPECT_THROW(VarAsType(Variant(5), 0x77), EVariantBadVarTypeError);
}

TEST(Variant, ConversionErrorTexts)
{
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Variant::Null().AsInteger(); }),
              "Could not convert variant of type (Null) into type (Integer)");
    // The accessor decides the target named in the text: AsString reports OleStr, AsAnsiString
    // reports String.
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Variant::Null().AsString(); }),
              "Could not convert variant of type (Null) into type (OleStr)");
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Variant::Null().AsAnsiString(); }),
              "Could not convert variant of type (Null) into type (String)");
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Variant(u"abc").AsDouble(); }),
              "Could not convert variant of type (OleStr) into type (Double)");
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Ansi("abc").AsCurrency(); }),
              "Could not convert variant of type (String) into type (Currency)");
    // A value that is a number but out of range gets the overflow class and its own wording; 300
    // is above the 255 a Byte holds.
    EXPECT_EQ(MessageOf<EVariantOverflowError>([] { Variant(300).AsByte(); }),
              "Overflow while converting variant of type (Integer) into type (Byte)");
    EXPECT_EQ(MessageOf<EVariantOverflowError>([] { Variant(uint64_t(UINT64_MAX)).AsInt64(); }),
              "Overflow while converting variant of type (UInt64) into type (Int64)");
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Bytes({1}).AsString(); }),
              "Could not convert variant of type (Array Byte) into type (OleStr)");
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Variant(Dec("1")).AsBytes(); }),
              "Could not convert variant of type (FMTBcd) into type (Array Byte)");
    // The pair of kinds is convertible as such; here the content fails to parse, which gives the
    // same error as an impossible pair.
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { Variant(u"x").AsBcd(); }),
              "Could not convert variant of type (OleStr) into type (FMTBcd)");
    // Raised without a source and target, so the message is the general one.
    EXPECT_EQ(MessageOf<EVariantTypeCastError>([] { VarCastError(); }), "Invalid variant type conversion");
    EXPECT_EQ(MessageOf<EVariantInvalidOpError>([] { VarInvalidOp(); }), "Invalid variant operation");

    struct Name
    {
        // The by-reference flag is combined with a base kind and shows up as a prefix. A code
        // without a name is printed as a dollar sign and four hexadecimal digits.
        TVarType type;
        const char* text;
    } names[] = {
        {varEmpty, "Empty"},
        {varSmallint, "Smallint"},
        {varOleStr, "OleStr"},
        {varBoolean, "Boolean"},
        {varShortInt, "ShortInt"},
        {varLongWord, "LongWord"},
        {varUInt64, "UInt64"},
        {varString, "String"},
        {varFMTBcd, "FMTBcd"},
        {varByteArray, "Array Byte"},
        {varVariantArray, "Array Variant"},
        {varByRef | varInteger, "ByRef Integer"},
        {0x0123, "$0123"},
    };
    for (const auto& n : names)
        EXPECT_EQ(U8(VarTypeAsText(n.type)), n.text);
    // Unlike AsString, which throws for Null above.
    EXPECT_EQ(U8(VarToStr(Variant::Null())), "");
}

TEST(Variant, TextsDatesAndCodePage)
{
    // Dates travel through their text with the default format settings, also before 1900.
    const TDateTime old =
        TimeStampToDateTime({(5 * 60 + 6) * 60000 + 7000, DateTimeToTimeStamp(EncodeDate(1800, 3, 4)).Date});
    // The time part is given in milliseconds: 5 * 60 + 6 = 306 minutes make 18360000, plus 7000
    // for the seconds, so 5:06:07. Building it from separate date and time parts leaves the
    // handling of days before day zero to the library.
    const Variant d = Dt(old);
    EXPECT_EQ(U8(d.AsString()), "1800/03/04 5:06:07");
    // The text carries whole seconds and so does this date, which is why the way back is exact.
    EXPECT_EQ(Variant(d.AsString()).AsDate(), old);
    EXPECT_EQ(VarAsType(Variant(u"1800/03/04 5:06:07"), varDate).VDate(), old);
    // Floats, Currency and packed decimals use the default decimal separator.
    FormatSettings& fs = DefaultFormatSettings();
    // The call returns a reference to settings shared by the whole program, so the copy has to be
    // taken before the change.
    const FormatSettings saved = fs;
    fs.DecimalSeparator = u',';
    EXPECT_EQ(U8(Variant(2.5).AsString()), "2,5");
    EXPECT_EQ(U8(Cur(25000).AsString()), "2,5");
    EXPECT_EQ(U8(Variant(Dec("2.5")).AsString()), "2,5");
    EXPECT_EQ(Variant(u"2,5").AsDouble(), 2.5);
    EXPECT_EQ(Variant(u"2,5").AsCurrency(), 25000);
    // The text is read as 2.5 and then rounded to the even neighbour.
    EXPECT_EQ(Variant(u"2,5").AsInteger(), 2);
    // With a comma as separator the point is no longer part of a number.
    EXPECT_THROW(Variant(u"2.5").AsDouble(), EVariantTypeCastError);
    // Later tests expect a decimal point, so the shared settings must be restored before this one
    // ends.
    fs = saved;

    // The byte pair below is this character only in code page 932, so the checks are skipped under
    // another one.
    if (SystemAnsiCodePage() == 932)
    {
        const Variant ansi(std::string("\x82\xa0"));
        EXPECT_EQ(ansi.AsString(), u"\u3042");
        EXPECT_EQ(Variant(u"\u3042").AsAnsiString(), "\x82\xa0");
        EXPECT_EQ(VarAsType(Variant(u"\u3042"), varString).VString(), "\x82\xa0");
        // The two text kinds compare by their characters, not by their stored bytes.
        EXPECT_EQ(VarCmp(ansi, Variant(u"\u3042")), VARCMP_EQ);
    }
}

TEST(Variant, CompareEveryPairOfKinds)
{
    // Numbers compare by exact value, not after a cast to one side's type. Cast to unsigned, the
    // signed -1 would equal UINT64_MAX; cast to Double, 2^53 + 1 would round to 2^53; both rows
    // expect a strict order. 0.1f is slightly above 0.1 and so compares greater. NaN equals itself
    // and sorts after everything, infinity included.
    struct Case
    {
        // Text against a number is compared as a number, so "10" is greater than 9, but text
        // against text goes by collation, so "10" comes before "9". Two Booleans order False
        // before True; against a number True counts as -1 and is less than 0. A packed decimal
        // equals a Double that agrees in its rounded decimal form, so 0.1 + 0.2 equals 0.3 there.
        Variant a, b;
        const char* result; // "<", "=", ">", "null", "!C" cast error, "!I" invalid operation
    } cases[] = {
        {Variant(1), Variant(2), "<"},
        {Variant(int16_t(-1)), Variant(uint64_t(UINT64_MAX)), "<"},
        {Variant(int64_t(-1)), Variant(uint64_t(0)), "<"},
        {Variant(uint64_t(UINT64_MAX)), Variant(int64_t(INT64_MAX)), ">"},
        {Variant(uint8_t(255)), Variant(int8_t(-128)), ">"},
        {Variant(4294967295u), Variant(-1), ">"},
        {Variant(2), Variant(2.0), "="},
        {Variant(int64_t((1LL << 53) + 1)), Variant(double(1LL << 53)), ">"},
        {Variant(kNaN), Variant(kInf), ">"},
        {Variant(kNaN), Variant(-kNaN), "="},
        {Variant(kNaN), Variant(int64_t(INT64_MAX)), ">"},
        {Variant(-0.0), Variant(0), "="},
        {Variant(-kInf), Variant(int64_t(INT64_MIN)), "<"},
        {Variant(1.5f), Variant(1.5), "="},
        {Variant(0.1f), Variant(0.1), ">"},
        {Cur(15000), Variant(1.5), "="},
        {Cur(10000), Variant(1), "="},
        {Cur(1), Variant(0), ">"},
        {Cur(-1), Cur(0), "<"},
        {Dt(1.5), Variant(1.5), "="},
        {Dt(2), Cur(20000), "="},
        {Variant(false), Variant(true), "<"},
        {Variant(true), Variant(0), "<"},
        {Variant(true), Variant(-1), "="},
        {Variant(u"b"), Variant(u"abc"), ">"},
        {Variant(u"ab"), Variant(u"abc"), "<"},
        {Variant(u"B"), Variant(u"a"), ">"}, // collation order, not code units
        {Variant(u""), Variant(u"a"), "<"},
        {Variant(u"10"), Variant(9), ">"},
        {Variant(9), Variant(u"10"), "<"},
        {Variant(u"10"), Ansi("9"), "<"},
        {Ansi("abc"), Variant(u"abc"), "="},
        {Variant(u"1.5"), Variant(1.5), "="},
        {Variant(u"1.5"), Cur(15000), "="},
        {Variant(u"9223372036854775807"), Variant(int64_t(INT64_MAX)), "="},
        {Variant(u"9223372036854775807"), Variant(int64_t(INT64_MAX - 1)), ">"},
        {Variant(u"abc"), Variant(1), "!C"},
        {Variant(1.5), Variant(u"x"), "!C"},
        {Variant(u"2024/03/05"), Dt(45356), "="},
        {Dt(45356.5), Variant(u"2024/03/05"), ">"},
        {Variant(u"True"), Variant(false), ">"},
        {Variant(u"x"), Variant(true), "!C"},
        {Variant(Dec("0.1")), Variant(0.1), "="},
        {Variant(0.1 + 0.2), Variant(Dec("0.3")), "="},
        {Variant(Dec("1e20")), Variant(kNaN), "<"},
        {Variant(kNaN), Variant(Dec("1e20")), ">"},
        {Variant(Dec("-1e20")), Variant(-kInf), ">"},
        {Variant(Dec("12.5")), Variant(u"12.50"), "="},
        {Variant(Dec("-1")), Variant(true), "="},
        {Variant(Dec("1")), Cur(10001), "<"},
        {Variant(uint64_t(UINT64_MAX)), Variant(Dec("18446744073709551615")), "="},
        {Variant(Dec("2")), Variant(u"x"), "!C"},
        {Variant(), Variant(0), "="},
        {Variant(), Variant(u""), "="},
        {Variant(), Variant(u"a"), "<"},
        {Variant(), Variant(), "="},
        {Variant(), Variant(-1.0), ">"},
        {Variant(false), Variant(), "="},
        {Variant::Null(), Variant(1), "null"},
        {Variant(1), Variant::Null(), "null"},
        {Variant::Null(), Variant::Null(), "null"},
        {Variant::Null(), Variant(), "null"},
        {Bytes({1, 2}), Bytes({1, 2, 0}), "<"},
        {Bytes({2}), Bytes({1, 9}), ">"},
        {Bytes({1, 2}), Bytes({1, 2}), "="},
        {Bytes({}), Bytes({0}), "<"},
        {Bytes({1}), Variant(1), "!I"},
        {Variant(), Bytes({1}), "!I"},
        {Variant::FromArray({}), Variant::FromArray({}), "!I"},
    };
    // Empty takes the neutral value of the other side, 0 or the empty text. Null against anything
    // gives the separate null answer. Byte arrays compare byte by byte, and the shorter one is
    // less when it is a prefix; against another kind they are an invalid operation.
    for (const auto& c : cases)
    {
        const char* got;
        try
        {
            // VarCmp returns a code and not a Variant, so this test maps results and errors itself
            // instead of using Outcome.
            switch (VarCmp(c.a, c.b))
            {
            case VARCMP_LT:
                got = "<";
                break;
            case VARCMP_EQ:
                got = "=";
                break;
            case VARCMP_GT:
                got = ">";
                break;
            // Not an ordering: a caller that handles just less, equal and greater would miss this
            // fourth answer.
            case VARCMP_NULL:
                got = "null";
                break;
            default:
                got = "?";
                break;
            }
        }
        catch (const EVariantTypeCastError&)
        {
            got = "!C";
        }
        catch (const EVariantInvalidOpError&)
        {
            got = "!I";
        }
        EXPECT_STREQ(got, c.result) << U8(VarTypeAsText(c.a.VarType())) << " vs "
                                    << U8(VarTypeAsText(c.b.VarType())) << " ("
                                    << Outcome([&] { return Variant(VarToStr(c.a)); }) << ", "
                                    << Outcome([&] { return Variant(VarToStr(c.b)); }) << ")";
        // The reversed comparison agrees.
        const std::string_view g = got;
        // The null answer and the errors have no mirrored counterpart, so they are left out.
        if (g == "<" || g == ">" || g == "=")
        {
            const int back = VarCmp(c.b, c.a);
            // Swapping the operands turns less into greater and back, and equal stays equal; this
            // catches a pair of kinds handled in one order only.
            EXPECT_EQ(back, g == "<" ? VARCMP_GT : g == ">" ? VARCMP_LT : VARCMP_EQ);
        }
    }
}

TEST(Variant, RelationshipsAndOperators)
{
    // VarCompareValue is stricter than VarCmp about missing values: Empty equals only Empty and
    // not 0, and Null equals Null instead of giving the null answer.
    struct Case
    {
        Variant a, b;
        TVariantRelationship r;
    } cases[] = {
        {Variant(), Variant(), vrEqual},           {Variant(), Variant(0), vrNotEqual},
        {Variant(0), Variant(), vrNotEqual},       {Variant::Null(), Variant::Null(), vrEqual},
        {Variant::Null(), Variant(1), vrNotEqual}, {Variant(), Variant::Null(), vrNotEqual},
        {Variant(1), Variant::Null(), vrNotEqual}, {Variant(1), Variant(2), vrLessThan},
        {Variant(2), Variant(1.5), vrGreaterThan}, {Variant(u"a"), Ansi("a"), vrEqual},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VarCompareValue(c.a, c.b), c.r);

    const Variant null = Variant::Null();
    // The operators need a yes or no, so Null is placed in the order: equal to itself and below
    // the other values.
    EXPECT_TRUE(null == null);
    EXPECT_FALSE(null == Variant(0));
    EXPECT_FALSE(null == Variant());
    EXPECT_TRUE(null < Variant(0));
    EXPECT_FALSE(Variant(0) < null);
    EXPECT_FALSE(null < null);
    EXPECT_TRUE(null <= null);
    // Here the operators follow VarCmp, where Empty counts as 0, and differ from VarCompareValue
    // above.
    EXPECT_TRUE(Variant() == Variant(0));
    EXPECT_TRUE(Variant(1) == Variant(1.0));
    EXPECT_TRUE(Variant(1) != Variant(2));
    // Differs from plain doubles, where NaN is unequal even to itself.
    EXPECT_TRUE(Variant(kNaN) == Variant(kNaN));
    EXPECT_TRUE(Variant(kInf) < Variant(kNaN));
    EXPECT_TRUE(Variant(2) >= Variant(u"2"));
    // The cast to void discards the result, so the compiler does not complain about an unused
    // comparison.
    EXPECT_THROW((void)(Variant(u"abc") == Variant(1)), EVariantTypeCastError);

    // A sort over mixed numbers: Null first, NaN after +infinity.
    std::vector<Variant> values = {Variant(kNaN), Variant(2.5), null,           Variant(kInf),
                                   Variant(-1),   Cur(0),       Variant(-kInf), Variant(uint8_t(7))};
    // std::sort requires a strict weak ordering, which plain double comparison breaks as soon as
    // NaN takes part. Here NaN has a fixed place after infinity and Null one before -infinity, so
    // the result is well defined.
    std::sort(values.begin(), values.end());
    std::vector<std::string> order;
    for (const auto& v : values)
        order.push_back(Render(v));
    EXPECT_EQ(order, (std::vector<std::string>{"Null", "-INF", "-1", "0", "2.5", "7", "INF", "NAN"}));
}

TEST(Variant, StringsCompareByTheLocaleCollation)
{
    EXPECT_EQ(VarCmp(Variant(u"abc"), Variant(u"ABC"), 1041, NORM_IGNORECASE), VARCMP_EQ);
    // Without the flag the case matters, but which of the two comes first is left open.
    EXPECT_NE(VarCmp(Variant(u"abc"), Variant(u"ABC"), 1041, 0), VARCMP_EQ);
    EXPECT_EQ(VarCmp(Variant(u"\u304B"), Variant(u"\u30AB"), 1041, NORM_IGNOREKANATYPE), VARCMP_EQ); // ka
    // The flags also apply when one side is code page text.
    EXPECT_EQ(VarCmp(Ansi("abc"), Variant(u"ABC"), 1041, NORM_IGNORECASE), VARCMP_EQ);
    // Code units would put "B" (0x42) before "a" (0x61); the operators use the user default locale.
    EXPECT_TRUE(Variant(u"a") < Variant(u"B"));
    // Ordering by collation does not make the operators ignore case.
    EXPECT_FALSE(Variant(u"a") == Variant(u"A"));
}

TEST(Variant, Arithmetic)
{
    // Small integer kinds compute as Integer and move to Int64 when the result does not fit:
    // INT32_MAX + 1 gives 2147483648. LongWord goes to Int64 at once, so 4294967295 squared
    // overflows although it would fit an unsigned 64-bit value. UInt64 keeps its kind while the
    // result fits, and 0 - 1 becomes Int64 -1.
    struct Case
    {
        // Plain division gives a Double and tells its failures apart: 1 / 0 is a division by zero,
        // 0 / 0 an invalid operation, and NaN / 0 stays NaN. Integer division and remainder round
        // their operands first, so 7.5 div 2 is 8 div 2 = 4, and 1 % 0.4 divides by 0. They
        // truncate toward zero: -7 div 2 is -3 with remainder -1. INT64_MIN div -1 overflows, yet
        // its remainder is a valid 0.
        Variant a;
        char op; // + - * / d(div) % & | ^
        // Plus joins two texts but adds when just one side is text: "1" + "2" is "12", "1" + 2 is
        // 3. The other operators always read text as numbers. Two varString operands stay
        // varString, and a mix gives varOleStr. Empty beside text acts as an empty text, so "a"
        // survives unchanged. Null on either side gives Null, even for Null div 0, which therefore
        // raises no error.
        Variant b;
        // A date plus or minus a number stays a date, while the difference of two dates is a
        // Double count of days. Currency stays Currency with integers but becomes Double beside a
        // Double or when divided. A packed decimal wins over the other numeric kinds and keeps all
        // digits, so the text with 23 decimals is added without passing through a Double.
        TVarType type;
        // For & | ^ two Booleans, or a Boolean and a text naming one, give a Boolean. Beside a
        // number True becomes -1, all bits set, so True & 6 is 6. Fractions are rounded first: 2.6
        // & 3 is 3 & 3. Two texts are tried for their content: "6" & "3" is 2, and "true" ^
        // "false" is True.
        const char* result;
    } cases[] = {
        {Variant(2), '+', Variant(3), varInteger, "5"},
        {Variant(INT32_MAX), '+', Variant(1), varInt64, "2147483648"},
        {Variant(int16_t(100)), '*', Variant(int16_t(100)), varInteger, "10000"},
        {Variant(uint8_t(200)), '+', Variant(uint8_t(100)), varInteger, "300"},
        {Variant(-2), '-', Variant(uint8_t(3)), varInteger, "-5"},
        {Variant(int64_t(INT64_MAX)), '+', Variant(1), varEmpty, "!O"},
        {Variant(int64_t(INT64_MIN)), '-', Variant(1), varEmpty, "!O"},
        {Variant(int64_t(INT64_MAX)), '*', Variant(int64_t(2)), varEmpty, "!O"},
        {Variant(4294967295u), '+', Variant(1), varInt64, "4294967296"},
        {Variant(65536u), '*', Variant(65536u), varInt64, "4294967296"},
        {Variant(4294967295u), '*', Variant(4294967295u), varEmpty, "!O"},
        {Variant(uint64_t(UINT64_MAX)), '+', Variant(0), varUInt64, "18446744073709551615"},
        {Variant(uint64_t(0)), '-', Variant(1), varInt64, "-1"},
        {Variant(uint64_t(UINT64_MAX)), '*', Variant(uint64_t(UINT64_MAX)), varEmpty, "!O"},
        {Variant(uint64_t(UINT64_MAX)), '+', Variant(uint64_t(1)), varEmpty, "!O"},
        {Variant(7), '/', Variant(2), varDouble, "3.5"},
        {Variant(1), '/', Variant(0), varEmpty, "!Z"},
        {Variant(0.0), '/', Variant(0), varEmpty, "!V"},
        {Variant(kNaN), '/', Variant(0), varDouble, "NAN"},
        {Variant(1e308), '*', Variant(10), varEmpty, "!F"},
        {Variant(kInf), '-', Variant(kInf), varEmpty, "!V"},
        {Variant(kNaN), '+', Variant(1), varDouble, "NAN"},
        {Variant(7), 'd', Variant(2), varInteger, "3"},
        {Variant(-7), 'd', Variant(2), varInteger, "-3"},
        {Variant(-7), '%', Variant(2), varInteger, "-1"},
        {Variant(7.5), 'd', Variant(2), varInteger, "4"},
        {Variant(u"9"), '%', Variant(4), varInteger, "1"},
        {Variant(1), 'd', Variant(0), varEmpty, "!D"},
        {Variant(1), '%', Variant(0.4), varEmpty, "!D"},
        {Variant(int64_t(INT64_MIN)), 'd', Variant(-1), varEmpty, "!O"},
        {Variant(int64_t(INT64_MIN)), '%', Variant(-1), varInt64, "0"},
        {Variant(1.5f), '+', Variant(2.25f), varSingle, "3.75"},
        {Variant(1.5f), '+', Variant(0.25), varDouble, "1.75"},
        {Variant(3e38f), '*', Variant(10.0f), varEmpty, "!F"},
        {Cur(15000), '+', Variant(2), varCurrency, "3.5"},
        {Cur(15000), '*', Cur(15000), varCurrency, "2.25"},
        {Cur(15000), '*', Variant(3), varCurrency, "4.5"},
        {Variant(int64_t(1000000000000000LL)), '*', Cur(1), varCurrency, "100000000000"},
        {Cur(15000), '+', Variant(0.25), varDouble, "1.75"},
        {Cur(INT64_MAX), '+', Cur(1), varEmpty, "!F"},
        {Cur(1), '+', Variant(int64_t(INT64_MAX)), varEmpty, "!F"},
        {Cur(15000), '/', Cur(5000), varDouble, "3"},
        {Dt(45356), '+', Variant(1), varDate, "45357"},
        {Variant(1), '+', Dt(45356), varDate, "45357"},
        {Dt(45356), '-', Variant(0.5), varDate, "45355.5"},
        {Dt(45357), '-', Dt(45356.5), varDouble, "0.5"},
        {Dt(2), '*', Variant(2), varDouble, "4"},
        {Variant(u"1"), '+', Variant(u"2"), varOleStr, "12"},
        {Variant(u"1"), '+', Variant(2), varDouble, "3"},
        {Variant(u"2"), '*', Variant(u"3"), varDouble, "6"},
        {Variant(u"a"), '+', Variant(1), varEmpty, "!C"},
        {Variant(u"a"), '-', Variant(u"b"), varEmpty, "!C"},
        {Ansi("ab"), '+', Ansi("cd"), varString, "abcd"},
        {Ansi("ab"), '+', Variant(u"cd"), varOleStr, "abcd"},
        {Variant(), '+', Variant(u"a"), varOleStr, "a"},
        {Ansi("a"), '+', Variant(), varString, "a"},
        {Variant(), '+', Variant(1), varInteger, "1"},
        {Variant(), '+', Variant(), varInteger, "0"},
        {Variant::Null(), '+', Variant(1), varNull, "Null"},
        {Variant(1), '*', Variant::Null(), varNull, "Null"},
        {Variant::Null(), '+', Variant(u"a"), varNull, "Null"},
        {Variant::Null(), 'd', Variant(0), varNull, "Null"},
        {Variant(true), '+', Variant(1), varInteger, "0"},
        {Variant(Dec("0.1")), '+', Variant(0.2), varFMTBcd, "0.3"},
        {Variant(Dec("1")), '/', Variant(4), varFMTBcd, "0.25"},
        {Variant(Dec("2.5")), '*', Cur(20000), varFMTBcd, "5"},
        {Variant(u"1.5"), '+', Variant(Dec("1")), varFMTBcd, "2.5"},
        {Variant(u"0.12345678901234567890123"), '+', Variant(Dec("1")), varFMTBcd,
         "1.12345678901234567890123"},
        {Variant(uint64_t(UINT64_MAX)), '-', Variant(Dec("0.5")), varFMTBcd, "18446744073709551614.5"},
        {Variant(Dec("1")), '+', Variant(u"x"), varEmpty, "!C"},
        {Variant(Dec("1")), '-', Variant(kNaN), varEmpty, "!C"},
        {Variant(Dec("1")), '/', Variant(0), varEmpty, "!Z"},
        {Variant(Dec("7.5")), 'd', Variant(2), varInteger, "4"},
        {Bytes({1}), '+', Variant(1), varEmpty, "!I"},
        {Variant(1), '*', Bytes({1}), varEmpty, "!I"},
        {Variant::FromArray({}), '+', Variant(1), varEmpty, "!I"},
        {Variant(true), '&', Variant(false), varBoolean, "False"},
        {Variant(true), '|', Variant(false), varBoolean, "True"},
        {Variant(true), '^', Variant(true), varBoolean, "False"},
        {Variant(12), '&', Variant(10), varInteger, "8"},
        {Variant(12), '|', Variant(3), varInteger, "15"},
        {Variant(6), '^', Variant(3), varInteger, "5"},
        {Variant(true), '&', Variant(u"False"), varBoolean, "False"},
        {Variant(u"True"), '|', Variant(false), varBoolean, "True"},
        {Variant(true), '&', Variant(u"x"), varEmpty, "!C"},
        {Variant(int64_t(0xFF00)), '&', Variant(-1), varInt64, "65280"},
        {Variant(uint64_t(UINT64_MAX)), '&', Variant(1), varUInt64, "1"},
        {Variant(2.6), '&', Variant(3), varInteger, "3"},
        {Variant(u"6"), '&', Variant(u"3"), varInteger, "2"},
        {Variant(u"true"), '^', Variant(u"false"), varBoolean, "True"},
        {Variant(true), '&', Variant(6), varInteger, "6"},
        {Variant::Null(), '&', Variant(true), varNull, "Null"},
        {Variant(), '|', Variant(true), varBoolean, "True"},
        {Variant(1e30), '&', Variant(1), varEmpty, "!O"},
        {Bytes({1}), '|', Variant(1), varEmpty, "!I"},
    };
    for (const auto& c : cases)
    {
        // Keeps this value when the operation throws, which is why the error rows list varEmpty as
        // their kind.
        TVarType type = varEmpty;
        const std::string got = Outcome(
            [&]
            {
                Variant r;
                switch (c.op)
                {
                case '+':
                    r = c.a + c.b;
                    break;
                case '-':
                    r = c.a - c.b;
                    break;
                case '*':
                    r = c.a * c.b;
                    break;
                case '/':
                    r = c.a / c.b;
                    break;
                case 'd':
                    // A named function, since C++ has no operator for integer division apart from
                    // the slash, which here gives a Double.
                    r = VarIntDiv(c.a, c.b);
                    break;
                case '%':
                    r = c.a % c.b;
                    break;
                case '&':
                    r = c.a & c.b;
                    break;
                case '|':
                    r = c.a | c.b;
                    break;
                default:
                    // Stands for '^'; a mistyped operator character in the table would end up here
                    // too.
                    r = c.a ^ c.b;
                    break;
                }
                // Recorded apart from the text, as results of different kinds can print alike: a
                // Double 3 and an Integer 3 both show "3".
                type = r.VarType();
                return r;
            });
        EXPECT_EQ(got, c.result) << Render(c.a) << " " << c.op << " " << Outcome([&] { return c.b; });
        EXPECT_EQ(type, c.type) << Render(c.a) << " " << c.op << " " << Outcome([&] { return c.b; });
    }
}

TEST(Variant, NegationAndNot)
{
    // Minus picks a kind that can hold the result. Unsigned kinds move to a signed one, so Byte 5
    // gives Smallint -5, but Byte 0 stays a Byte. Smallint stays for 7 and widens for -32768,
    // whose opposite 32768 does not fit. The UInt64 2^63 just fits as the lowest Int64, and one
    // more overflows.
    struct Case
    {
        char op; // - or ~
        // Int64 and Currency report their lowest value differently: it has no positive counterpart
        // in either, but Int64 gives the variant overflow and Currency the floating-point one.
        // True is -1, so its negation is the Integer 1. Minus leaves Empty as Empty, told from an
        // error row by its empty text.
        Variant v;
        TVarType type;
        // Not flips the bits in the operand's own width: Byte 0 gives 255, Word 1 gives 65534.
        // Fractions are rounded to an integer first, so 2.4 and the Currency 2.5 both become 2 and
        // then -3, and 5e9 needs an Int64. Empty counts as 0 and gives -1. Text is taken as a
        // Boolean or a number by its content: "True" gives False, "5" gives -6.
        const char* result;
    } cases[] = {
        {'-', Variant(INT32_MIN), varInt64, "2147483648"},
        {'-', Variant(5), varInteger, "-5"},
        {'-', Variant(int64_t(INT64_MIN)), varEmpty, "!O"},
        {'-', Variant(int16_t(-32768)), varInteger, "32768"},
        {'-', Variant(int16_t(7)), varSmallint, "-7"},
        {'-', Variant(int8_t(-128)), varSmallint, "128"},
        {'-', Variant(uint8_t(5)), varSmallint, "-5"},
        {'-', Variant(uint8_t(0)), varByte, "0"},
        {'-', Variant(uint16_t(5)), varInteger, "-5"},
        {'-', Variant(5u), varInt64, "-5"},
        {'-', Variant(uint64_t(1ULL << 63)), varInt64, "-9223372036854775808"},
        {'-', Variant(uint64_t((1ULL << 63) + 1)), varEmpty, "!O"},
        {'-', Cur(INT64_MIN), varEmpty, "!F"},
        {'-', Cur(15000), varCurrency, "-1.5"},
        {'-', Variant(1.5f), varSingle, "-1.5"},
        {'-', Variant(kInf), varDouble, "-INF"},
        {'-', Dt(2), varDate, "-2"},
        {'-', Variant(true), varInteger, "1"},
        {'-', Variant(u"3"), varDouble, "-3"},
        {'-', Variant(u"x"), varEmpty, "!C"},
        {'-', Variant(Dec("2.5")), varFMTBcd, "-2.5"},
        {'-', Variant::Null(), varNull, "Null"},
        {'-', Variant(), varEmpty, ""},
        {'-', Bytes({1}), varEmpty, "!I"},
        {'~', Variant(true), varBoolean, "False"},
        {'~', Variant(uint8_t(0)), varByte, "255"},
        {'~', Variant(int8_t(0)), varShortInt, "-1"},
        {'~', Variant(uint16_t(1)), varWord, "65534"},
        {'~', Variant(0), varInteger, "-1"},
        {'~', Variant(0u), varLongWord, "4294967295"},
        {'~', Variant(uint64_t(0)), varUInt64, "18446744073709551615"},
        {'~', Variant(u"True"), varBoolean, "False"},
        {'~', Variant(u"5"), varInteger, "-6"},
        {'~', Variant(u"x"), varEmpty, "!C"},
        {'~', Variant(2.4), varInteger, "-3"},
        {'~', Variant(5e9), varInt64, "-5000000001"},
        {'~', Cur(25000), varInteger, "-3"},
        {'~', Variant(), varInteger, "-1"},
        {'~', Variant::Null(), varNull, "Null"},
        {'~', Bytes({1}), varEmpty, "!I"},
    };
    for (const auto& c : cases)
    {
        TVarType type = varEmpty;
        const std::string got = Outcome(
            [&]
            {
                // Not goes through a function, minus through the overloaded operator.
                Variant r = c.op == '-' ? -c.v : VarNot(c.v);
                type = r.VarType();
                return r;
            });
        EXPECT_EQ(got, c.result) << c.op << Outcome([&] { return c.v; });
        EXPECT_EQ(type, c.type) << c.op << Outcome([&] { return c.v; });
    }
    // Negating a packed zero sets the sign bit; the value stays zero.
    const Variant negZero = -Variant(Dec("0"));
    // Looks at the stored decimal itself, because neither the comparison nor the text below
    // reveals the sign.
    EXPECT_TRUE(negZero.VBcd().IsNegative());
    EXPECT_EQ(VarCmp(negZero, Variant(0)), VARCMP_EQ);
    // The sign of a zero must not reach the text as "-0".
    EXPECT_EQ(U8(negZero.AsString()), "0");
}
