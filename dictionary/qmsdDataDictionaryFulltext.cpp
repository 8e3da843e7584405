#include "dictionary/qmsdDataDictionaryFulltext.h"

#include "dictionary/qmsdRecordLayout.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"

#include <algorithm>
#include <mutex>

namespace qm {

namespace {

TStringList* gTokenExtractorRegistry = nullptr;
TStringList* gTokenFilterRegistry = nullptr;
TStringList* gTokenIndexRegistry = nullptr;
TStringList* gBitArrayStorageHandlerRegistry = nullptr;

// Frees an owned item from a destructor: a refused two-phase release still destroys it.
template <class T>
void FreeQuietly(T*& aObject) noexcept
{
    T* object = std::exchange(aObject, nullptr);
    if (!object)
        return;
    try
    {
        qmFree(object);
    }
    catch (...)
    {
        delete object;
    }
}

// Each layer's version check raises the layer's own exception.
template <class E>
void ExpectVersion(TqmReader& aReader, int32_t aExpected)
{
    if (aReader.ReadInteger() != aExpected)
        throw E(qmIncompatibleStreamErrorCode);
}

template <class E>
void CheckName(const std::u16string& aName)
{
    if (qmCheckIdentifier(aName, qmInvalidIdentifierErrorCode, false, false) != 0)
        throw E(qmInvalidIdentifierErrorCode);
}

template <class T>
const T* Same(const TqmDictionaryItem* aItem)
{
    return dynamic_cast<const T*>(aItem);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Class records

QM_CLASS_INFO(TqmBaseFulltextDictionaryItem, TqmLocalizedDictionaryItem)
QM_CLASS_INFO(TqmBaseFulltextIndexDictionaryItem, TqmBaseFulltextDictionaryItem)
QM_CLASS_INFO(TqmNumberedFulltextIndexDictionaryItem, TqmBaseFulltextIndexDictionaryItem)
QM_CLASS_INFO(TqmBaseTokenSourceDescriptor, TqmNumberedFulltextIndexDictionaryItem)

QM_CLASS_INFO_AS(TqmBaseTokenFilterDescriptor, TqmBaseTokenSourceDescriptor::StaticClass(), TqmFulltextItemClassInfo,
                 nullptr, &gTokenFilterRegistry)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmTokenFilterHubDescriptor, TqmBaseTokenFilterDescriptor)
QM_CLASS_INFO_AS(TqmBaseSeparatorTokenFilterDescriptor, TqmBaseTokenFilterDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmWideCharSeparatorTokenFilterDescriptor, TqmBaseSeparatorTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmCategorySeparatorTokenFilterDescriptor, TqmBaseSeparatorTokenFilterDescriptor)
QM_CLASS_INFO_AS(TqmBaseLocaleMappingTokenFilterDescriptor, TqmBaseTokenFilterDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmLowercaseLocaleMappingTokenFilterDescriptor, TqmBaseLocaleMappingTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmUppercaseLocaleMappingTokenFilterDescriptor, TqmBaseLocaleMappingTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmCustomLocaleMappingTokenFilterDescriptor, TqmBaseLocaleMappingTokenFilterDescriptor)
QM_CLASS_INFO_AS(TqmBaseFoldStringTokenFilterDescriptor, TqmBaseTokenFilterDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmPreComposeFoldStringTokenFilterDescriptor, TqmBaseFoldStringTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmDecomposeFoldStringTokenFilterDescriptor, TqmBaseFoldStringTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmCustomFoldStringTokenFilterDescriptor, TqmBaseFoldStringTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmStringReplaceTokenFilterDescriptor, TqmBaseTokenFilterDescriptor)

QM_CLASS_INFO_AS(TqmBaseTokenExtractorDescriptor, TqmBaseTokenSourceDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr, &gTokenExtractorRegistry)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmTokenExtractorHubDescriptor, TqmBaseTokenExtractorDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmFieldTokenExtractorDescriptor, TqmBaseTokenExtractorDescriptor)

QM_CLASS_INFO_AS(TqmBaseTokenIndexDescriptor, TqmNumberedFulltextIndexDictionaryItem::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr, &gTokenIndexRegistry)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmTokenIndexHubDescriptor, TqmBaseTokenIndexDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmBitArrayTokenIndexDescriptor, TqmBaseTokenIndexDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmMainIndexTokenIndexDescriptor, TqmBaseTokenIndexDescriptor)

QM_CLASS_INFO_AS(TqmBaseBitArrayStorageHandlerDescriptor, TqmBaseFulltextIndexDictionaryItem::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr, &gBitArrayStorageHandlerRegistry)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmSimpleBitArrayStorageHandlerDescriptor, TqmBaseBitArrayStorageHandlerDescriptor)

// ---------------------------------------------------------------------------------------------------
// Common layers

void TqmBaseFulltextDictionaryItem::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseFulltextDictionaryItem::LoadFromReader(TqmReader& aReader)
{
    TqmLocalizedDictionaryItem::LoadFromReader(aReader);
    ExpectVersion<EqmBaseFulltextDictionaryItemException>(aReader, 1);
}

void TqmBaseFulltextIndexDictionaryItem::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseFulltextIndexDictionaryItem::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFulltextDictionaryItem::LoadFromReader(aReader);
    ExpectVersion<EqmBaseFulltextIndexDictionaryItemException>(aReader, 1);
}

std::u16string TqmNumberedFulltextIndexDictionaryItem::Name() const
{
    if (auto* filters = dynamic_cast<const TqmTokenFilterHubDescriptor*>(GetOwner()))
    {
        for (int32_t i = 0; i < filters->TokenFilterCount(); ++i)
            if (const_cast<TqmTokenFilterHubDescriptor*>(filters)->tfhdGetTokenFilter(i) == this)
                return filters->tfhdGetTokenFilterName(i);
    }
    else if (auto* extractors = dynamic_cast<const TqmTokenExtractorHubDescriptor*>(GetOwner()))
    {
        for (int32_t i = 0; i < extractors->TokenExtractorCount(); ++i)
            if (const_cast<TqmTokenExtractorHubDescriptor*>(extractors)->tehdGetTokenExtractor(i) == this)
                return extractors->tehdGetTokenExtractorName(i);
    }
    else if (auto* indexes = dynamic_cast<const TqmTokenIndexHubDescriptor*>(GetOwner()))
    {
        for (int32_t i = 0; i < indexes->TokenIndexCount(); ++i)
            if (const_cast<TqmTokenIndexHubDescriptor*>(indexes)->tihdGetTokenIndex(i) == this)
                return indexes->tihdGetTokenIndexName(i);
    }
    return std::u16string();
}

void TqmNumberedFulltextIndexDictionaryItem::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(nfidiNumber);
}

void TqmNumberedFulltextIndexDictionaryItem::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFulltextIndexDictionaryItem::LoadFromReader(aReader);
    ExpectVersion<EqmNumberedFulltextIndexDictionaryItemException>(aReader, 1);
    if (aReader.ReadInteger() != nfidiNumber)
        throw EqmNumberedFulltextIndexDictionaryItemException(qmIncompatibleStreamErrorCode);
}

void TqmBaseTokenSourceDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseTokenSourceDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
    ExpectVersion<EqmBaseTokenSourceDescriptorException>(aReader, 1);
}

// ---------------------------------------------------------------------------------------------------
// Hub lists

TqmFulltextHub::~TqmFulltextHub()
{
    while (!fItems.empty())
    {
        FreeQuietly(fItems.back().second);
        fItems.pop_back();
    }
}

int32_t TqmFulltextHub::IndexOfName(std::u16string_view aName) const
{
    for (size_t i = 0; i < fItems.size(); ++i)
        if (CompareOrdinal(fItems[i].first, aName, true) == 0)
            return int32_t(i);
    return -1;
}

int32_t TqmFulltextHub::IndexOf(const TqmDictionaryItem* aItem) const
{
    for (size_t i = 0; i < fItems.size(); ++i)
        if (fItems[i].second == aItem)
            return int32_t(i);
    return -1;
}

bool TqmFulltextHub::ConcreteIn(TqmClass aClass) const
{
    auto* info = dynamic_cast<const TqmFulltextItemClassInfo*>(aClass);
    return info && info->Create && aClass->InheritsFrom(fFamily);
}

TqmFulltextHub::TItem* TqmFulltextHub::Append(const std::u16string& aName, TqmClass aClass)
{
    if (!ConcreteIn(aClass))
        throw EAssertionFailed(u"Not a class of this hub: " + (aClass ? aClass->ClassName() : std::u16string(u"nil")));
    TqmDictionaryItem* created = static_cast<const TqmFulltextItemClassInfo*>(aClass)->Create(&fOwner);
    auto* item = dynamic_cast<TItem*>(created);
    try
    {
        if (!item)
            throw EAssertionFailed(u"Hub items are numbered items");
        fItems.emplace_back(aName, item);
    }
    catch (...)
    {
        qmFree(created);
        throw;
    }
    item->nfidiNumber = int32_t(fItems.size() - 1);
    return item;
}

void TqmFulltextHub::Renumber()
{
    for (size_t i = 0; i < fItems.size(); ++i)
        fItems[i].second->nfidiNumber = int32_t(i);
}

void TqmFulltextHub::Remove(int32_t aIndex)
{
    if (aIndex < 0 || aIndex >= Count())
        return;
    qmFree(fItems[size_t(aIndex)].second);
    fItems.erase(fItems.begin() + aIndex);
    Renumber();
}

void TqmFulltextHub::Clear()
{
    while (!fItems.empty())
        Remove(Count() - 1);
}

void TqmFulltextHub::Save(TqmWriter& aWriter, int32_t aClientVersion) const
{
    aWriter.WriteListBegin();
    for (const auto& [name, item] : fItems)
    {
        aWriter.WriteString(name);
        aWriter.WriteString(item->ClassName());
        item->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
}

bool TqmFulltextHub::IsEqual(const TqmFulltextHub& aOther) const
{
    if (Count() != aOther.Count())
        return false;
    for (size_t i = 0; i < fItems.size(); ++i)
        if (CompareOrdinal(fItems[i].first, aOther.fItems[i].first, true) != 0 ||
            !fItems[i].second->IsEqual(aOther.fItems[i].second))
            return false;
    return true;
}

void TqmFulltextHub::CheckValid(bool aForBuild) const
{
    for (const auto& entry : fItems)
        entry.second->CheckValid(aForBuild);
}

// ---------------------------------------------------------------------------------------------------
// Token filters

void TqmBaseTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenSourceDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmBaseTokenFilterDescriptorException>(aReader, 1);
}

TqmTokenFilterHubDescriptor::TqmTokenFilterHubDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenFilterDescriptor(aParent), tfhdTokenFilters(*this, TqmBaseTokenFilterDescriptor::StaticClass())
{
}

TqmTokenFilterHubDescriptor::~TqmTokenFilterHubDescriptor() = default;

void TqmTokenFilterHubDescriptor::BeforeDestruction()
{
    tfhdTokenFilters.Clear();
    TqmBaseTokenFilterDescriptor::BeforeDestruction();
}

TqmBaseTokenFilterDescriptor* TqmTokenFilterHubDescriptor::tfhdGetTokenFilter(int32_t aIndex)
{
    if (aIndex == -1)
        return this;
    return static_cast<TqmBaseTokenFilterDescriptor*>(tfhdTokenFilters.Item(aIndex));
}

TqmBaseTokenFilterDescriptor* TqmTokenFilterHubDescriptor::AddTokenFilter(const std::u16string& aName, TqmClass aClass)
{
    // Filter hubs are changed like every other descriptor: only while the dictionary is editable.
    CheckReadOnly();
    const std::u16string name = aName.empty() ? std::u16string(u"Default") : aName;
    CheckName<EqmTokenFilterHubDescriptorException>(name);
    return static_cast<TqmBaseTokenFilterDescriptor*>(tfhdTokenFilters.Add<EqmTokenFilterHubDescriptorException>(
        name, aClass ? aClass : TqmWideCharSeparatorTokenFilterDescriptor::StaticClass()));
}

void TqmTokenFilterHubDescriptor::RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor)
{
    CheckReadOnly();
    tfhdTokenFilters.Remove(tfhdTokenFilters.IndexOf(aDescriptor));
}

void TqmTokenFilterHubDescriptor::RemoveTokenFilter(std::u16string_view aName)
{
    CheckReadOnly();
    if (!aName.empty())
        tfhdTokenFilters.Remove(tfhdTokenFilters.IndexOfName(aName));
}

void TqmTokenFilterHubDescriptor::RemoveTokenFilter(int32_t aIndex)
{
    CheckReadOnly();
    tfhdTokenFilters.Remove(aIndex);
}

void TqmTokenFilterHubDescriptor::ClearTokenFilter()
{
    CheckReadOnly();
    tfhdTokenFilters.Clear();
}

void TqmTokenFilterHubDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    tfhdTokenFilters.Save(aWriter, aClientVersion);
}

void TqmTokenFilterHubDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmTokenFilterHubDescriptorException>(aReader, 1);
    tfhdTokenFilters.Load<EqmTokenFilterHubDescriptorException>(
        aReader, u"TokenFilterDescriptor",
        [this](const std::u16string& aName, TqmClass aClass) { return AddTokenFilter(aName, aClass); });
}

void TqmTokenFilterHubDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenFilterDescriptor::CheckValid(aForBuild);
    tfhdTokenFilters.CheckValid(aForBuild);
}

bool TqmTokenFilterHubDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmTokenFilterHubDescriptor>(aItem);
    return other && TqmBaseTokenFilterDescriptor::IsEqual(aItem) && tfhdTokenFilters.IsEqual(other->tfhdTokenFilters);
}

void TqmBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t aValue)
{
    CheckReadOnly();
    bstfsSeparatorDistance = aValue;
}

void TqmBaseSeparatorTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(bstfsSeparatorDistance);
}

void TqmBaseSeparatorTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmBaseSeparatorTokenFilterDescriptorException>(aReader, 1);
    bstfsSeparatorDistance = aReader.ReadInteger();
}

bool TqmBaseSeparatorTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBaseSeparatorTokenFilterDescriptor>(aItem);
    return other && TqmBaseTokenFilterDescriptor::IsEqual(aItem) &&
           bstfsSeparatorDistance == other->bstfsSeparatorDistance;
}

void TqmWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t aValue)
{
    CheckReadOnly();
    wcstfsSeparatorChar = aValue;
}

void TqmWideCharSeparatorTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(int32_t(wcstfsSeparatorChar));
}

void TqmWideCharSeparatorTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmWideCharSeparatorTokenFilterDescriptorException>(aReader, 1);
    wcstfsSeparatorChar = char16_t(aReader.ReadInteger());
}

bool TqmWideCharSeparatorTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmWideCharSeparatorTokenFilterDescriptor>(aItem);
    return other && TqmBaseSeparatorTokenFilterDescriptor::IsEqual(aItem) &&
           wcstfsSeparatorChar == other->wcstfsSeparatorChar;
}

void TqmCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(const TqmCharacterCategories& aValue)
{
    CheckReadOnly();
    cstfsSeparatorCategories = aValue;
}

void TqmCategorySeparatorTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.Write(cstfsSeparatorCategories.Bits, sizeof(cstfsSeparatorCategories.Bits));
}

void TqmCategorySeparatorTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmCategorySeparatorTokenFilterDescriptorException>(aReader, 1);
    uint8_t bits[sizeof(cstfsSeparatorCategories.Bits)];
    aReader.Read(bits, sizeof(bits));
    // Bits past the last category are dropped.
    cstfsSeparatorCategories = TqmCharacterCategories();
    for (unsigned i = 0; i < 8 * sizeof(bits); ++i)
        if ((bits[i >> 3] >> (i & 7)) & 1u)
            cstfsSeparatorCategories.Include(i);
}

bool TqmCategorySeparatorTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmCategorySeparatorTokenFilterDescriptor>(aItem);
    return other && TqmBaseSeparatorTokenFilterDescriptor::IsEqual(aItem) &&
           cstfsSeparatorCategories == other->cstfsSeparatorCategories;
}

void TqmBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmBaseLocaleMappingTokenFilterDescriptorException>(aReader, 1);
}

bool TqmBaseLocaleMappingTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBaseLocaleMappingTokenFilterDescriptor>(aItem);
    return other && TqmBaseTokenFilterDescriptor::IsEqual(aItem) && Flags() == other->Flags();
}

void TqmCustomLocaleMappingTokenFilterDescriptor::SetFlags(uint32_t aValue)
{
    CheckReadOnly();
    clmtfdFlags = aValue;
}

void TqmCustomLocaleMappingTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(int32_t(clmtfdFlags));
}

void TqmCustomLocaleMappingTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmCustomLocaleMappingTokenFilterDescriptorException>(aReader, 1);
    clmtfdFlags = uint32_t(aReader.ReadInteger());
}

void TqmBaseFoldStringTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseFoldStringTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmBaseFoldStringTokenFilterDescriptorException>(aReader, 1);
}

bool TqmBaseFoldStringTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBaseFoldStringTokenFilterDescriptor>(aItem);
    return other && TqmBaseTokenFilterDescriptor::IsEqual(aItem) && Flags() == other->Flags();
}

void TqmCustomFoldStringTokenFilterDescriptor::SetFlags(uint32_t aValue)
{
    CheckReadOnly();
    cfstfdFlags = aValue;
}

void TqmCustomFoldStringTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFoldStringTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(int32_t(cfstfdFlags));
}

void TqmCustomFoldStringTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFoldStringTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmCustomFoldStringTokenFilterDescriptorException>(aReader, 1);
    cfstfdFlags = uint32_t(aReader.ReadInteger());
}

void TqmStringReplaceTokenFilterDescriptor::CheckIndex(int32_t aIndex) const
{
    if (aIndex < 0 || aIndex >= ItemCount())
        throw EqmStringReplaceTokenFilterDescriptorException(Format(u"Index out of bounds: %d", {aIndex}));
}

TqmStringReplaceTokenFilterItem& TqmStringReplaceTokenFilterDescriptor::Writable(int32_t aIndex)
{
    CheckIndex(aIndex);
    CheckReadOnly();
    return srtfdItems[size_t(aIndex)];
}

int32_t TqmStringReplaceTokenFilterDescriptor::AddItem(const std::u16string& aOldPattern,
                                                       const std::u16string& aNewPattern,
                                                       TqmStringReplaceKind aReplaceKind, bool aIgnoreCase)
{
    CheckReadOnly();
    srtfdItems.push_back({aOldPattern, aNewPattern, aReplaceKind, aIgnoreCase});
    return ItemCount() - 1;
}

void TqmStringReplaceTokenFilterDescriptor::MoveItem(int32_t aFrom, int32_t aTo)
{
    CheckIndex(aFrom);
    CheckIndex(aTo);
    CheckReadOnly();
    std::swap(srtfdItems[size_t(aFrom)], srtfdItems[size_t(aTo)]);
}

void TqmStringReplaceTokenFilterDescriptor::RemoveItem(int32_t aIndex)
{
    CheckIndex(aIndex);
    CheckReadOnly();
    srtfdItems.erase(srtfdItems.begin() + aIndex);
}

std::u16string TqmStringReplaceTokenFilterDescriptor::srtfdGetOldPattern(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return srtfdItems[size_t(aIndex)].srtfiOldPattern;
}

std::u16string TqmStringReplaceTokenFilterDescriptor::srtfdGetNewPattern(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return srtfdItems[size_t(aIndex)].srtfiNewPattern;
}

TqmStringReplaceKind TqmStringReplaceTokenFilterDescriptor::srtfdGetReplaceKind(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return srtfdItems[size_t(aIndex)].srtfiReplaceKind;
}

bool TqmStringReplaceTokenFilterDescriptor::srtfdGetIgnoreCase(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return srtfdItems[size_t(aIndex)].srtfiIgnoreCase;
}

void TqmStringReplaceTokenFilterDescriptor::srtfdSetOldPattern(int32_t aIndex, const std::u16string& aValue)
{
    Writable(aIndex).srtfiOldPattern = aValue;
}

void TqmStringReplaceTokenFilterDescriptor::srtfdSetNewPattern(int32_t aIndex, const std::u16string& aValue)
{
    Writable(aIndex).srtfiNewPattern = aValue;
}

void TqmStringReplaceTokenFilterDescriptor::srtfdSetReplaceKind(int32_t aIndex, TqmStringReplaceKind aValue)
{
    Writable(aIndex).srtfiReplaceKind = aValue;
}

void TqmStringReplaceTokenFilterDescriptor::srtfdSetIgnoreCase(int32_t aIndex, bool aValue)
{
    Writable(aIndex).srtfiIgnoreCase = aValue;
}

void TqmStringReplaceTokenFilterDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(ItemCount());
    aWriter.WriteListBegin();
    for (const TqmStringReplaceTokenFilterItem& item : srtfdItems)
    {
        aWriter.WriteString(item.srtfiOldPattern);
        aWriter.WriteString(item.srtfiNewPattern);
        aWriter.WriteInteger(int32_t(item.srtfiReplaceKind));
        aWriter.WriteBoolean(item.srtfiIgnoreCase);
    }
    aWriter.WriteListEnd();
}

void TqmStringReplaceTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenFilterDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmStringReplaceTokenFilterDescriptorException>(aReader, 1);
    const int32_t count = aReader.ReadInteger();
    // The list carries the items; a count that disagrees with it marks a damaged stream.
    TqmStringReplaceTokenFilterItems items;
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
    {
        TqmStringReplaceTokenFilterItem item;
        item.srtfiOldPattern = aReader.ReadString();
        item.srtfiNewPattern = aReader.ReadString();
        const int32_t kind = aReader.ReadInteger();
        if (kind < srkWhole || kind > srkAll)
            throw EqmStringReplaceTokenFilterDescriptorException(qmIncompatibleStreamErrorCode);
        item.srtfiReplaceKind = TqmStringReplaceKind(kind);
        item.srtfiIgnoreCase = aReader.ReadBoolean();
        items.push_back(std::move(item));
    }
    aReader.ReadListEnd();
    if (count != int32_t(items.size()))
        throw EqmStringReplaceTokenFilterDescriptorException(qmIncompatibleStreamErrorCode);
    srtfdItems = std::move(items);
}

bool TqmStringReplaceTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmStringReplaceTokenFilterDescriptor>(aItem);
    return other && TqmBaseTokenFilterDescriptor::IsEqual(aItem) && srtfdItems == other->srtfdItems;
}

// ---------------------------------------------------------------------------------------------------
// Token extractors

TqmBaseTokenExtractorDescriptor::TqmBaseTokenExtractorDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenSourceDescriptor(aParent)
{
    btedTokenFilterHub = qmNew<TqmTokenFilterHubDescriptor>(this);
}

TqmBaseTokenExtractorDescriptor::~TqmBaseTokenExtractorDescriptor()
{
    FreeQuietly(btedTokenFilterHub);
}

void TqmBaseTokenExtractorDescriptor::BeforeDestruction()
{
    qmFreeAndNil(btedTokenFilterHub);
    TqmBaseTokenSourceDescriptor::BeforeDestruction();
}

TqmBaseTokenFilterDescriptor* TqmBaseTokenExtractorDescriptor::btedGetTokenFilter(int32_t aIndex) const
{
    return btedTokenFilterHub->tfhdGetTokenFilter(aIndex);
}

TqmBaseTokenFilterDescriptor* TqmBaseTokenExtractorDescriptor::AddTokenFilter(const std::u16string& aName,
                                                                              TqmClass aClass)
{
    CheckReadOnly();
    return btedTokenFilterHub->AddTokenFilter(aName, aClass);
}

void TqmBaseTokenExtractorDescriptor::RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor)
{
    CheckReadOnly();
    btedTokenFilterHub->RemoveTokenFilter(aDescriptor);
}

void TqmBaseTokenExtractorDescriptor::RemoveTokenFilter(std::u16string_view aName)
{
    CheckReadOnly();
    btedTokenFilterHub->RemoveTokenFilter(aName);
}

void TqmBaseTokenExtractorDescriptor::RemoveTokenFilter(int32_t aIndex)
{
    CheckReadOnly();
    btedTokenFilterHub->RemoveTokenFilter(aIndex);
}

void TqmBaseTokenExtractorDescriptor::ClearTokenFilter()
{
    CheckReadOnly();
    btedTokenFilterHub->ClearTokenFilter();
}

void TqmBaseTokenExtractorDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    btedTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}

void TqmBaseTokenExtractorDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenSourceDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmBaseTokenExtractorDescriptorException>(aReader, 1);
    btedTokenFilterHub->LoadFromReader(aReader);
}

void TqmBaseTokenExtractorDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenSourceDescriptor::CheckValid(aForBuild);
    btedTokenFilterHub->CheckValid(aForBuild);
}

bool TqmBaseTokenExtractorDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBaseTokenExtractorDescriptor>(aItem);
    return other && TqmBaseTokenSourceDescriptor::IsEqual(aItem) &&
           btedTokenFilterHub->IsEqual(other->btedTokenFilterHub);
}

TqmTokenExtractorHubDescriptor::TqmTokenExtractorHubDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenExtractorDescriptor(aParent),
      tehdTokenExtractors(*this, TqmBaseTokenExtractorDescriptor::StaticClass())
{
}

TqmTokenExtractorHubDescriptor::~TqmTokenExtractorHubDescriptor() = default;

void TqmTokenExtractorHubDescriptor::BeforeDestruction()
{
    tehdTokenExtractors.Clear();
    TqmBaseTokenExtractorDescriptor::BeforeDestruction();
}

TqmBaseTokenExtractorDescriptor* TqmTokenExtractorHubDescriptor::tehdGetTokenExtractor(int32_t aIndex)
{
    if (aIndex == -1)
        return this;
    return static_cast<TqmBaseTokenExtractorDescriptor*>(tehdTokenExtractors.Item(aIndex));
}

TqmBaseTokenExtractorDescriptor* TqmTokenExtractorHubDescriptor::AddTokenExtractor(const std::u16string& aName,
                                                                                   TqmClass aClass)
{
    CheckReadOnly();
    CheckName<EqmTokenExtractorHubDescriptorException>(aName);
    return static_cast<TqmBaseTokenExtractorDescriptor*>(tehdTokenExtractors.Add<EqmTokenExtractorHubDescriptorException>(
        aName, aClass ? aClass : TqmFieldTokenExtractorDescriptor::StaticClass()));
}

TqmBaseTokenExtractorDescriptor* TqmTokenExtractorHubDescriptor::AddTokenExtractorHub(const std::u16string& aName,
                                                                                      TqmClass aClass)
{
    return AddTokenExtractor(aName, aClass ? aClass : TqmTokenExtractorHubDescriptor::StaticClass());
}

void TqmTokenExtractorHubDescriptor::RemoveTokenExtractor(TqmBaseTokenExtractorDescriptor* aDescriptor)
{
    CheckReadOnly();
    tehdTokenExtractors.Remove(tehdTokenExtractors.IndexOf(aDescriptor));
}

void TqmTokenExtractorHubDescriptor::RemoveTokenExtractor(std::u16string_view aName)
{
    CheckReadOnly();
    if (!aName.empty())
        tehdTokenExtractors.Remove(tehdTokenExtractors.IndexOfName(aName));
}

void TqmTokenExtractorHubDescriptor::RemoveTokenExtractor(int32_t aIndex)
{
    CheckReadOnly();
    tehdTokenExtractors.Remove(aIndex);
}

void TqmTokenExtractorHubDescriptor::ClearTokenExtractor()
{
    CheckReadOnly();
    tehdTokenExtractors.Clear();
}

void TqmTokenExtractorHubDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    tehdTokenExtractors.Save(aWriter, aClientVersion);
}

void TqmTokenExtractorHubDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenExtractorDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmTokenExtractorHubDescriptorException>(aReader, 1);
    tehdTokenExtractors.Load<EqmTokenExtractorHubDescriptorException>(
        aReader, u"TokenExtractorDescriptor",
        [this](const std::u16string& aName, TqmClass aClass) { return AddTokenExtractor(aName, aClass); });
}

void TqmTokenExtractorHubDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenExtractorDescriptor::CheckValid(aForBuild);
    tehdTokenExtractors.CheckValid(aForBuild);
}

bool TqmTokenExtractorHubDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmTokenExtractorHubDescriptor>(aItem);
    return other && TqmBaseTokenExtractorDescriptor::IsEqual(aItem) &&
           tehdTokenExtractors.IsEqual(other->tehdTokenExtractors);
}


// The fields of the table an item belongs to: their count and the name of one; False when no fields
// descriptor is reachable.
bool ReachableFieldCount(TqmDictionaryItem& aItem, int32_t& aCount)
{
    (void)aItem;
    aCount = 0;
    return false;
}

std::u16string FieldNameOrNumber(TqmDictionaryItem& aItem, int32_t aField)
{
    (void)aItem;
    return IntToStr(aField);
}

std::u16string IndexNameOrNumber(TqmDictionaryItem& aItem, int32_t aIndex)
{
    (void)aItem;
    return IntToStr(aIndex);
}

TqmFieldTokenExtractorDescriptor::TqmFieldTokenExtractorDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenExtractorDescriptor(aParent)
{
    RegisterFieldChangeNotify();
}

TqmFieldTokenExtractorDescriptor::~TqmFieldTokenExtractorDescriptor()
{
    try
    {
        UnregisterFieldChangeNotify();
    }
    catch (...)
    {
    }
}

void TqmFieldTokenExtractorDescriptor::BeforeDestruction()
{
    UnregisterFieldChangeNotify();
    TqmBaseTokenExtractorDescriptor::BeforeDestruction();
}

void TqmFieldTokenExtractorDescriptor::CheckFieldNumber(int32_t aValue)
{
    int32_t count;
    if (ReachableFieldCount(*this, count) && (aValue < 0 || aValue >= count))
        throw EqmFieldTokenExtractorDescriptorException(9999, u"Invalid field number: %d", {aValue});
}

void TqmFieldTokenExtractorDescriptor::SetFieldNumber(int32_t aValue)
{
    CheckReadOnly();
    if (aValue != -1)
        CheckFieldNumber(aValue);
    ftedFieldNumber = aValue;
}

void TqmFieldTokenExtractorDescriptor::FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField)
{
    if (ftedFieldNumber < 0)
        return;
    if (aBefore)
    {
        if (aOldField == ftedFieldNumber && aNewField < 0)
            throw EqmFieldTokenExtractorDescriptorException(
                qmChangeRefusedErrorCode, u"Cannot remove field %s because it is still referenced by an index",
                {FieldNameOrNumber(*this, aOldField)});
        return;
    }
    ftedFieldNumber = qmRenumberedField(ftedFieldNumber, aOldField, aNewField);
}

void TqmFieldTokenExtractorDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(ftedFieldNumber);
}

void TqmFieldTokenExtractorDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenExtractorDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmFieldTokenExtractorDescriptorException>(aReader, 1);
    ftedFieldNumber = aReader.ReadInteger();
}

void TqmFieldTokenExtractorDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenExtractorDescriptor::CheckValid(aForBuild);
    CheckFieldNumber(ftedFieldNumber);
}

bool TqmFieldTokenExtractorDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmFieldTokenExtractorDescriptor>(aItem);
    return other && TqmBaseTokenExtractorDescriptor::IsEqual(aItem) && ftedFieldNumber == other->ftedFieldNumber;
}

// ---------------------------------------------------------------------------------------------------
// Token indexes

TqmBaseTokenIndexDescriptor::TqmBaseTokenIndexDescriptor(TqmPersistent* aParent)
    : TqmNumberedFulltextIndexDictionaryItem(aParent)
{
    btidTokenFilterHub = qmNew<TqmTokenFilterHubDescriptor>(this);
}

TqmBaseTokenIndexDescriptor::~TqmBaseTokenIndexDescriptor()
{
    FreeQuietly(btidTokenFilterHub);
}

void TqmBaseTokenIndexDescriptor::BeforeDestruction()
{
    qmFreeAndNil(btidTokenFilterHub);
    TqmNumberedFulltextIndexDictionaryItem::BeforeDestruction();
}

TqmBaseTokenFilterDescriptor* TqmBaseTokenIndexDescriptor::btidGetTokenFilter(int32_t aIndex) const
{
    return btidTokenFilterHub->tfhdGetTokenFilter(aIndex);
}

TqmBaseTokenFilterDescriptor* TqmBaseTokenIndexDescriptor::AddTokenFilter(const std::u16string& aName, TqmClass aClass)
{
    CheckReadOnly();
    return btidTokenFilterHub->AddTokenFilter(aName, aClass);
}

void TqmBaseTokenIndexDescriptor::RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor)
{
    CheckReadOnly();
    btidTokenFilterHub->RemoveTokenFilter(aDescriptor);
}

void TqmBaseTokenIndexDescriptor::RemoveTokenFilter(std::u16string_view aName)
{
    CheckReadOnly();
    btidTokenFilterHub->RemoveTokenFilter(aName);
}

void TqmBaseTokenIndexDescriptor::RemoveTokenFilter(int32_t aIndex)
{
    CheckReadOnly();
    btidTokenFilterHub->RemoveTokenFilter(aIndex);
}

void TqmBaseTokenIndexDescriptor::ClearTokenFilter()
{
    CheckReadOnly();
    btidTokenFilterHub->ClearTokenFilter();
}

void TqmBaseTokenIndexDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    btidTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}

void TqmBaseTokenIndexDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
    ExpectVersion<EqmBaseTokenIndexDescriptorException>(aReader, 1);
    btidTokenFilterHub->LoadFromReader(aReader);
}

void TqmBaseTokenIndexDescriptor::CheckValid(bool aForBuild)
{
    TqmNumberedFulltextIndexDictionaryItem::CheckValid(aForBuild);
    btidTokenFilterHub->CheckValid(aForBuild);
}

bool TqmBaseTokenIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBaseTokenIndexDescriptor>(aItem);
    return other && TqmNumberedFulltextIndexDictionaryItem::IsEqual(aItem) &&
           btidTokenFilterHub->IsEqual(other->btidTokenFilterHub);
}

TqmTokenIndexHubDescriptor::TqmTokenIndexHubDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenIndexDescriptor(aParent), tihdTokenIndexes(*this, TqmBaseTokenIndexDescriptor::StaticClass())
{
}

TqmTokenIndexHubDescriptor::~TqmTokenIndexHubDescriptor() = default;

void TqmTokenIndexHubDescriptor::BeforeDestruction()
{
    tihdTokenIndexes.Clear();
    TqmBaseTokenIndexDescriptor::BeforeDestruction();
}

TqmBaseTokenIndexDescriptor* TqmTokenIndexHubDescriptor::tihdGetTokenIndex(int32_t aIndex)
{
    if (aIndex == -1)
        return this;
    return static_cast<TqmBaseTokenIndexDescriptor*>(tihdTokenIndexes.Item(aIndex));
}

TqmBaseTokenIndexDescriptor* TqmTokenIndexHubDescriptor::AddTokenIndex(const std::u16string& aName, TqmClass aClass)
{
    CheckReadOnly();
    const std::u16string name = aName.empty() ? std::u16string(u"Default") : aName;
    CheckName<EqmTokenIndexHubDescriptorException>(name);
    return static_cast<TqmBaseTokenIndexDescriptor*>(tihdTokenIndexes.Add<EqmTokenIndexHubDescriptorException>(
        name, aClass ? aClass : TqmBitArrayTokenIndexDescriptor::StaticClass()));
}

void TqmTokenIndexHubDescriptor::RemoveTokenIndex(TqmBaseTokenIndexDescriptor* aDescriptor)
{
    CheckReadOnly();
    tihdTokenIndexes.Remove(tihdTokenIndexes.IndexOf(aDescriptor));
}

void TqmTokenIndexHubDescriptor::RemoveTokenIndex(std::u16string_view aName)
{
    CheckReadOnly();
    if (!aName.empty())
        tihdTokenIndexes.Remove(tihdTokenIndexes.IndexOfName(aName));
}

void TqmTokenIndexHubDescriptor::RemoveTokenIndex(int32_t aIndex)
{
    CheckReadOnly();
    tihdTokenIndexes.Remove(aIndex);
}

void TqmTokenIndexHubDescriptor::ClearTokenIndex()
{
    CheckReadOnly();
    tihdTokenIndexes.Clear();
}

void TqmTokenIndexHubDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    tihdTokenIndexes.Save(aWriter, aClientVersion);
}

void TqmTokenIndexHubDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenIndexDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmTokenIndexHubDescriptorException>(aReader, 1);
    tihdTokenIndexes.Load<EqmTokenIndexHubDescriptorException>(
        aReader, u"TokenIndexDescriptor",
        [this](const std::u16string& aName, TqmClass aClass) { return AddTokenIndex(aName, aClass); });
}

void TqmTokenIndexHubDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenIndexDescriptor::CheckValid(aForBuild);
    tihdTokenIndexes.CheckValid(aForBuild);
}

bool TqmTokenIndexHubDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmTokenIndexHubDescriptor>(aItem);
    return other && TqmBaseTokenIndexDescriptor::IsEqual(aItem) && tihdTokenIndexes.IsEqual(other->tihdTokenIndexes);
}

// ---------------------------------------------------------------------------------------------------
// Bit-array storage

void TqmBaseBitArrayStorageHandlerDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseBitArrayStorageHandlerDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFulltextIndexDictionaryItem::LoadFromReader(aReader);
    ExpectVersion<EqmBaseBitArrayStorageHandlerDescriptorException>(aReader, 1);
}

void TqmSimpleBitArrayStorageHandlerDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseBitArrayStorageHandlerDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmSimpleBitArrayStorageHandlerDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseBitArrayStorageHandlerDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmSimpleBitArrayStorageHandlerDescriptorException>(aReader, 1);
}

// ---------------------------------------------------------------------------------------------------
// Token index kinds

TqmBitArrayTokenIndexDescriptor::~TqmBitArrayTokenIndexDescriptor()
{
    FreeQuietly(batidBitArrayStorageHandler);
}

void TqmBitArrayTokenIndexDescriptor::BeforeDestruction()
{
    qmFreeAndNil(batidBitArrayStorageHandler);
    TqmBaseTokenIndexDescriptor::BeforeDestruction();
}

TqmBaseBitArrayStorageHandlerDescriptor* TqmBitArrayTokenIndexDescriptor::AddBitArrayStorageHandler(TqmClass aHandlerClass)
{
    CheckReadOnly();
    const TqmClass cls = aHandlerClass ? aHandlerClass : TqmSimpleBitArrayStorageHandlerDescriptor::StaticClass();
    auto* info = dynamic_cast<const TqmFulltextItemClassInfo*>(cls);
    if (!info || !info->Create || !cls->InheritsFrom(TqmBaseBitArrayStorageHandlerDescriptor::StaticClass()))
        throw EAssertionFailed(u"Not a bit-array storage handler class: " + cls->ClassName());
    qmFreeAndNil(batidBitArrayStorageHandler);
    batidBitArrayStorageHandler = static_cast<TqmBaseBitArrayStorageHandlerDescriptor*>(info->Create(this));
    return batidBitArrayStorageHandler;
}

void TqmBitArrayTokenIndexDescriptor::RemoveBitArrayStorageHandler()
{
    CheckReadOnly();
    qmFreeAndNil(batidBitArrayStorageHandler);
}

void TqmBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t aValue)
{
    CheckReadOnly();
    batidMaxTokenSize = std::clamp(aValue, qmMinTokenSize, qmMaxTokenSize);
}

void TqmBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool aValue)
{
    CheckReadOnly();
    batidPerFieldIndex = aValue;
}

void TqmBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool aValue)
{
    CheckReadOnly();
    batidPerLocationIndex = aValue;
}

void TqmBitArrayTokenIndexDescriptor::SetSegmentIndex(bool aValue)
{
    CheckReadOnly();
    batidSegmentIndex = aValue;
}

void TqmBitArrayTokenIndexDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(batidMaxTokenSize);
    aWriter.WriteBoolean(batidPerFieldIndex);
    aWriter.WriteBoolean(batidPerLocationIndex);
    aWriter.WriteBoolean(batidSegmentIndex);
}

void TqmBitArrayTokenIndexDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenIndexDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmBitArrayTokenIndexDescriptorException>(aReader, 1);
    // Key lengths are computed from this size, so a damaged value must not reach them.
    batidMaxTokenSize = std::clamp(aReader.ReadInteger(), qmMinTokenSize, qmMaxTokenSize);
    batidPerFieldIndex = aReader.ReadBoolean();
    batidPerLocationIndex = aReader.ReadBoolean();
    batidSegmentIndex = aReader.ReadBoolean();
}

bool TqmBitArrayTokenIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBitArrayTokenIndexDescriptor>(aItem);
    return other && TqmBaseTokenIndexDescriptor::IsEqual(aItem) && batidMaxTokenSize == other->batidMaxTokenSize &&
           batidPerFieldIndex == other->batidPerFieldIndex && batidPerLocationIndex == other->batidPerLocationIndex &&
           batidSegmentIndex == other->batidSegmentIndex;
}

TqmMainIndexTokenIndexDescriptor::TqmMainIndexTokenIndexDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenIndexDescriptor(aParent)
{
    RegisterIndexChangeNotify();
}

TqmMainIndexTokenIndexDescriptor::~TqmMainIndexTokenIndexDescriptor()
{
    try
    {
        UnregisterIndexChangeNotify();
    }
    catch (...)
    {
    }
}

void TqmMainIndexTokenIndexDescriptor::BeforeDestruction()
{
    UnregisterIndexChangeNotify();
    TqmBaseTokenIndexDescriptor::BeforeDestruction();
}

void TqmMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t aValue)
{
    CheckReadOnly();
    if (aValue >= 0)
        CheckMainIndex(aValue);
    mitidMainIndexNumber = aValue;
}

void TqmMainIndexTokenIndexDescriptor::CheckMainIndex(int32_t)
{
}

void TqmMainIndexTokenIndexDescriptor::SetIgnoreCase(bool aValue)
{
    CheckReadOnly();
    mitidIgnoreCase = aValue;
}

void TqmMainIndexTokenIndexDescriptor::IndexChanged(bool aBefore, int32_t aOldIndex, int32_t aNewIndex)
{
    if (mitidMainIndexNumber < 0)
        return;
    if (aBefore)
    {
        if (aOldIndex == mitidMainIndexNumber && aNewIndex < 0)
            throw EqmMainIndexTokenIndexDescriptorException(
                qmChangeRefusedErrorCode, u"Cannot remove index %s because it is still referenced by a fulltext index",
                {IndexNameOrNumber(*this, aOldIndex)});
        return;
    }
    mitidMainIndexNumber = qmRenumberedField(mitidMainIndexNumber, aOldIndex, aNewIndex);
}

void TqmMainIndexTokenIndexDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(mitidMainIndexNumber);
    aWriter.WriteBoolean(mitidIgnoreCase);
}

void TqmMainIndexTokenIndexDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTokenIndexDescriptor::LoadFromReader(aReader);
    ExpectVersion<EqmMainIndexTokenIndexDescriptorException>(aReader, 1);
    mitidMainIndexNumber = aReader.ReadInteger();
    mitidIgnoreCase = aReader.ReadBoolean();
}

bool TqmMainIndexTokenIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmMainIndexTokenIndexDescriptor>(aItem);
    return other && TqmBaseTokenIndexDescriptor::IsEqual(aItem) && mitidMainIndexNumber == other->mitidMainIndexNumber;
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace {

std::mutex gUnitLock;
int gUnitStarted = 0;

// In registration order.
std::vector<TqmClass> RegisteredClasses()
{
    return {
        TqmTokenExtractorHubDescriptor::StaticClass(),
        TqmFieldTokenExtractorDescriptor::StaticClass(),
        TqmTokenFilterHubDescriptor::StaticClass(),
        TqmWideCharSeparatorTokenFilterDescriptor::StaticClass(),
        TqmCategorySeparatorTokenFilterDescriptor::StaticClass(),
        TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass(),
        TqmUppercaseLocaleMappingTokenFilterDescriptor::StaticClass(),
        TqmCustomLocaleMappingTokenFilterDescriptor::StaticClass(),
        TqmPreComposeFoldStringTokenFilterDescriptor::StaticClass(),
        TqmDecomposeFoldStringTokenFilterDescriptor::StaticClass(),
        TqmCustomFoldStringTokenFilterDescriptor::StaticClass(),
        TqmStringReplaceTokenFilterDescriptor::StaticClass(),
        TqmTokenIndexHubDescriptor::StaticClass(),
        TqmSimpleBitArrayStorageHandlerDescriptor::StaticClass(),
        TqmBitArrayTokenIndexDescriptor::StaticClass(),
        TqmMainIndexTokenIndexDescriptor::StaticClass(),
    };
}

} // namespace

void qmStartDataDictionaryFulltext()
{
    std::lock_guard lock(gUnitLock);
    if (gUnitStarted++ > 0)
        return;
    for (TqmClass c : RegisteredClasses())
        TqmBaseRegisterableDescriptor::RegisterDescriptor(c);
}

void qmStopDataDictionaryFulltext()
{
    std::lock_guard lock(gUnitLock);
    if (gUnitStarted == 0 || --gUnitStarted > 0)
        return;
    for (TqmClass c : RegisteredClasses())
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(c);
}

} // namespace qm
