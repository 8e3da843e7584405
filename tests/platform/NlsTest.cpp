/*
 * Pins the behaviour of the locale layer: the locale table, the thread locale, collation, text
 * mapping, sort versions and format settings. Many tests run a table of cases through one loop,
 * compare text as UTF-8 through U8 and read expected errors through ErrorCodeOf. CheckCompares
 * ties the ways of comparing together, holding CompareText, CompareStringW and the sort keys to
 * one result. The thread locale and the string-list comparer outlive a single call, so the tests
 * that change them put them back. QM_DEFAULT_LCID may select a default other than 1041, and the
 * checks that depend on the default allow for it.
 */
#include "platform/Nls.h"
#include "platform/NlsInternal.h"

#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"
#include "platform/WideStrings.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <set>
#include <thread>

using namespace qm;

namespace
{

std::string U8(std::u16string_view s)
{
    return Utf16ToUtf8(s);
}

// Runs f and returns the code of the EOSError it raised, or 0 when it returned normally. Since the
// expected codes are errors, a call that fails to raise shows up as a mismatch with 0. An
// exception of another type passes through and fails the test.
uint32_t ErrorCodeOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const EOSError& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

// The locales every engine installation lists under these names.
struct BuiltIn
{
    // The low 16 bits name the language and region, the bits above them the sort: 0x20804 is sort
    // 2 of 0x0804.
    uint32_t lcid;
    // The display name expected from LocaleDisplayName: the language name, followed by the sort
    // name unless that is Default. Japanese with the sort XJIS gives "Japanese XJIS", while
    // Russian stays "Russian".
    const char16_t* name;
};

// Rows run in the order of the names, not of the ids, so the test looks each one up instead of
// comparing sequences. Adding or removing a row also means changing the count of 142 asserted
// below.
const BuiltIn kBuiltIn[] = {
    {0x436, u"Afrikaans"},
    {0x41C, u"Albanian"},
    {0x1401, u"Arabic (Algeria)"},
    {0x3C01, u"Arabic (Bahrain)"},
    {0xC01, u"Arabic (Egypt)"},
    {0x801, u"Arabic (Iraq)"},
    {0x2C01, u"Arabic (Jordan)"},
    {0x3401, u"Arabic (Kuwait)"},
    {0x3001, u"Arabic (Lebanon)"},
    {0x1001, u"Arabic (Libya)"},
    {0x1801, u"Arabic (Morocco)"},
    {0x2001, u"Arabic (Oman)"},
    {0x4001, u"Arabic (Qatar)"},
    {0x401, u"Arabic (Saudi Arabia)"},
    {0x2801, u"Arabic (Syria)"},
    {0x1C01, u"Arabic (Tunisia)"},
    {0x3801, u"Arabic (U.A.E.)"},
    {0x2401, u"Arabic (Yemen)"},
    {0x42B, u"Armenian"},
    {0x82C, u"Azeri (Cyrillic)"},
    {0x42C, u"Azeri (Latin)"},
    {0x42D, u"Basque"},
    {0x423, u"Belarusian"},
    {0x402, u"Bulgarian"},
    {0x403, u"Catalan"},
    {0xC04, u"Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, u"Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, u"Chinese (Macau S.A.R.) Stroke Count"},
    {0x804, u"Chinese (PRC) Pronunciation"},
    {0x20804, u"Chinese (PRC) Stroke Count"},
    {0x1004, u"Chinese (Singapore) Pronunciation"},
    {0x21004, u"Chinese (Singapore) Stroke Count"},
    {0x30404, u"Chinese (Taiwan) Bopomofo"},
    {0x404, u"Chinese (Taiwan) Stroke Count"},
    {0x41A, u"Croatian"},
    {0x405, u"Czech"},
    {0x406, u"Danish"},
    {0x465, u"Divehi"},
    {0x813, u"Dutch (Belgium)"},
    {0x413, u"Dutch (Netherlands)"},
    {0xC09, u"English (Australia)"},
    {0x2809, u"English (Belize)"},
    {0x1009, u"English (Canada)"},
    {0x2409, u"English (Caribbean)"},
    {0x1809, u"English (Ireland)"},
    {0x2009, u"English (Jamaica)"},
    {0x1409, u"English (New Zealand)"},
    {0x3409, u"English (Philippines)"},
    {0x1C09, u"English (South Africa)"},
    {0x2C09, u"English (Trinidad)"},
    {0x809, u"English (United Kingdom)"},
    {0x409, u"English (United States)"},
    {0x3009, u"English (Zimbabwe)"},
    {0x425, u"Estonian"},
    {0x438, u"Faroese"},
    {0x429, u"Farsi"},
    {0x40B, u"Finnish"},
    {0x80C, u"French (Belgium)"},
    {0xC0C, u"French (Canada)"},
    {0x40C, u"French (France)"},
    {0x140C, u"French (Luxembourg)"},
    {0x180C, u"French (Monaco)"},
    {0x100C, u"French (Switzerland)"},
    {0x42F, u"FYRO Macedonian"},
    {0x456, u"Galician"},
    {0x10437, u"Georgian Modern"},
    {0x437, u"Georgian Traditional"},
    {0xC07, u"German (Austria)"},
    {0x407, u"German (Germany) Dictionary"},
    {0x10407, u"German (Germany) Phone Book (DIN)"},
    {0x1407, u"German (Liechtenstein)"},
    {0x1007, u"German (Luxembourg)"},
    {0x807, u"German (Switzerland)"},
    {0x408, u"Greek"},
    {0x447, u"Gujarati"},
    {0x40D, u"Hebrew"},
    {0x439, u"Hindi"},
    {0x40E, u"Hungarian"},
    {0x1040E, u"Hungarian Technical"},
    {0x40F, u"Icelandic"},
    {0x421, u"Indonesian"},
    {0x410, u"Italian (Italy)"},
    {0x810, u"Italian (Switzerland)"},
    {0x411, u"Japanese XJIS"},
    {0x44B, u"Kannada"},
    {0x43F, u"Kazakh"},
    {0x457, u"Konkani"},
    {0x412, u"Korean Dictionary"},
    {0x440, u"Kyrgyz (Cyrillic)"},
    {0x426, u"Latvian"},
    {0x427, u"Lithuanian"},
    {0x83E, u"Malay (Brunei Darussalam)"},
    {0x43E, u"Malay (Malaysia)"},
    {0x44E, u"Marathi"},
    {0x450, u"Mongolian (Cyrillic)"},
    {0x414, u"Norwegian (Bokmal)"},
    {0x814, u"Norwegian (Nynorsk)"},
    {0x415, u"Polish"},
    {0x416, u"Portuguese (Brazil)"},
    {0x816, u"Portuguese (Portugal)"},
    {0x446, u"Punjabi"},
    {0x418, u"Romanian"},
    {0x419, u"Russian"},
    {0x44F, u"Sanskrit"},
    {0xC1A, u"Serbian (Cyrillic)"},
    {0x81A, u"Serbian (Latin)"},
    {0x41B, u"Slovak"},
    {0x424, u"Slovenian"},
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
    {0xC0A, u"Spanish (International Sort) International"},
    {0x80A, u"Spanish (Mexico)"},
    {0x4C0A, u"Spanish (Nicaragua)"},
    {0x180A, u"Spanish (Panama)"},
    {0x3C0A, u"Spanish (Paraguay)"},
    {0x280A, u"Spanish (Peru)"},
    {0x500A, u"Spanish (Puerto Rico)"},
    {0x40A, u"Spanish (Traditional Sort) Traditional"},
    {0x380A, u"Spanish (Uruguay)"},
    {0x200A, u"Spanish (Venezuela)"},
    {0x441, u"Swahili"},
    {0x41D, u"Swedish"},
    {0x81D, u"Swedish (Finland)"},
    {0x45A, u"Syriac"},
    {0x449, u"Tamil"},
    {0x444, u"Tatar"},
    {0x44A, u"Telugu"},
    {0x41E, u"Thai"},
    {0x41F, u"Turkish"},
    {0x422, u"Ukrainian"},
    {0x420, u"Urdu"},
    {0x843, u"Uzbek (Cyrillic)"},
    {0x443, u"Uzbek (Latin)"},
    {0x42A, u"Vietnamese"},

};

} // namespace

// ---------------------------------------------------------------------------------------------
// Locale table

TEST(NlsLocales, EveryBuiltInLocaleIsSupportedUnderItsDisplayName)
{
    // Guards the table itself: a row dropped by accident would otherwise just make the loop below
    // check less.
    ASSERT_EQ(std::size(kBuiltIn), 142u);
    const std::vector<uint32_t> base = EnumSystemLocales(LCID_SUPPORTED);
    // The alternate sorts have to be merged in by id and not appended, because the binary_search
    // below needs one ascending list.
    const std::vector<uint32_t> all = EnumSystemLocales(LCID_SUPPORTED | LCID_ALTERNATE_SORTS);
    for (const BuiltIn& b : kBuiltIn)
    {
        const LocaleData* locale = FindLocale(b.lcid);
        ASSERT_NE(locale, nullptr) << std::hex << b.lcid;
        EXPECT_EQ(locale->Lcid, b.lcid);
        EXPECT_EQ(U8(LocaleDisplayName(*locale)), U8(b.name)) << std::hex << b.lcid;
        EXPECT_TRUE(IsValidLocale(b.lcid, LCID_SUPPORTED));
        EXPECT_TRUE(std::binary_search(all.begin(), all.end(), b.lcid)) << std::hex << b.lcid;
    }
    // Display names are unique (the engine's locale list drops duplicates), ignoring case.
    std::set<std::string> names;
    for (uint32_t lcid : all)
    {
        // Lower-casing first makes two names that differ only in case collide in the set. The
        // result of FindLocale is dereferenced without a check, so each id the enumeration returns
        // must be in the table.
        std::string name = U8(CharLower(LocaleDisplayName(*FindLocale(lcid))));
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // Seven of the 142 rows are alternate sorts, which the base list leaves out, so the built-in
    // rows account for 135 entries of it.
    EXPECT_GT(base.size(), 142u - 7u); // common locales beyond the built-in ones
}

TEST(NlsLocales, TableRoundTrips)
{
    struct Case
    {
        uint32_t lcid;
        const char* sname;
        // An ansi value of 0 marks a locale without an ANSI code page, as for Hindi and Georgian
        // below; their oem value is 1.
        uint16_t ansi, oem;
        const char16_t* language;
        const char16_t* sort;
        const char* iso639;
        const char* iso3166;
    };
    // An alternate sort repeats the code pages, language and ISO codes of its base locale. 2052
    // and 0x20804 differ only in the sort name and in the suffix of the locale name.
    const Case cases[] = {
        {1041, "ja-JP", 932, 932, u"Japanese", u"XJIS", "ja", "JP"},
        {1033, "en-US", 1252, 437, u"English (United States)", u"Default", "en", "US"},
        {1049, "ru-RU", 1251, 866, u"Russian", u"Default", "ru", "RU"},
        {2052, "zh-CN", 936, 936, u"Chinese (PRC)", u"Pronunciation", "zh", "CN"},
        {0x20804, "zh-CN_stroke", 936, 936, u"Chinese (PRC)", u"Stroke Count", "zh", "CN"},
        {1028, "zh-TW", 950, 950, u"Chinese (Taiwan)", u"Stroke Count", "zh", "TW"},
        {0x30404, "zh-TW_pronun", 950, 950, u"Chinese (Taiwan)", u"Bopomofo", "zh", "TW"},
        {1042, "ko-KR", 949, 949, u"Korean", u"Dictionary", "ko", "KR"},
        {0x10407, "de-DE_phoneb", 1252, 850, u"German (Germany)", u"Phone Book (DIN)", "de", "DE"},
        {0x040A, "es-ES_tradnl", 1252, 850, u"Spanish (Traditional Sort)", u"Traditional", "es", "ES"},
        {0x1040E, "hu-HU_technl", 1250, 852, u"Hungarian", u"Technical", "hu", "HU"},
        {0x10437, "ka-GE_modern", 0, 1, u"Georgian", u"Modern", "ka", "GE"},
        {0x0439, "hi-IN", 0, 1, u"Hindi", u"Default", "hi", "IN"},
        {0x041F, "tr-TR", 1254, 857, u"Turkish", u"Default", "tr", "TR"},
        {0x0C1A, "sr-Cyrl-CS", 1251, 855, u"Serbian (Cyrillic)", u"Default", "sr", "CS"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sname);
        const LocaleData* locale = FindLocale(c.lcid);
        ASSERT_NE(locale, nullptr);
        EXPECT_EQ(locale->AnsiCodePage, c.ansi);
        EXPECT_EQ(locale->OemCodePage, c.oem);
        std::u16string v;
        // LOCALE_NOUSEROVERRIDE is a modifier on the information type and must not turn it into an
        // unknown one. Numeric values come back as decimal text, hence the to_string below.
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_NOUSEROVERRIDE, v));
        EXPECT_EQ(U8(v), std::to_string(c.ansi));
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_IDEFAULTCODEPAGE, v));
        EXPECT_EQ(U8(v), std::to_string(c.oem));
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_SLANGUAGE, v));
        EXPECT_EQ(U8(v), U8(c.language));
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_SSORTNAME, v));
        EXPECT_EQ(U8(v), U8(c.sort));
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_SNAME, v));
        EXPECT_EQ(U8(v), c.sname);
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_SISO639LANGNAME, v));
        EXPECT_EQ(U8(v), c.iso639);
        ASSERT_TRUE(GetLocaleInfoW(c.lcid, LOCALE_SISO3166CTRYNAME, v));
        EXPECT_EQ(U8(v), c.iso3166);
    }
}

TEST(NlsLocales, EveryLocaleHasWorkingIcuData)
{
    for (uint32_t lcid : EnumSystemLocales(LCID_SUPPORTED | LCID_ALTERNATE_SORTS))
    {
        SCOPED_TRACE(lcid);
        // The letter a sorts before b in all the listed locales, so this mainly proves that a
        // collator can be opened and used for each id.
        EXPECT_EQ(CompareText(lcid, 0, u"a", u"b"), -1);
        const LocaleData* locale = FindLocale(lcid);
        // 0 means that the locale has no ANSI code page, so there is nothing to validate.
        if (locale->AnsiCodePage)
        {
            EXPECT_TRUE(IsValidCodePage(locale->AnsiCodePage));
        }
        FormatSettings fs = LocaleFormatSettings(lcid);
        EXPECT_FALSE(fs.ShortDateFormat.empty());
        // Index 11 is December; a filled last entry shows that the month names were read to the
        // end of the array.
        EXPECT_FALSE(fs.LongMonthNames[11].empty());
    }
}

TEST(NlsLocales, DefaultAndPseudoLocales)
{
    const uint32_t def = DefaultLcid();
    // Without the environment variable the default is fixed at 1041. With it, the cases below
    // still hold, because they compare against def and not against a number.
    if (!std::getenv("QM_DEFAULT_LCID"))
    {
        EXPECT_EQ(def, 1041u);
    }
    struct Case
    {
        uint32_t in, out;
    };
    // Zero and the two default ids resolve to the default locale. A bare language id gets the
    // sublanguage bits of its main region: 0x0009 becomes 0x0409, but 0x0004 becomes 0x0804.
    // Complete ids and unknown ones come back unchanged, so a successful conversion does not prove
    // that a locale exists.
    const Case cases[] = {{0, def},           {LOCALE_USER_DEFAULT, def}, {LOCALE_SYSTEM_DEFAULT, def},
                          {0x0009, 0x0409},   {0x0011, 0x0411},           {0x0004, 0x0804},
                          {0x0007, 0x0407},   {LOCALE_INVARIANT, 0x007F}, {0x0409, 0x0409},
                          {0x10407, 0x10407}, {0x9999, 0x9999},           {0x03FF, 0x03FF}};
    for (const Case& c : cases)
        EXPECT_EQ(ConvertDefaultLocale(c.in), c.out) << std::hex << c.in;

    // Zero is accepted as the default by the conversion above and by the compares, yet it does not
    // count as a valid locale id.
    EXPECT_FALSE(IsValidLocale(0));
    EXPECT_TRUE(IsValidLocale(LOCALE_USER_DEFAULT));
    EXPECT_TRUE(IsValidLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_TRUE(IsValidLocale(LOCALE_INVARIANT));
    EXPECT_FALSE(IsValidLocale(0x0009)); // a neutral language is no locale of its own
    // With no flag there is no set of locales to look in, so even 1041 is refused.
    EXPECT_FALSE(IsValidLocale(1041, 0));
    std::u16string v;
    ASSERT_TRUE(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SNAME, v));
    EXPECT_EQ(U8(v), FindLocale(def)->Tag);
    ASSERT_TRUE(GetLocaleInfoW(LOCALE_INVARIANT, LOCALE_IDEFAULTANSICODEPAGE, v));
    EXPECT_EQ(U8(v), "1252");
}

TEST(NlsLocales, DefaultLocaleFromEnvironmentText)
{
    struct Case
    {
        const char* text;
        uint32_t lcid;
    };
    // Decimal text, and hex after $ or 0x in either case, are read. Text that is missing,
    // malformed, negative, too large or names no locale falls back to 1041. So do 0, 1024 (0x400)
    // and 2048 (0x800), which themselves stand for the default and could not define it, and the
    // invariant locale 127 (0x7F).
    const Case cases[] = {{"1033", 1033},  {"$409", 0x409}, {"0x10407", 0x10407}, {"0X804", 0x804},
                          {nullptr, 1041}, {"", 1041},      {"9999", 1041},       {"abc", 1041},
                          {"1033x", 1041}, {"2048", 1041},  {"1024", 1041},       {"0", 1041},
                          {"127", 1041},   {"-1033", 1041}, {"$", 1041},          {"99999999999", 1041}};
    for (const Case& c : cases)
        EXPECT_EQ(nls::DefaultLcidFromText(c.text), c.lcid) << (c.text ? c.text : "(null)");
}

TEST(NlsLocales, UnknownIdsAreRefusedOrReportedAsWindowsDoes)
{
    // 0x20413 is Dutch with a sort that Dutch does not have. It must not be found, which shows
    // that the lookup takes the sort bits into account and does not fall back to 0x0413.
    for (uint32_t lcid : {0x9999u, 0x0413u | 0x20000u, 0x7FFFFFFFu, 0x0C00u})
    {
        SCOPED_TRACE(lcid);
        EXPECT_EQ(FindLocale(lcid), nullptr);
        EXPECT_FALSE(IsValidLocale(lcid));
        // Filled beforehand to prove that a failed query empties the output and does not leave an
        // earlier answer in it.
        std::u16string v = u"stale";
        EXPECT_FALSE(GetLocaleInfoW(lcid, LOCALE_SLANGUAGE, v));
        EXPECT_TRUE(v.empty());
        NlsVersionInfoEx info;
        EXPECT_FALSE(GetNLSVersion(COMPARE_STRING, lcid, &info));
        EXPECT_FALSE(SetThreadLocale(lcid));
        // The queries above report an unknown locale by returning false, while comparing, building
        // keys and mapping raise. A text result or an order leaves no value free to signal
        // failure.
        EXPECT_EQ(ErrorCodeOf([&] { CompareText(lcid, 0, u"a", u"b"); }), NLS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ErrorCodeOf([&] { SortKey(lcid, 0, u"a"); }), NLS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ErrorCodeOf([&] { LCMapStringW(lcid, LCMAP_UPPERCASE, u"a"); }),
                  NLS_ERROR_INVALID_PARAMETER);
    }
    std::u16string v;
    EXPECT_FALSE(GetLocaleInfoW(1041, 0x12345, v)); // unknown information type
}

TEST(NlsLocales, EnumerationSeparatesAlternateSorts)
{
    const std::vector<uint32_t> alternates = EnumSystemLocales(LCID_ALTERNATE_SORTS);
    // The exact ascending list of alternate sorts; a new one in the locale table has to be added
    // here as well.
    EXPECT_EQ(alternates,
              (std::vector<uint32_t>{0x10407, 0x1040E, 0x10437, 0x20804, 0x21004, 0x21404, 0x30404}));
    const std::vector<uint32_t> base = EnumSystemLocales(LCID_INSTALLED);
    EXPECT_TRUE(std::is_sorted(base.begin(), base.end()));
    EXPECT_TRUE(std::binary_search(base.begin(), base.end(), 1041u));
    EXPECT_FALSE(std::binary_search(base.begin(), base.end(), 0x10407u));
    EXPECT_FALSE(std::binary_search(base.begin(), base.end(), uint32_t(LOCALE_INVARIANT)));
    // The sizes add up only if no id appears in both lists.
    EXPECT_EQ(EnumSystemLocales(LCID_SUPPORTED | LCID_ALTERNATE_SORTS).size(),
              base.size() + alternates.size());
    // No flags, or a bit that names no group, gives an empty list and not an error.
    EXPECT_TRUE(EnumSystemLocales(0).empty());
    EXPECT_TRUE(EnumSystemLocales(8).empty());
}

// ---------------------------------------------------------------------------------------------
// Thread locale

TEST(NlsThreadLocale, PerThreadWithItsAnsiCodePage)
{
    const uint32_t def = DefaultLcid();
    // Holds only while no earlier test on this thread leaves another locale set, which is why this
    // test ends by restoring the default.
    ASSERT_EQ(GetThreadLocale(), def);
    // A locale without an ANSI code page falls back to the one of the system, so the expected
    // value has to do the same.
    const uint32_t defCp =
        FindLocale(def)->AnsiCodePage ? FindLocale(def)->AnsiCodePage : SystemAnsiCodePage();
    EXPECT_EQ(ThreadAnsiCodePage(), defCp);

    ASSERT_TRUE(SetThreadLocale(1049));
    EXPECT_EQ(GetThreadLocale(), 1049u);
    EXPECT_EQ(ThreadAnsiCodePage(), 1251u);
    EXPECT_EQ(ResolveCodePage(CP_THREAD_ACP), 1251u);
    // 0xDF is Я in code page 1251, so the conversion really used the code page of the thread and
    // did not just report its number.
    EXPECT_EQ(UnicodeToAnsi(u"Я", CP_THREAD_ACP), "\xDF");
    EXPECT_EQ(ResolveCodePage(CP_ACP), SystemAnsiCodePage()); // the process setting does not follow

    uint32_t other = 0, otherCp = 0;
    // A new thread starts from the default locale, not from the 1049 set on the thread that
    // creates it. The join must come before other and otherCp are read.
    std::thread(
        [&]
        {
            other = GetThreadLocale();
            otherCp = ThreadAnsiCodePage();
        })
        .join();
    EXPECT_EQ(other, def);
    EXPECT_EQ(otherCp, defCp);

    EXPECT_FALSE(SetThreadLocale(0x9999));
    // The refused call must leave the earlier locale in force.
    EXPECT_EQ(GetThreadLocale(), 1049u);
    ASSERT_TRUE(SetThreadLocale(0x0439)); // Hindi has no ANSI code page
    EXPECT_EQ(ThreadAnsiCodePage(), SystemAnsiCodePage());
    // Each switch is followed, however often the same code page was asked for before.
    for (const auto& [lcid, cp] :
         {std::pair{1049u, 1251u}, {0x0411u, 932u}, {1049u, 1251u}, {0x0409u, 1252u}})
    {
        ASSERT_TRUE(SetThreadLocale(lcid));
        EXPECT_EQ(ThreadAnsiCodePage(), cp) << lcid;
        // Asked a second time so that both the first answer after a switch and the repeated one
        // are checked. A code page remembered from before the switch would show here, most clearly
        // when 1049 returns after 0x0411.
        EXPECT_EQ(ThreadAnsiCodePage(), cp) << lcid;
    }
    // Puts the thread back to the default for the tests that run after this one.
    ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), def);
    EXPECT_EQ(ThreadAnsiCodePage(), defCp);
}

// ---------------------------------------------------------------------------------------------
// Collation

namespace
{

// One pair of texts with the result expected for it. The value 2 leaves the direction open where
// only the difference matters; CheckCompares still requires the other ways of comparing to agree
// with the direction found.
struct CompareCase
{
    uint32_t lcid;
    uint32_t flags;
    const char16_t* a;
    const char16_t* b;
    int expected; // -1, 0, 1, or 2 for "not equal"
};

// Reduces a compare result of any size to -1, 0 or 1, so that results can be tested for equality.
int Sign(int v)
{
    return (v > 0) - (v < 0);
}

// Runs each case in four ways that must agree. For abc against ABC in locale 1033 CompareText
// gives -1, the swapped call must then give 1, CompareStringW 1, and the compare of the two sort
// keys a negative number. A case added to a table is thereby checked for symmetry and for its keys
// as well.
void CheckCompares(const std::vector<CompareCase>& cases)
{
    for (const CompareCase& c : cases)
    {
        SCOPED_TRACE(U8(c.a) + " vs " + U8(c.b) + " flags " + std::to_string(c.flags) + " lcid " +
                     std::to_string(c.lcid));
        const int r = CompareText(c.lcid, c.flags, c.a, c.b);
        if (c.expected == 2)
            EXPECT_NE(r, 0);
        else
            EXPECT_EQ(r, c.expected);
        EXPECT_EQ(CompareText(c.lcid, c.flags, c.b, c.a), -r);
        // The length -1 means that the text ends at its terminator. CompareStringW returns 1, 2 or
        // 3 for less, equal or greater, which is the other result plus 2.
        EXPECT_EQ(CompareStringW(c.lcid, c.flags, c.a, -1, c.b, -1), r + 2);
        EXPECT_EQ(Sign(CompareSortKeys(SortKey(c.lcid, c.flags, c.a), SortKey(c.lcid, c.flags, c.b))), r);
    }
}

} // namespace

TEST(NlsCollation, JapaneseKanaWidthAndVoicing)
{
    constexpr uint32_t K = NORM_IGNOREKANATYPE, W = NORM_IGNOREWIDTH, C = NORM_IGNORECASE,
                       N = NORM_IGNORENONSPACE;
    // Kana type, width and voicing are separate differences, and each needs its own flag. あ and ｱ
    // differ in the first two, so K or W alone leaves them unequal and K | W makes them equal. W
    // also has to join ｶ and the mark ﾞ behind it into one ガ. ひらかな against ﾋﾗｶﾞﾅ still differs
    // with both flags, because か and が differ in voicing, which N ignores.
    CheckCompares({
        {1041, 0, u"あ", u"ア", 2},
        {1041, K, u"あ", u"ア", 0},
        {1041, W, u"あ", u"ア", 2},
        {1041, 0, u"ア", u"ｱ", 2},
        {1041, W, u"ア", u"ｱ", 0},
        {1041, K, u"ア", u"ｱ", 2},
        {1041, K, u"あ", u"ｱ", 2},
        {1041, W, u"あ", u"ｱ", 2},
        {1041, K | W, u"あ", u"ｱ", 0},
        {1041, K | W, u"ひらかな", u"ﾋﾗｶﾞﾅ", 2},
        {1041, K | W, u"ひらがな", u"ﾋﾗｶﾞﾅ", 0},
        {1041, 0, u"ガ", u"ｶﾞ", 2},
        {1041, W, u"ガ", u"ｶﾞ", 0},
        {1041, W, u"パン", u"ﾊﾟﾝ", 0},
        {1041, 0, u"Ａ", u"A", 2},
        {1041, W, u"Ａ", u"A", 0},
        {1041, W, u"a", u"Ａ", 2},
        {1041, W | C, u"a", u"Ａ", 0},
        {1041, W, u"東京　駅", u"東京 駅", 0},
        {1041, 0, u"か", u"が", -1},
        {1041, N, u"か", u"が", 0},
        {1041, N, u"カ", u"が", 2},
        {1041, N | K, u"カ", u"が", 0},
        {1041, 0, u"日本", u"日本", 0},
        {1041, 0, u"あいう", u"あいえ", -1},
        {1041, 0, u"ア", u"イ", -1},
        {1041, K | W | C | N, u"ＲＥＳＵＭＥ　ﾃﾞｰﾀ", u"résumé データ", 0},
    });
}

TEST(NlsCollation, LatinCaseAccentsSymbolsAndWordSort)
{
    constexpr uint32_t C = NORM_IGNORECASE, N = NORM_IGNORENONSPACE, S = NORM_IGNORESYMBOLS,
                       SS = SORT_STRINGSORT;
    // In word sort a hyphen or apostrophe counts only when the rest of the texts ties. co-op is
    // read as coop first, so it lands just after coop but still before cop. SORT_STRINGSORT makes
    // the hyphen an ordinary symbol that sorts ahead of letters, which puts co-op before coop.
    // Digits are compared as characters, so 10 comes before 9. NORM_IGNORESYMBOLS drops blanks and
    // punctuation, turning $1,000.00 into 100000.
    CheckCompares({
        {1033, 0, u"abc", u"ABC", -1},
        {1033, C, u"abc", u"ABC", 0},
        {1033, 0, u"abc", u"abd", -1},
        {1033, C, u"abc", u"ABD", -1},
        {1033, 0, u"résumé", u"resume", 1},
        {1033, N, u"résumé", u"resume", 0},
        {1033, C, u"résumé", u"resume", 2},
        {1033, N, u"Résumé", u"resume", 2},
        {1033, N | C, u"Résumé", u"resume", 0},
        {1033, N, u"naïve", u"naive", 0},
        {1033, 0, u"e\u0301", u"é", 0}, // canonical equivalents
        {1033, 0, u"co-op", u"coop", 1},
        {1033, SS, u"co-op", u"coop", -1},
        {1033, 0, u"co-op", u"cop", -1},
        {1033, 0, u"it's", u"its", 1},
        {1033, 0, u"co-op", u"co'op", 2},
        {1033, S, u"co-op", u"coop", 0},
        {1033, 0, u"a b", u"ab", 2},
        {1033, S, u"a b", u"ab", 0},
        {1033, S, u"$1,000.00", u"100000", 0},
        {1033, S, u"(a)+[b]", u"ab", 0},
        {1033, 0, u"", u"", 0},
        {1033, 0, u"", u"a", -1},
        {1033, 0, u"", u"-", -1},
        {1033, S, u"", u"-", 0},
        {1033, 0, u"a", u"aa", -1},
        {1033, 0, u"10", u"9", -1},
    });
}

TEST(NlsCollation, LocaleRulesAndAlternateSorts)
{
    constexpr uint32_t C = NORM_IGNORECASE, N = NORM_IGNORENONSPACE;
    // Many rows repeat the same texts under another locale, so that the rule of the locale and not
    // the texts makes the difference. Müller against Muf is decided at the third letter: with ü as
    // u, l comes after f and the result is 1; with ü as ue, e comes before f and the result is -1.
    CheckCompares({
        // Turkish folds dotted and dotless i apart.
        {0x041F, C, u"ı", u"I", 0},
        {0x041F, C, u"i", u"İ", 0},
        {0x041F, C, u"i", u"I", 2},
        {1033, C, u"i", u"I", 0},
        // I with a combining dot above is İ, ignoring case too; the dot is no accent in Turkish.
        {0x041F, C, u"I\u0307stanbul", u"İstanbul", 0},
        {0x041F, C, u"I\u0307", u"i", 0},
        {0x042C, C, u"I\u0323\u0307", u"i\u0323", 0},
        {0x041F, N, u"İ", u"I", 2},
        {0x041F, N, u"ISTANBUL", u"İstanbul", -1},
        {0x041F, N | C, u"ISTANBUL", u"İstanbul", -1},
        {0x041F, N | C, u"Í", u"ı", 0},
        {1033, N, u"İ", u"I", 0},
        // German dictionary: ü sorts as u; phone book: as ue.
        {0x0407, 0, u"Müller", u"Muf", 1},
        {0x10407, 0, u"Müller", u"Muf", -1},
        // Spanish traditional sorts ch after c.
        {0x0C0A, 0, u"chico", u"cuna", -1},
        {0x040A, 0, u"chico", u"cuna", 1},
        // Chinese: pinyin (er before yi) against stroke count (one stroke before two).
        {0x0804, 0, u"一", u"二", 1},
        {0x20804, 0, u"一", u"二", -1},
        // Hungarian cs is a letter after c; the technical sort does not know it.
        {0x040E, 0, u"csak", u"czar", 1},
        {0x1040E, 0, u"csak", u"czar", -1},
        // Swedish sorts ä after z.
        {0x041D, 0, u"ä", u"z", 1},
        {1033, 0, u"ä", u"z", -1},
        // The default and the invariant locale.
        {0, 0, u"あ", u"ア", 2},
        {LOCALE_SYSTEM_DEFAULT, NORM_IGNOREKANATYPE, u"あ", u"ア", 0},
        {LOCALE_INVARIANT, C, u"Straße", u"STRASSE", 0},
    });
}

// Over the Turkish i letters (dotted, dotless, with a combining dot, with accents) texts equal with
// case are equal without it, as a key that ignores case answering a lookup with case needs; and
// ignoring case never puts the letters in another order, as the dot of İ dropped for an accent did.
TEST(NlsCollation, TurkicCaseBlindCompareIsCoarserThanCaseSensitive)
{
    // Each i letter appears in several spellings: precomposed, with a combining dot, in both
    // cases, and with an accent or a dot below in front of the combining dot. In that last form
    // the dot does not directly follow its letter, so it cannot be found by looking at the next
    // character alone.
    const std::u16string texts[] = {u"İstanbul", u"I\u0307stanbul", u"istanbul",      u"i\u0307stanbul",
                                    u"ISTANBUL", u"Istanbul",       u"ıstanbul",      u"ı\u0307",
                                    u"Í",        u"ı\u0301",        u"I\u0323\u0307", u"\u1ECA\u0307",
                                    u"ị",        u"Ï\u0307"};
    const uint32_t flagSets[] = {0, NORM_IGNORENONSPACE, NORM_IGNORESYMBOLS, SORT_STRINGSORT,
                                 NORM_IGNORENONSPACE | NORM_IGNOREWIDTH};
    // Runs each ordered pair, a text with itself included: 14 by 14 texts under five flag sets and
    // two locales, or 1960 compares of each kind.
    for (uint32_t lcid : {0x041Fu, 0x042Cu})
        for (uint32_t flags : flagSets)
            for (const std::u16string& a : texts)
                for (const std::u16string& b : texts)
                {
                    const int withCase = CompareText(lcid, flags, a, b);
                    const int without = CompareText(lcid, flags | NORM_IGNORECASE, a, b);
                    SCOPED_TRACE(U8(a) + " vs " + U8(b) + " flags " + std::to_string(flags));
                    // Reads as an implication: if the texts are equal with case, they must be
                    // equal without it. The reverse is not required.
                    EXPECT_TRUE(withCase != 0 || without == 0) << "equal only with case";
                    // If a sorts below b without case, it must do so with case too. The mirrored
                    // pair also runs, which covers the greater-than direction.
                    EXPECT_TRUE(without >= 0 || withCase < 0) << "below only without case";
                }
}

TEST(NlsCollation, ExplicitLengthsEightBitFormsAndErrors)
{
    // Lengths count code units, and text beyond them plays no part: with 3 the differing X and Y
    // are not reached, with 4 they decide.
    EXPECT_EQ(CompareStringW(1033, 0, u"abcX", 3, u"abcY", 3), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(1033, 0, u"abcX", 4, u"abcY", 4), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringW(1033, 0, u"b", -1, u"a", -1), CSTR_GREATER_THAN);
    // A null pointer with length 0 counts as an empty text; with a length above 0 it is an invalid
    // parameter.
    EXPECT_EQ(CompareStringW(1033, 0, nullptr, 0, u"", -1), CSTR_EQUAL);
    EXPECT_EQ(ErrorCodeOf([] { CompareStringW(1033, 0, nullptr, 2, u"a", 1); }), NLS_ERROR_INVALID_PARAMETER);
    // Unknown flag bits raise an error and are not ignored. LOCALE_USE_CP_ACP is among them
    // because it says how to read bytes; the 8-bit form further down accepts it, the UTF-16 one
    // does not.
    for (uint32_t bad : {0x8u, 0x100u, 0x400u, LOCALE_USE_CP_ACP, 0x80000000u})
        EXPECT_EQ(ErrorCodeOf([&] { CompareText(1033, bad, u"a", u"b"); }), NLS_ERROR_INVALID_FLAGS) << bad;

    // ア in code page 932 against half-width ｱ.
    EXPECT_EQ(CompareStringA(1041, NORM_IGNOREWIDTH, "\x83\x41", 2, "\xB1", 1), CSTR_EQUAL);
    // Both forms must give the same result once the bytes are decoded, whatever the direction of
    // the difference is.
    EXPECT_EQ(CompareStringA(1041, 0, "\x83\x41", 2, "\xB1", 1), CompareStringW(1041, 0, u"ア", 1, u"ｱ", 1));
    // а and А in code page 1251.
    EXPECT_EQ(CompareStringA(1049, NORM_IGNORECASE, "\xE0", -1, "\xC0", -1), CSTR_EQUAL);
    // LOCALE_USE_CP_ACP reads the bytes in the system code page instead of 1252.
    const bool sjis = SystemAnsiCodePage() == 932;
    // The bytes 83 41 are ア only in code page 932, so this check makes sense only on a system set
    // to it.
    if (sjis)
    {
        EXPECT_EQ(CompareStringA(1033, LOCALE_USE_CP_ACP | NORM_IGNOREWIDTH, "\x83\x41", 2, "\xB1", 1),
                  CSTR_EQUAL);
    }
    // Without the flag the bytes are read in 1252, the code page of locale 1033. There 83 41 is
    // two characters, ƒ and A, and B1 is ±, so ignoring width cannot make them equal.
    EXPECT_NE(CompareStringA(1033, NORM_IGNOREWIDTH, "\x83\x41", 2, "\xB1", 1), CSTR_EQUAL);
    EXPECT_EQ(CompareTextA(1033, 0, "abc", "abd"), -1);
}

TEST(NlsCollation, SortKeysAgreeWithComparesForEveryFlagSet)
{
    // Holds groups of texts that differ in case, width, kana type, voicing, accents, symbols or
    // composition, along with the empty text. The last two differ by a character outside the basic
    // plane, which takes two code units.
    const std::vector<std::u16string> corpus = {
        u"",        u"a",        u"A",        u"Ａ",     u"ab",     u"a-b",      u"a b",         u"a'b",
        u"AB",      u"ａｂ",     u"résumé",   u"resume", u"Résumé", u"co-op",    u"coop",        u"cop",
        u"-",       u"--",       u"あ",       u"ア",     u"ｱ",      u"が",       u"ガ",          u"ｶﾞ",
        u"か",      u"カ",       u"ぱん",     u"ﾊﾟﾝ",    u"パン",   u"東京",     u"東京 駅",     u"東京　駅",
        u"$100",    u"100",      u"ı",        u"I",      u"i",      u"İ",        u"Straße",      u"STRASSE",
        u"I\u0307", u"ISTANBUL", u"İstanbul", u"日本語", u"ﾆﾎﾝｺﾞ",  u"ニホンゴ", u"x\U0001F600", u"x"};
    const uint32_t flagSets[] = {0,
                                 NORM_IGNORECASE,
                                 NORM_IGNORENONSPACE,
                                 NORM_IGNORESYMBOLS,
                                 SORT_STRINGSORT,
                                 NORM_IGNOREKANATYPE,
                                 NORM_IGNOREWIDTH,
                                 NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | NORM_IGNORECASE,
                                 NORM_IGNORENONSPACE | NORM_IGNORECASE | SORT_STRINGSORT,
                                 NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS |
                                     NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH};
    for (uint32_t lcid : {1041u, 1033u, 0x041Fu})
        for (uint32_t flags : flagSets)
        {
            // Each key is built once per locale and flag set and then compared with all the
            // others, so the pairs below need no further key building.
            std::vector<std::vector<uint8_t>> keys;
            for (const std::u16string& s : corpus)
            {
                keys.push_back(SortKey(lcid, flags, s));
                const std::vector<uint8_t>& k = keys.back();
                ASSERT_FALSE(k.empty());
                // The key ends in a zero byte. Another zero inside it would cut the key short for
                // code that reads up to the terminator.
                EXPECT_EQ(k.back(), 0);
                EXPECT_EQ(std::count(k.begin(), k.end(), uint8_t(0)), 1); // the terminator is the only 0
            }
            // The sign of each key compare must match the direct compare of the same two texts,
            // since an index ordered by keys and a lookup that compares text have to agree.
            // ASSERT_EQ ends the test at the first pair that does not.
            for (size_t i = 0; i < corpus.size(); ++i)
                for (size_t j = 0; j < corpus.size(); ++j)
                    ASSERT_EQ(Sign(CompareSortKeys(keys[i], keys[j])),
                              CompareText(lcid, flags, corpus[i], corpus[j]))
                        << U8(corpus[i]) << " vs " << U8(corpus[j]) << " flags " << flags << " lcid " << lcid;
        }
    // The 8-bit form gives the same key for the same text.
    const std::string key = LCMapStringA(1041, LCMAP_SORTKEY | NORM_IGNOREWIDTH, "\x83\x41");
    const std::vector<uint8_t> wide = SortKey(1041, NORM_IGNOREWIDTH, u"ア");
    // The string carries the raw key bytes, with the terminating zero included, so it can be
    // compared with the vector byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), wide);
}

TEST(NlsCollation, SortsAListInWordAndStringOrder)
{
    std::vector<std::u16string> words = {u"cop", u"co-op", u"coop", u"Coop", u"co op"};
    // The comparator returns true only for less than, as std::sort requires; returning true for
    // equal texts would break its strict ordering.
    std::sort(words.begin(), words.end(),
              [](const auto& a, const auto& b) { return CompareText(1033, 0, a, b) < 0; });
    // Case decides before the left-out hyphen does.
    EXPECT_EQ(words, (std::vector<std::u16string>{u"co op", u"coop", u"co-op", u"Coop", u"cop"}));
    // Only co-op moves: as a string sort it goes by its hyphen, which sorts ahead of the letter o,
    // and so it passes coop.
    std::sort(words.begin(), words.end(),
              [](const auto& a, const auto& b) { return CompareText(1033, SORT_STRINGSORT, a, b) < 0; });
    EXPECT_EQ(words, (std::vector<std::u16string>{u"co op", u"co-op", u"coop", u"Coop", u"cop"}));
}

TEST(NlsCollation, ConcurrentComparesAcrossLocales)
{
    const uint32_t locales[] = {1041, 1033, 0x10407, 0x040A, 0x0804, 0x041F};
    // Worked out before the threads start, so that they only read it. The texts give different
    // signs in different locales: Müller sorts before muf in the German phone book order 0x10407
    // and after it in 1033. A collator taken from the wrong locale would therefore show.
    std::vector<int> expected;
    for (uint32_t lcid : locales)
        expected.push_back(CompareText(lcid, NORM_IGNORECASE, u"Müller chico 一", u"muf cuna 二"));
    std::vector<std::thread> threads;
    // One slot for each thread, so no two threads write to the same element and no lock is needed.
    std::vector<int> failures(4, 0);
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // captures are references to locals that live until after the joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 100; ++round)
                    for (size_t i = 0; i < std::size(locales); ++i)
                        if (CompareText(locales[i], NORM_IGNORECASE, u"Müller chico 一", u"muf cuna 二") !=
                            expected[i])
                            ++failures[size_t(t)];
            });
    // The joins have to come before failures is read, and before the locals the threads refer to
    // go out of scope.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(NlsCollation, StringListsSortByTheLocale)
{
    // The last argument asks for case to count: false makes abc and ABC equal, true puts the
    // lower-case text first.
    EXPECT_EQ(LocaleStringListCompare(u"abc", u"ABC", false), 0);
    EXPECT_EQ(LocaleStringListCompare(u"abc", u"ABC", true), -1);
    EXPECT_EQ(LocaleStringListCompare(u"Zebra", u"apple", false), 1);

    // The comparer is not tied to one list, so it is in force from here on for sorting elsewhere
    // too.
    SetStringListCompare(&LocaleStringListCompare);
    TStringList list;
    for (const char16_t* s : {u"co-op", u"Ängel", u"zebra", u"Apple", u"coop"})
        list.Add(s);
    list.Sort();
    // Taken out straight after the sort, so that later tests do not inherit the locale order.
    SetStringListCompare(nullptr);
    std::vector<std::u16string> lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back(list.Get(i));
    // Ä sorts as a here, and n comes before p, so Ängel precedes Apple. The hyphen rule of word
    // sort places co-op just after coop.
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"Ängel", u"Apple", u"coop", u"co-op", u"zebra"}));
}

TEST(NlsCollation, OrdinalCompare)
{
    EXPECT_EQ(CompareOrdinal(u"a", u"b"), -1);
    EXPECT_EQ(CompareOrdinal(u"B", u"a"), -1); // code units, not letters
    // Ignoring case, B is compared as the letter b and so comes after a; the case-sensitive call
    // above gives the opposite order.
    EXPECT_EQ(CompareOrdinal(u"B", u"a", true), 1);
    EXPECT_EQ(CompareOrdinal(u"abc", u"ABC", true), 0);
    EXPECT_EQ(CompareOrdinal(u"ab", u"abc"), -1);
    // Compares whole 16-bit units. A byte-wise compare of the little-endian memory would see 00
    // against FF first and give the wrong order.
    EXPECT_EQ(CompareOrdinal(u"\u0100", u"\u00FF"), 1);
    EXPECT_EQ(CompareOrdinal(u"\U00010000", u"\uFFFF"), -1); // surrogates sort below U+E000..U+FFFF
    EXPECT_EQ(CompareOrdinal(u"", u""), 0);
}

// ---------------------------------------------------------------------------------------------
// Mapping, folding, normalisation

TEST(NlsMapping, LocaleMappingFlags)
{
    struct Case
    {
        uint32_t lcid, flags;
        const char16_t* in;
        const char16_t* out;
    };
    const Case cases[] = {
        {1033, LCMAP_LOWERCASE, u"ÀBC İ Ω", u"àbc i ω"},
        {1033, LCMAP_UPPERCASE, u"àbc ß ǆ", u"ÀBC ß Ǆ"},
        {0x041F, LCMAP_UPPERCASE, u"istanbul", u"ISTANBUL"},
        {0x041F, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"istanbul ı", u"İSTANBUL I"},
        {0x041F, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, u"TITLE İ", u"tıtle i"},
        {0x0407, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"straße", u"STRASSE"},
        {1041, LCMAP_KATAKANA, u"ひらがなゔゝ", u"ヒラガナヴヽ"},
        {1041, LCMAP_HIRAGANA, u"カタカナヴｶﾀ", u"かたかなゔｶﾀ"},
        {1041, LCMAP_HALFWIDTH, u"ガギグＡＢＣ　１ー。", u"ｶﾞｷﾞｸﾞABC 1ｰ｡"},
        {1041, LCMAP_HALFWIDTH, u"ひらがな", u"ひらがな"},
        {1041, LCMAP_FULLWIDTH, u"ｶﾞｷﾟABC 1ｰ｡ﾞ", u"ガキ゜ＡＢＣ　１ー。゛"},
        {1041, LCMAP_KATAKANA | LCMAP_HALFWIDTH, u"ぱん", u"ﾊﾟﾝ"},
        {1041, LCMAP_HIRAGANA | LCMAP_FULLWIDTH, u"ﾊﾟﾝ", u"ぱん"},
        {1041, LCMAP_UPPERCASE | LCMAP_FULLWIDTH, u"abc", u"ＡＢＣ"},
        {1041, LCMAP_LOWERCASE | LCMAP_HALFWIDTH, u"ＡＢＣ", u"abc"},
        {1041, LCMAP_BYTEREV, u"A\u3042", u"\u4100\u4230"},
        {1041, LCMAP_UPPERCASE, u"", u""},
        {1033, LCMAP_LOWERCASE | NORM_IGNORENONSPACE, u"Crème Brûlée", u"creme brulee"},
        {1041, NORM_IGNORENONSPACE, u"がぎぐ", u"かきく"},
        {1033, NORM_IGNORESYMBOLS, u"a-b, c!", u"abc"},
        {0, LCMAP_UPPERCASE, u"x", u"X"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U8(LCMapStringW(c.lcid, c.flags, c.in)), U8(c.out))
            << U8(c.in) << " flags " << std::hex << c.flags;

    // Half width and back is the identity on katakana that has half-width forms.
    const std::u16string kana = u"アイウエオガギグゲゴパピプペポヴヲンー";
    // Includes voiced and semi-voiced letters, which become two code units at half width and must
    // be joined again on the way back.
    EXPECT_EQ(LCMapStringW(1041, LCMAP_FULLWIDTH, LCMapStringW(1041, LCMAP_HALFWIDTH, kana)), kana);

    // Refused are an empty request, two opposite mappings at once, linguistic casing without a
    // case mapping, compare flags that do not belong with a mapping, and an unknown bit.
    // LCMAP_SORTKEY is refused as well, because this form returns text; SortKey and the 8-bit form
    // deliver keys.
    const uint32_t invalid[] = {0,
                                LCMAP_LOWERCASE | LCMAP_UPPERCASE,
                                LCMAP_HIRAGANA | LCMAP_KATAKANA,
                                LCMAP_HALFWIDTH | LCMAP_FULLWIDTH,
                                LCMAP_LINGUISTIC_CASING,
                                LCMAP_LINGUISTIC_CASING | LCMAP_KATAKANA,
                                LCMAP_SORTKEY,
                                LCMAP_UPPERCASE | NORM_IGNORECASE,
                                NORM_IGNOREKANATYPE,
                                LCMAP_UPPERCASE | 0x10000000};
    for (uint32_t flags : invalid)
        EXPECT_EQ(ErrorCodeOf([&] { LCMapStringW(1041, flags, u"a"); }), NLS_ERROR_INVALID_FLAGS)
            << std::hex << flags;
}

TEST(NlsMapping, EightBitLocaleMapping)
{
    // The byte B1 is a half-width ｱ in code page 932. It has no case and must come through
    // unchanged.
    EXPECT_EQ(LCMapStringA(1041, LCMAP_UPPERCASE, "abc\xB1"), "ABC\xB1");
    // Full-width A takes two bytes in code page 932, so the result may be longer than the input.
    EXPECT_EQ(LCMapStringA(1041, LCMAP_FULLWIDTH, "A"), "\x82\x60");
    // The locale chooses the code page too: these bytes are read and written as Cyrillic in 1251.
    EXPECT_EQ(LCMapStringA(1049, LCMAP_UPPERCASE, "\xE0\xE1"), "\xC0\xC1");
    EXPECT_EQ(LCMapStringA(1041, LCMAP_KATAKANA, ""), "");
    EXPECT_EQ(ErrorCodeOf([] { LCMapStringA(1041, LCMAP_SORTKEY | LCMAP_UPPERCASE, "a"); }),
              NLS_ERROR_INVALID_FLAGS);
}

TEST(NlsMapping, CharLowerAndUpper)
{
    // No locale is passed, so the dotted İ becomes a plain i, as in LCMapStringW without
    // linguistic casing.
    EXPECT_EQ(U8(CharLower(u"ÀÉ İ Ω ABC")), "àé i ω abc");
    EXPECT_EQ(U8(CharUpper(u"àé ı ω abc")), "ÀÉ I Ω ABC");
    EXPECT_EQ(CharLower(u"\U00010400"), u"\U00010428"); // a pair maps as one character
    char16_t text[] = u"HeLLo ΣΑΣ";
    // Works in place, which is possible because the mapping keeps the length. Each letter is
    // mapped by itself, so the last Σ becomes σ and not the form used at the end of a word.
    CharLowerW(text);
    EXPECT_EQ(U8(text), "hello σασ");
    // Exactly three code units change; the rest of the text keeps its case.
    CharUpperBuffW(text, 3);
    EXPECT_EQ(U8(text), "HELlo σασ");
    // 0xD800 is the first half of a surrogate pair, and the B behind it is no second half. It has
    // to be skipped alone, so that the B is still mapped.
    char16_t broken[] = {u'A', 0xD800, u'B', 0};
    CharLowerW(broken); // an unpaired surrogate stays as it is
    EXPECT_EQ(std::u16string(broken), (std::u16string{u'a', char16_t(0xD800), u'b'}));
    // A null text is accepted as nothing to map.
    CharLowerW(nullptr);
    // ASCII maps without ICU's tables, as ICU maps it, alone and in the buffer forms.
    for (char16_t c = 0; c < 0x80; ++c)
    {
        // Built with a count, so that character 0 gives a text of length 1 and not an empty one.
        const std::u16string one(1, c);
        EXPECT_EQ(CharLower(one), std::u16string(1, char16_t(u_tolower(c)))) << int(c);
        EXPECT_EQ(CharUpper(one), std::u16string(1, char16_t(u_toupper(c)))) << int(c);
        // The É beside the ASCII character makes the buffer forms deal with both kinds in one
        // call. The length is passed as 2 because c itself can be 0 and would end the text.
        char16_t buffer[] = {c, u'\u00C9', 0};
        CharUpperBuffW(buffer, 2);
        EXPECT_EQ(buffer[0], char16_t(u_toupper(c))) << int(c);
        CharLowerBuffW(buffer, 2);
        EXPECT_EQ(buffer[0], char16_t(u_tolower(c))) << int(c);
        EXPECT_EQ(buffer[1], u'\u00E9');
    }
}

TEST(NlsMapping, FoldStringFlags)
{
    struct Case
    {
        uint32_t flags;
        const char16_t* in;
        const char16_t* out;
    };
    // MAP_FOLDCZONE replaces compatibility characters, so ﬁ becomes two letters and ｶﾞ one
    // full-width ガ, but ① is left alone. Adding MAP_COMPOSITE then splits that ガ into カ and the
    // combining mark U+3099. Composed and decomposed output exclude each other, so asking for both
    // is refused below.
    const Case cases[] = {
        {MAP_FOLDDIGITS, u"١٢٣ ۴ ３ x", u"123 4 3 x"},
        {MAP_PRECOMPOSED, u"e\u0301A\u030A", u"éÅ"},
        {MAP_COMPOSITE, u"éÅ", u"e\u0301A\u030A"},
        {MAP_FOLDCZONE, u"ＡＢ ｶﾞ ﬁ \uF900 ①", u"AB ガ fi \u8C48 ①"},
        {MAP_FOLDCZONE | MAP_COMPOSITE, u"ｶﾞ", u"カ\u3099"},
        {MAP_FOLDCZONE | MAP_FOLDDIGITS | MAP_PRECOMPOSED, u"１e\u0301", u"1é"},
        {MAP_PRECOMPOSED, u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U8(FoldStringW(c.flags, c.in)), U8(c.out)) << U8(c.in);
    for (uint32_t flags : {0u, MAP_PRECOMPOSED | MAP_COMPOSITE, 0x100u, MAP_FOLDDIGITS | 0x2000u})
        EXPECT_EQ(ErrorCodeOf([&] { FoldStringW(flags, u"a"); }), NLS_ERROR_INVALID_FLAGS) << flags;
}

TEST(NlsMapping, NormalisationForms)
{
    // Mixes compatibility characters with both spellings of é. Forms C and D change only how é is
    // written and leave ｶﾞ and ﬁ as they are; KC and KD replace those two as well.
    const std::u16string text = u"ｶﾞ ﬁ é e\u0301";
    EXPECT_EQ(U8(NormalizeString(NormForm::C, text)), U8(u"ｶﾞ ﬁ é é"));
    EXPECT_EQ(U8(NormalizeString(NormForm::D, text)), U8(u"ｶﾞ ﬁ e\u0301 e\u0301"));
    EXPECT_EQ(U8(NormalizeString(NormForm::KC, text)), U8(u"ガ fi é é"));
    EXPECT_EQ(U8(NormalizeString(NormForm::KD, text)), U8(u"カ\u3099 fi e\u0301 e\u0301"));
    EXPECT_TRUE(IsNormalizedString(NormForm::C, u"é"));
    EXPECT_FALSE(IsNormalizedString(NormForm::C, u"e\u0301"));
    EXPECT_FALSE(IsNormalizedString(NormForm::KC, u"ﬁ"));
    // The value 3 is none of the four forms, and an enum cast does not prevent it, so the function
    // has to check for itself.
    EXPECT_EQ(ErrorCodeOf([] { NormalizeString(NormForm(3), u"a"); }), NLS_ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Sort version

TEST(NlsVersion, RecordFollowsLocaleAndCollatorVersion)
{
    NlsVersionInfoEx ja, en, root;
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, 1041, &ja));
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, 1033, &en));
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, LOCALE_INVARIANT, &root));
    // Four 4-byte fields and a 16-byte GUID make 32 bytes without padding, which is what makes the
    // memcmp calls on whole records meaningful.
    EXPECT_EQ(ja.dwNLSVersionInfoSize, 32u);
    EXPECT_EQ(ja.dwEffectiveId, 1041u);
    EXPECT_EQ(en.dwEffectiveId, 1033u);
    EXPECT_NE(std::memcmp(&ja, &en, sizeof ja), 0);
    EXPECT_NE(ja.dwNLSVersion, root.dwNLSVersion); // the Japanese tailoring has a version of its own
    for (const NlsVersionInfoEx* r : {&ja, &en, &root})
    {
        EXPECT_EQ(r->dwDefinedVersion >> 16, 0x514Du);
        EXPECT_EQ(std::memcmp(&r->guidCustomVersion, "QMICU", 5), 0);
    }
    NlsVersionInfoEx again;
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, 1041, &again));
    // Asking again must give the same bytes, or a record kept for later comparison would seem to
    // report a change in the sort order.
    EXPECT_EQ(std::memcmp(&ja, &again, sizeof ja), 0);
    NlsVersionInfoEx viaDefault;
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, LOCALE_SYSTEM_DEFAULT, &viaDefault));
    // The record names the locale that a default id stands for, not the id passed in.
    EXPECT_EQ(viaDefault.dwEffectiveId, DefaultLcid());

    // Another collator version gives another record, for the same locale.
    const uint8_t v1[4] = {153, 120, 42, 0}, v2[4] = {153, 121, 42, 0}, uca[4] = {15, 0, 0, 0};
    // v1 and v2 differ only in their second byte, 120 against 121. That alone must change both the
    // version number and the GUID, so that either of them reveals sort keys made by another
    // collator version.
    NlsVersionInfoEx a = MakeNlsVersionInfo(v1, uca, 1041), b = MakeNlsVersionInfo(v2, uca, 1041);
    EXPECT_NE(a.dwNLSVersion, b.dwNLSVersion);
    EXPECT_FALSE(a.guidCustomVersion == b.guidCustomVersion);
    NlsVersionInfoEx c = MakeNlsVersionInfo(v1, uca, 1041);
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);
    const uint8_t zero[4] = {};
    // With both versions zero only the fixed upper half of the field remains, the same one checked
    // in the three records above.
    EXPECT_EQ(MakeNlsVersionInfo(zero, zero, 1041).dwDefinedVersion, 0x514D0000u);
}

TEST(NlsVersion, ShortFormAndRefusals)
{
    NlsVersionInfoEx info;
    // The size field is an input: it tells GetNLSVersion how much of the record the caller can
    // take, so it has to be set before the call.
    info.dwNLSVersionInfoSize = NLS_VERSION_INFO_SHORT_SIZE;
    // A marker in the first field beyond the short form. Three 4-byte fields fill the 12 bytes, so
    // a write past them would land here.
    info.dwEffectiveId = 0xABABABAB;
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, 1041, &info));
    NlsVersionInfoEx full;
    ASSERT_TRUE(GetNLSVersion(COMPARE_STRING, 1041, &full));
    EXPECT_EQ(info.dwNLSVersionInfoSize, 12u);
    EXPECT_EQ(info.dwNLSVersion, full.dwNLSVersion);
    EXPECT_EQ(info.dwDefinedVersion, full.dwDefinedVersion);
    EXPECT_EQ(info.dwEffectiveId, 0xABABABABu); // beyond the short form nothing is written

    // Only the two known sizes are accepted. 16 would end after dwEffectiveId and matches neither
    // 12 nor 32.
    info.dwNLSVersionInfoSize = 16;
    EXPECT_FALSE(GetNLSVersion(COMPARE_STRING, 1041, &info));
    EXPECT_FALSE(GetNLSVersion(2, 1041, &full));
    EXPECT_FALSE(GetNLSVersion(COMPARE_STRING, 1041, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Format settings

TEST(NlsFormat, JapaneseSettingsAreTheDefaultOnes)
{
    // DefaultFormatSettings is compared with the settings of 1041 here, which is meaningful only
    // while 1041 is the default locale.
    if (DefaultLcid() != 1041) GTEST_SKIP() << "QM_DEFAULT_LCID chooses another default locale";
    // The settings derived from the locale must equal the default ones field by field, so that
    // choosing 1041 explicitly does not change any output.
    const FormatSettings ja = LocaleFormatSettings(1041);
    const FormatSettings& def = DefaultFormatSettings();
    EXPECT_EQ(ja.CurrencyFormat, def.CurrencyFormat);
    EXPECT_EQ(ja.NegCurrFormat, def.NegCurrFormat);
    EXPECT_EQ(ja.ThousandSeparator, def.ThousandSeparator);
    EXPECT_EQ(ja.DecimalSeparator, def.DecimalSeparator);
    EXPECT_EQ(ja.CurrencyDecimals, def.CurrencyDecimals);
    EXPECT_EQ(ja.DateSeparator, def.DateSeparator);
    EXPECT_EQ(ja.TimeSeparator, def.TimeSeparator);
    EXPECT_EQ(ja.ListSeparator, def.ListSeparator);
    EXPECT_EQ(U8(ja.CurrencyString), "\u00A5");
    EXPECT_EQ(U8(ja.ShortDateFormat), "yyyy/mm/dd");
    // Text in single quotes is copied as it stands; the letters outside the quotes are the date
    // codes.
    EXPECT_EQ(U8(ja.LongDateFormat), "yyyy'年'm'月'd'日'");
    EXPECT_EQ(U8(ja.ShortTimeFormat), "h:mm");
    EXPECT_EQ(U8(ja.LongTimeFormat), "h:mm:ss");
    EXPECT_EQ(U8(ja.TimeAMString), "午前");
    EXPECT_EQ(U8(ja.TimePMString), "午後");
    EXPECT_EQ(ja.ShortMonthNames, def.ShortMonthNames);
    EXPECT_EQ(ja.LongMonthNames, def.LongMonthNames);
    EXPECT_EQ(ja.ShortDayNames, def.ShortDayNames);
    EXPECT_EQ(ja.LongDayNames, def.LongDayNames);
    EXPECT_EQ(U8(ja.LongMonthNames[11]), "12月");
    // Day names start with Sunday at index 0, so index 6 is Saturday.
    EXPECT_EQ(U8(ja.LongDayNames[6]), "土曜日");
    // Formats a negative amount with both, which checks that sign, separators and decimals also
    // work together.
    EXPECT_EQ(Format(u"%m", {-1234.0}, ja), Format(u"%m", {-1234.0}, def));
}

TEST(NlsFormat, OtherLocales)
{
    const FormatSettings en = LocaleFormatSettings(1033);
    EXPECT_EQ(U8(en.ShortDateFormat), "m/d/yyyy");
    // These are the codes used by FormatSettings: month is a lower-case m, and AMPM stands for the
    // half of the day.
    EXPECT_EQ(U8(en.LongDateFormat), "mmmm d, yyyy");
    EXPECT_EQ(U8(en.ShortTimeFormat), "h:mm AMPM");
    EXPECT_EQ(U8(en.LongTimeFormat), "h:mm:ss AMPM");
    EXPECT_EQ(U8(en.TimeAMString), "AM");
    EXPECT_EQ(U8(en.CurrencyString), "$");
    EXPECT_EQ(en.CurrencyDecimals, 2);
    EXPECT_EQ(en.CurrencyFormat, 0);
    // Layout 1 puts the minus before the currency sign, as the formatted amount below shows:
    // -$1,234.50.
    EXPECT_EQ(en.NegCurrFormat, 1);
    EXPECT_EQ(en.ListSeparator, u',');
    EXPECT_EQ(U8(en.LongMonthNames[8]), "September");
    EXPECT_EQ(U8(en.ShortDayNames[1]), "Mon");
    EXPECT_EQ(Format(u"%.2m", {-1234.5}, en), u"-$1,234.50");

    const FormatSettings de = LocaleFormatSettings(0x10407); // the locale's settings, whatever its sort
    EXPECT_EQ(de.DecimalSeparator, u',');
    EXPECT_EQ(de.ThousandSeparator, u'.');
    EXPECT_EQ(de.DateSeparator, u'.');
    EXPECT_EQ(de.ListSeparator, u';');
    EXPECT_EQ(U8(de.ShortDateFormat), "dd.mm.yyyy");
    EXPECT_EQ(U8(de.LongTimeFormat), "hh:mm:ss");
    EXPECT_EQ(U8(de.CurrencyString), "€");
    EXPECT_EQ(de.CurrencyFormat, 3);
    // Layout 8 puts the minus first and the currency sign last after a blank, giving -1.234,50 €.
    // Layout 3 is its counterpart for positive amounts.
    EXPECT_EQ(de.NegCurrFormat, 8);
    EXPECT_EQ(U8(de.LongMonthNames[2]), "März");
    EXPECT_EQ(Format(u"%.2m", {-1234.5}, de), u"-1.234,50 €");

    const FormatSettings es = LocaleFormatSettings(0x0C0A);
    // The word de has to be quoted, since its d would otherwise be read as the code for the day.
    EXPECT_EQ(U8(es.LongDateFormat), "d' de 'mmmm' de 'yyyy");

    const FormatSettings ru = LocaleFormatSettings(1049);
    EXPECT_EQ(U8(ru.LongMonthNames[0]), "январь");
    // The separator is a no-break space, not the ordinary blank it looks like.
    EXPECT_EQ(ru.ThousandSeparator, u'\u00A0');

    const FormatSettings inv = LocaleFormatSettings(LOCALE_INVARIANT);
    EXPECT_EQ(inv.ShortDateFormat, InvariantFormatSettings().ShortDateFormat);
    EXPECT_EQ(inv.CurrencyString, InvariantFormatSettings().CurrencyString);

    // An unknown locale does not raise here, unlike in the compares; it gets the settings of the
    // default locale. The expected values come from LOCALE_USER_DEFAULT, so the check holds for
    // whatever default is configured.
    const FormatSettings unknown = LocaleFormatSettings(0x9999);
    const FormatSettings viaDefault = LocaleFormatSettings(LOCALE_USER_DEFAULT);
    EXPECT_EQ(unknown.ShortDateFormat, viaDefault.ShortDateFormat);
    EXPECT_EQ(unknown.LongDayNames, viaDefault.LongDayNames);
}
