#pragma once
// Value expressions. A TqmSqlSimpleExpression is a list of terms joined by +, - and || (each term
// carries the operator in front of it); a TqmSqlTerm is a list of factors joined by * and / (each
// factor carries its operator). Every place that holds a value in the tree (select items, comparison
// sides, function arguments, assignment sources, IN lists) holds a TqmSqlSimpleExpression;
// TqmSqlSimpleExpressionList is the list of them used by IN value lists and argument lists.
//
// Streamed bodies: expression int32 term count, then each term; term int32 additive operator, int32
// factor count, then each factor.

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpNodeBase.h"

#include <cstdint>
#include <string>

namespace qm
{

enum TqmSqlAddOp : uint8_t
{
    aoPlus,
    aoMinus,
    aoConcat,
};

class TqmSqlTerm : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlTerm)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    TqmSqlFac* AddFactor(TqmSqlFac* Factor) { return FactorList.Add(Factor); }
    int32_t FactorCount() const { return FactorList.Count(); }
    TqmSqlFac* GetFactor(int32_t Index) const { return FactorList.Get(Index); }

    // Composite: the least stable factor.
    void CheckIfStatic(TqmSqlContext* Context) override;
    // True only for a single factor that is an aggregate.
    bool IsAggregate(bool Strict) override;
    // Any factor is an aggregate.
    bool IsAggregateExpression(bool Strict);
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);
    bool IsNullLiteral();
    void Unbind() { TypeKnown = false; }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The factors' texts joined with " * " or " / ".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool TypeKnown = false;
    TqmFieldType FType = qmtBoolean;
    TqmSqlAddOp FAddOp = aoPlus;
    PTokenRecord FAddOpTok = nullptr;
    TqmSqlChildList<TqmSqlFac> FactorList;
};

class TqmSqlSimpleExpression : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlSimpleExpression)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    TqmSqlTerm* AddTerm(TqmSqlTerm* Term) { return TermList.Add(Term); }
    int32_t TermCount() const { return TermList.Count(); }
    TqmSqlTerm* GetTerm(int32_t Index) const { return TermList.Get(Index); }
    PTokenRecord Location() const { return FLocation; }

    void CheckIfStatic(TqmSqlContext* Context) override;
    // True only when every term is an aggregate.
    bool IsAggregate(bool Strict) override;
    // Some term holds an aggregate.
    bool IsAggregateExpression(bool Strict);
    bool IsPureAggregateExpression() { return IsAggregate(true); }
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);
    // The single term's single factor is the NULL literal.
    bool IsNullLiteral();
    // The single term's single factor, nil otherwise.
    TqmSqlFac* SingleFactor() const;
    bool IsParameter() const;
    void Unbind();

    // Frees the terms, copies the location and clones every term.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The first term's text, then each further term's operator (" + ", " - ", " || ") and text.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool TypeKnown = false;
    TqmFieldType FType = qmtBoolean;
    PTokenRecord FLocation = nullptr;
    TqmSqlChildList<TqmSqlTerm> TermList;
    TqmSqlFieldProxy* LeftFullSlaveField = nullptr;
    TqmSqlFieldProxy* RightFullSlaveField = nullptr;
};

// A list of value expressions (IN value lists, COALESCE arguments).
class TqmSqlSimpleExpressionList : public TqmSqlExprNodeList
{
    QM_CLASS(TqmSqlSimpleExpressionList)

  public:
    using TqmSqlExprNodeList::TqmSqlExprNodeList;

    TqmSqlSimpleExpression* GetExpression(int32_t Index) const
    {
        return static_cast<TqmSqlSimpleExpression*>(GetItem(Index));
    }
    // Only value expressions belong in the list.
    TqmSqlNode* Add(TqmSqlNode* Item) override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    // Every item, within a row.
    bool IsDeterministic(TqmSqlContext* Context);
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
};

} // namespace qm
