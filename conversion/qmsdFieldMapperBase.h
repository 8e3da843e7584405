#pragma once
// What every field mapper shares: the mapping method that converts one value from the bytes of a source
// field into the bytes of a target field, the base class whose classes offer such methods for pairs of
// fields, and the process-wide registry of mapper classes per ordered pair of field types.
//
// A mapping method takes the source field's bytes and the target field's bytes (offsets already added)
// and answers 0 (converted), 10002 (the value does not fit or cannot be converted; the target may be
// partly written) or 1 (there is no value: the caller stores the target's default or NULL). It never
// touches null flags: the caller skips NULL sources and sets the target's flag from the result.
//
// The registry holds one list of classes for each of the 31 × 31 pairs, filled by the units' explicit
// start calls at start-up and read afterwards without a lock; a lookup asks the class registered last
// first. A mapper instance (a class that needs the target's size, units or format settings) serves one
// pair of fields on one thread; the caller frees it after the last call.

#include "conversion/qmsdFieldMapperDescriptor.h"
#include "dictionary/qmsdTypes.h"
#include "foundation/qmllComponent.h"
#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qm
{

class TqmAbstractCursor;
class TqmBaseFieldMapper;
class TqmBaseTableDescriptor;
class TqmFieldDescriptor;

QM_DECLARE_EXCEPTION(EqmBaseFieldMapperException, EqmBaseException)

// The results of a mapping method.
inline constexpr uint32_t qmMappedOk = 0;
inline constexpr uint32_t qmMappedNoValue = 1;
inline constexpr uint32_t qmFieldTransformationErrorCode = 10002; // "Invalid field transformation."
inline constexpr uint32_t qmInvalidFieldNameErrorCode = 10038;    // "Invalid field name."

// A mapping method: a routine and the object it belongs to, either a mapper class's record (a routine
// without state) or a mapper instance made for one pair of fields.
struct TqmMappingMethod
{
    using TCode = uint32_t (*)(const void* aObject, const void* aSource, void* aTarget);

    TCode Code = nullptr;
    const void* Object = nullptr;

    bool Assigned() const { return Code != nullptr; }
    void Clear() { *this = {}; }
    uint32_t operator()(const void* aSource, void* aTarget) const { return Code(Object, aSource, aTarget); }
};

// A routine without state, as a method of aClass.
template <auto Routine> TqmMappingMethod qmClassMethod(TqmClass aClass)
{
    return {[](const void*, const void* aSource, void* aTarget) -> uint32_t
            { return Routine(aSource, aTarget); },
            aClass};
}

// The best-fit or the checking routine, as a method of aClass.
template <auto BestFitRoutine, auto CheckRoutine>
TqmMappingMethod qmClassMethod(TqmClass aClass, bool aBestFit)
{
    return aBestFit ? qmClassMethod<BestFitRoutine>(aClass) : qmClassMethod<CheckRoutine>(aClass);
}

// A const member routine of an instance.
template <auto Routine, class C> TqmMappingMethod qmInstanceMethod(const C* aInstance)
{
    return {[](const void* aObject, const void* aSource, void* aTarget) -> uint32_t
            { return (static_cast<const C*>(aObject)->*Routine)(aSource, aTarget); },
            aInstance};
}

// The two fields a mapper is asked for, their cursors (nil for callers without) and the description
// (nil: checking behaviour).
struct TqmMapperRequest
{
    TqmFieldDescriptor* SourceField = nullptr;
    TqmAbstractCursor* SourceCursor = nullptr;
    TqmFieldDescriptor* TargetField = nullptr;
    TqmAbstractCursor* TargetCursor = nullptr;
    TqmFieldMapperDescriptor* MapperDesc = nullptr;

    bool BestFit() const { return qmIsBestFit(MapperDesc); }
};

// Class record of a mapper class: its ProvideMapper. It clears aMapper, then leaves it unassigned (the
// class does not serve these two fields) or assigns a method, answering nil for a method of the class or
// a new instance of it that the caller frees.
class TqmFieldMapperClassInfo : public TqmClassInfo
{
  public:
    using TProvide = TqmBaseFieldMapper* (*)(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);
    TqmFieldMapperClassInfo(const char16_t* aName, TqmClass aParent, TProvide aProvide)
        : TqmClassInfo(aName, aParent), ProvideMapper(aProvide)
    {
    }
    const TProvide ProvideMapper;
};
using TqmBaseFieldMapperClass = const TqmFieldMapperClassInfo*;

// In the source file of a mapper class with a static ProvideMapper.
#define QM_FIELD_MAPPER_CLASS_INFO(Name)                                                                     \
    QM_CLASS_INFO_AS(Name, ::qm::TqmBaseFieldMapper::StaticClass(), ::qm::TqmFieldMapperClassInfo,           \
                     &Name::ProvideMapper)

class TqmBaseFieldMapper : public TqmObject
{
    QM_CLASS_ROOT(TqmBaseFieldMapper)

  public:
    // The class's record as a mapper class.
    TqmBaseFieldMapperClass MapperClass() const;

    // Offers nothing.
    static TqmBaseFieldMapper* ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

    // A mapping method for two fields: the classes registered for the pair of their types are asked,
    // newest first, until one assigns a method. aMapper stays unassigned when none serves them. The
    // answer is the instance that owns the method (the caller frees it after the last call), or nil.
    static TqmBaseFieldMapper* CreateMapper(TqmFieldDescriptor* aSourceField,
                                            TqmAbstractCursor* aSourceCursor,
                                            TqmFieldDescriptor* aTargetField,
                                            TqmAbstractCursor* aTargetCursor,
                                            TqmFieldMapperDescriptor* aMapperDesc, TqmMappingMethod& aMapper);
    // The same for the fields the description names in the tables of the two cursors; a name missing
    // from its table raises EqmBaseFieldMapperException 10038.
    static TqmBaseFieldMapper* CreateMapper(TqmAbstractCursor* aSourceCursor,
                                            TqmAbstractCursor* aTargetCursor,
                                            TqmFieldMapperDescriptor* aMapperDesc, TqmMappingMethod& aMapper);
    // The same for two tables known without cursors; the cursors (nil allowed) are handed on.
    static TqmBaseFieldMapper* CreateMapper(TqmBaseTableDescriptor* aSourceTable,
                                            TqmAbstractCursor* aSourceCursor,
                                            TqmBaseTableDescriptor* aTargetTable,
                                            TqmAbstractCursor* aTargetCursor,
                                            TqmFieldMapperDescriptor* aMapperDesc, TqmMappingMethod& aMapper);
};

// One row of a table of pairs: the class serves every source type with every target type.
struct TqmFieldMapperPairs
{
    TqmFieldTypes Sources;
    TqmBaseFieldMapperClass (*Class)();
    TqmFieldTypes Targets;
};

template <class C> TqmBaseFieldMapperClass qmFieldMapperClassOf()
{
    return static_cast<TqmBaseFieldMapperClass>(C::StaticClass());
}

// Registers every pair of the rows, or (aRegister False) removes them again.
void qmRegisterFieldMapperPairs(std::span<const TqmFieldMapperPairs> aRows, bool aRegister);

// Appends aClass to the list of the pair. A class may serve many pairs and a pair hold several classes.
void qmRegisterFieldMapper(TqmBaseFieldMapperClass aClass, TqmFieldType aSourceType,
                           TqmFieldType aTargetType);
// Removes the newest registration of aClass for the pair; nothing when there is none.
void qmUnregisterFieldMapper(TqmBaseFieldMapperClass aClass, TqmFieldType aSourceType,
                             TqmFieldType aTargetType);
// The classes of a pair in registration order.
const std::vector<TqmBaseFieldMapperClass>& qmRegisteredFieldMappers(TqmFieldType aSourceType,
                                                                     TqmFieldType aTargetType);

} // namespace qm
