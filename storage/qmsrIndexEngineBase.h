#pragma once
// Indexes of a table. The indices engine owns one index engine per index of the table's indices
// descriptor (position = index number) and keeps all of them in step with every record insert,
// update and delete, undoing what it changed when a key is refused. An index engine stores the keys
// of one index and offers search, stepping, iteration, record numbers and estimates; a cursor's place
// in an index is an index path, brought up to date against the index before each use. Both engine
// kinds are sub-engines chosen by name (the indices descriptor's IndicesEngine, each index's
// IndexEngine).
//
// Locking: the indices engine keeps one set of key buffers per table, so InsertKeys, UpdateKeys and
// DeleteKeys of one table never run at once (the caller holds the table's write lock). Header accesses
// are made per operation and per thread; paths belong to one cursor each.

#include "storage/qmsdBookmarkHandling.h"
#include "storage/qmsdKeyEngineBase.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrIndexHeaderLease.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseSubEngine.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseIndicesEngineException, EqmBaseSubEngineException)
QM_DECLARE_EXCEPTION(EqmBaseIndexEngineException, EqmBaseSubEngineException)
QM_DECLARE_EXCEPTION(EqmBaseBulkBuilder, EqmBaseSubEngineException)
QM_DECLARE_EXCEPTION(EqmBaseIndexBulkBuilder, EqmBaseBulkBuilder)

class TqmBaseFilterEngine;
class TqmBaseIndexEngine;
class TqmBaseIndexPath;
class TqmBaseIndicesDescriptor;
class TqmIndexDescriptor;

inline constexpr uint32_t qmKeyViolationErrorCode = 9729;
inline constexpr uint32_t qmIndexNumberOutOfRangeErrorCode = 15425;
inline constexpr uint32_t qmIndexNotEmptyErrorCode = 15511;
inline constexpr uint32_t qmAtBofErrorCode = 8705;
inline constexpr uint32_t qmAtEofErrorCode = 8706;
inline constexpr uint32_t qmKeyDeletedErrorCode = 8708;
inline constexpr uint32_t qmNoCurrentRecordErrorCode = 8709;

enum TqmKeyErrorType : uint8_t
{
    etInsert,
    etDelete,
    etModifyDelete,
    etModifyInsert,
    etBulkCreate,
};
inline constexpr std::array<std::u16string_view, 5> qmKeyErrorTypeNames = {
    u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert", u"BulkCreate"};

// One end of a cursor's range: its key compared over riFieldCount fields and a prefix of riPartitial
// of the next; used only when riValid.
struct TqmRangeInfo
{
    PqmByteArray riKey = nullptr;
    int32_t riFieldCount = 0;
    int32_t riPartitial = 0;
    bool riExclusive = false;
    bool riValid = false;
};

// ---------------------------------------------------------------------------------------------------
// Per-index header data

// The short-lived view of one index's counters (root, pages, keys), made by the indices engine for an
// index engine and freed by the caller. The index file's header access is fetched on first use, with
// the file dirty flag, and freed with the view.
class TqmBaseIndexHeaderAccess : public TqmObject
{
  public:
    TqmBaseIndexHeaderAccess(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndex, bool aFileMarkDirty,
                             bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen);
    ~TqmBaseIndexHeaderAccess() override;

    // The root block, -1 for an empty index.
    virtual int32_t IndexRoot() = 0;
    virtual void SetIndexRoot(int32_t aValue) = 0;
    virtual uint32_t IndexPageCount() = 0;
    virtual void SetIndexPageCount(uint32_t aValue) = 0;
    virtual uint32_t IndexKeyCount() = 0;
    virtual void SetIndexKeyCount(uint32_t aValue) = 0;
    // The LSN of the block that holds the counters.
    virtual TqmLSN IndexLSN() = 0;
    // The root as a walk's memo knows it (read in this access's transaction, nothing changed since),
    // with the file's block count then: Root() answers without fetching the counters.
    void KnowRoot(int32_t aRoot, uint32_t aUsedBlocks)
    {
        bhaKnownRoot = aRoot;
        bhaRootKnown = true;
        if (aUsedBlocks > bhaUsedBlocks) bhaUsedBlocks = aUsedBlocks;
    }
    int32_t Root() { return bhaRootKnown ? bhaKnownRoot : IndexRoot(); }
    // The file's block count as ValidBlock last read it, 0 before.
    uint32_t UsedBlocksSeen() const { return bhaUsedBlocks; }

    // How search keys are compared during this access.
    void SetCompareDate(int32_t aFieldCount, int32_t aPartialLen)
    {
        bhaFieldCount = aFieldCount;
        bhaPartialLen = aPartialLen;
    }
    TqmBaseFileHeaderAccess* FileHeader();
    // Whether a block number lies inside the index file as the access's transaction sees it; the file
    // header is not fetched for it.
    bool ValidBlock(TqmBlockNumber aBlockNumber)
    {
        // Inline while the count read before covers it: a descent asks once per level.
        return (aBlockNumber != 0 && aBlockNumber < bhaUsedBlocks) || ValidBlockReread(aBlockNumber);
    }
    // The block when ValidBlock(aBlockNumber) holds (its owner checked against aID unless 0), else nil;
    // without the file header the range check and the fetch take one lock.
    PqmBlock BlockIfValid(TqmBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                          TqmReleaseMethod& aRelease);
    // An index block of the index file (qmReadIndexBlock), its owner checked against aID.
    PqmBlock ReadIndexBlock(TqmBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                            TqmReleaseMethod& aRelease);
    TqmBaseTransaction* Trans() const { return bhaTrans; }
    TqmBaseIndexEngine* Index() const { return bhaIndex; }
    int32_t FieldCount() const { return bhaFieldCount; }
    int32_t PartialLen() const { return bhaPartialLen; }
    bool IndexMarkDirty() const { return bhaIndexMarkDirty; }

  protected:
    TqmBaseTransaction* bhaTrans;
    bool bhaFileMarkDirty;
    bool bhaIndexMarkDirty;
    // The indices engine's ID: the owner of the blocks that hold the counters.
    int32_t bhaID;
    TqmBaseIndexEngine* bhaIndex;
    // ValidBlock beyond the count read before.
    bool ValidBlockReread(TqmBlockNumber aBlockNumber);

    TqmBaseFileHeaderAccess* bhaFileHeader = nullptr;
    int32_t bhaFieldCount;
    int32_t bhaPartialLen;
    // The file's block count as last read (it only grows during an operation).
    uint32_t bhaUsedBlocks = 0;
    int32_t bhaKnownRoot = -1;
    bool bhaRootKnown = false;
};

// Frees an index header access on every path.
struct TqmIndexHeaderHolder
{
    // Room for the access of the indices engines built in; a larger one lives on the heap.
    static constexpr size_t cStorageSize = 192;

    explicit TqmIndexHeaderHolder(TqmBaseIndexHeaderAccess* aAccess) : Access(aAccess) {}
    // The access of index aIndex, built in the holder where it fits: finds and steps make one each,
    // and a heap allocation and free were a good part of their cost.
    TqmIndexHeaderHolder(TqmBaseIndexEngine* aIndex, TqmBaseTransaction* aTrans, bool aFileMarkDirty,
                         bool aIndexMarkDirty, int32_t aFieldCount = 0, int32_t aPartialLen = 0);
    TqmIndexHeaderHolder(const TqmIndexHeaderHolder&) = delete;
    TqmIndexHeaderHolder& operator=(const TqmIndexHeaderHolder&) = delete;
    ~TqmIndexHeaderHolder();
    TqmBaseIndexHeaderAccess* operator->() const { return Access; }
    TqmBaseIndexHeaderAccess* Access;
    alignas(std::max_align_t) unsigned char Storage[cStorageSize];
};

// ---------------------------------------------------------------------------------------------------
// Bulk building: whole tables loaded into empty indexes

class TqmBaseBulkBuilder : public TqmObject
{
  public:
    // Takes the key of one record; 0 or an error code.
    virtual uint32_t InsertKey(int64_t aRefNr, const uint8_t* aRecord, TqmBaseTransaction* aTrans) = 0;
    // Completes the index; 0 or an error code.
    virtual uint32_t Finalize(TqmBaseTransaction* aTrans) = 0;
    // The same, calling aIndexDone after each index completed (the caller may write its blocks while
    // the next is built).
    virtual uint32_t FinalizeEach(TqmBaseTransaction* aTrans, const std::function<void()>& aIndexDone)
    {
        const uint32_t result = Finalize(aTrans);
        if (result == 0) aIndexDone();
        return result;
    }
};

// One builder per index, called in index order; the first non-zero result stops and is returned.
class TqmBulkBuilderHub : public TqmBaseBulkBuilder
{
  public:
    TqmBulkBuilderHub(TqmBaseTransaction* aTrans, const std::vector<TqmBaseIndexEngine*>& aIndices);
    ~TqmBulkBuilderHub() override;
    uint32_t InsertKey(int64_t aRefNr, const uint8_t* aRecord, TqmBaseTransaction* aTrans) override;
    uint32_t Finalize(TqmBaseTransaction* aTrans) override;
    uint32_t FinalizeEach(TqmBaseTransaction* aTrans, const std::function<void()>& aIndexDone) override;

  private:
    std::vector<TqmBaseBulkBuilder*> bbhBulkBuilders;
};

class TqmBaseIndexBulkBuilder : public TqmBaseBulkBuilder
{
  public:
    // The index must be empty (root -1, no page, no key), else 15511 "Index is not empty.".
    TqmBaseIndexBulkBuilder(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndexEngine);

  protected:
    TqmBaseIndexEngine* bibbIndexEngine;
    TqmBaseKeyEngine* bibbKeyEngine;
};

// Key by key through the index engine's InsertKey; a refused key marks the transaction corrupted.
class TqmDefaultIndexBulkBuilder : public TqmBaseIndexBulkBuilder
{
  public:
    TqmDefaultIndexBulkBuilder(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndexEngine);
    ~TqmDefaultIndexBulkBuilder() override;
    uint32_t InsertKey(int64_t aRefNr, const uint8_t* aRecord, TqmBaseTransaction* aTrans) override;
    uint32_t Finalize(TqmBaseTransaction*) override { return 0; }

  private:
    PqmByteArray dibbKey;
};

// ---------------------------------------------------------------------------------------------------
// The indices engine

class TqmBaseIndicesEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseIndicesEngine)

  public:
    using TCreate = TqmBaseIndicesEngine* (*)(TqmBaseIndicesDescriptor* aDescriptor,
                                              const TqmBlockAccessList& aFiles,
                                              TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans,
                                              bool aAddToExisting);
    using TValidate = void (*)(TqmBaseIndicesDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // ID from the descriptor, table version from file 0; the index engines in index order, then the
    // key buffers.
    TqmBaseIndicesEngine(TqmBaseIndicesDescriptor* aDescriptor, const TqmBlockAccessList& aFiles,
                         TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans);
    ~TqmBaseIndicesEngine() override;

    // Nil for a nil descriptor; an unknown engine raises 15503 "Unknown indices engine".
    static TqmBaseIndicesEngine* CreateEngine(TqmBaseIndicesDescriptor* aDescriptor,
                                              const TqmBlockAccessList& aFiles,
                                              TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans,
                                              bool aAddToExisting = false);
    static TqmBaseIndicesEngine* CreateEngine(TqmBaseTableDescriptor* aTable,
                                              const TqmBlockAccessList& aFiles,
                                              TqmBaseRecordEngine* aRecordEngine, TqmBaseTransaction* aTrans,
                                              bool aAddToExisting = false);
    // The family's check of a table: its indices descriptor, when it has one.
    static void CheckValidDictionary(TqmBaseTableDescriptor* aTable);
    // The engine by name (15503), then its check of the descriptor.
    static void CheckValidBaseFromDescriptor(TqmBaseIndicesDescriptor* aDescriptor);
    // Every index's engine by name ("index", 15503) and its own check.
    static void ValidateDescriptor(TqmBaseIndicesDescriptor* aDescriptor);

    // The view of one index's counters; the caller frees it.
    virtual TqmBaseIndexHeaderAccess* CreateHeaderAccess(TqmBaseTransaction* aTrans,
                                                         TqmBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                         bool aIndexMarkDirty, int32_t aFieldCount,
                                                         int32_t aPartialLen) = 0;
    // The same view constructed in aStorage (aSize bytes, aligned for any type) when it fits, else
    // from CreateHeaderAccess; TqmIndexHeaderHolder ends either.
    virtual TqmBaseIndexHeaderAccess*
    PlaceHeaderAccess(void* aStorage, size_t aSize, TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndex,
                      bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen)
    {
        (void)aStorage;
        (void)aSize;
        return CreateHeaderAccess(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen);
    }
    // Nil without index, the index's own builder for one, a hub for several.
    virtual TqmBaseBulkBuilder* CreateBulkBuilder(TqmBaseTransaction* aTrans);

    // The descriptor already holds the new index as its last one (else 15425).
    void AddIndex(TqmBaseTransaction* aTrans, int32_t aIndex);
    // The descriptor no longer holds the index (else 15425); the indexes behind it move down. The engine
    // lets go of the index even when giving back its blocks fails.
    void RemoveIndex(TqmBaseTransaction* aTrans, int32_t aIndex);
    // The two steps of RemoveIndex, for a caller that lets go of the index only once the transaction
    // has committed: ReleaseIndex gives back the index's blocks and leaves the engines as they are,
    // ForgetIndex drops the index's engine without touching the file.
    void ReleaseIndex(TqmBaseTransaction* aTrans, int32_t aIndex);
    void ForgetIndex(int32_t aIndex);
    // 0, or the first failure (9729 for a refused key) after the keys already inserted are removed.
    uint32_t InsertKeys(TqmBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aRecord,
                        TqmBaseIndexPath* aPath);
    // 0, or the first failure; what was changed is undone, or the transaction is marked corrupted.
    uint32_t UpdateKeys(TqmBaseTransaction* aTrans, int64_t aOldRefNr, const uint8_t* aOldRecord,
                        int64_t aNewRefNr, const uint8_t* aNewRecord, TqmBaseIndexPath* aPath);
    // 0, or the first failure, which marks the transaction corrupted.
    uint32_t DeleteKeys(TqmBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aRecord,
                        TqmBaseIndexPath* aPath);

    TqmBlockAccess* biseGetFile(int32_t aFileNumber) const;
    TqmBaseIndexEngine* biseGetIndex(int32_t aIndex) const { return biseIndices.at(size_t(aIndex)); }

    TqmBaseIndicesDescriptor* Descriptor() const { return biseDescriptor; }
    int32_t FileCount() const { return int32_t(biseFiles.size()); }
    int32_t IndexCount() const { return int32_t(biseIndices.size()); }
    TqmBaseRecordEngine* RecordEngine() const { return biseRecordEngine; }
    bool NLSVersionChanged() const { return biseNLSVersionChanged; }
    bool ContainsExtended() const { return biseContainsExtended; }

  protected:
    // Run for a new index (and each index of a new table) and after an index's keys were deleted.
    virtual void IndexAdded(TqmBaseTransaction*, int32_t) {}
    virtual void IndexRemoved(TqmBaseTransaction*, int32_t) {}
    // Run once the index's engine is gone: what the engine keeps per index moves down.
    virtual void IndexForgotten(int32_t) {}

    TqmBaseIndicesDescriptor* biseDescriptor;
    TqmBlockAccessList biseFiles;
    std::vector<TqmBaseIndexEngine*> biseIndices;
    TqmBaseRecordEngine* biseRecordEngine;

  private:
    void AddIndexEngine(int32_t aIndex);
    void AllocateKeys();
    void FreeKeys();
    // Removes the keys inserted into the indexes before aFailed; a step that fails marks the
    // transaction corrupted.
    void UndoInserts(TqmBaseTransaction* aTrans, int32_t aFailed, int64_t aRefNr, TqmBaseIndexPath* aPath);
    // Undoes the key changes of indexes aLast down to 0 after a failed update (at aLast itself only the
    // old key goes back unless aNewKeyInserted); a step that fails marks the transaction corrupted.
    void UndoUpdate(TqmBaseTransaction* aTrans, int32_t aLast, bool aNewKeyInserted, int64_t aOldRefNr,
                    int64_t aNewRefNr, TqmBaseIndexPath* aPath);

    // The counter block the last row change held, for the next row of the same transaction.
    TqmKeptBlock biseHeaderKeep;
    bool biseKeysAllocated = false;
    std::vector<PqmByteArray> biseNewKeys, biseOldKeys;
    std::vector<bool> biseNewKeysValid, biseOldKeysValid;
    std::vector<int32_t> biseComp;
    bool biseNLSVersionChanged = false;
    bool biseContainsExtended = false;
};

// ---------------------------------------------------------------------------------------------------
// Index engines

class TqmBaseIndexEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseIndexEngine)

  public:
    using TCreate = TqmBaseIndexEngine* (*)(TqmBaseIndicesEngine* aIndicesEngine,
                                            TqmIndexDescriptor* aDescriptor, TqmBaseKeyEngine* aKeyEngine);
    using TValidate = void (*)(TqmIndexDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // Takes over the key engine. Sub-engine ID from the index descriptor; file, number, name and
    // duplicate rules from it.
    TqmBaseIndexEngine(TqmBaseIndicesEngine* aIndicesEngine, TqmIndexDescriptor* aDescriptor,
                       TqmBaseKeyEngine* aKeyEngine);
    ~TqmBaseIndexEngine() override;

    // The engine named by the descriptor (unknown: 15503 "Unknown index engine"); it owns aKeyEngine
    // (freed here when the engine cannot be made).
    static TqmBaseIndexEngine* CreateEngine(TqmBaseIndicesEngine* aIndicesEngine,
                                            TqmBaseKeyEngine* aKeyEngine, TqmIndexDescriptor* aDescriptor);
    static void CheckValidBaseFromDescriptor(TqmIndexDescriptor* aDescriptor);
    // The base checks the key descriptor.
    static void ValidateDescriptor(TqmIndexDescriptor* aDescriptor);

    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    // A path of this engine's class on this index.
    virtual TqmBaseIndexPath* CreateIndexPath() = 0;
    TqmBaseIndexHeaderAccess* CreateHeaderAccess(TqmBaseTransaction* aTrans, bool aFileMarkDirty,
                                                 bool aIndexMarkDirty, int32_t aFieldCount = 0,
                                                 int32_t aPartialLen = 0);
    TqmBaseIndexHeaderAccess* PlaceHeaderAccess(void* aStorage, size_t aSize, TqmBaseTransaction* aTrans,
                                                bool aFileMarkDirty, bool aIndexMarkDirty,
                                                int32_t aFieldCount, int32_t aPartialLen);
    // Brings a path on a crack or key up to date with the index.
    virtual void ValidateIndexPath(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath) = 0;
    virtual TqmBaseBulkBuilder* CreateBulkBuilder(TqmBaseTransaction* aTrans);

    virtual void DeleteAllKeys(TqmBaseTransaction* aTrans) = 0;
    // False when the (key, reference number) pair is absent.
    virtual bool DeleteKey(TqmBaseTransaction* aTrans, const uint8_t* aKey, int64_t aRefNr,
                           TqmBaseIndexPath* aPath) = 0;
    // False when the key (with the reference number where duplicates are allowed) is present, or a key
    // without null is present in a nulls-only duplicates index.
    virtual bool InsertKey(TqmBaseTransaction* aTrans, const uint8_t* aKey, int64_t aRefNr,
                           TqmBaseIndexPath* aPath) = 0;
    virtual bool FindKey(TqmBaseTransaction* aTrans, const uint8_t* aKey, int32_t aFieldCount,
                         int32_t aPartialLen, int64_t aRefNr, TqmBaseIndexPath* aPath,
                         TqmSearchKeyAction aAction, TqmBaseFilterEngine* aKeyFilter) = 0;
    virtual bool NextKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                         TqmBaseFilterEngine* aKeyFilter) = 0;
    virtual bool PrevKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                         TqmBaseFilterEngine* aKeyFilter) = 0;
    // Under the buffer manager's lock, held by the caller: NextKey (aForward) or PrevKey answered from
    // the leaf the path remembers, with nothing fetched and no other lock taken. False, the path left
    // as it was, where it cannot be so answered: the caller then moves by NextKey or PrevKey.
    virtual bool MoveKeyRemembered(TqmBaseTransaction* /*aTrans*/, TqmBaseIndexPath* /*aPath*/,
                                   TqmBaseFilterEngine* /*aKeyFilter*/, bool /*aForward*/)
    {
        return false;
    }
    virtual void GetKeyCount(TqmBaseTransaction* aTrans, uint32_t& aCount) = 0;
    // aGroupFields: the leading key fields a kirSkipGroup answer passes over (0: the whole key).
    virtual void Iterate(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                         const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator,
                         void* aCookie, const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                         TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                         int32_t aGroupFields = 0) = 0;
    virtual void IterateBackward(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                                 const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator,
                                 void* aCookie, const TqmRangeInfo& aRangeStart,
                                 const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter,
                                 TqmBaseFilterEngine* aKeyFilter, int32_t aGroupFields = 0) = 0;
    // Iterate over a run of ranges: before each, aNextRange sets aRangeStart and aRangeEnd (and the
    // buffer *aData points to) for it, or answers false to end the run. Engines that can keep what a
    // walk sets up for the next range do.
    virtual void IterateRanges(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                               const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator,
                               void* aCookie, const std::function<bool()>& aNextRange,
                               const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                               TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter)
    {
        while (aNextRange())
            Iterate(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd,
                    aFilter, aKeyFilter);
    }
    virtual uint32_t RecNoGet(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                              const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                              TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                              bool aFlipOrder) = 0;
    virtual uint32_t RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, TqmBaseIndexPath* aPath,
                              const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                              TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                              bool aFlipOrder) = 0;
    virtual uint32_t EstimateRecordCount(TqmBaseTransaction* aTrans, const TqmRangeInfo& aRangeStart,
                                         const TqmRangeInfo& aRangeEnd, uint32_t& aRecordCount,
                                         bool aFlipOrder) = 0;
    // 9729 with the pending message naming the operation, file, index, key and reference number.
    uint32_t GetKeyError(TqmKeyErrorType aErrorType, const uint8_t* aKey, int64_t aRefNr);

    TqmBaseIndicesEngine* IndicesEngine() const { return bieIndicesEngine; }
    TqmBaseKeyEngine* KeyEngine() const { return bieKeyEngine; }
    TqmBookmarkHandler* BookmarkHandler() const { return bieBookmarkHandler; }
    TqmBlockAccess* IndexFile() const { return bieIndexFile; }
    int32_t IndexNumber() const { return bieIndexNumber; }
    const std::u16string& IndexName() const { return bieIndexName; }
    bool Dups() const { return bieDups; }
    bool DupsNullOnly() const { return bieDupsNullOnly; }
    bool KeysAreRefs() const { return bieKeysAreRefs; }
    bool NLSVersionChanged() const { return bieKeyEngine->NLSVersionChanged(); }
    bool ContainsExtended() const { return bieKeyEngine->ContainsExtended(); }

  protected:
    friend class TqmBaseIndicesEngine;

    TqmBaseIndicesEngine* bieIndicesEngine;
    TqmBaseKeyEngine* bieKeyEngine;
    TqmBookmarkHandler* bieBookmarkHandler;
    TqmBlockAccess* bieIndexFile;
    int32_t bieIndexNumber;
    std::u16string bieIndexName;
    bool bieDups;
    bool bieDupsNullOnly;
    bool bieKeysAreRefs;
    int32_t bieMaxFieldCount;
};

// ---------------------------------------------------------------------------------------------------
// Index paths

// A position in one index, or in the order by reference number (no index engine). A crack is the gap
// between two keys: crack-before stands just before the key (RefNr, Key), crack-after just after it.
class TqmBaseIndexPath : public TqmPersistent
{
    QM_CLASS(TqmBaseIndexPath)

  public:
    explicit TqmBaseIndexPath(TqmBaseIndexEngine* aIndexEngine);
    ~TqmBaseIndexPath() override;

    // A path without index.
    static TqmBaseIndexPath* CreateStandalone() { return qmNew<TqmBaseIndexPath>(nullptr); }
    // A new path of the same class on the same index, at the same place.
    TqmBaseIndexPath* Duplicate();

    // Only from a path of the same index engine (else EInvalidCast).
    virtual void Assign(TqmBaseIndexPath* aSource);
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    virtual void Clear();
    void SetToEof();
    void SetToBof();
    // From a crack or key position only.
    void SetToCrackBefore();
    void SetToCrackAfter();
    // From a key position only: the crack before it, deleted.
    void SetToDeleted();
    // On the record's key (condition ignored); 0, or the key build's error with the path cleared.
    uint32_t SetToRecord(const uint8_t* aRecord, int64_t aRefNr);
    bool IsOnKey() const { return Position == ippOnKey; }
    bool IsOnCrack() const { return Position == ippOnCrackBefore || Position == ippOnCrackAfter; }
    bool IsEof() const { return Position == ippEof; }
    bool IsBof() const { return Position == ippBof; }
    bool IsDeleted() const { return Deleted; }
    // 8708 deleted, 8705 Bof, 0 on a key, 8706 Eof, else 8709.
    uint32_t CheckCurrentState() const;

    // Without aSeal the check value is left for TqmBookmarkHandler::Seal.
    uint32_t GetBookmark(uint8_t* aBookmark, uint32_t aSize, bool aSeal = true) const
    {
        return bipBookmarkHandler->WriteBookmark(aBookmark, aSize, {Position, KeyValid, Deleted, RefNr},
                                                 KeyValid ? Key : nullptr, aSeal);
    }
    uint32_t CheckBookmark(const uint8_t* aBookmark, uint32_t aSize) const;
    uint32_t CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, uint32_t aSize,
                              int32_t& aCompResult) const;
    // Checked first; the path unchanged on failure.
    uint32_t SetToBookmark(const uint8_t* aBookmark, uint32_t aSize);
    uint32_t BookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize, Variant& aVariant) const;
    uint32_t BookmarkSize() const { return bipBookmarkHandler->BookmarkSize(); }

    TqmBaseIndexEngine* IndexEngine() const { return bipIndexEngine; }
    TqmBookmarkHandler* BookmarkHandler() const { return bipBookmarkHandler; }

    int64_t RefNr = 0;
    bool KeyValid = false;
    PqmByteArray Key = nullptr;
    TqmIndexPathPosition Position = ippUnknown;
    bool Deleted = false;

  protected:
    // Copies the base state of aSource (same index engine).
    void AssignBase(TqmBaseIndexPath* aSource);

    TqmBaseIndexEngine* bipIndexEngine;
    TqmBookmarkHandler* bipBookmarkHandler;
};

// The families (storage start and stop; the stop frees their registries).
void qmRegisterIndexEngineFamilies();
void qmUnregisterIndexEngineFamilies();

} // namespace qm
