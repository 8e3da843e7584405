#pragma once
// The bases of every object the abstract engine interface hands out (session, database, transaction
// context, cursor, statement, task info) and of the objects the server shares between sessions
// (folder, table):
//
// - TqmAbstractServerObject: its session, its destroying flag, its 32-bit identifier (a handle-table
//   id, never an address), the conversion of an exception into a result code through its engine,
//   instance requests, closing.
// - TqmExtendableServerObject: a parent, extenders attached by engine monitors that hear (and may
//   veto) the object's engine actions, named options inherited from the option parent.
// - TqmLockedOptionsExtendableServerObject: the same with options under a padlock of their own, for
//   objects that several sessions share.
// - TqmAbstractTimeoutObject: a timeout and the session's call lock; it runs the frame of every public
//   operation (the calling thread's deadline from the timeout, the call lock, the worker, the
//   conversion of every exception into a result code). Nothing a worker raises leaves the interface.
// - TqmBaseEngineExtender: what a monitor attaches to an object.
//
// Locking: an object's extender list under its extenders padlock (created on first attachment);
// options of session objects under the session's call lock, of shared objects under their own padlock.

#include "foundation/qmllComponent.h"
#include "foundation/qmllSync.h"
#include "platform/Format.h"
#include "platform/Guid.h"
#include "platform/StringList.h"
#include "server/qmsdServerEngineCallLock.h"
#include "server/qmsdServerEngineTypes.h"
#include "storage/qmsrTimeoutHandling.h"

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qm
{

class TqmBaseServerEngine;
class TqmBaseEngineExtender;
class TqmBaseEngineMonitor;
class TqmAbstractSession;
class TqmExtendableServerObject;

// The class identifier of an object's own instance (CreateSelfInstance).
inline constexpr TGUID CLSID_qmServerObjectSelf{
    0x762A2DA1, 0x44B8, 0x447A, {0x8C, 0xCA, 0x74, 0xEB, 0xEA, 0xA4, 0xE9, 0xF1}};

// The diagnostic tree of a server object.
class IqmAbstractServerObject41100 : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0x65C25198, 0x5DDF, 0x4807, {0x91, 0x96, 0x6A, 0x76, 0xBB, 0xFE, 0x67, 0x68}};
    // The object's exception data (its engine left out), encoded for the calling thread's effective
    // client version; aDetailed adds the objects it holds.
    virtual void GetExceptionDataText(bool aDetailed, std::u16string& aText) = 0;

  protected:
    ~IqmAbstractServerObject41100() = default;
};

// True while a diagnostic tree asked for the objects' children (aDetailed above).
bool qmServerInfoDetailed();

// Adds a container aName with one entry "[i]" per object of an intrusive list, read under its padlock.
template <class T, class U>
void qmAddInfoList(IqmExceptionDataContainer* aContainer, std::u16string_view aName, TqmPadlock& aLock,
                   T* aHead, U* T::*aNext)
{
    TqmIntf<IqmExceptionDataContainer> items = aContainer->AddContainer(aName);
    std::lock_guard hold(aLock);
    int i = 0;
    for (T* o = aHead; o; o = o->*aNext)
        items->AddObject(Format(u"[%d]", {i++}), o);
}

// Frees the objects of a list, one end first, until it is empty; each object leaves the list on its way
// out. The padlock is held only to read the end, never while an object goes: its destruction takes
// other locks, and another thread may be taking those before this list's padlock.
template <class T> void qmFreeListed(TqmPadlock& aLock, T*& aEnd)
{
    for (;;)
    {
        T* item;
        {
            std::lock_guard hold(aLock);
            item = aEnd;
        }
        if (!item) return;
        qmFree(item);
        std::lock_guard hold(aLock);
        // An object that refused its destruction would be met again and again: it is left behind.
        if (aEnd == item) return;
    }
}

// Calls PrepareDestroy on the objects of a list, the padlock held only to read the list, never while an
// object prepares: that takes other locks (a table cursor's takes its folder's tables padlock, which
// comes before a database's cursors padlock), and may free another object of the same list (a cursor
// its BLOB cache cursor). An object that has left the list meanwhile is skipped. Only for lists whose
// objects leave on the calling thread.
template <class T, class U> void qmPrepareDestroyListed(TqmPadlock& aLock, T* const& aHead, U* T::*aNext)
{
    std::vector<T*> items;
    {
        std::lock_guard hold(aLock);
        for (T* o = aHead; o; o = o->*aNext)
            items.push_back(o);
    }
    auto listed = [&](T* aItem)
    {
        std::lock_guard hold(aLock);
        for (T* o = aHead; o; o = o->*aNext)
            if (o == aItem) return true;
        return false;
    };
    for (T* item : items)
        if (listed(item)) item->PrepareDestroy();
}

// "None", "One" or "Multiple" for the objects of an intrusive list (the caller holds its padlock).
template <class T, class U> const char16_t* qmCountText(T* aHead, U* T::*aNext)
{
    return !aHead ? u"None" : !(aHead->*aNext) ? u"One" : u"Multiple";
}

// Instance paths: segments separated by '.', '/' or '\'. True when the first segment of aName is
// aHead (letter case ignored), with the rest of the path ("<Self>" when nothing follows).
bool qmServerPathHead(const std::u16string& aName, std::u16string_view aHead, std::u16string& aRest);

class TqmAbstractServerObject : public TqmLifetimeTrackedPersistent, public IqmAbstractServerObject41100
{
    QM_CLASS(TqmAbstractServerObject)

  public:
    explicit TqmAbstractServerObject(TqmAbstractSession* aSession);
    ~TqmAbstractServerObject() override;

    // Sets the destroying flags, tells the lifetime monitor, then PrepareDestroy.
    void BeforeDestruction() override;
    // Adds "Destroying".
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    void GetExceptionDataText(bool aDetailed, std::u16string& aText) override;

    TqmAbstractSession* Session() const { return asoSession; }
    bool Destroying() const { return asoDestroying.load(std::memory_order_acquire); }
    // A flag of another object, set together with Destroying so that its owner learns of it.
    void SetDestroyFlag(std::atomic<bool>* aFlag) { asoDestroyFlag = aFlag; }

    // The object's 32-bit identifier (registered on first request, never reused while it lives).
    virtual TqmBaseID RemoteID() { return InfoID(); }
    virtual int32_t RemoteThreadPriority() { return 0; }
    virtual void SetRemoteThreadPriority(int32_t) {}
    // The session's MinVersion, or the calling thread's client version outside a session.
    virtual int32_t MinVersion();
    // S_OK with the interface when aClassID is the self class and the object has the interface.
    virtual int32_t CreateSelfInstance(const TGUID& aClassID, IInterface* aOuter, const TGUID& aInterfaceID,
                                       TqmIntf<IInterface>& aInterface);
    // The engine the object belongs to; nil here.
    virtual TqmBaseServerEngine* asoServerEngine() { return nullptr; }
    // The result code of the exception being handled (call it inside a catch block); the message
    // stays as the thread's last converted exception.
    virtual uint32_t asoConvertException();
    virtual void PrepareDestroy() {}
    // 8455 for an object being destroyed; otherwise frees it (a failure becomes the result).
    virtual uint32_t Close();
    // Routes an instance request along a path of names ("<Self>", "<Session>", ...).
    virtual int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                                      const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface);
    // The interface of that identifier the object implements, nil when none.
    virtual TqmIntf<IInterface> QueryByID(const TGUID& aInterfaceID);
    // The object as a session; nil for every other object.
    virtual TqmAbstractSession* asoAsSession() { return nullptr; }

    // Destroys the object unless it is already being destroyed.
    void Free();

    // The live, not destroying object of class aClass (or a descendant) with id aBaseID in the session
    // with id aSessionID (0 for none): 0; any other outcome 9990 with aBase nil.
    static uint32_t LookupByID(TqmClass aClass, TqmBaseID aSessionID, TqmBaseID aBaseID,
                               TqmAbstractServerObject*& aBase);

  protected:
    // The session an object made under aParent belongs to.
    static TqmAbstractSession* SessionOf(TqmExtendableServerObject* aParent);
    // Sets the destroying flag (and the owner's flag); repeated calls do nothing more.
    void asoMarkDestroying();

    TqmAbstractSession* asoSession;

  private:
    std::atomic<bool> asoDestroying{false};
    std::atomic<bool>* asoDestroyFlag = nullptr;
};

// Nil-safe Close: 0 for nil.
uint32_t qmCloseServerObject(TqmAbstractServerObject* aObject);

class TqmExtendableServerObject : public TqmAbstractServerObject
{
    QM_CLASS(TqmExtendableServerObject)

  public:
    explicit TqmExtendableServerObject(TqmExtendableServerObject* aParent);
    // Destroys the attached extenders and tells the engine that the object is gone.
    ~TqmExtendableServerObject() override;

    // Monitors attach their extenders, then the parent hears eaChildCreate and the object eaCreate; a
    // non-zero answer raises the engine's exception with that code (the object is not made).
    void AfterConstruction() override;
    // eaDestroy, then the parent's eaChildDestroy, then the base (PrepareDestroy).
    void BeforeDestruction() override;
    // Every extender's PrepareDestroy; failures are converted and dropped.
    void PrepareDestroy() override;
    // The parent's engine.
    TqmBaseServerEngine* asoServerEngine() override;
    // Adds "Options" when there are any.
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;

    TqmExtendableServerObject* Parent() const { return esoParent; }

    // Whether monitors may attach extenders when the object is made.
    virtual bool esoIsExtendable() { return true; }
    // The object whose options this one inherits.
    virtual TqmExtendableServerObject* esoOptionParent() { return esoParent; }
    virtual uint32_t esoOptionClear(const std::u16string& aName);
    virtual uint32_t esoOptionSet(const std::u16string& aName, const std::u16string& aValue);
    // After every set and clear (aValue empty for a clear).
    virtual void esoOptionChanged(const std::u16string&, const std::u16string&) {}
    // The object's own value; 8712 when absent.
    virtual uint32_t esoOptionGet(const std::u16string& aName, std::u16string& aValue);
    virtual uint32_t esoOptionGetParent(const std::u16string& aName, std::u16string& aValue);
    // Own value, else up the whole option-parent chain.
    virtual uint32_t esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue);
    // Moves on with every change to any object's options (and when an object with options goes): an
    // effective value read while it stood holds until it moves.
    static uint64_t esoOptionsGeneration();
    virtual uint32_t esoOptionList(TStrings& aList);
    virtual uint32_t esoOptionListParent(TStrings& aList);
    // Own lines, then the option parent's own lines for names not set here (one level only).
    virtual uint32_t esoOptionListEffective(TStrings& aList);
    // Adds every Name=Value of aSource whose name aTarget lacks.
    virtual uint32_t esoOptionMerge(TStrings& aTarget, const TStrings& aSource);
    virtual int32_t esoCreateExtenderInstance(const TGUID& aClassID, IInterface* aOuter,
                                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface);

    // The public option operations; the out values are cleared first.
    virtual uint32_t OptionClear(const std::u16string& aName);
    virtual uint32_t OptionSet(const std::u16string& aName, const std::u16string& aValue);
    virtual uint32_t OptionGet(const std::u16string& aName, std::u16string& aValue);
    virtual uint32_t OptionGetEffective(const std::u16string& aName, std::u16string& aValue);
    virtual uint32_t OptionList(TStrings& aList);
    virtual uint32_t OptionListEffective(TStrings& aList);

    // Tells the extenders that want aAction; the first non-zero answer (an exception converted) ends
    // the walk and is returned. Returns 0 at once when no extender wants the action.
    virtual uint32_t NotifyExtenders(TqmEngineAction aAction, bool aBefore, TqmEngineArgs aArgs = {});
    uint32_t NotifyExtenders(TqmEngineAction aAction, bool aBefore, std::initializer_list<TqmEngineArg> aArgs)
    {
        return NotifyExtenders(aAction, aBefore, TqmEngineArgs(aArgs.begin(), aArgs.size()));
    }
    // Whether an attached extender wants aAction: a caller can skip building the arguments when none does.
    bool ExtendersWant(TqmEngineAction aAction) const
    {
        return TqmEngineActions::FromBits(esoExtendersActions.load(std::memory_order_acquire))
            .Contains(aAction);
    }
    // The first attached extender of that class (or a descendant); nil when none.
    TqmBaseEngineExtender* GetExtenderOfType(TqmClass aExtenderClass);

    void BeginIgnoreSecurity() { esoIgnoreSecurity.fetch_add(1); }
    void EndIgnoreSecurity() { esoIgnoreSecurity.fetch_sub(1); }
    // True while this object or one of its parents ignores security.
    bool IgnoreSecurity();

  protected:
    // The padlock that guards the options; nil where the session's call lock does.
    virtual TqmPadlock* esoOptionsLock() { return nullptr; }
    // Counts the object in its engine (once its creation notifications passed); it is counted out
    // when its destruction begins.
    void esoCountIn(TqmServerObjectKind aKind);

  private:
    friend class TqmBaseEngineExtender;
    TqmPadlock& ExtendersLock();

    TqmExtendableServerObject* esoParent;
    std::atomic<TqmPadlock*> esoExtendersLock{nullptr};
    TqmBaseEngineExtender* esoExtendersHead = nullptr;
    TqmBaseEngineExtender* esoExtendersTail = nullptr;
    std::atomic<uint64_t> esoExtendersActions{0};
    TStringList* esoOptions = nullptr;
    std::atomic<int32_t> esoIgnoreSecurity{0};
    // The engine at construction, for what happens after the object's own overrides are gone.
    TqmBaseServerEngine* esoServerEngine = nullptr;
    // The kind the engine counts the object as; -1 while it is not counted.
    int8_t esoCountedKind = -1;
};

class TqmLockedOptionsExtendableServerObject : public TqmExtendableServerObject
{
    QM_CLASS(TqmLockedOptionsExtendableServerObject)

  public:
    using TqmExtendableServerObject::TqmExtendableServerObject;

  protected:
    TqmPadlock* esoOptionsLock() override { return &loesoOptionsLock; }

  private:
    TqmPadlock loesoOptionsLock;
};

class TqmAbstractTimeoutObject : public TqmExtendableServerObject
{
    QM_CLASS(TqmAbstractTimeoutObject)

  public:
    // aLock: the session's call lock (a session makes its own and passes it).
    TqmAbstractTimeoutObject(TqmExtendableServerObject* aParent, uint32_t aTimeout,
                             TqmIntf<IqmSimpleLock> aLock);

    uint32_t Timeout() const { return atoTimeout; }
    virtual void SetTimeout(uint32_t aValue) { atoTimeout = aValue; }
    IqmSimpleLock* CallLock() const { return atoLock.get(); }

    // Takes the call lock around the free; a session's own lock is failed for good first.
    uint32_t Close() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    // Described in full only to a call of its session (or when it, or another object of its session,
    // was asked for its text): another thread may be changing, or freeing, what the description
    // reads. Reached from another session (a shared table's lock holders, a folder's databases), the
    // object is only named.
    void GetExceptionData(IqmExceptionDataContainer* aContainer) override;
    void GetExceptionDataText(bool aDetailed, std::u16string& aText) override;

    uint32_t OptionClear(const std::u16string& aName) override;
    uint32_t OptionSet(const std::u16string& aName, const std::u16string& aValue) override;
    uint32_t OptionGet(const std::u16string& aName, std::u16string& aValue) override;
    uint32_t OptionGetEffective(const std::u16string& aName, std::u16string& aValue) override;
    uint32_t OptionList(TStrings& aList) override;
    uint32_t OptionListEffective(TStrings& aList) override;

  protected:
    // The frame of a public operation: the calling thread's deadline from the object's timeout, the
    // call lock, the worker (a result code), the conversion of every exception into a result code,
    // and the unlock (which may report a cancel). The object may be gone when it returns (a failed
    // session's cleanup frees its children), so the frame touches nothing of it after the unlock.
    template <class F> uint32_t Frame(F&& aWorker)
    {
        qmStartTimeout(atoTimeout, false);
        return LockedFrame(std::forward<F>(aWorker));
    }
    // The frame without the deadline.
    template <class F> uint32_t LockedFrame(F&& aWorker)
    {
        TqmIntf<IqmSimpleLock> lock = atoLock;
        return FrameOn(*lock, std::forward<F>(aWorker));
    }
    // The frame of an operation that frees no object (a read, a step, a statement's new parameters):
    // the caller's own reference keeps the call lock, and an unlock that runs a failed session's cleanup
    // keeps the lock itself, so the frame takes no reference of its own (two atomic counts a call).
    template <class F> uint32_t StayingFrame(F&& aWorker)
    {
        qmStartTimeout(atoTimeout, false);
        return StayingLockedFrame(std::forward<F>(aWorker));
    }
    // That frame without the deadline.
    template <class F> uint32_t StayingLockedFrame(F&& aWorker)
    {
        return FrameOn(*atoLock, std::forward<F>(aWorker));
    }
    // The deadline and the conversion without the call lock (the operations that may run while
    // another call of the session does).
    template <class F> uint32_t UnlockedFrame(F&& aWorker)
    {
        qmStartTimeout(atoTimeout, false);
        try
        {
            return aWorker();
        }
        catch (...)
        {
            return asoConvertException();
        }
    }

    uint32_t atoTimeout;
    TqmIntf<IqmSimpleLock> atoLock;

  private:
    // Lock, worker, conversion and unlock on aLock, which the caller keeps alive.
    template <class F> uint32_t FrameOn(IqmSimpleLock& aLock, F&& aWorker)
    {
        try
        {
            aLock.Lock();
        }
        catch (...)
        {
            return asoConvertException();
        }
        uint32_t result;
        try
        {
            result = aWorker();
        }
        catch (...)
        {
            result = asoConvertException();
        }
        return UnlockAfterFrame(aLock, result);
    }
    static uint32_t UnlockAfterFrame(IqmSimpleLock& aLock, uint32_t aResult);
};

class TqmBaseEngineExtender : public TqmLifetimeTrackedPersistent
{
    QM_CLASS(TqmBaseEngineExtender)

  public:
    // Attaches to aObject (and to aMonitor's list when given). Empty aActions: every action.
    TqmBaseEngineExtender(TqmBaseEngineMonitor* aMonitor, TqmExtendableServerObject* aObject,
                          TqmEngineActions aActions = {});
    // Leaves the object's and the monitor's lists.
    ~TqmBaseEngineExtender() override;

    TqmBaseEngineMonitor* Monitor() const { return beeMonitor; }
    TqmExtendableServerObject* ExtendableObject() const { return beeExtendableObject; }
    TqmEngineActions Actions() const { return beeActions; }

    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    // The extender's answer to its object's "<Extenders>" requests; E_NOINTERFACE here.
    virtual int32_t CreateExtenderInstance(const TGUID& aClassID, IInterface* aOuter,
                                           const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface);
    // A non-zero answer to a before-notification refuses the action.
    virtual uint32_t Notify(TqmEngineAction aAction, bool aBefore, TqmEngineArgs aArgs) = 0;
    virtual void PrepareDestroy() {}

  private:
    friend class TqmExtendableServerObject;
    friend class TqmBaseEngineMonitor;

    TqmBaseEngineMonitor* beeMonitor;
    TqmBaseEngineExtender* beeMonitorNext = nullptr;
    TqmBaseEngineExtender* beeMonitorPrev = nullptr;
    TqmExtendableServerObject* beeExtendableObject;
    TqmBaseEngineExtender* beeExtendableObjectNext = nullptr;
    TqmBaseEngineExtender* beeExtendableObjectPrev = nullptr;
    TqmEngineActions beeActions;
};

} // namespace qm
