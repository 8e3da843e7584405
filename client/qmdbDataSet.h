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
//   dsOffsetRecInfos             5                   a 32-bit word (0), then the bookmark flag
//
// The layout is computed when the dataset opens and when its index changes; laying out again while
// buffers are taken is an internal error.
//
// Errors: every failing engine call raises EqmDatabaseError naming the dataset (BLOB operations name
// the field); not-found answers (8709, 8710) and the ends of data (8705, 8706) are answers.
//
// A dataset belongs to the UI thread; every engine call is a synchronous call into the engine.

#include "client/dataset/DataSet.h"
#include "client/qmdbConversion.h"
#include "client/qmdbResultCodes.h"
#include "server/qmsdServerEngine.h"

#include <cstdint>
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

    uint32_t BookmarkBytes() const { return uint32_t(BookmarkSize()); }
    // The next or prior record, read again while a filter times out and the handler lets it.
    uint32_t ReadStep(bool aForward, uint8_t* aBuffer);
    uint8_t* BookmarkOf(uint8_t* aBuffer) const { return aBuffer + dsOffsetBookmark; }
    // "All BLOB streams must be freed before executing this operation" while one is open.
    void CheckNoBlobStreams();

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

  private:
    using TMapperPtr = std::unique_ptr<TqmBaseVclFieldMapper, void (*)(TqmBaseVclFieldMapper*)>;
    friend class TqmBlobStream;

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
};

} // namespace qm
