// The value side of the condition tree: three-valued evaluation of the OR, AND and NOT levels, and the
// pass-through by which a condition of one lone value (a parenthesised value expression, a select
// item) serves as a plain value expression with its type, size, title and value. The comparisons and
// the other predicates give their own values; the tree's rewrites live with them.

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"

#include <algorithm>

namespace qm
{

namespace
{

// Every predicate of the condition, in order.
template <class F> bool AnyPredicate(TqmSqlCondExp& aCondition, F&& aTest)
{
    for (TqmSqlCondTerm* term : aCondition.CondTermList)
        for (TqmSqlCondFactor* factor : term->fCondFactorList)
            if (factor->FCondPrimary && aTest(*factor->FCondPrimary)) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlCP: what each predicate gives itself

Variant TqmSqlCP::GetValue(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".GetValue");
}

std::u16string TqmSqlCP::GetTitle(bool)
{
    RaiseNotImplemented(ClassName() + u".GetTitle");
}

void TqmSqlCP::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    if (ExpectedType != qmtBoolean) RaiseTypeMismatch(u"");
}

bool TqmSqlCP::DependsOn(TqmSqlContext*, TqmSqlTableProxy*)
{
    RaiseNotImplemented(ClassName() + u".DependsOn");
}

bool TqmSqlCP::RefersTo(const std::u16string&)
{
    RaiseNotImplemented(ClassName() + u".RefersTo");
}

bool TqmSqlCP::RefersTo2(const std::u16string&, const std::u16string&)
{
    RaiseNotImplemented(ClassName() + u".RefersTo2");
}

bool TqmSqlCP::RefersToContextVars(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".RefersToContextVars");
}

bool TqmSqlCP::IsCorrelatedSubquery(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".IsCorrelatedSubquery");
}

bool TqmSqlCP::AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&)
{
    RaiseNotImplemented(ClassName() + u".AllColumnReferencesQualified");
}

bool TqmSqlCP::Simplify(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".Simplify");
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCPSimple

Variant TqmSqlCPSimple::GetValue(TqmSqlContext* Context)
{
    if (FRelOp == roNone && !FAllOrAnyClause) return FSimpleExp1->GetValue(Context);
    RaiseNotImplemented(u"TqmSqlCPSimple.GetValue");
}

TqmFieldType TqmSqlCPSimple::GetType(TqmSqlContext* Context)
{
    if (FSimpleExp2)
    {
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
    return IsLoneValue() && !FAllOrAnyClause ? FSimpleExp1->GetLocaleDesc(Context) : nullptr;
}

void TqmSqlCPSimple::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (IsLoneValue())
    {
        FSimpleExp1->MatchType(Context, ExpectedType);
        return;
    }
    if (FSimpleExp2) FSimpleExp2->MatchType(Context, FSimpleExp1->GetType(Context));
    TqmSqlCP::MatchType(Context, ExpectedType);
}

bool TqmSqlCPSimple::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    if (FSimpleExp1->DependsOn(Context, Table)) return true;
    if (FAllOrAnyClause) RaiseNotImplemented(u"TqmSqlAllOrAnyClause.DependsOn");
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
    const bool first = FSimpleExp1->AllColumnReferencesQualified(AliasName, QualRefList);
    const bool second = !FSimpleExp2 || FSimpleExp2->AllColumnReferencesQualified(AliasName, QualRefList);
    return first && second;
}

bool TqmSqlCPSimple::Simplify(TqmSqlContext* Context)
{
    return FSimpleExp1->Simplify(Context) || (FSimpleExp2 && FSimpleExp2->Simplify(Context));
}

void TqmSqlCPSimple::Unbind()
{
    FSimpleExp1->Unbind();
    if (FSimpleExp2) FSimpleExp2->Unbind();
    TypeChecked = false;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondFactor

TqmSqlTriStateBool TqmSqlCondFactor::AsBoolean(TqmSqlContext* Context)
{
    if (cfKnownValue != kvUnknown) return cfKnownValue == kvTrue ? tsbTrue : tsbFalse;
    TqmSqlTriStateBool result;
    if (IsValueCached(Context, result)) return result;
    const Variant value = FCondPrimary->GetValue(Context);
    result = value.IsNull() ? tsbUnknown : BoolToTriStateBool(value.AsBoolean() != FUnaryNot);
    SetCachedValue(Context, result);
    return result;
}

bool TqmSqlCondFactor::IsBoolean(TqmSqlContext* Context)
{
    return FCondPrimary->IsBoolean(Context);
}

Variant TqmSqlCondFactor::GetValue(TqmSqlContext* Context)
{
    if (FUnaryNot || IsBoolean(Context)) return TriStateBoolToVariant(AsBoolean(Context));
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = FCondPrimary->GetValue(Context);
    SetCachedValue(Context, value);
    return value;
}

TqmFieldType TqmSqlCondFactor::GetType(TqmSqlContext* Context)
{
    return FUnaryNot ? qmtBoolean : FCondPrimary->GetType(Context);
}

int32_t TqmSqlCondFactor::GetSize(TqmSqlContext* Context)
{
    return FUnaryNot ? 1 : FCondPrimary->GetSize(Context);
}

int32_t TqmSqlCondFactor::GetDecimals(TqmSqlContext* Context)
{
    return FCondPrimary->GetDecimals(Context);
}

std::u16string TqmSqlCondFactor::GetTitle(bool Qualified)
{
    return FCondPrimary->GetTitle(Qualified);
}

TqmLocaleDescriptor* TqmSqlCondFactor::GetLocaleDesc(TqmSqlContext* Context)
{
    return FCondPrimary->GetLocaleDesc(Context);
}

void TqmSqlCondFactor::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (!FUnaryNot)
        FCondPrimary->MatchType(Context, ExpectedType);
    else if (ExpectedType != qmtBoolean)
        RaiseTypeMismatch(u"");
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondTerm

TqmSqlTriStateBool TqmSqlCondTerm::AsBoolean(TqmSqlContext* Context)
{
    if (ctKnownValue != kvUnknown) return ctKnownValue == kvTrue ? tsbTrue : tsbFalse;
    TqmSqlTriStateBool result;
    if (IsValueCached(Context, result)) return result;
    result = tsbTrue;
    for (TqmSqlCondFactor* factor : fCondFactorList)
    {
        const TqmSqlTriStateBool value = factor->AsBoolean(Context);
        if (value == tsbFalse)
        {
            result = tsbFalse;
            break;
        }
        if (value == tsbUnknown) result = tsbUnknown;
    }
    SetCachedValue(Context, result);
    return result;
}

bool TqmSqlCondTerm::IsBoolean(TqmSqlContext* Context)
{
    return fCondFactorList.Count() != 1 || fCondFactorList[0]->IsBoolean(Context);
}

Variant TqmSqlCondTerm::GetValue(TqmSqlContext* Context)
{
    if (IsBoolean(Context)) return TriStateBoolToVariant(AsBoolean(Context));
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = fCondFactorList[0]->GetValue(Context);
    SetCachedValue(Context, value);
    return value;
}

TqmFieldType TqmSqlCondTerm::GetType(TqmSqlContext* Context)
{
    if (fCondFactorList.Count() == 1) return fCondFactorList[0]->GetType(Context);
    for (TqmSqlCondFactor* factor : fCondFactorList)
        factor->GetType(Context);
    return qmtBoolean;
}

int32_t TqmSqlCondTerm::GetSize(TqmSqlContext* Context)
{
    return fCondFactorList.Count() == 1 ? fCondFactorList[0]->GetSize(Context) : 1;
}

int32_t TqmSqlCondTerm::GetDecimals(TqmSqlContext* Context)
{
    return fCondFactorList.Count() == 1 ? fCondFactorList[0]->GetDecimals(Context) : 0;
}

std::u16string TqmSqlCondTerm::GetTitle(bool Qualified)
{
    return fCondFactorList.Count() == 1 ? fCondFactorList[0]->GetTitle(Qualified) : u"COND";
}

TqmLocaleDescriptor* TqmSqlCondTerm::GetLocaleDesc(TqmSqlContext* Context)
{
    return fCondFactorList.Empty() ? nullptr : fCondFactorList[0]->GetLocaleDesc(Context);
}

void TqmSqlCondTerm::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (fCondFactorList.Count() == 1)
    {
        fCondFactorList[0]->MatchType(Context, ExpectedType);
        return;
    }
    if (ExpectedType != qmtBoolean) RaiseTypeMismatch(u"");
    for (int32_t i = 1; i < fCondFactorList.Count(); ++i)
        fCondFactorList[i]->MatchType(Context, fCondFactorList[0]->GetType(Context));
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondExp

TqmSqlTriStateBool TqmSqlCondExp::AsBoolean(TqmSqlContext* Context)
{
    TqmSqlTriStateBool result;
    if (IsValueCached(Context, result)) return result;
    result = tsbFalse;
    for (TqmSqlCondTerm* term : CondTermList)
    {
        const TqmSqlTriStateBool value = term->AsBoolean(Context);
        if (value == tsbTrue)
        {
            result = tsbTrue;
            break;
        }
        if (value == tsbUnknown) result = tsbUnknown;
    }
    SetCachedValue(Context, result);
    return result;
}

bool TqmSqlCondExp::IsBoolean(TqmSqlContext* Context)
{
    return CondTermList.Count() != 1 || CondTermList[0]->IsBoolean(Context);
}

Variant TqmSqlCondExp::GetValue(TqmSqlContext* Context)
{
    if (CondTermList.Count() != 1) return TriStateBoolToVariant(AsBoolean(Context));
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = CondTermList[0]->GetValue(Context);
    SetCachedValue(Context, value);
    return value;
}

TqmFieldType TqmSqlCondExp::GetType(TqmSqlContext* Context)
{
    if (CondTermList.Count() == 1) return CondTermList[0]->GetType(Context);
    for (TqmSqlCondTerm* term : CondTermList)
        if (term->GetType(Context) != qmtBoolean) RaiseTypeMismatch(u"");
    return qmtBoolean;
}

int32_t TqmSqlCondExp::GetSize(TqmSqlContext* Context)
{
    return CondTermList.Count() == 1 ? CondTermList[0]->GetSize(Context) : 1;
}

int32_t TqmSqlCondExp::GetDecimals(TqmSqlContext* Context)
{
    return CondTermList.Count() == 1 ? CondTermList[0]->GetDecimals(Context) : 0;
}

std::u16string TqmSqlCondExp::GetTitle(bool Qualified)
{
    return CondTermList.Count() == 1 ? CondTermList[0]->GetTitle(Qualified) : u"COND";
}

TqmLocaleDescriptor* TqmSqlCondExp::GetLocaleDesc(TqmSqlContext* Context)
{
    return CondTermList.Empty() ? nullptr : CondTermList[0]->GetLocaleDesc(Context);
}

void TqmSqlCondExp::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (CondTermList.Count() == 1)
        CondTermList[0]->MatchType(Context, ExpectedType);
    else if (ExpectedType != GetType(Context))
        RaiseTypeMismatch(u"");
}

bool TqmSqlCondExp::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.DependsOn(Context, Table); });
}

bool TqmSqlCondExp::RefersTo(const std::u16string& aTableName)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RefersTo(aTableName); });
}

bool TqmSqlCondExp::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlCondExp::RefersToContextVars(TqmSqlContext* Context)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RefersToContextVars(Context); });
}

bool TqmSqlCondExp::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    if (CondTermList.Count() != 1 || CondTermList[0]->CondFactorCount() != 1) return false;
    return CondTermList[0]->GetCondFactor(0)->FCondPrimary->IsCorrelatedSubquery(Context);
}

bool TqmSqlCondExp::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                 TqmSqlQualRefList& QualRefList)
{
    bool all = true;
    AnyPredicate(*this,
                 [&](TqmSqlCP& p)
                 {
                     all = p.AllColumnReferencesQualified(AliasName, QualRefList) && all;
                     return false;
                 });
    return all;
}

bool TqmSqlCondExp::Simplify(TqmSqlContext* Context)
{
    if (CondTermList.Count() != 1 || CondTermList[0]->CondFactorCount() != 1) return false;
    TqmSqlCondFactor* factor = CondTermList[0]->GetCondFactor(0);
    return !factor->FUnaryNot && factor->FCondPrimary->IsLoneValue() &&
           factor->FCondPrimary->Simplify(Context);
}

void TqmSqlCondExp::Unbind()
{
    AnyPredicate(*this,
                 [](TqmSqlCP& p)
                 {
                     p.Unbind();
                     return false;
                 });
}

} // namespace qm
