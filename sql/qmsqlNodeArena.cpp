#include "sql/qmsqlNodeArena.h"

#include "foundation/qmllMemoryManager.h"

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QM_ARENA_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define QM_ARENA_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define QM_ARENA_POISON(at, size) ((void)(at), (void)(size))
#define QM_ARENA_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace qm
{

namespace
{

// Every node is preceded by its arena (nil for a manager item) and its size.
struct alignas(16) TNodeHeader
{
    void* Arena;
    size_t Size;
};
static_assert(sizeof(TNodeHeader) == 16);

constexpr size_t qmAlignment = 16;
constexpr size_t qmFirstBlockSize = 4096;
// Blocks stay below the memory manager's largest pooled item: larger ones are mapped and unmapped
// one by one, and unmapping a long script's tree would cost more than the nodes saved.
constexpr size_t qmLargestBlockSize = 16 * 1024;
// Larger than any number of nodes one scope can take.
constexpr int64_t qmScopeBias = int64_t(1) << 60;

thread_local TqmSqlNodeArena* tCurrentArena = nullptr;

size_t RoundUp(size_t aSize)
{
    return (aSize + qmAlignment - 1) & ~(qmAlignment - 1);
}

} // namespace

void* TqmSqlNodeArena::Allocate(size_t aSize)
{
    const size_t size = sizeof(TNodeHeader) + RoundUp(aSize ? aSize : 1);
    TNodeHeader* header;
    if (TqmSqlNodeArena* arena = tCurrentArena)
    {
        header = static_cast<TNodeHeader*>(arena->Take(size));
        header->Arena = arena;
    }
    else
    {
        header = static_cast<TNodeHeader*>(qmGetMem(size));
        header->Arena = nullptr;
    }
    header->Size = size;
    return header + 1;
}

void TqmSqlNodeArena::Release(void* aNode) noexcept
{
    if (!aNode) return;
    TNodeHeader* header = static_cast<TNodeHeader*>(aNode) - 1;
    auto* arena = static_cast<TqmSqlNodeArena*>(header->Arena);
    if (!arena)
    {
        qmFreeMem(header);
        return;
    }
    QM_ARENA_POISON(header, header->Size);
    if (arena->fLive.fetch_sub(1, std::memory_order_acq_rel) == 1) arena->FreeBlocks();
}

void* TqmSqlNodeArena::Take(size_t aSize)
{
    if (size_t(fEnd - fFree) < aSize) [[unlikely]]
        AddBlock(aSize);
    void* at = fFree;
    fFree += aSize;
    ++fTaken;
    QM_ARENA_UNPOISON(at, aSize);
    return at;
}

void TqmSqlNodeArena::AddBlock(size_t aNeed)
{
    const size_t size = std::max(fNextBlockSize, RoundUp(sizeof(TBlock)) + aNeed);
    auto* block = static_cast<TBlock*>(qmGetMem(size));
    block->Next = fBlocks;
    block->Size = size;
    fBlocks = block;
    fFree = reinterpret_cast<char*>(block) + RoundUp(sizeof(TBlock));
    fEnd = reinterpret_cast<char*>(block) + size;
    fNextBlockSize = std::min(fNextBlockSize * 2, qmLargestBlockSize);
    QM_ARENA_POISON(fFree, size_t(fEnd - fFree));
}

void TqmSqlNodeArena::FreeBlocks() noexcept
{
    for (TBlock* block = fBlocks; block;)
    {
        TBlock* next = block->Next;
        QM_ARENA_UNPOISON(block, block->Size);
        qmFreeMem(block);
        block = next;
    }
    this->~TqmSqlNodeArena();
    qmFreeMem(this);
}

TqmSqlNodeArena::TScope::TScope() : fOuter(tCurrentArena)
{
    fArena = new (qmGetMem(sizeof(TqmSqlNodeArena))) TqmSqlNodeArena();
    fArena->fNextBlockSize = qmFirstBlockSize;
    fArena->fLive.store(qmScopeBias, std::memory_order_relaxed);
    tCurrentArena = fArena;
}

TqmSqlNodeArena::TScope::~TScope()
{
    tCurrentArena = fOuter;
    // The bias becomes the count of nodes taken: what is left is the count of those still alive.
    const int64_t adjust = qmScopeBias - fArena->fTaken;
    if (fArena->fLive.fetch_sub(adjust, std::memory_order_acq_rel) == adjust) fArena->FreeBlocks();
}

} // namespace qm
