#pragma once
// The block cache of the server engine and what it caches: block files, their cached blocks and block
// images in memory states, block access with owner checks, and the header-access factories chosen by
// the block-0 signature. Transactions, the flush list and the journals the cache works with are in
// qmsrTransactions.h (included here), the journal's byte layout in qmsrJournalFormat.h.
//
// One re-entrant padlock (bmMutex with its owner and depth) guards every list, counter, map and block object
// of the cache. It is released only while a block is read from its file and while a thread waits for another
// thread's read of the same block; committed blocks are written by the committing thread outside it.
//
// Contracts for callers (the server engine keeps them with its table locks):
// - A file belongs to one transaction at a time, and its blocks are written (flushed) by one thread.
//   A commit of a file waits until the file's previous commit is durable (its flush list flushed).
// - Every outermost commit that changes table files is atomic and durable once its flush list's Flush
//   returned True (see TqmFlushList). A folder's tables are recovered by the journal class's Check
//   before the folder's first file is attached.
// - A commit replaces the committed images of the blocks it changed; no other thread may hold a
//   pointer to such an image while the commit runs.
// - A file is removed (RemoveFile) only when no thread uses its blocks any more.

#include "storage/qmsrCacheMutex.h"
#include "storage/qmsrTempStorage.h"
#include "storage/qmsrTransactions.h"
#include "storage/qmsrTypes.h"

#include "foundation/qmllComponent.h"
#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllSync.h"
#include "foundation/qmllTypes.h"
#include "platform/StringList.h"
#include "platform/Threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Shared enumerations

enum TqmOpenMode : uint8_t
{
    omReadOnly,
    omWriteOnly,
    omReadWrite,
    omNone,
};

enum TqmShareMode : uint8_t
{
    smExclusive,
    smShared,
    smShareRead,
};

// ---------------------------------------------------------------------------------------------------
// Blocks

// TqmLSN, TqmBlockNumber, TqmBlockSignature, PqmBlock, the common block header and the field access
// of block images: storage/qmsrTypes.h.
using TqmGrowSize = uint32_t;

// Releases a block pointer handed out by the cache: object and routine, comparable. Every fetch
// hands one out; the caller calls it exactly once (Release clears it, so a second call does nothing).
class TqmReleaseMethod
{
  public:
    using TqmReleaseProc = void (*)(void* aObject, PqmBlock& aBlock);

    TqmReleaseMethod() = default;
    TqmReleaseMethod(void* aObject, TqmReleaseProc aProc) : rmObject(aObject), rmProc(aProc) {}

    explicit operator bool() const { return rmProc != nullptr; }
    bool operator==(const TqmReleaseMethod&) const = default;
    void* Object() const { return rmObject; }
    TqmReleaseProc Proc() const { return rmProc; }

    // Releases aBlock (which becomes nil) and clears the method.
    void Release(PqmBlock& aBlock);
    void Clear() { rmObject = nullptr, rmProc = nullptr; }

  private:
    void* rmObject = nullptr;
    TqmReleaseProc rmProc = nullptr;
};

// Releases a fetched block and clears both variables; nothing when the method is empty.
inline void qmReleaseBlock(PqmBlock& aBlock, TqmReleaseMethod& aReleaseMethod)
{
    aReleaseMethod.Release(aBlock);
}

// Releases a fetched block on every path.
struct TqmBlockHolder
{
    PqmBlock Block = nullptr;
    TqmReleaseMethod Release;
    TqmBlockHolder() = default;
    TqmBlockHolder(const TqmBlockHolder&) = delete;
    TqmBlockHolder& operator=(const TqmBlockHolder&) = delete;
    ~TqmBlockHolder() { Reset(); }
    void Reset()
    {
        if (Block) Release.Release(Block);
        Block = nullptr;
    }
};

// ---------------------------------------------------------------------------------------------------
// Exceptions

QM_DECLARE_EXCEPTION(EqmBaseFileException, EqmServerOSExceptionStandIn)
QM_DECLARE_EXCEPTION(EqmFileHeaderAccessException, EqmServerExceptionStandIn)
QM_DECLARE_EXCEPTION(EqmBufferManagerException, EqmServerExceptionStandIn)

// ---------------------------------------------------------------------------------------------------
// Session statistics live in the server engine; it installs this hook at its start.

enum TqmBufferManagerStat : uint8_t
{
    bmsBlocksRead,
    bmsBlocksWritten,
    bmsTransCommit,
    bmsTransRollback,
    bmsTransNestedCommit,
    bmsTransNestedRollback,
    bmsTransDeadlock,
    bmsTransCorrupted,
};
using TqmSessionStatsCountHook = void (*)(TqmBufferManagerStat aCounter, int64_t aCount);
inline std::atomic<TqmSessionStatsCountHook> qmSessionStatsCountHook{nullptr};
void qmCountSessionStat(TqmBufferManagerStat aCounter, int64_t aCount);

// ---------------------------------------------------------------------------------------------------

class TqmBufferManager;
class TqmBaseFile;
class TqmReadOnlyBlock;
class TqmModifiedBlock;
class TqmBaseTransaction;
class TqmBaseTransactionLevel;
class TqmBlockAccess;
class TqmBaseFileHeaderAccess;
class TqmBaseFileHeaderAccessFactory;
class TqmFlushList;
class TqmBaseReplicationLog;
class TqmBaseJournalEngine;
class TqmBlockSnapShot;
class TqmBlockSnapShotLink;
class TqmFileSnapShotLink;
class TqmFolderJournal;
// The table encryption engines (qmsrEncryptionEngineBase); a file owns its engine.
class TqmBaseEncryptionEngine;

// Memory states of a block image, coldest first.
enum TqmCacheBlockState : uint8_t
{
    cbsStored,    // in the temporary store, or no image
    cbsAllocated, // in a mapable block that is not mapped
    cbsMapped,    // mapped and addressable
};
inline constexpr int qmCacheBlockStateCount = 3;
using TqmCacheBlockStates = uint8_t; // bit per state

enum TqmEvictResult : uint8_t
{
    erNone, // nothing freed
    erThis, // this object's image was freed or moved down
    erMany, // an unknown amount was freed; the eviction pass stops
};

enum TqmWasBulkLoaded : uint8_t
{
    wblNo,
    wblYes,
    wblYesTrigger,
};

// One block image and its memory state.
class TqmCacheBlock : public TqmObject
{
  public:
    // A new mapable block of aSize, mapped at once. Stored images go to the buffer manager's
    // temporary store.
    TqmCacheBlock(TqmBufferManager* aBufferManager, TqmBlockSizeAll aSize);
    // A copy of aSource (read from the temporary store with a peek, or copied from mapped memory),
    // mapped and write-protected.
    TqmCacheBlock(TqmBufferManager* aBufferManager, TqmCacheBlock& aSource);
    ~TqmCacheBlock() override;

    TqmCacheBlockState State() const { return cbState; }
    // Moves the image to another state.
    void SetState(TqmCacheBlockState aState);
    // The image, mapped first.
    PqmBlock Block();
    // The image while mapped, else nil.
    PqmBlock MappedBlock() const { return cbBlock; }
    TqmBlockSizeAll Size() const { return cbSize; }
    bool WriteProtected() const { return cbWriteProtected; }
    void SetWriteProtected(bool aValue) { cbWriteProtected = aValue; }
    TqmBlockTmpNum TempNum() const { return cbTempNum; }
    // Moves a mapped image down: unmapped when aUseAllocated (unless forced out of physical memory),
    // else to the temporary store when it has room. True when the image moved.
    bool Evict(bool aUseAllocated, bool aForce);

  private:
    TqmBaseTempStorage* TempStore() const;
    PqmBlock NewImage(TqmMapableBlockHandle& aHandle);
    void FreeImage(TqmMapableBlockHandle aHandle, PqmBlock aBlock);

    TqmBufferManager* cbBufferManager;
    TqmBlockSizeAll cbSize;
    // Images live in mapable blocks only where physical-memory pools can hold them unmapped.
    bool cbMapable;
    TqmCacheBlockState cbState = cbsStored;
    TqmMapableBlockHandle cbHandle = 0;
    TqmBlockTmpNum cbTempNum = qmNoTmpNum;
    bool cbWriteProtected = false;
    PqmBlock cbBlock = nullptr;
};

// A participant of the cache: owns at most one image and stands in the cache lists.
class TqmBlockObject : public TqmObject
{
  public:
    explicit TqmBlockObject(TqmBufferManager* aBufferManager) : boBufferManager(aBufferManager) {}
    ~TqmBlockObject() override;

    TqmCacheBlock* CacheBlock() const { return boCacheBlock; }
    // The image's address as last seen mapped; nil when not known to be mapped now.
    PqmBlock MappedImage() const { return boMappedImage; }
    // Frees the previous cache block, takes aCacheBlock and updates the lists (counting no use).
    void SetCacheBlock(TqmCacheBlock* aCacheBlock);

    // Checks an image against the block it stands for; nothing in the base.
    virtual void ValidateImage(PqmBlock aBlock);
    virtual TqmEvictResult CheckedEvict(bool aForce) = 0;
    // Makes sure an image exists (the read-only block loads it).
    virtual void CacheBlockNeeded() {}
    // Disposes of an image this object no longer holds.
    virtual void DiscardImage(TqmCacheBlock* aImage);

    // Called whenever the image changes state or is used.
    void UpdateBlockList(bool aCountIt);
    // UpdateBlockList for an image known to be in state aState.
    void UpdateBlockListIn(TqmCacheBlockState aState, bool aCountIt);
    // Leaves the ghost list of aState.
    void StopTracking(TqmCacheBlockState aState);
    // Detaches and returns the cache block.
    TqmCacheBlock* ReleaseCacheBlock(bool aCountIt);
    bool Evict(bool aForce);
    // Puts the object at the cold end of its resident list, first in line when the budget asks for
    // memory; an object without a resident image is left alone.
    void MoveToColdEnd();
    // A copy of the other object's image (loaded first when needed).
    void CopyFrom(TqmBlockObject* aBlockObject);
    // Takes over the other object's cache block.
    void MoveFrom(TqmBlockObject* aBlockObject);

    TqmBufferManager* BufferManager() const { return boBufferManager; }
    TqmCacheBlockState ListState() const { return boBlockState; }
    bool FreqUse() const { return boBlockFreqUse; }
    TqmCacheBlockStates Tracked() const { return boBlockTracked; }
    uint32_t CacheHits(TqmCacheBlockState aState) const { return boBlockCacheHit[aState]; }
    uint32_t CacheEvicts(TqmCacheBlockState aState) const { return boBlockCacheEvict[aState]; }
    TqmBlockSizeAll AccountedSize() const { return boBlockSize; }

  protected:
    TqmBufferManager* boBufferManager;
    TqmCacheBlock* boCacheBlock = nullptr;
    // The mapped image's address beside the object: a fetch reaches the bytes without a load of the
    // cache block first, one dependent miss less. Set only while boCacheBlock is mapped at that address;
    // every change of the cache block or of its state clears it.
    PqmBlock boMappedImage = nullptr;

  private:
    friend class TqmBufferManager;

    void Unlink(TqmCacheBlockState aState, bool aFreq, bool aResident);
    void Append(TqmCacheBlockState aState, bool aFreq, bool aResident);
    // A use of the image that came from aFrom and is now mapped.
    void CountHit(TqmCacheBlockState aFrom);
    // UpdateBlockList's work beyond a plain reuse: the object, its image now in state n, goes to the
    // newest end of its list (another list when its state or frequency changed), counted.
    void MoveInLists(TqmCacheBlockState n, bool aCountIt);

    TqmBlockObject* boBlockNext[qmCacheBlockStateCount] = {};
    TqmBlockObject* boBlockPrev[qmCacheBlockStateCount] = {};
    TqmCacheBlockStates boBlockTracked = 0;
    TqmCacheBlockState boBlockState = cbsStored;
    bool boBlockFreqUse = false;
    // Used since the object last went to the newest end of its resident list (see UpdateBlockList).
    bool boReferenced = false;
    TqmWasBulkLoaded boWasBulkLoaded = wblNo;
    TqmBlockSizeAll boBlockSize = qmbs4k;
    uint32_t boBlockCacheHit[qmCacheBlockStateCount] = {};
    uint32_t boBlockCacheEvict[qmCacheBlockStateCount] = {};
};

// A read of a block image in progress, shared by the reading thread and every thread waiting for it.
struct TqmBlockLoad
{
    Event ldEvent{true, false};
    std::exception_ptr ldError;
    int32_t ldRefs = 0;
    bool ldSignalled = false;
};

// The committed image of one block of one file.
class TqmReadOnlyBlock : public TqmBlockObject
{
  public:
    TqmReadOnlyBlock(TqmBufferManager* aBufferManager, TqmBaseFile* aFile, TqmBlockNumber aBlockNumber,
                     bool aNew);
    ~TqmReadOnlyBlock() override;

    void ValidateImage(PqmBlock aBlock) override;
    TqmEvictResult CheckedEvict(bool aForce) override;
    void CacheBlockNeeded() override;
    // An image replaced while readers still hold it is kept until the last of them lets go.
    void DiscardImage(TqmCacheBlock* aImage) override;

    TqmBaseFile* FileObject() const { return robFile; }
    TqmBlockNumber BlockNumber() const { return robBlockNum; }
    bool New() const { return robNew; }
    // Queued for a flush that has not written it yet. The flushing thread clears the write image before
    // it clears this flag, outside the lock: a thread that sees the flag cleared sees the image gone.
    bool Unwritten() const { return robUnwritten.load(std::memory_order_acquire); }
    void SetUnwritten(bool aValue) { robUnwritten.store(aValue, std::memory_order_release); }
    bool Dirty() const { return robBlockListTail != nullptr; }
    int32_t RefCount() const { return robRefCount.load(); }
    bool Loading() const { return robLoading != nullptr; }
    // Threads waiting for the load in progress (under the lock).
    int32_t Waiting() const { return robWaiting; }
    TqmBaseTransaction* Trans() const { return robTrans; }
    TqmModifiedBlock* NewestVersion() const { return robBlockListTail; }
    TqmLSN LastLSN() const { return robLastLSN; }
    const std::vector<uint8_t>& EncryptionCookie() const { return robEncryptionCookie; }
    // The bytes a commit prepared for the file (an enciphered image), written instead of the committed
    // image; nil when the committed image is written as it is. The block owns them.
    PqmBlock WriteImage() const { return robWriteImage; }
    void SetWriteImage(PqmBlock aImage);
    void SetEncryptionCookie(std::vector<uint8_t> aCookie) { robEncryptionCookie = std::move(aCookie); }
    // The transaction's LSN while dirty, else the LSN in the image (loaded when needed); 0 when none.
    TqmLSN LSN();

    // The image aTrans sees, with its release method (see the buffer manager's GetBlock).
    PqmBlock Block(TqmBaseTransaction* aTrans, bool aMarkDirty, TqmReleaseMethod& aReleaseMethod);
    // The committed image, loaded when missing (waiting for another thread's load); the zero block for
    // a block without image. Counts a use. Under the lock.
    PqmBlock CommittedImage();
    // Makes the block dirty in aTrans: a version at the transaction's current level. aFree: the
    // committed content is free space (a newly allocated block), not read when this is the
    // transaction's first version.
    void MakeDirty(TqmBaseTransaction* aTrans, bool aFree = false);
    // True when aTrans is given and the block's newest version belongs to its innermost level.
    bool DirtiedForTrans(TqmBaseTransaction* aTrans) const;
    // Nothing left that keeps the object: no image use, load, wait, version, snapshot or queued write.
    bool Removable() const;
    // The block's newest snapshot (the committed state before the last commit that a snapshot needs).
    TqmBlockSnapShot* NewestSnapShot() const { return robSnapShotBlockTail; }
    // Keeps the image from eviction while a pointer to it is used outside the lock.
    void AddReference() { robRefCount.fetch_add(1, std::memory_order_acq_rel); }
    void DropReference() { robRefCount.fetch_sub(1, std::memory_order_acq_rel); }
    TqmReadOnlyBlock* FileNext() const { return robFileNext; }

  private:
    friend class TqmBufferManager;
    friend class TqmBaseFile;
    friend class TqmModifiedBlock;
    friend class TqmBaseTransaction;
    friend class TqmBlockSnapShot;
    friend class TqmBlockSnapShotLink;
    friend class TqmFlushList;

    static void ReleaseProc(void* aObject, PqmBlock& aBlock);
    // Waits for the load in progress (the lock is released meanwhile); raises its error.
    void WaitForLoad();
    // Frees the replaced images once no reader holds the block. Under the lock.
    void FreeRetiredImages();

    TqmBaseFile* robFile;
    TqmReadOnlyBlock* robFileNext = nullptr;
    std::vector<TqmCacheBlock*> robRetiredImages;
    TqmReadOnlyBlock* robFilePrev = nullptr;
    TqmBlockNumber robBlockNum;
    std::atomic<int32_t> robRefCount{0};
    bool robNew;
    std::atomic<bool> robUnwritten{false};
    TqmBlockLoad* robLoading = nullptr;
    int32_t robWaiting = 0; // threads waiting for robLoading
    TqmReadOnlyBlock* robInUseNext = nullptr;
    TqmReadOnlyBlock* robInUsePrev = nullptr;
    std::vector<uint8_t> robEncryptionCookie;
    PqmBlock robWriteImage = nullptr;
    TqmLSN robLastLSN = 0;

    // Versions.
    TqmBaseTransaction* robTrans = nullptr;
    TqmReadOnlyBlock* robTransNext = nullptr;
    TqmReadOnlyBlock* robTransPrev = nullptr;
    TqmModifiedBlock* robBlockListTail = nullptr;

    // Snapshots: links by snapshot number, the file's snapshot counter when the block last made
    // snapshots, and the block's snapshots, oldest first.
    std::vector<TqmBlockSnapShotLink*> robSnapShotLinks;
    TqmBlockSnapShotLink* robSnapShotLinkHead = nullptr;
    TqmBlockSnapShotLink* robSnapShotLinkTail = nullptr;
    uint32_t robSnapShotCounter = 0;
    TqmBlockSnapShot* robSnapShotBlockHead = nullptr;
    TqmBlockSnapShot* robSnapShotBlockTail = nullptr;
};

// A transaction level's private version of a block.
class TqmModifiedBlock : public TqmBlockObject
{
  public:
    // Becomes the block's newest version at aTransLevel (Algorithms of the transactions). aFree: the
    // first version of a block whose committed content is free space starts discarded, unread.
    TqmModifiedBlock(TqmReadOnlyBlock* aReadOnlyBlock, TqmBaseTransactionLevel* aTransLevel,
                     bool aFree = false);
    ~TqmModifiedBlock() override;

    void ValidateImage(PqmBlock aBlock) override;
    TqmEvictResult CheckedEvict(bool aForce) override;

    // The version's image: the zero block for a discarded version unless aMarkDirty, which gives it a
    // fresh zero-filled image.
    PqmBlock GetBlock(bool aMarkDirty);
    TqmReadOnlyBlock* ReadOnlyBlock() const { return mbReadOnlyBlock; }
    TqmBaseTransactionLevel* TransLevel() const { return mbTransLevel; }
    bool Discarded() const { return mbDiscarded; }
    void SetDiscarded();
    // The block was free space when its transaction first changed it: past the file's committed
    // blocks an interrupted commit need not bring its old content back; inside them (a freed block
    // handed out again) it must, so that the block reads as freed again.
    bool FreeBefore() const { return mbFreeBefore; }

  private:
    friend class TqmReadOnlyBlock;
    friend class TqmBufferManager;
    friend class TqmBaseTransactionLevel;
    friend class TqmBaseTransaction;

    TqmModifiedBlock* mbTransLevelPrev = nullptr;
    TqmModifiedBlock* mbTransLevelNext = nullptr;
    TqmReadOnlyBlock* mbReadOnlyBlock;
    TqmModifiedBlock* mbPrev = nullptr;
    TqmBaseTransactionLevel* mbTransLevel;
    bool mbDiscarded = false;
    bool mbFreeBefore = false;
};

// The committed image of a block as it was before a commit, kept for the snapshot transactions that
// still see the older state. Frees itself when its last link goes.
class TqmBlockSnapShot : public TqmBlockObject
{
  public:
    // Takes over the block's committed image (loaded first); the block reads its image again later.
    explicit TqmBlockSnapShot(TqmReadOnlyBlock* aBlock);
    ~TqmBlockSnapShot() override;

    void ValidateImage(PqmBlock aBlock) override;
    TqmEvictResult CheckedEvict(bool aForce) override;
    // The image, mapped, counting a use.
    PqmBlock Block();
    TqmReadOnlyBlock* ReadOnlyBlock() const { return bssReadOnlyBlock; }
    int32_t LinkRefCount() const { return bssLinkRefCount; }

  private:
    friend class TqmBlockSnapShotLink;
    friend class TqmBufferManager;

    int32_t bssLinkRefCount = 0;
    TqmReadOnlyBlock* bssReadOnlyBlock;
    TqmBlockSnapShot* bssBlockNext = nullptr;
    TqmBlockSnapShot* bssBlockPrev = nullptr;
};

// Ties a block snapshot to one snapshot transaction.
class TqmBlockSnapShotLink : public TqmObject
{
  public:
    TqmBlockSnapShotLink(TqmBlockSnapShot* aBlockSnapShot, TqmBaseTransaction* aSnapShotTrans);
    ~TqmBlockSnapShotLink() override;

    TqmBlockSnapShot* BlockSnapShot() const { return bsslBlockSnapShot; }

  private:
    friend class TqmBaseTransaction;

    TqmBlockSnapShot* bsslBlockSnapShot;
    TqmReadOnlyBlock* bsslBlock;
    TqmBlockSnapShotLink* bsslBlockPrev = nullptr;
    TqmBlockSnapShotLink* bsslBlockNext = nullptr;
    TqmBaseTransaction* bsslTrans;
    TqmBlockSnapShotLink* bsslTransPrev = nullptr;
    TqmBlockSnapShotLink* bsslTransNext = nullptr;
};

// A snapshot transaction's view of one file: fixed when the transaction first touched the file.
class TqmFileSnapShotLink : public TqmObject
{
  public:
    TqmFileSnapShotLink(TqmBaseFile* aFile, TqmBaseTransaction* aTrans);
    ~TqmFileSnapShotLink() override;

    uint32_t FileCounter() const { return fsslFileCounter; }
    uint32_t UsedBlocks() const { return fsslUsedBlocks; }
    // The file's stamp when the link was made: while it stands, the snapshot sees the committed images.
    uint64_t FileChanges() const { return fsslFileChanges; }
    TqmBaseTransaction* Trans() const { return fsslTrans; }

  private:
    friend class TqmBaseTransaction;
    friend class TqmBufferManager;
    friend class TqmBaseFile;

    TqmBaseFile* fsslFile;
    TqmFileSnapShotLink* fsslFilePrev = nullptr;
    TqmFileSnapShotLink* fsslFileNext = nullptr;
    uint32_t fsslFileCounter;
    uint32_t fsslUsedBlocks;
    uint64_t fsslFileChanges;
    TqmBaseTransaction* fsslTrans;
    TqmFileSnapShotLink* fsslTransPrev = nullptr;
    TqmFileSnapShotLink* fsslTransNext = nullptr;
};

// A large private work buffer that lives in the cache and may be spilled to the temporary store.
class TqmScratchBlock;
struct TqmScratchBlockHandle
{
    TqmScratchBlock* sbhScratchBlock = nullptr;
    uint64_t sbhID = 0;
};

class TqmScratchBlock : public TqmBlockObject
{
  public:
    TqmScratchBlock(TqmBufferManager* aBufferManager, TqmBlockSizeAll aSize);
    ~TqmScratchBlock() override;

    TqmEvictResult CheckedEvict(bool aForce) override;
    TqmScratchBlockHandle Handle() const { return {const_cast<TqmScratchBlock*>(this), sbID}; }
    void* Lock();
    void Unlock(void* aPointer);
    int32_t LockCount() const { return sbRefCount; }

  private:
    friend class TqmBufferManager;

    uint64_t sbID;
    int32_t sbRefCount = 0;
};

// ---------------------------------------------------------------------------------------------------
// Files

enum TqmFileAttribute : uint8_t
{
    qmfaTemporary,         // no operating-system file: blocks live in the cache and the temporary store
    qmfaMemTable,          // an in-memory table
    qmfaTransWriteThrough, // memory pressure commits early
    qmfaReplicationLog,    // changes are reported to the replication log
};
using TqmFileAttributes = uint8_t;
constexpr TqmFileAttributes qmFileAttr(TqmFileAttribute aAttribute)
{
    return TqmFileAttributes(1u << aAttribute);
}

// A slot of a file's block map: a lower container, or at the bottom a block object with the image its
// last fetch handed out. The image is only ever prefetched, never read (it may be stale): a fetch asks
// for the block's header while the block object is still on its way from memory.
struct TqmBlockSlot
{
    void* Item;
    const uint8_t* Hint;
};

// A 256-way node of a file's block map.
struct TqmBlockContainer
{
    TqmBlockContainer* bcNext;
    TqmBlockContainer* bcPrev;
    TqmBlockSlot bcItems[256];
    uint16_t bcCount;
};

// The abstract block file: identity, geometry, header format, transaction state and the cached blocks.
// The platform file classes implement the file operations.
class TqmBaseFile : public TqmObject
{
  public:
    TqmBaseFile();
    ~TqmBaseFile() override;

    // A file object of the table or the default file class for aName, attached to aBufMgr.
    static TqmBaseFile* Alloc(bool aForTable, const std::u16string& aName, TqmBufferManager* aBufMgr);

    // A name relative to the file's folder made absolute.
    virtual std::u16string ExpandRelativeFileName(const std::u16string& aFileName);
    virtual void CloseFile() = 0;
    virtual bool FileIsOpen() = 0;
    virtual void PrepareFlushFile() = 0;
    virtual void FlushFile(bool aFailSafe, TqmBaseReplicationLog* aReplicationLog) = 0;
    // Starts writing what reached the file to the disk, without waiting (a later FlushFile waits less).
    virtual void StartWriteBack() {}
    // While a caller reads most blocks of the file in ascending order (a table copied whole, held
    // exclusively), a block read fetches the blocks after it too: one call for a run of them.
    virtual void SetReadAhead(bool) {}
    virtual void OpenFile(TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aWriteThru,
                          bool aCreateFile) = 0;
    virtual int64_t PositionFileEOF() = 0;
    virtual int64_t FileSize() = 0;
    virtual uint32_t ReadFile(uint32_t aToRead, void* aBuffer) = 0;
    virtual void ReadFileExact(uint32_t aToRead, void* aBuffer) = 0;
    virtual uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) = 0;
    virtual void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) = 0;
    virtual void WriteFileExact(uint32_t aToWrite, const void* aBuffer) = 0;
    virtual void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) = 0;
    virtual int64_t CalcMaxFileSize() = 0;
    virtual void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                        std::vector<uint8_t>& aCookie) = 0;
    virtual void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, void* aBuffer,
                                         std::vector<uint8_t>& aCookie) = 0;
    // Reads a block's image from the file (the lock is not held).
    virtual void ReadBlock(TqmReadOnlyBlock* aBlock) = 0;
    // Queues a committed block for writing.
    virtual void WriteBlock(TqmReadOnlyBlock* aBlock) = 0;
    // Takes back the committed images of the queued blocks after a failed preparation.
    virtual void RollbackUnwritten() = 0;
    // Forgets the queued blocks (they keep their unwritten mark); under the lock.
    virtual void DropWriteQueue() = 0;
    // The bytes the file will store for aImage, the image a commit gives aBlock: aImage itself, or bytes
    // that aBlock keeps until they are written (an enciphered image takes a fresh IV each time it is
    // made, so the journal's checksum and the write must see the same bytes). Under the lock.
    virtual const void* PrepareWrite(TqmReadOnlyBlock* aBlock, PqmBlock aImage);

    // "(memory)" for a temporary file, else the folder and the file part of the name.
    std::u16string FileName() const;
    uint32_t PhysicalBlockCount();
    uint32_t PhysicalBlockSize() const { return qmBlockSizeBytes(fiBlockSize); }
    uint32_t BlockShift() const { return qmBlockSizeShift(fiBlockSize); }
    bool IsTemporary() const { return fiAttributes & qmFileAttr(qmfaTemporary); }
    // A private scratch file: temporary and not an in-memory table. Only the session that made it
    // writes it, so a snapshot may write there and no other reader needs its older images.
    bool IsScratch() const { return IsTemporary() && !(fiAttributes & qmFileAttr(qmfaMemTable)); }
    // Where the file's evicted images go: the buffer manager's temporary store.
    TqmBaseTempStorage* TempStore() const;
    // Formats block 0 of a new file in aTrans; the encryption engine's result (0 without one).
    uint32_t AddHeader(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                       TqmBlockSignature aSignature);
    // Reads block 0 of an existing file and sets the file up from it; 0 or an error code.
    uint32_t ReadHeader(const TqmUnicodeStrings& aPasswords, bool& aIsReadOnly);
    TqmBlockIteratorResult IterateBlocks(void* aCookie, TqmBlockIterator aIterator);
    TqmBlockIteratorResult IterateBlocksRaw(void* aCookie, TqmBlockIterator aIterator);
    TqmBlockIteratorResult IterateBlockCookies(void* aCookie, TqmBlockCookieIterator aIterator);

    // Failed after a commit: committed blocks could not be written. Changes are refused until the
    // file is detached and opened again (recovery restores it).
    bool Failed() const { return fiFailed.load(std::memory_order_acquire); }
    void MarkFailed(const std::u16string& aReason);
    // Raises the refusal when the file failed.
    void CheckNotFailed() const;
    bool FlushPending() const { return fiFlushPending.load(std::memory_order_acquire) > 0; }
    // Counts the times changes of the file were taken back (a rollback, or a commit that was not
    // written): what an engine keeps in memory of the file's blocks is stale once the count moved.
    uint64_t TakeBacks() const { return fiTakeBacks.load(std::memory_order_acquire); }
    void NoteTakeBack()
    {
        fiTakeBacks.fetch_add(1, std::memory_order_acq_rel);
        NoteChange();
    }
    // The stamp of the file's last change of a block image as some transaction sees it (a block made
    // modifiable, a commit, a rollback, a take-back, the file attached): unique in the process, so that
    // a block memo of another file object never matches. Written under the buffer manager's padlock.
    uint64_t Changes() const { return fiChanges.load(std::memory_order_acquire); }
    void NoteChange();
    // The file's folder with a trailing '/'.
    const std::u16string& Folder() const { return fiPath; }

    // Transaction state (the transactions' unit).
    TqmBaseTransaction* fiTrans = nullptr;
    TqmBaseTransactionLevel* fiTransLevel = nullptr;
    TqmBaseFile* fiTransNext = nullptr;
    TqmBaseFile* fiTransPrev = nullptr;
    // Snapshot numbers with a file snapshot link (bit set), the links by number and as a list.
    std::vector<uint8_t> fiSnapShotFlags;
    std::vector<TqmFileSnapShotLink*> fiSnapShotLinks;
    TqmFileSnapShotLink* fiSnapShotLinkHead = nullptr;
    TqmFileSnapShotLink* fiSnapShotLinkTail = nullptr;
    uint32_t fiSnapShotCounter = 0;

    std::u16string fiName;
    std::u16string fiPath;
    TqmOpenMode fiOpenMode = omReadOnly;
    TqmShareMode fiShareMode = smExclusive;
    bool fiWriteThru = false;
    bool fiIsLink = false;
    TqmBlockSignature fiHeaderSignature = 0;
    std::u16string fiEncryptionEngineName;
    std::u16string fiStreamEngineName;
    int32_t fiQumraVersion;
    uint32_t fiCheckSumSize = 0;
    std::vector<uint8_t> fiChecksum;
    bool fiCheckSumVerified = false;
    TqmFileAttributes fiAttributes = 0;
    bool fiForServer = false;
    TqmBaseEncryptionEngine* fiEncryptionEngine = nullptr;
    TqmBufferManager* fiBufMgr = nullptr;
    TqmBaseFileHeaderAccessFactory* fiHeaderAccessFactory = nullptr;
    TqmBlockSize fiBlockSize = qmbs4k;
    uint32_t fiBlockSizeBytes = 0;
    uint32_t fiMaxBlocks = 0;
    uint32_t fiUsedBlocks = 0;
    uint32_t fiTransUsedBlocks = 0;
    TqmGrowSize fiInitialSize = 1;
    TqmGrowSize fiGrowSize = 1;
    TqmReadOnlyBlock* fiBlockListHead = nullptr;
    TqmReadOnlyBlock* fiBlockListTail = nullptr;
    TqmReadOnlyBlock* fiBlockZero = nullptr;
    TqmBlockContainer* fiBlockContainerList = nullptr;
    TqmBlockContainer* fiBlockContainerTail = nullptr;
    TqmBlockContainer* fiBlocks[256] = {};
    std::atomic<int32_t>* fiSnapshotBlockCount = nullptr;
    int32_t fiMaxID = 0x7FFFFFFF;
    std::u16string fiLogAlias;
    std::u16string fiLogTable;
    std::u16string fiLogFile;

  protected:
    // Takes back the committed images of queued blocks (each once): the file's content is read again.
    // A block still in use cannot go back; the file is then marked failed. Under the lock.
    void TakeBackUnwritten(std::vector<TqmReadOnlyBlock*>& aQueue);

    // The committed used-block count and table checksum before the running commit, for taking a failed
    // one back (the checksum counts each image the commit prepared for writing).
    void KeepBeforeCommit()
    {
        fiUsedBlocksBeforeCommit = fiUsedBlocks;
        fiChecksumBeforeCommit = fiChecksum;
    }
    // A failed commit taken back: the blocks it did not write and the counts it changed. Under the lock.
    void TakeBackCommit()
    {
        RollbackUnwritten();
        fiUsedBlocks = fiUsedBlocksBeforeCommit;
        fiChecksum = fiChecksumBeforeCommit;
    }
    uint32_t fiUsedBlocksBeforeCommit = 0;
    std::vector<uint8_t> fiChecksumBeforeCommit;
    // Blocks of the file dirty in its transaction.
    int32_t fiTransDirtyCount = 0;
    // A commit of the file is being made durable (flush lists holding it); the next commit of the
    // file waits for it, so each flush writes exactly its own commit's images in order.
    std::atomic<int32_t> fiFlushPending{0};
    std::atomic<bool> fiFailed{false};
    std::u16string fiFailReason;
    std::atomic<uint64_t> fiTakeBacks{0};
    std::atomic<uint64_t> fiChanges{0};

  private:
    friend class TqmBufferManager;
    friend class TqmFlushList;
    friend class TqmBaseTransaction;
    friend class TqmFileSnapShotLink;
    // The file's folder, normalised, with a trailing '/'.
    static std::u16string NormalisedFolder(const std::u16string& aName);
    TqmBlockIteratorResult IteratePrim(void* aCookie, bool aRaw, TqmBlockIterator aIterator,
                                       TqmBlockCookieIterator aCookieIterator);
};

// The file classes the platform unit installs (a factory each).
using TqmFileInfoClass = TqmBaseFile* (*)();
inline std::atomic<TqmFileInfoClass> DefaultFileInfoClass{nullptr};
inline std::atomic<TqmFileInfoClass> TableFileInfoClass{nullptr};

// ---------------------------------------------------------------------------------------------------
// Block access, header access and the header-access factories

// One storage engine's handle on a file: every block it reads or writes, with its owner ID checked.
class TqmBlockAccess : public TqmObject
{
  public:
    TqmBlockAccess(TqmBaseFile* aFile, TqmBlockAccess* aMain, const std::u16string& aBaseName, int32_t aID);

    // The block seen by aTrans, its owner checked against aID (0 skips the check).
    PqmBlock GetBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                      TqmReleaseMethod& aReleaseMethod);
    // GetBlock when ValidBlock(aBlockNumber, aTrans) holds, else nil (nothing fetched).
    PqmBlock GetBlockInFile(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, int32_t aID,
                            bool aMarkDirty, TqmReleaseMethod& aReleaseMethod);
    void DirtyBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans, PqmBlock& aModifiableBlock);
    // Whether a block number lies inside the file as aTrans sees it; block 0 never does.
    bool ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans);
    // The number of blocks of the file as aTrans sees it (block numbers below it are valid, but 0).
    uint32_t UsedBlocks(TqmBaseTransaction* aTrans);
    bool ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseFileHeaderAccess* aHeaderAccess);
    // A header access for this access; the caller frees it.
    TqmBaseFileHeaderAccess* HeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty);
    TqmLSN baGetCurrentLSN(TqmBaseTransaction* aTrans);
    void ChangePassword(TqmBaseTransaction* aTrans, const std::u16string& aNewPassword);
    // After a rolled-back password change: the file's encryption engine takes the first of aPasswords
    // that its header, as aTrans sees it, is wrapped under (nothing for a child access or a file
    // without an engine).
    void RestorePassword(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords);

    TqmBaseFile* _File() const { return baFile; }
    TqmBlockNumber HeaderBlock() const { return baHeaderBlock; }
    void SetHeaderBlock(TqmBlockNumber aBlock) { baHeaderBlock = aBlock; }
    int32_t ID() const { return baID; }
    TqmBlockAccess* Main() const { return baMain; }
    const std::u16string& BaseName() const { return baBaseName; }
    const std::u16string& fiName() const;
    uint32_t fiBlockSizeBytes() const;

  private:
    // aBlock with its owner checked (released when the check raises).
    PqmBlock Verified(PqmBlock aBlock, TqmBlockNumber aBlockNumber, int32_t aID,
                      TqmReleaseMethod& aReleaseMethod);

    TqmBaseFile* baFile;
    TqmBlockNumber baHeaderBlock = 0;
    int32_t baID;
    TqmBlockAccess* baMain;
    std::u16string baBaseName;
};

// A short-lived view of a file's header (block 0, or a sub-engine's child header block), opened clean
// or dirty in a transaction. Made by the file's factory; the caller frees it.
class TqmBaseFileHeaderAccess : public TqmObject
{
  public:
    TqmBaseFileHeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty, TqmBlockAccess* aBlockAccess);
    ~TqmBaseFileHeaderAccess() override;

    virtual uint32_t UsedBlocks() = 0;
    virtual uint32_t AvailableBlocks() = 0;
    // Fetches the header block; the current format first resolves a child header block.
    virtual void LoadHeader(TqmBaseTransaction* aTrans);
    virtual PqmBlock GetNewBlock(TqmBaseTransaction* aTrans, int32_t aID,
                                 TqmReleaseMethod& aReleaseMethod) = 0;
    // Gives back a block held as a modifiable image in aTrans; the caller only releases it afterwards.
    virtual void DeleteBlock(TqmBaseTransaction* aTrans, PqmBlock aBlock) = 0;
    // The offset of a named header section in the header block.
    virtual uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                           bool aOverwrite) = 0;
    virtual void ChangePassword(const std::u16string& aNewPassword);
    virtual const char16_t* ClassName() const = 0;

    // Re-fetches the header modifiable in aTrans.
    void MarkDirty(TqmBaseTransaction* aTrans);
    TqmLSN CurrentLSN() const { return qmBlockLSN(Header); }
    bool IsDirty() const { return bfhaIsDirty; }
    TqmBlockAccess* BlockAccess() const { return bfhaBlockAccess; }
    TqmBaseFileHeaderAccess* MainHeader() const { return bfhaMainHeader; }
    TqmBaseFile* HeaderFile() const { return bfhaHeaderFile; }

    PqmBlock Header = nullptr;

  protected:
    friend class TqmBaseFileHeaderAccessFactory;
    // Second construction step (the factory calls it): the main header for a child access, then
    // LoadHeader.
    void Open(TqmBaseTransaction* aTrans);

    TqmBaseFile* bfhaHeaderFile;
    bool bfhaIsDirty;
    TqmReleaseMethod bfhaRelease;
    TqmBlockAccess* bfhaBlockAccess;
    TqmBaseFileHeaderAccess* bfhaMainHeader = nullptr;
};

// Frees a header access on every path.
struct TqmHeaderAccessHolder
{
    explicit TqmHeaderAccessHolder(TqmBaseFileHeaderAccess* aAccess) : Access(aAccess) {}
    TqmHeaderAccessHolder(const TqmHeaderAccessHolder&) = delete;
    TqmHeaderAccessHolder& operator=(const TqmHeaderAccessHolder&) = delete;
    ~TqmHeaderAccessHolder() { qmFree(Access); }
    TqmBaseFileHeaderAccess* operator->() const { return Access; }
    TqmBaseFileHeaderAccess* Access;
};

// A header format as registered: its factory's constructor and class-level operations.
struct TqmFileHeaderAccessFactoryClass
{
    const char* Name;
    // With a signature, formats block 0 of a new file; with 0, reads an existing block 0.
    TqmBaseFileHeaderAccessFactory* (*Create)(TqmBlockSignature aSignature, PqmBlock aHeader,
                                              TqmBaseFile* aFile);
    // Refuses what the format cannot do for a dictionary (aForBuild: a new file is to be made).
    void (*CheckValidForDictionary)(bool aForBuild);
    int32_t (*GetAdditionalReservedSpace)();
};

class TqmBaseFileHeaderAccessFactory : public TqmObject
{
  public:
    explicit TqmBaseFileHeaderAccessFactory(TqmBaseFile* aFile) : bfhafFile(aFile) {}

    // Registry by block-0 signature (case-insensitive, no duplicates).
    static void Register(TqmBlockSignature aSignature, const TqmFileHeaderAccessFactoryClass* aClass);
    static void UnRegister(const TqmFileHeaderAccessFactoryClass* aClass);
    // The factory of a file: by aSignature (formatting block 0), or by the signature in aHeader when
    // aSignature is 0 (reading it).
    static TqmBaseFileHeaderAccessFactory* CreateFactory(TqmBlockSignature aSignature, PqmBlock aHeader,
                                                         TqmBaseFile* aFile);
    // The dictionary's header signature must be registered and its format accept the dictionary.
    static void CheckValid(TqmBlockSignature aHeaderSignature, bool aForBuild);
    static int32_t GetAdditionalReservedSpace(TqmBlockSignature aSignature);
    // A header format is registered for this block-0 signature.
    static bool IsRegistered(TqmBlockSignature aSignature);

    virtual void InitChecksum(PqmBlock aHeader, bool aCreating);
    TqmBaseFileHeaderAccess* CreateFileHeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty,
                                                    TqmBlockAccess* aBlockAccess);
    virtual void VerifyID(PqmBlock aBlock, TqmBlockNumber aBlockNum, int32_t aID);
    virtual void ValidateBlock(PqmBlock aBlock, TqmBlockNumber aBlockNum);
    virtual int32_t GetID(PqmBlock aBlock);
    virtual uint32_t GetUsedBlocks(PqmBlock aHeader) = 0;
    virtual uint8_t* GetEncryptionEngineHeader(PqmBlock aHeader);
    virtual uint8_t* GetTableChecksum(PqmBlock aHeader);

    TqmBaseFile* File() const { return bfhafFile; }

  protected:
    // The format's header-access class.
    virtual TqmBaseFileHeaderAccess* NewHeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty,
                                                     TqmBlockAccess* aBlockAccess) = 0;

    TqmBaseFile* bfhafFile;
};

// ---------------------------------------------------------------------------------------------------
// Replication log, release list, flush list

class TqmBaseReplicationLog : public TqmObject
{
  public:
    virtual void BeginTrans(TqmLSN aLSN) = 0;
    virtual void EndTrans() = 0;
    virtual void BeginFile(const std::u16string& aAlias, const std::u16string& aTable,
                           const std::u16string& aFile, TqmBlockSize aBlockSize) = 0;
    virtual void EndFile() = 0;
    virtual void WriteBlock(TqmBlockNumber aBlockNumber, TqmLSN aOldLSN, const void* aBlock) = 0;
};

// Releases a batch of fetched blocks together.
class TqmReleaseList : public TqmObject
{
  public:
    ~TqmReleaseList() override;
    void Add(PqmBlock aBlock, const TqmReleaseMethod& aMethod);
    // Calls every queued release in order and clears the list.
    void Release();
    int Count() const { return int(rlItems.size()); }

  private:
    struct Item
    {
        PqmBlock Block;
        TqmReleaseMethod Method;
    };
    std::vector<Item> rlItems;
};

// ---------------------------------------------------------------------------------------------------
// Block memos

// A block image a reader remembers between two calls (a cursor's leaf), to use it again without a fetch
// while nothing changed: the stamps of its file and of the cache's images taken before the fetch that
// gave it, the transaction that saw it, and the image. It holds no reference: nothing keeps the image
// alive in between, so it is read only under the padlock, through TqmBufferManager::RememberedImage,
// which answers it only while neither stamp moved.
struct TqmBlockMemo
{
    TqmBaseFile* File = nullptr;
    TqmBaseTransaction* Trans = nullptr;
    TqmLSN TransLSN = 0;
    uint64_t FileChanges = 0;
    uint64_t ImageMoves = 0;
    TqmBlockNumber Number = 0;
    const uint8_t* Image = nullptr;
    // For a record engine's data block: the slot of the file's only record, when the block held that
    // record alone and linked to no other block (0: not known). A fact about content, not about the
    // image: it holds without the padlock for as long as the file's stamp and the transaction do.
    uint32_t SoleRecord = 0;

    void Clear() { Image = nullptr; }
    // Completes a memo stamped before the fetch of aNumber that gave aImage (still held by the caller).
    void Fill(TqmBlockNumber aNumber, const uint8_t* aImage)
    {
        Number = aNumber;
        Image = aImage;
    }
};

// ---------------------------------------------------------------------------------------------------
// The buffer manager

class TqmBufferManager : public TqmObject
{
  public:
    explicit TqmBufferManager(const std::u16string& aTempDir);
    ~TqmBufferManager() override;

    // The padlock, re-entrant. Block reads release it completely and take it back.
    void Lock()
    {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread ever stores its own id: a stale value read by another thread never matches.
        if (bmOwner.load(std::memory_order_relaxed) == self)
        {
            ++bmLockDepth;
            return;
        }
        bmMutex.lock();
        bmOwner.store(self, std::memory_order_release);
        bmLockDepth = 1;
    }
    void Unlock()
    {
        // Refused before the mutex is touched: releasing another thread's lock would corrupt it.
        if (bmOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) RefuseUnlock();
        if (--bmLockDepth > 0) return;
        bmOwner.store(std::thread::id(), std::memory_order_release);
        bmMutex.unlock();
    }
    bool HeldByCurrentThread() const
    {
        return bmOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
    }

    // The image of a block as aTrans sees it (made dirty in aTrans with aMarkDirty), with its release.
    PqmBlock GetBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                      bool aMarkDirty, TqmReleaseMethod& aReleaseMethod);
    // GetBlock for a block number inside the file as aTrans sees it (block 0 never is); nil for any
    // other, with nothing fetched. One lock for the check and the fetch. aTouch: the offset of bytes
    // the caller reads next beside the header (0 for none), asked for from memory with it.
    PqmBlock GetBlockInFile(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                            bool aMarkDirty, TqmReleaseMethod& aReleaseMethod, uint32_t aTouch = 0);
    // Whether the block holds content as aTrans sees it, which aCheck then judges (under the lock):
    // True without content (freed in aTrans, new, or a block of an in-memory file the cache does not
    // hold), else aCheck's answer. Nothing is made dirty or journalled.
    bool BlockContentIs(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                        bool (*aCheck)(const uint8_t* aBlock, uint32_t aUsable));
    // The number of blocks of the file as aTrans sees it (its own, its snapshot's or the committed
    // count). Under the lock.
    uint32_t UsedBlocksSeenBy(TqmBaseFile* aFile, TqmBaseTransaction* aTrans);
    // Under the lock: whether aTrans reads the committed images of the file as they stand now, so that
    // what another such reader read serves it too (no transaction, or one that holds no change of the
    // file and is no snapshot or a snapshot no change of the file reached since it first touched it).
    // A snapshot that had not touched the file fixes its view of it here.
    bool SeesCommittedImages(TqmBaseFile* aFile, TqmBaseTransaction* aTrans);
    // The committed image of a block of a temporary file, to be written in place outside any
    // transaction: for a file only the caller reaches, whose rollback it answers by
    // dropping the file. Nil (nothing fetched) for an in-memory table, a file a transaction changed
    // (its versions would hide or undo the change), a block outside the file, new, not cached or held
    // by a reader.
    // Under the padlock, and not pinned: the image is the caller's only while it holds the padlock, which
    // keeps readers and evictions off it while a record is written.
    PqmBlock PrivateImage(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber);
    // A newly allocated block (no read from the file), modifiable in aTrans.
    PqmBlock AddBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                      TqmReleaseMethod& aReleaseMethod);
    // For a cached block only: dirty in aTrans, its modifiable image in aModifiableBlock.
    void DirtyBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans,
                    PqmBlock& aModifiableBlock);
    // For a cached block: dirty in aTrans with a version whose content no longer matters.
    void DiscardBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans);
    // Attaches a file and returns its block 0; 0 or the header's error code.
    uint32_t AddFile(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                     bool aMarkHeaderDirty, TqmReleaseMethod& aReleaseMethod, PqmBlock& aBlock,
                     bool& aIsReadOnly);
    // Drops every cached block of the file (dirty ones too) and detaches it from its transaction.
    void RemoveFile(TqmBaseFile* aFile);

    // Block memos. Stamps aMemo for a fetch of a block of aFile in aTrans about to be made (no lock
    // needed: any change from here on, the fetch's own included, leaves the memo unanswered).
    void StampMemo(TqmBlockMemo& aMemo, TqmBaseFile* aFile, TqmBaseTransaction* aTrans) const;
    // Under the padlock: the image remembered for block aNumber of aFile when aTrans is the transaction
    // that saw it and no image of the file, nor any image's place in memory, changed since the stamp;
    // else nil. The image is valid only while the padlock is held.
    // Inline: it runs for every row a dataset steps over and every index probe.
    const uint8_t* RememberedImage(const TqmBlockMemo& aMemo, TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                   TqmBlockNumber aNumber) const
    {
        if (!HeldByCurrentThread()) [[unlikely]]
            RefuseUnlockedMemoRead();
        // The file is compared first: only the caller's file is known to be alive. A transaction that
        // ended may leave its address to a new one, whose LSN differs.
        if (!aMemo.Image || aMemo.File != aFile || aMemo.Number != aNumber || aMemo.Trans != aTrans ||
            aMemo.TransLSN != (aTrans ? aTrans->LSN() : 0))
            return nullptr;
        if (aFile->Changes() != aMemo.FileChanges ||
            bmImageMoves.load(std::memory_order_acquire) != aMemo.ImageMoves)
            return nullptr;
        return aMemo.Image;
    }
    // Under the padlock: block aNumber of aFile pinned again, modifiable in aTrans, from a memo
    // completed while aKept (that fetch's release) held it modifiable in aTrans: only while the memo's
    // transaction is aTrans, no image moved since and the block's newest version, with the image, is
    // aTrans's innermost level's; else nil. Counts as a change of the file, as a modifiable fetch does.
    PqmBlock RepinModifiable(const TqmBlockMemo& aMemo, const TqmReleaseMethod& aKept, TqmBaseFile* aFile,
                             TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                             TqmReleaseMethod& aReleaseMethod);
    // Under the padlock: the image RememberedImage answers for aMemo pinned again for reading, with
    // its release, from a memo completed while aKept (that fetch's release) held it; else nil.
    PqmBlock RepinRead(const TqmBlockMemo& aMemo, const TqmReleaseMethod& aKept, TqmBaseFile* aFile,
                       TqmBaseTransaction* aTrans, TqmBlockNumber aNumber, TqmReleaseMethod& aReleaseMethod);
    // Counts an image freed, moved between memory states or handed to another block object.
    void NoteImageMove() { bmImageMoves.fetch_add(1, std::memory_order_acq_rel); }
    // The file is in use (AddFile, or a new file's header made); RemoveFile ends that.
    void NoteAttached(TqmBaseFile* aFile);

    // Each read allocates an LSN; writing raises the current LSN, never lowers it.
    TqmLSN NextLSN();
    void SetNextLSN(TqmLSN aLSN);
    TqmLSN CurrentLSN();
    int32_t MaxRAM() const { return bmMaxRAM; }
    void SetMaxRAM(int32_t aMegaBytes);
    int32_t TempStoreSize();
    void SetTempStoreSize(int32_t aMegaBytes);
    TqmBaseTempStorage* TempStore() const { return bmTempStore; }

    // Transactions: a nested commit merges the current level's versions into its parent; the
    // outermost commit moves every version into the committed images, queues the blocks for writing
    // and prepares aFlushList (a list made here is flushed before returning; a failed flush raises).
    void CommitTransaction(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit);
    // Rolls back the current level (the outermost: the whole transaction).
    void RollbackTransaction(TqmBaseTransaction* aTrans);
    // Rolls back the versions made at one level (deadlock unwinding, innermost level first).
    void RollbackTransactionLevel(TqmBaseTransactionLevel* aTransLevel);
    int32_t ActiveSnapShotCount() const { return bmActiveSnapShotCount; }

    // Scratch blocks.
    TqmScratchBlockHandle CreateScratchBlock(TqmBlockSizeAll aSize);
    void* LockScratchBlock(const TqmScratchBlockHandle& aHandle);
    void UnlockScratchBlock(const TqmScratchBlockHandle& aHandle, void* aPointer);
    void FreeScratchBlock(const TqmScratchBlockHandle& aHandle);

    // Bytes of memory left for other consumers after the cache took the unused part of its budget.
    int64_t AvailableRAM();

    virtual void GetStatsCaptions(TStrings& aList);
    virtual void GetStatsValues(TStrings& aList);
    virtual void GetStatsValuesStatic(TStrings& aList);

    // The trim: evicts from the cold ends of the lists while a state exceeds its budget or the memory
    // manager signals pressure.
    void bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated);

    // Introspection (tests, statistics).
    int64_t ResidentUnits(TqmCacheBlockState aState) const;
    int64_t GhostUnits(TqmCacheBlockState aState) const;
    int64_t MaxPages(TqmCacheBlockState aState, bool aFreq) const { return bmMaxPages[aState][aFreq]; }
    int64_t BlocksRead() const { return bmBlocksRead.load(); }
    int64_t BlocksWritten() const { return bmBlocksWritten.load(); }
    int64_t CacheHits(TqmCacheBlockState aState) const { return bmBlockCacheHit[aState][0][0].load(); }
    int64_t CacheEvictions(TqmCacheBlockState aState) const { return bmBlockCacheEvict[aState][0][0].load(); }
    int64_t InUseCount() const { return bmInUseCount; }
    bool UseAllocated() const { return bmUseAllocated; }
    TqmReadOnlyBlock* FindBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber);
    // The map's slot of a block other than block 0; nil while no container holds it.
    TqmBlockSlot* FindSlot(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber);

    void CountBlockRead(int64_t aCount);
    void CountBlockWritten();

    // The buffer manager's journal of a folder, made on first use.
    TqmFolderJournal* FolderJournal(const std::u16string& aFolder);

  private:
    friend class TqmBlockObject;
    friend class TqmReadOnlyBlock;
    friend class TqmModifiedBlock;
    friend class TqmScratchBlock;
    friend class TqmBaseFile;
    friend class TqmFlushList;
    friend class TqmBaseTransaction;
    friend class TqmBaseTransactionLevel;
    friend class TqmBlockSnapShot;
    friend class TqmBlockSnapShotLink;
    friend class TqmFileSnapShotLink;

    [[noreturn]] static void RefuseUnlock();
    [[noreturn]] static void RefuseUnlockedMemoRead();
    // The lock released completely around a read, and taken back as deep as it was.
    int32_t UnlockAll();
    void Relock(int32_t aDepth);

    // GetBlockLocked for modification of a block already changed at aTrans's current level; nil for
    // any other block.
    PqmBlock DirtyAgain(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                        TqmReleaseMethod& aReleaseMethod);
    PqmBlock GetBlockLocked(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                            bool aMarkDirty, TqmReleaseMethod& aReleaseMethod, uint32_t aTouch = 0);
    TqmReadOnlyBlock* CreateReadOnlyBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, bool aNew);
    TqmReadOnlyBlock* FindOrCreate(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, bool aNew);
    void MapInsert(TqmReadOnlyBlock* aBlock);
    void MapRemove(TqmReadOnlyBlock* aBlock);
    // Out of the map, the file's list and the in-use list, then destroyed.
    void DestroyReadOnlyBlock(TqmReadOnlyBlock* aBlock);
    // Trims only while the memory manager signals pressure.
    void TrimOnPressure();
    // The image of a block dropped from the cache is kept for the next read of a block of its size, so
    // a read that misses takes no allocation.
    void KeepSpareImage(TqmCacheBlock* aImage);
    TqmCacheBlock* TakeSpareImage(TqmBlockSizeAll aSize);

    // The live scratch block of a handle; a stale or foreign handle is refused.
    TqmScratchBlock* LookupScratchBlock(const TqmScratchBlockHandle& aHandle);
    TqmBlockLoad* AcquireLoad();
    void ReleaseLoad(TqmBlockLoad* aLoad);

    // The trim, under the lock.
    void Trim(bool aForceMapped, bool aForceAllocated);
    void TrimPass(bool aForceMapped, bool aForceAllocated);
    // A resident list above its state's budget, or a ghost list above its partner's.
    bool OverBudget() const;
    // A pass of the trim would change something (lists over budget, memory pressure, a warm cache
    // with pools).
    bool TrimHasWork();
    void bmRemoveExcessUsedBlocks(TqmCacheBlockState aState, bool aForce);
    void bmRemoveExcessTrackedBlocks();
    bool Excess(TqmCacheBlockState aState);
    bool ListExcess(TqmCacheBlockState aState, bool aFreq);

    void CommitOutermost(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit);
    void CommitNested(TqmBaseTransaction* aTrans);
    // Commits the newest version of a block one level down (True when the block's outermost version
    // became the committed image). Nothing unless aForce or the version is of the current level.
    bool CommitBlock(TqmReadOnlyBlock* aBlock, bool aForce, bool aIsWTCommit);
    // The outermost commit of one block.
    void CommitBlockOutermost(TqmReadOnlyBlock* aBlock, bool aIsWTCommit);
    // Block snapshots for the snapshot transactions that saw the file before this commit.
    void MakeBlockSnapShots(TqmReadOnlyBlock* aBlock);
    // The newest version moves to the parent level.
    void DecreaseTransLevel(TqmModifiedBlock* aVersion);
    // Frees the versions of the block made at the current level (all of them at the outermost).
    void RollbackBlock(TqmReadOnlyBlock* aBlock, bool aOutermost);
    void RollbackLevel(TqmBaseTransactionLevel* aLevel);
    void RollbackOutermost(TqmBaseTransaction* aTrans);
    void FileLeavesTransaction(TqmBaseFile* aFile);
    // The used-block count of block 0 as the transaction now sees it.
    void UpdateTransUsedBlocks(TqmBaseFile* aFile);
    // Waits (the lock released meanwhile) until no earlier commit of the transaction's files is still
    // being made durable; refuses a file that failed.
    void WaitForPendingFlushes(TqmBaseTransaction* aTrans);
    void NotifyFlushDone();
    // Before-images of every block the commit changes, per folder.
    void JournalCommit(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList);
    void RegisterSnapShot(TqmBaseTransaction* aTrans);
    void UnregisterSnapShot(TqmBaseTransaction* aTrans);
    void FreeFolderJournals();
    // A file of the folder was detached (it may be replaced now): the journal of the folder's last
    // commit, which was fully written, goes, so that recovery never undoes it into another file.
    void CloseFolderJournal(const std::u16string& aFolder);
    // A journal left for the recovery of a commit that could not be written, and the files of its
    // folder that it restores: none of them is attached again until the recovery deleted it.
    void NoteUnrecovered(const std::u16string& aJournal, const std::vector<TqmBaseFile*>& aFiles);
    void CheckRecovered(TqmBaseFile* aFile);

    friend class TqmCacheBlock;

    // The padlock: a plain mutex made re-entrant by the owner and depth kept here (one check of the
    // owner instead of a recursive mutex's own bookkeeping on every block fetch).
    TqmCacheMutex bmMutex;
    int32_t bmLockDepth = 0; // changed only by the holder
    std::atomic<std::thread::id> bmOwner{};
    int32_t bmMaxRAM = 0;
    std::u16string bmTempDir;
    // The memory manager's physical-memory pools are active (fixed for the process).
    const bool bmPoolsActive;
    TqmBaseTempStorage* bmTempStore = nullptr;
    TqmReadOnlyBlock* bmInUseListHead = nullptr;
    TqmReadOnlyBlock* bmInUseListTail = nullptr;
    int64_t bmInUseCount = 0;
    TqmCacheBlockState bmCacheIsColdCheckState = cbsAllocated;
    // Cleared once OverBudget() answered False; set by every growth of a list or change of a budget.
    bool bmMayBeOverBudget = true;
    bool bmCacheIsCold = true;
    uint64_t bmChunkEmergency = 0;
    uint64_t bmPhysicalEmergency = 0;
    // [state][frequent][resident]
    TqmBlockObject* bmBlockListHead[qmCacheBlockStateCount][2][2] = {};
    TqmBlockObject* bmBlockListTail[qmCacheBlockStateCount][2][2] = {};
    int64_t bmBlockListCount[qmCacheBlockStateCount][2][2] = {};
    // [state][frequent][bulk]
    std::atomic<int64_t> bmBlockCacheHit[qmCacheBlockStateCount][2][2] = {};
    std::atomic<int64_t> bmBlockCacheEvict[qmCacheBlockStateCount][2][2] = {};
    std::atomic<int64_t> bmBulkBlockLoad{0};
    std::atomic<int64_t> bmTransCommitCount{0};
    std::atomic<int64_t> bmTransRollbackCount{0};
    std::atomic<int64_t> bmTransNestedCommitCount{0};
    std::atomic<int64_t> bmTransNestedRollbackCount{0};
    std::atomic<int64_t> bmTransDeadlockCount{0};
    std::atomic<int64_t> bmTransCorruptedCount{0};
    std::atomic<int64_t> bmBlocksRead{0};
    std::atomic<int64_t> bmBlocksWritten{0};
    uint64_t bmLastCheckFailed[qmCacheBlockStateCount] = {};
    int64_t bmMaxPages[qmCacheBlockStateCount][2] = {};
    bool bmUseAllocated = false;
    uint32_t bmPressureAnswers = 0;
    TqmLSN bmCurrentLSN = 0;
    TqmBaseReplicationLog* bmReplicationLog = nullptr;
    std::vector<TqmBlockLoad*> bmFreeLoads;
    TqmCacheBlock* bmSpareImage = nullptr;
    std::vector<TqmScratchBlock*> bmScratchBlocks;
    uint64_t bmScratchSerial = 0;
    // Snapshot numbers in use (bit set), their transactions.
    std::vector<uint8_t> bmSnapShotFlags;
    std::vector<TqmBaseTransaction*> bmSnapShotTrans;
    int32_t bmActiveSnapShotCount = 0;
    // Commits waiting for an earlier commit's flush.
    std::mutex bmFlushWaitLock;
    std::condition_variable bmFlushWait;
    std::vector<TqmFolderJournal*> bmFolderJournals;
    struct TqmUnrecoveredJournal
    {
        std::u16string Journal;
        std::vector<std::u16string> Tables;
    };
    std::vector<TqmUnrecoveredJournal> bmUnrecovered;
    // Files attached with AddFile and not yet removed.
    std::vector<TqmBaseFile*> bmAttachedFiles;
    std::atomic<uint64_t> bmImageMoves{0};
};

// Locks a buffer manager for a scope.
class TqmBufferManagerLock
{
  public:
    explicit TqmBufferManagerLock(TqmBufferManager* aBufferManager) : fBufferManager(aBufferManager)
    {
        fBufferManager->Lock();
    }
    ~TqmBufferManagerLock() { fBufferManager->Unlock(); }
    TqmBufferManagerLock(const TqmBufferManagerLock&) = delete;
    TqmBufferManagerLock& operator=(const TqmBufferManagerLock&) = delete;

  private:
    TqmBufferManager* fBufferManager;
};

// Internal consistency check that never fires in correct use.
[[noreturn]] void qmStorageAssertFailed(const char16_t* aMessage);
inline void qmStorageAssert(bool aCondition, const char16_t* aMessage)
{
    if (!aCondition) qmStorageAssertFailed(aMessage);
}

} // namespace qm
