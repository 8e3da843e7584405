#pragma once
// The engine's memory move, chosen once at start for the processor.

#include <cstdint>

namespace qm
{

// Copies count bytes from source to dest; overlapping ranges are handled; a count of 0 or less
// does nothing.
using TqmMove = void (*)(const void* source, void* dest, intptr_t count);

// A procedure variable: set at start, only read afterwards.
struct TqmMoveVariable
{
    TqmMove Routine;
    void operator()(const void* source, void* dest, intptr_t count) const
    {
        __atomic_load_n(&Routine, __ATOMIC_RELAXED)(source, dest, count);
    }
    void Set(TqmMove routine) { __atomic_store_n(&Routine, routine, __ATOMIC_RELAXED); }
};

extern TqmMoveVariable qmMove;
// Half the second-level cache: where a move switches to its large-block copying.
extern intptr_t qmLargeMoveThreshold;

constexpr int qmMoveVariantCount = 5;
// Variant 1 to 5 for the deciding processor's feature flags.
int qmMoveVariantFor(uint32_t features);
TqmMove qmMoveRoutine(int variant);

void qmllFastMoveStart();
void qmllFastMoveStop();

} // namespace qm
