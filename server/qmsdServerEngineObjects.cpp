/*
 * Implements the common behaviour of the objects a client works with: their tie to a session and
 * engine, creation and destruction, closing, error descriptions and named options. Construction
 * and destruction are announced to extenders, which hang in a locked list on the object and may
 * refuse its creation. Destruction starts by raising a flag that makes later closes and lookups
 * turn the object away. Options are looked up on the object first and then through its option
 * parents, and a global counter moves when they change. Timeout objects add a call lock around
 * closing and option calls.
 */
#include "server/qmsdServerEngineObjects.h"

#include "foundation/qmllConvertException.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllIntrusiveList.h"
#include "foundation/qmllUtils.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineSession.h"

#include <mutex>

namespace qm
{

namespace
{
// See esoOptionsGeneration.
std::atomic<uint64_t> gOptionsGeneration{0};
} // namespace

namespace
{

// Set by GetExceptionDataText while it collects the data and read through qmServerInfoDetailed. It
// is per thread, so two threads writing texts at once do not see each other's setting.
thread_local bool tInfoDetailed = false;

// Holds a padlock for a scope; nil holds nothing.
class TqmOptionalHold
{
  public:
    explicit TqmOptionalHold(TqmPadlock* aLock) : fLock(aLock)
    {
        if (fLock) fLock->Lock();
    }
    ~TqmOptionalHold()
    {
        if (fLock) fLock->Unlock();
    }
    // A copy would unlock the same padlock a second time.
    TqmOptionalHold(const TqmOptionalHold&) = delete;
    TqmOptionalHold& operator=(const TqmOptionalHold&) = delete;

  private:
    TqmPadlock* fLock;
};

bool SameText(std::u16string_view a, std::u16string_view b)
{
    return StringListCompare(a, b, false) == 0;
}

constexpr char16_t cSelfName[] = u"<Self>";
// The separators of an instance path ("<Database>.<TransContext>").
TqmCharSet PathSeparators()
{
    TqmCharSet set;
    for (char16_t c : {u'.', u'/', u'\\'})
        set.set(c);
    return set;
}

} // namespace

bool qmServerInfoDetailed()
{
    return tInfoDetailed;
}

namespace
{

// The first segment of an instance path and the rest ("<Self>" when nothing follows).
void SplitPath(const std::u16string& aName, std::u16string& aHead, std::u16string& aRest)
{
    qmSplitAtCharSet(aName, PathSeparators(), aHead, aRest);
    // A single segment thus still has a target: "Db" splits into "Db" and "<Self>". This also ends
    // the recursion in CreateInstanceFor.
    if (aRest.empty()) aRest = cSelfName;
}

} // namespace

// aRest is written even when the head does not match, so it means something only after a true
// result.
bool qmServerPathHead(const std::u16string& aName, std::u16string_view aHead, std::u16string& aRest)
{
    std::u16string head;
    SplitPath(aName, head, aRest);
    return SameText(head, aHead);
}

// ---------------------------------------------------------------------------------------------------
// TqmAbstractServerObject

QM_CLASS_INFO(TqmAbstractServerObject, TqmLifetimeTrackedPersistent)

TqmAbstractServerObject::TqmAbstractServerObject(TqmAbstractSession* aSession) : asoSession(aSession) {}

TqmAbstractServerObject::~TqmAbstractServerObject()
{
    asoSession = nullptr;
}

// A parent that is itself a session becomes the session of its children; otherwise the child takes
// over the session its parent belongs to. Without a parent there is none.
TqmAbstractSession* TqmAbstractServerObject::SessionOf(TqmExtendableServerObject* aParent)
{
    if (!aParent) return nullptr;
    if (TqmAbstractSession* session = aParent->asoAsSession()) return session;
    return aParent->Session();
}

// May run more than once for an object, since derived and base BeforeDestruction both call it. The
// second flag lies behind a pointer and is set only where one was given.
void TqmAbstractServerObject::asoMarkDestroying()
{
    asoDestroying.store(true, std::memory_order_release);
    if (asoDestroyFlag) asoDestroyFlag->store(true, std::memory_order_release);
}

void TqmAbstractServerObject::BeforeDestruction()
{
    // The mark comes before any teardown, so that from here on Free does nothing, Close reports
    // reentry and LookupByID refuses the object.
    asoMarkDestroying();
    TqmLifetimeTrackedPersistent::BeforeDestruction();
    PrepareDestroy();
}

void TqmAbstractServerObject::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmLifetimeTrackedPersistent::WriteInfo(aContainer);
    aContainer->AddBoolean(u"Destroying", Destroying());
}

void TqmAbstractServerObject::GetExceptionDataText(bool aDetailed, std::u16string& aText)
{
    std::vector<TqmObject*> excluded;
    // The engine is kept out of the description of the object that belongs to it.
    if (TqmBaseServerEngine* engine = asoServerEngine()) excluded.push_back(engine);
    // The former value is put back on both ways out, so a text written while another is being
    // collected does not change the level of detail of the outer one.
    const bool saved = std::exchange(tInfoDetailed, aDetailed);
    try
    {
        TqmIntf<IqmExceptionDataContainer> container =
            qmCreateExceptionDataContainer(u"ExceptionData", this, excluded);
        WriteInfo(container.get());
        aText = container->ToEncodedText(qmEffectiveClientVersion());
    }
    catch (...)
    {
        tInfoDetailed = saved;
        throw;
    }
    tInfoDetailed = saved;
}

int32_t TqmAbstractServerObject::MinVersion()
{
    // An object may be its own session; without the second test it would call itself endlessly.
    // Such an object, like one without a session, answers with the version of the calling thread.
    if (asoSession && asoSession != this) return asoSession->MinVersion();
    return qmThreadClientVersion();
}

TqmIntf<IInterface> TqmAbstractServerObject::QueryByID(const TGUID& aInterfaceID)
{
    if (aInterfaceID == IqmAbstractServerObject41100::IID)
        return TqmIntf<IInterface>(static_cast<IqmAbstractServerObject41100*>(this));
    return nullptr;
}

int32_t TqmAbstractServerObject::CreateSelfInstance(const TGUID& aClassID, IInterface*,
                                                    const TGUID& aInterfaceID,
                                                    TqmIntf<IInterface>& aInterface)
{
    aInterface = nullptr;
    // Two things can fail here with the same code: a class other than the self class, and an
    // interface QueryByID does not know.
    if (!(aClassID == CLSID_qmServerObjectSelf)) return qmE_NOINTERFACE;
    aInterface = QueryByID(aInterfaceID);
    return aInterface ? qmS_OK : qmE_NOINTERFACE;
}

// Has to be called inside a catch handler, because both branches work on the exception being
// handled. Without an engine the conversion is done directly, with the object's own client
// version.
uint32_t TqmAbstractServerObject::asoConvertException()
{
    if (TqmBaseServerEngine* engine = asoServerEngine()) return engine->bseConvertCurrentException(this);
    return uint32_t(qmConvertCurrentException(nullptr, this, MinVersion()));
}

void TqmAbstractServerObject::Free()
{
    // A call that arrives while the object is already being destroyed returns quietly; going on
    // would destroy it twice.
    if (Destroying()) return;
    qmFree(this);
}

uint32_t TqmAbstractServerObject::Close()
{
    if (Destroying()) return qmReenteredErrorCode;
    // Fetched before Free, since the object's members are gone afterwards. For the same reason the
    // handler below converts the exception without naming the object.
    TqmBaseServerEngine* engine = asoServerEngine();
    try
    {
        Free();
    }
    catch (...)
    {
        return engine ? engine->bseConvertCurrentException(nullptr)
                      : uint32_t(qmConvertCurrentException(nullptr, nullptr, 0));
    }
    return 0;
}

uint32_t qmCloseServerObject(TqmAbstractServerObject* aObject)
{
    return aObject ? aObject->Close() : 0;
}

// Routes by the first segment. "<Self>" strips itself and tries again with the rest until only
// "<Self>" is left; "<Session>" passes the rest to the session; for example "<Session>" alone
// becomes "<Self>" there and yields the session's own instance.
int32_t TqmAbstractServerObject::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                                   IInterface* aOuter, const TGUID& aInterfaceID,
                                                   TqmIntf<IInterface>& aInterface)
{
    aInterface = nullptr;
    std::u16string head, rest;
    SplitPath(aName, head, rest);
    if (SameText(head, cSelfName))
    {
        if (SameText(rest, cSelfName)) return CreateSelfInstance(aClassID, aOuter, aInterfaceID, aInterface);
        return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    }
    if (SameText(head, u"<Session>"))
    {
        // A session answers for itself here, whatever its own session pointer holds.
        TqmAbstractSession* session = asoAsSession() ? asoAsSession() : asoSession;
        if (!session) return qmE_NOINTERFACE;
        return session->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    }
    TqmBaseServerEngine* engine = asoServerEngine();
    if (!engine) return qmE_NOINTERFACE;
    // The engine gets the full name and not the rest, because the head is part of what it has to
    // resolve.
    return engine->bseCreateInstance(asoSession, aName, aClassID, aOuter, aInterfaceID, aInterface);
}

// Turns an identifier from outside into an object pointer. Every failure, exceptions included,
// gives the same invalid-handle code and leaves aBase nil, so the caller cannot tell a wrong class
// from a wrong session.
uint32_t TqmAbstractServerObject::LookupByID(TqmClass aClass, TqmBaseID aSessionID, TqmBaseID aBaseID,
                                             TqmAbstractServerObject*& aBase)
{
    aBase = nullptr;
    try
    {
        TqmObject* object = nullptr;
        // The value is tested as a pointer to an object before anything is cast or called through
        // it.
        if (!qmTryGetClassOfPointer(aBaseID, object)) return qmInvalidHandleErrorCode;
        auto* candidate = dynamic_cast<TqmAbstractServerObject*>(object);
        if (!candidate || !candidate->ClassType()->InheritsFrom(aClass) || candidate->Destroying())
            return qmInvalidHandleErrorCode;
        // An object without a session counts as session 0, so it is found with aSessionID 0 and
        // refused for a session with another number.
        const TqmBaseID sessionID = candidate->asoSession ? candidate->asoSession->RemoteID() : 0;
        if (sessionID != aSessionID) return qmInvalidHandleErrorCode;
        aBase = candidate;
        return 0;
    }
    catch (...)
    {
        return qmInvalidHandleErrorCode;
    }
}

// ---------------------------------------------------------------------------------------------------
// TqmExtendableServerObject

QM_CLASS_INFO(TqmExtendableServerObject, TqmAbstractServerObject)

TqmExtendableServerObject::TqmExtendableServerObject(TqmExtendableServerObject* aParent)
    : TqmAbstractServerObject(SessionOf(aParent)), esoParent(aParent)
{
}

TqmExtendableServerObject::~TqmExtendableServerObject()
{
    // No padlock means that no extender was ever attached, as attaching creates it. The extenders
    // go before the padlock because their destructors lock it and unlink themselves from this
    // list.
    if (TqmPadlock* lock = esoExtendersLock.load(std::memory_order_acquire))
    {
        qmFreeListed(*lock, esoExtendersHead);
        qmFree(esoExtendersLock.exchange(nullptr));
    }
    // The pointer kept since AfterConstruction is used, which needs no parent. Exceptions are
    // swallowed, as one leaving a destructor would end the process.
    if (esoServerEngine) try
        {
            esoServerEngine->bseExtendableObjectDestroyed(this);
        }
        catch (...)
        {
        }
    if (esoOptions)
    {
        qmFreeAndNil(esoOptions);
        // Losing a whole list counts as a change of options, so the generation moves just as it
        // does after a set or clear.
        gOptionsGeneration.fetch_add(1, std::memory_order_release);
    }
}

// The parent's extenders are asked before the object's own, and a nonzero answer from the first
// skips the second. Either one makes construction fail with an exception, so an extender can veto
// a new object.
void TqmExtendableServerObject::AfterConstruction()
{
    TqmAbstractServerObject::AfterConstruction();
    esoServerEngine = asoServerEngine();
    if (esoServerEngine && esoIsExtendable()) esoServerEngine->bseExtendableObjectCreated(this);
    uint32_t r = 0;
    if (esoParent)
        r = esoParent->NotifyExtenders(eaChildCreate, false, {TqmEngineArg(static_cast<TqmObject*>(this))});
    if (r == 0) r = NotifyExtenders(eaCreate, false);
    if (r == 0) return;
    if (esoServerEngine) esoServerEngine->bseRaiseException(r);
    // Reached when there is no engine to raise the error, so that a refusal cannot pass unnoticed.
    throw EqmBaseException(int64_t(r));
}

// Remembers the kind so that BeforeDestruction can take the count back. Call it at most once per
// object: a second call overwrites the remembered kind, and only the last one is subtracted.
void TqmExtendableServerObject::esoCountIn(TqmServerObjectKind aKind)
{
    if (TqmBaseServerEngine* engine = asoServerEngine()) engine->CountObject(aKind, 1);
    esoCountedKind = int8_t(aKind);
}

void TqmExtendableServerObject::BeforeDestruction()
{
    // The flags first, so that the extenders hear of an object on its way out.
    asoMarkDestroying();
    // A negative kind means nothing was counted. It is reset after the subtraction so that the
    // same object is not subtracted twice.
    if (esoCountedKind >= 0)
    {
        if (TqmBaseServerEngine* engine = asoServerEngine())
            engine->CountObject(TqmServerObjectKind(esoCountedKind), -1);
        esoCountedKind = -1;
    }
    // The reverse of creation: the object's own extenders hear first, then the parent's. The
    // results are ignored, since destruction can no longer be refused.
    NotifyExtenders(eaDestroy, true);
    if (esoParent)
        esoParent->NotifyExtenders(eaChildDestroy, true, {TqmEngineArg(static_cast<TqmObject*>(this))});
    TqmAbstractServerObject::BeforeDestruction();
}

void TqmExtendableServerObject::PrepareDestroy()
{
    TqmAbstractServerObject::PrepareDestroy();
    TqmPadlock* lock = esoExtendersLock.load(std::memory_order_acquire);
    if (!lock) return;
    lock->Lock();
    // A failure in one extender is converted and dropped, so the remaining ones are still prepared
    // and the padlock is released at the end.
    for (TqmBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext)
        try
        {
            e->PrepareDestroy();
        }
        catch (...)
        {
            asoConvertException();
        }
    lock->Unlock();
}

// Climbs to the topmost parent, whose own pointer decides; a child's stored pointer is not
// consulted here.
TqmBaseServerEngine* TqmExtendableServerObject::asoServerEngine()
{
    if (esoParent) return esoParent->asoServerEngine();
    return esoServerEngine;
}

// Creates the padlock on first use, so objects without extenders carry none. Two threads may both
// get here with nil: one exchange wins, the loser frees its fresh padlock and returns the
// winner's, which the failed exchange has written into lock.
TqmPadlock& TqmExtendableServerObject::ExtendersLock()
{
    TqmPadlock* lock = esoExtendersLock.load(std::memory_order_acquire);
    if (lock) return *lock;
    auto* fresh = qmNew<TqmPadlock>();
    if (esoExtendersLock.compare_exchange_strong(lock, fresh, std::memory_order_acq_rel)) return *fresh;
    qmFree(fresh);
    return *lock;
}

void TqmExtendableServerObject::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmAbstractServerObject::WriteInfo(aContainer);
    TStringList options;
    // Takes a copy under the options lock, so the container describes a list that no other thread
    // can change. With no options the entry is left out.
    esoOptionList(options);
    if (options.Count() > 0) aContainer->AddObject(u"Options", &options);
}

int32_t TqmExtendableServerObject::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                                     IInterface* aOuter, const TGUID& aInterfaceID,
                                                     TqmIntf<IInterface>& aInterface)
{
    // Matches the entire name only; "<Extenders>.x" goes the ordinary way, where its head is
    // neither self nor session and the engine gets it.
    if (SameText(aName, u"<Extenders>"))
        return esoCreateExtenderInstance(aClassID, aOuter, aInterfaceID, aInterface);
    return TqmAbstractServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

int32_t TqmExtendableServerObject::esoCreateExtenderInstance(const TGUID& aClassID, IInterface* aOuter,
                                                             const TGUID& aInterfaceID,
                                                             TqmIntf<IInterface>& aInterface)
{
    aInterface = nullptr;
    TqmPadlock* lock = esoExtendersLock.load(std::memory_order_acquire);
    if (!lock) return qmE_NOINTERFACE;
    lock->Lock();
    int32_t result = qmE_NOINTERFACE;
    try
    {
        // Asks the extenders in the order they were attached and stops at the first success.
        // Whatever other code the last one gave, the caller sees qmE_NOINTERFACE.
        for (TqmBaseEngineExtender* e = esoExtendersHead; e && result != qmS_OK;
             e = e->beeExtendableObjectNext)
            result = e->CreateExtenderInstance(aClassID, aOuter, aInterfaceID, aInterface);
    }
    catch (...)
    {
        lock->Unlock();
        throw;
    }
    lock->Unlock();
    return result == qmS_OK ? qmS_OK : qmE_NOINTERFACE;
}

// Tells the interested extenders of an action and returns the first nonzero result, which also
// ends the walk. An exception from an extender is converted into such a result, so it stops the
// walk in the same way. The padlock is held during the callbacks, which keeps other threads from
// attaching or unlinking extenders meanwhile.
uint32_t TqmExtendableServerObject::NotifyExtenders(TqmEngineAction aAction, bool aBefore,
                                                    TqmEngineArgs aArgs)
{
    // Saves taking the padlock when no extender ever asked for the action.
    if (!TqmEngineActions::FromBits(esoExtendersActions.load(std::memory_order_acquire)).Contains(aAction))
        return 0;
    TqmPadlock* lock = esoExtendersLock.load(std::memory_order_acquire);
    if (!lock) return 0;
    uint32_t result = 0;
    try
    {
        lock->Lock();
        for (TqmBaseEngineExtender* e = esoExtendersHead; e && result == 0; e = e->beeExtendableObjectNext)
        {
            // The object's mask is the union of what its extenders want. With one extender for
            // eaCreate and another for eaDestroy, an eaDestroy passes the mask but must still skip
            // the first.
            if (!e->beeActions.Contains(aAction)) continue;
            try
            {
                result = e->Notify(aAction, aBefore, aArgs);
            }
            catch (...)
            {
                result = asoConvertException();
            }
        }
        lock->Unlock();
    }
    catch (...)
    {
        result = asoConvertException();
    }
    return result;
}

// Returns the earliest attached extender of the class or a descendant, or nil. The padlock covers
// the search alone, so the caller must see to it that the extender is not freed while in use.
TqmBaseEngineExtender* TqmExtendableServerObject::GetExtenderOfType(TqmClass aExtenderClass)
{
    TqmPadlock* lock = esoExtendersLock.load(std::memory_order_acquire);
    if (!lock) return nullptr;
    TqmOptionalHold hold(lock);
    for (TqmBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext)
        if (e->ClassType()->InheritsFrom(aExtenderClass)) return e;
    return nullptr;
}

bool TqmExtendableServerObject::IgnoreSecurity()
{
    // The setting is a counter and is inherited: with 0 on the object, 0 on its parent and 1 on
    // the grandparent the answer is true.
    for (TqmExtendableServerObject* o = this; o; o = o->esoParent)
        if (o->esoIgnoreSecurity.load() > 0) return true;
    return false;
}

// Options: a name/value list, created by the first set and freed with its last line.

uint64_t TqmExtendableServerObject::esoOptionsGeneration()
{
    return gOptionsGeneration.load(std::memory_order_acquire);
}

uint32_t TqmExtendableServerObject::esoOptionClear(const std::u16string& aName)
{
    {
        TqmOptionalHold hold(esoOptionsLock());
        // A missing list and a missing name both end as -1 and give the same not-found code.
        int index = esoOptions ? esoOptions->IndexOfName(aName) : -1;
        if (index < 0) return qmObjectNotFoundErrorCode;
        esoOptions->Delete(index);
        if (esoOptions->Count() == 0) qmFreeAndNil(esoOptions);
    }
    // Moved after the list has changed: a reader who sees the new number also sees the new
    // options. The change hook then runs outside the lock, so it can read options itself.
    gOptionsGeneration.fetch_add(1, std::memory_order_release);
    esoOptionChanged(aName, u"");
    return 0;
}

uint32_t TqmExtendableServerObject::esoOptionSet(const std::u16string& aName, const std::u16string& aValue)
{
    {
        TqmOptionalHold hold(esoOptionsLock());
        if (!esoOptions) esoOptions = qmNew<TStringList>();
        // An empty value removes the line, as a name/value list does.
        esoOptions->SetValues(aName, aValue);
        // Setting an empty value where nothing was set creates the list and frees it again here.
        // Unlike esoOptionClear this succeeds, and it still counts as a change.
        if (esoOptions->Count() == 0) qmFreeAndNil(esoOptions);
    }
    gOptionsGeneration.fetch_add(1, std::memory_order_release);
    esoOptionChanged(aName, aValue);
    return 0;
}

uint32_t TqmExtendableServerObject::esoOptionGet(const std::u16string& aName, std::u16string& aValue)
{
    TqmOptionalHold hold(esoOptionsLock());
    int index = esoOptions ? esoOptions->IndexOfName(aName) : -1;
    // aValue keeps its former content in this case; the public getters clear it beforehand.
    if (index < 0) return qmObjectNotFoundErrorCode;
    aValue = esoOptions->ValueFromIndex(index);
    return 0;
}

uint32_t TqmExtendableServerObject::esoOptionGetParent(const std::u16string& aName, std::u16string& aValue)
{
    TqmExtendableServerObject* parent = esoOptionParent();
    if (!parent) return qmObjectNotFoundErrorCode;
    return parent->esoOptionGetEffective(aName, aValue);
}

// Together with esoOptionGetParent this climbs from object to option parent until the name is
// found, so the nearest setting wins. Only not-found continues the climb; any other error is
// returned at once.
uint32_t TqmExtendableServerObject::esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue)
{
    uint32_t result = esoOptionGet(aName, aValue);
    if (result == qmObjectNotFoundErrorCode) result = esoOptionGetParent(aName, aValue);
    return result;
}

uint32_t TqmExtendableServerObject::esoOptionList(TStrings& aList)
{
    TqmOptionalHold hold(esoOptionsLock());
    aList.BeginUpdate();
    aList.Clear();
    if (esoOptions)
        for (int i = 0; i < esoOptions->Count(); ++i)
            aList.Add(esoOptions->Strings(i));
    aList.EndUpdate();
    return 0;
}

uint32_t TqmExtendableServerObject::esoOptionListParent(TStrings& aList)
{
    TqmExtendableServerObject* parent = esoOptionParent();
    if (!parent)
    {
        // Having no parent is a success with an empty list, so a caller merging the lists needs no
        // special case.
        aList.Clear();
        return 0;
    }
    return parent->esoOptionList(aList);
}

uint32_t TqmExtendableServerObject::esoOptionListEffective(TStrings& aList)
{
    uint32_t result = esoOptionList(aList);
    if (result != 0) return result;
    TStringList parent;
    result = esoOptionListParent(parent);
    if (result != 0) return result;
    return esoOptionMerge(aList, parent);
}

// Adds the source lines whose names the target lacks, so the target's values win: {A=1} merged
// with {A=2, B=3} gives {A=1, B=3}.
uint32_t TqmExtendableServerObject::esoOptionMerge(TStrings& aTarget, const TStrings& aSource)
{
    aTarget.BeginUpdate();
    for (int i = 0; i < aSource.Count(); ++i)
        if (aTarget.IndexOfName(aSource.Names(i)) < 0) aTarget.Add(aSource.Strings(i));
    aTarget.EndUpdate();
    return 0;
}

uint32_t TqmExtendableServerObject::OptionClear(const std::u16string& aName)
{
    return esoOptionClear(aName);
}

uint32_t TqmExtendableServerObject::OptionSet(const std::u16string& aName, const std::u16string& aValue)
{
    return esoOptionSet(aName, aValue);
}

uint32_t TqmExtendableServerObject::OptionGet(const std::u16string& aName, std::u16string& aValue)
{
    aValue.clear();
    return esoOptionGet(aName, aValue);
}

uint32_t TqmExtendableServerObject::OptionGetEffective(const std::u16string& aName, std::u16string& aValue)
{
    aValue.clear();
    return esoOptionGetEffective(aName, aValue);
}

uint32_t TqmExtendableServerObject::OptionList(TStrings& aList)
{
    return esoOptionList(aList);
}

uint32_t TqmExtendableServerObject::OptionListEffective(TStrings& aList)
{
    return esoOptionListEffective(aList);
}

QM_CLASS_INFO(TqmLockedOptionsExtendableServerObject, TqmExtendableServerObject)

// ---------------------------------------------------------------------------------------------------
// TqmAbstractTimeoutObject

QM_CLASS_INFO(TqmAbstractTimeoutObject, TqmExtendableServerObject)

TqmAbstractTimeoutObject::TqmAbstractTimeoutObject(TqmExtendableServerObject* aParent, uint32_t aTimeout,
                                                   TqmIntf<IqmSimpleLock> aLock)
    : TqmExtendableServerObject(aParent), atoTimeout(aTimeout), atoLock(std::move(aLock))
{
}

// Uses nothing of the object, since it may run after the object was freed; the caller must hold
// its own reference to the lock. An exception from the unlock replaces aResult, even if that
// already was an error.
uint32_t TqmAbstractTimeoutObject::UnlockAfterFrame(IqmSimpleLock& aLock, uint32_t aResult)
{
    try
    {
        aLock.Unlock(aResult);
    }
    catch (...)
    {
        // The object may be gone by now: converted without it.
        return uint32_t(qmConvertCurrentException(nullptr, nullptr, 0));
    }
    return aResult;
}

uint32_t TqmAbstractTimeoutObject::Close()
{
    if (Destroying()) return qmReenteredErrorCode;
    // A reference of its own keeps the lock alive when Free destroys the member.
    TqmIntf<IqmSimpleLock> lock = atoLock;
    // A lock that has failed for good is not taken any more; the object is then closed without it.
    if (lock && lock->IsFailedPermanent()) lock = nullptr;
    if (lock) try
        {
            lock->Lock();
        }
        catch (...)
        {
            // The object is left standing when its lock cannot be had, so the client can try to
            // close it again.
            return asoConvertException();
        }
    uint32_t result = 0;
    if (lock && asoAsSession())
    {
        // Closing a session fails it for good: the outermost unlock runs its cleanup, which frees
        // what it still owns; the lock is then given up.
        lock->Failed(true, false);
        lock->Unlock(result);
        // With lock nil the unlock after Free is skipped, as this one has already been done.
        lock = nullptr;
        result = 0;
    }
    TqmBaseServerEngine* engine = asoServerEngine();
    try
    {
        Free();
    }
    catch (...)
    {
        result = engine ? engine->bseConvertCurrentException(nullptr)
                        : uint32_t(qmConvertCurrentException(nullptr, nullptr, 0));
    }
    // Unlocked only after the object is gone, so no other call can enter the lock while it is
    // being freed.
    if (lock) result = UnlockAfterFrame(*lock, result);
    return result;
}

void TqmAbstractTimeoutObject::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmExtendableServerObject::WriteInfo(aContainer);
    aContainer->AddInteger(u"Timeout", atoTimeout);
}

namespace
{

// The call lock of the object whose text the calling thread is writing: its caller keeps that session
// idle meanwhile, so its objects are described in full.
thread_local IqmSimpleLock* tDescribedCallLock = nullptr;

} // namespace

// Describes the object in full when it has no lock, shares the lock of the object being described,
// or the calling thread holds its lock. Otherwise another call may be changing it, so just the
// basic entries are written, without options or timeout, plus a note.
void TqmAbstractTimeoutObject::GetExceptionData(IqmExceptionDataContainer* aContainer)
{
    if (!atoLock || atoLock.get() == tDescribedCallLock || atoLock->HeldByCallingThread())
        return WriteInfo(aContainer);
    TqmAbstractServerObject::WriteInfo(aContainer);
    aContainer->AddString(u"Details", u"[Omitted: the object belongs to another call.]");
}

void TqmAbstractTimeoutObject::GetExceptionDataText(bool aDetailed, std::u16string& aText)
{
    // While the text is written, related objects under this same lock appear in full and those
    // under a foreign lock are shortened. The former lock is restored on both ways out, for a text
    // requested within another.
    IqmSimpleLock* saved = std::exchange(tDescribedCallLock, atoLock.get());
    try
    {
        TqmExtendableServerObject::GetExceptionDataText(aDetailed, aText);
    }
    catch (...)
    {
        tDescribedCallLock = saved;
        throw;
    }
    tDescribedCallLock = saved;
}

uint32_t TqmAbstractTimeoutObject::OptionClear(const std::u16string& aName)
{
    // The base method is named explicitly, here and in the calls below; a plain call would come
    // back to this method and open a frame again.
    return LockedFrame([&] { return TqmExtendableServerObject::OptionClear(aName); });
}

uint32_t TqmAbstractTimeoutObject::OptionSet(const std::u16string& aName, const std::u16string& aValue)
{
    return LockedFrame([&] { return TqmExtendableServerObject::OptionSet(aName, aValue); });
}

uint32_t TqmAbstractTimeoutObject::OptionGet(const std::u16string& aName, std::u16string& aValue)
{
    // Cleared outside the frame, so aValue is empty even if the frame fails before its body runs.
    aValue.clear();
    return LockedFrame([&] { return TqmExtendableServerObject::OptionGet(aName, aValue); });
}

uint32_t TqmAbstractTimeoutObject::OptionGetEffective(const std::u16string& aName, std::u16string& aValue)
{
    aValue.clear();
    return LockedFrame([&] { return TqmExtendableServerObject::OptionGetEffective(aName, aValue); });
}

uint32_t TqmAbstractTimeoutObject::OptionList(TStrings& aList)
{
    return LockedFrame([&] { return TqmExtendableServerObject::OptionList(aList); });
}

uint32_t TqmAbstractTimeoutObject::OptionListEffective(TStrings& aList)
{
    return LockedFrame([&] { return TqmExtendableServerObject::OptionListEffective(aList); });
}

// ---------------------------------------------------------------------------------------------------
// TqmBaseEngineExtender

QM_CLASS_INFO(TqmBaseEngineExtender, TqmLifetimeTrackedPersistent)

TqmBaseEngineExtender::TqmBaseEngineExtender(TqmBaseEngineMonitor* aMonitor,
                                             TqmExtendableServerObject* aObject, TqmEngineActions aActions)
    : beeMonitor(aMonitor), beeExtendableObject(aObject),
      beeActions(aActions.Empty() ? TqmEngineActions::All() : aActions)
{
    // The extender enters two lists, each under its own padlock and one after the other, so the
    // two are not held together here. Either owner may be nil. An empty action set was turned into
    // all actions above.
    if (beeMonitor)
    {
        TqmOptionalHold hold(&beeMonitor->bemExtendersLock);
        qmListAppend<&TqmBaseEngineExtender::beeMonitorPrev, &TqmBaseEngineExtender::beeMonitorNext>(
            beeMonitor->bemExtendersHead, beeMonitor->bemExtendersTail, this);
    }
    if (beeExtendableObject)
    {
        TqmOptionalHold hold(&beeExtendableObject->ExtendersLock());
        qmListAppend<&TqmBaseEngineExtender::beeExtendableObjectPrev,
                     &TqmBaseEngineExtender::beeExtendableObjectNext>(
            beeExtendableObject->esoExtendersHead, beeExtendableObject->esoExtendersTail, this);
        // Merged while the list is still locked, so a notifier that sees the new bits waits and
        // then finds the extender. Bits 001 joined by 100 give 101.
        beeExtendableObject->esoExtendersActions.fetch_or(beeActions.Bits(), std::memory_order_acq_rel);
    }
}

TqmBaseEngineExtender::~TqmBaseEngineExtender()
{
    // The object keeps the actions of extenders that left: the walk filters per extender.
    if (beeExtendableObject)
    {
        // Both owners are used here, so the monitor and the object must outlive the extender.
        // Unlinking waits for a running notification on another thread to finish.
        TqmOptionalHold hold(&beeExtendableObject->ExtendersLock());
        qmListUnlink<&TqmBaseEngineExtender::beeExtendableObjectPrev,
                     &TqmBaseEngineExtender::beeExtendableObjectNext>(
            beeExtendableObject->esoExtendersHead, beeExtendableObject->esoExtendersTail, this);
    }
    if (beeMonitor)
    {
        TqmOptionalHold hold(&beeMonitor->bemExtendersLock);
        qmListUnlink<&TqmBaseEngineExtender::beeMonitorPrev, &TqmBaseEngineExtender::beeMonitorNext>(
            beeMonitor->bemExtendersHead, beeMonitor->bemExtendersTail, this);
    }
}

void TqmBaseEngineExtender::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmLifetimeTrackedPersistent::WriteInfo(aContainer);
    aContainer->AddObject(u"Monitor", beeMonitor);
    aContainer->AddObject(u"ExtendableObject", beeExtendableObject);
}

// The default for extenders that offer no classes; the answer lets esoCreateExtenderInstance go on
// to the next extender.
int32_t TqmBaseEngineExtender::CreateExtenderInstance(const TGUID&, IInterface*, const TGUID&,
                                                      TqmIntf<IInterface>& aInterface)
{
    aInterface = nullptr;
    return qmE_NOINTERFACE;
}

} // namespace qm
