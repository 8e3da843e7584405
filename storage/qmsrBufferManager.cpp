#include "storage/qmsrBufferManager.h"

#include "foundation/qmllIntrusiveList.h"
#include "storage/qmsrEncryptionEngineBase.h"

#include "foundation/qmllUtils.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cassert>

namespace qm
{

namespace
{

constexpr uint32_t cSaturated = 0xFFFFFFFFu;
constexpr int cResident = 1;
constexpr int cGhost = 0;

TqmMemoryPool ContainerPool()
{
    static const TqmMemoryPool pool = qmGetPool(sizeof(TqmBlockContainer));
    return pool;
}

uint8_t StateBit(TqmCacheBlockState aState)
{
    return uint8_t(1u << aState);
}

// Memory pressure of either kind: a cache asks on every use whether to give memory back.
bool MemoryWantsRelease()
{
    return qmMemoryUnderPressure() || qmMemoryForceReleaseAllocated();
}

bool PressureFor(TqmCacheBlockState aState)
{
    return aState == cbsMapped ? MemoryWantsRelease() : qmMemoryForceReleaseAllocated();
}

// A statistics counter written only under the padlock and read without it: no locked add needed.
void CountUnderLock(std::atomic<int64_t>& aCounter)
{
    aCounter.store(aCounter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace

// ---------------------------------------------------------------------------------------------------

std::u16string qmSignatureText(TqmBlockSignature aSignature)
{
    std::u16string r(4, u' ');
    for (int i = 0; i < 4; ++i)
        r[i] = char16_t((aSignature >> (8 * i)) & 0xFF);
    return r;
}

void TqmReleaseMethod::Release(PqmBlock& aBlock)
{
    TqmReleaseProc proc = rmProc;
    void* object = rmObject;
    Clear();
    if (proc) proc(object, aBlock);
    aBlock = nullptr;
}

void qmCountSessionStat(TqmBufferManagerStat aCounter, int64_t aCount)
{
    if (TqmSessionStatsCountHook hook = qmSessionStatsCountHook.load(std::memory_order_acquire))
        hook(aCounter, aCount);
}

void qmStorageAssertFailed(const char16_t* aMessage)
{
    throw EqmBufferManagerException(std::u16string_view(aMessage));
}

// ---------------------------------------------------------------------------------------------------
// Cache blocks

TqmCacheBlock::TqmCacheBlock(TqmBufferManager* aBufferManager, TqmBlockSizeAll aSize)
    : cbBufferManager(aBufferManager), cbSize(aSize), cbMapable(aBufferManager->bmPoolsActive)
{
    cbBlock = NewImage(cbHandle);
    cbState = cbsMapped;
}

TqmCacheBlock::TqmCacheBlock(TqmBufferManager* aBufferManager, TqmCacheBlock& aSource)
    : TqmCacheBlock(aBufferManager, aSource.cbSize)
{
    try
    {
        if (aSource.cbState == cbsStored)
        {
            if (aSource.cbTempNum != qmNoTmpNum)
                TempStore()->PeekBlock(aSource.cbTempNum, cbSize, cbBlock);
            else
                std::memset(cbBlock, 0, qmBlockSizeBytes(cbSize));
        }
        else
            std::memcpy(cbBlock, aSource.Block(), qmBlockSizeBytes(cbSize));
    }
    catch (...)
    {
        FreeImage(cbHandle, cbBlock);
        throw;
    }
    cbWriteProtected = true;
}

TqmCacheBlock::~TqmCacheBlock()
{
    cbBufferManager->NoteImageMove();
    try
    {
        if (cbState == cbsStored)
        {
            if (cbTempNum != qmNoTmpNum) TempStore()->ReleaseBlock(cbTempNum, cbSize);
        }
        else
            FreeImage(cbHandle, cbBlock);
    }
    catch (...)
    {
        // A slot or block that cannot be given back is lost; destruction goes on.
    }
}

PqmBlock TqmCacheBlock::NewImage(TqmMapableBlockHandle& aHandle)
{
    if (!cbMapable)
    {
        // Without physical-memory pools an image is never unmapped: a plain pool block will do.
        aHandle = 0;
        return static_cast<PqmBlock>(qmBlockPoolAlloc(qmCommittedBlockPool(cbSize)));
    }
    aHandle = qmAllocMapableBlock(cbSize);
    try
    {
        return static_cast<PqmBlock>(qmMapMapableBlock(aHandle));
    }
    catch (...)
    {
        qmFreeMapableBlock(aHandle);
        throw;
    }
}

void TqmCacheBlock::FreeImage(TqmMapableBlockHandle aHandle, PqmBlock aBlock)
{
    if (!cbMapable)
    {
        qmBlockPoolDisposeDirect(qmCommittedBlockPool(cbSize), aBlock);
        return;
    }
    if (aBlock) qmUnmapMapableBlock(aHandle, aBlock);
    qmFreeMapableBlock(aHandle);
}

TqmBaseTempStorage* TqmCacheBlock::TempStore() const
{
    return cbBufferManager->TempStore();
}

void TqmCacheBlock::SetState(TqmCacheBlockState aState)
{
    if (aState == cbState) return;
    cbBufferManager->NoteImageMove();
    qmStorageAssert(aState != cbsAllocated || cbMapable, u"No physical memory to move an image to");
    switch (cbState)
    {
    case cbsStored:
    {
        TqmMapableBlockHandle handle = 0;
        PqmBlock block = NewImage(handle);
        try
        {
            if (cbTempNum != qmNoTmpNum)
                TempStore()->ReadBlock(cbTempNum, cbSize, block);
            else
                std::memset(block, 0, qmBlockSizeBytes(cbSize));
        }
        catch (...)
        {
            FreeImage(handle, block);
            throw;
        }
        cbHandle = handle;
        cbBlock = block;
        cbTempNum = 0;
        cbState = cbsMapped;
        if (aState == cbsAllocated) SetState(cbsAllocated);
        break;
    }
    case cbsAllocated:
        cbBlock = static_cast<PqmBlock>(qmMapMapableBlock(cbHandle));
        cbState = cbsMapped;
        if (aState == cbsStored) SetState(cbsStored);
        break;
    case cbsMapped:
        if (aState == cbsStored)
        {
            cbTempNum = TempStore()->WriteBlock(cbBlock, cbSize);
            FreeImage(cbHandle, cbBlock);
            cbHandle = 0;
        }
        else
            qmUnmapMapableBlock(cbHandle, cbBlock);
        cbBlock = nullptr;
        cbState = aState;
        break;
    }
}

PqmBlock TqmCacheBlock::Block()
{
    if (cbState != cbsMapped) SetState(cbsMapped);
    return cbBlock;
}

bool TqmCacheBlock::Evict(bool aUseAllocated, bool aForce)
{
    if (cbState == cbsMapped && aUseAllocated && !(aForce && qmMemoryForceReleaseAllocated()))
    {
        SetState(cbsAllocated);
        return true;
    }
    if (cbState != cbsStored && TempStore()->HasSpaceFor(cbSize))
    {
        SetState(cbsStored);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Block objects and the cache lists

TqmBlockObject::~TqmBlockObject()
{
    TqmBufferManager& bm = *boBufferManager;
    if (boBlockState != cbsStored)
    {
        Unlink(boBlockState, boBlockFreqUse, true);
        bm.bmBlockListCount[boBlockState][boBlockFreqUse][cResident] -= qmBlockSizeUnits(boBlockSize);
    }
    for (int s = 0; s < qmCacheBlockStateCount; ++s)
        if (boBlockTracked & StateBit(TqmCacheBlockState(s))) StopTracking(TqmCacheBlockState(s));
    qmFree(std::exchange(boCacheBlock, nullptr));
}

void TqmBlockObject::Unlink(TqmCacheBlockState aState, bool aFreq, bool aResident)
{
    TqmBufferManager& bm = *boBufferManager;
    TqmBlockObject*& head = bm.bmBlockListHead[aState][aFreq][aResident];
    TqmBlockObject*& tail = bm.bmBlockListTail[aState][aFreq][aResident];
    qmListUnlink<&TqmBlockObject::boBlockPrev, &TqmBlockObject::boBlockNext>(head, tail, this, aState);
}

void TqmBlockObject::Append(TqmCacheBlockState aState, bool aFreq, bool aResident)
{
    TqmBufferManager& bm = *boBufferManager;
    if (aResident) boReferenced = false;
    TqmBlockObject*& head = bm.bmBlockListHead[aState][aFreq][aResident];
    TqmBlockObject*& tail = bm.bmBlockListTail[aState][aFreq][aResident];
    qmListAppend<&TqmBlockObject::boBlockPrev, &TqmBlockObject::boBlockNext>(head, tail, this, aState);
}

void TqmBlockObject::MoveToColdEnd()
{
    if (boBlockState == cbsStored) return;
    TqmBufferManager& bm = *boBufferManager;
    TqmBlockObject*& head = bm.bmBlockListHead[boBlockState][boBlockFreqUse][cResident];
    boReferenced = false;
    if (head == this) return;
    Unlink(boBlockState, boBlockFreqUse, true);
    TqmBlockObject*& tail = bm.bmBlockListTail[boBlockState][boBlockFreqUse][cResident];
    qmListPrepend<&TqmBlockObject::boBlockPrev, &TqmBlockObject::boBlockNext>(head, tail, this, boBlockState);
}

void TqmBlockObject::StopTracking(TqmCacheBlockState aState)
{
    if (!(boBlockTracked & StateBit(aState))) return;
    bool freq = boBlockCacheHit[aState] == cSaturated;
    Unlink(aState, freq, false);
    boBufferManager->bmBlockListCount[aState][freq][cGhost] -= qmBlockSizeUnits(boBlockSize);
    boBlockTracked &= uint8_t(~StateBit(aState));
}

void TqmBlockObject::UpdateBlockList(bool aCountIt)
{
    UpdateBlockListIn(boCacheBlock ? boCacheBlock->State() : cbsStored, aCountIt);
}

void TqmBlockObject::UpdateBlockListIn(TqmCacheBlockState n, bool aCountIt)
{
    if (n == boBlockState && n != cbsStored && (boBlockCacheHit[n] >= cSaturated - 1) == boBlockFreqUse)
    {
        // Used again in the same state and list. The newest object stays where it is; any other is only
        // marked, and the eviction pass gives a marked object a second turn at the newest end instead of
        // dropping it: a hit touches no neighbour and no list end.
        if (boBlockNext[n] == nullptr) return;
        boReferenced = true;
        if (aCountIt && n == cbsMapped) CountHit(n);
        return;
    }
    MoveInLists(n, aCountIt);
}

void TqmBlockObject::MoveInLists(TqmCacheBlockState n, bool aCountIt)
{
    TqmBufferManager& bm = *boBufferManager;
    const TqmCacheBlockState o = boBlockState;
    const uint32_t h = boBlockCacheHit[n];
    const bool frequent = h >= cSaturated - 1;
    const bool saturated = h == cSaturated;

    if (o != cbsStored) Unlink(o, boBlockFreqUse, true);
    StopTracking(n);

    if (n != o || frequent != boBlockFreqUse)
    {
        if (o != cbsStored)
            bm.bmBlockListCount[o][boBlockFreqUse][cResident] -= qmBlockSizeUnits(boBlockSize);
        if (n != cbsStored)
        {
            boBlockSize = boCacheBlock->Size();
            bm.bmBlockListCount[n][frequent][cResident] += qmBlockSizeUnits(boBlockSize);
            bm.bmMayBeOverBudget = true;
        }
    }

    if (aCountIt)
    {
        const bool bulk = boWasBulkLoaded == wblYes;
        const bool trigger = boWasBulkLoaded == wblYesTrigger;
        if (n > o)
        {
            // A promotion moves a little of the other list's target over.
            int64_t& from = bm.bmMaxPages[n][!saturated];
            int64_t d = from / 500;
            if (from > d)
            {
                from -= d;
                bm.bmMaxPages[n][saturated] += d;
                bm.bmMayBeOverBudget = true;
            }
        }
        if (n < cbsMapped && n < o)
        {
            if (boBlockCacheEvict[o] != cSaturated) boBlockCacheEvict[o]++;
            if (!trigger) CountUnderLock(bm.bmBlockCacheEvict[o][boBlockFreqUse][bulk]);
            boWasBulkLoaded = wblNo;
        }
        if (n == cbsMapped) CountHit(o);
    }

    if (n < o && o <= cbsMapped && boBlockCacheHit[o] > 0)
    {
        bool freq = boBlockCacheHit[o] == cSaturated;
        Append(o, freq, false);
        bm.bmBlockListCount[o][freq][cGhost] += qmBlockSizeUnits(boBlockSize);
        bm.bmMayBeOverBudget = true;
        boBlockTracked |= StateBit(o);
    }

    boBlockState = n;
    boBlockFreqUse = frequent;
    if (n != cbsStored) Append(n, frequent, true);
}

void TqmBlockObject::CountHit(TqmCacheBlockState aFrom)
{
    if (boBlockCacheHit[aFrom] != cSaturated) boBlockCacheHit[aFrom]++;
    if (boWasBulkLoaded != wblYesTrigger)
        CountUnderLock(boBufferManager->bmBlockCacheHit[aFrom][boBlockFreqUse][boWasBulkLoaded == wblYes]);
    boWasBulkLoaded = wblNo;
}

void TqmBlockObject::SetCacheBlock(TqmCacheBlock* aCacheBlock)
{
    if (aCacheBlock == boCacheBlock) return;
    boMappedImage = nullptr;
    // A first image replaces none that a memo could hold: a new version's copy does not disturb them.
    if (boCacheBlock) boBufferManager->NoteImageMove();
    TqmCacheBlock* old = std::exchange(boCacheBlock, aCacheBlock);
    if (old) DiscardImage(old);
    UpdateBlockList(false);
}

void TqmBlockObject::DiscardImage(TqmCacheBlock* aImage)
{
    qmFree(aImage);
}

TqmCacheBlock* TqmBlockObject::ReleaseCacheBlock(bool aCountIt)
{
    TqmCacheBlock* cb = std::exchange(boCacheBlock, nullptr);
    boMappedImage = nullptr;
    if (cb) boBufferManager->NoteImageMove();
    UpdateBlockList(aCountIt);
    return cb;
}

bool TqmBlockObject::Evict(bool aForce)
{
    if (!boCacheBlock) return false;
    // Even a failed move may have unmapped the image.
    boMappedImage = nullptr;
    bool moved;
    try
    {
        moved = boCacheBlock->Evict(boBufferManager->bmUseAllocated, aForce);
    }
    catch (const std::exception&)
    {
        // The temporary store could not take the image: it stays where it is.
        return false;
    }
    if (moved) UpdateBlockList(true);
    return moved;
}

void TqmBlockObject::CopyFrom(TqmBlockObject* aBlockObject)
{
    aBlockObject->CacheBlockNeeded();
    TqmCacheBlock* source = aBlockObject->boCacheBlock;
    qmStorageAssert(source != nullptr, u"CopyFrom: the source has no image");
    SetCacheBlock(qmNew<TqmCacheBlock>(boBufferManager, *source));
}

void TqmBlockObject::MoveFrom(TqmBlockObject* aBlockObject)
{
    SetCacheBlock(aBlockObject->ReleaseCacheBlock(false));
}

void TqmBlockObject::ValidateImage(PqmBlock) {}

// ---------------------------------------------------------------------------------------------------
// Read-only blocks

TqmReadOnlyBlock::TqmReadOnlyBlock(TqmBufferManager* aBufferManager, TqmBaseFile* aFile,
                                   TqmBlockNumber aBlockNumber, bool aNew)
    : TqmBlockObject(aBufferManager), robFile(aFile), robBlockNum(aBlockNumber), robNew(aNew)
{
}

TqmReadOnlyBlock::~TqmReadOnlyBlock()
{
    assert(robRefCount.load() == 0 && robLoading == nullptr && robWaiting == 0);
    FreeRetiredImages();
    SetWriteImage(nullptr);
}

void TqmReadOnlyBlock::SetWriteImage(PqmBlock aImage)
{
    if (PqmBlock old = std::exchange(robWriteImage, aImage))
        qmBlockPoolDisposeDirect(qmCommittedBlockPool(robFile->fiBlockSize), old);
}

void TqmReadOnlyBlock::DiscardImage(TqmCacheBlock* aImage)
{
    if (robRefCount.load() > 0)
        robRetiredImages.push_back(aImage);
    else
        qmFree(aImage);
}

void TqmReadOnlyBlock::FreeRetiredImages()
{
    if (robRetiredImages.empty() || robRefCount.load() > 0) return;
    for (TqmCacheBlock* image : robRetiredImages)
        qmFree(image);
    robRetiredImages.clear();
}

void TqmReadOnlyBlock::ValidateImage(PqmBlock aBlock)
{
    if (robFile->fiHeaderAccessFactory) robFile->fiHeaderAccessFactory->ValidateBlock(aBlock, robBlockNum);
}

bool TqmReadOnlyBlock::Removable() const
{
    return robRefCount.load() == 0 && !robLoading && robWaiting == 0 && !robBlockListTail && !robTrans &&
           !Unwritten() && !robSnapShotBlockHead && !robSnapShotLinkHead;
}

TqmEvictResult TqmReadOnlyBlock::CheckedEvict(bool aForce)
{
    FreeRetiredImages();
    if (robRefCount.load() > 0 || robWaiting > 0 || robLoading || !boCacheBlock) return erNone;
    TqmBufferManager& bm = *boBufferManager;
    TqmCacheBlockState state = boCacheBlock->State();
    if (Unwritten())
    {
        // The file does not hold this image yet: it may only move down, never be dropped.
        if (bm.bmUseAllocated && state == cbsMapped) return Evict(aForce) ? erThis : erNone;
        return erNone;
    }
    if (robNew || robFile->IsTemporary()) return Evict(aForce) ? erThis : erNone;
    if (state == cbsAllocated || (state == cbsMapped && !bm.bmUseAllocated) ||
        (aForce && qmMemoryForceReleaseAllocated()))
    {
        // It can be read from the file again.
        bm.KeepSpareImage(ReleaseCacheBlock(true));
        if (Removable()) bm.DestroyReadOnlyBlock(this);
        return erThis;
    }
    if (state == cbsMapped) return Evict(aForce) ? erThis : erNone;
    return erNone;
}

void TqmReadOnlyBlock::CacheBlockNeeded()
{
    if (robNew || boCacheBlock || robLoading) return;
    TqmBufferManager& bm = *boBufferManager;
    TqmBlockLoad* load = bm.AcquireLoad();
    try
    {
        boCacheBlock = bm.TakeSpareImage(robFile->fiBlockSize);
    }
    catch (...)
    {
        bm.ReleaseLoad(load);
        throw;
    }
    // A load is the miss of this use.
    UpdateBlockList(true);
    robLoading = load;
    int32_t depth = bm.UnlockAll();
    std::exception_ptr error;
    try
    {
        robFile->ReadBlock(this);
    }
    catch (...)
    {
        error = std::current_exception();
    }
    bm.Relock(depth);
    robLoading = nullptr;
    if (error)
    {
        // The half-read image goes; every waiter is woken and gets the same error.
        load->ldError = error;
        qmFree(ReleaseCacheBlock(false));
    }
    else
    {
        boCacheBlock->SetWriteProtected(true);
        robLastLSN = qmBlockLSN(boCacheBlock->MappedBlock());
    }
    // Waiters registered under the lock; without any, nobody needs the signal.
    if (load->ldRefs > 1)
    {
        load->ldSignalled = true;
        load->ldEvent.SetEvent();
    }
    bm.ReleaseLoad(load);
    if (error)
    {
        if (Removable()) bm.DestroyReadOnlyBlock(this);
        std::rethrow_exception(error);
    }
}

void TqmReadOnlyBlock::WaitForLoad()
{
    TqmBufferManager& bm = *boBufferManager;
    TqmBlockLoad* load = robLoading;
    load->ldRefs++;
    robWaiting++;
    int32_t depth = bm.UnlockAll();
    load->ldEvent.WaitFor(INFINITE);
    bm.Relock(depth);
    robWaiting--;
    std::exception_ptr error = load->ldError;
    bm.ReleaseLoad(load);
    if (error)
    {
        if (Removable() && !boCacheBlock) bm.DestroyReadOnlyBlock(this);
        std::rethrow_exception(error);
    }
}

PqmBlock TqmReadOnlyBlock::CommittedImage()
{
    // Nothing loads while the image is mapped: no load, no cache block to look at.
    if (PqmBlock p = boMappedImage) [[likely]]
    {
        // The caller reads the block's header next; the locked steps before that do not hold up a
        // prefetch.
        __builtin_prefetch(p);
        assert(boCacheBlock && boCacheBlock->State() == cbsMapped && boCacheBlock->MappedBlock() == p);
        UpdateBlockListIn(cbsMapped, true);
        return p;
    }
    for (;;)
    {
        if (robLoading)
        {
            WaitForLoad();
            continue;
        }
        if (!boCacheBlock)
        {
            if (robNew) return static_cast<PqmBlock>(const_cast<void*>(qmZeroBlock()));
            CacheBlockNeeded();
            continue;
        }
        PqmBlock p = boCacheBlock->Block();
        boMappedImage = p;
        UpdateBlockListIn(cbsMapped, true);
        return p;
    }
}

TqmLSN TqmReadOnlyBlock::LSN()
{
    if (robTrans) return robTrans->LSN();
    if (!boCacheBlock && robNew) return 0;
    return qmBlockLSN(CommittedImage());
}

void TqmReadOnlyBlock::ReleaseProc(void* aObject, PqmBlock& aBlock)
{
    static_cast<TqmReadOnlyBlock*>(aObject)->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
    aBlock = nullptr;
}

PqmBlock TqmReadOnlyBlock::Block(TqmBaseTransaction* aTrans, bool aMarkDirty,
                                 TqmReleaseMethod& aReleaseMethod)
{
    PqmBlock p;
    if (aTrans && robTrans == aTrans)
        p = robBlockListTail->GetBlock(aMarkDirty);
    else if (aTrans && aTrans->IsSnapshot())
    {
        const int32_t id = aTrans->SnapshotID();
        if (size_t(id) < robSnapShotLinks.size() && robSnapShotLinks[id])
            p = robSnapShotLinks[id]->BlockSnapShot()->Block();
        else
        {
            // The first touch of the file fixes the snapshot's view of it.
            if (!aTrans->FileLink(robFile)) qmNew<TqmFileSnapShotLink>(robFile, aTrans);
            p = CommittedImage();
        }
    }
    else
        p = CommittedImage();
    if (!robRetiredImages.empty()) FreeRetiredImages();
    robRefCount.fetch_add(1, std::memory_order_acq_rel);
    aReleaseMethod = TqmReleaseMethod(this, &ReleaseProc);
    return p;
}

bool TqmReadOnlyBlock::DirtiedForTrans(TqmBaseTransaction* aTrans) const
{
    return aTrans && robBlockListTail && robTrans == aTrans &&
           robBlockListTail->mbTransLevel == aTrans->TransLevel();
}

void TqmReadOnlyBlock::MakeDirty(TqmBaseTransaction* aTrans, bool aFree)
{
    if (!aTrans) throw EqmBufferManagerException(u"Must have a transaction in order to modify a Block.");
    // A snapshot sees an older state: a change made from it would overwrite newer commits. A scratch
    // file (temporary, not an in-memory table) has no other writer: the result tables its queries
    // build are written there.
    if (aTrans->IsSnapshot() && !robFile->IsScratch())
        throw EqmBufferManagerException(u"A snapshot transaction cannot modify a Block.");
    qmStorageAssert(!robTrans || robTrans == aTrans, u"The block is dirty in another transaction");
    TqmBaseTransactionLevel* level = aTrans->TransLevel();
    qmStorageAssert(level != nullptr, u"The transaction has no level");
    robFile->NoteChange();
    if (robTrans)
    {
        // Copy on write: one version per level that changed the block.
        if (robBlockListTail->mbTransLevel != level) qmNew<TqmModifiedBlock>(this, level);
    }
    else
    {
        robFile->CheckNotFailed();
        if (robFile->fiTrans != aTrans)
        {
            if (!robFile->fiTrans)
                aTrans->AddFile(robFile);
            else
                qmStorageAssert(false, u"Must have a transaction in order to modify a File.");
        }
        TqmModifiedBlock* version = qmNew<TqmModifiedBlock>(this, level, aFree);
        robTrans = aTrans;
        aTrans->AddDirtyBlock(this);
        if (TqmCacheBlock* cb = version->CacheBlock()) qmPutInt64(cb->Block(), 8, aTrans->LSN());
    }
    if (robFile->fiTransLevel && robFile->fiTransLevel->tlLevel < level->tlLevel)
        robFile->fiTransLevel = level;
}

// ---------------------------------------------------------------------------------------------------
// Versions

TqmModifiedBlock::TqmModifiedBlock(TqmReadOnlyBlock* aReadOnlyBlock, TqmBaseTransactionLevel* aTransLevel,
                                   bool aFree)
    : TqmBlockObject(aReadOnlyBlock->BufferManager()), mbReadOnlyBlock(aReadOnlyBlock),
      mbTransLevel(aTransLevel)
{
    TqmModifiedBlock* older = aReadOnlyBlock->robBlockListTail;
    TqmBaseFile* file = aReadOnlyBlock->robFile;
    if (older)
    {
        mbDiscarded = older->mbDiscarded;
        if (!mbDiscarded) CopyFrom(older);
    }
    else if (aReadOnlyBlock->robNew || aFree)
    {
        mbDiscarded = true;
        mbFreeBefore = aFree;
    }
    else
    {
        aReadOnlyBlock->CommittedImage();
        constexpr TqmFileAttributes kinds =
            qmFileAttr(qmfaTemporary) | qmFileAttr(qmfaMemTable) | qmFileAttr(qmfaTransWriteThrough);
        // Readers may hold the committed image, or an earlier commit's flush still has to write it:
        // the version then changes a copy of it.
        if ((file->fiAttributes & kinds) == qmFileAttr(qmfaTransWriteThrough) &&
            aReadOnlyBlock->robRefCount.load() == 0 && !aReadOnlyBlock->Unwritten())
            MoveFrom(aReadOnlyBlock);
        else
            CopyFrom(aReadOnlyBlock);
    }
    if (boCacheBlock) boCacheBlock->SetWriteProtected(false);
    mbPrev = older;
    aReadOnlyBlock->robBlockListTail = this;
    qmListAppend<&TqmModifiedBlock::mbTransLevelPrev, &TqmModifiedBlock::mbTransLevelNext>(
        aTransLevel->tlModifiedBlocksHead, aTransLevel->tlModifiedBlocksTail, this);
    aTransLevel->tlBlockCount++;
}

TqmModifiedBlock::~TqmModifiedBlock()
{
    // Only a fully made version runs this, and every such version is in its level's list.
    qmListUnlink<&TqmModifiedBlock::mbTransLevelPrev, &TqmModifiedBlock::mbTransLevelNext>(
        mbTransLevel->tlModifiedBlocksHead, mbTransLevel->tlModifiedBlocksTail, this);
    mbTransLevel->tlBlockCount--;
}

void TqmModifiedBlock::ValidateImage(PqmBlock aBlock)
{
    mbReadOnlyBlock->ValidateImage(aBlock);
}

TqmEvictResult TqmModifiedBlock::CheckedEvict(bool aForce)
{
    if (mbReadOnlyBlock->robRefCount.load() > 0) return erNone;
    TqmReadOnlyBlock* block = mbReadOnlyBlock;
    constexpr TqmFileAttributes kinds =
        qmFileAttr(qmfaTemporary) | qmFileAttr(qmfaMemTable) | qmFileAttr(qmfaTransWriteThrough);
    if (block->robBlockListTail == this &&
        (block->robFile->fiAttributes & kinds) == qmFileAttr(qmfaTransWriteThrough))
    {
        // Transaction write-through: the pressure commits the transaction early instead. Another
        // thread's transaction may be halfway through a change: its own thread commits it when the
        // level ends.
        TqmBaseTransaction* trans = block->robTrans;
        if (trans->OnOwnThread() && !trans->WriteThroughCommit() && !trans->Nested() && !trans->IsLocked())
        {
            // The block may go with a failed commit; its file stays.
            TqmBaseFile* file = block->robFile;
            const uint64_t takeBacks = file->TakeBacks();
            try
            {
                boBufferManager->CommitTransaction(trans, nullptr, true);
                return erMany;
            }
            catch (const std::exception&)
            {
                // A commit that failed before its blocks left their versions changed nothing (a block
                // halfway through a change fails the check): the end of the level commits it, or
                // reports why it cannot. One that failed later took the committed images back, or left
                // the files failed: the transaction lost those changes and can only be rolled back.
                if (file->TakeBacks() != takeBacks || file->Failed()) trans->MarkCorrupted();
                // Not tried again in this pass, which would never end. This version and the
                // objects after it in the lists may be gone: the pass starts over.
                trans->SetWriteThroughCommit(true);
                return erMany;
            }
        }
        trans->SetWriteThroughCommit(true);
    }
    return Evict(aForce) ? erThis : erNone;
}

PqmBlock TqmModifiedBlock::GetBlock(bool aMarkDirty)
{
    if (mbDiscarded)
    {
        if (!aMarkDirty) return static_cast<PqmBlock>(const_cast<void*>(qmZeroBlock()));
        auto* cb = qmNew<TqmCacheBlock>(boBufferManager, mbReadOnlyBlock->robFile->fiBlockSize);
        std::memset(cb->MappedBlock(), 0, qmBlockSizeBytes(cb->Size()));
        SetCacheBlock(cb);
        mbDiscarded = false;
    }
    PqmBlock p = boCacheBlock->Block();
    if (aMarkDirty) boCacheBlock->SetWriteProtected(false);
    UpdateBlockList(true);
    return p;
}

void TqmModifiedBlock::SetDiscarded()
{
    mbDiscarded = true;
    if (mbReadOnlyBlock->robFile->IsTemporary()) qmFree(ReleaseCacheBlock(false));
}

// ---------------------------------------------------------------------------------------------------
// Snapshots

TqmBlockSnapShot::TqmBlockSnapShot(TqmReadOnlyBlock* aBlock)
    : TqmBlockObject(aBlock->BufferManager()), bssReadOnlyBlock(aBlock)
{
    aBlock->CommittedImage();
    if (aBlock->CacheBlock()) MoveFrom(aBlock);
    qmListAppend<&TqmBlockSnapShot::bssBlockPrev, &TqmBlockSnapShot::bssBlockNext>(
        aBlock->robSnapShotBlockHead, aBlock->robSnapShotBlockTail, this);
    if (std::atomic<int32_t>* count = aBlock->robFile->fiSnapshotBlockCount) count->fetch_add(1);
}

TqmBlockSnapShot::~TqmBlockSnapShot()
{
    TqmReadOnlyBlock* block = bssReadOnlyBlock;
    qmListUnlink<&TqmBlockSnapShot::bssBlockPrev, &TqmBlockSnapShot::bssBlockNext>(
        block->robSnapShotBlockHead, block->robSnapShotBlockTail, this);
    if (std::atomic<int32_t>* count = block->robFile->fiSnapshotBlockCount) count->fetch_sub(1);
}

void TqmBlockSnapShot::ValidateImage(PqmBlock aBlock)
{
    bssReadOnlyBlock->ValidateImage(aBlock);
}

TqmEvictResult TqmBlockSnapShot::CheckedEvict(bool aForce)
{
    if (bssReadOnlyBlock->robRefCount.load() > 0) return erNone;
    return Evict(aForce) ? erThis : erNone;
}

PqmBlock TqmBlockSnapShot::Block()
{
    if (!boCacheBlock) return static_cast<PqmBlock>(const_cast<void*>(qmZeroBlock()));
    PqmBlock p = boCacheBlock->Block();
    UpdateBlockList(true);
    return p;
}

TqmBlockSnapShotLink::TqmBlockSnapShotLink(TqmBlockSnapShot* aBlockSnapShot,
                                           TqmBaseTransaction* aSnapShotTrans)
    : bsslBlockSnapShot(aBlockSnapShot), bsslBlock(aBlockSnapShot->bssReadOnlyBlock),
      bsslTrans(aSnapShotTrans)
{
    const size_t id = size_t(aSnapShotTrans->SnapshotID());
    std::vector<TqmBlockSnapShotLink*>& slots = bsslBlock->robSnapShotLinks;
    if (slots.size() <= id) slots.resize(id + 1, nullptr);
    qmStorageAssert(slots[id] == nullptr, u"The block has a snapshot link for this snapshot already");
    slots[id] = this;
    qmListAppend<&TqmBlockSnapShotLink::bsslBlockPrev, &TqmBlockSnapShotLink::bsslBlockNext>(
        bsslBlock->robSnapShotLinkHead, bsslBlock->robSnapShotLinkTail, this);
    qmListAppend<&TqmBlockSnapShotLink::bsslTransPrev, &TqmBlockSnapShotLink::bsslTransNext>(
        aSnapShotTrans->btBlockSnapShotLinksHead, aSnapShotTrans->btBlockSnapShotLinksTail, this);
    aBlockSnapShot->bssLinkRefCount++;
}

TqmBlockSnapShotLink::~TqmBlockSnapShotLink()
{
    TqmReadOnlyBlock* block = bsslBlock;
    block->robSnapShotLinks[size_t(bsslTrans->SnapshotID())] = nullptr;
    qmListUnlink<&TqmBlockSnapShotLink::bsslBlockPrev, &TqmBlockSnapShotLink::bsslBlockNext>(
        block->robSnapShotLinkHead, block->robSnapShotLinkTail, this);
    qmListUnlink<&TqmBlockSnapShotLink::bsslTransPrev, &TqmBlockSnapShotLink::bsslTransNext>(
        bsslTrans->btBlockSnapShotLinksHead, bsslTrans->btBlockSnapShotLinksTail, this);
    if (--bsslBlockSnapShot->bssLinkRefCount == 0) qmFree(bsslBlockSnapShot);
    // A block that only stayed for its snapshots goes when the last one does.
    TqmBufferManager* bm = block->BufferManager();
    if (block->Removable() && !block->CacheBlock() &&
        bm->FindBlock(block->robFile, block->robBlockNum) == block)
        bm->DestroyReadOnlyBlock(block);
}

TqmFileSnapShotLink::TqmFileSnapShotLink(TqmBaseFile* aFile, TqmBaseTransaction* aTrans)
    : fsslFile(aFile), fsslFileCounter(++aFile->fiSnapShotCounter), fsslUsedBlocks(aFile->fiUsedBlocks),
      fsslFileChanges(aFile->Changes()), fsslTrans(aTrans)
{
    const size_t id = size_t(aTrans->SnapshotID());
    if (aFile->fiSnapShotLinks.size() <= id) aFile->fiSnapShotLinks.resize(id + 1, nullptr);
    if (aFile->fiSnapShotFlags.size() <= id / 8) aFile->fiSnapShotFlags.resize(id / 8 + 1, 0);
    qmStorageAssert(aFile->fiSnapShotLinks[id] == nullptr,
                    u"The file has a snapshot link for this snapshot already");
    aFile->fiSnapShotLinks[id] = this;
    aFile->fiSnapShotFlags[id / 8] |= uint8_t(1u << (id % 8));
    qmListAppend<&TqmFileSnapShotLink::fsslFilePrev, &TqmFileSnapShotLink::fsslFileNext>(
        aFile->fiSnapShotLinkHead, aFile->fiSnapShotLinkTail, this);
    qmListAppend<&TqmFileSnapShotLink::fsslTransPrev, &TqmFileSnapShotLink::fsslTransNext>(
        aTrans->btFileSnapShotLinksHead, aTrans->btFileSnapShotLinksTail, this);
}

TqmFileSnapShotLink::~TqmFileSnapShotLink()
{
    TqmBaseFile* file = fsslFile;
    const size_t id = size_t(fsslTrans->SnapshotID());
    file->fiSnapShotCounter++;
    file->fiSnapShotLinks[id] = nullptr;
    file->fiSnapShotFlags[id / 8] &= uint8_t(~(1u << (id % 8)));
    while (!file->fiSnapShotFlags.empty() && file->fiSnapShotFlags.back() == 0)
        file->fiSnapShotFlags.pop_back();
    qmListUnlink<&TqmFileSnapShotLink::fsslFilePrev, &TqmFileSnapShotLink::fsslFileNext>(
        file->fiSnapShotLinkHead, file->fiSnapShotLinkTail, this);
    qmListUnlink<&TqmFileSnapShotLink::fsslTransPrev, &TqmFileSnapShotLink::fsslTransNext>(
        fsslTrans->btFileSnapShotLinksHead, fsslTrans->btFileSnapShotLinksTail, this);
}

// ---------------------------------------------------------------------------------------------------
// Scratch blocks

TqmScratchBlock::TqmScratchBlock(TqmBufferManager* aBufferManager, TqmBlockSizeAll aSize)
    : TqmBlockObject(aBufferManager), sbID(++aBufferManager->bmScratchSerial)
{
    SetCacheBlock(qmNew<TqmCacheBlock>(aBufferManager, aSize));
    boCacheBlock->SetWriteProtected(true);
}

TqmScratchBlock::~TqmScratchBlock()
{
    assert(sbRefCount == 0);
}

TqmEvictResult TqmScratchBlock::CheckedEvict(bool aForce)
{
    if (sbRefCount > 0) return erNone;
    return Evict(aForce) ? erThis : erNone;
}

void* TqmScratchBlock::Lock()
{
    boCacheBlock->SetWriteProtected(false);
    PqmBlock p = boCacheBlock->Block();
    UpdateBlockList(true);
    sbRefCount++;
    return p;
}

void TqmScratchBlock::Unlock(void* aPointer)
{
    qmStorageAssert(sbRefCount > 0, u"Scratch block is not locked");
    qmStorageAssert(boCacheBlock->MappedBlock() && aPointer == boCacheBlock->MappedBlock(),
                    u"Scratch block unlocked with a pointer it did not hand out");
    if (--sbRefCount == 0) boCacheBlock->SetWriteProtected(true);
}

// ---------------------------------------------------------------------------------------------------
// The buffer manager

TqmBufferManager::TqmBufferManager(const std::u16string& aTempDir)
    : bmTempDir(aTempDir), bmPoolsActive(qmPhysicalMemoryActive())
{
    bmTempStore = qmNew<TqmNullTempStorage>();
    SetMaxRAM(10);
    bmCacheIsCold = true;
}

TqmBufferManager::~TqmBufferManager()
{
    assert(bmInUseListHead == nullptr);
    FreeFolderJournals();
    for (TqmScratchBlock* sb : bmScratchBlocks)
        qmFree(sb);
    bmScratchBlocks.clear();
    qmFree(std::exchange(bmTempStore, nullptr));
    qmFree(std::exchange(bmReplicationLog, nullptr));
    for (TqmBlockLoad* load : bmFreeLoads)
        delete load;
    qmFree(std::exchange(bmSpareImage, nullptr));
}

void TqmBufferManager::KeepSpareImage(TqmCacheBlock* aImage)
{
    // Only a mapped image can serve a read at once; the spare stays outside the budget, so only one.
    if (aImage && !bmSpareImage && aImage->State() == cbsMapped && !qmMemoryUnderPressure())
    {
        aImage->SetWriteProtected(false);
        bmSpareImage = aImage;
        return;
    }
    qmFree(aImage);
}

TqmCacheBlock* TqmBufferManager::TakeSpareImage(TqmBlockSizeAll aSize)
{
    if (bmSpareImage && bmSpareImage->Size() == aSize) return std::exchange(bmSpareImage, nullptr);
    return qmNew<TqmCacheBlock>(this, aSize);
}

void TqmBufferManager::RefuseUnlock()
{
    throw EqmBufferManagerException(u"The buffer manager was unlocked by a thread that does not hold it");
}

int32_t TqmBufferManager::UnlockAll()
{
    const int32_t depth = std::exchange(bmLockDepth, 0);
    if (depth > 0)
    {
        bmOwner.store(std::thread::id(), std::memory_order_release);
        bmMutex.unlock();
    }
    return depth;
}

void TqmBufferManager::Relock(int32_t aDepth)
{
    if (aDepth <= 0) return;
    bmMutex.lock();
    bmOwner.store(std::this_thread::get_id(), std::memory_order_release);
    bmLockDepth = aDepth;
}

TqmBlockLoad* TqmBufferManager::AcquireLoad()
{
    TqmBlockLoad* load;
    if (!bmFreeLoads.empty())
    {
        load = bmFreeLoads.back();
        bmFreeLoads.pop_back();
    }
    else
        load = new TqmBlockLoad;
    load->ldRefs = 1;
    return load;
}

void TqmBufferManager::ReleaseLoad(TqmBlockLoad* aLoad)
{
    if (--aLoad->ldRefs > 0) return;
    if (aLoad->ldSignalled) aLoad->ldEvent.ResetEvent();
    aLoad->ldSignalled = false;
    aLoad->ldError = nullptr;
    try
    {
        bmFreeLoads.push_back(aLoad);
    }
    catch (...)
    {
        delete aLoad;
    }
}

void TqmBufferManager::CountBlockRead(int64_t aCount)
{
    bmBlocksRead.fetch_add(aCount, std::memory_order_relaxed);
    qmCountSessionStat(bmsBlocksRead, aCount);
}

void TqmBufferManager::CountBlockWritten()
{
    bmBlocksWritten.fetch_add(1, std::memory_order_relaxed);
    qmCountSessionStat(bmsBlocksWritten, 1);
}

// ---- the block map of a file

TqmBlockSlot* TqmBufferManager::FindSlot(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber)
{
    TqmBlockContainer* c = aFile->fiBlocks[aBlockNumber >> 24];
    if (!c) return nullptr;
    c = static_cast<TqmBlockContainer*>(c->bcItems[(aBlockNumber >> 16) & 0xFF].Item);
    if (!c) return nullptr;
    c = static_cast<TqmBlockContainer*>(c->bcItems[(aBlockNumber >> 8) & 0xFF].Item);
    if (!c) return nullptr;
    return &c->bcItems[aBlockNumber & 0xFF];
}

TqmReadOnlyBlock* TqmBufferManager::FindBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber)
{
    if (aBlockNumber == 0) return aFile->fiBlockZero;
    TqmBlockSlot* slot = FindSlot(aFile, aBlockNumber);
    return slot ? static_cast<TqmReadOnlyBlock*>(slot->Item) : nullptr;
}

void TqmBufferManager::MapInsert(TqmReadOnlyBlock* aBlock)
{
    TqmBaseFile* file = aBlock->robFile;
    TqmBlockNumber n = aBlock->robBlockNum;
    if (n == 0)
    {
        qmStorageAssert(file->fiBlockZero == nullptr, u"Block 0 is cached twice");
        file->fiBlockZero = aBlock;
        return;
    }
    auto newContainer = [file]()
    {
        auto* c = static_cast<TqmBlockContainer*>(ContainerPool().Alloc());
        std::memset(c, 0, sizeof(TqmBlockContainer));
        qmListAppend<&TqmBlockContainer::bcPrev, &TqmBlockContainer::bcNext>(file->fiBlockContainerList,
                                                                             file->fiBlockContainerTail, c);
        return c;
    };
    void** slot = reinterpret_cast<void**>(&file->fiBlocks[n >> 24]);
    TqmBlockContainer* parent = nullptr;
    for (int shift = 16; shift >= 0; shift -= 8)
    {
        if (!*slot)
        {
            *slot = newContainer();
            if (parent) parent->bcCount++;
        }
        parent = static_cast<TqmBlockContainer*>(*slot);
        slot = &parent->bcItems[(n >> shift) & 0xFF].Item;
    }
    qmStorageAssert(*slot == nullptr, u"Block map slot is taken");
    *slot = aBlock;
    parent->bcItems[n & 0xFF].Hint = nullptr;
    parent->bcCount++;
}

void TqmBufferManager::MapRemove(TqmReadOnlyBlock* aBlock)
{
    TqmBaseFile* file = aBlock->robFile;
    TqmBlockNumber n = aBlock->robBlockNum;
    if (n == 0)
    {
        if (file->fiBlockZero == aBlock) file->fiBlockZero = nullptr;
        return;
    }
    void** slots[4];
    TqmBlockContainer* nodes[3];
    slots[0] = reinterpret_cast<void**>(&file->fiBlocks[n >> 24]);
    for (int i = 0; i < 3; ++i)
    {
        nodes[i] = static_cast<TqmBlockContainer*>(*slots[i]);
        if (!nodes[i]) return;
        slots[i + 1] = &nodes[i]->bcItems[(n >> (16 - 8 * i)) & 0xFF].Item;
    }
    if (*slots[3] != aBlock) return;
    *slots[3] = nullptr;
    nodes[2]->bcItems[n & 0xFF].Hint = nullptr;
    // Empty containers go back to the pool at once, bottom up.
    for (int i = 2; i >= 0; --i)
    {
        if (--nodes[i]->bcCount > 0) break;
        TqmBlockContainer* c = nodes[i];
        qmListUnlink<&TqmBlockContainer::bcPrev, &TqmBlockContainer::bcNext>(file->fiBlockContainerList,
                                                                             file->fiBlockContainerTail, c);
        *slots[i] = nullptr;
        ContainerPool().DisposeDirect(c);
    }
}

TqmReadOnlyBlock* TqmBufferManager::CreateReadOnlyBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber,
                                                        bool aNew)
{
    Trim(false, false);
    auto* block = qmNew<TqmReadOnlyBlock>(this, aFile, aBlockNumber, aNew);
    try
    {
        MapInsert(block);
    }
    catch (...)
    {
        qmFree(block);
        throw;
    }
    qmListAppend<&TqmReadOnlyBlock::robInUsePrev, &TqmReadOnlyBlock::robInUseNext>(bmInUseListHead,
                                                                                   bmInUseListTail, block);
    bmInUseCount++;
    qmListAppend<&TqmReadOnlyBlock::robFilePrev, &TqmReadOnlyBlock::robFileNext>(
        aFile->fiBlockListHead, aFile->fiBlockListTail, block);
    return block;
}

TqmReadOnlyBlock* TqmBufferManager::FindOrCreate(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, bool aNew)
{
    TqmReadOnlyBlock* block = FindBlock(aFile, aBlockNumber);
    return block ? block : CreateReadOnlyBlock(aFile, aBlockNumber, aNew);
}

void TqmBufferManager::DestroyReadOnlyBlock(TqmReadOnlyBlock* aBlock)
{
    NoteImageMove();
    MapRemove(aBlock);
    TqmBaseFile* file = aBlock->robFile;
    qmListUnlink<&TqmReadOnlyBlock::robFilePrev, &TqmReadOnlyBlock::robFileNext>(
        file->fiBlockListHead, file->fiBlockListTail, aBlock);
    qmListUnlink<&TqmReadOnlyBlock::robInUsePrev, &TqmReadOnlyBlock::robInUseNext>(bmInUseListHead,
                                                                                   bmInUseListTail, aBlock);
    bmInUseCount--;
    qmFree(aBlock);
}

void TqmBufferManager::TrimOnPressure()
{
    if (MemoryWantsRelease()) Trim(false, false);
}

// ---- block operations

PqmBlock TqmBufferManager::GetBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                    TqmBlockNumber aBlockNumber, bool aMarkDirty,
                                    TqmReleaseMethod& aReleaseMethod)
{
    TqmBufferManagerLock lock(this);
    return GetBlockLocked(aFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod);
}

PqmBlock TqmBufferManager::GetBlockInFile(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                          TqmBlockNumber aBlockNumber, bool aMarkDirty,
                                          TqmReleaseMethod& aReleaseMethod, uint32_t aTouch)
{
    TqmBufferManagerLock lock(this);
    if (aBlockNumber == 0 || aBlockNumber >= UsedBlocksSeenBy(aFile, aTrans)) return nullptr;
    return GetBlockLocked(aFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod, aTouch);
}

bool TqmBufferManager::BlockContentIs(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                      TqmBlockNumber aBlockNumber,
                                      bool (*aCheck)(const uint8_t* aBlock, uint32_t aUsable))
{
    TqmBufferManagerLock lock(this);
    // Every block of an in-memory file that has content is in the cache.
    if (aFile->IsTemporary() && !FindBlock(aFile, aBlockNumber)) return true;
    TqmReleaseMethod release;
    PqmBlock block = GetBlockLocked(aFile, aTrans, aBlockNumber, false, release);
    const bool empty = block == qmZeroBlock();
    const bool result = empty || aCheck(block, aFile->fiBlockSizeBytes);
    release.Release(block);
    return result;
}

PqmBlock TqmBufferManager::PrivateImage(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber)
{
    qmStorageAssert(HeldByCurrentThread(), u"A private image is taken without the buffer manager's lock");
    if (!aFile->IsScratch() || aFile->fiTrans || aBlockNumber == 0 || aBlockNumber >= aFile->fiUsedBlocks)
        return nullptr;
    TqmReadOnlyBlock* block = FindBlock(aFile, aBlockNumber);
    // A temporary file's cached image is its only copy: written in place, it is what an eviction stores.
    if (!block || block->robTrans || block->robNew || !block->CacheBlock() || block->Loading() ||
        block->RefCount() > 0 || block->NewestSnapShot())
        return nullptr;
    aFile->NoteChange();
    if (!block->robRetiredImages.empty()) block->FreeRetiredImages();
    return block->CommittedImage();
}

uint32_t TqmBufferManager::UsedBlocksSeenBy(TqmBaseFile* aFile, TqmBaseTransaction* aTrans)
{
    if (aTrans && aFile->fiTrans == aTrans) return aFile->fiTransUsedBlocks;
    if (aTrans && aTrans->IsSnapshot())
        if (TqmFileSnapShotLink* link = aTrans->FileLink(aFile)) return link->UsedBlocks();
    return aFile->fiUsedBlocks;
}

bool TqmBufferManager::SeesCommittedImages(TqmBaseFile* aFile, TqmBaseTransaction* aTrans)
{
    if (!aTrans) return true;
    if (aFile->fiTrans == aTrans) return false;
    if (!aTrans->IsSnapshot()) return true;
    // A commit, a rollback or a write in progress moves the stamp: a snapshot's view may differ from then
    // on, and it stops sharing.
    TqmFileSnapShotLink* link = aTrans->FileLink(aFile);
    if (!link) link = qmNew<TqmFileSnapShotLink>(aFile, aTrans);
    return link->FileChanges() == aFile->Changes();
}

PqmBlock TqmBufferManager::GetBlockLocked(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                          TqmBlockNumber aBlockNumber, bool aMarkDirty,
                                          TqmReleaseMethod& aReleaseMethod, uint32_t aTouch)
{
    if (aMarkDirty)
        if (PqmBlock again = DirtyAgain(aFile, aTrans, aBlockNumber, aReleaseMethod)) return again;
    if (aMarkDirty)
    {
        // The caller writes the image it gets: a memo of it is stale from here on.
        aFile->NoteChange();
        TrimOnPressure();
    }
    // An in-memory file has nothing beyond its cache: a block the cache does not hold (one a rollback
    // took back, say) has no content, and reads as the zero block.
    TqmBlockSlot* slot = aBlockNumber != 0 ? FindSlot(aFile, aBlockNumber) : nullptr;
    TqmReadOnlyBlock* block = slot ? static_cast<TqmReadOnlyBlock*>(slot->Item) : nullptr;
    const uint8_t* hint = block ? slot->Hint : nullptr;
    if (hint)
    {
        __builtin_prefetch(hint);
        if (aTouch != 0) __builtin_prefetch(hint + aTouch);
    }
    if (!block) block = FindOrCreate(aFile, aBlockNumber, aFile->IsTemporary());
    if (aMarkDirty)
    {
        try
        {
            block->MakeDirty(aTrans);
        }
        catch (...)
        {
            if (FindBlock(aFile, aBlockNumber) == block && block->Removable() && !block->CacheBlock())
                DestroyReadOnlyBlock(block);
            throw;
        }
    }
    PqmBlock result = block->Block(aTrans, aMarkDirty, aReleaseMethod);
    // Looked up again: a load releases the lock, and the map may change meanwhile.
    if (result != hint && aBlockNumber != 0)
        if (TqmBlockSlot* again = FindSlot(aFile, aBlockNumber); again && again->Item == block)
            again->Hint = result;
    Trim(false, false);
    return result;
}

PqmBlock TqmBufferManager::DirtyAgain(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                      TqmBlockNumber aBlockNumber, TqmReleaseMethod& aReleaseMethod)
{
    // Already changed at the transaction's current level: making it dirty would add nothing, and the
    // cache grows by nothing, so no trim is due (an insert fetches its leaf and the index header so
    // on every key).
    TqmReadOnlyBlock* block = FindBlock(aFile, aBlockNumber);
    if (!block || !block->DirtiedForTrans(aTrans)) return nullptr;
    aFile->NoteChange();
    return block->Block(aTrans, true, aReleaseMethod);
}

PqmBlock TqmBufferManager::AddBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                    TqmBlockNumber aBlockNumber, TqmReleaseMethod& aReleaseMethod)
{
    TqmBufferManagerLock lock(this);
    TrimOnPressure();
    aFile->NoteChange();
    TqmReadOnlyBlock* block = FindBlock(aFile, aBlockNumber);
    bool created = !block;
    // A block inside the file's committed blocks (a freed one handed out again) has content there,
    // read when its before-image is needed.
    if (created)
        block = CreateReadOnlyBlock(aFile, aBlockNumber,
                                    aFile->IsTemporary() || aBlockNumber == 0 ||
                                        aBlockNumber >= aFile->fiUsedBlocks);
    if (aTrans)
    {
        try
        {
            block->MakeDirty(aTrans, true);
        }
        catch (...)
        {
            if (created && block->Removable()) DestroyReadOnlyBlock(block);
            throw;
        }
    }
    // A new block's body reads as zeros: a discarded version is zeroed when it is first made
    // modifiable; any other version this transaction already held is cleared here. Block 0 is the
    // file's header, laid out by its factory.
    const bool stale = aTrans && aBlockNumber != 0 && !block->robBlockListTail->Discarded() &&
                       aFile->fiBlockSizeBytes > qmBlockHeaderSize;
    PqmBlock image = block->Block(aTrans, aTrans != nullptr, aReleaseMethod);
    if (stale) std::memset(image + qmBlockHeaderSize, 0, aFile->fiBlockSizeBytes - qmBlockHeaderSize);
    return image;
}

void TqmBufferManager::DirtyBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans,
                                  PqmBlock& aModifiableBlock)
{
    TqmBufferManagerLock lock(this);
    TrimOnPressure();
    TqmReadOnlyBlock* block = FindBlock(aFile, aBlockNumber);
    if (!block) return;
    block->MakeDirty(aTrans);
    // Valid while the transaction holds the version and nothing evicts it: use it at once.
    aModifiableBlock = block->robBlockListTail->GetBlock(true);
}

void TqmBufferManager::DiscardBlock(TqmBaseFile* aFile, TqmBlockNumber aBlockNumber,
                                    TqmBaseTransaction* aTrans)
{
    TqmBufferManagerLock lock(this);
    TqmReadOnlyBlock* block = FindBlock(aFile, aBlockNumber);
    if (!block) return;
    block->MakeDirty(aTrans);
    block->robBlockListTail->SetDiscarded();
}

uint32_t TqmBufferManager::AddFile(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                   const TqmUnicodeStrings& aPasswords, bool aMarkHeaderDirty,
                                   TqmReleaseMethod& aReleaseMethod, PqmBlock& aBlock, bool& aIsReadOnly)
{
    TqmBufferManagerLock lock(this);
    aIsReadOnly = false;
    aBlock = nullptr;
    CheckRecovered(aFile);
    NoteAttached(aFile);
    if (aFile->fiBlockZero)
    {
        if (uint32_t result = qmAuthenticateEncryptedFile(*aFile, aPasswords, aIsReadOnly)) return result;
    }
    else
    {
        if (aFile->IsTemporary())
            CreateReadOnlyBlock(aFile, 0, true);
        else
        {
            uint32_t result = aFile->ReadHeader(aPasswords, aIsReadOnly);
            if (result != 0) return result;
            TqmReadOnlyBlock* zero = CreateReadOnlyBlock(aFile, 0, false);
            try
            {
                zero->CommittedImage();
            }
            catch (...)
            {
                if (aFile->fiBlockZero == zero && zero->Removable()) DestroyReadOnlyBlock(zero);
                throw;
            }
        }
    }
    TqmReadOnlyBlock* zero = aFile->fiBlockZero;
    if (aMarkHeaderDirty) zero->MakeDirty(aTrans);
    aBlock = zero->Block(aTrans, aMarkHeaderDirty, aReleaseMethod);
    TqmLSN lsn = qmBlockLSN(aBlock);
    if (lsn > bmCurrentLSN) bmCurrentLSN = lsn;
    return 0;
}

void TqmBufferManager::NoteAttached(TqmBaseFile* aFile)
{
    TqmBufferManagerLock lock(this);
    aFile->NoteChange();
    if (std::find(bmAttachedFiles.begin(), bmAttachedFiles.end(), aFile) == bmAttachedFiles.end())
        bmAttachedFiles.push_back(aFile);
}

void TqmBufferManager::RemoveFile(TqmBaseFile* aFile)
{
    TqmBufferManagerLock lock(this);
    aFile->NoteChange();
    NoteImageMove();
    aFile->DropWriteQueue();
    // Snapshot transactions forget the file: its block links and the block snapshots go.
    for (TqmReadOnlyBlock* block = aFile->fiBlockListHead; block; block = block->robFileNext)
        while (block->robSnapShotLinkHead)
        {
            TqmBlockSnapShotLink* link = block->robSnapShotLinkHead;
            // The link must not destroy the block: the loop below does.
            block->robRefCount.fetch_add(1);
            qmFree(link);
            block->robRefCount.fetch_sub(1);
        }
    while (aFile->fiSnapShotLinkHead)
        qmFree(aFile->fiSnapShotLinkHead);
    while (TqmReadOnlyBlock* block = aFile->fiBlockListHead)
    {
        if (TqmBaseTransaction* trans = block->robTrans)
        {
            while (TqmModifiedBlock* version = block->robBlockListTail)
            {
                block->robBlockListTail = version->mbPrev;
                qmFree(version);
            }
            trans->RemoveDirtyBlock(block);
            block->robTrans = nullptr;
        }
        assert(block->robRefCount.load() == 0 && !block->robLoading);
        block->SetUnwritten(false);
        // The map goes as a whole below.
        qmListUnlink<&TqmReadOnlyBlock::robFilePrev, &TqmReadOnlyBlock::robFileNext>(
            aFile->fiBlockListHead, aFile->fiBlockListTail, block);
        qmListUnlink<&TqmReadOnlyBlock::robInUsePrev, &TqmReadOnlyBlock::robInUseNext>(
            bmInUseListHead, bmInUseListTail, block);
        bmInUseCount--;
        qmFree(block);
    }
    aFile->fiBlockZero = nullptr;
    while (TqmBlockContainer* c = aFile->fiBlockContainerList)
    {
        qmListUnlink<&TqmBlockContainer::bcPrev, &TqmBlockContainer::bcNext>(aFile->fiBlockContainerList,
                                                                             aFile->fiBlockContainerTail, c);
        ContainerPool().DisposeDirect(c);
    }
    std::fill(std::begin(aFile->fiBlocks), std::end(aFile->fiBlocks), nullptr);
    if (aFile->fiTrans) FileLeavesTransaction(aFile);
    auto attached = std::find(bmAttachedFiles.begin(), bmAttachedFiles.end(), aFile);
    if (attached != bmAttachedFiles.end())
    {
        bmAttachedFiles.erase(attached);
        // A detached file may be replaced, renamed or deleted (a pack, a restructure) while the folder's
        // journal of its last commit is still there: recovery would find the file no longer holding that
        // commit and undo the journal into whatever holds the name then, and with it the other tables
        // of the commit. The commit was fully written, so its journal goes now.
        if (!aFile->IsTemporary()) CloseFolderJournal(aFile->Folder());
    }
}

// ---- block memos

void TqmBufferManager::StampMemo(TqmBlockMemo& aMemo, TqmBaseFile* aFile, TqmBaseTransaction* aTrans) const
{
    // Read before the fetch: a change the fetch already sees but these stamps do not only makes the memo
    // stale too early, never valid too long.
    aMemo.File = aFile;
    aMemo.Trans = aTrans;
    aMemo.TransLSN = aTrans ? aTrans->LSN() : 0;
    aMemo.FileChanges = aFile->Changes();
    aMemo.ImageMoves = bmImageMoves.load(std::memory_order_acquire);
    aMemo.Image = nullptr;
    aMemo.SoleRecord = 0;
}

void TqmBufferManager::RefuseUnlockedMemoRead()
{
    qmStorageAssertFailed(u"A block memo is read without the buffer manager's lock");
}

PqmBlock TqmBufferManager::RepinModifiable(const TqmBlockMemo& aMemo, const TqmReleaseMethod& aKept,
                                           TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                           TqmBlockNumber aNumber, TqmReleaseMethod& aReleaseMethod)
{
    qmStorageAssert(HeldByCurrentThread(), u"A block memo is read without the buffer manager's lock");
    if (!aTrans || !aMemo.Image || aMemo.File != aFile || aMemo.Number != aNumber || aMemo.Trans != aTrans ||
        aMemo.TransLSN != aTrans->LSN() || aKept.Proc() != &TqmReadOnlyBlock::ReleaseProc)
        return nullptr;
    // The file's other changes do not matter: the version is the transaction's own, and its image is
    // replaced, freed or moved only with a count of the moves (so is its block object destroyed, and
    // the file removed). A nested level started since writes to a version of its own.
    if (bmImageMoves.load(std::memory_order_acquire) != aMemo.ImageMoves) return nullptr;
    const uint8_t* image = aMemo.Image;
    auto* block = static_cast<TqmReadOnlyBlock*>(aKept.Object());
    if (block->robFile != aFile || block->robBlockNum != aNumber || !block->DirtiedForTrans(aTrans))
        return nullptr;
    TqmModifiedBlock* version = block->robBlockListTail;
    const TqmCacheBlock* cb = version->CacheBlock();
    if (version->Discarded() || !cb || cb->MappedBlock() != image || cb->WriteProtected()) return nullptr;
    aFile->NoteChange();
    block->AddReference();
    aReleaseMethod = aKept;
    return const_cast<PqmBlock>(image);
}

PqmBlock TqmBufferManager::RepinRead(const TqmBlockMemo& aMemo, const TqmReleaseMethod& aKept,
                                     TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                                     TqmReleaseMethod& aReleaseMethod)
{
    const uint8_t* image = RememberedImage(aMemo, aFile, aTrans, aNumber);
    if (!image || aKept.Proc() != &TqmReadOnlyBlock::ReleaseProc) return nullptr;
    // No image moved since the fetch: the block object, whose end counts as a move, is alive and its
    // image for aTrans is still the memo's.
    auto* block = static_cast<TqmReadOnlyBlock*>(aKept.Object());
    block->AddReference();
    aReleaseMethod = aKept;
    return const_cast<PqmBlock>(image);
}

// ---- LSNs, budget, store

TqmLSN TqmBufferManager::NextLSN()
{
    TqmBufferManagerLock lock(this);
    return ++bmCurrentLSN;
}

void TqmBufferManager::SetNextLSN(TqmLSN aLSN)
{
    TqmBufferManagerLock lock(this);
    if (aLSN > bmCurrentLSN) bmCurrentLSN = aLSN;
}

TqmLSN TqmBufferManager::CurrentLSN()
{
    TqmBufferManagerLock lock(this);
    return bmCurrentLSN;
}

void TqmBufferManager::SetMaxRAM(int32_t aMegaBytes)
{
    TqmBufferManagerLock lock(this);
    const bool pools = bmPoolsActive;
    int64_t maxRAM = std::max<int64_t>(aMegaBytes, 0);
    if (!pools) maxRAM = std::min<int64_t>(maxRAM, 1536);
    TqmMemoryStatusEx status;
    if (!qmGlobalMemoryStatusEx(status))
    {
        // Without a status the budget is taken as given, within the address-space limit.
        status.ullTotalPhys = uint64_t(maxRAM + 512) << 20;
        status.ullTotalVirtual = uint64_t(1) << 32;
    }
    const int64_t totalPhysMB = int64_t(status.ullTotalPhys >> 20);
    if (pools)
    {
        maxRAM = std::min<int64_t>(maxRAM, (totalPhysMB - 512) * 9 / 10);
        if (maxRAM < 1) throw Exception(u"Not enough memory for AWE support.");
    }
    else
        maxRAM = std::min<int64_t>(maxRAM, totalPhysMB * 8 / 10);
    int64_t limit = std::clamp<int64_t>(int64_t(status.ullTotalVirtual >> 20) - 1024, 16, 1536);
    int64_t mapped = pools ? std::min(maxRAM, limit / 6) : std::min(maxRAM, limit);
    int64_t allocated = pools ? maxRAM - mapped : 0;
    bmMaxRAM = int32_t(maxRAM);
    bmMaxPages[cbsMapped][0] = bmMaxPages[cbsMapped][1] = mapped << 7;
    bmMaxPages[cbsAllocated][0] = bmMaxPages[cbsAllocated][1] = allocated << 7;
    bmMayBeOverBudget = true;
    bmUseAllocated = allocated > 0;
    bmCacheIsColdCheckState = bmUseAllocated ? cbsAllocated : cbsMapped;
}

int32_t TqmBufferManager::TempStoreSize()
{
    TqmBufferManagerLock lock(this);
    return int32_t(bmTempStore->Size() / 1048576);
}

void TqmBufferManager::SetTempStoreSize(int32_t aMegaBytes)
{
    TqmBufferManagerLock lock(this);
    // Images stored in the current store would be lost with it.
    if (bmTempStore && bmTempStore->InUse() > 0)
        throw EqmBufferManagerException(u"The temporary store cannot be replaced while it holds blocks");
    qmFree(std::exchange(bmTempStore, nullptr));
    const TqmTempStorageClassInfo* cls = qmTempStorageClass.load();
    if (aMegaBytes > 0 && cls)
    {
        try
        {
            bmTempStore = cls->Create(bmTempDir);
        }
        catch (...)
        {
            bmTempStore = qmNew<TqmNullTempStorage>();
            throw;
        }
    }
    else
        bmTempStore = qmNew<TqmNullTempStorage>();
}

// ---- scratch blocks

TqmScratchBlock* TqmBufferManager::LookupScratchBlock(const TqmScratchBlockHandle& aHandle)
{
    auto it = std::find(bmScratchBlocks.begin(), bmScratchBlocks.end(), aHandle.sbhScratchBlock);
    qmStorageAssert(it != bmScratchBlocks.end() && (*it)->sbID == aHandle.sbhID,
                    u"Invalid scratch block handle");
    return *it;
}

TqmScratchBlockHandle TqmBufferManager::CreateScratchBlock(TqmBlockSizeAll aSize)
{
    TqmBufferManagerLock lock(this);
    Trim(false, false);
    bmScratchBlocks.reserve(bmScratchBlocks.size() + 1);
    auto* block = qmNew<TqmScratchBlock>(this, aSize);
    bmScratchBlocks.push_back(block);
    return block->Handle();
}

void* TqmBufferManager::LockScratchBlock(const TqmScratchBlockHandle& aHandle)
{
    TqmBufferManagerLock lock(this);
    TrimOnPressure();
    return LookupScratchBlock(aHandle)->Lock();
}

void TqmBufferManager::UnlockScratchBlock(const TqmScratchBlockHandle& aHandle, void* aPointer)
{
    TqmBufferManagerLock lock(this);
    LookupScratchBlock(aHandle)->Unlock(aPointer);
    TrimOnPressure();
}

void TqmBufferManager::FreeScratchBlock(const TqmScratchBlockHandle& aHandle)
{
    TqmBufferManagerLock lock(this);
    TqmScratchBlock* block = LookupScratchBlock(aHandle);
    qmStorageAssert(block->sbRefCount == 0, u"Scratch block is still locked");
    bmScratchBlocks.erase(std::find(bmScratchBlocks.begin(), bmScratchBlocks.end(), block));
    qmFree(block);
    TrimOnPressure();
}

// ---- eviction

int64_t TqmBufferManager::ResidentUnits(TqmCacheBlockState aState) const
{
    return bmBlockListCount[aState][0][cResident] + bmBlockListCount[aState][1][cResident];
}

int64_t TqmBufferManager::GhostUnits(TqmCacheBlockState aState) const
{
    return bmBlockListCount[aState][0][cGhost] + bmBlockListCount[aState][1][cGhost];
}

bool TqmBufferManager::Excess(TqmCacheBlockState aState)
{
    if (ResidentUnits(aState) > bmMaxPages[aState][0] + bmMaxPages[aState][1]) return true;
    if (!PressureFor(aState)) return false;
    if (++bmPressureAnswers % 64 == 0) qmRequestMemoryCleanup();
    return true;
}

bool TqmBufferManager::ListExcess(TqmCacheBlockState aState, bool aFreq)
{
    if (bmBlockListCount[aState][aFreq][cResident] > bmMaxPages[aState][aFreq]) return true;
    return PressureFor(aState);
}

void TqmBufferManager::bmRemoveExcessUsedBlocks(TqmCacheBlockState aState, bool aForce)
{
    if (!aForce && bmLastCheckFailed[aState] != 0 && GetTickCount64() - bmLastCheckFailed[aState] < 1000)
        return;
    const bool pools = bmPoolsActive;
    if (!Excess(aState))
    {
        if (!bmCacheIsCold && pools && aState == bmCacheIsColdCheckState && !qmMemoryUnderPressure() &&
            !qmMemoryForceReleaseAllocated())
        {
            uint64_t now = GetTickCount64();
            if (now - bmChunkEmergency > 5000 && now - bmPhysicalEmergency > 5000 &&
                ResidentUnits(aState) < bmMaxPages[aState][0] + bmMaxPages[aState][1])
                bmCacheIsCold = true;
        }
        return;
    }
    if (pools && aState == bmCacheIsColdCheckState) bmCacheIsCold = false;
    // Set during the pass: a commit that the pass makes (write-through under pressure) trims again,
    // and that inner trim must not start another pass.
    const uint64_t t = GetTickCount64();
    int evictions = 0;
    // The clock is read again only once a pass runs long: most passes evict one image and stop.
    auto overTime = [&] { return ++evictions >= 16 && GetTickCount64() - t > 150; };
    for (;;)
    {
        bmLastCheckFailed[aState] = t;
        bool evicted = false;
        bool spared = false;
        for (int f = 0; f < 2; ++f)
        {
            TqmBlockObject* object = bmBlockListHead[aState][f][cResident];
            while (object && ListExcess(aState, f))
            {
                TqmBlockObject* next = object->boBlockNext[aState];
                if (object->boReferenced)
                {
                    // Used since it last went to the newest end: it goes there again, unmarked.
                    object->Unlink(aState, f, true);
                    object->Append(aState, f, true);
                    spared = true;
                    object = next;
                    continue;
                }
                TqmEvictResult r = object->CheckedEvict(aForce);
                if (r == erThis)
                {
                    evicted = true;
                    bmLastCheckFailed[aState] = 0;
                    if (!Excess(aState) || (!aForce && overTime())) return;
                }
                else if (r == erMany)
                {
                    evicted = true;
                    bmLastCheckFailed[aState] = 0;
                    if (!aForce) return;
                    break;
                }
                object = next;
            }
        }
        if ((!evicted && !spared) || !Excess(aState)) return;
    }
}

void TqmBufferManager::bmRemoveExcessTrackedBlocks()
{
    for (TqmCacheBlockState s : {cbsMapped, cbsAllocated})
        for (int f = 0; f < 2; ++f)
            while (TqmBlockObject* object = bmBlockListHead[s][f][cGhost])
            {
                if (bmBlockListCount[s][f][cGhost] <= bmMaxPages[s][!f]) break;
                object->StopTracking(s);
                object->boBlockCacheHit[s] = 0;
            }
}

void TqmBufferManager::bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated)
{
    TqmBufferManagerLock lock(this);
    Trim(aForceMapped, aForceAllocated);
}

bool TqmBufferManager::OverBudget() const
{
    for (TqmCacheBlockState s : {cbsMapped, cbsAllocated})
    {
        if (ResidentUnits(s) > bmMaxPages[s][0] + bmMaxPages[s][1]) return true;
        for (int f = 0; f < 2; ++f)
            if (bmBlockListCount[s][f][cGhost] > bmMaxPages[s][!f]) return true;
    }
    return false;
}

bool TqmBufferManager::TrimHasWork()
{
    // The cold-cache flag of the pools is updated only by a pass, so a warm cache with pools always
    // has one.
    if (bmMayBeOverBudget) bmMayBeOverBudget = OverBudget();
    return bmMayBeOverBudget || (!bmCacheIsCold && bmPoolsActive) || MemoryWantsRelease();
}

void TqmBufferManager::Trim(bool aForceMapped, bool aForceAllocated)
{
    // Most calls (every block fetch makes one) find every list within its budget and no pressure:
    // the passes would then only look and change nothing, so they are not run. The cheap tests come
    // first, inline.
    if (aForceMapped || aForceAllocated || bmMayBeOverBudget || (!bmCacheIsCold && bmPoolsActive) ||
        MemoryWantsRelease())
        TrimPass(aForceMapped, aForceAllocated);
}

void TqmBufferManager::TrimPass(bool aForceMapped, bool aForceAllocated)
{
    if (!aForceMapped && !aForceAllocated && !TrimHasWork()) return;
    if (bmSpareImage && qmMemoryUnderPressure()) qmFree(std::exchange(bmSpareImage, nullptr));
    if (aForceMapped && qmMemoryUnderPressure()) bmChunkEmergency = GetTickCount64();
    if (aForceAllocated && qmMemoryForceReleaseAllocated()) bmPhysicalEmergency = GetTickCount64();
    bool forceAlloc = aForceAllocated;
    bool forceMapped = aForceMapped;
    if (aForceAllocated && qmMemoryForceReleaseAllocated())
    {
        bmRemoveExcessUsedBlocks(cbsAllocated, true);
        if (qmMemoryForceReleaseAllocated())
            forceMapped = true;
        else
            forceAlloc = false;
    }
    bmRemoveExcessUsedBlocks(cbsMapped, forceMapped);
    bmRemoveExcessUsedBlocks(cbsAllocated, forceAlloc);
    bmRemoveExcessTrackedBlocks();
}

// ---- available memory and statistics

int64_t TqmBufferManager::AvailableRAM()
{
    int64_t mb, mu, ab = 0, au = 0;
    {
        TqmBufferManagerLock lock(this);
        mb = (bmMaxPages[cbsMapped][0] + bmMaxPages[cbsMapped][1]) * 4096;
        mu = ResidentUnits(cbsMapped) * 4096;
        if (bmPoolsActive)
        {
            ab = (bmMaxPages[cbsAllocated][0] + bmMaxPages[cbsAllocated][1]) * 4096;
            au = ResidentUnits(cbsAllocated) * 4096;
        }
    }
    TqmMemoryStatusEx status;
    if (!qmGlobalMemoryStatusEx(status)) return 0;
    int64_t a = std::max<int64_t>(int64_t(status.ullAvailVirtual) - (mb - mu) - 268435456, 0);
    int64_t p = std::max<int64_t>(int64_t(status.ullAvailPhys) - (ab - au) - (mb - mu) - 33554432, 0);
    return std::min(a, p);
}

void TqmBufferManager::GetStatsCaptions(TStrings& aList)
{
    const bool pools = bmPoolsActive;
    const std::u16string m = pools ? u" Mapped " : u" ";
    aList.Add(u"AWE Edition");
    if (pools)
    {
        aList.Add(u"Block Cache Allocated Available");
        aList.Add(u"Block Cache Allocated Used");
    }
    aList.Add(u"Block Cache" + m + u"Available");
    aList.Add(u"Block Cache" + m + u"Used");
    aList.Add(u"Block Cache Miss");
    if (pools)
    {
        aList.Add(u"Block Cache Hit Allocated");
        aList.Add(u"Block Cache Hit Allocated (Bulk Loaded)");
    }
    aList.Add(u"Block Cache Hit" + m);
    aList.Add(u"Block Cache Eviction" + m);
    if (pools)
    {
        aList.Add(u"Block Cache Eviction Allocated");
        aList.Add(u"Block Cache Eviction Allocated (Bulk Loaded)");
    }
    aList.Add(u"Transactions Commited");
    aList.Add(u"Transactions Commited Nested");
    aList.Add(u"Transactions Rolledback");
    aList.Add(u"Transactions Rolledback Nested");
    aList.Add(u"Transactions Deadlocked");
    aList.Add(u"Transactions Corrupted");
    if (pools)
    {
        aList.Add(u"Bulk Block Loading");
        aList.Add(u"Bulk Block Loads");
    }
    aList.Add(u"Blocks Read");
    aList.Add(u"Blocks Written");
    if (const TqmTempStorageClassInfo* cls = qmTempStorageClass.load())
        cls->GetStatsCaptions(aList);
    else
        TqmNullTempStorage::StatsCaptions(aList);
}

namespace
{

std::u16string AweEdition()
{
    if (qmPhysicalMemoryActive()) return u"Yes, Active";
    if (qmPhysicalMemoryAvailable()) return u"Yes, Inactive";
    return u"No";
}

} // namespace

void TqmBufferManager::GetStatsValues(TStrings& aList)
{
    TqmBufferManagerLock lock(this);
    const bool pools = bmPoolsActive;
    const uint64_t now = GetTickCount64();
    auto count = [](const std::atomic<int64_t>& c)
    { return qmFormatCount(c.load(std::memory_order_relaxed)); };
    aList.Add(AweEdition());
    if (pools)
    {
        aList.Add(qmFormatCount(4 * (bmMaxPages[cbsAllocated][0] + bmMaxPages[cbsAllocated][1])) + u" kbyte");
        std::u16string used = qmFormatCount(4 * ResidentUnits(cbsAllocated)) + u" kbyte";
        if (bmPhysicalEmergency != 0 && now - bmPhysicalEmergency < 5000)
            used += u" <physical memory limit reached>";
        aList.Add(used);
    }
    aList.Add(qmFormatCount(4 * (bmMaxPages[cbsMapped][0] + bmMaxPages[cbsMapped][1])) + u" kbyte");
    std::u16string used = qmFormatCount(4 * ResidentUnits(cbsMapped)) + u" kbyte";
    if (bmChunkEmergency != 0 && now - bmChunkEmergency < 5000) used += u" <address space limit reached>";
    aList.Add(used);
    aList.Add(count(bmBlockCacheHit[cbsStored][0][0]));
    if (pools)
    {
        aList.Add(count(bmBlockCacheHit[cbsAllocated][0][0]));
        aList.Add(count(bmBlockCacheHit[cbsAllocated][0][1]));
    }
    aList.Add(count(bmBlockCacheHit[cbsMapped][0][0]));
    aList.Add(count(bmBlockCacheEvict[cbsMapped][0][0]));
    if (pools)
    {
        aList.Add(count(bmBlockCacheEvict[cbsAllocated][0][0]));
        aList.Add(count(bmBlockCacheEvict[cbsAllocated][0][1]));
    }
    aList.Add(count(bmTransCommitCount));
    aList.Add(count(bmTransNestedCommitCount));
    aList.Add(count(bmTransRollbackCount));
    aList.Add(count(bmTransNestedRollbackCount));
    aList.Add(count(bmTransDeadlockCount));
    aList.Add(count(bmTransCorruptedCount));
    if (pools)
    {
        aList.Add(bmCacheIsCold ? u"Active" : u"Inactive");
        aList.Add(count(bmBulkBlockLoad));
    }
    aList.Add(count(bmBlocksRead));
    aList.Add(count(bmBlocksWritten));
    // The store's rows follow the captions of the registered class: a store of another class (the
    // null store while no size is set) shows that class's empty values, so rows stay aligned.
    const TqmTempStorageClassInfo* cls = qmTempStorageClass.load();
    if (!cls) cls = &TqmNullTempStorage::Class;
    if (bmTempStore->ClassInfo() == cls)
        bmTempStore->GetStatsValues(aList);
    else
        cls->GetStatsValuesStatic(aList);
}

void TqmBufferManager::GetStatsValuesStatic(TStrings& aList)
{
    const bool pools = bmPoolsActive;
    aList.Add(AweEdition());
    int rows = pools ? 21 : 13;
    for (int i = 0; i < rows; ++i)
    {
        // The four memory rows come first and carry a unit.
        bool memory = i < (pools ? 4 : 2);
        bool bulkState = pools && i == 17;
        aList.Add(memory ? u"0 kbyte" : bulkState ? u"Inactive" : u"0");
    }
    if (const TqmTempStorageClassInfo* cls = qmTempStorageClass.load())
        cls->GetStatsValuesStatic(aList);
    else
        TqmNullTempStorage::StatsValuesStatic(aList);
}

} // namespace qm
