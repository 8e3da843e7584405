/*
 * Converts between a floating-point day count, calendar fields, time stamps and text. The integral
 * part of a value is the day relative to 1899-12-30 and the size of its fraction is the time of
 * day, also for negative values. Date and time decoding both go through DateTimeToTimeStamp, which
 * rounds to whole milliseconds first, so the two halves agree. Formatter walks a format string and
 * decodes the value on demand; Scanner moves a cursor through input text, and its callers check
 * that nothing is left over. Now keeps the last local time in thread-local storage.
 */
#include "platform/DateTime.h"

#include "platform/AsciiText.h"
#include "platform/Exceptions.h"
#include "platform/InvalidText.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace qm
{

namespace
{

// Indexed by leap year (0 or 1) and then by month from 1; the zero at the front only fills index
// 0.
constexpr uint16_t kMonthDays[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days in 1, 4, 100 and 400 years: 365, 1461, 36524 and 146097. A century is one day short because
// its last year is usually no leap year; the 400-year cycle gets that day back.
constexpr int32_t D1 = 365;
constexpr int32_t D4 = D1 * 4 + 1;
constexpr int32_t D100 = D4 * 25 - 1;
constexpr int32_t D400 = D100 * 4 + 1;

// Widens byte by byte, which is right only for ASCII; here it is given the digits of
// std::to_string.
std::u16string Ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Pads with zeros on the left but never cuts: 5 with two digits is "05", and 2024 with one digit
// stays "2024".
std::u16string Number(unsigned value, int digits)
{
    std::u16string s = Ascii(std::to_string(value));
    if (int(s.size()) < digits) s.insert(s.begin(), size_t(digits) - s.size(), u'0');
    return s;
}

// Case-insensitive (ASCII letters) test whether text at pos starts with word.
bool StartsWithIC(std::u16string_view text, size_t pos, std::u16string_view word)
{
    return !word.empty() && pos + word.size() <= text.size() &&
           ascii::SameText(text.substr(pos, word.size()), word);
}

// Date and time joined by the platform's convention for days before 1899-12-30.
TDateTime Compose(TDateTime date, TDateTime time)
{
    // Day -1 at 06:00 is -1.25, not -0.75: the fraction grows away from zero, so the time is
    // subtracted from a negative date.
    return date < 0 ? date - time : date + time;
}

// Reads the clock through Date, so the dates that lean on it, with a two-digit year or none,
// depend on the day they are parsed.
int CurrentYear()
{
    uint16_t y, m, d;
    DecodeDate(Date(), y, m, d);
    return y;
}

// Japanese imperial eras: the alternative calendar of the default locale.
struct Era
{
    uint16_t year, month, day;
    const char16_t* name;
};
// Must stay ordered from newest to oldest, because FindEra takes the first era that has begun.
constexpr Era kEras[] = {
    {2019, 5, 1, u"\u4EE4\u548C"},  {1989, 1, 8, u"\u5E73\u6210"}, {1926, 12, 25, u"\u662D\u548C"},
    {1912, 7, 30, u"\u5927\u6B63"}, {1868, 1, 1, u"\u660E\u6CBB"},
};

const Era* FindEra(TDateTime value)
{
    // The time has to go first: an era's opening day may be negative, and its evening, say
    // -100.75, would compare as earlier than -100. Days before the oldest era give nullptr.
    double day = std::trunc(value);
    for (const Era& era : kEras)
        if (day >= EncodeDate(era.year, era.month, era.day)) return &era;
    return nullptr;
}

// Renders one value by one format. The instance is for single use, as Run moves the output away,
// and it holds a reference to the settings, which must outlive it.
class Formatter
{
  public:
    Formatter(TDateTime value, const FormatSettings& fs) : fValue(value), fSettings(fs) {}

    std::u16string Run(std::u16string_view format)
    {
        // An empty format means "C": the short date, plus the long time unless it is midnight.
        Append(format.empty() ? std::u16string_view(u"C") : format);
        return std::move(fOut);
    }

  private:
    TDateTime fValue;
    const FormatSettings& fSettings;
    std::u16string fOut;
    // Depth of nested Append calls; all levels write to the same fOut.
    int fLevel = 0;
    // Each half is decoded on first need and then reused, also by nested formats. A date that
    // cannot be decoded leaves its fields at zero.
    bool fDateDecoded = false, fTimeDecoded = false;
    uint16_t fYear = 0, fMonth = 0, fDay = 0, fHour = 0, fMin = 0, fSec = 0, fMSec = 0;

    void GetDate()
    {
        if (!fDateDecoded)
        {
            DecodeDate(fValue, fYear, fMonth, fDay);
            fDateDecoded = true;
        }
    }
    void GetTime()
    {
        if (!fTimeDecoded)
        {
            DecodeTime(fValue, fHour, fMin, fSec, fMSec);
            fTimeDecoded = true;
        }
    }
    // Names are looked up only for a decodable date; an undecodable one gives no text.
    void AppendDayName(const std::array<std::u16string, 7>& names)
    {
        int dow = DayOfWeek(fValue);
        // DayOfWeek gives 1 to 7, or 0 for a day before year 1, which must not index the array.
        if (dow >= 1 && dow <= 7) fOut += names[size_t(dow - 1)];
    }
    void AppendMonthName(const std::array<std::u16string, 12>& names)
    {
        GetDate();
        if (fMonth >= 1 && fMonth <= 12) fOut += names[size_t(fMonth - 1)];
    }

    void Append(std::u16string_view f)
    {
        // Nested formats (ddddd, c, t inside the settings' formats) go two levels deep at most, so a
        // format that names itself cannot recurse without end.
        if (fLevel >= 2) return;
        ++fLevel;
        // The last letter token, used to tell months from minutes. It and use12Hour are local, so
        // a nested format starts afresh and does not affect the one around it.
        char16_t lastToken = u' ';
        bool use12Hour = false;
        size_t i = 0;
        while (i < f.size())
        {
            const char16_t starter = f[i++];
            char16_t token = ascii::Upper(starter);
            if (token >= u'A' && token <= u'Z')
            {
                // In "hh:mm" the colon leaves lastToken at H, so mm means minutes. It is then
                // stored as N, so a later mm is a month again.
                if (token == u'M' && lastToken == u'H') token = u'N';
                lastToken = token;
            }
            // Counts the run of the same character and moves i past it. The comparison is
            // case-sensitive, so "Mm" is two tokens of one letter each.
            auto getCount = [&]()
            {
                int count = 1;
                while (i < f.size() && f[i] == starter)
                {
                    ++i;
                    ++count;
                }
                return count;
            };
            switch (token)
            {
            case u'Y':
            {
                int count = getCount();
                GetDate();
                // One or two letters give the year within the century, three or more the full
                // year: 2024 prints as "24" or "2024".
                fOut += count <= 2 ? Number(fYear % 100, 2) : Number(fYear, 4);
                break;
            }
            case u'G':
            {
                int count = getCount();
                const Era* era = FindEra(fValue);
                // A single g prints the first character of the era's name, a longer run the whole
                // name; before the oldest era nothing is printed.
                if (era) fOut += count == 1 ? std::u16string(1, era->name[0]) : std::u16string(era->name);
                break;
            }
            case u'E':
            {
                int count = getCount();
                GetDate();
                const Era* era = FindEra(fValue);
                // Era years count from 1: 2024 is year 6, printed "6" or "06", and March 2019
                // still belongs to the era of 1989 as year 31. Without an era the calendar year is
                // used.
                unsigned year = era ? unsigned(fYear - era->year + 1) : fYear;
                fOut += Number(year, count == 1 ? 1 : 2);
                break;
            }
            case u'M':
            {
                int count = getCount();
                GetDate();
                if (count <= 2)
                    fOut += Number(fMonth, count);
                else if (count == 3)
                    AppendMonthName(fSettings.ShortMonthNames);
                else
                    AppendMonthName(fSettings.LongMonthNames);
                break;
            }
            case u'D':
            {
                int count = getCount();
                switch (count)
                {
                case 1:
                case 2:
                    GetDate();
                    fOut += Number(fDay, count);
                    break;
                case 3:
                    AppendDayName(fSettings.ShortDayNames);
                    break;
                case 4:
                    AppendDayName(fSettings.LongDayNames);
                    break;
                case 5:
                    Append(fSettings.ShortDateFormat);
                    break;
                // Six or more letters all select the long date.
                default:
                    Append(fSettings.LongDateFormat);
                    break;
                }
                break;
            }
            case u'H':
            {
                int count = getCount();
                GetTime();
                bool quoted = false;
                // The hour is printed before its AM/PM marker is reached, so the marker is looked
                // for ahead. The search stops at the next hour token or at the first unquoted A,
                // whether or not it starts a marker.
                for (size_t p = i; p < f.size(); ++p)
                {
                    char16_t c = f[p];
                    if ((c == u'A' || c == u'a') && !quoted)
                    {
                        if (StartsWithIC(f, p, u"AM/PM") || StartsWithIC(f, p, u"A/P") ||
                            StartsWithIC(f, p, u"AMPM"))
                            use12Hour = true;
                        break;
                    }
                    if (c == u'H' || c == u'h') break;
                    if (c == u'\'' || c == u'"') quoted = !quoted;
                }
                unsigned h = fHour;
                if (use12Hour)
                {
                    // The 12-hour clock has no 0: midnight prints as 12, noon stays 12 and 13
                    // becomes 1.
                    if (h == 0)
                        h = 12;
                    else if (h > 12)
                        h -= 12;
                }
                // Padding is capped at two digits, so "hhh" prints like "hh".
                fOut += Number(h, count > 2 ? 2 : count);
                break;
            }
            case u'N':
            {
                int count = getCount();
                GetTime();
                fOut += Number(fMin, count > 2 ? 2 : count);
                break;
            }
            case u'S':
            {
                int count = getCount();
                GetTime();
                fOut += Number(fSec, count > 2 ? 2 : count);
                break;
            }
            case u'T':
            {
                int count = getCount();
                Append(count == 1 ? fSettings.ShortTimeFormat : fSettings.LongTimeFormat);
                break;
            }
            case u'Z':
            {
                int count = getCount();
                GetTime();
                // One or two letters print the plain number and three or more pad it: 7 ms is "7"
                // or "007". It is a count of milliseconds, not a decimal fraction.
                fOut += Number(fMSec, count < 3 ? 1 : 3);
                break;
            }
            case u'A':
            {
                // i has already moved past the A, so the marker tests start one character back.
                const size_t p = i - 1;
                if (StartsWithIC(f, p, u"AM/PM"))
                {
                    GetTime();
                    // Copies the half that applies from the format itself, so "am/pm" prints "pm"
                    // and "AM/PM" prints "PM".
                    fOut += f.substr(fHour >= 12 ? p + 3 : p, 2);
                    i = p + 5;
                    // The marker also switches the hour tokens after it in this format to 12
                    // hours, for formats that put it in front.
                    use12Hour = true;
                }
                else if (StartsWithIC(f, p, u"A/P"))
                {
                    GetTime();
                    fOut += f[fHour >= 12 ? p + 2 : p];
                    i = p + 3;
                    use12Hour = true;
                }
                else if (StartsWithIC(f, p, u"AMPM"))
                {
                    GetTime();
                    // Only this form prints the AM and PM texts of the settings.
                    fOut += fHour < 12 ? fSettings.TimeAMString : fSettings.TimePMString;
                    i = p + 4;
                    use12Hour = true;
                }
                else if (StartsWithIC(f, p, u"AAAA"))
                {
                    AppendDayName(fSettings.LongDayNames);
                    i = p + 4;
                }
                else if (StartsWithIC(f, p, u"AAA"))
                {
                    AppendDayName(fSettings.ShortDayNames);
                    i = p + 3;
                }
                else
                    fOut += starter;
                break;
            }
            case u'C':
            {
                // Swallows the whole run, so "ccc" prints the same as "c".
                getCount();
                Append(fSettings.ShortDateFormat);
                GetTime();
                // At exactly midnight the time is left out, so a pure date prints without
                // "0:00:00" behind it.
                if (fHour != 0 || fMin != 0 || fSec != 0 || fMSec != 0)
                {
                    fOut += u' ';
                    Append(fSettings.LongTimeFormat);
                }
                break;
            }
            case u'/':
                // A separator of 0 means none is set, and nothing is printed.
                if (fSettings.DateSeparator != 0) fOut += fSettings.DateSeparator;
                break;
            case u':':
                if (fSettings.TimeSeparator != 0) fOut += fSettings.TimeSeparator;
                break;
            case u'\'':
            case u'"':
            {
                // Quoted text is copied unchanged up to the same kind of quote; without a closing
                // one it runs to the end of the format. Its letters do not touch lastToken.
                size_t end = f.find(starter, i);
                if (end == std::u16string_view::npos) end = f.size();
                fOut += f.substr(i, end - i);
                i = end < f.size() ? end + 1 : end;
                break;
            }
            default:
                fOut += starter;
                break;
            }
        }
        --fLevel;
    }
};

// The scanners of the text parsers; pos is an index into the text.
class Scanner
{
  public:
    // Keeps a view of the text and a reference to the settings, so both must outlive the scanner.
    Scanner(std::u16string_view text, const FormatSettings& fs) : fText(text), fSettings(fs) {}

    bool AtEnd() const { return fPos >= fText.size(); }
    size_t Pos() const { return fPos; }
    // Lets a caller rewind: a scan that fails leaves the cursor wherever it stopped.
    void SetPos(size_t pos) { fPos = pos; }

    void Blanks()
    {
        while (fPos < fText.size() && fText[fPos] == u' ')
            ++fPos;
    }
    // Skips blanks even when the character then does not match. A separator of 0 never matches,
    // which turns that separator off.
    bool Char(char16_t c)
    {
        Blanks();
        if (c != 0 && fPos < fText.size() && fText[fPos] == c)
        {
            ++fPos;
            return true;
        }
        return false;
    }
    bool String(std::u16string_view s)
    {
        // An empty text would match anywhere, so unset AM or PM strings are refused and the caller
        // falls back to the English words.
        if (s.empty()) return false;
        Blanks();
        if (StartsWithIC(fText, fPos, s))
        {
            fPos += s.size();
            return true;
        }
        return false;
    }
    // Up to four digits (the number stops once it reaches 1000).
    bool Number(unsigned& value, int& digits)
    {
        Blanks();
        size_t p = fPos;
        unsigned n = 0;
        // The stop at 1000 keeps the value at 9999 or below, so it fits uint16_t: "20240115"
        // yields 2024 and leaves "0115".
        while (p < fText.size() && fText[p] >= u'0' && fText[p] <= u'9' && n < 1000)
            n = n * 10 + unsigned(fText[p++] - u'0');
        if (p == fPos) return false;
        // The count includes leading zeros, which lets ScanDate tell the year "05" from "0005".
        digits = int(p - fPos);
        fPos = p;
        value = n;
        return true;
    }
    // The fraction of a second as milliseconds: ".5" is 500, ".05" 50, digits past the third are
    // read and dropped.
    bool Fraction(unsigned& msec)
    {
        // No blanks are skipped here: the fraction has to follow the decimal separator directly.
        size_t p = fPos;
        unsigned n = 0;
        int digits = 0;
        while (p < fText.size() && fText[p] >= u'0' && fText[p] <= u'9')
        {
            if (digits < 3) n = n * 10 + unsigned(fText[p] - u'0');
            ++digits;
            ++p;
        }
        if (digits == 0) return false;
        // Scales short fractions up, so ".5" goes from 5 to 50 to 500.
        for (int d = digits; d < 3; ++d)
            n *= 10;
        msec = n;
        fPos = p;
        return true;
    }

    enum class Order
    {
        MDY,
        DMY,
        YMD
    };

    // The first year, month or day letter in the short date format decides the order: "dd/mm/yyyy"
    // gives DMY. Without such a letter it is MDY.
    Order DateOrder() const
    {
        for (char16_t c : fSettings.ShortDateFormat)
            switch (ascii::Upper(c))
            {
            case u'E':
            case u'Y':
                return Order::YMD;
            case u'M':
                return Order::MDY;
            case u'D':
                return Order::DMY;
            default:
                break;
            }
        return Order::MDY;
    }

    // Reads two or three numbers and assigns them by the settings' order. The date is written only
    // if the calendar accepts it; after a failure the cursor is not restored.
    bool ScanDate(TDateTime& date)
    {
        const Order order = DateOrder();
        unsigned n1, n2, n3;
        int l1, l2, l3;
        if (!(Number(n1, l1) && Char(fSettings.DateSeparator) && Number(n2, l2))) return false;
        unsigned y, m, d;
        if (Char(fSettings.DateSeparator))
        {
            if (!Number(n3, l3)) return false;
            int yearLen;
            switch (order)
            {
            case Order::MDY:
                y = n3, yearLen = l3, m = n1, d = n2;
                break;
            case Order::DMY:
                y = n3, yearLen = l3, m = n2, d = n1;
                break;
            default:
                y = n1, yearLen = l1, m = n2, d = n3;
                break;
            }
            // Judged by digits typed, not by value, so "0030" stays year 30.
            if (yearLen <= 2)
            {
                const int window = fSettings.TwoDigitYearCenturyWindow;
                // The hundred years starting at base receive the two-digit years. In 2024 with a
                // window of 50, base is 1974: 80 becomes 1980, while 30 first becomes 1930, lies
                // below base and moves to 2030. A window of 0 takes the current century.
                const int base = CurrentYear() - window;
                y += unsigned(base / 100 * 100);
                if (window > 0 && int(y) < base) y += 100;
            }
        }
        else
        {
            // Two numbers are a day and a month of the current year; with YMD order the month
            // comes first, as with MDY.
            y = unsigned(CurrentYear());
            if (order == Order::DMY)
                d = n1, m = n2;
            else
                m = n1, d = n2;
        }
        // Formats such as "yyyy. m. d." end in the separator.
        Char(fSettings.DateSeparator);
        // Trailing blanks are consumed so that the callers' AtEnd test holds and a following time
        // starts at its first character.
        Blanks();
        if (y > 0xFFFF || m > 0xFFFF || d > 0xFFFF) return false;
        return TryEncodeDate(uint16_t(y), uint16_t(m), uint16_t(d), date);
    }

    // Reads an hour with optional minutes, seconds and fraction, and an AM/PM marker on either
    // side. The hour alone is enough: "5 PM" is 17:00.
    bool ScanTime(TDateTime& time)
    {
        int baseHour = -1;
        if (String(fSettings.TimeAMString) || String(u"AM"))
            baseHour = 0;
        else if (String(fSettings.TimePMString) || String(u"PM"))
            baseHour = 12;
        if (baseHour >= 0) Blanks();
        unsigned hour, min = 0, sec = 0, msec = 0;
        int digits;
        if (!Number(hour, digits)) return false;
        if (Char(fSettings.TimeSeparator))
        {
            if (!Number(min, digits)) return false;
            if (Char(fSettings.TimeSeparator))
            {
                if (!Number(sec, digits)) return false;
                if (Char(fSettings.DecimalSeparator) && !Fraction(msec)) return false;
            }
        }
        // A marker behind the time is looked for only if none stood in front.
        if (baseHour < 0)
        {
            if (String(fSettings.TimeAMString) || String(u"AM"))
                baseHour = 0;
            else if (String(fSettings.TimePMString) || String(u"PM"))
                baseHour = 12;
        }
        if (baseHour >= 0)
        {
            // With a marker the hour must be 1 to 12. Turning 12 into 0 before adding the base
            // makes 12 AM hour 0 and 12 PM hour 12.
            if (hour == 0 || hour > 12) return false;
            if (hour == 12) hour = 0;
            hour += unsigned(baseHour);
        }
        Blanks();
        // The upper bounds are checked by TryEncodeTime, so "24:00" and "10:75" are refused there.
        return TryEncodeTime(uint16_t(hour), uint16_t(min), uint16_t(sec), uint16_t(msec), time);
    }

  private:
    std::u16string_view fText;
    const FormatSettings& fSettings;
    size_t fPos = 0;
};

// A text that is one date or one time and nothing else.
bool ScanWhole(std::u16string_view text, const FormatSettings& settings, bool (Scanner::*scan)(TDateTime&),
               TDateTime& value)
{
    Scanner s(text, settings);
    TDateTime part;
    // Leftover text makes the whole input invalid, and value is then left unchanged.
    if (!(s.*scan)(part) || !s.AtEnd()) return false;
    value = part;
    return true;
}

} // namespace

bool IsLeapYear(uint16_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

uint16_t DaysInMonth(uint16_t year, uint16_t month)
{
    // Returning 0 keeps a bad month from indexing past the table.
    if (month < 1 || month > 12) return 0;
    return kMonthDays[IsLeapYear(year)][month];
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date)
{
    // The month is tested before the day so that DaysInMonth sees a valid one.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    int32_t days = day;
    for (int m = 1; m < month; ++m)
        days += kMonthDays[IsLeapYear(year)][m];
    // Counts the full years before this one with their leap days, so 0001-01-01 is day 1. For
    // 1899-12-30 this is 692770 + 474 - 18 + 4 + 364 = 693594, and subtracting DateDelta moves the
    // origin.
    int32_t y = year - 1;
    date = double(y * 365 + y / 4 - y / 100 + y / 400 + days - DateDelta);
    return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day)
{
    TDateTime date;
    if (!TryEncodeDate(year, month, day, date)) throw EConvertError(u"Invalid argument to date encode");
    return date;
}

bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time)
{
    // Seconds stop at 59, so a leap second is refused; Now has to clamp for that reason.
    if (hour >= HoursPerDay || min >= MinsPerHour || sec >= SecsPerMin || msec >= MSecsPerSec) return false;
    time = double(int32_t(hour) * 3600000 + int32_t(min) * 60000 + int32_t(sec) * 1000 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec)
{
    TDateTime time;
    if (!TryEncodeTime(hour, min, sec, msec, time)) throw EConvertError(u"Invalid argument to time encode");
    return time;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value)
{
    // The largest day count whose time stamp day still fits 32 bits.
    constexpr double limit = double(std::numeric_limits<int32_t>::max() - DateDelta);
    // Refuses NaN, infinities and day counts that would not fit the 32-bit Date. Decoding
    // functions built on this one therefore throw for such values instead of returning zeros.
    if (!std::isfinite(value) || std::fabs(value) > limit)
        throw EInvalidOp(u"Invalid floating point operation");
    // Extended precision and ties to even, as the FPU rounds.
    const int64_t ms = int64_t(std::nearbyint((long double)value * MSecsPerDay));
    // Splitting after rounding lets a time within half a millisecond of midnight carry into the
    // next day instead of showing 1000 ms.
    const int64_t days = ms / MSecsPerDay; // toward zero: the integral part is the day
    TTimeStamp stamp;
    stamp.Date = int32_t(DateDelta + days);
    // The time is taken from the magnitude: -1.25 is -108000000 ms, which gives day -1 and
    // 21600000 ms, or 06:00. This undoes Compose.
    stamp.Time = int32_t((ms < 0 ? -ms : ms) % MSecsPerDay);
    return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp)
{
    // Day 1 is 0001-01-01, so zero and negative days are refused, as is a time outside one day.
    if (stamp.Date <= 0 || stamp.Time < 0 || stamp.Time >= MSecsPerDay)
        convert::InvalidText(u"timestamp", IntToStr(stamp.Date) + u"." + IntToStr(stamp.Time));
    return Compose(double(stamp.Date - DateDelta), double(stamp.Time) / MSecsPerDay);
}

int64_t TimeStampToMSecs(const TTimeStamp& stamp)
{
    // Widened before multiplying, since the milliseconds of even a month overflow 32 bits. The
    // fields are not checked.
    return int64_t(stamp.Date) * MSecsPerDay + stamp.Time;
}

TTimeStamp MSecsToTimeStamp(int64_t msecs)
{
    int64_t days = msecs / MSecsPerDay;
    int64_t rest = msecs % MSecsPerDay;
    // Rounds the day down, so that Time is never negative: -1 ms becomes day -1 with 86399999 ms,
    // which TimeStampToMSecs turns back into -1.
    if (rest < 0)
    {
        rest += MSecsPerDay;
        --days;
    }
    if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max())
        convert::InvalidText(u"timestamp", IntToStr(days) + u"." + IntToStr(rest));
    TTimeStamp stamp;
    stamp.Date = int32_t(days);
    stamp.Time = int32_t(rest);
    return stamp;
}

// Returns whether the year is a leap year, not whether decoding worked. Failure shows as zeros in
// all outputs: for a day before year 1, or a year too large for 16 bits.
bool DecodeDateFully(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dayOfWeek)
{
    int32_t t = DateTimeToTimeStamp(value).Date;
    year = month = day = dayOfWeek = 0;
    if (t <= 0) return false;
    // Day 1 was a Monday and gives 2, so Sunday is 1 and Saturday 7.
    const uint16_t dow = uint16_t(t % 7 + 1);
    // From here the count starts at zero, so the divisions below give completed cycles.
    --t;
    int32_t y = 1;
    y += t / D400 * 400;
    t %= D400;
    int32_t i = t / D100, d = t % D100;
    // The last day of a 400-year cycle, offset 146096, divides to a fifth century that does not
    // exist. It is put back as the extra day of the fourth.
    if (i == 4)
    {
        --i;
        d += D100;
    }
    y += i * 100;
    y += d / D4 * 4;
    d %= D4;
    i = d / D1;
    d %= D1;
    // The same correction for December 31 of a leap year: offset 1460 / 365 is 4, but the day is
    // number 365, from zero, of the fourth year.
    if (i == 4)
    {
        --i;
        d += D1;
    }
    y += i;
    if (y > 0xFFFF) return false;
    const bool leap = IsLeapYear(uint16_t(y));
    int32_t m = 1;
    // d is the zero-based day of the year. Whole months come off until the rest falls inside month
    // m.
    while (d >= kMonthDays[leap][m])
        d -= kMonthDays[leap][m++];
    year = uint16_t(y);
    month = uint16_t(m);
    day = uint16_t(d + 1);
    dayOfWeek = dow;
    return leap;
}

// Gives zeros for a day that cannot be decoded; Formatter relies on this to leave out the month
// name.
void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day)
{
    uint16_t dow;
    DecodeDateFully(value, year, month, day, dow);
}

void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec)
{
    // Works also for days before year 1, because the time does not depend on the date part.
    int32_t t = DateTimeToTimeStamp(value).Time;
    hour = uint16_t(t / 3600000);
    t %= 3600000;
    min = uint16_t(t / 60000);
    t %= 60000;
    sec = uint16_t(t / 1000);
    msec = uint16_t(t % 1000);
}

void DecodeDateTime(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                    uint16_t& min, uint16_t& sec, uint16_t& msec)
{
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, msec);
}

int DayOfWeek(TDateTime value)
{
    int32_t t = DateTimeToTimeStamp(value).Date;
    // Same numbering as in DecodeDateFully, with 0 for days before year 1.
    return t <= 0 ? 0 : t % 7 + 1;
}

TDateTime Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The local time of a second does not change within it; localtime_r takes a process-wide lock,
    // which statements that read the clock per row (routine calls) would otherwise meet every time.
    thread_local time_t tLastSecond = -1;
    thread_local tm tLastLocal{};
    if (ts.tv_sec != tLastSecond)
    {
        time_t secs = ts.tv_sec;
        tm fresh{};
        localtime_r(&secs, &fresh);
        tLastLocal = fresh;
        tLastSecond = secs;
    }
    const tm& local = tLastLocal;
    // Only the broken-down second is cached; the milliseconds come fresh from ts on each call.
    return Compose(
        EncodeDate(uint16_t(local.tm_year + 1900), uint16_t(local.tm_mon + 1), uint16_t(local.tm_mday)),
        EncodeTime(uint16_t(local.tm_hour), uint16_t(local.tm_min), uint16_t(std::min(local.tm_sec, 59)),
                   uint16_t(ts.tv_nsec / 1000000)));
}

TDateTime Date()
{
    // Truncation gives the day in the same way as in FindEra and DateTimeToTimeStamp.
    return std::trunc(Now());
}

TDateTime Time()
{
    // One clock reading serves both operands; two could straddle midnight.
    TDateTime now = Now();
    return now - std::trunc(now);
}

std::u16string FormatDateTime(std::u16string_view format, TDateTime value, const FormatSettings& settings)
{
    return Formatter(value, settings).Run(format);
}

std::u16string DateToStr(TDateTime value, const FormatSettings& settings)
{
    return FormatDateTime(settings.ShortDateFormat, value, settings);
}

std::u16string TimeToStr(TDateTime value, const FormatSettings& settings)
{
    return FormatDateTime(settings.LongTimeFormat, value, settings);
}

std::u16string DateTimeToStr(TDateTime value, const FormatSettings& settings)
{
    // The empty format makes Run use "C", so a value at midnight prints as a date alone.
    return FormatDateTime(u"", value, settings);
}

bool TryStrToDate(std::u16string_view text, TDateTime& value, const FormatSettings& settings)
{
    return ScanWhole(text, settings, &Scanner::ScanDate, value);
}

bool TryStrToTime(std::u16string_view text, TDateTime& value, const FormatSettings& settings)
{
    return ScanWhole(text, settings, &Scanner::ScanTime, value);
}

bool TryStrToDateTime(std::u16string_view text, TDateTime& value, const FormatSettings& settings)
{
    Scanner s(text, settings);
    TDateTime date, time = 0;
    if (!s.ScanDate(date))
    {
        // The failed date scan may have consumed a number, as with "10:30", so the time scan must
        // restart at the beginning.
        s.SetPos(0);
        if (!s.ScanTime(time) || !s.AtEnd()) return false;
        value = time;
        return true;
    }
    // After a date, the rest must be empty or one complete time; with nothing left, time keeps its
    // 0 and the value is midnight.
    if (!s.AtEnd() && (!s.ScanTime(time) || !s.AtEnd())) return false;
    // Compose rather than a plain sum, so that dates before 1899-12-30 keep their time of day.
    value = Compose(date, time);
    return true;
}

TDateTime StrToDate(std::u16string_view text, const FormatSettings& settings)
{
    TDateTime value;
    // value is unset when parsing fails, so InvalidText has to leave by throwing; the two
    // functions below rely on the same.
    if (!TryStrToDate(text, value, settings)) convert::InvalidText(u"date", text);
    return value;
}

TDateTime StrToTime(std::u16string_view text, const FormatSettings& settings)
{
    TDateTime value;
    if (!TryStrToTime(text, value, settings)) convert::InvalidText(u"time", text);
    return value;
}

TDateTime StrToDateTime(std::u16string_view text, const FormatSettings& settings)
{
    TDateTime value;
    if (!TryStrToDateTime(text, value, settings)) convert::InvalidText(u"date and time", text);
    return value;
}

} // namespace qm
