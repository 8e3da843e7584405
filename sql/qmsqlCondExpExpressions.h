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
    TqmSqlCPContains* GetContainsPrimary() override;

    // Factors joined by * need numbers (the NULL literal aside); the type is their promotion.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    // Left to right; NULL ends the evaluation with NULL; / by zero raises "Division by 0."; two
    // integers divide integrally (toward zero), anything else really.
    Variant GetValue(TqmSqlContext* Context);
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    // The single factor's locale; nil with several.
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    std::u16string GetTitle(bool Qualified);
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    TDateTime AddIntervalTo(TqmSqlContext* Context, TDateTime Target);
    TDateTime SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target);
    // One rewrite: a parenthesised lone value of one factor becomes that factor; else a factor's own.
    bool Simplify(TqmSqlContext* Context);
    void Unbind();

    // Single-factor questions.
    TqmSqlFac* SingleFactor() const { return FactorList.Count() == 1 ? FactorList[0] : nullptr; }
    // Any-factor and every-factor questions.
    bool HasFieldRef();
    bool IsColumnRefExpr();
    bool IsNull(TqmSqlContext* Context);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVars(TqmSqlContext* Context);
    bool IsCorrelatedSubquery(TqmSqlContext* Context);
    bool ContainsOuterReference(TqmSqlContext* Context);
    bool IsIndependent();
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);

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
    // The single term's; with several terms a CONTAINS anywhere is refused.
    TqmSqlCPContains* GetContainsPrimary() override;

    // The result type, checked against the operators when first asked (the operator/operand mismatch
    // names the operator's position); kept until Unbind.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    // Computes the type, raising its errors.
    void Validate(TqmSqlContext* Context) { GetType(Context); }
    // Left to right; NULL ends the evaluation with NULL; an interval moves a date; BLOBs concatenate
    // their bytes.
    Variant GetValue(TqmSqlContext* Context);
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    // The first term's; every further term's must be compatible ("Incompatible locales in
    // expression:%s").
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    // The single term's title, else "EXPR".
    std::u16string GetTitle(bool Qualified);
    // Every factor of every term.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    // True at the first term that changed.
    bool Simplify(TqmSqlContext* Context);

    bool IsBoolean(TqmSqlContext* Context);
    bool IsBLOBExpression(TqmSqlContext* Context);
    // Single-term questions.
    bool IsColumn(std::u16string& TableName, std::u16string& ColumnName);
    bool IsColumn(std::u16string& DatabaseName, std::u16string& TableName, std::u16string& ColumnName);
    bool IsField(TqmSqlContext* Context, TqmSqlFieldProxy*& FieldReferenced);
    bool IsFunction(TqmSqlContext* Context, TqmSqlFac*& aFuncFac);
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase, bool UpperLowerAccepted, bool RaiseExceptions);
    bool IsLiteral();
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr);
    bool IsUpperExpr(TqmSqlSimpleExpression*& Argument);
    bool AlterTableRef(const std::u16string& aNewTableName, const std::u16string& aNewColumnName);
    // Any-term questions.
    bool HasFieldRef();
    bool IsColumnRefExpr();
    bool IsNull(TqmSqlContext* Context);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVars(TqmSqlContext* Context);
    bool IsCorrelatedSubquery(TqmSqlContext* Context);
    bool ContainsOuterReference(TqmSqlContext* Context);
    // All-term questions.
    bool IsIndependent();
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);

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

    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVars(TqmSqlContext* Context);
    // True at the first item that changed.
    bool Simplify(TqmSqlContext* Context);
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);
    void Unbind();
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    // Every item is constant for the statement or a parameter.
    bool HasJustStaticsAndParms(TqmSqlContext* Context);
    // Some item's value is not NULL and equals Value (the platform's variant equality); with Trim the
    // item values are compared as texts without leading and trailing blanks.
    bool Contains(TqmSqlContext* Context, const Variant& Value, bool Trim);
};

} // namespace qm
