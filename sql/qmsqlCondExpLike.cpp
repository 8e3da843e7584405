// The value side of LIKE and SIMILAR TO: the type check of the tested value, evaluation under the NULL
// rules with the pattern compiled once while it is constant, the UPPER(x) rewrite, and the prefix range
// a constant LIKE pattern offers to the optimizer.

#include "sql/qmsqlCondExpPredicates.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLikePattern.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlRegEx.h"

#include <array>
#include <memory>

namespace qm
{

namespace
{

// The ASCII letters that changing the case of a character beyond ASCII gives (dotless i gives I, long s
// gives S, the Kelvin sign gives k), in both cases, found once.
const std::array<bool, 128>& ReachedFromBeyondAscii()
{
    // The table is built on the first call and then kept, because it costs two mapping calls for
    // nearly every UTF-16 unit beyond ASCII. The initialiser of a function-local static runs once
    // even when several threads arrive together.
    static const std::array<bool, 128> reached = []
    {
        std::array<bool, 128> table{};
        for (uint32_t c = 0x80; c <= 0xFFFF; ++c)
        {
            // Surrogates are halves of a pair and have no case mapping of their own.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            for (const uint32_t flag : {LCMAP_UPPERCASE, LCMAP_LOWERCASE})
            {
                const std::u16string mapped =
                    LCMapStringW(LOCALE_SYSTEM_DEFAULT, flag, std::u16string(1, char16_t(c)));
                if (mapped.size() != 1 || mapped[0] >= 0x80) continue;
                table[mapped[0]] = true;
                // Bit 0x20 separates the two cases of an ASCII letter, so a mapping to I (0x49)
                // also marks i (0x69). The range test keeps the flip away from characters that are
                // not letters.
                if ((mapped[0] | 0x20) >= u'a' && (mapped[0] | 0x20) <= u'z') table[mapped[0] ^ 0x20] = true;
            }
        }
        return table;
    }();
    return reached;
}

// The part of a LIKE prefix that an index ignoring case serves when the case of the value or the
// pattern is changed: such a key folds ASCII letters only, while the case mapping also meets
// characters beyond ASCII, so the prefix ends before the first character that another character's
// case could give unseen by the key.
std::u16string IgnoreCaseKeyPrefix(const std::u16string& aPrefix)
{
    const std::array<bool, 128>& reached = ReachedFromBeyondAscii();
    size_t length = 0;
    // The test against 0x80 has to come first, since the table has 128 entries. "MARKET" gives
    // "MAR", because K is reached from the Kelvin sign. If the first character is already reached
    // the result is empty, which IsRelationTo takes as no usable range.
    while (length < aPrefix.size() && aPrefix[length] < 0x80 && !reached[aPrefix[length]])
        ++length;
    return aPrefix.substr(0, length);
}

// The pattern of LIKE or SIMILAR is matched to the type of x: a text type to itself, a BLOB to a text.
void CheckPatternTypes(TqmSqlNode* aPredicate, TqmSqlContext* Context, TqmSqlSimpleExpression* aValue,
                       TqmSqlSimpleExpression* aPattern, const char16_t* aOperator)
{
    // The NULL literal stands for any type.
    if (aValue->IsNullLiteral()) return;
    const TqmFieldType type = aValue->GetType(Context);
    switch (type)
    {
    case qmtChar:
    case qmtWideChar:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
        aPattern->MatchType(Context, type);
        break;
    case qmtBlob:
    case qmtBlobMemo:
    case qmtBlobGraphic:
    case qmtBlobWideMemo:
        aPattern->MatchType(Context, qmtNullString);
        break;
    default:
        (void)aPredicate;
        // A type not listed above is refused here, both when the predicate is validated and when
        // an evaluation has to check the types again.
        TqmSqlNode::RaiseStatementError(
            Format(u"The %s operator cannot be applied to columns of type %s",
                   {std::u16string(aOperator), std::u16string(qmFieldTypeNames[type])}));
    }
}

// True when the side is a plain column and the table SqlPlainColumn reports for it is aTableName;
// a larger expression around a column does not count.
bool ColumnOf(TqmSqlSimpleExpression* aSide, const std::u16string& aTableName)
{
    std::u16string table, column;
    return SqlPlainColumn(aSide, table, column) && SqlSameText(table, aTableName);
}

bool IsColumn(TqmSqlSimpleExpression* aSide)
{
    std::u16string table, column;
    return SqlPlainColumn(aSide, table, column);
}

// The text a regular expression searches: byte arrays one character per byte.
std::u16string SearchText(const Variant& aValue)
{
    return aValue.VarType() == varByteArray ? VariantBytesToString(aValue) : aValue.AsString();
}

// "O'Brien" becomes "O''Brien", the form in which IsRelationTo hands a prefix to a string literal
// node.
std::u16string DoubledQuotes(const std::u16string& aText)
{
    std::u16string text;
    for (char16_t c : aText)
    {
        text += c;
        if (c == u'\'') text += c;
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// LIKE

void TqmSqlCPLike::FreePattern()
{
    // The member is emptied before the delete, so a second call does nothing and the next
    // evaluation sees that it must compile again.
    delete std::exchange(LikePattern, nullptr);
}

// Returns false when the pattern or the escape is NULL; GetValue turns that into a NULL result and
// IsRelationTo into no relation. Callers must make sure LikePattern is null first, because the
// assignment below does not free an earlier one. If the constructor raises on a misplaced escape,
// LikePattern stays null.
bool TqmSqlCPLike::CompilePattern(TqmSqlContext* Context)
{
    const Variant pattern = FPatternExp ? FPatternExp->GetValue(Context) : Variant::Null();
    const Variant escape = FEscapeExp ? FEscapeExp->GetValue(Context) : Variant(u"");
    if (pattern.IsNull() || escape.IsNull()) return false;
    // The pattern is upper-cased in its own locale; the locale of the tested value is passed
    // separately, to Find.
    LikePattern = new TqmSqlLikePattern(pattern.AsString(), FPatternExp->GetLocaleDesc(Context),
                                        escape.AsString(), FIgnoreCase);
    return true;
}

// The result is NULL when the value, the pattern or the escape is NULL, with or without NOT. The
// compiled pattern outlives the call only while pattern and escape are constant, so a varying
// pattern is compiled again for each evaluation.
Variant TqmSqlCPLike::GetValue(TqmSqlContext* Context)
{
    Variant result;
    if (IsValueCached(Context, result)) return result;
    if (!TypeChecked) CheckTypes(Context);
    Variant value = FSimpleExp->GetValue(Context);
    // The order matters: a NULL value decides the result before the pattern is evaluated, so an
    // invalid escape sequence raises nothing for such a value.
    if (value.IsNull() || (!LikePattern && !CompilePattern(Context)))
        result = Variant::Null();
    else
    {
        // A padded value is compared without its outer blanks, so "ab   " matches 'ab'. A value of
        // nothing but blanks is left as it is rather than reduced to an empty text.
        if (Padded)
            if (std::u16string trimmed = qmTrim(value.AsString()); !trimmed.empty()) value = Variant(trimmed);
        // The descriptor is not owned here and may be gone by the next evaluation. Its lifetime
        // monitor tells, and the descriptor is then fetched again before Find can use a dangling
        // pointer.
        if (SimpleExpLocaleDescLifetimeMonitor && !SimpleExpLocaleDescLifetimeMonitor->IsAlive())
        {
            SimpleExpLocaleDesc = FSimpleExp->GetLocaleDesc(Context);
            SimpleExpLocaleDescLifetimeMonitor =
                SimpleExpLocaleDesc ? SimpleExpLocaleDesc->GetLifetimeMonitor() : nullptr;
        }
        bool found;
        try
        {
            found = LikePattern->Find(value, SimpleExpLocaleDesc);
        }
        catch (...)
        {
            // Find raises on byte values, for example. The pattern is dropped before the error
            // goes on, even a constant one, and is compiled anew on the next evaluation.
            FreePattern();
            throw;
        }
        // With NOT, FNegated is true and a match gives false; without it, a match gives true.
        result = Variant(found != FNegated);
        // Only a constant pattern is kept.
        if (FPatternExp->HasStaticValue(Context) != hsvYes ||
            (FEscapeExp && FEscapeExp->HasStaticValue(Context) != hsvYes))
            FreePattern();
    }
    SetCachedValue(Context, result);
    return result;
}

// Besides checking the types, this collects what GetValue needs from the tested value: its locale
// descriptor with the lifetime monitor, and whether it is padded. Whatever clears TypeChecked
// makes the next evaluation collect them again.
void TqmSqlCPLike::CheckTypes(TqmSqlContext* Context)
{
    CheckPatternTypes(this, Context, FSimpleExp, FPatternExp, u"LIKE");
    SimpleExpLocaleDesc = FSimpleExp->GetLocaleDesc(Context);
    SimpleExpLocaleDescLifetimeMonitor =
        SimpleExpLocaleDesc ? SimpleExpLocaleDesc->GetLifetimeMonitor() : nullptr;
    Padded = FSimpleExp->GetDecimals(Context) != 0;
    TypeChecked = true;
}

void TqmSqlCPLike::Validate(TqmSqlContext* aContext)
{
    // The operands are validated before CheckTypes asks them for their type, locale and decimals.
    FSimpleExp->Validate(aContext);
    if (FEscapeExp) FEscapeExp->Validate(aContext);
    FPatternExp->Validate(aContext);
    CheckTypes(aContext);
}

bool TqmSqlCPLike::Simplify(TqmSqlContext* Context)
{
    // The || stops at the first operand that reports a change, so the ones after it are not
    // visited in this call.
    bool changed = FSimpleExp->Simplify(Context) || FPatternExp->Simplify(Context) ||
                   (FEscapeExp && FEscapeExp->Simplify(Context));
    if (changed)
    {
        // What was derived from the old operands has to go: the compiled pattern, the prefix
        // literal built by IsRelationTo, the type check and the remembered static value. Keeping
        // the literal would offer the optimizer a range for the former pattern.
        FreePattern();
        FreeNode(FArgExpression);
        TypeChecked = false;
        ForgetStaticValue();
    }
    return changed;
}

// Offers the predicate as a comparison of a column with a fixed text. This needs a column of Table
// on the value side, a constant pattern and escape, and at least one usable fixed character at the
// start of the pattern. The compiled pattern is shared with GetValue, whichever of the two comes
// first.
bool TqmSqlCPLike::IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                TqmSqlFieldProxy*& FieldReferenced, TqmSqlRelOp& Op,
                                TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                                bool RaiseExceptions)
{
    // A padded column's value is matched with its blanks trimmed at both ends, so a key that begins
    // with blanks can match a prefix range it lies outside.
    if (!FSimpleExp->IsFieldFrom(Context, Table, FieldReferenced, SameCase, true, RaiseExceptions) ||
        FSimpleExp->GetDecimals(Context) != 0 || FPatternExp->HasStaticValue(Context) != hsvYes ||
        (FEscapeExp && FEscapeExp->HasStaticValue(Context) != hsvYes))
        return false;
    if (!LikePattern && !CompilePattern(Context)) return false;
    const std::u16string pattern = LikePattern->Prefix();
    // UPPER(x) or LOWER(x) (SameCase false) is served by an index ignoring case as IGNORE CASE is.
    const std::u16string prefix = FIgnoreCase || !SameCase ? IgnoreCaseKeyPrefix(pattern) : pattern;
    // A pattern that begins with % or _ has no fixed start and so gives no range.
    if (prefix.empty()) return false;
    if (!FArgExpression)
    {
        // The prefix is wrapped as expression, term, factor and literal, the shape of a parsed
        // constant. The hold frees the partial tree if a step raises; after release the tree
        // belongs to FArgExpression, is reused by later calls and is freed by Simplify.
        TqmSqlNodeHold<TqmSqlSimpleExpression> expression(qmNew<TqmSqlSimpleExpression>(this));
        TqmSqlTerm* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression.get()));
        auto* factor = static_cast<TqmSqlFacLit*>(term->AddFactor(qmNew<TqmSqlFacLit>(term)));
        auto* literal = qmNew<TqmSQLStringLiteral>(factor);
        literal->SetValueStr(DoubledQuotes(prefix));
        factor->FLiteral = literal;
        FArgExpression = expression.release();
    }
    ArgExpression = FArgExpression;
    // For LIKE, 'abc' gives roEQ and 'ab%' gives roBeginsWith with "ab". The sizes are compared
    // because a prefix cut for an index ignoring case no longer stands for the whole text:
    // 'MARKET' under IGNORE CASE yields only "MAR" and so must be a begins-with test.
    if (LikePattern->IsFixedText() && prefix.size() == pattern.size())
        Op = FNegated ? roNE : roEQ;
    else
        Op = FNegated ? roDoesNotBeginWith : roBeginsWith;
    // IGNORE CASE clears the flag even where the column itself is used unchanged, so that the
    // caller does not rely on a case-sensitive order.
    SameCase = SameCase && !FIgnoreCase;
    IsNullTest = false;
    return true;
}

// Judges the pattern text itself, without compiling it: 'ab%' returns false, while '%ab' returns
// true. HasParam is set again on each call by walking the pattern expression.
bool TqmSqlCPLike::RequiresTableScan(TqmSqlContext* Context)
{
    HasParam = false;
    FPatternExp->Traverse(
        [this](TqmSqlNode* aNode, void*)
        {
            if (dynamic_cast<TqmSqlFacParm*>(aNode)) HasParam = true;
        },
        nullptr, false);
    // This comes before the evaluation below, so a pattern with a parameter or a varying result is
    // not evaluated here. An ESCAPE clause also ends the test, since the search for wildcards
    // below knows nothing of escapes.
    if (!FPatternExp->IsDeterministic(Context, false) || HasParam || FEscapeExp) return true;
    try
    {
        const Variant pattern = FPatternExp->GetValue(Context);
        if (pattern.IsNull()) return true;
        const std::u16string text = pattern.AsString();
        if (text.find(u'_') != std::u16string::npos || text.size() < 2) return true;
        const size_t firstAny = text.find(u'%');
        return firstAny == std::u16string::npos || firstAny == 0;
    }
    catch (const std::exception&)
    {
        // A pattern that cannot be evaluated counts as needing a scan; the error is not passed on
        // from here.
        return true;
    }
}

// The value has to be a plain column of TableName, and neither the pattern nor the escape may be a
// plain column.
bool TqmSqlCPLike::IsRelationOnlyTo(const std::u16string& TableName)
{
    return ColumnOf(FSimpleExp, TableName) && !IsColumn(FPatternExp) &&
           (!FEscapeExp || !IsColumn(FEscapeExp));
}

// The field and case found by IsFieldFrom are discarded; just the yes or no counts. The last
// argument is the one IsRelationTo fills with RaiseExceptions, here false because this is a mere
// question.
bool TqmSqlCPLike::IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1)
{
    TqmSqlFieldProxy* field = nullptr;
    bool sameCase = true;
    return !RequiresTableScan(Context) &&
           FSimpleExp->IsFieldFrom(Context, Table1, field, sameCase, false, false);
}

bool TqmSqlCPLike::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSimpleExp->DependsOn(Context, Table) || FPatternExp->DependsOn(Context, Table);
}

bool TqmSqlCPLike::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp->RefersTo(aTableName) || FPatternExp->RefersTo(aTableName) ||
           (FEscapeExp && FEscapeExp->RefersTo(aTableName));
}

bool TqmSqlCPLike::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp->RefersTo2(aTableName, aColumnName) ||
           FPatternExp->RefersTo2(aTableName, aColumnName) ||
           (FEscapeExp && FEscapeExp->RefersTo2(aTableName, aColumnName));
}

bool TqmSqlCPLike::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp->RefersToContextVars(Context) || FPatternExp->RefersToContextVars(Context) ||
           (FEscapeExp && FEscapeExp->RefersToContextVars(Context));
}

bool TqmSqlCPLike::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                TqmSqlQualRefList& QualRefList)
{
    return FSimpleExp->AllColumnReferencesQualified(AliasName, QualRefList);
}

void TqmSqlCPLike::Unbind()
{
    FPatternExp->Unbind();
    if (FEscapeExp) FEscapeExp->Unbind();
    FSimpleExp->Unbind();
    // The pattern was compiled from values and a locale of the old binding. Clearing TypeChecked
    // makes the next evaluation fetch the locale and padding again as well.
    FreePattern();
    TypeChecked = false;
}

// ---------------------------------------------------------------------------------------------------
// SIMILAR TO

void TqmSqlCPSimilar::FreeRegEx()
{
    delete std::exchange(RegEx, nullptr);
}

// Follows the NULL rules of LIKE, but keeps a varying expression in a local owner instead of the
// member, so RegEx holds nothing but an expression compiled from a constant pattern.
Variant TqmSqlCPSimilar::GetValue(TqmSqlContext* Context)
{
    Variant result;
    if (IsValueCached(Context, result)) return result;
    if (!TypeChecked) CheckTypes(Context);
    const Variant value = FSimpleExp->GetValue(Context);
    if (value.IsNull())
        result = Variant::Null();
    else
    {
        // Owns the expression for this evaluation and frees it on leaving the block, also when
        // Search raises.
        std::unique_ptr<TqmSqlRegEx> once;
        TqmSqlRegEx* regEx = RegEx;
        if (!regEx)
            if (const Variant pattern = FPatternExp->GetValue(Context); !pattern.IsNull())
            {
                once = std::make_unique<TqmSqlRegEx>(pattern.AsString(), FIgnoreCase);
                regEx = once.get();
                // Ownership passes to the member, while regEx still points at the same object for
                // the search below.
                if (FPatternExp->HasStaticValue(Context) == hsvYes) RegEx = once.release();
            }
        TqmSqlRegEx::TSpan match;
        // regEx is still null here when the pattern is NULL, and the result is then NULL. The span
        // in match is required by Search but not used; whether something was found is enough.
        result = regEx ? Variant(regEx->Search(SearchText(value), match) != FNegated) : Variant::Null();
    }
    SetCachedValue(Context, result);
    return result;
}

void TqmSqlCPSimilar::CheckTypes(TqmSqlContext* Context)
{
    CheckPatternTypes(this, Context, FSimpleExp, FPatternExp, u"SIMILAR");
    Padded = FSimpleExp->GetDecimals(Context) != 0;
    TypeChecked = true;
}

void TqmSqlCPSimilar::Validate(TqmSqlContext* aContext)
{
    FSimpleExp->Validate(aContext);
    FPatternExp->Validate(aContext);
    CheckTypes(aContext);
}

bool TqmSqlCPSimilar::Simplify(TqmSqlContext* Context)
{
    bool changed = FSimpleExp->Simplify(Context) || FPatternExp->Simplify(Context);
    if (changed)
    {
        // The expression may come from the pattern as it was before simplifying, so it is compiled
        // again when next needed.
        FreeRegEx();
        TypeChecked = false;
        ForgetStaticValue();
    }
    return changed;
}

bool TqmSqlCPSimilar::IsRelationOnlyTo(const std::u16string& TableName)
{
    return ColumnOf(FSimpleExp, TableName) && !IsColumn(FPatternExp);
}

bool TqmSqlCPSimilar::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSimpleExp->DependsOn(Context, Table) || FPatternExp->DependsOn(Context, Table);
}

bool TqmSqlCPSimilar::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp->RefersTo(aTableName) || FPatternExp->RefersTo(aTableName);
}

bool TqmSqlCPSimilar::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp->RefersTo2(aTableName, aColumnName) || FPatternExp->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPSimilar::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp->RefersToContextVars(Context) || FPatternExp->RefersToContextVars(Context);
}

bool TqmSqlCPSimilar::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                   TqmSqlQualRefList& QualRefList)
{
    return FSimpleExp->AllColumnReferencesQualified(AliasName, QualRefList);
}

void TqmSqlCPSimilar::Unbind()
{
    FSimpleExp->Unbind();
    FPatternExp->Unbind();
    // A later binding may give the pattern another value, so the compiled expression is not
    // carried over.
    FreeRegEx();
    TypeChecked = false;
}

} // namespace qm
