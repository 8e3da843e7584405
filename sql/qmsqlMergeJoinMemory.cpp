/*
 * Keeps one process-wide byte limit in a relaxed atomic, which publishes no other data with it.
 */
#include "sql/qmsqlMergeJoinMemory.h"

#include <atomic>

namespace qm
{

namespace
{
std::atomic<int64_t> gLimit{-1};
}

int64_t qmMergeJoinMemoryLimit()
{
    return gLimit.load(std::memory_order_relaxed);
}

void qmSetMergeJoinMemoryLimit(int64_t aBytes)
{
    gLimit.store(aBytes, std::memory_order_relaxed);
}

} // namespace qm
