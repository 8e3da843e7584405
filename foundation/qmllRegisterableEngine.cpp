/*
 * Keeps name-to-class registries, one per class family, and rewrites descriptor class names into
 * engine names. Each operation first resolves its class to the family's registry variable, so a
 * class outside every family throws before any list is touched. The list behind that variable is
 * made by the first registration and deleted with its last name, so a null variable means an empty
 * family.
 */
#include "foundation/qmllRegisterableEngine.h"

#include "platform/Exceptions.h"

namespace qm
{

QM_CLASS_INFO(TqmBaseRegisterableEngine, TqmPersistent)
QM_CLASS_INFO(TqmBaseRegisterableDescriptor, TqmLifetimeTrackedPersistent)

TStringList** qmFamilyRegistry(TqmClass aClass)
{
    // The nearest class with a registry wins. The result is the variable's address, and the
    // variable itself may still hold null.
    for (TqmClass c = aClass; c; c = c->ClassParent())
        if (TStringList** registry = c->FamilyRegistry()) return registry;
    throw EAssertionFailed(u"Class " + (aClass ? aClass->ClassName() : std::u16string(u"<nil>")) +
                           u" belongs to no registry family");
}

namespace
{

void FreeRegistry(TStringList** aVar)
{
    delete std::exchange(*aVar, nullptr);
}

} // namespace

void TqmRegistryOps::Register(TqmClass aClass, std::u16string_view aAlias)
{
    TStringList** var = qmFamilyRegistry(aClass);
    if (!*var) *var = new TStringList(dupError, true, false);
    try
    {
        (*var)->AddObject(aAlias.empty() ? aClass->ClassName() : std::u16string(aAlias),
                          const_cast<TqmClassInfo*>(aClass));
    }
    catch (...)
    {
        // A list just created for a failed add is dropped; after a duplicate name the list has
        // entries and stays.
        if ((*var)->Count() == 0) FreeRegistry(var);
        throw;
    }
}

void TqmRegistryOps::Unregister(TqmClass aClass)
{
    TStringList** var = qmFamilyRegistry(aClass);
    TStringList* list = *var;
    if (!list) return;
    // Runs backwards because Delete shifts the later entries down.
    for (int i = list->Count() - 1; i >= 0; --i)
        if (list->Objects(i) == aClass) list->Delete(i);
    if (list->Count() == 0) FreeRegistry(var);
}

TqmClass TqmRegistryOps::Find(TqmClass aFamilyClass, std::u16string_view aName)
{
    TStringList* list = *qmFamilyRegistry(aFamilyClass);
    int index;
    if (!list || !list->Find(aName, index)) return nullptr;
    return static_cast<TqmClass>(list->Objects(index));
}

void TqmRegistryOps::GetRegistered(TqmClass aFamilyClass, TStrings& aList, bool aIncludeAliases)
{
    TStringList* list = *qmFamilyRegistry(aFamilyClass);
    aList.BeginUpdate();
    try
    {
        aList.Clear();
        if (list)
        {
            aList.AddStrings(*list);
            if (!aIncludeAliases)
                for (int i = aList.Count() - 1; i >= 0; --i)
                {
                    TqmClass c = static_cast<TqmClass>(aList.Objects(i));
                    // A class registered only under an alias therefore disappears from the result.
                    if (StringListCompare(aList.Strings(i), c->ClassName(), false) != 0) aList.Delete(i);
                }
        }
    }
    catch (...)
    {
        aList.EndUpdate();
        throw;
    }
    aList.EndUpdate();
}

std::u16string qmReplaceClassNamePart(std::u16string_view aName, std::u16string_view aFrom,
                                      std::u16string_view aTo)
{
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    std::u16string r;
    size_t i = 0;
    while (i < aName.size())
    {
        // An empty aFrom must not match, as i would then never advance.
        bool match = !aFrom.empty() && aName.size() - i >= aFrom.size();
        for (size_t k = 0; match && k < aFrom.size(); ++k)
            match = upper(aName[i + k]) == upper(aFrom[k]);
        if (match)
        {
            // Inserted text is not rescanned: "aXXXb" with "xx" to "y" gives "ayXb".
            r += aTo;
            i += aFrom.size();
        }
        else
            r += aName[i++];
    }
    return r;
}

} // namespace qm
