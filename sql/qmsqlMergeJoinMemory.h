#pragma once
// What a merge join may hold in memory: its inputs' keys and record images. Beyond it the inputs go
// through indirection tables in the temporary store. Unset, it is the buffer manager's available RAM,
// at least 64 MB; tests set it to take the other path.

#include <cstdint>

namespace qm
{

inline constexpr int64_t cMergeJoinMemoryFloor = int64_t(64) << 20;

// -1: unset.
int64_t qmMergeJoinMemoryLimit();
void qmSetMergeJoinMemoryLimit(int64_t aBytes);

} // namespace qm
