#pragma once
// A block a transaction's changes fetched modifiable, remembered between two of them: the next change
// in the same transaction, at the same level, pins it again without a fetch while no image of the cache
// moved since (TqmBufferManager::RepinModifiable). For blocks every row change writes, such as a file's
// header or the counters of its indexes. The memo is answered only under the buffer manager's padlock;
// its owner keeps it for one file and uses it from the thread that changes that file.

#include "storage/qmsrBufferManager.h"

namespace qm
{

class TqmBlockAccess;

class TqmKeptBlock
{
  public:
    // Remembers aBlock, block aNumber of aFile held modifiable in aTrans with aRelease (kept by the
    // caller, who releases it as usual).
    void Remember(const TqmBlockAccess* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                  PqmBlock aBlock, const TqmReleaseMethod& aRelease);
    // The block remembered for aNumber of aFile pinned again, with its release in aRelease; nil when it
    // has to be fetched.
    PqmBlock Repin(const TqmBlockAccess* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                   TqmReleaseMethod& aRelease);
    void Forget() { kbMemo.Clear(); }

  private:
    TqmBlockMemo kbMemo;
    const TqmBlockAccess* kbFile = nullptr;
    TqmReleaseMethod kbRelease;
};

} // namespace qm
