/*
 * Reads dates, times and timestamps from text with fixed positions into TDateTime, and tests
 * whether a text has such a form. The IsValid functions strip the quotes, check length and
 * separators, then run the same Read helper the conversion uses and take an EConvertError as a no.
 * The To functions strip the quotes and go straight to that helper. The Variant functions join the
 * two: they turn the value into text, check it and then convert it.
 */
#include "dictionary/qmsdDateTimeParser.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <climits>
#include <string>

namespace qm
{

namespace
{

std::u16string_view RemoveQuotes(std::u16string_view aText)
{
    if (!aText.empty() && aText.front() == u'\'' && aText.back() == u'\'')
    {
        // A lone quote is both the first and the last character, and size() - 2 would wrap below
        // zero for it.
        if (aText.size() == 1) return {};
        return aText.substr(1, aText.size() - 2);
    }
    return aText;
}

bool CharAt(std::u16string_view aText, size_t aPos, char16_t aChar)
{
    // The range test must come first, because aText[aPos - 1] is valid just for positions 1 to
    // size().
    return aPos >= 1 && aPos <= aText.size() && aText[aPos - 1] == aChar;
}

// The digit fields hold at most four digits, so every value fits uint16_t; the guard keeps a
// saturated value from narrowing into a valid one.
uint16_t Field(std::u16string_view aText, int aStart, int aCount)
{
    const int32_t v = DateTimeDigitsValue(aText, aStart, aCount);
    return v > 0xFFFF ? 0xFFFF : uint16_t(v);
}

TDateTime ReadDate(std::u16string_view aText)
{
    return EncodeDate(Field(aText, 1, 4), Field(aText, 6, 2), Field(aText, 9, 2));
}

// Milliseconds only when the text has the long length and the point in its place.
TDateTime ReadTime(std::u16string_view aText, int aFirst, size_t aLongLength)
{
    uint16_t msec = 0;
    // aFirst is 1 for a time and 12 in a timestamp, so the point is expected at 9 or 20 and the
    // milliseconds start at 10 or 21.
    if (aText.size() == aLongLength && CharAt(aText, size_t(aFirst + 8), u'.'))
        msec = Field(aText, aFirst + 9, 3);
    return EncodeTime(Field(aText, aFirst, 2), Field(aText, aFirst + 3, 2), Field(aText, aFirst + 6, 2),
                      msec);
}

bool DateForm(std::u16string_view aText)
{
    return CharAt(aText, 5, u'-') && CharAt(aText, 8, u'-');
}

bool TimeForm(std::u16string_view aText, int aFirst)
{
    return CharAt(aText, size_t(aFirst + 2), u':') && CharAt(aText, size_t(aFirst + 5), u':');
}

// Runs a Read helper for its exception alone and drops the result. An exception other than
// EConvertError passes through to the caller.
template <class Read> bool Succeeds(Read aRead)
{
    try
    {
        aRead();
        return true;
    }
    catch (const EConvertError&)
    {
        return false;
    }
}

TDateTime ReadTimestamp(std::u16string_view aText)
{
    const TDateTime date = ReadDate(aText);
    const TDateTime time = ReadTime(aText, 12, 23);
    // Before 1899-12-30 the day number is negative, but the fraction still counts forward from
    // midnight: 1899-12-29 06:00 is -1 and 0.25, which must give -1.25, not -0.75.
    return date >= 0 ? date + time : date - time;
}

} // namespace

int32_t DateTimeDigitsValue(std::u16string_view aText, int aStart, int aCount)
{
    int64_t value = 0;
    for (int i = 0; i < aCount; ++i)
    {
        const int64_t pos = int64_t(aStart) + i;
        if (pos < 1 || pos > int64_t(aText.size())) continue;
        const char16_t c = aText[size_t(pos - 1)];
        if (c < u'0' || c > u'9') continue;
        value = value * 10 + (c - u'0');
        // Tested after each digit, so the next multiplication cannot overflow int64_t; 2147483648
        // is caught at its tenth digit.
        if (value > INT32_MAX) return INT32_MAX;
    }
    return int32_t(value);
}

bool IsValidSqlDate(std::u16string_view aText)
{
    const std::u16string_view t = RemoveQuotes(aText);
    return t.size() == 10 && DateForm(t) && Succeeds([t] { ReadDate(t); });
}

TDateTime SqlDateToDateTime(std::u16string_view aText)
{
    return ReadDate(RemoveQuotes(aText));
}

TDateTime VariantToSqlDate(const Variant& aValue)
{
    const std::u16string text = aValue.AsString();
    // The message shows the text as it came, with its quotes.
    if (!IsValidSqlDate(text)) throw Exception(Format(u"Invalid date format %s", {text}));
    return SqlDateToDateTime(text);
}

bool IsValidSqlTime(std::u16string_view aText)
{
    const std::u16string_view t = RemoveQuotes(aText);
    return (t.size() == 8 || t.size() == 12) && TimeForm(t, 1) && Succeeds([t] { ReadTime(t, 1, 12); });
}

TDateTime SqlTimeToDateTime(std::u16string_view aText)
{
    return ReadTime(RemoveQuotes(aText), 1, 12);
}

TDateTime VariantToSqlTime(const Variant& aValue)
{
    const std::u16string text = aValue.AsString();
    if (!IsValidSqlTime(text)) throw Exception(Format(u"Invalid time format %s", {text}));
    return SqlTimeToDateTime(text);
}

bool IsValidSqlTimestamp(std::u16string_view aText)
{
    const std::u16string_view t = RemoveQuotes(aText);
    return (t.size() == 19 || t.size() == 23) && DateForm(t) && CharAt(t, 11, u' ') && TimeForm(t, 12) &&
           Succeeds([t] { ReadTimestamp(t); });
}

TDateTime SqlTimestampToDateTime(std::u16string_view aText)
{
    return ReadTimestamp(RemoveQuotes(aText));
}

TDateTime VariantToSqlTimestamp(const Variant& aValue)
{
    const std::u16string text = aValue.AsString();
    if (!IsValidSqlTimestamp(text)) throw Exception(Format(u"Invalid date/time format %s", {text}));
    return SqlTimestampToDateTime(text);
}

} // namespace qm
