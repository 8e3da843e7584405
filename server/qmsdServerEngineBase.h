#pragma once
// The abstract engine component that hands out sessions, and the engine monitors that attach
// extenders to its objects.
//
// TqmBaseServerEngine keeps the list of its sessions and counts the live sessions, databases,
// transaction contexts, cursors and statements; it converts the exceptions of all its objects into
// result codes, routes instance requests by component name, and tells its started monitors when an
// extendable object comes or goes. Stopping the engine frees every session, newest first.
//
// Locking: the session list under the sessions padlock (held while the last-session-closed operation
// runs, so a session being opened meanwhile waits); the monitor list under a reader/writer portal
// (readers notify, writers link); the counters are atomic.

#include "foundation/qmllComponent.h"
#include "foundation/qmllList.h"
#include "foundation/qmllSync.h"
#include "platform/Guid.h"
#include "server/qmsdServerEngineTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

namespace qm
{

class TqmAbstractServerObject;
class TqmExtendableServerObject;
class TqmAbstractSession;
class TqmBaseEngineExtender;

class TqmBaseServerEngine : public TqmStateComponent
{
    QM_CLASS(TqmBaseServerEngine)

  public:
    explicit TqmBaseServerEngine(TComponent* aOwner);
    ~TqmBaseServerEngine() override;

    // The code of aException for aObject (nil: no object); the message becomes the thread's last
    // converted exception and goes to the event log when one is enabled.
    virtual uint32_t bseConvertException(const std::exception& aException, TqmAbstractServerObject* aObject);
    // The same for the exception being handled (call it inside a catch block).
    uint32_t bseConvertCurrentException(TqmAbstractServerObject* aObject);
    // Raises the engine's exception class with aErrorCode (its pending message when one was left).
    [[noreturn]] virtual void bseRaiseException(uint32_t aErrorCode) = 0;
    virtual void bseExtendableObjectCreated(TqmExtendableServerObject* aObject);
    virtual void bseExtendableObjectDestroyed(TqmExtendableServerObject* aObject);
    virtual TGUID ServerGuid() = 0;
    virtual std::u16string ServerName() = 0;
    // "<ServerEngine>" goes to the engine component itself; any other name to the first dependent
    // component (reached through links, the engine included) of that name that answers (every
    // component when aName is empty). E_NOINTERFACE when nobody was asked.
    virtual int32_t bseCreateInstance(TqmAbstractSession* aSession, const std::u16string& aName,
                                      const TGUID& aClassID, IInterface* aOuter, const TGUID& aInterfaceID,
                                      TqmIntf<IInterface>& aInterface);
    // Runs when the session list becomes empty, with the sessions padlock held.
    virtual void bseLastSessionClosed() {}
    // New sessions collect statistics.
    virtual bool bseKeepSessionStats() { return false; }
    virtual bool IsSecureServer() { return false; }
    // SessionOpenEx for a client of the engine's own version.
    virtual uint32_t SessionOpen(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                                 const std::u16string& aPassword, const std::u16string& aConnectedFrom,
                                 uint32_t aTimeout);
    virtual uint32_t SessionOpenEx(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                                   const std::u16string& aPassword, const std::u16string& aConnectedFrom,
                                   uint32_t aTimeout, int32_t aClientVersion) = 0;

    int32_t SessionCount() const { return Count(sokSession); }
    int32_t DatabaseCount() const { return Count(sokDatabase); }
    int32_t TransContextCount() const { return Count(sokTransContext); }
    int32_t CursorCount() const { return Count(sokCursor); }
    int32_t StatementCount() const { return Count(sokStatement); }
    int32_t Count(TqmServerObjectKind aKind) const
    {
        return bseCounts[aKind].load(std::memory_order_acquire);
    }
    // The objects count themselves in when made and out when freed.
    void CountObject(TqmServerObjectKind aKind, int32_t aDelta)
    {
        bseCounts[aKind].fetch_add(aDelta, std::memory_order_acq_rel);
    }

    // The session list (the sessions link and unlink themselves).
    TqmPadlock& SessionsPadlock() { return bseSessionsPadlock; }
    TqmAbstractSession*& SessionsHead() { return bseSessionsHead; }
    TqmAbstractSession*& SessionsTail() { return bseSessionsTail; }

    void LinkDependent(TqmComponent* aComponent) override;
    void UnlinkDependent(TqmComponent* aComponent) override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    void GetStatsCaptions(TStrings& aList) override;
    void GetStatsValues(TStrings& aList) override;
    bool ShowsUptime() override { return true; }

    // A monitor is linked: an object made only when first needed would be seen made later than it
    // is without.
    bool bseHasMonitors() const { return bseMonitorCount.load(std::memory_order_acquire) > 0; }

  protected:
    // Frees every session, newest first.
    void DoStopping() override;

  private:
    TqmPadlock bseSessionsPadlock;
    TqmAbstractSession* bseSessionsHead = nullptr;
    TqmAbstractSession* bseSessionsTail = nullptr;
    TqmListPortal* bseMonitors;
    std::atomic<int32_t> bseMonitorCount{0};
    std::array<std::atomic<int32_t>, qmServerObjectKindCount> bseCounts{};
};

// Attaches extenders to the objects of the engine it watches. It follows its engine's state.
class TqmBaseEngineMonitor : public TqmStateComponent
{
    QM_CLASS(TqmBaseEngineMonitor)

  public:
    using TqmStateComponent::TqmStateComponent;
    // Frees the extenders it made.
    ~TqmBaseEngineMonitor() override;

    TqmBaseServerEngine* ServerEngine() const { return bemServerEngine; }
    // Only while inactive: leaves the old engine and links to the new one.
    virtual void SetServerEngine(TqmBaseServerEngine* aValue);
    // Called by the engine for every extendable object it makes (while the monitor is started).
    virtual void ExtendableObjectCreated(TqmExtendableServerObject*) {}
    virtual void ExtendableObjectDestroyed(TqmExtendableServerObject*) {}

    bool DependsOn(TqmComponent* aComponent) override;
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;

  protected:
    virtual void bemEngineStarting() {}
    virtual void bemEngineStopped() {}
    // Frees the extenders it made.
    void DoStopping() override;

  private:
    friend class TqmBaseEngineExtender;
    void FreeExtenders();

    TqmBaseServerEngine* bemServerEngine = nullptr;
    TqmPadlock bemExtendersLock;
    TqmBaseEngineExtender* bemExtendersHead = nullptr;
    TqmBaseEngineExtender* bemExtendersTail = nullptr;
};

} // namespace qm
