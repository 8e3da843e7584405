// The streamed forms of INSERT, UPDATE, DELETE, the SET list and the transaction statements, and the
// registration of their classes.
//
// Payloads (Bool 1 byte, LString int32 length + ANSI text, Node a node record, NodeOpt Bool + Node):
//   TqmSqlINSERT (version 2)          LString database (version 2 only; the default database's name
//                                     when none was given); LString table; Bool DEFAULT VALUES; unless
//                                     set: Bool + Node column list, NodeOpt query expression, NodeOpt
//                                     VALUES rows
//   TqmSqlUPDATE                      Node FROM item; Node SET list; NodeOpt WHERE
//   TqmSqlDELETE                      Node FROM item; NodeOpt WHERE
//   TqmSqlUpdateItem                  LString column; Bool DEFAULT; NodeOpt expression
//   TqmSqlUpdateList                  Int count; Node per item
//   TqmSqlBeginTransaction (version 2) Bool SNAPSHOT (version 2 only)
//   TqmSqlCommitTransaction, TqmSqlRollbackTransaction: nothing

#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlTableExp.h"

namespace qm
{

namespace
{

template <class T> T* ReadOptOf(TqmSqlPSMReader& Stream, TqmSqlNode* aOwner)
{
    return Stream.ReadBool() ? Stream.ReadNodeOf<T>(aOwner) : nullptr;
}

template <class T> void Take(T*& aField, T* aNode)
{
    TqmSqlNode::FreeNode(aField);
    aField = aNode;
}

} // namespace

void TqmSqlINSERT::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(DatabaseName());
    Stream.WriteLString(TableName());
    Stream.WriteBool(FDefaultValues);
    if (FDefaultValues) return;
    Stream.WriteNodeOpt(FInsertColumnList);
    Stream.WriteNodeOpt(FTableExp);
    Stream.WriteNodeOpt(FValueListList);
}

void TqmSqlINSERT::LoadFromStream(TqmSqlPSMReader& Stream)
{
    if (Stream.Version() >= 2) SetDatabaseName(Stream.ReadLString());
    SetTableName(Stream.ReadLString());
    FDefaultValues = Stream.ReadBool();
    if (FDefaultValues) return;
    Take(FInsertColumnList, ReadOptOf<TqmSqlNodeList>(Stream, this));
    Take(FTableExp, ReadOptOf<TqmSqlTableExp>(Stream, this));
    Take(FValueListList, ReadOptOf<TqmSqlValueListList>(Stream, this));
}

void TqmSqlUPDATE::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FTableRef || !FUpdateList) throw EAssertionFailed(u"An UPDATE without target or SET list");
    Stream.WriteNode(*FTableRef);
    Stream.WriteNode(*FUpdateList);
    Stream.WriteNodeOpt(FCondExpWhere);
}

void TqmSqlUPDATE::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FTableRef, Stream.ReadNodeOf<TqmSqlTableRef>(this));
    Take(FUpdateList, Stream.ReadNodeOf<TqmSqlUpdateList>(this));
    Take(FCondExpWhere, ReadOptOf<TqmSqlCondExp>(Stream, this));
}

void TqmSqlDELETE::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FTableRef) throw EAssertionFailed(u"A DELETE without target");
    Stream.WriteNode(*FTableRef);
    Stream.WriteNodeOpt(FCondExpWhere);
}

void TqmSqlDELETE::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Take(FTableRef, Stream.ReadNodeOf<TqmSqlTableRef>(this));
    Take(FCondExpWhere, ReadOptOf<TqmSqlCondExp>(Stream, this));
}

void TqmSqlUpdateItem::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(ColumnName());
    Stream.WriteBool(FDefault);
    Stream.WriteNodeOpt(FSimplex);
}

void TqmSqlUpdateItem::LoadFromStream(TqmSqlPSMReader& Stream)
{
    SetColumnName(Stream.ReadLString());
    FDefault = Stream.ReadBool();
    Take(FSimplex, ReadOptOf<TqmSqlSimpleExpression>(Stream, this));
}

void TqmSqlUpdateList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        Add(Stream.ReadNodeOf<TqmSqlUpdateItem>(this));
}

void TqmSqlBeginTransaction::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(fSnapshot);
}

void TqmSqlBeginTransaction::LoadFromStream(TqmSqlPSMReader& Stream)
{
    fSnapshot = Stream.Version() >= 2 && Stream.ReadBool();
}

namespace
{

TqmSqlPSMUnitClasses gStreamedClasses(
    []
    {
        return std::vector<TqmClass>{
            TqmSqlDELETE::StaticClass(),
            TqmSqlINSERT::StaticClass(),
            TqmSqlUPDATE::StaticClass(),
            TqmSqlUpdateList::StaticClass(),
            TqmSqlUpdateItem::StaticClass(),
            TqmSqlBeginTransaction::StaticClass(),
            TqmSqlCommitTransaction::StaticClass(),
            TqmSqlRollbackTransaction::StaticClass(),
        };
    });

} // namespace

void qmStartSqlDataManip()
{
    gStreamedClasses.Start();
}

void qmStopSqlDataManip()
{
    gStreamedClasses.Stop();
}

} // namespace qm
