/*
 * Checks the CRC-32 and CRC-32C functions against known check values, against each other and
 * against a slow reference. The first argument is the checksum so far, with 0 for a fresh start,
 * so ranges can be chained.
 */
#include "foundation/qmllChecksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace qm
{
namespace
{

TEST(Checksum, KnownValues)
{
    const std::string_view check = "123456789";
    EXPECT_EQ(qmCrc32(0, check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(qmCrc32c(0, check.data(), check.size()), 0xE3069283u);
    EXPECT_EQ(qmCrc32cPortable(0, check.data(), check.size()), 0xE3069283u);
    // An empty range returns the starting value, and no pointer is needed for it.
    EXPECT_EQ(qmCrc32(0, nullptr, 0), 0u);
    EXPECT_EQ(qmCrc32c(0, nullptr, 0), 0u);
}

// The instruction and the tables agree at every length and alignment, and chained ranges give the
// checksum of the whole; CRC-32 agrees with the bit-at-a-time definition.
TEST(Checksum, EveryPathAgrees)
{
    std::mt19937 random(22);
    std::vector<uint8_t> bytes(9000);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    // Reference for the reflected form: start with all ones, shift right bit by bit, invert at the
    // end.
    auto bitwise = [](uint32_t aPolynomial, const uint8_t* p, size_t n)
    {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i)
        {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? aPolynomial ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    for (int round = 0; round < 300; ++round)
    {
        // The range stays inside the buffer: at most 63 + 8935 = 8998 of 9000 bytes.
        const size_t start = random() % 64, length = random() % (bytes.size() - 64);
        const uint8_t* p = bytes.data() + start;
        const uint32_t c = qmCrc32c(0, p, length);
        ASSERT_EQ(c, qmCrc32cPortable(0, p, length)) << start << " " << length;
        ASSERT_EQ(c, bitwise(0x82F63B78u, p, length));
        ASSERT_EQ(qmCrc32(0, p, length), bitwise(0xEDB88320u, p, length));
        // A zero length must not reach the modulo.
        const size_t cut = length ? random() % length : 0;
        ASSERT_EQ(qmCrc32c(qmCrc32c(0, p, cut), p + cut, length - cut), c);
        ASSERT_EQ(qmCrc32(qmCrc32(0, p, cut), p + cut, length - cut), qmCrc32(0, p, length));
    }
}

} // namespace
} // namespace qm
