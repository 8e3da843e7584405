#pragma once
// The journals of commits: the abstract journal engine a transaction may carry (the journal unit
// implements it, with the recovery of a folder), the recovery hook, the journal class records, and the
// buffer manager's journal of one folder, which every commit of the folder writes before it touches a
// table block. The byte layout is in qmsrJournalFormat.h.

#include "storage/qmsrJournalFormat.h"
#include "storage/qmsrTypes.h"

#include "foundation/qmllComponent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseTransaction;
class TqmReadOnlyBlock;
class TqmBaseFile;
class TqmFlushList;

// The abstract journal engine: records the blocks of one commit so that an interrupted writing of
// the table files can be recovered. The implementation comes with the journal unit.
class TqmBaseJournalEngine : public TqmPersistent
{
    QM_CLASS(TqmBaseJournalEngine)

  public:
    explicit TqmBaseJournalEngine(const std::u16string& aFileName) : bjeFileName(aFileName) {}

    virtual void PrepareJournal() = 0;
    virtual void AddBlock(TqmBaseTransaction* aTrans, TqmReadOnlyBlock* aBlock) = 0;
    virtual void FinalizeJournal() = 0;
    // Every table file of the commit is written and synced: the journal file goes (durably).
    virtual void Retire() = 0;
    // Writing failed: the file stays for the recovery at the next start.
    virtual void Abandon() = 0;
    // The LSN the end record carries (set by the commit before FinalizeJournal).
    void SetLSN(TqmLSN aLSN) { bjeLSN = aLSN; }
    const std::u16string& FileName() const { return bjeFileName; }

  protected:
    std::u16string bjeFileName;
    TqmLSN bjeLSN = 0;
};

// The recovery hook a host may set: events 0 decide redo (answer), 1 nothing to replay (an
// incomplete journal, or one whose commit reached its tables in whole), 2 replay failed, 3 journal
// failed (left in place).
using TqmJournalRecoveryHook = bool (*)(int aEvent, const std::u16string& aAlias, const std::u16string& aPath,
                                        const std::u16string& aMessage, const std::u16string& aJournal);
inline std::atomic<TqmJournalRecoveryHook> qmJournalRecoveryHook{nullptr};

// The class record of a journal class (found by name in the class registry; a class is acceptable
// when it inherits from TqmBaseJournalEngine and carries this record).
class TqmJournalEngineClassInfo : public TqmClassInfo
{
  public:
    using TqmCreate = TqmBaseJournalEngine* (*)(const std::u16string& aFileName);
    // Recovery of a folder: replays complete journals and deletes them.
    using TqmCheck = void (*)(const std::u16string& aAlias, const std::u16string& aPath);

    TqmJournalEngineClassInfo(const char16_t* aName, TqmClass aParent, TqmCreate aCreate, TqmCheck aCheck,
                              uint32_t aJournalKind)
        : TqmClassInfo(aName, aParent), Create(aCreate), Check(aCheck), JournalKind(aJournalKind)
    {
    }

    const TqmCreate Create;
    const TqmCheck Check;
    const uint32_t JournalKind;
};
// The configured journal class (the journal unit's start sets its default).
inline std::atomic<const TqmJournalEngineClassInfo*> qmJournalEngineClass{nullptr};

// The buffer manager's journal of one folder. Commits in the folder make their durable phase one
// after another under its lock; the journal file is kept and overwritten by the next commit. So the
// folder's journal always belongs to the last commit of its files (or is torn, when that commit never
// reached them), and no journal outlives a later change of the blocks it records.
//
// A journal file that no longer describes an interrupted commit but could not be deleted (its commit
// was taken back after a failed write or sync, or the delete on detach failed) is stale: recovery
// would take it for an interrupted commit and undo what came after it. No commit of the folder is
// made while a stale journal is left; each one first tries again to delete it.
//
// Commits of the folder that reach their durable phase while another one runs it wait in the folder's
// queue; the next leader takes them all into one group, whose journal (theirs together) is written and
// synced once (see TqmFlushList::Flush). When the last group was larger than the queue the leader
// finds, it waits a little (half the time the last journal took to become durable, at most 10 ms) for the
// others: sessions that commit one after another come back together, and a leader that went alone
// would make them wait for two syncs instead of sharing one.
class TqmFolderJournal
{
  public:
    explicit TqmFolderJournal(std::u16string aFolder) : fjFolder(std::move(aFolder)) {}
    ~TqmFolderJournal();
    TqmFolderJournal(const TqmFolderJournal&) = delete;
    TqmFolderJournal& operator=(const TqmFolderJournal&) = delete;

    // The journal file exists (made and its name made durable on first use).
    void EnsureFile(TqmLSN aLSN);
    // Writes and syncs a finished journal, in one write while it fits the file.
    void Write(const std::vector<uint8_t>& aData, TqmLSN aLSN);
    // The commit's table files may hold part of it: the file stays as it is for the recovery, and the
    // next commit makes a new one.
    void Abandon();
    // The commit was taken back before any table file was touched: whatever the file holds now (the
    // last commit's journal, a torn one, or this commit's) describes nothing to recover, so it goes.
    // When it cannot go yet it is stale (RetireStale raises until it is gone).
    void Retire();
    // No commit runs any more: the journal of the last one, which was fully written, is deleted.
    void Close();
    // Deletes the stale journals durably; raises while one is left.
    void RetireStale();

    const std::u16string& Folder() const { return fjFolder; }
    const std::u16string& Name() const { return fjName; }
    std::mutex& Lock() { return fjLock; }

    // The queue of commits waiting for a group, and whether a group runs; under GroupLock.
    std::mutex& GroupLock() { return fjGroupLock; }
    std::condition_variable& GroupWake() { return fjGroupWake; }
    std::vector<TqmFlushList*>& GroupQueue() { return fjGroupQueue; }
    bool GroupRuns() const { return fjGroupRuns; }
    void SetGroupRuns(bool aRuns) { fjGroupRuns = aRuns; }
    // A leader gathering its group waits here for the commits it expects; under GroupLock.
    std::condition_variable& GatherWake() { return fjGatherWake; }
    bool Gathering() const { return fjGathering; }
    void SetGathering(bool aGathering) { fjGathering = aGathering; }
    // The size of the last group and how long its journal took to become durable; under GroupLock.
    size_t LastGroupSize() const { return fjLastGroupSize; }
    void SetLastGroupSize(size_t aSize) { fjLastGroupSize = aSize; }
    std::chrono::steady_clock::duration LastJournalTime() const { return fjLastJournalTime; }
    void SetLastJournalTime(std::chrono::steady_clock::duration aTime) { fjLastJournalTime = aTime; }

  private:
    void MakeStale();
    void Create(TqmLSN aLSN);
    void CloseFile();

    std::u16string fjFolder;
    std::mutex fjLock;
    TqmBaseFile* fjFile = nullptr;
    std::u16string fjName;
    std::vector<std::u16string> fjStale;
    // Bytes of the file written (with zeros past the journals) and synced once.
    size_t fjAllocated = 0;
    // A stale journal was deleted and the folder not synced since.
    bool fjUnsynced = false;
    std::mutex fjGroupLock;
    std::condition_variable fjGroupWake;
    std::vector<TqmFlushList*> fjGroupQueue;
    bool fjGroupRuns = false;
    std::condition_variable fjGatherWake;
    bool fjGathering = false;
    size_t fjLastGroupSize = 1;
    std::chrono::steady_clock::duration fjLastJournalTime{};
};

} // namespace qm
