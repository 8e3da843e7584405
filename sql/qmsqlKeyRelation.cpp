/*
 * Answers questions about the segments that bind an index's leading columns: how many of them are
 * equalities, whether the last one is closed, and whether the first depends on constants or
 * parameters alone. Segments are appended in index order, and the depth and last-segment tests
 * rely on that order. Value sides are borrowed nodes, inspected by their dynamic type or compared
 * as text.
 */
#include "sql/qmsqlKeyRelation.h"

#include "sql/qmsqlBase.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesField.h"

namespace qm
{

namespace
{

bool IsStaticOrParameter(TqmSqlSimpleExpression* aExpression, TqmSqlContext* Context)
{
    if (!aExpression) return false;
    if (aExpression->HasStaticValue(Context) == hsvYes) return true;
    return aExpression->IsParameter();
}

std::u16string NodeText(TqmSqlNode* aNode)
{
    return aNode ? aNode->ToString() : std::u16string();
}

} // namespace

TqmSqlKeyRelationSegmentData& TqmSqlKeyRelation::AddSegment()
{
    // The reference points into a vector, so a later AddSegment may invalidate it; fill one
    // segment before adding the next.
    return SegmentData.emplace_back();
}

void TqmSqlKeyRelation::RaiseSegmentOutOfRange()
{
    throw EqmInternalSQLException(u"Index out of range");
}

int32_t TqmSqlKeyRelation::EqualKeyDepth() const
{
    int32_t depth = 0;
    for (const TqmSqlKeyRelationSegmentData& segment : SegmentData)
    {
        // Stops at the first other operator, even if equalities follow: =, IN, >, = gives 2.
        if (segment.RelationOperator != roEQ && segment.RelationOperator != roInList) break;
        ++depth;
    }
    return depth;
}

bool TqmSqlKeyRelation::ClosedSegment() const
{
    if (SegmentData.empty()) return false;
    const TqmSqlKeyRelationSegmentData& last = SegmentData.back();
    // A one-sided range such as a > 5 stays open; a second operator on the same segment closes it.
    return last.RelationOperator == roEQ || last.RelationOperator == roInList ||
           last.RelationOperatorB != roNone;
}

bool TqmSqlKeyRelation::UniqueValue() const
{
    if (SegmentData.empty()) return false;
    const TqmSqlRelOp op = SegmentData.back().RelationOperator;
    return op == roEQ || op == roInList;
}

bool TqmSqlKeyRelation::StartsWithLiterals(TqmSqlContext* Context)
{
    if (SegmentData.empty()) return false;
    TqmSqlNode* argument = SegmentData.front().ArgExpression;
    if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(argument))
        return IsStaticOrParameter(expression, Context);
    if (auto* list = dynamic_cast<TqmSqlSimpleExpressionList*>(argument))
    {
        for (int32_t i = 0; i < list->Count(); ++i)
            if (!IsStaticOrParameter(list->GetExpression(i), Context)) return false;
        // One item that is neither static nor a parameter rejects the list; an empty list passes.
        return true;
    }
    return false;
}

bool TqmSqlKeyRelation::IsEqual(int32_t Segment1, TqmSqlKeyRelation& Other, int32_t Segment2)
{
    const TqmSqlKeyRelationSegmentData& a = Segment(Segment1);
    const TqmSqlKeyRelationSegmentData& b = Other.Segment(Segment2);
    // A segment without a field equals nothing, not even itself. Field names and value sides are
    // matched by text, so separate nodes that print alike count as equal.
    return a.RelationOperator == b.RelationOperator && a.RelationField && b.RelationField &&
           SqlSameText(a.RelationField->Name(), b.RelationField->Name()) &&
           NodeText(a.ArgExpression) == NodeText(b.ArgExpression) &&
           a.RelationKeyIsCaseInsensitive == b.RelationKeyIsCaseInsensitive &&
           a.RelationKeyFieldIsAlpha == b.RelationKeyFieldIsAlpha &&
           a.RelationKeyIndexAsc == b.RelationKeyIndexAsc && a.SameCase == b.SameCase &&
           a.IsNullTest == b.IsNullTest && a.RelationOperatorB == b.RelationOperatorB &&
           a.SameCaseB == b.SameCaseB;
}

} // namespace qm
