/*
 * Decides whether a value of one field type may go into a column of another, and adapts decimal
 * values to their column. qmSqlExpressionAssignable passes the expression's type to
 * qmSqlTypeAssignable, which picks the lenient or the strict rule, and tries the parameter
 * allowances only after a refusal. The functions keep no state between calls: the answer depends
 * on the expression, context and column passed in.
 */
#include "sql/qmsqlDataManipAssign.h"

#include "platform/Bcd.h"
#include "platform/Exceptions.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlProxiesField.h"

#include <algorithm>

namespace qm
{

namespace
{

constexpr TqmFieldTypes cDateTimeTargets{qmtDate, qmtTime, qmtDateTime};

bool LenientlyAssignable(TqmFieldType aSource, TqmFieldType aTarget)
{
    // The range test depends on the order of the TqmFieldType enumerators, so inserting or moving
    // one between qmtBlob and qmtWideString changes what binary values may go into.
    if (qmSqlAssignBinaryTypes.Contains(aSource))
        return aTarget == qmtChar || aTarget == qmtWideChar ||
               (aTarget >= qmtBlob && aTarget <= qmtWideString);
    // Memos stay within text even here: qmtChar to qmtInt32 passes, qmtBlobMemo to qmtInt32 does
    // not.
    if (aSource == qmtBlobMemo || aSource == qmtBlobWideMemo) return qmSqlAssignTextTypes.Contains(aTarget);
    return true;
}

} // namespace

bool qmSqlStrictlyAssignable(TqmFieldType aSource, TqmFieldType aTarget)
{
    if (aSource == aTarget) return true;
    // The target's group decides alone. The three groups share no type, so the order of these
    // tests does not matter: qmtInt32 into qmtBCD passes, into qmtChar it fails.
    if (qmSqlAssignTextTypes.Contains(aTarget)) return qmSqlAssignTextTypes.Contains(aSource);
    if (qmSqlAssignNumericTypes.Contains(aTarget)) return qmSqlAssignNumericTypes.Contains(aSource);
    if (qmSqlAssignBinaryTypes.Contains(aTarget)) return qmSqlAssignBinaryTypes.Contains(aSource);
    return false;
}

bool qmSqlTypeAssignable(TqmFieldType aSource, TqmFieldType aTarget, bool aNonStrict)
{
    if (aSource == aTarget) return true;
    if (aNonStrict) return LenientlyAssignable(aSource, aTarget);
    return qmSqlStrictlyAssignable(aSource, aTarget);
}

bool qmSqlExpressionAssignable(TqmSqlSimpleExpression& aExpression, TqmSqlContext* aContext,
                               TqmFieldType aTarget, bool aNonStrict)
{
    const TqmFieldType source = aExpression.GetType(aContext);
    if (qmSqlTypeAssignable(source, aTarget, aNonStrict)) return true;
    // The allowances below belong to a lone parameter under the strict rule; a lenient refusal is
    // final.
    if (aNonStrict || !aExpression.IsParameter()) return false;
    if (cDateTimeTargets.Contains(aTarget) && source == qmtDateTime) return true;
    if (aTarget == qmtGuid && qmSqlAssignTextTypes.Contains(source)) return true;
    // Reached last, so the parameter's value is read only when its type alone did not settle the
    // answer.
    return aExpression.GetValue(aContext).IsNull();
}

std::u16string qmSqlTypeName(TqmFieldType aType, int32_t aDecimals)
{
    const auto& names = qmFieldTypeSqlNames.at(size_t(aType));
    return std::u16string(aDecimals == 0 ? names[2] : names[1]);
}

void qmSqlRaiseAssignMismatch(TqmSqlSimpleExpression& aExpression, TqmSqlContext* aContext,
                              TqmSqlFieldProxy& aColumn)
{
    throw EqmInternalSQLException(
        u"Type mismatch: The source value type (%s) and the target site type "
        u"(column: %s, [%s]) are not assignment compatible",
        {qmSqlTypeName(aExpression.GetType(aContext), aExpression.GetDecimals(aContext)), aColumn.Name(),
         qmSqlTypeName(aColumn.GetType(), aColumn.GetDecimals())});
}

Variant qmSqlDecimalValue(TqmSqlSimpleExpression& aExpression, TqmSqlContext* aContext,
                          TqmSqlFieldProxy& aColumn, const Variant& aValue)
{
    const TqmFieldType target = aColumn.GetType();
    if ((target != qmtBCD && target != qmtFmtBCD) || aValue.IsNull() ||
        aExpression.GetType(aContext) != qmtDouble)
        return aValue;
    if (auto* factor = dynamic_cast<TqmSqlFacLit*>(aExpression.SingleFactor()))
        if (auto* literal = dynamic_cast<TqmSqlFloatLiteral*>(factor->FLiteral))
        {
            literal->GetType(aContext);
            // The sign is held by the factor, not the literal: for -1.5 the literal holds 1.5 and
            // is negated here.
            if (literal->FmtBcdValueValid)
                return Variant(factor->FUnaryMinus ? BcdNegate(literal->FmtBcdValue) : literal->FmtBcdValue);
        }
    if (target != qmtBCD) return aValue;
    try
    {
        // Digits of the fraction beyond the scale are dropped; a lost integer digit overflows.
        int64_t currency = aValue.AsCurrency();
        // The integer counts ten-thousandths, so dividing and multiplying back clears the places
        // past the scale. With scale 2, 12.3456 is 123456, becomes 1234, then 123400, which is
        // 12.34. From scale 4 up neither loop runs.
        for (int32_t place = std::max(aColumn.GetDecimals(), 0); place < 4; ++place)
            currency /= 10;
        for (int32_t place = std::max(aColumn.GetDecimals(), 0); place < 4; ++place)
            currency *= 10;
        const TBcd exact = CurrToBcd(currency, aColumn.GetSize(), aColumn.GetDecimals());
        // The round trip through the column's size and scale tests the fit; a failed conversion
        // back joins the overflow path below.
        if (!BcdToCurr(exact, currency)) throw EBcdOverflowException(u"BCD overflow");
        return Variant::FromCurrency(currency);
    }
    catch (const EBcdException&)
    {
        throw EqmInternalSQLException(qmSqlDataManipErrorCode, u"BCD overflow");
    }
    catch (const EVariantOverflowError&)
    {
        // A double past Currency's range has more whole digits than any BCD column holds.
        throw EqmInternalSQLException(qmSqlDataManipErrorCode, u"BCD overflow");
    }
}

} // namespace qm
