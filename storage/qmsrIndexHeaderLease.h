#pragma once
// One fetch of the block that holds an indices engine's counters serves every index a row change
// touches. The lease is opened by the indices engine for the length of one row's key changes, on the
// thread that makes them and in their transaction: the first header access that fetches the counter
// block modifiable leaves it with the lease, and the accesses that follow for the same block of the
// same file use it instead of fetching it again; the file's block count read by one index serves the
// next as far as it goes. Outside a lease (reads, other threads, another transaction) every access
// fetches the block and reads the count itself, as before.
//
// Between rows the indices engine keeps what the last lease held (a TqmKeptBlock): the next row of
// the same transaction, at the same level, pins that block again without a fetch while no image of the
// cache moved since.

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrKeptBlock.h"

namespace qm
{

class TqmBaseTransaction;
class TqmBlockAccess;

class TqmIndexHeaderLease
{
  public:
    // aKeep: where the owner keeps the held block between rows (nil: nothing is kept).
    TqmIndexHeaderLease(const void* aOwner, TqmBaseTransaction* aTrans, TqmKeptBlock* aKeep = nullptr);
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
    // Block aNumber of aFile as the owner's last lease in this transaction left it, pinned again and
    // held by this lease; nil when it cannot be used (fetch it then).
    PqmBlock Resume(TqmBlockAccess* aFile, TqmBlockNumber aNumber);
    // Takes over a modifiable block fetched in the lease's transaction (aRelease is cleared) when the
    // lease holds none yet, and remembers it in the owner's keep; false leaves both with the caller.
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
    TqmKeptBlock* lKeep;
};

} // namespace qm
