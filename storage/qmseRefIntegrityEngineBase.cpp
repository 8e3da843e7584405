/*
 * Turns a referential-integrity descriptor into the engine that serves it. The table overload only
 * looks up the descriptor and passes it on; the descriptor overload derives the engine's class
 * name, finds the class among those registered in this unit's list and calls its factory.
 */
#include "storage/qmseRefIntegrityEngineBase.h"

#include "dictionary/qmsdDataDictionaryRefInt.h"

namespace qm
{

namespace
{

TStringList* gRefIntegrityEngines = nullptr;

} // namespace

QM_CLASS_INFO_AS(TqmBaseRefIntegrityEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmRefIntegrityEngineClassInfo, nullptr, &gRefIntegrityEngines)

TqmBaseRefIntegrityEngine* TqmBaseRefIntegrityEngine::CreateFor(TqmRefIntegrityDescriptor* aDescriptor,
                                                                TqmAbstractCursor* aCursor)
{
    if (!aDescriptor) return nullptr;
    const std::u16string name = qmReplaceClassNamePart(aDescriptor->ClassName());
    const auto& info =
        qmCreatableEngineInfo<TqmRefIntegrityEngineClassInfo, EqmBaseRefIntegrityEngineException>(
            FindEngineClass(StaticClass(), name), qmRefIntegrityFamilyWord, name);
    return info.Create(aDescriptor, aCursor);
}

TqmBaseRefIntegrityEngine* TqmBaseRefIntegrityEngine::CreateFor(TqmBaseTableDescriptor* aDictionary,
                                                                TqmAbstractCursor* aCursor)
{
    return CreateFor(FindRefIntegrityDescriptor(aDictionary), aCursor);
}

void qmFreeRefIntegrityEngineRegistry()
{
    // The pointer is cleared before the list is deleted, so a second call deletes nil and does
    // nothing.
    delete std::exchange(gRefIntegrityEngines, nullptr);
}

} // namespace qm
