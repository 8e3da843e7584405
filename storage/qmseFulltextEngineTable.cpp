/*
 * Builds and owns the tree of engines behind a table's full-text indexes, and keeps the bit arrays
 * some of them use. The table engine opens its index and BLOB engines, then makes one index engine
 * per descriptor; that one makes three hubs, for extractors, filters and token indexes, which
 * create their own children. Classes are found by descriptor name, so they must be registered
 * before a table is opened. Children reach shared engines through their parents during
 * construction, which fixes the order of creation. A bit array is one BLOB: a count of set bits,
 * then the bitmap.
 */
#include "storage/qmseFulltextEngineTable.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "platform/Exceptions.h"
#include "storage/qmseBlobEngineBase.h"

#include <algorithm>

namespace qm
{

namespace
{

// One registry per engine family, handed to the class info of that family's base class. Filters
// and extractors share the base TqmBaseTokenSourceTableEngine but are looked up separately, so
// they have a list each and their common base has none.
TStringList* gFulltextIndexTableEngines = nullptr;
TStringList* gTokenExtractorTableEngines = nullptr;
TStringList* gTokenFilterTableEngines = nullptr;
TStringList* gTokenIndexTableEngines = nullptr;
TStringList* gBitArrayStorageHandlerTableEngines = nullptr;

// Raised by the token indexes when a descriptor refers to an index number the indices engine does
// not have, or when there is no indices engine at all.
constexpr uint32_t cIndexDoesNotExist = 9997;
// The count of set bits before the bitmap.
constexpr uint32_t cCountSize = 4;

// The engine class of a descriptor in aFamily ("Descriptor" replaced by "TableEngine"); unknown: E with
// 15503 "Unknown <aWord> engine".
template <class Info, class E>
const Info& TableEngineInfo(TqmClass aFamily, TqmDictionaryItem* aDescriptor, const char16_t* aWord)
{
    // A class name ending in TokenFilterHubDescriptor gives one ending in
    // TokenFilterHubTableEngine. The descriptor is dereferenced without a check, so callers with
    // an optional descriptor must test it first, as the bit-array storage handler does.
    const std::u16string name =
        qmReplaceClassNamePart(aDescriptor->ClassName(), u"Descriptor", u"TableEngine");
    // An unregistered name and a class without a creator both end in E here, so callers can call
    // Create on the returned reference at once.
    return qmCreatableEngineInfo<Info, E>(TqmBaseRegisterableEngine::FindEngineClass(aFamily, name), aWord,
                                          name);
}

// The item at aIndex of a hub, the hub itself for -1; out of range raises.
template <class T> T* HubItem(T* aHub, const std::vector<T*>& aItems, int32_t aIndex)
{
    // With three items, 0 to 2 select an item and -1 selects the hub, so a caller can address the
    // whole group like one member. Any other negative number becomes a huge size_t, which at()
    // rejects with std::out_of_range just like 3.
    if (aIndex == -1) return aHub;
    return aItems.at(size_t(aIndex));
}

// Reports a bit whose stored state contradicts the request. For array 7 and bit 20 the text reads
// "Bit array 7: bit 20 is not set". As it never returns, the code after a call can rely on the
// tested condition being false.
[[noreturn]] void RaiseBitArray(const char16_t* aWhat, int64_t aRefNr, uint32_t aBit)
{
    throw EqmSimpleBitArrayStorageHandlerTableEngineException(
        qmKeyViolationErrorCode, u"Bit array %d: bit %d %s", {aRefNr, int64_t(aBit), aWhat});
}

} // namespace

// Bases that only group classes pass nullptr as creator and cannot be created by name; the
// concrete classes carry a creator for their family's constructor arguments. All creators of a
// family must take the same arguments, because TableEngineInfo returns one info type per family. A
// new concrete class needs an entry here and another in cEngines at the end.
QM_CLASS_INFO_AS(TqmFulltextTableEngine, TqmBaseFulltextTableEngine::StaticClass(),
                 TqmFulltextTableEngineClassInfo,
                 &TqmFulltextTableEngineClassInfo::New<TqmFulltextTableEngine>)
QM_FACTORY_FAMILY_CLASS_INFO(TqmFulltextIndexTableEngine, TqmBaseRegisterableEngine,
                             TqmFulltextIndexTableEngineClassInfo, gFulltextIndexTableEngines)
QM_CLASS_INFO(TqmBaseTokenSourceTableEngine, TqmBaseRegisterableEngine)

QM_CLASS_INFO_AS(TqmBaseTokenFilterTableEngine, TqmBaseTokenSourceTableEngine::StaticClass(),
                 TqmTokenFilterTableEngineClassInfo, nullptr, &gTokenFilterTableEngines)
QM_FACTORY_CLASS_INFO(TqmTokenFilterHubTableEngine, TqmBaseTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseSeparatorTokenFilterTableEngine, TqmBaseTokenFilterTableEngine::StaticClass(),
                 TqmTokenFilterTableEngineClassInfo, nullptr)
QM_FACTORY_CLASS_INFO(TqmWideCharSeparatorTokenFilterTableEngine, TqmBaseSeparatorTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCategorySeparatorTokenFilterTableEngine, TqmBaseSeparatorTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseLocaleMappingTokenFilterTableEngine, TqmBaseTokenFilterTableEngine::StaticClass(),
                 TqmTokenFilterTableEngineClassInfo, nullptr)
QM_FACTORY_CLASS_INFO(TqmLowercaseLocaleMappingTokenFilterTableEngine,
                      TqmBaseLocaleMappingTokenFilterTableEngine, TqmTokenFilterTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmUppercaseLocaleMappingTokenFilterTableEngine,
                      TqmBaseLocaleMappingTokenFilterTableEngine, TqmTokenFilterTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCustomLocaleMappingTokenFilterTableEngine,
                      TqmBaseLocaleMappingTokenFilterTableEngine, TqmTokenFilterTableEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseFoldStringTokenFilterTableEngine, TqmBaseTokenFilterTableEngine::StaticClass(),
                 TqmTokenFilterTableEngineClassInfo, nullptr)
QM_FACTORY_CLASS_INFO(TqmPreComposeFoldStringTokenFilterTableEngine, TqmBaseFoldStringTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmDecomposeFoldStringTokenFilterTableEngine, TqmBaseFoldStringTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCustomFoldStringTokenFilterTableEngine, TqmBaseFoldStringTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmStringReplaceTokenFilterTableEngine, TqmBaseTokenFilterTableEngine,
                      TqmTokenFilterTableEngineClassInfo)

QM_CLASS_INFO_AS(TqmBaseTokenExtractorTableEngine, TqmBaseTokenSourceTableEngine::StaticClass(),
                 TqmTokenExtractorTableEngineClassInfo, nullptr, &gTokenExtractorTableEngines)
QM_FACTORY_CLASS_INFO(TqmTokenExtractorHubTableEngine, TqmBaseTokenExtractorTableEngine,
                      TqmTokenExtractorTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmFieldTokenExtractorTableEngine, TqmBaseTokenExtractorTableEngine,
                      TqmTokenExtractorTableEngineClassInfo)

QM_CLASS_INFO_AS(TqmBaseTokenIndexTableEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmTokenIndexTableEngineClassInfo, nullptr, &gTokenIndexTableEngines)
QM_FACTORY_CLASS_INFO(TqmTokenIndexHubTableEngine, TqmBaseTokenIndexTableEngine,
                      TqmTokenIndexTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmBitArrayTokenIndexTableEngine, TqmBaseTokenIndexTableEngine,
                      TqmTokenIndexTableEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmMainIndexTokenIndexTableEngine, TqmBaseTokenIndexTableEngine,
                      TqmTokenIndexTableEngineClassInfo)

QM_CLASS_INFO_AS(TqmBaseBitArrayStorageHandlerTableEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmBitArrayStorageHandlerTableEngineClassInfo, nullptr, &gBitArrayStorageHandlerTableEngines)
QM_FACTORY_CLASS_INFO(TqmSimpleBitArrayStorageHandlerTableEngine, TqmBaseBitArrayStorageHandlerTableEngine,
                      TqmBitArrayStorageHandlerTableEngineClassInfo)

// ---------------------------------------------------------------------------------------------------
// The table engine

TqmFulltextTableEngine::TqmFulltextTableEngine(TqmFulltextDescriptor* aDescriptor,
                                               const TqmBlockAccessList& aFiles,
                                               TqmBaseIndicesEngine* aMainIndicesEngine,
                                               TqmBaseTransaction* aTrans)
    : TqmBaseFulltextTableEngine(aDescriptor, aFiles, aMainIndicesEngine, aTrans),
      ftteFulltextDescriptor(aDescriptor), ftteFiles(aFiles), ftteMainIndicesEngine(aMainIndicesEngine)
{
    // C++ runs no destructor for an object whose constructor throws, so whatever was opened before
    // the failure has to be freed in the handler.
    try
    {
        // These are the full-text descriptor's own indexes, kept apart from the table's main
        // indexes, which were passed in as aMainIndicesEngine and are merely referred to.
        ftteIndicesEngine = TqmBaseIndicesEngine::CreateEngine(aDescriptor->IndicesDescriptor(), ftteFiles,
                                                               nullptr, aTrans, false);
        ftteBlobEngine = TqmBaseBlobEngine::CreateEngine(aDescriptor->BlobDescriptor(), ftteFiles, aTrans);
        // Must come last: the bit-array token indexes fetch IndicesEngine() and BlobEngine() from
        // this object while they are being constructed, and would find neither if they were made
        // earlier.
        CreateFulltextIndices(aTrans);
    }
    catch (...)
    {
        FreeAll();
        throw;
    }
}

TqmFulltextTableEngine::~TqmFulltextTableEngine()
{
    FreeAll();
}

// Shared by the destructor and the failed constructor, so it must cope with engines that were
// never made. The main indices engine is left alone because it belongs to someone else.
void TqmFulltextTableEngine::FreeAll()
{
    // The full-text indexes go first because engines below them hold pointers into the index and
    // BLOB engines freed next.
    qmFreeAllAndClear(ftteFulltextIndices);
    qmFreeAndNil(ftteIndicesEngine);
    qmFreeAndNil(ftteBlobEngine);
}

void TqmFulltextTableEngine::CreateFulltextIndices(TqmBaseTransaction* aTrans)
{
    // The engines are appended in descriptor order, so position i in the list belongs to
    // FulltextIndex(i).
    for (int32_t i = 0; i < ftteFulltextDescriptor->FulltextIndexCount(); ++i)
        ftteFulltextIndices.push_back(
            TqmFulltextIndexTableEngine::CreateFor(this, ftteFulltextDescriptor->FulltextIndex(i), aTrans));
}

TqmFulltextIndexTableEngine::TqmFulltextIndexTableEngine(TqmFulltextTableEngine* aParent,
                                                         TqmFulltextIndexDescriptor* aDescriptor,
                                                         TqmBaseTransaction* aTrans)
    : fiteParentFulltextTableEngine(aParent), fiteFulltextIndexDescriptor(aDescriptor)
{
    try
    {
        // CreateFor returns the family's base type. The cast to the hub type is unchecked and
        // relies on the hub descriptor's class name leading to the hub engine class; the same
        // holds for the two hubs below.
        fiteTokenExtractorHub = static_cast<TqmTokenExtractorHubTableEngine*>(
            TqmBaseTokenExtractorTableEngine::CreateFor(this, aDescriptor->TokenExtractorHub(), aTrans));
        fiteTokenFilterHub = static_cast<TqmTokenFilterHubTableEngine*>(
            TqmBaseTokenFilterTableEngine::CreateFor(this, aDescriptor->TokenFilterHub(), aTrans));
        fiteTokenIndexHub = static_cast<TqmTokenIndexHubTableEngine*>(
            TqmBaseTokenIndexTableEngine::CreateFor(this, aDescriptor->TokenIndexHub(), aTrans));
    }
    catch (...)
    {
        // Frees the hubs made before the one that failed. If the token index hub raises, for
        // instance over a missing index, the extractor and filter hubs already exist.
        FreeAll();
        throw;
    }
}

TqmFulltextIndexTableEngine::~TqmFulltextIndexTableEngine()
{
    FreeAll();
}

// Frees the hubs in the reverse order of their creation. Each hub frees its own children, so
// deleting the three empties the whole tree below this index.
void TqmFulltextIndexTableEngine::FreeAll()
{
    qmFreeAndNil(fiteTokenIndexHub);
    qmFreeAndNil(fiteTokenFilterHub);
    qmFreeAndNil(fiteTokenExtractorHub);
}

TqmFulltextIndexTableEngine* TqmFulltextIndexTableEngine::CreateFor(TqmFulltextTableEngine* aParent,
                                                                    TqmFulltextIndexDescriptor* aDescriptor,
                                                                    TqmBaseTransaction* aTrans)
{
    // The result belongs to the caller; the table engine keeps it in its list and frees it from
    // there.
    return TableEngineInfo<TqmFulltextIndexTableEngineClassInfo, EqmFulltextIndexTableEngineException>(
               StaticClass(), aDescriptor, u"FulltextIndex")
        .Create(aParent, aDescriptor, aTrans);
}

// The three getters pass the index on to the matching hub, so -1 yields the hub itself and a
// number outside the list raises.
TqmBaseTokenExtractorTableEngine* TqmFulltextIndexTableEngine::fiteGetTokenExtractor(int32_t aIndex) const
{
    return fiteTokenExtractorHub->tehteGetTokenExtractor(aIndex);
}

TqmBaseTokenFilterTableEngine* TqmFulltextIndexTableEngine::fiteGetTokenFilter(int32_t aIndex) const
{
    return fiteTokenFilterHub->tfhteGetTokenFilter(aIndex);
}

TqmBaseTokenIndexTableEngine* TqmFulltextIndexTableEngine::fiteGetTokenIndex(int32_t aIndex) const
{
    return fiteTokenIndexHub->tihteGetTokenIndex(aIndex);
}

// The counts cover the hub's direct children; the hub, reachable as -1, is not among them, so a
// loop from 0 to the count visits just the children.
int32_t TqmFulltextIndexTableEngine::TokenExtractorCount() const
{
    return fiteTokenExtractorHub->TokenExtractorCount();
}

int32_t TqmFulltextIndexTableEngine::TokenFilterCount() const
{
    return fiteTokenFilterHub->TokenFilterCount();
}

int32_t TqmFulltextIndexTableEngine::TokenIndexCount() const
{
    return fiteTokenIndexHub->TokenIndexCount();
}

// ---------------------------------------------------------------------------------------------------
// Filters

TqmBaseTokenFilterTableEngine::TqmBaseTokenFilterTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                             TqmTokenFilterHubTableEngine* aHub,
                                                             TqmBaseTokenFilterDescriptor* aDescriptor,
                                                             TqmBaseTransaction*)
    : TqmBaseTokenSourceTableEngine(aIndex), btfteParentTokenFilterHubTableEngine(aHub),
      btfteTokenFilterDescriptor(aDescriptor)
{
}

// For a filter directly under a full-text index, or for the private filter hub of an extractor or
// token index: it gets no parent hub. The overload below is for the members of a hub.
TqmBaseTokenFilterTableEngine*
TqmBaseTokenFilterTableEngine::CreateFor(TqmFulltextIndexTableEngine* aParent,
                                         TqmBaseTokenFilterDescriptor* aDescriptor,
                                         TqmBaseTransaction* aTrans)
{
    return TableEngineInfo<TqmTokenFilterTableEngineClassInfo, EqmBaseTokenFilterTableEngineException>(
               StaticClass(), aDescriptor, u"TokenFilter")
        .Create(aParent, nullptr, aDescriptor, aTrans);
}

TqmBaseTokenFilterTableEngine*
TqmBaseTokenFilterTableEngine::CreateFor(TqmTokenFilterHubTableEngine* aParent,
                                         TqmBaseTokenFilterDescriptor* aDescriptor,
                                         TqmBaseTransaction* aTrans)
{
    // The full-text index is taken from the parent hub, so a filter at any depth points to the
    // same index as the hub that holds it.
    return TableEngineInfo<TqmTokenFilterTableEngineClassInfo, EqmBaseTokenFilterTableEngineException>(
               StaticClass(), aDescriptor, u"TokenFilter")
        .Create(aParent->ParentFulltextIndexTableEngine(), aParent, aDescriptor, aTrans);
}

TqmTokenFilterHubTableEngine::TqmTokenFilterHubTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                           TqmTokenFilterHubTableEngine* aHub,
                                                           TqmBaseTokenFilterDescriptor* aDescriptor,
                                                           TqmBaseTransaction* aTrans)
    : TqmBaseTokenFilterTableEngine(aIndex, aHub, aDescriptor, aTrans),
      tfhteTokenFilterHubDescriptor(static_cast<TqmTokenFilterHubDescriptor*>(aDescriptor))
{
    try
    {
        // Passing this selects the overload for hub members. The hub is still under construction,
        // but its base part is finished, so the children can already ask it for the full-text
        // index. A member that is itself a hub fills its own list in the same way.
        for (int32_t i = 0; i < tfhteTokenFilterHubDescriptor->TokenFilterCount(); ++i)
            tfhteTokenFilters.push_back(
                CreateFor(this, tfhteTokenFilterHubDescriptor->tfhdGetTokenFilter(i), aTrans));
    }
    catch (...)
    {
        // The base part is destroyed by C++ when the constructor throws, but this class's
        // destructor is not run, so the filters made so far are freed here.
        qmFreeAllAndClear(tfhteTokenFilters);
        throw;
    }
}

TqmTokenFilterHubTableEngine::~TqmTokenFilterHubTableEngine()
{
    qmFreeAllAndClear(tfhteTokenFilters);
}

// The cast makes this fit the list's element type, as HubItem must return the hub and its items
// through one pointer type.
TqmBaseTokenFilterTableEngine* TqmTokenFilterHubTableEngine::tfhteGetTokenFilter(int32_t aIndex)
{
    return HubItem(static_cast<TqmBaseTokenFilterTableEngine*>(this), tfhteTokenFilters, aIndex);
}

// ---------------------------------------------------------------------------------------------------
// Extractors

TqmBaseTokenExtractorTableEngine::TqmBaseTokenExtractorTableEngine(
    TqmFulltextIndexTableEngine* aIndex, TqmTokenExtractorHubTableEngine* aHub,
    TqmBaseTokenExtractorDescriptor* aDescriptor, TqmBaseTransaction* aTrans)
    : TqmBaseTokenSourceTableEngine(aIndex), bteteParentTokenExtractorHubTableEngine(aHub),
      bteteTokenExtractorDescriptor(aDescriptor)
{
    // The private filter hub exists just when the descriptor lists filters, so a null pointer
    // means that this extractor has none of its own. It is created under the full-text index with
    // no parent hub, like the index's common filter hub, yet is a separate object owned by this
    // extractor.
    if (aDescriptor->TokenFilterCount() > 0)
        bteteTokenFilterHub = static_cast<TqmTokenFilterHubTableEngine*>(
            TqmBaseTokenFilterTableEngine::CreateFor(aIndex, aDescriptor->TokenFilterHub(), aTrans));
}

TqmBaseTokenExtractorTableEngine::~TqmBaseTokenExtractorTableEngine()
{
    qmFreeAndNil(bteteTokenFilterHub);
}

// Used for the hub at the top of the extractors; the overload below attaches an extractor to a hub
// and takes the index from it.
TqmBaseTokenExtractorTableEngine*
TqmBaseTokenExtractorTableEngine::CreateFor(TqmFulltextIndexTableEngine* aParent,
                                            TqmBaseTokenExtractorDescriptor* aDescriptor,
                                            TqmBaseTransaction* aTrans)
{
    return TableEngineInfo<TqmTokenExtractorTableEngineClassInfo, EqmBaseTokenExtractorTableEngineException>(
               StaticClass(), aDescriptor, u"TokenExtractor")
        .Create(aParent, nullptr, aDescriptor, aTrans);
}

TqmBaseTokenExtractorTableEngine*
TqmBaseTokenExtractorTableEngine::CreateFor(TqmTokenExtractorHubTableEngine* aParent,
                                            TqmBaseTokenExtractorDescriptor* aDescriptor,
                                            TqmBaseTransaction* aTrans)
{
    return TableEngineInfo<TqmTokenExtractorTableEngineClassInfo, EqmBaseTokenExtractorTableEngineException>(
               StaticClass(), aDescriptor, u"TokenExtractor")
        .Create(aParent->ParentFulltextIndexTableEngine(), aParent, aDescriptor, aTrans);
}

// Without private filters the answer is null for any index, even one that would raise if the hub
// existed. With them, -1 gives the hub and 0 the first filter.
TqmBaseTokenFilterTableEngine* TqmBaseTokenExtractorTableEngine::bteteGetTokenFilter(int32_t aIndex) const
{
    return bteteTokenFilterHub ? bteteTokenFilterHub->tfhteGetTokenFilter(aIndex) : nullptr;
}

TqmTokenExtractorHubTableEngine::TqmTokenExtractorHubTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                                 TqmTokenExtractorHubTableEngine* aHub,
                                                                 TqmBaseTokenExtractorDescriptor* aDescriptor,
                                                                 TqmBaseTransaction* aTrans)
    : TqmBaseTokenExtractorTableEngine(aIndex, aHub, aDescriptor, aTrans),
      tehteTokenExtractorHubDescriptor(static_cast<TqmTokenExtractorHubDescriptor*>(aDescriptor))
{
    try
    {
        // The base constructor has already run, so a hub descriptor with filters of its own has
        // its filter hub before the first extractor is made. The order of the descriptors is kept,
        // which makes the index of an extractor the same in both lists.
        for (int32_t i = 0; i < tehteTokenExtractorHubDescriptor->TokenExtractorCount(); ++i)
            tehteTokenExtractors.push_back(
                CreateFor(this, tehteTokenExtractorHubDescriptor->tehdGetTokenExtractor(i), aTrans));
    }
    catch (...)
    {
        // Frees the extractors made before the failure; the filter hub belongs to the base part,
        // whose destructor still runs.
        qmFreeAllAndClear(tehteTokenExtractors);
        throw;
    }
}

TqmTokenExtractorHubTableEngine::~TqmTokenExtractorHubTableEngine()
{
    // Runs before the base destructor, so the extractors are gone before the hub's own filters are
    // freed.
    qmFreeAllAndClear(tehteTokenExtractors);
}

TqmBaseTokenExtractorTableEngine* TqmTokenExtractorHubTableEngine::tehteGetTokenExtractor(int32_t aIndex)
{
    return HubItem(static_cast<TqmBaseTokenExtractorTableEngine*>(this), tehteTokenExtractors, aIndex);
}

TqmFieldTokenExtractorTableEngine::TqmFieldTokenExtractorTableEngine(
    TqmFulltextIndexTableEngine* aIndex, TqmTokenExtractorHubTableEngine* aHub,
    TqmBaseTokenExtractorDescriptor* aDescriptor, TqmBaseTransaction* aTrans)
    : TqmBaseTokenExtractorTableEngine(aIndex, aHub, aDescriptor, aTrans),
      fteteFieldTokenExtractorDescriptor(static_cast<TqmFieldTokenExtractorDescriptor*>(aDescriptor))
{
}

// ---------------------------------------------------------------------------------------------------
// Token indexes

TqmBaseTokenIndexTableEngine::TqmBaseTokenIndexTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                           TqmTokenIndexHubTableEngine* aHub,
                                                           TqmBaseTokenIndexDescriptor* aDescriptor,
                                                           TqmBaseTransaction* aTrans)
    : btiteParentFulltextIndexTableEngine(aIndex), btiteParentTokenIndexHubTableEngine(aHub),
      btiteTokenIndexDescriptor(aDescriptor)
{
    // Works as in the extractors: filters listed by this token index get a hub of their own, and
    // an empty list leaves the pointer null.
    if (aDescriptor->TokenFilterCount() > 0)
        btiteTokenFilterHub = static_cast<TqmTokenFilterHubTableEngine*>(
            TqmBaseTokenFilterTableEngine::CreateFor(aIndex, aDescriptor->TokenFilterHub(), aTrans));
}

TqmBaseTokenIndexTableEngine::~TqmBaseTokenIndexTableEngine()
{
    qmFreeAndNil(btiteTokenFilterHub);
}

// Gives the top token index no parent hub. Index lookups in the derived constructors start from
// aParent, so it must already know its table engine.
TqmBaseTokenIndexTableEngine*
TqmBaseTokenIndexTableEngine::CreateFor(TqmFulltextIndexTableEngine* aParent,
                                        TqmBaseTokenIndexDescriptor* aDescriptor, TqmBaseTransaction* aTrans)
{
    return TableEngineInfo<TqmTokenIndexTableEngineClassInfo, EqmBaseTokenIndexTableEngineException>(
               StaticClass(), aDescriptor, u"TokenIndex")
        .Create(aParent, nullptr, aDescriptor, aTrans);
}

TqmBaseTokenIndexTableEngine*
TqmBaseTokenIndexTableEngine::CreateFor(TqmTokenIndexHubTableEngine* aParent,
                                        TqmBaseTokenIndexDescriptor* aDescriptor, TqmBaseTransaction* aTrans)
{
    // The parent hub supplies the full-text index, through which the new token index reaches the
    // table's index and BLOB engines during construction.
    return TableEngineInfo<TqmTokenIndexTableEngineClassInfo, EqmBaseTokenIndexTableEngineException>(
               StaticClass(), aDescriptor, u"TokenIndex")
        .Create(aParent->ParentFulltextIndexTableEngine(), aParent, aDescriptor, aTrans);
}

TqmBaseTokenFilterTableEngine* TqmBaseTokenIndexTableEngine::btiteGetTokenFilter(int32_t aIndex) const
{
    return btiteTokenFilterHub ? btiteTokenFilterHub->tfhteGetTokenFilter(aIndex) : nullptr;
}

// Zero when there is no private hub, so callers can loop over the filters without testing for one
// first.
int32_t TqmBaseTokenIndexTableEngine::TokenFilterCount() const
{
    return btiteTokenFilterHub ? btiteTokenFilterHub->TokenFilterCount() : 0;
}

TqmTokenIndexHubTableEngine::TqmTokenIndexHubTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                         TqmTokenIndexHubTableEngine* aHub,
                                                         TqmBaseTokenIndexDescriptor* aDescriptor,
                                                         TqmBaseTransaction* aTrans)
    : TqmBaseTokenIndexTableEngine(aIndex, aHub, aDescriptor, aTrans),
      tihteTokenIndexHubDescriptor(static_cast<TqmTokenIndexHubDescriptor*>(aDescriptor))
{
    try
    {
        // One failing token index, for example one naming an index that does not exist, makes the
        // whole hub fail, and with it the full-text index and the table engine above.
        for (int32_t i = 0; i < tihteTokenIndexHubDescriptor->TokenIndexCount(); ++i)
            tihteTokenIndexs.push_back(
                CreateFor(this, tihteTokenIndexHubDescriptor->tihdGetTokenIndex(i), aTrans));
    }
    catch (...)
    {
        qmFreeAllAndClear(tihteTokenIndexs);
        throw;
    }
}

TqmTokenIndexHubTableEngine::~TqmTokenIndexHubTableEngine()
{
    qmFreeAllAndClear(tihteTokenIndexs);
}

TqmBaseTokenIndexTableEngine* TqmTokenIndexHubTableEngine::tihteGetTokenIndex(int32_t aIndex)
{
    return HubItem(static_cast<TqmBaseTokenIndexTableEngine*>(this), tihteTokenIndexs, aIndex);
}

TqmBitArrayTokenIndexTableEngine::TqmBitArrayTokenIndexTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                                   TqmTokenIndexHubTableEngine* aHub,
                                                                   TqmBaseTokenIndexDescriptor* aDescriptor,
                                                                   TqmBaseTransaction* aTrans)
    : TqmBaseTokenIndexTableEngine(aIndex, aHub, aDescriptor, aTrans),
      batiteBitArrayTokenIndexDescriptor(static_cast<TqmBitArrayTokenIndexDescriptor*>(aDescriptor))
{
    try
    {
        // The storage handler's constructor walks from this object up to the table's BLOB engine.
        // That works here because the base part, which holds the link to the full-text index, is
        // complete. With no handler in the descriptor the pointer stays null.
        batiteBitArrayStorageHandlerTableEngine = TqmBaseBitArrayStorageHandlerTableEngine::CreateFor(
            this, batiteBitArrayTokenIndexDescriptor->BitArrayStorageHandler(), aTrans);
        // These are the full-text descriptor's own indexes, opened by the table engine before it
        // began to create full-text indexes.
        TqmBaseIndicesEngine* indices = aIndex->ParentFulltextTableEngine()->IndicesEngine();
        auto take = [&](TqmIndexDescriptor* aIndexDescriptor) -> TqmBaseIndexEngine*
        {
            // An index the descriptor leaves out is no error and gives a null engine; one that it
            // names must exist. With two indexes open, number 1 is found and number 2 raises.
            if (!aIndexDescriptor) return nullptr;
            if (!indices || aIndexDescriptor->Number() >= indices->IndexCount())
                throw EqmBaseTokenIndexTableEngineException(cIndexDoesNotExist);
            return indices->biseGetIndex(aIndexDescriptor->Number());
        };
        // Both pointers are borrowed: the indices engine keeps the index engines, and the
        // destructor here frees just the storage handler.
        batiteIndexEngine = take(batiteBitArrayTokenIndexDescriptor->IndexDescriptor());
        batiteReverseIndexEngine = take(batiteBitArrayTokenIndexDescriptor->ReverseIndexDescriptor());
    }
    catch (...)
    {
        // The handler was made before the index lookups, so a missing index would leak it without
        // this.
        qmFreeAndNil(batiteBitArrayStorageHandlerTableEngine);
        throw;
    }
}

TqmBitArrayTokenIndexTableEngine::~TqmBitArrayTokenIndexTableEngine()
{
    qmFreeAndNil(batiteBitArrayStorageHandlerTableEngine);
}

TqmMainIndexTokenIndexTableEngine::TqmMainIndexTokenIndexTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                                                     TqmTokenIndexHubTableEngine* aHub,
                                                                     TqmBaseTokenIndexDescriptor* aDescriptor,
                                                                     TqmBaseTransaction* aTrans)
    : TqmBaseTokenIndexTableEngine(aIndex, aHub, aDescriptor, aTrans),
      mititeMainIndexTokenIndexDescriptor(static_cast<TqmMainIndexTokenIndexDescriptor*>(aDescriptor))
{
    // Unlike the bit-array variant, this one uses an index of the table itself, through the main
    // indices engine given to the table engine. That engine must outlive this object, which keeps
    // a pointer to one of its indexes.
    TqmBaseIndicesEngine* indices = aIndex->ParentFulltextTableEngine()->MainIndicesEngine();
    const int32_t number = mititeMainIndexTokenIndexDescriptor->MainIndexNumber();
    // With three main indexes the numbers 0 to 2 pass; -1, 3 or a missing indices engine raise, so
    // the engine pointer is never fetched with a bad number.
    if (!indices || number < 0 || number >= indices->IndexCount())
        throw EqmBaseTokenIndexTableEngineException(cIndexDoesNotExist);
    mititeMainIndexEngine = indices->biseGetIndex(number);
}

// ---------------------------------------------------------------------------------------------------
// Bit-array storage

TqmBaseBitArrayStorageHandlerTableEngine*
TqmBaseBitArrayStorageHandlerTableEngine::CreateFor(TqmBitArrayTokenIndexTableEngine* aParent,
                                                    TqmBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                                                    TqmBaseTransaction* aTrans)
{
    // Tested before the name lookup, which would dereference the descriptor. A bit-array index
    // without a handler descriptor therefore gets a null handler instead of an exception.
    if (!aDescriptor) return nullptr;
    return TableEngineInfo<TqmBitArrayStorageHandlerTableEngineClassInfo,
                           EqmBaseBitArrayStorageHandlerTableEngineException>(StaticClass(), aDescriptor,
                                                                              u"BitArrayStorageHandler")
        .Create(aParent, aDescriptor, aTrans);
}

TqmSimpleBitArrayStorageHandlerTableEngine::TqmSimpleBitArrayStorageHandlerTableEngine(
    TqmBitArrayTokenIndexTableEngine* aParent, TqmBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TqmBaseTransaction* aTrans)
    : TqmBaseBitArrayStorageHandlerTableEngine(aParent, aDescriptor, aTrans),
      sbashBlobEngine(aParent->ParentFulltextIndexTableEngine()->ParentFulltextTableEngine()->BlobEngine())
{
    // Checked once at creation, so the methods below can use the BLOB engine without testing it
    // again.
    if (!sbashBlobEngine)
        throw EqmSimpleBitArrayStorageHandlerTableEngineException(
            qmInvalidDescriptorErrorCode, u"The full-text descriptor has no BLOB storage for its bit arrays");
}

// The length includes the 4 count bytes: a BLOB of 7 bytes holds 3 bitmap bytes, that is bits 0 to
// 23. A failed call and a BLOB too short for its count are both reported as damage, so callers can
// subtract or compare without fear of a short result.
uint32_t TqmSimpleBitArrayStorageHandlerTableEngine::Length(TqmBaseTransaction* aTrans, int64_t aRefNr)
{
    uint32_t length = 0;
    if (sbashBlobEngine->GetBlobLength(aTrans, aRefNr, nullptr, length) != 0 || length < cCountSize)
        throw EqmSimpleBitArrayStorageHandlerTableEngineException(qmKeyViolationErrorCode,
                                                                  u"Bit array %d is damaged", {aRefNr});
    return length;
}

// Zero counts as damage too, because an array is created with one bit and its BLOB is deleted when
// the last bit is cleared. Callers may therefore subtract 1 without wrapping round. A read that
// reports success but delivers too few bytes is refused as well.
uint32_t TqmSimpleBitArrayStorageHandlerTableEngine::ReadCount(TqmBaseTransaction* aTrans, int64_t aRefNr)
{
    TqmCountStream count;
    if (sbashBlobEngine->Read(aTrans, aRefNr, 0, cCountSize, nullptr, count) != 0 || !count.Complete() ||
        count.csCount == 0)
        throw EqmSimpleBitArrayStorageHandlerTableEngineException(
            qmKeyViolationErrorCode, u"The count of bit array %d cannot be read", {aRefNr});
    return count.csCount;
}

// aOffset counts from the start of the BLOB, not of the bitmap, so callers add the count size
// first. It must lie below Length; an incomplete read raises instead of returning a made-up byte.
uint8_t TqmSimpleBitArrayStorageHandlerTableEngine::ReadByte(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                             uint32_t aOffset)
{
    TqmCurrentByteStream current;
    if (sbashBlobEngine->Read(aTrans, aRefNr, aOffset, 1, nullptr, current) != 0 || !current.Complete())
        throw EqmSimpleBitArrayStorageHandlerTableEngineException(
            qmKeyViolationErrorCode, u"Byte %d of bit array %d cannot be read", {int64_t(aOffset), aRefNr});
    return current.cbsCurrentByte;
}

// Stores the low byte first whatever the machine's byte order, matching the way TqmCountStream
// puts it together. A count of 300 (hex 12C) is written as 2C 01 00 00.
void TqmSimpleBitArrayStorageHandlerTableEngine::WriteCount(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                            uint32_t aCount)
{
    uint8_t bytes[cCountSize];
    for (uint32_t i = 0; i < cCountSize; ++i)
        bytes[i] = uint8_t(aCount >> (8 * i));
    sbashBlobEngine->Write(aTrans, aRefNr, 0, cCountSize, bytes);
}

void TqmSimpleBitArrayStorageHandlerTableEngine::WriteZeros(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                            uint32_t aOffset, uint32_t aCount)
{
    // Bit numbers stay below 2^19, so a gap is below 64 KB and usually one write.
    static const std::vector<uint8_t> cZeros(65536, 0);
    // A count of zero writes nothing, which is the normal case when the new byte directly follows
    // the old end. A longer run is cut into pieces of at most 65536 bytes, the size of the zero
    // buffer, and the offset moves on with each piece.
    while (aCount > 0)
    {
        const uint32_t piece = std::min<uint32_t>(aCount, uint32_t(cZeros.size()));
        sbashBlobEngine->Write(aTrans, aRefNr, aOffset, piece, cZeros.data());
        aOffset += piece;
        aCount -= piece;
    }
}

// Makes an array with exactly one bit set and returns its BLOB number. For bit 20 the BLOB gets 7
// bytes: the count 1 in bytes 0 to 3, zeros in bytes 4 and 5, and hex 10 in byte 6.
int64_t TqmSimpleBitArrayStorageHandlerTableEngine::CreateNew(TqmBaseTransaction* aTrans, uint32_t aBit)
{
    int64_t blob = 0;
    sbashBlobEngine->AddBlob(aTrans, blob);
    try
    {
        WriteCount(aTrans, blob, 1);
        const uint32_t index = aBit >> 3;
        // The bytes in front of the bit's own byte are written as zeros, so that no unset bit is
        // left with undefined content. For bits 0 to 7 there are none.
        WriteZeros(aTrans, blob, cCountSize, index);
        const uint8_t mask = uint8_t(1u << (aBit & 7));
        sbashBlobEngine->Write(aTrans, blob, cCountSize + index, 1, &mask);
    }
    catch (...)
    {
        // The number has not reached the caller yet, so nobody else could free the BLOB after a
        // failure.
        sbashBlobEngine->DeleteBlob(aTrans, blob);
        throw;
    }
    return blob;
}

// Adds a bit to an existing array, which must not contain it yet. The bitmap grows as needed: with
// a length of 5, bit 20 has offset 6, so byte 5 is filled with zero and byte 6 appended.
void TqmSimpleBitArrayStorageHandlerTableEngine::SetBit(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                        uint32_t aBit)
{
    const uint32_t offset = cCountSize + (aBit >> 3);
    const uint8_t mask = uint8_t(1u << (aBit & 7));
    // Length and count are read before anything is written, so a damaged array raises while it is
    // still unchanged.
    const uint32_t length = Length(aTrans, aRefNr);
    const uint32_t count = ReadCount(aTrans, aRefNr);
    uint8_t current = 0;
    // A byte inside the BLOB is read first to keep its seven other bits. Beyond the end there is
    // nothing to keep, so current stays 0 and the gap up to the new byte is zeroed.
    if (offset < length)
    {
        current = ReadByte(aTrans, aRefNr, offset);
        // Setting a bit twice would raise the count without adding a bit, and the array would then
        // outlive its last bit.
        if (current & mask) RaiseBitArray(u"is set already", aRefNr, aBit);
    }
    else
        WriteZeros(aTrans, aRefNr, length, offset - length);
    current |= mask;
    sbashBlobEngine->Write(aTrans, aRefNr, offset, 1, &current);
    // The count has to follow every bit set, because ClearBit relies on it alone to recognise the
    // last one.
    WriteCount(aTrans, aRefNr, count + 1);
}

// Takes a bit out and returns true when that was the last one. The BLOB is then deleted and aRefNr
// must no longer be used, so the caller has to drop its reference to the array.
bool TqmSimpleBitArrayStorageHandlerTableEngine::ClearBit(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                          uint32_t aBit)
{
    const uint32_t offset = cCountSize + (aBit >> 3);
    const uint8_t mask = uint8_t(1u << (aBit & 7));
    // Checked first because ReadByte expects an offset inside the BLOB. With a length of 7, bit 23
    // lies in the last byte, while bit 24 has offset 7 and raises.
    if (offset >= Length(aTrans, aRefNr)) RaiseBitArray(u"lies beyond the bitmap", aRefNr, aBit);
    // The bit is checked before anything changes, also for the last one: another document's bit must
    // never go with the array.
    uint8_t current = ReadByte(aTrans, aRefNr, offset);
    if (!(current & mask)) RaiseBitArray(u"is not set", aRefNr, aBit);
    const uint32_t count = ReadCount(aTrans, aRefNr);
    // The count decides, not a scan of the bitmap, so the cost does not depend on the bitmap's
    // size. ReadCount refuses zero, which leaves at least 2 for the subtraction below.
    if (count == 1)
    {
        sbashBlobEngine->DeleteBlob(aTrans, aRefNr);
        return true;
    }
    WriteCount(aTrans, aRefNr, count - 1);
    // The cast keeps the inverted mask within a byte: hex 10 becomes EF, and just bit 4 of the
    // byte is dropped. The BLOB keeps its length even if its last bytes are now zero, so a later
    // SetBit can find such a byte inside it.
    current &= uint8_t(~mask);
    sbashBlobEngine->Write(aTrans, aRefNr, offset, 1, &current);
    return false;
}

// ---------------------------------------------------------------------------------------------------
// One-value sinks

int64_t TqmCountStream::Write(const void* aBuffer, int64_t aCount)
{
    // The limit applies to the sum of all calls, so the BLOB engine may deliver the count in
    // pieces but never more than 4 bytes. It also keeps the shift below at 24 or less.
    if (aCount < 0 || csFilled + aCount > int64_t(sizeof csCount))
        throw EAssertionFailed(u"A bit-array count is 4 bytes");
    const auto* bytes = static_cast<const uint8_t*>(aBuffer);
    // csFilled carries on between calls and sets the position of each byte. If 2C 01 comes first
    // and 00 00 later, the bytes are shifted by 0, 8, 16 and 24 and give 300. As bytes are ORed
    // in, a stream serves for one count only.
    for (int64_t i = 0; i < aCount; ++i, ++csFilled)
        csCount |= uint32_t(bytes[i]) << (8 * csFilled);
    return aCount;
}

int64_t TqmCurrentByteStream::Write(const void* aBuffer, int64_t aCount)
{
    // Takes one byte in total over all calls. A call with zero bytes is accepted and changes
    // nothing, so the stream does not count as filled by it.
    if (aCount < 0 || cbsFilled + aCount > 1) throw EAssertionFailed(u"One bitmap byte is read at a time");
    if (aCount == 1) cbsCurrentByte = *static_cast<const uint8_t*>(aBuffer);
    cbsFilled += aCount;
    return aCount;
}

// ---------------------------------------------------------------------------------------------------
// Registration

namespace
{

// The concrete engines that can be found by name. The grouping bases are left out since they have
// no creator. A class missing here makes tables whose descriptors need it fail with the
// unknown-engine error, even if its class info exists.
TqmClass const cEngines[] = {
    TqmFulltextTableEngine::StaticClass(),
    TqmFulltextIndexTableEngine::StaticClass(),
    TqmTokenExtractorHubTableEngine::StaticClass(),
    TqmFieldTokenExtractorTableEngine::StaticClass(),
    TqmTokenFilterHubTableEngine::StaticClass(),
    TqmWideCharSeparatorTokenFilterTableEngine::StaticClass(),
    TqmCategorySeparatorTokenFilterTableEngine::StaticClass(),
    TqmLowercaseLocaleMappingTokenFilterTableEngine::StaticClass(),
    TqmUppercaseLocaleMappingTokenFilterTableEngine::StaticClass(),
    TqmCustomLocaleMappingTokenFilterTableEngine::StaticClass(),
    TqmPreComposeFoldStringTokenFilterTableEngine::StaticClass(),
    TqmDecomposeFoldStringTokenFilterTableEngine::StaticClass(),
    TqmCustomFoldStringTokenFilterTableEngine::StaticClass(),
    TqmStringReplaceTokenFilterTableEngine::StaticClass(),
    TqmTokenIndexHubTableEngine::StaticClass(),
    TqmSimpleBitArrayStorageHandlerTableEngine::StaticClass(),
    TqmBitArrayTokenIndexTableEngine::StaticClass(),
    TqmMainIndexTokenIndexTableEngine::StaticClass(),
};

} // namespace

// Must run before the first table with full text is opened, as the constructors above look their
// children up by name.
void qmRegisterFulltextTableEngines()
{
    TqmBaseRegisterableEngine::RegisterEngines(cEngines);
}

// Takes the same array as the registration, so the two cannot drift apart when a class is added.
void qmUnregisterFulltextTableEngines()
{
    TqmBaseRegisterableEngine::UnregisterEngines(cEngines);
}

} // namespace qm
