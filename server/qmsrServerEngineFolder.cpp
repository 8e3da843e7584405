/*
 * Runs a table directory as one shared object: it restores the log sequence counter when the
 * folder opens, answers which tables exist, closes idle ones and records which tables have
 * changed. The folder's constructor creates the transaction manager, whose own constructor calls
 * back into the half-built folder for its path, flags and table files, and may turn it read-only.
 * On the way down the root tables are freed first and the manager last, so the closing save stores
 * the counter as the tables left it. Methods that answer with an error code use 0 for success.
 * Several methods lock a padlock the same thread already holds, so the padlocks have to be
 * reentrant.
 */
#include "server/qmsrServerEngineFolder.h"

#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTable.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qm
{

namespace
{

constexpr uint32_t cFolderFileSize = 8;
constexpr uint64_t cTableLSNOffset = 8;

// Goes from the highest byte down, so each shift makes room for the next lower one, whatever the
// machine's byte order: 2C 01 and six zero bytes give 1, then 1 * 256 + 44 = 300. The sum is kept
// unsigned so that the shifts stay well defined for a number with its top bit set.
TqmLSN DecodeLSN(const uint8_t* aBytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | aBytes[i];
    return TqmLSN(value);
}

void EncodeLSN(TqmLSN aValue, uint8_t* aBytes)
{
    uint64_t value = uint64_t(aValue);
    for (int i = 0; i < 8; ++i, value >>= 8)
        aBytes[i] = uint8_t(value);
}

bool EndsWithText(std::u16string_view aText, std::u16string_view aEnd)
{
    // The size check has to come first: with a text shorter than the ending the unsigned
    // subtraction would wrap and substr would raise.
    return aText.size() >= aEnd.size() &&
           FileSystem::NamesEqualIgnoreCase(aText.substr(aText.size() - aEnd.size()), aEnd);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmServerTransactionMgr

TqmServerTransactionMgr::TqmServerTransactionMgr(TqmServerFolder* aFolder)
    : TqmBaseTransactionMgr(aFolder->ServerEngine()->BufferManager()), stmFolder(aFolder)
{
    // Runs inside the folder's constructor, before the folder is registered: only the members set
    // in its initializer list may be used from here on.
    stmLoadConfig();
}

TqmServerTransactionMgr::~TqmServerTransactionMgr()
{
    stmSaveConfig(true);
}

std::u16string TqmServerTransactionMgr::FolderFilePath() const
{
    // No separator is added here or in the other file names, so the folder's path has to end with
    // one.
    return stmFolder->Path() + qmFolderFileName;
}

std::u16string TqmServerTransactionMgr::JournalFileName(uint32_t aNumber) const
{
    return stmFolder->Path() + Format(u"%u", {aNumber}) + u"." + qmJournalExtension;
}

TqmLSN TqmServerTransactionMgr::stmReadTableLSN(const std::u16string& aFileName)
{
    try
    {
        std::unique_ptr<File> file = DefaultFileSystem().Open(aFileName, FileAccess::Read, FileShare::Shared,
                                                              FileDisposition::OpenExisting);
        uint8_t bytes[8];
        const size_t read = file->ReadAt(cTableLSNOffset, bytes, sizeof bytes);
        file->Close();
        // A file too short to hold all eight bytes counts as 0, like one that cannot be opened; 0
        // never raises the maximum taken by stmScanNextLSN.
        return read == sizeof bytes ? DecodeLSN(bytes) : 0;
    }
    catch (...)
    {
        return 0;
    }
}

TqmLSN TqmServerTransactionMgr::stmScanNextLSN()
{
    TqmLSN highest = 0;
    if (stmFolder->InMemOnly()) return 1;
    // With tables at 40 and 95 and one that reads as 0, the result is 96; with no tables it is 0 +
    // 1 = 1. The names come without extension, and TableFileName finds the spelling on disk again.
    for (const std::u16string& name : stmFolder->TableFileNames())
        highest = std::max(highest, stmReadTableLSN(stmFolder->TableFileName(name)));
    return highest + 1;
}

bool TqmServerTransactionMgr::ReadFolderFile(File& aFile, TqmLSN& aValue)
{
    if (aFile.Size() != cFolderFileSize) return false;
    uint8_t bytes[cFolderFileSize];
    if (aFile.ReadAt(0, bytes, sizeof bytes) != sizeof bytes) return false;
    // Set only on success; on either refusal above, the caller's value is left as it was.
    aValue = DecodeLSN(bytes);
    return true;
}

void TqmServerTransactionMgr::stmLoadConfig()
{
    if (stmFolder->InMemOnly())
    {
        btmBufferManager->SetNextLSN(1);
        return;
    }
    FileSystem& fs = DefaultFileSystem();
    const std::u16string path = FolderFilePath();
    TqmLSN fromFile = 0;
    if (!stmFolder->sfReadOnly)
    {
        try
        {
            const bool existed = fs.FileExists(path);
            // Held exclusively until the manager closes it: two writers would each save their own
            // counter over the other's.
            stmConfigFile = fs.Open(path, FileAccess::ReadWrite, FileShare::Exclusive,
                                    FileDisposition::OpenAlways, FileFlags::WriteThrough);
            // Syncing a file does not make its directory entry durable, so a newly created one
            // needs the folder synced too. If this raises, the folder turns read-only like after a
            // failed open.
            if (!existed) fs.SyncDirectory(stmFolder->Path());
        }
        catch (...)
        {
            // A folder file that cannot be written makes the folder read-only.
            stmConfigFile.reset();
            stmFolder->sfReadOnly = true;
        }
    }
    // Reached by a folder opened read-only and by one that has just become so above. Without a
    // file the handle stays empty and only the table scan counts.
    if (stmFolder->sfReadOnly && fs.FileExists(path))
        stmConfigFile = fs.Open(path, FileAccess::Read, FileShare::ShareRead, FileDisposition::OpenExisting);
    if (stmConfigFile && !ReadFolderFile(*stmConfigFile, fromFile)) fromFile = 0;
    // Neither the file nor the tables alone can be trusted after a crash: the larger of both, and the
    // counter is raised before anything is written.
    btmBufferManager->SetNextLSN(std::max(fromFile, stmScanNextLSN()));
    // Stores the counter just set: with 120 in the file and 150 as the tables' largest it is 151,
    // with 200 in the file it stays 200. The handle stays open for the save at closing.
    stmSaveConfig(false);
}

void TqmServerTransactionMgr::stmSaveConfig(bool aClose)
{
    if (stmConfigFile && !stmFolder->sfReadOnly && !stmFolder->InMemOnly())
    {
        try
        {
            uint8_t bytes[cFolderFileSize];
            EncodeLSN(btmBufferManager->NextLSN(), bytes);
            stmConfigFile->WriteAt(0, bytes, sizeof bytes);
            // Cuts a longer file back to size; ReadFolderFile would otherwise refuse it at the
            // next open, however good its first eight bytes are.
            stmConfigFile->SetSize(cFolderFileSize);
            stmConfigFile->Sync();
        }
        catch (...)
        {
            // The tables still hold their numbers; the next open scans them.
        }
    }
    // Stands outside the write condition because a read-only folder may hold a handle too, which
    // is closed without writing.
    if (aClose && stmConfigFile)
    {
        try
        {
            stmConfigFile->Close();
        }
        catch (...)
        {
        }
        stmConfigFile.reset();
    }
}

TqmBaseJournalEngine* TqmServerTransactionMgr::CreateJournal(uint32_t aNumber)
{
    // Loaded once, so that the checks and the call below use the same class even if another is
    // registered meanwhile. Callers have to expect a null result.
    const TqmJournalEngineClassInfo* journalClass = qmJournalEngineClass.load();
    if (stmFolder->InMemOnly() || stmFolder->ReadOnly() || !journalClass || !journalClass->Create)
        return nullptr;
    return journalClass->Create(JournalFileName(aNumber));
}

// ---------------------------------------------------------------------------------------------------
// TqmServerFolder

QM_CLASS_INFO(TqmServerFolder, TqmLockedOptionsExtendableServerObject)

TqmServerFolder::TqmServerFolder(TqmServerEngine* aServerEngine, const std::u16string& aPath)
    : TqmLockedOptionsExtendableServerObject(nullptr), sfServerEngine(aServerEngine), sfPath(aPath),
      sfInMemOnly(aServerEngine->HasOption(seoInMemOnly) || aPath.empty() || aPath[0] == u'#'),
      sfReadOnly(!sfInMemOnly && aServerEngine->HasOption(seoReadOnly)),
      sfForceFailSafe(aServerEngine->HasOption(seoForceFailSafe)), sfTables(dupError)
{
    stTransManager = qmNew<TqmServerTransactionMgr>(this);
    // A constructor that raises gets no destructor call, so the manager is freed by hand here,
    // which also closes the folder file.
    try
    {
        std::lock_guard hold(sfServerEngine->FoldersPadlock());
        sfServerEngine->Folders().AddObject(sfPath, this);
        sfRegistered = true;
    }
    catch (...)
    {
        qmFreeAndNil(stTransManager);
        throw;
    }
}

TqmServerFolder::~TqmServerFolder()
{
    {
        // The root tables go with their folder, the last one first.
        std::lock_guard tables(sfTablesPadlock);
        // A root table normally takes itself off the list when freed. The second count check
        // removes the entry if it did not, so the loop moves on and never frees the same table
        // twice.
        while (sfTables.Count() > 0)
        {
            const int last = sfTables.Count() - 1;
            qmFree(static_cast<TqmServerRootTable*>(sfTables.Objects(last)));
            if (sfTables.Count() > last) sfTables.Delete(last);
        }
    }
    std::lock_guard databases(sfDatabasesPadlock);
    sfServerEngine->SetFolderInactive(this, false);
    if (sfRegistered)
    {
        std::lock_guard folders(sfServerEngine->FoldersPadlock());
        int index;
        if (sfServerEngine->Folders().Find(sfPath, index)) sfServerEngine->Folders().Delete(index);
    }
    // The manager's destructor still reads this folder's flags, so it has to run while the
    // folder's members are alive.
    qmFreeAndNil(stTransManager);
}

void TqmServerFolder::AfterConstruction()
{
    TqmLockedOptionsExtendableServerObject::AfterConstruction();
    sfServerEngine->CountFolder(1);
    sfLockedIncDone = true;
}

void TqmServerFolder::BeforeDestruction()
{
    asoMarkDestroying();
    if (sfLockedIncDone)
    {
        // Cleared before counting down, so the engine's count is lowered once at most, and not at
        // all if AfterConstruction never got as far as raising it.
        sfLockedIncDone = false;
        sfServerEngine->CountFolder(-1);
    }
    TqmLockedOptionsExtendableServerObject::BeforeDestruction();
}

void TqmServerFolder::IncrementStructureGeneration()
{
    std::lock_guard hold(sfGenerationsLock);
    // fetch_add returns the old value, hence the + 1: from 7 both become 8. Whatever was read at 7
    // is then stale for every table, and what is read at 8 is not.
    sfAnyTableGeneration = sfStructureGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void TqmServerFolder::IncrementStructureGeneration(const std::u16string& aTableName)
{
    std::lock_guard hold(sfGenerationsLock);
    sfTableGenerations[CharUpper(aTableName)] =
        sfStructureGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Every name ever built, dropped or renamed here would stay for the folder's life: past the limit the
    // oldest goes into the count of changes that may concern any table, which answers the same for what
    // was read since and "changed" for what was read before.
    if (sfTableGenerations.size() <= cTableGenerationsKept) return;
    // The entry just written holds the highest count, so it is not the one dropped; the map goes
    // from 257 entries back to 256.
    const auto oldest = std::min_element(sfTableGenerations.begin(), sfTableGenerations.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // The maximum keeps a newer general change from being lost. With 10 here and 40 in the dropped
    // entry it becomes 40, so a table read at 30 now reports a change; with 50 here it stays 50.
    sfAnyTableGeneration = std::max(sfAnyTableGeneration, oldest->second);
    sfTableGenerations.erase(oldest);
}

size_t TqmServerFolder::TableGenerationsKept()
{
    std::lock_guard hold(sfGenerationsLock);
    return sfTableGenerations.size();
}

// aGeneration has to be taken before the table is read, or a change made in between goes
// unnoticed. For a last change at 12, the answer is true for 11 and false for 12.
bool TqmServerFolder::TableChangedSince(const std::u16string& aTableName, int32_t aGeneration)
{
    std::lock_guard hold(sfGenerationsLock);
    if (sfAnyTableGeneration > aGeneration) return true;
    const auto found = sfTableGenerations.find(CharUpper(aTableName));
    return found != sfTableGenerations.end() && found->second > aGeneration;
}

TqmBaseServerEngine* TqmServerFolder::asoServerEngine()
{
    return sfServerEngine;
}

void TqmServerFolder::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmLockedOptionsExtendableServerObject::WriteInfo(aContainer);
    aContainer->AddString(u"Path", sfPath);
    aContainer->AddBoolean(u"InMemOnly", sfInMemOnly);
    aContainer->AddBoolean(u"ReadOnly", sfReadOnly);
    // A dump is made inside table operations, with a table's own padlocks held (its lock gate, its
    // cursor list); the folder's padlocks come before those, so both are only tried.
    if (sfDatabasesPadlock.TryLock())
    {
        // Takes over the padlock TryLock has already got and releases it at the end of the block;
        // locking again here would leave one lock unreleased.
        std::lock_guard hold(sfDatabasesPadlock, std::adopt_lock);
        aContainer->AddString(u"OpenDatabases",
                              qmCountText(sfDatabasesHead, &TqmServerDatabase::sdFolderNext));
        if (qmServerInfoDetailed())
            qmAddInfoList(aContainer, u"Databases", sfDatabasesPadlock, sfDatabasesHead,
                          &TqmServerDatabase::sdFolderNext);
    }
    if (!sfTablesPadlock.TryLock()) return;
    std::lock_guard hold(sfTablesPadlock, std::adopt_lock);
    aContainer->AddInteger(u"OpenTables", sfTables.Count());
}

bool TqmServerFolder::sfIsInactive(bool, bool)
{
    {
        std::lock_guard hold(sfDatabasesPadlock);
        if (sfDatabasesHead) return false;
    }
    std::lock_guard hold(sfTablesPadlock);
    for (int i = 0; i < sfTables.Count(); ++i)
    {
        auto* table = static_cast<TqmServerRootTable*>(sfTables.Objects(i));
        table->sbtLockIsInactive.fetch_add(1);
        const bool inactive = table->srtIsInactive(false, false, 1);
        // Lowered before the early return, so the table's counter is balanced for both answers.
        table->sbtLockIsInactive.fetch_sub(1);
        if (!inactive) return false;
    }
    return true;
}

uint32_t TqmServerFolder::sfCloseInactiveTables()
{
    if (!sfTablesPadlock.TryLock()) return qmRecordLockedErrorCode;
    std::lock_guard hold(sfTablesPadlock, std::adopt_lock);
    // A non-zero code from an extender stops the cleanup before any table is touched, and becomes
    // the result.
    if (uint32_t refused = NotifyExtenders(eaCloseInactiveTables, true)) return refused;
    // Freeing one table may take others off the list, so the index is checked again each time. If
    // the count falls from 5 to 2 after index 4, then 3 and 2 are skipped and the walk goes on at
    // 1.
    for (int i = sfTables.Count() - 1; i >= 0; --i)
        if (i < sfTables.Count())
        {
            auto* table = static_cast<TqmServerRootTable*>(sfTables.Objects(i));
            if (table->TableScope() == tsPersistent || table->TableScope() == tsTempUnnamed)
                sfFreeIfInactive(table, false);
        }
    return NotifyExtenders(eaCloseInactiveTables, false);
}

void TqmServerFolder::sfUpdateInactive()
{
    std::lock_guard hold(sfDatabasesPadlock);
    // The cheap tests come first, since sfIsInactive walks the open tables. A single table of a
    // scope other than tsPersistent keeps the folder active, used or not. The padlock is held from
    // the decision to the list update, so that the two agree.
    const bool inactive =
        !sfDatabasesHead && sfInMemoryCount.load() == 0 && !Destroying() && sfIsInactive(false, false);
    sfServerEngine->SetFolderInactive(this, inactive);
}

std::u16string TqmServerFolder::TableFileName(const std::u16string& aTableName) const
{
    const std::u16string file = aTableName + u"." + sfServerEngine->TableExtension();
    // Table files are found regardless of the letter case of their names.
    std::optional<std::u16string> found = DefaultFileSystem().FindName(sfPath, file);
    // When nothing on disk matches, the name is returned as asked for, which suits a file that is
    // still to be created.
    return sfPath + (found ? *found : file);
}

std::u16string TqmServerFolder::TableFileName(const std::u16string& aTableName,
                                              const std::u16string& aExtension) const
{
    const std::u16string main = TableFileName(aTableName).substr(sfPath.size());
    // Cuts the extension and its dot off by length, which keeps the spelling on disk. If the
    // extension were "dat", asking for "orders" could find "Orders.dat", and 10 - 3 - 1 = 6
    // characters leave "Orders".
    const std::u16string stem = main.substr(0, main.size() - sfServerEngine->TableExtension().size() - 1);
    const std::u16string file = stem + u"." + aExtension;
    std::optional<std::u16string> found = DefaultFileSystem().FindName(sfPath, file);
    return sfPath + (found ? *found : file);
}

TqmUnicodeStrings TqmServerFolder::TableFileNames()
{
    TqmUnicodeStrings names;
    if (sfInMemOnly) return names;
    const std::u16string ending = u"." + sfServerEngine->TableExtension();
    std::vector<FileInfo> entries;
    try
    {
        entries = DefaultFileSystem().ListDirectory(sfPath);
    }
    catch (...)
    {
        // A directory that cannot be listed looks like one without tables.
        return names;
    }
    // The size must be greater, not equal: a file named only "." and the extension would otherwise
    // give a table with an empty name.
    for (const FileInfo& entry : entries)
        if (!entry.IsDirectory && entry.Name.size() > ending.size() && EndsWithText(entry.Name, ending))
            names.push_back(entry.Name.substr(0, entry.Name.size() - ending.size()));
    return names;
}

uint32_t TqmServerFolder::sfTableExists(const std::u16string& aTableName)
{
    try
    {
        std::u16string name = aTableName;
        const std::u16string ending = u"." + sfServerEngine->TableExtension();
        if (EndsWithText(name, ending)) name.resize(name.size() - ending.size());
        std::lock_guard hold(sfTablesPadlock);
        int index;
        // Open tables are asked first, because temporary and in-memory ones have no file to be
        // found by the search below.
        if (sfTables.Find(name, index)) return 0;
        if (sfInMemOnly || qmIsGlobalTempTableName(name) || qmIsDatabaseTempTableName(name) || name.empty())
            return qmObjectNotFoundErrorCode;
        const std::u16string file = name + ending;
        return DefaultFileSystem().FindName(sfPath, file) ? 0 : qmObjectNotFoundErrorCode;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerFolder::sfTableGetList(TStrings& aList)
{
    aList.BeginUpdate();
    try
    {
        aList.Clear();
        // A table that is both open and on disk arrives from both sources; dupIgnore with the
        // case-blind comparison keeps it as one entry.
        TqmTableNameList names(dupIgnore);
        {
            std::lock_guard hold(sfTablesPadlock);
            for (int i = 0; i < sfTables.Count(); ++i)
                names.Add(sfTables.Strings(i));
            for (const std::u16string& name : TableFileNames())
                names.Add(name);
        }
        for (int i = 0; i < names.Count(); ++i)
            aList.Add(names.Strings(i));
    }
    catch (...)
    {
        // Ends the update on the failing path too, so that BeginUpdate is always matched. The
        // caller's list may be left empty or partly filled.
        aList.EndUpdate();
        return asoConvertException();
    }
    aList.EndUpdate();
    return 0;
}

uint32_t TqmServerFolder::sfTableMakeUniqueName(const std::u16string& aBaseName, std::u16string& aTableName)
{
    std::lock_guard hold(sfTablesPadlock);
    aTableName = aBaseName;
    // The number is added to aBaseName each time, not to the last try: with "tmp" and "tmp1" taken
    // the result is "tmp2". The two arguments must therefore be different strings. The name is not
    // reserved, so a caller that goes on to create the table has to hold the tables padlock around
    // both steps.
    for (uint32_t n = 1; sfTableExists(aTableName) == 0; ++n)
        aTableName = aBaseName + Format(u"%u", {n});
    return 0;
}

} // namespace qm
