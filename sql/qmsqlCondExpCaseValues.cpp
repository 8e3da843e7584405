// The value side of CASE, COALESCE and NULLIF, and the type-combination table by which the THEN and
// ELSE types of a CASE (and the columns the executor coerces) combine. A NULL compares equal to
// nothing in the simple CASE and in NULLIF, so both follow one rule: CASE NULL WHEN NULL does not
// select, NULLIF(NULL, NULL) is NULL.

#include "sql/qmsqlCondExpFunctions.h"

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Type-combination table

namespace
{

struct TCombination
{
    // A cell that was never written stays false, which means the pair does not combine; its Result
    // then has no meaning.
    bool Combines = false;
    TqmFieldType Result = qmtBoolean;
};

using TCombinationTable = std::array<std::array<TCombination, qmFieldTypeCount>, qmFieldTypeCount>;

// The integer types that ToIntegers fills in one call. The row version type is not among them and
// needs its own entry in each row.
constexpr std::initializer_list<TqmFieldType> cIntegers = {qmtByte,  qmtWord16, qmtWord32, qmtInt8,
                                                           qmtInt16, qmtInt32,  qmtInt64,  qmtAutoInc};

// Fills the table row by row: From selects the row, and the calls chained after it write cells of
// that row until the next From. A later call overwrites what an earlier one wrote to the same
// cell.
struct TTableBuilder
{
    TCombinationTable Table{};
    TqmFieldType Row = qmtBoolean;

    TTableBuilder& From(TqmFieldType aRow)
    {
        Row = aRow;
        return *this;
    }
    TTableBuilder& To(std::initializer_list<TqmFieldType> aNext, TqmFieldType aResult)
    {
        for (TqmFieldType next : aNext)
            Table[Row][next] = {true, aResult};
        return *this;
    }
    TTableBuilder& ToSame(std::initializer_list<TqmFieldType> aNext)
    {
        // The result is the type of the column, meaning that the next type replaces the one so
        // far.
        for (TqmFieldType next : aNext)
            Table[Row][next] = {true, next};
        return *this;
    }
    TTableBuilder& ToIntegers(TqmFieldType aResult) { return To(cIntegers, aResult); }
};

// The row is the type so far and the column the next type, and the two directions are set
// separately. Order can therefore matter: Byte followed by Int8 gives Int16, while Int8 followed
// by Byte gives Int32. When changing a pair, look at both rows.
TCombinationTable BuildCombinations()
{
    TTableBuilder b;
    b.From(qmtBoolean).To({qmtBoolean}, qmtBoolean);
    b.From(qmtChar).ToSame(
        {qmtChar, qmtWideChar, qmtBlobMemo, qmtShortString, qmtNullString, qmtWideString, qmtBlobWideMemo});
    b.From(qmtWideChar).To({qmtWideChar}, qmtWideChar);
    // The types that take over from an integer narrower than 64 bits: whichever of them comes next
    // becomes the result. The RecRev and FmtBCD rows use or avoid this list on their own terms.
    const std::initializer_list<TqmFieldType> tail = {qmtSingle, qmtDouble, qmtExtended, qmtCurrency,
                                                      qmtRecRev, qmtBCD,    qmtFmtBCD};
    b.From(qmtByte)
        .To({qmtByte, qmtWord16}, qmtWord16)
        .To({qmtWord32, qmtAutoInc}, qmtWord32)
        .To({qmtInt8, qmtInt16}, qmtInt16)
        .To({qmtInt32}, qmtInt32)
        .To({qmtInt64}, qmtInt64)
        .ToSame(tail);
    b.From(qmtWord16)
        .To({qmtByte, qmtWord16}, qmtWord16)
        .To({qmtWord32, qmtAutoInc}, qmtWord32)
        .To({qmtInt8, qmtInt16, qmtInt32}, qmtInt32)
        .To({qmtInt64}, qmtInt64)
        .ToSame(tail);
    // No 32-bit type holds both the unsigned range and negative numbers, so any signed partner
    // leads to Int64.
    b.From(qmtWord32)
        .To({qmtByte, qmtWord16, qmtWord32, qmtAutoInc}, qmtWord32)
        .To({qmtInt8, qmtInt16, qmtInt32, qmtInt64}, qmtInt64)
        .ToSame(tail);
    b.From(qmtInt8)
        .To({qmtByte, qmtWord16, qmtInt32}, qmtInt32)
        .To({qmtWord32, qmtInt64, qmtAutoInc}, qmtInt64)
        .To({qmtInt8}, qmtInt8)
        .To({qmtInt16}, qmtInt16)
        .ToSame(tail);
    b.From(qmtInt16)
        .To({qmtByte, qmtWord16, qmtInt32}, qmtInt32)
        .To({qmtWord32, qmtInt64, qmtAutoInc}, qmtInt64)
        .To({qmtInt8, qmtInt16}, qmtInt16)
        .ToSame(tail);
    b.From(qmtInt32)
        .To({qmtByte, qmtWord16, qmtInt8, qmtInt16, qmtInt32}, qmtInt32)
        .To({qmtWord32, qmtInt64, qmtAutoInc}, qmtInt64)
        .ToSame(tail);
    // Single widens to Double here, whereas the narrower integers accept Single as it is: Int32
    // then Single gives Single, Int64 then Single gives Double.
    b.From(qmtInt64)
        .ToIntegers(qmtInt64)
        .To({qmtSingle, qmtDouble}, qmtDouble)
        .ToSame({qmtExtended, qmtCurrency, qmtRecRev, qmtBCD, qmtFmtBCD});
    // As a result type AutoInc never survives, not even with itself: two of them give Word32, and
    // a signed partner gives Int64.
    b.From(qmtAutoInc)
        .To({qmtByte, qmtWord16, qmtWord32, qmtAutoInc}, qmtWord32)
        .To({qmtInt8, qmtInt16, qmtInt32, qmtInt64}, qmtInt64)
        .To({qmtSingle, qmtDouble}, qmtDouble)
        .ToSame({qmtExtended, qmtCurrency, qmtRecRev, qmtBCD, qmtFmtBCD});
    // A decimal type after Single or Double ends in Double, so the floating side wins over the
    // exact one.
    b.From(qmtSingle)
        .ToIntegers(qmtSingle)
        .To({qmtSingle}, qmtSingle)
        .To({qmtDouble, qmtBCD, qmtFmtBCD}, qmtDouble)
        .ToSame({qmtExtended, qmtCurrency, qmtRecRev});
    b.From(qmtDouble)
        .ToIntegers(qmtDouble)
        .To({qmtSingle, qmtDouble, qmtBCD, qmtFmtBCD}, qmtDouble)
        .ToSame({qmtExtended, qmtCurrency, qmtRecRev});
    b.From(qmtExtended)
        .ToIntegers(qmtExtended)
        .To({qmtSingle, qmtDouble, qmtExtended, qmtBCD, qmtFmtBCD}, qmtExtended)
        .ToSame({qmtCurrency, qmtRecRev});
    // Currency keeps its type against integers and floating values, but yields to a BCD or FmtBCD
    // that follows.
    b.From(qmtCurrency)
        .ToIntegers(qmtCurrency)
        .To({qmtSingle, qmtDouble, qmtExtended, qmtCurrency}, qmtCurrency)
        .ToSame({qmtRecRev, qmtBCD, qmtFmtBCD});
    // Date, time and timestamp each combine only with themselves. This is stricter than
    // CaseTypeMatches, which lets them stand for each other.
    b.From(qmtDate).To({qmtDate}, qmtDate);
    b.From(qmtTime).To({qmtTime}, qmtTime);
    b.From(qmtDateTime).To({qmtDateTime}, qmtDateTime);
    b.From(qmtInterval).To({qmtDateTime, qmtInterval}, qmtInterval);
    b.From(qmtBlob).ToSame({qmtBlob, qmtBlobGraphic});
    // A memo absorbs every shorter text type and changes only when a wide memo follows.
    b.From(qmtBlobMemo)
        .To({qmtChar, qmtWideChar, qmtBlobMemo, qmtShortString, qmtNullString, qmtWideString}, qmtBlobMemo)
        .To({qmtBlobWideMemo}, qmtBlobWideMemo);
    b.From(qmtBlobGraphic).To({qmtBlob, qmtBlobGraphic}, qmtBlobGraphic);
    b.From(qmtByteArray).To({qmtByteArray}, qmtByteArray);
    b.From(qmtShortString)
        .To({qmtChar, qmtWideChar, qmtShortString}, qmtShortString)
        .ToSame({qmtBlobMemo, qmtNullString, qmtWideString, qmtBlobWideMemo});
    b.From(qmtNullString)
        .To({qmtChar, qmtWideChar, qmtShortString, qmtNullString}, qmtNullString)
        .ToSame({qmtBlobMemo, qmtWideString, qmtBlobWideMemo});
    // A narrow memo after a wide string gives the wide memo, the one type here that is both wide
    // and a BLOB.
    b.From(qmtWideString)
        .To({qmtChar, qmtWideChar, qmtShortString, qmtNullString, qmtWideString}, qmtWideString)
        .To({qmtBlobMemo, qmtBlobWideMemo}, qmtBlobWideMemo);
    // With integers a row version turns into a plain number, Word32 for the unsigned ones listed
    // and Int64 for the rest. Two row versions stay a row version, because the tail contains the
    // type itself.
    b.From(qmtRecRev)
        .To({qmtByte, qmtWord16, qmtWord32}, qmtWord32)
        .To({qmtInt8, qmtInt16, qmtInt32, qmtInt64, qmtAutoInc}, qmtInt64)
        .ToSame(tail);
    b.From(qmtGuid).To({qmtGuid}, qmtGuid);
    // BCD holds its own against integers and Currency, yields to Single and Double by becoming
    // Double, and is replaced by Extended or FmtBCD.
    b.From(qmtBCD)
        .ToIntegers(qmtBCD)
        .To({qmtCurrency, qmtBCD}, qmtBCD)
        .To({qmtSingle, qmtDouble}, qmtDouble)
        .ToSame({qmtExtended, qmtRecRev, qmtFmtBCD});
    b.From(qmtBlobWideMemo)
        .To({qmtChar, qmtWideChar, qmtBlobMemo, qmtShortString, qmtNullString, qmtWideString,
             qmtBlobWideMemo},
            qmtBlobWideMemo);
    b.From(qmtFmtBCD)
        .ToIntegers(qmtFmtBCD)
        .To({qmtSingle, qmtDouble, qmtExtended, qmtCurrency, qmtBCD, qmtFmtBCD}, qmtFmtBCD)
        .To({qmtRecRev}, qmtRecRev);
    return b.Table;
}

const TCombinationTable& Combinations()
{
    // Built at the first call and then only read. C++ runs the initialization of a local static
    // once, even when several threads arrive together.
    static const TCombinationTable table = BuildCombinations();
    return table;
}

bool IsTextOrBlobType(TqmFieldType aType)
{
    return FieldTypeIsText(aType) || aType == qmtBlob || aType == qmtBlobGraphic;
}

bool IsIntegerOrRecRev(TqmFieldType aType)
{
    // This and the next test rely on the order of the enumeration: the integers run from qmtByte
    // to qmtAutoInc, the floating types and Currency from qmtSingle to qmtCurrency.
    return (aType >= qmtByte && aType <= qmtAutoInc) || aType == qmtRecRev;
}

bool IsFloatOrCurrency(TqmFieldType aType)
{
    return aType >= qmtSingle && aType <= qmtCurrency;
}

// Where a value of type aNode may stand for an expected aType: texts and BLOBs for texts and BLOBs,
// dates and times for each other, integers and floating or Currency values for each other, anything
// else only for itself.
bool CaseTypeMatches(TqmFieldType aType, TqmFieldType aNode)
{
    // The expected type alone picks the rule, and the first group it belongs to decides. Expected
    // Int32 accepts Double or a row version; expected Boolean accepts only Boolean. The decimal
    // types are in none of the groups, so an expected BCD does not accept FmtBCD.
    if (IsTextOrBlobType(aType)) return IsTextOrBlobType(aNode);
    if (FieldTypeIsDateTime(aType)) return FieldTypeIsDateTime(aNode);
    if (IsIntegerOrRecRev(aType) || IsFloatOrCurrency(aType))
        return IsIntegerOrRecRev(aNode) || IsFloatOrCurrency(aNode);
    return aType == aNode;
}

bool IsDecimalType(TqmFieldType aType)
{
    return aType == qmtBCD || aType == qmtFmtBCD;
}

// Equal and neither NULL.
bool SameValue(const Variant& a, const Variant& b)
{
    // The NULL tests come first, so the comparison only ever sees two real values.
    return !a.IsNull() && !b.IsNull() && a == b;
}

// The locales combined left to right; incompatible ones are the node's error.
TqmLocaleDescriptor* CombinedLocale(TqmSqlNode& aNode, TqmSqlContext* Context,
                                    const std::vector<TqmSqlSimpleExpression*>& aValues)
{
    TqmLocaleDescriptor* chosen = nullptr;
    // A separate flag is needed because nil can be the locale of a value, so a nil in chosen would
    // not tell whether one has been taken yet.
    bool first = true;
    for (TqmSqlSimpleExpression* value : aValues)
    {
        // A missing value, such as an absent ELSE, has no say in the locale.
        if (!value) continue;
        TqmLocaleDescriptor* locale = value->GetLocaleDesc(Context);
        if (first)
        {
            chosen = locale;
            // The choice made so far goes in and the new one comes out in the same variable, so
            // each locale is weighed against the result of all before it.
            first = false;
        }
        else if (!ChooseLocale(chosen, locale, chosen))
            throw EqmInternalSQLException(u"Incompatible locales in expression:%s", {aNode.ToString()});
    }
    return chosen;
}

} // namespace

bool SqlCombineTypes(TqmFieldType aSoFar, TqmFieldType aNext, TqmFieldType& aResult)
{
    // The types index the table directly, so values past its end are turned away first. On failure
    // aResult keeps its old value, and since aSoFar is passed by value a caller may use one
    // variable for both, as GetType of CASE does.
    if (aSoFar >= qmFieldTypeCount || aNext >= qmFieldTypeCount) return false;
    const TCombination& combination = Combinations()[aSoFar][aNext];
    if (combination.Combines) aResult = combination.Result;
    return combination.Combines;
}

// ---------------------------------------------------------------------------------------------------
// CASE

template <class F> bool TqmSqlsfCase::AnyPart(bool aOperand, F&& aTest)
{
    // Visits the operand (if asked for), the searched clauses, the simple clauses and ELSE, in
    // that order, passing over missing parts and stopping at the first true answer. A test that
    // must reach every part has to return false, as in Unbind.
    if (aOperand && FCaseOperand && aTest(static_cast<TqmSqlExprNode*>(FCaseOperand))) return true;
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i)
        {
            TqmSqlWhenClause* clause = FWhenClauseList->GetClause(i);
            if ((clause->FWhenExp && aTest(static_cast<TqmSqlExprNode*>(clause->FWhenExp))) ||
                (clause->FThenExp && aTest(static_cast<TqmSqlExprNode*>(clause->FThenExp))))
                return true;
        }
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i)
        {
            TqmSqlSimpleWhenClause* clause = FSimpleWhenClauseList->GetClause(i);
            if ((clause->FWhenExp && aTest(static_cast<TqmSqlExprNode*>(clause->FWhenExp))) ||
                (clause->FThenExp && aTest(static_cast<TqmSqlExprNode*>(clause->FThenExp))))
                return true;
        }
    return FElseExp && aTest(static_cast<TqmSqlExprNode*>(FElseExp));
}

namespace
{

// The questions a CASE passes to a part, whatever its class.
template <class F> auto AskPart(TqmSqlExprNode* aPart, F&& aQuestion)
{
    // WHEN parts may be conditions, which are a different class from value expressions. The
    // question is a generic lambda compiled once for each class, so both must offer the method
    // asked for, with the same return type.
    if (auto* condition = dynamic_cast<TqmSqlCondExp*>(aPart)) return aQuestion(*condition);
    return aQuestion(*static_cast<TqmSqlSimpleExpression*>(aPart));
}

} // namespace

Variant TqmSqlsfCase::GetValue(TqmSqlContext* Context)
{
    Variant result;
    // A value already cached for this context ends the work here, without evaluating any part.
    if (IsValueCached(Context, result)) return result;
    result = Variant::Null();
    bool selected = false;
    if (FWhenClauseList)
        for (int32_t i = 0; !selected && i < FWhenClauseList->Count(); ++i)
        {
            TqmSqlWhenClause* clause = FWhenClauseList->GetClause(i);
            // Only true selects; an unknown condition, such as a comparison with NULL, counts as
            // not met and the search goes on.
            if (clause->FWhenExp->AsBoolean(Context) == tsbTrue)
            {
                // The flag is kept apart from the result because the selected THEN may itself be
                // NULL. CASE WHEN 1=1 THEN NULL ELSE 5 END must give NULL, not 5.
                selected = true;
                if (clause->FThenExp) result = clause->FThenExp->GetValue(Context);
            }
        }
    if (FSimpleWhenClauseList && !selected)
    {
        // The operand is evaluated once, before the loop, and not again for each WHEN. If it is
        // NULL, no clause matches and ELSE decides.
        const Variant operand = FCaseOperand ? FCaseOperand->GetValue(Context) : Variant::Null();
        for (int32_t i = 0; !selected && i < FSimpleWhenClauseList->Count(); ++i)
        {
            TqmSqlSimpleWhenClause* clause = FSimpleWhenClauseList->GetClause(i);
            // Clauses are compared in order and the loop ends at the first match, so later WHEN
            // and THEN expressions are not evaluated.
            if (SameValue(operand, clause->FWhenExp->GetValue(Context)))
            {
                selected = true;
                if (clause->FThenExp) result = clause->FThenExp->GetValue(Context);
            }
        }
    }
    // Without a match and without ELSE the result stays NULL, as set at the start.
    if (!selected && FElseExp) result = FElseExp->GetValue(Context);
    SetCachedValue(Context, result);
    return result;
}

TqmFieldType TqmSqlsfCase::GetType(TqmSqlContext* Context)
{
    // TypeKnown covers type, size and decimals together; Unbind clears it.
    if (TypeKnown) return FType;
    TqmFieldType type = qmtBoolean;
    bool first = true;
    int32_t size = 0, decimals = 0;
    for (TqmSqlSimpleExpression* result : Results())
    {
        // THEN NULL and ELSE NULL fit any type.
        if (!result || result->IsNullLiteral()) continue;
        const TqmFieldType next = result->GetType(Context);
        if (first)
            type = next;
        else if (!SqlCombineTypes(type, next, type))
            throw EqmInternalSQLException(u"Error: Type mismatch between cases in CASE statement");
        first = false;
        size = std::max(size, result->GetSize(Context));
        // Only the decimal types contribute; the scale of other results is ignored.
        if (IsDecimalType(next)) decimals = std::max(decimals, result->GetDecimals(Context));
    }
    // The types of the WHEN parts do not affect the result and are discarded, but asking for them
    // lets an error in a condition's type come up now and not during evaluation.
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i)
            FWhenClauseList->GetClause(i)->FWhenExp->GetType(Context);
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i)
            FSimpleWhenClauseList->GetClause(i)->FWhenExp->GetType(Context);
    FType = type;
    FSize = size;
    FDecimals = decimals;
    // Set last, so that an exception above leaves the type unknown and the next call computes it
    // afresh.
    TypeKnown = true;
    return FType;
}

int32_t TqmSqlsfCase::GetSize(TqmSqlContext* Context)
{
    // Called for its effect: it fills FSize unless that is already done.
    GetType(Context);
    return FSize;
}

int32_t TqmSqlsfCase::GetDecimals(TqmSqlContext* Context)
{
    GetType(Context);
    return FDecimals;
}

TqmLocaleDescriptor* TqmSqlsfCase::GetLocaleDesc(TqmSqlContext* Context)
{
    // A flag marks the locale as known, since nil can be a finished answer too. The locale has its
    // own flag because it is asked for separately from the type.
    if (!FLocaleKnown)
    {
        FLocaleDesc = CombinedLocale(*this, Context, Results());
        FLocaleKnown = true;
    }
    return FLocaleDesc;
}

void TqmSqlsfCase::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    // The combined type is judged as a whole; the single THEN and ELSE results were reconciled in
    // GetType.
    if (!CaseTypeMatches(ExpectedType, GetType(Context))) RaiseTypeMismatch(u"");
}

bool TqmSqlsfCase::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return AnyPart(true, [&](TqmSqlExprNode* p)
                   { return AskPart(p, [&](auto& n) { return n.DependsOn(Context, Table); }); });
}

bool TqmSqlsfCase::RefersTo(const std::u16string& aTableName)
{
    return AnyPart(true, [&](TqmSqlExprNode* p)
                   { return AskPart(p, [&](auto& n) { return n.RefersTo(aTableName); }); });
}

bool TqmSqlsfCase::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return AnyPart(true, [&](TqmSqlExprNode* p)
                   { return AskPart(p, [&](auto& n) { return n.RefersTo2(aTableName, aColumnName); }); });
}

bool TqmSqlsfCase::RefersToContextVars(TqmSqlContext* Context)
{
    return AnyPart(true, [&](TqmSqlExprNode* p)
                   { return AskPart(p, [&](auto& n) { return n.RefersToContextVars(Context); }); });
}

bool TqmSqlsfCase::Simplify(TqmSqlContext* Context)
{
    // The operand is not simplified.
    const bool changed = AnyPart(false, [&](TqmSqlExprNode* p)
                                 { return AskPart(p, [&](auto& n) { return n.Simplify(Context); }); });
    // A value kept from before was computed from the parts in their earlier form, so it is dropped
    // once one of them has changed.
    if (changed) ForgetStaticValue();
    return changed;
}

void TqmSqlsfCase::Unbind()
{
    AnyPart(true,
            [](TqmSqlExprNode* p)
            {
                AskPart(p, [](auto& n) { n.Unbind(); });
                // Returning false keeps AnyPart going, so every part is unbound, the operand
                // included.
                return false;
            });
    // After a new binding the columns may have other types and locales, so both must be worked out
    // again.
    TypeKnown = false;
    FLocaleKnown = false;
}

// ---------------------------------------------------------------------------------------------------
// COALESCE

Variant TqmSqlsfCoalesce::GetValue(TqmSqlContext* Context)
{
    // Arguments are evaluated from the left and only as far as the first value that is not NULL:
    // COALESCE(NULL, 3, x) gives 3 without evaluating x.
    for (TqmSqlSimpleExpression* argument : ArgList)
        if (Variant value = argument->GetValue(Context); !value.IsNull()) return value;
    return Variant::Null();
}

void TqmSqlsfCoalesce::ComputeType(TqmSqlContext* Context)
{
    FType = qmtBoolean;
    FDecimals = 0;
    FSize = 0;
    bool first = true;
    for (TqmSqlSimpleExpression* argument : ArgList)
    {
        // The NULL literal fits any type.
        if (argument->IsNullLiteral() && ArgList.Count() > 1) continue;
        const TqmFieldType type = argument->GetType(Context);
        const int32_t decimals = argument->GetDecimals(Context);
        const int32_t size = argument->GetSize(Context);
        if (first)
        {
            FType = type;
            FDecimals = decimals;
            FSize = size;
            first = false;
            continue;
        }
        // The promotion serves only as a test: if it would change the type so far, the type of
        // this argument is taken over.
        if (PromoteFieldTypes(FType, type) != FType)
        {
            FType = type;
            // With strict types, size and decimals belong to the argument that supplied the type;
            // otherwise they are gathered from all arguments below.
            if (fStrictTypes)
            {
                FDecimals = decimals;
                FSize = size;
            }
        }
        if (!fStrictTypes)
        {
            // A text without decimals on either side forces the scale to 0. Otherwise the larger
            // values win: sizes 10 and 20 give 20, decimals 2 and 4 give 4.
            if ((FieldTypeIsText(type) && decimals == 0) || (FieldTypeIsText(FType) && FDecimals == 0))
                FDecimals = 0;
            else
                FDecimals = std::max(FDecimals, decimals);
            FSize = std::max(FSize, size);
        }
        // A number cannot stand for arbitrary text, so a numeric type so far gives way to a text
        // or BLOB argument.
        if (FieldTypeIsNumeric(FType) && IsTextOrBlobType(type)) FType = type;
    }
    // As in CASE, the flag is set only after the loop has ended without an exception.
    TypeKnown = true;
}

TqmFieldType TqmSqlsfCoalesce::GetType(TqmSqlContext* Context)
{
    if (!TypeKnown) ComputeType(Context);
    return FType;
}

int32_t TqmSqlsfCoalesce::GetSize(TqmSqlContext* Context)
{
    if (!TypeKnown) ComputeType(Context);
    return FSize;
}

int32_t TqmSqlsfCoalesce::GetDecimals(TqmSqlContext* Context)
{
    if (!TypeKnown) ComputeType(Context);
    return FDecimals;
}

TqmLocaleDescriptor* TqmSqlsfCoalesce::GetLocaleDesc(TqmSqlContext* Context)
{
    // Worked out anew at each call, unlike in CASE, so Unbind has no locale to forget here.
    return CombinedLocale(*this, Context,
                          std::vector<TqmSqlSimpleExpression*>(ArgList.begin(), ArgList.end()));
}

void TqmSqlsfCoalesce::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    const TqmFieldType type = GetType(Context);
    bool matches;
    // A numeric result satisfies any numeric expectation, decimal types included, which
    // CaseTypeMatches would not allow. Past this test an integer expectation can be met only by a
    // row version.
    if ((type >= qmtByte && type <= qmtCurrency) || IsDecimalType(type))
        matches = (ExpectedType >= qmtByte && ExpectedType <= qmtCurrency) || IsDecimalType(ExpectedType);
    else if (IsIntegerOrRecRev(ExpectedType))
        matches = IsIntegerOrRecRev(type);
    else if (IsFloatOrCurrency(ExpectedType))
        matches = type == ExpectedType;
    else
        matches = CaseTypeMatches(ExpectedType, type);
    if (!matches) RaiseTypeMismatch(u"");
}

bool TqmSqlsfCoalesce::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    // Stops at the first argument that says yes and is false for an empty list, as are the three
    // questions that follow.
    return std::any_of(ArgList.begin(), ArgList.end(),
                       [&](TqmSqlSimpleExpression* a) { return a->DependsOn(Context, Table); });
}

bool TqmSqlsfCoalesce::RefersTo(const std::u16string& aTableName)
{
    return std::any_of(ArgList.begin(), ArgList.end(),
                       [&](TqmSqlSimpleExpression* a) { return a->RefersTo(aTableName); });
}

bool TqmSqlsfCoalesce::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return std::any_of(ArgList.begin(), ArgList.end(),
                       [&](TqmSqlSimpleExpression* a) { return a->RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlsfCoalesce::RefersToContextVars(TqmSqlContext* Context)
{
    return std::any_of(ArgList.begin(), ArgList.end(),
                       [&](TqmSqlSimpleExpression* a) { return a->RefersToContextVars(Context); });
}

bool TqmSqlsfCoalesce::Simplify(TqmSqlContext* Context)
{
    return std::any_of(ArgList.begin(), ArgList.end(),
                       [&](TqmSqlSimpleExpression* a) { return a->Simplify(Context); });
}

void TqmSqlsfCoalesce::Unbind()
{
    // A plain loop, because every argument has to be unbound and none may end the walk early.
    for (TqmSqlSimpleExpression* argument : ArgList)
        argument->Unbind();
    // Clearing this one flag is enough to have type, size and decimals computed again.
    TypeKnown = false;
}

// ---------------------------------------------------------------------------------------------------
// NULLIF

Variant TqmSqlsfNullIf::ComputeValue(TqmSqlContext* Context)
{
    // Both arguments are evaluated once each, and the value compared is the very one returned.
    // NULLIF(5, 5) gives NULL, NULLIF(5, NULL) gives 5, and NULLIF(NULL, 5) gives NULL because the
    // first argument is passed on.
    const Variant first = FArg1->GetValue(Context);
    const Variant second = FArg2->GetValue(Context);
    return SameValue(first, second) ? Variant::Null() : first;
}

TqmFieldType TqmSqlsfNullIf::ComputeType(TqmSqlContext* Context)
{
    // The result is the first argument or NULL, so type, size and locale come from that argument
    // alone.
    return FArg1->GetType(Context);
}

int32_t TqmSqlsfNullIf::GetSize(TqmSqlContext* Context)
{
    return FArg1->GetSize(Context);
}

TqmLocaleDescriptor* TqmSqlsfNullIf::GetLocaleDesc(TqmSqlContext* Context)
{
    return FArg1->GetLocaleDesc(Context);
}

void TqmSqlsfNullIf::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    const TqmFieldType type = GetType(Context);
    // Texts, BLOBs, dates and times follow the looser rule of CASE; everything else must match
    // exactly, so an expected Int64 does not accept an Int32 here.
    const bool matches = IsTextOrBlobType(ExpectedType) || FieldTypeIsDateTime(ExpectedType)
                             ? CaseTypeMatches(ExpectedType, type)
                             : type == ExpectedType;
    if (!matches) RaiseTypeMismatch(u"");
}

} // namespace qm
