/*
 * Implements the condition part of the SQL syntax tree. A condition is an OR list of terms, a term
 * is an AND list of factors, and a factor is one predicate with an optional NOT. The predicates
 * defined here are the comparison and BETWEEN. Questions about a condition, such as whether it is
 * static, aggregate or deterministic, pass down this chain to the operand expressions, and the
 * answers are combined on the way back up. Copying, comparing, printing, walking and streaming
 * recurse the same way, and each LoadFromStream must read exactly the order its SaveToStream
 * writes.
 */
#include "sql/qmsqlCondExpConditions.h"

#include "platform/Format.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlRowRange.h"

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlCP, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCondFactor, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCondTerm, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCondExp, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPSimple, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPBetween, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCompareFlags, TqmSqlNode)

std::u16string_view SqlRelOpText(TqmSqlRelOp aOp)
{
    // The operator value is the index, so the texts must stay in the order of TqmSqlRelOp with
    // roNotInList last. A value beyond it gives the empty text instead of reading past the array.
    static constexpr std::u16string_view cTexts[] = {u"",   u"=", u"<=", u"<",  u">",    u">=",
                                                     u"<>", u"%", u"%%", u"IN", u"NOTIN"};
    return aOp <= roNotInList ? cTexts[aOp] : cTexts[0];
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondFactor

TqmSqlCondTerm::~TqmSqlCondTerm()
{
    // The term owns this list and frees it here or when SetOrderedSources replaces it.
    qmFree(fOrderedSources);
}

// Takes ownership of aList, so the caller must not free it afterwards.
void TqmSqlCondTerm::SetOrderedSources(TqmSqlRowRangeList* aList)
{
    // Without this test, setting the same list again would free it and then keep the dangling
    // pointer.
    if (aList == fOrderedSources) return;
    qmFree(fOrderedSources);
    fOrderedSources = aList;
}

TqmSqlCondFactor::~TqmSqlCondFactor()
{
    FreeNode(FCondPrimary);
}

// Takes over the predicate's static class when it is hsvRow or higher and otherwise stays at
// hsvNo. In that second case the pass may also swap the predicate for another node, so pointers to
// FCondPrimary taken before the call may be stale after it.
void TqmSqlCondFactor::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    if (!FCondPrimary) return;
    TqmSqlHasStaticValue primary = FCondPrimary->HasStaticValue(Context);
    if (primary >= hsvRow)
    {
        senHasStaticValue = primary;
        return;
    }
    // A null test on a column reads the column's null flag directly.
    auto* test = dynamic_cast<TqmSqlCPIs*>(FCondPrimary);
    // The second cast excludes a filter installed by an earlier pass, which would otherwise be
    // wrapped anew on each call.
    if (test && !dynamic_cast<TqmSqlCPIsNullFilterOnField*>(test) && test->IsNullFilterOnField(Context))
    {
        // The hold owns the filter until release hands it to FCondPrimary. TakeOver has to run
        // while the old predicate is still the child, and from ReplaceChild on the code goes
        // through FCondPrimary and no longer through test.
        TqmSqlNodeHold<TqmSqlCPIsNullFilterOnField> filter(qmNew<TqmSqlCPIsNullFilterOnField>(this));
        filter->TakeOver(*test);
        ReplaceChild(FCondPrimary, static_cast<TqmSqlCP*>(filter.release()));
        static_cast<TqmSqlCPIsNullFilterOnField*>(FCondPrimary)->Setup(Context);
    }
}

// A NOT makes the factor a truth value of its own, so it no longer counts as a bare aggregate.
bool TqmSqlCondFactor::IsAggregate(bool Strict)
{
    return !FUnaryNot && FCondPrimary && FCondPrimary->IsAggregate(Strict);
}

// NOT has no influence here. A factor without predicate counts as not deterministic.
bool TqmSqlCondFactor::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return FCondPrimary && FCondPrimary->IsDeterministic(Context, aWithinRow);
}

void TqmSqlCondFactor::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCondFactor>(Source);
    FUnaryNot = source.FUnaryNot;
    FLocation = source.FLocation;
    ReplaceChild(FCondPrimary, CloneChild(source.FCondPrimary, this));
}

// The source location is left out, so the same condition written at two places compares equal.
bool TqmSqlCondFactor::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSqlCondFactor>(ANode);
    return other && other->FUnaryNot == FUnaryNot && NodesIdentical(FCondPrimary, other->FCondPrimary);
}

std::u16string TqmSqlCondFactor::ToString()
{
    return (FUnaryNot ? u" NOT" : u"") + ChildText(FCondPrimary);
}

void TqmSqlCondFactor::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCondPrimary, Callback, UserData, IncludeNested);
}

void TqmSqlCondFactor::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Only 1 means NOT; other numbers load as a plain factor.
    FUnaryNot = Stream.ReadInt() == 1;
    ReplaceChild(FCondPrimary, Stream.ReadNodeOf<TqmSqlCP>(this));
}

void TqmSqlCondFactor::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FUnaryNot ? 1 : 0);
    // The predicate has no presence flag in the stream, and the reader expects a node right after
    // the NOT flag, so a missing one cannot be expressed.
    if (!FCondPrimary) throw EAssertionFailed(u"A condition factor without predicate is streamed");
    Stream.WriteNode(*FCondPrimary);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondTerm

TqmSqlCondFactor* TqmSqlCondTerm::InsertCondFactor(int32_t Index, TqmSqlCondFactor* Factor)
{
    fCondFactorList.Insert(Index, Factor);
    return Factor;
}

void TqmSqlCondTerm::RemoveFactor(TqmSqlCondFactor* Factor)
{
    if (!fCondFactorList.Remove(Factor)) throw EqmInternalSQLException(u"Factor not found");
}

void TqmSqlCondTerm::CheckIfStatic(TqmSqlContext* Context)
{
    // Reset first, so that the class of an earlier pass is not left behind if CompositeStaticClass
    // throws.
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass(fCondFactorList, Context);
}

// Only a term that consists of a single factor can pass for an aggregate; joining two by AND
// yields a truth value.
bool TqmSqlCondTerm::IsAggregate(bool Strict)
{
    return fCondFactorList.Count() == 1 && fCondFactorList[0]->IsAggregate(Strict);
}

// One factor that is not deterministic settles the answer. An empty list gives true.
bool TqmSqlCondTerm::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlCondFactor* factor : fCondFactorList)
        if (!factor->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

// Copies the location and the factors. The ordered sources stay out of the copy, as they do in the
// stream.
void TqmSqlCondTerm::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCondTerm>(Source);
    FLocation = source.FLocation;
    fCondFactorList.CloneFrom(source.fCondFactorList, this);
}

bool TqmSqlCondTerm::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSqlCondTerm>(ANode);
    return other && fCondFactorList.EqualTo(other->fCondFactorList);
}

std::u16string TqmSqlCondTerm::ToString()
{
    // The separator ends without a blank, so the gap after AND has to come from the text of the
    // next factor.
    return fCondFactorList.Join(u" AND");
}

void TqmSqlCondTerm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    fCondFactorList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlCondTerm::LoadFromStream(TqmSqlPSMReader& Stream)
{
    fCondFactorList.Load(Stream, this);
}

void TqmSqlCondTerm::SaveToStream(TqmSqlPSMWriter& Stream)
{
    fCondFactorList.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondExp

void TqmSqlCondExp::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass(CondTermList, Context);
}

bool TqmSqlCondExp::IsAggregate(bool Strict)
{
    return CondTermList.Count() == 1 && CondTermList[0]->IsAggregate(Strict);
}

bool TqmSqlCondExp::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlCondTerm* term : CondTermList)
        if (!term->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

// Unlike a factor or a term, the condition copies no location here.
void TqmSqlCondExp::Assign(TqmSqlNode& Source)
{
    CondTermList.CloneFrom(AssignSource<TqmSqlCondExp>(Source).CondTermList, this);
}

bool TqmSqlCondExp::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCondExp*>(ANode);
    return other && CondTermList.EqualTo(other->CondTermList);
}

// No parentheses are needed between the two levels, because AND binds tighter than OR. For
// example, a = 1 OR b = 2 AND c = 3 is two terms, the second with two factors, and prints in that
// same grouping.
std::u16string TqmSqlCondExp::ToString()
{
    return CondTermList.Join(u" OR");
}

void TqmSqlCondExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    CondTermList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlCondExp::LoadFromStream(TqmSqlPSMReader& Stream)
{
    CondTermList.Load(Stream, this);
}

void TqmSqlCondExp::SaveToStream(TqmSqlPSMWriter& Stream)
{
    CondTermList.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCPSimple

TqmSqlCPSimple::~TqmSqlCPSimple()
{
    Clear();
}

// Shared by the destructor, Assign and LoadFromStream. The loader sets the second side and the
// quantified clause only when their flags say so, and relies on this method to leave them null
// otherwise.
void TqmSqlCPSimple::Clear()
{
    DropNativeComparer();
    FreeNode(FSimpleExp1);
    FreeNode(FSimpleExp2);
    FreeNode(FAllOrAnyClause);
}

void TqmSqlCPSimple::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    // A comparison with an ALL or ANY clause stays at hsvNo, whatever its first side is.
    if (!FAllOrAnyClause) senHasStaticValue = CompositeStaticClass({FSimpleExp1, FSimpleExp2}, Context);
}

// With roNone the predicate is just its first expression, and that expression answers. So SUM(x)
// alone can count as an aggregate, while SUM(x) > 5 does not.
bool TqmSqlCPSimple::IsAggregate(bool Strict)
{
    return FRelOp == roNone && !FAllOrAnyClause && FSimpleExp1 && FSimpleExp1->IsAggregate(Strict);
}

// A quantified comparison reads a subquery, whose rows may change.
bool TqmSqlCPSimple::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return !FAllOrAnyClause && FSimpleExp1 && FSimpleExp1->IsDeterministic(Context, aWithinRow) &&
           (!FSimpleExp2 || FSimpleExp2->IsDeterministic(Context, aWithinRow));
}

void TqmSqlCPSimple::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPSimple>(Source);
    // The old operands go before the new ones are cloned, so Source must be a different node.
    Clear();
    FRelOp = source.FRelOp;
    FRelOpTok = source.FRelOpTok;
    FSimpleExp1 = CloneChild(source.FSimpleExp1, this);
    FSimpleExp2 = CloneChild(source.FSimpleExp2, this);
    FAllOrAnyClause = CloneChild(source.FAllOrAnyClause, this);
    // A type check made for the old operands says nothing about the clones, so it has to run
    // again.
    TypeChecked = false;
}

bool TqmSqlCPSimple::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSqlCPSimple>(ANode);
    // The second side first: mostly a literal, it tells two comparisons of one column apart without
    // comparing names in the locale.
    return other && other->FRelOp == FRelOp && NodesIdentical(FSimpleExp2, other->FSimpleExp2) &&
           NodesIdentical(FSimpleExp1, other->FSimpleExp1) &&
           NodesIdentical(FAllOrAnyClause, other->FAllOrAnyClause);
}

std::u16string TqmSqlCPSimple::ToString()
{
    std::u16string text = ChildText(FSimpleExp1);
    // Without an operator only the first side is printed. With one, the quantified clause takes
    // the place of the second side if both are set.
    if (FRelOp != roNone)
        text += u" " + std::u16string(SqlRelOpText(FRelOp)) +
                (FAllOrAnyClause ? FAllOrAnyClause->ToString() : ChildText(FSimpleExp2));
    return text;
}

void TqmSqlCPSimple::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExp1, Callback, UserData, IncludeNested);
    if (FRelOp == roNone) return;
    TraverseChild(FSimpleExp2, Callback, UserData, IncludeNested);
    TraverseChild(FAllOrAnyClause, Callback, UserData, IncludeNested);
}

void TqmSqlCPSimple::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FSimpleExp1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    int32_t relOp = Stream.ReadInt();
    // Checked while still a plain integer, so a number outside the enum is reported as stream
    // damage instead of being cast into FRelOp.
    if (relOp < roNone || relOp > roNotInList)
        Stream.RaiseDamaged(Format(u"a relational operator of %d", {relOp}));
    FRelOp = TqmSqlRelOp(relOp);
    if (Stream.ReadInt() == 1) FSimpleExp2 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    if (Stream.ReadInt() == 1) FAllOrAnyClause = Stream.ReadNodeOf<TqmSqlAllOrAnyClause>(this);
}

// The first side is mandatory and has no flag; the other two are each preceded by 1 or 0. For a =
// 5 the stream holds a, the operator, 1, the literal 5 and 0.
void TqmSqlCPSimple::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FSimpleExp1) throw EAssertionFailed(u"A comparison without its first side is streamed");
    Stream.WriteNode(*FSimpleExp1);
    Stream.WriteInt(FRelOp);
    Stream.WriteInt(FSimpleExp2 ? 1 : 0);
    if (FSimpleExp2) Stream.WriteNode(*FSimpleExp2);
    Stream.WriteInt(FAllOrAnyClause ? 1 : 0);
    if (FAllOrAnyClause) Stream.WriteNode(*FAllOrAnyClause);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCPBetween

TqmSqlCPBetween::~TqmSqlCPBetween()
{
    Clear();
}

void TqmSqlCPBetween::Clear()
{
    DropComparers();
    FreeNode(FSimpleExp);
    FreeNode(FSimpleLow);
    FreeNode(FSimpleHigh);
}

void TqmSqlCPBetween::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass({FSimpleExp, FSimpleLow, FSimpleHigh}, Context);
}

// All three operands are required here, so a missing one makes the answer false.
bool TqmSqlCPBetween::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlSimpleExpression* operand : {FSimpleExp, FSimpleLow, FSimpleHigh})
        if (!operand || !operand->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

void TqmSqlCPBetween::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPBetween>(Source);
    Clear();
    FNegated = source.FNegated;
    FSimpleExp = CloneChild(source.FSimpleExp, this);
    FSimpleLow = CloneChild(source.FSimpleLow, this);
    FSimpleHigh = CloneChild(source.FSimpleHigh, this);
    // As with the comparison, the cloned operands need a type check of their own.
    TypeChecked = false;
}

bool TqmSqlCPBetween::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPBetween*>(ANode);
    return other && other->FNegated == FNegated && NodesIdentical(FSimpleExp, other->FSimpleExp) &&
           NodesIdentical(FSimpleLow, other->FSimpleLow) && NodesIdentical(FSimpleHigh, other->FSimpleHigh);
}

std::u16string TqmSqlCPBetween::ToString()
{
    return ChildText(FSimpleExp) + (FNegated ? u" NOT" : u"") + u" BETWEEN " + ChildText(FSimpleLow) +
           u" AND " + ChildText(FSimpleHigh);
}

void TqmSqlCPBetween::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    for (TqmSqlSimpleExpression* operand : {FSimpleExp, FSimpleLow, FSimpleHigh})
        TraverseChild(operand, Callback, UserData, IncludeNested);
}

// Value, low bound and high bound follow the negation in this fixed order, with no presence flags.
void TqmSqlCPBetween::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FNegated = Stream.ReadBool();
    FSimpleExp = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FSimpleLow = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FSimpleHigh = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
}

void TqmSqlCPBetween::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FNegated);
    for (TqmSqlSimpleExpression* operand : {FSimpleExp, FSimpleLow, FSimpleHigh})
    {
        if (!operand) throw EAssertionFailed(u"A BETWEEN without its operands is streamed");
        Stream.WriteNode(*operand);
    }
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCompareFlags

void TqmSqlCompareFlags::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCompareFlags>(Source);
    FIgnoreSymbols = source.FIgnoreSymbols;
    FIgnoreNonSpace = source.FIgnoreNonSpace;
    FIgnoreWidth = source.FIgnoreWidth;
    FIgnoreKanaType = source.FIgnoreKanaType;
    FUseStringSort = source.FUseStringSort;
}

bool TqmSqlCompareFlags::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCompareFlags*>(ANode);
    return other && other->FIgnoreSymbols == FIgnoreSymbols && other->FIgnoreNonSpace == FIgnoreNonSpace &&
           other->FIgnoreWidth == FIgnoreWidth && other->FIgnoreKanaType == FIgnoreKanaType &&
           other->FUseStringSort == FUseStringSort;
}

// Each set flag adds its clause with a leading blank, so the text can be appended directly to what
// precedes it; with no flag set it is empty.
std::u16string TqmSqlCompareFlags::ToString()
{
    std::u16string text;
    if (FIgnoreKanaType) text += u" IGNORE KANA TYPE";
    if (FIgnoreNonSpace) text += u" IGNORE NON-SPACE";
    if (FIgnoreSymbols) text += u" IGNORE SYMBOLS";
    if (FIgnoreWidth) text += u" IGNORE WIDTH";
    if (FUseStringSort) text += u" USE STRING SORT";
    return text;
}

// The five values are told apart by position alone. Changing the order here without changing
// SaveToStream would load one flag as another without any error.
void TqmSqlCompareFlags::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FIgnoreKanaType = Stream.ReadBool();
    FIgnoreNonSpace = Stream.ReadBool();
    FIgnoreSymbols = Stream.ReadBool();
    FIgnoreWidth = Stream.ReadBool();
    FUseStringSort = Stream.ReadBool();
}

void TqmSqlCompareFlags::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FIgnoreKanaType);
    Stream.WriteBool(FIgnoreNonSpace);
    Stream.WriteBool(FIgnoreSymbols);
    Stream.WriteBool(FIgnoreWidth);
    Stream.WriteBool(FUseStringSort);
}

} // namespace qm
