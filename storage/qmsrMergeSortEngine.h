#pragma once
// The merge sort: records are collected in a 1 MB buffer of whole-record slots (the record length
// rounded up to 16); a full buffer is sorted in memory (only 32-bit slot numbers move) and written as a
// run table. When fetching begins, runs are merged five at a time into new runs until at most five
// remain, and those are merged while the records are fetched. With no more records than one buffer
// holds no run table is made at all.
//
// Phases: empty -> putting (Put) -> getting (the first Get, Iterate or IterateSameKey); there is no
// way back. Long loops check the thread's deadline (every 100 exchange steps of the in-memory sort,
// every 1000 merged records).

#include "storage/qmsrSortEngineBase.h"

#include <cstdint>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmMergeSortEngineException, EqmBaseSortEngineException)

enum TqmSortState : uint8_t
{
    qmspEmpty,
    qmspPutting,
    qmspGetting,
};

class TqmMergeSortEngine : public TqmBaseSortEngine
{
    QM_CLASS(TqmMergeSortEngine)

  public:
    static constexpr uint32_t cBufferSize = 1048576;
    static constexpr int32_t cFanIn = 5;

    // aBufferSize: the bytes of the record buffer (tests sort the same records with smaller ones).
    TqmMergeSortEngine(IqmSortRunStore* aDB, TqmDataDictionary* aDict, TqmIndexDescriptor* aIndexDesc,
                       uint32_t aBufferSize = cBufferSize);
    // Frees the buffers and every run table still held.
    ~TqmMergeSortEngine() override;

    static TqmBaseSortEngine* Create(IqmSortRunStore* aDB, TqmDataDictionary* aDict,
                                     TqmIndexDescriptor* aIndexDesc);

    uint32_t Get(PqmByteArray aRecord) override;
    uint32_t Put(const uint8_t* aRecord) override;
    bool Iterate(PPqmByteArray aData, bool* aKeyChanged, const TqmRecordIterator& aIterator,
                 void* aCookie) override;
    bool IterateSameKey(PPqmByteArray aData, const TqmRecordIterator& aIterator, void* aCookie) override;

    // Records one buffer holds.
    uint32_t MaxRecordCount() const { return msMaxRecCount; }
    uint32_t TotalCount() const { return msTotalCount; }
    TqmSortState State() const { return msState; }

  private:
    uint8_t* Slot(uint32_t aSlot) const { return msBuffer + size_t(aSlot) * bsRecLenBuf; }
    bool Less(const uint8_t* aRecord1, const uint8_t* aRecord2) const;
    void SortBuffer();
    // Sorts the buffer into a new run table; 0 or the run's insert error (the run is then dropped).
    uint32_t WriteRun();
    // The first fetch prepares the runs: 0, 8706 without records, or the error of the last run
    // (kept for every later fetch).
    uint32_t StartFetching();
    // Merges the five oldest runs into a new one until at most five remain.
    void MergePasses();
    void OpenMergeInputs();
    // The input whose current record comes first (the lower input on equal keys); -1 when all ended.
    int32_t FirstInput();
    // Reads input aInput's next record; an input at its end is dropped with its run.
    void AdvanceInput(int32_t aInput);
    void DropRun(TqmSortRunTable* aRun);
    // The next record in order without taking it; nil at the end.
    const uint8_t* Peek();
    // Takes the record Peek showed into msLast (key-changed flag out).
    void Take(const uint8_t* aRecord, bool& aKeyChanged);
    bool IterateRecords(PPqmByteArray aData, bool* aKeyChanged, const TqmRecordIterator& aIterator,
                        void* aCookie, bool aSameKey);

    uint8_t* msBuffer = nullptr;
    std::vector<uint32_t> msBufferRefs;
    uint32_t msBufferOffset = 0;
    // Run tables, oldest first (owned).
    std::vector<TqmSortRunTable*> msCursorList;
    TqmSortRunTable* msMergeCursor[cFanIn] = {};
    // The current record of each merge input.
    uint8_t* msMergeRecord[cFanIn] = {};
    int32_t msMergeCursorCount = 0;
    int32_t msFirstInput = -1;
    uint32_t msMaxRecCount = 0;
    // The record fetched last (where an iteration without a buffer of its own finds it).
    uint8_t* msLast = nullptr;
    bool msHaveLast = false;
    // Records come from the merge inputs, not from the buffer.
    bool msMerging = false;
    uint32_t msRecCount = 0;
    uint32_t msRunIndex = 0;
    TqmSortState msState = qmspEmpty;
    uint32_t msTotalCount = 0;
    uint32_t msPrepareResult = 0;
};

void qmStartMergeSortEngine();
void qmStopMergeSortEngine();

} // namespace qm
