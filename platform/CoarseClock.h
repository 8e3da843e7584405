#pragma once
// A cheaper tick count for deadlines started on every call.

#include <cstdint>

namespace qm
{

// GetTickCount64 from the kernel's last timer tick (CLOCK_MONOTONIC_COARSE), moved forward by two of
// that clock's steps: several times cheaper, and within a few ms of GetTickCount64 (the coarse clock
// lags it by up to about two steps, so the value is rarely earlier and never much later). For the
// deadline every public call starts, where a few ms either way cost nothing. The tick source of
// SetTickSource replaces it as it replaces GetTickCount64.
uint64_t GetTickCount64Coarse();

} // namespace qm
