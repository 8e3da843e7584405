/*
 * Keeps recently fetched blocks in a table indexed by the low bits of the block number; blocks
 * sharing those bits displace each other, the latest one staying.
 */
#include "storage/qmsrBlockRepinSet.h"

#include <algorithm>
#include <bit>

namespace qm
{

PqmBlock TqmBlockRepinSet::Repin(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                                 TqmReleaseMethod& aRelease)
{
    if (!fEntries) return nullptr;
    const TEntry& entry = fEntries[aNumber & fMask];
    return aFile->fiBufMgr->RepinRead(entry.Memo, entry.Kept, aFile, aTrans, aNumber, aRelease);
}

void TqmBlockRepinSet::Remember(const TqmBlockMemo& aStamp, TqmBlockNumber aNumber, PqmBlock aBlock,
                                const TqmReleaseMethod& aRelease, uint32_t aFileBlocks)
{
    if (!aBlock || !aRelease) return;
    if (!fEntries)
    {
        // Sized once, to a power of two so the mask can pick the class: 300 blocks give 512
        // classes, and block 1000 falls in class 488.
        const uint32_t classes = std::bit_ceil(std::clamp(aFileBlocks, cMinClasses, cMaxClasses));
        fEntries = std::make_unique<TEntry[]>(classes);
        fMask = classes - 1;
    }
    TEntry& entry = fEntries[aNumber & fMask];
    // Replaces the whole memo, so it must come before Fill.
    entry.Memo = aStamp;
    entry.Memo.Fill(aNumber, aBlock);
    entry.Kept = aRelease;
}

} // namespace qm
