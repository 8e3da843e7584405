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

class TqmSqlSELECT;
class TqmSqlSimpleExpression;
class TqmSqlSimpleExpressionList;
class TqmSqlTableExp;

// The right-hand side of IN.
class TqmSqlIn : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlIn)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    virtual bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) = 0;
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
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSELECT* FSubQuery = nullptr;
    bool FAlwaysTrue = false;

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
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " UNIQUE (", the query expression, ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTableExp* FSubQuery = nullptr;
};

enum TqmSqlMatchOption : uint8_t
{
    moUnspec,
    moPartial,
    moFull,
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

    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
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
};

class TqmSqlCPSimilar : public TqmSqlCP
{
    QM_CLASS(TqmSqlCPSimilar)

  public:
    using TqmSqlCP::TqmSqlCP;
    ~TqmSqlCPSimilar() override;

    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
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
