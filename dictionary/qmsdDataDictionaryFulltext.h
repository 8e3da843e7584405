#pragma once
// Full-text index definitions inside a table's data dictionary. One custom descriptor named "Fulltext"
// holds the full-text indexes of a table; each index has a location index (an index of the table whose
// key is the record number) and three hubs: token extractors (which fields give text), token filters
// (how text is cut and normalised into tokens) and token indexes (where tokens are kept). Hubs are
// named, ordered lists; an item's number is its position in its hub. Extractors and token indexes
// carry filter hubs of their own.
//
// Every full-text item streams the layers of its class chain, each an Integer version followed by the
// layer's values; items do not stream a locale part.

#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllWideString.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Exceptions

QM_DECLARE_EXCEPTION(EqmFulltextDescriptorException, EqmBaseCustomDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseFulltextDictionaryItemException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmFulltextIndexDescriptorException, EqmBaseFulltextDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseFulltextIndexDictionaryItemException, EqmBaseFulltextDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmNumberedFulltextIndexDictionaryItemException,
                     EqmBaseFulltextIndexDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseTokenSourceDescriptorException, EqmNumberedFulltextIndexDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseTokenIndexDescriptorException, EqmNumberedFulltextIndexDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseTokenExtractorDescriptorException, EqmBaseTokenSourceDescriptorException)
QM_DECLARE_EXCEPTION(EqmTokenExtractorHubDescriptorException, EqmBaseTokenExtractorDescriptorException)
QM_DECLARE_EXCEPTION(EqmFieldTokenExtractorDescriptorException, EqmBaseTokenExtractorDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseTokenFilterDescriptorException, EqmBaseTokenSourceDescriptorException)
QM_DECLARE_EXCEPTION(EqmTokenFilterHubDescriptorException, EqmBaseTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmTokenIndexHubDescriptorException, EqmBaseTokenIndexDescriptorException)

QM_DECLARE_EXCEPTION(EqmBaseSeparatorTokenFilterDescriptorException, EqmBaseTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmWideCharSeparatorTokenFilterDescriptorException,
                     EqmBaseSeparatorTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmCategorySeparatorTokenFilterDescriptorException,
                     EqmBaseSeparatorTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseLocaleMappingTokenFilterDescriptorException,
                     EqmBaseTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmCustomLocaleMappingTokenFilterDescriptorException,
                     EqmBaseLocaleMappingTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseFoldStringTokenFilterDescriptorException, EqmBaseTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmCustomFoldStringTokenFilterDescriptorException,
                     EqmBaseFoldStringTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmStringReplaceTokenFilterDescriptorException, EqmBaseTokenFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseBitArrayStorageHandlerDescriptorException,
                     EqmBaseFulltextIndexDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmSimpleBitArrayStorageHandlerDescriptorException,
                     EqmBaseBitArrayStorageHandlerDescriptorException)
QM_DECLARE_EXCEPTION(EqmBitArrayTokenKeyDescriptorException, EqmBaseKeyDescriptorException)
QM_DECLARE_EXCEPTION(EqmMainIndexTokenKeyDescriptorException, EqmBaseKeyDescriptorException)

// The name of the custom descriptor that holds a table's full-text indexes, and the header sections
// of its BLOB and index storage.
inline constexpr char16_t qmFulltextDescriptorName[] = u"Fulltext";
inline constexpr char qmFulltextBlobHeaderSection[] = "Fulltext$Blob";
inline constexpr char qmFulltextIndicesHeaderSection[] = "Fulltext$Indices";
// Clients from which a main-index token key may carry its location.
inline constexpr int32_t qmClientVersionTokenKeyLocation = 20700;

// ---------------------------------------------------------------------------------------------------
// Class records

// Class record of the full-text item families whose classes are created with their parent alone
// (extractors, filters, token indexes, bit-array storage handlers). Create is nil for abstract classes.
class TqmFulltextItemClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmDictionaryItem* (*)(TqmPersistent* aParent);
    TqmFulltextItemClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                             TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// In the source file of a concrete full-text item class.
#define QM_FULLTEXT_ITEM_CLASS_INFO(Name, Parent)                                                            \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmFulltextItemClassInfo,                            \
                     [](::qm::TqmPersistent* aParent) -> ::qm::TqmDictionaryItem*                            \
                     { return ::qm::qmNew<Name>(aParent); })

// ---------------------------------------------------------------------------------------------------
// Common layers

class TqmBaseFulltextDictionaryItem : public TqmLocalizedDictionaryItem
{
    QM_CLASS(TqmBaseFulltextDictionaryItem)

  public:
    using TqmLocalizedDictionaryItem::TqmLocalizedDictionaryItem;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

class TqmBaseFulltextIndexDictionaryItem : public TqmBaseFulltextDictionaryItem
{
    QM_CLASS(TqmBaseFulltextIndexDictionaryItem)

  public:
    using TqmBaseFulltextDictionaryItem::TqmBaseFulltextDictionaryItem;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

class TqmTokenFilterHubDescriptor;
class TqmTokenExtractorHubDescriptor;
class TqmTokenIndexHubDescriptor;

// An item listed in a hub; its number is its position there (0 outside a hub).
class TqmNumberedFulltextIndexDictionaryItem : public TqmBaseFulltextIndexDictionaryItem
{
    QM_CLASS(TqmNumberedFulltextIndexDictionaryItem)

  public:
    using TqmBaseFulltextIndexDictionaryItem::TqmBaseFulltextIndexDictionaryItem;
    int32_t Number() const { return nfidiNumber; }
    // The item's name in its parent hub; empty when the parent is not a hub.
    std::u16string Name() const;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    // A stored number other than the current position raises 15498.
    void LoadFromReader(TqmReader& aReader) override;

  private:
    friend class TqmFulltextHub;
    int32_t nfidiNumber = 0;
};

class TqmBaseTokenSourceDescriptor : public TqmNumberedFulltextIndexDictionaryItem
{
    QM_CLASS(TqmBaseTokenSourceDescriptor)

  public:
    using TqmNumberedFulltextIndexDictionaryItem::TqmNumberedFulltextIndexDictionaryItem;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

// The named, ordered list behind the three hubs. Items are owned; positions out of range are ignored.
class TqmFulltextHub
{
  public:
    using TItem = TqmNumberedFulltextIndexDictionaryItem;

    TqmFulltextHub(TqmDictionaryItem& aOwner, TqmClass aFamily) : fOwner(aOwner), fFamily(aFamily) {}
    ~TqmFulltextHub();

    int32_t Count() const { return int32_t(fItems.size()); }
    TItem* Item(int32_t aIndex) const { return fItems[size_t(aIndex)].second; }
    const std::u16string& NameOf(int32_t aIndex) const { return fItems[size_t(aIndex)].first; }
    // -1 when no item has that name (letter case ignored).
    int32_t IndexOfName(std::u16string_view aName) const;
    int32_t IndexOf(const TqmDictionaryItem* aItem) const;

    // Creates an item of aClass (a concrete class of the hub's family) under aName, appends it and
    // numbers it; a taken name raises E with 10009. A failing append frees the item.
    template <class E> TItem* Add(const std::u16string& aName, TqmClass aClass)
    {
        if (IndexOfName(aName) >= 0) throw E(10009);
        return Append(aName, aClass);
    }
    void Remove(int32_t aIndex);
    // From the last to the first.
    void Clear();

    void Save(TqmWriter& aWriter, int32_t aClientVersion) const;
    // Clears the hub, then adds each listed item through aAdd (which applies the hub's name rules) and
    // lets it read its body. aWord names the family in the 15499 message.
    template <class E, class AddFn> void Load(TqmReader& aReader, std::u16string_view aWord, AddFn aAdd)
    {
        Clear();
        aReader.ReadListBegin();
        while (!aReader.EndOfList())
        {
            const std::u16string name = aReader.ReadString();
            const std::u16string className = aReader.ReadString();
            const TqmClass found = TqmBaseRegisterableDescriptor::FindDescriptorClass(fFamily, className);
            if (!found || !ConcreteIn(found))
                throw E(qmClassNotSupportedErrorCode, u"%s class is not supported: %s",
                        {std::u16string(aWord), name});
            aAdd(name, found)->LoadFromReader(aReader);
        }
        aReader.ReadListEnd();
    }
    bool IsEqual(const TqmFulltextHub& aOther) const;
    void CheckValid(bool aForBuild) const;

    // True when aClass belongs to the hub's family and can be created.
    bool ConcreteIn(TqmClass aClass) const;

  private:
    TItem* Append(const std::u16string& aName, TqmClass aClass);
    void Renumber();

    TqmDictionaryItem& fOwner;
    TqmClass fFamily;
    std::vector<std::pair<std::u16string, TItem*>> fItems;
};

// ---------------------------------------------------------------------------------------------------
// Token filters

class TqmBaseTokenFilterDescriptor : public TqmBaseTokenSourceDescriptor
{
    QM_CLASS(TqmBaseTokenFilterDescriptor)

  public:
    using TqmBaseTokenSourceDescriptor::TqmBaseTokenSourceDescriptor;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

class TqmTokenFilterHubDescriptor : public TqmBaseTokenFilterDescriptor
{
    QM_CLASS(TqmTokenFilterHubDescriptor)

  public:
    explicit TqmTokenFilterHubDescriptor(TqmPersistent* aParent);
    ~TqmTokenFilterHubDescriptor() override;
    void BeforeDestruction() override;

    int32_t TokenFilterCount() const { return tfhdTokenFilters.Count(); }
    // The hub itself for -1.
    TqmBaseTokenFilterDescriptor* tfhdGetTokenFilter(int32_t aIndex);
    std::u16string tfhdGetTokenFilterName(int32_t aIndex) const { return tfhdTokenFilters.NameOf(aIndex); }
    int32_t IndexOfName(std::u16string_view aName) const { return tfhdTokenFilters.IndexOfName(aName); }

    // An empty name becomes "Default"; an invalid one raises 10068, a taken one 10009. Class nil:
    // TqmWideCharSeparatorTokenFilterDescriptor.
    TqmBaseTokenFilterDescriptor* AddTokenFilter(const std::u16string& aName, TqmClass aClass = nullptr);
    void RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor);
    void RemoveTokenFilter(std::u16string_view aName);
    void RemoveTokenFilter(int32_t aIndex);
    void ClearTokenFilter();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmFulltextHub tfhdTokenFilters;
};

// Splits text at separators, at most SeparatorDistance apart.
class TqmBaseSeparatorTokenFilterDescriptor : public TqmBaseTokenFilterDescriptor
{
    QM_CLASS(TqmBaseSeparatorTokenFilterDescriptor)

  public:
    using TqmBaseTokenFilterDescriptor::TqmBaseTokenFilterDescriptor;
    int32_t SeparatorDistance() const { return bstfsSeparatorDistance; }
    void SetSeparatorDistance(int32_t aValue);
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    int32_t bstfsSeparatorDistance = 1;
};

class TqmWideCharSeparatorTokenFilterDescriptor : public TqmBaseSeparatorTokenFilterDescriptor
{
    QM_CLASS(TqmWideCharSeparatorTokenFilterDescriptor)

  public:
    using TqmBaseSeparatorTokenFilterDescriptor::TqmBaseSeparatorTokenFilterDescriptor;
    char16_t SeparatorChar() const { return wcstfsSeparatorChar; }
    void SetSeparatorChar(char16_t aValue);
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    char16_t wcstfsSeparatorChar = u' ';
};

// Separators, blanks and punctuation: the default set of a category separator.
inline constexpr TqmCharacterCategories qmDefaultSeparatorCategories{ccSeparatorSpace,
                                                                     ccSeparatorLine,
                                                                     ccSeparatorParagraph,
                                                                     ccPunctuationOpen,
                                                                     ccPunctuationClose,
                                                                     ccPunctuationInitialQuote,
                                                                     ccPunctuationFinalQuote,
                                                                     ccPunctuationOther,
                                                                     ccSegmentSeparator,
                                                                     ccWhiteSpace,
                                                                     ccSpaceOther};

class TqmCategorySeparatorTokenFilterDescriptor : public TqmBaseSeparatorTokenFilterDescriptor
{
    QM_CLASS(TqmCategorySeparatorTokenFilterDescriptor)

  public:
    using TqmBaseSeparatorTokenFilterDescriptor::TqmBaseSeparatorTokenFilterDescriptor;
    const TqmCharacterCategories& SeparatorCategories() const { return cstfsSeparatorCategories; }
    void SetSeparatorCategories(const TqmCharacterCategories& aValue);
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmCharacterCategories cstfsSeparatorCategories = qmDefaultSeparatorCategories;
};

// Maps tokens through the locale's string mapping with Flags.
class TqmBaseLocaleMappingTokenFilterDescriptor : public TqmBaseTokenFilterDescriptor
{
    QM_CLASS(TqmBaseLocaleMappingTokenFilterDescriptor)

  public:
    using TqmBaseTokenFilterDescriptor::TqmBaseTokenFilterDescriptor;
    virtual uint32_t Flags() const = 0;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
};

class TqmLowercaseLocaleMappingTokenFilterDescriptor : public TqmBaseLocaleMappingTokenFilterDescriptor
{
    QM_CLASS(TqmLowercaseLocaleMappingTokenFilterDescriptor)

  public:
    using TqmBaseLocaleMappingTokenFilterDescriptor::TqmBaseLocaleMappingTokenFilterDescriptor;
    uint32_t Flags() const override { return 0x100; }
};

class TqmUppercaseLocaleMappingTokenFilterDescriptor : public TqmBaseLocaleMappingTokenFilterDescriptor
{
    QM_CLASS(TqmUppercaseLocaleMappingTokenFilterDescriptor)

  public:
    using TqmBaseLocaleMappingTokenFilterDescriptor::TqmBaseLocaleMappingTokenFilterDescriptor;
    uint32_t Flags() const override { return 0x200; }
};

class TqmCustomLocaleMappingTokenFilterDescriptor : public TqmBaseLocaleMappingTokenFilterDescriptor
{
    QM_CLASS(TqmCustomLocaleMappingTokenFilterDescriptor)

  public:
    using TqmBaseLocaleMappingTokenFilterDescriptor::TqmBaseLocaleMappingTokenFilterDescriptor;
    uint32_t Flags() const override { return clmtfdFlags; }
    void SetFlags(uint32_t aValue);
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    uint32_t clmtfdFlags = 0;
};

// Folds the composition of tokens with Flags.
class TqmBaseFoldStringTokenFilterDescriptor : public TqmBaseTokenFilterDescriptor
{
    QM_CLASS(TqmBaseFoldStringTokenFilterDescriptor)

  public:
    using TqmBaseTokenFilterDescriptor::TqmBaseTokenFilterDescriptor;
    virtual uint32_t Flags() const = 0;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
};

class TqmPreComposeFoldStringTokenFilterDescriptor : public TqmBaseFoldStringTokenFilterDescriptor
{
    QM_CLASS(TqmPreComposeFoldStringTokenFilterDescriptor)

  public:
    using TqmBaseFoldStringTokenFilterDescriptor::TqmBaseFoldStringTokenFilterDescriptor;
    uint32_t Flags() const override { return 0x20; }
};

class TqmDecomposeFoldStringTokenFilterDescriptor : public TqmBaseFoldStringTokenFilterDescriptor
{
    QM_CLASS(TqmDecomposeFoldStringTokenFilterDescriptor)

  public:
    using TqmBaseFoldStringTokenFilterDescriptor::TqmBaseFoldStringTokenFilterDescriptor;
    uint32_t Flags() const override { return 0x40; }
};

class TqmCustomFoldStringTokenFilterDescriptor : public TqmBaseFoldStringTokenFilterDescriptor
{
    QM_CLASS(TqmCustomFoldStringTokenFilterDescriptor)

  public:
    using TqmBaseFoldStringTokenFilterDescriptor::TqmBaseFoldStringTokenFilterDescriptor;
    uint32_t Flags() const override { return cfstfdFlags; }
    void SetFlags(uint32_t aValue);
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    uint32_t cfstfdFlags = 0;
};

enum TqmStringReplaceKind : uint8_t
{
    srkWhole,
    srkOne,
    srkAll
};

struct TqmStringReplaceTokenFilterItem
{
    std::u16string srtfiOldPattern;
    std::u16string srtfiNewPattern;
    TqmStringReplaceKind srtfiReplaceKind = srkWhole;
    bool srtfiIgnoreCase = false;

    friend bool operator==(const TqmStringReplaceTokenFilterItem&,
                           const TqmStringReplaceTokenFilterItem&) = default;
};
using TqmStringReplaceTokenFilterItems = std::vector<TqmStringReplaceTokenFilterItem>;

// Replaces patterns in tokens, item by item. Indexes outside 0 .. ItemCount - 1 raise "Index out of
// bounds: %d".
class TqmStringReplaceTokenFilterDescriptor : public TqmBaseTokenFilterDescriptor
{
    QM_CLASS(TqmStringReplaceTokenFilterDescriptor)

  public:
    using TqmBaseTokenFilterDescriptor::TqmBaseTokenFilterDescriptor;

    int32_t ItemCount() const { return int32_t(srtfdItems.size()); }
    const TqmStringReplaceTokenFilterItems& Items() const { return srtfdItems; }
    int32_t AddItem(const std::u16string& aOldPattern, const std::u16string& aNewPattern,
                    TqmStringReplaceKind aReplaceKind, bool aIgnoreCase);
    // Exchanges the two items.
    void MoveItem(int32_t aFrom, int32_t aTo);
    void RemoveItem(int32_t aIndex);

    std::u16string srtfdGetOldPattern(int32_t aIndex) const;
    std::u16string srtfdGetNewPattern(int32_t aIndex) const;
    TqmStringReplaceKind srtfdGetReplaceKind(int32_t aIndex) const;
    bool srtfdGetIgnoreCase(int32_t aIndex) const;
    void srtfdSetOldPattern(int32_t aIndex, const std::u16string& aValue);
    void srtfdSetNewPattern(int32_t aIndex, const std::u16string& aValue);
    void srtfdSetReplaceKind(int32_t aIndex, TqmStringReplaceKind aValue);
    void srtfdSetIgnoreCase(int32_t aIndex, bool aValue);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    void CheckIndex(int32_t aIndex) const;
    TqmStringReplaceTokenFilterItem& Writable(int32_t aIndex);

    TqmStringReplaceTokenFilterItems srtfdItems;
};

// ---------------------------------------------------------------------------------------------------
// Token extractors

// An item that owns a token filter hub (the extractors and the token indexes): the hub's lifetime,
// the filter operations that go through it and its part of the item's stream, check and comparison.
// E is the item's exception class for an unknown body version.
template <class TBase, class E> class TqmTokenFilterHubOwner : public TBase
{
  public:
    explicit TqmTokenFilterHubOwner(TqmPersistent* aParent);
    ~TqmTokenFilterHubOwner() override;
    void BeforeDestruction() override;

    TqmTokenFilterHubDescriptor* TokenFilterHub() const { return fTokenFilterHub; }
    int32_t TokenFilterCount() const;
    TqmBaseTokenFilterDescriptor* AddTokenFilter(const std::u16string& aName, TqmClass aClass = nullptr);
    void RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor);
    void RemoveTokenFilter(std::u16string_view aName);
    void RemoveTokenFilter(int32_t aIndex);
    void ClearTokenFilter();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    // The filter hub itself for -1.
    TqmBaseTokenFilterDescriptor* GetTokenFilter(int32_t aIndex) const;

  private:
    TqmTokenFilterHubDescriptor* fTokenFilterHub = nullptr;
};

class TqmBaseTokenExtractorDescriptor
    : public TqmTokenFilterHubOwner<TqmBaseTokenSourceDescriptor, EqmBaseTokenExtractorDescriptorException>
{
    QM_CLASS(TqmBaseTokenExtractorDescriptor)

  public:
    using TqmTokenFilterHubOwner::TqmTokenFilterHubOwner;

    // The filter hub itself for -1.
    TqmBaseTokenFilterDescriptor* btedGetTokenFilter(int32_t aIndex) const { return GetTokenFilter(aIndex); }
};

class TqmTokenExtractorHubDescriptor : public TqmBaseTokenExtractorDescriptor
{
    QM_CLASS(TqmTokenExtractorHubDescriptor)

  public:
    explicit TqmTokenExtractorHubDescriptor(TqmPersistent* aParent);
    ~TqmTokenExtractorHubDescriptor() override;
    void BeforeDestruction() override;

    int32_t TokenExtractorCount() const { return tehdTokenExtractors.Count(); }
    // The hub itself for -1.
    TqmBaseTokenExtractorDescriptor* tehdGetTokenExtractor(int32_t aIndex);
    std::u16string tehdGetTokenExtractorName(int32_t aIndex) const
    {
        return tehdTokenExtractors.NameOf(aIndex);
    }
    int32_t IndexOfName(std::u16string_view aName) const { return tehdTokenExtractors.IndexOfName(aName); }

    // The name must be a valid identifier (10068); a taken one raises 10009. Class nil:
    // TqmFieldTokenExtractorDescriptor.
    TqmBaseTokenExtractorDescriptor* AddTokenExtractor(const std::u16string& aName,
                                                       TqmClass aClass = nullptr);
    TqmBaseTokenExtractorDescriptor* AddTokenExtractorHub(const std::u16string& aName,
                                                          TqmClass aClass = nullptr);
    // A field extractor (aClass nil: TqmFieldTokenExtractorDescriptor) on field aFieldNumber; an empty
    // (trimmed) name becomes the field's name when the table's fields are reachable (9999 "Invalid field
    // number: %d" for a number outside them).
    TqmBaseTokenExtractorDescriptor* AddFieldTokenExtractor(int32_t aFieldNumber, const std::u16string& aName,
                                                            TqmClass aClass = nullptr);
    void RemoveTokenExtractor(TqmBaseTokenExtractorDescriptor* aDescriptor);
    void RemoveTokenExtractor(std::u16string_view aName);
    void RemoveTokenExtractor(int32_t aIndex);
    void ClearTokenExtractor();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmFulltextHub tehdTokenExtractors;
};

// Takes its text from one field of the table; follows the field when fields move.
class TqmFieldTokenExtractorDescriptor : public TqmBaseTokenExtractorDescriptor
{
    QM_CLASS(TqmFieldTokenExtractorDescriptor)

  public:
    explicit TqmFieldTokenExtractorDescriptor(TqmPersistent* aParent);
    ~TqmFieldTokenExtractorDescriptor() override;
    void BeforeDestruction() override;

    int32_t FieldNumber() const { return ftedFieldNumber; }
    // -1, any number without reachable fields, else 0 .. field count - 1 (9999 "Invalid field number:
    // %d").
    void SetFieldNumber(int32_t aValue);
    // Nil for a negative number or without reachable fields.
    TqmFieldDescriptor* Field();

    // Refuses the removal of its field (15502); renumbers after moves.
    void FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    void CheckFieldNumber(int32_t aValue);

    int32_t ftedFieldNumber = -1;
};

// ---------------------------------------------------------------------------------------------------
// Bit-array storage

class TqmBaseBitArrayStorageHandlerDescriptor : public TqmBaseFulltextIndexDictionaryItem
{
    QM_CLASS(TqmBaseBitArrayStorageHandlerDescriptor)

  public:
    using TqmBaseFulltextIndexDictionaryItem::TqmBaseFulltextIndexDictionaryItem;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

// Bit arrays kept as BLOBs of the full-text descriptor.
class TqmSimpleBitArrayStorageHandlerDescriptor : public TqmBaseBitArrayStorageHandlerDescriptor
{
    QM_CLASS(TqmSimpleBitArrayStorageHandlerDescriptor)

  public:
    using TqmBaseBitArrayStorageHandlerDescriptor::TqmBaseBitArrayStorageHandlerDescriptor;
    // Adds the full-text descriptor's BLOB storage when it is missing.
    void CheckValid(bool aForBuild) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

// ---------------------------------------------------------------------------------------------------
// Token indexes

class TqmBaseTokenIndexDescriptor : public TqmTokenFilterHubOwner<TqmNumberedFulltextIndexDictionaryItem,
                                                                  EqmBaseTokenIndexDescriptorException>
{
    QM_CLASS(TqmBaseTokenIndexDescriptor)

  public:
    using TqmTokenFilterHubOwner::TqmTokenFilterHubOwner;

    TqmBaseTokenFilterDescriptor* btidGetTokenFilter(int32_t aIndex) const { return GetTokenFilter(aIndex); }
};

class TqmTokenIndexHubDescriptor : public TqmBaseTokenIndexDescriptor
{
    QM_CLASS(TqmTokenIndexHubDescriptor)

  public:
    explicit TqmTokenIndexHubDescriptor(TqmPersistent* aParent);
    ~TqmTokenIndexHubDescriptor() override;
    void BeforeDestruction() override;

    int32_t TokenIndexCount() const { return tihdTokenIndexes.Count(); }
    TqmBaseTokenIndexDescriptor* tihdGetTokenIndex(int32_t aIndex);
    std::u16string tihdGetTokenIndexName(int32_t aIndex) const { return tihdTokenIndexes.NameOf(aIndex); }
    int32_t IndexOfName(std::u16string_view aName) const { return tihdTokenIndexes.IndexOfName(aName); }

    // As the filter hub: an empty name becomes "Default". Class nil: TqmBitArrayTokenIndexDescriptor.
    TqmBaseTokenIndexDescriptor* AddTokenIndex(const std::u16string& aName, TqmClass aClass = nullptr);
    void RemoveTokenIndex(TqmBaseTokenIndexDescriptor* aDescriptor);
    void RemoveTokenIndex(std::u16string_view aName);
    void RemoveTokenIndex(int32_t aIndex);
    void ClearTokenIndex();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmFulltextHub tihdTokenIndexes;
};

// ---------------------------------------------------------------------------------------------------
// Token index kinds

inline constexpr int32_t qmMinTokenSize = 1;
inline constexpr int32_t qmMaxTokenSize = 1024;

QM_DECLARE_EXCEPTION(EqmBitArrayTokenIndexDescriptorException, EqmBaseTokenIndexDescriptorException)
QM_DECLARE_EXCEPTION(EqmMainIndexTokenIndexDescriptorException, EqmBaseTokenIndexDescriptorException)

// Tokens kept in B*-tree indices of the full-text descriptor, with bit arrays of record numbers.
class TqmBitArrayTokenIndexDescriptor : public TqmBaseTokenIndexDescriptor
{
    QM_CLASS(TqmBitArrayTokenIndexDescriptor)

  public:
    using TqmBaseTokenIndexDescriptor::TqmBaseTokenIndexDescriptor;
    ~TqmBitArrayTokenIndexDescriptor() override;
    void BeforeDestruction() override;

    // The B*-tree indices of the token index in the full-text descriptor's token indices, named after
    // the full-text index and the token index ("Body$Default", "Body$Default$Reverse"). Adding replaces
    // an existing one; aKeyClass nil: TqmBitArrayTokenKeyDescriptor. The key takes the token size and
    // per-field setting of the token index and the locale and flags of its used locale.
    TqmIndexDescriptor* AddIndex(int32_t aFileNumber, TqmClass aKeyClass = nullptr,
                                 TqmClass aIndexClass = nullptr);
    TqmIndexDescriptor* AddReverseIndex(int32_t aFileNumber, TqmClass aKeyClass = nullptr,
                                        TqmClass aIndexClass = nullptr);
    void RemoveIndex();
    void RemoveReverseIndex();
    // Nil when absent.
    TqmIndexDescriptor* IndexDescriptor();
    TqmIndexDescriptor* ReverseIndexDescriptor();

    TqmBaseBitArrayStorageHandlerDescriptor* BitArrayStorageHandler() const
    {
        return batidBitArrayStorageHandler;
    }
    // Replaces the handler by a new one of aHandlerClass (nil: TqmSimpleBitArrayStorageHandlerDescriptor).
    TqmBaseBitArrayStorageHandlerDescriptor* AddBitArrayStorageHandler(TqmClass aHandlerClass = nullptr);
    void RemoveBitArrayStorageHandler();

    int32_t MaxTokenSize() const { return batidMaxTokenSize; }
    // Clamped to 1 .. 1024.
    void SetMaxTokenSize(int32_t aValue);
    bool PerFieldIndex() const { return batidPerFieldIndex; }
    void SetPerFieldIndex(bool aValue);
    bool PerLocationIndex() const { return batidPerLocationIndex; }
    void SetPerLocationIndex(bool aValue);
    bool SegmentIndex() const { return batidSegmentIndex; }
    void SetSegmentIndex(bool aValue);

    // Brings the keys of its indices in line with its settings and adds a storage handler when it has
    // indices.
    void CheckValid(bool aForBuild) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    // A stored token size outside 1 .. 1024 is clamped like a written one.
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string BTreeIndexName(bool aReverse) const;
    TqmIndexDescriptor* FindBTreeIndex(bool aReverse);
    TqmIndexDescriptor* AddBTreeIndex(bool aReverse, int32_t aFileNumber, TqmClass aKeyClass,
                                      TqmClass aIndexClass);
    void RemoveBTreeIndex(bool aReverse);

    TqmBaseBitArrayStorageHandlerDescriptor* batidBitArrayStorageHandler = nullptr;
    int32_t batidMaxTokenSize = 20;
    bool batidPerFieldIndex = false;
    bool batidPerLocationIndex = true;
    bool batidSegmentIndex = false;
};

// Tokens kept in an index of the table itself.
class TqmMainIndexTokenIndexDescriptor : public TqmBaseTokenIndexDescriptor
{
    QM_CLASS(TqmMainIndexTokenIndexDescriptor)

  public:
    explicit TqmMainIndexTokenIndexDescriptor(TqmPersistent* aParent);
    ~TqmMainIndexTokenIndexDescriptor() override;
    void BeforeDestruction() override;

    int32_t MainIndexNumber() const { return mitidMainIndexNumber; }
    // Numbers of 0 or more are checked; negative ones are stored as they are.
    void SetMainIndexNumber(int32_t aValue);
    bool IgnoreCase() const { return mitidIgnoreCase; }
    void SetIgnoreCase(bool aValue);
    // The table's index with MainIndexNumber (checked first).
    TqmIndexDescriptor* MainIndex();

    // Refuses the removal of its index (15502); follows moves.
    void IndexChanged(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
    // The main index check, then the key's locale and flags (ignore-case added) brought in line.
    void CheckValid(bool aForBuild) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    // With reachable main indices: within them (9997) and on a main-index token key (10004).
    void CheckMainIndex(int32_t aValue);

    int32_t mitidMainIndexNumber = -1;
    bool mitidIgnoreCase = true;
};

// ---------------------------------------------------------------------------------------------------
// Token keys

// Key of a bit-array token index: the token (2 bytes a character), 4 bytes of bit-array reference and,
// per field, 2 bytes of field number. Never null.
class TqmBitArrayTokenKeyDescriptor : public TqmBaseKeyDescriptor
{
    QM_CLASS(TqmBitArrayTokenKeyDescriptor)

  public:
    using TqmBaseKeyDescriptor::TqmBaseKeyDescriptor;

    int32_t MaxTokenSize() const { return batkdMaxTokenSize; }
    // Clamped to 1 .. 1024.
    void SetMaxTokenSize(int32_t aValue);
    bool PerFieldIndex() const { return batkdPerFieldIndex; }
    void SetPerFieldIndex(bool aValue);
    bool Reverse() const { return batkdReverse; }
    void SetReverse(bool aValue);
    uint32_t Locale() const { return batkdLocale; }
    void SetLocale(uint32_t aValue);
    uint32_t Flags() const { return batkdFlags; }
    void SetFlags(uint32_t aValue);

    int32_t GetKeyLen() override;
    bool CanContainNulls() override { return false; }
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    // A stored token size outside 1 .. 1024 is clamped.
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    int32_t batkdMaxTokenSize = 20;
    bool batkdPerFieldIndex = false;
    bool batkdReverse = false;
    uint32_t batkdLocale = 0;
    uint32_t batkdFlags = 0;
};

// Key of a main-index token index: the token, 2 bytes of field number and, with the location, 4 more.
// Never null.
class TqmMainIndexTokenKeyDescriptor : public TqmBaseKeyDescriptor
{
    QM_CLASS(TqmMainIndexTokenKeyDescriptor)

  public:
    using TqmBaseKeyDescriptor::TqmBaseKeyDescriptor;

    int32_t MaxTokenSize() const { return mitkdMaxTokenSize; }
    // Clamped to 1 .. 1024.
    void SetMaxTokenSize(int32_t aValue);
    bool IncludeLocation() const { return mitkdIncludeLocation; }
    void SetIncludeLocation(bool aValue);
    uint32_t Locale() const { return mitkdLocale; }
    void SetLocale(uint32_t aValue);
    uint32_t Flags() const { return mitkdFlags; }
    void SetFlags(uint32_t aValue);

    int32_t GetKeyLen() override;
    bool CanContainNulls() override { return false; }
    // The location needs a client of version 20700 or above (12039).
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    // A stored token size outside 1 .. 1024 is clamped.
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    int32_t mitkdMaxTokenSize = 20;
    bool mitkdIncludeLocation = false;
    uint32_t mitkdLocale = 0;
    uint32_t mitkdFlags = 0;
};

// ---------------------------------------------------------------------------------------------------
// Full-text indexes and the custom descriptor

// The indices whose B*-trees hold bit-array token keys.
class TqmTokenIndicesDescriptor : public TqmBaseIndicesDescriptor
{
    QM_CLASS(TqmTokenIndicesDescriptor)

  public:
    using TqmBaseIndicesDescriptor::TqmBaseIndicesDescriptor;
};

class TqmFulltextIndexDescriptor;
using TqmFulltextIndexDescriptorClassInfo =
    TqmFactoryClassInfo<TqmFulltextIndexDescriptor, TqmPersistent*, int32_t, const std::u16string&>;

// One full-text index: its location index (an index of the table keyed on the record number) and its
// extractor, filter and token-index hubs.
class TqmFulltextIndexDescriptor : public TqmBaseFulltextDictionaryItem
{
    QM_CLASS(TqmFulltextIndexDescriptor)

  public:
    // The name must be an identifier (10068); a negative location number takes the default location
    // index; the location index is checked ("Invalid location index (%d)", 10004).
    TqmFulltextIndexDescriptor(TqmPersistent* aParent, int32_t aLocationIndexNumber,
                               const std::u16string& aName);
    ~TqmFulltextIndexDescriptor() override;
    void BeforeDestruction() override;

    const std::u16string& Name() const { return fidName; }
    int32_t LocationIndexNumber() const { return fidLocationIndexNumber; }
    // A negative value takes the default location index; a new number is checked.
    void SetLocationIndexNumber(int32_t aValue);
    // The table's index with LocationIndexNumber (checked first).
    TqmIndexDescriptor* LocationIndex();

    TqmTokenExtractorHubDescriptor* TokenExtractorHub() const { return fidTokenExtractorHub; }
    TqmTokenFilterHubDescriptor* TokenFilterHub() const { return fidTokenFilterHub; }
    TqmTokenIndexHubDescriptor* TokenIndexHub() const { return fidTokenIndexHub; }
    int32_t TokenExtractorCount() const;
    int32_t TokenFilterCount() const;
    int32_t TokenIndexCount() const;
    // -1 answers the hub itself.
    TqmBaseTokenExtractorDescriptor* fidGetTokenExtractor(int32_t aIndex) const;
    TqmBaseTokenFilterDescriptor* fidGetTokenFilter(int32_t aIndex) const;
    TqmBaseTokenIndexDescriptor* fidGetTokenIndex(int32_t aIndex) const;
    std::u16string fidGetTokenExtractorName(int32_t aIndex) const;
    std::u16string fidGetTokenFilterName(int32_t aIndex) const;
    std::u16string fidGetTokenIndexName(int32_t aIndex) const;

    TqmBaseTokenExtractorDescriptor* AddTokenExtractor(const std::u16string& aName,
                                                       TqmClass aClass = nullptr);
    TqmBaseTokenExtractorDescriptor* AddFieldTokenExtractor(int32_t aFieldNumber, const std::u16string& aName,
                                                            TqmClass aClass = nullptr);
    TqmBaseTokenExtractorDescriptor* AddTokenExtractorHub(const std::u16string& aName,
                                                          TqmClass aClass = nullptr);
    void ClearTokenExtractor();
    void RemoveTokenExtractor(TqmBaseTokenExtractorDescriptor* aDescriptor);
    void RemoveTokenExtractor(std::u16string_view aName);
    void RemoveTokenExtractor(int32_t aIndex);
    TqmBaseTokenFilterDescriptor* AddTokenFilter(const std::u16string& aName, TqmClass aClass = nullptr);
    void ClearTokenFilter();
    void RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor);
    void RemoveTokenFilter(std::u16string_view aName);
    void RemoveTokenFilter(int32_t aIndex);
    TqmBaseTokenIndexDescriptor* AddTokenIndex(const std::u16string& aName, TqmClass aClass = nullptr);
    void ClearTokenIndex();
    void RemoveTokenIndex(TqmBaseTokenIndexDescriptor* aDescriptor);
    void RemoveTokenIndex(std::u16string_view aName);
    void RemoveTokenIndex(int32_t aIndex);

    // Refuses the removal of its location index (15502); follows moves.
    void IndexChanged(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
    void CheckValid(bool aForBuild) override;
    // The location numbers and the hubs; the names are not compared.
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    int32_t DefaultLocationIndex();
    void CheckLocationIndex(int32_t aValue);

    std::u16string fidName;
    int32_t fidLocationIndexNumber = -1;
    TqmTokenExtractorHubDescriptor* fidTokenExtractorHub = nullptr;
    TqmTokenFilterHubDescriptor* fidTokenFilterHub = nullptr;
    TqmTokenIndexHubDescriptor* fidTokenIndexHub = nullptr;
};

// The table's full-text indexes with the BLOB and index storage of their bit arrays and token keys.
class TqmFulltextDescriptor : public TqmBaseCustomDescriptor
{
    QM_CLASS(TqmFulltextDescriptor)

  public:
    using TqmBaseCustomDescriptor::TqmBaseCustomDescriptor;
    ~TqmFulltextDescriptor() override;
    void BeforeDestruction() override;

    int32_t FulltextIndexCount() const { return int32_t(ftdFulltextIndices.size()); }
    TqmFulltextIndexDescriptor* FulltextIndex(int32_t aIndex) const
    {
        return ftdFulltextIndices[size_t(aIndex)];
    }
    TqmBaseBlobDescriptor* BlobDescriptor() const { return ftdBlobDescriptor; }
    TqmTokenIndicesDescriptor* IndicesDescriptor() const { return ftdIndicesDescriptor; }
    // The indices descriptor, added when missing.
    TqmTokenIndicesDescriptor* ForceIndicesDescriptor();

    // An empty name becomes "Default"; a taken one raises 10009. aClass nil: TqmFulltextIndexDescriptor.
    TqmFulltextIndexDescriptor* AddFulltextIndex(const std::u16string& aName, TqmClass aClass = nullptr,
                                                 int32_t aLocationIndexNumber = -1);
    // No match does nothing.
    void RemoveFulltextIndex(TqmFulltextIndexDescriptor* aDescriptor);
    void RemoveFulltextIndex(int32_t aIndex);
    void RemoveFulltextIndex(std::u16string_view aName);
    // aBlobClass nil: TqmHeapBlobDescriptor, header section "Fulltext$Blob".
    TqmBaseBlobDescriptor* AddBlobDescriptor(TqmClass aBlobClass = nullptr);
    void RemoveBlobDescriptor();
    // aIndicesClass nil: TqmTokenIndicesDescriptor, header section "Fulltext$Indices".
    TqmTokenIndicesDescriptor* AddIndicesDescriptor(TqmClass aIndicesClass = nullptr);
    void RemoveIndicesDescriptor();

    // Token indices and BLOB storage are answered here, present or not.
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    void ClearFulltextIndexes();

    std::vector<TqmFulltextIndexDescriptor*> ftdFulltextIndices;
    TqmBaseBlobDescriptor* ftdBlobDescriptor = nullptr;
    TqmTokenIndicesDescriptor* ftdIndicesDescriptor = nullptr;
};

// The table's custom descriptor named "Fulltext" as aClass (nil: TqmFulltextDescriptor; a descriptor of
// another class fails the cast); nil when the table has none.
TqmFulltextDescriptor* FindFulltextDescriptor(TqmBaseTableDescriptor* aTableDescriptor,
                                              TqmClass aClass = nullptr);

// The unit's start registers the full-text descriptor classes in their families, in a fixed order;
// the stop unregisters them. Reference-counted.
void qmStartDataDictionaryFulltext();
void qmStopDataDictionaryFulltext();

} // namespace qm
