#pragma once
// National-language support over ICU: the LCID table (ICU locale, default ANSI and OEM code pages,
// names), the default and per-thread locale, collation with the platform's compare flags and sort
// keys, case, kana and width mapping, folding and normalisation, the sort-version record, and the
// format settings of a locale.
//
// Failures (an unknown locale where one is needed, invalid flags, a bad length) raise EOSError whose
// ErrorCode is the platform's code (87 invalid parameter, 1004 invalid flags); compares never return
// a fourth value. Enumerations and validity checks answer false, 0 or an empty list instead.

#include "platform/Format.h"
#include "platform/Guid.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// Pseudo locale ids.
constexpr uint32_t LOCALE_NEUTRAL = 0;        // converted to the user default
constexpr uint32_t LOCALE_INVARIANT = 0x007F; // culture-independent, root collation
constexpr uint32_t LOCALE_USER_DEFAULT = 0x0400;
constexpr uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;

// Error codes carried by the EOSError this unit raises.
constexpr uint32_t NLS_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t NLS_ERROR_INVALID_FLAGS = 1004;

// ---------------------------------------------------------------------------------------------
// Locale table

// One locale the platform supports. The language and sort names combine into the display name
// "language sort" ("German (Germany) Phone Book (DIN)"); a locale with the default sort has SortName
// "Default".
struct LocaleData
{
    uint32_t Lcid;
    const char* Tag;        // BCP 47 name: "ja-JP"; empty for the invariant locale
    const char* Collation;  // ICU collation type ("phonebook", "stroke", ...), "root" or ""
    const char* SortSuffix; // suffix of the locale name for an alternate sort ("phoneb"), or ""
    uint16_t AnsiCodePage;  // 0 for locales that have Unicode text only
    uint16_t OemCodePage;   // 1 for locales that have Unicode text only
    const char16_t* LanguageName;
    const char16_t* SortName;
};

// The default locale: QM_DEFAULT_LCID (decimal, or hexadecimal after "$" or "0x") when it names a
// supported concrete locale, else 1041 (ja-JP). Read once.
uint32_t DefaultLcid();
// 0, 1024 and 2048 become the default locale; a language-only id (0x0009) becomes that language's
// default locale (0x0409); everything else is returned unchanged.
uint32_t ConvertDefaultLocale(uint32_t lcid);
// The table entry of a locale after ConvertDefaultLocale; nullptr for an unknown id. The invariant
// locale 127 has an entry.
const LocaleData* FindLocale(uint32_t lcid);

constexpr uint32_t LCID_INSTALLED = 1;
constexpr uint32_t LCID_SUPPORTED = 2;
constexpr uint32_t LCID_ALTERNATE_SORTS = 4;

// True for a supported locale (1024 and 2048 count as the default locale; 0 and unknown ids do not).
bool IsValidLocale(uint32_t lcid, uint32_t flags = LCID_SUPPORTED);
// Locales in ascending id order: LCID_INSTALLED or LCID_SUPPORTED give those with the default sort,
// LCID_ALTERNATE_SORTS those with an alternate sort; combine both for all. Other flags: empty.
std::vector<uint32_t> EnumSystemLocales(uint32_t flags);

// The calling thread's locale; the default locale until SetThreadLocale changes it.
uint32_t GetThreadLocale();
// False (and no change) for an unknown locale; 0, 1024 and 2048 set the default locale.
bool SetThreadLocale(uint32_t lcid);

// Locale information as text, the way the platform answers it.
constexpr uint32_t LOCALE_NOUSEROVERRIDE = 0x80000000u; // accepted and ignored: there are no user overrides
constexpr uint32_t LOCALE_SLANGUAGE = 0x0002;
constexpr uint32_t LOCALE_IDEFAULTCODEPAGE = 0x000B;     // OEM code page, decimal
constexpr uint32_t LOCALE_IDEFAULTANSICODEPAGE = 0x1004; // ANSI code page, decimal ("0": Unicode only)
constexpr uint32_t LOCALE_SSORTNAME = 0x1013;
constexpr uint32_t LOCALE_SISO639LANGNAME = 0x0059;
constexpr uint32_t LOCALE_SISO3166CTRYNAME = 0x005A;
constexpr uint32_t LOCALE_SNAME = 0x005C; // "de-DE", "de-DE_phoneb"

// False (value cleared) for an unknown locale or information type.
bool GetLocaleInfoW(uint32_t lcid, uint32_t lcType, std::u16string& value);
// The display name "language sort", or the language name alone for the default sort.
std::u16string LocaleDisplayName(const LocaleData& locale);

// ---------------------------------------------------------------------------------------------
// Collation

constexpr uint32_t NORM_IGNORECASE = 0x00000001;
constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
constexpr uint32_t SORT_STRINGSORT = 0x00001000;
constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;
constexpr uint32_t LOCALE_USE_CP_ACP = 0x40000000; // 8-bit forms: text in the system code page

constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// Locale comparison: -1, 0 or 1. Flags:
//   NORM_IGNORECASE      case folded away (Turkic folding for tr and az);
//   NORM_IGNORENONSPACE  combining marks the collation treats as accents are dropped (é = e, が = か);
//   NORM_IGNORESYMBOLS   punctuation, symbols, spaces and controls are dropped;
//   NORM_IGNOREKANATYPE  katakana folded to hiragana;
//   NORM_IGNOREWIDTH     full- and half-width forms folded to their ordinary forms;
//   SORT_STRINGSORT      hyphens and apostrophes sort as symbols. Without it (word sort) they are
//                        left out and only break ties, after everything else ("coop" < "co-op").
// Without the ignore flags case, accents, kana type and width all distinguish strings.
int CompareText(uint32_t lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);
// 8-bit texts in the locale's ANSI code page (the system code page with LOCALE_USE_CP_ACP or for a
// locale without one).
int CompareTextA(uint32_t lcid, uint32_t flags, std::string_view a, std::string_view b);

// The platform's forms: a negative length means zero-terminated; the result is CSTR_LESS_THAN,
// CSTR_EQUAL or CSTR_GREATER_THAN (CompareText + 2). Failures raise instead of answering 0.
int CompareStringW(uint32_t lcid, uint32_t flags, const char16_t* a, int lenA, const char16_t* b, int lenB);
int CompareStringA(uint32_t lcid, uint32_t flags, const char* a, int lenA, const char* b, int lenB);

// The sort key (LCMAP_SORTKEY) for the compare flags above, ending in one 0 byte that is its only
// zero byte: comparing two keys byte by byte gives CompareText's answer for the same locale and flags.
std::vector<uint8_t> SortKey(uint32_t lcid, uint32_t flags, std::u16string_view text);
// Byte-wise comparison of two sort keys: -1, 0 or 1.
int CompareSortKeys(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The comparison of the platform's string lists (for SetStringListCompare): the user default
// locale, ignoring case unless caseSensitive.
int LocaleStringListCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive);

// Code-unit order (a proper prefix is less); with ignoreCase both sides are upper-cased by the simple
// Unicode mapping first. -1, 0 or 1.
int CompareOrdinal(std::u16string_view a, std::u16string_view b, bool ignoreCase = false);

// ---------------------------------------------------------------------------------------------
// Mapping, folding, normalisation

constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
constexpr uint32_t LCMAP_SORTKEY = 0x00000400;
constexpr uint32_t LCMAP_BYTEREV = 0x00000800;
constexpr uint32_t LCMAP_HIRAGANA = 0x00100000;
constexpr uint32_t LCMAP_KATAKANA = 0x00200000;
constexpr uint32_t LCMAP_HALFWIDTH = 0x00400000;
constexpr uint32_t LCMAP_FULLWIDTH = 0x00800000;
constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;

// Locale mapping. Case mapping is the simple, locale-independent one unless LCMAP_LINGUISTIC_CASING
// asks for the locale's rules (Turkish dotted and dotless i, full mappings such as ß → SS). Kana
// and width: katakana ↔ hiragana, full ↔ half width (voiced marks split and joined).
// NORM_IGNORENONSPACE and NORM_IGNORESYMBOLS remove accents and symbols as a compare would ignore
// them. LCMAP_BYTEREV swaps the bytes of every code unit last. Refused with NLS_ERROR_INVALID_FLAGS:
// no mapping flag, lower with upper case, hiragana with katakana, half with full width, linguistic
// casing without a case flag, the other compare flags, LCMAP_SORTKEY (see SortKey), unknown bits.
std::u16string LCMapStringW(uint32_t lcid, uint32_t flags, std::u16string_view text);
// 8-bit form: the text is converted with the locale's ANSI code page (or the system one, see
// CompareTextA), mapped, and converted back; with LCMAP_SORTKEY the result is the key's bytes.
std::string LCMapStringA(uint32_t lcid, uint32_t flags, std::string_view text);

// Simple, locale-independent case mapping of every code point (CharLowerW / CharUpperW).
std::u16string CharLower(std::u16string_view text);
std::u16string CharUpper(std::u16string_view text);
// In place, on a zero-terminated string.
void CharLowerW(char16_t* text);
void CharUpperW(char16_t* text);
// In place, on length code units.
void CharLowerBuffW(char16_t* text, size_t length);
void CharUpperBuffW(char16_t* text, size_t length);

constexpr uint32_t MAP_FOLDCZONE = 0x0010;   // compatibility zone U+F900..U+FFEF to ordinary characters
constexpr uint32_t MAP_PRECOMPOSED = 0x0020; // NFC
constexpr uint32_t MAP_COMPOSITE = 0x0040;   // NFD
constexpr uint32_t MAP_FOLDDIGITS = 0x0080;  // every decimal digit to 0-9

// Refused with NLS_ERROR_INVALID_FLAGS: no flag, MAP_PRECOMPOSED with MAP_COMPOSITE, unknown bits.
std::u16string FoldStringW(uint32_t flags, std::u16string_view text);

enum class NormForm : int
{
    C = 1,
    D = 2,
    KC = 5,
    KD = 6
};

std::u16string NormalizeString(NormForm form, std::u16string_view text);
bool IsNormalizedString(NormForm form, std::u16string_view text);

// ---------------------------------------------------------------------------------------------
// Sort version

constexpr uint32_t COMPARE_STRING = 1;

// The platform's sort-version record: 32 bytes, or its 12-byte short form (the first three fields).
struct NlsVersionInfoEx
{
    uint32_t dwNLSVersionInfoSize = sizeof(NlsVersionInfoEx);
    uint32_t dwNLSVersion = 0;
    uint32_t dwDefinedVersion = 0;
    uint32_t dwEffectiveId = 0;
    TGUID guidCustomVersion;
};
static_assert(sizeof(NlsVersionInfoEx) == 32);
constexpr uint32_t NLS_VERSION_INFO_SHORT_SIZE = 12;

// Fills the record for the locale's collation. dwNLSVersion is the ICU collator version (it changes
// with the collation data), dwDefinedVersion carries the marker 0x514D ("QM") and the UCA version,
// the GUID the marker "QMICU" and both versions, so a record never equals one the platform's own sort
// tables would give. False for another function, a size other than 12 or 32, or an unknown locale.
bool GetNLSVersion(uint32_t function, uint32_t lcid, NlsVersionInfoEx* info);
// The record built from explicit versions (what GetNLSVersion uses).
NlsVersionInfoEx MakeNlsVersionInfo(const uint8_t collatorVersion[4], const uint8_t ucaVersion[4],
                                    uint32_t lcid);

// ---------------------------------------------------------------------------------------------
// Format settings

// The format settings of a locale from ICU's data, in the platform's letters (yyyy mm dd, h nn ss,
// AMPM; minutes directly after an hour are written mm, as the platform itself does). Short dates
// always have a four-digit year. 0, 1024 and 2048 give the default locale, 127 the invariant
// settings, an unknown id the default locale's settings.
FormatSettings LocaleFormatSettings(uint32_t lcid);

} // namespace qm
