#pragma once
// A key relation: the comparisons of one OR term that bind the leading columns of an index to values,
// one segment per index column in index order. The optimizer builds them; a row range reads its table
// through the relation's index, the segments' value sides giving the key bounds for the current outer
// rows. A relation borrows its factors and value sides from the condition tree, which outlives it.

#include "platform/Variant.h"
#include "sql/qmsqlCondExpConditions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlContext;
class TqmSqlFieldProxy;
class TqmSqlNode;

struct TqmSqlKeyRelationSegmentData
{
    TqmSqlRelOp RelationOperator = roNone;
    bool RelationKeyIsCaseInsensitive = false;
    bool RelationKeyFieldIsAlpha = false;
    bool RelationKeyIndexAsc = true;
    // A value expression, a value list (IN) or a SELECT (IN subquery).
    TqmSqlNode* ArgExpression = nullptr;
    TqmSqlFieldProxy* RelationField = nullptr;
    bool SameCase = false;
    bool IsNullTest = false;
    // The other end of a range on the same column, or nil.
    TqmSqlCondFactor* RelationB = nullptr;
    TqmSqlRelOp RelationOperatorB = roNone;
    TqmSqlNode* ArgExpressionB = nullptr;
    bool SameCaseB = false;
};

class TqmSqlKeyRelation
{
  public:
    TqmSqlKeyRelationSegmentData& AddSegment();
    // "Index out of range" outside the segments.
    TqmSqlKeyRelationSegmentData& Segment(int32_t Index)
    {
        if (Index < 0 || Index >= RelationFieldCount()) [[unlikely]]
            RaiseSegmentOutOfRange();
        return SegmentData[size_t(Index)];
    }
    TqmSqlKeyRelationSegmentData& BottomSegment() { return Segment(RelationFieldCount() - 1); }
    int32_t RelationFieldCount() const { return int32_t(SegmentData.size()); }

    // Leading segments that are equalities or IN lists.
    int32_t EqualKeyDepth() const;
    // The last segment is an equality or IN list, or has both ends.
    bool ClosedSegment() const;
    // The last segment is an equality or IN list.
    bool UniqueValue() const;
    // The first segment's value side is constant for the statement or a parameter (all items of a
    // list).
    bool StartsWithLiterals(TqmSqlContext* Context);
    bool IsEqual(int32_t Segment1, TqmSqlKeyRelation& Other, int32_t Segment2);

    TqmSqlCondFactor* CondFactor() const { return FCondF; }

    TqmSqlCondFactor* FCondF = nullptr;
    std::u16string FIndexName;
    int32_t FRelationKeyFieldCount = 0;
    bool FRelationKeyIsUnique = false;
    // Position in the ordered list of the deepest table the value sides depend on; -1 for none.
    int32_t FDepIndex = -1;
    std::vector<TqmSqlKeyRelationSegmentData> SegmentData;

  private:
    [[noreturn]] static void RaiseSegmentOutOfRange();
};

} // namespace qm
