// Scalar expressions over random inputs against a model of their rules: the string functions and
// operators (SUBSTRING, POSITION, TRIM, UPPER, LOWER, CHAR_LENGTH, ||, LIKE with and without ESCAPE,
// SIMILAR TO, blank-padded CHAR against VARCHAR), integer, decimal and floating arithmetic with its
// overflow and division errors, CAST to numbers, dates and text, EXTRACT and date arithmetic, CASE,
// COALESCE and NULLIF. Each expression is evaluated over the columns of a table without indexes and of
// one with them, as a constant, and in WHERE (over columns and as a constant the optimizer may fold);
// all must agree with the model.

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// Marks a failed evaluation on both sides: the models return it where a rule is broken, and One
// returns it for a script that ends with a nonzero code. It is compared as ordinary text, so no
// input maker may produce this text as a value.
const std::u16string cError = u"<error>";
// The text the models give for NULL, compared directly with what a query's rows show. A text value
// spelled the same way could not be told from a NULL, so the input alphabets and lists must not
// yield it.
const std::u16string cNull = u"null";

using i128 = __int128;

// One input value: its SQL literal and what the model reads.
struct TCell
{
    // Pasted unchanged into the INSERT of Build and into the constant form of an expression, so it
    // has to denote the same value as the fields below. A maker that changes one must change the
    // other.
    std::u16string Literal;
    // When set, the value fields keep their defaults, which are not meaningful: a month of 0 would
    // make DaysIn read before its table. A model has to look at this flag before it reads a value.
    bool Null = false;
    std::u16string Text;
    // For the NUMERIC column this holds hundredths, so 12.34 is stored as 1234 and the models
    // divide by 100 or scale further.
    int64_t Int = 0;
    double Real = 0;
    int Y = 0, M = 0, D = 0, H = 0, Mi = 0, S = 0, Ms = 0;
};
// A row's inputs by column letter.
using TRow = std::map<char16_t, TCell>;

// Decides how Check treats a result: Real is compared with a tolerance and left out of WHERE, Bool
// is wrapped in a CASE when selected, and Text is quoted when it becomes a literal.
enum class TKind
{
    Text,
    Int,
    Real,
    Bool,
};

// Ties an SQL expression to a function that computes its expected result. Check rewrites the SQL
// once with column names and once with a row's literals, so one entry serves the table, constant
// and WHERE forms.
struct TExpr
{
    // Columns are written $x.
    std::u16string Sql;
    TKind Kind;
    // Returns the result as the query prints it, or cNull or cError. It is called once per row,
    // and its answer serves every form of the expression, so it may depend on the row alone.
    std::function<std::u16string(const TRow&)> Model;
    // The result is blank-padded: equal values differ only in trailing blanks.
    bool Padded = false;
};

struct TColumn
{
    // One letter from a to z, since IsColumn recognises no other form after the dollar sign. The
    // same letter is the column's name in the table and its key in TRow.
    char16_t Name;
    const char16_t* Type;
    // Affects the second table of Build alone; the first stays without indexes, so a difference
    // between the two points at the index.
    bool Indexed;
};

using test::Quoted;

std::u16string RightTrimmed(std::u16string aText)
{
    // The empty test has to come first, because back() on an empty string is undefined; a text of
    // blanks alone ends as the empty text.
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
    return aText;
}

// Takes 128 bits so that a model can add or multiply 64-bit inputs exactly and have the range
// judged afterwards. INT64_MAX + INT64_MAX, for example, arrives here intact and becomes cError,
// where 64-bit arithmetic would already have overflowed.
std::u16string Int(i128 aValue)
{
    if (aValue < INT64_MIN || aValue > INT64_MAX) return cError;
    return IntToStr(int64_t(aValue));
}

std::u16string Bool(bool aValue)
{
    return aValue ? u"true" : u"false";
}

// Widens char by char without decoding, which is right for ASCII only. Its callers pass printed
// numbers and matches found in ASCII inputs.
std::u16string Ascii(const std::string& aText)
{
    return std::u16string(aText.begin(), aText.end());
}

std::string Narrow(const std::u16string& aText)
{
    return Utf16ToUtf8(aText);
}

// ---------------------------------------------------------------------------------------------------
// Models of the engine's rules.

// SUBSTRING by positions: the span of a text of aLength from aStart (counted from the end when
// aFromRight) to the length or end position aThird.
std::u16string Substring(const std::u16string& aText, int64_t aStart, bool aFromRight, int64_t aThird,
                         bool aThirdIsEnd, bool aThirdFromRight)
{
    // Positions are 1-based and worked out in 128 bits, because the inputs include INT64_MAX and
    // -INT64_MAX and a start plus a length would overflow 64 bits.
    const i128 length = i128(aText.size());
    // Counted from the right, position 1 is the last character: in a text of 5, a start of 2
    // becomes 5 - 2 + 1 = 4.
    i128 start = aFromRight ? length - aStart + 1 : i128(aStart);
    i128 end;
    if (aThirdIsEnd)
        end = aThirdFromRight ? length - aThird + 1 : i128(aThird);
    else if (aThirdFromRight)
    {
        // A length counted from the right makes the start the end of the span and reaches back
        // from it. In a text of 5, RIGHT 2 FOR 3 has start 4, so the end is 4, the start becomes 4
        // - 3 + 1 = 2, and characters 2 to 4 result.
        end = start;
        start = start - aThird + 1;
    }
    else
        end = start + aThird - 1;
    // The start is clamped after the end is known, so positions before the text still use up the
    // length: FROM -1 FOR 4 ends at -1 + 4 - 1 = 2 and gives two characters, not four.
    start = std::max<i128>(start, 1);
    end = std::min(end, length);
    // Covers zero and negative lengths, a start past the end and an end before the first
    // character. It also keeps substr within bounds, since substr throws when its position lies
    // beyond the text.
    if (end < start) return u"";
    return aText.substr(size_t(start - 1), size_t(end - start + 1));
}

std::u16string Trim(const std::u16string& aText, char16_t aCharacter, bool aLeading, bool aTrailing)
{
    // The kept part is the half-open range from first to last. Both loops stop when the two meet,
    // so a text made up of the trim character alone, such as 'xx' trimmed of x, gives the empty
    // text.
    size_t first = 0, last = aText.size();
    if (aLeading)
        while (first < last && aText[first] == aCharacter)
            ++first;
    if (aTrailing)
        while (last > first && aText[last - 1] == aCharacter)
            --last;
    return aText.substr(first, last - first);
}

std::u16string Upper(std::u16string aText)
{
    // Changes ASCII letters only, which suffices because the random texts are drawn from an ASCII
    // alphabet. Inputs with other letters would need a wider rule here and in Lower.
    for (char16_t& c : aText)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return aText;
}

std::u16string Lower(std::u16string aText)
{
    for (char16_t& c : aText)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return aText;
}

// LIKE: % any run, _ one character; the escape character makes the next %, _ or escape character a
// literal, and anything else after it (or nothing) is an error. Empty optional: an error.
std::optional<bool> Like(const std::u16string& aText, const std::u16string& aPattern, char16_t aEscape)
{
    // 0: literal, 1: %, 2: _.
    std::vector<std::pair<int, char16_t>> items;
    // The pattern is first split into items so that an escaped wildcard and a real one cannot be
    // confused later. With a backslash as the escape, a\%% becomes the literal a, the literal %
    // and an any-run item.
    for (size_t i = 0; i < aPattern.size(); ++i)
    {
        const char16_t c = aPattern[i];
        // An escape of 0 stands for a LIKE without an ESCAPE clause; a backslash in the pattern is
        // then an ordinary literal.
        if (aEscape && c == aEscape)
        {
            // The pattern is checked in full before any matching, so a malformed escape is an
            // error even when the text would already fail to match on an earlier character.
            if (i + 1 >= aPattern.size()) return std::nullopt;
            const char16_t next = aPattern[i + 1];
            if (next != u'%' && next != u'_' && next != aEscape) return std::nullopt;
            items.push_back({0, next});
            // Steps over the escaped character; without this it would be read a second time as a
            // wildcard or as a new escape.
            ++i;
        }
        else
            items.push_back({c == u'%' ? 1 : c == u'_' ? 2 : 0, c});
    }
    // matches[j]: the first i characters match the first j items.
    std::vector<bool> matches(items.size() + 1, false);
    // The state before any character is read: no text matches no items. For 'ab' against 'a%' the
    // states run from (1,0,0) to (0,1,1) after a and to (0,0,1) after b, and the last entry says
    // that the whole text matches.
    matches[0] = true;
    // An empty text can match leading % items and nothing else, so the truth spreads from entry to
    // entry until the first item that needs a character.
    for (size_t j = 0; j < items.size(); ++j)
        matches[j + 1] = matches[j] && items[j].first == 1;
    for (char16_t c : aText)
    {
        // Entry 0 stays false from here on, because a text with at least one character cannot
        // match an empty list of items.
        std::vector<bool> next(items.size() + 1, false);
        for (size_t j = 0; j < items.size(); ++j)
        {
            const auto [kind, literal] = items[j];
            // A % either takes nothing, so the items before it must already match up to this
            // character (next[j]), or takes this character as well (matches[j + 1]). Reading
            // next[j] requires j to run upwards.
            if (kind == 1)
                next[j + 1] = next[j] || matches[j + 1];
            else
                next[j + 1] = matches[j] && (kind == 2 || literal == c);
        }
        matches = next;
    }
    // The last entry requires all items to match the whole text. Trailing blanks count here;
    // callers with padded values strip them first through PaddedForLike.
    return matches.back();
}

// A padded value as LIKE reads it: without leading and trailing blanks and control characters, unless
// nothing would be left.
std::u16string PaddedForLike(const std::u16string& aText)
{
    // Characters up to and including the blank are stripped, which takes in the control
    // characters. ' ab   ' is read as 'ab', while a value of six blanks is returned unchanged.
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ')
        ++first;
    while (last > first && aText[last - 1] <= u' ')
        --last;
    return first == last ? aText : aText.substr(first, last - first);
}

// Searches for the pattern anywhere in the text instead of requiring a full match, so an anchor
// must be written out. Returns whether it was found and, on request, hands back the match.
bool Similar(const std::u16string& aText, const std::u16string& aPattern, std::smatch* aMatch = nullptr)
{
    // An smatch holds iterators into the string it searched, so that string is kept static to
    // outlive the call. A caller must read its match before the next call replaces the text, and
    // two threads must not call this at once.
    static std::smatch unused;
    static std::string text;
    text = Narrow(aText);
    return std::regex_search(text, aMatch ? *aMatch : unused, std::regex(Narrow(aPattern)));
}

// Civil calendar.
bool IsLeap(int aYear)
{
    // Gregorian rule for all years, with no switch to an older calendar: 2000 and 2024 are leap
    // years, 1900 and 2100 are not.
    return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0;
}
int DaysIn(int aYear, int aMonth)
{
    // The month must be 1 to 12, as it indexes the table directly. Callers with unchecked input
    // test the month before they ask for its days.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return aMonth == 2 && IsLeap(aYear) ? 29 : days[aMonth - 1];
}
// Days since 0001-01-01 (day 0).
int64_t DayNumber(int aYear, int aMonth, int aDay)
{
    // Counts the completed years before aYear, with one leap day for each fourth year, less the
    // hundredth, plus the four-hundredth. For 1899-12-30, 1898 years give 692770 + 474 - 18 + 4 =
    // 693230 days, and the 363 days before that date within 1899 make 693593.
    const int64_t y = aYear - 1;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < aMonth; ++m)
        days += DaysIn(aYear, m);
    return days + aDay - 1;
}
void FromDayNumber(int64_t aDays, int& aYear, int& aMonth, int& aDay)
{
    // The inverse of DayNumber, by taking off whole years and then whole months. The day number
    // must not be negative, which AddDays and StampText check before they call for a date.
    aYear = 1;
    while (aDays >= (IsLeap(aYear) ? 366 : 365))
    {
        // 146097 days are 400 Gregorian years, 400 * 365 + 97, after which the pattern of leap
        // years repeats. Jumping by whole cycles leaves fewer than 400 steps of a single year.
        if (aDays >= 146097)
        {
            aYear += 400;
            aDays -= 146097;
            continue;
        }
        aDays -= IsLeap(aYear) ? 366 : 365;
        ++aYear;
    }
    aMonth = 1;
    // What is left is the zero-based day within the year. Day 59 of year 1 loses 31 for January
    // and 28 for February, leaving 0 in month 3, which the final + 1 turns into March 1.
    while (aDays >= DaysIn(aYear, aMonth))
        aDays -= DaysIn(aYear, aMonth++);
    aDay = int(aDays) + 1;
}
int DayOfYear(int aYear, int aMonth, int aDay)
{
    return int(DayNumber(aYear, aMonth, aDay) - DayNumber(aYear, 1, 1)) + 1;
}
// 1 = Monday .. 7 = Sunday; 0001-01-01 was a Monday.
int IsoDayOfWeek(int aYear, int aMonth, int aDay)
{
    // Day 0 gives 1, so the remainder maps directly onto Monday to Sunday. It relies on the day
    // number not being negative, since a C++ remainder would then be negative too.
    return int(DayNumber(aYear, aMonth, aDay) % 7) + 1;
}
// The ISO 8601 year and week.
void IsoWeek(int aYear, int aMonth, int aDay, int& aIsoYear, int& aWeek)
{
    const int64_t day = DayNumber(aYear, aMonth, aDay);
    // An ISO week belongs to the year that holds its Thursday. For 2021-01-01, a Friday, the
    // Thursday is day - 5 + 4, which is 2020-12-31, so the ISO year is 2020.
    const int64_t thursday = day - IsoDayOfWeek(aYear, aMonth, aDay) + 4;
    int y, m, d;
    FromDayNumber(thursday, y, m, d);
    aIsoYear = y;
    // Counts whole weeks from January 1 to that Thursday. 2020-12-31 lies 365 days after
    // 2020-01-01, and 365 / 7 + 1 gives week 53.
    aWeek = int((thursday - DayNumber(y, 1, 1)) / 7) + 1;
}

std::u16string Two(int aValue)
{
    std::u16string text = IntToStr(aValue);
    return text.size() < 2 ? u"0" + text : text;
}
// The year is padded to four digits, so year 1 becomes 0001. DateOnlyText and the EXTRACT model
// cut the parts out by fixed positions and depend on this width.
std::u16string DateText(int aYear, int aMonth, int aDay)
{
    std::u16string year = IntToStr(aYear);
    while (year.size() < 4)
        year = u"0" + year;
    return year + u"-" + Two(aMonth) + u"-" + Two(aDay);
}

// A date moved by whole months, the day clamped to the target month.
std::u16string AddMonths(const TCell& aDate, int aMonths)
{
    // Counts months from year 0 with January as 0, so division and remainder carry across years.
    // January 2024 plus one is 2024 * 12 + 0 + 1 = 24289, which splits into year 2024 and month 1
    // + 1 = 2.
    const int total = aDate.Y * 12 + (aDate.M - 1) + aMonths;
    const int year = total / 12, month = total % 12 + 1;
    // Taking twelve months from a date in year 1 gives year 0, which is an error, as is anything
    // past year 9999.
    if (year < 1 || year > 9999) return cError;
    // The day falls back to the last one of the target month: 2023-01-31 plus a month is
    // 2023-02-28, and 2024-02-29 less a year is 2023-02-28.
    return DateText(year, month, std::min(aDate.D, DaysIn(year, month)));
}

std::u16string AddDays(const TCell& aDate, int aDays)
{
    const int64_t day = DayNumber(aDate.Y, aDate.M, aDate.D) + aDays;
    // The calendar runs from 0001-01-01, day 0, to 9999-12-31. The test precedes FromDayNumber,
    // which cannot handle a negative day.
    if (day < 0 || day > DayNumber(9999, 12, 31)) return cError;
    int y, m, d;
    FromDayNumber(day, y, m, d);
    return DateText(y, m, d);
}

// A text as a date: YYYY-MM-DD, optionally in single quotes.
std::u16string TextAsDate(std::u16string aText)
{
    if (aText.size() >= 2 && aText.front() == u'\'' && aText.back() == u'\'')
        aText = aText.substr(1, aText.size() - 2);
    // The length is tested first, which makes the fixed indexes below valid. This alone refuses
    // '2023-1-05' with 9 characters and ' 2023-01-01' with 11, so blanks around a date are not
    // tolerated.
    if (aText.size() != 10 || aText[4] != u'-' || aText[7] != u'-') return cError;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (aText[i] < u'0' || aText[i] > u'9') return cError;
    auto number = [&](size_t aAt, size_t aCount)
    {
        int value = 0;
        for (size_t i = aAt; i < aAt + aCount; ++i)
            value = value * 10 + (aText[i] - u'0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    // The month is tested before DaysIn is reached, because that function indexes its table with
    // it. '2023-02-29' passes the digit test and fails here, since 29 is more than 28.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return cError;
    return DateText(year, month, day);
}

// ---------------------------------------------------------------------------------------------------

class ScalarModelTest : public ScriptFixture
{
  protected:
    // Besides the usual setup, makes a table of exactly one row. Selecting a constant from it
    // yields one value, and joining it to a test table does not multiply that table's rows.
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"CREATE TABLE one (k INTEGER)").Code, 0u);
        ASSERT_EQ(Exec(u"INSERT INTO one VALUES (1)").Code, 0u);
    }

    // The value of a one-row query, "null", or cError.
    std::u16string One(const std::u16string& aText)
    {
        const TScriptResult result = Script(aText);
        // Any failure counts as the same result, whatever its code, so the models say that an
        // expression fails but not how. The message must still be non-empty.
        if (result.Code != 0)
        {
            EXPECT_FALSE(result.Message.empty()) << Narrow(aText);
            return cError;
        }
        return result.Rows;
    }
    // The ids of a query's rows, sorted; {-1} for an error.
    std::vector<int64_t> Ids(const std::u16string& aText)
    {
        // An error becomes {-1}, which cannot equal an expected list because row ids start at 0; a
        // query without rows gives an empty list and stays distinct from a failure.
        const TScriptResult result = Script(aText);
        if (result.Code != 0) return {-1};
        std::vector<int64_t> ids;
        for (size_t at = 0; at < result.Rows.size();)
        {
            // Rows are separated by semicolons, and the last one has none after it. find then
            // returns npos, which min turns into the end of the text.
            const size_t end = std::min(result.Rows.find(u';', at), result.Rows.size());
            ids.push_back(std::stoll(Narrow(result.Rows.substr(at, end - at))));
            at = end + 1;
        }
        // The queries of Check that come here have no ORDER BY, and a read through an index may
        // deliver another order than a plain one, so the lists are compared sorted.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Two tables of the same rows: aName without indexes, aName + "i" with an index on each indexed column.
    void Build(const std::u16string& aName, const std::vector<TColumn>& aColumns,
               const std::vector<TRow>& aRows)
    {
        // Kept for Check, which reads the tables by name and evaluates the models over the same
        // rows. Check therefore has to follow the Build whose tables it tests.
        fName = aName;
        fColumns = aColumns;
        fRows = aRows;
        for (const std::u16string& table : {aName, aName + u"i"})
        {
            std::u16string create = u"CREATE TABLE " + table + u" (id INTEGER";
            std::u16string names = u"id";
            for (const TColumn& column : aColumns)
            {
                create += u", " + std::u16string(1, column.Name) + u" " + column.Type;
                names += u", " + std::u16string(1, column.Name);
            }
            ASSERT_EQ(Exec(create + u")").Code, 0u) << Narrow(create) << ": " << Narrow(test::LastMessage());
            // The id is the row's position in aRows, which lets Check pair a returned id with the
            // model's result at the same index.
            for (size_t r = 0; r < aRows.size(); ++r)
            {
                std::u16string insert =
                    u"INSERT INTO " + table + u" (" + names + u") VALUES (" + IntToStr(int64_t(r));
                for (const TColumn& column : aColumns)
                    insert += u", " + aRows[r].at(column.Name).Literal;
                ASSERT_EQ(Exec(insert + u")").Code, 0u)
                    << Narrow(insert) << ": " << Narrow(test::LastMessage());
            }
        }
        // The indexes are created after the rows are in, on the second table only. For the name w0
        // and column s this makes index w0i_s on table w0i.
        for (const TColumn& column : aColumns)
            if (column.Indexed)
            {
                const std::u16string name(1, column.Name);
                ASSERT_EQ(
                    Exec(u"CREATE INDEX " + aName + u"i_" + name + u" ON " + aName + u"i (" + name + u")")
                        .Code,
                    0u)
                    << Narrow(test::LastMessage());
            }
    }

    // The expression with its columns named, or with the inputs of aRow as literals.
    static bool IsColumn(const std::u16string& aSql, size_t aAt)
    {
        // A dollar sign counts only when a lowercase letter follows. In $s SIMILAR TO '^$' the
        // last one is followed by a quote and stays part of the pattern, while the first names a
        // column.
        return aSql[aAt] == u'$' && aAt + 1 < aSql.size() && aSql[aAt + 1] >= u'a' && aSql[aAt + 1] <= u'z';
    }
    // Drops the dollar signs that mark columns and keeps the letters: $b - $i becomes b - i.
    static std::u16string Columns(const std::u16string& aSql)
    {
        std::u16string text;
        for (size_t i = 0; i < aSql.size(); ++i)
            if (!IsColumn(aSql, i)) text += aSql[i];
        return text;
    }
    static std::u16string Literals(const std::u16string& aSql, const TRow& aRow)
    {
        std::u16string text;
        // Each literal is put in parentheses so that its sign cannot join the operator before it.
        // With b as -7, -$b - 2 becomes -(-7) - 2; without them the two minus signs would start an
        // SQL comment.
        for (size_t i = 0; i < aSql.size(); ++i)
            if (IsColumn(aSql, i))
                text += u"(" + aRow.at(aSql[++i]).Literal + u")";
            else
                text += aSql[i];
        return text;
    }
    // The expression as a select item: a condition as its truth value.
    static std::u16string Item(const TExpr& aExpr, const std::u16string& aText)
    {
        if (aExpr.Kind != TKind::Bool) return aText;
        // A condition that is neither true nor false falls through both branches, and a CASE
        // without ELSE then gives NULL. That keeps the three truth values apart in the output.
        return u"CASE WHEN " + aText + u" THEN 'true' WHEN NOT (" + aText + u") THEN 'false' END";
    }
    static bool Same(const TExpr& aExpr, const std::u16string& aGot, const std::u16string& aModel)
    {
        if (aGot == aModel) return true;
        // The tolerance is for floating results alone. The error and NULL texts are excluded
        // first, as stod would throw on them.
        if (aExpr.Kind != TKind::Real || aGot == cError || aModel == cError || aGot == cNull ||
            aModel == cNull)
            return false;
        const double got = std::stod(Narrow(aGot)), model = std::stod(Narrow(aModel));
        // The allowed difference is 1e-9 in absolute terms up to a magnitude of 1 and relative
        // above it, because the engine need not print the same digits as the model.
        return std::fabs(got - model) <= 1e-9 * std::max(1.0, std::fabs(model));
    }
    // Whether a row whose value is aModel is kept by "= aValue".
    static bool Equal(const TExpr& aExpr, const std::u16string& aModel, const std::u16string& aValue)
    {
        // In SQL, = with a NULL is not true, so such a row is not kept even when the values come
        // from the same model.
        if (aModel == cNull) return false;
        if (aExpr.Padded) return RightTrimmed(aModel) == RightTrimmed(aValue);
        return aModel == aValue;
    }
    static std::u16string Literal(const TExpr& aExpr, const std::u16string& aValue)
    {
        // The smallest 64-bit integer has no literal of its own.
        if (aExpr.Kind == TKind::Int && aValue == IntToStr(INT64_MIN)) return u"(-9223372036854775807 - 1)";
        return aExpr.Kind == TKind::Text ? Quoted(aValue) : aValue;
    }

    // Runs one expression in each of its forms and compares every result with the model: selected
    // over both tables, selected as a constant, as a constant in WHERE, and over the columns in
    // WHERE. The random source picks which later rows and which value are tried; the seed is only
    // printed with failures.
    void Check(const TExpr& aExpr, std::mt19937& aRandom, uint32_t aSeed)
    {
        const std::string where = "seed " + std::to_string(aSeed) + ", " + Narrow(aExpr.Sql);
        std::vector<std::u16string> model;
        bool anyError = false;
        for (const TRow& row : fRows)
        {
            // The model is evaluated once per row up front, and a single erring row is remembered.
            // A statement over the whole table must then fail as a whole, while the constant
            // checks further down still judge that row by itself.
            model.push_back(aExpr.Model(row));
            anyError = anyError || model.back() == cError;
        }
        const std::u16string columns = Columns(aExpr.Sql);
        // Over the columns of both tables: an error on any row fails the statement.
        for (const std::u16string& table : {fName, fName + u"i"})
        {
            // Ordered by id so that the n-th line of the result belongs to the n-th row and its
            // model value.
            const std::u16string text =
                u"SELECT id, " + Item(aExpr, columns) + u" FROM " + table + u" ORDER BY id";
            const TScriptResult result = Script(text);
            if (anyError)
            {
                EXPECT_NE(result.Code, 0u)
                    << where << ": " << Narrow(text) << " gave " << Narrow(result.Rows);
                continue;
            }
            if (result.Code != 0)
            {
                ADD_FAILURE() << where << ": " << Narrow(text) << ": " << Narrow(result.Message);
                continue;
            }
            size_t at = 0;
            for (size_t r = 0; r < fRows.size(); ++r)
            {
                const size_t end = std::min(result.Rows.find(u';', at), result.Rows.size());
                // When the query returned too few rows, the position is already past the end; the
                // line is then empty and fails the id test below instead of making substr throw.
                const std::u16string line = at < result.Rows.size() ? result.Rows.substr(at, end - at) : u"";
                at = end + 1;
                const std::u16string expected = IntToStr(int64_t(r)) + u",";
                // Each line must begin with its own id and a comma. A missing or misplaced row is
                // reported once and the loop ends, since the lines after it would be compared with
                // the wrong rows.
                if (!line.starts_with(expected))
                {
                    ADD_FAILURE() << where << ": " << Narrow(text) << " row " << r << " is " << Narrow(line);
                    break;
                }
                // Takes everything after the id and its comma, so blanks within or at the end of a
                // value are part of the comparison.
                const std::u16string got = line.substr(expected.size());
                EXPECT_TRUE(Same(aExpr, got, model[r]))
                    << where << " over " << Narrow(table) << ", row " << r << " ("
                    << Narrow(Literals(aExpr.Sql, fRows[r])) << "): got " << Narrow(got) << ", model "
                    << Narrow(model[r]);
            }
        }
        // As a constant, alone and in WHERE.
        for (size_t r = 0; r < fRows.size(); ++r)
        {
            // The first five rows are tried in each call and later ones with a chance of one in
            // four. The short circuit means a random number is drawn only from the sixth row on,
            // so changing this line shifts all later draws of the seed.
            if (r >= 5 && aRandom() % 4 != 0) continue;
            const std::u16string constant = Literals(aExpr.Sql, fRows[r]);
            const std::u16string got = One(u"SELECT " + Item(aExpr, constant) + u" FROM one");
            EXPECT_TRUE(Same(aExpr, got, model[r])) << where << ", constant " << Narrow(constant) << ": got "
                                                    << Narrow(got) << ", model " << Narrow(model[r]);
            // Every other one in WHERE too.
            if (model[r] == cError || aExpr.Kind == TKind::Real || r % 2 == 1) continue;
            // Built so that it holds for this row: IS NULL for a NULL, NOT for a false condition,
            // the condition itself when true, and otherwise an equality with the model's value. A
            // true condition is inserted without parentheses, so a Bool expression with a
            // top-level OR would bind wrongly to the AND that follows.
            std::u16string condition;
            if (model[r] == cNull)
                condition = u"(" + constant + u") IS NULL";
            else if (aExpr.Kind == TKind::Bool)
                condition = model[r] == u"false" ? u"NOT (" + constant + u")" : constant;
            else
                condition = constant + u" = " + Literal(aExpr, model[r]);
            const std::vector<int64_t> ids = Ids(u"SELECT id FROM one, " + fName + u" WHERE " + condition +
                                                 u" AND id = " + IntToStr(int64_t(r)));
            // Exactly this row must come back. A condition wrongly folded to false gives an empty
            // list, and an evaluation error gives {-1}.
            const std::vector<int64_t> expected = {int64_t(r)};
            EXPECT_EQ(ids, expected) << where << ", constant in WHERE " << Narrow(condition);
        }
        // Over the columns in WHERE, where the optimizer may use the indexes.
        if (anyError || aExpr.Kind == TKind::Real) return;
        for (const std::u16string& table : {fName, fName + u"i"})
        {
            if (aExpr.Kind == TKind::Bool)
            {
                // The condition and its negation are both run. A row whose condition is NULL must
                // appear in neither list, which shows whether the unknown result is carried
                // through NOT.
                for (const std::u16string& truth : {std::u16string(u"true"), std::u16string(u"false")})
                {
                    const std::u16string text = u"SELECT id FROM " + table + u" WHERE " +
                                                (truth == u"true" ? columns : u"NOT (" + columns + u")");
                    std::vector<int64_t> expected;
                    for (size_t r = 0; r < fRows.size(); ++r)
                        if (model[r] == truth) expected.push_back(int64_t(r));
                    EXPECT_EQ(Ids(text), expected) << where << ": " << Narrow(text);
                }
                continue;
            }
            std::vector<size_t> valued;
            for (size_t r = 0; r < fRows.size(); ++r)
                if (model[r] != cNull) valued.push_back(r);
            // With NULL in every row there is no value to look up, and the remainder below would
            // divide by zero.
            if (valued.empty()) continue;
            // The value searched for is one of the model's own results, so the expected list holds
            // at least one row and an empty answer cannot pass unnoticed.
            const std::u16string value = model[valued[aRandom() % valued.size()]];
            const std::u16string text =
                u"SELECT id FROM " + table + u" WHERE " + columns + u" = " + Literal(aExpr, value);
            std::vector<int64_t> expected;
            for (size_t r = 0; r < fRows.size(); ++r)
                if (Equal(aExpr, model[r], value)) expected.push_back(int64_t(r));
            EXPECT_EQ(Ids(text), expected) << where << ": " << Narrow(text);
        }
    }

    std::u16string fName;
    // Kept with the rows by Build; a column's letter must be present as a key in each of the rows,
    // since they are read with at(), which throws when it is missing.
    std::vector<TColumn> fColumns;
    std::vector<TRow> fRows;
};

// ---------------------------------------------------------------------------------------------------
// Input makers.

TCell NullCell(const char16_t* aType)
{
    TCell cell;
    cell.Null = true;
    // The cast gives the NULL a type, so the constant form of an expression sees the same operand
    // type as the column form.
    cell.Literal = u"CAST(NULL AS " + std::u16string(aType) + u")";
    return cell;
}

TCell TextCell(const std::u16string& aText)
{
    // The text is kept as given, without padding. For a CHAR column the caller has to pad Text
    // itself, as TextRows does.
    TCell cell;
    cell.Text = aText;
    cell.Literal = Quoted(aText);
    return cell;
}

TCell IntCell(int64_t aValue, const char16_t* aType = nullptr)
{
    TCell cell;
    cell.Int = aValue;
    cell.Literal = IntToStr(aValue);
    // With a type the literal is cast, so arithmetic on the constant has the operand type of the
    // column; without one it is a bare number and the engine chooses its type.
    if (aType) cell.Literal = u"CAST(" + cell.Literal + u" AS " + aType + u")";
    return cell;
}

std::u16string RandomText(std::mt19937& aRandom, const char16_t* aAlphabet, size_t aMaxLength)
{
    const std::u16string alphabet(aAlphabet);
    std::u16string text;
    // The length runs from 0 to aMaxLength inclusive, so empty texts occur. A character repeated
    // in the alphabet is drawn more often: in u"abx  " two draws in five are blanks.
    for (size_t n = aRandom() % (aMaxLength + 1); n > 0; --n)
        text += alphabet[aRandom() % alphabet.size()];
    return text;
}

// ---------------------------------------------------------------------------------------------------
// Text: s, t VARCHAR; p a LIKE pattern; c a blank-padded CHAR(6); n, m positions and lengths.

TCell PatternCell(std::mt19937& aRandom)
{
    // The escapes are whole pieces, so a pattern put together from them is valid with a backslash
    // as the escape. With at most five pieces of two characters and one inserted backslash it has
    // 11 characters and fits VARCHAR(12).
    static const char16_t* const pieces[] = {u"a", u"b", u"x", u"%", u"_", u"\\%", u"\\_", u"\\\\", u" "};
    std::u16string pattern;
    for (size_t n = aRandom() % 6; n > 0; --n)
        pattern += pieces[aRandom() % std::size(pieces)];
    // Now and then an escape that escapes nothing, or one at the end.
    if (aRandom() % 25 == 0) pattern.insert(aRandom() % (pattern.size() + 1), u"\\");
    return TextCell(pattern);
}

TCell PositionCell(std::mt19937& aRandom)
{
    // Extreme positions check that a start plus a length does not overflow. The smallest 64-bit
    // integer is left out in favour of -INT64_MAX, as it cannot be written as a plain literal.
    static const int64_t edges[] = {INT32_MAX, INT32_MIN, INT64_MAX, -INT64_MAX, 1000000};
    if (aRandom() % 10 == 0) return NullCell(u"BIGINT");
    if (aRandom() % 8 == 0) return IntCell(edges[aRandom() % std::size(edges)]);
    // Gives -3 to 9. Against texts of at most 7 characters this covers positions before the text,
    // inside it and past its end, and negative lengths.
    return IntCell(int64_t(aRandom() % 13) - 3);
}

std::vector<TRow> TextRows(std::mt19937& aRandom, size_t aCount)
{
    std::vector<TRow> rows;
    for (size_t r = 0; r < aCount; ++r)
    {
        TRow row;
        for (char16_t name : {u's', u't'})
            row[name] =
                aRandom() % 8 == 0 ? NullCell(u"VARCHAR(10)") : TextCell(RandomText(aRandom, u"abxA _%", 7));
        // A literal would pad as a CHAR it meets (and LIKE reads it without leading blanks); a cast value
        // keeps its blanks as the column does.
        for (char16_t name : {u's', u't'})
            if (!row[name].Null) row[name].Literal = u"CAST(" + row[name].Literal + u" AS VARCHAR(10))";
        row[u'p'] = aRandom() % 10 == 0 ? NullCell(u"VARCHAR(12)") : PatternCell(aRandom);
        if (aRandom() % 8 == 0)
            row[u'c'] = NullCell(u"CHAR(6)");
        else
        {
            // Leading blanks too: LIKE and IN read a padded value without them, while the keys of an
            // index on the column keep them.
            TCell cell = TextCell(RandomText(aRandom, u"abx  ", 6));
            // Text takes the padded form that the column returns, while the literal was already
            // made from the unpadded text and gets its blanks from the cast to CHAR(6).
            cell.Text.resize(6, u' ');
            cell.Literal = u"CAST(" + cell.Literal + u" AS CHAR(6))";
            row[u'c'] = cell;
        }
        row[u'n'] = PositionCell(aRandom);
        row[u'm'] = PositionCell(aRandom);
        rows.push_back(row);
    }
    return rows;
}

// A model over the listed inputs that is NULL when any of them is.
template <typename F> std::function<std::u16string(const TRow&)> NullIn(std::u16string aNames, F aModel)
{
    // Captures by value, because the function returned lives on in the expression list after this
    // call. The names must include each column whose value the model reads, or the defaults of a
    // NULL cell would be taken for data.
    return [aNames, aModel](const TRow& aRow) -> std::u16string
    {
        for (char16_t name : aNames)
            if (aRow.at(name).Null) return cNull;
        return aModel(aRow);
    };
}

std::vector<TExpr> TextExprs()
{
    auto text = [](const TRow& aRow, char16_t aName) { return aRow.at(aName).Text; };
    auto number = [](const TRow& aRow, char16_t aName) { return aRow.at(aName).Int; };
    auto like = [](const std::u16string& aText, const std::u16string& aPattern, char16_t aEscape)
    {
        // An empty optional means a malformed escape, which becomes cError; Check then expects the
        // statement over the whole table to fail.
        const std::optional<bool> matches = Like(aText, aPattern, aEscape);
        return matches ? Bool(*matches) : cError;
    };
    // A SUBSTRING without a length is modelled as one with the length INT32_MAX. For usual starts
    // that reaches the end of the text, but a start of INT32_MIN ends at -2147483648 + 2147483647
    // - 1 = -2 and so gives the empty text.
    std::vector<TExpr> exprs = {
        {u"SUBSTRING($s FROM $n FOR $m)", TKind::Text,
         NullIn(u"snm", [=](const TRow& r)
                { return Substring(text(r, 's'), number(r, 'n'), false, number(r, 'm'), false, false); })},
        {u"SUBSTRING($s FROM $n)", TKind::Text,
         NullIn(u"sn", [=](const TRow& r)
                { return Substring(text(r, 's'), number(r, 'n'), false, INT32_MAX, false, false); })},
        {u"SUBSTRING($s FROM $n TO $m)", TKind::Text,
         NullIn(u"snm", [=](const TRow& r)
                { return Substring(text(r, 's'), number(r, 'n'), false, number(r, 'm'), true, false); })},
        {u"SUBSTRING($s FROM RIGHT $n FOR $m)", TKind::Text,
         NullIn(u"snm", [=](const TRow& r)
                { return Substring(text(r, 's'), number(r, 'n'), true, number(r, 'm'), false, true); })},
        {u"SUBSTRING($s FROM RIGHT $n FOR LEFT $m)", TKind::Text,
         NullIn(u"snm", [=](const TRow& r)
                { return Substring(text(r, 's'), number(r, 'n'), true, number(r, 'm'), false, false); })},
        {u"SUBSTRING($s FROM $n TO RIGHT $m)", TKind::Text,
         NullIn(u"snm", [=](const TRow& r)
                { return Substring(text(r, 's'), number(r, 'n'), false, number(r, 'm'), true, true); })},
        // POSITION answers 0, not NULL, for a NULL operand.
        {u"POSITION($t IN $s)", TKind::Int,
         [=](const TRow& r) -> std::u16string
         {
             if (r.at('s').Null || r.at('t').Null) return u"0";
             if (text(r, 't').empty()) return u"1";
             // find counts from 0 and POSITION from 1, with 0 kept for not found: 'ab' in 'xab' is
             // found at 1 and reported as 2.
             const size_t found = text(r, 's').find(text(r, 't'));
             return IntToStr(found == std::u16string::npos ? 0 : int64_t(found) + 1);
         }},
        // With a trim character a NULL string gives the empty text.
        {u"TRIM(BOTH 'x' FROM $s)", TKind::Text,
         [=](const TRow& r) { return r.at('s').Null ? u"" : Trim(text(r, 's'), u'x', true, true); }},
        {u"TRIM(LEADING 'a' FROM $s)", TKind::Text,
         [=](const TRow& r) { return r.at('s').Null ? u"" : Trim(text(r, 's'), u'a', true, false); }},
        {u"TRIM(TRAILING ' ' FROM $s)", TKind::Text,
         [=](const TRow& r) { return r.at('s').Null ? u"" : Trim(text(r, 's'), u' ', false, true); }},
        {u"TRIM($s)", TKind::Text,
         NullIn(u"s", [=](const TRow& r) { return Trim(text(r, 's'), u' ', true, true); })},
        {u"TRIM(BOTH FROM $c) || '.'", TKind::Text,
         NullIn(u"c", [=](const TRow& r) { return Trim(text(r, 'c'), u' ', true, true) + u"."; })},
        {u"TRIM(LEADING 'b' FROM $c) || '.'", TKind::Text,
         [=](const TRow& r)
         { return (r.at('c').Null ? u"" : Trim(text(r, 'c'), u'b', true, false)) + u"."; }},
        {u"UPPER($s)", TKind::Text, NullIn(u"s", [=](const TRow& r) { return Upper(text(r, 's')); })},
        {u"LOWER($s || $t)", TKind::Text,
         NullIn(u"st", [=](const TRow& r) { return Lower(text(r, 's') + text(r, 't')); })},
        {u"$s || $t", TKind::Text, NullIn(u"st", [=](const TRow& r) { return text(r, 's') + text(r, 't'); })},
        {u"$s || 'z' || $s", TKind::Text,
         NullIn(u"s", [=](const TRow& r) { return text(r, 's') + u"z" + text(r, 's'); })},
        {u"CHAR_LENGTH($s)", TKind::Int,
         NullIn(u"s", [=](const TRow& r) { return IntToStr(int64_t(text(r, 's').size())); })},
        {u"CHARACTER_LENGTH($s || $t)", TKind::Int,
         NullIn(u"st",
                [=](const TRow& r) { return IntToStr(int64_t(text(r, 's').size() + text(r, 't').size())); })},
        {u"CHAR_LENGTH($c)", TKind::Int, NullIn(u"c", [](const TRow&) { return std::u16string(u"6"); })},
        {u"$c", TKind::Text, NullIn(u"c", [=](const TRow& r) { return text(r, 'c'); }), true},
        {u"$s LIKE $p ESCAPE '\\'", TKind::Bool,
         NullIn(u"sp", [=](const TRow& r) { return like(text(r, 's'), text(r, 'p'), u'\\'); })},
        {u"$s LIKE $p", TKind::Bool,
         NullIn(u"sp", [=](const TRow& r) { return like(text(r, 's'), text(r, 'p'), 0); })},
        {u"$s NOT LIKE $p ESCAPE '\\'", TKind::Bool,
         NullIn(u"sp",
                [=](const TRow& r)
                {
                    // The error has to be separated before the result is turned around, otherwise
                    // a malformed pattern would count as "not false" and give a truth value.
                    const std::u16string matches = like(text(r, 's'), text(r, 'p'), u'\\');
                    return matches == cError ? cError : Bool(matches == u"false");
                })},
        {u"$c LIKE $p ESCAPE '\\'", TKind::Bool,
         NullIn(u"cp",
                [=](const TRow& r) { return like(PaddedForLike(text(r, 'c')), text(r, 'p'), u'\\'); })},
        {u"$t LIKE $s || '%'", TKind::Bool,
         NullIn(u"st", [=](const TRow& r) { return like(text(r, 't'), text(r, 's') + u"%", 0); })},
        // A padded side loses its trailing blanks; a literal pads as the side it meets.
        {u"$c = $s", TKind::Bool,
         NullIn(u"cs", [=](const TRow& r) { return Bool(RightTrimmed(text(r, 'c')) == text(r, 's')); })},
        {u"$s = $c", TKind::Bool,
         NullIn(u"cs", [=](const TRow& r) { return Bool(RightTrimmed(text(r, 'c')) == text(r, 's')); })},
        {u"$c = 'ab '", TKind::Bool,
         NullIn(u"c", [=](const TRow& r) { return Bool(RightTrimmed(text(r, 'c')) == u"ab"); })},
        {u"$s = 'ab '", TKind::Bool,
         NullIn(u"s", [=](const TRow& r) { return Bool(text(r, 's') == u"ab "); })},
        {u"$s = $t", TKind::Bool,
         NullIn(u"st", [=](const TRow& r) { return Bool(text(r, 's') == text(r, 't')); })},
        {u"$c IN ('ab', 'a', 'x b')", TKind::Bool,
         NullIn(u"c",
                [=](const TRow& r)
                {
                    // IN reads the padded value without its leading blanks, as LIKE does: '  a   '
                    // is found by 'a'. The equality models above strip trailing blanks only, so
                    // the two operators differ on such a value.
                    const std::u16string c = PaddedForLike(text(r, 'c'));
                    return Bool(c == u"ab" || c == u"a" || c == u"x b");
                })},
    };
    // SIMILAR TO searches anywhere in the text; SUBSTRING SIMILAR gives the match, or the whole text.
    for (const char16_t* pattern : {u"a", u"^a", u"b$", u"a.b", u"[ab]x", u"(ab|x)+", u"A", u"^$"})
    {
        // Copied into a string that the lambdas capture by value, so each expression owns its
        // pattern.
        const std::u16string p = pattern;
        exprs.push_back({u"$s SIMILAR TO '" + p + u"'", TKind::Bool,
                         NullIn(u"s", [=](const TRow& r) { return Bool(Similar(text(r, 's'), p)); })});
        exprs.push_back({u"SUBSTRING($s SIMILAR '" + p + u"')", TKind::Text,
                         NullIn(u"s",
                                [=](const TRow& r)
                                {
                                    std::smatch match;
                                    // Without a match the function gives the whole text, not NULL
                                    // or an empty one. With ^$ an empty text does match, and the
                                    // match is itself empty.
                                    if (!Similar(text(r, 's'), p, &match)) return text(r, 's');
                                    // str() copies the match before another call of Similar
                                    // replaces the text its iterators point into.
                                    return Ascii(match.str());
                                })});
    }
    // Constant patterns, which the index on s can serve.
    for (const char16_t* pattern : {u"a%", u"ab%", u"a_%", u"x", u"a\\%%", u"%b", u"A%", u"a b%", u"ab"})
    {
        const std::u16string p = pattern;
        exprs.push_back({u"$s LIKE '" + p + u"' ESCAPE '\\'", TKind::Bool,
                         NullIn(u"s", [=](const TRow& r) { return like(text(r, 's'), p, u'\\'); })});
        // Without an ESCAPE clause a backslash is a plain character and the pattern would mean
        // something else. The patterns free of it are run again in that form, over the varying
        // text and over the padded column.
        if (p.find(u'\\') == std::u16string::npos)
        {
            exprs.push_back({u"$s LIKE '" + p + u"'", TKind::Bool,
                             NullIn(u"s", [=](const TRow& r) { return like(text(r, 's'), p, 0); })});
            exprs.push_back(
                {u"$c LIKE '" + p + u"'", TKind::Bool,
                 NullIn(u"c", [=](const TRow& r) { return like(PaddedForLike(text(r, 'c')), p, 0); })});
        }
    }
    return exprs;
}

TEST_F(ScalarModelTest, StringFunctionsAndPatterns)
{
    const uint32_t seed = test::TestSeed(20260301);
    // One generator runs through all rounds and through the draws of Check, so the rows of a round
    // depend on everything drawn before it. Adding or removing an expression changes the data of
    // the later rounds.
    std::mt19937 random(seed);
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        // The round is part of the name, giving w0 and w0i, then w1 and w1i, so the tables of
        // earlier rounds need not be dropped.
        Build(u"w" + IntToStr(round),
              {{u's', u"VARCHAR(10)", true},
               {u't', u"VARCHAR(10)", false},
               {u'p', u"VARCHAR(12)", false},
               {u'c', u"CHAR(6)", true},
               {u'n', u"BIGINT", true},
               {u'm', u"BIGINT", false}},
              TextRows(random, 11));
        for (const TExpr& expr : TextExprs())
            Check(expr, random, seed);
    }
}

// ---------------------------------------------------------------------------------------------------
// Numbers: i INTEGER, s SMALLINT, b BIGINT, f DOUBLE PRECISION, n NUMERIC(10,2), x a text to cast.

std::u16string Real(double aValue)
{
    // Infinities and not-a-number count as errors of the engine, not as values.
    if (!std::isfinite(aValue)) return cError;
    char text[64];
    // 17 significant digits are enough to read back the same double, so printing adds no error to
    // the comparison in Same.
    std::snprintf(text, sizeof text, "%.17g", aValue);
    return Ascii(text);
}

// The number and its SQL text are passed separately and must denote the same value; the model uses
// the first and the engine reads the second.
TCell RealCell(double aValue, const std::u16string& aText)
{
    TCell cell;
    cell.Real = aValue;
    cell.Literal = u"CAST(" + aText + u" AS DOUBLE PRECISION)";
    return cell;
}

std::vector<TRow> NumberRows(std::mt19937& aRandom, size_t aCount)
{
    // Includes values whose square crosses the INTEGER range: 46340 squared is 2147395600, within
    // it, and 46341 squared is 2147488281, past it. The model expects both, as it takes products
    // to be 64-bit.
    static const int64_t ints[] = {0, 1, -1, 2, -2, 7, -7, 46340, 46341, 65536, INT32_MAX, INT32_MIN, 100000};
    static const int64_t smalls[] = {0, 1, -1, 3, -3, 181, 182, 32767, -32768};
    static const int64_t bigs[] = {0,          1,         -1,         3037000499,         3037000500,
                                   4294967296, INT64_MAX, -INT64_MAX, 1000000000000000LL, -7};
    // Pairs on both sides of the INTEGER limits after truncation: 2147483647.9 becomes 2147483647
    // and fits, 2147483648 does not; -2147483648.9 becomes -2147483648 and fits, -2147483649 does
    // not.
    static const std::pair<double, const char16_t*> reals[] = {
        {0.0, u"0"},
        {2.5, u"2.5"},
        {-2.5, u"-2.5"},
        {0.49, u"0.49"},
        {-0.5, u"-0.5"},
        {2147483647.9, u"2147483647.9"},
        {2147483648.0, u"2147483648"},
        {-2147483648.9, u"-2147483648.9"},
        {-2147483649.0, u"-2147483649"},
        {1e10, u"1e10"},
        {1e19, u"1e19"},
        {-1e19, u"-1e19"},
        {123.456, u"123.456"},
        {3.999999, u"3.999999"},
    };
    // Texts that separate the rules of TextAsInteger: ' 12', '+5', '007' and '-0' are numbers,
    // while '12 ', '1.5' and the empty text are not. '2147483648' is valid for BIGINT and out of
    // range for INTEGER.
    static const char16_t* const texts[] = {u"12",
                                            u"-7",
                                            u" 12",
                                            u"12 ",
                                            u"+5",
                                            u"1.5",
                                            u"abc",
                                            u"",
                                            u"2147483648",
                                            u"-2147483649",
                                            u"99999999999999999999",
                                            u"007",
                                            u"-0",
                                            u"9223372036854775807"};
    // The first part is the value in hundredths, as the model keeps it, and the second the same
    // value as SQL text.
    static const std::pair<int64_t, const char16_t*> decimals[] = {
        {0, u"0"},     {1234, u"12.34"}, {-50, u"-0.5"}, {99999999, u"999999.99"}, {-99999999, u"-999999.99"},
        {101, u"1.01"}};
    std::vector<TRow> rows;
    auto pick = [&](const auto& aList) { return aList[aRandom() % std::size(aList)]; };
    for (size_t r = 0; r < aCount; ++r)
    {
        TRow row;
        // Typed as the columns are, so that a constant has the column's result type.
        row[u'i'] = aRandom() % 10 == 0  ? NullCell(u"INTEGER")
                    : aRandom() % 4 == 0 ? IntCell(int32_t(aRandom()), u"INTEGER")
                                         : IntCell(pick(ints), u"INTEGER");
        row[u's'] = aRandom() % 10 == 0  ? NullCell(u"SMALLINT")
                    : aRandom() % 4 == 0 ? IntCell(int16_t(aRandom()), u"SMALLINT")
                                         : IntCell(pick(smalls), u"SMALLINT");
        // The two draws form 64 bits, and the shift by 0 to 39 spreads the magnitudes from large
        // to small. The shift is on an unsigned value, so a negative number can result only from a
        // shift of 0.
        row[u'b'] = aRandom() % 10 == 0 ? NullCell(u"BIGINT")
                    : aRandom() % 4 == 0
                        ? IntCell(int64_t((uint64_t(aRandom()) << 32 | aRandom()) >> (aRandom() % 40)))
                        : IntCell(pick(bigs));
        if (aRandom() % 10 == 0)
            row[u'f'] = NullCell(u"DOUBLE PRECISION");
        else
        {
            const auto [value, text] = pick(reals);
            row[u'f'] = RealCell(value, text);
        }
        row[u'x'] = aRandom() % 10 == 0 ? NullCell(u"VARCHAR(24)") : TextCell(pick(texts));
        if (aRandom() % 10 == 0)
            row[u'n'] = NullCell(u"NUMERIC(10,2)");
        else
        {
            const auto [cents, text] = pick(decimals);
            TCell cell;
            // Stored in hundredths so that the decimal models can stay in integers; an expression
            // that reads this column has to scale it.
            cell.Int = cents;
            cell.Literal = u"CAST(" + std::u16string(text) + u" AS NUMERIC(10,2))";
            row[u'n'] = cell;
        }
        rows.push_back(row);
    }
    return rows;
}

// A text read as a 64-bit integer: optional blanks, an optional sign, decimal digits.
std::optional<int64_t> TextAsInteger(const std::u16string& aText)
{
    size_t at = 0;
    // Leading blanks are skipped, but a trailing one reaches the digit loop and makes the text
    // invalid, so ' 12' is 12 and '12 ' is an error.
    while (at < aText.size() && aText[at] == u' ')
        ++at;
    bool negative = false;
    if (at < aText.size() && (aText[at] == u'+' || aText[at] == u'-')) negative = aText[at++] == u'-';
    // Refuses a text without digits: an empty one, blanks alone, or a lone sign.
    if (at == aText.size()) return std::nullopt;
    i128 value = 0;
    for (; at < aText.size(); ++at)
    {
        if (aText[at] < u'0' || aText[at] > u'9') return std::nullopt;
        value = value * 10 + (aText[at] - u'0');
        // Tested after each digit, so a text of any length stops long before 128 bits could
        // overflow. The limit is one above INT64_MAX because the sign is applied later and the
        // smallest integer has that magnitude.
        if (value > i128(INT64_MAX) + 1) return std::nullopt;
    }
    value = negative ? -value : value;
    // Refuses the one magnitude that is valid only with a minus sign: 9223372036854775808 without
    // one.
    if (value > INT64_MAX) return std::nullopt;
    return int64_t(value);
}

std::u16string InRange(int64_t aValue, int64_t aLow, int64_t aHigh)
{
    return aValue < aLow || aValue > aHigh ? cError : IntToStr(aValue);
}

std::vector<TExpr> NumberExprs()
{
    // Widens to 128 bits at the point of reading, so the operators in the models below work on
    // exact values and Int judges the range at the end.
    auto v = [](const TRow& aRow, char16_t aName) { return i128(aRow.at(aName).Int); };
    auto f = [](const TRow& aRow) { return aRow.at('f').Real; };
    // The models use the C++ operators / and %, which truncate toward zero and give the remainder
    // the sign of the dividend: -7 / 2 is -3 and MOD(-7, 2) is -1. The zero divisor is tested
    // first, as it is undefined in C++.
    return {
        // Integer arithmetic is exact; past the 64-bit range it is an error.
        {u"$i + $s", TKind::Int, NullIn(u"is", [=](const TRow& r) { return Int(v(r, 'i') + v(r, 's')); })},
        {u"$i - $b", TKind::Int, NullIn(u"ib", [=](const TRow& r) { return Int(v(r, 'i') - v(r, 'b')); })},
        {u"$b - $i", TKind::Int, NullIn(u"ib", [=](const TRow& r) { return Int(v(r, 'b') - v(r, 'i')); })},
        {u"$i * $i", TKind::Int, NullIn(u"i", [=](const TRow& r) { return Int(v(r, 'i') * v(r, 'i')); })},
        {u"$s * $s * $s", TKind::Int,
         NullIn(u"s", [=](const TRow& r) { return Int(v(r, 's') * v(r, 's') * v(r, 's')); })},
        {u"$b * $s", TKind::Int, NullIn(u"bs", [=](const TRow& r) { return Int(v(r, 'b') * v(r, 's')); })},
        {u"$b + $b", TKind::Int, NullIn(u"b", [=](const TRow& r) { return Int(v(r, 'b') + v(r, 'b')); })},
        {u"$b * $i", TKind::Int, NullIn(u"bi", [=](const TRow& r) { return Int(v(r, 'b') * v(r, 'i')); })},
        // A lone INTEGER operand keeps its type: a result past its range is an error.
        {u"-$i", TKind::Int,
         NullIn(u"i", [=](const TRow& r) { return InRange(-r.at('i').Int, INT32_MIN, INT32_MAX); })},
        {u"-$b - 2", TKind::Int, NullIn(u"b", [=](const TRow& r) { return Int(-v(r, 'b') - 2); })},
        // Integers divide integrally, toward zero; a zero divisor is an error.
        {u"$i / $s", TKind::Int,
         NullIn(u"is", [=](const TRow& r) { return v(r, 's') == 0 ? cError : Int(v(r, 'i') / v(r, 's')); })},
        {u"$b / $i", TKind::Int,
         NullIn(u"bi", [=](const TRow& r) { return v(r, 'i') == 0 ? cError : Int(v(r, 'b') / v(r, 'i')); })},
        {u"MOD($i, $s)", TKind::Int,
         NullIn(u"is", [=](const TRow& r) { return v(r, 's') == 0 ? cError : Int(v(r, 'i') % v(r, 's')); })},
        {u"MOD($b, $i)", TKind::Int,
         NullIn(u"bi", [=](const TRow& r) { return v(r, 'i') == 0 ? cError : Int(v(r, 'b') % v(r, 'i')); })},
        {u"ABS($i)", TKind::Int,
         NullIn(u"i",
                [=](const TRow& r) { return InRange(std::llabs(r.at('i').Int), INT32_MIN, INT32_MAX); })},
        {u"ABS($i + 0)", TKind::Int,
         NullIn(u"i", [=](const TRow& r) { return Int(v(r, 'i') < 0 ? -v(r, 'i') : v(r, 'i')); })},
        {u"ABS($s) + ABS($b)", TKind::Int,
         NullIn(u"sb",
                [=](const TRow& r) {
                    // Both magnitudes and their sum are formed in 128 bits: INT64_MAX plus any
                    // nonzero ABS($s) is past the range and becomes an error.
                    return Int((v(r, 's') < 0 ? -v(r, 's') : v(r, 's')) +
                               (v(r, 'b') < 0 ? -v(r, 'b') : v(r, 'b')));
                })},
        // CAST to an integer type truncates toward zero and checks the target's range.
        {u"CAST($b AS INTEGER)", TKind::Int,
         NullIn(u"b", [=](const TRow& r) { return InRange(r.at('b').Int, INT32_MIN, INT32_MAX); })},
        {u"CAST($i AS SMALLINT)", TKind::Int,
         NullIn(u"i", [=](const TRow& r) { return InRange(r.at('i').Int, INT16_MIN, INT16_MAX); })},
        {u"CAST($b * 1 AS SMALLINT)", TKind::Int,
         NullIn(u"b", [=](const TRow& r) { return InRange(r.at('b').Int, INT16_MIN, INT16_MAX); })},
        {u"CAST($f AS INTEGER)", TKind::Int,
         NullIn(u"f",
                [=](const TRow& r)
                {
                    // Truncated before the comparison, so a value whose fraction alone lies past
                    // the limit still fits.
                    const double t = std::trunc(f(r));
                    return t < INT32_MIN || t > INT32_MAX ? cError : IntToStr(int64_t(t));
                })},
        {u"CAST($f AS BIGINT)", TKind::Int,
         NullIn(u"f",
                [=](const TRow& r)
                {
                    const double t = std::trunc(f(r));
                    // The limit is 2 to the power 63, which a double holds exactly; INT64_MAX
                    // would be rounded up to it in a comparison. Testing first also keeps the
                    // conversion below defined, since 1e19 does not fit 64 bits.
                    return std::fabs(t) >= 9223372036854775808.0 ? cError : IntToStr(int64_t(t));
                })},
        {u"CAST($x AS INTEGER)", TKind::Int,
         NullIn(u"x",
                [=](const TRow& r)
                {
                    const std::optional<int64_t> value = TextAsInteger(r.at('x').Text);
                    // Two ways to fail: the text is no integer, or it is one outside the INTEGER
                    // range. '2147483648' fails here and passes the BIGINT case below.
                    return value ? InRange(*value, INT32_MIN, INT32_MAX) : cError;
                })},
        {u"CAST($x AS BIGINT)", TKind::Int,
         NullIn(u"x",
                [=](const TRow& r)
                {
                    const std::optional<int64_t> value = TextAsInteger(r.at('x').Text);
                    return value ? IntToStr(*value) : cError;
                })},
        // Mixed with floating point.
        {u"$i + $f", TKind::Real,
         NullIn(u"if", [=](const TRow& r) { return Real(double(r.at('i').Int) + f(r)); })},
        {u"$f * $s", TKind::Real,
         NullIn(u"fs", [=](const TRow& r) { return Real(f(r) * double(r.at('s').Int)); })},
        {u"$f / $i", TKind::Real,
         NullIn(u"fi", [=](const TRow& r)
                { return r.at('i').Int == 0 ? cError : Real(f(r) / double(r.at('i').Int)); })},
        // Decimals.
        {u"$n + $s", TKind::Real,
         NullIn(u"ns",
                [=](const TRow& r) { return Real(double(r.at('n').Int) / 100 + double(r.at('s').Int)); })},
        // A decimal value is exact to four places; past that range it is an error.
        {u"$n * $b", TKind::Real,
         NullIn(u"nb",
                [=](const TRow& r)
                {
                    // Hundredths times 100 are ten-thousandths, the four places of a decimal.
                    // 12.34 times 2 is 1234 * 100 * 2 = 246800, shown as 24.68; the range is
                    // judged on the scaled number, not on the value.
                    const i128 scaled = v(r, 'n') * 100 * v(r, 'b');
                    return scaled < INT64_MIN || scaled > INT64_MAX ? cError : Real(double(scaled) / 10000);
                })},
        // CAST to NUMERIC rounds to four places, then drops the places past its scale; too many integer
        // digits are an error.
        {u"CAST($f AS NUMERIC(6,2))", TKind::Real,
         NullIn(u"f",
                [=](const TRow& r)
                {
                    // Rounding to four places comes first and may carry: 3.999999 gives 40000 and
                    // then 4.00, while 123.456 gives 1234560 and, with the last places cut off,
                    // 123.45.
                    const double scaled = std::nearbyint(f(r) * 10000);
                    // Must precede the conversion to int64_t, which is undefined for a double out
                    // of range; 1e19 scaled is 1e23.
                    if (std::fabs(scaled) >= 9.2e18) return cError;
                    const int64_t cents = int64_t(scaled) / 100;
                    // NUMERIC(6,2) leaves four digits before the point, so the largest magnitude
                    // is 9999.99, or 999999 hundredths.
                    return cents <= -1000000 || cents >= 1000000 ? cError : Real(double(cents) / 100);
                })},
        {u"$n - $n", TKind::Real, NullIn(u"n", [](const TRow&) { return std::u16string(u"0"); })},
        {u"CAST($n AS INTEGER)", TKind::Int,
         NullIn(u"n", [=](const TRow& r) { return IntToStr(r.at('n').Int / 100); })},
    };
}

TEST_F(ScalarModelTest, Arithmetic)
{
    const uint32_t seed = test::TestSeed(20260302);
    std::mt19937 random(seed);
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        // The BIGINT and DOUBLE PRECISION columns are indexed here as well as the INTEGER one, so
        // an equality on an expression over them is also run where an index exists.
        Build(u"a" + IntToStr(round),
              {{u'i', u"INTEGER", true},
               {u's', u"SMALLINT", false},
               {u'b', u"BIGINT", true},
               {u'f', u"DOUBLE PRECISION", true},
               {u'x', u"VARCHAR(24)", false},
               {u'n', u"NUMERIC(10,2)", false}},
              NumberRows(random, 14));
        for (const TExpr& expr : NumberExprs())
            Check(expr, random, seed);
    }
}

// ---------------------------------------------------------------------------------------------------
// CASE, COALESCE and NULLIF over the numbers.

std::vector<TExpr> ChoiceExprs()
{
    auto v = [](const TRow& aRow, char16_t aName) { return i128(aRow.at(aName).Int); };
    auto null = [](const TRow& aRow, char16_t aName) { return aRow.at(aName).Null; };
    return {
        {u"CASE WHEN $i > $s THEN $i ELSE $s END", TKind::Int,
         [=](const TRow& r)
         {
             // A comparison with NULL is not true, so the ELSE branch is taken: with i NULL and s
             // 3 the result is 3, and it is NULL only when s is.
             if (!null(r, 'i') && !null(r, 's') && v(r, 'i') > v(r, 's')) return Int(v(r, 'i'));
             return null(r, 's') ? cNull : Int(v(r, 's'));
         }},
        {u"CASE $s WHEN 0 THEN 'zero' WHEN 1 THEN 'one' ELSE 'many' END", TKind::Text,
         [=](const TRow& r) -> std::u16string
         {
             // CASE with an operand compares by equality, which a NULL fails against each WHEN; a
             // NULL s therefore ends in ELSE as 'many'.
             if (!null(r, 's') && v(r, 's') == 0) return u"zero";
             if (!null(r, 's') && v(r, 's') == 1) return u"one";
             return u"many";
         }},
        {u"CASE WHEN $i IS NULL THEN 'none' WHEN $i < 0 THEN 'neg' END", TKind::Text,
         [=](const TRow& r) -> std::u16string
         {
             if (null(r, 'i')) return u"none";
             // There is no ELSE, so an i that is neither NULL nor negative gives NULL.
             return v(r, 'i') < 0 ? u"neg" : cNull;
         }},
        // Only the branch taken is evaluated: its errors alone count.
        {u"CASE WHEN $s = 0 THEN NULL ELSE $i / $s END", TKind::Int,
         [=](const TRow& r)
         {
             // A zero s takes the first branch. A NULL s takes the ELSE, where the division by
             // NULL gives NULL and not an error.
             if (null(r, 's') || null(r, 'i') || v(r, 's') == 0) return cNull;
             return Int(v(r, 'i') / v(r, 's'));
         }},
        {u"CASE WHEN $b > 4611686018427387903 THEN 0 ELSE $b * 2 END", TKind::Int,
         [=](const TRow& r)
         {
             if (null(r, 'b')) return cNull;
             // The limit is half of INT64_MAX rounded down, so a positive b that reaches the
             // doubling fits. The negative side is not guarded: -INT64_MAX doubled is past the
             // range and is an expected error.
             return v(r, 'b') > 4611686018427387903LL ? std::u16string(u"0") : Int(v(r, 'b') * 2);
         }},
        {u"COALESCE($i, $s, -1)", TKind::Int,
         [=](const TRow& r) {
             return Int(!null(r, 'i') ? v(r, 'i') : !null(r, 's') ? v(r, 's') : -1);
         }},
        {u"COALESCE(CAST(NULL AS INTEGER), $b)", TKind::Int,
         [=](const TRow& r) { return null(r, 'b') ? cNull : Int(v(r, 'b')); }},
        {u"TRIM(TRAILING ' ' FROM COALESCE($x, 'none')) || '.'", TKind::Text,
         [=](const TRow& r) { return RightTrimmed(null(r, 'x') ? u"none" : r.at('x').Text) + u"."; }},
        {u"NULLIF($i, $s)", TKind::Int,
         [=](const TRow& r)
         {
             if (null(r, 'i')) return cNull;
             // A NULL s is equal to nothing, so i comes back unchanged.
             return !null(r, 's') && v(r, 'i') == v(r, 's') ? cNull : Int(v(r, 'i'));
         }},
        {u"MOD($b, NULLIF($s, 0))", TKind::Int,
         [=](const TRow& r)
         {
             // NULLIF turns a zero divisor into NULL, so the division error does not occur and the
             // whole expression is NULL.
             if (null(r, 'b') || null(r, 's') || v(r, 's') == 0) return cNull;
             return Int(v(r, 'b') % v(r, 's'));
         }},
        {u"$i + CAST(NULL AS INTEGER)", TKind::Int, [](const TRow&) { return cNull; }},
        {u"CHAR_LENGTH(CAST(NULL AS VARCHAR(5))) + $s", TKind::Int, [](const TRow&) { return cNull; }},
    };
}

TEST_F(ScalarModelTest, CaseCoalesceNullIf)
{
    const uint32_t seed = test::TestSeed(20260303);
    std::mt19937 random(seed);
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        // Uses the rows of NumberRows with another choice of indexes: SMALLINT and the text column
        // have one here, BIGINT and DOUBLE PRECISION do not. The row maker fills all six columns,
        // so all six are declared.
        Build(u"c" + IntToStr(round),
              {{u'i', u"INTEGER", true},
               {u's', u"SMALLINT", true},
               {u'b', u"BIGINT", false},
               {u'f', u"DOUBLE PRECISION", false},
               {u'x', u"VARCHAR(24)", true},
               {u'n', u"NUMERIC(10,2)", false}},
              NumberRows(random, 14));
        for (const TExpr& expr : ChoiceExprs())
            Check(expr, random, seed);
    }
}

// ---------------------------------------------------------------------------------------------------
// Dates: d DATE, t TIMESTAMP, x a text to cast.

TCell DateCell(std::mt19937& aRandom)
{
    // Covers both ends of the calendar, 1 and 9999, where date arithmetic runs into an error,
    // century years with and without a leap day (2000 and 1900), and 1899, the year in which the
    // day without a date part falls.
    static const int years[] = {1, 100, 1600, 1899, 1900, 1999, 2000, 2023, 2024, 2100, 9999};
    TCell cell;
    cell.Y = aRandom() % 3 == 0 ? int(1 + aRandom() % 9999) : years[aRandom() % std::size(years)];
    cell.M = int(1 + aRandom() % 12);
    // At least a third of the dates are the last day of their month, where adding months clamps
    // the day and adding days crosses into the next month.
    cell.D = aRandom() % 3 == 0 ? DaysIn(cell.Y, cell.M) : int(1 + aRandom() % DaysIn(cell.Y, cell.M));
    cell.Literal = u"DATE '" + DateText(cell.Y, cell.M, cell.D) + u"'";
    return cell;
}

std::vector<TRow> DateRows(std::mt19937& aRandom, size_t aCount)
{
    // Each is refused by TextAsDate: by its length, its separators, or a part out of range such as
    // month 13, day 0 or year 0.
    static const char16_t* const badTexts[] = {u"2023-02-29",  u"2023-04-31", u"2023-13-01", u"2023-00-10",
                                               u"2023-01-00",  u"2023-1-05",  u"abc",        u"",
                                               u"2023-01-01x", u"0000-01-01", u"2023/01/01", u" 2023-01-01"};
    std::vector<TRow> rows;
    for (size_t r = 0; r < aCount; ++r)
    {
        TRow row;
        row[u'd'] = aRandom() % 10 == 0 ? NullCell(u"DATE") : DateCell(aRandom);
        if (aRandom() % 10 == 0)
            row[u't'] = NullCell(u"TIMESTAMP");
        else
        {
            TCell cell = DateCell(aRandom);
            cell.H = int(aRandom() % 24);
            cell.Mi = int(aRandom() % 60);
            cell.S = int(aRandom() % 60);
            // Gives 0, 250, 500 or 750 milliseconds, fractions of a second that a double holds
            // exactly, so EXTRACT of the seconds is compared with an exact model value.
            cell.Ms = int(aRandom() % 4) * 250;
            cell.Literal = u"TIMESTAMP '" + DateText(cell.Y, cell.M, cell.D) + u" " + Two(cell.H) + u":" +
                           Two(cell.Mi) + u":" + Two(cell.S) + u"." + IntToStr(cell.Ms / 100) +
                           IntToStr(cell.Ms / 10 % 10) + IntToStr(cell.Ms % 10) + u"'";
            row[u't'] = cell;
        }
        if (aRandom() % 10 == 0)
            row[u'x'] = NullCell(u"VARCHAR(24)");
        else if (aRandom() % 2)
            row[u'x'] = TextCell(badTexts[aRandom() % std::size(badTexts)]);
        else
        {
            const TCell date = DateCell(aRandom);
            row[u'x'] = TextCell(DateText(date.Y, date.M, date.D));
        }
        rows.push_back(row);
    }
    return rows;
}

// A date-time value as CAST shows it: a literal of the parts it has (1899-12-30 is the day without a
// date part).
std::u16string DateTimeText(int64_t aDay, int64_t aMilliseconds)
{
    int y, m, d;
    FromDayNumber(aDay, y, m, d);
    const std::u16string date = DateText(y, m, d);
    // The seconds are cut to whole ones, so 3661250 milliseconds show as 01:01:01 and the fraction
    // is not printed.
    const std::u16string time = Two(int(aMilliseconds / 3600000)) + u":" +
                                Two(int(aMilliseconds / 60000 % 60)) + u":" +
                                Two(int(aMilliseconds / 1000 % 60));
    // Midnight on that day has neither part to show and falls through to the last line as
    // TIME'00:00:00'.
    const bool hasDate = date != u"1899-12-30";
    // Tests the full milliseconds, not the printed time: a quarter of a second past midnight still
    // shows as a TIMESTAMP with 00:00:00, while exact midnight shows as a DATE.
    if (hasDate && aMilliseconds) return u"TIMESTAMP'" + date + u" " + time + u"'";
    if (hasDate) return u"DATE'" + date + u"'";
    return u"TIME'" + time + u"'";
}

// A timestamp moved by whole minutes, as CAST shows it.
std::u16string StampText(const TCell& aStamp, int64_t aMinutes)
{
    const int64_t day = 86400000;
    // Date and time become one count of milliseconds, so a shift in minutes carries across
    // midnight by itself: 01:00 less 90 minutes is 23:30 of the day before.
    const int64_t at = DayNumber(aStamp.Y, aStamp.M, aStamp.D) * day +
                       ((aStamp.H * 60 + aStamp.Mi + aMinutes) * 60 + aStamp.S) * 1000 + aStamp.Ms;
    // Refuses a moment before 0001-01-01 and one after the end of 9999-12-31. It also guarantees a
    // count that is not negative, on which the division and remainder below depend.
    if (at < 0 || at >= (DayNumber(9999, 12, 31) + 1) * day) return cError;
    return DateTimeText(at / day, at % day);
}

std::u16string DateOnlyText(const std::u16string& aDate)
{
    // Lets an error from AddMonths, AddDays or TextAsDate pass through, since its text has no
    // digits at the positions read below.
    if (aDate == cError) return cError;
    return DateTimeText(DayNumber(std::stoi(Narrow(aDate.substr(0, 4))),
                                  std::stoi(Narrow(aDate.substr(5, 2))),
                                  std::stoi(Narrow(aDate.substr(8, 2)))),
                        0);
}

std::vector<TExpr> DateExprs()
{
    auto d = [](const TRow& aRow, char16_t aName) { return aRow.at(aName); };
    // Builds an EXTRACT case from a field name, a column letter and the function that computes the
    // part. The inner lambda captures by value, because the expression is used after this function
    // has returned.
    auto part = [&](const char16_t* aField, char16_t aName, std::function<int(const TCell&)> aPart) -> TExpr
    {
        return {
            u"EXTRACT(" + std::u16string(aField) + u" FROM $" + std::u16string(1, aName) + u")", TKind::Int,
            NullIn(std::u16string(1, aName), [=](const TRow& r) { return IntToStr(aPart(d(r, aName))); })};
    };
    auto isoWeek = [](const TCell& c, bool aYear)
    {
        int year, week;
        IsoWeek(c.Y, c.M, c.D, year, week);
        return aYear ? year : week;
    };
    // An interval of a year is modelled as twelve months, so it follows the same clamping as
    // AddMonths. Intervals on timestamps are given in minutes: three days are 3 * 1440 and '1
    // 12:00' DAY TO MINUTE is 36 * 60.
    std::vector<TExpr> exprs = {
        part(u"YEAR", 'd', [](const TCell& c) { return c.Y; }),
        part(u"MONTH", 'd', [](const TCell& c) { return c.M; }),
        part(u"DAY", 'd', [](const TCell& c) { return c.D; }),
        part(u"QUARTER", 'd', [](const TCell& c) { return (c.M - 1) / 3 + 1; }),
        part(u"DAYOFYEAR", 'd', [](const TCell& c) { return DayOfYear(c.Y, c.M, c.D); }),
        part(u"ISODAYOFWEEK", 'd', [](const TCell& c) { return IsoDayOfWeek(c.Y, c.M, c.D); }),
        part(u"ISOWEEK", 'd', [=](const TCell& c) { return isoWeek(c, false); }),
        part(u"ISOYEAR", 'd', [=](const TCell& c) { return isoWeek(c, true); }),
        part(u"YEAR", 't', [](const TCell& c) { return c.Y; }),
        part(u"DAY", 't', [](const TCell& c) { return c.D; }),
        part(u"HOUR", 't', [](const TCell& c) { return c.H; }),
        part(u"MINUTE", 't', [](const TCell& c) { return c.Mi; }),
        {u"EXTRACT(SECOND FROM $t)", TKind::Real,
         NullIn(u"t", [=](const TRow& r) { return Real(d(r, 't').S + d(r, 't').Ms / 1000.0); })},
        {u"CAST($d AS VARCHAR(20))", TKind::Text,
         NullIn(u"d", [=](const TRow& r)
                { return DateOnlyText(DateText(d(r, 'd').Y, d(r, 'd').M, d(r, 'd').D)); })},
        {u"CAST(CAST($x AS DATE) AS VARCHAR(20))", TKind::Text,
         NullIn(u"x", [=](const TRow& r) { return DateOnlyText(TextAsDate(d(r, 'x').Text)); })},
        {u"CAST($d + INTERVAL '1' MONTH AS VARCHAR(20))", TKind::Text,
         NullIn(u"d", [=](const TRow& r) { return DateOnlyText(AddMonths(d(r, 'd'), 1)); })},
        {u"CAST($d - INTERVAL '1' YEAR AS VARCHAR(20))", TKind::Text,
         NullIn(u"d", [=](const TRow& r) { return DateOnlyText(AddMonths(d(r, 'd'), -12)); })},
        {u"CAST($d + INTERVAL '40' DAY AS VARCHAR(20))", TKind::Text,
         NullIn(u"d", [=](const TRow& r) { return DateOnlyText(AddDays(d(r, 'd'), 40)); })},
        {u"CAST(CAST($t AS DATE) AS VARCHAR(20))", TKind::Text,
         NullIn(u"t", [=](const TRow& r)
                { return DateOnlyText(DateText(d(r, 't').Y, d(r, 't').M, d(r, 't').D)); })},
        {u"CAST($t AS VARCHAR(30))", TKind::Text,
         NullIn(u"t", [=](const TRow& r) { return StampText(d(r, 't'), 0); })},
        // Clock and day arithmetic on timestamps, before 1899-12-30 too, where the time of day counts
        // backwards from the day number.
        {u"CAST($t + INTERVAL '1' HOUR AS VARCHAR(30))", TKind::Text,
         NullIn(u"t", [=](const TRow& r) { return StampText(d(r, 't'), 60); })},
        {u"CAST($t - INTERVAL '90' MINUTE AS VARCHAR(30))", TKind::Text,
         NullIn(u"t", [=](const TRow& r) { return StampText(d(r, 't'), -90); })},
        {u"CAST($t + INTERVAL '3' DAY AS VARCHAR(30))", TKind::Text,
         NullIn(u"t", [=](const TRow& r) { return StampText(d(r, 't'), 3 * 1440); })},
        {u"CAST($t - INTERVAL '1 12:00' DAY TO MINUTE AS VARCHAR(30))", TKind::Text,
         NullIn(u"t", [=](const TRow& r) { return StampText(d(r, 't'), -36 * 60); })},
        {u"EXTRACT(MONTH FROM CAST($x AS DATE))", TKind::Int,
         NullIn(u"x",
                [=](const TRow& r)
                {
                    const std::u16string date = TextAsDate(d(r, 'x').Text);
                    // The month is cut from the normalised date, so its position is fixed even
                    // when the input text was in quotes; stoi drops the leading zero, as EXTRACT
                    // gives a number.
                    return date == cError ? cError : IntToStr(std::stoi(Narrow(date.substr(5, 2))));
                })},
    };
    return exprs;
}

TEST_F(ScalarModelTest, DatesAndTimes)
{
    const uint32_t seed = test::TestSeed(20260304);
    std::mt19937 random(seed);
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        // Both date columns are indexed, while the text column is not. The expressions over them
        // are casts and extracts, so the two tables must agree although the keys hold the bare
        // columns.
        Build(u"d" + IntToStr(round),
              {{u'd', u"DATE", true}, {u't', u"TIMESTAMP", true}, {u'x', u"VARCHAR(24)", false}},
              DateRows(random, 14));
        for (const TExpr& expr : DateExprs())
            Check(expr, random, seed);
    }
}

// ---------------------------------------------------------------------------------------------------
// Reduced cases of faults the model tests found.

TEST_F(ScalarModelTest, NegatedColumnIsNotTheColumnForAnIndex)
{
    ASSERT_EQ(Exec(u"CREATE TABLE q (id INTEGER, i INTEGER)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO q VALUES (1, 1), (2, -1), (3, 2), (4, 3), (5, -3)").Code, 0u);
    // The values are chosen so that reading -i as i changes the answer: -i = -1 must find id 1
    // with i = 1, whereas i = -1 would find id 2.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"-i = -1", u"1"},         {u"-i > 0", u"2;5"},
        {u"1 = -i", u"2"},          {u"-i BETWEEN -2 AND 1", u"1;2;3"},
        {u"-i IN (3, -2)", u"3;5"},
    };
    // The first pass runs without an index and the second creates one on the same rows, so both
    // passes must give the same answers.
    for (bool indexed : {false, true})
    {
        if (indexed)
        {
            ASSERT_EQ(Exec(u"CREATE INDEX q_i ON q (i)").Code, 0u);
        }
        for (const auto& [condition, ids] : cases)
            EXPECT_EQ(Rows(u"SELECT id FROM q WHERE " + std::u16string(condition) + u" ORDER BY id"), ids)
                << Narrow(condition) << (indexed ? " with an index" : "");
        // Nor does the key order of i give the order of -i.
        EXPECT_EQ(Rows(u"SELECT id, -i FROM q ORDER BY 2"), u"4,-3;3,-2;1,-1;2,1;5,3");
        // The same order reached through an alias and downwards; walking the index on i backwards
        // would give the reverse of it.
        EXPECT_EQ(Rows(u"SELECT id, -i AS m FROM q ORDER BY m DESC"), u"5,3;2,1;1,-1;3,-2;4,-3");
        // The bare column is the counterpart: here the key order is the right one, with an index
        // or without.
        EXPECT_EQ(Rows(u"SELECT id, i FROM q ORDER BY i"), u"5,-3;2,-1;1,1;3,2;4,3");
    }
}

// LIKE and IN read a padded value without its leading blanks; an index on the column, whose keys keep
// them, must not narrow what they find.
TEST_F(ScalarModelTest, PaddedColumnMatchedWithoutLeadingBlanksAlsoWithAnIndex)
{
    ASSERT_EQ(Exec(u"CREATE TABLE p (id INTEGER, c CHAR(4))").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO p VALUES (1, ' ab'), (2, 'ab'), (3, 'abc'), (4, '  a'), (5, 'b')").Code, 0u);
    // The row ' ab' tells the operators apart: LIKE and IN find it as 'ab', also when the list
    // comes from a subquery, while = ignores trailing blanks only and finds id 2 alone.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"c LIKE 'a%'", u"1;2;3;4"},
        {u"c LIKE 'ab'", u"1;2"},
        {u"c IN ('ab', 'b')", u"1;2;5"},
        {u"c IN (SELECT c FROM p WHERE id = 2)", u"1;2"},
        {u"c = 'ab'", u"2"},
        {u"c NOT LIKE 'a%'", u"5"},
    };
    // The index is added for the second pass. Its key for ' ab' starts with a blank and lies
    // outside the range of keys starting with a, so a lookup by that range alone would lose ids 1
    // and 4.
    for (bool indexed : {false, true})
    {
        if (indexed)
        {
            ASSERT_EQ(Exec(u"CREATE INDEX p_c ON p (c)").Code, 0u);
        }
        for (const auto& [condition, ids] : cases)
            EXPECT_EQ(Rows(u"SELECT id FROM p WHERE " + std::u16string(condition) + u" ORDER BY id"), ids)
                << Narrow(condition) << (indexed ? " with an index" : "");
    }
}

} // namespace
} // namespace qm::sqltest
