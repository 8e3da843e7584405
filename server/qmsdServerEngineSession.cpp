/*
 * Runs an engine session from construction to the cleanup of what was opened under it.
 * Construction builds the call lock, whose callback leads into the session's cleanup, and links
 * the session into the engine's list. Once that lock is failed, through Failed or by destruction,
 * the cleanup cancels the tasks, then frees tasks, databases and transaction contexts, each list
 * under its own padlock. The destructor cuts the callback before anything else, because the lock
 * is reference-counted and can outlive the session.
 */
#include "server/qmsdServerEngineSession.h"

#include "foundation/qmllIntrusiveList.h"
#include "foundation/qmllUtils.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineStatement.h"
#include "server/qmsdServerEngineStats.h"

#include <algorithm>

#include <mutex>

namespace qm
{

namespace
{

// Bounds the wait for cancelled tasks: 19 of the 20 passes first sleep 100 ms and each ends with 1
// ms, so about 1.92 s in total.
constexpr int cTaskCancelPasses = 20;

} // namespace

QM_CLASS_INFO(TqmAbstractSession, TqmAbstractTimeoutObject)

TqmIntf<IqmSimpleLock> TqmAbstractSession::NewCallLock(TqmAbstractSession* aSession,
                                                       TqmBaseServerEngine* aEngine,
                                                       const std::u16string& aUserName,
                                                       const std::u16string& aConnectedFrom)
{
    TqmSessionStats* stats = nullptr;
    if (aEngine && aEngine->bseKeepSessionStats()) stats = qmNew<TqmSessionStats>(aUserName, aConnectedFrom);
    // The callback only stores the pointer here: this runs while the session's base is still being
    // initialized, so aSession must not be used yet.
    auto* lock = qmNew<TqmSimpleLock>([aSession] { aSession->asFailedCleanup(); }, stats);
    return TqmIntf<IqmSimpleLock>(lock);
}

TqmAbstractSession::TqmAbstractSession(TqmBaseServerEngine* aServerEngine, uint32_t aTimeout,
                                       const std::u16string& aUserName, const std::u16string& aPassword,
                                       const std::u16string& aConnectedFrom)
    : TqmAbstractTimeoutObject(nullptr, aTimeout,
                               NewCallLock(this, aServerEngine, aUserName, aConnectedFrom)),
      asServerEngine(aServerEngine), asConnectedSince(Now()), asUserName(aUserName), asPassword(aPassword),
      asConnectedFrom(aConnectedFrom)
{
    // A typed view of the lock that atoLock owns; the cast holds because NewCallLock always makes
    // a TqmSimpleLock.
    asLock = static_cast<TqmSimpleLock*>(atoLock.get());
    TqmExceptionHookInfo& info = asLock->ExceptionHookInfo();
    info.ehiUserName = aUserName;
    info.ehiConnectedFrom = aConnectedFrom;
    info.ehiSessionID = RemoteID();
    if (asServerEngine)
    {
        std::lock_guard hold(asServerEngine->SessionsPadlock());
        qmListAppend<&TqmAbstractSession::asServerEnginePrev, &TqmAbstractSession::asServerEngineNext>(
            asServerEngine->SessionsHead(), asServerEngine->SessionsTail(), this);
        asLinkedToEngine = true;
    }
}

TqmAbstractSession::~TqmAbstractSession()
{
    // Must come first: a frame still holding a reference to the lock could otherwise run the
    // cleanup on a session that is gone.
    asLock->DropFailedCleanup();
    TqmSessionNotifications::Disconnected(asSessionNotifications.load(std::memory_order_acquire));
    // bseLastSessionClosed may raise from within the unlink, and an exception leaving a destructor
    // would end the process.
    try
    {
        asUnlinkFromEngine();
    }
    catch (...)
    {
    }
    qmFree(asSessionNotifications.exchange(nullptr));
}

void TqmAbstractSession::AfterConstruction()
{
    // A refused creation raises here, so such a session never reaches the count.
    TqmAbstractTimeoutObject::AfterConstruction();
    esoCountIn(sokSession);
}

void TqmAbstractSession::PrepareDestroy()
{
    // Fails the lock for good and waits for the cleanup, so that the children are dealt with while
    // the session is still whole, before the base prepares the extenders.
    asFailed(true, true);
    TqmAbstractTimeoutObject::PrepareDestroy();
}

void TqmAbstractSession::asUnlinkFromEngine()
{
    if (!asServerEngine || !asLinkedToEngine) return;
    std::lock_guard hold(asServerEngine->SessionsPadlock());
    qmListUnlink<&TqmAbstractSession::asServerEnginePrev, &TqmAbstractSession::asServerEngineNext>(
        asServerEngine->SessionsHead(), asServerEngine->SessionsTail(), this);
    // Cleared before the engine is told, so a repeated call does nothing even if
    // bseLastSessionClosed raises.
    asLinkedToEngine = false;
    // Still under the padlock: a session being opened meanwhile waits until it has run.
    if (!asServerEngine->SessionsHead()) asServerEngine->bseLastSessionClosed();
}

void TqmAbstractSession::asFailed(bool aPermanent, bool aWait)
{
    if (atoLock) atoLock->Failed(aPermanent, aWait);
}

void TqmAbstractSession::asFailedCleanup()
{
    // Whatever happens, a waiting Failed learns that the cleanup is over.
    struct TqmDoneSignal
    {
        TqmAbstractSession* Session;
        ~TqmDoneSignal()
        {
            // The flag is set before the signal, so a thread released by the signal already sees
            // CleanedUp as true.
            Session->asCleanedUp.store(true, std::memory_order_release);
            if (Session->atoLock) Session->atoLock->SetFailedCleanupDone();
        }
    } done{this};
    // The tasks are cancelled, and given up to two seconds to leave their work; the passes end as soon
    // as none is still working (waiting for tasks that have stopped would only delay the close).
    for (int pass = 0; pass < cTaskCancelPasses && TaskStillExecuting(pass == 0); ++pass)
    {
        // With one idle task, pass 0 cancels it and sleeps 1 ms, then the check for pass 1 finds
        // nothing executing and the loop ends. With no tasks the loop body never runs.
        if (pass > 0) Sleep(100);
        {
            std::lock_guard hold(asTaskInfosPadlock);
            for (TqmAbstractTaskInfo* t = asTaskInfosHead; t; t = t->atiSessionNext)
                t->PrepareDestroy();
        }
        Sleep(1);
    }
    // Databases and contexts are both prepared before any object is freed, so preparation can
    // still reach its neighbours in either list.
    qmPrepareDestroyListed(asDatabasesPadlock, asDatabasesHead, &TqmAbstractDatabase::adSessionNext);
    qmPrepareDestroyListed(asTransContextsPadlock, asTransContextsHead,
                           &TqmAbstractTransContext::atcSessionNext);
    qmFreeListed(asTaskInfosPadlock, asTaskInfosTail);
    qmFreeListed(asDatabasesPadlock, asDatabasesTail);
    qmFreeListed(asTransContextsPadlock, asTransContextsTail);
}

// On the first pass any listed task counts, executing or not, so that idle tasks are also told to
// prepare; later passes count only those still working.
bool TqmAbstractSession::TaskStillExecuting(bool aFirstPass)
{
    std::lock_guard hold(asTaskInfosPadlock);
    for (TqmAbstractTaskInfo* t = asTaskInfosHead; t; t = t->atiSessionNext)
        if (aFirstPass || t->Executing()) return true;
    return false;
}

void TqmAbstractSession::Failed(bool aPermanent)
{
    // Does not wait for the cleanup. A session being destroyed is left alone, since PrepareDestroy
    // fails the lock itself.
    if (!Destroying()) asFailed(aPermanent, false);
}

int32_t TqmAbstractSession::MinVersion()
{
    // The lower of the two, so neither side is offered more than it knows: client 300 with server
    // 400 gives 300.
    return std::min(ClientVersion(), ServerVersion());
}

uint32_t TqmAbstractSession::LookupByID(TqmBaseID aSessionID, TqmAbstractSession*& aSession)
{
    TqmAbstractServerObject* found = nullptr;
    // The class filter makes the cast below valid, and a failed lookup leaves nil, which the cast
    // keeps.
    uint32_t result = TqmAbstractServerObject::LookupByID(StaticClass(), 0, aSessionID, found);
    aSession = static_cast<TqmAbstractSession*>(found);
    return result;
}

TqmSessionNotifications* TqmAbstractSession::SessionNotifications()
{
    TqmSessionNotifications* current = asSessionNotifications.load(std::memory_order_acquire);
    if (current) return current;
    auto* fresh = qmNew<TqmSessionNotifications>(nullptr);
    // Threads may race to create the object without a lock. The exchange lets one win; a loser
    // finds the winner's pointer in current, frees its own and returns that. The session keeps
    // ownership until its destructor.
    if (asSessionNotifications.compare_exchange_strong(current, fresh, std::memory_order_acq_rel))
        return fresh;
    qmFree(fresh);
    return current;
}

uint32_t TqmAbstractSession::OptionSet(const std::u16string& aName, const std::u16string& aValue)
{
    return LockedFrame(
        [&]
        {
            // The base versions are named explicitly because the inherited override would enter
            // the frame again, inside this one.
            uint32_t result = TqmExtendableServerObject::OptionSet(aName, aValue);
            std::u16string client;
            // Read back after each set, whatever the name, so the exception hook information
            // follows the option. An absent option leaves client empty, and only the result of the
            // set is returned.
            TqmExtendableServerObject::OptionGet(u"_CurrentClientInfo", client);
            asLock->ExceptionHookInfo().ehiClient = client;
            return result;
        });
}

void TqmAbstractSession::GetUserInfo(TStrings& aStrings)
{
    const std::u16string since = DateTimeToStr(asConnectedSince);
    aStrings.Add(qmMakeInfoMarker(u"Session.ID", Format(u"%d", {int64_t(RemoteID())})) +
                 u"Connected since: " + since + qmMakeInfoMarker(u"Session.ConnectedSince", since));
    // A named user bob who has not logged in gives "Username: bob [not authenticated]"; the
    // authentication marker is written only for named users.
    if (!asUserName.empty())
        aStrings.Add(u"Username: " + asUserName + u" [" +
                     (asAuthenticated ? u"authenticated" : u"not authenticated") + u"]" +
                     qmMakeInfoMarker(u"Session.UserName", asUserName) +
                     qmMakeInfoMarker(u"Session.Authenticated", asAuthenticated ? u"1" : u"0"));
    else
        aStrings.Add(u"anonymous User" + qmMakeInfoMarker(u"Session.UserName", u""));
    if (!asConnectedFrom.empty())
        aStrings.Add(u"Connected from: " + asConnectedFrom +
                     qmMakeInfoMarker(u"Session.ConnectedFrom", asConnectedFrom));
}

void TqmAbstractSession::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmAbstractTimeoutObject::WriteInfo(aContainer);
    aContainer->AddObject(u"ServerEngine", asServerEngine);
    aContainer->AddString(u"UserName", asUserName);
    aContainer->AddBoolean(u"Authenticated", asAuthenticated);
    aContainer->AddString(u"ConnectedFrom", asConnectedFrom);
    aContainer->AddBoolean(u"CleanedUp", CleanedUp());
    // The child lists can be long and take three padlocks in turn, so they are added only on
    // request. The password is not among the entries above.
    if (!qmServerInfoDetailed()) return;
    qmAddInfoList(aContainer, u"Databases", asDatabasesPadlock, asDatabasesHead,
                  &TqmAbstractDatabase::adSessionNext);
    qmAddInfoList(aContainer, u"TransContexts", asTransContextsPadlock, asTransContextsHead,
                  &TqmAbstractTransContext::atcSessionNext);
    qmAddInfoList(aContainer, u"TaskInfos", asTaskInfosPadlock, asTaskInfosHead,
                  &TqmAbstractTaskInfo::atiSessionNext);
}

} // namespace qm
