#include "sql/qmsqlPoolManager.h"

#include "foundation/qmmmChunkManager.h"

#include <algorithm>
#include <atomic>

namespace qm
{

namespace
{

constexpr TqmSqlPageCalls cMemoryManagerCalls{mm::qmOsReserve, mm::qmOsCommit, mm::qmOsRelease};
std::atomic<const TqmSqlPageCalls*> gCalls{&cMemoryManagerCalls};

} // namespace

const TqmSqlPageCalls& qmSqlPageCalls()
{
    return *gCalls.load(std::memory_order_acquire);
}

void qmSetSqlPageCalls(const TqmSqlPageCalls* aCalls)
{
    gCalls.store(aCalls ? aCalls : &cMemoryManagerCalls, std::memory_order_release);
}

TqmSqlPoolManager::TqmSqlPoolManager(uint32_t ItemSize, uint32_t MaxItemCount) : fCalls(qmSqlPageCalls())
{
    if (MaxItemCount == 0 || ItemSize == 0) return;
    InternalItemSize = ItemSize;
    PageSize =
        (ItemSize + uint32_t(mm::qmPageSize) - 1) / uint32_t(mm::qmPageSize) * uint32_t(mm::qmPageSize);
    // Items never straddle pages.
    while (PageSize % InternalItemSize != 0)
        ++InternalItemSize;
    const uint64_t wanted = uint64_t(MaxItemCount) * InternalItemSize;
    // Whole pages, so that the last page's commit stays inside the range.
    const uint64_t size = (wanted + PageSize - 1) / PageSize * PageSize;
    if (size > SIZE_MAX / 2) return;
    Root = static_cast<char*>(fCalls.Reserve(size_t(size)));
    if (!Root) return;
    fReserved = size_t(size);
    Next = NextPage = Root;
    Top = Root + fReserved;
}

TqmSqlPoolManager::~TqmSqlPoolManager()
{
    if (Root) fCalls.Release(Root, fReserved);
}

void* TqmSqlPoolManager::Alloc()
{
    if (!Root) return nullptr;
    for (;;)
    {
        if (Next < NextPage)
        {
            void* item = Next;
            Next += InternalItemSize;
            return item;
        }
        if (NextPage >= Top) return nullptr;
        // Pages as many as are in use already (one at first, at most 256 at a time): few commit
        // calls for a large pool, little committed beyond need for a small one. The range is
        // committed once, so its pages read as zeros.
        const size_t used = size_t(NextPage - Root);
        size_t step = std::clamp(used / PageSize * PageSize, size_t(PageSize), size_t(PageSize) * 256);
        step = std::min(step, size_t(Top - NextPage));
        if (!fCalls.Commit(NextPage, step) && (step == PageSize || !fCalls.Commit(NextPage, step = PageSize)))
            return nullptr;
        NextPage += step;
    }
}

} // namespace qm
