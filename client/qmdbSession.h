#pragma once
// The session component: a program's connection to a server engine. Starting it logs in (retrying a
// refused login through OnLogin or the login prompt hook, with a beep before each retry); the engine
// session exists exactly while the component is started. It keeps the databases and transaction
// contexts that use it, the implicit databases that datasets open by alias name, its default database
// and transaction context, and forwards alias, password and maintenance requests to the engine.
//
// Every thread has its own default session (the session whose Default is True on that thread); reading
// Default of a session made default on another thread raises 8455. Components that are made without a
// session take the calling thread's default session.
//
// A session component belongs to the thread that uses it and takes no locks; the engine session
// serialises the calls.

#include "client/qmdbResultCodes.h"
#include "client/qmdbStateComponent.h"
#include "foundation/qmllSessionNotifications.h"
#include "server/qmsdServerEngine.h"

#include <atomic>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qm
{

class TqmBaseSession;
class TqmDatabase;
class TqmTransContext;

// Asked for new credentials after a refused login; aResult starts False.
using TqmLoginEvent = std::function<void(TqmBaseSession& aSender, std::u16string& aUserName,
                                         std::u16string& aPassword, bool& aResult)>;

// The process-wide login prompt, asked (on the main thread only) when a session has no OnLogin
// handler; nil by default, so a refused login is not retried.
using TqmLoginPromptHook = bool (*)(std::u16string& aUserName, std::u16string& aPassword);
void qmSetLoginPromptHook(TqmLoginPromptHook aHook);
TqmLoginPromptHook qmLoginPromptHook();
// The system beep before a repeated login; does nothing by default.
using TqmBeepHook = void (*)();
void qmSetBeepHook(TqmBeepHook aHook);
void qmBeep();

inline constexpr char16_t SqmNoOwningSession[] = u"No owning session";
inline constexpr char16_t SqmDefaultSessionOtherThread[] = u"Default session has been used in another thread";
// The timeout of a component whose Timeout is negative and that inherits none.
inline constexpr uint32_t qmDefaultClientTimeout = 10000;

// The session component is itself a notifier of its engine session: when the engine session goes, it
// tells the notifiers registered with it (SessionNotifications).
class TqmBaseSession : public TqmDataAccessStateComponent, public IqmSessionNotifier
{
    QM_CLASS(TqmBaseSession)

  public:
    explicit TqmBaseSession(TComponent* aOwner);
    // No longer the default session of its thread.
    ~TqmBaseSession() override;
    // Closes the session (its databases and contexts stop first) and frees its implicit databases.
    void BeforeDestruction() override;

    // ---- Virtual operations
    virtual TqmBaseServerEngine* GetServerEngine() = 0;
    // Timeout when 0 or more, else 10000.
    virtual uint32_t EffectiveTimeout();
    // GetServerEngine, or 15465 when there is none.
    virtual TqmBaseServerEngine* CheckServerEngine();
    // Sends the effective timeout to the engine session and the linked databases and contexts.
    virtual void TimeoutChanged();
    // The implicit database of the alias, made when needed, opened.
    virtual TqmDatabase* OpenDatabase(const std::u16string& aAliasName);
    // The implicit database of the alias; nil when there is none.
    virtual TqmDatabase* FindDatabase(const std::u16string& aAliasName);
    TqmDatabase* GetImplicitDatabase(const std::u16string& aAliasName, bool aCreate);

    // ---- Properties
    TqmAbstractSession* AbstractSession() const { return bsAbstractSession; }
    const std::u16string& UserName() const { return bsUserName; }
    void SetUserName(const std::u16string& aValue);
    const std::u16string& Password() const { return bsPassword; }
    void SetPassword(const std::u16string& aValue);
    const std::u16string& CurrentUserName() const { return bsCurrentUserName; }
    int32_t PasswordRetries() const { return bsPasswordRetries; }
    void SetPasswordRetries(int32_t aValue) { bsPasswordRetries = aValue; }
    bool BeepOnLoginError() const { return bsBeepOnLoginError; }
    void SetBeepOnLoginError(bool aValue) { bsBeepOnLoginError = aValue; }
    int32_t Timeout() const { return bsTimeout; }
    void SetTimeout(int32_t aValue);
    bool ClientLocaleAsDefault() const { return bsClientLocaleAsDefault; }
    void SetClientLocaleAsDefault(bool aValue);
    TqmLoginEvent OnLogin;
    // 8455 when made default on another thread.
    bool Default() const;
    void SetDefault(bool aValue);
    // The calling thread's default session; nil when none.
    static TqmBaseSession* DefaultSession();
    TqmDatabase* DefaultDatabase() const { return bsDefaultDatabase; }
    TqmTransContext* DefaultTransContext() const { return bsDefaultTransContext; }
    int32_t DatabaseCount() const { return int32_t(bsDatabases.size()); }
    TqmDatabase* Databases(int32_t aIndex) const { return bsDatabases.at(size_t(aIndex)); }
    int32_t TransContextCount() const { return int32_t(bsTransContexts.size()); }
    TqmTransContext* TransContexts(int32_t aIndex) const { return bsTransContexts.at(size_t(aIndex)); }
    // Started check; the engine session's version.
    int32_t ServerVersion();
    // Stopped or started.
    bool IsConnected() { return GetActive(); }

    // The notifiers told when the engine session goes; made on first request (also from another thread).
    IqmSessionNotifications* SessionNotifications();
    // IqmSessionNotifier: the engine session is gone.
    void SessionDisconnected() override;
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }

    // ---- Aliases, passwords and maintenance ("Ex" answers the code, the twin raises it)
    uint32_t AddAliasEx(const std::u16string& aName, const std::u16string& aPath, bool aEnforce);
    void AddAlias(const std::u16string& aName, const std::u16string& aPath, bool aEnforce);
    uint32_t DeleteAliasEx(const std::u16string& aName);
    void DeleteAlias(const std::u16string& aName);
    uint32_t ModifyAliasEx(const std::u16string& aName, const std::u16string& aNewName,
                           const std::u16string& aNewPath, bool aEnforce);
    void ModifyAlias(const std::u16string& aName, const std::u16string& aNewName,
                     const std::u16string& aNewPath, bool aEnforce);
    uint32_t GetAliasNamesEx(TStrings* aList, bool aEmptyList);
    void GetAliasNames(TStrings* aList, bool aEmptyList = true);
    uint32_t GetAliasPathEx(const std::u16string& aName, std::u16string& aPath);
    std::u16string GetAliasPath(const std::u16string& aName);
    bool IsAlias(const std::u16string& aName);
    void PasswordAdd(const std::u16string& aPassword);
    void PasswordRemove(const std::u16string& aPassword);
    void PasswordRemoveAll();
    void CloseInactiveTables();
    void CloseInactiveFolders();
    // From the last implicit database to the first: a started one none of whose datasets is open.
    void CloseInactiveLocalDatabases();
    // The running call of the engine session fails, not for good.
    void CancelProcessing();
    void GetRegisteredClassList(TqmClassListType aClassListType, TStrings* aList);

    // ---- Operations on the implicit database of an alias (it is opened for the call, then left as
    // it was)
    void GetTableNames(const std::u16string& aAliasName, TStrings* aList);
    bool TableExists(const std::u16string& aAliasName, const std::u16string& aTableName,
                     const std::u16string& aPassword);
    // Only when the implicit database is open already.
    void GetChangedTables(const std::u16string& aAliasName, TStrings* aList);
    void GetStoredProcNames(const std::u16string& aAliasName, TStrings* aList);
    void GetStoredFuncNames(const std::u16string& aAliasName, TStrings* aList);
    // An empty name is not found (8712).
    void GetStoredProcParams(const std::u16string& aAliasName, const std::u16string& aStoredProcName,
                             TqmStoredProcParamList& aParams);
    void GetStoredFuncParams(const std::u16string& aAliasName, const std::u16string& aStoredFuncName,
                             TqmStoredProcParamList& aParams);

    void LinkDependent(TqmComponent* aComponent) override;
    void UnlinkDependent(TqmComponent* aComponent) override;

  protected:
    void DoInitializing() override;
    // The login.
    void DoStarting() override;
    void DoStopping() override;

  private:
    friend class TqmDatabase;
    friend class TqmTransContext;

    // OnLogin, else the login prompt hook on the main thread, else False.
    bool AskCredentials(std::u16string& aUserName, std::u16string& aPassword);
    // The alias check through CheckResult and the list check of the alias operations.
    void CheckAliasAndList(const std::u16string& aAliasName, TStrings* aList);
    // Runs aCall on the implicit database of the alias, opened for the moment.
    template <class F> auto WithImplicitDatabase(const std::u16string& aAliasName, F aCall);
    void SetDefaultDatabaseField(TqmDatabase* aDatabase) { bsDefaultDatabase = aDatabase; }
    void SetDefaultTransContextField(TqmTransContext* aContext) { bsDefaultTransContext = aContext; }

    // Registers this component with the engine session's notifications.
    void RegisterWithEngineSession();

    TqmAbstractSession* bsAbstractSession = nullptr;
    std::atomic<TqmSessionNotifications*> bsSessionNotifications{nullptr};
    TqmSessionNotifierCookie bsEngineCookie;
    // The engine thread number of the thread this session is the default of; 0 when none.
    uint32_t bsDefaultRef = 0;
    std::vector<TqmDatabase*> bsDatabases;
    // The implicit databases by alias name.
    std::vector<std::pair<std::u16string, TqmDatabase*>> bsTempDatabases;
    TqmDatabase* bsDefaultDatabase = nullptr;
    std::vector<TqmTransContext*> bsTransContexts;
    TqmTransContext* bsDefaultTransContext = nullptr;
    std::u16string bsUserName;
    std::u16string bsCurrentUserName;
    std::u16string bsPassword;
    int32_t bsPasswordRetries = 3;
    bool bsBeepOnLoginError = true;
    int32_t bsTimeout = -1;
    bool bsClientLocaleAsDefault = false;
};

// The session that logs in through a server engine component.
class TqmSession : public TqmBaseSession
{
    QM_CLASS(TqmSession)

  public:
    explicit TqmSession(TComponent* aOwner);
    // Leaves its server engine first.
    ~TqmSession() override;

    TqmBaseServerEngine* GetServerEngine() override { return sesServerEngine; }
    TqmBaseServerEngine* ServerEngine() const { return sesServerEngine; }
    // Only while inactive.
    virtual void SetServerEngine(TqmBaseServerEngine* aValue);

    bool DependsOn(TqmComponent* aComponent) override;
    // The server engine going away makes the session inactive.
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;

  private:
    TqmBaseServerEngine* sesServerEngine = nullptr;
};

} // namespace qm
