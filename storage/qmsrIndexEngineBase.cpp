/*
 * Keeps the indexes of one table in step with its records. The indices engine owns one index
 * engine per index descriptor and passes a record insert, delete or update to them in index order,
 * building each key in buffers that are kept for the engine's lifetime and shared by its
 * operations. When an index refuses a key, the indexes already changed are walked backwards and
 * put right; where that cannot be done, the transaction is marked corrupted. Position in the
 * engine list, descriptor number and key buffer slot must stay equal, so adding or removing an
 * index frees and reallocates the buffers. Header access, bulk builders and index paths work on
 * top of a single index engine.
 */
#include "storage/qmsrIndexEngineBase.h"

#include "storage/qmseIndexBase.h"
#include "storage/qmsrIndexHeaderLease.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"

namespace qm
{

namespace
{

TStringList* gIndicesEngines = nullptr;
TStringList* gIndexEngines = nullptr;

constexpr char16_t cIndicesWord[] = u"indices";
constexpr char16_t cIndexWord[] = u"index";

[[noreturn]] void RaiseIndexOutOfRange(int32_t aIndex)
{
    throw EqmBaseIndicesEngineException(qmIndexNumberOutOfRangeErrorCode,
                                        u"Index number passed to routine is out of range [%d]", {aIndex});
}

} // namespace

// The dictionary check is attached to this family alone. It covers the index family as well,
// because the check steps down from the indices descriptor to each index descriptor and from there
// to its key descriptor.
QM_CLASS_INFO_AS(TqmBaseIndicesEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gIndicesEngines, cIndicesWord, &TqmBaseIndicesEngine::CheckValidDictionary)
QM_CLASS_INFO_AS(TqmBaseIndexEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo, &gIndexEngines,
                 cIndexWord)
QM_CLASS_INFO(TqmBaseIndexPath, TqmPersistent)

// ---------------------------------------------------------------------------------------------------
// Header access

TqmBaseIndexHeaderAccess::TqmBaseIndexHeaderAccess(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndex,
                                                   bool aFileMarkDirty, bool aIndexMarkDirty,
                                                   int32_t aFieldCount, int32_t aPartialLen)
    : bhaTrans(aTrans), bhaFileMarkDirty(aFileMarkDirty), bhaIndexMarkDirty(aIndexMarkDirty),
      bhaID(aIndex->IndicesEngine()->ID()), bhaIndex(aIndex), bhaFieldCount(aFieldCount),
      bhaPartialLen(aPartialLen)
{
}

TqmBaseIndexHeaderAccess::~TqmBaseIndexHeaderAccess()
{
    qmFree(bhaFileHeader);
}

// The file header is opened on the first call, with the dirty flag given at construction, and the
// same object is returned afterwards. It belongs to this access object, which frees it in its
// destructor, so callers must not free it or keep it longer.
TqmBaseFileHeaderAccess* TqmBaseIndexHeaderAccess::FileHeader()
{
    if (!bhaFileHeader) bhaFileHeader = bhaIndex->IndexFile()->HeaderAccess(bhaTrans, bhaFileMarkDirty);
    return bhaFileHeader;
}

// Refreshes bhaUsedBlocks from the cheapest source available and tests the block against it. Block
// 0 is refused before anything is read.
bool TqmBaseIndexHeaderAccess::ValidBlockReread(TqmBlockNumber aBlockNumber)
{
    // A file only grows while an operation runs: the count read once holds until a block beyond it
    // is asked for.
    if (aBlockNumber == 0) return false;
    // Once the header is open its own count is used, and neither the file nor the lease is asked.
    if (bhaFileHeader)
        bhaUsedBlocks = bhaFileHeader->UsedBlocks();
    else
    {
        // Within one row change the count an earlier index read still holds as far as it goes.
        TqmBlockAccess* file = bhaIndex->IndexFile();
        // Only an access that marks the index dirty takes part in the lease; a reading access gets
        // its count from the file.
        TqmIndexHeaderLease* lease =
            bhaIndexMarkDirty ? TqmIndexHeaderLease::Open(bhaIndex->IndicesEngine(), bhaTrans) : nullptr;
        // With a leased count of 40, block 39 is accepted without a read, while block 40 falls
        // through to a fresh count. That count is then noted in the lease for the next index of
        // the same row change.
        if (lease && aBlockNumber < lease->UsedBlocks(file))
        {
            bhaUsedBlocks = lease->UsedBlocks(file);
            return true;
        }
        bhaUsedBlocks = file->UsedBlocks(bhaTrans);
        if (lease) lease->NoteUsedBlocks(file, bhaUsedBlocks);
    }
    // Blocks are numbered from 0, so a count of 40 makes 39 the last valid number.
    return aBlockNumber < bhaUsedBlocks;
}

// Fetches a block after checking its number, and returns null when ValidBlock refuses it. aRelease
// is set by the file call that delivers the block and has to be kept for giving it back.
PqmBlock TqmBaseIndexHeaderAccess::BlockIfValid(TqmBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                                                TqmReleaseMethod& aRelease)
{
    TqmBlockAccess* file = bhaIndex->IndexFile();
    // With no open header and a number beyond the known count, the request goes straight to the
    // file instead of reading the count first. bhaUsedBlocks is not raised on this path, so a
    // later request for the same block comes this way again unless the count was refreshed in
    // between.
    if (!bhaFileHeader && aBlockNumber >= bhaUsedBlocks)
        return file->GetBlockInFile(bhaTrans, aBlockNumber, aID, aMarkDirty, aRelease);
    return ValidBlock(aBlockNumber) ? file->GetBlock(bhaTrans, aBlockNumber, aID, aMarkDirty, aRelease)
                                    : nullptr;
}

// Does the same lookup as BlockIfValid, but passes the result, null included, through the index
// block check together with the block number and the dirty flag.
PqmBlock TqmBaseIndexHeaderAccess::ReadIndexBlock(TqmBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                                                  TqmReleaseMethod& aRelease)
{
    return qmCheckedIndexBlock(bhaIndex->IndexFile(), BlockIfValid(aBlockNumber, aID, aMarkDirty, aRelease),
                               aRelease, aBlockNumber, aMarkDirty);
}

// ---------------------------------------------------------------------------------------------------
// Bulk builders

TqmBulkBuilderHub::TqmBulkBuilderHub(TqmBaseTransaction* aTrans,
                                     const std::vector<TqmBaseIndexEngine*>& aIndices)
{
    // A destructor does not run for an object whose constructor threw, so the builders made so far
    // have to be freed here.
    try
    {
        for (TqmBaseIndexEngine* index : aIndices)
            bbhBulkBuilders.push_back(index->CreateBulkBuilder(aTrans));
    }
    catch (...)
    {
        for (TqmBaseBulkBuilder* builder : bbhBulkBuilders)
            qmFree(builder);
        throw;
    }
}

TqmBulkBuilderHub::~TqmBulkBuilderHub()
{
    for (TqmBaseBulkBuilder* builder : bbhBulkBuilders)
        qmFree(builder);
}

// Stops at the first builder that reports an error. The builders before it have already taken the
// key and those after it have not, so after a nonzero result the indexes no longer cover the same
// records.
uint32_t TqmBulkBuilderHub::InsertKey(int64_t aRefNr, const uint8_t* aRecord, TqmBaseTransaction* aTrans)
{
    for (TqmBaseBulkBuilder* builder : bbhBulkBuilders)
        if (uint32_t code = builder->InsertKey(aRefNr, aRecord, aTrans)) return code;
    return 0;
}

// Finishes the builders in index order and stops at the first error; the builders after the
// failing one stay unfinished.
uint32_t TqmBulkBuilderHub::Finalize(TqmBaseTransaction* aTrans)
{
    for (TqmBaseBulkBuilder* builder : bbhBulkBuilders)
        if (uint32_t code = builder->Finalize(aTrans)) return code;
    return 0;
}

// Works like Finalize, with the callback handed on to each builder in turn.
uint32_t TqmBulkBuilderHub::FinalizeEach(TqmBaseTransaction* aTrans, const std::function<void()>& aIndexDone)
{
    for (TqmBaseBulkBuilder* builder : bbhBulkBuilders)
        if (uint32_t code = builder->FinalizeEach(aTrans, aIndexDone)) return code;
    return 0;
}

TqmBaseIndexBulkBuilder::TqmBaseIndexBulkBuilder(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndexEngine)
    : bibbIndexEngine(aIndexEngine), bibbKeyEngine(aIndexEngine->KeyEngine())
{
    // A bulk build may only start on an empty index: no root (-1), no pages and no keys. The
    // header is opened with both dirty flags off, since this is a pure check, and is released when
    // the constructor ends.
    TqmIndexHeaderHolder header(aIndexEngine, aTrans, false, false);
    if (header->IndexRoot() != -1 || header->IndexPageCount() != 0 || header->IndexKeyCount() != 0)
        throw EqmBaseIndexBulkBuilder(qmIndexNotEmptyErrorCode);
}

TqmDefaultIndexBulkBuilder::TqmDefaultIndexBulkBuilder(TqmBaseTransaction* aTrans,
                                                       TqmBaseIndexEngine* aIndexEngine)
    : TqmBaseIndexBulkBuilder(aTrans, aIndexEngine), dibbKey(bibbKeyEngine->AllocKey())
{
}

TqmDefaultIndexBulkBuilder::~TqmDefaultIndexBulkBuilder()
{
    // The key buffer came from the key engine and must go back to the same one, so the index
    // engine has to outlive its builder.
    bibbKeyEngine->FreeKey(dibbKey);
}

// Builds the key in the one buffer reused for all records and inserts it through the ordinary
// index insert, without a path. Zero means that the record is done, which includes a record that
// the index leaves out.
uint32_t TqmDefaultIndexBulkBuilder::InsertKey(int64_t aRefNr, const uint8_t* aRecord,
                                               TqmBaseTransaction* aTrans)
{
    const uint32_t built = bibbKeyEngine->BuildKey(aRecord, dibbKey, aRefNr, false);
    // An excluded record has no entry in this index, and that is a success for the build.
    if (built == qmKeyExcluded) return 0;
    if (built != 0) return built;
    if (bibbIndexEngine->InsertKey(aTrans, dibbKey, aRefNr, nullptr)) return 0;
    // Keys of earlier records are already in the index and are not taken back here, so a refused
    // key leaves a half-built index that must not be committed.
    aTrans->MarkCorrupted();
    return bibbIndexEngine->GetKeyError(etInsert, dibbKey, aRefNr);
}

// ---------------------------------------------------------------------------------------------------
// Indices engine

TqmBaseIndicesEngine::TqmBaseIndicesEngine(TqmBaseIndicesDescriptor* aDescriptor,
                                           const TqmBlockAccessList& aFiles,
                                           TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction*)
    : TqmBaseSubEngine(aDescriptor->ID(), qmSubEngineTableVersion(aFiles)), biseDescriptor(aDescriptor),
      biseFiles(aFiles), biseRecordEngine(aRecordEngine)
{
    // The engines come first because each key buffer is allocated by the key engine of its index.
    // On failure the order is reversed: buffers are released through the key engines before the
    // engines that own them are freed.
    try
    {
        for (int32_t i = 0; i < aDescriptor->IndexCount(); ++i)
            AddIndexEngine(i);
        AllocateKeys();
    }
    catch (...)
    {
        FreeKeys();
        for (TqmBaseIndexEngine* index : biseIndices)
            qmFree(index);
        throw;
    }
}

TqmBaseIndicesEngine::~TqmBaseIndicesEngine()
{
    // The buffers go first, since FreeKeys still needs the key engines that die with the index
    // engines.
    FreeKeys();
    for (TqmBaseIndexEngine* index : biseIndices)
        qmFree(index);
}

// Looks up the engine class by the name stored in the descriptor and lets that class build the
// object. A null descriptor means a table without indexes and gives null, not an error.
TqmBaseIndicesEngine* TqmBaseIndicesEngine::CreateEngine(TqmBaseIndicesDescriptor* aDescriptor,
                                                         const TqmBlockAccessList& aFiles,
                                                         TqmBaseRecordEngine* aRecordEngine,
                                                         TqmBaseTransaction* aTrans, bool aAddToExisting)
{
    if (!aDescriptor) return nullptr;
    const TClassInfo& info = EngineInfoOrRaise<TClassInfo, EqmBaseIndicesEngineException>(
        StaticClass(), aDescriptor->IndicesEngine());
    return info.Create(aDescriptor, aFiles, aRecordEngine, aTrans, aAddToExisting);
}

// A null table is treated like a table without an indices descriptor, so the result is null as
// well.
TqmBaseIndicesEngine* TqmBaseIndicesEngine::CreateEngine(TqmBaseTableDescriptor* aTable,
                                                         const TqmBlockAccessList& aFiles,
                                                         TqmBaseRecordEngine* aRecordEngine,
                                                         TqmBaseTransaction* aTrans, bool aAddToExisting)
{
    return CreateEngine(aTable ? aTable->IndicesDescriptor() : nullptr, aFiles, aRecordEngine, aTrans,
                        aAddToExisting);
}

void TqmBaseIndicesEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTable)
{
    if (aTable && aTable->IndicesDescriptor()) CheckValidBaseFromDescriptor(aTable->IndicesDescriptor());
}

void TqmBaseIndicesEngine::CheckValidBaseFromDescriptor(TqmBaseIndicesDescriptor* aDescriptor)
{
    CheckValidByName<TClassInfo, EqmBaseIndicesEngineException>(
        StaticClass(), aDescriptor->IndicesEngine(), &TqmBaseIndicesEngine::ValidateDescriptor, aDescriptor);
}

// Passed as a callback to the name check above, to go on with the parts of the descriptor once the
// engine name has been looked up.
void TqmBaseIndicesEngine::ValidateDescriptor(TqmBaseIndicesDescriptor* aDescriptor)
{
    for (int32_t i = 0; i < aDescriptor->IndexCount(); ++i)
        TqmBaseIndexEngine::CheckValidBaseFromDescriptor(aDescriptor->IndexDescriptor(i));
}

TqmBlockAccess* TqmBaseIndicesEngine::biseGetFile(int32_t aFileNumber) const
{
    return qmSubEngineFile(biseFiles, aFileNumber);
}

// Appends the engine for one descriptor entry. Engines must be added in ascending order without
// gaps, because the position in biseIndices is also the index number and the slot in the key,
// validity and comparison arrays.
void TqmBaseIndicesEngine::AddIndexEngine(int32_t aIndex)
{
    TqmIndexDescriptor* descriptor = biseDescriptor->IndexDescriptor(aIndex);
    qmStorageAssert(int32_t(biseIndices.size()) == aIndex && descriptor->Number() == aIndex,
                    u"An index engine out of its place");
    // The new key engine is handed over at once: CreateEngine frees it if no index engine comes
    // out, and otherwise the index engine owns it.
    TqmBaseIndexEngine* index = TqmBaseIndexEngine::CreateEngine(
        this, TqmBaseKeyEngine::CreateFor(descriptor->KeyDescriptor()), descriptor);
    biseIndices.push_back(index);
    // One index is enough to set either flag for the whole table.
    biseNLSVersionChanged = biseNLSVersionChanged || index->NLSVersionChanged();
    biseContainsExtended = biseContainsExtended || index->ContainsExtended();
}

// Gives each index a buffer for a new key and one for an old key, so that an update can hold both
// while it compares them and while it undoes changes.
void TqmBaseIndicesEngine::AllocateKeys()
{
    const size_t n = biseIndices.size();
    for (TqmBaseIndexEngine* index : biseIndices)
    {
        biseNewKeys.push_back(index->KeyEngine()->AllocKey());
        biseOldKeys.push_back(index->KeyEngine()->AllocKey());
    }
    biseNewKeysValid.assign(n, false);
    biseOldKeysValid.assign(n, false);
    biseComp.assign(n, 0);
    // Set last, so it is true only when both lists are complete; FreeKeys copes with the state
    // before that.
    biseKeysAllocated = true;
}

// Also cleans up after an allocation that broke off. If the third index got its new key buffer but
// not its old one, the lists hold 3 and 2 entries and the flag is still false; each loop therefore
// runs to the size of its own list. A second call finds nothing and returns.
void TqmBaseIndicesEngine::FreeKeys()
{
    if (!biseKeysAllocated && biseNewKeys.empty() && biseOldKeys.empty()) return;
    qmStorageAssert(biseNewKeys.size() <= biseIndices.size() && biseOldKeys.size() <= biseIndices.size(),
                    u"More key buffers than index engines");
    for (size_t i = 0; i < biseNewKeys.size(); ++i)
        biseIndices[i]->KeyEngine()->FreeKey(biseNewKeys[i]);
    for (size_t i = 0; i < biseOldKeys.size(); ++i)
        biseIndices[i]->KeyEngine()->FreeKey(biseOldKeys[i]);
    biseNewKeys.clear();
    biseOldKeys.clear();
    biseKeysAllocated = false;
}

// Returns null when there are no indexes, so the caller must be ready for that. A single index
// gets its own builder directly, and the hub is only put in between when there are several to
// feed.
TqmBaseBulkBuilder* TqmBaseIndicesEngine::CreateBulkBuilder(TqmBaseTransaction* aTrans)
{
    if (biseIndices.empty()) return nullptr;
    if (biseIndices.size() == 1) return biseIndices[0]->CreateBulkBuilder(aTrans);
    return qmNew<TqmBulkBuilderHub>(aTrans, biseIndices);
}

// Expects the descriptor to hold the new index already while the engine does not: with 3 engines
// present, aIndex must be 3 and the descriptor must count 4. In this way only the last position
// can be added.
void TqmBaseIndicesEngine::AddIndex(TqmBaseTransaction* aTrans, int32_t aIndex)
{
    if (biseDescriptor->IndexCount() != aIndex + 1 || aIndex != IndexCount()) RaiseIndexOutOfRange(aIndex);
    // The buffer lists match the engine list slot by slot, so they are released before that list
    // changes. IndexAdded therefore runs while no key buffers exist.
    FreeKeys();
    AddIndexEngine(aIndex);
    IndexAdded(aTrans, aIndex);
    AllocateKeys();
}

// Expects the descriptor to have dropped the index already: with 4 engines present, the descriptor
// must count 3. The work is split into giving back the stored data (ReleaseIndex) and dropping the
// engine (ForgetIndex).
void TqmBaseIndicesEngine::RemoveIndex(TqmBaseTransaction* aTrans, int32_t aIndex)
{
    if (aIndex < 0 || aIndex >= IndexCount() || IndexCount() != biseDescriptor->IndexCount() + 1)
        RaiseIndexOutOfRange(aIndex);
    try
    {
        ReleaseIndex(aTrans, aIndex);
    }
    catch (...)
    {
        // The engines still follow the descriptor, which no longer holds the index, when its blocks
        // cannot be given back (an I/O error): the failing transaction takes back what was written.
        ForgetIndex(aIndex);
        throw;
    }
    ForgetIndex(aIndex);
}

// Empties the index in the file but leaves its engine in the list, under its old number, until
// ForgetIndex is called.
void TqmBaseIndicesEngine::ReleaseIndex(TqmBaseTransaction* aTrans, int32_t aIndex)
{
    if (aIndex < 0 || aIndex >= IndexCount() || IndexCount() != biseDescriptor->IndexCount() + 1)
        RaiseIndexOutOfRange(aIndex);
    // The keys are deleted while the index is still known under its number; IndexRemoved is told
    // afterwards.
    biseIndices[size_t(aIndex)]->DeleteAllKeys(aTrans);
    IndexRemoved(aTrans, aIndex);
}

// Changes only the engine objects in memory and takes no transaction. Any index is accepted, not
// just the last one, and those behind it move up.
void TqmBaseIndicesEngine::ForgetIndex(int32_t aIndex)
{
    if (aIndex < 0 || aIndex >= IndexCount()) RaiseIndexOutOfRange(aIndex);
    // Must come before the erase: FreeKeys finds the key engine of a buffer by position, and the
    // engine being dropped still has to release its own two.
    FreeKeys();
    qmFree(biseIndices[size_t(aIndex)]);
    biseIndices.erase(biseIndices.begin() + aIndex);
    // Forgetting index 1 of 4 turns the engines numbered 2 and 3 into 1 and 2. The bookmark
    // handler keeps its own copy of the number and has to follow, or it would go on working with
    // the old one.
    for (size_t i = size_t(aIndex); i < biseIndices.size(); ++i)
    {
        TqmBaseIndexEngine* index = biseIndices[i];
        --index->bieIndexNumber;
        index->bieBookmarkHandler->SetIndexID(index->bieIndexNumber);
        qmStorageAssert(index->bieIndexNumber == int32_t(i), u"An index engine renumbered out of its place");
    }
    IndexForgotten(aIndex);
    AllocateKeys();
}

// Takes the new keys out again from the index before aFailed down to index 0; aFailed itself is
// not touched. With aFailed at 2, index 1 is cleaned first and then index 0. Indexes that left the
// record out are skipped. Exceptions end here and mark the transaction corrupted, so the caller
// can still report the error that started the undo.
void TqmBaseIndicesEngine::UndoInserts(TqmBaseTransaction* aTrans, int32_t aFailed, int64_t aRefNr,
                                       TqmBaseIndexPath* aPath)
{
    try
    {
        for (int32_t j = aFailed - 1; j >= 0; --j)
            if (biseNewKeysValid[size_t(j)] &&
                !biseIndices[size_t(j)]->DeleteKey(aTrans, biseNewKeys[size_t(j)], aRefNr, aPath))
            {
                aTrans->MarkCorrupted();
                return;
            }
    }
    catch (...)
    {
        aTrans->MarkCorrupted();
    }
}

// Adds one record to the indexes in order. A nonzero result means that the record was refused and
// the earlier indexes were put back, unless the transaction is marked corrupted.
uint32_t TqmBaseIndicesEngine::InsertKeys(TqmBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aRecord,
                                          TqmBaseIndexPath* aPath)
{
    // Lives until the method returns, so the undo steps run under the same lease as the inserts.
    TqmIndexHeaderLease lease(this, aTrans, &biseHeaderKeep);
    int32_t i = 0;
    bool inIndex = false;
    try
    {
        for (; i < IndexCount(); ++i)
        {
            const size_t k = size_t(i);
            TqmBaseIndexEngine* index = biseIndices[k];
            const uint32_t built = index->KeyEngine()->BuildKey(aRecord, biseNewKeys[k], aRefNr, false);
            // Noted before anything can fail in the index, because UndoInserts relies on it. Flags
            // left over at higher positions do no harm, as the undo only looks below the failing
            // index.
            biseNewKeysValid[k] = built == 0;
            if (built == qmKeyExcluded) continue;
            uint32_t error = built;
            if (error == 0)
            {
                // True only while the index itself is at work. An exception from building a key
                // has not touched this index, and then the undo of the earlier ones is enough.
                inIndex = true;
                if (!index->InsertKey(aTrans, biseNewKeys[k], aRefNr, aPath))
                    error = index->GetKeyError(etInsert, biseNewKeys[k], aRefNr);
                inIndex = false;
            }
            if (error != 0)
            {
                UndoInserts(aTrans, i, aRefNr, aPath);
                return error;
            }
        }
    }
    catch (...)
    {
        // An index that failed half-way cannot be judged: the transaction may only be rolled back.
        if (inIndex) aTrans->MarkCorrupted();
        UndoInserts(aTrans, i, aRefNr, aPath);
        throw;
    }
    return 0;
}

// Removes the keys of one record, rebuilt from its contents, so aRecord must be the record as it
// was indexed. There is no undo: any error, even a key that cannot be built for the first index,
// marks the transaction corrupted.
uint32_t TqmBaseIndicesEngine::DeleteKeys(TqmBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aRecord,
                                          TqmBaseIndexPath* aPath)
{
    TqmIndexHeaderLease lease(this, aTrans, &biseHeaderKeep);
    try
    {
        for (int32_t i = 0; i < IndexCount(); ++i)
        {
            TqmBaseIndexEngine* index = biseIndices[size_t(i)];
            const uint32_t built =
                index->KeyEngine()->BuildKey(aRecord, biseOldKeys[size_t(i)], aRefNr, false);
            if (built == qmKeyExcluded) continue;
            uint32_t error = built;
            // A key that should be in the index but cannot be deleted shows that index and record
            // disagree, so it counts as an error.
            if (error == 0 && !index->DeleteKey(aTrans, biseOldKeys[size_t(i)], aRefNr, aPath))
                error = index->GetKeyError(etDelete, biseOldKeys[size_t(i)], aRefNr);
            if (error != 0)
            {
                aTrans->MarkCorrupted();
                return error;
            }
        }
    }
    catch (...)
    {
        aTrans->MarkCorrupted();
        throw;
    }
    return 0;
}

// Reverses an update from index aLast, this one included, down to 0. aNewKeyInserted tells whether
// aLast also received its new key. If index 2 refused its key, the call comes with 2 and false:
// index 2 only gets its old key back, while 1 and 0 lose the new key and regain the old one.
void TqmBaseIndicesEngine::UndoUpdate(TqmBaseTransaction* aTrans, int32_t aLast, bool aNewKeyInserted,
                                      int64_t aOldRefNr, int64_t aNewRefNr, TqmBaseIndexPath* aPath)
{
    try
    {
        for (int32_t j = aLast; j >= 0; --j)
        {
            // A comparison of 0 means that UpdateKeys left this index alone, so there is nothing
            // to reverse.
            if (biseComp[size_t(j)] == 0) continue;
            TqmBaseIndexEngine* index = biseIndices[size_t(j)];
            // At the index whose new key was refused only the old key goes back.
            const bool removeNew = biseNewKeysValid[size_t(j)] && (j < aLast || aNewKeyInserted);
            // The new key goes out before the old one comes back, the same order as in the update.
            // If the removal fails, the insert is not tried.
            if ((removeNew && !index->DeleteKey(aTrans, biseNewKeys[size_t(j)], aNewRefNr, aPath)) ||
                (biseOldKeysValid[size_t(j)] &&
                 !index->InsertKey(aTrans, biseOldKeys[size_t(j)], aOldRefNr, aPath)))
            {
                aTrans->MarkCorrupted();
                return;
            }
        }
    }
    catch (...)
    {
        aTrans->MarkCorrupted();
    }
}

// Moves the indexes from the old record to the new one, touching only those whose key or reference
// number changes. Both keys are built before the index is changed, so a key that cannot be built
// leaves the current index as it was.
uint32_t TqmBaseIndicesEngine::UpdateKeys(TqmBaseTransaction* aTrans, int64_t aOldRefNr,
                                          const uint8_t* aOldRecord, int64_t aNewRefNr,
                                          const uint8_t* aNewRecord, TqmBaseIndexPath* aPath)
{
    TqmIndexHeaderLease lease(this, aTrans, &biseHeaderKeep);
    int32_t i = 0;
    bool inIndex = false;
    try
    {
        for (; i < IndexCount(); ++i)
        {
            const size_t k = size_t(i);
            TqmBaseIndexEngine* index = biseIndices[k];
            TqmBaseKeyEngine* keys = index->KeyEngine();
            uint32_t built = keys->BuildKey(aOldRecord, biseOldKeys[k], aOldRefNr, false);
            biseOldKeysValid[k] = built == 0;
            // The new key is built only if the old one succeeded or was excluded; any other code
            // ends the update below.
            if (built == 0 || built == qmKeyExcluded)
            {
                built = keys->BuildKey(aNewRecord, biseNewKeys[k], aNewRefNr, false);
                biseNewKeysValid[k] = built == 0;
            }
            if (built != 0 && built != qmKeyExcluded)
            {
                // The caller writes the old record back: the indexes changed so far follow it.
                UndoUpdate(aTrans, i - 1, true, aOldRefNr, aNewRefNr, aPath);
                return built;
            }
            const bool oldValid = biseOldKeysValid[k], newValid = biseNewKeysValid[k];
            // If just one of the keys exists, the entry has to be added or removed, hence 1. If
            // both exist, their values decide, and if neither exists there is nothing to compare.
            int32_t comp =
                oldValid != newValid ? 1 : (oldValid ? keys->CompareKey(biseOldKeys[k], biseNewKeys[k]) : 0);
            // Equal keys still need a new entry when the record has moved: from reference 7 to 12
            // the result is -1, and the entry is replaced. Only the same key with the same
            // reference gives 0.
            if (comp == 0) comp = aOldRefNr < aNewRefNr ? -1 : (aOldRefNr > aNewRefNr ? 1 : 0);
            biseComp[k] = comp;
            if (comp == 0) continue;
            inIndex = true;
            // The old entry goes first, so that it cannot stand in the way of the new one in an
            // index that refuses duplicates.
            if (oldValid && !index->DeleteKey(aTrans, biseOldKeys[k], aOldRefNr, aPath))
            {
                // After a failed delete the state of this index is in doubt, so no undo is tried
                // and the transaction is given up.
                aTrans->MarkCorrupted();
                return index->GetKeyError(etModifyDelete, biseOldKeys[k], aOldRefNr);
            }
            if (newValid && !index->InsertKey(aTrans, biseNewKeys[k], aNewRefNr, aPath))
            {
                const uint32_t error = index->GetKeyError(etModifyInsert, biseNewKeys[k], aNewRefNr);
                // The refused key never went in, which is what false says; the old key of this
                // index has already been deleted and must be restored.
                UndoUpdate(aTrans, i, false, aOldRefNr, aNewRefNr, aPath);
                return error;
            }
            inIndex = false;
        }
    }
    catch (...)
    {
        // If the exception came from inside an index, its state is unknown and an undo cannot be
        // relied on. If it came while building or comparing keys, index i is still unchanged and
        // the undo starts at the one before it.
        if (inIndex)
            aTrans->MarkCorrupted();
        else
            UndoUpdate(aTrans, i - 1, true, aOldRefNr, aNewRefNr, aPath);
        throw;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Index engine

TqmBaseIndexEngine::TqmBaseIndexEngine(TqmBaseIndicesEngine* aIndicesEngine, TqmIndexDescriptor* aDescriptor,
                                       TqmBaseKeyEngine* aKeyEngine)
    : TqmBaseSubEngine(aDescriptor->ID(), aIndicesEngine->TableVersion()), bieIndicesEngine(aIndicesEngine),
      bieKeyEngine(aKeyEngine), bieBookmarkHandler(nullptr),
      bieIndexFile(aIndicesEngine->biseGetFile(aDescriptor->FileNumber())),
      bieIndexNumber(aDescriptor->Number()), bieIndexName(aDescriptor->Name())
{
    TqmBaseKeyDescriptor* key = aDescriptor->KeyDescriptor();
    // The two flags together give the duplicate rule: idNone leaves both false, idNull sets both,
    // and any other setting allows duplicates in general.
    bieDups = aDescriptor->Dups() != idNone;
    bieDupsNullOnly = aDescriptor->Dups() == idNull;
    // A key that can never hold a null never gets a duplicate.
    if (bieDupsNullOnly && !key->CanContainNulls()) bieDups = bieDupsNullOnly = false;
    // Found from the descriptor's class, so classes derived from TqmRefKeyDescriptor count too.
    bieKeysAreRefs = dynamic_cast<TqmRefKeyDescriptor*>(key) != nullptr;
    bieMaxFieldCount = aKeyEngine->MaxFieldCount();
    // The handler starts with the index number as its ID; ForgetIndex has to update both together.
    bieBookmarkHandler = qmNew<TqmBookmarkHandler>(bieIndexNumber, aKeyEngine);
}

TqmBaseIndexEngine::~TqmBaseIndexEngine()
{
    // The bookmark handler was built on the key engine, so it is freed before it.
    qmFree(bieBookmarkHandler);
    qmFree(bieKeyEngine);
}

// Takes over aKeyEngine in any case: on success the new engine owns it, and on failure it is freed
// here. The caller must not free it after an exception.
TqmBaseIndexEngine* TqmBaseIndexEngine::CreateEngine(TqmBaseIndicesEngine* aIndicesEngine,
                                                     TqmBaseKeyEngine* aKeyEngine,
                                                     TqmIndexDescriptor* aDescriptor)
{
    try
    {
        const TClassInfo& info = EngineInfoOrRaise<TClassInfo, EqmBaseIndexEngineException>(
            StaticClass(), aDescriptor->IndexEngine());
        return info.Create(aIndicesEngine, aDescriptor, aKeyEngine);
    }
    catch (...)
    {
        qmFree(aKeyEngine);
        throw;
    }
}

void TqmBaseIndexEngine::CheckValidBaseFromDescriptor(TqmIndexDescriptor* aDescriptor)
{
    CheckValidByName<TClassInfo, EqmBaseIndexEngineException>(
        StaticClass(), aDescriptor->IndexEngine(), &TqmBaseIndexEngine::ValidateDescriptor, aDescriptor);
}

void TqmBaseIndexEngine::ValidateDescriptor(TqmIndexDescriptor* aDescriptor)
{
    TqmBaseKeyEngine::CheckValidBaseFromDescriptor(aDescriptor->KeyDescriptor());
}

void TqmBaseIndexEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseSubEngine::WriteInfo(aContainer);
    aContainer->AddInteger(u"IndexNumber", bieIndexNumber);
    aContainer->AddString(u"IndexName", bieIndexName);
    aContainer->AddBoolean(u"Dups", bieDups);
    aContainer->AddBoolean(u"DupsNullOnly", bieDupsNullOnly);
    aContainer->AddBoolean(u"KeysAreRefs", bieKeysAreRefs);
    aContainer->AddObject(u"KeyEngine", bieKeyEngine);
}

TqmBaseIndexHeaderAccess* TqmBaseIndexEngine::CreateHeaderAccess(TqmBaseTransaction* aTrans,
                                                                 bool aFileMarkDirty, bool aIndexMarkDirty,
                                                                 int32_t aFieldCount, int32_t aPartialLen)
{
    return bieIndicesEngine->CreateHeaderAccess(aTrans, this, aFileMarkDirty, aIndexMarkDirty, aFieldCount,
                                                aPartialLen);
}

TqmBaseIndexHeaderAccess* TqmBaseIndexEngine::PlaceHeaderAccess(void* aStorage, size_t aSize,
                                                                TqmBaseTransaction* aTrans,
                                                                bool aFileMarkDirty, bool aIndexMarkDirty,
                                                                int32_t aFieldCount, int32_t aPartialLen)
{
    return bieIndicesEngine->PlaceHeaderAccess(aStorage, aSize, aTrans, this, aFileMarkDirty, aIndexMarkDirty,
                                               aFieldCount, aPartialLen);
}

TqmIndexHeaderHolder::TqmIndexHeaderHolder(TqmBaseIndexEngine* aIndex, TqmBaseTransaction* aTrans,
                                           bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                           int32_t aPartialLen)
    : Access(aIndex->PlaceHeaderAccess(Storage, sizeof Storage, aTrans, aFileMarkDirty, aIndexMarkDirty,
                                       aFieldCount, aPartialLen))
{
}

// Ends the header access according to where it was created, in the holder's own buffer or on the
// heap.
TqmIndexHeaderHolder::~TqmIndexHeaderHolder()
{
    if (!Access) return;
    // A dynamic_cast to void* yields the start of the complete object, whatever its class. If that
    // is not the start of Storage, the access was allocated separately and has to be freed as
    // such.
    if (dynamic_cast<void*>(Access) != static_cast<void*>(Storage))
    {
        qmFree(Access);
        return;
    }
    // An object in the buffer has no memory of its own to release, so its end is carried out by
    // hand: first the BeforeDestruction call, then the destructor.
    Access->BeforeDestruction();
    Access->~TqmBaseIndexHeaderAccess();
}

// The default builder inserts key by key through this engine's InsertKey.
TqmBaseBulkBuilder* TqmBaseIndexEngine::CreateBulkBuilder(TqmBaseTransaction* aTrans)
{
    return qmNew<TqmDefaultIndexBulkBuilder>(aTrans, this);
}

// Puts the operation, file, index, key and reference number into the message and returns the
// resulting code instead of throwing. aKey must still hold the key concerned, because its text
// goes into the message.
uint32_t TqmBaseIndexEngine::GetKeyError(TqmKeyErrorType aErrorType, const uint8_t* aKey, int64_t aRefNr)
{
    std::u16string message = qmOrgPlaceholder();
    message += u"\r\nOperation: " + std::u16string(qmKeyErrorTypeNames[aErrorType]);
    message += u"\r\nFile: \"" + bieIndexFile->fiName() + u"\"";
    message += u"\r\nIndex: \"" + bieIndexName + u"\"";
    message += u"\r\nKey: " + bieKeyEngine->KeyAsString(aKey);
    message += u"\r\nRefNr: " + IntToStr(aRefNr);
    return EqmBaseException::qmSetMessage(qmKeyViolationErrorCode, message);
}

// ---------------------------------------------------------------------------------------------------
// Index paths

TqmBaseIndexPath::TqmBaseIndexPath(TqmBaseIndexEngine* aIndexEngine)
    : bipIndexEngine(aIndexEngine),
      bipBookmarkHandler(aIndexEngine ? aIndexEngine->BookmarkHandler() : qmKeylessBookmarkHandler())
{
    // A path without an index engine uses the keyless bookmark handler and has no key buffer,
    // which is why the methods below test bipIndexEngine before they touch Key.
    if (aIndexEngine) Key = aIndexEngine->KeyEngine()->AllocKey();
}

TqmBaseIndexPath::~TqmBaseIndexPath()
{
    if (bipIndexEngine) bipIndexEngine->KeyEngine()->FreeKey(Key);
}

// Creates an empty path of the matching kind and fills it through Assign, so the copy has its own
// key buffer. If Assign throws, the copy is freed before the exception goes on.
TqmBaseIndexPath* TqmBaseIndexPath::Duplicate()
{
    TqmBaseIndexPath* copy = bipIndexEngine ? bipIndexEngine->CreateIndexPath() : CreateStandalone();
    try
    {
        copy->Assign(this);
    }
    catch (...)
    {
        qmFree(copy);
        throw;
    }
    return copy;
}

// Both paths must belong to the same index engine, or both to none, since the key bytes are only
// meaningful to the key engine that made them. A null source raises the same error, with nil as
// its class name.
void TqmBaseIndexPath::AssignBase(TqmBaseIndexPath* aSource)
{
    if (!aSource || aSource->bipIndexEngine != bipIndexEngine)
        throw EConvertError(u"Cannot assign a " + (aSource ? aSource->ClassName() : std::u16string(u"nil")) +
                            u" to a " + ClassName());
    Clear();
    RefNr = aSource->RefNr;
    Position = aSource->Position;
    KeyValid = aSource->KeyValid;
    // The key bytes are copied only when they are valid; otherwise the buffer keeps its old
    // contents, and KeyValid tells readers to ignore them.
    if (KeyValid && bipIndexEngine) bipIndexEngine->KeyEngine()->CopyKey(aSource->Key, Key);
    Deleted = aSource->Deleted;
}

void TqmBaseIndexPath::Assign(TqmBaseIndexPath* aSource)
{
    AssignBase(aSource);
}

void TqmBaseIndexPath::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmPersistent::WriteInfo(aContainer);
    aContainer->AddObject(u"IndexEngine", bipIndexEngine);
    aContainer->AddInteger(u"RefNr", RefNr);
    aContainer->AddBoolean(u"KeyValid", KeyValid);
    if (KeyValid && bipIndexEngine)
        bipIndexEngine->KeyEngine()->KeyAsExceptionData(Key, aContainer->AddContainer(u"Key").get());
    // Position is used as an index into this table, so the names must stay in the order of the
    // enumeration values.
    static constexpr std::array<std::u16string_view, 6> cPositions = {
        u"ippUnknown", u"ippBof", u"ippOnCrackBefore", u"ippOnCrackAfter", u"ippOnKey", u"ippEof"};
    aContainer->AddString(u"Position", cPositions[Position]);
    aContainer->AddBoolean(u"Deleted", Deleted);
}

// Leaves the bytes in Key alone; with KeyValid false they no longer count.
void TqmBaseIndexPath::Clear()
{
    RefNr = 0;
    KeyValid = false;
    Position = ippUnknown;
    Deleted = false;
}

void TqmBaseIndexPath::SetToEof()
{
    Clear();
    Position = ippEof;
}

void TqmBaseIndexPath::SetToBof()
{
    Clear();
    Position = ippBof;
}

// Moves a path that stands on a key or a crack and leaves any other position alone. Reference
// number and key are kept, so the path still knows which entry it stands beside.
void TqmBaseIndexPath::SetToCrackBefore()
{
    if (!IsOnCrack() && !IsOnKey()) return;
    Position = ippOnCrackBefore;
    Deleted = false;
}

void TqmBaseIndexPath::SetToCrackAfter()
{
    if (!IsOnCrack() && !IsOnKey()) return;
    Position = ippOnCrackAfter;
    Deleted = false;
}

// Used when the entry under the path goes away. The path drops to the crack before it, and Deleted
// stays set until the path is moved or cleared.
void TqmBaseIndexPath::SetToDeleted()
{
    if (!IsOnKey()) return;
    Position = ippOnCrackBefore;
    Deleted = true;
}

// Places the path on the entry of a given record, without looking into the index for it. If the
// key cannot be built, the path ends up cleared and the code is returned.
uint32_t TqmBaseIndexPath::SetToRecord(const uint8_t* aRecord, int64_t aRefNr)
{
    Clear();
    if (bipIndexEngine)
    {
        const uint32_t built = bipIndexEngine->KeyEngine()->BuildKey(aRecord, Key, aRefNr, true);
        KeyValid = built == 0;
        // A nil record places the path without a key.
        if (built != 0 && built != 9986)
        {
            Clear();
            return built;
        }
    }
    RefNr = aRefNr;
    Position = ippOnKey;
    return 0;
}

// Translates the position into a result code, with 0 only for a path on a key. Deleted is tested
// first because SetToDeleted leaves the path on a crack, which would otherwise be reported as no
// current record. An unknown position and both cracks end in the default case.
uint32_t TqmBaseIndexPath::CheckCurrentState() const
{
    if (Deleted) return qmKeyDeletedErrorCode;
    switch (Position)
    {
    case ippBof:
        return qmAtBofErrorCode;
    case ippOnKey:
        return 0;
    case ippEof:
        return qmAtEofErrorCode;
    default:
        return qmNoCurrentRecordErrorCode;
    }
}

uint32_t TqmBaseIndexPath::CheckBookmark(const uint8_t* aBookmark, uint32_t aSize) const
{
    return bipBookmarkHandler->CheckBookmark(aBookmark, aSize);
}

uint32_t TqmBaseIndexPath::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                            uint32_t aSize, int32_t& aCompResult) const
{
    return bipBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
}

uint32_t TqmBaseIndexPath::SetToBookmark(const uint8_t* aBookmark, uint32_t aSize)
{
    // The bookmark is checked before its state is read, and a refused one leaves the path as it
    // was.
    if (uint32_t code = CheckBookmark(aBookmark, aSize)) return code;
    const TqmBookmarkState state = TqmBookmarkHandler::ReadState(aBookmark);
    Clear();
    Position = state.Position;
    RefNr = state.RefNr;
    Deleted = state.Deleted;
    KeyValid = state.KeyValid;
    // The key buffer follows the bookmark in both cases: it is filled when the bookmark carries a
    // key and cleared when it does not.
    if (bipIndexEngine)
    {
        if (KeyValid)
            bipIndexEngine->KeyEngine()->CopyKey(TqmBookmarkHandler::KeyOf(aBookmark), Key);
        else
            bipIndexEngine->KeyEngine()->ClearKey(Key);
    }
    return 0;
}

uint32_t TqmBaseIndexPath::BookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize,
                                             Variant& aVariant) const
{
    return bipBookmarkHandler->BookmarkAsVariant(aBookmark, aSize, aVariant);
}

// ---------------------------------------------------------------------------------------------------

void qmRegisterIndexEngineFamilies()
{
    // The indices family is registered before the index family, and the two are released in the
    // opposite order.
    TqmBaseSubEngine::RegisterFamily(TqmBaseIndicesEngine::StaticClass());
    TqmBaseSubEngine::RegisterFamily(TqmBaseIndexEngine::StaticClass());
}

void qmUnregisterIndexEngineFamilies()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseIndexEngine::StaticClass());
    TqmBaseSubEngine::ReleaseFamily(TqmBaseIndicesEngine::StaticClass());
}

} // namespace qm
