// Bulk build of a B*-tree index: keys collected in 4 MB scratch blocks, each block sorted in place,
// the blocks merged in runs, and the sorted keys written into a tree once, left to right.

#include "storage/qmseIndexEngineStaticKeyBstarTree.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm
{

using bstar::SetWindow;

namespace
{

// Must agree with the block size that the key container asks for (qmbs4M): the number of slots per
// container is worked out from this value alone.
constexpr uint32_t cContainerBytes = 4u * 1024 * 1024;
// Pending ranges of the container sort: the smaller part is sorted first, so 32 suffice for 2^32 slots.
constexpr int cSortStack = 32;
// Only ranges with more slots than this spend three comparisons on choosing a pivot; shorter ones
// take their last slot as it stands.
constexpr uint32_t cMedianOfThree = 15;
// Runs merged at once: each holds a locked container while it is read.
constexpr size_t cMergeFanIn = 4;

// Sorts entries by prefix (stable), a digit at a time from the lowest. Only the bits that differ
// between entries are sorted on, in as few passes of at most 11 bits as they need: numbers below a
// million take two.
void RadixSort(std::vector<TqmSortEntry>& aEntries, std::vector<TqmSortEntry>& aSpare)
{
    constexpr unsigned cMaxDigitBits = 11;
    const size_t count = aEntries.size();
    if (count < 2) return;
    uint64_t any = 0, all = ~uint64_t(0);
    for (const TqmSortEntry& entry : aEntries)
    {
        any |= entry.Prefix;
        all &= entry.Prefix;
    }
    // A bit that is set in every entry or in none cancels out here, so only the bits that differ
    // remain.
    const uint64_t differ = any ^ all;
    if (differ == 0) return;
    const unsigned low = unsigned(std::countr_zero(differ));
    const unsigned span = 64 - unsigned(std::countl_zero(differ)) - low;
    // For numbers from 0 to 999999 the span is 20 bits: two passes of 10 bits each, rather than
    // one of 11 and one of 9, which keeps the count tables small.
    const unsigned passes = (span + cMaxDigitBits - 1) / cMaxDigitBits;
    const unsigned bits = (span + passes - 1) / passes;
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    std::vector<uint32_t> counts(size_t(passes) << bits);
    // One scan counts the digits of every pass, since reordering the entries does not change how
    // often a digit occurs.
    for (const TqmSortEntry& entry : aEntries)
        for (unsigned p = 0; p < passes; ++p)
            ++counts[(size_t(p) << bits) + ((entry.Prefix >> (low + p * bits)) & mask)];
    aSpare.resize(count);
    for (unsigned p = 0; p < passes; ++p)
    {
        uint32_t* at = counts.data() + (size_t(p) << bits);
        const unsigned shift = low + p * bits;
        // All entries share this digit, so the pass would move nothing. The test needs the raw
        // counts and has to come before they are turned into positions.
        if (at[(aEntries[0].Prefix >> shift) & mask] == count) continue;
        // Turns the counts into start positions: counts 3, 0, 2 become 0, 3, 3.
        uint32_t sum = 0;
        for (size_t d = 0; d <= mask; ++d)
            sum += std::exchange(at[d], sum);
        // Reading forwards and filling each digit's range upwards keeps entries with equal digits
        // in order, and the later passes rely on that to preserve the work of the earlier ones.
        for (const TqmSortEntry& entry : aEntries)
            aSpare[at[(entry.Prefix >> shift) & mask]++] = entry;
        // After each pass the result is back in aEntries, so it is in the right vector however
        // many passes are skipped.
        aEntries.swap(aSpare);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Key containers

TqmKeyContainer::TqmKeyContainer(TqmStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer)
    : kcBulkIndexer(aBulkIndexer)
{
    TqmBufferManager* bm = aBulkIndexer->BufferManager();
    kcScratchHandle = bm->CreateScratchBlock(qmbs4M);
    try
    {
        Lock();
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the block has to
        // be given back here.
        bm->FreeScratchBlock(kcScratchHandle);
        throw;
    }
}

TqmKeyContainer::~TqmKeyContainer()
{
    TqmBufferManager* bm = kcBulkIndexer->BufferManager();
    if (kcScratchPointer) bm->UnlockScratchBlock(kcScratchHandle, kcScratchPointer);
    bm->FreeScratchBlock(kcScratchHandle);
}

// Does nothing when the block is already locked. Pointers from kcGetKey are computed from the
// locked address and must not be kept across Unlock.
void TqmKeyContainer::Lock()
{
    if (!kcScratchPointer)
        kcScratchPointer =
            static_cast<uint8_t*>(kcBulkIndexer->BufferManager()->LockScratchBlock(kcScratchHandle));
}

void TqmKeyContainer::Unlock()
{
    if (kcScratchPointer)
        kcBulkIndexer->BufferManager()->UnlockScratchBlock(kcScratchHandle, kcScratchPointer);
    kcScratchPointer = nullptr;
}

uint8_t* TqmKeyContainer::kcGetKey(uint32_t aIndex) const
{
    return kcScratchPointer + size_t(aIndex) * kcBulkIndexer->SlotLength();
}

// The reference number fills the last 8 bytes of a slot, whatever the length of the key before it.
int64_t TqmKeyContainer::kcGetRefNr(uint32_t aIndex) const
{
    return qmGetInt64(kcGetKey(aIndex), kcBulkIndexer->SlotLength() - 8);
}

// Gives the first unused slot without claiming it; the slot counts only after Commit or
// InsertMergedKey. Until then a further call returns the same slot. Null means the container is
// full.
uint8_t* TqmKeyContainer::NextSlot()
{
    return kcKeyCount < kcBulkIndexer->KeysPerContainer() ? kcGetKey(kcKeyCount) : nullptr;
}

// Does not check for room: PassOn asks NextSlot first and starts another container when this one
// is full.
void TqmKeyContainer::InsertMergedKey(const uint8_t* aSlot)
{
    std::memcpy(kcGetKey(kcKeyCount++), aSlot, kcBulkIndexer->SlotLength());
}

// Takes over the key that the caller has written into the slot from NextSlot. Its reference number
// must be in place too, as comparing equal keys reads it.
void TqmKeyContainer::Commit()
{
    // Keys that come in order (a table copied in the order of an index, reference keys) need no sort:
    // one comparison per key while they do. A larger sort prefix decides it without the whole keys.
    if (kcAscending)
    {
        const uint8_t* key = kcGetKey(kcKeyCount);
        // The first key has no predecessor to be compared with, but its prefix is still remembered
        // for the second.
        bool compare = kcKeyCount > 0;
        if (kcBulkIndexer->bsibbPrefixed)
        {
            const uint64_t prefix = kcBulkIndexer->bibbKeyEngine->SortPrefix(key);
            if (compare && prefix != kcLastPrefix)
            {
                kcAscending = prefix > kcLastPrefix;
                compare = false;
            }
            kcLastPrefix = prefix;
        }
        // Reached with a prefix only when the two prefixes are equal. A forbidden duplicate of the
        // preceding key already throws here, before the new key is counted.
        if (compare && kcBulkIndexer->CompareSlots(kcGetKey(kcKeyCount - 1), key) > 0) kcAscending = false;
    }
    ++kcKeyCount;
}

// Needs at least one key, since the first and last slots are read. Their copies let Finalize
// arrange the containers into runs without locking any block again.
void TqmKeyContainer::Finish()
{
    if (NeedsSorting() && !kcAscending && kcKeyCount > 1)
        kcBulkIndexer->SortContainer(kcScratchPointer, kcKeyCount);
    const uint32_t slot = kcBulkIndexer->SlotLength();
    kcFirstKey.assign(kcGetKey(0), kcGetKey(0) + slot);
    kcLastKey.assign(kcGetKey(kcKeyCount - 1), kcGetKey(kcKeyCount - 1) + slot);
    Unlock();
}

// ---------------------------------------------------------------------------------------------------
// The bulk builder

TqmStaticKeyBstarTreeIndexBulkBuilder::TqmStaticKeyBstarTreeIndexBulkBuilder(TqmBaseTransaction* aTrans,
                                                                             TqmBaseIndexEngine* aIndexEngine)
    : TqmBaseIndexBulkBuilder(aTrans, aIndexEngine), bsibbBufferManager(aTrans->TransBufferManager()),
      bsibbIndexEngine(static_cast<TqmStaticKeyBstarTreeIndexEngine*>(aIndexEngine)),
      bsibbKeyLength((bibbKeyEngine->KeyLength() + 23) & ~15u),
      bsibbKeysPerContainer(cContainerBytes / bsibbKeyLength), bsibbPrefixed(bibbKeyEngine->HasSortPrefix())
{
}

TqmStaticKeyBstarTreeIndexBulkBuilder::~TqmStaticKeyBstarTreeIndexBulkBuilder()
{
    qmFree(bsibbTreeBuilder);
    FreeContainers();
}

TqmKeyContainer* TqmStaticKeyBstarTreeIndexBulkBuilder::NewContainer(bool aPreSorted)
{
    // Room is made before the container exists, so that push_back cannot throw and leave a
    // container that no list owns.
    bsibbContainers.reserve(bsibbContainers.size() + 1);
    TqmKeyContainer* container =
        aPreSorted ? qmNew<TqmPreSortedKeyContainer>(this) : qmNew<TqmKeyContainer>(this);
    bsibbContainers.push_back(container);
    return container;
}

// Frees the scratch block as well, so every pointer to the container or into its slots ends here.
void TqmStaticKeyBstarTreeIndexBulkBuilder::DropContainer(TqmKeyContainer* aContainer)
{
    std::erase(bsibbContainers, aContainer);
    qmFree(aContainer);
}

void TqmStaticKeyBstarTreeIndexBulkBuilder::FinishContainer(TqmKeyContainer* aContainer)
{
    // A container stays empty when each record offered to it was excluded or failed to build a
    // key; Finish could not take a first and last key from it.
    if (aContainer->KeyCount() == 0)
        DropContainer(aContainer);
    else
        aContainer->Finish();
}

void TqmStaticKeyBstarTreeIndexBulkBuilder::FreeContainers()
{
    for (TqmKeyContainer* container : bsibbContainers)
        qmFree(container);
    bsibbContainers.clear();
    // The current container is also in the list and has just been freed with the others, so its
    // pointer is only cleared.
    bsibbhCurrentContainer = nullptr;
}

// Orders slots by key, then by reference number. Two different slots never compare as equal: they
// are either ordered or reported as a key error by an exception. Every sort and merge here finds
// duplicates this way, so a step that skips comparing neighbours would let them through.
int32_t TqmStaticKeyBstarTreeIndexBulkBuilder::CompareSlots(const uint8_t* aSlot1, const uint8_t* aSlot2)
{
    // Sort algorithms may compare an element with itself, which must not count as a duplicate.
    if (aSlot1 == aSlot2) return 0;
    const int32_t c = bibbKeyEngine->CompareKey(aSlot1, aSlot2, 0, 0);
    if (c != 0) return c;
    const int64_t ref1 = qmGetInt64(aSlot1, bsibbKeyLength - 8),
                  ref2 = qmGetInt64(aSlot2, bsibbKeyLength - 8);
    // Equal keys may both be stored if the index allows duplicates. With DupsNullOnly at least one
    // of the two must contain a null: two null-free keys throw, while keys with nulls and
    // reference numbers 5 and 9 are ordered 5 before 9.
    const bool stored = bibbIndexEngine->Dups() &&
                        !(bibbIndexEngine->DupsNullOnly() && !bibbKeyEngine->KeyContainsNulls(aSlot1) &&
                          !bibbKeyEngine->KeyContainsNulls(aSlot2));
    if (!stored || ref1 == ref2)
        throw EqmBaseBulkBuilder(bibbIndexEngine->GetKeyError(etBulkCreate, aSlot1, ref1));
    return ref1 < ref2 ? -1 : 1;
}

void TqmStaticKeyBstarTreeIndexBulkBuilder::SortContainer(uint8_t* aSlots, uint32_t aCount)
{
    if (bibbKeyEngine->HasSortPrefix())
        SortByPrefix(aSlots, aCount);
    else
        QuickSort(aSlots, aCount);
}

void TqmStaticKeyBstarTreeIndexBulkBuilder::SortByPrefix(uint8_t* aSlots, uint32_t aCount)
{
    const size_t width = bsibbKeyLength;
    auto at = [&](uint32_t i) { return aSlots + size_t(i) * width; };
    std::vector<TqmSortEntry>& entries = bsibbSortEntries;
    entries.resize(aCount);
    // The index remembers which slot the entry stands for; only these small entries are sorted,
    // and the slots stay where they are until the order is final.
    for (uint32_t i = 0; i < aCount; ++i)
        entries[i] = {bibbKeyEngine->SortPrefix(at(i)), i};
    RadixSort(entries, bsibbSortSpare);
    // Equal prefixes: the whole keys and reference numbers decide, and keys stored twice are found
    // (a sort compares every two neighbours it leaves).
    auto less = [&](const TqmSortEntry& x, const TqmSortEntry& y)
    { return CompareSlots(at(x.Index), at(y.Index)) < 0; };
    for (auto first = entries.begin(); first != entries.end();)
    {
        auto last = first + 1;
        while (last != entries.end() && last->Prefix == first->Prefix)
            ++last;
        // The radix sort is stable, so a group that arrived in order is still in order and one
        // pass of comparisons is enough.
        if (last - first > 1 && !std::is_sorted(first, last, less)) std::sort(first, last, less);
        first = last;
    }
    // The slots move into their order in place, cycle by cycle, each once: a sorted copy beside the
    // container would be as large as its keys, fresh memory on a first build. A slot's entry is marked
    // done by pointing at itself. Slots are whole multiples of 16 bytes: moved 16 at a time, without a
    // call per slot.
    auto move = [width](uint8_t* aTo, const uint8_t* aFrom)
    {
        for (size_t k = 0; k < width; k += 16)
            std::memcpy(aTo + k, aFrom + k, 16);
    };
    std::vector<uint8_t>& held = bsibbSortSlots;
    held.resize(width);
    for (uint32_t i = 0; i < aCount; ++i)
    {
        // Either the slot was in its place from the start or an earlier cycle has already filled
        // it.
        if (entries[i].Index == i) continue;
        // The first slot of the cycle is overwritten first, so it waits outside. With indexes 2,
        // 0, 1: slot 0 is held, slot 2 moves to 0, slot 1 moves to 2, and the held slot goes to 1.
        move(held.data(), at(i));
        uint32_t to = i;
        for (uint32_t from = entries[to].Index; from != i; from = entries[to].Index)
        {
            move(at(to), at(from));
            entries[to].Index = to;
            to = from;
        }
        move(at(to), held.data());
        entries[to].Index = to;
    }
}

// Used for keys without a sort prefix. The bounds are signed because the part left of a pivot at
// slot 0 is the empty range 0 to -1.
void TqmStaticKeyBstarTreeIndexBulkBuilder::QuickSort(uint8_t* aSlots, uint32_t aCount)
{
    const size_t width = bsibbKeyLength;
    auto at = [&](int64_t i) { return aSlots + size_t(i) * width; };
    // Slots are whole multiples of 16 bytes: swapped a word at a time.
    auto swap = [&](int64_t i, int64_t j)
    {
        if (i == j) return;
        uint8_t *a = at(i), *b = at(j);
        for (size_t k = 0; k < width; k += 8)
        {
            uint64_t x, y;
            std::memcpy(&x, a + k, 8);
            std::memcpy(&y, b + k, 8);
            std::memcpy(a + k, &y, 8);
            std::memcpy(b + k, &x, 8);
        }
    };
    struct Range
    {
        int64_t Low, High;
    };
    Range stack[cSortStack];
    int depth = 0;
    Range r{0, int64_t(aCount) - 1};
    for (;;)
    {
        while (r.Low < r.High)
        {
            if (r.High - r.Low + 1 > cMedianOfThree)
            {
                // Puts the first, middle and last slots in order, then moves the median to High,
                // where the partition expects its pivot. Input that is nearly in order thus does
                // not split into one large and one empty part.
                const int64_t mid = r.Low + (r.High - r.Low) / 2;
                if (CompareSlots(at(mid), at(r.Low)) < 0) swap(mid, r.Low);
                if (CompareSlots(at(r.High), at(r.Low)) < 0) swap(r.High, r.Low);
                if (CompareSlots(at(r.High), at(mid)) < 0) swap(r.High, mid);
                swap(mid, r.High);
            }
            // The pivot stays at High while the others are partitioned around it.
            int64_t store = r.Low;
            for (int64_t i = r.Low; i < r.High; ++i)
                if (CompareSlots(at(i), at(r.High)) < 0) swap(i, store++);
            swap(store, r.High);
            Range left{r.Low, store - 1}, right{store + 1, r.High};
            const bool leftLarger = left.High - left.Low > right.High - right.Low;
            qmStorageAssert(depth < cSortStack, u"The container sort's stack overflowed");
            // The larger part waits while the smaller one, at most half the range, is worked on.
            // So 262144 slots, a container of 16-byte slots, need at most 18 entries.
            stack[depth++] = leftLarger ? left : right;
            r = leftLarger ? right : left;
        }
        if (depth == 0) return;
        r = stack[--depth];
    }
}

uint32_t TqmStaticKeyBstarTreeIndexBulkBuilder::InsertKey(int64_t aRefNr, const uint8_t* aRecord,
                                                          TqmBaseTransaction*)
{
    if (!bsibbhCurrentContainer || !bsibbhCurrentContainer->NextSlot())
    {
        // The pointer is cleared before the container is finished, so an exception from the sort
        // does not leave a finished container as the current one. The list still owns it.
        if (bsibbhCurrentContainer) FinishContainer(std::exchange(bsibbhCurrentContainer, nullptr));
        bsibbhCurrentContainer = NewContainer(false);
    }
    uint8_t* slot = bsibbhCurrentContainer->NextSlot();
    // The key is built straight into the unclaimed slot. If the record is excluded or fails,
    // nothing is committed and the next key overwrites it.
    const uint32_t built = bibbKeyEngine->BuildKey(aRecord, slot, aRefNr, false);
    if (built == qmKeyExcluded) return 0;
    if (built != 0) return built;
    qmPutInt64(slot, bsibbKeyLength - 8, aRefNr);
    bsibbhCurrentContainer->Commit();
    // The tree's shape is planned from this total, so it must count exactly the committed keys.
    ++bsibbTotalKeyCount;
    return 0;
}

// Takes the next key of a merge. While there is no tree builder the keys collect in new
// containers, which become a longer run; once it exists they go into the tree and aOut stays
// empty.
void TqmStaticKeyBstarTreeIndexBulkBuilder::PassOn(const uint8_t* aSlot, std::vector<TqmKeyContainer*>& aOut)
{
    if (bsibbTreeBuilder)
    {
        bsibbTreeBuilder->InsertKey(aSlot);
        return;
    }
    if (aOut.empty() || !aOut.back()->NextSlot())
    {
        if (!aOut.empty()) aOut.back()->Finish();
        aOut.push_back(NewContainer(true));
    }
    aOut.back()->InsertMergedKey(aSlot);
}

// Merges sorted runs into one sequence and uses up their containers. The cursors point at the
// vectors inside aRuns, so those must not be moved or resized meanwhile.
std::vector<TqmKeyContainer*>
TqmStaticKeyBstarTreeIndexBulkBuilder::Merge(std::vector<std::vector<TqmKeyContainer*>> aRuns)
{
    struct Cursor
    {
        std::vector<TqmKeyContainer*>* Run;
        size_t Index;
        TqmKeyContainer* Current() const { return Index < Run->size() ? (*Run)[Index] : nullptr; }
        const uint8_t* Key() const { return Current()->kcGetKey(Current()->kcCurrent); }
    };
    auto open = [](Cursor& c)
    {
        if (TqmKeyContainer* container = c.Current())
        {
            container->Lock();
            container->kcCurrent = 0;
        }
    };
    // The cursors with keys left, by their next keys. A cursor goes back in before the first whose key
    // is larger, so that it meets every equal key on the way (and a key stored twice is found).
    std::vector<Cursor> live;
    auto place = [&](const Cursor& c, size_t aFrom)
    {
        auto at = live.begin() + ptrdiff_t(aFrom);
        while (at != live.end() && CompareSlots(at->Key(), c.Key()) < 0)
            ++at;
        live.insert(at, c);
    };
    for (std::vector<TqmKeyContainer*>& run : aRuns)
    {
        Cursor c{&run, 0};
        open(c);
        if (c.Current()) place(c, 0);
    }
    std::vector<TqmKeyContainer*> out;
    while (!live.empty())
    {
        Cursor& c = live.front();
        PassOn(c.Key(), out);
        TqmKeyContainer* container = c.Current();
        if (++container->kcCurrent == container->KeyCount())
        {
            // A container is freed as soon as its last key has been passed on, so the scratch
            // space of the input shrinks while the output grows.
            DropContainer(container);
            ++c.Index;
            open(c);
            if (!c.Current())
            {
                live.erase(live.begin());
                continue;
            }
        }
        // Most keys come from the same cursor as the one before: one comparison decides.
        if (live.size() == 1 || CompareSlots(c.Key(), live[1].Key()) < 0) continue;
        // Copied because erasing the front ends the reference c. The cursor now in front was just
        // found to have the smaller key, so the search for a place starts behind it.
        const Cursor moved = c;
        live.erase(live.begin());
        place(moved, 1);
    }
    // Full containers were finished when their successor was started; only the last one is still
    // open.
    if (!out.empty()) out.back()->Finish();
    return out;
}

// A single run is already in order throughout, so its keys go to the tree with no further
// comparison.
void TqmStaticKeyBstarTreeIndexBulkBuilder::StreamRun(std::vector<TqmKeyContainer*>& aRun)
{
    for (TqmKeyContainer* container : aRun)
    {
        container->Lock();
        const uint32_t count = container->KeyCount();
        const uint8_t* slot = container->kcGetKey(0);
        for (uint32_t i = 0; i < count; ++i, slot += bsibbKeyLength)
            bsibbTreeBuilder->InsertKey(slot);
        DropContainer(container);
    }
    aRun.clear();
}

uint32_t TqmStaticKeyBstarTreeIndexBulkBuilder::Finalize(TqmBaseTransaction* aTrans)
{
    try
    {
        // No key was ever offered, so no tree is built and the index header is not touched here.
        // The same holds further down when every container turned out empty.
        if (!bsibbhCurrentContainer) return 0;
        FinishContainer(std::exchange(bsibbhCurrentContainer, nullptr));
        // Every container is sorted: the sort's buffers go.
        for (auto* buffer : {&bsibbSortEntries, &bsibbSortSpare})
            std::vector<TqmSortEntry>().swap(*buffer);
        std::vector<uint8_t>().swap(bsibbSortSlots);
        if (bsibbContainers.empty()) return 0;

        // Runs: containers whose key ranges follow each other.
        std::vector<TqmKeyContainer*> order = bsibbContainers;
        std::stable_sort(order.begin(), order.end(),
                         [&](TqmKeyContainer* x, TqmKeyContainer* y)
                         { return CompareSlots(x->kcFirstKey.data(), y->kcFirstKey.data()) < 0; });
        using Run = std::vector<TqmKeyContainer*>;
        std::vector<Run> runs;
        // Each round takes the container with the smallest first key and appends those that start
        // after the run's end. Ranges 1-10, 5-20, 11-30 and 21-40 give two runs: 1-10 with 11-30,
        // and 5-20 with 21-40. The rest keeps its order for the next round.
        while (!order.empty())
        {
            Run run{order.front()};
            std::vector<TqmKeyContainer*> rest;
            for (size_t i = 1; i < order.size(); ++i)
                if (CompareSlots(order[i]->kcFirstKey.data(), run.back()->kcLastKey.data()) >= 0)
                    run.push_back(order[i]);
                else
                    rest.push_back(order[i]);
            runs.push_back(std::move(run));
            order = std::move(rest);
        }
        // Larger runs first.
        auto before = [&](const Run& x, const Run& y)
        {
            if (x.size() != y.size()) return x.size() > y.size();
            // Comparing a run with itself reaches the same key buffer and yields no duplicate
            // error.
            return CompareSlots(x.front()->kcFirstKey.data(), y.front()->kcFirstKey.data()) < 0;
        };
        std::sort(runs.begin(), runs.end(), before);
        // The smallest runs are merged, a few at a time, until few remain; those go into the tree.
        while (runs.size() > cMergeFanIn)
        {
            std::vector<Run> smallest(std::make_move_iterator(runs.end() - cMergeFanIn),
                                      std::make_move_iterator(runs.end()));
            runs.erase(runs.end() - cMergeFanIn, runs.end());
            Run merged = Merge(std::move(smallest));
            runs.insert(std::upper_bound(runs.begin(), runs.end(), merged, before), std::move(merged));
        }
        // Created only now, because its existence switches PassOn from containers to the tree, and
        // because its constructor plans from the final key count.
        bsibbTreeBuilder = qmNew<TqmTreeBuilder>(this, aTrans);
        if (runs.size() == 1)
            StreamRun(runs.front());
        else
            Merge(std::move(runs));
        bsibbTreeBuilder->Finalize();
        qmFreeAndNil(bsibbTreeBuilder);
        return 0;
    }
    catch (...)
    {
        // The tree builder goes first and releases the nodes it holds. Both calls leave nothing
        // behind for the destructor to free again.
        qmFreeAndNil(bsibbTreeBuilder);
        FreeContainers();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------
// The tree builder

TqmTreeBuilder::TqmTreeBuilder(TqmStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer,
                               TqmBaseTransaction* aTrans)
    : tbBulkIndexer(aBulkIndexer), tbIndexEngine(aBulkIndexer->bsibbIndexEngine),
      tbIndexHeaderAccess(tbIndexEngine->CreateHeaderAccess(aTrans, true, true))
{
    const uint64_t maxI = tbIndexEngine->ieMaxInternalNodeKeyCount,
                   maxL = tbIndexEngine->ieMaxLeafNodeKeyCount;
    // Nodes about 80 % full, but never at the maximum and always above half of it.
    uint64_t k = uint64_t(0.8 * double(maxI));
    if (k >= maxI) k = maxI - 1;
    if (k <= maxI / 2) k = maxI / 2 + 1;
    uint64_t l = uint64_t(0.8 * double(maxL));
    if (l >= maxL) l = maxL - 1;
    if (l < maxL / 2) l = maxL / 2 + 1;
    tbInternalNodeKeyCount = uint32_t(k);
    tbLeafNodeKeyCount = uint32_t(l);

    // Leaves, then internal levels while a level has more than one node. A share below the fill a
    // delete keeps ((max + 1) div 2) is avoided by fewer, fuller nodes.
    const uint64_t total = aBulkIndexer->bsibbTotalKeyCount;
    const uint64_t minL = (maxL + 1) / 2, minI = (maxI + 1) / 2;
    uint64_t leaves = std::max<uint64_t>(1, (total + l - 1) / l);
    // With at most 10 keys in a leaf, a fill of 8 and a minimum of 5, 9 keys would give two leaves
    // with too few; 9 / 5 makes it one leaf of 9.
    if (leaves > 1 && total < leaves * minL) leaves = std::max<uint64_t>(1, total / minL);
    tbLeaves.Items = total;
    tbLeaves.Nodes = leaves;
    const uint64_t largest = (total + leaves - 1) / leaves;
    // Splits the free slots between both ends of a leaf: a maximum of 100 and a fill of 80 start
    // at slot 10. The largest share is taken into account so that the fullest leaf still ends
    // within the node.
    tbLeafNodeFirstKey = uint32_t((maxL - std::max(l, largest)) / 2);
    for (uint64_t below = leaves; below >= 2;)
    {
        // A node with n keys has n + 1 children. With at most 4 keys, at least 2 and a fill of 3,
        // 5 children would ask for 2 nodes, but fewest and most are both 1, so one node takes all
        // 5. The upper bound is raised to fewest because clamp needs ordered bounds.
        const uint64_t fewest = (below + maxI) / (maxI + 1), most = std::max<uint64_t>(1, below / (minI + 1));
        const uint64_t nodes = std::clamp((below + k) / (k + 1), fewest, std::max(fewest, most));
        Level level;
        level.Items = below;
        level.Nodes = nodes;
        tbCurrentInternal.push_back(std::move(level));
        below = nodes;
    }
}

// The last node of each level is still held after a successful build too, as Finalize releases
// none; they are released here, before the header access is freed.
TqmTreeBuilder::~TqmTreeBuilder()
{
    if (tbLeaves.Block) tbLeaves.Release.Release(tbLeaves.Block);
    for (Level& level : tbCurrentInternal)
        if (level.Block) level.Release.Release(level.Block);
    qmFree(tbIndexHeaderAccess);
}

void TqmTreeBuilder::StartLeaf()
{
    TqmReleaseMethod release;
    PqmBlock leaf = tbIndexEngine->NewNode(tbIndexHeaderAccess, true, release);
    const TqmBlockNumber number = qmBlockNumberOf(leaf);
    SetWindow(leaf, int32_t(tbLeafNodeFirstKey), 0);
    // The old leaf can be linked only once the new block number is known, and must be linked
    // before it is released. So two leaves are held for a moment.
    if (tbLeaves.Block)
    {
        qmPutInteger(tbLeaves.Block, qmbnNext, int32_t(number));
        qmPutInteger(leaf, qmbnPrev, int32_t(tbLeaves.Number));
        tbLeaves.Release.Release(tbLeaves.Block);
        ++tbLeaves.Node;
    }
    tbLeaves.Block = leaf;
    tbLeaves.Release = release;
    tbLeaves.Number = number;
    tbLeaves.Taken = 0;
    // Read after Node has advanced, so that it applies to the new leaf.
    tbLeafShare = tbLeaves.Share();
}

// Keys must arrive in ascending order, as each is put directly behind the one before.
void TqmTreeBuilder::InsertKey(const uint8_t* aSlot)
{
    if (!tbLeaves.Block)
        StartLeaf();
    else if (tbLeaves.Taken == tbLeafShare)
    {
        const TqmStaticKeyBstarTreeIndexEngine& e = *tbIndexEngine;
        const uint8_t* last = tbLeaves.Block + e.LeafSlot(int32_t(tbLeafNodeFirstKey + tbLeaves.Taken - 1));
        // The separator is the last key of the closing leaf, so keys up to and including it lie on
        // the left. It is copied because StartLeaf releases that block.
        std::vector<uint8_t> separator(last, last + e.ieNodeKeyLength);
        const TqmBlockNumber left = tbLeaves.Number;
        StartLeaf();
        InsertSeparator(0, separator.data(), left, tbLeaves.Number);
    }
    tbIndexEngine->PutLeafEntry(tbLeaves.Block, int32_t(tbLeafNodeFirstKey + tbLeaves.Taken), aSlot,
                                qmGetInt64(aSlot, tbBulkIndexer->SlotLength() - 8));
    ++tbLeaves.Taken;
    SetWindow(tbLeaves.Block, int32_t(tbLeafNodeFirstKey), int32_t(tbLeaves.Taken));
}

void TqmTreeBuilder::StartInternal(size_t aLevel, TqmBlockNumber aFirstChild)
{
    Level& level = tbCurrentInternal[aLevel];
    TqmReleaseMethod release;
    PqmBlock node = tbIndexEngine->NewNode(tbIndexHeaderAccess, false, release);
    qmPutInteger(node, tbIndexEngine->TreePointer(0), int32_t(aFirstChild));
    if (level.Block)
    {
        level.Release.Release(level.Block);
        ++level.Node;
    }
    level.Block = node;
    level.Release = release;
    level.Number = qmBlockNumberOf(node);
    // Taken counts children on internal levels, not keys: a node begins with one child and no key.
    level.Taken = 1;
}

void TqmTreeBuilder::InsertSeparator(size_t aLevel, const uint8_t* aSeparator, TqmBlockNumber aLeft,
                                     TqmBlockNumber aRight)
{
    qmStorageAssert(aLevel < tbCurrentInternal.size(), u"The bulk build made more nodes than it planned");
    Level& level = tbCurrentInternal[aLevel];
    // A level gets its first node when the level below has its second, so the left node has not
    // been recorded yet and becomes child 0.
    if (!level.Block) StartInternal(aLevel, aLeft);
    // With a share of 3, children A, B and C use two separators. The one before D is not stored on
    // this level: D opens the next node and the separator moves up. The planned shares keep the
    // top level from filling up before the keys end.
    if (level.Taken == level.Share())
    {
        // The node is closed: the separator goes up between it and the next one.
        const TqmBlockNumber closed = level.Number;
        StartInternal(aLevel, aRight);
        InsertSeparator(aLevel + 1, aSeparator, closed, level.Number);
        return;
    }
    const TqmStaticKeyBstarTreeIndexEngine& e = *tbIndexEngine;
    // The second child finds Taken at 1 and gets key 0 and pointer 1, so key n always stands
    // between pointers n and n + 1.
    const int32_t key = int32_t(level.Taken - 1);
    std::memcpy(level.Block + e.InternalKey(key), aSeparator, e.ieNodeKeyLength);
    qmPutInteger(level.Block, e.TreePointer(key + 1), int32_t(aRight));
    ++level.Taken;
    SetWindow(level.Block, 0, key + 1);
}

void TqmTreeBuilder::Finalize()
{
    auto complete = [](const Level& aLevel)
    { return aLevel.Block && aLevel.Node + 1 == aLevel.Nodes && aLevel.Taken == aLevel.Share(); };
    bool whole = complete(tbLeaves);
    for (const Level& level : tbCurrentInternal)
        whole = whole && complete(level);
    // Checked before the root is written, so the header is not pointed at a tree whose nodes
    // differ from the plan.
    qmStorageAssert(whole, u"The bulk build did not make the tree it planned");
    // When all keys fit into one leaf there is no internal level and that leaf is the root;
    // otherwise the last level planned has exactly one node.
    const Level& top = tbCurrentInternal.empty() ? tbLeaves : tbCurrentInternal.back();
    tbIndexHeaderAccess->SetIndexRoot(int32_t(top.Number));
    tbIndexHeaderAccess->SetIndexKeyCount(uint32_t(tbLeaves.Items));
}

} // namespace qm
