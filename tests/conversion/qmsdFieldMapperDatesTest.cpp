/*
 * Checks how date, time and date-time values are converted into one another and into doubles, byte
 * arrays and text. Each case gives a source type and its bytes, a target type and two expected
 * outcomes, the first for a conversion that may cut and the second for one that checks for loss;
 * RunCases works through the list. A date is a 32-bit day number, a time a 32-bit count of
 * milliseconds, and a date-time a double holding days times 86400000 plus milliseconds.
 */
#include "FieldMapperCases.h"

#include <cmath>
#include <cstdint>
#include <limits>

using namespace qm;
using namespace qm::test;

namespace
{

// Being 64-bit, it pulls products with the 32-bit day constants into 64 bits: 730120 days are
// 63082368000000 ms, far beyond 32 bits.
constexpr int64_t kDay = 86400000;
// Day numbers count 0001-01-01 as day 1, so day 0 and negative numbers lie before the calendar.
constexpr int32_t kJan1st2000 = 730120;
// The zero point of the doubles in the cases below. The day before it, written as this constant
// minus 1, is where they turn negative.
constexpr int32_t kDec30th1899 = 693594;
// Comparisons with NaN are false, so a simple range test can let it through; that is why it has
// cases of its own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the number as it is, so cases can also use day 0, negative days and the limits of the
// type.
Bytes Date(int32_t aDayNumber)
{
    return BytesOf(aDayNumber);
}
// Not limited to one day: the text cases pass the largest 32-bit value as well.
Bytes Time(int32_t aMilliseconds)
{
    return BytesOf(aMilliseconds);
}
Bytes Stamp(int64_t aDayNumber, int64_t aMilliseconds)
{
    // The sum is formed in integers and converted once. The values used here stay well below 2^53,
    // so the double holds them exactly.
    return BytesOf(double(aDayNumber * kDay + aMilliseconds));
}

// A target that can hold just one part of a date-time gets that part, and checking refuses if the
// dropped part is not zero. Noon on day 730120 gives the date 730120 or the time 43200000, both
// refused when checking; midnight to a date and day 0 to a time lose nothing and pass both ways.
TEST(qmsdFieldMapperDates, AmongDatesAndTimes)
{
    // Same-type pairs keep the value unjudged, even day -5. The half-millisecond case works
    // because doubles of this size are 1/128 apart, so 0.5 survives exactly and checking must
    // notice it.
    RunCases({
        {"Date to DateTime",
         {qmtDate},
         Date(kJan1st2000),
         {qmtDateTime},
         Stores(Stamp(kJan1st2000, 0)),
         Stores(Stamp(kJan1st2000, 0))},
        {"Date 0001-01-01 to DateTime",
         {qmtDate},
         Date(1),
         {qmtDateTime},
         Stores(Stamp(1, 0)),
         Stores(Stamp(1, 0))},
        {"Date to Date", {qmtDate}, Date(-5), {qmtDate}, Stores(Date(-5)), Stores(Date(-5))},
        {"DateTime noon to Date",
         {qmtDateTime},
         Stamp(kJan1st2000, 43200000),
         {qmtDate},
         Stores(Date(kJan1st2000)),
         Refuses()},
        {"DateTime midnight to Date",
         {qmtDateTime},
         Stamp(kJan1st2000, 0),
         {qmtDate},
         Stores(Date(kJan1st2000)),
         Stores(Date(kJan1st2000))},
        {"DateTime one millisecond to Date",
         {qmtDateTime},
         Stamp(kJan1st2000, 1),
         {qmtDate},
         Stores(Date(kJan1st2000)),
         Refuses()},
        {"DateTime noon to Time",
         {qmtDateTime},
         Stamp(kJan1st2000, 43200000),
         {qmtTime},
         Stores(Time(43200000)),
         Refuses()},
        {"DateTime last millisecond to Time",
         {qmtDateTime},
         Stamp(kJan1st2000, kDay - 1),
         {qmtTime},
         Stores(Time(int32_t(kDay - 1))),
         Refuses()},
        {"DateTime without date to Time",
         {qmtDateTime},
         Stamp(0, 43200000),
         {qmtTime},
         Stores(Time(43200000)),
         Stores(Time(43200000))},
        {"DateTime NaN to Date", {qmtDateTime}, BytesOf(kNaN), {qmtDate}, Refuses(), Refuses()},
        {"DateTime NaN to Time", {qmtDateTime}, BytesOf(kNaN), {qmtTime}, Refuses(), Refuses()},
        // An infinity is no date and has no time of day.
        {"DateTime inf to Date", {qmtDateTime}, BytesOf(kInf), {qmtDate}, Refuses(), Refuses()},
        {"DateTime -inf to Time", {qmtDateTime}, BytesOf(-kInf), {qmtTime}, Refuses(), Refuses()},
        // Half a millisecond after midnight is not midnight.
        {"DateTime midnight and a fraction to Date",
         {qmtDateTime},
         BytesOf(double(kJan1st2000 * kDay) + 0.5),
         {qmtDate},
         Stores(Date(kJan1st2000)),
         Refuses()},
        // Before 1900: the date part counts toward zero like any other.
        {"DateTime 1899-12-29 18:00 to Date",
         {qmtDateTime},
         Stamp(kDec30th1899 - 1, 64800000),
         {qmtDate},
         Stores(Date(kDec30th1899 - 1)),
         Refuses()},
        {"DateTime 0001-01-01 06:00 to Time",
         {qmtDateTime},
         Stamp(1, 21600000),
         {qmtTime},
         Stores(Time(21600000)),
         Refuses()},
        {"DateTime to DateTime",
         {qmtDateTime},
         Stamp(3, 4),
         {qmtDateTime},
         Stores(Stamp(3, 4)),
         Stores(Stamp(3, 4))},
        {"Time to Time", {qmtTime}, Time(123), {qmtTime}, Stores(Time(123)), Stores(Time(123))},
        // Nothing to carry over: no value (the caller stores the default or NULL), and no mapping when
        // checking.
        {"Time to Date", {qmtTime}, Time(43200000), {qmtDate}, NoValue(), NoMethod()},
        {"Time to DateTime", {qmtTime}, Time(43200000), {qmtDateTime}, NoValue(), NoMethod()},
        {"Date to Time", {qmtDate}, Date(kJan1st2000), {qmtTime}, NoValue(), NoMethod()},
    });
}

// Doubles count days from 1899-12-30: 730120 - 693594 = 36526, and noon adds 0.5. Before that day
// the time increases the magnitude, so 06:00 on the day before is -1 and a quarter, stored as
// -1.25 and not -0.75. Day 0 at midnight is refused either way.
TEST(qmsdFieldMapperDates, DoublesAndByteArrays)
{
    // Byte arrays receive the value's raw bytes. The 4-byte date and time are expected to map to
    // an array of 8, while for a time the sizes 4 and 7 have no method at all, even though 4 bytes
    // would fit.
    RunCases({
        {"DateTime noon to Double",
         {qmtDateTime},
         Stamp(kJan1st2000, 43200000),
         {qmtDouble},
         Stores(F64(36526.5)),
         Stores(F64(36526.5))},
        // Before 1899-12-30 the fraction is the time counted forward from the day.
        {"DateTime 1899-12-29 06:00 to Double",
         {qmtDateTime},
         Stamp(kDec30th1899 - 1, 21600000),
         {qmtDouble},
         Stores(F64(-1.25)),
         Stores(F64(-1.25))},
        {"DateTime 0001-01-01 to Double",
         {qmtDateTime},
         Stamp(1, 0),
         {qmtDouble},
         Stores(F64(-693593.0)),
         Stores(F64(-693593.0))},
        {"DateTime zero to Double", {qmtDateTime}, Stamp(0, 0), {qmtDouble}, Refuses(), Refuses()},
        {"DateTime NaN to Double", {qmtDateTime}, BytesOf(kNaN), {qmtDouble}, Refuses(), Refuses()},
        {"DateTime inf to Double", {qmtDateTime}, BytesOf(kInf), {qmtDouble}, Refuses(), Refuses()},
        {"Time to ByteArray(4)", {qmtTime}, Time(7), {qmtByteArray, 4}, NoMethod(), NoMethod()},
        {"Time to ByteArray(7)", {qmtTime}, Time(7), {qmtByteArray, 7}, NoMethod(), NoMethod()},
        {"Time to ByteArray(8)",
         {qmtTime},
         Time(7),
         {qmtByteArray, 8},
         Stores(Time(7), 4),
         Stores(Time(7), 4)},
        {"Date to ByteArray(8)",
         {qmtDate},
         Date(9),
         {qmtByteArray, 8},
         Stores(Date(9), 4),
         Stores(Date(9), 4)},
        {"DateTime to ByteArray(8)",
         {qmtDateTime},
         Stamp(1, 2),
         {qmtByteArray, 8},
         Stores(Stamp(1, 2)),
         Stores(Stamp(1, 2))},
    });
}

// The target's length decides the outcome: "2000/01/01" needs 10 characters, so a length of 9
// stores "2000/01/0" when cutting and is refused when checking. The locale comes from the target
// field, where 1031 gives "01.01.2000".
TEST(qmsdFieldMapperDates, TextTargetsUseTheTargetLocale)
{
    // Milliseconds do not count as a loss: 45296789 is 12:34:56.789, and "12:34:56" passes
    // checking. A date-time at midnight is written without its time, so it needs 10 characters and
    // not 19. Times beyond a day wrap: 2147483647 modulo 86400000 is 73883647, which reads
    // 20:31:23. Day 0 becomes zeros as a date, but a zero date-time is refused.
    RunCases({
        {"Date to NullString(10)",
         {qmtDate},
         Date(kJan1st2000),
         {qmtNullString, 10},
         Stores(NullStringOf("2000/01/01")),
         Stores(NullStringOf("2000/01/01"))},
        {"Date to NullString(9)",
         {qmtDate},
         Date(kJan1st2000),
         {qmtNullString, 9},
         Stores(NullStringOf("2000/01/0")),
         Refuses()},
        {"Date 0001-01-01 to ShortString(10)",
         {qmtDate},
         Date(1),
         {qmtShortString, 10},
         Stores(ShortStringOf("0001/01/01")),
         Stores(ShortStringOf("0001/01/01"))},
        {"Date 1899-12-29 to WideString(10)",
         {qmtDate},
         Date(kDec30th1899 - 1),
         {qmtWideString, 10},
         Stores(WideStringOf(u"1899/12/29")),
         Stores(WideStringOf(u"1899/12/29"))},
        {"Date, German target",
         {qmtDate},
         Date(kJan1st2000),
         {qmtNullString, 12, 0, 1031},
         Stores(NullStringOf("01.01.2000")),
         Stores(NullStringOf("01.01.2000"))},
        {"Time to NullString(8)",
         {qmtTime},
         Time(45296789),
         {qmtNullString, 8},
         Stores(NullStringOf("12:34:56")),
         Stores(NullStringOf("12:34:56"))},
        {"Time to NullString(7)",
         {qmtTime},
         Time(45296789),
         {qmtNullString, 7},
         Stores(NullStringOf("12:34:5")),
         Refuses()},
        {"DateTime noon to WideString(40)",
         {qmtDateTime},
         Stamp(kJan1st2000, 43200000),
         {qmtWideString, 40},
         Stores(WideStringOf(u"2000/01/01 12:00:00")),
         Stores(WideStringOf(u"2000/01/01 12:00:00"))},
        {"DateTime midnight to NullString(19)",
         {qmtDateTime},
         Stamp(kJan1st2000, 0),
         {qmtNullString, 19},
         Stores(NullStringOf("2000/01/01")),
         Stores(NullStringOf("2000/01/01"))},
        {"DateTime noon to NullString(15)",
         {qmtDateTime},
         Stamp(kJan1st2000, 43200000),
         {qmtNullString, 15},
         Stores(NullStringOf("2000/01/01 12:0")),
         Refuses()},
        {"DateTime zero to NullString(40)",
         {qmtDateTime},
         Stamp(0, 0),
         {qmtNullString, 40},
         Refuses(),
         Refuses()},
        {"DateTime -inf to NullString(40)",
         {qmtDateTime},
         BytesOf(-kInf),
         {qmtNullString, 40},
         Refuses(),
         Refuses()},
        // Day numbers before 0001-01-01 are no date; the calendar shows them as zeros, the lowest ones too.
        {"Date 0 to NullString(10)",
         {qmtDate},
         Date(0),
         {qmtNullString, 10},
         Stores(NullStringOf("0000/00/00")),
         Stores(NullStringOf("0000/00/00"))},
        {"Date lowest to NullString(10)",
         {qmtDate},
         Date(std::numeric_limits<int32_t>::min()),
         {qmtNullString, 10},
         Stores(NullStringOf("0000/00/00")),
         Stores(NullStringOf("0000/00/00"))},
        {"Date highest to WideString(10)",
         {qmtDate},
         Date(std::numeric_limits<int32_t>::max()),
         {qmtWideString, 10},
         Stores(WideStringOf(u"0000/00/00")),
         Stores(WideStringOf(u"0000/00/00"))},
        {"Time past a day to NullString(8)",
         {qmtTime},
         Time(std::numeric_limits<int32_t>::max()),
         {qmtNullString, 8},
         Stores(NullStringOf("20:31:23")),
         Stores(NullStringOf("20:31:23"))},
        // A Japanese text target: the date's characters are single bytes in code page 932 too.
        {"Date to a Japanese NullString(9)",
         {qmtDate},
         Date(kJan1st2000),
         {qmtNullString, 9, 0, 1041},
         Stores(NullStringOf("2000/01/0")),
         Refuses()},
    });
}

// The widest text decides whether checking may use the cutting routine: it must hold for every value,
// whatever today's date, so a year beyond 9999 is checked, not cut.
TEST(qmsdFieldMapperDates, WidestTextsHoldForEveryValue)
{
    // The day after 9999-12-31, and so the first date whose year takes five digits.
    constexpr int32_t kJan1st10000 = 3652060;
    // Ten characters are enough for years up to 9999, yet here they would drop the last digit of
    // "10000/01/01", so the checked conversion has to refuse. With 11 characters the whole text
    // fits and both conversions store it.
    RunCases({
        {"Date in year 10000 to NullString(10)",
         {qmtDate},
         Date(kJan1st10000),
         {qmtNullString, 10},
         Stores(NullStringOf("10000/01/0")),
         Refuses()},
        {"Date in year 10000 to NullString(11)",
         {qmtDate},
         Date(kJan1st10000),
         {qmtNullString, 11},
         Stores(NullStringOf("10000/01/01")),
         Stores(NullStringOf("10000/01/01"))},
    });
}

} // namespace
