/*
 * Checks what happens when floating-point, Currency and BCD values are mapped to Boolean, integer,
 * float, decimal, date, byte, character and text fields. Each row gives a source field with its
 * stored bytes, a target field and two expected outcomes, and RunCases takes the rows of a test
 * together. The first outcome belongs to the behaviour that stores the closest value it can, by
 * rounding, clamping or cutting. The second belongs to the behaviour that refuses when the value
 * would not survive. NoMethod marks pairs of fields that have no conversion at all. The rows are
 * independent of each other and share just the two constants below.
 */
#include "FieldMapperCases.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace qm;
using namespace qm::test;

namespace
{

// NaN compares false with every bound, so a range check written as two comparisons can let it
// through. That is why nearly every target type here has its own NaN row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Milliseconds in a day. The 64-bit type matters: 730120 * kDay is 63082368000000, far beyond a
// 32-bit int, and the multiplication happens before the result is turned into a double.
constexpr int64_t kDay = 86400000;

// A floating source counts as false near 0 and as true near 1, and how near depends on the source
// type. The same 0.00005 is false from a Single, but from a Double it is a non-zero value that the
// second behaviour refuses. Values that are neither 0 nor 1, NaN included, become true in the
// first behaviour.
TEST(qmsdFieldMapperFloats, BooleanTargetsUseTheSourceTolerance)
{
    // Cur takes the raw stored integer, which is the value times 10000: Cur(10000) is 1.0000 and
    // converts in both behaviours, while Cur(5000) is 0.5000, so it becomes true or is refused.
    // BCD sources in these tables use the same scaled form.
    RunCases({
        {"Single 0.00005", {qmtSingle}, F32(0.00005f), {qmtBoolean}, Stores(Bool(false)), Stores(Bool(false))},
        {"Double 0.00005", {qmtDouble}, F64(0.00005), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"Double 1.0000000000001", {qmtDouble}, F64(1.0000000000001), {qmtBoolean}, Stores(Bool(true)),
         Stores(Bool(true))},
        {"Double -0", {qmtDouble}, F64(-0.0), {qmtBoolean}, Stores(Bool(false)), Stores(Bool(false))},
        {"Double NaN", {qmtDouble}, F64(kNaN), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"Extended 2", {qmtExtended}, F80(2), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"Currency 1.0000", {qmtCurrency}, Cur(10000), {qmtBoolean}, Stores(Bool(true)), Stores(Bool(true))},
        {"Currency 0.5000", {qmtCurrency}, Cur(5000), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"BCD 0", {qmtBCD, 10, 2}, Cur(0), {qmtBoolean}, Stores(Bool(false)), Stores(Bool(false))},
    });
}

TEST(qmsdFieldMapperFloats, IntegerTargetsRoundTiesToEven)
{
    // Limits are tested on both sides. 2^31 as a Single is one above INT32_MAX and is clamped,
    // whereas exactly -2^63 fits an Int64 and passes unchanged. Currency rounds on its scaled
    // integer: 25000 is a tie and gives 2, but -25001 is just past the tie and gives -3. INT64_MAX
    // stands for 922337203685477.5807 and therefore rounds up to 922337203685478.
    RunCases({
        {"Double 255.5 to Byte", {qmtDouble}, F64(255.5), {qmtByte}, Stores(U8(255)), Refuses()},
        {"Double 254.5 to Byte", {qmtDouble}, F64(254.5), {qmtByte}, Stores(U8(254)), Refuses()},
        {"Double 253.5 to Byte", {qmtDouble}, F64(253.5), {qmtByte}, Stores(U8(254)), Refuses()},
        {"Double 2.5 to Int32", {qmtDouble}, F64(2.5), {qmtInt32}, Stores(I32(2)), Refuses()},
        {"Double -2.5 to Int32", {qmtDouble}, F64(-2.5), {qmtInt32}, Stores(I32(-2)), Refuses()},
        {"Double -0 to Int32", {qmtDouble}, F64(-0.0), {qmtInt32}, Stores(I32(0)), Stores(I32(0))},
        {"Double 1e10 to Int32", {qmtDouble}, F64(1e10), {qmtInt32}, Stores(I32(INT32_MAX)), Refuses()},
        {"Double NaN to Int16", {qmtDouble}, F64(kNaN), {qmtInt16}, Stores(I16(-32768)), Refuses()},
        {"Double NaN to Word16", {qmtDouble}, F64(kNaN), {qmtWord16}, Stores(U16(0)), Refuses()},
        {"Double -inf to Int8", {qmtDouble}, F64(-INFINITY), {qmtInt8}, Stores(I8(-128)), Refuses()},
        {"Single -0.4 to Byte", {qmtSingle}, F32(-0.4f), {qmtByte}, Stores(U8(0)), Refuses()},
        {"Single 2^31 to Int32", {qmtSingle}, F32(2147483648.0f), {qmtInt32}, Stores(I32(INT32_MAX)), Refuses()},
        {"Extended 9.3e18 to Int64", {qmtExtended}, F80(9.3e18L), {qmtInt64}, Stores(I64(INT64_MAX)), Refuses()},
        {"Extended -2^63 to Int64", {qmtExtended}, F80(-9223372036854775808.0L), {qmtInt64}, Stores(I64(INT64_MIN)),
         Stores(I64(INT64_MIN))},
        {"Extended 4294967295 to RecRev", {qmtExtended}, F80(4294967295.0L), {qmtRecRev}, Stores(U32(4294967295u)),
         Stores(U32(4294967295u))},
        {"Currency 3.0000 to Byte", {qmtCurrency}, Cur(30000), {qmtByte}, Stores(U8(3)), Stores(U8(3))},
        {"Currency 1.5000 to Int32", {qmtCurrency}, Cur(15000), {qmtInt32}, Stores(I32(2)), Refuses()},
        {"Currency 2.5000 to Int32", {qmtCurrency}, Cur(25000), {qmtInt32}, Stores(I32(2)), Refuses()},
        {"Currency -2.5001 to Int32", {qmtCurrency}, Cur(-25001), {qmtInt32}, Stores(I32(-3)), Refuses()},
        {"Currency 255.4 to Byte", {qmtCurrency}, Cur(2554000), {qmtByte}, Stores(U8(255)), Refuses()},
        {"Currency -0.0001 to Word32", {qmtCurrency}, Cur(-1), {qmtWord32}, Stores(U32(0)), Refuses()},
        {"Currency max to Int64", {qmtCurrency}, Cur(INT64_MAX), {qmtInt64}, Stores(I64(922337203685478)),
         Refuses()},
        {"Currency min to Int64", {qmtCurrency}, Cur(INT64_MIN), {qmtInt64}, Stores(I64(-922337203685478)),
         Refuses()},
        {"BCD -7.0000 to Int8", {qmtBCD, 6, 4}, Cur(-70000), {qmtInt8}, Stores(I8(-7)), Stores(I8(-7))},
    });
}

// Range decides here, not precision. Double 0.1 loses digits as a Single and is still accepted by
// both behaviours, while values too large, or non-zero and below the normal range of the target,
// are refused by the second one. The first behaviour clamps large values to the finite maximum
// with their sign, and keeps small ones as denormals.
TEST(qmsdFieldMapperFloats, FloatTargetsNarrowWithinTheTargetRange)
{
    // NaN becomes +FLT_MAX in a Single, unlike integer targets, where it falls to the lower bound;
    // an Extended target takes it as it is. The denormal 1e-40f passes from Single to Single in
    // both behaviours, although the same magnitude coming from a Double is refused. The 1e4000L
    // row needs a long double with a wider exponent range than double.
    RunCases({
        {"Double -1e300 to Single", {qmtDouble}, F64(-1e300), {qmtSingle}, Stores(F32(-FLT_MAX)), Refuses()},
        {"Double 1e-40 to Single", {qmtDouble}, F64(1e-40), {qmtSingle}, Stores(F32(float(1e-40))), Refuses()},
        {"Double 0 to Single", {qmtDouble}, F64(0), {qmtSingle}, Stores(F32(0)), Stores(F32(0))},
        {"Double -0 to Single", {qmtDouble}, F64(-0.0), {qmtSingle}, Stores(F32(-0.0f)), Stores(F32(-0.0f))},
        {"Double 0.1 to Single", {qmtDouble}, F64(0.1), {qmtSingle}, Stores(F32(0.1f)), Stores(F32(0.1f))},
        {"Double NaN to Single", {qmtDouble}, F64(kNaN), {qmtSingle}, Stores(F32(FLT_MAX)), Refuses()},
        {"Extended 1e4000 to Double", {qmtExtended}, F80(1e4000L), {qmtDouble}, Stores(F64(DBL_MAX)), Refuses()},
        {"Extended -inf to Double", {qmtExtended}, F80(-INFINITY), {qmtDouble}, Stores(F64(-DBL_MAX)), Refuses()},
        {"Extended 1e-320 to Double", {qmtExtended}, F80(1e-320L), {qmtDouble}, Stores(F64(1e-320)), Refuses()},
        {"Single 0.1 to Double", {qmtSingle}, F32(0.1f), {qmtDouble}, Stores(F64(double(0.1f))),
         Stores(F64(double(0.1f)))},
        {"Double NaN to Extended", {qmtDouble}, F64(kNaN), {qmtExtended}, Stores(F80(NAN)), Stores(F80(NAN))},
        {"Single denormal to Single", {qmtSingle}, F32(1e-40f), {qmtSingle}, Stores(F32(1e-40f)),
         Stores(F32(1e-40f))},
        {"Currency 1.2345 to Double", {qmtCurrency}, Cur(12345), {qmtDouble}, Stores(F64(1.2345)),
         Stores(F64(1.2345))},
        {"Currency max to Extended", {qmtCurrency}, Cur(INT64_MAX), {qmtExtended},
         Stores(F80(9223372036854775807.0L / 10000.0L)), Stores(F80(9223372036854775807.0L / 10000.0L))},
    });
}

TEST(qmsdFieldMapperFloats, CurrencyTargetsTestTheBinaryValue)
{
    // The clamp is symmetric: the lowest result is -INT64_MAX, not INT64_MIN. This holds even for
    // Currency to Currency, where INT64_MIN changes by one unit in both behaviours without a
    // refusal. A decimal source such as the BCD row is copied exactly, since its scaled integer
    // needs no rounding.
    RunCases({
        {"Double 1e15", {qmtDouble}, F64(1e15), {qmtCurrency}, Stores(Cur(INT64_MAX)), Refuses()},
        {"Double -1e300", {qmtDouble}, F64(-1e300), {qmtCurrency}, Stores(Cur(-INT64_MAX)), Refuses()},
        {"Double NaN", {qmtDouble}, F64(kNaN), {qmtCurrency}, Stores(Cur(-INT64_MAX)), Refuses()},
        {"Double 1.23456", {qmtDouble}, F64(1.23456), {qmtCurrency}, Stores(Cur(12346)), Refuses()},
        {"Double 0.5", {qmtDouble}, F64(0.5), {qmtCurrency}, Stores(Cur(5000)), Stores(Cur(5000))},
        {"Double 2.25", {qmtDouble}, F64(2.25), {qmtCurrency}, Stores(Cur(22500)), Stores(Cur(22500))},
        {"Double 0.1", {qmtDouble}, F64(0.1), {qmtCurrency}, Stores(Cur(1000)), Refuses()},
        {"Single 0.1", {qmtSingle}, F32(0.1f), {qmtCurrency}, Stores(Cur(1000)), Refuses()},
        {"Double 12.3456", {qmtDouble}, F64(12.3456), {qmtCurrency}, Stores(Cur(123456)), Refuses()},
        {"Double 0.00005 (just above a tie)", {qmtDouble}, F64(0.00005), {qmtCurrency}, Stores(Cur(1)), Refuses()},
        {"Extended 0.00015", {qmtExtended}, F80(0.00015L), {qmtCurrency}, Stores(Cur(2)), Refuses()},
        {"Currency min", {qmtCurrency}, Cur(INT64_MIN), {qmtCurrency}, Stores(Cur(-INT64_MAX)),
         Stores(Cur(-INT64_MAX))},
        {"BCD to Currency", {qmtBCD, 10, 2}, Cur(-123400), {qmtCurrency}, Stores(Cur(-123400)),
         Stores(Cur(-123400))},
    });
}

// Fitting cuts digits at both ends instead of rounding or clamping. Surplus decimals are dropped,
// so 12.3456 becomes 12.34 at scale 2. Surplus leading digits are dropped too: BCD(5,2) has room
// for three integer digits, so 12345.67 keeps 345.67. The second behaviour refuses as soon as a
// non-zero digit is lost.
TEST(qmsdFieldMapperFloats, BcdTargetsFitTheDecimal)
{
    // Floats reach the decimal through their text, and so 0.00015 is cut to 0.0001 at scale 4,
    // where a Currency target rounds the same number up to 0.0002. INT64_MIN stays as it is
    // between equal BCD fields, in contrast to the Currency target, which moves it to -INT64_MAX.
    RunCases({
        {"Currency 12.3456 to BCD(6,2)", {qmtCurrency}, Cur(123456), {qmtBCD, 6, 2}, Stores(Cur(123400)), Refuses()},
        {"Currency 123.4567 to BCD(5,2)", {qmtCurrency}, Cur(1234567), {qmtBCD, 5, 2}, Stores(Cur(1234500)),
         Refuses()},
        {"Currency 12345.67 to BCD(5,2)", {qmtCurrency}, Cur(123456700), {qmtBCD, 5, 2}, Stores(Cur(3456700)),
         Refuses()},
        {"Currency 123.45 to BCD(5,2)", {qmtCurrency}, Cur(1234500), {qmtBCD, 5, 2}, Stores(Cur(1234500)),
         Stores(Cur(1234500))},
        {"BCD min to BCD(20,4)", {qmtBCD, 20, 4}, Cur(INT64_MIN), {qmtBCD, 20, 4}, Stores(Cur(INT64_MIN)),
         Stores(Cur(INT64_MIN))},
        {"Double 12.5 to BCD(5,2)", {qmtDouble}, F64(12.5), {qmtBCD, 5, 2}, Stores(Cur(125000)), Stores(Cur(125000))},
        {"Double 0.00015 to BCD(10,4)", {qmtDouble}, F64(0.00015), {qmtBCD, 10, 4}, Stores(Cur(1)), Refuses()},
        {"Single -0.5 to BCD(3,1)", {qmtSingle}, F32(-0.5f), {qmtBCD, 3, 1}, Stores(Cur(-5000)), Stores(Cur(-5000))},
        // Texts with an exponent have no decimal form: refused in both behaviours instead of raised.
        {"Double 1e20 to BCD(20,4)", {qmtDouble}, F64(1e20), {qmtBCD, 20, 4}, Refuses(), Refuses()},
        {"Double 1e-6 to BCD(10,4)", {qmtDouble}, F64(1e-6), {qmtBCD, 10, 4}, Refuses(), Refuses()},
        {"Double NaN to BCD(10,4)", {qmtDouble}, F64(kNaN), {qmtBCD, 10, 4}, Refuses(), Refuses()},
        {"Extended inf to BCD(10,4)", {qmtExtended}, F80(INFINITY), {qmtBCD, 10, 4}, Refuses(), Refuses()},
    });
}

// A DateTime is stored as a double that counts milliseconds, while the Double source counts days,
// with the time as the fraction. Day 36526 maps to day 730120, an offset of 693594 days. NaN and
// 1e300 are no dates and are refused by both behaviours. A Single has no conversion to DateTime.
TEST(qmsdFieldMapperFloats, DateTimeAndByteArrayTargets)
{
    // The number after the value in Stores covers the bytes of the target beyond the value: an
    // Extended has 10 bytes, so a field of 12 leaves 2. A byte array smaller than the source value
    // gives NoMethod, because a cut number would be meaningless.
    RunCases({
        // Noon on 2000-01-01, day 730120 counted from 0001-01-01.
        {"Double 36526.5 to DateTime", {qmtDouble}, F64(36526.5), {qmtDateTime},
         Stores(F64(double(730120 * kDay + 43200000))), Stores(F64(double(730120 * kDay + 43200000)))},
        {"Double NaN to DateTime", {qmtDouble}, F64(kNaN), {qmtDateTime}, Refuses(), Refuses()},
        {"Double 1e300 to DateTime", {qmtDouble}, F64(1e300), {qmtDateTime}, Refuses(), Refuses()},
        {"Single to DateTime", {qmtSingle}, F32(1), {qmtDateTime}, NoMethod(), NoMethod()},
        {"Extended to ByteArray(10)", {qmtExtended}, F80(-1.5L), {qmtByteArray, 12}, Stores(F80(-1.5L), 2),
         Stores(F80(-1.5L), 2)},
        {"Extended to ByteArray(9)", {qmtExtended}, F80(-1.5L), {qmtByteArray, 9}, NoMethod(), NoMethod()},
        {"Single to ByteArray(4)", {qmtSingle}, F32(2.5f), {qmtByteArray, 4}, Stores(F32(2.5f)), Stores(F32(2.5f))},
        {"Currency to ByteArray(7)", {qmtCurrency}, Cur(1), {qmtByteArray, 7}, NoMethod(), NoMethod()},
    });
}

// The character stored is the first one of the value's text, and the second behaviour accepts it
// only if it is the whole text. That leaves the values 0 to 9: 12 would store '1', -1 would store
// just the sign, and NaN stores the N of its text.
TEST(qmsdFieldMapperFloats, CharacterTargetsTakeOnlyWholeDigits)
{
    // Currency 7.0000 has the text "7", without trailing zeros, and so fits one character; 7.5000
    // does not.
    RunCases({
        {"Double 3 to Char", {qmtDouble}, F64(3), {qmtChar}, Stores(Chr('3')), Stores(Chr('3'))},
        {"Double 3.5 to Char", {qmtDouble}, F64(3.5), {qmtChar}, Stores(Chr('3')), Refuses()},
        {"Double 12 to Char", {qmtDouble}, F64(12), {qmtChar}, Stores(Chr('1')), Refuses()},
        {"Double NaN to WideChar", {qmtDouble}, F64(kNaN), {qmtWideChar}, Stores(WChr(u'N')), Refuses()},
        {"Single 9 to WideChar", {qmtSingle}, F32(9), {qmtWideChar}, Stores(WChr(u'9')), Stores(WChr(u'9'))},
        {"Currency 7.0000 to Char", {qmtCurrency}, Cur(70000), {qmtChar}, Stores(Chr('7')), Stores(Chr('7'))},
        {"Currency 7.5000 to Char", {qmtCurrency}, Cur(75000), {qmtChar}, Stores(Chr('7')), Refuses()},
        {"Currency -1.0000 to Char", {qmtCurrency}, Cur(-10000), {qmtChar}, Stores(Chr('-')), Refuses()},
    });
}

// Text is cut at the field's length in the first behaviour and refused in the second. The target's
// locale sets the decimal separator: 1031 turns 1.5 into "1,5". Cutting can change the magnitude
// and not just the precision: the 21-character row loses the last digit of E-300 and reads as
// E-30.
TEST(qmsdFieldMapperFloats, TextTargetsHoldEveryValueOrCheck)
{
    // Texts carry at most 15 significant digits. A sign, 15 digits, the point and E-300 make 22
    // characters, as do a sign, "0.", four zeros and 15 digits. A Single is widened before it is
    // formatted, so 0.1f shows its binary error as 0.100000001490116, 17 characters. The lowest
    // Currency has 19 digits and is rounded to -922337203685478, which fits 16 characters and
    // passes in both behaviours.
    RunCases({
        {"Double 1.5, no locale", {qmtDouble}, F64(1.5), {qmtNullString, 10}, Stores(NullStringOf("1.5")),
         Stores(NullStringOf("1.5"))},
        {"Double 1.5, German target", {qmtDouble}, F64(1.5), {qmtNullString, 10, 0, 1031},
         Stores(NullStringOf("1,5")), Stores(NullStringOf("1,5"))},
        {"Double 1e20", {qmtDouble}, F64(1e20), {qmtShortString, 10}, Stores(ShortStringOf("1E20")),
         Stores(ShortStringOf("1E20"))},
        {"Double NaN", {qmtDouble}, F64(kNaN), {qmtWideString, 5}, Stores(WideStringOf(u"NAN")),
         Stores(WideStringOf(u"NAN"))},
        // The widest texts of a float have 22 characters: a shorter target checks every value.
        {"Double longest, 21 characters", {qmtDouble}, F64(-1.23456789012345E-300), {qmtNullString, 21},
         Stores(NullStringOf("-1.23456789012345E-30")), Refuses()},
        {"Double longest, 22 characters", {qmtDouble}, F64(-1.23456789012345E-300), {qmtNullString, 22},
         Stores(NullStringOf("-1.23456789012345E-300")), Stores(NullStringOf("-1.23456789012345E-300"))},
        {"Double fixed longest", {qmtDouble}, F64(-1.23456789012345E-5), {qmtWideString, 22},
         Stores(WideStringOf(u"-0.0000123456789012345")), Stores(WideStringOf(u"-0.0000123456789012345"))},
        {"Single 0.1 to NullString(10)", {qmtSingle}, F32(0.1f), {qmtNullString, 10},
         Stores(NullStringOf("0.10000000")), Refuses()},
        {"Single 0.1 to NullString(17)", {qmtSingle}, F32(0.1f), {qmtNullString, 17},
         Stores(NullStringOf("0.100000001490116")), Stores(NullStringOf("0.100000001490116"))},
        {"Currency 17 characters", {qmtCurrency}, Cur(-999999999999999), {qmtShortString, 16},
         Stores(ShortStringOf("-99999999999.999")), Refuses()},
        {"Currency 17 characters fit", {qmtCurrency}, Cur(-999999999999999), {qmtShortString, 17},
         Stores(ShortStringOf("-99999999999.9999")), Stores(ShortStringOf("-99999999999.9999"))},
        {"Currency min", {qmtCurrency}, Cur(INT64_MIN), {qmtNullString, 16},
         Stores(NullStringOf("-922337203685478")), Stores(NullStringOf("-922337203685478"))},
        {"Currency 0.0001", {qmtCurrency}, Cur(1), {qmtNullString, 6}, Stores(NullStringOf("0.0001")),
         Stores(NullStringOf("0.0001"))},
    });
}

} // namespace
