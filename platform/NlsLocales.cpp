/*
 * Answers locale queries from one fixed table that ties each numeric id to its language tag,
 * collation, code pages and names. Most lookups run through FindLocale, which first lets
 * ConvertDefaultLocale replace default ids and bare languages and then searches the table. The
 * process default is read once from the environment, and each thread may override it with
 * SetThreadLocale. Pointers and references handed out lead into the constant table, so they stay
 * valid for the whole run and must not be freed.
 */
#include "platform/Nls.h"
#include "platform/NlsInternal.h"

#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace qm
{

namespace
{

// Marks a sort order that is not worth naming. LocaleDisplayName compares against its text, so a
// table entry with this sort name shows its language name alone.
constexpr const char16_t* kDefaultSort = u"Default";

// Every locale the engine knows, by id. The ANSI and OEM code pages are the platform's defaults for
// the locale (ICU has no such data); 0 and 1 mark locales whose text exists in Unicode only.
// Georgian has one ICU collation, so its traditional and modern sorts order alike.
const LocaleData kLocales[] = {
    {0x007F, "", "root", "", 1252, 437, u"Invariant Language (Invariant Country)", kDefaultSort},
    {0x0401, "ar-SA", "", "", 1256, 720, u"Arabic (Saudi Arabia)", kDefaultSort},
    {0x0402, "bg-BG", "", "", 1251, 866, u"Bulgarian", kDefaultSort},
    {0x0403, "ca-ES", "", "", 1252, 850, u"Catalan", kDefaultSort},
    {0x0404, "zh-TW", "stroke", "", 950, 950, u"Chinese (Taiwan)", u"Stroke Count"},
    {0x0405, "cs-CZ", "", "", 1250, 852, u"Czech", kDefaultSort},
    {0x0406, "da-DK", "", "", 1252, 850, u"Danish", kDefaultSort},
    {0x0407, "de-DE", "", "", 1252, 850, u"German (Germany)", u"Dictionary"},
    {0x0408, "el-GR", "", "", 1253, 737, u"Greek", kDefaultSort},
    {0x0409, "en-US", "", "", 1252, 437, u"English (United States)", kDefaultSort},
    {0x040A, "es-ES", "traditional", "tradnl", 1252, 850, u"Spanish (Traditional Sort)", u"Traditional"},
    {0x040B, "fi-FI", "", "", 1252, 850, u"Finnish", kDefaultSort},
    {0x040C, "fr-FR", "", "", 1252, 850, u"French (France)", kDefaultSort},
    {0x040D, "he-IL", "", "", 1255, 862, u"Hebrew", kDefaultSort},
    {0x040E, "hu-HU", "", "", 1250, 852, u"Hungarian", kDefaultSort},
    {0x040F, "is-IS", "", "", 1252, 850, u"Icelandic", kDefaultSort},
    {0x0410, "it-IT", "", "", 1252, 850, u"Italian (Italy)", kDefaultSort},
    {0x0411, "ja-JP", "", "", 932, 932, u"Japanese", u"XJIS"},
    {0x0412, "ko-KR", "", "", 949, 949, u"Korean", u"Dictionary"},
    {0x0413, "nl-NL", "", "", 1252, 850, u"Dutch (Netherlands)", kDefaultSort},
    {0x0414, "nb-NO", "", "", 1252, 850, u"Norwegian (Bokmal)", kDefaultSort},
    {0x0415, "pl-PL", "", "", 1250, 852, u"Polish", kDefaultSort},
    {0x0416, "pt-BR", "", "", 1252, 850, u"Portuguese (Brazil)", kDefaultSort},
    {0x0418, "ro-RO", "", "", 1250, 852, u"Romanian", kDefaultSort},
    {0x0419, "ru-RU", "", "", 1251, 866, u"Russian", kDefaultSort},
    {0x041A, "hr-HR", "", "", 1250, 852, u"Croatian", kDefaultSort},
    {0x041B, "sk-SK", "", "", 1250, 852, u"Slovak", kDefaultSort},
    {0x041C, "sq-AL", "", "", 1250, 852, u"Albanian", kDefaultSort},
    {0x041D, "sv-SE", "", "", 1252, 850, u"Swedish", kDefaultSort},
    {0x041E, "th-TH", "", "", 874, 874, u"Thai", kDefaultSort},
    {0x041F, "tr-TR", "", "", 1254, 857, u"Turkish", kDefaultSort},
    {0x0420, "ur-PK", "", "", 1256, 720, u"Urdu", kDefaultSort},
    {0x0421, "id-ID", "", "", 1252, 850, u"Indonesian", kDefaultSort},
    {0x0422, "uk-UA", "", "", 1251, 866, u"Ukrainian", kDefaultSort},
    {0x0423, "be-BY", "", "", 1251, 866, u"Belarusian", kDefaultSort},
    {0x0424, "sl-SI", "", "", 1250, 852, u"Slovenian", kDefaultSort},
    {0x0425, "et-EE", "", "", 1257, 775, u"Estonian", kDefaultSort},
    {0x0426, "lv-LV", "", "", 1257, 775, u"Latvian", kDefaultSort},
    {0x0427, "lt-LT", "", "", 1257, 775, u"Lithuanian", kDefaultSort},
    {0x0428, "tg-Cyrl-TJ", "", "", 1251, 866, u"Tajik", kDefaultSort},
    {0x0429, "fa-IR", "", "", 1256, 720, u"Farsi", kDefaultSort},
    {0x042A, "vi-VN", "", "", 1258, 1258, u"Vietnamese", kDefaultSort},
    {0x042B, "hy-AM", "", "", 0, 1, u"Armenian", kDefaultSort},
    {0x042C, "az-Latn-AZ", "", "", 1254, 857, u"Azeri (Latin)", kDefaultSort},
    {0x042D, "eu-ES", "", "", 1252, 850, u"Basque", kDefaultSort},
    {0x042F, "mk-MK", "", "", 1251, 866, u"FYRO Macedonian", kDefaultSort},
    {0x0434, "xh-ZA", "", "", 1252, 850, u"isiXhosa", kDefaultSort},
    {0x0435, "zu-ZA", "", "", 1252, 850, u"isiZulu", kDefaultSort},
    {0x0436, "af-ZA", "", "", 1252, 850, u"Afrikaans", kDefaultSort},
    {0x0437, "ka-GE", "", "", 0, 1, u"Georgian", u"Traditional"},
    {0x0438, "fo-FO", "", "", 1252, 850, u"Faroese", kDefaultSort},
    {0x0439, "hi-IN", "", "", 0, 1, u"Hindi", kDefaultSort},
    {0x043A, "mt-MT", "", "", 0, 1, u"Maltese", kDefaultSort},
    {0x043E, "ms-MY", "", "", 1252, 850, u"Malay (Malaysia)", kDefaultSort},
    {0x043F, "kk-KZ", "", "", 1251, 866, u"Kazakh", kDefaultSort},
    {0x0440, "ky-KG", "", "", 1251, 866, u"Kyrgyz (Cyrillic)", kDefaultSort},
    {0x0441, "sw-KE", "", "", 1252, 437, u"Swahili", kDefaultSort},
    {0x0442, "tk-TM", "", "", 1250, 852, u"Turkmen", kDefaultSort},
    {0x0443, "uz-Latn-UZ", "", "", 1254, 857, u"Uzbek (Latin)", kDefaultSort},
    {0x0444, "tt-RU", "", "", 1251, 866, u"Tatar", kDefaultSort},
    {0x0445, "bn-IN", "", "", 0, 1, u"Bengali (India)", kDefaultSort},
    {0x0446, "pa-IN", "", "", 0, 1, u"Punjabi", kDefaultSort},
    {0x0447, "gu-IN", "", "", 0, 1, u"Gujarati", kDefaultSort},
    {0x0448, "or-IN", "", "", 0, 1, u"Odia", kDefaultSort},
    {0x0449, "ta-IN", "", "", 0, 1, u"Tamil", kDefaultSort},
    {0x044A, "te-IN", "", "", 0, 1, u"Telugu", kDefaultSort},
    {0x044B, "kn-IN", "", "", 0, 1, u"Kannada", kDefaultSort},
    {0x044C, "ml-IN", "", "", 0, 1, u"Malayalam", kDefaultSort},
    {0x044E, "mr-IN", "", "", 0, 1, u"Marathi", kDefaultSort},
    {0x044F, "sa-IN", "", "", 0, 1, u"Sanskrit", kDefaultSort},
    {0x0450, "mn-MN", "", "", 1251, 866, u"Mongolian (Cyrillic)", kDefaultSort},
    {0x0452, "cy-GB", "", "", 1252, 850, u"Welsh", kDefaultSort},
    {0x0453, "km-KH", "", "", 0, 1, u"Khmer", kDefaultSort},
    {0x0454, "lo-LA", "", "", 0, 1, u"Lao", kDefaultSort},
    {0x0456, "gl-ES", "", "", 1252, 850, u"Galician", kDefaultSort},
    {0x0457, "kok-IN", "", "", 0, 1, u"Konkani", kDefaultSort},
    {0x045A, "syr-SY", "", "", 0, 1, u"Syriac", kDefaultSort},
    {0x045E, "am-ET", "", "", 0, 1, u"Amharic", kDefaultSort},
    {0x0461, "ne-NP", "", "", 0, 1, u"Nepali", kDefaultSort},
    {0x0462, "fy-NL", "", "", 1252, 850, u"Frisian", kDefaultSort},
    {0x0463, "ps-AF", "", "", 0, 1, u"Pashto", kDefaultSort},
    {0x0464, "fil-PH", "", "", 1252, 437, u"Filipino", kDefaultSort},
    {0x0465, "dv-MV", "", "", 0, 1, u"Divehi", kDefaultSort},
    {0x046D, "ba-RU", "", "", 1251, 866, u"Bashkir", kDefaultSort},
    {0x046E, "lb-LU", "", "", 1252, 850, u"Luxembourgish", kDefaultSort},
    {0x0481, "mi-NZ", "", "", 0, 1, u"Maori", kDefaultSort},
    {0x048C, "prs-AF", "", "", 1256, 720, u"Dari", kDefaultSort},
    {0x0491, "gd-GB", "", "", 1252, 850, u"Scottish Gaelic", kDefaultSort},
    {0x0801, "ar-IQ", "", "", 1256, 720, u"Arabic (Iraq)", kDefaultSort},
    {0x0804, "zh-CN", "pinyin", "", 936, 936, u"Chinese (PRC)", u"Pronunciation"},
    {0x0807, "de-CH", "", "", 1252, 850, u"German (Switzerland)", kDefaultSort},
    {0x0809, "en-GB", "", "", 1252, 850, u"English (United Kingdom)", kDefaultSort},
    {0x080A, "es-MX", "", "", 1252, 850, u"Spanish (Mexico)", kDefaultSort},
    {0x080C, "fr-BE", "", "", 1252, 850, u"French (Belgium)", kDefaultSort},
    {0x0810, "it-CH", "", "", 1252, 850, u"Italian (Switzerland)", kDefaultSort},
    {0x0813, "nl-BE", "", "", 1252, 850, u"Dutch (Belgium)", kDefaultSort},
    {0x0814, "nn-NO", "", "", 1252, 850, u"Norwegian (Nynorsk)", kDefaultSort},
    {0x0816, "pt-PT", "", "", 1252, 850, u"Portuguese (Portugal)", kDefaultSort},
    {0x081A, "sr-Latn-CS", "", "", 1250, 852, u"Serbian (Latin)", kDefaultSort},
    {0x081D, "sv-FI", "", "", 1252, 850, u"Swedish (Finland)", kDefaultSort},
    {0x082C, "az-Cyrl-AZ", "", "", 1251, 866, u"Azeri (Cyrillic)", kDefaultSort},
    {0x083C, "ga-IE", "", "", 1252, 850, u"Irish", kDefaultSort},
    {0x083E, "ms-BN", "", "", 1252, 850, u"Malay (Brunei Darussalam)", kDefaultSort},
    {0x0843, "uz-Cyrl-UZ", "", "", 1251, 866, u"Uzbek (Cyrillic)", kDefaultSort},
    {0x0C01, "ar-EG", "", "", 1256, 720, u"Arabic (Egypt)", kDefaultSort},
    {0x0C04, "zh-HK", "stroke", "", 950, 950, u"Chinese (Hong Kong S.A.R.)", u"Stroke Count"},
    {0x0C07, "de-AT", "", "", 1252, 850, u"German (Austria)", kDefaultSort},
    {0x0C09, "en-AU", "", "", 1252, 850, u"English (Australia)", kDefaultSort},
    {0x0C0A, "es-ES", "", "", 1252, 850, u"Spanish (International Sort)", u"International"},
    {0x0C0C, "fr-CA", "", "", 1252, 850, u"French (Canada)", kDefaultSort},
    {0x0C1A, "sr-Cyrl-CS", "", "", 1251, 855, u"Serbian (Cyrillic)", kDefaultSort},
    {0x1001, "ar-LY", "", "", 1256, 720, u"Arabic (Libya)", kDefaultSort},
    {0x1004, "zh-SG", "pinyin", "", 936, 936, u"Chinese (Singapore)", u"Pronunciation"},
    {0x1007, "de-LU", "", "", 1252, 850, u"German (Luxembourg)", kDefaultSort},
    {0x1009, "en-CA", "", "", 1252, 850, u"English (Canada)", kDefaultSort},
    {0x100A, "es-GT", "", "", 1252, 850, u"Spanish (Guatemala)", kDefaultSort},
    {0x100C, "fr-CH", "", "", 1252, 850, u"French (Switzerland)", kDefaultSort},
    {0x101A, "hr-BA", "", "", 1250, 852, u"Croatian (Bosnia and Herzegovina)", kDefaultSort},
    {0x1401, "ar-DZ", "", "", 1256, 720, u"Arabic (Algeria)", kDefaultSort},
    {0x1404, "zh-MO", "pinyin", "", 950, 950, u"Chinese (Macau S.A.R.)", u"Pronunciation"},
    {0x1407, "de-LI", "", "", 1252, 850, u"German (Liechtenstein)", kDefaultSort},
    {0x1409, "en-NZ", "", "", 1252, 850, u"English (New Zealand)", kDefaultSort},
    {0x140A, "es-CR", "", "", 1252, 850, u"Spanish (Costa Rica)", kDefaultSort},
    {0x140C, "fr-LU", "", "", 1252, 850, u"French (Luxembourg)", kDefaultSort},
    {0x141A, "bs-Latn-BA", "", "", 1250, 852, u"Bosnian (Latin)", kDefaultSort},
    {0x1801, "ar-MA", "", "", 1256, 720, u"Arabic (Morocco)", kDefaultSort},
    {0x1809, "en-IE", "", "", 1252, 850, u"English (Ireland)", kDefaultSort},
    {0x180A, "es-PA", "", "", 1252, 850, u"Spanish (Panama)", kDefaultSort},
    {0x180C, "fr-MC", "", "", 1252, 850, u"French (Monaco)", kDefaultSort},
    {0x1C01, "ar-TN", "", "", 1256, 720, u"Arabic (Tunisia)", kDefaultSort},
    {0x1C09, "en-ZA", "", "", 1252, 437, u"English (South Africa)", kDefaultSort},
    {0x1C0A, "es-DO", "", "", 1252, 850, u"Spanish (Dominican Republic)", kDefaultSort},
    {0x2001, "ar-OM", "", "", 1256, 720, u"Arabic (Oman)", kDefaultSort},
    {0x2009, "en-JM", "", "", 1252, 850, u"English (Jamaica)", kDefaultSort},
    {0x200A, "es-VE", "", "", 1252, 850, u"Spanish (Venezuela)", kDefaultSort},
    {0x201A, "bs-Cyrl-BA", "", "", 1251, 855, u"Bosnian (Cyrillic)", kDefaultSort},
    {0x2401, "ar-YE", "", "", 1256, 720, u"Arabic (Yemen)", kDefaultSort},
    {0x2409, "en-029", "", "", 1252, 850, u"English (Caribbean)", kDefaultSort},
    {0x240A, "es-CO", "", "", 1252, 850, u"Spanish (Colombia)", kDefaultSort},
    {0x241A, "sr-Latn-RS", "", "", 1250, 852, u"Serbian (Latin, Serbia)", kDefaultSort},
    {0x2801, "ar-SY", "", "", 1256, 720, u"Arabic (Syria)", kDefaultSort},
    {0x2809, "en-BZ", "", "", 1252, 850, u"English (Belize)", kDefaultSort},
    {0x280A, "es-PE", "", "", 1252, 850, u"Spanish (Peru)", kDefaultSort},
    {0x281A, "sr-Cyrl-RS", "", "", 1251, 855, u"Serbian (Cyrillic, Serbia)", kDefaultSort},
    {0x2C01, "ar-JO", "", "", 1256, 720, u"Arabic (Jordan)", kDefaultSort},
    {0x2C09, "en-TT", "", "", 1252, 850, u"English (Trinidad)", kDefaultSort},
    {0x2C0A, "es-AR", "", "", 1252, 850, u"Spanish (Argentina)", kDefaultSort},
    {0x3001, "ar-LB", "", "", 1256, 720, u"Arabic (Lebanon)", kDefaultSort},
    {0x3009, "en-ZW", "", "", 1252, 437, u"English (Zimbabwe)", kDefaultSort},
    {0x300A, "es-EC", "", "", 1252, 850, u"Spanish (Ecuador)", kDefaultSort},
    {0x3401, "ar-KW", "", "", 1256, 720, u"Arabic (Kuwait)", kDefaultSort},
    {0x3409, "en-PH", "", "", 1252, 437, u"English (Philippines)", kDefaultSort},
    {0x340A, "es-CL", "", "", 1252, 850, u"Spanish (Chile)", kDefaultSort},
    {0x3801, "ar-AE", "", "", 1256, 720, u"Arabic (U.A.E.)", kDefaultSort},
    {0x380A, "es-UY", "", "", 1252, 850, u"Spanish (Uruguay)", kDefaultSort},
    {0x3C01, "ar-BH", "", "", 1256, 720, u"Arabic (Bahrain)", kDefaultSort},
    {0x3C0A, "es-PY", "", "", 1252, 850, u"Spanish (Paraguay)", kDefaultSort},
    {0x4001, "ar-QA", "", "", 1256, 720, u"Arabic (Qatar)", kDefaultSort},
    {0x4009, "en-IN", "", "", 1252, 437, u"English (India)", kDefaultSort},
    {0x400A, "es-BO", "", "", 1252, 850, u"Spanish (Bolivia)", kDefaultSort},
    {0x4409, "en-MY", "", "", 1252, 437, u"English (Malaysia)", kDefaultSort},
    {0x440A, "es-SV", "", "", 1252, 850, u"Spanish (El Salvador)", kDefaultSort},
    {0x4809, "en-SG", "", "", 1252, 437, u"English (Singapore)", kDefaultSort},
    {0x480A, "es-HN", "", "", 1252, 850, u"Spanish (Honduras)", kDefaultSort},
    {0x4C0A, "es-NI", "", "", 1252, 850, u"Spanish (Nicaragua)", kDefaultSort},
    {0x500A, "es-PR", "", "", 1252, 850, u"Spanish (Puerto Rico)", kDefaultSort},
    {0x540A, "es-US", "", "", 1252, 850, u"Spanish (United States)", kDefaultSort},
    {0x10407, "de-DE", "phonebook", "phoneb", 1252, 850, u"German (Germany)", u"Phone Book (DIN)"},
    {0x1040E, "hu-HU", "root", "technl", 1250, 852, u"Hungarian", u"Technical"},
    {0x10437, "ka-GE", "", "modern", 0, 1, u"Georgian", u"Modern"},
    {0x20804, "zh-CN", "stroke", "stroke", 936, 936, u"Chinese (PRC)", u"Stroke Count"},
    {0x21004, "zh-SG", "stroke", "stroke", 936, 936, u"Chinese (Singapore)", u"Stroke Count"},
    {0x21404, "zh-MO", "stroke", "stroke", 950, 950, u"Chinese (Macau S.A.R.)", u"Stroke Count"},
    {0x30404, "zh-TW", "zhuyin", "pronun", 950, 950, u"Chinese (Taiwan)", u"Bopomofo"},
};

// Binary search by exact id, with no conversion of default or bare language ids. It relies on
// kLocales being in ascending order of Lcid: an entry added out of order could make itself or its
// neighbours impossible to find. Alternate sorts have a nonzero upper half, such as 0x10407, and
// therefore come after all the plain ids.
const LocaleData* Lookup(uint32_t lcid)
{
    auto it = std::lower_bound(std::begin(kLocales), std::end(kLocales), lcid,
                               [](const LocaleData& e, uint32_t id) { return e.Lcid < id; });
    // lower_bound stops at the first id that is not smaller, which may be a different locale or
    // the end of the table, so the match still has to be checked.
    return it != std::end(kLocales) && it->Lcid == lcid ? &*it : nullptr;
}

// The invariant entry is in the table but cannot serve as a default or as the result of completing
// a bare language, so it is ruled out here.
bool IsConcreteLocale(uint32_t lcid)
{
    return lcid != LOCALE_INVARIANT && Lookup(lcid) != nullptr;
}

// Each thread has its own value. Zero can mean "not set" because SetThreadLocale stores only ids
// taken from the table, and none of those is zero.
thread_local uint32_t tThreadLocale = 0; // 0: not set, the default locale

} // namespace

namespace nls
{

// Accepts a decimal number, or hexadecimal after "$" or "0x": "1033", "$409" and "0x0409" all name
// 0x0409. The result is always a concrete locale in the table, and LocaleFormatSettings and
// FindLocale build on that when they fall back to the default.
uint32_t DefaultLcidFromText(const char* text)
{
    constexpr uint32_t kFallback = 0x0411;
    // An unset variable and an empty one are treated alike.
    if (!text || !*text) return kFallback;
    int base = 10;
    if (text[0] == '$')
    {
        base = 16;
        ++text;
    }
    else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text += 2;
    }
    // strtoul would itself skip a leading space and accept a sign, turning "-1" into a huge
    // number, so these are turned away first. This also catches a prefix with no digits after it.
    if (!*text || *text == '-' || *text == '+' || *text == ' ') return kFallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, base);
    // Text left after the digits, a value beyond 32 bits and an id that is not in the table all
    // lead to the fallback. The range test comes before the cast, since a 64-bit value cut to 32
    // bits could otherwise match a real id.
    if (*end != 0 || value > 0xFFFFFFFFul || !IsConcreteLocale(uint32_t(value))) return kFallback;
    return uint32_t(value);
}

// Turns an error code into an EOSError with a matching message and carries the code along. It does
// not return, so callers such as RequireLocale can use their result straight after the check.
[[noreturn]] void RaiseError(uint32_t code)
{
    switch (code)
    {
    case NLS_ERROR_INVALID_FLAGS:
        throw EOSError(u"Invalid flags.", code);
    case NLS_ERROR_INVALID_PARAMETER:
        throw EOSError(u"The parameter is incorrect.", code);
    default:
        throw EOSError(u"The operation failed.", code);
    }
}

// Remembers the last id and its entry per thread, so repeated calls with the same id skip both
// conversion and search and need no lock. The id is kept as it was passed in: a default id may be
// remembered too, because DefaultLcid does not change once it has been read.
const LocaleData& RequireLocale(uint32_t lcid)
{
    // The table and the default locale are fixed for the process: compares keep asking for the same.
    thread_local uint32_t lastLcid = 0;
    thread_local const LocaleData* last = nullptr;
    // The pointer is tested first, because lastLcid starts at 0, which a caller may also pass
    // before anything has been remembered.
    if (last && lastLcid == lcid) return *last;
    const LocaleData* locale = FindLocale(lcid);
    // Raised before the two variables are updated, so a failed lookup leaves the remembered entry
    // intact.
    if (!locale) RaiseError(NLS_ERROR_INVALID_PARAMETER);
    lastLcid = lcid;
    last = locale;
    return *locale;
}

// The invariant entry has an empty tag and becomes "und", the standard tag for an undetermined
// language, which ICU maps to its root locale.
std::string IcuLocaleId(const LocaleData& locale)
{
    return *locale.Tag ? std::string(locale.Tag) : std::string("und");
}

// Builds the id in ICU's keyword form, not as a language tag: 0x10407 gives
// "de_DE@collation=phonebook", and 0x0409, which has no collation of its own, gives "en_US".
std::string IcuCollationId(const LocaleData& locale)
{
    // "root" asks for the root order whatever the language, so the tag is left out altogether. The
    // Hungarian technical sort 0x1040E takes this path as well as the invariant entry.
    if (std::strcmp(locale.Collation, "root") == 0) return "und";
    std::string id = IcuLocaleId(locale);
    // The "@collation=" keyword belongs to ICU's underscore style of locale id, so the hyphens of
    // the tag are replaced to match it.
    for (char& c : id)
        if (c == '-') c = '_';
    if (*locale.Collation) id += std::string("@collation=") + locale.Collation;
    return id;
}

// Hindi, for example, has ANSI code page 0 in the table, so its 8-bit text uses the system code
// page even without the flag.
uint32_t EightBitCodePage(const LocaleData& locale, uint32_t flags)
{
    if ((flags & LOCALE_USE_CP_ACP) || locale.AnsiCodePage == 0) return SystemAnsiCodePage();
    return locale.AnsiCodePage;
}

// Compares the language part including its hyphen, so "az-Latn-AZ" and "az-Cyrl-AZ" both count,
// while a longer language code that merely starts with the same two letters would not.
bool IsTurkic(const LocaleData& locale)
{
    return std::strncmp(locale.Tag, "tr-", 3) == 0 || std::strncmp(locale.Tag, "az-", 3) == 0;
}

} // namespace nls

// The variable is read on the first call and the answer is kept for the life of the process; later
// changes to the environment have no effect. Initialisation of the local static is thread-safe.
uint32_t DefaultLcid()
{
    static const uint32_t lcid = nls::DefaultLcidFromText(std::getenv("QM_DEFAULT_LCID"));
    return lcid;
}

// Resolves ids that stand for another locale and returns other ids unchanged, including unknown
// ones, so a result is not proof that the locale exists. FindLocale does the table check
// afterwards.
uint32_t ConvertDefaultLocale(uint32_t lcid)
{
    if (lcid == LOCALE_NEUTRAL || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT)
        return DefaultLcid();
    // A language without a sublanguage: that language's default locale.
    if (lcid < 0x400 && lcid != LOCALE_INVARIANT)
    {
        // Has to come before the general rule, which would turn 0x0004 into 0x0404, the Taiwan
        // locale.
        if (lcid == 0x0004) // Chinese: the PRC locale
            return 0x0804;
        // The usual default of a language is its entry with 0x400 added: 0x0009 becomes 0x0409.
        if (IsConcreteLocale(lcid | 0x400)) return lcid | 0x400;
        // For a language with no such entry the first one in table order is taken, which is the
        // lowest id: 0x003C has no 0x043C and becomes 0x083C. Alternate sorts are passed over
        // because their upper half is not zero.
        for (const LocaleData& e : kLocales)
            if ((e.Lcid & 0x3FF) == lcid && (e.Lcid >> 16) == 0) return e.Lcid;
    }
    return lcid;
}

// Accepts default ids and bare languages as well as full ids, and returns null when the resolved
// id is not in the table. The caller does not own the entry.
const LocaleData* FindLocale(uint32_t lcid)
{
    return Lookup(ConvertDefaultLocale(lcid));
}

// Stricter than FindLocale: a bare language such as 0x0009 is not valid here, because the table is
// searched without conversion. At least one of the two flags must be given, and either one leads
// to the same test.
bool IsValidLocale(uint32_t lcid, uint32_t flags)
{
    if ((flags & (LCID_INSTALLED | LCID_SUPPORTED)) == 0 || lcid == LOCALE_NEUTRAL) return false;
    // These two stand for the default locale, which is always in the table, but they have no
    // entries of their own for the search to find.
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) return true;
    return Lookup(lcid) != nullptr;
}

// Ids come out in table order, so they ascend. Plain locales and alternate sorts are chosen by
// separate flags: LCID_ALTERNATE_SORTS alone lists just the alternates, and with none of the three
// flags the list is empty.
std::vector<uint32_t> EnumSystemLocales(uint32_t flags)
{
    const bool base = (flags & (LCID_INSTALLED | LCID_SUPPORTED)) != 0;
    const bool alternates = (flags & LCID_ALTERNATE_SORTS) != 0;
    std::vector<uint32_t> out;
    for (const LocaleData& e : kLocales)
    {
        if (e.Lcid == LOCALE_INVARIANT) continue;
        // A nonzero upper half marks an alternate sort, such as 0x20804, the stroke order beside
        // 0x0804.
        if ((e.Lcid >> 16) != 0 ? alternates : base) out.push_back(e.Lcid);
    }
    return out;
}

// A thread that has not set a locale follows the process default.
uint32_t GetThreadLocale()
{
    return tThreadLocale ? tThreadLocale : DefaultLcid();
}

// Stores the resolved id and not the argument, so 0x0009 is kept as 0x0409 and passing a default
// id fixes the default locale's own id. An unknown id returns false and leaves the thread's
// earlier choice as it was.
bool SetThreadLocale(uint32_t lcid)
{
    const LocaleData* locale = FindLocale(lcid);
    if (!locale) return false;
    tThreadLocale = locale->Lcid;
    return true;
}

std::u16string LocaleDisplayName(const LocaleData& locale)
{
    std::u16string name = locale.LanguageName;
    // Views are compared so that the test is on the text and not on the pointers. 0x0407 gives
    // "German (Germany) Dictionary", while 0x0408 gives just "Greek".
    if (std::u16string_view(locale.SortName) != kDefaultSort) name += u" " + std::u16string(locale.SortName);
    return name;
}

// Fills value with one property of the locale, always as text, and returns false for an unknown
// locale or a property it does not handle. The id is resolved as in FindLocale, so default ids and
// bare languages work too.
bool GetLocaleInfoW(uint32_t lcid, uint32_t lcType, std::u16string& value)
{
    // Cleared up front, so on failure the caller gets an empty string and not an earlier answer.
    value.clear();
    const LocaleData* locale = FindLocale(lcid);
    if (!locale) return false;
    const std::string_view tag = locale->Tag;
    // The override flag is masked out before the choice: the values come straight from the table,
    // so it makes no difference to the result.
    switch (lcType & ~LOCALE_NOUSEROVERRIDE)
    {
    case LOCALE_SLANGUAGE:
        value = locale->LanguageName;
        return true;
    case LOCALE_SSORTNAME:
        value = locale->SortName;
        return true;
    case LOCALE_IDEFAULTANSICODEPAGE:
        // Code pages are given as decimal text, so a locale with Unicode text only yields "0" here
        // and "1" for the OEM page below.
        value = Utf8ToUtf16(std::to_string(locale->AnsiCodePage));
        return true;
    case LOCALE_IDEFAULTCODEPAGE:
        value = Utf8ToUtf16(std::to_string(locale->OemCodePage));
        return true;
    case LOCALE_SISO639LANGNAME:
        // The part before the first hyphen: "az-Latn-AZ" gives "az". The invariant entry has no
        // tag, so "iv" is supplied.
        value = tag.empty() ? u"iv" : Utf8ToUtf16(tag.substr(0, tag.find('-')));
        return true;
    case LOCALE_SISO3166CTRYNAME:
        // Searches from the end to step over a script part: "az-Latn-AZ" gives "AZ", and "en-029"
        // gives the numeric region "029".
        value = tag.empty() ? u"IV" : Utf8ToUtf16(tag.substr(tag.rfind('-') + 1));
        return true;
    case LOCALE_SNAME:
        value = Utf8ToUtf16(tag);
        // Alternate sorts share a tag with their plain locale, and the suffix keeps the names
        // apart: 0x10407 gives "de-DE_phoneb" and 0x0407 gives "de-DE". The invariant locale's
        // name is the empty string, still with a result of true.
        if (*locale->SortSuffix) value += u"_" + Utf8ToUtf16(locale->SortSuffix);
        return true;
    default:
        return false;
    }
}

} // namespace qm
