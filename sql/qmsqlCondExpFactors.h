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
// record. A parameter marker is stored only as a SELECT's TOP count or start (int32 operator, Boolean
// minus, int32 marker number); anywhere else it refuses to be streamed.

#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpNodeBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlAggregate;
class TqmSqlCondExp;
class TqmSqlFieldProxy;
class TqmSqlFieldRef;
class TqmSqlLiteral;
class TqmSqlSELECT;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;

// The statement error "Operator/operand mismatch " with the token's location (when given) and
// " [" Text "]".
[[noreturn]] void RaiseOperatorMismatch(PTokenRecord Token, std::u16string_view Text);

enum TqmSqlMulOp : uint8_t
{
    moMul,
    moDiv,
};

// Base of the special-syntax functions (CASE, CAST, SUBSTRING and the others). Each function owns its
// argument nodes. The operations a function must give itself raise "Method not implemented" here.
class TqmSqlSimpleFunc : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlSimpleFunc)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    // Frees the arguments (Assign calls it before copying).
    virtual void Clear() {}
    virtual std::u16string GetTitle(bool Qualified);
    virtual bool IsFieldFrom(TqmSqlContext*, TqmSqlTableProxy*, TqmSqlFieldProxy*&) { return false; }
    virtual bool RefersTo(const std::u16string& aTableName);
    virtual bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    virtual bool RefersToContextVars(TqmSqlContext* Context);
    virtual bool Simplify(TqmSqlContext*) { return false; }
    virtual void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType);
    virtual bool DependsOn(TqmSqlContext*, TqmSqlTableProxy*) { return false; }
    virtual TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext*) { return nullptr; }
    virtual Variant GetValue(TqmSqlContext* Context);
    virtual bool IsIndependent() { return true; }
    virtual bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) = 0;
    virtual void Unbind() {}
    TqmFieldType GetType(TqmSqlContext* Context) override;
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

    // Only literal factors move a date by an interval.
    virtual TDateTime AddIntervalTo(TqmSqlContext* Context, TDateTime Target);
    virtual TDateTime SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target);
    // FType := the child's type; a unary minus needs a number (the NULL literal aside).
    virtual void CheckType(TqmSqlContext* Context);
    // The factor is a plain column reference, or a function call on one.
    virtual bool IsColumnRefExpr() { return false; }
    virtual void MatchType(TqmSqlContext*, TqmFieldType) {}
    virtual bool Simplify(TqmSqlContext*) { return false; }
    virtual bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                              TqmSqlQualRefList& QualRefList) = 0;
    virtual bool AlterTableRef(const std::u16string&, const std::u16string&) { return false; }
    virtual bool ContainsOuterReference(TqmSqlContext*) { return false; }
    virtual bool DependsOn(TqmSqlContext*, TqmSqlTableProxy*) { return false; }
    virtual TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) = 0;
    virtual std::u16string GetTitle(bool Qualified) = 0;
    // The child's value, negated under a unary minus unless NULL.
    virtual Variant GetValue(TqmSqlContext* Context) = 0;
    virtual bool HasFieldRef() { return false; }
    virtual bool IsColumn(std::u16string&, std::u16string&) { return false; }
    virtual bool IsColumn(std::u16string&, std::u16string&, std::u16string&) { return false; }
    virtual bool IsCorrelatedSubquery(TqmSqlContext* Context) = 0;
    virtual bool IsField(TqmSqlContext*, TqmSqlFieldProxy*&) { return false; }
    virtual bool IsFunction(TqmSqlContext*, TqmSqlFac*& aFuncFac)
    {
        aFuncFac = nullptr;
        return false;
    }
    virtual bool IsFieldFrom(TqmSqlContext*, TqmSqlTableProxy*, TqmSqlFieldProxy*&, bool&, bool, bool)
    {
        return false;
    }
    virtual bool IsIndependent() { return false; }
    virtual bool IsLocalVariable(TqmSqlContext*, std::u16string&) { return false; }
    virtual bool IsNull(TqmSqlContext* Context) { return GetValue(Context).IsNull(); }
    virtual bool IsUpperExpr(TqmSqlSimpleExpression*&) { return false; }
    virtual bool RefersTo(const std::u16string& aTableName) = 0;
    virtual bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) = 0;
    virtual bool RefersToContextVars(TqmSqlContext* Context) = 0;
    virtual void Unbind() { TypeKnown = false; }
    // CheckType when not known yet, then FType.
    TqmFieldType GetType(TqmSqlContext* Context) override;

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
    // The value under the factor's sign.
    Variant Signed(Variant aValue) const;
    // The cached value when valid, else aCompute's, signed and stored.
    template <class F> Variant CachedValue(TqmSqlContext* Context, F&& aCompute)
    {
        Variant value;
        if (IsValueCached(Context, value)) return value;
        value = Signed(aCompute());
        SetCachedValue(Context, value);
        return value;
    }
    // The type of the child, for CheckType.
    virtual TqmFieldType ChildType(TqmSqlContext* Context) = 0;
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

    TDateTime AddIntervalTo(TqmSqlContext* Context, TDateTime Target) override;
    TDateTime SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&) override { return true; }
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool) override { return u"LIT"; }
    Variant GetValue(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool IsIndependent() override { return true; }
    bool IsNull(TqmSqlContext*) override { return IsNullLiteral(); }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool RefersToContextVars(TqmSqlContext*) override { return false; }

    TqmSqlLiteral* FLiteral = nullptr;

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override;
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

    bool IsColumnRefExpr() override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    // Database, table and column names of a reference that is no function call.
    bool AlterTableRef(const std::u16string& aNewTableName, const std::u16string& aNewColumnName) override;
    bool ContainsOuterReference(TqmSqlContext* Context) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified) override;
    Variant GetValue(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    bool HasFieldRef() override { return FFieldRef != nullptr; }
    bool IsColumn(std::u16string& TableName, std::u16string& ColumnName) override;
    bool IsColumn(std::u16string& DatabaseName, std::u16string& TableName,
                  std::u16string& ColumnName) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    // Without a unary minus, the bound column of a reference that is no function call.
    bool IsField(TqmSqlContext* Context, TqmSqlFieldProxy*& FieldReferenced) override;
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase, bool UpperLowerAccepted, bool RaiseExceptions) override;
    bool IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr) override;
    bool IsNull(TqmSqlContext* Context) override;
    bool IsUpperExpr(TqmSqlSimpleExpression*& Argument) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlFieldRef* FFieldRef = nullptr;

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override;
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;

  private:
    // The reference names a column rather than a function call.
    bool IsPlainReference();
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
    // A TOP marker is written by its SELECT; any other raises ":-style parameter references cannot be
    // streamed".
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // The declared type of the statement's parameter, qmtInterval while the statement has no values
    // yet; a BLOB parameter carrying a typed envelope takes the envelope's type (and, for a short
    // string, its value). Known once read; Unbind keeps it.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    // A copy of the bound value, NULL without one.
    Variant GetValue(TqmSqlContext* Context) override;
    // The bound value itself, without the marker's sign; nil without one. Valid until the
    // statement's values change.
    const Variant* BoundValue(TqmSqlContext* Context)
    {
        if (!FValuePtr) GetType(Context);
        return FValuePtr;
    }
    // Bytes of a BLOB, characters of a string value; else 0.
    int32_t GetSize(TqmSqlContext* Context) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&) override { return true; }
    std::u16string GetTitle(bool) override { return u"PARAM"; }
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool IsIndependent() override { return true; }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool RefersToContextVars(TqmSqlContext*) override { return false; }

    int32_t FParmIndex = 0;
    Variant* FValuePtr = nullptr;
    bool FTypeKnown = false;
    // Set by the SELECT whose TOP count or start this marker is, which stores it.
    bool FInTop = false;

  private:
    struct TCopy
    {
    };

  public:
    TqmSqlFacParm(TqmSqlNode* AParent, TCopy) : TqmSqlFac(AParent) {}

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override { return GetType(Context); }
    void CloneChildFrom(TqmSqlFac&) override {}
    void ReadChild(TqmSqlPSMReader&) override {}

  private:
    // Reads a typed envelope from the BLOB value into the type (and value).
    void ReadEnvelope();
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
    TqmSqlCPContains* GetContainsPrimary() override;

    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool Simplify(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified) override;
    Variant GetValue(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlCondExp* FCondExp = nullptr;

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override;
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

    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool Simplify(TqmSqlContext* Context) override;
    bool AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&) override { return false; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified) override;
    Variant GetValue(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool IsFunction(TqmSqlContext*, TqmSqlFac*& aFuncFac) override
    {
        aFuncFac = this;
        return true;
    }
    bool IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table, TqmSqlFieldProxy*& FieldReferenced,
                     bool& SameCase, bool UpperLowerAccepted, bool RaiseExceptions) override;
    bool IsIndependent() override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlSimpleFunc* FScalarFunc = nullptr;

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override;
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

    // The aggregate's current result, type, size and title.
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool Qualified) override;
    Variant GetValue(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool IsColumnRefExpr() override;
    bool ContainsOuterReference(TqmSqlContext* Context) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    bool IsCorrelatedSubquery(TqmSqlContext*) override { return false; }
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;

    TqmSqlAggregate* FAggregate = nullptr;

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override;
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

    // The value, type and the questions come from the SELECT.
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    void Unbind() override;
    std::u16string GetTitle(bool) override { return u"SUB"; }
    Variant GetValue(TqmSqlContext* Context) override;
    bool IsCorrelatedSubquery(TqmSqlContext* Context) override;
    // A correlated subquery depends on the outer tables it reads: no index range of theirs takes it.
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool Simplify(TqmSqlContext* Context) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;

    TqmSqlSELECT* FSubQuery = nullptr;

  protected:
    TqmFieldType ChildType(TqmSqlContext* Context) override;
    std::u16string ChildText() const override;
    void CloneChildFrom(TqmSqlFac& aSource) override;
    void ReadChild(TqmSqlPSMReader& aStream) override;
    bool ChildIsSubquery() const override { return true; }
};

} // namespace qm
