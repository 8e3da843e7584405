// Keys, searches, ranges and the master/detail link of the indexed dataset: key values entered in the
// set-key state or passed as arrays into the six key buffers, exact and nearest searches for the
// lookup key, ranges between two keys, and the range a master dataset imposes on a detail dataset.

#include "client/dataset/FieldClasses.h"
#include "client/qmdbIndexDataSet.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdDefaultValueEngines.h"

#include <algorithm>
#include <cstring>

namespace qm
{

namespace
{

// Key buffer header offsets.
constexpr size_t cModified = 0;
// 1 when the key value itself is left out: GotoNearest then searches strictly beyond it, and
// ApplyRangeToCursor passes the bound as not inclusive.
constexpr size_t cExclusive = 1;
// Bytes 2 to 5. The offset is not a multiple of four, so the header is read and written with
// memcpy and not through an int32_t pointer.
constexpr size_t cFieldCount = 2;
constexpr size_t cPartialLen = 6;
// The header takes 1 + 1 + 4 + 4 = 10 bytes. The key follows it, as a record image or, for a
// direct key, as the raw key bytes.
constexpr size_t cKeyData = 10;

bool IsTextField(const TField& aField)
{
    return ftTextTypes.Contains(aField.DataType());
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Key buffers

void TqmIndexDataSet::AllocKeyBuffers()
{
    // A direct key of 8 bytes gives buffers of 18 bytes, a record of 100 bytes gives 110. All
    // buffers share one size, so they can be copied and compared whole.
    idKeyBufferSize = int32_t(cKeyData) + (idIndexDirectKey ? idIndexKeySize : RecordSize());
    for (std::vector<uint8_t>& buffer : idKeyBuffers)
        buffer.assign(size_t(idKeyBufferSize), 0);
    for (size_t i = 0; i < idKeyBuffers.size(); ++i)
        InitKeyBuffer(TqmKeyIndex(i));
}

// Leaves the buffers empty, not zeroed: the range queries test for an empty buffer before they
// read a header.
void TqmIndexDataSet::FreeKeyBuffers()
{
    for (std::vector<uint8_t>& buffer : idKeyBuffers)
        buffer.clear();
    idKeyBuffer = -1;
}

// Resets a key to nothing entered: the zeroed header means not modified, inclusive, no fields and
// no partial length. ApplyRangeToCursor turns such a key into an open bound.
void TqmIndexDataSet::InitKeyBuffer(TqmKeyIndex aIndex)
{
    std::vector<uint8_t>& buffer = idKeyBuffers[aIndex];
    std::fill(buffer.begin(), buffer.end(), 0);
    // Defaults need a record image, so a direct key stays all zero. The test for an empty buffer
    // keeps the calls below from writing into a buffer that was freed.
    if (idIndexDirectKey || buffer.empty()) return;
    dsFieldsDescriptor->InitRecord(buffer.data() + cKeyData);
    if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesInsert(buffer.data() + cKeyData);
}

TqmIndexDataSet::TKeyHeader TqmIndexDataSet::KeyHeader(TqmKeyIndex aIndex)
{
    const uint8_t* buffer = KeyBuffer(aIndex);
    TKeyHeader header;
    header.Modified = buffer[cModified] != 0;
    header.Exclusive = buffer[cExclusive] != 0;
    std::memcpy(&header.FieldCount, buffer + cFieldCount, 4);
    std::memcpy(&header.PartialLen, buffer + cPartialLen, 4);
    return header;
}

void TqmIndexDataSet::SetKeyHeader(TqmKeyIndex aIndex, const TKeyHeader& aHeader)
{
    uint8_t* buffer = KeyBuffer(aIndex);
    buffer[cModified] = aHeader.Modified ? 1 : 0;
    buffer[cExclusive] = aHeader.Exclusive ? 1 : 0;
    std::memcpy(buffer + cFieldCount, &aHeader.FieldCount, 4);
    std::memcpy(buffer + cPartialLen, &aHeader.PartialLen, 4);
}

uint8_t* TqmIndexDataSet::KeyRecordBuffer()
{
    // A direct key is no record image: fields cannot be set there.
    if (idKeyBuffer < 0 || idIndexDirectKey) return nullptr;
    return KeyBuffer(TqmKeyIndex(idKeyBuffer)) + cKeyData;
}

void TqmIndexDataSet::SetFieldData(TField* aField, const void* aBuffer)
{
    if (State() == dsSetKey)
    {
        // In the set-key state a value is accepted only for a stored field of the index. An empty
        // field map lifts the second condition: every data field may then be set.
        const bool keyField =
            aField->FieldKind() == fkData &&
            (idIndexFieldMap.empty() || std::find(idIndexFieldMap.begin(), idIndexFieldMap.end(),
                                                  aField->FieldNo()) != idIndexFieldMap.end());
        if (!keyField) DatabaseErrorFmt(SNotIndexField, {aField->DisplayName()}, this);
    }
    TqmDataset::SetFieldData(aField, aBuffer);
}

// ---------------------------------------------------------------------------------------------------
// Editing a key

void TqmIndexDataSet::EditKeyBuffer(TqmKeyIndex aIndex, bool aClear)
{
    // Must come first: it ends an edit that is still open, and closing that edit needs the old
    // idKeyBuffer.
    CheckBrowseMode();
    idKeyBuffer = aIndex;
    // Saved before the buffer is cleared, so Cancel brings back the key as it was before SetKey.
    // There is one save buffer, hence one key edit at a time.
    idKeyBuffers[kiSave] = idKeyBuffers[aIndex];
    if (aClear) InitKeyBuffer(aIndex);
    SetState(dsSetKey);
    // The modified flag is loaded from the key's header here and stored back by EndKeyEdit, so a
    // key that is reopened and left untouched keeps its state.
    SetModified(KeyHeader(aIndex).Modified);
    DataEvent(deDataSetChange, 0);
}

void TqmIndexDataSet::SetKey()
{
    EditKeyBuffer(kiLookup, true);
}

void TqmIndexDataSet::EditKey()
{
    EditKeyBuffer(kiLookup, false);
}

void TqmIndexDataSet::SetRangeStart()
{
    EditKeyBuffer(kiRangeStart, true);
}

void TqmIndexDataSet::EditRangeStart()
{
    EditKeyBuffer(kiRangeStart, false);
}

void TqmIndexDataSet::SetRangeEnd()
{
    EditKeyBuffer(kiRangeEnd, true);
}

void TqmIndexDataSet::EditRangeEnd()
{
    EditKeyBuffer(kiRangeEnd, false);
}

// Guards the key properties: outside the set-key state no key is selected, and reading one of them
// raises an error instead of using some buffer.
TqmKeyIndex TqmIndexDataSet::EditedKey()
{
    if (State() != dsSetKey || idKeyBuffer < 0) DatabaseError(SNotEditing, this);
    return TqmKeyIndex(idKeyBuffer);
}

bool TqmIndexDataSet::KeyExclusive()
{
    return KeyHeader(EditedKey()).Exclusive;
}

void TqmIndexDataSet::SetKeyExclusive(bool aValue)
{
    EditKeyHeader([&](TKeyHeader& aHeader) { aHeader.Exclusive = aValue; });
}

int32_t TqmIndexDataSet::KeyFieldCount()
{
    return KeyHeader(EditedKey()).FieldCount;
}

void TqmIndexDataSet::SetKeyFieldCount(int32_t aValue)
{
    EditKeyHeader([&](TKeyHeader& aHeader) { aHeader.FieldCount = aValue; });
}

int32_t TqmIndexDataSet::KeyPartialLen()
{
    return KeyHeader(EditedKey()).PartialLen;
}

void TqmIndexDataSet::SetKeyPartialLen(int32_t aValue)
{
    EditKeyHeader([&](TKeyHeader& aHeader) { aHeader.PartialLen = aValue; });
}

void TqmIndexDataSet::EndKeyEdit(bool aKeep)
{
    DataEvent(deCheckBrowseMode, 0);
    const TqmKeyIndex key = TqmKeyIndex(idKeyBuffer);
    // Keeping a key stores only the flag, because the field values went into the buffer while it
    // was edited. Dropping it restores the whole buffer, header included.
    if (aKeep)
        KeyBuffer(key)[cModified] = Modified() ? 1 : 0;
    else
        idKeyBuffers[key] = idKeyBuffers[kiSave];
    SetState(dsBrowse);
    idKeyBuffer = -1;
    DataEvent(deDataSetChange, 0);
}

void TqmIndexDataSet::Post()
{
    if (State() != dsSetKey)
    {
        TqmDataset::Post();
        return;
    }
    // Runs while the state is still dsSetKey, so input pending in bound controls goes into the key
    // buffer.
    UpdateRecord();
    EndKeyEdit(true);
}

void TqmIndexDataSet::Cancel()
{
    if (State() == dsSetKey)
        EndKeyEdit(false);
    else
        TqmDataset::Cancel();
}

// ---------------------------------------------------------------------------------------------------
// Keys from value arrays

template <class F> void TqmIndexDataSet::FillKeyBuffer(TqmKeyIndex aIndex, F aFill)
{
    // The set-key state lasts only as long as aFill, so that its field assignments land in the key
    // buffer. This opens no key edit: kiSave is not touched.
    const TDataSetState saved = SetTempState(dsSetKey);
    const int32_t savedKey = idKeyBuffer;
    // Also runs when aFill raises, for example on a value that a field cannot convert, so the
    // dataset does not stay in the set-key state.
    TqmScopeExit restore(
        [&]
        {
            idKeyBuffer = savedKey;
            RestoreState(saved);
        });
    InitKeyBuffer(aIndex);
    idKeyBuffer = aIndex;
    aFill();
}

void TqmIndexDataSet::SetKeyFields(TqmKeyIndex aIndex, std::span<const Variant> aValues1,
                                   std::span<const Variant> aValues2, TqmSetKeyOptions aOptions)
{
    if (!idDirectKeySetFields && idIndexFieldMap.empty()) DatabaseError(SNoFieldIndexes, this);
    FillKeyBuffer(aIndex,
                  [&]
                  {
                      // A direct key is not built from index fields: the two value lists are
                      // joined and handed to the member function chosen for the index, which
                      // writes the key bytes itself.
                      if (idDirectKeySetFields)
                      {
                          std::vector<Variant> values(aValues1.begin(), aValues1.end());
                          values.insert(values.end(), aValues2.begin(), aValues2.end());
                          (this->*idDirectKeySetFields)(values, aOptions);
                          return;
                      }
                      // The two lists are numbered through: shared {7} and start {10} fill index
                      // fields 0 and 1 and give a field count of 2.
                      int32_t position = 0;
                      for (std::span<const Variant> values : {aValues1, aValues2})
                          for (const Variant& value : values)
                              IndexFields(position++)->SetAsVariant(value);
                      TKeyHeader header{Modified(), aOptions.Contains(skoExclusive), position, 0};
                      // Only a text field can match by its beginning. For any other last field the
                      // option is dropped and the whole value is compared.
                      if (aOptions.Contains(skoPartialMatch) && position > 0 &&
                          IsTextField(*IndexFields(position - 1)))
                          header.PartialLen = qmdbPartialKeyLength;
                      SetKeyHeader(aIndex, header);
                  });
}

void TqmIndexDataSet::SetRefKey(std::span<const Variant> aValues, TqmSetKeyOptions)
{
    if (aValues.size() > 1) DatabaseErrorFmt(SFieldValueError, {std::u16string(u"<RefNr>")}, this);
    uint8_t* buffer = KeyBuffer(TqmKeyIndex(idKeyBuffer));
    // Without a value the key stays unmodified and, as a range bound, open. The value 0 has the
    // same effect through the flag set below.
    if (aValues.empty() || aValues[0].IsEmptyOrNull()) return;
    // A text is read as a 64-bit number.
    const int64_t refNr = aValues[0].AsInt64();
    std::memcpy(buffer + cKeyData, &refNr, 8);
    buffer[cModified] = refNr != 0 ? 1 : 0;
}

void TqmIndexDataSet::SetTokenKey(std::span<const Variant> aValues, TqmSetKeyOptions aOptions)
{
    if (aValues.size() > 1) DatabaseErrorFmt(SFieldValueError, {std::u16string(u"<Token>")}, this);
    if (aValues.empty() || aValues[0].IsEmptyOrNull()) return;
    std::u16string token = aValues[0].AsString();
    // The key holds a 2-byte length and then 2 bytes for each UTF-16 unit: 42 key bytes leave room
    // for 42 / 2 - 1 = 20 units. Below 4 bytes not even one fits.
    const size_t room = idIndexKeySize >= 4 ? size_t(idIndexKeySize / 2 - 1) : 0;
    if (token.size() > room)
    {
        token.resize(room);
        // A cut must not leave half a surrogate pair.
        if (!token.empty() && token.back() >= 0xD800 && token.back() <= 0xDBFF) token.pop_back();
    }
    if (token.empty()) return;
    uint8_t* buffer = KeyBuffer(TqmKeyIndex(idKeyBuffer));
    const uint16_t count = uint16_t(token.size());
    std::memcpy(buffer + cKeyData, &count, 2);
    std::memcpy(buffer + cKeyData + 2, token.data(), token.size() * 2);
    SetKeyHeader(TqmKeyIndex(idKeyBuffer), {true, aOptions.Contains(skoExclusive), 1,
                                            aOptions.Contains(skoPartialMatch) ? qmdbPartialKeyLength : 0});
}

void TqmIndexDataSet::EngineKeyCounts(const TKeyHeader& aHeader, int32_t& aFieldCount, int32_t& aPartialLen)
{
    // Three fields with a partial length go to the engine as 2 whole fields plus the partial one.
    // A count of 0 stays 0 rather than turning negative.
    aPartialLen = aHeader.PartialLen;
    // The partial field is passed after the whole ones.
    aFieldCount = aPartialLen > 0 ? std::max(aHeader.FieldCount - 1, 0) : aHeader.FieldCount;
}

// ---------------------------------------------------------------------------------------------------
// Searches

bool TqmIndexDataSet::GotoKey()
{
    CheckBiDirectional();
    CheckBrowseMode();
    DoBeforeScroll();
    CursorPosChanged();
    int32_t fieldCount, partialLen;
    EngineKeyCounts(KeyHeader(kiLookup), fieldCount, partialLen);
    uint8_t* key = KeyBuffer(kiLookup) + cKeyData;
    const uint32_t code = RetryFilterTimeout(
        [&](bool aFirst)
        {
            return dsAbstractCursor->RecordGetForKey(fieldCount, partialLen, idIndexDirectKey, key, nullptr,
                                                     !FlipOrder(), aFirst);
        });
    // Not found is an answer, not an error: the scroll begun with DoBeforeScroll is called off and
    // DoAfterScroll does not run.
    if (code == qmdbRecordNotFound)
    {
        AbandonScroll();
        return false;
    }
    CheckEngineResult(code);
    Resync({rmExact, rmCenter});
    DoAfterScroll();
    return true;
}

void TqmIndexDataSet::GotoNearest()
{
    CheckBiDirectional();
    CheckBrowseMode();
    CursorPosChanged();
    if (dsInternalWriteOnly) return;
    const TKeyHeader header = KeyHeader(kiLookup);
    // Nearest means the next key in the dataset's direction: for the value 15 among the keys 10
    // and 20 the search gives 20, or 10 when the order is flipped.
    TqmSearchKeyAction action = header.Exclusive ? skaGreater : skaGreaterEqual;
    if (FlipOrder()) action = header.Exclusive ? skaSmaller : skaSmallerEqual;
    int32_t fieldCount, partialLen;
    EngineKeyCounts(header, fieldCount, partialLen);
    uint32_t code = dsAbstractCursor->SetToKey(action, fieldCount, partialLen, idIndexDirectKey,
                                               KeyBuffer(kiLookup) + cKeyData);
    // A search that timed out in the filter goes on by reading.
    if (code == qmdbFilterTimedOut && !ServerFilterTimeoutCancel())
    {
        code = ReadStep(!FlipOrder(), TempBuffer());
        // Reaching either end only means that no key lies beyond the value, so it does not count
        // as a failure.
        if (code == qmdbBof || code == qmdbEof) code = 0;
    }
    CheckEngineResult(code);
    Resync({rmCenter});
}

void TqmIndexDataSet::GotoNearestBackward()
{
    // Reverses the direction for a single GotoNearest; the scope exit flips it back even when the
    // search raises.
    SetFlipOrderSilently(!FlipOrder());
    TqmScopeExit restore([&] { SetFlipOrderSilently(!FlipOrder()); });
    GotoNearest();
}

bool TqmIndexDataSet::FindKey(const std::vector<Variant>& aKeyValues, TqmSetKeyOptions aOptions)
{
    CheckBrowseMode();
    SetKeyFields(kiLookup, aKeyValues, {}, aOptions);
    return GotoKey();
}

void TqmIndexDataSet::FindNearest(const std::vector<Variant>& aKeyValues, TqmSetKeyOptions aOptions)
{
    CheckBrowseMode();
    SetKeyFields(kiLookup, aKeyValues, {}, aOptions);
    GotoNearest();
}

// ---------------------------------------------------------------------------------------------------
// Ranges

void TqmIndexDataSet::SetRange(const std::vector<Variant>& aStartValues,
                               const std::vector<Variant>& aEndValues, TqmSetKeyOptions aStartOptions)
{
    SetRange(aStartValues, aEndValues, aStartOptions, aStartOptions);
}

void TqmIndexDataSet::SetRange(const std::vector<Variant>& aStartValues,
                               const std::vector<Variant>& aEndValues, TqmSetKeyOptions aStartOptions,
                               TqmSetKeyOptions aEndOptions)
{
    SetRangeShared({}, aStartValues, aEndValues, aStartOptions, aEndOptions);
}

void TqmIndexDataSet::SetRangeSimple(const Variant& aValue, TqmSetKeyOptions aOptions)
{
    SetRangeShared({}, {aValue}, {aValue}, aOptions, aOptions);
}

void TqmIndexDataSet::SetRangeShared(const std::vector<Variant>& aSharedValues,
                                     const std::vector<Variant>& aStartValues,
                                     const std::vector<Variant>& aEndValues, TqmSetKeyOptions aStartOptions)
{
    SetRangeShared(aSharedValues, aStartValues, aEndValues, aStartOptions, aStartOptions);
}

void TqmIndexDataSet::SetRangeShared(const std::vector<Variant>& aSharedValues,
                                     const std::vector<Variant>& aStartValues,
                                     const std::vector<Variant>& aEndValues, TqmSetKeyOptions aStartOptions,
                                     TqmSetKeyOptions aEndOptions)
{
    CheckBrowseMode();
    // Shared {7}, start {10} and end {20} give the range from (7, 10) to (7, 20). Both keys are
    // filled before the cursor is touched, so a value that fails to convert leaves the active
    // range in force.
    SetKeyFields(kiRangeStart, aSharedValues, aStartValues, aStartOptions);
    SetKeyFields(kiRangeEnd, aSharedValues, aEndValues, aEndOptions);
    ApplyRange();
}

void TqmIndexDataSet::ApplyRangeToCursor()
{
    if (dsInternalWriteOnly) return;
    // An unchanged range is not set again, which also keeps the lookup cursor. The comparison
    // covers the headers, so a changed exclusive flag alone makes a new range.
    if (idKeyBuffers[kiCurRangeStart] == idKeyBuffers[kiRangeStart] &&
        idKeyBuffers[kiCurRangeEnd] == idKeyBuffers[kiRangeEnd])
        return;
    // The lower bound in the cursor's order.
    const TqmKeyIndex lower = FlipOrder() ? kiRangeEnd : kiRangeStart;
    // With flipped order, a start of 20 and an end of 10 reach the engine as lower bound 10 and
    // upper bound 20.
    const TqmKeyIndex upper = FlipOrder() ? kiRangeStart : kiRangeEnd;
    const TKeyHeader lowerHeader = KeyHeader(lower), upperHeader = KeyHeader(upper);
    int32_t lowerCount, lowerPartial, upperCount, upperPartial;
    EngineKeyCounts(lowerHeader, lowerCount, lowerPartial);
    EngineKeyCounts(upperHeader, upperCount, upperPartial);
    // A bound whose key was not modified is passed as null and leaves that side open.
    CheckEngineResult(dsAbstractCursor->RangeSet(
        lowerCount, lowerPartial, idIndexDirectKey,
        lowerHeader.Modified ? KeyBuffer(lower) + cKeyData : nullptr, !lowerHeader.Exclusive, upperCount,
        upperPartial, idIndexDirectKey, upperHeader.Modified ? KeyBuffer(upper) + cKeyData : nullptr,
        !upperHeader.Exclusive));
    // Recorded only once the engine has accepted the range; after a failure the kiCur keys still
    // describe the last range that was set.
    idKeyBuffers[kiCurRangeStart] = idKeyBuffers[kiRangeStart];
    idKeyBuffers[kiCurRangeEnd] = idKeyBuffers[kiRangeEnd];
    LookupStateInvalid();
}

void TqmIndexDataSet::ApplyRange()
{
    CheckBrowseMode();
    ApplyRangeToCursor();
    First();
}

bool TqmIndexDataSet::ResetRangeOnCursor()
{
    if (dsInternalWriteOnly || idKeyBuffers[kiCurRangeStart].empty()) return false;
    if (!KeyHeader(kiCurRangeStart).Modified && !KeyHeader(kiCurRangeEnd).Modified) return false;
    CheckEngineResult(dsAbstractCursor->RangeReset());
    // Only the current keys are cleared. The entered ones in kiRangeStart and kiRangeEnd stay, so
    // ApplyRange can set the same range again.
    InitKeyBuffer(kiCurRangeStart);
    InitKeyBuffer(kiCurRangeEnd);
    LookupStateInvalid();
    return true;
}

void TqmIndexDataSet::CancelRange()
{
    CheckBrowseMode();
    // Brings the cursor to the active record before the range goes, so that Resync can work from
    // that place.
    UpdateCursorPos();
    if (ResetRangeOnCursor()) Resync({});
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> TqmIndexDataSet::SaveRange()
{
    if (!HasActiveRange()) return {};
    return {idKeyBuffers[kiCurRangeStart], idKeyBuffers[kiCurRangeEnd]};
}

void TqmIndexDataSet::RestoreRange(const std::pair<std::vector<uint8_t>, std::vector<uint8_t>>& aRange)
{
    // SaveRange returns an empty pair when there was no range, which fails this test, as do keys
    // saved with another buffer size. The call then does nothing, and a range already in force
    // stays.
    if (aRange.first.size() != size_t(idKeyBufferSize) || aRange.second.size() != size_t(idKeyBufferSize))
        return;
    idKeyBuffers[kiRangeStart] = aRange.first;
    idKeyBuffers[kiRangeEnd] = aRange.second;
    ApplyRangeToCursor();
    First();
}

bool TqmIndexDataSet::HasActiveRangeStart()
{
    // Looks at the key in force, not at the entered one: a bound that was typed but not yet
    // applied does not count.
    return Active() && !idKeyBuffers[kiCurRangeStart].empty() && KeyHeader(kiCurRangeStart).Modified;
}

bool TqmIndexDataSet::HasActiveRangeEnd()
{
    return Active() && !idKeyBuffers[kiCurRangeEnd].empty() && KeyHeader(kiCurRangeEnd).Modified;
}

bool TqmIndexDataSet::HasActiveRange()
{
    return HasActiveRangeStart() || HasActiveRangeEnd();
}

// ---------------------------------------------------------------------------------------------------
// Master/detail

void TqmIndexDataSet::SetMasterSource(TDataSource* aValue)
{
    if (aValue && IsLinkedTo(aValue)) RaiseMsgFmt(SqmCircularDataLink, {aValue->Name()});
    idMasterLink.SetDataSource(aValue);
}

// Pairs the fields by position: the first master field goes to the first index field. The state
// decides where the values land: in the key buffer for SetLinkRanges, in the new record for
// DoOnNewRecord.
void TqmIndexDataSet::TakeMasterValues()
{
    const std::vector<TField*>& masters = idMasterLink.Fields();
    for (size_t i = 0; i < masters.size(); ++i)
        IndexFields(int32_t(i))->SetAsVariant(masters[i]->AsVariant());
}

void TqmIndexDataSet::SetLinkRanges()
{
    FillKeyBuffer(kiRangeStart,
                  [&]
                  {
                      TakeMasterValues();
                      // Modified is set outright, so the detail stays bounded whatever the master
                      // values are, Null included.
                      SetKeyHeader(kiRangeStart, {true, false, int32_t(idMasterLink.Fields().size()), 0});
                  });
    // Equal inclusive bounds select the details whose leading index fields match the master.
    idKeyBuffers[kiRangeEnd] = idKeyBuffers[kiRangeStart];
}

void TqmIndexDataSet::MasterChanged()
{
    CheckBrowseMode();
    SetLinkRanges();
    ApplyRange();
}

void TqmIndexDataSet::MasterDisabled()
{
    CancelRange();
}

void TqmIndexDataSet::AfterEngineOpen()
{
    if (!idMasterLink.Active() || idMasterLink.Fields().empty()) return;
    SetLinkRanges();
    ApplyRangeToCursor();
}

void TqmIndexDataSet::DoOnNewRecord()
{
    // Runs before the base class, so the link values are already in the record when its own
    // handling of the new record starts.
    if (idMasterLink.Active()) TakeMasterValues();
    TqmDataset::DoOnNewRecord();
}

} // namespace qm
