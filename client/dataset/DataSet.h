#pragma once
// The dataset: a window of record buffers over a cursor, with the state machine (inactive, browse,
// edit, insert and the temporary states), navigation, editing, bookmarks, calculated fields and the
// data events that keep data sources and their links (controls, master/detail) informed.
//
// A descendant supplies the cursor: it allocates record buffers (AllocRecordBuffer), fetches records
// into them (GetRecord), keeps a bookmark and a bookmark flag in each, reads and writes field data in
// the framework's field-buffer formats (GetFieldData, SetFieldData), and carries out the internal
// steps (InternalOpen, InternalPost, ...). The framework decides when: the order of the steps, the
// before/after hooks and the data events around them is fixed here.
//
// Buffers: BufferCount record buffers hold the records the controls show, RecordCountInBuffers of
// them valid, the active one at ActiveRecord; one more buffer after the valid ones (TempBuffer) is
// scratch space for fetches. CurrentRecord is the buffer the cursor is positioned on, -1 when the
// position is unknown (UpdateCursorPos repositions the cursor on the active record).
//
// A dataset belongs to one thread. Create it with qmNew and free it with qmFree: closing needs the
// descendant alive, so it happens in BeforeDestruction.

#include "client/dataset/DbConsts.h"
#include "client/dataset/DbTypes.h"
#include "client/dataset/Field.h"
#include "client/dataset/FieldDefs.h"
#include "foundation/qmllComponent.h"
#include "platform/Stream.h"
#include "platform/Variant.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm
{

class TDataSource;
class TDataLink;

using TDataSetNotifyEvent = std::function<void(TDataSet& aDataSet)>;
using TDataSetErrorEvent =
    std::function<void(TDataSet& aDataSet, EDatabaseError& aError, TDataAction& aAction)>;
using TFilterRecordEvent = std::function<void(TDataSet& aDataSet, bool& aAccept)>;
// Creates a field of one class with its owner.
using TFieldClass = TField* (*)(TComponent* aOwner);

class TDataSet : public TComponent
{
    QM_CLASS(TDataSet)

  public:
    explicit TDataSet(TComponent* aOwner);
    ~TDataSet() override;
    // Closes the dataset, detaches its data sources and frees its default fields.
    void BeforeDestruction() override;

    // ---- Opening and state
    bool Active() const { return fState != dsInactive && fState != dsOpening; }
    virtual void SetActive(bool aValue);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    TDataSetState State() const { return fState; }
    // A field of the record being edited was changed.
    bool Modified() const { return fModified; }
    // The fields were created from the field definitions at open.
    bool DefaultFields() const { return fDefaultFields; }
    // SDataSetClosed when closed.
    void CheckActive() const;
    // An open dataset is closed at design time or while updating; otherwise SDataSetOpen.
    virtual void CheckInactive();
    // SDataSetUnidirectional on a forward-only dataset.
    void CheckBiDirectional() const;
    bool IsUniDirectional() const { return fUniDirectional; }
    void Loaded() override;

    // ---- Navigation
    void First();
    void Last();
    void Next();
    void Prior();
    // Moves up to aDistance records; answers the distance moved.
    int MoveBy(int aDistance);
    bool Bof() const { return fBOF; }
    bool Eof() const { return fEOF; }
    bool IsEmpty() const { return fActiveRecord >= fRecordCount; }
    void Refresh();
    // Rebuilds the buffers around the cursor's record (rmExact: that record must still be there,
    // rmCenter: the active record goes to the middle of the window).
    void Resync(TResyncMode aMode);
    // The cursor's position is unknown from now on.
    void CursorPosChanged() { fCurrentRecord = -1; }
    // Positions the cursor on the active record.
    void UpdateCursorPos();

    // ---- Editing
    void Append();
    void Insert();
    void Edit();
    virtual void Post();
    virtual void Cancel();
    void Delete();
    // Leaves editing: posts a modified record, cancels an unmodified one.
    void CheckBrowseMode();
    // Asks the controls to write their pending edits (SNotEditing outside editing).
    void UpdateRecord();
    bool CanModify() const { return GetCanModify(); }

    // ---- Bookmarks
    // Empty when there is no current record.
    virtual TBookmark GetBookmark();
    // An empty bookmark does nothing.
    virtual void GotoBookmark(const TBookmark& aBookmark);
    virtual bool BookmarkValid(const TBookmark& aBookmark);
    virtual int CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2);
    int BookmarkSize() const { return fBookmarkSize; }

    // ---- Counting
    int RecordCount() { return GetRecordCount(); }
    int RecNo() { return GetRecNo(); }
    void SetRecNo(int aValue) { SetRecNoValue(aValue); }
    virtual bool IsSequenced() { return true; }

    // ---- Fields
    TFields& Fields() { return fFields; }
    const TFields& Fields() const { return fFields; }
    int FieldCount() const { return fFields.Count(); }
    TField* FieldByName(std::u16string_view aName) const { return fFields.FieldByName(aName); }
    TField* FindField(std::u16string_view aName) const { return fFields.FindField(aName); }
    TFieldDefs& FieldDefs() { return *fFieldDefs; }
    // The fields of a ";"-separated name list, in order; SFieldNotFound for an unknown name.
    std::vector<TField*> GetFieldList(std::u16string_view aFieldNames) const;
    // One field's value, or a variant array of the values of several.
    Variant FieldValues(std::u16string_view aFieldNames) const;
    // Field definitions made from the fields (data fields only), in place of the present ones.
    void InitFieldDefsFromFields();
    // A field's value read as the dataset holds it in another state (dsOldValue: the record as it was
    // when editing began); Null for calculated and lookup fields.
    virtual Variant GetStateFieldValue(TDataSetState aState, const TField* aField);
    // The class CreateFields uses for a data type; nil when none.
    virtual TFieldClass GetFieldClass(TFieldType aType) const;
    int CalcFieldsSize() const { return fCalcFieldsSize; }

    // ---- Searching
    virtual bool Locate(const std::u16string& aKeyFields, const Variant& aKeyValues, TLocateOptions aOptions);
    virtual Variant Lookup(const std::u16string& aKeyFields, const Variant& aKeyValues,
                           const std::u16string& aResultFields);
    bool FindFirst() { return FindRecord(true, true); }
    bool FindLast() { return FindRecord(true, false); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    bool Found() const { return fFound; }

    // ---- Filters
    const std::u16string& Filter() const { return fFilterText; }
    void SetFilter(const std::u16string& aValue) { SetFilterText(aValue); }
    bool Filtered() const { return fFiltered; }
    virtual void SetFiltered(bool aValue) { fFiltered = aValue; }
    TFilterOptions FilterOptions() const { return fFilterOptions; }
    virtual void SetFilterOptions(TFilterOptions aValue) { fFilterOptions = aValue; }
    const TFilterRecordEvent& OnFilterRecord() const { return fOnFilterRecord; }
    virtual void SetOnFilterRecord(const TFilterRecordEvent& aValue) { fOnFilterRecord = aValue; }

    // ---- Controls and links
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return fDisableCount != 0; }
    // True when aDataSource is this dataset's or feeds it through a chain of master sources.
    bool IsLinkedTo(TDataSource* aDataSource) const;
    // The master source of a detail dataset; nil for others.
    virtual TDataSource* GetDataSource() const { return nullptr; }
    // A browsing step sends its check and scroll events only while data sources are attached: without
    // them no one hears those.
    virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo);

    // ---- BLOBs
    // A stream over a BLOB field of the active record; the caller frees it.
    virtual TStream* CreateBlobStream(TField* aField, TBlobStreamMode aMode);
    // Releases what a modified BLOB field holds in the active buffer when editing ends.
    virtual void CloseBlob(TField* aField) { (void)aField; }

    // ---- Block reading: records are read forward in blocks while the size is positive.
    int BlockReadSize() const { return fBlockReadSize; }
    virtual void SetBlockReadSize(int aValue);

    // ---- Field data in the framework's field-buffer formats. The array forms size or read the
    // array; the pointer forms copy DataSize bytes.
    virtual bool GetFieldData(TField* aField, void* aBuffer);
    virtual bool GetFieldData(TField* aField, std::vector<uint8_t>& aBuffer);

    // ---- Fields read in place. A descendant whose record buffer holds a field's value as its field
    // buffer would (Bytes), or as a text ended by a NUL or its size (Text), lists the field's place
    // (SetInPlaceFields); a read of a browsed record then takes the value there, without GetFieldData.
    enum class TInPlaceKind : uint8_t
    {
        None,
        Bytes,
        Text
    };
    struct TInPlaceField
    {
        uint32_t Offset = 0;
        uint32_t NullByte = 0; // the byte and bit of the record's null flag for the field
        uint32_t Size = 0;     // the bytes copied (Bytes), the most bytes of the text (Text)
        uint8_t NullMask = 0;
        TInPlaceKind Kind = TInPlaceKind::None;
    };
    // Field aFieldNo's bytes in the active record while browsing, when it is listed as aKind; nullptr
    // otherwise (then GetFieldData answers). aNull tells whether the record holds no value there.
    const uint8_t* InPlaceFieldBytes(int aFieldNo, TInPlaceKind aKind, bool& aNull, size_t& aSize) const
    {
        if (fState != dsBrowse || size_t(aFieldNo) >= fInPlaceFields.size() || fActiveRecord >= fRecordCount)
            return nullptr;
        const TInPlaceField& field = fInPlaceFields[size_t(aFieldNo)];
        if (field.Kind != aKind) return nullptr;
        const uint8_t* record = fBuffers[size_t(fActiveRecord)];
        aNull = (record[field.NullByte] & field.NullMask) != 0;
        aSize = field.Size;
        return record + field.Offset;
    }
    virtual void SetFieldData(TField* aField, const void* aBuffer);
    virtual void SetFieldData(TField* aField, const std::vector<uint8_t>& aBuffer);

    // ---- Buffers, for descendants and data links
    int BufferCount() const { return fBufferCount; }
    int ActiveRecord() const { return fActiveRecord; }
    int CurrentRecord() const { return fCurrentRecord; }
    int RecordCountInBuffers() const { return fRecordCount; }
    TRecordBuffer Buffers(int aIndex) const { return fBuffers.at(size_t(aIndex)); }
    TRecordBuffer ActiveBuffer() const
    {
        return fBuffers.empty() ? nullptr : fBuffers[size_t(fActiveRecord)];
    }
    TRecordBuffer TempBuffer() const { return fBuffers.empty() ? nullptr : fBuffers[size_t(fRecordCount)]; }
    TRecordBuffer CalcBuffer() const { return fCalcBuffer; }
    // Makes another buffer of the window active (data links of grids); 0 .. RecordCountInBuffers-1.
    void SetActiveRecord(int aIndex);

    // ---- Events
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnNewRecord, OnCalcFields;
    TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

  protected:
    // ---- The cursor, supplied by descendants
    virtual TRecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(TRecordBuffer& aBuffer) = 0;
    // Fetches the current, next or prior record into aBuffer; with aDoCheck a failure raises.
    virtual TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual bool IsCursorOpen() const = 0;
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalFirst() = 0;
    virtual void InternalLast() = 0;
    virtual void InternalInitRecord(TRecordBuffer aBuffer) = 0;
    virtual void InternalAddRecord(TRecordBuffer aBuffer, bool aAppend) = 0;
    virtual void InternalDelete() = 0;
    // Checks the required fields; descendants write the record after it.
    virtual void InternalPost();
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    virtual void InternalCancel() {}
    virtual void InternalRefresh() {}
    virtual void InternalGotoBookmark(const TBookmark& aBookmark) = 0;
    virtual void InternalSetToRecord(TRecordBuffer aBuffer) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) = 0;
    virtual void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) = 0;
    virtual void GetBookmarkData(TRecordBuffer aBuffer, TBookmark& aData) = 0;
    virtual void SetBookmarkData(TRecordBuffer aBuffer, const TBookmark& aData) = 0;
    virtual bool GetCanModify() const { return true; }
    virtual int GetRecordCount() { return -1; }
    virtual int GetRecNo() { return -1; }
    virtual void SetRecNoValue(int aValue) { (void)aValue; }
    virtual void ClearCalcFields(TRecordBuffer aBuffer) { (void)aBuffer; }
    // Runs OnCalcFields for the buffer (CalcBuffer is aBuffer meanwhile).
    virtual void CalculateFields(TRecordBuffer aBuffer);
    virtual bool FindRecord(bool aRestart, bool aGoForward);
    // The step Next takes while block reading; moves one record by default.
    virtual void BlockReadNext() { MoveBy(1); }
    virtual void UpdateIndexDefs() {}
    // Opens the cursor; aInfoQuery asks only for the field definitions.
    virtual void OpenCursor(bool aInfoQuery);
    virtual void CloseCursor();
    // The field definitions from the open cursor, or from a cursor opened for the moment.
    virtual void InitFieldDefs();
    virtual void CreateFields();
    virtual void DestroyFields();
    // Gives data fields their column number and calculated fields their slot, checks the types.
    virtual void BindFields(bool aBinding);
    virtual void SetBufferCount(int aValue);
    void SetUniDirectional(bool aValue) { fUniDirectional = aValue; }
    virtual void InitRecord(TRecordBuffer aBuffer);

    // The steps around operations; descendants may add checks.
    virtual void DoBeforeOpen() { Fire(BeforeOpen); }
    virtual void DoAfterOpen() { Fire(AfterOpen); }
    virtual void DoBeforeClose() { Fire(BeforeClose); }
    virtual void DoAfterClose() { Fire(AfterClose); }
    virtual void DoBeforeInsert() { Fire(BeforeInsert); }
    virtual void DoAfterInsert() { Fire(AfterInsert); }
    virtual void DoBeforeEdit() { Fire(BeforeEdit); }
    virtual void DoAfterEdit() { Fire(AfterEdit); }
    virtual void DoBeforePost() { Fire(BeforePost); }
    virtual void DoAfterPost() { Fire(AfterPost); }
    virtual void DoBeforeCancel() { Fire(BeforeCancel); }
    virtual void DoAfterCancel() { Fire(AfterCancel); }
    virtual void DoBeforeDelete() { Fire(BeforeDelete); }
    virtual void DoAfterDelete() { Fire(AfterDelete); }
    virtual void DoBeforeScroll() { Fire(BeforeScroll); }
    virtual void DoAfterScroll() { Fire(AfterScroll); }
    virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
    virtual void DoAfterRefresh() { Fire(AfterRefresh); }
    virtual void DoOnNewRecord() { Fire(OnNewRecord); }

    // That step (StepsStraight), with GetRecord; a descendant may read the record in line. Answers the
    // distance moved; at the end the window's record stays and Eof is set.
    virtual int StepStraight();
    // For a StepStraight of its own: the spare buffer, and the two ways the step ends.
    TRecordBuffer StraightSpare() const { return fBuffers[1]; }
    void StraightStepped() { std::swap(fBuffers[0], fBuffers[1]); }
    void StraightEnded()
    {
        CursorPosChanged();
        fEOF = true;
    }
    // The record fetches of the window.
    bool GetNextRecord();
    bool GetPriorRecord();
    int GetNextRecords();
    int GetPriorRecords();
    void ClearBuffers();
    void ActivateBuffers();
    void MoveBuffer(int aCurIndex, int aNewIndex)
    {
        // Neighbours (a one-record window's step) trade places.
        if (aCurIndex - aNewIndex == 1 || aNewIndex - aCurIndex == 1)
            std::swap(fBuffers[size_t(aCurIndex)], fBuffers[size_t(aNewIndex)]);
        else if (aCurIndex != aNewIndex)
            ShiftBuffer(aCurIndex, aNewIndex);
    }
    // MoveBuffer past other buffers: those between shift by one.
    void ShiftBuffer(int aCurIndex, int aNewIndex);
    void SetCurrentRecord(int aIndex);
    // MoveBy after the before-scroll step.
    int MoveByScrolling(int aDistance);
    // A one-record window with no one attached, in the browse state, where the cursor stands: its step
    // forward reads the next record into the spare buffer and the two trade places, GetNextRecord's
    // outcome without its bookkeeping.
    bool StepsStraight() const;
    // The calculated fields of a buffer, in the calculating state.
    void GetCalcFields(TRecordBuffer aBuffer)
    {
        if (fCalcFieldsSize != 0 || fInternalCalcFields) RunCalcFields(aBuffer);
    }
    void FreeFieldBuffers();

    void SetState(TDataSetState aValue);
    // A state for the moment: controls hear nothing until RestoreState.
    TDataSetState SetTempState(TDataSetState aValue);
    void RestoreState(TDataSetState aValue);
    void SetModified(bool aValue) { fModified = aValue; }
    // The beginning and end of data flags (block reading sets them itself).
    void SetBof(bool aValue) { fBOF = aValue; }
    void SetEof(bool aValue) { fEOF = aValue; }
    void SetFound(bool aValue) { fFound = aValue; }
    void SetBookmarkSize(int aValue) { fBookmarkSize = aValue; }
    // By field number (slot 0 unused); empty: every field goes through GetFieldData.
    void SetInPlaceFields(std::vector<TInPlaceField> aFields) { fInPlaceFields = std::move(aFields); }
    void SetFilterText(const std::u16string& aValue);
    virtual void SetFilterTextValue(const std::u16string& aValue) { fFilterText = aValue; }
    // Runs aOperation with the cursor on the active record; an EDatabaseError goes to the handler,
    // which fails (re-raise), aborts (EAbort) or retries.
    void CheckOperation(const std::function<void()>& aOperation, const TDataSetErrorEvent& aErrorEvent);
    // The open that Open runs once the cursor is open.
    void OpenCursorComplete();
    void DoInternalOpen();
    void UpdateBufferCount();

  private:
    friend class TDataSource;
    friend class TDataLink;
    friend class TFieldDefs;
    friend class TIndexDefs;
    friend class TField;

    void Fire(const TDataSetNotifyEvent& aEvent)
    {
        if (aEvent) aEvent(*this);
    }
    void RunCalcFields(TRecordBuffer aBuffer);
    void BeginInsertAppend();
    void EndInsertAppend();
    void UpdateCalcFields();
    void AddDataSource(TDataSource* aDataSource);
    void RemoveDataSource(TDataSource* aDataSource);
    // Shifts the window positions of the active data links.
    void AdjustFirstRecords(int aDelta);

    TFields fFields;
    std::unique_ptr<TFieldDefs> fFieldDefs;
    std::vector<TDataSource*> fDataSources;
    std::vector<TRecordBuffer> fBuffers;
    std::vector<TInPlaceField> fInPlaceFields;
    TRecordBuffer fCalcBuffer = nullptr;
    std::u16string fFilterText;
    TFilterRecordEvent fOnFilterRecord;
    TFilterOptions fFilterOptions;
    TDataSetState fState = dsInactive;
    TDataSetState fDisableState = dsInactive;
    TDataEvent fEnableEvent = deDataSetChange;
    int fBufferCount = 0;
    int fRecordCount = 0;
    int fActiveRecord = 0;
    int fCurrentRecord = -1;
    int fBookmarkSize = 0;
    int fCalcFieldsSize = 0;
    int fDisableCount = 0;
    int fBlockReadSize = 0;
    bool fBOF = true;
    bool fEOF = true;
    bool fModified = false;
    bool fFound = false;
    bool fFiltered = false;
    bool fDefaultFields = false;
    bool fInternalOpenComplete = false;
    bool fInternalCalcFields = false;
    bool fUniDirectional = false;
    bool fStreamedActive = false;
};

} // namespace qm
