/*
 * Converts between the raw bytes of a dataset's record buffer and typed values, with one field
 * class for each scalar data type. A read fetches the field-buffer bytes with GetData, treats
 * False as null and builds a text, number or variant; a write converts the value, lays it out in
 * the field's exact format and hands it to SetData. TField routes accessors that a class does not
 * override through GetVarValue and SetVarValue, so these two carry the general path and the
 * overrides are direct routes beside it. The layout follows DataType, and for the types of
 * variable length also Size, so both must be settled before a value is read or written.
 */
#include "client/dataset/FieldClasses.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/DbConsts.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllWideString.h"
#include "platform/Convert.h"
#include "platform/Extended.h"
#include "platform/Guid.h"

#include <cstring>
#include <limits>

namespace qm
{

// The second name is the direct base class declared in the header; the two must be kept in step
// when a class is moved in the hierarchy.
QM_CLASS_INFO(TStringField, TField)
QM_CLASS_INFO(TWideStringField, TField)
QM_CLASS_INFO(TGuidField, TStringField)
QM_CLASS_INFO(TNumericField, TField)
QM_CLASS_INFO(TIntegerField, TNumericField)
QM_CLASS_INFO(TSmallintField, TIntegerField)
QM_CLASS_INFO(TShortintField, TIntegerField)
QM_CLASS_INFO(TWordField, TIntegerField)
QM_CLASS_INFO(TByteField, TIntegerField)
QM_CLASS_INFO(TLongWordField, TIntegerField)
QM_CLASS_INFO(TAutoIncField, TIntegerField)
QM_CLASS_INFO(TUnsignedAutoIncField, TAutoIncField)
QM_CLASS_INFO(TLargeintField, TNumericField)
QM_CLASS_INFO(TFloatField, TNumericField)
QM_CLASS_INFO(TCurrencyField, TFloatField)
QM_CLASS_INFO(TExtendedField, TNumericField)
QM_CLASS_INFO(TBooleanField, TField)
QM_CLASS_INFO(TDateTimeField, TField)
QM_CLASS_INFO(TDateField, TDateTimeField)
QM_CLASS_INFO(TTimeField, TDateTimeField)
QM_CLASS_INFO(TBytesField, TField)
QM_CLASS_INFO(TVarBytesField, TBytesField)
QM_CLASS_INFO(TBCDField, TNumericField)
QM_CLASS_INFO(TFMTBCDField, TBCDField)
QM_CLASS_INFO(TVariantField, TField)

uint16_t ClientCodePage()
{
    return qmDefaultCodePage;
}

std::string EncodeTextWithin(std::u16string_view aText, uint16_t aCodePage, size_t aMaxBytes)
{
    std::string whole;
    qmWideStringToString(aText, aCodePage, whole);
    // The usual case ends here with a single conversion; only a text that is too long pays for the
    // piecewise one below.
    if (whole.size() <= aMaxBytes) return whole;
    // Character by character, so that no multi-byte character is cut in half.
    std::string result;
    for (size_t i = 0; i < aText.size();)
    {
        // A high surrogate is taken together with the unit after it, since half a pair cannot be
        // converted on its own.
        size_t units = (aText[i] >= 0xD800 && aText[i] <= 0xDBFF && i + 1 < aText.size()) ? 2 : 1;
        std::string piece;
        qmWideStringToString(aText.substr(i, units), aCodePage, piece);
        // Stops at the first character that does not fit, even if a later, shorter one would. With
        // UTF-8 and a limit of 4, "aé€" gives 1 + 2 bytes, the 3-byte "€" would make 6, and the
        // result is the 3 bytes of "aé".
        if (result.size() + piece.size() > aMaxBytes) break;
        result += piece;
        i += units;
    }
    return result;
}

namespace
{

// The field's buffer, or nothing for a null value.
std::vector<uint8_t> ReadBuffer(const TField& aField, bool& aIsNull)
{
    std::vector<uint8_t> buffer(size_t(std::max(aField.DataSize(), 0)));
    aIsNull = !aField.GetData(buffer.data());
    return buffer;
}

// T must be exactly as large as the field's DataSize, because GetData writes that many bytes to
// its address. The value is zeroed first, so it is defined for a null field too.
template <class T> bool ReadValue(const TField& aField, T& aValue)
{
    aValue = T{};
    return aField.GetData(&aValue);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Text

TStringField::TStringField(TComponent* aOwner, TFieldType aType) : TField(aOwner, aType)
{
    // A virtual call in a constructor stops at the class being built, so TGuidField's override is
    // not reached from here and that class sets its own size afterwards.
    SetSize(20);
}

std::string TStringField::GetAsAnsiString() const
{
    bool isNull;
    std::vector<uint8_t> buffer = ReadBuffer(*this, isNull);
    if (isNull) return {};
    const char* text = reinterpret_cast<const char*>(buffer.data());
    // The search for the terminator is bounded by Size, so a text that fills the field ends there
    // at the latest. A 0 byte inside the value ends it earlier.
    return std::string(text, strnlen(text, size_t(Size())));
}

// The buffer has Size + 1 zeroed bytes and at most Size are copied, so the terminator is always
// present. The cut is by bytes and may split a multi-byte character; SetAsStringValue avoids that
// by shortening the text beforehand. An empty value is stored as an empty text, since SetData gets
// a buffer and not nil.
void TStringField::SetAsAnsiStringValue(const std::string& aValue)
{
    std::vector<uint8_t> buffer(size_t(DataSize()), 0);
    std::memcpy(buffer.data(), aValue.data(), std::min(aValue.size(), size_t(Size())));
    SetData(buffer.data());
}

std::u16string TStringField::GetAsString() const
{
    std::u16string text;
    qmStringToWideString(GetAsAnsiString(), ClientCodePage(), text);
    return text;
}

void TStringField::SetAsStringValue(const std::u16string& aValue)
{
    SetAsAnsiStringValue(EncodeTextWithin(aValue, ClientCodePage(), size_t(Size())));
}

Variant TStringField::GetVarValue() const
{
    // Asks for null separately, because GetAsString returns an empty text both for null and for an
    // empty value.
    if (!GetData(nullptr)) return Variant::Null();
    return Variant(GetAsString());
}

void TStringField::SetVarValue(const Variant& aValue)
{
    SetAsStringValue(aValue.AsString());
}

TWideStringField::TWideStringField(TComponent* aOwner) : TField(aOwner, ftWideString)
{
    SetSize(20);
}

std::u16string TWideStringField::GetAsString() const
{
    bool isNull;
    std::vector<uint8_t> buffer = ReadBuffer(*this, isNull);
    if (isNull) return {};
    const auto* text = reinterpret_cast<const char16_t*>(buffer.data());
    size_t length = 0;
    // Size counts UTF-16 units, so a character outside the basic plane takes two of them.
    while (length < size_t(Size()) && text[length] != 0)
        ++length;
    return std::u16string(text, length);
}

void TWideStringField::SetAsStringValue(const std::u16string& aValue)
{
    std::vector<uint8_t> buffer(size_t(DataSize()), 0);
    size_t length = std::min(aValue.size(), size_t(Size()));
    // Half of a surrogate pair is no character.
    if (length > 0 && length < aValue.size() && aValue[length - 1] >= 0xD800 && aValue[length - 1] <= 0xDBFF)
        --length;
    std::memcpy(buffer.data(), aValue.data(), length * 2);
    SetData(buffer.data());
}

Variant TWideStringField::GetVarValue() const
{
    if (!GetData(nullptr)) return Variant::Null();
    return Variant(GetAsString());
}

void TWideStringField::SetVarValue(const Variant& aValue)
{
    SetAsStringValue(aValue.AsString());
}

TGuidField::TGuidField(TComponent* aOwner) : TStringField(aOwner, ftGuid)
{
    TStringField::SetSize(38);
}

void TGuidField::SetSize(int)
{
    // The braced text is always 38 characters.
    TStringField::SetSize(38);
}

// ---------------------------------------------------------------------------------------------------
// Integers

namespace
{

// Width in bytes and signedness of an integer type; reading, range checks and DataSize all derive
// from it.
struct TIntegerLayout
{
    int Size;
    bool Signed;
};

// The flag matters for ftAutoInc alone and changes only the sign, not the width. The default
// covers ftInteger.
TIntegerLayout LayoutOf(TFieldType aType, bool aUnsignedAutoInc)
{
    switch (aType)
    {
    case ftSmallint:
        return {2, true};
    case ftWord:
        return {2, false};
    case ftShortint:
        return {1, true};
    case ftByte:
        return {1, false};
    case ftLongWord:
        return {4, false};
    case ftAutoInc:
        return {4, !aUnsignedAutoInc};
    default:
        return {4, true};
    }
}

int64_t LoadInteger(const uint8_t* p, TIntegerLayout aLayout)
{
    switch (aLayout.Size)
    {
    case 1:
        // The cast to the narrow signed type extends the sign: the byte 0xFF is -1 as ftShortint
        // and 255 as ftByte. The wider cases work the same way, with memcpy because the buffer
        // need not be aligned.
        return aLayout.Signed ? int64_t(int8_t(p[0])) : int64_t(p[0]);
    case 2:
    {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return aLayout.Signed ? int64_t(int16_t(v)) : int64_t(v);
    }
    default:
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return aLayout.Signed ? int64_t(int32_t(v)) : int64_t(v);
    }
    }
}

void RangeError(const TField& aField, int64_t aValue, int64_t aMin, int64_t aMax)
{
    DatabaseErrorFmt(SFieldRangeError,
                     {IntToStr(aValue), aField.DisplayName(), IntToStr(aMin), IntToStr(aMax)},
                     aField.DataSet());
}

// The field's own bounds, when either is set.
void CheckBounds(const TField& aField, int64_t aValue, int64_t aMin, int64_t aMax)
{
    if ((aMin != 0 || aMax != 0) && (aValue < aMin || aValue > aMax)) RangeError(aField, aValue, aMin, aMax);
}

} // namespace

TIntegerField::TIntegerField(TComponent* aOwner, TFieldType aType) : TNumericField(aOwner, aType) {}

int TIntegerField::DataSize() const
{
    // The width of an auto-increment field is 4 either way, so the sign flag can be passed as
    // False.
    return LayoutOf(DataType(), false).Size;
}

int32_t TIntegerField::GetAsInteger() const
{
    // Read straight from the buffer: scans read a field per record.
    uint8_t buffer[4] = {};
    if (!GetData(buffer)) return 0;
    // Held in 64 bits, so that an ftLongWord of 3000000000 stays positive and is seen to exceed
    // 2147483647. Only the unsigned 4-byte types can get there.
    const int64_t v = LoadInteger(buffer, LayoutOf(DataType(), IsUnsignedAutoInc()));
    // An unsigned value past the signed range fails as its variant does.
    if (v > std::numeric_limits<int32_t>::max()) return TField::GetAsInteger();
    return int32_t(v);
}

int64_t TIntegerField::GetAsLargeInt() const
{
    uint8_t buffer[4] = {};
    if (!GetData(buffer)) return 0;
    return LoadInteger(buffer, LayoutOf(DataType(), IsUnsignedAutoInc()));
}

void TIntegerField::CheckRange(int64_t aValue) const
{
    const TIntegerLayout layout = LayoutOf(DataType(), IsUnsignedAutoInc());
    const int bits = layout.Size * 8;
    const int64_t low = layout.Signed ? -(int64_t(1) << (bits - 1)) : 0;
    // For ftSmallint, bits is 16 and the range is -32768 to 32767; for ftWord it is 0 to 65535.
    // The shifts are done in 64 bits because 1 << 32 would not fit a 32-bit int.
    const int64_t high = layout.Signed ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
    if (aValue < low || aValue > high) RangeError(*this, aValue, low, high);
    // The field's own bounds come second, so a value outside the type is reported with the type's
    // limits.
    CheckBounds(*this, aValue, fMinValue, fMaxValue);
}

void TIntegerField::SetAsLargeIntValue(int64_t aValue)
{
    // Must come before the copy: the buffer format keeps only the low bytes, so an unchecked 70000
    // in an ftWord field would be stored as 4464.
    CheckRange(aValue);
    // Little-endian: the low bytes are the value of every width.
    uint8_t buffer[8];
    std::memcpy(buffer, &aValue, 8);
    SetData(buffer);
}

Variant TIntegerField::GetVarValue() const
{
    uint8_t buffer[4] = {};
    if (!GetData(buffer)) return Variant::Null();
    const TIntegerLayout layout = LayoutOf(DataType(), IsUnsignedAutoInc());
    const int64_t v = LoadInteger(buffer, layout);
    // The variant takes the type of the column, so that its width and sign survive; the 4-byte
    // types differ only by sign, which the layout knows.
    switch (DataType())
    {
    case ftSmallint:
        return Variant(int16_t(v));
    case ftShortint:
        return Variant(int8_t(v));
    case ftWord:
        return Variant(uint16_t(v));
    case ftByte:
        return Variant(uint8_t(v));
    default:
        return layout.Signed ? Variant(int32_t(v)) : Variant(uint32_t(v));
    }
}

void TIntegerField::SetVarValue(const Variant& aValue)
{
    SetAsLargeIntValue(aValue.AsInt64());
}

std::u16string_view TIntegerField::InvalidValueMessage() const
{
    return SInvalidIntegerValue;
}

TUnsignedAutoIncField::TUnsignedAutoIncField(TComponent* aOwner) : TAutoIncField(aOwner)
{
    // DataType stays ftAutoInc; the flag alone changes how the bytes are read and checked. Four
    // 0xFF bytes give 4294967295 here and -1 in a TAutoIncField.
    SetUnsignedAutoInc(true);
}

TLargeintField::TLargeintField(TComponent* aOwner) : TNumericField(aOwner, ftLargeint) {}

int64_t TLargeintField::GetAsLargeInt() const
{
    int64_t v;
    return ReadValue(*this, v) ? v : 0;
}

void TLargeintField::SetAsLargeIntValue(int64_t aValue)
{
    // No check of the type's range is needed, since every int64_t fits the 8-byte format.
    CheckBounds(*this, aValue, fMinValue, fMaxValue);
    SetData(&aValue);
}

Variant TLargeintField::GetVarValue() const
{
    int64_t v;
    if (!ReadValue(*this, v)) return Variant::Null();
    // int64_t is long on some platforms; the cast names one integer type for the variant there
    // too.
    return Variant(static_cast<long long>(v));
}

void TLargeintField::SetVarValue(const Variant& aValue)
{
    SetAsLargeIntValue(aValue.AsInt64());
}

std::u16string_view TLargeintField::InvalidValueMessage() const
{
    return SInvalidIntegerValue;
}

// ---------------------------------------------------------------------------------------------------
// Floating point

TFloatField::TFloatField(TComponent* aOwner, TFieldType aType) : TNumericField(aOwner, aType) {}

double TFloatField::GetAsFloat() const
{
    double v;
    return ReadValue(*this, v) ? v : 0.0;
}

void TFloatField::SetAsFloatValue(double aValue)
{
    SetData(&aValue);
}

Variant TFloatField::GetVarValue() const
{
    double v;
    if (!ReadValue(*this, v)) return Variant::Null();
    return Variant(v);
}

void TFloatField::SetVarValue(const Variant& aValue)
{
    SetAsFloatValue(aValue.AsDouble());
}

std::u16string TFloatField::GetText(bool aDisplayText) const
{
    double v;
    if (!ReadValue(*this, v)) return {};
    const FormatSettings& settings = DefaultFormatSettings();
    // The currency format is for display only; the edit text uses the fixed format, which carries
    // no currency symbol. Both take the number of decimals from the process's settings.
    if (fCurrency)
        return FloatToStrF(v, aDisplayText ? FloatFormat::Currency : FloatFormat::Fixed, fPrecision,
                           settings.CurrencyDecimals, settings);
    return FloatToStrF(v, FloatFormat::General, fPrecision, 0, settings);
}

std::u16string_view TFloatField::InvalidValueMessage() const
{
    return SInvalidFloatValue;
}

TCurrencyField::TCurrencyField(TComponent* aOwner) : TFloatField(aOwner, ftCurrency)
{
    // The buffer still holds a double, as in TFloatField; the flag affects only GetText.
    SetCurrency(true);
}

TExtendedField::TExtendedField(TComponent* aOwner) : TNumericField(aOwner, ftExtended) {}

Variant TExtendedField::GetVarValue() const
{
    uint8_t buffer[10];
    if (!GetData(buffer)) return Variant::Null();
    // Values pass through double in both directions, so digits beyond its 53-bit precision are not
    // kept.
    return Variant(FromExtended(buffer));
}

void TExtendedField::SetVarValue(const Variant& aValue)
{
    const ExtendedBytes bytes = ToExtended(aValue.AsDouble());
    SetData(bytes.data());
}

std::u16string_view TExtendedField::InvalidValueMessage() const
{
    return SInvalidFloatValue;
}

// ---------------------------------------------------------------------------------------------------
// Booleans

TBooleanField::TBooleanField(TComponent* aOwner) : TField(aOwner, ftBoolean) {}

Variant TBooleanField::GetVarValue() const
{
    uint16_t v;
    if (!ReadValue(*this, v)) return Variant::Null();
    return Variant(v != 0);
}

void TBooleanField::SetVarValue(const Variant& aValue)
{
    // True is written with all bits set, while reading accepts any non-zero value.
    const uint16_t v = aValue.AsBoolean() ? 0xFFFF : 0;
    SetData(&v);
}

std::u16string_view TBooleanField::InvalidValueMessage() const
{
    return SInvalidBoolValue;
}

// ---------------------------------------------------------------------------------------------------
// Dates and times

TDateTimeField::TDateTimeField(TComponent* aOwner, TFieldType aType) : TField(aOwner, aType) {}

Variant TDateTimeField::GetVarValue() const
{
    // Large enough for all three formats; a date or time fills only the first 4 bytes, which the
    // integer below takes.
    uint8_t buffer[8] = {};
    if (!GetData(buffer)) return Variant::Null();
    int32_t part;
    std::memcpy(&part, buffer, 4);
    switch (DataType())
    {
    case ftDate:
        // The buffer counts days from 0001-01-01 and TDateTime from its own day 0; DateDelta is
        // the distance between them.
        return Variant::FromDate(TDateTime(part) - DateDelta);
    case ftTime:
        // A TDateTime holds the time as a fraction of a day: 43200000 milliseconds / 86400000 =
        // 0.5, which is noon.
        return Variant::FromDate(TDateTime(part) / MSecsPerDay);
    default:
    {
        double msecs;
        std::memcpy(&msecs, buffer, 8);
        return Variant::FromDate(TimeStampToDateTime(MSecsToTimeStamp(int64_t(msecs))));
    }
    }
}

void TDateTimeField::SetVarValue(const Variant& aValue)
{
    // Splits the value into a day number and milliseconds of the day. A date field stores only the
    // first part and a time field only the second; the other part is dropped.
    const TTimeStamp stamp = DateTimeToTimeStamp(aValue.AsDate());
    switch (DataType())
    {
    case ftDate:
        SetData(&stamp.Date);
        break;
    case ftTime:
        SetData(&stamp.Time);
        break;
    default:
    {
        // Both parts in one number: one second into day 1 is 1 × 86400000 + 1000 = 86401000.
        const double msecs = double(TimeStampToMSecs(stamp));
        SetData(&msecs);
    }
    }
}

void TDateTimeField::SetAsStringValue(const std::u16string& aValue)
{
    if (aValue.empty()) return Clear();
    // The text is parsed according to the field's type, then takes the common path through the
    // variant to SetVarValue.
    switch (DataType())
    {
    case ftDate:
        return SetAsDateTimeValue(StrToDate(aValue));
    case ftTime:
        return SetAsDateTimeValue(StrToTime(aValue));
    default:
        return SetAsDateTimeValue(StrToDateTime(aValue));
    }
}

std::u16string TDateTimeField::GetText(bool aDisplayText) const
{
    Variant v = GetVarValue();
    if (v.IsNull()) return {};
    const TDateTime value = v.VDate();
    // DisplayFormat applies to the display text only. The edit text, which AsString also returns,
    // keeps the standard format that SetAsStringValue parses.
    if (aDisplayText && !DisplayFormat().empty()) return FormatDateTime(DisplayFormat(), value);
    switch (DataType())
    {
    case ftDate:
        return DateToStr(value);
    case ftTime:
        return TimeToStr(value);
    default:
        return DateTimeToStr(value);
    }
}

// ---------------------------------------------------------------------------------------------------
// Bytes

TBytesField::TBytesField(TComponent* aOwner, TFieldType aType) : TField(aOwner, aType)
{
    SetSize(16);
}

Variant TBytesField::GetVarValue() const
{
    bool isNull;
    std::vector<uint8_t> buffer = ReadBuffer(*this, isNull);
    if (isNull) return Variant::Null();
    if (DataType() == ftVarBytes)
    {
        uint16_t length;
        std::memcpy(&length, buffer.data(), 2);
        // The stored length is limited to Size, so a larger number in the prefix cannot lead past
        // the end of the buffer: with Size 16, a prefix of 20 yields 16 bytes.
        length = uint16_t(std::min<int>(length, Size()));
        return Variant(std::vector<uint8_t>(buffer.begin() + 2, buffer.begin() + 2 + length));
    }
    return Variant(std::move(buffer));
}

void TBytesField::SetVarValue(const Variant& aValue)
{
    const std::vector<uint8_t> bytes = aValue.AsBytes();
    std::vector<uint8_t> buffer(size_t(DataSize()), 0);
    // Bytes beyond Size are dropped. Three bytes written to an ftBytes field of Size 5 read back
    // as five, padded with zeros; an ftVarBytes field records the count and gives back three.
    const size_t count = std::min(bytes.size(), size_t(Size()));
    if (DataType() == ftVarBytes)
    {
        const uint16_t length = uint16_t(count);
        std::memcpy(buffer.data(), &length, 2);
        std::memcpy(buffer.data() + 2, bytes.data(), count);
    }
    else
        std::memcpy(buffer.data(), bytes.data(), count);
    SetData(buffer.data());
}

std::u16string TBytesField::GetAsString() const
{
    Variant v = GetVarValue();
    if (v.IsNull()) return {};
    const std::vector<uint8_t>& bytes = v.VBytes();
    // Each byte becomes the character of the same number, without a code page: 0xE9 reads as
    // U+00E9.
    return std::u16string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------------------
// Packed decimals

TBCDField::TBCDField(TComponent* aOwner, TFieldType aType) : TNumericField(aOwner, aType)
{
    SetSize(4);
}

// Reads the packed decimal directly, so it is not subject to the Currency conversion in
// GetVarValue.
TBcd TBCDField::GetAsBCD() const
{
    TBcd v;
    return ReadValue(*this, v) ? v : TBcd{};
}

Variant TBCDField::GetVarValue() const
{
    TBcd v;
    if (!ReadValue(*this, v)) return Variant::Null();
    int64_t currency;
    // Currency is a 64-bit count of ten-thousandths, so 1.5 becomes 15000. A packed decimal can
    // hold far larger numbers, and one that BcdToCurr rejects raises an error instead of yielding
    // a wrong value.
    if (!BcdToCurr(v, currency)) throw EBcdOverflowException(u"BCD overflow");
    return Variant::FromCurrency(currency);
}

void TBCDField::SetVarValue(const Variant& aValue)
{
    // The whole packed decimal is stored for ftBCD as well; the narrowing to Currency happens only
    // when the variant is read.
    const TBcd v = aValue.AsBcd();
    SetData(&v);
}

std::u16string_view TBCDField::InvalidValueMessage() const
{
    return SInvalidFloatValue;
}

// Replaces only the reading side: the variant carries the packed decimal itself, so there is no
// Currency limit. Writing is inherited.
Variant TFMTBCDField::GetVarValue() const
{
    TBcd v;
    if (!ReadValue(*this, v)) return Variant::Null();
    return Variant(v);
}

TVariantField::TVariantField(TComponent* aOwner) : TField(aOwner, ftVariant) {}

} // namespace qm
