/*
 * Compares qmCrc32 with a slow bit-by-bit computation over random bytes, at shifting start offsets
 * and lengths on both sides of eight. The fixed seed makes a failing pair of start and size
 * repeatable.
 */
#include "storage/qmsrBufferManager.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qm::test
{
namespace
{

// The bytewise reflected CRC-32, the form journals were written with.
uint32_t Bytewise(uint32_t aCrc, const uint8_t* aData, size_t aSize)
{
    // Inverting on entry and on exit cancels out between calls, so a returned value can be passed
    // in as the next aCrc; zero bytes give aCrc back unchanged.
    uint32_t c = ~aCrc;
    for (size_t i = 0; i < aSize; ++i)
    {
        c ^= aData[i];
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

TEST(Crc32Test, MatchesTheBytewiseFormAtEveryLengthAndAlignment)
{
    EXPECT_EQ(qmCrc32(0, "123456789", 9), 0xCBF43926u);
    std::mt19937 random(99);
    std::vector<uint8_t> data(9000);
    for (uint8_t& b : data)
        b = uint8_t(random());
    for (size_t start = 0; start < 9; ++start)
        for (size_t size :
             {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(63), size_t(4096), size_t(8191)})
            EXPECT_EQ(qmCrc32(0x1234u, data.data() + start, size),
                      Bytewise(0x1234u, data.data() + start, size))
                << start << " " << size;
    // Chained over pieces as over the whole.
    EXPECT_EQ(qmCrc32(qmCrc32(0, data.data(), 100), data.data() + 100, 900), qmCrc32(0, data.data(), 1000));
}

} // namespace
} // namespace qm::test
