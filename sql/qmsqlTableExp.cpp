/*
 * Holds the tree nodes of a SQL query expression and turns them into rows, text, copies or
 * comparisons. A TqmSqlTableExp passes a request down through TqmSqlNonJoinTableExp,
 * TqmSqlNonJoinTableTerm and TqmSqlNonJoinTablePrimary to a SELECT, a nested expression or a
 * stored call; UNION and EXCEPT operands are combined in the expression, INTERSECT operands in the
 * term. GetResultTable leaves a table proxy with the tree, whereas Execute hands a cursor to the
 * caller. Tables that a node combined are freed by ReleaseResultTable, Unbind or the destructor.
 * The VALUES nodes at the end keep plain literals as tokens until an expression is asked for.
 */
#include "sql/qmsqlTableExp.h"

#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlPSMStatements.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlTableExp, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTableRef, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTableRefList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlUsingItem, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlUsingList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlJoinTableExp, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNonJoinTableExp, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNonJoinTableTerm, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNonJoinTablePrimary, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlValueItem, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlValueList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlValueListList, TqmSqlNodeList)

// ---------------------------------------------------------------------------------------------------
// Call arguments

TqmSqlExecParm::~TqmSqlExecParm()
{
    TqmSqlNode::FreeNode(FValueExp);
}

TqmSqlExecParmList::~TqmSqlExecParmList()
{
    for (TqmSqlExecParm* item : fItems)
        qmFree(item);
}

void TqmSqlExecParmList::Add(TqmSqlSimpleExpression* aValueExp)
{
    // Growing the vector first means that push_back cannot fail for lack of memory after the
    // parameter object has been made, which would leave it without an owner.
    fItems.reserve(fItems.size() + 1);
    fItems.push_back(qmNew<TqmSqlExecParm>(aValueExp));
}

void TqmSqlExecParmList::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) const
{
    for (TqmSqlExecParm* item : fItems)
        TraverseChild(item->FValueExp, Callback, UserData, IncludeNested);
}

// ---------------------------------------------------------------------------------------------------
// Query expressions

TqmSqlTableExp::~TqmSqlTableExp()
{
    FreeResultTable();
    FreeNode(FJoinTableExp);
    FreeNode(FNonJoinTableExp);
    FreeNode(FNestedTableExp);
    FSetTerms.Clear();
}

void TqmSqlTableExp::AddSetTerm(TqmSqlNonJoinTableTerm* SetTerm, TqmSqlSetOp SetOp, bool All)
{
    // The operator and the ALL flag are kept on the right-hand operand. For A UNION ALL B, the
    // term B carries soUnion and FAll, while A is the expression's own first operand.
    FSetTerms.Add(SetTerm);
    SetTerm->FSetOp = SetOp;
    SetTerm->FAll = All;
}

TqmSqlSELECT* TqmSqlTableExp::SingleSelect() const
{
    // Set terms here mean UNION or EXCEPT, set primaries in the term mean INTERSECT; either one
    // leaves more than one SELECT and gives null. A primary that holds a parenthesised expression
    // or a stored call also gives null, as its FSelectSt is empty.
    if (FNestedTableExp || FJoinTableExp || !FNonJoinTableExp || FSetTerms.Count() > 0) return nullptr;
    TqmSqlNonJoinTableTerm* term = FNonJoinTableExp->FNonJoinTableTerm;
    if (!term || term->FSetPrimaries.Count() > 0 || !term->FNonJoinTablePrimary) return nullptr;
    return term->FNonJoinTablePrimary->FSelectSt;
}

namespace
{

// Replaces a child by a clone of the source's child, with aParent as the parent of the clone. The
// old child is freed first; an absent source child makes no clone.
template <class T> void CloneInto(T*& aTarget, T* aSource, TqmSqlNode* aParent)
{
    TqmSqlNode::FreeNode(aTarget);
    if (aSource) aTarget = static_cast<T*>(aSource->Clone(aParent));
}

[[noreturn]] void RaiseMissingOperand(const char16_t* aWhat)
{
    throw EAssertionFailed(std::u16string(u"qmsqlTableExp: ") + aWhat + u" without operand");
}

// Frees a result table when aOwner owns it.
void ReleaseOwned(TqmSqlTableProxy*& aTable, TqmObject* aOwner)
{
    // The caller's pointer is cleared in both cases, but a table with another owner is left alive
    // for that owner. The owner link is cut before the free, so the table is no longer tied to
    // aOwner when it goes.
    TqmSqlTableProxy* table = std::exchange(aTable, nullptr);
    if (!table || table->Owner() != aOwner) return;
    table->SetOwner(nullptr);
    qmFree(table);
}

// Hands a combined result out as the caller's cursor; the proxy goes, the cursor stays open.
void HandOut(TqmSqlTableProxy* aResult, bool& aLiveResult, TqmAbstractCursor*& aCursor)
{
    // The cursor is read while the proxy still exists, and SetLeaveCursorOpen must come before the
    // free, or the caller would receive a cursor closed along with its proxy. A combined result is
    // reported as not live.
    aCursor = aResult->Cursor();
    aLiveResult = false;
    aResult->SetLeaveCursorOpen(true);
    aResult->SetOwner(nullptr);
    qmFree(aResult);
}

} // namespace

// Frees without looking at the owner; ReleaseResultTable and Unbind check it before they call. The
// field is emptied first, so a second call does nothing.
void TqmSqlTableExp::FreeResultTable()
{
    if (TqmSqlTableProxy* table = std::exchange(FResultTable, nullptr))
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
}

TqmSqlTableProxy* TqmSqlTableExp::GetResultTable(TqmSqlContext* Context, bool aNeedData)
{
    TqmSqlNodeUse use(*this);
    if (FSetTerms.Count() == 0)
    {
        // With no set terms nothing is combined here: the single operand makes and keeps the
        // table, and FResultTable stays untouched.
        if (FNestedTableExp) return FNestedTableExp->GetResultTable(Context, aNeedData);
        if (FJoinTableExp)
        {
            // The join builds its table in the first call and hands it out in the second, so
            // aNeedData has to go to the first.
            FJoinTableExp->EnsureResultTable(aNeedData, Context);
            return FJoinTableExp->GetResultTable(Context);
        }
        if (FNonJoinTableExp) return FNonJoinTableExp->GetResultTable(Context, aNeedData);
        RaiseMissingOperand(u"a query expression");
    }
    TqmSqlTableProxy* combined = CombineSetTerms(Context);
    // A proxy handed out earlier stays valid: the new rows move into it.
    if (FResultTable)
    {
        FResultTable->TransplantCursorFrom(combined);
        return FResultTable;
    }
    return FResultTable = combined;
}

bool TqmSqlTableExp::CheckNoDups(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    // Duplicates can be found only in rows that were read, hence the data is requested.
    return !GetResultTable(Context, true)->HasDuplicates(Context, true);
}

void TqmSqlTableExp::ReleaseResultTable()
{
    TqmSqlNodeUse use(*this);
    if (FResultTable && FResultTable->Owner() == this) FreeResultTable();
    if (FNestedTableExp) FNestedTableExp->ReleaseResultTable();
    if (FNonJoinTableExp) FNonJoinTableExp->ReleaseResultTable();
    for (int32_t i = 0; i < FSetTerms.Count(); ++i)
        FSetTerms.Get(i)->ReleaseResultTable();
}

uint32_t TqmSqlTableExp::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                                 int32_t& RecordsRead, int32_t& RowsAffected)
{
    TqmSqlNodeUse use(*this);
    if (FSetTerms.Count() == 0)
    {
        if (FNestedTableExp)
            return FNestedTableExp->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
        if (FJoinTableExp) return FJoinTableExp->Execute(Context, aLiveResult, RecordsRead, aCursor);
        if (FNonJoinTableExp)
            return FNonJoinTableExp->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
        RaiseMissingOperand(u"a query expression");
    }
    // The cursor passed in is freed before it is replaced. This happens in the combining branch;
    // with one operand, the incoming cursor goes to that operand's Execute as it is.
    qmFreeAndNil(aCursor);
    HandOut(CombineSetTerms(Context), aLiveResult, aCursor);
    return 0;
}

bool TqmSqlTableExp::WhereIsValidFilterStatement()
{
    // Answers false instead of throwing for joins, nested expressions and UNION or EXCEPT, unlike
    // FilterSelect, so a filter can be tested before it is evaluated.
    if (FSetTerms.Count() > 0 || FNestedTableExp || FJoinTableExp || !FNonJoinTableExp) return false;
    TqmSqlNonJoinTableTerm* term = FNonJoinTableExp->FNonJoinTableTerm;
    TqmSqlNonJoinTablePrimary* primary = term ? term->FNonJoinTablePrimary : nullptr;
    return primary && primary->FSelectSt && primary->FSelectSt->WhereIsValidFilterStatement();
}

void TqmSqlTableExp::BindWhere(TqmSqlContext* aContext)
{
    if (TqmSqlSELECT* select = SingleSelect()) select->BindWhere(aContext);
}

namespace
{

// The SELECT a record filter evaluates; the other forms are refused.
TqmSqlSELECT& FilterSelect(const TqmSqlTableExp& aExp)
{
    // Each refusal has its own message, tested from the outside in: set terms, then nested or
    // joined expressions, then a missing SELECT. Nothing is evaluated before all three checks
    // pass.
    if (aExp.FSetTerms.Count() > 0)
        throw EqmInternalSQLException(u"Set operations are not supported in this context");
    if (aExp.FNestedTableExp || aExp.FJoinTableExp)
        throw EqmInternalSQLException(u"Only simple SELECTs are supported in SQL filters");
    TqmSqlNonJoinTableTerm* term = aExp.FNonJoinTableExp ? aExp.FNonJoinTableExp->FNonJoinTableTerm : nullptr;
    TqmSqlNonJoinTablePrimary* primary = term ? term->FNonJoinTablePrimary : nullptr;
    if (!primary || !primary->FSelectSt)
        throw EqmInternalSQLException(u"Only SELECT is allowed in SQL filter expressions");
    return *primary->FSelectSt;
}

} // namespace

TqmSqlTriStateBool TqmSqlTableExp::EvaluateWhere(TqmSqlContext* Context)
{
    return FilterSelect(*this).EvaluateWhere(Context);
}

Variant TqmSqlTableExp::EvaluateFirst(TqmSqlContext* Context)
{
    return FilterSelect(*this).EvaluateFirst(Context);
}

bool TqmSqlTableExp::RefersTo(const std::u16string& aTableName)
{
    // A join is asked directly, and a hit ends the search. The SELECTs are gathered with
    // IncludeNested false, and the RefersTo of each is then asked until one says yes.
    if (TqmSqlJoinTableExp* join = Join(); join && join->RefersTo(aTableName)) return true;
    std::vector<TqmSqlSELECT*> selects;
    Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode)) selects.push_back(select);
        },
        nullptr, false);
    return std::any_of(selects.begin(), selects.end(),
                       [&](TqmSqlSELECT* s) { return s->RefersTo(aTableName); });
}

bool TqmSqlTableExp::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    if (TqmSqlJoinTableExp* join = Join(); join && join->RefersTo2(aTableName, aColumnName)) return true;
    std::vector<TqmSqlSELECT*> selects;
    Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode)) selects.push_back(select);
        },
        nullptr, false);
    return std::any_of(selects.begin(), selects.end(),
                       [&](TqmSqlSELECT* s) { return s->RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlTableExp::Simplify(TqmSqlContext* Context)
{
    // Only a query expression of one SELECT is rewritten; the other forms are refused when they run.
    if (TqmSqlJoinTableExp* join = Join()) return join->Simplify(Context);
    TqmSqlSELECT* select = SingleSelect();
    return select && select->Simplify(Context);
}

namespace
{

// The nodes one unbinding has reached. A SELECT unbinds the queries of its derived tables, whose SELECTs
// the enclosing expression lists too: without it, nested derived tables cost twice per level.
thread_local std::unordered_set<const TqmSqlNode*>* tUnbound = nullptr;

} // namespace

void TqmSqlTableExp::Unbind()
{
    TqmSqlNodeUse use(*this);
    // Used by the outermost call alone; inner calls on the same thread find its address in
    // tUnbound. It is declared before pass, so pass is destroyed first and clears tUnbound while
    // the set still exists.
    std::unordered_set<const TqmSqlNode*> own;
    std::unordered_set<const TqmSqlNode*>& unbound = tUnbound ? *tUnbound : own;
    // A node already reached in this pass ends here. At twice the cost per level, ten nested
    // derived tables would otherwise unbind the innermost 2^10 = 1024 times.
    if (!unbound.insert(this).second) return;
    struct TPass
    {
        // True if tUnbound was null when pass was built, which must happen before tunbound is set
        // below. The destructor resets the pointer on an exception too; otherwise the next Unbind
        // on this thread would use a dead set.
        bool Outermost;
        ~TPass()
        {
            if (Outermost) tUnbound = nullptr;
        }
    } pass{!tUnbound};
    if (pass.Outermost) tUnbound = &own;
    if (FResultTable && FResultTable->Owner() == this) FreeResultTable();
    if (FJoinTableExp) FJoinTableExp->Unbind();
    // Every operand SELECT of the expression, not the subqueries inside them.
    std::vector<TqmSqlSELECT*> selects;
    Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode)) selects.push_back(select);
        },
        nullptr, false);
    for (TqmSqlSELECT* select : selects)
        if (unbound.insert(select).second) select->Unbind();
    // The tables of the terms go after the SELECTs are unbound. Terms are found by a walk, so set
    // terms and the first operand are treated alike.
    Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* term = dynamic_cast<TqmSqlNonJoinTableTerm*>(aNode)) term->ReleaseResultTable();
        },
        nullptr, false);
}

void TqmSqlTableExp::Assign(TqmSqlNode& Source)
{
    // Replaces all operands with clones. FResultTable is not copied, so the copy builds its own
    // table when asked.
    auto& source = AssignSource<TqmSqlTableExp>(Source);
    SetUseIndexes(source.UseIndexes());
    SetCopyBlobs(source.CopyBlobs());
    SetAllowSimplification(source.AllowSimplification());
    CloneInto(FJoinTableExp, source.FJoinTableExp, this);
    CloneInto(FNonJoinTableExp, source.FNonJoinTableExp, this);
    CloneInto(FNestedTableExp, source.FNestedTableExp, this);
    // The clones are added directly, not through AddSetTerm: FSetOp and FAll are fields of the
    // term, and its Assign copies them.
    FSetTerms.Clear();
    for (int32_t i = 0; i < source.FSetTerms.Count(); ++i)
        FSetTerms.Add(static_cast<TqmSqlNonJoinTableTerm*>(source.FSetTerms.Get(i)->Clone(this)));
}

bool TqmSqlTableExp::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTableExp*>(ANode);
    if (!other || other->ClassType() != ClassType()) return false;
    if (!NodesIdentical(FNestedTableExp, other->FNestedTableExp) ||
        !NodesIdentical(FJoinTableExp, other->FJoinTableExp) ||
        !NodesIdentical(FNonJoinTableExp, other->FNonJoinTableExp) ||
        FSetTerms.Count() != other->FSetTerms.Count())
        return false;
    // Operands are compared by position: A UNION B and B UNION A are different here although they
    // select the same rows.
    for (int32_t i = 0; i < FSetTerms.Count(); ++i)
        if (!FSetTerms.Get(i)->Equals(other->FSetTerms.Get(i))) return false;
    return true;
}

std::u16string TqmSqlTableExp::ToString()
{
    std::u16string text = FNestedTableExp    ? FNestedTableExp->ToString()
                          : FJoinTableExp    ? FJoinTableExp->ToString()
                          : FNonJoinTableExp ? FNonJoinTableExp->ToString()
                                             : std::u16string();
    for (int32_t i = 0; i < FSetTerms.Count(); ++i)
    {
        TqmSqlNonJoinTableTerm* term = FSetTerms.Get(i);
        // An operator other than soUnion is written as EXCEPT; INTERSECT is written one level
        // down, by the term. UNION ALL comes out with two blanks between the words, which SQL
        // ignores.
        text += term->FSetOp == soUnion ? u" UNION " : u" EXCEPT ";
        if (term->FAll) text += u" ALL ";
        text += term->ToString();
    }
    return text;
}

void TqmSqlTableExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The node reports itself before its children, and operands follow from left to right. The
    // callers above pass IncludeNested as false to stay with the operand SELECTs.
    Callback(this, UserData);
    TraverseChild(FNestedTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FJoinTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FNonJoinTableExp, Callback, UserData, IncludeNested);
    FSetTerms.Traverse(Callback, UserData, IncludeNested);
}

TqmSqlTableRef::~TqmSqlTableRef()
{
    ReleaseTable();
    FreeNode(FTableExp);
    FreeNode(FColumnList);
}

void TqmSqlTableRef::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlTableRef>(Source);
    // The arguments of a table function are not cloned, so such an item is refused before a field
    // has been changed.
    if (source.ParmCount() > 0) RaiseNotImplemented(u"TqmSqlTableRef.Assign of a table function");
    TqmSqlLockNode::Assign(Source);
    FTablename = source.FTablename;
    FAlias = source.FAlias;
    FDatabaseName = source.FDatabaseName;
    FFuncName = source.FFuncName;
    FIsAutoFilter = source.FIsAutoFilter;
    CloneInto(FTableExp, source.FTableExp, this);
    CloneInto(FColumnList, source.FColumnList, this);
}

bool TqmSqlTableRef::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTableRef*>(ANode);
    return other && SqlSameText(FTablename.Get(), other->FTablename.Get()) &&
           SqlSameText(FAlias.Get(), other->FAlias.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           SqlSameText(FFuncName.Get(), other->FFuncName.Get()) && ParmCount() == other->ParmCount() &&
           NodesIdentical(FTableExp, other->FTableExp) && NodesIdentical(FColumnList, other->FColumnList);
}

std::u16string TqmSqlTableRef::ToString()
{
    // The prefix includes its dot and the alias its AS, so an empty name leaves no trace. Apart
    // from blanks, a function f with arguments a and b in database db reads TABLE(db.f(a, b)).
    const std::u16string database = DatabaseNameText().empty() ? std::u16string() : DatabaseNameText() + u".";
    const std::u16string alias = AliasText().empty() ? std::u16string() : u" AS " + AliasText();
    if (!FFuncName.Get().empty())
    {
        std::u16string args;
        for (int32_t i = 0; i < ParmCount(); ++i)
            args += (i ? u", " : u"") + FParmList.Get(i)->ToString();
        return u" TABLE(" + database + FFuncName.Get() + u"(" + args + u") )" + alias;
    }
    // A derived table puts its alias before the column list, as in (SELECT ...) AS d (c1, c2).
    if (FTableExp)
        return u" (" + FTableExp->ToString() + u")" + alias +
               (FColumnList ? u" (" + FColumnList->ToString() + u")" : std::u16string());
    // For database db, table my table and alias t the text is db."my table" AS t: the blank in the
    // name causes the quotes, while the database and alias are written as they are.
    std::u16string name = FTablename.Get();
    // A name that is no plain identifier (a nested table "a:b", a blank) reads back only quoted.
    if (name.find_first_of(u" :.-") != std::u16string::npos || IsSqlReservedWord(name))
        name = u"\"" + name + u"\"";
    return u" " + database + name + alias;
}

void TqmSqlTableRef::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
    TraverseChild(FTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FColumnList, Callback, UserData, IncludeNested);
}

TqmSqlNode* TqmSqlTableRefList::Add(TqmSqlNode* Item)
{
    if (!SqlNodeAs<TqmSqlTableRef>(Item)) throw EAssertionFailed(u"A FROM list holds FROM items only");
    return TqmSqlNodeList::Add(Item);
}

void TqmSqlJoinTableExp::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlJoinTableExp>(Source);
    TqmSqlLockNode::Assign(Source);
    FJoinType = source.FJoinType;
    FNatural = source.FNatural;
    CloneInto(FTableRef1, source.FTableRef1, this);
    CloneInto(FTableRef2, source.FTableRef2, this);
    CloneInto(FCondExp, source.FCondExp, this);
    CloneInto(FUsingList, source.FUsingList, this);
}

bool TqmSqlJoinTableExp::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlJoinTableExp*>(ANode);
    return other && other->ClassType() == ClassType() && FJoinType == other->FJoinType &&
           FNatural == other->FNatural && NodesIdentical(FTableRef1, other->FTableRef1) &&
           NodesIdentical(FTableRef2, other->FTableRef2) && NodesIdentical(FCondExp, other->FCondExp) &&
           TqmSqlNodeList::Identical(FUsingList, other->FUsingList);
}

std::u16string TqmSqlJoinTableExp::ToString()
{
    // Indexed by FJoinType, so the words must stay in the order of that enumeration. jtCross is
    // handled before the array is read. A natural left join becomes NATURAL LEFT OUTER JOIN.
    static constexpr const char16_t* cJoinWords[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER",
                                                     u" FULL OUTER"};
    std::u16string text = u" " + (FTableRef1 ? FTableRef1->ToString() : std::u16string());
    if (FJoinType == jtCross)
        text += u" CROSS JOIN ";
    else
        text += std::u16string(FNatural ? u" NATURAL" : u"") + cJoinWords[FJoinType] + u" JOIN";
    text += FTableRef2 ? FTableRef2->ToString() : std::u16string();
    if (FCondExp) text += u" ON" + FCondExp->ToString();
    if (FUsingList) text += u" USING (" + FUsingList->ToString() + u")";
    return text;
}

void TqmSqlUsingItem::Assign(TqmSqlNode& Source)
{
    FColumnName.Set(AssignSource<TqmSqlUsingItem>(Source).FColumnName.Get());
}

bool TqmSqlUsingItem::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlUsingItem*>(ANode);
    return other && SqlSameText(FColumnName.Get(), other->FColumnName.Get());
}

std::u16string TqmSqlUsingItem::ToString()
{
    return u" " + FColumnName.Get();
}

TqmSqlNonJoinTableExp::~TqmSqlNonJoinTableExp()
{
    FreeNode(FNonJoinTableTerm);
}

void TqmSqlNonJoinTableExp::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlNonJoinTableExp>(Source);
    TqmSqlLockNode::Assign(Source);
    CloneInto(FNonJoinTableTerm, source.FNonJoinTableTerm, this);
}

bool TqmSqlNonJoinTableExp::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlNonJoinTableExp*>(ANode);
    return other && NodesIdentical(FNonJoinTableTerm, other->FNonJoinTableTerm);
}

std::u16string TqmSqlNonJoinTableExp::ToString()
{
    return FNonJoinTableTerm ? FNonJoinTableTerm->ToString() : std::u16string();
}

void TqmSqlNonJoinTableExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FNonJoinTableTerm, Callback, UserData, IncludeNested);
}

TqmSqlTableProxy* TqmSqlNonJoinTableExp::GetResultTable(TqmSqlContext* Context, bool aNeedData)
{
    // An expression without a term cannot deliver rows, so this throws, while ToString and
    // ReleaseResultTable accept a missing term.
    if (!FNonJoinTableTerm) RaiseMissingOperand(u"a query expression");
    return FNonJoinTableTerm->GetResultTable(Context, aNeedData);
}

uint32_t TqmSqlNonJoinTableExp::Execute(TqmSqlContext* Context, bool& aLiveResult,
                                        TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                                        int32_t& RowsAffected)
{
    if (!FNonJoinTableTerm) RaiseMissingOperand(u"a query expression");
    return FNonJoinTableTerm->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
}

void TqmSqlNonJoinTableExp::ReleaseResultTable()
{
    if (FNonJoinTableTerm) FNonJoinTableTerm->ReleaseResultTable();
}

TqmSqlNonJoinTableTerm::~TqmSqlNonJoinTableTerm()
{
    ReleaseOwned(FResultTable, this);
    FreeNode(FNonJoinTablePrimary);
    FSetPrimaries.Clear();
}

void TqmSqlNonJoinTableTerm::AddSetPrimary(TqmSqlNonJoinTablePrimary* aSetPrimary, bool aAll)
{
    // As with set terms, the flag sits on the right-hand operand: for A INTERSECT ALL B, the
    // primary B has FAll set.
    FSetPrimaries.Add(aSetPrimary);
    aSetPrimary->FAll = aAll;
}

void TqmSqlNonJoinTableTerm::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlNonJoinTableTerm>(Source);
    TqmSqlLockNode::Assign(Source);
    CloneInto(FNonJoinTablePrimary, source.FNonJoinTablePrimary, this);
    FAll = source.FAll;
    FSetOp = source.FSetOp;
    FSetPrimaries.Clear();
    for (int32_t i = 0; i < source.FSetPrimaries.Count(); ++i)
        FSetPrimaries.Add(static_cast<TqmSqlNonJoinTablePrimary*>(source.FSetPrimaries.Get(i)->Clone(this)));
}

bool TqmSqlNonJoinTableTerm::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlNonJoinTableTerm*>(ANode);
    return other && NodesIdentical(FNonJoinTablePrimary, other->FNonJoinTablePrimary) &&
           FAll == other->FAll && FSetOp == other->FSetOp;
}

std::u16string TqmSqlNonJoinTableTerm::ToString()
{
    std::u16string text = FNonJoinTablePrimary ? FNonJoinTablePrimary->ToString() : std::u16string();
    for (int32_t i = 0; i < FSetPrimaries.Count(); ++i)
    {
        TqmSqlNonJoinTablePrimary* primary = FSetPrimaries.Get(i);
        // INTERSECT is written within the term, so in A UNION B INTERSECT C a term holding B and C
        // comes out as one operand of the UNION.
        text += u" INTERSECT ";
        if (primary->FAll) text += u" ALL ";
        text += primary->ToString();
    }
    return text;
}

void TqmSqlNonJoinTableTerm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FNonJoinTablePrimary, Callback, UserData, IncludeNested);
    FSetPrimaries.Traverse(Callback, UserData, IncludeNested);
}

TqmSqlTableProxy* TqmSqlNonJoinTableTerm::GetResultTable(TqmSqlContext* Context, bool aNeedData)
{
    TqmSqlNodeUse use(*this);
    if (!FNonJoinTablePrimary) RaiseMissingOperand(u"a query term");
    if (FSetPrimaries.Count() == 0) return FNonJoinTablePrimary->GetResultTable(Context, aNeedData);
    // Each call with INTERSECT operands combines anew and frees the previous table if the term
    // owns it, so a pointer from an earlier call must not be used. TqmSqlTableExp::GetResultTable
    // differs: it keeps its proxy.
    ReleaseOwned(FResultTable, this);
    return FResultTable = CombineIntersect(Context);
}

uint32_t TqmSqlNonJoinTableTerm::Execute(TqmSqlContext* Context, bool& aLiveResult,
                                         TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                                         int32_t& RowsAffected)
{
    TqmSqlNodeUse use(*this);
    if (!FNonJoinTablePrimary) RaiseMissingOperand(u"a query term");
    if (FSetPrimaries.Count() == 0)
        return FNonJoinTablePrimary->Execute(Context, aLiveResult, aCursor, RecordsRead, RowsAffected);
    qmFreeAndNil(aCursor);
    HandOut(CombineIntersect(Context), aLiveResult, aCursor);
    return 0;
}

void TqmSqlNonJoinTableTerm::ReleaseResultTable()
{
    ReleaseOwned(FResultTable, this);
    if (FNonJoinTablePrimary) FNonJoinTablePrimary->ReleaseResultTable();
    for (int32_t i = 0; i < FSetPrimaries.Count(); ++i)
        FSetPrimaries.Get(i)->ReleaseResultTable();
}

TqmSqlNonJoinTablePrimary::~TqmSqlNonJoinTablePrimary()
{
    FreeNode(FExecStatement);
    FreeNode(FSelectSt);
    FreeNode(FNonJoinTableExp);
}

void TqmSqlNonJoinTablePrimary::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlNonJoinTablePrimary>(Source);
    TqmSqlLockNode::Assign(Source);
    CloneInto(FExecStatement, source.FExecStatement, this);
    CloneInto(FSelectSt, source.FSelectSt, this);
    CloneInto(FNonJoinTableExp, source.FNonJoinTableExp, this);
    FAll = source.FAll;
}

bool TqmSqlNonJoinTablePrimary::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlNonJoinTablePrimary*>(ANode);
    return other && NodesIdentical(FSelectSt, other->FSelectSt) &&
           NodesIdentical(FNonJoinTableExp, other->FNonJoinTableExp) &&
           NodesIdentical(FExecStatement, other->FExecStatement) && FAll == other->FAll;
}

std::u16string TqmSqlNonJoinTablePrimary::ToString()
{
    if (FExecStatement) return FExecStatement->ToString();
    if (FSelectSt) return FSelectSt->ToString();
    return FNonJoinTableExp ? u" (" + FNonJoinTableExp->ToString() + u")" : std::u16string();
}

void TqmSqlNonJoinTablePrimary::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FExecStatement, Callback, UserData, IncludeNested);
    TraverseChild(FSelectSt, Callback, UserData, IncludeNested);
    TraverseChild(FNonJoinTableExp, Callback, UserData, IncludeNested);
}

TqmSqlTableProxy* TqmSqlNonJoinTablePrimary::GetResultTable(TqmSqlContext* Context, bool aNeedData)
{
    if (FSelectSt) return FSelectSt->GetResultTable(Context, aNeedData);
    if (FNonJoinTableExp) return FNonJoinTableExp->GetResultTable(Context, aNeedData);
    // TABLE(name(arguments)): the rows of a stored function that returns a cursor.
    if (auto* call = dynamic_cast<TqmSqlExecStatement*>(FExecStatement)) return call->GetResultTable(Context);
    // Reached when no operand is set, and also when FExecStatement is a statement that is not a
    // TqmSqlExecStatement, as the dynamic cast then gives null.
    RaiseMissingOperand(u"a query primary");
}

uint32_t TqmSqlNonJoinTablePrimary::Execute(TqmSqlContext* Context, bool& aLiveResult,
                                            TqmAbstractCursor*& aCursor, int32_t& RecordsRead, int32_t&)
{
    // The number of affected rows ends in this local variable; the caller's parameter is unnamed
    // and is not written.
    int32_t rowsAffected = 0;
    if (FExecStatement)
        return FExecStatement->Execute(Context, aLiveResult, aCursor, RecordsRead, rowsAffected);
    if (FSelectSt) return FSelectSt->Execute(Context, aLiveResult, aCursor, RecordsRead, rowsAffected);
    if (FNonJoinTableExp)
        return FNonJoinTableExp->Execute(Context, aLiveResult, aCursor, RecordsRead, rowsAffected);
    RaiseMissingOperand(u"a query primary");
}

void TqmSqlNonJoinTablePrimary::ReleaseResultTable()
{
    if (FSelectSt) FSelectSt->ReleaseResultTable();
    if (FNonJoinTableExp) FNonJoinTableExp->ReleaseResultTable();
}

// ---------------------------------------------------------------------------------------------------
// VALUES rows

TqmSqlValueItem::~TqmSqlValueItem()
{
    FreeNode(FSimplex);
}

TqmSqlSimpleExpression* TqmSqlValueItem::Simplex()
{
    // Turns a literal into an expression on first demand and clears the literal, so the conversion
    // happens once and later calls return the same node. The item keeps ownership. With neither a
    // literal nor an expression the result is null.
    if (FLiteral)
    {
        FSimplex = FLiteral.MakeExpression(this);
        FLiteral = {};
    }
    return FSimplex;
}

void TqmSqlValueItem::SetSimplex(TqmSqlSimpleExpression* aExpression)
{
    // An item holds a literal or an expression, not both: a leftover literal would replace the new
    // expression at the next call of Simplex.
    FreeNode(FSimplex);
    FLiteral = {};
    FSimplex = aExpression;
}

void TqmSqlValueItem::SetLiteral(const TqmSqlValueLiteral& aLiteral)
{
    // The old expression has to go, because FSimplex is also read directly, for instance by
    // RefersTo and IsDeterministic.
    FreeNode(FSimplex);
    FLiteral = aLiteral;
}

TqmFieldType TqmSqlValueItem::GetType(TqmSqlContext* Context)
{
    // Simplex() also makes the expression that the next line reads from FSimplex. A DEFAULT item
    // without a value has no type and throws, whereas GetSize and GetDecimals answer 1 and 0.
    if (!Simplex()) throw EqmInternalSQLException(u"undefined");
    return FSimplex->GetType(Context);
}

int32_t TqmSqlValueItem::GetSize(TqmSqlContext* Context)
{
    return Simplex() ? FSimplex->GetSize(Context) : 1;
}

int32_t TqmSqlValueItem::GetDecimals(TqmSqlContext* Context)
{
    return Simplex() ? FSimplex->GetDecimals(Context) : 0;
}

// A literal refers to nothing and binds nothing: the questions below need no expression for it.
bool TqmSqlValueItem::IsDeterministic(bool aWithinRow)
{
    // DEFAULT, a pending literal and an empty item count as deterministic; otherwise the
    // expression decides.
    return FDefault || !FSimplex || FSimplex->IsDeterministic(nullptr, aWithinRow);
}

bool TqmSqlValueItem::RefersTo(const std::u16string& aTableName)
{
    return FSimplex && FSimplex->RefersTo(aTableName);
}

bool TqmSqlValueItem::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimplex && FSimplex->RefersTo2(aTableName, aColumnName);
}

void TqmSqlValueItem::Unbind()
{
    if (FSimplex) FSimplex->Unbind();
}

void TqmSqlValueItem::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlValueItem>(Source);
    FreeNode(FSimplex);
    FDefault = source.FDefault;
    // The literal's tokens belong to the token list both trees point into.
    FLiteral = source.FLiteral;
    // A literal that the source has not yet converted is copied as a literal, and the copy makes
    // its own expression later. The token list must therefore outlive both trees.
    if (source.FSimplex) FSimplex = CloneChild(source.FSimplex, this);
}

bool TqmSqlValueItem::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlValueItem*>(ANode);
    // Simplex() converts pending literals on both sides, so a literal can equal an expression
    // already made from the same literal. Comparing thus changes the internal state of both items.
    return other && other->ClassType() == ClassType() && FDefault == other->FDefault &&
           NodesIdentical(Simplex(), other->Simplex());
}

std::u16string TqmSqlValueItem::ToString()
{
    if (FDefault) return u"DEFAULT ";
    return Simplex() ? FSimplex->ToString() : u"NULL ";
}

void TqmSqlValueItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    // A pending literal is not converted for the walk: the callback then sees the item but no
    // expression node.
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

bool TqmSqlValueList::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetValueItem(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlValueList::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetValueItem(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

void TqmSqlValueList::Unbind()
{
    for (int32_t i = 0; i < Count(); ++i)
        GetValueItem(i)->Unbind();
}

std::u16string TqmSqlValueList::ToString()
{
    return u"(" + TqmSqlNodeList::ToString() + u")";
}

bool TqmSqlValueListList::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetRow(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlValueListList::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetRow(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

void TqmSqlValueListList::Unbind()
{
    for (int32_t i = 0; i < Count(); ++i)
        GetRow(i)->Unbind();
}

std::u16string TqmSqlValueListList::ToString()
{
    std::u16string text = u"VALUES ";
    // A comma and a line break come before each row but the first: rows (1) and (2) give VALUES
    // (1), a line break and (2).
    for (int32_t i = 0; i < Count(); ++i)
        text += (i ? u",\r\n" : u"") + GetRow(i)->ToString();
    return text;
}

TqmSqlNode* TqmSqlValueList::Add(TqmSqlNode* Item)
{
    // Checked for every value the parser adds: the class record answers faster than a dynamic cast.
    if (!Item || !Item->ClassType()->InheritsFrom(TqmSqlValueItem::StaticClass()))
        throw EAssertionFailed(u"A VALUES row holds value items only");
    auto* item = static_cast<TqmSqlValueItem*>(Item);
    // The flag is kept up as values arrive: one value that is not deterministic makes it false,
    // and later values cannot restore it. An item must have its value before it is added, as a
    // later SetSimplex does not update the row.
    FIsDeterministic = FIsDeterministic && item->IsDeterministic(false);
    return TqmSqlNodeList::Add(Item);
}

TqmSqlNode* TqmSqlValueListList::Add(TqmSqlNode* Item)
{
    auto* row = dynamic_cast<TqmSqlValueList*>(Item);
    if (!row) throw EAssertionFailed(u"A VALUES list holds rows only");
    // The row's flag is read at this moment, so a row has to be filled before it is added to the
    // list.
    FIsDeterministic = FIsDeterministic && row->IsDeterministic();
    return TqmSqlNodeList::Add(Item);
}

void TqmSqlValueListList::Merge(TqmSqlValueListList& aList)
{
    // No exact reserve: merging row by row must grow the list geometrically, not copy it each time.
    for (TqmSqlNode* row : aList.FList)
    {
        // The rows and their items have the list that held them as parent. The merged rows hold no
        // statement (the merge refuses them), so they move as they are.
        row->MoveStatementFree(this);
        auto* values = static_cast<TqmSqlValueList*>(row);
        // Both the row's link to its list and the parents of its values must change, or they would
        // still point to aList after it is gone.
        values->SetListOwner(this);
        for (int32_t i = 0; i < values->Count(); ++i)
            values->GetItem(i)->MoveStatementFree(this);
        FList.push_back(row);
    }
    // The pointers are dropped without freeing the rows, which now belong to this list; left in
    // aList, they would have two owners. aList ends empty.
    aList.FList.clear();
}

} // namespace qm
