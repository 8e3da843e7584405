#pragma once
// A cheaper tick count for deadlines started on every call.

#include <cstdint>

namespace qm
{

// GetTickCount64 as of the kernel's last timer tick (CLOCK_MONOTONIC_COARSE): several times cheaper,
// never later than GetTickCount64 and behind it by at most a few ms, so a deadline started from it ends
// at most that much early, never late. For the deadline every public call starts. The tick source of
// SetTickSource replaces it as it replaces GetTickCount64.
uint64_t GetTickCount64Coarse();

} // namespace qm
