#include "storage/qmseSubEngine.h"

#include "platform/Exceptions.h"

#include <algorithm>

namespace qm {

QM_CLASS_INFO(TqmBaseSubEngine, TqmBaseRegisterableEngine)

TqmNestedTablesFunc qmSubEngineNestedTables = nullptr;

namespace {

std::vector<TqmClass>* gFamilies = nullptr;

} // namespace

const TqmSubEngineFamilyInfo& TqmBaseSubEngine::FamilyOf(TqmClass aClass)
{
    for (TqmClass c = aClass; c; c = c->ClassParent())
        if (c->FamilyRegistry())
        {
            if (auto family = dynamic_cast<const TqmSubEngineFamilyInfo*>(c))
                return *family;
            break;
        }
    throw EAssertionFailed(u"Class " + (aClass ? aClass->ClassName() : std::u16string(u"<nil>")) +
                           u" belongs to no sub-engine family");
}

void TqmBaseSubEngine::RegisterFamily(TqmClass aFamily)
{
    FamilyOf(aFamily);
    if (!gFamilies)
        gFamilies = new std::vector<TqmClass>;
    gFamilies->push_back(aFamily);
}

void TqmBaseSubEngine::UnregisterFamily(TqmClass aFamily)
{
    if (!gFamilies)
        return;
    for (size_t i = gFamilies->size(); i-- > 0;)
        if ((*gFamilies)[i] == aFamily)
            gFamilies->erase(gFamilies->begin() + static_cast<std::ptrdiff_t>(i));
    if (gFamilies->empty())
        qmFreeSubEngineFamilies();
}

std::vector<TqmClass> TqmBaseSubEngine::Families()
{
    return gFamilies ? *gFamilies : std::vector<TqmClass>{};
}

void TqmBaseSubEngine::RegisterEngine(TqmClass aClass, std::u16string_view aName)
{
    FamilyOf(aClass);
    TqmRegistryOps::Register(aClass, aName);
}

void TqmBaseSubEngine::UnregisterEngine(TqmClass aClass)
{
    TqmRegistryOps::Unregister(aClass);
}

TqmClass TqmBaseSubEngine::FindEngineClass(TqmClass aFamily, std::u16string_view aName)
{
    FamilyOf(aFamily);
    return TqmRegistryOps::Find(aFamily, aName);
}

void TqmBaseSubEngine::CheckValidAll(TqmTableDescriptor* aTable)
{
    for (TqmClass family : Families())
        FamilyOf(family).CheckValidDictionary(aTable);
    if (!qmSubEngineNestedTables)
        return;
    std::vector<TqmTableDescriptor*> nested;
    qmSubEngineNestedTables(aTable, nested);
    for (TqmTableDescriptor* table : nested)
        CheckValidAll(table);
}

void qmFreeSubEngineFamilies()
{
    delete std::exchange(gFamilies, nullptr);
}

} // namespace qm
