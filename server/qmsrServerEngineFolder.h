#pragma once
// A database folder: one directory of table files, kept once per path by the server engine and shared
// by every database opened on it. The folder owns the list of its databases (the share checks), the
// list of the root tables open from it (one per name, shared by its databases; they come with the
// tables), its transaction manager and folder file, and its inactivity state, which the engine's
// cleanup reads to close folders nobody uses. A folder whose path is empty or begins with '#' lives in
// memory: no directory, no folder file, only temporary tables.
//
// The folder file "qmTrans.cfg" (exactly 8 bytes, in the folder):
//
//   offset 0, 8 bytes: signed 64-bit little-endian, the folder's next log sequence number
//
// It is a cache of what the table files say: block 0 of every table file holds the table's last log
// sequence number at file offset 8. When the folder opens, the next number is the larger of the file's
// (when it is 8 bytes) and the tables' largest + 1; the buffer manager's counter is raised to it first,
// then a fresh number is written and synced, and again when the folder closes. So the file never goes
// backwards and never hides a table written after it.
//
// Locking, outermost first: the engine's folders padlock, the databases padlock, the tables padlock;
// the engine's inactive-folder padlock innermost, only for list updates.

#include "platform/FileSystem.h"
#include "server/qmsdServerEngine.h"
#include "storage/qmsrBufferManager.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qm
{

class TqmServerDatabase;
class TqmServerEngine;
class TqmServerFolder;
class TqmServerRootTable;
class TqmDataDictionary;

inline constexpr char16_t qmFolderFileName[] = u"qmTrans.cfg";

// Table names of a folder, sorted, letter case ignored by the rule the table files are found by: two
// names are one entry exactly when they name one file.
class TqmTableNameList : public TStringList
{
  public:
    explicit TqmTableNameList(TDuplicates aDuplicates) : TStringList(aDuplicates, true, false) {}
    int CompareStrings(std::u16string_view a, std::u16string_view b) const override
    {
        return FileSystem::CompareNamesIgnoreCase(a, b);
    }
};

// Keeps the folder's next log sequence number in the folder file and names the folder's journals.
class TqmServerTransactionMgr : public TqmBaseTransactionMgr
{
  public:
    // Reads the folder file (or scans the tables), raises the buffer manager's counter and writes the
    // file; a folder file that cannot be written makes the folder read-only.
    explicit TqmServerTransactionMgr(TqmServerFolder* aFolder);
    // Writes a fresh number and closes the file.
    ~TqmServerTransactionMgr() override;

    // The journal object of number aNumber's file; nil for an in-memory or read-only folder or when
    // no journal class is registered.
    TqmBaseJournalEngine* CreateJournal(uint32_t aNumber) override;

    // The table's last log sequence number (8 bytes at offset 8); 0 when it cannot be read.
    static TqmLSN stmReadTableLSN(const std::u16string& aFileName);
    // The largest table LSN of the folder + 1 (1 without tables).
    TqmLSN stmScanNextLSN();
    std::u16string FolderFilePath() const;
    std::u16string JournalFileName(uint32_t aNumber) const;

  private:
    void stmLoadConfig();
    void stmSaveConfig(bool aClose);
    // The value of an 8-byte folder file; nothing for a missing file or one of another size.
    bool ReadFolderFile(File& aFile, TqmLSN& aValue);

    TqmServerFolder* stmFolder;
    std::unique_ptr<File> stmConfigFile;
};

class TqmServerFolder : public TqmLockedOptionsExtendableServerObject
{
    QM_CLASS(TqmServerFolder)

  public:
    // Registers in the engine's folder list (the caller holds the folders padlock).
    TqmServerFolder(TqmServerEngine* aServerEngine, const std::u16string& aPath);
    // Leaves the engine's lists, frees its root tables, then writes and closes the folder file.
    ~TqmServerFolder() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    TqmBaseServerEngine* asoServerEngine() override;

    TqmServerEngine* ServerEngine() const { return sfServerEngine; }
    const std::u16string& Path() const { return sfPath; }
    bool InMemOnly() const { return sfInMemOnly; }
    bool ReadOnly() const { return sfReadOnly; }
    bool ForceFailSafe() const { return sfForceFailSafe; }
    bool JournalChecked() const { return sfJournalChecked; }
    TqmServerTransactionMgr* TransManager() const { return stTransManager; }
    int32_t StructureGeneration() const { return sfStructureGeneration.load(std::memory_order_acquire); }
    // A change that may concern any table.
    void IncrementStructureGeneration();
    // A change of the named table (built, deleted, renamed, its dictionary or indexes changed).
    void IncrementStructureGeneration(const std::u16string& aTableName);
    // Whether a change since aGeneration (a value StructureGeneration gave) may concern the table, so that
    // what was read of it then is stale; letter case ignored.
    bool TableChangedSince(const std::u16string& aTableName, int32_t aGeneration);
    // The tables whose last change is remembered by name (at most cTableGenerationsKept).
    size_t TableGenerationsKept();
    static constexpr size_t cTableGenerationsKept = 256;

    void LockTables() { sfTablesPadlock.Lock(); }
    bool TryLockTables() { return sfTablesPadlock.TryLock(); }
    void UnlockTables() { sfTablesPadlock.Unlock(); }
    TqmPadlock& DatabasesPadlock() { return sfDatabasesPadlock; }
    TqmServerDatabase* DatabasesHead() const { return sfDatabasesHead; }

    // False while a database is open; otherwise True when every open root table is inactive (a
    // folder without tables is).
    bool sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose);
    // Tries the tables padlock (10241 when busy), then closes the root tables nobody uses.
    uint32_t sfCloseInactiveTables();
    // Puts the folder on the engine's inactive list, or takes it off; under the databases padlock.
    void sfUpdateInactive();
    // 0 when the table exists for the folder, 8712 when not (a name ending in "." and the table
    // extension is looked up without it).
    uint32_t sfTableExists(const std::u16string& aTableName);
    // The tables of the folder: the open root tables and the table files, without extension.
    uint32_t sfTableGetList(TStrings& aList);
    // aBaseName, or aBaseName followed by 1, 2, ... : the first that names no table.
    uint32_t sfTableMakeUniqueName(const std::u16string& aBaseName, std::u16string& aTableName);
    // The file of a table in the folder (path, name, ".", table extension).
    std::u16string TableFileName(const std::u16string& aTableName) const;
    // A further file of a table (path, name, ".", aExtension) as it is spelt on disk: beside the main
    // file, in the main file's spelling, so that no file of the table is missed under another case.
    std::u16string TableFileName(const std::u16string& aTableName, const std::u16string& aExtension) const;
    // The names (without extension) of the folder's table files, in any letter case of the extension.
    TqmUnicodeStrings TableFileNames();

    // The open root tables (under the tables padlock; the root tables add and remove themselves).
    void sfAddTable(const std::u16string& aName, TqmServerRootTable* aTable);
    void sfRemoveTable(TqmServerRootTable* aTable);
    TqmServerRootTable* sfFindTable(const std::u16string& aName);
    // The dictionary of a table (open, or read from its file); aIsLink and aPassword (the password the
    // file gives back) when asked.
    uint32_t sfTableGetDictionary(const std::u16string& aTableName, const TqmUnicodeStrings& aPasswords,
                                  TqmDataDictionary* aDictionary, bool* aIsLink, std::u16string* aPassword,
                                  bool aForServer);
    // A new root table built in a transaction of its own; nil name: an unnamed one. aAdopt: the table
    // takes aDictionary (a server dictionary) over, also when it fails.
    uint32_t sfCreateTable(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmServerRootTable*& aTable, TqmTableScope aTableScope,
                           TqmDataDictionary* aDictionary, bool aForServer,
                           const std::u16string* aStoredName = nullptr, bool aAdopt = false);
    uint32_t sfTableBuild(bool aOverWrite, const std::u16string& aTableName, const std::u16string& aPassword,
                          bool aForServer, TqmDataDictionary* aDictionary, TqmTableScope aTableScope);
    uint32_t sfTableDelete(const std::u16string& aTableName, const TqmUnicodeStrings& aPasswords,
                           bool aForServer);
    uint32_t sfTableEmpty(const std::u16string& aTableName, const TqmUnicodeStrings& aPasswords,
                          bool aForServer);
    // Every file of the table takes the new name in one recoverable step (a temporary table is renamed
    // in memory only).
    uint32_t sfTableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                           const TqmUnicodeStrings& aPasswords, bool aForServer);
    // A table that nobody uses is freed (its use counter checked around the close requests); True when
    // it is gone.
    bool sfFreeIfInactive(TqmServerRootTable* aTable, bool aRequestClose);

    // The database list and the cleanup's bookkeeping (the databases and the engine keep them).
    TqmServerDatabase* sfDatabasesHead = nullptr;
    TqmServerDatabase* sfDatabasesTail = nullptr;
    TDateTime sfInactiveSince = 0;
    bool sfInServerEngineInactiveFolders = false;
    TqmServerFolder* sfServerEngineInactiveFoldersPrev = nullptr;
    TqmServerFolder* sfServerEngineInactiveFoldersNext = nullptr;
    // Root tables of a scope other than tsPersistent.
    std::atomic<int32_t> sfInMemoryCount{0};
    // Set once the journal recovery check has run for the folder.
    bool sfJournalChecked = false;

  private:
    friend class TqmServerTransactionMgr;

    TqmServerEngine* sfServerEngine;
    std::u16string sfPath;
    bool sfInMemOnly;
    bool sfReadOnly;
    bool sfForceFailSafe;
    TqmServerTransactionMgr* stTransManager = nullptr;
    TqmPadlock sfDatabasesPadlock;
    TqmPadlock sfTablesPadlock;
    // Table name -> root table, sorted, names compared without regard to case.
    TqmTableNameList sfTables;
    bool sfLockedIncDone = false;
    bool sfRegistered = false;
    std::atomic<int32_t> sfStructureGeneration{0};
    // The count at each table's last change (upper-case names; the newest cTableGenerationsKept at most)
    // and at the last change of no one table; the count moves under this lock, so that a reader waiting
    // on it sees the change's table.
    std::mutex sfGenerationsLock;
    std::map<std::u16string, int32_t> sfTableGenerations;
    int32_t sfAnyTableGeneration = 0;
};

// Holds a folder's tables padlock for a scope.
class TqmFolderTablesLock
{
  public:
    explicit TqmFolderTablesLock(TqmServerFolder* aFolder) : fFolder(aFolder) { fFolder->LockTables(); }
    ~TqmFolderTablesLock() { fFolder->UnlockTables(); }
    TqmFolderTablesLock(const TqmFolderTablesLock&) = delete;
    TqmFolderTablesLock& operator=(const TqmFolderTablesLock&) = delete;

  private:
    TqmServerFolder* fFolder;
};

} // namespace qm
