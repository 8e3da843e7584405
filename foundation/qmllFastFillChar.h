#pragma once
// The engine's memory fill, chosen once at start for the processor.

#include <cstdint>

namespace qm
{

// Sets count bytes at dest to value; a count below 1 does nothing.
using TqmFillChar = void (*)(void* dest, intptr_t count, uint8_t value);

struct TqmFillCharVariable
{
    TqmFillChar Routine;
    void operator()(void* dest, intptr_t count, uint8_t value) const
    {
        __atomic_load_n(&Routine, __ATOMIC_RELAXED)(dest, count, value);
    }
    void Set(TqmFillChar routine) { __atomic_store_n(&Routine, routine, __ATOMIC_RELAXED); }
};

extern TqmFillCharVariable qmFillChar;

// Fill variants: 0 the generic one, 1 to 5 the variants A to E.
constexpr int qmFillVariantCount = 6;
int qmFillVariantFor(uint8_t cpuType);
TqmFillChar qmFillCharRoutine(int variant);

void qmllFastFillCharStart();
void qmllFastFillCharStop();

} // namespace qm
