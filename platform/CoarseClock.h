#pragma once
// A cheap read of the tick count, for deadlines started on every engine call.
//
// CoarseTickCount64 is GetTickCount64 taken from the kernel's coarse monotonic clock: the time of its
// last scheduler tick. It is never ahead of GetTickCount64 and lags it by at most one tick (1-10 ms).
// Where the precise clock is read through the hypervisor it costs several times a short engine call;
// the coarse one is a read of shared memory. It follows the tick source installed with SetTickSource.

#include <cstdint>

namespace qm
{

uint64_t CoarseTickCount64();

} // namespace qm
