#include "foundation/qmllComponent.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <algorithm>
#include <mutex>

namespace qm {

// ---------------------------------------------------------------------------------------------------
// Class records

bool TqmClassInfo::InheritsFrom(TqmClass aClass) const
{
    for (TqmClass c = this; c; c = c->ciParent)
        if (c == aClass)
            return true;
    return false;
}

namespace {

std::mutex gClassRegistryLock;

TStringList& ClassRegistry()
{
    static TStringList* registry = new TStringList(dupError, true, false);
    return *registry;
}

} // namespace

void RegisterClass(TqmClass aClass)
{
    std::lock_guard<std::mutex> guard(gClassRegistryLock);
    TStringList& registry = ClassRegistry();
    std::u16string name = aClass->ClassName();
    int index;
    if (registry.Find(name, index))
    {
        if (registry.Objects(index) == aClass)
            return;
        throw EFilerError(Format(u"A class named %s already exists", {name}));
    }
    registry.AddObject(name, const_cast<TqmClassInfo*>(aClass));
}

void UnRegisterClass(TqmClass aClass)
{
    std::lock_guard<std::mutex> guard(gClassRegistryLock);
    TStringList& registry = ClassRegistry();
    int index;
    if (registry.Find(aClass->ClassName(), index) && registry.Objects(index) == aClass)
        registry.Delete(index);
}

TqmClass GetClass(std::u16string_view aClassName)
{
    std::lock_guard<std::mutex> guard(gClassRegistryLock);
    TStringList& registry = ClassRegistry();
    int index;
    return registry.Find(aClassName, index) ? static_cast<TqmClass>(registry.Objects(index)) : nullptr;
}

TqmClass FindClass(std::u16string_view aClassName)
{
    TqmClass c = GetClass(aClassName);
    if (!c)
        throw EClassNotFound(Format(u"Class %s not found", {std::u16string(aClassName)}));
    return c;
}

// ---------------------------------------------------------------------------------------------------
// Persistent bases

QM_CLASS_INFO_AS(TqmPersistent, nullptr, TqmClassInfo)
QM_CLASS_INFO(TqmLifetimeTrackedPersistent, TqmPersistent)

TqmLifetimeTrackedPersistent::~TqmLifetimeTrackedPersistent()
{
    TqmIntf<IqmLifetimeMonitorObject>::Adopt(ltpLifetimeMonitor.exchange(nullptr));
}

TqmIntf<IqmLifetimeMonitorRef> TqmLifetimeTrackedPersistent::GetLifetimeMonitor()
{
    IqmLifetimeMonitorObject* installed = ltpLifetimeMonitor.load(std::memory_order_acquire);
    if (!installed)
    {
        TqmIntf<IqmLifetimeMonitorObject> candidate = qmCreateLifetimeMonitor();
        if (ltpLifetimeMonitor.compare_exchange_strong(installed, candidate.get(), std::memory_order_acq_rel))
            installed = candidate.Detach();
    }
    return qmQueryInterface<IqmLifetimeMonitorRef>(installed);
}

void TqmLifetimeTrackedPersistent::BeforeDestruction()
{
    if (IqmLifetimeMonitorObject* monitor = ltpLifetimeMonitor.load(std::memory_order_acquire))
        monitor->Dead();
    TqmPersistent::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------------
// TComponent

QM_CLASS_INFO_AS(TComponent, nullptr, TqmClassInfo)

TComponent::TComponent(TComponent* aOwner)
{
    if (aOwner)
        aOwner->InsertComponent(this);
}

TComponent::~TComponent()
{
    fState |= csDestroying;
    // The last owned component first; each one leaves the list as it goes.
    while (!fComponents.empty())
    {
        TComponent* child = fComponents.back();
        try
        {
            qmFree(child);
        }
        catch (...)
        {
            // A refused destruction cannot stop its owner's: the child goes without its first phase.
            if (!fComponents.empty() && fComponents.back() == child)
                delete child;
        }
    }
    if (fOwner)
        fOwner->RemoveComponent(this);
}

void TComponent::BeforeDestruction()
{
    fState |= csDestroying;
    for (TComponent* child : fComponents)
        child->fState |= csDestroying;
    TqmObject::BeforeDestruction();
}

TComponent* TComponent::FindComponent(std::u16string_view aName) const
{
    if (aName.empty())
        return nullptr;
    for (TComponent* c : fComponents)
        if (StringListCompare(c->fName, aName, false) == 0)
            return c;
    return nullptr;
}

void TComponent::SetDesigning(bool aValue, bool aSetChildren)
{
    if (aValue)
        fState |= csDesigning;
    else
        fState &= ~TComponentState(csDesigning);
    if (aSetChildren)
        for (TComponent* c : fComponents)
            c->SetDesigning(aValue, true);
}

void TComponent::InsertComponent(TComponent* aComponent)
{
    fComponents.push_back(aComponent);
    aComponent->fOwner = this;
}

void TComponent::RemoveComponent(TComponent* aComponent)
{
    auto it = std::find(fComponents.begin(), fComponents.end(), aComponent);
    if (it != fComponents.end())
        fComponents.erase(it);
    aComponent->fOwner = nullptr;
}

} // namespace qm
