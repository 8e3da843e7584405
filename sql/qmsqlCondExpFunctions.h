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

class TqmSqlCompareFlags;
class TqmSqlCondExp;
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

    // Clears, then clones each of aSource's arguments into the same field.
    void CloneArgsFrom(TqmSqlArgsFunc& aSource);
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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;
    TqmFieldType FType = qmtBoolean;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArg2}; }
};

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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;
    TqmSqlCharLenResultUnit FResultUnit = clruCharCount;
    TqmFieldType FType = qmtInt32;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArg2}; }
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
    TqmFieldType FType = qmtBoolean;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArgPlacing, &FArg2, &FArg3}; }
    // The text after x (and after the placing value of OVERLAY).
    std::u16string TailText();
};

// OVERLAY(x PLACING y FROM n [FOR m] ...) and OVERLAY(d PLACING v IN part).
class TqmSqlsfOverlay : public TqmSqlsfSubString
{
    QM_CLASS(TqmSqlsfOverlay)

  public:
    using TqmSqlsfSubString::TqmSqlsfSubString;

    std::u16string ToString() override;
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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlSimpleExpression* FArg2 = nullptr;
    TqmSqlLTB FLTB = ltbBoth;
    TqmFieldType FType = qmtBoolean;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1, &FArg2}; }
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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlCharLenResultUnit FResultUnit = clruCharCount;
    TqmFieldType FType = qmtInt32;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1}; }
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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmFieldType FType = qmtInt32;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1}; }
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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    int32_t FCodepage = 0;
    int32_t FLocale = 0;
    TqmFieldType FType = qmtBoolean;
    TqmFieldType FDataType = qmtBoolean;
    int32_t FDecimalPlaces = 0;
    TqmSqlSimpleExpression* FExp = nullptr;
    int32_t FSize = 0;
    bool TypeKnown = false;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
    PTokenRecord FLocation = nullptr;
    TqmLocaleDescriptor* FLocaleDesc = nullptr;

  protected:
    TArgFields ArgFields() override { return {&FExp}; }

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
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FArg1 = nullptr;
    TqmSqlExtractDef FXDef = edUnspec;
    TqmFieldType FType = qmtInt32;
    bool TypeKnown = false;

  protected:
    TArgFields ArgFields() override { return {&FArg1}; }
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
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}
};

} // namespace qm
