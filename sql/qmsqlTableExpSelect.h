#pragma once
// A single SELECT as the parser builds it: DISTINCT, TOP, the select list,
// INTO, the FROM list, WHERE, GROUP BY, HAVING and ORDER BY, with the nodes of its lists (selections,
// grouping columns, ordering items). The nodes hold what the parser gives them; binding and running the
// query is not here yet (qmsqlBasePendingNodes).

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBasePendingNodes.h"
#include "sql/qmsqlBaseTokens.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlCompareFlags;
class TqmSqlCondExp;
class TqmSqlFacParm;
class TqmSqlSimpleExpression;
class TqmSqlTableRefList;

enum TqmNullBehaviour : uint8_t
{
    nbTop,
    nbBottom,
    nbAsAscend,
    nbFilterNull,
    nbFilterNonNull,
};

// One item of the select list: a value (a column reference of no name for *) and its alias.
class TqmSqlSelection : public TqmSqlPendingNode<TqmSqlNode>
{
    QM_CLASS(TqmSqlSelection)

  public:
    using TqmSqlPendingNode::TqmSqlPendingNode;
    ~TqmSqlSelection() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlSimpleExpression* FSimpleExpression = nullptr;
    TqmSqlColumn* FColumn = nullptr;
};

class TqmSqlSelectionList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlSelectionList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    TqmSqlNode* Add(TqmSqlNode* Item) override;
    TqmSqlSelection* GetSelection(int32_t Index) const
    {
        return static_cast<TqmSqlSelection*>(GetItem(Index));
    }
};

// A GROUP BY column with its collation.
class TqmSqlGroupColumn : public TqmSqlPendingNode<TqmSqlBaseColumn>
{
    QM_CLASS(TqmSqlGroupColumn)

  public:
    using TqmSqlPendingNode::TqmSqlPendingNode;
    ~TqmSqlGroupColumn() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }

    TqmSqlCompareFlags* FCompareFlags = nullptr;
    int32_t FLocaleInt = 0;
    TqmSqlTokenName FCollationName;
};

class TqmSqlGroupColumnList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlGroupColumnList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;
};

class TqmSqlOrderColumn : public TqmSqlPendingNode<TqmSqlBaseColumn>
{
    QM_CLASS(TqmSqlOrderColumn)

  public:
    using TqmSqlPendingNode::TqmSqlPendingNode;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
};

// An ORDER BY item: a column (FColumn) or a 1-based column number (FIndex), with its sort options.
class TqmSqlOrderItem : public TqmSqlPendingNode<TqmSqlNode>
{
    QM_CLASS(TqmSqlOrderItem)

  public:
    using TqmSqlPendingNode::TqmSqlPendingNode;
    ~TqmSqlOrderItem() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlOrderColumn* FColumn = nullptr;
    int32_t FIndex = 0;
    bool FDescending = false;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
    bool FIgnoreCase = false;
    int32_t FLocaleInt = 0;
    TqmNullBehaviour FNullBehaviour = nbTop;
    TqmSqlTokenName FCollationName;
};

class TqmSqlOrderList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlOrderList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;
};

class TqmSqlSELECT : public TqmSqlPendingStatement<TqmSqlColumnListOwner>
{
    QM_CLASS(TqmSqlSELECT)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;
    ~TqmSqlSELECT() override;

    bool IsSelect() const override { return true; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    bool FDistinct = false;
    TqmSqlSelectionList* FSelectionList = nullptr;
    TqmSqlTableRefList* FTableRefList = nullptr;
    TqmSqlGroupColumnList* FGroupColumnList = nullptr;
    TqmSqlCondExp* FCondExpWhere = nullptr;
    TqmSqlCondExp* FCondExpHaving = nullptr;
    TqmSqlOrderList* FOrderList = nullptr;
    int32_t FLimitInt = -1;
    int32_t FLimitStart = -1;
    bool FLimitPercent = false;
    bool FInWhere = false;
    TqmSqlTokenName FTargetTable;
    TqmSqlTokenName FTargetDatabase;
    int32_t FFixedLimitInt = -1;
    int32_t FFixedLimitStart = -1;
    // TOP given as a parameter marker (created with the SELECT's parent as parent, owned here) or as an
    // expression.
    TqmSqlFacParm* fLimitIntFactor = nullptr;
    TqmSqlFacParm* fLimitStartFactor = nullptr;
    TqmSqlSimpleExpression* fLimitIntExp = nullptr;
    TqmSqlSimpleExpression* fLimitStartExp = nullptr;
};

} // namespace qm
