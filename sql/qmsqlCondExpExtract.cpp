// The value side of EXTRACT: one part of a date, time or timestamp, the calendar parts, the quarter,
// and the ISO 8601 week-based parts (a week belongs to the year and month of its Thursday).

#include "sql/qmsqlCondExpFunctions.h"

#include "platform/DateTime.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"

namespace qm
{

namespace
{

// Monday 1 .. Sunday 7.
int IsoDayOfWeek(TDateTime aValue)
{
    const int day = DayOfWeek(aValue); // Sunday 1 .. Saturday 7
    // Only Sunday wraps: 1 becomes 7, while Monday 2 becomes 1 and Saturday 7 becomes 6.
    return day == 1 ? 7 : day - 1;
}

// The whole-day number with the time of day dropped, so the difference of two results counts
// calendar days.
int32_t DayNumber(TDateTime aValue)
{
    return DateTimeToTimeStamp(aValue).Date;
}

// Year, Week, Month and WeekOfMonth are those of the week's Thursday; DayOfWeek belongs to the
// date itself.
struct TIsoWeek
{
    uint16_t Year, Week, Month, WeekOfMonth, DayOfWeek;
};

// Moves to the Thursday of the same week and counts from there. Friday 2021-01-01 has day 5, so
// the Thursday is 4 - 5 = -1 day away: 2020-12-31, day 366 of 2020. That gives year 2020, week 365
// / 7 + 1 = 53, month 12 and week of month 30 / 7 + 1 = 5.
TIsoWeek DecodeIsoWeek(TDateTime aValue)
{
    const int dayOfWeek = IsoDayOfWeek(aValue);
    TTimeStamp thursday{0, DayNumber(aValue) + 4 - dayOfWeek};
    const TDateTime thursdayDate = TimeStampToDateTime(thursday);
    uint16_t year, month, day;
    DecodeDate(thursdayDate, year, month, day);
    const int32_t dayOfYear = thursday.Date - DayNumber(EncodeDate(year, 1, 1)) + 1;
    return {year, uint16_t((dayOfYear - 1) / 7 + 1), month, uint16_t((day - 1) / 7 + 1), uint16_t(dayOfWeek)};
}

} // namespace

TqmFieldType TqmSqlsfExtract::ComputeType(TqmSqlContext* Context)
{
    FArg1->MatchType(Context, qmtDateTime);
    // Only the seconds carry a fraction; the other parts are whole numbers.
    return FXDef == edSecond ? qmtDouble : qmtInt32;
}

void TqmSqlsfExtract::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    if (!FieldTypeIsNumeric(ExpectedType)) RaiseTypeMismatch(u"");
}

Variant TqmSqlsfExtract::ComputeValue(TqmSqlContext* Context)
{
    const Variant value = FArg1->GetValue(Context);
    if (value.IsNull()) return value;
    const TDateTime date = value.AsDate();
    uint16_t year, month, day, hour, minute, second, millisecond;
    DecodeDate(date, year, month, day);
    DecodeTime(date, hour, minute, second, millisecond);
    switch (FXDef)
    {
    case edYear:
        return Variant(year);
    case edQuarter:
        // Integer division groups the months by three: May gives 4 / 3 + 1 = 2.
        return Variant(uint16_t((month - 1) / 3 + 1));
    case edMonth:
        return Variant(month);
    case edDay:
        return Variant(day);
    case edHour:
        return Variant(hour);
    case edMinute:
        return Variant(minute);
    case edSecond:
        // 7 seconds and 250 milliseconds give 7.25.
        return Variant(second + millisecond / 1000.0);
    case edDOY:
        return Variant(uint16_t(DayNumber(date) - DayNumber(EncodeDate(year, 1, 1)) + 1));
    case edISODOW:
        return Variant(DecodeIsoWeek(date).DayOfWeek);
    case edISOWeek:
        return Variant(DecodeIsoWeek(date).Week);
    case edISOMonth:
        return Variant(DecodeIsoWeek(date).Month);
    case edISOYear:
        return Variant(DecodeIsoWeek(date).Year);
    case edISOWOM:
        return Variant(DecodeIsoWeek(date).WeekOfMonth);
    case edISODOM:
    {
        const TIsoWeek week = DecodeIsoWeek(date);
        // Counts from the Monday of the ISO month's first week, so it can pass 31: 2021-01-01
        // gives 4 * 7 + 5 = 33.
        return Variant(int32_t((week.WeekOfMonth - 1) * 7 + week.DayOfWeek));
    }
    case edISODOY:
    {
        const TIsoWeek week = DecodeIsoWeek(date);
        // Likewise from the Monday of week 1: 2021-01-01 gives 52 * 7 + 5 = 369.
        return Variant(int32_t((week.Week - 1) * 7 + week.DayOfWeek));
    }
    default:
        throw EqmInternalSQLException(u"EXTRACT without a part");
    }
}

} // namespace qm
