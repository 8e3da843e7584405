/*
 * Carries values between a field and its dataset's record, converts them to and from typed forms,
 * and keeps a dataset's list of fields. Typed reads go through GetAsVariant to GetVarValue, and
 * writes through SetAsVariantValue to SetVarValue; the base versions of GetVarValue and
 * SetVarValue only raise, so a usable field type has to supply its own. Raw bytes pass through
 * GetData and SetData, which both need a dataset. While Validate runs, GetData answers with the
 * value under test instead of the stored one.
 */
#include "client/dataset/Field.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/DbConsts.h"
#include "dictionary/qmsdFieldCopy.h"
#include "foundation/qmllNameCompare.h"
#include "foundation/qmllUtils.h"

#include <algorithm>
#include <cstring>

namespace qm
{

QM_CLASS_INFO(TField, TComponent)

namespace
{

bool SameName(std::u16string_view a, std::u16string_view b)
{
    // The length test comes first, so names of different length never match, whatever the locale
    // comparison would say.
    return a.size() == b.size() && qmSameTextLocaleIC(a, b);
}

bool IsBlank(char16_t c)
{
    // Counts control characters such as tab and line feed as blanks too.
    return c <= u' ';
}

} // namespace

// Splits at semicolons, trims each part and drops empty ones: "A; B;;" gives "A" and "B". Order
// and duplicates are kept, and an empty string gives an empty list.
std::vector<std::u16string> SplitFieldNames(std::u16string_view aNames)
{
    std::vector<std::u16string> names;
    size_t start = 0;
    while (start <= aNames.size())
    {
        size_t end = aNames.find(u';', start);
        if (end == std::u16string_view::npos) end = aNames.size();
        std::u16string_view name = aNames.substr(start, end - start);
        while (!name.empty() && IsBlank(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && IsBlank(name.back()))
            name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

// ---------------------------------------------------------------------------------------------------

TField::TField(TComponent* aOwner) : TComponent(aOwner) {}

TField::TField(TComponent* aOwner, TFieldType aDataType) : TComponent(aOwner), fDataType(aDataType) {}

TField::~TField()
{
    // Takes the pointer out of the dataset's list, which would otherwise be left pointing at a
    // destroyed field.
    if (fDataSet) fDataSet->fFields.Remove(this);
}

// Moves the field to another dataset, or detaches it when given null. All checks come before the
// first change, so an error leaves the field in its old dataset and list.
void TField::SetDataSet(TDataSet* aDataSet)
{
    if (aDataSet == fDataSet) return;
    if (fDataSet) fDataSet->CheckInactive();
    if (aDataSet)
    {
        aDataSet->CheckInactive();
        if (aDataSet->FindField(fFieldName)) DatabaseErrorFmt(SDuplicateFieldName, {fFieldName}, aDataSet);
    }
    if (fDataSet) fDataSet->fFields.Remove(this);
    fDataSet = aDataSet;
    if (fDataSet) fDataSet->fFields.Add(this);
}

void TField::SetFieldName(const std::u16string& aName)
{
    // Finding the field itself is no duplicate, so it can be given its own name again.
    if (fDataSet)
        if (TField* other = fDataSet->FindField(aName); other && other != this)
            DatabaseErrorFmt(SDuplicateFieldName, {aName}, fDataSet);
    fFieldName = aName;
}

void TField::SetFieldKind(TFieldKind aValue)
{
    if (aValue == fFieldKind) return;
    if (fDataSet) fDataSet->CheckInactive();
    fFieldKind = aValue;
}

void TField::SetSize(int aValue)
{
    if (aValue == fSize) return;
    if (fDataSet) fDataSet->CheckInactive();
    fSize = aValue;
}

int TField::Index() const
{
    return fDataSet ? fDataSet->Fields().IndexOf(this) : -1;
}

bool TField::CanModify() const
{
    if (fReadOnly || !fDataSet) return false;
    // Calculated and lookup fields take values only while the dataset is computing them, whatever
    // the dataset's own CanModify says.
    if (fFieldKind == fkCalculated || fFieldKind == fkLookup) return fDataSet->State() == dsCalcFields;
    return fDataSet->CanModify();
}

// Answers false for a null value. A null aBuffer asks only whether there is a value and copies
// nothing.
bool TField::GetData(void* aBuffer) const
{
    if (!fDataSet || fValidating) [[unlikely]]
        return GetDataAside(aBuffer);
    // Scans read fields record by record: most are in the record as they are.
    bool null = false;
    size_t size = 0;
    // A null pointer means the bytes cannot be read in place, and the read falls through to
    // GetFieldData; the null flag counts only when a pointer comes back.
    if (const uint8_t* bytes =
            fDataSet->InPlaceFieldBytes(fFieldNo, TDataSet::TInPlaceKind::Bytes, null, size))
    {
        if (null) return false;
        if (!aBuffer) return true;
        qmCopyFieldBytes(aBuffer, bytes, size);
        return true;
    }
    return fDataSet->GetFieldData(const_cast<TField*>(this), aBuffer);
}

bool TField::GetDataAside(void* aBuffer) const
{
    // GetData also comes here without a dataset, so this test must precede the copy, where
    // fValidating could be null.
    if (!fDataSet) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
    if (aBuffer) std::memcpy(aBuffer, fValidating, size_t(DataSize()));
    return true;
}

void TField::SetData(const void* aBuffer)
{
    if (!fDataSet) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
    fDataSet->SetFieldData(this, aBuffer);
}

// Lets OnValidate read the proposed value through the ordinary accessors by pointing fValidating
// at it. The guard clears the pointer even when the handler throws to reject the value, so later
// reads see the record again.
void TField::Validate(const void* aBuffer)
{
    if (!OnValidate) return;
    // A null value is validated as what the record holds now.
    struct TRestore
    {
        const void*& Slot;
        ~TRestore() { Slot = nullptr; }
    } restore{fValidating};
    fValidating = aBuffer;
    OnValidate(*this);
}

Variant TField::OldValue() const
{
    if (!fDataSet) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
    return fDataSet->GetStateFieldValue(dsOldValue, this);
}

void TField::Change()
{
    if (OnChange) OnChange(*this);
}

void TField::FocusControl()
{
    // The field travels as an integer in the event's info argument, and the receiver has to cast
    // it back.
    if (fDataSet && fDataSet->Active()) fDataSet->DataEvent(deFocusControl, reinterpret_cast<intptr_t>(this));
}

// ---------------------------------------------------------------------------------------------------
// Value accessors through the variant form

Variant TField::GetVarValue() const
{
    AccessError(u"Variant");
}

void TField::SetVarValue(const Variant&)
{
    AccessError(u"Variant");
}

Variant TField::GetAsVariant() const
{
    return GetVarValue();
}

void TField::SetAsVariantValue(const Variant& aValue)
{
    // Empty and null both clear the field and never reach SetVarValue.
    if (aValue.IsEmptyOrNull())
    {
        Clear();
        return;
    }
    try
    {
        SetVarValue(aValue);
    }
    catch (const EVariantError&)
    {
        // Conversion failures become a database error naming the value and the field; other
        // exceptions pass through unchanged. Any text InvalidValueMessage returns must therefore
        // take those two arguments in this order.
        DatabaseErrorFmt(InvalidValueMessage(), {VarToStr(aValue), DisplayName()}, fDataSet);
    }
    catch (const EConvertError&)
    {
        DatabaseErrorFmt(InvalidValueMessage(), {VarToStr(aValue), DisplayName()}, fDataSet);
    }
}

std::u16string_view TField::InvalidValueMessage() const
{
    return SInvalidValue;
}

std::u16string TField::GetAsString() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? std::u16string() : v.AsString();
}

void TField::SetAsStringValue(const std::u16string& aValue)
{
    // An empty string clears the field instead of being stored as text.
    if (aValue.empty())
        Clear();
    else
        SetAsVariantValue(Variant(aValue));
}

std::string TField::GetAsAnsiString() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? std::string() : v.AsAnsiString();
}

void TField::SetAsAnsiStringValue(const std::string& aValue)
{
    if (aValue.empty())
        Clear();
    else
        SetAsVariantValue(Variant(aValue));
}

int32_t TField::GetAsInteger() const
{
    Variant v = GetAsVariant();
    // Null reads as 0, so a caller that must tell the two apart has to test for null separately.
    // The other typed getters likewise answer with zero, false or an empty value.
    return v.IsEmptyOrNull() ? 0 : v.AsInteger();
}

int64_t TField::GetAsLargeInt() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? 0 : v.AsInt64();
}

double TField::GetAsFloat() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? 0.0 : v.AsDouble();
}

int64_t TField::GetAsCurrency() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? 0 : v.AsCurrency();
}

bool TField::GetAsBoolean() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? false : v.AsBoolean();
}

TDateTime TField::GetAsDateTime() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? 0.0 : v.AsDate();
}

TBcd TField::GetAsBCD() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? TBcd{} : v.AsBcd();
}

std::vector<uint8_t> TField::GetAsBytes() const
{
    Variant v = GetAsVariant();
    return v.IsEmptyOrNull() ? std::vector<uint8_t>() : v.AsBytes();
}

std::u16string TField::GetText(bool) const
{
    // The flag is ignored here, so both settings give the same text.
    return GetAsString();
}

void TField::AccessError(std::u16string_view aTypeName) const
{
    DatabaseErrorFmt(SFieldAccessError, {DisplayName(), aTypeName}, fDataSet);
}

// ---------------------------------------------------------------------------------------------------

TField* TFields::Fields(int aIndex) const
{
    if (aIndex < 0 || aIndex >= Count()) DatabaseError(SFieldIndexError, fDataSet);
    return fList[size_t(aIndex)];
}

TField* TFields::FindField(std::u16string_view aName) const
{
    // A linear search in list order, where the first match wins; FieldByName raises where this
    // answers null.
    for (TField* f : fList)
        if (SameName(f->FieldName(), aName)) return f;
    return nullptr;
}

TField* TFields::FieldByName(std::u16string_view aName) const
{
    TField* f = FindField(aName);
    if (!f) DatabaseErrorFmt(SFieldNotFound, {aName}, fDataSet);
    return f;
}

TField* TFields::FieldByNumber(int aFieldNo) const
{
    for (TField* f : fList)
        if (f->FieldNo() == aFieldNo) return f;
    return nullptr;
}

int TFields::IndexOf(const TField* aField) const
{
    auto it = std::find(fList.begin(), fList.end(), aField);
    // Answers -1 for a field that is not in the list, which TField::Index also gives for a field
    // without a dataset.
    return it == fList.end() ? -1 : int(it - fList.begin());
}

void TFields::Remove(TField* aField)
{
    auto it = std::find(fList.begin(), fList.end(), aField);
    // Removing a field that is not listed does nothing. The list only drops the pointer and does
    // not delete the field.
    if (it != fList.end()) fList.erase(it);
}

} // namespace qm
