// Transactions of the buffer manager: levels and transactions, the buffer manager's commit and
// rollback of versions, snapshot registration, and the flush list that makes an outermost commit
// durable.

#include "storage/qmsrTransactions.h"

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrUnjournaledFile.h"

#include "foundation/qmllIntrusiveList.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <mutex>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Transactions

namespace
{

TqmBaseTransactionLevel* NewBaseLevel(TqmBaseTransaction* aTrans)
{
    return qmNew<TqmBaseTransactionLevel>(aTrans);
}

// The message of what a step of a group commit raised, empty when it went through.
template <class F> std::u16string FailureOf(F&& aStep)
{
    try
    {
        aStep();
        return {};
    }
    catch (const Exception& e)
    {
        return e.Message();
    }
    catch (...)
    {
        return u"unexpected error";
    }
}

} // namespace

// Appends the level to the transaction's chain and makes it the current one. Levels number from 0
// for the outermost, so a transaction with one nested level has levels 0 and 1.
TqmBaseTransactionLevel::TqmBaseTransactionLevel(TqmBaseTransaction* aTrans)
    : tlPrev(aTrans->btTransLevelsTail), tlLevel(tlPrev ? tlPrev->tlLevel + 1 : 0), tlTransaction(aTrans)
{
    if (tlPrev) tlPrev->tlNext = this;
    aTrans->btTransLevelsTail = this;
}

// A level may go only when its versions have been committed, moved or rolled back and its locks
// are released. It steps out of the chain only at the end, so levels are to be freed from the
// innermost outwards.
TqmBaseTransactionLevel::~TqmBaseTransactionLevel()
{
    assert(tlModifiedBlocksHead == nullptr && tlLockCount == 0);
    if (tlTransaction->btTransLevelsTail == this) tlTransaction->btTransLevelsTail = tlPrev;
    if (tlPrev && tlPrev->tlNext == this) tlPrev->tlNext = nullptr;
}

// Marks this level and every level nested in it, but not the outer ones: with levels 0, 1 and 2,
// marking 1 reaches 1 and 2. CheckState reads only the last level, so the mark no longer counts
// once the marked levels are gone.
void TqmBaseTransactionLevel::MarkState(TqmTransactionLevelState aState)
{
    const bool first = !HasState(aState);
    for (TqmBaseTransactionLevel* level = this; level; level = level->tlNext)
        level->tlState |= qmLevelState(aState);
    if (!first) return;
    TqmBufferManager* bm = tlTransaction->TransBufferManager();
    TqmBufferManagerLock lock(bm);
    if (aState == tlsCorrupted)
    {
        bm->bmTransCorruptedCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransCorrupted, 1);
    }
    else
    {
        bm->bmTransDeadlockCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransDeadlock, 1);
    }
}

void TqmBaseTransactionLevel::MarkCorrupted()
{
    MarkState(tlsCorrupted);
}

void TqmBaseTransactionLevel::MarkDeadlock()
{
    MarkState(tlsDeadlocked);
}

void TqmBaseTransactionLevel::MarkNoMoreNested()
{
    tlState |= qmLevelState(tlsNoMoreNested);
}

// Tells whether the caller has a real level to end. StartNested may only have counted a nested
// start; with a count of 2, two calls answer false and the third answers true.
bool TqmBaseTransactionLevel::StopNested()
{
    if (tlNestingCount > 0)
    {
        tlNestingCount--;
        return false;
    }
    return true;
}

TqmBaseTransaction::TqmBaseTransaction(TqmBufferManager* aBufferManager, void* aOwningSession,
                                       bool aIsSnapshot, bool, TqmTransactionLevelClass aLevelClass)
    : btBufferManager(aBufferManager), btOwningSession(aOwningSession),
      btLevelClass(aLevelClass ? aLevelClass : &NewBaseLevel), btLSN(aBufferManager->NextLSN())
{
    // The snapshot takes its number before the first level exists, so the catch below must give it
    // back: the destructor does not run for an object whose constructor threw.
    if (aIsSnapshot)
    {
        aBufferManager->RegisterSnapShot(this);
        btState |= uint8_t(1u << tsSnapshot);
    }
    try
    {
        StartNested(false);
    }
    catch (...)
    {
        if (aIsSnapshot) aBufferManager->UnregisterSnapShot(this);
        throw;
    }
}

TqmBaseTransaction::~TqmBaseTransaction()
{
    // A transaction freed with changes left takes them back, so no block points at it afterwards.
    if (btTransBlockListHead || btTransFileListHead)
    {
        try
        {
            TqmBufferManagerLock lock(btBufferManager);
            btBufferManager->RollbackOutermost(this);
        }
        catch (...)
        {
        }
    }
    {
        TqmBufferManagerLock lock(btBufferManager);
        // Each loop relies on a freed link taking itself off the list head. The links go before
        // the snapshot's number is given back, because RegisterSnapShot hands the lowest free
        // number to the next snapshot.
        while (btBlockSnapShotLinksHead)
            qmFree(btBlockSnapShotLinksHead);
        while (btFileSnapShotLinksHead)
            qmFree(btFileSnapShotLinksHead);
        if (IsSnapshot()) btBufferManager->UnregisterSnapShot(this);
    }
    qmFree(std::exchange(btJournal, nullptr));
    while (btTransLevelsTail)
    {
        // The level's destructor asserts a lock count of 0. Levels leave from the tail, and each
        // destructor moves the tail to the level below.
        btTransLevelsTail->tlLockCount = 0;
        qmFree(btTransLevelsTail);
    }
}

// Opens a level, unless the current one was marked with MarkNoMoreNested; then the start is only
// counted, and changes land in the existing level. StopNested undoes such a count. aForce opens a
// real level regardless of the mark.
void TqmBaseTransaction::StartNested(bool aForce)
{
    if (!aForce && btTransLevelsTail && btTransLevelsTail->HasState(tlsNoMoreNested))
    {
        btTransLevelsTail->tlNestingCount++;
        return;
    }
    btLevelClass(this);
}

// Returns the error code that stops further work, or 0. A failed transaction outranks its levels,
// and a deadlock is reported ahead of corruption when the last level has both marks.
uint32_t TqmBaseTransaction::CheckState() const
{
    if (btFailed) return 15443;
    if (btTransLevelsTail && btTransLevelsTail->HasState(tlsDeadlocked)) return 10255;
    if (btTransLevelsTail && btTransLevelsTail->HasState(tlsCorrupted)) return 15443;
    return 0;
}

void TqmBaseTransaction::Lock()
{
    btTransLevelsTail->tlLockCount++;
}

void TqmBaseTransaction::Unlock()
{
    qmStorageAssert(btTransLevelsTail->tlLockCount > 0, u"The transaction level is not locked");
    btTransLevelsTail->tlLockCount--;
}

void TqmBaseTransaction::MarkCorrupted()
{
    if (btTransLevelsTail) btTransLevelsTail->MarkCorrupted();
}

void TqmBaseTransaction::MarkDeadlock()
{
    if (btTransLevelsTail) btTransLevelsTail->MarkDeadlock();
}

void TqmBaseTransaction::MarkNoMoreNested()
{
    if (btTransLevelsTail) btTransLevelsTail->MarkNoMoreNested();
}

bool TqmBaseTransaction::Nested() const
{
    return btTransLevelsTail && (btTransLevelsTail->Level() > 0 || btTransLevelsTail->tlNestingCount > 0);
}

bool TqmBaseTransaction::IsLocked() const
{
    return btTransLevelsTail && btTransLevelsTail->tlLockCount != 0 && btTransLevelsTail->tlNestingCount == 0;
}

void TqmBaseTransaction::SetJournal(TqmBaseJournalEngine* aJournal)
{
    if (aJournal != btJournal) qmFree(std::exchange(btJournal, aJournal));
}

// Finds this snapshot's link to the file through a bit per snapshot number: number 11 is bit 3 of
// byte 1. The flag array can be shorter than the number needs, which also means no link.
TqmFileSnapShotLink* TqmBaseTransaction::FileLink(TqmBaseFile* aFile) const
{
    const size_t id = size_t(btSnapshotID);
    if (id / 8 >= aFile->fiSnapShotFlags.size() || !(aFile->fiSnapShotFlags[id / 8] & (1u << (id % 8))))
        return nullptr;
    return aFile->fiSnapShotLinks[id];
}

void TqmBaseTransaction::AddFile(TqmBaseFile* aFile)
{
    qmStorageAssert(aFile->fiTrans == nullptr, u"The file belongs to another transaction");
    aFile->fiTrans = this;
    aFile->fiTransLevel = btTransLevelsTail;
    aFile->fiTransDirtyCount = 0;
    qmListAppend<&TqmBaseFile::fiTransPrev, &TqmBaseFile::fiTransNext>(btTransFileListHead,
                                                                       btTransFileListTail, aFile);
    aFile->fiTransUsedBlocks = aFile->fiUsedBlocks;
}

void TqmBaseTransaction::RemoveFile(TqmBaseFile* aFile)
{
    qmListUnlink<&TqmBaseFile::fiTransPrev, &TqmBaseFile::fiTransNext>(btTransFileListHead,
                                                                       btTransFileListTail, aFile);
    aFile->fiTrans = nullptr;
    aFile->fiTransLevel = nullptr;
    aFile->fiTransDirtyCount = 0;
}

// The file's dirty count must move with the list, since RollbackLevel uses it to decide whether
// the file may leave the transaction.
void TqmBaseTransaction::AddDirtyBlock(TqmReadOnlyBlock* aBlock)
{
    qmListAppend<&TqmReadOnlyBlock::robTransPrev, &TqmReadOnlyBlock::robTransNext>(
        btTransBlockListHead, btTransBlockListTail, aBlock);
    btBlockCount++;
    aBlock->robFile->fiTransDirtyCount++;
}

void TqmBaseTransaction::RemoveDirtyBlock(TqmReadOnlyBlock* aBlock)
{
    qmListUnlink<&TqmReadOnlyBlock::robTransPrev, &TqmReadOnlyBlock::robTransNext>(
        btTransBlockListHead, btTransBlockListTail, aBlock);
    btBlockCount--;
    aBlock->robFile->fiTransDirtyCount--;
}

// ---- snapshots (the buffer manager's part)

void TqmBufferManager::RegisterSnapShot(TqmBaseTransaction* aTrans)
{
    TqmBufferManagerLock lock(this);
    // Takes the lowest free number. With flag bytes FF and 05, byte 0 is full and bit 1 is the
    // first clear one in byte 1, which gives 9.
    int32_t id = -1;
    for (size_t i = 0; i < bmSnapShotFlags.size() && id < 0; ++i)
        if (bmSnapShotFlags[i] != 0xFF)
            for (int b = 0; b < 8; ++b)
                if (!(bmSnapShotFlags[i] & (1u << b)))
                {
                    id = int32_t(i * 8 + b);
                    break;
                }
    if (id < 0)
    {
        id = int32_t(bmSnapShotFlags.size() * 8);
        bmSnapShotFlags.push_back(0);
    }
    if (bmSnapShotTrans.size() <= size_t(id)) bmSnapShotTrans.resize(size_t(id) + 1, nullptr);
    qmStorageAssert(bmSnapShotTrans[size_t(id)] == nullptr, u"Snapshot slot is taken");
    bmSnapShotFlags[size_t(id) / 8] |= uint8_t(1u << (id % 8));
    bmSnapShotTrans[size_t(id)] = aTrans;
    aTrans->btSnapshotID = id;
    bmActiveSnapShotCount++;
}

void TqmBufferManager::UnregisterSnapShot(TqmBaseTransaction* aTrans)
{
    TqmBufferManagerLock lock(this);
    const size_t id = size_t(aTrans->btSnapshotID);
    qmStorageAssert(id / 8 < bmSnapShotFlags.size() && (bmSnapShotFlags[id / 8] & (1u << (id % 8))),
                    u"Snapshot is not registered");
    bmSnapShotFlags[id / 8] &= uint8_t(~(1u << (id % 8)));
    bmSnapShotTrans[id] = nullptr;
    bmActiveSnapShotCount--;
    // Only empty bytes at the end are dropped, so numbers still in use keep their place.
    while (!bmSnapShotFlags.empty() && bmSnapShotFlags.back() == 0)
        bmSnapShotFlags.pop_back();
}

// Gives the snapshots that still need it a hold on the block's present image. Links are walked
// from the newest back, and the walk stops at the first whose counter is not above the block's:
// with block counter 4 and links 3, 5 and 6, it serves 6 and 5. This needs the links to stand in
// rising counter order.
void TqmBufferManager::MakeBlockSnapShots(TqmReadOnlyBlock* aBlock)
{
    TqmBaseFile* file = aBlock->robFile;
    TqmBlockSnapShot* snap = nullptr;
    for (TqmFileSnapShotLink* link = file->fiSnapShotLinkTail;
         link && link->fsslFileCounter > aBlock->robSnapShotCounter; link = link->fsslFilePrev)
    {
        TqmBaseTransaction* trans = link->fsslTrans;
        const size_t id = size_t(trans->btSnapshotID);
        // A snapshot that already has an image of this block keeps that one. The others share a
        // single TqmBlockSnapShot, made only when the first of them turns up.
        if (id < aBlock->robSnapShotLinks.size() && aBlock->robSnapShotLinks[id]) continue;
        if (!snap) snap = qmNew<TqmBlockSnapShot>(aBlock);
        qmNew<TqmBlockSnapShotLink>(snap, trans);
    }
}

// ---- commit and rollback (the buffer manager's part)

void TqmBufferManager::FileLeavesTransaction(TqmBaseFile* aFile)
{
    if (aFile->fiTrans) aFile->fiTrans->RemoveFile(aFile);
}

// Sets the block count the transaction sees. It comes from the transaction's own version of block
// 0 when there is one with an image, otherwise from the committed count. A file without a header
// access factory keeps what it has.
void TqmBufferManager::UpdateTransUsedBlocks(TqmBaseFile* aFile)
{
    if (!aFile->fiTrans || aFile->fiTrans->IsSnapshot() || !aFile->fiHeaderAccessFactory) return;
    TqmReadOnlyBlock* zero = aFile->fiBlockZero;
    if (zero && zero->robTrans == aFile->fiTrans && !zero->robBlockListTail->mbDiscarded &&
        zero->robBlockListTail->CacheBlock())
        aFile->fiTransUsedBlocks =
            aFile->fiHeaderAccessFactory->GetUsedBlocks(zero->robBlockListTail->CacheBlock()->Block());
    else
        aFile->fiTransUsedBlocks = aFile->fiUsedBlocks;
}

// Passes a version to the parent level unchanged. It must leave the old list before it joins the
// new one, because the same pair of link fields serves both. The level must have a parent, so
// level 0 must not get here.
void TqmBufferManager::DecreaseTransLevel(TqmModifiedBlock* aVersion)
{
    TqmBaseTransactionLevel* level = aVersion->mbTransLevel;
    TqmBaseTransactionLevel* parent = level->tlPrev;
    qmListUnlink<&TqmModifiedBlock::mbTransLevelPrev, &TqmModifiedBlock::mbTransLevelNext>(
        level->tlModifiedBlocksHead, level->tlModifiedBlocksTail, aVersion);
    level->tlBlockCount--;
    aVersion->mbTransLevel = parent;
    qmListAppend<&TqmModifiedBlock::mbTransLevelPrev, &TqmModifiedBlock::mbTransLevelNext>(
        parent->tlModifiedBlocksHead, parent->tlModifiedBlocksTail, aVersion);
    parent->tlBlockCount++;
}

// Moves the newest version one level down, and returns true only if that made it the block's
// committed image. A version of level 2 merges into one of level 1 if that exists; if the next
// older one is at level 0, or there is none, it just becomes a version of level 1. From level 0 it
// goes to CommitBlockOutermost. Without aForce a version of another level than the current one is
// left alone.
bool TqmBufferManager::CommitBlock(TqmReadOnlyBlock* aBlock, bool aForce, bool aIsWTCommit)
{
    TqmModifiedBlock* version = aBlock->robBlockListTail;
    qmStorageAssert(version != nullptr, u"Only a dirty block can be committed");
    aBlock->robFile->NoteChange();
    TqmBaseTransaction* trans = aBlock->robTrans;
    if (!aForce && version->mbTransLevel != trans->TransLevel()) return false;
    if (TqmModifiedBlock* older = version->mbPrev)
    {
        if (older->mbTransLevel == version->mbTransLevel->tlPrev)
        {
            // Merge into the parent's version by moving the image.
            older->mbDiscarded = version->mbDiscarded;
            // A version without an image must leave the older one without an image too, or the
            // parent level would see content the nested level gave up.
            if (version->CacheBlock())
                older->MoveFrom(version);
            else
                older->SetCacheBlock(nullptr);
            aBlock->robBlockListTail = older;
            qmFree(version);
        }
        else
            DecreaseTransLevel(version);
        return false;
    }
    if (version->mbTransLevel->tlLevel > 0)
    {
        DecreaseTransLevel(version);
        return false;
    }
    CommitBlockOutermost(aBlock, aIsWTCommit);
    return true;
}

// Turns the last version into the committed image. Order matters: the snapshots take the old image
// first, then the new one replaces it, and only then does the file get it. The version is freed
// and the block leaves the transaction, except when aIsWTCommit meets an image in use.
void TqmBufferManager::CommitBlockOutermost(TqmReadOnlyBlock* aBlock, bool aIsWTCommit)
{
    TqmModifiedBlock* version = aBlock->robBlockListTail;
    TqmBaseFile* file = aBlock->robFile;
    TqmBaseTransaction* trans = aBlock->robTrans;
    const bool discarded = version->mbDiscarded;
    if (!aBlock->robNew && file->fiSnapShotCounter > aBlock->robSnapShotCounter)
    {
        // Snapshots that saw the file before this commit keep the image being replaced.
        if (!file->IsScratch()) MakeBlockSnapShots(aBlock);
        aBlock->robSnapShotCounter = file->fiSnapShotCounter;
    }
    else
        aBlock->robLastLSN = 0;
    TqmCacheBlock* image;
    if (aIsWTCommit && aBlock->robRefCount.load() > 0)
    {
        // The committed image is in use: it becomes a copy, and the version stays. The file holds
        // its content from now on, so a later commit journals it as any other block.
        if (version->CacheBlock())
            aBlock->CopyFrom(version);
        else
            aBlock->SetCacheBlock(nullptr);
        image = aBlock->CacheBlock();
        version->mbFreeBefore = false;
    }
    else
    {
        // The image is taken out of the version first, so that freeing the version does not take
        // it along.
        image = version->ReleaseCacheBlock(false);
        aBlock->SetCacheBlock(image);
        aBlock->robBlockListTail = nullptr;
        qmFree(version);
        trans->RemoveDirtyBlock(aBlock);
        aBlock->robTrans = nullptr;
    }
    if (image) image->SetWriteProtected(true);
    if (!image)
    {
        aBlock->robNew = true;
        return;
    }
    if (!file->IsTemporary()) file->WriteBlock(aBlock);
    if (!discarded) aBlock->robNew = false;
    if (aBlock->robBlockNum == 0 && file->fiHeaderAccessFactory)
        file->fiUsedBlocks = file->fiHeaderAccessFactory->GetUsedBlocks(image->Block());
}

void TqmBufferManager::NotifyFlushDone()
{
    // The lock guards no data here. A waiter tests FlushPending and goes to sleep under it, so
    // taking it keeps the wake-up from falling between the two and being lost.
    std::lock_guard lock(bmFlushWaitLock);
    bmFlushWait.notify_all();
}

// Waits until no file of the transaction is still being written by an earlier commit, then checks
// that none of them was marked failed. The buffer manager's lock is given up completely during the
// wait, since the flushing thread needs it in Release; the search therefore starts over after each
// wait.
void TqmBufferManager::WaitForPendingFlushes(TqmBaseTransaction* aTrans)
{
    for (;;)
    {
        TqmBaseFile* pending = nullptr;
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file && !pending; file = file->fiTransNext)
            if (file->FlushPending()) pending = file;
        if (!pending) break;
        int32_t depth = UnlockAll();
        {
            std::unique_lock lock(bmFlushWaitLock);
            bmFlushWait.wait(lock, [pending] { return !pending->FlushPending(); });
        }
        Relock(depth);
    }
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        file->CheckNotFailed();
}

// Runs under the buffer manager's lock, taken by CommitTransaction. Waiting, checking, stamping
// block 0 and collecting the journal all come before the first version is committed, while the old
// images are still there to be journalled. Making the files durable is left to the flush list's
// Flush.
void TqmBufferManager::CommitOutermost(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit)
{
    if (!aTrans->IsSnapshot())
    {
        bmTransCommitCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransCommit, 1);
    }
    WaitForPendingFlushes(aTrans);
    // Every image is checked before anything changes, so a bad block fails the whole commit.
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
    {
        TqmModifiedBlock* version = block->robBlockListTail;
        if (version->CacheBlock()) block->ValidateImage(version->CacheBlock()->Block());
    }
    // Block 0 of every changed file is stamped with the commit's LSN before anything is journalled,
    // so that its before-image is in the journal too.
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        if (!file->IsTemporary())
        {
            TqmReleaseMethod release;
            PqmBlock zero = GetBlock(file, aTrans, 0, true, release);
            release.Release(zero);
        }
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        file->KeepBeforeCommit();
    if (TqmBaseJournalEngine* journal = aTrans->btJournal)
    {
        journal->SetLSN(aTrans->LSN());
        journal->PrepareJournal();
        for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
            if (!block->robFile->IsTemporary()) journal->AddBlock(aTrans, block);
        journal->FinalizeJournal();
    }
    else
        JournalCommit(aTrans, aFlushList);
    // With one file there is nothing to spread, hence the test for head and tail. If a snapshot is
    // linked to file A only and the commit changes A and B, B gets a link too. The links must
    // exist before the loop that commits blocks, because MakeBlockSnapShots walks them.
    if (bmActiveSnapShotCount > 0 && aTrans->btTransFileListHead != aTrans->btTransFileListTail)
    {
        // A snapshot that saw one of these files sees all of them as before this commit.
        std::vector<uint8_t> flags;
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        {
            if (flags.size() < file->fiSnapShotFlags.size()) flags.resize(file->fiSnapShotFlags.size(), 0);
            for (size_t i = 0; i < file->fiSnapShotFlags.size(); ++i)
                flags[i] |= file->fiSnapShotFlags[i];
        }
        for (size_t id = 0; id < flags.size() * 8; ++id)
        {
            if (!(flags[id / 8] & (1u << (id % 8)))) continue;
            TqmBaseTransaction* snapshot = id < bmSnapShotTrans.size() ? bmSnapShotTrans[id] : nullptr;
            if (!snapshot) continue;
            for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
                if (!snapshot->FileLink(file)) qmNew<TqmFileSnapShotLink>(file, snapshot);
        }
    }
    aFlushList->SetReplicationLog(bmReplicationLog);
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block;)
    {
        // CommitBlock may unlink the block and change robNew, so the successor and the newness are
        // read beforehand.
        TqmReadOnlyBlock* next = block->robTransNext;
        const bool newOfTemporary = block->robNew && block->robFile->IsTemporary();
        CommitBlock(block, false, aIsWTCommit);
        // A new block of a temporary file spills first when the budget asks for memory, and not
        // before: a short-lived result table is freed without ever touching the temporary store.
        if (newOfTemporary && !block->Dirty()) block->MoveToColdEnd();
        block = next;
    }
    // The journal changes owner here, so the transaction's destructor no longer frees it. Prepare
    // comes last because it can take the files out of the transaction, whose list the steps above
    // walk.
    aFlushList->SetJournal(std::exchange(aTrans->btJournal, nullptr));
    aFlushList->Prepare(aTrans, aIsWTCommit);
}

// Hands everything of the current level to its parent. Nothing is written; a later rollback of the
// parent still undoes it.
void TqmBufferManager::CommitNested(TqmBaseTransaction* aTrans)
{
    TqmBaseTransactionLevel* level = aTrans->TransLevel();
    bmTransNestedCommitCount.fetch_add(1, std::memory_order_relaxed);
    qmCountSessionStat(bmsTransNestedCommit, 1);
    // The loop ends because CommitBlock either frees each version or moves it to the parent's
    // list. This counts on the level being the innermost, so that the version is the newest of its
    // block.
    while (TqmModifiedBlock* version = level->tlModifiedBlocksHead)
        CommitBlock(version->mbReadOnlyBlock, true, false);
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        if (file->fiTransLevel == level) file->fiTransLevel = level->tlPrev;
}

// Commits the current level. A nested level only merges into its parent, and with aIsWTCommit not
// even that. At level 0 a caller that passes a flush list must call its Flush itself; without one
// the commit is flushed here and raises 9218 if that fails.
void TqmBufferManager::CommitTransaction(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList,
                                         bool aIsWTCommit)
{
    if (!aTrans) return;
    TqmFlushList* own = nullptr;
    {
        TqmBufferManagerLock lock(this);
        qmStorageAssert(aTrans->TransLevel() != nullptr, u"The transaction has no level");
        if (aTrans->TransLevel()->tlLevel > 0)
        {
            if (!aIsWTCommit) CommitNested(aTrans);
            Trim(true, true);
            return;
        }
        if (!aFlushList) aFlushList = own = qmNew<TqmFlushList>();
        try
        {
            CommitOutermost(aTrans, aFlushList, aIsWTCommit);
        }
        catch (...)
        {
            qmFree(own);
            throw;
        }
        Trim(true, true);
    }
    if (own)
    {
        const bool ok = own->Flush(false);
        const std::u16string reason = own->FailReason();
        qmFree(own);
        if (!ok) throw EqmBufferManagerException(9218, u"The commit could not be written: %s", {reason});
    }
}

// Takes changes of one block back: every version when aOutermost is set, otherwise only the newest
// and only if it belongs to the current level. A block with versions left stays dirty in the
// transaction; one without leaves it.
void TqmBufferManager::RollbackBlock(TqmReadOnlyBlock* aBlock, bool aOutermost)
{
    TqmBaseTransaction* trans = aBlock->robTrans;
    aBlock->robFile->NoteChange();
    if (aOutermost)
    {
        // What a commit that did not go through prepared for the file goes with its versions. An image
        // of a block still queued belongs to an earlier commit, whose flush writes it meanwhile.
        if (!aBlock->Unwritten()) aBlock->SetWriteImage(nullptr);
        while (TqmModifiedBlock* version = aBlock->robBlockListTail)
        {
            aBlock->robBlockListTail = version->mbPrev;
            qmFree(version);
        }
    }
    else
    {
        TqmModifiedBlock* version = aBlock->robBlockListTail;
        if (!version || version->mbTransLevel != trans->TransLevel()) return;
        aBlock->robBlockListTail = version->mbPrev;
        qmFree(version);
    }
    if (aBlock->robBlockListTail) return;
    trans->RemoveDirtyBlock(aBlock);
    aBlock->robTrans = nullptr;
    // A block whose committed image went while it was dirty reads from its file again: it leaves the
    // cache as an evicted block does.
    if ((aBlock->robNew || !aBlock->CacheBlock()) && aBlock->Removable()) DestroyReadOnlyBlock(aBlock);
}

// Undoes one level, which need not be the newest one holding a version of a block. Each of its
// versions is cut out of the block's chain, so with versions of levels 0, 1 and 2, rolling back
// level 1 leaves 2 directly above 0.
void TqmBufferManager::RollbackLevel(TqmBaseTransactionLevel* aLevel)
{
    TqmBaseTransaction* trans = aLevel->tlTransaction;
    for (TqmBaseFile* file = trans->btTransFileListHead; file; file = file->fiTransNext)
        file->NoteTakeBack();
    while (TqmModifiedBlock* version = aLevel->tlModifiedBlocksHead)
    {
        TqmReadOnlyBlock* block = version->mbReadOnlyBlock;
        // Unlink the version from the block's chain wherever it stands.
        if (block->robBlockListTail == version)
            block->robBlockListTail = version->mbPrev;
        else
            for (TqmModifiedBlock* v = block->robBlockListTail; v; v = v->mbPrev)
                if (v->mbPrev == version)
                {
                    v->mbPrev = version->mbPrev;
                    break;
                }
        qmFree(version);
        if (!block->robBlockListTail)
        {
            trans->RemoveDirtyBlock(block);
            block->robTrans = nullptr;
            if ((block->robNew || !block->CacheBlock()) && block->Removable()) DestroyReadOnlyBlock(block);
        }
    }
    // A file goes back to the level below; it leaves the transaction only when none of its blocks is
    // dirty there any more (outer changes must still reach the file at the commit).
    for (TqmBaseFile* file = trans->btTransFileListHead; file;)
    {
        TqmBaseFile* next = file->fiTransNext;
        if (file->fiTransLevel == aLevel)
        {
            if (file->fiTransDirtyCount > 0 && aLevel->tlPrev)
                file->fiTransLevel = aLevel->tlPrev;
            else
                FileLeavesTransaction(file);
        }
        file = next;
    }
    // Done last, when it is settled which versions of block 0 remain, so the counts fall back with
    // the content.
    for (TqmBaseFile* file = trans->btTransFileListHead; file; file = file->fiTransNext)
        UpdateTransUsedBlocks(file);
}

// Drops every version of every level. Blocks go before files, because RemoveDirtyBlock still
// counts down the file's dirty blocks, which RemoveFile resets to 0.
void TqmBufferManager::RollbackOutermost(TqmBaseTransaction* aTrans)
{
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        file->NoteTakeBack();
    while (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead)
        RollbackBlock(block, true);
    while (aTrans->btTransFileListHead)
        FileLeavesTransaction(aTrans->btTransFileListHead);
}

// Undoes the current level only. A nested rollback keeps the journal, which belongs to the whole
// transaction; the outermost one frees it.
void TqmBufferManager::RollbackTransaction(TqmBaseTransaction* aTrans)
{
    if (!aTrans) return;
    TqmBufferManagerLock lock(this);
    TqmBaseTransactionLevel* level = aTrans->TransLevel();
    qmStorageAssert(level != nullptr, u"The transaction has no level");
    if (level->tlLevel > 0)
    {
        bmTransNestedRollbackCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransNestedRollback, 1);
        RollbackLevel(level);
    }
    else
    {
        if (!aTrans->IsSnapshot())
        {
            bmTransRollbackCount.fetch_add(1, std::memory_order_relaxed);
            qmCountSessionStat(bmsTransRollback, 1);
        }
        aTrans->SetJournal(nullptr);
        RollbackOutermost(aTrans);
        Trim(true, true);
    }
    TrimOnPressure();
}

void TqmBufferManager::RollbackTransactionLevel(TqmBaseTransactionLevel* aTransLevel)
{
    if (!aTransLevel) return;
    TqmBufferManagerLock lock(this);
    if (aTransLevel->tlLevel > 0)
        RollbackLevel(aTransLevel);
    else
    {
        RollbackOutermost(aTransLevel->tlTransaction);
        Trim(true, true);
    }
}

// ---------------------------------------------------------------------------------------------------
// Flush list

TqmFlushList::TqmFlushList()
{
    flList.reserve(32);
}

TqmFlushList::~TqmFlushList()
{
    // A list that was never flushed leaves nothing pending behind.
    if (flPending) Release();
    qmFree(std::exchange(flJournal, nullptr));
}

// One part per folder, made on first use, so all records of a commit for the same folder end in
// one journal.
TqmFlushList::TqmFolderPart& TqmFlushList::FolderPart(TqmBufferManager* aBm, const std::u16string& aFolder)
{
    for (TqmFolderPart& part : flFolders)
        if (part.Journal->Folder() == aFolder) return part;
    flFolders.push_back(TqmFolderPart{aBm->FolderJournal(aFolder)});
    return flFolders.back();
}

void TqmFlushList::Prepare(TqmBaseTransaction* aTrans, bool aIsWTCommit)
{
    TqmBufferManager* bm = aTrans->TransBufferManager();
    TqmBufferManagerLock lock(bm);
    flBufferManager = bm;
    flLSN = aTrans->LSN();
    try
    {
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        {
            if (file->IsTemporary()) continue;
            // Block 0 of every changed file carries the LSN of the last transaction that changed it.
            if (TqmReadOnlyBlock* zero = file->fiBlockZero)
            {
                if (zero->LSN() < aTrans->LSN())
                {
                    zero->MakeDirty(aTrans);
                    bm->CommitBlock(zero, true, aIsWTCommit);
                }
            }
            else
            {
                TqmReleaseMethod release;
                PqmBlock block = bm->GetBlock(file, aTrans, 0, true, release);
                release.Release(block);
                bm->CommitBlock(file->fiBlockZero, true, aIsWTCommit);
            }
            file->PrepareFlushFile();
            flList.push_back(file);
        }
    }
    catch (...)
    {
        // The commit is taken back: every file reads its older content again.
        flList.clear();
        flFolders.clear();
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
            file->TakeBackCommit();
        if (!aIsWTCommit)
            while (aTrans->btTransFileListHead)
                bm->FileLeavesTransaction(aTrans->btTransFileListHead);
        throw;
    }
    // Counted only after every file was prepared, so the failure path above has no counts to undo.
    // From here until Release, other commits of these files wait in WaitForPendingFlushes.
    for (TqmBaseFile* file : flList)
        file->fiFlushPending.fetch_add(1, std::memory_order_acq_rel);
    flPending = !flList.empty();
    if (!aIsWTCommit)
        while (aTrans->btTransFileListHead)
            bm->FileLeavesTransaction(aTrans->btTransFileListHead);
}

// Ends the waiting of other commits. It takes effect once per Prepare, thanks to flPending, so
// Flush and the destructor can both call it. The wake-up comes after the counts have dropped and
// this call's hold on the lock has ended.
void TqmFlushList::Release()
{
    if (!flPending) return;
    flPending = false;
    {
        TqmBufferManagerLock lock(flBufferManager);
        for (TqmBaseFile* file : flList)
            file->fiFlushPending.fetch_sub(1, std::memory_order_acq_rel);
    }
    flBufferManager->NotifyFlushDone();
}

// For a commit whose journal failed before any table file was written; once files may have been
// written, FailAll applies instead.
void TqmFlushList::TakeBack()
{
    TqmBufferManagerLock lock(flBufferManager);
    for (TqmBaseFile* file : flList)
        file->TakeBackCommit();
}

void TqmFlushList::FailAll(const std::u16string& aReason)
{
    for (TqmBaseFile* file : flList)
        file->MarkFailed(aReason);
}

// Makes a prepared commit durable: first the journals, then the table files. Returns false with
// the reason in flFailReason if a step failed, and raises at once after a fatal server error. A
// journal failure takes the commit back; a later failure marks the files failed and keeps the
// journals.
bool TqmFlushList::Flush(bool)
{
    if (qmFatalErrorOccurred()) throw EqmServerException(qmFatalErrorCode, qmFatalErrorMessage);
    if (!flPending)
    {
        // Nothing of a table file changed (temporary files only).
        if (flJournal)
        {
            try
            {
                flJournal->Retire();
            }
            catch (const Exception&)
            {
            }
            qmFree(std::exchange(flJournal, nullptr));
        }
        return true;
    }
    flFailReason.clear();
    // A commit of one folder joins a group; one with an attached journal or a replication log, or
    // spanning folders, runs alone.
    if (flFolders.size() == 1 && !flJournal && !flReplicationLog) return FlushInGroup(flFolders.front());
    // Commits of a folder make their durable phase one after another; folders are taken in order.
    std::sort(flFolders.begin(), flFolders.end(),
              [](const TqmFolderPart& a, const TqmFolderPart& b)
              { return a.Journal->Folder() < b.Journal->Folder(); });
    // The common order keeps two commits over folders A and B from each holding one lock while
    // waiting for the other.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(flFolders.size());
    TqmBufferManager* bm = flBufferManager;
    // The buffer manager's lock is let go before the folder locks are awaited, since their holder
    // may need it in TakeBack or Release. It is taken again only once they are held.
    int32_t depth = bm->HeldByCurrentThread() ? bm->UnlockAll() : 0;
    for (TqmFolderPart& part : flFolders)
        locks.emplace_back(part.Journal->Lock());
    if (depth > 0) bm->Relock(depth);

    // 1. Every journal durable before any table file is touched.
    try
    {
        std::vector<TqmFolderPart*> parts;
        for (TqmFolderPart& part : flFolders)
            part.Journal->RetireStale();
        for (TqmFolderPart& part : flFolders)
            if (!part.Builder.Empty())
            {
                part.Journal->EnsureFile(flLSN);
                parts.push_back(&part);
            }
        for (TqmFolderPart* part : parts)
        {
            // Each journal names the others of the same commit: with three folders, the first
            // one's gets the names of the second and third. This is done before Finish, and all
            // journals are finished before the first is written.
            if (parts.size() > 1)
                for (TqmFolderPart* other : parts)
                    if (other != part) part->Builder.AddSibling(other->Journal->Name());
            part->Builder.Finish(flLSN);
        }
        for (TqmFolderPart* part : parts)
            part->Journal->Write(part->Builder.Data(), flLSN);
    }
    catch (const Exception& e)
    {
        flFailReason = e.Message();
        // No table file was written: the commit is taken back, and its journals go before any later
        // commit touches their folders (they stay stale until they can).
        for (TqmFolderPart& part : flFolders)
            part.Journal->Retire();
        TakeBack();
        locks.clear();
        Release();
        return false;
    }
    // 2. The table files, each written and synced.
    try
    {
        if (flReplicationLog) flReplicationLog->BeginTrans(flLSN);
        try
        {
            // A file of file steps is synced once, before the steps rely on it, not at each commit.
            for (TqmBaseFile* file : flList)
                file->FlushFile(!qmIsUnjournaled(file), flReplicationLog);
        }
        catch (...)
        {
            // BeginTrans and EndTrans stay paired even when a file fails, hence this inner catch.
            if (flReplicationLog) flReplicationLog->EndTrans();
            throw;
        }
        if (flReplicationLog) flReplicationLog->EndTrans();
    }
    catch (const Exception& e)
    {
        flFailReason = e.Message();
    }
    catch (const std::exception&)
    {
        flFailReason = u"unexpected error";
    }
    // 3. The commit is complete. The folder journals are retired by the next commit of their folder
    // (or a detach); an attached journal goes now.
    if (flFailReason.empty() && flJournal)
    {
        try
        {
            flJournal->Retire();
        }
        catch (const Exception& e)
        {
            flFailReason = e.Message();
        }
    }
    if (!flFailReason.empty())
    {
        // The files may hold part of the commit: they take no further change, and the journals stay
        // for the recovery when the folder is opened again.
        for (TqmFolderPart& part : flFolders)
        {
            if (!part.Journal->Name().empty()) flBufferManager->NoteUnrecovered(part.Journal->Name(), flList);
            part.Journal->Abandon();
        }
        if (flJournal) flJournal->Abandon();
        FailAll(flFailReason);
    }
    qmFree(std::exchange(flJournal, nullptr));
    locks.clear();
    Release();
    return flFailReason.empty();
}

// Writes one journal for the whole group, using the leader's builder. The members' builders can be
// read here because their threads sleep in FlushInGroup until JournalDone is set. FailureOf
// catches what the steps throw, since an exception that skipped the last lines would leave them
// asleep.
void TqmFlushList::WriteGroupJournal(TqmFolderPart& aPart, TqmCommitGroup& aGroup)
{
    TqmFolderJournal* journal = aPart.Journal;
    std::u16string failure = FailureOf(
        [&]
        {
            journal->RetireStale();
            TqmLSN lsn = flLSN;
            // The sizes are summed first so that the builder reserves once. The journal bears the
            // highest LSN of the group: members with 7, 9 and 8 give 9.
            size_t more = 0;
            for (TqmFlushList* member : aGroup.Members)
                if (member != this) more += member->flFolders.front().Builder.Data().size();
            aPart.Builder.Reserve(more);
            for (TqmFlushList* member : aGroup.Members)
                if (member != this)
                {
                    aPart.Builder.AddRecords(member->flFolders.front().Builder);
                    lsn = std::max(lsn, member->flLSN);
                }
            journal->EnsureFile(lsn);
            aPart.Builder.Finish(lsn);
            journal->Write(aPart.Builder.Data(), lsn);
        });
    // No table file was written: the group is taken back, and its journal goes before any later commit
    // touches the folder (it stays stale until it can).
    if (!failure.empty()) journal->Retire();
    std::lock_guard lock(journal->GroupLock());
    aGroup.JournalFailure = std::move(failure);
    aGroup.JournalDone = true;
    journal->GroupWake().notify_all();
}

// Shares one journal write among commits of a folder. The first commit to find no group running
// leads: it collects the queue, writes the journal and ends the group. Every member, leader
// included, writes its own table files in its own thread. Calls return only when the whole group
// is complete, and one failure is the failure of all members.
bool TqmFlushList::FlushInGroup(TqmFolderPart& aPart)
{
    TqmFolderJournal* journal = aPart.Journal;
    TqmBufferManager* bm = flBufferManager;
    const int32_t depth = bm->HeldByCurrentThread() ? bm->UnlockAll() : 0;
    std::unique_lock group(journal->GroupLock());
    journal->GroupQueue().push_back(this);
    if (journal->Gathering()) journal->GatherWake().notify_one();
    // Two things end the wait: a leader put this commit into its group, or no group runs and this
    // commit must lead the next one.
    journal->GroupWake().wait(group, [&] { return flGroup || !journal->GroupRuns(); });
    const bool leader = !flGroup;
    std::unique_lock<std::mutex> durable;
    if (leader)
    {
        journal->SetGroupRuns(true);
        // The members of the last group are likely on their way back: a short wait for them saves a
        // sync each (bounded, so a session that stopped committing costs one wait).
        const size_t expected = journal->LastGroupSize();
        // With 4 members last time and 2 queued now, the leader waits for 2 more. A last journal
        // time of 6 ms allows 3 ms, and one of 50 ms is held to the limit of 10.
        if (journal->GroupQueue().size() < expected)
        {
            journal->SetGathering(true);
            const auto wait = std::min<std::chrono::steady_clock::duration>(journal->LastJournalTime() / 2,
                                                                            std::chrono::milliseconds(10));
            journal->GatherWake().wait_for(group, wait,
                                           [&] { return journal->GroupQueue().size() >= expected; });
            journal->SetGathering(false);
        }
        // Every commit waiting now is in this group.
        auto made = std::make_shared<TqmCommitGroup>();
        // The swap empties the queue, so commits arriving from now on wait for the next group.
        made->Members.swap(journal->GroupQueue());
        made->FilesPending = made->Members.size();
        journal->SetLastGroupSize(made->Members.size());
        for (TqmFlushList* member : made->Members)
            member->flGroup = made;
        // Freed so that others can queue during the journal write, and because WriteGroupJournal
        // takes this lock itself. The folder lock taken next keeps commits that run alone out of
        // the folder until the group is done.
        group.unlock();
        // 1. The journal durable before any table file is touched.
        durable = std::unique_lock(journal->Lock());
        const auto started = std::chrono::steady_clock::now();
        WriteGroupJournal(aPart, *made);
        group.lock();
        journal->SetLastJournalTime(std::chrono::steady_clock::now() - started);
    }
    TqmCommitGroup& shared = *flGroup;
    journal->GroupWake().wait(group, [&] { return shared.JournalDone; });
    group.unlock();
    // 2. Each commit's own table files, written and synced.
    std::u16string failure;
    // After a journal failure the files are skipped, yet the member still counts itself off below,
    // or the leader would wait forever.
    if (shared.JournalFailure.empty())
        failure = FailureOf(
            [&]
            {
                for (TqmBaseFile* file : flList)
                    file->FlushFile(!qmIsUnjournaled(file), nullptr);
            });
    group.lock();
    if (!failure.empty() && shared.FilesFailure.empty()) shared.FilesFailure = failure;
    if (--shared.FilesPending == 0) journal->GroupWake().notify_all();
    if (leader)
    {
        // The leader waits here before it gives up the folder lock, so no other commit can retire
        // the journal while a member is still writing.
        journal->GroupWake().wait(group, [&] { return shared.FilesPending == 0; });
        group.unlock();
        if (shared.JournalFailure.empty() && !shared.FilesFailure.empty())
        {
            // The files may hold part of the group: its journal stays for the recovery when the folder
            // is opened again.
            try
            {
                if (!journal->Name().empty())
                    for (TqmFlushList* member : shared.Members)
                        bm->NoteUnrecovered(journal->Name(), member->flList);
            }
            catch (...)
            {
                // The members' files refuse changes anyway; the group must end for all of them.
            }
            journal->Abandon();
        }
        // 3. The group is complete; its journal is retired by the next commit of the folder.
        durable.unlock();
        group.lock();
        // All sleepers wake: members see Complete and leave, and of the queued commits the first
        // to get the lock starts the next group while the rest wait on.
        shared.Complete = true;
        journal->SetGroupRuns(false);
        journal->GroupWake().notify_all();
    }
    else
        journal->GroupWake().wait(group, [&] { return shared.Complete; });
    group.unlock();
    const std::shared_ptr<TqmCommitGroup> done = std::move(flGroup);
    if (depth > 0) bm->Relock(depth);
    if (!done->JournalFailure.empty())
    {
        flFailReason = done->JournalFailure;
        TakeBack();
    }
    else if (!done->FilesFailure.empty())
    {
        flFailReason = done->FilesFailure;
        FailAll(flFailReason);
    }
    // Comes after the files were taken back or marked failed, so a commit waiting for them finds
    // the outcome settled.
    Release();
    return flFailReason.empty();
}

} // namespace qm
