#pragma once
// The condition tree. A condition (TqmSqlCondExp) is an OR of terms, a term (TqmSqlCondTerm) an AND of
// factors, a factor (TqmSqlCondFactor) one predicate with an optional NOT. TqmSqlCP is the abstract
// predicate; this unit holds the comparison (TqmSqlCPSimple: exp1 relop exp2, exp1 relop ALL/ANY
// (subquery), or a lone value used as a truth value), BETWEEN, and the string-comparison flags node
// TqmSqlCompareFlags. The other predicates are in qmsqlCondExpPredicates.
//
// Streamed bodies: condition int32 term count and the terms; term int32 factor count and the factors;
// factor int32 1 for NOT (else 0) and the predicate; comparison the first side, int32 operator, int32
// 1 and the second side (or 0), int32 1 and the quantifier (or 0); BETWEEN Boolean NOT and the three
// operands; compare flags five Booleans (kana type, non-space, symbols, width, string sort).

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpNodeBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlAllOrAnyClause;
class TqmSqlFieldProxy;
class TqmSqlNativeComparer;
class TqmSqlNumericComparer;
class TqmSqlRowRangeList;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;
class TqmSqlTableRef;

enum TqmSqlRelOp : uint8_t
{
    roNone,
    roEQ,
    roLE,
    roL,
    roG,
    roGE,
    roNE,
    roBeginsWith,
    roDoesNotBeginWith,
    roInList,
    roNotInList,
};

// "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"; roNone has no text.
std::u16string_view SqlRelOpText(TqmSqlRelOp aOp);
// NOT op: = and <>, <= and >, < and >=, begins-with and does-not-begin-with, IN and NOT IN swap.
TqmSqlRelOp SqlNegatedRelOp(TqmSqlRelOp aOp);
// The operator with the sides swapped (< and >, <= and >=); the list and prefix operators give roNone.
TqmSqlRelOp SqlMirroredRelOp(TqmSqlRelOp aOp);

// The column a value expression is, with its qualifier (empty when none): a single column reference
// without sign, no function call.
bool SqlPlainColumn(TqmSqlSimpleExpression* aSide, std::u16string& aTable, std::u16string& aColumn);

// Refuses a comparison of the two types: "Type mismatch (%s <> %s) when comparing %s" with the type
// names and aText. Equal types pass; an integer meets a Boolean second side; numbers meet numbers (and
// a Boolean first side under "NONSTRICTASSIGNMENT"); dates, times and timestamps meet each other under
// "EXTENDED_DATETIME_COMPATIBLE"; BLOBs and byte arrays meet each other, texts meet texts.
void CheckComparableTypes(TqmSqlNode* aPredicate, TqmSqlContext* Context, TqmFieldType Type1,
                          TqmFieldType Type2, std::u16string_view aText);

enum TqmSqlKnownValue : uint8_t
{
    kvUnknown,
    kvFalse,
    kvTrue,
};

// The predicate a condition factor holds.
class TqmSqlCP : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlCP)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    // Frees the operands.
    virtual void Clear() = 0;
    virtual bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) = 0;
    // A lone value: no comparison, the value itself is the truth value.
    virtual bool IsLoneValue() { return false; }
    // Checks the operand types once; evaluation runs it when TypeChecked is still False.
    virtual void CheckTypes(TqmSqlContext*) { TypeChecked = true; }
    // The truth value straight from the record buffers, where the predicate has a way to; False leaves
    // it to GetValue.
    virtual bool QuickBoolean(TqmSqlContext*, TqmSqlTriStateBool&) { return false; }
    // Validates the operands, then checks the types.
    virtual void Validate(TqmSqlContext* aContext);
    // Whether the predicate can serve a server-side filter.
    virtual bool IsValidFilterStatement();
    // The index relation the predicate offers on a column of Table: the field, the operator and the
    // other side (a value expression, a value list or a subquery).
    virtual bool IsRelationTo(TqmSqlContext*, TqmSqlTableProxy*, TqmSqlFieldProxy*& /*FieldReferenced*/,
                              TqmSqlRelOp& /*Op*/, TqmSqlNode*& /*ArgExpression*/, bool& /*SameCase*/,
                              bool& /*IsNullTest*/, bool /*RaiseExceptions*/)
    {
        return false;
    }
    // The predicate filters the table named TableName on one side only.
    virtual bool IsRelationOnlyTo(const std::u16string&) { return false; }
    // An equality between a field of Table1 and a field of Table2.
    virtual bool IsSimpleRelationBetween(TqmSqlContext*, TqmSqlTableProxy*, TqmSqlTableProxy*,
                                         TqmSqlFieldProxy*& /*T1Col*/, TqmSqlFieldProxy*& /*T2Col*/,
                                         bool /*UpperLowerAccepted*/)
    {
        return false;
    }
    // A column qualified by aTableName compared with a literal or a parameter.
    virtual bool IsConstantFilterOn(const std::u16string&) { return false; }
    // A field of Table1 compared with something deterministic.
    virtual bool IsConstantFilterOn(TqmSqlContext*, TqmSqlTableProxy*) { return false; }
    virtual bool IsNonNullFilterOn(const std::u16string&) { return false; }
    virtual bool IsFieldFrom(TqmSqlContext*, TqmSqlTableProxy*, TqmSqlFieldProxy*& /*FieldReferenced*/,
                             bool& /*SameCase*/)
    {
        return false;
    }
    virtual bool IsLocalVariable(TqmSqlContext*, std::u16string& /*LocalNameStr*/) { return false; }
    virtual bool AlterTableRef(const std::u16string&, const std::u16string&) { return false; }
    virtual bool RequiresTableScan(TqmSqlContext*) { return false; }
    // The predicate's value, NULL for unknown. The predicates give it themselves; here it raises
    // "Method not implemented", as do the other operations a predicate must give.
    virtual Variant GetValue(TqmSqlContext* Context);
    virtual std::u16string GetTitle(bool Qualified);
    virtual bool IsBoolean(TqmSqlContext*) { return true; }
    virtual TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext*) { return nullptr; }
    // An expected type other than qmtBoolean is the type mismatch.
    virtual void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    virtual bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    virtual bool RefersTo(const std::u16string& aTableName);
    virtual bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    virtual bool RefersToContextVars(TqmSqlContext* Context);
    virtual bool IsCorrelatedSubquery(TqmSqlContext* Context);
    virtual bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                              TqmSqlQualRefList& QualRefList);
    virtual bool Simplify(TqmSqlContext* Context);
    virtual void Unbind() {}

    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    TqmFieldType GetType(TqmSqlContext*) override { return qmtBoolean; }
    int32_t GetSize(TqmSqlContext*) override { return 1; }

    bool TypeChecked = false;
};

class TqmSqlCondFactor : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlCondFactor)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;
    ~TqmSqlCondFactor() override;

    // The predicate's class when at least hsvRow, else hsvNo.
    void CheckIfStatic(TqmSqlContext* Context) override;
    // Without NOT, the predicate's answer.
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);

    // Three-valued: a known value answers at once; NULL is unknown whatever NOT says.
    TqmSqlTriStateBool AsBoolean(TqmSqlContext* Context);
    // The known value the join's row ranges give the factor; each refreshes the parent term's.
    void SetAlwaysTrue() { SetKnownValue(kvTrue); }
    void SetAlwaysFalse() { SetKnownValue(kvFalse); }
    void SetUnknown() { SetKnownValue(kvUnknown); }
    // The rewrites of a factor, to its fixed point; True when anything changed.
    bool Simplify(TqmSqlContext* Context);
    // The predicate's full-text CONTAINS; a NOT over one is refused.
    TqmSqlCPContains* GetContainsPrimary() override;
    // x IN (subquery over one named table) correlated with a column of MasterTable.
    bool ContainsCorrelatedInClause(const std::u16string& MasterTableDatabase,
                                    const std::u16string& MasterTable, TqmSqlCondFactor*& InFactor,
                                    std::u16string& MasterColumn, std::u16string& CorrelatedDatabase,
                                    std::u16string& CorrelatedTable, std::u16string& CorrelatedColumn);
    // The predicate's answers; a NOT negates the operator of a relation and hides fields, locals and
    // aggregates.
    bool IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                      TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                      bool RaiseExceptions);
    bool IsRelationOnlyTo(const std::u16string& TableName);
    bool IsSimpleRelationBetween(TqmSqlContext* Context, TqmSqlTableProxy* Table1, TqmSqlTableProxy* Table2,
                                 TqmSqlFieldProxy*& T1Col, TqmSqlFieldProxy*& T2Col, bool UpperLowerAccepted);
    bool IsConstantFilterOn(const std::u16string& aTableName);
    bool IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1);
    bool IsNonNullFilterOn(const std::u16string& aTableName);
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase);
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr);
    bool IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                         std::u16string& CorrelatedColumn);
    bool IsCorrelationTo(const std::u16string& DetailTable);
    bool AlterTableRef(const std::u16string& aNewTableName, const std::u16string& aNewColumnName);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVars(TqmSqlContext* Context);
    bool RequiresTableScan(TqmSqlContext* Context);
    bool IsCorrelatedSubquery(TqmSqlContext* Context);
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);
    bool IsValidFilterStatement();
    void Validate(TqmSqlContext* aContext);
    void Unbind();
    // With NOT or a truth-valued predicate its truth value, else the predicate's own value.
    Variant GetValue(TqmSqlContext* Context);
    bool IsBoolean(TqmSqlContext* Context);
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified);
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);

    void Assign(TqmSqlNode& Source) override;
    // Same NOT, equal predicates.
    bool Equals(TqmSqlNode* ANode) override;
    // " NOT" and the predicate's text.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FUnaryNot = false;
    TqmSqlCP* FCondPrimary = nullptr;
    int32_t EvalLevel = 0;
    TqmSqlKnownValue cfKnownValue = kvUnknown;
    PTokenRecord FLocation = nullptr;
    bool JoinSimplified = false;

  private:
    void SetKnownValue(TqmSqlKnownValue aValue);
    // One rewrite of the factor; True when it changed.
    bool SimplifyStep(TqmSqlContext* Context);
};

class TqmSqlCondTerm : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlCondTerm)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;
    ~TqmSqlCondTerm() override;

    // The join order the optimizer chose for the term, innermost first, each range with the index
    // relation it is read through; owned, kept between runs, nil before the first optimization.
    TqmSqlRowRangeList* OrderedSources() const { return fOrderedSources; }
    // Frees the previous list.
    void SetOrderedSources(TqmSqlRowRangeList* aList);

    TqmSqlCondFactor* AddCondFactor(TqmSqlCondFactor* Factor) { return fCondFactorList.Add(Factor); }
    TqmSqlCondFactor* InsertCondFactor(int32_t Index, TqmSqlCondFactor* Factor);
    int32_t CondFactorCount() const { return fCondFactorList.Count(); }
    TqmSqlCondFactor* GetCondFactor(int32_t Index) const { return fCondFactorList.Get(Index); }
    void DeleteCondFactor(int32_t Index) { fCondFactorList.Delete(Index); }
    // Takes the factor out without freeing it; "Factor not found" when it is not in the term.
    void RemoveFactor(TqmSqlCondFactor* Factor);
    void ClearFactors() { fCondFactorList.Clear(); }

    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);

    // AND: the first false ends with false; an unknown factor makes the result unknown.
    TqmSqlTriStateBool AsBoolean(TqmSqlContext* Context);
    // As AsBoolean, with the factors whose EvalLevel is below Level taken as true.
    TqmSqlTriStateBool AsBooleanLevel(int32_t Level, TqmSqlContext* Context);
    // A truth value, or the single factor's own value.
    Variant GetValue(TqmSqlContext* Context);
    bool IsBoolean(TqmSqlContext* Context);
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified);
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);

    // The term is known when every factor is known alike.
    void UpdateKnownValue();
    // Each factor's EvalLevel: the index of the first of aTables (the join order) it depends on, or the
    // count when none.
    void SetLevelDep(TqmSqlContext* Context, std::span<TqmSqlTableProxy* const> aTables);
    // The rewrites of the term (duplicates, BETWEEN split, flattening, the factors' own, transitive
    // inference), to its fixed point; True when anything changed.
    bool Simplify(TqmSqlContext* Context);
    // Appends a comparison for every relation that follows from the term's equalities between
    // qualified columns (A = B and B op X give A op X); True when it appended any. aResolve, when
    // given, names the table of an unqualified column (empty: unknown or ambiguous).
    bool InferTransitiveRelations(
        TqmSqlContext* Context,
        const std::function<std::u16string(const std::u16string& aColumn)>& aResolve = {});
    // Appends the factors that filter the table only (by its alias, else its name); False when none.
    bool GetOneSidedFactors(const std::u16string& TableName, std::vector<TqmSqlCondFactor*>& List);
    bool GetOneSidedFactors(TqmSqlTableRef* TableRef, std::vector<TqmSqlCondFactor*>& List);
    // Appends the factors that compare a column of AliasName with a constant.
    bool HasFiltersOn(const std::u16string& AliasName, std::vector<TqmSqlCondFactor*>& CondFactors);
    // Two factors with CONTAINS are refused.
    TqmSqlCPContains* GetContainsPrimary() override;
    bool ContainsCorrelatedInClause(const std::u16string& MasterTableDatabase,
                                    const std::u16string& MasterTable, TqmSqlCondFactor*& InFactor,
                                    std::u16string& MasterColumn, std::u16string& CorrelatedDatabase,
                                    std::u16string& CorrelatedTable, std::u16string& CorrelatedColumn);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVars(TqmSqlContext* Context);
    bool RequiresTableScan(TqmSqlContext* Context);
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);
    bool IsValidFilterStatement();
    // Single-factor questions.
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase);
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr);
    bool IsCorrelatedSubquery(TqmSqlContext* Context);
    bool IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                         std::u16string& CorrelatedColumn);
    void Validate(TqmSqlContext* aContext);
    void Unbind();

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The factors' texts joined with " AND".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlChildList<TqmSqlCondFactor> fCondFactorList;
    TqmSqlKnownValue ctKnownValue = kvUnknown;
    PTokenRecord FLocation = nullptr;

  private:
    TqmSqlRowRangeList* fOrderedSources = nullptr;
    // Frees every factor equal to an earlier one; True when any went.
    bool RemoveDuplicateFactors();
    // Splits BETWEENs, flattens parenthesised terms and simplifies each factor; True when any changed.
    bool SimplifyFactors(TqmSqlContext* Context);
    template <class F> TqmSqlTriStateBool Evaluate(TqmSqlContext* Context, F&& aSkip);
};

class TqmSqlCondExp : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlCondExp)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    TqmSqlCondTerm* AddCondTerm(TqmSqlCondTerm* Term) { return CondTermList.Add(Term); }
    int32_t CondTermCount() const { return CondTermList.Count(); }
    TqmSqlCondTerm* GetCondTerm(int32_t Index) const { return CondTermList.Get(Index); }
    void ClearTerms() { CondTermList.Clear(); }

    void CheckIfStatic(TqmSqlContext* Context) override;
    // Only a condition of one term with one factor without NOT: the predicate decides.
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow);

    // OR: the first true ends with true; an unknown term makes a false result unknown.
    TqmSqlTriStateBool AsBoolean(TqmSqlContext* Context);
    // As AsBoolean, each term skipping the factors below Level.
    TqmSqlTriStateBool AsBooleanLevel(int32_t Level, TqmSqlContext* Context);
    // Replaces the term at Index (the old one is freed).
    void SetCondTerm(int32_t Index, TqmSqlCondTerm* Value);
    void DeleteCondTerm(int32_t Index) { CondTermList.Delete(Index); }
    void SetLevelDep(TqmSqlContext* Context, std::span<TqmSqlTableProxy* const> aTables);
    // The first term's one-sided factors.
    bool GetOneSidedFactors(const std::u16string& TableName, std::vector<TqmSqlCondFactor*>& List);
    bool GetOneSidedFactors(TqmSqlTableRef* TableRef, std::vector<TqmSqlCondFactor*>& List);
    // CONTAINS in a condition of several terms is refused.
    TqmSqlCPContains* GetContainsPrimary() override;
    bool ContainsCorrelatedInClause(const std::u16string& MasterTableDatabase,
                                    const std::u16string& MasterTable, TqmSqlCondFactor*& InFactor,
                                    std::u16string& MasterColumn, std::u16string& CorrelatedDatabase,
                                    std::u16string& CorrelatedTable, std::u16string& CorrelatedColumn);
    bool RequiresTableScan(TqmSqlContext* Context);
    bool IsValidFilterStatement();
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase);
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr);
    bool IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                         std::u16string& CorrelatedColumn);
    void Validate(TqmSqlContext* aContext);
    // A condition of one lone value passes its type, size, title and value straight through.
    Variant GetValue(TqmSqlContext* Context);
    bool IsBoolean(TqmSqlContext* Context);
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified);
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVars(TqmSqlContext* Context);
    bool IsCorrelatedSubquery(TqmSqlContext* Context);
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);
    // One rewrite of the condition (duplicate terms, unwrapping and distributing parenthesised
    // conditions, absorption) or the rewrites of one term; True when anything changed. A condition of
    // more than 30 terms or with a CONTAINS is left as it is.
    bool Simplify(TqmSqlContext* Context);
    void Unbind();

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The terms' texts joined with " OR".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlChildList<TqmSqlCondTerm> CondTermList;
};

// exp1 relop exp2, exp1 relop ALL/ANY (subquery), or a lone value (roNone).
class TqmSqlCPSimple : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPSimple)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPSimple() override;

    void Clear() override;
    bool IsLoneValue() override { return FRelOp == roNone; }
    // hsvNo for a quantified comparison; else the least stable side.
    void CheckIfStatic(TqmSqlContext* Context) override;
    // A lone value: its expression's answer.
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    // A lone value's value is its expression's; a comparison's is not here yet.
    Variant GetValue(TqmSqlContext* Context) override;
    // With an operator qmtBoolean (the second side matched to the first side's type), else the first
    // side's type (qmtBoolean with a quantifier).
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified) override;
    bool IsBoolean(TqmSqlContext* Context) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    // The sides' own rewrites; a lone value under NOT becomes value = FALSE.
    bool Simplify(TqmSqlContext* Context) override;
    // Unbinds the operands and drops the native comparer.
    void Unbind() override;
    // Type compatibility of the sides, their locales and padding, and the native comparer for a column
    // (in)equality or a number or date column compared with a column or a fixed value.
    void CheckTypes(TqmSqlContext* Context) override;
    bool QuickBoolean(TqmSqlContext* Context, TqmSqlTriStateBool& aResult) override;
    void Validate(TqmSqlContext* aContext) override;
    bool IsValidFilterStatement() override { return true; }
    TqmSqlCPContains* GetContainsPrimary() override;
    bool IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                      TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                      bool RaiseExceptions) override;
    bool IsRelationOnlyTo(const std::u16string& TableName) override;
    bool IsSimpleRelationBetween(TqmSqlContext* Context, TqmSqlTableProxy* Table1, TqmSqlTableProxy* Table2,
                                 TqmSqlFieldProxy*& T1Col, TqmSqlFieldProxy*& T2Col,
                                 bool UpperLowerAccepted) override;
    bool IsConstantFilterOn(const std::u16string& aTableName) override;
    bool IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1) override;
    bool IsNonNullFilterOn(const std::u16string& aTableName) override;
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase) override;
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr) override;
    bool AlterTableRef(const std::u16string& aNewTableName, const std::u16string& aNewColumnName) override;
    // An equality between two columns, one of them MasterTable.ColumnName (its column returned), the
    // other the correlated column.
    bool IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                         std::u16string& CorrelatedColumn);
    // An equality between two columns of which exactly one is qualified by DetailTable.
    bool IsCorrelationTo(const std::u16string& DetailTable);
    // " at line %d, pos %d" of the operator, else of the enclosing factor or term; empty when unknown.
    std::u16string RelopLoc();

    void Assign(TqmSqlNode& Source) override;
    // Same operator; both sides and the quantifier identical.
    bool Equals(TqmSqlNode* ANode) override;
    // The first side; with an operator, a blank, the operator and the second side or the quantifier.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FSimpleExp1 = nullptr;
    TqmSqlSimpleExpression* FSimpleExp2 = nullptr;
    TqmSqlRelOp FRelOp = roNone;
    TqmSqlAllOrAnyClause* FAllOrAnyClause = nullptr;
    PTokenRecord FRelOpTok = nullptr;
    // Owned.
    TqmSqlNativeComparer* NativeComparer = nullptr;
    // Owned; with its value side when it compares with a fixed value.
    TqmSqlNumericComparer* NumericComparer = nullptr;
    TqmSqlSimpleExpression* NumericValueSide = nullptr;
    TqmLocaleDescriptor* FLocale1 = nullptr;
    TqmLocaleDescriptor* FLocale2 = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> FLocale1LifetimeMonitor;
    TqmIntf<IqmLifetimeMonitorRef> FLocale2LifetimeMonitor;
    bool FPad1 = false;
    bool FPad2 = false;

  private:
    void DropNativeComparer();
    std::u16string FRelopLoc;
    bool FRelopLocKnown = false;
};

class TqmSqlCPBetween : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPBetween)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPBetween() override;

    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    // x >= low AND x <= high (inverted by NOT), compared and combined as those two comparisons are, so
    // that BETWEEN split into them and NOT BETWEEN agree: NULL for a NULL x, or for a NULL bound when
    // the other bound does not fail.
    Variant GetValue(TqmSqlContext* Context) override;
    // low and high are matched to the type of x; a number or date column between fixed values gets
    // its comparers.
    void CheckTypes(TqmSqlContext* Context) override;
    bool QuickBoolean(TqmSqlContext* Context, TqmSqlTriStateBool& aResult) override;
    void Validate(TqmSqlContext* aContext) override;
    bool IsValidFilterStatement() override { return true; }
    std::u16string GetTitle(bool) override { return u"BETWEEN"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // x, " NOT", " BETWEEN ", low, " AND ", high.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FNegated = false;
    TqmSqlSimpleExpression* FSimpleExp = nullptr;
    TqmSqlSimpleExpression* FSimpleLow = nullptr;
    TqmSqlSimpleExpression* FSimpleHigh = nullptr;

  private:
    void DropComparers();
    // Owned: x >= low and x <= high.
    TqmSqlNumericComparer* fLowComparer = nullptr;
    TqmSqlNumericComparer* fHighComparer = nullptr;
    // The locales of x, low and high, as the comparisons x >= low and x <= high take them.
    TqmLocaleDescriptor* fLocales[3] = {};
    TqmIntf<IqmLifetimeMonitorRef> fLocaleMonitors[3];
    // Whether x and the bound pad, in x >= low and in x <= high.
    bool fLowPads[2] = {};
    bool fHighPads[2] = {};
};

// The string-comparison options IGNORE KANA TYPE, IGNORE NONSPACE, IGNORE SYMBOLS, IGNORE WIDTH and USE
// STRING SORT of a table, column, index column, ORDER BY item or CAST. A leaf that does not report
// itself to a traversal.
class TqmSqlCompareFlags : public TqmSqlNode
{
    QM_CLASS(TqmSqlCompareFlags)

  public:
    using TqmSqlNode::TqmSqlNode;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // Each set flag's text in the order " IGNORE KANA TYPE", " IGNORE NON-SPACE", " IGNORE SYMBOLS",
    // " IGNORE WIDTH", " USE STRING SORT".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FIgnoreSymbols = false;
    bool FIgnoreNonSpace = false;
    bool FIgnoreWidth = false;
    bool FIgnoreKanaType = false;
    bool FUseStringSort = false;
};

} // namespace qm
