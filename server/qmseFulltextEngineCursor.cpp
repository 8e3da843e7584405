/*
 * Keeps the full-text indexes of a table in step with record changes. An update hands the old and
 * new record image to two separate token chains, in which extractors turn fields into tokens and
 * filters split, map or replace them. The token indexes pull both chains to their end, gather the
 * tokens in sorted lists without duplicates, compare old with new and insert or delete keys for
 * the difference. A chain must be reset before it is read, as extractors and separator filters
 * keep a position. The cursor engines mirror the table engines, which supply descriptors and index
 * engines, by class name.
 */
#include "server/qmseFulltextEngineCursor.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "foundation/qmllWideStringCategories.h"
#include "platform/Nls.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineTypes.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmseFulltextEngineTable.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm
{

namespace
{

TStringList* gFulltextIndexCursorEngines = nullptr;
TStringList* gTokenExtractorCursorEngines = nullptr;
TStringList* gTokenFilterCursorEngines = nullptr;
TStringList* gTokenIndexCursorEngines = nullptr;

// Segment number reserved for the segment-level arrays, whose bits stand for segments instead of
// documents. A location has 32 bits and gives 19 of them to the bit number, so a real segment is
// at most 8191 and cannot collide with 0xFFFF.
constexpr uint16_t cSegmentLevel = 0xFFFF;
// The low 19 bits of a location, 0 to 524287, are its bit within the segment. The mask and the
// shift below must change together, or two locations would share a bit.
constexpr uint32_t cBitMask = 0x7FFFF;
constexpr int cSegmentShift = 19;
// Field number written into the keys of the combined list. Real field numbers start at 0, so a
// token of the document as a whole and the same token of one field get different keys.
constexpr int16_t cAllFields = -1;

using TqmFulltextIndexCursorEngineClassInfo =
    TqmFactoryClassInfo<TqmFulltextIndexCursorEngine, TqmFulltextCursorEngine*, TqmFulltextIndexTableEngine*>;
using TqmTokenExtractorCursorEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTokenExtractorCursorEngine, TqmFulltextIndexCursorEngine*,
                        TqmTokenExtractorHubCursorEngine*, TqmBaseTokenExtractorTableEngine*>;
using TqmTokenFilterCursorEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTokenFilterCursorEngine, TqmFulltextIndexCursorEngine*,
                        TqmTokenFilterHubCursorEngine*, TqmBaseTokenFilterTableEngine*,
                        TqmBaseTokenSourceCursorEngine*>;
using TqmTokenIndexCursorEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTokenIndexCursorEngine, TqmFulltextIndexCursorEngine*,
                        TqmTokenIndexHubCursorEngine*, TqmBaseTokenIndexTableEngine*,
                        TqmBaseTokenSourceCursorEngine*, TqmBaseTokenSourceCursorEngine*>;

// The cursor-engine class of a table engine in aFamily ("TableEngine" replaced by "CursorEngine");
// unknown: E with 15503 "Unknown <aWord> engine".
template <class Info, class E>
const Info& CursorEngineInfo(TqmClass aFamily, const TqmBaseRegisterableEngine* aTableEngine,
                             const char16_t* aWord)
{
    // For example TqmFieldTokenExtractorTableEngine gives TqmFieldTokenExtractorCursorEngine. The
    // pairing rests on the names alone, so renaming one class of a pair breaks the lookup. The
    // constructors below rely on it when they cast a table engine to its derived class.
    const std::u16string name =
        qmReplaceClassNamePart(aTableEngine->ClassName(), u"TableEngine", u"CursorEngine");
    return qmCreatableEngineInfo<Info, E>(TqmBaseRegisterableEngine::FindEngineClass(aFamily, name), aWord,
                                          name);
}

// A hub made through its family must be a hub.
template <class Hub, class T> Hub* AsHub(T* aEngine)
{
    if (auto* hub = dynamic_cast<Hub*>(aEngine)) return hub;
    const std::u16string name = aEngine->ClassName();
    qmFree(aEngine);
    throw EqmBaseRegisterableEngineException(qmInvalidDescriptorErrorCode, u"%s is not a hub", {name});
}

// Index -1 answers the hub itself, 0 and up its items. Other values fail in at() with
// std::out_of_range, including further negative ones, which become huge when converted to size_t.
template <class T> T* HubItem(T* aHub, const std::vector<T*>& aItems, int32_t aIndex)
{
    return aIndex == -1 ? aHub : aItems.at(size_t(aIndex));
}

TqmWideString Wide(std::u16string_view aText)
{
    return TqmWideString(aText.begin(), aText.end());
}

// The single key field of a full-text index's location index.
int32_t LocationFieldOf(TqmFulltextIndexTableEngine* aIndex)
{
    // The location field gives a document the 32-bit number by which token keys refer to it. The
    // location index must have exactly one key field; no index, another key descriptor class or
    // several fields raise the exception, since no single number could be read then.
    TqmIndexDescriptor* location = aIndex->FulltextIndexDescriptor()->LocationIndex();
    auto* key = location ? dynamic_cast<TqmCompKeyDescriptor*>(location->KeyDescriptor()) : nullptr;
    if (!key || key->KeyFieldCount() != 1)
        throw EqmBaseTokenIndexCursorEngineException(qmInvalidDescriptorErrorCode,
                                                     u"Full-text index %s has no location index",
                                                     {aIndex->FulltextIndexDescriptor()->Name()});
    return key->ckdGetKeyField(0)->FieldNumber();
}

TqmFieldsDescriptor* FieldsOf(TqmBaseTokenIndexTableEngine* aTableEngine)
{
    return qmRelatedFieldsDescriptor(*aTableEngine->TokenIndexDescriptor());
}

// The 32-bit value of a location field (Word32 or AutoInc); False for a NULL value.
bool ReadLocation(TqmFieldsDescriptor* aFields, int32_t aField, const uint8_t* aRecord, uint32_t& aLocation)
{
    const void* value = aFields->GetRecordFieldForFilter(aField, aRecord);
    if (!value) return false;
    // Copied by bytes because a field within a record buffer need not be aligned for a uint32_t.
    // aLocation stays untouched when the value is NULL, so callers preset it.
    std::memcpy(&aLocation, value, sizeof aLocation);
    return true;
}

// Freezes the thread's deadline for a scope.
struct TqmFrozenTimeout
{
    TqmFrozenTimeout() { qmFreezeTimeout(); }
    ~TqmFrozenTimeout() { qmUnfreezeTimeout(); }
    TqmFrozenTimeout(const TqmFrozenTimeout&) = delete;
    TqmFrozenTimeout& operator=(const TqmFrozenTimeout&) = delete;
};

// Frees a container on every path.
struct TqmContainerHolder
{
    TqmUniqueTokenContainer* Container = nullptr;
    ~TqmContainerHolder() { qmFree(Container); }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Class records

QM_CLASS_INFO_AS(TqmFulltextCursorEngine, TqmBaseFulltextCursorEngine::StaticClass(),
                 TqmFulltextCursorEngineClassInfo,
                 &TqmFulltextCursorEngineClassInfo::New<TqmFulltextCursorEngine>)
QM_FACTORY_FAMILY_CLASS_INFO(TqmFulltextIndexCursorEngine, TqmBaseRegisterableEngine,
                             TqmFulltextIndexCursorEngineClassInfo, gFulltextIndexCursorEngines)
QM_CLASS_INFO(TqmBaseTokenSourceCursorEngine, TqmBaseRegisterableEngine)
QM_CLASS_INFO(TqmTokenExtractorSourceRedirectorCursorEngine, TqmBaseTokenSourceCursorEngine)

QM_CLASS_INFO_AS(TqmBaseTokenFilterCursorEngine, TqmBaseTokenSourceCursorEngine::StaticClass(),
                 TqmTokenFilterCursorEngineClassInfo, nullptr, &gTokenFilterCursorEngines)
QM_FACTORY_CLASS_INFO(TqmTokenFilterHubCursorEngine, TqmBaseTokenFilterCursorEngine,
                      TqmTokenFilterCursorEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseSeparatorTokenFilterCursorEngine, TqmBaseTokenFilterCursorEngine::StaticClass(),
                 TqmTokenFilterCursorEngineClassInfo, nullptr)
QM_FACTORY_CLASS_INFO(TqmWideCharSeparatorTokenFilterCursorEngine, TqmBaseSeparatorTokenFilterCursorEngine,
                      TqmTokenFilterCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCategorySeparatorTokenFilterCursorEngine, TqmBaseSeparatorTokenFilterCursorEngine,
                      TqmTokenFilterCursorEngineClassInfo)
QM_CLASS_INFO_AS(TqmTransformerTokenFilterCursorEngine, TqmBaseTokenFilterCursorEngine::StaticClass(),
                 TqmTokenFilterCursorEngineClassInfo, nullptr)
QM_CLASS_INFO_AS(TqmBaseLocaleMappingTokenFilterCursorEngine,
                 TqmTransformerTokenFilterCursorEngine::StaticClass(), TqmTokenFilterCursorEngineClassInfo,
                 nullptr)
QM_FACTORY_CLASS_INFO(TqmLowercaseLocaleMappingTokenFilterCursorEngine,
                      TqmBaseLocaleMappingTokenFilterCursorEngine, TqmTokenFilterCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmUppercaseLocaleMappingTokenFilterCursorEngine,
                      TqmBaseLocaleMappingTokenFilterCursorEngine, TqmTokenFilterCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCustomLocaleMappingTokenFilterCursorEngine,
                      TqmBaseLocaleMappingTokenFilterCursorEngine, TqmTokenFilterCursorEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseFoldStringTokenFilterCursorEngine,
                 TqmTransformerTokenFilterCursorEngine::StaticClass(), TqmTokenFilterCursorEngineClassInfo,
                 nullptr)
QM_FACTORY_CLASS_INFO(TqmPreComposeFoldStringTokenFilterCursorEngine,
                      TqmBaseFoldStringTokenFilterCursorEngine, TqmTokenFilterCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmDecomposeFoldStringTokenFilterCursorEngine, TqmBaseFoldStringTokenFilterCursorEngine,
                      TqmTokenFilterCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCustomFoldStringTokenFilterCursorEngine, TqmBaseFoldStringTokenFilterCursorEngine,
                      TqmTokenFilterCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmStringReplaceTokenFilterCursorEngine, TqmBaseTokenFilterCursorEngine,
                      TqmTokenFilterCursorEngineClassInfo)

QM_CLASS_INFO_AS(TqmBaseTokenExtractorCursorEngine, TqmBaseTokenSourceCursorEngine::StaticClass(),
                 TqmTokenExtractorCursorEngineClassInfo, nullptr, &gTokenExtractorCursorEngines)
QM_FACTORY_CLASS_INFO(TqmTokenExtractorHubCursorEngine, TqmBaseTokenExtractorCursorEngine,
                      TqmTokenExtractorCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmFieldTokenExtractorCursorEngine, TqmBaseTokenExtractorCursorEngine,
                      TqmTokenExtractorCursorEngineClassInfo)

QM_CLASS_INFO_AS(TqmBaseTokenIndexCursorEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmTokenIndexCursorEngineClassInfo, nullptr, &gTokenIndexCursorEngines)
QM_FACTORY_CLASS_INFO(TqmTokenIndexHubCursorEngine, TqmBaseTokenIndexCursorEngine,
                      TqmTokenIndexCursorEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseProcessingTokenIndexCursorEngine, TqmBaseTokenIndexCursorEngine::StaticClass(),
                 TqmTokenIndexCursorEngineClassInfo, nullptr)
QM_FACTORY_CLASS_INFO(TqmBitArrayTokenIndexCursorEngine, TqmBaseProcessingTokenIndexCursorEngine,
                      TqmTokenIndexCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmMainIndexTokenIndexCursorEngine, TqmBaseProcessingTokenIndexCursorEngine,
                      TqmTokenIndexCursorEngineClassInfo)

// ---------------------------------------------------------------------------------------------------
// Tokens and containers

TqmTokenRef TqmToken::Make(TqmWideString aToken, int32_t aDistance, int16_t aField)
{
    // Tokens travel through the chain by reference. A step that changes text, distance or field
    // makes a new token here and leaves its input as it was, since that object may still be
    // referenced elsewhere.
    return TqmTokenRef(qmNew<TqmToken>(std::move(aToken), aDistance, aField));
}

// Drains the source completely, so the next reader has to reset it, as is done here. Asking for
// both kinds of list with red in field 0 and red and blue in field 1 gives the field lists {red}
// and {blue, red} and the combined list {blue, red}.
TqmUniqueTokenContainer::TqmUniqueTokenContainer(TqmBaseTokenSourceCursorEngine* aTokenSource,
                                                 TqmWideStringComparerRef aComparer,
                                                 TqmWideStringTransformerRef aTransformer, bool aCombined,
                                                 bool aPerField)
    : utcComparer(std::move(aComparer)), utcTransformer(std::move(aTransformer))
{
    try
    {
        if (aCombined) utcCombined = NewList();
        aTokenSource->Reset();
        while (TqmTokenRef token = aTokenSource->NextToken())
        {
            if (aPerField)
                AddPerField(token->GetField(), token->GetToken());
            else if (aCombined)
                utcCombined->Add(token->GetToken());
        }
        // Feeds the combined list from the field lists, which have already dropped repeats within
        // a field; the list itself takes care of repeats between fields. Slots of fields without
        // tokens are null.
        if (aCombined && aPerField)
            for (TqmWideStringList* list : utcPerField)
                if (list)
                    for (int32_t i = 0; i < list->Count(); ++i)
                        utcCombined->Add(list->wsGetString(i));
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the lists made so
        // far are freed here.
        qmFreeAllAndClear(utcPerField);
        qmFreeAndNil(utcCombined);
        throw;
    }
}

TqmUniqueTokenContainer::~TqmUniqueTokenContainer()
{
    qmFreeAllAndClear(utcPerField);
    qmFreeAndNil(utcCombined);
}

TqmWideStringList* TqmUniqueTokenContainer::NewList()
{
    auto* list = qmNew<TqmWideStringList>(utcComparer, utcTransformer);
    // Dropping duplicates means that a word occurring ten times leads to one key. The sort order
    // comes from the same comparer with which ApplyLists later walks two lists side by side, and
    // that merge depends on it.
    list->SetDuplicates(dupIgnore);
    list->SetSorted(true);
    return list;
}

void TqmUniqueTokenContainer::AddPerField(int16_t aField, const TqmWideString& aToken)
{
    // Fields are extractor positions; a token without one has nowhere to go.
    if (aField < 0) return;
    // Grows the vector up to the field and leaves the slots between as null. When field 3 is the
    // first to bring a token, the size becomes 4 and slots 0 to 2 stay null until their fields
    // bring one.
    if (utcPerField.size() <= size_t(aField)) utcPerField.resize(size_t(aField) + 1, nullptr);
    TqmWideStringList*& list = utcPerField[size_t(aField)];
    if (!list) list = NewList();
    list->Add(aToken);
}

// ---------------------------------------------------------------------------------------------------
// The cursor engine

TqmFulltextCursorEngine::TqmFulltextCursorEngine(TqmBaseFulltextTableEngine* aTableEngine,
                                                 TqmAbstractCursor* aCursor)
    : TqmBaseFulltextCursorEngine(aTableEngine, aCursor),
      ftceFulltextTableEngine(dynamic_cast<TqmFulltextTableEngine*>(aTableEngine)),
      ftceFulltextCursor(aCursor)
{
    // The dynamic cast in the initializer yields null for a table engine of another class; without
    // this check the first use in CreateFulltextIndices would go through a null pointer.
    if (!ftceFulltextTableEngine)
        throw EqmBaseFulltextCursorEngineException(qmInvalidDescriptorErrorCode,
                                                   u"%s needs a TqmFulltextTableEngine", {ClassName()});
    try
    {
        CreateFulltextIndices();
    }
    catch (...)
    {
        qmFreeAllAndClear(ftceFulltextIndices);
        throw;
    }
}

TqmFulltextCursorEngine::~TqmFulltextCursorEngine()
{
    FreeUpdateHelpers();
    qmFreeAllAndClear(ftceFulltextIndices);
}

void TqmFulltextCursorEngine::CreateFulltextIndices()
{
    for (TqmFulltextIndexTableEngine* index : ftceFulltextTableEngine->FulltextIndices())
        ftceFulltextIndices.push_back(TqmFulltextIndexCursorEngine::CreateFor(this, index));
}

uint32_t TqmFulltextCursorEngine::UpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                                              int64_t aOldRefNr, PqmByteArray aNewRecord, int64_t aNewRefNr)
{
    uint32_t result = 0;
    try
    {
        // Goes from the last index to the first: with three indexes the order is 2, 1, 0. The
        // first non-zero result ends the loop and is returned, so the remaining indexes are not
        // touched.
        for (size_t i = ftceFulltextIndices.size(); i-- > 0 && result == 0;)
            result =
                ftceFulltextIndices[i]->UpdateIndex(aTrans, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr);
    }
    catch (...)
    {
        // Update helpers belong to one UpdateIndex call. They are freed here and after the loop,
        // so that none from a failed update is found by the next one.
        FreeUpdateHelpers();
        throw;
    }
    FreeUpdateHelpers();
    return result;
}

TqmObject* TqmFulltextCursorEngine::ftceGetTempUpdateHelper(std::u16string_view aName)
{
    int index;
    // Answers null both before the first helper is stored and for an unknown name. The object
    // stays owned by the helper list, so a caller must neither free it nor keep it beyond the
    // running update.
    if (!ftceUpdateHelpers || !ftceUpdateHelpers->Find(aName, index)) return nullptr;
    return static_cast<TqmObject*>(ftceUpdateHelpers->Objects(index));
}

// Stores a helper under a name and takes ownership of it, freeing another object held there
// before. A null object just removes the entry.
void TqmFulltextCursorEngine::ftceSetTempUpdateHelper(const std::u16string& aName, TqmObject* aObject)
{
    int index;
    if (ftceUpdateHelpers && ftceUpdateHelpers->Find(aName, index))
    {
        auto* old = static_cast<TqmObject*>(ftceUpdateHelpers->Objects(index));
        // Setting the same object again must stop here, as the code below would free it and then
        // store the dangling pointer.
        if (old == aObject) return;
        ftceUpdateHelpers->Delete(index);
        qmFree(old);
    }
    if (!aObject) return;
    // Made on first use, so an update without helpers costs no list. An entry of the same name has
    // been deleted above, which keeps the add from meeting a duplicate.
    if (!ftceUpdateHelpers) ftceUpdateHelpers = new TStringList(dupError, true, false);
    ftceUpdateHelpers->AddObject(aName, aObject);
}

void TqmFulltextCursorEngine::FreeUpdateHelpers()
{
    if (!ftceUpdateHelpers) return;
    for (int i = ftceUpdateHelpers->Count() - 1; i >= 0; --i)
        qmFree(static_cast<TqmObject*>(ftceUpdateHelpers->Objects(i)));
    // The loop before has freed the helpers, and now the list goes. The member becomes null, so a
    // second call does nothing and the next helper starts a new list.
    delete std::exchange(ftceUpdateHelpers, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Full-text indexes

TqmFulltextIndexCursorEngine::TqmFulltextIndexCursorEngine(TqmFulltextCursorEngine* aParent,
                                                           TqmFulltextIndexTableEngine* aTableEngine)
    : ficeParentFulltextCursorEngine(aParent), ficeFulltextIndexTableEngine(aTableEngine)
{
    try
    {
        // Two chains of the same shape are needed, since a chain holds one record image and a read
        // position, and old and new tokens are gathered separately. The order of creation follows
        // the data flow: filters take their extractor hub as source, and the token index hub takes
        // both filter hubs.
        ficeTokenExtractorHubOld =
            TqmBaseTokenExtractorCursorEngine::CreateHub(this, aTableEngine->TokenExtractorHub());
        ficeTokenExtractorHubNew =
            TqmBaseTokenExtractorCursorEngine::CreateHub(this, aTableEngine->TokenExtractorHub());
        ficeTokenFilterHubOld = TqmBaseTokenFilterCursorEngine::CreateHub(
            this, aTableEngine->TokenFilterHub(), ficeTokenExtractorHubOld);
        ficeTokenFilterHubNew = TqmBaseTokenFilterCursorEngine::CreateHub(
            this, aTableEngine->TokenFilterHub(), ficeTokenExtractorHubNew);
        ficeTokenIndexHub = TqmBaseTokenIndexCursorEngine::CreateHub(
            this, aTableEngine->TokenIndexHub(), ficeTokenFilterHubOld, ficeTokenFilterHubNew);
    }
    catch (...)
    {
        FreeAll();
        throw;
    }
}

TqmFulltextIndexCursorEngine::~TqmFulltextIndexCursorEngine()
{
    FreeAll();
}

void TqmFulltextIndexCursorEngine::FreeAll()
{
    // Reverse order of creation, so that no engine is left pointing to a freed source. Serves the
    // destructor as well as a constructor that failed halfway.
    qmFreeAndNil(ficeTokenIndexHub);
    qmFreeAndNil(ficeTokenFilterHubNew);
    qmFreeAndNil(ficeTokenFilterHubOld);
    qmFreeAndNil(ficeTokenExtractorHubNew);
    qmFreeAndNil(ficeTokenExtractorHubOld);
}

TqmFulltextIndexCursorEngine*
TqmFulltextIndexCursorEngine::CreateFor(TqmFulltextCursorEngine* aParent,
                                        TqmFulltextIndexTableEngine* aTableEngine)
{
    return CursorEngineInfo<TqmFulltextIndexCursorEngineClassInfo, EqmFulltextIndexCursorEngineException>(
               StaticClass(), aTableEngine, u"FulltextIndex")
        .Create(aParent, aTableEngine);
}

uint32_t TqmFulltextIndexCursorEngine::UpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                                                   int64_t aOldRefNr, PqmByteArray aNewRecord,
                                                   int64_t aNewRefNr)
{
    // The extractors hold the images only while this runs.
    struct TqmImages
    {
        TqmFulltextIndexCursorEngine* Index;
        // Runs on an exception too, so no extractor keeps a pointer into a record buffer of the
        // caller. The guard stands before the first Initialize and thus covers both.
        ~TqmImages()
        {
            Index->ficeTokenExtractorHubOld->Initialize(nullptr, 0, true);
            Index->ficeTokenExtractorHubNew->Initialize(nullptr, 0, false);
        }
    } images{this};
    // The flag tells the two images apart for BLOB fields: the field extractors store it and pass
    // it to the cursor's BLOB calls. A null record makes its field extractors give no tokens, so a
    // missing image needs no separate path.
    ficeTokenExtractorHubOld->Initialize(aOldRecord, aOldRefNr, true);
    ficeTokenExtractorHubNew->Initialize(aNewRecord, aNewRefNr, false);
    return ficeTokenIndexHub->bticeUpdateIndex(aTrans, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr);
}

TqmBaseTokenExtractorCursorEngine*
TqmFulltextIndexCursorEngine::ficeGetTokenExtractorOld(int32_t aIndex) const
{
    return ficeTokenExtractorHubOld->tehceGetTokenExtractor(aIndex);
}

TqmBaseTokenExtractorCursorEngine*
TqmFulltextIndexCursorEngine::ficeGetTokenExtractorNew(int32_t aIndex) const
{
    return ficeTokenExtractorHubNew->tehceGetTokenExtractor(aIndex);
}

TqmBaseTokenFilterCursorEngine* TqmFulltextIndexCursorEngine::ficeGetTokenFilterOld(int32_t aIndex) const
{
    return ficeTokenFilterHubOld->tfhceGetTokenFilter(aIndex);
}

TqmBaseTokenFilterCursorEngine* TqmFulltextIndexCursorEngine::ficeGetTokenFilterNew(int32_t aIndex) const
{
    return ficeTokenFilterHubNew->tfhceGetTokenFilter(aIndex);
}

TqmBaseTokenIndexCursorEngine* TqmFulltextIndexCursorEngine::ficeGetTokenIndex(int32_t aIndex) const
{
    return ficeTokenIndexHub->tihceGetTokenIndex(aIndex);
}

// ---------------------------------------------------------------------------------------------------
// Filters

TqmBaseTokenFilterCursorEngine::TqmBaseTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                                               TqmTokenFilterHubCursorEngine* aHub,
                                                               TqmBaseTokenFilterTableEngine* aTableEngine,
                                                               TqmBaseTokenSourceCursorEngine* aSource)
    : TqmBaseTokenSourceCursorEngine(aIndex), btfceParentTokenFilterHubCursorEngine(aHub),
      btfceTokenFilterTableEngine(aTableEngine), btfceTokenSource(aSource)
{
}

TqmTokenFilterHubCursorEngine*
TqmBaseTokenFilterCursorEngine::CreateHub(TqmFulltextIndexCursorEngine* aIndex,
                                          TqmTokenFilterHubTableEngine* aTableEngine,
                                          TqmBaseTokenSourceCursorEngine* aSource)
{
    return AsHub<TqmTokenFilterHubCursorEngine>(
        CursorEngineInfo<TqmTokenFilterCursorEngineClassInfo, EqmBaseTokenSourceCursorEngineException>(
            StaticClass(), aTableEngine, u"TokenFilter")
            .Create(aIndex, nullptr, aTableEngine, aSource));
}

TqmBaseTokenFilterCursorEngine*
TqmBaseTokenFilterCursorEngine::CreateFor(TqmTokenFilterHubCursorEngine* aParent,
                                          TqmBaseTokenFilterTableEngine* aTableEngine,
                                          TqmBaseTokenSourceCursorEngine* aSource)
{
    return CursorEngineInfo<TqmTokenFilterCursorEngineClassInfo, EqmBaseTokenSourceCursorEngineException>(
               StaticClass(), aTableEngine, u"TokenFilter")
        .Create(aParent->ParentFulltextIndexCursorEngine(), aParent, aTableEngine, aSource);
}

void TqmBaseTokenFilterCursorEngine::Reset()
{
    // Passes the reset on to the source. A filter that keeps state of its own must clear it as
    // well, as the separator filters do.
    btfceTokenSource->Reset();
}

TqmTokenFilterHubCursorEngine::TqmTokenFilterHubCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                                             TqmTokenFilterHubCursorEngine* aHub,
                                                             TqmBaseTokenFilterTableEngine* aTableEngine,
                                                             TqmBaseTokenSourceCursorEngine* aSource)
    : TqmBaseTokenFilterCursorEngine(aIndex, aHub, aTableEngine, aSource),
      tfhceTokenFilterHubTableEngine(static_cast<TqmTokenFilterHubTableEngine*>(aTableEngine)),
      tfhceTokenSource(aSource)
{
    try
    {
        CreateTokenFilters();
    }
    catch (...)
    {
        qmFreeAllAndClear(tfhceTokenFilters);
        throw;
    }
}

TqmTokenFilterHubCursorEngine::~TqmTokenFilterHubCursorEngine()
{
    qmFreeAllAndClear(tfhceTokenFilters);
}

void TqmTokenFilterHubCursorEngine::CreateTokenFilters()
{
    // Strings the filters together: each reads from the one before, and tfhceTokenSource moves on
    // to the newest. With filters A and B the tokens run from the source through A and then B, and
    // the hub reads from B. Without filters the source itself stays in place and the hub passes
    // tokens through unchanged.
    for (int32_t i = 0; i < tfhceTokenFilterHubTableEngine->TokenFilterCount(); ++i)
    {
        tfhceTokenFilters.push_back(
            CreateFor(this, tfhceTokenFilterHubTableEngine->tfhteGetTokenFilter(i), tfhceTokenSource));
        tfhceTokenSource = tfhceTokenFilters.back();
    }
}

void TqmTokenFilterHubCursorEngine::Reset()
{
    // Starts at the last filter, not at btfceTokenSource, which still points to the source before
    // the first filter; resetting that one would leave the state of separator filters in the chain
    // standing.
    tfhceTokenSource->Reset();
}

TqmTokenRef TqmTokenFilterHubCursorEngine::NextToken()
{
    return tfhceTokenSource->NextToken();
}

TqmBaseTokenFilterCursorEngine* TqmTokenFilterHubCursorEngine::tfhceGetTokenFilter(int32_t aIndex)
{
    return HubItem(static_cast<TqmBaseTokenFilterCursorEngine*>(this), tfhceTokenFilters, aIndex);
}

TqmBaseSeparatorTokenFilterCursorEngine::TqmBaseSeparatorTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource)
    : TqmBaseTokenFilterCursorEngine(aIndex, aHub, aTableEngine, aSource),
      bstfceSeparatorDistance(
          static_cast<TqmBaseSeparatorTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
              ->SeparatorDistance())
{
}

void TqmBaseSeparatorTokenFilterCursorEngine::Reset()
{
    // Drops a token that was read halfway. Otherwise the rest of the previous record's text would
    // come out as the first words of the next pass.
    bstfceInputToken = nullptr;
    bstfceInputPos = 0;
    TqmBaseTokenFilterCursorEngine::Reset();
}

// Splits the source's tokens into words, one word per call, and remembers the place in between.
// Take a token of ab, two separators and cd, with distance 1 and a separator distance of 5: the
// first call gives ab with distance 1, the second skips both separators and gives cd with distance
// 5. Words keep the field of their token.
TqmTokenRef TqmBaseSeparatorTokenFilterCursorEngine::NextToken()
{
    for (;;)
    {
        if (!bstfceInputToken)
        {
            bstfceInputToken = btfceTokenSource->NextToken();
            if (!bstfceInputToken) return nullptr;
            bstfceInputPos = 0;
            bstfceNextDistance = bstfceInputToken->GetDistance();
        }
        const TqmWideString& text = bstfceInputToken->GetToken();
        if (text.empty()) return std::exchange(bstfceInputToken, nullptr);
        size_t pos = bstfceInputPos;
        const size_t skipped = pos;
        while (pos < text.size() && IsSeparator(text[pos]))
            ++pos;
        // A run of separators counts once, however long it is. The larger distance wins, so a
        // token arriving with distance 7 keeps it even when separators with distance 5 stand
        // before its first word.
        if (pos > skipped) bstfceNextDistance = std::max(bstfceNextDistance, bstfceSeparatorDistance);
        const size_t wordStart = pos;
        while (pos < text.size() && !IsSeparator(text[pos]))
            ++pos;
        // A token without any separator goes on as it is.
        if (wordStart == 0 && pos == text.size()) return std::exchange(bstfceInputToken, nullptr);
        TqmTokenRef word;
        if (pos > wordStart)
            word = TqmToken::Make(TqmWideString(text.begin() + long(wordStart), text.begin() + long(pos)),
                                  bstfceNextDistance, bstfceInputToken->GetField());
        bstfceInputPos = pos;
        // At the end of the text the token is let go; if it ended in separators there is no word,
        // and the loop fetches the next token. Otherwise the following word starts from distance
        // 1, which the separators before it may raise on the next round.
        if (pos >= text.size())
            bstfceInputToken = nullptr;
        else
            bstfceNextDistance = 1;
        if (word) return word;
    }
}

TqmWideCharSeparatorTokenFilterCursorEngine::TqmWideCharSeparatorTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource)
    : TqmBaseSeparatorTokenFilterCursorEngine(aIndex, aHub, aTableEngine, aSource),
      wcstfceSeparatorChar(
          static_cast<TqmWideCharSeparatorTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
              ->SeparatorChar())
{
}

TqmCategorySeparatorTokenFilterCursorEngine::TqmCategorySeparatorTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource)
    : TqmBaseSeparatorTokenFilterCursorEngine(aIndex, aHub, aTableEngine, aSource),
      cstfceSeparatorCategories(
          static_cast<TqmCategorySeparatorTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
              ->SeparatorCategories())
{
}

bool TqmCategorySeparatorTokenFilterCursorEngine::IsSeparator(char16_t aChar)
{
    return qmCharInCategories(aChar, cstfceSeparatorCategories);
}

TqmTransformerTokenFilterCursorEngine::TqmTransformerTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource,
    TqmWideStringTransformerRef aTransformer)
    : TqmBaseTokenFilterCursorEngine(aIndex, aHub, aTableEngine, aSource),
      ttfceTransformer(std::move(aTransformer))
{
}

TqmTokenRef TqmTransformerTokenFilterCursorEngine::NextToken()
{
    TqmTokenRef token = btfceTokenSource->NextToken();
    // An ended source and a missing transformer both pass the source's answer on. Otherwise the
    // text alone changes; distance and field are carried over to the new token.
    if (!token || !ttfceTransformer) return token;
    TqmWideString transformed;
    ttfceTransformer->Transform(token->GetToken(), transformed);
    return TqmToken::Make(std::move(transformed), token->GetDistance(), token->GetField());
}

namespace
{

uint32_t UsedLocale(TqmBaseTokenFilterTableEngine* aTableEngine)
{
    TqmLocaleDescriptor* locale = aTableEngine->TokenFilterDescriptor()->UsedLocaleDescriptor();
    return locale ? locale->Locale() : 0;
}

} // namespace

// Reads the locale and flags through the aTableEngine parameter, because the transformer is an
// argument of the base constructor and no member is set at that point. The flags of the descriptor
// decide which mapping is done.
TqmBaseLocaleMappingTokenFilterCursorEngine::TqmBaseLocaleMappingTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource)
    : TqmTransformerTokenFilterCursorEngine(
          aIndex, aHub, aTableEngine, aSource,
          TqmWideStringTransformerRef(qmNew<TqmWideStringLocaleMappingTransformer>(
              UsedLocale(aTableEngine),
              static_cast<TqmBaseLocaleMappingTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
                  ->Flags())))
{
}

TqmBaseFoldStringTokenFilterCursorEngine::TqmBaseFoldStringTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource)
    : TqmTransformerTokenFilterCursorEngine(
          aIndex, aHub, aTableEngine, aSource,
          TqmWideStringTransformerRef(qmNew<TqmWideStringFoldStringTransformer>(
              static_cast<TqmBaseFoldStringTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
                  ->Flags())))
{
}

TqmStringReplaceTokenFilterCursorEngine::TqmStringReplaceTokenFilterCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
    TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource)
    : TqmBaseTokenFilterCursorEngine(aIndex, aHub, aTableEngine, aSource),
      srtfceItems(
          static_cast<TqmStringReplaceTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())->Items())
{
}

namespace
{

char16_t AsciiUpper(char16_t aChar)
{
    // Maps a to z by subtracting 32, so 97 becomes 65; other characters, accented letters among
    // them, come back unchanged.
    return aChar >= u'a' && aChar <= u'z' ? char16_t(aChar - 32) : aChar;
}

bool SameAscii(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// Every occurrence (or the first) of aOld in aText replaced by aNew; with aIgnoreCase both are
// compared in their upper-case mapping, which keeps each character's length.
std::u16string ReplaceOccurrences(const std::u16string& aText, const std::u16string& aOld,
                                  const std::u16string& aNew, bool aAll, bool aIgnoreCase)
{
    // An empty pattern is found at every position without moving on, so the loop below would not
    // end.
    if (aOld.empty()) return aText;
    const std::u16string search = aIgnoreCase ? CharUpper(aText) : aText;
    const std::u16string pattern = aIgnoreCase ? CharUpper(aOld) : aOld;
    // Positions found in search are used to cut aText. That works only while both have the same
    // length; otherwise the text is returned unchanged.
    if (search.size() != aText.size()) return aText;
    std::u16string result;
    size_t from = 0;
    // Replacing bc by x in abcabc: the first hit at 1 adds a and x and moves on to 3, the second
    // at 4 adds a and x again, giving axax; with aAll false the result is axabc. The search goes
    // on behind the match in the original text, so inserted text is not searched again.
    for (size_t at = search.find(pattern); at != std::u16string::npos; at = search.find(pattern, from))
    {
        result.append(aText, from, at - from).append(aNew);
        from = at + pattern.size();
        if (!aAll) break;
    }
    return result.append(aText, from, std::u16string::npos);
}

} // namespace

std::u16string
TqmStringReplaceTokenFilterCursorEngine::Replace(const TqmStringReplaceTokenFilterItems& aItems,
                                                 std::u16string aText)
{
    // The items work one after the other on the result so far, so their order matters: a to b
    // followed by b to c turns a into c.
    for (const TqmStringReplaceTokenFilterItem& item : aItems)
        switch (item.srtfiReplaceKind)
        {
        case srkWhole:
            // Replaces the text only when it equals the pattern as a whole. Ignoring case covers a
            // to z here, whereas the two kinds below compare through CharUpper.
            if (item.srtfiIgnoreCase ? SameAscii(aText, item.srtfiOldPattern) : aText == item.srtfiOldPattern)
                aText = item.srtfiNewPattern;
            break;
        case srkOne:
        case srkAll:
            aText = ReplaceOccurrences(aText, item.srtfiOldPattern, item.srtfiNewPattern,
                                       item.srtfiReplaceKind == srkAll, item.srtfiIgnoreCase);
            break;
        }
    return aText;
}

TqmTokenRef TqmStringReplaceTokenFilterCursorEngine::NextToken()
{
    TqmTokenRef token = btfceTokenSource->NextToken();
    if (!token || srtfceItems.empty()) return token;
    const TqmWideString& text = token->GetToken();
    const std::u16string replaced = Replace(srtfceItems, std::u16string(text.begin(), text.end()));
    if (std::u16string_view(replaced) == std::u16string_view(text.data(), text.size())) return token;
    return TqmToken::Make(Wide(replaced), token->GetDistance(), token->GetField());
}

// ---------------------------------------------------------------------------------------------------
// Extractors

TqmBaseTokenExtractorCursorEngine::TqmBaseTokenExtractorCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenExtractorHubCursorEngine* aHub,
    TqmBaseTokenExtractorTableEngine* aTableEngine)
    : TqmBaseTokenSourceCursorEngine(aIndex), bteceParentTokenExtractorHubCursorEngine(aHub),
      bteceTokenExtractorTableEngine(aTableEngine)
{
    // An extractor may have filters of its own, which work on its raw tokens. They cannot use the
    // extractor itself as their source, since its Reset and NextToken lead into the filter hub and
    // would call each other without end; the redirector goes to the internal methods instead.
    if (!aTableEngine->TokenFilterHub()) return;
    bteceTokenFilterHubSource = qmNew<TqmTokenExtractorSourceRedirectorCursorEngine>(this);
    try
    {
        // Only links are set up here; no token is pulled, which matters because the derived
        // extractor does not exist yet while this base constructor runs.
        bteceTokenFilterHub = TqmBaseTokenFilterCursorEngine::CreateHub(
            aIndex, aTableEngine->TokenFilterHub(), bteceTokenFilterHubSource);
    }
    catch (...)
    {
        qmFreeAndNil(bteceTokenFilterHubSource);
        throw;
    }
}

TqmBaseTokenExtractorCursorEngine::~TqmBaseTokenExtractorCursorEngine()
{
    qmFreeAndNil(bteceTokenFilterHub);
    qmFreeAndNil(bteceTokenFilterHubSource);
}

TqmTokenExtractorHubCursorEngine*
TqmBaseTokenExtractorCursorEngine::CreateHub(TqmFulltextIndexCursorEngine* aIndex,
                                             TqmTokenExtractorHubTableEngine* aTableEngine)
{
    return AsHub<TqmTokenExtractorHubCursorEngine>(
        CursorEngineInfo<TqmTokenExtractorCursorEngineClassInfo, EqmBaseTokenSourceCursorEngineException>(
            StaticClass(), aTableEngine, u"TokenExtractor")
            .Create(aIndex, nullptr, aTableEngine));
}

TqmBaseTokenExtractorCursorEngine*
TqmBaseTokenExtractorCursorEngine::CreateFor(TqmTokenExtractorHubCursorEngine* aParent,
                                             TqmBaseTokenExtractorTableEngine* aTableEngine)
{
    return CursorEngineInfo<TqmTokenExtractorCursorEngineClassInfo, EqmBaseTokenSourceCursorEngineException>(
               StaticClass(), aTableEngine, u"TokenExtractor")
        .Create(aParent->ParentFulltextIndexCursorEngine(), aParent, aTableEngine);
}

void TqmBaseTokenExtractorCursorEngine::Reset()
{
    // With filters the reset runs through the hub and its filters to the redirector and reaches
    // ResetInternal from there; without them it gets there directly. NextToken takes the same two
    // ways.
    bteceTokenFilterHub ? bteceTokenFilterHub->Reset() : ResetInternal();
}

TqmTokenRef TqmBaseTokenExtractorCursorEngine::NextToken()
{
    return bteceTokenFilterHub ? bteceTokenFilterHub->NextToken() : NextTokenInternal();
}

void TqmBaseTokenExtractorCursorEngine::Initialize(PqmByteArray, int64_t, bool) {}

TqmTokenExtractorSourceRedirectorCursorEngine::TqmTokenExtractorSourceRedirectorCursorEngine(
    TqmBaseTokenExtractorCursorEngine* aParent)
    : TqmBaseTokenSourceCursorEngine(aParent->ParentFulltextIndexCursorEngine()), tesrceParent(aParent)
{
}

void TqmTokenExtractorSourceRedirectorCursorEngine::Reset()
{
    tesrceParent->ResetInternal();
}

TqmTokenRef TqmTokenExtractorSourceRedirectorCursorEngine::NextToken()
{
    return tesrceParent->NextTokenInternal();
}

TqmTokenExtractorHubCursorEngine::TqmTokenExtractorHubCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenExtractorHubCursorEngine* aHub,
    TqmBaseTokenExtractorTableEngine* aTableEngine)
    : TqmBaseTokenExtractorCursorEngine(aIndex, aHub, aTableEngine),
      tehceTokenExtractorHubTableEngine(static_cast<TqmTokenExtractorHubTableEngine*>(aTableEngine))
{
    try
    {
        CreateTokenExtractors();
    }
    catch (...)
    {
        qmFreeAllAndClear(tehceTokenExtractors);
        throw;
    }
}

TqmTokenExtractorHubCursorEngine::~TqmTokenExtractorHubCursorEngine()
{
    qmFreeAllAndClear(tehceTokenExtractors);
}

void TqmTokenExtractorHubCursorEngine::CreateTokenExtractors()
{
    // The position in this list later becomes the field number of the extractor's tokens, and with
    // it part of the per-field keys. It follows the order of the table engine's extractors.
    for (int32_t i = 0; i < tehceTokenExtractorHubTableEngine->TokenExtractorCount(); ++i)
        tehceTokenExtractors.push_back(
            CreateFor(this, tehceTokenExtractorHubTableEngine->tehteGetTokenExtractor(i)));
}

void TqmTokenExtractorHubCursorEngine::Initialize(PqmByteArray aRecord, int64_t aRefNr, bool aReadOrg)
{
    for (TqmBaseTokenExtractorCursorEngine* extractor : tehceTokenExtractors)
        extractor->Initialize(aRecord, aRefNr, aReadOrg);
}

void TqmTokenExtractorHubCursorEngine::ResetInternal()
{
    // Resets the extractors through Reset, not ResetInternal, so that filters of their own start
    // afresh too.
    for (TqmBaseTokenExtractorCursorEngine* extractor : tehceTokenExtractors)
        extractor->Reset();
    tehceCurrentExtractor = 0;
}

TqmTokenRef TqmTokenExtractorHubCursorEngine::NextTokenInternal()
{
    // Reads the extractors one after the other and stays at one until it has no more tokens, so
    // the tokens of extractor 0 come first, then those of extractor 1.
    for (; size_t(tehceCurrentExtractor) < tehceTokenExtractors.size(); ++tehceCurrentExtractor)
        if (TqmTokenRef token = tehceTokenExtractors[size_t(tehceCurrentExtractor)]->NextToken())
        {
            // The field of a token is the extractor's position here, not a field number of the
            // table. A token that carries another value is copied with the right one, as
            // AddPerField files tokens by it.
            if (token->GetField() == tehceCurrentExtractor) return token;
            return TqmToken::Make(token->GetToken(), token->GetDistance(), int16_t(tehceCurrentExtractor));
        }
    return nullptr;
}

TqmBaseTokenExtractorCursorEngine* TqmTokenExtractorHubCursorEngine::tehceGetTokenExtractor(int32_t aIndex)
{
    return HubItem(static_cast<TqmBaseTokenExtractorCursorEngine*>(this), tehceTokenExtractors, aIndex);
}

TqmFieldTokenExtractorCursorEngine::TqmFieldTokenExtractorCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenExtractorHubCursorEngine* aHub,
    TqmBaseTokenExtractorTableEngine* aTableEngine)
    : TqmBaseTokenExtractorCursorEngine(aIndex, aHub, aTableEngine),
      fteceFieldTokenExtractorTableEngine(static_cast<TqmFieldTokenExtractorTableEngine*>(aTableEngine))
{
    TqmFieldTokenExtractorDescriptor* descriptor =
        fteceFieldTokenExtractorTableEngine->FieldTokenExtractorDescriptor();
    fteceField = descriptor->Field();
    fteceFieldsDescriptor = qmRelatedFieldsDescriptor(*descriptor);
    // The conversion is chosen once, by field type, as a pointer to a member function. Without a
    // field, or with a type not listed below, no conversion is chosen and NextTokenInternal gives
    // no tokens.
    if (!fteceField) return;
    fteceCodepage = fteceField->UsedStorageCodePage();
    switch (fteceField->FieldType())
    {
    case qmtBlobMemo:
        fteceFieldToToken = &TqmFieldTokenExtractorCursorEngine::fteceBlobMemoConvert;
        break;
    case qmtShortString:
        fteceFieldToToken = &TqmFieldTokenExtractorCursorEngine::fteceShortStringConvert;
        break;
    case qmtNullString:
        fteceFieldToToken = &TqmFieldTokenExtractorCursorEngine::fteceNullStringConvert;
        break;
    case qmtWideString:
        fteceFieldToToken = &TqmFieldTokenExtractorCursorEngine::fteceWideStringConvert;
        break;
    case qmtBlobWideMemo:
        fteceFieldToToken = &TqmFieldTokenExtractorCursorEngine::fteceBlobWideMemoConvert;
        break;
    default:
        break;
    }
}

void TqmFieldTokenExtractorCursorEngine::Initialize(PqmByteArray aRecord, int64_t, bool aReadOrg)
{
    // Keeps the pointer and does not copy the record, so the buffer must outlive the reading of
    // the tokens; UpdateIndex clears it at its end. The used mark is not touched here, which
    // leaves starting afresh to Reset.
    fteceRecord = aRecord;
    fteceReadOrg = aReadOrg;
}

TqmTokenRef TqmFieldTokenExtractorCursorEngine::NextTokenInternal()
{
    // The whole field is a single token, so a pass gives at most one; splitting it into words is
    // left to filters. NULL and empty fields give none.
    if (fteceUsed || !fteceFieldToToken || !fteceRecord) return nullptr;
    fteceUsed = true;
    TqmWideString token;
    if (!(this->*fteceFieldToToken)(token) || token.empty()) return nullptr;
    return TqmToken::Make(std::move(token), fteceDistance, fteceFieldNumber);
}

const uint8_t* TqmFieldTokenExtractorCursorEngine::FieldBytes() const
{
    return static_cast<const uint8_t*>(
        fteceFieldsDescriptor->GetRecordFieldForFilter(fteceField->Number(), fteceRecord));
}

void TqmFieldTokenExtractorCursorEngine::Widen(const char* aBytes, size_t aCount, const char16_t* aAction,
                                               TqmWideString& aToken)
{
    if (aCount == 0) return;
    if (fteceCodepage == 0)
    {
        aToken.resize(aCount);
        qmBytesToWideChars(reinterpret_cast<const uint8_t*>(aBytes), aToken.data(), int(aCount));
        return;
    }
    // One unit per byte at most.
    aToken.resize(aCount);
    const int converted =
        qmCodePageConverter().ToWide(fteceCodepage, aBytes, int(aCount), aToken.data(), int(aCount));
    // No character from a non-empty input counts as a failure. errno is set so that the raised
    // error has a cause to report. The raise must leave the method: a negative count converted to
    // size_t in the resize below would ask for an enormous string.
    if (converted <= 0)
    {
        aToken.clear();
        errno = EINVAL;
        qmRaiseLastOSError(aAction, 0);
    }
    aToken.resize(size_t(converted));
}

bool TqmFieldTokenExtractorCursorEngine::fteceShortStringConvert(TqmWideString& aToken)
{
    const uint8_t* bytes = FieldBytes();
    if (!bytes) return false;
    // Byte 0 holds the length and the text starts at byte 1. The length is limited to what the
    // field can hold, so a length byte of 200 in a field of 21 bytes reads 20 bytes and stays
    // within the field. A field length of 0 gives 0.
    const size_t length = std::min<size_t>(bytes[0], size_t(std::max(fteceField->Length() - 1, 0)));
    Widen(reinterpret_cast<const char*>(bytes + 1), length,
          u"TqmFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar", aToken);
    return true;
}

bool TqmFieldTokenExtractorCursorEngine::fteceNullStringConvert(TqmWideString& aToken)
{
    const auto* bytes = reinterpret_cast<const char*>(FieldBytes());
    if (!bytes) return false;
    // A full field may have no terminating zero, so the search stops at the field length.
    const size_t length = strnlen(bytes, size_t(fteceField->Length()));
    Widen(bytes, length, u"TqmFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar",
          aToken);
    return true;
}

bool TqmFieldTokenExtractorCursorEngine::fteceWideStringConvert(TqmWideString& aToken)
{
    const uint8_t* bytes = FieldBytes();
    if (!bytes) return false;
    // Length counts bytes and a character takes two, so 40 bytes hold at most 20 characters. The
    // full capacity is copied and the string is then cut at the first zero; without one it keeps
    // its size.
    const size_t capacity = size_t(fteceField->Length()) / 2;
    aToken.resize(capacity);
    std::memcpy(aToken.data(), bytes, capacity * 2);
    aToken.resize(size_t(std::find(aToken.begin(), aToken.end(), u'\0') - aToken.begin()));
    return true;
}

bool TqmFieldTokenExtractorCursorEngine::ReadBlob(std::vector<uint8_t>& aBytes)
{
    const uint8_t* field = FieldBytes();
    auto* cursor = dynamic_cast<TqmSqlAbstractCursor*>(
        btsceParentFulltextIndexCursorEngine->ParentFulltextCursorEngine()->FulltextCursor());
    // BLOB text is read through a TqmSqlAbstractCursor; with another cursor class, or a NULL
    // field, the field gives no token.
    if (!field || !cursor) return false;
    int64_t blob;
    std::memcpy(&blob, field, sizeof blob);
    // The record holds the BLOB's number, not its content; 0 means that there is no BLOB.
    if (blob == 0) return false;
    // Holds the thread's deadline still during both BLOB calls and releases it on whichever way
    // the method is left.
    TqmFrozenTimeout frozen;
    uint32_t length = 0;
    // The length serves just to leave early when there is nothing to read. The read asks for the
    // whole BLOB and the size is taken from the stream, so the two calls need not agree.
    if (cursor->sbcBlobGetLength(fteceField->Number(), blob, length, fteceReadOrg) != 0 || length == 0)
        return false;
    TqmMemoryStream stream;
    if (cursor->sbcBlobRead(fteceField->Number(), blob, 0, qmWholeBlob, stream, fteceReadOrg) != 0)
        return false;
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    aBytes.assign(data, data + stream.Size());
    return !aBytes.empty();
}

bool TqmFieldTokenExtractorCursorEngine::fteceBlobMemoConvert(TqmWideString& aToken)
{
    std::vector<uint8_t> bytes;
    if (!ReadBlob(bytes)) return false;
    if (fteceCodepage == 0)
    {
        aToken.resize(bytes.size());
        qmBytesToWideChars(bytes.data(), aToken.data(), int(bytes.size()));
    }
    else
        qmStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                             fteceCodepage, aToken);
    return true;
}

bool TqmFieldTokenExtractorCursorEngine::fteceBlobWideMemoConvert(TqmWideString& aToken)
{
    std::vector<uint8_t> bytes;
    if (!ReadBlob(bytes)) return false;
    // Two bytes make a character; the division drops an odd last byte, so 7 bytes give 3
    // characters and the copy takes 6 bytes.
    aToken.resize(bytes.size() / 2);
    std::memcpy(aToken.data(), bytes.data(), aToken.size() * 2);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Token indexes

TqmBaseTokenIndexCursorEngine::TqmBaseTokenIndexCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                                             TqmTokenIndexHubCursorEngine* aHub,
                                                             TqmBaseTokenIndexTableEngine* aTableEngine,
                                                             TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                             TqmBaseTokenSourceCursorEngine* aTokenSourceNew)
    : bticeParentFulltextIndexCursorEngine(aIndex), bticeParentTokenIndexHubCursorEngine(aHub),
      bticeTokenIndexTableEngine(aTableEngine), bticeTokenSourceOld(aTokenSourceOld),
      bticeTokenSourceNew(aTokenSourceNew)
{
    TqmTokenFilterHubTableEngine* filters = aTableEngine->TokenFilterHub();
    if (!filters) return;
    try
    {
        bticeTokenFilterHubOld = TqmBaseTokenFilterCursorEngine::CreateHub(aIndex, filters, aTokenSourceOld);
        bticeTokenFilterHubNew = TqmBaseTokenFilterCursorEngine::CreateHub(aIndex, filters, aTokenSourceNew);
    }
    catch (...)
    {
        // Just the first hub can exist here, because making the second is the last step that can
        // throw.
        qmFreeAndNil(bticeTokenFilterHubOld);
        throw;
    }
    // From here on the index reads through its own filters, which work behind those of the sources
    // passed in.
    bticeTokenSourceOld = bticeTokenFilterHubOld;
    bticeTokenSourceNew = bticeTokenFilterHubNew;
}

TqmBaseTokenIndexCursorEngine::~TqmBaseTokenIndexCursorEngine()
{
    qmFreeAndNil(bticeTokenFilterHubNew);
    qmFreeAndNil(bticeTokenFilterHubOld);
}

TqmTokenIndexHubCursorEngine* TqmBaseTokenIndexCursorEngine::CreateHub(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenIndexHubTableEngine* aTableEngine,
    TqmBaseTokenSourceCursorEngine* aTokenSourceOld, TqmBaseTokenSourceCursorEngine* aTokenSourceNew)
{
    return AsHub<TqmTokenIndexHubCursorEngine>(
        CursorEngineInfo<TqmTokenIndexCursorEngineClassInfo, EqmBaseTokenIndexCursorEngineException>(
            StaticClass(), aTableEngine, u"TokenIndex")
            .Create(aIndex, nullptr, aTableEngine, aTokenSourceOld, aTokenSourceNew));
}

TqmBaseTokenIndexCursorEngine* TqmBaseTokenIndexCursorEngine::CreateFor(
    TqmTokenIndexHubCursorEngine* aParent, TqmBaseTokenIndexTableEngine* aTableEngine,
    TqmBaseTokenSourceCursorEngine* aTokenSourceOld, TqmBaseTokenSourceCursorEngine* aTokenSourceNew)
{
    return CursorEngineInfo<TqmTokenIndexCursorEngineClassInfo, EqmBaseTokenIndexCursorEngineException>(
               StaticClass(), aTableEngine, u"TokenIndex")
        .Create(aParent->bticeParentFulltextIndexCursorEngine, aParent, aTableEngine, aTokenSourceOld,
                aTokenSourceNew);
}

uint32_t TqmBaseTokenIndexCursorEngine::bticeUpdateIndex(TqmBaseTransaction*, PqmByteArray, int64_t,
                                                         PqmByteArray, int64_t)
{
    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                          u"bticeUpdateIndex is not supported by %s", {ClassName()});
}

TqmTokenIndexHubCursorEngine::TqmTokenIndexHubCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                                           TqmTokenIndexHubCursorEngine* aHub,
                                                           TqmBaseTokenIndexTableEngine* aTableEngine,
                                                           TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                           TqmBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TqmBaseTokenIndexCursorEngine(aIndex, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      tihceTokenIndexHubTableEngine(static_cast<TqmTokenIndexHubTableEngine*>(aTableEngine))
{
    try
    {
        CreateTokenIndexes();
    }
    catch (...)
    {
        qmFreeAllAndClear(tihceTokenIndexs);
        throw;
    }
}

TqmTokenIndexHubCursorEngine::~TqmTokenIndexHubCursorEngine()
{
    qmFreeAllAndClear(tihceTokenIndexs);
}

void TqmTokenIndexHubCursorEngine::CreateTokenIndexes()
{
    // The children get the sources after the base constructor may have put the hub's filters in
    // front, so a token passes the hub's filters first and then those of the child.
    for (int32_t i = 0; i < tihceTokenIndexHubTableEngine->TokenIndexCount(); ++i)
        tihceTokenIndexs.push_back(CreateFor(this, tihceTokenIndexHubTableEngine->tihteGetTokenIndex(i),
                                             bticeTokenSourceOld, bticeTokenSourceNew));
}

uint32_t TqmTokenIndexHubCursorEngine::bticeUpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                                                        int64_t aOldRefNr, PqmByteArray aNewRecord,
                                                        int64_t aNewRefNr)
{
    // The children share the same two chains. That works because they run one after the other and
    // the token container resets its source before reading. The first non-zero result ends the
    // update.
    for (TqmBaseTokenIndexCursorEngine* index : tihceTokenIndexs)
        if (uint32_t result = index->bticeUpdateIndex(aTrans, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr))
            return result;
    return 0;
}

TqmBaseTokenIndexCursorEngine* TqmTokenIndexHubCursorEngine::tihceGetTokenIndex(int32_t aIndex)
{
    return HubItem(static_cast<TqmBaseTokenIndexCursorEngine*>(this), tihceTokenIndexs, aIndex);
}

// ---------------------------------------------------------------------------------------------------
// Processing token indexes

void TqmBaseProcessingTokenIndexCursorEngine::SetUpProcessing()
{
    // Called at the end of the derived constructors, not from this base: GetMaxTokenSize and
    // GetCompareFlags are answered by the derived classes from key and table engines that must be
    // set first.
    TqmLocaleDescriptor* locale = bticeTokenIndexTableEngine->TokenIndexDescriptor()->UsedLocaleDescriptor();
    // Tokens are cut to what a key can hold before they are told apart in the lists. Two words
    // that differ only behind that limit thus become one entry; as two entries they would build
    // the same key twice.
    auto truncate = TqmWideStringTransformerRef(qmNew<TqmWideStringTruncateTransformer>(GetMaxTokenSize()));
    // Locale 0 orders keys by their bytes, so the tokens are told apart the same way.
    if (locale && locale->Locale() != 0)
    {
        // Comparing by locale uses the flags of the index and of the locale together, so that
        // tokens the index holds for equal, for instance when ignoring case, are one entry.
        bpticeComparer = TqmWideStringComparerRef(qmNew<TqmWideStringCompareStringWComparer>(
            locale->Locale(), GetCompareFlags() | locale->Flags()));
        bpticeTransformer = truncate;
        return;
    }
    bpticeComparer = TqmWideStringComparerRef(qmNew<TqmWideStringByteComparer>());
    // Composing stands before cutting in the list: a letter and its combining accent first become
    // one character where one exists, so the limit does not separate them. Byte comparison would
    // also take the two spellings for different tokens.
    bpticeTransformer =
        TqmWideStringTransformerRef(qmNew<TqmWideStringTransformerHub>(TqmWideStringTransformers{
            TqmWideStringTransformerRef(qmNew<TqmWideStringPreComposeTransformer>()), truncate}));
}

TqmUniqueTokenContainer*
TqmBaseProcessingTokenIndexCursorEngine::NewContainer(TqmBaseTokenSourceCursorEngine* aSource, bool aCombined,
                                                      bool aPerField)
{
    return qmNew<TqmUniqueTokenContainer>(aSource, bpticeComparer, bpticeTransformer, aCombined, aPerField);
}

void TqmBaseProcessingTokenIndexCursorEngine::ApplyLists(TqmBaseTransaction* aTrans,
                                                         const TqmWideStringList* aOld,
                                                         const TqmWideStringList* aNew,
                                                         const TqmTokenPlace& aOldPlace,
                                                         const TqmTokenPlace& aNewPlace, int16_t aField)
{
    // Walks two sorted lists side by side, a null list counting as empty. With old {blue, red} and
    // new {green, red}, blue sorts before green and is deleted, green sorts before red and is
    // inserted, and red is in both, so its key is left alone. Both lists must be sorted by
    // bpticeComparer without duplicates, or the wrong keys would be deleted and inserted.
    const int32_t oldCount = aOld ? aOld->Count() : 0, newCount = aNew ? aNew->Count() : 0;
    int32_t i = 0, j = 0;
    while (i < oldCount || j < newCount)
    {
        int32_t order;
        if (i >= oldCount)
            order = 1;
        else if (j >= newCount)
            order = -1;
        else
            order = bpticeComparer->Compare(aOld->wsGetString(i), aNew->wsGetString(j));
        // Deletions carry the old place and insertions the new one, so a key is looked for where
        // it was written.
        if (order < 0)
            UpdateToken(aTrans, aOld->wsGetString(i++), false, aOldPlace, aField);
        else if (order > 0)
            UpdateToken(aTrans, aNew->wsGetString(j++), true, aNewPlace, aField);
        else
            ++i, ++j;
    }
}

void TqmBaseProcessingTokenIndexCursorEngine::ApplyDifference(TqmBaseTransaction* aTrans,
                                                              const TqmUniqueTokenContainer& aOld,
                                                              const TqmUniqueTokenContainer& aNew,
                                                              const TqmTokenPlace& aOldPlace,
                                                              const TqmTokenPlace& aNewPlace)
{
    // Lists that were not built are null on both sides, so this does nothing for an index without
    // combined keys.
    ApplyLists(aTrans, aOld.Combined(), aNew.Combined(), aOldPlace, aNewPlace, cAllFields);
    // The containers grow only as far as a token was found, so their counts may differ. With 3
    // slots in the old one and 1 in the new, field 0 is compared and the tokens of fields 1 and 2
    // are deleted.
    const int32_t both = std::min(aOld.PerFieldCount(), aNew.PerFieldCount());
    for (int32_t field = 0; field < both; ++field)
        ApplyLists(aTrans, aOld.PerField(field), aNew.PerField(field), aOldPlace, aNewPlace, int16_t(field));
    for (int32_t field = both; field < aOld.PerFieldCount(); ++field)
        ApplyLists(aTrans, aOld.PerField(field), nullptr, aOldPlace, aNewPlace, int16_t(field));
    for (int32_t field = both; field < aNew.PerFieldCount(); ++field)
        ApplyLists(aTrans, nullptr, aNew.PerField(field), aOldPlace, aNewPlace, int16_t(field));
}

void TqmBaseProcessingTokenIndexCursorEngine::ApplyAll(TqmBaseTransaction* aTrans,
                                                       const TqmUniqueTokenContainer& aContainer,
                                                       bool aInsert, const TqmTokenPlace& aPlace)
{
    // Serves changes where one image is missing or the place has moved: then each token needs its
    // key changed, even one that is in both images. Null lists of fields without tokens are
    // skipped.
    auto apply = [&](const TqmWideStringList* aList, int16_t aField)
    {
        if (aList)
            for (int32_t i = 0; i < aList->Count(); ++i)
                UpdateToken(aTrans, aList->wsGetString(i), aInsert, aPlace, aField);
    };
    apply(aContainer.Combined(), cAllFields);
    for (int32_t field = 0; field < aContainer.PerFieldCount(); ++field)
        apply(aContainer.PerField(field), int16_t(field));
}

// ---------------------------------------------------------------------------------------------------
// Bit-array token indexes

TqmBitArrayTokenIndexCursorEngine::TqmBitArrayTokenIndexCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenIndexHubCursorEngine* aHub,
    TqmBaseTokenIndexTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
    TqmBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TqmBaseProcessingTokenIndexCursorEngine(aIndex, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      baticeBitArrayTokenIndexTableEngine(static_cast<TqmBitArrayTokenIndexTableEngine*>(aTableEngine)),
      baticePerFieldIndex(
          baticeBitArrayTokenIndexTableEngine->BitArrayTokenIndexDescriptor()->PerFieldIndex()),
      baticePerLocationIndex(
          baticeBitArrayTokenIndexTableEngine->BitArrayTokenIndexDescriptor()->PerLocationIndex()),
      baticeSegmentIndex(baticeBitArrayTokenIndexTableEngine->BitArrayTokenIndexDescriptor()->SegmentIndex()),
      baticeFieldsDescriptor(FieldsOf(aTableEngine))
{
    try
    {
        baticeLocationField = LocationFieldOf(aIndex->FulltextIndexTableEngine());
        // With neither option set there is no index to maintain: no engines and no storage handler
        // are fetched, and bticeUpdateIndex returns at once.
        if (baticePerFieldIndex || baticePerLocationIndex)
        {
            baticeIndexEngine = baticeBitArrayTokenIndexTableEngine->IndexEngine();
            baticeReverseIndexEngine = baticeBitArrayTokenIndexTableEngine->ReverseIndexEngine();
        }
        auto keysOf = [](TqmBaseIndexEngine* aEngine) -> TqmBitArrayTokenKeyEngine*
        {
            // A missing index is allowed and gives null; an index with another kind of key engine
            // is not, as ChangeBit builds its keys through TqmBitArrayTokenKeyEngine.
            if (!aEngine) return nullptr;
            auto* keys = dynamic_cast<TqmBitArrayTokenKeyEngine*>(aEngine->KeyEngine());
            if (!keys)
                throw EqmBitArrayTokenIndexCursorEngineException(qmInvalidDescriptorErrorCode,
                                                                 u"Index %s has no bit-array token keys",
                                                                 {aEngine->IndexName()});
            return keys;
        };
        baticeKeyEngine = keysOf(baticeIndexEngine);
        baticeReverseKeyEngine = keysOf(baticeReverseIndexEngine);
        if (baticeIndexEngine || baticeReverseIndexEngine)
            baticeBitArrayStorageHandlerTableEngine =
                baticeBitArrayTokenIndexTableEngine->BitArrayStorageHandlerTableEngine();
        if (baticeIndexEngine)
        {
            // Path and key buffer are allocated once and reused by the ChangeBit calls, so one
            // engine must not run two updates at the same time.
            baticeIndexPath = baticeIndexEngine->CreateIndexPath();
            baticeKeyBuffer = baticeKeyEngine->AllocKey();
        }
        if (baticeReverseIndexEngine)
        {
            baticeReverseIndexPath = baticeReverseIndexEngine->CreateIndexPath();
            baticeReverseKeyBuffer = baticeReverseKeyEngine->AllocKey();
        }
        SetUpProcessing();
    }
    catch (...)
    {
        // A key buffer goes back to the key engine that allocated it. The index and key engines
        // come from the table engine and are not freed here.
        if (baticeKeyBuffer) baticeKeyEngine->FreeKey(baticeKeyBuffer);
        if (baticeReverseKeyBuffer) baticeReverseKeyEngine->FreeKey(baticeReverseKeyBuffer);
        qmFreeAndNil(baticeIndexPath);
        qmFreeAndNil(baticeReverseIndexPath);
        throw;
    }
}

TqmBitArrayTokenIndexCursorEngine::~TqmBitArrayTokenIndexCursorEngine()
{
    if (baticeKeyBuffer) baticeKeyEngine->FreeKey(baticeKeyBuffer);
    if (baticeReverseKeyBuffer) baticeReverseKeyEngine->FreeKey(baticeReverseKeyBuffer);
    qmFreeAndNil(baticeIndexPath);
    qmFreeAndNil(baticeReverseIndexPath);
}

int32_t TqmBitArrayTokenIndexCursorEngine::GetMaxTokenSize()
{
    if (baticeKeyEngine) return baticeKeyEngine->MaxTokenSize();
    if (baticeReverseKeyEngine) return baticeReverseKeyEngine->MaxTokenSize();
    return 0;
}

bool TqmBitArrayTokenIndexCursorEngine::LocationOf(PqmByteArray aRecord, uint32_t& aLocation) const
{
    // False for a missing record and for a NULL location; both mean that the document has no bits
    // in the index.
    return aRecord && ReadLocation(baticeFieldsDescriptor, baticeLocationField, aRecord, aLocation);
}

uint32_t TqmBitArrayTokenIndexCursorEngine::bticeUpdateIndex(TqmBaseTransaction* aTrans,
                                                             PqmByteArray aOldRecord, int64_t aOldRefNr,
                                                             PqmByteArray aNewRecord, int64_t aNewRefNr)
{
    if (!baticeBitArrayStorageHandlerTableEngine) return 0;
    TqmTokenPlace oldPlace{0, aOldRefNr}, newPlace{0, aNewRefNr};
    const bool hasOld = LocationOf(aOldRecord, oldPlace.Location);
    const bool hasNew = LocationOf(aNewRecord, newPlace.Location);
    TqmContainerHolder oldTokens, newTokens;
    // Both containers are filled before the first key changes, so an exception while reading
    // fields or BLOBs leaves this index as it was.
    if (hasOld)
        oldTokens.Container = NewContainer(bticeTokenSourceOld, baticePerLocationIndex, baticePerFieldIndex);
    if (hasNew)
        newTokens.Container = NewContainer(bticeTokenSourceNew, baticePerLocationIndex, baticePerFieldIndex);
    // With the same location a token in both images keeps its bit, and the difference is enough. A
    // changed location moves the document to another bit, so the old tokens are all removed and
    // then the new ones all added.
    if (hasOld && hasNew && oldPlace.Location == newPlace.Location)
        ApplyDifference(aTrans, *oldTokens.Container, *newTokens.Container, oldPlace, newPlace);
    else
    {
        if (hasOld) ApplyAll(aTrans, *oldTokens.Container, false, oldPlace);
        if (hasNew) ApplyAll(aTrans, *newTokens.Container, true, newPlace);
    }
    return 0;
}

// Sets or clears one bit in the array of a token. The answer is true when the key of that array
// was inserted or deleted, false when an existing array was merely changed; UpdateToken uses this
// for the segment level. The lookup goes through the forward index if there is one, otherwise
// through the reverse index.
bool TqmBitArrayTokenIndexCursorEngine::ChangeBit(TqmBaseTransaction* aTrans, uint16_t aSegment,
                                                  const TqmWideString& aToken, int16_t aField, uint32_t aBit,
                                                  bool aInsert)
{
    const bool forward = baticeIndexEngine != nullptr;
    TqmBaseIndexEngine* index = forward ? baticeIndexEngine : baticeReverseIndexEngine;
    TqmBitArrayTokenKeyEngine* keys = forward ? baticeKeyEngine : baticeReverseKeyEngine;
    PqmByteArray key = forward ? baticeKeyBuffer : baticeReverseKeyBuffer;
    TqmBaseIndexPath* path = forward ? baticeIndexPath : baticeReverseIndexPath;
    // The reverse key of the same array, kept beside the forward one.
    const bool withReverse = forward && baticeReverseIndexEngine;
    if (withReverse)
        baticeReverseKeyEngine->InternalBuildKey(aSegment, aToken, aField, baticeReverseKeyBuffer);
    keys->InternalBuildKey(aSegment, aToken, aField, key);
    TqmBaseBitArrayStorageHandlerTableEngine* bits = baticeBitArrayStorageHandlerTableEngine;
    // A missing key is normal for an insertion, where it means the first document with this token.
    // For a deletion it means that index and records disagree, which is raised.
    if (!index->FindKey(aTrans, key, 0, 0, 0, path, skaEqualFirst, nullptr))
    {
        if (!aInsert)
            throw EqmBitArrayTokenIndexCursorEngineException(qmKeyViolationErrorCode,
                                                             u"Token %s is missing from index %s",
                                                             {keys->KeyAsString(key), index->IndexName()});
        // The new array starts with this bit, and its number becomes the reference of the key. The
        // forward and the reverse key point to the same array, so later changes of bits need just
        // one lookup.
        const int64_t array = bits->CreateNew(aTrans, aBit);
        if (!index->InsertKey(aTrans, key, array, nullptr) ||
            (withReverse &&
             !baticeReverseIndexEngine->InsertKey(aTrans, baticeReverseKeyBuffer, array, nullptr)))
            throw EqmBitArrayTokenIndexCursorEngineException(index->GetKeyError(etInsert, key, array));
        return true;
    }
    const int64_t array = path->RefNr;
    if (aInsert)
    {
        bits->SetBit(aTrans, array, aBit);
        return false;
    }
    // False means that the key stays. Otherwise no bit is left in the array, and its key must go
    // from both indexes, or a later lookup would still find a token without documents.
    if (!bits->ClearBit(aTrans, array, aBit)) return false;
    if (!index->DeleteKey(aTrans, key, array, nullptr) ||
        (withReverse && !baticeReverseIndexEngine->DeleteKey(aTrans, baticeReverseKeyBuffer, array, nullptr)))
        throw EqmBitArrayTokenIndexCursorEngineException(index->GetKeyError(etDelete, key, array));
    return true;
}

void TqmBitArrayTokenIndexCursorEngine::UpdateToken(TqmBaseTransaction* aTrans, const TqmWideString& aToken,
                                                    bool aInsert, const TqmTokenPlace& aPlace, int16_t aField)
{
    // Location 1000000 gives segment 1 and bit 475712, as 1 * 524288 + 475712 is 1000000. If the
    // token is new in segment 1, bit 1 of its 0xFFFF array is set as well; further documents of
    // that segment leave that array alone.
    const uint16_t segment = uint16_t(aPlace.Location >> cSegmentShift);
    const uint32_t bit = aPlace.Location & cBitMask;
    // With segments, the first document of a segment with the token and the last one going change the
    // segment-level array too.
    if (ChangeBit(aTrans, segment, aToken, aField, bit, aInsert) && baticeSegmentIndex &&
        segment != cSegmentLevel)
        ChangeBit(aTrans, cSegmentLevel, aToken, aField, segment, aInsert);
}

// ---------------------------------------------------------------------------------------------------
// Main-index token indexes

TqmMainIndexTokenIndexCursorEngine::TqmMainIndexTokenIndexCursorEngine(
    TqmFulltextIndexCursorEngine* aIndex, TqmTokenIndexHubCursorEngine* aHub,
    TqmBaseTokenIndexTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
    TqmBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TqmBaseProcessingTokenIndexCursorEngine(aIndex, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      miticeMainIndexTokenIndexTableEngine(static_cast<TqmMainIndexTokenIndexTableEngine*>(aTableEngine)),
      miticeIndexEngine(miticeMainIndexTokenIndexTableEngine->MainIndexEngine()),
      miticeFieldsDescriptor(FieldsOf(aTableEngine))
{
    miticeKeyEngine = dynamic_cast<TqmMainIndexTokenKeyEngine*>(miticeIndexEngine->KeyEngine());
    if (!miticeKeyEngine)
        throw EqmMainIndexTokenIndexCursorEngineException(qmInvalidDescriptorErrorCode,
                                                          u"Index %s has no main-index token keys",
                                                          {miticeIndexEngine->IndexName()});
    // Only a key that includes the location needs the location field. Otherwise
    // miticeLocationField is not set here, and LocationOf takes a negative value as no location
    // and answers 0.
    if (miticeKeyEngine->IncludeLocation())
        miticeLocationField = LocationFieldOf(aIndex->FulltextIndexTableEngine());
    miticeIndexPath = miticeIndexEngine->CreateIndexPath();
    miticeKeyBuffer = miticeKeyEngine->AllocKey();
    // SetUpProcessing asks the key engine for its token size, so it has to follow the lines above.
    // If it throws, the path and key buffer are freed here, as the destructor will not run.
    try
    {
        SetUpProcessing();
    }
    catch (...)
    {
        miticeKeyEngine->FreeKey(miticeKeyBuffer);
        qmFreeAndNil(miticeIndexPath);
        throw;
    }
}

TqmMainIndexTokenIndexCursorEngine::~TqmMainIndexTokenIndexCursorEngine()
{
    if (miticeKeyBuffer) miticeKeyEngine->FreeKey(miticeKeyBuffer);
    qmFreeAndNil(miticeIndexPath);
}

uint32_t TqmMainIndexTokenIndexCursorEngine::GetCompareFlags()
{
    // With this flag Red and red are one entry in the token list, as fits an index that ignores
    // case. SetUpProcessing uses it for a locale other than 0.
    return miticeMainIndexTokenIndexTableEngine->MainIndexTokenIndexDescriptor()->IgnoreCase()
               ? NORM_IGNORECASE
               : 0;
}

int32_t TqmMainIndexTokenIndexCursorEngine::GetMaxTokenSize()
{
    return miticeKeyEngine->MaxTokenSize();
}

bool TqmMainIndexTokenIndexCursorEngine::Present(PqmByteArray aRecord, int64_t aRefNr) const
{
    // Reference number 0 means that there is no record on this side of the change. A filter on the
    // index leaves out records that do not match, so a change that makes a record match acts as an
    // insertion and the opposite as a deletion.
    if (aRefNr == 0 || !aRecord) return false;
    TqmBaseFilterEngine* condition = miticeKeyEngine->Filter();
    return !condition || condition->MatchesBuffer(aRecord);
}

uint32_t TqmMainIndexTokenIndexCursorEngine::LocationOf(PqmByteArray aRecord) const
{
    // A NULL location counts as 0 here, since ReadLocation leaves the value alone; the record is
    // indexed all the same.
    uint32_t location = 0;
    if (miticeLocationField >= 0)
        ReadLocation(miticeFieldsDescriptor, miticeLocationField, aRecord, location);
    return location;
}

uint32_t TqmMainIndexTokenIndexCursorEngine::bticeUpdateIndex(TqmBaseTransaction* aTrans,
                                                              PqmByteArray aOldRecord, int64_t aOldRefNr,
                                                              PqmByteArray aNewRecord, int64_t aNewRefNr)
{
    const bool hasOld = Present(aOldRecord, aOldRefNr);
    const bool hasNew = Present(aNewRecord, aNewRefNr);
    const TqmTokenPlace oldPlace{hasOld ? LocationOf(aOldRecord) : 0, aOldRefNr};
    const TqmTokenPlace newPlace{hasNew ? LocationOf(aNewRecord) : 0, aNewRefNr};
    TqmContainerHolder oldTokens, newTokens;
    // The combined list is enough, because these keys hold no field number; a token that occurs in
    // three fields gives one key.
    if (hasOld) oldTokens.Container = NewContainer(bticeTokenSourceOld, true, false);
    if (hasNew) newTokens.Container = NewContainer(bticeTokenSourceNew, true, false);
    // These keys lead to the record by reference number, so in contrast to the bit arrays the
    // number has to be unchanged too. If it or the location differs, the keys of the old image are
    // removed and those of the new one written in full.
    if (hasOld && hasNew && aOldRefNr == aNewRefNr && oldPlace.Location == newPlace.Location)
        ApplyDifference(aTrans, *oldTokens.Container, *newTokens.Container, oldPlace, newPlace);
    else
    {
        if (hasOld) ApplyAll(aTrans, *oldTokens.Container, false, oldPlace);
        if (hasNew) ApplyAll(aTrans, *newTokens.Container, true, newPlace);
    }
    return 0;
}

void TqmMainIndexTokenIndexCursorEngine::UpdateToken(TqmBaseTransaction* aTrans, const TqmWideString& aToken,
                                                     bool aInsert, const TqmTokenPlace& aPlace, int16_t)
{
    miticeKeyEngine->InternalBuildKey(aToken, aPlace.Location, miticeKeyBuffer);
    const bool done = aInsert ? miticeIndexEngine->InsertKey(aTrans, miticeKeyBuffer, aPlace.RefNr, nullptr)
                              : miticeIndexEngine->DeleteKey(aTrans, miticeKeyBuffer, aPlace.RefNr, nullptr);
    // Inserting and deleting answer false on failure; the exception then ends the whole update,
    // and the key error is built for the operation that failed.
    if (!done)
        throw EqmMainIndexTokenIndexCursorEngineException(
            miticeIndexEngine->GetKeyError(aInsert ? etInsert : etDelete, miticeKeyBuffer, aPlace.RefNr));
}

// ---------------------------------------------------------------------------------------------------
// Registration

namespace
{

// The classes that can be created; abstract bases such as TqmBaseSeparatorTokenFilterCursorEngine
// have no factory and are left out. A new engine class has to be added here too, as
// CursorEngineInfo looks classes up among the registered ones.
TqmClass const cEngines[] = {
    TqmFulltextCursorEngine::StaticClass(),
    TqmFulltextIndexCursorEngine::StaticClass(),
    TqmTokenExtractorHubCursorEngine::StaticClass(),
    TqmFieldTokenExtractorCursorEngine::StaticClass(),
    TqmTokenFilterHubCursorEngine::StaticClass(),
    TqmWideCharSeparatorTokenFilterCursorEngine::StaticClass(),
    TqmCategorySeparatorTokenFilterCursorEngine::StaticClass(),
    TqmLowercaseLocaleMappingTokenFilterCursorEngine::StaticClass(),
    TqmUppercaseLocaleMappingTokenFilterCursorEngine::StaticClass(),
    TqmCustomLocaleMappingTokenFilterCursorEngine::StaticClass(),
    TqmPreComposeFoldStringTokenFilterCursorEngine::StaticClass(),
    TqmDecomposeFoldStringTokenFilterCursorEngine::StaticClass(),
    TqmCustomFoldStringTokenFilterCursorEngine::StaticClass(),
    TqmStringReplaceTokenFilterCursorEngine::StaticClass(),
    TqmTokenIndexHubCursorEngine::StaticClass(),
    TqmBitArrayTokenIndexCursorEngine::StaticClass(),
    TqmMainIndexTokenIndexCursorEngine::StaticClass(),
};

} // namespace

void qmRegisterFulltextCursorEngines()
{
    // Has to run before the first full-text cursor engine is made, since the engines for indexes,
    // extractors, filters and token indexes are found by name.
    TqmBaseRegisterableEngine::RegisterEngines(cEngines);
}

void qmUnregisterFulltextCursorEngines()
{
    TqmBaseRegisterableEngine::UnregisterEngines(cEngines);
}

} // namespace qm
