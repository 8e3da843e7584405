/*
 * Finds and builds the engine that fills a target field, by two routes. CreateFor starts from the
 * class name of the description, while CreateSpecialFieldMapperEngine goes by field type through a
 * table with one slot per type. Registration writes that table without a lock, so it must not
 * overlap with lookups.
 */
#include "conversion/qmsdFieldMapperEngineBase.h"

#include <array>

namespace qm
{

namespace
{

TStringList* gFieldMapperEngines = nullptr;

// Written only by the start and stop calls.
std::array<TqmClass, qmFieldTypeCount> gSpecialEngines{};

// The unsigned cast turns a negative type into a large number, so one comparison rejects both ends
// of the range. Callers must expect null for such a type.
TqmClass* SpecialEntry(TqmFieldType aFieldType)
{
    return unsigned(aFieldType) < unsigned(qmFieldTypeCount) ? &gSpecialEngines[size_t(aFieldType)] : nullptr;
}

} // namespace

QM_CLASS_INFO_AS(TqmBaseFieldMapperEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmFieldMapperEngineClassInfo, nullptr, &gFieldMapperEngines)

TqmBaseFieldMapperEngine::TqmBaseFieldMapperEngine(TqmFieldMapperDescriptor*, TqmAbstractCursor*,
                                                   TqmAbstractCursor*)
{
}

TqmBaseFieldMapperEngine* TqmBaseFieldMapperEngine::CreateFor(TqmFieldMapperDescriptor* aDescriptor,
                                                              TqmAbstractCursor* aSourceCursor,
                                                              TqmAbstractCursor* aTargetCursor)
{
    // The constructor and the factory take the target cursor first, the reverse of this method's
    // parameters. Both have the same type, so the compiler would not notice a swap.
    return qmCreateEngineForDescriptor<TqmFieldMapperEngineClassInfo, EqmBaseFieldMapperEngineException>(
        StaticClass(), aDescriptor->ClassName(), u"FieldMapper", aDescriptor, aTargetCursor, aSourceCursor);
}

bool TqmBaseFieldMapperEngine::HasSpecialMapper(TqmFieldType aFieldType)
{
    const TqmClass* entry = SpecialEntry(aFieldType);
    return entry && *entry;
}

void RegisterSpecialFieldMapperEngine(TqmClass aClass, TqmFieldType aFieldType)
{
    TqmClass* entry = SpecialEntry(aFieldType);
    if (!entry) throw EAssertionFailed(u"Special field mapper engine for no field type");
    // The check comes before the write, so a conflicting class raises and the first registration
    // stays in place.
    if (*entry && *entry != aClass)
        throw EqmBaseFieldMapperEngineException(
            u"A special Field Mapper has already been registered for this "
            u"FieldType");
    *entry = aClass;
}

void UnregisterSpecialFieldMapperEngine(TqmClass aClass, TqmFieldType aFieldType)
{
    TqmClass* entry = SpecialEntry(aFieldType);
    if (entry && *entry == aClass) *entry = nullptr;
}

TqmBaseFieldMapperEngine* CreateSpecialFieldMapperEngine(TqmFieldType aFieldType,
                                                         TqmFieldMapperDescriptor* aDescriptor,
                                                         TqmAbstractCursor* aTargetCursor,
                                                         TqmAbstractCursor* aSourceCursor)
{
    const TqmClass* entry = SpecialEntry(aFieldType);
    // A type out of range and an empty slot both give null, so the caller must test the result.
    if (!entry || !*entry) return nullptr;
    return qmCreatableEngineInfo<TqmFieldMapperEngineClassInfo, EqmBaseFieldMapperEngineException>(
               *entry, u"FieldMapper", (*entry)->ClassName())
        .Create(aDescriptor, aTargetCursor, aSourceCursor);
}

} // namespace qm
