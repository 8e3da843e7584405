#pragma once
// Block compressors, chosen by a compression type 1..255 kept with a table's record compression. A
// compressor is a stateless object registered under its type; none ships with the engine, so every
// type is unknown until a compressor registers itself. Registration happens at start-up and later the
// table is only read.

#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmBaseCompressor : public TqmObject
{
  public:
    // Compresses aSourceSize bytes into at most aTargetSize bytes; answers the size, 0 when the data
    // is to be kept uncompressed.
    virtual uint32_t Compress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                              uint32_t aTargetSize) const = 0;
    // Expands aSourceSize bytes into exactly aTargetSize bytes; raises when the data does not decode.
    virtual void Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                            uint32_t aTargetSize) const = 0;
};

// The compressor of a type, nil when none is registered (type 0 never has one).
const TqmBaseCompressor* qmCompressorOfType(uint8_t aType);
// Its name, empty when none is registered.
std::u16string qmCompressorName(uint8_t aType);
// Registers a compressor (not owned) for a type 1..255, replacing any; nil unregisters.
void qmRegisterCompressor(uint8_t aType, const TqmBaseCompressor* aCompressor, const std::u16string& aName);

} // namespace qm
