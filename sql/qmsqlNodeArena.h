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

namespace qm
{

class TqmSqlNodeArena
{
  public:
    // Memory for one node of aSize bytes, aligned as operator new aligns.
    static void* Allocate(size_t aSize);
    // Gives back memory from Allocate.
    static void Release(void* aNode) noexcept;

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
