/*
 * Translates between numeric ids and display names for locales and code pages, and answers related
 * questions about default code pages, format settings and sort versions. Two name-sorted lists are
 * built on first use from what the platform enumerates, with each id carried in the object pointer
 * attached to its name. Name lookups search the sorted order, while id lookups compare the
 * attached pointers. The default code page is remembered per thread, and format settings are kept
 * in a process-wide map behind a mutex.
 */
#include "foundation/qmllLocales.h"

#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace qm
{

namespace
{

// Display names that replace the platform's for these ids.
const TqmLocaleName kBuiltInLocaleNames[] = {
    {0x0436, u"Afrikaans"},
    {0x041C, u"Albanian"},
    {0x1401, u"Arabic (Algeria)"},
    {0x3C01, u"Arabic (Bahrain)"},
    {0x0C01, u"Arabic (Egypt)"},
    {0x0801, u"Arabic (Iraq)"},
    {0x2C01, u"Arabic (Jordan)"},
    {0x3401, u"Arabic (Kuwait)"},
    {0x3001, u"Arabic (Lebanon)"},
    {0x1001, u"Arabic (Libya)"},
    {0x1801, u"Arabic (Morocco)"},
    {0x2001, u"Arabic (Oman)"},
    {0x4001, u"Arabic (Qatar)"},
    {0x0401, u"Arabic (Saudi Arabia)"},
    {0x2801, u"Arabic (Syria)"},
    {0x1C01, u"Arabic (Tunisia)"},
    {0x3801, u"Arabic (U.A.E.)"},
    {0x2401, u"Arabic (Yemen)"},
    {0x042B, u"Armenian"},
    {0x082C, u"Azeri (Cyrillic)"},
    {0x042C, u"Azeri (Latin)"},
    {0x042D, u"Basque"},
    {0x0423, u"Belarusian"},
    {0x0402, u"Bulgarian"},
    {0x0403, u"Catalan"},
    {0x0C04, u"Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, u"Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, u"Chinese (Macau S.A.R.) Stroke Count"},
    {0x0804, u"Chinese (PRC) Pronunciation"},
    {0x20804, u"Chinese (PRC) Stroke Count"},
    {0x1004, u"Chinese (Singapore) Pronunciation"},
    {0x21004, u"Chinese (Singapore) Stroke Count"},
    {0x30404, u"Chinese (Taiwan) Bopomofo"},
    {0x0404, u"Chinese (Taiwan) Stroke Count"},
    {0x041A, u"Croatian"},
    {0x0405, u"Czech"},
    {0x0406, u"Danish"},
    {0x0465, u"Divehi"},
    {0x0813, u"Dutch (Belgium)"},
    {0x0413, u"Dutch (Netherlands)"},
    {0x0C09, u"English (Australia)"},
    {0x2809, u"English (Belize)"},
    {0x1009, u"English (Canada)"},
    {0x2409, u"English (Caribbean)"},
    {0x1809, u"English (Ireland)"},
    {0x2009, u"English (Jamaica)"},
    {0x1409, u"English (New Zealand)"},
    {0x3409, u"English (Philippines)"},
    {0x1C09, u"English (South Africa)"},
    {0x2C09, u"English (Trinidad)"},
    {0x0809, u"English (United Kingdom)"},
    {0x0409, u"English (United States)"},
    {0x3009, u"English (Zimbabwe)"},
    {0x0425, u"Estonian"},
    {0x0438, u"Faroese"},
    {0x0429, u"Farsi"},
    {0x040B, u"Finnish"},
    {0x080C, u"French (Belgium)"},
    {0x0C0C, u"French (Canada)"},
    {0x040C, u"French (France)"},
    {0x140C, u"French (Luxembourg)"},
    {0x180C, u"French (Monaco)"},
    {0x100C, u"French (Switzerland)"},
    {0x042F, u"FYRO Macedonian"},
    {0x0456, u"Galician"},
    {0x10437, u"Georgian Modern"},
    {0x0437, u"Georgian Traditional"},
    {0x0C07, u"German (Austria)"},
    {0x0407, u"German (Germany) Dictionary"},
    {0x10407, u"German (Germany) Phone Book (DIN)"},
    {0x1407, u"German (Liechtenstein)"},
    {0x1007, u"German (Luxembourg)"},
    {0x0807, u"German (Switzerland)"},
    {0x0408, u"Greek"},
    {0x0447, u"Gujarati"},
    {0x040D, u"Hebrew"},
    {0x0439, u"Hindi"},
    {0x040E, u"Hungarian"},
    {0x1040E, u"Hungarian Technical"},
    {0x040F, u"Icelandic"},
    {0x0421, u"Indonesian"},
    {0x0410, u"Italian (Italy)"},
    {0x0810, u"Italian (Switzerland)"},
    {0x0411, u"Japanese XJIS"},
    {0x044B, u"Kannada"},
    {0x043F, u"Kazakh"},
    {0x0457, u"Konkani"},
    {0x0412, u"Korean Dictionary"},
    {0x0440, u"Kyrgyz (Cyrillic)"},
    {0x0426, u"Latvian"},
    {0x0427, u"Lithuanian"},
    {0x083E, u"Malay (Brunei Darussalam)"},
    {0x043E, u"Malay (Malaysia)"},
    {0x044E, u"Marathi"},
    {0x0450, u"Mongolian (Cyrillic)"},
    {0x0414, u"Norwegian (Bokmal)"},
    {0x0814, u"Norwegian (Nynorsk)"},
    {0x0415, u"Polish"},
    {0x0416, u"Portuguese (Brazil)"},
    {0x0816, u"Portuguese (Portugal)"},
    {0x0446, u"Punjabi"},
    {0x0418, u"Romanian"},
    {0x0419, u"Russian"},
    {0x044F, u"Sanskrit"},
    {0x0C1A, u"Serbian (Cyrillic)"},
    {0x081A, u"Serbian (Latin)"},
    {0x041B, u"Slovak"},
    {0x0424, u"Slovenian"},
    {0x2C0A, u"Spanish (Argentina)"},
    {0x400A, u"Spanish (Bolivia)"},
    {0x340A, u"Spanish (Chile)"},
    {0x240A, u"Spanish (Colombia)"},
    {0x140A, u"Spanish (Costa Rica)"},
    {0x1C0A, u"Spanish (Dominican Republic)"},
    {0x300A, u"Spanish (Ecuador)"},
    {0x440A, u"Spanish (El Salvador)"},
    {0x100A, u"Spanish (Guatemala)"},
    {0x480A, u"Spanish (Honduras)"},
    {0x0C0A, u"Spanish (International Sort) International"},
    {0x080A, u"Spanish (Mexico)"},
    {0x4C0A, u"Spanish (Nicaragua)"},
    {0x180A, u"Spanish (Panama)"},
    {0x3C0A, u"Spanish (Paraguay)"},
    {0x280A, u"Spanish (Peru)"},
    {0x500A, u"Spanish (Puerto Rico)"},
    {0x040A, u"Spanish (Traditional Sort) Traditional"},
    {0x380A, u"Spanish (Uruguay)"},
    {0x200A, u"Spanish (Venezuela)"},
    {0x0441, u"Swahili"},
    {0x041D, u"Swedish"},
    {0x081D, u"Swedish (Finland)"},
    {0x045A, u"Syriac"},
    {0x0449, u"Tamil"},
    {0x0444, u"Tatar"},
    {0x044A, u"Telugu"},
    {0x041E, u"Thai"},
    {0x041F, u"Turkish"},
    {0x0422, u"Ukrainian"},
    {0x0420, u"Urdu"},
    {0x0843, u"Uzbek (Cyrillic)"},
    {0x0443, u"Uzbek (Latin)"},
    {0x042A, u"Vietnamese"},
};
// A row lost or added by accident stops the build; a deliberate change to the table has to change
// this number too.
static_assert(std::size(kBuiltInLocaleNames) == 142);

// Sorted, case-insensitive, duplicates ignored. The order is fixed here rather than taken from the
// process-wide string-list comparison, so that lookups stay valid whatever is installed later.
class TqmNameList final : public TStringList
{
  public:
    // Two ids with the same display name end up as one entry, so only one of them can be found by
    // id afterwards.
    TqmNameList()
    {
        SetDuplicates(dupIgnore);
        SetSorted(true);
    }

    // Insertion and Find both depend on this order. It also decides what a duplicate is: names
    // that differ only in case collapse into one entry.
    int CompareStrings(std::u16string_view a, std::u16string_view b) const override
    {
        return LocaleStringListCompare(a, b, false);
    }
};

// The pointer is only a carrier for the number, for example 932 becomes address 0x3A4. It must
// never be dereferenced or freed. Going through uintptr_t widens the id to pointer size before the
// cast.
void* IDObject(uint32_t aID)
{
    return reinterpret_cast<void*>(uintptr_t(aID));
}

// Covers the space and all control characters below it, including tab and NUL, but not wider
// blanks such as U+00A0 or U+3000.
bool IsBlank(char16_t c)
{
    return c <= u' ';
}

std::u16string Trim(std::u16string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    // The bound b keeps an all-blank string from running backwards past its start: the first loop
    // has already moved b to e, so the result is empty.
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return std::u16string(s.substr(b, e - b));
}

// Compares the full id including its sort part, so 0x0407 and 0x10407 find different names.
// Answers nullptr for an id outside the table, which makes the caller ask the platform.
const char16_t* BuiltInName(uint32_t aLocaleID)
{
    for (const TqmLocaleName& e : kBuiltInLocaleNames)
        if (e.LocaleID == aLocaleID) return e.Name;
    return nullptr;
}

// "language sort"; a sort named "Default" (in any case) counts as none.
std::u16string PlatformDisplayName(uint32_t aLocaleID)
{
    std::u16string language, sort;
    GetLocaleInfoW(aLocaleID, LOCALE_SLANGUAGE, language);
    GetLocaleInfoW(aLocaleID, LOCALE_SSORTNAME, sort);
    if (CompareOrdinal(sort, u"Default", true) == 0) sort.clear();
    if (sort.empty()) return Trim(language);
    // Trimming the joined text also drops the joining space when the language came back empty.
    return Trim(language + u" " + sort);
}

TqmNameList* BuildLocaleList()
{
    auto* list = new TqmNameList;
    // Ids with a sort part, such as 0x10407, are enumerated only when alternate sorts are
    // requested. The plain enumeration below is the fallback when the combined request yields
    // nothing.
    std::vector<uint32_t> ids = EnumSystemLocales(LCID_SUPPORTED | LCID_ALTERNATE_SORTS);
    if (ids.empty()) ids = EnumSystemLocales(LCID_SUPPORTED);
    for (uint32_t id : ids)
    {
        const char16_t* builtIn = BuiltInName(id);
        // The table name wins over the platform's, so a table entry matters only for an id that
        // was enumerated.
        list->AddObject(builtIn ? std::u16string(builtIn) : PlatformDisplayName(id), IDObject(id));
    }
    return list;
}

// The description between the first "(" and the next ")" of "932  (ANSI/OEM - Japanese Shift-JIS)";
// the rest after "(" without ")", the whole name without "(".
std::u16string CodePageDisplayName(const std::u16string& aPlatformName)
{
    // In the example above "(" is at 5 and ")" at 35, so 29 characters from position 6 are kept.
    // The search for ")" starts behind "(", and nested brackets end at the first ")": "(a (b) c)"
    // gives "a (b".
    const size_t open = aPlatformName.find(u'(');
    if (open == std::u16string::npos) return aPlatformName;
    const size_t close = aPlatformName.find(u')', open + 1);
    if (close == std::u16string::npos) return aPlatformName.substr(open + 1);
    return aPlatformName.substr(open + 1, close - open - 1);
}

TqmNameList* BuildCodePageList()
{
    auto* list = new TqmNameList;
    for (uint32_t cp : EnumSystemCodePages(CP_SUPPORTED))
    {
        CPInfoEx info;
        // A code page whose details cannot be read stays out of the list and therefore counts as
        // unknown.
        if (!GetCPInfoEx(cp, info)) continue;
        // The number is normally cut from the name, so code pages with equal descriptions share
        // one entry.
        list->AddObject(CodePageDisplayName(info.CodePageName), IDObject(cp));
    }
    return list;
}

// Needs a list sorted by its own comparison, because Find relies on that order. The index is used
// only after a match; otherwise the answer is -1.
int32_t IDFromName(const TStringList& aList, std::u16string_view aName)
{
    int index = 0;
    if (!aList.Find(aName, index)) return -1;
    return int32_t(qmListedID(aList, index));
}

// The list is ordered by name, so the id is looked up through the attached pointer instead. A
// missing id gives qmUnknownName rather than an empty result.
std::u16string NameFromID(const TStringList& aList, uint32_t aID)
{
    const int index = aList.IndexOfObject(IDObject(aID));
    return index < 0 ? std::u16string(qmUnknownName) : aList.Get(index);
}

} // namespace

// The lists and the cache are never freed: pointers into them stay valid while other units shut down.

const TStringList& qmLocaleList()
{
    // The first caller builds the list and concurrent callers wait for it. The content then stays
    // fixed for the life of the process.
    static const TqmNameList* list = BuildLocaleList();
    return *list;
}

// Case does not matter: "swedish (FINLAND)" gives 0x081D if the platform enumerates that locale.
// Answers -1 for a name not in the list.
int32_t qmLocaleFromName(std::u16string_view aName)
{
    return IDFromName(qmLocaleList(), aName);
}

std::u16string qmLocaleName(uint32_t aLocaleID)
{
    return NameFromID(qmLocaleList(), aLocaleID);
}

// Known means present in the built list; a row in the built-in table alone is not enough.
bool qmIsKnownLocale(uint32_t aLocaleID)
{
    return qmLocaleList().IndexOfObject(IDObject(aLocaleID)) >= 0;
}

const TStringList& qmCodePageList()
{
    static const TqmNameList* list = BuildCodePageList();
    return *list;
}

// Expects the description, not the number: "ANSI/OEM - Japanese Shift-JIS" rather than "932".
int32_t qmCodePageFromName(std::u16string_view aName)
{
    return IDFromName(qmCodePageList(), aName);
}

std::u16string qmCodePageName(uint32_t aCodePage)
{
    return NameFromID(qmCodePageList(), aCodePage);
}

bool qmIsKnownCodePage(uint32_t aCodePage)
{
    return qmCodePageList().IndexOfObject(IDObject(aCodePage)) >= 0;
}

// A view of the static table, independent of what the platform supports and available without
// building the locale list.
std::span<const TqmLocaleName> qmBuiltInLocaleNames()
{
    return kBuiltInLocaleNames;
}

// Answers -1 when the platform gives no usable number. The result is reused until the thread's
// locale changes.
int32_t qmThreadLocaleCodePage()
{
    // The thread locale is never 0, so 0 marks an empty cache.
    thread_local uint32_t tLocale = 0;
    thread_local int32_t tCodePage = -1;
    const uint32_t locale = GetThreadLocale();
    if (locale == tLocale) return tCodePage;
    int32_t codePage = -1;
    std::u16string text;
    // At most six digits are accepted, so the value cannot exceed 999999 and the arithmetic below
    // cannot overflow.
    if (GetLocaleInfoW(locale, LOCALE_IDEFAULTANSICODEPAGE, text) && !text.empty() && text.size() <= 6)
    {
        codePage = 0;
        for (char16_t c : text)
        {
            if (c < u'0' || c > u'9')
            {
                codePage = -1;
                break;
            }
            // "1252" grows as 1, 12, 125, 1252. Any other character discards the partial value and
            // leaves -1.
            codePage = codePage * 10 + (c - u'0');
        }
    }
    // A failure is remembered as well, so -1 is not queried again while the locale stays the same.
    tLocale = locale;
    tCodePage = codePage;
    return codePage;
}

// The returned pointer stays valid because map nodes do not move on insertion and no entry is
// erased or replaced. The settings are therefore a snapshot from the first request for that
// locale.
const FormatSettings* qmLocaleFormatSettings(uint32_t aLocaleID)
{
    static std::mutex* padlock = new std::mutex;
    static auto* cache = new std::map<uint32_t, FormatSettings>;
    std::lock_guard<std::mutex> lock(*padlock);
    auto it = cache->find(aLocaleID);
    // Loading happens under the lock, so each locale is loaded once; the loader must not call back
    // into this function, as the mutex is not recursive.
    if (it == cache->end()) it = cache->emplace(aLocaleID, LocaleFormatSettings(aLocaleID)).first;
    return &it->second;
}

const FormatSettings& qmInvariantFormatSettings()
{
    return InvariantFormatSettings();
}

void qmGetNLSVersion(uint32_t aLocaleID, NlsVersionInfoEx& aVersion)
{
    aVersion = NlsVersionInfoEx();
    aVersion.dwEffectiveId = aLocaleID;
    if (!GetNLSVersion(COMPARE_STRING, aLocaleID, &aVersion))
    {
        // The size field tells the platform how much of the structure it may fill, so the second
        // attempt asks for the shorter layout after the full one was refused.
        aVersion.dwNLSVersionInfoSize = NLS_VERSION_INFO_SHORT_SIZE;
        GetNLSVersion(COMPARE_STRING, aLocaleID, &aVersion);
    }
    // Runs after the queries because they may write the effective id. An id missing from the
    // locale list is reported as 0.
    if (!qmIsKnownLocale(aVersion.dwEffectiveId)) aVersion.dwEffectiveId = 0;
}

} // namespace qm
