#pragma once
// The client dataset: one engine cursor (TqmAbstractCursor) presented to the dataset framework and
// through it to data-aware controls. It is abstract: descendants open the cursor (the table dataset
// by table name); this class does everything between the framework and an open cursor: field
// definitions from the table's fields descriptor, the field-type mappers, record buffers, reading,
// field data in both directions, navigation (also in reversed order), bookmarks, record numbers and
// counts, editing, posting and locks, BLOB fields and the client error for every engine failure.
//
// Record buffer (one per framework buffer):
//
//   offset                       length              content
//   0                            RecordLength        the engine record image (fields at fdOffset,
//                                                    null bitmap) as the cursor reads and writes it
//   dsOffsetBookmark             bookmark size       the record's bookmark (24 + key length of the index)
//   dsOffsetCalcFlds             calc fields size    per calculated field: 1 flag byte (bit 0: a value)
//                                                    and the value in the framework's buffer format
//   dsOffsetRecInfos             5                   a 32-bit word (byte 0: 1 while the bookmark's
//                                                    check value is still to be written), then the
//                                                    bookmark flag
//
// The layout is computed when the dataset opens and when its index changes; laying out again while
// buffers are taken is an internal error.
//
// Errors: every failing engine call raises EqmDatabaseError naming the dataset (BLOB operations name
// the field); not-found answers (8709, 8710) and the ends of data (8705, 8706) are answers.
//
// A dataset belongs to the UI thread; every engine call is a synchronous call into the engine.

#include "client/dataset/DataSet.h"
#include "foundation/qmllStreams.h"
#include "client/qmdbConversion.h"
#include "client/qmdbResultCodes.h"
#include "server/qmsdServerEngine.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TBlobField;
class TqmBaseBlobStream;
class TqmBaseSession;
class TqmCursor;
class TqmDatabase;
class TqmDefaultValueHandler;
class TqmValidationsHandler;

// The dataset's own messages.
inline constexpr char16_t SqmNotEditing[] = u"DataSet not in editing mode";
inline constexpr char16_t SqmEditing[] = u"DataSet in editing mode";
inline constexpr char16_t SqmNoActiveBuffer[] = u"Could not retrieve the active buffer";
inline constexpr char16_t SqmFieldTypeNotSupported[] =
    u"Field type \"%s\" specified for field \"%s\" is not supported";
inline constexpr char16_t SqmCircularDataLink[] = u"Circular data link with data source [%s]";
inline constexpr char16_t SqmBlobStreamsOpen[] =
    u"All BLOB streams must be freed before executing this operation";
inline constexpr char16_t SqmRecRevRequired[] = u"A RecRev field is required for optimistic locking";
inline constexpr char16_t SqmFilterTypeNotSupported[] = u"FilterType not supported";
inline constexpr char16_t SqmBookmarkFlagInBlockRead[] =
    u"GetBookmarkFlag is not supported in BlockRead mode";
inline constexpr char16_t SqmBookmarkInBlockRead[] =
    u"GetBookmark is not supported in BlockRead mode without specifying gboBookmarks in BlockReadOptions";
inline constexpr char16_t SqmBookmarkStrInBlockRead[] =
    u"GetBookmarkStr is not supported in BlockRead mode without specifying gboBookmarks in BlockReadOptions";
inline constexpr char16_t SqmKeyAsVariantInBlockRead[] =
    u"KeyAsVariant is not supported in BlockRead mode without specifying gboBookmarks in BlockReadOptions";
inline constexpr char16_t SqmBatchAppendNotStarted[] = u"BeginBatchAppend was not called";

// How a filter text is read: the framework's filter expression, or an SQL condition.
enum TqmFilterType : uint8_t
{
    ftSimple,
    ftSqlWhere,
};

enum TqmDataSetOption : uint8_t
{
    dsoOptimisticLocks,
    dsoAddKeyAsVariantField,
    dsoRecNoSupport,
    dsoSetKeyFieldCountForPSSetParams,
    dsoKeepExistingRangeForPSSetParams,
    dsoAllowPartialMatchIndexedLocateForIntegers,
};
using TqmDataSetOptions = TSmallSet<TqmDataSetOption>;

enum TqmDataSetInternalState : uint8_t
{
    disClosing,
    disShutdownFromCursor,
    disIndexInvalid,
};
using TqmDataSetInternalStates = TSmallSet<TqmDataSetInternalState>;

// Asked while a filtered read keeps timing out; setting aCancel gives up.
using TqmServerFilterTimeoutEvent = std::function<void(class TqmDataset& aSender, bool& aCancel)>;

class TqmDataset : public TDataSet
{
    QM_CLASS(TqmDataset)

  public:
    explicit TqmDataset(TComponent* aOwner);
    ~TqmDataset() override;
    // Closes the dataset, then frees its cursor component.
    void BeforeDestruction() override;
    void SetName(const std::u16string& aName) override;
    void Loaded() override;

    // ---- Connection
    TqmBaseSession* Session();
    void SetSession(TqmBaseSession* aValue);
    // With an alias name, the session's implicit database of the alias.
    TqmDatabase* Database();
    void SetDatabase(TqmDatabase* aValue);
    const std::u16string& AliasName() const { return dsAliasName; }
    void SetAliasName(const std::u16string& aValue);
    TqmCursor* CursorComponent() const { return dsCursor; }
    int32_t Timeout() const { return dsTimeout; }
    void SetTimeout(int32_t aValue);
    // Timeout when 0 or more; else the database's; else the session's; else 10000.
    uint32_t EffectiveTimeout();
    // Sends the effective timeout to the open engine cursor.
    virtual void ApplyTimeout();
    bool ActiveRuntime() const { return dsActiveRuntime; }
    void SetActiveRuntime(bool aValue);
    bool ActiveDesigntime() const { return dsActiveDesigntime; }
    void SetActiveDesigntime(bool aValue);
    void SetActive(bool aValue) override;

    // ---- Cursor and layout
    TqmAbstractCursor* AbstractCursor() const { return dsAbstractCursor; }
    TqmDataDictionary* _Dictionary() const { return ds_Dictionary; }
    TqmBaseTableDescriptor* TableDescriptor() const { return dsTableDescriptor; }
    TqmFieldsDescriptor* FieldsDescriptor() const { return dsFieldsDescriptor; }
    int32_t RecordSize() const { return dsRecordLength; }
    // The engine field a data field of this dataset maps; nil for other fields.
    TqmFieldDescriptor* EngineFieldDescriptor(const TField& aField) const;
    bool FlipOrder() const { return dsFlipOrder; }
    void SetFlipOrder(bool aValue);
    TqmDataSetOptions Options() const { return dsOptions; }
    void SetOptions(TqmDataSetOptions aValue);
    bool WriteOnly() const { return dsInternalWriteOnly; }
    // "<version / 10000> <build>".
    std::u16string Version() const;
    uint32_t FilterTimeout() const { return dsFilterTimeout; }
    void SetFilterTimeout(uint32_t aValue);
    TqmServerFilterTimeoutEvent OnServerFilterTimeout;

    // ---- Records, bookmarks, counts
    bool BookmarkValid(const TBookmark& aBookmark) override;
    int CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2) override;
    // The current record's key; Null without a current record.
    virtual Variant KeyAsVariant();
    // Reads the current record into aBuffer (no lock); False without one.
    bool GetCurrentRecord(uint8_t* aBuffer);
    bool IsSequenced() override;
    // Moves to aDataSet's record (same session, else 10020).
    void GotoCurrent(TqmDataset* aDataSet);
    TqmAbstractTaskInfo* RecordCountAsync();
    // Open.
    virtual bool Exists() { return Active(); }

    // ---- Editing and locks
    void Post() override;
    // Posts and stays in edit mode on the record, keeping its lock.
    virtual void PostAndEdit();
    void LockTable(TqmLockType aLockType);
    void UnlockTable(TqmLockType aLockType);
    void UnlockTableAll();
    TqmLockPresent IsTableLocked(TqmLockType aLockType);
    TqmLockPresent IsRecordLocked();

    // ---- Field data and BLOBs
    bool GetFieldData(TField* aField, void* aBuffer) override;
    using TDataSet::GetFieldData;
    // The text of a single-byte string field as GetData gives it with transliteration off, in place in
    // the record, up to its first NUL (empty for a null value); false when only GetData can tell.
    bool UntranslatedFieldText(const TField& aField, std::string_view& aText)
    {
        bool null = false;
        size_t units = 0;
        if (const uint8_t* bytes = InPlaceFieldBytes(aField.FieldNo(), TInPlaceKind::Text, null, units))
        {
            const char* text = reinterpret_cast<const char*>(bytes);
            aText = null ? std::string_view() : std::string_view(text, strnlen(text, units));
            return true;
        }
        return MappedFieldText(aField, aText);
    }
    void SetFieldData(TField* aField, const void* aBuffer) override;
    using TDataSet::SetFieldData;
    TStream* CreateBlobStream(TField* aField, TBlobStreamMode aMode) override;
    void CloseBlob(TField* aField) override;
    // Links an external file as the field's BLOB; answers the code.
    uint32_t AddFileBlobEx(TField* aField, const std::u16string& aFileName);
    void AddFileBlob(TField* aField, const std::u16string& aFileName);
    TFieldClass GetFieldClass(TFieldType aType) const override;
    void DataEvent(TDataEvent aEvent, intptr_t aInfo) override;

    // ---- What the BLOB streams need (answer result codes)
    // The buffer fields are read from and written to in the current state; nil when none.
    virtual uint8_t* GetActiveRecordBuffer();
    // A null field or the number 0 is no BLOB (0).
    int64_t BlobNumber(const uint8_t* aRecord, const TField& aField) const;
    // Before a BLOB field of the edited record is cleared: the engine learns that the record no longer
    // names the BLOB (the stored record's is marked deleted, one this edit made is freed); else the post
    // finds the engine's pending change without its record and fails.
    void DropPendingBlob(uint8_t* aRecord, TField& aField);
    // 0 makes the field null.
    void SetBlobNumber(uint8_t* aRecord, const TField& aField, int64_t aNumber);
    // A BLOB for the field in aRecord, made when it has none.
    uint32_t PrepareBlobForWrite(uint8_t* aRecord, const TField& aField);
    uint32_t TruncateBlob(uint8_t* aRecord, const TField& aField, uint32_t aLength);
    uint32_t FreeBlob(uint8_t* aRecord, const TField& aField);
    uint8_t* AllocSpareBuffer() { return AllocRecordBuffer(); }
    void FreeSpareBuffer(uint8_t*& aBuffer) { FreeRecordBuffer(aBuffer); }
    void SyncCursorPosition() { UpdateCursorPos(); }
    int32_t IgnoreReadOnly() const { return dsIgnoreReadOnly; }
    // Raises EqmDatabaseError with the code naming aField.
    [[noreturn]] void RaiseFieldError(const TField& aField, uint32_t aErrorCode);
    [[noreturn]] void RaiseFieldError(const TField& aField, std::u16string_view aMessage);

    // ---- Filters, searches and provider support (the engine cursor filters records)
    TqmFilterType FilterType() const { return dsFilterType; }
    void SetFilterType(TqmFilterType aValue);
    bool FilterResync() const { return dsFilterResync; }
    void SetFilterResync(bool aValue) { dsFilterResync = aValue; }
    void SetFiltered(bool aValue) override;
    void SetFilterOptions(TFilterOptions aValue) override;
    void SetOnFilterRecord(const TFilterRecordEvent& aValue) override;
    bool Locate(const std::u16string& aKeyFields, const Variant& aKeyValues,
                TLocateOptions aOptions) override;
    // Reads the record through a spare buffer: the current record stays.
    Variant Lookup(const std::u16string& aKeyFields, const Variant& aKeyValues,
                   const std::u16string& aResultFields) override;
    TLocateOptions LookupOptions;
    void PSStartTransaction();
    void PSEndTransaction(bool aCommit);
    bool PSInTransaction();
    bool PSIsSQLBased() const { return true; }
    bool PSIsSQLSupported() const { return true; }
    std::u16string PSGetQuoteChar() const { return u"\""; }
    void PSReset();
    // The update error of a failure: its message, the failure itself, the previous error's code (0
    // without one) and the failure's code (the client error's, else 1).
    EUpdateError PSGetUpdateException(std::exception_ptr aError, const EUpdateError* aPrevious);

    // ---- Block reading: records read forward in batches of BlockReadSize bytes, in place
    void SetBlockReadSize(int aValue) override;
    TqmRecordGetBatchExOptions BlockReadOptions() const { return dsBlockReadOptions; }
    void SetBlockReadOptions(TqmRecordGetBatchExOptions aValue) { dsBlockReadOptions = aValue; }
    TBookmark GetBookmark() override;
    // The block-read stream (the current entry's length word at its position); nil when none.
    TqmMemoryStream* BlockReadStream() const { return dsBlockReadStream.get(); }

    // ---- Batch appending: posted records collected and inserted with one engine call
    // Opens a (nested) batch; records are inserted when the batch passes aCutoffSize bytes.
    void BeginBatchAppend(int32_t aCutoffSize);
    void BatchPost();
    // A failing insert keeps the records for another try.
    void FlushBatchAppend();
    void EndBatchAppend();
    // Drops the records posted since the innermost BeginBatchAppend.
    void CancelBatchAppend();
    bool InBatchAppend() const { return dsBatchAppend > 0; }
    // The collecting stream of an engine field's BLOB for the record being inserted, made when missing.
    TqmMemoryStream& BatchAppendBlob(int32_t aFieldIndex);
    // The BLOB of a field of the current block-read entry (its length word, then the bytes); nil when
    // the field has none. An address outside the entry raises 10030 naming the field.
    const uint8_t* BlockReadBlob(const TField& aField);

    // ---- Whole-table operations
    void CopyRecords(TqmDataset* aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize);
    void CopyRecordsEx(TqmDataset* aSrcTable, bool aCopyBLOBs, int32_t aMaxTransSize, bool aCheckValFields);
    // Deletes every record the cursor shows.
    void DeleteRecords();
    void GetStreamList(TStrings& aStreams);
    void WriteStream(const std::u16string& aName, TStream& aStream);
    void ReadStream(const std::u16string& aName, TStream& aStream);
    uint32_t ReadStreamEx(const std::u16string& aName, TStream& aStream);
    void DeleteStream(const std::u16string& aName);
    uint32_t GetAutoIncValue();
    void SetAutoIncValue(uint32_t aValue);

    // ---- The client error naming the dataset
    void CheckEngineResult(uint32_t aErrorCode);
    [[noreturn]] void RaiseCode(uint32_t aErrorCode);
    [[noreturn]] void RaiseMsg(std::u16string_view aMessage);
    [[noreturn]] void RaiseMsgFmt(std::u16string_view aMessage, std::initializer_list<FormatArg> aArgs);
    [[noreturn]] void RaiseCodeMsg(uint32_t aErrorCode, std::u16string_view aMessage);

  protected:
    friend class TqmCursor;
    friend class TqmBaseBlobStream;

    // ---- For descendants
    // A default database takes the cursor component while the dataset is still a plain dataset, so it
    // does not list it as a table or a query: a descendant's constructor links it again.
    void RelinkToDatabase();
    // Opens the engine cursor: sets dsAbstractCursor (nil: no result set), ds_Dictionary,
    // dsTableDescriptor, dsFieldsDescriptor and dsRecRevField. aInfoQuery: only the field definitions
    // are wanted.
    virtual void OpenEngineCursor(bool aInfoQuery) = 0;
    // Clears the references and frees the engine cursor.
    virtual void ForgetEngineCursor();
    // The cursor component stopped: the dataset closes (unless it is closing itself).
    virtual void ShutdownFromCursor();
    // The cursor component's inactive check: the framework's.
    virtual void CloseRequestFromCursor();
    // The session component is going away: the dataset closes and forgets it and its database.
    virtual void SessionRemoved();
    virtual void AttachDefaultSessionAndDatabase();
    virtual void SetupMappersAndHandlers();
    virtual void FreeMappersAndHandlers();
    // The fields the framework reads in place from a browsed record (see TDataSet::SetInPlaceFields).
    std::vector<TInPlaceField> InPlaceFields() const;
    // UntranslatedFieldText for a field not read in place.
    bool MappedFieldText(const TField& aField, std::string_view& aText);
    virtual int32_t ComputeBookmarkSize();
    virtual void LayoutRecordBuffer();
    virtual void AfterLayout() {}
    virtual void BeforeLayoutChange() {}
    virtual void CollectBlobFields();
    virtual void ConfigureFieldsByMappers();
    // The record read, when the cursor answers them.
    virtual uint32_t ReadNext(uint8_t* aBuffer);
    virtual uint32_t ReadPrior(uint8_t* aBuffer);
    virtual uint32_t ReadCurrent(uint8_t* aBuffer);
    // True when OnServerFilterTimeout asks to give up.
    virtual bool ServerFilterTimeoutCancel();
    virtual void AfterEngineOpen() {}
    // The post worker; aKeepLock leaves the record locked.
    virtual void PostWorker(bool aKeepLock);
    virtual void AdjustFieldDef(TFieldDef& aDef, const TqmFieldDescriptor& aField);

    // ---- The framework's steps
    void OpenCursor(bool aInfoQuery) override;
    void CloseCursor() override;
    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer& aBuffer) override;
    TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) override;
    int StepStraight() override;
    void InternalOpen() override;
    void InternalClose() override;
    bool IsCursorOpen() const override { return dsAbstractCursor != nullptr; }
    void InternalInitFieldDefs() override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalInitRecord(TRecordBuffer aBuffer) override;
    void InternalAddRecord(TRecordBuffer aBuffer, bool aAppend) override;
    void InternalDelete() override;
    void InternalPost() override;
    void InternalEdit() override;
    void InternalCancel() override;
    void InternalGotoBookmark(const TBookmark& aBookmark) override;
    void InternalSetToRecord(TRecordBuffer aBuffer) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) override;
    void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) override;
    void GetBookmarkData(TRecordBuffer aBuffer, TBookmark& aData) override;
    void SetBookmarkData(TRecordBuffer aBuffer, const TBookmark& aData) override;
    bool GetCanModify() const override { return false; }
    int GetRecordCount() override;
    int GetRecNo() override;
    void SetRecNoValue(int aValue) override;
    void ClearCalcFields(TRecordBuffer aBuffer) override;
    void CreateFields() override;
    void BindFields(bool aBinding) override;
    void DoBeforeCancel() override;
    void DoBeforeClose() override;
    void DoBeforeDelete() override;
    void DoBeforeEdit() override;
    void DoBeforeInsert() override;
    void DoBeforePost() override;
    void DoBeforeRefresh() override;
    void DoBeforeScroll() override;
    void DoAfterScroll() override;

    // ---- Filters and searches, for descendants
    // The filter descriptors the dataset hands to the cursor; the caller frees them.
    virtual TqmBaseFilterDescriptor* NewSimpleExpressionFilter(const TqmCANExpr& aExpression,
                                                               int32_t aCodePage);
    virtual TqmBaseFilterDescriptor* NewSqlFilter(const std::u16string& aText);
    virtual void ActivateFilters();
    virtual void DeactivateFilters();
    // A cursor made for Locate and Lookup is no longer right (empty here).
    virtual void LookupStateInvalid() {}
    // Finds the record of the key values: with aPosition the cursor goes to it, else it is read into
    // the spare buffer. Answers 0, or 8709/8710 when there is none; other failures raise.
    virtual uint32_t LocateRecord(const std::u16string& aKeyFields, const Variant& aKeyValues,
                                  TLocateOptions aOptions, bool aPosition);
    bool FindRecord(bool aRestart, bool aGoForward) override;
    void SetFilterTextValue(const std::u16string& aValue) override;
    // Installs the text filter, the callback filter and the time-out of an opened cursor.
    void InstallFilters();
    // A record image read and written through the fields for a scope, in the filter state.
    class TFilterScope
    {
      public:
        TFilterScope(TqmDataset& aDataSet, const uint8_t* aRecord)
            : fDataSet(aDataSet), fSaved(aDataSet.SetTempState(dsFilter))
        {
            aDataSet.dsRecordToFilter = aRecord;
        }
        ~TFilterScope()
        {
            fDataSet.dsRecordToFilter = nullptr;
            fDataSet.RestoreState(fSaved);
        }
        TFilterScope(const TFilterScope&) = delete;
        TFilterScope& operator=(const TFilterScope&) = delete;

      private:
        TqmDataset& fDataSet;
        TDataSetState fSaved;
    };
    // The key buffer's record image in the set-key state (none here).
    virtual uint8_t* KeyRecordBuffer() { return nullptr; }
    // aCall (aFirst) again while it answers the filter time-out, until OnServerFilterTimeout cancels
    // (answered) or the effective timeout has passed (raised).
    template <class F> uint32_t RetryFilterTimeout(F aCall)
    {
        return RetryAfterFilterTimeout(aCall, aCall(true));
    }
    // The same once the first call answered aCode.
    template <class F> uint32_t RetryAfterFilterTimeout(F aCall, uint32_t aCode);

    // ---- Block reading and batch appending, for descendants
    void BlockReadNext() override;
    // Back to the first record of a new block read (in the block-read state).
    void ResetBlockRead();
    // The current entry's record image; nil when there is none.
    uint8_t* BlockReadRecord() const;
    // In the block-read state, or calculating its fields.
    bool BlockReading() const;
    void DoAfterOpen() override;

    // A search that found nothing ends the scroll it began without the after-scroll step.
    void AbandonScroll() { dsInsideScroll = false; }
    // The order flag alone, for a search that runs the other way.
    void SetFlipOrderSilently(bool aValue) { dsFlipOrder = aValue; }
    uint32_t BookmarkBytes() const { return uint32_t(BookmarkSize()); }
    // The next or prior record, read again while a filter times out and the handler lets it.
    uint32_t ReadStep(bool aForward, uint8_t* aBuffer);
    // ReadStep with the record's bookmark, its check value still to be written, into the buffer
    // (aBookmarkResult: the bookmark's result).
    uint32_t ReadStepMarked(bool aForward, uint8_t* aBuffer, uint32_t& aBookmarkResult)
    {
        if (dsInternalWriteOnly) return aForward ? qmdbEof : qmdbBof;
        const uint32_t code = dsAbstractCursor->RecordGetStepUnsealed(
            aForward, qmltNoLock, aBuffer, BookmarkOf(aBuffer), BookmarkBytes(), aBookmarkResult);
        if (code != qmdbFilterTimedOut) [[likely]]
            return code;
        return RetryStepMarked(aForward, aBuffer, aBookmarkResult);
    }
    // The buffer's bookmark bytes as they are; SealedBookmarkOf completes them first, for every use.
    uint8_t* BookmarkOf(uint8_t* aBuffer) const { return aBuffer + dsOffsetBookmark; }
    uint8_t* SealedBookmarkOf(uint8_t* aBuffer);
    // GetRecord(gmNext) reads in a straight line: forward in the index's order, not block reading.
    bool ReadsStraight() const;
    TGetResult ReadNextStraight(TRecordBuffer aBuffer, bool aDoCheck);
    // GetRecord's end after the read: the end of the data, an error, or the record's infos and
    // calculated fields (aMarked: the bookmark came with the step, else it is read now).
    [[gnu::noinline]] TGetResult EndGetRecord(TRecordBuffer aBuffer, uint32_t aCode, uint32_t aBookmarkResult,
                                              bool aMarked, bool aDoCheck);
    // GetRecord in every mode and state (apart from its straight step forward).
    [[gnu::noinline]] TGetResult GetRecordGeneral(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck);
    // ReadStepMarked after its first read timed out in a filter.
    uint32_t RetryStepMarked(bool aForward, uint8_t* aBuffer, uint32_t& aBookmarkResult);
    // "All BLOB streams must be freed before executing this operation" while one is open.
    void CheckNoBlobStreams();
    // The framework's unidirectional error while block reading.
    void CheckNotBlockReading();

    TqmAbstractCursor* dsAbstractCursor = nullptr;
    TqmDataDictionary* ds_Dictionary = nullptr;
    TqmBaseTableDescriptor* dsTableDescriptor = nullptr;
    TqmFieldsDescriptor* dsFieldsDescriptor = nullptr;
    TqmDefaultValueHandler* dsDefaultValueHandler = nullptr;
    TqmValidationsHandler* dsValidationsHandler = nullptr;
    bool dsRecRevField = false;
    bool dsWriteOnly = false;
    bool dsInternalWriteOnly = false;
    TqmDataSetOptions dsOptions;
    TqmDataSetInternalStates dsInternalState;
    bool dsDeactivating = false;
    int32_t dsTimeout = -1;
    TqmCursor* dsCursor = nullptr;
    // The record image the filter state reads (a record judged by OnFilterRecord, a search key).
    const uint8_t* dsRecordToFilter = nullptr;

  private:
    using TMapperPtr = std::unique_ptr<TqmBaseVclFieldMapper, void (*)(TqmBaseVclFieldMapper*)>;
    friend class TqmBlobStream;

    // A new state: the old values of an edit, the batch's BLOBs and the active flags follow it.
    void FollowStateChange();

    bool dsActiveRuntime = false;
    bool dsActiveDesigntime = false;
    TqmBaseSession* dsSession = nullptr;
    std::u16string dsAliasName;
    bool dsFlipOrder = false;
    // Indexed by the 1-based field number.
    TqmDynMapperMethodArray dsMapperQumraToVcl;
    TqmDynMapperMethodArray dsMapperVclToQumra;
    std::vector<int32_t> dsMapperFieldOffset;
    std::vector<TqmBaseVclFieldMapper*> dsMappers;
    std::vector<TMapperPtr> dsMapperList;
    std::vector<TBlobField*> dsBlobFields;
    int32_t dsIgnoreReadOnly = 0;
    uint32_t dsFilterTimeout = 500;
    int32_t dsRecordLength = 0;
    int32_t dsOffsetBookmark = 0;
    int32_t dsOffsetCalcFlds = 0;
    int32_t dsOffsetRecInfos = 0;
    int32_t dsRecordBufferSize = 0;
    int32_t dsRecordBufferCount = 0;
    uint8_t* dsOldValuesBuffer = nullptr;
    TqmBaseBlobStream* dsBlobStreamsHead = nullptr;
    TqmBaseBlobStream* dsBlobStreamsTail = nullptr;
    bool dsInsideScroll = false;
    TqmFilterType dsFilterType = ftSimple;
    bool dsFilterResync = true;
    TqmFilterID dsExprFilter = 0;
    TqmFilterID dsFuncFilter = 0;
    int32_t dsBlockReadSize = 0;
    TqmRecordGetBatchExOptions dsBlockReadOptions = gboBlobs | gboBookmarks;
    std::unique_ptr<TqmMemoryStream> dsBlockReadStream;
    // The last block's stream while a block read starts again: the first block is written into memory
    // already mapped (blocks mostly outgrow what the streams' own spares keep).
    std::unique_ptr<TqmMemoryStream> dsSpareBlockReadStream;
    // The options the current batch was fetched with.
    TqmRecordGetBatchExOptions dsBlockReadBatchOptions = 0;
    int32_t dsBlockReadCount = 0;
    int32_t dsBlockReadPos = 0;
    bool dsBlockReadEof = false;
    int32_t dsBatchAppend = 0;
    int32_t dsBatchAppendCutoff = 0;
    std::vector<std::unique_ptr<TqmMemoryStream>> dsBatchAppendBlobs;
    std::unique_ptr<TqmMemoryStream> dsBatchAppendData;
    std::vector<int64_t> dsBatchAppendStartOffset;
    std::vector<int32_t> dsBatchAppendRecordCount;

    // The text filter for this type, text and options, in place of the old one.
    void RebuildTextFilter(TqmFilterType aType, const std::u16string& aText, TFilterOptions aOptions);
    void InstallCallbackFilter();
    static bool FilterCallback(void* aCookie, const void* aRecord);
    // The common part of the three text filter writers.
    template <class F>
    void ChangeTextFilter(TqmFilterType aType, const std::u16string& aText, TFilterOptions aOptions,
                          F aStore);
    // Checks a fetched batch and reads its header; raises for a malformed one.
    void ReadBatchHeader();
    // The batch stream's record images, to put back when an insert fails.
    std::vector<uint8_t> SaveBatchImages() const;
    void RestoreBatchImages(const std::vector<uint8_t>& aImages);
    void DropBatchAppend();
    // Both datasets browsing, of one session; the copy, then the buffers follow the table.
    void CopyRecordsWith(TqmDataset* aSrcTable, const std::function<uint32_t(TqmAbstractCursor&)>& aCopy);
    void FreeBatchAppendBlobs() { dsBatchAppendBlobs.clear(); }
    // Inserting in a batch, with bytes collected for the engine field.
    bool BatchAppendBlobHasData(int32_t aFieldIndex) const
    {
        return State() == dsInsert && dsBatchAppend > 0 && size_t(aFieldIndex) < dsBatchAppendBlobs.size() &&
               dsBatchAppendBlobs[size_t(aFieldIndex)] && dsBatchAppendBlobs[size_t(aFieldIndex)]->Size() > 0;
    }
};

template <class F> uint32_t TqmDataset::RetryAfterFilterTimeout(F aCall, uint32_t aCode)
{
    uint32_t code = aCode;
    if (code != qmdbFilterTimedOut) return code;
    // With a handler its answer alone decides; without one the dataset's timeout bounds the retries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EffectiveTimeout());
    while (code == qmdbFilterTimedOut)
    {
        if (OnServerFilterTimeout)
        {
            if (ServerFilterTimeoutCancel()) return code;
        }
        else if (std::chrono::steady_clock::now() >= deadline)
            RaiseCode(qmdbFilterTimedOut);
        code = aCall(false);
    }
    return code;
}

} // namespace qm
