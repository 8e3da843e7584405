/*
 * Gives components their shared behaviour: class records found by name, ownership, links between
 * components, settings streams and a state machine. An owner frees the components it holds, while
 * linked components only tell one another what happens, through NotifyDependents and Notify. State
 * changes are built on those links: SetState moves one step at a time, asks the dependents before
 * a step, runs the hook for it and tells them afterwards. Lifetime monitors and info objects are
 * created on first request, installed by an atomic exchange, and told when their object goes away.
 */
#include "foundation/qmllComponent.h"

#include "foundation/qmllConvertException.h"
#include "foundation/qmllLifetimeMonitorRef.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Class records

bool TqmClassInfo::InheritsFrom(TqmClass aClass) const
{
    // The walk starts at this record itself, so a class counts as inheriting from itself. Records
    // are compared by address, not by name.
    for (TqmClass c = this; c; c = c->ciParent)
        if (c == aClass) return true;
    return false;
}

namespace
{

std::mutex gClassRegistryLock;

// The list is allocated once and not deleted, so a class can still be unregistered while static
// objects are being destroyed. The callers hold gClassRegistryLock for as long as they use the
// reference.
TStringList& ClassRegistry()
{
    static TStringList* registry = new TStringList(dupError, true, false);
    return *registry;
}

} // namespace

// Registering the same record again does nothing; another record under a name already taken
// raises. The list stores plain object pointers, hence the const_cast, which GetClass undoes by
// handing the record out as const again.
void RegisterClass(TqmClass aClass)
{
    std::lock_guard<std::mutex> guard(gClassRegistryLock);
    TStringList& registry = ClassRegistry();
    std::u16string name = aClass->ClassName();
    int index;
    if (registry.Find(name, index))
    {
        if (registry.Objects(index) == aClass) return;
        throw EFilerError(Format(u"A class named %s already exists", {name}));
    }
    registry.AddObject(name, const_cast<TqmClassInfo*>(aClass));
}

// The entry goes only when it holds this very record, so a class that was refused for its name
// cannot remove the one that owns the name.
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
    if (!c) throw EClassNotFound(Format(u"Class %s not found", {std::u16string(aClassName)}));
    return c;
}

// ---------------------------------------------------------------------------------------------------
// Persistent bases

QM_CLASS_INFO_AS(TqmPersistent, nullptr, TqmClassInfo)
QM_CLASS_INFO(TqmLifetimeTrackedPersistent, TqmPersistent)

namespace
{

// The object's id, registered on first request; racing callers end with one id.
TqmBaseID RegisteredID(std::atomic<TqmBaseID>& aVar, TqmObject* aObject)
{
    TqmBaseID id = aVar.load(std::memory_order_acquire);
    if (id == 0)
    {
        TqmBaseID mine = qmRegisterObjectID(aObject);
        // When another caller was first, the failed exchange loads that caller's id into id, so
        // the loser has only its own registration to give back.
        if (aVar.compare_exchange_strong(id, mine, std::memory_order_acq_rel))
            id = mine;
        else
            qmUnregisterObjectID(mine);
    }
    return id;
}

// The exchange leaves 0 behind, so an id is given back once even if this runs again, and an object
// whose id was not requested has nothing to unregister.
void UnregisterID(std::atomic<TqmBaseID>& aVar)
{
    if (TqmBaseID id = aVar.exchange(0)) qmUnregisterObjectID(id);
}

} // namespace

TqmPersistent::~TqmPersistent()
{
    UnregisterID(pInfoID);
}

TqmBaseID TqmPersistent::InfoID()
{
    return RegisteredID(pInfoID, this);
}

void TqmPersistent::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    aContainer->AddPointer(u"SelfPtr", InfoID());
    aContainer->AddString(u"ClassName", ClassName());
}

TqmLifetimeTrackedPersistent::~TqmLifetimeTrackedPersistent()
{
    // The temporary takes over the reference the object held and releases it at the end of the
    // statement. Other holders of the monitor keep it alive.
    TqmIntf<IqmLifetimeMonitorObject>::Adopt(ltpLifetimeMonitor.exchange(nullptr));
}

TqmIntf<IqmLifetimeMonitorRef> TqmLifetimeTrackedPersistent::GetLifetimeMonitor()
{
    IqmLifetimeMonitorObject* installed = ltpLifetimeMonitor.load(std::memory_order_acquire);
    if (!installed)
    {
        TqmIntf<IqmLifetimeMonitorObject> candidate = qmCreateLifetimeMonitor();
        // On success the member takes over the candidate's reference through Detach. On failure
        // installed receives the monitor another thread put there, and the candidate is released
        // when it leaves its scope.
        if (ltpLifetimeMonitor.compare_exchange_strong(installed, candidate.get(), std::memory_order_acq_rel))
            installed = candidate.Detach();
    }
    return qmLifetimeMonitorRef(installed);
}

// The monitor is marked before the destructors run, so its holders learn of the end while the
// object is still whole. An object whose monitor was not requested has none to mark.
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
    if (aOwner) aOwner->InsertComponent(this);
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
            // Each child's destructor calls RemoveComponent on this owner, and that is what
            // shortens the list and ends the loop. A child still at the back after an exception
            // was therefore not destroyed, and the handler deletes it directly.
            qmFree(child);
        }
        catch (...)
        {
            // A refused destruction cannot stop its owner's: the child goes without its first phase.
            if (!fComponents.empty() && fComponents.back() == child) delete child;
        }
    }
    if (fOwner) fOwner->RemoveComponent(this);
}

// Marks the direct children along with the owner, so that they can tell early that they are going.
// Components owned by those children are marked when the children are freed in turn.
void TComponent::BeforeDestruction()
{
    fState |= csDestroying;
    for (TComponent* child : fComponents)
        child->fState |= csDestroying;
    TqmObject::BeforeDestruction();
}

TComponent* TComponent::FindComponent(std::u16string_view aName) const
{
    // Unnamed components have an empty name too, so an empty search text would otherwise find the
    // first of them. Only directly owned components are searched, regardless of letter case.
    if (aName.empty()) return nullptr;
    for (TComponent* c : fComponents)
        if (StringListCompare(c->fName, aName, false) == 0) return c;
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
    if (it != fComponents.end()) fComponents.erase(it);
    aComponent->fOwner = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Component exceptions

std::u16string EqmComponentException::ComponentText(const TqmComponent* aComponent)
{
    if (!aComponent) return u"<nil pointer>";
    if (!aComponent->Name().empty()) return aComponent->Name();
    return Format(u"<unnamed %s instance>", {aComponent->ClassName()});
}

// Text and code are read before SetMessage replaces the message they come from. Code 9732 on a
// component named Server1 ends the message with "Server1: <text> [$2604/9732]", the same number in
// hexadecimal and decimal.
void EqmComponentException::ComposeFor(const TqmComponent* aComponent, bool aWithCode)
{
    std::u16string component = ComponentText(aComponent);
    std::u16string text = MessageText();
    uint32_t code = ErrorCode();
    SetMessage(aWithCode ? Format(u"QumraDB: %s: %s [$%x/%d]", {component, text, code, code})
                         : Format(u"QumraDB: %s: %s [no error code]", {component, text}));
}

EqmComponentException::EqmComponentException(const TqmComponent* aComponent, int64_t aErrorCode)
    : EqmBaseException(TqmBareInit{})
{
    // Takes the pending message left for this code without clearing it.
    InitCode(aErrorCode);
    ComposeFor(aComponent, true);
}

EqmComponentException::EqmComponentException(const TqmComponent* aComponent, std::u16string_view aMsg)
    : EqmBaseException(aMsg)
{
    ComposeFor(aComponent, false);
}

EqmComponentException::EqmComponentException(const TqmComponent* aComponent, std::u16string_view aMsg,
                                             std::initializer_list<FormatArg> aArgs)
    : EqmBaseException(aMsg, aArgs)
{
    ComposeFor(aComponent, false);
}

EqmComponentException::EqmComponentException(const TqmComponent* aComponent, int64_t aErrorCode,
                                             std::u16string_view aAltMsg)
    : EqmBaseException(aErrorCode, aAltMsg)
{
    ComposeFor(aComponent, true);
}

EqmComponentException::EqmComponentException(const TqmComponent* aComponent, int64_t aErrorCode,
                                             std::u16string_view aAltMsg,
                                             std::initializer_list<FormatArg> aArgs)
    : EqmBaseException(aErrorCode, aAltMsg, aArgs)
{
    ComposeFor(aComponent, true);
}

// ---------------------------------------------------------------------------------------------------
// Iteration

int32_t TqmIterationList::Add(void* aItem)
{
    // A refused component gives -1. Notify takes that as the end of this branch and does not go on
    // to the component's own dependents.
    if (!AcceptItem(static_cast<TqmComponent*>(aItem))) return -1;
    return TqmSortedList::Add(aItem);
}

bool TqmIterationList::AcceptItem(TqmComponent*)
{
    return true;
}

// The list is ordered by display name, so changing the display name of a component while it is in
// the list leaves the order stale.
int8_t TqmIterationList::Compare(void* aListItem, void* aItem)
{
    return qmCompareStringLocaleIC(static_cast<TqmComponent*>(aListItem)->GetDisplayName(),
                                   static_cast<TqmComponent*>(aItem)->GetDisplayName());
}

TqmIterationData::~TqmIterationData()
{
    delete IgnoreIterateClasses;
}

void TqmIterationData::SetIgnoreClasses(const std::vector<std::u16string>& aClasses)
{
    // Without classes no list is created, and Notify skips its class test on the nil pointer.
    // Repeated calls add to the same list.
    if (aClasses.empty()) return;
    if (!IgnoreIterateClasses) IgnoreIterateClasses = new TqmFastStringListIC(dupIgnore);
    for (const std::u16string& c : aClasses)
        IgnoreIterateClasses->Add(c);
}

// A broadcast owns its list and frees it here. TqmIterationData leaves its list alone, because
// IterateDependentsEx hands that one back to its caller.
TqmBroadcastData::~TqmBroadcastData()
{
    qmFreeAndNil(IteratonList);
}

// ---------------------------------------------------------------------------------------------------
// Info objects

TqmComponent& TqmComponentInfo::Component()
{
    // The info object is reference-counted and can outlive its component. The getters reach the
    // component through here, so a late call raises instead of touching freed memory.
    TqmComponent* c = ciComponent.load();
    if (!c) throw EqmComponentException(nullptr, u"The component of this info object is gone");
    return *c;
}

std::u16string TqmComponentInfo::GetClassName()
{
    return Component().ClassName();
}

std::u16string TqmComponentInfo::GetName()
{
    return Component().Name();
}

std::u16string TqmComponentInfo::GetDisplayName()
{
    return Component().GetDisplayName();
}

std::u16string TqmComponentInfo::GetDisplayCategory()
{
    return Component().DisplayCategory();
}

TqmUnicodeStrings TqmComponentInfo::GetStatsCaptions()
{
    TStringList list;
    Component().GetStatsCaptions(list);
    TqmUnicodeStrings r;
    qmStringsToArray(&list, r);
    return r;
}

TqmUnicodeStrings TqmComponentInfo::GetStatsValues()
{
    TStringList list;
    Component().GetStatsValues(list);
    TqmUnicodeStrings r;
    qmStringsToArray(&list, r);
    return r;
}

TqmIntf<IInterface> TqmComponentInfo::QueryByID(const TGUID& aInterfaceID)
{
    if (aInterfaceID == IqmComponentInfo31000::IID)
        return TqmIntf<IInterface>(static_cast<IqmComponentInfo31000*>(this));
    if (aInterfaceID == IqmComponentInfoDisconnect::IID)
        return TqmIntf<IInterface>(static_cast<IqmComponentInfoDisconnect*>(this));
    // The base class does not implement this interface or the state one, so the cast asks the
    // actual object. A plain component info falls through to nil, which qmcCreateInstance reports
    // as qmE_NOINTERFACE.
    if (aInterfaceID == IqmLoggableComponentInfo31000::IID)
    {
        if (auto* logged = dynamic_cast<IqmLoggableComponentInfo31000*>(this))
            return TqmIntf<IInterface>(logged);
    }
    else if (aInterfaceID == IqmStateComponentInfo31000::IID)
    {
        if (auto* state = dynamic_cast<IqmStateComponentInfo31000*>(this)) return TqmIntf<IInterface>(state);
    }
    return nullptr;
}

bool TqmLoggableComponentInfo::GetLogEnabled()
{
    auto* c = dynamic_cast<TqmLoggableComponent*>(&Component());
    return c && c->EventLogEnabled();
}

TqmIntf<IqmComponentInfo31000> TqmLoggableComponentInfo::GetEventLogInfo()
{
    auto* c = dynamic_cast<TqmLoggableComponent*>(&Component());
    if (!c || !c->EventLog()) return nullptr;
    return TqmIntf<IqmComponentInfo31000>(c->EventLog()->GetComponentInfo());
}

// A component without states reads as Inactive.
TqmState TqmStateComponentInfo::GetState()
{
    auto* c = dynamic_cast<TqmStateComponent*>(&Component());
    return c ? c->State() : qmsInactive;
}

// ---------------------------------------------------------------------------------------------------
// TqmComponent

QM_CLASS_INFO(TqmComponent, TComponent)

TqmComponent::TqmComponent(TComponent* aOwner)
    : TComponent(aOwner), qmcDependentList(qmNew<TqmListPadlock>(qmNew<TqmSortedList>()))
{
}

TqmComponent::~TqmComponent()
{
    // Set when BeforeDestruction has already told the dependents. A component deleted directly
    // comes here without it, and its dependents must still drop their links; an exception cannot
    // be let out of a destructor.
    if (!qmcDestroying)
    {
        try
        {
            NotifyDependents(qmnoDestroying, nullptr, nullptr);
        }
        catch (...)
        {
            // Every dependent was told and unlinked all the same.
        }
    }
    if (TqmComponentInfo* info = qmcComponentInfo.exchange(nullptr))
    {
        // The info object is disconnected before the component's reference to it is released,
        // since others may keep holding it. The dependents list is freed last because the
        // notification above needs it.
        info->Disconnect();
        TqmIntf<TqmComponentInfo>::Adopt(info);
    }
    TqmIntf<IqmLifetimeMonitorObject>::Adopt(qmcLifetimeMonitor.exchange(nullptr));
    UnregisterID(qmcComponentID);
    qmFreeAndNil(qmcDependentList);
}

// The dependents hear of the end while the object still has its full class, so their virtual calls
// back into it reach the overrides of the descendants. In the destructor those parts would already
// be gone.
void TqmComponent::BeforeDestruction()
{
    NotifyDependents(qmnoDestroying, nullptr, nullptr);
    if (IqmLifetimeMonitorObject* monitor = qmcLifetimeMonitor.load(std::memory_order_acquire))
        monitor->Dead();
    TComponent::BeforeDestruction();
}

void TqmComponent::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    aContainer->AddPointer(u"SelfPtr", GetComponentID());
    aContainer->AddString(u"ClassName", ClassName());
    if (IsDisplayNameStored()) aContainer->AddString(u"DisplayName", qmcDisplayName);
    if (!qmcDisplayCategory.empty()) aContainer->AddString(u"DisplayCategory", qmcDisplayCategory);
    TStringList captions, values;
    GetStatsCaptions(captions);
    GetStatsValues(values);
    TqmIntf<IqmExceptionDataContainer> stats = aContainer->AddContainer(u"Stats");
    // Captions and values come from two separate virtual calls. They are paired by position, and
    // the shorter list sets the number of pairs.
    int n = std::min(captions.Count(), values.Count());
    for (int i = 0; i < n; ++i)
        stats->AddString(captions.Strings(i), values.Strings(i));
}

TqmIntf<TqmComponentInfo> TqmComponent::CreateComponentInfo()
{
    return TqmIntf<TqmComponentInfo>(qmNew<TqmComponentInfo>(this));
}

// The tests go from the most derived class to the base. A state component is also a loggable and a
// registerable one, so testing those first would give it the more general exception. A nil class,
// or one outside these families, raises the exception as it was passed.
void TqmComponent::ThrowComponentExceptionFor(TqmClass aClass, EqmComponentException&& aException)
{
    if (aClass && aClass->InheritsFrom(TqmStateComponent::StaticClass()))
        throw EqmStateComponentException(std::move(aException));
    if (aClass && aClass->InheritsFrom(TqmLoggableComponent::StaticClass()))
        throw EqmLoggableComponentException(std::move(aException));
    if (aClass && aClass->InheritsFrom(TqmBaseLog::StaticClass()))
        throw EqmBaseLogException(std::move(aException));
    if (aClass && aClass->InheritsFrom(TqmRegisterableComponent::StaticClass()))
        throw EqmRegisterableComponentException(std::move(aException));
    throw std::move(aException);
}

void TqmComponent::ThrowComponentException(EqmComponentException&& aException) const
{
    ThrowComponentExceptionFor(ClassType(), std::move(aException));
}

void TqmComponent::CheckComponentError(int64_t aErrorCode)
{
    if (aErrorCode != 0) RaiseComponentError(aErrorCode);
}

// DoRaiseComponentError runs first and may raise an exception of its own; when it returns, the one
// for the component's class is raised. Either way control does not come back to the caller, and
// RunTransition relies on that.
void TqmComponent::RaiseComponentError(int64_t aErrorCode)
{
    DoRaiseComponentError(aErrorCode);
    ThrowComponentException(EqmComponentException(this, aErrorCode));
}

void TqmComponent::RaiseComponentError(std::u16string_view aMsg)
{
    DoRaiseComponentError(aMsg);
    ThrowComponentException(EqmComponentException(this, aMsg));
}

void TqmComponent::RaiseComponentError(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs)
{
    DoRaiseComponentError(aMsg, aArgs);
    ThrowComponentException(EqmComponentException(this, aMsg, aArgs));
}

void TqmComponent::RaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg)
{
    DoRaiseComponentError(aErrorCode, aAltMsg);
    ThrowComponentException(EqmComponentException(this, aErrorCode, aAltMsg));
}

void TqmComponent::RaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg,
                                       std::initializer_list<FormatArg> aArgs)
{
    DoRaiseComponentError(aErrorCode, aAltMsg, aArgs);
    ThrowComponentException(EqmComponentException(this, aErrorCode, aAltMsg, aArgs));
}

namespace
{

// Holds the read side of a dependents list for a scope.
class TqmDependentsRead
{
  public:
    // The lock is taken while the member is initialized. If BeginRead raises, the object was not
    // built and the destructor does not call EndRead.
    explicit TqmDependentsRead(TqmListPadlock* aList) : fAccess(aList), fList(aList->BeginRead()) {}
    ~TqmDependentsRead() { fAccess->EndRead(); }
    TqmWriteableList& List() { return *fList; }

  private:
    TqmListPadlock* fAccess;
    TqmWriteableList* fList;
};

class TqmDependentsWrite
{
  public:
    explicit TqmDependentsWrite(TqmListPadlock* aList) : fAccess(aList), fList(aList->BeginWrite()) {}
    ~TqmDependentsWrite() { fAccess->EndWrite(); }
    TqmWriteableList& List() { return *fList; }

  private:
    TqmListPadlock* fAccess;
    TqmWriteableList* fList;
};

} // namespace

// Links one way only: aComponent will be told about this one. A link to itself is ignored, since
// the component would then be its own receiver.
void TqmComponent::LinkDependent(TqmComponent* aComponent)
{
    if (!aComponent || aComponent == this) return;
    TqmDependentsWrite access(qmcDependentList);
    access.List().Add(aComponent);
}

void TqmComponent::UnlinkDependent(TqmComponent* aComponent)
{
    if (!aComponent) return;
    TqmDependentsWrite access(qmcDependentList);
    access.List().Remove(aComponent);
}

bool TqmComponent::IsLinked(TqmComponent* aComponent)
{
    TqmDependentsRead access(qmcDependentList);
    return access.List().IndexOf(aComponent) >= 0;
}

int32_t TqmComponent::DependentCount()
{
    return qmcDependentList->Count();
}

// The two lists are locked one after the other, not together, so two threads linking the same pair
// from opposite ends cannot block each other. A component being destroyed takes no new links,
// because its dependents may already have been told.
void TqmComponent::LinkMutually(TqmComponent* aComponent)
{
    if (!aComponent || qmcDestroying || aComponent->qmcDestroying) return;
    aComponent->LinkDependent(this);
    LinkDependent(aComponent);
}

void TqmComponent::UnlinkMutually(TqmComponent* aComponent)
{
    if (!aComponent) return;
    aComponent->UnlinkDependent(this);
    UnlinkDependent(aComponent);
}

namespace
{

// True while aDependent is still in the list; the list's lock is held only for the lookup.
bool StillLinked(TqmListPadlock* aList, TqmComponent* aDependent)
{
    TqmDependentsRead access(aList);
    return access.List().IndexOf(aDependent) >= 0;
}

} // namespace

void TqmComponent::NotifyDependents(TqmNotifyOp aOp, void* aParam, TqmComponent* aExclude)
{
    // No lock is held while a receiver runs: receivers notify further components, whose lists would
    // otherwise be locked in whatever order the links happen to form. The walk goes over a snapshot
    // and rechecks each dependent before telling it, so one that an earlier receiver unlinked (a freed
    // component unlinks itself on its way out) is skipped and never touched.
    std::vector<TqmComponent*> snapshot;
    {
        // The flag goes up before the first receiver runs. From then on LinkMutually refuses this
        // component, and a second Destroying notification returns here at once.
        TqmDependentsRead access(qmcDependentList);
        if (qmcDestroying && aOp == qmnoDestroying) return;
        if (aOp == qmnoDestroying) qmcDestroying = true;
        TqmWriteableList& list = access.List();
        snapshot.reserve(size_t(list.Count()));
        for (int32_t i = 0; i < list.Count(); ++i)
            snapshot.push_back(static_cast<TqmComponent*>(list.Items(i)));
    }

    std::exception_ptr first;
    for (size_t i = snapshot.size(); i-- > 0;)
    {
        TqmComponent* dependent = snapshot[i];
        if (dependent == aExclude || !StillLinked(qmcDependentList, dependent)) continue;
        // For the other operations an exception ends the walk and reaches the caller.
        // StateChanging depends on this: a dependent vetoes a step by raising EqmAbortStateChange.
        if (aOp != qmnoDestroying)
        {
            dependent->Notify(this, aOp, aParam);
            continue;
        }
        // A destroyed component must be forgotten by all its dependents, so one that raises does
        // not stop the walk. The first exception is kept and raised once the others have been
        // told.
        try
        {
            dependent->Notify(this, aOp, aParam);
        }
        catch (...)
        {
            if (!first) first = std::current_exception();
        }
        // Whatever the receiver did, it keeps no link to a component that goes away. One list is
        // locked at a time.
        if (StillLinked(qmcDependentList, dependent))
        {
            try
            {
                dependent->UnlinkDependent(this);
            }
            catch (...)
            {
                if (!first) first = std::current_exception();
            }
            // The dependent removed its link in a separate step above; this removes the opposite
            // one. The scope of the write lock ends with the block, before the next receiver runs.
            TqmDependentsWrite access(qmcDependentList);
            access.List().Remove(dependent);
        }
    }
    if (first) std::rethrow_exception(first);
}

void TqmComponent::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    switch (aOp)
    {
    case qmnoDestroying:
        // Breaks both directions. Overrides that hold a pointer to the sender clear it themselves
        // and then call this method.
        UnlinkMutually(aSender);
        break;
    case qmnoIterate:
    case qmnoBroadcast:
    {
        auto* data = static_cast<TqmIterationData*>(aParam);
        if (!data || !data->IteratonList) break;
        int32_t index;
        // Links are usually mutual, so the graph has cycles, and the list doubles as the record of
        // visited components. With A and B linked, A adds itself and tells B, B adds itself and
        // tells A, and A finds itself here and stops.
        if (data->IteratonList->Find(this, index)) break;
        // An ignored component is neither added nor passed through; what lies behind it is reached
        // only over another path.
        if (data->IgnoreIterateClasses && data->IgnoreIterateClasses->IndexOf(ClassName()) >= 0) break;
        if (data->IteratonList->Add(this) < 0) break;
        // Comes after the Add above. In the opposite order two linked components would call each
        // other without end.
        NotifyDependents(aOp, aParam, nullptr);
        if (aOp == qmnoBroadcast)
        {
            auto* broadcast = static_cast<TqmBroadcastData*>(data);
            // The carried operation is delivered after the component's dependents have been
            // reached, so it arrives from the far ends inward. The call is virtual, which lets
            // overrides handle the operation as if it had been sent to them directly.
            Notify(broadcast->bdSender, broadcast->bdNotifyOp, broadcast->bdParam);
        }
        break;
    }
    default:
        break;
    }
}

// NotifyDependents reaches the direct dependents, while this reaches everything linked through
// them, once each. It starts at the component itself, which therefore receives its own
// notification, as the last one and with itself as sender.
void TqmComponent::Broadcast(TqmNotifyOp aNotifyOp, void* aParam,
                             const std::vector<std::u16string>& aIgnoreClasses)
{
    TqmBroadcastData data;
    data.IteratonList = qmNew<TqmIterationList>();
    data.SetIgnoreClasses(aIgnoreClasses);
    data.bdSender = this;
    data.bdNotifyOp = aNotifyOp;
    data.bdParam = aParam;
    Notify(nullptr, qmnoBroadcast, &data);
}

TqmIterationList* TqmComponent::IterateDependents(TqmIterationList* aList)
{
    return IterateDependentsEx({}, aList);
}

// The result includes this component, since the walk starts with it. Entries already in a list
// passed in count as visited and are not walked again. When aList is nil the caller takes over the
// new list.
TqmIterationList* TqmComponent::IterateDependentsEx(const std::vector<std::u16string>& aIgnoreClasses,
                                                    TqmIterationList* aList)
{
    TqmIterationList* list = aList ? aList : qmNew<TqmIterationList>();
    try
    {
        TqmIterationData data;
        data.IteratonList = list;
        data.SetIgnoreClasses(aIgnoreClasses);
        Notify(nullptr, qmnoIterate, &data);
    }
    catch (...)
    {
        // A list the caller handed in stays the caller's.
        if (!aList) qmFreeAndNil(list);
        throw;
    }
    return list;
}

void TqmComponent::LoadConfig(TqmBaseComponentConfiguration&) {}

void TqmComponent::DoLoadConfig(TqmBaseComponentConfiguration& aConfig)
{
    LoadConfig(aConfig);
    // The handler runs after the virtual LoadConfig, so it sees the settings of every class level
    // in place.
    if (qmcOnSettingsLoaded) qmcOnSettingsLoaded(*this);
}

void TqmComponent::SaveConfig(TqmBaseComponentConfiguration&) {}

void TqmComponent::GetConfigSettings(TqmBaseSettings&) {}

namespace
{

constexpr uint32_t cBadStreamVersion = 15498;

void AssertThat(bool aCondition, const char16_t* aWhat)
{
    if (!aCondition) throw EAssertionFailed(aWhat);
}

} // namespace

// Starts the component's part of the stream with a version number and its name. Descendants call
// this first and then append their own version and values, so loading has to read in the same
// order.
void TqmComponent::SaveSettingsToStream(TqmWriter& aWriter)
{
    AssertThat(!Name().empty(), u"A component without a name has no settings stream");
    aWriter.WriteInteger(int32_t(1));
    aWriter.WriteString(Name());
}

void TqmComponent::LoadSettingsFromStream(TqmReader& aReader)
{
    AssertThat(!Name().empty(), u"A component without a name has no settings stream");
    if (aReader.ReadInteger() != 1) throw EqmComponentException(this, cBadStreamVersion);
    // The set reader finds components regardless of case, so the name is compared the same way.
    AssertThat(StringListCompare(aReader.ReadString(), Name(), false) == 0,
               u"The settings stream belongs to another component");
}

// Tries the component's own class first and then its ancestors, so the nearest match wins. For a
// TqmStateComponent and the suffix "Editor" it asks for "TqmStateComponentEditor", then
// "TqmLoggableComponentEditor", and so on up to "TComponentEditor". The lookup uses the general
// class registry, not the one of registerable components.
TqmClass TqmComponent::FindClassRecursive(std::u16string_view aSuffix)
{
    for (TqmClass c = ClassType(); c; c = c->ClassParent())
        if (TqmClass found = GetClass(c->ClassName() + std::u16string(aSuffix))) return found;
    return nullptr;
}

bool TqmComponent::UIStatsVisible()
{
    TStringList captions;
    GetStatsCaptions(captions);
    return captions.Count() > 0;
}

void TqmComponent::GetStatsCaptions(TStrings&) {}

void TqmComponent::GetStatsValues(TStrings&) {}

std::u16string TqmComponent::GetDisplayOnlyValue(std::u16string_view)
{
    return u"(not implemented)";
}

int32_t TqmComponent::qmcCreateInstance(TqmObject*, const TGUID& aClassID, IInterface* aOuter,
                                        const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface)
{
    aInterface = nullptr;
    // The component info is the one class served here, and without aggregation. The result was
    // cleared before this test, so a refused call leaves no old interface behind.
    if (!(aClassID == CLSID_qmComponentInfo) || aOuter) return qmE_NOTIMPL;
    aInterface = GetComponentInfo()->QueryByID(aInterfaceID);
    return aInterface ? qmS_OK : qmE_NOINTERFACE;
}

std::u16string TqmComponent::GetDisplayName() const
{
    if (!qmcDisplayName.empty()) return qmcDisplayName;
    if (!Name().empty()) return Name();
    return ClassName();
}

// A display name that repeats the component name or the class name, in whatever letter case, does
// not count as stored, and WriteInfo leaves it out.
bool TqmComponent::IsDisplayNameStored() const
{
    return !qmcDisplayName.empty() && StringListCompare(qmcDisplayName, Name(), false) != 0 &&
           StringListCompare(qmcDisplayName, ClassName(), false) != 0;
}

std::u16string TqmComponent::VersionText()
{
    double version = qmEngineVersion / 10000.0;
    // The whole part is printed on its own and the fraction as "0.nnnn", whose first two
    // characters are then dropped. A version of 45200 gives 4 and "0.5200 ...", together "4.5200
    // ..." followed by the build description.
    double whole = std::floor(version);
    std::u16string fraction = Format(u"%0.4f %s", {version - whole, qmEngineBuildDescription});
    return Format(u"%d.", {int32_t(whole)}) + fraction.substr(2);
}

TqmIntf<IqmLifetimeMonitorRef> TqmComponent::GetLifetimeMonitor()
{
    IqmLifetimeMonitorObject* installed = qmcLifetimeMonitor.load(std::memory_order_acquire);
    if (!installed)
    {
        TqmIntf<IqmLifetimeMonitorObject> candidate = qmCreateLifetimeMonitor();
        if (qmcLifetimeMonitor.compare_exchange_strong(installed, candidate.get(), std::memory_order_acq_rel))
            installed = candidate.Detach();
    }
    return qmLifetimeMonitorRef(installed);
}

// Racing callers may each create an info object, and one of them is kept. An override of
// CreateComponentInfo should therefore do no more than build the object. The returned reference is
// in addition to the one the component keeps.
TqmIntf<TqmComponentInfo> TqmComponent::GetComponentInfo()
{
    TqmComponentInfo* installed = qmcComponentInfo.load(std::memory_order_acquire);
    if (!installed)
    {
        TqmIntf<TqmComponentInfo> candidate = CreateComponentInfo();
        if (qmcComponentInfo.compare_exchange_strong(installed, candidate.get(), std::memory_order_acq_rel))
            installed = candidate.Detach(); // the component keeps this reference
    }
    return TqmIntf<TqmComponentInfo>(installed);
}

TqmBaseID TqmComponent::GetComponentID()
{
    return RegisteredID(qmcComponentID, this);
}

// Id 0 stands for no component and gives nil. An id that is not registered, or that belongs to an
// object of another kind, raises, so callers need not test for a wrong class.
TqmComponent* TqmComponent::LookupByComponentID(TqmBaseID aID)
{
    if (aID == 0) return nullptr;
    TqmObject* object = nullptr;
    TqmComponent* component =
        qmTryGetClassOfPointer(aID, object) ? dynamic_cast<TqmComponent*>(object) : nullptr;
    if (!component) throw EInvalidCast(u"Invalid class typecast");
    return component;
}

std::u16string qmFormatThousands(int64_t aValue)
{
    std::u16string digits = Format(u"%d", {aValue});
    size_t start = !digits.empty() && digits[0] == u'-' ? 1 : 0;
    char16_t separator = DefaultFormatSettings().ThousandSeparator;
    // Works from the right, so the positions still to come are not moved by an insertion. For
    // -1234567 the separators go in at 5 and then at 2, giving "-1,234,567" with a comma. The
    // start offset keeps one from landing right after the minus sign: "-123" stays as it is.
    for (size_t pos = digits.size(); pos > start + 3;)
    {
        pos -= 3;
        digits.insert(pos, 1, separator);
    }
    return digits;
}

// ---------------------------------------------------------------------------------------------------
// TqmRegisterableComponent

QM_CLASS_INFO(TqmRegisterableComponent, TqmComponent)

namespace
{

std::mutex gComponentClassesLock;
// A registry of its own, apart from the general one above. It is created by the first registration
// and deleted with the last entry, so nil means that no component class is registered. Guarded by
// gComponentClassesLock.
TStringList* gComponentClasses = nullptr;

} // namespace

void TqmRegisterableComponent::RegisterClass(TqmClass aClass)
{
    std::unique_lock<std::mutex> guard(gComponentClassesLock);
    if (!gComponentClasses) gComponentClasses = new TStringList(dupError, true, false);
    std::u16string name = aClass->ClassName();
    int index;
    if (gComponentClasses->Find(name, index))
    {
        // The lock is given up first, so the exception is built and raised without holding it.
        // Unlike the general registry, this one also refuses the same class a second time.
        guard.unlock();
        ThrowComponentExceptionFor(
            aClass, EqmComponentException(nullptr, u"The class \"%s\" is already registered", {name}));
    }
    gComponentClasses->AddObject(name, const_cast<TqmClassInfo*>(aClass));
}

void TqmRegisterableComponent::UnregisterClass(TqmClass aClass)
{
    std::lock_guard<std::mutex> guard(gComponentClassesLock);
    if (!gComponentClasses) return;
    int index;
    if (gComponentClasses->Find(aClass->ClassName(), index)) gComponentClasses->Delete(index);
    // The exchange sets the pointer to nil before the list is deleted, and a later registration
    // starts with a new list.
    if (gComponentClasses->Count() == 0) delete std::exchange(gComponentClasses, nullptr);
}

TqmClass TqmRegisterableComponent::FindRegisteredClass(std::u16string_view aClassName)
{
    std::lock_guard<std::mutex> guard(gComponentClassesLock);
    int index;
    if (!gComponentClasses || !gComponentClasses->Find(aClassName, index)) return nullptr;
    return static_cast<TqmClass>(gComponentClasses->Objects(index));
}

// Replaces the content of aList with the classes that inherit from aBase, aBase itself included
// when it is registered. The lock is held throughout, so no class can be registered or
// unregistered while the list is being filled.
void TqmRegisterableComponent::GetRegisteredClasses(TqmClass aBase, TStrings& aList)
{
    std::lock_guard<std::mutex> guard(gComponentClassesLock);
    aList.BeginUpdate();
    try
    {
        aList.Clear();
        if (gComponentClasses)
            for (int i = 0; i < gComponentClasses->Count(); ++i)
            {
                auto c = static_cast<TqmClass>(gComponentClasses->Objects(i));
                if (c->InheritsFrom(aBase))
                    aList.AddObject(gComponentClasses->Strings(i), gComponentClasses->Objects(i));
            }
    }
    catch (...)
    {
        // EndUpdate has to match BeginUpdate on the failing path too, or the list would stay in
        // its update state.
        aList.EndUpdate();
        throw;
    }
    aList.EndUpdate();
}

// ---------------------------------------------------------------------------------------------------
// Settings and configuration

std::u16string TqmBaseSetting::LabelText() const
{
    if (!_Label.empty()) return _Label;
    std::u16string r;
    for (size_t i = 0; i < Name.size(); ++i)
    {
        // "EventLogEnabled" becomes "Event Log Enabled". Each capital from A to Z after the first
        // character gets a space, so a run of them is split letter by letter: "UIStats" gives "U I
        // Stats".
        if (i > 0 && Name[i] >= u'A' && Name[i] <= u'Z') r += u' ';
        r += Name[i];
    }
    return r;
}

void TqmBaseComponentConfiguration::SetValueStream(const std::u16string&, TStream&) {}

void TqmBaseComponentConfiguration::GetValueStream(const std::u16string&, TStream&) {}

void TqmBaseComponentConfiguration::SetValue(const std::u16string&, const Variant&) {}

// The base stores nothing and answers with the caller's default. Since LoadConfig passes the
// current values as defaults, loading from a plain configuration changes nothing.
Variant TqmBaseComponentConfiguration::GetValue(const std::u16string&, const Variant& aDefault)
{
    return aDefault;
}

// Writes version 2: for each component its name, the length of its settings in bytes, and the
// settings. The length lets a reader step over a component it does not have. Nameless components
// are left out because loading finds them by name.
void TqmIterationList::SaveSettingsToStream(TqmWriter& aWriter)
{
    aWriter.WriteInteger(int32_t(2));
    aWriter.WriteListBegin();
    for (int32_t i = 0; i < Count(); ++i)
    {
        TqmComponent* component = Component(i);
        if (component->Name().empty()) continue;
        aWriter.WriteString(component->Name());
        TqmMemoryStream stream;
        {
            TqmWriter inner(stream);
            component->SaveSettingsToStream(inner);
            // The inner writer is buffered, so the stream's size is right only after the flush.
            inner.FlushBuffer();
        }
        aWriter.WriteInteger(int64_t(stream.Size()));
        aWriter.Write(stream.Memory(), stream.Size());
    }
    aWriter.WriteListEnd();
}

void TqmIterationList::LoadSetttingsFromStream(TqmReader& aReader)
{
    int32_t version = aReader.ReadInteger();
    if (version == 2)
    {
        TqmFastStringListIC byName(dupIgnore);
        for (int32_t i = 0; i < Count(); ++i)
            if (!Component(i)->Name().empty()) byName.AddObject(Component(i)->Name(), Component(i));
        aReader.ReadListBegin();
        while (!aReader.EndOfList())
        {
            std::u16string name = aReader.ReadString();
            int64_t length = aReader.ReadInt64();
            if (length < 0) throw EqmComponentException(nullptr, cBadStreamVersion);
            TqmMemoryStream stream;
            // Read in pieces: a damaged length must not allocate more than the stream holds.
            uint8_t chunk[4096];
            for (int64_t left = length; left > 0;)
            {
                int64_t n = std::min<int64_t>(left, int64_t(sizeof(chunk)));
                aReader.Read(chunk, n);
                stream.Write(chunk, n);
                left -= n;
            }
            int index;
            // The block has been read in full by now, so an unknown name is skipped simply by
            // doing nothing. A known component reads from its own copy of the block, and one that
            // leaves bytes unread does not disturb the next entry.
            if (byName.Find(name, index))
            {
                stream.SetPosition(0);
                TqmReader inner(stream);
                static_cast<TqmComponent*>(byName.Objects(index))->LoadSettingsFromStream(inner);
            }
        }
        aReader.ReadListEnd();
    }
    else if (version == 1)
    {
        // Version 1 holds all the names in one text and then the settings one after another
        // without lengths. A component that is missing here cannot be stepped over, so its name
        // raises. Names are compared exactly in this branch.
        TStringList names;
        names.SetText(aReader.ReadString());
        for (int i = 0; i < names.Count(); ++i)
        {
            TqmComponent* found = nullptr;
            for (int32_t k = 0; k < Count() && !found; ++k)
                if (Component(k)->Name() == names.Strings(i)) found = Component(k);
            if (!found) throw EqmComponentException(nullptr, cBadStreamVersion);
            found->LoadSettingsFromStream(aReader);
        }
    }
    else
        throw EqmComponentException(nullptr, cBadStreamVersion);
}

// ---------------------------------------------------------------------------------------------------
// Event logs

QM_CLASS_INFO(TqmBaseLog, TqmRegisterableComponent)
QM_CLASS_INFO(TqmLoggableComponent, TqmRegisterableComponent)

bool TqmBaseLog::Enabled()
{
    // The lock of the dependents list also guards blEnabled, here and in SetEnabled.
    TqmDependentsWrite access(DependentList());
    return blEnabled;
}

void TqmBaseLog::SetEnabled(bool aValue)
{
    TqmDependentsWrite access(DependentList());
    blEnabled = aValue;
}

// The link makes the log tell this component when it is destroyed, and Notify then clears the
// pointer. Either the old or the new log may be nil, as the link methods ignore nil.
void TqmLoggableComponent::SetEventLog(TqmBaseLog* aValue)
{
    if (aValue == lcEventLog) return;
    UnlinkMutually(lcEventLog);
    lcEventLog = aValue;
    LinkMutually(aValue);
}

void TqmLoggableComponent::lcLog(const std::u16string& aMsg, uint32_t aMsgNumber, TqmLogPriority aPriority,
                                 const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias)
{
    // Without a log, or with logging switched off, the message is dropped silently. The other
    // overloads behave the same way.
    if (GetEventLogEnabled() && lcEventLog)
        lcEventLog->WriteString(aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TqmLoggableComponent::lcLog(const std::u16string& aMsg, std::initializer_list<FormatArg> aArgs,
                                 uint32_t aMsgNumber, TqmLogPriority aPriority,
                                 const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias)
{
    if (GetEventLogEnabled() && lcEventLog)
        lcEventLog->WriteString(aMsg, aArgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TqmLoggableComponent::lcLog(const std::u16string& aMsg, const void* aData, size_t aDataLen,
                                 uint32_t aMsgNumber, TqmLogPriority aPriority,
                                 const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias)
{
    if (GetEventLogEnabled() && lcEventLog)
        lcEventLog->WriteBlock(aMsg, aData, aDataLen, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TqmLoggableComponent::lcLogs(const TqmUnicodeStrings& aMsgs, uint32_t aMsgNumber,
                                  TqmLogPriority aPriority, const std::u16string& aCategory, TDateTime aWhen,
                                  int32_t aWhenBias)
{
    if (GetEventLogEnabled() && lcEventLog)
        lcEventLog->WriteStrings(aMsgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TqmLoggableComponent::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    // Cleared before the inherited Notify removes the links, so lcLog no longer finds the log once
    // this component is detached from it.
    if (aOp == qmnoDestroying && aSender && aSender == lcEventLog) lcEventLog = nullptr;
    TqmRegisterableComponent::Notify(aSender, aOp, aParam);
}

TqmIntf<TqmComponentInfo> TqmLoggableComponent::CreateComponentInfo()
{
    return TqmIntf<TqmComponentInfo>(qmNew<TqmLoggableComponentInfo>(this));
}

// ---------------------------------------------------------------------------------------------------
// State components

namespace
{

// The next single step from a state toward a target, indexed by the numeric values of TqmState.
// From Inactive to Started the table gives Stopped first and Started on the second lookup; the way
// back also goes through Stopped. The Unsupported row leads only to itself, so that state has no
// way out.
constexpr TqmState cNextState[4][4] = {
    // target: Inactive, Unsupported, Stopped, Started
    {qmsInactive, qmsUnsupported, qmsStopped, qmsStopped},            // from Inactive
    {qmsUnsupported, qmsUnsupported, qmsUnsupported, qmsUnsupported}, // from Unsupported
    {qmsInactive, qmsInactive, qmsStopped, qmsStarted},               // from Stopped
    {qmsStopped, qmsStopped, qmsStopped, qmsStarted},                 // from Started
};

// Names the step between two states and thereby selects its hook. Jumps over a state, such as
// Inactive to Started, are Invalid. Inactive to Unsupported is None although the state changes, so
// it runs without a hook.
constexpr TqmStateTransition cTransition[4][4] = {
    // next: Inactive, Unsupported, Stopped, Started
    {qmstNone, qmstNone, qmstInitializing, qmstInvalid},     // from Inactive
    {qmstInvalid, qmstNone, qmstInvalid, qmstInvalid},       // from Unsupported
    {qmstDeactivating, qmstInvalid, qmstNone, qmstStarting}, // from Stopped
    {qmstInvalid, qmstInvalid, qmstStopping, qmstNone},      // from Started
};

const char16_t* const cStateTexts[] = {u"Inactive", u"Unsupported", u"Stopped", u"Started"};
const char16_t* const cTransitionTexts[] = {u"None",     u"Initializing", u"Deactivating",
                                            u"Starting", u"Stopping",     u"Invalid"};

// Class name and message of the exception being handled.
void DescribeCurrentException(std::u16string& aClassName, std::u16string& aMessage)
{
    // Raises the current exception again to sort it by type, so this must be called from within a
    // catch block. A bare throw outside of one ends the program.
    try
    {
        throw;
    }
    catch (const Exception& e)
    {
        aClassName = Utf8ToUtf16(e.ClassName());
        aMessage = e.Message();
    }
    catch (const std::exception& e)
    {
        aClassName = qmExceptionClassName(e);
        aMessage = Utf8ToUtf16(e.what());
    }
    catch (...)
    {
        aClassName = u"<unknown>";
        aMessage.clear();
    }
}

} // namespace

const char16_t* qmStateText(TqmState aState)
{
    return aState <= qmsStarted ? cStateTexts[aState] : u"";
}

const char16_t* qmStateTransitionText(TqmStateTransition aTransition)
{
    return aTransition <= qmstInvalid ? cTransitionTexts[aTransition] : u"";
}

// Both values index the table without a check, so they must be among the four states.
TqmState qmNextState(TqmState aCurrent, TqmState aTarget)
{
    return cNextState[aCurrent][aTarget];
}

TqmStateTransition qmStateTransition(TqmState aCurrent, TqmState aNext)
{
    return cTransition[aCurrent][aNext];
}

bool qmIsUpwardTransition(TqmStateTransition aTransition)
{
    return aTransition == qmstInitializing || aTransition == qmstStarting;
}

QM_CLASS_INFO(TqmStateComponent, TqmLoggableComponent)

TqmStateComponent::TqmStateComponent(TComponent* aOwner) : TqmLoggableComponent(aOwner)
{
    scEnabled = true;
}

TqmStateComponent::~TqmStateComponent()
{
    // BeforeDestruction closed the component; one that was deleted without it is closed here, its
    // hooks no longer reaching the descendants that are gone.
    try
    {
        Close();
    }
    catch (...)
    {
    }
}

void TqmStateComponent::BeforeDestruction()
{
    // Closing comes first, while the component is complete and its dependents are still linked.
    // They see the ordinary state changes before they hear that the component is being destroyed.
    Close();
    TqmLoggableComponent::BeforeDestruction();
}

void TqmStateComponent::Loaded()
{
    TqmLoggableComponent::Loaded();
    // While the component loads, the two active properties are only stored; this is where they
    // take effect, the design-time one in a designer and the other at run time.
    if (GetActive()) return;
    if (IsDesigning())
    {
        try
        {
            SetActive(scActiveDesigntime);
        }
        catch (...)
        {
            // No design-time error handler is installed: the failure is dropped.
        }
    }
    else
        SetActive(scActiveRuntime);
}

void TqmStateComponent::SetEnabled(bool aValue)
{
    if (aValue == scEnabled) return;
    // The component is closed before the flag drops. Enabling it again does not start it; the flag
    // is consulted only by the upward steps.
    if (!aValue) SetActive(false);
    scEnabled = aValue;
}

bool TqmStateComponent::GetActive()
{
    // Stopped counts as active too, since the component is initialized in that state.
    return scState == qmsStopped || scState == qmsStarted;
}

void TqmStateComponent::SetActive(bool aValue)
{
    if (aValue)
        SetState(qmsStarted);
    else if (scState != qmsUnsupported)
        SetState(qmsInactive);
}

void TqmStateComponent::SetActiveDesigntime(bool aValue)
{
    scActiveDesigntime = aValue;
    if (IsDesigning() && !IsLoading())
    {
        try
        {
            SetActive(aValue);
        }
        catch (...)
        {
            // The property shows what was reached, not what was asked for. A failed start has
            // closed the component by now, so the flag goes back to false before the exception is
            // passed on.
            scActiveDesigntime = GetActive();
            throw;
        }
        scActiveDesigntime = GetActive();
    }
}

void TqmStateComponent::SetActiveRuntime(bool aValue)
{
    scActiveRuntime = aValue;
    if (!IsDesigning() && !IsLoading())
    {
        try
        {
            SetActive(aValue);
        }
        catch (...)
        {
            scActiveRuntime = GetActive();
            throw;
        }
        scActiveRuntime = GetActive();
    }
}

// Repeats TakeStep until the target is reached or a step is refused, which ends the call quietly
// short of the target. Any target other than Inactive can also fail with an exception, and then
// the component is closed completely, not left halfway.
void TqmStateComponent::SetState(TqmState aTarget)
{
    if (aTarget == qmsInactive)
    {
        // Deactivation always completes and never raises: every step is forced through.
        TqmState from, next;
        while (scState != aTarget)
            if (!TakeStep(aTarget, from, next)) return;
        return;
    }
    if (aTarget == qmsStarted && scState != aTarget) scLastStartError.clear();
    // Both are kept outside the try block because the log line names the step that failed. If
    // DoStarting raises on the way from Inactive to Started, they hold Stopped and Started,
    // although the call began at Inactive.
    TqmState from = scState, next = scState;
    try
    {
        while (scState != aTarget)
            if (!TakeStep(aTarget, from, next)) return;
    }
    catch (...)
    {
        std::u16string className, message;
        DescribeCurrentException(className, message);
        if (aTarget == qmsStarted) scLastStartError = message;
        uint32_t code = uint32_t(qmConvertCurrentException(nullptr, this, 0));
        // A failure to write the log must not prevent the close below or replace the original
        // exception, which the last statement raises again.
        try
        {
            lcLog(u"Error while changing state (%s -> %s): %s: %s",
                  {qmStateText(from), qmStateText(next), className, message}, code, lpError, u"default", 0,
                  qmLogNoTimeBias);
        }
        catch (...)
        {
        }
        // Cannot raise and does not come back here: the close takes the branch above.
        SetState(qmsInactive);
        throw;
    }
}

// Does one step of SetState and reports whether to go on. False means the state did not move,
// because there is no further step or a dependent refused it. aFrom and aNext are set before
// anything can raise, so the caller can report them.
bool TqmStateComponent::TakeStep(TqmState aTarget, TqmState& aFrom, TqmState& aNext)
{
    aFrom = scState;
    aNext = qmNextState(aFrom, aTarget);
    const bool closing = aTarget == qmsInactive;
    // Normally None. When a hook starts another state change, this holds the outer step;
    // RunTransition then raises, and EndTransition puts the outer step back.
    const TqmStateTransition saved = scStateTransition;
    const TqmStateTransition transition = qmStateTransition(aFrom, aNext);
    bool proceed = true;
    try
    {
        scStateTransition = transition;
        StateTransitionChanged();
        // From Unsupported the next state is Unsupported again, so the loop in SetState ends here
        // instead of running forever. The dependents are asked before the hook runs, while nothing
        // has been changed yet.
        if (aNext == scState || !StateChanging(scState, aNext))
            proceed = false;
        else
            RunTransition(transition, saved, aFrom, aNext);
    }
    catch (...)
    {
        EndTransition(saved, true);
        // While closing, a step whose hook or handler raised still moves the state on. The start
        // time is cleared here because StateChanged, which normally does it, may not have been
        // reached.
        if (!closing) throw;
        // Deactivation always completes.
        if (aFrom == qmsStarted) scStartTime = 0;
        scState = aNext;
        return true;
    }
    EndTransition(saved, closing);
    return proceed;
}

void TqmStateComponent::RunTransition(TqmStateTransition aTransition, TqmStateTransition aSaved,
                                      TqmState aFrom, TqmState aNext)
{
    AssertThat(aSaved == qmstNone, u"A state step began while another one is in progress");
    qmCallTransitionHook(reinterpret_cast<uintptr_t>(this));
    switch (aTransition)
    {
    case qmstNone:
        break;
    case qmstDeactivating:
        DoDeactivating();
        break;
    case qmstStopping:
        DoStopping();
        break;
    case qmstInvalid:
        // Does not fall into the next case: RaiseComponentError always leaves by an exception.
        RaiseComponentError(SqmInvalidStateTransition);
    case qmstInitializing:
    case qmstStarting:
        // Checked for upward steps only, so a disabled component can still be stopped and
        // deactivated.
        if (!scEnabled) RaiseComponentError(SqmComponentDisabled);
        try
        {
            if (aTransition == qmstInitializing)
                DoInitializing();
            else
                DoStarting();
        }
        catch (...)
        {
            // A failed upward step is undone by its opposite: Initializing by DoDeactivating,
            // Starting by DoStopping. Those hooks must therefore cope with a component that was
            // only partly set up. The state still has its old value at this point.
            try
            {
                if (aTransition == qmstInitializing)
                    DoDeactivating();
                else
                    DoStopping();
            }
            catch (...)
            {
                // The first failure is the one reported.
            }
            throw;
        }
        break;
    }
    // A hook must not move the state itself, or the assignment below would overwrite what it did.
    AssertThat(scState == aFrom, u"The state changed during its own step");
    // Set before the notifications, so dependents and handlers that ask for the state see the new
    // one.
    scState = aNext;
    StateChanged(aFrom, aNext);
    // Stopped is entered from both sides, so AfterStopped runs after initializing as well as after
    // stopping.
    if (aNext == qmsStopped)
        AfterStopped();
    else if (aNext == qmsStarted)
        AfterStarted();
}

void TqmStateComponent::EndTransition(TqmStateTransition aSaved, bool aSwallow)
{
    scStateTransition = aSaved;
    try
    {
        StateTransitionChanged();
    }
    catch (...)
    {
        // While closing, an error in the handler is dropped so that the close can go on. Otherwise
        // it is raised, and SetState treats it as a failure of the step.
        if (!aSwallow) throw;
    }
}

void TqmStateComponent::DependencyStateChanged(TqmStateComponent* aSender, bool aChanging, TqmState aOldState,
                                               TqmState aNewState)
{
    // A component in the middle of its own step does not react. This stops two linked components
    // from driving each other back and forth.
    if (scStateTransition != qmstNone) return;
    TqmStateTransition t = qmStateTransition(aOldState, aNewState);
    if (t == qmstNone || t == qmstInvalid) return;
    if (FollowsDependency(aSender, aChanging, t, aNewState)) SetState(aNewState);
}

// Decides whether this component moves along with a sender that is about to change; the later
// notification is not acted on. Going up, a component that the sender depends on goes first. Going
// down, a component that depends on the sender goes first. In both cases the dependency is running
// for as long as its user is.
bool TqmStateComponent::FollowsDependency(TqmStateComponent* aSender, bool aChanging,
                                          TqmStateTransition aSenderTransition, TqmState aNewState)
{
    if (!aChanging) return false;
    // The step this component would take itself must have the same direction. If the sender goes
    // from Started to Stopped and this one is Inactive, its step would be Initializing, so it
    // stays down.
    TqmStateTransition mine = qmStateTransition(scState, qmNextState(scState, aNewState));
    if (qmIsUpwardTransition(aSenderTransition))
        return qmIsUpwardTransition(mine) && aSender->DependsOn(this);
    return !qmIsUpwardTransition(mine) && DependsOn(aSender);
}

// By default a component depends on nothing and so follows nobody down. Descendants override this
// to name the components they need running.
bool TqmStateComponent::DependsOn(TqmComponent*)
{
    return false;
}

void TqmStateComponent::CheckInactive()
{
    // Inactive and Unsupported both pass. In a designer or during an update the component is
    // closed on the caller's behalf; otherwise the caller has to close it first.
    if (scState != qmsStopped && scState != qmsStarted) return;
    if (IsDesigning() || IsUpdating())
        SetActive(false);
    else
        RaiseComponentError(SqmComponentMustBeInactive);
}

void TqmStateComponent::CheckInactiveOrStopped()
{
    if (scState != qmsStarted) return;
    if (IsDesigning() || IsUpdating())
        SetState(qmsStopped);
    else
        RaiseComponentError(SqmComponentMustBeInactiveOrStopped);
}

void TqmStateComponent::CheckStarted()
{
    if (scState != qmsStarted && (IsDesigning() || IsUpdating())) SetActive(true);
    // Tested again after SetActive, because a refused step ends quietly and leaves the component
    // short of Started.
    if (scState != qmsStarted) RaiseComponentError(SqmComponentMustBeStarted);
}

bool TqmStateComponent::StateChanging(TqmState aCurrent, TqmState aNext)
{
    TqmStateChange change{aCurrent, aNext};
    try
    {
        NotifyDependents(qmnoStateChanging, &change, nullptr);
    }
    catch (const EqmAbortStateChange&)
    {
        // A dependent raised this to refuse the step. The notification stops there, so the
        // remaining dependents are not asked. Other exceptions pass through and count as a failed
        // step.
        return false;
    }
    return true;
}

// The active property for the current mode follows the state here, so it is right before the
// dependents and the handler run. An exception from either of them skips the start time below.
void TqmStateComponent::StateChanged(TqmState aOld, TqmState aNew)
{
    if (IsDesigning())
        scActiveDesigntime = aNew == qmsStarted;
    else
        scActiveRuntime = aNew == qmsStarted;
    TqmStateChange change{aOld, aNew};
    NotifyDependents(qmnoStateChanged, &change, nullptr);
    if (scOnStateChanged) scOnStateChanged(*this);
    // Nonzero only after a change to Started; other states reset it, and UptimeText shows nothing
    // for 0.
    scStartTime = aNew != aOld && aNew == qmsStarted ? Now() : 0;
}

void TqmStateComponent::StateTransitionChanged()
{
    if (scOnStateTransChanged) scOnStateTransChanged(*this);
}

// Carries out the activation that loading only noted down. The note is cleared afterwards, so a
// second call does nothing, but it remains if the start raises.
void TqmStateComponent::SwitchToSavedActive()
{
    if (scSavedActive != 0) SetActive(true);
    scSavedActive = 0;
}

void TqmStateComponent::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    TqmLoggableComponent::Notify(aSender, aOp, aParam);
    if ((aOp == qmnoStateChanging || aOp == qmnoStateChanged) && aParam)
        if (auto* sender = dynamic_cast<TqmStateComponent*>(aSender))
        {
            // Both notifications carry a TqmStateChange from StateChanging or StateChanged, which
            // lives only for the length of the call. Senders without states are passed over.
            auto* change = static_cast<TqmStateChange*>(aParam);
            DependencyStateChanged(sender, aOp == qmnoStateChanging, change->From, change->To);
        }
}

void TqmStateComponent::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmLoggableComponent::WriteInfo(aContainer);
    aContainer->AddString(u"State", qmStateText(scState));
    aContainer->AddString(u"StateTransition", qmStateTransitionText(scStateTransition));
}

void TqmStateComponent::GetStatsCaptions(TStrings& aList)
{
    // GetStatsValues must add its rows under the same conditions and in the same order, because
    // WriteInfo pairs the two lists by position.
    if (ShowsUptime()) aList.Add(u"Uptime");
    if (ShowsLastStartError()) aList.Add(u"Last Start Error");
    TqmLoggableComponent::GetStatsCaptions(aList);
}

void TqmStateComponent::GetStatsValues(TStrings& aList)
{
    if (ShowsUptime()) aList.Add(UptimeText(scStartTime, Now()));
    if (ShowsLastStartError()) aList.Add(scLastStartError);
    TqmLoggableComponent::GetStatsValues(aList);
}

std::u16string TqmStateComponent::UptimeText(TDateTime aStartTime, TDateTime aNow)
{
    if (aStartTime == 0) return {};
    TDateTime up = aNow - aStartTime;
    // A TDateTime counts days, so the whole part is the number of days and the fraction the time.
    // A difference of 2.5 gives "2.12:00:00".
    return Format(u"%d.", {int32_t(std::trunc(up))}) + FormatDateTime(u"hh:mm:ss", up);
}

TqmIntf<TqmComponentInfo> TqmStateComponent::CreateComponentInfo()
{
    return TqmIntf<TqmComponentInfo>(qmNew<TqmStateComponentInfo>(this));
}

void TqmStateComponent::GetConfigSettings(TqmBaseSettings& aSettings)
{
    TqmLoggableComponent::GetConfigSettings(aSettings);
    // The same names serve as keys in LoadConfig and SaveConfig, so a change here has to be made
    // there too.
    for (const char16_t* name : {u"Active", u"EventLogEnabled"})
    {
        auto* setting = new TqmBaseSetting;
        setting->Name = name;
        setting->PropertyName = name;
        setting->DefaultValue = Variant(u"false");
        setting->SettingType = qmstBoolean;
        aSettings.AddSetting(setting);
    }
}

void TqmStateComponent::LoadConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmLoggableComponent::LoadConfig(aConfig);
    // The current value is the default, so a store without this entry leaves the setting as it is.
    // The active flag below is only remembered until SwitchToSavedActive.
    SetEventLogEnabled(aConfig.GetValue(u"EventLogEnabled", Variant(EventLogEnabled())).AsBoolean());
    // Stores keep the flag as a Boolean (SaveConfig) or a number; either reads as 1 or 0.
    scSavedActive = aConfig.GetValue(u"Active", Variant(scSavedActive)).AsBoolean() ? 1 : 0;
}

void TqmStateComponent::SaveConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmLoggableComponent::SaveConfig(aConfig);
    aConfig.SetValue(u"EventLogEnabled", Variant(EventLogEnabled()));
    aConfig.SetValue(u"Active", Variant(Active()));
}

void TqmStateComponent::SaveSettingsToStream(TqmWriter& aWriter)
{
    TqmLoggableComponent::SaveSettingsToStream(aWriter);
    // The version of this class's own part, separate from the one the base wrote.
    // LoadSettingsFromStream refuses other numbers, so an added value needs a new version and a
    // reader that knows both.
    aWriter.WriteInteger(int32_t(1));
    aWriter.WriteBoolean(EventLogEnabled());
    aWriter.WriteBoolean(Active());
}

// Reads back exactly what SaveSettingsToStream wrote, inherited part first. Loading does not start
// the component; it only records that it was active.
void TqmStateComponent::LoadSettingsFromStream(TqmReader& aReader)
{
    TqmLoggableComponent::LoadSettingsFromStream(aReader);
    if (aReader.ReadInteger() != 1) throw EqmComponentException(this, cBadStreamVersion);
    SetEventLogEnabled(aReader.ReadBoolean());
    scSavedActive = aReader.ReadBoolean() ? 1 : 0;
}

} // namespace qm
