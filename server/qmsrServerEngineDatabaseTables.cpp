// The server database's tables: name resolution, cursors, the read-only table operations, and
// building, deleting and emptying tables.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/AsciiText.h"
#include "platform/Format.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineCursorSources.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmseStreamEngineBase.h"

#include <memory>
#include <mutex>
#include <optional>

namespace qm
{

namespace
{

constexpr uint32_t cTableOpenErrorCode = 10031;
constexpr uint32_t cTableExistsErrorCode = 13060;
constexpr uint32_t cInvalidTableNameErrorCode = 10039;
constexpr uint32_t cTableNotFoundErrorCode = 10024;
constexpr uint32_t cTransactionInProgressErrorCode = 10256;

std::u16string RootOf(const std::u16string& aName, std::u16string& aRest)
{
    const size_t colon = aName.find(u':');
    aRest = colon == std::u16string::npos ? std::u16string() : aName.substr(colon + 1);
    return aName.substr(0, colon);
}

} // namespace

bool TqmServerDatabase::sdFreePrivate(int aIndex)
{
    auto* table = static_cast<TqmServerRootTable*>(sdTables.Objects(aIndex));
    table->sbtLockIsInactive.fetch_add(1);
    const bool inactive = table->srtIsInactive(true, true, 1);
    table->sbtLockIsInactive.fetch_sub(1);
    if (!inactive) return false;
    sdTables.Delete(aIndex);
    qmFree(table);
    return true;
}

void TqmServerDatabase::sdStructureChanged(const std::u16string& aTableName)
{
    if (!aTableName.empty() && aTableName[0] == u' ') return;
    ++sdStructureGeneration;
    sdFolderStructureGeneration = sdFolder->StructureGeneration();
}

// ---------------------------------------------------------------------------------------------------
// Name resolution and cursors

uint32_t TqmServerDatabase::sdGetTable(TqmServerBaseTable*& aTable, const std::u16string& aTableName,
                                       const std::u16string& aPassword, bool aForServer, bool& aIsReadOnly,
                                       bool aInternal)
{
    aIsReadOnly = false;
    aTable = nullptr;
    const TqmUnicodeStrings passwords = sdBuildPasswords(aTableName, aPassword);
    std::u16string rest;
    const std::u16string rootName = RootOf(aTableName, rest);
    TqmFolderTablesLock hold(sdFolder);
    TqmServerRootTable* root = nullptr;
    uint32_t result = 0;
    int index;
    if (sdTables.Find(rootName, index))
        root = static_cast<TqmServerRootTable*>(sdTables.Objects(index));
    else
        root = sdFolder->sfFindTable(rootName);
    if (root)
    {
        result = root->srtCheckPasswords(passwords);
        if (result == qmTableReadOnlyErrorCode)
        {
            result = 0;
            aIsReadOnly = true;
        }
        if (result != 0) return result;
    }
    else
    {
        if (!sdFolder->InMemOnly()) try
            {
                TqmFileSteps::FinishLeft(sdFolder->Path());
            }
            catch (...)
            {
                return asoConvertException();
            }
        if (sdFolder->InMemOnly() || sdFolder->sfTableExists(rootName) != 0)
            return qmTableNotFound(u" Root table \"" + rootName + u"\" not found");
        auto open = [&](TqmOpenMode aMode, TqmShareMode aShare)
        {
            root = qmNew<TqmServerRootTable>(sdFolder, rootName, aMode, aShare, tsPersistent);
            const uint32_t opened = root->srtOpen(nullptr, passwords, aIsReadOnly, 0, aForServer);
            if (opened != 0) qmFreeAndNil(root);
            return opened;
        };
        try
        {
            if (sdFolder->ReadOnly())
                result = open(omReadOnly, smShareRead);
            else
            {
                result = open(omReadWrite, smExclusive);
                if (result == cTableNotFoundErrorCode) result = open(omReadOnly, smShareRead);
            }
        }
        catch (...)
        {
            qmFreeAndNil(root);
            result = asoConvertException();
        }
        if (result == cTableNotFoundErrorCode)
        {
            uint32_t code;
            std::u16string message;
            EqmBaseException::GetLastConvertedException(code, message);
            return qmTableNotFound(u" Root table \"" + rootName + u"\" not found");
        }
        if (result != 0) return result;
        if (!aInternal && Engine()->HasOption(seoVerifyTableNames))
        {
            TqmMemoryStream stream;
            if (root->StreamEngine()->ReadNamedStream(nullptr, u"$TableName", stream) == 0)
            {
                stream.SetPosition(0);
                TqmReader reader(stream);
                const std::u16string stored = reader.ReadString();
                if (!ascii::SameText(stored, rootName))
                {
                    qmFree(root);
                    return EqmBaseException::qmSetMessage(
                        cInvalidTableNameErrorCode,
                        Format(u"Table file name (\"%s\") does not match actual table name (\"%s\")",
                               {rootName, stored}));
                }
            }
        }
    }
    return root->GetChild(rest, aTable);
}

uint32_t TqmServerDatabase::CursorOpen(TqmAbstractCursor*& aCursor, const std::u16string& aTableName,
                                       const std::u16string& aPassword, TqmOpenMode aOpenMode,
                                       TqmShareMode aShareMode, uint32_t aTimeout, bool aAllowSystem)
{
    aCursor = nullptr;
    if (uint32_t invalid = qmCheckTablePath(aTableName, true, aAllowSystem)) return invalid;
    return Frame(
        [&]
        {
            return sdCursorOpen(aCursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout,
                                false);
        });
}

uint32_t TqmServerDatabase::sdCursorOpen(TqmAbstractCursor*& aCursor, const std::u16string& aTableName,
                                         const std::u16string& aPassword, bool aForServer,
                                         TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aIgnoreExcl,
                                         uint32_t aTimeout, bool aInternal)
{
    aCursor = nullptr;
    TqmOpenMode mode = aOpenMode == omWriteOnly ? omReadWrite : aOpenMode;
    if (sdOpenMode == omReadOnly && mode != omReadOnly) return qmDatabaseReadOnlyErrorCode;
    TqmServerTableCursor* cursor = nullptr;
    uint32_t result;
    try
    {
        TqmFolderTablesLock hold(sdFolder);
        TqmServerBaseTable* table = nullptr;
        bool readOnly = false;
        result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, aInternal);
        if (readOnly) mode = omReadOnly;
        if (result != 0 && sdCursorSourceHead)
        {
            TqmAbstractCursor* supplied = nullptr;
            TqmServerDatabaseCursorSourceContainer::CursorOpen(this, supplied, aTableName, result);
            if (supplied)
            {
                aCursor = supplied;
                return 0;
            }
        }
        if (result == 0)
        {
            TqmServerRootTable* root = table->Root();
            auto conflict = [&]() -> bool
            {
                std::lock_guard cursors(table->CursorsPadlock());
                TqmServerTableCursor* head = table->sbtCursorsHead;
                if (!head) return false;
                if (head->ShareMode() == smExclusive) return true;
                if (aShareMode == smExclusive) return true;
                for (TqmServerTableCursor* c = head; c; c = c->stcTableNext)
                {
                    if (aShareMode == smShared && mode != omReadOnly)
                    {
                        if (c->ShareMode() == smShareRead) return true;
                        if (c->ShareMode() == smShared && c->sacGetOpenMode() != omReadOnly) return false;
                    }
                    if (aShareMode == smShareRead && (c->sacGetOpenMode() != omReadOnly ||
                                                      (c->ShareMode() == smShareRead && mode != omReadOnly)))
                        return true;
                }
                return false;
            };
            if (!aIgnoreExcl)
            {
                if (aShareMode == smExclusive)
                {
                    // Cursors the SQL engine keeps in its cache give way.
                    for (;;)
                    {
                        TqmServerTableCursor* head;
                        {
                            // Read while listed: another session may free its own cursor at any time.
                            std::lock_guard cursors(table->CursorsPadlock());
                            head = table->sbtCursorsHead;
                            if (!head || !head->stcSQLCache) break;
                        }
                        qmFree(head);
                    }
                }
                if (conflict())
                {
                    root->sbtLockIsInactive.fetch_add(1);
                    root->srtIsInactive(true, true, 1);
                    root->sbtLockIsInactive.fetch_sub(1);
                    if (conflict()) result = qmCannotOpenExclusiveErrorCode;
                }
            }
            if (result == 0 && root->OpenMode() == omReadOnly && mode != omReadOnly)
                result = qmTableReadOnlyErrorCode;
            if (result == 0)
                cursor = qmNew<TqmServerTableCursor>(this, table, aTimeout, mode, aShareMode,
                                                     ServerSession()->ClientVersion() >= 20000);
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    if (result != 0)
    {
        qmFree(cursor);
        return result;
    }
    aCursor = cursor;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Read-only table operations

uint32_t TqmServerDatabase::sdTableExists(const std::u16string& aTableName, const std::u16string& aPassword,
                                          bool aForServer)
{
    TqmFolderTablesLock hold(sdFolder);
    std::u16string rest;
    const std::u16string root = RootOf(aTableName, rest);
    int index;
    const bool exists = sdTables.Find(root, index) || sdFolder->sfTableExists(root) == 0;
    if (!exists) return qmObjectNotFoundErrorCode;
    if (rest.empty()) return 0;
    TqmServerBaseTable* table;
    bool readOnly;
    const uint32_t result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, false);
    return result == cTableNotFoundErrorCode ? qmObjectNotFoundErrorCode : result;
}

uint32_t TqmServerDatabase::TableExists(const std::u16string& aTableName, const std::u16string& aPassword,
                                        bool& aExists, bool aAllowSystem)
{
    aExists = false;
    if (aTableName.empty()) return 0;
    if (uint32_t invalid = qmCheckTablePath(aTableName, true, aAllowSystem)) return invalid;
    return Frame(
        [&]() -> uint32_t
        {
            if (uint32_t refused = NotifyExtenders(eaTableExists, true, {TqmEngineArg(aTableName)}))
                return refused;
            const uint32_t result = sdTableExists(aTableName, aPassword, false);
            if (result == qmObjectNotFoundErrorCode) return 0;
            if (result != 0) return result;
            aExists = true;
            NotifyExtenders(eaTableExists, false, {TqmEngineArg(aTableName)});
            return 0;
        });
}

uint32_t TqmServerDatabase::TableGetDictionary(const std::u16string& aTableName,
                                               const std::u16string& aPassword,
                                               TqmDataDictionary* aDictionary)
{
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    return Frame(
        [&]() -> uint32_t
        {
            const TqmEngineArg args[] = {aTableName, static_cast<TqmObject*>(aDictionary)};
            if (uint32_t refused = NotifyExtenders(eaTableGetDictionary, true, args)) return refused;
            const TqmUnicodeStrings passwords = sdBuildPasswords(aTableName, aPassword);
            uint32_t result;
            {
                TqmFolderTablesLock hold(sdFolder);
                int index;
                if (sdTables.Find(aTableName, index))
                {
                    auto* table = static_cast<TqmServerRootTable*>(sdTables.Objects(index));
                    result = table->srtCheckPasswords(passwords);
                    if (result == qmTableReadOnlyErrorCode) result = 0;
                    if (result == 0) aDictionary->Assign(table->Dictionary());
                }
                else
                    result = sdFolder->sfTableGetDictionary(aTableName, passwords, aDictionary, nullptr,
                                                            nullptr, false);
            }
            if (result == 0) NotifyExtenders(eaTableGetDictionary, false, args);
            return result;
        });
}

uint32_t TqmServerDatabase::sdTableGetList(TStrings& aList, bool aAllowSystem)
{
    aList.BeginUpdate();
    try
    {
        aList.Clear();
        TqmTableNameList names(dupIgnore);
        if (uint32_t result = sdFolder->sfTableGetList(names))
        {
            aList.EndUpdate();
            return result;
        }
        {
            TqmFolderTablesLock hold(sdFolder);
            for (int i = 0; i < sdTables.Count(); ++i)
                names.Add(sdTables.Strings(i));
        }
        for (int i = 0; i < names.Count(); ++i)
            if (qmCheckTableName(names.Strings(i), true, aAllowSystem) == 0) aList.Add(names.Strings(i));
    }
    catch (...)
    {
        aList.EndUpdate();
        return asoConvertException();
    }
    aList.EndUpdate();
    return 0;
}

uint32_t TqmServerDatabase::TableGetList(TStrings& aList)
{
    return Frame(
        [&]() -> uint32_t
        {
            if (uint32_t refused = NotifyExtenders(eaTableGetList, true)) return refused;
            const uint32_t result = sdTableGetList(aList, ExplicitAllowSystem());
            if (result == 0) NotifyExtenders(eaTableGetList, false);
            return result;
        });
}

uint32_t TqmServerDatabase::TableAutoIncGet(const std::u16string& aTableName, const std::u16string& aPassword,
                                            uint32_t& aValue)
{
    aValue = 0;
    if (uint32_t invalid = qmCheckTablePath(aTableName, true, true)) return invalid;
    return Frame(
        [&]() -> uint32_t
        {
            TqmAbstractCursor* cursor = nullptr;
            if (uint32_t result = sdCursorOpen(cursor, aTableName, aPassword, false, omReadOnly, smShared,
                                               false, Timeout(), false))
                return result;
            uint32_t result = 0;
            try
            {
                aValue = static_cast<TqmServerTableCursor*>(cursor)->sbcAutoIncGet();
            }
            catch (...)
            {
                result = asoConvertException();
            }
            qmFree(cursor);
            return result;
        });
}

uint32_t TqmServerDatabase::GetChangedTables(TStrings& aTables)
{
    return Frame(
        [&]() -> uint32_t
        {
            if (uint32_t refused = NotifyExtenders(eaGetChangedTables, true)) return refused;
            auto* context = static_cast<TqmServerTransContext*>(TransContext());
            TqmServerTransaction* trans = context ? context->Transaction() : nullptr;
            const TqmLSN checkPoint = trans ? trans->LSN() - 1 : Engine()->BufferManager()->CurrentLSN();
            aTables.BeginUpdate();
            try
            {
                std::lock_guard hold(CursorsPadlock());
                TStringList seen(dupIgnore, true, false);
                for (TqmAbstractCursor* c = CursorsHead(); c; c = c->acDatabaseNext)
                {
                    auto* cursor = dynamic_cast<TqmServerTableCursor*>(c);
                    if (!cursor || !cursor->Table()) continue;
                    const std::u16string name = cursor->Table()->FullName();
                    int index;
                    if (seen.Find(name, index)) continue;
                    seen.Add(name);
                    if (cursor->Table()->sbtCurrentLSN(trans) > sdLastCheckLSN) aTables.Add(name);
                }
            }
            catch (...)
            {
                aTables.EndUpdate();
                throw;
            }
            aTables.EndUpdate();
            NotifyExtenders(eaGetChangedTables, false);
            sdLastCheckLSN = checkPoint;
            return 0;
        });
}

TqmSqlAbstractCursor* TqmServerDatabase::sadCreateResultSet(TqmDataDictionary* aDictionary, uint32_t aTimeout)
{
    TqmServerRootTable* table = nullptr;
    {
        TqmFolderTablesLock hold(sdFolder);
        TqmFilesDescriptor* files = aDictionary->FilesDescriptor();
        for (int32_t i = 0; i < files->FileCount(); ++i)
            files->FileDescriptor(i)->SetBlockSize(qmbs4k);
        if (uint32_t result = sdFolder->sfCreateTable(u"", u"", table, tsTempUnnamed, aDictionary, false))
            throw EqmServerEngineException(int64_t(result));
    }
    auto* cursor = qmNew<TqmServerTableCursor>(this, table, aTimeout, omReadWrite, smExclusive, false);
    cursor->IsUnnamed = true;
    return cursor;
}

TqmDataDictionary* TqmServerDatabase::sadNewResultDictionary()
{
    return qmNew<TqmServerDataDict>();
}

TqmSqlAbstractCursor* TqmServerDatabase::sadAdoptResultSet(TqmDataDictionary* aDictionary, uint32_t aTimeout)
{
    if (!dynamic_cast<TqmServerDataDict*>(aDictionary))
    {
        // Not one of ours: copied as usual.
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> own(
            aDictionary, [](TqmDataDictionary* aItem) { qmFree(aItem); });
        return sadCreateResultSet(aDictionary, aTimeout);
    }
    TqmServerRootTable* table = nullptr;
    {
        TqmFolderTablesLock hold(sdFolder);
        try
        {
            TqmFilesDescriptor* files = aDictionary->FilesDescriptor();
            for (int32_t i = 0; i < files->FileCount(); ++i)
                files->FileDescriptor(i)->SetBlockSize(qmbs4k);
        }
        catch (...)
        {
            qmFree(aDictionary);
            throw;
        }
        if (uint32_t result =
                sdFolder->sfCreateTable(u"", u"", table, tsTempUnnamed, aDictionary, false, nullptr, true))
            throw EqmServerEngineException(int64_t(result));
    }
    auto* cursor = qmNew<TqmServerTableCursor>(this, table, aTimeout, omReadWrite, smExclusive, false);
    cursor->IsUnnamed = true;
    return cursor;
}

TqmIteratorResult TqmServerDatabase::sdIterateDictionaries(const TqmDictionaryIterator& aIterator,
                                                           bool aAllowSystem, bool aIgnoreError,
                                                           void* aCookie)
{
    TqmFolderTablesLock hold(sdFolder);
    TStringList names;
    if (uint32_t result = sdTableGetList(names, aAllowSystem))
        throw EqmServerEngineException(int64_t(result));
    TqmIteratorResult last = irContinue;
    for (int i = 0; i < names.Count() && last != irStop; ++i)
    {
        const std::u16string& name = names.Strings(i);
        int index;
        TqmServerRootTable* open = sdTables.Find(name, index)
                                       ? static_cast<TqmServerRootTable*>(sdTables.Objects(index))
                                       : sdFolder->sfFindTable(name);
        if (open)
        {
            last = aIterator(open->Dictionary(), aCookie);
            continue;
        }
        TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
        try
        {
            const uint32_t read = sdFolder->sfTableGetDictionary(name, sdBuildPasswords(name, u""),
                                                                 dictionary, nullptr, nullptr, false);
            if (read != 0 && !aIgnoreError) throw EqmServerEngineException(int64_t(read));
            if (read == 0) last = aIterator(dictionary, aCookie);
        }
        catch (...)
        {
            qmFree(dictionary);
            throw;
        }
        qmFree(dictionary);
    }
    return last;
}

// ---------------------------------------------------------------------------------------------------
// Build, delete, empty

uint32_t TqmServerDatabase::TableBuild(bool aOverWrite, const std::u16string& aTableName,
                                       const std::u16string& aPassword, TqmDataDictionary* aDictionary,
                                       TqmTableScope aTableScope, bool aAllowSystem)
{
    if (aTableName.empty()) return cInvalidTableNameErrorCode;
    if (uint32_t invalid = qmCheckTableName(aTableName, true, aAllowSystem))
        return invalid == cTableNotFoundErrorCode ? cInvalidTableNameErrorCode : invalid;
    // A dictionary that is not valid is refused with its own code.
    try
    {
        aDictionary->CheckValid(true);
    }
    catch (...)
    {
        return asoConvertException();
    }
    return Frame([&] { return sdTableBuild(aOverWrite, aTableName, aPassword, aDictionary, aTableScope); });
}

uint32_t TqmServerDatabase::sdTableBuild(bool aOverWrite, const std::u16string& aTableName,
                                         const std::u16string& aPassword, TqmDataDictionary* aDictionary,
                                         TqmTableScope aTableScope)
{
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    TqmTableScope scope = aTableScope;
    if (scope == tsPersistent)
    {
        if (sdFolder->InMemOnly() || qmIsGlobalTempTableName(aTableName))
            scope = tsTempGlobal;
        else if (qmIsDatabaseTempTableName(aTableName))
            scope = tsTempDatabase;
    }
    const TqmEngineArg args[] = {aOverWrite, aTableName, static_cast<TqmObject*>(aDictionary),
                                 int32_t(scope)};
    if (uint32_t refused = NotifyExtenders(eaTableBuild, true, args)) return refused;
    TqmFolderTablesLock hold(sdFolder);
    int index;
    const bool inPrivate = sdTables.Find(aTableName, index);
    if (inPrivate && !aOverWrite) return cTableExistsErrorCode;
    if ((scope == tsTempGlobal || scope == tsTempDatabase) && sdFolder->sfTableExists(aTableName) == 0 &&
        !aOverWrite)
        return cTableExistsErrorCode;
    uint32_t result;
    if (scope == tsTempDatabase)
    {
        TqmServerRootTable* table = nullptr;
        result = sdFolder->sfCreateTable(u"", aPassword, table, tsTempDatabase, aDictionary, false);
        if (result != 0) return result;
        table->SetNameInScope(aTableName);
        if (inPrivate && !sdFreePrivate(index))
        {
            qmFree(table);
            return cTableOpenErrorCode;
        }
        sdTables.AddObject(aTableName, table);
    }
    else
    {
        if (inPrivate && !sdFreePrivate(index)) return cTableOpenErrorCode;
        result = sdFolder->sfTableBuild(aOverWrite, aTableName, aPassword, false, aDictionary, scope);
        if (result != 0) return result;
    }
    sdStructureChanged(aTableName);
    NotifyExtenders(eaTableBuild, false, args);
    return 0;
}

uint32_t TqmServerDatabase::TableDelete(const std::u16string& aTableName, const std::u16string& aPassword)
{
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    return Frame([&] { return sdTableDelete(aTableName, aPassword); });
}

uint32_t TqmServerDatabase::sdTableDelete(const std::u16string& aTableName, const std::u16string& aPassword)
{
    const TqmUnicodeStrings passwords = sdBuildPasswords(aTableName, aPassword);
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    TqmFolderTablesLock hold(sdFolder);
    int index;
    uint32_t result;
    if (sdTables.Find(aTableName, index))
    {
        if (uint32_t refused = NotifyExtenders(eaTableDelete, true, {TqmEngineArg(aTableName)}))
            return refused;
        auto* table = static_cast<TqmServerRootTable*>(sdTables.Objects(index));
        result = table->srtCheckPasswords(passwords);
        if (result != 0) return result;
        if (!sdFreePrivate(index)) return cTableOpenErrorCode;
    }
    else
    {
        if (uint32_t refused = NotifyExtenders(eaTableDelete, true, {TqmEngineArg(aTableName)}))
            return refused;
        result = sdFolder->sfTableDelete(aTableName, passwords, false);
        if (result != 0) return result;
    }
    NotifyExtenders(eaTableDelete, false, {TqmEngineArg(aTableName)});
    sdStructureChanged(aTableName);
    return 0;
}

uint32_t TqmServerDatabase::TableEmpty(const std::u16string& aTableName, const std::u16string& aPassword)
{
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    return Frame(
        [&]() -> uint32_t
        {
            const TqmUnicodeStrings passwords = sdBuildPasswords(aTableName, aPassword);
            if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
            TqmFolderTablesLock hold(sdFolder);
            int index;
            if (!sdTables.Find(aTableName, index))
                return sdFolder->sfTableEmpty(aTableName, passwords, false);
            if (uint32_t refused = NotifyExtenders(eaTableEmpty, true, {TqmEngineArg(aTableName)}))
                return refused;
            auto* old = static_cast<TqmServerRootTable*>(sdTables.Objects(index));
            if (old->FileIsLink()) return qmTableReadOnlyErrorCode;
            if (uint32_t checked = old->srtCheckPasswords(passwords)) return checked;
            TqmServerRootTable* table = nullptr;
            if (uint32_t result = sdFolder->sfCreateTable(u"", old->ExtractPassword(), table,
                                                          old->TableScope(), old->Dictionary(), false))
                return result;
            table->SetNameInScope(aTableName);
            if (!sdFreePrivate(index))
            {
                qmFree(table);
                return cTableOpenErrorCode;
            }
            sdTables.AddObject(aTableName, table);
            NotifyExtenders(eaTableEmpty, false, {TqmEngineArg(aTableName)});
            return 0;
        });
}

// ---------------------------------------------------------------------------------------------------
// Maintenance through an exclusive cursor, and rename

namespace
{

// A cursor the maintenance operations open and free on every path.
struct TqmMaintenanceCursor
{
    ~TqmMaintenanceCursor() { qmFree(Cursor); }
    TqmServerTableCursor* Table() const { return dynamic_cast<TqmServerTableCursor*>(Cursor); }
    TqmAbstractCursor* Cursor = nullptr;
};

} // namespace

uint32_t TqmServerDatabase::sdMaintenance(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmEngineAction aAction, TqmEngineArgs aArgs, bool aLockTables,
                                          const std::function<uint32_t(TqmServerTableCursor*)>& aWork,
                                          const std::function<void(TqmServerRootTable*)>& aAfter)
{
    if (uint32_t invalid = qmCheckTablePath(aTableName, true, true)) return invalid;
    return Frame(
        [&]() -> uint32_t
        {
            if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
            // The open table takes a new structure in memory at once: a rollback of the caller's
            // transaction would not take it back, and other sessions would see it before the commit. Only
            // a change that commits in its own transaction is sound.
            if (auto* context = static_cast<TqmServerTransContext*>(TransContext());
                context && context->Transaction())
                return cTransactionInProgressErrorCode;
            TqmMaintenanceCursor open;
            if (uint32_t result = sdCursorOpen(open.Cursor, aTableName, aPassword, false, omReadWrite,
                                               smExclusive, false, Timeout(), false))
                return result;
            TqmServerTableCursor* cursor = open.Table();
            if (!cursor) return qmInvalidHandleErrorCode;
            TqmServerRootTable* root = cursor->Table()->Root();
            std::optional<TqmFolderTablesLock> hold;
            if (aLockTables) hold.emplace(sdFolder);
            if (uint32_t refused = sdFolder->NotifyExtenders(aAction, true, aArgs)) return refused;
            if (uint32_t refused = NotifyExtenders(aAction, true, aArgs)) return refused;
            const uint32_t result = aWork(cursor);
            if (result == 0)
            {
                NotifyExtenders(aAction, false, aArgs);
                sdFolder->NotifyExtenders(aAction, false, aArgs);
            }
            qmFree(open.Cursor);
            open.Cursor = nullptr;
            if (aAfter) aAfter(root);
            return result;
        });
}

uint32_t TqmServerDatabase::TableAddField(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmFieldDescriptor* aFieldDesc)
{
    const TqmEngineArg args[] = {TqmEngineArg(static_cast<TqmObject*>(aFieldDesc)), TqmEngineArg(aTableName)};
    return sdMaintenance(
        aTableName, aPassword, eaTableAddField, TqmEngineArgs(args, 2), true,
        [&](TqmServerTableCursor* aCursor) -> uint32_t
        {
            if (aCursor->Table()->Root()->TableScope() != tsPersistent) return NotSupported(u"TableAddField");
            return aCursor->stcAddField(aFieldDesc);
        },
        // The next open reads the new structure.
        [&](TqmServerRootTable* aRoot)
        {
            if (sdFolder->sfFindTable(aRoot->TableName()) == aRoot) sdFolder->sfFreeIfInactive(aRoot, false);
        });
}

uint32_t TqmServerDatabase::TableAddIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmIndexDescriptor* aIndexDesc, bool aNewDefault)
{
    const TqmEngineArg args[] = {TqmEngineArg(static_cast<TqmObject*>(aIndexDesc)), TqmEngineArg(aTableName),
                                 TqmEngineArg(aNewDefault)};
    return sdMaintenance(aTableName, aPassword, eaTableAddIndex, TqmEngineArgs(args, 3), false,
                         [&](TqmServerTableCursor* aCursor)
                         { return aCursor->stcAddIndex(aIndexDesc, aNewDefault); });
}

uint32_t TqmServerDatabase::TableDropIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                           const std::u16string& aIndexName, int32_t aIndexID)
{
    if (uint32_t invalid = qmCheckIdentifier(aIndexName, qmInvalidIndexNameErrorCode, true, true))
        return invalid;
    const TqmEngineArg args[] = {TqmEngineArg(aTableName), TqmEngineArg(aIndexName), TqmEngineArg(aIndexID)};
    return sdMaintenance(aTableName, aPassword, eaTableDropIndex, TqmEngineArgs(args, 3), false,
                         [&](TqmServerTableCursor* aCursor)
                         { return aCursor->stcDropIndex(aIndexName, aIndexID); });
}

uint32_t TqmServerDatabase::TableChangePassword(const std::u16string& aTableName,
                                                const std::u16string& aOldPassword,
                                                const std::u16string& aNewPassword)
{
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    return Frame(
        [&]() -> uint32_t
        {
            TqmMaintenanceCursor open;
            if (uint32_t result = sdCursorOpen(open.Cursor, aTableName, aOldPassword, false, omReadWrite,
                                               smShared, false, Timeout(), false))
                return result;
            TqmServerTableCursor* cursor = open.Table();
            if (!cursor) return qmInvalidHandleErrorCode;
            return cursor->sbcChangePassword(aNewPassword);
        });
}

uint32_t TqmServerDatabase::TableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                                        const std::u16string& aPassword)
{
    if (uint32_t invalid = qmCheckTableName(aOldName, true, true)) return invalid;
    if (uint32_t invalid = qmCheckTableName(aNewName, false, true))
        return invalid == cTableNotFoundErrorCode ? cInvalidTableNameErrorCode : invalid;
    return Frame([&] { return sdTableRename(aOldName, aNewName, aPassword); });
}

uint32_t TqmServerDatabase::sdTableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                                          const std::u16string& aPassword)
{
    const TqmUnicodeStrings passwords = sdBuildPasswords(aOldName, aPassword);
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    {
        TqmFolderTablesLock hold(sdFolder);
        int index;
        if (sdTables.Find(aOldName, index))
        {
            auto* table = static_cast<TqmServerRootTable*>(sdTables.Objects(index));
            const TqmEngineArg args[] = {TqmEngineArg(aOldName), TqmEngineArg(aNewName),
                                         TqmEngineArg(int32_t(table->TableScope()))};
            if (uint32_t refused = NotifyExtenders(eaTableRename, true, TqmEngineArgs(args, 3)))
                return refused;
            int other;
            if (sdTables.Find(aNewName, other) || sdFolder->sfTableExists(aNewName) == 0)
                return cTableExistsErrorCode;
            if (uint32_t checked = table->srtCheckPasswords(passwords)) return checked;
            table->SetNameInScope(aNewName);
            table->Dictionary()->SetBaseName(aNewName);
            sdTables.Delete(index);
            sdTables.AddObject(aNewName, table);
            NotifyExtenders(eaTableRename, false, TqmEngineArgs(args, 3));
        }
        else
        {
            const TqmEngineArg args[] = {TqmEngineArg(aOldName), TqmEngineArg(aNewName)};
            if (uint32_t refused = NotifyExtenders(eaTableRename, true, TqmEngineArgs(args, 2)))
                return refused;
            if (uint32_t result = sdFolder->sfTableRename(aOldName, aNewName, passwords, false))
                return result;
            NotifyExtenders(eaTableRename, false, TqmEngineArgs(args, 2));
        }
    }
    // The files carry the table's own name.
    uint32_t result;
    {
        TqmMaintenanceCursor open;
        result = sdCursorOpen(open.Cursor, aNewName, aPassword, false, omReadWrite, smExclusive, false, 10000,
                              true);
        if (result == 0)
            if (TqmServerTableCursor* cursor = open.Table())
            {
                TqmMemoryStream stream;
                {
                    TqmWriter writer(stream);
                    writer.WriteString(aNewName);
                }
                stream.SetPosition(0);
                result = cursor->sbcTableStreamWrite(u"$TableName", stream, true);
            }
    }
    if (result == 0 && !(aOldName[0] == u' ' || aNewName[0] == u' ')) sdStructureChanged(aNewName);
    return result;
}

} // namespace qm
