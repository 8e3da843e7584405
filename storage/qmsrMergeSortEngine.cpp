/*
 * Puts records in key order, in memory while they fit one buffer and through merged run tables
 * otherwise. Put copies records into slots and has WriteRun empty a full buffer. The first fetch
 * goes through StartFetching, which sorts the buffer in place or writes the rest as a last run and
 * lets MergePasses open the final inputs. From then on Peek shows the next record from either
 * source and Take copies it to msLast and moves on. While merging, a Take has to follow a Peek,
 * because msFirstInput carries the choice between them.
 */
#include "storage/qmsrMergeSortEngine.h"

#include "foundation/qmllUtils.h"
#include "storage/qmsdKeyEngineBase.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qm
{

namespace
{

constexpr uint32_t cEndOfTable = 8706;
constexpr uint32_t cInvalidParameter = 9986;
constexpr int32_t cStackDepth = 32;

} // namespace

QM_CLASS_INFO(TqmMergeSortEngine, TqmBaseSortEngine)

TqmMergeSortEngine::TqmMergeSortEngine(IqmSortRunStore* aDB, TqmDataDictionary* aDict,
                                       TqmIndexDescriptor* aIndexDesc, uint32_t aBufferSize)
    : TqmBaseSortEngine(aDB, aDict, aIndexDesc)
{
    // A record longer than the buffer still gets one slot.
    const size_t bufferSize = std::max<size_t>(aBufferSize, bsRecLenBuf);
    // A record of 100 bytes takes a slot of 112, so 1048576 bytes hold 9362 records and the last
    // 32 bytes stay unused.
    msMaxRecCount = uint32_t(bufferSize / bsRecLenBuf);
    msBuffer = static_cast<uint8_t*>(qmGetMem(bufferSize));
    msLast = static_cast<uint8_t*>(qmGetMem(bsRecLenBuf));
    msBufferRefs.resize(msMaxRecCount);
}

TqmMergeSortEngine::~TqmMergeSortEngine()
{
    for (TqmSortRunTable* run : msCursorList)
        qmFree(run);
    for (uint8_t* record : msMergeRecord)
        if (record) qmFreeMem(record);
    qmFreeMem(msLast);
    qmFreeMem(msBuffer);
}

TqmBaseSortEngine* TqmMergeSortEngine::Create(IqmSortRunStore* aDB, TqmDataDictionary* aDict,
                                              TqmIndexDescriptor* aIndexDesc)
{
    return qmNew<TqmMergeSortEngine>(aDB, aDict, aIndexDesc);
}

bool TqmMergeSortEngine::Less(const uint8_t* aRecord1, const uint8_t* aRecord2) const
{
    return bsKeyEngine->CompareRecord(aRecord1, aRecord2) < 0;
}

// ---------------------------------------------------------------------------------------------------
// Putting

uint32_t TqmMergeSortEngine::Put(const uint8_t* aRecord)
{
    qmStorageAssert(msState != qmspGetting, u"A record was put into a sort that is being fetched");
    if (!aRecord) throw EqmMergeSortEngineException(cInvalidParameter, u"No record to sort");
    msState = qmspPutting;
    // A full buffer is written only when one more record arrives, so exactly msMaxRecCount records
    // still sort in memory. On an error the new record is neither stored nor counted.
    if (msRecCount == msMaxRecCount)
        if (uint32_t written = WriteRun()) return written;
    std::memcpy(msBuffer + msBufferOffset, aRecord, bsRecLen);
    msBufferOffset += bsRecLenBuf;
    ++msRecCount;
    ++msTotalCount;
    return 0;
}

void TqmMergeSortEngine::SortBuffer()
{
    for (uint32_t i = 0; i < msRecCount; ++i)
        msBufferRefs[i] = i;
    if (msRecCount < 2) return;
    auto rec = [this](int64_t aIndex) { return Slot(msBufferRefs[size_t(aIndex)]); };
    auto swap = [this](int64_t a, int64_t b) { std::swap(msBufferRefs[size_t(a)], msBufferRefs[size_t(b)]); };
    // Pushing the larger side and going on with the smaller keeps the stack within 32 pairs.
    std::pair<int64_t, int64_t> stack[cStackDepth];
    int32_t depth = 0;
    stack[depth++] = {0, int64_t(msRecCount) - 1};
    uint32_t steps = 0;
    while (depth > 0)
    {
        auto [low, high] = stack[--depth];
        while (low < high)
        {
            const int64_t n = high - low + 1;
            const int64_t middle = low + n / 2;
            // The pivot is the address of a record, not a position in msBufferRefs, so swapping
            // references during the scans does not change it.
            const uint8_t* pivot;
            int64_t i, j;
            if (n >= 16)
            {
                // The median of three at high - 1; low and high bound both scans.
                if (Less(rec(middle), rec(low))) swap(middle, low);
                if (Less(rec(high), rec(low))) swap(high, low);
                if (Less(rec(high), rec(middle))) swap(high, middle);
                swap(middle, high - 1);
                pivot = rec(high - 1);
                i = low + 1;
                j = high - 2;
            }
            else
            {
                pivot = rec(middle);
                i = low;
                j = high;
            }
            do
            {
                // Both scans stop at a record equal to the pivot, which keeps them inside the
                // range without an index check. Keys 3, 1, 2 take the pivot 1: i stays at 0, j
                // goes down to 1, and the swap gives 1, 3, 2 with i = 1 and j = 0, leaving only
                // [1, 2] to sort.
                while (Less(rec(i), pivot))
                    ++i;
                while (Less(pivot, rec(j)))
                    --j;
                if (i <= j)
                {
                    if (i < j) swap(i, j);
                    ++i;
                    --j;
                }
                if (++steps % 100 == 0) qmCheckTimeout();
            } while (j >= i);
            // Left [low, j], right [i, high].
            if (j - low < high - i)
            {
                if (high - i >= 1) stack[depth++] = {i, high};
                high = j;
            }
            else
            {
                if (j - low >= 1) stack[depth++] = {low, j};
                low = i;
            }
        }
    }
}

uint32_t TqmMergeSortEngine::WriteRun()
{
    SortBuffer();
    if (!bsDB) throw EqmMergeSortEngineException(cInvalidParameter, u"The sort has no place for its runs");
    TqmSortRunTable* run = bsDB->CreateRunTable(bsDictNoIdx, qmRemainingTimeout());
    for (uint32_t i = 0; i < msRecCount; ++i)
    {
        // Until the run is in msCursorList the destructor would not free it, so both an exception
        // and an error code free it here.
        uint32_t inserted;
        try
        {
            inserted = run->Insert(Slot(msBufferRefs[i]));
        }
        catch (...)
        {
            qmFree(run);
            throw;
        }
        if (inserted != 0)
        {
            qmFree(run);
            return inserted;
        }
    }
    msCursorList.push_back(run);
    // The buffer is emptied only after the whole run is written; a failed write leaves its records
    // and their count as they were.
    msRecCount = 0;
    msBufferOffset = 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Merging

void TqmMergeSortEngine::DropRun(TqmSortRunTable* aRun)
{
    msCursorList.erase(std::find(msCursorList.begin(), msCursorList.end(), aRun));
    qmFree(aRun);
}

void TqmMergeSortEngine::AdvanceInput(int32_t aInput)
{
    const uint32_t read = msMergeCursor[aInput]->ReadNext(msMergeRecord[aInput]);
    if (read == 0) return;
    if (read != cEndOfTable) throw EqmMergeSortEngineException(int64_t(read));
    DropRun(msMergeCursor[aInput]);
    // The last input takes the place of the one that ended.
    const int32_t last = --msMergeCursorCount;
    msMergeCursor[aInput] = msMergeCursor[last];
    // The buffers are swapped, not copied, so each slot keeps one for the next pass. If input 1 of
    // 5 ends, input 4 moves to slot 1 with its current record and the count falls to 4.
    std::swap(msMergeRecord[aInput], msMergeRecord[last]);
    msMergeCursor[last] = nullptr;
}

void TqmMergeSortEngine::OpenMergeInputs()
{
    msMergeCursorCount = 0;
    const int32_t count = int32_t(std::min<size_t>(cFanIn, msCursorList.size()));
    for (int32_t k = 0; k < count; ++k)
    {
        if (!msMergeRecord[k]) msMergeRecord[k] = static_cast<uint8_t*>(qmGetMem(bsRecLenBuf));
        msMergeCursor[k] = msCursorList[size_t(k)];
        msMergeCursor[k]->SetToBegin();
    }
    msMergeCursorCount = count;
    // Backwards, so that an empty run dropping out moves only inputs already read.
    for (int32_t k = count - 1; k >= 0; --k)
        AdvanceInput(k);
    msFirstInput = -1;
}

int32_t TqmMergeSortEngine::FirstInput()
{
    int32_t first = msMergeCursorCount > 0 ? 0 : -1;
    for (int32_t k = 1; k < msMergeCursorCount; ++k)
        if (Less(msMergeRecord[k], msMergeRecord[first])) first = k;
    return first;
}

void TqmMergeSortEngine::MergePasses()
{
    // Each pass uses up five runs and adds one: 12 runs become 8, then 4, which are left to be
    // merged during the fetch.
    while (msCursorList.size() > size_t(cFanIn))
    {
        OpenMergeInputs();
        TqmSortRunTable* output = bsDB->CreateRunTable(bsDictNoIdx, qmRemainingTimeout());
        // The output is listed before it is filled, so the destructor frees it if an insert or a
        // read raises. At the back of the list it is merged again only after the older runs.
        msCursorList.push_back(output);
        uint32_t moved = 0;
        for (int32_t k = FirstInput(); k >= 0; k = FirstInput())
        {
            if (moved++ % 1000 == 0) qmCheckTimeout();
            if (uint32_t inserted = output->Insert(msMergeRecord[k]))
                throw EqmMergeSortEngineException(int64_t(inserted));
            AdvanceInput(k);
        }
    }
    OpenMergeInputs();
}

// ---------------------------------------------------------------------------------------------------
// Fetching

uint32_t TqmMergeSortEngine::StartFetching()
{
    if (msState == qmspGetting) return msPrepareResult;
    msState = qmspGetting;
    msRunIndex = msRecCount;
    if (msRecCount == 0 && msCursorList.empty()) return msPrepareResult = cEndOfTable;
    if (msCursorList.empty())
    {
        SortBuffer();
        msRunIndex = 0;
        return 0;
    }
    try
    {
        // Records still in the buffer become the last run, since Peek reads either from the buffer
        // or from the merge inputs, not from both.
        if (msRecCount > 0)
            if (uint32_t written = WriteRun()) return msPrepareResult = written;
        msMerging = true;
        MergePasses();
    }
    catch (const EqmBaseException& e)
    {
        // An exception without a code is kept as 9986, because a stored 0 would tell the next
        // fetch that the runs are ready.
        msPrepareResult = e.ErrorCode() ? e.ErrorCode() : cInvalidParameter;
        throw;
    }
    catch (...)
    {
        // Runs half merged cannot be fetched from.
        msPrepareResult = cInvalidParameter;
        throw;
    }
    return 0;
}

const uint8_t* TqmMergeSortEngine::Peek()
{
    if (!msMerging) return msRunIndex < msRecCount ? Slot(msBufferRefs[msRunIndex]) : nullptr;
    if (msFirstInput < 0) msFirstInput = FirstInput();
    return msFirstInput < 0 ? nullptr : msMergeRecord[msFirstInput];
}

void TqmMergeSortEngine::Take(const uint8_t* aRecord, bool& aKeyChanged)
{
    // The key is compared before msLast is overwritten; the first record of the sort counts as a
    // changed key.
    aKeyChanged = !msHaveLast || bsKeyEngine->CompareRecord(msLast, aRecord) != 0;
    // The copy comes before AdvanceInput, which while merging reads the next record into the very
    // buffer aRecord points to.
    std::memcpy(msLast, aRecord, bsRecLen);
    msHaveLast = true;
    if (!msMerging)
    {
        ++msRunIndex;
        return;
    }
    const int32_t input = msFirstInput;
    msFirstInput = -1;
    AdvanceInput(input);
}

uint32_t TqmMergeSortEngine::Get(PqmByteArray aRecord)
{
    if (uint32_t prepared = StartFetching()) return prepared;
    const uint8_t* next = Peek();
    if (!next) return cEndOfTable;
    bool changed;
    Take(next, changed);
    // Without aRecord the record is still taken, so such a call skips one.
    if (aRecord) std::memcpy(aRecord, msLast, bsRecLen);
    return 0;
}

bool TqmMergeSortEngine::IterateRecords(PPqmByteArray aData, bool* aKeyChanged,
                                        const TqmRecordIterator& aIterator, void* aCookie, bool aSameKey)
{
    // A failure to prepare the runs is raised: a False answer would read as "no records".
    if (uint32_t prepared = StartFetching())
    {
        if (prepared == cEndOfTable) return false;
        throw EqmMergeSortEngineException(int64_t(prepared));
    }
    // If *aData holds a buffer, each record is copied there; if it is nil, *aData is pointed at
    // msLast, whose content changes with the next record taken.
    PqmByteArray target = aData ? *aData : nullptr;
    bool delivered = false;
    for (const uint8_t* next = Peek(); next; next = Peek())
    {
        // The record with the new key has only been peeked at, so the next call starts with it.
        // For keys 1, 1, 2 the first call delivers two records and the second delivers the 2; both
        // answer true, and a third answers false.
        if (aSameKey && delivered && bsKeyEngine->CompareRecord(msLast, next) != 0) return true;
        bool changed;
        Take(next, changed);
        if (aKeyChanged) *aKeyChanged = changed;
        PqmByteArray record = msLast;
        if (target)
        {
            std::memcpy(target, msLast, bsRecLen);
            record = target;
        }
        else if (aData)
            *aData = msLast;
        delivered = true;
        // A stop answers false even after records were delivered. The current record is already
        // taken, so a later fetch goes on behind it.
        if (aIterator(aCookie, 0, record) == rirStop) return false;
    }
    return delivered;
}

bool TqmMergeSortEngine::Iterate(PPqmByteArray aData, bool* aKeyChanged, const TqmRecordIterator& aIterator,
                                 void* aCookie)
{
    return IterateRecords(aData, aKeyChanged, aIterator, aCookie, false);
}

bool TqmMergeSortEngine::IterateSameKey(PPqmByteArray aData, const TqmRecordIterator& aIterator,
                                        void* aCookie)
{
    return IterateRecords(aData, nullptr, aIterator, aCookie, true);
}

void qmStartMergeSortEngine()
{
    // Create passes no buffer size, so engines made through the hook use cBufferSize.
    qmInstallHook<TqmSortEngineClass>(qmSortEngineClass, &TqmMergeSortEngine::Create);
}

void qmStopMergeSortEngine()
{
    qmRemoveHook<TqmSortEngineClass>(qmSortEngineClass, &TqmMergeSortEngine::Create);
}

} // namespace qm
