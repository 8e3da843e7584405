#pragma once
// The predicates beside comparison and BETWEEN: IN over a value list or a subquery, EXISTS, UNIQUE,
// MATCH and the ALL/ANY quantifier of a comparison; LIKE and SIMILAR TO; IS [NOT] NULL/TRUE/FALSE/
// UNKNOWN; and the full-text CONTAINS with its terms and factors. Each owns its operands; a subquery
// operand is walked only when a traversal asks for nested subqueries.
//
// Streamed bodies:
//   IN         the IN clause, then x
//   IN list    Boolean NOT, the value list; IN subquery  Boolean NOT, the subquery
//   EXISTS     the subquery; UNIQUE the query expression
//   MATCH      int32 option, Boolean UNIQUE, optional x, optional subquery
//   ALL/ANY    Boolean ALL, the subquery
//   LIKE       optional escape, Boolean IGNORE CASE, Boolean NOT, the pattern, x
//   SIMILAR    Boolean IGNORE CASE, Boolean NOT, the pattern, x
//   IS         int32 operator, x, Boolean NOT
//   CONTAINS   the index name (LString), int32 term count and the terms; term int32 factor count and
//              the factors; factor the word expression and Boolean NOT (version 2 adds Boolean STARTS
//              WITH, which the first form cannot hold)

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlCondExpConditions.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlContext;
class TqmSqlCPLike;
class TqmSqlFieldProxy;
class TqmSqlLikePattern;
class TqmSqlRegEx;
class TqmSqlSELECT;
class TqmSqlSimpleExpression;
class TqmSqlSimpleExpressionList;
class TqmSqlTableExp;

enum TqmSqlMatchOption : uint8_t
{
    moUnspec,
    moPartial,
    moFull,
};

// What the subquery predicates (IN, EXISTS, UNIQUE, MATCH, ALL/ANY) ask of the query they hold. Query
// execution gives its SELECT and query-expression nodes these answers by deriving them from
// IqmSqlSubquery.
class IqmSqlSubquery
{
  public:
    // The query reads columns of an enclosing query.
    virtual bool IsDependent() = 0;
    virtual void BindSubquery(TqmSqlContext* Context) = 0;
    virtual void UnbindSubquery() = 0;
    // The number of columns the query selects.
    virtual int32_t ColumnCount() = 0;
    // The field type of the first column of the result.
    virtual TqmFieldType FirstColumnType(TqmSqlContext* Context) = 0;
    // The (single, when asked) column can stand where ExpectedType is expected.
    virtual void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType, bool aSingleColumn) = 0;
    virtual bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) = 0;
    virtual bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                              TqmSqlQualRefList& QualRefList) = 0;
    // The WHERE condition, nil when none.
    virtual TqmSqlCondExp* WhereCondition() = 0;
    // The result has a row.
    virtual bool CheckNonEmpty(TqmSqlContext* Context) = 0;
    // No two rows of the result are equal.
    virtual bool CheckNoDups(TqmSqlContext* Context) = 0;
    // Some row's value equals aValue (texts trimmed when aPadded).
    virtual bool CheckForValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded) = 0;
    // aValue IN the result: True when some row equals it; else False over no rows; else NULL when
    // aValue or some row is NULL; else False.
    virtual Variant CheckInValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded) = 0;
    // aValue aOp every value, or some value: True, False or NULL.
    virtual Variant CheckAllValues(TqmSqlContext* Context, TqmSqlRelOp aOp, const Variant& aValue) = 0;
    virtual Variant CheckAnyValue(TqmSqlContext* Context, TqmSqlRelOp aOp, const Variant& aValue) = 0;
    // x MATCH [UNIQUE] [PARTIAL | FULL] (query).
    virtual bool Match(TqmSqlContext* Context, const Variant& aValue, bool aUnique,
                       TqmSqlMatchOption aOption) = 0;

  protected:
    ~IqmSqlSubquery() = default;
};

// The answers of aQuery; a query node without them raises "Method not implemented" naming aOperation.
IqmSqlSubquery& SqlSubquery(TqmSqlNode* aQuery, std::u16string_view aOperation);

// The right-hand side of IN.
class TqmSqlIn : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlIn)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    virtual bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) = 0;
    // The index relation of the list: IN, with the list or the query as the argument.
    virtual bool IsListRelation(TqmSqlContext* Context, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                                bool& IsNullTest) = 0;
    virtual void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) = 0;
    virtual bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                              TqmSqlQualRefList& QualRefList) = 0;
    // The type the tested value is compared with.
    virtual TqmFieldType GetElementType(TqmSqlContext* Context) = 0;
    // Membership of TestValue (texts trimmed when aPadSpace), inverted for NOT IN: True, False or NULL
    // (not found with a NULL in the list, or a NULL TestValue against a list that is not empty).
    virtual Variant AsBoolean(TqmSqlContext* Context, const Variant& TestValue, bool aPadSpace) = 0;
    virtual bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) = 0;
    virtual bool IsCorrelatedSubquery(TqmSqlContext* Context) = 0;
    virtual bool IsValidFilterStatement() = 0;
    virtual bool RefersTo(const std::u16string& aTableName) = 0;
    virtual bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) = 0;
    virtual bool RefersToContextVars(TqmSqlContext* Context) = 0;
    virtual bool RequiresTableScan(TqmSqlContext* Context) = 0;
    virtual bool Simplify(TqmSqlContext* Context) = 0;
    virtual void Unbind() = 0;
    // " NOT" when negated, " IN (", the list or subquery, ")".
    std::u16string ToString() override;

    bool FNegated = false;

  protected:
    virtual std::u16string OperandText() = 0;
};

class TqmSqlInSimple : public TqmSqlIn
{
    QM_CLASS(TqmSqlInSimple)

  public:
    using TqmSqlIn::TqmSqlIn;
    ~TqmSqlInSimple() override;

    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    bool IsListRelation(TqmSqlContext* Context, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                        bool& IsNullTest) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    TqmFieldType GetElementType(TqmSqlContext* Context) override;
    Variant AsBoolean(TqmSqlContext* Context, const Variant& TestValue, bool aPadSpace) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool IsValidFilterStatement() override { return true; }
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool RequiresTableScan(TqmSqlContext*) override { return false; }
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpressionList* FSimpleExp = nullptr;

  protected:
    std::u16string OperandText() override;
};

class TqmSqlInSub : public TqmSqlIn
{
    QM_CLASS(TqmSqlInSub)

  public:
    using TqmSqlIn::TqmSqlIn;
    ~TqmSqlInSub() override;

    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsDeterministic(TqmSqlContext*, bool) override { return false; }
    // Binds the query; a query of other than one column is refused; an independent one is the argument.
    bool IsListRelation(TqmSqlContext* Context, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                        bool& IsNullTest) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    TqmFieldType GetElementType(TqmSqlContext* Context) override;
    Variant AsBoolean(TqmSqlContext* Context, const Variant& TestValue, bool aPadSpace) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    // An independent query whose WHERE (if any) types and is itself a valid filter.
    bool IsValidFilterStatement() override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool RequiresTableScan(TqmSqlContext*) override { return true; }
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSELECT* FSubQuery = nullptr;
    bool FAlwaysTrue = false;
    // The context of the filter test, made on first need; owned.
    TqmSqlContext* fContext = nullptr;

  protected:
    std::u16string OperandText() override;
};

class TqmSqlCPIn : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPIn)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPIn() override;

    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    // x only.
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    // The clause's three-valued membership test of x.
    Variant GetValue(TqmSqlContext* Context) override;
    // The clause's element type against x's type.
    void CheckTypes(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext* aContext) override;
    bool IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                      TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                      bool RaiseExceptions) override;
    bool IsRelationOnlyTo(const std::u16string& TableName) override;
    // No clause, or one constant for the statement.
    virtual bool IsIndependent(TqmSqlContext* Context);
    bool IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1) override;
    std::u16string GetTitle(bool) override { return u"COND"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool RequiresTableScan(TqmSqlContext* Context) override;
    bool IsValidFilterStatement() override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // x's text, then the IN clause's.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FSimpleExp = nullptr;
    TqmSqlIn* FInClause = nullptr;
};

class TqmSqlCPExists : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPExists)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPExists() override;

    void Clear() override;
    bool IsDeterministic(TqmSqlContext*, bool) override { return false; }
    // Whether the query has a row: never NULL.
    Variant GetValue(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext*) override {}
    // Only an independent query.
    bool IsValidFilterStatement() override;
    std::u16string GetTitle(bool) override { return u"EXISTS"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool RequiresTableScan(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " EXISTS (", the subquery, ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSELECT* FSubQuery = nullptr;
};

class TqmSqlCPUnique : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPUnique)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPUnique() override;

    void Clear() override;
    bool IsDeterministic(TqmSqlContext*, bool) override { return false; }
    // No two rows of the query are equal.
    Variant GetValue(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext*) override {}
    bool IsValidFilterStatement() override { return true; }
    std::u16string GetTitle(bool) override { return u"UNIQUE"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return true; }
    bool RequiresTableScan(TqmSqlContext*) override { return true; }
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " UNIQUE (", the query expression, ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTableExp* FSubQuery = nullptr;
};

class TqmSqlCPMatch : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPMatch)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPMatch() override;

    void Clear() override;
    // x only.
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    Variant GetValue(TqmSqlContext* Context) override;
    // The query's row against x's type.
    void CheckTypes(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext* aContext) override;
    bool IsValidFilterStatement() override { return true; }
    std::u16string GetTitle(bool) override { return u"MATCH"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool RequiresTableScan(TqmSqlContext*) override { return true; }
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // x, " MATCH", " UNIQUE", " PARTIAL" or " FULL", "(", the subquery, ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlMatchOption FOption = moUnspec;
    TqmSqlSimpleExpression* FSimpleExp = nullptr;
    TqmSqlSELECT* FSubQuery = nullptr;
    bool FUnique = false;
};

// The ALL / ANY / SOME (subquery) of a comparison.
class TqmSqlAllOrAnyClause : public TqmSqlNode
{
    QM_CLASS(TqmSqlAllOrAnyClause)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlAllOrAnyClause() override;

    // Value RelOp every row (ALL) or some row (ANY): True, False or NULL.
    Variant Evaluate(TqmSqlContext* Context, TqmSqlRelOp RelOp, const Variant& Value);
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool Simplify(TqmSqlContext* Context);
    void Unbind();

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " ALL " or " ANY ", then "(", the subquery, ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSELECT* FSubQuery = nullptr;
    bool FAll = false;
};

class TqmSqlCPLike : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPLike)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPLike() override;

    // Frees the operands, the compiled pattern and the prefix expression.
    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    // NULL when x, the pattern or the escape is NULL; a constant pattern is compiled once.
    Variant GetValue(TqmSqlContext* Context) override;
    // x must be a text or a BLOB; the pattern is matched to it.
    void CheckTypes(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext* aContext) override;
    // The operands' rewrites; UPPER(a) LIKE p becomes a LIKE p IGNORE CASE.
    bool Simplify(TqmSqlContext* Context) override;
    // A constant pattern with fixed leading characters: begins-with (or equality without %) its prefix.
    bool IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                      TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                      bool RaiseExceptions) override;
    // Whether the pattern cannot give a prefix range.
    bool RequiresTableScan(TqmSqlContext* Context) override;
    bool IsRelationOnlyTo(const std::u16string& TableName) override;
    bool IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1) override;
    bool IsValidFilterStatement() override { return true; }
    std::u16string GetTitle(bool) override { return u"LIKE"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // x, " NOT", " LIKE ", the pattern, " ESCAPE" and the escape, " IGNORE CASE".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FSimpleExp = nullptr;
    TqmSqlSimpleExpression* FPatternExp = nullptr;
    TqmSqlSimpleExpression* FEscapeExp = nullptr;
    bool FIgnoreCase = false;
    bool FNegated = false;
    bool Padded = false;
    bool HasParam = false;
    TqmSqlLikePattern* LikePattern = nullptr;
    TqmSqlSimpleExpression* FArgExpression = nullptr;
    TqmLocaleDescriptor* SimpleExpLocaleDesc = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> SimpleExpLocaleDescLifetimeMonitor;

  private:
    // Compiles the pattern from its value and the escape's; False when either is NULL.
    bool CompilePattern(TqmSqlContext* Context);
    void FreePattern();
};

class TqmSqlCPSimilar : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPSimilar)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPSimilar() override;

    void Clear() override;
    // Recomputing the class drops the kept regular expression.
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    // Whether the regular expression matches anywhere in x; NULL for a NULL x or pattern.
    Variant GetValue(TqmSqlContext* Context) override;
    void CheckTypes(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext* aContext) override;
    bool Simplify(TqmSqlContext* Context) override;
    bool RequiresTableScan(TqmSqlContext*) override { return true; }
    bool IsRelationOnlyTo(const std::u16string& TableName) override;
    bool IsValidFilterStatement() override { return true; }
    std::u16string GetTitle(bool) override { return u"SIMILAR"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // x, " NOT", " SIMILAR TO ", the pattern, " IGNORE CASE".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FIgnoreCase = false;
    bool FNegated = false;
    TqmSqlSimpleExpression* FSimpleExp = nullptr;
    TqmSqlSimpleExpression* FPatternExp = nullptr;
    bool Padded = false;
    bool HasParam = false;
    TqmSqlSimpleExpression* FArgExpression = nullptr;
    // The compiled pattern kept while it is constant; owned.
    TqmSqlRegEx* RegEx = nullptr;

  private:
    void FreeRegEx();
};

enum TqmSqlIsOp : uint8_t
{
    ioNull,
    ioTrue,
    ioFalse,
    ioUnknown,
};

class TqmSqlCPIs : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPIs)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPIs() override;

    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    // True or False, never NULL.
    Variant GetValue(TqmSqlContext* Context) override;
    // IS UNKNOWN needs a Boolean x.
    void CheckTypes(TqmSqlContext* Context) override;
    // IS [NOT] NULL of a plain column.
    bool IsNullFilterOnField(TqmSqlContext* Context);
    // IS NULL, IS NOT NULL, IS TRUE and IS FALSE of a column of Table.
    bool IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                      TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                      bool RaiseExceptions) override;
    bool IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1) override;
    // x's CONTAINS: only x IS TRUE and x IS NOT FALSE keep its meaning.
    TqmSqlCPContains* GetContainsPrimary() override;
    // The types check in a context of the statement's database.
    bool IsValidFilterStatement() override;
    std::u16string GetTitle(bool) override { return u"IS"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Validate(TqmSqlContext* aContext) override;
    void Unbind() override;
    // Takes over aSource's operand and flags (the null-filter form replacing it).
    void TakeOver(TqmSqlCPIs& aSource);
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // x, " IS", " NOT", a blank and NULL, TRUE, FALSE or UNKNOWN.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlIsOp FIsOp = ioNull;
    TqmSqlSimpleExpression* FSimpleExp = nullptr;
    bool FUnaryNot = false;
    // The NULL or Boolean literal of the index relation, made once; owned.
    TqmSqlSimpleExpression* ScratchArgExp = nullptr;
};

// IS [NOT] NULL of a plain column, reading the column's null flag directly. A condition factor puts it
// in place of the IS predicate it replaces.
class TqmSqlCPIsNullFilterOnField : public TqmSqlCPIs
{
    QM_CLASS(TqmSqlCPIsNullFilterOnField)

  public:
    using TqmSqlCPIs::TqmSqlCPIs;

    // Binds the column; x must be a plain column ("Internal error").
    void Setup(TqmSqlContext* aContext);
    // The null flag (inverted for IS NOT NULL), bound again after the column's table was closed.
    Variant GetValue(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlFieldProxy* CheckedField = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> CheckedFieldLifetimeMonitor;
};

// One word of a full-text search: [NOT] [STARTS WITH] expression.
class TqmSqlFullTextSearchFactor : public TqmSqlNode
{
    QM_CLASS(TqmSqlFullTextSearchFactor)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlFullTextSearchFactor() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " NOT " or " ", then "STARTS WITH " for a prefix, then the word expression.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    int32_t GetVersion() const override { return FStartsWith ? 2 : 1; }
    int32_t HighestVersion() const override { return 2; }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context);
    void Unbind();

    TqmSqlSimpleExpression* FExpr = nullptr;
    bool FNegated = false;
    bool FStartsWith = false;
};

// The factors of a full-text term, ANDed.
class TqmSqlFullTextSearchTerm : public TqmSqlNode
{
    QM_CLASS(TqmSqlFullTextSearchTerm)

  public:
    using TqmSqlNode::TqmSqlNode;

    TqmSqlFullTextSearchFactor* AddFactor(TqmSqlFullTextSearchFactor* Factor) { return Factors.Add(Factor); }
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The factors' texts joined with "AND ".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool Simplify(TqmSqlContext* Context);
    void Unbind();

    TqmSqlChildList<TqmSqlFullTextSearchFactor> Factors;
};

// CONTAINS(index, search): the terms are ORed.
class TqmSqlCPContains : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPContains)

  public:
    using TqmSqlCP::TqmSqlCP;

    TqmSqlFullTextSearchTerm* AddTerm(TqmSqlFullTextSearchTerm* Term) { return Terms.Add(Term); }
    PTokenRecord IndexName() const { return FIndexName.Token(); }
    void SetIndexName(PTokenRecord aToken) { FIndexName.SetToken(aToken); }
    // The token's text when a token is held, else the text.
    std::u16string IndexNameStr() const { return FIndexName.Get(); }
    void SetIndexNameStr(const std::u16string& aValue) { FIndexName.Set(aValue); }

    void Clear() override { Terms.Clear(); }
    bool IsDeterministic(TqmSqlContext*, bool) override { return true; }
    // True while the thread's full-text search runs with this predicate; anywhere else it is refused.
    Variant GetValue(TqmSqlContext* Context) override;
    TqmSqlCPContains* GetContainsPrimary() override { return this; }
    bool DependsOn(TqmSqlContext*, TqmSqlTableProxy*) override { return false; }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool RefersToContextVars(TqmSqlContext*) override { return false; }
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&) override { return true; }
    // A full-text search is never a server-side filter.
    bool IsValidFilterStatement() override { return false; }
    void Validate(TqmSqlContext*) override {}
    std::u16string GetTitle(bool) override { return u"CONTAINS"; }
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    // The predicate whose search the calling thread runs (nil when none); the row builder sets it for
    // the time of its search and puts the previous one back.
    static TqmSqlCPContains* ActiveSearch();
    static TqmSqlCPContains* SetActiveSearch(TqmSqlCPContains* aPredicate);
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // "CONTAINS(", the index name, ",", the terms' texts joined with "OR ", ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlChildList<TqmSqlFullTextSearchTerm> Terms;

  private:
    TqmSqlTokenText FIndexName;
};

} // namespace qm
