/*
 * Fills memory through qmFillChar, which holds the library fill until start puts in the routine
 * for the detected processor. The processor type selects a variant, and the variant a routine.
 */
#include "foundation/qmllFastFillChar.h"

#include "foundation/qmllFastCpuDetect.h"
#include "foundation/qmllLockedFuncs.h"

#include <cstring>

namespace qm
{

namespace
{

void FillPlain(void* dest, intptr_t count, uint8_t value)
{
    if (count <= 0) return;
    auto* d = static_cast<unsigned char*>(dest);
    size_t n = static_cast<size_t>(count);
    // Repeats the byte eight times, 0xAB becoming 0xABABABABABABABAB, so byte order does not
    // matter.
    const uint64_t pattern = 0x0101010101010101ull * value;
    size_t i = 0;
    // For 19 bytes this loop writes two words and the next one the last 3 bytes; memcpy permits
    // any alignment.
    for (; i + sizeof pattern <= n; i += sizeof pattern)
        std::memcpy(d + i, &pattern, sizeof pattern);
    for (; i < n; ++i)
        d[i] = value;
}

// The C library's fill is dispatched on the processor already; the tuned variants use it.
void FillLibrary(void* dest, intptr_t count, uint8_t value)
{
    if (count > 0) std::memset(dest, value, static_cast<size_t>(count));
}

TqmUnitLifetime gLifetime;

} // namespace

TqmFillCharVariable qmFillChar{FillLibrary};

int qmFillVariantFor(uint8_t cpuType)
{
    switch (cpuType)
    {
    case 4:
    case 5:
    case 6:
        return 1; // A
    case 2:
    case 3:
        return 2; // B
    case 8:
        return 3; // C
    case 9:
    case 10:
        return 4; // D
    case 1:
    case 7:
        return 5; // E
    default:
        return 0; // generic
    }
}

TqmFillChar qmFillCharRoutine(int variant)
{
    // Variants 1 to 5 share the library routine.
    return variant == 0 ? FillPlain : FillLibrary;
}

void qmllFastFillCharStart()
{
    gLifetime.Start(
        []
        {
            // Detection comes first, since qmCpuType is still 0 before it.
            qmllFastCpuDetectStart();
            qmFillChar.Set(qmFillCharRoutine(qmFillVariantFor(qmCpuType)));
        });
}

void qmllFastFillCharStop()
{
    gLifetime.Stop([] { qmllFastCpuDetectStop(); });
}

} // namespace qm
