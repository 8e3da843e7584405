/*
 * Keeps the per-index facts of a table (key length, key count, root block, page count) in one
 * shared block per table file, and gives access to them by index number. The engine finds that
 * block through a small section in the file header and caches the section offset and block number
 * per index. Accesses then read the cached number and fall back to the section when there is none.
 * Building with a transaction must register the sections before an index is added, since adding
 * only looks them up. Removing an index shifts the stored entries, while the cached vectors are
 * shifted by a separate call.
 */
#include "storage/qmseIndicesEngineSimple.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "storage/qmseIndexBase.h"
#include "storage/qmsrIndexHeaderLease.h"

#include <cstring>
#include <new>

namespace qm
{

QM_CLASS_INFO_AS(TqmSimpleIndicesEngine, TqmBaseIndicesEngine::StaticClass(),
                 TqmBaseIndicesEngine::TClassInfo, &TqmSimpleIndicesEngine::Make)

namespace
{

// Raised for a section without a block number, a block of the wrong type and a key length that
// differs from the key engine's.
constexpr uint32_t cErrCorruptHeader = 8961;

[[noreturn]] void RaiseCorruptHeader()
{
    throw EqmSimpleIndicesEngineException(cErrCorruptHeader);
}

} // namespace

// A transaction selects building, no transaction selects opening. Opening modifies no block: it
// fills both cached vectors and throws on the first index whose stored facts do not fit, so no
// engine object results.
TqmSimpleIndicesEngine::TqmSimpleIndicesEngine(TqmBaseIndicesDescriptor* aDescriptor,
                                               const TqmBlockAccessList& aFiles,
                                               TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans,
                                               bool aAddToExisting)
    : TqmBaseIndicesEngine(aDescriptor, aFiles, aRecordEngine, aTrans)
{
    const std::string& section = aDescriptor->HeaderSection();
    ineHeaderSection.assign(size_t(aDescriptor->IndexCount()), 0);
    if (aTrans)
    {
        for (TqmBlockAccess* file : biseFiles)
        {
            // File slots can be null and are skipped here, as in IndexRemoved.
            if (!file) continue;
            TqmHeaderAccessHolder header(file->HeaderAccess(aTrans, true));
            const uint16_t offset =
                header->RegisterHeaderSection(section, qmIndicesHeaderSectionSize, true, aAddToExisting);
            // -1 marks the file as having no indices header block yet; IndexAdded tests for it and
            // creates the block for the first index stored in that file.
            qmPutInteger(header->Header, offset, -1);
        }
        // This must follow the loop above, because IndexAdded reads the section's value to decide
        // whether to create a block. The call resolves to this class's own IndexAdded even though
        // it is virtual, as the object is still under construction.
        for (int32_t i = 0; i < IndexCount(); ++i)
            IndexAdded(aTrans, i);
        return;
    }
    for (int32_t i = 0; i < IndexCount(); ++i)
    {
        TqmBaseIndexEngine* index = biseIndices[size_t(i)];
        TqmHeaderAccessHolder header(index->IndexFile()->HeaderAccess(nullptr, false));
        ineHeaderSection[size_t(i)] =
            header->RegisterHeaderSection(section, qmIndicesHeaderSectionSize, false, false);
        const int32_t block = qmGetInteger(header->Header, ineHeaderSection[size_t(i)]);
        // An index exists in this file, so its block must have been created when the index was
        // added; -1 is therefore an error here and not an empty state.
        if (block == -1) RaiseCorruptHeader();
        SetHeaderBlock(i, block);
        TqmBlockHolder b;
        b.Block = qmReadIndexBlock(nullptr, header.Access, ID(), b.Release, TqmBlockNumber(block), false);
        // The type is tested first, so the key length is only interpreted in a real indices
        // header. For index 3 it is the word at 40 + 2 * 3 = 46.
        if (b.Block[qmibBlockType] != qmibtIndicesHeader ||
            qmGetWord(b.Block, qmihKeyLengths + 2 * size_t(i)) != index->KeyEngine()->KeyLength())
            RaiseCorruptHeader();
    }
}

TqmBaseIndicesEngine* TqmSimpleIndicesEngine::Make(TqmBaseIndicesDescriptor* aDescriptor,
                                                   const TqmBlockAccessList& aFiles,
                                                   TqmBaseRecordEngine* aRecordEngine,
                                                   TqmBaseTransaction* aTrans, bool aAddToExisting)
{
    return qmNew<TqmSimpleIndicesEngine>(aDescriptor, aFiles, aRecordEngine, aTrans, aAddToExisting);
}

TqmBaseIndexHeaderAccess* TqmSimpleIndicesEngine::CreateHeaderAccess(TqmBaseTransaction* aTrans,
                                                                     TqmBaseIndexEngine* aIndex,
                                                                     bool aFileMarkDirty,
                                                                     bool aIndexMarkDirty,
                                                                     int32_t aFieldCount, int32_t aPartialLen)
{
    return qmNew<TqmSimpleIndicesHeaderAccess>(aTrans, this, aIndex, aFileMarkDirty, aIndexMarkDirty,
                                               aFieldCount, aPartialLen);
}

// Builds the access in the caller's storage when it fits and otherwise falls back to
// CreateHeaderAccess, so the returned pointer need not point into aStorage.
TqmBaseIndexHeaderAccess* TqmSimpleIndicesEngine::PlaceHeaderAccess(void* aStorage, size_t aSize,
                                                                    TqmBaseTransaction* aTrans,
                                                                    TqmBaseIndexEngine* aIndex,
                                                                    bool aFileMarkDirty, bool aIndexMarkDirty,
                                                                    int32_t aFieldCount, int32_t aPartialLen)
{
    static_assert(sizeof(TqmSimpleIndicesHeaderAccess) <= TqmIndexHeaderHolder::cStorageSize &&
                  alignof(TqmSimpleIndicesHeaderAccess) <= alignof(std::max_align_t));
    if (aSize < sizeof(TqmSimpleIndicesHeaderAccess))
        return CreateHeaderAccess(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen);
    auto* access = ::new (aStorage) TqmSimpleIndicesHeaderAccess(aTrans, this, aIndex, aFileMarkDirty,
                                                                 aIndexMarkDirty, aFieldCount, aPartialLen);
    // Placement new runs only the constructor, so AfterConstruction is called by hand. If it
    // throws, the object is destroyed here, but its memory is left alone because it belongs to the
    // caller.
    try
    {
        access->AfterConstruction();
    }
    catch (...)
    {
        access->~TqmSimpleIndicesHeaderAccess();
        throw;
    }
    return access;
}

void TqmSimpleIndicesEngine::IndexAdded(TqmBaseTransaction* aTrans, int32_t aIndex)
{
    // The index must already be in biseIndices under this number; at() throws otherwise.
    TqmBaseIndexEngine* index = biseIndices.at(size_t(aIndex));
    TqmHeaderAccessHolder header(index->IndexFile()->HeaderAccess(aTrans, true));
    const uint16_t offset = header->RegisterHeaderSection(biseDescriptor->HeaderSection(),
                                                          qmIndicesHeaderSectionSize, false, false);
    // The constructor sized the vector for the indexes known then, so an index added later can lie
    // past its end.
    if (ineHeaderSection.size() <= size_t(aIndex)) ineHeaderSection.resize(size_t(aIndex) + 1);
    ineHeaderSection[size_t(aIndex)] = offset;
    if (qmGetInteger(header->Header, offset) == -1)
    {
        // The inner scope ends the hold on the new block before the same block is read again below
        // by its number.
        TqmBlockHolder fresh;
        fresh.Block = header->GetNewBlock(aTrans, ID(), fresh.Release);
        std::memset(fresh.Block + qmBlockHeaderSize, 0, qmihEnd - qmBlockHeaderSize);
        qmPutCardinal(fresh.Block, 0, qmSigIndexBlock);
        fresh.Block[qmibBlockType] = qmibtIndicesHeader;
        // Filling with 0xFF makes each of the 256 four-byte roots (2600 - 1576 = 1024 bytes) read
        // as -1, the empty index. The other arrays start from the zeros written above.
        std::memset(fresh.Block + qmihRoots, 0xFF, qmihPageCounts - qmihRoots);
        qmPutInteger(header->Header, offset, int32_t(qmBlockNumberOf(fresh.Block)));
    }
    // Read back from the section, so that a block just created and one made for an earlier index
    // take the same path.
    const int32_t block = qmGetInteger(header->Header, offset);
    SetHeaderBlock(aIndex, block);
    TqmBlockHolder b;
    b.Block = qmReadIndexBlock(aTrans, header.Access, ID(), b.Release, TqmBlockNumber(block), true);
    qmPutWord(b.Block, qmihKeyLengths + 2 * size_t(aIndex), uint16_t(index->KeyEngine()->KeyLength()));
    // The key and page counts are not written here: the entry relies on the zeros from block
    // creation or from the refill in IndexRemoved.
    qmPutInteger(b.Block, qmihRoots + 4 * size_t(aIndex), -1);
}

// Index numbers count across the whole table, so the entries shift in every file that has a block,
// not only in the one that stored the index. The cached vectors are not touched; IndexForgotten
// does that.
void TqmSimpleIndicesEngine::IndexRemoved(TqmBaseTransaction* aTrans, int32_t aIndex)
{
    struct Array
    {
        size_t Offset, Width;
        uint8_t Fill;
    };
    // The fill values match the initial state that IndexAdded gives a fresh block, so a vacated
    // last entry looks like one never used.
    static constexpr Array cArrays[] = {
        {qmihKeyLengths, 2, 0}, {qmihKeyCounts, 4, 0}, {qmihRoots, 4, 0xFF}, {qmihPageCounts, 4, 0}};
    for (TqmBlockAccess* file : biseFiles)
    {
        if (!file) continue;
        TqmHeaderAccessHolder header(file->HeaderAccess(aTrans, true));
        const uint16_t offset = header->RegisterHeaderSection(biseDescriptor->HeaderSection(),
                                                              qmIndicesHeaderSectionSize, false, false);
        const int32_t block = qmGetInteger(header->Header, offset);
        if (block == -1) continue;
        TqmBlockHolder b;
        b.Block = qmReadIndexBlock(aTrans, header.Access, ID(), b.Release, TqmBlockNumber(block), true);
        for (const Array& a : cArrays)
        {
            uint8_t* entries = b.Block + a.Offset;
            // Removing index 2 moves 2 * 253 = 506 bytes of key lengths from offset 46 down to 44.
            // For index 255 nothing lies behind it and only the fill below applies.
            if (aIndex < qmihEntries - 1)
                std::memmove(entries + a.Width * size_t(aIndex), entries + a.Width * size_t(aIndex + 1),
                             a.Width * size_t(qmihEntries - 1 - aIndex));
            std::memset(entries + a.Width * size_t(qmihEntries - 1), a.Fill, a.Width);
        }
    }
}

// Erasing moves the later cached values down one place, in step with the renumbered indexes:
// blocks 7, 9, 7 without index 1 become 7, 7. The vectors can differ in length, so each is checked
// on its own.
void TqmSimpleIndicesEngine::IndexForgotten(int32_t aIndex)
{
    if (size_t(aIndex) < ineHeaderSection.size()) ineHeaderSection.erase(ineHeaderSection.begin() + aIndex);
    if (size_t(aIndex) < ineHeaderBlock.size()) ineHeaderBlock.erase(ineHeaderBlock.begin() + aIndex);
}

void TqmSimpleIndicesEngine::SetHeaderBlock(int32_t aIndex, int32_t aBlock)
{
    // Gaps are filled with -1, which HeaderBlock reports as not known, so an access falls back to
    // the section.
    if (ineHeaderBlock.size() <= size_t(aIndex)) ineHeaderBlock.resize(size_t(aIndex) + 1, -1);
    ineHeaderBlock[size_t(aIndex)] = aBlock;
}

// ---------------------------------------------------------------------------------------------------
// Header access

TqmSimpleIndicesHeaderAccess::TqmSimpleIndicesHeaderAccess(TqmBaseTransaction* aTrans,
                                                           TqmSimpleIndicesEngine* aIndices,
                                                           TqmBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                           bool aIndexMarkDirty, int32_t aFieldCount,
                                                           int32_t aPartialLen)
    : TqmBaseIndexHeaderAccess(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen),
      haIndices(aIndices), haHeaderSection(aIndices->HeaderSection(aIndex->IndexNumber())),
      haIndexNumber(aIndex->IndexNumber())
{
}

TqmSimpleIndicesHeaderAccess::~TqmSimpleIndicesHeaderAccess()
{
    if (haInxBlock) haInxRelease.Release(haInxBlock);
}

// The first call fetches the block and later calls return the same pointer. Accesses that will
// modify the index go through the transaction's lease first; a read access, or one that gets no
// lease, reads the block itself.
PqmBlock TqmSimpleIndicesHeaderAccess::InxBlock()
{
    if (haInxBlock) return haInxBlock;
    int32_t block = haIndices->HeaderBlock(haIndexNumber);
    if (block == -1)
    {
        // The number found here serves this access only; the engine's cached value is not updated.
        block = qmGetInteger(FileHeader()->Header, haHeaderSection);
        if (block == -1) RaiseCorruptHeader();
    }
    // The keys of one row change every index: the block fetched modifiable for the first serves the
    // others.
    TqmIndexHeaderLease* lease =
        bhaIndexMarkDirty ? TqmIndexHeaderLease::Open(static_cast<TqmBaseIndicesEngine*>(haIndices), bhaTrans)
                          : nullptr;
    if (lease)
    {
        // On this path and the next, haInxRelease is not filled in, as this access did not read
        // the block itself.
        if (PqmBlock held = lease->Held(bhaIndex->IndexFile(), TqmBlockNumber(block)))
            return haInxBlock = held;
        // The previous row of the transaction left it unchanged since.
        if (PqmBlock kept = lease->Resume(bhaIndex->IndexFile(), TqmBlockNumber(block)))
        {
            if (kept[qmibBlockType] != qmibtIndicesHeader) RaiseCorruptHeader();
            return haInxBlock = kept;
        }
    }
    haInxBlock = ReadIndexBlock(TqmBlockNumber(block), bhaID, bhaIndexMarkDirty, haInxRelease);
    if (haInxBlock[qmibBlockType] != qmibtIndicesHeader)
    {
        haInxRelease.Release(haInxBlock);
        RaiseCorruptHeader();
    }
    // Adopted only after the type check, so later accesses that get the block through Held receive
    // one already verified.
    if (lease) lease->Adopt(bhaIndex->IndexFile(), TqmBlockNumber(block), haInxBlock, haInxRelease);
    return haInxBlock;
}

int32_t TqmSimpleIndicesHeaderAccess::IndexRoot()
{
    return qmGetInteger(InxBlock(), Entry(qmihRoots, 4));
}

void TqmSimpleIndicesHeaderAccess::SetIndexRoot(int32_t aValue)
{
    // The access must have been created with aIndexMarkDirty, since InxBlock otherwise fetches the
    // block without asking for it to be modifiable. For index 3 the root lies at 1576 + 4 * 3 =
    // 1588.
    qmPutInteger(InxBlock(), Entry(qmihRoots, 4), aValue);
}

uint32_t TqmSimpleIndicesHeaderAccess::IndexPageCount()
{
    return qmGetCardinal(InxBlock(), Entry(qmihPageCounts, 4));
}

void TqmSimpleIndicesHeaderAccess::SetIndexPageCount(uint32_t aValue)
{
    qmPutCardinal(InxBlock(), Entry(qmihPageCounts, 4), aValue);
}

uint32_t TqmSimpleIndicesHeaderAccess::IndexKeyCount()
{
    return qmGetCardinal(InxBlock(), Entry(qmihKeyCounts, 4));
}

void TqmSimpleIndicesHeaderAccess::SetIndexKeyCount(uint32_t aValue)
{
    qmPutCardinal(InxBlock(), Entry(qmihKeyCounts, 4), aValue);
}

TqmLSN TqmSimpleIndicesHeaderAccess::IndexLSN()
{
    // The LSN belongs to the whole block, so all indexes stored in the same file share it.
    return qmBlockLSN(InxBlock());
}

void qmRegisterSimpleIndicesEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmSimpleIndicesEngine::StaticClass(), qmDefaultEngineName);
}

void qmUnregisterSimpleIndicesEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmSimpleIndicesEngine::StaticClass());
}

} // namespace qm
