#pragma once
// The functions of special syntax, each a TqmSqlSimpleFunc placed in an expression through a function
// factor: CASE with its WHEN clauses, COALESCE, NULLIF; POSITION, SUBSTRING (by positions or SIMILAR),
// OVERLAY (also over a date part), TRIM, CHAR_LENGTH, OCTET_LENGTH; CAST; EXTRACT and SYSTEM_ROW#. Each
// owns its arguments.
//
// Streamed bodies:
//   CASE         four optional nodes: operand, searched clause list, simple clause list, ELSE
//   WHEN clause  the WHEN node, optional THEN node; clause lists as node lists
//   COALESCE     int32 argument count, the arguments;  NULLIF the two arguments
//   POSITION     argument 1, optional argument 2, int32 unit
//   SUBSTRING    x; for OVERLAY the placing value and int32 date part (nothing more when the part is
//                given); the start, optional length or end, int32 unit; version 2 adds int32 start
//                direction, Boolean TO, int32 end direction; version 3 adds Boolean SIMILAR and Boolean
//                IGNORE CASE
//   TRIM         argument 1 (the string in its place when only FROM x was written), optional argument
//                2, int32 mode
//   CHAR_LENGTH  the argument, int32 unit;  OCTET_LENGTH the argument
//   CAST         int32 2147483647, int32 1, int32 type, int32 decimals, optional argument, int32 size,
//                character set (WString), int32 code page, collation (WString), int32 locale, Boolean
//                flags present and the compare flags' fields (the older form: type, decimals, optional
//                argument, size)
//   EXTRACT      the argument, int32 part;  SYSTEM_ROW# nothing

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpLiterals.h"

#include <array>
#include <cstdint>
#include <string>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlCompareFlags;
class TqmSqlCondExp;
class TqmSqlRegEx;
class TqmSqlSimpleExpression;

// ---------------------------------------------------------------------------------------------------
// CASE, COALESCE, NULLIF

// WHEN condition THEN value (searched form); THEN NULL leaves the value nil.
class TqmSqlWhenClause : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlWhenClause)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;
    ~TqmSqlWhenClause() override;

    void CheckIfStatic(TqmSqlContext* Context) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " WHEN ", the condition, " THEN ", the value or " NULL".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlCondExp* FWhenExp = nullptr;
    TqmSqlSimpleExpression* FThenExp = nullptr;
};

// WHEN value THEN value (simple form).
class TqmSqlSimpleWhenClause : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlSimpleWhenClause)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;
    ~TqmSqlSimpleWhenClause() override;

    void CheckIfStatic(TqmSqlContext* Context) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FWhenExp = nullptr;
    TqmSqlSimpleExpression* FThenExp = nullptr;
};

// The WHEN clauses of a CASE, in order; their texts follow each other without separator.
template <class TClause> class TqmSqlClauseList : public TqmSqlExprNodeList
{
  public:
    using TqmSqlExprNodeList::TqmSqlExprNodeList;

    TClause* GetClause(int32_t Index) const { return static_cast<TClause*>(GetItem(Index)); }
    TqmSqlNode* Add(TqmSqlNode* Item) override
    {
        if (!dynamic_cast<TClause*>(Item)) throw EAssertionFailed(u"A WHEN list holds WHEN clauses only");
        return TqmSqlExprNodeList::Add(Item);
    }
    void CheckIfStatic(TqmSqlContext* Context) override
    {
        senlHasStaticValue = hsvNo;
        TqmSqlStaticValueMeet meet;
        for (int32_t i = 0; i < Count(); ++i)
            if (!meet.Meet(GetClause(i)->HasStaticValue(Context))) break;
        senlHasStaticValue = meet.Result();
    }
    std::u16string ToString() override
    {
        std::u16string text;
        for (int32_t i = 0; i < Count(); ++i)
            text += GetItem(i)->ToString();
        return text;
    }
    void LoadFromStream(TqmSqlPSMReader& Stream) override
    {
        Clear();
        for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
            Add(Stream.ReadNodeOf<TClause>(this));
    }
};

class TqmSqlWhenClauseList : public TqmSqlClauseList<TqmSqlWhenClause>
{
    QM_CLASS(TqmSqlWhenClauseList)

  public:
    using TqmSqlClauseList::TqmSqlClauseList;
};

class TqmSqlSimpleWhenClauseList : public TqmSqlClauseList<TqmSqlSimpleWhenClause>
{
    QM_CLASS(TqmSqlSimpleWhenClauseList)

  public:
    using TqmSqlClauseList::TqmSqlClauseList;
};

class TqmSqlsfCase : public TqmSqlSimpleFunc
{
    QM_CLASS(TqmSqlsfCase)

  public:
    using TqmSqlSimpleFunc::TqmSqlSimpleFunc;
    ~TqmSqlsfCase() override;

    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    // Every THEN and the ELSE.
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    // The THEN of the first WHEN that is true (or equal to the operand), else the ELSE, else NULL.
    Variant GetValue(TqmSqlContext* Context) override;
    // The THEN and ELSE types combined by the type-combination table; a THEN or ELSE that is the NULL
    // literal takes no part.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    std::u16string GetTitle(bool) override { return u"CASE"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " CASE ", the operand and the simple clauses or the searched clauses, " ELSE ", the ELSE or
    // "NULL", " END".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FCaseOperand = nullptr;
    TqmSqlSimpleWhenClauseList* FSimpleWhenClauseList = nullptr;
    TqmSqlWhenClauseList* FWhenClauseList = nullptr;
    TqmSqlSimpleExpression* FElseExp = nullptr;
    TqmFieldType FType = qmtBoolean;
    bool TypeKnown = false;

  private:
    // The THEN values and the ELSE (nil entries for absent ones).
    std::vector<TqmSqlSimpleExpression*> Results() const;
    // Every child in order: operand, WHEN clauses' parts, ELSE.
    template <class F> bool AnyPart(bool aOperand, F&& aTest);
    int32_t FSize = 0;
    int32_t FDecimals = 0;
    TqmLocaleDescriptor* FLocaleDesc = nullptr;
    bool FLocaleKnown = false;
};

class TqmSqlsfCoalesce : public TqmSqlSimpleFunc
{
    QM_CLASS(TqmSqlsfCoalesce)

  public:
    using TqmSqlSimpleFunc::TqmSqlSimpleFunc;

    TqmSqlSimpleExpression* AddArg(TqmSqlSimpleExpression* Value) { return ArgList.Add(Value); }
    TqmSqlSimpleExpression* GetArg(int32_t Index) const { return ArgList.Get(Index); }
    int32_t GetArgCount() const { return ArgList.Count(); }
    bool StrictTypes() const { return fStrictTypes; }
    void SetStrictTypes(bool aValue) { fStrictTypes = aValue; }

    void Clear() override { ArgList.Clear(); }
    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvNo; }
    bool IsAggregate(bool Strict) override;
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    // The first argument that is not NULL; NULL when all are.
    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    std::u16string GetTitle(bool) override { return u"COALESCE"; }
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " COALESCE(", the arguments joined with ", ", ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlChildList<TqmSqlSimpleExpression> ArgList;
    TqmFieldType FType = qmtBoolean;
    int32_t FDecimals = 0;
    int32_t FSize = 0;
    bool TypeKnown = false;

  private:
    void ComputeType(TqmSqlContext* Context);
    bool fStrictTypes = false;
};

// A function whose arguments sit in fixed fields: the fields are named once and the node operations
// that only walk the arguments (free, clone, compare, walk, determinism, static class) are shared.
class TqmSqlArgsFunc : public TqmSqlSimpleFunc
{
    QM_CLASS(TqmSqlArgsFunc)

  public:
    using TqmSqlSimpleFunc::TqmSqlSimpleFunc;
    ~TqmSqlArgsFunc() override;

    void Clear() override;
    // The least stable argument.
    void CheckIfStatic(TqmSqlContext* Context) override;
    // Every argument.
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // The value cache first, else ComputeValue.
    Variant GetValue(TqmSqlContext* Context) override;
    // ComputeType once, until Unbind.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    // Any argument's answer.
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool Simplify(TqmSqlContext* Context) override;
    // Unbinds the arguments and forgets the type.
    void Unbind() override;

    TqmFieldType FType = qmtBoolean;
    bool TypeKnown = false;

  protected:
    struct TArgFields
    {
        std::array<TqmSqlSimpleExpression**, 4> Fields{};
        int32_t Count = 0;
        TArgFields(std::initializer_list<TqmSqlSimpleExpression**> aFields)
        {
            for (TqmSqlSimpleExpression** field : aFields)
                Fields[size_t(Count++)] = field;
        }
    };
    // The argument fields in the order they are walked and compared.
    virtual TArgFields ArgFields() = 0;
    virtual Variant ComputeValue(TqmSqlContext* Context) = 0;
    // Checks the arguments' types and gives the function's.
    virtual TqmFieldType ComputeType(TqmSqlContext* Context) = 0;

    // Clears, then clones each of aSource's arguments into the same field.
    void CloneArgsFrom(TqmSqlArgsFunc& aSource);
    // Some present argument passes aTest.
    template <class F> bool AnyArg(F&& aTest);
    // Each argument identical to the other's in the same field.
    bool ArgsIdentical(TqmSqlArgsFunc& aOther);
};

class TqmSqlsfNullIf : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfNullIf)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfNullIf() override { Clear(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " NULLIF(", a, " , ", b, ")".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"NULLIF"; }
    int32_t GetSize(TqmSqlContext* Context) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArg2}; }
    // NULL when the two are equal (a NULL equals nothing), else argument 1.
    Variant ComputeValue(TqmSqlContext* Context) override;
    TqmFieldType ComputeType(TqmSqlContext* Context) override;
};

// The type-combination table of CASE (and of column coercion): whether a value of aNext may follow
// values of aSoFar, and the type both then take. Not symmetric.
bool SqlCombineTypes(TqmFieldType aSoFar, TqmFieldType aNext, TqmFieldType& aResult);

// ---------------------------------------------------------------------------------------------------
// String functions

enum TqmSqlCharLenResultUnit : uint8_t
{
    clruCharCount,
    clruBytes,
};

enum TqmSqlDirection : uint8_t
{
    dirLeft,
    dirRight,
};

enum TqmSqlLTB : uint8_t
{
    ltbBoth,
    ltbLeading,
    ltbTrailing,
};

// POSITION(a IN b [USING CHARACTERS | OCTETS]).
class TqmSqlsfPosition : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfPosition)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfPosition() override { Clear(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " POSITION(", a, " IN ", b, ")".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"POSITION"; }
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;
    TqmSqlCharLenResultUnit FResultUnit = clruCharCount;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArg2}; }
    // The 1-based place of a in b (case-sensitive), 0 when absent or either is NULL, 1 for an empty a.
    Variant ComputeValue(TqmSqlContext* Context) override;
    TqmFieldType ComputeType(TqmSqlContext* Context) override;
};

// The characters SUBSTRING and OVERLAY take by positions from a text of aLength characters: Start
// (1-based, at most aLength + 1) and Count (0 .. aLength). aStart counts from the end when
// aStartFromRight; aThird is a length (FOR, reaching back from the start when aThirdFromRight) or, with
// aThirdIsEnd, an end position (TO, counted from the end when aThirdFromRight). Any 64-bit positions
// and lengths are taken: the arithmetic cannot overflow.
struct TqmSqlTextSpan
{
    int64_t Start;
    int64_t Count;
};
TqmSqlTextSpan SqlTextSpan(int64_t aLength, int64_t aStart, bool aStartFromRight, int64_t aThird,
                           bool aThirdIsEnd, bool aThirdFromRight);

// SUBSTRING(x FROM [LEFT | RIGHT] n [FOR | TO [LEFT | RIGHT] m] [USING ...]) and SUBSTRING(x SIMILAR
// pattern [IGNORE CASE] [GROUP g]).
class TqmSqlsfSubString : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfSubString)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfSubString() override { Clear(); }

    // Also drops the kept regular expression and group.
    void Clear() override;
    void CheckIfStatic(TqmSqlContext* Context) override;
    std::u16string GetTitle(bool) override { return u"SUBSTRING"; }
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext*) override { return 0; }
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    // A text or BLOB type; for a date part of OVERLAY a date or timestamp, for a time part a time or
    // timestamp.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void Unbind() override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // 3 for the SIMILAR form, else 2 when a RIGHT start, a TO end or a RIGHT end direction is used,
    // else 1.
    int32_t GetVersion() const override;
    int32_t HighestVersion() const override { return 3; }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;
    TqmSqlSimpleExpression* FArg3 = nullptr;
    TqmSqlSimpleExpression* FArgPlacing = nullptr;
    TqmSqlCharLenResultUnit FPositionUnits = clruCharCount;
    TqmSqlDirection FFromDirection = dirLeft;
    bool FArg2IsSimilar = false;
    bool FArg3IsTo = false;
    TqmSqlDirection FArg3Direction = dirLeft;
    bool FSimilarIgnoreCase = false;
    TqmSqlIntervalDef FDateTimeComponent = iUnspec;
    // The compiled pattern kept while it is constant; owned.
    TqmSqlRegEx* RegEx = nullptr;
    // The group (number or name) kept while it is constant; Unassigned otherwise.
    Variant CachedGroup;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArgPlacing, &FArg2, &FArg3}; }
    // The text after x (and after the placing value of OVERLAY).
    std::u16string TailText();
    Variant ComputeValue(TqmSqlContext* Context) override;
    TqmFieldType ComputeType(TqmSqlContext* Context) override;

  private:
    bool IsOverlay() const;
    Variant ByPositions(TqmSqlContext* Context, const Variant& aValue, const std::u16string* aPlacing);
    Variant BySimilar(TqmSqlContext* Context, const Variant& aValue, const std::u16string* aPlacing);
    Variant OverlayDatePart(TqmSqlContext* Context, const Variant& aValue);
    void DropPattern();
};

// OVERLAY(x PLACING y FROM n [FOR m] ...) and OVERLAY(d PLACING v IN part).
class TqmSqlsfOverlay : public TqmSqlsfSubString
{
    QM_CLASS(TqmSqlsfOverlay)

  public:
    using TqmSqlsfSubString::TqmSqlsfSubString;

    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"OVERLAY"; }
};

// TRIM([LEADING | TRAILING | BOTH] [c] [FROM x]): without FROM, argument 1 is the string.
class TqmSqlsfTrim : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfTrim)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfTrim() override { Clear(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " TRIM(", the mode, " ", the character, " FROM " and the string, ")".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"TRIM"; }
    int32_t GetSize(TqmSqlContext* Context) override;
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;
    TqmSqlLTB FLTB = ltbBoth;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArg2}; }
    Variant ComputeValue(TqmSqlContext* Context) override;
    // The string's type; a trim character must be one character.
    TqmFieldType ComputeType(TqmSqlContext* Context) override;

  private:
    // The string after FROM, else the only argument; a TRIM without either is a statement error.
    TqmSqlSimpleExpression* TrimmedString();
};

// CHAR_LENGTH or CHARACTER_LENGTH(x [USING CHARACTERS | OCTETS]).
class TqmSqlsfCharLen : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfCharLen)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfCharLen() override { Clear(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " CHAR_LENGTH(", x, " USING OCTETS ", ")".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"CHARACTER_LENGTH"; }
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlCharLenResultUnit FResultUnit = clruCharCount;

  protected:
    TArgFields ArgFields() override { return {&FArg1}; }
    Variant ComputeValue(TqmSqlContext* Context) override;
    TqmFieldType ComputeType(TqmSqlContext* Context) override;
};

class TqmSqlsfOctetLen : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfOctetLen)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfOctetLen() override { Clear(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " OCTET_LENGTH(", x, ")".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"OCTET_LENGTH"; }
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;

  protected:
    TArgFields ArgFields() override { return {&FArg1}; }
    Variant ComputeValue(TqmSqlContext* Context) override;
    TqmFieldType ComputeType(TqmSqlContext* Context) override;
};

// ---------------------------------------------------------------------------------------------------
// CAST

class TqmSqlsfCast : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfCast)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfCast() override;

    PTokenRecord CollationName() const { return FCollationName.Token(); }
    void SetCollationName(PTokenRecord aToken) { FCollationName.SetToken(aToken); }
    std::u16string CollationNameStr() const { return FCollationName.Get(); }
    PTokenRecord CharacterSet() const { return FCharacterSet.Token(); }
    void SetCharacterSet(PTokenRecord aToken) { FCharacterSet.SetToken(aToken); }
    std::u16string CharacterSetStr() const { return FCharacterSet.Get(); }

    void Clear() override;
    // The argument's class; hsvYes without one.
    void CheckIfStatic(TqmSqlContext* Context) override;
    bool IsAggregate(bool Strict) override;
    // The argument's answer; False without one.
    bool IsDeterministic(TqmSqlContext* Context, bool aWithinRow) override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " CAST(", the argument or "NULL", " AS ", the type's SQL text with size and decimals, " )".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"CAST"; }
    int32_t GetSize(TqmSqlContext*) override { return FSize; }
    int32_t GetDecimals(TqmSqlContext*) override { return FDecimalPlaces; }
    // The descriptor made for the CAST's collation, character set, code page, locale or compare flags;
    // the argument's without any of them.
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    // Texts and BLOBs meet texts and BLOBs, dates and times each other, numbers numbers.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    // The value converted to the target type; NULL stays NULL. A pure time made a timestamp lands on
    // aToday; errors name aLocation.
    static Variant CastValue(const Variant& aValue, TqmFieldType aSourceType, TqmFieldType aTarget,
                             int32_t aSize, int32_t aDecimals, PTokenRecord aLocation, TDateTime aToday);
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    int32_t FCodepage = 0;
    int32_t FLocale = 0;
    TqmFieldType FDataType = qmtBoolean;
    int32_t FDecimalPlaces = 0;
    TqmSqlSimpleExpression* FExp = nullptr;
    int32_t FSize = 0;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
    PTokenRecord FLocation = nullptr;
    TqmLocaleDescriptor* FLocaleDesc = nullptr;

  protected:
    TArgFields ArgFields() override { return {&FExp}; }
    Variant ComputeValue(TqmSqlContext* Context) override;
    TqmFieldType ComputeType(TqmSqlContext* Context) override;

  private:
    TqmSqlTokenName FCollationName;
    TqmSqlTokenName FCharacterSet;
};

// ---------------------------------------------------------------------------------------------------
// EXTRACT and SYSTEM_ROW#

enum TqmSqlExtractDef : uint8_t
{
    edUnspec,
    edYear,
    edQuarter,
    edMonth,
    edDay,
    edHour,
    edMinute,
    edSecond,
    edDOY,
    edISODOW,
    edISOWeek,
    edISOMonth,
    edISOYear,
    edISOWOM,
    edISODOM,
    edISODOY,
};

// The keyword of a part ("YEAR", "QUARTER", ... "ISODAYOFYEAR"; empty for edUnspec).
std::u16string_view SqlExtractKeyword(TqmSqlExtractDef aPart);

class TqmSqlsfExtract : public TqmSqlArgsFunc
{
    QM_CLASS(TqmSqlsfExtract)

  public:
    using TqmSqlArgsFunc::TqmSqlArgsFunc;
    ~TqmSqlsfExtract() override { Clear(); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " EXTRACT(", the part's keyword, " FROM ", the argument, ")".
    std::u16string ToString() override;
    std::u16string GetTitle(bool) override { return u"EXTRACT"; }
    // Every numeric type.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlExtractDef FXDef = edUnspec;

  protected:
    TArgFields ArgFields() override { return {&FArg1}; }
    Variant ComputeValue(TqmSqlContext* Context) override;
    // The argument must be a date or time; SECOND gives qmtDouble, every other part qmtInt32.
    TqmFieldType ComputeType(TqmSqlContext* Context) override;
};

// The pseudo-column that numbers the result rows of a query.
class TqmSqlsfSystemRow : public TqmSqlSimpleFunc
{
    QM_CLASS(TqmSqlsfSystemRow)

  public:
    using TqmSqlSimpleFunc::TqmSqlSimpleFunc;

    void CheckIfStatic(TqmSqlContext*) override { senHasStaticValue = hsvYes; }
    bool IsDeterministic(TqmSqlContext*, bool) override { return false; }
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u" SYSTEM_ROW#"; }
    std::u16string GetTitle(bool) override { return u"SYSTEM_ROW#"; }
    // The SELECT fills the column with the row numbers; the node itself has no value.
    Variant GetValue(TqmSqlContext*) override { return Variant::Null(); }
    TqmFieldType GetType(TqmSqlContext*) override { return qmtWord32; }
    void MatchType(TqmSqlContext*, TqmFieldType ExpectedType) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool RefersToContextVars(TqmSqlContext*) override { return false; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}
};

} // namespace qm
