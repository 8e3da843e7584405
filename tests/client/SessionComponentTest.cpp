// The session, database and transaction context components over a small engine: login with retries,
// beeps and prompts, per-thread default sessions, aliases and implicit databases, database paths,
// transactions, table maintenance forwarding and its checks.

#include "FakeEngine.h"

#include "client/qmdbBase.h"
#include "client/qmdbTable.h"
#include "foundation/qmllBde.h"
#include "platform/Nls.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::test
{
namespace
{

using SessionComponentTest = FakeEngineTest;

// Kept at namespace scope so that the hook lambdas, which capture nothing, can count. Each login
// case sets it back to zero before it opens the session.
int gBeeps = 0;
int gPrompts = 0;

// Runs a table of login cases on one shared session, then the prompt hook. Retries are counted
// beyond the first attempt, and a refusal beeps only while a retry is left: 2 retries against 99
// refusals give 3 attempts and 2 beeps, while 0 retries give 1 attempt and no beep.
TEST_F(SessionComponentTest, ARefusedLoginIsRetriedAsTheHandlersSayAndThenReported)
{
    qmSetBeepHook([] { ++gBeeps; });
    struct
    {
        int Retries;
        int Refusals;
        // Value 2 still fills in a user and password, so that case shows that the answer decides
        // whether there is another attempt, not the changed names.
        int Handler; // 0: none, 1: answers True, 2: leaves the answer alone
        bool Beep;
        int Attempts, Beeps;
        bool Started;
    } const cases[] = {
        // Without a handler and a prompt the first refusal ends it, after one beep.
        {3, 99, 0, true, 1, 1, false}, {2, 99, 1, true, 3, 2, false}, {2, 99, 1, false, 3, 0, false},
        {3, 2, 1, true, 3, 2, true},   {3, 99, 2, true, 1, 1, false}, {0, 99, 1, true, 1, 0, false},
    };
    for (const auto& c : cases)
    {
        fEngine->Logins.clear();
        // 99 outlasts the longest possible case, as 3 retries make 4 attempts at most. A count of
        // 2 with 3 retries lets the third attempt through.
        fEngine->RefuseLogins = c.Refusals;
        gBeeps = 0;
        fSession->SetPasswordRetries(c.Retries);
        fSession->SetBeepOnLoginError(c.Beep);
        // The session is shared by the cases, so a handler left from the case before would answer
        // in one that wants none.
        fSession->OnLogin = nullptr;
        if (c.Handler)
            fSession->OnLogin =
                [&c](TqmBaseSession&, std::u16string& aUser, std::u16string& aPassword, bool& aResult)
            {
                aUser = u"again";
                aPassword = u"pw";
                if (c.Handler == 1) aResult = true;
            };
        const uint32_t code = CodeOf([&] { fSession->Open(); });
        EXPECT_EQ(fEngine->Logins.size(), size_t(c.Attempts));
        EXPECT_EQ(gBeeps, c.Beeps);
        EXPECT_EQ(fSession->State() == qmsStarted, c.Started);
        // After a start the session must carry the name the handler supplied, not the one it was
        // first opened with.
        if (c.Started)
        {
            EXPECT_EQ(fSession->CurrentUserName(), u"again");
            EXPECT_EQ(fEngine->Logins.back(),
                      std::make_pair(std::u16string(u"again"), std::u16string(u"pw")));
        }
        else
        {
            // A login given up must leave nothing half open: no engine session and no current
            // user.
            EXPECT_EQ(code, qmdbUnknownUser);
            EXPECT_EQ(fSession->AbstractSession(), nullptr);
            EXPECT_EQ(fSession->CurrentUserName(), u"");
        }
        // Also runs after a refused login, so closing an inactive session has to be harmless.
        fSession->Close();
    }
    // Six opens, one of them successful, must leave no session behind in the engine.
    EXPECT_EQ(fEngine->SessionCount(), 0);

    // The prompt hook answers on the main thread when there is no handler.
    qmSetLoginPromptHook(
        [](std::u16string& aUser, std::u16string&)
        {
            ++gPrompts;
            aUser = u"prompted";
            return true;
        });
    // The last case's handler would otherwise answer in place of the prompt.
    fSession->OnLogin = nullptr;
    fSession->SetPasswordRetries(1);
    // One refusal and one retry make the prompt run exactly once: the first login fails, the hook
    // supplies a name and the second login succeeds.
    fEngine->RefuseLogins = 1;
    fSession->Open();
    EXPECT_EQ(gPrompts, 1);
    EXPECT_EQ(fSession->CurrentUserName(), u"prompted");
    // The hooks are set by free functions and not on the session, so they would stay in force
    // after this test.
    qmSetLoginPromptHook(nullptr);
    qmSetBeepHook(nullptr);
    // The session is still open from the prompted login, which is why changing its user name is
    // refused.
    const std::u16string refused = ErrorOf([&] { fSession->SetUserName(u"other"); });
    EXPECT_EQ(refused, u"QumraDB: sesMain: This component must be inactive when performing this operation. "
                       u"[no error code]");
}

// Follows the timeout down from session to database: the session passes its value on until the
// database is given one of its own.
TEST_F(SessionComponentTest, TheSessionPassesItsTimeoutAndLocaleToTheEngine)
{
    // Has to come before Open, since the locale is expected among the options the engine session
    // receives.
    fSession->SetClientLocaleAsDefault(true);
    fSession->Open();
    EXPECT_EQ(fSession->AbstractSession()->Timeout(), qmDefaultClientTimeout);
    EXPECT_EQ(fEngine->SessionOptions[u"SQL_DEFAULT_LOCALE"], IntToStr(int64_t(GetThreadLocale())));
    // A change on an open session reaches the engine session at once, without reopening it.
    fSession->SetTimeout(0);
    EXPECT_EQ(fSession->AbstractSession()->Timeout(), 0u);
    fDatabase->Open();
    // The database took over the session's 0 when it opened. From 250 on it keeps its own value,
    // whatever the session is set to later.
    EXPECT_EQ(fDatabase->AbstractDatabase()->Timeout(), 0u);
    fDatabase->SetTimeout(250);
    EXPECT_EQ(fDatabase->AbstractDatabase()->Timeout(), 250u);
    fSession->SetTimeout(-1);
    EXPECT_EQ(fDatabase->AbstractDatabase()->Timeout(), 250u);
    EXPECT_EQ(fSession->ServerVersion(), qmEngineVersion);

    // A session without an engine cannot start.
    TOwned<TqmSession> orphan(qmNew<TqmSession>(nullptr));
    orphan->SetName(u"sesOrphan");
    EXPECT_EQ(CodeOf([&] { orphan->Open(); }), qmdbNoServerEngine);
    // The failed start must not leave the session in a state between inactive and started.
    EXPECT_EQ(orphan->State(), qmsInactive);
}

TEST_F(SessionComponentTest, NotifiersHearWhenTheEngineSessionGoes)
{
    // The reference counting methods do nothing and answer -1, so these notifiers can live on the
    // stack and are not freed by a release.
    struct TNotifier : IqmSessionNotifier
    {
        int Told = 0;
        void SessionDisconnected() override { ++Told; }
        int32_t _AddRef() override { return -1; }
        int32_t _Release() override { return -1; }
    } early, late;
    TqmSessionNotifierCookie cookie;
    // Registered before there is an engine session, so opening has to carry the registration over
    // to it.
    fSession->SessionNotifications()->RegisterNotifier(&early, cookie);
    fSession->Open();
    fSession->Close();
    EXPECT_EQ(early.Told, 1);
    // Asked for while the engine session lives, the notifications register with it at once.
    TOwned<TqmSession> second(qmNew<TqmSession>(nullptr));
    second->SetServerEngine(fEngine.get());
    second->Open();
    second->SessionNotifications()->RegisterNotifier(&late, cookie);
    EXPECT_EQ(second->AbstractSession()->SessionNotifications()->Count(), 1);
    // The engine going away takes its sessions with it.
    fEngine->Close();
    EXPECT_EQ(late.Told, 1);
}

TEST_F(SessionComponentTest, EachThreadHasItsOwnDefaultSession)
{
    EXPECT_EQ(TqmBaseSession::DefaultSession(), nullptr);
    fSession->SetDefault(true);
    EXPECT_TRUE(fSession->Default());
    EXPECT_EQ(TqmBaseSession::DefaultSession(), fSession.get());
    // Components made without a session take the thread's default.
    TOwned<TqmDatabase> database(qmNew<TqmDatabase>(nullptr));
    // The database was given neither an owner nor a session, so this one can only come from the
    // thread's default.
    EXPECT_EQ(database->Session(), fSession.get());

    // Starts out non-null, so that the null expected below proves that the other thread saw no
    // default.
    TqmBaseSession* seen = fSession.get();
    std::u16string otherThread;
    // Joined at once, so the results are read only after the thread has written them.
    std::thread(
        [&]
        {
            seen = TqmBaseSession::DefaultSession();
            otherThread = ErrorOf([&] { (void)fSession->Default(); });
        })
        .join();
    EXPECT_EQ(seen, nullptr);
    // The code is shown in both bases: hexadecimal 2107 is 8192 + 256 + 7 = 8455. Even reading the
    // property is refused on the wrong thread, not just setting it.
    EXPECT_EQ(otherThread, u"QumraDB: sesMain: Default session has been used in another thread [$2107/8455]");

    TOwned<TqmSession> second(qmNew<TqmSession>(nullptr));
    second->SetDefault(true);
    // A thread has one default session at most, so the new one displaces the old without an error.
    EXPECT_FALSE(fSession->Default());
    EXPECT_EQ(TqmBaseSession::DefaultSession(), second.get());
    // Destroying the default session must clear the thread's default, or it would point to a freed
    // object.
    second.reset();
    EXPECT_EQ(TqmBaseSession::DefaultSession(), nullptr);

    // A session made default on a thread that has ended is nobody's default.
    std::thread([&] { fSession->SetDefault(true); }).join();
    EXPECT_EQ(TqmBaseSession::DefaultSession(), nullptr);
}

// Works through one session in order: aliases first, then the implicit database opened on one of
// them, then its closing when unused. Later steps rely on the alias "work" and on the table added
// to its folder.
TEST_F(SessionComponentTest, AliasesAndImplicitDatabases)
{
    EXPECT_EQ(
        ErrorOf([&] { fSession->AddAlias(u"work", u"/data/", false); }),
        u"QumraDB: sesMain: This component must be started when performing this operation. [no error code]");
    fSession->Open();
    struct
    {
        // The Ex calls return a code where the plain ones raise an error. Only the first row is
        // accepted: the second has a slash in its name and the third an empty path.
        std::u16string Name;
        std::u16string Path;
        uint32_t Code;
    } const adds[] = {{u"work", u"/data/", 0}, {u"a/b", u"/x/", 10067}, {u"other", u"", 9986}};
    for (const auto& a : adds)
        EXPECT_EQ(fSession->AddAliasEx(a.Name, a.Path, false), a.Code);
    // Alias names are compared without regard to case, as are the database and table names looked
    // up below.
    EXPECT_TRUE(fSession->IsAlias(u"WORK"));
    EXPECT_FALSE(fSession->IsAlias(u"nothing"));
    EXPECT_EQ(fSession->GetAliasPath(u"work"), u"/data/");
    EXPECT_EQ(fSession->DeleteAliasEx(u""), 10014u);
    EXPECT_EQ(fSession->ModifyAliasEx(u"work", u"", u"", false), 9986u);
    TStringList names;
    // An entry put in beforehand shows that passing false appends to the list. The later
    // GetTableNames call leaves that argument out and replaces the contents.
    names.Add(u"kept");
    fSession->GetAliasNames(&names, false);
    // Also shows that the two refused additions stored nothing.
    EXPECT_EQ(names.Text(), u"kept\r\nwork\r\n");
    EXPECT_EQ(CodeOf([&] { fSession->GetAliasNames(nullptr); }), 9986u);

    // Datasets that name an alias share the session's implicit database of it.
    TqmDatabase* implicit = fSession->OpenDatabase(u"work");
    EXPECT_EQ(fSession->OpenDatabase(u"Work"), implicit);
    EXPECT_TRUE(implicit->Implicit());
    EXPECT_EQ(implicit->State(), qmsStarted);
    EXPECT_EQ(fSession->FindDatabase(u"nothing"), nullptr);
    // Asked twice on purpose: a search that finds nothing must not create a database for the next
    // search to find.
    EXPECT_EQ(fSession->FindDatabase(u"nothing"), nullptr);
    EXPECT_EQ(ErrorOf([&] { implicit->SetAliasName(u"other"); }),
              u"QumraDB: <unnamed TqmDatabase instance>: AliasName can't be changed for an implicit database "
              u"[no error code]");

    // An implicit database with an open dataset stays open; an unused one closes.
    fEngine->Folder(u"/data/").Tables[u"t"] = std::make_unique<TFakeTable>(qmNew<TqmDataDictionary>());
    fEngine->Folder(u"/data/").Find(u"t")->Fields().AddField(u"id", u"", qmtInt32, 0, 0, false);
    TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetSession(fSession.get());
    table->SetAliasName(u"work");
    table->SetTableName(u"t");
    table->Open();
    // The table was given only a session and an alias, and was joined to the implicit database
    // that already exists for it instead of to a second one.
    EXPECT_EQ(table->Database(), implicit);
    fSession->CloseInactiveLocalDatabases();
    EXPECT_EQ(implicit->State(), qmsStarted);
    table->Close();
    fSession->CloseInactiveFolders();
    EXPECT_EQ(implicit->State(), qmsInactive);
    // Counts over both closing calls above: only one of them was passed on to the engine.
    EXPECT_EQ(fEngine->CloseInactiveCalls, 1);

    EXPECT_TRUE(fSession->TableExists(u"work", u"T", u""));
    // The implicit database was inactive before, so the call has to open it for the check and
    // close it again.
    EXPECT_EQ(implicit->State(), qmsInactive) << "the call leaves the database as it was";
    fSession->GetTableNames(u"work", &names);
    EXPECT_EQ(names.Text(), u"t\r\n");
}

TEST_F(SessionComponentTest, ATableMadeOnTheDefaultDatabaseCountsAmongItsTables)
{
    fSession->SetDefault(true);
    fDatabase->SetDefault(true);
    TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    EXPECT_EQ(table->Database(), fDatabase.get());
    EXPECT_EQ(fDatabase->TableCount(), 1);
    EXPECT_EQ(fDatabase->DataSetCount(), 1);
    table.reset();
    // A destroyed table takes itself off the database's list, which would otherwise keep a
    // dangling pointer.
    EXPECT_EQ(fDatabase->TableCount(), 0);
    fSession->SetDefault(false);
}

TEST_F(SessionComponentTest, DatabasePathsNamesAndTheirChecks)
{
    // Blanks are trimmed and a trailing separator of either kind dropped, so "  /data/ " becomes
    // "/data". A drive root is the exception: "d:\" keeps its separator and "C:" gains one.
    struct
    {
        std::u16string Value;
        std::u16string Stored;
    } const paths[] = {{u"  /data/ ", u"/data"}, {u"C:", u"C:\\"}, {u"d:\\", u"d:\\"}, {u"/a\\", u"/a"}};
    for (const auto& p : paths)
    {
        fDatabase->SetAliasPath(p.Value);
        EXPECT_EQ(fDatabase->AliasPath(), p.Stored);
    }
    fDatabase->SetAliasName(u"work");
    // Alias name and path exclude each other, so setting one empties the other. Setting an empty
    // alias name, as below, leaves the path alone.
    EXPECT_EQ(fDatabase->AliasPath(), u"");
    fDatabase->SetAliasPath(u"/data");
    EXPECT_EQ(fDatabase->AliasName(), u"");
    fDatabase->SetAliasName(u"");
    EXPECT_EQ(fDatabase->AliasPath(), u"/data");

    fDatabase->Open();
    EXPECT_EQ(fSession->State(), qmsStarted) << "the database logs the session in";
    EXPECT_EQ(fEngine->Logins.size(), 1u);
    // Another spelling of the same path is only stored; any other change needs the database closed.
    fDatabase->SetAliasPath(u"/DATA");
    EXPECT_EQ(fDatabase->AliasPath(), u"/DATA");
    EXPECT_EQ(
        ErrorOf([&] { fDatabase->SetAliasPath(u"/other"); }),
        u"QumraDB: dbMain: This component must be inactive when performing this operation. [no error code]");
    // GetPath gives the folder as the engine opened it, with its closing separator, while Path
    // gives the spelling stored last.
    EXPECT_EQ(fDatabase->GetPath(), u"/data/");
    EXPECT_EQ(fDatabase->Path(), u"/DATA");
    fDatabase->Close();
    // Puts back the spelling of the existing folder for the Exists check at the end.
    fDatabase->SetAliasPath(u"/data");

    TOwned<TqmDatabase> noSession(qmNew<TqmDatabase>(nullptr));
    noSession->SetName(u"dbNone");
    // The session is checked before the path: this database lacks both, and the missing session is
    // reported.
    EXPECT_EQ(ErrorOf([&] { noSession->Open(); }), u"QumraDB: dbNone: No owning session [no error code]");
    noSession->SetSession(fSession.get());
    EXPECT_EQ(ErrorOf([&] { noSession->Open(); }),
              u"QumraDB: dbNone: AliasName or AliasPath must be specified [no error code]");
    noSession->SetAliasPath(u"/missing");
    EXPECT_EQ(CodeOf([&] { noSession->Open(); }), 10018u);
    // A failed open has to undo itself, leaving the database inactive and without an engine
    // database.
    EXPECT_EQ(noSession->State(), qmsInactive);
    EXPECT_EQ(noSession->AbstractDatabase(), nullptr);
    EXPECT_FALSE(noSession->Exists());
    // The database is closed here, so asking whether its folder exists does not need it open.
    EXPECT_TRUE(fDatabase->Exists());
}

// Compares a database with a shared context attached to the context itself: what is started
// through the one must show in the other.
TEST_F(SessionComponentTest, TransactionsOfDatabasesAndSharedContexts)
{
    EXPECT_FALSE(fDatabase->InTransaction()) << "a closed database is in no transaction";
    TOwned<TqmTransContext> context(qmNew<TqmTransContext>(nullptr));
    context->SetName(u"tcMain");
    context->SetSession(fSession.get());
    // Unlike a closed database, which simply answers no, a context that is not started refuses the
    // question.
    EXPECT_EQ(
        ErrorOf([&] { (void)context->InTransaction(); }),
        u"QumraDB: tcMain: This component must be started when performing this operation. [no error code]");
    fDatabase->SetTransContext(context.get());
    fDatabase->Open();
    EXPECT_EQ(context->State(), qmsStarted) << "the database starts its context";
    EXPECT_EQ(context->DatabaseCount(), 1);
    EXPECT_TRUE(fDatabase->TryStartTransaction());
    // A second try answers false instead of raising an error or opening a nested level, so one
    // Commit ends the transaction.
    EXPECT_FALSE(fDatabase->TryStartTransaction());
    EXPECT_TRUE(context->InTransaction()) << "the database runs its transactions in the shared context";
    fDatabase->Commit();
    EXPECT_FALSE(context->InTransaction());
    EXPECT_EQ(CodeOf([&] { fDatabase->Rollback(); }), qmdbNoTransaction);

    fEngine->Folder(u"/data/").Tables[u"t"] = std::make_unique<TFakeTable>(qmNew<TqmDataDictionary>());
    fEngine->Folder(u"/data/").Find(u"t")->Fields().AddField(u"id", u"", qmtInt32, 0, 0, false);
    TOwned<TqmTable> open(qmNew<TqmTable>(nullptr));
    open->SetDatabase(fDatabase.get());
    open->SetTableName(u"t");
    open->Open();
    TOwned<TqmTable> closed(qmNew<TqmTable>(nullptr));
    closed->SetDatabase(fDatabase.get());
    closed->SetTableName(u"t2");
    TqmTable* tables[] = {open.get(), closed.get()};
    // The whole array is passed here. The number in the message counts from zero, so table 1 is
    // the second one, which was never opened.
    EXPECT_EQ(ErrorOf([&] { fDatabase->StartTransactionWith(tables); }),
              u"QumraDB: dbMain: Table 1 (t2) must be active [no error code]");
    // A span of length 1 leaves out the closed table, so one cursor is locked.
    fDatabase->StartTransactionWith(std::span<TqmTable* const>(tables, 1));
    EXPECT_EQ(static_cast<TFakeTransContext*>(context->AbstractTransContext())->CursorsLocked, 1u);
    fDatabase->Rollback();

    // Closing the database closes its datasets first; the components stay for another open.
    EXPECT_EQ(fDatabase->DataSetCount(), 2);
    // Counts attached components, open or not: the second table was never active.
    EXPECT_EQ(fDatabase->TableCount(), 2);
    fDatabase->Close();
    EXPECT_FALSE(open->Active());
    EXPECT_EQ(fDatabase->AbstractDatabase(), nullptr);
    open->Open();
    // Opening a table opens its database again when that is closed.
    EXPECT_EQ(fDatabase->State(), qmsStarted);
}

// Calls the maintenance methods in sequence on one folder, each relying on what the ones before
// left: "t" is created, renamed to "u", and "u" is then packed and backed up.
TEST_F(SessionComponentTest, MaintenanceGoesToTheEngineDatabaseAfterItsChecks)
{
    fDatabase->Open();
    TDictionaryPtr dictionary(qmNew<TqmDataDictionary>());
    dictionary->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    // The dictionary is valid here, so only the empty name can be the cause. The next call turns
    // this round, with a good name and no dictionary.
    EXPECT_EQ(fDatabase->CreateTableEx(false, u"", u"", dictionary.get(), tsPersistent),
              qmdbInvalidTableName);
    EXPECT_EQ(fDatabase->CreateTableEx(false, u"t", u"", nullptr, tsPersistent), qmdbInvalidParameter);
    fDatabase->CreateTable(false, u"t", u"", dictionary.get(), tsPersistent);
    EXPECT_TRUE(fDatabase->TableExists(u"T", u""));
    EXPECT_FALSE(fDatabase->TableExists(u"", u""));
    // A file extension is no part of the table's name.
    TDictionaryPtr read(qmNew<TqmDataDictionary>());
    fDatabase->GetDataDictionary(u"t.qm1", u"", read.get());
    EXPECT_EQ(read->FieldsDescriptor()->FieldCount(), 1);
    fDatabase->RenameTable(u"t", u"u", u"");
    EXPECT_EQ(CodeOf([&] { fDatabase->RenameTable(u"", u"u", u""); }), qmdbInvalidTableName);
    // Deleting a missing table passes quietly, while emptying one is an error.
    fDatabase->DeleteTable(u"missing", u"");
    EXPECT_EQ(CodeOf([&] { fDatabase->EmptyTable(u"missing", u""); }), qmdbTableDoesNotExist);
    TStringList names;
    fDatabase->GetTableNames(&names);
    EXPECT_EQ(names.Text(), u"u\r\n");
    // The caller owns the returned object and has to free it.
    qmFree(fDatabase->PackTable(u"u", u""));

    // Backups: another session's database, the same alias and path, and the same folder spelled otherwise.
    TqmAbstractTaskInfo* task = nullptr;
    TOwned<TqmSession> otherSession(qmNew<TqmSession>(nullptr));
    otherSession->SetServerEngine(fEngine.get());
    TOwned<TqmDatabase> foreign(qmNew<TqmDatabase>(nullptr));
    foreign->SetSession(otherSession.get());
    foreign->SetAliasPath(u"/data");
    // The paths are equal too, so this also fixes the order: the sessions are compared before the
    // folders.
    EXPECT_EQ(fDatabase->BackupTableEx(u"u", u"", foreign.get(), task), qmdbNotSameSession);
    TOwned<TqmDatabase> same(qmNew<TqmDatabase>(nullptr));
    same->SetSession(fSession.get());
    same->SetAliasPath(u"/data");
    // The target is not open, so the match is found from the stored paths alone.
    EXPECT_EQ(fDatabase->BackupTableEx(u"u", u"", same.get(), task), qmdbSameFolder);
    // Makes the folder known to the engine, so that the two databases below can open paths through
    // it.
    fEngine->Folder(u"/data/sub/");
    same->SetAliasPath(u"/data/sub/..");
    same->Open();
    EXPECT_EQ(fDatabase->BackupTableEx(u"u", u"", same.get(), task), qmdbSameFolder)
        << "another spelling of the same folder";
    TOwned<TqmDatabase> target(qmNew<TqmDatabase>(nullptr));
    target->SetSession(fSession.get());
    target->SetAliasPath(u"/data/sub");
    target->Open();
    EXPECT_EQ(fDatabase->BackupTableEx(u"u", u"", target.get(), task), 0u);
    // The backup must receive the target's folder, in the engine's spelling with the closing
    // separator.
    EXPECT_EQ(static_cast<TFakeDatabase*>(fDatabase->AbstractDatabase())->BackupTarget, u"/data/sub/");
    EXPECT_EQ(fDatabase->BackupTableEx(u"u", u"", nullptr, task), qmdbInvalidParameter);
}

} // namespace
} // namespace qm::test
