/*
 * Keeps a whole database server in memory for tests: folders hold tables, and a table holds its
 * rows as raw record images beside its BLOBs, locks and counters. Control passes from engine to
 * session to database to cursor, with results handed back through reference parameters and a
 * return code, where 0 means success. Cursors on one table share that table's rows and locks and
 * keep only their own place and index, so one cursor's change shows at once in another. Tests
 * steer it through switches that make logins, reads or batches fail, and read back recorded
 * logins, options and cursor calls. A folder must exist in the engine before a database can be
 * opened on it.
 */
#include "FakeEngine.h"

#include "client/qmdbBase.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"

#include <algorithm>
#include <cstring>

namespace qm::test
{

namespace
{

// Codes the methods below return as bare numbers. They travel as return values, and nothing is
// thrown at the place where they arise.
constexpr uint32_t cUnknownDatabase = 10014;
constexpr uint32_t cMissingDirectory = 10018;
constexpr uint32_t cRecordLocked = 10241;
constexpr uint32_t cConflictingLockInSession = 10254;
constexpr uint32_t cKeyViolation = 9729;
constexpr uint32_t cTableExists = 13060;
constexpr uint32_t cNoSuchBlob = 15409;

// Folds only A to Z, so "Items" and "ITEMS" become "items" while accented letters stay as they
// are. Table and alias names are stored under this form, so a lookup that skips it misses any name
// given with capitals.
std::u16string Lower(std::u16string_view aText)
{
    std::u16string text(aText);
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return text;
}

// Null sorts first; the values compare as the engine's variants do.
int CompareValues(const Variant& a, const Variant& b)
{
    // Two nulls are equal, which makes a unique index refuse a second null key. A single null
    // gives -1 on the left and 1 on the right.
    if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : a.IsNull() ? -1 : 1;
    // Strings compare by code unit and therefore with case. The result may be any positive or
    // negative number, so use only its sign.
    if (a.VarType() == varOleStr && b.VarType() == varOleStr) return a.VOleStr().compare(b.VOleStr());
    return a < b ? -1 : b < a ? 1 : 0;
}

} // namespace

// Searches the rows one by one and returns null for an unknown id. The pointer leads into Rows, so
// treat it as good only until rows are added or removed.
TFakeTable::TRow* TFakeTable::Find(int64_t aId)
{
    for (TRow& row : Rows)
        if (row.Id == aId) return &row;
    return nullptr;
}

// The folder keeps ownership of the table. The pointer ends with a TableDelete or an overwriting
// TableBuild of that name.
TFakeTable* TFakeFolder::Find(std::u16string_view aName)
{
    auto it = Tables.find(Lower(aName));
    return it == Tables.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------------
// Engine and session

uint32_t TFakeServerEngine::SessionOpenEx(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                                          const std::u16string& aPassword, const std::u16string&,
                                          uint32_t aTimeout, int32_t)
{
    aSession = nullptr;
    // Recorded before the refusal check, so refused attempts show up in Logins too.
    Logins.emplace_back(aUserName, aPassword);
    // Counts down once per refusal: with RefuseLogins at 2, two logins fail and the third gets a
    // session.
    if (RefuseLogins > 0)
    {
        --RefuseLogins;
        // The error is also left as the last converted exception, besides being returned. SetUp
        // resets that state so one test's refusal doesn't reach the next.
        EqmBaseException::SetLastConvertedException(qmdbUnknownUser, u"");
        return qmdbUnknownUser;
    }
    aSession = qmNew<TFakeSession>(this, aTimeout, aUserName, aPassword);
    return 0;
}

void TFakeServerEngine::bseRaiseException(uint32_t aErrorCode)
{
    throw EqmBaseException(int64_t(aErrorCode));
}

// Creates the folder on first use, so asking for it is how a test sets one up. The path is the key
// exactly as given, with no case folding. DatabaseOpen searches with a trailing slash, so pass
// "/data/" and not "/data".
TFakeFolder& TFakeServerEngine::Folder(const std::u16string& aPath)
{
    std::unique_ptr<TFakeFolder>& folder = Folders[aPath];
    if (!folder) folder = std::make_unique<TFakeFolder>();
    return *folder;
}

uint32_t TFakeSession::OptionSet(const std::u16string& aName, const std::u16string& aValue)
{
    // Noted on the engine, where a test can read it after the session is gone, and then handed to
    // the base class as usual.
    fEngine->SessionOptions[aName] = aValue;
    return TqmAbstractSession::OptionSet(aName, aValue);
}

uint32_t TFakeSession::AliasAdd(const std::u16string& aAlias, const std::u16string& aPath, bool)
{
    fEngine->Aliases[Lower(aAlias)] = aPath;
    return 0;
}

uint32_t TFakeSession::AliasDelete(const std::u16string& aAlias)
{
    // The erase yields the number of entries removed, so 0 means the alias was not there.
    return fEngine->Aliases.erase(Lower(aAlias)) ? 0 : cUnknownDatabase;
}

// An empty new name or new path keeps the old one. Renaming onto an alias that already exists
// replaces that alias's path.
uint32_t TFakeSession::AliasModify(const std::u16string& aAlias, const std::u16string& aNewName,
                                   const std::u16string& aNewPath, bool)
{
    auto it = fEngine->Aliases.find(Lower(aAlias));
    if (it == fEngine->Aliases.end()) return cUnknownDatabase;
    // Copied out before the erase below, which destroys the entry the iterator refers to.
    std::u16string path = aNewPath.empty() ? it->second : aNewPath;
    fEngine->Aliases.erase(it);
    fEngine->Aliases[Lower(aNewName.empty() ? aAlias : aNewName)] = path;
    return 0;
}

// Replaces the list's contents. Names come back in the lower case they are stored in, not as the
// caller first wrote them.
uint32_t TFakeSession::AliasGetList(TqmAliasDescriptors& aList)
{
    aList.clear();
    for (const auto& [name, path] : fEngine->Aliases)
        aList.push_back({name, path});
    return 0;
}

uint32_t TFakeSession::AliasGetPath(const std::u16string& aAlias, std::u16string& aPath)
{
    auto it = fEngine->Aliases.find(Lower(aAlias));
    if (it == fEngine->Aliases.end()) return cUnknownDatabase;
    aPath = it->second;
    return 0;
}

uint32_t TFakeSession::PasswordAdd(const std::u16string& aPassword)
{
    fEngine->Passwords.push_back(aPassword);
    return 0;
}

uint32_t TFakeSession::PasswordRemove(const std::u16string& aPassword)
{
    std::erase(fEngine->Passwords, aPassword);
    return 0;
}

uint32_t TFakeSession::PasswordRemoveAll()
{
    fEngine->Passwords.clear();
    return 0;
}

uint32_t TFakeSession::CloseInactiveFolders()
{
    // Shares one counter with CloseInactiveTables, so a test sees the sum of both calls.
    ++fEngine->CloseInactiveCalls;
    return 0;
}

uint32_t TFakeSession::CloseInactiveTables()
{
    ++fEngine->CloseInactiveCalls;
    return 0;
}

uint32_t TFakeSession::DatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAliasType,
                                    const std::u16string& aAlias, TqmAbstractTransContext* aTransContext,
                                    TqmOpenMode aOpenMode, TqmShareMode, uint32_t aTimeout)
{
    aDatabase = nullptr;
    std::u16string path;
    // Only the type "Name" goes through the alias table. For other types the alias text is itself
    // the path.
    if (aAliasType == u"Name")
    {
        if (AliasGetPath(aAlias, path) != 0) return cUnknownDatabase;
    }
    else
        path = aAlias;
    path = qmExpandFileName(path);
    // Gives the path the form of the Folders keys: "/data" becomes "/data/", which is what SetUp
    // registers.
    if (path.empty() || path.back() != u'/') path += u'/';
    // Looks with count and not through the engine's Folder method, which would create the missing
    // folder and so hide the error.
    if (!fEngine->Folders.count(path)) return cMissingDirectory;
    aDatabase = qmNew<TFakeDatabase>(this, aTransContext, aTimeout, path, aOpenMode);
    return 0;
}

uint32_t TFakeSession::TransContextCreate(TqmAbstractTransContext*& aTransContext, uint32_t aTimeout)
{
    aTransContext = qmNew<TFakeTransContext>(this, aTimeout);
    return 0;
}

uint32_t TFakeSession::GetRegisteredClassList(TqmClassListType, TStrings& aList)
{
    aList.Add(u"TqmFakeEngine");
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Transactions

uint32_t TFakeTransContext::TransactionStart(bool, bool)
{
    // Starting only raises the nesting level. No row state is saved here.
    ++Levels;
    return 0;
}

uint32_t TFakeTransContext::TransactionStartWith(bool, bool, TqmCursorSpan aCursors)
{
    // Keeps just the number of cursors passed in, for tests to check; no table or record lock is
    // taken.
    CursorsLocked = aCursors.size();
    ++Levels;
    return 0;
}

uint32_t TFakeTransContext::TransactionCommit()
{
    if (Levels == 0) return qmdbNoTransaction;
    --Levels;
    return 0;
}

uint32_t TFakeTransContext::TransactionRollback()
{
    // Lowers the level exactly as a commit does. Row changes made since the start stay in the
    // tables, so tests can check the calls and levels here but not the undoing of data.
    return TransactionCommit();
}

uint32_t TFakeTransContext::TransactionGetLevel(int32_t& aTransLevel)
{
    // Levels count from 0: one start gives 0, two give 1. With no transaction the value is -1 and
    // the code is qmdbNoTransaction.
    aTransLevel = Levels - 1;
    return Levels == 0 ? qmdbNoTransaction : 0;
}

// ---------------------------------------------------------------------------------------------------
// Database

uint32_t TFakeDatabase::TableBuild(bool aOverWrite, const std::u16string& aTableName, const std::u16string&,
                                   TqmDataDictionary* aDictionary, TqmTableScope, bool)
{
    if (Folder().Find(aTableName) && !aOverWrite) return cTableExists;
    // The table gets a dictionary of its own, so the caller's remains the caller's and later index
    // changes here don't reach it.
    auto* copy = qmNew<TqmDataDictionary>();
    copy->Assign(aDictionary);
    // When overwriting, this assignment destroys the old table with its rows, BLOBs and locks.
    // Cursors refer straight to their table, so they must be closed first.
    Folder().Tables[Lower(aTableName)] = std::make_unique<TFakeTable>(copy);
    return 0;
}

uint32_t TFakeDatabase::TablePack(const std::u16string&, const std::u16string&,
                                  TqmAbstractTaskInfo*& aTaskInfo)
{
    // Succeeds without looking the table up. The caller gets a task object to wait on, built with
    // code 0.
    aTaskInfo = qmNew<TFakeTaskInfo>(Session(), 0);
    return 0;
}

uint32_t TFakeDatabase::TableBackup(const std::u16string&, const std::u16string&,
                                    TqmAbstractDatabase* aTarget, TqmAbstractTaskInfo*& aTaskInfo)
{
    // Records where the backup was headed and copies nothing. The null task with code 0 makes the
    // caller deal with work that has no task to follow.
    aTarget->GetPath(BackupTarget);
    aTaskInfo = nullptr;
    return 0;
}

uint32_t TFakeDatabase::TableRebuildIndex(const std::u16string& aTableName, const std::u16string&,
                                          const std::u16string&, int32_t, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    TFakeTable* table = Folder().Find(aTableName);
    if (!table) return qmdbTableDoesNotExist;
    // RebuildError goes into the task and not into the return value, so a test can have the call
    // succeed and the task carry the error.
    aTaskInfo = qmNew<TFakeTaskInfo>(Session(), table->RebuildError);
    return 0;
}

uint32_t TFakeDatabase::TableRestructure(const std::u16string&, const std::u16string&, TqmDataDictionary*,
                                         TqmBaseTableMapperDescriptor*, bool, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    return qmdbNotSupported;
}

uint32_t TFakeDatabase::TableAddField(const std::u16string&, const std::u16string&, TqmFieldDescriptor*)
{
    return qmdbNotSupported;
}

// There is no index data to build, as cursors sort by the descriptor whenever they need an order.
// Rows already present are not checked, so a unique index affects only later inserts.
uint32_t TFakeDatabase::TableAddIndex(const std::u16string& aTableName, const std::u16string&,
                                      TqmIndexDescriptor* aIndexDesc, bool aNewDefault)
{
    TFakeTable* table = Folder().Find(aTableName);
    if (!table) return qmdbTableDoesNotExist;
    TqmMainIndicesDescriptor& indices = *table->Dictionary->EnsureIndicesDescriptor();
    TqmIndexDescriptor* index = indices.AddIndex(aIndexDesc);
    if (aNewDefault) indices.SetDefaultIndex(index->Number());
    return 0;
}

uint32_t TFakeDatabase::TableDropIndex(const std::u16string& aTableName, const std::u16string&,
                                       const std::u16string& aIndexName, int32_t)
{
    TFakeTable* table = Folder().Find(aTableName);
    if (!table) return qmdbTableDoesNotExist;
    TqmMainIndicesDescriptor* indices = table->Dictionary->IndicesDescriptor();
    // A table without an indices descriptor and an unknown index name, shown by a negative number,
    // give the same code.
    if (!indices || indices->GetIndexFromName(aIndexName) < 0) return qmdbIndexDoesNotExist;
    indices->RemoveIndex(aIndexName);
    return 0;
}

uint32_t TFakeDatabase::TableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                                    const std::u16string&)
{
    auto it = Folder().Tables.find(Lower(aOldName));
    if (it == Folder().Tables.end()) return qmdbTableDoesNotExist;
    // Taken out before the erase, which would otherwise destroy the table. The table object itself
    // doesn't move, so open cursors stay valid across the rename. A table already stored under the
    // new name is replaced.
    std::unique_ptr<TFakeTable> table = std::move(it->second);
    Folder().Tables.erase(it);
    Folder().Tables[Lower(aNewName)] = std::move(table);
    return 0;
}

uint32_t TFakeDatabase::TableRecover(const std::u16string&, const std::u16string&,
                                     TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    return qmdbNotSupported;
}

uint32_t TFakeDatabase::TableVerifyChecksum(const std::u16string&, const std::u16string&, bool, bool,
                                            TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    return qmdbNotSupported;
}

uint32_t TFakeDatabase::TableDelete(const std::u16string& aTableName, const std::u16string&)
{
    return Folder().Tables.erase(Lower(aTableName)) ? 0 : qmdbTableDoesNotExist;
}

uint32_t TFakeDatabase::TableEmpty(const std::u16string& aTableName, const std::u16string&)
{
    TFakeTable* table = Folder().Find(aTableName);
    if (!table) return qmdbTableDoesNotExist;
    // Clears rows and BLOBs only. The locks, the AutoInc value and the id counters keep their
    // state.
    table->Rows.clear();
    table->Blobs.clear();
    return 0;
}

uint32_t TFakeDatabase::TableChangePassword(const std::u16string&, const std::u16string&,
                                            const std::u16string&)
{
    return 0;
}

// A missing table is an answer and not an error: the code is 0 either way, and aExists carries the
// result.
uint32_t TFakeDatabase::TableExists(const std::u16string& aTableName, const std::u16string&, bool& aExists,
                                    bool)
{
    aExists = Folder().Find(aTableName) != nullptr;
    return 0;
}

uint32_t TFakeDatabase::TableGetDictionary(const std::u16string& aTableName, const std::u16string&,
                                           TqmDataDictionary* aDictionary)
{
    TFakeTable* table = Folder().Find(aTableName);
    if (!table) return qmdbTableDoesNotExist;
    aDictionary->Assign(table->Dictionary.get());
    return 0;
}

// Appends to the list without clearing it, unlike AliasGetList. Names are in their stored lower
// case.
uint32_t TFakeDatabase::TableGetList(TStrings& aList)
{
    for (const auto& [name, table] : Folder().Tables)
        aList.Add(name);
    return 0;
}

uint32_t TFakeDatabase::TableAutoIncGet(const std::u16string& aTableName, const std::u16string&,
                                        uint32_t& aValue)
{
    TFakeTable* table = Folder().Find(aTableName);
    if (!table) return qmdbTableDoesNotExist;
    // Reads the value without advancing it.
    aValue = table->AutoInc;
    return 0;
}

uint32_t TFakeDatabase::GetChangedTables(TStrings&)
{
    return 0;
}

uint32_t TFakeDatabase::CursorOpen(TqmAbstractCursor*& aCursor, const std::u16string& aTableName,
                                   const std::u16string&, TqmOpenMode aOpenMode, TqmShareMode,
                                   uint32_t aTimeout, bool)
{
    aCursor = nullptr;
    TFakeTable* table = Folder().Find(aTableName);
    // The table is looked up before the read-only checks, so a missing table in a read-only folder
    // reports that it doesn't exist. The checks concern read-write opens alone, and the folder or
    // database refuses before the table's own flag does.
    if (!table) return qmdbTableDoesNotExist;
    if (aOpenMode == omReadWrite && (Folder().ReadOnly || fOpenMode == omReadOnly))
        return qmdbDatabaseReadOnly;
    if (aOpenMode == omReadWrite && table->ReadOnly) return qmdbTableReadOnly;
    aCursor = qmNew<TFakeCursor>(this, *table, aTableName, aOpenMode, aTimeout);
    return 0;
}

uint32_t TFakeDatabase::StatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout)
{
    // Counted on the engine, whose Statements object is also handed to the new statement. Tests
    // can thus inspect it after the statement has been freed.
    ++fSession->Engine().Statements.Allocs;
    aStatement = qmNew<TFakeStatement>(this, fSession->Engine().Statements, aTimeout);
    return 0;
}

// Runs a statement through its whole life in one call. aPhase is set before each step, so on
// failure it names the step that failed: an error from Exec leaves sedExec. Once a step fails, the
// later ones are skipped, and sedFree means they all succeeded.
uint32_t TFakeDatabase::StatementExecDirect(uint32_t aTimeout, TqmStatementType aStatementType,
                                            const std::u16string& aQueryText, TStream* aPrepareStream,
                                            TqmSqlParamList& aParams, TStream* aSetParamsStream,
                                            TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode,
                                            TStream* aExecStream, TStream* aGetParamsStream,
                                            TqmStatementExecDirectPhase& aPhase)
{
    aCursor = nullptr;
    aPhase = sedAlloc;
    TqmAbstractStatement* statement = nullptr;
    uint32_t code = StatementAlloc(statement, aTimeout);
    if (code != 0) return code;
    aPhase = sedPrepare;
    code = statement->Prepare(aStatementType, aQueryText, aPrepareStream);
    if (code == 0)
    {
        aPhase = sedSetParams;
        code = statement->SetParams(aParams, aSetParamsStream);
    }
    if (code == 0)
    {
        aPhase = sedExec;
        code = statement->Exec(aCursor, aOpenMode, aExecStream);
    }
    if (code == 0)
    {
        aPhase = sedGetParams;
        // Without a stream for output parameters the step is skipped and still counts as done.
        if (aGetParamsStream) code = statement->GetParams(aParams, aGetParamsStream);
    }
    if (code == 0) aPhase = sedFree;
    // Reached on success and failure alike once the statement exists, so it doesn't leak. A cursor
    // that Exec produced is left for the caller.
    qmFree(statement);
    return code;
}

uint32_t TFakeDatabase::GetFreespace(int64_t& aFreeSpace)
{
    // A fixed 1048576 bytes, whatever the tables hold.
    aFreeSpace = 1 << 20;
    return 0;
}

uint32_t TFakeDatabase::GetPath(std::u16string& aPath)
{
    aPath = fPath;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Cursor

TFakeCursor::TFakeCursor(TFakeDatabase* aDatabase, TFakeTable& aTable, const std::u16string& aName,
                         TqmOpenMode aOpenMode, uint32_t aTimeout)
    : TqmAbstractCursor(aDatabase, aTimeout), fTable(aTable), fName(aName), fOpenMode(aOpenMode)
{
    // A new cursor follows the default index. With no indices descriptor fIndex is left alone, and
    // Before falls back to ordering by id.
    if (TqmMainIndicesDescriptor* indices = fTable.Dictionary->IndicesDescriptor())
        fIndex = indices->DefaultIndex();
}

TFakeCursor::~TFakeCursor()
{
    // Locks store a pointer to the cursor holding them. Left behind, they would keep records
    // locked for good and point at a destroyed object.
    std::erase_if(fTable.Locks, [this](const auto& aLock) { return aLock.second.second == this; });
}

// Orders rows by the key fields of the current index, where the first difference decides. Ties
// fall to the id, so two rows with key 5 and ids 1 and 2 come in that order. Two different rows
// are therefore never equal, which gives each record a definite position. With no usable index, or
// a key of another kind, the id alone decides.
bool TFakeCursor::Before(const TFakeTable::TRow& aA, const TFakeTable::TRow& aB) const
{
    TqmMainIndicesDescriptor* indices = fTable.Dictionary->IndicesDescriptor();
    if (indices && fIndex >= 0 && fIndex < indices->IndexCount())
        if (auto* key =
                dynamic_cast<TqmCompKeyDescriptor*>(indices->IndexDescriptor(fIndex)->KeyDescriptor()))
            for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
            {
                TqmKeyFieldDescriptor& keyField = *key->ckdGetKeyField(k);
                const int32_t field = keyField.FieldNumber();
                int c = CompareValues(fTable.Fields().fsdGetFieldByIndexAsVariant(aA.Image.data(), field),
                                      fTable.Fields().fsdGetFieldByIndexAsVariant(aB.Image.data(), field));
                // Flipping the sign turns the order round for a descending field, which also puts
                // nulls last there.
                if (!keyField.Ascend()) c = -c;
                if (c != 0) return c < 0;
            }
    return aA.Id < aB.Id;
}

// Sorts afresh on each call, so inserts, deletes, key changes and index switches take effect at
// once. It costs a full sort per step, which is fine for small test tables.
std::vector<int64_t> TFakeCursor::Order() const
{
    std::vector<const TFakeTable::TRow*> rows;
    for (const TFakeTable::TRow& row : fTable.Rows)
        rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [this](auto* a, auto* b) { return Before(*a, *b); });
    std::vector<int64_t> ids;
    for (auto* row : rows)
        ids.push_back(row->Id);
    return ids;
}

void TFakeCursor::PlaceOn(const TFakeTable::TRow& aRow)
{
    fPlace = TPlace::On;
    fId = aRow.Id;
    // The image is kept besides the id so that Step can still find this position after the row has
    // been deleted or its key changed.
    fImage = aRow.Image;
}

// Locks belong to a cursor within a session. A free record is taken, and a lock this cursor
// already holds succeeds again. Another cursor of the same session gives
// cConflictingLockInSession, and another session gives cRecordLocked.
uint32_t TFakeCursor::TakeLock(int64_t aId)
{
    auto it = fTable.Locks.find(aId);
    if (it != fTable.Locks.end())
    {
        if (it->second.first != Database()->Session()) return cRecordLocked;
        if (it->second.second != this) return cConflictingLockInSession;
        return 0;
    }
    fTable.Locks[aId] = {Database()->Session(), this};
    return 0;
}

uint32_t TFakeCursor::SetToBegin()
{
    fPlace = TPlace::Begin;
    return 0;
}

uint32_t TFakeCursor::SetToEnd()
{
    fPlace = TPlace::End;
    return 0;
}

uint32_t TFakeCursor::RecNoGet(uint32_t& aRecNo, bool aFlipOrder)
{
    aRecNo = 0;
    // RecNos is the test's switch for a cursor that doesn't support record numbers.
    if (!RecNos) return No();
    if (fPlace != TPlace::On) return qmdbNoCurrentRecord;
    const std::vector<int64_t> order = Order();
    const auto at = std::find(order.begin(), order.end(), fId);
    if (at == order.end()) return qmdbNoCurrentRecord;
    const size_t index = size_t(at - order.begin());
    // Numbers start at 1. In a table of three, the first record is 1, or 3 with the order flipped.
    aRecNo = uint32_t(aFlipOrder ? order.size() - index : index + 1);
    return 0;
}

uint32_t TFakeCursor::RecNoSet(uint32_t aRecNo, bool aFlipOrder)
{
    if (!RecNos) return No();
    const std::vector<int64_t> order = Order();
    if (aRecNo == 0 || aRecNo > order.size())
    {
        // Flipping swaps the ends: number 0 goes to the beginning normally and to the end when
        // flipped, and a number past the last does the reverse. The code returned below depends
        // only on whether the number was 0.
        fPlace = (aRecNo == 0) != aFlipOrder ? TPlace::Begin : TPlace::End;
        return aRecNo == 0 ? 8705u : 8706u;
    }
    // With three records, number 1 is order[0], or order[2] when flipped. The id was just taken
    // from the rows, so Find can't return null.
    PlaceOn(*fTable.Find(order[aFlipOrder ? order.size() - aRecNo : aRecNo - 1]));
    return 0;
}

uint32_t TFakeCursor::SetToCursor(TqmAbstractCursor* aCursor)
{
    auto* other = dynamic_cast<TFakeCursor*>(aCursor);
    // A place makes sense only within one table object. The index isn't copied, so the two cursors
    // may go on in different orders.
    if (!other || &other->fTable != &fTable) return qmdbCannotSetCursor;
    fPlace = other->fPlace;
    fId = other->fId;
    fImage = other->fImage;
    return 0;
}

// The size follows the current index, so a bookmark taken before SwitchToIndex may no longer have
// the size the bookmark methods demand.
uint32_t TFakeCursor::BookmarkBytes() const
{
    TqmMainIndicesDescriptor* indices = fTable.Dictionary->IndicesDescriptor();
    return fTable.Dictionary->tdGetBookmarkSize(indices ? std::max(fIndex, 0) : -1);
}

int64_t TFakeCursor::BookmarkId(const uint8_t* aBookmark) const
{
    int64_t id;
    // Copied bytewise because the caller's buffer need not be aligned for a 64-bit value.
    std::memcpy(&id, aBookmark, 8);
    return id;
}

uint32_t TFakeCursor::GetBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    if (aSize != BookmarkBytes()) return qmdbBookmarksDoNotMatch;
    if (fPlace != TPlace::On) return qmdbNoCurrentRecord;
    // Only the first 8 bytes carry the id, so the size must be at least 8. Zeroing the rest makes
    // two bookmarks of one record identical byte for byte.
    std::memset(aBookmark, 0, aSize);
    std::memcpy(aBookmark, &fId, 8);
    return 0;
}

uint32_t TFakeCursor::SetToBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    if (aSize != BookmarkBytes()) return qmdbBookmarksDoNotMatch;
    const TFakeTable::TRow* row = fTable.Find(BookmarkId(aBookmark));
    // A deleted record is reported before anything moves, so the cursor keeps its old place.
    if (!row) return qmdbKeyDeleted;
    PlaceOn(*row);
    return 0;
}

uint32_t TFakeCursor::CompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2, uint32_t aSize,
                                       int32_t& aCompResult)
{
    aCompResult = 0;
    if (aSize != BookmarkBytes()) return qmdbBookmarksDoNotMatch;
    const TFakeTable::TRow* a = fTable.Find(BookmarkId(aBookmark1));
    const TFakeTable::TRow* b = fTable.Find(BookmarkId(aBookmark2));
    if (!a || !b) return qmdbKeyDeleted;
    // Compares positions in the current index order, not the raw bytes, and both records must
    // still exist. Ids break ties, so 0 means the same record.
    aCompResult = Before(*a, *b) ? -1 : Before(*b, *a) ? 1 : 0;
    return 0;
}

uint32_t TFakeCursor::BookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant)
{
    if (aSize != BookmarkBytes()) return qmdbBookmarksDoNotMatch;
    aVariant = Variant(static_cast<long long>(BookmarkId(aBookmark)));
    return 0;
}

uint32_t TFakeCursor::RecordGet(TqmLockType aLockType, PqmByteArray aData)
{
    // Calls collects the method names in order, so tests can check which requests reached the
    // engine and how often.
    Calls.push_back("RecordGet");
    if (fPlace != TPlace::On) return qmdbNoCurrentRecord;
    const TFakeTable::TRow* row = fTable.Find(fId);
    if (!row) return qmdbNoCurrentRecord;
    // The lock comes before the copy, so a refused lock leaves the caller's buffer untouched.
    if (aLockType == qmltWriteLock)
        if (uint32_t code = TakeLock(fId)) return code;
    fImage = row->Image;
    if (aData) std::memcpy(aData, row->Image.data(), row->Image.size());
    return 0;
}

// Moves one record forward or back for both single reads and batches. It works out where the
// cursor stands in the current order, picks the neighbour, and then locks and copies if asked.
uint32_t TFakeCursor::Step(bool aForward, TqmLockType aLockType, PqmByteArray aData)
{
    // FilterTimesOut fails each step for as long as it is set, while FilterTimeOuts fails a given
    // number of them. Neither moves the cursor, so a retry goes on from the same place.
    if (FilterTimesOut) return qmdbFilterTimedOut;
    if (FilterTimeOuts > 0)
    {
        --FilterTimeOuts;
        return qmdbFilterTimedOut;
    }
    // Fails a single read and clears itself. Filter timeouts are checked first, so this code waits
    // until they are used up.
    if (FailNextRead)
    {
        const uint32_t code = FailNextRead;
        FailNextRead = 0;
        return code;
    }
    const std::vector<int64_t> order = Order();
    // The position between records: the first record after the cursor's place.
    size_t next = 0;
    bool onRecord = false;
    switch (fPlace)
    {
    case TPlace::Begin:
        next = 0;
        break;
    case TPlace::End:
        next = order.size();
        break;
    case TPlace::On:
    {
        // Rebuilds the record as last seen, so the position survives its deletion. With keys 10,
        // 20, 30 and the cursor on 20, next is 1 and onRecord is true. Once 20 is deleted, next is
        // still 1 but now means 30, and onRecord is false.
        const TFakeTable::TRow here{fId, fImage};
        while (next < order.size() && Before(*fTable.Find(order[next]), here))
            ++next;
        onRecord = next < order.size() && order[next] == fId;
        break;
    }
    }
    if (aForward)
    {
        // Skips the current record only if it is still there. In the example above, both cases
        // read 30: index 2 of three rows, or index 1 of two.
        const size_t target = onRecord ? next + 1 : next;
        if (target >= order.size())
        {
            // The cursor rests past the last record, so a following backward step returns the last
            // one again.
            fPlace = TPlace::End;
            return qmdbEof;
        }
        next = target;
    }
    else
    {
        if (next == 0)
        {
            fPlace = TPlace::Begin;
            return qmdbBof;
        }
        // Index next - 1 is right whether or not the current record still exists, since next
        // counts the records that sort before it.
        next = next - 1;
    }
    const TFakeTable::TRow& row = *fTable.Find(order[next]);
    // The cursor moves before the lock is tried. If the lock is refused, the place is already on
    // the new record but no data has been copied.
    PlaceOn(row);
    if (aLockType == qmltWriteLock)
        if (uint32_t code = TakeLock(row.Id)) return code;
    if (aData) std::memcpy(aData, row.Image.data(), row.Image.size());
    return 0;
}

uint32_t TFakeCursor::RecordGetNext(TqmLockType aLockType, PqmByteArray aData)
{
    Calls.push_back("RecordGetNext");
    return Step(true, aLockType, aData);
}

uint32_t TFakeCursor::RecordGetPrior(TqmLockType aLockType, PqmByteArray aData)
{
    Calls.push_back("RecordGetPrior");
    return Step(false, aLockType, aData);
}

uint32_t TFakeCursor::RecordInsert(TqmLockType aLockType, PqmByteArray aData)
{
    Calls.push_back("RecordInsert");
    if (fOpenMode == omReadOnly) return qmdbTableReadOnly;
    // Copies one record's length from the caller, so aData must hold at least that much. The id
    // stays 0 until the key check has passed.
    TFakeTable::TRow row{0, std::vector<uint8_t>(aData, aData + fTable.Fields().RecordLength())};
    // Unique indexes refuse a second record with the same key.
    if (TqmMainIndicesDescriptor* indices = fTable.Dictionary->IndicesDescriptor())
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
        {
            TqmIndexDescriptor& index = *indices->IndexDescriptor(i);
            auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index.KeyDescriptor());
            // Only indexes that allow no duplicates and have a field-based key are checked.
            if (index.Dups() != idNone || !key) continue;
            for (const TFakeTable::TRow& other : fTable.Rows)
            {
                // Stays true only if each key field matches, so a two-field key may repeat in one
                // field.
                bool same = true;
                for (int32_t k = 0; k < key->KeyFieldCount() && same; ++k)
                {
                    const int32_t field = key->ckdGetKeyField(k)->FieldNumber();
                    same = CompareValues(
                               fTable.Fields().fsdGetFieldByIndexAsVariant(other.Image.data(), field),
                               fTable.Fields().fsdGetFieldByIndexAsVariant(row.Image.data(), field)) == 0;
                }
                if (same) return cKeyViolation;
            }
        }
    // Assigned after the check, so a refused insert uses no id. Rising ids keep records with equal
    // keys in the order they were inserted.
    row.Id = fTable.NextId++;
    fTable.Rows.push_back(row);
    PlaceOn(fTable.Rows.back());
    // The result isn't checked because nobody can yet hold a lock on an id that was just given
    // out.
    if (aLockType == qmltWriteLock) TakeLock(row.Id);
    return 0;
}

uint32_t TFakeCursor::RecordModify(PqmByteArray aData, bool aReleaseLock)
{
    // The recorded name tells a post that releases the lock from one that keeps it.
    Calls.push_back(aReleaseLock ? "RecordModify" : "RecordModify keep");
    if (fPlace != TPlace::On) return qmdbNoCurrentRecord;
    TFakeTable::TRow* row = fTable.Find(fId);
    if (!row) return qmdbKeyDeleted;
    // Takes the lock even when the caller never asked for one, so a record held by another cursor
    // can't be changed.
    if (uint32_t code = TakeLock(fId)) return code;
    row->Image.assign(aData, aData + fTable.Fields().RecordLength());
    // Moves the cursor's place along with the record. With the old image, Step would go on from
    // where the record used to sort.
    fImage = row->Image;
    if (aReleaseLock) fTable.Locks.erase(fId);
    return 0;
}

uint32_t TFakeCursor::RecordDelete(PqmByteArray)
{
    Calls.push_back("RecordDelete");
    if (fPlace != TPlace::On) return qmdbNoCurrentRecord;
    if (!fTable.Find(fId)) return qmdbKeyDeleted;
    if (uint32_t code = TakeLock(fId)) return code;
    // The place stays on the deleted id with its old image, and Step uses that to go on from the
    // gap. The row's BLOBs are not removed with it.
    std::erase_if(fTable.Rows, [this](const TFakeTable::TRow& aRow) { return aRow.Id == fId; });
    fTable.Locks.erase(fId);
    return 0;
}

uint32_t TFakeCursor::RecordIsLocked(TqmLockType, TqmLockPresent& aLockPresent)
{
    aLockPresent = lpNotAtAll;
    if (fPlace != TPlace::On) return qmdbNoCurrentRecord;
    auto it = fTable.Locks.find(fId);
    if (it != fTable.Locks.end())
        aLockPresent = it->second.first == Database()->Session() ? lpYesByUs : lpYesByAnother;
    return 0;
}

uint32_t TFakeCursor::RecordLockRelease(bool aAllLocks)
{
    Calls.push_back("RecordLockRelease");
    // Removes only this cursor's locks, either all of them or the one on the current record. Locks
    // of other cursors stay even within the same session.
    if (aAllLocks)
        std::erase_if(fTable.Locks, [this](const auto& aLock) { return aLock.second.second == this; });
    else if (auto it = fTable.Locks.find(fId); it != fTable.Locks.end() && it->second.second == this)
        fTable.Locks.erase(it);
    return 0;
}

uint32_t TFakeCursor::AutoIncGet(uint32_t& aValue)
{
    aValue = fTable.AutoInc;
    return 0;
}

uint32_t TFakeCursor::AutoIncSet(uint32_t aValue)
{
    fTable.AutoInc = aValue;
    return 0;
}

uint32_t TFakeCursor::SwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID, bool aPosnOnRec)
{
    Calls.push_back("SwitchToIndex " + std::string(aIndexName.begin(), aIndexName.end()));
    TqmMainIndicesDescriptor* indices = fTable.Dictionary->IndicesDescriptor();
    // A name, if given, wins over the number, provided the table has an indices descriptor.
    const int32_t index = !aIndexName.empty() && indices ? indices->GetIndexFromName(aIndexName) : aIndexID;
    if (!indices || index < 0 || index >= indices->IndexCount()) return qmdbIndexDoesNotExist;
    fIndex = index;
    // With aPosnOnRec the cursor stays on its record, and the next Step finds that record's
    // position in the new order.
    if (!aPosnOnRec) fPlace = TPlace::Begin;
    return 0;
}

uint32_t TFakeCursor::GetIndexID(int32_t& aIndexID)
{
    aIndexID = fIndex;
    return 0;
}

// Returns the 64-bit number kept in a BLOB field, or 0 for null, so 0 can't serve as a real BLOB
// number. In the rows it is a key into Blobs, while in a batch stream the same field holds an
// offset into the stream.
int64_t TFakeCursor::BlobField(const uint8_t* aRecord, int32_t aField) const
{
    bool isNull = true;
    int64_t value = 0;
    fTable.Fields().GetRecordField(aField, aRecord, isNull, &value);
    return isNull ? 0 : value;
}

// Fills the stream with an 8-byte header of status and count, then one entry per record: a 4-byte
// length, the record, an optional bookmark, and each BLOB as a 4-byte length and its bytes. Within
// an entry a BLOB field holds the BLOB's offset from the start of the stream.
uint32_t TFakeCursor::RecordGetBatch(int32_t aCutoffSize, TqmRecordGetBatchExOptions aOptions,
                                     TqmMemoryStream* aStream, int32_t aMaxRecords, bool aForward)
{
    Calls.push_back("RecordGetBatch");
    TqmFieldsDescriptor& fields = fTable.Fields();
    const uint32_t recordLength = uint32_t(fields.RecordLength());
    const uint32_t bookmark = (aOptions & gboBookmarks) ? BookmarkBytes() : 0;
    aStream->SetSize(0);
    // A placeholder for the header, which is written once the status and count are known.
    const uint32_t header[2] = {0, 0};
    aStream->Write(header, 8);
    uint32_t status = 0, count = 0;
    // The size is tested before each entry, so the last one may run past the cutoff. An
    // aMaxRecords below 1 sets no limit.
    while (status == 0 && aStream->Size() < aCutoffSize && (aMaxRecords < 1 || int32_t(count) < aMaxRecords))
    {
        const int64_t at = aStream->Size();
        aStream->SetSize(at + 4 + recordLength + bookmark);
        // Fetched again after the resize, which may have moved the buffer.
        auto* memory = static_cast<uint8_t*>(aStream->Memory());
        status = Step(aForward, qmltNoLock, memory + at + 4);
        if (status == 0 && bookmark) status = GetBookmark(memory + at + 4 + recordLength, bookmark);
        if (status != 0)
        {
            // Cuts off the space reserved for a record that could not be read, so the stream ends
            // after the last complete entry.
            aStream->SetSize(at);
            break;
        }
        for (int32_t f = 0; f < fields.FieldCount() && (aOptions & gboBlobs); ++f)
        {
            if (!qmBlobFieldTypes.Contains(fields.FieldDescriptor(f)->FieldType())) continue;
            const int64_t number = BlobField(static_cast<uint8_t*>(aStream->Memory()) + at + 4, f);
            if (number == 0) continue;
            const std::vector<uint8_t>& blob = fTable.Blobs[number];
            const int64_t offset = aStream->Size();
            const uint32_t length = uint32_t(blob.size());
            aStream->SetPosition(offset);
            aStream->Write(&length, 4);
            if (length) aStream->Write(blob.data(), length);
            // Swaps the BLOB number for its offset in the copy only; the table's row keeps its
            // number. The memory is fetched anew since the writes may have moved it.
            fields.SetRecordField(f, static_cast<uint8_t*>(aStream->Memory()) + at + 4, &offset);
        }
        // Leaves out the length field itself. With an entry at 8, a 20-byte record and a 5-byte
        // BLOB, the BLOB starts at 32, the stream ends at 41, and the entry length is 29.
        const uint32_t entry = uint32_t(aStream->Size() - at - 4);
        std::memcpy(static_cast<uint8_t*>(aStream->Memory()) + at, &entry, 4);
        ++count;
    }
    const uint32_t done[2] = {status, count};
    std::memcpy(aStream->Memory(), done, 8);
    aStream->SetPosition(aStream->Size());
    // Lets a test alter the finished stream to see how the client handles bad data.
    if (MangleBatch) MangleBatch(*aStream);
    // The end of the table or a failed read is reported in the header, and the call itself returns
    // 0. Only a filter timeout before the first record becomes the return code.
    return status == qmdbFilterTimedOut && count == 0 ? status : 0;
}

// Reads entries in the layout RecordGetBatch writes, without bookmarks. The whole stream is
// checked before the first insert, so a malformed one changes nothing in the table.
uint32_t TFakeCursor::RecordInsertBatch(TqmCustomMemoryStream* aStream)
{
    Calls.push_back("RecordInsertBatch");
    TqmFieldsDescriptor& fields = fTable.Fields();
    const int64_t recordLength = fields.RecordLength();
    auto* memory = static_cast<uint8_t*>(aStream->Memory());
    const int64_t size = aStream->Size();
    uint32_t count;
    std::memcpy(&count, memory + 4, 4);
    // Every entry and BLOB the stream names lies inside it: the client's stream is checked.
    std::vector<std::pair<uint8_t*, std::vector<std::pair<int32_t, int64_t>>>> entries;
    int64_t at = 8;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t length;
        if (at + 4 > size) return 15498;
        std::memcpy(&length, memory + at, 4);
        const int64_t end = at + 4 + length;
        // An entry must hold at least a full record and end within the stream. BLOB data may make
        // it longer than the record.
        if (length < recordLength || end > size) return 15498;
        uint8_t* record = memory + at + 4;
        std::vector<std::pair<int32_t, int64_t>> blobs;
        for (int32_t f = 0; f < fields.FieldCount(); ++f)
        {
            if (!qmBlobFieldTypes.Contains(fields.FieldDescriptor(f)->FieldType())) continue;
            const int64_t blobAt = BlobField(record, f);
            if (blobAt == 0) continue;
            uint32_t blobLength = 0;
            // A BLOB must lie behind the record and inside its own entry. For an entry at 8 with a
            // 20-byte record and length 29, offsets 32 to 37 pass, and a BLOB at 32 may have up to
            // 5 bytes.
            if (blobAt < at + 4 + recordLength || blobAt + 4 > end) return 15498;
            std::memcpy(&blobLength, memory + blobAt, 4);
            if (blobAt + 4 + blobLength > end) return 15498;
            blobs.emplace_back(f, blobAt);
        }
        entries.emplace_back(record, std::move(blobs));
        at = end;
    }
    // Fails once, after the stream has been found well formed and before any row is added.
    if (FailNextBatchInsert)
    {
        const uint32_t code = FailNextBatchInsert;
        FailNextBatchInsert = 0;
        for (auto& [record, blobs] : entries)
            for (auto& [field, blobAt] : blobs)
            {
                // Overwrites the offsets in the caller's stream, as the normal path below also
                // does. A client that sends the batch again must therefore restore them first.
                const int64_t scribble = 0x7777;
                fields.SetRecordField(field, record, &scribble);
            }
        return code;
    }
    for (auto& [record, blobs] : entries)
    {
        for (auto& [field, blobAt] : blobs)
        {
            uint32_t blobLength;
            std::memcpy(&blobLength, memory + blobAt, 4);
            // Each BLOB gets a new number and its own copy of the bytes. The number then replaces
            // the offset in the stream's record, so the row inserted next refers to the stored
            // BLOB.
            const int64_t number = fTable.NextBlob++;
            fTable.Blobs[number].assign(memory + blobAt + 4, memory + blobAt + 4 + blobLength);
            fields.SetRecordField(field, record, &number);
        }
        // Stops at the first refused record. Records inserted before it stay, and each one also
        // adds a "RecordInsert" entry to Calls.
        if (uint32_t code = RecordInsert(qmltNoLock, record)) return code;
    }
    return 0;
}

uint32_t TFakeCursor::DeleteRecords()
{
    // Removes the rows for all cursors on this table but resets only this cursor's place. BLOBs
    // and locks are left.
    fTable.Rows.clear();
    fPlace = TPlace::Begin;
    return 0;
}

uint32_t TFakeCursor::BlobCreate(int32_t, int64_t& aBlobNr)
{
    Calls.push_back("BlobCreate");
    aBlobNr = fTable.NextBlob++;
    // The lookup alone creates an empty BLOB, which BlobWrite needs to find before it can write.
    // NextBlob must start above 0, because BlobField uses 0 for no BLOB.
    fTable.Blobs[aBlobNr];
    return 0;
}

uint32_t TFakeCursor::BlobDelete(int32_t, int64_t aBlobNr)
{
    return fTable.Blobs.erase(aBlobNr) ? 0 : cNoSuchBlob;
}

uint32_t TFakeCursor::BlobRead(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                               bool)
{
    Calls.push_back("BlobRead " + std::to_string(aLen));
    auto it = fTable.Blobs.find(aBlobNr);
    if (it == fTable.Blobs.end()) return cNoSuchBlob;
    // An offset equal to the length is allowed and reads nothing; only one beyond it is an error.
    if (aOffset > it->second.size()) return qmdbInvalidBlobOffset;
    // Reads are cut at the end of the BLOB: 5 bytes asked at offset 8 of a 10-byte BLOB give 2.
    const size_t n = std::min<size_t>(aLen, it->second.size() - aOffset);
    if (n) aStream.WriteBuffer(it->second.data() + aOffset, int64_t(n));
    return 0;
}

uint32_t TFakeCursor::BlobWrite(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob)
{
    Calls.push_back("BlobWrite " + std::to_string(aLen));
    auto it = fTable.Blobs.find(aBlobNr);
    if (it == fTable.Blobs.end()) return cNoSuchBlob;
    // Grows the BLOB when the write passes its end and fills any gap with zeros: 3 bytes at offset
    // 6 of a 4-byte BLOB make it 9 long, with bytes 4 and 5 zero. It never shrinks here.
    if (it->second.size() < size_t(aOffset) + aLen) it->second.resize(size_t(aOffset) + aLen);
    std::memcpy(it->second.data() + aOffset, aBlob, aLen);
    return 0;
}

uint32_t TFakeCursor::BlobTruncate(int32_t, int64_t aBlobNr, uint32_t aBlobLength)
{
    auto it = fTable.Blobs.find(aBlobNr);
    if (it == fTable.Blobs.end()) return cNoSuchBlob;
    // Can only shorten, so a length beyond the current one is refused.
    if (aBlobLength > it->second.size()) return qmdbInvalidBlobOffset;
    it->second.resize(aBlobLength);
    return 0;
}

uint32_t TFakeCursor::BlobGetLength(int32_t, int64_t aBlobNr, uint32_t& aLength, bool)
{
    auto it = fTable.Blobs.find(aBlobNr);
    if (it == fTable.Blobs.end()) return cNoSuchBlob;
    aLength = uint32_t(it->second.size());
    return 0;
}

uint32_t TFakeCursor::TableIsLocked(TqmLockType, TqmLockPresent& aLockPresent)
{
    aLockPresent = lpNotAtAll;
    return 0;
}

uint32_t TFakeCursor::Duplicate(TqmOpenMode, TqmAbstractCursor*& aNewCursor)
{
    aNewCursor = nullptr;
    return No();
}

uint32_t TFakeCursor::GetRecordCount(uint32_t& aRecCount, bool)
{
    // Counts the table's rows whatever the cursor's place. GetRecordCountEx comes here too,
    // whichever option it is given.
    aRecCount = uint32_t(fTable.Rows.size());
    return 0;
}

uint32_t TFakeCursor::GetRecordCountAsync(TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    return No();
}

uint32_t TFakeCursor::GetRecordCountEx(TqmRecordCountOption, uint32_t& aRecCount, bool aEstimate)
{
    return GetRecordCount(aRecCount, aEstimate);
}

uint32_t TFakeCursor::GetRecordCountExAsync(TqmRecordCountOption, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    return No();
}

// ---------------------------------------------------------------------------------------------------

void FakeEngineTest::SetUp()
{
    // The last converted exception outlives a single test, so it is cleared before each one.
    EqmBaseException::SetLastConvertedException(0, u"");
    fEngine.reset(qmNew<TFakeServerEngine>(nullptr));
    fEngine->Open();
    // Must come before the database is opened, because DatabaseOpen refuses a folder the engine
    // doesn't have. The alias path set below has no trailing slash; DatabaseOpen adds it.
    fEngine->Folder(u"/data/");
    fSession.reset(qmNew<TqmSession>(nullptr));
    fSession->SetName(u"sesMain");
    fSession->SetServerEngine(fEngine.get());
    fDatabase.reset(qmNew<TqmDatabase>(nullptr));
    fDatabase->SetName(u"dbMain");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(u"/data");
}

void FakeEngineTest::TearDown()
{
    // Reset from the inside out: the database was given the session, and the session the engine,
    // so each goes before the object it points to.
    fDatabase.reset();
    fSession.reset();
    fEngine.reset();
}

// Runs the step and returns the message of an Exception, or a fixed marker text if nothing was
// thrown. Other exception types pass through to the test.
std::u16string ErrorOf(const std::function<void()>& aStep)
{
    try
    {
        aStep();
    }
    catch (const Exception& e)
    {
        return e.Message();
    }
    return u"<none>";
}

// Returns the error code of an EqmDatabaseError, or 0 if the step succeeds. Other exceptions are
// not caught and so fail the test instead of looking like success.
uint32_t CodeOf(const std::function<void()>& aStep)
{
    try
    {
        aStep();
    }
    catch (const EqmDatabaseError& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

} // namespace qm::test
