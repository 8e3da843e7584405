/*
 * Keeps a per-thread chain of leases, linked through lOuter, and finds in it the one that may
 * serve an owner's header access. A lease gets its block from Resume or Adopt, whichever succeeds
 * first, and holds it until the destructor releases it. Leases must end in reverse order, on the
 * thread that opened them.
 */
#include "storage/qmsrIndexHeaderLease.h"

namespace qm
{

namespace
{

// Leases nest (a change of one table inside another's), innermost first.
thread_local TqmIndexHeaderLease* tInnermost = nullptr;

} // namespace

TqmIndexHeaderLease::TqmIndexHeaderLease(const void* aOwner, TqmBaseTransaction* aTrans, TqmKeptBlock* aKeep)
    : lOwner(aOwner), lTrans(aTrans), lOuter(tInnermost), lKeep(aTrans ? aKeep : nullptr)
{
    tInnermost = this;
}

TqmIndexHeaderLease::~TqmIndexHeaderLease()
{
    tInnermost = lOuter;
    if (lBlock) lRelease.Release(lBlock);
}

PqmBlock TqmIndexHeaderLease::Resume(TqmBlockAccess* aFile, TqmBlockNumber aNumber)
{
    if (!lKeep || lBlock) return nullptr;
    TqmReleaseMethod release;
    PqmBlock block = lKeep->Repin(aFile, lTrans, aNumber, release);
    if (!block) return nullptr;
    lFile = aFile;
    lNumber = aNumber;
    lBlock = block;
    lRelease = release;
    return block;
}

TqmIndexHeaderLease* TqmIndexHeaderLease::Open(const void* aOwner, TqmBaseTransaction* aTrans)
{
    // The owner's innermost lease decides: if its transaction differs, the outer ones are not
    // tried.
    for (TqmIndexHeaderLease* lease = tInnermost; lease; lease = lease->lOuter)
        if (lease->lOwner == aOwner) return lease->lTrans == aTrans && aTrans ? lease : nullptr;
    return nullptr;
}

bool TqmIndexHeaderLease::Adopt(const TqmBlockAccess* aFile, TqmBlockNumber aNumber, PqmBlock aBlock,
                                TqmReleaseMethod& aRelease)
{
    if (lBlock || !aBlock) return false;
    lFile = aFile;
    lNumber = aNumber;
    lBlock = aBlock;
    lRelease = aRelease;
    // From here only the lease releases the block; the caller's copy must not.
    aRelease.Clear();
    if (lKeep) lKeep->Remember(aFile, lTrans, aNumber, aBlock, lRelease);
    return true;
}

} // namespace qm
