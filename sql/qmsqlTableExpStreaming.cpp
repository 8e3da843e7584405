// The streamed forms of the query nodes: the SELECT with its select list, GROUP BY and ORDER BY nodes,
// the query expression with its UNION/EXCEPT terms and INTERSECT primaries, joins, FROM items, USING
// lists and VALUES rows; and the registration of their classes.
//
// Payloads (Bool 1 byte, Int int32 little-endian, LString int32 length + ANSI text, Node a node record,
// NodeOpt Bool + Node):
//   TqmSqlSELECT (version 2)   Bool DISTINCT; Int marker (-102, -103; an older writer's TOP count when
//                              above -100); Int TOP start in force; Bool PERCENT; NodeOpt select list;
//                              LString INTO table; LString INTO database; Node FROM list; NodeOpt WHERE;
//                              NodeOpt GROUP BY; NodeOpt HAVING; NodeOpt ORDER BY; from marker -101 on:
//                              NodeOpt TOP parameter, Int fixed TOP; from -102 on: NodeOpt TOP
//                              expression; with -103: Int fixed TOP start, NodeOpt TOP start parameter,
//                              NodeOpt TOP start expression
//   TqmSqlSelection            Node expression; NodeOpt alias column
//   TqmSqlGroupColumn          LString table; LString column; NodeOpt compare flags; Int LOCALE;
//                              LString collation
//   TqmSqlOrderColumn          LString table; LString column
//   TqmSqlOrderItem            Node column (one of no names for a column number); Bool DESC; Int column
//                              number; Bool IGNORE CASE; NodeOpt compare flags; Int LOCALE; Int NULL
//                              placement; LString collation
//   TqmSqlTableExp             Bool + Node join; Bool + Node non-join; Bool + Node nested; Int terms;
//                              Node per term
//   TqmSqlNonJoinTableExp      Node term
//   TqmSqlNonJoinTableTerm     Node first primary; Bool ALL; Int set operator; Int INTERSECT operands;
//                              Node per operand
//   TqmSqlNonJoinTablePrimary  NodeOpt nested; NodeOpt SELECT; NodeOpt procedure call; Bool ALL
//   TqmSqlJoinTableExp         Int join type; Bool NATURAL; Node left; Node right; Bool + Node ON;
//                              Bool + Node USING list
//   TqmSqlTableRef             LString table; LString database; NodeOpt query expression; NodeOpt
//                              column list; LString alias; LString function; Int arguments; Node per
//                              argument
//   TqmSqlUsingItem            LString column
//   TqmSqlValueItem            Bool DEFAULT; NodeOpt expression
//   the lists                  Int count; Node per item, each of the list's item class
// A node of another class than its place takes, an operator or enumeration out of range and a count the
// bytes left cannot hold are damaged streams.

#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

namespace
{

// The SELECT layouts: an older writer's TOP count above -100; the markers below.
constexpr int32_t cSelectTopParameterLayout = -101;
constexpr int32_t cSelectTopExpressionLayout = -102;
constexpr int32_t cSelectTopStartLayout = -103;

template <class T> T* ReadOptOf(TqmSqlPSMReader& Stream, TqmSqlNode* aOwner)
{
    return Stream.ReadBool() ? Stream.ReadNodeOf<T>(aOwner) : nullptr;
}

template <class T> void Take(T*& aField, T* aNode)
{
    TqmSqlNode::FreeNode(aField);
    aField = aNode;
}

// A list's items, each of class TItem.
template <class TItem> void LoadItems(TqmSqlNodeList& aList, TqmSqlPSMReader& Stream)
{
    aList.Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        aList.Add(Stream.ReadNodeOf<TItem>(&aList));
}

// An Int that must lie in [0, aCount).
int32_t ReadOrdinal(TqmSqlPSMReader& Stream, int32_t aCount, const char16_t* aWhat)
{
    const int32_t value = Stream.ReadInt();
    if (value < 0 || value >= aCount) Stream.RaiseDamaged(Format(u"%s of value %d", {aWhat, value}));
    return value;
}

void WriteCompareFlags(TqmSqlPSMWriter& Stream, TqmSqlCompareFlags* aFlags)
{
    Stream.WriteNodeOpt(aFlags);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// SELECT and its lists

void TqmSqlSELECT::SaveToStream(TqmSqlPSMWriter& Stream)
{
    const bool hasStart = FFixedLimitStart != -1 || fLimitStartFactor || fLimitStartExp;
    Stream.WriteBool(FDistinct);
    Stream.WriteInt(hasStart ? cSelectTopStartLayout : cSelectTopExpressionLayout);
    Stream.WriteInt(FLimitStart);
    Stream.WriteBool(FLimitPercent);
    Stream.WriteNodeOpt(FSelectionList);
    Stream.WriteLString(FTargetTable.Get());
    Stream.WriteLString(FTargetDatabase.Get());
    if (FTableRefList)
        Stream.WriteNode(*FTableRefList);
    else
    {
        // A SELECT without FROM stores an empty FROM list, which reads back as none.
        TqmSqlNodeHold<TqmSqlTableRefList> empty(qmNew<TqmSqlTableRefList>(this));
        Stream.WriteNode(*empty.get());
    }
    Stream.WriteNodeOpt(FCondExpWhere);
    Stream.WriteNodeOpt(FGroupColumnList);
    Stream.WriteNodeOpt(FCondExpHaving);
    Stream.WriteNodeOpt(FOrderList);
    for (TqmSqlFacParm* marker : {fLimitIntFactor, fLimitStartFactor})
        if (marker) marker->FInTop = true;
    Stream.WriteNodeOpt(fLimitIntFactor);
    Stream.WriteInt(FFixedLimitInt);
    Stream.WriteNodeOpt(fLimitIntExp);
    if (!hasStart) return;
    Stream.WriteInt(FFixedLimitStart);
    Stream.WriteNodeOpt(fLimitStartFactor);
    Stream.WriteNodeOpt(fLimitStartExp);
}

void TqmSqlSELECT::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The TOP parameters are children of the SELECT's parent, as the parser makes them.
    TqmSqlNode* limitParent = Parent() ? Parent() : this;
    FDistinct = Stream.ReadBool();
    const int32_t layout = Stream.ReadInt();
    if (layout < cSelectTopStartLayout) Stream.RaiseDamaged(Format(u"a SELECT of layout %d", {layout}));
    FFixedLimitInt = layout;
    FLimitStart = Stream.ReadInt();
    FLimitPercent = Stream.ReadBool();
    Take(FSelectionList, ReadOptOf<TqmSqlSelectionList>(Stream, this));
    FTargetTable.Set(Stream.ReadLString());
    FTargetDatabase.Set(Stream.ReadLString());
    Take(FTableRefList, Stream.ReadNodeOf<TqmSqlTableRefList>(this));
    if (FTableRefList->Count() == 0) FreeNode(FTableRefList);
    Take(FCondExpWhere, ReadOptOf<TqmSqlCondExp>(Stream, this));
    Take(FGroupColumnList, ReadOptOf<TqmSqlGroupColumnList>(Stream, this));
    Take(FCondExpHaving, ReadOptOf<TqmSqlCondExp>(Stream, this));
    Take(FOrderList, ReadOptOf<TqmSqlOrderList>(Stream, this));
    if (layout >= -100) return;
    FFixedLimitInt = -1;
    Take(fLimitIntFactor, ReadOptOf<TqmSqlFacParm>(Stream, limitParent));
    FFixedLimitInt = Stream.ReadInt();
    if (layout > cSelectTopExpressionLayout) return;
    TqmSqlNode* expression = Stream.ReadNodeOpt(this);
    if (auto* simple = dynamic_cast<TqmSqlSimpleExpression*>(expression))
        Take(fLimitIntExp, simple);
    else
        FreeNode(expression);
    if (layout > cSelectTopStartLayout) return;
    FFixedLimitStart = Stream.ReadInt();
    Take(fLimitStartFactor, ReadOptOf<TqmSqlFacParm>(Stream, limitParent));
    Take(fLimitStartExp, ReadOptOf<TqmSqlSimpleExpression>(Stream, this));
}

void TqmSqlSelection::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FSimpleExpression) throw EAssertionFailed(u"A selection without expression cannot be stored");
    Stream.WriteNode(*FSimpleExpression);
    Stream.WriteNodeOpt(FColumn);
}

void TqmSqlSelection::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FSimpleExpression, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
    Take(FColumn, ReadOptOf<TqmSqlColumn>(Stream, this));
}

void TqmSqlSelectionList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadItems<TqmSqlSelection>(*this, Stream);
}

void TqmSqlGroupColumn::SaveToStream(TqmSqlPSMWriter& Stream)
{
    TqmSqlBaseColumn::SaveToStream(Stream);
    WriteCompareFlags(Stream, FCompareFlags);
    Stream.WriteInt(FLocaleInt);
    Stream.WriteLString(FCollationName.Get());
}

void TqmSqlGroupColumn::LoadFromStream(TqmSqlPSMReader& Stream)
{
    TqmSqlBaseColumn::LoadFromStream(Stream);
    Take(FCompareFlags, ReadOptOf<TqmSqlCompareFlags>(Stream, this));
    FLocaleInt = Stream.ReadInt();
    FCollationName.Set(Stream.ReadLString());
}

void TqmSqlGroupColumnList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadItems<TqmSqlGroupColumn>(*this, Stream);
}

void TqmSqlOrderItem::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (FColumn)
        Stream.WriteNode(*FColumn);
    else
    {
        TqmSqlNodeHold<TqmSqlOrderColumn> byNumber(qmNew<TqmSqlOrderColumn>(this));
        Stream.WriteNode(*byNumber.get());
    }
    Stream.WriteBool(FDescending);
    Stream.WriteInt(FIndex);
    Stream.WriteBool(FIgnoreCase);
    WriteCompareFlags(Stream, FCompareFlags);
    Stream.WriteInt(FLocaleInt);
    Stream.WriteInt(int32_t(FNullBehaviour));
    Stream.WriteLString(FCollationName.Get());
}

void TqmSqlOrderItem::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FColumn, Stream.ReadNodeOf<TqmSqlOrderColumn>(this));
    FDescending = Stream.ReadBool();
    FIndex = Stream.ReadInt();
    if (FColumn->FieldNameStr().empty() && FColumn->TableNameStr().empty())
    {
        if (FIndex < 1) Stream.RaiseDamaged(Format(u"an ORDER BY column number %d", {FIndex}));
        FreeNode(FColumn);
    }
    FIgnoreCase = Stream.ReadBool();
    Take(FCompareFlags, ReadOptOf<TqmSqlCompareFlags>(Stream, this));
    FLocaleInt = Stream.ReadInt();
    FNullBehaviour = TqmNullBehaviour(ReadOrdinal(Stream, int32_t(nbFilterNonNull) + 1, u"a NULL placement"));
    FCollationName.Set(Stream.ReadLString());
}

void TqmSqlOrderList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadItems<TqmSqlOrderItem>(*this, Stream);
}

// ---------------------------------------------------------------------------------------------------
// Query expressions

void TqmSqlTableExp::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteNodeOpt(FJoinTableExp);
    Stream.WriteNodeOpt(FNonJoinTableExp);
    Stream.WriteNodeOpt(FNestedTableExp);
    Stream.WriteInt(FSetTerms.Count());
    for (int32_t i = 0; i < FSetTerms.Count(); ++i)
        Stream.WriteNode(*FSetTerms.Get(i));
}

void TqmSqlTableExp::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FJoinTableExp, ReadOptOf<TqmSqlJoinTableExp>(Stream, this));
    Take(FNonJoinTableExp, ReadOptOf<TqmSqlNonJoinTableExp>(Stream, this));
    Take(FNestedTableExp, ReadOptOf<TqmSqlTableExp>(Stream, this));
    FSetTerms.Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        FSetTerms.Add(Stream.ReadNodeOf<TqmSqlNonJoinTableTerm>(this));
}

void TqmSqlNonJoinTableExp::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FNonJoinTableTerm) throw EAssertionFailed(u"qmsqlTableExp: a query expression without operand");
    Stream.WriteNode(*FNonJoinTableTerm);
}

void TqmSqlNonJoinTableExp::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FNonJoinTableTerm, Stream.ReadNodeOf<TqmSqlNonJoinTableTerm>(this));
}

void TqmSqlNonJoinTableTerm::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FNonJoinTablePrimary) throw EAssertionFailed(u"qmsqlTableExp: a query term without operand");
    Stream.WriteNode(*FNonJoinTablePrimary);
    Stream.WriteBool(FAll);
    Stream.WriteInt(int32_t(FSetOp));
    Stream.WriteInt(FSetPrimaries.Count());
    for (int32_t i = 0; i < FSetPrimaries.Count(); ++i)
        Stream.WriteNode(*FSetPrimaries.Get(i));
}

void TqmSqlNonJoinTableTerm::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FNonJoinTablePrimary, Stream.ReadNodeOf<TqmSqlNonJoinTablePrimary>(this));
    FAll = Stream.ReadBool();
    FSetOp = TqmSqlSetOp(ReadOrdinal(Stream, int32_t(soExcept) + 1, u"a set operator"));
    FSetPrimaries.Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        FSetPrimaries.Add(Stream.ReadNodeOf<TqmSqlNonJoinTablePrimary>(this));
}

void TqmSqlNonJoinTablePrimary::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteNodeOpt(FNonJoinTableExp);
    Stream.WriteNodeOpt(FSelectSt);
    Stream.WriteNodeOpt(FExecStatement);
    Stream.WriteBool(FAll);
}

void TqmSqlNonJoinTablePrimary::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FNonJoinTableExp, ReadOptOf<TqmSqlNonJoinTableExp>(Stream, this));
    Take(FSelectSt, ReadOptOf<TqmSqlSELECT>(Stream, this));
    Take(FExecStatement, ReadOptOf<TqmSqlRootNode>(Stream, this));
    FAll = Stream.ReadBool();
}

void TqmSqlJoinTableExp::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FTableRef1 || !FTableRef2) throw EAssertionFailed(u"qmsqlTableExp: a join without operand");
    Stream.WriteInt(int32_t(FJoinType));
    Stream.WriteBool(FNatural);
    Stream.WriteNode(*FTableRef1);
    Stream.WriteNode(*FTableRef2);
    Stream.WriteNodeOpt(FCondExp);
    Stream.WriteNodeOpt(FUsingList);
}

void TqmSqlJoinTableExp::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FJoinType = TqmSqlJoinType(ReadOrdinal(Stream, int32_t(jtFullOuter) + 1, u"a join type"));
    FNatural = Stream.ReadBool();
    Take(FTableRef1, Stream.ReadNodeOf<TqmSqlTableRef>(this));
    Take(FTableRef2, Stream.ReadNodeOf<TqmSqlTableRef>(this));
    Take(FCondExp, ReadOptOf<TqmSqlCondExp>(Stream, this));
    Take(FUsingList, ReadOptOf<TqmSqlUsingList>(Stream, this));
}

// ---------------------------------------------------------------------------------------------------
// FROM items, USING lists and VALUES rows

void TqmSqlTableRef::SaveToStream(TqmSqlPSMWriter& Stream)
{
    std::u16string database = DatabaseNameText();
    if (database.empty())
        if (TqmSqlRootNode* owner = Owner(); owner && owner->Database())
            database = owner->Database()->DefaultDatabaseStr();
    Stream.WriteLString(TableNameText());
    Stream.WriteLString(database);
    Stream.WriteNodeOpt(FTableExp);
    Stream.WriteNodeOpt(FColumnList);
    Stream.WriteLString(AliasText());
    Stream.WriteLString(FFuncName.Get());
    Stream.WriteInt(ParmCount());
    for (int32_t i = 0; i < ParmCount(); ++i)
        Stream.WriteNode(*FParmList.Get(i));
}

void TqmSqlTableRef::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FTablename.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    Take(FTableExp, ReadOptOf<TqmSqlTableExp>(Stream, this));
    Take(FColumnList, ReadOptOf<TqmSqlNodeList>(Stream, this));
    FAlias.Set(Stream.ReadLString());
    FFuncName.Set(Stream.ReadLString());
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        AddParm(Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

void TqmSqlTableRefList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadItems<TqmSqlTableRef>(*this, Stream);
}

void TqmSqlUsingItem::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FColumnName.Get());
}

void TqmSqlUsingItem::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FColumnName.Set(Stream.ReadLString());
}

void TqmSqlUsingList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadItems<TqmSqlUsingItem>(*this, Stream);
}

void TqmSqlValueItem::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FDefault);
    Stream.WriteNodeOpt(Simplex());
}

void TqmSqlValueItem::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FDefault = Stream.ReadBool();
    FLiteral = {};
    Take(FSimplex, ReadOptOf<TqmSqlSimpleExpression>(Stream, this));
}

void TqmSqlValueList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FIsDeterministic = true;
    LoadItems<TqmSqlValueItem>(*this, Stream);
}

void TqmSqlValueListList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FIsDeterministic = true;
    LoadItems<TqmSqlValueList>(*this, Stream);
}

// ---------------------------------------------------------------------------------------------------
// Registration

namespace
{

TqmSqlPSMUnitClasses gStreamedClasses(
    []
    {
        return std::vector<TqmClass>{
            TqmSqlGroupColumn::StaticClass(),
            TqmSqlGroupColumnList::StaticClass(),
            TqmSqlJoinTableExp::StaticClass(),
            TqmSqlNonJoinTableExp::StaticClass(),
            TqmSqlNonJoinTablePrimary::StaticClass(),
            TqmSqlNonJoinTableTerm::StaticClass(),
            TqmSqlOrderColumn::StaticClass(),
            TqmSqlOrderItem::StaticClass(),
            TqmSqlOrderList::StaticClass(),
            TqmSqlSELECT::StaticClass(),
            TqmSqlSelection::StaticClass(),
            TqmSqlSelectionList::StaticClass(),
            TqmSqlTableExp::StaticClass(),
            TqmSqlTableRef::StaticClass(),
            TqmSqlTableRefList::StaticClass(),
            TqmSqlUsingItem::StaticClass(),
            TqmSqlUsingList::StaticClass(),
            TqmSqlValueItem::StaticClass(),
            TqmSqlValueList::StaticClass(),
            TqmSqlValueListList::StaticClass(),
        };
    });

} // namespace

void qmStartSqlTableExp()
{
    gStreamedClasses.Start();
}

void qmStopSqlTableExp()
{
    gStreamedClasses.Stop();
}

} // namespace qm
