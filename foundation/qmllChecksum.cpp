#include "foundation/qmllChecksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qm
{

namespace
{

// Eight tables of a reflected polynomial: table k maps a byte to its remainder k bytes further on.
using TSliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr TSliceTables MakeTables(uint32_t aPolynomial)
{
    TSliceTables t{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? aPolynomial ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr TSliceTables cCrc32Tables = MakeTables(0xEDB88320u);
constexpr TSliceTables cCrc32cTables = MakeTables(0x82F63B78u);

uint32_t Sliced(const TSliceTables& t, uint32_t aCrc, const void* aData, size_t aSize)
{
    const auto* p = static_cast<const uint8_t*>(aData);
    uint32_t c = ~aCrc;
    for (; aSize >= 8; aSize -= 8, p += 8)
    {
        uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        low ^= c;
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; aSize > 0; --aSize)
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

#if defined(__x86_64__)
// Three lanes of this many bytes run side by side, since the instruction takes three cycles and can
// start one each cycle; three lanes make one round of a 4 KB block.
constexpr size_t cLane = 1360;

// The CRC register carried over cLane zero bytes: a linear map of its 32 bits, applied byte by byte
// through four tables.
struct TLaneShift
{
    std::array<std::array<uint32_t, 256>, 4> Tables;
    uint32_t operator()(uint32_t aCrc) const
    {
        return Tables[0][aCrc & 0xFF] ^ Tables[1][(aCrc >> 8) & 0xFF] ^ Tables[2][(aCrc >> 16) & 0xFF] ^
               Tables[3][aCrc >> 24];
    }
};

__attribute__((target("sse4.2"))) TLaneShift MakeLaneShift()
{
    uint32_t basis[32];
    for (int bit = 0; bit < 32; ++bit)
    {
        uint64_t c = uint64_t(1) << bit;
        for (size_t i = 0; i < cLane / 8; ++i)
            c = _mm_crc32_u64(c, 0);
        basis[bit] = uint32_t(c);
    }
    TLaneShift shift{};
    for (int k = 0; k < 4; ++k)
        for (uint32_t v = 0; v < 256; ++v)
        {
            uint32_t r = 0;
            for (int bit = 0; bit < 8; ++bit)
                if ((v >> bit) & 1) r ^= basis[8 * k + bit];
            shift.Tables[size_t(k)][v] = r;
        }
    return shift;
}

__attribute__((target("sse4.2"))) uint32_t Hardware(uint32_t aCrc, const void* aData, size_t aSize)
{
    const auto* p = static_cast<const uint8_t*>(aData);
    uint64_t c = ~aCrc;
    if (aSize >= 3 * cLane)
    {
        // The register after A, B, C is that after A carried over B and C, plus that of B alone
        // carried over C, plus that of C alone.
        static const TLaneShift shift = MakeLaneShift();
        for (; aSize >= 3 * cLane; aSize -= 3 * cLane, p += 3 * cLane)
        {
            uint64_t c1 = 0, c2 = 0;
            for (size_t i = 0; i < cLane; i += 8)
            {
                uint64_t w0, w1, w2;
                std::memcpy(&w0, p + i, 8);
                std::memcpy(&w1, p + cLane + i, 8);
                std::memcpy(&w2, p + 2 * cLane + i, 8);
                c = _mm_crc32_u64(c, w0);
                c1 = _mm_crc32_u64(c1, w1);
                c2 = _mm_crc32_u64(c2, w2);
            }
            c = shift(shift(uint32_t(c)) ^ uint32_t(c1)) ^ uint32_t(c2);
        }
    }
    for (; aSize >= 8; aSize -= 8, p += 8)
    {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    uint32_t c32 = uint32_t(c);
    for (; aSize > 0; --aSize)
        c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

bool HasCrcInstruction()
{
    static const bool has = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return has;
}
#endif

} // namespace

uint32_t qmCrc32(uint32_t aCrc, const void* aData, size_t aSize)
{
    return Sliced(cCrc32Tables, aCrc, aData, aSize);
}

uint32_t qmCrc32cPortable(uint32_t aCrc, const void* aData, size_t aSize)
{
    return Sliced(cCrc32cTables, aCrc, aData, aSize);
}

uint32_t qmCrc32c(uint32_t aCrc, const void* aData, size_t aSize)
{
#if defined(__x86_64__)
    if (HasCrcInstruction()) return Hardware(aCrc, aData, aSize);
#endif
    return qmCrc32cPortable(aCrc, aData, aSize);
}

} // namespace qm
