#pragma once
// Shared fixture of the server tests: the engine's units started once, an in-memory file system, an
// engine sized small, and stand-in databases, contexts and statements that run a test's code inside
// the call frame.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllExceptionData.h"
#include "platform/TestFileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngine.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineStatement.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseSqlEngineBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::test
{

// A number of rounds for long runs: the environment variable when it is set, else aDefault.
inline int Rounds(const char* aVariable, int aDefault)
{
    const char* value = std::getenv(aVariable);
    return value ? std::max(1, std::atoi(value)) : aDefault;
}

// Runs aBody on aThreads threads at once, each with a session of its own opened on aEngine. The body
// counts what goes wrong into aWrong (a failed open or an exception counts too) and closes its session
// or leaves it for the engine.
inline void OnSessionThreads(TqmBaseServerEngine* aEngine, int aThreads, std::atomic<int>& aWrong,
                             const std::function<void(TqmAbstractSession*, int)>& aBody)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < aThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                TqmAbstractSession* session = nullptr;
                if (aEngine->SessionOpen(session, u"", u"", u"", 0) != 0) return aWrong.fetch_add(1), void();
                try
                {
                    aBody(session, t);
                }
                catch (...)
                {
                    aWrong.fetch_add(1);
                }
            });
    for (auto& thread : threads)
        thread.join();
}

// The thread's last converted message.
inline std::u16string LastMessage()
{
    uint32_t code;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    return message;
}

// The number of root tables the folder holds open, as its description gives it (-1 when missing).
inline int32_t OpenTables(TqmServerFolder* aFolder)
{
    TqmIntf<IqmExceptionDataContainer> tree = qmCreateExceptionDataContainer(u"ExceptionData", aFolder, {});
    aFolder->WriteInfo(tree.get());
    const std::u16string text = tree->ToString();
    const size_t digits = text.find_first_of(u"0123456789", text.find(u"OpenTables"));
    return digits == std::u16string::npos ? -1 : int32_t(std::stoi(Utf16ToUtf8(text.substr(digits))));
}

// The engine of a new process on the folder aPath, with one session and one database open on it (the
// database, or nil when it did not open).
inline TqmServerDatabase* StartFolderEngine(TqmServerEngine*& aEngine, uint32_t aTimeout,
                                            const std::u16string& aPath = u"/db/")
{
    aEngine = qmNew<TqmServerEngine>(nullptr);
    aEngine->SetMaxRAM(16);
    aEngine->SetTempStoreSize(0);
    aEngine->Open();
    TqmAbstractSession* session = nullptr;
    TqmAbstractDatabase* db = nullptr;
    EXPECT_EQ(aEngine->SessionOpen(session, u"crash", u"", u"test", aTimeout), 0u);
    if (session)
    {
        EXPECT_EQ(session->DatabaseOpen(db, u"PATH", aPath, nullptr, omReadWrite, smShared, 0), 0u);
    }
    return static_cast<TqmServerDatabase*>(db);
}

// The engine of the process goes; after a power cut that killed the process its calls to the disk fail,
// and what they raise goes with it.
inline void StopFolderEngine(TqmServerEngine*& aEngine)
{
    try
    {
        qmFreeAndNil(aEngine);
    }
    catch (...)
    {
        aEngine = nullptr;
    }
}

// A table of one Int32 field "id" whose records live in its second file, "dat", built and filled with the
// ids 0 to aRecords - 1: a table of two files for the tests of table files. The build's result code.
inline uint32_t BuildTwoFileTable(TqmServerDatabase* aDb, const std::u16string& aName, int32_t aRecords,
                                  bool aOverWrite = false)
{
    std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
        qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
    dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    dict->FilesDescriptor()->AddFile(u"dat", qmbs4k, u"");
    dict->RecordDescriptor()->SetFileNumber(1);
    if (uint32_t built = aDb->TableBuild(aOverWrite, aName, u"", dict.get(), tsPersistent, false))
        return built;
    TqmAbstractCursor* cursor = nullptr;
    if (uint32_t opened = aDb->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 5000, false))
        return opened;
    PqmByteArray record = cursor->RecordBufferAlloc();
    for (int32_t i = 0; i < aRecords; ++i)
    {
        cursor->RecordBufferClear(record);
        cursor->SetFieldByIndexAsVariant(record, 0, Variant(i));
        EXPECT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u);
    }
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    return 0;
}

// The records of the table of that name; -1 when it does not open.
inline int32_t RecordsOf(TqmServerDatabase* aDb, const std::u16string& aName)
{
    TqmAbstractCursor* cursor = nullptr;
    if (aDb->CursorOpen(cursor, aName, u"", omReadOnly, smShared, 5000, false) != 0) return -1;
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count, false), 0u);
    qmFree(cursor);
    return int32_t(count);
}

// A transaction context without transactions.
class TStubTransContext : public TqmAbstractTransContext
{
  public:
    using TqmAbstractTransContext::TqmAbstractTransContext;
    uint32_t TransactionStart(bool, bool) override { return 0; }
    uint32_t TransactionStartWith(bool, bool, TqmCursorSpan) override { return 0; }
    uint32_t TransactionCommit() override { return 0; }
    uint32_t TransactionRollback() override { return 0; }
    uint32_t TransactionCorrupted() override { return 0; }
    uint32_t TransactionGetLevel(int32_t& aLevel) override
    {
        aLevel = 0;
        return 0;
    }
};

// A database whose operations are refused; Run executes a test's worker in the full frame.
class TStubDatabase : public TqmAbstractDatabase
{
  public:
    using TqmAbstractDatabase::TqmAbstractDatabase;

    uint32_t Run(const std::function<uint32_t()>& aWorker) { return Frame(aWorker); }
    uint32_t RunLocked(const std::function<uint32_t()>& aWorker) { return LockedFrame(aWorker); }

    uint32_t TableBuild(bool, const std::u16string&, const std::u16string&, TqmDataDictionary*, TqmTableScope,
                        bool) override
    {
        return No();
    }
    uint32_t TablePack(const std::u16string&, const std::u16string&, TqmAbstractTaskInfo*&) override
    {
        return No();
    }
    uint32_t TableBackup(const std::u16string&, const std::u16string&, TqmAbstractDatabase*,
                         TqmAbstractTaskInfo*&) override
    {
        return No();
    }
    uint32_t TableRebuildIndex(const std::u16string&, const std::u16string&, const std::u16string&, int32_t,
                               TqmAbstractTaskInfo*&) override
    {
        return No();
    }
    uint32_t TableRestructure(const std::u16string&, const std::u16string&, TqmDataDictionary*,
                              TqmBaseTableMapperDescriptor*, bool, TqmAbstractTaskInfo*&) override
    {
        return No();
    }
    uint32_t TableAddField(const std::u16string&, const std::u16string&, TqmFieldDescriptor*) override
    {
        return No();
    }
    uint32_t TableAddIndex(const std::u16string&, const std::u16string&, TqmIndexDescriptor*, bool) override
    {
        return No();
    }
    uint32_t TableDropIndex(const std::u16string&, const std::u16string&, const std::u16string&,
                            int32_t) override
    {
        return No();
    }
    uint32_t TableRename(const std::u16string&, const std::u16string&, const std::u16string&) override
    {
        return No();
    }
    uint32_t TableRecover(const std::u16string&, const std::u16string&, TqmAbstractTaskInfo*&) override
    {
        return No();
    }
    uint32_t TableVerifyChecksum(const std::u16string&, const std::u16string&, bool, bool,
                                 TqmAbstractTaskInfo*&) override
    {
        return No();
    }
    uint32_t TableDelete(const std::u16string&, const std::u16string&) override { return No(); }
    uint32_t TableEmpty(const std::u16string&, const std::u16string&) override { return No(); }
    uint32_t TableChangePassword(const std::u16string&, const std::u16string&, const std::u16string&) override
    {
        return No();
    }
    uint32_t TableExists(const std::u16string&, const std::u16string&, bool&, bool) override { return No(); }
    uint32_t TableGetDictionary(const std::u16string&, const std::u16string&, TqmDataDictionary*) override
    {
        return No();
    }
    uint32_t TableGetList(TStrings&) override { return No(); }
    uint32_t TableAutoIncGet(const std::u16string&, const std::u16string&, uint32_t&) override
    {
        return No();
    }
    uint32_t GetChangedTables(TStrings&) override { return No(); }
    uint32_t CursorOpen(TqmAbstractCursor*&, const std::u16string&, const std::u16string&, TqmOpenMode,
                        TqmShareMode, uint32_t, bool) override
    {
        return No();
    }
    uint32_t StatementAlloc(TqmAbstractStatement*&, uint32_t) override { return No(); }
    uint32_t StatementExecDirect(uint32_t, TqmStatementType, const std::u16string&, TStream*,
                                 TqmSqlParamList&, TStream*, TqmAbstractCursor*&, TqmOpenMode, TStream*,
                                 TStream*, TqmStatementExecDirectPhase&) override
    {
        return No();
    }
    uint32_t GetFreespace(int64_t&) override { return No(); }
    uint32_t GetPath(std::u16string&) override { return No(); }

  private:
    static uint32_t No() { return qmCapabilityNotSupportedErrorCode; }
};

// A statement whose operations succeed.
class TStubStatement : public TqmAbstractStatement
{
  public:
    using TqmAbstractStatement::TqmAbstractStatement;
    uint32_t Prepare(TqmStatementType, const std::u16string&, TStream*) override { return 0; }
    uint32_t Exec(TqmAbstractCursor*& aCursor, TqmOpenMode, TStream*) override
    {
        aCursor = nullptr;
        return 0;
    }
    uint32_t SetParams(TqmSqlParamList&, TStream*) override { return 0; }
    uint32_t GetParams(TqmSqlParamList&, TStream*) override { return 0; }
};

// A task that reports its cancel.
class TStubTaskInfo : public TqmAbstractTaskInfo
{
  public:
    using TqmAbstractTaskInfo::TqmAbstractTaskInfo;
    uint32_t GetStatus(bool& aCompleted, TqmTaskStatus& aStatus) override
    {
        aCompleted = fStatus.tsFinished;
        aStatus = fStatus;
        return 0;
    }
    uint32_t Cancel() override
    {
        fStatus.tsErrorCode = qmUpdateAbortedErrorCode;
        fStatus.tsFinished = true;
        if (fCancelled) ++*fCancelled;
        return 0;
    }
    TqmTaskStatus fStatus;
    int* fCancelled = nullptr;
};

// What a stand-in statement does in its phases: the code each answers, or an exception to raise.
struct TStatementScript
{
    uint32_t prepare = 0, setParams = 0, exec = 0, getParams = 0;
    bool throwInExec = false;
    int executed = 0;
    std::function<void()> duringExec;
};

// A server statement that follows its script.
class TStubServerStatement : public TqmServerStatement
{
  public:
    TStubServerStatement(TqmSqlAbstractDatabase* aDatabase, uint32_t aTimeout, TStatementScript& aScript)
        : TqmServerStatement(aDatabase, aTimeout), fScript(aScript)
    {
    }
    uint32_t ssPrepare(TqmStatementType, const std::u16string&, TStream*) override { return fScript.prepare; }
    uint32_t ssExec(TqmAbstractCursor*& aCursor, TqmOpenMode, TStream*) override
    {
        aCursor = nullptr;
        ++fScript.executed;
        if (fScript.duringExec) fScript.duringExec();
        if (fScript.throwInExec) throw EqmBaseException(9729, u"exec failed");
        return fScript.exec;
    }
    uint32_t ssSetParams(TqmSqlParamList&, TStream*) override { return fScript.setParams; }
    uint32_t ssGetParams(TqmSqlParamList&, TStream*) override { return fScript.getParams; }

  private:
    TStatementScript& fScript;
};

// An SQL engine that hands out stand-in statements.
class TStubSqlEngine : public TqmBaseSqlEngine
{
  public:
    using TqmBaseSqlEngine::TqmBaseSqlEngine;
    void PrepareShutdown() override { ++shutdowns; }
    uint32_t StatementAlloc(TqmAbstractDatabase* aDatabase, TqmAbstractStatement*& aStatement,
                            uint32_t aTimeout) override
    {
        aStatement =
            qmNew<TStubServerStatement>(static_cast<TqmSqlAbstractDatabase*>(aDatabase), aTimeout, script);
        return 0;
    }
    TStatementScript script;
    int shutdowns = 0;
};

class ServerFixture : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartEngineUnits(); }
    static void TearDownTestSuite() { qmStopEngineUnits(); }

    void SetUp() override
    {
        fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
        fFs.CreateDirectory(u"/tmp/");
        fEngine = NewEngine();
        EqmBaseException::qmSetMessage(0, u"");
    }

    void TearDown() override
    {
        qmFreeAndNil(fEngine);
        fScope.reset();
    }

    static TqmServerEngine* NewEngine()
    {
        auto* engine = qmNew<TqmServerEngine>(nullptr);
        engine->SetMaxRAM(16);
        engine->SetTempStoreSize(0);
        return engine;
    }

    TqmServerSession* OpenSession(const std::u16string& aUser = u"tester", uint32_t aTimeout = 0)
    {
        if (!fEngine->Active()) fEngine->Open();
        TqmAbstractSession* session = nullptr;
        EXPECT_EQ(fEngine->SessionOpen(session, aUser, u"", u"test", aTimeout), 0u);
        return static_cast<TqmServerSession*>(session);
    }

    // A database of the session on a context of its own.
    static TStubDatabase* NewDatabase(TqmAbstractSession* aSession, uint32_t aTimeout = 0)
    {
        auto* context = qmNew<TStubTransContext>(aSession, aTimeout);
        return qmNew<TStubDatabase>(aSession, context, aTimeout);
    }

    // A database on a folder path (made when missing); 0 or the code, with aDatabase nil on failure.
    uint32_t OpenDatabase(TqmServerSession* aSession, TqmServerDatabase*& aDatabase,
                          const std::u16string& aPath, TqmOpenMode aOpenMode = omReadWrite,
                          TqmShareMode aShareMode = smShared, TqmAbstractTransContext* aContext = nullptr)
    {
        if (!aPath.empty() && aPath[0] == u'/') fFs.CreateDirectory(aPath);
        TqmAbstractDatabase* database = nullptr;
        uint32_t result =
            aSession->DatabaseOpen(database, u"Path", aPath, aContext, aOpenMode, aShareMode, 0);
        aDatabase = static_cast<TqmServerDatabase*>(database);
        return result;
    }
    TqmServerDatabase* OpenDatabase(TqmServerSession* aSession, const std::u16string& aPath)
    {
        TqmServerDatabase* database = nullptr;
        EXPECT_EQ(OpenDatabase(aSession, database, aPath), 0u);
        return database;
    }

    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    TqmServerEngine* fEngine = nullptr;
};

} // namespace qm::test
