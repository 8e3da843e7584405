/*
 * Copies, compares, prints and streams the nodes of CREATE ASSEMBLY and DROP ASSEMBLY; nothing
 * here touches the resolver hub.
 */
#include "sql/qmsqlPSMAssemblies.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmsqlCREATEASSEMBLY, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmsqlDROPASSEMBLY, TqmSqlDROP)

void TqmsqlCREATEASSEMBLY::Assign(TqmSqlNode& Source)
{
    // The base part is copied by TqmSqlLockNode::Assign directly, so the flags of the CREATE level
    // need the AssignCreateFlags call of their own.
    auto& source = AssignSource<TqmsqlCREATEASSEMBLY>(Source);
    TqmSqlLockNode::Assign(Source);
    AssignCreateFlags(source);
    fAssemblyType = source.fAssemblyType;
    fAssemblyName.Set(source.fAssemblyName.Get());
    fAssemblyPath.Set(source.fAssemblyPath.Get());
}

bool TqmsqlCREATEASSEMBLY::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmsqlCREATEASSEMBLY*>(ANode);
    return other && fAssemblyName.Get() == other->fAssemblyName.Get();
}

std::u16string TqmsqlCREATEASSEMBLY::ToString()
{
    return u"CREATE " + fAssemblyType + u" ASSEMBLY " + fAssemblyName.Get() + u" FROM '" +
           fAssemblyPath.Get() + u"'";
}

// The three strings carry no tags in the stream: they must be read in the order SaveToStream
// writes them, or the name and the path change places unnoticed.
void TqmsqlCREATEASSEMBLY::LoadFromStream(TqmSqlPSMReader& Stream)
{
    fAssemblyType = Stream.ReadWString();
    fAssemblyName.Set(Stream.ReadWString());
    fAssemblyPath.Set(Stream.ReadWString());
}

void TqmsqlCREATEASSEMBLY::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteWString(fAssemblyType);
    Stream.WriteWString(fAssemblyName.Get());
    Stream.WriteWString(fAssemblyPath.Get());
}

void TqmsqlDROPASSEMBLY::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmsqlDROPASSEMBLY>(Source);
    TqmSqlLockNode::Assign(Source);
    fAssemblyName.Set(source.fAssemblyName.Get());
    fCheckExists = source.fCheckExists;
}

bool TqmsqlDROPASSEMBLY::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmsqlDROPASSEMBLY*>(ANode);
    // The name is compared with its case, unlike the search of the hub when the statement runs,
    // which ignores case.
    return other && fAssemblyName.Get() == other->fAssemblyName.Get() && fCheckExists == other->fCheckExists;
}

std::u16string TqmsqlDROPASSEMBLY::ToString()
{
    return u"DROP ASSEMBLY " + std::u16string(fCheckExists ? u" IF EXISTS " : u"") + fAssemblyName.Get();
}

} // namespace qm
