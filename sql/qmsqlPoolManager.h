#pragma once
// A pool of fixed-size items over one reserved range of address space, committed a page at a time as
// items are handed out (the hash join's entries). Items are never freed singly: the whole range goes
// at once. A failed reservation or commit is an empty answer, never a crash: the caller gives up.
//
// The page calls can be replaced (tests force failures); the default ones are the memory manager's.
// Commit hands out pages that read as zeros (a range is committed only once).

#include "foundation/qmllMemoryManager.h"

#include <cstddef>
#include <cstdint>

namespace qm
{

struct TqmSqlPageCalls
{
    void* (*Reserve)(size_t aSize);
    bool (*Commit)(void* aAddress, size_t aSize);
    void (*Release)(void* aAddress, size_t aSize);
};

// The calls in force for pools made from now on; Set with nil restores the memory manager's.
const TqmSqlPageCalls& qmSqlPageCalls();
void qmSetSqlPageCalls(const TqmSqlPageCalls* aCalls);

class TqmSqlPoolManager : public TqmObject
{
  public:
    // ItemSize is rounded up until a page holds whole items (12 gives 16, 5,000 gives 8,192); room for
    // MaxItemCount items is reserved. Nothing is reserved for 0 items.
    TqmSqlPoolManager(uint32_t ItemSize, uint32_t MaxItemCount);
    ~TqmSqlPoolManager() override;

    // A zeroed item, nil when the reservation failed, the range is used up or a page cannot be
    // committed.
    void* Alloc();
    bool Reserved() const { return Root != nullptr; }
    uint32_t ItemSize() const { return InternalItemSize; }
    uint32_t Page() const { return PageSize; }

  private:
    uint32_t InternalItemSize = 0;
    uint32_t PageSize = 0;
    char* Root = nullptr;
    char* NextPage = nullptr;
    char* Next = nullptr;
    char* Top = nullptr;
    size_t fReserved = 0;
    TqmSqlPageCalls fCalls;
};

} // namespace qm
