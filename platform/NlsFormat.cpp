/*
 * Builds a locale's FormatSettings (separators, date, time and currency layouts, month and day
 * names) from ICU data. LocaleFormatSettings resolves the id and hands its table entry to
 * BuildSettings, which collects ICU's symbols and patterns and rewrites them in the platform's
 * terms. The raw date and time patterns feed both FirstSeparator and ConvertPattern, while the
 * currency pattern is reduced to a layout and matched to a format number. If ICU's number symbols
 * or names cannot be loaded, the values FormatSettings starts with stay in place. Nothing is
 * cached here, so a locale's settings are built anew on each call.
 */
#include "platform/Nls.h"
#include "platform/NlsInternal.h"

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <memory>

namespace qm
{

namespace
{

std::u16string ToU16(const icu::UnicodeString& s)
{
    // The length is passed because ICU's buffer need not end in a null.
    return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), size_t(s.length()));
}

bool IsBidiMark(char16_t c)
{
    // The left-to-right, right-to-left and Arabic letter marks. They are invisible, but left in
    // they would be taken for a separator or for a symbol's first character.
    return c == 0x200E || c == 0x200F || c == 0x061C;
}

bool IsSpace(char16_t c)
{
    return c == u' ' || c == 0x00A0 || c == 0x202F;
}

// Bidirectional marks dropped; in patterns also no-break spaces made plain.
std::u16string Clean(std::u16string_view text, bool plainSpaces = true)
{
    std::u16string out;
    for (char16_t c : text)
    {
        if (IsBidiMark(c)) continue;
        // With plainSpaces false a no-break space survives. FirstChar depends on that: a grouping
        // separator of U+202F has to stay that character.
        out += plainSpaces && IsSpace(c) ? u' ' : c;
    }
    return out;
}

std::u16string Repeat(char16_t c, size_t n)
{
    return std::u16string(n, c);
}

bool IsAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// An ICU date or time pattern in the platform's letters. Literal text that is not plain ASCII
// punctuation is quoted; fields the platform has no letter for (era, zone, quarter) are dropped.
std::u16string ConvertPattern(std::u16string_view icuPattern, bool fourDigitYear)
{
    const std::u16string p = Clean(icuPattern);
    std::u16string out;
    std::u16string literal;
    // Set while the latest field was an hour. ICU's 'm' is always minutes, but the output has "mm"
    // for minutes directly after an hour and "nn" elsewhere: "HH:mm" gives "hh:mm", "mm:ss" gives
    // "nn:ss".
    bool afterHour = false;
    auto flushLiteral = [&]
    {
        // Literal text is gathered until the next kept field and quoted as one piece: "d 'de'
        // MMMM" collects " de " and gives "d' de 'mmmm".
        if (literal.empty()) return;
        bool plain = true;
        for (char16_t c : literal)
            if (c > 0x7E || IsAsciiLetter(c) || c == u'\'' || c == u'"') plain = false;
        if (plain)
            out += literal;
        else if (literal.find(u'\'') == std::u16string::npos)
            out += u"'" + literal + u"'";
        else
            out += u"\"" + literal + u"\"";
        literal.clear();
    };
    for (size_t i = 0; i < p.size();)
    {
        const char16_t c = p[i];
        if (c == u'\'')
        {
            // Quoted text; '' is an apostrophe.
            size_t j = i + 1;
            if (j < p.size() && p[j] == u'\'')
            {
                literal += u'\'';
                i = j + 1;
                continue;
            }
            while (j < p.size())
            {
                if (p[j] == u'\'')
                {
                    if (j + 1 < p.size() && p[j + 1] == u'\'')
                    {
                        literal += u'\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                literal += p[j++];
            }
            // Steps past the closing quote. An unterminated quote takes the rest of the pattern as
            // text and leaves i beyond the end, which ends the loop.
            i = j + 1;
            continue;
        }
        if (!IsAsciiLetter(c))
        {
            literal += c;
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < p.size() && p[i + n] == c)
            ++n;
        i += n;
        std::u16string field;
        switch (c)
        {
        case u'y':
        case u'Y':
        case u'u':
            // Only a two-letter year can stay short, and only if the caller allows it: "yy" gives
            // "yyyy" with fourDigitYear set, and a single "y" gives "yyyy" either way.
            field = (n == 2 && !fourDigitYear) ? u"yy" : u"yyyy";
            break;
        case u'M':
        case u'L':
            // Capped at four letters, so ICU's five-letter narrow month comes out as the full
            // name.
            field = Repeat(u'm', std::min<size_t>(n, 4));
            break;
        case u'd':
            field = n >= 2 ? u"dd" : u"d";
            break;
        case u'E':
        case u'c':
        case u'e':
            field = n >= 4 ? u"dddd" : u"ddd";
            break;
        case u'H':
        case u'h':
        case u'K':
        case u'k':
            // All four ICU hour letters merge into 'h', so a 12-hour clock can be told from a
            // 24-hour one only by the AMPM field.
            field = n >= 2 ? u"hh" : u"h";
            break;
        case u'm':
            field = afterHour ? (n >= 2 ? u"mm" : u"m") : (n >= 2 ? u"nn" : u"n");
            break;
        case u's':
            field = n >= 2 ? u"ss" : u"s";
            break;
        case u'S':
            field = n >= 3 ? u"zzz" : u"z";
            break;
        case u'a':
        case u'b':
        case u'B':
            field = u"AMPM";
            break;
        default:
            break;
        }
        // Updated for dropped fields too, but not for literals, so the ':' in "h:mm" does not
        // break the link between hour and minutes.
        afterHour = (c == u'H' || c == u'h' || c == u'K' || c == u'k');
        if (field.empty())
        {
            // A dropped field takes the space before it along.
            if (!literal.empty() && literal.back() == u' ') literal.pop_back();
            continue;
        }
        flushLiteral();
        out += field;
    }
    flushLiteral();
    while (!out.empty() && out.back() == u' ')
        out.pop_back();
    // A dropped first field has no space before it to take along: "G y" would otherwise begin with
    // the space that followed the era.
    while (!out.empty() && out.front() == u' ')
        out.erase(out.begin());
    return out;
}

// The first separator between two fields of a pattern.
char16_t FirstSeparator(std::u16string_view icuPattern, char16_t fallback)
{
    // Skips any leading literal, the first field and the spaces after it. "d. M. y" gives '.',
    // while "d MMM" reaches a letter and yields the fallback, as do a quote and an empty pattern.
    const std::u16string p = Clean(icuPattern);
    size_t i = 0;
    while (i < p.size() && !IsAsciiLetter(p[i]))
        ++i;
    while (i < p.size() && IsAsciiLetter(p[i]))
        ++i;
    while (i < p.size() && p[i] == u' ')
        ++i;
    if (i < p.size() && !IsAsciiLetter(p[i]) && p[i] != u'\'') return p[i];
    return fallback;
}

std::u16string Pattern(icu::DateFormat* format)
{
    icu::UnicodeString pattern;
    // The cast gives null for a format that is not pattern based; the result is then an empty
    // string, which the callers pass on.
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format)) simple->toPattern(pattern);
    return ToU16(pattern);
}

std::u16string DatePattern(icu::DateFormat::EStyle style, const icu::Locale& locale)
{
    // ICU hands over ownership of the new format and may return null.
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateInstance(style, locale));
    return f ? Pattern(f.get()) : std::u16string();
}

std::u16string TimePattern(icu::DateFormat::EStyle style, const icu::Locale& locale)
{
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createTimeInstance(style, locale));
    return f ? Pattern(f.get()) : std::u16string();
}

// The platform's currency layouts (positive 0-3, negative 0-15) with ¤ for the symbol and N for
// the number.
constexpr const char16_t* kNegativeLayouts[16] = {u"(¤N)", u"-¤N",  u"¤-N",   u"¤N-",  u"(N¤)", u"-N¤",
                                                  u"N-¤",  u"N¤-",  u"-N ¤",  u"-¤ N", u"N ¤-", u"¤ N-",
                                                  u"¤ -N", u"N- ¤", u"(¤ N)", u"(N ¤)"};

// A currency subpattern reduced to its layout: "¤#,##0.00" → "¤N", "#,##0.00 ¤" → "N ¤".
std::u16string Layout(std::u16string_view subpattern)
{
    std::u16string out;
    for (char16_t c : Clean(subpattern))
    {
        if (c == u'#' || c == u'0' || c == u',' || c == u'.' || (c >= u'1' && c <= u'9'))
        {
            // A run of digits, commas and points becomes a single N, so the grouping style does
            // not matter: "#,##,##0.00" also gives "N".
            if (out.empty() || out.back() != u'N') out += u'N';
        }
        else if (c == u'¤' || c == u'-' || c == u'(' || c == u')' || c == u' ')
            out += c;
    }
    return out;
}

void SetCurrencyLayouts(FormatSettings& s, const icu::Locale& locale)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> nf(icu::NumberFormat::createCurrencyInstance(locale, status));
    auto* df = dynamic_cast<icu::DecimalFormat*>(nf.get());
    // Leaves every currency field as it was when ICU has no decimal format for the locale.
    if (U_FAILURE(status) || !df) return;
    s.CurrencyDecimals = uint8_t(std::clamp(df->getMaximumFractionDigits(), 0, 18));
    icu::UnicodeString pattern;
    df->toPattern(pattern);
    std::u16string text = ToU16(pattern);
    const size_t semicolon = text.find(u';');
    // Without a semicolon the whole pattern is the positive one, and the negative is that with a
    // leading minus, as "-¤N". "¤#,##0.00;(¤#,##0.00)" gives "¤N" and "(¤N)" instead.
    const std::u16string positive = Layout(text.substr(0, semicolon));
    const std::u16string negative =
        semicolon == std::u16string::npos ? u"-" + positive : Layout(text.substr(semicolon + 1));
    if (positive == u"¤N")
        s.CurrencyFormat = 0;
    else if (positive == u"N¤")
        s.CurrencyFormat = 1;
    else if (positive == u"¤ N")
        s.CurrencyFormat = 2;
    else if (positive == u"N ¤")
        s.CurrencyFormat = 3;
    // First the plain leading-minus layout that belongs to the positive format, for example 3 ("N
    // ¤") to 8 ("-N ¤"). It stands if the loop below finds no exact match.
    s.NegCurrFormat = s.CurrencyFormat == 0 ? 1 : s.CurrencyFormat == 1 ? 5 : s.CurrencyFormat == 2 ? 9 : 8;
    for (uint8_t i = 0; i < 16; ++i)
        if (negative == kNegativeLayouts[i]) s.NegCurrFormat = i;
}

char16_t FirstChar(const icu::UnicodeString& s, char16_t fallback)
{
    const std::u16string text = Clean(ToU16(s), false);
    return text.empty() ? fallback : text[0];
}

// A full-width currency sign (ICU's yen for Japanese) as the ordinary sign the platform shows.
std::u16string CurrencySymbol(const icu::UnicodeString& s)
{
    std::u16string text = Clean(ToU16(s), false);
    // Only a lone sign in the full-width block is folded, as U+FFE5 to U+00A5; a symbol of several
    // characters is returned with its width unchanged.
    if (text.size() == 1 && text[0] >= 0xFFE0 && text[0] <= 0xFFE6) return nls::FoldWidth(text);
    return text;
}

FormatSettings BuildSettings(const LocaleData& data)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(nls::IcuLocaleId(data), status);
    FormatSettings s;
    // ICU calls do nothing when handed a status that already holds a failure, so it is reset
    // before each independent step.
    status = U_ZERO_ERROR;
    icu::DecimalFormatSymbols symbols(locale, status);
    if (U_SUCCESS(status))
    {
        s.DecimalSeparator =
            FirstChar(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol), u'.');
        s.ThousandSeparator =
            FirstChar(symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol), u',');
        s.CurrencyString = CurrencySymbol(symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol));
    }
    // The platform separates list items with ';' where ',' is the decimal separator.
    s.ListSeparator = s.DecimalSeparator == u',' ? u';' : u',';
    SetCurrencyLayouts(s, locale);

    const std::u16string shortDate = DatePattern(icu::DateFormat::kShort, locale);
    const std::u16string longDate = DatePattern(icu::DateFormat::kLong, locale);
    const std::u16string shortTime = TimePattern(icu::DateFormat::kShort, locale);
    // The medium style already has seconds; ICU's long style would add a time zone.
    const std::u16string longTime = TimePattern(icu::DateFormat::kMedium, locale);
    s.DateSeparator = FirstSeparator(shortDate, u'/');
    s.TimeSeparator = FirstSeparator(longTime, u':');
    // The short date is the one pattern forced to a four-digit year: "M/d/yy" becomes "m/d/yyyy".
    s.ShortDateFormat = ConvertPattern(shortDate, true);
    s.LongDateFormat = ConvertPattern(longDate, false);
    s.ShortTimeFormat = ConvertPattern(shortTime, false);
    s.LongTimeFormat = ConvertPattern(longTime, false);

    status = U_ZERO_ERROR;
    icu::DateFormatSymbols names(locale, status);
    if (U_SUCCESS(status))
    {
        int32_t n = 0;
        const icu::UnicodeString* ampm = names.getAmPmStrings(n);
        if (n >= 2)
        {
            s.TimeAMString = Clean(ToU16(ampm[0]), false);
            s.TimePMString = Clean(ToU16(ampm[1]), false);
        }
        using Symbols = icu::DateFormatSymbols;
        // Standalone names are the forms used outside a full date, which some languages inflect
        // differently. The loops stop at 12 slots or at ICU's count, whichever is smaller.
        const icu::UnicodeString* months = names.getMonths(n, Symbols::STANDALONE, Symbols::ABBREVIATED);
        for (int i = 0; i < 12 && i < n; ++i)
            s.ShortMonthNames[size_t(i)] = ToU16(months[i]);
        months = names.getMonths(n, Symbols::STANDALONE, Symbols::WIDE);
        for (int i = 0; i < 12 && i < n; ++i)
            s.LongMonthNames[size_t(i)] = ToU16(months[i]);
        // ICU counts weekdays from 1 (Sunday).
        const icu::UnicodeString* days = names.getWeekdays(n, Symbols::STANDALONE, Symbols::ABBREVIATED);
        // Shifts ICU's index down by one, so slot 0 is Sunday; ICU's entry 0 is not used.
        for (int i = 0; i < 7 && i + 1 < n; ++i)
            s.ShortDayNames[size_t(i)] = ToU16(days[i + 1]);
        days = names.getWeekdays(n, Symbols::STANDALONE, Symbols::WIDE);
        for (int i = 0; i < 7 && i + 1 < n; ++i)
            s.LongDayNames[size_t(i)] = ToU16(days[i + 1]);
    }
    return s;
}

} // namespace

// An unknown id gets the default locale's settings instead of an error. That second lookup cannot
// come back null, because DefaultLcidFromText returns only ids found in the table. The id is
// converted first so that the invariant check sees the resolved value.
FormatSettings LocaleFormatSettings(uint32_t lcid)
{
    lcid = ConvertDefaultLocale(lcid);
    if (lcid == LOCALE_INVARIANT) return InvariantFormatSettings();
    const LocaleData* locale = FindLocale(lcid);
    if (!locale) locale = FindLocale(DefaultLcid());
    return BuildSettings(*locale);
}

} // namespace qm
