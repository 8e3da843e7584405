#pragma once
// An integer column read straight from the current record's bytes, without a variant: what a plain field
// of a table answers, for the loops that read one such column per row (index probes, sums).

#include "dictionary/qmsdTypes.h"

#include <cstdint>

namespace qm
{

class TqmSqlFieldProxy;

// A plain field of a table (no stand-in that answers reads itself) of an integer type.
bool IsIntegerColumn(TqmSqlFieldProxy* aField);
// The integer a field of stored type aType holds at aBytes.
int64_t ReadInteger(TqmFieldType aType, const uint8_t* aBytes);
// The value of an integer column (IsIntegerColumn) in its table's current record; False when NULL.
bool ReadIntegerColumn(TqmSqlFieldProxy* aField, int64_t& aValue);

} // namespace qm
