#pragma once
// Sorting the records of one table in the order of one index, for the server's physical sort: every
// record goes in through Put (in any order) and comes back through Get, Iterate or IterateSameKey in
// key order; equal keys come out next to each other in no defined order. A sort engine is made for one
// sort, used by one thread and freed afterwards.
//
// What does not fit in memory goes to run tables: unnamed temporary tables without an index that the
// server makes (IqmSortRunStore) and drops when the run is freed. The store and its runs run in the
// caller's frame; the sort engine holds no lock.
//
// The engine in use is chosen at start-up through qmSortEngineClass (the merge sort unit installs its
// own).

#include "foundation/qmllComponent.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllException.h"
#include "foundation/qmllTypes.h"
#include "dictionary/qmsdTypes.h"

#include <atomic>
#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseSortEngineException, EqmBaseException)

class TqmBaseKeyEngine;
class TqmDataDictionary;
class TqmIndexDescriptor;

// One run: a table of whole record images, written once, then read from its beginning.
class TqmSortRunTable : public TqmObject
{
  public:
    // Appends a record; 0 or an error code.
    virtual uint32_t Insert(PqmByteArray aRecord) = 0;
    virtual void SetToBegin() = 0;
    // The next record into aRecord: 0, 8706 after the last, or an error code.
    virtual uint32_t ReadNext(PqmByteArray aRecord) = 0;
};

// Where a sort makes its run tables.
class IqmSortRunStore
{
  public:
    // A new, empty run table over aDictionary (which has no indices; the run keeps a copy of what it
    // needs); raises when it cannot be made.
    virtual TqmSortRunTable* CreateRunTable(TqmDataDictionary* aDictionary, uint32_t aTimeout) = 0;

  protected:
    ~IqmSortRunStore() = default;
};

class TqmBaseSortEngine : public TqmObject
{
    QM_CLASS_ROOT(TqmBaseSortEngine)

  public:
    // Copies aDict twice: one copy whose only index is a copy of aIndexDesc (its key engine orders the
    // records), one without indices (the dictionary of the run tables).
    TqmBaseSortEngine(IqmSortRunStore* aDB, TqmDataDictionary* aDict, TqmIndexDescriptor* aIndexDesc);
    ~TqmBaseSortEngine() override;

    // The next record in key order into aRecord (nil: skipped): 0, 8706 when there is none, or the error
    // code of preparing the runs.
    virtual uint32_t Get(PqmByteArray aRecord) = 0;
    // Takes a copy of the record's first RecordLength bytes; 0 or the error code of writing a run.
    virtual uint32_t Put(const uint8_t* aRecord) = 0;
    // Every remaining record to aIterator until it answers rirStop. aData nil or pointing to nil: the
    // record is handed out where the engine keeps it (valid until the next record) and, when aData is
    // given, its address is stored there; else each record is copied to *aData. aKeyChanged (may be nil)
    // tells before each call whether the key differs from the previous record's. True when the end was
    // reached after at least one record; False without records or when the callback stopped. A failure
    // to prepare the runs raises.
    virtual bool Iterate(PPqmByteArray aData, bool* aKeyChanged, const TqmRecordIterator& aIterator,
                         void* aCookie) = 0;
    // As Iterate, but ends before the first record whose key differs from the one before it (the first
    // record is always delivered; the differing one stays next in line).
    virtual bool IterateSameKey(PPqmByteArray aData, const TqmRecordIterator& aIterator, void* aCookie) = 0;

    uint32_t RecordLength() const { return bsRecLen; }
    TqmBaseKeyEngine* KeyEngine() const { return bsKeyEngine; }

  protected:
    IqmSortRunStore* bsDB;
    TqmDataDictionary* bsDict = nullptr;
    TqmDataDictionary* bsDictNoIdx = nullptr;
    TqmBaseKeyEngine* bsKeyEngine = nullptr;
    uint32_t bsRecLen = 0;
    // A slot of the record buffer: the record length rounded up to 16.
    uint32_t bsRecLenBuf = 0;
};

using TqmSortEngineClass = TqmBaseSortEngine* (*)(IqmSortRunStore* aDB, TqmDataDictionary* aDict,
                                                  TqmIndexDescriptor* aIndexDesc);
// The sort engine in use; nil before the storage units start.
inline std::atomic<TqmSortEngineClass> qmSortEngineClass{nullptr};

} // namespace qm
