#pragma once
// The engine's component framework. Class records stand in for class references (a name, a parent, and
// for families chosen by name the family's registry); the small component model (owner, name, owned
// components, component state) carries the engine's components.

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/StringList.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---------------------------------------------------------------------------------------------------
// Class records

class TqmClassInfo;
using TqmClass = const TqmClassInfo*;

// One record per class, made on first request and alive to the end of the process. Families whose
// classes are created by name derive their own record type carrying the family's virtual constructor.
class TqmClassInfo
{
public:
    // aFamilyRegistry: the registry variable of a family root (a class chosen by name); nil otherwise.
    TqmClassInfo(const char16_t* aName, TqmClass aParent, TStringList** aFamilyRegistry = nullptr)
        : ciName(aName), ciParent(aParent), ciFamilyRegistry(aFamilyRegistry)
    {
    }
    TqmClassInfo(const TqmClassInfo&) = delete;
    TqmClassInfo& operator=(const TqmClassInfo&) = delete;
    virtual ~TqmClassInfo() = default;

    std::u16string ClassName() const { return ciName; }
    TqmClass ClassParent() const { return ciParent; }
    // True for this class and its descendants.
    bool InheritsFrom(TqmClass aClass) const;
    TStringList** FamilyRegistry() const { return ciFamilyRegistry; }

private:
    const char16_t* ciName;
    TqmClass ciParent;
    TStringList** ciFamilyRegistry;
};

// In a class body: the class's record and its dynamic class. QM_CLASS_ROOT introduces ClassType.
#define QM_CLASS_ROOT(Name)                                                                                   \
public:                                                                                                        \
    static ::qm::TqmClass StaticClass() noexcept;                                                              \
    virtual ::qm::TqmClass ClassType() const noexcept { return StaticClass(); }                               \
    std::u16string ClassName() const { return ClassType()->ClassName(); }

#define QM_CLASS(Name)                                                                                        \
public:                                                                                                        \
    static ::qm::TqmClass StaticClass() noexcept;                                                              \
    ::qm::TqmClass ClassType() const noexcept override { return StaticClass(); }

// In the class's source file. Parent is a class expression (or nullptr for a root); further arguments
// go to the record's constructor after name and parent.
#define QM_CLASS_INFO_AS(Name, Parent, InfoType, ...)                                                        \
    ::qm::TqmClass Name::StaticClass() noexcept                                                                \
    {                                                                                                          \
        static const InfoType cInfo(u"" #Name, Parent __VA_OPT__(, ) __VA_ARGS__);                             \
        return &cInfo;                                                                                         \
    }
#define QM_CLASS_INFO(Name, Parent) QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmClassInfo)

// The process-wide registry of classes by name (case-insensitive), read when a class is named in a
// setting. Registering a second class under a taken name raises EFilerError.
void RegisterClass(TqmClass aClass);
void UnRegisterClass(TqmClass aClass);
// Nil when the name is not registered.
TqmClass GetClass(std::u16string_view aClassName);
// Raises EClassNotFound ("Class <name> not found") when the name is not registered.
TqmClass FindClass(std::u16string_view aClassName);

// ---------------------------------------------------------------------------------------------------
// Persistent bases of engines and descriptors

// Lives in the engine memory manager; its interfaces are not reference-counted.
class TqmPersistent : public TqmObject, public virtual IInterface
{
    QM_CLASS_ROOT(TqmPersistent)

public:
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
};

// Hands out a lifetime monitor (created on first request, shared by racing callers) that is told Dead
// before the object goes.
class TqmLifetimeTrackedPersistent : public TqmPersistent
{
    QM_CLASS(TqmLifetimeTrackedPersistent)

public:
    ~TqmLifetimeTrackedPersistent() override;

    TqmIntf<IqmLifetimeMonitorRef> GetLifetimeMonitor();
    void BeforeDestruction() override;

private:
    std::atomic<IqmLifetimeMonitorObject*> ltpLifetimeMonitor{nullptr};
};

// ---------------------------------------------------------------------------------------------------
// The component model: an owner destroys the components it owns; a name; the component state.

enum TComponentStateFlag : uint32_t
{
    csLoading = 1u << 0,    // set up by program code; Loaded ends it
    csDestroying = 1u << 1, // BeforeDestruction has begun
    csDesigning = 1u << 2,
    csUpdating = 1u << 3,
};
using TComponentState = uint32_t;

class TComponent : public TqmObject
{
    QM_CLASS_ROOT(TComponent)

public:
    explicit TComponent(TComponent* aOwner);
    // Destroys the owned components and leaves the owner's list.
    ~TComponent() override;
    // Marks this component and its owned components as destroying.
    void BeforeDestruction() override;

    TComponent* Owner() const { return fOwner; }
    const std::u16string& Name() const { return fName; }
    virtual void SetName(const std::u16string& aName) { fName = aName; }
    int ComponentCount() const { return int(fComponents.size()); }
    TComponent* Components(int aIndex) const { return fComponents.at(size_t(aIndex)); }
    // The owned component of that name (case-insensitive), nil when none.
    TComponent* FindComponent(std::u16string_view aName) const;

    TComponentState ComponentState() const { return fState; }
    bool IsLoading() const { return fState & csLoading; }
    bool IsDesigning() const { return fState & csDesigning; }
    bool IsUpdating() const { return fState & csUpdating; }
    bool IsDestroying() const { return fState & csDestroying; }

    // Program code that sets a component up calls BeginLoading, sets its properties, then Loaded.
    void BeginLoading() { fState |= csLoading; }
    virtual void Loaded() { fState &= ~TComponentState(csLoading); }
    // Design-time state, for this component and (by default) the components it owns.
    void SetDesigning(bool aValue, bool aSetChildren = true);
    virtual void Updating() { fState |= csUpdating; }
    virtual void Updated() { fState &= ~TComponentState(csUpdating); }

private:
    void InsertComponent(TComponent* aComponent);
    void RemoveComponent(TComponent* aComponent);

    TComponent* fOwner = nullptr;
    std::u16string fName;
    std::vector<TComponent*> fComponents;
    TComponentState fState = 0;
};

} // namespace qm
