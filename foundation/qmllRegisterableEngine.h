#pragma once
// Bases of every class the engine chooses by name: engines and descriptors, each registered in the
// registry of its family (a family root names the registry variable in its class record; descendants
// belong to the family of their nearest ancestor that does). Registries are sorted, case-insensitive
// and refuse a name twice; one class may stand under its class name and any aliases. They are filled
// by the units' start routines and later only read; no lock guards them.

#include "foundation/qmllComponent.h"
#include "foundation/qmllException.h"
#include "platform/StringList.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseRegisterableEngineException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmBaseRegisterableDescriptorException, EqmBaseException)

inline constexpr uint32_t qmUnknownEngineErrorCode = 15503;
inline constexpr char16_t qmUnknownEngineMessage[] = u"Unknown %s engine: \"%s\"";

// The registry variable of aClass's family; a class outside every family fails an assertion
// (EAssertionFailed): its family root must name a registry.
TStringList** qmFamilyRegistry(TqmClass aClass);

// The operations of one family side; aClass is the concrete class (registration) or any class of the
// family (lookups).
struct TqmRegistryOps
{
    // Adds aAlias (the class name when empty) for aClass; a taken name raises the string list's
    // duplicate error and adds nothing.
    static void Register(TqmClass aClass, std::u16string_view aAlias);
    // Removes every name of aClass; frees the registry when it becomes empty.
    static void Unregister(TqmClass aClass);
    // Nil when the registry does not exist or the name is unknown.
    static TqmClass Find(TqmClass aFamilyClass, std::u16string_view aName);
    // Names with their classes (TqmClass as the object); without aliases one entry per class, under
    // its class name.
    static void GetRegistered(TqmClass aFamilyClass, TStrings& aList, bool aIncludeAliases);
};

class TqmBaseRegisterableEngine : public TqmPersistent
{
    QM_CLASS(TqmBaseRegisterableEngine)

  public:
    static void RegisterEngine(TqmClass aClass, std::u16string_view aAlias = {})
    {
        TqmRegistryOps::Register(aClass, aAlias);
    }
    static void UnregisterEngine(TqmClass aClass) { TqmRegistryOps::Unregister(aClass); }
    // A unit's engines under their class names, and out again.
    static void RegisterEngines(std::span<const TqmClass> aClasses)
    {
        for (TqmClass engine : aClasses)
            RegisterEngine(engine);
    }
    static void UnregisterEngines(std::span<const TqmClass> aClasses)
    {
        for (TqmClass engine : aClasses)
            UnregisterEngine(engine);
    }
    static TqmClass FindEngineClass(TqmClass aFamilyClass, std::u16string_view aName)
    {
        return TqmRegistryOps::Find(aFamilyClass, aName);
    }
    static void GetRegisteredEngines(TqmClass aFamilyClass, TStrings& aList, bool aIncludeAliases)
    {
        TqmRegistryOps::GetRegistered(aFamilyClass, aList, aIncludeAliases);
    }
    static TStringList** GetList(TqmClass aClass) { return qmFamilyRegistry(aClass); }
};

class TqmBaseRegisterableDescriptor : public TqmLifetimeTrackedPersistent
{
    QM_CLASS(TqmBaseRegisterableDescriptor)

  public:
    static void RegisterDescriptor(TqmClass aClass, std::u16string_view aAlias = {})
    {
        TqmRegistryOps::Register(aClass, aAlias);
    }
    static void UnregisterDescriptor(TqmClass aClass) { TqmRegistryOps::Unregister(aClass); }
    static TqmClass FindDescriptorClass(TqmClass aFamilyClass, std::u16string_view aName)
    {
        return TqmRegistryOps::Find(aFamilyClass, aName);
    }
    static void GetRegisteredDescriptors(TqmClass aFamilyClass, TStrings& aList, bool aIncludeAliases)
    {
        TqmRegistryOps::GetRegistered(aFamilyClass, aList, aIncludeAliases);
    }
    static TStringList** GetList(TqmClass aClass) { return qmFamilyRegistry(aClass); }
};

// The record of aClass as a class that can create an engine: a TInfo with a constructor (Create). Nil,
// a record of another kind or an abstract class raises E with code 15503 "Unknown <aFamilyWord>
// engine: "<aName>"".
template <class TInfo, class E = EqmBaseRegisterableEngineException>
const TInfo& qmCreatableEngineInfo(TqmClass aClass, std::u16string_view aFamilyWord,
                                   std::u16string_view aName)
{
    auto info = dynamic_cast<const TInfo*>(aClass);
    if (!info || !info->Create)
        throw E(qmUnknownEngineErrorCode, qmUnknownEngineMessage,
                {std::u16string(aFamilyWord), std::u16string(aName)});
    return *info;
}

// Every occurrence of aFrom in aName, in any letter case, replaced by aTo
// ("TqmConstDefaultValueDescriptor" gives "TqmConstDefaultValueEngine").
std::u16string qmReplaceClassNamePart(std::u16string_view aName, std::u16string_view aFrom = u"Descriptor",
                                      std::u16string_view aTo = u"Engine");

// The engine class of a descriptor class name in aEngineFamily: "Descriptor" replaced by aTo, then
// looked up. An unknown engine raises E with code 15503 "Unknown <aFamilyWord> engine: "<name>"".
template <class E = EqmBaseRegisterableEngineException>
TqmClass qmEngineClassForDescriptor(TqmClass aEngineFamily, std::u16string_view aDescriptorClassName,
                                    std::u16string_view aFamilyWord,
                                    std::u16string_view aFrom = u"Descriptor",
                                    std::u16string_view aTo = u"Engine")
{
    std::u16string name = qmReplaceClassNamePart(aDescriptorClassName, aFrom, aTo);
    TqmClass found = TqmRegistryOps::Find(aEngineFamily, name);
    if (!found)
        throw E(qmUnknownEngineErrorCode, qmUnknownEngineMessage, {std::u16string(aFamilyWord), name});
    return found;
}

// The engine of a descriptor: the class qmEngineClassForDescriptor finds, made by its record's
// constructor (TInfo::Create) with aArgs. Unknown or abstract raises E with 15503.
template <class TInfo, class E, class... A>
auto* qmCreateEngineForDescriptor(TqmClass aEngineFamily, std::u16string_view aDescriptorClassName,
                                  std::u16string_view aFamilyWord, A&&... aArgs)
{
    const TqmClass engineClass =
        qmEngineClassForDescriptor<E>(aEngineFamily, aDescriptorClassName, aFamilyWord);
    return qmCreatableEngineInfo<TInfo, E>(engineClass, aFamilyWord, engineClass->ClassName())
        .Create(std::forward<A>(aArgs)...);
}

} // namespace qm
