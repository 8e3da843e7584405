// Dates, times and timestamps in SQL against an independent model of the proleptic Gregorian calendar
// (0001-01-01 .. 9999-12-31): every EXTRACT field including the ISO week-based ones, ordering,
// comparison, BETWEEN, IN, MIN/MAX and GROUP BY over columns with and without indexes, interval
// arithmetic with its clamping and range errors, and a table of edge cases. Moments before 1899-12-30
// matter most: their date-time numbers are negative and count the time of day forward from the day.

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// ---------------------------------------------------------------------------------------------------
// The model: the proleptic Gregorian calendar from 0001-01-01 to 9999-12-31, a moment as milliseconds
// since 0001-01-01 00:00.

constexpr int64_t cDayMs = 86400000;

// Days since 1970-01-01 of a civil date, and back (era arithmetic, no loops).
int64_t DaysFromCivil(int64_t aYear, int aMonth, int aDay)
{
    // The year is counted from March, so January and February belong to the year before and the
    // leap day comes last. The lengths of the other months then never depend on the leap rule.
    aYear -= aMonth <= 2;
    // Division in C++ rounds toward zero, so a negative year is shifted by 399 first to get the
    // floor. Year -1 gives (-1 - 399) / 400 = -1, not 0, and yearOfEra stays within 0..399.
    const int64_t era = (aYear >= 0 ? aYear : aYear - 399) / 400;
    const int64_t yearOfEra = aYear - era * 400;
    // The term (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for
    // March, 31 for April, 308 / 5 = 61 for May. It reproduces the uneven month lengths without a
    // table.
    const int64_t dayOfYear = (153 * (aMonth > 2 ? aMonth - 3 : aMonth + 9) + 2) / 5 + aDay - 1;
    // No term for the 400-year leap day is needed, because yearOfEra never reaches 400; that day
    // falls at the end of the era and is part of the 146097 below.
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. The constant 719468 is the distance from 0000-03-01,
    // where era 0 begins, to 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

struct TCivil
{
    int Y, M, D;
};

// The inverse of DaysFromCivil. It peels off the era, then the year, then the month, each still
// counted from March, and turns the result back into a January-based date at the end.
TCivil CivilFromDays(int64_t aDays)
{
    aDays += 719468;
    const int64_t era = (aDays >= 0 ? aDays : aDays - 146096) / 146097;
    const int64_t dayOfEra = aDays - era * 146097;
    // The leap days are taken out before dividing by 365. The last day of an era, 146096, gives
    // 146096 - 100 + 4 - 1 = 145999 and so year 399; without the last term it would be 146000 and
    // spill over into year 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil. The result runs from 0 for March to 11 for
    // February, and the next line subtracts the days before that month.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the year before, so they get their year back here.
    return {int(yearOfEra + era * 400 + (month <= 2)), month, day};
}

// The day number of 0001-01-01 relative to 1970-01-01, which is -719162. It must stay defined
// above the constants below: their initialisers call Day, which reads it, and constants of one
// file are initialised in the order of their definition.
const int64_t cEpoch = DaysFromCivil(1, 1, 1);
// Day 0 is 0001-01-01.
int64_t Day(int aYear, int aMonth, int aDay)
{
    return DaysFromCivil(aYear, aMonth, aDay) - cEpoch;
}
// Takes days in the model's own count, where 0 is 0001-01-01, and is the inverse of Day.
TCivil Civil(int64_t aDay)
{
    return CivilFromDays(aDay + cEpoch);
}
// This is day 3652058. Together with day 0 it bounds the values the random generators clamp to.
const int64_t cLastDay = Day(9999, 12, 31);
// The first moment past the calendar, so a valid moment is at least 0 and strictly less than this.
const int64_t cEnd = (cLastDay + 1) * cDayMs;
// The day the engine's date-time numbers count from.
const int64_t cZeroDay = Day(1899, 12, 30);

// The length of a month is the distance between its first day and the first day of the next, so
// the leap rule lives in DaysFromCivil alone. December looks at January of the following year; for
// 9999 that is year 10000, which the arithmetic handles although it is no valid date.
int MonthDays(int aYear, int aMonth)
{
    return int(Day(aMonth == 12 ? aYear + 1 : aYear, aMonth == 12 ? 1 : aMonth + 1, 1) -
               Day(aYear, aMonth, 1));
}
// Monday 1 .. Sunday 7; 1970-01-01 was a Thursday.
int WeekDay(int64_t aDay)
{
    const int64_t fromEpoch = aDay + cEpoch;
    // Days before 1970 are negative here and % keeps the sign, so 7 is added and the remainder
    // taken again. For 1970-01-01 this gives 3 + 1 = 4, a Thursday.
    return int(((fromEpoch + 3) % 7 + 7) % 7) + 1;
}
// The Monday of ISO week 1 of a year: the week that holds 4 January.
int64_t FirstIsoMonday(int aYear)
{
    const int64_t fourth = Day(aYear, 1, 4);
    // Steps back from 4 January to the Monday of its week, which may lie in the old year. In 2024
    // the 4th is a Thursday, so this is 4 - 3 = 1 January; for 2025 it is 30 December 2024.
    return fourth - (WeekDay(fourth) - 1);
}

// The expected values of the EXTRACT fields of one moment. The two remaining fields, ISODAYOFMONTH
// and ISODAYOFYEAR, are derived from these in IntFields.
struct TParts
{
    int Year, Month, DayOfMonth, Hour, Minute, Second, Ms;
    int DayOfYear, Quarter, IsoDow, IsoWeek, IsoYear, IsoMonth, IsoWeekOfMonth;
};

// Splits a moment into its fields. The moment must not be negative, since / and % split day and
// time of day correctly only from 0 upward.
TParts Parts(int64_t aMoment)
{
    const int64_t day = aMoment / cDayMs, ms = aMoment % cDayMs;
    const TCivil c = Civil(day);
    TParts p{};
    p.Year = c.Y;
    p.Month = c.M;
    p.DayOfMonth = c.D;
    p.Hour = int(ms / 3600000);
    p.Minute = int(ms / 60000 % 60);
    p.Second = int(ms / 1000 % 60);
    p.Ms = int(ms % 1000);
    p.DayOfYear = int(day - Day(c.Y, 1, 1)) + 1;
    // Months 1 to 3 give 3 / 3 to 5 / 3, which is 1, and month 12 gives 14 / 3 = 4.
    p.Quarter = (c.M + 2) / 3;
    p.IsoDow = WeekDay(day);
    // The ISO year is the civil year, the one before or the one after.
    int isoYear = c.Y;
    // Late December may already lie in week 1 of the next ISO year, and early January may still
    // lie in the last week of the one before. 2024-12-30 is the Monday of week 1 of 2025, while
    // 2021-01-01 comes before 2021-01-04 and so belongs to 2020.
    if (day >= FirstIsoMonday(c.Y + 1))
        isoYear = c.Y + 1;
    else if (day < FirstIsoMonday(c.Y))
        isoYear = c.Y - 1;
    p.IsoYear = isoYear;
    // Counts whole weeks from the first Monday of the ISO year, not of the civil year. 2021-01-01
    // is 368 days after 2019-12-30, the first Monday of ISO year 2020, so it falls in week 368 / 7
    // + 1 = 53.
    p.IsoWeek = int((day - FirstIsoMonday(isoYear)) / 7) + 1;
    // A week belongs to the month of its Thursday, and is that month's first week when the Thursday
    // falls on one of its first seven days.
    const TCivil thursday = Civil(day - p.IsoDow + 4);
    // The ISO month can differ from the civil one. For 2021-01-01 the Thursday is 2020-12-31,
    // which gives month 12 and week (31 - 1) / 7 + 1 = 5.
    p.IsoMonth = thursday.M;
    p.IsoWeekOfMonth = (thursday.D - 1) / 7 + 1;
    return p;
}
// Fills up with zeros on the left and never cuts a longer number. The value must not be negative,
// or the zeros would come before the sign.
std::u16string Pad(int64_t aValue, size_t aWidth)
{
    std::u16string text = IntToStr(aValue);
    while (text.size() < aWidth)
        text = u"0" + text;
    return text;
}
std::u16string DateText(int64_t aDay)
{
    const TCivil c = Civil(aDay);
    return Pad(c.Y, 4) + u"-" + Pad(c.M, 2) + u"-" + Pad(c.D, 2);
}
// Expects a time of day below 24 hours, as the hours are not reduced. Without milliseconds the
// text is truncated, not rounded, so 23:59:59.999 gives 23:59:59.
std::u16string TimeText(int64_t aMs, bool aMilliseconds = true)
{
    std::u16string text =
        Pad(aMs / 3600000, 2) + u":" + Pad(aMs / 60000 % 60, 2) + u":" + Pad(aMs / 1000 % 60, 2);
    return aMilliseconds ? text + u"." + Pad(aMs % 1000, 3) : text;
}
std::u16string DateLiteral(int64_t aDay)
{
    return u"DATE '" + DateText(aDay) + u"'";
}
// Writes the time with its milliseconds even at midnight, so the operand is a TIMESTAMP whatever
// the moment is.
std::u16string StampLiteral(int64_t aMoment)
{
    return u"TIMESTAMP '" + DateText(aMoment / cDayMs) + u" " + TimeText(aMoment % cDayMs) + u"'";
}
std::u16string TimeLiteral(int64_t aMs)
{
    return u"TIME '" + TimeText(aMs) + u"'";
}
// A moment as CAST to text shows it: a literal of the parts its date-time number has (1899-12-30 is
// the day without a date part); milliseconds are not shown.
std::u16string CastText(int64_t aMoment)
{
    const int64_t day = aMoment / cDayMs, ms = aMoment % cDayMs;
    const std::u16string time = TimeText(ms, false);
    // This test comes before the one for midnight, so 1899-12-30 00:00 is expected as
    // TIME'00:00:00' and not as a date.
    if (day == cZeroDay) return u"TIME'" + time + u"'";
    // Tests the full milliseconds although they are not shown: half a second past midnight is
    // still a timestamp, with the text 00:00:00.
    if (ms == 0) return u"DATE'" + DateText(day) + u"'";
    return u"TIMESTAMP'" + DateText(day) + u" " + time + u"'";
}

// Random days and moments, often near the places where calendars go wrong.
int64_t RandomDay(std::mt19937& aRandom)
{
    // Places where a wrong calendar tends to show: both ends of the range, the engine's day zero,
    // the ends of February in leap and common century years, the historical switch to the
    // Gregorian calendar (which the proleptic one runs through without a gap), the Unix epoch and
    // year ends.
    static const int64_t anchors[] = {
        0,
        cLastDay,
        Day(1899, 12, 30),
        Day(1900, 2, 28),
        Day(2000, 2, 28),
        Day(2100, 2, 28),
        Day(1600, 2, 28),
        Day(1582, 10, 4),
        Day(1970, 1, 1),
        Day(2024, 12, 28),
        Day(2020, 12, 31),
        Day(1, 12, 27),
        Day(9999, 1, 1),
    };
    // One fifth of the draws each is uniform, near a month's end and near New Year; the default
    // case takes the other two fifths and picks days near an anchor.
    switch (aRandom() % 5)
    {
    case 0:
        // The range of 3652059 days fits in 32 bits, so the result is a valid day without
        // clamping.
        return int64_t(aRandom() % uint32_t(cLastDay + 1));
    case 1:
    {
        // A month's end or start.
        const int year = int(1 + aRandom() % 9999), month = int(1 + aRandom() % 12);
        const int64_t day = Day(year, month, MonthDays(year, month));
        // Gives the last day of the month or one of the next two. The clamp matters for December
        // 9999, where those two lie outside the calendar.
        return std::clamp<int64_t>(day + int64_t(aRandom() % 3), 0, cLastDay);
    }
    case 2:
    {
        // Around New Year, where ISO weeks change years.
        const int year = int(1 + aRandom() % 9999);
        // Ranges from seven days before 1 January to seven days after it, which covers each
        // possible position of the first ISO Monday.
        return std::clamp<int64_t>(Day(year, 1, 1) + int64_t(aRandom() % 15) - 7, 0, cLastDay);
    }
    default:
        // Up to three days either side of an anchor. The clamp is needed because the first two
        // anchors are the ends of the calendar.
        return std::clamp<int64_t>(anchors[aRandom() % std::size(anchors)] + int64_t(aRandom() % 7) - 3, 0,
                                   cLastDay);
    }
}
int64_t RandomTime(std::mt19937& aRandom)
{
    // A quarter of the times is midnight, where a timestamp has no time part, and a quarter sits
    // in the last second of the day.
    switch (aRandom() % 4)
    {
    case 0:
        return 0;
    case 1:
        // Either 23:59:59.999 or, 999 ms earlier, 23:59:59.000. Rounding up in the engine would
        // turn the first one into the next day.
        return cDayMs - 1 - int64_t(aRandom() % 2) * 999;
    default:
        return int64_t(aRandom() % uint32_t(cDayMs));
    }
}
// Combines a day and a time of day, so the result lies between 0 and cEnd - 1.
int64_t RandomMoment(std::mt19937& aRandom)
{
    return RandomDay(aRandom) * cDayMs + RandomTime(aRandom);
}

// ---------------------------------------------------------------------------------------------------

class DateTimeModelTest : public ScriptFixture
{
  protected:
    // Creates a table with exactly one row, so that a SELECT of a constant expression from it
    // returns that expression once.
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"CREATE TABLE one (k INTEGER)").Code, 0u);
        ASSERT_EQ(Exec(u"INSERT INTO one VALUES (1)").Code, 0u);
    }
    // The rows of a query, or "<error>".
    std::u16string Query(const std::u16string& aText)
    {
        const TScriptResult result = Script(aText);
        if (result.Code != 0)
        {
            // A failed statement must also explain itself with a message. The check sits here, so
            // it holds for each query the tests expect to fail.
            EXPECT_FALSE(result.Message.empty()) << Utf16ToUtf8(aText);
            // The marker stands in for the rows, so a test can compare an expected failure and an
            // expected result with the same EXPECT_EQ.
            return cError;
        }
        return result.Rows;
    }

    static inline const std::u16string cError = u"<error>";
};

// The text a select list of a moment's rendering items gives: CAST to text, then the seconds with
// their milliseconds.
std::u16string Rendered(const std::u16string& aExpr)
{
    // The expression is written out twice, once per item. The seconds are needed because the text
    // alone would hide an error in the milliseconds.
    return u"CAST(" + aExpr + u" AS VARCHAR(30)), EXTRACT(SECOND FROM " + aExpr + u")";
}
std::u16string RenderedModel(int64_t aMoment)
{
    // Must match Rendered item by item, with the comma that separates the values of a row. A
    // moment at 10:00:59.999 ends in 59.999.
    return CastText(aMoment) + u"," +
           FloatToStr(double(aMoment / 1000 % 60) + double(aMoment % 1000) / 1000.0);
}

// The names are paired by position with the values in IntFields, so a field has to be added,
// removed or moved in both. SECOND is left out since it is not a whole number; AllFields appends
// it.
const char16_t* const cIntFields[] = {
    u"YEAR",    u"QUARTER",        u"MONTH",         u"DAY",          u"HOUR",
    u"MINUTE",  u"DAYOFYEAR",      u"ISODAYOFWEEK",  u"ISOWEEK",      u"ISOMONTH",
    u"ISOYEAR", u"ISOWEEKOFMONTH", u"ISODAYOFMONTH", u"ISODAYOFYEAR",
};

// The order is that of cIntFields, and the test of a field in WHERE uses the same index for both.
std::vector<int> IntFields(const TParts& p)
{
    // The last two values count days in whole ISO weeks, so they can exceed the length of a month
    // or a year. 2021-01-01, a Friday in week 5 of ISO December and week 53 of 2020, gives 4 * 7 +
    // 5 = 33 and 52 * 7 + 5 = 369.
    return {p.Year,
            p.Quarter,
            p.Month,
            p.DayOfMonth,
            p.Hour,
            p.Minute,
            p.DayOfYear,
            p.IsoDow,
            p.IsoWeek,
            p.IsoMonth,
            p.IsoYear,
            p.IsoWeekOfMonth,
            (p.IsoWeekOfMonth - 1) * 7 + p.IsoDow,
            (p.IsoWeek - 1) * 7 + p.IsoDow};
}

// Every EXTRACT field of an expression as one select list, and the model's text of it.
std::u16string AllFields(const std::u16string& aExpr)
{
    std::u16string list;
    for (const char16_t* field : cIntFields)
        list += u"EXTRACT(" + std::u16string(field) + u" FROM " + aExpr + u"), ";
    return list + u"EXTRACT(SECOND FROM " + aExpr + u")";
}
// The counterpart of AllFields for a column value: nullopt stands for NULL, and each field of NULL
// is expected to be null as well.
std::u16string AllFieldsModel(std::optional<int64_t> aMoment)
{
    std::u16string text;
    if (!aMoment)
    {
        // The loop runs one step past the names, because the select list ends with the extra
        // SECOND item.
        for (size_t i = 0; i <= std::size(cIntFields); ++i)
            text += i ? u",null" : u"null";
        return text;
    }
    const TParts p = Parts(*aMoment);
    for (int value : IntFields(p))
        text += IntToStr(value) + u",";
    return text + FloatToStr(double(p.Second) + double(p.Ms) / 1000.0);
}

// A row of the tables: a date, a timestamp and a time, each possibly NULL, as moments.
struct TRow
{
    std::optional<int64_t> D, T, H;
};

std::vector<TRow> RandomRows(std::mt19937& aRandom, size_t aCount)
{
    // A small pool gives equal values, for GROUP BY and equality.
    std::vector<int64_t> pool;
    // Four moments for many rows make repeats likely, and the rows take either the whole moment or
    // just its day from here.
    for (int i = 0; i < 4; ++i)
        pool.push_back(RandomMoment(aRandom));
    std::vector<TRow> rows;
    for (size_t r = 0; r < aCount; ++r)
    {
        TRow row;
        // Draws one value: NULL in one case of eight, otherwise a quarter from the pool, a quarter
        // on a pool day at a new time, and half at random.
        auto pick = [&]() -> std::optional<int64_t>
        {
            if (aRandom() % 8 == 0) return std::nullopt;
            switch (aRandom() % 4)
            {
            case 0:
                return pool[aRandom() % pool.size()];
            case 1:
                // The same day at another time.
                return pool[aRandom() % pool.size()] / cDayMs * cDayMs + RandomTime(aRandom);
            default:
                return RandomMoment(aRandom);
            }
        };
        // Cuts the time of day off, since a DATE column cannot hold it and the model would
        // otherwise tell apart values that are equal in the table.
        if (auto m = pick()) row.D = *m / cDayMs * cDayMs;
        row.T = pick();
        // A TIME is a moment of day zero, so the day is replaced and EXTRACT of YEAR is expected
        // to give 1899.
        if (auto m = pick()) row.H = cZeroDay * cDayMs + *m % cDayMs;
        rows.push_back(row);
    }
    return rows;
}

// Writes a moment as the literal that fits the column. Parts the type cannot hold are dropped
// silently, so callers normalise the moment first when they also compare with it.
std::u16string Literal(char16_t aColumn, int64_t aMoment)
{
    if (aColumn == u'd') return DateLiteral(aMoment / cDayMs);
    if (aColumn == u'h') return TimeLiteral(aMoment % cDayMs);
    return StampLiteral(aMoment);
}
std::optional<int64_t> Value(const TRow& aRow, char16_t aColumn)
{
    return aColumn == u'd' ? aRow.D : aColumn == u'h' ? aRow.H : aRow.T;
}

// Joins ids the way query results show rows of one column, with semicolons between them; no ids
// give an empty text, as for a query without rows.
std::u16string Ids(const std::vector<int64_t>& aIds)
{
    std::u16string text;
    for (int64_t id : aIds)
        text += (text.empty() ? u"" : u";") + IntToStr(id);
    return text;
}

// Adds tables of random rows to the fixture and keeps the same rows in memory, so that a query's
// result can be predicted by filtering and sorting them. Build has to run before Where or any use
// of fRows.
class DateTimeTablesTest : public DateTimeModelTest
{
  protected:
    // Two tables of the same rows: aName without indexes, aName + "i" with one on each column.
    void Build(const std::u16string& aName, const std::vector<TRow>& aRows)
    {
        // Where and the tests read the rows from here, so a new Build replaces the model of the
        // tables built before.
        fRows = aRows;
        for (const std::u16string& table : {aName, aName + u"i"})
        {
            ASSERT_EQ(Exec(u"CREATE TABLE " + table + u" (id INTEGER, d DATE, t TIMESTAMP, h TIME)").Code,
                      0u);
            for (size_t r = 0; r < aRows.size(); ++r)
            {
                // The id of a row is its index in fRows. This is what lets the model turn ids from
                // a result, or for a result, into values directly.
                std::u16string insert = u"INSERT INTO " + table + u" VALUES (" + IntToStr(int64_t(r));
                for (char16_t column : {u'd', u't', u'h'})
                {
                    const std::optional<int64_t> value = Value(aRows[r], column);
                    insert += u", " + (value ? Literal(column, *value) : std::u16string(u"NULL"));
                }
                ASSERT_EQ(Exec(insert + u")").Code, 0u)
                    << Utf16ToUtf8(insert) << Utf16ToUtf8(test::LastMessage());
            }
        }
        // The indexes are created after the rows are in, so each is built from existing data. The
        // index names carry the table name, as in c0i_d on c0i.
        for (const char16_t* column : {u"d", u"t", u"h"})
            ASSERT_EQ(
                Exec(u"CREATE INDEX " + aName + u"i_" + column + u" ON " + aName + u"i (" + column + u")")
                    .Code,
                0u);
    }
    std::vector<int64_t> Where(char16_t aColumn, const std::function<bool(int64_t)>& aKeep)
    {
        std::vector<int64_t> ids;
        // Skips NULL before asking aKeep, as a comparison with NULL is not true in SQL. The ids
        // come out in rising order and thus match ORDER BY id without sorting.
        for (size_t r = 0; r < fRows.size(); ++r)
            if (const std::optional<int64_t> value = Value(fRows[r], aColumn); value && aKeep(*value))
                ids.push_back(int64_t(r));
        return ids;
    }
    std::vector<TRow> fRows;
};

TEST_F(DateTimeModelTest, EveryFieldOfConstants)
{
    // The seed appears in the failure messages, so the sequence of random values behind a failure
    // can be identified.
    const uint32_t seed = test::TestSeed(20261216);
    std::mt19937 random(seed);
    for (int round = 0; round < 40 * test::ScaledRounds(); ++round)
    {
        const int64_t moment = RandomMoment(random);
        // The same moment is tested in three forms: whole, as its date alone and as its time
        // alone. The expected values of the last two use midnight and day zero for the part that
        // is missing.
        const std::u16string stamp = StampLiteral(moment), date = DateLiteral(moment / cDayMs),
                             time = TimeLiteral(moment % cDayMs);
        EXPECT_EQ(Query(u"SELECT " + AllFields(stamp) + u" FROM one"), AllFieldsModel(moment))
            << "seed " << seed << ", " << Utf16ToUtf8(stamp);
        EXPECT_EQ(Query(u"SELECT " + AllFields(date) + u" FROM one"),
                  AllFieldsModel(moment / cDayMs * cDayMs))
            << "seed " << seed << ", " << Utf16ToUtf8(date);
        EXPECT_EQ(Query(u"SELECT " + AllFields(time) + u" FROM one"),
                  AllFieldsModel(cZeroDay * cDayMs + moment % cDayMs))
            << "seed " << seed << ", " << Utf16ToUtf8(time);
        // The text forms of the literal: CAST to text and back.
        EXPECT_EQ(Query(u"SELECT " + Rendered(stamp) + u" FROM one"), RenderedModel(moment))
            << "seed " << seed << ", " << Utf16ToUtf8(stamp);
        // The text carries milliseconds, so the cast from text must keep them: they are lost in
        // the VARCHAR form but show up in the SECOND item of Rendered.
        const std::u16string text =
            u"'" + DateText(moment / cDayMs) + u" " + TimeText(moment % cDayMs) + u"'";
        EXPECT_EQ(Query(u"SELECT " + Rendered(u"CAST(" + text + u" AS TIMESTAMP)") + u" FROM one"),
                  RenderedModel(moment))
            << "seed " << seed << ", " << Utf16ToUtf8(text);
    }
}

TEST_F(DateTimeTablesTest, FieldsOrderAndComparisonsOverColumns)
{
    const uint32_t seed = test::TestSeed(20261217);
    std::mt19937 random(seed);
    for (int round = 0; round < 2 * test::ScaledRounds(); ++round)
    {
        // The tables of earlier rounds are not dropped, so each round needs a name of its own.
        const std::u16string name = u"c" + IntToStr(round);
        Build(name, RandomRows(random, 16));
        for (const std::u16string& table : {name, name + u"i"})
            for (char16_t column : {u'd', u't', u'h'})
            {
                const std::u16string c(1, column);
                const std::string where =
                    "seed " + std::to_string(seed) + ", " + Utf16ToUtf8(table) + "." + Utf16ToUtf8(c);
                // Every field of every row.
                std::u16string expected;
                // Rows are separated by semicolons and values by commas, in the order of id. NULL
                // values stay in, as this query has no WHERE.
                for (size_t r = 0; r < fRows.size(); ++r)
                    expected += (r ? u";" : u"") + IntToStr(int64_t(r)) + u"," +
                                AllFieldsModel(Value(fRows[r], column));
                EXPECT_EQ(Query(u"SELECT id, " + AllFields(c) + u" FROM " + table + u" ORDER BY id"),
                          expected)
                    << where;
                // A field in WHERE.
                const size_t fieldAt = random() % std::size(cIntFields);
                // The wanted value is taken from a row of the table, so at least this row must be
                // found. A NULL row gives no value to look for and the check is skipped.
                const std::optional<int64_t> probe = Value(fRows[random() % fRows.size()], column);
                if (probe)
                {
                    const int wanted = IntFields(Parts(*probe))[fieldAt];
                    const std::u16string text = u"SELECT id FROM " + table + u" WHERE EXTRACT(" +
                                                cIntFields[fieldAt] + u" FROM " + c + u") = " +
                                                IntToStr(wanted) + u" ORDER BY id";
                    EXPECT_EQ(Query(text), Ids(Where(column, [&](int64_t v)
                                                     { return IntFields(Parts(v))[fieldAt] == wanted; })))
                        << where << ": " << Utf16ToUtf8(text);
                }
                // Order both ways.
                std::vector<int64_t> order = Where(column, [](int64_t) { return true; });
                // Where delivers rising ids and a stable sort keeps them so among equal values,
                // which is what the second sort key id asks for in the query.
                std::stable_sort(
                    order.begin(), order.end(),
                    [&](int64_t a, int64_t b)
                    { return *Value(fRows[size_t(a)], column) < *Value(fRows[size_t(b)], column); });
                EXPECT_EQ(Query(u"SELECT id FROM " + table + u" WHERE " + c + u" IS NOT NULL ORDER BY " + c +
                                u", id"),
                          Ids(order))
                    << where;
                // Sorted afresh instead of reversing the ascending list: reversing would also turn
                // round the ids of equal values, while the query still wants them rising.
                std::vector<int64_t> down = Where(column, [](int64_t) { return true; });
                std::stable_sort(
                    down.begin(), down.end(),
                    [&](int64_t a, int64_t b)
                    { return *Value(fRows[size_t(a)], column) > *Value(fRows[size_t(b)], column); });
                EXPECT_EQ(Query(u"SELECT id FROM " + table + u" WHERE " + c + u" IS NOT NULL ORDER BY " + c +
                                u" DESC, id"),
                          Ids(down))
                    << where;
                // MIN, MAX, COUNT.
                if (!order.empty())
                {
                    // The ascending order has the smallest value at the front and the largest at
                    // the back. COUNT of the column leaves out NULL, just as the list does. A
                    // column with no values at all is not checked here.
                    EXPECT_EQ(Query(u"SELECT " + Rendered(u"MIN(" + c + u")") + u", " +
                                    Rendered(u"MAX(" + c + u")") + u", COUNT(" + c + u") FROM " + table),
                              RenderedModel(*Value(fRows[size_t(order.front())], column)) + u"," +
                                  RenderedModel(*Value(fRows[size_t(order.back())], column)) + u"," +
                                  IntToStr(int64_t(order.size())))
                        << where;
                }
                // Groups: the smallest id and the count of each value.
                std::map<int64_t, std::pair<int64_t, int64_t>> groups;
                // Collects for each distinct value its smallest id and the number of rows. A new
                // value starts with the current id and a count of 0, and the lines below then
                // count the row itself.
                for (int64_t id : order)
                {
                    auto [it, added] = groups.try_emplace(*Value(fRows[size_t(id)], column), id, 0);
                    it->second.first = std::min(it->second.first, id);
                    ++it->second.second;
                }
                std::vector<std::pair<int64_t, int64_t>> counted;
                for (const auto& [value, group] : groups)
                    counted.push_back(group);
                // The map is ordered by value, but the query orders by MIN(id). A row belongs to
                // one group only, so the smallest ids are all different and the order is
                // unambiguous.
                std::sort(counted.begin(), counted.end());
                std::u16string grouped;
                for (const auto& [id, count] : counted)
                    grouped += (grouped.empty() ? u"" : u";") + IntToStr(id) + u"," + IntToStr(count);
                EXPECT_EQ(Query(u"SELECT MIN(id), COUNT(*) FROM " + table + u" WHERE " + c +
                                u" IS NOT NULL GROUP BY " + c + u" ORDER BY 1"),
                          grouped)
                    << where;
                // Comparisons with literals: a row's value, or one near it.
                for (int probe = 0; probe < 6; ++probe)
                {
                    int64_t at = RandomMoment(random);
                    if (random() % 2)
                    {
                        // Literals near the stored values make hits and near misses likely: either
                        // exactly a row's value or another time on its day.
                        if (const std::optional<int64_t> v = Value(fRows[random() % fRows.size()], column))
                            at = random() % 2 ? *v : *v / cDayMs * cDayMs + RandomTime(random);
                    }
                    // The literal of a DATE or TIME column drops a part of the moment, so the
                    // model's number has to drop it too. Otherwise a row equal to the literal
                    // would seem to differ from it.
                    if (column == u'd') at = at / cDayMs * cDayMs;
                    if (column == u'h') at = cZeroDay * cDayMs + at % cDayMs;
                    // The other end: any moment, or the same day at another time.
                    int64_t other =
                        random() % 2 ? RandomMoment(random) : at / cDayMs * cDayMs + RandomTime(random);
                    if (column == u'd') other = other / cDayMs * cDayMs;
                    if (column == u'h') other = cZeroDay * cDayMs + other % cDayMs;
                    // BETWEEN needs its lower end first. For a DATE column both ends are often the
                    // same day, so the range then holds a single value.
                    const int64_t low = std::min(at, other), high = std::max(at, other);
                    // The predicates hold at by reference and are used only within this pass of
                    // the loop, while it is alive and unchanged.
                    const std::pair<const char16_t*, std::function<bool(int64_t)>> cases[] = {
                        {u"<", [&](int64_t v) { return v < at; }},
                        {u"<=", [&](int64_t v) { return v <= at; }},
                        {u"=", [&](int64_t v) { return v == at; }},
                        {u"<>", [&](int64_t v) { return v != at; }},
                        {u">", [&](int64_t v) { return v > at; }},
                        {u">=", [&](int64_t v) { return v >= at; }},
                    };
                    const auto& [op, keep] = cases[random() % std::size(cases)];
                    const std::u16string text = u"SELECT id FROM " + table + u" WHERE " + c + u" " + op +
                                                u" " + Literal(column, at) + u" ORDER BY id";
                    EXPECT_EQ(Query(text), Ids(Where(column, keep))) << where << ": " << Utf16ToUtf8(text);
                    const std::u16string between = u"SELECT id FROM " + table + u" WHERE " + c +
                                                   u" BETWEEN " + Literal(column, low) + u" AND " +
                                                   Literal(column, high) + u" ORDER BY id";
                    // Both ends count as inside, so a row equal to low or high is expected.
                    EXPECT_EQ(Query(between),
                              Ids(Where(column, [&](int64_t v) { return low <= v && v <= high; })))
                        << where << ": " << Utf16ToUtf8(between);
                    const std::u16string in = u"SELECT id FROM " + table + u" WHERE " + c + u" IN (" +
                                              Literal(column, low) + u", " + Literal(column, high) +
                                              u") ORDER BY id";
                    // When low and high are equal the list holds one value twice, and a matching
                    // row is still expected only once.
                    EXPECT_EQ(Query(in), Ids(Where(column, [&](int64_t v) { return v == low || v == high; })))
                        << where << ": " << Utf16ToUtf8(in);
                    // The same comparison of two constants.
                    const std::u16string constant = u"SELECT CASE WHEN " + Literal(column, at) + u" " + op +
                                                    u" " + Literal(column, other) +
                                                    u" THEN 'y' ELSE 'n' END FROM one";
                    // The operator is a pointer to text, so it is made a string first; comparing
                    // the pointers would compare addresses. The same operator is thus checked on a
                    // column and between two constants.
                    const bool holds = std::u16string(op) == u"<"    ? at < other
                                       : std::u16string(op) == u"<=" ? at <= other
                                       : std::u16string(op) == u"="  ? at == other
                                       : std::u16string(op) == u"<>" ? at != other
                                       : std::u16string(op) == u">"  ? at > other
                                                                     : at >= other;
                    EXPECT_EQ(Query(constant), holds ? u"y" : u"n") << where << ": " << Utf16ToUtf8(constant);
                }
            }
    }
}

// An interval literal and what it does to a moment; nullopt when the result leaves the calendar.
struct TInterval
{
    std::u16string Sql;
    int64_t Months = 0;
    int64_t Ms = 0;
};

TInterval RandomInterval(std::mt19937& aRandom)
{
    // Gives 0 up to and including the limit, so an interval of nothing occurs as well.
    auto amount = [&](int64_t aLimit) { return int64_t(aRandom() % uint32_t(aLimit + 1)); };
    // One draw in eight uses 4000000, which as days exceeds the 3652059 days of the calendar, so
    // large intervals often end in a range error. The small limits mostly stay inside it.
    const int64_t big = aRandom() % 8 == 0 ? 4000000 : aRandom() % 3 == 0 ? 400 : 40;
    TInterval i;
    std::u16string text, unit;
    switch (aRandom() % 12)
    {
    case 0:
        i.Months = 12 * amount(big / 10 + 1);
        text = IntToStr(i.Months / 12);
        unit = u"YEAR";
        break;
    case 1:
    {
        // The months stay below 12 beside a number of years, and the sum is plain: '4-7' is 4 * 12
        // + 7 = 55 months.
        const int64_t y = amount(big / 10 + 1), m = amount(11);
        i.Months = 12 * y + m;
        text = IntToStr(y) + u"-" + IntToStr(m);
        unit = u"YEAR TO MONTH";
        break;
    }
    case 2:
        i.Months = amount(big);
        text = IntToStr(i.Months);
        unit = u"MONTH";
        break;
    case 3:
    {
        const int64_t d = amount(big);
        i.Ms = d * cDayMs;
        text = IntToStr(d);
        unit = u"DAY";
        break;
    }
    case 4:
    {
        // The hours stay below 24 beside a number of days, and likewise minutes and seconds below
        // 60 in the longer forms.
        const int64_t d = amount(big), h = amount(23);
        i.Ms = d * cDayMs + h * 3600000;
        text = IntToStr(d) + u" " + IntToStr(h);
        unit = u"DAY TO HOUR";
        break;
    }
    case 5:
    {
        const int64_t d = amount(big), h = amount(23), m = amount(59);
        i.Ms = d * cDayMs + (h * 60 + m) * 60000;
        text = IntToStr(d) + u" " + IntToStr(h) + u":" + IntToStr(m);
        unit = u"DAY TO MINUTE";
        break;
    }
    case 6:
    {
        const int64_t d = amount(big), h = amount(23), m = amount(59), s = amount(59), ms = amount(999);
        i.Ms = d * cDayMs + ((h * 60 + m) * 60 + s) * 1000 + ms;
        // The milliseconds are always written with three digits. The digits after the point are
        // read as a number of milliseconds, so 5 ms has to be '005' for that reading and the
        // decimal one to agree.
        text = IntToStr(d) + u" " + IntToStr(h) + u":" + IntToStr(m) + u":" + IntToStr(s) + u"." + Pad(ms, 3);
        unit = u"DAY TO SECOND";
        break;
    }
    case 7:
    {
        const int64_t h = amount(big * 24);
        i.Ms = h * 3600000;
        text = IntToStr(h);
        unit = u"HOUR";
        break;
    }
    case 8:
    {
        // Here minutes and seconds may exceed 59 and are expected to carry over. '1:90:100.005' is
        // ((1 * 60 + 90) * 60 + 100) * 1000 + 5 = 9100005 ms.
        const int64_t h = amount(big), m = amount(200), s = amount(200), ms = amount(999);
        i.Ms = ((h * 60 + m) * 60 + s) * 1000 + ms;
        text = IntToStr(h) + u":" + IntToStr(m) + u":" + IntToStr(s) + u"." + Pad(ms, 3);
        unit = u"HOUR TO SECOND";
        break;
    }
    case 9:
    {
        const int64_t m = amount(big * 100);
        i.Ms = m * 60000;
        text = IntToStr(m);
        unit = u"MINUTE";
        break;
    }
    case 10:
    {
        // The seconds may go past 59 and add to the minutes: '2:75' is 195 seconds.
        const int64_t m = amount(big), s = amount(100);
        i.Ms = (m * 60 + s) * 1000;
        text = IntToStr(m) + u":" + IntToStr(s);
        unit = u"MINUTE TO SECOND";
        break;
    }
    default:
    {
        // Up to 100000 seconds, more than the 86400 of a day, so this unit can cross midnight from
        // any time of day.
        const int64_t s = amount(100000), ms = amount(999);
        i.Ms = s * 1000 + ms;
        text = IntToStr(s) + u"." + Pad(ms, 3);
        unit = u"SECOND";
        break;
    }
    }
    const bool negated = aRandom() % 3 == 0;
    // The minus sign stands before the quoted text and applies to the whole interval, so every
    // part of a form such as DAY TO SECOND is negated together.
    i.Sql = u"INTERVAL " + std::u16string(negated ? u"-" : u"") + u"'" + text + u"' " + unit;
    if (negated)
    {
        i.Months = -i.Months;
        i.Ms = -i.Ms;
    }
    return i;
}

// The model of adding (aSign 1) or subtracting (aSign -1) an interval. A negative interval that is
// subtracted moves the moment forward, as the two signs multiply.
std::optional<int64_t> Moved(int64_t aMoment, const TInterval& aInterval, int aSign)
{
    int64_t moment = aMoment;
    if (aInterval.Months)
    {
        const TCivil c = Civil(aMoment / cDayMs);
        // Counts months from January of year 0. For 2024-01-31 plus one month this is 2024 * 12 +
        // 0 + 1 = 24289, which splits into year 2024 and month 2.
        const int64_t total = int64_t(c.Y) * 12 + (c.M - 1) + aSign * aInterval.Months;
        const int64_t year = total / 12, month = total % 12 + 1;
        // A total below 12 lies before January of year 1. The check must come before MonthDays and
        // Day are asked, as month would be wrong for a negative total.
        if (total < 12 || year > 9999) return std::nullopt;
        // Shortens the day to the length of the target month: 31 January 2024 plus one month
        // becomes min(31, 29) = 29 February. The time of day is added back unchanged.
        const int day = std::min(c.D, MonthDays(int(year), int(month)));
        moment = Day(int(year), int(month), day) * cDayMs + aMoment % cDayMs;
    }
    moment += aSign * aInterval.Ms;
    // Checked again after the milliseconds, and also for month intervals that passed the first
    // check. cEnd itself is outside, being midnight after the last day.
    if (moment < 0 || moment >= cEnd) return std::nullopt;
    return moment;
}

TEST_F(DateTimeTablesTest, IntervalArithmetic)
{
    const uint32_t seed = test::TestSeed(20261218);
    std::mt19937 random(seed);
    for (int round = 0; round < 60 * test::ScaledRounds(); ++round)
    {
        // Half of the rounds start at midnight, and such a moment is written as a DATE below, so
        // both operand types are covered.
        const int64_t moment = random() % 2 ? RandomMoment(random) : RandomDay(random) * cDayMs;
        const TInterval interval = RandomInterval(random);
        const int sign = random() % 2 ? 1 : -1;
        const std::u16string expr = (moment % cDayMs ? StampLiteral(moment) : DateLiteral(moment / cDayMs)) +
                                    (sign > 0 ? u" + " : u" - ") + interval.Sql;
        const std::optional<int64_t> moved = Moved(moment, interval, sign);
        // A result outside the calendar must be an error, not a wrapped or clamped value. A date
        // moved by hours is expected to show its new time of day.
        EXPECT_EQ(Query(u"SELECT " + Rendered(expr) + u" FROM one"), moved ? RenderedModel(*moved) : cError)
            << "seed " << seed << ", round " << round << ": " << Utf16ToUtf8(expr);
    }
    // Date - date: the distance of the moments in days.
    for (int round = 0; round < 30 * test::ScaledRounds(); ++round)
    {
        const int64_t left = RandomMoment(random);
        // Half of the pairs share a day, so their distance is a fraction of a day. Before
        // 1899-12-30 it comes out wrong if the raw numbers are merely subtracted.
        const int64_t right =
            random() % 2 ? RandomMoment(random) : left / cDayMs * cDayMs + RandomTime(random);
        const std::u16string expr = StampLiteral(left) + u" - " + StampLiteral(right);
        // The milliseconds are subtracted as whole numbers and divided once, so the expected value
        // is a single rounded quotient: six hours give 21600000 / 86400000 = 0.25.
        EXPECT_EQ(Query(u"SELECT " + expr + u" FROM one"), FloatToStr(double(left - right) / double(cDayMs)))
            << "seed " << seed << ", round " << round << ": " << Utf16ToUtf8(expr);
    }
    // Over columns: one interval on every row; a row that leaves the calendar fails the statement.
    for (int round = 0; round < 2 * test::ScaledRounds(); ++round)
    {
        const std::u16string name = u"a" + IntToStr(round);
        Build(name, RandomRows(random, 12));
        for (int k = 0; k < 6; ++k)
        {
            const TInterval interval = RandomInterval(random);
            const int sign = random() % 2 ? 1 : -1;
            // Only the date and timestamp columns take part; the TIME column is not moved by
            // intervals here.
            const char16_t column = random() % 2 ? u'd' : u't';
            const std::u16string expr =
                std::u16string(1, column) + (sign > 0 ? u" + " : u" - ") + interval.Sql;
            std::u16string expected;
            bool failed = false;
            for (size_t r = 0; r < fRows.size(); ++r)
            {
                const std::optional<int64_t> value = Value(fRows[r], column);
                // A NULL value gives two nulls, one for each item of Rendered.
                std::u16string shown = u"null,null";
                if (value)
                {
                    const std::optional<int64_t> moved = Moved(*value, interval, sign);
                    // One row that leaves the calendar is enough: the whole statement is then
                    // expected to fail, whatever the other rows would have given.
                    failed = failed || !moved;
                    if (moved) shown = RenderedModel(*moved);
                }
                expected += (r ? u";" : u"") + IntToStr(int64_t(r)) + u"," + shown;
            }
            for (const std::u16string& table : {name, name + u"i"})
                EXPECT_EQ(Query(u"SELECT id, " + Rendered(expr) + u" FROM " + table + u" ORDER BY id"),
                          failed ? cError : expected)
                    << "seed " << seed << ", " << Utf16ToUtf8(table) << ": " << Utf16ToUtf8(expr);
        }
        // Subtracting the columns mixes TIMESTAMP and DATE. The result is null as soon as either
        // side is, otherwise the distance in days with the date taken at midnight.
        std::u16string distances;
        for (size_t r = 0; r < fRows.size(); ++r)
        {
            const TRow& row = fRows[r];
            distances += (r ? u";" : u"") + IntToStr(int64_t(r)) + u"," +
                         (row.T && row.D ? FloatToStr(double(*row.T - *row.D) / double(cDayMs)) : u"null");
        }
        for (const std::u16string& table : {name, name + u"i"})
            EXPECT_EQ(Query(u"SELECT id, t - d FROM " + table + u" ORDER BY id"), distances)
                << "seed " << seed << ", " << Utf16ToUtf8(table);
    }
}

// Text read as a date, time or timestamp: after removing one pair of enclosing quotes, fixed lengths
// and separators at fixed places; the digit fields skip every other character; the parts must make
// a real date and time of day. The moment, or nullopt for a text that is refused.
int DigitsValue(const std::u16string& aText, size_t aAt, size_t aCount)
{
    // Characters that are no digits are passed over, not refused, so "1a" counts as 1 and "2a24"
    // as 224. Positions past the end of the text are ignored, and a field without digits gives 0.
    int value = 0;
    for (size_t i = aAt; i < aAt + aCount && i < aText.size(); ++i)
        if (aText[i] >= u'0' && aText[i] <= u'9') value = value * 10 + (aText[i] - u'0');
    return value;
}
std::optional<int64_t> TextDay(const std::u16string& aText, size_t aAt)
{
    // The offsets are those of YYYY-MM-DD from aAt: the year at 0, the month at 5 and the day at
    // 8. The separators themselves are checked by TextMoment.
    const int year = DigitsValue(aText, aAt, 4), month = DigitsValue(aText, aAt + 5, 2),
              day = DigitsValue(aText, aAt + 8, 2);
    // The month is checked before MonthDays is called with it. A field without any digit has the
    // value 0 and fails the lower bounds.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > MonthDays(year, month))
        return std::nullopt;
    return Day(year, month, day);
}
std::optional<int64_t> TextTime(const std::u16string& aText, size_t aAt, size_t aLength)
{
    const int hour = DigitsValue(aText, aAt, 2), minute = DigitsValue(aText, aAt + 3, 2),
              second = DigitsValue(aText, aAt + 6, 2);
    // Milliseconds count only in the long form and after a point. With another character in that
    // place the text is still accepted and they are 0: "10:00:00,123" is 10:00:00.000. Testing the
    // length first keeps the index inside the text.
    const int ms = aLength == 12 && aText[aAt + 8] == u'.' ? DigitsValue(aText, aAt + 9, 3) : 0;
    // No lower bounds are needed as the digits give no negative value, and three digits of
    // milliseconds cannot exceed 999.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + ms;
}
// Decides what the engine should make of a text for a kind: u'd' for a date, u'h' for a time,
// anything else for a timestamp. A date yields midnight, a time lands on 1899-12-30.
std::optional<int64_t> TextMoment(std::u16string aText, char16_t aKind)
{
    // A single quote character is its own front and back; it is turned into an empty text, which
    // no kind accepts. Only one pair is removed, so doubly quoted text keeps its inner quotes and
    // fails on length.
    if (!aText.empty() && aText.front() == u'\'' && aText.back() == u'\'')
        aText = aText.size() == 1 ? u"" : aText.substr(1, aText.size() - 2);
    const size_t n = aText.size();
    if (aKind == u'd')
    {
        // The length comes first in the condition, so the separators are looked up only in a text
        // long enough to have them.
        if (n != 10 || aText[4] != u'-' || aText[7] != u'-') return std::nullopt;
        const std::optional<int64_t> day = TextDay(aText, 0);
        return day ? std::optional<int64_t>(*day * cDayMs) : std::nullopt;
    }
    if (aKind == u'h')
    {
        if ((n != 8 && n != 12) || aText[2] != u':' || aText[5] != u':') return std::nullopt;
        const std::optional<int64_t> time = TextTime(aText, 0, n);
        return time ? std::optional<int64_t>(cZeroDay * cDayMs + *time) : std::nullopt;
    }
    // The two lengths are those without and with milliseconds: 10 for the date, 1 for the blank
    // and 8 or 12 for the time.
    if ((n != 19 && n != 23) || aText[4] != u'-' || aText[7] != u'-' || aText[10] != u' ' ||
        aText[13] != u':' || aText[16] != u':')
        return std::nullopt;
    // The time starts at 11, and n - 11 hands TextTime its length of 8 or 12, by which it decides
    // about milliseconds.
    const std::optional<int64_t> day = TextDay(aText, 0), time = TextTime(aText, 11, n - 11);
    if (!day || !time) return std::nullopt;
    return *day * cDayMs + *time;
}

// A text near the form of a kind: the form of a random value, often spoiled.
std::u16string NearText(std::mt19937& aRandom, char16_t aKind)
{
    const int64_t moment = RandomMoment(aRandom);
    std::u16string text =
        aKind == u'd'   ? DateText(moment / cDayMs)
        : aKind == u'h' ? TimeText(moment % cDayMs, aRandom() % 2 == 0)
                        : DateText(moment / cDayMs) + u" " + TimeText(moment % cDayMs, aRandom() % 2 == 0);
    static const char16_t cSpoilers[] = u"0123456789-: .a',";
    switch (aRandom() % 8)
    {
    case 0:
        // The size of the array includes the closing null character, so one is subtracted to leave
        // it out of the choice.
        text[aRandom() % text.size()] = cSpoilers[aRandom() % (std::size(cSpoilers) - 1)];
        break;
    case 1:
        // A text one character short has none of the accepted lengths, so it must be refused.
        text.erase(aRandom() % text.size(), 1);
        break;
    case 2:
        // One pair of quotes around a good text is accepted, so this case must still give the
        // value.
        text = u"'" + text + u"'";
        break;
    case 3:
        if (aKind != u'h')
        {
            // A day past the month's end, or month 13 or 00.
            static const char16_t* const cDays[] = {u"-02-29", u"-02-30", u"-04-31",
                                                    u"-13-01", u"-00-10", u"-01-00"};
            // Overwrites the month and day after a four-digit year. "-02-29" stays valid in leap
            // years, so the outcome depends on the random year.
            text.replace(4, 6, cDays[aRandom() % std::size(cDays)]);
        }
        else
            text.replace(0, 2, aRandom() % 2 ? u"24" : u"23");
        break;
    case 4:
    {
        // 60 minutes or seconds, or 59.
        const size_t at = (aKind == u't' ? 11 : 0) + (aRandom() % 2 ? 3 : 6);
        if (at + 2 <= text.size()) text.replace(at, 2, aRandom() % 2 ? u"60" : u"59");
        break;
    }
    default:
        break;
    }
    return text;
}

TEST_F(DateTimeModelTest, TextCasts)
{
    const uint32_t seed = test::TestSeed(20261219);
    std::mt19937 random(seed);
    for (int round = 0; round < 60 * test::ScaledRounds(); ++round)
    {
        const char16_t kind = u"dht"[random() % 3];
        // Three kinds share one test, and the spoiled text goes through the engine and TextMoment
        // alike. The two must agree on refusing it as well as on its value.
        const std::u16string text = NearText(random, kind);
        const std::optional<int64_t> moment = TextMoment(text, kind);
        std::u16string quoted = u"'";
        // Quotes inside the text are doubled for the SQL literal, so the cast receives them as
        // part of its value.
        for (char16_t c : text)
            quoted += c == u'\'' ? u"''" : std::u16string(1, c);
        quoted += u"'";
        const std::u16string expr = u"CAST(" + quoted +
                                    (kind == u'd'   ? u" AS DATE)"
                                     : kind == u'h' ? u" AS TIME)"
                                                    : u" AS TIMESTAMP)");
        // Uses Script and not Query, because the message is needed to tell a refused cast from a
        // failure of another sort.
        const TScriptResult result = Script(u"SELECT " + Rendered(expr) + u" FROM one");
        if (!moment)
        {
            EXPECT_NE(result.Code, 0u)
                << "seed " << seed << ": " << Utf16ToUtf8(expr) << " gave " << Utf16ToUtf8(result.Rows);
            // The words are the part the messages for the three types have in common; the type's
            // name follows them.
            EXPECT_NE(result.Message.find(u"does not represent a valid SQL"), std::u16string::npos)
                << "seed " << seed << ": " << Utf16ToUtf8(expr) << ": " << Utf16ToUtf8(result.Message);
        }
        else
            EXPECT_EQ(result.Rows, RenderedModel(*moment))
                << "seed " << seed << ": " << Utf16ToUtf8(expr) << ": " << Utf16ToUtf8(result.Message);
    }
}

// Literals, casts and arithmetic at the edges of the calendar and the clock. A case whose expected
// text starts with "!" must fail with a message containing the rest.
TEST_F(DateTimeModelTest, EdgeCases)
{
    // The limits of the numeric casts follow from the model: 1899-12-30 is day 693593 and the last
    // day is 3652058, so numbers run from -693593 up to the day 3652058 - 693593 = 2958465, whose
    // noon is 2958465.5.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        // Leap years by the Gregorian rule, month ends, impossible dates and times.
        {u"CAST(DATE '2000-02-29' AS VARCHAR(20))", u"DATE'2000-02-29'"},
        {u"CAST(DATE '1600-02-29' AS VARCHAR(20))", u"DATE'1600-02-29'"},
        {u"CAST(DATE '0004-02-29' AS VARCHAR(20))", u"DATE'0004-02-29'"},
        {u"DATE '1900-02-29'", u"!Syntax error in date literal"},
        {u"DATE '2100-02-29'", u"!Syntax error in date literal"},
        {u"DATE '2023-02-29'", u"!Syntax error in date literal"},
        {u"DATE '2023-04-31'", u"!Syntax error in date literal"},
        {u"DATE '2023-13-01'", u"!Syntax error in date literal"},
        {u"DATE '2023-00-10'", u"!Syntax error in date literal"},
        {u"DATE '2023-01-00'", u"!Syntax error in date literal"},
        {u"DATE '0000-12-31'", u"!Syntax error in date literal"},
        {u"TIME '24:00:00'", u"!Syntax error in time literal"},
        {u"TIME '23:60:00'", u"!Syntax error in time literal"},
        {u"TIMESTAMP '2023-02-29 10:00:00'", u"!Syntax error in time stamp literal"},
        {u"TIMESTAMP '2023-01-01 23:59:60'", u"!Syntax error in time stamp literal"},
        {u"CAST('2023-02-29' AS DATE)", u"!does not represent a valid SQL date"},
        {u"CAST('1900-02-29' AS DATE)", u"!does not represent a valid SQL date"},
        {u"CAST('24:00:00' AS TIME)", u"!does not represent a valid SQL time"},
        {u"CAST('2023-01-01 24:00:00' AS TIMESTAMP)", u"!does not represent a valid SQL timestamp"},
        {u"CAST(CAST('2000-02-29' AS DATE) AS VARCHAR(20))", u"DATE'2000-02-29'"},
        // The last millisecond of the calendar, and one past it either way.
        {u"EXTRACT(SECOND FROM TIMESTAMP '9999-12-31 23:59:59.999')", u"59.999"},
        {u"EXTRACT(ISOYEAR FROM TIMESTAMP '9999-12-31 23:59:59.999')", u"9999"},
        {u"EXTRACT(ISOWEEK FROM DATE '9999-12-31')", u"52"},
        {u"EXTRACT(ISOWEEK FROM DATE '0001-01-01')", u"1"},
        {u"EXTRACT(ISODAYOFWEEK FROM DATE '0001-01-01')", u"1"},
        {u"TIMESTAMP '9999-12-31 23:59:59.999' + INTERVAL '0.001' SECOND", u"!"},
        {u"DATE '9999-12-31' + INTERVAL '1' DAY", u"!"},
        {u"DATE '9999-12-01' + INTERVAL '1' MONTH", u"!"},
        {u"DATE '0001-01-01' - INTERVAL '1' DAY", u"!"},
        {u"TIMESTAMP '0001-01-01 00:00:00' - INTERVAL '0.001' SECOND", u"!"},
        {u"CAST(TIMESTAMP '9999-12-31 23:59:59.998' + INTERVAL '0.001' SECOND AS VARCHAR(30))",
         u"TIMESTAMP'9999-12-31 23:59:59'"},
        // A number cast to a date lies within the calendar, or it would be stored and never read back.
        {u"CAST(CAST(2958465.5 AS TIMESTAMP) AS VARCHAR(30))", u"TIMESTAMP'9999-12-31 12:00:00'"},
        {u"CAST(CAST(-693593 AS DATE) AS VARCHAR(20))", u"DATE'0001-01-01'"},
        {u"CAST(2958466 AS TIMESTAMP)", u"!Range error while casting: timestamp value out of range:2958466"},
        {u"CAST(-693594 AS DATE)", u"!Range error while casting: date value out of range:-693594"},
        {u"CAST(-1e9 AS DATE)", u"!Range error while casting: date value out of range"},
        // A time of 1899-12-30 cast from a number below zero is the same moment as the literal's.
        {u"CASE WHEN CAST(-0.25 AS TIMESTAMP) = TIMESTAMP '1899-12-30 06:00:00' THEN 'y' ELSE 'n' END", u"y"},
        {u"CAST(CAST(-0.25 AS TIMESTAMP) AS VARCHAR(30))", u"TIME'06:00:00'"},
        // Month arithmetic keeps the day where it can and clamps it to the month's end.
        {u"CAST(DATE '2024-01-31' + INTERVAL '1' MONTH AS VARCHAR(20))", u"DATE'2024-02-29'"},
        {u"CAST(DATE '2100-01-31' + INTERVAL '1' MONTH AS VARCHAR(20))", u"DATE'2100-02-28'"},
        {u"CAST(DATE '2024-02-29' + INTERVAL '1' YEAR AS VARCHAR(20))", u"DATE'2025-02-28'"},
        {u"CAST(DATE '2024-02-29' - INTERVAL '4-0' YEAR TO MONTH AS VARCHAR(20))", u"DATE'2020-02-29'"},
        {u"CAST(DATE '2024-03-31' - INTERVAL '1' MONTH AS VARCHAR(20))", u"DATE'2024-02-29'"},
        // Clock arithmetic across midnight, also before 1899-12-30.
        {u"CAST(TIMESTAMP '1800-01-01 23:30:00' + INTERVAL '45' MINUTE AS VARCHAR(30))",
         u"TIMESTAMP'1800-01-02 00:15:00'"},
        {u"CAST(TIMESTAMP '1800-01-01 00:15:00' - INTERVAL '30' MINUTE AS VARCHAR(30))",
         u"TIMESTAMP'1799-12-31 23:45:00'"},
        {u"CAST(TIMESTAMP '1899-12-29 18:00:00' + INTERVAL '12' HOUR AS VARCHAR(30))", u"TIME'06:00:00'"},
        // The digits after the point are milliseconds as written: '1.5' is 1 s and 5 ms.
        {u"EXTRACT(SECOND FROM TIMESTAMP '2024-01-01 10:00:00' + INTERVAL '1.5' SECOND)", u"1.005"},
        // Times of day before 1899-12-30 compare by the moment.
        {u"CASE WHEN TIMESTAMP '1800-01-01 06:00:00' < TIMESTAMP '1800-01-01 12:00:00' THEN 'y' ELSE 'n' END",
         u"y"},
        {u"CASE WHEN TIMESTAMP '1799-12-31 23:00:00' < TIMESTAMP '1800-01-01 00:00:00' THEN 'y' ELSE 'n' END",
         u"y"},
        {u"CASE WHEN TIMESTAMP '1800-01-01 06:00:00' BETWEEN TIMESTAMP '1800-01-01 05:00:00' AND "
         u"TIMESTAMP '1800-01-01 07:00:00' THEN 'y' ELSE 'n' END",
         u"y"},
        // Date - date is the distance of the moments in days.
        {u"DATE '2024-03-01' - DATE '2024-02-01'", u"29"},
        {u"DATE '0001-01-01' - DATE '9999-12-31'", u"-3652058"},
        {u"TIMESTAMP '1800-01-01 06:00:00' - TIMESTAMP '1800-01-01 00:00:00'", u"0.25"},
        {u"TIMESTAMP '1800-01-01 06:00:00' - TIMESTAMP '1799-12-31 18:00:00'", u"0.5"},
        {u"TIMESTAMP '1899-12-30 06:00:00' - TIMESTAMP '1899-12-29 18:00:00'", u"0.5"},
        // A date meets a timestamp only with the extended compatibility option.
        {u"CASE WHEN DATE '2024-01-01' < TIMESTAMP '2024-01-01 12:00:00' THEN 'y' ELSE 'n' END",
         u"!Type mismatch"},
        {u"DATE '2024-01-01' + 1", u"!Operator/operand mismatch"},
        {u"EXTRACT(YEAR FROM CAST(NULL AS DATE))", u"null"},
    };
    for (const auto& [expr, expected] : cases)
    {
        const TScriptResult result = Script(u"SELECT " + std::u16string(expr) + u" FROM one");
        // The mark only selects the kind of check and is skipped when the message is searched. A
        // case of a bare "!" asks for a failure with any message.
        if (expected[0] == u'!')
        {
            EXPECT_NE(result.Code, 0u) << Utf16ToUtf8(expr) << " gave " << Utf16ToUtf8(result.Rows);
            EXPECT_NE(result.Message.find(expected + 1), std::u16string::npos)
                << Utf16ToUtf8(expr) << ": " << Utf16ToUtf8(result.Message);
        }
        else
            EXPECT_EQ(result.Rows, expected) << Utf16ToUtf8(expr) << ": " << Utf16ToUtf8(result.Message);
    }
}

// Timestamps of one day before 1899-12-30 in every place that compares them: their date-time numbers
// fall as the time of day rises.
TEST_F(DateTimeModelTest, TimesOfDayBefore1899CompareByTheMoment)
{
    ASSERT_EQ(Exec(u"CREATE TABLE p (id INTEGER, t TIMESTAMP)").Code, 0u);
    // The ids do not follow the order in time, so a result sorted by t cannot be mistaken for one
    // sorted by id. On 1800-01-01, day -36522, 06:00 has the number -36522.25 and noon -36522.5,
    // so comparing plain numbers would put noon first.
    ASSERT_EQ(Exec(u"INSERT INTO p VALUES (1, TIMESTAMP '1800-01-01 06:00:00'), (2, TIMESTAMP '1800-01-01 "
                   u"12:00:00'), (3, TIMESTAMP '1800-01-01 00:00:00'), (4, TIMESTAMP '1799-12-31 23:00:00'), "
                   u"(5, NULL)")
                  .Code,
              0u)
        << Utf16ToUtf8(test::LastMessage());
    // The NULL row 5 must appear in none of the results. Row 4, an hour before midnight, checks
    // the step from one day to the next.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"SELECT id FROM p WHERE t IS NOT NULL ORDER BY t", u"4;3;1;2"},
        {u"SELECT CAST(MIN(t) AS VARCHAR(30)), CAST(MAX(t) AS VARCHAR(30)) FROM p",
         u"TIMESTAMP'1799-12-31 23:00:00',TIMESTAMP'1800-01-01 12:00:00'"},
        {u"SELECT id FROM p WHERE t < TIMESTAMP '1800-01-01 09:00:00' ORDER BY id", u"1;3;4"},
        {u"SELECT id FROM p WHERE t >= TIMESTAMP '1800-01-01 06:00:00' ORDER BY id", u"1;2"},
        {u"SELECT id FROM p WHERE t BETWEEN TIMESTAMP '1800-01-01 05:00:00' AND TIMESTAMP '1800-01-01 "
         u"13:00:00' "
         u"ORDER BY id",
         u"1;2"},
        {u"SELECT id FROM p WHERE t = TIMESTAMP '1800-01-01 12:00:00'", u"2"},
    };
    // The same statements run twice over the same rows, first without and then with the index, and
    // must give the same answer however the rows are found.
    for (bool indexed : {false, true})
    {
        if (indexed)
        {
            ASSERT_EQ(Exec(u"CREATE INDEX p_t ON p (t)").Code, 0u);
        }
        for (const auto& [text, rows] : cases)
            EXPECT_EQ(Query(text), rows) << Utf16ToUtf8(text) << (indexed ? " with an index" : "");
    }
    // A time of 1899-12-30 cast from a number below zero finds the row with and without an index.
    ASSERT_EQ(Exec(u"CREATE TABLE z (id INTEGER, t TIMESTAMP)").Code, 0u);
    // The rows are stored in two ways: the first from a literal, the second from the number -0.5,
    // which is noon of day zero.
    ASSERT_EQ(
        Exec(u"INSERT INTO z VALUES (1, TIMESTAMP '1899-12-30 06:00:00'), (2, CAST(-0.5 AS TIMESTAMP))").Code,
        0u);
    for (bool indexed : {false, true})
    {
        if (indexed)
        {
            ASSERT_EQ(Exec(u"CREATE INDEX z_t ON z (t)").Code, 0u);
        }
        // Searches crosswise: a negative number looks for the row stored from a literal, and the
        // next query uses a literal to look for the row stored from a negative number. On day
        // zero, numbers of either sign mean the same time of day, so both must match.
        EXPECT_EQ(Query(u"SELECT id FROM z WHERE t = CAST(-0.25 AS TIMESTAMP)"), u"1")
            << (indexed ? "with an index" : "");
        EXPECT_EQ(Query(u"SELECT id FROM z WHERE t = TIMESTAMP '1899-12-30 12:00:00'"), u"2")
            << (indexed ? "with an index" : "");
    }
}

} // namespace
} // namespace qm::sqltest
