/*
 * Keeps parameters as a variant plus a field type and turns them into the raw bytes of that type.
 * A value comes in through a typed setter, which fixes the type, or through SetValue, which infers
 * one only if the type is still ftUnknown. GetDataSize and GetData then run the same conversion,
 * first to measure and then to write, so a buffer of the measured size fits as long as the
 * parameter is not changed in between. The list owns its parameters and finds them by name.
 */
#include "client/dataset/Params.h"

#include "client/dataset/DbConsts.h"
#include "client/dataset/Field.h"
#include "client/dataset/FieldClasses.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/Extended.h"
#include "platform/StringList.h"

#include <cstring>

namespace qm
{

namespace
{

constexpr TFieldTypes cTextTypes{ftString, ftFixedChar, ftWideString, ftFixedWideChar, ftMemo, ftWideMemo};
constexpr TFieldTypes cWideTextTypes{ftWideString, ftFixedWideChar};
// Types whose buffer is the value's bytes as they are.
constexpr TFieldTypes cByteTypes{ftBlob,        ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
                                 ftTypedBinary, ftOraBlob, ftBytes,   ftVarBytes};

// The type a value gives a parameter that has none.
TFieldType TypeOfValue(const Variant& aValue)
{
    switch (aValue.VarType())
    {
    case varSmallint:
    case varShortInt:
    case varByte:
        return ftSmallint;
    // A varWord goes up to 65535, beyond ftSmallint, so it takes the next wider signed type.
    case varWord:
    case varInteger:
        return ftInteger;
    case varLongWord:
        return ftLongWord;
    case varSingle:
    case varDouble:
        return ftFloat;
    case varCurrency:
        return ftBCD;
    case varDate:
        return ftDateTime;
    case varBoolean:
        return ftBoolean;
    case varString:
        return ftString;
    case varOleStr:
        return ftWideString;
    case varInt64:
    case varUInt64:
        return ftLargeint;
    case varFMTBcd:
        return ftFMTBcd;
    case varByteArray:
        return ftBlob;
    default:
        return ftUnknown;
    }
}

template <class T> int Put(void* aBuffer, T aValue)
{
    if (aBuffer) std::memcpy(aBuffer, &aValue, sizeof(T));
    return int(sizeof(T));
}

int PutBytes(void* aBuffer, const void* aData, size_t aSize)
{
    // An empty vector may hand over a null aData, which memcpy must not get even for zero bytes.
    if (aBuffer && aSize) std::memcpy(aBuffer, aData, aSize);
    return int(aSize);
}

// Writes the value of aType into aBuffer (nil: only measures) and answers the bytes.
int ValueToBuffer(TFieldType aType, const Variant& aValue, void* aBuffer)
{
    // Null is written as zero, empty text or no bytes, so the buffer alone does not tell it from a
    // real zero; that has to come from IsNull.
    const bool null = aValue.IsEmptyOrNull();
    switch (aType)
    {
    case ftString:
    case ftFixedChar:
    case ftGuid:
    {
        std::string bytes;
        if (!null) qmWideStringToString(aValue.AsString(), ClientCodePage(), bytes);
        // The terminator counts in the size: null text takes one byte, and "abc" four in a
        // single-byte code page.
        bytes.push_back(0);
        return PutBytes(aBuffer, bytes.data(), bytes.size());
    }
    case ftMemo:
    {
        std::string bytes;
        if (!null) qmWideStringToString(aValue.AsString(), ClientCodePage(), bytes);
        // No terminator here, so the returned size is the only mark of where the text ends.
        return PutBytes(aBuffer, bytes.data(), bytes.size());
    }
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo:
    {
        std::u16string text = null ? std::u16string() : aValue.AsString();
        // Sizes are in bytes at two per unit: "abc" gives 8 as ftWideString with its terminator, 6
        // as ftWideMemo.
        if (aType != ftWideMemo) text.push_back(0);
        return PutBytes(aBuffer, text.data(), text.size() * 2);
    }
    case ftSmallint:
        return Put(aBuffer, null ? int16_t(0) : aValue.AsSmallint());
    case ftWord:
        return Put(aBuffer, null ? uint16_t(0) : aValue.AsWord());
    case ftShortint:
        return Put(aBuffer, null ? int8_t(0) : aValue.AsShortInt());
    case ftByte:
        return Put(aBuffer, null ? uint8_t(0) : aValue.AsByte());
    case ftInteger:
    case ftAutoInc:
        return Put(aBuffer, null ? int32_t(0) : aValue.AsInteger());
    case ftLongWord:
        return Put(aBuffer, null ? uint32_t(0) : aValue.AsLongWord());
    case ftLargeint:
        return Put(aBuffer, null ? int64_t(0) : aValue.AsInt64());
    case ftBoolean:
        return Put(aBuffer, uint16_t(!null && aValue.AsBoolean() ? 0xFFFF : 0));
    case ftFloat:
    case ftCurrency:
        return Put(aBuffer, null ? 0.0 : aValue.AsDouble());
    case ftExtended:
    {
        const ExtendedBytes bytes = DoubleToExtended(null ? 0.0 : aValue.AsDouble());
        return PutBytes(aBuffer, bytes.data(), bytes.size());
    }
    case ftBCD:
    case ftFMTBcd:
        return Put(aBuffer, null ? TBcd{} : aValue.AsBcd());
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
    {
        // One stamp serves four types: ftDate takes its day part, ftTime its time of day, and the
        // other two a single count of milliseconds stored as a double.
        const TTimeStamp stamp = null ? TTimeStamp{} : DateTimeToTimeStamp(aValue.AsDate());
        if (aType == ftDate) return Put(aBuffer, stamp.Date);
        if (aType == ftTime) return Put(aBuffer, stamp.Time);
        return Put(aBuffer, null ? 0.0 : double(TimeStampToMSecs(stamp)));
    }
    default:
        if (cByteTypes.Contains(aType))
        {
            const std::vector<uint8_t> bytes = null ? std::vector<uint8_t>() : aValue.AsBytes();
            return PutBytes(aBuffer, bytes.data(), bytes.size());
        }
        // Types without a buffer form, ftUnknown among them, take no bytes and leave the buffer
        // untouched.
        return 0;
    }
}

} // namespace

TParam::TParam(TParams* aCollection, TFieldType aDataType, const std::u16string& aName, TParamType aParamType)
    : fCollection(aCollection), fName(aName), fDataType(aDataType), fParamType(aParamType)
{
}

int TParam::Index() const
{
    if (!fCollection) return -1;
    for (int i = 0; i < fCollection->Count(); ++i)
        if (fCollection->fItems[size_t(i)].get() == this) return i;
    return -1;
}

void TParam::SetDataType(TFieldType aValue)
{
    // A value set before the type is lost here, so the type has to come first; SetTyped writes
    // fDataType directly instead.
    fDataType = aValue;
    fValue = Variant::Null();
}

void TParam::Clear()
{
    fValue = Variant::Null();
    fBound = false;
}

void TParam::SetValue(const Variant& aValue)
{
    if (aValue.IsEmptyOrNull())
    {
        fValue = Variant::Null();
        // Null counts as a value the program gave, so it binds the parameter; Empty means none was
        // given and unbinds it. Either way the data type stays as it was.
        fBound = !aValue.IsEmpty();
        return;
    }
    // Only an untyped parameter takes its type from the value: an integer given to a ftString
    // parameter is stored as it is and becomes text in ValueToBuffer.
    if (fDataType == ftUnknown) fDataType = TypeOfValue(aValue);
    fValue = aValue;
    fBound = true;
}

void TParam::SetTyped(TFieldType aType, const Variant& aValue)
{
    // Overrides a type set earlier, so the last typed setter called decides how the value is
    // written.
    fDataType = aType;
    SetValue(aValue);
}

void TParam::SetTextType(TFieldType aType)
{
    // A text type already chosen survives: SetAsString on a ftMemo parameter leaves it a memo,
    // while a ftInteger one becomes ftString.
    if (!cTextTypes.Contains(fDataType)) fDataType = aType;
}

std::u16string TParam::AsString() const
{
    return IsNull() ? std::u16string() : fValue.AsString();
}

void TParam::SetAsString(const std::u16string& aValue)
{
    SetTextType(ftString);
    SetValue(Variant(aValue));
}

void TParam::SetAsWideString(const std::u16string& aValue)
{
    // Stricter than SetTextType: a ftString parameter turns into ftWideString too, so its text is
    // written as UTF-16 rather than in the client code page.
    if (!cWideTextTypes.Contains(fDataType)) fDataType = ftWideString;
    SetValue(Variant(aValue));
}

void TParam::SetAsMemo(const std::u16string& aValue)
{
    SetTyped(ftMemo, Variant(aValue));
}

int32_t TParam::AsInteger() const
{
    return IsNull() ? 0 : fValue.AsInteger();
}

void TParam::SetAsInteger(int32_t aValue)
{
    SetTyped(ftInteger, Variant(aValue));
}

void TParam::SetAsSmallInt(int16_t aValue)
{
    SetTyped(ftSmallint, Variant(aValue));
}

void TParam::SetAsWord(uint16_t aValue)
{
    SetTyped(ftWord, Variant(aValue));
}

int64_t TParam::AsLargeInt() const
{
    return IsNull() ? 0 : fValue.AsInt64();
}

void TParam::SetAsLargeInt(int64_t aValue)
{
    // int64_t is long on some platforms, so the cast picks the long long constructor of Variant on
    // all of them.
    SetTyped(ftLargeint, Variant(static_cast<long long>(aValue)));
}

double TParam::AsFloat() const
{
    return IsNull() ? 0.0 : fValue.AsDouble();
}

void TParam::SetAsFloat(double aValue)
{
    SetTyped(ftFloat, Variant(aValue));
}

int64_t TParam::AsCurrency() const
{
    return IsNull() ? 0 : fValue.AsCurrency();
}

void TParam::SetAsCurrency(int64_t aValue)
{
    SetTyped(ftCurrency, Variant::FromCurrency(aValue));
}

bool TParam::AsBoolean() const
{
    return !IsNull() && fValue.AsBoolean();
}

void TParam::SetAsBoolean(bool aValue)
{
    SetTyped(ftBoolean, Variant(aValue));
}

TDateTime TParam::AsDateTime() const
{
    return IsNull() ? 0.0 : fValue.AsDate();
}

void TParam::SetAsDate(TDateTime aValue)
{
    // The whole date and time is passed on; the type ftDate makes ValueToBuffer write the day
    // alone.
    SetTyped(ftDate, Variant::FromDate(aValue));
}

void TParam::SetAsTime(TDateTime aValue)
{
    SetTyped(ftTime, Variant::FromDate(aValue));
}

void TParam::SetAsDateTime(TDateTime aValue)
{
    SetTyped(ftDateTime, Variant::FromDate(aValue));
}

TBcd TParam::AsBCD() const
{
    return IsNull() ? TBcd{} : fValue.AsBcd();
}

void TParam::SetAsBCD(const TBcd& aValue)
{
    SetTyped(ftBCD, Variant(aValue));
}

void TParam::SetAsFMTBCD(const TBcd& aValue)
{
    SetTyped(ftFMTBcd, Variant(aValue));
}

std::vector<uint8_t> TParam::AsBytes() const
{
    return IsNull() ? std::vector<uint8_t>() : fValue.AsBytes();
}

void TParam::SetAsBlob(const std::vector<uint8_t>& aValue)
{
    SetTyped(ftBlob, Variant(aValue));
}

void TParam::SetAsBytes(const std::vector<uint8_t>& aValue)
{
    SetTyped(ftBytes, Variant(aValue));
}

void TParam::Assign(const TParam& aSource)
{
    if (&aSource == this) return;
    fName = aSource.fName;
    fDataType = aSource.fDataType;
    // A parameter type already set here is kept; the source's fills in only for ptUnknown.
    if (fParamType == ptUnknown) fParamType = aSource.fParamType;
    fValue = aSource.fValue;
    fBound = aSource.fBound;
    fSize = aSource.fSize;
    fPrecision = aSource.fPrecision;
    fNumericScale = aSource.fNumericScale;
}

void TParam::AssignField(const TField& aField)
{
    AssignFieldValue(aField, aField.AsVariant());
    fName = aField.FieldName();
}

void TParam::AssignFieldValue(const TField& aField, const Variant& aValue)
{
    fDataType = aField.DataType();
    fSize = aField.Size();
    fValue = aValue.IsEmptyOrNull() ? Variant::Null() : aValue;
    // Bound even for an Empty value, which SetValue would treat as unbound.
    fBound = true;
}

int TParam::GetDataSize() const
{
    return ValueToBuffer(fDataType, fValue, nullptr);
}

void TParam::GetData(void* aBuffer) const
{
    // aBuffer must hold at least GetDataSize bytes, since no length is passed along.
    ValueToBuffer(fDataType, fValue, aBuffer);
}

// ---------------------------------------------------------------------------------------------------

TParam* TParams::Items(int aIndex) const
{
    if (aIndex < 0 || aIndex >= Count()) throw EListError(Format(SListIndexError, {aIndex}));
    return fItems[size_t(aIndex)].get();
}

TParam* TParams::AddParam()
{
    fItems.push_back(std::make_unique<TParam>(this));
    return fItems.back().get();
}

TParam* TParams::CreateParam(TFieldType aDataType, const std::u16string& aName, TParamType aParamType)
{
    fItems.push_back(std::make_unique<TParam>(this, aDataType, aName, aParamType));
    return fItems.back().get();
}

void TParams::Delete(int aIndex)
{
    // Called for its range check, which throws before erase could get a bad iterator.
    Items(aIndex);
    fItems.erase(fItems.begin() + aIndex);
}

TParam* TParams::FindParam(std::u16string_view aName) const
{
    // The first of several parameters with the same name wins.
    for (const auto& param : fItems)
        if (param->Name().size() == aName.size() && qmCompareStringLocaleIC(param->Name(), aName) == 0)
            return param.get();
    return nullptr;
}

TParam* TParams::ParamByName(std::u16string_view aName) const
{
    TParam* param = FindParam(aName);
    if (!param) DatabaseErrorFmt(SParameterNotFound, {aName}, fOwner);
    return param;
}

void TParams::Assign(const TParams& aSource)
{
    if (&aSource == this) return;
    fItems.clear();
    for (const auto& source : aSource.fItems)
    {
        TParam* param = CreateParam(ftUnknown, u"", source->ParamType());
        param->Assign(*source);
    }
}

void TParams::AssignValues(const TParams& aSource)
{
    // Values go over by name: source parameters with no namesake here are skipped and nothing is
    // added. The pointer test covers a list assigned to itself.
    for (const auto& source : aSource.fItems)
        if (TParam* param = FindParam(source->Name()); param && param != source.get()) param->Assign(*source);
}

} // namespace qm
