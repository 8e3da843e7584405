#pragma once
// Locales, code pages and format settings: the engine's lists of locale and code-page names (the
// names SQL statements and the meta-tables use), the code page of the calling thread's locale, the
// default code page of the 8-bit conversions, format settings cached per locale, the invariant format
// settings and the sort-table version of a locale.

#include "platform/CodePages.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "platform/StringList.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm
{

// The answer of qmLocaleName and qmCodePageName for an id that is not listed.
inline constexpr char16_t qmUnknownName[] = u"<Unknown>";

// The code page of the narrow/wide conversions when none is given: the ANSI code page of the calling
// thread's locale, resolved by the converter on each call.
inline constexpr uint16_t qmDefaultCodePage = uint16_t(CP_THREAD_ACP);

// ---------------------------------------------------------------------------------------------------
// Locale and code-page lists. Both are sorted, case-insensitive and without duplicate names; each
// name carries its id as the attached object (read it with qmListedID). Built once on first use and
// kept to the end of the process; callers only read them.

const TStringList& qmLocaleList();
// The locale id of a display name, -1 when the name is not listed.
int32_t qmLocaleFromName(std::u16string_view aName);
// The display name of a locale id, qmUnknownName when it is not listed.
std::u16string qmLocaleName(uint32_t aLocaleID);
bool qmIsKnownLocale(uint32_t aLocaleID);

const TStringList& qmCodePageList();
int32_t qmCodePageFromName(std::u16string_view aName);
std::u16string qmCodePageName(uint32_t aCodePage);
bool qmIsKnownCodePage(uint32_t aCodePage);

// The id attached to line aIndex of either list.
inline uint32_t qmListedID(const TStrings& aList, int aIndex)
{
    return uint32_t(reinterpret_cast<uintptr_t>(aList.Objects(aIndex)));
}

// One display name of the built-in table; these names replace the platform's for their ids.
struct TqmLocaleName
{
    uint32_t LocaleID;
    const char16_t* Name;
};
std::span<const TqmLocaleName> qmBuiltInLocaleNames();

// ---------------------------------------------------------------------------------------------------
// Code pages and format settings

// The ANSI code page of the calling thread's current locale, -1 when it cannot be read. Cached per
// thread together with the locale it belongs to.
int32_t qmThreadLocaleCodePage();

// The format settings of a locale, built on first request and shared: the same pointer for the same
// id, valid to the end of the process. Unknown ids get the default locale's settings.
const FormatSettings* qmLocaleFormatSettings(uint32_t aLocaleID);

// The settings of the invariant locale (127): culture-independent number and date text.
const FormatSettings& qmInvariantFormatSettings();

// The sort-table version of a locale for string comparison: the 32-byte record, or its 12-byte short
// form when only that can be had. The effective locale id is 0 when it is not a listed locale.
void qmGetNLSVersion(uint32_t aLocaleID, NlsVersionInfoEx& aVersion);

} // namespace qm
