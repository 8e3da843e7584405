#include "storage/qmseIndexBase.h"

#include "storage/qmsrIndexEngineBase.h"

namespace qm
{

PqmBlock qmReadIndexBlock(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aFileHeader, int32_t aID,
                          TqmReleaseMethod& aReleaseMethod, TqmBlockNumber aBlockNumber, bool aMarkDirty)
{
    TqmBlockAccess* file = aFileHeader->BlockAccess();
    if (!file->ValidBlock(aBlockNumber, aFileHeader))
        throw EqmBaseIndexEngineException(
            qmInvalidIndexBlockNumberErrorCode,
            u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
            {file->fiName(), int64_t(aBlockNumber)});
    PqmBlock block = file->GetBlock(aTrans, aBlockNumber, aID, aMarkDirty, aReleaseMethod);
    if (qmBlockSignature(block) != qmSigIndexBlock || qmBlockNumberOf(block) != aBlockNumber)
    {
        aReleaseMethod.Release(block);
        throw EqmBaseIndexEngineException(
            qmNotAnIndexBlockErrorCode,
            u"Block just read from file is not a valid index block [%s, block %d]",
            {file->fiName(), int64_t(aBlockNumber)});
    }
    if (aMarkDirty) qmPutInt64(block, qmibChangeCounter, qmGetInt64(block, qmibChangeCounter) + 1);
    return block;
}

} // namespace qm
