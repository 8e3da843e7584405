// The value side of the comparison predicate (exp1 relop exp2, exp1 relop ALL/ANY (subquery), a lone
// value) and of BETWEEN: the type check every comparison passes first, evaluation under the NULL rules,
// the rewrites, and the relation queries with which the optimizer looks for index ranges.

#include "sql/qmsqlCondExpConditions.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesField.h"

namespace qm
{

// The table is indexed by the numeric value of the operator, so its entries have to stay in the
// order of TqmSqlRelOp, and an operator added to that type needs an entry here. Values past
// roNotInList give roNone.
TqmSqlRelOp SqlNegatedRelOp(TqmSqlRelOp aOp)
{
    static constexpr TqmSqlRelOp cNegated[] = {
        roNone, roNE, roG, roGE, roLE, roL, roEQ, roDoesNotBeginWith, roBeginsWith, roNotInList, roInList};
    return aOp <= roNotInList ? cNegated[aOp] : roNone;
}

// The operator to use when the two sides change places: a < b becomes b > a, while = and <> stay
// as they are. This differs from negation, where < becomes >=. The prefix and list operators
// cannot be turned round and give roNone, which callers have to test for.
TqmSqlRelOp SqlMirroredRelOp(TqmSqlRelOp aOp)
{
    static constexpr TqmSqlRelOp cMirrored[] = {roNone, roEQ, roGE, roG, roL, roLE, roNE};
    return aOp <= roNE ? cMirrored[aOp] : roNone;
}

namespace
{

bool IsBlobOrBytes(TqmFieldType aType)
{
    return aType == qmtBlob || aType == qmtBlobGraphic || aType == qmtByteArray;
}

bool IsSignedOrUnsignedInteger(TqmFieldType aType)
{
    return aType == qmtByte || aType == qmtWord16 || aType == qmtWord32 || aType == qmtInt8 ||
           aType == qmtInt16 || aType == qmtInt32 || aType == qmtInt64;
}

// Whether a first side of Type1 may be compared with a second side of Type2.
bool TypesComparable(TqmSqlNode* aPredicate, TqmSqlContext* Context, TqmFieldType Type1, TqmFieldType Type2)
{
    if (Type1 == Type2) return true;
    // The rule is not symmetrical. An integer may always meet a boolean second side, but a boolean
    // first side meets a number only under non-strict assignment, as tested next.
    if (Type2 == qmtBoolean) return IsSignedOrUnsignedInteger(Type1);
    if (FieldTypeIsNumeric(Type2))
        return FieldTypeIsNumeric(Type1) ||
               (Type1 == qmtBoolean && SqlNonStrictAssignment(aPredicate, Context));
    // Equal types have already passed, so this concerns mixed pairs such as a date against a
    // timestamp, which need the session option set to "1".
    if (FieldTypeIsDateTime(Type2))
        return FieldTypeIsDateTime(Type1) &&
               SqlSessionOption(aPredicate, Context, u"EXTENDED_DATETIME_COMPATIBLE") == u"1";
    if (IsBlobOrBytes(Type2)) return IsBlobOrBytes(Type1);
    if (FieldTypeIsText(Type2)) return FieldTypeIsText(Type1);
    return false;
}

bool SideColumnOf(TqmSqlSimpleExpression* aSide, const std::u16string& aTableName)
{
    std::u16string table, column;
    return SqlPlainColumn(aSide, table, column) && SqlSameText(table, aTableName);
}

// Relies on the order of the operator type: everything from roEQ to roNotInList compares values,
// and roNone, the lone value, lies outside.
bool IsValueOperator(TqmSqlRelOp aOp)
{
    return aOp >= roEQ && aOp <= roNotInList;
}

// The locale of a side, fetched again when the one held has been destroyed.
void RefreshLocale(TqmSqlSimpleExpression* aSide, TqmSqlContext* Context, TqmLocaleDescriptor*& aLocale,
                   TqmIntf<IqmLifetimeMonitorRef>& aMonitor)
{
    // The locale is held as a bare pointer that this node does not own, and the monitor is what
    // tells whether it still exists. Without a monitor there is nothing to watch, and the pointer
    // stays as it is.
    if (!aMonitor || aMonitor->IsAlive()) return;
    aLocale = aSide ? aSide->GetLocaleDesc(Context) : nullptr;
    aMonitor = aLocale ? aLocale->GetLifetimeMonitor() : nullptr;
}

// The first fetch, without the question whether an old locale is alive. Locale and monitor are
// always replaced together, since a monitor of another descriptor would vouch for the wrong
// pointer.
void TakeLocale(TqmSqlSimpleExpression* aSide, TqmSqlContext* Context, TqmLocaleDescriptor*& aLocale,
                TqmIntf<IqmLifetimeMonitorRef>& aMonitor)
{
    aLocale = aSide ? aSide->GetLocaleDesc(Context) : nullptr;
    aMonitor = aLocale ? aLocale->GetLifetimeMonitor() : nullptr;
}

// Whether each side of a comparison pads: its own decimals, except that a literal compares the way
// the side it is compared with does.
void MatchPads(TqmSqlSimpleExpression* aLeft, TqmSqlSimpleExpression* aRight, TqmSqlContext* Context,
               bool& aPadLeft, bool& aPadRight)
{
    aPadLeft = aLeft->GetDecimals(Context) != 0;
    aPadRight = aRight && aRight->GetDecimals(Context) != 0;
    // Comparing a fixed-width column with the literal 'ab' makes both sides pad, so the blanks
    // that fill the column do not count as a difference. When both sides are literals, the left
    // one follows the right.
    if (aLeft->IsLiteral())
        aPadLeft = aPadRight;
    else if (aRight && aRight->IsLiteral())
        aPadRight = aPadLeft;
}

// Only values of kind varOleStr are shortened; other kinds come back unchanged.
Variant WithoutTrailingBlanks(const Variant& aValue)
{
    return aValue.VarType() == varOleStr ? Variant(SqlWithoutTrailingBlanks(aValue.AsString())) : aValue;
}

} // namespace

// Accepts a missing side and answers false for it, so callers may pass an absent second side
// unchecked. A column under a unary minus does not count, since -A is a computed value and not
// what the table stores.
bool SqlPlainColumn(TqmSqlSimpleExpression* aSide, std::u16string& aTable, std::u16string& aColumn)
{
    aTable.clear();
    aColumn.clear();
    TqmSqlFac* single = aSide ? aSide->SingleFactor() : nullptr;
    return single && !single->FUnaryMinus && aSide->IsColumn(aTable, aColumn);
}

// Raises an error naming both types when the pair may not be compared. The order matters, because
// TypesComparable treats the first and second side differently.
void CheckComparableTypes(TqmSqlNode* aPredicate, TqmSqlContext* Context, TqmFieldType Type1,
                          TqmFieldType Type2, std::u16string_view aText)
{
    if (TypesComparable(aPredicate, Context, Type1, Type2)) return;
    throw EqmInternalSQLException(u"Type mismatch (%s <> %s) when comparing %s",
                                  {std::u16string(qmFieldTypeSqlNames[Type1][0]),
                                   std::u16string(qmFieldTypeSqlNames[Type2][0]), std::u16string(aText)});
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCPSimple: value

void TqmSqlCPSimple::DropNativeComparer()
{
    // Each pointer is cleared before its object is deleted, so the method can be called
    // repeatedly. NumericValueSide points into this node's own expressions and is only forgotten,
    // not deleted.
    delete std::exchange(NativeComparer, nullptr);
    delete std::exchange(NumericComparer, nullptr);
    NumericValueSide = nullptr;
}

// The fast path beside GetValue, producing a truth value without building variants for the result.
// False as return value means only that there is no quick answer and the caller has to use
// GetValue; the outcome of the comparison is in aResult.
bool TqmSqlCPSimple::QuickBoolean(TqmSqlContext* Context, TqmSqlTriStateBool& aResult)
{
    // A key iteration has no current record: its columns read the key.
    if (!TypeChecked || !NumericComparer || (Context && Context->fIteratorData)) return false;
    // The constant side is evaluated once, when the comparer first asks for it, and the comparer
    // keeps it for the following rows. A comparer of two columns has no value side, so
    // NumericValueSide may be touched only after NeedsValue has said yes.
    if (NumericComparer->NeedsValue() && !NumericComparer->SetValue(NumericValueSide->GetValue(Context)))
    {
        // The value is of another kind (or NULL): the general comparison answers.
        DropNativeComparer();
        return false;
    }
    aResult = NumericComparer->Compare();
    return true;
}

Variant TqmSqlCPSimple::GetValue(TqmSqlContext* Context)
{
    Variant result;
    if (IsValueCached(Context, result)) return result;
    // Has to come before the comparison, because the comparers, locales and pad flags used below
    // are all set up by CheckTypes.
    if (!TypeChecked) CheckTypes(Context);
    if (NativeComparer)
    {
        // The native comparer answers only whether the two fields are equal, and the operator
        // turns that into the result: for 5 <> 5 it reports true, and FRelOp == roEQ makes that
        // false.
        switch (NativeComparer->Compare())
        {
        case tsbUnknown:
            result = Variant::Null();
            break;
        case tsbFalse:
            result = Variant(FRelOp == roNE);
            break;
        case tsbTrue:
            result = Variant(FRelOp == roEQ);
            break;
        }
    }
    else
    {
        // The first side is evaluated once for all the branches below. The second is read only if
        // the first is not NULL, since the result is then already known to be unknown.
        const Variant left = FSimpleExp1->GetValue(Context);
        if (FRelOp == roNone && !FAllOrAnyClause)
            result = left;
        else if (FSimpleExp2 && FSimpleExp2->IsNullLiteral())
            // Only a tree built without the parser compares with the NULL literal: = NULL holds for a
            // NULL first side, <> NULL fails for it, everything else is unknown.
            result = !left.IsNull() || (FRelOp != roEQ && FRelOp != roNE) ? Variant::Null()
                                                                          : Variant(FRelOp == roEQ);
        else if (FAllOrAnyClause)
            // A NULL side still meets every row: over no rows ALL holds and ANY fails. A fixed-width
            // text meets the rows without its trailing blanks, as in a plain comparison.
            result = FAllOrAnyClause->Evaluate(Context, FRelOp, FPad1 ? WithoutTrailingBlanks(left) : left);
        else if (left.IsNull())
            result = Variant::Null();
        else
        {
            const Variant right = FSimpleExp2->GetValue(Context);
            if (right.IsNull())
                result = Variant::Null();
            else
            {
                // Checked immediately before use, because the locales taken in CheckTypes may have
                // been destroyed between two evaluations.
                RefreshLocale(FSimpleExp1, Context, FLocale1, FLocale1LifetimeMonitor);
                RefreshLocale(FSimpleExp2, Context, FLocale2, FLocale2LifetimeMonitor);
                result = Variant(
                    VariantRelationHolds(FRelOp, left, right, FLocale1, FLocale2, FPad1, FPad2, true));
            }
        }
    }
    // A NULL result is stored like any other, so an unknown outcome is not worked out again
    // either.
    SetCachedValue(Context, result);
    return result;
}

// Prepares everything evaluation relies on: it lets the sides agree on a type, refuses
// incompatible types and locales, records locales and padding, and then chooses the fastest
// comparer that fits. It runs again whenever TypeChecked has been reset.
void TqmSqlCPSimple::CheckTypes(TqmSqlContext* Context)
{
    const TqmFieldType type1 = FSimpleExp1->GetType(Context);
    // The second side is matched to the type of the first, so the first side sets the type of the
    // comparison.
    if (FRelOp != roNone)
    {
        if (FAllOrAnyClause)
            FAllOrAnyClause->MatchType(Context, type1);
        else if (FSimpleExp2)
            FSimpleExp2->MatchType(Context, type1);
    }
    // The NULL literal meets any type.
    if (FSimpleExp2 && !FSimpleExp1->IsNullLiteral() && !FSimpleExp2->IsNullLiteral())
        CheckComparableTypes(this, Context, type1, FSimpleExp2->GetType(Context),
                             RelopLoc() + u" [" + ToString() + u"]");
    TakeLocale(FSimpleExp1, Context, FLocale1, FLocale1LifetimeMonitor);
    TakeLocale(FSimpleExp2, Context, FLocale2, FLocale2LifetimeMonitor);
    if (!LocalesCompatible(FLocale1, FLocale2))
        throw EqmInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
    MatchPads(FSimpleExp1, FSimpleExp2, Context, FPad1, FPad2);
    // Set only after the checks have passed. If one of them raises, the flag stays as it was and
    // the next evaluation checks again.
    TypeChecked = true;

    // On a repeated run, comparers from the previous one may still be there, tied to field proxies
    // that no longer apply. Both have to go before new ones are assigned, or they would leak.
    DropNativeComparer();
    TqmSqlFieldProxy* field1 = nullptr;
    TqmSqlFieldProxy* field2 = nullptr;
    // The native comparer knows equality only and needs two fields of the same type. Where none
    // can be created the pointer stays null and the numeric comparers below get their chance.
    if (HasStaticValue(Context) < hsvRow && (FRelOp == roEQ || FRelOp == roNE) && !FAllOrAnyClause &&
        FSimpleExp2 && FSimpleExp1->IsField(Context, field1) && FSimpleExp2->IsField(Context, field2) &&
        field1->GetType() == field2->GetType())
        NativeComparer = CreateNativeComparer(field1, field2).release();
    // The range roEQ to roNE covers the six plain operators. Prefix and list operators, ALL/ANY
    // and lone values are left to the general evaluation.
    if (NativeComparer || FAllOrAnyClause || !FSimpleExp2 || FRelOp < roEQ || FRelOp > roNE) return;
    const bool isField1 = FSimpleExp1->IsField(Context, field1),
               isField2 = FSimpleExp2->IsField(Context, field2);
    if (isField1 && isField2)
        NumericComparer = TqmSqlNumericComparer::ForColumns(field1, FRelOp, field2).release();
    else if (isField1 && FSimpleExp2->HasStaticValue(Context) == hsvYes)
    {
        // Only the field and the operator are fixed here. The value itself is fetched from
        // NumericValueSide at the first QuickBoolean, so checking types does not evaluate the
        // expression.
        NumericComparer = TqmSqlNumericComparer::ForValue(field1, FRelOp).release();
        NumericValueSide = FSimpleExp2;
    }
    else if (isField2 && FSimpleExp1->HasStaticValue(Context) == hsvYes)
    {
        // The comparer takes its column as the first operand, so the operator is turned round: 5 <
        // A is tested as A > 5.
        NumericComparer = TqmSqlNumericComparer::ForValue(field2, SqlMirroredRelOp(FRelOp)).release();
        NumericValueSide = FSimpleExp1;
    }
}

void TqmSqlCPSimple::Validate(TqmSqlContext* aContext)
{
    // Both sides are validated before their locales and types are asked for, as those questions
    // need resolved operands.
    FSimpleExp1->Validate(aContext);
    if (FSimpleExp2)
    {
        FSimpleExp2->Validate(aContext);
        if (FRelOp != roNone &&
            !LocalesCompatible(FSimpleExp1->GetLocaleDesc(aContext), FSimpleExp2->GetLocaleDesc(aContext)))
            throw EqmInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
    }
    CheckTypes(aContext);
}

std::u16string TqmSqlCPSimple::RelopLoc()
{
    if (FRelOpTok) return TokenRecordLocation(FRelOpTok);
    // Without an operator token the position comes from the enclosing factor, or failing that from
    // its term. The search is made once, and an empty outcome is remembered too.
    if (!FRelopLocKnown)
    {
        auto* factor = dynamic_cast<TqmSqlCondFactor*>(Parent());
        auto* term = factor ? dynamic_cast<TqmSqlCondTerm*>(factor->Parent()) : nullptr;
        if (factor && factor->FLocation)
            FRelopLoc = TokenRecordLocation(factor->FLocation);
        else if (term && term->FLocation)
            FRelopLoc = TokenRecordLocation(term->FLocation);
        FRelopLocKnown = true;
    }
    return FRelopLoc;
}

TqmFieldType TqmSqlCPSimple::GetType(TqmSqlContext* Context)
{
    if (FSimpleExp2)
    {
        // Called for its check alone: sides that do not match raise an error here, while the type
        // of a comparison is boolean in any case.
        FSimpleExp2->MatchType(Context, FSimpleExp1->GetType(Context));
        return qmtBoolean;
    }
    return FAllOrAnyClause ? qmtBoolean : FSimpleExp1->GetType(Context);
}

int32_t TqmSqlCPSimple::GetSize(TqmSqlContext* Context)
{
    return FRelOp != roNone ? 1 : FSimpleExp1->GetSize(Context);
}

int32_t TqmSqlCPSimple::GetDecimals(TqmSqlContext* Context)
{
    return FSimpleExp1->GetDecimals(Context);
}

std::u16string TqmSqlCPSimple::GetTitle(bool Qualified)
{
    return FRelOp != roNone ? u"COND" : FSimpleExp1->GetTitle(Qualified);
}

bool TqmSqlCPSimple::IsBoolean(TqmSqlContext* Context)
{
    return FRelOp != roNone || FSimpleExp1->IsBoolean(Context);
}

TqmLocaleDescriptor* TqmSqlCPSimple::GetLocaleDesc(TqmSqlContext* Context)
{
    // A comparison yields a truth value, which has no locale; only a lone value hands on that of
    // its expression.
    return IsLoneValue() && !FAllOrAnyClause ? FSimpleExp1->GetLocaleDesc(Context) : nullptr;
}

TqmSqlCPContains* TqmSqlCPSimple::GetContainsPrimary()
{
    return FSimpleExp1 ? FSimpleExp1->GetContainsPrimary() : nullptr;
}

void TqmSqlCPSimple::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    // A lone value passes the expectation on to its expression. For a comparison the sides are
    // matched with each other, and the expected type is then measured against the boolean result
    // by the base class.
    if (IsLoneValue())
    {
        FSimpleExp1->MatchType(Context, ExpectedType);
        return;
    }
    if (FSimpleExp2) FSimpleExp2->MatchType(Context, FSimpleExp1->GetType(Context));
    TqmSqlCP::MatchType(Context, ExpectedType);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCPSimple: questions

bool TqmSqlCPSimple::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    if (FSimpleExp1->DependsOn(Context, Table)) return true;
    if (FAllOrAnyClause) return FAllOrAnyClause->DependsOn(Context, Table);
    return FSimpleExp2 && FSimpleExp2->DependsOn(Context, Table);
}

bool TqmSqlCPSimple::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp1->RefersTo(aTableName) || (FSimpleExp2 && FSimpleExp2->RefersTo(aTableName));
}

bool TqmSqlCPSimple::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp1->RefersTo2(aTableName, aColumnName) ||
           (FSimpleExp2 && FSimpleExp2->RefersTo2(aTableName, aColumnName));
}

bool TqmSqlCPSimple::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp1->RefersToContextVars(Context) ||
           (FSimpleExp2 && FSimpleExp2->RefersToContextVars(Context));
}

bool TqmSqlCPSimple::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FSimpleExp1->IsCorrelatedSubquery(Context) ||
           (FSimpleExp2 && FSimpleExp2->IsCorrelatedSubquery(Context));
}

bool TqmSqlCPSimple::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                  TqmSqlQualRefList& QualRefList)
{
    // Both sides are asked before the answers are combined. Joining the calls with && would skip
    // the second side after a failure, and its references would be missing from QualRefList.
    const bool first = FSimpleExp1->AllColumnReferencesQualified(AliasName, QualRefList);
    const bool second = !FSimpleExp2 || FSimpleExp2->AllColumnReferencesQualified(AliasName, QualRefList);
    return first && second;
}

// Presents the comparison as column, operator, argument, with the column first, whichever side it
// was written on. The out parameters count only when the result is true.
bool TqmSqlCPSimple::IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                  TqmSqlFieldProxy*& FieldReferenced, TqmSqlRelOp& Op,
                                  TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                                  bool RaiseExceptions)
{
    if (FAllOrAnyClause || FRelOp == roNone || !FSimpleExp2) return false;
    IsNullTest = false;
    if (FSimpleExp1->IsFieldFrom(Context, Table, FieldReferenced, SameCase, true, RaiseExceptions))
    {
        ArgExpression = FSimpleExp2;
        Op = FRelOp;
        return true;
    }
    if (FSimpleExp2->IsFieldFrom(Context, Table, FieldReferenced, SameCase, true, RaiseExceptions))
    {
        ArgExpression = FSimpleExp1;
        // With the column on the right the operator has to be mirrored: 5 < T.A is reported as T.A
        // > 5. Prefix and list operators have no mirror image, so they are usable only with the
        // column on the left.
        Op = SqlMirroredRelOp(FRelOp);
        return Op != roNone;
    }
    return false;
}

bool TqmSqlCPSimple::IsRelationOnlyTo(const std::u16string& TableName)
{
    std::u16string table, column;
    // When the first side is a plain column it settles the answer: it has to belong to the table,
    // and the second side must not be a plain column too. The names are compared before the second
    // call overwrites the same variables.
    if (SqlPlainColumn(FSimpleExp1, table, column))
        return SqlSameText(table, TableName) && !SqlPlainColumn(FSimpleExp2, table, column);
    return SideColumnOf(FSimpleExp2, TableName);
}

bool TqmSqlCPSimple::IsSimpleRelationBetween(TqmSqlContext* Context, TqmSqlTableProxy* Table1,
                                             TqmSqlTableProxy* Table2, TqmSqlFieldProxy*& T1Col,
                                             TqmSqlFieldProxy*& T2Col, bool UpperLowerAccepted)
{
    if (FAllOrAnyClause || FRelOp != roEQ || !FSimpleExp2) return false;
    bool sameCase = true;
    auto fieldOf = [&](TqmSqlSimpleExpression* aSide, TqmSqlTableProxy* aTable, TqmSqlFieldProxy*& aField)
    { return aSide->IsFieldFrom(Context, aTable, aField, sameCase, UpperLowerAccepted, false); };
    // Either order of the sides is accepted, and T1Col receives the column of Table1 in both. A
    // failed first attempt may already have filled one of the outputs, so they mean nothing when
    // the result is false.
    return (fieldOf(FSimpleExp1, Table1, T1Col) && fieldOf(FSimpleExp2, Table2, T2Col)) ||
           (fieldOf(FSimpleExp1, Table2, T2Col) && fieldOf(FSimpleExp2, Table1, T1Col));
}

// Works from names alone, before any field is bound, and accepts only a literal or parameter
// opposite the column. The overload with a context asks bound fields instead and takes any
// deterministic expression.
bool TqmSqlCPSimple::IsConstantFilterOn(const std::u16string& aTableName)
{
    if (FAllOrAnyClause || !IsValueOperator(FRelOp) || !FSimpleExp2) return false;
    auto constant = [](TqmSqlSimpleExpression* aSide) { return aSide->IsLiteral() || aSide->IsParameter(); };
    return (SideColumnOf(FSimpleExp1, aTableName) && constant(FSimpleExp2)) ||
           (SideColumnOf(FSimpleExp2, aTableName) && constant(FSimpleExp1));
}

bool TqmSqlCPSimple::IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1)
{
    if (FAllOrAnyClause || FRelOp == roNone || !FSimpleExp2) return false;
    TqmSqlFieldProxy* field = nullptr;
    bool sameCase = true;
    return (FSimpleExp1->IsFieldFrom(Context, Table1, field, sameCase, false, false) &&
            FSimpleExp2->IsDeterministic(Context, false)) ||
           (FSimpleExp2->IsFieldFrom(Context, Table1, field, sameCase, false, false) &&
            FSimpleExp1->IsDeterministic(Context, false));
}

// Builds on the NULL rules of GetValue: with a NULL in the column the comparison is unknown, so
// the row does not pass the filter.
bool TqmSqlCPSimple::IsNonNullFilterOn(const std::u16string& aTableName)
{
    return !FAllOrAnyClause && IsValueOperator(FRelOp) && FSimpleExp2 &&
           (SideColumnOf(FSimpleExp1, aTableName) || SideColumnOf(FSimpleExp2, aTableName));
}

bool TqmSqlCPSimple::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                 TqmSqlFieldProxy*& FieldReferenced, bool& SameCase)
{
    return IsLoneValue() && !FAllOrAnyClause &&
           FSimpleExp1->IsFieldFrom(Context, Table, FieldReferenced, SameCase, true, true);
}

bool TqmSqlCPSimple::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    return IsLoneValue() && !FAllOrAnyClause && FSimpleExp1->IsLocalVariable(Context, LocalNameStr);
}

bool TqmSqlCPSimple::AlterTableRef(const std::u16string& aNewTableName, const std::u16string& aNewColumnName)
{
    if (FAllOrAnyClause || !IsValueOperator(FRelOp) || !FSimpleExp2) return false;
    std::u16string table, column;
    // One side is redirected per call: the first if it is a plain column, otherwise the second.
    if (SqlPlainColumn(FSimpleExp1, table, column))
        return FSimpleExp1->AlterTableRef(aNewTableName, aNewColumnName);
    if (SqlPlainColumn(FSimpleExp2, table, column))
        return FSimpleExp2->AlterTableRef(aNewTableName, aNewColumnName);
    return false;
}

bool TqmSqlCPSimple::IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                                     std::u16string& CorrelatedColumn)
{
    if (FAllOrAnyClause || FRelOp != roEQ) return false;
    std::u16string table1, column1, table2, column2;
    if (!SqlPlainColumn(FSimpleExp1, table1, column1) || !SqlPlainColumn(FSimpleExp2, table2, column2))
        return false;
    // The column of the master table is reported first, on whichever side it stands. For O.ID =
    // L.ORDERID with master O, ColumnName is ID and CorrelatedColumn is ORDERID. If both sides
    // belong to the master, the first is taken as its column.
    if (SqlSameText(table1, MasterTable))
    {
        ColumnName = column1;
        CorrelatedColumn = column2;
        return true;
    }
    if (SqlSameText(table2, MasterTable))
    {
        ColumnName = column2;
        CorrelatedColumn = column1;
        return true;
    }
    return false;
}

bool TqmSqlCPSimple::IsCorrelationTo(const std::u16string& DetailTable)
{
    if (FAllOrAnyClause || FRelOp != roEQ) return false;
    std::u16string table1, column1, table2, column2;
    if (!SqlPlainColumn(FSimpleExp1, table1, column1) || !SqlPlainColumn(FSimpleExp2, table2, column2))
        return false;
    // The inequality of two booleans is an exclusive or: exactly one side has to belong to the
    // detail table. T.A = T.B within one table is therefore no correlation.
    return SqlSameText(table1, DetailTable) != SqlSameText(table2, DetailTable);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCPSimple: rewrites

bool TqmSqlCPSimple::Simplify(TqmSqlContext* Context)
{
    // Stops at the first side that changes, so the second side and the rewrite below are not tried
    // in the same call. True tells the caller that the tree has changed.
    if (FSimpleExp1->Simplify(Context) || (FSimpleExp2 && FSimpleExp2->Simplify(Context)))
    {
        // The comparers read sides that may have changed.
        TypeChecked = false;
        return true;
    }
    // Only a lone value needs its factor, and the class records answer faster than a dynamic cast.
    auto* factor = IsLoneValue() && !FAllOrAnyClause ? SqlNodeAs<TqmSqlCondFactor>(Parent()) : nullptr;
    // Turns NOT x on a lone value into x = FALSE. The truth table is the same, with NULL still
    // unknown, but the node now has an operator and a second side, without which the relation
    // queries above refuse it.
    if (factor && factor->FUnaryNot)
    {
        // The hold owns the new expression while it is being put together, so an error on the way
        // does not leak it. Ownership passes to FSimpleExp2 at release.
        TqmSqlNodeHold<TqmSqlSimpleExpression> falseValue(qmNew<TqmSqlSimpleExpression>(this));
        TqmSqlTerm* term = falseValue->AddTerm(qmNew<TqmSqlTerm>(falseValue.get()));
        auto* literalFactor = static_cast<TqmSqlFacLit*>(term->AddFactor(qmNew<TqmSqlFacLit>(term)));
        auto* literal = qmNew<TqmSqlBooleanLiteral>(literalFactor);
        literal->FValue = Variant(false);
        literalFactor->FLiteral = literal;
        FRelOp = roEQ;
        FSimpleExp2 = falseValue.release();
        // The negation is now part of the comparison. Leaving the flag set would apply it twice
        // and give back the plain value.
        factor->FUnaryNot = false;
        TypeChecked = false;
        // The remembered static value of both nodes belongs to their old shape, so each has to
        // forget it.
        ForgetStaticValue();
        factor->ForgetStaticValue();
        return true;
    }
    return FAllOrAnyClause && FAllOrAnyClause->Simplify(Context);
}

void TqmSqlCPSimple::Unbind()
{
    FSimpleExp1->Unbind();
    if (FSimpleExp2) FSimpleExp2->Unbind();
    if (FAllOrAnyClause) FAllOrAnyClause->Unbind();
    // The comparers were built on field proxies of the current binding and must not outlive it.
    // With TypeChecked reset, the next evaluation builds them anew.
    DropNativeComparer();
    TypeChecked = false;
}

// ---------------------------------------------------------------------------------------------------
// BETWEEN

Variant TqmSqlCPBetween::GetValue(TqmSqlContext* Context)
{
    Variant result;
    if (IsValueCached(Context, result)) return result;
    if (!TypeChecked) CheckTypes(Context);
    // A NULL operand makes BETWEEN and NOT BETWEEN alike unknown, so the bounds are not evaluated
    // for it.
    const Variant x = FSimpleExp->GetValue(Context);
    if (x.IsNull())
        result = Variant::Null();
    else
    {
        TqmSqlSimpleExpression* sides[3] = {FSimpleExp, FSimpleLow, FSimpleHigh};
        for (int i = 0; i < 3; ++i)
            RefreshLocale(sides[i], Context, fLocales[i], fLocaleMonitors[i]);
        // x >= low AND x <= high under three-valued logic: a NULL bound leaves the other deciding
        // when it fails.
        const Variant low = FSimpleLow->GetValue(Context);
        const Variant high = FSimpleHigh->GetValue(Context);
        // A NULL bound never counts as failing here; it is looked at only after both tests. 5
        // BETWEEN 10 AND NULL is false because the lower bound already fails, whereas 5 BETWEEN 1
        // AND NULL is NULL.
        const bool lowFails = !low.IsNull() && !VariantRelationHolds(roGE, x, low, fLocales[0], fLocales[1],
                                                                     fLowPads[0], fLowPads[1], true);
        const bool highFails =
            !high.IsNull() &&
            !VariantRelationHolds(roLE, x, high, fLocales[0], fLocales[2], fHighPads[0], fHighPads[1], true);
        // One failed bound decides the matter, and FNegated is then the result itself: false for
        // BETWEEN, true for NOT BETWEEN.
        if (lowFails || highFails)
            result = Variant(FNegated);
        else if (low.IsNull() || high.IsNull())
            result = Variant::Null();
        else
            result = Variant(!FNegated);
    }
    SetCachedValue(Context, result);
    return result;
}

void TqmSqlCPBetween::CheckTypes(TqmSqlContext* Context)
{
    const TqmFieldType type = FSimpleExp->GetType(Context);
    FSimpleLow->MatchType(Context, type);
    FSimpleHigh->MatchType(Context, type);
    TqmSqlSimpleExpression* sides[3] = {FSimpleExp, FSimpleLow, FSimpleHigh};
    for (int i = 0; i < 3; ++i)
        TakeLocale(sides[i], Context, fLocales[i], fLocaleMonitors[i]);
    // Padding is worked out separately for each bound, since the operand may meet a literal at one
    // end and a column at the other, and a literal takes over the padding of its opposite side.
    MatchPads(FSimpleExp, FSimpleLow, Context, fLowPads[0], fLowPads[1]);
    MatchPads(FSimpleExp, FSimpleHigh, Context, fHighPads[0], fHighPads[1]);
    TypeChecked = true;
    DropComparers();
    TqmSqlFieldProxy* field = nullptr;
    // The quick comparers need a field as operand and a static value at both ends. Either pointer
    // may still turn out null, which is why QuickBoolean tests both.
    if (FSimpleExp->IsField(Context, field) && FSimpleLow->HasStaticValue(Context) == hsvYes &&
        FSimpleHigh->HasStaticValue(Context) == hsvYes)
    {
        fLowComparer = TqmSqlNumericComparer::ForValue(field, roGE).release();
        fHighComparer = TqmSqlNumericComparer::ForValue(field, roLE).release();
    }
}

void TqmSqlCPBetween::DropComparers()
{
    // Clears each pointer before deleting its object, as CheckTypes, QuickBoolean and Unbind may
    // all call this in turn.
    delete std::exchange(fLowComparer, nullptr);
    delete std::exchange(fHighComparer, nullptr);
}

bool TqmSqlCPBetween::QuickBoolean(TqmSqlContext* Context, TqmSqlTriStateBool& aResult)
{
    if (!TypeChecked || !fLowComparer || !fHighComparer || (Context && Context->fIteratorData)) return false;
    // Only the lower comparer is asked, because both receive their values together. If either
    // refuses its value both are dropped, so a half-prepared pair is never used.
    if (fLowComparer->NeedsValue() && (!fLowComparer->SetValue(FSimpleLow->GetValue(Context)) ||
                                       !fHighComparer->SetValue(FSimpleHigh->GetValue(Context))))
    {
        // Ends of another kind (or NULL): the general comparison answers.
        DropComparers();
        return false;
    }
    // The upper end is compared only when the lower one holds. For 7 NOT BETWEEN 1 AND 5 the lower
    // test is true and the upper false, so the range test is false, differs from FNegated, and the
    // result is true.
    const TqmSqlTriStateBool low = fLowComparer->Compare();
    // Both ends have values by now, so unknown here comes from a NULL in the field, and negation
    // does not change it.
    if (low == tsbUnknown)
        aResult = tsbUnknown;
    else
        aResult = ((low == tsbTrue && fHighComparer->Compare() == tsbTrue) != FNegated) ? tsbTrue : tsbFalse;
    return true;
}

void TqmSqlCPBetween::Validate(TqmSqlContext* aContext)
{
    FSimpleExp->Validate(aContext);
    FSimpleLow->Validate(aContext);
    FSimpleHigh->Validate(aContext);
    // Comes after the three operands have been validated, because it asks for their types, locales
    // and fields.
    CheckTypes(aContext);
}

bool TqmSqlCPBetween::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSimpleExp->DependsOn(Context, Table) || FSimpleLow->DependsOn(Context, Table) ||
           FSimpleHigh->DependsOn(Context, Table);
}

bool TqmSqlCPBetween::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp->RefersTo(aTableName) || FSimpleLow->RefersTo(aTableName) ||
           FSimpleHigh->RefersTo(aTableName);
}

bool TqmSqlCPBetween::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp->RefersTo2(aTableName, aColumnName) || FSimpleLow->RefersTo2(aTableName, aColumnName) ||
           FSimpleHigh->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPBetween::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp->RefersToContextVars(Context) || FSimpleLow->RefersToContextVars(Context) ||
           FSimpleHigh->RefersToContextVars(Context);
}

bool TqmSqlCPBetween::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FSimpleExp->IsCorrelatedSubquery(Context) || FSimpleLow->IsCorrelatedSubquery(Context) ||
           FSimpleHigh->IsCorrelatedSubquery(Context);
}

bool TqmSqlCPBetween::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                   TqmSqlQualRefList& QualRefList)
{
    bool all = true;
    // The call stands to the left of && on purpose: each operand is asked, and can add to
    // QualRefList, even after an earlier one has failed.
    for (TqmSqlSimpleExpression* operand : {FSimpleExp, FSimpleLow, FSimpleHigh})
        all = operand->AllColumnReferencesQualified(AliasName, QualRefList) && all;
    return all;
}

bool TqmSqlCPBetween::Simplify(TqmSqlContext* Context)
{
    // The first operand that changes ends the round, so the ones after it are left for a later
    // call.
    if (!FSimpleExp->Simplify(Context) && !FSimpleLow->Simplify(Context) && !FSimpleHigh->Simplify(Context))
        return false;
    // The comparers read sides that may have changed.
    TypeChecked = false;
    return true;
}

void TqmSqlCPBetween::Unbind()
{
    // The comparers go along with the binding they were built for, and resetting TypeChecked makes
    // the next GetValue run CheckTypes first.
    DropComparers();
    FSimpleExp->Unbind();
    FSimpleLow->Unbind();
    FSimpleHigh->Unbind();
    TypeChecked = false;
}

} // namespace qm
