#pragma once
// The 10-byte x87 extended-precision format as stored in files and streams: 64-bit significand
// with an explicit integer bit (bytes 0-7, little-endian), then 15-bit biased exponent and the
// sign bit (bytes 8-9). Packed and unpacked field by field; long double does the arithmetic.

#include <array>
#include <cstdint>

namespace qm
{

using ExtendedBytes = std::array<uint8_t, 10>;

// Exact for every finite long double of the x87 format; infinities keep their sign; a NaN becomes
// the quiet NaN with its sign (payloads are not carried through long double).
ExtendedBytes ToExtended(long double value);
// Unnormal encodings (integer bit clear with a non-zero exponent) and pseudo-infinities are invalid
// operands to the FPU and read as NaN; pseudo-denormals read as their value.
long double FromExtended(const ExtendedBytes& bytes);
long double FromExtended(const uint8_t* bytes);

// Exact widening, NaN payloads included.
ExtendedBytes DoubleToExtended(double value);
// Rounded to the nearest double (ties to even); overflow gives an infinity, underflow a denormal or
// zero.
double ExtendedToDouble(const ExtendedBytes& bytes);
double ExtendedToDouble(const uint8_t* bytes);

} // namespace qm
