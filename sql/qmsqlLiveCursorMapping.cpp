/*
 * Carries records both ways between a base table's layout and a live result's layout. The
 * constructor pairs fields by name into two index maps that mirror each other, with -1 for a field
 * that has no partner. MapRecordIn walks the external map to write a result record back to the
 * base; MapRecordOut walks the internal map and then lets the calculators fill the computed
 * columns. Both move single values through CopyField, which chooses between copying bytes and
 * converting through a variant.
 */
#include "sql/qmsqlLiveCursorMapping.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "sql/qmsqlColumnCalculator.h"

#include <cstring>

namespace qm
{

TqmSqlLiveCursorMappingHandler::TqmSqlLiveCursorMappingHandler(
    TqmDataDictionary* aDictionary, TqmFieldsDescriptor* aInternalFields,
    std::vector<std::unique_ptr<TqmSqlColumnCalculator>> aCalculators)
    : TqmBaseMappingHandler(aDictionary), InternalFieldsDescriptor(aInternalFields),
      fExternalFields(aDictionary->FieldsDescriptor()), fExprEvaluator(std::move(aCalculators))
{
    // A short or empty calculator list is padded with nil, so each result field has a slot and a
    // nil slot means a plain column.
    fExprEvaluator.resize(size_t(fExternalFields->FieldCount()));
    for (int32_t i = 0; i < fExternalFields->FieldCount(); ++i)
        fExternalToInternal.push_back(
            fExprEvaluator[size_t(i)]
                ? -1
                : InternalFieldsDescriptor->GetFieldFromName(fExternalFields->FieldDescriptor(i)->Name()));
    // The reverse map. For a result (A, computed, C) over a base (C, A) the first map is {1, -1,
    // 0} and this one becomes {2, 0}.
    fInternalToExternal.assign(size_t(InternalFieldsDescriptor->FieldCount()), -1);
    for (int32_t i = 0; i < fExternalFields->FieldCount(); ++i)
        if (const int32_t inner = fExternalToInternal[size_t(i)]; inner >= 0)
            fInternalToExternal[size_t(inner)] = i;
}

TqmSqlLiveCursorMappingHandler::~TqmSqlLiveCursorMappingHandler() = default;

int32_t TqmSqlLiveCursorMappingHandler::MapFieldNoIn(int32_t aFieldNo)
{
    return aFieldNo >= 0 && size_t(aFieldNo) < fExternalToInternal.size()
               ? fExternalToInternal[size_t(aFieldNo)]
               : -1;
}

int32_t TqmSqlLiveCursorMappingHandler::MapFieldNoOut(int32_t aFieldNo)
{
    return aFieldNo >= 0 && size_t(aFieldNo) < fInternalToExternal.size()
               ? fInternalToExternal[size_t(aFieldNo)]
               : -1;
}

// A result field is a copy of its base field (type, units, decimals): its bytes mean the same there.
void TqmSqlLiveCursorMappingHandler::CopyField(TqmFieldsDescriptor* aFrom, int32_t aFromField,
                                               const void* aSource, TqmFieldsDescriptor* aTo,
                                               int32_t aToField, void* aTarget)
{
    const void* bytes = aFrom->GetRecordFieldForFilter(aFromField, aSource);
    // Fields of equal length are copied as bytes; unequal ones go through a variant so that the
    // value is refitted. A nil pointer takes the second path and is stored as NULL.
    if (bytes && aFrom->FieldDescriptor(aFromField)->Length() != aTo->FieldDescriptor(aToField)->Length())
        aTo->fsdSetFieldByIndexAsVariant(aTarget, aToField,
                                         aFrom->fsdGetFieldByIndexAsVariant(aSource, aFromField));
    else
        aTo->SetRecordField(aToField, aTarget, bytes);
}

uint32_t TqmSqlLiveCursorMappingHandler::MapRecordIn(const void* aSource, void* aTarget)
{
    // aTarget is not initialized here, so base fields outside the result keep what the caller put
    // there.
    for (int32_t i = 0; i < fExternalFields->FieldCount(); ++i)
        if (const int32_t inner = fExternalToInternal[size_t(i)]; inner >= 0)
            CopyField(fExternalFields, i, aSource, InternalFieldsDescriptor, inner, aTarget);
    return 0;
}

uint32_t TqmSqlLiveCursorMappingHandler::MapRecordOut(const void* aSource, void* aTarget)
{
    fExternalFields->InitRecord(aTarget);
    for (int32_t i = 0; i < InternalFieldsDescriptor->FieldCount(); ++i)
        if (const int32_t outer = fInternalToExternal[size_t(i)]; outer >= 0)
            CopyField(InternalFieldsDescriptor, i, aSource, fExternalFields, outer, aTarget);
    for (int32_t i = 0; i < fExternalFields->FieldCount(); ++i)
    {
        TqmSqlColumnCalculator* calculator = fExprEvaluator[size_t(i)].get();
        if (!calculator) continue;
        // Computed from the base record, not from the result record being filled, so the order of
        // the computed columns does not matter.
        const Variant value = calculator->GetValue(aSource);
        if (value.IsEmptyOrNull())
            fExternalFields->SetRecordField(i, aTarget, nullptr);
        else
            fExternalFields->fsdSetFieldByIndexAsVariant(aTarget, i, value);
    }
    return 0;
}

} // namespace qm
