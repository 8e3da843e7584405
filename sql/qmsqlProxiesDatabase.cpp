/*
 * Gives the SQL engine one object per database through which it opens tables, runs transactions,
 * reaches the session and reads dictionaries. TableByName resolves a name to another database, a
 * meta-table, a temporary table or a stored one, in that order, and wraps the cursor in a table
 * proxy. The proxy owns its temporary table cursors, the proxies of secondary databases and the
 * cached dictionaries, and gives them up in PrepareDestroy. The server database may vanish first,
 * so a lifetime monitor is asked before the pointer is used. GetDictionary works only between
 * AddRefDictCache and the matching ReleaseDictCache.
 */
#include "sql/qmsqlProxiesDatabase.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllLocales.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsdServerEngineStatement.h"
#include "server/qmsrServerEngineRebuildIndex.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTasks.h"
#include "server/qmsrServerEngineTransactions.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlSystemTables.h"
#include "storage/qmsrTimeoutHandling.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qm
{

namespace
{

// Frees a data dictionary at the end of a scope.
struct TDictionaryHolder
{
    // The holder owns its dictionary until someone takes the pointer out and leaves nil, as the
    // temporary table methods do with std::exchange. An exception before that point frees the
    // dictionary.
    TDictionaryHolder() : Dictionary(qmNew<TqmDataDictionary>()) {}
    explicit TDictionaryHolder(TqmDataDictionary* aDictionary) : Dictionary(aDictionary) {}
    ~TDictionaryHolder() { qmFree(Dictionary); }
    TDictionaryHolder(const TDictionaryHolder&) = delete;
    TDictionaryHolder& operator=(const TDictionaryHolder&) = delete;
    TqmDataDictionary* Dictionary;
};

[[noreturn]] void RaiseCode(uint32_t aCode)
{
    throw EqmSqlDatabaseProxyException(int64_t(aCode));
}

// Gives nil when the database has no transaction context or one of another class; callers then
// fall back on the database's own transaction methods.
TqmServerTransContext* ServerContext(TqmSqlAbstractDatabase& aDatabase)
{
    return dynamic_cast<TqmServerTransContext*>(aDatabase.TransContext());
}

// The session's running transaction on the database, or nil.
TqmServerTransaction* RunningTransaction(TqmSqlAbstractDatabase& aDatabase)
{
    TqmServerTransContext* context = ServerContext(aDatabase);
    return context ? context->Transaction() : nullptr;
}

// One field per column definition, in order; the column's locale copied.
void AddColumns(TqmDataDictionary* aDictionary, TqmSqlFieldDefList* aFieldDef, bool aWithRequired,
                bool aWithDescription)
{
    TqmFieldsDescriptor* fields = aDictionary->FieldsDescriptor();
    for (int32_t i = 0; i < aFieldDef->Count(); ++i)
    {
        TqmSqlFieldDefProxyRec* def = aFieldDef->GetField(i);
        // Fields are added in list order, so a column's position in the definition is its field
        // number in the dictionary. Key columns given by number depend on that.
        TqmFieldDescriptor* field =
            fields->AddField(def->fdName, aWithDescription ? def->fdDescription : std::u16string(),
                             def->fdType, def->fdUnits, def->fdDecimals, aWithRequired && def->fdRequired);
        field->SetNoClientAccess(def->fdInternalField);
        if (def->fdLocaleDesc)
            field->AddLocaleDescriptor(def->fdLocaleDesc->ClassType())->Assign(def->fdLocaleDesc);
    }
}

// The locale's format settings with SQL literals read the same whatever the locale: one shared
// immutable copy per locale, so that a statement's proxy does not copy the whole settings.
const FormatSettings* SqlLiteralFormatSettings(uint32_t aLCID)
{
    // Both objects are created once and left allocated, so the pointers handed to proxies stay
    // valid even while the program shuts down. Map entries do not move when others are added,
    // which lets callers keep the address after the lock is gone.
    static std::mutex* padlock = new std::mutex;
    static auto* cache = new std::map<uint32_t, FormatSettings>;
    std::lock_guard<std::mutex> lock(*padlock);
    auto it = cache->find(aLCID);
    if (it == cache->end())
    {
        FormatSettings settings = *qmLocaleFormatSettings(aLCID);
        // These overrides fix how literals read: one and a half is 1.5 and a date has the form
        // 2024-03-31, even in a locale that writes 1,5 and 31.03.2024.
        settings.DateSeparator = u'-';
        settings.ShortDateFormat = u"yyyy-mm-dd";
        settings.DecimalSeparator = u'.';
        settings.ThousandSeparator = u',';
        it = cache->emplace(aLCID, std::move(settings)).first;
    }
    return &it->second;
}

const FormatSettings& NoLocaleFormatSettings()
{
    static const FormatSettings settings;
    return settings;
}

} // namespace

// Runs a task to its end in the calling thread and returns its error code, 0 for success. It takes
// over the task and frees it on each way out, so callers must not touch the pointer afterwards.
uint32_t qmSqlRunServerTask(TqmAbstractTaskInfo* aTask)
{
    std::unique_ptr<TqmAbstractTaskInfo, void (*)(TqmAbstractTaskInfo*)> task(
        aTask, [](TqmAbstractTaskInfo* aInfo) { qmFree(aInfo); });
    // A TqmServerTaskInfo needs Init before Run. The other supported kind has a single Execute,
    // and a task of neither kind is refused.
    if (auto* server = dynamic_cast<TqmServerTaskInfo*>(aTask))
    {
        server->Init();
        server->Run();
    }
    else if (auto* runnable = dynamic_cast<TqmSqlAbstractTaskInfo*>(aTask))
        runnable->Execute();
    else
        throw EAssertionFailed(u"A server task cannot run in the calling thread");
    bool completed = false;
    TqmTaskStatus status;
    uint32_t code = aTask->GetStatus(completed, status);
    // A server task that reports no error must also report that it is complete; the SQL task kind
    // is not held to this.
    if (code == 0 && !completed && dynamic_cast<TqmServerTaskInfo*>(aTask))
        throw EAssertionFailed(u"A server task ran to its end unfinished");
    // A failure to read the status takes precedence; otherwise the task's own error code is the
    // result.
    if (code == 0) code = status.tsErrorCode;
    return code;
}

// Together with qmSqlCursorShareMode this splits one SQL mode in two: somReadOnly gives omReadOnly
// and smShared, somWriteShared gives omReadWrite and smShared, somWriteExclusive gives omReadWrite
// and smExclusive.
TqmOpenMode qmSqlCursorOpenMode(TqmSqlOpenmode aMode)
{
    return aMode == somReadOnly ? omReadOnly : omReadWrite;
}

TqmShareMode qmSqlCursorShareMode(TqmSqlOpenmode aMode)
{
    return aMode == somWriteExclusive ? smExclusive : smShared;
}

// The new proxy has no primary and does not own the database, which stays open when the proxy is
// released. The caller owns the proxy and hands it back through ReleaseDatabaseProxy.
TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmAbstractDatabase* aDatabase, int32_t aLCID,
                                          TqmSqlPSMDictionaryMode aMode)
{
    auto* database = dynamic_cast<TqmSqlAbstractDatabase*>(aDatabase);
    if (!database) throw EqmSqlDatabaseProxyException(u"The database does not serve SQL statements");
    return qmNew<TqmSqlDatabaseProxy>(database->Alias(), nullptr, database, aLCID, aMode);
}

TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmAbstractCursor* aCursor, int32_t aLCID,
                                          TqmSqlPSMDictionaryMode aMode)
{
    return AcquireDatabaseProxy(aCursor->Database(), aLCID, aMode);
}

void ReleaseDatabaseProxy(TqmSqlDatabaseProxy*& aProxy)
{
    qmFreeAndNil(aProxy);
}

TqmSqlDatabaseProxy::TqmSqlDatabaseProxy() : sdpFormatSettings(&NoLocaleFormatSettings()) {}

TqmSqlDatabaseProxy::TqmSqlDatabaseProxy(const std::u16string& aAliasName, TqmSqlDatabaseProxy* aPrimary,
                                         TqmSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                         TqmSqlPSMDictionaryMode aMode)
    : sdpAliasName(aAliasName), sdpMode(aMode), sdpDatabase(aDatabase), sdpLCID(aLCID),
      sdpFormatSettings(SqlLiteralFormatSettings(uint32_t(aLCID))), sdpPrimary(aPrimary)
{
    // The monitor outlives the database and tells later calls whether sdpDatabase may still be
    // used.
    if (aDatabase) sdpDatabaseMonitor = aDatabase->GetLifetimeMonitor();
}

TqmSqlDatabaseProxy::~TqmSqlDatabaseProxy() = default;

// The order matters: a dead database is forgotten first, then the explicit transaction is rolled
// back while the database can still be reached, then cursors and secondary databases go, and the
// proxy's own database comes last.
void TqmSqlDatabaseProxy::BeforeDestruction()
{
    if (sdpDatabaseMonitor && !sdpDatabaseMonitor->IsAlive()) sdpDatabase = nullptr;
    sdpIsDestroying = true;
    AbandonExplicitTransaction();
    PrepareDestroy();
    // A database this proxy opened itself goes with it; one whose cursors are still held by callers
    // goes with its last cursor.
    if (MustCloseHandle && sdpDatabase && !sdpDatabase->Destroying())
    {
        // The member is cleared before the database goes, so code that asks this proxy for its
        // database meanwhile gets nil and not a half-destroyed object.
        TqmSqlAbstractDatabase* database = sdpDatabase;
        sdpDatabase = nullptr;
        if (database->CursorsHead())
            database->SetCursorAutoFree(true);
        else
            qmFree(database);
    }
    TqmLifetimeTrackedObject::BeforeDestruction();
}

// The flag makes a second call do nothing, so this may run ahead of destruction and again from
// BeforeDestruction.
void TqmSqlDatabaseProxy::PrepareDestroy()
{
    if (sdpDestroyPrepared) return;
    sdpDestroyPrepared = true;
    // Callers may still hold uses of the cache; each is released in turn, and the last one frees
    // the dictionaries.
    while (FDictCacheUseCount > 0)
        ReleaseDictCache();
    ClearTempTables();
    FreeSecondaryDatabases();
}

// Unlike PrepareDestroy this leaves the proxy usable and keeps the dictionary cache. The explicit
// transaction is merely forgotten here, not rolled back.
void TqmSqlDatabaseProxy::CleanUp()
{
    ClearTempTables();
    FreeSecondaryDatabases();
    FExplicitTransInProgress = false;
}

// Besides the flag, this remembers which transaction and nesting level is running at the moment of
// the call, so it has to be called after the start. A level of -1 means that none could be
// identified, and AbandonExplicitTransaction then rolls nothing back.
void TqmSqlDatabaseProxy::SetExplicitTransInProgress(bool aValue)
{
    FExplicitTransInProgress = aValue;
    FExplicitTransLSN = 0;
    FExplicitTransLevel = -1;
    if (!aValue || !ServerDatabase()) return;
    TqmServerTransaction* running = RunningTransaction(*sdpDatabase);
    if (!running || !running->TransLevel()) return;
    FExplicitTransLSN = running->LSN();
    FExplicitTransLevel = running->TransLevel()->Level();
}

void TqmSqlDatabaseProxy::AbandonExplicitTransaction()
{
    if (!FExplicitTransInProgress) return;
    FExplicitTransInProgress = false;
    if (FExplicitTransLevel < 0 || !ServerDatabase()) return;
    // If the proxy noted LSN 500 at level 1, for example, it rolls back only while LSN 500 is
    // running with level 1 innermost. At level 2, or with another LSN, the work belongs to someone
    // else and is left alone.
    TqmServerTransaction* running = RunningTransaction(*sdpDatabase);
    // Only the level this proxy opened, and only while it is the innermost: the client may have ended
    // it and started another since.
    if (!running || running->LSN() != FExplicitTransLSN || !running->TransLevel() ||
        running->TransLevel()->Level() != FExplicitTransLevel)
        return;
    // This runs during destruction, where an exception must not escape.
    try
    {
        AbortTransaction();
    }
    catch (...)
    {
        // The session's own end takes it back then.
    }
}

void TqmSqlDatabaseProxy::FreeSecondaryDatabases()
{
    // The list is emptied before the proxies are freed, so a call back into this object meanwhile
    // does not meet entries that are going away. The monitor skips a secondary proxy that has
    // already been destroyed elsewhere.
    std::vector<TqmSqlSecondaryDatabase> secondaries;
    secondaries.swap(SecondaryDatabaseList);
    for (TqmSqlSecondaryDatabase& secondary : secondaries)
        if (!secondary.FDatabaseMonitor || secondary.FDatabaseMonitor->IsAlive()) qmFree(secondary.FDatabase);
}

void TqmSqlDatabaseProxy::ClearTempTables()
{
    // The cursors are freed from a local map, so a ForgetTempCursor call made meanwhile finds
    // nothing to erase and cannot disturb the loop.
    TTempTables tables;
    tables.swap(sdpTempTables);
    for (auto& [name, cursor] : tables)
        qmFree(cursor);
}

// Gives nil once the database is gone. Code that can do without a database uses this; code that
// needs one calls Database(), which raises instead.
TqmSqlAbstractDatabase* TqmSqlDatabaseProxy::ServerDatabase()
{
    if (sdpDatabaseMonitor && !sdpDatabaseMonitor->IsAlive()) sdpDatabase = nullptr;
    return sdpDatabase;
}

TqmSqlAbstractDatabase& TqmSqlDatabaseProxy::Database()
{
    TqmSqlAbstractDatabase* database = ServerDatabase();
    if (!database) throw EqmSqlDatabaseProxyException(u"The database of the statement is no longer open");
    return *database;
}

TqmSqlAbstractCursor* TqmSqlDatabaseProxy::TempTableCursor(const std::u16string& aName) const
{
    auto found = sdpTempTables.find(aName);
    return found == sdpTempTables.end() ? nullptr : found->second;
}

// Drops the entry without freeing the cursor, for a cursor that ends by other means. The search
// goes by pointer because the caller does not supply the name.
void TqmSqlDatabaseProxy::ForgetTempCursor(TqmAbstractCursor* aCursor)
{
    for (auto entry = sdpTempTables.begin(); entry != sdpTempTables.end(); ++entry)
        if (entry->second == aCursor)
        {
            sdpTempTables.erase(entry);
            return;
        }
}

// The value is kept twice: here for this proxy's own statements, and in the database, where
// LastAutoincValue of another proxy can find it.
void TqmSqlDatabaseProxy::NoteAutoInc(uint32_t aValue)
{
    sdpLastAutoInc = aValue;
    if (TqmSqlAbstractDatabase* database = ServerDatabase()) database->SetLastAutoInc(aValue);
}

// ---------------------------------------------------------------------------------------------------
// Tables

TqmSqlTableProxy* TqmSqlDatabaseProxy::TableByName(TqmObject* aOwner, const std::u16string& aDatabaseAlias,
                                                   const std::u16string& aName, const std::u16string& aAlias,
                                                   TqmSqlOpenmode OpenMode, bool Fail,
                                                   const std::u16string& aKey)
{
    // A qualified name is handed to the proxy of that database with the alias left empty, so the
    // second call goes straight on to the table. An unknown database usually raises inside
    // GetDatabase already.
    if (!aDatabaseAlias.empty())
    {
        TqmSqlDatabaseProxy* other = GetDatabase(aDatabaseAlias);
        if (!other)
        {
            if (!Fail) return nullptr;
            throw EqmSqlDatabaseProxyException(int64_t(10014),
                                               u"Unknown database \"" + aDatabaseAlias + u"\"");
        }
        return other->TableByName(aOwner, u"", aName, aAlias, OpenMode, Fail, aKey);
    }
    if (aName.empty()) throw EAssertionFailed(u"TableByName without a table name");
    // Meta-tables are tried first, so their names win over temporary and stored tables.
    if (TqmSqlDicTable* meta = TqmSqlDicTable::Create(aName, aOwner, this, aAlias)) return meta;
    // For an unknown temporary name the result is nil whatever Fail says, so callers have to test
    // for it.
    if (qmIsTempTableName(aName)) return OpenTempTable(aOwner, aName, aAlias);
    TqmAbstractCursor* cursor = nullptr;
    const uint32_t code = Database().CursorOpen(cursor, aName, aKey, qmSqlCursorOpenMode(OpenMode),
                                                qmSqlCursorShareMode(OpenMode), qmRemainingTimeout(), true);
    auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
    // A cursor that opened but cannot serve SQL is closed here, and the case is then treated like
    // a failed open, with 12289 in place of the missing error code.
    if (code == 0 && !sqlCursor) qmFreeAndNil(cursor);
    if (code != 0 || !sqlCursor)
    {
        if (!Fail) return nullptr;
        throw EqmSqlDatabaseProxyException(int64_t(code ? code : 12289),
                                           u"Unable to open cursor on table \"" + aName + u"\". Reason: " +
                                               qmOrgPlaceholder());
    }
    return qmNew<TqmSqlTableProxy>(aOwner, this, sqlCursor, aName, aAlias, OpenMode, false);
}

// Each opener gets a duplicate of the stored cursor with its own position, and the one in
// sdpTempTables remains the owner of the table's name. The duplicate passes to the new table
// proxy.
TqmSqlTableProxy* TqmSqlDatabaseProxy::OpenTempTable(TqmObject* aOwner, const std::u16string& aName,
                                                     const std::u16string& aAlias)
{
    TqmSqlAbstractCursor* stored = TempTableCursor(aName);
    if (!stored) return nullptr;
    TqmAbstractCursor* copy = nullptr;
    uint32_t code = stored->sbcDuplicate(stored->sacGetOpenMode(), copy, false);
    if (code != 0) code = stored->sbcDuplicate(stored->sacGetOpenMode(), copy, false);
    auto* sqlCopy = dynamic_cast<TqmSqlAbstractCursor*>(copy);
    if (code != 0 || !sqlCopy)
    {
        qmFree(copy);
        throw EqmInternalSQLException(u"Can't open temporary table \"%s\"", {aName});
    }
    auto* table = qmNew<TqmSqlTableProxy>(aOwner, this, sqlCopy, aName, aAlias, somWriteShared, false);
    // The mark has effects elsewhere: StartTransaction lets temporary tables through during a
    // snapshot, and the BLOB link copier makes links only for a temporary target.
    table->SetIsTemp(true);
    return table;
}

bool TqmSqlDatabaseProxy::TableExists(const std::u16string& aName, const std::u16string& aKey)
{
    if (aName.empty()) throw EAssertionFailed(u"TableExists without a table name");
    // Temporary tables are known to this proxy alone, so its own map gives the answer without
    // asking the database.
    if (qmIsTempTableName(aName)) return TempTableCursor(aName) != nullptr;
    bool exists = false;
    // An error from the database counts as "does not exist"; the code itself is not passed on.
    return Database().TableExists(aName, aKey, exists, true) == 0 && exists;
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::ResultTable(TqmObject* aOwner, TqmDataDictionary* aDictionary)
{
    TqmSqlAbstractCursor* cursor = Database().sadCreateResultSet(aDictionary, qmRemainingTimeout());
    auto* table = qmNew<TqmSqlTableProxy>(aOwner, this, cursor, u"", u"", somWriteShared, false);
    table->SetIsTemp(true);
    return table;
}

// Differs from ResultTable in that the dictionary is handed over for the new table to keep. The
// caller must not free it or use it as its own afterwards.
TqmSqlTableProxy* TqmSqlDatabaseProxy::AdoptedResultTable(TqmObject* aOwner, TqmDataDictionary* aDictionary)
{
    TqmSqlAbstractCursor* cursor = Database().sadAdoptResultSet(aDictionary, qmRemainingTimeout());
    auto* table = qmNew<TqmSqlTableProxy>(aOwner, this, cursor, u"", u"", somWriteShared, false);
    table->SetIsTemp(true);
    return table;
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::CreateTemporaryTableWithoutIndex(TqmObject* aOwner,
                                                                        TqmSqlFieldDefList* FieldDef)
{
    // Built in the dictionary the new table keeps: a result per execution makes no copy of it.
    TDictionaryHolder holder(Database().sadNewResultDictionary());
    // Required flags and descriptions are left out, so a result row may hold NULL in a column
    // whose definition forbids it.
    AddColumns(holder.Dictionary, FieldDef, false, false);
    holder.Dictionary->RemoveIndicesDescriptor();
    // The holder is emptied as the dictionary is passed on; otherwise it would free at the end of
    // the scope what the new table now keeps.
    return AdoptedResultTable(aOwner, std::exchange(holder.Dictionary, nullptr));
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::CreateTemporaryTableWithIndex(TqmObject* aOwner,
                                                                     TqmSqlFieldDefList* FieldDef,
                                                                     int32_t IndexFields,
                                                                     std::span<const int32_t> IndexColumns,
                                                                     const std::u16string& IndexName)
{
    TDictionaryHolder holder(Database().sadNewResultDictionary());
    // Required flags are kept here, unlike in the variant without an index.
    AddColumns(holder.Dictionary, FieldDef, true, false);
    TqmIndexDescriptor* index = holder.Dictionary->EnsureIndicesDescriptor()->AddIndex(
        IndexName, 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    // IndexColumns must hold at least IndexFields entries, and their order is the key order: with
    // IndexFields 2 and IndexColumns 3, 0 the rows sort by field 3 and then by field 0, both
    // ascending.
    for (int32_t i = 0; i < IndexFields; ++i)
        key->Add(IndexColumns[size_t(i)])->SetAscend(true);
    return AdoptedResultTable(aOwner, std::exchange(holder.Dictionary, nullptr));
}

// The proxy takes over the cursor and frees it when the table is dropped, replaced or cleared. A
// different cursor already stored under the name is freed, while storing the same one again
// changes nothing.
void TqmSqlDatabaseProxy::MakeTempFromCursor(const std::u16string& aName, TqmAbstractCursor* aCursor)
{
    auto* cursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
    if (!cursor) throw EAssertionFailed(u"MakeTempFromCursor needs an SQL cursor");
    TqmSqlAbstractCursor*& slot = sdpTempTables[aName];
    if (slot && slot != cursor) qmFree(slot);
    slot = cursor;
}

// Reports failure by its return code, where DeleteTable raises it.
uint32_t TqmSqlDatabaseProxy::DeleteTableEx(const std::u16string& aTableName)
{
    if (aTableName.empty()) throw EAssertionFailed(u"DeleteTableEx without a table name");
    if (qmIsTempTableName(aTableName))
    {
        auto found = sdpTempTables.find(aTableName);
        if (found == sdpTempTables.end())
            return EqmBaseException::qmSetMessage(qmSqlTableNotFoundCode, u"Table does not exist.");
        TqmSqlAbstractCursor* cursor = found->second;
        // The entry leaves the map before the cursor is freed, so the name cannot lead to a dying
        // cursor.
        sdpTempTables.erase(found);
        qmFree(cursor);
        return 0;
    }
    return Database().TableDelete(aTableName, u"");
}

void TqmSqlDatabaseProxy::DeleteTable(const std::u16string& aTableName)
{
    if (uint32_t code = DeleteTableEx(aTableName)) RaiseCode(code);
}

// ---------------------------------------------------------------------------------------------------
// Transactions

uint32_t TqmSqlDatabaseProxy::StartTransaction(std::span<TqmSqlTableProxy* const> Tables, bool Checked,
                                               bool aNoMoreNested, bool aForceNested, bool aForceWrite)
{
    // Checked set to true means that the caller tests the returned code; with false a failure is
    // raised here and a return means success.
    TqmSqlAbstractDatabase& database = Database();
    bool allTemp = true;
    std::vector<TqmAbstractCursor*> cursors;
    for (TqmSqlTableProxy* table : Tables)
    {
        // A nil entry ends the list, so tables behind it are not taken into account.
        if (!table) break;
        // One table that demands nesting overrides the caller's wish for no further level.
        if (table->IsForceNested()) aNoMoreNested = false;
        allTemp = allTemp && table->IsTemp();
        cursors.push_back(table->Cursor());
    }
    TqmServerTransContext* context = ServerContext(database);
    uint32_t result;
    // A running snapshot cannot be written to, so a stored table among those named makes the start
    // fail as read only. Temporary tables alone are allowed, and so is an empty list, for which
    // allTemp keeps its initial true.
    if (TqmServerTransaction* running = context ? context->Transaction() : nullptr;
        running && running->IsSnapshot() && !allTemp)
        result = EqmBaseException::qmSetMessage(qmSqlTableReadOnlyCode, u"Table is read only.");
    else
    {
        if (running && aNoMoreNested && running->stForceNested > 0) aNoMoreNested = false;
        // Without tables, the second argument is the one in which the other overload passes
        // aSnapShot: such a start is a snapshot unless aForceWrite is set. With tables it is
        // false, and the cursors are handed over with the start.
        if (!context)
            result = cursors.empty() ? database.TransactionStart(false, !aForceWrite)
                                     : database.TransactionStartWith(false, false, cursors);
        else if (!cursors.empty())
            result =
                context->stcTransactionStartWith(false, false, cursors, false, aNoMoreNested, aForceNested);
        else
            result = context->stcTransactionStart(false, !aForceWrite, false, aNoMoreNested, aForceNested);
    }
    if (Checked || result == 0) return result;
    RaiseCode(result);
}

// The form for a transaction that names no tables. A failed start comes back as a code, and a
// running transaction with stForceNested above 0 overrides aNoMoreNested as in the other form.
uint32_t TqmSqlDatabaseProxy::StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested)
{
    TqmSqlAbstractDatabase& database = Database();
    TqmServerTransContext* context = ServerContext(database);
    if (!context) return database.TransactionStart(false, aSnapShot);
    if (TqmServerTransaction* running = context->Transaction(); running && running->stForceNested > 0)
        aNoMoreNested = false;
    return context->stcTransactionStart(false, aSnapShot, false, aNoMoreNested, aForceNested);
}

void TqmSqlDatabaseProxy::Commit()
{
    TqmSqlAbstractDatabase& database = Database();
    TqmServerTransContext* context = ServerContext(database);
    if (uint32_t code = context ? context->stcTransactionCommit() : database.TransactionCommit())
        RaiseCode(code);
}

// Having no transaction to roll back is not an error on either path: with a server context it is
// tested beforehand, without one the matching error code is let pass. Other failures are raised.
void TqmSqlDatabaseProxy::AbortTransaction()
{
    TqmSqlAbstractDatabase& database = Database();
    TqmServerTransContext* context = ServerContext(database);
    if (context && !context->Transaction()) return;
    const uint32_t code = context ? context->stcTransactionRollback() : database.TransactionRollback();
    if (code != 0 && (context || code != qmNoTransactionErrorCode)) RaiseCode(code);
}

uint32_t TqmSqlDatabaseProxy::TransactionGetLevel(uint32_t& aTransLevel)
{
    int32_t level = 0;
    const uint32_t code = Database().TransactionGetLevel(level);
    aTransLevel = uint32_t(level);
    return code;
}

// ---------------------------------------------------------------------------------------------------
// Session

void TqmSqlDatabaseProxy::AddPasswords(const TqmFastStringListIC& aList)
{
    // Passwords go to the session and not to this database, so they also count for other databases
    // opened in it.
    TqmAbstractSession* session = Database().Session();
    for (int i = 0; i < aList.Count(); ++i)
        session->PasswordAdd(aList.Strings(i));
}

void TqmSqlDatabaseProxy::RemovePasswords(const TqmFastStringListIC& aList)
{
    TqmAbstractSession* session = Database().Session();
    for (int i = 0; i < aList.Count(); ++i)
        session->PasswordRemove(aList.Strings(i));
}

void TqmSqlDatabaseProxy::RemoveAllPasswords()
{
    Database().Session()->PasswordRemoveAll();
}

uint32_t TqmSqlDatabaseProxy::SessionOptionGetEffective(const std::u16string& aName, std::u16string& aValue)
{
    const uint32_t code = Database().Session()->OptionGetEffective(aName, aValue);
    if (code != 0) aValue.clear();
    // An option that exists but is empty gives 1, so a result of 0 guarantees a value that is not
    // empty.
    return code != 0 ? code : aValue.empty() ? 1 : 0;
}

std::u16string TqmSqlDatabaseProxy::User()
{
    return Database().Session()->UserName();
}

Variant TqmSqlDatabaseProxy::LastAutoincValue()
{
    // A value noted by this proxy wins over the database's. Zero stands for "none yet" in both
    // places, and if both are zero the result is NULL.
    if (sdpLastAutoInc != 0) return Variant(int64_t(sdpLastAutoInc));
    const uint32_t last = Database().LastAutoInc();
    return last != 0 ? Variant(int64_t(last)) : Variant::Null();
}

// The alias is tried as a database name and then as a path. The other database joins this one's
// transaction context and takes over its open and share modes. On failure aDatabase is nil and the
// code is that of the second try.
uint32_t TqmSqlDatabaseProxy::OpenOtherDatabase(const std::u16string& aAlias, TqmAbstractDatabase*& aDatabase)
{
    TqmSqlAbstractDatabase& database = Database();
    aDatabase = nullptr;
    uint32_t code =
        database.Session()->DatabaseOpen(aDatabase, u"Name", aAlias, database.TransContext(),
                                         database.OpenMode(), database.ShareMode(), qmRemainingTimeout());
    if (code != 0)
        code =
            database.Session()->DatabaseOpen(aDatabase, u"Path", aAlias, database.TransContext(),
                                             database.OpenMode(), database.ShareMode(), qmRemainingTimeout());
    if (code != 0) aDatabase = nullptr;
    return code;
}

// Looks at this proxy's own names, then at the databases opened earlier, and opens a new one last.
// A repeated name thus gives the same proxy, which stays owned by the primary.
TqmSqlDatabaseProxy* TqmSqlDatabaseProxy::GetDatabase(const std::u16string& aName)
{
    if (aName.empty() || qmCompareTextOrdinal(aName, sdpAliasName) == 0) return this;
    if (TqmSqlAbstractDatabase* database = ServerDatabase();
        database && qmCompareTextOrdinal(aName, database->Alias()) == 0)
        return this;
    // Secondary proxies keep no list of their own: the primary answers for them, so a database is
    // not opened again for each secondary that names it.
    if (sdpPrimary) return sdpPrimary->GetDatabase(aName);
    for (TqmSqlSecondaryDatabase& secondary : SecondaryDatabaseList)
        if (qmCompareTextOrdinal(secondary.FAlias, aName) == 0) return secondary.FDatabase;
    TqmAbstractDatabase* opened = nullptr;
    if (uint32_t code = OpenOtherDatabase(aName, opened)) throw EqmSqlDatabaseProxyException(int64_t(code));
    auto* sqlDatabase = dynamic_cast<TqmSqlAbstractDatabase*>(opened);
    if (!sqlDatabase)
    {
        qmFree(opened);
        throw EqmSqlDatabaseProxyException(u"The database does not serve SQL statements");
    }
    TqmSqlDatabaseProxy* proxy = nullptr;
    try
    {
        proxy = qmNew<TqmSqlDatabaseProxy>(aName, this, sqlDatabase, sdpLCID, sdpMode);
    }
    catch (...)
    {
        // Nobody owns the opened database until MustCloseHandle is set on a proxy, so it has to be
        // freed here if the proxy cannot be made.
        qmFree(opened);
        throw;
    }
    proxy->MustCloseHandle = true;
    proxy->sdpIsSecondary = true;
    SecondaryDatabaseList.push_back({proxy, proxy->GetLifetimeMonitor(), aName});
    return proxy;
}

// Follows the same path as GetDatabase but keeps nothing: a database that has to be opened for the
// test is closed again at once, and a failed open means false and not an exception.
bool TqmSqlDatabaseProxy::IsDatabaseName(const std::u16string& aAliasName)
{
    if (aAliasName.empty() || qmCompareTextOrdinal(aAliasName, sdpAliasName) == 0) return true;
    if (TqmSqlAbstractDatabase* database = ServerDatabase();
        database && qmCompareTextOrdinal(aAliasName, database->Alias()) == 0)
        return true;
    if (sdpPrimary) return sdpPrimary->IsDatabaseName(aAliasName);
    for (const TqmSqlSecondaryDatabase& secondary : SecondaryDatabaseList)
        if (qmCompareTextOrdinal(secondary.FAlias, aAliasName) == 0) return true;
    TqmAbstractDatabase* probe = nullptr;
    if (OpenOtherDatabase(aAliasName, probe) != 0) return false;
    qmFree(probe);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Index rebuild, references, dictionary cache

void TqmSqlDatabaseProxy::RebuildIndex(const std::u16string& aTableName, const std::u16string& aIndexName)
{
    TqmAbstractTaskInfo* task = nullptr;
    uint32_t code = 0;
    if (qmIsTempTableName(aTableName))
    {
        // The stored cursor itself is used here and not a duplicate as in OpenTempTable, so the
        // rebuild works on the table that later openers duplicate.
        auto* cursor = dynamic_cast<TqmServerTableCursor*>(TempTableCursor(aTableName));
        if (!cursor) throw EqmInternalSQLException(u"Can't open temporary table \"%s\"", {aTableName});
        TqmMainIndicesDescriptor* indices = cursor->TableDescriptor()->IndicesDescriptor();
        const int32_t number = indices ? indices->GetIndexFromName(aIndexName) : -1;
        if (number < 0 || number >= indices->IndexCount())
            code = EqmBaseException::qmSetMessage(9997, u"Index does not exist.");
        else
            task = qmNew<TqmBaseServerRebuildIndexTaskInfo>(cursor, number);
    }
    else
        code = Database().sdTableRebuildIndex(aTableName, u"", aIndexName, -1, task);
    // qmSqlRunServerTask frees the task it is given; on the other branch the task was not run and
    // is freed here.
    if (code == 0 && task)
        code = qmSqlRunServerTask(task);
    else
        qmFree(task);
    if (code != 0) throw EqmSqlTableProxyException(int64_t(code));
}

bool TqmSqlDatabaseProxy::AnyTableRefersTo(const std::u16string& aTableName, std::u16string& RefTableName)
{
    return AnyTableRefersTo(aTableName, u"", RefTableName);
}

bool TqmSqlDatabaseProxy::AnyTableRefersTo(const std::u16string& aTableName,
                                           const std::u16string& aColumnName, std::u16string& RefTableName)
{
    TStringList names;
    if (uint32_t code = Database().TableGetList(names)) RaiseCode(code);
    // Tables with this mark in their name are left out of the search. The loop runs backwards
    // because deleting an entry moves up those behind it.
    for (int32_t i = names.Count() - 1; i >= 0; --i)
        if (names.Get(i).find(u"$SQL$") != std::u16string::npos) names.Delete(i);
    for (int32_t i = 0; i < names.Count(); ++i)
    {
        const std::u16string name = names.Get(i);
        // A table that refers to itself does not count, so a self-reference alone gives false.
        if (qmCompareTextOrdinal(name, aTableName) == 0) continue;
        // Each table is closed before the next is opened, also when RefersTo raises. With Fail
        // set, a table that cannot be opened ends the search with an exception instead of being
        // passed over.
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            TableByName(this, u"", name, u"", somReadOnly, true, u""),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        const bool refers =
            aColumnName.empty() ? table->RefersTo(aTableName) : table->RefersTo(aTableName, aColumnName);
        if (refers)
        {
            RefTableName = name;
            return true;
        }
    }
    return false;
}

void TqmSqlDatabaseProxy::AddRefDictCache()
{
    ++FDictCacheUseCount;
}

void TqmSqlDatabaseProxy::ReleaseDictCache()
{
    if (FDictCacheUseCount <= 0)
        throw EAssertionFailed(u"The dictionary cache is released more often than taken");
    // Uses are counted, so nested users share one cache. With two uses taken, the first release
    // only lowers the count to 1 and the second frees the dictionaries.
    if (--FDictCacheUseCount > 0) return;
    for (auto& [name, dictionary] : FDictionaryCache)
        qmFree(dictionary);
    FDictionaryCache.clear();
}

// The cache owns the result, which is valid until the last ReleaseDictCache; callers must not free
// it. While the cache is held, a repeated request gives the same dictionary, even if the table has
// been changed since.
TqmDataDictionary* TqmSqlDatabaseProxy::GetDictionary(const std::u16string& aTableName)
{
    if (FDictCacheUseCount <= 0) throw EAssertionFailed(u"GetDictionary without the dictionary cache");
    if (auto found = FDictionaryCache.find(aTableName); found != FDictionaryCache.end()) return found->second;
    TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
    uint32_t code;
    try
    {
        code = Database().TableGetDictionary(aTableName, u"", dictionary);
    }
    catch (...)
    {
        qmFree(dictionary);
        throw;
    }
    // A failure is not remembered: the caller gets nil, and the next request for the name asks the
    // database again.
    if (code != 0)
    {
        qmFree(dictionary);
        return nullptr;
    }
    FDictionaryCache[aTableName] = dictionary;
    return dictionary;
}

std::u16string TqmSqlDatabaseProxy::DefaultDatabaseName()
{
    return fDefaultDatabaseStr.empty() ? sdpAliasName : fDefaultDatabaseStr;
}

} // namespace qm
