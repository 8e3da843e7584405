#pragma once
// Whether a value of one field type may be stored in a column of another, as INSERT and UPDATE check it
// before they touch a row. Types fall into four groups: text, numeric, binary, and the types that accept
// only themselves (Boolean, dates and times, intervals, GUIDs). The strict rule allows assignment within
// a group; the lenient rule (session option "NONSTRICTASSIGNMENT" = "1") allows nearly everything and
// leaves conversion failures to the moment the value is stored. Also the SQL name of a type as the
// mismatch message shows it, and the exact-decimal rule for VALUES items stored in BCD columns.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlContext;
class TqmSqlFieldProxy;
class TqmSqlSimpleExpression;

inline constexpr TqmFieldTypes qmSqlAssignTextTypes{
    qmtChar, qmtWideChar, qmtBlobMemo, qmtShortString, qmtNullString, qmtWideString, qmtBlobWideMemo};
inline constexpr TqmFieldTypes qmSqlAssignNumericTypes{
    qmtByte,   qmtWord16, qmtWord32,   qmtInt8,     qmtInt16,  qmtInt32, qmtInt64, qmtAutoInc,
    qmtSingle, qmtDouble, qmtExtended, qmtCurrency, qmtRecRev, qmtBCD,   qmtFmtBCD};
inline constexpr TqmFieldTypes qmSqlAssignBinaryTypes{qmtBlob, qmtBlobGraphic, qmtByteArray};

// The engine's code for column-count and decimal-overflow errors of data manipulation.
inline constexpr uint32_t qmSqlDataManipErrorCode = 9985;

// The strict rule for two types, without the parameter allowances.
bool qmSqlStrictlyAssignable(TqmFieldType aSource, TqmFieldType aTarget);

// The check of a value of type aSource that is no parameter against its target column type.
bool qmSqlTypeAssignable(TqmFieldType aSource, TqmFieldType aTarget, bool aNonStrict);

// The check of one value expression against its target column type, with the allowances a lone
// parameter gets under the strict rule (a NULL parameter always; a TIMESTAMP parameter for date and time
// columns; a text parameter for GUID columns).
bool qmSqlExpressionAssignable(TqmSqlSimpleExpression& aExpression, TqmSqlContext* aContext,
                               TqmFieldType aTarget, bool aNonStrict);

// The SQL name of a type in messages: the varying form of character types when aDecimals is 0.
std::u16string qmSqlTypeName(TqmFieldType aType, int32_t aDecimals);

// Raises "Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not
// assignment compatible" for the expression and column.
[[noreturn]] void qmSqlRaiseAssignMismatch(TqmSqlSimpleExpression& aExpression, TqmSqlContext* aContext,
                                           TqmSqlFieldProxy& aColumn);

// The value a VALUES item stores in aColumn: a float literal reaches a BCD column with its exact digits;
// another double value reaches a qmtBCD column as Currency cut to the column's precision and scale.
Variant qmSqlDecimalValue(TqmSqlSimpleExpression& aExpression, TqmSqlContext* aContext,
                          TqmSqlFieldProxy& aColumn, const Variant& aValue);

} // namespace qm
