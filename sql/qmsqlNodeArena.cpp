#include "sql/qmsqlNodeArena.h"

#include "foundation/qmllMemoryManager.h"

#include <algorithm>
#include <new>

namespace qm
{

namespace
{

constexpr size_t qmFirstBlockSize = 4096;
// Blocks stay below the memory manager's largest pooled item: larger ones are mapped and unmapped
// one by one, and unmapping a long script's tree would cost more than the nodes saved.
constexpr size_t qmLargestBlockSize = 16 * 1024;
// Larger than any number of nodes one scope can take.
constexpr int64_t qmScopeBias = int64_t(1) << 60;

} // namespace

void* TqmSqlNodeArena::AllocateSlow(size_t aSize)
{
    TNodeHeader* header;
    if (TqmSqlNodeArena* arena = tCurrent)
    {
        header = static_cast<TNodeHeader*>(arena->Take(aSize));
        header->Arena = arena;
    }
    else
    {
        header = static_cast<TNodeHeader*>(qmGetMem(aSize));
        header->Arena = nullptr;
    }
    header->Size = aSize;
    return header + 1;
}

void TqmSqlNodeArena::FreeItem(TNodeHeader* aHeader) noexcept
{
    qmFreeMem(aHeader);
}

void* TqmSqlNodeArena::Take(size_t aSize)
{
    if (size_t(fEnd - fFree) < aSize) [[unlikely]]
        AddBlock(aSize);
    void* at = fFree;
    fFree += aSize;
    ++fTaken;
    Unpoison(at, aSize);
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
    Poison(fFree, size_t(fEnd - fFree));
}

void TqmSqlNodeArena::FreeBlocks() noexcept
{
    for (TBlock* block = fBlocks; block;)
    {
        TBlock* next = block->Next;
        Unpoison(block, block->Size);
        qmFreeMem(block);
        block = next;
    }
    this->~TqmSqlNodeArena();
    qmFreeMem(this);
}

TqmSqlNodeArena::TScope::TScope() : fOuter(tCurrent)
{
    fArena = new (qmGetMem(sizeof(TqmSqlNodeArena))) TqmSqlNodeArena();
    fArena->fNextBlockSize = qmFirstBlockSize;
    fArena->fLive.store(qmScopeBias, std::memory_order_relaxed);
    tCurrent = fArena;
}

TqmSqlNodeArena::TScope::~TScope()
{
    tCurrent = fOuter;
    // The bias becomes the count of nodes taken: what is left is the count of those still alive.
    const int64_t adjust = qmScopeBias - fArena->fTaken;
    if (fArena->fLive.fetch_sub(adjust, std::memory_order_acq_rel) == adjust) fArena->FreeBlocks();
}

} // namespace qm
