/*
 * Creates the full-text engine of a table and that of a cursor from class names alone, so callers
 * need not know the concrete classes. A descriptor's name leads to the table engine, and the table
 * engine's name leads to the cursor engine, so the two are created in that order. Both lookups go
 * through one helper, which searches the family of the calling class and raises when no creatable
 * class is found.
 */
#include "storage/qmseFulltextEngineBase.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"

namespace qm
{

namespace
{

// Registries of the two families; their addresses go into the class infos below, and
// qmFreeFulltextEngineRegistries deletes the lists.
TStringList* gFulltextTableEngines = nullptr;
TStringList* gFulltextCursorEngines = nullptr;

// The class named after aName (aFrom replaced by aTo) in aFamily, able to create an engine; else E
// with 15503 for the derived name.
template <class Info, class E>
const Info& EngineInfoFor(TqmClass aFamily, std::u16string_view aName, std::u16string_view aFrom,
                          std::u16string_view aTo)
{
    // A name ending in FulltextDescriptor gives one ending in FulltextTableEngine, which in turn
    // gives FulltextCursorEngine.
    const std::u16string name = qmReplaceClassNamePart(aName, aFrom, aTo);
    return qmCreatableEngineInfo<Info, E>(TqmBaseRegisterableEngine::FindEngineClass(aFamily, name),
                                          qmFulltextFamilyWord, name);
}

} // namespace

// Both bases pass nullptr as creator, since they are family roots and not engines to be created.
QM_CLASS_INFO_AS(TqmBaseFulltextTableEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmFulltextTableEngineClassInfo, nullptr, &gFulltextTableEngines)
QM_CLASS_INFO_AS(TqmBaseFulltextCursorEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmFulltextCursorEngineClassInfo, nullptr, &gFulltextCursorEngines)

TqmBaseFulltextTableEngine* TqmBaseFulltextTableEngine::CreateFor(TqmFulltextDescriptor* aDescriptor,
                                                                  const TqmBlockAccessList& aFiles,
                                                                  TqmBaseIndicesEngine* aMainIndicesEngine,
                                                                  TqmBaseTransaction* aTrans)
{
    if (!aDescriptor) return nullptr;
    const auto& info = EngineInfoFor<TqmFulltextTableEngineClassInfo, EqmBaseFulltextTableEngineException>(
        StaticClass(), aDescriptor->ClassName(), u"Descriptor", u"TableEngine");
    return info.Create(aDescriptor, aFiles, aMainIndicesEngine, aTrans);
}

TqmBaseFulltextTableEngine* TqmBaseFulltextTableEngine::CreateFor(TqmBaseTableDescriptor* aDictionary,
                                                                  const TqmBlockAccessList& aFiles,
                                                                  TqmBaseIndicesEngine* aMainIndicesEngine,
                                                                  TqmBaseTransaction* aTrans)
{
    // A table without full text needs no check here: the overload above turns a null descriptor
    // into a null engine.
    return CreateFor(FindFulltextDescriptor(aDictionary), aFiles, aMainIndicesEngine, aTrans);
}

TqmBaseFulltextCursorEngine* TqmBaseFulltextCursorEngine::CreateFor(TqmBaseFulltextTableEngine* aTableEngine,
                                                                    TqmAbstractCursor* aCursor)
{
    if (!aTableEngine) return nullptr;
    const auto& info = EngineInfoFor<TqmFulltextCursorEngineClassInfo, EqmBaseFulltextCursorEngineException>(
        StaticClass(), aTableEngine->ClassName(), u"TableEngine", u"CursorEngine");
    return info.Create(aTableEngine, aCursor);
}

void qmFreeFulltextEngineRegistries()
{
    // Each pointer is nulled before its list is deleted, so a second call deletes nothing.
    delete std::exchange(gFulltextTableEngines, nullptr);
    delete std::exchange(gFulltextCursorEngines, nullptr);
}

} // namespace qm
