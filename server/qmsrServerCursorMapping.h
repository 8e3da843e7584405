#pragma once
// The mapping cursor: the records of another server cursor (the inner cursor, which it owns and
// nobody else uses) under a different record layout. A mapping handler translates field numbers and
// whole record images between the outer layout, which the mapping cursor's users see, and the inner
// one. The SQL engine keeps editable query results this way. Every worker forwards to the inner
// cursor (mapping records or field numbers where the layouts meet), answers from the mapping
// cursor's own view of one index, or refuses with 12289.
//
// The view exposes at most one index, fixed at creation: the inner cursor's current one, or, when it
// has none, its first reference-key index, else its default or first composite index whose key
// fields all have outer fields. An index with a key field the outer layout lacks is never exposed.
// A record filter set on the mapping cursor reaches the inner cursor through a mapping filter engine
// that maps each inner record out before the filter sees it.
//
// Locking: the inherited frames; smcPadLock guards only the close-request handler. The inner
// cursor's workers run inside the mapping cursor's frame.

#include "dictionary/qmsdFilterEngine.h"
#include "server/qmsrServerEngineBaseCursor.h"

#include <cstdint>
#include <string>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmMappingFilterEngine, EqmBaseFilterEngineException)

class TqmBaseKeyEngine;
class TqmBookmarkHandler;
class TqmServerMappingCursor;

// Translates between the outer layout (bmhDictionary, bmhTableDescriptor: its own, which the mapping
// cursor edits) and the inner cursor's. The handler owns the dictionary.
class TqmBaseMappingHandler : public TqmObject
{
  public:
    // Takes over aDictionary; its table descriptor is the outer one.
    explicit TqmBaseMappingHandler(TqmDataDictionary* aDictionary);
    ~TqmBaseMappingHandler() override;

    virtual void Initialize(TqmServerMappingCursor* aMappingCursor) { bmhMappingCursor = aMappingCursor; }
    // Outer field number to inner.
    virtual int32_t MapFieldNoIn(int32_t aFieldNo) = 0;
    // Inner field number to outer; negative for an inner field without outer field.
    virtual int32_t MapFieldNoOut(int32_t aFieldNo) = 0;
    // Whole images; 0 or an error code. MapRecordIn writes only the inner fields that have outer ones.
    virtual uint32_t MapRecordIn(const void* aSource, void* aTarget) = 0;
    virtual uint32_t MapRecordOut(const void* aSource, void* aTarget) = 0;

    TqmDataDictionary* bmhDictionary;
    TqmBaseTableDescriptor* bmhTableDescriptor;
    TqmServerMappingCursor* bmhMappingCursor = nullptr;
};

// Applies an outer record filter (the one held in a slot: the mapping cursor's own, or a caller's) to
// inner record images: each is mapped out first.
class TqmMappingFilterEngine : public TqmBaseFilterEngine
{
    QM_CLASS(TqmMappingFilterEngine)

  public:
    TqmMappingFilterEngine(TqmServerMappingCursor* aMappingCursor, TqmBaseFilterEngine* const* aFilter);
    ~TqmMappingFilterEngine() override;

    // True while the referenced filter exists and is active.
    bool GetActive() override;
    TqmBaseFilterEngine* Duplicate(IqmFieldsSource*) override { return nullptr; }
    // Raises EqmMappingFilterEngine 12289.
    TqmBaseFilterDescriptor* CreateDescriptor() override;
    bool MatchesBuffer(const void* aBuffer) override;
    bool IsEvalLocal() override;
    bool IsEvalRemote() override;

  private:
    TqmBaseFilterEngine* Referenced() const { return *mfFilter; }

    TqmServerMappingCursor* mfMappingCursor;
    TqmBaseFilterEngine* const* mfFilter;
    PqmByteArray mfTempRecord;
};

class TqmServerMappingCursor : public TqmServerBaseCursor
{
    QM_CLASS(TqmServerMappingCursor)

  public:
    // Takes over the inner cursor (a cursor of aCursor's database) and the handler.
    TqmServerMappingCursor(TqmServerBaseCursor* aCursor, TqmBaseMappingHandler* aMapper);
    ~TqmServerMappingCursor() override;

    void AfterConstruction() override;
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    TqmServerBaseCursor* InnerCursor() const { return smcCursor; }
    TqmBaseMappingHandler* MappingHandler() const { return smcMappingHandler; }
    // The inner cursor is left alive (and unmapped) when the mapping cursor goes.
    void SetKeepCursor(bool aValue) { smcKeepCursor = aValue; }

    TqmDataDictionary* _Dictionary() override;
    TqmBaseTableDescriptor* TableDescriptor() override;
    std::u16string acGetFullName() override;
    std::u16string sbcGetRootName() override;
    TqmIndexPathPosition sbcGetPosition() override;
    std::u16string sbcExtractPassword() override;

    uint32_t sbcBeginContentLock(bool aExclusive, bool aConditional) override;
    void sbcEndContentLock() override;
    uint32_t sbcCheckTransactionState() override;

    void sbcSetToBegin() override;
    void sbcSetToEnd() override;
    uint32_t sbcSetToCursor(TqmAbstractCursor* aCursor) override;
    uint32_t sbcSetToBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcSetToFilter(TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                            bool aForward) override;
    uint32_t sbcGetBookmarkSize(uint32_t& aSize) override;
    uint32_t sbcGetBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t sbcGetBookmarkUnsealed(PqmByteArray aBookmark, uint32_t aSize) override;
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
    void sbcRangeReset() override {}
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
    uint32_t sbcAutoIncGet() override;
    int64_t sacGetRefNr() override;
    void sacSetRefNr(int64_t aRefNr) override;
    uint32_t sacGetRecordByID(int64_t aRefNr, PqmByteArray aRecordBuffer) override;
    bool sacHasKey(int32_t, const Variant&) override { return false; }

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
    void sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler> aHandler) override;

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
    // A field of the outer layout: 9999 for a number outside it, 10009 for a name in use.
    uint32_t sbcRenameField(int32_t aFieldNo, const std::u16string& aNewName) override;
    uint32_t sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t sbcBlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName, int64_t& aBlobNr) override;
    uint32_t sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) override;
    // A BLOB of the inner cursor itself is the destination's already: nothing is copied.
    uint32_t sbcBlobCopyPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo, int64_t aBlobNr,
                             int32_t aDestFieldNo, int64_t& aDestBlobNr, uint32_t aMaxLength) override;
    uint32_t sbcBlobCopyContentPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo, int64_t aBlobNr,
                                    int32_t aDestFieldNo, int64_t aDestBlobNr, uint32_t aMaxLength) override;
    uint32_t sbcTableStreamGetList(TStrings& aStreams, bool aInternal) override;
    uint32_t sbcTableStreamWrite(const std::u16string& aName, TStream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamRead(const std::u16string& aName, TStream& aStream, bool aInternal) override;
    uint32_t sbcTableStreamDelete(const std::u16string& aName, bool aInternal) override;

    // The inner record image mapped out into aTarget (the mapping filter's step).
    uint32_t MapOut(const void* aInner, void* aTarget)
    {
        return smcMappingHandler->MapRecordOut(aInner, aTarget);
    }
    int32_t OuterRecordLength();

  private:
    // Step 2 of the creation: the inner index the view uses (smcInnerIndexID), -1 for none.
    void ChooseInnerIndex();
    // Every key field of the inner index aIndex has an outer field.
    bool KeyFieldsMapped(TqmIndexDescriptor* aIndex);
    // Steps 4 and 5: the outer table descriptor without storage files and with the exposed index.
    void BuildOuterDescriptor();
    // An inner read into the inner buffer, mapped out into the caller's buffer.
    template <class F> uint32_t ReadMapped(PqmByteArray aData, F&& aInnerRead);
    // aBookmark's index number and check value rewritten for aIndexID.
    // Without aSeal the check value is left for SealBookmark.
    void Restamp(uint8_t* aBookmark, int32_t aIndexID, bool aSeal = true);

    TqmPadlock smcPadLock;
    TqmServerBaseCursor* smcCursor;
    bool smcKeepCursor = false;
    TqmBaseMappingHandler* smcMappingHandler;
    PqmByteArray smcRecordBufferInner = nullptr;
    PqmByteArray smcRecordBufferOuter = nullptr;
    int32_t smcInnerIndexID = -1;
    int32_t smcOuterIndexID = -1;
    TqmBaseKeyEngine* smcKeyEngine = nullptr;
    TqmBookmarkHandler* smcBookmarkHandler = nullptr;
    PqmByteArray smcBookmarkBuffer = nullptr;
    TqmFilterID smcInnerFilterID = 0;
};

} // namespace qm
