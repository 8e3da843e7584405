#include "storage/qmsrIndexHeaderLease.h"

namespace qm
{

namespace
{

// Leases nest (a change of one table inside another's), innermost first.
thread_local TqmIndexHeaderLease* tInnermost = nullptr;

} // namespace

TqmIndexHeaderLease::TqmIndexHeaderLease(const void* aOwner, TqmBaseTransaction* aTrans)
    : lOwner(aOwner), lTrans(aTrans), lOuter(tInnermost)
{
    tInnermost = this;
}

TqmIndexHeaderLease::~TqmIndexHeaderLease()
{
    tInnermost = lOuter;
    if (lBlock) lRelease.Release(lBlock);
}

TqmIndexHeaderLease* TqmIndexHeaderLease::Open(const void* aOwner, TqmBaseTransaction* aTrans)
{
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
    aRelease.Clear();
    return true;
}

} // namespace qm
