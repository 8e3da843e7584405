#pragma once
// Index blocks: the indices header block and the B*-tree nodes, both "QMIH" blocks of an index file.
// Common layout (little-endian): 0 signature "QMIH", 4 block number, 8 LSN, 16 u64 change counter
// (+1 each time the block is fetched for modification), 36 block type (0 indices header, 1 internal
// node, 2 leaf).

#include "storage/qmsrBufferManager.h"

namespace qm
{

inline constexpr TqmBlockSignature qmSigIndexBlock = qmMakeSignature("QMIH");
inline constexpr size_t qmibChangeCounter = 16;
inline constexpr size_t qmibBlockType = 36;
inline constexpr uint8_t qmibtIndicesHeader = 0;
inline constexpr uint8_t qmibtInternal = 1;
inline constexpr uint8_t qmibtLeaf = 2;

inline constexpr uint32_t qmInvalidIndexBlockNumberErrorCode = 15409;
inline constexpr uint32_t qmNotAnIndexBlockErrorCode = 15424;

// Fetches an index block of the file aFileHeader belongs to, its owner checked against aID: a number
// outside the file raises EqmBaseIndexEngineException 15409, a block that is not an index block of
// that number 15424. Fetched for modification, its change counter goes up by one.
PqmBlock qmReadIndexBlock(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aFileHeader, int32_t aID,
                          TqmReleaseMethod& aReleaseMethod, TqmBlockNumber aBlockNumber, bool aMarkDirty);
// The same through a block access, for a block number whose place in the file the caller checked
// (aInFile False raises 15409).
PqmBlock qmReadIndexBlock(TqmBaseTransaction* aTrans, TqmBlockAccess* aFile, bool aInFile, int32_t aID,
                          TqmReleaseMethod& aReleaseMethod, TqmBlockNumber aBlockNumber, bool aMarkDirty);
// The checks of qmReadIndexBlock on a block already fetched (nil: outside the file).
PqmBlock qmCheckedIndexBlock(TqmBlockAccess* aFile, PqmBlock aBlock, TqmReleaseMethod& aReleaseMethod,
                             TqmBlockNumber aBlockNumber, bool aMarkDirty);

} // namespace qm
