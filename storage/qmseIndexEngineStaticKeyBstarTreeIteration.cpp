// The B*-tree's walks within a cursor's range: iteration with key and record callbacks, record numbers
// counted along the leaf chain (whole leaves at a time when no filter is active), and the estimate of
// a range's size from the tree's shape.

#include "storage/qmseIndexEngineStaticKeyBstarTree.h"

#include "dictionary/qmsdFilterEngine.h"

#include <optional>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qm
{

using bstar::Count;
using bstar::First;
using bstar::IsLeaf;

namespace
{

constexpr uint32_t cErrNotSupported = 12289;
// The estimate's fixed-point loop converges in a few rounds; more are a sign of a shape it cannot fit.
constexpr int cEstimateRounds = 100;

// Whether a key the range's key compares as c against answers the action: forward, it lies at or past
// the bound; backward, at or before it.
bool ActionAnswers(TqmSearchKeyAction aAction, int32_t c)
{
    switch (aAction)
    {
    case skaGreaterEqual:
        return c <= 0;
    case skaGreater:
        return c < 0;
    case skaSmallerEqual:
        return c >= 0;
    default:
        return c > 0;
    }
}

// Commit and rollback are refused while a walk reads through the transaction.
struct TransactionLock
{
    explicit TransactionLock(TqmBaseTransaction* aTrans) : Trans(aTrans)
    {
        if (Trans) Trans->Lock();
    }
    ~TransactionLock()
    {
        if (Trans) Trans->Unlock();
    }
    TransactionLock(const TransactionLock&) = delete;
    TransactionLock& operator=(const TransactionLock&) = delete;
    TqmBaseTransaction* Trans;
};

TqmSearchKeyAction StartAction(const TqmRangeInfo& aRange)
{
    return aRange.riExclusive ? skaGreater : skaGreaterEqual;
}

TqmSearchKeyAction EndAction(const TqmRangeInfo& aRange)
{
    return aRange.riExclusive ? skaSmaller : skaSmallerEqual;
}

} // namespace

bool TqmStaticKeyBstarTreeIndexEngine::LocateRangeEnd(TqmBaseIndexHeaderAccess* aAccess,
                                                      const TqmRangeInfo& aRange,
                                                      TqmStaticKeyBstarTreeIndexPath* aPath,
                                                      TqmSearchKeyAction aAction,
                                                      TqmBaseFilterEngine* aKeyFilter)
{
    return Search(aAccess, aRange.riKey, aRange.riFieldCount, aRange.riPartitial, 0, aPath, aAction,
                  aKeyFilter);
}

bool TqmStaticKeyBstarTreeIndexEngine::SearchInLeaf(TqmBaseIndexHeaderAccess* aAccess,
                                                    const TqmBlockMemo& aMemo, const TqmRangeInfo& aRange,
                                                    TqmSearchKeyAction aAction,
                                                    TqmStaticKeyBstarTreeIndexPath* aPath, int32_t aFrom,
                                                    int32_t* aSlot)
{
    const bool forward = aAction == skaGreaterEqual || aAction == skaGreater;
    if (!aMemo.Image || !(forward || aAction == skaSmallerEqual || aAction == skaSmaller)) return false;
    TqmBaseFile* file = bieIndexFile->_File();
    TqmBufferManagerLock lock(file->fiBufMgr);
    const uint8_t* leaf = file->fiBufMgr->RememberedImage(aMemo, file, aAccess->Trans(), aMemo.Number);
    if (!leaf || qmBlockSignature(leaf) != qmSigIndexBlock || qmBlockNumberOf(leaf) != aMemo.Number ||
        !IsLeaf(leaf) || leaf[qmbnIndex] != uint8_t(bieIndexNumber) || Count(leaf) == 0)
        return false;
    const int32_t first = First(leaf), end = first + Count(leaf);
    auto land = [&](int32_t aAnswer)
    {
        if (aSlot) *aSlot = aAnswer;
        if (aPath)
        {
            SetPathOn(aPath, leaf, aMemo.Number, aAnswer, ippOnKey);
            aPath->bpipLeafMemo = aMemo;
        }
        return true;
    };
    // Whether the key at slot s answers the action: forward, it lies at or past the bound; backward, at
    // or before it.
    auto answers = [&](int32_t s)
    {
        const int32_t c =
            CompareKeys(aRange.riKey, leaf + LeafSlot(s), aRange.riFieldCount, aRange.riPartitial);
        return ActionAnswers(aAction, c);
    };
    // A short range ends next to where it starts: the slot aFrom answers, its neighbour on the side of
    // the keys that do not answer decides at once.
    if (aFrom >= first && aFrom < end)
    {
        const int32_t next = forward ? aFrom - 1 : aFrom + 1;
        if (next >= first && next < end && !answers(next)) return land(aFrom);
    }
    // The near edge must not answer (an earlier leaf could hold an answer too), the far edge must.
    if (forward ? answers(first) || !answers(end - 1) : answers(end - 1) || !answers(first)) return false;
    // Forward: the first answering slot; backward: the last (the slot before the first that does not
    // answer). The edges are known, so the search runs between them.
    auto past = [&](int32_t s) { return forward ? answers(s) : !answers(s); };
    int32_t low = first + 1, high = end - 1;
    while (low < high)
    {
        const int32_t mid = (low + high) / 2;
        if (past(mid))
            high = mid;
        else
            low = mid + 1;
    }
    return land(forward ? low : low - 1);
}

bool TqmStaticKeyBstarTreeIndexEngine::HoldsOneKeyEqualTo(const TqmRangeInfo& aRange) const
{
    // A prefix or the leading fields match several keys; a collation changed since the keys were
    // written may equate stored keys its predecessor told apart.
    if ((bieDups && !bieDupsNullOnly) || aRange.riPartitial != 0 ||
        (aRange.riFieldCount != 0 && aRange.riFieldCount < bieMaxFieldCount) ||
        bieKeyEngine->NLSVersionChanged())
        return false;
    // Keys with a null field repeat where only those may (an index that rejects every equal key
    // rejects equal null keys too).
    return !bieDupsNullOnly || !bieKeyEngine->KeyContainsNulls(aRange.riKey);
}

void TqmStaticKeyBstarTreeIndexEngine::NoteLeafEdges(TqmStaticKeyBstarTreeIndexPath* aPath,
                                                     const uint8_t* aLeaf, TqmBlockNumber aPage) const
{
    aPath->bpipEdgesImage = nullptr;
    const int32_t count = Count(aLeaf);
    if (count == 0 || !LooksInPreviousLeaf(aPath)) return;
    const int32_t first = First(aLeaf);
    const TqmKeyOrdinal& ordinal = bieKeyEngine->Ordinal();
    if (ordinal.Known())
    {
        aPath->bpipEdgeOrdinals[0] = ordinal.Of(aLeaf + LeafSlot(first));
        aPath->bpipEdgeOrdinals[1] = ordinal.Of(aLeaf + LeafSlot(first + count - 1));
    }
    else
    {
        const size_t length = size_t(bieKeyEngine->KeyLength());
        aPath->bpipLeafEdges.resize(2 * length);
        std::memcpy(aPath->bpipLeafEdges.data(), aLeaf + LeafSlot(first), length);
        std::memcpy(aPath->bpipLeafEdges.data() + length, aLeaf + LeafSlot(first + count - 1), length);
    }
    aPath->bpipEdgesPage = aPage;
    aPath->bpipEdgesImage = aLeaf;
}

bool TqmStaticKeyBstarTreeIndexEngine::LeafMayAnswer(const TqmStaticKeyBstarTreeIndexPath* aPath,
                                                     const TqmBlockMemo& aMemo, const TqmRangeInfo& aRange,
                                                     TqmSearchKeyAction aAction) const
{
    if (!aMemo.Image || aPath->bpipEdgesImage != aMemo.Image || aPath->bpipEdgesPage != aMemo.Number)
        return true;
    const bool forward = aAction == skaGreaterEqual || aAction == skaGreater;
    if (!forward && aAction != skaSmallerEqual && aAction != skaSmaller) return true;
    const TqmKeyOrdinal& ordinal = bieKeyEngine->Ordinal();
    if (ordinal.Known())
    {
        // Ordinals order the keys where they differ (as CompareKeys); a tie needs the whole keys, which
        // the look into the leaf compares.
        if (aRange.riPartitial != 0) return true;
        const uint64_t x = ordinal.Of(aRange.riKey);
        const uint64_t firstOrdinal = aPath->bpipEdgeOrdinals[0], lastOrdinal = aPath->bpipEdgeOrdinals[1];
        if (x == firstOrdinal || x == lastOrdinal) return true;
        const bool first = ActionAnswers(aAction, x < firstOrdinal ? -1 : 1);
        const bool last = ActionAnswers(aAction, x < lastOrdinal ? -1 : 1);
        return forward ? !first && last : !last && first;
    }
    const size_t length = size_t(bieKeyEngine->KeyLength());
    const uint8_t* firstKey = aPath->bpipLeafEdges.data();
    const uint8_t* lastKey = firstKey + length;
    // As SearchInLeaf's edge test: the near edge must not answer, the far edge must.
    auto answers = [&](const uint8_t* aKey)
    {
        const int32_t c = CompareKeys(aRange.riKey, aKey, aRange.riFieldCount, aRange.riPartitial);
        return ActionAnswers(aAction, c);
    };
    return forward ? !answers(firstKey) && answers(lastKey) : !answers(lastKey) && answers(firstKey);
}

int32_t TqmStaticKeyBstarTreeIndexEngine::WalkRoot(TqmBaseIndexHeaderAccess* aAccess,
                                                   TqmStaticKeyBstarTreeIndexPath* aPath)
{
    TqmBaseFile* file = bieIndexFile->_File();
    TqmBaseTransaction* trans = aAccess->Trans();
    const TqmBlockMemo& memo = aPath->bpipRootMemo;
    // Any change of a block of the file as this transaction sees it (its own writes, a commit, a
    // rollback) moves the file's stamp; the root and the block count can only change with one.
    if (aPath->bpipRootKnown && memo.File == file && memo.Trans == trans &&
        memo.TransLSN == (trans ? trans->LSN() : 0) && memo.FileChanges == file->Changes())
    {
        aAccess->KnowRoot(aPath->bpipRoot, aPath->bpipUsedBlocks);
        return aPath->bpipRoot;
    }
    aPath->bpipRootKnown = false;
    TqmBufferManager* bm = file->fiBufMgr;
    {
        TqmBufferManagerLock lock(bm);
        const TSharedRoot& shared = ieSharedRoot;
        if (shared.File == file && shared.FileChanges == file->Changes() &&
            bm->SeesCommittedImages(file, trans))
        {
            // The path's memo as if this transaction had read them at that stamp.
            bm->StampMemo(aPath->bpipRootMemo, file, trans);
            aPath->bpipRootMemo.FileChanges = shared.FileChanges;
            aPath->bpipRoot = shared.Root;
            aPath->bpipUsedBlocks = shared.UsedBlocks;
            aPath->bpipRootKnown = true;
            aAccess->KnowRoot(shared.Root, shared.UsedBlocks);
            return shared.Root;
        }
    }
    bm->StampMemo(aPath->bpipRootMemo, file, trans);
    const int32_t root = aAccess->IndexRoot();
    // A root outside the file is left to the descent to report.
    if (root >= 0 && !aAccess->ValidBlock(TqmBlockNumber(root))) return root;
    aPath->bpipRoot = root;
    aPath->bpipUsedBlocks = aAccess->UsedBlocksSeen();
    aPath->bpipRootKnown = true;
    TqmBufferManagerLock lock(bm);
    if (bm->SeesCommittedImages(file, trans))
        ieSharedRoot = {file, aPath->bpipRootMemo.FileChanges, root, aPath->bpipUsedBlocks};
    return root;
}

void TqmStaticKeyBstarTreeIndexEngine::TakeSharedDescent(TqmBstarDescentMemo& aMemo,
                                                         TqmBaseTransaction* aTrans, TqmBlockNumber aRoot)
{
    TqmBaseFile* file = bieIndexFile->_File();
    const TSharedDescent& shared = ieSharedDescent;
    if (aMemo.Count > 0 || shared.Count == 0 || shared.File != file ||
        !file->fiBufMgr->SeesCommittedImages(file, aTrans))
        return;
    TqmBlockMemo stamp;
    file->fiBufMgr->StampMemo(stamp, file, aTrans);
    // Stamps equal to the shared ones: no image of the file, nor its place, changed since those nodes
    // were read, and this transaction sees the same images.
    if (stamp.FileChanges != shared.FileChanges || stamp.ImageMoves != shared.ImageMoves) return;
    aMemo.Clear();
    aMemo.Stamp = stamp;
    aMemo.Count = shared.Count;
    // Only the entries taken are ever read: a short descent copies a few, not the whole table.
    for (int32_t i = 0; i < shared.Count; ++i)
    {
        aMemo.Numbers[i] = shared.Numbers[i];
        aMemo.Images[i] = shared.Images[i];
    }
    for (int32_t i = 1; i < aMemo.Count && aMemo.Numbers[0] != aRoot; ++i)
        if (aMemo.Numbers[i] == aRoot)
        {
            std::swap(aMemo.Numbers[0], aMemo.Numbers[i]);
            std::swap(aMemo.Images[0], aMemo.Images[i]);
            break;
        }
}

void TqmStaticKeyBstarTreeIndexEngine::ShareDescent(const TqmBstarDescentMemo& aMemo,
                                                    TqmBaseTransaction* aTrans)
{
    TqmBaseFile* file = bieIndexFile->_File();
    if (aMemo.Count == 0 || aMemo.Stamp.File != file || aMemo.Stamp.Trans != aTrans ||
        !file->fiBufMgr->SeesCommittedImages(file, aTrans))
        return;
    TqmBlockMemo now;
    file->fiBufMgr->StampMemo(now, file, aTrans);
    if (now.TransLSN != aMemo.Stamp.TransLSN || now.FileChanges != aMemo.Stamp.FileChanges ||
        now.ImageMoves != aMemo.Stamp.ImageMoves)
        return;
    TSharedDescent& shared = ieSharedDescent;
    shared.File = file;
    shared.FileChanges = aMemo.Stamp.FileChanges;
    shared.ImageMoves = aMemo.Stamp.ImageMoves;
    shared.Count = aMemo.Count;
    std::copy_n(aMemo.Numbers, TqmBstarDescentMemo::cNodes, shared.Numbers);
    std::copy_n(aMemo.Images, TqmBstarDescentMemo::cNodes, shared.Images);
}

bool TqmStaticKeyBstarTreeIndexEngine::StartWalk(TqmBaseIndexHeaderAccess* aAccess,
                                                 TqmStaticKeyBstarTreeIndexPath* aPath,
                                                 const TqmRangeInfo& aRangeStart,
                                                 const TqmRangeInfo& aRangeEnd,
                                                 TqmBaseFilterEngine* aKeyFilter, bool aForward,
                                                 TWalkStop& aStop, bool* aOnFirst)
{
    if (aOnFirst) *aOnFirst = false;
    aStop = {};
    const TqmRangeInfo& nearEnd = aForward ? aRangeStart : aRangeEnd;
    const TqmRangeInfo& farEnd = aForward ? aRangeEnd : aRangeStart;
    const TqmSearchKeyAction nearAction = aForward ? StartAction(nearEnd) : EndAction(nearEnd);
    const TqmSearchKeyAction farAction = aForward ? EndAction(farEnd) : StartAction(farEnd);
    // The leaf the path's previous walk ended in: the next range of a run of probes often lies in it.
    const TqmBlockMemo previous = aPath->bpipLeafMemo;
    if (nearEnd.riValid)
    {
        // The leaf's edge keys, copied by the descent that reached it, often rule the look out (random
        // probes) without fetching the leaf.
        if (aKeyFilter || !LooksInPreviousLeaf(aPath) ||
            !LeafMayAnswer(aPath, previous, nearEnd, nearAction) ||
            !SearchInLeaf(aAccess, previous, nearEnd, nearAction, aPath))
        {
            if (!aKeyFilter) aPath->bpipLeafMisses = (aPath->bpipLeafMisses + 1) % cLeafMissCycle;
            const bool found = LocateRangeEnd(aAccess, nearEnd, aPath, nearAction, aKeyFilter);
            if (!found || (aForward ? aPath->IsEof() : aPath->IsBof())) return false;
        }
        else
            aPath->bpipLeafMisses = 0;
        if (farEnd.riValid)
        {
            const int32_t c = CompareKeys(farEnd.riKey, aPath->Key, farEnd.riFieldCount, farEnd.riPartitial);
            // A range whose far end lies before its near end holds no key.
            if ((aForward ? c < 0 : c > 0) || (c == 0 && farEnd.riExclusive)) return false;
            // The near end's key equals the far end and no other key can: the walk stops on it (the
            // equality probes of joins and point queries).
            if (c == 0 && !aKeyFilter && aPath->IsOnKey() && HoldsOneKeyEqualTo(farEnd))
            {
                aStop.Page = aPath->bpipPage;
                aStop.Slot = aPath->bpipItem;
                aStop.Valid = true;
            }
        }
    }
    if (farEnd.riValid && !aStop.Valid)
    {
        // The far end usually lies in the near end's leaf (a short range), else in the previous leaf.
        const TqmBlockMemo& memo = nearEnd.riValid ? aPath->bpipLeafMemo : previous;
        // The near end's key lies within the range, so it answers the far end's search too.
        const int32_t from = nearEnd.riValid && aPath->bpipPage == memo.Number ? aPath->bpipItem : -1;
        int32_t slot = -1;
        if (!aKeyFilter && SearchInLeaf(aAccess, memo, farEnd, farAction, nullptr, from, &slot))
        {
            aStop.Page = memo.Number;
            aStop.Slot = slot;
        }
        else
        {
            // Only a search that leaves the leaf needs a path of its own.
            TqmStaticKeyBstarTreeIndexPath stop(this);
            const bool found = LocateRangeEnd(aAccess, farEnd, &stop, farAction, aKeyFilter);
            if (!found || (aForward ? stop.IsBof() : stop.IsEof())) return false;
            aStop.Page = stop.bpipPage;
            aStop.Slot = stop.bpipItem;
        }
        aStop.Valid = true;
    }
    if (!nearEnd.riValid)
    {
        aForward ? aPath->SetToBof() : aPath->SetToEof();
        return true;
    }
    // The search set the path on the key from the leaf it held: the first step would land on it again.
    if (aOnFirst && aPath->IsOnKey() && aPath->KeyValid)
    {
        *aOnFirst = true;
        return true;
    }
    aForward ? aPath->SetToCrackBefore() : aPath->SetToCrackAfter();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Iteration

void TqmStaticKeyBstarTreeIndexEngine::Iterate(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                               PPqmByteArray aData, const TqmKeyIterator& aKeyIterator,
                                               const TqmRecordIterator& aRecIterator, void* aCookie,
                                               const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                                               TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                                               int32_t aGroupFields)
{
    IterateWalk(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter,
                aKeyFilter, true, aGroupFields);
}

void TqmStaticKeyBstarTreeIndexEngine::IterateBackward(
    TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
    const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator, void* aCookie,
    const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter,
    TqmBaseFilterEngine* aKeyFilter, int32_t aGroupFields)
{
    IterateWalk(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter,
                aKeyFilter, false, aGroupFields);
}

TqmStaticKeyBstarTreeIndexPath*
TqmStaticKeyBstarTreeIndexEngine::PrepareIterate(TqmBaseIndexPath* aPath, TqmBaseFilterEngine*& aFilter,
                                                 TqmBaseFilterEngine*& aKeyFilter) const
{
    if (!ieRecordEngine)
        throw EqmStaticKeyBstarTreeIndexEngineException(cErrNotSupported, u"%s requires a RecordEngine",
                                                        {std::u16string(u"Iterate")});
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    qmStorageAssert(path != nullptr, u"Iterate with a path of another index");
    aFilter = ActiveFilter(aFilter);
    aKeyFilter = ActiveFilter(aKeyFilter);
    // A key filter never ends these walks early.
    if (aKeyFilter) aKeyFilter->kfCheckTimeOut = nullptr;
    return path;
}

void TqmStaticKeyBstarTreeIndexEngine::IterateWalk(
    TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
    const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator, void* aCookie,
    const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter,
    TqmBaseFilterEngine* aKeyFilter, bool aForward, int32_t aGroupFields)
{
    TqmStaticKeyBstarTreeIndexPath* path = PrepareIterate(aPath, aFilter, aKeyFilter);
    TransactionLock lock(aTrans);
    // Decided once: after the first record a nil pointer points into a block, which must never be
    // taken for the caller's buffer.
    const PqmByteArray buffer = aData ? *aData : nullptr;
    TqmIndexHeaderHolder access(this, aTrans, false, false);
    WalkRange(access.Access, aTrans, path, aData, buffer, aKeyIterator, aRecIterator, aCookie, aRangeStart,
              aRangeEnd, aFilter, aKeyFilter, aForward, aGroupFields);
}

void TqmStaticKeyBstarTreeIndexEngine::IterateRanges(
    TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
    const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator, void* aCookie,
    const std::function<bool()>& aNextRange, const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
    TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter)
{
    TqmStaticKeyBstarTreeIndexPath* path = PrepareIterate(aPath, aFilter, aKeyFilter);
    TransactionLock lock(aTrans);
    // One header access serves the walks while nothing changes the file as this transaction sees it
    // (a callback may): it keeps the root and the header block it read.
    TqmBaseFile* file = bieIndexFile->_File();
    std::optional<TqmIndexHeaderHolder> access;
    uint64_t changes = 0;
    TqmLSN lsn = 0;
    while (aNextRange())
    {
        const uint64_t nowChanges = file->Changes();
        const TqmLSN nowLsn = aTrans ? aTrans->LSN() : 0;
        if (!access || nowChanges != changes || nowLsn != lsn)
        {
            access.reset();
            access.emplace(this, aTrans, false, false);
            changes = nowChanges;
            lsn = nowLsn;
        }
        WalkRange(access->Access, aTrans, path, aData, aData ? *aData : nullptr, aKeyIterator, aRecIterator,
                  aCookie, aRangeStart, aRangeEnd, aFilter, aKeyFilter, true, 0);
    }
}

void TqmStaticKeyBstarTreeIndexEngine::WalkRange(
    TqmBaseIndexHeaderAccess* aAccess, TqmBaseTransaction* aTrans, TqmStaticKeyBstarTreeIndexPath* path,
    PPqmByteArray aData, PqmByteArray buffer, const TqmKeyIterator& aKeyIterator,
    const TqmRecordIterator& aRecIterator, void* aCookie, const TqmRangeInfo& aRangeStart,
    const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
    bool aForward, int32_t aGroupFields)
{
    auto toEnd = [&] { aForward ? path->SetToEof() : path->SetToBof(); };
    if (WalkRoot(aAccess, path) == -1) return toEnd();

    // The stop point: the range's far end; the walk starts in the crack before its near end.
    TWalkStop stop;
    bool onFirst = false;
    if (!StartWalk(aAccess, path, aRangeStart, aRangeEnd, aKeyFilter, aForward, stop, &onFirst))
        return toEnd();

    TqmBaseFile* file = bieIndexFile->_File();
    // Group skips: only where the walk has no far end to stop at (a skip could pass it) and the keys
    // are no reference numbers. The key of the last skip: a key the walk reaches again equal to it in
    // the group fields (a tree whose separators do not bound its leaves) is stepped over instead, so the
    // walk always moves on.
    const bool canSkip = !stop.Valid && !bieKeysAreRefs;
    std::vector<uint8_t> skippedKey;
    for (;;)
    {
        // A key in the leaf of the key before, when nothing changed it meanwhile (the callbacks may have),
        // is read without a fetch.
        if (onFirst)
            onFirst = false;
        else if (!StepInLeaf(aTrans, path, aForward))
        {
            file->fiBufMgr->StampMemo(path->bpipLeafMemo, file, aTrans);
            TqmBlockHolder leaf;
            if (!StepAndRemember(aAccess, path, nullptr, aForward, leaf)) return;
        }
        const bool atStop = stop.At(path);
        if (!aKeyFilter || aKeyFilter->MatchesBuffer(path->Key))
        {
            TqmKeyIteratorResult keyResult = kirContinue;
            if (aKeyIterator)
            {
                keyResult = aKeyIterator(aCookie, path->RefNr, path->Key);
                if (keyResult == kirStop) return;
                if (keyResult == kirSkipGroup)
                {
                    keyResult = kirSkipKey;
                    if (canSkip &&
                        (skippedKey.empty() ||
                         bieKeyEngine->CompareKey(skippedKey.data(), path->Key, aGroupFields, 0) != 0))
                    {
                        skippedKey.assign(path->Key, path->Key + bieKeyEngine->KeyLength());
                        SkipEqualKeys(aAccess, aTrans, path, aGroupFields, aForward);
                        continue;
                    }
                }
            }
            if (aRecIterator && keyResult != kirSkipKey)
            {
                if (buffer)
                {
                    ieRecordEngine->ReadRecord(aTrans, path->RefNr, buffer);
                    if ((!aFilter || aFilter->MatchesBuffer(buffer)) &&
                        aRecIterator(aCookie, path->RefNr, buffer) == rirStop)
                        return;
                }
                else if (ieRecordEngine->ReadRecordForIterate(aTrans, path->RefNr, aData, aRecIterator,
                                                              aCookie, aFilter) == rirStop)
                    return;
            }
        }
        if (atStop) return toEnd();
    }
}

// ---------------------------------------------------------------------------------------------------
// Record numbers

uint32_t TqmStaticKeyBstarTreeIndexEngine::RecNoGet(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                                    const TqmRangeInfo& aRangeStart,
                                                    const TqmRangeInfo& aRangeEnd,
                                                    TqmBaseFilterEngine* aFilter,
                                                    TqmBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                                                    bool aFlipOrder)
{
    if (aFlipOrder)
        return RecNoGetBackward(aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo);
    return RecNoGetWalk(aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo, true);
}

uint32_t TqmStaticKeyBstarTreeIndexEngine::RecNoGetBackward(TqmBaseTransaction* aTrans,
                                                            TqmBaseIndexPath* aPath,
                                                            const TqmRangeInfo& aRangeStart,
                                                            const TqmRangeInfo& aRangeEnd,
                                                            TqmBaseFilterEngine* aFilter,
                                                            TqmBaseFilterEngine* aKeyFilter, uint32_t& aRecNo)
{
    return RecNoGetWalk(aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo, false);
}

uint32_t TqmStaticKeyBstarTreeIndexEngine::RecNoGetWalk(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                                        const TqmRangeInfo& aRangeStart,
                                                        const TqmRangeInfo& aRangeEnd,
                                                        TqmBaseFilterEngine* aFilter,
                                                        TqmBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                                                        bool aForward)
{
    aRecNo = 0;
    aFilter = ActiveFilter(aFilter);
    aKeyFilter = ActiveFilter(aKeyFilter);
    if (aFilter && !ieRecordEngine)
        throw EqmStaticKeyBstarTreeIndexEngineException(cErrNotSupported,
                                                        u"%s requires a RecordEngine if a filter is active",
                                                        {std::u16string(u"RecNoGet")});
    if (aKeyFilter) aKeyFilter->kfCheckTimeOut = nullptr;
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    qmStorageAssert(path != nullptr, u"RecNoGet with a path of another index");
    TqmIndexHeaderHolder access(this, aTrans, false, false);
    ValidatePath(access.Access, path);
    if (uint32_t state = path->CheckCurrentState()) return state;
    if (!path->KeyValid) return qmNoCurrentRecordErrorCode;
    if (aRangeStart.riValid)
    {
        const int32_t c = bieKeyEngine->CompareKey(aRangeStart.riKey, path->Key, aRangeStart.riFieldCount,
                                                   aRangeStart.riPartitial);
        if (c > 0 || (c == 0 && aRangeStart.riExclusive)) return qmAtBofErrorCode;
    }
    if (aRangeEnd.riValid)
    {
        const int32_t c = bieKeyEngine->CompareKey(aRangeEnd.riKey, path->Key, aRangeEnd.riFieldCount,
                                                   aRangeEnd.riPartitial);
        if (c < 0 || (c == 0 && aRangeEnd.riExclusive)) return qmAtEofErrorCode;
    }

    // From the range's near end towards the path.
    TqmStaticKeyBstarTreeIndexPath walker(this);
    const TqmRangeInfo& nearEnd = aForward ? aRangeStart : aRangeEnd;
    if (nearEnd.riValid)
    {
        const bool found = LocateRangeEnd(access.Access, nearEnd, &walker,
                                          aForward ? StartAction(nearEnd) : EndAction(nearEnd), aKeyFilter);
        if (!found || (aForward ? walker.IsEof() : walker.IsBof()))
            return aForward ? qmAtEofErrorCode : qmAtBofErrorCode;
        aForward ? walker.SetToCrackBefore() : walker.SetToCrackAfter();
    }
    else
        aForward ? walker.SetToBof() : walker.SetToEof();

    uint32_t count = 0;
    if (aFilter || aKeyFilter)
    {
        auto counted = [&](void*, int64_t, uint8_t*)
        {
            ++count;
            return rirContinue;
        };
        while (Step(access.Access, &walker, nullptr, aForward))
        {
            if (!aKeyFilter || aKeyFilter->MatchesBuffer(walker.Key))
            {
                if (aFilter)
                {
                    if (ieRecordEngine->ReadRecordForIterate(aTrans, walker.RefNr, nullptr, counted, nullptr,
                                                             aFilter) == rirStop)
                        break;
                }
                else
                    ++count;
            }
            if (walker.bpipPage == path->bpipPage && walker.bpipItem == path->bpipItem) break;
        }
    }
    else
    {
        // Whole leaves at a time.
        TqmBlockHolder leaf;
        TqmBlockNumber page;
        int32_t slot;
        if (walker.IsOnCrack())
        {
            page = walker.bpipPage;
            leaf.Block = ReadNode(access.Access, page, false, leaf.Release);
            slot = walker.bpipItem;
        }
        else
        {
            page = EdgeLeaf(access.Access, aForward, leaf);
            slot = aForward ? First(leaf.Block) : First(leaf.Block) + Count(leaf.Block) - 1;
        }
        uint32_t hops = 0;
        for (;;)
        {
            const int32_t first = First(leaf.Block), last = first + Count(leaf.Block) - 1;
            if (page == path->bpipPage)
            {
                count +=
                    uint32_t(std::max(0, aForward ? path->bpipItem - slot + 1 : slot - path->bpipItem + 1));
                break;
            }
            count += uint32_t(std::max(0, aForward ? last - slot + 1 : slot - first + 1));
            if (!AdjacentLeaf(access.Access, leaf, page, aForward, hops)) break;
            slot = aForward ? First(leaf.Block) : First(leaf.Block) + Count(leaf.Block) - 1;
        }
    }
    aRecNo = count;
    return 0;
}

uint32_t TqmStaticKeyBstarTreeIndexEngine::RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo,
                                                    TqmBaseIndexPath* aPath, const TqmRangeInfo& aRangeStart,
                                                    const TqmRangeInfo& aRangeEnd,
                                                    TqmBaseFilterEngine* aFilter,
                                                    TqmBaseFilterEngine* aKeyFilter, bool aFlipOrder)
{
    if (aFlipOrder)
        return RecNoSetBackward(aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter);
    return RecNoSetWalk(aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, true);
}

uint32_t TqmStaticKeyBstarTreeIndexEngine::RecNoSetBackward(
    TqmBaseTransaction* aTrans, uint32_t aRecNo, TqmBaseIndexPath* aPath, const TqmRangeInfo& aRangeStart,
    const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter)
{
    return RecNoSetWalk(aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, false);
}

uint32_t TqmStaticKeyBstarTreeIndexEngine::RecNoSetWalk(TqmBaseTransaction* aTrans, uint32_t aRecNo,
                                                        TqmBaseIndexPath* aPath,
                                                        const TqmRangeInfo& aRangeStart,
                                                        const TqmRangeInfo& aRangeEnd,
                                                        TqmBaseFilterEngine* aFilter,
                                                        TqmBaseFilterEngine* aKeyFilter, bool aForward)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    qmStorageAssert(path != nullptr, u"RecNoSet with a path of another index");
    const uint32_t pastEnd = aForward ? qmAtEofErrorCode : qmAtBofErrorCode;
    auto toEnd = [&]
    {
        aForward ? path->SetToEof() : path->SetToBof();
        return pastEnd;
    };
    if (aRecNo == 0)
    {
        // Record 0 lies before the first record, in either direction.
        if (aForward)
        {
            path->SetToBof();
            return qmAtBofErrorCode;
        }
        path->SetToEof();
        return qmAtEofErrorCode;
    }
    aFilter = ActiveFilter(aFilter);
    aKeyFilter = ActiveFilter(aKeyFilter);
    if (aFilter && !ieRecordEngine)
        throw EqmStaticKeyBstarTreeIndexEngineException(cErrNotSupported,
                                                        u"%s requires a RecordEngine if a filter is active",
                                                        {std::u16string(u"RecNoSet")});
    if (aKeyFilter) aKeyFilter->kfCheckTimeOut = nullptr;
    try
    {
        TqmIndexHeaderHolder access(this, aTrans, false, false);
        if (access->IndexRoot() == -1) return toEnd();
        TWalkStop stop;
        if (!StartWalk(access.Access, path, aRangeStart, aRangeEnd, aKeyFilter, aForward, stop))
            return toEnd();

        uint32_t remaining = aRecNo;
        if (aFilter || aKeyFilter)
        {
            bool passed = false;
            auto accept = [&](void*, int64_t, uint8_t*)
            {
                passed = true;
                return rirContinue;
            };
            for (;;)
            {
                if (!Step(access.Access, path, nullptr, aForward)) return pastEnd;
                passed = !aKeyFilter || aKeyFilter->MatchesBuffer(path->Key);
                if (passed && aFilter)
                {
                    passed = false;
                    ieRecordEngine->ReadRecordForIterate(aTrans, path->RefNr, nullptr, accept, nullptr,
                                                         aFilter);
                }
                if (passed && --remaining == 0) return path->CheckCurrentState();
                if (stop.At(path)) return toEnd();
            }
        }
        // Whole leaves at a time.
        TqmBlockHolder leaf;
        TqmBlockNumber page;
        int32_t slot;
        if (path->IsOnCrack())
        {
            page = path->bpipPage;
            leaf.Block = ReadNode(access.Access, page, false, leaf.Release);
            slot = path->bpipItem;
        }
        else
        {
            page = EdgeLeaf(access.Access, aForward, leaf);
            slot = aForward ? First(leaf.Block) : First(leaf.Block) + Count(leaf.Block) - 1;
        }
        uint32_t hops = 0;
        for (;;)
        {
            const bool stopLeaf = stop.Valid && page == stop.Page;
            const int32_t first = First(leaf.Block), last = first + Count(leaf.Block) - 1;
            const int32_t bound = stopLeaf ? stop.Slot : (aForward ? last : first);
            const int32_t available = std::max(0, aForward ? bound - slot + 1 : slot - bound + 1);
            if (remaining <= uint32_t(available))
            {
                const int32_t target =
                    aForward ? slot + int32_t(remaining) - 1 : slot - int32_t(remaining) + 1;
                SetPathOn(path, leaf.Block, page, target, ippOnKey);
                return path->CheckCurrentState();
            }
            remaining -= uint32_t(available);
            if (stopLeaf || !AdjacentLeaf(access.Access, leaf, page, aForward, hops)) return toEnd();
            slot = aForward ? First(leaf.Block) : First(leaf.Block) + Count(leaf.Block) - 1;
        }
    }
    catch (...)
    {
        path->SetToBof();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------
// Estimates

void TqmStaticKeyBstarTreeIndexEngine::Trace(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aKey,
                                             int64_t aRefNr, TqmBstarTrace& aTrace)
{
    std::vector<std::pair<TqmBlockNumber, int32_t>> chain;
    TqmBlockHolder leaf;
    const TqmBlockNumber page =
        Descend(aAccess, aKey, aRefNr, ExactMode(), skaEqualFirst, 0, 0, &chain, leaf);
    for (const auto& [node, slot] : chain)
    {
        TqmBlockHolder n;
        n.Block = ReadNode(aAccess, node, false, n.Release);
        aTrace.Levels.push_back({node, 0, Count(n.Block), slot});
    }
    const TFound f = SearchNode(leaf.Block, aKey, aRefNr, ExactMode(), skaEqualFirst, 0, 0);
    aTrace.Levels.push_back({page, First(leaf.Block), Count(leaf.Block), f.Slot});
}

uint32_t TqmStaticKeyBstarTreeIndexEngine::EstimateRecordCount(TqmBaseTransaction* aTrans,
                                                               const TqmRangeInfo& aRangeStart,
                                                               const TqmRangeInfo& aRangeEnd,
                                                               uint32_t& aRecordCount, bool)
{
    aRecordCount = 0;
    TqmIndexHeaderHolder access(this, aTrans, false, false);
    if (access->IndexRoot() == -1) return 0;
    TqmStaticKeyBstarTreeIndexPath first(this), last(this);
    if (aRangeStart.riValid)
        LocateRangeEnd(access.Access, aRangeStart, &first, StartAction(aRangeStart), nullptr);
    else
    {
        first.SetToBof();
        StepForward(access.Access, &first, nullptr);
    }
    if (aRangeEnd.riValid)
        LocateRangeEnd(access.Access, aRangeEnd, &last, EndAction(aRangeEnd), nullptr);
    else
    {
        last.SetToEof();
        StepBackward(access.Access, &last, nullptr);
    }
    if (!first.IsOnKey() || !last.IsOnKey()) return 0;
    if (first.bpipPage == last.bpipPage)
    {
        aRecordCount = uint32_t(std::max(0, last.bpipItem - first.bpipItem + 1));
        return 0;
    }
    if (CompareEntry(first.Key, first.RefNr, last.Key, last.RefNr, true) > 0) return 0;
    TqmBstarTrace a, b;
    Trace(access.Access, first.Key, first.RefNr, a);
    Trace(access.Access, last.Key, last.RefNr, b);
    aRecordCount = qmBstarEstimate(a, b, access->IndexKeyCount(), access->IndexPageCount(),
                                   ieMaxLeafNodeKeyCount, ieMaxInternalNodeKeyCount);
    return 0;
}

uint32_t qmBstarEstimate(const TqmBstarTrace& aFirst, const TqmBstarTrace& aLast, uint32_t aKeyCount,
                         uint32_t aPageCount, uint32_t aMaxLeaf, uint32_t aMaxInternal)
{
    if (aFirst.Levels.empty() || aFirst.Levels.size() != aLast.Levels.size() || aMaxLeaf == 0) return 0;
    const int h = int(aFirst.Levels.size()) - 1;
    const double k = aKeyCount, p = aPageCount, ml = aMaxLeaf, mi = aMaxInternal;
    const double a = aFirst.Levels[0].Count + 1.0;
    // The leaf fill, from the counts and the shape of the tree.
    double fill;
    if (h == 0)
        fill = k / ml;
    else if (h == 1)
        fill = k / ((p - 1) * ml);
    else if (h == 2)
        fill = k / ((p - 1 - a) * ml);
    else
    {
        double c = 0.5, next = 0.5, g = a + 1;
        for (int round = 0; round < cEstimateRounds; ++round)
        {
            g = a + 1;
            double f = a + 1;
            for (int i = 0; i < h - 2; ++i)
            {
                g *= c * (mi + 1);
                f += g;
            }
            next = std::pow((p - f) / a, 1.0 / (h - 1)) / (mi + 1);
            if (!std::isfinite(next) || std::fabs(c - next) < 0.0001) break;
            c = next;
        }
        fill = k / (ml * g * next * (mi + 1));
    }
    // A shape the formula cannot fit (a tree half rebuilt, counts off): the average leaf fill instead.
    if (!std::isfinite(fill) || fill <= 0 || fill > 1)
        fill = p > 0 ? std::clamp(k / (p * ml), 1e-6, 1.0) : 1.0;

    double in = 2, out = 0, w = 1;
    for (int i = h; i >= 0; --i)
    {
        const TqmBstarTrace::Level& x = aFirst.Levels[size_t(i)];
        const TqmBstarTrace::Level& y = aLast.Levels[size_t(i)];
        const double e = i < h ? 1 : 0;
        if (x.Node != y.Node)
            in += w * (x.First + x.Count - x.Slot) + w * (y.Slot - y.First + e);
        else
            in += w * (y.Slot - x.Slot);
        out += w * (x.Slot - x.First + e) + w * (y.First + y.Count - y.Slot);
        w = i == h ? fill * ml : w * fill * mi;
    }
    const double estimate = in * k / (in + out);
    if (!std::isfinite(estimate) || estimate <= 0) return 0;
    return estimate >= k ? aKeyCount : uint32_t(estimate);
}

} // namespace qm
