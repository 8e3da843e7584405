#pragma once
// The base of the server's cursors: every public cursor operation runs here in the call frame (the
// thread's deadline, the session's call lock, the worker, exceptions to codes) around one worker that
// the table cursor (or another server cursor) implements. The base owns what every cursor has: its
// transaction context, open mode and read-only state, the reasons of a refused lock, the insert
// options, the default-value and validation handlers, the record filter and the key filter with their
// time limit, and the writer of the batch read stream.

#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineTable.h"
#include "storage/qmsrTypes.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmDefaultValueHandler;
class TqmServerDatabase;
class TqmServerTransContext;
class TqmServerTransaction;
class TqmValidationsHandler;

// Set while a damaged table is opened for recovery: no default-value or validation handlers, no
// monitor extenders.
inline thread_local bool qmRecoveryOpen = false;

inline constexpr uint32_t qmFilterTimedOutErrorCode = 15444;
inline constexpr uint32_t qmFilterHandleInvalidErrorCode = 10050;

class TqmServerBaseCursor : public TqmSqlAbstractCursor
{
    QM_CLASS(TqmServerBaseCursor)

  public:
    TqmServerBaseCursor(TqmServerDatabase* aDatabase, uint32_t aTimeout, TqmOpenMode aOpenMode);
    ~TqmServerBaseCursor() override;

    void AfterConstruction() override;
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    bool esoIsExtendable() override { return !qmRecoveryOpen; }
    void esoOptionChanged(const std::u16string& aName, const std::u16string& aValue) override;

    // Workers the subclasses implement.
    virtual uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) = 0;
    virtual void sbcEndContentLock() = 0;
    virtual uint32_t sbcCheckTransactionState();
    virtual uint32_t sbcSetToCursor(TqmAbstractCursor* aCursor) = 0;
    virtual uint32_t sbcSetToFilter(TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                                    bool aForward) = 0;
    virtual uint32_t sbcGetBookmarkSize(uint32_t& aSize) = 0;
    virtual uint32_t sbcGetBookmark(PqmByteArray aBookmark, uint32_t aSize) = 0;
    // The bookmark without its check value (see RecordGetStepUnsealed); a complete one by default.
    virtual uint32_t sbcGetBookmarkUnsealed(PqmByteArray aBookmark, uint32_t aSize)
    {
        return sbcGetBookmark(aBookmark, aSize);
    }
    virtual uint32_t sbcCompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2, uint32_t aSize,
                                         int32_t& aCompResult) = 0;
    virtual uint32_t sbcSetToBookmark(PqmByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t sbcBookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant) = 0;
    virtual uint32_t sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t sbcRecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) = 0;
    virtual uint32_t sbcRecordLockRelease(bool aAllLocks) = 0;
    virtual uint32_t sbcAutoIncSet(uint32_t aAutoInc) = 0;
    virtual void sbcAutoIncSetDirect(uint32_t aAutoInc) = 0;
    // A new key-buffer view of the current index; nil without an index.
    virtual IqmFieldsSource* sbcGetKeyFieldsSource() = 0;
    virtual uint32_t sbcSetToKey(TqmSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                                 bool aDirectKey, PqmByteArray aKeyData) = 0;
    virtual uint32_t sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                        PqmByteArray aKeyData, PqmByteArray aData, bool aMatchFirst,
                                        bool aFirstCall) = 0;
    virtual uint32_t sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                    PqmByteArray aKeyData1, bool aDirectKey2, PqmByteArray aKeyData2,
                                    int32_t& aResult) = 0;
    virtual TqmLockPresent sbcTableIsLocked(TqmLockType aLockType) = 0;
    virtual uint32_t sbcTableLockAcquire(TqmLockType aLockType) = 0;
    virtual uint32_t sbcTableLockRelease(TqmLockType aLockType, bool aAllLocks) = 0;
    virtual std::u16string sbcExtractPassword() = 0;
    virtual TqmServerTableStats sbcGetStats() { return {}; }
    // While above 0, BLOB reads and lengths give the stored BLOB, not the one the cursor changed.
    void sbcBeginReadOrgOverride() { ++sbcReadOrgOverride; }
    void sbcEndReadOrgOverride() { --sbcReadOrgOverride; }
    virtual uint32_t sbcRenameField(int32_t aFieldNo, const std::u16string& aNewName);
    virtual uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr);
    virtual uint32_t sbcBlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName, int64_t& aBlobNr);
    virtual uint32_t sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr);
    virtual uint32_t sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified);
    // A new BLOB of this cursor's table holding (at most aMaxLength bytes of) aSrcCursor's BLOB aBlobNr.
    virtual uint32_t sbcBlobCopyPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo, int64_t aBlobNr,
                                     int32_t aDestFieldNo, int64_t& aDestBlobNr, uint32_t aMaxLength);
    // The same into the existing BLOB aDestBlobNr, which is then cut to what was copied.
    virtual uint32_t sbcBlobCopyContentPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo,
                                            int64_t aBlobNr, int32_t aDestFieldNo, int64_t aDestBlobNr,
                                            uint32_t aMaxLength);
    // Named streams; aInternal admits the reserved names (those beginning with '$').
    virtual uint32_t sbcTableStreamGetList(TStrings& aStreams, bool aInternal);
    virtual uint32_t sbcTableStreamWrite(const std::u16string& aName, TStream& aStream, bool aInternal);
    virtual uint32_t sbcTableStreamRead(const std::u16string& aName, TStream& aStream, bool aInternal);
    virtual uint32_t sbcTableStreamDelete(const std::u16string& aName, bool aInternal);
    // BLOB fields are read through the BLOB workers; a failing length or read raises.
    Variant acGetFieldAsVariant(const void* aData, int32_t aField) override;
    void sbcMarkReadonly() override { sbcIsReadOnly = true; }
    TqmOpenMode sacGetOpenMode() override { return sbcOpenMode; }
    void sacSetDefault(PqmByteArray aRecordBuffer, int32_t aIndex) override;
    void sacSetDefaultsInsert(PqmByteArray aRecordBuffer) override;

    // The public operations.
    void RequestNestedTransactions() override { sbcUseNestedTransaction = true; }
    void RecordBufferClear(PqmByteArray aBuffer) override;
    uint32_t SetToBegin() override;
    uint32_t SetToCursor(TqmAbstractCursor* aCursor) override;
    uint32_t SetToEnd() override;
    uint32_t SetToFilter(TqmBaseFilterDescriptor* aFilter, TqmBaseFilterDescriptor* aKeyFilter,
                         bool aForward) override;
    uint32_t GetBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t CompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2, uint32_t aSize,
                              int32_t& aCompResult) override;
    uint32_t SetToBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t BookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant) override;
    uint32_t RecNoSupported() override { return 0; }
    uint32_t RecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
    uint32_t RecordGet(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordGetNext(TqmLockType aLockType, PqmByteArray aData) override;
    // Both in one call frame.
    uint32_t RecordGetStepMarked(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                 PqmByteArray aBookmark, uint32_t aSize, uint32_t& aBookmarkResult) override;
    uint32_t RecordGetStepUnsealed(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                   PqmByteArray aBookmark, uint32_t aSize,
                                   uint32_t& aBookmarkResult) override;
    uint32_t RecordGetPrior(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordInsert(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordModify(PqmByteArray aData, bool aReleaseLock) override;
    uint32_t RecordDelete(PqmByteArray aData) override;
    uint32_t RecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) override;
    uint32_t RecordLockRelease(bool aAllLocks) override;
    uint32_t AutoIncGet(uint32_t& aValue) override;
    uint32_t AutoIncSet(uint32_t aValue) override;
    uint32_t FilterAddCustom(TqmBaseFilterDescriptor* aFilter, TqmFilterID& aFilterID) override;
    uint32_t FilterSetTimeout(uint32_t aTimeout) override;
    uint32_t FilterActivate(TqmFilterID aFilterID) override;
    uint32_t FilterDeactivate(TqmFilterID aFilterID) override;
    uint32_t FilterRemove(TqmFilterID aFilterID) override;
    uint32_t SwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID, bool aPosnOnRec) override;
    uint32_t GetIndexID(int32_t& aIndexID) override;
    uint32_t SetToKey(TqmSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                      bool aDirectKey, PqmByteArray aKeyData) override;
    uint32_t RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PqmByteArray aKeyData,
                             PqmByteArray aData, bool aMatchFirst, bool aFirstCall) override;
    uint32_t RangeReset() override;
    uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PqmByteArray aKeyData1,
                      bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                      PqmByteArray aKeyData2, bool aKeyIncl2) override;
    uint32_t CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, PqmByteArray aKeyData1,
                         bool aDirectKey2, PqmByteArray aKeyData2, int32_t& aResult) override;
    uint32_t KeyFilterAddCustom(TqmBaseFilterDescriptor* aKeyFilter, TqmKeyFilterID& aKeyFilterID) override;
    uint32_t KeyFilterActivate(TqmKeyFilterID aKeyFilterID) override;
    uint32_t KeyFilterDeactivate(TqmKeyFilterID aKeyFilterID) override;
    uint32_t KeyFilterRemove(TqmKeyFilterID aKeyFilterID) override;
    uint32_t RecordGetBatch(int32_t aCutoffSize, TqmRecordGetBatchExOptions aOptions,
                            TqmMemoryStream* aStream, int32_t aMaxRecords, bool aForward) override;
    uint32_t RecordInsertBatch(TqmCustomMemoryStream* aStream) override;
    uint32_t CopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                         int32_t aMaxTransSize) override;
    uint32_t CopyRecordsEx(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                           int32_t aMaxTransSize, bool aCheckValFields) override;
    uint32_t DeleteRecords() override;
    uint32_t BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName, int64_t& aBlobNr) override;
    uint32_t BlobDelete(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobFree(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                      bool aReadOrg) override;
    uint32_t BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aBlob) override;
    uint32_t BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    uint32_t BlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) override;
    uint32_t TableStreamGetList(TStrings& aStreams) override;
    uint32_t TableStreamWrite(const std::u16string& aName, TStream& aStream) override;
    uint32_t TableStreamRead(const std::u16string& aName, TStream& aStream) override;
    uint32_t TableStreamDelete(const std::u16string& aName) override;
    uint32_t TableIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) override;
    uint32_t TableLockAcquire(TqmLockType aLockType) override;
    uint32_t TableLockRelease(TqmLockType aLockType, bool aAllLocks) override;
    uint32_t Duplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor) override;
    uint32_t ChangePassword(const std::u16string& aNewPassword) override;
    uint32_t GetRecordCount(uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountAsync(TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t GetRecordCountEx(TqmRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;

    // The BLOB, stream and bulk workers of cursors without a table answer 12289.
    uint32_t sbcRecordInsertBatch(TqmCustomMemoryStream* aStream) override;
    uint32_t sbcCopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                            int32_t aMaxTransSize, bool aCheckValFields) override;
    uint32_t sbcDeleteRecords() override;
    uint32_t sbcBlobCreateLink(int32_t aFieldNo, const std::u16string& aTableName, int64_t aTableBlobNr,
                               int64_t& aBlobNr) override;
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                         bool aReadOrg) override;
    uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const void* aBlob) override;
    bool sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                       int64_t& aSrcTableBlobNr) override;
    uint32_t sbcChangePassword(const std::u16string& aNewPassword) override;
    uint32_t sbcDuplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor, bool aForceWrite) override;

    // A ready engine joins the record filter (a mapping cursor's over its inner cursor); its id out.
    void sbcAddFilterEngine(TqmBaseFilterEngine* aEngine, TqmFilterID& aFilterID)
    {
        AddFilterEngine(sbcFilter, aEngine, aFilterID);
    }
    uint32_t sbcRemoveFilterEngine(TqmFilterID aFilterID) { return RemoveFilter(sbcFilter, aFilterID); }
    // The running transaction, nil when none.
    TqmServerTransaction* GetActiveTrans();
    TqmServerTransContext* TransContext() const { return sbcTransContext; }
    bool IsReadOnly() const { return sbcIsReadOnly; }
    TqmInsertOptions InsertOptions() const { return sbcInsertOptions; }
    TqmBaseFilterEngine* Filter() const { return sbcFilter; }
    // The server's default values; nil when no field has one for the server.
    TqmDefaultValueHandler* DefaultValueHandler()
    {
        MakeWriteHandlers();
        return sbcDefaultValueHandler;
    }
    TqmValidationsHandler* ValidationsHandler()
    {
        MakeWriteHandlers();
        return sbcValidationsHandler;
    }
    TqmBaseFilterEngine* KeyFilter() const { return sbcKeyFilter; }

  protected:
    // A cursor whose writes all refuse a read-only cursor before they default or validate a record
    // makes those handlers only when asked for them (a result handed out for reading).
    virtual bool sbcWriteHandlersOnDemand() const { return false; }
    // The default-value and validation handlers, made now when they were left for later.
    void MakeWriteHandlers()
    {
        if (sbcWriteHandlersLater) MakeWriteHandlersNow();
    }
    // 12289 "<operation> is not supported by <class>".
    uint32_t NotSupported(const char16_t* aOperation);
    uint32_t sbcReadOnlyError();
    // The lock-failure text: the code's own text, the reasons, the table's name; 10254 when the
    // conflict was with this session.
    uint32_t sbcLockFailureError(uint32_t aErrorCode);
    void sbcFilterBeginTimeout(uint32_t* aResult);
    bool sbcFilterCheckTimeout(uint32_t& aResult);
    void sbcFilterEndTimeout();
    void sbcDisableFilterTimeout() { ++sbcFilterTimeoutLock; }
    void sbcEnableFilterTimeout() { --sbcFilterTimeoutLock; }
    uint32_t sbcKeyFilterDeactivate(TqmKeyFilterID aKeyFilterID);
    bool RecordFilterActive() { return sbcFilter && sbcFilter->GetActive(); }
    bool KeyFilterActive() { return sbcKeyFilter && sbcKeyFilter->GetActive(); }
    // The frame of a public operation; aReadOnlyCheck refuses at once while read-only.
    template <class F> uint32_t CursorFrame(F&& aWorker) { return Frame(std::forward<F>(aWorker)); }
    // The frame with a shared content lock around the worker.
    template <class F> uint32_t ContentFrame(F&& aWorker)
    {
        return Frame(
            [&]() -> uint32_t
            {
                if (uint32_t locked = sbcBeginContentLock(false, false)) return locked;
                try
                {
                    const uint32_t result = aWorker();
                    sbcEndContentLock();
                    return result;
                }
                catch (...)
                {
                    sbcEndContentLock();
                    throw;
                }
            });
    }

    TqmServerTransContext* sbcTransContext;
    TqmOpenMode sbcOpenMode;
    bool sbcIsReadOnly;
    uint32_t sbcReadOnlyResult = qmTableReadOnlyErrorCode;
    std::u16string sbcReadOnlyResultMessage;
    bool sbcIsWriteOnly = false;
    TqmLockFailureReason sbcLockFailureReason;
    TqmInsertOptions sbcInsertOptions = qmAllInsertOptions;
    int32_t sbcReadOrgOverride = 0;
    TqmDefaultValueHandler* sbcDefaultValueHandler = nullptr;
    bool sbcDefaultValueHandlerClientCreated = false;
    TqmDefaultValueHandler* sbcDefaultValueHandlerClient = nullptr;
    TqmValidationsHandler* sbcValidationsHandler = nullptr;
    // The two handlers above are not made yet (sbcWriteHandlersOnDemand).
    bool sbcWriteHandlersLater = false;
    PqmByteArray sbcRecordBuffer = nullptr;
    TqmBaseFilterEngine* sbcFilter = nullptr;
    uint32_t sbcFilterTimeout = 500;
    uint64_t sbcFilterUntil = 0;
    int32_t sbcFilterTimeoutLock = 0;
    TqmBaseFilterEngine* sbcKeyFilter = nullptr;

  private:
    // Adds an engine to the record or key filter slot (a hub for a second one); its id out.
    void AddFilterEngine(TqmBaseFilterEngine*& aSlot, TqmBaseFilterEngine* aEngine, int32_t& aFilterID);
    uint32_t SwitchFilter(TqmBaseFilterEngine* aSlot, TqmFilterID aFilterID, bool aActivate);
    uint32_t RemoveFilter(TqmBaseFilterEngine*& aSlot, TqmFilterID aFilterID);
    void FreeHandlers();
    void MakeWriteHandlersNow();
};

} // namespace qm
