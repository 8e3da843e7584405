#pragma once
// Field mapper engines: each fills one field of a target record from a source record while a table's
// records are copied into a table of another structure (restructure, pack, backup, recovery, the SQL
// statements that rebuild tables). An engine is built once per field before the first record, from a
// field mapping description and the two cursors, then called once per record on the copying thread;
// the record mapper engine drives it.
//
// The engine class of a description is the description's class name with "Descriptor" replaced by
// "Engine", looked up in this family's registry. Target fields of some types also get a special engine
// (the auto-increment engine for AutoInc fields), kept in a table of one entry per field type. Both
// are filled by the units' start calls and only read afterwards.

#include "conversion/qmsdFieldMapperDescriptor.h"
#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdTypes.h"
#include "foundation/qmllRegisterableEngine.h"

#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseFieldMapperEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmFieldMapperEngineException, EqmBaseFieldMapperEngineException)

class TqmAbstractCursor;
class TqmBaseFieldMapperEngine;

// Class record of the family: the virtual constructor (description, target cursor, source cursor);
// nil for an abstract class.
using TqmFieldMapperEngineClassInfo = TqmFactoryClassInfo<TqmBaseFieldMapperEngine, TqmFieldMapperDescriptor*,
                                                          TqmAbstractCursor*, TqmAbstractCursor*>;

class TqmBaseFieldMapperEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseFieldMapperEngine)

  public:
    TqmBaseFieldMapperEngine(TqmFieldMapperDescriptor* aDescriptor, TqmAbstractCursor* aTargetCursor,
                             TqmAbstractCursor* aSourceCursor);

    // The engine of the description's class; an unknown one raises EqmBaseFieldMapperEngineException
    // 15503 "Unknown FieldMapper engine: "<name>"".
    static TqmBaseFieldMapperEngine* CreateFor(TqmFieldMapperDescriptor* aDescriptor,
                                               TqmAbstractCursor* aSourceCursor,
                                               TqmAbstractCursor* aTargetCursor);
    // Whether a special engine is registered for the field type.
    static bool HasSpecialMapper(TqmFieldType aFieldType);

    // Once before the first record.
    virtual void BeforeFirstRecord() = 0;
    // Once after the last record, before the caller commits.
    virtual void BeforeCommit() = 0;
    // Fills the engine's field of the target record image from the source record image: 0, or an error
    // code whose message (the thread's pending one) the engine has completed.
    virtual uint32_t MapField(const void* aSource, void* aTarget) = 0;
};

// The special engine table. Registering a second, different class for a type raises
// EqmBaseFieldMapperEngineException "A special Field Mapper has already been registered for this
// FieldType"; the same class again is accepted. Unregistering clears the entry only when it holds aClass.
void RegisterSpecialFieldMapperEngine(TqmClass aClass, TqmFieldType aFieldType);
void UnregisterSpecialFieldMapperEngine(TqmClass aClass, TqmFieldType aFieldType);
// A new engine of the class registered for the type; nil when there is none.
TqmBaseFieldMapperEngine* CreateSpecialFieldMapperEngine(TqmFieldType aFieldType,
                                                         TqmFieldMapperDescriptor* aDescriptor,
                                                         TqmAbstractCursor* aTargetCursor,
                                                         TqmAbstractCursor* aSourceCursor);

} // namespace qm
