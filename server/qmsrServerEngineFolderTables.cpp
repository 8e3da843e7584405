// The folder's write-side table operations: building, deleting, emptying and renaming tables.

#include "dictionary/qmsdFilesDescriptor.h"
#include "platform/AsciiText.h"
#include "platform/FileSystem.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmsrUnjournaledFile.h"

#include <mutex>

namespace qm
{

namespace
{

// The folder's methods return these codes as plain results. The exception is
// cDeleteFailedErrorCode, which is thrown inside sfTableDelete and turned into a result by its
// outer handler.
constexpr uint32_t cTableOpenErrorCode = 10031;
constexpr uint32_t cInvalidTableNameErrorCode = 10039;
constexpr uint32_t cTableExistsErrorCode = 13060;
constexpr uint32_t cTableNotFoundErrorCode = 10024;
constexpr uint32_t cDeleteFailedErrorCode = 15393;
// Put before a table's name to form the work name in sfTableEmpty, so Orders is first built as
// $EMPTY$Orders.
constexpr char16_t cEmptyPrefix[] = u"$EMPTY$";

// The refusals of a table's encryption: a wrong or missing password, several keys, read only.
bool IsPasswordError(uint32_t aCode)
{
    return aCode == 10015 || aCode == 9986 || aCode == qmTableReadOnlyErrorCode;
}

// A dictionary made whole (qmNew runs its construction steps) and freed on every path.
struct TqmDictionaryHolder
{
    TqmDictionaryHolder() : Dictionary(qmNew<TqmServerDataDict>()) {}
    ~TqmDictionaryHolder() { qmFree(Dictionary); }
    // Copying is barred because two holders of one pointer would both free it.
    TqmDictionaryHolder(const TqmDictionaryHolder&) = delete;
    TqmDictionaryHolder& operator=(const TqmDictionaryHolder&) = delete;
    TqmServerDataDict* Dictionary;
};

// A transaction of the folder's own, without session.
class TqmFolderTransaction : public TqmServerTransaction
{
  public:
    // The second argument reaches the base class unchanged; sfCreateTable sets it for every scope
    // other than tsPersistent.
    TqmFolderTransaction(TqmBufferManager* aBm, bool aOverrideForceFailsafe)
        : TqmServerTransaction(aBm, nullptr, false, false, aOverrideForceFailsafe)
    {
    }
};

} // namespace

void TqmServerFolder::sfAddTable(const std::u16string& aName, TqmServerRootTable* aTable)
{
    // The methods below call one another while already holding this padlock, so it has to allow
    // the same thread to take it again.
    std::lock_guard hold(sfTablesPadlock);
    sfTables.AddObject(aName, aTable);
}

void TqmServerFolder::sfRemoveTable(TqmServerRootTable* aTable)
{
    std::lock_guard hold(sfTablesPadlock);
    // The search goes by pointer, not by name, so the name the entry was listed under does not
    // matter. A table that is not listed gives a negative index and nothing happens.
    const int index = sfTables.IndexOfObject(aTable);
    if (index >= 0) sfTables.Delete(index);
}

// Returns null when no open table is listed under the name. The padlock is let go on return, so a
// caller that goes on using the pointer must hold the padlock itself, or another thread could free
// the table meanwhile.
TqmServerRootTable* TqmServerFolder::sfFindTable(const std::u16string& aName)
{
    std::lock_guard hold(sfTablesPadlock);
    int index;
    return sfTables.Find(aName, index) ? static_cast<TqmServerRootTable*>(sfTables.Objects(index)) : nullptr;
}

// Frees an open table if nobody uses it. True means the table is gone and the caller's pointer is
// dead; false means it is still open and still listed. The counter is raised around the question
// so that the asking itself is marked on the table.
bool TqmServerFolder::sfFreeIfInactive(TqmServerRootTable* aTable, bool aRequestClose)
{
    aTable->sbtLockIsInactive.fetch_add(1);
    const bool inactive = aTable->srtIsInactive(true, aRequestClose, 1);
    aTable->sbtLockIsInactive.fetch_sub(1);
    // A count left over after our own step belongs to another asker, who still needs the object.
    // With no one else it goes 0, 1, 0 and the table is freed; with another asker it goes 1, 2, 1
    // and the table stays.
    if (!inactive || aTable->sbtLockIsInactive.load() != 0) return false;
    qmFree(aTable);
    return true;
}

// Fills aDictionary, and on request the link flag and the password, from the open table if there
// is one and otherwise from the files through a short read-only open. The outputs are written only
// on success, so callers must set their defaults beforehand.
uint32_t TqmServerFolder::sfTableGetDictionary(const std::u16string& aTableName,
                                               const TqmUnicodeStrings& aPasswords,
                                               TqmDataDictionary* aDictionary, bool* aIsLink,
                                               std::u16string* aPassword, bool aForServer)
{
    std::lock_guard hold(sfTablesPadlock);
    try
    {
        if (TqmServerRootTable* open = sfFindTable(aTableName))
        {
            const uint32_t checked = open->srtCheckPasswords(aPasswords);
            // A read-only refusal is let through, since looking at the structure changes nothing;
            // other password refusals end the call.
            if (checked != 0 && checked != qmTableReadOnlyErrorCode) return checked;
            aDictionary->Assign(open->Dictionary());
            if (aIsLink) *aIsLink = open->FileIsLink();
            if (aPassword) *aPassword = open->ExtractPassword();
            return 0;
        }
        // File steps left over from an interrupted change are dealt with before the folder is
        // searched, so the look does not meet a table halfway through its renames.
        if (!sfInMemOnly) TqmFileSteps::FinishLeft(sfPath);
        // sfTableExists answers 0 for a table that is there. An in-memory folder has no files to
        // look for, so a table that is not open does not exist.
        if (sfInMemOnly || sfTableExists(aTableName) != 0)
            return qmTableNotFound(u" Root table \"" + aTableName + u"\" not found");
        // Opened read-only and shared for the look only.
        auto* table = qmNew<TqmServerRootTable>(this, aTableName, omReadOnly, smShared, tsPersistent);
        bool readOnly = false;
        uint32_t result = table->srtOpen(nullptr, aPasswords, readOnly, 0, aForServer);
        if (result == 0)
        {
            aDictionary->Assign(table->Dictionary());
            if (aIsLink) *aIsLink = table->FileIsLink();
            if (aPassword) *aPassword = table->ExtractPassword();
        }
        // The table object served only for this look; the dictionary was taken over with Assign
        // before it goes.
        qmFree(table);
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Builds a new table in a transaction of its own and hands it back open and exclusive in aTable.
// On failure aTable is null and the code tells why. aStoredName lets the table be built under one
// name while carrying another inside; aAdopt passes ownership of the dictionary to this call, even
// when it refuses.
uint32_t TqmServerFolder::sfCreateTable(const std::u16string& aTableName, const std::u16string& aPassword,
                                        TqmServerRootTable*& aTable, TqmTableScope aTableScope,
                                        TqmDataDictionary* aDictionary, bool aForServer,
                                        const std::u16string* aStoredName, bool aAdopt)
{
    aTable = nullptr;
    // An adopted dictionary is freed with the table, or here when no table takes it.
    bool adoptPending = aAdopt;
    auto release = [&]
    {
        if (adoptPending) qmFree(aDictionary);
    };
    // The other temporary scopes remain allowed in a read-only folder.
    if (sfReadOnly && (aTableScope == tsPersistent || aTableScope == tsTempGlobal))
    {
        release();
        return qmDatabaseReadOnlyErrorCode;
    }
    if (sfInMemOnly && aTableScope == tsPersistent)
    {
        release();
        return EqmBaseException::qmSetMessage(
            qmCapabilityNotSupportedErrorCode,
            u"TableScope tsPersistent is not supported for in-memory database");
    }
    std::lock_guard hold(sfTablesPadlock);
    TqmServerRootTable* table = nullptr;
    uint32_t result;
    try
    {
        // From here the dictionary belongs to the table being constructed, so it must not be
        // released a second time. The cast below requires an adopted dictionary to be a
        // TqmServerDataDict.
        adoptPending = false;
        table = qmNew<TqmServerRootTable>(this, aTableName, omReadWrite, smExclusive, aTableScope,
                                          aAdopt ? static_cast<TqmServerDataDict*>(aDictionary) : nullptr);
        // The transaction frees itself when its last level ends.
        auto* trans =
            qmNew<TqmFolderTransaction>(sfServerEngine->BufferManager(), aTableScope != tsPersistent);
        // The attributes add up by scope: tsTempGlobal and tsTempDatabase get both the temporary
        // and the memory flag, another temporary scope only the first, and tsPersistent starts at
        // 0.
        TqmFileAttributes attributes = 0;
        if (aTableScope != tsPersistent) attributes |= qmFileAttr(qmfaTemporary);
        if (aTableScope == tsTempGlobal || aTableScope == tsTempDatabase)
            attributes |= qmFileAttr(qmfaMemTable);
        // Built under a work name to take a table's place by file steps, which remove it unless they
        // complete: its commits journal nothing.
        if (aStoredName && aTableScope == tsPersistent) attributes |= qmUnjournaledFileAttr;
        TqmUnicodeStrings passwords;
        if (!aPassword.empty()) passwords.push_back(aPassword);
        result = table->srtBuild(trans, passwords, aStoredName ? *aStoredName : aTableName, attributes,
                                 aDictionary, aForServer);
        // Only a build that returned 0 is committed. If the commit throws, the transaction is
        // rolled back and the exception goes on to the outer handler, which makes it the result; a
        // build that returned an error is rolled back without an exception.
        if (result == 0) try
            {
                trans->Commit();
            }
            catch (...)
            {
                trans->Rollback();
                throw;
            }
        else
            trans->Rollback();
    }
    catch (...)
    {
        result = asoConvertException();
    }
    // A table that was not completed is freed here, so the caller never has to clean up after a
    // non-zero result.
    if (result != 0)
        qmFree(table);
    else
        aTable = table;
    return result;
}

// Creates a table under a name that may already be taken. An idle open table of that name is
// closed, and existing files are deleted only with aOverWrite. The dictionary stays the caller's,
// because sfCreateTable is called without adoption.
uint32_t TqmServerFolder::sfTableBuild(bool aOverWrite, const std::u16string& aTableName,
                                       const std::u16string& aPassword, bool aForServer,
                                       TqmDataDictionary* aDictionary, TqmTableScope aTableScope)
{
    try
    {
        const TqmEngineArg args[] = {aOverWrite, aTableName, static_cast<TqmObject*>(aDictionary),
                                     int32_t(aTableScope)};
        // Extenders are asked before anything is touched and a non-zero answer stops the build.
        // The second call, with false, tells them afterwards and its result is not used.
        if (uint32_t refused = NotifyExtenders(eaTableBuild, true, args)) return refused;
        if (sfReadOnly) return qmDatabaseReadOnlyErrorCode;
        std::lock_guard hold(sfTablesPadlock);
        // The open table must go first, as its files could not be replaced under it; one still in
        // use ends the build.
        if (TqmServerRootTable* open = sfFindTable(aTableName))
            if (!sfFreeIfInactive(open, true)) return cTableOpenErrorCode;
        // An empty name is refused for every scope, while the characters are tested only for
        // persistent tables.
        if (aTableName.empty() || (aTableScope == tsPersistent && !qmIsValidNameChars(aTableName)))
            return cInvalidTableNameErrorCode;
        if (sfTableExists(aTableName) == 0)
        {
            if (!aOverWrite) return cTableExistsErrorCode;
            TqmUnicodeStrings passwords;
            if (!aPassword.empty()) passwords.push_back(aPassword);
            // The old table goes through the full deletion, with its own question to the extenders
            // and its password check. Whatever code that gives, the caller sees the read-only
            // code.
            if (sfTableDelete(aTableName, passwords, aForServer) != 0) return qmTableReadOnlyErrorCode;
        }
        TqmServerRootTable* table = nullptr;
        if (uint32_t result =
                sfCreateTable(aTableName, aPassword, table, aTableScope, aDictionary, aForServer))
            return result;
        // The table comes back open from sfCreateTable. It is closed here only if it reports
        // itself inactive; otherwise it stays open.
        if (table->srtIsInactive(false, false, 0)) qmFree(table);
        IncrementStructureGeneration(aTableName);
        NotifyExtenders(eaTableBuild, false, args);
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Deletes a table in two stages: an open one is checked and closed, then its files are removed.
// The dictionary is read to learn which files belong to the table; if it cannot be read because of
// damage, the folder listing is searched by name instead.
uint32_t TqmServerFolder::sfTableDelete(const std::u16string& aTableName, const TqmUnicodeStrings& aPasswords,
                                        bool aForServer)
{
    try
    {
        if (uint32_t refused = NotifyExtenders(eaTableDelete, true, {TqmEngineArg(aTableName)}))
            return refused;
        if (sfReadOnly) return qmDatabaseReadOnlyErrorCode;
        if (aTableName.empty()) return cInvalidTableNameErrorCode;
        std::lock_guard hold(sfTablesPadlock);
        TqmDictionaryHolder holder;
        TqmServerDataDict& dictionary = *holder.Dictionary;
        bool isLink = false;
        uint32_t read;
        if (TqmServerRootTable* open = sfFindTable(aTableName))
        {
            isLink = open->FileIsLink();
            // Never a table whose password was not given.
            const uint32_t checked = open->srtCheckPasswords(aPasswords);
            if (checked != 0 && checked != qmTableReadOnlyErrorCode) return checked;
            // The scope is read now because the pointer is dead once sfFreeIfInactive succeeds.
            const TqmTableScope scope = open->TableScope();
            if (!sfFreeIfInactive(open, true)) return cTableOpenErrorCode;
            // For a table that is not persistent, closing it was the whole deletion, so the file
            // work below is skipped.
            if (scope != tsPersistent) return 0;
        }
        read = sfTableGetDictionary(aTableName, aPasswords, &dictionary, &isLink, nullptr, aForServer);
        if (isLink) return qmTableReadOnlyErrorCode;
        FileSystem& fs = DefaultFileSystem();
        const std::u16string main = TableFileName(aTableName);
        // A file already missing is passed over, so a table with lost parts can still be deleted.
        // A failing deletion throws and ends the loop; files removed before it stay removed.
        auto remove = [&](const std::u16string& aPath)
        {
            try
            {
                if (fs.FileExists(aPath)) fs.DeleteFile(aPath);
            }
            catch (...)
            {
                throw EqmServerEngineException(cDeleteFailedErrorCode, u"DeleteFile (\"%s\")", {aPath});
            }
        };
        if (read == 0)
        {
            // Every file as it is spelt on disk, found before the main file goes.
            std::vector<std::u16string> paths = {main};
            TqmFilesDescriptor* files = dictionary.FilesDescriptor();
            // Descriptor 0 is the main file, which is already in the list, so the loop starts at
            // 1. A file count of 3 gives the main file and two more.
            for (int32_t i = 1; i < files->FileCount(); ++i)
                paths.push_back(TableFileName(aTableName, files->FileDescriptor(i)->Extension()));
            for (const std::u16string& path : paths)
                remove(path);
        }
        else if (read == cTableNotFoundErrorCode || read == cInvalidTableNameErrorCode)
            return read;
        else
        {
            // An enciphered table is never deleted without its password; a damaged one is, with every
            // file that carries its name, so none is left behind.
            if (read == qmTableReadOnlyErrorCode || IsPasswordError(read)) return read;
            // For Orders the prefix is "Orders.", so a file such as orders.abc is taken in any
            // letter case. Orders2.abc does not match, the bare "Orders." is too short, and
            // Orders.old.abc is kept because a second dot means it may belong to a table named
            // Orders.old.
            const std::u16string prefix = aTableName + u".";
            for (const FileInfo& entry : fs.ListDirectory(sfPath))
                if (!entry.IsDirectory && entry.Name.size() > prefix.size() &&
                    FileSystem::NamesEqualIgnoreCase(std::u16string_view(entry.Name).substr(0, prefix.size()),
                                                     prefix) &&
                    entry.Name.find(u'.', prefix.size()) == std::u16string::npos)
                    remove(sfPath + entry.Name);
        }
        // The directory is synchronised before the generation moves and the extenders hear of the
        // deletion, so they are told only once that call has succeeded.
        fs.SyncDirectory(sfPath);
        IncrementStructureGeneration(aTableName);
        NotifyExtenders(eaTableDelete, false, {TqmEngineArg(aTableName)});
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Empties a table by building a new one from its dictionary and password, not by deleting records.
// Temporary tables are rebuilt through sfTableBuild; persistent ones are built under a work name
// and swapped in by file steps, so the old files stay until the new ones are complete.
uint32_t TqmServerFolder::sfTableEmpty(const std::u16string& aTableName, const TqmUnicodeStrings& aPasswords,
                                       bool aForServer)
{
    try
    {
        if (sfReadOnly) return qmDatabaseReadOnlyErrorCode;
        if (aTableName.empty()) return cInvalidTableNameErrorCode;
        std::lock_guard hold(sfTablesPadlock);
        TqmDictionaryHolder holder;
        TqmServerDataDict& dictionary = *holder.Dictionary;
        std::u16string password;
        bool isLink = false;
        TqmTableScope scope = tsPersistent;
        if (TqmServerRootTable* open = sfFindTable(aTableName))
        {
            scope = open->TableScope();
            if (uint32_t refused =
                    NotifyExtenders(eaTableEmpty, true, {TqmEngineArg(aTableName), int32_t(scope)}))
                return refused;
            const uint32_t checked = open->srtCheckPasswords(aPasswords);
            // Unlike in sfTableDelete, the read-only answer is a refusal here too.
            if (checked != 0) return checked;
            // The same test as in sfFreeIfInactive, written out because the table must outlive it:
            // the dictionary, password and link flag are still to be taken from it before it is
            // freed.
            open->sbtLockIsInactive.fetch_add(1);
            const bool inactive = open->srtIsInactive(true, true, 1);
            open->sbtLockIsInactive.fetch_sub(1);
            if (!inactive) return cTableOpenErrorCode;
            dictionary.Assign(open->Dictionary());
            password = open->ExtractPassword();
            isLink = open->FileIsLink();
            qmFree(open);
        }
        else
        {
            // A table that is not open is treated as persistent, the value scope was given above.
            if (uint32_t refused =
                    NotifyExtenders(eaTableEmpty, true, {TqmEngineArg(aTableName), int32_t(scope)}))
                return refused;
            if (uint32_t read =
                    sfTableGetDictionary(aTableName, aPasswords, &dictionary, &isLink, &password, aForServer))
                return read;
        }
        if (isLink) return qmTableReadOnlyErrorCode;
        uint32_t result;
        if (scope != tsPersistent)
            result = sfTableBuild(true, aTableName, password, aForServer, &dictionary, scope);
        else
        {
            // The empty table is built beside the old one and takes its place in one recoverable step.
            const std::u16string work = cEmptyPrefix + aTableName;
            const std::u16string ext = sfServerEngine->TableExtension();
            TqmFilesDescriptor* files = dictionary.FilesDescriptor();
            TqmFileSteps steps(sfPath);
            for (int32_t i = 0; i < files->FileCount(); ++i)
            {
                const std::u16string e = i == 0 ? ext : files->FileDescriptor(i)->Extension();
                steps.AddNewFile(work + u"." + e);
                steps.AddDelete(aTableName + u"." + e);
                steps.AddRename(work + u"." + e, aTableName + u"." + e);
                // The old file may be spelt in another letter case on disk.
                const std::u16string old =
                    (i == 0 ? TableFileName(aTableName) : TableFileName(aTableName, e)).substr(sfPath.size());
                // If the disk has ORDERS.abc where Orders.abc was expected, the deletion above
                // names the wrong spelling, so the real one is added; otherwise the old file could
                // remain beside the new one where case matters.
                if (old != aTableName + u"." + e) steps.AddDelete(old);
            }
            // The steps are prepared before the first new file is created, so the work files are
            // already known to them if the build breaks off.
            steps.Prepare();
            TqmServerRootTable* table = nullptr;
            // The new files carry the table's own name in "$TableName".
            result = sfCreateTable(work, password, table, tsPersistent, &dictionary, aForServer, &aTableName);
            if (result == 0)
            {
                try
                {
                    // The commits of these files are not journaled, so their content must reach
                    // the disk before the old files are given up for them.
                    table->srtSyncUnjournaledFiles();
                }
                catch (...)
                {
                    qmFree(table);
                    steps.Undo();
                    throw;
                }
                // The table is freed before the steps run, since it holds its files open
                // exclusively under the work name that is about to change.
                qmFree(table);
                try
                {
                    steps.CommitAndApply();
                }
                catch (...)
                {
                    // Failed before it was recorded, the change is given up: the empty files go (once the
                    // change began, the undo leaves it to the record).
                    steps.Undo();
                    throw;
                }
                // Only this branch needs it; for a temporary table sfTableBuild has already done
                // it.
                IncrementStructureGeneration(aTableName);
            }
            else
                steps.Undo();
        }
        if (result == 0) NotifyExtenders(eaTableEmpty, false, {TqmEngineArg(aTableName), int32_t(scope)});
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Renames a table by renaming all its files together. An open persistent table is closed first,
// after its dictionary has been copied, because the file list comes from there; an open temporary
// table is renamed in memory.
uint32_t TqmServerFolder::sfTableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                                        const TqmUnicodeStrings& aPasswords, bool aForServer)
{
    try
    {
        if (sfReadOnly) return qmDatabaseReadOnlyErrorCode;
        std::lock_guard hold(sfTablesPadlock);
        TqmServerRootTable* open = sfFindTable(aOldName);
        // Both names may lead to the same open table, which must not be closed as an obstacle to
        // itself. A different table under the new name is closed if idle, but its files still
        // block the rename in the next test.
        if (TqmServerRootTable* target = sfFindTable(aNewName); target && target != open)
        {
            target->sbtLockIsInactive.fetch_add(1);
            const bool inactive = target->srtIsInactive(false, true, 1);
            target->sbtLockIsInactive.fetch_sub(1);
            if (!inactive) return cTableExistsErrorCode;
            qmFree(target);
        }
        if (sfTableExists(aNewName) == 0) return cTableExistsErrorCode;
        TqmDictionaryHolder holder;
        TqmServerDataDict& dictionary = *holder.Dictionary;
        bool isLink = false;
        if (open)
        {
            const TqmTableScope scope = open->TableScope();
            if (uint32_t refused = NotifyExtenders(
                    eaTableRename, true, {TqmEngineArg(aOldName), TqmEngineArg(aNewName), int32_t(scope)}))
                return refused;
            if (uint32_t checked = open->srtCheckPasswords(aPasswords)) return checked;
            if (scope != tsPersistent)
            {
                // The extenders have agreed and the password is checked by now; with no files to
                // move, the open object takes the new name itself.
                open->srtRename(aNewName);
                return 0;
            }
            open->sbtLockIsInactive.fetch_add(1);
            const bool inactive = open->srtIsInactive(false, true, 1);
            open->sbtLockIsInactive.fetch_sub(1);
            if (!inactive) return cTableOpenErrorCode;
            // Copied before the table is freed, as the file list is needed further down.
            dictionary.Assign(open->Dictionary());
            isLink = open->FileIsLink();
            qmFree(open);
        }
        else
        {
            if (uint32_t refused =
                    NotifyExtenders(eaTableRename, true, {TqmEngineArg(aOldName), TqmEngineArg(aNewName)}))
                return refused;
            if (uint32_t read =
                    sfTableGetDictionary(aOldName, aPasswords, &dictionary, &isLink, nullptr, aForServer))
                return read;
        }
        if (isLink) return qmTableReadOnlyErrorCode;
        // The new name becomes a file name, so it is tested before any step is recorded.
        if (!qmIsValidNameChars(aNewName)) return cInvalidTableNameErrorCode;
        const std::u16string ext = sfServerEngine->TableExtension();
        // Cuts the table extension off a name in any letter case: with abc, Orders.ABC becomes
        // Orders. A name that is nothing but ".abc" is left whole, as the result would be empty.
        auto strip = [&](const std::u16string& aName)
        {
            const std::u16string suffix = u"." + ext;
            if (aName.size() > suffix.size() &&
                ascii::SameText(aName.substr(aName.size() - suffix.size()), suffix))
                return aName.substr(0, aName.size() - suffix.size());
            return aName;
        };
        const std::u16string from = strip(aOldName), to = strip(aNewName);
        // All files change their names in one step that the folder's next open finishes after a power
        // cut; a rename that fails is turned back.
        TqmFileSteps steps(sfPath), back(sfPath);
        TqmFilesDescriptor* files = dictionary.FilesDescriptor();
        for (int32_t i = 0; i < files->FileCount(); ++i)
        {
            const std::u16string e = i == 0 ? ext : files->FileDescriptor(i)->Extension();
            // The files may be spelt in another letter case on disk.
            const std::u16string source =
                (i == 0 ? TableFileName(from) : TableFileName(from, e)).substr(sfPath.size());
            steps.AddRename(source, to + u"." + e);
            // Each pair is also stored the other way round, so back can restore the spelling found
            // on disk and not just the name the caller gave.
            back.AddRename(to + u"." + e, source);
        }
        try
        {
            steps.CommitAndApply();
        }
        catch (...)
        {
            // The code is taken first, while the original exception is the current one; trouble in
            // turning back then cannot replace the cause that the caller gets.
            const uint32_t failed = asoConvertException();
            try
            {
                back.CommitAndApply();
            }
            catch (...)
            {
                // The step record stays: the folder's next open finishes the rename.
            }
            return failed;
        }
        // Both names have changed meaning: the old one no longer leads to the table and the new
        // one now does.
        IncrementStructureGeneration(aOldName);
        IncrementStructureGeneration(aNewName);
        NotifyExtenders(eaTableRename, false, {TqmEngineArg(aOldName), TqmEngineArg(aNewName)});
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

} // namespace qm
