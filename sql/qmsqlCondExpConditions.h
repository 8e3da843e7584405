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
#include <string>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlAllOrAnyClause;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;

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
};

class TqmSqlCondTerm : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlCondTerm)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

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
    // A truth value, or the single factor's own value.
    Variant GetValue(TqmSqlContext* Context);
    bool IsBoolean(TqmSqlContext* Context);
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified);
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);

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
    // The rewrites of the condition tree are not here yet: only a lone value's own simplification.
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
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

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
    TqmLocaleDescriptor* FLocale1 = nullptr;
    TqmLocaleDescriptor* FLocale2 = nullptr;
    bool FPad1 = false;
    bool FPad2 = false;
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
