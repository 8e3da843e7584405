// The rewrites of the condition tree before execution: duplicate terms and factors go, parenthesised
// conditions are unwrapped, flattened or distributed over OR, absorbed terms go, a positive BETWEEN
// becomes two comparisons, NOT before a comparison becomes the negated operator, and equalities between
// qualified columns carry every other comparison over to the equal column (transitive inference), so
// that more index ranges can be used.
//
// A condition makes one rewrite of its own per call; a term and a factor rewrite to their fixed point
// in one call, each pass over the factors linear in their number (duplicates are found through a
// fingerprint of each factor, inference through maps of the columns). The result is the one rewriting
// one thing per call would reach: duplicates keep their first occurrence, and every factor's rewrites
// are its own.

#include "sql/qmsqlCondExpConditions.h"

#include "platform/Nls.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm
{

namespace
{

// A condition has more terms than the rewrites look at.
constexpr int32_t cMaxSimplifiedTerms = 30;

uint64_t Mix(uint64_t aHash, uint64_t aValue)
{
    aHash ^= aValue + 0x9E3779B97F4A7C15ull + (aHash << 6) + (aHash >> 2);
    return aHash;
}

uint64_t NameHash(const std::u16string& aName)
{
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t byte : SortKey(LOCALE_USER_DEFAULT, NORM_IGNORECASE, aName))
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// A hash that nodes equal under Equals share: it mixes only what Equals itself compares the same way
// (names by their case-insensitive sort keys, integer values, the written text of plain strings,
// operators and NOT flags), in the order a traversal meets them.
uint64_t Fingerprint(TqmSqlNode* aNode)
{
    uint64_t hash = 0;
    aNode->Traverse(
        [&hash](TqmSqlNode* aChild, void*)
        {
            // The class records answer faster than dynamic casts, which dominated a prepare's simplify.
            const TqmClass type = aChild->NodeClass();
            if (type->InheritsFrom(TqmSqlFieldRef::StaticClass()))
            {
                auto* reference = static_cast<TqmSqlFieldRef*>(aChild);
                hash = Mix(
                    Mix(Mix(hash, NameHash(reference->FieldNameStr())), NameHash(reference->TableNameStr())),
                    uint64_t(reference->ArgCount()));
            }
            else if (type == TqmSQLStringLiteral::StaticClass()) // its subclasses compare ignoring case
                hash = Mix(hash, std::hash<std::u16string>()(
                                     static_cast<TqmSQLStringLiteral*>(aChild)->WrittenText()));
            else if (type->InheritsFrom(TqmSqlIntegerLiteral::StaticClass()))
                hash = Mix(hash, uint64_t(static_cast<TqmSqlIntegerLiteral*>(aChild)->FValue));
            else if (type->InheritsFrom(TqmSqlCPSimple::StaticClass()))
                hash = Mix(hash, static_cast<TqmSqlCPSimple*>(aChild)->FRelOp + 1);
            else if (type->InheritsFrom(TqmSqlCondFactor::StaticClass()))
                hash = Mix(hash, static_cast<TqmSqlCondFactor*>(aChild)->FUnaryNot ? 2 : 1);
        },
        nullptr, false);
    return hash;
}

// Lists up to this long are compared pair by pair: the sort keys of a fingerprint's names cost more
// than the few comparisons, which mostly differ before any name is compared.
constexpr int32_t cPairwiseDuplicates = 8;

// Frees every child equal to an earlier one (the first occurrence stays); True when any went.
template <class T> bool RemoveDuplicates(TqmSqlChildList<T>& aList)
{
    // A lone child has no duplicate: most conditions need no fingerprint at all.
    if (aList.Count() < 2) return false;
    if (aList.Count() <= cPairwiseDuplicates)
    {
        // Each child against the earlier ones that stay, with nothing allocated.
        bool removed = false;
        for (int32_t i = 1; i < aList.Count();)
        {
            bool duplicate = false;
            for (int32_t j = 0; j < i && !duplicate; ++j)
                duplicate = aList[j]->Equals(aList[i]);
            if (duplicate)
            {
                aList.Delete(i);
                removed = true;
            }
            else
                ++i;
        }
        return removed;
    }
    std::unordered_map<uint64_t, std::vector<T*>> kept;
    std::vector<int32_t> duplicates;
    for (int32_t i = 0; i < aList.Count(); ++i)
    {
        std::vector<T*>& bucket = kept[Fingerprint(aList[i])];
        bool duplicate = false;
        for (T* earlier : bucket)
            if (earlier->Equals(aList[i]))
            {
                duplicate = true;
                break;
            }
        if (duplicate)
            duplicates.push_back(i);
        else
            bucket.push_back(aList[i]);
    }
    for (auto it = duplicates.rbegin(); it != duplicates.rend(); ++it)
        aList.Delete(*it);
    return !duplicates.empty();
}

// The condition of a predicate that is a lone value of exactly one parenthesised condition; nil
// otherwise.
TqmSqlCondExp* ParenthesisedCondition(TqmSqlCP* aPredicate)
{
    auto* lone = SqlNodeAs<TqmSqlCPSimple>(aPredicate);
    if (!lone || lone->FRelOp != roNone || lone->FAllOrAnyClause || lone->FSimpleExp2 || !lone->FSimpleExp1)
        return nullptr;
    auto* parenthesised = SqlNodeAs<TqmSqlFacCond>(lone->FSimpleExp1->SingleFactor());
    return parenthesised && !parenthesised->FUnaryMinus ? parenthesised->FCondExp : nullptr;
}

// A value expression of one term holding one factor.
template <class TFactor>
TqmSqlSimpleExpression* NewSingleFactorExpression(TqmSqlNode* aParent, TFactor*& aFactor)
{
    TqmSqlNodeHold<TqmSqlSimpleExpression> expression(qmNew<TqmSqlSimpleExpression>(aParent));
    TqmSqlTerm* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression.get()));
    aFactor = static_cast<TFactor*>(term->AddFactor(qmNew<TFactor>(term)));
    return expression.release();
}

TqmSqlSimpleExpression* NewColumnExpression(TqmSqlNode* aParent, const std::u16string& aTable,
                                            const std::u16string& aColumn)
{
    TqmSqlFacColumn* factor = nullptr;
    TqmSqlNodeHold<TqmSqlSimpleExpression> expression(NewSingleFactorExpression(aParent, factor));
    factor->FFieldRef = qmNew<TqmSqlFieldRef>(factor);
    factor->FFieldRef->SetTableNameStr(aTable);
    factor->FFieldRef->SetFieldNameStr(aColumn);
    return expression.release();
}

// A factor holding aLeft aOp aRight, under aTerm.
TqmSqlCondFactor* NewComparisonFactor(TqmSqlCondTerm* aTerm, TqmSqlSimpleExpression* aLeft, TqmSqlRelOp aOp,
                                      TqmSqlSimpleExpression* aRight)
{
    TqmSqlNodeHold<TqmSqlCondFactor> factor(qmNew<TqmSqlCondFactor>(aTerm));
    auto* comparison = qmNew<TqmSqlCPSimple>(factor.get());
    factor->FCondPrimary = comparison;
    comparison->FRelOp = aOp;
    comparison->FSimpleExp1 = aLeft;
    aLeft->SetParent(comparison);
    comparison->FSimpleExp2 = aRight;
    aRight->SetParent(comparison);
    return factor.release();
}

// ---------------------------------------------------------------------------------------------------
// Transitive inference

struct TRelLink
{
    TqmSqlRelOp Op;
    int32_t Target;               // the entry of the other column, -1 for an expression
    TqmSqlSimpleExpression* Expr; // the other side when Target is -1; borrowed
    bool Added;                   // derived by transitivity
};

struct TRelEntry
{
    std::u16string Table;
    std::u16string Column;
    std::vector<TRelLink> Links;
    // The links by operator, target and expression fingerprint, for the look-up of an identical one.
    std::unordered_map<uint64_t, std::vector<size_t>> Index;
};

uint64_t LinkKey(const TRelLink& aLink)
{
    return Mix(Mix(aLink.Op, uint64_t(int64_t(aLink.Target))), aLink.Expr ? Fingerprint(aLink.Expr) : 0);
}

class TRelations
{
  public:
    // The entry of a column, added when new.
    int32_t Entry(const std::u16string& aTable, const std::u16string& aColumn)
    {
        const uint64_t key = Mix(NameHash(aTable), NameHash(aColumn));
        std::vector<int32_t>& bucket = fByName[key];
        for (int32_t index : bucket)
            if (SqlSameText(Entries[size_t(index)].Table, aTable) &&
                SqlSameText(Entries[size_t(index)].Column, aColumn))
                return index;
        Entries.push_back({aTable, aColumn, {}, {}});
        bucket.push_back(int32_t(Entries.size() - 1));
        return bucket.back();
    }
    bool HasLink(int32_t aEntry, const TRelLink& aLink)
    {
        TRelEntry& entry = Entries[size_t(aEntry)];
        auto found = entry.Index.find(LinkKey(aLink));
        if (found == entry.Index.end()) return false;
        for (size_t index : found->second)
        {
            const TRelLink& link = entry.Links[index];
            if (link.Op == aLink.Op && link.Target == aLink.Target &&
                TqmSqlNode::NodesIdentical(link.Expr, aLink.Expr))
                return true;
        }
        return false;
    }
    void AddLink(int32_t aEntry, const TRelLink& aLink)
    {
        TRelEntry& entry = Entries[size_t(aEntry)];
        entry.Index[LinkKey(aLink)].push_back(entry.Links.size());
        entry.Links.push_back(aLink);
    }

    std::vector<TRelEntry> Entries;

  private:
    std::unordered_map<uint64_t, std::vector<int32_t>> fByName;
};

// The SELECT whose WHERE the term belongs to reads aTable as an automatic-filter table.
bool IsAutoFilterTable(TqmSqlCondTerm* aTerm, const std::u16string& aTable)
{
    auto* condition = dynamic_cast<TqmSqlCondExp*>(aTerm->Parent());
    auto* select = condition ? dynamic_cast<TqmSqlSELECT*>(condition->Parent()) : nullptr;
    if (!select || select->FCondExpWhere != condition || !select->FTableRefList) return false;
    for (int32_t i = 0; i < select->FTableRefList->Count(); ++i)
    {
        TqmSqlTableRef* source = select->FTableRefList->GetTableRef(i);
        if (source->FIsAutoFilter && SqlSameText(source->FAlias.Get(), aTable)) return true;
    }
    return false;
}

// A side that is a plain column with a table qualifier, the only columns the inference relates. The
// qualifier is looked at first: an unqualified name would cost a routine look-up only to be dropped.
bool QualifiedPlainColumn(TqmSqlSimpleExpression* aSide, std::u16string& aTable, std::u16string& aColumn)
{
    TqmSqlFac* single = aSide ? aSide->SingleFactor() : nullptr;
    if (!single || !single->NodeClass()->InheritsFrom(TqmSqlFacColumn::StaticClass())) return false;
    TqmSqlFieldRef* reference = static_cast<TqmSqlFacColumn*>(single)->FFieldRef;
    if (!reference || reference->TableNameStr().empty()) return false;
    return SqlPlainColumn(aSide, aTable, aColumn) && !aTable.empty();
}

// The comparison of a factor the inference reads: its operator and which sides are qualified columns.
struct TRelFactor
{
    TqmSqlCPSimple* Comparison;
    bool Left, Right;
    std::u16string Table1, Column1, Table2, Column2;
};

} // namespace

bool TqmSqlCondTerm::InferTransitiveRelations(
    TqmSqlContext*, const std::function<std::u16string(const std::u16string& aColumn)>& aResolve)
{
    // A lone factor relates two columns at most, and carries nothing over to either.
    if (fCondFactorList.Count() < 2) return false;
    // Unqualified names count only where the caller can name their table; without a resolver they are
    // dropped before their routine look-up.
    auto qualified = [&](TqmSqlSimpleExpression* aSide, std::u16string& aTable, std::u16string& aColumn)
    {
        if (QualifiedPlainColumn(aSide, aTable, aColumn)) return true;
        if (!aResolve || !SqlPlainColumn(aSide, aTable, aColumn) || !aTable.empty()) return false;
        aTable = aResolve(aColumn);
        return !aTable.empty();
    };
    std::vector<TRelFactor> read;
    bool columnEquality = false;
    for (TqmSqlCondFactor* factor : fCondFactorList)
    {
        auto* comparison = SqlNodeAs<TqmSqlCPSimple>(factor->FCondPrimary);
        if (factor->FUnaryNot || !comparison || comparison->FAllOrAnyClause || !comparison->FSimpleExp2)
            continue;
        const TqmSqlRelOp op = comparison->FRelOp;
        if (op != roEQ && op != roLE && op != roL && op != roG && op != roGE) continue;
        TRelFactor side{comparison, false, false, {}, {}, {}, {}};
        side.Left = qualified(comparison->FSimpleExp1, side.Table1, side.Column1);
        side.Right = qualified(comparison->FSimpleExp2, side.Table2, side.Column2);
        if (!side.Left && !side.Right) continue;
        columnEquality = columnEquality || (op == roEQ && side.Left && side.Right);
        read.push_back(std::move(side));
    }
    // Only an equality between two columns carries a comparison over: without one nothing is inferred.
    if (!columnEquality) return false;

    TRelations relations;
    for (TRelFactor& side : read)
    {
        TqmSqlCPSimple* comparison = side.Comparison;
        const TqmSqlRelOp op = comparison->FRelOp;
        if (side.Left)
        {
            const int32_t l = relations.Entry(side.Table1, side.Column1);
            if (side.Right)
            {
                const int32_t r = relations.Entry(side.Table2, side.Column2);
                relations.AddLink(l, {op, r, nullptr, false});
                relations.AddLink(r, {SqlMirroredRelOp(op), l, nullptr, false});
            }
            else
                relations.AddLink(l, {op, -1, comparison->FSimpleExp2, false});
        }
        else
            relations.AddLink(relations.Entry(side.Table2, side.Column2),
                              {SqlMirroredRelOp(op), -1, comparison->FSimpleExp1, false});
    }

    // One step of the closure: A = B and B op X give A op X.
    bool added = false;
    std::vector<TRelEntry>& entries = relations.Entries;
    for (int32_t e = 0; e < int32_t(entries.size()); ++e)
        for (size_t k = entries[size_t(e)].Links.size(); k-- > 0;)
        {
            const TRelLink link = entries[size_t(e)].Links[k];
            if (link.Op != roEQ || link.Target < 0) continue;
            for (size_t s = 0; s < entries[size_t(link.Target)].Links.size(); ++s)
            {
                TRelLink copy = entries[size_t(link.Target)].Links[s];
                if (copy.Target == e || relations.HasLink(e, copy)) continue;
                copy.Added = true;
                relations.AddLink(e, copy);
                added = true;
            }
        }
    if (!added) return false;

    std::unordered_map<uint64_t, std::vector<TqmSqlCondFactor*>> present;
    for (TqmSqlCondFactor* factor : fCondFactorList)
        present[Fingerprint(factor)].push_back(factor);
    bool appended = false;
    for (TRelEntry& entry : entries)
        for (const TRelLink& link : entry.Links)
        {
            if (!link.Added || IsAutoFilterTable(this, entry.Table) ||
                (link.Target >= 0 && IsAutoFilterTable(this, entries[size_t(link.Target)].Table)))
                continue;
            TqmSqlNodeHold<TqmSqlSimpleExpression> left(NewColumnExpression(this, entry.Table, entry.Column));
            TqmSqlNodeHold<TqmSqlSimpleExpression> right(
                link.Target < 0 ? CloneChild(link.Expr, this)
                                : NewColumnExpression(this, entries[size_t(link.Target)].Table,
                                                      entries[size_t(link.Target)].Column));
            TqmSqlNodeHold<TqmSqlCondFactor> factor(
                NewComparisonFactor(this, left.release(), link.Op, right.release()));
            std::vector<TqmSqlCondFactor*>& bucket = present[Fingerprint(factor.get())];
            bool known = false;
            for (TqmSqlCondFactor* existing : bucket)
                if (existing->Equals(factor.get()))
                {
                    known = true;
                    break;
                }
            if (known) continue;
            bucket.push_back(AddCondFactor(factor.release()));
            appended = true;
        }
    return appended;
}

// ---------------------------------------------------------------------------------------------------
// Factor

bool TqmSqlCondFactor::SimplifyStep(TqmSqlContext* Context)
{
    bool changed = false;
    TqmSqlCondExp* inner = ParenthesisedCondition(FCondPrimary);
    if (inner && inner->CondTermCount() == 1 && inner->GetCondTerm(0)->CondFactorCount() == 1)
    {
        // NOT (NOT a = 1) is a = 1.
        TqmSqlCondFactor* innerFactor = inner->GetCondTerm(0)->GetCondFactor(0);
        const bool innerNot = innerFactor->FUnaryNot;
        ReplaceChild(FCondPrimary, CloneChild(innerFactor->FCondPrimary, this));
        FUnaryNot = FUnaryNot != innerNot;
        changed = true;
    }
    else if (FCondPrimary->IsLoneValue())
        changed = FCondPrimary->Simplify(Context);
    if (!changed)
        if (auto* comparison = SqlNodeAs<TqmSqlCPSimple>(FCondPrimary);
            comparison && FUnaryNot && comparison->FRelOp != roNone && !comparison->FAllOrAnyClause)
        {
            comparison->FRelOp = SqlNegatedRelOp(comparison->FRelOp);
            comparison->TypeChecked = false;
            comparison->ForgetStaticValue();
            FUnaryNot = false;
            changed = true;
        }
    return changed || FCondPrimary->Simplify(Context);
}

bool TqmSqlCondFactor::Simplify(TqmSqlContext* Context)
{
    bool changed = false;
    while (SimplifyStep(Context))
        changed = true;
    if (changed) ForgetStaticValue();
    return changed;
}

// ---------------------------------------------------------------------------------------------------
// Term

bool TqmSqlCondTerm::RemoveDuplicateFactors()
{
    return RemoveDuplicates(fCondFactorList);
}

bool TqmSqlCondTerm::SimplifyFactors(TqmSqlContext* Context)
{
    bool changed = false;
    for (int32_t i = 0; i < fCondFactorList.Count();)
    {
        TqmSqlCondFactor* factor = fCondFactorList[i];
        // x BETWEEN low AND high (or NOT x NOT BETWEEN ...) is x >= low AND x <= high.
        if (auto* between = SqlNodeAs<TqmSqlCPBetween>(factor->FCondPrimary);
            between && between->FNegated == factor->FUnaryNot)
        {
            TqmSqlNodeHold<TqmSqlCondFactor> lower(NewComparisonFactor(
                this, CloneChild(between->FSimpleExp, this), roGE, CloneChild(between->FSimpleLow, this)));
            TqmSqlNodeHold<TqmSqlCondFactor> upper(NewComparisonFactor(
                this, CloneChild(between->FSimpleExp, this), roLE, CloneChild(between->FSimpleHigh, this)));
            TqmSqlCP* comparison = std::exchange(upper->FCondPrimary, nullptr);
            comparison->SetParent(factor);
            ReplaceChild(factor->FCondPrimary, comparison);
            factor->FUnaryNot = false;
            factor->ForgetStaticValue();
            InsertCondFactor(i, lower.release());
            changed = true;
            continue;
        }
        // A parenthesised term among the factors: its factors join the term.
        if (TqmSqlCondExp* inner = factor->FUnaryNot ? nullptr : ParenthesisedCondition(factor->FCondPrimary);
            inner && inner->CondTermCount() == 1 && inner->GetCondTerm(0)->CondFactorCount() > 0)
        {
            TqmSqlCondTerm* innerTerm = inner->GetCondTerm(0);
            for (int32_t k = 1; k < innerTerm->CondFactorCount(); ++k)
                AddCondFactor(CloneChild(innerTerm->GetCondFactor(k), this));
            factor->Assign(*innerTerm->GetCondFactor(0));
            factor->ForgetStaticValue();
            changed = true;
            continue;
        }
        if (factor->Simplify(Context))
        {
            changed = true;
            continue;
        }
        ++i;
    }
    return changed;
}

bool TqmSqlCondTerm::Simplify(TqmSqlContext* Context)
{
    bool changed = false;
    for (;;)
    {
        const bool duplicates = RemoveDuplicateFactors();
        if (SimplifyFactors(Context) || duplicates || InferTransitiveRelations(Context))
        {
            changed = true;
            continue;
        }
        break;
    }
    if (changed) ForgetStaticValue();
    return changed;
}

// ---------------------------------------------------------------------------------------------------
// Condition

bool TqmSqlCondExp::Simplify(TqmSqlContext* Context)
{
    if (CondTermList.Count() > cMaxSimplifiedTerms || GetContainsPrimary()) return false;
    bool changed = RemoveDuplicates(CondTermList);
    for (int32_t i = 0; !changed && i < CondTermList.Count(); ++i)
    {
        TqmSqlCondTerm* term = CondTermList[i];
        // A term of one parenthesised term is that term.
        if (term->CondFactorCount() == 1 && !term->GetCondFactor(0)->FUnaryNot)
            if (TqmSqlCondExp* inner = ParenthesisedCondition(term->GetCondFactor(0)->FCondPrimary);
                inner && inner->CondTermCount() == 1)
            {
                SetCondTerm(i, CloneChild(inner->GetCondTerm(0), this));
                changed = true;
                break;
            }
        // (A OR B) AND C is (A AND C) OR (B AND C). The term goes, so its parts move into the new
        // terms: only C is copied, once for every inner term but the last.
        for (int32_t k = 0; k < term->CondFactorCount(); ++k)
        {
            TqmSqlCondFactor* factor = term->GetCondFactor(k);
            TqmSqlCondExp* inner = factor->FUnaryNot ? nullptr : ParenthesisedCondition(factor->FCondPrimary);
            if (!inner || inner->RequiresTableScan(Context)) continue;
            while (inner->CondTermCount() > 0)
            {
                TqmSqlNodeHold<TqmSqlCondTerm> moved(inner->GetCondTerm(0));
                inner->CondTermList.Remove(moved.get());
                moved->SetParent(this);
                TqmSqlCondTerm* distributed = AddCondTerm(moved.release());
                const bool last = inner->CondTermCount() == 0;
                for (int32_t other = 0; other < term->CondFactorCount();)
                {
                    TqmSqlCondFactor* otherFactor = term->GetCondFactor(other);
                    if (otherFactor == factor)
                        ++other;
                    else if (!last)
                    {
                        distributed->AddCondFactor(CloneChild(otherFactor, distributed));
                        ++other;
                    }
                    else
                    {
                        TqmSqlNodeHold<TqmSqlCondFactor> movedFactor(otherFactor);
                        term->fCondFactorList.Remove(otherFactor);
                        otherFactor->MoveStatementFree(distributed);
                        distributed->AddCondFactor(movedFactor.release());
                    }
                }
                distributed->ForgetStaticValue();
            }
            CondTermList.Delete(i);
            changed = true;
            break;
        }
    }
    // No second look for duplicate terms: nothing has changed since the first found none.
    for (int32_t i = 0; !changed && i < CondTermList.Count(); ++i)
        changed = CondTermList[i]->Simplify(Context);
    // A OR (A AND B) is A.
    for (int32_t i = 0; !changed && i < CondTermList.Count(); ++i)
        for (int32_t j = 0; !changed && j < CondTermList.Count(); ++j)
        {
            TqmSqlCondTerm* small = CondTermList[i];
            TqmSqlCondTerm* large = CondTermList[j];
            if (j == i || large->CondFactorCount() <= small->CondFactorCount()) continue;
            bool absorbed = true;
            for (TqmSqlCondFactor* factor : small->fCondFactorList)
            {
                bool found = false;
                for (TqmSqlCondFactor* candidate : large->fCondFactorList)
                    if (factor->Equals(candidate))
                    {
                        found = true;
                        break;
                    }
                if (!found)
                {
                    absorbed = false;
                    break;
                }
            }
            if (absorbed)
            {
                CondTermList.Delete(j);
                changed = true;
            }
        }
    if (changed) ForgetStaticValue();
    return changed;
}

} // namespace qm
