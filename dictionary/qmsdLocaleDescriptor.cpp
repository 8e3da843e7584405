/*
 * Gives dictionary items a locale that decides how their text compares and which code page its
 * 8-bit form uses, and streams that locale with them. A localized item owns at most one
 * descriptor; without one, the related-descriptor search climbs to an enclosing item that answers.
 * Validation for a build records the system's sort version, the stream carries it, and a later
 * comparison with a freshly fetched version tells whether the order still holds. While an item's
 * cache is active, lookups return what activation resolved.
 */
#include "dictionary/qmsdLocaleDescriptor.h"

#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"

#include <cstring>

namespace qm
{

namespace
{

TStringList* gLocaleDescriptorRegistry = nullptr;

// Stored in the root class record, so AddLocaleDescriptor creates the base class by the same call
// through Create that it uses for derived ones.
TqmLocaleDescriptor* CreateLocaleDescriptor(TqmPersistent* aParent)
{
    return qmNew<TqmLocaleDescriptor>(aParent);
}

// A difference in any of the four members, the custom version GUID included, counts as another
// sort order.
bool SameVersion(const NlsVersionInfoEx& a, const NlsVersionInfoEx& b)
{
    return a.dwNLSVersion == b.dwNLSVersion && a.dwDefinedVersion == b.dwDefinedVersion &&
           a.dwEffectiveId == b.dwEffectiveId && a.guidCustomVersion == b.guidCustomVersion;
}

// Frees an owned descriptor from a destructor: a refused two-phase release still destroys it.
void FreeQuietly(TqmLocaleDescriptor*& aDescriptor) noexcept
{
    // The caller's pointer is nulled before the release starts, so code that runs during it no
    // longer finds the descriptor.
    TqmLocaleDescriptor* d = std::exchange(aDescriptor, nullptr);
    if (!d) return;
    // An exception leaving this noexcept function would end the program, so a refusal is caught
    // here.
    try
    {
        qmFree(d);
    }
    catch (...)
    {
        delete d;
    }
}

} // namespace

// The locale class needs its own kind of class record: AddLocaleDescriptor casts to it to reach
// the factory.
QM_CLASS_INFO_AS(TqmLocaleDescriptor, TqmDictionaryItem::StaticClass(), TqmLocaleDescriptorClassInfo,
                 CreateLocaleDescriptor, &gLocaleDescriptorRegistry)
QM_CLASS_INFO(TqmLocalizedDictionaryItem, TqmDictionaryItem)

// ---------------------------------------------------------------------------------------------------
// Locale descriptor

TqmLocaleDescriptor::TqmLocaleDescriptor(TqmPersistent* aParent)
    : TqmDictionaryItem(aParent), ldLocale(ConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT))
{
}

// The fetched version is a raw pointer inside an atomic and has to be deleted by hand; the build
// version frees itself.
TqmLocaleDescriptor::~TqmLocaleDescriptor()
{
    DropCurrentVersion();
}

void TqmLocaleDescriptor::DropCurrentVersion()
{
    // Swapping in null in one step keeps two calls from deleting the same record. It does not wait
    // for a reader that has already loaded the pointer, so it must not run beside
    // CurrentLocaleVersionEqualToBuildVersion.
    delete ldNLSVersionInfoCurrent.exchange(nullptr);
}

void TqmLocaleDescriptor::SetLocale(uint32_t aValue)
{
    CheckReadOnly();
    // Converting before the comparison matters: LOCALE_SYSTEM_DEFAULT set on a descriptor that
    // already holds that concrete LCID is no change and keeps the fetched version.
    const uint32_t locale = aValue == 0 ? 0 : ConvertDefaultLocale(aValue);
    // The running version fetched for another locale no longer applies.
    if (locale != ldLocale) DropCurrentVersion();
    ldLocale = locale;
}

uint32_t TqmLocaleDescriptor::Flags() const
{
    return (ldIgnoreKanaType ? NORM_IGNOREKANATYPE : 0) | (ldIgnoreNonSpace ? NORM_IGNORENONSPACE : 0) |
           (ldIgnoreSymbols ? NORM_IGNORESYMBOLS : 0) | (ldIgnoreWidth ? NORM_IGNOREWIDTH : 0) |
           (ldUseStringSort ? SORT_STRINGSORT : 0);
}

void TqmLocaleDescriptor::SetFlags(uint32_t aValue)
{
    CheckReadOnly();
    // Bits outside the five options are dropped. NORM_IGNORECASE | NORM_IGNOREWIDTH, for example,
    // reads back from Flags as NORM_IGNOREWIDTH alone.
    ldIgnoreKanaType = aValue & NORM_IGNOREKANATYPE;
    ldIgnoreNonSpace = aValue & NORM_IGNORENONSPACE;
    ldIgnoreSymbols = aValue & NORM_IGNORESYMBOLS;
    ldIgnoreWidth = aValue & NORM_IGNOREWIDTH;
    ldUseStringSort = aValue & SORT_STRINGSORT;
}

uint16_t TqmLocaleDescriptor::CompareCodepage() const
{
    if (ldLocale == 0) return 0;
    std::u16string text;
    // The system's own locale data is asked, not the user's overrides, so the code page does not
    // vary with personal settings.
    if (!GetLocaleInfoW(ldLocale, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_NOUSEROVERRIDE, text) || text.empty())
        qmRaiseLastOSErrorUnknown();
    // The system gives the number as decimal text, such as "1252".
    return uint16_t(StrToInt(text));
}

uint16_t TqmLocaleDescriptor::StorageCodepage() const
{
    // An override of 0 means none. For US English, 0 gives 1252 while 850 gives 850.
    return ldOverrideStorageCodepage != 0 ? ldOverrideStorageCodepage : CompareCodepage();
}

bool TqmLocaleDescriptor::CurrentLocaleVersionEqualToBuildVersion()
{
    // With nothing to compare, the order counts as unchanged.
    if (ldLocale == 0 || !ldNLSVersionInfoBuild) return true;
    // Acquire pairs with the publishing exchange below, so a reader that sees the pointer also
    // sees the filled record.
    NlsVersionInfoEx* current = ldNLSVersionInfoCurrent.load(std::memory_order_acquire);
    if (!current)
    {
        // The record is filled before it is published. If the fetch throws, it is freed and
        // nothing is cached.
        auto fresh = std::make_unique<NlsVersionInfoEx>();
        qmGetNLSVersion(ldLocale, *fresh);
        // Has to start as null: the exchange succeeds only while no record is published, and on
        // failure it puts the winner's pointer here.
        NlsVersionInfoEx* expected = nullptr;
        // Concurrent first uses keep one record; the losers drop theirs.
        if (ldNLSVersionInfoCurrent.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
            current = fresh.release();
        else
            current = expected;
    }
    return SameVersion(*current, *ldNLSVersionInfoBuild);
}

bool TqmLocaleDescriptor::IsCompareable(const TqmLocaleDescriptor* aLocaleDescriptor) const
{
    // The base comparison is called by its qualified name, because this class's IsEqual would also
    // compare the override code page.
    return TqmDictionaryItem::IsEqual(aLocaleDescriptor) && ldLocale == aLocaleDescriptor->ldLocale &&
           Flags() == aLocaleDescriptor->Flags();
}

void TqmLocaleDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    if (ldLocale != 0 && !qmIsKnownLocale(ldLocale))
        throw EqmLocaleDescriptorException(qmLocaleErrorCode, u"Locale not supported/installed: %d",
                                           {ldLocale});
    if (ldOverrideStorageCodepage != 0 && !qmIsKnownCodePage(ldOverrideStorageCodepage))
        throw EqmLocaleDescriptorException(qmLocaleErrorCode, u"Invalid codepage: %d",
                                           {ldOverrideStorageCodepage});
    // Plain validation ends here and leaves the recorded version alone.
    if (!aForBuild) return;
    // A build overwrites the earlier record. Without a locale, or with the fixes off, the record
    // is cleared so that no stale version is compared or saved.
    if (!qmDisable30900LocaleFixes.load() && ldLocale != 0)
    {
        if (!ldNLSVersionInfoBuild) ldNLSVersionInfoBuild = std::make_unique<NlsVersionInfoEx>();
        qmGetNLSVersion(ldLocale, *ldNLSVersionInfoBuild);
    }
    else
        ldNLSVersionInfoBuild.reset();
}

// The recorded sort version takes no part, so definitions built under different collation versions
// still count as equal.
bool TqmLocaleDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmLocaleDescriptor*>(aItem);
    return other && ldLocale == other->ldLocale && Flags() == other->Flags() &&
           ldOverrideStorageCodepage == other->ldOverrideStorageCodepage;
}

void TqmLocaleDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmLocaleDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // A client at 30899 gets body version 1 and one at 30900 gets version 2, unless the fixes are
    // off.
    const int32_t version =
        aClientVersion < qmClientVersionLocaleFixes || qmDisable30900LocaleFixes.load() ? 1 : 2;
    // From here on the order of writes is the stream format; LoadFromReader reads in the same
    // order.
    aWriter.WriteInteger(version);
    aWriter.WriteInteger(int32_t(ldLocale));
    aWriter.WriteBoolean(ldIgnoreKanaType);
    aWriter.WriteBoolean(ldIgnoreNonSpace);
    aWriter.WriteBoolean(ldIgnoreSymbols);
    aWriter.WriteBoolean(ldIgnoreWidth);
    aWriter.WriteBoolean(ldUseStringSort);
    aWriter.WriteInteger(int32_t(ldOverrideStorageCodepage));
    if (version == 2)
    {
        // The flag tells the reader whether the four version members follow.
        aWriter.WriteBoolean(ldNLSVersionInfoBuild != nullptr);
        if (ldNLSVersionInfoBuild)
        {
            aWriter.WriteInteger(int32_t(ldNLSVersionInfoBuild->dwNLSVersion));
            aWriter.WriteInteger(int32_t(ldNLSVersionInfoBuild->dwDefinedVersion));
            aWriter.WriteInteger(int32_t(ldNLSVersionInfoBuild->dwEffectiveId));
            aWriter.WriteGuid(ldNLSVersionInfoBuild->guidCustomVersion);
        }
    }
}

void TqmLocaleDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    // An unknown body version is refused before any of this class's own fields change.
    if (version != 1 && version != 2) throw EqmLocaleDescriptorException(qmIncompatibleStreamErrorCode);
    ldVersion = version;
    const uint32_t locale = uint32_t(aReader.ReadInteger());
    if (locale != ldLocale) DropCurrentVersion();
    ldLocale = locale;
    ldIgnoreKanaType = aReader.ReadBoolean();
    ldIgnoreNonSpace = aReader.ReadBoolean();
    ldIgnoreSymbols = aReader.ReadBoolean();
    ldIgnoreWidth = aReader.ReadBoolean();
    ldUseStringSort = aReader.ReadBoolean();
    ldOverrideStorageCodepage = uint16_t(aReader.ReadInteger());
    // The version test must come first: a version 1 body holds no such flag, and reading one would
    // consume what follows. Version 1 or a false flag clears the old record.
    if (version == 2 && aReader.ReadBoolean())
    {
        if (!ldNLSVersionInfoBuild) ldNLSVersionInfoBuild = std::make_unique<NlsVersionInfoEx>();
        ldNLSVersionInfoBuild->dwNLSVersion = uint32_t(aReader.ReadInteger());
        ldNLSVersionInfoBuild->dwDefinedVersion = uint32_t(aReader.ReadInteger());
        ldNLSVersionInfoBuild->dwEffectiveId = uint32_t(aReader.ReadInteger());
        ldNLSVersionInfoBuild->guidCustomVersion = aReader.ReadGuid();
    }
    else
        ldNLSVersionInfoBuild.reset();
}

// ---------------------------------------------------------------------------------------------------
// Localized item

TqmLocalizedDictionaryItem::~TqmLocalizedDictionaryItem()
{
    // Finds null when BeforeDestruction has already freed the descriptor; otherwise frees it
    // without throwing.
    FreeQuietly(ldiLocaleDescriptor);
}

void TqmLocalizedDictionaryItem::BeforeDestruction()
{
    // Comes before the base step, so a refusal stops the destruction before the base part is
    // touched.
    qmFreeAndNil(ldiLocaleDescriptor);
    TqmDictionaryItem::BeforeDestruction();
}

uint16_t TqmLocalizedDictionaryItem::UsedStorageCodePage()
{
    if (diCacheActive) return ldiCachedStorageCodePage;
    TqmLocaleDescriptor* used = GetUsedLocaleDescriptor();
    return used ? used->StorageCodepage() : 0;
}

TqmLocaleDescriptor* TqmLocalizedDictionaryItem::AddLocaleDescriptor(TqmClass aLocaleClass)
{
    CheckReadOnly();
    const TqmClass cls = aLocaleClass ? aLocaleClass : TqmLocaleDescriptor::StaticClass();
    auto* info = dynamic_cast<const TqmLocaleDescriptorClassInfo*>(cls);
    // The class is checked before the old descriptor is freed, so a wrong class leaves the item as
    // it was.
    if (!info || !cls->InheritsFrom(TqmLocaleDescriptor::StaticClass()))
        throw EAssertionFailed(u"Assertion failed (not a locale descriptor class: " + cls->ClassName() +
                               u")");
    qmFreeAndNil(ldiLocaleDescriptor);
    ldiLocaleDescriptor = info->Create(this);
    return ldiLocaleDescriptor;
}

void TqmLocalizedDictionaryItem::RemoveLocaleDescriptor()
{
    CheckReadOnly();
    qmFreeAndNil(ldiLocaleDescriptor);
}

TqmLocaleDescriptor* TqmLocalizedDictionaryItem::GetUsedLocaleDescriptor()
{
    if (diCacheActive) return ldiCachedLocaleDescriptor;
    return ldiLocaleDescriptor ? ldiLocaleDescriptor : FindInheritedLocaleDescriptor();
}

TqmLocaleDescriptor* TqmLocalizedDictionaryItem::FindInheritedLocaleDescriptor()
{
    // The item search without this item's own answer: the enclosing localized items answer.
    TqmDictionaryItem* found = nullptr;
    // The qualified call skips this class's override, which would ask GetUsedLocaleDescriptor and
    // come back here without end.
    if (!TqmDictionaryItem::FindRelatedDescriptorOfType(TqmLocaleDescriptor::StaticClass(), found, nullptr))
        return nullptr;
    return static_cast<TqmLocaleDescriptor*>(found);
}

void TqmLocalizedDictionaryItem::WriteLocalePart(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmLocaleizedDictionaryItemException(qmIncompatibleVersionErrorCode);
    // The version of this part; ReadLocalePart accepts no other.
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(ldiLocaleDescriptor != nullptr);
    if (ldiLocaleDescriptor)
    {
        // The class name precedes the body so that the reader can create the right descriptor
        // before loading it.
        aWriter.WriteString(ldiLocaleDescriptor->ClassName());
        ldiLocaleDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmLocalizedDictionaryItem::ReadLocalePart(TqmReader& aReader)
{
    if (aReader.ReadInteger() != 1) throw EqmLocaleizedDictionaryItemException(qmIncompatibleStreamErrorCode);
    if (!aReader.ReadBoolean()) return;
    const std::u16string name = aReader.ReadString();
    const TqmClass cls = FindDescriptorClass(TqmLocaleDescriptor::StaticClass(), name);
    // An unknown class has to fail, since the stream gives no length by which its body could be
    // skipped.
    if (!cls)
        throw EqmLocaleizedDictionaryItemException(qmClassNotSupportedErrorCode,
                                                   u"%s class is not supported: %s",
                                                   {std::u16string(u"LocaleDescriptor"), name});
    AddLocaleDescriptor(cls)->LoadFromReader(aReader);
}

void TqmLocalizedDictionaryItem::ActivateCache()
{
    if (diCacheActive) return;
    // Has to run before the base activation: once diCacheActive is set, the lookup would return
    // the still empty cached field.
    ldiCachedLocaleDescriptor = GetUsedLocaleDescriptor();
    ldiCachedStorageCodePage = ldiCachedLocaleDescriptor ? ldiCachedLocaleDescriptor->StorageCodepage() : 0;
    TqmDictionaryItem::ActivateCache();
}

void TqmLocalizedDictionaryItem::DeactivateCache()
{
    // The base goes first, so lookups have left the cache before its fields are emptied.
    TqmDictionaryItem::DeactivateCache();
    ldiCachedLocaleDescriptor = nullptr;
    ldiCachedStorageCodePage = 0;
}

bool TqmLocalizedDictionaryItem::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                             TqmDictionaryItem* aFrom)
{
    if (aType->InheritsFrom(TqmLocaleDescriptor::StaticClass()))
    {
        // The search ends here even with a null result, because the lookup has already asked the
        // enclosing items.
        aDescriptor = GetUsedLocaleDescriptor();
        return true;
    }
    return TqmDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TqmLocalizedDictionaryItem::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    // Only an own descriptor is checked; an inherited one belongs to the item that owns it.
    if (ldiLocaleDescriptor) ldiLocaleDescriptor->CheckValid(aForBuild);
}

bool TqmLocalizedDictionaryItem::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmLocalizedDictionaryItem*>(aItem);
    if (!other) return false;
    // An own locale never equals an inherited one, even if both would resolve to the same
    // settings.
    if (!ldiLocaleDescriptor || !other->ldiLocaleDescriptor)
        return !ldiLocaleDescriptor && !other->ldiLocaleDescriptor;
    return ldiLocaleDescriptor->IsEqual(other->ldiLocaleDescriptor);
}

} // namespace qm
