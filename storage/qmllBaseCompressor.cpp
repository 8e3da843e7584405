/*
 * Keeps one process-wide table of 256 slots indexed by the compression type byte, so an index is
 * in range by its type; registration writes a slot and the two lookups read it.
 */
#include "storage/qmllBaseCompressor.h"

#include "platform/Exceptions.h"

#include <array>

namespace qm
{

namespace
{

struct TEntry
{
    const TqmBaseCompressor* Compressor = nullptr;
    std::u16string Name;
};

std::array<TEntry, 256>& Table()
{
    static std::array<TEntry, 256> table;
    return table;
}

} // namespace

const TqmBaseCompressor* qmCompressorOfType(uint8_t aType)
{
    return aType == 0 ? nullptr : Table()[aType].Compressor;
}

std::u16string qmCompressorName(uint8_t aType)
{
    return aType == 0 ? std::u16string() : Table()[aType].Name;
}

void qmRegisterCompressor(uint8_t aType, const TqmBaseCompressor* aCompressor, const std::u16string& aName)
{
    if (aType == 0) throw EAssertionFailed(u"Compression type 0 means no compressor");
    // A nil compressor clears the name as well.
    Table()[aType] = aCompressor ? TEntry{aCompressor, aName} : TEntry{};
}

} // namespace qm
