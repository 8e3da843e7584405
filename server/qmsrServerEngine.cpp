/*
 * Runs the server side of a database engine: it sizes memory and temporary storage, tracks open
 * folders, opens sessions, and saves and loads its own settings. Initializing builds the buffer
 * manager, starting launches a timer thread that runs seCleanup, and stopping joins that thread
 * before the folders are freed. Folders and tables that fall out of use are appended to two
 * inactive lists, so the head of each list is its longest idle entry and cleanup works from there.
 * Where padlocks nest, seFoldersPadlock comes first, then a folder's tables padlock, and the
 * inactive-list padlocks are innermost. The configuration loaders go through the setters, which
 * call CheckInactive before they change anything.
 */
#include "server/qmsrServerEngine.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllIntrusiveList.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllThread.h"
#include "foundation/qmllUtils.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "server/qmllConfigSettings.h"
#include "server/qmsrServerEngineAliases.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineTable.h"
#include "storage/qmseSqlEngineBase.h"

#include <algorithm>
#include <mutex>

namespace qm
{

namespace
{

// The option names: enumeration names in the configuration, short names in the settings' value list.
constexpr const char16_t* cOptionNames[qmServerEngineOptionCount] = {
    u"seoReadOnly",        u"seoForceFailSafe", u"seoCloseInactiveFolders", u"seoCloseInactiveTables",
    u"seoInMemOnly",       u"seoIsSecure",      u"seoVerifyTableNames",     u"seoCloseAllWhenInactive",
    u"seoKeepSessionStats"};
// These follow the order of cOptionNames, each without its seo prefix. OptionByName compares
// against the long names, not these.
constexpr char16_t cOptionValueList[] =
    u"ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,"
    u"IsSecure,VerifyTableNames,CloseAllWhenInactive,KeepSessionStats";

constexpr uint32_t cCleanupInterval = 1000;
// Inactive folders: more than this many, or inactive for more than 2/3 of a day, are closed.
constexpr int32_t cMaxInactiveFolders = 16;
constexpr double cFolderInactiveDays = 2.0 / 3.0;
// The first attempt runs at once and the other 20 each wait cCloseTablesPause first, so
// seCloseInactiveTables sleeps for at most 20 * 50 ms, one second in total.
constexpr int cCloseTablesAttempts = 21;
constexpr uint32_t cCloseTablesPause = 50;
constexpr uint64_t cMB = 1024 * 1024;
constexpr uint64_t cTempStoreDivisor = 3145728; // a third, in MB

// Gives the index in cOptionNames, which is also the option's enumeration value and its bit number
// in the saved mask. An unknown name gives -1, and the loaders skip it, so a setting with a
// strange option name still loads.
int OptionByName(std::u16string_view aName)
{
    for (int i = 0; i < qmServerEngineOptionCount; ++i)
        if (StringListCompare(aName, cOptionNames[i], false) == 0) return i;
    return -1;
}

// Builds the numbered keys of the option list: the key Options with number 3 gives Options3.
// Numbering starts at 1 in both SaveConfig and LoadConfig.
std::u16string IntegerKey(const char16_t* aKey, int aNumber)
{
    return aKey + Format(u"%d", {aNumber});
}

// The journal class a name stands for, when it is a registered journal engine class.
const TqmJournalEngineClassInfo* JournalClassNamed(std::u16string_view aName)
{
    if (aName.empty()) return nullptr;
    TqmClass found = GetClass(aName);
    if (!found || !found->InheritsFrom(TqmBaseJournalEngine::StaticClass())) return nullptr;
    // The cast can still give null for a class that descends from the journal engine but carries
    // another kind of class info. The loaders take null as a reason to keep the current journal
    // class.
    return dynamic_cast<const TqmJournalEngineClassInfo*>(found);
}

// The journal class is held outside the engine object, so storing it while one engine loads its
// settings changes what other engines in the process see.
std::u16string JournalClassName()
{
    const TqmJournalEngineClassInfo* current = qmJournalEngineClass.load();
    return current ? current->ClassName() : std::u16string();
}

} // namespace

QM_CLASS_INFO(TqmServerEngine, TqmBaseServerEngine)

TqmServerEngine::TqmServerEngine(TComponent* aOwner)
    : TqmBaseServerEngine(aOwner), seFolders(dupError, true, true)
{
    // The null identifier when the random source fails.
    CreateGuid(seServerGuid);
    // Within a constructor the call resolves to this class's own seCreateAliasHandler, even where
    // a derived class overrides it. A derived engine that needs another handler has to set it
    // afterwards.
    SetAliasHandler(seCreateAliasHandler());
}

// Closes the engine first, then frees what it owns: the buffer manager and the current alias
// handler. The SQL engine is not owned and is left alone. Exceptions from Close are swallowed,
// because one that escaped a destructor would end the process.
TqmServerEngine::~TqmServerEngine()
{
    try
    {
        Close();
    }
    catch (...)
    {
    }
    // DoDeactivating normally has freed this already and left it null. It is still set when Close
    // threw before getting that far.
    qmFreeAndNil(seBufferManager);
    // The member is cleared before the handler is unlinked and freed. A destroying notification
    // from the handler therefore no longer matches in Notify, which would otherwise call SetActive
    // in the middle of destruction.
    if (TqmBaseAliasHandler* handler = std::exchange(seAliasHandler, nullptr))
    {
        UnlinkMutually(handler);
        qmFree(handler);
    }
}

TqmBaseAliasHandler* TqmServerEngine::seCreateAliasHandler()
{
    return qmNew<TqmSimpleAliasHandler>(nullptr);
}

// Swaps the alias handler and ties it to the engine, so that Notify hears of its destruction. The
// old handler is only unlinked, not freed; the engine frees just the one it holds when it is
// destroyed itself. Null is accepted and leaves the engine without a handler, in which case
// bseCreateInstance answers qmE_NOINTERFACE for it.
void TqmServerEngine::SetAliasHandler(TqmBaseAliasHandler* aValue)
{
    CheckInactive();
    if (seAliasHandler) UnlinkMutually(seAliasHandler);
    seAliasHandler = aValue;
    if (!aValue) return;
    aValue->SetDisplayName(u"Aliases");
    aValue->SetName(Name().empty() ? std::u16string() : Name() + u"_AliasHandler");
    LinkMutually(aValue);
}

void TqmServerEngine::SetName(const std::u16string& aName)
{
    // The handler's name is derived from the engine's, so a rename has to be carried over: an
    // engine called Main gets the handler Main_AliasHandler. An unnamed engine leaves its handler
    // unnamed too, rather than with a bare suffix.
    TqmBaseServerEngine::SetName(aName);
    if (seAliasHandler) seAliasHandler->SetName(aName.empty() ? std::u16string() : aName + u"_AliasHandler");
}

void TqmServerEngine::SetMaxRAM(int32_t aValue)
{
    CheckInactive();
    // Stored as given, in MB. A value below 1 asks ComputeMaxRAM to work out the limit when the
    // engine initializes.
    seMaxRAM = aValue;
}

void TqmServerEngine::SetTempStorePath(const std::u16string& aValue)
{
    CheckInactive();
    seTempStorePath = aValue;
}

void TqmServerEngine::SetTempStoreSize(int32_t aValue)
{
    CheckInactive();
    // Stored as given, in MB. Negative means computed at initialization, while 0 is a real setting
    // that gives no temporary storage.
    seTempStoreSize = aValue;
}

void TqmServerEngine::SetSqlEngine(TqmBaseSqlEngine* aValue)
{
    CheckInactive();
    // Setting the same engine again must not go through the unlink and link below.
    if (aValue == seSqlEngine) return;
    UnlinkMutually(seSqlEngine);
    seSqlEngine = aValue;
    // The engine does not own the SQL engine. The mutual link is what lets Notify drop the pointer
    // when the SQL engine is destroyed first.
    LinkMutually(aValue);
}

void TqmServerEngine::SetServerName(const std::u16string& aValue)
{
    CheckInactive();
    seServerName = aValue;
}

void TqmServerEngine::SetOptions(TqmServerEngineOptions aValue)
{
    CheckInactive();
    // Bits beyond the known options are dropped. With nine options the mask is (1 << 9) - 1 = 511,
    // so a value of 513 is stored as 1.
    seOptions = aValue & TqmServerEngineOptions((1u << qmServerEngineOptionCount) - 1);
}

void TqmServerEngine::SetTableExtension(const std::u16string& aValue)
{
    CheckInactive();
    // An unchanged value returns before the check, so only a new extension is validated. A
    // rejected one raises before the assignment and the old extension stays.
    if (aValue == seTableExtension) return;
    if (qmCheckIdentifier(aValue, qmInvalidFileExtensionErrorCode, false, true) != 0)
        RaiseComponentError(qmInvalidFileExtensionErrorCode);
    seTableExtension = aValue;
}

bool TqmServerEngine::DependsOn(TqmComponent* aComponent)
{
    // Without the null test, a null argument would match an engine that has no SQL engine set and
    // wrongly report a dependency.
    return aComponent && aComponent == seSqlEngine;
}

void TqmServerEngine::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    // When the alias handler or the SQL engine is being destroyed, the engine is taken out of
    // service while the pointer is still valid, and only then is the pointer cleared. A failure to
    // deactivate is swallowed, since the sender goes away regardless and the pointer must not be
    // left dangling.
    if (aOp == qmnoDestroying && aSender && (aSender == seAliasHandler || aSender == seSqlEngine))
    {
        try
        {
            SetActive(false);
        }
        catch (...)
        {
        }
        if (aSender == seAliasHandler) seAliasHandler = nullptr;
        if (aSender == seSqlEngine) seSqlEngine = nullptr;
    }
    TqmBaseServerEngine::Notify(aSender, aOp, aParam);
}

// ---------------------------------------------------------------------------------------------------
// Sizing and state transitions

int32_t TqmServerEngine::ComputeMaxRAM(int32_t aConfigured, uint64_t aPhysicalBytes)
{
    // A configured limit of 1 MB or more is used as it stands, with no check against the physical
    // memory.
    if (aConfigured >= 1) return aConfigured;
    const int64_t total = int64_t(aPhysicalBytes / cMB);
    // Leaves the system 2048 MB or a fifth of the memory, whichever is more, but never takes less
    // than half. With 16384 MB, a fifth is 3276, so the limit is 13108. With 3000 MB, subtracting
    // 2048 would leave 952, so half wins and the limit is 1500. The two rules meet at 4096 MB,
    // where both give 2048.
    return int32_t(std::max<int64_t>(total / 2, total - std::max<int64_t>(2048, total * 2 / 10)));
}

int32_t TqmServerEngine::ComputeTempStoreSize(int32_t aConfigured, int32_t aMaxRAM, bool aFreeKnown,
                                              uint64_t aFreeBytes, uint64_t aMaxFileBytes)
{
    if (aConfigured >= 0) return aConfigured;
    if (!aFreeKnown) return 0;
    // Takes the smallest of ten times the RAM limit, a third of the free space and a third of the
    // largest file, all in MB. With a limit of 2048 MB, 30 GB free and no tighter file limit, the
    // candidates are 20480 and 10240, so the result is 10240.
    const uint64_t size = std::min({uint64_t(std::max(aMaxRAM, 0)) * 10, aFreeBytes / cTempStoreDivisor,
                                    aMaxFileBytes / cTempStoreDivisor});
    // The cap keeps a huge volume from overflowing the signed 32-bit result.
    return int32_t(std::min<uint64_t>(size, INT32_MAX));
}

void TqmServerEngine::DoInitializing()
{
    TqmBaseServerEngine::DoInitializing();
    FileSystem& fs = DefaultFileSystem();
    std::u16string path = qmTrim(seTempStorePath);
    if (path.empty()) path = fs.TempFolder();
    const int32_t maxRAM = ComputeMaxRAM(seMaxRAM, qmPhysicalMemory());
    bool freeKnown = false;
    uint64_t freeBytes = 0, maxFile = 0;
    // The disk is asked only when the size has to be computed. Both queries must succeed before
    // freeKnown is set, so a half-filled pair of values is never used.
    if (seTempStoreSize < 0) try
        {
            freeBytes = fs.FreeSpace(path);
            maxFile = fs.MaxFileSize(path);
            freeKnown = true;
        }
        catch (...)
        {
            // Unknown free space: no temporary storage.
        }
    const int32_t tempStoreSize =
        ComputeTempStoreSize(seTempStoreSize, maxRAM, freeKnown, freeBytes, maxFile);
    // The manager stays in a local variable until both limits are set. If a setter throws, it is
    // freed here and seBufferManager is left untouched.
    auto* manager = qmNew<TqmBufferManager>(path);
    try
    {
        manager->SetMaxRAM(maxRAM);
        manager->SetTempStoreSize(tempStoreSize);
    }
    catch (...)
    {
        qmFree(manager);
        throw;
    }
    seBufferManager = manager;
}

void TqmServerEngine::DoDeactivating()
{
    // The buffer manager goes only after the base class has finished deactivating.
    TqmBaseServerEngine::DoDeactivating();
    qmFreeAndNil(seBufferManager);
    seExecutedStatements.store(0);
}

void TqmServerEngine::DoStarting()
{
    TqmBaseServerEngine::DoStarting();
    // The callback captures this, so the thread must not outlive the engine; DoStopping frees it.
    seCleanupThread = qmNewThread<TqmSimpleTimerThread>(int32_t(cCleanupInterval),
                                                        TqmThreadPriority(THREAD_PRIORITY_HIGHEST),
                                                        [this](TqmThread&) { seCleanup(); });
    std::lock_guard hold(seRetiredFilesPadlock);
    // Set last, once a thread exists that will close the files. Until then RetireFiles closes what
    // it is given at once instead of queueing it.
    seKeepsRetiredFiles = true;
}

void TqmServerEngine::DoStopping()
{
    {
        std::lock_guard hold(seRetiredFilesPadlock);
        // Cleared before the thread is stopped, so no file can join the queue after the final
        // CloseRetiredFiles below. Files retired from here on are closed by RetireFiles itself.
        seKeepsRetiredFiles = false;
    }
    // The thread stops (and is joined) before anything it could touch goes.
    qmFreeAndNil(seCleanupThread);
    // The thread is gone by now, so whatever it had not yet closed is closed here.
    CloseRetiredFiles();
    if (seSqlEngine) seSqlEngine->PrepareShutdown();
    TqmBaseServerEngine::DoStopping();
    // Folders are freed only after the SQL engine has prepared for shutdown and the base class has
    // stopped.
    FreeFolders();
    seExecutedStatements.store(0);
}

void TqmServerEngine::FreeFolders()
{
    std::lock_guard hold(seFoldersPadlock);
    // Works from the end and takes the count anew on each pass, because freeing a folder can
    // itself shorten the list. The Delete below runs only when the entry is still there, so that
    // no second folder is dropped by mistake.
    while (seFolders.Count() > 0)
    {
        const int last = seFolders.Count() - 1;
        qmFree(static_cast<TqmServerFolder*>(seFolders.Objects(last)));
        // A folder that could not go is left off the list all the same.
        if (seFolders.Count() > last) seFolders.Delete(last);
    }
}

// ---------------------------------------------------------------------------------------------------
// Inactive folders

void TqmServerEngine::SetFolderInactive(TqmServerFolder* aFolder, bool aInactive)
{
    std::lock_guard hold(seInactiveFoldersPadlock);
    // The flag in the folder records whether it is listed, which makes repeated calls harmless:
    // without it a second append would corrupt the links and the count. A repeated call with true
    // also keeps the first time stamp.
    if (aInactive == aFolder->sfInServerEngineInactiveFolders) return;
    if (aInactive)
    {
        qmListAppend<&TqmServerFolder::sfServerEngineInactiveFoldersPrev,
                     &TqmServerFolder::sfServerEngineInactiveFoldersNext>(seInactiveFoldersHead,
                                                                          seInactiveFoldersTail, aFolder);
        // The stamp is set together with the append to the tail, so the list stays ordered by time
        // and looking at the head is enough to find the longest idle folder.
        aFolder->sfInactiveSince = Now();
        ++seInactiveFoldersCount;
    }
    else
    {
        qmListUnlink<&TqmServerFolder::sfServerEngineInactiveFoldersPrev,
                     &TqmServerFolder::sfServerEngineInactiveFoldersNext>(seInactiveFoldersHead,
                                                                          seInactiveFoldersTail, aFolder);
        --seInactiveFoldersCount;
    }
    aFolder->sfInServerEngineInactiveFolders = aInactive;
}

void TqmServerEngine::SetTableInactive(TqmServerRootTable* aTable, bool aInactive)
{
    std::lock_guard hold(seInactiveTablesPadlock);
    // Works as SetFolderInactive does, with the flag, links and stamp kept in the table. The
    // padlock here is innermost, so nothing else may be locked while it is held.
    if (aInactive == aTable->srtInServerEngineInactiveTables) return;
    if (aInactive)
    {
        qmListAppend<&TqmServerRootTable::srtServerEngineInactiveTablesPrev,
                     &TqmServerRootTable::srtServerEngineInactiveTablesNext>(seInactiveTablesHead,
                                                                             seInactiveTablesTail, aTable);
        aTable->srtInactiveSince = Now();
        ++seInactiveTablesCount;
    }
    else
    {
        qmListUnlink<&TqmServerRootTable::srtServerEngineInactiveTablesPrev,
                     &TqmServerRootTable::srtServerEngineInactiveTablesNext>(seInactiveTablesHead,
                                                                             seInactiveTablesTail, aTable);
        --seInactiveTablesCount;
    }
    aTable->srtInServerEngineInactiveTables = aInactive;
}

bool TqmServerEngine::FolderCleanupDue()
{
    std::lock_guard hold(seInactiveFoldersPadlock);
    // A count of 17 is enough to be due, whatever the age. Otherwise the head decides: times are
    // in days, so 2/3 means 16 hours. An empty list is never due.
    return seInactiveFoldersCount > cMaxInactiveFolders ||
           (seInactiveFoldersHead && Now() - seInactiveFoldersHead->sfInactiveSince > cFolderInactiveDays);
}

// Frees the folders that report themselves inactive and returns an error code instead of throwing.
// One folder's failure does not stop the sweep; the last failure is what the caller gets.
uint32_t TqmServerEngine::seCloseInactiveFolders()
{
    try
    {
        std::lock_guard hold(seFoldersPadlock);
        uint32_t result = 0;
        // Freeing one folder may leave another inactive, so passes are repeated until one frees
        // nothing. A failed free does not set the flag, so a folder that cannot go does not keep
        // the loop running.
        for (bool freed = true; freed;)
        {
            freed = false;
            // The index is clamped because freeing one folder may remove several entries. If five
            // entries shrink to two while i is 4, the next index is min(3, 1) = 1, not a position
            // past the end.
            for (int i = seFolders.Count() - 1; i >= 0; i = std::min(i - 1, seFolders.Count() - 1))
            {
                auto* folder = static_cast<TqmServerFolder*>(seFolders.Objects(i));
                if (!folder->sfIsInactive(false, true)) continue;
                try
                {
                    qmFree(folder);
                    freed = true;
                }
                catch (...)
                {
                    result = bseConvertCurrentException(nullptr);
                }
            }
        }
        return result;
    }
    catch (...)
    {
        return bseConvertCurrentException(nullptr);
    }
}

uint32_t TqmServerEngine::seCloseInactiveTables()
{
    try
    {
        uint32_t result = 0;
        for (int attempt = 0; attempt < cCloseTablesAttempts; ++attempt)
        {
            if (attempt > 0) Sleep(cCloseTablesPause);
            // The padlock is tried rather than waited for, and it is released at the end of each
            // attempt, so it is not held during the pause. A failed try keeps the result of the
            // attempt before.
            if (!seFoldersPadlock.TryLock()) continue;
            std::lock_guard hold(seFoldersPadlock, std::adopt_lock);
            result = 0;
            // The sweep stops at the first folder that reports an error; a retry starts over with
            // all folders.
            for (int i = seFolders.Count() - 1; i >= 0 && result == 0; --i)
                result = static_cast<TqmServerFolder*>(seFolders.Objects(i))->sfCloseInactiveTables();
            // Only a locked record is worth another attempt. Success and any other error are
            // returned at once.
            if (result != qmRecordLockedErrorCode) return result;
        }
        // Busy to the end: nothing more could be done now.
        return result == qmRecordLockedErrorCode ? 0 : result;
    }
    catch (...)
    {
        return bseConvertCurrentException(nullptr);
    }
}

// Takes ownership of files that are to be closed later, by the cleanup thread, instead of in the
// caller's own time.
void TqmServerEngine::RetireFiles(std::vector<std::unique_ptr<File>> aFiles)
{
    std::lock_guard hold(seRetiredFilesPadlock);
    if (!seKeepsRetiredFiles) return; // closed here, as the vector goes
    for (std::unique_ptr<File>& file : aFiles)
        seRetiredFiles.push_back(std::move(file));
}

void TqmServerEngine::CloseRetiredFiles()
{
    std::vector<std::unique_ptr<File>> files;
    {
        std::lock_guard hold(seRetiredFilesPadlock);
        // The queue is swapped out under the padlock and closed outside it, so a slow close does
        // not hold up callers of RetireFiles.
        files.swap(seRetiredFiles);
    }
    for (std::unique_ptr<File>& file : files)
        try
        {
            file->Close();
        }
        catch (const EOSError&)
        {
            // a close that fails has released the file all the same
        }
}

void TqmServerEngine::seCleanup()
{
    CloseRetiredFiles();
    // Folders nobody used for 16 hours go, and the oldest of more than 16. The routine never waits
    // behind a client call: the folders padlock is only tried.
    while (FolderCleanupDue())
    {
        // A busy padlock ends the whole run, the table cleanup included; the timer thread calls
        // again later.
        if (!seFoldersPadlock.TryLock()) return;
        std::lock_guard folders(seFoldersPadlock, std::adopt_lock);
        TqmServerFolder* oldest;
        {
            std::lock_guard hold(seInactiveFoldersPadlock);
            // The list may have changed between the check and taking the folders padlock, so the
            // head is read again. Holding the folders padlock is what lets the pointer be used
            // after the inner padlock is released.
            oldest = seInactiveFoldersHead;
        }
        if (!oldest) return;
        // The folder's own padlocks are taken outside the inactive-list padlock, in their order.
        if (oldest->sfIsInactive(false, false)) try
            {
                qmFree(oldest);
            }
            catch (...)
            {
                bseConvertCurrentException(nullptr);
                // A folder that is in use after all, or could not be freed, is taken off the list.
                // Otherwise it would stay at the head and this loop would meet it again without
                // end.
                SetFolderInactive(oldest, false);
            }
        else
            SetFolderInactive(oldest, false);
    }
    seCleanupTables();
}

void TqmServerEngine::seCleanupTables()
{
    // Tables nobody used for 20 hours go, and the oldest of more than 256; no client call is waited
    // for: the folders padlock and the table's folder's tables padlock are only tried.
    constexpr int32_t cMaxInactiveTables = 256;
    constexpr double cTableCleanupDays = 5.0 / 6.0;
    // Handles one table per pass and releases the padlocks in between, so client calls can get in
    // between two tables.
    for (;;)
    {
        // The inactive-table padlock is innermost: it is held only to read the list, and the head is
        // read again once the folders and the folder's tables are held (nobody frees a table then).
        if (!seFoldersPadlock.TryLock()) return;
        std::lock_guard folders(seFoldersPadlock, std::adopt_lock);
        TqmServerRootTable* head;
        TqmServerFolder* folder = nullptr;
        {
            // A table may leave the list and be freed as soon as the padlock is released: read its folder
            // while it is listed.
            std::lock_guard inactive(seInactiveTablesPadlock);
            head = seInactiveTablesHead;
            if (head) folder = head->Folder();
        }
        if (!head) return;
        // This early return needs no unlock of the tables, as the try failed; the returns and the
        // loop end after it have to call UnlockTables by hand.
        if (!folder->TryLockTables()) return;
        bool due;
        {
            std::lock_guard inactive(seInactiveTablesPadlock);
            // The pointer comparison comes first: if another table has become the head meanwhile,
            // this one has left its place and nothing is freed in this run.
            due = head == seInactiveTablesHead && (seInactiveTablesCount > cMaxInactiveTables ||
                                                   Now() - head->srtInactiveSince > cTableCleanupDays);
        }
        if (!due)
        {
            folder->UnlockTables();
            return;
        }
        // The counter is raised around the check and lowered again right after. The table is freed
        // only when the counter then reads zero, so a hold by anybody else keeps it alive.
        head->sbtLockIsInactive.fetch_add(1);
        const bool unused = head->srtIsInactive(false, false, 1);
        head->sbtLockIsInactive.fetch_sub(1);
        bool freed = false;
        if (unused && head->sbtLockIsInactive.load() == 0) try
            {
                qmFree(head);
                freed = true;
            }
            catch (...)
            {
                bseConvertCurrentException(nullptr);
            }
        // A table that was kept leaves the inactive list, so the next pass sees another head
        // instead of the same one again.
        if (!freed) SetTableInactive(head, false);
        folder->UnlockTables();
    }
}

// ---------------------------------------------------------------------------------------------------
// Sessions

TqmAbstractSession* TqmServerEngine::seCreateSession(uint32_t aTimeout, const std::u16string& aUserName,
                                                     const std::u16string& aPassword,
                                                     const std::u16string& aConnectedFrom,
                                                     int32_t aClientVersion)
{
    return qmNew<TqmServerSession>(this, aTimeout, aUserName, aPassword, aConnectedFrom, aClientVersion);
}

uint32_t TqmServerEngine::SessionOpenEx(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                                        const std::u16string& aPassword, const std::u16string& aConnectedFrom,
                                        uint32_t aTimeout, int32_t aClientVersion)
{
    // The session is null whenever an error code is returned. CheckStarted and qmStartTimeout
    // stand outside the try block, so an exception from them reaches the caller as an exception,
    // not as a code.
    aSession = nullptr;
    CheckStarted();
    qmStartTimeout(aTimeout, false);
    try
    {
        if (qmFatalErrorOccurred())
            return EqmBaseException::qmSetMessage(qmFatalErrorCode, qmFatalErrorMessage);
        aSession = seCreateSession(aTimeout, aUserName, aPassword, aConnectedFrom, aClientVersion);
        // Authentication is known only once the session exists, so a secure server creates it
        // first and frees it again when the login was not accepted.
        if (IsSecureServer() && !aSession->Authenticated())
        {
            qmFreeAndNil(aSession);
            return qmUnknownUserErrorCode;
        }
        return 0;
    }
    catch (...)
    {
        qmFreeAndNil(aSession);
        return bseConvertCurrentException(nullptr);
    }
}

void TqmServerEngine::bseRaiseException(uint32_t aErrorCode)
{
    throw EqmServerEngineException(int64_t(aErrorCode));
}

int32_t TqmServerEngine::bseCreateInstance(TqmAbstractSession* aSession, const std::u16string& aName,
                                           const TGUID& aClassID, IInterface* aOuter,
                                           const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface)
{
    aInterface = nullptr;
    // Two reserved names are answered here: the alias handler passes the request on, and the
    // registry is refused as not implemented. Other names go to the base class.
    if (StringListCompare(aName, u"<AliasHandler>", false) == 0)
        return seAliasHandler
                   ? seAliasHandler->qmcCreateInstance(aSession, aClassID, aOuter, aInterfaceID, aInterface)
                   : qmE_NOINTERFACE;
    if (StringListCompare(aName, u"<Registry>", false) == 0) return qmE_NOTIMPL;
    return TqmBaseServerEngine::bseCreateInstance(aSession, aName, aClassID, aOuter, aInterfaceID,
                                                  aInterface);
}

void TqmServerEngine::bseLastSessionClosed()
{
    // With the option set, the last session to leave triggers a sweep of tables, then folders.
    // Both calls turn failures into codes, which are dropped here, so closing a session does not
    // fail because of them.
    if (!HasOption(seoCloseAllWhenInactive)) return;
    seCloseInactiveTables();
    seCloseInactiveFolders();
}

// ---------------------------------------------------------------------------------------------------
// Configuration

void TqmServerEngine::GetConfigSettings(TqmBaseSettings& aSettings)
{
    TqmBaseServerEngine::GetConfigSettings(aSettings);
    qmAddSetting(aSettings, u"ServerName", qmstString, Variant(u"QumraDB"));
    // The default of -1 stands for a computed limit, see ComputeMaxRAM; the same default for
    // TempStoreSize leads to ComputeTempStoreSize.
    TqmBaseSetting* maxRam = qmAddSetting(aSettings, u"MaxRam", qmstInteger, Variant(int32_t(-1)));
    maxRam->Min = Variant(int32_t(-1));
    maxRam->Max = Variant(qmMaxRAMSettingMaximum);
    qmAddSetting(aSettings, u"TempStoreSize", qmstInteger, Variant(int32_t(-1)))->Min = Variant(int32_t(-1));
    qmAddSetting(aSettings, u"TempStorePath", qmstString, Variant(u""));
    TqmBaseSetting* journal = qmAddSetting(aSettings, u"JournalEngineClass", qmstString, Variant(u""));
    journal->ValueList = qmJournalEngineClassNames;
    journal->EnforceValues = true;
    qmAddSetting(aSettings, u"Options", qmstMultiOption, Variant(u""))->ValueList = cOptionValueList;
    // A caption holds no stored setting. GetDisplayOnlyValue produces its text, as it does for the
    // version below.
    qmAddSetting(aSettings, u"ActiveOptions", qmstCaption, Variant(u""))->_Label = u"Active Options";
    qmAddSetting(aSettings, u"ServerEngine Version", qmstCaption, Variant(VersionText()));
}

void TqmServerEngine::SaveConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmBaseServerEngine::SaveConfig(aConfig);
    aConfig.SetValue(u"ServerName", Variant(seServerName));
    aConfig.SetValue(u"MaxRAM", Variant(seMaxRAM));
    aConfig.SetValue(u"TempStorePath", Variant(seTempStorePath));
    aConfig.SetValue(u"TempStoreSize", Variant(seTempStoreSize));
    aConfig.SetValue(u"JournalEngineClass", Variant(JournalClassName()));
    // The numbered entries of the last save are blanked first, so a shorter list leaves no old
    // names behind. Going from four options to two rewrites Options1 and Options2 and leaves
    // Options3 and Options4 empty.
    const int previous = aConfig.GetValue(u"OptionsCount", Variant(int32_t(0))).AsInteger();
    for (int k = 1; k <= previous; ++k)
        aConfig.SetValue(IntegerKey(u"Options", k), Variant(u""));
    int count = 0;
    for (int i = 0; i < qmServerEngineOptionCount; ++i)
        if (HasOption(TqmServerEngineOption(i)))
            aConfig.SetValue(IntegerKey(u"Options", ++count), Variant(cOptionNames[i]));
    aConfig.SetValue(u"OptionsCount", Variant(int32_t(count)));
    // The options are saved twice, as names and as a mask. The NewOptionsLogic value of 1 written
    // below makes LoadConfig use the mask and ignore the names.
    aConfig.SetValue(u"Options", Variant(int32_t(seOptions)));
    aConfig.SetValue(u"NewOptionsLogic", Variant(int32_t(1)));
    aConfig.SetValue(u"ServerEngine Version", Variant(VersionText()));
}

void TqmServerEngine::LoadConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmBaseServerEngine::LoadConfig(aConfig);
    // The current value is the default, so a missing key leaves that setting as it is. Options
    // differ: they are built up from zero, so a configuration without them clears them.
    SetServerName(aConfig.GetValue(u"ServerName", Variant(seServerName)).AsString());
    SetMaxRAM(aConfig.GetValue(u"MaxRAM", Variant(seMaxRAM)).AsInteger());
    SetTempStorePath(aConfig.GetValue(u"TempStorePath", Variant(seTempStorePath)).AsString());
    SetTempStoreSize(aConfig.GetValue(u"TempStoreSize", Variant(seTempStoreSize)).AsInteger());
    if (const TqmJournalEngineClassInfo* journal = JournalClassNamed(
            aConfig.GetValue(u"JournalEngineClass", Variant(JournalClassName())).AsString()))
        qmJournalEngineClass.store(journal);
    TqmServerEngineOptions options = 0;
    if (aConfig.GetValue(u"NewOptionsLogic", Variant(int32_t(0))).AsInteger() == 1)
    {
        // Bit i stands for cOptionNames[i]. A mask of 17 has bits 0 and 4 set and gives
        // seoReadOnly and seoInMemOnly.
        const int32_t mask = aConfig.GetValue(u"Options", Variant(int32_t(0))).AsInteger();
        for (int i = 0; i < qmServerEngineOptionCount; ++i)
            if (mask & (1 << i)) options |= qmServerEngineOption(TqmServerEngineOption(i));
    }
    else
    {
        const int count = aConfig.GetValue(u"OptionsCount", Variant(int32_t(0))).AsInteger();
        for (int k = 1; k <= count; ++k)
        {
            const int option =
                OptionByName(aConfig.GetValue(IntegerKey(u"Options", k), Variant(u"")).AsString());
            if (option >= 0) options |= qmServerEngineOption(TqmServerEngineOption(option));
        }
    }
    SetOptions(options);
}

void TqmServerEngine::SaveSettingsToStream(TqmWriter& aWriter)
{
    TqmBaseServerEngine::SaveSettingsToStream(aWriter);
    // A format number that LoadSettingsFromStream checks. The values carry no names in the stream,
    // so both methods must keep exactly the same order.
    aWriter.WriteInteger(int32_t(1));
    aWriter.WriteString(seServerName);
    aWriter.WriteInteger(seMaxRAM);
    aWriter.WriteInteger(seTempStoreSize);
    aWriter.WriteString(seTempStorePath);
    aWriter.WriteString(JournalClassName());
    aWriter.WriteListBegin();
    for (int i = 0; i < qmServerEngineOptionCount; ++i)
        if (HasOption(TqmServerEngineOption(i))) aWriter.WriteString(cOptionNames[i]);
    aWriter.WriteListEnd();
}

void TqmServerEngine::LoadSettingsFromStream(TqmReader& aReader)
{
    TqmBaseServerEngine::LoadSettingsFromStream(aReader);
    // Any other format number is rejected before this class changes a setting, though the base
    // class has already read its part.
    if (aReader.ReadInteger() != 1) throw EqmComponentException(this, qmIncompatibleStreamErrorCode);
    SetServerName(aReader.ReadString());
    SetMaxRAM(aReader.ReadInteger());
    SetTempStoreSize(aReader.ReadInteger());
    SetTempStorePath(aReader.ReadString());
    if (const TqmJournalEngineClassInfo* journal = JournalClassNamed(aReader.ReadString()))
        qmJournalEngineClass.store(journal);
    TqmServerEngineOptions options = 0;
    aReader.ReadListBegin();
    // Options are stored by name, so the list may have any length and unknown names are passed
    // over.
    while (!aReader.EndOfList())
    {
        const int option = OptionByName(aReader.ReadString());
        if (option >= 0) options |= qmServerEngineOption(TqmServerEngineOption(option));
    }
    aReader.ReadListEnd();
    SetOptions(options);
}

std::u16string TqmServerEngine::GetDisplayOnlyValue(std::u16string_view aValueName)
{
    if (aValueName == u"ActiveOptions")
    {
        std::u16string text = u", SecureServer, QM_PROTECT_SERVER_ON_CRITICAL_ERROR";
        if (qmPhysicalMemoryActive()) text += u", QM_MM_SUPPORT_AWE";
        if (qmDisable30900LocaleFixes.load()) text += u", Disable30900LocaleFixes";
        // Each entry begins with a comma and a space, and the first pair is cut off here. The text
        // is never shorter than that, as two entries are always present.
        return text.substr(2);
    }
    if (aValueName == u"ServerEngine Version") return VersionText();
    return TqmBaseServerEngine::GetDisplayOnlyValue(aValueName);
}

// ---------------------------------------------------------------------------------------------------
// Statistics

void TqmServerEngine::GetStatsCaptions(TStrings& aList)
{
    TqmBaseServerEngine::GetStatsCaptions(aList);
    // Captions and values are matched by position, so this order must agree with the one in
    // GetStatsValues.
    for (const char16_t* caption : {u"Executing Statements", u"Executed Statements", u"Active Folders",
                                    u"Inactive Folders", u"Active Tables", u"Inactive Tables"})
        aList.Add(caption);
    if (seBufferManager)
        seBufferManager->GetStatsCaptions(aList);
    else
        TqmBufferManager(u"").GetStatsCaptions(aList);
}

void TqmServerEngine::GetStatsValues(TStrings& aList)
{
    TqmBaseServerEngine::GetStatsValues(aList);
    // Active counts are the total less the inactive ones: with 10 folders, 3 of them inactive, the
    // rows show 7 and 3.
    for (int64_t value : {int64_t(ExecutingStatements()), int64_t(ExecutedStatements()),
                          int64_t(FolderCount() - seInactiveFoldersCount), int64_t(seInactiveFoldersCount),
                          int64_t(TableCount() - seInactiveTablesCount), int64_t(seInactiveTablesCount)})
        aList.Add(qmFormatThousands(value));
    if (seBufferManager)
        seBufferManager->GetStatsValues(aList);
    else
        TqmBufferManager(u"").GetStatsValuesStatic(aList);
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

void qmStartServerEngine()
{
    // Makes the engine class known to the component registry; qmStopServerEngine takes the same
    // class out again.
    TqmRegisterableComponent::RegisterClass(TqmServerEngine::StaticClass());
}

void qmStopServerEngine()
{
    TqmRegisterableComponent::UnregisterClass(TqmServerEngine::StaticClass());
}

} // namespace qm
