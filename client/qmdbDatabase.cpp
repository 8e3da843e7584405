/*
 * Opens and closes databases and transaction contexts inside a session, and passes table
 * maintenance and transaction calls on to the engine objects behind them. Starting a component
 * first checks its session and settings and then creates the engine object; stopping frees it, and
 * the calls in between need a started component. Components are linked both ways, so a session or
 * context that is being destroyed first closes what depends on it. Transaction calls share one
 * base class, which asks its descendant for the engine object to use. Where an operation has an Ex
 * variant, that one returns the engine's code and the plain one raises it.
 */
#include "client/qmdbDatabase.h"

#include "client/qmdbCursor.h"
#include "client/qmdbDataSet.h"
#include "client/qmdbStatementDataSet.h"
#include "client/qmdbTable.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllUtils.h"

#include <algorithm>

namespace qm
{

QM_CLASS_INFO(TqmSessionOwnedDataAccessStateComponent, TqmDataAccessStateComponent)
QM_CLASS_INFO(TqmTransactionalComponent, TqmSessionOwnedDataAccessStateComponent)
QM_CLASS_INFO(TqmTransContext, TqmTransactionalComponent)
QM_CLASS_INFO(TqmDatabase, TqmTransactionalComponent)

namespace
{

// Only the ASCII letters count, whatever the locale.
bool IsDriveLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The table name without its file extension (a '.' after the last ':').
std::u16string WithoutExtension(const std::u16string& aTableName)
{
    const size_t dot = aTableName.rfind(u'.');
    const size_t colon = aTableName.rfind(u':');
    // A dot before the last colon belongs to the prefix and not to an extension: in "a.b:orders"
    // the dot is at 1 and the colon at 3, so the name comes back whole, while "a:orders.x" becomes
    // "a:orders".
    if (dot == std::u16string::npos || (colon != std::u16string::npos && dot < colon)) return aTableName;
    return aTableName.substr(0, dot);
}

} // namespace

// ---------------------------------------------------------------------------------------------------

TqmSessionOwnedDataAccessStateComponent::TqmSessionOwnedDataAccessStateComponent(TComponent* aOwner)
    : TqmDataAccessStateComponent(aOwner)
{
}

// The default session is assigned only after loading, so that a session read from the stream takes
// precedence. For the same reason the descendants' constructors skip the assignment while loading.
void TqmSessionOwnedDataAccessStateComponent::Loaded()
{
    TqmDataAccessStateComponent::Loaded();
    AssignDefaultSession();
}

// Fills an empty session only; a session that was set explicitly stays. Without a default session
// the component simply remains without one, and DoInitializing reports that when it is started.
void TqmSessionOwnedDataAccessStateComponent::AssignDefaultSession()
{
    if (!soSession)
        if (TqmBaseSession* session = TqmBaseSession::DefaultSession()) SetSession(session);
}

// Swaps the session and the links on both sides without testing whether the component is active.
// Callers must make sure that it is inactive, as SetSession does.
void TqmSessionOwnedDataAccessStateComponent::ReplaceSession(TqmBaseSession* aValue)
{
    if (aValue == soSession) return;
    UnlinkMutually(soSession);
    soSession = aValue;
    LinkMutually(aValue);
}

// The engine object was created by the old session, so the session can change only while the
// component is inactive. Assigning the same session is allowed at any time.
void TqmSessionOwnedDataAccessStateComponent::SetSession(TqmBaseSession* aValue)
{
    if (aValue == soSession) return;
    CheckInactive();
    ReplaceSession(aValue);
}

void TqmSessionOwnedDataAccessStateComponent::SetTimeout(int32_t aValue)
{
    if (aValue == soTimeout) return;
    soTimeout = aValue;
    // Lets a descendant pass the new value to an engine object that is already open.
    TimeoutChanged();
}

// A negative timeout means "inherit": the session's value applies, or the client default when
// there is no session. With soTimeout at -1 and a session value of 5000 the result is 5000; with
// soTimeout at 0 the result is 0, since zero is a value of its own.
uint32_t TqmSessionOwnedDataAccessStateComponent::EffectiveTimeout()
{
    if (soTimeout >= 0) return uint32_t(soTimeout);
    return soSession ? soSession->EffectiveTimeout() : qmDefaultClientTimeout;
}

bool TqmSessionOwnedDataAccessStateComponent::DependsOn(TqmComponent* aComponent)
{
    return (aComponent && aComponent == soSession) || TqmDataAccessStateComponent::DependsOn(aComponent);
}

void TqmSessionOwnedDataAccessStateComponent::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    if (aOp == qmnoDestroying && aSender && aSender == soSession)
    {
        // Closed before the pointer is cleared, because stopping may still need the session.
        SetActive(false);
        soSession = nullptr;
    }
    TqmDataAccessStateComponent::Notify(aSender, aOp, aParam);
}

void TqmSessionOwnedDataAccessStateComponent::DoInitializing()
{
    TqmDataAccessStateComponent::DoInitializing();
    // The DoStarting methods of the descendants use soSession without a test and rely on this
    // check having passed.
    if (!soSession) RaiseRes(SqmNoOwningSession);
}

// ---------------------------------------------------------------------------------------------------
// Transactions

void TqmTransactionalComponent::StartTransaction(bool aSnapShot)
{
    CheckStarted();
    // TransactionObject yields the engine object that carries the transaction, so the same code
    // serves a database and a transaction context.
    CheckResult(TransactionObject()->TransactionStart(TransactionFailSafe(), aSnapShot));
}

// Starts a transaction together with the cursors of the given tables. The whole list is checked
// before the engine is called, so one unsuitable table means that no transaction was started. Only
// the engine's answer comes back as a code; a component that is not started or a table that is not
// open raises even here.
uint32_t TqmTransactionalComponent::StartTransactionWithEx(std::span<TqmTable* const> aTables, bool aSnapShot)
{
    CheckStarted();
    std::vector<TqmAbstractCursor*> cursors;
    for (size_t i = 0; i < aTables.size(); ++i)
    {
        TqmTable* table = aTables[i];
        // The message carries the zero-based position in the list, which identifies the entry also
        // when the pointer is null and there is no table name to show.
        if (!table || !table->Active() || !table->AbstractCursor())
            RaiseResFmt(SqmTableMustBeActive, {int32_t(i), table ? table->TableName() : u""});
        cursors.push_back(table->AbstractCursor());
    }
    return TransactionObject()->TransactionStartWith(TransactionFailSafe(), aSnapShot, cursors);
}

void TqmTransactionalComponent::StartTransactionWith(std::span<TqmTable* const> aTables, bool aSnapShot)
{
    CheckResult(StartTransactionWithEx(aTables, aSnapShot));
}

void TqmTransactionalComponent::Commit()
{
    CheckStarted();
    CheckResult(TransactionObject()->TransactionCommit());
}

void TqmTransactionalComponent::Rollback()
{
    CheckStarted();
    CheckResult(TransactionObject()->TransactionRollback());
}

void TqmTransactionalComponent::TransactionCorrupted()
{
    CheckStarted();
    CheckResult(TransactionObject()->TransactionCorrupted());
}

bool TqmTransactionalComponent::InTransaction()
{
    // Asking a component that is not started is an error here; TqmDatabase overrides this and
    // answers false instead.
    CheckStarted();
    return EngineInTransaction();
}

// Derives the answer from the nesting level. "No transaction" is a normal answer and not an error;
// other codes are raised. Level 0 already counts as being in a transaction, and the starting value
// -1 does not.
bool TqmTransactionalComponent::EngineInTransaction()
{
    int32_t level = -1;
    const uint32_t code = TransactionObject()->TransactionGetLevel(level);
    if (code == qmdbNoTransaction) return false;
    CheckResult(code);
    return level >= 0;
}

// Returns true only if this call started the transaction. A caller can use that to leave the
// commit or rollback to whoever opened it when the result is false.
bool TqmTransactionalComponent::TryStartTransaction(bool aSnapShot)
{
    if (InTransaction()) return false;
    StartTransaction(aSnapShot);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Transaction context

TqmTransContext::TqmTransContext(TComponent* aOwner) : TqmTransactionalComponent(aOwner)
{
    // While loading, the session may still come from the stream; Loaded then makes up for this
    // call.
    if (!IsLoading()) AssignDefaultSession();
}

TqmTransContext::~TqmTransContext() = default;

// Being the default is not stored in the context but read from the session, so two contexts of one
// session cannot both claim it.
bool TqmTransContext::Default() const
{
    return soSession && soSession->DefaultTransContext() == this;
}

void TqmTransContext::SetDefault(bool aValue)
{
    // Thanks to the comparison, setting false clears the session's default only if it is this
    // context; another context's default is left alone. Without a session the call has no effect.
    if (aValue == Default() || !soSession) return;
    soSession->SetDefaultTransContextField(aValue ? this : nullptr);
}

void TqmTransContext::DoStarting()
{
    TqmTransactionalComponent::DoStarting();
    // The engine context is created by the session's engine object and starts with the timeout in
    // force now. Later changes reach it through TimeoutChanged.
    CheckResult(soSession->AbstractSession()->TransContextCreate(tcAbstractTransContext, EffectiveTimeout()));
}

void TqmTransContext::DoStopping()
{
    TqmTransactionalComponent::DoStopping();
    qmFreeAndNil(tcAbstractTransContext);
}

void TqmTransContext::TimeoutChanged()
{
    // Before the start there is no engine object to tell; DoStarting reads the effective timeout
    // itself.
    if (tcAbstractTransContext) tcAbstractTransContext->SetTimeout(EffectiveTimeout());
}

bool TqmTransContext::InTransaction()
{
    CheckStarted();
    return EngineInTransaction();
}

// Keeps a typed list of the databases among the dependents. Linking the same database twice adds
// one entry, so a single unlink is enough to remove it.
void TqmTransContext::LinkDependent(TqmComponent* aComponent)
{
    TqmTransactionalComponent::LinkDependent(aComponent);
    if (auto* database = dynamic_cast<TqmDatabase*>(aComponent))
        if (std::find(tcDatabases.begin(), tcDatabases.end(), database) == tcDatabases.end())
            tcDatabases.push_back(database);
}

void TqmTransContext::UnlinkDependent(TqmComponent* aComponent)
{
    TqmTransactionalComponent::UnlinkDependent(aComponent);
    if (auto* database = dynamic_cast<TqmDatabase*>(aComponent)) std::erase(tcDatabases, database);
}

// ---------------------------------------------------------------------------------------------------
// Database

TqmDatabase::TqmDatabase(TComponent* aOwner) : TqmTransactionalComponent(aOwner)
{
    // Inside the constructor this runs the override of this class, so the session's default
    // transaction context is adopted along with the session.
    if (!IsLoading()) AssignDefaultSession();
}

TqmDatabase::~TqmDatabase() = default;

// Extends the inherited step: a database without a transaction context also takes the default
// context of its session.
void TqmDatabase::AssignDefaultSession()
{
    TqmTransactionalComponent::AssignDefaultSession();
    if (soSession && !dbTransContext) AdoptDefaultTransContext();
}

// Keeps the context and the session in agreement. A context of the current session stays;
// otherwise it is replaced by the session's default context, which may be null and then leaves the
// database without one.
void TqmDatabase::AdoptDefaultTransContext()
{
    if (!soSession) return;
    if (dbTransContext && dbTransContext->Session() == soSession) return;
    TqmTransContext* context = soSession->DefaultTransContext();
    if (context == dbTransContext) return;
    UnlinkMutually(dbTransContext);
    dbTransContext = context;
    LinkMutually(context);
}

void TqmDatabase::SetSession(TqmBaseSession* aValue)
{
    // An implicit database belongs to the session that made it.
    if (dbImplicit) return;
    if (aValue == soSession) return;
    // Raises if the database is active, in which case the context below is not touched either. The
    // new session must be in place before a context is chosen, since the choice compares against
    // soSession.
    TqmTransactionalComponent::SetSession(aValue);
    AdoptDefaultTransContext();
}

// Sets the context and moves the database to the session of that context. Clearing the context
// leaves the session as it is.
void TqmDatabase::SetTransContext(TqmTransContext* aValue)
{
    if (aValue == dbTransContext) return;
    CheckInactive();
    UnlinkMutually(dbTransContext);
    dbTransContext = aValue;
    LinkMutually(aValue);
    // Comes after dbTransContext is set: SetSession ends by adopting a default context, and it
    // keeps the one just assigned because that already belongs to the new session.
    if (aValue && aValue->Session()) SetSession(aValue->Session());
}

// The alias name and the alias path exclude each other, and a non-empty value for one clears the
// other.
void TqmDatabase::SetAliasName(const std::u16string& aValue)
{
    const std::u16string value = qmTrim(aValue);
    // A value that qmdbSameText takes as equal still replaces the stored spelling. It names the
    // same alias, so this is allowed on an open or implicit database.
    if (qmdbSameText(value, dbAliasName))
    {
        dbAliasName = value;
        return;
    }
    if (dbImplicit) RaiseRes(SqmImplicitAliasChange);
    CheckInactive();
    dbAliasName = value;
    // An empty name does not touch the path; otherwise clearing a name that is not in use would
    // lose the location.
    if (!value.empty()) dbAliasPath.clear();
}

// Normalises the path before comparing it, so "C:\data\" and "C:\data" count as one folder and the
// second assignment passes on an open database.
void TqmDatabase::SetAliasPath(const std::u16string& aValue)
{
    std::u16string value = qmTrim(aValue);
    if (!value.empty() && (value.back() == u'/' || value.back() == u'\\')) value.pop_back();
    // A bare drive letter keeps its root folder.
    if (value.size() == 2 && IsDriveLetter(value[0]) && value[1] == u':') value += u'\\';
    if (qmdbSameText(value, dbAliasPath))
    {
        dbAliasPath = value;
        return;
    }
    if (dbImplicit) RaiseRes(SqmImplicitAliasChange);
    CheckInactive();
    dbAliasPath = value;
    if (!value.empty()) dbAliasName.clear();
}

void TqmDatabase::SetReadOnly(bool aValue)
{
    if (aValue == dbReadOnly) return;
    // The open mode is handed to the engine once, in DoStarting, so a change on an open database
    // would have no effect on it. The same holds for the share mode below.
    CheckInactive();
    dbReadOnly = aValue;
}

void TqmDatabase::SetExclusive(bool aValue)
{
    if (aValue == dbExclusive) return;
    CheckInactive();
    dbExclusive = aValue;
}

bool TqmDatabase::Default() const
{
    return soSession && soSession->DefaultDatabase() == this;
}

void TqmDatabase::SetDefault(bool aValue)
{
    // As with the transaction context, setting false affects the session only if this database is
    // its current default.
    if (aValue == Default() || !soSession) return;
    soSession->SetDefaultDatabaseField(aValue ? this : nullptr);
}

TqmDataset* TqmDatabase::DataSets(int32_t aIndex) const
{
    // The at() call throws std::out_of_range for a bad index. A negative index is covered too,
    // since the cast to size_t turns it into a very large number.
    return dbDataSets.at(size_t(aIndex))->DataSet();
}

TqmDataset* TqmDatabase::Tables(int32_t aIndex) const
{
    return dbTables.at(size_t(aIndex))->DataSet();
}

TqmDataset* TqmDatabase::Queries(int32_t aIndex) const
{
    return dbQueries.at(size_t(aIndex))->DataSet();
}

// An explicit path is returned as it is, even while the database is closed. An alias name has to
// be resolved by the session, and that needs a started database. GetPath differs in that it asks
// the engine's open database.
std::u16string TqmDatabase::Path()
{
    if (!dbAliasPath.empty()) return dbAliasPath;
    CheckStarted();
    return soSession->GetAliasPath(dbAliasName);
}

// Chooses the cheapest proof: an open database exists, an alias name is looked up in the session
// without opening anything, and only a path is tested by opening and closing it. With neither name
// nor path the answer is false.
bool TqmDatabase::Exists()
{
    if (Active()) return true;
    if (!soSession) return false;
    if (!dbAliasName.empty()) return soSession->IsAlias(dbAliasName);
    if (dbAliasPath.empty()) return false;
    try
    {
        Open();
        Close();
        return true;
    }
    catch (...)
    {
        // Brings the component back to inactive after a failed trial, so that asking does not
        // change its state.
        Close();
        return false;
    }
}

bool TqmDatabase::DependsOn(TqmComponent* aComponent)
{
    return (aComponent && aComponent == dbTransContext) || TqmTransactionalComponent::DependsOn(aComponent);
}

void TqmDatabase::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    if (aSender && aSender == dbTransContext && aOp == qmnoDestroying)
    {
        // The database is closed while the context pointer is still valid, because open work may
        // run in that context.
        SetActive(false);
        dbTransContext = nullptr;
    }
    // A closing session takes its databases down with it but stays assigned, so the database can
    // be opened again later. The pointer is dropped only when the session is destroyed, which the
    // inherited method handles.
    if (aSender && aSender == soSession && aOp == qmnoClose) SetActive(false);
    TqmTransactionalComponent::Notify(aSender, aOp, aParam);
}

// Sorts a linked cursor into the general list and, by the type of its dataset, into the table or
// query list. The type is tested at this moment only; a dataset that is still under construction
// does not show its final type and ends up in the general list alone. Cursors already listed are
// skipped.
void TqmDatabase::LinkDependent(TqmComponent* aComponent)
{
    TqmTransactionalComponent::LinkDependent(aComponent);
    auto* cursor = dynamic_cast<TqmCursor*>(aComponent);
    if (!cursor || std::find(dbDataSets.begin(), dbDataSets.end(), cursor) != dbDataSets.end()) return;
    dbDataSets.push_back(cursor);
    if (dynamic_cast<TqmTable*>(cursor->DataSet())) dbTables.push_back(cursor);
    if (dynamic_cast<TqmStatementDataSet*>(cursor->DataSet())) dbQueries.push_back(cursor);
}

void TqmDatabase::UnlinkDependent(TqmComponent* aComponent)
{
    TqmTransactionalComponent::UnlinkDependent(aComponent);
    // Erased from all three lists without asking for the type again; erasing an absent entry does
    // nothing.
    if (auto* cursor = dynamic_cast<TqmCursor*>(aComponent))
    {
        std::erase(dbDataSets, cursor);
        std::erase(dbTables, cursor);
        std::erase(dbQueries, cursor);
    }
}

void TqmDatabase::DoInitializing()
{
    TqmTransactionalComponent::DoInitializing();
    // DoStarting takes the path whenever the name is empty, so at least one of them has to be set
    // by then.
    if (dbAliasName.empty() && dbAliasPath.empty()) RaiseRes(SqmAliasNameOrPathRequired);
}

void TqmDatabase::DoStarting()
{
    TqmTransactionalComponent::DoStarting();
    // The context is optional: without one, the engine gets a null pointer and the database is
    // opened outside any context.
    TqmAbstractTransContext* context = dbTransContext ? dbTransContext->AbstractTransContext() : nullptr;
    const TqmOpenMode openMode = dbReadOnly ? omReadOnly : omReadWrite;
    const TqmShareMode shareMode = dbExclusive ? smExclusive : smShared;
    TqmAbstractSession* session = soSession->AbstractSession();
    // The key "Name" or "Path" tells the engine how to read the value that follows. The name is
    // tested first, and the setters make sure that setting one clears the other.
    const uint32_t code = !dbAliasName.empty()
                              ? session->DatabaseOpen(dbAbstractDatabase, u"Name", dbAliasName, context,
                                                      openMode, shareMode, EffectiveTimeout())
                              : session->DatabaseOpen(dbAbstractDatabase, u"Path", dbAliasPath, context,
                                                      openMode, shareMode, EffectiveTimeout());
    CheckResult(code);
}

void TqmDatabase::DoStopping()
{
    TqmTransactionalComponent::DoStopping();
    // Every dataset is asked, not only the listed queries: a dataset linked while it was still being
    // made is missing from the query list.
    for (TqmCursor* cursor : std::vector<TqmCursor*>(dbDataSets))
        if (auto* statement = dynamic_cast<TqmStatementDataSet*>(cursor->DataSet())) statement->Unprepare();
    // Freed last, after the statements above were unprepared, since those were prepared against
    // this engine database. The loop walks a copy of the list so that datasets may unlink
    // themselves meanwhile.
    qmFreeAndNil(dbAbstractDatabase);
}

// Passes a new timeout to the engine database first and then to the linked datasets. A closed
// database needs none of this, as DoStarting passes the value when it opens.
void TqmDatabase::TimeoutChanged()
{
    if (!dbAbstractDatabase) return;
    dbAbstractDatabase->SetTimeout(EffectiveTimeout());
    for (TqmCursor* cursor : std::vector<TqmCursor*>(dbDataSets))
        cursor->DataSet()->ApplyTimeout();
}

// ---- Transactions

bool TqmDatabase::InTransaction()
{
    // A closed database answers false here and does not raise as the inherited method would, so
    // callers may ask at any time.
    return dbAbstractDatabase && EngineInTransaction();
}

// ---- Tables

uint32_t TqmDatabase::CreateTableEx(bool aOverWrite, const std::u16string& aTableName,
                                    const std::u16string& aPassword, TqmDataDictionary* aDictionary,
                                    TqmTableScope aTableScope)
{
    // Argument errors come back as codes before the started check, so they are reported the same
    // way on a closed database. A database that is not started raises, even in this variant.
    if (!aDictionary) return qmdbInvalidParameter;
    if (aTableName.empty()) return qmdbInvalidTableName;
    CheckStarted();
    return dbAbstractDatabase->TableBuild(aOverWrite, aTableName, aPassword, aDictionary, aTableScope,
                                          dbAbstractDatabase->ExplicitAllowSystem());
}

void TqmDatabase::CreateTable(bool aOverWrite, const std::u16string& aTableName,
                              const std::u16string& aPassword, TqmDataDictionary* aDictionary,
                              TqmTableScope aTableScope)
{
    CheckResult(CreateTableEx(aOverWrite, aTableName, aPassword, aDictionary, aTableScope));
}

void TqmDatabase::DeleteTable(const std::u16string& aTableName, const std::u16string& aPassword)
{
    if (aTableName.empty()) return;
    CheckStarted();
    const uint32_t code = dbAbstractDatabase->TableDelete(aTableName, aPassword);
    // A table that is not there counts as deleted, so the call can be repeated. Other failures,
    // such as a refused password, are raised.
    if (code != qmdbTableDoesNotExist) CheckResult(code);
}

void TqmDatabase::EmptyTable(const std::u16string& aTableName, const std::u16string& aPassword)
{
    // Unlike DeleteTable, which ignores an empty name, emptying or renaming demands one.
    if (aTableName.empty()) RaiseCode(qmdbInvalidTableName);
    CheckStarted();
    CheckResult(dbAbstractDatabase->TableEmpty(aTableName, aPassword));
}

void TqmDatabase::RenameTable(const std::u16string& aOldName, const std::u16string& aNewName,
                              const std::u16string& aPassword)
{
    if (aOldName.empty() || aNewName.empty()) RaiseCode(qmdbInvalidTableName);
    CheckStarted();
    CheckResult(dbAbstractDatabase->TableRename(aOldName, aNewName, aPassword));
}

uint32_t TqmDatabase::PackTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                  TqmAbstractTaskInfo*& aTaskInfo)
{
    // Cleared before the checks, so a caller that gets an error code does not find an old task
    // pointer in its variable. The other task-producing methods do the same.
    aTaskInfo = nullptr;
    if (aTableName.empty()) return qmdbInvalidTableName;
    CheckStarted();
    return dbAbstractDatabase->TablePack(aTableName, aPassword, aTaskInfo);
}

// Raises on failure and otherwise returns the task object through which the caller can follow the
// operation.
TqmAbstractTaskInfo* TqmDatabase::PackTable(const std::u16string& aTableName, const std::u16string& aPassword)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(PackTableEx(aTableName, aPassword, task));
    return task;
}

// Backs a table up into another database of the same session. The cheap tests come first:
// arguments, session, then the literal alias settings. The folders are resolved only afterwards,
// since that takes calls to the engine.
uint32_t TqmDatabase::BackupTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                    TqmDatabase* aTarget, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (aTableName.empty()) return qmdbInvalidTableName;
    if (!aTarget) return qmdbInvalidParameter;
    if (aTarget->Session() != soSession) return qmdbNotSameSession;
    if (aTarget->dbAliasName == dbAliasName && aTarget->dbAliasPath == dbAliasPath) return qmdbSameFolder;
    CheckStarted();
    // Another spelling of the same folder would back the table up onto itself: the resolved folders
    // decide.
    std::u16string sourcePath, targetPath;
    // The resolved paths are compared only if the target is open and both queries succeed. A
    // failed query does not end the backup; it merely leaves this comparison out.
    if (aTarget->dbAbstractDatabase && dbAbstractDatabase->GetPath(sourcePath) == 0 &&
        aTarget->dbAbstractDatabase->GetPath(targetPath) == 0 &&
        qmExpandFileName(sourcePath) == qmExpandFileName(targetPath))
        return qmdbSameFolder;
    return dbAbstractDatabase->TableBackup(aTableName, aPassword, aTarget->dbAbstractDatabase, aTaskInfo);
}

TqmAbstractTaskInfo* TqmDatabase::BackupTable(const std::u16string& aTableName,
                                              const std::u16string& aPassword, TqmDatabase* aTarget)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(BackupTableEx(aTableName, aPassword, aTarget, task));
    return task;
}

uint32_t TqmDatabase::ReIndexTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                     const std::u16string& aIndexName, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (aTableName.empty()) return qmdbInvalidTableName;
    CheckStarted();
    // The engine call takes a name and a number. This overload chooses by name and fills the
    // number with -1; the next one chooses by number.
    return dbAbstractDatabase->TableRebuildIndex(aTableName, aPassword, aIndexName, -1, aTaskInfo);
}

uint32_t TqmDatabase::ReIndexTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                     int32_t aIndexNum, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (aTableName.empty()) return qmdbInvalidTableName;
    CheckStarted();
    return dbAbstractDatabase->TableRebuildIndex(aTableName, aPassword, u"", aIndexNum, aTaskInfo);
}

TqmAbstractTaskInfo* TqmDatabase::ReIndexTable(const std::u16string& aTableName,
                                               const std::u16string& aPassword,
                                               const std::u16string& aIndexName)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(ReIndexTableEx(aTableName, aPassword, aIndexName, task));
    return task;
}

TqmAbstractTaskInfo* TqmDatabase::ReIndexTable(const std::u16string& aTableName,
                                               const std::u16string& aPassword, int32_t aIndexNum)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(ReIndexTableEx(aTableName, aPassword, aIndexNum, task));
    return task;
}

uint32_t TqmDatabase::RestructureTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                         TqmDataDictionary* aDictionary,
                                         TqmBaseTableMapperDescriptor* aMapperDesc,
                                         TqmAbstractTaskInfo*& aTaskInfo)
{
    // The checks run in a fixed order, so with both an empty table name and a null dictionary the
    // caller gets the table name error.
    aTaskInfo = nullptr;
    if (aTableName.empty()) return qmdbInvalidTableName;
    if (!aDictionary) return qmdbInvalidParameter;
    CheckStarted();
    // The engine's own setting for system tables is passed along, as in CreateTableEx, so both
    // operations follow the same rule about such names.
    return dbAbstractDatabase->TableRestructure(aTableName, aPassword, aDictionary, aMapperDesc,
                                                dbAbstractDatabase->ExplicitAllowSystem(), aTaskInfo);
}

TqmAbstractTaskInfo* TqmDatabase::RestructureTable(const std::u16string& aTableName,
                                                   const std::u16string& aPassword,
                                                   TqmDataDictionary* aDictionary,
                                                   TqmBaseTableMapperDescriptor* aMapperDesc)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(RestructureTableEx(aTableName, aPassword, aDictionary, aMapperDesc, task));
    return task;
}

// Adds one field through its own engine call. No task is involved, so the returned code is all
// that the caller gets.
uint32_t TqmDatabase::AddFieldToTable(const std::u16string& aTableName, const std::u16string& aPassword,
                                      TqmFieldDescriptor* aFieldDesc)
{
    if (aTableName.empty()) return qmdbInvalidTableName;
    if (!aFieldDesc) return qmdbInvalidParameter;
    CheckStarted();
    return dbAbstractDatabase->TableAddField(aTableName, aPassword, aFieldDesc);
}

uint32_t TqmDatabase::RecoverTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                     TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    // The name is checked in full here and not just for being empty; the code of that check is
    // returned before the database is touched.
    if (uint32_t code = qmCheckTableName(aTableName, true, false)) return code;
    CheckStarted();
    return dbAbstractDatabase->TableRecover(aTableName, aPassword, aTaskInfo);
}

TqmAbstractTaskInfo* TqmDatabase::RecoverTable(const std::u16string& aTableName,
                                               const std::u16string& aPassword)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(RecoverTableEx(aTableName, aPassword, task));
    return task;
}

uint32_t TqmDatabase::VerifyChecksumTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                            bool aRaw, bool aForceRecheck, TqmAbstractTaskInfo*& aTaskInfo)
{
    // Follows the pattern of RecoverTableEx: clear the task, check the name, then require a
    // started database. The two flags are passed to the engine unchanged.
    aTaskInfo = nullptr;
    if (uint32_t code = qmCheckTableName(aTableName, true, false)) return code;
    CheckStarted();
    return dbAbstractDatabase->TableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, aTaskInfo);
}

TqmAbstractTaskInfo* TqmDatabase::VerifyChecksumTable(const std::u16string& aTableName,
                                                      const std::u16string& aPassword, bool aRaw,
                                                      bool aForceRecheck)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckResult(VerifyChecksumTableEx(aTableName, aPassword, aRaw, aForceRecheck, task));
    return task;
}

uint32_t TqmDatabase::ChangePasswordEx(const std::u16string& aTableName, const std::u16string& aOldPassword,
                                       const std::u16string& aNewPassword)
{
    // The table name is not checked here; an unusable one is left to the engine to answer.
    CheckStarted();
    return dbAbstractDatabase->TableChangePassword(aTableName, aOldPassword, aNewPassword);
}

void TqmDatabase::ChangePassword(const std::u16string& aTableName, const std::u16string& aOldPassword,
                                 const std::u16string& aNewPassword)
{
    CheckStarted();
    CheckResult(ChangePasswordEx(aTableName, aOldPassword, aNewPassword));
}

uint32_t TqmDatabase::GetDataDictionaryEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmDataDictionary* aDictionary)
{
    if (aTableName.empty()) return qmdbInvalidTableName;
    if (!aDictionary) return qmdbInvalidParameter;
    CheckStarted();
    // The engine is asked for the bare table name, so "orders.x" and "orders" lead to the same
    // dictionary. The result is written into the dictionary object that the caller supplies.
    return dbAbstractDatabase->TableGetDictionary(WithoutExtension(aTableName), aPassword, aDictionary);
}

void TqmDatabase::GetDataDictionary(const std::u16string& aTableName, const std::u16string& aPassword,
                                    TqmDataDictionary* aDictionary)
{
    CheckResult(GetDataDictionaryEx(aTableName, aPassword, aDictionary));
}

uint32_t TqmDatabase::GetAutoIncValue(const std::u16string& aTableName, const std::u16string& aPassword)
{
    CheckStarted();
    // The variable only receives the engine's answer; on failure the next line raises, and the
    // zero is not returned as if it were a counter value.
    uint32_t value = 0;
    CheckResult(dbAbstractDatabase->TableAutoIncGet(aTableName, aPassword, value));
    return value;
}

// An empty name is simply "no", even on a closed database. A name that breaks the naming rules
// raises, so false means that a valid name was looked up and not found.
bool TqmDatabase::TableExists(const std::u16string& aTableName, const std::u16string& aPassword)
{
    if (aTableName.empty()) return false;
    CheckStarted();
    // Read once, so that the name check and the lookup apply the same rule for system tables.
    const bool allowSystem = dbAbstractDatabase->ExplicitAllowSystem();
    CheckResult(qmCheckTablePath(aTableName, true, allowSystem));
    bool exists = false;
    CheckResult(dbAbstractDatabase->TableExists(aTableName, aPassword, exists, allowSystem));
    return exists;
}

void TqmDatabase::GetTableNames(TStrings* aList)
{
    if (!aList) RaiseCode(qmdbInvalidParameter);
    CheckStarted();
    // The guard spans the filling of the list and ends with the method, also when the engine's
    // code is raised.
    TqmListUpdate update(*aList);
    CheckResult(dbAbstractDatabase->TableGetList(*aList));
}

void TqmDatabase::GetChangedTables(TStrings* aList)
{
    if (!aList) RaiseCode(qmdbInvalidParameter);
    CheckStarted();
    TqmListUpdate update(*aList);
    CheckResult(dbAbstractDatabase->GetChangedTables(*aList));
}

uint32_t TqmDatabase::GetFreeDiskSpaceEx(int64_t& aFreeSpace)
{
    // Set before the started check, so the caller's variable holds 0 when the call raises or the
    // engine fails without writing to it.
    aFreeSpace = 0;
    CheckStarted();
    return dbAbstractDatabase->GetFreespace(aFreeSpace);
}

int64_t TqmDatabase::GetFreeDiskSpace()
{
    int64_t space = 0;
    CheckResult(GetFreeDiskSpaceEx(space));
    return space;
}

// Asks the engine for the folder of the open database and so needs a started one, even when an
// explicit path is set that Path would return directly.
std::u16string TqmDatabase::GetPath()
{
    CheckStarted();
    std::u16string path;
    CheckResult(dbAbstractDatabase->GetPath(path));
    return path;
}

} // namespace qm
