/*
 * Implements copying, comparing, printing, walking and streaming for the SQL predicate nodes: IN,
 * EXISTS, UNIQUE, MATCH, ALL/ANY, LIKE, SIMILAR TO, IS and CONTAINS. A predicate keeps its
 * operands as child nodes, cloned or read with the predicate passed as their parent, and most
 * operations do their own flags here and hand the rest to those children. LoadFromStream has to
 * read fields in exactly the order SaveToStream wrote them, so the two change together. Traverse
 * reports a node before its children and enters a subquery only when nested ones are wanted.
 * CheckIfStatic stores its verdict in senHasStaticValue, while IsDeterministic computes its answer
 * on every call.
 */
#include "sql/qmsqlCondExpPredicates.h"

#include "platform/Format.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpLikePattern.h"
#include "sql/qmsqlRegEx.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// TqmSqlIn is registered as abstract because it only serves as the common base of the value-list
// and subquery forms; the second argument of each entry names the parent class.
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlIn, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlInSimple, TqmSqlIn)
QM_SQL_NODE_CLASS_INFO(TqmSqlInSub, TqmSqlIn)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPIn, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPExists, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPUnique, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPMatch, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlAllOrAnyClause, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPLike, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPSimilar, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPIs, TqmSqlCP)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPIsNullFilterOnField, TqmSqlCPIs)
QM_SQL_NODE_CLASS_INFO(TqmSqlFullTextSearchFactor, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlFullTextSearchTerm, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCPContains, TqmSqlCP)

namespace
{

// A subquery is walked only when the traversal asks for nested subqueries.
void TraverseSubquery(TqmSqlNode* aSubquery, const TqmSqlCallback& Callback, void* UserData,
                      bool IncludeNested)
{
    if (IncludeNested) TraverseChild(aSubquery, Callback, UserData, IncludeNested);
}

// Writes a child that the format requires. A null child throws instead of leaving a gap that the
// matching ReadNodeOf could not detect as an absent node. aWhat is spliced into the message, so
// "its subquery" yields "A node without its subquery is streamed". Fields the caller wrote before
// this call are already in the stream when it throws.
template <class T> void WriteChild(TqmSqlPSMWriter& aStream, T* aChild, const char16_t* aWhat)
{
    if (!aChild) throw EAssertionFailed(std::u16string(u"A node without ") + aWhat + u" is streamed");
    aStream.WriteNode(*aChild);
}

// An absent operand counts as deterministic, so a LIKE without an ESCAPE part is judged by its
// value and pattern alone.
bool Deterministic(TqmSqlSimpleExpression* aExpression, TqmSqlContext* Context, bool aWithinRow)
{
    return !aExpression || aExpression->IsDeterministic(Context, aWithinRow);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// IN

std::u16string TqmSqlIn::ToString()
{
    // The explicit std::u16string is needed because two character pointers cannot be added. The
    // text starts with a space so that TqmSqlCPIn can append it straight to its value: operand
    // text "1" with FNegated set gives " NOT IN (1)".
    return (FNegated ? u" NOT" : u"") + std::u16string(u" IN (") + OperandText() + u")";
}

TqmSqlInSimple::~TqmSqlInSimple()
{
    FreeNode(FSimpleExp);
}

void TqmSqlInSimple::CheckIfStatic(TqmSqlContext* Context)
{
    // Without a list there is nothing that could vary, so the clause counts as static.
    senHasStaticValue = FSimpleExp ? FSimpleExp->HasStaticValue(Context) : hsvYes;
}

bool TqmSqlInSimple::IsDeterministic(TqmSqlContext* Context, bool)
{
    return !FSimpleExp || FSimpleExp->IsDeterministic(Context);
}

// The clone gets this node as its parent, so the two trees share no children and either can be
// changed or freed without touching the other.
void TqmSqlInSimple::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlInSimple>(Source);
    FNegated = source.FNegated;
    ReplaceChild(FSimpleExp, CloneChild(source.FSimpleExp, this));
}

bool TqmSqlInSimple::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlInSimple*>(ANode);
    // The cast gives null both for a null argument and for a node of another class, so either one
    // compares as unequal. The subquery form of IN therefore never equals the list form.
    return other && other->FNegated == FNegated && NodesIdentical(FSimpleExp, other->FSimpleExp);
}

std::u16string TqmSqlInSimple::OperandText()
{
    return ChildText(FSimpleExp);
}

void TqmSqlInSimple::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    // FSimpleExp is read after the callback has run, so a callback that swaps the list has the new
    // one walked.
    TraverseChild(FSimpleExp, Callback, UserData, IncludeNested);
}

void TqmSqlInSimple::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FNegated = Stream.ReadBool();
    // ReadNodeOf demands a TqmSqlSimpleExpressionList here, which is narrower than the plain
    // expression that the other predicates accept as a value.
    ReplaceChild(FSimpleExp, Stream.ReadNodeOf<TqmSqlSimpleExpressionList>(this));
}

void TqmSqlInSimple::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FNegated);
    WriteChild(Stream, FSimpleExp, u"its value list");
}

TqmSqlInSub::~TqmSqlInSub()
{
    FreeNode(FSubQuery);
    // The subquery is released first, while the context still exists. The exchange clears fContext
    // before the context's destructor runs, so code reached from that destructor finds null and
    // not a half-destroyed object.
    delete std::exchange(fContext, nullptr);
}

void TqmSqlInSub::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlInSub>(Source);
    FNegated = source.FNegated;
    ReplaceChild(FSubQuery, CloneChild(source.FSubQuery, this));
}

bool TqmSqlInSub::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlInSub*>(ANode);
    return other && other->FNegated == FNegated && NodesIdentical(FSubQuery, other->FSubQuery);
}

std::u16string TqmSqlInSub::OperandText()
{
    return ChildText(FSubQuery);
}

void TqmSqlInSub::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    // The callback has already seen the IN clause itself, so a walk without IncludeNested still
    // reports that a subquery form is present; it just does not look inside.
    TraverseSubquery(FSubQuery, Callback, UserData, IncludeNested);
}

void TqmSqlInSub::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FNegated = Stream.ReadBool();
    ReplaceChild(FSubQuery, Stream.ReadNodeOf<TqmSqlSELECT>(this));
}

void TqmSqlInSub::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FNegated);
    WriteChild(Stream, FSubQuery, u"its subquery");
}

TqmSqlCPIn::~TqmSqlCPIn()
{
    Clear();
}

void TqmSqlCPIn::Clear()
{
    FreeNode(FSimpleExp);
    FreeNode(FInClause);
}

void TqmSqlCPIn::CheckIfStatic(TqmSqlContext* Context)
{
    // The field holds hsvNo while the operands are examined, so if that throws, the node is left
    // marked as not static and not with an earlier verdict.
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass({FSimpleExp, FInClause}, Context);
}

bool TqmSqlCPIn::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return Deterministic(FSimpleExp, Context, aWithinRow);
}

// Source must be a different node, because Clear releases this node's children before the source's
// are cloned. TypeChecked is reset since the new operands have not been checked in this node.
void TqmSqlCPIn::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPIn>(Source);
    Clear();
    FSimpleExp = CloneChild(source.FSimpleExp, this);
    FInClause = CloneChild(source.FInClause, this);
    TypeChecked = false;
}

bool TqmSqlCPIn::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPIn*>(ANode);
    return other && NodesIdentical(FSimpleExp, other->FSimpleExp) &&
           NodesIdentical(FInClause, other->FInClause);
}

std::u16string TqmSqlCPIn::ToString()
{
    // No separator is added, as the clause text brings its own leading space: "A" and " NOT IN
    // (1)" join to "A NOT IN (1)". The negation belongs to the clause and not to this node.
    return ChildText(FSimpleExp) + ChildText(FInClause);
}

void TqmSqlCPIn::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExp, Callback, UserData, IncludeNested);
    // The clause is walked whatever IncludeNested says. When it is a TqmSqlInSub, its own Traverse
    // decides whether to go on into the subquery.
    TraverseChild(FInClause, Callback, UserData, IncludeNested);
}

void TqmSqlCPIn::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    // The clause comes before the value in the stream, the reverse of the printed order. Asking
    // for the base class TqmSqlIn lets either form of the clause be read.
    FInClause = Stream.ReadNodeOf<TqmSqlIn>(this);
    FSimpleExp = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
}

void TqmSqlCPIn::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteChild(Stream, FInClause, u"its IN clause");
    WriteChild(Stream, FSimpleExp, u"its value");
}

// ---------------------------------------------------------------------------------------------------
// EXISTS, UNIQUE, MATCH, ALL/ANY

TqmSqlCPExists::~TqmSqlCPExists()
{
    // A call made in a destructor resolves to this class's Clear, never to one of a derived class,
    // so a derived class that owns more has to release it in its own destructor.
    Clear();
}

void TqmSqlCPExists::Clear()
{
    FreeNode(FSubQuery);
}

void TqmSqlCPExists::Assign(TqmSqlNode& Source)
{
    ReplaceChild(FSubQuery, CloneChild(AssignSource<TqmSqlCPExists>(Source).FSubQuery, this));
}

bool TqmSqlCPExists::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPExists*>(ANode);
    return other && NodesIdentical(FSubQuery, other->FSubQuery);
}

std::u16string TqmSqlCPExists::ToString()
{
    return u" EXISTS (" + ChildText(FSubQuery) + u")";
}

void TqmSqlCPExists::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseSubquery(FSubQuery, Callback, UserData, IncludeNested);
}

void TqmSqlCPExists::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The subquery must be a TqmSqlSELECT; the UNIQUE predicate asks for the wider-named
    // TqmSqlTableExp, so the two readers are not interchangeable.
    ReplaceChild(FSubQuery, Stream.ReadNodeOf<TqmSqlSELECT>(this));
}

void TqmSqlCPExists::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteChild(Stream, FSubQuery, u"its subquery");
}

TqmSqlCPUnique::~TqmSqlCPUnique()
{
    Clear();
}

void TqmSqlCPUnique::Clear()
{
    FreeNode(FSubQuery);
}

void TqmSqlCPUnique::Assign(TqmSqlNode& Source)
{
    ReplaceChild(FSubQuery, CloneChild(AssignSource<TqmSqlCPUnique>(Source).FSubQuery, this));
}

bool TqmSqlCPUnique::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPUnique*>(ANode);
    return other && NodesIdentical(FSubQuery, other->FSubQuery);
}

std::u16string TqmSqlCPUnique::ToString()
{
    return u" UNIQUE (" + ChildText(FSubQuery) + u")";
}

void TqmSqlCPUnique::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseSubquery(FSubQuery, Callback, UserData, IncludeNested);
}

void TqmSqlCPUnique::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Reads a TqmSqlTableExp, where EXISTS, ALL/ANY and IN read a TqmSqlSELECT. Changing the type
    // requested here changes which stored trees can be loaded.
    ReplaceChild(FSubQuery, Stream.ReadNodeOf<TqmSqlTableExp>(this));
}

void TqmSqlCPUnique::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteChild(Stream, FSubQuery, u"its subquery");
}

TqmSqlCPMatch::~TqmSqlCPMatch()
{
    Clear();
}

void TqmSqlCPMatch::Clear()
{
    FreeNode(FSimpleExp);
    FreeNode(FSubQuery);
}

bool TqmSqlCPMatch::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return Deterministic(FSimpleExp, Context, aWithinRow);
}

// Source must be another node, since Clear runs before its children are cloned. Both options are
// copied along with the operands, because Equals and ToString depend on them.
void TqmSqlCPMatch::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPMatch>(Source);
    Clear();
    FOption = source.FOption;
    FUnique = source.FUnique;
    FSimpleExp = CloneChild(source.FSimpleExp, this);
    FSubQuery = CloneChild(source.FSubQuery, this);
}

bool TqmSqlCPMatch::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPMatch*>(ANode);
    return other && other->FOption == FOption && other->FUnique == FUnique &&
           NodesIdentical(FSimpleExp, other->FSimpleExp) && NodesIdentical(FSubQuery, other->FSubQuery);
}

std::u16string TqmSqlCPMatch::ToString()
{
    // UNIQUE is printed before PARTIAL or FULL, and moUnspec adds no word. With value text "A",
    // subquery text "S", FUnique set and moPartial, the result is "A MATCH UNIQUE PARTIAL(S)".
    std::u16string text = ChildText(FSimpleExp) + u" MATCH";
    if (FUnique) text += u" UNIQUE";
    if (FOption == moPartial) text += u" PARTIAL";
    if (FOption == moFull) text += u" FULL";
    return text + u"(" + ChildText(FSubQuery) + u")";
}

void TqmSqlCPMatch::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExp, Callback, UserData, IncludeNested);
    TraverseSubquery(FSubQuery, Callback, UserData, IncludeNested);
}

void TqmSqlCPMatch::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    int32_t option = Stream.ReadInt();
    // The number is checked before the cast, so FOption can only receive a value between moUnspec
    // and moFull. This relies on RaiseDamaged not returning.
    if (option < moUnspec || option > moFull) Stream.RaiseDamaged(Format(u"a MATCH option of %d", {option}));
    FOption = TqmSqlMatchOption(option);
    FUnique = Stream.ReadBool();
    FSimpleExp = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FSubQuery = ReadChildOpt<TqmSqlSELECT>(Stream, this);
}

void TqmSqlCPMatch::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FOption);
    Stream.WriteBool(FUnique);
    // Both operands are written as optional, so a MATCH lacking either can be saved and loaded
    // again, whereas the other predicates throw for a missing required child. LoadFromStream has
    // to use ReadChildOpt to match.
    Stream.WriteNodeOpt(FSimpleExp);
    Stream.WriteNodeOpt(FSubQuery);
}

TqmSqlAllOrAnyClause::~TqmSqlAllOrAnyClause()
{
    FreeNode(FSubQuery);
}

void TqmSqlAllOrAnyClause::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlAllOrAnyClause>(Source);
    FAll = source.FAll;
    ReplaceChild(FSubQuery, CloneChild(source.FSubQuery, this));
}

bool TqmSqlAllOrAnyClause::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlAllOrAnyClause*>(ANode);
    return other && other->FAll == FAll && NodesIdentical(FSubQuery, other->FSubQuery);
}

std::u16string TqmSqlAllOrAnyClause::ToString()
{
    // FAll alone separates the two forms, so a clause loaded with the flag false prints as ANY.
    // The spaces around the keyword let the text follow an operator directly.
    return (FAll ? u" ALL " : u" ANY ") + std::u16string(u"(") + ChildText(FSubQuery) + u")";
}

void TqmSqlAllOrAnyClause::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseSubquery(FSubQuery, Callback, UserData, IncludeNested);
}

void TqmSqlAllOrAnyClause::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FAll = Stream.ReadBool();
    ReplaceChild(FSubQuery, Stream.ReadNodeOf<TqmSqlSELECT>(this));
}

void TqmSqlAllOrAnyClause::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FAll);
    WriteChild(Stream, FSubQuery, u"its subquery");
}

// ---------------------------------------------------------------------------------------------------
// LIKE and SIMILAR TO

TqmSqlCPLike::~TqmSqlCPLike()
{
    Clear();
}

// Besides the three SQL operands this drops FArgExpression and the prepared pattern. Assign and
// LoadFromStream call it first, so neither can leave working data from the old operands beside the
// new ones.
void TqmSqlCPLike::Clear()
{
    FreeNode(FSimpleExp);
    FreeNode(FPatternExp);
    FreeNode(FEscapeExp);
    FreeNode(FArgExpression);
    FreePattern();
}

void TqmSqlCPLike::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    // Only the three SQL operands decide the class; FArgExpression is left out, as it is in
    // Equals, Traverse and the stream.
    senHasStaticValue = CompositeStaticClass({FSimpleExp, FPatternExp, FEscapeExp}, Context);
}

bool TqmSqlCPLike::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return Deterministic(FSimpleExp, Context, aWithinRow) && Deterministic(FEscapeExp, Context, aWithinRow) &&
           Deterministic(FPatternExp, Context, aWithinRow);
}

// FArgExpression and the prepared pattern are not taken from the source: Clear empties them here,
// and TypeChecked is reset so that the copy goes through its own type check. Source must not be
// this node, or its operands would be gone before cloning.
void TqmSqlCPLike::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPLike>(Source);
    Clear();
    FIgnoreCase = source.FIgnoreCase;
    FNegated = source.FNegated;
    FSimpleExp = CloneChild(source.FSimpleExp, this);
    FPatternExp = CloneChild(source.FPatternExp, this);
    FEscapeExp = CloneChild(source.FEscapeExp, this);
    TypeChecked = false;
}

bool TqmSqlCPLike::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPLike*>(ANode);
    return other && other->FNegated == FNegated && other->FIgnoreCase == FIgnoreCase &&
           NodesIdentical(FSimpleExp, other->FSimpleExp) && NodesIdentical(FPatternExp, other->FPatternExp) &&
           NodesIdentical(FEscapeExp, other->FEscapeExp);
}

std::u16string TqmSqlCPLike::ToString()
{
    // The optional parts come in a fixed order, ESCAPE before IGNORE CASE. With texts "A" and "P",
    // FNegated and FIgnoreCase set and no escape, the result is "A NOT LIKE P IGNORE CASE".
    std::u16string text =
        ChildText(FSimpleExp) + (FNegated ? u" NOT" : u"") + u" LIKE " + ChildText(FPatternExp);
    if (FEscapeExp) text += u" ESCAPE" + FEscapeExp->ToString();
    if (FIgnoreCase) text += u" IGNORE CASE";
    return text;
}

void TqmSqlCPLike::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    // The escape operand may be absent and is passed on unfiltered, so TraverseChild has to accept
    // null.
    for (TqmSqlSimpleExpression* operand : {FSimpleExp, FPatternExp, FEscapeExp})
        TraverseChild(operand, Callback, UserData, IncludeNested);
}

void TqmSqlCPLike::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    // The optional escape leads the stream and the value closes it, so the order is neither that
    // of the fields in Assign nor that of the printed text.
    FEscapeExp = ReadChildOpt<TqmSqlSimpleExpression>(Stream, this);
    FIgnoreCase = Stream.ReadBool();
    FNegated = Stream.ReadBool();
    FPatternExp = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FSimpleExp = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
}

void TqmSqlCPLike::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteNodeOpt(FEscapeExp);
    Stream.WriteBool(FIgnoreCase);
    Stream.WriteBool(FNegated);
    WriteChild(Stream, FPatternExp, u"its pattern");
    WriteChild(Stream, FSimpleExp, u"its value");
}

TqmSqlCPSimilar::~TqmSqlCPSimilar()
{
    Clear();
}

// The regular expression goes together with the pattern operand, so a node refilled by Assign or
// LoadFromStream does not keep one belonging to its former pattern.
void TqmSqlCPSimilar::Clear()
{
    FreeNode(FSimpleExp);
    FreeNode(FPatternExp);
    FreeNode(FArgExpression);
    FreeRegEx();
}

void TqmSqlCPSimilar::CheckIfStatic(TqmSqlContext* Context)
{
    // Dropped before the class is worked out, so that no regular expression held from before this
    // check outlives it, whichever class results. The LIKE version has no such step.
    FreeRegEx();
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass({FSimpleExp, FPatternExp}, Context);
}

bool TqmSqlCPSimilar::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return Deterministic(FSimpleExp, Context, aWithinRow) && Deterministic(FPatternExp, Context, aWithinRow);
}

// Neither FArgExpression nor the regular expression is copied; Clear removes this node's own, and
// resetting TypeChecked makes the copy subject to a fresh check. As Clear comes first, Source must
// be a different node.
void TqmSqlCPSimilar::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPSimilar>(Source);
    Clear();
    FIgnoreCase = source.FIgnoreCase;
    FNegated = source.FNegated;
    FSimpleExp = CloneChild(source.FSimpleExp, this);
    FPatternExp = CloneChild(source.FPatternExp, this);
    TypeChecked = false;
}

bool TqmSqlCPSimilar::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPSimilar*>(ANode);
    return other && other->FNegated == FNegated && other->FIgnoreCase == FIgnoreCase &&
           NodesIdentical(FSimpleExp, other->FSimpleExp) && NodesIdentical(FPatternExp, other->FPatternExp);
}

std::u16string TqmSqlCPSimilar::ToString()
{
    // With texts "A" and "P" and both flags set this gives "A NOT SIMILAR TO P IGNORE CASE".
    // Unlike LIKE there is no ESCAPE part to place between them.
    return ChildText(FSimpleExp) + (FNegated ? u" NOT" : u"") + u" SIMILAR TO " + ChildText(FPatternExp) +
           (FIgnoreCase ? u" IGNORE CASE" : u"");
}

void TqmSqlCPSimilar::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExp, Callback, UserData, IncludeNested);
    TraverseChild(FPatternExp, Callback, UserData, IncludeNested);
}

void TqmSqlCPSimilar::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FIgnoreCase = Stream.ReadBool();
    FNegated = Stream.ReadBool();
    FPatternExp = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
    FSimpleExp = Stream.ReadNodeOf<TqmSqlSimpleExpression>(this);
}

void TqmSqlCPSimilar::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FIgnoreCase);
    Stream.WriteBool(FNegated);
    WriteChild(Stream, FPatternExp, u"its pattern");
    WriteChild(Stream, FSimpleExp, u"its value");
}

// ---------------------------------------------------------------------------------------------------
// IS

TqmSqlCPIs::~TqmSqlCPIs()
{
    Clear();
    // Clear leaves ScratchArgExp alone, so it lasts until the node is destroyed and has to be
    // freed here separately.
    FreeNode(ScratchArgExp);
}

void TqmSqlCPIs::Clear()
{
    FreeNode(FSimpleExp);
}

void TqmSqlCPIs::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass({FSimpleExp}, Context);
}

bool TqmSqlCPIs::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return Deterministic(FSimpleExp, Context, aWithinRow);
}

void TqmSqlCPIs::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPIs>(Source);
    FIsOp = source.FIsOp;
    FUnaryNot = source.FUnaryNot;
    // Only the operand is replaced and Clear is not used, so ScratchArgExp stays with this node
    // and is not taken from the source.
    ReplaceChild(FSimpleExp, CloneChild(source.FSimpleExp, this));
    TypeChecked = false;
}

bool TqmSqlCPIs::Equals(TqmSqlNode* ANode)
{
    // The cast also accepts the derived TqmSqlCPIsNullFilterOnField, so such a node can equal a
    // plain IS node with the same operator, negation and value.
    auto* other = dynamic_cast<TqmSqlCPIs*>(ANode);
    return other && other->FIsOp == FIsOp && other->FUnaryNot == FUnaryNot &&
           NodesIdentical(FSimpleExp, other->FSimpleExp);
}

std::u16string TqmSqlCPIs::ToString()
{
    // Indexed directly by FIsOp, so the entries must follow the order of TqmSqlIsOp from ioNull to
    // ioUnknown, and a new operator needs its text here. For example, value text "A" with ioNull
    // and FUnaryNot gives "A IS NOT NULL".
    static constexpr const char16_t* cTexts[] = {u"NULL", u"TRUE", u"FALSE", u"UNKNOWN"};
    return ChildText(FSimpleExp) + u" IS" + (FUnaryNot ? u" NOT" : u"") + u" " + cTexts[FIsOp];
}

void TqmSqlCPIs::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExp, Callback, UserData, IncludeNested);
}

void TqmSqlCPIs::LoadFromStream(TqmSqlPSMReader& Stream)
{
    int32_t op = Stream.ReadInt();
    // This range check also protects ToString, which uses the operator as an index into its text
    // table. It stands before any field is changed, so a rejected operator leaves the node as it
    // was.
    if (op < ioNull || op > ioUnknown) Stream.RaiseDamaged(Format(u"an IS operator of %d", {op}));
    FIsOp = TqmSqlIsOp(op);
    ReplaceChild(FSimpleExp, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
    FUnaryNot = Stream.ReadBool();
}

void TqmSqlCPIs::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FIsOp);
    WriteChild(Stream, FSimpleExp, u"its value");
    Stream.WriteBool(FUnaryNot);
}

// ---------------------------------------------------------------------------------------------------
// CONTAINS

TqmSqlFullTextSearchFactor::~TqmSqlFullTextSearchFactor()
{
    FreeNode(FExpr);
}

void TqmSqlFullTextSearchFactor::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlFullTextSearchFactor>(Source);
    FNegated = source.FNegated;
    FStartsWith = source.FStartsWith;
    ReplaceChild(FExpr, CloneChild(source.FExpr, this));
}

bool TqmSqlFullTextSearchFactor::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFullTextSearchFactor*>(ANode);
    return other && other->FNegated == FNegated && other->FStartsWith == FStartsWith &&
           NodesIdentical(FExpr, other->FExpr);
}

std::u16string TqmSqlFullTextSearchFactor::ToString()
{
    // There is always a leading space, with or without NOT. Word text "w" with both flags set
    // gives " NOT STARTS WITH w".
    return (FNegated ? u" NOT " : u" ") + std::u16string(FStartsWith ? u"STARTS WITH " : u"") +
           ChildText(FExpr);
}

void TqmSqlFullTextSearchFactor::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FExpr, Callback, UserData, IncludeNested);
}

void TqmSqlFullTextSearchFactor::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FExpr, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
    FNegated = Stream.ReadBool();
    // Streams before version 2 do not hold this flag. The version test comes first so that nothing
    // is read from them, and FStartsWith becomes false instead of keeping an earlier value.
    FStartsWith = Stream.Version() >= 2 && Stream.ReadBool();
}

void TqmSqlFullTextSearchFactor::SaveToStream(TqmSqlPSMWriter& Stream)
{
    WriteChild(Stream, FExpr, u"its word");
    Stream.WriteBool(FNegated);
    // The flag is written only from version 2 on, so a STARTS WITH factor saved in version 1 loads
    // back as a plain one. The version tested here must agree with the one the reader sees, or
    // every later field would be read out of step.
    if (GetVersion() >= 2) Stream.WriteBool(FStartsWith);
}

void TqmSqlFullTextSearchTerm::Assign(TqmSqlNode& Source)
{
    // The factors are cloned with this term as their parent, so the copy does not depend on the
    // source staying alive.
    Factors.CloneFrom(AssignSource<TqmSqlFullTextSearchTerm>(Source).Factors, this);
}

bool TqmSqlFullTextSearchTerm::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFullTextSearchTerm*>(ANode);
    return other && Factors.EqualTo(other->Factors);
}

std::u16string TqmSqlFullTextSearchTerm::ToString()
{
    // The factors of one term are joined by AND and the terms of a CONTAINS by OR, so the tree is
    // an OR of ANDs.
    return Factors.Join(u"AND ");
}

void TqmSqlFullTextSearchTerm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    Factors.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlFullTextSearchTerm::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Factors.Load(Stream, this);
}

void TqmSqlFullTextSearchTerm::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Factors.Save(Stream);
}

void TqmSqlCPContains::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCPContains>(Source);
    FIndexName = source.FIndexName;
    Terms.CloneFrom(source.Terms, this);
}

bool TqmSqlCPContains::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCPContains*>(ANode);
    // Index names are compared with SqlSameText on their string form, not token against token, so
    // where each name came from in the SQL text does not matter.
    return other && SqlSameText(IndexNameStr(), other->IndexNameStr()) && Terms.EqualTo(other->Terms);
}

std::u16string TqmSqlCPContains::ToString()
{
    return u"CONTAINS(" + IndexNameStr() + u"," + Terms.Join(u"OR ") + u")";
}

void TqmSqlCPContains::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    Terms.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlCPContains::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The token is detached before the streamed name is set, so the node does not stay tied to a
    // token from an earlier parse.
    FIndexName.SetToken(nullptr);
    FIndexName.Set(Stream.ReadLString());
    Terms.Load(Stream, this);
}

void TqmSqlCPContains::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Only the name's text is stored; the token itself never reaches the stream, which is why
    // loading starts by clearing it.
    Stream.WriteLString(IndexNameStr());
    Terms.Save(Stream);
}

} // namespace qm
