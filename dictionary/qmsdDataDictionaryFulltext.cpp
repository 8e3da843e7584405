/*
 * Describes the full-text indexes of a table as a tree of descriptors that can be edited, checked,
 * compared and streamed. A TqmFulltextDescriptor owns the full-text indexes, a BLOB descriptor and
 * the B*-tree indices; a full-text index owns three hubs, for extractors, filters and token
 * indexes. A bit-array token index finds its B*-trees by a name built from its place in the tree,
 * so no pointers join the two branches. CheckValid also changes the tree: it copies settings into
 * keys and adds storage parts that are lacking, so it belongs after edits. Saving and loading must
 * keep the same order.
 */
#include "dictionary/qmsdDataDictionaryFulltext.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"

#include <algorithm>

namespace qm
{

namespace
{

// The class records below hold the addresses of these lists, so a list may still be nil while the
// records are built. Each list belongs to the family whose base record names it.
TStringList* gFulltextIndexRegistry = nullptr;
TStringList* gTokenExtractorRegistry = nullptr;
TStringList* gTokenFilterRegistry = nullptr;
TStringList* gTokenIndexRegistry = nullptr;
TStringList* gBitArrayStorageHandlerRegistry = nullptr;

// Turns any non-zero result of the identifier check into the caller's own exception type, so a bad
// name is reported by the kind of descriptor that was given it.
template <class E> void CheckName(const std::u16string& aName)
{
    if (qmCheckIdentifier(aName, qmInvalidIdentifierErrorCode, false, false) != 0)
        throw E(qmInvalidIdentifierErrorCode);
}

// Gives nil for another type as well as for a nil item, which is why the comparisons built on it
// test the result before they use it.
template <class T> const T* Same(const TqmDictionaryItem* aItem)
{
    return dynamic_cast<const T*>(aItem);
}

TqmMainIndicesDescriptor* RelatedMainIndices(TqmDictionaryItem& aItem)
{
    TqmDictionaryItem* found = nullptr;
    if (!aItem.FindRelatedDescriptorOfType(TqmMainIndicesDescriptor::StaticClass(), found, nullptr))
        return nullptr;
    return static_cast<TqmMainIndicesDescriptor*>(found);
}

// Serves the texts of error messages, so it must not fail in a detached tree: with no reachable
// index list, or a number outside it, the message shows the number, such as 3, in place of the
// name.
std::u16string IndexNameOrNumber(TqmDictionaryItem& aItem, int32_t aIndex)
{
    TqmMainIndicesDescriptor* indices = RelatedMainIndices(aItem);
    if (indices && aIndex >= 0 && aIndex < indices->IndexCount())
        return indices->IndexDescriptor(aIndex)->Name();
    return IntToStr(aIndex);
}

TqmTokenIndicesDescriptor* RelatedTokenIndices(TqmDictionaryItem& aItem)
{
    // Nil has two causes here: nothing answers the search, or the full-text descriptor answers it
    // without having an indices descriptor yet. Callers treat both alike.
    TqmDictionaryItem* found = nullptr;
    if (!aItem.FindRelatedDescriptorOfType(TqmTokenIndicesDescriptor::StaticClass(), found, nullptr))
        return nullptr;
    return static_cast<TqmTokenIndicesDescriptor*>(found);
}

// The used locale's identifier and comparison flags, 0 and 0 without one.
void LocaleValues(TqmLocalizedDictionaryItem& aItem, uint32_t& aLocale, uint32_t& aFlags)
{
    TqmLocaleDescriptor* locale = aItem.UsedLocaleDescriptor();
    aLocale = locale ? locale->Locale() : 0;
    aFlags = locale ? locale->Flags() : 0;
}

std::u16string Trimmed(const std::u16string& aText)
{
    // Everything up to and including the space character is cut, so tabs and other control
    // characters go as well. In a text of blanks alone the two ends meet and the result is empty,
    // which AddFieldTokenExtractor takes as no name.
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ')
        ++first;
    while (last > first && aText[last - 1] <= u' ')
        --last;
    return aText.substr(first, last - first);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Class records

QM_CLASS_INFO(TqmBaseFulltextDictionaryItem, TqmLocalizedDictionaryItem)
QM_CLASS_INFO(TqmBaseFulltextIndexDictionaryItem, TqmBaseFulltextDictionaryItem)
QM_CLASS_INFO(TqmNumberedFulltextIndexDictionaryItem, TqmBaseFulltextIndexDictionaryItem)
QM_CLASS_INFO(TqmBaseTokenSourceDescriptor, TqmNumberedFulltextIndexDictionaryItem)

QM_CLASS_INFO_AS(TqmBaseTokenFilterDescriptor, TqmBaseTokenSourceDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr, &gTokenFilterRegistry)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmTokenFilterHubDescriptor, TqmBaseTokenFilterDescriptor)
QM_CLASS_INFO_AS(TqmBaseSeparatorTokenFilterDescriptor, TqmBaseTokenFilterDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmWideCharSeparatorTokenFilterDescriptor, TqmBaseSeparatorTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmCategorySeparatorTokenFilterDescriptor, TqmBaseSeparatorTokenFilterDescriptor)
QM_CLASS_INFO_AS(TqmBaseLocaleMappingTokenFilterDescriptor, TqmBaseTokenFilterDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmLowercaseLocaleMappingTokenFilterDescriptor,
                            TqmBaseLocaleMappingTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmUppercaseLocaleMappingTokenFilterDescriptor,
                            TqmBaseLocaleMappingTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmCustomLocaleMappingTokenFilterDescriptor,
                            TqmBaseLocaleMappingTokenFilterDescriptor)
QM_CLASS_INFO_AS(TqmBaseFoldStringTokenFilterDescriptor, TqmBaseTokenFilterDescriptor::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmPreComposeFoldStringTokenFilterDescriptor,
                            TqmBaseFoldStringTokenFilterDescriptor)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmDecomposeFoldStringTokenFilterDescriptor,
                            TqmBaseFoldStringTokenFilterDescriptor)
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

QM_CLASS_INFO_AS(TqmBitArrayTokenKeyDescriptor, TqmBaseKeyDescriptor::StaticClass(),
                 TqmKeyDescriptorClassInfo,
                 [](TqmPersistent* aParent) -> TqmBaseKeyDescriptor*
                 { return qmNew<TqmBitArrayTokenKeyDescriptor>(aParent); })
QM_CLASS_INFO_AS(TqmMainIndexTokenKeyDescriptor, TqmBaseKeyDescriptor::StaticClass(),
                 TqmKeyDescriptorClassInfo,
                 [](TqmPersistent* aParent) -> TqmBaseKeyDescriptor*
                 { return qmNew<TqmMainIndexTokenKeyDescriptor>(aParent); })
QM_FACTORY_CLASS_INFO(TqmTokenIndicesDescriptor, TqmBaseIndicesDescriptor, TqmIndicesDescriptorClassInfo)
QM_FACTORY_FAMILY_CLASS_INFO(TqmFulltextIndexDescriptor, TqmBaseFulltextDictionaryItem,
                             TqmFulltextIndexDescriptorClassInfo, gFulltextIndexRegistry)
QM_FACTORY_CLASS_INFO(TqmFulltextDescriptor, TqmBaseCustomDescriptor, TqmCustomDescriptorClassInfo)

QM_CLASS_INFO_AS(TqmBaseBitArrayStorageHandlerDescriptor, TqmBaseFulltextIndexDictionaryItem::StaticClass(),
                 TqmFulltextItemClassInfo, nullptr, &gBitArrayStorageHandlerRegistry)
QM_FULLTEXT_ITEM_CLASS_INFO(TqmSimpleBitArrayStorageHandlerDescriptor,
                            TqmBaseBitArrayStorageHandlerDescriptor)

// ---------------------------------------------------------------------------------------------------
// Common layers

void TqmBaseFulltextDictionaryItem::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // Each layer of the class tree writes its base part first and then its own version number, and
    // loading takes them off in the same order. After the localized part, a token filter that is
    // number 2 in its hub writes 1, 1, 1, 2, 1, 1 before the data of its own class.
    TqmLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseFulltextDictionaryItem::LoadFromReader(TqmReader& aReader)
{
    TqmLocalizedDictionaryItem::LoadFromReader(aReader);
    qmReadBodyVersion<EqmBaseFulltextDictionaryItemException>(aReader, 1, 1);
}

void TqmBaseFulltextIndexDictionaryItem::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseFulltextIndexDictionaryItem::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFulltextDictionaryItem::LoadFromReader(aReader);
    qmReadBodyVersion<EqmBaseFulltextIndexDictionaryItemException>(aReader, 1, 1);
}

std::u16string TqmNumberedFulltextIndexDictionaryItem::Name() const
{
    // An item does not store its name; the hub that owns it does, so the hub is searched for this
    // very object. The item must therefore still be in the list when its name is asked for, also
    // while it is being freed. An item with another kind of owner, such as the outermost hub of a
    // full-text index, has an empty name.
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
    qmReadBodyVersion<EqmNumberedFulltextIndexDictionaryItemException>(aReader, 1, 1);
    // The number in the stream has to equal the position the hub gave this item when it was added
    // just before, so a stream whose entries are out of step is refused.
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
    qmReadBodyVersion<EqmBaseTokenSourceDescriptorException>(aReader, 1, 1);
}

// ---------------------------------------------------------------------------------------------------
// Hub lists

TqmFulltextHub::~TqmFulltextHub()
{
    // The owning descriptor clears the list in its BeforeDestruction, so items are found here only
    // when that step did not run.
    while (!fItems.empty())
    {
        qmFreeDescriptorQuietly(fItems.back().second);
        fItems.pop_back();
    }
}

int32_t TqmFulltextHub::IndexOfName(std::u16string_view aName) const
{
    // Names that differ only in case count as the same name. The first match is returned, and -1
    // stands for none.
    for (size_t i = 0; i < fItems.size(); ++i)
        if (CompareOrdinal(fItems[i].first, aName, true) == 0) return int32_t(i);
    return -1;
}

int32_t TqmFulltextHub::IndexOf(const TqmDictionaryItem* aItem) const
{
    for (size_t i = 0; i < fItems.size(); ++i)
        if (fItems[i].second == aItem) return int32_t(i);
    return -1;
}

bool TqmFulltextHub::ConcreteIn(TqmClass aClass) const
{
    // A class qualifies when its record is of the full-text kind, carries a factory and descends
    // from the family of this hub. Abstract bases have a nil factory, and a nil class fails the
    // cast, so neither needs a test of its own.
    auto* info = dynamic_cast<const TqmFulltextItemClassInfo*>(aClass);
    return info && info->Create && aClass->InheritsFrom(fFamily);
}

TqmFulltextHub::TItem* TqmFulltextHub::Append(const std::u16string& aName, TqmClass aClass)
{
    if (!ConcreteIn(aClass))
        throw EAssertionFailed(u"Not a class of this hub: " +
                               (aClass ? aClass->ClassName() : std::u16string(u"nil")));
    // The factory returns the general item type, so the cast to a numbered item is checked before
    // the object enters the list. Until it is there nothing owns it, and the handler frees it if
    // the cast fails or the list cannot grow.
    TqmDictionaryItem* created = static_cast<const TqmFulltextItemClassInfo*>(aClass)->Create(&fOwner);
    auto* item = dynamic_cast<TItem*>(created);
    try
    {
        if (!item) throw EAssertionFailed(u"Hub items are numbered items");
        fItems.emplace_back(aName, item);
    }
    catch (...)
    {
        qmFree(created);
        throw;
    }
    // The number is the position in the list, so it is set once the entry exists: the third item
    // gets 2.
    item->nfidiNumber = int32_t(fItems.size() - 1);
    return item;
}

void TqmFulltextHub::Renumber()
{
    // Numbers have to stay equal to positions, because they are written to the stream and compared
    // on loading. After item 1 of four is removed, the former items 2 and 3 become 1 and 2.
    for (size_t i = 0; i < fItems.size(); ++i)
        fItems[i].second->nfidiNumber = int32_t(i);
}

void TqmFulltextHub::Remove(int32_t aIndex)
{
    // Numbers out of range are ignored, so callers can pass on the -1 of a failed search without
    // testing it.
    if (aIndex < 0 || aIndex >= Count()) return;
    // The item is freed while its entry is still in the list. A bit-array token index needs its
    // name to remove its B*-tree indices as it goes, and the list holds that name; erasing the
    // entry first would leave those indices behind.
    qmFree(fItems[size_t(aIndex)].second);
    fItems.erase(fItems.begin() + aIndex);
    Renumber();
}

void TqmFulltextHub::Clear()
{
    // Removal starts at the back, so the remaining items keep their positions and numbers
    // throughout.
    while (!fItems.empty())
        Remove(Count() - 1);
}

void TqmFulltextHub::Save(TqmWriter& aWriter, int32_t aClientVersion) const
{
    // No count is written, as the end mark closes the list. Name and class name come before the
    // body because the reader has to create the item before that item can read the rest.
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
    // Entries are compared pair by pair, so the same items in another order make the hubs unequal.
    // Names are compared without regard to case.
    if (Count() != aOther.Count()) return false;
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
    qmReadBodyVersion<EqmBaseTokenFilterDescriptorException>(aReader, 1, 1);
}

// The list is bound to this hub as owner and to the filter family, so Append refuses an extractor
// or token index here.
TqmTokenFilterHubDescriptor::TqmTokenFilterHubDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenFilterDescriptor(aParent),
      tfhdTokenFilters(*this, TqmBaseTokenFilterDescriptor::StaticClass())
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
    // -1 stands for the hub itself; the items begin at 0.
    if (aIndex == -1) return this;
    return static_cast<TqmBaseTokenFilterDescriptor*>(tfhdTokenFilters.Item(aIndex));
}

TqmBaseTokenFilterDescriptor* TqmTokenFilterHubDescriptor::AddTokenFilter(const std::u16string& aName,
                                                                          TqmClass aClass)
{
    // Filter hubs are changed like every other descriptor: only while the dictionary is editable.
    CheckReadOnly();
    // An empty name becomes Default, and without a class the new filter is the one that separates
    // at a single character.
    const std::u16string name = aName.empty() ? std::u16string(u"Default") : aName;
    CheckName<EqmTokenFilterHubDescriptorException>(name);
    return static_cast<TqmBaseTokenFilterDescriptor*>(
        tfhdTokenFilters.Add<EqmTokenFilterHubDescriptorException>(
            name, aClass ? aClass : TqmWideCharSeparatorTokenFilterDescriptor::StaticClass()));
}

void TqmTokenFilterHubDescriptor::RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor)
{
    CheckReadOnly();
    // A filter that belongs to another hub is not found and gives -1, so the call then changes
    // nothing.
    tfhdTokenFilters.Remove(tfhdTokenFilters.IndexOf(aDescriptor));
}

void TqmTokenFilterHubDescriptor::RemoveTokenFilter(std::u16string_view aName)
{
    CheckReadOnly();
    // An empty name removes nothing. It does not stand for Default here, as it does when a filter
    // is added.
    if (!aName.empty()) tfhdTokenFilters.Remove(tfhdTokenFilters.IndexOfName(aName));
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
    qmReadBodyVersion<EqmTokenFilterHubDescriptorException>(aReader, 1, 1);
    // Items come back through AddTokenFilter, so a name from the stream passes the same checks as
    // one given by a caller, and the dictionary has to be editable while it loads.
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
    return other && TqmBaseTokenFilterDescriptor::IsEqual(aItem) &&
           tfhdTokenFilters.IsEqual(other->tfhdTokenFilters);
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
    qmReadBodyVersion<EqmBaseSeparatorTokenFilterDescriptorException>(aReader, 1, 1);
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
    qmReadBodyVersion<EqmWideCharSeparatorTokenFilterDescriptorException>(aReader, 1, 1);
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
    // The set is written as its raw bytes, so the length of this part follows the size of the Bits
    // array, and a change to that size changes the stream form.
    aWriter.Write(cstfsSeparatorCategories.Bits, sizeof(cstfsSeparatorCategories.Bits));
}

void TqmCategorySeparatorTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmCategorySeparatorTokenFilterDescriptorException>(aReader, 1, 1);
    uint8_t bits[sizeof(cstfsSeparatorCategories.Bits)];
    // Reading goes to a local buffer, so an error while reading leaves the present categories
    // unchanged.
    aReader.Read(bits, sizeof(bits));
    // Bits past the last category are dropped.
    cstfsSeparatorCategories = TqmCharacterCategories();
    // The bytes are taken apart from the lowest bit up: category 10 is bit 2 of byte 1.
    for (unsigned i = 0; i < 8 * sizeof(bits); ++i)
        if ((bits[i >> 3] >> (i & 7)) & 1u) cstfsSeparatorCategories.Include(i);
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
    qmReadBodyVersion<EqmBaseLocaleMappingTokenFilterDescriptorException>(aReader, 1, 1);
}

bool TqmBaseLocaleMappingTokenFilterDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBaseLocaleMappingTokenFilterDescriptor>(aItem);
    // The comparison asks for Flags() and not for a stored field, so one test serves the fixed
    // mappings and the custom one, which keeps its flags in a field.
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
    // The unsigned flags pass through a signed integer and are cast back on loading, which keeps
    // the bit pattern: 0x80000000 is written as -2147483648 and becomes 0x80000000 again.
    aWriter.WriteInteger(int32_t(clmtfdFlags));
}

void TqmCustomLocaleMappingTokenFilterDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmCustomLocaleMappingTokenFilterDescriptorException>(aReader, 1, 1);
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
    qmReadBodyVersion<EqmBaseFoldStringTokenFilterDescriptorException>(aReader, 1, 1);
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
    qmReadBodyVersion<EqmCustomFoldStringTokenFilterDescriptorException>(aReader, 1, 1);
    cfstfdFlags = uint32_t(aReader.ReadInteger());
}

void TqmStringReplaceTokenFilterDescriptor::CheckIndex(int32_t aIndex) const
{
    // Reading and changing an entry by number both come through here. A bad number raises an
    // error, unlike in the hubs, whose Remove ignores it.
    if (aIndex < 0 || aIndex >= ItemCount())
        throw EqmStringReplaceTokenFilterDescriptorException(Format(u"Index out of bounds: %d", {aIndex}));
}

TqmStringReplaceTokenFilterItem& TqmStringReplaceTokenFilterDescriptor::Writable(int32_t aIndex)
{
    // The number is tested before the read-only mode, so a wrong number in a read-only dictionary
    // is reported as a wrong number. The reference returned is good only until the list changes.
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
    // New entries go to the end, and the result is the position of this one, 0 for the first.
    return ItemCount() - 1;
}

void TqmStringReplaceTokenFilterDescriptor::MoveItem(int32_t aFrom, int32_t aTo)
{
    CheckIndex(aFrom);
    CheckIndex(aTo);
    CheckReadOnly();
    // The two entries trade places and those between them stay where they are: moving 0 to 2 in A,
    // B, C gives C, B, A.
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
    qmReadBodyVersion<EqmStringReplaceTokenFilterDescriptorException>(aReader, 1, 1);
    const int32_t count = aReader.ReadInteger();
    // The list carries the items; a count that disagrees with it marks a damaged stream.
    TqmStringReplaceTokenFilterItems items;
    // Entries are gathered in a local list and taken over only after the last test, so an error
    // half-way leaves the present ones as they are. The replace kind is tested before the cast,
    // which keeps values outside the enumeration out of the list.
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

template <class TBase, class E>
TqmTokenFilterHubOwner<TBase, E>::TqmTokenFilterHubOwner(TqmPersistent* aParent) : TBase(aParent)
{
    // The filter hub exists from here until BeforeDestruction, so the methods below use it without
    // a nil test.
    fTokenFilterHub = qmNew<TqmTokenFilterHubDescriptor>(this);
}

template <class TBase, class E> TqmTokenFilterHubOwner<TBase, E>::~TqmTokenFilterHubOwner()
{
    // When the constructor of a derived class throws, this destructor runs but BeforeDestruction
    // does not, so the hub has to be freed here as well.
    qmFreeDescriptorQuietly(fTokenFilterHub);
}

template <class TBase, class E> void TqmTokenFilterHubOwner<TBase, E>::BeforeDestruction()
{
    qmFreeAndNil(fTokenFilterHub);
    TBase::BeforeDestruction();
}

template <class TBase, class E> int32_t TqmTokenFilterHubOwner<TBase, E>::TokenFilterCount() const
{
    return fTokenFilterHub->TokenFilterCount();
}

template <class TBase, class E>
TqmBaseTokenFilterDescriptor* TqmTokenFilterHubOwner<TBase, E>::GetTokenFilter(int32_t aIndex) const
{
    return fTokenFilterHub->tfhdGetTokenFilter(aIndex);
}

template <class TBase, class E>
TqmBaseTokenFilterDescriptor* TqmTokenFilterHubOwner<TBase, E>::AddTokenFilter(const std::u16string& aName,
                                                                               TqmClass aClass)
{
    // The base class is a template parameter, so its members are found only through this->.
    this->CheckReadOnly();
    return fTokenFilterHub->AddTokenFilter(aName, aClass);
}

template <class TBase, class E>
void TqmTokenFilterHubOwner<TBase, E>::RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor)
{
    this->CheckReadOnly();
    fTokenFilterHub->RemoveTokenFilter(aDescriptor);
}

template <class TBase, class E>
void TqmTokenFilterHubOwner<TBase, E>::RemoveTokenFilter(std::u16string_view aName)
{
    this->CheckReadOnly();
    fTokenFilterHub->RemoveTokenFilter(aName);
}

template <class TBase, class E> void TqmTokenFilterHubOwner<TBase, E>::RemoveTokenFilter(int32_t aIndex)
{
    this->CheckReadOnly();
    fTokenFilterHub->RemoveTokenFilter(aIndex);
}

template <class TBase, class E> void TqmTokenFilterHubOwner<TBase, E>::ClearTokenFilter()
{
    this->CheckReadOnly();
    fTokenFilterHub->ClearTokenFilter();
}

template <class TBase, class E>
void TqmTokenFilterHubOwner<TBase, E>::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TBase::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // The hub is written whatever it holds; an extractor or token index without filters still has
    // an empty hub in its body, and loading relies on that.
    fTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}

template <class TBase, class E> void TqmTokenFilterHubOwner<TBase, E>::LoadFromReader(TqmReader& aReader)
{
    TBase::LoadFromReader(aReader);
    qmReadBodyVersion<E>(aReader, 1, 1);
    fTokenFilterHub->LoadFromReader(aReader);
}

template <class TBase, class E> void TqmTokenFilterHubOwner<TBase, E>::CheckValid(bool aForBuild)
{
    TBase::CheckValid(aForBuild);
    fTokenFilterHub->CheckValid(aForBuild);
}

template <class TBase, class E>
bool TqmTokenFilterHubOwner<TBase, E>::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmTokenFilterHubOwner>(aItem);
    return other && TBase::IsEqual(aItem) && fTokenFilterHub->IsEqual(other->fTokenFilterHub);
}

// The member bodies are defined here and not in the header, so each base in use is instantiated
// explicitly: token sources for the extractors and numbered items for the token indexes. A third
// base would need its own line.
template class TqmTokenFilterHubOwner<TqmBaseTokenSourceDescriptor, EqmBaseTokenExtractorDescriptorException>;
template class TqmTokenFilterHubOwner<TqmNumberedFulltextIndexDictionaryItem,
                                      EqmBaseTokenIndexDescriptorException>;

// A hub of extractors is an extractor itself, so hubs can be nested. The filter hub it inherits is
// its own and separate from the filter hubs of its items.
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
    if (aIndex == -1) return this;
    return static_cast<TqmBaseTokenExtractorDescriptor*>(tehdTokenExtractors.Item(aIndex));
}

TqmBaseTokenExtractorDescriptor*
TqmTokenExtractorHubDescriptor::AddTokenExtractor(const std::u16string& aName, TqmClass aClass)
{
    CheckReadOnly();
    // Extractors have no default name, unlike filters and token indexes: an empty name goes to the
    // identifier check as it is.
    CheckName<EqmTokenExtractorHubDescriptorException>(aName);
    return static_cast<TqmBaseTokenExtractorDescriptor*>(
        tehdTokenExtractors.Add<EqmTokenExtractorHubDescriptorException>(
            aName, aClass ? aClass : TqmFieldTokenExtractorDescriptor::StaticClass()));
}

TqmBaseTokenExtractorDescriptor*
TqmTokenExtractorHubDescriptor::AddTokenExtractorHub(const std::u16string& aName, TqmClass aClass)
{
    // Only the default class differs from AddTokenExtractor: without a class the new entry is a
    // nested hub.
    return AddTokenExtractor(aName, aClass ? aClass : TqmTokenExtractorHubDescriptor::StaticClass());
}

TqmBaseTokenExtractorDescriptor*
TqmTokenExtractorHubDescriptor::AddFieldTokenExtractor(int32_t aFieldNumber, const std::u16string& aName,
                                                       TqmClass aClass)
{
    CheckReadOnly();
    std::u16string name = Trimmed(aName);
    // A blank name is replaced by the name of the field, so an extractor on a field called Title
    // is called Title too. The lookup needs a valid number, which is why it is tested here, ahead
    // of the test in SetFieldNumber.
    if (name.empty())
        if (TqmFieldsDescriptor* fields = qmRelatedFieldsDescriptor(*this))
        {
            if (aFieldNumber < 0 || aFieldNumber >= fields->FieldCount())
                throw EqmTokenExtractorHubDescriptorException(9999, u"Invalid field number: %d",
                                                              {aFieldNumber});
            name = fields->FieldDescriptor(aFieldNumber)->Name();
        }
    TqmBaseTokenExtractorDescriptor* added =
        AddTokenExtractor(name, aClass ? aClass : TqmFieldTokenExtractorDescriptor::StaticClass());
    try
    {
        // The class may be an extractor without a field number, and SetFieldNumber may refuse the
        // value. Either way the entry just added is taken out again, so a failed call leaves the
        // hub as it was.
        auto* field = dynamic_cast<TqmFieldTokenExtractorDescriptor*>(added);
        if (!field)
            throw EInvalidCast(u"Invalid class typecast: " + added->ClassName() +
                               u" is not a TqmFieldTokenExtractorDescriptor");
        field->SetFieldNumber(aFieldNumber);
    }
    catch (...)
    {
        tehdTokenExtractors.Remove(tehdTokenExtractors.IndexOf(added));
        throw;
    }
    return added;
}

void TqmTokenExtractorHubDescriptor::RemoveTokenExtractor(TqmBaseTokenExtractorDescriptor* aDescriptor)
{
    CheckReadOnly();
    // The extractor's filter hub goes with it, since each extractor owns its own.
    tehdTokenExtractors.Remove(tehdTokenExtractors.IndexOf(aDescriptor));
}

void TqmTokenExtractorHubDescriptor::RemoveTokenExtractor(std::u16string_view aName)
{
    CheckReadOnly();
    if (!aName.empty()) tehdTokenExtractors.Remove(tehdTokenExtractors.IndexOfName(aName));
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
    qmReadBodyVersion<EqmTokenExtractorHubDescriptorException>(aReader, 1, 1);
    // Extractors are created by AddTokenExtractor and not by AddFieldTokenExtractor, so a field
    // number arrives with the item's own body and is compared with the fields later, in
    // CheckValid.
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

TqmFieldTokenExtractorDescriptor::TqmFieldTokenExtractorDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenExtractorDescriptor(aParent)
{
    // Only the number of the field is kept, so the extractor has to hear of moved and removed
    // fields; otherwise the number would soon mean another field.
    RegisterFieldChangeNotify();
}

TqmFieldTokenExtractorDescriptor::~TqmFieldTokenExtractorDescriptor()
{
    try
    {
        // An exception must not leave a destructor, so a failure is swallowed here, while the same
        // call in BeforeDestruction lets it pass.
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
    // Without reachable fields there is nothing to compare with, and any number passes. Otherwise
    // -1 is refused like any other number out of range.
    if (qmRelatedFieldCount(*this, count) && (aValue < 0 || aValue >= count))
        throw EqmFieldTokenExtractorDescriptorException(9999, u"Invalid field number: %d", {aValue});
}

void TqmFieldTokenExtractorDescriptor::SetFieldNumber(int32_t aValue)
{
    CheckReadOnly();
    // -1 means that no field is chosen. It can be stored while the extractor is edited, but
    // CheckValid refuses it once the fields can be reached.
    if (aValue != -1) CheckFieldNumber(aValue);
    ftedFieldNumber = aValue;
}

TqmFieldDescriptor* TqmFieldTokenExtractorDescriptor::Field()
{
    TqmFieldsDescriptor* fields = qmRelatedFieldsDescriptor(*this);
    // An unset or outdated number gives nil here and not an error, so callers have to test the
    // result.
    if (!fields || ftedFieldNumber < 0 || ftedFieldNumber >= fields->FieldCount()) return nullptr;
    return fields->FieldDescriptor(ftedFieldNumber);
}

void TqmFieldTokenExtractorDescriptor::FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField)
{
    if (ftedFieldNumber < 0) return;
    // The notification comes before and after a change. The first call can stop it: a negative new
    // number means removal, and only removal of the field in use is refused. Everything else is
    // applied to the stored number in the second call.
    if (aBefore)
    {
        if (aOldField == ftedFieldNumber && aNewField < 0)
            throw EqmFieldTokenExtractorDescriptorException(
                qmChangeRefusedErrorCode,
                u"Cannot remove field %s because it is still referenced by an index",
                {qmRelatedFieldNameOrNumber(*this, aOldField)});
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
    qmReadBodyVersion<EqmFieldTokenExtractorDescriptorException>(aReader, 1, 1);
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
    return other && TqmBaseTokenExtractorDescriptor::IsEqual(aItem) &&
           ftedFieldNumber == other->ftedFieldNumber;
}

// ---------------------------------------------------------------------------------------------------
// Token indexes

TqmTokenIndexHubDescriptor::TqmTokenIndexHubDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenIndexDescriptor(aParent),
      tihdTokenIndexes(*this, TqmBaseTokenIndexDescriptor::StaticClass())
{
}

TqmTokenIndexHubDescriptor::~TqmTokenIndexHubDescriptor() = default;

void TqmTokenIndexHubDescriptor::BeforeDestruction()
{
    // The token indexes go while the hub is still complete, because a bit-array token index asks
    // it for its name to find the B*-tree indices it has to remove.
    tihdTokenIndexes.Clear();
    TqmBaseTokenIndexDescriptor::BeforeDestruction();
}

TqmBaseTokenIndexDescriptor* TqmTokenIndexHubDescriptor::tihdGetTokenIndex(int32_t aIndex)
{
    if (aIndex == -1) return this;
    return static_cast<TqmBaseTokenIndexDescriptor*>(tihdTokenIndexes.Item(aIndex));
}

TqmBaseTokenIndexDescriptor* TqmTokenIndexHubDescriptor::AddTokenIndex(const std::u16string& aName,
                                                                       TqmClass aClass)
{
    CheckReadOnly();
    // Without a name the entry is called Default, and without a class it is a bit-array token
    // index.
    const std::u16string name = aName.empty() ? std::u16string(u"Default") : aName;
    CheckName<EqmTokenIndexHubDescriptorException>(name);
    return static_cast<TqmBaseTokenIndexDescriptor*>(
        tihdTokenIndexes.Add<EqmTokenIndexHubDescriptorException>(
            name, aClass ? aClass : TqmBitArrayTokenIndexDescriptor::StaticClass()));
}

void TqmTokenIndexHubDescriptor::RemoveTokenIndex(TqmBaseTokenIndexDescriptor* aDescriptor)
{
    // Removing a bit-array token index also removes the B*-tree indices made for it, while one
    // that works on a main index leaves that index in the table.
    CheckReadOnly();
    tihdTokenIndexes.Remove(tihdTokenIndexes.IndexOf(aDescriptor));
}

void TqmTokenIndexHubDescriptor::RemoveTokenIndex(std::u16string_view aName)
{
    CheckReadOnly();
    if (!aName.empty()) tihdTokenIndexes.Remove(tihdTokenIndexes.IndexOfName(aName));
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
    qmReadBodyVersion<EqmTokenIndexHubDescriptorException>(aReader, 1, 1);
    // The B*-tree indices are not part of this list. They follow later in the body of the
    // full-text descriptor, and the token indexes loaded here find them by name.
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
    return other && TqmBaseTokenIndexDescriptor::IsEqual(aItem) &&
           tihdTokenIndexes.IsEqual(other->tihdTokenIndexes);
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
    qmReadBodyVersion<EqmBaseBitArrayStorageHandlerDescriptorException>(aReader, 1, 1);
}

void TqmSimpleBitArrayStorageHandlerDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseBitArrayStorageHandlerDescriptor::CheckValid(aForBuild);
    // Bit arrays live in the full-text descriptor's BLOBs.
    TqmPersistent* fulltext = nullptr;
    // The check may change the tree: a missing BLOB descriptor is added, which a read-only
    // dictionary refuses. The full-text descriptor checks its BLOB descriptor after its indexes,
    // so the new one is covered by the same pass.
    if (FindParentOfType(TqmFulltextDescriptor::StaticClass(), fulltext) &&
        !static_cast<TqmFulltextDescriptor*>(fulltext)->BlobDescriptor())
        static_cast<TqmFulltextDescriptor*>(fulltext)->AddBlobDescriptor();
}

void TqmSimpleBitArrayStorageHandlerDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseBitArrayStorageHandlerDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmSimpleBitArrayStorageHandlerDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseBitArrayStorageHandlerDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmSimpleBitArrayStorageHandlerDescriptorException>(aReader, 1, 1);
}

// ---------------------------------------------------------------------------------------------------
// Token index kinds

TqmBitArrayTokenIndexDescriptor::~TqmBitArrayTokenIndexDescriptor()
{
    qmFreeDescriptorQuietly(batidBitArrayStorageHandler);
}

void TqmBitArrayTokenIndexDescriptor::BeforeDestruction()
{
    // The B*-tree indices belong to the full-text descriptor and not to this object, so they have
    // to be removed by name before it goes. That name is put together from the hub and the
    // full-text index, which must both still be reachable.
    RemoveBTreeIndex(true);
    RemoveBTreeIndex(false);
    qmFreeAndNil(batidBitArrayStorageHandler);
    TqmBaseTokenIndexDescriptor::BeforeDestruction();
}

std::u16string TqmBitArrayTokenIndexDescriptor::BTreeIndexName(bool aReverse) const
{
    // The name joins two places in the tree: token index Default in full-text index Main gives
    // Main$Default, and Main$Default$Reverse for the reverse index. It is the only link between a
    // token index and its B*-trees, so another form of the name would cut off the indices in
    // stored dictionaries. Outside a full-text index the part before the first $ is empty.
    TqmPersistent* index = nullptr;
    FindParentOfType(TqmFulltextIndexDescriptor::StaticClass(), index);
    std::u16string name =
        (index ? static_cast<TqmFulltextIndexDescriptor*>(index)->Name() : std::u16string()) + u"$" + Name();
    if (aReverse) name += u"$Reverse";
    return name;
}

TqmIndexDescriptor* TqmBitArrayTokenIndexDescriptor::FindBTreeIndex(bool aReverse)
{
    TqmTokenIndicesDescriptor* indices = RelatedTokenIndices(*this);
    // Nothing is cached, so the answer stays right after the indices descriptor is replaced. Nil
    // means that there is no such index or no indices descriptor at all.
    return indices ? indices->GetDescriptorFromName(BTreeIndexName(aReverse)) : nullptr;
}

void TqmBitArrayTokenIndexDescriptor::RemoveBTreeIndex(bool aReverse)
{
    TqmTokenIndicesDescriptor* indices = RelatedTokenIndices(*this);
    // The lookup comes first, so removing an index that does not exist is no error. The read-only
    // mode is left to the public methods, as this one also runs while the token index is being
    // freed.
    if (indices && indices->GetIndexFromName(BTreeIndexName(aReverse)) >= 0)
        indices->RemoveIndex(BTreeIndexName(aReverse));
}

TqmIndexDescriptor* TqmBitArrayTokenIndexDescriptor::AddBTreeIndex(bool aReverse, int32_t aFileNumber,
                                                                   TqmClass aKeyClass, TqmClass aIndexClass)
{
    CheckReadOnly();
    // An earlier index of the same direction makes way, since the new one takes the same name.
    RemoveBTreeIndex(aReverse);
    uint32_t locale, flags;
    LocaleValues(*this, locale, flags);
    auto* fulltext =
        static_cast<TqmFulltextDescriptor*>(GetParentOfType(TqmFulltextDescriptor::StaticClass()));
    // The indices descriptor is shared by the token indexes of the full-text descriptor and is
    // created on first use. idNone, unlike the idAll of the audit indexes, admits no duplicate
    // keys.
    TqmIndexDescriptor* index = fulltext->ForceIndicesDescriptor()->AddIndex(
        BTreeIndexName(aReverse), aFileNumber, idNone, std::u16string(),
        aKeyClass ? aKeyClass : TqmBitArrayTokenKeyDescriptor::StaticClass(), aIndexClass);
    try
    {
        // The key receives copies of the settings, and later changes to the token index reach it
        // through CheckValid. A key of another class cannot take them; the index just made is then
        // removed and the error passes on.
        auto* key = dynamic_cast<TqmBitArrayTokenKeyDescriptor*>(index->KeyDescriptor());
        if (!key) throw EqmBitArrayTokenIndexDescriptorException(qmInvalidDescriptorErrorCode);
        key->SetPerFieldIndex(batidPerFieldIndex);
        key->SetMaxTokenSize(batidMaxTokenSize);
        key->SetLocale(locale);
        key->SetFlags(flags);
        if (aReverse) key->SetReverse(true);
    }
    catch (...)
    {
        RemoveBTreeIndex(aReverse);
        throw;
    }
    return index;
}

TqmIndexDescriptor* TqmBitArrayTokenIndexDescriptor::AddIndex(int32_t aFileNumber, TqmClass aKeyClass,
                                                              TqmClass aIndexClass)
{
    return AddBTreeIndex(false, aFileNumber, aKeyClass, aIndexClass);
}

TqmIndexDescriptor* TqmBitArrayTokenIndexDescriptor::AddReverseIndex(int32_t aFileNumber, TqmClass aKeyClass,
                                                                     TqmClass aIndexClass)
{
    return AddBTreeIndex(true, aFileNumber, aKeyClass, aIndexClass);
}

void TqmBitArrayTokenIndexDescriptor::RemoveIndex()
{
    CheckReadOnly();
    RemoveBTreeIndex(false);
}

void TqmBitArrayTokenIndexDescriptor::RemoveReverseIndex()
{
    CheckReadOnly();
    RemoveBTreeIndex(true);
}

TqmIndexDescriptor* TqmBitArrayTokenIndexDescriptor::IndexDescriptor()
{
    return FindBTreeIndex(false);
}

TqmIndexDescriptor* TqmBitArrayTokenIndexDescriptor::ReverseIndexDescriptor()
{
    return FindBTreeIndex(true);
}

void TqmBitArrayTokenIndexDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenIndexDescriptor::CheckValid(aForBuild);
    uint32_t locale, flags;
    LocaleValues(*this, locale, flags);
    bool hasIndex = false;
    // A setter is called only where a value differs. The setters refuse to work in read-only mode,
    // so a dictionary whose keys already match can be checked in that mode, while plain
    // assignments would make the check fail.
    for (bool reverse : {false, true})
    {
        TqmIndexDescriptor* index = FindBTreeIndex(reverse);
        if (!index) continue;
        hasIndex = true;
        auto* key = dynamic_cast<TqmBitArrayTokenKeyDescriptor*>(index->KeyDescriptor());
        if (!key) throw EqmBitArrayTokenIndexDescriptorException(qmInvalidDescriptorErrorCode);
        if (key->PerFieldIndex() != batidPerFieldIndex) key->SetPerFieldIndex(batidPerFieldIndex);
        if (key->MaxTokenSize() != batidMaxTokenSize) key->SetMaxTokenSize(batidMaxTokenSize);
        if (key->Reverse() != reverse) key->SetReverse(reverse);
        if (key->Locale() != locale) key->SetLocale(locale);
        if (key->Flags() != flags) key->SetFlags(flags);
    }
    // The storage handler is not written to the stream, so after loading this line brings the
    // default one back as soon as a B*-tree index exists. A token index without any gets none.
    if (hasIndex && !batidBitArrayStorageHandler) AddBitArrayStorageHandler();
    if (batidBitArrayStorageHandler) batidBitArrayStorageHandler->CheckValid(aForBuild);
}

TqmBaseBitArrayStorageHandlerDescriptor*
TqmBitArrayTokenIndexDescriptor::AddBitArrayStorageHandler(TqmClass aHandlerClass)
{
    CheckReadOnly();
    const TqmClass cls =
        aHandlerClass ? aHandlerClass : TqmSimpleBitArrayStorageHandlerDescriptor::StaticClass();
    // The class is examined before the old handler is freed, so a class that is refused leaves the
    // present handler in place.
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
    // A size outside the limits is moved to the nearest limit and not refused. The key of an
    // existing B*-tree keeps its old size until the next CheckValid.
    batidMaxTokenSize = std::clamp(aValue, qmMinTokenSize, qmMaxTokenSize);
}

void TqmBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool aValue)
{
    CheckReadOnly();
    // Only this object changes; an existing key gets the new value in CheckValid. The setting also
    // affects the key length, which grows by 2 for an index per field.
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
    qmReadBodyVersion<EqmBitArrayTokenIndexDescriptorException>(aReader, 1, 1);
    // Key lengths are computed from this size, so a damaged value must not reach them.
    batidMaxTokenSize = std::clamp(aReader.ReadInteger(), qmMinTokenSize, qmMaxTokenSize);
    batidPerFieldIndex = aReader.ReadBoolean();
    batidPerLocationIndex = aReader.ReadBoolean();
    batidSegmentIndex = aReader.ReadBoolean();
}

bool TqmBitArrayTokenIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBitArrayTokenIndexDescriptor>(aItem);
    return other && TqmBaseTokenIndexDescriptor::IsEqual(aItem) &&
           batidMaxTokenSize == other->batidMaxTokenSize && batidPerFieldIndex == other->batidPerFieldIndex &&
           batidPerLocationIndex == other->batidPerLocationIndex &&
           batidSegmentIndex == other->batidSegmentIndex;
}

TqmMainIndexTokenIndexDescriptor::TqmMainIndexTokenIndexDescriptor(TqmPersistent* aParent)
    : TqmBaseTokenIndexDescriptor(aParent)
{
    // Only the position of a main index is kept, so the notifications are needed to keep it
    // pointing to the same index.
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
    // A negative number is stored without a test and means that no index is chosen. CheckValid
    // refuses it as soon as the indexes of the table can be reached.
    if (aValue >= 0) CheckMainIndex(aValue);
    mitidMainIndexNumber = aValue;
}

void TqmMainIndexTokenIndexDescriptor::CheckMainIndex(int32_t aValue)
{
    TqmMainIndicesDescriptor* indices = RelatedMainIndices(*this);
    // Without a reachable index list nothing can be tested and the number passes, so callers that
    // go on to use the list must test for that case themselves.
    if (!indices) return;
    if (aValue < 0 || aValue >= indices->IndexCount()) throw EqmMainIndexTokenIndexDescriptorException(9997);
    // CheckValid casts the key to this class without a test of its own, so the class has to be
    // settled here.
    if (!dynamic_cast<TqmMainIndexTokenKeyDescriptor*>(indices->IndexDescriptor(aValue)->KeyDescriptor()))
        throw EqmMainIndexTokenIndexDescriptorException(
            qmInvalidDescriptorErrorCode, u"Index must use a TqmMainIndexTokenIndexKeyDescriptor");
}

TqmIndexDescriptor* TqmMainIndexTokenIndexDescriptor::MainIndex()
{
    CheckMainIndex(mitidMainIndexNumber);
    TqmMainIndicesDescriptor* indices = RelatedMainIndices(*this);
    // CheckMainIndex passes silently when there is no index list; that case is caught here, before
    // the list is used.
    if (!indices) throw EqmMainIndexTokenIndexDescriptorException(9997);
    return indices->IndexDescriptor(mitidMainIndexNumber);
}

void TqmMainIndexTokenIndexDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTokenIndexDescriptor::CheckValid(aForBuild);
    TqmMainIndicesDescriptor* indices = RelatedMainIndices(*this);
    if (!indices) return;
    CheckMainIndex(mitidMainIndexNumber);
    uint32_t locale, flags;
    LocaleValues(*this, locale, flags);
    // The key has no ignore-case setting of its own, so the switch travels as NORM_IGNORECASE,
    // added to the flags of the locale. Only the local copy is changed, never the locale
    // descriptor.
    if (mitidIgnoreCase) flags |= NORM_IGNORECASE;
    // CheckMainIndex has proved the range and the key class, so the cast holds. Values are set
    // only where they differ, which lets a matching read-only dictionary pass.
    auto* key = static_cast<TqmMainIndexTokenKeyDescriptor*>(
        indices->IndexDescriptor(mitidMainIndexNumber)->KeyDescriptor());
    if (key->Locale() != locale) key->SetLocale(locale);
    if (key->Flags() != flags) key->SetFlags(flags);
}

void TqmMainIndexTokenIndexDescriptor::SetIgnoreCase(bool aValue)
{
    CheckReadOnly();
    mitidIgnoreCase = aValue;
}

void TqmMainIndexTokenIndexDescriptor::IndexChanged(bool aBefore, int32_t aOldIndex, int32_t aNewIndex)
{
    if (mitidMainIndexNumber < 0) return;
    if (aBefore)
    {
        // Only the removal of the index in use is refused, and in the call before the change,
        // while it is still there and its name can go into the message.
        if (aOldIndex == mitidMainIndexNumber && aNewIndex < 0)
            throw EqmMainIndexTokenIndexDescriptorException(
                qmChangeRefusedErrorCode,
                u"Cannot remove index %s because it is still referenced by a fulltext index",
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
    qmReadBodyVersion<EqmMainIndexTokenIndexDescriptorException>(aReader, 1, 1);
    // The number is taken as it is in the stream; CheckValid compares it with the indexes of the
    // table later.
    mitidMainIndexNumber = aReader.ReadInteger();
    mitidIgnoreCase = aReader.ReadBoolean();
}

bool TqmMainIndexTokenIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmMainIndexTokenIndexDescriptor>(aItem);
    return other && TqmBaseTokenIndexDescriptor::IsEqual(aItem) &&
           mitidMainIndexNumber == other->mitidMainIndexNumber;
}

// ---------------------------------------------------------------------------------------------------
// Token keys

void TqmBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue)
{
    CheckReadOnly();
    // The key limits the size itself, because it can also be set directly and not only through its
    // token index.
    batkdMaxTokenSize = std::clamp(aValue, qmMinTokenSize, qmMaxTokenSize);
}

void TqmBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool aValue)
{
    CheckReadOnly();
    batkdPerFieldIndex = aValue;
}

void TqmBitArrayTokenKeyDescriptor::SetReverse(bool aValue)
{
    CheckReadOnly();
    batkdReverse = aValue;
}

void TqmBitArrayTokenKeyDescriptor::SetLocale(uint32_t aValue)
{
    CheckReadOnly();
    batkdLocale = aValue;
}

void TqmBitArrayTokenKeyDescriptor::SetFlags(uint32_t aValue)
{
    CheckReadOnly();
    batkdFlags = aValue;
}

int32_t TqmBitArrayTokenKeyDescriptor::GetKeyLen()
{
    // The longest token takes two bytes for each UTF-16 unit, 4 bytes are fixed, and an index per
    // field adds 2. A token size of 10 gives 24, or 26 with the field.
    return 2 * batkdMaxTokenSize + 4 + (batkdPerFieldIndex ? 2 : 0);
}

void TqmBitArrayTokenKeyDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(batkdMaxTokenSize);
    aWriter.WriteBoolean(batkdPerFieldIndex);
    aWriter.WriteBoolean(batkdReverse);
    aWriter.WriteInteger(int32_t(batkdLocale));
    aWriter.WriteInteger(int32_t(batkdFlags));
}

void TqmBitArrayTokenKeyDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseKeyDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmBitArrayTokenKeyDescriptorException>(aReader, 1, 1);
    batkdMaxTokenSize = std::clamp(aReader.ReadInteger(), qmMinTokenSize, qmMaxTokenSize);
    batkdPerFieldIndex = aReader.ReadBoolean();
    batkdReverse = aReader.ReadBoolean();
    batkdLocale = uint32_t(aReader.ReadInteger());
    batkdFlags = uint32_t(aReader.ReadInteger());
}

bool TqmBitArrayTokenKeyDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmBitArrayTokenKeyDescriptor>(aItem);
    // All five settings take part, so a key that CheckValid has not yet brought in line with its
    // token index makes two otherwise equal dictionaries differ.
    return other && TqmBaseKeyDescriptor::IsEqual(aItem) && batkdMaxTokenSize == other->batkdMaxTokenSize &&
           batkdPerFieldIndex == other->batkdPerFieldIndex && batkdReverse == other->batkdReverse &&
           batkdLocale == other->batkdLocale && batkdFlags == other->batkdFlags;
}

void TqmMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue)
{
    CheckReadOnly();
    mitkdMaxTokenSize = std::clamp(aValue, qmMinTokenSize, qmMaxTokenSize);
}

void TqmMainIndexTokenKeyDescriptor::SetIncludeLocation(bool aValue)
{
    CheckReadOnly();
    // The location makes the key 4 bytes longer, and the descriptor can then no longer be written
    // for clients older than qmClientVersionTokenKeyLocation.
    mitkdIncludeLocation = aValue;
}

void TqmMainIndexTokenKeyDescriptor::SetLocale(uint32_t aValue)
{
    CheckReadOnly();
    mitkdLocale = aValue;
}

void TqmMainIndexTokenKeyDescriptor::SetFlags(uint32_t aValue)
{
    CheckReadOnly();
    mitkdFlags = aValue;
}

int32_t TqmMainIndexTokenKeyDescriptor::GetKeyLen()
{
    // A token size of 10 gives 22, or 26 when the location is included.
    return 2 * mitkdMaxTokenSize + 2 + (mitkdIncludeLocation ? 4 : 0);
}

void TqmMainIndexTokenKeyDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    // An older client has no form for a key with a location, so writing stops with an error and
    // does not drop the setting silently.
    if (mitkdIncludeLocation && aClientVersion < qmClientVersionTokenKeyLocation)
        throw EqmFilesDescriptorException(qmIncompatibleVersionErrorCode);
    // Version 2 is used only when there is a location to record; a key without one keeps the
    // version 1 form, which older clients can read.
    aWriter.WriteInteger(mitkdIncludeLocation ? 2 : 1);
    aWriter.WriteInteger(mitkdMaxTokenSize);
    aWriter.WriteInteger(int32_t(mitkdLocale));
    aWriter.WriteInteger(int32_t(mitkdFlags));
    if (mitkdIncludeLocation) aWriter.WriteBoolean(true);
}

void TqmMainIndexTokenKeyDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseKeyDescriptor::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2)
        throw EqmMainIndexTokenKeyDescriptorException(qmIncompatibleStreamErrorCode);
    mitkdMaxTokenSize = std::clamp(aReader.ReadInteger(), qmMinTokenSize, qmMaxTokenSize);
    mitkdLocale = uint32_t(aReader.ReadInteger());
    mitkdFlags = uint32_t(aReader.ReadInteger());
    // A version 1 body ends after the flags and means a key without a location.
    mitkdIncludeLocation = version == 2 ? aReader.ReadBoolean() : false;
}

bool TqmMainIndexTokenKeyDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmMainIndexTokenKeyDescriptor>(aItem);
    return other && TqmBaseKeyDescriptor::IsEqual(aItem) && mitkdMaxTokenSize == other->mitkdMaxTokenSize &&
           mitkdIncludeLocation == other->mitkdIncludeLocation && mitkdLocale == other->mitkdLocale &&
           mitkdFlags == other->mitkdFlags;
}

// ---------------------------------------------------------------------------------------------------
// Full-text indexes

TqmFulltextIndexDescriptor::TqmFulltextIndexDescriptor(TqmPersistent* aParent, int32_t aLocationIndexNumber,
                                                       const std::u16string& aName)
    : TqmBaseFulltextDictionaryItem(aParent)
{
    // Name and location are settled before the hubs are made or the notifications registered, so a
    // refusal here leaves nothing to undo.
    CheckName<EqmFulltextIndexDescriptorException>(aName);
    fidName = aName;
    // A negative number asks for a suitable index. When the table has none, DefaultLocationIndex
    // gives -1, and the check that follows turns it into the error.
    const int32_t location = aLocationIndexNumber < 0 ? DefaultLocationIndex() : aLocationIndexNumber;
    CheckLocationIndex(location);
    fidLocationIndexNumber = location;
    try
    {
        fidTokenExtractorHub = qmNew<TqmTokenExtractorHubDescriptor>(this);
        fidTokenFilterHub = qmNew<TqmTokenFilterHubDescriptor>(this);
        fidTokenIndexHub = qmNew<TqmTokenIndexHubDescriptor>(this);
        // Registration comes last, so a hub that cannot be made leaves no notification pointing to
        // a half-built object. The handler frees the hubs in the reverse order of their creation.
        RegisterIndexChangeNotify();
    }
    catch (...)
    {
        qmFreeDescriptorQuietly(fidTokenIndexHub);
        qmFreeDescriptorQuietly(fidTokenFilterHub);
        qmFreeDescriptorQuietly(fidTokenExtractorHub);
        throw;
    }
}

TqmFulltextIndexDescriptor::~TqmFulltextIndexDescriptor()
{
    try
    {
        UnregisterIndexChangeNotify();
    }
    catch (...)
    {
    }
    qmFreeDescriptorQuietly(fidTokenIndexHub);
    qmFreeDescriptorQuietly(fidTokenFilterHub);
    qmFreeDescriptorQuietly(fidTokenExtractorHub);
}

void TqmFulltextIndexDescriptor::BeforeDestruction()
{
    // The notifications stop before the parts are taken down. The token indexes go first of the
    // three hubs, and their B*-tree names need the name of this index, which is still there.
    UnregisterIndexChangeNotify();
    qmFreeAndNil(fidTokenIndexHub);
    qmFreeAndNil(fidTokenFilterHub);
    qmFreeAndNil(fidTokenExtractorHub);
    TqmBaseFulltextDictionaryItem::BeforeDestruction();
}

namespace
{

// A location index: unique or null-unique, on a composite key of one unsigned 32-bit counter field.
bool IsValidLocationIndex(TqmMainIndicesDescriptor* aIndices, int32_t aNumber)
{
    if (!aIndices || aNumber < 0 || aNumber >= aIndices->IndexCount()) return false;
    TqmIndexDescriptor* index = aIndices->IndexDescriptor(aNumber);
    if (index->Dups() == idAll) return false;
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    // A key with a second field is refused even when its first field would do, because the
    // location has to be the counter alone.
    if (!key || key->KeyFieldCount() != 1) return false;
    TqmFieldDescriptor* field = key->ckdGetKeyField(0)->Field();
    return field && (field->FieldType() == qmtWord32 || field->FieldType() == qmtAutoInc);
}

} // namespace

int32_t TqmFulltextIndexDescriptor::DefaultLocationIndex()
{
    TqmMainIndicesDescriptor* indices = RelatedMainIndices(*this);
    if (!indices) return -1;
    // The default index of the table is preferred, then the first suitable one in index order. If
    // the default is index 2 on a text field and index 0 is unique on an auto-increment field, the
    // answer is 0.
    if (IsValidLocationIndex(indices, indices->DefaultIndex())) return indices->DefaultIndex();
    for (int32_t i = 0; i < indices->IndexCount(); ++i)
        if (IsValidLocationIndex(indices, i)) return i;
    return -1;
}

void TqmFulltextIndexDescriptor::CheckLocationIndex(int32_t aValue)
{
    // A missing index list is refused like a wrong number, so LocationIndex can use the list after
    // this check without a nil test.
    if (!IsValidLocationIndex(RelatedMainIndices(*this), aValue))
        throw EqmFulltextIndexDescriptorException(qmInvalidDescriptorErrorCode,
                                                  u"Invalid location index (%d)", {aValue});
}

void TqmFulltextIndexDescriptor::SetLocationIndexNumber(int32_t aValue)
{
    CheckReadOnly();
    const int32_t value = aValue < 0 ? DefaultLocationIndex() : aValue;
    // An unchanged number returns before the location check, so only a real change can raise that
    // error.
    if (value == fidLocationIndexNumber) return;
    CheckLocationIndex(value);
    fidLocationIndexNumber = value;
}

TqmIndexDescriptor* TqmFulltextIndexDescriptor::LocationIndex()
{
    CheckLocationIndex(fidLocationIndexNumber);
    return RelatedMainIndices(*this)->IndexDescriptor(fidLocationIndexNumber);
}

int32_t TqmFulltextIndexDescriptor::TokenExtractorCount() const
{
    return fidTokenExtractorHub->TokenExtractorCount();
}

int32_t TqmFulltextIndexDescriptor::TokenFilterCount() const
{
    return fidTokenFilterHub->TokenFilterCount();
}

int32_t TqmFulltextIndexDescriptor::TokenIndexCount() const
{
    return fidTokenIndexHub->TokenIndexCount();
}

TqmBaseTokenExtractorDescriptor* TqmFulltextIndexDescriptor::fidGetTokenExtractor(int32_t aIndex) const
{
    // As in the hub, -1 gives the hub itself and not an extractor.
    return fidTokenExtractorHub->tehdGetTokenExtractor(aIndex);
}

TqmBaseTokenFilterDescriptor* TqmFulltextIndexDescriptor::fidGetTokenFilter(int32_t aIndex) const
{
    return fidTokenFilterHub->tfhdGetTokenFilter(aIndex);
}

TqmBaseTokenIndexDescriptor* TqmFulltextIndexDescriptor::fidGetTokenIndex(int32_t aIndex) const
{
    return fidTokenIndexHub->tihdGetTokenIndex(aIndex);
}

std::u16string TqmFulltextIndexDescriptor::fidGetTokenExtractorName(int32_t aIndex) const
{
    return fidTokenExtractorHub->tehdGetTokenExtractorName(aIndex);
}

std::u16string TqmFulltextIndexDescriptor::fidGetTokenFilterName(int32_t aIndex) const
{
    return fidTokenFilterHub->tfhdGetTokenFilterName(aIndex);
}

std::u16string TqmFulltextIndexDescriptor::fidGetTokenIndexName(int32_t aIndex) const
{
    return fidTokenIndexHub->tihdGetTokenIndexName(aIndex);
}

TqmBaseTokenExtractorDescriptor* TqmFulltextIndexDescriptor::AddTokenExtractor(const std::u16string& aName,
                                                                               TqmClass aClass)
{
    // The read-only mode is tested here and once more in the hub, because a hub can also be
    // reached and changed directly.
    CheckReadOnly();
    return fidTokenExtractorHub->AddTokenExtractor(aName, aClass);
}

TqmBaseTokenExtractorDescriptor*
TqmFulltextIndexDescriptor::AddFieldTokenExtractor(int32_t aFieldNumber, const std::u16string& aName,
                                                   TqmClass aClass)
{
    CheckReadOnly();
    // The new extractor finds the fields of the table by searching upwards from its hub, so both
    // the default name and the number check work only while this index is part of a table.
    return fidTokenExtractorHub->AddFieldTokenExtractor(aFieldNumber, aName, aClass);
}

TqmBaseTokenExtractorDescriptor* TqmFulltextIndexDescriptor::AddTokenExtractorHub(const std::u16string& aName,
                                                                                  TqmClass aClass)
{
    CheckReadOnly();
    return fidTokenExtractorHub->AddTokenExtractorHub(aName, aClass);
}

void TqmFulltextIndexDescriptor::ClearTokenExtractor()
{
    CheckReadOnly();
    fidTokenExtractorHub->ClearTokenExtractor();
}

void TqmFulltextIndexDescriptor::RemoveTokenExtractor(TqmBaseTokenExtractorDescriptor* aDescriptor)
{
    CheckReadOnly();
    fidTokenExtractorHub->RemoveTokenExtractor(aDescriptor);
}

void TqmFulltextIndexDescriptor::RemoveTokenExtractor(std::u16string_view aName)
{
    CheckReadOnly();
    fidTokenExtractorHub->RemoveTokenExtractor(aName);
}

void TqmFulltextIndexDescriptor::RemoveTokenExtractor(int32_t aIndex)
{
    CheckReadOnly();
    fidTokenExtractorHub->RemoveTokenExtractor(aIndex);
}

TqmBaseTokenFilterDescriptor* TqmFulltextIndexDescriptor::AddTokenFilter(const std::u16string& aName,
                                                                         TqmClass aClass)
{
    CheckReadOnly();
    return fidTokenFilterHub->AddTokenFilter(aName, aClass);
}

void TqmFulltextIndexDescriptor::ClearTokenFilter()
{
    CheckReadOnly();
    fidTokenFilterHub->ClearTokenFilter();
}

void TqmFulltextIndexDescriptor::RemoveTokenFilter(TqmBaseTokenFilterDescriptor* aDescriptor)
{
    CheckReadOnly();
    fidTokenFilterHub->RemoveTokenFilter(aDescriptor);
}

void TqmFulltextIndexDescriptor::RemoveTokenFilter(std::u16string_view aName)
{
    CheckReadOnly();
    fidTokenFilterHub->RemoveTokenFilter(aName);
}

void TqmFulltextIndexDescriptor::RemoveTokenFilter(int32_t aIndex)
{
    CheckReadOnly();
    fidTokenFilterHub->RemoveTokenFilter(aIndex);
}

TqmBaseTokenIndexDescriptor* TqmFulltextIndexDescriptor::AddTokenIndex(const std::u16string& aName,
                                                                       TqmClass aClass)
{
    CheckReadOnly();
    return fidTokenIndexHub->AddTokenIndex(aName, aClass);
}

void TqmFulltextIndexDescriptor::ClearTokenIndex()
{
    CheckReadOnly();
    fidTokenIndexHub->ClearTokenIndex();
}

void TqmFulltextIndexDescriptor::RemoveTokenIndex(TqmBaseTokenIndexDescriptor* aDescriptor)
{
    CheckReadOnly();
    fidTokenIndexHub->RemoveTokenIndex(aDescriptor);
}

void TqmFulltextIndexDescriptor::RemoveTokenIndex(std::u16string_view aName)
{
    CheckReadOnly();
    fidTokenIndexHub->RemoveTokenIndex(aName);
}

void TqmFulltextIndexDescriptor::RemoveTokenIndex(int32_t aIndex)
{
    CheckReadOnly();
    fidTokenIndexHub->RemoveTokenIndex(aIndex);
}

void TqmFulltextIndexDescriptor::IndexChanged(bool aBefore, int32_t aOldIndex, int32_t aNewIndex)
{
    if (fidLocationIndexNumber < 0) return;
    if (aBefore)
    {
        // A full-text index is not valid without its location index, so removal of that index is
        // refused in advance. Other changes pass, and the stored number follows once they are
        // done.
        if (aOldIndex == fidLocationIndexNumber && aNewIndex < 0)
            throw EqmFulltextIndexDescriptorException(
                qmChangeRefusedErrorCode,
                u"Cannot remove index %s because it is still referenced by a fulltext index",
                {IndexNameOrNumber(*this, aOldIndex)});
        return;
    }
    fidLocationIndexNumber = qmRenumberedField(fidLocationIndexNumber, aOldIndex, aNewIndex);
}

void TqmFulltextIndexDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseFulltextDictionaryItem::CheckValid(aForBuild);
    CheckName<EqmFulltextIndexDescriptorException>(fidName);
    // A location index can become unsuitable through later edits, for example when a second field
    // is added to its key, so the full test is repeated here and not only when the number is set.
    CheckLocationIndex(fidLocationIndexNumber);
    fidTokenExtractorHub->CheckValid(aForBuild);
    fidTokenFilterHub->CheckValid(aForBuild);
    // The first failure ends the check by its exception. This last call may also change the tree,
    // as the token indexes bring their keys up to date and add a storage handler.
    fidTokenIndexHub->CheckValid(aForBuild);
}

bool TqmFulltextIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmFulltextIndexDescriptor>(aItem);
    return other && TqmBaseFulltextDictionaryItem::IsEqual(aItem) &&
           fidLocationIndexNumber == other->fidLocationIndexNumber &&
           fidTokenExtractorHub->IsEqual(other->fidTokenExtractorHub) &&
           fidTokenFilterHub->IsEqual(other->fidTokenFilterHub) &&
           fidTokenIndexHub->IsEqual(other->fidTokenIndexHub);
}

void TqmFulltextIndexDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // Name and location number are not part of this body. The constructor needs them, so the
    // full-text descriptor writes them ahead of it.
    TqmBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    fidTokenExtractorHub->SaveToWriter(aWriter, aClientVersion);
    fidTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
    fidTokenIndexHub->SaveToWriter(aWriter, aClientVersion);
}

void TqmFulltextIndexDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFulltextDictionaryItem::LoadFromReader(aReader);
    qmReadBodyVersion<EqmFulltextIndexDescriptorException>(aReader, 1, 1);
    // The hubs exist since construction and are filled in place, in the order in which they were
    // written.
    fidTokenExtractorHub->LoadFromReader(aReader);
    fidTokenFilterHub->LoadFromReader(aReader);
    fidTokenIndexHub->LoadFromReader(aReader);
}

// ---------------------------------------------------------------------------------------------------
// The custom descriptor

TqmFulltextDescriptor::~TqmFulltextDescriptor()
{
    // What BeforeDestruction did not free is freed here in the same order, with the B*-tree
    // indices last.
    while (!ftdFulltextIndices.empty())
    {
        qmFreeDescriptorQuietly(ftdFulltextIndices.back());
        ftdFulltextIndices.pop_back();
    }
    qmFreeDescriptorQuietly(ftdBlobDescriptor);
    qmFreeDescriptorQuietly(ftdIndicesDescriptor);
}

void TqmFulltextDescriptor::BeforeDestruction()
{
    // The token indexes take their B*-tree indices with them, so the indices go last.
    ClearFulltextIndexes();
    qmFreeAndNil(ftdBlobDescriptor);
    qmFreeAndNil(ftdIndicesDescriptor);
    TqmBaseCustomDescriptor::BeforeDestruction();
}

void TqmFulltextDescriptor::ClearFulltextIndexes()
{
    while (!ftdFulltextIndices.empty())
    {
        qmFree(ftdFulltextIndices.back());
        ftdFulltextIndices.pop_back();
    }
}

TqmTokenIndicesDescriptor* TqmFulltextDescriptor::ForceIndicesDescriptor()
{
    // The indices descriptor is made on demand, so a full-text descriptor without B*-tree indices
    // need not have one, and the stream then carries only a False for it.
    return ftdIndicesDescriptor ? ftdIndicesDescriptor : AddIndicesDescriptor();
}

TqmFulltextIndexDescriptor* TqmFulltextDescriptor::AddFulltextIndex(const std::u16string& aName,
                                                                    TqmClass aClass,
                                                                    int32_t aLocationIndexNumber)
{
    // A full-text index changes the table like every other descriptor does.
    CheckReadOnly();
    const std::u16string name = aName.empty() ? std::u16string(u"Default") : aName;
    // Case is ignored, and a second index without a name collides with the first, as both would be
    // called Default.
    for (TqmFulltextIndexDescriptor* index : ftdFulltextIndices)
        if (CompareOrdinal(index->Name(), name, true) == 0) throw EqmFulltextDescriptorException(10009);
    // The factory comes from the class record, so a derived class creates an object of its own
    // type. The constructor refuses a bad name or location before the list is touched.
    TqmFulltextIndexDescriptor* index = qmFactoryOf<TqmFulltextIndexDescriptorClassInfo>(
                                            aClass ? aClass : TqmFulltextIndexDescriptor::StaticClass(),
                                            TqmFulltextIndexDescriptor::StaticClass())
                                            .Create(this, aLocationIndexNumber, name);
    try
    {
        // Nothing owns the new index until the list holds it, so it is freed when the list cannot
        // grow.
        ftdFulltextIndices.push_back(index);
    }
    catch (...)
    {
        qmFree(index);
        throw;
    }
    return index;
}

void TqmFulltextDescriptor::RemoveFulltextIndex(int32_t aIndex)
{
    CheckReadOnly();
    if (aIndex < 0 || aIndex >= FulltextIndexCount()) return;
    // The index takes its B*-tree indices with it as it is freed; the shared indices descriptor
    // stays, even when it is left empty.
    qmFree(ftdFulltextIndices[size_t(aIndex)]);
    ftdFulltextIndices.erase(ftdFulltextIndices.begin() + aIndex);
}

void TqmFulltextDescriptor::RemoveFulltextIndex(TqmFulltextIndexDescriptor* aDescriptor)
{
    // The removal by number does the work and makes the read-only test. That test is repeated
    // after the loop, so a read-only dictionary refuses the call even when nothing matches.
    for (int32_t i = 0; i < FulltextIndexCount(); ++i)
        if (ftdFulltextIndices[size_t(i)] == aDescriptor) return RemoveFulltextIndex(i);
    CheckReadOnly();
}

void TqmFulltextDescriptor::RemoveFulltextIndex(std::u16string_view aName)
{
    for (int32_t i = 0; i < FulltextIndexCount(); ++i)
        if (CompareOrdinal(ftdFulltextIndices[size_t(i)]->Name(), aName, true) == 0)
            return RemoveFulltextIndex(i);
    CheckReadOnly();
}

TqmBaseBlobDescriptor* TqmFulltextDescriptor::AddBlobDescriptor(TqmClass aBlobClass)
{
    CheckReadOnly();
    qmFreeAndNil(ftdBlobDescriptor);
    // The BLOB descriptor is given the header section reserved for full-text BLOBs, and the
    // indices descriptor gets another one; the two constants must not be exchanged.
    ftdBlobDescriptor = qmFactoryOf<TqmBlobDescriptorClassInfo>(
                            aBlobClass ? aBlobClass : TqmHeapBlobDescriptor::StaticClass(),
                            TqmBaseBlobDescriptor::StaticClass())
                            .Create(this, qmFulltextBlobHeaderSection);
    return ftdBlobDescriptor;
}

void TqmFulltextDescriptor::RemoveBlobDescriptor()
{
    CheckReadOnly();
    qmFreeAndNil(ftdBlobDescriptor);
}

TqmTokenIndicesDescriptor* TqmFulltextDescriptor::AddIndicesDescriptor(TqmClass aIndicesClass)
{
    CheckReadOnly();
    const TqmClass cls = aIndicesClass ? aIndicesClass : TqmTokenIndicesDescriptor::StaticClass();
    // The factory is fetched before the old descriptor is freed, so a class that is refused leaves
    // the present indices in place. A successful call starts empty: the old B*-tree indices are
    // gone until the token indexes add new ones.
    const auto& factory =
        qmFactoryOf<TqmIndicesDescriptorClassInfo>(cls, TqmTokenIndicesDescriptor::StaticClass());
    qmFreeAndNil(ftdIndicesDescriptor);
    ftdIndicesDescriptor =
        static_cast<TqmTokenIndicesDescriptor*>(factory.Create(this, qmFulltextIndicesHeaderSection));
    return ftdIndicesDescriptor;
}

void TqmFulltextDescriptor::RemoveIndicesDescriptor()
{
    CheckReadOnly();
    qmFreeAndNil(ftdIndicesDescriptor);
}

bool TqmFulltextDescriptor::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                        TqmDictionaryItem* aFrom)
{
    // A search for token indices or BLOBs ends here with True even when the answer is nil, so it
    // does not climb further and callers have to test the pointer. A search for the main indexes
    // falls through to the base.
    if (aType->InheritsFrom(TqmTokenIndicesDescriptor::StaticClass()))
    {
        aDescriptor = ftdIndicesDescriptor;
        return true;
    }
    if (aType->InheritsFrom(TqmBaseBlobDescriptor::StaticClass()))
    {
        aDescriptor = ftdBlobDescriptor;
        return true;
    }
    return TqmBaseCustomDescriptor::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TqmFulltextDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseCustomDescriptor::CheckValid(aForBuild);
    // The full-text indexes come first because their checks may create the BLOB descriptor and
    // rewrite keys of the B*-tree indices. The two parts after them are then checked in their
    // final state.
    for (TqmFulltextIndexDescriptor* index : ftdFulltextIndices)
        index->CheckValid(aForBuild);
    if (ftdBlobDescriptor) ftdBlobDescriptor->CheckValid(aForBuild);
    if (ftdIndicesDescriptor) ftdIndicesDescriptor->CheckValid(aForBuild);
}

namespace
{

bool SameOptional(const TqmDictionaryItem* a, const TqmDictionaryItem* b)
{
    // Two missing parts are equal; a missing part and a present one are not.
    return (!a && !b) || (a && b && a->IsEqual(b));
}

} // namespace

bool TqmFulltextDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmFulltextDescriptor>(aItem);
    if (!other || !TqmBaseCustomDescriptor::IsEqual(aItem) ||
        FulltextIndexCount() != other->FulltextIndexCount())
        return false;
    // The indexes are compared by position, so the same ones in another order count as a
    // difference.
    for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
        if (!ftdFulltextIndices[i]->IsEqual(other->ftdFulltextIndices[i])) return false;
    return SameOptional(ftdBlobDescriptor, other->ftdBlobDescriptor) &&
           SameOptional(ftdIndicesDescriptor, other->ftdIndicesDescriptor);
}

void TqmFulltextDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteListBegin();
    for (TqmFulltextIndexDescriptor* index : ftdFulltextIndices)
    {
        // Class, name and location come ahead of the body, since loading needs all three to create
        // the index that then reads its own body.
        aWriter.WriteString(index->ClassName());
        aWriter.WriteString(index->Name());
        aWriter.WriteInteger(index->LocationIndexNumber());
        index->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
    // A flag stands before each optional part and tells the reader whether a class name and a body
    // follow.
    aWriter.WriteBoolean(ftdBlobDescriptor != nullptr);
    if (ftdBlobDescriptor)
    {
        aWriter.WriteString(ftdBlobDescriptor->ClassName());
        ftdBlobDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteBoolean(ftdIndicesDescriptor != nullptr);
    if (ftdIndicesDescriptor)
    {
        aWriter.WriteString(ftdIndicesDescriptor->ClassName());
        ftdIndicesDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmFulltextDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseCustomDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmFulltextDescriptorException>(aReader, 1, 1);
    const auto notSupported = [](std::u16string_view aWord, const std::u16string& aName)
    {
        return EqmFulltextDescriptorException(qmClassNotSupportedErrorCode, u"%s class is not supported: %s",
                                              {std::u16string(aWord), aName});
    };
    // The present indexes are dropped first, so loading replaces the content and does not add to
    // it. This happens before the list is read, so a failed load does not bring the old indexes
    // back.
    ClearFulltextIndexes();
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
    {
        const std::u16string className = aReader.ReadString();
        // Classes are found by the name in the stream, which works only for registered ones, so
        // this unit has to be started before such a stream is read.
        const TqmClass cls = FindDescriptorClass(TqmFulltextIndexDescriptor::StaticClass(), className);
        if (!cls) throw notSupported(u"FulltextIndexDescriptor", className);
        const std::u16string name = aReader.ReadString();
        const int32_t location = aReader.ReadInteger();
        // Creating the index tests its location against the main indexes of the table, so those
        // have to be loaded already. A repeated name in the stream fails here as it would for a
        // caller.
        AddFulltextIndex(name, cls, location)->LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
    // The old part goes whatever the flag says, so a stream without a BLOB descriptor leaves none
    // behind.
    qmFreeAndNil(ftdBlobDescriptor);
    if (aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        const TqmClass cls = FindDescriptorClass(TqmBaseBlobDescriptor::StaticClass(), className);
        if (!cls) throw notSupported(u"BlobDescriptor", className);
        AddBlobDescriptor(cls)->LoadFromReader(aReader);
    }
    qmFreeAndNil(ftdIndicesDescriptor);
    if (aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        const TqmClass cls = FindDescriptorClass(TqmTokenIndicesDescriptor::StaticClass(), className);
        // The class found may belong to the wider family of indices descriptors, so its descent
        // from the token variant is tested as well.
        if (!cls || !cls->InheritsFrom(TqmTokenIndicesDescriptor::StaticClass()))
            throw notSupported(u"IndicesDescriptor", className);
        // The B*-tree indices arrive last. The token indexes loaded before find them by name, so
        // no links have to be restored.
        AddIndicesDescriptor(cls)->LoadFromReader(aReader);
    }
}

TqmFulltextDescriptor* FindFulltextDescriptor(TqmBaseTableDescriptor* aTableDescriptor, TqmClass aClass)
{
    TqmCustomDescsDescriptor* customs =
        aTableDescriptor ? aTableDescriptor->CustomDescsDescriptor() : nullptr;
    // A missing table, a table without custom descriptors and one without an entry of the
    // full-text name all give nil, so nil simply means that there is no full-text descriptor.
    if (!customs) return nullptr;
    const int32_t index = customs->GetCustomDescriptorFromName(qmFulltextDescriptorName);
    if (index < 0) return nullptr;
    TqmBaseCustomDescriptor* found = customs->CustomDescriptor(index);
    const TqmClass cls = aClass ? aClass : TqmFulltextDescriptor::StaticClass();
    // An entry of the right name but the wrong class is an error and not a nil result. With aClass
    // a caller can insist on a derived class, and the cast at the end relies on this test.
    if (!found->ClassType()->InheritsFrom(cls))
        throw EInvalidCast(u"Invalid class typecast: " + found->ClassName() + u" is not a " +
                           cls->ClassName());
    return static_cast<TqmFulltextDescriptor*>(found);
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

// In registration order.
std::vector<TqmClass> RegisteredClasses()
{
    // A class has to be listed here to be found by its name when a stream is loaded. Abstract
    // bases such as TqmBaseTokenFilterDescriptor are absent, because they have no factory and no
    // object of theirs can be written.
    return {
        TqmFulltextDescriptor::StaticClass(),
        TqmTokenIndicesDescriptor::StaticClass(),
        TqmFulltextIndexDescriptor::StaticClass(),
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
        TqmBitArrayTokenKeyDescriptor::StaticClass(),
        TqmMainIndexTokenKeyDescriptor::StaticClass(),
        TqmSimpleBitArrayStorageHandlerDescriptor::StaticClass(),
        TqmBitArrayTokenIndexDescriptor::StaticClass(),
        TqmMainIndexTokenIndexDescriptor::StaticClass(),
    };
}

// The unit receives the function and not a finished list, so the list is built when the unit asks
// for it and not during static initialization.
TqmDescriptorClassesUnit gUnit(&RegisteredClasses);

} // namespace

void qmStartDataDictionaryFulltext()
{
    gUnit.Start();
}

void qmStopDataDictionaryFulltext()
{
    gUnit.Stop();
}

} // namespace qm
