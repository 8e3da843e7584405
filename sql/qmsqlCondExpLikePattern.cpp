/*
 * Cuts a LIKE pattern into fixed pieces once, so that each text can be tested by plain
 * comparisons. The constructor first resolves the escapes into a text and a mask of equal length,
 * then cuts both at each %: "ab%c_d%ef" becomes the lead "ab", the floating segment "c_d" and the
 * trail "ef". Find checks and prepares a value and passes it to Match, which does the comparing;
 * Prefix reads the lead alone. These three change nothing in the object, so one compiled pattern
 * serves any number of texts.
 */
#include "sql/qmsqlCondExpLikePattern.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Nls.h"
#include "sql/qmsqlBase.h"

namespace qm
{

namespace
{

constexpr char16_t cAny = u'%';
constexpr char16_t cOne = u'_';
// The mask character of a literal that the pattern escaped.
constexpr char16_t cEscaped = u' ';

std::u16string UpperCase(std::u16string_view aText, TqmLocaleDescriptor* aLocale)
{
    // A missing descriptor and one whose locale is 0 both fall back to the system default.
    const uint32_t lcid = aLocale && aLocale->Locale() ? aLocale->Locale() : LOCALE_SYSTEM_DEFAULT;
    std::u16string upper = LCMapStringW(lcid, LCMAP_UPPERCASE, aText);
    // A mapping that changes the length would move the mask; keep the text as it is then.
    return upper.size() == aText.size() ? upper : std::u16string(aText);
}

// The mask of a segment, empty when it has no _.
std::u16string SegmentMask(std::u16string_view aMask)
{
    // An empty mask tells SegmentAt and Match that a direct compare or find will do.
    return aMask.find(cOne) == std::u16string_view::npos ? std::u16string() : std::u16string(aMask);
}

// The caller must make sure that aPattern.size() characters follow aPos, because the masked loop
// indexes without a check. A _ stands for one UTF-16 unit, so a character stored as a surrogate
// pair takes two.
bool SegmentAt(std::u16string_view aText, size_t aPos, std::u16string_view aPattern,
               std::u16string_view aMask)
{
    if (aMask.empty()) return aText.compare(aPos, aPattern.size(), aPattern) == 0;
    for (size_t k = 0; k < aPattern.size(); ++k)
        if (aMask[k] != cOne && aText[aPos + k] != aPattern[k]) return false;
    return true;
}

} // namespace

TqmSqlLikePattern::TqmSqlLikePattern(std::u16string_view aSearchPattern,
                                     TqmLocaleDescriptor* aSearchPatternLocale, std::u16string_view aEscape,
                                     bool aIgnoreCase)
    : FIgnoreCase(aIgnoreCase)
{
    // The pattern without escapes, and its mask: % and _ where the wildcards stand, a blank where an
    // escaped character stands, else the character itself.
    std::u16string pattern, mask;
    const bool escaping = !aEscape.empty();
    const char16_t escape = escaping ? aEscape[0] : 0;
    for (size_t i = 0; i < aSearchPattern.size(); ++i)
    {
        const char16_t c = aSearchPattern[i];
        if (escaping && c == escape)
        {
            if (i + 1 >= aSearchPattern.size() ||
                (aSearchPattern[i + 1] != cAny && aSearchPattern[i + 1] != cOne &&
                 aSearchPattern[i + 1] != escape))
                TqmSqlNode::RaiseStatementError(u"Invalid escape sequence in LIKE pattern '" +
                                                std::u16string(aSearchPattern) + u"'");
            // Advancing i consumes the escaped character, so it is not read as an escape itself.
            // With the escape !, the pattern "10!%%" gives the text "10%%" and the mask "10 %":
            // the first % is literal and becomes part of the lead "10%".
            pattern += aSearchPattern[++i];
            mask += cEscaped;
            continue;
        }
        pattern += c;
        mask += c;
    }
    // The mask is not upper-cased, since nothing but its wildcard positions is read later.
    if (aIgnoreCase) pattern = UpperCase(pattern, aSearchPatternLocale);
    FSearchPattern = pattern;
    // This must precede the MatchAll test: an empty mask holds no character other than %, so an
    // empty pattern would otherwise match everything.
    if (pattern.empty()) return;
    MatchAll = mask.find_first_not_of(cAny) == std::u16string::npos;
    if (MatchAll) return;

    std::u16string_view rest(pattern), restMask(mask);
    if (restMask.front() != cAny)
    {
        const size_t firstAny = restMask.find(cAny);
        if (firstAny == std::u16string_view::npos)
        {
            FLeadPattern = pattern;
            FLeadMask = SegmentMask(mask);
            FLeadLen = uint32_t(pattern.size());
            FullMask = true;
            return;
        }
        FLeadPattern = rest.substr(0, firstAny);
        FLeadMask = SegmentMask(restMask.substr(0, firstAny));
        FLeadLen = uint32_t(firstAny);
        rest.remove_prefix(firstAny);
        restMask.remove_prefix(firstAny);
    }
    // Here restMask begins with %, either from the start or because the lead was cut off just
    // before one. It is therefore not empty, and rfind finds a %.
    if (restMask.back() != cAny)
    {
        const size_t lastAny = restMask.rfind(cAny);
        FTrailPattern = rest.substr(lastAny + 1);
        FTrailMask = SegmentMask(restMask.substr(lastAny + 1));
        FTrailLen = uint32_t(FTrailPattern.size());
        rest = rest.substr(0, lastAny + 1);
        restMask = restMask.substr(0, lastAny + 1);
    }
    // What is left begins and ends with %; the runs between them are the floating segments.
    while (!restMask.empty())
    {
        const size_t start = restMask.find_first_not_of(cAny);
        if (start == std::u16string_view::npos) break;
        size_t end = restMask.find(cAny, start);
        if (end == std::u16string_view::npos) end = restMask.size();
        FloatPatterns.push_back({std::u16string(rest.substr(start, end - start)),
                                 SegmentMask(restMask.substr(start, end - start))});
        rest.remove_prefix(end);
        restMask.remove_prefix(end);
    }
}

bool TqmSqlLikePattern::Find(const Variant& TextToSearch, TqmLocaleDescriptor* aLocale) const
{
    // This stands before the type check, so a pattern of nothing but % accepts byte values too.
    if (MatchAll) return true;
    if ((TextToSearch.VarType() & varTypeMask) == varByte) throw EqmInternalSQLException(u"Type mismatch");
    if (!FIgnoreCase && TextToSearch.VarType() == varOleStr)
    {
        const std::u16string& text = TextToSearch.VOleStr();
        // The text is viewed in place, without a copy, up to its first NUL; with no NUL, npos
        // keeps the whole text.
        return Match(std::u16string_view(text).substr(0, text.find(u'\0')));
    }
    std::u16string text = TextToSearch.AsString();
    if (FIgnoreCase) text = UpperCase(text, aLocale);
    return Match(text);
}

bool TqmSqlLikePattern::Match(std::u16string_view aText) const
{
    if (MatchAll) return true;
    const size_t length = aText.size();
    if (length < FLeadLen || !SegmentAt(aText, 0, FLeadPattern, FLeadMask)) return false;
    if (FullMask) return length == FLeadLen;
    size_t pos = FLeadLen;
    size_t end = length; // one past the last position the floating segments may use
    if (FTrailLen)
    {
        // The first test keeps the unsigned subtraction from wrapping. The second stops the trail
        // from sharing characters with the lead: "aba" fails "ab%ba", since the trail would start
        // at 1, inside a lead that ends at 2.
        if (length < FTrailLen || length - FTrailLen < pos ||
            !SegmentAt(aText, length - FTrailLen, FTrailPattern, FTrailMask))
            return false;
        end = length - FTrailLen;
    }
    // An empty pattern matches only the empty text.
    if (FloatPatterns.empty()) return FLeadLen || FTrailLen || length == 0;
    // Taking the leftmost fit is enough, because it leaves the most room for the segments that
    // follow; a later fit could not help them.
    for (const TqmSqlFloatPattern& segment : FloatPatterns)
    {
        const size_t size = segment.Pattern.size();
        if (end - pos < size) return false;
        size_t found = std::u16string_view::npos;
        if (segment.Mask.empty())
        {
            // The text is cut at end so that a segment cannot reach into the trail.
            found = aText.substr(0, end).find(segment.Pattern, pos);
        }
        else
            for (size_t at = pos; at + size <= end; ++at)
                if (SegmentAt(aText, at, segment.Pattern, segment.Mask))
                {
                    found = at;
                    break;
                }
        if (found == std::u16string_view::npos) return false;
        pos = found + size;
    }
    return true;
}

std::u16string TqmSqlLikePattern::Prefix() const
{
    // "ab_d%" gives "ab". An escaped _ is a blank in the mask and so stays in the prefix. A
    // pattern that begins with % has an empty lead and gives an empty prefix.
    const size_t firstOne = FLeadMask.find(cOne);
    return firstOne == std::u16string::npos ? FLeadPattern : FLeadPattern.substr(0, firstOne);
}

} // namespace qm
