/*
 * Implements the tree nodes of a SELECT statement: copying, comparing, printing back as SQL, name
 * binding and the start of execution. Execute asks BuildResult for a result table, and BuildResult
 * calls Bind first when the query is not bound. Bind simplifies the tree, opens the FROM tables
 * into fTablesReferencedByOrder and TableAliases, expands wildcards and then makes the output
 * columns from the select list. BindColumn looks names up in those two lists and turns to an
 * enclosing query when they have no match. FSelectionList holds the expanded select list while
 * fOrigSelectionList keeps the parsed one, which copying, comparing and printing prefer. Unbinding
 * has to come before the clauses are freed or replaced, because bound state points into them.
 */
#include "sql/qmsqlTableExpSelect.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerCursorMapping.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlColumnScope.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlSystemTables.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlViews.h"
#include "sql/qmsqlWhereInference.h"

#include <algorithm>
#include <cstdio>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlSelection, TqmSqlColumnDefiner)
QM_SQL_NODE_CLASS_INFO(TqmSqlSelectionList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlGroupColumn, TqmSqlBaseColumn)
QM_SQL_NODE_CLASS_INFO(TqmSqlGroupColumnList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlOrderColumn, TqmSqlBaseColumn)
QM_SQL_NODE_CLASS_INFO(TqmSqlOrderItem, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlOrderList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlSELECT, TqmSqlColumnListOwner)

namespace
{

// Replaces aTarget by a copy of aSource under aParent; a null source just removes the target. The
// old target is freed before the source is cloned, so the two must not be the same node. The cast
// relies on Clone returning a node of the source's own type.
template <class T> void CloneInto(T*& aTarget, T* aSource, TqmSqlNode* aParent)
{
    TqmSqlNode::FreeNode(aTarget);
    if (aSource) aTarget = static_cast<T*>(aSource->Clone(aParent));
}

// Strips spaces at both ends but no tabs or line breaks; a text of spaces alone gives an empty
// string. For "  a b " first is 2 and the last non-space is at 4, so 4 - 2 + 1 = 3 characters
// remain: "a b".
std::u16string Trimmed(const std::u16string& aText)
{
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return {};
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

// A copy of a select list whose items have the list as parent, as the parser makes them.
TqmSqlSelectionList* CloneSelectionList(TqmSqlSelectionList* aSource, TqmSqlNode* aParent)
{
    // A missing list stays null, so a copy can still tell "no list" from an empty one.
    if (!aSource) return nullptr;
    auto* list = qmNew<TqmSqlSelectionList>(aParent);
    for (int32_t i = 0; i < aSource->Count(); ++i)
        list->Add(aSource->GetSelection(i)->Clone(list));
    return list;
}

// Joins the names with a dot, or gives the bare column when there is no table, so that no leading
// dot is printed.
std::u16string QualifiedText(const std::u16string& aTable, const std::u16string& aColumn)
{
    return aTable.empty() ? aColumn : aTable + u"." + aColumn;
}

// The table-list name of a derived FROM item: "$$UNNAMED", else "$$UNNAMED_" with the first free number.
std::u16string UnnamedEntryName(const TqmInternalTableRefList& aList)
{
    // IndexOf gets an empty database name, which matches entries of any database. Three derived
    // items in one list are therefore named "$$UNNAMED", "$$UNNAMED_2" and "$$UNNAMED_3".
    std::u16string name = u"$$UNNAMED";
    for (int32_t n = 2; aList.IndexOf(u"", name) >= 0; ++n)
        name = u"$$UNNAMED_" + Format(u"%d", {n});
    return name;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Selections

TqmSqlSelection::~TqmSqlSelection()
{
    FreeNode(FSimpleExpression);
    FreeNode(FColumn);
}

// Adds this item to the target's output columns under a name not used there yet. The name is the
// alias if there is one, else an identifier made from the expression's title, so an item without
// an alias must have an expression. The outcome depends on the columns added before it, hence Bind
// calls this in select-list order.
void TqmSqlSelection::AddColumnDef(TqmSqlColumnListOwner& Target)
{
    std::u16string name =
        FColumn ? FColumn->ColumnNameStr() : qmMakeValidIdentifier(FSimpleExpression->GetTitle(false));
    if (Target.Columns().Exists(name))
    {
        // The suffix is put on the first name and not on the previous attempt: a third column "a"
        // tries "a_2", finds it taken and becomes "a_3" rather than "a_2_3".
        const std::u16string base = name;
        for (int32_t n = 2;; ++n)
        {
            const std::u16string suffix = u"_" + Format(u"%d", {n});
            // Keeps the whole name within 128 characters by shortening the base: a base of 128
            // characters with "_2" keeps 126 of them, with "_10" it keeps 125.
            name = base.substr(0, std::min<size_t>(base.size(), 128 - suffix.size())) + suffix;
            if (!Target.Columns().Exists(name)) break;
        }
    }
    // The column keeps a pointer to the expression, which this selection still owns and frees. The
    // columns must therefore be cleared before the select list goes, as ClearClauses does;
    // UnbindParts reaches the expressions through the same pointer.
    Target.Columns().AddColumn(name, FSimpleExpression);
}

void TqmSqlSelection::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlSelection>(Source);
    CloneInto(FSimpleExpression, source.FSimpleExpression, this);
    CloneInto(FColumn, source.FColumn, this);
}

// The cast gives null for a null node as well as for one of another class, so both compare as
// different.
bool TqmSqlSelection::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlSelection*>(ANode);
    return other && NodesIdentical(FSimpleExpression, other->FSimpleExpression) &&
           NodesIdentical(FColumn, other->FColumn);
}

std::u16string TqmSqlSelection::ToString()
{
    // An item is a condition wrapped as a value; the wrapper's parentheses would wrap it once more
    // when the text is read back.
    std::u16string text;
    auto* wrapper = FSimpleExpression && FSimpleExpression->TermCount() == 1 &&
                            FSimpleExpression->GetTerm(0)->FactorCount() == 1
                        ? dynamic_cast<TqmSqlFacCond*>(FSimpleExpression->GetTerm(0)->GetFactor(0))
                        : nullptr;
    // A wrapper with a unary minus takes the ordinary path, because printing its condition alone
    // would lose the sign.
    if (wrapper && !wrapper->FUnaryMinus && wrapper->FCondExp)
        text = wrapper->FCondExp->ToString();
    else if (FSimpleExpression)
        text = FSimpleExpression->ToString();
    // No space is added after AS, so the column's own text has to begin with one.
    if (FColumn) text += u" AS" + FColumn->ToString();
    return text;
}

// The item itself is reported before its children, so a callback sees a parent ahead of its parts.
void TqmSqlSelection::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExpression, Callback, UserData, IncludeNested);
    TraverseChild(FColumn, Callback, UserData, IncludeNested);
}

TqmSqlNode* TqmSqlSelectionList::Add(TqmSqlNode* Item)
{
    if (!SqlNodeAs<TqmSqlSelection>(Item)) throw EAssertionFailed(u"A select list holds selections only");
    return TqmSqlNodeList::Add(Item);
}

// Takes the item out of the list without freeing it; the caller owns it afterwards.
// ExpandWildcards uses this to drop a wildcard it still needs to read, and frees the item itself.
TqmSqlSelection* TqmSqlSelectionList::Remove(int32_t Index)
{
    auto* item = GetSelection(Index);
    FList.erase(FList.begin() + Index);
    return item;
}

// ---------------------------------------------------------------------------------------------------
// GROUP BY and ORDER BY nodes

TqmSqlGroupColumn::~TqmSqlGroupColumn()
{
    FreeNode(FCompareFlags);
}

void TqmSqlGroupColumn::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlGroupColumn>(Source);
    // The names with their tokens, so that the copy reads as the parsed node does.
    FTableName = source.FTableName;
    FFieldName = source.FFieldName;
}

// Compares the texts of the names and not their tokens, so the same column written at two places
// in a statement is equal.
bool TqmSqlGroupColumn::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlGroupColumn*>(ANode);
    return other && SqlSameText(TableNameStr(), other->TableNameStr()) &&
           SqlSameText(FieldNameStr(), other->FieldNameStr());
}

// The leading space is part of the text: the SELECT's ToString adds none after GROUP BY.
std::u16string TqmSqlGroupColumn::ToString()
{
    return u" " + QualifiedText(TableNameStr(), FieldNameStr());
}

void TqmSqlOrderColumn::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlOrderColumn>(Source);
    // The names with their tokens, so that the copy reads as the parsed node does.
    FTableName = source.FTableName;
    FFieldName = source.FFieldName;
}

bool TqmSqlOrderColumn::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlOrderColumn*>(ANode);
    return other && SqlSameText(TableNameStr(), other->TableNameStr()) &&
           SqlSameText(FieldNameStr(), other->FieldNameStr());
}

std::u16string TqmSqlOrderColumn::ToString()
{
    return u" " + QualifiedName();
}

// Quotes the column when it contains a space or is a reserved word, since the bare text would not
// read back as one name. Column "Order Date" of table T gives T."Order Date"; the table name is
// put in as it stands.
std::u16string TqmSqlOrderColumn::QualifiedName() const
{
    std::u16string column = FieldNameStr();
    if (column.find(u' ') != std::u16string::npos || IsSqlReservedWord(column))
        column = u"\"" + column + u"\"";
    return QualifiedText(TableNameStr(), column);
}

TqmSqlOrderItem::~TqmSqlOrderItem()
{
    FreeNode(FColumn);
    FreeNode(FCompareFlags);
}

// The column and the compare flags are cloned with this item as parent, so the copy shares no
// nodes with the source and both can be freed independently.
void TqmSqlOrderItem::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlOrderItem>(Source);
    CloneInto(FColumn, source.FColumn, this);
    FIndex = source.FIndex;
    FDescending = source.FDescending;
    FIgnoreCase = source.FIgnoreCase;
    CloneInto(FCompareFlags, source.FCompareFlags, this);
    FLocaleInt = source.FLocaleInt;
    FNullBehaviour = source.FNullBehaviour;
    FCollationName = source.FCollationName;
}

bool TqmSqlOrderItem::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlOrderItem*>(ANode);
    return other && FDescending == other->FDescending && FIndex == other->FIndex &&
           NodesIdentical(FColumn, other->FColumn) && FIgnoreCase == other->FIgnoreCase &&
           NodesIdentical(FCompareFlags, other->FCompareFlags) && FLocaleInt == other->FLocaleInt &&
           FNullBehaviour == other->FNullBehaviour;
}

// An item is either a column or, when FColumn is null, a position in the select list. A column's
// leading space is trimmed here, as the SELECT writes "ORDER BY " with its own space. Position 2
// in descending order gives " 2 DESC".
std::u16string TqmSqlOrderItem::ToString()
{
    std::u16string text = FColumn ? Trimmed(FColumn->ToString()) : u" " + Format(u"%d", {FIndex});
    if (FDescending) text += u" DESC";
    if (FLocaleInt != 0) text += u" LOCALE " + Format(u"%d", {FLocaleInt});
    if (FIgnoreCase) text += u" IGNORE CASE";
    if (FCompareFlags) text += FCompareFlags->ToString();
    // Behaviours without a case here have no words in the SQL text and print nothing.
    switch (FNullBehaviour)
    {
    case nbBottom:
        text += u" NULLS LAST";
        break;
    case nbAsAscend:
        text += u" NULLS AS ASCEND";
        break;
    case nbFilterNull:
        text += u" NO NULLS";
        break;
    case nbFilterNonNull:
        text += u" NULLS ONLY";
        break;
    default:
        break;
    }
    return text;
}

void TqmSqlOrderItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FColumn, Callback, UserData, IncludeNested);
}

// Gives the locale to sort by, 0 for none. An explicit number wins; otherwise the collation name
// is looked up and the number kept in FLocaleInt, so a later call skips the lookup and ToString
// then writes it as LOCALE. The lookup's -1 stands for an unknown name and becomes an exception
// instead of reaching the sort.
int32_t TqmSqlOrderItem::GetLocale()
{
    if (FLocaleInt != 0) return FLocaleInt;
    const std::u16string collation = FCollationName.Get();
    if (collation.empty()) return 0;
    const int32_t locale = qmLocaleFromName(collation);
    if (locale == -1) throw EqmInternalSQLException(u"Unknown collation:%s", {collation});
    return FLocaleInt = locale;
}

// ---------------------------------------------------------------------------------------------------
// Output names and the table list

void TqmSqlOrderByScope::AddColumn(const std::u16string& ColumnName)
{
    // The position is the number of names held before this one, computed before the insertion, so
    // the first column gets 0.
    fColumns.emplace(ColumnName, int32_t(fColumns.size()));
}

// MustExist decides what a miss means: an exception naming the column, or -1 for callers that have
// somewhere else to look.
int32_t TqmSqlOrderByScope::FindColumn(const std::u16string& ColumnName, bool MustExist) const
{
    auto found = fColumns.find(ColumnName);
    if (found != fColumns.end()) return found->second;
    if (MustExist) throw EqmInternalSQLException(u"Unknown column in ORDER BY clause:%s", {ColumnName});
    return -1;
}

// The list takes ownership of aRef. The returned index is what TableAliases stores for an alias,
// so entries must keep their places while the aliases are in use.
int32_t TqmInternalTableRefList::Add(TqmInternalTableRef* aRef)
{
    FList.emplace_back(aRef);
    return int32_t(FList.size()) - 1;
}

// Lends the entry out; the list goes on owning it. A negative index is refused as well, so passing
// on a -1 from IndexOf raises an exception rather than reading outside the list.
TqmInternalTableRef* TqmInternalTableRefList::GetItem(int32_t Index) const
{
    if (Index < 0 || Index >= Count()) throw EqmInternalSQLException(u"Index out of range");
    return FList[size_t(Index)].get();
}

// Gives the first entry of that name, or -1. An empty DatabaseName accepts an entry of any
// database, which is how a reference without a database part is matched.
int32_t TqmInternalTableRefList::IndexOf(const std::u16string& DatabaseName,
                                         const std::u16string& TableName) const
{
    for (int32_t i = 0; i < Count(); ++i)
    {
        const TqmInternalTableRef& ref = *FList[size_t(i)];
        if (SqlSameText(ref.Name, TableName) &&
            (DatabaseName.empty() || SqlSameText(ref.DatabaseName, DatabaseName)))
            return i;
    }
    return -1;
}

std::u16string TableDisplayName(TqmSqlTableProxy* Table)
{
    std::u16string name = Table->Name();
    if (!Table->Alias().empty()) name += u" (" + Table->Alias() + u")";
    // With an alias but no name the text starts out as " (x)"; trimming makes it "(x)", which is
    // not empty and so is kept.
    name = Trimmed(name);
    if (name.empty())
    {
        char hex[32];
        // A table with neither name nor alias is named by its address in hexadecimal. That tells
        // it from other tables alive at the same time but changes from run to run, so it suits
        // messages and logs, not stored data. Sixteen digits and the terminator fit the buffer.
        std::snprintf(hex, sizeof hex, "%llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Table)));
        name = u"#INTERNAL_" + std::u16string(hex, hex + std::char_traits<char>::length(hex));
    }
    return name;
}

// Answers whether the two sides can be used together and changes neither. A missing descriptor or
// locale 0 makes no demand and agrees with anything; otherwise both the locale and the flags must
// be equal.
bool MergeLocaleDescriptors(TqmLocaleDescriptor* A, TqmLocaleDescriptor* B)
{
    if (!A || A->Locale() == 0 || !B || B->Locale() == 0) return true;
    return A->Locale() == B->Locale() && A->Flags() == B->Flags();
}

// Finds the name under which a table's field can be addressed in the output of Select. For SELECT
// a AS x, b * 2 AS c the field a gives "x", the field c gives an empty string because another
// value carries its name, and b gives "b". A field's own name as answer therefore does not prove
// that the field was selected.
std::u16string ColumnAliasOf(TqmSqlSELECT* Select, TqmSqlTableProxy* Table, const std::u16string& FieldName)
{
    if (Select && Select->FSelectionList)
        for (int32_t i = 0; i < Select->FSelectionList->Count(); ++i)
        {
            TqmSqlSelection* selection = Select->FSelectionList->GetSelection(i);
            std::u16string table, column;
            // A negated column is not the column: the key order of the field does not give its order.
            if (!selection->FColumn || !selection->FSimpleExpression ||
                !SqlPlainColumn(selection->FSimpleExpression, table, column))
                continue;
            // A column written without a table is accepted on its name alone; a qualified one must
            // name this table or its alias.
            if (SqlSameText(column, FieldName) &&
                (table.empty() || SqlSameText(table, Table->Name()) || SqlSameText(table, Table->Alias())))
                return selection->FColumn->ColumnNameStr();
        }
    // An output column of the field's name that is not the field (as -i is titled i) hides it.
    if (Select && Select->FSelectionList)
        for (int32_t i = 0; i < Select->FSelectionList->Count(); ++i)
        {
            TqmSqlSelection* selection = Select->FSelectionList->GetSelection(i);
            std::u16string table, column;
            // Plain columns of the field's name are the field itself and hide nothing. A different
            // column renamed to it does: with b AS a, the question for a ends in the empty answer
            // below.
            if (!selection->FSimpleExpression ||
                (SqlPlainColumn(selection->FSimpleExpression, table, column) &&
                 SqlSameText(column, FieldName)))
                continue;
            const std::u16string name = selection->FColumn ? selection->FColumn->ColumnNameStr()
                                                           : selection->FSimpleExpression->GetTitle(false);
            if (SqlSameText(name, FieldName)) return u"";
        }
    return FieldName;
}

// ---------------------------------------------------------------------------------------------------
// The SELECT node

void TqmSqlSELECT::TFreeBuilder::operator()(TqmSqlRowBuilder* aBuilder) const
{
    qmFree(aBuilder);
}

TqmSqlSELECT::TqmSqlSELECT(TqmSqlNode* AParent) : TqmSqlColumnListOwner(AParent) {}

TqmSqlSELECT::~TqmSqlSELECT()
{
    // The handler's lambda holds a pointer to this object, so it is disconnected before anything
    // is torn down; a close request must not reach a half-destroyed node.
    if (ssRequestClose) ssRequestClose->Disconnect();
    // An exception leaving a destructor would end the program, so whatever unbinding throws is
    // dropped and the nodes below are still freed.
    try
    {
        // A tree nobody has used has no lock container yet: making one only to free it cost a fifth
        // of freeing a statement.
        if (HasLockContainer())
            Unbind();
        else
            UnbindParts();
    }
    catch (...)
    {
    }
    // Comes after unbinding, which still walks these clauses. The saved list and the TOP nodes are
    // freed separately because ClearClauses leaves them alone.
    ClearClauses();
    FreeNode(fOrigSelectionList);
    FreeNode(fLimitIntFactor);
    FreeNode(fLimitStartFactor);
    FreeNode(fLimitIntExp);
    FreeNode(fLimitStartExp);
}

// Frees the clauses in an order that respects their pointers: the table references point at nodes
// of FTableRefList, and the columns point at expressions of FSelectionList, so both go before
// those lists.
void TqmSqlSELECT::ClearClauses()
{
    ClearTableReferences();
    Columns().Clear();
    FreeNode(FSelectionList);
    FreeNode(FTableRefList);
    FreeNode(FCondExpWhere);
    FreeNode(FGroupColumnList);
    FreeNode(FCondExpHaving);
    FreeNode(FOrderList);
}

// Makes this node an unbound copy of the source's statement. Binding results are not copied; the
// next Bind works them out for this tree. Unbind comes first, as the old bound state refers to the
// clauses freed after it.
void TqmSqlSELECT::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlSELECT>(Source);
    Unbind();
    ClearClauses();
    // This list was saved from the old tree. The next ExpandWildcards saves a new one from the
    // FSelectionList set below.
    FreeNode(fOrigSelectionList);
    FDistinct = source.FDistinct;
    FLimitInt = source.FLimitInt;
    FLimitStart = source.FLimitStart;
    FLimitPercent = source.FLimitPercent;
    FFixedLimitInt = source.FFixedLimitInt;
    FFixedLimitStart = source.FFixedLimitStart;
    // The TOP markers belong to the SELECT's parent, as the parser makes them.
    TqmSqlNode* markerParent = Parent() ? Parent() : this;
    CloneInto(fLimitIntFactor, source.fLimitIntFactor, markerParent);
    CloneInto(fLimitStartFactor, source.fLimitStartFactor, markerParent);
    CloneInto(fLimitIntExp, source.fLimitIntExp, this);
    CloneInto(fLimitStartExp, source.fLimitStartExp, this);
    // The select list as parsed: a bound source has expanded its wildcards.
    FSelectionList = CloneSelectionList(
        source.fOrigSelectionList ? source.fOrigSelectionList : source.FSelectionList, this);
    CloneInto(FTableRefList, source.FTableRefList, this);
    CloneInto(FCondExpWhere, source.FCondExpWhere, this);
    CloneInto(FGroupColumnList, source.FGroupColumnList, this);
    CloneInto(FCondExpHaving, source.FCondExpHaving, this);
    CloneInto(FOrderList, source.FOrderList, this);
    FTargetTable = source.FTargetTable;
    FTargetDatabase = source.FTargetDatabase;
    SetUseIndexes(source.UseIndexes());
    SetCopyBlobs(source.CopyBlobs());
    SetAllowSimplification(source.AllowSimplification());
}

// Compares statements as parsed, so binding one of two equal queries, which expands its wildcards,
// does not make them differ.
bool TqmSqlSELECT::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlSELECT*>(ANode);
    // The class is compared too, since the cast alone would also accept an object of a derived
    // class.
    if (!other || other->ClassType() != ClassType()) return false;
    auto parsed = [](TqmSqlSELECT* s) -> TqmSqlNode*
    { return s->fOrigSelectionList ? s->fOrigSelectionList : s->FSelectionList; };
    return FDistinct == other->FDistinct && SqlSameText(FTargetTable.Get(), other->FTargetTable.Get()) &&
           SqlSameText(FTargetDatabase.Get(), other->FTargetDatabase.Get()) &&
           NodesIdentical(parsed(this), parsed(other)) &&
           NodesIdentical(FTableRefList, other->FTableRefList) &&
           NodesIdentical(FCondExpWhere, other->FCondExpWhere) &&
           NodesIdentical(FGroupColumnList, other->FGroupColumnList) &&
           NodesIdentical(FCondExpHaving, other->FCondExpHaving) &&
           NodesIdentical(FOrderList, other->FOrderList);
}

// Writes the statement back as SQL text, with the clauses in the order the syntax wants them.
std::u16string TqmSqlSELECT::ToString()
{
    std::u16string text = u"SELECT";
    if (FDistinct) text += u" DISTINCT";
    // The sources of TOP are tried in the order ComputeLimits uses, with the marker or expression
    // printed rather than its current value, so the text remains valid when parameters change.
    if (fLimitIntFactor || fLimitIntExp || LimitInt() >= 0)
    {
        text += u" TOP ";
        if (fLimitIntFactor)
            text += Trimmed(fLimitIntFactor->ToString());
        else if (fLimitIntExp)
            text += Trimmed(fLimitIntExp->ToString());
        else
            text += Format(u"%d", {LimitInt()});
    }
    if (FLimitPercent) text += u" PERCENT";
    // The start row follows the count after a comma: a count of 10 and a start of 5 print as TOP
    // 10, 5. Before ComputeLimits has run FLimitStart may still be -1, and then the constant from
    // the statement is used; with both at -1 nothing is printed.
    if (fLimitStartFactor)
        text += u", " + Trimmed(fLimitStartFactor->ToString());
    else if (fLimitStartExp)
        text += u", " + Trimmed(fLimitStartExp->ToString());
    else if (FLimitStart != -1 || FFixedLimitStart != -1)
        text += u", " + Format(u"%d", {FLimitStart != -1 ? FLimitStart : FFixedLimitStart});
    // The list as written: wildcards are expanded only while bound.
    TqmSqlNode* list = fOrigSelectionList ? fOrigSelectionList : FSelectionList;
    const std::u16string items = list ? list->ToString() : std::u16string();
    // A missing or blank list reads as all columns, so a star is written to keep the statement
    // complete.
    text += Trimmed(items).empty() ? u" *" : items;
    if (!FTargetTable.Get().empty())
        text += u" INTO " + (FTargetDatabase.Get().empty() ? u"" : FTargetDatabase.Get() + u".") +
                FTargetTable.Get();
    // From here to HAVING the keyword is written without a space behind it, because the clause's
    // own text brings one. ORDER BY differs, since its items trim their columns.
    text += u" FROM" + (FTableRefList ? FTableRefList->ToString() : std::u16string());
    if (FCondExpWhere) text += u" WHERE" + FCondExpWhere->ToString();
    if (FGroupColumnList) text += u" GROUP BY" + FGroupColumnList->ToString();
    if (FCondExpHaving) text += u" HAVING" + FCondExpHaving->ToString();
    if (FOrderList) text += u" ORDER BY " + FOrderList->ToString();
    return text;
}

// Walks the clauses in the order of the text. It uses FSelectionList, so after a binding the
// callback meets the expanded columns and not the wildcards that were written.
void TqmSqlSELECT::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    for (TqmSqlNode* child : std::initializer_list<TqmSqlNode*>{
             fLimitIntFactor, fLimitIntExp, fLimitStartFactor, fLimitStartExp, FSelectionList, FTableRefList,
             FCondExpWhere, FGroupColumnList, FCondExpHaving, FOrderList})
        TraverseChild(child, Callback, UserData, IncludeNested);
}

// Looks through all ancestors, so a SELECT nested deep inside the view's query counts as well.
bool TqmSqlSELECT::IsView() const
{
    for (TqmSqlNode* node = Parent(); node; node = node->Parent())
        if (dynamic_cast<TqmSqlCREATEVIEW*>(node)) return true;
    return false;
}

// Tells whether the statement uses the table, including the INTO target and the queries of derived
// FROM items.
bool TqmSqlSELECT::RefersTo(const std::u16string& aTableName)
{
    // An alias equal to the name takes it over within this SELECT: with FROM orders AS t, a
    // reference to t means orders. This is settled before other clauses are asked, since they
    // would see just the name.
    if (FTableRefList)
        for (int32_t i = 0; i < FTableRefList->Count(); ++i)
            if (SqlSameText(FTableRefList->GetTableRef(i)->AliasText(), aTableName)) return false;
    if (SqlSameText(FTargetTable.Get(), aTableName)) return true;
    TqmSqlSelectionList* list = fOrigSelectionList ? fOrigSelectionList : FSelectionList;
    if (list)
        for (int32_t i = 0; i < list->Count(); ++i)
            if (TqmSqlSimpleExpression* e = list->GetSelection(i)->FSimpleExpression;
                e && e->RefersTo(aTableName))
                return true;
    if (FCondExpHaving && FCondExpHaving->RefersTo(aTableName)) return true;
    if (FTableRefList)
        for (int32_t i = 0; i < FTableRefList->Count(); ++i)
        {
            TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
            if (SqlSameText(ref->TableNameText(), aTableName)) return true;
            if (ref->FTableExp && ref->FTableExp->RefersTo(aTableName)) return true;
        }
    return FCondExpWhere && FCondExpWhere->RefersTo(aTableName);
}

// Like RefersTo, but for one column of the table, and looking into ORDER BY and GROUP BY too, as
// those name columns directly.
bool TqmSqlSELECT::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    TqmSqlSelectionList* list = fOrigSelectionList ? fOrigSelectionList : FSelectionList;
    if (list)
        for (int32_t i = 0; i < list->Count(); ++i)
            if (TqmSqlSimpleExpression* e = list->GetSelection(i)->FSimpleExpression;
                e && e->RefersTo2(aTableName, aColumnName))
                return true;
    // An ORDER BY or GROUP BY column of that name that may be the table's.
    auto names = [&](TqmSqlBaseColumn* aColumn)
    {
        // An ORDER BY item given as a position has no column and is passed over here.
        return aColumn && SqlSameText(aColumn->FieldNameStr(), aColumnName) &&
               qmSqlReferenceMayNameTable(aColumn, aColumn->TableNameStr(), aTableName);
    };
    if (FOrderList)
        for (int32_t i = 0; i < FOrderList->Count(); ++i)
            if (names(FOrderList->GetOrderItem(i)->FColumn)) return true;
    if (FGroupColumnList)
        for (int32_t i = 0; i < FGroupColumnList->Count(); ++i)
            if (names(dynamic_cast<TqmSqlBaseColumn*>(FGroupColumnList->GetItem(i)))) return true;
    if (FTableRefList)
        for (int32_t i = 0; i < FTableRefList->Count(); ++i)
            if (TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
                ref->FTableExp && ref->FTableExp->RefersTo2(aTableName, aColumnName))
                return true;
    return (FCondExpWhere && FCondExpWhere->RefersTo2(aTableName, aColumnName)) ||
           (FCondExpHaving && FCondExpHaving->RefersTo2(aTableName, aColumnName));
}

// Makes one round of rewriting and returns true if the tree changed, in which case the caller must
// call again; false means there is nothing left to do. After the select list, the first change
// ends the round, so the following steps start afresh on the altered tree and do not go on with
// nodes that may have been replaced.
bool TqmSqlSELECT::Simplify(TqmSqlContext* Context)
{
    // Cleared first because Bind repeats its outer loop while this is set; a rewrite that sets it
    // again gets another pass.
    fFirstSimplify = false;
    qmAddDummyFrom(this);
    // The selected expressions are rewritten independently of each other.
    bool selectionChanged = false;
    if (FSelectionList)
        for (int32_t i = 0; i < FSelectionList->Count(); ++i)
            if (TqmSqlSimpleExpression* e = FSelectionList->GetSelection(i)->FSimpleExpression;
                e && e->Simplify(Context))
                selectionChanged = true;
    if (selectionChanged) return true;
    if (FTableRefList && FTableRefList->FlattenJoins(Context)) return true;
    if (FTableRefList)
        for (int32_t i = 0; i < FTableRefList->Count(); ++i)
            if (TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
                ref->FTableExp && ref->FTableExp->Simplify(Context))
                return true;
    if (FCondExpWhere && FCondExpWhere->Simplify(Context)) return true;
    if (FCondExpHaving && FCondExpHaving->Simplify(Context)) return true;
    // The operators stop at the first success, so a later rewrite is tried only on a tree that the
    // earlier ones left alone.
    return OuterJoinsMadeInner() || InSubqueryFlattened() || CorrelatedTableDerived();
}

void TqmSqlSELECT::ParametersChanged()
{
    // A result computed for the old values is never reused.
    ReleaseResultTable();
}

// Forgets the result and what was derived from it. The table is freed only when this SELECT owns
// it; a live result may be the base table itself, which belongs to someone else.
void TqmSqlSELECT::ReleaseResultTable()
{
    HaveData = false;
    fInValues.clear();
    fInValuesBuilt = false;
    // The exchange empties FResultTable before the table is freed, so code running during the
    // freeing does not find a dying table there.
    if (TqmSqlTableProxy* table = std::exchange(FResultTable, nullptr); table && table->Owner() == this)
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
}

// Hands the result over to the caller, who must free it from then on. A table that this SELECT
// does not own is not its to give away, so the answer is null and the result stays where it is.
TqmSqlTableProxy* TqmSqlSELECT::TakeResultTable()
{
    if (!FResultTable || FResultTable->Owner() != this) return nullptr;
    HaveData = false;
    fInValues.clear();
    fInValuesBuilt = false;
    TqmSqlTableProxy* table = std::exchange(FResultTable, nullptr);
    table->SetOwner(nullptr);
    return table;
}

// Drops the table entries and aliases and releases the tables held by the FROM items. The two -1
// values mark the query as unbound; Bind replaces them by the context's numbers.
void TqmSqlSELECT::ClearTableReferences()
{
    fTablesReferencedByOrder.Clear();
    TableAliases.clear();
    if (FTableRefList)
        for (int32_t i = 0; i < FTableRefList->Count(); ++i)
            FTableRefList->GetTableRef(i)->ReleaseTable();
    Bound = -1;
    BoundGen = -1;
}

// Unbinds while holding a use of the node, so that TableCloseRequested sees a use count above zero
// and leaves the query alone.
void TqmSqlSELECT::Unbind()
{
    TqmSqlNodeUse use(*this);
    UnbindParts();
}

// Lets go of whatever binding and running produced, but keeps the tree. The caller provides the
// protection: Unbind holds a node use, and the destructor comes here directly when there is no
// lock container. The row builder, conditions and expressions go before the table references they
// were bound to.
void TqmSqlSELECT::UnbindParts()
{
    FRowBuilder.reset();
    fColumnListTable = nullptr;
    fColumnsStamp.Clear();
    fNamesMetaTable = -1;
    if (FCondExpWhere) FCondExpWhere->Unbind();
    if (FCondExpHaving) FCondExpHaving->Unbind();
    // AddColumnDef stored the select expressions as the columns' Info, so this loop unbinds the
    // select list.
    for (int32_t i = 0; i < Columns().Count(); ++i)
        if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info()))
            expression->Unbind();
    ReleaseResultTable();
    fKeptResult.Release();
    ClearTableReferences();
    // A derived FROM item's query binds again with this SELECT: its references to an enclosing query
    // mark this SELECT dependent only while binding, and a subquery asked whether it is correlated is
    // bound and unbound again for each question.
    for (int32_t i = 0; FTableRefList && i < FTableRefList->Count(); ++i)
        if (TqmSqlTableRef* ref = FTableRefList->GetTableRef(i); ref->FTableExp) ref->FTableExp->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// Binding

void TqmSqlSELECT::RefuseUnbuiltForms()
{
    // INTO makes a table only for a query that is a statement of its own, never for a subquery or a
    // derived table, whose rows nobody would see copied.
    if (!FTargetTable.Get().empty())
        for (TqmSqlNode* node = Parent(); node; node = node->Parent())
            if (dynamic_cast<TqmSqlExprNode*>(node) || dynamic_cast<TqmSqlTableRef*>(node))
                RaiseStatementError(u"SELECT ... INTO is not allowed in a subquery");
}

// Works out TOP from the current parameter values, which is why it runs on each binding that gets
// this far. A marker wins over an expression and an expression over the constant; -1 stands for no
// limit.
void TqmSqlSELECT::ComputeLimits(TqmSqlContext* Context)
{
    auto value = [&](TqmSqlFacParm* aFactor, TqmSqlSimpleExpression* aExp, int32_t aFixed) -> int32_t
    {
        Variant v;
        if (aFactor)
            v = aFactor->GetValue(Context);
        else if (aExp)
            v = aExp->GetValue(Context);
        else
            return aFixed;
        // A null value switches the limit off instead of failing.
        return v.IsNull() ? -1 : int32_t(v.AsInt64());
    };
    FLimitInt = value(fLimitIntFactor, fLimitIntExp, FFixedLimitInt);
    FLimitStart = value(fLimitStartFactor, fLimitStartExp, FFixedLimitStart);
    // The start is checked only together with a count. TOP 0 is allowed and a count of -5 is
    // refused; a start of 0 is refused because rows are counted from 1.
    if (FLimitInt != -1)
    {
        if (FLimitInt < 0) throw EqmInternalSQLException(u"TOP must specify a value >= 0");
        if (FLimitStart != -1 && FLimitStart < 1)
            throw EqmInternalSQLException(u"The optional start value on TOP must be 1 or greater");
    }
}

// Works in three passes: enter names and aliases, refuse ambiguous ones, then open the tables.
// Thus a statement with ambiguous names fails before any table of its list is opened. The entries
// keep the order of the FROM list, on which the order of expanded wildcards depends.
void TqmSqlSELECT::OpenTables(TqmSqlContext* Context)
{
    ClearTableReferences();
    for (int32_t i = 0; i < FTableRefList->Count(); ++i)
    {
        TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
        // The entry's name is found before the entry is added, so a derived item is compared with
        // the earlier ones and not with itself.
        const int32_t index = fTablesReferencedByOrder.Add(qmNew<TqmInternalTableRef>(
            ref->DatabaseNameText(),
            ref->IsDerived() ? UnnamedEntryName(fTablesReferencedByOrder) : ref->TableNameText(), ref));
        if (const std::u16string alias = ref->AliasText(); !alias.empty())
            if (!TableAliases.emplace(alias, index).second)
                RaiseStatementError(u"Ambiguous table reference:" + alias + ref->FAlias.Location());
    }
    // An unaliased table may appear once. FROM t, t is refused since t.x could mean either, while
    // FROM t, t AS b passes because the second has a name of its own.
    for (int32_t i = 0; i < FTableRefList->Count(); ++i)
    {
        TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
        if (!ref->AliasText().empty() || ref->IsDerived()) continue;
        for (int32_t j = i + 1; j < FTableRefList->Count(); ++j)
        {
            TqmSqlTableRef* later = FTableRefList->GetTableRef(j);
            if (later->AliasText().empty() && SqlSameText(later->TableNameText(), ref->TableNameText()))
                throw EqmInternalSQLException(u"Ambiguous table reference: %s", {ref->TableNameText()});
        }
    }
    for (int32_t i = 0; i < fTablesReferencedByOrder.Count(); ++i)
    {
        TqmInternalTableRef* entry = fTablesReferencedByOrder.GetItem(i);
        TqmSqlTableRef* ref = entry->TableRef2;
        // A live result is the base table's own cursor, through which the caller may write, so the
        // tables are then opened for shared writing; otherwise reading is enough.
        TqmSqlTableProxy* table = ref->GetTable(Context, this, RequestLive ? somWriteShared : somReadOnly);
        if (!table)
        {
            if (ref->FTablename.HasToken())
                RaiseCannotOpenTableToken(ref->TableNameText(), ref->FTablename.Token());
            RaiseCannotOpenTable(ref->TableNameText(), ref->FTablename.Location());
        }
        entry->SetTable(table);
        if (ref->IsDerived() && ref->FTableExp->Join()) table->IsJoinResult = true;
        // One handler serves all tables of this SELECT and is kept for later bindings. It calls
        // TableCloseRequested, which releases the tables when the query is idle.
        if (!ssRequestClose)
            ssRequestClose = qmCreateRequestCloseHandler([this](TqmObject*) { TableCloseRequested(); });
        table->SetCloseNotification(TqmIntf<IqmRequestCloseHandler>(ssRequestClose.get()));
    }
}

// The answer is worked out once and kept, with a negative value for "not asked yet", so the
// block's statement list must not change after the first question.
bool TqmSqlSELECT::LaterQueryInBlock()
{
    if (fLaterQuery < 0) fLaterQuery = FindLaterQueryInBlock() ? 1 : 0;
    return fLaterQuery > 0;
}

// Climbs step by step from this SELECT to the statement block. Any other kind of parent on the
// way, as for a subquery, breaks the chain and gives false.
bool TqmSqlSELECT::FindLaterQueryInBlock()
{
    auto* primary = dynamic_cast<TqmSqlNonJoinTablePrimary*>(Parent());
    auto* term = primary ? dynamic_cast<TqmSqlNonJoinTableTerm*>(primary->Parent()) : nullptr;
    auto* nonJoin = term ? dynamic_cast<TqmSqlNonJoinTableExp*>(term->Parent()) : nullptr;
    auto* exp = nonJoin ? dynamic_cast<TqmSqlTableExp*>(nonJoin->Parent()) : nullptr;
    auto* block = exp ? dynamic_cast<TqmSqlStatementBlock*>(exp->Parent()) : nullptr;
    if (!block) return false;
    const std::vector<TqmSqlRootNode*>& statements = block->StatementList();
    auto self = std::find(statements.begin(), statements.end(), exp);
    // The test against end comes first because self + 1 would be invalid there. Only statements
    // that produce a table count as later queries.
    return self != statements.end() &&
           std::any_of(self + 1, statements.end(), [](TqmSqlRootNode* s) { return s->IsTableExp(); });
}

// Runs when someone else wants a table closed. The use count is read under the lock; a query in
// use keeps its tables, and the request then has no effect here.
void TqmSqlSELECT::TableCloseRequested()
{
    IqmSqlLockContainer* container = LockContainer();
    container->Lock();
    try
    {
        // Exceptions are swallowed below so that UnLock is reached in any case; otherwise the lock
        // would stay held.
        if (container->UseCount() == 0) Unbind();
    }
    catch (...)
    {
    }
    container->UnLock();
}

// Replaces * and t.* by one selection per column. The first binding saves the parsed list, later
// ones start from a fresh copy of it, so columns added to or dropped from a table since then are
// picked up. The tables must be open already, as their fields are read here.
void TqmSqlSELECT::ExpandWildcards(TqmSqlContext* Context)
{
    if (!fOrigSelectionList)
        fOrigSelectionList = CloneSelectionList(FSelectionList, this);
    else
    {
        FreeNode(FSelectionList);
        FSelectionList = CloneSelectionList(fOrigSelectionList, this);
    }
    if (VerboseLogging()) LogVerbose(u"* ExpandWildcards");
    bool expanded = false;
    // Goes backwards because an expansion shifts just the items behind it, and those are done
    // already.
    for (int32_t i = FSelectionList->Count() - 1; i >= 0; --i)
    {
        TqmSqlSelection* item = FSelectionList->GetSelection(i);
        auto* factor = item->FSimpleExpression
                           ? dynamic_cast<TqmSqlFacColumn*>(item->FSimpleExpression->SingleFactor())
                           : nullptr;
        TqmSqlFieldRef* wildcard = factor ? factor->FieldRef() : nullptr;
        if (!wildcard || !wildcard->IsWildcard() || wildcard->HasArgs()) continue;
        // Empty for a plain *, which takes the columns of all FROM items; for t.* it is t.
        const std::u16string filter = wildcard->TableNameStr();
        std::vector<TqmSqlSelection*> columns;
        bool found = false;
        for (int32_t t = 0; t < fTablesReferencedByOrder.Count(); ++t)
        {
            TqmInternalTableRef* entry = fTablesReferencedByOrder.GetItem(t);
            // An alias replaces the table's name: with FROM orders AS o, the filter is compared
            // with o and not with orders.
            const std::u16string qualifier =
                entry->TableRef2->AliasText().empty() ? entry->Name : entry->TableRef2->AliasText();
            std::vector<std::pair<std::u16string, std::u16string>> names;
            if (!filter.empty() && !SqlSameText(filter, qualifier))
            {
                // A table inside a joined FROM item.
                if (!ExpandJoinWildcard(*entry, filter, names, Context)) continue;
            }
            else
            {
                TqmSqlTableProxy* table = entry->Table();
                for (int32_t f = 0; f < table->FieldCount(); ++f)
                    names.emplace_back(qualifier, table->FieldC(f)->Name());
            }
            // Set for a matching table even if it has no columns, so the error below is about an
            // unknown name alone.
            found = true;
            for (const auto& [table, field] : names)
            {
                auto* selection = qmNew<TqmSqlSelection>(FSelectionList);
                auto* expression = selection->FSimpleExpression = qmNew<TqmSqlSimpleExpression>(selection);
                // The new columns take over the wildcard's place in the statement, so error
                // messages can still point at text the user wrote.
                expression->FLocation = item->FSimpleExpression->FLocation;
                auto* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
                auto* column = static_cast<TqmSqlFacColumn*>(term->AddFactor(qmNew<TqmSqlFacColumn>(term)));
                TqmSqlFieldRef* ref = column->FFieldRef = qmNew<TqmSqlFieldRef>(column);
                ref->SetFieldNameStr(field);
                ref->SetTableNameStr(table);
                ref->SetAddedByWildcard(true);
                columns.push_back(selection);
            }
        }
        if (!found) throw EqmInternalSQLException(u"Unable to resolve table or alias " + filter + u".");
        FSelectionList->Remove(i);
        FreeNode(item);
        // The wildcard is already out of the list, so its own position is the first to fill. In a,
        // *, b with three columns, they go to positions 1, 2 and 3, and b moves from 2 to 4.
        for (size_t c = 0; c < columns.size(); ++c)
            FSelectionList->Insert(i + int32_t(c), columns[c]);
        expanded = true;
    }
    if (expanded && VerboseLogging()) LogVerbose(u"Expanded to :\r" + ToString());
    (void)Context;
}

// Decides whether BuildResult takes the aggregate path. False is passed for IncludeNested, since
// an aggregate in a nested query says nothing about this one. It has to follow ExpandWildcards,
// which replaces the list.
void TqmSqlSELECT::FlagAggregates()
{
    FHaveAggregates = false;
    FSelectionList->Traverse(
        [this](TqmSqlNode* aNode, void*)
        {
            if (dynamic_cast<TqmSqlAggregate*>(aNode)) FHaveAggregates = true;
        },
        nullptr, false);
}

// Prepares the statement for running. The order matters: rewriting comes before tables are opened,
// wildcards need the open tables, the conditions are typed once their columns can be found, and
// the output columns come from the final select list.
void TqmSqlSELECT::Bind(bool, TqmSqlContext* Context)
{
    if (!Database())
        if (TqmSqlRootNode* owner = Owner(); owner && owner->Database()) SetDatabase(owner->Database());
    // The inner loop repeats until a round changes nothing. The outer one goes on only if a
    // rewrite has set the flag again.
    while (fFirstSimplify)
        while (Simplify(Context))
        {
        }
    // Also covers a binding for which no Simplify ran. OpenTables walks the FROM list without
    // testing it for null, so there has to be one by now.
    qmAddDummyFrom(this);
    RefuseUnbuiltForms();
    ComputeLimits(Context);
    TqmSqlNodeUse use(*this);
    // A Bind that arrives while this SELECT is already binding returns without opening the tables
    // a second time.
    if (Binding)
    {
        Binding = false;
        return;
    }
    Binding = true;
    // The destructor clears the flag on every way out, so a binding that ends in an exception does
    // not block the next one.
    struct TEnd
    {
        bool& Flag;
        ~TEnd() { Flag = false; }
    } end{Binding};
    // The conditions may still hold fields from an earlier binding, whose tables OpenTables is
    // about to release.
    if (FCondExpWhere) FCondExpWhere->Unbind();
    if (FCondExpHaving) FCondExpHaving->Unbind();
    // Opening a derived FROM item binds its query, whose outer references mark this SELECT dependent.
    FIsDependent = false;
    FVolatile = svUnchecked;
    OpenTables(Context);
    ExpandWildcards(Context);
    qmInferWhereRelations(this, Context);
    if (FCondExpWhere) FCondExpWhere->MatchType(Context, qmtBoolean);
    if (FCondExpHaving) FCondExpHaving->MatchType(Context, qmtBoolean);
    fColumnsStamp.Clear();
    fNamesMetaTable = -1;
    // Starts from an empty list; leftover names from the last binding would push the new columns
    // to names such as "a_2".
    Columns().Clear();
    for (int32_t i = 0; i < FSelectionList->Count(); ++i)
        FSelectionList->GetSelection(i)->AddColumnDef(*this);
    fVisibleColumns = Columns().Count();
    FlagAggregates();
    // Set last: OpenTables has reset both to -1, so an exception after it leaves the query marked
    // as unbound.
    Bound = Context->ContextID;
    BoundGen = Context->Generation;
}

TqmSqlFieldProxy* TqmSqlSELECT::BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                           const std::u16string& DatabaseName,
                                           const std::u16string& TableName, const std::u16string& ColumnName,
                                           const std::u16string& SourceLoc, TqmSqlNode* BindingNode,
                                           TqmSqlBindingStyle BindingStyle, bool& aIsOuterReference,
                                           bool MustSucceed)
{
    // Finds the field for a column reference, in this SELECT's tables first and then in enclosing
    // queries. A reference found outside sets aIsOuterReference and FIsDependent, which mark the
    // query as correlated. When nothing is found, MustSucceed chooses between an exception and
    // null.
    aIsOuterReference = false;
    if (!TableName.empty())
    {
        TqmSqlTableProxy* table = nullptr;
        int32_t index = fTablesReferencedByOrder.IndexOf(DatabaseName, TableName);
        // A table with an alias cannot be addressed by its own name: with FROM orders AS o,
        // orders.id is not resolved here but o.id is, through TableAliases.
        if (index >= 0 && !fTablesReferencedByOrder.GetItem(index)->TableRef2->AliasText().empty())
            index = -1;
        if (index < 0)
            if (auto alias = TableAliases.find(TableName); alias != TableAliases.end()) index = alias->second;
        if (index >= 0) table = fTablesReferencedByOrder.GetItem(index)->Table();
        if (!table && FTableRefList && BindingStyle != bsEmbedded)
            // A table inside a joined FROM item: its column in the join's result.
            for (int32_t i = 0; i < FTableRefList->Count(); ++i)
                if (TqmSqlTableRef* ref = FTableRefList->GetTableRef(i); ref->IsDerived())
                    if (TqmSqlFieldProxy* field =
                            ref->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc))
                        return field;
        if (!table)
        {
            // Not a table of this SELECT: an enclosing query's, when there is one.
            if (TqmSqlNode* parent = ContextParent())
                if (TqmSqlFieldProxy* outer =
                        parent->BindColumn(Context, aInAggregate, DatabaseName, TableName, ColumnName,
                                           SourceLoc, this, bsCorrelation, aIsOuterReference, false))
                {
                    // Set after the call, because an enclosing SELECT begins by setting the flag
                    // to false and leaves it so when the column is its own.
                    aIsOuterReference = FIsDependent = true;
                    return outer;
                }
            if (MustSucceed) RaiseInvalidColumnReference(TableName + u"." + ColumnName + SourceLoc);
            return nullptr;
        }
        // Once the table is known the search ends here; a missing field is not looked for in an
        // enclosing query, since the qualifier has already settled which table is meant.
        TqmSqlFieldProxy* field = table->FieldByName(ColumnName);
        if (!field && MustSucceed) RaiseUnknownQualifiedColumn(TableName, ColumnName + SourceLoc);
        return field;
    }
    // Without a table name all FROM items are searched, and not just up to the first match, so
    // that ambiguity is noticed.
    TqmSqlFieldProxy* found = nullptr;
    std::u16string foundIn;
    for (int32_t i = 0; i < fTablesReferencedByOrder.Count(); ++i)
    {
        TqmInternalTableRef* entry = fTablesReferencedByOrder.GetItem(i);
        TqmSqlTableProxy* table = entry->Table();
        // OpenTables enters all names before it opens the tables one by one, so a lookup during
        // that time can meet an entry without a table.
        if (!table) continue;
        TqmSqlFieldProxy* field = table->FieldByName(ColumnName);
        if (!field) continue;
        const std::u16string name =
            entry->TableRef2->AliasText().empty() ? entry->Name : entry->TableRef2->AliasText();
        // An exact reference beats an inexact one whichever comes first. If the earlier match is
        // exact it stays and this one is skipped; if only the new one is exact it takes over
        // below; if neither is, the name is ambiguous and an exception follows.
        if (found && !(field->ExactReference && !found->ExactReference))
        {
            if (found->ExactReference) continue;
            throw EqmInternalSQLException(u"Ambiguous column reference:\"%s\" - member of %s and %s %s",
                                          {ColumnName, name, foundIn, SourceLoc});
        }
        found = field;
        foundIn = name;
    }
    if (found) return found;
    // Found above this SELECT: a correlated reference.
    TqmSqlFieldProxy* outer =
        TqmSqlNode::BindColumn(Context, aInAggregate, DatabaseName, TableName, ColumnName, SourceLoc,
                               BindingNode, BindingStyle, aIsOuterReference, MustSucceed);
    // The tables of this SELECT had no match, so a hit came from further up and the rows now
    // depend on the outer query.
    if (outer && ContextParent()) aIsOuterReference = FIsDependent = true;
    return outer;
}

// ---------------------------------------------------------------------------------------------------
// Running

TqmSqlTableProxy* TqmSqlSELECT::BuildResult(TqmSqlContext* Context, bool aNeedData,
                                            TqmSqlTableProxy* aReusable, int32_t& RecordsRead)
{
    // Brings the result table up to date for this context, binding first if needed. aReusable is
    // an earlier result that the plain path may fill again; the other paths free it when this
    // SELECT owns it.
    TqmSqlNodeUse use(*this);
    if (!IsBound()) Bind(false, Context);
    // The FROM list stands while the query stays bound.
    auto prepareMetaTables = [&]
    {
        // Whether the query names a meta table is worked out once per binding; -1 means not known
        // yet. Preparing those tables is repeated on each run.
        if (fNamesMetaTable < 0) fNamesMetaTable = qmNamesMetaTable(this) ? 1 : 0;
        if (fNamesMetaTable > 0) qmPrepareMetaTables(this, Context);
    };
    prepareMetaTables();
    // Derived FROM items bring their rows up to date for this context. A view that changed its columns
    // since binding has the query bound again, as a change of a base table does.
    bool rebind = false;
    // Stops at the first item that asks for a new binding, since that binding opens all items
    // anew.
    for (int32_t i = 0; !rebind && FTableRefList && i < FTableRefList->Count(); ++i)
        rebind = FTableRefList->GetTableRef(i)->Refresh(Context);
    if (rebind)
    {
        // The old result was laid out for the columns before the change, so it cannot be filled
        // again.
        if (aReusable && aReusable->Owner() == this)
        {
            aReusable->SetOwner(nullptr);
            qmFree(aReusable);
        }
        aReusable = nullptr;
        Unbind();
        // A join item keeps its own binding and result.
        for (int32_t i = 0; FTableRefList && i < FTableRefList->Count(); ++i)
            if (TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
                ref->IsDerived() && ref->FTableExp->Join())
                ref->FTableExp->Unbind();
        Bind(false, Context);
        // Needed a second time because Unbind and Bind reset fNamesMetaTable.
        prepareMetaTables();
    }
    TqmSqlTableProxy* result;
    // HAVING or an aggregate without GROUP BY treats all rows as one group and goes to
    // ExecuteAggregate; GROUP BY goes to ExecuteGroupBy; all else is a plain query.
    if (FCondExpHaving || FHaveAggregates || FGroupColumnList)
    {
        if (aReusable && aReusable->Owner() == this)
        {
            aReusable->SetOwner(nullptr);
            qmFree(aReusable);
        }
        // The grouped paths make the row builder's column list, and open the kept table, their own way.
        fColumnListTable = nullptr;
        // The stamp goes together with the table above, so a later plain run does not take the
        // column list for current.
        fColumnsStamp.Clear();
        if (RequestLive && (FGroupColumnList || FCondExpHaving))
        {
            LogNormal(u"Live result requested");
            LogNormal(u"Query is grouped, live request cannot be satisfied");
        }
        result = FGroupColumnList ? ExecuteGroupBy(Context, aNeedData, RecordsRead)
                                  : ExecuteAggregate(Context, aNeedData, RecordsRead);
    }
    else
        result = ExecutePlain(Context, aNeedData, aReusable, RecordsRead);
    FResultTable = result;
    return result;
}

uint32_t TqmSqlSELECT::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                               int32_t& RecordsRead, int32_t&)
{
    // Runs the query and gives the caller a cursor in aCursor. aLiveResult is the wish on entry
    // and what was achieved on return. The return value is 0; failures come as exceptions.
    TqmSqlNodeUse use(*this);
    // Set before BuildResult, because OpenTables reads it to choose the open mode.
    RequestLive = aLiveResult;
    // A statement's result is built anew on every execution.
    ReleaseResultTable();
    fKeptResult.Forget();
    TqmSqlTableProxy* result = BuildResult(Context, true, nullptr, RecordsRead);
    // SELECT ... INTO: the rows are also copied into a new table (a "#" name makes a temporary one);
    // a failed copy leaves the caller's cursor untouched.
    if (!FTargetTable.Get().empty())
        result->CloneTable(FTargetDatabase.Get(), FTargetTable.Get(), true, nullptr, true);
    // Waits until the new result exists, so an exception while binding or running also leaves the
    // caller's old cursor in place.
    qmFreeAndNil(aCursor);
    // A live result is the base table's own cursor, mapped to the output columns when it has a mapping.
    aLiveResult = RequestLive;
    // Taken back after it has been reported, so that a later binding by another path opens the
    // tables for reading only.
    RequestLive = false;
    // A later query of the same script unbinds this one below: nothing to keep for.
    const bool laterQuery = LaterQueryInBlock();
    // Keeping is meant for a result this SELECT made itself: a live one is the base table, and
    // with a later query following, everything is released at the end anyway.
    if (!aLiveResult && result->Owner() == this && !laterQuery) aCursor = fKeptResult.Keep(result);
    // With no cursor from Keep, the ordinary handover below takes place.
    if (aCursor)
    {
        FResultTable = nullptr;
        return 0;
    }
    aCursor =
        result->MappingCursor() ? static_cast<TqmAbstractCursor*>(result->MappingCursor()) : result->Cursor();
    // The cursor now belongs to the caller and has to outlive the table proxy, which may be freed
    // just below.
    result->SetLeaveCursorOpen(true);
    // Only an own result is freed here; the proxy of a base table stays with its owner.
    if (result->Owner() == this)
    {
        FResultTable = nullptr;
        result->SetOwner(nullptr);
        qmFree(result);
    }
    // A later query of the same script may change what these tables hold or are: it finds them
    // released. A lone query keeps them open for its next execution.
    if (laterQuery) Unbind();
    return 0;
}

} // namespace qm
