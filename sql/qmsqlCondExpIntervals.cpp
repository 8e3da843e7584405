// Interval literals at run time: reading the text into its amounts, and the calendar and clock
// arithmetic that moves a date, time or timestamp by them.
//
// Clock amounts are added as one span of milliseconds, so any amount carries correctly into days
// (100000 seconds are a day and a bit), and a date before 1899-12-30, whose time of day counts
// forward from its midnight, moves the same way as a later one.

#include "dictionary/qmsdDateTimeParser.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpLiterals.h"

#include <limits>

namespace qm
{

namespace
{

constexpr int64_t cMSecsPerHour = int64_t(MinsPerHour) * SecsPerMin * MSecsPerSec;

[[noreturn]] void RaiseIntervalSyntax(std::u16string_view aDetail = u"")
{
    TqmSqlNode::RaiseStatementError(u"Syntax error in interval literal" + std::u16string(aDetail));
}

// The value of every digit of aText in order, other characters skipped. An amount beyond the Integer
// range is refused rather than capped to a plausible smaller one.
int32_t Digits(std::u16string_view aText)
{
    const int32_t value = DateTimeDigitsValue(aText, 1, int(aText.size()));
    if (value == std::numeric_limits<int32_t>::max())
    {
        int64_t exact = 0;
        for (char16_t c : aText)
            if (c >= u'0' && c <= u'9' && (exact = exact * 10 + (c - u'0')) > value) RaiseIntervalSyntax();
    }
    return value;
}

// The calendar's last day, 9999-12-31, as a time-stamp day.
constexpr int32_t cLastDay = 3652059;

// A time stamp inside 0001-01-01 .. 9999-12-31 as a date-time value.
TDateTime CalendarDateTime(const TTimeStamp& aStamp)
{
    if (aStamp.Date < 1 || aStamp.Date > cLastDay) throw EConvertError(u"Invalid argument to date encode");
    return TimeStampToDateTime(aStamp);
}

// Splits aText at the first aSeparator: the digits before it, aText becomes what follows. A missing
// separator is a syntax error with aDetail.
int32_t TakeBefore(std::u16string_view& aText, char16_t aSeparator, std::u16string_view aDetail)
{
    const size_t at = aText.find(aSeparator);
    if (at == std::u16string_view::npos) RaiseIntervalSyntax(aDetail);
    const int32_t value = Digits(aText.substr(0, at));
    aText.remove_prefix(at + 1);
    return value;
}

constexpr std::u16string_view cBlankExpected = u": \" \" expected.";
constexpr std::u16string_view cColonExpected = u": \":\" expected.";

} // namespace

TDateTime SqlAddMonths(TDateTime Target, int64_t aMonths)
{
    TTimeStamp stamp = DateTimeToTimeStamp(Target);
    uint16_t year, month, day;
    DecodeDate(Target, year, month, day);
    const int64_t total = int64_t(year) * 12 + (month - 1) + aMonths;
    const int64_t newYear = total >= 0 ? total / 12 : -1;
    if (year == 0 || newYear < 1 || newYear > 9999) throw EConvertError(u"Invalid argument to date encode");
    const uint16_t newMonth = uint16_t(total % 12 + 1);
    const uint16_t newDay = std::min(day, DaysInMonth(uint16_t(newYear), newMonth));
    stamp.Date = DateTimeToTimeStamp(EncodeDate(uint16_t(newYear), newMonth, newDay)).Date;
    return CalendarDateTime(stamp);
}

TDateTime SqlAddTime(TDateTime Target, int64_t aHours, int64_t aMinutes, int64_t aSeconds,
                     int64_t aMilliseconds)
{
    // Amounts up to 2^31 each keep the sum far inside 64 bits.
    const int64_t span =
        aHours * cMSecsPerHour + aMinutes * SecsPerMin * MSecsPerSec + aSeconds * MSecsPerSec + aMilliseconds;
    const int64_t msecs = TimeStampToMSecs(DateTimeToTimeStamp(Target)) + span;
    if (msecs < int64_t(MSecsPerDay) || msecs / MSecsPerDay > cLastDay)
        throw EConvertError(u"Invalid argument to date encode");
    return CalendarDateTime(MSecsToTimeStamp(msecs));
}

void TqmSqlIntervalLiteral::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    MatchTypeIn(ExpectedType, {qmtDate, qmtDateTime});
    Convert(Context);
}

void TqmSqlIntervalLiteral::Convert(TqmSqlContext* Context)
{
    if (Converted && !FFactor) return;
    std::u16string text = FFactor ? VarToStr(FFactor->GetValue(Context)) : ValueStr();
    if (!text.empty() && text.front() != u'\'')
    {
        std::u16string quoted = u"'";
        for (char16_t c : text)
            quoted += c == u'\'' ? u"''" : std::u16string(1, c);
        text = quoted + u"'";
    }
    std::u16string_view content =
        text.size() >= 2 ? std::u16string_view(text).substr(1, text.size() - 2) : std::u16string_view();
    for (char16_t c : content)
        if (c != u' ' && c != u'-' && c != u'.' && c != u':' && !(c >= u'0' && c <= u'9'))
            throw EqmInternalSQLException(u"Invalid character in interval literal%s:%s",
                                          {FValue.Location(), std::u16string(1, c)});

    Y1 = M1 = D1 = H1 = S1 = MS1 = 0;
    // Seconds, and milliseconds after a ".", of what follows the minutes.
    auto seconds = [&](std::u16string_view aRest)
    {
        const size_t dot = aRest.find(u'.');
        S1 = Digits(aRest.substr(0, dot));
        if (dot != std::u16string_view::npos) MS1 = Digits(aRest.substr(dot + 1));
    };
    if (FStartDef == iYear)
    {
        if (FEndDef == iUnspec)
            Y1 = Digits(content);
        else if (FEndDef == iMonth)
        {
            Y1 = TakeBefore(content, u'-', u": \"-\" expected");
            M1 = Digits(content);
        }
        else
            RaiseIntervalSyntax();
    }
    else if (FStartDef == iMonth)
    {
        if (FEndDef != iUnspec) RaiseIntervalSyntax();
        M1 = Digits(content);
    }
    else if (FStartDef >= iDay && FStartDef <= iSecond)
    {
        // Day, hour, minute and second, each up to the separator of the next: "d hh:mm:ss.zzz".
        const TqmSqlIntervalDef last = FEndDef == iUnspec ? FStartDef : FEndDef;
        if (FEndDef != iUnspec && last <= FStartDef) RaiseIntervalSyntax();
        if (FStartDef == iSecond && content.find(u':') != std::u16string_view::npos)
            RaiseIntervalSyntax(u"Use \".\" to specify milliseconds.");
        int32_t* const fields[] = {&D1, &H1, &M1};
        for (int unit = FStartDef; unit < last; ++unit)
            *fields[unit - iDay] = unit == iDay ? TakeBefore(content, u' ', cBlankExpected)
                                                : TakeBefore(content, u':', cColonExpected);
        if (last == iSecond)
            seconds(content);
        else
            *fields[last - iDay] = Digits(content);
    }
    else
        RaiseIntervalSyntax();
    Converted = true;
}

TDateTime TqmSqlIntervalLiteral::Move(TqmSqlContext* Context, TDateTime Target, int32_t aSign)
{
    Convert(Context);
    const int64_t sign = FNegated ? -aSign : aSign;
    const bool toMinute = FEndDef == iMinute, toSecond = FEndDef == iSecond;
    switch (FStartDef)
    {
    case iYear:
        return SqlAddMonths(Target, sign * (int64_t(Y1) * 12 + (FEndDef == iMonth ? M1 : 0)));
    case iMonth:
        return SqlAddMonths(Target, sign * M1);
    case iDay:
        return SqlAddTime(Target, sign * (int64_t(D1) * HoursPerDay + (FEndDef != iUnspec ? H1 : 0)),
                          toMinute || toSecond ? sign * M1 : 0, toSecond ? sign * S1 : 0,
                          toSecond ? sign * MS1 : 0);
    case iHour:
        return SqlAddTime(Target, sign * H1, toMinute || toSecond ? sign * M1 : 0, toSecond ? sign * S1 : 0,
                          toSecond ? sign * MS1 : 0);
    case iMinute:
        return SqlAddTime(Target, 0, sign * M1, toSecond ? sign * S1 : 0, toSecond ? sign * MS1 : 0);
    default:
        return SqlAddTime(Target, 0, 0, sign * S1, sign * MS1);
    }
}

TDateTime TqmSqlIntervalLiteral::AddIntervalTo(TqmSqlContext* Context, TDateTime Target)
{
    return Move(Context, Target, 1);
}

TDateTime TqmSqlIntervalLiteral::SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target)
{
    return Move(Context, Target, -1);
}

} // namespace qm
