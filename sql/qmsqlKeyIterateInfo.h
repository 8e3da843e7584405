#pragma once
// The state of one key iteration: a SELECT whose rows are the distinct keys of an index of its single
// table (SELECT DISTINCT a, b or SELECT a, b, COUNT(*) ... GROUP BY a, b) walks the index keys without
// reading a record and writes one row per distinct key into its result. It is built by the SELECT's
// FindGroupingIndex and lives for one run.
//
// Key layout (composite key engine): a null bitmap, then each key field in record format, so a key field
// is copied into a record as it is. The group is the first GroupFieldCount key fields; a key equal to the
// previous one over them (the key engine's comparison) belongs to the same group. An index whose
// comparison calls two keys equal that differ in a group field's value (a collation that ignores a
// difference the query keeps) cannot give the query's groups: the iteration then stops and reports
// Mismatch, and the SELECT reads the records instead.
//
// While an output expression is evaluated for a group, the context's fIteratorData points at this
// state and its fIteratorValues at the group's key: column references of the iterated table read their
// value from the key (FieldValue), since no record is current.

#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmCompKeyEngine;
class TqmFieldsDescriptor;
class TqmSqlContext;
class TqmSqlFieldProxy;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;

class TqmSqlKeyIterateInfo
{
  public:
    // What an output column is made of.
    enum TOutputKind : uint8_t
    {
        okKeyField,      // a group field copied from the key
        okExpression,    // an expression over group fields, evaluated per group
        okCountAll,      // COUNT(*): every index entry of the group
        okCountNonNull,  // COUNT(f): the entries whose key field f is not NULL
        okCountDistinct, // COUNT(DISTINCT f) of a group field: 1, or 0 for the NULL group
    };
    struct TOutput
    {
        TOutputKind Kind = okKeyField;
        // The key field read (okKeyField, okCountNonNull, okCountDistinct); -1 for none.
        int32_t KeyIndex = -1;
        TqmSqlSimpleExpression* Expression = nullptr;
        int64_t Count = 0;
    };

    TqmSqlContext* Context = nullptr;
    TqmSqlTableProxy* BaseTable = nullptr;
    TqmCompKeyEngine* KeyEngine = nullptr;
    // An engine without null state (every key field required) has no bitmap: its fields start at 0.
    bool HasNullBitmap = true;
    std::u16string IndexName;
    // The base table's fields named by the group key fields, in key order.
    std::vector<TqmSqlFieldProxy*> SourceFields;
    int32_t GroupFieldCount = 0;
    std::vector<TOutput> Outputs;
    bool HasExpressions = false;
    // The walk passes the rest of a group by a search (no aggregate counts its entries, and the group
    // fields' keys are equal only when their values are).
    bool SkipGroups = false;
    // Rows after which the walk stops (TOP without ORDER BY); -1 for all.
    int64_t StopAfter = -1;

    // Run state.
    TqmSqlTableProxy* Destination = nullptr;
    std::vector<uint8_t> OldIteratorValue;
    bool HaveKey = false;
    bool Mismatch = false;
    int64_t RowsWritten = 0;
    int64_t KeysSeen = 0;

    // The value of a group field of the base table in the key Context->fIteratorValues points at.
    Variant FieldValue(TqmSqlContext* aContext, TqmSqlFieldProxy* aField);
    // The key field of the iteration that holds aField's value; -1 when none.
    int32_t KeyIndexOf(const TqmSqlFieldProxy* aField) const;
    // The record image of the base table with the group fields of aKey (NULL elsewhere).
    void FillRecord(const uint8_t* aKey, uint8_t* aRecord) const;
    // Whether key field k is NULL in aKey.
    bool KeyFieldIsNull(const uint8_t* aKey, int32_t aIndex) const
    {
        return HasNullBitmap && (aKey[aIndex >> 3] >> (aIndex & 7)) & 1u;
    }
    // Whether two keys hold the same values in the group fields, by their bytes (texts up to their end).
    bool SameGroupBytes(const uint8_t* aKey1, const uint8_t* aKey2) const;

    // Per key field of the index: its offset and length in the key, its field number in the base table
    // and whether it is text (compared up to its end).
    struct TKeyField
    {
        int32_t Offset = 0;
        int32_t Length = 0;
        int32_t FieldNo = 0;
        uint8_t TextKind = 0;
    };
    std::vector<TKeyField> KeyFields;
    std::vector<uint8_t> Scratch;
    TqmFieldsDescriptor* BaseFields = nullptr;
};

} // namespace qm
