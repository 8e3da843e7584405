#include "storage/qmsrKeptBlock.h"

namespace qm
{

void TqmKeptBlock::Remember(const TqmBlockAccess* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                            PqmBlock aBlock, const TqmReleaseMethod& aRelease)
{
    if (!aTrans || !aBlock || !aRelease) return;
    TqmBaseFile* file = aFile->_File();
    // Stamped while the block is held: any move of its image from here on leaves the memo unanswered.
    file->fiBufMgr->StampMemo(kbMemo, file, aTrans);
    kbMemo.Fill(aNumber, aBlock);
    kbFile = aFile;
    kbRelease = aRelease;
}

PqmBlock TqmKeptBlock::Repin(const TqmBlockAccess* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                             TqmReleaseMethod& aRelease)
{
    if (!aTrans || kbFile != aFile || !kbMemo.Image) return nullptr;
    TqmBaseFile* file = aFile->_File();
    TqmBufferManagerLock lock(file->fiBufMgr);
    return file->fiBufMgr->RepinModifiable(kbMemo, kbRelease, file, aTrans, aNumber, aRelease);
}

} // namespace qm
