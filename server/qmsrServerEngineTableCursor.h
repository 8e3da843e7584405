#pragma once
// The cursor a server database opens on one table (a root or a nested table): its position is an
// index path in the current index (or in the record engine's order), its range two keys of that
// index. Every operation on the table's content runs under a content lock: outside a transaction a
// read hold of the root's content portal for the operation, inside one a table transaction link that
// lasts until the transaction level ends (shared for reads, exclusive for changes). Record changes run
// in an own transaction (a nested level inside a running one) unless they can join the running one,
// take record locks in the table's lock container, and undo what they did when a step fails.

#include "server/qmsrServerEngineBaseCursor.h"
#include "storage/qmsrBlockMemoSet.h"
#include "storage/qmsrIndexEngineBase.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseBlobHandler;
class TqmBaseBulkBuilder;
class TqmBaseFulltextCursorEngine;
class TqmBaseRefIntegrityEngine;
class TqmFieldDescriptor;
class TqmIndexDescriptor;
class TqmBaseIndexEngine;
class TqmBaseIndexPath;
class TqmServerBaseTable;
class TqmStaticRecordEngine;
class TqmServerTransactionLevelTableLink;

// What the recovery task hands to the salvage of one record: the record, the cursors on the tables
// that take salvaged and failed records, the BLOB fields, and the outcome.
struct TqmRecoverRecordContext
{
    PqmByteArray Record = nullptr;
    TqmServerTableCursor* RecoveredCursor = nullptr;
    TqmServerTableCursor* FailedCursor = nullptr;
    std::vector<int32_t> BlobFields;
    uint32_t Result = 0;
    int32_t Level = 1;
};

class TqmServerTableCursor : public TqmServerBaseCursor
{
    QM_CLASS(TqmServerTableCursor)

  public:
    TqmServerTableCursor(TqmServerDatabase* aDatabase, TqmServerBaseTable* aTable, uint32_t aTimeout,
                         TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aBlobCache);
    ~TqmServerTableCursor() override;

    void AfterConstruction() override;
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    // A result table read through a read-only cursor: nothing there is defaulted or validated.
    bool sbcWriteHandlersOnDemand() const override;
    // "<Table>" goes to the cursor's table.
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;
    // The table's options come first, then the inherited ones.
    uint32_t esoOptionGetParent(const std::u16string& aName, std::u16string& aValue) override;
    uint32_t esoOptionListParent(TStrings& aList) override;

    TqmDataDictionary* _Dictionary() override;
    TqmBaseTableDescriptor* TableDescriptor() override;
    std::u16string acGetFullName() override;
    std::u16string sbcGetRootName() override;
    // Without a copy of the root's name.
    std::u16string sbcRootNameAs(const std::u16string& aName) override;
    TqmIndexPathPosition sbcGetPosition() override;
    TqmServerTableStats sbcGetStats() override;
    std::u16string sbcExtractPassword() override;

    // Content locks.
    uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) override;
    void sbcEndContentLock() override;
    uint32_t sbcCheckTransactionState() override;

    // Positioning and reading.
    void sbcSetToBegin() override;
    void sbcSetToEnd() override;
    uint32_t sbcSetToCursor(TqmAbstractCursor* aCursor) override;
    uint32_t sbcSetToBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcSetToFilter(TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                            bool aForward) override;
    uint32_t sbcGetBookmarkSize(uint32_t& aSize) override;
    uint32_t sbcGetBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcGetBookmarkUnsealed(PqmByteArray aBookmark, uint32_t aSize) override;
    // The base's step with the bookmark written in line: a dataset's every step.
    uint32_t RecordGetStepUnsealed(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                   PqmByteArray aBookmark, uint32_t aSize,
                                   uint32_t& aBookmarkResult) override;
    void SealBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcCompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2, uint32_t aSize,
                                 int32_t& aCompResult) override;
    uint32_t sbcBookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant) override;
    uint32_t sbcSwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID, bool aPosnOnRec) override;
    uint32_t sbcGetIndexID(int32_t& aIndexID) override;
    IqmFieldsSource* sbcGetKeyFieldsSource() override;
    uint32_t sbcSetToKey(TqmSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                         bool aDirectKey, PqmByteArray aKeyData) override;
    uint32_t sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                PqmByteArray aKeyData, PqmByteArray aData, bool aMatchFirst,
                                bool aFirstCall) override;
    uint32_t sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                            PqmByteArray aKeyData1, bool aDirectKey2, PqmByteArray aKeyData2,
                            int32_t& aResult) override;
    uint32_t sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PqmByteArray aKeyData1,
                         bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                         PqmByteArray aKeyData2, bool aKeyIncl2) override;
    void sbcRangeReset() override;
    bool sbcRangeSetEqualInteger(int64_t aValue) override;
    uint32_t sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
    uint32_t sbcRecordGet(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t sbcRecordGetNext(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t sbcRecordGetPrior(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t sbcGetRecordCount(TqmRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountExAsync(TqmRecordCountOption aOption, TqmAbstractTaskInfo*& aTaskInfo) override;
    void sbcIterate(PPqmByteArray aData, const TqmKeyIterator& aKeyIterator,
                    const TqmRecordIterator& aRecIterator, bool aBackward, void* aCookie,
                    int32_t aGroupFields = 0) override;
    // The equality range of each number in turn on the index's integer key, walked forward as
    // sbcIterate under one content lock. Ends where an iterator stops or before a number the key
    // cannot take (the range then stands on the last number walked); returns how many it walked.
    size_t IterateEqualIntegers(std::span<const int64_t> aValues, PPqmByteArray aData,
                                const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator,
                                void* aCookie);
    uint32_t sbcAutoIncGet() override;
    int64_t sacGetRefNr() override;
    void sacSetRefNr(int64_t aRefNr) override;
    uint32_t sacGetRecordByID(int64_t aRefNr, PqmByteArray aRecordBuffer) override;
    bool sacHasKey(int32_t aIndex, const Variant& aValue) override;

    // Changes and locks.
    uint32_t sbcRecordInsert(TqmLockType aLockType, TqmInsertOptions aInsertOptions,
                             PqmByteArray aData) override;
    uint32_t sbcRecordModify(PqmByteArray aData, bool aReleaseLock) override;
    uint32_t sbcRecordDelete(PqmByteArray aData) override;
    uint32_t sbcRecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) override;
    uint32_t sbcRecordLockRelease(bool aAllLocks) override;
    TqmLockPresent sbcTableIsLocked(TqmLockType aLockType) override;
    uint32_t sbcTableLockAcquire(TqmLockType aLockType) override;
    uint32_t sbcTableLockRelease(TqmLockType aLockType, bool aAllLocks) override;
    uint32_t sbcAutoIncSet(uint32_t aAutoInc) override;
    void sbcAutoIncSetDirect(uint32_t aAutoInc) override;

    // BLOBs through the cursor's BLOB handler.
    uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateLink(int32_t aFieldNo, const std::u16string& aTableName, int64_t aTableBlobNr,
                               int64_t& aBlobNr) override;
    uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) override;
    // 13058 when the handler deleted the BLOB.
    uint32_t sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const void* aBlob) override;
    uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                         bool aReadOrg) override;
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    uint32_t sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) override;
    bool sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                       int64_t& aSrcTableBlobNr) override;
    uint32_t sbcBlobCopyPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo, int64_t aBlobNr,
                             int32_t aDestFieldNo, int64_t& aDestBlobNr, uint32_t aMaxLength) override;
    uint32_t sbcBlobCopyContentPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo, int64_t aBlobNr,
                                    int32_t aDestFieldNo, int64_t aDestBlobNr, uint32_t aMaxLength) override;

    // Named streams, bulk operations and table maintenance.
    uint32_t sbcTableStreamGetList(TStrings& aStreams, bool aInternal) override;
    uint32_t sbcTableStreamWrite(const std::u16string& aName, TStream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamRead(const std::u16string& aName, TStream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamDelete(const std::u16string& aName, bool aInternal) override;
    uint32_t sbcRecordInsertBatch(TqmCustomMemoryStream* aStream) override;
    uint32_t sbcCopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                            int32_t aMaxTransSize, bool aCheckValFields) override;
    uint32_t sbcDeleteRecords() override;
    // sbcDeleteRecords for a table only this cursor reaches (an unnamed temporary table of the static
    // record engine with no other cursor, child table, index, BLOB field, full-text index, integrity rule
    // or extender): its records go at once and its blocks stay for the records that follow. aDone false
    // (and 0) when the table is not such a table.
    uint32_t stcEmptyPrivate(bool& aDone);
    // For such a table holding one record: that record overwritten in place by aRecord (aLength bytes,
    // a record at least) as an insert would store it, its slot and the table's header left as they
    // were; the cheap refill of a one-row result. aDone false (and 0) when the table is not such a
    // table, does not hold exactly one record, or an insert would change the record (defaults,
    // auto-increment, validation). aSlot, when given: in, the record's number when the caller knows it
    // (nothing wrote the table since it learnt it), else 0; out, the number of the record written.
    // aDropOnRollback: the caller drops the table should the transaction running roll back. When that
    // transaction is an outermost one and has not changed the table, the record is then written into
    // the table's committed image at once: no transaction link, no copy of the block, nothing to commit.
    uint32_t stcReplaceOnlyPrivate(uint8_t* aRecord, uint32_t aLength, bool& aDone, int64_t* aSlot = nullptr,
                                   bool aDropOnRollback = false);
    uint32_t sbcDuplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor, bool aForceWrite) override;
    uint32_t sbcChangePassword(const std::u16string& aNewPassword) override;
    uint32_t sbcRenameField(int32_t aFieldNo, const std::u16string& aNewName) override;
    void sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler> aHandler) override;
    uint32_t stcAddField(TqmFieldDescriptor* aFieldDesc);
    uint32_t stcAddIndex(TqmIndexDescriptor* aIndexDesc, bool aIsNewDefault);
    uint32_t stcDropIndex(const std::u16string& aIndexName, int32_t aIndexID);
    uint32_t stcCreateBulkBuilder(TqmBaseBulkBuilder*& aBulkBuilder);
    // The full-text step of a record change; an exception becomes the result, and a failure marks the
    // transaction corrupted.
    uint32_t stcUpdateFulltext(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                               PqmByteArray aNewRecord, int64_t aNewRefNr);
    uint32_t stcSortRecords(TqmIndexDescriptor* aIndexDesc);
    // True when the record could not be stored in the recovery target.
    bool stcRecoverRecord(TqmRecoverRecordContext& aContext);

    TqmServerBaseTable* Table() const { return stcTable; }
    TqmBaseIndexEngine* IndexEngine() const { return stcIndexEngine; }
    TqmBaseIndexPath* IndexPath() const { return stcIndexPath; }
    TqmShareMode ShareMode() const { return stcShareMode; }
    // The table is going away under the cursor (its table frees it).
    void stcForgetTable();
    void stcLinkToTransLink(TqmServerTransactionLevelTableLink* aLink);
    void stcUnlinkFromTransLink();

    // The table's cursor list, and the transaction link's.
    TqmServerTableCursor* stcTablePrev = nullptr;
    TqmServerTableCursor* stcTableNext = nullptr;
    TqmServerTableCursor* stcTransLinkPrev = nullptr;
    TqmServerTableCursor* stcTransLinkNext = nullptr;
    // Held by the SQL engine's cursor cache; gives way to an exclusive open.
    bool stcSQLCache = false;

  private:
    // The static record engine of a table only this cursor reaches (see stcEmptyPrivate), else nil.
    TqmStaticRecordEngine* stcPrivateRecords();
    // Runs aWork (which answers whether it did its change) in the cursor's own transaction, as the
    // changes to such a table do; aDone false when it failed.
    template <class F> uint32_t stcInOwnTransaction(bool& aDone, F&& aWork);
    // stcReplaceOnlyPrivate's write outside the transaction; false when it cannot be made so.
    bool stcReplaceOutsideTransaction(TqmStaticRecordEngine* aRecords, uint8_t* aRecord, int64_t* aSlot);
    void stcLinkToTable();
    void stcUnlinkFromTable();
    // -1 before the range, +1 after it, 0 inside (or without an index).
    int32_t stcRangePosition(const uint8_t* aKey);
    // A key position outside the range goes to Bof or Eof.
    void stcApplyRangeRule();
    // The path stands on a key equal to stcKeyBuffer over aFieldCount and aPartialLen that the active
    // key filter accepts.
    bool stcOnEqualKey(int32_t aFieldCount, int32_t aPartialLen);
    // The key of aKeyData (copied, or built from a record image ignoring a conditional index's filter).
    uint32_t stcMakeKey(bool aDirectKey, const uint8_t* aKeyData, PqmByteArray aKey);
    uint32_t stcCountRecords(TqmRecordCountOption aOption, uint32_t& aCount);
    // A read-only cursor of aDatabase on this table in this cursor's index and range (and filters):
    // what an asynchronous count works on.
    uint32_t stcDuplicateForCount(TqmServerDatabase* aDatabase, bool aWithFilters,
                                  TqmServerTableCursor*& aCursor);
    uint32_t stcCheckRecordRange(const uint8_t* aRecord, bool& aOutsideRange, int64_t aRefNr);
    bool stcMatchesKeyFilter(const uint8_t* aRecord, int64_t aRefNr);
    // Raises the corruption code when the path stands on an index entry whose key aRecord (the entry's
    // record, or nil) does not carry.
    void stcCheckPathKey(const uint8_t* aRecord);
    // Reads the path's record into aData, checked against the index entry that led to it.
    void stcReadPathRecord(TqmBaseTransaction* aTrans, PqmByteArray aData);
    // Reads the path's record into aData (or the cursor's buffer when a filter needs it); 8709 when the
    // record filter rejects it.
    uint32_t stcReadCurrent(TqmBaseTransaction* aTrans, PqmByteArray aData, bool& aFiltered);
    // The path checked (changes through other cursors followed, key filter) and its record read as
    // stcReadCurrent does.
    uint32_t stcReadChecked(TqmBaseTransaction* aTrans, PqmByteArray aData);
    // One step to the next record in the cursor's view, read into aData when there is one to fill.
    uint32_t stcMove(bool aForward, PqmByteArray aData);
    // The step with a record lock taken on the record reached, which is then read again.
    uint32_t stcStep(bool aForward, TqmLockType aLockType, PqmByteArray aData);
    // The current record brought up to date and read into aOld for a change; 8708 or 8709 when it is
    // gone or filtered away.
    uint32_t stcReadStored(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aOld);
    // Starts an own transaction unless the change may join the running one; aOwn tells which.
    uint32_t stcStartOwnTransaction(bool aAskBlobHandler, bool aNoMoreNested, bool& aOwn);
    // Commits the own transaction (rolled back when its commit fails).
    uint32_t stcCommitOwn(bool& aOwn, bool& aRolledBack);
    // After a failed change: an own transaction still open is rolled back, the position restored.
    void stcUndoOwn(bool aOwn, bool& aRolledBack, TqmBaseIndexPath* aCopy);
    uint32_t stcGetPlaceholderLock(bool& aTookNew);
    void stcReleasePlaceholderLock(bool aTookNew);
    void stcMarkCorrupted();
    // The pattern of table-level changes: the transaction state, the placeholder lock, an own
    // transaction (a nested level inside a running one), the exclusive content lock, aOperation, and the
    // commit; a failure rolls the own transaction back.
    uint32_t stcImplicitWrite(const std::function<uint32_t(TqmBaseTransaction* aTrans)>& aOperation);
    // The end of a bulk change: its own transaction committed on success and rolled back on failure; a
    // failure without one marks the running transaction corrupted.
    uint32_t stcFinishOwnTransaction(uint32_t aResult, bool aOwn);
    // The shared content lock around aOperation; exceptions become codes.
    uint32_t stcSharedRead(const std::function<uint32_t(TqmBaseTransaction* aTrans)>& aOperation);
    // The copy loop of the two BLOB copies: at most aMaxLength bytes from offset 0 in chunks of at most
    // 1 MB; aCopied out.
    uint32_t stcCopyBlobContent(TqmServerTableCursor* aSource, int64_t aBlobNr, uint32_t aSourceLength,
                                int64_t aDestBlobNr, uint32_t aMaxLength, uint32_t& aCopied);
    // The keys of every record into an index that has none yet.
    uint32_t stcFillIndex(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndex);
    // After a change of the table's structure: the database's and (for shared tables) the folder's
    // structure generation.
    void stcStructureChanged();
    // The stream name check: 10068 for a name that is not an identifier (reserved ones only internal).
    static uint32_t stcCheckStreamName(const std::u16string& aName, bool aInternal);
    void stcFreeEngines();
    // The BLOB handler, the null one made now when none is yet.
    TqmBaseBlobHandler& stcBlobs();
    // A scan reads a record per step, and mostly nothing listens.
    void NotifyRecordGet(TqmLockType aLockType, PqmByteArray aData)
    {
        if (stcRefIntEngine || ExtendersWant(eaRecordGet)) NotifyRecordGetListeners(aLockType, aData);
    }
    void NotifyRecordGetListeners(TqmLockType aLockType, PqmByteArray aData);
    uint32_t NotifyCursorExtenders(TqmEngineAction aAction, bool aBefore,
                                   std::initializer_list<TqmEngineArg> aArgs);

    TqmServerBaseTable* stcTable;
    TqmServerTransactionLevelTableLink* stcTransLink = nullptr;
    TqmShareMode stcShareMode;
    int64_t stcSelfRefNr;
    int32_t stcInUseCount = 0;
    bool stcPortalHeld = false;
    int32_t stcContentDepth = 0;
    TqmBaseIndexEngine* stcIndexEngine = nullptr;
    TqmBaseIndexPath* stcIndexPath = nullptr;
    // The data blocks of the records read lately: a step to a record in one of them reads it again.
    TqmBlockMemoSet stcRecordMemos;
    // Kept between changes for the copy of the path each change makes (same index only).
    TqmBaseIndexPath* stcSparePath = nullptr;
    PqmByteArray stcKeyBuffer = nullptr;
    TqmRangeInfo stcRangeStart;
    TqmRangeInfo stcRangeEnd;
    // Nil until first asked for (stcBlobs) on a table without BLOBs.
    TqmBaseBlobHandler* stcBlobHandler = nullptr;
    TqmBaseFulltextCursorEngine* stcFulltextEngine = nullptr;
    TqmBaseRefIntegrityEngine* stcRefIntEngine = nullptr;
    bool stcLinked = false;
};

} // namespace qm
