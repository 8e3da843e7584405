#pragma once
// The locale of text in a table: an LCID with comparison options, the code page 8-bit text is stored
// in, and the sort-order version recorded when the table was built (so an index whose order may have
// changed with the collation data is found and rebuilt). A localized item (table, field, key field)
// may carry a locale of its own and otherwise uses the one of the nearest enclosing localized item.

#include "dictionary/qmsdDictionaryItem.h"
#include "platform/Nls.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

// Set by the data dictionary unit's start from the command-line switch "Disable30900LocaleFixes":
// locales then keep the old stream form without a sort version.
inline std::atomic<bool> qmDisable30900LocaleFixes{false};

inline constexpr uint32_t qmLocaleErrorCode = 10043;
// Client versions from which a locale body carries the sort version.
inline constexpr int32_t qmClientVersionLocaleFixes = 30900;

class TqmLocaleDescriptor;

// Class record of the locale family: it creates descriptors by class.
class TqmLocaleDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmLocaleDescriptor* (*)(TqmPersistent* aParent);
    TqmLocaleDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                 TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// In the source file of a locale descriptor class (not the family root).
#define QM_LOCALE_DESCRIPTOR_CLASS_INFO(Name, Parent)                                                        \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmLocaleDescriptorClassInfo,                        \
                     [](::qm::TqmPersistent* aParent) -> ::qm::TqmLocaleDescriptor*                          \
                     { return ::qm::qmNew<Name>(aParent); })

class TqmLocaleDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmLocaleDescriptor)

  public:
    // The system default locale, all options off, no override, no recorded version.
    explicit TqmLocaleDescriptor(TqmPersistent* aParent);
    ~TqmLocaleDescriptor() override;

    uint32_t Locale() const { return ldLocale; }
    // Asks CheckReadOnly; 0 stays 0 (no locale: byte or code-unit order), pseudo locales become the
    // concrete default.
    void SetLocale(uint32_t aValue);
    // The comparison flags NORM_IGNOREKANATYPE, NORM_IGNORENONSPACE, NORM_IGNORESYMBOLS,
    // NORM_IGNOREWIDTH and SORT_STRINGSORT of the five options.
    uint32_t Flags() const;
    void SetFlags(uint32_t aValue);

    bool IgnoreKanaType() const { return ldIgnoreKanaType; }
    void SetIgnoreKanaType(bool aValue) { ldIgnoreKanaType = aValue; }
    bool IgnoreNonSpace() const { return ldIgnoreNonSpace; }
    void SetIgnoreNonSpace(bool aValue) { ldIgnoreNonSpace = aValue; }
    bool IgnoreSymbols() const { return ldIgnoreSymbols; }
    void SetIgnoreSymbols(bool aValue) { ldIgnoreSymbols = aValue; }
    bool IgnoreWidth() const { return ldIgnoreWidth; }
    void SetIgnoreWidth(bool aValue) { ldIgnoreWidth = aValue; }
    bool UseStringSort() const { return ldUseStringSort; }
    void SetUseStringSort(bool aValue) { ldUseStringSort = aValue; }
    uint16_t OverrideStorageCodepage() const { return ldOverrideStorageCodepage; }
    void SetOverrideStorageCodepage(uint16_t aValue) { ldOverrideStorageCodepage = aValue; }
    bool IsDefaultStringLiteralLocale() const { return ldIsDefaultStringLiteralLocale; }
    void SetIsDefaultStringLiteralLocale(bool aValue) { ldIsDefaultStringLiteralLocale = aValue; }
    // The body version last read (1 or 2), 0 before any.
    int32_t Version() const { return ldVersion; }

    // 0 without a locale, else the locale's default ANSI code page.
    uint16_t CompareCodepage() const;
    // The override when set, else CompareCodepage.
    uint16_t StorageCodepage() const;
    // True without a locale or a recorded build version; otherwise whether the running collation's
    // version equals the recorded one. Safe on a dictionary shared by several readers.
    bool CurrentLocaleVersionEqualToBuildVersion();
    // The recorded build version, nil when none.
    const NlsVersionInfoEx* BuildVersion() const { return ldNLSVersionInfoBuild.get(); }

    // Text sorts alike under both: the same LCID and options (code pages and versions aside).
    virtual bool IsCompareable(const TqmLocaleDescriptor* aLocaleDescriptor) const;

    // Checks the locale and override code page; for a build records the running sort version (or
    // drops it without a locale or with the locale fixes off).
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    void DropCurrentVersion();

    int32_t ldVersion = 0;
    uint32_t ldLocale = 0;
    bool ldIgnoreKanaType = false;
    bool ldIgnoreNonSpace = false;
    bool ldIgnoreSymbols = false;
    bool ldIgnoreWidth = false;
    bool ldUseStringSort = false;
    uint16_t ldOverrideStorageCodepage = 0;
    bool ldIsDefaultStringLiteralLocale = false;
    std::atomic<NlsVersionInfoEx*> ldNLSVersionInfoCurrent{nullptr};
    std::unique_ptr<NlsVersionInfoEx> ldNLSVersionInfoBuild;
};

class TqmLocalizedDictionaryItem : public TqmDictionaryItem
{
    QM_CLASS(TqmLocalizedDictionaryItem)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    ~TqmLocalizedDictionaryItem() override;
    // Frees the own locale (which may refuse, keeping this item alive).
    void BeforeDestruction() override;

    TqmLocaleDescriptor* LocaleDescriptor() const { return ldiLocaleDescriptor; }
    TqmLocaleDescriptor* UsedLocaleDescriptor() { return GetUsedLocaleDescriptor(); }
    // The used locale's storage code page, 0 without one.
    uint16_t UsedStorageCodePage();

    // Asks CheckReadOnly; replaces the own locale by a new one of that class (TqmLocaleDescriptor for
    // nil) and returns it.
    TqmLocaleDescriptor* AddLocaleDescriptor(TqmClass aLocaleClass = nullptr);
    // Asks CheckReadOnly; the item then uses the inherited locale.
    void RemoveLocaleDescriptor();

    // While the cache is active, the cached one; else the own locale, else the inherited one.
    virtual TqmLocaleDescriptor* GetUsedLocaleDescriptor();
    // The used locale of the nearest enclosing localized item; nil when none.
    virtual TqmLocaleDescriptor* FindInheritedLocaleDescriptor();
    // The locale part inside the bodies of fields, key fields and tables.
    virtual void WriteLocalePart(TqmWriter& aWriter, int32_t aClientVersion);
    virtual void ReadLocalePart(TqmReader& aReader);

    void ActivateCache() override;
    void DeactivateCache() override;
    // For the locale class (or a descendant) the used locale, possibly nil.
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmLocaleDescriptor* ldiLocaleDescriptor = nullptr;
    TqmLocaleDescriptor* ldiCachedLocaleDescriptor = nullptr;
    uint16_t ldiCachedStorageCodePage = 0;
};

} // namespace qm
