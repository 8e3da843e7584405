#pragma once
// Record mapper engines: copy whole records between two table layouts as a record mapper description
// says. The engine class of a description is its class name with "Descriptor" replaced by "Engine",
// looked up in this family's registry, which the units' start calls fill.
//
// How a caller runs a copy: CreateFor; start a transaction; BeforeFirstRecord; for every source record
// initialise the target record image and call MapRecord, stopping at the first non-zero result (its
// message, the thread's pending one, names the failing field, value, table and record); then
// BeforeCommit, commit, and free the engine.

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdRecordMapperDescriptorBase.h"
#include "foundation/qmllRegisterableEngine.h"

#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseRecordMapperEngineException, EqmBaseRegisterableEngineException)

class TqmAbstractCursor;
class TqmBaseRecordMapperEngine;

// Class record of the family: the virtual constructor (description, target cursor, source cursor);
// nil for an abstract class.
using TqmRecordMapperEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseRecordMapperEngine, TqmBaseRecordMapperDescriptor*, TqmAbstractCursor*,
                        TqmAbstractCursor*>;

class TqmBaseRecordMapperEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseRecordMapperEngine)

  public:
    TqmBaseRecordMapperEngine(TqmBaseRecordMapperDescriptor* aDescriptor, TqmAbstractCursor* aTargetCursor,
                              TqmAbstractCursor* aSourceCursor);

    // The engine of the description's class; an unknown one raises EqmBaseRecordMapperEngineException
    // 15503 "Unknown RecordMapper engine: "<name>"".
    static TqmBaseRecordMapperEngine* CreateFor(TqmBaseRecordMapperDescriptor* aDescriptor,
                                                TqmAbstractCursor* aSourceCursor,
                                                TqmAbstractCursor* aTargetCursor);

    virtual void BeforeFirstRecord() = 0;
    virtual void BeforeCommit() = 0;
    // Fills the target record image from the source record image: 0, or the first error code.
    virtual uint32_t MapRecord(const void* aSource, void* aTarget) = 0;
};

} // namespace qm
