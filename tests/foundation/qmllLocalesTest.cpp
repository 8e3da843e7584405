/*
 * Checks the two-way mapping between display names and locale or code page ids, along with the
 * sorted lists, shared format settings and NLS version records tied to those ids. Most tests walk
 * a table of literal pairs and look each one up in both directions, expecting "<Unknown>" or -1 on
 * a miss. Lists and format settings are handed out as pointers or references to shared objects, so
 * their tests compare addresses, also between racing threads. The test that changes the thread
 * locale does so on a separate thread, which leaves the runner's own locale alone.
 */
#include "foundation/qmllLocales.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

// Raises ASCII a to z and leaves other characters as they are. The argument is a copy, so the
// caller's text keeps its case for later comparisons.
std::u16string Upper(std::u16string s)
{
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return s;
}

TEST(qmllLocales, BuiltInNamesRoundTrip)
{
    // The exact count has to change together with the table, since an entry dropped by accident
    // would otherwise just make the loop shorter.
    ASSERT_EQ(qmBuiltInLocaleNames().size(), 142u);
    for (const TqmLocaleName& e : qmBuiltInLocaleNames())
    {
        SCOPED_TRACE(e.LocaleID);
        EXPECT_TRUE(qmIsKnownLocale(e.LocaleID));
        EXPECT_EQ(qmLocaleName(e.LocaleID), e.Name);
        // Name lookups return a signed value so that -1 can mean "not found", hence the cast of
        // the unsigned id.
        EXPECT_EQ(qmLocaleFromName(e.Name), int32_t(e.LocaleID));
        // Lookups ignore case.
        EXPECT_EQ(qmLocaleFromName(Upper(e.Name)), int32_t(e.LocaleID));
    }
}

// The upper word of a locale id selects the sort, so 0x10407 is 0x0407 with sort 1. Both have a
// name of their own, and each name must lead back to its full id, not just to the language part.
TEST(qmllLocales, BuiltInNamesReplaceThePlatformsOwn)
{
    const struct
    {
        uint32_t id;
        std::u16string_view name;
    } cases[] = {
        {0x10407, u"German (Germany) Phone Book (DIN)"},
        {0x0407, u"German (Germany) Dictionary"},
        {0x0411, u"Japanese XJIS"},
        {0x0C0A, u"Spanish (International Sort) International"},
        {0x040A, u"Spanish (Traditional Sort) Traditional"},
        {0x30404, u"Chinese (Taiwan) Bopomofo"},
        {0x1040E, u"Hungarian Technical"},
        {0x10437, u"Georgian Modern"},
        {0x0436, u"Afrikaans"},
        {0x042A, u"Vietnamese"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(qmLocaleName(c.id), c.name);
        EXPECT_EQ(qmLocaleFromName(c.name), int32_t(c.id));
    }
}

// The reverse lookup has to find these names as well, so it cannot stop at the built-in table.
TEST(qmllLocales, OtherLocalesAreNamedByLanguageAndSort)
{
    // Locales outside the built-in table: the language name alone for the default sort.
    const struct
    {
        uint32_t id;
        std::u16string_view name;
    } cases[] = {
        {0x0428, u"Tajik"},
        {0x4009, u"English (India)"},
        {0x101A, u"Croatian (Bosnia and Herzegovina)"},
        {0x540A, u"Spanish (United States)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(qmLocaleName(c.id), c.name);
        EXPECT_EQ(qmLocaleFromName(c.name), int32_t(c.id));
    }
}

TEST(qmllLocales, UnlistedIdsAndNames)
{
    // Pseudo locales, the invariant locale and ids the platform does not enumerate.
    for (uint32_t id : {0u, 0x7Fu, 0x400u, 0x800u, 0x9u, 0x0417u, 0xFFFFu, 0x12345678u, 0xFFFFFFFFu})
    {
        // A miss is reported by two functions, and both must agree for the same id.
        SCOPED_TRACE(id);
        EXPECT_EQ(qmLocaleName(id), u"<Unknown>");
        EXPECT_FALSE(qmIsKnownLocale(id));
    }
    // "German (Germany)" and "Japanese" are what the platform calls 0x0407 and 0x0411, but the
    // built-in names win.
    for (std::u16string_view name : {u"", u"Klingon", u"German (Germany)", u"Japanese", u"<Unknown>",
                                     u"Japanese XJIS ", u"Japanese  XJIS"})
    {
        // Copying each char16_t into a char is enough for the trace because these names are plain
        // ASCII.
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        // Apart from case the match is exact: a trailing or doubled space makes it fail, and the
        // "<Unknown>" placeholder does not map back to an id.
        EXPECT_EQ(qmLocaleFromName(name), -1);
    }
}

TEST(qmllLocales, ListIsSortedWithoutDuplicatesAndHoldsEveryEnumeratedLocale)
{
    const TStringList& list = qmLocaleList();
    // Alternate sorts are requested too, because ids with a sort in the upper word count as
    // entries of their own.
    std::vector<uint32_t> ids = EnumSystemLocales(LCID_SUPPORTED | LCID_ALTERNATE_SORTS);
    EXPECT_EQ(size_t(list.Count()), ids.size());
    for (uint32_t id : ids)
        EXPECT_TRUE(qmIsKnownLocale(id)) << id;
    // A strict "less than" between neighbours proves order and uniqueness at once, since equal
    // names would compare as 0.
    for (int i = 1; i < list.Count(); ++i)
        EXPECT_LT(list.CompareStrings(list.Get(i - 1), list.Get(i)), 0) << i;
    // Different names could still carry the same id, so ids are checked separately; insert reports
    // false in second for a repeat.
    std::set<uint32_t> seen;
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_TRUE(seen.insert(qmListedID(list, i)).second) << i;
    EXPECT_EQ(&list, &qmLocaleList());
}

TEST(qmllLocales, ConcurrentFirstUseBuildsOneList)
{
    // Each thread writes its own preallocated slot, so the vector needs no lock, and the slots are
    // read after the joins.
    std::vector<const TStringList*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = i % 2 ? &qmLocaleList() : &qmCodePageList(); });
    for (std::thread& t : threads)
        t.join();
    // Even slots hold the code page list and odd slots the locale list. Slots 0 and 1 serve as
    // references, so slot 5 is compared with slot 1.
    for (size_t i = 2; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], seen[i % 2]);
    EXPECT_NE(seen[0], seen[1]);
}

TEST(qmllCodePages, NamesAreTheDescriptionsOfThePlatform)
{
    const struct
    {
        uint32_t cp;
        std::u16string_view name;
    } cases[] = {
        {932, u"ANSI/OEM - Japanese Shift-JIS"},
        {65001, u"UTF-8"},
        {1252, u"ANSI - Latin I"},
        {51932, u"EUC - Japanese"},
        // The name ends at the first ")", even inside the description.
        {1026, u"IBM EBCDIC - Turkish (Latin-5"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cp);
        CPInfoEx info;
        // Stops here if the platform lacks the code page, so that its absence does not show up as
        // a wrong name.
        ASSERT_TRUE(GetCPInfoEx(c.cp, info));
        EXPECT_EQ(qmCodePageName(c.cp), c.name);
        EXPECT_TRUE(qmIsKnownCodePage(c.cp));
        EXPECT_EQ(qmCodePageFromName(c.name), int32_t(c.cp));
        // Upper takes a string, and a string_view converts to one only explicitly.
        EXPECT_EQ(qmCodePageFromName(Upper(std::u16string(c.name))), int32_t(c.cp));
    }
}

TEST(qmllCodePages, EveryListedNameRoundTrips)
{
    const TStringList& list = qmCodePageList();
    // Keeps the loop below from passing on an empty or nearly empty list.
    ASSERT_GT(list.Count(), 20);
    for (int i = 0; i < list.Count(); ++i)
    {
        const uint32_t cp = qmListedID(list, i);
        SCOPED_TRACE(cp);
        EXPECT_EQ(qmCodePageName(cp), list.Get(i));
        // This also requires distinct descriptions: if two code pages shared one, the lookup could
        // return just one of them.
        EXPECT_EQ(qmCodePageFromName(list.Get(i)), int32_t(cp));
        // Names are descriptions, never the raw "number  (description)" form.
        EXPECT_FALSE(list.Get(i)[0] >= u'0' && list.Get(i)[0] <= u'9');
    }
}

TEST(qmllCodePages, UnlistedCodePagesAndNames)
{
    // The pseudo code pages, UTF-16 (not 8-bit) and numbers nobody uses.
    for (uint32_t cp : {0u, 1u, 3u, 1200u, 1201u, 12345u, 65535u, 65536u + 932u})
    {
        SCOPED_TRACE(cp);
        // The last id, 65536 + 932, would turn into 932 if it were cut to 16 bits, so it shows
        // that the whole value is compared.
        EXPECT_EQ(qmCodePageName(cp), u"<Unknown>");
        EXPECT_FALSE(qmIsKnownCodePage(cp));
    }
    // Neither the number as text, nor part of a description, nor the raw platform form is accepted
    // in place of the full description.
    for (std::u16string_view name : {u"", u"932", u"Shift-JIS", u"932  (ANSI/OEM - Japanese Shift-JIS)"})
        EXPECT_EQ(qmCodePageFromName(name), -1);
}

// Runs on a thread of its own: the thread locale and the cache are per thread.
TEST(qmllCodePages, ThreadLocaleCodePageFollowsTheThreadLocale)
{
    std::thread(
        []
        {
            EXPECT_EQ(qmThreadLocaleCodePage(), int32_t(ThreadAnsiCodePage()));
            // 0x042B has no ANSI code page, so 0 is a proper answer there and not a failure.
            // 0x0409 comes back at the end to show that returning to an earlier locale gives its
            // code page again.
            const struct
            {
                uint32_t locale;
                int32_t cp;
            } cases[] = {
                {0x0409, 1252}, {0x0419, 1251}, {0x0411, 932}, {0x042B, 0}, {0x0804, 936}, {0x0409, 1252},
            };
            for (const auto& c : cases)
            {
                SCOPED_TRACE(c.locale);
                ASSERT_TRUE(SetThreadLocale(c.locale));
                EXPECT_EQ(qmThreadLocaleCodePage(), c.cp);
                // The repeated call covers the answer for an unchanged locale, which must equal
                // the freshly determined one.
                EXPECT_EQ(qmThreadLocaleCodePage(), c.cp);
            }
        })
        .join();
    // Another thread keeps its own locale and cache.
    int32_t other = -2;
    // The start value -2 is no expected result, so it would reveal a call that did not store
    // anything.
    std::thread([&other] { other = qmThreadLocaleCodePage(); }).join();
    EXPECT_EQ(other, int32_t(ThreadAnsiCodePage()));
}

TEST(qmllFormatSettings, OneSharedRecordPerLocale)
{
    const FormatSettings* us = qmLocaleFormatSettings(0x0409);
    const FormatSettings* de = qmLocaleFormatSettings(0x0407);
    ASSERT_NE(us, nullptr);
    // Asking again after another locale was requested must give the same address, so adding a
    // record may not move or replace earlier ones.
    EXPECT_EQ(us, qmLocaleFormatSettings(0x0409));
    EXPECT_EQ(de, qmLocaleFormatSettings(0x0407));
    EXPECT_NE(us, de);
    EXPECT_EQ(us->DecimalSeparator, u'.');
    EXPECT_EQ(de->DecimalSeparator, u',');
    EXPECT_EQ(de->ThousandSeparator, u'.');
    // Unknown ids get a record of their own with the default locale's settings.
    const FormatSettings* unknown = qmLocaleFormatSettings(0x12345);
    EXPECT_EQ(unknown, qmLocaleFormatSettings(0x12345));
    EXPECT_EQ(unknown->ShortDateFormat, LocaleFormatSettings(DefaultLcid()).ShortDateFormat);
}

TEST(qmllFormatSettings, ConcurrentRequestsShareOneRecord)
{
    constexpr int kThreads = 8;
    std::vector<const FormatSettings*> seen(kThreads * 3, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&seen, t]
            {
                seen[t * 3] = qmLocaleFormatSettings(0x040C);
                seen[t * 3 + 1] = qmLocaleFormatSettings(0x0C0A);
                seen[t * 3 + 2] = qmLocaleFormatSettings(0x040C);
            });
    for (std::thread& t : threads)
        t.join();
    // Slots with i % 3 == 1 hold 0x0C0A and the rest 0x040C. Slot 4 is therefore compared with
    // slot 1, and slot 5 with slot 0.
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], seen[i % 3 == 1 ? 1 : 0]) << i;
}

TEST(qmllFormatSettings, InvariantSettingsAreCultureIndependent)
{
    const FormatSettings& inv = qmInvariantFormatSettings();
    EXPECT_EQ(inv.DecimalSeparator, u'.');
    EXPECT_EQ(inv.ThousandSeparator, u',');
    EXPECT_EQ(&inv, &qmInvariantFormatSettings());
    // The conversion inserts no thousand separators, so the comma from the settings does not
    // appear.
    EXPECT_EQ(FloatToStr(1234.5, inv), u"1234.5");
}

TEST(qmllNlsVersion, RecordOfAListedLocale)
{
    NlsVersionInfoEx a, b, phone;
    qmGetNLSVersion(0x0407, a);
    qmGetNLSVersion(0x0407, b);
    qmGetNLSVersion(0x10407, phone);
    // Four 32-bit fields plus a 16-byte GUID make 32 bytes.
    EXPECT_EQ(a.dwNLSVersionInfoSize, 32u);
    EXPECT_EQ(a.dwEffectiveId, 0x0407u);
    EXPECT_EQ(phone.dwEffectiveId, 0x10407u);
    EXPECT_NE(a.dwNLSVersion, 0u);
    // Two separately filled records must agree, so no field may keep leftover content.
    EXPECT_EQ(a.dwNLSVersion, b.dwNLSVersion);
    EXPECT_EQ(a.dwDefinedVersion, b.dwDefinedVersion);
    EXPECT_EQ(a.guidCustomVersion, b.guidCustomVersion);
    // The default locale is reported as the locale it stands for.
    NlsVersionInfoEx def;
    qmGetNLSVersion(LOCALE_SYSTEM_DEFAULT, def);
    EXPECT_EQ(def.dwEffectiveId, DefaultLcid());
}

TEST(qmllNlsVersion, UnlistedLocaleLeavesEffectiveIdZero)
{
    for (uint32_t id : {0x12345u, 0x7Fu, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(id);
        NlsVersionInfoEx v;
        // Values of 99 are planted so that a field the call leaves untouched is noticed.
        v.dwNLSVersion = 99;
        v.dwEffectiveId = 99;
        qmGetNLSVersion(id, v);
        EXPECT_EQ(v.dwEffectiveId, 0u);
        // For the invariant locale just the effective id is checked; its version field is left
        // open.
        if (id != 0x7F)
        {
            EXPECT_EQ(v.dwNLSVersion, 0u); // cleared, nothing filled in
        }
    }
}

} // namespace
} // namespace qm
