/*
 * Converts between native floating-point values and the 10-byte extended layout. Both encoders
 * split a value into sign, biased exponent and significand and hand them to Pack, which alone
 * knows the byte order on the way out. FromExtended reverses this, and the double decoders go
 * through it and then narrow. The double encoder works on the raw bits instead of long double,
 * which is how NaN payloads survive.
 */
#include "platform/Extended.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace qm
{

namespace
{

constexpr int kBias = 16383;
constexpr uint64_t kIntegerBit = uint64_t(1) << 63;
constexpr uint64_t kQuietBit = uint64_t(1) << 62;

// Shifting out one byte at a time makes the layout independent of the host's byte order. The
// exponent must already be biased; bits above the low 15 are masked off so they can't reach the
// sign.
ExtendedBytes Pack(bool negative, uint16_t exponent, uint64_t significand)
{
    ExtendedBytes b{};
    for (int i = 0; i < 8; ++i)
        b[size_t(i)] = uint8_t(significand >> (8 * i));
    const uint16_t se = uint16_t((negative ? 0x8000 : 0) | (exponent & 0x7FFF));
    b[8] = uint8_t(se);
    b[9] = uint8_t(se >> 8);
    return b;
}

} // namespace

ExtendedBytes ToExtended(long double value)
{
    // signbit also sees the sign of -0.0 and of a NaN, which a comparison with zero would miss.
    const bool negative = std::signbit(value);
    if (std::isnan(value)) return Pack(negative, 0x7FFF, kIntegerBit | kQuietBit);
    if (std::isinf(value)) return Pack(negative, 0x7FFF, kIntegerBit);
    const long double magnitude = std::fabs(value);
    if (magnitude == 0) return Pack(negative, 0, 0);
    int e;
    const long double m = std::frexp(magnitude, &e); // magnitude = m × 2^e, 0.5 <= m < 1
    const int biased = e - 1 + kBias;
    // For 1.0, frexp gives m = 0.5 and e = 1, so biased is 16383 and the significand is 0.5 × 2^64
    // = 2^63, just the integer bit. As m is below 1, the product always fits 64 bits.
    if (biased >= 1) return Pack(negative, uint16_t(biased), uint64_t(std::ldexp(m, 64)));
    // Denormal: the significand is the value in units of 2^(1 - bias - 63).
    return Pack(negative, 0, uint64_t(std::ldexp(magnitude, kBias - 1 + 63)));
}

long double FromExtended(const uint8_t* bytes)
{
    uint64_t significand = 0;
    for (int i = 7; i >= 0; --i)
        significand = (significand << 8) | bytes[i];
    const uint16_t se = uint16_t(bytes[8] | (bytes[9] << 8));
    const bool negative = (se & 0x8000) != 0;
    const int exponent = se & 0x7FFF;
    long double v;
    if (exponent == 0x7FFF)
    {
        if ((significand & kIntegerBit) != 0 && (significand & ~kIntegerBit) == 0)
            v = std::numeric_limits<long double>::infinity();
        else
            v = std::numeric_limits<long double>::quiet_NaN();
    }
    else if (exponent == 0)
        v = std::ldexp((long double)significand, 1 - kBias - 63);
    else if ((significand & kIntegerBit) == 0)
        v = std::numeric_limits<long double>::quiet_NaN();
    else
        v = std::ldexp((long double)significand, exponent - kBias - 63);
    return negative ? -v : v;
}

long double FromExtended(const ExtendedBytes& bytes)
{
    return FromExtended(bytes.data());
}

ExtendedBytes DoubleToExtended(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int exponent = int((bits >> 52) & 0x7FF);
    uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    if (exponent == 0x7FF) return Pack(negative, 0x7FFF, kIntegerBit | (fraction << 11));
    if (exponent == 0)
    {
        if (fraction == 0) return Pack(negative, 0, 0);
        // A double denormal is a normal extended: shift the leading one up to the integer bit.
        int shift = __builtin_clzll(fraction) - 11; // fraction << (11 + shift) has bit 63 set
        // The smallest denormal has fraction 1: 63 leading zeros give shift 52, the significand
        // becomes 2^63 and the exponent 1 - 1023 + 16383 - 52 = 15309, which is 2^-1074.
        uint64_t significand = fraction << (11 + shift);
        return Pack(negative, uint16_t(1 - 1023 + kBias - shift), significand);
    }
    // Moving the 52 fraction bits up by 11 puts them right below the integer bit, which a double
    // leaves implicit.
    return Pack(negative, uint16_t(exponent - 1023 + kBias), kIntegerBit | (fraction << 11));
}

double ExtendedToDouble(const uint8_t* bytes)
{
    return double(FromExtended(bytes));
}

double ExtendedToDouble(const ExtendedBytes& bytes)
{
    return ExtendedToDouble(bytes.data());
}

} // namespace qm
