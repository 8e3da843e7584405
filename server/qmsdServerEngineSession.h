#pragma once
// The abstract session: a client's connection to an engine. It makes the call lock that every object
// of the session shares, keeps the session's databases, transaction contexts and task infos, and
// declares what an implementation provides (aliases, table passwords, databases, transaction
// contexts, class lists). Calling order: the engine's SessionOpen, then databases (and optionally a
// shared transaction context), their cursors and statements; closing in reverse. Freeing a session
// (or failing it for good) frees what it still owns, task infos first.
//
// Locking: each child list under its padlock; the engine's session list under the engine's sessions
// padlock. The failed-session cleanup may run on another thread than the one that made the calls.

#include "foundation/qmllSessionNotifications.h"
#include "foundation/qmllUtils.h"
#include "server/qmsdServerEngineObjects.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qm
{

class TqmAbstractDatabase;
class TqmAbstractTransContext;
class TqmAbstractTaskInfo;
class TqmBaseServerEngine;
class TqmLocaleDescriptor;
class TqmSessionStats;
class TqmSimpleLock;

class TqmAbstractSession : public TqmAbstractTimeoutObject
{
    QM_CLASS(TqmAbstractSession)

  public:
    TqmAbstractSession(TqmBaseServerEngine* aServerEngine, uint32_t aTimeout, const std::u16string& aUserName,
                       const std::u16string& aPassword, const std::u16string& aConnectedFrom);
    // Tells the notifiers that the session is gone and leaves the engine's list.
    ~TqmAbstractSession() override;

    // The extendable object's notifications, then the engine counts the session.
    void AfterConstruction() override;
    // Fails the session for good (waiting for its cleanup), then the extenders' part.
    void PrepareDestroy() override;
    TqmAbstractSession* asoAsSession() override { return this; }
    TqmBaseServerEngine* asoServerEngine() override { return asServerEngine; }
    // The smaller of ClientVersion and ServerVersion.
    int32_t MinVersion() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    // Also copies the option "_CurrentClientInfo" into the exception logs' client text.
    uint32_t OptionSet(const std::u16string& aName, const std::u16string& aValue) override;

    virtual int32_t ClientVersion() { return qmEngineVersion; }
    virtual int32_t ServerVersion() { return qmEngineVersion; }
    virtual TqmLocaleDescriptor* ClientDefaultLocale() { return nullptr; }
    // Leaves the engine's list; the engine's last-session-closed operation runs when it was the last.
    virtual void asUnlinkFromEngine();
    virtual void asFailed(bool aPermanent, bool aWait);
    // The call lock's cleanup of a permanently failed session: cancels and frees the task infos, then
    // frees the databases and transaction contexts.
    virtual void asFailedCleanup();

    // The live session with that identifier: 0, else 9990.
    static uint32_t LookupByID(TqmBaseID aSessionID, TqmAbstractSession*& aSession);

    virtual uint32_t AliasAdd(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce) = 0;
    virtual uint32_t AliasDelete(const std::u16string& aAlias) = 0;
    virtual uint32_t AliasModify(const std::u16string& aAlias, const std::u16string& aNewName,
                                 const std::u16string& aNewPath, bool aEnforce) = 0;
    virtual uint32_t AliasGetList(TqmAliasDescriptors& aList) = 0;
    virtual uint32_t AliasGetPath(const std::u16string& aAlias, std::u16string& aPath) = 0;
    virtual uint32_t PasswordAdd(const std::u16string& aPassword) = 0;
    virtual uint32_t PasswordRemove(const std::u16string& aPassword) = 0;
    virtual uint32_t PasswordRemoveAll() = 0;
    virtual uint32_t CloseInactiveFolders() = 0;
    virtual uint32_t CloseInactiveTables() = 0;
    // aAliasType "Name" (aAlias is an alias of the engine) or "Path" (a folder); a nil transaction
    // context gives the database one of its own.
    virtual uint32_t DatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAliasType,
                                  const std::u16string& aAlias, TqmAbstractTransContext* aTransContext,
                                  TqmOpenMode aOpenMode, TqmShareMode aShareMode, uint32_t aTimeout) = 0;
    virtual uint32_t TransContextCreate(TqmAbstractTransContext*& aTransContext, uint32_t aTimeout) = 0;
    virtual uint32_t GetRegisteredClassList(TqmClassListType aClassListType, TStrings& aList) = 0;
    // Up to three lines describing the session (identifier and connect time, user, origin) with their
    // infos.
    virtual void GetUserInfo(TStrings& aStrings);

    // Cancels the running or next call (aPermanent: every call from now on), unless the session is
    // being destroyed.
    void Failed(bool aPermanent);

    TqmBaseServerEngine* ServerEngine() const { return asServerEngine; }
    const std::u16string& UserName() const { return asUserName; }
    const std::u16string& Password() const { return asPassword; }
    const std::u16string& ConnectedFrom() const { return asConnectedFrom; }
    bool Authenticated() const { return asAuthenticated; }
    bool CleanedUp() const { return asCleanedUp.load(std::memory_order_acquire); }
    TDateTime ConnectedSince() const { return asConnectedSince; }
    TqmSimpleLock* SimpleLock() const { return asLock; }
    // The notifications object, made on first request (racing callers keep one).
    TqmSessionNotifications* SessionNotifications();

    // The session's lists; the children link and unlink themselves under the padlocks.
    TqmPadlock& DatabasesPadlock() { return asDatabasesPadlock; }
    TqmAbstractDatabase*& DatabasesHead() { return asDatabasesHead; }
    TqmAbstractDatabase*& DatabasesTail() { return asDatabasesTail; }
    TqmPadlock& TransContextsPadlock() { return asTransContextsPadlock; }
    TqmAbstractTransContext*& TransContextsHead() { return asTransContextsHead; }
    TqmAbstractTransContext*& TransContextsTail() { return asTransContextsTail; }
    TqmPadlock& TaskInfosPadlock() { return asTaskInfosPadlock; }
    TqmAbstractTaskInfo*& TaskInfosHead() { return asTaskInfosHead; }
    TqmAbstractTaskInfo*& TaskInfosTail() { return asTaskInfosTail; }

    // The engine's session list links.
    TqmAbstractSession* asServerEnginePrev = nullptr;
    TqmAbstractSession* asServerEngineNext = nullptr;

  protected:
    void SetAuthenticated(bool aValue) { asAuthenticated = aValue; }

  private:
    // True while a task info is still working (on the first pass: while there is any).
    bool TaskStillExecuting(bool aFirstPass);
    // The call lock of a new session, with statistics when the engine keeps them.
    static TqmIntf<IqmSimpleLock> NewCallLock(TqmAbstractSession* aSession, TqmBaseServerEngine* aEngine,
                                              const std::u16string& aUserName,
                                              const std::u16string& aConnectedFrom);

    TqmSimpleLock* asLock;
    std::atomic<TqmSessionNotifications*> asSessionNotifications{nullptr};
    std::atomic<bool> asCleanedUp{false};
    TqmBaseServerEngine* asServerEngine;
    TqmPadlock asDatabasesPadlock;
    TqmAbstractDatabase* asDatabasesHead = nullptr;
    TqmAbstractDatabase* asDatabasesTail = nullptr;
    TqmPadlock asTransContextsPadlock;
    TqmAbstractTransContext* asTransContextsHead = nullptr;
    TqmAbstractTransContext* asTransContextsTail = nullptr;
    TqmPadlock asTaskInfosPadlock;
    TqmAbstractTaskInfo* asTaskInfosHead = nullptr;
    TqmAbstractTaskInfo* asTaskInfosTail = nullptr;
    TDateTime asConnectedSince;
    bool asLinkedToEngine = false;
    std::u16string asUserName;
    std::u16string asPassword;
    bool asAuthenticated = false;
    std::u16string asConnectedFrom;
};

} // namespace qm
