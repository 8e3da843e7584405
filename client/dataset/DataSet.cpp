/*
 * A sliding window of record buffers is kept over a cursor that is driven through GetRecord and
 * the Internal methods. fActiveRecord is the window row the fields work on, fCurrentRecord the row
 * the cursor stands on, or -1 when that is unknown, and one scratch buffer behind the window
 * receives each fetched record before it is rotated into place. Navigation, editing and bookmarks
 * move the cursor first and then refill the window, often through Resync. fState decides which
 * operations are allowed, and DataEvent carries changes to the attached data sources.
 */
#include "client/dataset/DataSet.h"

#include "client/dataset/BlobFields.h"
#include "client/dataset/DataSource.h"
#include "client/dataset/FieldClasses.h"

#include <algorithm>
#include <array>

namespace qm
{

QM_CLASS_INFO(TDataSet, TComponent)

namespace
{

// One plain function per field class, so that its address can stand in the constant table below.
template <class F> TField* MakeField(TComponent* aOwner)
{
    return qmNew<F>(aOwner);
}

// The framework's field class of each type; nil where the framework has none.
constexpr std::array<TFieldClass, FieldTypeCount> cDefaultFieldClasses = []
{
    std::array<TFieldClass, FieldTypeCount> t{};
    t[ftString] = MakeField<TStringField>;
    t[ftFixedChar] = MakeField<TStringField>;
    t[ftSmallint] = MakeField<TSmallintField>;
    t[ftInteger] = MakeField<TIntegerField>;
    t[ftWord] = MakeField<TWordField>;
    t[ftBoolean] = MakeField<TBooleanField>;
    t[ftFloat] = MakeField<TFloatField>;
    t[ftCurrency] = MakeField<TCurrencyField>;
    t[ftBCD] = MakeField<TBCDField>;
    t[ftDate] = MakeField<TDateField>;
    t[ftTime] = MakeField<TTimeField>;
    t[ftDateTime] = MakeField<TDateTimeField>;
    t[ftBytes] = MakeField<TBytesField>;
    t[ftVarBytes] = MakeField<TVarBytesField>;
    t[ftAutoInc] = MakeField<TAutoIncField>;
    t[ftBlob] = MakeField<TBlobField>;
    t[ftMemo] = MakeField<TMemoField>;
    t[ftGraphic] = MakeField<TGraphicField>;
    t[ftFmtMemo] = MakeField<TBlobField>;
    t[ftParadoxOle] = MakeField<TBlobField>;
    t[ftDBaseOle] = MakeField<TBlobField>;
    t[ftTypedBinary] = MakeField<TBlobField>;
    t[ftWideString] = MakeField<TWideStringField>;
    t[ftFixedWideChar] = MakeField<TWideStringField>;
    t[ftLargeint] = MakeField<TLargeintField>;
    t[ftVariant] = MakeField<TVariantField>;
    t[ftGuid] = MakeField<TGuidField>;
    t[ftFMTBcd] = MakeField<TFMTBCDField>;
    t[ftWideMemo] = MakeField<TWideMemoField>;
    t[ftLongWord] = MakeField<TLongWordField>;
    t[ftShortint] = MakeField<TShortintField>;
    t[ftByte] = MakeField<TByteField>;
    t[ftExtended] = MakeField<TExtendedField>;
    return t;
}();

// Sets a state for the moment, without telling anyone, and puts the old one back.
class TStateRestorer
{
  public:
    // fSaved is copied before the body overwrites aState. The destructor puts it back also when an
    // exception leaves the scope, and fModified is not touched as it would be by SetState.
    TStateRestorer(TDataSetState& aState, TDataSetState aValue) : fState(aState), fSaved(aState)
    {
        aState = aValue;
    }
    ~TStateRestorer() { fState = fSaved; }
    TStateRestorer(const TStateRestorer&) = delete;
    TStateRestorer& operator=(const TStateRestorer&) = delete;

  private:
    TDataSetState& fState;
    TDataSetState fSaved;
};

// A definition type a persistent field of another type may still read.
bool CompatibleTypes(TFieldType aField, TFieldType aDef)
{
    // An ftString field may read an ftFixedChar column, but not an ftWideString one, and an
    // ftInteger field does not accept ftSmallint.
    constexpr TFieldTypes singleByteText{ftString, ftFixedChar};
    constexpr TFieldTypes wideText{ftWideString, ftFixedWideChar};
    return aField == aDef || (singleByteText.Contains(aField) && singleByteText.Contains(aDef)) ||
           (wideText.Contains(aField) && wideText.Contains(aDef));
}

} // namespace

TDataSet::TDataSet(TComponent* aOwner)
    : TComponent(aOwner), fFields(this), fFieldDefs(std::make_unique<TFieldDefs>(this))
{
}

TDataSet::~TDataSet()
{
    // Fields the dataset does not own leave it; its own were freed with its owned components.
    for (TField* field : std::vector<TField*>(fFields.begin(), fFields.end()))
        field->fDataSet = nullptr;
}

void TDataSet::BeforeDestruction()
{
    // The close has to run here and not in the destructor, where virtual calls would no longer
    // reach a derived class. The loop below ends because a source given a null dataset leaves
    // fDataSources.
    TComponent::BeforeDestruction();
    SetActive(false);
    while (!fDataSources.empty())
        fDataSources.back()->SetDataSet(nullptr);
    DestroyFields();
}

void TDataSet::Loaded()
{
    TComponent::Loaded();
    if (fStreamedActive) SetActive(true);
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing

void TDataSet::SetActive(bool aValue)
{
    if (IsLoading())
    {
        // While properties are still being streamed in, the wish to open is noted and Loaded
        // carries it out once they are complete.
        fStreamedActive = aValue;
        return;
    }
    if (Active() == aValue) return;
    if (aValue)
    {
        DoBeforeOpen();
        try
        {
            OpenCursor(false);
        }
        catch (...)
        {
            // After a failure fInternalOpenComplete is still false, so this call takes the closing
            // branch before the exception goes on. In state dsOpening the completion is not run
            // from here.
            if (fState != dsOpening) OpenCursorComplete();
            throw;
        }
        if (fState != dsOpening) OpenCursorComplete();
    }
    else
    {
        if (!IsDestroying()) DoBeforeClose();
        // The state changes before the cursor closes, so data sources hear of it while the buffers
        // still exist, and CheckActive already refuses work that a handler might start.
        SetState(dsInactive);
        CloseCursor();
        if (!IsDestroying()) DoAfterClose();
    }
}

void TDataSet::OpenCursor(bool aInfoQuery)
{
    // An info query reads the field definitions alone; no buffers are allocated and
    // fInternalOpenComplete stays as it was.
    if (aInfoQuery)
        InternalInitFieldDefs();
    else if (fState != dsOpening)
        DoInternalOpen();
}

void TDataSet::DoInternalOpen()
{
    // This must be taken before InternalOpen, where fields may be created; afterwards the count
    // would no longer tell whether persistent fields were there.
    fDefaultFields = FieldCount() == 0;
    InternalOpen();
    // UpdateBufferCount returns at once without this flag. With it, the call allocates the buffers
    // and fetches the first records.
    fInternalOpenComplete = true;
    UpdateBufferCount();
    // Set last, because the first successful fetch clears it in ActivateBuffers.
    fBOF = true;
}

void TDataSet::OpenCursorComplete()
{
    // Only after a complete open does the dataset browse; a failed one closes again.
    if (fInternalOpenComplete)
    {
        SetState(dsBrowse);
        DoAfterOpen();
        // An empty dataset has no record to scroll to, so the event is left out.
        if (!IsEmpty()) DoAfterScroll();
    }
    else
    {
        SetState(dsInactive);
        CloseCursor();
    }
}

void TDataSet::CloseCursor()
{
    if (fBlockReadSize > 0) SetBlockReadSize(0);
    // From here on UpdateBufferCount does nothing, so a source that comes or goes cannot bring the
    // buffers back. ClearBuffers then sets the record count to 0, which spares SetBufferCount the
    // shifting of rows, and the buffers are freed before InternalClose ends the cursor.
    fInternalOpenComplete = false;
    FreeFieldBuffers();
    ClearBuffers();
    SetBufferCount(0);
    InternalClose();
}

void TDataSet::InitFieldDefs()
{
    // An open cursor can be asked directly. Otherwise one is opened for information and closed
    // again, whether or not the query succeeds.
    if (IsCursorOpen())
    {
        InternalInitFieldDefs();
        return;
    }
    try
    {
        OpenCursor(true);
    }
    catch (...)
    {
        CloseCursor();
        throw;
    }
    CloseCursor();
}

void TDataSet::CreateFields()
{
    for (int i = 0; i < fFieldDefs->Count(); ++i)
    {
        TFieldDef* def = fFieldDefs->Items(i);
        if (def->DataType() != ftUnknown && !def->Attributes().Contains(faHiddenCol)) def->CreateField(this);
    }
}

// Works on a copy of the list, since freeing a field changes fFields.
void TDataSet::DestroyFields()
{
    // Only the dataset's own fields are destroyed; persistent ones stay in the list.
    for (TField* field : std::vector<TField*>(fFields.begin(), fFields.end()))
        if (field->Owner() == this) qmFree(field);
}

void TDataSet::BindFields(bool aBinding)
{
    // The sums are built anew on each call, so binding twice does not let the calculated area
    // grow.
    fCalcFieldsSize = 0;
    fInternalCalcFields = false;
    for (TField* field : fFields)
    {
        if (aBinding)
        {
            if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup)
            {
                field->fFieldNo = -1;
                // Each calculated or lookup field takes its data size plus one byte: sizes 4 and 8
                // give offsets 0 and 5 and a total of 14.
                field->fOffset = fCalcFieldsSize;
                fCalcFieldsSize += field->DataSize() + 1;
            }
            else
            {
                const int index = fFieldDefs->IndexOf(field->FieldName());
                // A data field without a definition of its name stops the binding here, before
                // Bind is called for it.
                if (index < 0) DatabaseErrorFmt(SFieldNotFound, {field->DisplayName()}, this);
                TFieldDef* def = fFieldDefs->Items(index);
                if (def->InternalCalcField()) fInternalCalcFields = true;
                if (!CompatibleTypes(field->DataType(), def->DataType()))
                    DatabaseErrorFmt(SFieldTypeMismatch,
                                     {field->DisplayName(), FieldTypeDisplayNames[field->DataType()],
                                      FieldTypeDisplayNames[def->DataType()]},
                                     this);
                field->fFieldNo = def->FieldNo();
            }
        }
        field->Bind(aBinding);
    }
}

void TDataSet::CheckActive() const
{
    if (!Active()) DatabaseError(SDataSetClosed, this);
}

// While designing or updating, an open dataset is closed quietly; at other times it is an error.
void TDataSet::CheckInactive()
{
    if (!Active()) return;
    if (IsUpdating() || IsDesigning())
        Close();
    else
        DatabaseError(SDataSetOpen, this);
}

void TDataSet::CheckBiDirectional() const
{
    if (fUniDirectional) DatabaseError(SDataSetUnidirectional, this);
}

// ---------------------------------------------------------------------------------------------------
// State and events

void TDataSet::SetState(TDataSetState aValue)
{
    // Setting the same state again sends no event and keeps fModified; a real change starts with
    // an unmodified record.
    if (fState == aValue) return;
    fState = aValue;
    fModified = false;
    DataEvent(deUpdateState, 0);
}

// Switches the state without an event and holds back most notifications by raising the disable
// count. Each call needs a matching RestoreState with the value returned here, or controls stay
// disabled.
TDataSetState TDataSet::SetTempState(TDataSetState aValue)
{
    const TDataSetState saved = fState;
    fState = aValue;
    ++fDisableCount;
    fModified = false;
    return saved;
}

void TDataSet::RestoreState(TDataSetState aValue)
{
    fState = aValue;
    --fDisableCount;
    fModified = false;
}

void TDataSet::DisableControls()
{
    // The outermost call alone records the state; nested ones just count, so EnableControls can
    // compare with the state from before the first call.
    if (fDisableCount == 0)
    {
        fDisableState = fState;
        fEnableEvent = deDataSetChange;
    }
    ++fDisableCount;
}

void TDataSet::EnableControls()
{
    // A surplus call is ignored, and the count never drops below zero. When the last level ends,
    // sources get one event for what happened meanwhile: a dataset change, or a layout change if
    // one was seen. A dataset closed before or now gets no such event.
    if (fDisableCount == 0) return;
    if (--fDisableCount > 0) return;
    if (fDisableState != fState) DataEvent(deUpdateState, 0);
    if (fDisableState != dsInactive && fState != dsInactive) DataEvent(fEnableEvent, 0);
}

// Central point for changes. The dataset first updates its own flags and calculated values, then
// tells its sources, and last lets a changed field run its own Change, so that handlers there find
// the sources informed.
void TDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
    // Without data sources only these events change the dataset itself (a scan's scroll events end
    // here).
    if (fDataSources.empty() && aEvent != deFieldChange && aEvent != dePropertyChange &&
        aEvent != deLayoutChange)
        return;
    bool notify = !ControlsDisabled();
    switch (aEvent)
    {
    case deFieldChange:
    {
        const TField* field = reinterpret_cast<const TField*>(aInfo);
        // Changes to calculated or lookup fields do not mark the record as modified, so they alone
        // do not cause a post.
        if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) SetModified(true);
        UpdateCalcFields();
        break;
    }
    case dePropertyChange:
        fFieldDefs->SetUpdated(false);
        break;
    case deUpdateState:
        // Data sources follow the state also while controls are disabled.
        notify = true;
        break;
    case deLayoutChange:
        if (ControlsDisabled()) fEnableEvent = deLayoutChange;
        break;
    default:
        break;
    }
    if (notify && !fDataSources.empty())
    {
        // A source may attach or detach others while it handles the event, which would invalidate
        // iterators of the live list.
        const std::vector<TDataSource*> sources = fDataSources;
        for (TDataSource* source : sources)
            source->DataEvent(aEvent, aInfo);
    }
    if (aEvent == deFieldChange) reinterpret_cast<TField*>(aInfo)->Change();
}

// The check for dsCalcFields stops a recursion: OnCalcFields assigns fields, each assignment may
// send deFieldChange, and that event comes back here.
void TDataSet::UpdateCalcFields()
{
    if (fState != dsSetKey && (fCalcFieldsSize > 0 || fInternalCalcFields) && fState != dsCalcFields)
        GetCalcFields(ActiveBuffer());
}

void TDataSet::RunCalcFields(TRecordBuffer aBuffer)
{
    const TStateRestorer restore(fState, dsCalcFields);
    CalculateFields(aBuffer);
}

// Clearing first keeps a field that the handler skips from showing the value of the record which
// used this buffer before. Unidirectional datasets do without the clearing.
void TDataSet::CalculateFields(TRecordBuffer aBuffer)
{
    fCalcBuffer = aBuffer;
    if (!fUniDirectional) ClearCalcFields(aBuffer);
    Fire(OnCalcFields);
}

// The links of a new source may show more rows than the window holds, so the size is worked out
// again.
void TDataSet::AddDataSource(TDataSource* aDataSource)
{
    fDataSources.push_back(aDataSource);
    UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* aDataSource)
{
    fDataSources.erase(std::remove(fDataSources.begin(), fDataSources.end(), aDataSource),
                       fDataSources.end());
    UpdateBufferCount();
}

// Climbs from the source to its dataset, on to the source that dataset depends on, and so forth.
// True means that linking this dataset to aDataSource would close a circle.
bool TDataSet::IsLinkedTo(TDataSource* aDataSource) const
{
    for (TDataSource* source = aDataSource; source;)
    {
        TDataSet* dataSet = source->DataSet();
        if (!dataSet) break;
        if (dataSet == this) return true;
        source = dataSet->GetDataSource();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Buffers

void TDataSet::UpdateBufferCount()
{
    // The window is as large as the neediest link asks: links wanting 1, 10 and 25 rows give 25,
    // and no links give 1.
    if (!fInternalOpenComplete) return;
    int count = 1;
    for (TDataSource* source : fDataSources)
        for (TDataLink* link : source->fDataLinks)
            count = std::max(count, link->BufferCount());
    // Block reading shows one record at a time.
    if (fState == dsBlockRead) count = 1;
    SetBufferCount(count);
}

// Links remember which window row they show first, so they must move along when rows are shifted
// inside the window.
void TDataSet::AdjustFirstRecords(int aDelta)
{
    if (aDelta == 0) return;
    for (TDataSource* source : fDataSources)
        for (TDataLink* link : source->fDataLinks)
            if (link->Active()) link->fFirstRecord += aDelta;
}

// Shrinking from 10 full rows to 4 with row 7 active gives a delta of 4: four rows are rotated out
// at the front, the active row becomes 3, the record count min(6, 4) = 4, and links move back by
// 4. A cursor row that falls outside the new window becomes -1.
void TDataSet::SetBufferCount(int aValue)
{
    if (aValue == fBufferCount) return;
    if (aValue < fBufferCount && fRecordCount > 0)
    {
        // Keep the active record inside the smaller window.
        const int delta = std::max(fActiveRecord - (aValue - 1), 0);
        for (int i = 0; i < delta; ++i)
            MoveBuffer(0, fRecordCount);
        fActiveRecord -= delta;
        if (fCurrentRecord >= 0) fCurrentRecord = fCurrentRecord >= delta ? fCurrentRecord - delta : -1;
        fRecordCount = std::min(fRecordCount - delta, aValue);
        AdjustFirstRecords(-delta);
    }
    // BufferCount buffers and the scratch buffer after them.
    const size_t wanted = aValue > 0 ? size_t(aValue) + 1 : 0;
    // Surplus buffers must be released before the resize forgets their pointers.
    for (size_t i = wanted; i < fBuffers.size(); ++i)
        FreeRecordBuffer(fBuffers[i]);
    const size_t kept = std::min(fBuffers.size(), wanted);
    fBuffers.resize(wanted);
    // Set before the fetches below, whose loops run until the record count reaches it.
    fBufferCount = aValue;
    for (size_t i = kept; i < wanted; ++i)
        fBuffers[i] = AllocRecordBuffer();
    if (fCurrentRecord >= fBufferCount) fCurrentRecord = -1;
    if (fInternalOpenComplete && fBufferCount > 0)
    {
        // A grown window is filled downwards first and then, if rows are still free, upwards. Rows
        // added on top push the others down, hence the correction of the links.
        GetNextRecords();
        AdjustFirstRecords(GetPriorRecords());
    }
}

void TDataSet::SetActiveRecord(int aIndex)
{
    // Index 0 is accepted for an empty window too; other indexes outside the records are ignored.
    if (aIndex < 0 || aIndex >= std::max(fRecordCount, 1)) return;
    fActiveRecord = aIndex;
}

void TDataSet::ClearBuffers()
{
    // Both end flags set together mean an empty dataset. The buffers themselves stay allocated.
    fRecordCount = 0;
    fActiveRecord = 0;
    fCurrentRecord = -1;
    fBOF = true;
    fEOF = true;
}

void TDataSet::ActivateBuffers()
{
    fRecordCount = 1;
    fActiveRecord = 0;
    fCurrentRecord = 0;
    fBOF = false;
    fEOF = false;
}

// Rotates buffer pointers and copies no record data. With A B C D, moving 0 to 3 gives B C D A,
// and moving 3 to 0 gives D A B C.
void TDataSet::ShiftBuffer(int aCurIndex, int aNewIndex)
{
    const TRecordBuffer buffer = fBuffers[size_t(aCurIndex)];
    if (aCurIndex < aNewIndex)
        std::copy(fBuffers.begin() + aCurIndex + 1, fBuffers.begin() + aNewIndex + 1,
                  fBuffers.begin() + aCurIndex);
    else
        std::copy_backward(fBuffers.begin() + aNewIndex, fBuffers.begin() + aCurIndex,
                           fBuffers.begin() + aCurIndex + 1);
    fBuffers[size_t(aNewIndex)] = buffer;
}

// Puts the cursor on the record of a window row, and does nothing if it stands there already. An
// inserted row carries the bookmark of its neighbour or a flag for one of the ends, so it has a
// place for the cursor as well. For a unidirectional dataset just the index is noted.
void TDataSet::SetCurrentRecord(int aIndex)
{
    if (fCurrentRecord == aIndex) return;
    if (!fUniDirectional)
    {
        const TRecordBuffer buffer = fBuffers[size_t(aIndex)];
        switch (GetBookmarkFlag(buffer))
        {
        case bfCurrent:
        case bfInserted:
            InternalSetToRecord(buffer);
            break;
        case bfBOF:
            InternalFirst();
            break;
        case bfEOF:
            InternalLast();
            break;
        }
    }
    fCurrentRecord = aIndex;
}

void TDataSet::UpdateCursorPos()
{
    // An empty window has no row to go to, so the cursor stays where it is.
    if (fRecordCount > 0) SetCurrentRecord(fActiveRecord);
}

bool TDataSet::GetNextRecord()
{
    TGetMode mode = gmNext;
    if (fRecordCount > 0)
    {
        SetCurrentRecord(fRecordCount - 1);
        // The cursor already stands on the record being inserted.
        if (fState == dsInsert && fCurrentRecord == fActiveRecord &&
            GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
            mode = gmCurrent;
    }
    // The slot at fRecordCount lies behind the valid rows, so a failed fetch harms none of them.
    // On success the slot joins the window if there is room. In a full window of three, A B C with
    // D fetched becomes B C D, and A's buffer is the new scratch.
    if (GetRecord(fBuffers[size_t(fRecordCount)], mode, true) != grOK)
    {
        CursorPosChanged();
        return false;
    }
    if (fRecordCount == 0)
        ActivateBuffers();
    else if (fRecordCount < fBufferCount)
        ++fRecordCount;
    else
        MoveBuffer(0, fRecordCount);
    fCurrentRecord = fRecordCount - 1;
    return true;
}

bool TDataSet::GetPriorRecord()
{
    CheckBiDirectional();
    if (fRecordCount > 0) SetCurrentRecord(0);
    if (GetRecord(fBuffers[size_t(fRecordCount)], gmPrior, true) != grOK)
    {
        CursorPosChanged();
        return false;
    }
    if (fRecordCount == 0)
        ActivateBuffers();
    else
    {
        // The fetched record moves from the scratch slot to the front. While the window grows,
        // fActiveRecord rises with it and keeps naming the same record; in a full window the last
        // row drops into the scratch slot and the index stays, so it names the record before.
        MoveBuffer(fRecordCount, 0);
        if (fRecordCount < fBufferCount)
        {
            ++fRecordCount;
            ++fActiveRecord;
        }
    }
    fCurrentRecord = 0;
    return true;
}

int TDataSet::GetNextRecords()
{
    int count = 0;
    while (fRecordCount < fBufferCount && GetNextRecord())
        ++count;
    return count;
}

int TDataSet::GetPriorRecords()
{
    int count = 0;
    // Returning 0 here keeps window filling usable for unidirectional datasets, for which
    // GetPriorRecord would raise an error.
    if (fUniDirectional) return 0;
    while (fRecordCount < fBufferCount && GetPriorRecord())
        ++count;
    return count;
}

// Rebuilds the window around the record under the cursor, so callers must place the cursor first.
// Without rmExact a vanished record is replaced by the next one or else the one before, and if
// neither exists the dataset is empty. With rmExact a missing record is an error.
void TDataSet::Resync(TResyncMode aMode)
{
    if (fUniDirectional) return;
    if (aMode.Contains(rmExact))
    {
        CursorPosChanged();
        if (GetRecord(fBuffers[size_t(fRecordCount)], gmCurrent, true) != grOK)
            DatabaseError(SRecordNotFound, this);
    }
    else if (GetRecord(fBuffers[size_t(fRecordCount)], gmCurrent, false) != grOK &&
             GetRecord(fBuffers[size_t(fRecordCount)], gmNext, false) != grOK &&
             GetRecord(fBuffers[size_t(fRecordCount)], gmPrior, false) != grOK)
    {
        ClearBuffers();
        DataEvent(deDataSetChange, 0);
        return;
    }
    // The number of rows to place above the record: 5 for a window of 11 when centring, otherwise
    // as many as before, so that the record keeps its row on screen.
    int count = aMode.Contains(rmCenter) ? (fBufferCount - 1) / 2 : fActiveRecord;
    // The record just read becomes the sole valid row. Rows above it are fetched up to the count,
    // then rows below, and whatever is still free is filled from above, as happens near the end of
    // the data.
    MoveBuffer(fRecordCount, 0);
    ActivateBuffers();
    try
    {
        while (count > 0 && GetPriorRecord())
            --count;
        GetNextRecords();
        GetPriorRecords();
    }
    catch (...)
    {
        DataEvent(deDataSetChange, 0);
        throw;
    }
    DataEvent(deDataSetChange, 0);
}

// ---------------------------------------------------------------------------------------------------
// Navigation

void TDataSet::First()
{
    // Pending edits are posted or cancelled before the window is dropped, since ClearBuffers
    // forgets the edited row.
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try
    {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    }
    catch (...)
    {
        fBOF = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    // The fetches have cleared fBOF through ActivateBuffers, so it is set again after them.
    fBOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Last()
{
    CheckBiDirectional();
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try
    {
        InternalLast();
        // The last record comes first and its predecessors are put above it. fActiveRecord rises
        // with each, so the last record stays active.
        GetPriorRecord();
        GetPriorRecords();
    }
    catch (...)
    {
        fEOF = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    fEOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Next()
{
    // Block reading has its own step. The shortcut further down skips the browse mode check and
    // the notification of sources, which is possible because the state is dsBrowse and no source
    // is attached.
    if (fBlockReadSize > 0)
        BlockReadNext();
    else if (fState != dsBrowse || !fDataSources.empty())
        MoveBy(1);
    else
    {
        // MoveBy(1) of a scan, which has nothing to post and no one to tell of the scroll.
        DoBeforeScroll();
        if (!fEOF && StepsStraight())
        {
            fBOF = false;
            StepStraight();
            DoAfterScroll();
        }
        else
            MoveByScrolling(1);
    }
}

void TDataSet::Prior()
{
    MoveBy(-1);
}

// Returns the number of records really moved, negative when going back: asking for 5 with 3 left
// gives 3 and sets fEOF.
int TDataSet::MoveBy(int aDistance)
{
    // Browsing with nothing attached there is nothing to post and no one to ask.
    if (fState != dsBrowse || !fDataSources.empty()) CheckBrowseMode();
    DoBeforeScroll();
    return MoveByScrolling(aDistance);
}

// True when the window is a single row with the cursor on it and nobody watches, so a step needs
// no cursor placement and no scroll event.
bool TDataSet::StepsStraight() const
{
    return fBufferCount == 1 && fRecordCount == 1 && fCurrentRecord == 0 && fState == dsBrowse &&
           fDataSources.empty();
}

int TDataSet::StepStraight()
{
    if (GetRecord(StraightSpare(), gmNext, true) == grOK)
    {
        StraightStepped();
        return 1;
    }
    StraightEnded();
    return 0;
}

int TDataSet::MoveByScrolling(int aDistance)
{
    int result = 0;
    // At the end in the wanted direction nothing happens and DoAfterScroll does not run.
    if (!((aDistance > 0 && !fEOF) || (aDistance < 0 && !fBOF))) return 0;
    fBOF = false;
    fEOF = false;
    if (aDistance == 1 && StepsStraight())
    {
        result = StepStraight();
        DoAfterScroll();
        return result;
    }
    // Counts how far rows slid within a full window. With 3 full rows, row 1 active and a distance
    // of 3, the first step just moves to row 2 and the next two fetch, which gives scrollCount -2
    // and result 3.
    int scrollCount = 0;
    try
    {
        while (aDistance > 0)
        {
            if (fActiveRecord < fRecordCount - 1)
                ++fActiveRecord;
            else
            {
                // Must be worked out before the fetch, which may itself fill the last free row.
                const int shift = fRecordCount < fBufferCount ? 0 : 1;
                if (!GetNextRecord())
                {
                    fEOF = true;
                    break;
                }
                scrollCount -= shift;
                // A fuller window moves the active record with the new one.
                if (shift == 0) ++fActiveRecord;
            }
            --aDistance;
            ++result;
        }
        while (aDistance < 0)
        {
            if (fActiveRecord > 0)
                --fActiveRecord;
            else
            {
                const int shift = fRecordCount < fBufferCount ? 0 : 1;
                if (!GetPriorRecord())
                {
                    fBOF = true;
                    break;
                }
                scrollCount += shift;
                // GetPriorRecord moved the active record down with the window; stay on the new one.
                if (shift == 0) --fActiveRecord;
            }
            ++aDistance;
            --result;
        }
    }
    catch (...)
    {
        // The steps made before the failure remain, so sources still have to learn of them.
        if (!fDataSources.empty()) DataEvent(deDataSetScroll, scrollCount);
        throw;
    }
    if (!fDataSources.empty()) DataEvent(deDataSetScroll, scrollCount);
    DoAfterScroll();
    return result;
}

void TDataSet::Refresh()
{
    DoBeforeRefresh();
    CheckBrowseMode();
    // The cursor goes to the active record first, so that Resync rebuilds the window around it
    // after the refresh.
    UpdateCursorPos();
    InternalRefresh();
    Resync({});
    DoAfterRefresh();
}

// ---------------------------------------------------------------------------------------------------
// Editing

void TDataSet::CheckBrowseMode()
{
    // Ends a pending edit before any operation that leaves the record. Sources are asked first,
    // then the state is looked at, as their handlers may have changed it.
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    switch (fState)
    {
    case dsEdit:
    case dsInsert:
        // Lets sources write their pending input into the record. This may set fModified, so the
        // flag is tested afterwards. An untouched insert is cancelled and leaves no record behind.
        UpdateRecord();
        if (fModified)
            Post();
        else
            Cancel();
        break;
    case dsSetKey:
        Post();
        break;
    default:
        break;
    }
}

void TDataSet::UpdateRecord()
{
    if (!dsEditModes.Contains(fState)) DatabaseError(SNotEditing, this);
    DataEvent(deUpdateRecord, 0);
}

// Runs the operation until it succeeds or the handler gives up. Each attempt places the cursor
// again, because a failed one or the handler may have moved it. Without a handler the action stays
// daFail and the error goes to the caller; an action other than daFail or daAbort means another
// try.
void TDataSet::CheckOperation(const std::function<void()>& aOperation, const TDataSetErrorEvent& aErrorEvent)
{
    for (;;)
    {
        try
        {
            UpdateCursorPos();
            aOperation();
            return;
        }
        catch (EDatabaseError& e)
        {
            TDataAction action = daFail;
            if (aErrorEvent) aErrorEvent(*this, e, action);
            if (action == daFail) throw;
            if (action == daAbort) throw EAbort(u"Operation aborted");
        }
    }
}

void TDataSet::Edit()
{
    if (fState == dsEdit || fState == dsInsert) return;
    // There is no record to edit in an empty dataset, so a new one is started.
    if (fRecordCount == 0)
    {
        Insert();
        return;
    }
    CheckBrowseMode();
    if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
    DoBeforeEdit();
    // Runs before SetState, so a refused edit leaves the dataset browsing.
    CheckOperation([this] { InternalEdit(); }, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
}

void TDataSet::BeginInsertAppend()
{
    CheckBrowseMode();
    if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
    DoBeforeInsert();
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend()
{
    // The state must be dsInsert before DoOnNewRecord, whose handlers assign default values to
    // fields.
    SetState(dsInsert);
    try
    {
        DoOnNewRecord();
    }
    catch (...)
    {
        // A failing handler undoes the insert: the window is rebuilt from the cursor, and the new
        // row, which was never stored, disappears.
        UpdateCursorPos();
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        throw;
    }
    // Default values do not count as the user's changes, so CheckBrowseMode cancels a new record
    // that nobody has touched.
    fModified = false;
    DataEvent(deDataSetChange, 0);
    DoAfterInsert();
    DoAfterScroll();
}

void TDataSet::InitRecord(TRecordBuffer aBuffer)
{
    InternalInitRecord(aBuffer);
    ClearCalcFields(aBuffer);
    SetBookmarkFlag(aBuffer, bfInserted);
}

void TDataSet::Insert()
{
    BeginInsertAppend();
    // Taken before the rows shift, while the active row is still the record in front of which the
    // new one goes.
    const TBookmark current = GetBookmark();
    // The scratch buffer moves to the active row and pushes the rest down: A B C with B active
    // becomes A, new, B, C. In a full window the last row falls into the scratch slot.
    MoveBuffer(fRecordCount, fActiveRecord);
    const TRecordBuffer buffer = ActiveBuffer();
    InitRecord(buffer);
    if (fRecordCount == 0)
        SetBookmarkFlag(buffer, bfBOF);
    else
        SetBookmarkData(buffer, current);
    if (fRecordCount < fBufferCount) ++fRecordCount;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append()
{
    BeginInsertAppend();
    ClearBuffers();
    const TRecordBuffer buffer = fBuffers[0];
    InitRecord(buffer);
    // This flag sends the cursor to the end of the data when GetPriorRecords starts, so the rows
    // above are the last existing records and the new one stays at the bottom.
    SetBookmarkFlag(buffer, bfEOF);
    fRecordCount = 1;
    fBOF = false;
    GetPriorRecords();
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::InternalPost()
{
    // Stops at the first required data field without a value, moving the focus there before the
    // error. Read-only fields are passed over because the user could not fill them.
    for (TField* field : fFields)
        if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData && field->IsNull())
        {
            field->FocusControl();
            DatabaseErrorFmt(SFieldRequired, {field->DisplayName()}, this);
        }
}

void TDataSet::FreeFieldBuffers()
{
    for (TField* field : fFields)
        field->FreeBuffers();
}

void TDataSet::Post()
{
    UpdateRecord();
    // UpdateRecord accepts other edit modes such as dsSetKey as well, but they have no record to
    // store here.
    if (fState != dsEdit && fState != dsInsert) return;
    DataEvent(deCheckBrowseMode, 0);
    DoBeforePost();
    // An error leaves the method at this point with the state unchanged, so the user can correct
    // the record and post again.
    CheckOperation([this] { InternalPost(); }, OnPostError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    DoAfterPost();
}

void TDataSet::Cancel()
{
    if (fState != dsEdit && fState != dsInsert) return;
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeCancel();
    // Remembered now because SetState changes fState below. Giving up an insert lands on another
    // record, which counts as scrolling; giving up an edit does not.
    const bool scrollEvents = fState == dsInsert;
    if (scrollEvents) DoBeforeScroll();
    UpdateCursorPos();
    InternalCancel();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    DoAfterCancel();
    if (scrollEvents) DoAfterScroll();
}

void TDataSet::Delete()
{
    CheckActive();
    // A record being inserted is not stored yet, so deleting it means cancelling it.
    if (fState == dsInsert || fState == dsSetKey)
    {
        Cancel();
        return;
    }
    if (fRecordCount == 0) DatabaseError(SDataSetEmpty, this);
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeDelete();
    DoBeforeScroll();
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    // The cursor's record is gone, so this settles on the following record, or on the one before
    // if the last was deleted.
    Resync({});
    DoAfterDelete();
    DoAfterScroll();
}

// ---------------------------------------------------------------------------------------------------
// Bookmarks

TBookmark TDataSet::GetBookmark()
{
    TBookmark bookmark;
    // The result stays empty for a row that is not a stored record, such as one being inserted,
    // and GotoBookmark ignores an empty bookmark.
    if ((fState == dsBrowse || fState == dsEdit || fState == dsInsert) && !IsEmpty() &&
        GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
        GetBookmarkData(ActiveBuffer(), bookmark);
    return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& aBookmark)
{
    if (aBookmark.empty()) return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(aBookmark);
    // A bookmark whose record no longer exists raises an error here instead of landing on a
    // neighbour.
    Resync({rmExact, rmCenter});
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&)
{
    return false;
}

int TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&)
{
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Fields, searching, filters, BLOBs, block reading

TFieldClass TDataSet::GetFieldClass(TFieldType aType) const
{
    // The result is nil for a type without an entry, so it must be checked before it is called.
    return cDefaultFieldClasses[aType];
}

void TDataSet::InitFieldDefsFromFields()
{
    CheckInactive();
    fFieldDefs->Clear();
    for (TField* field : fFields)
    {
        // Calculated and lookup fields have no column behind them and get no definition.
        if (field->FieldKind() != fkData) continue;
        TFieldDef* def =
            fFieldDefs->Add(field->FieldName(), field->DataType(), field->Size(), field->Required());
        if (auto* bcd = dynamic_cast<TBCDField*>(field)) def->SetPrecision(bcd->Precision());
        if (field->ReadOnly()) def->SetAttributes(def->Attributes() + TFieldAttributes{faReadonly});
        if (auto* text = dynamic_cast<TStringField*>(field); text && text->FixedChar())
            def->SetAttributes(def->Attributes() + TFieldAttributes{faFixed});
    }
}

// Reads a field as it looks in another state. The swap sends no event, and the old state returns
// even if the read fails. Fields that are neither data nor internally calculated give null.
Variant TDataSet::GetStateFieldValue(TDataSetState aState, const TField* aField)
{
    if (aField->FieldKind() != fkData && aField->FieldKind() != fkInternalCalc) return Variant::Null();
    const TStateRestorer restore(fState, aState);
    return aField->AsVariant();
}

std::vector<TField*> TDataSet::GetFieldList(std::u16string_view aFieldNames) const
{
    std::vector<TField*> fields;
    for (const std::u16string& name : SplitFieldNames(aFieldNames))
        fields.push_back(FieldByName(name));
    return fields;
}

Variant TDataSet::FieldValues(std::u16string_view aFieldNames) const
{
    const std::vector<TField*> fields = GetFieldList(aFieldNames);
    // One field gives its plain value; any other number gives an array in the order of the names.
    if (fields.size() == 1) return fields[0]->AsVariant();
    std::vector<Variant> values;
    for (TField* field : fields)
        values.push_back(field->AsVariant());
    return Variant::FromArray(std::move(values));
}

// The base has no search of its own: it reports nothing found, and Lookup below answers null.
bool TDataSet::Locate(const std::u16string&, const Variant&, TLocateOptions)
{
    return false;
}

Variant TDataSet::Lookup(const std::u16string&, const Variant&, const std::u16string&)
{
    return Variant::Null();
}

bool TDataSet::FindRecord(bool, bool)
{
    return false;
}

void TDataSet::SetFilterText(const std::u16string& aValue)
{
    SetFilterTextValue(aValue);
}

// The caller owns a returned stream. On null, TBlobField reads an empty value and treats a write
// as an access error.
TStream* TDataSet::CreateBlobStream(TField*, TBlobStreamMode)
{
    return nullptr;
}

void TDataSet::SetBlockReadSize(int aValue)
{
    if (aValue == fBlockReadSize) return;
    if (aValue > 0)
    {
        if (Active())
        {
            // A pending edit is finished and the cursor put on the active record before the state
            // changes. The size is stored last, so an error here leaves block reading off.
            CheckBrowseMode();
            UpdateCursorPos();
            SetState(dsBlockRead);
        }
        fBlockReadSize = aValue;
    }
    else
    {
        fBlockReadSize = 0;
        // When called from CloseCursor the dataset is already inactive and must not go back to
        // browsing.
        if (Active() && fState == dsBlockRead) SetState(dsBrowse);
    }
}

bool TDataSet::GetFieldData(TField*, void*)
{
    return false;
}

bool TDataSet::GetFieldData(TField* aField, std::vector<uint8_t>& aBuffer)
{
    // Sizes the buffer for the field before the raw overload fills it; a negative size counts as
    // 0, and an empty buffer is passed as null.
    aBuffer.resize(size_t(std::max(aField->DataSize(), 0)));
    return GetFieldData(aField, aBuffer.empty() ? nullptr : aBuffer.data());
}

void TDataSet::SetFieldData(TField*, const void*) {}

void TDataSet::SetFieldData(TField* aField, const std::vector<uint8_t>& aBuffer)
{
    // An empty vector goes on as a null pointer, because its own data() need not be null.
    SetFieldData(aField, aBuffer.empty() ? nullptr : aBuffer.data());
}

} // namespace qm
