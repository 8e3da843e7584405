#include "sql/qmsqlKeyBounds.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"

#include <cmath>
#include <limits>
#include <vector>

namespace qm
{

namespace
{

// Twice the equality tolerances, so that rounding of the bound itself cannot cut a match off.
constexpr double cFloatSlack = 2e-10;
constexpr double cDateTimeSlack = 2.0 / 86400000.0;
// The compare flag that ignores case.
constexpr uint32_t cIgnoreCaseFlag = 0x00000001;

bool IntegerRange(TqmFieldType aType, int64_t& aMin, int64_t& aMax)
{
    switch (aType)
    {
    case qmtByte:
        aMin = 0, aMax = 255;
        return true;
    case qmtWord16:
        aMin = 0, aMax = 65535;
        return true;
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        aMin = 0, aMax = 4294967295LL;
        return true;
    case qmtInt8:
        aMin = -128, aMax = 127;
        return true;
    case qmtInt16:
        aMin = -32768, aMax = 32767;
        return true;
    case qmtInt32:
        aMin = -2147483648LL, aMax = 2147483647LL;
        return true;
    case qmtInt64:
        aMin = std::numeric_limits<int64_t>::min(), aMax = std::numeric_limits<int64_t>::max();
        return true;
    default:
        return false;
    }
}

bool IsTextType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString;
}

bool IsEightBitText(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtShortString || aType == qmtNullString;
}

// A number as the comparison sees it: an integer kind exactly, the floating kinds as a double.
bool NumericValue(const Variant& aValue, bool& aIsInteger, int64_t& aInteger, double& aDouble)
{
    const TVarType type = aValue.VarType();
    if (SqlIsIntegerVarType(type))
    {
        aIsInteger = true;
        aInteger = aValue.AsInt64();
        aDouble = double(aInteger);
        return true;
    }
    if (type == varUInt64)
    {
        aIsInteger = false;
        aDouble = aValue.AsDouble();
        return true;
    }
    if (type == varDouble || type == varSingle || type == varCurrency)
    {
        aIsInteger = false;
        aDouble = aValue.AsDouble();
        return !std::isnan(aDouble);
    }
    return false;
}

// Writes the value into a scratch record of the field's table and reads it back as stored. False
// when the field refuses the value.
bool StoredForm(TqmSqlFieldProxy* Field, const Variant& aValue, Variant& aStored)
{
    TqmSqlTableProxy* table = Field->OwnerTable();
    std::vector<uint8_t> scratch(size_t(table->RecordLen()) + 8, 0);
    uint8_t* own = table->SwapRecordBuffer(scratch.data());
    try
    {
        table->Insert();
        const bool assigned = Field->SetValue(aValue, true, false);
        aStored = assigned ? Field->GetValue(nullptr, false, Field->GetType(), false) : Variant::Null();
        table->SwapRecordBuffer(own);
        return assigned;
    }
    catch (...)
    {
        table->SwapRecordBuffer(own);
        return false;
    }
}

bool StoresExactly(TqmSqlFieldProxy* Field, const Variant& aValue)
{
    Variant stored;
    if (!StoredForm(Field, aValue, stored) || stored.IsNull()) return false;
    if (IsTextType(Field->GetType()))
        return stored.VarType() == varOleStr || stored.VarType() == varString
                   ? stored.AsString() == aValue.AsString()
                   : false;
    try
    {
        return CompareVariantsFast(stored, aValue, 0, 0) == qmSqlCmpEqual;
    }
    catch (...)
    {
        return false;
    }
}

bool IsText(const Variant& aValue)
{
    return aValue.VarType() == varOleStr || aValue.VarType() == varString;
}

// The text fits the field and survives its code page unchanged.
bool TextFits(TqmSqlFieldProxy* Field, const std::u16string& aText)
{
    return int64_t(aText.size()) <= Field->GetSize() && StoresExactly(Field, Variant(aText));
}

TqmSqlKeyFit IntegerEquality(int64_t aMin, int64_t aMax, bool aIsInteger, int64_t aInteger, double aDouble,
                             Variant& Low, Variant& High)
{
    if (aIsInteger)
    {
        if (aInteger < aMin || aInteger > aMax) return kfEmpty;
        Low = High = Variant(static_cast<long long>(aInteger));
        return kfExact;
    }
    const double low = std::floor(aDouble), high = std::ceil(aDouble);
    if (high < double(aMin) || low > double(aMax)) return kfEmpty;
    if (low == high && low >= -9.2e18 && low <= 9.2e18)
    {
        Low = High = Variant(static_cast<long long>(low));
        return kfExact;
    }
    // Any integer equal to a fraction (within the tolerance) is its floor or its ceiling.
    Low = Variant(static_cast<long long>(std::max(low, double(aMin))));
    High = Variant(static_cast<long long>(std::min(high, double(aMax))));
    if (std::isinf(low) || std::isinf(high)) return kfDropped;
    return kfWidened;
}

TqmSqlKeyFit IntegerBound(int64_t aMin, int64_t aMax, bool aIsInteger, int64_t aInteger, double aDouble,
                          bool aUpper, Variant& Key, bool& Include)
{
    long double value = aIsInteger ? (long double)aInteger : (long double)aDouble;
    bool exact = aIsInteger || std::floor(aDouble) == aDouble;
    if (!exact) value = aUpper ? std::ceil((long double)aDouble) : std::floor((long double)aDouble);
    if (aUpper)
    {
        if (value > (long double)aMax) return kfDropped;
        if (value < (long double)aMin) return kfEmpty;
    }
    else
    {
        if (value < (long double)aMin) return kfDropped;
        if (value > (long double)aMax) return kfEmpty;
    }
    Key = Variant(static_cast<long long>(value));
    if (exact) return kfExact;
    Include = true;
    return kfWidened;
}

} // namespace

bool IntegerFieldRange(TqmFieldType aType, int64_t& aMin, int64_t& aMax)
{
    return IntegerRange(aType, aMin, aMax);
}

bool KeyOrderServes(TqmSqlFieldProxy* Field, const TqmSqlIndexSegmentInfo& Segment, bool aEquality)
{
    if (!IsTextType(Field->GetType())) return true;
    TqmLocaleDescriptor* fieldLocale = Field->GetLocaleDesc();
    const uint32_t fieldLcid = fieldLocale ? fieldLocale->Locale() : 0;
    // Texts equal in code units have equal keys under any collation.
    if (aEquality && fieldLcid == 0) return true;
    const uint32_t keyLcid = Segment.siLocale ? Segment.siLocale->Locale() : 0;
    if (keyLcid != fieldLcid) return false;
    uint32_t keyFlags = Segment.siLocale ? Segment.siLocale->Flags() : 0;
    if (Segment.IgnoreCase) keyFlags |= cIgnoreCaseFlag;
    const uint32_t fieldFlags = fieldLocale ? fieldLocale->Flags() : 0;
    // An equality or a prefix is served by a coarser key; the order of an interval only by the same.
    return aEquality ? (fieldFlags & ~keyFlags) == 0 : fieldFlags == keyFlags;
}

TqmSqlKeyFit FitEqualityKey(TqmSqlFieldProxy* Field, const Variant& Value, Variant& Low, Variant& High)
{
    if (Value.IsEmptyOrNull()) return kfEmpty;
    const TqmFieldType type = Field->GetRealType();
    bool isInteger = false;
    int64_t integer = 0;
    double number = 0;
    int64_t min = 0, max = 0;
    if (IntegerRange(type, min, max))
    {
        if (!NumericValue(Value, isInteger, integer, number)) return kfDropped;
        return IntegerEquality(min, max, isInteger, integer, number, Low, High);
    }
    if (type == qmtSingle || type == qmtDouble || type == qmtExtended)
    {
        if (!NumericValue(Value, isInteger, integer, number) || std::isinf(number)) return kfDropped;
        Low = Variant(number - cFloatSlack);
        High = Variant(number + cFloatSlack);
        return kfWidened;
    }
    if (type == qmtDate || type == qmtTime || type == qmtDateTime)
    {
        if (StoresExactly(Field, Value))
        {
            Low = High = Value;
            return kfExact;
        }
        if (Value.VarType() != varDate && Value.VarType() != varDouble) return kfDropped;
        const double day = Value.AsDouble();
        Low = Variant::FromDate(day - cDateTimeSlack);
        High = Variant::FromDate(day + cDateTimeSlack);
        return kfWidened;
    }
    if (IsTextType(type))
    {
        if (!IsText(Value)) return kfDropped;
        // Only a padded (fixed-width) column compares without its trailing blanks; any other stores and
        // compares them. A value that loses blanks here may still differ from the column's texts (a
        // value of an unpadded column compares with its blanks), so its key only narrows the range.
        const std::u16string value = Value.AsString();
        const bool padded = Field->GetDecimals() != 0;
        const std::u16string text = padded ? SqlWithoutTrailingBlanks(value) : value;
        if (!TextFits(Field, text)) return kfDropped;
        Low = High = Variant(text);
        return text == value ? kfExact : kfWidened;
    }
    if (!StoresExactly(Field, Value)) return kfDropped;
    Low = High = Value;
    return kfExact;
}

TqmSqlKeyFit FitRangeKey(TqmSqlFieldProxy* Field, const Variant& Value, bool aUpper, Variant& Key,
                         bool& Include)
{
    if (Value.IsEmptyOrNull()) return kfEmpty;
    const TqmFieldType type = Field->GetRealType();
    bool isInteger = false;
    int64_t integer = 0;
    double number = 0;
    int64_t min = 0, max = 0;
    if (IntegerRange(type, min, max))
    {
        if (!NumericValue(Value, isInteger, integer, number)) return kfDropped;
        return IntegerBound(min, max, isInteger, integer, number, aUpper, Key, Include);
    }
    if (IsTextType(type))
    {
        if (!IsText(Value)) return kfDropped;
        std::u16string text = Value.AsString();
        // A lower end may lose its trailing blanks, which only lowers it; an upper end may not.
        if (!aUpper)
        {
            const std::u16string trimmed = SqlWithoutTrailingBlanks(text);
            if (trimmed != text) Include = true;
            text = trimmed;
        }
        // An 8-bit key orders the bytes of its code page, whose multi-byte characters need not follow the
        // order of the code units the comparison uses; against an ASCII bound both orders agree.
        if (IsEightBitText(type))
            for (char16_t c : text)
                if (c > 0x7F) return kfDropped;
        if (!TextFits(Field, text)) return kfDropped;
        Key = Variant(text);
        // A collation may call different texts equal (case, width, kana), and an index may ignore more
        // than the comparison does: an exclusive end could cut off such a text on the far side.
        Include = true;
        return kfWidened;
    }
    if (StoresExactly(Field, Value))
    {
        Key = Value;
        return kfExact;
    }
    // The numeric and time columns round monotonically, so an inclusive end stays outside every match.
    const bool monotonic = type == qmtSingle || type == qmtDouble || type == qmtExtended || type == qmtDate ||
                           type == qmtTime || type == qmtDateTime;
    if (!monotonic || !NumericValue(Value, isInteger, integer, number))
    {
        if (!(monotonic && Value.VarType() == varDate)) return kfDropped;
    }
    Variant stored;
    if (!StoredForm(Field, Value, stored) || stored.IsNull()) return kfDropped;
    Key = Value;
    Include = true;
    return kfWidened;
}

TqmSqlKeyFit FitPrefixKey(TqmSqlFieldProxy* Field, const Variant& Value, Variant& Key, int32_t& aLength)
{
    const TqmFieldType type = Field->GetRealType();
    if (!IsTextType(type) || !IsText(Value)) return kfDropped;
    const std::u16string prefix = Value.AsString();
    if (prefix.empty()) return kfDropped;
    // An 8-bit key counts bytes, which a character beyond ASCII may not match.
    if (IsEightBitText(type))
        for (char16_t c : prefix)
            if (c > 0x7F) return kfDropped;
    if (!TextFits(Field, prefix)) return kfDropped;
    Key = Variant(prefix);
    aLength = int32_t(prefix.size());
    return kfExact;
}

} // namespace qm
