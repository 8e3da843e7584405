#pragma once
// The block cache of the server engine and what it caches: block files, their cached blocks and block
// images in memory states, block access with owner checks, the header-access factories chosen by the
// block-0 signature, the flush list that carries a commit's files to their writing, and the base of
// the buffer manager's transactions.
//
// One re-entrant padlock (bmPadlock) guards every list, counter, map and block object of the cache.
// It is released only while a block is read from its file and while a thread waits for another
// thread's read of the same block; committed blocks are written by the committing thread outside it.
//
// Contracts for callers (the server engine keeps them with its table locks):
// - A file belongs to one transaction at a time, and its blocks are written (flushed) by one thread.
// - A commit replaces the committed images of the blocks it changed; no other thread may hold a
//   pointer to such an image while the commit runs.
// - A file is removed (RemoveFile) only when no thread uses its blocks any more.

#include "storage/qmsrTempStorage.h"
#include "storage/qmsrTypes.h"

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllTypes.h"
#include "platform/StringList.h"
#include "platform/Threads.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---------------------------------------------------------------------------------------------------
// Stand-ins for units that have not landed yet (one line each, switched when they do)

// The engine's re-entrant padlock (TqmPadlock).
using TqmBufferManagerPadlock = CriticalSection;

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

// TqmLSN, TqmBlockNumber, TqmBlockSignature, PqmBlock and the common block header: storage/qmsrTypes.h.
using TqmGrowSize = uint32_t;

inline constexpr uint32_t qmBlockHeaderSize = 16;
inline constexpr TqmBlockNumber qmNoBlock = 0xFFFFFFFFu;

constexpr TqmBlockSignature qmMakeSignature(const char (&aText)[5])
{
    return uint32_t(uint8_t(aText[0])) | uint32_t(uint8_t(aText[1])) << 8 | uint32_t(uint8_t(aText[2])) << 16 |
           uint32_t(uint8_t(aText[3])) << 24;
}
// The four characters (bytes shown as Latin-1).
std::u16string qmSignatureText(TqmBlockSignature aSignature);

// Little-endian fields of a block image.
inline uint8_t qmGetByte(const void* aBlock, size_t aOffset)
{
    return static_cast<const uint8_t*>(aBlock)[aOffset];
}
inline uint16_t qmGetWord(const void* aBlock, size_t aOffset)
{
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof v);
    return v;
}
inline uint32_t qmGetCardinal(const void* aBlock, size_t aOffset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof v);
    return v;
}
inline int32_t qmGetInteger(const void* aBlock, size_t aOffset)
{
    return int32_t(qmGetCardinal(aBlock, aOffset));
}
inline int64_t qmGetInt64(const void* aBlock, size_t aOffset)
{
    int64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof v);
    return v;
}
inline void qmPutByte(void* aBlock, size_t aOffset, uint8_t aValue)
{
    static_cast<uint8_t*>(aBlock)[aOffset] = aValue;
}
inline void qmPutWord(void* aBlock, size_t aOffset, uint16_t aValue)
{
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof aValue);
}
inline void qmPutCardinal(void* aBlock, size_t aOffset, uint32_t aValue)
{
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof aValue);
}
inline void qmPutInteger(void* aBlock, size_t aOffset, int32_t aValue)
{
    qmPutCardinal(aBlock, aOffset, uint32_t(aValue));
}
inline void qmPutInt64(void* aBlock, size_t aOffset, int64_t aValue)
{
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof aValue);
}

inline TqmBlockSignature qmBlockSignature(const void* aBlock)
{
    return qmGetCardinal(aBlock, 0);
}
inline TqmBlockNumber qmBlockNumberOf(const void* aBlock)
{
    return qmGetCardinal(aBlock, 4);
}
inline TqmLSN qmBlockLSN(const void* aBlock)
{
    return qmGetInt64(aBlock, 8);
}

constexpr uint32_t qmBlockSizeShift(TqmBlockSize aSize)
{
    return 12 + uint32_t(aSize);
}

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
// The table encryption engines come with their own unit; files here are never enciphered.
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
    // Frees the previous cache block, takes aCacheBlock and updates the lists (counting no use).
    void SetCacheBlock(TqmCacheBlock* aCacheBlock);

    // Checks an image against the block it stands for; nothing in the base.
    virtual void ValidateImage(PqmBlock aBlock);
    virtual TqmEvictResult CheckedEvict(bool aForce) = 0;
    // Makes sure an image exists (the read-only block loads it).
    virtual void CacheBlockNeeded() {}

    // Called whenever the image changes state or is used.
    void UpdateBlockList(bool aCountIt);
    // Leaves the ghost list of aState.
    void StopTracking(TqmCacheBlockState aState);
    // Detaches and returns the cache block.
    TqmCacheBlock* ReleaseCacheBlock(bool aCountIt);
    bool Evict(bool aForce);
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

private:
    friend class TqmBufferManager;

    void Unlink(TqmCacheBlockState aState, bool aFreq, bool aResident);
    void Append(TqmCacheBlockState aState, bool aFreq, bool aResident);

    TqmBlockObject* boBlockNext[qmCacheBlockStateCount] = {};
    TqmBlockObject* boBlockPrev[qmCacheBlockStateCount] = {};
    TqmCacheBlockStates boBlockTracked = 0;
    TqmCacheBlockState boBlockState = cbsStored;
    bool boBlockFreqUse = false;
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
    TqmReadOnlyBlock(TqmBufferManager* aBufferManager, TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, bool aNew);
    ~TqmReadOnlyBlock() override;

    void ValidateImage(PqmBlock aBlock) override;
    TqmEvictResult CheckedEvict(bool aForce) override;
    void CacheBlockNeeded() override;

    TqmBaseFile* FileObject() const { return robFile; }
    TqmBlockNumber BlockNumber() const { return robBlockNum; }
    bool New() const { return robNew; }
    bool Unwritten() const { return robUnwritten.load(std::memory_order_relaxed); }
    void SetUnwritten(bool aValue) { robUnwritten.store(aValue, std::memory_order_relaxed); }
    bool Dirty() const { return robBlockListTail != nullptr; }
    int32_t RefCount() const { return robRefCount.load(); }
    bool Loading() const { return robLoading != nullptr; }
    // Threads waiting for the load in progress (under the lock).
    int32_t Waiting() const { return robWaiting; }
    TqmBaseTransaction* Trans() const { return robTrans; }
    TqmModifiedBlock* NewestVersion() const { return robBlockListTail; }
    TqmLSN LastLSN() const { return robLastLSN; }
    const std::vector<uint8_t>& EncryptionCookie() const { return robEncryptionCookie; }
    void SetEncryptionCookie(std::vector<uint8_t> aCookie) { robEncryptionCookie = std::move(aCookie); }
    // The transaction's LSN while dirty, else the LSN in the image (loaded when needed); 0 when none.
    TqmLSN LSN();

    // The image aTrans sees, with its release method (see the buffer manager's GetBlock).
    PqmBlock Block(TqmBaseTransaction* aTrans, bool aMarkDirty, TqmReleaseMethod& aReleaseMethod);
    // The committed image, loaded when missing (waiting for another thread's load); the zero block for
    // a block without image. Counts a use. Under the lock.
    PqmBlock CommittedImage();
    // Makes the block dirty in aTrans: a version at the transaction's current level.
    void MakeDirty(TqmBaseTransaction* aTrans);
    // True when aTrans is given and the block's newest version belongs to its innermost level.
    bool DirtiedForTrans(TqmBaseTransaction* aTrans) const;
    // Nothing left that keeps the object: no image use, load, wait, version or queued write.
    bool Removable() const;
    // Keeps the image from eviction while a pointer to it is used outside the lock.
    void AddReference() { robRefCount.fetch_add(1, std::memory_order_acq_rel); }
    void DropReference() { robRefCount.fetch_sub(1, std::memory_order_acq_rel); }
    TqmReadOnlyBlock* FileNext() const { return robFileNext; }

private:
    friend class TqmBufferManager;
    friend class TqmBaseFile;
    friend class TqmModifiedBlock;
    friend class TqmBaseTransaction;

    static void ReleaseProc(void* aObject, PqmBlock& aBlock);
    // Waits for the load in progress (the lock is released meanwhile); raises its error.
    void WaitForLoad();

    TqmBaseFile* robFile;
    TqmReadOnlyBlock* robFileNext = nullptr;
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
    TqmLSN robLastLSN = 0;

    // Versions.
    TqmBaseTransaction* robTrans = nullptr;
    TqmReadOnlyBlock* robTransNext = nullptr;
    TqmReadOnlyBlock* robTransPrev = nullptr;
    TqmModifiedBlock* robBlockListTail = nullptr;
};

// A transaction level's private version of a block.
class TqmModifiedBlock : public TqmBlockObject
{
public:
    // Becomes the block's newest version at aTransLevel (Algorithms of the transactions).
    TqmModifiedBlock(TqmReadOnlyBlock* aReadOnlyBlock, TqmBaseTransactionLevel* aTransLevel);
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

private:
    friend class TqmReadOnlyBlock;
    friend class TqmBufferManager;
    friend class TqmBaseTransactionLevel;

    TqmModifiedBlock* mbTransLevelPrev = nullptr;
    TqmModifiedBlock* mbTransLevelNext = nullptr;
    TqmReadOnlyBlock* mbReadOnlyBlock;
    TqmModifiedBlock* mbPrev = nullptr;
    TqmBaseTransactionLevel* mbTransLevel;
    bool mbDiscarded = false;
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
    qmfaTemporary,       // no operating-system file: blocks live in the cache and the temporary store
    qmfaMemTable,        // an in-memory table
    qmfaTransWriteThrough, // memory pressure commits early
    qmfaReplicationLog,  // changes are reported to the replication log
};
using TqmFileAttributes = uint8_t;
constexpr TqmFileAttributes qmFileAttr(TqmFileAttribute aAttribute)
{
    return TqmFileAttributes(1u << aAttribute);
}

// A 256-way node of a file's block map.
struct TqmBlockContainer
{
    TqmBlockContainer* bcNext;
    TqmBlockContainer* bcPrev;
    void* bcItems[256];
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
    virtual void OpenFile(TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aWriteThru, bool aCreateFile) = 0;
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

    // "(memory)" for a temporary file, else the folder and the file part of the name.
    std::u16string FileName() const;
    uint32_t PhysicalBlockCount();
    uint32_t PhysicalBlockSize() const { return qmBlockSizeBytes(fiBlockSize); }
    uint32_t BlockShift() const { return qmBlockSizeShift(fiBlockSize); }
    bool IsTemporary() const { return fiAttributes & qmFileAttr(qmfaTemporary); }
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

    // Transaction state (the transactions' unit).
    TqmBaseTransaction* fiTrans = nullptr;
    TqmBaseTransactionLevel* fiTransLevel = nullptr;
    TqmBaseFile* fiTransNext = nullptr;
    TqmBaseFile* fiTransPrev = nullptr;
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

    // The committed used-block count before the running commit, for taking a failed one back.
    uint32_t fiUsedBlocksBeforeCommit = 0;
    std::atomic<bool> fiFailed{false};
    std::u16string fiFailReason;

private:
    friend class TqmBufferManager;
    friend class TqmFlushList;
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
    void DirtyBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans, PqmBlock& aModifiableBlock);
    // Whether a block number lies inside the file as aTrans sees it; block 0 never does.
    bool ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans);
    bool ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseFileHeaderAccess* aHeaderAccess);
    // A header access for this access; the caller frees it.
    TqmBaseFileHeaderAccess* HeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty);
    TqmLSN baGetCurrentLSN(TqmBaseTransaction* aTrans);
    void ChangePassword(TqmBaseTransaction* aTrans, const std::u16string& aNewPassword);

    TqmBaseFile* _File() const { return baFile; }
    TqmBlockNumber HeaderBlock() const { return baHeaderBlock; }
    void SetHeaderBlock(TqmBlockNumber aBlock) { baHeaderBlock = aBlock; }
    int32_t ID() const { return baID; }
    TqmBlockAccess* Main() const { return baMain; }
    const std::u16string& BaseName() const { return baBaseName; }
    const std::u16string& fiName() const;
    uint32_t fiBlockSizeBytes() const;

private:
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
    virtual PqmBlock GetNewBlock(TqmBaseTransaction* aTrans, int32_t aID, TqmReleaseMethod& aReleaseMethod) = 0;
    // Gives back a block held as a modifiable image in aTrans; the caller only releases it afterwards.
    virtual void DeleteBlock(TqmBaseTransaction* aTrans, PqmBlock aBlock) = 0;
    // The offset of a named header section in the header block.
    virtual uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate, bool aOverwrite) = 0;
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

// A header format as registered: its factory's constructor and class-level operations.
struct TqmFileHeaderAccessFactoryClass
{
    const char* Name;
    // With a signature, formats block 0 of a new file; with 0, reads an existing block 0.
    TqmBaseFileHeaderAccessFactory* (*Create)(TqmBlockSignature aSignature, PqmBlock aHeader, TqmBaseFile* aFile);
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
    virtual void BeginFile(const std::u16string& aAlias, const std::u16string& aTable, const std::u16string& aFile,
                           TqmBlockSize aBlockSize) = 0;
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

// Carries a committed transaction's files from the commit (under the lock) to their writing.
class TqmFlushList : public TqmObject
{
public:
    TqmFlushList();

    // Stamps block 0 of every changed file with the transaction's LSN and prepares each file's
    // writes; under the buffer manager's lock.
    void Prepare(TqmBaseTransaction* aTrans, bool aIsWTCommit);
    // Writes every listed file, outside the lock. A file that fails is marked failed (it takes no
    // further change until it is opened again); the others are still written. True when every file
    // was written.
    bool Flush(bool aForceFailSafe);
    int Count() const { return int(flList.size()); }
    TqmLSN LSN() const { return flLSN; }
    TqmBaseReplicationLog* ReplicationLog() const { return flReplicationLog; }
    void SetReplicationLog(TqmBaseReplicationLog* aLog) { flReplicationLog = aLog; }

private:
    TqmLSN flLSN = 0;
    std::vector<TqmBaseFile*> flList;
    TqmBaseReplicationLog* flReplicationLog = nullptr;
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
    int32_t LockCount() const { return tlLockCount; }
    TqmBaseTransactionLevel* Prev() const { return tlPrev; }
    TqmBaseTransaction* Transaction() const { return tlTransaction; }

private:
    friend class TqmBaseTransaction;
    friend class TqmModifiedBlock;
    friend class TqmBufferManager;

    TqmBaseTransactionLevel* tlPrev;
    int32_t tlLevel;
    TqmBaseTransaction* tlTransaction;
    TqmModifiedBlock* tlModifiedBlocksHead = nullptr;
    TqmModifiedBlock* tlModifiedBlocksTail = nullptr;
    int32_t tlBlockCount = 0;
    int32_t tlLockCount = 0;
    TqmTransactionLevelStates tlState = 0;
    int32_t tlNestingCount = 0;
};

// A transaction of the buffer manager: a stack of levels, the blocks dirty in it and the files it
// changed. This base carries the outermost level only; nesting, snapshots and the journal come with
// the transactions' own unit.
class TqmBaseTransaction : public TqmObject
{
public:
    TqmBaseTransaction(TqmBufferManager* aBufferManager, void* aOwningSession);
    ~TqmBaseTransaction() override;

    virtual void Failed() { btFailed = true; }
    virtual void Commit() = 0;
    virtual void Rollback() = 0;

    TqmBufferManager* TransBufferManager() const { return btBufferManager; }
    void* OwningSession() const { return btOwningSession; }
    TqmLSN LSN() const { return btLSN; }
    TqmTransactionStates State() const { return btState; }
    TqmBaseTransactionLevel* TransLevel() const { return btTransLevelsTail; }
    int32_t BlockCount() const { return btBlockCount; }
    bool IsFailed() const { return btFailed; }
    bool Nested() const;

private:
    friend class TqmBaseTransactionLevel;
    friend class TqmReadOnlyBlock;
    friend class TqmBufferManager;
    friend class TqmFlushList;

    // The file joins the transaction at the current level.
    void AddFile(TqmBaseFile* aFile);
    void RemoveFile(TqmBaseFile* aFile);
    void AddDirtyBlock(TqmReadOnlyBlock* aBlock);
    void RemoveDirtyBlock(TqmReadOnlyBlock* aBlock);

    TqmBufferManager* btBufferManager;
    void* btOwningSession;
    bool btFailed = false;
    TqmTransactionStates btState = 0;
    TqmLSN btLSN;
    TqmBaseTransactionLevel* btTransLevelsTail = nullptr;
    TqmReadOnlyBlock* btTransBlockListHead = nullptr;
    TqmReadOnlyBlock* btTransBlockListTail = nullptr;
    int32_t btBlockCount = 0;
    TqmBaseFile* btTransFileListHead = nullptr;
    TqmBaseFile* btTransFileListTail = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// The buffer manager

class TqmBufferManager : public TqmObject
{
public:
    explicit TqmBufferManager(const std::u16string& aTempDir);
    ~TqmBufferManager() override;

    // The padlock, re-entrant. Block reads release it completely and take it back.
    void Lock();
    void Unlock();

    // The image of a block as aTrans sees it (made dirty in aTrans with aMarkDirty), with its release.
    PqmBlock GetBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, bool aMarkDirty,
                      TqmReleaseMethod& aReleaseMethod);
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
                     bool aMarkHeaderDirty, TqmReleaseMethod& aReleaseMethod, PqmBlock& aBlock, bool& aIsReadOnly);
    // Drops every cached block of the file (dirty ones too) and detaches it from its transaction.
    void RemoveFile(TqmBaseFile* aFile);

    // Each read allocates an LSN; writing raises the current LSN, never lowers it.
    TqmLSN NextLSN();
    void SetNextLSN(TqmLSN aLSN);
    TqmLSN CurrentLSN();
    int32_t MaxRAM() const { return bmMaxRAM; }
    void SetMaxRAM(int32_t aMegaBytes);
    int32_t TempStoreSize();
    void SetTempStoreSize(int32_t aMegaBytes);
    TqmBaseTempStorage* TempStore() const { return bmTempStore; }

    // Transactions: the outermost commit moves every version into the committed images, queues the
    // blocks for writing and prepares aFlushList (a list made here is flushed before returning).
    void CommitTransaction(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit);
    void RollbackTransaction(TqmBaseTransaction* aTrans);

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

    void CountBlockRead(int64_t aCount);
    void CountBlockWritten();

private:
    friend class TqmBlockObject;
    friend class TqmReadOnlyBlock;
    friend class TqmModifiedBlock;
    friend class TqmScratchBlock;
    friend class TqmBaseFile;
    friend class TqmFlushList;
    friend class TqmBaseTransaction;

    // The lock released completely around a read, and taken back as deep as it was.
    int32_t UnlockAll();
    void Relock(int32_t aDepth);

    TqmReadOnlyBlock* CreateReadOnlyBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, bool aNew);
    TqmReadOnlyBlock* FindOrCreate(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, bool aNew);
    void MapInsert(TqmReadOnlyBlock* aBlock);
    void MapRemove(TqmReadOnlyBlock* aBlock);
    // Out of the map, the file's list and the in-use list, then destroyed.
    void DestroyReadOnlyBlock(TqmReadOnlyBlock* aBlock);
    // Trims only while the memory manager signals pressure.
    void TrimOnPressure();

    // The live scratch block of a handle; a stale or foreign handle is refused.
    TqmScratchBlock* LookupScratchBlock(const TqmScratchBlockHandle& aHandle);
    TqmBlockLoad* AcquireLoad();
    void ReleaseLoad(TqmBlockLoad* aLoad);

    // The trim, under the lock.
    void Trim(bool aForceMapped, bool aForceAllocated);
    void bmRemoveExcessUsedBlocks(TqmCacheBlockState aState, bool aForce);
    void bmRemoveExcessTrackedBlocks();
    bool Excess(TqmCacheBlockState aState);
    bool ListExcess(TqmCacheBlockState aState, bool aFreq);

    void CommitOutermost(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit);
    // The outermost commit of one dirty block: its version becomes the committed image.
    void CommitBlock(TqmReadOnlyBlock* aBlock, bool aIsWTCommit);
    void RollbackBlock(TqmReadOnlyBlock* aBlock);
    void FileLeavesTransaction(TqmBaseFile* aFile);

    friend class TqmCacheBlock;

    TqmBufferManagerPadlock bmPadlock;
    int32_t bmLockDepth = 0; // changed only by the holder
    int32_t bmMaxRAM = 0;
    std::u16string bmTempDir;
    // The memory manager's physical-memory pools are active (fixed for the process).
    const bool bmPoolsActive;
    TqmBaseTempStorage* bmTempStore = nullptr;
    TqmReadOnlyBlock* bmInUseListHead = nullptr;
    TqmReadOnlyBlock* bmInUseListTail = nullptr;
    int64_t bmInUseCount = 0;
    TqmCacheBlockState bmCacheIsColdCheckState = cbsAllocated;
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
    std::vector<TqmScratchBlock*> bmScratchBlocks;
    uint64_t bmScratchSerial = 0;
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
    if (!aCondition)
        qmStorageAssertFailed(aMessage);
}

} // namespace qm
