/*
 * Prepares what a sort engine needs from a table: a dictionary copy holding just the sort index,
 * one without indexes for run tables, the record lengths and the key engine.
 */
#include "storage/qmsrSortEngineBase.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "storage/qmsdKeyEngineBase.h"

namespace qm
{

QM_CLASS_INFO_AS(TqmBaseSortEngine, nullptr, ::qm::TqmClassInfo)

TqmBaseSortEngine::TqmBaseSortEngine(IqmSortRunStore* aDB, TqmDataDictionary* aDict,
                                     TqmIndexDescriptor* aIndexDesc)
    : bsDB(aDB)
{
    try
    {
        bsDict = qmNew<TqmDataDictionary>();
        bsDict->Assign(aDict);
        bsDict->RemoveIndicesDescriptor();
        bsDictNoIdx = qmNew<TqmDataDictionary>();
        // Copied before the index is added below, so this dictionary stays without one.
        bsDictNoIdx->Assign(bsDict);
        TqmIndexDescriptor* index = bsDict->AddIndicesDescriptor()->AddIndex(aIndexDesc);
        bsRecLen = uint32_t(aDict->FieldsDescriptor()->RecordLength());
        bsRecLenBuf = (bsRecLen + 15) & ~uint32_t(15);
        bsKeyEngine = TqmBaseKeyEngine::CreateFor(index->KeyDescriptor());
    }
    catch (...)
    {
        // The destructor does not run when a constructor throws, so the parts already made are
        // freed here.
        qmFreeAndNil(bsKeyEngine);
        qmFreeAndNil(bsDictNoIdx);
        qmFreeAndNil(bsDict);
        throw;
    }
}

TqmBaseSortEngine::~TqmBaseSortEngine()
{
    qmFreeAndNil(bsKeyEngine);
    qmFreeAndNil(bsDictNoIdx);
    qmFreeAndNil(bsDict);
}

} // namespace qm
