/*
 * Checks the conversions between a ten-byte packed extended value and the native long double and
 * double. Expected results come from two sources: the raw memory of the host's own x87 long
 * double, and byte arrays built by hand from a significand and a sign/exponent word. Where the
 * sign of zero matters the tests compare bytes or use signbit, because == treats -0.0 and 0.0 as
 * equal.
 */
#include "platform/Extended.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

// Lays the value out little-endian: eight significand bytes, lowest first, then the word with the
// sign in bit 15 above the biased exponent. For 1.0 (0x8000000000000000, 0x3FFF) that gives seven
// zero bytes, then 80 FF 3F.
ExtendedBytes Bytes(uint64_t significand, uint16_t signExponent)
{
    ExtendedBytes b{};
    for (int i = 0; i < 8; ++i)
        b[size_t(i)] = uint8_t(significand >> (8 * i));
    b[8] = uint8_t(signExponent);
    b[9] = uint8_t(signExponent >> 8);
    return b;
}

// The x87 value's own ten bytes, as the hardware stores it.
ExtendedBytes Memory(long double v)
{
    ExtendedBytes b{};
    // Ten bytes carry the value; the rest of a long double is padding with no defined content.
    std::memcpy(b.data(), &v, 10);
    return b;
}

// Byte comparison tells -0.0 from 0.0 and, by stopping after ten bytes, ignores the padding.
bool SameLongDouble(long double a, long double b)
{
    return std::memcmp(&a, &b, 10) == 0;
}

} // namespace

TEST(Extended, PackedFieldsMatchTheHardwareLayout)
{
    static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended long double");
    const long double values[] = {
        0.0L,
        -0.0L,
        1.0L,
        -2.0L,
        0.1L,
        -1234567.891L,
        3.0L / 7,
        LDBL_MAX,
        -LDBL_MAX,
        LDBL_MIN,
        LDBL_MIN / 2, // denormal
        std::numeric_limits<long double>::denorm_min(),
        -std::numeric_limits<long double>::denorm_min() * 12345,
        std::numeric_limits<long double>::infinity(),
        -std::numeric_limits<long double>::infinity(),
        1e4000L,
        1e-4000L,
    };
    for (long double v : values)
    {
        const ExtendedBytes packed = ToExtended(v);
        EXPECT_EQ(packed, Memory(v)) << double(v);
        EXPECT_TRUE(SameLongDouble(FromExtended(packed), v)) << double(v);
    }
    EXPECT_EQ(ToExtended(1.0L), Bytes(0x8000000000000000ULL, 0x3FFF));
    // Exponent 1 is biased to 16383 + 1 = 0x4000, and the sign bit makes it 0xC000.
    EXPECT_EQ(ToExtended(-2.0L), Bytes(0x8000000000000000ULL, 0xC000));
    EXPECT_EQ(ToExtended(std::numeric_limits<long double>::infinity()), Bytes(0x8000000000000000ULL, 0x7FFF));
    EXPECT_EQ(ToExtended(std::numeric_limits<long double>::denorm_min()), Bytes(1, 0));
    EXPECT_TRUE(std::signbit(FromExtended(ToExtended(-0.0L))));
}

TEST(Extended, NaNsAndInvalidEncodings)
{
    const ExtendedBytes qnan = ToExtended(-std::numeric_limits<long double>::quiet_NaN());
    // The sign and a full exponent give 0xFFFF; the integer bit and the top fraction bit, which
    // marks a quiet NaN, give 0xC000000000000000.
    EXPECT_EQ(qnan, Bytes(0xC000000000000000ULL, 0xFFFF));
    EXPECT_TRUE(std::isnan(FromExtended(qnan)));
    EXPECT_TRUE(std::isnan(FromExtended(Bytes(0x8000000000000001ULL, 0x7FFF)))); // signalling NaN
    // Unnormal (integer bit clear, exponent not zero) and pseudo-infinity are invalid operands.
    EXPECT_TRUE(std::isnan(FromExtended(Bytes(0x4000000000000000ULL, 0x3FFF))));
    EXPECT_TRUE(std::isnan(FromExtended(Bytes(0, 0x7FFF))));
    // A pseudo-denormal (exponent zero, integer bit set) reads as 2^-16382.
    EXPECT_EQ(FromExtended(Bytes(0x8000000000000000ULL, 0)), std::ldexp(1.0L, -16382));
    EXPECT_EQ(FromExtended(Bytes(0x8000000000000000ULL, 0)), LDBL_MIN);
}

TEST(Extended, DoublesWidenExactlyAndNarrowRounded)
{
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             0.1,
                             -123.456,
                             DBL_MAX,
                             DBL_MIN,
                             DBL_MIN / 3,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min() * 7,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double d : values)
    {
        const ExtendedBytes e = DoubleToExtended(d);
        // The compiler's own widening cast supplies the expected value.
        EXPECT_EQ(e, ToExtended((long double)d)) << d;
        const double back = ExtendedToDouble(e);
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << d;
    }
    // A NaN keeps its sign and payload when widened.
    uint64_t bits = 0x7FF4000000000123ULL;
    double nan;
    std::memcpy(&nan, &bits, sizeof nan);
    // The 52-bit fraction moves up by 11 to fill the 63 bits below the explicit integer bit. The
    // top fraction bit is clear in this NaN and must stay clear.
    EXPECT_EQ(DoubleToExtended(nan), Bytes(0x8000000000000000ULL | (0x4000000000123ULL << 11), 0x7FFF));
    EXPECT_TRUE(std::isnan(ExtendedToDouble(DoubleToExtended(nan))));

    // Narrowing: ties to even, overflow to infinity, underflow to a denormal or zero.
    const long double tie = 1.0L + std::ldexp(1.0L, -53);
    // 1 + 2^-53 lies halfway between 1 and 1 + 2^-52, and 1.0 has the even significand.
    EXPECT_EQ(ExtendedToDouble(ToExtended(tie)), 1.0);
    // One more bit, 2^-63, puts the value past halfway, so it rounds up.
    EXPECT_EQ(ExtendedToDouble(ToExtended(tie + std::ldexp(1.0L, -63))), 1.0 + DBL_EPSILON);
    EXPECT_EQ(ExtendedToDouble(ToExtended(LDBL_MAX)), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ExtendedToDouble(ToExtended(std::ldexp(1.0L, -1074))),
              std::numeric_limits<double>::denorm_min());
    // 2^-1100 is less than half the smallest denormal, 2^-1074, so it rounds to zero.
    EXPECT_EQ(ExtendedToDouble(ToExtended(std::ldexp(1.0L, -1100))), 0.0);
}
