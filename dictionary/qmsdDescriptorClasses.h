#pragma once
// What the descriptor units share: class records that carry a family's virtual constructor, creation
// of a descriptor by class, the freeing of owned descriptors from destructors and containers, name
// comparisons, the messages every container raises and the stream checks.

#include "dictionary/qmsdDictionaryItem.h"
#include "foundation/qmllComponent.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllStreams.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm
{

inline constexpr uint32_t qmInvalidDescriptorNumberErrorCode = 9999;
inline constexpr uint32_t qmNameNotUniqueErrorCode = 10009;

inline constexpr char16_t SqmIndexOutOfBounds[] = u"Index out of bounds: %d";
inline constexpr char16_t SqmClassNotSupported[] = u"%s class is not supported: %s";

// The class record of a family whose classes are created by class: Create is the family's virtual
// constructor with the arguments A.
template <class T, class... A> class TqmFactoryClassInfo : public TqmClassInfo
{
  public:
    using TCreate = T* (*)(A...);

    TqmFactoryClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                        TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }

    template <class C> static T* New(A... aArgs) { return qmNew<C>(std::forward<A>(aArgs)...); }

    const TCreate Create;
};

// In the source file: the class record of Name (parent Parent) with its factory; the family form also
// names the registry variable of a family root.
#define QM_FACTORY_CLASS_INFO(Name, Parent, InfoType)                                                        \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), InfoType, &InfoType::template New<Name>)
#define QM_FACTORY_FAMILY_CLASS_INFO(Name, Parent, InfoType, Registry)                                       \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), InfoType, &InfoType::template New<Name>, &Registry)

// The factory of aClass, which must belong to the family of aRoot and carry a record of type Info;
// anything else is a programming error (EInvalidCast).
template <class Info> const Info& qmFactoryOf(TqmClass aClass, TqmClass aRoot)
{
    const Info* info = dynamic_cast<const Info*>(aClass);
    if (!info || !aClass->InheritsFrom(aRoot))
        throw EInvalidCast(u"Invalid class typecast: " +
                           (aClass ? aClass->ClassName() : std::u16string(u"nil")) + u" is not a " +
                           aRoot->ClassName());
    return *info;
}

// Frees an owned descriptor from a destructor: a refused two-phase release still destroys it.
template <class T> void qmFreeDescriptorQuietly(T*& aObject) noexcept
{
    T* object = std::exchange(aObject, nullptr);
    if (!object) return;
    try
    {
        qmFree(object);
    }
    catch (...)
    {
        delete object;
    }
}

// Frees owned descriptors, last first. A descriptor that refuses stays in the list with those before it.
template <class T> void qmFreeDescriptors(std::vector<T*>& aObjects)
{
    while (!aObjects.empty())
    {
        qmFree(aObjects.back());
        aObjects.pop_back();
    }
}

template <class T> void qmFreeDescriptorsQuietly(std::vector<T*>& aObjects) noexcept
{
    while (!aObjects.empty())
    {
        T* object = aObjects.back();
        aObjects.pop_back();
        qmFreeDescriptorQuietly(object);
    }
}

// Names in the dictionary compare without regard to letter case.
inline bool qmSameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

// Reads an element word of a descriptor stream; any other value raises E with 15498.
template <class E> void qmExpectIdent(TqmReader& aReader, std::u16string_view aWord)
{
    if (aReader.NextValue() != vaIdent || aReader.ReadIdent() != aWord)
        throw E(qmIncompatibleStreamErrorCode);
}

// Reads the version of a descriptor's own body part; one outside aLowest..aHighest raises E with 15498.
template <class E> int32_t qmReadBodyVersion(TqmReader& aReader, int32_t aLowest, int32_t aHighest)
{
    const int32_t version = aReader.ReadInteger();
    if (version < aLowest || version > aHighest) throw E(qmIncompatibleStreamErrorCode);
    return version;
}

// A class named in a stream, looked up in the family of aFamily; unknown raises E with 15499
// "%s class is not supported: %s" (aKind, the name).
template <class E>
TqmClass qmFindStreamedClass(TqmClass aFamily, std::u16string_view aKind, const std::u16string& aClassName)
{
    TqmClass found = TqmBaseRegisterableDescriptor::FindDescriptorClass(aFamily, aClassName);
    if (!found)
        throw E(qmClassNotSupportedErrorCode, SqmClassNotSupported, {std::u16string(aKind), aClassName});
    return found;
}

// Start and stop of a unit that registers descriptor classes, reference-counted: the first start
// registers the classes aClasses lists, in order; the last stop removes them.
class TqmDescriptorClassesUnit
{
  public:
    using TClasses = std::vector<TqmClass> (*)();

    constexpr explicit TqmDescriptorClassesUnit(TClasses aClasses) : fClasses(aClasses) {}

    void Start()
    {
        std::lock_guard lock(fLock);
        if (fStarted++ > 0) return;
        for (TqmClass c : fClasses())
            TqmBaseRegisterableDescriptor::RegisterDescriptor(c);
    }

    void Stop()
    {
        std::lock_guard lock(fLock);
        if (fStarted == 0 || --fStarted > 0) return;
        for (TqmClass c : fClasses())
            TqmBaseRegisterableDescriptor::UnregisterDescriptor(c);
    }

  private:
    TClasses fClasses;
    std::mutex fLock;
    int fStarted = 0;
};

} // namespace qm
