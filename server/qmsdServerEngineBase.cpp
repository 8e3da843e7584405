/*
 * Implements the common part of the abstract server engine and of the monitors that attach to it.
 * Monitors arrive as linked components and are also kept in a list portal of their own, which the
 * object notifications walk under the read side while linking and unlinking take the write side.
 * Sessions hang on a separate chain under its own padlock, and stopping the engine frees them from
 * the tail. The convert methods turn exceptions into result codes. A monitor follows its engine
 * through Notify, which turns state changes into hook calls and drops the pointer when the engine
 * is destroyed.
 */
#include "server/qmsdServerEngineBase.h"

#include "foundation/qmllConvertException.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineObjects.h"
#include "server/qmsdServerEngineSession.h"

#include <memory>
#include <mutex>

namespace qm
{

namespace
{

// Holds the read or the write side of a list portal for a scope.
template <bool Write> class TqmPortalHold
{
  public:
    // The list pointer comes from the portal's Begin call and is meant for use only while this
    // object lives, since the destructor makes the matching End call.
    explicit TqmPortalHold(TqmListPortal* aPortal)
        : fPortal(aPortal), fList(Write ? aPortal->BeginWrite() : aPortal->BeginRead())
    {
    }
    ~TqmPortalHold()
    {
        if constexpr (Write)
            fPortal->EndWrite();
        else
            fPortal->EndRead();
    }
    // A copy would end the same hold twice.
    TqmPortalHold(const TqmPortalHold&) = delete;
    TqmPortalHold& operator=(const TqmPortalHold&) = delete;
    TqmWriteableList& List() { return *fList; }

  private:
    TqmListPortal* fPortal;
    TqmWriteableList* fList;
};
using TqmPortalRead = TqmPortalHold<false>;
using TqmPortalWrite = TqmPortalHold<true>;

// Indexed by TqmServerObjectKind, so the order must follow that enumeration: index 3 is "Cursors".
// GetStatsValues emits its counts in the same order.
constexpr const char16_t* cCounterCaptions[qmServerObjectKindCount] = {
    u"Sessions", u"Databases", u"Transaction Contexts", u"Cursors", u"Statements"};

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmBaseServerEngine

QM_CLASS_INFO(TqmBaseServerEngine, TqmStateComponent)

TqmBaseServerEngine::TqmBaseServerEngine(TComponent* aOwner)
    : TqmStateComponent(aOwner), bseMonitors(qmNew<TqmListPortal>(qmNew<TqmSortedList>()))
{
}

TqmBaseServerEngine::~TqmBaseServerEngine()
{
    // Descendants stop the engine in their own destructors; whatever is left closes here.
    try
    {
        // An exception that left a destructor would end the program, so whatever Close raises is
        // dropped here.
        Close();
    }
    catch (...)
    {
    }
    qmFreeAndNil(bseMonitors);
}

uint32_t TqmBaseServerEngine::bseConvertException(const std::exception& aException,
                                                  TqmAbstractServerObject* aObject)
{
    // A null log stands for logging switched off. Without an object, the conversion uses the
    // engine's own version in place of the object's minimum.
    TqmBaseLog* log = EventLogEnabled() ? EventLog() : nullptr;
    return uint32_t(
        qmConvertException(aException, log, aObject, aObject ? aObject->MinVersion() : qmEngineVersion));
}

// Call this only from inside a catch handler: the bare throw raises the current exception again to
// learn its type, and with none in flight it terminates the process. Types not derived from
// std::exception take the second handler.
uint32_t TqmBaseServerEngine::bseConvertCurrentException(TqmAbstractServerObject* aObject)
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return bseConvertException(e, aObject);
    }
    catch (...)
    {
        TqmBaseLog* log = EventLogEnabled() ? EventLog() : nullptr;
        return uint32_t(
            qmConvertCurrentException(log, aObject, aObject ? aObject->MinVersion() : qmEngineVersion));
    }
}

void TqmBaseServerEngine::bseExtendableObjectCreated(TqmExtendableServerObject* aObject)
{
    // The read side stays held across the monitor calls, so the list cannot change under the loop
    // through LinkDependent or UnlinkDependent.
    TqmPortalRead read(bseMonitors);
    for (int32_t i = 0; i < read.List().Count(); ++i)
    {
        // The cast relies on LinkDependent adding nothing but TqmBaseEngineMonitor pointers to
        // this list.
        auto* monitor = static_cast<TqmBaseEngineMonitor*>(read.List().Items(i));
        if (monitor->State() == qmsStarted) monitor->ExtendableObjectCreated(aObject);
    }
}

void TqmBaseServerEngine::bseExtendableObjectDestroyed(TqmExtendableServerObject* aObject)
{
    TqmPortalRead read(bseMonitors);
    for (int32_t i = 0; i < read.List().Count(); ++i)
    {
        auto* monitor = static_cast<TqmBaseEngineMonitor*>(read.List().Items(i));
        if (monitor->State() == qmsStarted) monitor->ExtendableObjectDestroyed(aObject);
    }
}

int32_t TqmBaseServerEngine::bseCreateInstance(TqmAbstractSession* aSession, const std::u16string& aName,
                                               const TGUID& aClassID, IInterface* aOuter,
                                               const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface)
{
    // Cleared first, so that a request nobody answers leaves no earlier interface in the caller's
    // variable.
    aInterface = nullptr;
    // This reserved name, in any letter case, addresses the engine itself and leaves the
    // dependents out.
    if (StringListCompare(aName, u"<ServerEngine>", false) == 0)
        return qmcCreateInstance(aSession, aClassID, aOuter, aInterfaceID, aInterface);
    // The deleter hands the list to qmFree on each way out, including an exception from a
    // component.
    std::unique_ptr<TqmIterationList, void (*)(TqmIterationList*)> components(
        IterateDependents(), [](TqmIterationList* l) { qmFree(l); });
    int32_t result = qmE_NOINTERFACE;
    for (int32_t i = 0; i < components->Count(); ++i)
    {
        TqmComponent* component = components->Component(i);
        // An empty name offers the request to one dependent after another until one returns
        // qmS_OK. If a name matches no dependent, the result stays qmE_NOINTERFACE.
        if (!aName.empty() && StringListCompare(component->Name(), aName, false) != 0) continue;
        result = component->qmcCreateInstance(aSession, aClassID, aOuter, aInterfaceID, aInterface);
        if (result == qmS_OK) break;
    }
    return result;
}

uint32_t TqmBaseServerEngine::SessionOpen(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                                          const std::u16string& aPassword,
                                          const std::u16string& aConnectedFrom, uint32_t aTimeout)
{
    return SessionOpenEx(aSession, aUserName, aPassword, aConnectedFrom, aTimeout, qmEngineVersion);
}

void TqmBaseServerEngine::LinkDependent(TqmComponent* aComponent)
{
    TqmStateComponent::LinkDependent(aComponent);
    // Other dependents are linked by the base class alone and never enter the monitor list.
    if (auto* monitor = dynamic_cast<TqmBaseEngineMonitor*>(aComponent))
    {
        // The count changes with the list, so that a link and an unlink at once leave it right.
        TqmPortalWrite monitors(bseMonitors);
        monitors.List().Add(monitor);
        bseMonitorCount.store(monitors.List().Count(), std::memory_order_release);
    }
}

void TqmBaseServerEngine::UnlinkDependent(TqmComponent* aComponent)
{
    TqmStateComponent::UnlinkDependent(aComponent);
    if (auto* monitor = dynamic_cast<TqmBaseEngineMonitor*>(aComponent))
    {
        TqmPortalWrite monitors(bseMonitors);
        monitors.List().Remove(monitor);
        bseMonitorCount.store(monitors.List().Count(), std::memory_order_release);
    }
}

void TqmBaseServerEngine::DoStopping()
{
    TqmStateComponent::DoStopping();
    std::lock_guard hold(bseSessionsPadlock);
    // The tail is read anew on each pass, so the loop depends on Free taking the session off the
    // chain. A tail that has not moved ends the loop, which would otherwise spin on the same
    // session.
    while (TqmAbstractSession* last = bseSessionsTail)
    {
        last->Free();
        // A session that refused its destruction stays; the next stop tries again.
        if (bseSessionsTail == last) break;
    }
}

void TqmBaseServerEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmStateComponent::WriteInfo(aContainer);
    // The session list goes out only when detailed information is switched on.
    if (!qmServerInfoDetailed()) return;
    qmAddInfoList(aContainer, u"Sessions", bseSessionsPadlock, bseSessionsHead,
                  &TqmAbstractSession::asServerEngineNext);
}

void TqmBaseServerEngine::GetStatsCaptions(TStrings& aList)
{
    // The inherited captions come first, and GetStatsValues likewise starts with the inherited
    // values, so both lists line up by position.
    TqmStateComponent::GetStatsCaptions(aList);
    for (const char16_t* caption : cCounterCaptions)
        aList.Add(caption);
}

void TqmBaseServerEngine::GetStatsValues(TStrings& aList)
{
    TqmStateComponent::GetStatsValues(aList);
    for (int kind = 0; kind < qmServerObjectKindCount; ++kind)
        aList.Add(qmFormatThousands(Count(TqmServerObjectKind(kind))));
}

// ---------------------------------------------------------------------------------------------------
// TqmBaseEngineMonitor

QM_CLASS_INFO(TqmBaseEngineMonitor, TqmStateComponent)

TqmBaseEngineMonitor::~TqmBaseEngineMonitor()
{
    FreeExtenders();
}

void TqmBaseEngineMonitor::SetServerEngine(TqmBaseServerEngine* aValue)
{
    CheckInactive();
    if (aValue == bemServerEngine) return;
    // The old engine is unlinked while the field still names it, and the field names the new one
    // before linking, so DependsOn is true for the engine concerned during both calls.
    UnlinkMutually(bemServerEngine);
    bemServerEngine = aValue;
    LinkMutually(aValue);
}

bool TqmBaseEngineMonitor::DependsOn(TqmComponent* aComponent)
{
    // Without the null test, a null component would equal an unset engine and count as a
    // dependency.
    return aComponent && aComponent == bemServerEngine;
}

void TqmBaseEngineMonitor::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    // Worked out before the next line can clear the pointer, so the later tests still know the
    // sender was the engine.
    const bool fromEngine = aSender && aSender == bemServerEngine;
    if (fromEngine && aOp == qmnoDestroying) bemServerEngine = nullptr;
    // aParam is read as a state change only after aOp has shown that it is one.
    const auto* change = static_cast<const TqmStateChange*>(aParam);
    if (fromEngine && aOp == qmnoStateChanged && change && change->From == qmsStarted &&
        change->To == qmsStopped)
        bemEngineStopped();
    // The stopped hook runs before the inherited handling and the starting hook after it. Each
    // answers to one exact transition: started to stopped once it has happened, stopped to started
    // while it is under way.
    TqmStateComponent::Notify(aSender, aOp, aParam);
    if (fromEngine && aOp == qmnoStateChanging && change && change->From == qmsStopped &&
        change->To == qmsStarted)
        bemEngineStarting();
}

void TqmBaseEngineMonitor::DoStopping()
{
    TqmStateComponent::DoStopping();
    // Extenders go once the inherited stop is done; the destructor repeats the call for any that
    // are left.
    FreeExtenders();
}

void TqmBaseEngineMonitor::FreeExtenders()
{
    qmFreeListed(bemExtendersLock, bemExtendersHead);
}

} // namespace qm
