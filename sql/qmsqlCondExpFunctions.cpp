/*
 * Implements expression nodes of a SQL syntax tree: CASE with its WHEN clauses, COALESCE, and
 * functions with fixed arguments such as SUBSTRING, TRIM, CAST and EXTRACT. A node owns its child
 * nodes and can copy, compare, print, visit and stream them; its save and load methods must agree
 * on field order. TqmSqlArgsFunc does the shared work through ArgFields, which hands it the
 * addresses of a derived class's argument pointers, so those classes add little beyond their own
 * options, text and stream layout. Types are computed once and remembered under TypeKnown, which
 * copying and unbinding reset. SqlTextSpan stands apart and turns SQL positions into a clamped
 * start and count.
 */
#include "sql/qmsqlCondExpFunctions.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Format.h"
#include "sql/qmsqlRegEx.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"

#include <algorithm>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlWhenClause, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSimpleWhenClause, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlWhenClauseList, TqmSqlExprNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlSimpleWhenClauseList, TqmSqlExprNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfCase, TqmSqlSimpleFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfCoalesce, TqmSqlSimpleFunc)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlArgsFunc, TqmSqlSimpleFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfNullIf, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfPosition, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfSubString, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfOverlay, TqmSqlsfSubString)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfTrim, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfCharLen, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfOctetLen, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfCast, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfExtract, TqmSqlArgsFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlsfSystemRow, TqmSqlSimpleFunc)

namespace
{

// Range check for enum values taken from a stream. aHighest is inclusive, so callers pass the last
// enumerator. Checking before the cast matters because some of these values later index tables
// directly, as FLTB does in TqmSqlsfTrim::ToString.
template <class E> E ReadEnum(TqmSqlPSMReader& aStream, int32_t aHighest, const char16_t* aWhat)
{
    int32_t value = aStream.ReadInt();
    if (value < 0 || value > aHighest) aStream.RaiseDamaged(Format(u"%s of %d", {aWhat, value}));
    return E(value);
}

// Writes a mandatory argument, the counterpart of ReadNodeOf on the loading side. A missing
// argument throws before anything is written for it; arguments that may be absent go through
// WriteNodeOpt instead.
void WriteArg(TqmSqlPSMWriter& aStream, TqmSqlSimpleExpression* aArg)
{
    if (!aArg) throw EAssertionFailed(u"A function without its argument is streamed");
    aStream.WriteNode(*aArg);
}

// Accepts a source only if its class is exactly that of the target, not merely derived from T.
// OVERLAY inherits Assign from SUBSTRING, so a dynamic_cast would let one be copied into the
// other. The equal ClassType is also what makes the static_cast valid, as long as T is the
// target's class or a base of it.
template <class T> T& SameFunction(TqmSqlNode& aTarget, TqmSqlNode& aSource)
{
    if (aSource.ClassType() != aTarget.ClassType()) aTarget.RaiseIncompatibleAssign(aSource);
    return static_cast<T&>(aSource);
}

// The comparing twin of SameFunction: a null or differently typed node yields nullptr instead of
// an error, so the Equals methods can test the result and return false.
template <class T> T* SameClass(TqmSqlNode& aNode, TqmSqlNode* aOther)
{
    return aOther && aOther->ClassType() == aNode.ClassType() ? static_cast<T*>(aOther) : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// WHEN clauses

TqmSqlWhenClause::~TqmSqlWhenClause()
{
    FreeNode(FWhenExp);
    FreeNode(FThenExp);
}

// The node holds hsvNo while its children are examined, so an exception on the way leaves it
// classed as not static rather than with an outdated answer.
void TqmSqlWhenClause::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass({FWhenExp, FThenExp}, Context);
}

void TqmSqlWhenClause::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlWhenClause>(Source);
    ReplaceChild(FWhenExp, CloneChild(source.FWhenExp, this));
    ReplaceChild(FThenExp, CloneChild(source.FThenExp, this));
}

// A null ANode needs no test of its own, because dynamic_cast turns it into a null pointer and the
// result is false.
bool TqmSqlWhenClause::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlWhenClause*>(ANode);
    return other && NodesIdentical(FWhenExp, other->FWhenExp) && NodesIdentical(FThenExp, other->FThenExp);
}

// A clause without a THEN expression stands for THEN NULL and is printed that way. The leading
// blank lets the clause list put the clauses directly after one another.
std::u16string TqmSqlWhenClause::ToString()
{
    return u" WHEN " + ChildText(FWhenExp) + u" THEN " + (FThenExp ? FThenExp->ToString() : u" NULL");
}

void TqmSqlWhenClause::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FWhenExp, Callback, UserData, IncludeNested);
    TraverseChild(FThenExp, Callback, UserData, IncludeNested);
}

// The condition is mandatory and must be a TqmSqlCondExp, while the result may be absent. This
// matches SaveToStream, which refuses a missing condition but writes an optional THEN.
void TqmSqlWhenClause::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FWhenExp, Stream.ReadNodeOf<TqmSqlCondExp>(this));
    ReplaceChild(FThenExp, ReadChildOpt<TqmSqlSimpleExpression>(Stream, this));
}

void TqmSqlWhenClause::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FWhenExp) throw EAssertionFailed(u"A WHEN clause without condition is streamed");
    Stream.WriteNode(*FWhenExp);
    Stream.WriteNodeOpt(FThenExp);
}

// Unlike TqmSqlWhenClause, this clause holds a plain expression after WHEN, to go with the operand
// of the CASE, and not a condition. That is why its loader asks the stream for a
// TqmSqlSimpleExpression.
TqmSqlSimpleWhenClause::~TqmSqlSimpleWhenClause()
{
    FreeNode(FWhenExp);
    FreeNode(FThenExp);
}

void TqmSqlSimpleWhenClause::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass({FWhenExp, FThenExp}, Context);
}

void TqmSqlSimpleWhenClause::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlSimpleWhenClause>(Source);
    ReplaceChild(FWhenExp, CloneChild(source.FWhenExp, this));
    ReplaceChild(FThenExp, CloneChild(source.FThenExp, this));
}

bool TqmSqlSimpleWhenClause::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlSimpleWhenClause*>(ANode);
    return other && NodesIdentical(FWhenExp, other->FWhenExp) && NodesIdentical(FThenExp, other->FThenExp);
}

std::u16string TqmSqlSimpleWhenClause::ToString()
{
    return u" WHEN " + ChildText(FWhenExp) + u" THEN " + (FThenExp ? FThenExp->ToString() : u" NULL");
}

void TqmSqlSimpleWhenClause::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FWhenExp, Callback, UserData, IncludeNested);
    TraverseChild(FThenExp, Callback, UserData, IncludeNested);
}

void TqmSqlSimpleWhenClause::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FWhenExp, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
    ReplaceChild(FThenExp, ReadChildOpt<TqmSqlSimpleExpression>(Stream, this));
}

// WriteArg throws when the WHEN value is missing, since LoadFromStream reads that node as
// mandatory. A missing THEN is legal and stored as an absent node.
void TqmSqlSimpleWhenClause::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FWhenExp);
    Stream.WriteNodeOpt(FThenExp);
}

// ---------------------------------------------------------------------------------------------------
// CASE

TqmSqlsfCase::~TqmSqlsfCase()
{
    Clear();
}

// Frees the whole content and also drops the remembered type, which was derived from the branches.
// The destructor, Assign and LoadFromStream all start from here, so a child field added to this
// class has to be freed here as well.
void TqmSqlsfCase::Clear()
{
    FreeNode(FCaseOperand);
    FreeNode(FSimpleWhenClauseList);
    FreeNode(FWhenClauseList);
    FreeNode(FElseExp);
    TypeKnown = false;
}

// Collects the THEN expressions in clause order, followed by the ELSE expression. Entries can be
// null, for a clause without THEN or a CASE without ELSE, and callers must test for that. The ELSE
// slot is pushed even when null, so the vector is never empty: two clauses without ELSE give three
// entries, the last one null.
std::vector<TqmSqlSimpleExpression*> TqmSqlsfCase::Results() const
{
    std::vector<TqmSqlSimpleExpression*> results;
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i)
            results.push_back(FWhenClauseList->GetClause(i)->FThenExp);
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i)
            results.push_back(FSimpleWhenClauseList->GetClause(i)->FThenExp);
    results.push_back(FElseExp);
    return results;
}

void TqmSqlsfCase::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    TqmSqlStaticValueMeet meet;
    // The operand counts as constant once it is constant for the context.
    if (FCaseOperand)
    {
        TqmSqlHasStaticValue operand = FCaseOperand->HasStaticValue(Context);
        if (!meet.Meet(operand > hsvContext ? hsvYes : operand)) return;
    }
    // A failed Meet leaves the method at once, and the hsvNo stored at the top then stands as the
    // answer. Only when all parts present have been combined is the result of the meet stored.
    if ((FWhenClauseList && !meet.Meet(FWhenClauseList->HasStaticValue(Context))) ||
        (FSimpleWhenClauseList && !meet.Meet(FSimpleWhenClauseList->HasStaticValue(Context))) ||
        (FElseExp && !meet.Meet(FElseExp->HasStaticValue(Context))))
        return;
    senHasStaticValue = meet.Result();
}

// Holds only if all the branches are aggregates. A null entry from Results counts against it, so a
// CASE without ELSE, or with a clause lacking THEN, returns false here.
bool TqmSqlsfCase::IsAggregate(bool Strict)
{
    for (TqmSqlSimpleExpression* result : Results())
        if (!result || !result->IsAggregate(Strict)) return false;
    return true;
}

bool TqmSqlsfCase::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlSimpleExpression* result : Results())
        if (result && !result->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

// The source must be of exactly this class. Clear runs first because the fields are overwritten
// directly, without ReplaceChild, and it also resets TypeKnown so that the type is worked out anew
// from the cloned branches.
void TqmSqlsfCase::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfCase>(*this, Source);
    Clear();
    FCaseOperand = CloneChild(source.FCaseOperand, this);
    FSimpleWhenClauseList = CloneChild(source.FSimpleWhenClauseList, this);
    FWhenClauseList = CloneChild(source.FWhenClauseList, this);
    FElseExp = CloneChild(source.FElseExp, this);
}

bool TqmSqlsfCase::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfCase>(*this, ANode);
    return other && NodesIdentical(FCaseOperand, other->FCaseOperand) &&
           NodesIdentical(FSimpleWhenClauseList, other->FSimpleWhenClauseList) &&
           NodesIdentical(FWhenClauseList, other->FWhenClauseList) &&
           NodesIdentical(FElseExp, other->FElseExp);
}

// The simple form is recognised by its clause list, and only then is the operand printed. ELSE is
// written even when absent: operand a with one clause 1, 2 and no ELSE gives CASE a WHEN 1 THEN 2
// ELSE NULL END, which means the same as leaving it out.
std::u16string TqmSqlsfCase::ToString()
{
    std::u16string text = u" CASE ";
    if (FSimpleWhenClauseList)
        text += ChildText(FCaseOperand) + FSimpleWhenClauseList->ToString();
    else
        text += ChildText(FWhenClauseList);
    return text + u" ELSE " + (FElseExp ? FElseExp->ToString() : u"NULL") + u" END";
}

void TqmSqlsfCase::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCaseOperand, Callback, UserData, IncludeNested);
    TraverseChild(FWhenClauseList, Callback, UserData, IncludeNested);
    TraverseChild(FSimpleWhenClauseList, Callback, UserData, IncludeNested);
    TraverseChild(FElseExp, Callback, UserData, IncludeNested);
}

// The order is operand, searched clauses, simple clauses, ELSE, and must stay the same as in
// SaveToStream. It differs from the order used in Assign, where order has no effect. All four are
// optional in the stream, so the form of the CASE follows from which list is present.
void TqmSqlsfCase::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FCaseOperand = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FWhenClauseList = ReadChildOpt<TqmSqlWhenClauseList>(Stream, this);
    FSimpleWhenClauseList = ReadChildOpt<TqmSqlSimpleWhenClauseList>(Stream, this);
    FElseExp = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
}

void TqmSqlsfCase::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteNodeOpt(FCaseOperand);
    Stream.WriteNodeOpt(FWhenClauseList);
    Stream.WriteNodeOpt(FSimpleWhenClauseList);
    Stream.WriteNodeOpt(FElseExp);
}

// ---------------------------------------------------------------------------------------------------
// COALESCE

bool TqmSqlsfCoalesce::IsAggregate(bool Strict)
{
    for (TqmSqlSimpleExpression* arg : ArgList)
        if (!arg->IsAggregate(Strict)) return false;
    return !ArgList.Empty();
}

bool TqmSqlsfCoalesce::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlSimpleExpression* arg : ArgList)
        if (!arg->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

// The list is cloned with this node as the new parent. The remembered type belonged to the former
// arguments, so it is dropped and determined again on demand.
void TqmSqlsfCoalesce::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfCoalesce>(*this, Source);
    ArgList.CloneFrom(source.ArgList, this);
    fStrictTypes = source.fStrictTypes;
    TypeKnown = false;
}

bool TqmSqlsfCoalesce::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfCoalesce>(*this, ANode);
    return other && ArgList.EqualTo(other->ArgList);
}

std::u16string TqmSqlsfCoalesce::ToString()
{
    return u" COALESCE(" + ArgList.Join(u", ") + u")";
}

void TqmSqlsfCoalesce::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    ArgList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlsfCoalesce::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ArgList.Load(Stream, this);
}

void TqmSqlsfCoalesce::SaveToStream(TqmSqlPSMWriter& Stream)
{
    ArgList.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// Functions with fixed argument fields

TqmSqlArgsFunc::~TqmSqlArgsFunc() = default;

// Works on the pointer fields that the derived class reports through ArgFields. Those fields are
// gone by the time the base destructor runs, so freeing has to be started from the derived class,
// as ~TqmSqlsfCast does by calling its own Clear.
void TqmSqlArgsFunc::Clear()
{
    TArgFields args = ArgFields();
    for (int32_t i = 0; i < args.Count; ++i)
        FreeNode(*args.Fields[size_t(i)]);
}

// Combines the static class of the arguments present and skips null ones, so an omitted optional
// argument has no influence. The loop stops at the first argument for which Meet reports failure,
// as later ones need not be asked.
void TqmSqlArgsFunc::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    TArgFields args = ArgFields();
    TqmSqlStaticValueMeet meet;
    for (int32_t i = 0; i < args.Count; ++i)
        if (TqmSqlSimpleExpression* arg = *args.Fields[size_t(i)];
            arg && !meet.Meet(arg->HasStaticValue(Context)))
            break;
    senHasStaticValue = meet.Result();
}

// Arguments that are absent are passed over; a single non-deterministic one is enough to answer
// false.
bool TqmSqlArgsFunc::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    TArgFields args = ArgFields();
    for (int32_t i = 0; i < args.Count; ++i)
        if (TqmSqlSimpleExpression* arg = *args.Fields[size_t(i)];
            arg && !arg->IsDeterministic(Context, aWithinRow))
            return false;
    return true;
}

// The node itself is reported before its arguments, which follow in ArgFields order. Null fields
// are handed to TraverseChild as they are, as in the other Traverse methods here.
void TqmSqlArgsFunc::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TArgFields args = ArgFields();
    for (int32_t i = 0; i < args.Count; ++i)
        TraverseChild(*args.Fields[size_t(i)], Callback, UserData, IncludeNested);
}

// Template for evaluation: derived classes supply ComputeValue, and the cache around it spares a
// repeated computation. An exception from ComputeValue leaves before SetCachedValue, so a failed
// evaluation is not stored.
Variant TqmSqlArgsFunc::GetValue(TqmSqlContext* Context)
{
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = ComputeValue(Context);
    SetCachedValue(Context, value);
    return value;
}

// The type is computed on first use and kept until TypeKnown is reset by Assign or Unbind.
// TypeKnown is set only after ComputeType has returned, so a failing computation is tried again on
// the next call. Later calls ignore Context.
TqmFieldType TqmSqlArgsFunc::GetType(TqmSqlContext* Context)
{
    if (!TypeKnown)
    {
        FType = ComputeType(Context);
        TypeKnown = true;
    }
    return FType;
}

// Runs the test on the arguments present, in field order, and stops at the first that returns
// true. Tests with side effects therefore reach later arguments only while they return false;
// Simplify and Unbind both depend on this. As the template body is in a source file, it can be
// instantiated only by code in this file.
template <class F> bool TqmSqlArgsFunc::AnyArg(F&& aTest)
{
    TArgFields args = ArgFields();
    for (int32_t i = 0; i < args.Count; ++i)
        if (TqmSqlSimpleExpression* arg = *args.Fields[size_t(i)]; arg && aTest(*arg)) return true;
    return false;
}

bool TqmSqlArgsFunc::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return AnyArg([&](TqmSqlSimpleExpression& a) { return a.DependsOn(Context, Table); });
}

bool TqmSqlArgsFunc::RefersTo(const std::u16string& aTableName)
{
    return AnyArg([&](TqmSqlSimpleExpression& a) { return a.RefersTo(aTableName); });
}

bool TqmSqlArgsFunc::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return AnyArg([&](TqmSqlSimpleExpression& a) { return a.RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlArgsFunc::RefersToContextVars(TqmSqlContext* Context)
{
    return AnyArg([&](TqmSqlSimpleExpression& a) { return a.RefersToContextVars(Context); });
}

// AnyArg ends at the first argument that reports a change, so one call gets no further than that
// argument. A changed argument may have another static class, hence the stored classification of
// this node is dropped.
bool TqmSqlArgsFunc::Simplify(TqmSqlContext* Context)
{
    const bool changed = AnyArg([&](TqmSqlSimpleExpression& a) { return a.Simplify(Context); });
    if (changed) ForgetStaticValue();
    return changed;
}

void TqmSqlArgsFunc::Unbind()
{
    // The lambda returns false on purpose: true would end AnyArg after the first argument and
    // leave the others bound.
    AnyArg(
        [](TqmSqlSimpleExpression& a)
        {
            a.Unbind();
            return false;
        });
    // The type may have come from columns the arguments were bound to, so it cannot outlive the
    // binding.
    TypeKnown = false;
}

// Pairs the fields of both nodes by index, which requires the same number and meaning of fields on
// either side. Callers guarantee this by passing the source through SameFunction first. Only
// arguments are copied; options such as units or directions, and the reset of TypeKnown, are left
// to the calling Assign.
void TqmSqlArgsFunc::CloneArgsFrom(TqmSqlArgsFunc& aSource)
{
    Clear();
    TArgFields args = ArgFields();
    TArgFields sourceArgs = aSource.ArgFields();
    for (int32_t i = 0; i < args.Count; ++i)
        *args.Fields[size_t(i)] = CloneChild(*sourceArgs.Fields[size_t(i)], this);
}

// Compares by index under the same precondition as CloneArgsFrom: the Equals methods establish the
// equal class with SameClass before calling it, and compare their options themselves.
bool TqmSqlArgsFunc::ArgsIdentical(TqmSqlArgsFunc& aOther)
{
    TArgFields args = ArgFields();
    TArgFields otherArgs = aOther.ArgFields();
    for (int32_t i = 0; i < args.Count; ++i)
        if (!NodesIdentical(*args.Fields[size_t(i)], *otherArgs.Fields[size_t(i)])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// NULLIF

void TqmSqlsfNullIf::Assign(TqmSqlNode& Source)
{
    CloneArgsFrom(SameFunction<TqmSqlsfNullIf>(*this, Source));
    TypeKnown = false;
}

bool TqmSqlsfNullIf::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfNullIf>(*this, ANode);
    return other && ArgsIdentical(*other);
}

std::u16string TqmSqlsfNullIf::ToString()
{
    return u" NULLIF(" + ChildText(FArg1) + u" , " + ChildText(FArg2) + u")";
}

// NULLIF has no optional argument, so both nodes are read as mandatory, matching the two WriteArg
// calls in SaveToStream.
void TqmSqlsfNullIf::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FArg2 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
}

void TqmSqlsfNullIf::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FArg1);
    WriteArg(Stream, FArg2);
}

// ---------------------------------------------------------------------------------------------------
// POSITION

void TqmSqlsfPosition::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfPosition>(*this, Source);
    CloneArgsFrom(source);
    FResultUnit = source.FResultUnit;
    TypeKnown = false;
}

bool TqmSqlsfPosition::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfPosition>(*this, ANode);
    return other && other->FResultUnit == FResultUnit && ArgsIdentical(*other);
}

std::u16string TqmSqlsfPosition::ToString()
{
    return u" POSITION(" + ChildText(FArg1) + u" IN " + ChildText(FArg2) + u")";
}

// The second argument is read as optional although the first is not. The unit comes last and is
// rejected outside 0 to clruBytes.
void TqmSqlsfPosition::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FArg2 = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FResultUnit = ReadEnum<TqmSqlCharLenResultUnit>(Stream, clruBytes, u"a length unit");
}

void TqmSqlsfPosition::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FArg1);
    Stream.WriteNodeOpt(FArg2);
    Stream.WriteInt(FResultUnit);
}

// ---------------------------------------------------------------------------------------------------
// SUBSTRING and OVERLAY

void TqmSqlsfSubString::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfSubString>(*this, Source);
    CloneArgsFrom(source);
    FPositionUnits = source.FPositionUnits;
    FFromDirection = source.FFromDirection;
    FArg2IsSimilar = source.FArg2IsSimilar;
    FArg3IsTo = source.FArg3IsTo;
    FArg3Direction = source.FArg3Direction;
    FSimilarIgnoreCase = source.FSimilarIgnoreCase;
    FDateTimeComponent = source.FDateTimeComponent;
    TypeKnown = false;
}

bool TqmSqlsfSubString::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfSubString>(*this, ANode);
    return other && other->FPositionUnits == FPositionUnits && other->FFromDirection == FFromDirection &&
           other->FArg2IsSimilar == FArg2IsSimilar && other->FArg3IsTo == FArg3IsTo &&
           other->FArg3Direction == FArg3Direction && other->FSimilarIgnoreCase == FSimilarIgnoreCase &&
           other->FDateTimeComponent == FDateTimeComponent && ArgsIdentical(*other);
}

// Builds the part after the first arguments, shared by SUBSTRING and OVERLAY. The three forms
// exclude each other and are tested in this order: a date part, a SIMILAR TO pattern with an
// optional GROUP, and finally positions with FROM and FOR or TO.
std::u16string TqmSqlsfSubString::TailText()
{
    if (FDateTimeComponent != iUnspec)
        return u" IN " + std::u16string(SqlIntervalUnitName(FDateTimeComponent));
    if (FArg2IsSimilar)
    {
        std::u16string text = u" SIMILAR TO " + ChildText(FArg2);
        if (FSimilarIgnoreCase) text += u" IGNORE CASE ";
        if (FArg3) text += u" GROUP " + FArg3->ToString();
        return text;
    }
    std::u16string text =
        u" FROM " + std::u16string(FFromDirection == dirRight ? u"RIGHT " : u"") + ChildText(FArg2);
    if (FArg3)
    {
        text += FArg3IsTo ? u" TO " : u" FOR ";
        // The direction of the third argument is printed only where it differs from that of FROM,
        // so the absence of a word means the same direction. With both from the right the text
        // reads FROM RIGHT 5 FOR 3; with the third from the left it reads FROM RIGHT 5 FOR LEFT 3.
        if (FArg3Direction != FFromDirection) text += FArg3Direction == dirRight ? u"RIGHT " : u"LEFT ";
        text += FArg3->ToString();
    }
    return text;
}

std::u16string TqmSqlsfSubString::ToString()
{
    return u" SUBSTRING(" + ChildText(FArg1) + TailText() + u")";
}

// Gives the lowest stream layout that can hold the settings of this node. FROM 2 FOR 3 fits layout
// 1, FROM RIGHT 2 or a TO end needs 2, and SIMILAR TO needs 3. The higher layouts extend the lower
// ones, so the most demanding feature is tested first. A new option that is streamed has to be
// considered here too.
int32_t TqmSqlsfSubString::GetVersion() const
{
    if (FArg2IsSimilar) return 3;
    return FFromDirection == dirRight || FArg3IsTo || FArg3Direction == dirRight ? 2 : 1;
}

void TqmSqlsfSubString::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    // OVERLAY uses the same loader and has two more items right after the first argument: the
    // replacement and the date part. Where a date part is given, the record ends there, because
    // that form has no positions, units or directions.
    if (dynamic_cast<TqmSqlsfOverlay*>(this))
    {
        FArgPlacing = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
        FDateTimeComponent = ReadEnum<TqmSqlIntervalDef>(Stream, iSecond, u"a date part");
        if (FDateTimeComponent != iUnspec) return;
    }
    FArg2 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FArg3 = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FPositionUnits = ReadEnum<TqmSqlCharLenResultUnit>(Stream, clruBytes, u"a length unit");
    // These defaults describe what a version 1 stream means: counting from the left, FOR rather
    // than TO, and no pattern. They must be set before the version checks, as the node may hold
    // other values from earlier use.
    FFromDirection = dirLeft;
    FArg3IsTo = false;
    FArg3Direction = dirLeft;
    FArg2IsSimilar = false;
    FSimilarIgnoreCase = false;
    if (Stream.Version() >= 2)
    {
        FFromDirection = ReadEnum<TqmSqlDirection>(Stream, dirRight, u"a direction");
        FArg3IsTo = Stream.ReadBool();
        FArg3Direction = ReadEnum<TqmSqlDirection>(Stream, dirRight, u"a direction");
    }
    if (Stream.Version() >= 3)
    {
        FArg2IsSimilar = Stream.ReadBool();
        FSimilarIgnoreCase = Stream.ReadBool();
    }
}

void TqmSqlsfSubString::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FArg1);
    if (dynamic_cast<TqmSqlsfOverlay*>(this))
    {
        WriteArg(Stream, FArgPlacing);
        Stream.WriteInt(FDateTimeComponent);
        // Mirrors the early return in LoadFromStream. Anything written after a date part would be
        // taken by the reader for the start of the next item.
        if (FDateTimeComponent != iUnspec) return;
    }
    WriteArg(Stream, FArg2);
    Stream.WriteNodeOpt(FArg3);
    Stream.WriteInt(FPositionUnits);
    // The option blocks build on each other: layout 3 contains the block of layout 2 followed by
    // its own two flags, so a pattern also stores directions that it does not print.
    int32_t version = GetVersion();
    if (version >= 2)
    {
        Stream.WriteInt(FFromDirection);
        Stream.WriteBool(FArg3IsTo);
        Stream.WriteInt(FArg3Direction);
    }
    if (version >= 3)
    {
        Stream.WriteBool(FArg2IsSimilar);
        Stream.WriteBool(FSimilarIgnoreCase);
    }
}

std::u16string TqmSqlsfOverlay::ToString()
{
    return u" OVERLAY(" + ChildText(FArg1) + u" PLACING " + ChildText(FArgPlacing) + TailText() + u")";
}

// ---------------------------------------------------------------------------------------------------
// TRIM, CHAR_LENGTH, OCTET_LENGTH

void TqmSqlsfTrim::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfTrim>(*this, Source);
    CloneArgsFrom(source);
    FLTB = source.FLTB;
    TypeKnown = false;
}

bool TqmSqlsfTrim::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfTrim>(*this, ANode);
    return other && other->FLTB == FLTB && ArgsIdentical(*other);
}

std::u16string TqmSqlsfTrim::ToString()
{
    // Indexed directly by FLTB, so the order has to follow TqmSqlLTB. Loaded values are limited to
    // ltbTrailing by ReadEnum, which keeps them inside the table.
    static constexpr const char16_t* cModes[] = {u"BOTH", u"LEADING", u"TRAILING"};
    std::u16string text = u" TRIM(" + std::u16string(cModes[FLTB]) + u" " + ChildText(FArg1);
    if (FArg2) text += u" FROM " + FArg2->ToString();
    return text + u")";
}

// A lone argument is always found in FArg1 after loading, even if the node that was saved held it
// in FArg2. Code that works on a TRIM has to cope with both arrangements.
void TqmSqlsfTrim::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FArg2 = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FLTB = ReadEnum<TqmSqlLTB>(Stream, ltbTrailing, u"a TRIM mode");
}

// TRIM(FROM x) trims blanks from x as TRIM(x) does; the stored form has no place for a missing first
// argument, so it is written as TRIM(x).
void TqmSqlsfTrim::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (FArg1)
    {
        Stream.WriteNode(*FArg1);
        Stream.WriteNodeOpt(FArg2);
    }
    else
    {
        // With neither argument present WriteArg throws, so a TRIM without any operand never gets
        // into a stream.
        WriteArg(Stream, FArg2);
        Stream.WriteNodeOpt(nullptr);
    }
    Stream.WriteInt(FLTB);
}

void TqmSqlsfCharLen::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfCharLen>(*this, Source);
    CloneArgsFrom(source);
    FResultUnit = source.FResultUnit;
    TypeKnown = false;
}

bool TqmSqlsfCharLen::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfCharLen>(*this, ANode);
    return other && other->FResultUnit == FResultUnit && ArgsIdentical(*other);
}

// Only the byte unit is spelled out; for any other unit the text carries no USING part.
std::u16string TqmSqlsfCharLen::ToString()
{
    return u" CHAR_LENGTH(" + ChildText(FArg1) + (FResultUnit == clruBytes ? u" USING OCTETS " : u"") + u")";
}

void TqmSqlsfCharLen::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FResultUnit = ReadEnum<TqmSqlCharLenResultUnit>(Stream, clruBytes, u"a length unit");
}

void TqmSqlsfCharLen::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FArg1);
    Stream.WriteInt(FResultUnit);
}

void TqmSqlsfOctetLen::Assign(TqmSqlNode& Source)
{
    CloneArgsFrom(SameFunction<TqmSqlsfOctetLen>(*this, Source));
    TypeKnown = false;
}

bool TqmSqlsfOctetLen::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfOctetLen>(*this, ANode);
    return other && ArgsIdentical(*other);
}

std::u16string TqmSqlsfOctetLen::ToString()
{
    return u" OCTET_LENGTH(" + ChildText(FArg1) + u")";
}

void TqmSqlsfOctetLen::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
}

void TqmSqlsfOctetLen::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FArg1);
}

// ---------------------------------------------------------------------------------------------------
// CAST

namespace
{

// Opens a CAST record in the extended layout. It is the largest int32_t and lies outside the range
// of field types, so the loader can tell it from the short layout, whose first number is the field
// type itself.
constexpr int32_t cCastFormatMarker = 2147483647;

} // namespace

TqmSqlsfCast::~TqmSqlsfCast()
{
    Clear();
    // Clear does not touch the locale descriptor, so it is released here, once, at the end of the
    // node's life.
    if (FLocaleDesc) qmFree(FLocaleDesc);
}

void TqmSqlsfCast::Clear()
{
    TqmSqlArgsFunc::Clear();
    FreeNode(FCompareFlags);
}

// Replaces the general argument loop. A CAST without expression stands for CAST(NULL AS ...),
// which is constant and hence hsvYes.
void TqmSqlsfCast::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = FExp ? FExp->HasStaticValue(Context) : hsvYes;
}

bool TqmSqlsfCast::IsAggregate(bool Strict)
{
    return FExp && FExp->IsAggregate(Strict);
}

bool TqmSqlsfCast::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return FExp && FExp->IsDeterministic(Context, aWithinRow);
}

void TqmSqlsfCast::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfCast>(*this, Source);
    CloneArgsFrom(source);
    FCompareFlags = CloneChild(source.FCompareFlags, this);
    FCodepage = source.FCodepage;
    FCollationName = source.FCollationName;
    FCharacterSet = source.FCharacterSet;
    FLocale = source.FLocale;
    FDataType = source.FDataType;
    FDecimalPlaces = source.FDecimalPlaces;
    FSize = source.FSize;
    FLocation = source.FLocation;
    TypeKnown = false;
}

// Character set and collation are compared as names through SqlSameText, not with the plain
// equality used for the numbers. FLocation is copied by Assign but left out here, so equal casts
// at different places in a statement still match.
bool TqmSqlsfCast::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfCast>(*this, ANode);
    return other && ArgsIdentical(*other) && other->FDataType == FDataType &&
           other->FDecimalPlaces == FDecimalPlaces && other->FSize == FSize &&
           SqlSameText(CharacterSetStr(), other->CharacterSetStr()) &&
           SqlSameText(CollationNameStr(), other->CollationNameStr()) && other->FCodepage == FCodepage &&
           other->FLocale == FLocale && NodesIdentical(FCompareFlags, other->FCompareFlags);
}

std::u16string TqmSqlsfCast::ToString()
{
    return u" CAST(" + (FExp ? FExp->ToString() : u"NULL") + u" AS " +
           FieldTypeSqlText(FDataType, FDecimalPlaces, FSize) + u" )";
}

void TqmSqlsfCast::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    // The short layout ends after the size, so these values have to be reset beforehand; otherwise
    // a reused node would keep the character set, collation, code page and locale it had.
    FCharacterSet = TqmSqlTokenName();
    FCollationName = TqmSqlTokenName();
    FCodepage = 0;
    FLocale = 0;
    int32_t first = Stream.ReadInt();
    // Two layouts are told apart by the first number. If it is the marker, a format number, which
    // must be 1, and then the field type follow. If it is, say, 5, it already is the field type,
    // and the record stops after FSize.
    bool current = first == cCastFormatMarker;
    if (current)
    {
        if (int32_t format = Stream.ReadInt(); format != 1)
            Stream.RaiseDamaged(Format(u"a CAST of format %d", {format}));
        first = Stream.ReadInt();
    }
    // The check covers both layouts, since by now first holds the field type in either case. It
    // has to come before the cast to TqmFieldType.
    if (first < 0 || first >= qmFieldTypeCount) Stream.RaiseDamaged(Format(u"a field type of %d", {first}));
    FDataType = TqmFieldType(first);
    FDecimalPlaces = Stream.ReadInt();
    FExp = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FSize = Stream.ReadInt();
    if (!current) return;
    FCharacterSet.Set(Stream.ReadWString());
    FCodepage = Stream.ReadInt();
    FCollationName.Set(Stream.ReadWString());
    FLocale = Stream.ReadInt();
    if (Stream.ReadBool())
    {
        // The flags object is stored in the member before it is loaded, so that if reading throws,
        // this node already owns it and Clear will free it.
        FCompareFlags = qmNew<TqmSqlCompareFlags>(this);
        FCompareFlags->LoadFromStream(Stream);
    }
}

// Writes the extended layout throughout, even when the additional fields are empty. The order must
// match LoadFromStream, where the expression sits between decimal places and size. The flag before
// the compare flags tells the reader whether that block follows.
void TqmSqlsfCast::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(cCastFormatMarker);
    Stream.WriteInt(1);
    Stream.WriteInt(FDataType);
    Stream.WriteInt(FDecimalPlaces);
    Stream.WriteNodeOpt(FExp);
    Stream.WriteInt(FSize);
    Stream.WriteWString(CharacterSetStr());
    Stream.WriteInt(FCodepage);
    Stream.WriteWString(CollationNameStr());
    Stream.WriteInt(FLocale);
    Stream.WriteBool(FCompareFlags != nullptr);
    if (FCompareFlags) FCompareFlags->SaveToStream(Stream);
}

// ---------------------------------------------------------------------------------------------------
// EXTRACT and SYSTEM_ROW#

std::u16string_view SqlExtractKeyword(TqmSqlExtractDef aPart)
{
    // Indexed by the enum value, so the sequence has to follow TqmSqlExtractDef, with edISODOY
    // last at index 15. Entry 0 is empty and also serves for values beyond the table: 1 gives
    // YEAR, 16 gives an empty text.
    static constexpr std::u16string_view cKeywords[] = {
        u"",        u"YEAR",           u"QUARTER",       u"MONTH",        u"DAY",     u"HOUR",
        u"MINUTE",  u"SECOND",         u"DAYOFYEAR",     u"ISODAYOFWEEK", u"ISOWEEK", u"ISOMONTH",
        u"ISOYEAR", u"ISOWEEKOFMONTH", u"ISODAYOFMONTH", u"ISODAYOFYEAR"};
    return aPart <= edISODOY ? cKeywords[aPart] : cKeywords[0];
}

void TqmSqlsfExtract::Assign(TqmSqlNode& Source)
{
    auto& source = SameFunction<TqmSqlsfExtract>(*this, Source);
    CloneArgsFrom(source);
    FXDef = source.FXDef;
    TypeKnown = false;
}

bool TqmSqlsfExtract::Equals(TqmSqlNode* ANode)
{
    auto* other = SameClass<TqmSqlsfExtract>(*this, ANode);
    return other && other->FXDef == FXDef && ArgsIdentical(*other);
}

std::u16string TqmSqlsfExtract::ToString()
{
    return u" EXTRACT(" + std::u16string(SqlExtractKeyword(FXDef)) + u" FROM " + ChildText(FArg1) + u")";
}

// ReadEnum admits parts from 0 to edISODOY, the same upper limit that SqlExtractKeyword uses for
// its table.
void TqmSqlsfExtract::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FArg1 = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FXDef = ReadEnum<TqmSqlExtractDef>(Stream, edISODOY, u"an EXTRACT part");
}

void TqmSqlsfExtract::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteArg(Stream, FArg1);
    Stream.WriteInt(FXDef);
}

// There is nothing to copy, as the function has no arguments or options. The call remains for its
// check, which raises an error for a source of another class.
void TqmSqlsfSystemRow::Assign(TqmSqlNode& Source)
{
    SameFunction<TqmSqlsfSystemRow>(*this, Source);
}

// The row number is available as qmtWord32 only; any other expected type is refused instead of
// being converted.
void TqmSqlsfSystemRow::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    if (ExpectedType != qmtWord32) RaiseTypeMismatch(u"");
}

// Without arguments or options, two nodes of this class are always equal.
bool TqmSqlsfSystemRow::Equals(TqmSqlNode* ANode)
{
    return SameClass<TqmSqlsfSystemRow>(*this, ANode) != nullptr;
}

// Turns 1-based SQL positions into a start and count within a text of aLength units. The third
// value is either an end position or a count, and both it and the start may be measured from the
// right. Positions outside the text are not errors but are cut off, down to a count of 0.
TqmSqlTextSpan SqlTextSpan(int64_t aLength, int64_t aStart, bool aStartFromRight, int64_t aThird,
                           bool aThirdIsEnd, bool aThirdFromRight)
{
    // 128 bits hold every sum and difference of 64-bit positions.
    using i128 = __int128;
    const i128 length = aLength;
    // From the right, 1 is the last unit: in a text of length 10, a start of 3 from the right is
    // 10 - 3 + 1 = 8.
    i128 start = aStartFromRight ? length - aStart + 1 : i128(aStart);
    i128 end;
    if (aThirdIsEnd)
        end = aThirdFromRight ? length - aThird + 1 : i128(aThird);
    else if (aThirdFromRight)
    {
        // A count taken from the right runs backwards, so the start becomes the end. With start 8
        // and count 3 the span is 6 to 8. The end must be saved before start is changed.
        end = start;
        start = start - aThird + 1;
    }
    else
        end = start + aThird - 1;
    // Clamping waits until the end is known, so that units before the text use up part of the
    // count. Start -1 with count 4 gives end 2; the start then moves to 1 and 2 units remain, not
    // 4.
    start = std::max<i128>(start, 1);
    end = std::min(end, length);
    // An end before the start, from a negative count or a start behind the text, would make this
    // negative and yields an empty span instead.
    const i128 count = std::max<i128>(end - start + 1, 0);
    // The start is limited to one past the text. With length 10, start 12 and count 3, the end is
    // cut to 10, the count becomes 0 and the result is start 11, count 0. The count cannot exceed
    // the length, as start is at least 1 and end at most the length.
    return {int64_t(std::min(start, length + 1)), int64_t(count)};
}

} // namespace qm
