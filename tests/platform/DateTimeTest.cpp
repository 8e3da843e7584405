/*
 * Checks date and time values held as a double of days since 1899-12-30, from encoding and
 * decoding through time stamps to formatting and parsing. Expected values with a time of day are
 * built by At, which goes through the time stamp functions, so a fault there can also show up in
 * the formatting and parsing tests. Calendar limits, dates before day zero and refused input are
 * covered in tables. Settings are mostly passed explicitly; calls without them use the defaults,
 * which are Japanese. The year-window and clock tests read the current date, so their expected
 * values move with it.
 */
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8(s);
}

struct Ymd
{
    uint16_t y, m, d;
};

// Encodes the day, replaces the time of its stamp and converts back, so day and time are never
// simply added. For 1899-12-29 06:00 this gives -1.25; adding 0.25 to day -1 would give -0.75,
// which is 18:00 on the next day. The date must be valid because EncodeDate raises otherwise.
TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
             uint16_t ms = 0)
{
    // Time stamps compose day and time by the platform's convention for days before 1899-12-30.
    TDateTime date = EncodeDate(y, mo, d);
    TTimeStamp st = DateTimeToTimeStamp(date);
    // A stamp's Time is in milliseconds since midnight: 14:07:09.045 becomes 50829045. The
    // uint16_t operands are promoted to int, which holds a whole day of milliseconds.
    st.Time = ((h * 60 + mi) * 60 + s) * 1000 + ms;
    return TimeStampToDateTime(st);
}

// Returned by value, so a test can change separators or formats in its own copy.
FormatSettings English()
{
    return InvariantFormatSettings();
}

} // namespace

TEST(DateTime, EncodeKnownSerials)
{
    struct Case
    {
        Ymd date;
        // Whole days from 1899-12-30, which is 0. 1900-03-01 being 61 shows that 1900 has no 29
        // February: 1 January is 2, 1 February is 33, and 28 days later is 61.
        double serial;
    } cases[] = {
        {{1899, 12, 30}, 0},      {{1899, 12, 31}, 1},       {{1900, 1, 1}, 2},      {{1899, 12, 29}, -1},
        {{1, 1, 1}, -693593},     {{9999, 12, 31}, 2958465}, {{2000, 2, 29}, 36585}, {{1900, 3, 1}, 61},
        {{1600, 2, 29}, -109512}, {{2024, 3, 5}, 45356},
    };
    for (const auto& c : cases)
    {
        TDateTime v;
        ASSERT_TRUE(TryEncodeDate(c.date.y, c.date.m, c.date.d, v)) << c.date.y;
        EXPECT_EQ(v, c.serial) << c.date.y << "-" << c.date.m << "-" << c.date.d;
        uint16_t y, m, d;
        // Decoding the same value must return the parts it was made from.
        DecodeDate(v, y, m, d);
        EXPECT_EQ(y, c.date.y);
        EXPECT_EQ(m, c.date.m);
        EXPECT_EQ(d, c.date.d);
    }
}

TEST(DateTime, EveryDayFromYearOneRoundTripsAndWeekdaysAdvance)
{
    // Every day of the calendar would be 3.6 million; a stride prime to 7 still covers every
    // weekday, month length and leap rule.
    int lastDow = 0;
    // Runs from 0001-01-01 to 9999-12-31. The checks inside the loop are fatal ones, so the first
    // bad day ends the test instead of flooding the log with failures from some 332,000 steps.
    for (int32_t serial = -693593; serial <= 2958465; serial += 11)
    {
        uint16_t y, m, d, dow;
        DecodeDateFully(serial, y, m, d, dow);
        TDateTime back;
        ASSERT_TRUE(TryEncodeDate(y, m, d, back)) << serial;
        ASSERT_EQ(back, serial);
        ASSERT_EQ(DayOfWeek(serial), dow);
        // Weekdays run from 1 to 7, so 0 can mean that there is no previous day yet.
        if (lastDow)
        {
            // The weekday is made zero-based, moved on by the stride and made one-based again.
            // From Saturday, (7 - 1 + 11) % 7 + 1 = 4, which is Wednesday.
            ASSERT_EQ(dow, (lastDow - 1 + 11) % 7 + 1) << serial;
        }
        lastDow = dow;
    }
    EXPECT_EQ(DayOfWeek(0), 7);                      // 1899-12-30, Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 1, 1)), 2); // Monday
    EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);    // proleptic Gregorian Monday
}

TEST(DateTime, InvalidEncodingsAreRefused)
{
    // Each row is wrong in one part: year, month or day out of range, or 29 February in a common
    // year. 1900 is divisible by 4 but is still a common year, as a century not divisible by 400.
    const Ymd badDates[] = {{0, 1, 1},     {10000, 1, 1}, {2001, 2, 29}, {1900, 2, 29},
                            {2000, 13, 1}, {2000, 0, 1},  {2000, 1, 0},  {2000, 4, 31}};
    for (const auto& c : badDates)
    {
        TDateTime v = 123;
        EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, v)) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(v, 123);
    }
    try
    {
        EncodeDate(2001, 2, 29);
        // Reached only if no exception was raised. FAIL records the failure and returns; it does
        // not throw, so the handler below cannot swallow it.
        FAIL();
    }
    catch (const EConvertError& e)
    {
        EXPECT_EQ(U8(e.Message()), "Invalid argument to date encode");
    }
    struct
    {
        uint16_t h, m, s, ms;
    } badTimes[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
    // Each time has one field a single step past its maximum, the others being zero.
    for (const auto& t : badTimes)
    {
        TDateTime v;
        EXPECT_FALSE(TryEncodeTime(t.h, t.m, t.s, t.ms, v));
    }
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    // The last millisecond of the day must stay below 1, or it would spill into the next day.
    EXPECT_EQ(EncodeTime(23, 59, 59, 999), 86399999.0 / 86400000);
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(2023, 2), 28);
    // An impossible month gives 0 days instead of an exception.
    EXPECT_EQ(DaysInMonth(2023, 13), 0);
}

TEST(DateTime, NegativeValuesKeepTheDayInTheIntegralPart)
{
    struct Case
    {
        double value;
        Ymd date;
        uint16_t h, mi;
    } cases[] = {
        {-1.25, {1899, 12, 29}, 6, 0}, {-0.5, {1899, 12, 30}, 12, 0}, {-0.75, {1899, 12, 30}, 18, 0},
        {0.25, {1899, 12, 30}, 6, 0},  {-693593.5, {1, 1, 1}, 12, 0}, {-36522.75, {1800, 1, 1}, 18, 0},
    };
    // The integral part, cut towards zero, is the day, and the size of the fraction is the time.
    // So -1.25 is day -1 at 06:00, not 18:00 on the day before. Between -1 and 1 the sign has no
    // effect: -0.75 is 18:00 on 1899-12-30, just as 0.75 would be.
    for (const auto& c : cases)
    {
        uint16_t y, m, d, h, mi, s, ms;
        DecodeDateTime(c.value, y, m, d, h, mi, s, ms);
        EXPECT_EQ(y, c.date.y) << c.value;
        EXPECT_EQ(m, c.date.m) << c.value;
        EXPECT_EQ(d, c.date.d) << c.value;
        EXPECT_EQ(h, c.h) << c.value;
        EXPECT_EQ(mi, c.mi) << c.value;
    }
    // Composing a day before 1899-12-30 with a time subtracts the time.
    EXPECT_EQ(At(1899, 12, 29, 6), -1.25);
    // From 1899-12-30 on, the time is added.
    EXPECT_EQ(At(1899, 12, 30, 6), 0.25);
}

TEST(DateTime, TimeStampsRoundTripAcrossTheBoundaries)
{
    const Ymd days[] = {{1, 1, 1},      {1, 1, 2},      {1600, 2, 29}, {1752, 9, 14}, {1899, 12, 29},
                        {1899, 12, 30}, {1899, 12, 31}, {1900, 1, 1},  {2038, 1, 19}, {9999, 12, 31}};
    const int32_t times[] = {0, 1, 999, 43200000, 86399999};
    // Pairs each day with the first and last milliseconds of a day and with noon. The days sit
    // around day zero, the ends of the calendar and leap days, where the sign of the value or a
    // day carry could go wrong.
    for (const auto& day : days)
        for (int32_t t : times)
        {
            TTimeStamp st = DateTimeToTimeStamp(EncodeDate(day.y, day.m, day.d));
            EXPECT_EQ(st.Time, 0);
            st.Time = t;
            const TDateTime v = TimeStampToDateTime(st);
            const TTimeStamp back = DateTimeToTimeStamp(v);
            EXPECT_EQ(back.Date, st.Date) << day.y << " " << t;
            EXPECT_EQ(back.Time, st.Time) << day.y << " " << t;
            // The single millisecond count must also lead back to the same day and time.
            EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(st)).Date, st.Date);
            EXPECT_EQ(MSecsToTimeStamp(TimeStampToMSecs(st)).Time, st.Time);
        }
    // Stamps count days from 0001-01-01 as 1, while values count from 1899-12-30 as 0; DateDelta
    // is the offset between the two.
    EXPECT_EQ(DateTimeToTimeStamp(0).Date, DateDelta);
    EXPECT_EQ(DateTimeToTimeStamp(EncodeDate(1, 1, 1)).Date, 1);
    // Time comes first in the braces and Date second. Day 1 contributes a full 86400000
    // milliseconds.
    EXPECT_EQ(TimeStampToMSecs({86399999, 1}), 86400000LL + 86399999);
    // A time that rounds to a whole day moves to the next day.
    TTimeStamp st = DateTimeToTimeStamp(1 - 1e-12);
    // The value is about 0.00009 milliseconds short of midnight, so rounding gives 86400000, which
    // is no valid time of day and has to carry into the date.
    EXPECT_EQ(st.Date, DateDelta + 1);
    EXPECT_EQ(st.Time, 0);
    // Negative milliseconds: floor division keeps the time of day in range.
    st = MSecsToTimeStamp(-1);
    // -1 divided by 86400000 floors to day -1 with 86399999 left over. Cutting towards zero would
    // leave day 0 with a time of -1.
    EXPECT_EQ(st.Date, -1);
    EXPECT_EQ(st.Time, 86399999);
}

TEST(DateTime, InvalidStampsAndValuesRaise)
{
    try
    {
        // Date 0 is the day before 0001-01-01, so the stamp is refused although its time is valid.
        TimeStampToDateTime({0, 0});
        FAIL();
    }
    catch (const EConvertError& e)
    {
        EXPECT_EQ(U8(e.Message()), "'0.0' is not a valid timestamp");
    }
    // A time must lie from 0 to 86399999; this row and the next are one step outside on either
    // side.
    EXPECT_THROW(TimeStampToDateTime({-1, 5}), EConvertError);
    EXPECT_THROW(TimeStampToDateTime({86400000, 5}), EConvertError);
    EXPECT_THROW(DateTimeToTimeStamp(std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
    EXPECT_THROW(DateTimeToTimeStamp(std::numeric_limits<double>::infinity()), EInvalidOp);
    // Finite, but above INT32_MAX, so range is checked as well as NaN and infinity.
    EXPECT_THROW(DateTimeToTimeStamp(3e9), EInvalidOp);
    EXPECT_THROW(MSecsToTimeStamp(std::numeric_limits<int64_t>::max()), EConvertError);

    // A day before 0001-01-01 decodes as zeros and names nothing.
    uint16_t y = 1, m = 1, d = 1, dow = 1;
    EXPECT_FALSE(DecodeDateFully(-693594, y, m, d, dow));
    // The outputs started at 1, so a zero sum proves that they were cleared and not just left
    // alone.
    EXPECT_EQ(y + m + d + dow, 0);
    EXPECT_EQ(DayOfWeek(-693594), 0);
    // The four names come out empty but the spaces between them stay, and the bar marks where the
    // text ends.
    EXPECT_EQ(U8(FormatDateTime(u"yyyy/mm/dd mmm mmmm ddd dddd|", -693594, English())), "0000/00/00    |");
}

TEST(DateTime, FormatLetters)
{
    FormatSettings fs = English();
    // Month, day, minute and second are single digits, so padded and unpadded letters give
    // different texts, and hour 14 tells the 24-hour clock from the 12-hour one.
    const TDateTime v = At(2024, 3, 5, 14, 7, 9, 45); // a Tuesday
    struct Case
    {
        const char16_t* format;
        const char* text;
    } cases[] = {
        {u"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 14:07:09.045"},
        {u"yy-m-d h:n:s.z", "24-3-5 14:7:9.45"},
        {u"y yyy", "24 2024"},
        {u"hh:mm", "14:07"},
        {u"h 'h' mm", "14 h 07"},
        {u"mm/dd", "03/05"},
        {u"HH:MM", "14:07"},
        {u"ddd dddd mmm mmmm", "Tue Tuesday Mar March"},
        {u"aaa aaaa", "Tue Tuesday"},
        {u"ddddd", "03/05/2024"},
        {u"dddddd", "Tuesday, 05 March 2024 14:07:09"},
        {u"c", "03/05/2024 14:07:09"},
        {u"", "03/05/2024 14:07:09"},
        {u"t|tt", "14:07|14:07:09"},
        {u"h:nn am/pm", "2:07 pm"},
        {u"h:nn AM/PM", "2:07 PM"},
        {u"hh a/p", "02 p"},
        {u"h ampm", "2 PM"},
        {u"'yyyy' \"mm\" x", "yyyy mm x"},
        {u"'unclosed", "unclosed"},
        {u"e ee g gg", "6 06 \u4EE4 \u4EE4\u548C"},
    };
    // "mm" means minutes after an hour letter and the month otherwise: "hh:mm" gives 14:07 but
    // "mm/dd" gives 03/05. Quoted text in between, as in "h 'h' mm", does not break that link. An
    // am/pm marker anywhere in the format turns the hour to 2, and an empty format acts like "c".
    for (const auto& c : cases)
        EXPECT_EQ(U8(FormatDateTime(c.format, v, fs)), c.text) << U8(c.format);

    // The date separator replaces "/", the time separator ":"; a zero separator writes nothing.
    fs.DateSeparator = u'.';
    fs.TimeSeparator = 0;
    EXPECT_EQ(U8(FormatDateTime(u"yyyy/mm/dd hh:nn", v, fs)), "2024.03.05 1407");

    // Twelve-hour clock at midnight and noon; "c" leaves out midnight.
    fs = English();
    EXPECT_EQ(U8(FormatDateTime(u"hh:nn am/pm", At(2024, 3, 5, 0, 30), fs)), "12:30 am");
    EXPECT_EQ(U8(FormatDateTime(u"hh:nn am/pm", At(2024, 3, 5, 12, 0), fs)), "12:00 pm");
    EXPECT_EQ(U8(FormatDateTime(u"c", At(2024, 3, 5), fs)), "03/05/2024");
    // One millisecond past midnight is enough to show the time, even though the seconds still read
    // 00:00:00.
    EXPECT_EQ(U8(FormatDateTime(u"c", At(2024, 3, 5, 0, 0, 0, 1), fs)), "03/05/2024 00:00:00");

    // Japanese eras around their first days, and before the first era.
    EXPECT_EQ(U8(FormatDateTime(u"gge/m/d", At(1989, 1, 7), fs)), "\u662D\u548C64/1/7");
    // One day after the case above, the era name changes and its year restarts at 1.
    EXPECT_EQ(U8(FormatDateTime(u"ggee", At(1989, 1, 8), fs)), "\u5E73\u621001");
    EXPECT_EQ(U8(FormatDateTime(u"ggee", At(2019, 5, 1), fs)), "\u4EE4\u548C01");
    // Before the first era the name is empty and "e" falls back to the calendar year.
    EXPECT_EQ(U8(FormatDateTime(u"[gg]e", At(1850, 1, 1), fs)), "[]1850");

    // Settings formats that name themselves stop after two levels.
    fs.ShortDateFormat = u"ddddd|";
    // "ddddd" expands to the short date format, whose own "ddddd" then yields nothing, leaving
    // just the bar. Without a limit the expansion would never end.
    EXPECT_EQ(U8(FormatDateTime(u"ddddd", v, fs)), "|");
}

TEST(DateTime, DefaultJapaneseTexts)
{
    const TDateTime v = At(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(U8(DateTimeToStr(v)), "2024/03/05 14:07:09");
    EXPECT_EQ(U8(DateToStr(v)), "2024/03/05");
    EXPECT_EQ(U8(TimeToStr(v)), "14:07:09");
    EXPECT_EQ(U8(FormatDateTime(u"dddd mmmm ampm", v)), "\u706B\u66DC\u65E5 3\u6708 \u5348\u5F8C");
    // The default time format does not pad the hour, so 5 stays one digit.
    EXPECT_EQ(U8(DateTimeToStr(At(1800, 3, 4, 5, 6, 7))), "1800/03/04 5:06:07");
    // Value 0 is midnight, so just the date is written.
    EXPECT_EQ(U8(DateTimeToStr(0)), "1899/12/30");
}

TEST(DateTime, ParseDatesTimesAndBoth)
{
    const FormatSettings& jp = DefaultFormatSettings(); // yyyy/mm/dd, h:mm:ss, 午前/午後
    const FormatSettings en = English();                // MM/dd/yyyy, AM/PM
    FormatSettings de = English();
    de.ShortDateFormat = u"dd.mm.yyyy";
    de.DateSeparator = u'.';
    de.DecimalSeparator = u',';

    struct Case
    {
        const char16_t* text;
        const FormatSettings* fs;
        bool ok;
        TDateTime expected;
    } cases[] = {
        {u"2024/03/05", &jp, true, At(2024, 3, 5)},
        {u" 2024 / 3 / 5 ", &jp, true, At(2024, 3, 5)},
        {u"2024/02/30", &jp, false, 0},
        {u"2024/03/05x", &jp, false, 0},
        {u"2024-03-05", &jp, false, 0},
        {u"03/05/2024", &en, true, At(2024, 3, 5)},
        {u"05.03.2024", &de, true, At(2024, 3, 5)},
        {u"0001/01/01", &jp, true, At(1, 1, 1)},
        {u"2024/03/05/", &jp, true, At(2024, 3, 5)},
        {u"2024/03/05//", &jp, false, 0},
        {u"", &jp, false, 0},
    };
    // The short date format sets the order of the parts, so "03/05/2024" and "05.03.2024" are the
    // same day under different settings. Spaces around parts and one trailing separator are
    // accepted; a second separator, or a separator from other settings, is refused.
    for (const auto& c : cases)
    {
        TDateTime v = -7;
        EXPECT_EQ(TryStrToDate(c.text, v, *c.fs), c.ok) << U8(c.text);
        EXPECT_EQ(v, c.ok ? c.expected : -7) << U8(c.text);
    }

    struct TimeCase
    {
        const char16_t* text;
        const FormatSettings* fs;
        bool ok;
        int32_t ms;
    } times[] = {
        {u"14:07", &jp, true, (14 * 60 + 7) * 60000},
        {u"14:07:09", &jp, true, ((14 * 60 + 7) * 60 + 9) * 1000},
        {u"14:07:09.045", &jp, true, ((14 * 60 + 7) * 60 + 9) * 1000 + 45},
        {u"14:07:09.5", &jp, true, ((14 * 60 + 7) * 60 + 9) * 1000 + 500},
        {u"14:07:09.12345", &jp, true, ((14 * 60 + 7) * 60 + 9) * 1000 + 123},
        {u"14:07:09,5", &de, true, ((14 * 60 + 7) * 60 + 9) * 1000 + 500},
        {u"14", &jp, true, 14 * 3600000},
        {u"2:07 PM", &en, true, (14 * 60 + 7) * 60000},
        {u"PM 2:07", &en, true, (14 * 60 + 7) * 60000},
        {u"12:00 am", &en, true, 0},
        {u"12:00 PM", &en, true, 12 * 3600000},
        {u"\u5348\u5F8C 2:07", &jp, true, (14 * 60 + 7) * 60000},
        {u"13:00 PM", &en, false, 0},
        {u"0:00 AM", &en, false, 0},
        {u"24:00", &jp, false, 0},
        {u"14:60", &jp, false, 0},
        {u"14:07:", &jp, false, 0},
        {u"14:07:09.", &jp, false, 0},
        {u"x", &jp, false, 0},
    };
    // Digits after the seconds are a decimal fraction: ".5" is 500 ms, ".045" is 45 ms, and
    // ".12345" is cut to 123 ms. With an AM or PM marker the hour must be 1 to 12, so "13:00 PM"
    // and "0:00 AM" are refused, and 12 AM is hour 0.
    for (const auto& c : times)
    {
        TDateTime v = -7;
        EXPECT_EQ(TryStrToTime(c.text, v, *c.fs), c.ok) << U8(c.text);
        if (c.ok)
        {
            // Compared as whole milliseconds, so the fraction of a day need not match bit for bit.
            EXPECT_EQ(DateTimeToTimeStamp(v).Time, c.ms) << U8(c.text);
        }
    }

    TDateTime v;
    ASSERT_TRUE(TryStrToDateTime(u"2024/03/05 14:07:09", v));
    EXPECT_EQ(v, At(2024, 3, 5, 14, 7, 9));
    ASSERT_TRUE(TryStrToDateTime(u"1800/03/04 13:00", v));
    EXPECT_EQ(v, At(1800, 3, 4, 13));
    // Before day zero a later time makes the value smaller: 1800-03-04 is -36460, and 13:00 that
    // day is about -36460.54.
    EXPECT_LT(v, EncodeDate(1800, 3, 4));
    ASSERT_TRUE(TryStrToDateTime(u"2024/03/05", v));
    EXPECT_EQ(v, At(2024, 3, 5));
    ASSERT_TRUE(TryStrToDateTime(u"14:07", v));
    // A time alone leaves the day at 0.
    EXPECT_EQ(v, EncodeTime(14, 7, 0, 0));
    EXPECT_FALSE(TryStrToDateTime(u"2024/03/05 25:00", v));
    EXPECT_FALSE(TryStrToDateTime(u"2024/03/05T14:07", v));

    struct Error
    {
        TDateTime (*fn)(std::u16string_view, const FormatSettings&);
        const char* message;
    } errors[] = {
        {StrToDate, "'x' is not a valid date"},
        {StrToTime, "'x' is not a valid time"},
        {StrToDateTime, "'x' is not a valid date and time"},
    };
    for (const auto& e : errors)
    {
        try
        {
            // Default arguments do not apply in a call through a function pointer, so the settings
            // must be passed here.
            e.fn(u"x", DefaultFormatSettings());
            // Records a failure without returning, so the remaining functions are still tried.
            ADD_FAILURE() << e.message;
        }
        catch (const EConvertError& ex)
        {
            EXPECT_EQ(U8(ex.Message()), e.message);
        }
    }
}

TEST(DateTime, ShortYearsAndMissingYears)
{
    uint16_t thisYear, m, d;
    DecodeDate(Date(), thisYear, m, d);
    FormatSettings fs = DefaultFormatSettings();
    fs.TwoDigitYearCenturyWindow = 50;
    // The window places a two-digit year within the 100 years starting 50 years ago.
    const int base = thisYear - 50;
    for (int yy : {0, 24, 49, 50, 51, 75, 99})
    {
        // Puts the year in the century of the window's start and moves it on by 100 if that falls
        // too early. With a current year of 2024 the window starts at 1974: 75 gives 1975, while
        // 24 first gives 1924 and then 2024.
        int expected = base / 100 * 100 + yy;
        if (expected < base) expected += 100;
        TDateTime v;
        std::u16string text = Utf8ToUtf16(std::to_string(yy) + "/1/2");
        ASSERT_TRUE(TryStrToDate(text, v, fs)) << yy;
        uint16_t y;
        DecodeDate(v, y, m, d);
        EXPECT_EQ(y, expected) << yy;
        // Checks the window itself, independently of how the expected year was worked out.
        EXPECT_GE(int(y), base);
        EXPECT_LT(int(y), base + 100);
    }
    // A window of 0 turns the sliding rule off, and the year is placed in the current century.
    fs.TwoDigitYearCenturyWindow = 0;
    TDateTime v;
    ASSERT_TRUE(TryStrToDate(u"50/1/2", v, fs));
    uint16_t y;
    DecodeDate(v, y, m, d);
    EXPECT_EQ(y, thisYear / 100 * 100 + 50);
    // Month and day alone take the current year.
    ASSERT_TRUE(TryStrToDate(u"3/5", v, InvariantFormatSettings()));
    DecodeDate(v, y, m, d);
    EXPECT_EQ(y, thisYear);
    EXPECT_EQ(m, 3);
    EXPECT_EQ(d, 5);
}

TEST(DateTime, TextRoundTripsIncludingOldDates)
{
    // Covers both ends of the calendar and both sides of day zero, with and without a time. The
    // times are whole seconds because the written text carries no milliseconds.
    const TDateTime values[] = {At(1, 1, 1),
                                At(1, 1, 1, 23, 59, 59),
                                At(1600, 2, 29, 12),
                                At(1899, 12, 29, 6),
                                At(1899, 12, 30, 0, 0, 1),
                                At(1900, 1, 1),
                                At(2024, 3, 5, 14, 7, 9),
                                At(9999, 12, 31, 23, 59, 59)};
    // The default and invariant settings, and those the locale service builds for other locales.
    std::vector<FormatSettings> settings = {DefaultFormatSettings(), InvariantFormatSettings()};
    for (uint32_t lcid : {1033u, 1031u, 1036u, 2057u, 1049u, 1042u, 2052u, 1037u})
        settings.push_back(LocaleFormatSettings(lcid));
    for (const FormatSettings& fs : settings)
        for (TDateTime v : values)
        {
            const std::u16string text = DateTimeToStr(v, fs);
            // -1 matches none of the values, so a failed parse cannot pass the comparison by
            // chance.
            TDateTime back = -1;
            // The formats are printed too, since the same text can be right under one set of
            // settings and wrong under another.
            EXPECT_TRUE(TryStrToDateTime(text, back, fs))
                << U8(text) << " | " << U8(fs.ShortDateFormat) << " " << U8(fs.LongTimeFormat);
            EXPECT_EQ(back, v) << U8(text);
        }
}

TEST(DateTime, ClockIsLocalAndConsistent)
{
    const TDateTime today = Date(), now = Now(), time = Time();
    EXPECT_EQ(today, std::trunc(today));
    // The initialisers run from left to right, so the date is read before the full time.
    EXPECT_GE(now, today);
    EXPECT_LT(now, today + 2); // midnight may pass between the calls
    // Time has no day part, just the fraction of the day that has passed.
    EXPECT_GE(time, 0);
    EXPECT_LT(time, 1);
}
