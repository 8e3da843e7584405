/*
 * Manages a client session: it logs in to a server engine, holds the resulting engine session and
 * passes alias, password and maintenance calls on to it. Starting opens the engine session, with
 * repeated login prompts if needed, and stopping frees it; calls that need it go through
 * CheckStarted first. Questions about the contents of a database go through implicit databases,
 * which are created on demand per alias, kept in bsTempDatabases and freed with the session. A
 * table guarded by a mutex records the default session of each thread, and the session remembers
 * in bsDefaultRef for which thread it made its claim.
 */
#include "client/qmdbSession.h"

#include "client/dataset/DataSet.h"
#include "client/qmdbCursor.h"
#include "client/qmdbDataSet.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qm
{

QM_CLASS_INFO(TqmBaseSession, TqmDataAccessStateComponent)
QM_CLASS_INFO(TqmSession, TqmBaseSession)

namespace
{

// Both hooks are process-wide and atomic, so one thread can set a hook while another reads it.
std::atomic<TqmLoginPromptHook> gLoginPromptHook{nullptr};
std::atomic<TqmBeepHook> gBeepHook{nullptr};

// The default session of each thread. A thread's entry goes with the thread, so a session made
// default on a thread that has ended is no thread's default any more.
class TDefaultSessions
{
  public:
    TqmBaseSession* Get(uint32_t aThread)
    {
        std::lock_guard hold(fLock);
        auto it = fSessions.find(aThread);
        return it == fSessions.end() ? nullptr : it->second;
    }
    void Set(uint32_t aThread, TqmBaseSession* aSession)
    {
        std::lock_guard hold(fLock);
        if (aSession)
            fSessions[aThread] = aSession;
        else
            fSessions.erase(aThread);
    }
    // Clears the thread's entry when it still holds aSession.
    void Release(uint32_t aThread, TqmBaseSession* aSession)
    {
        // The comparison matters when another session has become the thread's default in the
        // meantime: its entry must survive the release by the earlier one.
        std::lock_guard hold(fLock);
        auto it = fSessions.find(aThread);
        if (it != fSessions.end() && it->second == aSession) fSessions.erase(it);
    }

  private:
    std::mutex fLock;
    std::unordered_map<uint32_t, TqmBaseSession*> fSessions;
};

TDefaultSessions& DefaultSessions()
{
    // Built on first use, which C++ guards against concurrent first calls. The main thread's
    // thread-local objects are destroyed before statics, so its guard still finds the table.
    static TDefaultSessions sessions;
    return sessions;
}

// Removes the calling thread's entry when the thread ends.
struct TThreadDefaultSessionGuard
{
    // Zero until CallingThread fills it in; a guard with zero has nothing to remove.
    uint32_t Thread = 0;
    ~TThreadDefaultSessionGuard()
    {
        if (Thread) DefaultSessions().Set(Thread, nullptr);
    }
};

uint32_t CallingThread()
{
    // The first call on a thread creates the guard, whose destructor runs when that thread ends.
    // Calling GetCurrentThreadId directly would skip this cleanup, and since the system reuses
    // thread ids, a new thread could then inherit the default session of an ended one.
    thread_local TThreadDefaultSessionGuard guard;
    if (!guard.Thread) guard.Thread = GetCurrentThreadId();
    return guard.Thread;
}

} // namespace

void qmSetLoginPromptHook(TqmLoginPromptHook aHook)
{
    gLoginPromptHook.store(aHook);
}

TqmLoginPromptHook qmLoginPromptHook()
{
    return gLoginPromptHook.load();
}

void qmSetBeepHook(TqmBeepHook aHook)
{
    gBeepHook.store(aHook);
}

void qmBeep()
{
    // The hook is loaded once into a local, so it cannot become null between the test and the
    // call.
    if (TqmBeepHook hook = gBeepHook.load()) hook();
}

// ---------------------------------------------------------------------------------------------------

TqmBaseSession::TqmBaseSession(TComponent* aOwner) : TqmDataAccessStateComponent(aOwner) {}

TqmBaseSession::~TqmBaseSession()
{
    // Does nothing when BeforeDestruction has already run, since that sets bsDefaultRef to zero.
    if (bsDefaultRef) DefaultSessions().Release(bsDefaultRef, this);
    if (TqmSessionNotifications* notifications = bsSessionNotifications.exchange(nullptr))
        qmFree(notifications);
}

void TqmBaseSession::BeforeDestruction()
{
    // The release names the recorded thread, not the calling one, because the session may be
    // destroyed on a different thread from the one it is default for.
    if (bsDefaultRef) DefaultSessions().Release(bsDefaultRef, this);
    bsDefaultRef = 0;
    TqmDataAccessStateComponent::BeforeDestruction();
    // The implicit databases belong to the session.
    while (!bsTempDatabases.empty())
    {
        // The entry leaves the list before its database is freed. UnlinkDependent erases from the
        // same list, so the loop holds no iterator and tests for empty again on each turn.
        TqmDatabase* database = bsTempDatabases.back().second;
        bsTempDatabases.pop_back();
        qmFree(database);
    }
}

uint32_t TqmBaseSession::EffectiveTimeout()
{
    // A negative timeout stands for the client default; zero is passed on as zero.
    return bsTimeout >= 0 ? uint32_t(bsTimeout) : qmDefaultClientTimeout;
}

TqmBaseServerEngine* TqmBaseSession::CheckServerEngine()
{
    TqmBaseServerEngine* engine = GetServerEngine();
    if (!engine) RaiseCode(qmdbNoServerEngine);
    return engine;
}

void TqmBaseSession::TimeoutChanged()
{
    // Without an engine session there is nobody to tell: DoStarting hands the current timeout over
    // when it opens one.
    if (!bsAbstractSession) return;
    bsAbstractSession->SetTimeout(EffectiveTimeout());
    // The loops run over copies of the lists, so a component that links or unlinks during the call
    // does not invalidate the iteration.
    for (TqmDatabase* database : std::vector<TqmDatabase*>(bsDatabases))
        database->TimeoutChanged();
    for (TqmTransContext* context : std::vector<TqmTransContext*>(bsTransContexts))
        context->TimeoutChanged();
}

void TqmBaseSession::SetTimeout(int32_t aValue)
{
    if (aValue == bsTimeout) return;
    bsTimeout = aValue;
    TimeoutChanged();
}

void TqmBaseSession::SetUserName(const std::u16string& aValue)
{
    CheckInactive();
    if (aValue != bsUserName) bsUserName = aValue;
}

void TqmBaseSession::SetPassword(const std::u16string& aValue)
{
    CheckInactive();
    if (aValue != bsPassword) bsPassword = aValue;
}

void TqmBaseSession::SetClientLocaleAsDefault(bool aValue)
{
    CheckInactive();
    bsClientLocaleAsDefault = aValue;
}

// ---------------------------------------------------------------------------------------------------
// Default session

bool TqmBaseSession::Default() const
{
    // There are three outcomes. No table entry and no claim gives false; an entry and a claim for
    // the calling thread give true; every other mix raises an error. For a session made default on
    // thread 7 and asked on thread 9, holds is false but bsDefaultRef is 7, so the call raises
    // instead of answering false.
    const uint32_t thread = CallingThread();
    const bool holds = DefaultSessions().Get(thread) == this;
    if (!holds && bsDefaultRef == 0) return false;
    if (holds && bsDefaultRef == thread) return true;
    const_cast<TqmBaseSession*>(this)->RaiseCodeMsg(qmdbReentered, SqmDefaultSessionOtherThread);
}

void TqmBaseSession::SetDefault(bool aValue)
{
    const uint32_t thread = CallingThread();
    if (aValue)
    {
        TqmBaseSession* current = DefaultSessions().Get(thread);
        if (current == this && bsDefaultRef == thread) return;
        // The previous default steps down through its own SetDefault so that its bsDefaultRef is
        // cleared too. If it merely lost the table entry, its next call of Default() would raise
        // an error instead of returning false.
        if (current && current != this) current->SetDefault(false);
        DefaultSessions().Set(thread, this);
        bsDefaultRef = thread;
    }
    else
    {
        // Uses the recorded thread, so a session can also give up its claim from another thread.
        if (bsDefaultRef) DefaultSessions().Release(bsDefaultRef, this);
        bsDefaultRef = 0;
    }
}

TqmBaseSession* TqmBaseSession::DefaultSession()
{
    return DefaultSessions().Get(CallingThread());
}

// ---------------------------------------------------------------------------------------------------
// State

void TqmBaseSession::DoInitializing()
{
    TqmDataAccessStateComponent::DoInitializing();
    CheckServerEngine();
}

bool TqmBaseSession::AskCredentials(std::u16string& aUserName, std::u16string& aPassword)
{
    // An assigned OnLogin decides alone: its answer is final and the hook is not tried. The result
    // starts as false, so a handler that leaves it untouched ends the login attempts. The hook is
    // called only in the main thread; elsewhere, without a handler, the answer is false.
    if (OnLogin)
    {
        bool result = false;
        OnLogin(*this, aUserName, aPassword, result);
        return result;
    }
    if (TqmLoginPromptHook hook = qmLoginPromptHook(); hook && qmInMainThread())
        return hook(aUserName, aPassword);
    return false;
}

void TqmBaseSession::DoStarting()
{
    TqmDataAccessStateComponent::DoStarting();
    qmdbAssert(bsAbstractSession == nullptr, u"The session component already holds an engine session");
    // The prompts work on copies, so a corrected name or password does not change the stored
    // properties. The name that finally succeeded is kept in bsCurrentUserName.
    std::u16string user = bsUserName;
    std::u16string password = bsPassword;
    TqmBaseServerEngine* engine = CheckServerEngine();
    try
    {
        uint32_t code = engine->SessionOpen(bsAbstractSession, user, password, u"direct", EffectiveTimeout());
        // Only an unknown user or wrong password leads to another try; any other code leaves the
        // loop at once. With bsPasswordRetries at 3 there are at most three prompts and four calls
        // of SessionOpen. A declined prompt leaves the last code in place for CheckResult to
        // report.
        for (int32_t attempt = 0; attempt < bsPasswordRetries && code == qmdbUnknownUser; ++attempt)
        {
            if (bsBeepOnLoginError) qmBeep();
            if (!AskCredentials(user, password)) break;
            code = engine->SessionOpen(bsAbstractSession, user, password, u"direct", EffectiveTimeout());
        }
        CheckResult(code);
    }
    catch (...)
    {
        // Clears whatever a failed login left behind, so that the assertion above holds at the
        // next start.
        qmFreeAndNil(bsAbstractSession);
        throw;
    }
    // The notifications object may have been asked for before the session was started.
    // SessionNotifications() could not register it then, so this is done here.
    if (bsSessionNotifications.load(std::memory_order_acquire)) RegisterWithEngineSession();
    if (bsClientLocaleAsDefault)
        bsAbstractSession->OptionSet(u"SQL_DEFAULT_LOCALE", IntToStr(int64_t(GetThreadLocale())));
    bsCurrentUserName = user;
}

void TqmBaseSession::DoStopping()
{
    // The order matters: the listeners are told first, while the engine session still exists, then
    // the notifier is unregistered from it, and the engine session is freed last, after the
    // inherited stopping.
    TqmSessionNotifications::Disconnected(bsSessionNotifications.load(std::memory_order_acquire));
    if (bsAbstractSession) bsAbstractSession->SessionNotifications()->UnregisterNotifier(bsEngineCookie);
    bsEngineCookie = {};
    bsCurrentUserName.clear();
    TqmDataAccessStateComponent::DoStopping();
    qmFreeAndNil(bsAbstractSession);
}

void TqmBaseSession::LinkDependent(TqmComponent* aComponent)
{
    TqmDataAccessStateComponent::LinkDependent(aComponent);
    // The dynamic type decides which list a dependent joins, and the search keeps a repeated link
    // from entering it twice.
    if (auto* database = dynamic_cast<TqmDatabase*>(aComponent))
    {
        if (std::find(bsDatabases.begin(), bsDatabases.end(), database) == bsDatabases.end())
            bsDatabases.push_back(database);
    }
    else if (auto* context = dynamic_cast<TqmTransContext*>(aComponent))
    {
        if (std::find(bsTransContexts.begin(), bsTransContexts.end(), context) == bsTransContexts.end())
            bsTransContexts.push_back(context);
    }
}

void TqmBaseSession::UnlinkDependent(TqmComponent* aComponent)
{
    TqmDataAccessStateComponent::UnlinkDependent(aComponent);
    if (auto* database = dynamic_cast<TqmDatabase*>(aComponent))
    {
        std::erase(bsDatabases, database);
        // The default pointers must go along with the list entries, or they would keep pointing to
        // a component that has left the session.
        if (bsDefaultDatabase == database) bsDefaultDatabase = nullptr;
        // Covers an implicit database that goes away by itself: without this GetImplicitDatabase
        // would go on returning it.
        std::erase_if(bsTempDatabases, [&](const auto& aEntry) { return aEntry.second == database; });
    }
    else if (auto* context = dynamic_cast<TqmTransContext*>(aComponent))
    {
        std::erase(bsTransContexts, context);
        if (bsDefaultTransContext == context) bsDefaultTransContext = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// Notifications

IqmSessionNotifications* TqmBaseSession::SessionNotifications()
{
    TqmSessionNotifications* present = bsSessionNotifications.load(std::memory_order_acquire);
    if (present) return present;
    auto* made = qmNew<TqmSessionNotifications>(nullptr);
    // The engine may ask from its own threads: one object wins.
    if (!bsSessionNotifications.compare_exchange_strong(present, made, std::memory_order_acq_rel))
    {
        qmFree(made);
        return present;
    }
    // A session that is not running has nothing to register with yet; DoStarting catches up on it.
    if (bsAbstractSession) RegisterWithEngineSession();
    return made;
}

void TqmBaseSession::RegisterWithEngineSession()
{
    bsAbstractSession->SessionNotifications()->RegisterNotifier(this, bsEngineCookie);
}

void TqmBaseSession::SessionDisconnected()
{
    // Unlike DoStopping, this drops the cookie without calling UnregisterNotifier and leaves
    // bsAbstractSession in place.
    bsEngineCookie = {};
    TqmSessionNotifications::Disconnected(bsSessionNotifications.load(std::memory_order_acquire));
}

// ---------------------------------------------------------------------------------------------------
// Implicit databases

TqmDatabase* TqmBaseSession::GetImplicitDatabase(const std::u16string& aAliasName, bool aCreate)
{
    CheckResult(qmCheckAliasName(aAliasName, true));
    // One database serves all requests for an alias, with qmdbSameText deciding whether two names
    // match. A missing one gives null unless aCreate is set.
    for (const auto& [name, database] : bsTempDatabases)
        if (qmdbSameText(name, aAliasName)) return database;
    if (!aCreate) return nullptr;
    TqmDatabase* database = qmNew<TqmDatabase>(this);
    try
    {
        database->SetSession(this);
        database->SetAliasName(aAliasName);
        database->dbImplicit = true;
    }
    catch (...)
    {
        qmFree(database);
        throw;
    }
    // The database is listed only once it is fully set up; a failure before this point frees it,
    // so the list never holds a half-configured one.
    bsTempDatabases.emplace_back(aAliasName, database);
    return database;
}

TqmDatabase* TqmBaseSession::OpenDatabase(const std::u16string& aAliasName)
{
    TqmDatabase* database = GetImplicitDatabase(aAliasName, true);
    // The database stays open after this call, in contrast to WithImplicitDatabase, which restores
    // the earlier state.
    database->Open();
    return database;
}

TqmDatabase* TqmBaseSession::FindDatabase(const std::u16string& aAliasName)
{
    return GetImplicitDatabase(aAliasName, false);
}

template <class F> auto TqmBaseSession::WithImplicitDatabase(const std::u16string& aAliasName, F aCall)
{
    TqmDatabase* database = GetImplicitDatabase(aAliasName, true);
    // Noted before Open, so that only a database this call has opened is closed again; one that
    // was already active stays open. The guard is in place before Open and so also covers an
    // exception from Open or from aCall. The result is returned by value and is complete before
    // the guard closes the database. The database object itself stays listed for the next call.
    const bool wasActive = database->Active();
    TqmScopeExit restore(
        [&]
        {
            if (!wasActive) database->Close();
        });
    database->Open();
    return aCall(*database);
}

void TqmBaseSession::CheckAliasAndList(const std::u16string& aAliasName, TStrings* aList)
{
    CheckResult(qmCheckAliasName(aAliasName, true));
    if (!aList) RaiseCode(qmdbInvalidParameter);
}

void TqmBaseSession::GetTableNames(const std::u16string& aAliasName, TStrings* aList)
{
    // The check for null has to come first, because the next line dereferences aList.
    CheckAliasAndList(aAliasName, aList);
    TqmListUpdate update(*aList);
    WithImplicitDatabase(aAliasName, [&](TqmDatabase& aDatabase) { aDatabase.GetTableNames(aList); });
}

bool TqmBaseSession::TableExists(const std::u16string& aAliasName, const std::u16string& aTableName,
                                 const std::u16string& aPassword)
{
    CheckResult(qmCheckAliasName(aAliasName, true));
    CheckResult(qmCheckTablePath(aTableName, true, false));
    return WithImplicitDatabase(aAliasName, [&](TqmDatabase& aDatabase)
                                { return aDatabase.TableExists(aTableName, aPassword); });
}

void TqmBaseSession::GetChangedTables(const std::u16string& aAliasName, TStrings* aList)
{
    CheckAliasAndList(aAliasName, aList);
    TqmListUpdate update(*aList);
    TqmDatabase* database = GetImplicitDatabase(aAliasName, true);
    // A closed database is not opened just for this question; the list then gets no names.
    if (database->Active()) database->GetChangedTables(aList);
}

void TqmBaseSession::GetStoredProcNames(const std::u16string& aAliasName, TStrings* aList)
{
    CheckAliasAndList(aAliasName, aList);
    TqmListUpdate update(*aList);
    WithImplicitDatabase(aAliasName, [&](TqmDatabase& aDatabase) { aDatabase.GetStoredProcNames(aList); });
}

void TqmBaseSession::GetStoredFuncNames(const std::u16string& aAliasName, TStrings* aList)
{
    CheckAliasAndList(aAliasName, aList);
    TqmListUpdate update(*aList);
    WithImplicitDatabase(aAliasName, [&](TqmDatabase& aDatabase) { aDatabase.GetStoredFuncNames(aList); });
}

void TqmBaseSession::GetStoredProcParams(const std::u16string& aAliasName,
                                         const std::u16string& aStoredProcName,
                                         TqmStoredProcParamList& aParams)
{
    // Cleared before the checks, so that a failing call does not leave the parameters of an
    // earlier procedure in place.
    aParams.clear();
    CheckResult(qmCheckAliasName(aAliasName, true));
    CheckResult(qmCheckObjectName(aStoredProcName, true));
    WithImplicitDatabase(aAliasName, [&](TqmDatabase& aDatabase)
                         { aDatabase.GetStoredProcParams(aStoredProcName, aParams); });
}

void TqmBaseSession::GetStoredFuncParams(const std::u16string& aAliasName,
                                         const std::u16string& aStoredFuncName,
                                         TqmStoredProcParamList& aParams)
{
    aParams.clear();
    CheckResult(qmCheckAliasName(aAliasName, true));
    CheckResult(qmCheckObjectName(aStoredFuncName, true));
    WithImplicitDatabase(aAliasName, [&](TqmDatabase& aDatabase)
                         { aDatabase.GetStoredFuncParams(aStoredFuncName, aParams); });
}

// ---------------------------------------------------------------------------------------------------
// Aliases, passwords, maintenance

uint32_t TqmBaseSession::AddAliasEx(const std::u16string& aName, const std::u16string& aPath, bool aEnforce)
{
    // The Ex methods return bad arguments and the engine's answer as a code, and their
    // counterparts without Ex pass that code to CheckResult. The arguments are checked before
    // CheckStarted, so a bad name is reported even when the session is not started.
    if (uint32_t code = qmCheckAliasName(aName, false)) return code;
    if (aPath.empty()) return qmdbInvalidParameter;
    CheckStarted();
    return bsAbstractSession->AliasAdd(aName, aPath, aEnforce);
}

void TqmBaseSession::AddAlias(const std::u16string& aName, const std::u16string& aPath, bool aEnforce)
{
    CheckResult(AddAliasEx(aName, aPath, aEnforce));
}

uint32_t TqmBaseSession::DeleteAliasEx(const std::u16string& aName)
{
    if (uint32_t code = qmCheckAliasName(aName, true)) return code;
    CheckStarted();
    return bsAbstractSession->AliasDelete(aName);
}

void TqmBaseSession::DeleteAlias(const std::u16string& aName)
{
    CheckResult(DeleteAliasEx(aName));
}

uint32_t TqmBaseSession::ModifyAliasEx(const std::u16string& aName, const std::u16string& aNewName,
                                       const std::u16string& aNewPath, bool aEnforce)
{
    if (uint32_t code = qmCheckAliasName(aName, true)) return code;
    // Either part may be left empty, to change just the path or just the name, but not both at
    // once.
    if (aNewName.empty() && aNewPath.empty()) return qmdbInvalidParameter;
    CheckStarted();
    return bsAbstractSession->AliasModify(aName, aNewName, aNewPath, aEnforce);
}

void TqmBaseSession::ModifyAlias(const std::u16string& aName, const std::u16string& aNewName,
                                 const std::u16string& aNewPath, bool aEnforce)
{
    CheckResult(ModifyAliasEx(aName, aNewName, aNewPath, aEnforce));
}

uint32_t TqmBaseSession::GetAliasNamesEx(TStrings* aList, bool aEmptyList)
{
    if (!aList) return qmdbInvalidParameter;
    CheckStarted();
    TqmListUpdate update(*aList, aEmptyList);
    TqmAliasDescriptors aliases;
    if (uint32_t code = bsAbstractSession->AliasGetList(aliases)) return code;
    // The search keeps out names that are already in the list, which matters when the caller
    // collects into a list that has entries.
    for (const TqmAliasDescriptor& alias : aliases)
        if (aList->IndexOf(alias.adAlias) < 0) aList->Add(alias.adAlias);
    return 0;
}

void TqmBaseSession::GetAliasNames(TStrings* aList, bool aEmptyList)
{
    CheckResult(GetAliasNamesEx(aList, aEmptyList));
}

uint32_t TqmBaseSession::GetAliasPathEx(const std::u16string& aName, std::u16string& aPath)
{
    aPath.clear();
    if (uint32_t code = qmCheckAliasName(aName, true)) return code;
    CheckStarted();
    return bsAbstractSession->AliasGetPath(aName, aPath);
}

std::u16string TqmBaseSession::GetAliasPath(const std::u16string& aName)
{
    std::u16string path;
    CheckResult(GetAliasPathEx(aName, path));
    return path;
}

bool TqmBaseSession::IsAlias(const std::u16string& aName)
{
    std::u16string path;
    // A bad or unknown name gives false here because the code is only compared, not raised. A name
    // without a path does not count as an alias either.
    return GetAliasPathEx(aName, path) == 0 && !path.empty();
}

void TqmBaseSession::PasswordAdd(const std::u16string& aPassword)
{
    CheckStarted();
    CheckResult(bsAbstractSession->PasswordAdd(aPassword));
}

void TqmBaseSession::PasswordRemove(const std::u16string& aPassword)
{
    CheckStarted();
    CheckResult(bsAbstractSession->PasswordRemove(aPassword));
}

void TqmBaseSession::PasswordRemoveAll()
{
    CheckStarted();
    CheckResult(bsAbstractSession->PasswordRemoveAll());
}

void TqmBaseSession::CloseInactiveTables()
{
    CheckStarted();
    CheckResult(bsAbstractSession->CloseInactiveTables());
}

void TqmBaseSession::CloseInactiveFolders()
{
    CheckStarted();
    // The idle implicit databases are closed before the engine is asked to close its inactive
    // folders.
    CloseInactiveLocalDatabases();
    CheckResult(bsAbstractSession->CloseInactiveFolders());
}

void TqmBaseSession::CloseInactiveLocalDatabases()
{
    CheckStarted();
    // Closing a database may shrink the list, so the loop goes backwards by index and tests the
    // index again. With three entries i runs 2, 1, 0; if the first close leaves just one entry,
    // index 1 is skipped and index 0 is still handled.
    for (size_t i = bsTempDatabases.size(); i-- > 0;)
    {
        if (i >= bsTempDatabases.size()) continue;
        TqmDatabase* database = bsTempDatabases[i].second;
        if (database->State() != qmsStarted) continue;
        bool inUse = false;
        // A single active dataset is enough to keep the database open, and the search stops there.
        for (int32_t d = 0; d < database->DataSetCount() && !inUse; ++d)
            inUse = database->DataSets(d)->Active();
        if (!inUse) database->Close();
    }
}

void TqmBaseSession::CancelProcessing()
{
    // Without an engine session there is nothing to cancel, so this returns quietly where other
    // methods would insist on a started session.
    if (bsAbstractSession) bsAbstractSession->Failed(false);
}

void TqmBaseSession::GetRegisteredClassList(TqmClassListType aClassListType, TStrings* aList)
{
    if (!aList) return;
    TqmListUpdate update(*aList);
    // A missing engine or engine session is no error here: the list simply gets no class names.
    if (GetServerEngine() && bsAbstractSession)
        bsAbstractSession->GetRegisteredClassList(aClassListType, *aList);
}

int32_t TqmBaseSession::ServerVersion()
{
    CheckStarted();
    return bsAbstractSession->ServerVersion();
}

// ---------------------------------------------------------------------------------------------------

TqmSession::TqmSession(TComponent* aOwner) : TqmBaseSession(aOwner) {}

TqmSession::~TqmSession()
{
    if (sesServerEngine) UnlinkMutually(sesServerEngine);
}

void TqmSession::SetServerEngine(TqmBaseServerEngine* aValue)
{
    // Tested before CheckInactive, so assigning the present engine again is accepted even while
    // the session is active.
    if (aValue == sesServerEngine) return;
    CheckInactive();
    // The old engine is unlinked while the member still points to it; after the assignment its
    // pointer would be lost.
    UnlinkMutually(sesServerEngine);
    sesServerEngine = aValue;
    LinkMutually(aValue);
}

bool TqmSession::DependsOn(TqmComponent* aComponent)
{
    // The test for null is needed because without an engine a null argument would compare equal
    // and count as a dependency.
    return (aComponent && aComponent == sesServerEngine) || TqmBaseSession::DependsOn(aComponent);
}

void TqmSession::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    if (aOp == qmnoDestroying && aSender && aSender == sesServerEngine)
    {
        // The session is stopped while the engine is still assigned, and only then is the pointer
        // dropped. Clearing it also keeps the destructor from unlinking an engine that no longer
        // exists.
        SetActive(false);
        sesServerEngine = nullptr;
    }
    TqmBaseSession::Notify(aSender, aOp, aParam);
}

} // namespace qm
