#pragma once
// Turns the values of a key relation into key bounds for one index column. A range read through an
// index must never be narrower than the condition it stands for: a value the column cannot hold
// exactly (a fraction against an integer column, an integer beyond the column's type, a text longer
// than the field or with characters its code page lacks, a time finer than the column keeps) is
// widened to the nearest keys that still hold every matching row, or its bound is left out. Equality
// between floating-point values and between times allows a tolerance, so such an equality becomes a
// small closed range. Only an exact conversion lets the caller treat the key as the comparison itself.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>

namespace qm
{

class TqmSqlFieldProxy;
struct TqmSqlIndexSegmentInfo;

enum TqmSqlKeyFit : uint8_t
{
    // The key is the value: rows inside it compare equal.
    kfExact,
    // The key bounds hold every matching row, and maybe more.
    kfWidened,
    // The column cannot bound the range here: the bound is left out.
    kfDropped,
    // No stored value can satisfy the comparison.
    kfEmpty,
};

// The index column orders the field's values as the field's comparisons do, so that key bounds hold
// every match; an equality or a prefix (aEquality) is also served by a coarser key (one that ignores
// case where they do not), and with an ordinal comparison by any collation. Other fields always pass.
bool KeyOrderServes(TqmSqlFieldProxy* Field, const TqmSqlIndexSegmentInfo& Segment, bool aEquality);

// The values an integer field type holds (AutoInc and RecRev as Word32); False for any other type.
bool IntegerFieldRange(TqmFieldType aType, int64_t& aMin, int64_t& aMax);
// An equality on a key column: Low and High are the inclusive key ends.
TqmSqlKeyFit FitEqualityKey(TqmSqlFieldProxy* Field, const Variant& Value, Variant& Low, Variant& High);
// One end of a range; aUpper for < and <=. A widened end is inclusive.
TqmSqlKeyFit FitRangeKey(TqmSqlFieldProxy* Field, const Variant& Value, bool aUpper, Variant& Key,
                         bool& Include);
// The prefix of a LIKE pattern as a partial key and its length; kfDropped when the field cannot hold it.
TqmSqlKeyFit FitPrefixKey(TqmSqlFieldProxy* Field, const Variant& Value, Variant& Key, int32_t& aLength);

} // namespace qm
