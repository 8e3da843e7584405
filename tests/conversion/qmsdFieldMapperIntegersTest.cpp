/*
 * Checks what integer, auto-increment, record revision and Boolean fields become in integer,
 * float, decimal, character, text and byte array fields. Each row gives a source field and its
 * bytes, a target field and two outcomes. The first is for the behaviour that clamps or cuts to
 * something storable, the second for the one that refuses a value that doesn't fit. Rounding to a
 * float is accepted by both. Boolean sources come last because they follow the stored byte and not
 * the logical value, which gives a different number for different targets.
 */
#include "FieldMapperCases.h"

#include <cstdint>
#include <limits>

using namespace qm;
using namespace qm::test;

namespace
{

// The largest whole number a Currency can hold. Times 10000 it gives 9223372036854770000, still
// below INT64_MAX; one more would give 9223372036854780000 and overflow. The rows multiply it by
// 10000 to get the stored form.
constexpr int64_t kMaxWholeCurrency = 922337203685477;

// The source is read with its own width and sign before it meets the target's limits. Word32 max
// is therefore 4294967295 and clamps to INT32_MAX instead of turning into -1, and AutoInc and
// RecRev are unsigned in the same way. Negative values clamp to 0 in unsigned targets.
TEST(qmsdFieldMapperIntegers, IntegerTargetsClampOrRefuse)
{
    // The limits themselves pass: -128 fits an Int8 in both behaviours, while -129 is clamped or
    // refused. The last row checks that a narrow negative value is widened with its sign; with
    // zero bytes on top, -1 would arrive as 65535.
    RunCases({
        {"Int16 300 to Int8", {qmtInt16}, I16(300), {qmtInt8}, Stores(I8(127)), Refuses()},
        {"Int16 -129 to Int8", {qmtInt16}, I16(-129), {qmtInt8}, Stores(I8(-128)), Refuses()},
        {"Int16 -128 to Int8", {qmtInt16}, I16(-128), {qmtInt8}, Stores(I8(-128)), Stores(I8(-128))},
        {"Int16 -1 to Byte", {qmtInt16}, I16(-1), {qmtByte}, Stores(U8(0)), Refuses()},
        {"Int8 -5 to Word16", {qmtInt8}, I8(-5), {qmtWord16}, Stores(U16(0)), Refuses()},
        {"Byte 200 to Int8", {qmtByte}, U8(200), {qmtInt8}, Stores(I8(127)), Refuses()},
        {"Word32 max to Int32", {qmtWord32}, U32(4294967295u), {qmtInt32}, Stores(I32(INT32_MAX)), Refuses()},
        {"Word32 max to Int64", {qmtWord32}, U32(4294967295u), {qmtInt64}, Stores(I64(4294967295)),
         Stores(I64(4294967295))},
        {"Word32 70000 to Int16", {qmtWord32}, U32(70000), {qmtInt16}, Stores(I16(32767)), Refuses()},
        {"AutoInc 70000 to Int16", {qmtAutoInc}, U32(70000), {qmtInt16}, Stores(I16(32767)), Refuses()},
        {"RecRev max to AutoInc", {qmtRecRev}, U32(4294967295u), {qmtAutoInc}, Stores(U32(4294967295u)),
         Stores(U32(4294967295u))},
        {"Word32 to RecRev", {qmtWord32}, U32(123456), {qmtRecRev}, Stores(U32(123456)), Stores(U32(123456))},
        {"Int64 -1 to Word32", {qmtInt64}, I64(-1), {qmtWord32}, Stores(U32(0)), Refuses()},
        {"Int64 max to Int32", {qmtInt64}, I64(INT64_MAX), {qmtInt32}, Stores(I32(INT32_MAX)), Refuses()},
        {"Int64 min to Int64", {qmtInt64}, I64(INT64_MIN), {qmtInt64}, Stores(I64(INT64_MIN)),
         Stores(I64(INT64_MIN))},
        {"Int32 min to Int16", {qmtInt32}, I32(INT32_MIN), {qmtInt16}, Stores(I16(-32768)), Refuses()},
        {"Word16 65535 to Int16", {qmtWord16}, U16(65535), {qmtInt16}, Stores(I16(32767)), Refuses()},
        {"Int16 -1 to Int32 (sign-extended)", {qmtInt16}, I16(-1), {qmtInt32}, Stores(I32(-1)), Stores(I32(-1))},
    });
}

// For a Boolean target the second behaviour takes just 0 and 1, so -1 is refused there and true in
// the first. The row with 2^32 has 32 low bits of zero: a test that narrowed the value first would
// take it for false.
TEST(qmsdFieldMapperIntegers, BooleanFloatAndCurrencyTargets)
{
    // Currency clamps integers to the whole limit and not to INT64_MAX, so 1e15 becomes
    // 922337203685477.0000, while the same number from a Double ends at 922337203685477.5807. The
    // limit itself passes in both behaviours. Int32 min shows that the factor 10000 has to be
    // applied in 64 bits.
    RunCases({
        {"Int64 2^32 to Boolean", {qmtInt64}, I64(int64_t(1) << 32), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"Int32 1 to Boolean", {qmtInt32}, I32(1), {qmtBoolean}, Stores(Bool(true)), Stores(Bool(true))},
        {"Byte 0 to Boolean", {qmtByte}, U8(0), {qmtBoolean}, Stores(Bool(false)), Stores(Bool(false))},
        {"Int8 -1 to Boolean", {qmtInt8}, I8(-1), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        // Beyond 2^24 and 2^53 the nearest value is stored, ties to even.
        {"Int32 2^24+1 to Single", {qmtInt32}, I32(16777217), {qmtSingle}, Stores(F32(16777216.0f)),
         Stores(F32(16777216.0f))},
        {"Int64 2^53+1 to Double", {qmtInt64}, I64((int64_t(1) << 53) + 1), {qmtDouble},
         Stores(F64(9007199254740992.0)), Stores(F64(9007199254740992.0))},
        {"Int64 2^53+3 to Double", {qmtInt64}, I64((int64_t(1) << 53) + 3), {qmtDouble},
         Stores(F64(9007199254740996.0)), Stores(F64(9007199254740996.0))},
        {"Int64 max to Extended", {qmtInt64}, I64(INT64_MAX), {qmtExtended}, Stores(F80(9223372036854775807.0L)),
         Stores(F80(9223372036854775807.0L))},
        {"Word32 max to Single", {qmtWord32}, U32(4294967295u), {qmtSingle}, Stores(F32(4294967296.0f)),
         Stores(F32(4294967296.0f))},
        {"Int64 1e15 to Currency", {qmtInt64}, I64(1000000000000000), {qmtCurrency},
         Stores(Cur(kMaxWholeCurrency * 10000)), Refuses()},
        {"Int64 -1e15 to Currency", {qmtInt64}, I64(-1000000000000000), {qmtCurrency},
         Stores(Cur(-kMaxWholeCurrency * 10000)), Refuses()},
        {"Int64 whole limit to Currency", {qmtInt64}, I64(kMaxWholeCurrency), {qmtCurrency},
         Stores(Cur(kMaxWholeCurrency * 10000)), Stores(Cur(kMaxWholeCurrency * 10000))},
        {"Int32 min to Currency", {qmtInt32}, I32(INT32_MIN), {qmtCurrency}, Stores(Cur(int64_t(INT32_MIN) * 10000)),
         Stores(Cur(int64_t(INT32_MIN) * 10000))},
    });
}

// Precision minus scale gives the integer digits, and a longer number loses its leading ones. Byte
// 255 fits BCD(3,0) but becomes 55 in BCD(2,0). The second behaviour refuses instead of dropping a
// digit. The sign is kept and takes no digit of its own.
TEST(qmsdFieldMapperIntegers, BcdTargetsFitToPrecisionAndScale)
{
    // BCD(20,4) has 16 integer digits. 1e17+5 has 18, so its last 16 are fourteen or more zeros
    // and a 5, stored as 50000 units. 1e15 has just 16 digits and passes that step, yet it exceeds
    // what the scaled 64-bit integer can hold and is clamped to INT64_MAX, or to -INT64_MAX when
    // negative.
    RunCases({
        // Three integer digits: 12345 keeps its last three.
        {"Int32 12345 to BCD(5,2)", {qmtInt32}, I32(12345), {qmtBCD, 5, 2}, Stores(Cur(3450000)), Refuses()},
        {"Int32 -12345 to BCD(5,2)", {qmtInt32}, I32(-12345), {qmtBCD, 5, 2}, Stores(Cur(-3450000)), Refuses()},
        {"Int32 345 to BCD(5,2)", {qmtInt32}, I32(345), {qmtBCD, 5, 2}, Stores(Cur(3450000)), Stores(Cur(3450000))},
        // Ten integer digits take every Int32 unfitted.
        {"Int32 12345 to BCD(14,4)", {qmtInt32}, I32(12345), {qmtBCD, 14, 4}, Stores(Cur(123450000)),
         Stores(Cur(123450000))},
        {"Int32 min to BCD(14,4)", {qmtInt32}, I32(INT32_MIN), {qmtBCD, 14, 4},
         Stores(Cur(int64_t(INT32_MIN) * 10000)), Stores(Cur(int64_t(INT32_MIN) * 10000))},
        {"Byte 255 to BCD(3,0)", {qmtByte}, U8(255), {qmtBCD, 3, 0}, Stores(Cur(2550000)), Stores(Cur(2550000))},
        {"Byte 255 to BCD(2,0)", {qmtByte}, U8(255), {qmtBCD, 2, 0}, Stores(Cur(550000)), Refuses()},
        // Int64 values are always fitted from their exact digits, beyond the Currency range too.
        {"Int64 1e17+5 to BCD(20,4)", {qmtInt64}, I64(100000000000000005), {qmtBCD, 20, 4}, Stores(Cur(50000)),
         Refuses()},
        {"Int64 1e15 to BCD(20,4)", {qmtInt64}, I64(1000000000000000), {qmtBCD, 20, 4}, Stores(Cur(INT64_MAX)),
         Refuses()},
        {"Int64 -1e15 to BCD(20,4)", {qmtInt64}, I64(-1000000000000000), {qmtBCD, 20, 4},
         Stores(Cur(-INT64_MAX)), Refuses()},
        {"Int64 whole limit to BCD(19,4)", {qmtInt64}, I64(-kMaxWholeCurrency), {qmtBCD, 19, 4},
         Stores(Cur(-kMaxWholeCurrency * 10000)), Stores(Cur(-kMaxWholeCurrency * 10000))},
    });
}

// The value is written as decimal text and cut to the length of the target, where a character
// target counts as length 1. The second behaviour refuses if anything is cut. The sign counts as a
// character, so Int8 min needs 4 and Int16 min needs 6.
TEST(qmsdFieldMapperIntegers, CharacterAndTextTargets)
{
    // 2^32+5 is 4294967301 and gives '4'; narrowed to 32 bits it would wrongly give '5' and look
    // like a fitting digit. A field shorter than the widest text of its source type still works
    // for values that fit: NullString(3) takes -99 but not -128. Int64 min has 20 characters and
    // loses its last digit in a field of 19.
    RunCases({
        {"Byte 7 to Char", {qmtByte}, U8(7), {qmtChar}, Stores(Chr('7')), Stores(Chr('7'))},
        {"Byte 10 to Char", {qmtByte}, U8(10), {qmtChar}, Stores(Chr('1')), Refuses()},
        {"Int8 -5 to Char", {qmtInt8}, I8(-5), {qmtChar}, Stores(Chr('-')), Refuses()},
        {"Int64 2^32+5 to WideChar", {qmtInt64}, I64((int64_t(1) << 32) + 5), {qmtWideChar}, Stores(WChr(u'4')),
         Refuses()},
        {"Int64 9 to WideChar", {qmtInt64}, I64(9), {qmtWideChar}, Stores(WChr(u'9')), Stores(WChr(u'9'))},
        {"Int16 min to NullString(5)", {qmtInt16}, I16(-32768), {qmtNullString, 5}, Stores(NullStringOf("-3276")),
         Refuses()},
        {"Int16 min to NullString(6)", {qmtInt16}, I16(-32768), {qmtNullString, 6}, Stores(NullStringOf("-32768")),
         Stores(NullStringOf("-32768"))},
        {"Int16 1234 to WideString(3)", {qmtInt16}, I16(1234), {qmtWideString, 3}, Stores(WideStringOf(u"123")),
         Refuses()},
        {"Int16 123 to WideString(3)", {qmtInt16}, I16(123), {qmtWideString, 3}, Stores(WideStringOf(u"123")),
         Stores(WideStringOf(u"123"))},
        {"Int8 min to ShortString(4)", {qmtInt8}, I8(-128), {qmtShortString, 4}, Stores(ShortStringOf("-128")),
         Stores(ShortStringOf("-128"))},
        {"Int8 min to NullString(3)", {qmtInt8}, I8(-128), {qmtNullString, 3}, Stores(NullStringOf("-12")),
         Refuses()},
        {"Int8 -99 to NullString(3)", {qmtInt8}, I8(-99), {qmtNullString, 3}, Stores(NullStringOf("-99")),
         Stores(NullStringOf("-99"))},
        {"Word32 max to ShortString(10)", {qmtWord32}, U32(4294967295u), {qmtShortString, 10},
         Stores(ShortStringOf("4294967295")), Stores(ShortStringOf("4294967295"))},
        {"Int64 min to NullString(19)", {qmtInt64}, I64(INT64_MIN), {qmtNullString, 19},
         Stores(NullStringOf("-922337203685477580")), Refuses()},
    });
}

// A byte array needs at least the size of the source value, otherwise there is no conversion; 4
// bytes into 3 are not cut. In a larger field the value comes first and the rest is counted by the
// second argument of Stores, 6 - 4 = 2 here.
TEST(qmsdFieldMapperIntegers, ByteArrayTargetsTakeTheRawBytes)
{
    // The Boolean row is not a plain copy: the source byte $01 arrives as the stored form of true,
    // Bool(true).
    RunCases({
        {"Int32 to ByteArray(3)", {qmtInt32}, I32(0x01020304), {qmtByteArray, 3}, NoMethod(), NoMethod()},
        {"Int32 to ByteArray(6)", {qmtInt32}, I32(0x01020304), {qmtByteArray, 6}, Stores(I32(0x01020304), 2),
         Stores(I32(0x01020304), 2)},
        {"Int64 to ByteArray(8)", {qmtInt64}, I64(-2), {qmtByteArray, 8}, Stores(I64(-2)), Stores(I64(-2))},
        {"Word16 to ByteArray(1)", {qmtWord16}, U16(7), {qmtByteArray, 1}, NoMethod(), NoMethod()},
        {"Boolean $01 to ByteArray(2)", {qmtBoolean}, U8(1), {qmtByteArray, 2}, Stores(Bool(true), 1),
         Stores(Bool(true), 1)},
    });
}

// Signed reading applies to Int64, Int8, floats, Currency and BCD, unsigned reading to Int32,
// Int16 and Byte, and the magnitude to Word16 and RecRev. Int32 and Int64 thus differ for the same
// byte, 255 against -1. A source byte of $01 reads as 1 in the number rows and stays $01 in a
// Boolean target. Character and text targets get '1' or '0', and a text field of length 0 has no
// conversion. Both behaviours agree in every row, so none of these values counts as a loss.
TEST(qmsdFieldMapperIntegers, BooleanSourcesConvertTheStoredByte)
{
    // True is stored as $FF: it reads as -1 where the byte is taken as signed, 255 where unsigned, and 1
    // as a magnitude.
    RunCases({
        {"True to Int64", {qmtBoolean}, Bool(true), {qmtInt64}, Stores(I64(-1)), Stores(I64(-1))},
        {"True to Int32", {qmtBoolean}, Bool(true), {qmtInt32}, Stores(I32(255)), Stores(I32(255))},
        {"True to Int16", {qmtBoolean}, Bool(true), {qmtInt16}, Stores(I16(255)), Stores(I16(255))},
        {"True to Int8", {qmtBoolean}, Bool(true), {qmtInt8}, Stores(I8(-1)), Stores(I8(-1))},
        {"True to Byte", {qmtBoolean}, Bool(true), {qmtByte}, Stores(U8(255)), Stores(U8(255))},
        {"True to Word16", {qmtBoolean}, Bool(true), {qmtWord16}, Stores(U16(1)), Stores(U16(1))},
        {"True to RecRev", {qmtBoolean}, Bool(true), {qmtRecRev}, Stores(U32(1)), Stores(U32(1))},
        {"True to Double", {qmtBoolean}, Bool(true), {qmtDouble}, Stores(F64(-1)), Stores(F64(-1))},
        {"True to Extended", {qmtBoolean}, Bool(true), {qmtExtended}, Stores(F80(-1)), Stores(F80(-1))},
        {"True to Currency", {qmtBoolean}, Bool(true), {qmtCurrency}, Stores(Cur(-10000)), Stores(Cur(-10000))},
        {"True to BCD(1,0)", {qmtBoolean}, Bool(true), {qmtBCD, 1, 0}, Stores(Cur(-10000)), Stores(Cur(-10000))},
        {"$01 to Int64", {qmtBoolean}, U8(1), {qmtInt64}, Stores(I64(1)), Stores(I64(1))},
        {"$01 to Currency", {qmtBoolean}, U8(1), {qmtCurrency}, Stores(Cur(10000)), Stores(Cur(10000))},
        {"$01 to Boolean", {qmtBoolean}, U8(1), {qmtBoolean}, Stores(U8(1)), Stores(U8(1))},
        {"True to Char", {qmtBoolean}, Bool(true), {qmtChar}, Stores(Chr('1')), Stores(Chr('1'))},
        {"False to WideChar", {qmtBoolean}, Bool(false), {qmtWideChar}, Stores(WChr(u'0')), Stores(WChr(u'0'))},
        {"True to ShortString(1)", {qmtBoolean}, Bool(true), {qmtShortString, 1}, Stores(ShortStringOf("1")),
         Stores(ShortStringOf("1"))},
        {"False to NullString(1)", {qmtBoolean}, Bool(false), {qmtNullString, 1}, Stores(NullStringOf("0")),
         Stores(NullStringOf("0"))},
        {"True to WideString(1)", {qmtBoolean}, Bool(true), {qmtWideString, 1}, Stores(WideStringOf(u"1")),
         Stores(WideStringOf(u"1"))},
        {"True to NullString(0)", {qmtBoolean}, Bool(true), {qmtNullString, 0}, NoMethod(), NoMethod()},
    });
}

} // namespace
