#pragma once
// The column mapping of a live result: the mapping handler through which a server mapping cursor
// shows the base table's own records under the result's layout. Plain columns are the base fields of
// the same name (their bytes, NULL flags and BLOB numbers carried over as they are, both ways);
// computed columns are evaluated per record by a column calculator and are never written back.
// Base key fields of the current index that the result does not select come along as hidden fields,
// so that the mapping cursor can still order by that index.
//
// The handler belongs to its mapping cursor and runs on that cursor's thread.

#include "server/qmsrServerCursorMapping.h"

#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmFieldsDescriptor;
class TqmSqlColumnCalculator;
class TqmSqlNode;

// One result column of a live result: a base field by name (no expression) or a computed column.
struct TqmSqlLiveColumn
{
    std::u16string Name;
    TqmSqlNode* Expression = nullptr;
    // Kept from the client (an ORDER BY column that is not selected).
    bool Hidden = false;
};

class TqmSqlLiveCursorMappingHandler : public TqmBaseMappingHandler
{
  public:
    // Takes over aDictionary (the result's layout) and the calculators (one per result field, nil for
    // a plain one).
    TqmSqlLiveCursorMappingHandler(TqmDataDictionary* aDictionary, TqmFieldsDescriptor* aInternalFields,
                                   std::vector<std::unique_ptr<TqmSqlColumnCalculator>> aCalculators);
    ~TqmSqlLiveCursorMappingHandler() override;

    int32_t MapFieldNoIn(int32_t aFieldNo) override;
    int32_t MapFieldNoOut(int32_t aFieldNo) override;
    // Only the plain result fields reach the base record.
    uint32_t MapRecordIn(const void* aSource, void* aTarget) override;
    // The plain fields, then each computed one.
    uint32_t MapRecordOut(const void* aSource, void* aTarget) override;

    const std::vector<int32_t>& InternalToExternalMap() const { return fInternalToExternal; }
    const std::vector<int32_t>& ExternalToInternalMap() const { return fExternalToInternal; }

  private:
    static void CopyField(TqmFieldsDescriptor* aFrom, int32_t aFromField, const void* aSource,
                          TqmFieldsDescriptor* aTo, int32_t aToField, void* aTarget);

    TqmFieldsDescriptor* InternalFieldsDescriptor;
    TqmFieldsDescriptor* fExternalFields;
    std::vector<int32_t> fInternalToExternal;
    std::vector<int32_t> fExternalToInternal;
    std::vector<std::unique_ptr<TqmSqlColumnCalculator>> fExprEvaluator;
};

} // namespace qm
