// Locate and Lookup through an index, and the provider support of the indexed dataset. A search goes
// through the dataset's own cursor when its index begins with the searched fields, else through a
// read-only duplicate of the cursor switched to such an index (kept for the next search on the same
// fields), else through a filter (the dataset core's search).

#include "client/dataset/FieldClasses.h"
#include "client/qmdbFields.h"
#include "client/qmdbIndexDataSet.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/Convert.h"
#include "platform/WideStrings.h"

#include <limits>
#include <string>

namespace qm
{

namespace
{

bool IsTextField(const TField& aField)
{
    return ftTextTypes.Contains(aField.DataType());
}

bool IsTextVariant(const Variant& aValue)
{
    return aValue.VarType() == varOleStr || aValue.VarType() == varString;
}

// The value of key field aIndex of aCount: a single field takes the value itself (or the first element
// of an array), several the elements in order.
Variant KeyValue(const Variant& aKeyValues, size_t aIndex, size_t aCount)
{
    // A single value given for several fields yields Null for each of them, and so does a missing
    // array element: {5} for two fields gives 5 and Null.
    if (!aKeyValues.IsArray()) return aCount == 1 ? aKeyValues : Variant::Null();
    const std::vector<Variant>& values = aKeyValues.VArray();
    return aIndex < values.size() ? values[aIndex] : Variant::Null();
}

// The range an integer key field takes, from its bounds, else from its type.
bool IntegerBounds(const TField& aField, int64_t& aMin, int64_t& aMax)
{
    if (auto* large = dynamic_cast<const TLargeintField*>(&aField))
    {
        aMin = large->MinValue();
        aMax = large->MaxValue();
        // Two zero limits count as no limits, and the full 64-bit range applies.
        if (aMin == 0 && aMax == 0)
        {
            aMin = std::numeric_limits<int64_t>::min();
            aMax = std::numeric_limits<int64_t>::max();
        }
        return true;
    }
    auto* integer = dynamic_cast<const TIntegerField*>(&aField);
    if (!integer) return false;
    aMin = integer->MinValue();
    aMax = integer->MaxValue();
    int64_t typeMin = 0, typeMax = 0;
    switch (aField.DataType())
    {
    case ftSmallint:
        typeMin = std::numeric_limits<int16_t>::min();
        typeMax = std::numeric_limits<int16_t>::max();
        break;
    case ftInteger:
        typeMin = std::numeric_limits<int32_t>::min();
        typeMax = std::numeric_limits<int32_t>::max();
        break;
    case ftShortint:
        typeMin = std::numeric_limits<int8_t>::min();
        typeMax = std::numeric_limits<int8_t>::max();
        break;
    case ftWord:
        typeMax = std::numeric_limits<uint16_t>::max();
        break;
    case ftByte:
        typeMax = std::numeric_limits<uint8_t>::max();
        break;
    // Unsigned 32-bit values, which a limit of 0 would leave unsearchable.
    case ftLongWord:
        typeMax = std::numeric_limits<uint32_t>::max();
        break;
    case ftAutoInc:
        // The data type alone does not tell the sign, so the field class decides: 0 to 4294967295
        // for the unsigned one, -2147483648 to 2147483647 otherwise.
        typeMin =
            dynamic_cast<const TUnsignedAutoIncField*>(&aField) ? 0 : std::numeric_limits<int32_t>::min();
        typeMax = dynamic_cast<const TUnsignedAutoIncField*>(&aField) ? std::numeric_limits<uint32_t>::max()
                                                                      : std::numeric_limits<int32_t>::max();
        break;
    default:
        break;
    }
    // Each limit is filled in by itself, 0 counting as not set: an ftInteger field with the limits
    // 0 and 100 gets -2147483648 to 100.
    if (aMin == 0) aMin = typeMin;
    if (aMax == 0) aMax = typeMax;
    return true;
}

} // namespace

void AssignFieldFromVariant(TField& aField, const Variant& aValue)
{
    // An empty text cannot be converted to a number or a date, so it clears such a field. In a
    // text field it stays a value.
    if (IsTextVariant(aValue) && !IsTextField(aField) && aValue.AsString().empty())
        aField.Clear();
    else
        aField.SetAsVariant(aValue);
}

void TqmIndexDataSet::LookupStateInvalid()
{
    // Also reached when a range is set or reset, so a kept duplicate does not outlive the range
    // state it was made in. With the names cleared, LocateCursor chooses an index anew.
    qmFreeAndNil(idLookupCursorID);
    idLookupFieldNames.clear();
    idLookupCaseIns = false;
}

TqmAbstractCursor* TqmIndexDataSet::LocateCursor(const std::vector<TField*>& aFields,
                                                 const std::u16string& aKeyFields, bool aCaseInsensitive)
{
    // The active index serves when it begins with the fields, text fields compared the same way.
    if (!aFields.empty() && aFields.size() <= idIndexFieldMap.size())
    {
        bool serves = true;
        // An index on A, B, C serves a search on A or on A and B, but not on B alone. Text must
        // also be indexed with the same case handling, or the key order would not fit the
        // comparison.
        for (size_t i = 0; i < aFields.size() && serves; ++i)
            serves = aFields[i]->FieldNo() == idIndexFieldMap[i] &&
                     (!IsTextField(*aFields[i]) || idIndexFieldMapNC[i] == aCaseInsensitive);
        if (serves) return dsAbstractCursor;
    }
    if (idLookupCursorID && idLookupFieldNames == aKeyFields && idLookupCaseIns == aCaseInsensitive)
        return idLookupCursorID;
    LookupStateInvalid();
    // The range is made of keys of the active index, so no other index is tried while one is in
    // force. Null sends LocateRecord to the filter search of the base class.
    if (HasActiveRange()) return nullptr;
    TqmMainIndicesDescriptor* indices = TableDescriptor() ? TableDescriptor()->IndicesDescriptor() : nullptr;
    if (!indices) return nullptr;
    for (int32_t i = 0; i < indices->IndexCount(); ++i)
    {
        TqmIndexDescriptor& index = *indices->IndexDescriptor(i);
        auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index.KeyDescriptor());
        if (!key || key->KeyFieldCount() < int32_t(aFields.size()) || aFields.empty()) continue;
        bool serves = true;
        for (size_t k = 0; k < aFields.size() && serves; ++k)
        {
            TqmKeyFieldDescriptor& keyField = *key->ckdGetKeyField(int32_t(k));
            // The descriptor counts fields from 0, FieldNo from 1. Case handling matters for text
            // fields only.
            serves = keyField.FieldNumber() + 1 == aFields[k]->FieldNo() &&
                     (!keyField.Field() || !qmdbIsTextEngineType(keyField.Field()->FieldType()) ||
                      qmdbKeyFieldIgnoresCase(keyField) == aCaseInsensitive);
        }
        if (!serves) continue;
        TqmAbstractCursor* duplicate = nullptr;
        uint32_t code = dsAbstractCursor->Duplicate(omReadOnly, duplicate);
        if (code == 0) code = duplicate->SwitchToIndex(index.Name(), -1, false);
        // The dataset does not hold the duplicate yet, so it has to be freed here before the error
        // is raised, or it would leak.
        if (code != 0)
        {
            qmFreeAndNil(duplicate);
            RaiseCode(code);
        }
        idLookupCursorID = duplicate;
        idLookupFieldNames = aKeyFields;
        idLookupCaseIns = aCaseInsensitive;
        return duplicate;
    }
    return nullptr;
}

void TqmIndexDataSet::SetLocateKey(const std::vector<TField*>& aFields, const Variant& aKeyValues,
                                   const Variant* aLast)
{
    uint8_t* spare = TempBuffer();
    // While the scope lives, the field assignments below go to the spare buffer, so a search does
    // not change the current record.
    const TFilterScope scope(*this, spare);
    dsFieldsDescriptor->InitRecord(spare);
    for (size_t i = 0; i < aFields.size(); ++i)
    {
        const bool last = i + 1 == aFields.size();
        // aLast lets IntegerPrefixSearch keep the leading values while it tries one number after
        // another in the last field.
        AssignFieldFromVariant(*aFields[i], last && aLast ? *aLast : KeyValue(aKeyValues, i, aFields.size()));
    }
}

uint32_t TqmIndexDataSet::LocateRecord(const std::u16string& aKeyFields, const Variant& aKeyValues,
                                       TLocateOptions aOptions, bool aPosition)
{
    CheckBrowseMode();
    // The search may move the dataset's own cursor even when aPosition is false, so its position
    // must no longer be taken for that of the active record.
    CursorPosChanged();
    if (dsInternalWriteOnly) return qmdbRecordNotFound;
    const std::vector<TField*> fields = GetFieldList(aKeyFields);
    TqmAbstractCursor* cursor = LocateCursor(fields, aKeyFields, aOptions.Contains(loCaseInsensitive));
    if (!cursor) return TqmDataset::LocateRecord(aKeyFields, aKeyValues, aOptions, aPosition);
    SetLocateKey(fields, aKeyValues, nullptr);
    const int32_t partialLen =
        aOptions.Contains(loPartialKey) && IsTextField(*fields.back()) ? qmdbPartialKeyLength : 0;
    // For a partial search on A and B with B a text, fieldCount is 1 and B goes as the partial
    // field. An integer B is passed whole with fieldCount 2 and left to the prefix search below.
    const int32_t fieldCount = partialLen > 0 ? int32_t(fields.size()) - 1 : int32_t(fields.size());
    uint8_t* spare = TempBuffer();
    uint32_t code = RetryFilterTimeout(
        [&](bool aFirst) {
            return cursor->RecordGetForKey(fieldCount, partialLen, false, spare, spare, !FlipOrder(), aFirst);
        });
    if (code != 0 && dsOptions.Contains(dsoAllowPartialMatchIndexedLocateForIntegers) &&
        aOptions.Contains(loPartialKey))
        code = IntegerPrefixSearch(*cursor, fields, aKeyValues, cursor == dsAbstractCursor && FlipOrder());
    // The duplicate found the record, but the dataset works with its own cursor, which therefore
    // has to be moved to the same place.
    if (code == 0 && aPosition && cursor != dsAbstractCursor)
        CheckEngineResult(dsAbstractCursor->SetToCursor(cursor));
    if (code == 0 || code == qmdbNoCurrentRecord || code == qmdbRecordNotFound) return code;
    RaiseCode(code);
}

uint32_t TqmIndexDataSet::IntegerPrefixSearch(TqmAbstractCursor& aCursor, const std::vector<TField*>& aFields,
                                              const Variant& aKeyValues, bool aBackward)
{
    TField& last = *aFields.back();
    int64_t minValue, maxValue;
    if (!IntegerBounds(last, minValue, maxValue)) return qmdbRecordNotFound;
    const Variant searched = KeyValue(aKeyValues, aFields.size() - 1, aFields.size());
    int64_t value;
    if (searched.IsEmptyOrNull()) return qmdbRecordNotFound;
    if (IsTextVariant(searched))
    {
        // Text that is no number, such as 12a, cannot be the beginning of an integer: the answer
        // is not found, not an error.
        if (!TryStrToInt64(searched.AsString(), value)) return qmdbRecordNotFound;
    }
    else
    {
        try
        {
            value = searched.AsInt64();
        }
        catch (const std::exception&)
        {
            return qmdbRecordNotFound;
        }
    }
    const std::u16string text = Utf8ToUtf16(std::to_string(value));
    uint8_t* spare = TempBuffer();
    // Every key that starts with the digits lies in [v·10^n, (v+1)·10^n) for some n: search each
    // decade in turn for its first key.
    int64_t candidate = aBackward ? value + 1 : value;
    try
    {
        for (;;)
        {
            // The limits are divided by ten so that the multiplication below cannot leave the
            // field's range: for a 16-bit field 32767 / 10 = 3276, and 3277 is refused because
            // 32770 would not fit.
            if (candidate < minValue / 10 || candidate > maxValue / 10) return qmdbRecordNotFound;
            candidate *= 10;
            const Variant bound(static_cast<long long>(candidate));
            SetLocateKey(aFields, aKeyValues, &bound);
            uint32_t code = aCursor.SetToKey(aBackward ? skaSmaller : skaGreaterEqual,
                                             int32_t(aFields.size()), 0, false, spare);
            // A search that timed out in the filter goes on by reading.
            if (code == qmdbNoCurrentRecord || (code == qmdbFilterTimedOut && !ServerFilterTimeoutCancel()))
                code = 0;
            if (code != 0) return code;
            // The seek only places the cursor at the bound. This read brings the record into the
            // spare buffer, over the key, which is why SetLocateKey fills the buffer again in each
            // round.
            code = RetryFilterTimeout(
                [&](bool) {
                    return aBackward ? aCursor.RecordGetPrior(qmltNoLock, spare)
                                     : aCursor.RecordGetNext(qmltNoLock, spare);
                });
            if (code != 0) continue;
            const TFilterScope scope(*this, spare);
            // The seek may land beyond the decade, say on 130 when there is nothing from 120 to
            // 129. Comparing the digits rejects that record, and the next decade is tried.
            if (last.AsString().substr(0, text.size()) == text) return 0;
        }
    }
    catch (const std::exception&)
    {
        return qmdbRecordNotFound;
    }
}

// ---------------------------------------------------------------------------------------------------
// Provider support

namespace
{

bool HasAllFields(const TDataSet& aDataSet, const TIndexDef& aDef)
{
    for (const std::u16string& name : SplitFieldNames(aDef.Fields()))
        if (!aDataSet.FindField(name)) return false;
    return true;
}

// The first definition with the option whose fields the dataset has; nil when none.
TIndexDef* FirstWith(TIndexDefs& aDefs, TIndexOption aOption, const TDataSet& aDataSet)
{
    for (int i = 0; i < aDefs.Count(); ++i)
        if (aDefs.Items(i)->Options().Contains(aOption) && HasAllFields(aDataSet, *aDefs.Items(i)))
            return aDefs.Items(i);
    return nullptr;
}

} // namespace

std::unique_ptr<TqmIndexDef> TqmIndexDataSet::PSGetDefaultOrder()
{
    IndexDefs().Update();
    TIndexDef* def = nullptr;
    // The index in use comes first, then a primary, then a unique one. A name or field list
    // without a matching definition falls through to those as well.
    if (!IndexFieldNames().empty())
        def = IndexDefs().GetIndexForFields(IndexFieldNames(), false);
    else if (!IndexName().empty())
        def = IndexDefs().Find(IndexName());
    if (!def) def = FirstWith(IndexDefs(), ixPrimary, *this);
    if (!def) def = FirstWith(IndexDefs(), ixUnique, *this);
    if (!def) return nullptr;
    // The definition found belongs to IndexDefs, so the caller gets a copy of its own.
    auto copy = std::make_unique<TqmIndexDef>(nullptr);
    copy->Assign(*def);
    return copy;
}

std::unique_ptr<TqmIndexDefs> TqmIndexDataSet::PSGetIndexDefs(TIndexOptions aIndexTypes)
{
    IndexDefs().Update();
    auto defs = std::make_unique<TqmIndexDefs>(this);
    for (int i = 0; i < IndexDefs().Count(); ++i)
    {
        const TIndexDef& def = *IndexDefs().Items(i);
        if (def.Name() == qmSequentialAccessIndexName) continue;
        // An empty set asks for all definitions; otherwise one shared option is enough, so a
        // request for primary and unique also takes an index that is only unique.
        if (aIndexTypes.Empty() || (def.Options().Bits() & aIndexTypes.Bits()) != 0)
            defs->AddIndexDef()->Assign(def);
    }
    return defs;
}

std::u16string TqmIndexDataSet::PSGetKeyFields()
{
    if (!Exists()) return {};
    IndexDefs().Update();
    TIndexDef* def = FirstWith(IndexDefs(), ixUnique, *this);
    return def ? def->Fields() : std::u16string();
}

void TqmIndexDataSet::PSSetParams(TParams& aParams)
{
    // Called once for the start key and once for the end key, so both bounds get the same values.
    // A parameter without a name goes to the index field at its own position in the list.
    const auto assignFields = [&]
    {
        for (int i = 0; i < aParams.Count(); ++i)
        {
            const TParam& param = *aParams.Items(i);
            TField* field = param.Name().empty() ? IndexFields(i) : FieldByName(param.Name());
            field->SetAsVariant(param.Value());
        }
        if (!dsOptions.Contains(dsoSetKeyFieldCountForPSSetParams)) return;
        // Counts up to the last index field that has a value: 5, Null, 7 gives 3, while 5, Null,
        // Null gives 1, so trailing empty fields do not narrow the range.
        int32_t count = 0;
        for (int32_t i = 0; i < IndexFieldCount(); ++i)
            if (!IndexFields(i)->IsNull()) count = i + 1;
        SetKeyFieldCount(count);
    };
    if (aParams.Count() > 0)
    {
        Open();
        SetRangeStart();
        assignFields();
        // Its CheckBrowseMode closes the start key, which is still being edited, just as the one
        // in ApplyRange closes the end key.
        SetRangeEnd();
        assignFields();
        ApplyRange();
    }
    else if (Active() && !dsOptions.Contains(dsoKeepExistingRangeForPSSetParams))
        CancelRange();
    PSReset();
}

} // namespace qm
