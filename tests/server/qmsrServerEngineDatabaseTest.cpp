/*
 * Opens databases through server sessions and checks which opens succeed, which folder,
 * transaction context and options a database ends up with, and how its statements and folder
 * queries answer. Control runs from the fixture's engine to a session, from the session to a
 * database, and from there to statements or the folder. The engine's counters of folders,
 * databases, contexts and statements show what a call, a close or a failure left behind. File
 * errors are injected through rules on the fixture's file system. The statement tests use a stub
 * SQL engine whose script sets the result of each phase, so it has to be installed before a
 * statement is allocated.
 */
#include "server/ServerTestSupport.h"

#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "server/qmsrServerEngineAliases.h"

#include <future>
#include <thread>

namespace qm::test
{
namespace
{

using DatabaseTest = ServerFixture;

// Opens one directory twice, first by path and then through an alias, and expects two databases
// and two contexts but a single folder object. Bad types and names follow, then the counters after
// both databases are closed.
TEST_F(DatabaseTest, DatabasesOpenByPathAndByAliasOnOneFolderPerDirectory)
{
    TqmServerSession* session = OpenSession();
    // A relative path is the folder below the current one, with a trailing '/'.
    const std::u16string expanded = qmExpandFileName(u"rel/db/");
    // The directory has to exist before the open: the table of failures below expects 10018 for a
    // path that does not.
    fFs.CreateDirectory(expanded);
    TqmAbstractDatabase* byPath = nullptr;
    // The odd case of the type and the blanks around the path are deliberate: both have to be
    // accepted, and GetPath must still give the expanded form.
    EXPECT_EQ(session->DatabaseOpen(byPath, u"pAtH", u"  rel/db ", nullptr, omReadWrite, smShared, 0), 0u);
    ASSERT_NE(byPath, nullptr);
    std::u16string path;
    byPath->GetPath(path);
    EXPECT_EQ(path, expanded);
    EXPECT_EQ(path.back(), u'/');

    // The alias is given the already expanded path, so both opens lead to the same directory.
    EXPECT_EQ(session->AliasAdd(u"work", expanded, false), 0u);
    TqmAbstractDatabase* byAlias = nullptr;
    EXPECT_EQ(session->DatabaseOpen(byAlias, u"Name", u"work", nullptr, omReadWrite, smShared, 0), 0u);
    // Compares pointers, not paths: the second open must find the folder object of the first.
    EXPECT_EQ(static_cast<TqmServerDatabase*>(byAlias)->Folder(),
              static_cast<TqmServerDatabase*>(byPath)->Folder());
    EXPECT_EQ(static_cast<TqmServerDatabase*>(byAlias)->Alias(), u"work");
    EXPECT_EQ(fEngine->FolderCount(), 1);
    EXPECT_EQ(fEngine->DatabaseCount(), 2);
    EXPECT_EQ(fEngine->TransContextCount(), 2) << "each made a context of its own";

    struct Case
    {
        const char16_t* type;
        const char16_t* alias;
        uint32_t code;
    };
    // Each row must fail with its own code and leave the handle null. The unsupported type has to
    // stay the last row, because the message checked after the loop is the one it leaves.
    for (const Case& c :
         {Case{u"Name", u"", qmUnknownDatabaseErrorCode}, Case{u"Name", u"nothing", 10014},
          Case{u"Name", u"a/b", qmInvalidAliasNameErrorCode}, Case{u"Path", u"/no/such", 10018},
          Case{u"Other", u"/db", qmCapabilityNotSupportedErrorCode}})
    {
        TqmAbstractDatabase* none = nullptr;
        EXPECT_EQ(session->DatabaseOpen(none, c.type, c.alias, nullptr, omReadWrite, smShared, 0), c.code)
            << Utf16ToUtf8(c.alias);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_NE(LastMessage().find(u"AliasType 'Other' not supported"), std::u16string::npos);

    byAlias->Close();
    byPath->Close();
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
    EXPECT_EQ(fEngine->TransContextCount(), 0);
    EXPECT_EQ(fEngine->FolderCount(), 1) << "the folder stays until the cleanup closes it";
}

// Makes the first open of a folder fail during its journal check, then lets the same folder open.
// The failed open must leave no database and no context, yet the folder object remains known to
// the engine as inactive and unchecked, so the next open can repeat the check.
TEST_F(DatabaseTest, AFolderWhoseRecoveryFailsOpensNoDatabase)
{
    TqmServerSession* session = OpenSession();
    fFs.CreateDirectory(u"/broken/");
    // The journal check cannot list the folder: the open fails and the folder keeps no database.
    FaultRule unreadable;
    unreadable.Op = FileOp::ListDirectory;
    unreadable.PathPart = u"/broken/";
    // The fault has to last until ClearFaults, so that a repeated listing within the open fails as
    // well.
    unreadable.Persistent = true;
    fFs.AddFault(unreadable);
    TqmServerDatabase* database = nullptr;
    EXPECT_NE(OpenDatabase(session, database, u"/broken/"), 0u);
    EXPECT_EQ(database, nullptr);
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
    EXPECT_EQ(fEngine->TransContextCount(), 0);
    EXPECT_EQ(session->DatabasesHead(), nullptr);
    int index;
    // Find fills index only as a by-product, so the assertion has to hold before Objects(index) is
    // used.
    ASSERT_TRUE(fEngine->Folders().Find(u"/broken/", index));
    auto* folder = static_cast<TqmServerFolder*>(fEngine->Folders().Objects(index));
    EXPECT_EQ(folder->DatabasesHead(), nullptr) << "no database left behind in the folder";
    EXPECT_FALSE(folder->JournalChecked());
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 1);

    // Once the folder can be read, the check runs at the next open.
    fFs.ClearFaults();
    database = OpenDatabase(session, u"/broken/");
    ASSERT_NE(database, nullptr);
    // Asks the pointer taken before the second open, so this also relies on the engine reusing
    // that folder object instead of making a new one.
    EXPECT_TRUE(folder->JournalChecked());
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 0);
    qmFree(session);
}

// Opens two databases on one folder in turn, the first staying open, and checks whether the second
// is admitted. A refused open is expected to give 10253.
TEST_F(DatabaseTest, ShareModesOfDatabasesOnOneFolder)
{
    struct Step
    {
        TqmOpenMode mode;
        TqmShareMode share;
        uint32_t expected;
    };
    struct Case
    {
        const char* name;
        TqmServerEngineOptions options;
        std::vector<Step> steps;
    };
    // Exclusive tolerates no neighbour, whichever comes first. Share-read tolerates readers only,
    // also in either order: after a read-only share-read open, a read-only shared one gives 0 and
    // a read-write shared one gives 10253. In the last row the same read-write request gives 0,
    // since the folder's option lowers it to read-only before the modes are compared.
    const Case cases[] = {
        {"exclusive first", 0, {{omReadWrite, smExclusive, 0}, {omReadOnly, smShared, 10253}}},
        {"exclusive second", 0, {{omReadOnly, smShared, 0}, {omReadOnly, smExclusive, 10253}}},
        {"read-only shared next to share-read", 0, {{omReadOnly, smShareRead, 0}, {omReadOnly, smShared, 0}}},
        {"read-write shared next to share-read",
         0,
         {{omReadOnly, smShareRead, 0}, {omReadWrite, smShared, 10253}}},
        {"share-read next to read-write", 0, {{omReadWrite, smShared, 0}, {omReadOnly, smShareRead, 10253}}},
        {"share-read next to read-only", 0, {{omReadOnly, smShared, 0}, {omReadOnly, smShareRead, 0}}},
        {"read-write share-read next to share-read",
         0,
         {{omReadOnly, smShareRead, 0}, {omReadWrite, smShareRead, 10253}}},
        {"write-only counts as read-write",
         0,
         {{omReadOnly, smShareRead, 0}, {omWriteOnly, smShared, 10253}}},
        {"a read-only folder makes every open read-only",
         qmServerEngineOption(seoReadOnly),
         {{omReadOnly, smShareRead, 0}, {omReadWrite, smShared, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The engine is closed between cases so that the new options are set before the session
        // opens and nothing opened by the case before takes part in the comparison.
        if (fEngine->Active()) fEngine->Close();
        fEngine->SetOptions(c.options);
        TqmServerSession* session = OpenSession();
        std::vector<TqmServerDatabase*> open;
        for (const Step& step : c.steps)
        {
            // Starts as null for every step, so a refused open adds nothing to the list.
            TqmServerDatabase* database = nullptr;
            EXPECT_EQ(OpenDatabase(session, database, u"/share/", step.mode, step.share), step.expected);
            if (database) open.push_back(database);
        }
        // Only the last case sets options. Both of its opens succeed, so back() is the database
        // that asked for read-write and must report read-only.
        if (c.options)
        {
            EXPECT_EQ(open.back()->OpenMode(), omReadOnly);
        }
        qmFree(session);
    }
}

// Follows one context shared by two databases: a transaction started through one is seen and
// committed through the other. Closing the context splits them, after which a transaction of the
// first is invisible to the second.
TEST_F(DatabaseTest, SharedAndOwnedTransactionContexts)
{
    TqmServerSession* session = OpenSession();
    TqmAbstractTransContext* shared = nullptr;
    ASSERT_EQ(session->TransContextCreate(shared, 0), 0u);
    TqmServerDatabase* first = nullptr;
    TqmServerDatabase* second = nullptr;
    ASSERT_EQ(OpenDatabase(session, first, u"/ctx/", omReadWrite, smShared, shared), 0u);
    ASSERT_EQ(OpenDatabase(session, second, u"/ctx/", omReadWrite, smShared, shared), 0u);
    EXPECT_EQ(first->TransContext(), shared);
    EXPECT_EQ(first->OwnedTransContext(), nullptr);
    EXPECT_EQ(first->TransactionStart(false, false), 0u);
    int32_t level = -1;
    EXPECT_EQ(second->TransactionGetLevel(level), 0u) << "one transaction for both";
    // Level 0 is the outermost transaction; without one the call returns qmNoTransactionErrorCode,
    // as checked further down.
    EXPECT_EQ(level, 0);
    EXPECT_EQ(second->TransactionCommit(), 0u);
    // The commit through the second database ended the only transaction, so the first has nothing
    // left to commit.
    EXPECT_EQ(first->TransactionCommit(), qmNoTransactionErrorCode);

    EXPECT_EQ(fEngine->TransContextCount(), 1);
    EXPECT_EQ(shared->Close(), 0u);
    // The count goes from 1 to 2: the shared context is gone and two owned ones replace it.
    EXPECT_EQ(fEngine->TransContextCount(), 2) << "each database moved to a context of its own";
    EXPECT_NE(first->TransContext(), second->TransContext());
    EXPECT_EQ(first->TransactionStart(false, false), 0u);
    EXPECT_EQ(second->TransactionGetLevel(level), qmNoTransactionErrorCode);
    EXPECT_EQ(first->TransactionRollback(), 0u);
    qmFree(session);
    EXPECT_EQ(fEngine->TransContextCount(), 0);

    // A context of another session cannot be used.
    TqmServerSession* one = OpenSession();
    TqmServerSession* other = OpenSession();
    TqmAbstractTransContext* foreign = nullptr;
    other->TransContextCreate(foreign, 0);
    TqmServerDatabase* refused = nullptr;
    EXPECT_EQ(OpenDatabase(one, refused, u"/ctx/", omReadWrite, smShared, foreign), qmInvalidHandleErrorCode);
    EXPECT_EQ(refused, nullptr);
}

// Looks options up through database, folder and session, where the nearest holder of a name wins,
// and then reaches the folder and the database itself as instances.
TEST_F(DatabaseTest, OptionsComeFromTheFolderBeforeTheSession)
{
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/opt/");
    session->OptionSet(u"Both", u"session");
    session->OptionSet(u"OnlySession", u"s");
    database->Folder()->OptionSet(u"Both", u"folder");
    std::u16string value;
    // Asks for "both" although the option was set as "Both": names are matched without regard to
    // case.
    EXPECT_EQ(database->OptionGetEffective(u"both", value), 0u);
    EXPECT_EQ(value, u"folder");
    EXPECT_EQ(database->OptionGetEffective(u"OnlySession", value), 0u);
    EXPECT_EQ(value, u"s");
    TStringList list;
    database->OptionSet(u"Own", u"1");
    EXPECT_EQ(database->OptionListEffective(list), 0u);
    // The order is database, folder, session. Both is set in two places but listed once, with the
    // folder's value; the session's value for it is dropped.
    EXPECT_EQ(list.Text(), u"Own=1\r\nBoth=folder\r\nOnlySession=s\r\n");
    TqmIntf<IInterface> folder;
    EXPECT_EQ(database->CreateInstanceFor(u"<Folder>", CLSID_qmServerObjectSelf, nullptr,
                                          IqmAbstractServerObject41100::IID, folder),
              qmS_OK);
    EXPECT_EQ(dynamic_cast<TqmServerFolder*>(folder.get()), database->Folder());
    EXPECT_EQ(database->CreateSelfInstance(CLSID_qmServerDatabase, nullptr, IqmAbstractServerObject41100::IID,
                                           folder),
              qmS_OK);
}

// Uses the plain fixture, where no SQL engine is set, so the allocation must be refused with a
// message and leave the handle null.
TEST_F(DatabaseTest, StatementsNeedAnSqlEngine)
{
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/sql/");
    TqmAbstractStatement* statement = nullptr;
    EXPECT_EQ(database->StatementAlloc(statement, 0), qmCapabilityNotSupportedErrorCode);
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(LastMessage().rfind(u"An SQL Engine is required", 0), 0u);
    EXPECT_EQ(statement, nullptr);
}

// Adds a stub SQL engine, a session and a database to the server fixture. The test owns the stub
// and the engine merely points to it, which fixes the order of teardown.
class StatementTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        // The base comes first because it provides the engine that the next lines use.
        ServerFixture::SetUp();
        fSql = qmNew<TStubSqlEngine>(nullptr);
        fEngine->SetSqlEngine(fSql);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/sql/");
    }
    void TearDown() override
    {
        // The engine goes before the SQL engine it was given, so it cannot reach a freed one while
        // closing. The session and database pointers are not to be used after this.
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        ServerFixture::TearDown();
    }

    // Runs a fixed query through all phases in one call, with empty streams for preparing and for
    // the parameters. The caller chooses whether there is an execute stream, and aPhase receives
    // the phase in which the call ended.
    uint32_t ExecDirect(TqmStatementExecDirectPhase& aPhase, TStream* aExecStream)
    {
        TqmSqlParamList params;
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream prepare, set, get;
        return fDatabase->StatementExecDirect(0, stQuery, u"select 1", &prepare, params, &set, cursor,
                                              omReadOnly, aExecStream, &get, aPhase);
    }

    TStubSqlEngine* fSql = nullptr;
    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
};

// Three executions clear the mark and raise the executed count to 3. Then one execution is held
// open on a second thread to observe the running count and the refusal of a second call.
TEST_F(StatementTest, ExecuteCountsAndClearsTheOneShotMark)
{
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    EXPECT_EQ(fEngine->StatementCount(), 1);
    statement->SetExecDirect(true);
    TqmAbstractCursor* cursor = nullptr;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, nullptr), 0u);
    EXPECT_FALSE(statement->ExecDirect());
    EXPECT_EQ(fEngine->ExecutedStatements(), 3);
    EXPECT_EQ(fEngine->ExecutingStatements(), 0);

    // While the session is busy on another thread, Exec is refused and counts nothing.
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    // The hook runs inside Exec on the worker thread: it reports that it has arrived, then blocks
    // until released. A second call reaching it would make set_value throw, as a promise can be
    // set once.
    fSql->script.duringExec = [&]
    {
        inside.set_value();
        released.wait();
    };
    // The async policy is required: a deferred call would not start before get(), and the wait on
    // the next line would never end.
    auto busy = std::async(std::launch::async, [&] { return statement->Exec(cursor, omReadOnly, nullptr); });
    // Without this wait, the checks below could run before the worker has entered Exec.
    inside.get_future().wait();
    EXPECT_EQ(fEngine->ExecutingStatements(), 1);
    EXPECT_EQ(statement->Exec(cursor, omReadOnly, nullptr), qmReenteredErrorCode);
    // Has to come before busy.get(), which would otherwise wait for a worker that is itself
    // waiting for this.
    release.set_value();
    EXPECT_EQ(busy.get(), 0u);
    EXPECT_EQ(fEngine->ExecutedStatements(), 4);
    EXPECT_EQ(fEngine->ExecutingStatements(), 0);
    // The hook refers to local promises, while the stub outlives this test body, so it is removed
    // before they go out of scope.
    fSql->script.duringExec = nullptr;
    EXPECT_EQ(statement->Close(), 0u);
    EXPECT_EQ(fEngine->StatementCount(), 0);
}

// Makes one phase fail at a time and checks both the result and the phase reported. A run without
// failure ends in sedFree.
TEST_F(StatementTest, DirectExecutionReportsThePhaseItStoppedIn)
{
    struct Case
    {
        std::function<void(TStatementScript&)> script;
        bool withExecStream;
        uint32_t code;
        TqmStatementExecDirectPhase phase;
    };
    // Code 9729 stands both for a failed prepare and for an exception during execution; only the
    // phase tells the two apart.
    const Case cases[] = {
        {[](TStatementScript&) {}, true, 0, sedFree},
        {[](TStatementScript& s) { s.prepare = 9729; }, true, 9729, sedPrepare},
        {[](TStatementScript& s) { s.setParams = 8706; }, true, 8706, sedSetParams},
        {[](TStatementScript& s) { s.exec = 10024; }, true, 10024, sedExec},
        {[](TStatementScript& s) { s.getParams = 10039; }, true, 10039, sedGetParams},
        // Without an execute stream to carry it, an exception still becomes the result.
        {[](TStatementScript& s) { s.throwInExec = true; }, false, 9729, sedExec},
        {[](TStatementScript& s) { s.throwInExec = true; }, true, 9729, sedExec},
    };
    for (const Case& c : cases)
    {
        // A fresh script removes the failure of the case before, so only the one set by this case
        // is active.
        fSql->script = TStatementScript();
        c.script(fSql->script);
        // No case expects sedAlloc, so a call that left the phase untouched would be noticed.
        TqmStatementExecDirectPhase phase = sedAlloc;
        TqmMemoryStream exec;
        EXPECT_EQ(ExecDirect(phase, c.withExecStream ? &exec : nullptr), c.code);
        EXPECT_EQ(phase, c.phase);
        EXPECT_EQ(fEngine->StatementCount(), 0) << "the statement never outlives the call";
        EXPECT_EQ(fEngine->ExecutingStatements(), 0);
    }
    EXPECT_EQ(qmTimeoutFreezeCount(), 0) << "the deadline was released";
}

// Checks what a folder answers about its disk and its tables: free space, whether a table exists,
// the list of tables and unique names for new ones.
TEST_F(DatabaseTest, FolderFacts)
{
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/facts/");
    fFs.SetFreeSpace(uint64_t(5) << 20);
    int64_t free = 0;
    EXPECT_EQ(database->GetFreespace(free), 0u);
    // The result is in units of 1024 bytes: 5 << 20 is 5242880 bytes, which gives 5120.
    EXPECT_EQ(free, 5 * 1024);
    FaultRule noFreeSpace;
    noFreeSpace.Op = FileOp::FreeSpace;
    fFs.AddFault(noFreeSpace);
    EXPECT_EQ(database->GetFreespace(free), qmUnknownOSErrorCode);

    TqmServerFolder* folder = database->Folder();
    // Creates an empty file; the checks on names below need no table content.
    auto table = [&](const std::u16string& aName)
    {
        fFs.Open(u"/facts/" + aName, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways)
            ->Close();
    };
    table(u"qzsc.qm1");
    table(u"Other.QM1");
    table(u"_PACK.qm1");
    table(u"notes.txt");
    struct Case
    {
        const char16_t* name;
        uint32_t code;
    };
    // Case is ignored and the extension may be given or left out. A file with another extension is
    // no table, and the decorated names are not found although qzsc.qm1 is there.
    for (const Case& c :
         {Case{u"qzsc", 0}, Case{u"QZSC", 0}, Case{u"qzsc.qm1", 0}, Case{u"other", 0}, Case{u"notes", 8712},
          Case{u"##qzsc", 8712}, Case{u"<qzsc>", 8712}, Case{u"###q", 8712}, Case{u"missing", 8712}})
        EXPECT_EQ(folder->sfTableExists(c.name), c.code) << Utf16ToUtf8(c.name);
    TStringList list;
    EXPECT_EQ(folder->sfTableGetList(list), 0u);
    // Names come without extension and in their stored case. The order is neither that of creation
    // nor plain character order, where 'O' would come before '_'.
    EXPECT_EQ(list.CommaText(), u"_PACK,Other,qzsc");
    std::u16string unique;
    // _PACK is taken, so 1 is appended; _REST is free and comes back unchanged.
    EXPECT_EQ(folder->sfTableMakeUniqueName(u"_PACK", unique), 0u);
    EXPECT_EQ(unique, u"_PACK1");
    EXPECT_EQ(folder->sfTableMakeUniqueName(u"_REST", unique), 0u);
    EXPECT_EQ(unique, u"_REST");
}

} // namespace
} // namespace qm::test
