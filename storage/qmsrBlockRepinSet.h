#pragma once
// Data blocks a reader by reference number fetched lately, one per class of block number, pinned again
// without a fetch while the cache still answers their memos (TqmBufferManager::RepinRead). A join or an
// IN list probes records scattered over the table and meets most of its blocks again and again; a
// repin skips the block map and the cache's bookkeeping. The memos are read and written only under the
// buffer manager's padlock: the engine that keeps the set may be reached by several threads.

#include "storage/qmsrBufferManager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qm
{

class TqmBlockRepinSet
{
  public:
    // Probes a transaction makes before the set is used: a reader of a few records (a point query, a
    // short IN list) seldom meets a block twice and would only pay for remembering.
    static constexpr uint32_t cWarmUp = 128;

    // Counts a probe in aTrans; whether the set is used for it. No lock: threads probing the table at
    // once only blur the count.
    bool Warm(TqmBaseTransaction* aTrans)
    {
        const TqmLSN lsn = aTrans ? aTrans->LSN() : 0;
        if (aTrans != fTrans.load(std::memory_order_relaxed) ||
            lsn != fTransLSN.load(std::memory_order_relaxed))
        {
            fTrans.store(aTrans, std::memory_order_relaxed);
            fTransLSN.store(lsn, std::memory_order_relaxed);
            fProbes.store(0, std::memory_order_relaxed);
        }
        const uint32_t probes = fProbes.load(std::memory_order_relaxed);
        if (probes > cWarmUp) return true;
        fProbes.store(probes + 1, std::memory_order_relaxed);
        return false;
    }
    // Under the padlock: block aNumber of aFile pinned again for reading in aTrans, its release in
    // aRelease; nil when it has to be fetched.
    PqmBlock Repin(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                   TqmReleaseMethod& aRelease);
    // Under the padlock: remembers aBlock, block aNumber fetched with aRelease (held by the caller)
    // after aStamp was taken (TqmBufferManager::StampMemo). The first call sizes the set for a file of
    // aFileBlocks blocks.
    void Remember(const TqmBlockMemo& aStamp, TqmBlockNumber aNumber, PqmBlock aBlock,
                  const TqmReleaseMethod& aRelease, uint32_t aFileBlocks);

  private:
    // A class per block up to a table of some fifty thousand records (72 KB); a small table keeps
    // less.
    static constexpr uint32_t cMaxClasses = 1024;
    static constexpr uint32_t cMinClasses = 16;
    struct TEntry
    {
        TqmBlockMemo Memo;
        TqmReleaseMethod Kept;
    };
    std::unique_ptr<TEntry[]> fEntries;
    uint32_t fMask = 0;
    // The transaction counted, compared as memos compare it.
    std::atomic<TqmBaseTransaction*> fTrans = nullptr;
    std::atomic<TqmLSN> fTransLSN = 0;
    std::atomic<uint32_t> fProbes = 0;
};

} // namespace qm
