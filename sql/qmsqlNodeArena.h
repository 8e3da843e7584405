#pragma once
// Memory of the nodes of a tree. While a TqmSqlNodeArena::TScope lives on a thread (the parser's build
// pass), the nodes that thread creates are cut from a few large blocks of one arena instead of one
// manager item each; freeing such a node only counts it, and the arena's blocks go back to the memory
// manager together when its last node is freed after the scope has ended. Nodes created outside a
// scope (bind, simplify, clone, the stream reader) take their own item as before. Either kind may be
// moved between trees and freed in any order, on any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qm
{

class TqmSqlNodeArena
{
  public:
    // Memory for one node of aSize bytes, aligned as operator new aligns.
    static void* Allocate(size_t aSize)
    {
        // Inline for the build pass, which makes a node every few tokens.
        const size_t size = sizeof(TNodeHeader) + RoundUp(aSize ? aSize : 1);
        TqmSqlNodeArena* arena = tCurrent;
        if (!arena || size_t(arena->fEnd - arena->fFree) < size) [[unlikely]]
            return AllocateSlow(size);
        auto* header = reinterpret_cast<TNodeHeader*>(arena->fFree);
        arena->fFree += size;
        ++arena->fTaken;
        Unpoison(header, size);
        header->Arena = arena;
        header->Size = size;
        return header + 1;
    }
    // Gives back memory from Allocate.
    static void Release(void* aNode) noexcept
    {
        if (!aNode) return;
        TNodeHeader* header = static_cast<TNodeHeader*>(aNode) - 1;
        auto* arena = static_cast<TqmSqlNodeArena*>(header->Arena);
        if (!arena)
            FreeItem(header);
        else
        {
            Poison(header, header->Size);
            if (arena->fLive.fetch_sub(1, std::memory_order_acq_rel) == 1) arena->FreeBlocks();
        }
    }

    // The nodes created on this thread while the scope lives share one arena.
    class TScope
    {
      public:
        TScope();
        ~TScope();
        TScope(const TScope&) = delete;
        TScope& operator=(const TScope&) = delete;

      private:
        TqmSqlNodeArena* fArena;
        TqmSqlNodeArena* fOuter;
    };

  private:
    struct TBlock
    {
        TBlock* Next;
        size_t Size;
    };
    // Every node is preceded by its arena (nil for a manager item) and its size.
    struct alignas(16) TNodeHeader
    {
        void* Arena;
        size_t Size;
    };
    static_assert(sizeof(TNodeHeader) == 16);
    static constexpr size_t qmAlignment = 16;
    static constexpr size_t RoundUp(size_t aSize) { return (aSize + qmAlignment - 1) & ~(qmAlignment - 1); }

    static void* AllocateSlow(size_t aSize);
    static void FreeItem(TNodeHeader* aHeader) noexcept;
    // Under the address sanitizer, an arena's free and freed memory is poisoned.
    static void Poison([[maybe_unused]] void* aAt, [[maybe_unused]] size_t aSize) noexcept
    {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(aAt, aSize);
#endif
    }
    static void Unpoison([[maybe_unused]] void* aAt, [[maybe_unused]] size_t aSize) noexcept
    {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(aAt, aSize);
#endif
    }

    // The arena of the scope living on this thread.
    static inline thread_local TqmSqlNodeArena* tCurrent = nullptr;

    TqmSqlNodeArena() = default;
    void* Take(size_t aSize);
    void AddBlock(size_t aNeed);
    void FreeBlocks() noexcept;

    TBlock* fBlocks = nullptr;
    char* fFree = nullptr;
    char* fEnd = nullptr;
    size_t fNextBlockSize = 0;
    // Nodes taken while the scope lives, counted without an atomic operation by the building thread.
    int64_t fTaken = 0;
    // A large bias while the scope lives, less the nodes freed; then the nodes still alive.
    std::atomic<int64_t> fLive{0};
};

} // namespace qm
