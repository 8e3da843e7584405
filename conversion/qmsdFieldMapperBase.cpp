/*
 * Keeps the registry of mapper classes per pair of field types and finds the mapping method for
 * two given fields. Registration appends to the list of a pair, and a lookup walks that list
 * backwards until a class assigns a method. The CreateMapper overloads narrow down step by step:
 * cursors give their tables, tables give the fields named in the description, and the fields'
 * types select the list. Registration has to be finished before lookups run on other threads,
 * since no lock guards the lists.
 */
#include "conversion/qmsdFieldMapperBase.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "server/qmsdServerEngineCursor.h"

#include <algorithm>
#include <array>

namespace qm
{

namespace
{

using TMapperList = std::vector<TqmBaseFieldMapperClass>;

// Written only by the start and stop calls, before and after other threads run.
std::array<TMapperList, qmFieldTypeCount * qmFieldTypeCount> gFieldMapperRegistry;
// Gives lookups of an invalid pair something to refer to, as they answer by reference.
const TMapperList kNoMappers;

TMapperList* ListOf(TqmFieldType aSourceType, TqmFieldType aTargetType)
{
    // A type byte read from a damaged dictionary names no pair.
    if (unsigned(aSourceType) >= unsigned(qmFieldTypeCount) ||
        unsigned(aTargetType) >= unsigned(qmFieldTypeCount))
        return nullptr;
    // The lists lie row by row, one row of 31 per source type: source 2 with target 5 is entry 2 *
    // 31 + 5 = 67.
    return &gFieldMapperRegistry[size_t(aSourceType) * qmFieldTypeCount + aTargetType];
}

// A null table counts as a missing name, so both cases raise the same error and the caller never
// gets an index of -1 used as a field.
TqmFieldDescriptor* FieldNamed(TqmBaseTableDescriptor* aTable, const std::u16string& aName)
{
    const int32_t index = aTable ? aTable->GetFieldFromName(aName) : -1;
    if (index < 0) throw EqmBaseFieldMapperException(qmInvalidFieldNameErrorCode);
    return aTable->FieldsDescriptor()->FieldDescriptor(index);
}

} // namespace

QM_CLASS_INFO_AS(TqmBaseFieldMapper, nullptr, TqmFieldMapperClassInfo, &TqmBaseFieldMapper::ProvideMapper)

TqmBaseFieldMapperClass TqmBaseFieldMapper::MapperClass() const
{
    // The cast holds only while each mapper class defines its record as a TqmFieldMapperClassInfo,
    // as QM_FIELD_MAPPER_CLASS_INFO does.
    return static_cast<TqmBaseFieldMapperClass>(ClassType());
}

TqmBaseFieldMapper* TqmBaseFieldMapper::ProvideMapper(const TqmMapperRequest&, TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    return nullptr;
}

TqmBaseFieldMapper*
TqmBaseFieldMapper::CreateMapper(TqmFieldDescriptor* aSourceField, TqmAbstractCursor* aSourceCursor,
                                 TqmFieldDescriptor* aTargetField, TqmAbstractCursor* aTargetCursor,
                                 TqmFieldMapperDescriptor* aMapperDesc, TqmMappingMethod& aMapper)
{
    // With an empty list no class runs that would clear aMapper, so a method left from an earlier
    // call would otherwise look like a result.
    aMapper.Clear();
    const TMapperList& list = qmRegisteredFieldMappers(aSourceField->FieldType(), aTargetField->FieldType());
    const TqmMapperRequest request{aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc};
    for (auto it = list.rbegin(); it != list.rend(); ++it)
    {
        TqmBaseFieldMapper* instance = (*it)->ProvideMapper(request, aMapper);
        // The method decides, not the instance: a class with a stateless routine assigns aMapper
        // and still answers null.
        if (aMapper.Assigned()) return instance;
        // A class that declines owns nothing the caller would free.
        qmFree(instance);
    }
    // Null is returned here as well as for a stateless routine, so callers must test
    // aMapper.Assigned() to tell them apart.
    return nullptr;
}

TqmBaseFieldMapper*
TqmBaseFieldMapper::CreateMapper(TqmBaseTableDescriptor* aSourceTable, TqmAbstractCursor* aSourceCursor,
                                 TqmBaseTableDescriptor* aTargetTable, TqmAbstractCursor* aTargetCursor,
                                 TqmFieldMapperDescriptor* aMapperDesc, TqmMappingMethod& aMapper)
{
    // Cleared before the names are resolved, so aMapper is unassigned even when a missing field
    // raises. The description must not be null here, unlike in the overload for two fields,
    // because it supplies the names.
    aMapper.Clear();
    TqmFieldDescriptor* source = FieldNamed(aSourceTable, aMapperDesc->SourceName());
    TqmFieldDescriptor* target = FieldNamed(aTargetTable, aMapperDesc->TargetName());
    return CreateMapper(source, aSourceCursor, target, aTargetCursor, aMapperDesc, aMapper);
}

TqmBaseFieldMapper* TqmBaseFieldMapper::CreateMapper(TqmAbstractCursor* aSourceCursor,
                                                     TqmAbstractCursor* aTargetCursor,
                                                     TqmFieldMapperDescriptor* aMapperDesc,
                                                     TqmMappingMethod& aMapper)
{
    return CreateMapper(aSourceCursor->TableDescriptor(), aSourceCursor, aTargetCursor->TableDescriptor(),
                        aTargetCursor, aMapperDesc, aMapper);
}

// Duplicates are not filtered: a class registered twice for a pair is listed twice and needs two
// removals. An invalid pair or a null class raises, whereas removal ignores an invalid pair.
void qmRegisterFieldMapper(TqmBaseFieldMapperClass aClass, TqmFieldType aSourceType, TqmFieldType aTargetType)
{
    TMapperList* list = ListOf(aSourceType, aTargetType);
    if (!list || !aClass) throw EAssertionFailed(u"Field mapper registered for no pair");
    list->push_back(aClass);
}

void qmUnregisterFieldMapper(TqmBaseFieldMapperClass aClass, TqmFieldType aSourceType,
                             TqmFieldType aTargetType)
{
    TMapperList* list = ListOf(aSourceType, aTargetType);
    if (!list) return;
    auto it = std::find(list->rbegin(), list->rend(), aClass);
    // The search runs from the back to hit the newest entry, but erase needs a forward iterator,
    // and base() points one element past the match. With the match at index 1, it.base() is index
    // 2 and std::next(it).base() is index 1.
    if (it != list->rend()) list->erase(std::next(it).base());
    // Swapping with a temporary releases the list's memory, which clear() would keep as capacity.
    if (list->empty()) TMapperList().swap(*list);
}

void qmRegisterFieldMapperPairs(std::span<const TqmFieldMapperPairs> aRows, bool aRegister)
{
    for (const TqmFieldMapperPairs& row : aRows)
        for (int source = 0; source < qmFieldTypeCount; ++source)
            if (row.Sources.Contains(TqmFieldType(source)))
                for (int target = 0; target < qmFieldTypeCount; ++target)
                    if (row.Targets.Contains(TqmFieldType(target)))
                    {
                        if (aRegister)
                            qmRegisterFieldMapper(row.Class(), TqmFieldType(source), TqmFieldType(target));
                        else
                            qmUnregisterFieldMapper(row.Class(), TqmFieldType(source), TqmFieldType(target));
                    }
}

// The reference is to the live list, not a copy, so registering or removing a class for the pair
// while walking it can invalidate the iterators.
const std::vector<TqmBaseFieldMapperClass>& qmRegisteredFieldMappers(TqmFieldType aSourceType,
                                                                     TqmFieldType aTargetType)
{
    const TMapperList* list = ListOf(aSourceType, aTargetType);
    return list ? *list : kNoMappers;
}

} // namespace qm
