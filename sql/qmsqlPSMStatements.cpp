#include "sql/qmsqlPSMStatements.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpExpressions.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlExecStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlExecuteStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlLogStatement, TqmSqlRootNode)

namespace
{

std::u16string ArgumentsText(const TqmSqlExecParmList& aList)
{
    std::u16string text;
    for (int32_t i = 0; i < aList.Count(); ++i)
        text += (i ? u", " : u"") + aList.Get(i)->ToString();
    return text;
}

void SaveArguments(TqmSqlPSMWriter& aStream, const TqmSqlExecParmList& aList)
{
    aStream.WriteInt(aList.Count());
    for (int32_t i = 0; i < aList.Count(); ++i)
        aStream.WriteNode(*aList.Get(i));
}

void LoadArguments(TqmSqlPSMReader& aStream, TqmSqlExecParmList& aList, TqmSqlNode* aParent)
{
    for (int32_t count = aStream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
    {
        TqmSqlNodeHold<TqmSqlSimpleExpression> argument(aStream.ReadNodeOf<TqmSqlSimpleExpression>(aParent));
        aList.Add(argument.get());
        argument.release();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// CALL

std::u16string TqmSqlExecStatement::ToString()
{
    std::u16string database = FDatabaseName.Get();
    return u"CALL " + (database.empty() ? database : database + u".") + FProcName.Get() + u"(" +
           ArgumentsText(FParmList) + u")";
}

void TqmSqlExecStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlExecStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FDatabaseName.Set(Stream.ReadLString());
    FProcName.Set(Stream.ReadLString());
    LoadArguments(Stream, FParmList, this);
    FFunctionCall = Stream.ReadBool();
}

void TqmSqlExecStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteLString(FProcName.Get());
    SaveArguments(Stream, FParmList);
    Stream.WriteBool(FFunctionCall);
}

// ---------------------------------------------------------------------------------------------------
// EXECUTE IMMEDIATE

TqmSqlExecuteStatement::~TqmSqlExecuteStatement()
{
    FreeNode(FSimplex);
}

void TqmSqlExecuteStatement::Assign(TqmSqlNode& Source)
{
    ReplaceChild(FSimplex, CloneChild(AssignSource<TqmSqlExecuteStatement>(Source).FSimplex, this));
}

bool TqmSqlExecuteStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlExecuteStatement*>(ANode);
    return other && NodesIdentical(FSimplex, other->FSimplex);
}

std::u16string TqmSqlExecuteStatement::ToString()
{
    return u"EXECUTE IMMEDIATE " + ChildText(FSimplex);
}

void TqmSqlExecuteStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

void TqmSqlExecuteStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FSimplex, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

void TqmSqlExecuteStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FSimplex) throw EAssertionFailed(u"An EXECUTE IMMEDIATE without its text cannot be streamed");
    Stream.WriteNode(*FSimplex);
}

// ---------------------------------------------------------------------------------------------------
// LOG

void TqmSqlLogStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlLogStatement>(Source);
    for (int32_t i = 0; i < source.FParmList.Count(); ++i)
    {
        TqmSqlNodeHold<TqmSqlSimpleExpression> value(CloneChild(source.FParmList.Get(i), this));
        FParmList.Add(value.get());
        value.release();
    }
}

std::u16string TqmSqlLogStatement::ToString()
{
    return u"LOG(" + ArgumentsText(FParmList) + u")";
}

void TqmSqlLogStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlLogStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadArguments(Stream, FParmList, this);
}

void TqmSqlLogStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    SaveArguments(Stream, FParmList);
}

} // namespace qm
