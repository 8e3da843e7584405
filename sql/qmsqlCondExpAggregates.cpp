#include "sql/qmsqlCondExpAggregates.h"

#include "platform/Format.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpExpressions.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlAggregate, TqmSqlNode)

std::u16string_view SqlAggregateName(TqmSQLAggFunction aFunction)
{
    static constexpr std::u16string_view cNames[] = {u"COUNT", u"MIN", u"MAX", u"SUM",
                                                     u"AVG",   u"MED", u"STD", u"LIST"};
    return aFunction <= agList ? cNames[aFunction] : cNames[0];
}

TqmSqlAggregate::~TqmSqlAggregate()
{
    FreeNode(FSimpleExpression);
}

void TqmSqlAggregate::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlAggregate>(Source);
    FAgFunction = source.FAgFunction;
    ReplaceChild(FSimpleExpression, CloneChild(source.FSimpleExpression, this));
    FDistinct = source.FDistinct;
}

bool TqmSqlAggregate::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlAggregate*>(ANode);
    return other && other->FAgFunction == FAgFunction && other->FDistinct == FDistinct &&
           NodesIdentical(FSimpleExpression, other->FSimpleExpression);
}

std::u16string TqmSqlAggregate::ToString()
{
    std::u16string text = u" " + std::u16string(SqlAggregateName(FAgFunction)) + u"(";
    if (FSimpleExpression)
        text += (FDistinct ? u" DISTINCT" : u" ALL") + FSimpleExpression->ToString();
    else
        text += u"*";
    return text + u")";
}

void TqmSqlAggregate::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExpression, Callback, UserData, IncludeNested);
}

void TqmSqlAggregate::LoadFromStream(TqmSqlPSMReader& Stream)
{
    int32_t function = Stream.ReadInt();
    if (function < agCount || function > agList)
        Stream.RaiseDamaged(Format(u"an aggregate function of %d", {function}));
    FAgFunction = TqmSQLAggFunction(function);
    FDistinct = Stream.ReadBool();
    ReplaceChild(FSimpleExpression, ReadChildOpt<TqmSqlSimpleExpression>(Stream, this));
}

void TqmSqlAggregate::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FAgFunction);
    Stream.WriteBool(FDistinct);
    Stream.WriteNodeOpt(FSimpleExpression);
}

} // namespace qm
