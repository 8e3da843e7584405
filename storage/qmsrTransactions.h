#pragma once
// Transactions of the buffer manager: levels, the transaction with the blocks dirty in it and the files
// it changed, the transaction manager of a folder, and the flush list that carries an outermost commit
// from the cache to durable table files through the folder journals. The buffer manager makes the
// versions, commits and rolls back (its part lives in qmsrTransactions.cpp); the cache itself is in
// qmsrBufferManager.h, which includes this header.
//
// Everything here is guarded by the buffer manager's padlock, except a flush list's Flush, which runs
// outside it under the locks of the folder journals it writes.

#include "storage/qmsrJournal.h"
#include "storage/qmsrJournalFormat.h"
#include "storage/qmsrTypes.h"

#include "foundation/qmllComponent.h"
#include "foundation/qmllSync.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm
{

class TqmBufferManager;
class TqmBaseFile;
class TqmReadOnlyBlock;
class TqmModifiedBlock;
class TqmBaseReplicationLog;
class TqmBlockSnapShotLink;
class TqmFileSnapShotLink;
class TqmBaseTransaction;
class TqmBaseTransactionLevel;

// Carries a committed transaction's files from the commit (under the lock) to their writing.
//
// Every commit that changes table files is atomic and durable: the before-images of its blocks (with
// the checksums of the bytes it writes, enciphered ones included) are journalled per folder, the
// journals synced, then the table files written and synced. The commit is then complete, and its
// journal retired: the folder's next commit overwrites it, a clean detach deletes it, and a recovery
// that finds every recorded block holding the bytes the commit wrote syncs the tables and deletes it
// without undoing anything. A commit spanning folders syncs every journal before it writes any table
// file; each of its journals names the others, so the recovery undoes the commit in every folder or in
// none.
//
// No journal outlives a later change of the blocks it records: a commit taken back after its journal
// failed deletes that journal (so does a detach), and while such a journal cannot be deleted no commit
// of its folder is made. A commit whose table files failed leaves its journal for the recovery, and its
// files are not attached again before the recovery deleted it.
//
// Commits of one folder that reach their syncs together share them: the commits waiting while another
// group runs form the next group, whose leader writes one journal holding all their records and syncs
// it once; then each commit writes and syncs its own table files (in parallel), and the group ends when
// all have. None returns before its own files and the shared journal are synced. The group's journal
// undoes all its commits or none, so a table file of any of them that failed fails them all. (Their
// files are disjoint: a commit waits for the pending flush of every file it changed.)
class TqmFlushList : public TqmObject
{
  public:
    TqmFlushList();
    ~TqmFlushList() override;

    // Stamps block 0 of every changed file with the transaction's LSN and prepares each file's
    // writes; under the buffer manager's lock.
    void Prepare(TqmBaseTransaction* aTrans, bool aIsWTCommit);
    // Makes the commit durable, outside the lock. False when it failed: when no table file was
    // touched yet the commit is taken back; otherwise every file of the commit is refused further
    // changes until it is opened again, and its journal stays for the recovery.
    bool Flush(bool aForceFailSafe);
    int Count() const { return int(flList.size()); }
    TqmLSN LSN() const { return flLSN; }
    TqmBaseReplicationLog* ReplicationLog() const { return flReplicationLog; }
    void SetReplicationLog(TqmBaseReplicationLog* aLog) { flReplicationLog = aLog; }
    TqmBaseJournalEngine* Journal() const { return flJournal; }
    void SetJournal(TqmBaseJournalEngine* aJournal) { flJournal = aJournal; }
    // The reason of the last failure.
    const std::u16string& FailReason() const { return flFailReason; }

  private:
    friend class TqmBufferManager;

    struct TqmFolderPart
    {
        TqmFolderJournal* Journal;
        TqmJournalBuilder Builder{qmjkBeforeImages};
    };
    // A group of commits of one folder (see above); under the folder journal's group lock.
    struct TqmCommitGroup
    {
        std::vector<TqmFlushList*> Members;
        bool JournalDone = false;
        std::u16string JournalFailure;
        size_t FilesPending = 0;
        std::u16string FilesFailure;
        bool Complete = false;
    };

    TqmFolderPart& FolderPart(TqmBufferManager* aBm, const std::u16string& aFolder);
    // The durable phase of a commit of one folder in a group.
    bool FlushInGroup(TqmFolderPart& aPart);
    // The leader's part: the group's journal written and synced under the folder's lock, which it
    // keeps until every member's files are done.
    void WriteGroupJournal(TqmFolderPart& aPart, TqmCommitGroup& aGroup);
    // Ends the files' pending flush and wakes commits waiting for them.
    void Release();
    void TakeBack();
    void FailAll(const std::u16string& aReason);

    TqmBufferManager* flBufferManager = nullptr;
    TqmLSN flLSN = 0;
    std::vector<TqmBaseFile*> flList;
    TqmBaseJournalEngine* flJournal = nullptr;
    TqmBaseReplicationLog* flReplicationLog = nullptr;
    std::vector<TqmFolderPart> flFolders;
    std::shared_ptr<TqmCommitGroup> flGroup;
    bool flPending = false;
    std::u16string flFailReason;
};

// ---------------------------------------------------------------------------------------------------
// Transactions (base classes; the server engine derives its own)

enum TqmTransactionLevelState : uint8_t
{
    tlsCorrupted,
    tlsDeadlocked,
    tlsNoMoreNested,
};
using TqmTransactionLevelStates = uint8_t;
constexpr TqmTransactionLevelStates qmLevelState(TqmTransactionLevelState aState)
{
    return TqmTransactionLevelStates(1u << aState);
}

enum TqmTransactionState : uint8_t
{
    tsFailsafe,
    tsSnapshot,
};
using TqmTransactionStates = uint8_t;

class TqmBaseTransactionLevel : public TqmObject
{
  public:
    // Becomes aTrans's innermost level.
    explicit TqmBaseTransactionLevel(TqmBaseTransaction* aTrans);
    ~TqmBaseTransactionLevel() override;

    int32_t Level() const { return tlLevel + tlNestingCount; }
    int32_t BlockCount() const { return tlBlockCount; }
    TqmTransactionLevelStates State() const { return tlState; }
    bool HasState(TqmTransactionLevelState aState) const { return tlState & qmLevelState(aState); }
    int32_t LockCount() const { return tlLockCount; }
    int32_t NestingCount() const { return tlNestingCount; }
    TqmBaseTransactionLevel* Prev() const { return tlPrev; }
    TqmBaseTransaction* Transaction() const { return tlTransaction; }

    // Marks this level and every level nested inside it.
    void MarkCorrupted();
    void MarkDeadlock();
    void MarkNoMoreNested();
    // False when an absorbed nested start ends (the level goes on); True when the level itself ends.
    bool StopNested();

  private:
    friend class TqmBaseTransaction;
    friend class TqmModifiedBlock;
    friend class TqmBufferManager;
    friend class TqmReadOnlyBlock;

    void MarkState(TqmTransactionLevelState aState);

    TqmBaseTransactionLevel* tlPrev;
    TqmBaseTransactionLevel* tlNext = nullptr;
    int32_t tlLevel;
    TqmBaseTransaction* tlTransaction;
    TqmModifiedBlock* tlModifiedBlocksHead = nullptr;
    TqmModifiedBlock* tlModifiedBlocksTail = nullptr;
    int32_t tlBlockCount = 0;
    int32_t tlLockCount = 0;
    TqmTransactionLevelStates tlState = 0;
    int32_t tlNestingCount = 0;
};

// Makes a level of a transaction's level class.
using TqmTransactionLevelClass = TqmBaseTransactionLevel* (*)(TqmBaseTransaction* aTrans);

// A transaction of the buffer manager: a stack of levels, the blocks dirty in it and the files it
// changed. A snapshot transaction only reads and sees every file as it was when it first touched it.
class TqmBaseTransaction : public TqmObject
{
  public:
    TqmBaseTransaction(TqmBufferManager* aBufferManager, void* aOwningSession, bool aIsSnapshot = false,
                       bool aFailSafe = false, TqmTransactionLevelClass aLevelClass = nullptr);
    ~TqmBaseTransaction() override;

    virtual void Failed() { btFailed = true; }
    // Opens a level (a nested start after MarkNoMoreNested is absorbed unless aForce).
    virtual void StartNested(bool aForce);
    virtual void Commit() = 0;
    virtual void Rollback() = 0;

    // 0, or why no further work is taken: 15443 failed or corrupted, 10255 deadlocked.
    uint32_t CheckState() const;
    void Lock();
    void Unlock();
    void MarkCorrupted();
    void MarkDeadlock();
    void MarkNoMoreNested();

    TqmBufferManager* TransBufferManager() const { return btBufferManager; }
    void* OwningSession() const { return btOwningSession; }
    TqmLSN LSN() const { return btLSN; }
    TqmTransactionStates State() const { return btState; }
    bool IsSnapshot() const { return btState & (1u << tsSnapshot); }
    int32_t SnapshotID() const { return btSnapshotID; }
    TqmBaseTransactionLevel* TransLevel() const { return btTransLevelsTail; }
    int32_t BlockCount() const { return btBlockCount; }
    bool IsFailed() const { return btFailed; }
    bool Nested() const;
    bool IsLocked() const;
    TqmBaseJournalEngine* Journal() const { return btJournal; }
    // The transaction owns the journal it is given.
    void SetJournal(TqmBaseJournalEngine* aJournal);
    // Another thread may ask for the commit at the end of the level (memory pressure), so it is atomic.
    bool WriteThroughCommit() const { return btWriteThroughCommit.load(std::memory_order_relaxed); }
    void SetWriteThroughCommit(bool aValue) { btWriteThroughCommit.store(aValue, std::memory_order_relaxed); }
    // True on the thread that started the transaction: only it may commit early, since another thread
    // may meet it halfway through a change.
    bool OnOwnThread() const { return btThread == std::this_thread::get_id(); }

  private:
    friend class TqmBaseTransactionLevel;
    friend class TqmReadOnlyBlock;
    friend class TqmBufferManager;
    friend class TqmFlushList;
    friend class TqmBlockSnapShotLink;
    friend class TqmFileSnapShotLink;
    friend class TqmBlockAccess;

    // The file joins the transaction at the current level.
    void AddFile(TqmBaseFile* aFile);
    void RemoveFile(TqmBaseFile* aFile);
    void AddDirtyBlock(TqmReadOnlyBlock* aBlock);
    void RemoveDirtyBlock(TqmReadOnlyBlock* aBlock);
    // The snapshot link of a file, or nil.
    TqmFileSnapShotLink* FileLink(TqmBaseFile* aFile) const;

    TqmBufferManager* btBufferManager;
    void* btOwningSession;
    TqmTransactionLevelClass btLevelClass;
    bool btFailed = false;
    TqmTransactionStates btState = 0;
    TqmLSN btLSN;
    TqmBaseJournalEngine* btJournal = nullptr;
    int32_t btSnapshotID = -1;
    TqmBlockSnapShotLink* btBlockSnapShotLinksHead = nullptr;
    TqmBlockSnapShotLink* btBlockSnapShotLinksTail = nullptr;
    TqmFileSnapShotLink* btFileSnapShotLinksHead = nullptr;
    TqmFileSnapShotLink* btFileSnapShotLinksTail = nullptr;
    TqmBaseTransactionLevel* btTransLevelsTail = nullptr;
    TqmReadOnlyBlock* btTransBlockListHead = nullptr;
    TqmReadOnlyBlock* btTransBlockListTail = nullptr;
    int32_t btBlockCount = 0;
    TqmBaseFile* btTransFileListHead = nullptr;
    TqmBaseFile* btTransFileListTail = nullptr;
    std::atomic<bool> btWriteThroughCommit = false;
    const std::thread::id btThread = std::this_thread::get_id();
};

// One per database folder (the server engine derives its own, which names the journals).
class TqmBaseTransactionMgr : public TqmObject
{
  public:
    explicit TqmBaseTransactionMgr(TqmBufferManager* aBufferManager) : btmBufferManager(aBufferManager) {}
    // The journal whose file is named after aNumber, or nil.
    virtual TqmBaseJournalEngine* CreateJournal(uint32_t aNumber) = 0;
    TqmBufferManager* BufferManager() const { return btmBufferManager; }

  protected:
    TqmPadlock btmPadlock;
    TqmBufferManager* btmBufferManager;
};

} // namespace qm
