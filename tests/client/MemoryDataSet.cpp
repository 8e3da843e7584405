/*
 * Implements a dataset that keeps its records in a vector of row images and its BLOBs in a
 * separate store, with the engine's field descriptors defining the image layout. Opening turns the
 * descriptors into field definitions, binds converters between stored and field values and fixes
 * the buffer layout, so buffers can be allocated only after that. The base class then moves data
 * through GetRecord, which copies a row into a buffer, and InternalPost, which copies the buffer
 * back. Rows carry an id that stays the same while their position changes, and bookmarks hold that
 * id. Filters, Locate and FindRecord evaluate engine expressions directly on the row images.
 */
#include "MemoryDataSet.h"

#include "client/dataset/BlobFields.h"
#include "client/dataset/FilterExpr.h"
#include "dictionary/qmsdSimpleExpressionFilter.h"

#include <algorithm>
#include <cstring>

namespace qm::test
{

// A stream over one BLOB of the memory dataset; writing into a field without a BLOB makes one.
class TMemoryBlobStream : public TStream
{
  public:
    // Opening with bmWrite empties an existing BLOB at once, before the first Write; other modes
    // keep its bytes. The check on Number keeps Blob() from making an entry for number 0, which
    // stands for no BLOB.
    TMemoryBlobStream(TMemoryDataSet& aDataSet, TField& aField, TBlobStreamMode aMode, TRecordBuffer aRecord)
        : fDataSet(aDataSet), fField(aField), fMode(aMode), fRecord(aRecord)
    {
        if (aMode == bmWrite && Number() != 0) Blob().clear();
    }
    // The change is announced once, when the stream ends, and not after each Write. A stream that
    // stored no bytes stays silent.
    ~TMemoryBlobStream() override
    {
        if (!fModified) return;
        if (auto* blob = dynamic_cast<TBlobField*>(&fField)) blob->SetModified(true);
        fDataSet.DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&fField));
    }

    int64_t Read(void* aBuffer, int64_t aCount) override
    {
        if (Number() == 0) return 0;
        const std::vector<uint8_t>& blob = Blob();
        // Gives what is left when less remains than was asked for: with 10 bytes, position 8 and a
        // count of 5, n is 2. A position past the end makes the difference negative, and the clamp
        // turns that into 0.
        const int64_t n = std::clamp<int64_t>(int64_t(blob.size()) - fPosition, 0, aCount);
        if (n > 0) std::memcpy(aBuffer, blob.data() + fPosition, size_t(n));
        fPosition += n;
        return n;
    }
    int64_t Write(const void* aBuffer, int64_t aCount) override
    {
        if (fMode == bmRead || aCount <= 0) return 0;
        // The record holds just a BLOB number, so a NULL field first gets a fresh one written into
        // its buffer. From then on Number() finds it there. FieldNo counts from 1, the descriptors
        // from 0.
        if (Number() == 0)
        {
            const int64_t number = fDataSet.fNextBlob++;
            fDataSet.Blobs[number];
            fDataSet.FieldsDescriptor().SetRecordField(fField.FieldNo() - 1, fRecord, &number);
        }
        std::vector<uint8_t>& blob = Blob();
        // Grows the BLOB but never shortens it. Writing 2 bytes at position 5 into a BLOB of 3
        // makes it 7 long, with zeros in the gap.
        if (int64_t(blob.size()) < fPosition + aCount) blob.resize(size_t(fPosition + aCount));
        std::memcpy(blob.data() + fPosition, aBuffer, size_t(aCount));
        fPosition += aCount;
        fModified = true;
        return aCount;
    }
    // An origin other than the start or the current position counts from the end, so an offset of
    // -4 stands four bytes before it. The position may lie past the end; Read then returns 0 and
    // Write fills the gap.
    int64_t Seek(int64_t aOffset, int aOrigin) override
    {
        const int64_t size = Number() ? int64_t(Blob().size()) : 0;
        fPosition = aOrigin == soFromBeginning ? aOffset
                    : aOrigin == soFromCurrent ? fPosition + aOffset
                                               : size + aOffset;
        return fPosition;
    }

  private:
    // Looks the number up in the record on each call, so a number assigned by Write is seen at
    // once.
    int64_t Number() const
    {
        bool isNull = true;
        int64_t number = 0;
        fDataSet.FieldsDescriptor().GetRecordField(fField.FieldNo() - 1, fRecord, isNull, &number);
        return isNull ? 0 : number;
    }
    // Call this only when Number() is not 0, since indexing the store creates a missing entry.
    std::vector<uint8_t>& Blob() { return fDataSet.Blobs[Number()]; }

    TMemoryDataSet& fDataSet;
    TField& fField;
    TBlobStreamMode fMode;
    // Points into a buffer of the dataset and is not a copy, so the stream must be destroyed
    // before that buffer is freed or reused.
    TRecordBuffer fRecord;
    int64_t fPosition = 0;
    bool fModified = false;
};

TMemoryDataSet::TMemoryDataSet(TComponent* aOwner) : TDataSet(aOwner), Dictionary(qmNew<TqmDataDictionary>())
{
}

TMemoryDataSet::~TMemoryDataSet() = default;

std::vector<uint8_t> TMemoryDataSet::NewImage() const
{
    std::vector<uint8_t> image(size_t(FieldsDescriptor().RecordLength()));
    FieldsDescriptor().InitRecord(image.data());
    return image;
}

// Fields that are not named keep the state InitRecord gave them. The row goes to the end, and the
// cursor and the buffers of an open dataset are left alone.
void TMemoryDataSet::AddRow(const std::vector<std::pair<std::u16string, Variant>>& aValues)
{
    std::vector<uint8_t> image = NewImage();
    for (const auto& [name, value] : aValues)
        FieldsDescriptor().fsdSetFieldByNameAsVariant(image.data(), name, value);
    Rows.push_back({fNextId++, std::move(image)});
}

// Counts rows as they are stored, regardless of any filter; an index out of range throws.
Variant TMemoryDataSet::RowValue(size_t aRow, std::u16string_view aField) const
{
    return FieldsDescriptor().fsdGetFieldByNameAsVariant(Rows.at(aRow).Image.data(), aField);
}

// ---------------------------------------------------------------------------------------------------
// Buffers and records

TRecordBuffer TMemoryDataSet::AllocRecordBuffer()
{
    // A buffer holds the record image, 8 bytes of row id, the calculated fields and one byte for
    // the bookmark flag. With a record length of 40 and 10 bytes of calculated fields the id is at
    // 40, the calculated fields start at 48, the flag is at 58 and the size is 59. The size is
    // known once InternalOpen has run.
    return new uint8_t[size_t(fRecordBufferSize)]();
}

void TMemoryDataSet::FreeRecordBuffer(TRecordBuffer& aBuffer)
{
    delete[] aBuffer;
    aBuffer = nullptr;
}

int64_t TMemoryDataSet::RowIdOf(TRecordBuffer aBuffer) const
{
    // Copied bytewise because the record length need not be a multiple of 8, so the id may be
    // unaligned.
    int64_t id;
    std::memcpy(&id, aBuffer + fRecordLength, 8);
    return id;
}

void TMemoryDataSet::SetRowId(TRecordBuffer aBuffer, int64_t aId) const
{
    std::memcpy(aBuffer + fRecordLength, &aId, 8);
}

// A slot is one byte that tells whether a value is present, followed by the value itself;
// GetFieldData and SetFieldData depend on this form.
uint8_t* TMemoryDataSet::CalcSlot(TRecordBuffer aBuffer, const TField& aField) const
{
    return aBuffer + fRecordLength + 8 + aField.Offset();
}

TBookmarkFlag TMemoryDataSet::GetBookmarkFlag(TRecordBuffer aBuffer)
{
    return TBookmarkFlag(aBuffer[fRecordBufferSize - 1]);
}

void TMemoryDataSet::SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue)
{
    aBuffer[fRecordBufferSize - 1] = uint8_t(aValue);
}

// The bookmark is the row id and not the position, so it still finds its row after others have
// been inserted or deleted before it.
void TMemoryDataSet::GetBookmarkData(TRecordBuffer aBuffer, TBookmark& aData)
{
    aData.resize(8);
    std::memcpy(aData.data(), aBuffer + fRecordLength, 8);
}

void TMemoryDataSet::SetBookmarkData(TRecordBuffer aBuffer, const TBookmark& aData)
{
    int64_t id = 0;
    if (aData.size() == 8) std::memcpy(&id, aData.data(), 8);
    SetRowId(aBuffer, id);
}

// Zeroing also clears the presence byte of each slot, so the calculated fields read as NULL until
// they are set.
void TMemoryDataSet::ClearCalcFields(TRecordBuffer aBuffer)
{
    std::memset(aBuffer + fRecordLength + 8, 0, size_t(CalcFieldsSize()));
}

int64_t TMemoryDataSet::FindRow(int64_t aId) const
{
    for (size_t i = 0; i < Rows.size(); ++i)
        if (Rows[i].Id == aId) return int64_t(i);
    return -1;
}

// fPosition runs from -1, before the first row, to the row count, after the last. Next and prior
// step on until a row is accepted: with three rows of which the middle one is rejected, gmNext
// from 0 passes 1 and returns row 2. gmCurrent does not move and takes the row even if the filter
// rejects it, so it cannot loop.
TGetResult TMemoryDataSet::GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck)
{
    const int64_t count = int64_t(Rows.size());
    for (;;)
    {
        if (aGetMode == gmNext)
        {
            if (fPosition >= count - 1)
            {
                fPosition = count;
                return grEOF;
            }
            ++fPosition;
        }
        else if (aGetMode == gmPrior)
        {
            if (fPosition <= 0)
            {
                fPosition = -1;
                return grBOF;
            }
            --fPosition;
        }
        else if (fPosition < 0 || fPosition >= count)
        {
            if (aDoCheck) DatabaseError(SRecordNotFound, this);
            return grError;
        }
        const TRow& row = Rows[size_t(fPosition)];
        if (Accepts(row.Image) || aGetMode == gmCurrent)
        {
            std::memcpy(aBuffer, row.Image.data(), row.Image.size());
            SetRowId(aBuffer, row.Id);
            SetBookmarkFlag(aBuffer, bfCurrent);
            // Comes after the image is in place, because handlers for calculated fields may read
            // the stored fields of this record.
            GetCalcFields(aBuffer);
            return grOK;
        }
    }
}

void TMemoryDataSet::InternalInitFieldDefs()
{
    FieldDefs().Clear();
    for (int i = 0; i < FieldsDescriptor().FieldCount(); ++i)
    {
        TqmFieldDescriptor& descriptor = *FieldsDescriptor().FieldDescriptor(i);
        TFieldType type;
        uint16_t size;
        TFieldAttributes attributes;
        TqmBaseVclFieldMapper::MapQumraDescriptorToVcl(descriptor, type, size, attributes);
        if (type == ftUnknown) continue;
        TFieldDef* def = FieldDefs().Add(descriptor.Name(), type, size, descriptor.Required());
        // The number comes from the descriptor's place, even when earlier ones were skipped as
        // unknown. If the second of three is skipped, the others are 1 and 3, and FieldNo minus 1
        // still indexes the descriptors.
        def->SetFieldNo(i + 1);
        def->SetAttributes(attributes);
        if (type == ftBCD || type == ftFMTBcd)
        {
            // For BCD fields the size means the decimal places, so it replaces the size passed to
            // Add, and the total digits go into the precision.
            def->SetPrecision(descriptor.Units());
            def->SetSize(descriptor.DecPl());
        }
    }
}

// The order matters: fields are created from the definitions, BindFields lays out the calculated
// fields, and only then is CalcFieldsSize right for the buffer size. The filter is parsed last, as
// it refers to fields, and it is parsed even while filtering is off.
void TMemoryDataSet::InternalOpen()
{
    Log.push_back("InternalOpen");
    fRecordLength = FieldsDescriptor().RecordLength();
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    const int count = FieldsDescriptor().FieldCount();
    fToVcl.assign(size_t(count), {});
    fToQumra.assign(size_t(count), {});
    fMappers.clear();
    std::vector<TqmBaseVclFieldMapper*> byField(size_t(count), nullptr);
    for (int i = 0; i < count; ++i)
    {
        TqmBaseVclFieldMapper* mapper = TqmBaseVclFieldMapper::GetMapperForDescriptor(
            *FieldsDescriptor().FieldDescriptor(i), fToVcl[size_t(i)], fToQumra[size_t(i)]);
        byField[size_t(i)] = mapper;
        // fMappers owns the mappers and releases them with qmFree; byField merely lends them to
        // the loop below. A field type without a mapper leaves a null there and is passed over, as
        // are calculated fields, whose FieldNo is below 1.
        if (mapper) fMappers.emplace_back(mapper, [](TqmBaseVclFieldMapper* p) { qmFree(p); });
    }
    for (TField* field : Fields())
        if (field->FieldNo() >= 1 && byField[size_t(field->FieldNo() - 1)])
            byField[size_t(field->FieldNo() - 1)]->Bind(field);
    fRecordBufferSize = fRecordLength + 8 + CalcFieldsSize() + 1;
    SetBookmarkSize(8);
    fFilterExpr = ParseFilterExpr(*this, Filter(), FilterOptions());
    fPosition = -1;
    fOpen = true;
}

// Rows and BLOBs are left in place, so the data is there again at the next open.
void TMemoryDataSet::InternalClose()
{
    Log.push_back("InternalClose");
    fOpen = false;
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    fMappers.clear();
    fToVcl.clear();
    fToQumra.clear();
}

void TMemoryDataSet::InternalInitRecord(TRecordBuffer aBuffer)
{
    std::memset(aBuffer, 0, size_t(fRecordBufferSize));
    FieldsDescriptor().InitRecord(aBuffer);
}

// The append flag is ignored: the row goes to the end in either case, and fPosition stays where it
// was.
void TMemoryDataSet::InternalAddRecord(TRecordBuffer aBuffer, bool)
{
    Rows.push_back({fNextId++, std::vector<uint8_t>(aBuffer, aBuffer + fRecordLength)});
}

void TMemoryDataSet::InternalDelete()
{
    Log.push_back("InternalDelete");
    // fPosition now stands on the row that followed the deleted one. After deleting the last row
    // it equals the count, and gmCurrent reports an error.
    if (fPosition >= 0 && fPosition < int64_t(Rows.size())) Rows.erase(Rows.begin() + fPosition);
}

void TMemoryDataSet::InternalEdit()
{
    Log.push_back("InternalEdit");
    // Keeps the whole buffer as it was before the edit; StateBuffer hands it out while old values
    // are asked for.
    fOldValues.assign(ActiveBuffer(), ActiveBuffer() + fRecordBufferSize);
}

void TMemoryDataSet::InternalCancel()
{
    Log.push_back("InternalCancel");
    fOldValues.clear();
}

void TMemoryDataSet::InternalPost()
{
    TDataSet::InternalPost();
    Log.push_back("InternalPost");
    // Refuses before a row is changed, so a failed post leaves Rows as they were. The log already
    // has its entry by then.
    if (FailPost) DatabaseError(u"post refused", this);
    fOldValues.clear();
    std::vector<uint8_t> image(ActiveBuffer(), ActiveBuffer() + fRecordLength);
    if (State() == dsEdit)
    {
        // The row keeps its id, so existing bookmarks stay valid. If the row has gone, FindRow
        // gives -1 and at() throws.
        Rows.at(size_t(FindRow(RowIdOf(ActiveBuffer())))).Image = std::move(image);
        return;
    }
    // An insert goes before the record it was started on, an append to the end.
    const int64_t before =
        GetBookmarkFlag(ActiveBuffer()) == bfInserted ? FindRow(RowIdOf(ActiveBuffer())) : -1;
    // Started on the row at position 2, the new row takes position 2 and the old one moves to 3.
    // If that row no longer exists, the new one goes to the end.
    const int64_t at = before >= 0 ? before : int64_t(Rows.size());
    Rows.insert(Rows.begin() + at, {fNextId++, std::move(image)});
    fPosition = at;
}

void TMemoryDataSet::InternalGotoBookmark(const TBookmark& aBookmark)
{
    int64_t id = 0;
    if (aBookmark.size() == 8) std::memcpy(&id, aBookmark.data(), 8);
    // An unknown id gives -1, which puts the cursor before the first row.
    fPosition = FindRow(id);
}

void TMemoryDataSet::InternalSetToRecord(TRecordBuffer aBuffer)
{
    fPosition = FindRow(RowIdOf(aBuffer));
}

int TMemoryDataSet::CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2)
{
    int64_t a = 0, b = 0;
    if (aBookmark1.size() == 8) std::memcpy(&a, aBookmark1.data(), 8);
    if (aBookmark2.size() == 8) std::memcpy(&b, aBookmark2.data(), 8);
    // Compares positions and not ids, because a row inserted in the middle has a newer id than the
    // rows after it. Bookmarks of missing rows rank before the others and equal to each other.
    const int64_t ra = FindRow(a), rb = FindRow(b);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

bool TMemoryDataSet::BookmarkValid(const TBookmark& aBookmark)
{
    int64_t id = 0;
    if (aBookmark.size() == 8) std::memcpy(&id, aBookmark.data(), 8);
    return FindRow(id) >= 0;
}

// ---------------------------------------------------------------------------------------------------
// Field data

TRecordBuffer TMemoryDataSet::StateBuffer() const
{
    // Picks the record that field access means in the current state. Null makes GetFieldData
    // report NULL and CreateBlobStream return no stream, as with an empty dataset or old values
    // outside an edit.
    switch (State())
    {
    case dsBrowse:
        return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
        return ActiveBuffer();
    case dsCalcFields:
        return CalcBuffer();
    case dsFilter:
        return const_cast<uint8_t*>(fRecordToFilter);
    case dsOldValue:
        return fOldValues.empty() ? nullptr : const_cast<uint8_t*>(fOldValues.data());
    default:
        return nullptr;
    }
}

bool TMemoryDataSet::GetFieldData(TField* aField, void* aBuffer)
{
    const TRecordBuffer record = StateBuffer();
    if (!record) return false;
    if (aField->FieldNo() >= 1)
    {
        const int index = aField->FieldNo() - 1;
        if (FieldsDescriptor().IsRecordFieldNull(index, record)) return false;
        // A null aBuffer just asks whether there is a value, so nothing is converted then.
        if (aBuffer && fToVcl[size_t(index)])
            fToVcl[size_t(index)](record + FieldsDescriptor().FieldDescriptor(index)->Offset(), aBuffer);
        return true;
    }
    const uint8_t* slot = CalcSlot(record, *aField);
    if (!(slot[0] & 1)) return false;
    if (aBuffer) std::memcpy(aBuffer, slot + 1, size_t(aField->DataSize()));
    return true;
}

void TMemoryDataSet::SetFieldData(TField* aField, const void* aBuffer)
{
    if (!dsWriteModes.Contains(State())) DatabaseError(SNotEditing, this);
    const TRecordBuffer record = StateBuffer();
    if (aField->FieldNo() >= 1)
    {
        if (aField->ReadOnly() && State() != dsSetKey && State() != dsFilter)
            DatabaseErrorFmt(SFieldReadOnly, {aField->DisplayName()}, this);
        // Validation comes before the store, so a value it rejects by throwing does not reach the
        // record.
        aField->Validate(aBuffer);
        const int index = aField->FieldNo() - 1;
        TqmFieldDescriptor& descriptor = *FieldsDescriptor().FieldDescriptor(index);
        if (!aBuffer)
            FieldsDescriptor().SetRecordFieldNull(index, record, true);
        else
        {
            // Converted aside first, so that a refused value leaves the record as it was.
            std::vector<uint8_t> value(size_t(descriptor.Length()));
            fToQumra[size_t(index)](aBuffer, value.data());
            FieldsDescriptor().SetRecordField(index, record, value.data());
        }
    }
    else
    {
        uint8_t* slot = CalcSlot(record, *aField);
        slot[0] = aBuffer ? 1 : 0;
        if (aBuffer) std::memcpy(slot + 1, aBuffer, size_t(aField->DataSize()));
    }
    if (State() != dsCalcFields && State() != dsFilter)
        DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
}

// The caller owns the stream. Reading needs no edit state, but the other modes do, because Write
// may put a new BLOB number into the record.
TStream* TMemoryDataSet::CreateBlobStream(TField* aField, TBlobStreamMode aMode)
{
    CheckActive();
    if (aMode != bmRead && State() != dsEdit && State() != dsInsert) DatabaseError(SNotEditing, this);
    const TRecordBuffer record = StateBuffer();
    if (!record) return nullptr;
    return new TMemoryBlobStream(*this, *aField, aMode, record);
}

// ---------------------------------------------------------------------------------------------------
// Filters and searches through the engine's expression filter

bool TMemoryDataSet::Matches(const std::vector<uint8_t>& aExpr, const std::vector<uint8_t>& aImage) const
{
    if (aExpr.empty()) return true;
    qmCheckCANExpr(aExpr);
    return TqmCANExprEvaluator(aExpr, 0, &FieldsDescriptor()).Matches(aImage.data());
}

// The expression is tested first, and the handler is asked only about rows that pass it. During
// the handler the state is dsFilter, so its field reads go to aImage; state and pointer are put
// back on both ways out. Filtered is not looked at here, which lets FindRecord use the filter
// while it is switched off.
bool TMemoryDataSet::MatchesFilter(const std::vector<uint8_t>& aImage)
{
    if (!Matches(fFilterExpr, aImage)) return false;
    if (!OnFilterRecord()) return true;
    fRecordToFilter = aImage.data();
    const TDataSetState saved = SetTempState(dsFilter);
    bool accept = true;
    try
    {
        OnFilterRecord()(*this, accept);
    }
    catch (...)
    {
        RestoreState(saved);
        fRecordToFilter = nullptr;
        throw;
    }
    RestoreState(saved);
    fRecordToFilter = nullptr;
    return accept;
}

void TMemoryDataSet::SetFilterTextValue(const std::u16string& aValue)
{
    // Parsed before the text is stored, so an expression that fails to parse leaves the old filter
    // in force. On a closed dataset InternalOpen does the parsing.
    if (Active()) fFilterExpr = ParseFilterExpr(*this, aValue, FilterOptions());
    TDataSet::SetFilterTextValue(aValue);
    if (Active() && Filtered()) First();
}

void TMemoryDataSet::SetFiltered(bool aValue)
{
    TDataSet::SetFiltered(aValue);
    if (Active()) First();
}

// Scans the rows from the start and stops at the first match, passing over rows that are not
// accepted. Without a match the cursor stays and no scroll events are raised.
bool TMemoryDataSet::Locate(const std::u16string& aKeyFields, const Variant& aKeyValues,
                            TLocateOptions aOptions)
{
    CheckBrowseMode();
    const std::vector<uint8_t> expr = BuildLocateExpr(*this, GetFieldList(aKeyFields), aKeyValues, aOptions);
    for (size_t i = 0; i < Rows.size(); ++i)
        if (Accepts(Rows[i].Image) && Matches(expr, Rows[i].Image))
        {
            DoBeforeScroll();
            fPosition = int64_t(i);
            Resync({rmExact, rmCenter});
            DoAfterScroll();
            return true;
        }
    return false;
}

bool TMemoryDataSet::FindRecord(bool aRestart, bool aGoForward)
{
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    // Reading ahead for the buffers can leave fPosition away from the active record, so it is
    // brought back before the search starts from it.
    UpdateCursorPos();
    const int64_t count = int64_t(Rows.size());
    int64_t position = aRestart ? (aGoForward ? -1 : count) : fPosition;
    // The starting row itself is not tested. A restart forward goes from -1 to 0, a restart
    // backward from the count to the last row, and otherwise the search begins next to the current
    // row.
    for (position += aGoForward ? 1 : -1; position >= 0 && position < count; position += aGoForward ? 1 : -1)
        if (MatchesFilter(Rows[size_t(position)].Image))
        {
            fPosition = position;
            Resync({rmExact, rmCenter});
            SetFound(true);
            DoAfterScroll();
            return true;
        }
    return false;
}

} // namespace qm::test
