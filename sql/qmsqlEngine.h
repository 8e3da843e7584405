#pragma once
// The SQL engine component and its statement object.
//
// TqmSqlEngine is what a server engine links to for SQL: every server database asks it for statements
// (StatementAlloc). It keeps its live statements in a doubly linked list, its settings (statement
// log, locale, catalogue mode) and the optional statement log, a table (default "QueryLog") in a
// folder of its own into which every execution writes one row: its text, start and end, user and
// result. The log's session, database and cursor are opened by the first logged execution and kept
// until the component stops.
//
// TqmSqlStatement is one client query: prepare (tokenize, parse, simplify to a fixed point, run the
// leading SET PASSWORDS at once, bind), set parameters, execute, get parameters. Each operation
// answers a result code and writes its reply into the caller's stream:
//   prepare, on failure:      int32 length, the message in the system ANSI code page
//   set parameters:           nothing
//   execute, with a cursor:   uint32 cursor handle, the cursor's dictionary, uint8 live flag,
//                             int32 index number (client version 20000 and up), int32 records read,
//                             int32 N, N times (int32 length, ANSI log line); the stream is left just
//                             after the dictionary
//   execute, without cursor:  uint32 0, int32 rows affected, int32 records read, int32 N, N log lines;
//                             the stream is left just after the four zero bytes
//   execute, on failure:      only int32 length and the ANSI message (the stream emptied first)
//   get parameters:           typed writer: integer entry count; per entry integer field type, integer
//                             data length (0 for input-only kinds), and when above 0 list-begin, the
//                             bytes, list-end
// Integers are little-endian.
//
// Locking: sqeStatementsPadlock guards the statement list; sqeStmtLogPadlock the whole of each log
// operation, so the log's one session and cursor serve one execution at a time. They are apart because
// a statement leaves the list while the server, stopping, holds its sessions padlock, and the log opens
// its session under its own padlock. A statement runs under its session's call lock (the server's
// statement frame) and is used by one thread at a time.

#include "server/qmsdServerEngine.h"
#include "server/qmsrServerEngineStatement.h"
#include "sql/qmsqlBaseEngineLinks.h"
#include "sql/qmsqlOptionCache.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesVariantList.h"
#include "storage/qmseSqlEngineBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlBlock;
class TqmSqlCREATEPROC;
class TqmSqlCREATETRIGGER;
class TqmSqlContext;
class TqmSqlPreparedLocals;
class TqmSqlStatement;
class TqmsdCursorWrapper;
class TTokenList;

class TqmSqlEngine : public TqmBaseSqlEngine
{
    QM_CLASS(TqmSqlEngine)

  public:
    explicit TqmSqlEngine(TComponent* aOwner);
    ~TqmSqlEngine() override;

    void PrepareShutdown() override;
    // A new TqmSqlStatement on aDatabase; always 0.
    uint32_t StatementAlloc(TqmAbstractDatabase* aDatabase, TqmAbstractStatement*& aStatement,
                            uint32_t aTimeout) override;

    // The database proxy a statement binds its tree to, with the catalogue it answers (nil: none), and
    // its release.
    virtual TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmSqlAbstractDatabase* aDatabase,
                                                      TqmSqlPSMDictionary* aCatalogue);
    virtual void ReleaseDatabaseProxy(TqmSqlDatabaseProxy*& aProxy);

    // The routine catalogue of the database's folder in the engine's catalogue mode, shared by every
    // statement on the folder: made (tables checked and created) by the first statement, kept until the
    // engine stops or the server shuts down. In a snapshot transaction the catalogue is disabled and no
    // table is touched. A catalogue that could not be made raises and is not kept.
    TqmSqlPSMDictionary* AcquireCatalogue(TqmSqlAbstractDatabase* aDatabase);
    // Adds every trigger whose target is the table, read from the database's catalogue and bound to the
    // database, to TriggerList (the caller owns them); True when one was loaded. Names beginning with
    // "UnnamedTable" have none.
    static bool LoadTriggersForTable(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aTableName,
                                     std::vector<TqmSqlCREATETRIGGER*>& TriggerList);

    bool StmtLogging() const { return sqeStmtLogging; }
    void SetStmtLogging(bool aValue) { sqeStmtLogging = aValue; }
    const std::u16string& StmtLogTableName() const { return sqeStmtLogTableName; }
    void SetStmtLogTableName(const std::u16string& aValue) { sqeStmtLogTableName = aValue; }
    const std::u16string& StmtLogPathName() const { return sqeStmtLogPathName; }
    void SetStmtLogPathName(const std::u16string& aValue) { sqeStmtLogPathName = aValue; }
    const std::u16string& SQLScriptFolder() const { return sqeSQLScriptFolder; }
    void SetSQLScriptFolder(const std::u16string& aValue) { sqeSQLScriptFolder = aValue; }
    // Always False; what is written is ignored.
    bool UseFieldCache() const { return false; }
    void SetUseFieldCache(bool) {}
    TqmSqlPSMDictionaryMode DictionaryMode() const { return sqeDictionaryMode; }
    // Only while the component is inactive.
    void SetDictionaryMode(TqmSqlPSMDictionaryMode aValue);
    int32_t LCID() const { return FLCID; }
    void SetLCID(int32_t aValue) { FLCID = aValue; }

    void GetConfigSettings(TqmBaseSettings& aSettings) override;
    void LoadConfig(TqmBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TqmBaseComponentConfiguration& aConfig) override;
    void SaveSettingsToStream(TqmWriter& aWriter) override;
    void LoadSettingsFromStream(TqmReader& aReader) override;
    std::u16string DisplayCategory() const { return u"SQL Engine"; }

    // A log row for the statement's execution: its handle, nil when the row could not be written.
    void* StmtLogBegin(TqmSqlStatement* aStatement);
    // Finishes the row and frees the handle (nil is allowed).
    void StmtLogEnd(void* aHandle, const std::u16string& aErrorText, uint32_t aErrorCode);

    TqmPadlock& StatementsPadlock() { return sqeStatementsPadlock; }
    TqmSqlStatement* StatementsHead() const { return sqeStatementsHead; }

  protected:
    // Closes the log, then frees every live statement.
    void DoStopping() override;

  private:
    friend class TqmSqlStatement;
    struct TSharedCatalogue;

    void CloseStmtLog();
    void FreeCatalogues();
    // Under the catalogues lock: frees the catalogues of folders that no other database holds open.
    void FreeIdleCatalogues();
    static void FreeCatalogue(TSharedCatalogue& aShared);
    // Opens what the log still lacks; False when it cannot be opened.
    bool OpenStmtLog(TqmSqlStatement* aStatement);

    bool sqeStmtLogging = false;
    TqmAbstractDatabase* sqeStmtLogDatabase = nullptr;
    TqmAbstractSession* sqeStmtLogSession = nullptr;
    TqmsdCursorWrapper* sqeStmtLogTable = nullptr;
    int32_t sqeStmtBookmarkSize = 0;
    std::u16string sqeStmtLogTableName = u"QueryLog";
    std::u16string sqeStmtLogPathName;
    TqmPadlock sqeStatementsPadlock;
    TqmPadlock sqeStmtLogPadlock;
    TqmSqlStatement* sqeStatementsHead = nullptr;
    TqmSqlStatement* sqeStatementsTail = nullptr;
    std::u16string sqeSQLScriptFolder;
    TqmSqlPSMDictionaryMode sqeDictionaryMode = dmPersistant;
    int32_t FLCID = 2048;
    // Guards the shared catalogues; held while one is made, so that a folder gets one.
    std::mutex sqeCataloguesLock;
    std::map<std::u16string, std::unique_ptr<TSharedCatalogue>> sqeCatalogues;
    TqmSqlPSMDictionary* sqeDisabledCatalogue = nullptr;
};

class TqmSqlStatement : public TqmServerStatement
{
    QM_CLASS(TqmSqlStatement)

  public:
    TqmSqlStatement(TqmSqlEngine* aSqlEngine, TqmSqlAbstractDatabase* aDatabase, uint32_t aTimeout);
    ~TqmSqlStatement() override;

    uint32_t ssPrepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                       TStream* aStream) override;
    uint32_t ssSetParams(TqmSqlParamList& aParams, TStream* aStream) override;
    uint32_t ssExec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream) override;
    uint32_t ssGetParams(TqmSqlParamList& aParams, TStream* aStream) override;
    void PrepareDestroy() override;
    // Adds "Source" and, with parameters, "Params" ("Param[i]").
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    TqmSqlEngine* SqlEngine() const { return sqsSqlEngine; }
    TqmSqlDatabaseProxy* DatabaseProxy() const { return sqsDatabaseProxy; }
    TqmSqlBlock* RootNode() const { return sqsRootNode; }
    const std::u16string& Source() const { return sqsSource; }
    TqmSqlAbstractDatabase* SqlDatabase() const;

    // The engine's list links.
    TqmSqlStatement* sqsSqlEnginePrev = nullptr;
    TqmSqlStatement* sqsSqlEngineNext = nullptr;

  private:
    class TScriptLinks;

    void LinkIntoEngine();
    void UnlinkFromEngine();
    void EnsureDatabaseProxy();
    void FreePrepared();
    void PrepareSqlText(const std::u16string& aText, TqmSqlContext* aContext);
    void PrepareStoredProc(const std::u16string& aName);
    void RunLeadingSetPasswords();
    void BindToDatabase();
    void BuildLocals();
    TqmLocaleDescriptor* ClientDefaultLocale();
    int32_t ClientVersion();
    void WriteExecReply(TStream& aStream, TqmAbstractCursor* aCursor, bool aLive, int32_t aRowsAffected,
                        int32_t aRecordsRead);

    TqmSqlEngine* sqsSqlEngine;
    std::unique_ptr<TTokenList> sqsTokens;
    TqmSqlBlock* sqsRootNode = nullptr;
    // A stored procedure prepared by name, with one typed value per parameter.
    TqmSqlCREATEPROC* sqsStoredProc = nullptr;
    TqmIntf<IqmTypedVariantList> sqsStoredProcParms;
    std::u16string sqsSource;
    TqmSqlDatabaseProxy* sqsDatabaseProxy = nullptr;
    std::u16string sqsWideQuery;
    // The script's locals, made once for all its runs.
    std::unique_ptr<TqmSqlPreparedLocals> FLocals;
    // Their values, taken again by the next run when no one holds them any longer.
    TqmIntf<TqmVariantList> FLocalValues;
    std::unique_ptr<TScriptLinks> fLinks;
    // The options each run reads.
    TqmSqlOptionCache fOptions;
};

} // namespace qm
