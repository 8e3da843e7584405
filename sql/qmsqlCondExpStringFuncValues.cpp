// The value side of the string functions of special syntax: POSITION, SUBSTRING by positions or by a
// regular expression, OVERLAY (also of a date or time part), TRIM, CHAR_LENGTH and OCTET_LENGTH, with
// the type checks made when their type is computed.

#include "sql/qmsqlCondExpFunctions.h"

#include "dictionary/qmsdNativeVariantConverter.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlRegEx.h"

#include <cmath>
#include <limits>
#include <memory>

namespace qm
{

namespace
{

// A value as the string functions read it: byte arrays one character per byte.
std::u16string TextOf(const Variant& aValue)
{
    // Offsets and lengths worked out on the result are therefore byte offsets for binary values,
    // and the searches and cuts below need no separate path for them.
    return aValue.VarType() == varByteArray ? VariantBytesToString(aValue) : aValue.AsString();
}

bool IsWideType(TqmFieldType aType)
{
    return aType == qmtWideChar || aType == qmtWideString || aType == qmtBlobWideMemo;
}

// These are the result types under which SUBSTRING, OVERLAY of a text and TRIM may stand. Their
// arguments are matched against qmtShortString instead.
bool IsTextOrBlobType(TqmFieldType aType)
{
    return FieldTypeIsText(aType) || aType == qmtBlob || aType == qmtBlobGraphic;
}

// Splits the components of a date or time OVERLAY in two: these three need a date operand, and the
// callers treat every other part as one of a time. iUnspec would count as a time part here, so the
// callers test for it first.
bool IsDatePart(TqmSqlIntervalDef aPart)
{
    return aPart == iYear || aPart == iMonth || aPart == iDay;
}

// The span [aIndex, aIndex + aLength) of a text of aTextLength, 1-based, clamped to the text.
TqmSqlTextSpan ClampedSpan(int64_t aTextLength, int64_t aIndex, int64_t aLength)
{
    // The flags say that the start counts from the left and that the third number is a length, not
    // an end position.
    return SqlTextSpan(aTextLength, aIndex, false, aLength, false, false);
}

// The text with the span cut out (SUBSTRING) or replaced by aPlacing (OVERLAY).
std::u16string Cut(const std::u16string& aText, const TqmSqlTextSpan& aSpan, const std::u16string* aPlacing)
{
    // Start is 1-based and substr 0-based. For "abcdef" with Start 3 and Count 2, SUBSTRING gives
    // "cd" and OVERLAY with "X" gives "abXef"; a Count of 0 makes OVERLAY a plain insertion. Start
    // must lie between 1 and the text's size plus 1, otherwise substr throws.
    const size_t start = size_t(aSpan.Start - 1);
    if (!aPlacing) return aText.substr(start, size_t(aSpan.Count));
    return aText.substr(0, start) + *aPlacing + aText.substr(start + size_t(aSpan.Count));
}

// The functions that give a count stand only where a 32-bit integer is expected.
void MatchCount(TqmSqlNode& aFunction, TqmFieldType aExpectedType)
{
    if (aExpectedType != qmtInt32) aFunction.RaiseTypeMismatch(u"");
}

uint16_t DatePartValue(int64_t aValue)
{
    // Out of range parts are refused by the encoding as any invalid part is.
    return aValue < 0 || aValue > 65535 ? 0 : uint16_t(aValue);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// POSITION

TqmFieldType TqmSqlsfPosition::ComputeType(TqmSqlContext* Context)
{
    FArg1->MatchType(Context, qmtShortString);
    if (FArg2) FArg2->MatchType(Context, qmtShortString);
    return qmtInt32;
}

void TqmSqlsfPosition::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    MatchCount(*this, ExpectedType);
}

Variant TqmSqlsfPosition::ComputeValue(TqmSqlContext* Context)
{
    const Variant searched = FArg1->GetValue(Context);
    const Variant text = FArg2 ? FArg2->GetValue(Context) : Variant::Null();
    // A Null on either side, or a missing second argument, counts as not found and gives 0, not
    // Null. This test comes before the one for an empty needle, so an empty needle in a Null text
    // gives 0 too.
    if (searched.IsNull() || text.IsNull()) return Variant(0);
    const std::u16string needle = searched.AsString();
    if (needle.empty()) return Variant(1);
    // find is 0-based and the result 1-based, which leaves 0 free for "not found": "ca" in
    // "abcabc" is found at 2 and gives 3.
    const size_t found = TextOf(text).find(needle);
    int32_t position = found == std::u16string::npos ? 0 : int32_t(found) + 1;
    if (FResultUnit == clruBytes && FArg2->GetType(Context) == qmtWideString) position *= 2;
    return Variant(position);
}

// ---------------------------------------------------------------------------------------------------
// SUBSTRING and OVERLAY

bool TqmSqlsfSubString::IsOverlay() const
{
    // OVERLAY is a class derived from this one and shares its value code. The answer decides
    // whether a replacement text is required and whether the span is cut out or replaced.
    return dynamic_cast<const TqmSqlsfOverlay*>(this) != nullptr;
}

// RegEx is an owned raw pointer, set to nullptr as it is deleted, so dropping twice does no harm.
// The cached group value goes with it: both are filled only from static arguments and must not
// outlive a change of those.
void TqmSqlsfSubString::DropPattern()
{
    delete std::exchange(RegEx, nullptr);
    CachedGroup.Clear();
}

void TqmSqlsfSubString::Clear()
{
    TqmSqlArgsFunc::Clear();
    DropPattern();
}

void TqmSqlsfSubString::CheckIfStatic(TqmSqlContext* Context)
{
    // The caches rest on the earlier answer about which arguments are static, so they go before
    // that question is asked again.
    DropPattern();
    TqmSqlArgsFunc::CheckIfStatic(Context);
}

void TqmSqlsfSubString::Unbind()
{
    TqmSqlArgsFunc::Unbind();
    DropPattern();
}

TqmFieldType TqmSqlsfSubString::ComputeType(TqmSqlContext* Context)
{
    if (FDateTimeComponent != iUnspec)
    {
        // A date or time OVERLAY keeps the type of its operand. Only seconds take a Double,
        // because their fraction sets the milliseconds; all other parts are whole numbers.
        FArg1->MatchType(Context, IsDatePart(FDateTimeComponent) ? qmtDate : qmtTime);
        FArgPlacing->MatchType(Context, FDateTimeComponent == iSecond ? qmtDouble : qmtInt32);
        return FArg1->GetType(Context);
    }
    FArg1->MatchType(Context, qmtShortString);
    // FArg2 is either a regular expression or a start position. With a regular expression FArg3
    // picks a group, by name when it is text and by number otherwise; with positions it must be an
    // integer.
    FArg2->MatchType(Context, FArg2IsSimilar ? qmtShortString : qmtInt32);
    if (FArg3)
        FArg3->MatchType(Context, FArg2IsSimilar && FieldTypeIsText(FArg3->GetType(Context)) ? qmtShortString
                                                                                             : qmtInt32);
    if (FArgPlacing) FArgPlacing->MatchType(Context, qmtShortString);
    return FArg1->GetType(Context);
}

int32_t TqmSqlsfSubString::GetSize(TqmSqlContext* Context)
{
    return FArg1->GetSize(Context);
}

TqmLocaleDescriptor* TqmSqlsfSubString::GetLocaleDesc(TqmSqlContext* Context)
{
    return FArg1->GetLocaleDesc(Context);
}

void TqmSqlsfSubString::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    // A date part never fits where a time is expected, nor a time part where a date is; a date
    // with time takes both.
    bool matches;
    if (FDateTimeComponent == iUnspec)
        matches = IsTextOrBlobType(ExpectedType);
    else if (IsDatePart(FDateTimeComponent))
        matches = ExpectedType == qmtDate || ExpectedType == qmtDateTime;
    else
        matches = ExpectedType == qmtTime || ExpectedType == qmtDateTime;
    if (!matches) RaiseTypeMismatch(u"");
}

Variant TqmSqlsfSubString::ComputeValue(TqmSqlContext* Context)
{
    const Variant value = FArg1->GetValue(Context);
    if (value.IsNull()) return Variant::Null();
    if (FDateTimeComponent != iUnspec) return OverlayDatePart(Context, value);
    std::u16string placing;
    if (IsOverlay())
    {
        const Variant placingValue = FArgPlacing ? FArgPlacing->GetValue(Context) : Variant::Null();
        if (placingValue.IsNull()) return Variant::Null();
        placing = TextOf(placingValue);
    }
    // Cut tells OVERLAY from SUBSTRING by this pointer, not by the text being empty: an empty
    // replacement still means OVERLAY and simply deletes the span.
    const std::u16string* placed = IsOverlay() ? &placing : nullptr;
    return FArg2IsSimilar ? BySimilar(Context, value, placed) : ByPositions(Context, value, placed);
}

Variant TqmSqlsfSubString::ByPositions(TqmSqlContext* Context, const Variant& aValue,
                                       const std::u16string* aPlacing)
{
    const Variant startValue = FArg2->GetValue(Context);
    if (startValue.IsNull()) return Variant::Null();
    // Without a third argument OVERLAY replaces as many characters as it places, so placing "XY"
    // from 3 in "abcdef" gives "abXYef", while SUBSTRING asks for more than a text holds and so
    // runs to its end.
    int64_t third = aPlacing ? int64_t(aPlacing->size()) : std::numeric_limits<int32_t>::max();
    if (FArg3)
    {
        const Variant thirdValue = FArg3->GetValue(Context);
        if (thirdValue.IsNull()) return Variant::Null();
        third = thirdValue.AsInt64();
    }
    int64_t start = startValue.AsInt64();
    if (FPositionUnits == clruBytes && IsWideType(FArg1->GetType(Context)))
    {
        start /= 2;
        third /= 2;
    }
    const std::u16string text = TextOf(aValue);
    // The flags of the third argument count only when it is present; otherwise the default above
    // is taken as a plain length.
    const TqmSqlTextSpan span = SqlTextSpan(int64_t(text.size()), start, FFromDirection == dirRight, third,
                                            FArg3 && FArg3IsTo, FArg3 && FArg3Direction == dirRight);
    return Variant(Cut(text, span, aPlacing));
}

Variant TqmSqlsfSubString::BySimilar(TqmSqlContext* Context, const Variant& aValue,
                                     const std::u16string* aPlacing)
{
    // Owns a pattern compiled for this call alone. When the pattern is static, ownership passes to
    // RegEx below, and regEx stays valid because the object itself does not move. RegEx is null at
    // that point, so nothing is overwritten.
    std::unique_ptr<TqmSqlRegEx> once;
    TqmSqlRegEx* regEx = RegEx;
    if (!regEx)
    {
        const Variant pattern = FArg2->GetValue(Context);
        if (pattern.IsNull()) return Variant::Null();
        once = std::make_unique<TqmSqlRegEx>(pattern.AsString(), FSimilarIgnoreCase);
        regEx = once.get();
        if (FArg2->HasStaticValue(Context) == hsvYes) RegEx = once.release();
    }
    // -1 stands for the whole match.
    int32_t group = -1;
    if (FArg3)
    {
        Variant groupValue = CachedGroup;
        // Empty means not cached yet, which differs from Null: a Null group returns before it
        // could be cached. The cache holds the argument's value, so a group name is still looked
        // up in the pattern on each call.
        if (groupValue.IsEmpty())
        {
            groupValue = FArg3->GetValue(Context);
            if (groupValue.IsNull()) return Variant::Null();
            if (FArg3->HasStaticValue(Context) == hsvYes) CachedGroup = groupValue;
        }
        group = groupValue.VarType() == varOleStr || groupValue.VarType() == varString
                    ? regEx->GroupNumber(groupValue.AsString())
                    : groupValue.AsInteger();
        // Refusing negative numbers here keeps -1 free to mean, from now on, that no group was
        // asked for.
        if (group < 0)
            TqmSqlNode::RaiseStatementError(Format(u"The regular expression has no group %d", {group}));
    }
    const std::u16string text = TextOf(aValue);
    TqmSqlRegEx::TSpan match, groupSpan;
    bool groupMatched = false;
    // Without a match, or when the requested group took no part in it, the text comes back
    // unchanged, for SUBSTRING as well as for OVERLAY.
    if (!regEx->Search(text, group, match, groupSpan, groupMatched) || (group >= 0 && !groupMatched))
        return Variant(text);
    const TqmSqlRegEx::TSpan& span = group >= 0 ? groupSpan : match;
    // The match index is 0-based and ClampedSpan takes a 1-based one: a match at index 2 of length
    // 3 becomes the span starting at 3.
    return Variant(Cut(text, ClampedSpan(int64_t(text.size()), span.Index + 1, span.Length), aPlacing));
}

Variant TqmSqlsfSubString::OverlayDatePart(TqmSqlContext* Context, const Variant& aValue)
{
    const Variant placing = FArgPlacing ? FArgPlacing->GetValue(Context) : Variant::Null();
    if (placing.IsNull()) return Variant::Null();
    const TDateTime value = aValue.AsDate();
    TTimeStamp stamp = DateTimeToTimeStamp(value);
    uint16_t year, month, day, hour, minute, second, millisecond;
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, minute, second, millisecond);
    if (FDateTimeComponent == iSecond)
    {
        const double seconds = placing.AsDouble();
        // 12.5 splits into second 12 and millisecond 500. The old milliseconds are always
        // replaced, so a whole number sets them to 0.
        const double whole = std::trunc(seconds);
        second = DatePartValue(int64_t(whole));
        millisecond = DatePartValue(int64_t(std::trunc((seconds - whole) * 1000)));
        // Forces a value EncodeTime refuses. Without it -0.5 would pass as second 0, since its
        // whole part truncates to 0 and its negative milliseconds become 0 as well.
        if (!std::isfinite(seconds) || seconds < 0 || seconds >= 65536) second = 60;
    }
    else
    {
        const uint16_t part = DatePartValue(placing.AsInt64());
        switch (FDateTimeComponent)
        {
        case iYear:
            year = part;
            // 29 February moved to a common year becomes the 28th. Year 0 is left alone for
            // EncodeDate to judge.
            if (month == 2 && day == 29 && part && !IsLeapYear(part)) day = 28;
            break;
        case iMonth:
            month = part;
            // The day is cut to the new month's length: 31 January with month 4 becomes 30 April.
            // The range test keeps an invalid month away from DaysInMonth.
            if (part >= 1 && part <= 12) day = std::min(day, DaysInMonth(year, part));
            break;
        case iDay:
            // Unlike the year and month cases, nothing is adjusted here: day 31 in April reaches
            // EncodeDate as it is.
            day = part;
            break;
        case iHour:
            hour = part;
            break;
        // Minutes: seconds were handled before the switch and the other parts have their own
        // cases.
        default:
            minute = part;
            break;
        }
    }
    // Date and time are encoded apart and joined as a time stamp, not added as numbers: in a
    // negative TDateTime the fraction counts away from zero, so a plain sum would give a wrong
    // time.
    stamp.Date = DateTimeToTimeStamp(EncodeDate(year, month, day)).Date;
    stamp.Time = DateTimeToTimeStamp(EncodeTime(hour, minute, second, millisecond)).Time;
    return Variant::FromDate(TimeStampToDateTime(stamp));
}

// ---------------------------------------------------------------------------------------------------
// TRIM

TqmSqlSimpleExpression* TqmSqlsfTrim::TrimmedString()
{
    // With two arguments FArg1 is the character and FArg2 the string; with one, whichever is set
    // is the string.
    if (TqmSqlSimpleExpression* string = FArg2 ? FArg2 : FArg1) return string;
    RaiseStatementError(u"TRIM needs a string to trim");
}

TqmFieldType TqmSqlsfTrim::ComputeType(TqmSqlContext* Context)
{
    TqmSqlSimpleExpression* string = TrimmedString();
    string->MatchType(Context, qmtShortString);
    if (!FArg1 || !FArg2) return string->GetType(Context);
    FArg1->MatchType(Context, qmtShortString);
    const TqmFieldType characterType = FArg1->GetType(Context);
    bool single = characterType == qmtChar || characterType == qmtWideChar;
    // For these types the length is known only from the value, so the argument is evaluated while
    // types are still being computed; a Null is refused like a longer string. CHAR types pass
    // without evaluation.
    if (!single && (characterType == qmtNullString || characterType == qmtWideString))
    {
        const Variant character = FArg1->GetValue(Context);
        single = !character.IsNull() && character.AsString().size() == 1;
    }
    if (!single)
        RaiseTypeMismatch(
            u" in Trim. First parameter character must be of type CHAR or a string of length 1!");
    return FArg2->GetType(Context);
}

int32_t TqmSqlsfTrim::GetSize(TqmSqlContext* Context)
{
    // Trimming never lengthens a text, so the size of the untrimmed string is enough.
    return TrimmedString()->GetSize(Context);
}

TqmLocaleDescriptor* TqmSqlsfTrim::GetLocaleDesc(TqmSqlContext* Context)
{
    if (TqmLocaleDescriptor* locale = FArg1 ? FArg1->GetLocaleDesc(Context) : nullptr) return locale;
    return FArg2 ? FArg2->GetLocaleDesc(Context) : nullptr;
}

void TqmSqlsfTrim::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    if (!IsTextOrBlobType(ExpectedType)) RaiseTypeMismatch(u"");
}

Variant TqmSqlsfTrim::ComputeValue(TqmSqlContext* Context)
{
    char16_t character = u' ';
    Variant value;
    if (FArg1 && FArg2)
    {
        const Variant trimmed = FArg1->GetValue(Context);
        if (trimmed.IsNull()) return Variant::Null();
        const std::u16string text = trimmed.AsString();
        // An empty trim string leaves the blank as the character, and of a longer one only the
        // first character counts.
        if (!text.empty()) character = text[0];
        value = FArg2->GetValue(Context);
        // With a trim character given, a Null string yields an empty string; without one, it
        // yields Null below.
        if (value.IsNull()) return Variant(u"");
    }
    else
    {
        value = TrimmedString()->GetValue(Context);
        if (value.IsNull()) return Variant::Null();
    }
    const std::u16string text = TextOf(value);
    // Trimming "x" from both ends of "xxabx" moves first to 2 and last to 4, leaving "ab". Since
    // neither loop passes the other bound, a text made up only of the character ends as an empty
    // string.
    size_t first = 0, last = text.size();
    if (FLTB != ltbTrailing)
        while (first < last && text[first] == character)
            ++first;
    if (FLTB != ltbLeading)
        while (last > first && text[last - 1] == character)
            --last;
    return Variant(text.substr(first, last - first));
}

// ---------------------------------------------------------------------------------------------------
// CHAR_LENGTH, OCTET_LENGTH

namespace
{

Variant TextLength(TqmSqlContext* Context, TqmSqlSimpleExpression* aArgument, bool aOctets)
{
    const Variant value = aArgument->GetValue(Context);
    if (value.IsNull()) return Variant::Null();
    // Bytes and characters are the same count for binary values, so aOctets does not matter here.
    if (value.VarType() == varByteArray) return Variant(int32_t(value.VBytes().size()));
    int64_t length = int64_t(value.AsString().size());
    const TqmFieldType type = aArgument->GetType(Context);
    // Wide text holds two bytes per UTF-16 unit, so "abc" has 6 octets. The sum is kept in 64 bits
    // so that doubling cannot overflow before the result is capped to 32.
    if (aOctets && (type == qmtWideChar || type == qmtWideString)) length *= 2;
    return Variant(int32_t(std::min<int64_t>(length, std::numeric_limits<int32_t>::max())));
}

} // namespace

TqmFieldType TqmSqlsfCharLen::ComputeType(TqmSqlContext* Context)
{
    FArg1->MatchType(Context, qmtShortString);
    return qmtInt32;
}

void TqmSqlsfCharLen::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    MatchCount(*this, ExpectedType);
}

Variant TqmSqlsfCharLen::ComputeValue(TqmSqlContext* Context)
{
    // With BYTES as its unit, CHAR_LENGTH gives the same answer as OCTET_LENGTH.
    return TextLength(Context, FArg1, FResultUnit == clruBytes);
}

TqmFieldType TqmSqlsfOctetLen::ComputeType(TqmSqlContext* Context)
{
    FArg1->MatchType(Context, qmtShortString);
    return qmtInt32;
}

void TqmSqlsfOctetLen::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    MatchCount(*this, ExpectedType);
}

Variant TqmSqlsfOctetLen::ComputeValue(TqmSqlContext* Context)
{
    return TextLength(Context, FArg1, true);
}

} // namespace qm
