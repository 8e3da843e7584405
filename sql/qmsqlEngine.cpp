/*
 * Runs SQL text and stored procedures for the server: the engine hands out statements, and a
 * statement is prepared, given parameters, executed and then asked for its output parameters.
 * Preparing turns a text into a node tree, or loads a procedure through the folder's shared
 * catalogue, and binds it to a database proxy; the later calls work on that tree or procedure and
 * are refused without one. The engine owns what its statements share, the catalogues and the
 * statement log, behind a lock for either. It also links its statements into a list, so that it
 * can free them before the catalogues they borrow when it stops.
 */
#include "sql/qmsqlEngine.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "platform/Nls.h"
#include "server/qmllConfigSettings.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineTransactions.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlBaseSetPasswords.h"
#include "sql/qmsqlEngineConditions.h"
#include "sql/qmsqlFunctions.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlDataDef.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlParameterTypes.h"
#include "sql/qmsqlPSM.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlPreparedLocals.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTriggerRepair.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlViews.h"
#include "sql/qmsrSystemStorage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

namespace qm
{

QM_CLASS_INFO(TqmSqlEngine, TqmBaseSqlEngine)
QM_CLASS_INFO(TqmSqlStatement, TqmServerStatement)

namespace
{

// The answer of the parameter and execute calls to a statement that holds neither a node tree nor
// a stored procedure, such as one that was not prepared yet.
constexpr uint32_t cOperationNotApplicable = 10756;
// Serves the shared catalogues as well: their sessions and databases are opened with the same
// timeout as those of the statement log.
constexpr uint32_t cStmtLogTimeout = 10000;
// Strings cross the statement interface in UTF-8.
constexpr uint16_t cParamCodePage = 65001;

// The options of a server object, as the script's switches and option reads reach them.
class TServerOptionOwner : public IqmSqlOptionOwner
{
  public:
    explicit TServerOptionOwner(TqmExtendableServerObject* aObject) : fObject(aObject) {}

    void esoOptionSet(const std::u16string& aName, const std::u16string& aValue) override
    {
        fObject->esoOptionSet(aName, aValue);
    }
    void esoOptionClear(const std::u16string& aName) override { fObject->esoOptionClear(aName); }
    uint32_t esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue) override
    {
        // Emptied first, so that a lookup that writes nothing does not leave the value of an
        // earlier one in the caller's string.
        aValue.clear();
        return fObject->esoOptionGetEffective(aName, aValue);
    }

  private:
    // Borrowed: the object has to outlive this adapter.
    TqmExtendableServerObject* fObject;
};

// The session's table passwords, for SET PASSWORDS run while a script is prepared.
class TSessionPasswords : public IqmSqlPasswordKeeper
{
  public:
    explicit TSessionPasswords(TqmAbstractSession& aSession) : fSession(aSession) {}
    void PasswordAdd(const std::u16string& aPassword) override { fSession.PasswordAdd(aPassword); }
    void PasswordRemove(const std::u16string& aPassword) override { fSession.PasswordRemove(aPassword); }
    void PasswordRemoveAll() override { fSession.PasswordRemoveAll(); }

  private:
    TqmAbstractSession& fSession;
};

// The query the calling thread's exception hook reports while an operation runs.
class TQueryHook
{
  public:
    // The thread may have no hook record, and then both ends do nothing. The destructor empties
    // the query rather than putting an earlier one back, so of two nested hooks the end of the
    // inner one also ends the report of the outer one.
    explicit TQueryHook(const std::u16string& aQuery) : fInfo(qmGetThreadExceptionHookInfo())
    {
        if (fInfo) fInfo->ehiQuery = aQuery;
    }
    ~TQueryHook()
    {
        if (fInfo) fInfo->ehiQuery.clear();
    }
    // A copy would empty the query in its own destructor while the first object is still in use.
    TQueryHook(const TQueryHook&) = delete;
    TQueryHook& operator=(const TQueryHook&) = delete;

  private:
    TqmExceptionHookInfo* fInfo;
};

// Operations run on the way keep the statement's deadline.
struct TFrozenTimeout
{
    // Tied to a scope, so that the timeout is unfrozen also when the operation throws.
    TFrozenTimeout() { qmFreezeTimeout(); }
    ~TFrozenTimeout() { qmUnfreezeTimeout(); }
    TFrozenTimeout(const TFrozenTimeout&) = delete;
    TFrozenTimeout& operator=(const TFrozenTimeout&) = delete;
};

// Reduces the thread's priority for the length of a scope, so that an execution that throws ends
// the reduction too. ssExec takes the delay from an option and passes 0 when the option holds no
// usable number.
struct TPriorityReduction
{
    explicit TPriorityReduction(uint32_t aDelay) { qmBeginPriorityReduction(aDelay, -2); }
    ~TPriorityReduction() { qmEndPriorityReduction(); }
    TPriorityReduction(const TPriorityReduction&) = delete;
    TPriorityReduction& operator=(const TPriorityReduction&) = delete;
};

// The message of the exception being handled.
std::u16string OwnMessage()
{
    // Throwing again inside the helper lets the handlers below sort the exception by type. This
    // works only while a handler is running: a bare throw without a current exception ends the
    // process.
    try
    {
        throw;
    }
    catch (const Exception& error)
    {
        return error.Message();
    }
    catch (const std::exception& error)
    {
        return AnsiToUnicode(error.what());
    }
    catch (...)
    {
        return {};
    }
}

// The thread's last converted message, else the own message of the exception being handled.
std::u16string FailureMessage()
{
    uint32_t code = 0;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    // The fallback throws the current exception again, so this function has to be called from
    // inside a catch block.
    return message.empty() ? OwnMessage() : message;
}

void WriteInt32(TStream& aStream, int32_t aValue)
{
    // The four bytes go out as they lie in memory, so the stream carries the byte order of the
    // host.
    aStream.WriteBuffer(&aValue, sizeof aValue);
}

// A signed 32-bit length, then the text in the system ANSI code page.
void WriteAnsiText(TStream& aStream, const std::u16string& aText)
{
    // Converted before the length is written, since the length counts bytes and not UTF-16 units:
    // in an ANSI code page one character can take two bytes. An empty text is just the length 0.
    std::string ansi = UnicodeToAnsi(aText);
    WriteInt32(aStream, int32_t(ansi.size()));
    if (!ansi.empty()) aStream.WriteBuffer(ansi.data(), int64_t(ansi.size()));
}

// The decimal integer a text holds, 0 when it is none.
uint32_t DecimalOrZero(const std::u16string& aText)
{
    // The largest 32-bit number has ten digits, so longer texts are no candidates, even when
    // leading zeros make them long, and the 64-bit sum cannot overflow in the loop.
    if (aText.empty() || aText.size() > 10) return 0;
    uint64_t value = 0;
    for (char16_t c : aText)
    {
        // Signs and blanks are refused as well: "-5" and " 5" both give 0.
        if (c < u'0' || c > u'9') return 0;
        value = value * 10 + uint64_t(c - u'0');
    }
    // Ten digits can still be too many: 4294967295 comes through, while 4294967296 passes the
    // length check and gives 0 here.
    return value > UINT32_MAX ? 0 : uint32_t(value);
}

// The number and date formats parameters are converted with.
FormatSettings ParameterFormatSettings()
{
    // Set explicitly, so that output values do not follow the server's locale in these points.
    // Only ssGetParams uses these settings; values coming in are converted by ParamValueIn without
    // them.
    FormatSettings settings;
    settings.DateSeparator = u'-';
    settings.ShortDateFormat = u"yyyy-mm-dd";
    settings.DecimalSeparator = u'.';
    settings.ThousandSeparator = u',';
    return settings;
}

bool CarriesValueIn(TqmParamType aType)
{
    // A parameter of unknown direction counts as bringing a value in, so its value is not dropped.
    // It does not count as carrying one out.
    return aType == qmptUnknown || aType == qmptInput || aType == qmptInputOutput;
}

bool CarriesValueOut(TqmParamType aType)
{
    // An input-output parameter answers yes here and in CarriesValueIn; a result answers yes here
    // alone.
    return aType == qmptOutput || aType == qmptInputOutput || aType == qmptResult;
}

// The statement log's table.
TqmDataDictionary* StmtLogDictionary()
{
    // The caller frees the dictionary. StmtLogBegin and StmtLogEnd write the fields by name, so a
    // field renamed here has to be renamed there too. EndTime, ErrorCode and ErrorString get no
    // value until the statement ends.
    TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
    TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    fields->AddField(u"LogID", u"", qmtAutoInc, 10, 0, true);
    fields->AddField(u"Finished", u"", qmtBoolean, 0, 0, true);
    fields->AddField(u"StartTime", u"", qmtDateTime, 0, 0, true);
    fields->AddField(u"EndTime", u"", qmtDateTime, 0, 0, false);
    fields->AddField(u"AliasName", u"", qmtWideString, 100, 0, true);
    fields->AddField(u"UserName", u"", qmtWideString, 100, 0, false);
    fields->AddField(u"Timeout", u"", qmtWord32, 10, 0, false);
    fields->AddField(u"ErrorCode", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"ErrorString", u"", qmtBlobMemo, 0, 0, false);
    fields->AddField(u"Query", u"", qmtBlobMemo, 0, 0, false);
    return dictionary;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlEngine

// While an SQL engine exists, the built-in functions are registered and server cursors compile SQL
// filters and CHECK conditions through it.
TqmSqlEngine::TqmSqlEngine(TComponent* aOwner) : TqmBaseSqlEngine(aOwner)
{
    // Each start call has its stop call in the destructor, in the reverse order. A part added here
    // needs its stop at the mirrored place there.
    qmStartSqlFunctions();
    qmStartSqlEngineConditions();
    // Stored routines and views are read back through the streaming registry.
    qmStartSqlBase();
    qmStartSqlCondExp();
    qmStartSqlTableExp();
    qmStartSqlDataManip();
    qmStartSqlDataDef();
    qmStartSqlPSM();
    qmStartSqlViews();
}

// A catalogue with a database of its own: its own session (which holds the system password), its own
// transaction context and its own proxy.
struct TqmSqlEngine::TSharedCatalogue
{
    // The engine that made the entry; the proxy goes back through it.
    TqmSqlEngine* Engine = nullptr;
    TqmAbstractSession* Session = nullptr;
    TqmSqlAbstractDatabase* Database = nullptr;
    TqmSqlDatabaseProxy* Proxy = nullptr;
    // Works through Proxy, which in turn points back to it. FreeCatalogue cuts that link before it
    // frees either of them.
    TqmSqlPSMDictionary* Catalogue = nullptr;
};

TqmSqlEngine::~TqmSqlEngine()
{
    // The log and the catalogues go while the registrations made in the constructor still stand;
    // those are undone afterwards, last one first.
    CloseStmtLog();
    FreeCatalogues();
    qmStopSqlViews();
    qmStopSqlPSM();
    qmStopSqlDataDef();
    qmStopSqlDataManip();
    qmStopSqlTableExp();
    qmStopSqlCondExp();
    qmStopSqlBase();
    qmStopSqlEngineConditions();
    qmStopSqlFunctions();
}

// The new statement links itself into the engine's list, so DoStopping frees it if nobody has done
// so by then. The cast is unchecked: aDatabase has to be an SQL database.
uint32_t TqmSqlEngine::StatementAlloc(TqmAbstractDatabase* aDatabase, TqmAbstractStatement*& aStatement,
                                      uint32_t aTimeout)
{
    aStatement = qmNew<TqmSqlStatement>(this, static_cast<TqmSqlAbstractDatabase*>(aDatabase), aTimeout);
    return 0;
}

namespace
{

// A statement's proxy, answering the folder's shared catalogue; it does not own the catalogue.
class TStatementProxy : public TqmSqlDatabaseProxy
{
  public:
    TStatementProxy(TqmSqlAbstractDatabase* aDatabase, int32_t aLCID, TqmSqlPSMDictionaryMode aMode,
                    TqmSqlPSMDictionary* aCatalogue)
        : TqmSqlDatabaseProxy(aDatabase->Alias(), nullptr, aDatabase, aLCID, aMode)
    {
        // Null when the proxy is made for a catalogue that does not exist yet; AcquireCatalogue
        // then sets it afterwards.
        FPsmDictionary = aCatalogue;
    }
};

} // namespace

// Gives a new proxy on each call, which the caller has to give back through ReleaseDatabaseProxy.
TqmSqlDatabaseProxy* TqmSqlEngine::AcquireDatabaseProxy(TqmSqlAbstractDatabase* aDatabase,
                                                        TqmSqlPSMDictionary* aCatalogue)
{
    return qmNew<TStatementProxy>(aDatabase, FLCID, sqeDictionaryMode, aCatalogue);
}

void TqmSqlEngine::ReleaseDatabaseProxy(TqmSqlDatabaseProxy*& aProxy)
{
    // The qualification matters: without it the name would find this method again, which would
    // call itself without end.
    qm::ReleaseDatabaseProxy(aProxy);
}

void TqmSqlEngine::SetDictionaryMode(TqmSqlPSMDictionaryMode aValue)
{
    // The mode is part of the key of each shared catalogue and goes into each new proxy, so it
    // must not change while statements are at work.
    CheckInactive();
    sqeDictionaryMode = aValue;
}

void TqmSqlEngine::PrepareShutdown()
{
    {
        // CloseStmtLog takes no lock itself, so the padlock is held for it here. It is let go
        // before FreeCatalogues takes the catalogue lock, so the two are not held together.
        std::lock_guard hold(sqeStmtLogPadlock);
        CloseStmtLog();
    }
    FreeCatalogues();
}

// ---------------------------------------------------------------------------------------------------
// Shared catalogues

void TqmSqlEngine::FreeCatalogue(TSharedCatalogue& aShared)
{
    // The proxy forgets the catalogue before the catalogue is freed, so its own release below
    // cannot reach a dead dictionary. AcquireCatalogue also calls this for an entry that failed
    // half way, where the members not yet made are null.
    if (aShared.Proxy) aShared.Proxy->SetPsmDictionary(nullptr);
    qmFreeAndNil(aShared.Catalogue);
    // A release that fails must not keep the session, and the database it owns, from being closed
    // below.
    try
    {
        if (aShared.Proxy) aShared.Engine->ReleaseDatabaseProxy(aShared.Proxy);
    }
    catch (...)
    {
    }
    // The session frees its database.
    qmCloseServerObject(std::exchange(aShared.Session, nullptr));
    aShared.Database = nullptr;
}

void TqmSqlEngine::FreeCatalogues()
{
    // Statement proxies borrow these catalogues without owning them, which is why DoStopping frees
    // the statements before it comes here.
    std::lock_guard hold(sqeCataloguesLock);
    for (auto& [key, shared] : sqeCatalogues)
        FreeCatalogue(*shared);
    sqeCatalogues.clear();
    qmFreeAndNil(sqeDisabledCatalogue);
}

// The caller holds sqeCataloguesLock. AcquireCatalogue runs this when it is about to add an entry,
// not when it finds one, so the common lookup does not pay for it.
void TqmSqlEngine::FreeIdleCatalogues()
{
    // A folder that no database but a catalogue's own holds open has no statement left either (the
    // statements go with their database): its catalogues go, or every folder ever used would keep a
    // session, a database and the catalogue's tables open for the engine's life. A folder whose
    // database list is busy is looked at again with the next new catalogue.
    std::vector<const TqmServerDatabase*> own;
    // Gathered over all entries before the first one is judged, because one folder can have
    // several: its read-only and its writable catalogue each have a database open there, and these
    // must not keep each other alive.
    for (const auto& [key, shared] : sqeCatalogues)
        own.push_back(dynamic_cast<const TqmServerDatabase*>(shared->Database));
    for (auto entry = sqeCatalogues.begin(); entry != sqeCatalogues.end();)
    {
        auto* database = dynamic_cast<TqmServerDatabase*>(entry->second->Database);
        TqmServerFolder* folder = database ? database->Folder() : nullptr;
        bool idle = false;
        // The padlock is only tried, because the catalogue lock is held meanwhile: waiting would
        // stall the statements that ask for a catalogue. A busy list, or a database without a
        // server folder, leaves idle false and the entry stays.
        if (folder && folder->DatabasesPadlock().TryLock())
        {
            std::lock_guard held(folder->DatabasesPadlock(), std::adopt_lock);
            // Taken as idle until an open database outside the catalogues' own disproves it. With
            // one catalogue's database and one client's database in the list, the loop ends at the
            // client's with idle false.
            idle = true;
            for (const TqmServerDatabase* open = folder->DatabasesHead(); open && idle;
                 open = open->sdFolderNext)
                idle = std::find(own.begin(), own.end(), open) != own.end();
        }
        if (!idle)
        {
            ++entry;
            continue;
        }
        // Closing the catalogue's database takes the folder's database padlock: not held here.
        FreeCatalogue(*entry->second);
        // erase returns the entry that follows, so this path must not advance the iterator itself.
        entry = sqeCatalogues.erase(entry);
    }
}

namespace
{

// A database without a server transaction context, or with no transaction open in it, counts as
// not being in a snapshot.
bool InSnapshotTransaction(TqmAbstractDatabase& aDatabase)
{
    auto* context = dynamic_cast<TqmServerTransContext*>(aDatabase.TransContext());
    TqmServerTransaction* transaction = context ? context->Transaction() : nullptr;
    return transaction && transaction->IsSnapshot();
}

} // namespace

TqmSqlPSMDictionary* TqmSqlEngine::AcquireCatalogue(TqmSqlAbstractDatabase* aDatabase)
{
    // A shared catalogue reads in a transaction context of its own, outside the caller's snapshot,
    // so a database in a snapshot transaction gets the disabled catalogue whatever the engine's
    // mode is.
    TqmSqlPSMDictionaryMode mode = InSnapshotTransaction(*aDatabase) ? dmDisabled : sqeDictionaryMode;
    // Held until the method returns, also while a session and a database are being opened, so that
    // two threads cannot both build the catalogue of the same key.
    std::lock_guard hold(sqeCataloguesLock);
    if (mode == dmDisabled)
    {
        // One instance, made on first use and bound to no proxy, serves all databases that get the
        // disabled catalogue.
        if (!sqeDisabledCatalogue) sqeDisabledCatalogue = qmNew<TqmSqlPSMDictionary>(nullptr, dmDisabled);
        return sqeDisabledCatalogue;
    }
    // A database with a master database shares the master's catalogue.
    if (TqmSqlAbstractDatabase* master = aDatabase->MasterDatabase()) aDatabase = master;
    // Read after the switch to the master, so that the path and the open mode in the key are the
    // master's.
    std::u16string path;
    qmCheckErrorCode(aDatabase->GetPath(path));
    const bool readOnly = aDatabase->OpenMode() == omReadOnly;
    // A writable database in C:\Data with a mode of value 1 gets the key C:\DATA|w|1. Upper case
    // lets paths that differ only in case share an entry, and the open mode keeps a read-only
    // catalogue apart from a writable one.
    const std::u16string key = CharUpper(path) + (readOnly ? u"|r|" : u"|w|") + char16_t(u'0' + mode);
    if (auto found = sqeCatalogues.find(key); found != sqeCatalogues.end()) return found->second->Catalogue;
    FreeIdleCatalogues();

    auto shared = std::make_unique<TSharedCatalogue>();
    shared->Engine = this;
    try
    {
        // The catalogue gets a session apart from the caller's, opened with the caller's user name
        // and password, so it can outlive the session that happened to ask first.
        TqmAbstractSession* own = aDatabase->Session();
        qmCheckErrorCode(own->ServerEngine()->SessionOpenEx(shared->Session, own->UserName(), own->Password(),
                                                            u"", cStmtLogTimeout, qmEngineVersion));
        qmCheckErrorCode(shared->Session->PasswordAdd(qmSqlSystemPassword));
        TqmAbstractDatabase* database = nullptr;
        qmCheckErrorCode(shared->Session->DatabaseOpen(database, u"Path", path, nullptr,
                                                       aDatabase->OpenMode(), smShared, cStmtLogTimeout));
        shared->Database = static_cast<TqmSqlAbstractDatabase*>(database);
        // The proxy and the catalogue need each other, so it takes three steps: a proxy without a
        // catalogue, the catalogue on that proxy, then the link back.
        shared->Proxy = AcquireDatabaseProxy(shared->Database, nullptr);
        shared->Catalogue = qmNew<TqmSqlPSMDictionary>(shared->Proxy, shared->Database, mode);
        shared->Proxy->SetPsmDictionary(shared->Catalogue);
    }
    catch (...)
    {
        // The entry is not in the map yet, so nobody else would close what was opened up to the
        // failure.
        FreeCatalogue(*shared);
        throw;
    }
    // The folder's first use in this process: foreign keys a cut left on one side, and triggers whose
    // table is gone, are mended before any statement reads them.
    if (!readOnly)
    {
        // An Exception from this repair is let pass, so that it does not keep the folder's
        // statements from getting a catalogue. Read-only databases skip the block, as mending has
        // to write.
        try
        {
            shared->Proxy->RepairHalfReferences();
        }
        catch (const Exception&)
        {
        }
        qmSqlRemoveOrphanTriggers(*shared->Proxy, *shared->Catalogue);
    }
    // Taken out before the entry moves into the map, since the move leaves shared empty.
    TqmSqlPSMDictionary* catalogue = shared->Catalogue;
    sqeCatalogues.emplace(key, std::move(shared));
    return catalogue;
}

void TqmSqlEngine::DoStopping()
{
    {
        // The log closes first, under its own padlock, which is let go before the statements are
        // freed.
        std::lock_guard hold(sqeStmtLogPadlock);
        CloseStmtLog();
    }
    TqmBaseSqlEngine::DoStopping();
    {
        // Each statement leaves the list in its destructor.
        std::lock_guard hold(sqeStatementsPadlock);
        // The destructor's UnlinkFromEngine takes this padlock again in the same thread, so it has
        // to remain a lock that its holder may take twice.
        while (TqmSqlStatement* statement = sqeStatementsHead)
        {
            qmFree(statement);
            // A head that did not change means that the statement did not unlink itself; going on
            // would free the same one again and again.
            if (sqeStatementsHead == statement) break;
        }
    }
    FreeCatalogues();
}

void TqmSqlEngine::GetConfigSettings(TqmBaseSettings& aSettings)
{
    TqmBaseSqlEngine::GetConfigSettings(aSettings);
    // LoadConfig and SaveConfig use the same key strings, so a key has to be changed in all three
    // places.
    qmAddSetting(aSettings, u"StmtLogTableName", qmstString, Variant(sqeStmtLogTableName))->_Label =
        u"Statement Log Table Name";
    qmAddSetting(aSettings, u"StmtLogPathName", qmstString, Variant(sqeStmtLogPathName))->_Label =
        u"Statement Log Path Name";
    qmAddSetting(aSettings, u"StmtLogging", qmstBoolean, Variant(sqeStmtLogging))->_Label =
        u"Statement Logging";
    // Fixed to false and backed by no field: LoadConfig asks for the value and drops it, and
    // SaveConfig writes false again.
    qmAddSetting(aSettings, u"UseFieldCache", qmstBoolean, Variant(false));
    qmAddSetting(aSettings, u"SQLScriptFolder", qmstString, Variant(sqeSQLScriptFolder))->_Label =
        u"SQL Script Folder";
}

void TqmSqlEngine::LoadConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmBaseSqlEngine::LoadConfig(aConfig);
    sqeStmtLogTableName = aConfig.GetValue(u"StmtLogTableName", Variant(sqeStmtLogTableName)).AsString();
    sqeStmtLogPathName = aConfig.GetValue(u"StmtLogPathName", Variant(sqeStmtLogPathName)).AsString();
    // OpenStmtLog opens its database by this path, so the folder is made here. A failure is let
    // pass: if the database then does not open, statements run without a log row.
    if (!sqeStmtLogPathName.empty())
    {
        try
        {
            DefaultFileSystem().CreateDirectory(sqeStmtLogPathName);
        }
        catch (...)
        {
        }
    }
    sqeStmtLogging = aConfig.GetValue(u"StmtLogging", Variant(sqeStmtLogging)).AsBoolean();
    aConfig.GetValue(u"UseFieldCache", Variant(false));
    // Unlike the settings above, this one falls back on a fixed name and not on its present value
    // when the configuration has no entry.
    sqeSQLScriptFolder = aConfig.GetValue(u"SQLScriptFolder", Variant(u"SQLScripts")).AsString();
}

void TqmSqlEngine::SaveConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmBaseSqlEngine::SaveConfig(aConfig);
    aConfig.SetValue(u"StmtLogTableName", Variant(sqeStmtLogTableName));
    aConfig.SetValue(u"StmtLogPathName", Variant(sqeStmtLogPathName));
    aConfig.SetValue(u"StmtLogging", Variant(sqeStmtLogging));
    aConfig.SetValue(u"UseFieldCache", Variant(false));
    aConfig.SetValue(u"SQLScriptFolder", Variant(sqeSQLScriptFolder));
}

void TqmSqlEngine::SaveSettingsToStream(TqmWriter& aWriter)
{
    TqmBaseSqlEngine::SaveSettingsToStream(aWriter);
    // The number of the layout that follows. The values carry no names, so LoadSettingsFromStream
    // has to read them in exactly this order, and it refuses any number other than 1.
    aWriter.WriteInteger(int32_t(1));
    aWriter.WriteString(sqeStmtLogTableName);
    aWriter.WriteString(sqeStmtLogPathName);
    aWriter.WriteBoolean(sqeStmtLogging);
    // Fills the slot that the reader takes and drops; without it the script folder would be read
    // from the wrong place.
    aWriter.WriteBoolean(false);
    aWriter.WriteString(sqeSQLScriptFolder);
}

void TqmSqlEngine::LoadSettingsFromStream(TqmReader& aReader)
{
    TqmBaseSqlEngine::LoadSettingsFromStream(aReader);
    // The base class has loaded its settings by now, but those of this engine are still untouched
    // when the number does not fit.
    if (aReader.ReadInteger() != 1) throw EqmComponentException(this, 15498);
    sqeStmtLogTableName = aReader.ReadString();
    sqeStmtLogPathName = aReader.ReadString();
    sqeStmtLogging = aReader.ReadBoolean();
    // Dropped, but it has to be read to bring the reader to the script folder.
    aReader.ReadBoolean();
    sqeSQLScriptFolder = aReader.ReadString();
}

// ---------------------------------------------------------------------------------------------------
// Statement log

void TqmSqlEngine::CloseStmtLog()
{
    // Goes from the inside out: cursor, database, session. The database and session members are
    // emptied before the object is closed, so a close that throws leaves no stale pointer for
    // OpenStmtLog to use.
    try
    {
        if (sqeStmtLogTable) qmFreeAndNil(sqeStmtLogTable);
        qmCloseServerObject(std::exchange(sqeStmtLogDatabase, nullptr));
        qmCloseServerObject(std::exchange(sqeStmtLogSession, nullptr));
    }
    catch (...)
    {
    }
}

// Opens what is missing and keeps the rest, so once the log is open a call costs three tests. The
// caller holds sqeStmtLogPadlock. The session logs on as the user of the statement that opens it
// and then serves the statements of other users as well.
bool TqmSqlEngine::OpenStmtLog(TqmSqlStatement* aStatement)
{
    if (!sqeStmtLogSession)
    {
        CloseStmtLog();
        TqmAbstractSession* own = aStatement->Session();
        TqmAbstractSession* session = nullptr;
        if (own->ServerEngine()->SessionOpenEx(session, own->UserName(), own->Password(), u"",
                                               cStmtLogTimeout, qmEngineVersion) != 0)
            return false;
        sqeStmtLogSession = session;
    }
    if (!sqeStmtLogDatabase)
    {
        TqmAbstractDatabase* database = nullptr;
        if (sqeStmtLogSession->DatabaseOpen(database, u"Path", sqeStmtLogPathName, nullptr, omReadWrite,
                                            smShared, cStmtLogTimeout) != 0)
            return false;
        sqeStmtLogDatabase = database;
        bool exists = false;
        if (database->TableExists(sqeStmtLogTableName, u"", exists, true) != 0) return false;
        // A table that is already there is used as it is, without a look at its fields.
        if (!exists)
        {
            TqmDataDictionary* dictionary = StmtLogDictionary();
            uint32_t built =
                database->TableBuild(false, sqeStmtLogTableName, u"", dictionary, tsPersistent, true);
            qmFree(dictionary);
            if (built != 0) return false;
        }
    }
    if (!sqeStmtLogTable)
    {
        TqmAbstractCursor* cursor = nullptr;
        if (sqeStmtLogDatabase->CursorOpen(cursor, sqeStmtLogTableName, u"", omReadWrite, smShared,
                                           cStmtLogTimeout, true) != 0)
            return false;
        sqeStmtLogTable = qmNew<TqmsdCursorWrapper>(cursor, sqeStmtLogTableName, false);
        TqmBaseTableDescriptor* table = cursor->TableDescriptor();
        // The size of a bookmark is asked for the cursor's index, with -1 when the table has no
        // indices. It is kept because StmtLogBegin and StmtLogEnd have to use the same size.
        int32_t index = -1;
        if (table->IndicesDescriptor()) cursor->GetIndexID(index);
        sqeStmtBookmarkSize = int32_t(table->tdGetBookmarkSize(index));
    }
    return true;
}

// Adds an unfinished row and returns a bookmark to it, which StmtLogEnd takes over and frees. Null
// means that there is no row to finish: a failure of the log is not passed on, so the statement
// runs all the same.
void* TqmSqlEngine::StmtLogBegin(TqmSqlStatement* aStatement)
{
    std::lock_guard hold(sqeStmtLogPadlock);
    try
    {
        if (!OpenStmtLog(aStatement)) return nullptr;
    }
    catch (...)
    {
        return nullptr;
    }
    TqmsdCursorWrapper& log = *sqeStmtLogTable;
    try
    {
        log._Insert();
        log._SetFieldByName(u"AliasName", Variant(aStatement->SqlDatabase()->Alias()));
        log._SetFieldByName(u"UserName", Variant(aStatement->Session()->UserName()));
        log._SetFieldByName(u"Finished", Variant(false));
        log._SetFieldByName(u"StartTime", Variant::FromDate(Now()));
        log._SetFieldByName(u"Timeout", Variant(qmRemainingTimeout()));
        log.SetBlobValue(u"Query", aStatement->Source());
        // Posted before the bookmark is taken, so that the bookmark points to a stored row.
        log._PostBuffer();
        auto* bookmark = static_cast<uint8_t*>(qmAllocMem(size_t(sqeStmtBookmarkSize)));
        if (log.Cursor()->GetBookmark(bookmark, uint32_t(sqeStmtBookmarkSize)) != 0)
        {
            qmFreeMem(bookmark);
            return nullptr;
        }
        return bookmark;
    }
    catch (...)
    {
        // Drops the half-filled row, as the cursor is shared and the next statement has to find it
        // out of insert mode.
        if (log.State() != qmdsBrowse) log.Cancel();
        return nullptr;
    }
}

void TqmSqlEngine::StmtLogEnd(void* aHandle, const std::u16string& aErrorText, uint32_t aErrorCode)
{
    // ssExec calls this with logging off too, and then there is nothing to finish or free.
    if (!aHandle) return;
    std::lock_guard hold(sqeStmtLogPadlock);
    auto* bookmark = static_cast<uint8_t*>(aHandle);
    // Other statements may have moved the shared cursor since StmtLogBegin, so the row is found
    // again by its bookmark. If the log was closed meanwhile, the handle is just freed.
    if (sqeStmtLogTable &&
        sqeStmtLogTable->Cursor()->SetToBookmark(bookmark, uint32_t(sqeStmtBookmarkSize)) == 0)
    {
        TqmsdCursorWrapper& log = *sqeStmtLogTable;
        try
        {
            log._Edit();
            log._SetFieldByName(u"Finished", Variant(true));
            log._SetFieldByName(u"EndTime", Variant::FromDate(Now()));
            // The field is a signed number, so a code above 2147483647 shows as negative:
            // 4294967295 is logged as -1.
            log._SetFieldByName(u"ErrorCode", Variant(int32_t(aErrorCode)));
            log.SetBlobValue(u"ErrorString", aErrorText);
            log._Post();
        }
        catch (...)
        {
            if (log.State() != qmdsBrowse) log.Cancel();
        }
    }
    qmFreeMem(bookmark);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlStatement

// The statement as the node tree sees it: its options and those of its database, transaction context
// and session, and its database proxy.
class TqmSqlStatement::TScriptLinks : public IqmSqlScriptStatement
{
  public:
    // Database, transaction context and session are looked up once, here, so they have to be in
    // place when the statement is constructed and stay the same for its life.
    explicit TScriptLinks(TqmSqlStatement& aStatement)
        : fStatement(aStatement), fDatabase(aStatement.Database()),
          fTransContext(aStatement.Database()->TransContext()), fSession(aStatement.Session())
    {
    }

    void esoOptionSet(const std::u16string& aName, const std::u16string& aValue) override
    {
        fStatement.esoOptionSet(aName, aValue);
    }
    void esoOptionClear(const std::u16string& aName) override { fStatement.esoOptionClear(aName); }
    uint32_t esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue) override
    {
        return fStatement.fOptions.Get(aName, aValue,
                                       [&](const std::u16string& aKey, std::u16string& aFound)
                                       { return fStatement.esoOptionGetEffective(aKey, aFound); });
    }
    IqmSqlOptionOwner* OptionOwnerDatabase() override { return &fDatabase; }
    IqmSqlOptionOwner* OptionOwnerTransContext() override { return &fTransContext; }
    IqmSqlOptionOwner* OptionOwnerSession() override { return &fSession; }
    // Read on each call rather than kept, since the links are made in the constructor, before
    // EnsureDatabaseProxy has made a proxy.
    TqmSqlDatabaseProxy* StatementDatabaseProxy() override { return fStatement.sqsDatabaseProxy; }

  private:
    TqmSqlStatement& fStatement;
    TServerOptionOwner fDatabase;
    TServerOptionOwner fTransContext;
    TServerOptionOwner fSession;
};

TqmSqlStatement::TqmSqlStatement(TqmSqlEngine* aSqlEngine, TqmSqlAbstractDatabase* aDatabase,
                                 uint32_t aTimeout)
    : TqmServerStatement(aDatabase, aTimeout), sqsSqlEngine(aSqlEngine)
{
    fLinks = std::make_unique<TScriptLinks>(*this);
    // The last step, so that the statement is set up by the time it can be found in the engine's
    // list.
    LinkIntoEngine();
}

TqmSqlStatement::~TqmSqlStatement()
{
    // Out of the list first, so that the engine cannot pick a statement that is being taken apart.
    // The tree goes before the proxy it is bound to, and a failing release is swallowed because an
    // exception must not leave a destructor.
    UnlinkFromEngine();
    FreePrepared();
    if (sqsDatabaseProxy)
    {
        try
        {
            sqsSqlEngine->ReleaseDatabaseProxy(sqsDatabaseProxy);
        }
        catch (...)
        {
        }
    }
}

TqmSqlAbstractDatabase* TqmSqlStatement::SqlDatabase() const
{
    return static_cast<TqmSqlAbstractDatabase*>(Database());
}

// Appends at the tail, so the head is the oldest statement and the first that DoStopping frees.
void TqmSqlStatement::LinkIntoEngine()
{
    std::lock_guard hold(sqsSqlEngine->sqeStatementsPadlock);
    sqsSqlEnginePrev = sqsSqlEngine->sqeStatementsTail;
    if (sqsSqlEnginePrev)
        sqsSqlEnginePrev->sqsSqlEngineNext = this;
    else
        sqsSqlEngine->sqeStatementsHead = this;
    sqsSqlEngine->sqeStatementsTail = this;
}

// A statement without a neighbour is taken for the head or the tail. This must therefore run just
// once for a linked statement: in a second call both neighbours are null, and the list would lose
// its head and its tail.
void TqmSqlStatement::UnlinkFromEngine()
{
    std::lock_guard hold(sqsSqlEngine->sqeStatementsPadlock);
    if (sqsSqlEnginePrev)
        sqsSqlEnginePrev->sqsSqlEngineNext = sqsSqlEngineNext;
    else
        sqsSqlEngine->sqeStatementsHead = sqsSqlEngineNext;
    if (sqsSqlEngineNext)
        sqsSqlEngineNext->sqsSqlEnginePrev = sqsSqlEnginePrev;
    else
        sqsSqlEngine->sqeStatementsTail = sqsSqlEnginePrev;
    sqsSqlEnginePrev = sqsSqlEngineNext = nullptr;
}

void TqmSqlStatement::PrepareDestroy()
{
    TqmServerStatement::PrepareDestroy();
    if (sqsRootNode) sqsRootNode->PrepareDestroy();
    if (sqsStoredProc) sqsStoredProc->PrepareDestroy();
}

void TqmSqlStatement::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmServerStatement::WriteInfo(aContainer);
    aContainer->AddString(u"Source", sqsSource);
    // Only a node tree reports parameters; those of a stored procedure are left out. The numbers
    // start at 0, so the parameter that ssSetParams names ":1" shows as Param[0].
    if (!sqsRootNode || sqsRootNode->ParmCount <= 0) return;
    TqmIntf<IqmExceptionDataContainer> params = aContainer->AddContainer(u"Params");
    IqmTypedVariantList* values = sqsRootNode->ParmList();
    for (int32_t i = 0; i < sqsRootNode->ParmCount; ++i)
    {
        // A marker the client sent no value for has an empty slot: it shows as NULL.
        const Variant* held = values ? values->GetValuePtr(i) : nullptr;
        params->AddVariant(Format(u"Param[%d]", {i}), held ? *held : Variant::Null());
    }
}

TqmLocaleDescriptor* TqmSqlStatement::ClientDefaultLocale()
{
    return Session()->ClientDefaultLocale();
}

int32_t TqmSqlStatement::ClientVersion()
{
    return Session()->ClientVersion();
}

// Made by the first prepare and kept over later ones. Which catalogue the statement uses, and so
// whether a snapshot transaction counted, is settled at that moment.
void TqmSqlStatement::EnsureDatabaseProxy()
{
    if (sqsDatabaseProxy) return;
    TqmSqlPSMDictionary* catalogue = sqsSqlEngine->AcquireCatalogue(SqlDatabase());
    // The statement's own session reads the catalogue tables too. A server session is asked once for
    // as long as its password list stays as it was.
    if (auto* server = dynamic_cast<TqmServerSession*>(Session()))
        server->PasswordEnsure(qmSqlSystemPassword, SqlDatabase()->SqlPasswordKnown());
    else
        Session()->PasswordAdd(qmSqlSystemPassword);
    sqsDatabaseProxy = sqsSqlEngine->AcquireDatabaseProxy(SqlDatabase(), catalogue);
}

// Drops the tree and the procedure alike, so a statement holds at most one of them after a
// prepare.
void TqmSqlStatement::FreePrepared()
{
    // The locals name definitions of the freed tree.
    FLocals.reset();
    // The values belong to the locals just dropped; the next ssExec finds FLocals empty and builds
    // the locals anew.
    FLocalValues = nullptr;
    TqmSqlNode::FreeNode(sqsRootNode);
    TqmSqlNode::FreeNode(sqsStoredProc);
    // The tokens live as long as the tree that was parsed from them and go after it.
    sqsTokens.reset();
}

// ---------------------------------------------------------------------------------------------------
// Prepare

void TqmSqlStatement::PrepareSqlText(const std::u16string& aText, TqmSqlContext* aContext)
{
    // The old tree goes before the new text is looked at, so a text that does not parse leaves
    // nothing prepared and cannot be followed by a run of the previous one.
    FreePrepared();
    // The tokenizer gets a pointer into this copy, so the statement keeps the copy along with the
    // tokens.
    sqsWideQuery = aText;
    TqmSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(sqsWideQuery.data(), int32_t(sqsWideQuery.size()), false, false, sqsTokens))
        throw EqmInternalSQLException(qmSqlInvalidTokenMessage(*sqsTokens));
    TqmSQLParser parser(sqsTokens.get());
    if (!parser.Parse()) throw EqmInternalSQLException(parser.SyntaxErrorMessage(true));
    parser.SetSource(aText);
    parser.Compile();
    // From here on the statement owns the tree, so an exception in the steps below leaves it to
    // FreePrepared.
    sqsRootNode = parser.TakeRootNode();
    sqsSource = aText;
    // Set before Simplify, so that the tree can already reach its options and the proxy.
    sqsRootNode->SetOwnerStatement(fLinks.get());
    // The block takes each of its statements to their fixed point in one call, so a repeat finds
    // nothing to do; it runs only when the verbose log shows its passes.
    while (sqsRootNode->Simplify(aContext) && sqsRootNode->VerboseLogging())
    {
    }
}

void TqmSqlStatement::PrepareStoredProc(const std::u16string& aName)
{
    FreePrepared();
    // The values go with the procedure they were meant for; new slots follow once the new one is
    // loaded.
    sqsStoredProcParms = nullptr;
    TqmSqlPSMDictionary* catalogue = sqsDatabaseProxy->PsmDictionary();
    if (!catalogue)
        throw EqmInternalSQLException(u"A stored procedure with the name %s does not exist", {aName});
    TqmSqlRootNode* routine =
        catalogue->FunctionResolverHub()->LoadProcedure(sqsDatabaseProxy, aName, nullptr, false);
    // A function fails this cast. The loaded node belongs to this method by then, so it is freed
    // before the exception leaves.
    sqsStoredProc = dynamic_cast<TqmSqlCREATEPROC*>(routine);
    if (!sqsStoredProc)
    {
        TqmSqlNode::FreeNode(routine);
        throw EqmInternalSQLException(
            u"Only proper stored procedures (not functions) may be invoked using the CALL construct");
    }
    sqsStoredProcParms = MakeTypedVariantList(sqsStoredProc->ProcParmCount());
}

void TqmSqlStatement::RunLeadingSetPasswords()
{
    TSessionPasswords passwords(*Session());
    // Ends at the first statement of another kind: in SET PASSWORDS, SELECT, SET PASSWORDS only
    // the first one runs here. ssPrepare calls this before BindToDatabase, so the session has the
    // passwords by the time the tree is bound.
    for (TqmSqlRootNode* statement : sqsRootNode->StatementList())
    {
        auto* setPasswords = SqlNodeAs<TqmSqlSetPasswords>(statement);
        if (!setPasswords) break;
        setPasswords->ExecuteDirect(passwords);
    }
}

void TqmSqlStatement::BindToDatabase()
{
    if (sqsRootNode) sqsRootNode->BindDatabase(sqsDatabaseProxy, ClientDefaultLocale());
    if (sqsStoredProc) sqsStoredProc->SetDatabase(sqsDatabaseProxy);
}

uint32_t TqmSqlStatement::ssPrepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                                    TStream* aStream)
{
    TQueryHook hook(aQueryText);
    const TqmEngineArg args[] = {int32_t(aStatementType), aQueryText, static_cast<void*>(aStream)};
    // An extender that refuses ends the call before anything has changed, so what was prepared
    // earlier stays. The second notice, with false, is sent after a success only.
    if (uint32_t refused = NotifyExtenders(eaStatementPrepare, true, args)) return refused;
    try
    {
        TFrozenTimeout frozen;
        EnsureDatabaseProxy();
        if (aStatementType == stQuery)
        {
            TqmSqlContext context(sqsDatabaseProxy, Now(), ClientDefaultLocale());
            PrepareSqlText(aQueryText, &context);
        }
        else if (aStatementType == stStoredProcedure)
            PrepareStoredProc(aQueryText);
        if (sqsRootNode) RunLeadingSetPasswords();
        BindToDatabase();
    }
    catch (...)
    {
        // The stream gets the exception's own text, where ssExec prefers the converted message.
        // OwnMessage has to run inside this handler.
        uint32_t code = asoConvertException();
        if (aStream) WriteAnsiText(*aStream, OwnMessage());
        return code;
    }
    NotifyExtenders(eaStatementPrepare, false, args);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

namespace
{

// Every statement of the tree registers with the statement it lies in, so the registry reaches the
// nested ones without a walk over all nodes of the tree (which a prepared statement would pay on each
// new set of parameters).
void NotifyParametersChanged(TqmSqlRootNode* aRoot)
{
    // A statement without parameters gets no notice itself, but the statements nested in it are
    // still visited, as they may have some.
    if (aRoot->Parameters() > 0) aRoot->ParametersChanged();
    for (TqmSqlRootNode* root : aRoot->Roots())
        NotifyParametersChanged(root);
}

// ":N" appended to aName, which is empty, in its own storage: a prepared statement names its values on
// every new set of parameters.
void WritePositionalParamName(size_t aPosition, std::u16string& aName)
{
    // Filled from the back: position 12 puts down 2, then 1, then the colon, which reads ":12".
    // The 24 characters are enough for the twenty digits of the largest 64-bit number and the
    // colon.
    char16_t digits[24];
    char16_t* end = digits + std::size(digits);
    char16_t* p = end;
    do
        *--p = char16_t(u'0' + aPosition % 10);
    while ((aPosition /= 10) != 0);
    *--p = u':';
    aName.append(p, size_t(end - p));
}

// The value aParam brings in (Null when it brings none). A 32-bit integer, the common key, is read
// straight from its bytes, as the general conversion would read it.
Variant ParamValueIn(const TqmSqlParamDesc& aParam)
{
    // No bytes means NULL, whatever the data type is.
    if (!CarriesValueIn(aParam.piParamType) || aParam.piData.empty()) return Variant::Null();
    // The size is tested too: a 32-bit integer that does not come with exactly four bytes takes
    // the general way below.
    if (aParam.piDataType == qmtInt32 && aParam.piData.size() == sizeof(int32_t))
    {
        int32_t number;
        // Copied rather than read through a cast, as the bytes need not be aligned for an integer.
        std::memcpy(&number, aParam.piData.data(), sizeof number);
        return Variant(int(number));
    }
    Variant value = Variant::Null();
    VariantFromFieldBuffer(aParam.piDataType, cParamCodePage, 0, 0, aParam.piData.data(),
                           int(aParam.piData.size()), value);
    return value;
}

} // namespace

uint32_t TqmSqlStatement::ssSetParams(TqmSqlParamList& aParams, TStream* aStream)
{
    const TqmEngineArg args[] = {static_cast<void*>(&aParams), static_cast<void*>(aStream)};
    // Asked inline first: a prepared statement sets its parameters before every run.
    if (ExtendersWant(eaStatementSetParams))
        if (uint32_t refused = NotifyExtenders(eaStatementSetParams, true, args)) return refused;
    try
    {
        if (!sqsRootNode && !sqsStoredProc) throw EqmBaseException(cOperationNotApplicable);
        // The tree was bound for the types of the last values: a value of another type has the text
        // prepared anew, as a new statement would be, rather than converted to the old type. The values
        // already given stay, those the caller does not give again included.
        bool prepared = false;
        auto prepareAgain = [this]
        {
            // This reference keeps the old values alive while PrepareSqlText frees the tree that
            // holds them. It is null when the tree has no value list.
            TqmIntf<IqmTypedVariantList> held(sqsRootNode->ParmList());
            // A copy, because PrepareSqlText takes the text by reference and assigns sqsSource
            // itself.
            const std::u16string text = sqsSource;
            {
                TFrozenTimeout frozen;
                TqmSqlContext context(sqsDatabaseProxy, Now(), ClientDefaultLocale());
                PrepareSqlText(text, &context);
                RunLeadingSetPasswords();
                BindToDatabase();
            }
            // Goes by position and ends at the shorter of the old list and the new parameter
            // count. Values set earlier in the same ssSetParams call are among those carried over;
            // empty slots stay empty.
            for (int32_t i = 0; held && i < held->GetCount() && i < sqsRootNode->ParmCount; ++i)
                if (const Variant* value = held->GetValuePtr(i))
                    sqsRootNode->SetParameter(i, *value, qmptInput, held->GetLocale(i), held->GetType(i));
        };
        for (size_t i = 0; i < aParams.size(); ++i)
        {
            TqmSqlParamDesc& param = aParams[i];
            // Positions count from 1, so the first parameter without a name becomes ":1". The name
            // is written into the caller's list.
            if (param.piParamName.empty() && sqsRootNode) WritePositionalParamName(i + 1, param.piParamName);
            Variant value = ParamValueIn(param);
            if (sqsStoredProc)
            {
                // A procedure with two parameters has two slots, so a third value is refused here
                // rather than ignored. The two before it have been stored by then.
                if (int32_t(i) >= sqsStoredProcParms->GetCount()) throw EqmBaseException(9986);
                sqsStoredProcParms->SetValue(int32_t(i), value, nullptr, param.piDataType, 0);
                continue;
            }
            // Once the text has been prepared anew in this call, the comparison is over and the
            // remaining values go straight to the new tree.
            if (!prepared)
                if (IqmTypedVariantList* values = sqsRootNode->ParmList())
                    if (Variant* held = values->GetValuePtr(int32_t(i)))
                    {
                        // A value of the type the slot holds (a BLOB's envelope aside) takes the slot
                        // alone: the slots of a statement's values never hold a locale or a size.
                        const TqmFieldType heldType = values->GetType(int32_t(i));
                        if (heldType == param.piDataType && heldType != qmtBlob)
                        {
                            *held = std::move(value);
                            continue;
                        }
                        // Two data types can still amount to the same parameter type. Then the
                        // tree stands and SetParameter below just replaces the value.
                        if (qmSqlParameterType(heldType, *held) !=
                            qmSqlParameterType(param.piDataType, value))
                        {
                            prepareAgain();
                            prepared = true;
                        }
                    }
            // Reached by the first value of a slot, by BLOBs and by values whose data type
            // changed, after the tree was renewed if that was needed.
            sqsRootNode->SetParameter(int32_t(i), value, param.piParamType, nullptr, param.piDataType);
        }
        // Sent once, when all values are in, and to the tree as it is now: prepareAgain may have
        // replaced the one the call began with.
        if (sqsRootNode) NotifyParametersChanged(sqsRootNode);
    }
    catch (...)
    {
        return asoConvertException();
    }
    if (ExtendersWant(eaStatementSetParams)) NotifyExtenders(eaStatementSetParams, false, args);
    return 0;
}

uint32_t TqmSqlStatement::ssGetParams(TqmSqlParamList& aParams, TStream* aStream)
{
    const TqmEngineArg args[] = {static_cast<void*>(&aParams), static_cast<void*>(aStream)};
    if (uint32_t refused = NotifyExtenders(eaStatementGetParams, true, args)) return refused;
    try
    {
        if (!sqsRootNode && !sqsStoredProc) throw EqmBaseException(cOperationNotApplicable);
        const FormatSettings settings = ParameterFormatSettings();
        for (size_t i = 0; i < aParams.size(); ++i)
        {
            TqmSqlParamDesc& param = aParams[i];
            if (!CarriesValueOut(param.piParamType)) continue;
            // Stays Null for a position beyond the parameters of the procedure.
            Variant value = Variant::Null();
            if (!sqsStoredProc)
                value = sqsRootNode->GetParameter(int32_t(i), param.piParamType);
            else if (int32_t(i) < sqsStoredProcParms->GetCount())
                value = sqsStoredProcParms->GetValue(int32_t(i));
            VariantToFieldBytesFmt(settings, param.piDataType, cParamCodePage, 0, 0, value, param.piData);
        }
        // The reply is the parameter count, then for each parameter its type and length and,
        // unless the length is 0, the bytes between two list marks. An input parameter followed by
        // an output of four bytes gives 2, type, 0, type, 4, mark, bytes, mark. A reader must
        // expect no marks after a 0.
        if (aStream)
        {
            TqmWriter writer(*aStream);
            writer.WriteInteger(int32_t(aParams.size()));
            for (const TqmSqlParamDesc& param : aParams)
            {
                writer.WriteInteger(int32_t(param.piDataType));
                int32_t length = CarriesValueOut(param.piParamType) ? int32_t(param.piData.size()) : 0;
                writer.WriteInteger(length);
                if (length == 0) continue;
                writer.WriteListBegin();
                writer.Write(param.piData.data(), length);
                writer.WriteListEnd();
            }
        }
    }
    catch (...)
    {
        return asoConvertException();
    }
    NotifyExtenders(eaStatementGetParams, false, args);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Execute

void TqmSqlStatement::BuildLocals()
{
    // Collects the locals of the DECLARE statements in the tree, each name with its definition.
    // The definitions stay owned by the tree, so the result must not outlive it.
    TqmFastStringListIC names;
    names.SetSorted(true);
    sqsRootNode->Traverse(
        [&names](TqmSqlNode* aNode, void*)
        {
            auto* declare = dynamic_cast<TqmSqlDECLAREStatement*>(aNode);
            if (!declare) return;
            for (int32_t i = 0; i < declare->LocalCount(); ++i)
            {
                TqmSqlParmDef* local = declare->GetLocal(i);
                names.AddObject(local->ToString(), local);
            }
        },
        nullptr, false);
    FLocals = std::make_unique<TqmSqlPreparedLocals>(names);
}

// Writes one of two forms. With a cursor: its id, the dictionary, the live flag, the index for
// newer clients and the records read. Without one: 0, the rows affected and the records read. The
// log lines follow in both. The first number tells the reader which form it has.
void TqmSqlStatement::WriteExecReply(TStream& aStream, TqmAbstractCursor* aCursor, bool aLive,
                                     int32_t aRowsAffected, int32_t aRecordsRead)
{
    int64_t readerStart;
    if (aCursor)
    {
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
        aCursor->IsResultSet = true;
        if (sqlCursor)
        {
            sqlCursor->sbcSetToBegin();
            if (!aLive) sqlCursor->sbcMarkReadonly();
        }
        else
            aCursor->SetToBegin();
        WriteInt32(aStream, int32_t(aCursor->RemoteID()));
        aCursor->_Dictionary()->WriteToStream(aStream, ClientVersion());
        readerStart = aStream.Position();
        uint8_t live = aLive ? 1 : 0;
        aStream.WriteBuffer(&live, 1);
        // An older client does not expect this field, and sending it would shift what follows. The
        // index is put back to -1 on failure, as the call may have written to it.
        if (ClientVersion() >= 20000)
        {
            int32_t index = -1;
            if (!sqlCursor || sqlCursor->sbcGetIndexID(index) != 0) index = -1;
            WriteInt32(aStream, index);
        }
        WriteInt32(aStream, aRecordsRead);
    }
    else
    {
        WriteInt32(aStream, 0);
        readerStart = aStream.Position();
        WriteInt32(aStream, aRowsAffected);
        WriteInt32(aStream, aRecordsRead);
    }
    // Only a node tree has log lines; a procedure sends the count 0. The list is cleared once it
    // is written, so the next run of the same statement does not send these lines again.
    TqmSqlLogList* log = sqsRootNode ? sqsRootNode->LogList() : nullptr;
    int32_t lines = log ? log->Count() : 0;
    WriteInt32(aStream, lines);
    for (int32_t i = 0; i < lines; ++i)
        WriteAnsiText(aStream, log->Strings(i));
    if (lines > 0) log->Clear();
    // Leaves the stream just after the dictionary, or after the leading 0, so the caller reads on
    // from the live flag or the rows affected and not from the end.
    aStream.SetPosition(readerStart);
}

uint32_t TqmSqlStatement::ssExec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream)
{
    qmSqlNoProcessingDepth() = 0;
    TQueryHook hook(sqsSource);
    // Opened before the extenders are asked, so a run that they refuse is in the log too, with
    // their code and an empty text.
    void* logRow = sqsSqlEngine->StmtLogging() ? sqsSqlEngine->StmtLogBegin(this) : nullptr;
    std::u16string message;
    const TqmEngineArg args[] = {static_cast<void*>(&aCursor), int32_t(aOpenMode),
                                 static_cast<void*>(aStream)};
    uint32_t result = NotifyExtenders(eaStatementExec, true, args);
    if (result == 0)
    {
        try
        {
            TFrozenTimeout frozen;
            static const std::u16string cPriorityReductionTimeout = u"PRIORITY_REDUCTION_TIMEOUT";
            std::u16string delay;
            if (fOptions.Get(cPriorityReductionTimeout, delay,
                             [&](const std::u16string& aKey, std::u16string& aFound)
                             { return OptionGetEffective(aKey, aFound); }) != 0)
                delay = u"0";
            TPriorityReduction reduction(DecimalOrZero(delay));
            // An unprepared statement ends with a code and no exception, so nothing is written to
            // the stream.
            if (!sqsRootNode && !sqsStoredProc)
                result = cOperationNotApplicable;
            else
            {
                // Cleared, so that a pointer left over from the caller is not taken for a result
                // set below.
                aCursor = nullptr;
                if (!sqsDatabaseProxy) throw EAssertionFailed(u"A statement runs without its database proxy");
                TqmSqlContext context(sqsDatabaseProxy, Now(), ClientDefaultLocale());
                context.ExecDirect = asExecDirect;
                if (sqsRootNode)
                {
                    // Built by the first run after a prepare; later runs get a new context but
                    // reuse the same locals.
                    if (!FLocals) BuildLocals();
                    context.DefineLocals(*FLocals, FLocalValues);
                }
                bool live = aOpenMode == omReadWrite;
                int32_t rowsAffected = 0;
                int32_t recordsRead = 0;
                try
                {
                    if (sqsStoredProc)
                    {
                        // The procedure may still be bound from an earlier run, so it is unbound
                        // before the body starts.
                        sqsStoredProc->Unbind();
                        result = sqsStoredProc->ExecuteBody(&context, sqsStoredProcParms.get(), live, aCursor,
                                                            recordsRead, rowsAffected);
                    }
                    else
                        result = sqsRootNode->Execute(&context, live, aCursor, recordsRead, rowsAffected);
                }
                catch (...)
                {
                    // Puts the failing text or procedure name into the engine's log, then lets the
                    // exception go on: the handler outside converts it once more and makes the
                    // reply.
                    uint32_t code = asoConvertException();
                    sqsSqlEngine->lcLog(sqsStoredProc ? u"Store procedure that failed:\r\n" +
                                                            sqsStoredProc->ProcNameStr()
                                                      : u"Query that failed:\r\n" + sqsSource,
                                        code, lpError, u"default", Now(), 0);
                    throw;
                }
                // The caller wants no result set, so the cursor goes before the reply is written,
                // and the reply takes the form with the rows affected.
                if (aOpenMode == omNone) qmFreeAndNil(aCursor);
                if (result == 0 && aStream)
                    WriteExecReply(*aStream, aCursor, live, rowsAffected, recordsRead);
            }
        }
        catch (...)
        {
            result = asoConvertException();
            message = FailureMessage();
            // The lines logged up to the failure travel in the message, as no regular reply will
            // carry them.
            if (TqmSqlLogList* log = sqsRootNode ? sqsRootNode->LogList() : nullptr)
                message += qmMakeInfoMarker(u"SqlLog", log->CommaText());
            // Without a stream the caller gets the exception itself. That skips the StmtLogEnd at
            // the bottom, so the row is finished here, which also frees the handle.
            if (!aStream)
            {
                sqsSqlEngine->StmtLogEnd(logRow, message, result);
                throw;
            }
            // The stream may already hold part of a reply, so it is emptied and then carries the
            // message alone.
            aStream->SetPosition(0);
            aStream->SetSize(0);
            WriteAnsiText(*aStream, message);
        }
        if (result == 0) NotifyExtenders(eaStatementExec, false, args);
    }
    // Refusals, successes and failures reported through the stream all end here, so the handle is
    // given back once on each way out.
    sqsSqlEngine->StmtLogEnd(logRow, message, result);
    return result;
}

} // namespace qm
