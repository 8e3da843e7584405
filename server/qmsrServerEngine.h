#pragma once
// The in-process database server: the engine component a program holds (table extension "qm1", a link
// to the SQL engine) and opens client sessions on. It owns the buffer manager, sized when the engine
// initialises, the folders its databases opened (one per directory), the lists of inactive folders and
// root tables, the alias handler, its options, configuration and statistics, and a cleanup thread that
// closes folders and tables nobody uses.
//
// States: inactive (no buffer manager) -> stopped (buffer manager made) -> started (cleanup thread
// running; sessions can be opened) -> stopped (thread joined, sessions and folders freed) -> inactive.
// Properties change only while inactive.
//
// Locking, outermost first: the folders padlock, a folder's databases and tables padlocks, then the
// inactive-folder and inactive-table padlocks, which are taken innermost and only for list updates.
// The cleanup thread only tries the folders and tables padlocks; it never waits behind a client call.

#include "platform/FileSystem.h"
#include "server/qmsdServerEngine.h"
#include "storage/qmsrBufferManager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseAliasHandler;
class TqmBaseSqlEngine;
class TqmServerFolder;
class TqmServerRootTable;
class TqmSimpleTimerThread;

// The exceptions the server engine raises for a code.
QM_DECLARE_EXCEPTION(EqmServerEngineException, EqmServerException)

enum TqmServerEngineOption : uint8_t
{
    seoReadOnly,
    seoForceFailSafe,
    seoCloseInactiveFolders,
    seoCloseInactiveTables,
    seoInMemOnly,
    seoIsSecure,
    seoVerifyTableNames,
    seoCloseAllWhenInactive,
    seoKeepSessionStats,
};
inline constexpr int qmServerEngineOptionCount = seoKeepSessionStats + 1;
// A set of options (the option's ordinal is its bit).
using TqmServerEngineOptions = uint16_t;
constexpr TqmServerEngineOptions qmServerEngineOption(TqmServerEngineOption aOption)
{
    return TqmServerEngineOptions(1u << aOption);
}

// The settings table of the configuration.
inline constexpr int32_t qmMaxRAMSettingMaximum = 131072;
inline constexpr char16_t qmJournalEngineClassNames[] =
    u"Tqm1xRollbackJournalEngine,Tqm1xJournalEngine,Tqm1xCommitJournalEngine";

// The clock of inactivity times (local time); tests replace it.
using TqmNowFunction = TDateTime (*)();

class TqmServerEngine : public TqmBaseServerEngine
{
    QM_CLASS(TqmServerEngine)

  public:
    explicit TqmServerEngine(TComponent* aOwner);
    ~TqmServerEngine() override;

    // Properties: every setter first requires the component to be inactive.
    int32_t MaxRAM() const { return seMaxRAM; }
    void SetMaxRAM(int32_t aValue);
    const std::u16string& TempStorePath() const { return seTempStorePath; }
    void SetTempStorePath(const std::u16string& aValue);
    int32_t TempStoreSize() const { return seTempStoreSize; }
    void SetTempStoreSize(int32_t aValue);
    TqmBaseAliasHandler* AliasHandler() const { return seAliasHandler; }
    TqmBaseSqlEngine* SqlEngine() const { return seSqlEngine; }
    // Unlinks the old SQL engine and links the new one (the engine follows its SQL engine's state).
    void SetSqlEngine(TqmBaseSqlEngine* aValue);
    void SetServerName(const std::u16string& aValue);
    TqmServerEngineOptions Options() const { return seOptions; }
    void SetOptions(TqmServerEngineOptions aValue);
    bool HasOption(TqmServerEngineOption aOption) const
    {
        return (seOptions & qmServerEngineOption(aOption)) != 0;
    }
    const std::u16string& TableExtension() const { return seTableExtension; }
    // Must be a valid identifier, else the component raises 10042.
    void SetTableExtension(const std::u16string& aValue);
    // Nil while inactive.
    TqmBufferManager* BufferManager() const { return seBufferManager; }
    // Also names the alias handler ("<name>_AliasHandler").
    void SetName(const std::u16string& aName) override;

    // The sizes an initialising engine computes, in MB: the cache from the configured size (below 1:
    // from the physical memory), the temporary storage from its configured size (negative: from the
    // disk, 0 when the free space is unknown).
    static int32_t ComputeMaxRAM(int32_t aConfigured, uint64_t aPhysicalBytes);
    static int32_t ComputeTempStoreSize(int32_t aConfigured, int32_t aMaxRAM, bool aFreeKnown,
                                        uint64_t aFreeBytes, uint64_t aMaxFileBytes);

    // The engine must be started; 15443 while the fatal-error flag is set; a secure engine refuses a
    // session that was not authenticated (10036).
    uint32_t SessionOpenEx(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                           const std::u16string& aPassword, const std::u16string& aConnectedFrom,
                           uint32_t aTimeout, int32_t aClientVersion) override;
    bool IsSecureServer() override { return HasOption(seoIsSecure); }
    [[noreturn]] void bseRaiseException(uint32_t aErrorCode) override;
    TGUID ServerGuid() override { return seServerGuid; }
    std::u16string ServerName() override { return seServerName; }
    // Adds "<AliasHandler>" and "<Registry>" (E_NOTIMPL: no registry is installed) to the base rule.
    int32_t bseCreateInstance(TqmAbstractSession* aSession, const std::u16string& aName,
                              const TGUID& aClassID, IInterface* aOuter, const TGUID& aInterfaceID,
                              TqmIntf<IInterface>& aInterface) override;
    // With seoCloseAllWhenInactive: inactive tables, then inactive folders.
    void bseLastSessionClosed() override;
    bool bseKeepSessionStats() override { return HasOption(seoKeepSessionStats); }

    // Frees the folders that are inactive (blocking on the folders padlock); a failure is the result.
    uint32_t seCloseInactiveFolders();
    // Asks each folder to close its inactive tables, trying the folders padlock only (up to 21 times,
    // 50 ms apart, while it or a folder is busy).
    uint32_t seCloseInactiveTables();

    // Statement counters (shared by all sessions).
    void StatementExecuting(int32_t aDelta)
    {
        seExecutingStatements.fetch_add(aDelta, std::memory_order_acq_rel);
    }
    void StatementExecuted() { seExecutedStatements.fetch_add(1, std::memory_order_acq_rel); }
    int32_t ExecutingStatements() const { return seExecutingStatements.load(std::memory_order_acquire); }
    int32_t ExecutedStatements() const { return seExecutedStatements.load(std::memory_order_acquire); }
    int32_t FolderCount() const { return seFolderCount.load(std::memory_order_acquire); }
    int32_t TableCount() const { return seTableCount.load(std::memory_order_acquire); }
    int32_t InactiveFoldersCount() const { return seInactiveFoldersCount; }
    int32_t InactiveTablesCount() const { return seInactiveTablesCount; }

    // The folders by path (objects: TqmServerFolder), under the folders padlock; the folders register
    // and unregister themselves.
    TqmPadlock& FoldersPadlock() { return seFoldersPadlock; }
    TStringList& Folders() { return seFolders; }
    void CountFolder(int32_t aDelta) { seFolderCount.fetch_add(aDelta, std::memory_order_acq_rel); }
    void CountTable(int32_t aDelta) { seTableCount.fetch_add(aDelta, std::memory_order_acq_rel); }
    // Puts a folder on the inactive list (inactive from now) or takes it off.
    void SetFolderInactive(TqmServerFolder* aFolder, bool aInactive);
    // Puts a persistent root table on the inactive list (inactive from now) or takes it off.
    void SetTableInactive(TqmServerRootTable* aTable, bool aInactive);

    // The clock of inactivity times.
    TDateTime Now() const { return seNow(); }
    void SetClock(TqmNowFunction aNow) { seNow = aNow ? aNow : &qm::Now; }
    // Files replaced or deleted under a table's name, kept open until the next cleanup (or the stop):
    // the last close of such a file frees its blocks, which takes milliseconds for a large table, and
    // nobody needs to wait for it. Closed at once when no cleanup thread runs.
    void RetireFiles(std::vector<std::unique_ptr<File>> aFiles);
    // One run of the cleanup routine (the timer thread's work): retired files, inactive folders, then
    // inactive tables.
    virtual void seCleanup();
    void seCleanupTables();

    bool DependsOn(TqmComponent* aComponent) override;
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;
    void GetConfigSettings(TqmBaseSettings& aSettings) override;
    void LoadConfig(TqmBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TqmBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TqmReader& aReader) override;
    void SaveSettingsToStream(TqmWriter& aWriter) override;
    std::u16string GetDisplayOnlyValue(std::u16string_view aValueName) override;
    void GetStatsCaptions(TStrings& aList) override;
    void GetStatsValues(TStrings& aList) override;

  protected:
    // The temporary path, the cache and temporary storage sizes, and the buffer manager.
    void DoInitializing() override;
    void DoDeactivating() override;
    // The cleanup thread.
    void DoStarting() override;
    // The thread, the SQL engine's shutdown, the sessions, then the folders.
    void DoStopping() override;

    virtual TqmBaseAliasHandler* seCreateAliasHandler();
    // The session creation step of SessionOpenEx: a TqmServerSession.
    virtual TqmAbstractSession* seCreateSession(uint32_t aTimeout, const std::u16string& aUserName,
                                                const std::u16string& aPassword,
                                                const std::u16string& aConnectedFrom, int32_t aClientVersion);

  private:
    void SetAliasHandler(TqmBaseAliasHandler* aValue);
    void FreeFolders();
    // More inactive folders than kept, or the oldest inactive long enough.
    bool FolderCleanupDue();
    void CloseRetiredFiles();

    TqmBufferManager* seBufferManager = nullptr;
    TqmSimpleTimerThread* seCleanupThread = nullptr;
    std::mutex seRetiredFilesPadlock;
    std::vector<std::unique_ptr<File>> seRetiredFiles;
    bool seKeepsRetiredFiles = false; // while the cleanup thread runs
    TGUID seServerGuid{};
    int32_t seMaxRAM = -1;
    std::u16string seTempStorePath;
    int32_t seTempStoreSize = -1;
    std::u16string seTableExtension = u"qm1";
    TqmPadlock seFoldersPadlock;
    TStringList seFolders;
    TqmPadlock seInactiveTablesPadlock;
    TqmServerRootTable* seInactiveTablesHead = nullptr;
    TqmServerRootTable* seInactiveTablesTail = nullptr;
    // Changed under its list's padlock; statistics read it from any thread.
    std::atomic<int32_t> seInactiveTablesCount{0};
    TqmPadlock seInactiveFoldersPadlock;
    TqmServerFolder* seInactiveFoldersHead = nullptr;
    TqmServerFolder* seInactiveFoldersTail = nullptr;
    std::atomic<int32_t> seInactiveFoldersCount{0};
    TqmBaseAliasHandler* seAliasHandler = nullptr;
    TqmBaseSqlEngine* seSqlEngine = nullptr;
    std::u16string seServerName;
    TqmServerEngineOptions seOptions = 0;
    std::atomic<int32_t> seFolderCount{0};
    std::atomic<int32_t> seTableCount{0};
    std::atomic<int32_t> seExecutingStatements{0};
    std::atomic<int32_t> seExecutedStatements{0};
    TqmNowFunction seNow = &qm::Now;
};

// Unit start and stop of the server engine: registers TqmServerEngine as a component class.
void qmStartServerEngine();
void qmStopServerEngine();

} // namespace qm
