/*
 * Maps UTF-16 text between forms: case, kana type, character width, digits, compatibility
 * characters and normalization, with ICU supplying the character data. LCMapStringW checks the
 * flags, finds the locale and passes one working string through the chosen steps in a fixed order,
 * a later step working on what an earlier one made. LCMapStringA wraps this in a conversion from
 * and to an 8-bit code page and also returns sort keys. FoldStringW runs its own chain of folding
 * steps. The width conversions share one set of lookup tables, built on first use and read-only
 * afterwards.
 */
#include "platform/Nls.h"
#include "platform/NlsInternal.h"

#include "platform/CodePages.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <unordered_map>

namespace qm
{

namespace
{

// Code points above U+FFFF go out as a surrogate pair: U+1F600 becomes 0xD83D 0xDE00.
void Append(std::u16string& out, UChar32 c)
{
    if (c <= 0xFFFF)
        out += char16_t(c);
    else
    {
        out += char16_t(U16_LEAD(c));
        out += char16_t(U16_TRAIL(c));
    }
}

// U16_NEXT moves i on by one or two units, so the loop has no increment of its own. An unpaired
// surrogate reaches f as its own value, and Append writes it back unchanged.
template <typename F> void ForEachCodePoint(std::u16string_view text, F f)
{
    for (size_t i = 0; i < text.size();)
    {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        f(c);
    }
}

// The instance is a singleton owned by ICU, so callers must not delete it.
const icu::Normalizer2& Nfc()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return *n;
}

const icu::Normalizer2& Nfkc()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return *n;
}

// The wide and narrow forms of Unicode (the U+FFxx block and the ideographic space) with their
// ordinary characters, taken from the compatibility decompositions.
struct WidthTables
{
    std::unordered_map<UChar32, UChar32> toWide;   // ordinary or half-width → full-width
    std::unordered_map<UChar32, UChar32> toNarrow; // ordinary or full-width → half-width
    std::unordered_map<UChar32, UChar32> toPlain;  // wide or narrow form → ordinary character

    // Files every wide or narrow form under both directions. U+FF21 (wide A) gives toWide[0x41] =
    // 0xFF21 and toNarrow[0xFF21] = 0x41; U+FF76 (half-width ka) gives toNarrow[0x30AB] = 0xFF76
    // and toWide[0xFF76] = 0x30AB.
    WidthTables()
    {
        const icu::Normalizer2& nfkc = Nfkc();
        auto consider = [&](UChar32 c)
        {
            const int type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
            if (type != U_DT_WIDE && type != U_DT_NARROW) return;
            icu::UnicodeString mapping;
            // The raw decomposition goes one step only. U+FFE3 has to map to U+00AF; the full
            // decomposition would go on to a space plus a combining macron and fail the test for a
            // single character.
            if (!nfkc.getRawDecomposition(c, mapping) || mapping.countChar32() != 1) return;
            const UChar32 plain = mapping.char32At(0);
            toPlain[c] = plain;
            if (type == U_DT_WIDE)
            {
                toWide.emplace(plain, c);
                toNarrow.emplace(c, plain);
            }
            else
            {
                toNarrow.emplace(plain, c);
                toWide.emplace(c, plain);
            }
        };
        // The ideographic space lies outside the block scanned below but is the wide form of
        // U+0020.
        consider(0x3000);
        for (UChar32 c = 0xFF00; c <= 0xFFEF; ++c)
            consider(c);
        // The half-width voiced marks stand alone as the spacing marks.
        toWide[0xFF9E] = toPlain[0xFF9E] = 0x309B;
        // Plain assignment replaces the entry that consider made from the decomposition. That
        // entry is the combining mark U+309A, which would attach itself to whatever comes before
        // it in the output.
        toWide[0xFF9F] = toPlain[0xFF9F] = 0x309C;
        toNarrow[0x309B] = 0xFF9E;
        toNarrow[0x309C] = 0xFF9F;
    }
};

// The static is built once, on the first call, and C++ guarantees that concurrent first calls wait
// for it. The tables are const, so readers need no lock.
const WidthTables& Widths()
{
    static const WidthTables tables;
    return tables;
}

// The range stops before the voiced marks U+FF9E and U+FF9F, which must not count as a base for
// another mark.
bool IsHalfWidthKana(UChar32 c)
{
    return c >= 0xFF66 && c <= 0xFF9D;
}

// Half-width forms to full width (toWide) or to ordinary characters (toPlain); a half-width katakana
// followed by a half-width voiced mark becomes one voiced katakana.
std::u16string Widen(std::u16string_view text, const std::unordered_map<UChar32, UChar32>& map)
{
    const icu::Normalizer2& nfc = Nfc();
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        auto it = map.find(c);
        if (it == map.end())
        {
            Append(out, c);
            continue;
        }
        UChar32 mapped = it->second;
        // U16_NEXT has already moved i past c, so text[i] is the unit after it.
        if (IsHalfWidthKana(c) && i < text.size() && (text[i] == 0xFF9E || text[i] == 0xFF9F))
        {
            // Composition needs the combining mark, not the half-width one. U+FF76 U+FF9E gives
            // mapped = U+30AB, which composes with U+3099 to U+30AC, and the mark is then skipped.
            UChar32 voiced = nfc.composePair(mapped, text[i] == 0xFF9E ? 0x3099 : 0x309A);
            // composePair returns a negative value when the pair has no composite, as for U+FF71
            // (a) with U+FF9E. The mark then stays in the input, and the next round maps it to the
            // spacing U+309B.
            if (voiced >= 0)
            {
                mapped = voiced;
                ++i;
            }
        }
        Append(out, mapped);
    }
    return out;
}

// Either voiced mark, combining or spacing, as its half-width form.
UChar32 HalfWidthMark(UChar32 mark)
{
    // Whatever is not one of the two voiced marks yields U+FF9F, so callers must already know that
    // they hold a mark.
    return mark == 0x3099 || mark == 0x309B ? 0xFF9E : 0xFF9F;
}

// Picks out the casing bits and leaves the caller's flags as they are; zero means that no case
// step is needed.
uint32_t TakeCaseFlags(uint32_t flags)
{
    return flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING);
}

// Requires at least one mapping or removal, refuses opposite pairs, and accepts linguistic casing
// only along with a case direction. LCMAP_SORTKEY is not in the accepted set, so LCMapStringA has
// to deal with it before calling LCMapStringW.
void CheckMapFlags(uint32_t flags)
{
    constexpr uint32_t mappings = LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_BYTEREV | LCMAP_HIRAGANA |
                                  LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH;
    auto both = [flags](uint32_t a, uint32_t b) { return (flags & a) && (flags & b); };
    constexpr uint32_t removals = NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS;
    if ((flags & ~(mappings | removals | LCMAP_LINGUISTIC_CASING)) || !(flags & (mappings | removals)) ||
        both(LCMAP_LOWERCASE, LCMAP_UPPERCASE) || both(LCMAP_HIRAGANA, LCMAP_KATAKANA) ||
        both(LCMAP_HALFWIDTH, LCMAP_FULLWIDTH) ||
        ((flags & LCMAP_LINGUISTIC_CASING) && !(flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE))))
        nls::RaiseError(NLS_ERROR_INVALID_FLAGS);
}

// ICU's simple case mapping; ASCII maps within ASCII and without ICU's case tables.
UChar32 SimpleCaseOf(UChar32 c, bool upper)
{
    if (c < 0x80)
    {
        const bool lower = c >= 'a' && c <= 'z';
        // Bit 0x20 separates the cases, so it is flipped only when c is a letter in the case not
        // wanted. The range test after setting the bit keeps neighbours out: '[' (0x5B) becomes
        // 0x7B, past 'z', and stays as it is.
        return (lower == upper && (c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? c ^ 0x20 : c;
    }
    // Simple mapping turns one code point into one code point, so the German sharp s stays
    // unchanged in upper case.
    return upper ? u_toupper(c) : u_tolower(c);
}

std::u16string SimpleCase(std::u16string_view text, bool upper)
{
    std::u16string out;
    out.reserve(text.size());
    ForEachCodePoint(text, [&](UChar32 c) { Append(out, SimpleCaseOf(c, upper)); });
    return out;
}

std::u16string LinguisticCase(std::u16string_view text, bool upper, const LocaleData& locale)
{
    std::string id = nls::IcuLocaleId(locale);
    // ICU writes locale IDs with underscores, so tr-TR becomes tr_TR. The language matters to the
    // result: Turkish upper-cases i to U+0130.
    for (char& c : id)
        if (c == '-') c = '_';
    return nls::IcuString(
        text.size(),
        [&](UChar* dst, int32_t capacity, UErrorCode* status)
        {
            auto* src = reinterpret_cast<const UChar*>(text.data());
            // Full case mapping can lengthen the text, as when sharp s becomes SS. If capacity is
            // too small, both calls return the length needed and set U_BUFFER_OVERFLOW_ERROR in
            // status.
            return upper ? u_strToUpper(dst, capacity, src, int32_t(text.size()), id.c_str(), status)
                         : u_strToLower(dst, capacity, src, int32_t(text.size()), id.c_str(), status);
        });
}

// Works strictly within length units and neither needs nor writes a terminator. A mapping that
// would take a different number of units is skipped, because the buffer cannot grow or shrink.
void CaseInPlace(char16_t* text, size_t length, bool upper)
{
    for (size_t i = 0; i < length;)
    {
        const size_t start = i;
        UChar32 c;
        U16_NEXT(text, i, length, c);
        const UChar32 mapped = SimpleCaseOf(c, upper);
        // Simple mappings keep the plane, so the mapped character fits where the original was.
        if (mapped != c && U16_LENGTH(mapped) == int(i - start))
        {
            // U16_APPEND_UNSAFE advances the index it is given, so it gets a copy and i stays at
            // the next unread character.
            size_t j = start;
            U16_APPEND_UNSAFE(text, j, mapped);
        }
    }
}

const UNormalizer2* Normalizer(NormForm form)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = nullptr;
    switch (form)
    {
    case NormForm::C:
        n = unorm2_getNFCInstance(&status);
        break;
    case NormForm::D:
        n = unorm2_getNFDInstance(&status);
        break;
    case NormForm::KC:
        n = unorm2_getNFKCInstance(&status);
        break;
    case NormForm::KD:
        n = unorm2_getNFKDInstance(&status);
        break;
    default:
        // An enum can hold a value outside its named forms, for example after a cast from an
        // integer; such a value is refused here.
        nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    }
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return n;
}

// The result may differ in length from the input: form D turns U+00E9 into two units.
std::u16string Normalize(const UNormalizer2* n, std::u16string_view text)
{
    return nls::IcuString(text.size(),
                          [&](UChar* dst, int32_t capacity, UErrorCode* status)
                          {
                              return unorm2_normalize(n, reinterpret_cast<const UChar*>(text.data()),
                                                      int32_t(text.size()), dst, capacity, status);
                          });
}

} // namespace

namespace nls
{

// Returns 1 for a wide form such as U+FF21, 2 for a narrow one such as U+FF76 and 0 for everything
// else. The range test spares ordinary characters the property lookup.
int WidthVariant(UChar32 c)
{
    if (c != 0x3000 && (c < 0xFF00 || c > 0xFFEF)) return 0;
    switch (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE))
    {
    case U_DT_WIDE:
        return 1;
    case U_DT_NARROW:
        return 2;
    default:
        return 0;
    }
}

// The two kana blocks run in parallel 0x60 apart, so U+30AB becomes U+304B; the iteration marks
// U+30FD and U+30FE follow the same offset. Katakana outside these ranges, such as the long vowel
// mark U+30FC and the half-width forms, stay unchanged.
std::u16string KatakanaToHiragana(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if ((c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE) c = char16_t(c - 0x60);
    return out;
}

// The reverse shift: U+304B becomes U+30AB, and U+3096 at the end of the range becomes U+30F6.
std::u16string HiraganaToKatakana(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if ((c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E) c = char16_t(c + 0x60);
    return out;
}

// Ordinary characters are widened too, so 'A' becomes U+FF21, while U+FF76 becomes the ordinary
// katakana U+30AB.
std::u16string ToFullWidth(std::u16string_view text)
{
    return Widen(text, Widths().toWide);
}

// Unlike ToFullWidth, this leaves ordinary characters alone: 'A' stays 'A', U+FF21 becomes 'A' and
// U+FF76 becomes U+30AB.
std::u16string FoldWidth(std::u16string_view text)
{
    return Widen(text, Widths().toPlain);
}

std::u16string ToHalfWidth(std::u16string_view text)
{
    const WidthTables& t = Widths();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) RaiseError(NLS_ERROR_INVALID_PARAMETER);
    std::u16string out;
    out.reserve(text.size());
    ForEachCodePoint(text,
                     [&](UChar32 c)
                     {
                         // The direct lookup comes first and settles characters with a single
                         // narrow counterpart, such as U+FF21 to 'A' or U+30AB to U+FF76.
                         if (auto it = t.toNarrow.find(c); it != t.toNarrow.end())
                         {
                             Append(out, it->second);
                             return;
                         }
                         // A combining voiced mark after a half-width katakana joins it as the half-width
                         // mark.
                         if ((c == 0x3099 || c == 0x309A) && !out.empty() && IsHalfWidthKana(out.back()))
                         {
                             Append(out, HalfWidthMark(c));
                             return;
                         }
                         // A voiced katakana splits into its half-width base and mark.
                         icu::UnicodeString parts;
                         // U+30AC is not in the table but decomposes to U+30AB U+3099 and goes out
                         // as U+FF76 U+FF9E, so the result can be longer than the input.
                         if (nfd->getDecomposition(c, parts) && parts.length() == 2 &&
                             (parts[1] == 0x3099 || parts[1] == 0x309A))
                             if (auto base = t.toNarrow.find(parts[0]); base != t.toNarrow.end())
                             {
                                 Append(out, base->second);
                                 Append(out, HalfWidthMark(parts[1]));
                                 return;
                             }
                         // Reached also by voiced hiragana: U+304C does split into U+304B and a
                         // mark, but U+304B has no narrow form, so the character is kept whole.
                         Append(out, c);
                     });
    return out;
}

} // namespace nls

std::u16string LCMapStringW(uint32_t lcid, uint32_t flags, std::u16string_view text)
{
    CheckMapFlags(flags);
    const LocaleData& locale = nls::RequireLocale(lcid);
    std::u16string out(text);
    if (const uint32_t caseFlags = TakeCaseFlags(flags))
    {
        // CheckMapFlags lets exactly one case direction through to this point, so the absence of
        // upper means lower.
        const bool upper = (caseFlags & LCMAP_UPPERCASE) != 0;
        out = (caseFlags & LCMAP_LINGUISTIC_CASING) ? LinguisticCase(out, upper, locale)
                                                    : SimpleCase(out, upper);
    }
    // Full width first so that half-width katakana can change kana type; half width last so that
    // hiragana made katakana can be narrowed.
    if (flags & LCMAP_FULLWIDTH) out = nls::ToFullWidth(out);
    if (flags & LCMAP_HIRAGANA) out = nls::KatakanaToHiragana(out);
    if (flags & LCMAP_KATAKANA) out = nls::HiraganaToKatakana(out);
    if (flags & LCMAP_HALFWIDTH) out = nls::ToHalfWidth(out);
    if (flags & NORM_IGNORENONSPACE) out = nls::DropAccents(out, nls::IsTurkic(locale));
    if (flags & NORM_IGNORESYMBOLS) out = nls::DropSymbols(out);
    // The swap has to come last, because its result is no longer readable as text: 'A' (0x0041)
    // becomes 0x4100, which any later step would take for another character.
    if (flags & LCMAP_BYTEREV)
        for (char16_t& c : out)
            c = char16_t((c >> 8) | (c << 8));
    return out;
}

std::string LCMapStringA(uint32_t lcid, uint32_t flags, std::string_view text)
{
    const uint32_t cp = nls::EightBitCodePage(nls::RequireLocale(lcid), flags);
    // EightBitCodePage receives this flag above, so it is cleared only now; left in place, it
    // would make CheckMapFlags reject the call.
    flags &= ~LOCALE_USE_CP_ACP;
    const std::u16string wide = AnsiToUnicode(text, cp);
    if (flags & LCMAP_SORTKEY)
    {
        // A sort key is a byte sequence, not text, so it is returned as it is and not converted to
        // the code page.
        std::vector<uint8_t> key = SortKey(lcid, flags & ~LCMAP_SORTKEY, wide);
        return std::string(key.begin(), key.end());
    }
    return UnicodeToAnsi(LCMapStringW(lcid, flags, wide), cp);
}

// Takes no locale and uses the simple mapping, so the result does not depend on language.
std::u16string CharLower(std::u16string_view text)
{
    return SimpleCase(text, false);
}

std::u16string CharUpper(std::u16string_view text)
{
    return SimpleCase(text, true);
}

// Null is ignored; otherwise the text must end in a zero unit, which sets the length.
void CharLowerW(char16_t* text)
{
    if (text) CaseInPlace(text, std::char_traits<char16_t>::length(text), false);
}

void CharUpperW(char16_t* text)
{
    if (text) CaseInPlace(text, std::char_traits<char16_t>::length(text), true);
}

// The length comes from the caller, so a zero unit inside the buffer does not stop the mapping.
void CharLowerBuffW(char16_t* text, size_t length)
{
    if (text) CaseInPlace(text, length, false);
}

void CharUpperBuffW(char16_t* text, size_t length)
{
    if (text) CaseInPlace(text, length, true);
}

std::u16string FoldStringW(uint32_t flags, std::u16string_view text)
{
    constexpr uint32_t known = MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS;
    // At least one known flag is required, and the composed and decomposed results exclude each
    // other.
    if ((flags & ~known) || !(flags & known) || ((flags & MAP_PRECOMPOSED) && (flags & MAP_COMPOSITE)))
        nls::RaiseError(NLS_ERROR_INVALID_FLAGS);
    std::u16string out(text);
    if (flags & MAP_FOLDDIGITS)
    {
        std::u16string folded;
        ForEachCodePoint(out,
                         [&](UChar32 c) {
                             // Only decimal digits are folded: U+0663 becomes '3', while the
                             // superscript U+00B2 has another category and stays.
                             Append(folded, u_charType(c) == U_DECIMAL_DIGIT_NUMBER
                                                ? UChar32(u'0' + u_charDigitValue(c))
                                                : c);
                         });
        out = std::move(folded);
    }
    if (flags & MAP_FOLDCZONE)
    {
        const icu::Normalizer2& nfkc = Nfkc();
        const icu::Normalizer2& nfc = Nfc();
        std::u16string folded;
        ForEachCodePoint(out,
                         [&](UChar32 c)
                         {
                             icu::UnicodeString mapping;
                             // Folding is limited to U+F900 to U+FFEF, so compatibility characters
                             // elsewhere, such as U+2460, are kept. Here mapping serves only to
                             // tell whether c decomposes at all.
                             if (c < 0xF900 || c > 0xFFEF || !nfkc.getDecomposition(c, mapping))
                             {
                                 Append(folded, c);
                                 return;
                             }
                             UErrorCode status = U_ZERO_ERROR;
                             // Normalizing recomposes what the full decomposition takes apart:
                             // U+FE81 decomposes to U+0627 U+0653 but comes out as the single
                             // letter U+0622.
                             icu::UnicodeString plain = nfkc.normalize(icu::UnicodeString(c), status);
                             // A mark that the folding frees (the half-width voiced marks) joins the
                             // character before.
                             if (plain.length() == 1 && u_getCombiningClass(plain[0]) != 0 && !folded.empty())
                                 if (UChar32 joined = nfc.composePair(folded.back(), plain[0]);
                                     joined >= 0 && joined <= 0xFFFF)
                                 {
                                     // For U+FF76 U+FF9E the first round appends U+30AB, the
                                     // second yields U+3099, and the last unit is replaced by
                                     // U+30AC. The limit of U+FFFF holds because only one unit is
                                     // overwritten.
                                     folded.back() = char16_t(joined);
                                     return;
                                 }
                             // One character may become several, as the ligature U+FB01 becomes
                             // "fi". A mark that found no partner is appended here in its
                             // combining form, whereas Widen makes it a spacing mark.
                             folded.append(reinterpret_cast<const char16_t*>(plain.getBuffer()),
                                           size_t(plain.length()));
                         });
        out = std::move(folded);
    }
    // Normalization follows the folding steps so that the characters they produce are normalized
    // too.
    if (flags & MAP_PRECOMPOSED) out = Normalize(Normalizer(NormForm::C), out);
    if (flags & MAP_COMPOSITE) out = Normalize(Normalizer(NormForm::D), out);
    return out;
}

std::u16string NormalizeString(NormForm form, std::u16string_view text)
{
    return Normalize(Normalizer(form), text);
}

// unorm2_isNormalized settles the cases a quick check would leave open, so the answer is definite.
// An ICU failure raises an error and is not reported as false.
bool IsNormalizedString(NormForm form, std::u16string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    UBool yes = unorm2_isNormalized(Normalizer(form), reinterpret_cast<const UChar*>(text.data()),
                                    int32_t(text.size()), &status);
    if (U_FAILURE(status)) nls::RaiseError(NLS_ERROR_INVALID_PARAMETER);
    return yes;
}

} // namespace qm
