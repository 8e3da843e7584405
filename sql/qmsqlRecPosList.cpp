/*
 * Appends ids to a buffer that starts unallocated and, when full, moves to one 512 slots larger:
 * 0, 512, 1024.
 */
#include "sql/qmsqlRecPosList.h"

#include <algorithm>

namespace qm
{

void TqmSqlRecPosList::Add(int64_t P)
{
    if (FCount == FBufferCount)
    {
        auto grown = std::make_unique<int64_t[]>(size_t(FBufferCount) + cGrowBy);
        std::copy(FBuffer.get(), FBuffer.get() + FCount, grown.get());
        FBuffer = std::move(grown);
        FBufferCount += cGrowBy;
    }
    FBuffer[size_t(FCount++)] = P;
}

} // namespace qm
