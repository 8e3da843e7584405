#include "sql/qmsqlViews.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlTableExp.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEVIEW, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlDROPVIEW, TqmSqlDROP)

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATEVIEW

TqmSqlCREATEVIEW::~TqmSqlCREATEVIEW()
{
    FreeNode(FColumnList);
    FreeNode(FTableExp);
}

void TqmSqlCREATEVIEW::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCREATEVIEW>(Source);
    AssignCreateFlags(source);
    FViewName.Set(source.FViewName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FDescription.Set(source.FDescription.Get());
    FSource = source.FSource;
    ReplaceChild(FColumnList, CloneChild(source.FColumnList, this));
    ReplaceChild(FTableExp, CloneChild(source.FTableExp, this));
}

bool TqmSqlCREATEVIEW::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCREATEVIEW*>(ANode);
    return other && SqlSameText(FViewName.Get(), other->FViewName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           NodesIdentical(FColumnList, other->FColumnList) && NodesIdentical(FTableExp, other->FTableExp);
}

std::u16string TqmSqlCREATEVIEW::ToString()
{
    std::u16string text = u"VIEW " + FViewName.Get();
    if (FColumnList) text += u"(" + FColumnList->ToString() + u")";
    return text + u" AS " + ChildText(FTableExp);
}

void TqmSqlCREATEVIEW::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FViewName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    ReplaceChild(FColumnList, ReadChildOpt<TqmSqlNodeList>(Stream, this));
    ReplaceChild(FTableExp, Stream.ReadNodeOf<TqmSqlTableExp>(this));
    FDescription.Set(Stream.ReadWString());
}

void TqmSqlCREATEVIEW::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FTableExp) throw EAssertionFailed(u"A view without its query cannot be streamed");
    Stream.WriteLString(FViewName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteNodeOpt(FColumnList);
    Stream.WriteNode(*FTableExp);
    Stream.WriteWString(FDescription.Get());
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlDROPVIEW

void TqmSqlDROPVIEW::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPVIEW>(Source);
    FViewName.Set(source.FViewName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FCheckExists = source.FCheckExists;
}

bool TqmSqlDROPVIEW::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPVIEW*>(ANode);
    return other && SqlSameText(FViewName.Get(), other->FViewName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           FCheckExists == other->FCheckExists;
}

std::u16string TqmSqlDROPVIEW::ToString()
{
    return u"DROP VIEW " + FViewName.Get() + (FCheckExists ? u" IF EXISTS" : u"");
}

void TqmSqlDROPVIEW::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FViewName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    FCheckExists = Stream.ReadBool();
}

void TqmSqlDROPVIEW::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FViewName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteBool(FCheckExists);
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

TqmSqlPSMUnitClasses gStreamedClasses(
    [] {
        return std::vector<TqmClass>{TqmSqlCREATEVIEW::StaticClass(), TqmSqlDROPVIEW::StaticClass()};
    });

} // namespace

void qmStartSqlViews()
{
    gStreamedClasses.Start();
}

void qmStopSqlViews()
{
    gStreamedClasses.Stop();
}

} // namespace qm
