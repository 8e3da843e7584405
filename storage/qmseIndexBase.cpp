/*
 * Turns a block number into an index block whose signature and number have been checked. Both read
 * overloads end in one routine, which either returns the block with its release method filled in
 * or raises an exception; they differ in who decides whether the number lies in the file.
 */
#include "storage/qmseIndexBase.h"

#include "storage/qmsrIndexEngineBase.h"

namespace qm
{

namespace
{

PqmBlock ReadChecked(TqmBaseTransaction* aTrans, TqmBlockAccess* aFile, bool aValid, int32_t aID,
                     TqmReleaseMethod& aReleaseMethod, TqmBlockNumber aBlockNumber, bool aMarkDirty)
{
    // A number outside the file is not fetched at all: null goes on to the check, which turns it
    // into the exception.
    PqmBlock block =
        aValid ? aFile->GetBlock(aTrans, aBlockNumber, aID, aMarkDirty, aReleaseMethod) : nullptr;
    return qmCheckedIndexBlock(aFile, block, aReleaseMethod, aBlockNumber, aMarkDirty);
}

} // namespace

PqmBlock qmCheckedIndexBlock(TqmBlockAccess* aFile, PqmBlock aBlock, TqmReleaseMethod& aReleaseMethod,
                             TqmBlockNumber aBlockNumber, bool aMarkDirty)
{
    if (!aBlock)
        throw EqmBaseIndexEngineException(
            qmInvalidIndexBlockNumberErrorCode,
            u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
            {aFile->fiName(), int64_t(aBlockNumber)});
    if (qmBlockSignature(aBlock) != qmSigIndexBlock || qmBlockNumberOf(aBlock) != aBlockNumber)
    {
        // The caller gets no block from a throw, so the pin the fetch took goes back here.
        aReleaseMethod.Release(aBlock);
        throw EqmBaseIndexEngineException(
            qmNotAnIndexBlockErrorCode,
            u"Block just read from file is not a valid index block [%s, block %d]",
            {aFile->fiName(), int64_t(aBlockNumber)});
    }
    // The counter moves with the fetch, before the caller has altered a byte. A path that recorded
    // 7 finds 8 and knows that its leaf may have changed.
    if (aMarkDirty) qmPutInt64(aBlock, qmibChangeCounter, qmGetInt64(aBlock, qmibChangeCounter) + 1);
    return aBlock;
}

PqmBlock qmReadIndexBlock(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aFileHeader, int32_t aID,
                          TqmReleaseMethod& aReleaseMethod, TqmBlockNumber aBlockNumber, bool aMarkDirty)
{
    TqmBlockAccess* file = aFileHeader->BlockAccess();
    return ReadChecked(aTrans, file, file->ValidBlock(aBlockNumber, aFileHeader), aID, aReleaseMethod,
                       aBlockNumber, aMarkDirty);
}

PqmBlock qmReadIndexBlock(TqmBaseTransaction* aTrans, TqmBlockAccess* aFile, bool aInFile, int32_t aID,
                          TqmReleaseMethod& aReleaseMethod, TqmBlockNumber aBlockNumber, bool aMarkDirty)
{
    return ReadChecked(aTrans, aFile, aInFile, aID, aReleaseMethod, aBlockNumber, aMarkDirty);
}

} // namespace qm
