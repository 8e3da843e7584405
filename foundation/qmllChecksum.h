#pragma once
// Checksums of byte ranges. CRC-32 (the IEEE polynomial, reflected) is what older journals carry;
// CRC-32C (the Castagnoli polynomial) is computed by the processor's CRC instruction where it has one,
// else eight bytes at a time through tables. Both chain: the result of one range is the seed of the
// next, and 0 starts a new checksum.

#include <cstddef>
#include <cstdint>

namespace qm
{

uint32_t qmCrc32(uint32_t aCrc, const void* aData, size_t aSize);
uint32_t qmCrc32c(uint32_t aCrc, const void* aData, size_t aSize);
// CRC-32C through the tables alone (what a processor without the instruction computes).
uint32_t qmCrc32cPortable(uint32_t aCrc, const void* aData, size_t aSize);

} // namespace qm
