// The common probe of an index nested loop: an equality between an integer column of an outer table
// and the first column, an integer one, of the inner table's index. Its key comes straight from the
// outer record's bytes, without the value chain, the key fit and a variant per outer row; the
// results are those of IterateKeyRange. A point query's equality with an integer parameter or constant
// takes the same short way once its value is known.

#include "dictionary/qmsdFieldsDescriptor.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlIntegerColumn.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlRowRange.h"

#include <span>

namespace qm
{

bool TqmSqlRowRange::ProbeInteger(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed)
{
    TqmSqlKeyRelation& relation = *FKeyRelation;
    if (!fProbeDecided)
    {
        fProbeDecided = true;
        fProbeKept = true;
        fProbeOuter = nullptr;
        fProbeValue = false;
        fProbeParm = nullptr;
        if (relation.RelationFieldCount() != 1) return false;
        const TqmSqlKeyRelationSegmentData& segment = relation.Segment(0);
        if (segment.RelationOperator != roEQ || segment.IsNullTest || segment.RelationOperatorB != roNone ||
            !IsIntegerColumn(segment.RelationField))
            return false;
        // The column's type is fixed for the relation: its range is taken once with the plan.
        IntegerFieldRange(segment.RelationField->GetRealType(), fProbeMin, fProbeMax);
        auto* expression = SqlNodeAs<TqmSqlSimpleExpression>(segment.ArgExpression);
        // A column reference may name another field, or none, in a later run.
        fProbeKept = !expression || !SqlNodeAs<TqmSqlFacColumn>(expression->SingleFactor());
        TqmSqlFieldProxy* outer = nullptr;
        if (!expression || !expression->IsField(Context, outer) || !IsIntegerColumn(outer) ||
            outer->OwnerTable() == FTable)
        {
            fProbeValue = true;
            // The value chain of a lone term's lone parameter is the parameter's own value.
            TqmSqlFac* single = expression ? expression->SingleFactor() : nullptr;
            if (single && single->ClassType() == TqmSqlFacParm::StaticClass() && !single->FUnaryMinus)
                fProbeParm = static_cast<TqmSqlFacParm*>(single);
            return false;
        }
        fProbeOuter = outer;
    }
    // A key walk of the outer table has no record: its columns read from the key.
    if (!fProbeOuter || Context->fIteratorData) return false;
    const uint8_t* record = fProbeOuter->OwnerTable()->RecordBuffer();
    // NULL equals nothing.
    if (!record || fProbeOuter->FieldsDescriptor()->IsRecordFieldNullFast(fProbeOuter->Index(), record))
        return true;
    const int64_t value = ReadInteger(fProbeOuter->GetRealType(), record + fProbeOuter->FieldBufferOffset());
    // The index's first column is not the integer this plan expected: the general path decides.
    if (ProbeIntegerKey(aOwner, aReadReversed, value, false)) return true;
    fProbeOuter = nullptr;
    return false;
}

bool TqmSqlRowRange::ProbeIntegerValue(TqmSqlRowRangeList& aOwner, bool aReadReversed, const Variant& aValue)
{
    if (!fProbeValue || !SqlIsIntegerVarType(aValue.VarType())) return false;
    return ProbeIntegerKey(aOwner, aReadReversed, aValue.AsInt64(), true);
}

bool TqmSqlRowRange::ProbeParameter(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed)
{
    // The plan took a marker without a sign: its bound value is the key, read in place.
    const Variant* value = fProbeParm->BoundValue(Context);
    // NULL equals nothing.
    if (!value || value->IsEmptyOrNull()) return true;
    if (!SqlIsIntegerVarType(value->VarType())) return false;
    return ProbeIntegerKey(aOwner, aReadReversed, value->AsInt64(), true);
}

bool TqmSqlRowRange::ProbeIntegerKey(TqmSqlRowRangeList& aOwner, bool aReadReversed, int64_t aValue,
                                     bool aOrGeneralKey)
{
    // Beyond the column's type no row can match.
    if (aValue < fProbeMin || aValue > fProbeMax) return true;

    TqmSqlKeyRelation& relation = *FKeyRelation;
    TqmSqlCondFactor* factor = relation.FCondF;
    struct TScope
    {
        TqmSqlTableProxy* Table;
        TqmSqlCondFactor* Known = nullptr;
        bool Ranged = false;
        ~TScope()
        {
            if (Known) Known->SetUnknown();
            if (Ranged) try
                {
                    Table->ClearRange();
                }
                catch (...)
                {
                }
        }
    } scope{FTable};
    scope.Ranged = true;
    if (!FTable->SetRangeEqualInteger(aValue))
    {
        if (!aOrGeneralKey)
        {
            scope.Ranged = false;
            return false;
        }
        const Variant key(static_cast<long long>(aValue));
        FTable->SetRangeEqual(std::span<const Variant>(&key, 1), 1);
    }
    if (KeyProvesFactor())
    {
        factor->SetAlwaysTrue();
        scope.Known = factor;
    }
    IterateProbe(aOwner.RowStep(), scope.Known != nullptr, aReadReversed);
    return true;
}

} // namespace qm
