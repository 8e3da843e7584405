// The server database's table maintenance that runs as background work: pack, backup, restructure,
// index rebuild, recovery and checksum verification, each through a private database of the session
// handed to its task, and adding a field.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdTableMapperDescriptorBase.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineRebuildIndex.h"
#include "server/qmsrServerEngineRecover.h"
#include "server/qmsrServerEngineRestructure.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableMapping.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmseServerDataDict.h"

#include <memory>

namespace qm
{

namespace
{

// These codes are handed back as method results, where 0 means success, so none of them may become
// 0.
constexpr uint32_t cInvalidParameterErrorCode = 9986;
constexpr uint32_t cNotSameSessionErrorCode = 10760;
constexpr uint32_t cSameTableErrorCode = 15489;
// StartCopy returns this only for a fixed target name, as backup uses; pack and restructure ask
// for a unique name and step past names already taken.
constexpr uint32_t cTableExistsErrorCode = 13060;
constexpr uint32_t cTableOpenErrorCode = 10031;
constexpr uint32_t cTableNotFoundErrorCode = 10024;
constexpr uint32_t cInvalidIndexNameErrorCode = 10022;
constexpr uint32_t cIndexNotFoundErrorCode = 9997;

// Frees what a preparation made unless it was handed over.
struct TqmOwned
{
    // Until Release is called, every early return or exception in the method holding this object
    // closes what these pointers refer to. The object must not be copied, because both copies
    // would free the same pointers.
    TqmServerDatabase* Database = nullptr;
    TqmServerTableCursor* Cursor = nullptr;
    TqmServerDatabase* TargetDatabase = nullptr;
    // The cursor goes before the databases because it was opened through one of them. The
    // comparison keeps a database that serves as both source and target from being freed twice.
    ~TqmOwned()
    {
        qmFree(Cursor);
        if (TargetDatabase != Database) qmFree(TargetDatabase);
        qmFree(Database);
    }
    // Called once a container or task has taken over the pointers. It frees nothing and only
    // forgets them, so calling it before the takeover has succeeded would leak the cursor and the
    // databases.
    void Release() { Database = TargetDatabase = nullptr, Cursor = nullptr; }
};

// Ties a scratch dictionary to the enclosing scope, so it goes on every way out, exceptions
// included. Like TqmOwned it must not be copied, or the dictionary would be freed twice.
struct TqmDictionaryCopy
{
    TqmDataDictionary* Dictionary = qmNew<TqmDataDictionary>();
    ~TqmDictionaryCopy() { qmFree(Dictionary); }
};

// The files a table of aDictionary named aName has in its folder, the main file first.
std::vector<std::u16string> TableFiles(TqmServerFolder* aFolder, const std::u16string& aName,
                                       TqmDataDictionary* aDictionary)
{
    // The main file takes its extension from the engine and not from the descriptor, which is why
    // the loop below starts at 1. A descriptor with a FileCount of 3 therefore gives three names:
    // the main file and those of entries 1 and 2.
    std::vector<std::u16string> files = {aName + u"." + aFolder->ServerEngine()->TableExtension()};
    TqmFilesDescriptor* descriptor = aDictionary->FilesDescriptor();
    for (int32_t i = 1; i < descriptor->FileCount(); ++i)
        files.push_back(aName + u"." + descriptor->FileDescriptor(i)->Extension());
    return files;
}

// Builds the target of a copy in aTarget's folder and hands source, target and mapper to a
// restructure task. The target is aName (a new name made from aName when aUnique), built from
// aDictionary with aPassword and aScope, carrying aStoredName as its own name; its files are recorded
// before they exist, so neither a failure nor a power cut leaves them behind. aMapper nil: every table
// and field by name. Once aHandedOver, the source cursor and both databases belong to the task's
// container (also when a later step fails: the container then frees them).
uint32_t StartCopy(TqmServerTableCursor* aSource, TqmServerDatabase* aTarget, std::u16string aName,
                   bool aUnique, const std::u16string& aStoredName, TqmDataDictionary* aDictionary,
                   const std::u16string& aPassword, TqmTableScope aScope,
                   TqmBaseTableMapperDescriptor* aMapper, TqmServerTaskInfo*& aTask, bool& aHandedOver)
{
    // Set before the first return, so the caller can rely on it whatever the result. The result
    // and this flag are separate answers: a failure after the handover returns an error with the
    // flag true, and the caller must then free nothing.
    aHandedOver = false;
    TqmServerFolder* folder = aTarget->Folder();
    // Tables in memory are replaced in memory: no files, no file steps.
    const bool persistent = aScope == tsPersistent && !folder->InMemOnly();
    // A persistent scope in a folder kept in memory only ends here too: persistent is false for it
    // and the scope is neither of the two temporary ones.
    if (!persistent && aScope != tsTempGlobal && aScope != tsTempDatabase)
        return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                              u"A table of this scope cannot be copied in the background");
    // Held until the return, so that no other user of the padlock can take the name between the
    // check below and the creation of the table. It also covers PrivateTables, which may only be
    // used under this padlock.
    TqmFolderTablesLock hold(folder);
    // A name counts as taken when the folder knows it (a result of 0 means that it exists) or when
    // it is one of the private temporary tables visible to the target database.
    auto taken = [&](const std::u16string& aCandidate)
    {
        int index;
        return folder->sfTableExists(aCandidate) == 0 || aTarget->PrivateTables().Find(aCandidate, index);
    };
    if (aUnique)
    {
        // The number is appended to the unchanged base, not to the last candidate. With _PACK and
        // _PACK1 taken, the loop tries _PACK, then _PACK1 with n = 1, then _PACK2 with n = 2, and
        // stops there.
        const std::u16string base = aName;
        for (uint32_t n = 1; taken(aName); ++n)
            aName = base + Format(u"%u", {n});
    }
    else if (taken(aName))
        return cTableExistsErrorCode;
    // Stays null for temporary tables. The failure paths below use that to choose between undoing
    // file steps and deleting the table.
    std::unique_ptr<TqmFileSteps> steps;
    if (persistent)
    {
        // All files of the new table are added before Prepare, and Prepare comes before the build,
        // because the record has to name the files before any of them can exist.
        steps = std::make_unique<TqmFileSteps>(folder->Path(), TqmFileSteps::RecordNameFor(aName));
        for (const std::u16string& file : TableFiles(folder, aName, aDictionary))
            steps->AddNewFile(file);
        steps->Prepare();
    }
    uint32_t result;
    // A database-scoped table is built through the target database, whose private list holds it.
    // The other scopes are created in the folder, and only a persistent table is given a stored
    // name that differs from the name it is built under.
    if (aScope == tsTempDatabase)
        result = aTarget->sdTableBuild(false, aName, aPassword, aDictionary, tsTempDatabase);
    else
    {
        TqmServerRootTable* table = nullptr;
        // The new table stays open for the target cursor below: closing it and opening it again would
        // only read back the blocks just written. A failure below frees it with its files.
        result = folder->sfCreateTable(aName, aPassword, table, persistent ? tsPersistent : tsTempGlobal,
                                       aDictionary, false, persistent ? &aStoredName : nullptr);
    }
    if (result != 0)
    {
        // Undo runs while the tables padlock is still held, so the name does not become free to
        // others before its files have been dealt with.
        if (steps) steps->Undo();
        return result;
    }
    folder->IncrementStructureGeneration(aName);
    TqmAbstractCursor* target = nullptr;
    TqmBaseTableMapperDescriptor* byName = nullptr;
    TqmServerRestructureContainer* container = nullptr;
    // From here on exceptions are turned into a result, because the cleanup after the block has to
    // run on every failure and needs to know how far the handover got.
    try
    {
        result = aTarget->sdCursorOpen(target, aName, aPassword, false, omReadWrite, smExclusive, false,
                                       aTarget->Timeout(), true);
        if (result == 0)
        {
            // Without a mapper from the caller, one is made from the two table descriptors. That
            // needs the target open, so it cannot happen any earlier.
            if (!aMapper)
                aMapper = byName = qmServerTableMapping().MapAllTablesAndFieldsByName(
                    aSource->TableDescriptor(), target->TableDescriptor());
            container = qmNew<TqmServerRestructureContainer>(
                aSource, aMapper, static_cast<TqmServerTableCursor*>(target), steps.get());
            // The container was given the raw pointer, so the unique_ptr lets go only after the
            // construction succeeded. If the constructor throws, steps and target are still held
            // here and the cleanup below undoes them.
            steps.release();
            target = nullptr;
            aHandedOver = true;
            // The flag is already true here, since the container holds the source by now. If
            // making the task throws, container is still set and is freed below, and the caller
            // learns from the flag to leave the source alone.
            aTask = qmNew<TqmServerRestructureTaskInfo>(container);
            container = nullptr;
        }
    }
    catch (...)
    {
        result = aTarget->asoConvertException();
    }
    // Only a mapper made here is freed; one passed in stays with the caller. The pointer is null
    // when none was made.
    qmFree(byName);
    // A container not handed to a task removes its target when it goes.
    qmFree(container);
    // This covers failures before the container existed: a cursor that did not open, a mapping
    // that failed or a container that could not be made. After the handover, freeing the container
    // has already done this work.
    if (result != 0 && !aHandedOver)
    {
        qmFree(target);
        if (steps)
        {
            // sfCreateTable left the root table open, so it has to be released after the cursor
            // and before the file steps are undone; otherwise the files would be removed under an
            // open table.
            if (TqmServerRootTable* open = folder->sfFindTable(aName)) folder->sfFreeIfInactive(open, true);
            steps->Undo();
        }
        else
            aTarget->sdTableDelete(aName, aPassword);
    }
    return result;
}

} // namespace

// The new database repeats this one's alias, folder, open mode, share mode and timeout. A null
// transaction context gives it a context of its own, so maintenance work stays apart from the
// caller's transaction. On success the caller owns the database.
uint32_t TqmServerDatabase::sdOpenPrivateDatabase(TqmServerDatabase*& aDatabase,
                                                  TqmAbstractTransContext* aTransContext)
{
    aDatabase = nullptr;
    TqmAbstractDatabase* opened = nullptr;
    if (uint32_t result = ServerSession()->ssDatabaseOpen(opened, sdAlias, aTransContext, sdFolder,
                                                          sdOpenMode, sdShareMode, true, Timeout()))
        return result;
    aDatabase = static_cast<TqmServerDatabase*>(opened);
    // The caller's database-scoped temporary tables stay visible to the private one.
    sdFolder->LockTables();
    aDatabase->sdTables.ShareWith(sdTables);
    sdFolder->UnlockTables();
    return 0;
}

// Both outputs are set on success and both are null on failure, so a caller can pass the fields of
// a TqmOwned and simply return the error.
uint32_t TqmServerDatabase::sdOpenMaintenanceCursor(TqmServerDatabase*& aDatabase,
                                                    TqmServerTableCursor*& aCursor,
                                                    const std::u16string& aTableName,
                                                    const std::u16string& aPassword, TqmOpenMode aOpenMode,
                                                    TqmShareMode aShareMode,
                                                    TqmAbstractTransContext* aTransContext)
{
    aCursor = nullptr;
    if (uint32_t opened = sdOpenPrivateDatabase(aDatabase, aTransContext)) return opened;
    TqmAbstractCursor* cursor = nullptr;
    const uint32_t result = aDatabase->sdCursorOpen(cursor, aTableName, aPassword, false, aOpenMode,
                                                    aShareMode, false, Timeout(), false);
    if (result != 0)
    {
        // The cursor did not open, so the private database has no further use. Setting it to null
        // keeps the caller's TqmOwned from freeing it a second time.
        qmFreeAndNil(aDatabase);
        return result;
    }
    aCursor = static_cast<TqmServerTableCursor*>(cursor);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Pack

uint32_t TqmServerDatabase::TablePack(const std::u16string& aTableName, const std::u16string& aPassword,
                                      TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    // The name is checked outside the frame and the worker runs inside it. The worker only makes
    // the task; qmStartServerTask receives the result together with the task, which stays null
    // when the worker refused early.
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result = Frame([&] { return sdTablePack(aTableName, aPassword, task); });
    return qmStartServerTask(result, task, aTaskInfo);
}

// Packs by copying the table into a new one with a temporary name, using its own dictionary,
// password and scope and mapping everything by name. The copying itself is left to the task.
uint32_t TqmServerDatabase::sdTablePack(const std::u16string& aTableName, const std::u16string& aPassword,
                                        TqmServerTaskInfo*& aTask)
{
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    TqmOwned owned;
    // Read-only is enough because the source is only read, but it is opened exclusively so that
    // nobody changes its records or its dictionary while the copy is under way.
    if (uint32_t opened = sdOpenMaintenanceCursor(owned.Database, owned.Cursor, aTableName, aPassword,
                                                  omReadOnly, smExclusive, nullptr))
        return opened;
    TqmServerRootTable* root = owned.Cursor->Table()->Root();
    // The same arguments serve the calls before and after. A nonzero answer to a call before
    // refuses the operation and becomes its result, with the folder's extenders asked first;
    // answers to the calls after are ignored.
    const TqmEngineArg args[] = {aTableName, int32_t(root->TableScope())};
    if (uint32_t refused = sdFolder->NotifyExtenders(eaTablePack, true, args)) return refused;
    if (uint32_t refused = NotifyExtenders(eaTablePack, true, args)) return refused;
    if (root->FileIsLink()) return qmTableReadOnlyErrorCode;
    // The new table takes its own copy of the dictionary (made ready for a build there): the
    // source's, held exclusively, is read as it is.
    bool handedOver = false;
    const uint32_t result =
        StartCopy(owned.Cursor, owned.Database, u"_PACK", true, root->TableName(), root->Dictionary(),
                  root->ExtractPassword(), root->TableScope(), nullptr, aTask, handedOver);
    // Depends on the flag and not on the result. Releasing only on success would free the cursor
    // and the database a second time when a step after the handover failed.
    if (handedOver) owned.Release();
    // At this point the task has been made but has not run, so the extenders' call after the
    // operation does not mean that the table has been packed.
    if (result == 0)
    {
        sdFolder->NotifyExtenders(eaTablePack, false, args);
        NotifyExtenders(eaTablePack, false, args);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Backup

uint32_t TqmServerDatabase::TableBackup(const std::u16string& aTableName, const std::u16string& aPassword,
                                        TqmAbstractDatabase* aTargetDatabase, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result =
        Frame([&] { return sdTableBackup(aTableName, aPassword, aTargetDatabase, task); });
    return qmStartServerTask(result, task, aTaskInfo);
}

// Copies the table under its own name into the folder of another database of the same session. The
// source and the target each get a private database, so the task does not depend on the two
// databases the caller holds.
uint32_t TqmServerDatabase::sdTableBackup(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmAbstractDatabase* aTargetDatabase, TqmServerTaskInfo*& aTask)
{
    // The cast gives null both for a null target and for a database of another class, so the one
    // check covers both.
    auto* target = dynamic_cast<TqmServerDatabase*>(aTargetDatabase);
    if (!target) return cInvalidParameterErrorCode;
    if (target->Session() != Session()) return cNotSameSessionErrorCode;
    // The copy keeps the source's name, so it could not stand beside the original in one folder.
    if (target->Folder() == sdFolder) return cSameTableErrorCode;
    if (target->OpenMode() == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    const TqmEngineArg args[] = {aTableName, static_cast<TqmObject*>(target)};
    if (uint32_t refused = NotifyExtenders(eaTableBackup, true, args)) return refused;
    TqmOwned owned;
    // Unlike the other operations, backup shares the table with other users and passes this
    // database's transaction context instead of asking for a new one.
    if (uint32_t opened = sdOpenMaintenanceCursor(owned.Database, owned.Cursor, aTableName, aPassword,
                                                  omReadOnly, smShared, TransContext()))
        return opened;
    // Called on the target, so the private database takes the target's alias, folder and modes.
    // From here owned holds two different databases, and its destructor frees both.
    if (uint32_t opened = target->sdOpenPrivateDatabase(owned.TargetDatabase, nullptr)) return opened;
    TqmServerRootTable* root = owned.Cursor->Table()->Root();
    TqmDictionaryCopy copy;
    // The source is open shared, so the dictionary is not passed on directly as pack does; the
    // target is built from a scratch copy that takes the fields only.
    copy.Dictionary->AssignOnlyFields(root->Dictionary());
    copy.Dictionary->CheckValid(true);
    bool handedOver = false;
    // With aUnique false, a table of this name already in the target folder ends the backup with
    // cTableExistsErrorCode; it is not overwritten.
    const uint32_t result =
        StartCopy(owned.Cursor, owned.TargetDatabase, root->TableName(), false, root->TableName(),
                  copy.Dictionary, root->ExtractPassword(), root->TableScope(), nullptr, aTask, handedOver);
    if (handedOver) owned.Release();
    if (result == 0)
    {
        NotifyExtenders(eaTableBackup, false, args);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Restructure

uint32_t TqmServerDatabase::TableRestructure(const std::u16string& aTableName,
                                             const std::u16string& aPassword, TqmDataDictionary* aDictionary,
                                             TqmBaseTableMapperDescriptor* aMapperDesc, bool aAllowSystem,
                                             TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    // An empty name is reported as a table that was not found, before the general name check can
    // give its own answer.
    if (aTableName.empty()) return cTableNotFoundErrorCode;
    if (uint32_t invalid = qmCheckTableName(aTableName, true, aAllowSystem)) return invalid;
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result =
        Frame([&] { return sdRestructure(aTableName, aPassword, aDictionary, aMapperDesc, task); });
    return qmStartServerTask(result, task, aTaskInfo);
}

// The entry for a caller that starts the task itself: it checks no name, opens no frame and leaves
// the task unstarted. The task is passed out only on success.
uint32_t TqmServerDatabase::sdTableRestructure(const std::u16string& aTableName,
                                               const std::u16string& aPassword,
                                               TqmDataDictionary* aDictionary,
                                               TqmBaseTableMapperDescriptor* aMapperDesc,
                                               TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result = sdRestructure(aTableName, aPassword, aDictionary, aMapperDesc, task);
    if (result == 0) aTaskInfo = task;
    return result;
}

// Works like pack, but the new table is built from the caller's dictionary and filled through the
// caller's mapper, so fields can change, move or go.
uint32_t TqmServerDatabase::sdRestructure(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmDataDictionary* aDictionary,
                                          TqmBaseTableMapperDescriptor* aMapperDesc,
                                          TqmServerTaskInfo*& aTask)
{
    // Both pointers are required. A null mapper in particular must not reach StartCopy, which
    // would take it as a request to map everything by name.
    if (aTableName.find(u':') != std::u16string::npos || !aDictionary || !aMapperDesc)
        return cInvalidParameterErrorCode;
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    TqmOwned owned;
    // These are the steps of sdOpenMaintenanceCursor written out, because the system table option
    // has to be set on the private database after it opens and before its cursor does.
    if (uint32_t opened = sdOpenPrivateDatabase(owned.Database, nullptr)) return opened;
    if (ExplicitAllowSystem()) owned.Database->esoOptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1");
    TqmAbstractCursor* cursor = nullptr;
    if (uint32_t opened = owned.Database->sdCursorOpen(cursor, aTableName, aPassword, false, omReadOnly,
                                                       smExclusive, false, Timeout(), false))
        return opened;
    owned.Cursor = static_cast<TqmServerTableCursor*>(cursor);
    const TqmEngineArg args[] = {aTableName, static_cast<TqmObject*>(aDictionary),
                                 static_cast<TqmObject*>(aMapperDesc)};
    if (uint32_t refused = sdFolder->NotifyExtenders(eaTableRestructure, true, args)) return refused;
    if (uint32_t refused = NotifyExtenders(eaTableRestructure, true, args)) return refused;
    TqmServerRootTable* root = owned.Cursor->Table()->Root();
    // The old password is carried over only when the new dictionary names an encryption engine.
    // Without one the new table is built with an empty password, even if the old table had one.
    const std::u16string password =
        aDictionary->EncryptionEngine.empty() ? std::u16string() : root->ExtractPassword();
    // The table is reported as open while it still has snapshot blocks, even though the exclusive
    // cursor could be opened.
    if (root->SnapshotBlockCount().load() > 0) return cTableOpenErrorCode;
    if (root->FileIsLink()) return qmTableReadOnlyErrorCode;
    bool handedOver = false;
    const uint32_t result =
        StartCopy(owned.Cursor, owned.Database, u"_REST", true, root->TableName(), aDictionary, password,
                  root->TableScope(), aMapperDesc, aTask, handedOver);
    if (handedOver) owned.Release();
    if (result == 0)
    {
        sdFolder->NotifyExtenders(eaTableRestructure, false, args);
        NotifyExtenders(eaTableRestructure, false, args);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Index rebuild

uint32_t TqmServerDatabase::TableRebuildIndex(const std::u16string& aTableName,
                                              const std::u16string& aPassword,
                                              const std::u16string& aIndexName, int32_t aIndexID,
                                              TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    // This checks a table path, where the other operations here check a plain table name.
    if (uint32_t invalid = qmCheckTablePath(aTableName, true, true)) return invalid;
    if (uint32_t invalid = qmCheckIdentifier(aIndexName, cInvalidIndexNameErrorCode, true, true))
        return invalid;
    TqmAbstractTaskInfo* task = nullptr;
    const uint32_t result =
        Frame([&] { return sdTableRebuildIndex(aTableName, aPassword, aIndexName, aIndexID, task); });
    // The worker's signature uses the abstract type because it overrides a base method. The cast
    // back is valid because the only task it makes is a server task.
    return qmStartServerTask(result, static_cast<TqmServerTaskInfo*>(task), aTaskInfo);
}

// Builds no second table: the cursor itself is opened for writing and handed to the task together
// with the index number.
uint32_t TqmServerDatabase::sdTableRebuildIndex(const std::u16string& aTableName,
                                                const std::u16string& aPassword,
                                                const std::u16string& aIndexName, int32_t aIndexID,
                                                TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    TqmOwned owned;
    if (uint32_t opened = sdOpenMaintenanceCursor(owned.Database, owned.Cursor, aTableName, aPassword,
                                                  omReadWrite, smExclusive, nullptr))
        return opened;
    TqmBaseIndicesEngine* indices = owned.Cursor->Table()->IndicesEngine();
    TqmBaseIndicesDescriptor* descriptor = indices ? indices->Descriptor() : nullptr;
    // A name, when given, wins over the number. A table without an indices engine has a null
    // descriptor, which the check below catches before index is used.
    int32_t index = aIndexID;
    if (descriptor && !aIndexName.empty()) index = descriptor->GetIndexFromName(aIndexName);
    // The index must lie within both the descriptor and the engine. With three indexes in each, 0
    // to 2 pass while -1 and 3 are refused, and biseGetIndex below relies on that.
    if (!descriptor || index < 0 || index >= descriptor->IndexCount() || index >= indices->IndexCount())
        return cIndexNotFoundErrorCode;
    if (!indices->biseGetIndex(index)->KeyEngine()->SupportsReindex())
        return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                              u"Rebuilding is not supported for this index");
    const TqmEngineArg args[] = {aTableName, index, int32_t(owned.Cursor->Table()->Root()->TableScope())};
    if (uint32_t refused = sdFolder->NotifyExtenders(eaTableRebuildIndex, true, args)) return refused;
    if (uint32_t refused = NotifyExtenders(eaTableRebuildIndex, true, args)) return refused;
    aTaskInfo = qmNew<TqmServerRebuildIndexTaskInfo>(owned.Cursor, index);
    // Comes after the task was made, so that a throwing constructor still leaves the cursor and
    // the database to owned. The database is let go as well, although only the cursor was passed.
    owned.Release();
    sdFolder->NotifyExtenders(eaTableRebuildIndex, false, args);
    NotifyExtenders(eaTableRebuildIndex, false, args);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Checksum verification

uint32_t TqmServerDatabase::TableVerifyChecksum(const std::u16string& aTableName,
                                                const std::u16string& aPassword, bool aRaw,
                                                bool aForceRecheck, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result =
        Frame([&] { return sdTableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, task); });
    return qmStartServerTask(result, task, aTaskInfo);
}

// Changes nothing in the table, so a database opened read-only is not refused here, unlike with
// pack or recovery. The table is still held exclusively while the task checks it.
uint32_t TqmServerDatabase::sdTableVerifyChecksum(const std::u16string& aTableName,
                                                  const std::u16string& aPassword, bool aRaw,
                                                  bool aForceRecheck, TqmServerTaskInfo*& aTask)
{
    if (aTableName.find(u':') != std::u16string::npos) return cInvalidParameterErrorCode;
    const TqmEngineArg args[] = {aTableName, aRaw, aForceRecheck};
    if (uint32_t refused = NotifyExtenders(eaTableVerifyChecksum, true, args)) return refused;
    TqmOwned owned;
    if (uint32_t opened = sdOpenMaintenanceCursor(owned.Database, owned.Cursor, aTableName, aPassword,
                                                  omReadOnly, smExclusive, nullptr))
        return opened;
    // Whether checksums exist can be seen only on the open main file. A table without a main file,
    // or one whose checksum size is 0, gets the not-supported message instead of a task.
    TqmBaseFile* main = owned.Cursor->Table()->Root()->MainFile();
    if (!main || main->fiCheckSumSize == 0)
        return EqmBaseException::qmSetMessage(
            qmCapabilityNotSupportedErrorCode,
            Format(u"Table %s is not using an encryption engine that supports file checksums.",
                   {aTableName}));
    aTask = qmNew<TqmServerVerifyChecksumTaskInfo>(owned.Database, owned.Cursor, aForceRecheck, aRaw);
    owned.Release();
    NotifyExtenders(eaTableVerifyChecksum, false, args);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Recovery

uint32_t TqmServerDatabase::TableRecover(const std::u16string& aTableName, const std::u16string& aPassword,
                                         TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (uint32_t invalid = qmCheckTableName(aTableName, true, true)) return invalid;
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result = Frame([&] { return sdTableRecover(aTableName, aPassword, task); });
    return qmStartServerTask(result, task, aTaskInfo);
}

// Builds two new tables beside the damaged one and hands all three cursors to a recovery task. For
// Orders these are Orders_Recovered, with the whole dictionary, and Orders_Failed, with the fields
// only.
uint32_t TqmServerDatabase::sdTableRecover(const std::u16string& aTableName, const std::u16string& aPassword,
                                           TqmServerTaskInfo*& aTask)
{
    if (aTableName.find(u':') != std::u16string::npos) return cInvalidParameterErrorCode;
    if (sdOpenMode == omReadOnly) return qmDatabaseReadOnlyErrorCode;
    if (uint32_t refused = NotifyExtenders(eaTableRecover, true, {TqmEngineArg(aTableName)})) return refused;
    TqmOwned owned;
    {
        // A damaged table opens without its indexes and without handlers that could trust its records.
        struct TqmRecoveryFlags
        {
            // The flags are set only while the damaged table is being opened. The destructor
            // clears them on the early return and on an exception too, so the two new tables below
            // are built and opened normally, with their indexes.
            TqmRecoveryFlags() { qmNoIndexEngines = qmRecoveryOpen = true; }
            ~TqmRecoveryFlags() { qmNoIndexEngines = qmRecoveryOpen = false; }
        } flags;
        if (uint32_t opened = sdOpenMaintenanceCursor(owned.Database, owned.Cursor, aTableName, aPassword,
                                                      omReadOnly, smExclusive, nullptr))
            return opened;
    }
    TqmServerRootTable* root = owned.Cursor->Table()->Root();
    const std::u16string password = root->ExtractPassword();
    if (root->SnapshotBlockCount().load() > 0) return cTableOpenErrorCode;
    const std::u16string recovered = aTableName + u"_Recovered";
    const std::u16string failed = aTableName + u"_Failed";
    TqmDictionaryCopy whole, fields;
    whole.Dictionary->Assign(root->Dictionary());
    whole.Dictionary->CheckValid(true);
    fields.Dictionary->AssignOnlyFields(root->Dictionary());
    fields.Dictionary->CheckValid(true);
    // Covers the building and opening of both tables. It is declared after owned and therefore
    // released first, so the source cursor and the private database are freed without the padlock.
    TqmFolderTablesLock hold(sdFolder);
    TqmServerDatabase* database = owned.Database;
    std::vector<std::u16string> built;
    TqmServerTableCursor* cursors[2] = {};
    uint32_t result = 0;
    // Pass 0 makes the recovered table and pass 1 the failed one, and cursors uses the same
    // numbers. A failure in pass 0 ends the loop, so the second name never enters built and is not
    // deleted below.
    for (int i = 0; i < 2 && result == 0; ++i)
    {
        const std::u16string& name = i == 0 ? recovered : failed;
        // A build that fails on the way may leave files under the name: they go too.
        built.push_back(name);
        // Building with overwrite replaces the tables of an earlier recovery under the same two
        // names; no numbered name is sought as in StartCopy.
        result = database->sdTableBuild(true, name, password, i == 0 ? whole.Dictionary : fields.Dictionary,
                                        root->TableScope());
        if (result != 0) break;
        TqmAbstractCursor* cursor = nullptr;
        result = database->sdCursorOpen(cursor, name, password, false, omReadWrite, smExclusive, false,
                                        Timeout(), true);
        cursors[i] = static_cast<TqmServerTableCursor*>(cursor);
    }
    if (result == 0) try
        {
            // The container takes the source, then the failed table, then the recovered one, the
            // reverse of the order in which they were built. Swapping the last two would still
            // compile.
            auto* container = qmNew<TqmServerRecoverContainer>(owned.Cursor, cursors[1], cursors[0]);
            // The container now holds the cursors, so owned and the array forget them at once. The
            // cleanup below then finds only nulls and frees nothing twice.
            owned.Release();
            cursors[0] = cursors[1] = nullptr;
            try
            {
                aTask = qmNew<TqmServerRecoverTaskInfo>(container);
            }
            catch (...)
            {
                // A container without a task has no other owner, so it is freed here before the
                // exception goes on to be turned into a result.
                qmFree(container);
                throw;
            }
        }
        catch (...)
        {
            result = asoConvertException();
        }
    if (result != 0)
    {
        // The cursors hold the new tables exclusively, so they have to be closed before the tables
        // can be deleted.
        qmFree(cursors[0]);
        qmFree(cursors[1]);
        // What was built for the recovery goes again.
        for (const std::u16string& name : built)
            if (owned.Database) owned.Database->sdTableDelete(name, password);
        return result;
    }
    NotifyExtenders(eaTableRecover, false, {TqmEngineArg(aTableName)});
    return 0;
}

} // namespace qm
