#pragma once
// The record family: the engine that stores a table's records, each a record image addressed by a
// 64-bit reference number. The table's record descriptor names the engine and the file it uses.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllTypes.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmseSubEngine.h"

#include <functional>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseRecordEngineException, EqmBaseSubEngineException)

class TqmBaseFilterEngine;
class TqmBaseRecordDescriptor;
class TqmBlockMemoSet;
class TqmFieldDescriptor;

// Hands out the records that replace a table's records, one per call: 0, or 8706 after the last.
using TqmGetRecordCallback = std::function<uint32_t(PqmByteArray aRecord)>;

class TqmBaseRecordEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseRecordEngine)

  public:
    using TCreate = TqmBaseRecordEngine* (*)(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                             const TqmBlockAccessList& aFiles);
    using TValidate = void (*)(TqmBaseTableDescriptor* aTableDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // ID from the descriptor, table version from the main file, the data file the descriptor's file
    // number selects, and a scratch buffer of one record image.
    TqmBaseRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                        const TqmBlockAccessList& aFiles);
    ~TqmBaseRecordEngine() override;

    // The engine of the table's record descriptor; nil without one. An unknown engine name raises
    // "Unknown Record engine", 15503. The caller owns the engine.
    static TqmBaseRecordEngine* CreateEngine(TqmBaseTableDescriptor* aDataDict,
                                             const TqmBlockAccessList& aFiles, TqmBaseTransaction* aTrans);
    static TqmBaseRecordEngine* CreateEngine(TqmBaseRecordDescriptor* aDescriptor,
                                             const TqmBlockAccessList& aFiles, TqmBaseTransaction* aTrans);
    // When the table has a record descriptor, its engine (unknown: 15503) checks the whole table.
    static void CheckValidDictionary(TqmBaseTableDescriptor* aTableDescriptor);
    // The family's own check: none. Engines may raise the data file's block size until a record fits.
    static void ValidateDescriptor(TqmBaseTableDescriptor*) {}

    // Whether the field can be added without rebuilding the table.
    virtual bool CanAddField(TqmFieldDescriptor* aFieldDesc);
    virtual void AddRecord(TqmBaseTransaction* aTrans, int64_t& aRefNr, PqmByteArray aRecData) = 0;
    // aCount records added at once (a copy of a table), their numbers into aRefNrs; engines that can
    // keep the header and a block across them do so.
    virtual void AddRecords(TqmBaseTransaction* aTrans, const PqmByteArray* aRecData, int64_t* aRefNrs,
                            size_t aCount);
    virtual void DeleteRecord(TqmBaseTransaction* aTrans, int64_t aRefNr) = 0;
    // The record after (before) aFromRefNr; aRefNr 0 when there is none.
    virtual void ReadNextRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                PqmByteArray aRecData) = 0;
    virtual void ReadPrevRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                PqmByteArray aRecData) = 0;
    virtual void ReadRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData) = 0;
    // ReadRecord for a reader that keeps aMemo between its reads (a cursor stepping through records in
    // a block): engines that can read from the block it remembers while that stands unchanged do so,
    // and remember the block they fetch. The memo starts cleared.
    virtual void ReadRecordRemembered(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData,
                                      TqmBlockMemo& aMemo)
    {
        (void)aMemo;
        ReadRecord(aTrans, aRefNr, aRecData);
    }
    // Under the buffer manager's lock, held by the caller: ReadRecordRemembered answered from the block
    // aMemo remembers, with nothing fetched and no other lock taken. False, nothing read, where it
    // cannot be so answered.
    virtual bool ReadRecordFromMemo(TqmBaseTransaction* /*aTrans*/, int64_t /*aRefNr*/,
                                    PqmByteArray /*aRecData*/, const TqmBlockMemo& /*aMemo*/)
    {
        return false;
    }
    // ReadNextRecord (ReadPrevRecord) for a reader stepping in record order that keeps aMemos between
    // its steps: engines that can step on within a block they remember, unchanged, do so without a
    // fetch, and remember the block the step ends in.
    virtual void ReadAdjacentRemembered(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                        PqmByteArray aRecData, bool aForward, TqmBlockMemoSet& aMemos)
    {
        (void)aMemos;
        if (aForward)
            ReadNextRecord(aTrans, aFromRefNr, aRefNr, aRecData);
        else
            ReadPrevRecord(aTrans, aFromRefNr, aRefNr, aRecData);
    }
    // True when aMemos tell, with no lock and no fetch, that the record aRefNr is the table's only one
    // as aTrans sees it and nothing changed since: a step from it in either direction ends the table.
    virtual bool SoleRecordRemembered(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                      const TqmBlockMemoSet& aMemos) const
    {
        (void)aTrans;
        (void)aRefNr;
        (void)aMemos;
        return false;
    }
    virtual void UpdateRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aNewRecord,
                              PqmByteArray aOldRecord) = 0;
    virtual void GetRecordCount(TqmBaseTransaction* aTrans, uint32_t& aCount) = 0;
    virtual void Iterate(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                         const TqmRecordIterator& aIterator, void* aCookie, TqmBaseFilterEngine* aFilter) = 0;
    virtual void IterateBackward(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                                 const TqmRecordIterator& aIterator, void* aCookie,
                                 TqmBaseFilterEngine* aFilter) = 0;
    virtual uint32_t RecNoGet(TqmBaseTransaction* aTrans, int64_t aRefNr, TqmBaseFilterEngine* aFilter,
                              uint32_t& aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                              TqmBaseFilterEngine* aFilter, bool aFlipOrder) = 0;
    virtual int32_t GetRecoverID() = 0;
    // Walks the records a damaged table's block still holds.
    virtual TqmRecordIteratorResult RecoverIterate(PqmBlock aBlock, TqmBlockNumber aBlockNumber,
                                                   PPqmByteArray aData, const TqmRecordIterator& aIterator,
                                                   void* aCookie) = 0;
    // Reads the record, applies the filter and calls the iterator for a matching record.
    virtual TqmRecordIteratorResult ReadRecordForIterate(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                         PPqmByteArray aData,
                                                         const TqmRecordIterator& aIterator, void* aCookie,
                                                         TqmBaseFilterEngine* aFilter) = 0;
    virtual void ReplaceAllRecords(TqmBaseTransaction* aTrans, const TqmGetRecordCallback& aCallback) = 0;
    virtual void Rollback(TqmBaseTransaction*) {}

    TqmBlockAccess* DataFile() const { return breDataFile; }
    uint32_t RecordLength() const { return breRecordLength; }

  protected:
    TqmBlockAccess* breDataFile;
    // Kept in 32 bits: the image length of any valid fields descriptor, never cut short.
    uint32_t breRecordLength = 0;
    PqmByteArray TempRecBuf = nullptr;
};

// The record family's registration (storage start and stop); the stop frees its registry.
void qmRegisterRecordEngineFamily();
void qmUnregisterRecordEngineFamily();

} // namespace qm
