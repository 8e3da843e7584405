#pragma once
// The abstract cursor: one cursor on one table (or result set) of one database, with navigation,
// record operations and locks, bookmarks, filters, key searches and ranges, batches, BLOBs, named
// table streams, record counts and duplication. Record buffers are record images laid out by the
// table's fields descriptor; bookmarks are opaque byte arrays of the size the implementation reports.
//
// Calling order: the database's CursorOpen; RecordBufferAlloc; position (SetToBegin, SetToKey,
// SetToBookmark); read (RecordGetNext ... 8706 at the end, 8705 at the beginning); change; free the
// buffers; free or Close the cursor. Every public operation runs in the session's frame.
//
// TqmSqlAbstractCursor adds the workers the SQL engine and the server's tasks call directly (they hold
// the call lock already) and the request-close hook, which another session's thread may call.

#include "dictionary/qmsdFieldsSource.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdSimpleExpressionFilter.h"
#include "server/qmsdServerEngineObjects.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmAbstractDatabase;
class TqmBaseTableDescriptor;
class TqmCustomMemoryStream;
class TqmAbstractTaskInfo;
class TqmDataDictionary;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;
class TqmMemoryStream;
class TStream;

// Field access that can also write a field of a record buffer.
class IqmFieldsAccess : public IqmFieldsSource
{
  public:
    virtual void SetFieldByIndexAsVariant(void* aRecordBuffer, int32_t aIndex, const Variant& aValue) = 0;

  protected:
    ~IqmFieldsAccess() = default;
};

// Who to ask when the table under a cursor must be closed (another session deletes or restructures
// it).
class IqmRequestCloseHandler : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0xB1155737, 0x8151, 0x4804, {0xAB, 0x73, 0xE5, 0xE3, 0xCA, 0x28, 0x0B, 0x0D}};
    virtual void RequestClose(TqmObject* aSender) = 0;

  protected:
    ~IqmRequestCloseHandler() = default;
};

class IqmRequestCloseHandlerEvent : public IqmRequestCloseHandler
{
  public:
    static constexpr TGUID IID{0xAF7BF7A2, 0xEAF3, 0x49C7, {0xB8, 0x30, 0xD9, 0x14, 0x07, 0xF7, 0x15, 0xC5}};
    // Later requests are ignored.
    virtual void Disconnect() = 0;

  protected:
    ~IqmRequestCloseHandlerEvent() = default;
};

using TqmRequestCloseEvent = std::function<void(TqmObject* aSender)>;

class TqmRequestCloseHandlerEvent : public TqmInterfacedObject, public IqmRequestCloseHandlerEvent
{
  public:
    // Made disconnected when the event is empty.
    explicit TqmRequestCloseHandlerEvent(TqmRequestCloseEvent aEvent);

    int32_t _AddRef() override { return TqmInterfacedObject::_AddRef(); }
    int32_t _Release() override { return TqmInterfacedObject::_Release(); }
    void RequestClose(TqmObject* aSender) override;
    void Disconnect() override;

  private:
    std::mutex rcheLock;
    TqmRequestCloseEvent rcheEvent;
    bool rcheDisconnected;
};

TqmIntf<IqmRequestCloseHandlerEvent> qmCreateRequestCloseHandler(TqmRequestCloseEvent aEvent);

class TqmAbstractCursor : public TqmAbstractTimeoutObject, public IqmFieldsAccess
{
    QM_CLASS(TqmAbstractCursor)

  public:
    TqmAbstractCursor(TqmAbstractDatabase* aDatabase, uint32_t aTimeout);
    // Leaves the database's list; frees the database after it when it was the last cursor of a
    // database that frees itself with its last cursor.
    ~TqmAbstractCursor() override;

    void AfterConstruction() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;
    TqmIntf<IInterface> QueryByID(const TGUID& aInterfaceID) override;

    // No reference counting through the field interfaces.
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }

    TqmAbstractDatabase* Database() const { return acDatabase; }
    bool IsResultSet = false;
    bool IsUnnamed = false;

    // Metadata and record buffers.
    virtual TqmDataDictionary* _Dictionary() = 0;
    virtual TqmBaseTableDescriptor* TableDescriptor() = 0;
    virtual std::u16string acGetFullName() = 0;
    std::u16string FullName() { return acGetFullName(); }
    // A field of a record image as a Variant; BLOB fields are read through the cursor (length 0:
    // Null). A failing BLOB call raises its code.
    virtual Variant acGetFieldAsVariant(const void* aData, int32_t aField);
    // The bytes of a BLOB field as its Variant: a wide string (wide memo), a string in the field's code
    // page (memo), else a byte array.
    static Variant acBlobBytesAsVariant(TqmFieldDescriptor* aField, const uint8_t* aBytes, size_t aSize);
    // Writes a field from a Variant; for a BLOB field, data makes or rewrites the BLOB (truncated to
    // the data's length) and no data deletes it and makes the field null.
    virtual void acSetFieldFromVariant(void* aData, int32_t aField, const Variant& aValue);
    // Raises 12289 "RequestNestedTransactions is not supported by <class>" here.
    virtual void RequestNestedTransactions();
    // Record length + 4 bytes from the engine memory manager, cleared.
    virtual PqmByteArray RecordBufferAlloc();
    virtual void RecordBufferFree(PqmByteArray aBuffer);
    // Every field null; nil is ignored.
    virtual void RecordBufferClear(PqmByteArray aBuffer);

    // Navigation and bookmarks.
    virtual uint32_t SetToBegin() = 0;
    virtual uint32_t SetToCursor(TqmAbstractCursor* aCursor) = 0;
    virtual uint32_t SetToEnd() = 0;
    virtual uint32_t SetToFilter(TqmBaseFilterDescriptor* aFilter, TqmBaseFilterDescriptor* aKeyFilter,
                                 bool aForward) = 0;
    virtual uint32_t GetBookmark(PqmByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t CompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2, uint32_t aSize,
                                      int32_t& aCompResult) = 0;
    virtual uint32_t SetToBookmark(PqmByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t BookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant) = 0;
    virtual uint32_t RecNoSupported() = 0;
    virtual uint32_t RecNoGet(uint32_t& aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t RecNoSet(uint32_t aRecNo, bool aFlipOrder) = 0;

    // Records and locks.
    virtual uint32_t RecordGet(TqmLockType aLockType, PqmByteArray aData) = 0;
    virtual uint32_t RecordGetNext(TqmLockType aLockType, PqmByteArray aData) = 0;
    virtual uint32_t RecordGetPrior(TqmLockType aLockType, PqmByteArray aData) = 0;
    // The next (or prior) record and, when it is read, its bookmark into aBookmark (aBookmarkResult:
    // GetBookmark's result, untouched when no record is read). A dataset wants both for every record;
    // this base makes the two calls, an engine may serve both in one.
    virtual uint32_t RecordGetStepMarked(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                         PqmByteArray aBookmark, uint32_t aSize, uint32_t& aBookmarkResult);
    // RecordGetStepMarked with the bookmark's check value still to be written: SealBookmark writes it
    // when the bookmark is used (a dataset uses few of the bookmarks it reads). This base answers a
    // complete bookmark.
    virtual uint32_t RecordGetStepUnsealed(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                           PqmByteArray aBookmark, uint32_t aSize, uint32_t& aBookmarkResult)
    {
        return RecordGetStepMarked(aForward, aLockType, aData, aBookmark, aSize, aBookmarkResult);
    }
    // Completes a bookmark RecordGetStepUnsealed wrote; touches no engine state and takes no lock.
    virtual void SealBookmark(PqmByteArray aBookmark, uint32_t aSize)
    {
        (void)aBookmark;
        (void)aSize;
    }
    virtual uint32_t RecordInsert(TqmLockType aLockType, PqmByteArray aData) = 0;
    virtual uint32_t RecordModify(PqmByteArray aData, bool aReleaseLock) = 0;
    virtual uint32_t RecordDelete(PqmByteArray aData) = 0;
    virtual uint32_t RecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) = 0;
    virtual uint32_t RecordLockRelease(bool aAllLocks) = 0;
    virtual uint32_t AutoIncGet(uint32_t& aValue) = 0;
    virtual uint32_t AutoIncSet(uint32_t aValue) = 0;

    // Filters (the cursor copies what it needs of a descriptor; the caller keeps it).
    virtual uint32_t FilterAddExpression(const TqmCANExpr& aExpression, TqmFilterID& aFilterID);
    virtual uint32_t FilterAddCallback(void* aCookie, TqmFilterCallback aCallback, TqmFilterID& aFilterID);
    virtual uint32_t FilterAddCustom(TqmBaseFilterDescriptor* aFilter, TqmFilterID& aFilterID) = 0;
    virtual uint32_t FilterSetTimeout(uint32_t aTimeout) = 0;
    virtual uint32_t FilterActivate(TqmFilterID aFilterID) = 0;
    virtual uint32_t FilterDeactivate(TqmFilterID aFilterID) = 0;
    virtual uint32_t FilterRemove(TqmFilterID aFilterID) = 0;

    // Indexes, keys and ranges.
    virtual uint32_t SwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID, bool aPosnOnRec) = 0;
    virtual uint32_t GetIndexID(int32_t& aIndexID) = 0;
    virtual uint32_t SetToKey(TqmSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                              bool aDirectKey, PqmByteArray aKeyData) = 0;
    virtual uint32_t RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                     PqmByteArray aKeyData, PqmByteArray aData, bool aMatchFirst,
                                     bool aFirstCall) = 0;
    virtual uint32_t RangeReset() = 0;
    virtual uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                              PqmByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                              int32_t aPartialLen2, bool aDirectKey2, PqmByteArray aKeyData2,
                              bool aKeyIncl2) = 0;
    virtual uint32_t CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                 PqmByteArray aKeyData1, bool aDirectKey2, PqmByteArray aKeyData2,
                                 int32_t& aResult) = 0;
    virtual uint32_t KeyFilterAddExpression(const TqmCANExpr& aExpression, TqmKeyFilterID& aKeyFilterID);
    virtual uint32_t KeyFilterAddCallback(void* aCookie, TqmFilterCallback aCallback,
                                          TqmKeyFilterID& aKeyFilterID);
    virtual uint32_t KeyFilterAddCustom(TqmBaseFilterDescriptor* aKeyFilter,
                                        TqmKeyFilterID& aKeyFilterID) = 0;
    virtual uint32_t KeyFilterActivate(TqmKeyFilterID aKeyFilterID) = 0;
    virtual uint32_t KeyFilterDeactivate(TqmKeyFilterID aKeyFilterID) = 0;
    virtual uint32_t KeyFilterRemove(TqmKeyFilterID aKeyFilterID) = 0;

    // Batches and bulk operations.
    virtual uint32_t RecordGetBatch(int32_t aCutoffSize, TqmRecordGetBatchExOptions aOptions,
                                    TqmMemoryStream* aStream, int32_t aMaxRecords, bool aForward) = 0;
    virtual uint32_t RecordInsertBatch(TqmCustomMemoryStream* aStream) = 0;
    virtual uint32_t CopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                                 int32_t aMaxTransSize) = 0;
    virtual uint32_t CopyRecordsEx(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                                   int32_t aMaxTransSize, bool aCheckValFields) = 0;
    virtual uint32_t DeleteRecords() = 0;

    // BLOBs (aFieldNo: the field's number).
    virtual uint32_t BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) = 0;
    virtual uint32_t BlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName, int64_t& aBlobNr) = 0;
    virtual uint32_t BlobDelete(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t BlobFree(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                              TStream& aStream, bool aReadOrg) = 0;
    virtual uint32_t BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                               const void* aBlob) = 0;
    virtual uint32_t BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) = 0;
    virtual uint32_t BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) = 0;
    virtual uint32_t BlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) = 0;

    // Named table streams, table locks and the rest.
    virtual uint32_t TableStreamGetList(TStrings& aStreams) = 0;
    virtual uint32_t TableStreamWrite(const std::u16string& aName, TStream& aStream) = 0;
    virtual uint32_t TableStreamRead(const std::u16string& aName, TStream& aStream) = 0;
    virtual uint32_t TableStreamDelete(const std::u16string& aName) = 0;
    virtual uint32_t TableIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) = 0;
    virtual uint32_t TableLockAcquire(TqmLockType aLockType) = 0;
    virtual uint32_t TableLockRelease(TqmLockType aLockType, bool aAllLocks) = 0;
    virtual uint32_t Duplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor) = 0;
    virtual uint32_t ChangePassword(const std::u16string& aNewPassword) = 0;
    virtual uint32_t GetRecordCount(uint32_t& aRecCount, bool aEstimate) = 0;
    virtual uint32_t GetRecordCountAsync(TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t GetRecordCountEx(TqmRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) = 0;
    virtual uint32_t GetRecordCountExAsync(TqmRecordCountOption aOption, TqmAbstractTaskInfo*& aTaskInfo) = 0;

    // IqmFieldsSource and IqmFieldsAccess over the table's fields descriptor.
    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
    Variant GetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex) override
    {
        return acGetFieldAsVariant(aRecordBuffer, aIndex);
    }
    bool CanReadBlobs() override { return true; }
    int32_t GetFieldFromName(std::u16string_view aName) override;
    int32_t GetFieldCount() override;
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override;
    TqmObject* GetSourceObject() override { return this; }
    void* GetSourceExtra() override { return nullptr; }
    void SetFieldByIndexAsVariant(void* aRecordBuffer, int32_t aIndex, const Variant& aValue) override
    {
        acSetFieldFromVariant(aRecordBuffer, aIndex, aValue);
    }

    // The database's list links.
    TqmAbstractCursor* acDatabasePrev = nullptr;
    TqmAbstractCursor* acDatabaseNext = nullptr;

  private:
    TqmFieldsDescriptor* Fields();

    TqmAbstractDatabase* acDatabase;
    bool acAutoFreeDatabase = false;
};

class TqmSqlAbstractCursor : public TqmAbstractCursor
{
    QM_CLASS(TqmSqlAbstractCursor)

  public:
    using TqmAbstractCursor::TqmAbstractCursor;
    // Drops the request-close handler (a concurrent reader finishes first).
    ~TqmSqlAbstractCursor() override;

    virtual bool sacIsWrapper() { return false; }
    virtual void sbcMarkReadonly() = 0;
    virtual std::u16string sbcGetRootName() = 0;
    // aName as the root table's name spells it when the two differ in ASCII letter case at most, else
    // aName.
    virtual std::u16string sbcRootNameAs(const std::u16string& aName);
    virtual TqmIndexPathPosition sbcGetPosition() = 0;
    // Ignored while the cursor is being destroyed.
    virtual void sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler> aHandler);
    virtual uint32_t sbcSwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID,
                                      bool aPosnOnRec) = 0;
    virtual uint32_t sbcGetIndexID(int32_t& aIndexID) = 0;
    virtual void sbcRangeReset() = 0;
    // sbcRangeSet over the first key field alone, both ends inclusive at aValue, the key written from the
    // number. False, the range left as it was, where the index's first key field is no integer key or
    // aValue does not fit it: the caller builds the key from a record instead.
    virtual bool sbcRangeSetEqualInteger(int64_t) { return false; }
    virtual uint32_t sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                 PqmByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                 int32_t aPartialLen2, bool aDirectKey2, PqmByteArray aKeyData2,
                                 bool aKeyIncl2) = 0;
    virtual void sbcSetToBegin() = 0;
    virtual void sbcSetToEnd() = 0;
    virtual uint32_t sbcRecordInsertBatch(TqmCustomMemoryStream* aStream) = 0;
    virtual uint32_t sbcCopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                                    int32_t aMaxTransSize, bool aCheckValFields) = 0;
    virtual uint32_t sbcDeleteRecords() = 0;
    virtual uint32_t sbcBlobCreateLink(int32_t aFieldNo, const std::u16string& aTableName,
                                       int64_t aTableBlobNr, int64_t& aBlobNr) = 0;
    virtual uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                      bool aReadOrg) = 0;
    virtual uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                 TStream& aStream, bool aReadOrg) = 0;
    virtual uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) = 0;
    virtual uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                  const void* aBlob) = 0;
    virtual bool sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                               int64_t& aSrcTableBlobNr) = 0;
    virtual uint32_t sbcRecordGet(TqmLockType aLockType, PqmByteArray aData) = 0;
    virtual uint32_t sbcRecordGetNext(TqmLockType aLockType, PqmByteArray aData) = 0;
    virtual uint32_t sbcRecordGetPrior(TqmLockType aLockType, PqmByteArray aData) = 0;
    virtual uint32_t sbcRecordInsert(TqmLockType aLockType, TqmInsertOptions aInsertOptions,
                                     PqmByteArray aData) = 0;
    virtual uint32_t sbcRecordModify(PqmByteArray aData, bool aReleaseLock) = 0;
    virtual uint32_t sbcRecordDelete(PqmByteArray aData) = 0;
    // The current value itself.
    virtual uint32_t sbcAutoIncGet() = 0;
    virtual uint32_t sbcGetRecordCount(TqmRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) = 0;
    virtual uint32_t sbcChangePassword(const std::u16string& aNewPassword) = 0;
    virtual uint32_t sbcDuplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor,
                                  bool aForceWrite) = 0;
    // aRecIterator for every record from the current position until it answers rirStop or the end;
    // aGroupFields: the leading key fields a kirSkipGroup answer of aKeyIterator passes over.
    virtual void sbcIterate(PPqmByteArray aData, const TqmKeyIterator& aKeyIterator,
                            const TqmRecordIterator& aRecIterator, bool aBackward, void* aCookie,
                            int32_t aGroupFields = 0) = 0;
    virtual bool sacHasKey(int32_t aIndex, const Variant& aValue) = 0;
    virtual TqmOpenMode sacGetOpenMode() { return omReadOnly; }
    virtual int64_t sacGetRefNr() = 0;
    virtual void sacSetRefNr(int64_t aRefNr) = 0;
    virtual void sacSetDefault(PqmByteArray aRecordBuffer, int32_t aIndex) = 0;
    virtual void sacSetDefaultsInsert(PqmByteArray aRecordBuffer) = 0;
    virtual uint32_t sacGetRecordByID(int64_t aRefNr, PqmByteArray aRecordBuffer) = 0;

    // Nil when there is none or the cursor is being destroyed; else a copy taken under the padlock.
    TqmIntf<IqmRequestCloseHandler> OnRequestClose();
    bool UseNestedTransaction() const { return sbcUseNestedTransaction; }

  protected:
    bool sbcUseNestedTransaction = false;
    // A handler was set at some time (its padlock exists): clearing one before that is a no-op.
    bool HadRequestCloseHandler() const
    {
        return sbcOnRequestCloseLock.load(std::memory_order_acquire) != nullptr;
    }

  private:
    std::atomic<TqmPadlock*> sbcOnRequestCloseLock{nullptr};
    TqmIntf<IqmRequestCloseHandler> sbcOnRequestClose;
};

} // namespace qm
