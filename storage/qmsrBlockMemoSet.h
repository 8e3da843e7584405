#pragma once
// Memos of the data blocks a reader visited lately, one per class of block number. A reader in record
// order returns to one block and needs one memo; a reader in the order of another index jumps between
// blocks and comes back to each of them many times, so it keeps a memo per block it met, as far as the
// classes reach. Each memo is answered only as TqmBufferManager::RememberedImage allows.

#include "storage/qmsrBufferManager.h"

#include <cstddef>
#include <memory>

namespace qm
{

class TqmBlockMemoSet
{
  public:
    // The memo for aNumber: the one memo until a second block is met, then that block's class.
    TqmBlockMemo& For(TqmBlockNumber aNumber)
    {
        if (!fMany)
        {
            if (!fOne.Image || fOne.Number == aNumber) return fOne;
            fMany = std::make_unique<TqmBlockMemo[]>(cClasses);
            fMany[fOne.Number % cClasses] = fOne;
        }
        return fMany[aNumber % cClasses];
    }
    // The memo kept for aNumber, nil when none is; makes no class array.
    const TqmBlockMemo* Find(TqmBlockNumber aNumber) const
    {
        const TqmBlockMemo& memo = fMany ? fMany[aNumber % cClasses] : fOne;
        return memo.Image && memo.Number == aNumber ? &memo : nullptr;
    }
    // Some memo is kept.
    bool Any() const { return fMany || fOne.Image; }
    // The memo kept when it is the only one, else nil.
    const TqmBlockMemo* Single() const { return !fMany && fOne.Image ? &fOne : nullptr; }
    // aOther's memo when it keeps a single one (a whole class array is not worth its copy).
    void CopySingle(const TqmBlockMemoSet& aOther)
    {
        if (aOther.fOne.Image && !aOther.fMany && !fMany) fOne = aOther.fOne;
    }

  private:
    // Enough for the data blocks of a table of some ten thousand records, whose numbers lie among those
    // of its index blocks (14 KB, for readers that step between blocks only).
    static constexpr size_t cClasses = 256;
    TqmBlockMemo fOne;
    std::unique_ptr<TqmBlockMemo[]> fMany;
};

} // namespace qm
