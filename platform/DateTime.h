#pragma once
// The platform's date-time value and its calendar, time-stamp, formatting and parsing routines.
//
// TDateTime is a double counting days since 1899-12-30; the fraction is the time of day. For values
// below zero the integral part is the day and the fraction's absolute value the time: -1.25 is
// 1899-12-29 06:00. TTimeStamp counts days with 0001-01-01 as day 1 and milliseconds of the day.

#include "platform/Format.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

using TDateTime = double;

struct TTimeStamp
{
    int32_t Time = 0; // milliseconds since midnight
    int32_t Date = 0; // day number, 0001-01-01 = 1
};

constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerHour = 60;
constexpr int32_t SecsPerMin = 60;
constexpr int32_t MSecsPerSec = 1000;
constexpr int32_t MinsPerDay = HoursPerDay * MinsPerHour;
constexpr int32_t SecsPerDay = MinsPerDay * SecsPerMin;
constexpr int32_t MSecsPerDay = SecsPerDay * MSecsPerSec;
// Days between 0001-01-01 (time-stamp day 1) and 1899-12-30 (TDateTime 0), plus one.
constexpr int32_t DateDelta = 693594;
// 0001-01-01 and 9999-12-31 as TDateTime.
constexpr TDateTime MinDateTime = -693593.0;
constexpr TDateTime MaxDateTime = 2958465.99999999;

bool IsLeapYear(uint16_t year);
// Days of the month in that year; 0 for a month outside 1..12.
uint16_t DaysInMonth(uint16_t year, uint16_t month);

// Years 1..9999, months 1..12, existing days. EncodeDate raises EConvertError
// "Invalid argument to date encode".
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date);
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
// Hours below 24, minutes and seconds below 60, milliseconds below 1000. EncodeTime raises
// EConvertError "Invalid argument to time encode".
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time);
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);

// A value before 0001-01-01 (or past year 65535) decodes as year, month and day 0; the fully form
// then answers false. Otherwise it answers whether the year is a leap year; dayOfWeek is 1 (Sunday)
// to 7.
bool DecodeDateFully(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dayOfWeek);
void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
void DecodeDateTime(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                    uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday .. 7 = Saturday; 0 for a value before 0001-01-01.
int DayOfWeek(TDateTime value);

// Local time of the machine, to the millisecond.
TDateTime Now();
TDateTime Date();
TDateTime Time();

// Milliseconds are rounded to the nearest (ties to even). A value that is not finite or whose day
// does not fit the time stamp raises EInvalidOp "Invalid floating point operation".
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// Day must be 1 or more and the time 0..86399999, else EConvertError "'%d.%d' is not a valid timestamp".
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
int64_t TimeStampToMSecs(const TTimeStamp& stamp);
// The inverse of TimeStampToMSecs; the time is always 0..86399999 (floor division). A day outside
// the 32-bit range raises EConvertError.
TTimeStamp MSecsToTimeStamp(int64_t msecs);

// Format letters (case-insensitive): c, d dd ddd dddd ddddd dddddd, e ee, g gg (Japanese era),
// m mm mmm mmmm (minutes right after h/hh), y yy yyyy, h hh, n nn, s ss, z zzz, t tt, am/pm a/p ampm,
// aaa aaaa (day names), / (date separator), : (time separator), 'text' and "text". An empty format
// means "c".
std::u16string FormatDateTime(std::u16string_view format, TDateTime value,
                              const FormatSettings& settings = DefaultFormatSettings());
std::u16string DateToStr(TDateTime value, const FormatSettings& settings = DefaultFormatSettings());
std::u16string TimeToStr(TDateTime value, const FormatSettings& settings = DefaultFormatSettings());
std::u16string DateTimeToStr(TDateTime value, const FormatSettings& settings = DefaultFormatSettings());

// Parsing in the order of the short date format (year-month-day, month-day-year or day-month-year)
// with the date separator; a date without year takes the current year; a year of one or two digits
// is placed by the two-digit year window; one more separator may follow the date. A time is
// h[:n[:s[.fraction]]] with the time separator, the decimal separator before the fraction of a
// second, and an optional AM/PM designator before or after it. Blanks around the parts are skipped.
bool TryStrToDate(std::u16string_view text, TDateTime& value,
                  const FormatSettings& settings = DefaultFormatSettings());
bool TryStrToTime(std::u16string_view text, TDateTime& value,
                  const FormatSettings& settings = DefaultFormatSettings());
bool TryStrToDateTime(std::u16string_view text, TDateTime& value,
                      const FormatSettings& settings = DefaultFormatSettings());
// EConvertError "'%s' is not a valid date" / "... time" / "... date and time".
TDateTime StrToDate(std::u16string_view text, const FormatSettings& settings = DefaultFormatSettings());
TDateTime StrToTime(std::u16string_view text, const FormatSettings& settings = DefaultFormatSettings());
TDateTime StrToDateTime(std::u16string_view text, const FormatSettings& settings = DefaultFormatSettings());

} // namespace qm
