#pragma once
// Factors: the smallest operands of a value expression. TqmSqlFac holds what every factor shares (the
// multiplicative operator in front of it, its token and an optional unary minus) and delegates the rest
// to its one owned child: a literal, a field reference, a parenthesised condition, a special-syntax
// function, an aggregate or a scalar subquery. A parameter marker has no child: it is numbered when it
// is created, in the order the markers appear in the statement.
//
// This unit also holds TqmSqlSimpleFunc, the base of the special-syntax functions.
//
// Streamed body of a factor: int32 multiplicative operator, Boolean unary minus, the child as a node
// record. Parameter factors cannot be streamed.

#include "sql/qmsqlCondExpNodeBase.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlAggregate;
class TqmSqlCondExp;
class TqmSqlFieldRef;
class TqmSqlLiteral;
class TqmSqlSELECT;

enum TqmSqlMulOp : uint8_t
{
    moMul,
    moDiv,
};

// Base of the special-syntax functions (CASE, CAST, SUBSTRING and the others). Each function owns its
// argument nodes.
class TqmSqlSimpleFunc : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlSimpleFunc)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    // Frees the arguments (Assign calls it before copying).
    virtual void Clear() {}
    virtual bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) = 0;
    // The class stays unchecked unless the function sets it.
    void CheckIfStatic(TqmSqlContext*) override {}
};

class TqmSqlFac : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlFac)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    // Frees the child.
    virtual void Clear() = 0;
    virtual bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) = 0;
    virtual bool IsLiteral() { return false; }
    virtual bool IsNullLiteral() { return false; }
    // The child node, nil for a parameter.
    virtual TqmSqlNode* Child() const = 0;

    // Same class, operator and minus; identical children.
    bool Equals(TqmSqlNode* ANode) override;
    // Clears, copies operator and minus, clones the child under this factor.
    void Assign(TqmSqlNode& Source) override;
    // " - " with a unary minus, then the child's text.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlMulOp FMulOp = moMul;
    bool FUnaryMinus = false;
    bool TypeKnown = false;
    TqmFieldType FType = qmtBoolean;
    PTokenRecord FMulOpTok = nullptr;

  protected:
    std::u16string MinusText() const { return FUnaryMinus ? u" - " : u""; }
    // The child's text as it stands in the factor's text.
    virtual std::u16string ChildText() const;
    // Takes the child cloned from aSource.
    virtual void CloneChildFrom(TqmSqlFac& aSource) = 0;
    virtual void ReadChild(TqmSqlPSMReader& aStream) = 0;
    // The child is a subquery: walked only when nested subqueries are asked for.
    virtual bool ChildIsSubquery() const { return false; }
};

class TqmSqlFacLit : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacLit)

  public:
    using TqmSqlFac::TqmSqlFac;
    ~TqmSqlFacLit() override;

    void Clear() override;
    TqmSqlNode* Child() const override;
    // hsvYes; hsvNo for an interval literal, whose text may come from a parameter.
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsAggregate(bool Strict) override { return !Strict; }
    bool IsDeterministic(TqmSqlContext*, bool) override { return true; }
    bool IsLiteral() override { return true; }
    bool IsNullLiteral() override;

    TqmSqlLiteral* FLiteral = nullptr;

  protected:
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
};

class TqmSqlFacColumn : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacColumn)

  public:
    using TqmSqlFac::TqmSqlFac;
    ~TqmSqlFacColumn() override;

    TqmSqlFieldRef* FieldRef() const { return FFieldRef; }
    void Clear() override;
    TqmSqlNode* Child() const override;
    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    TqmSqlFieldRef* FFieldRef = nullptr;

  protected:
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
};

// A parameter marker (? or :name). Its index is the owning statement's parameter count at creation,
// which it then increments.
class TqmSqlFacParm : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacParm)

  public:
    explicit TqmSqlFacParm(TqmSqlNode* AParent);

    // A copy keeps the marker's number and is not counted as a new marker of the statement.
    TqmSqlNode* Clone(TqmSqlNode* AParent) override;
    void Clear() override {}
    TqmSqlNode* Child() const override { return nullptr; }
    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsDeterministic(TqmSqlContext*, bool) override { return true; }

    // Same class, operator, minus and index.
    bool Equals(TqmSqlNode* ANode) override;
    void Assign(TqmSqlNode& Source) override;
    // Without a value " ? /* index */"; with one, the value as a literal.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // Raise ":-style parameter references cannot be streamed".
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    int32_t FParmIndex = 0;
    Variant* FValuePtr = nullptr;
    bool FTypeKnown = false;

  private:
    struct TCopy
    {
    };

  public:
    TqmSqlFacParm(TqmSqlNode* AParent, TCopy) : TqmSqlFac(AParent) {}

  protected:
    void CloneChildFrom(TqmSqlFac&) override {}
    void ReadChild(TqmSqlPSMReader&) override {}
};

// A parenthesised condition used as a value.
class TqmSqlFacCond : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacCond)

  public:
    using TqmSqlFac::TqmSqlFac;
    ~TqmSqlFacCond() override;

    void Clear() override;
    TqmSqlNode* Child() const override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    TqmSqlCondExp* FCondExp = nullptr;

  protected:
    std::u16string ChildText() const override;
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
};

class TqmSqlFacFunc : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacFunc)

  public:
    using TqmSqlFac::TqmSqlFac;
    ~TqmSqlFacFunc() override;

    void Clear() override;
    TqmSqlNode* Child() const override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    TqmSqlSimpleFunc* FScalarFunc = nullptr;

  protected:
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
};

class TqmSqlFacAgg : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacAgg)

  public:
    using TqmSqlFac::TqmSqlFac;
    ~TqmSqlFacAgg() override;

    void Clear() override;
    TqmSqlNode* Child() const override;
    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsAggregate(bool) override { return true; }
    bool IsDeterministic(TqmSqlContext*, bool) override { return false; }

    TqmSqlAggregate* FAggregate = nullptr;

  protected:
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
};

// A scalar subquery.
class TqmSqlFacSub : public TqmSqlFac
{
    QM_CLASS(TqmSqlFacSub)

  public:
    using TqmSqlFac::TqmSqlFac;
    ~TqmSqlFacSub() override;

    void Clear() override;
    TqmSqlNode* Child() const override;
    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsDeterministic(TqmSqlContext*, bool) override { return false; }

    TqmSqlSELECT* FSubQuery = nullptr;

  protected:
    std::u16string ChildText() const override;
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
    bool ChildIsSubquery() const override { return true; }
};

} // namespace qm
