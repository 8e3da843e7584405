// The value side of CAST: the conversion of a value to each storage field type with its range checks
// and text forms (numbers in the invariant format, dates as SQL literals), and the locale a CAST gives
// its text through COLLATE, CHARACTER SET and compare flags.

#include "sql/qmsqlCondExpFunctions.h"

#include "dictionary/qmsdDateTimeParser.h"
#include "dictionary/qmsdFmtBcd.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllLocales.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/Guid.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"

#include <cmath>
#include <limits>

namespace qm
{

namespace
{

// Being noreturn, this lets value-returning callers end a branch with it and need no return
// statement afterwards.
[[noreturn]] void RaiseInvalidCast(PTokenRecord aLocation)
{
    TqmSqlNode::RaiseStatementError(u"Invalid cast" + TokenRecordLocation(aLocation));
}

[[noreturn]] void RaiseTruncation(PTokenRecord aLocation)
{
    TqmSqlNode::RaiseStatementError(u"Invalid cast" + TokenRecordLocation(aLocation) +
                                    u" string data truncation");
}

[[noreturn]] void RaiseNotSql(std::u16string_view aText, const char16_t* aWhat)
{
    TqmSqlNode::RaiseStatementError(u"Cast error: The string \"" + std::u16string(aText) +
                                    u"\" does not represent a valid SQL " + aWhat);
}

bool IsText(const Variant& aValue)
{
    return aValue.VarType() == varOleStr || aValue.VarType() == varString;
}

// Unsigned 64-bit values are added by hand to the kinds SqlIsIntegerVarType names, so the integer
// branches of the conversions below take them too.
bool IsIntegerKind(TVarType aType)
{
    return SqlIsIntegerVarType(aType) || aType == varUInt64;
}

bool IsNumberKind(TVarType aType)
{
    return IsIntegerKind(aType) || aType == varSingle || aType == varDouble || aType == varCurrency;
}

// A double truncated toward zero, refused when it has no 64-bit integer.
int64_t TruncatedInt64(double aValue, PTokenRecord aLocation)
{
    const double whole = std::trunc(aValue);
    // The upper bound is exclusive because 2^63 itself has no signed 64-bit integer, while -2^63
    // does. NaN and the infinities stop at isfinite. The test has to come before the conversion,
    // which is undefined in C++ for a value out of range. -3.7 passes and gives -3.
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
        RaiseInvalidCast(aLocation);
    return int64_t(whole);
}

// Brings each source kind to one 64-bit integer, so that ToInteger has a single value to check
// against the target's range. Fractions are cut toward zero, not rounded, and a date loses its
// time of day.
int64_t ToInt64(const Variant& aValue, PTokenRecord aLocation)
{
    const TVarType kind = aValue.VarType();
    if (IsIntegerKind(kind)) return aValue.AsInt64();
    switch (kind)
    {
    case varSingle:
    case varDouble:
        return TruncatedInt64(aValue.AsDouble(), aLocation);
    case varCurrency:
        // Currency is an integer counting ten-thousandths, so the division drops the fraction:
        // 12.9999 is held as 129999 and gives 12, and -1.5 is held as -15000 and gives -1.
        return aValue.VCurrency() / 10000;
    case varDate:
        return TruncatedInt64(aValue.VDate(), aLocation);
    case varBoolean:
        return aValue.VBoolean() ? 1 : 0;
    case varFMTBcd:
        return FmtBcdToInt64(aValue.VBcd(), true);
    default:
        if (IsText(aValue)) return StrToInt64(aValue.AsString());
        RaiseInvalidCast(aLocation);
    }
}

struct TIntegerRange
{
    int64_t Low, High;
    const char16_t* Name;
};

// Widens first and narrows last: the value is checked as a 64-bit integer, and only a value that
// fits reaches the narrowing conversion, which would otherwise wrap without a word. Casting 300 to
// a byte raises the range error where a bare conversion would give 44.
Variant ToInteger(const Variant& aValue, TqmFieldType aTarget, PTokenRecord aLocation)
{
    const int64_t value = ToInt64(aValue, aLocation);
    // Returns the value it has checked, so each case can wrap the check directly in its narrowing
    // conversion. The name is only for the error message.
    auto checked = [&](int64_t aLow, int64_t aHigh, const char16_t* aName)
    {
        if (value < aLow || value > aHigh)
            throw EqmInternalSQLException(u"Range error while casting: %s value out of range:%d",
                                          {std::u16string(aName), value});
        return value;
    };
    switch (aTarget)
    {
    case qmtByte:
        return Variant(uint8_t(checked(0, 255, u"byte")));
    case qmtWord16:
        return Variant(uint16_t(checked(0, 65535, u"word")));
    case qmtInt8:
        return Variant(int8_t(checked(-128, 127, u"shortint")));
    case qmtInt16:
        return Variant(int16_t(checked(-32768, 32767, u"smallint")));
    case qmtInt32:
        return Variant(int32_t(checked(-2147483648LL, 2147483647LL, u"integer")));
    // Needs no range check, since ToInt64 has already refused what does not fit 64 bits.
    case qmtInt64:
        return Variant((long long)value);
    default: // qmtWord32, qmtAutoInc, qmtRecRev
        // The unsigned 32-bit range is carried in a double, which holds each integer up to
        // 4294967295 exactly. The counter types share this range, so a negative number is refused
        // for them as well.
        return Variant(double(checked(0, 4294967295LL, u"dword")));
    }
}

// Any number but zero is true. Text counts only when it spells one of the two SQL words, and kinds
// such as dates fall through to the error at the end.
Variant ToBoolean(const Variant& aValue, PTokenRecord aLocation)
{
    const TVarType kind = aValue.VarType();
    if (IsNumberKind(kind)) return Variant(aValue.AsDouble() != 0);
    if (kind == varBoolean) return aValue;
    // Compared as a decimal, so a very small non-zero value is not lost on the way through a
    // double.
    if (kind == varFMTBcd) return Variant(BcdCompare(aValue.VBcd(), Int64ToBcd(0)) != 0);
    if (IsText(aValue))
    {
        // Upper case makes the match independent of letter case, but the whole text has to match:
        // "true" is accepted, while "1" or "TRUE " with a trailing blank ends in the cast error.
        const std::u16string text = CharUpper(aValue.AsString());
        if (text == u"TRUE") return Variant(true);
        if (text == u"FALSE") return Variant(false);
    }
    RaiseInvalidCast(aLocation);
}

// Equal values are refused too, so at least one integer digit remains: size 5 with 4 decimals
// passes, size 4 with 4 decimals does not.
void CheckPrecision(int32_t aSize, int32_t aDecimals)
{
    if (aDecimals >= aSize) throw EqmInternalSQLException(u"DECIMAL precision must be greater than scale");
}

// The decimal normalised to aSize digits with aDecimals places; fraction digits beyond them are cut,
// integer digits that do not fit are "BCD overflow".
TBcd Normalised(const TBcd& aValue, int32_t aSize, int32_t aDecimals)
{
    TBcd result{};
    BcdToFmtBcdChecked(aValue, aSize, aDecimals, result, qmBcdFractionDigitDropped);
    return result;
}

// Currency keeps four decimal places in a 64-bit integer, a far smaller range than a decimal has,
// so a decimal may satisfy its declared size and still fail here. That failure is reported as a
// BCD overflow.
Variant CurrencyOf(const TBcd& aValue)
{
    int64_t currency = 0;
    if (!BcdToCurr(aValue, currency)) qmRaiseBcdOverflow();
    return Variant::FromCurrency(currency);
}

// The common numeric form for ToDecimal when the source is not already a decimal. Text is read
// with the invariant settings, so the result does not depend on the regional settings of the
// machine.
long double ToExtended(const Variant& aValue, PTokenRecord aLocation)
{
    const TVarType kind = aValue.VarType();
    if (IsIntegerKind(kind)) return (long double)aValue.AsInt64();
    switch (kind)
    {
    case varSingle:
    case varDouble:
        return aValue.AsDouble();
    case varCurrency:
        return (long double)aValue.VCurrency() / 10000.0L;
    case varDate:
        return aValue.VDate();
    case varBoolean:
        return aValue.VBoolean() ? 1 : 0;
    default:
        if (IsText(aValue)) return StrToFloat(aValue.AsString(), InvariantFormatSettings());
        // Kinds without a branch of their own get the variant's own conversion. Its error is
        // turned into the cast error, which carries the position in the statement.
        try
        {
            return aValue.AsDouble();
        }
        catch (const EVariantError&)
        {
            RaiseInvalidCast(aLocation);
        }
    }
}

Variant ToDecimal(const Variant& aValue, TqmFieldType aTarget, int32_t aSize, int32_t aDecimals,
                  PTokenRecord aLocation)
{
    // A decimal source has its own path, so a decimal target receives its digits without a detour
    // through binary floating point.
    if (aValue.VarType() == varFMTBcd)
    {
        if (aTarget == qmtSingle || aTarget == qmtDouble || aTarget == qmtExtended)
        {
            const double number = StrToFloat(BcdToStr(aValue.VBcd(), u'.'), InvariantFormatSettings());
            // A single is still stored in a double, but rounded to float precision first, so 0.1
            // becomes about 0.100000001. Without the inner conversion it would keep digits that a
            // single cannot have.
            return Variant(aTarget == qmtSingle ? double(float(number)) : number);
        }
        CheckPrecision(aSize, aDecimals);
        const TBcd normalised = Normalised(aValue.VBcd(), aSize, aDecimals);
        // Only qmtFmtBCD keeps the decimal form. The other targets that get here, currency and
        // qmtBCD, are stored as currency, which may overflow once more in CurrencyOf.
        return aTarget == qmtFmtBCD ? Variant(normalised) : CurrencyOf(normalised);
    }
    const long double number = ToExtended(aValue, aLocation);
    switch (aTarget)
    {
    case qmtSingle:
        return Variant(double(float(number)));
    case qmtDouble:
    case qmtExtended:
        return Variant(double(number));
    case qmtCurrency:
    case qmtBCD:
    {
        CheckPrecision(aSize, aDecimals);
        // Two steps shape the result: rounding to the four places of currency here, then cutting
        // to the declared scale below. 1.23456 becomes 12346 ten-thousandths, that is 1.2346, and
        // with two decimals 1.23.
        const long double scaled = std::nearbyint(number * 10000.0L);
        // Has to stand before the int64_t conversion below, which is undefined for NaN, infinity
        // or a value out of range. As in TruncatedInt64, 2^63 itself is already too large.
        if (!std::isfinite(scaled) || scaled < -9223372036854775808.0L || scaled >= 9223372036854775808.0L)
            qmRaiseBcdOverflow();
        TBcd decimal{};
        CurrencyToFmtBcdChecked(aSize, aDecimals, qmBcdFractionDigitDropped, decimal, int64_t(scaled));
        return CurrencyOf(decimal);
    }
    default: // qmtFmtBCD
    {
        const TVarType kind = aValue.VarType();
        // The significant digits each source kind can vouch for. A double holding 0.1 is really
        // 0.1000000000000000055, and 15 digits bring it back to 0.1; a single needs 7 for the same
        // effect. The 19 for other kinds covers the longest 64-bit integer.
        const int digits = kind == varSingle ? 7 : kind == varDouble ? 15 : 19;
        TBcd decimal{};
        if (kind == varCurrency)
            decimal = CurrToBcd(aValue.VCurrency());
        else
            FloatRecToFmtBcd(FloatToDecimal(number, digits), decimal);
        return Variant(Normalised(decimal, aSize, aDecimals));
    }
    }
}

// A number as a date-time within the calendar (0001-01-01 to 9999-12-31): one beyond it would be
// stored and then fail every reading.
Variant CalendarDate(double aValue, const char16_t* aName)
{
    // Written as a negated condition so that NaN, which fails every comparison, is refused as
    // well. Both the value and the upper limit are cut to whole days, so a time of day on the last
    // day still passes.
    if (!(std::trunc(aValue) >= MinDateTime && std::trunc(aValue) <= std::trunc(MaxDateTime)))
        throw EqmInternalSQLException(u"Range error while casting: %s value out of range:%s",
                                      {std::u16string(aName), FloatToStr(aValue)});
    // A time of 1899-12-30 has a second number below zero: -0.25 is 06:00 as 0.25 is. Keys hold the
    // one a timestamp literal gives.
    if (aValue < 0 && aValue > -1) aValue = -aValue;
    return Variant::FromDate(aValue);
}

// Numbers are read as day counts from 1899-12-30 and lose their fraction, so 2.75 becomes
// 1900-01-01. Numeric sources pass the calendar check; text is tested against the SQL date syntax
// before it is parsed.
Variant ToDate(const Variant& aValue, PTokenRecord aLocation)
{
    const TVarType kind = aValue.VarType();
    if (IsIntegerKind(kind)) return CalendarDate(double(aValue.AsInt64()), u"date");
    switch (kind)
    {
    case varSingle:
    case varDouble:
    case varDate:
        return CalendarDate(std::trunc(aValue.AsDouble()), u"date");
    case varCurrency:
        // Whole days come from integer division of the ten-thousandths: 2.75 is held as 27500 and
        // gives 2.
        return CalendarDate(double(aValue.VCurrency() / 10000), u"date");
    case varFMTBcd:
        return CalendarDate(std::trunc(BcdToDouble(aValue.VBcd())), u"date");
    default:
        if (!IsText(aValue)) RaiseInvalidCast(aLocation);
        const std::u16string text = aValue.AsString();
        if (!IsValidSqlDate(text)) RaiseNotSql(text, u"date");
        return Variant::FromDate(SqlDateToDateTime(text));
    }
}

// The time of day of a date value. In this format the fraction counts forward from midnight even
// when the day number is negative, so the sign is dropped: both 1.25 and -1.25 mean 06:00.
double FractionOf(double aValue)
{
    return std::fabs(aValue - std::trunc(aValue));
}

// Keeps only the fraction of a day. An integer has none and no case here, so it ends in the cast
// error, unlike in ToDate.
Variant ToTime(const Variant& aValue, PTokenRecord aLocation)
{
    switch (aValue.VarType())
    {
    case varSingle:
    case varDouble:
    case varDate:
        return Variant::FromDate(FractionOf(aValue.AsDouble()));
    case varCurrency:
        // The remainder takes the sign of the amount, hence llabs: -12.25 is held as -122500,
        // leaves -2500, and becomes 0.25, which is 06:00.
        return Variant::FromDate(double(std::llabs(aValue.VCurrency() % 10000)) / 10000.0);
    case varFMTBcd:
        return Variant::FromDate(FractionOf(BcdToDouble(aValue.VBcd())));
    default:
        if (!IsText(aValue)) RaiseInvalidCast(aLocation);
        const std::u16string text = aValue.AsString();
        if (!IsValidSqlTime(text)) RaiseNotSql(text, u"time");
        return Variant::FromDate(SqlTimeToDateTime(text));
    }
}

Variant ToDateTime(const Variant& aValue, TDateTime aToday, PTokenRecord aLocation)
{
    const TVarType kind = aValue.VarType();
    // Unlike ToDate, the fraction stays and becomes the time of day: 2 gives 1900-01-01 at
    // midnight, 2.25 the same day at 06:00.
    if (IsIntegerKind(kind) || kind == varSingle || kind == varDouble)
        return CalendarDate(aValue.AsDouble(), u"timestamp");
    switch (kind)
    {
    case varDate:
    {
        // A pure time lands on today.
        const TDateTime value = aValue.VDate();
        // Day number zero is the mark of a pure time, so a timestamp that really lies on
        // 1899-12-30 is treated as a time too.
        if (std::trunc(value) != 0) return aValue;
        // A TTimeStamp holds day and time in separate fields, so the day can be replaced without
        // disturbing the time. The fraction of aToday is cut first, as only its day is wanted.
        TTimeStamp stamp = DateTimeToTimeStamp(value);
        stamp.Date = DateTimeToTimeStamp(std::trunc(aToday)).Date;
        return Variant::FromDate(TimeStampToDateTime(stamp));
    }
    case varFMTBcd:
        return CalendarDate(BcdToDouble(aValue.VBcd()), u"timestamp");
    default:
        if (!IsText(aValue)) RaiseInvalidCast(aLocation);
        const std::u16string text = aValue.AsString();
        if (!IsValidSqlTimestamp(text)) RaiseNotSql(text, u"timestamp");
        return Variant::FromDate(SqlTimestampToDateTime(text));
    }
}

// A date value as the literal that reads it back.
std::u16string DateLiteral(TDateTime aValue)
{
    // The parts that are not zero choose the literal: 2.25 gives TIMESTAMP'1900-01-01 06:00:00', 2
    // gives DATE'1900-01-01' and 0.25 gives TIME'06:00:00'. Zero has neither part and becomes
    // TIME'00:00:00'. The patterns write whole seconds only.
    const bool hasDate = std::trunc(aValue) != 0;
    const bool hasTime = FractionOf(aValue) != 0;
    if (hasDate && hasTime) return u"TIMESTAMP'" + FormatDateTime(u"yyyy-mm-dd hh:nn:ss", aValue) + u"'";
    if (hasDate) return u"DATE'" + FormatDateTime(u"yyyy-mm-dd", aValue) + u"'";
    return u"TIME'" + FormatDateTime(u"hh:nn:ss", aValue) + u"'";
}

// Length is handled in two ways: text that is too long is shortened silently, while the text form
// of any other value raises an error, because a number or date with its end missing would read as
// a different value. A size of zero sets no limit in either case.
Variant ToText(const Variant& aValue, TqmFieldType aSourceType, TqmFieldType aTarget, int32_t aSize,
               int32_t aDecimals, PTokenRecord aLocation)
{
    const FormatSettings& invariant = InvariantFormatSettings();
    const TVarType kind = aValue.VarType();
    std::u16string text;
    if (IsText(aValue))
    {
        text = aValue.AsString();
        if (aSize > 0 && int64_t(text.size()) > aSize) text.resize(size_t(aSize));
    }
    else
    {
        // The declared source type is asked before the kind of the variant, since a decimal column
        // may deliver its value as a decimal, as currency or as a floating-point number.
        if (aSourceType == qmtBCD || aSourceType == qmtFmtBCD)
        {
            if (kind == varFMTBcd)
                text = BcdToStr(aValue.VBcd(), u'.');
            else if (kind == varCurrency)
                text = CurrToStr(aValue.VCurrency(), invariant);
            else
                text = FloatToStr(aValue.AsDouble(), invariant);
        }
        else if (IsIntegerKind(kind))
            text = kind == varUInt64 ? UIntToStr(aValue.VUInt64()) : IntToStr(aValue.AsInt64());
        else if (kind == varSingle || kind == varDouble)
            text = FloatToStrF(aValue.AsDouble(), FloatFormat::General,
                               aSourceType == qmtSingle || kind == varSingle ? 7 : 15, 0, invariant);
        else if (kind == varCurrency)
            text = CurrToStr(aValue.VCurrency(), invariant);
        else if (kind == varDate)
            text = DateLiteral(aValue.VDate());
        else if (kind == varBoolean)
            text = aValue.VBoolean() ? u"TRUE" : u"FALSE";
        else
            RaiseInvalidCast(aLocation);
        // 12345 cast to three characters raises the truncation error rather than returning "123".
        if (aSize > 0 && int64_t(text.size()) > aSize) RaiseTruncation(aLocation);
    }
    // CHAR(n): exactly n characters.
    if (aTarget == qmtNullString && aDecimals > 0 && aSize >= 0) text.resize(size_t(aSize), u' ');
    return Variant(text);
}

bool IsTextOrBlobType(TqmFieldType aType)
{
    return FieldTypeIsText(aType) || aType == qmtBlob || aType == qmtBlobGraphic;
}

} // namespace

// Works from its arguments alone and picks the conversion by target type. NULL is answered before
// the switch, so none of the conversions has to expect it, and a NULL cast to any type, even an
// unsupported one, stays NULL.
Variant TqmSqlsfCast::CastValue(const Variant& aValue, TqmFieldType aSourceType, TqmFieldType aTarget,
                                int32_t aSize, int32_t aDecimals, PTokenRecord aLocation, TDateTime aToday)
{
    if (aValue.IsNull()) return Variant::Null();
    switch (aTarget)
    {
    case qmtBoolean:
        return ToBoolean(aValue, aLocation);
    case qmtByte:
    case qmtWord16:
    case qmtWord32:
    case qmtInt8:
    case qmtInt16:
    case qmtInt32:
    case qmtInt64:
    case qmtAutoInc:
    case qmtRecRev:
        return ToInteger(aValue, aTarget, aLocation);
    case qmtSingle:
    case qmtDouble:
    case qmtExtended:
    case qmtCurrency:
    case qmtBCD:
    case qmtFmtBCD:
        return ToDecimal(aValue, aTarget, aSize, aDecimals, aLocation);
    case qmtDate:
        return ToDate(aValue, aLocation);
    case qmtTime:
        return ToTime(aValue, aLocation);
    case qmtDateTime:
        return ToDateTime(aValue, aToday, aLocation);
    case qmtBlob:
    case qmtBlobGraphic:
        // Decided by the declared source type, not by the kind of the variant, so text cannot be
        // cast to a blob even though both may be held in similar variants.
        if (aSourceType != qmtBlob && aSourceType != qmtBlobGraphic) RaiseInvalidCast(aLocation);
        return aValue;
    case qmtGuid:
        if (!IsText(aValue)) RaiseInvalidCast(aLocation);
        // Parsing and formatting again gives each GUID one spelling, so that equal GUIDs also
        // compare equal as text.
        return Variant(GuidToString(StringToGuid(aValue.AsString())));
    case qmtChar:
    case qmtWideChar:
    case qmtBlobMemo:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
    case qmtBlobWideMemo:
        return ToText(aValue, aSourceType, aTarget, aSize, aDecimals, aLocation);
    default: // qmtInterval, qmtByteArray and anything beyond qmtFmtBCD
        RaiseInvalidCast(aLocation);
    }
}

// The operand is asked for its type although the answer is not used, so that it still resolves
// itself; the type of the cast is the declared one.
TqmFieldType TqmSqlsfCast::ComputeType(TqmSqlContext* Context)
{
    if (FExp) FExp->GetType(Context);
    return FDataType;
}

Variant TqmSqlsfCast::ComputeValue(TqmSqlContext* Context)
{
    if (!FExp) return Variant::Null();
    const Variant value = FExp->GetValue(Context);
    // Returns before the operand's type and the current date are looked up, which a NULL does not
    // need.
    if (value.IsNull()) return value;
    // The start time of the context supplies the day that ToDateTime gives to a pure time. Without
    // a context it is today's date.
    return CastValue(value, FExp->GetType(Context), FDataType, FSize, FDecimalPlaces, FLocation,
                     Context ? Context->StartDateTime() : Date());
}

TqmLocaleDescriptor* TqmSqlsfCast::GetLocaleDesc(TqmSqlContext* Context)
{
    if (FLocaleDesc) return FLocaleDesc;
    const std::u16string collation = CollationNameStr();
    const std::u16string characterSet = CharacterSetStr();
    // With no locale or code page of its own, the cast passes on the locale of its operand. That
    // answer is not kept in FLocaleDesc, so the operand is asked again on each call.
    if (!FCodepage && collation.empty() && characterSet.empty() && !FLocale)
        return FExp ? FExp->GetLocaleDesc(Context) : nullptr;
    FLocaleDesc = qmNew<TqmLocaleDescriptor>(nullptr);
    // The numeric settings win over the names: a collation name is looked up only when FLocale is
    // zero, and a character set name only when FCodepage is zero. Results that are not positive
    // leave the new descriptor's own setting in place.
    const int32_t locale = FLocale ? FLocale : collation.empty() ? 0 : qmLocaleFromName(collation);
    if (locale > 0) FLocaleDesc->SetLocale(uint32_t(locale));
    const int32_t codePage = FCodepage              ? FCodepage
                             : characterSet.empty() ? 0
                                                    : qmCodePageFromName(characterSet);
    if (codePage > 0) FLocaleDesc->SetOverrideStorageCodepage(uint16_t(codePage));
    if (FCompareFlags)
    {
        FLocaleDesc->SetIgnoreKanaType(FCompareFlags->FIgnoreKanaType);
        FLocaleDesc->SetIgnoreNonSpace(FCompareFlags->FIgnoreNonSpace);
        FLocaleDesc->SetIgnoreSymbols(FCompareFlags->FIgnoreSymbols);
        FLocaleDesc->SetIgnoreWidth(FCompareFlags->FIgnoreWidth);
        FLocaleDesc->SetUseStringSort(FCompareFlags->FUseStringSort);
    }
    return FLocaleDesc;
}

// Compares families of types rather than exact types: a cast to DATE satisfies an expected
// timestamp, and a cast to text an expected blob. Types outside the three families, such as
// boolean, have to be identical.
void TqmSqlsfCast::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    bool matches;
    if (IsTextOrBlobType(ExpectedType))
        matches = IsTextOrBlobType(FDataType);
    else if (FieldTypeIsDateTime(ExpectedType))
        matches = FieldTypeIsDateTime(FDataType);
    else if (FieldTypeIsNumeric(ExpectedType))
        matches = FieldTypeIsNumeric(FDataType);
    else
        matches = ExpectedType == FDataType;
    if (!matches) RaiseTypeMismatch(u"");
}

} // namespace qm
