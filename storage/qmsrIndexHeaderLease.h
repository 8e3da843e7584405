#pragma once
// One fetch of the block that holds an indices engine's counters serves every index a row change
// touches. The lease is opened by the indices engine for the length of one row's key changes, on the
// thread that makes them and in their transaction: the first header access that fetches the counter
// block modifiable leaves it with the lease, and the accesses that follow for the same block of the
// same file use it instead of fetching it again; the file's block count read by one index serves the
// next as far as it goes. Outside a lease (reads, other threads, another transaction) every access
// fetches the block and reads the count itself, as before.

#include "storage/qmsrBufferManager.h"

namespace qm
{

class TqmBaseTransaction;
class TqmBlockAccess;

class TqmIndexHeaderLease
{
  public:
    TqmIndexHeaderLease(const void* aOwner, TqmBaseTransaction* aTrans);
    ~TqmIndexHeaderLease();
    TqmIndexHeaderLease(const TqmIndexHeaderLease&) = delete;
    TqmIndexHeaderLease& operator=(const TqmIndexHeaderLease&) = delete;

    // The lease open on this thread for aOwner's changes in aTrans, else nil.
    static TqmIndexHeaderLease* Open(const void* aOwner, TqmBaseTransaction* aTrans);
    // The block held for block aNumber of aFile, else nil.
    PqmBlock Held(const TqmBlockAccess* aFile, TqmBlockNumber aNumber) const
    {
        return lBlock && lFile == aFile && lNumber == aNumber ? lBlock : nullptr;
    }
    // Takes over a modifiable block fetched in the lease's transaction (aRelease is cleared) when the
    // lease holds none yet; false leaves both with the caller.
    bool Adopt(const TqmBlockAccess* aFile, TqmBlockNumber aNumber, PqmBlock aBlock,
               TqmReleaseMethod& aRelease);

    // The block count of aFile the change has seen (files only grow during it), else 0.
    uint32_t UsedBlocks(const TqmBlockAccess* aFile) const { return lUsedFile == aFile ? lUsed : 0; }
    void NoteUsedBlocks(const TqmBlockAccess* aFile, uint32_t aUsed)
    {
        lUsedFile = aFile;
        lUsed = aUsed;
    }

  private:
    const void* lOwner;
    TqmBaseTransaction* lTrans;
    TqmIndexHeaderLease* lOuter;
    const TqmBlockAccess* lFile = nullptr;
    TqmBlockNumber lNumber = 0;
    PqmBlock lBlock = nullptr;
    TqmReleaseMethod lRelease;
    const TqmBlockAccess* lUsedFile = nullptr;
    uint32_t lUsed = 0;
};

} // namespace qm
