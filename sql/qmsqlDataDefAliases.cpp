/*
 * Copies, compares, prints and streams the alias statement nodes, and carries out USE. The stream
 * holds bare values without field names, so LoadFromStream and SaveToStream of a class must handle
 * the same fields in the same order. USE acts through its database proxy, once when bound and
 * again when executed.
 */
#include "sql/qmsqlDataDefAliases.h"

#include "sql/qmsqlProxiesDatabase.h"

namespace qm
{

// The second argument repeats the base class each node has in its declaration; CREATE ALIAS alone
// derives from TqmSqlCREATE.
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEALIAS, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlDROPALIAS, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlALTERALIAS, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlUseAlias, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlAlterSystemPassword, TqmSqlRootNode)

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATEALIAS

void TqmSqlCREATEALIAS::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCREATEALIAS>(Source);
    // The flags common to CREATE statements are copied by this call, the alias fields one by one
    // below.
    AssignCreateFlags(source);
    FAliasName.Set(source.FAliasName.Get());
    FAliasPath.Set(source.FAliasPath.Get());
    FEnforce = source.FEnforce;
    FInMemory = source.FInMemory;
}

bool TqmSqlCREATEALIAS::Equals(TqmSqlNode* ANode)
{
    // The cast gives null for a null node as well as for one of another class, so both compare
    // unequal.
    auto* other = dynamic_cast<TqmSqlCREATEALIAS*>(ANode);
    return other && SqlSameText(FAliasName.Get(), other->FAliasName.Get()) &&
           SqlSameText(FAliasPath.Get(), other->FAliasPath.Get()) && FEnforce == other->FEnforce &&
           FInMemory == other->FInMemory;
}

std::u16string TqmSqlCREATEALIAS::ToString()
{
    // MEMORY takes the place of the path, even if one is set. Name Sales, path data and FEnforce
    // print as CREATE ALIAS Sales FROM data ENFORCE.
    std::u16string text =
        u"CREATE ALIAS " + FAliasName.Get() + u" FROM " + (FInMemory ? u"MEMORY" : FAliasPath.Get());
    return FEnforce ? text + u" ENFORCE" : text;
}

void TqmSqlCREATEALIAS::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FAliasName.Set(Stream.ReadLString());
    FAliasPath.Set(Stream.ReadLString());
    FEnforce = Stream.ReadBool();
}

void TqmSqlCREATEALIAS::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FAliasName.Get());
    Stream.WriteLString(FAliasPath.Get());
    Stream.WriteBool(FEnforce);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlDROPALIAS

void TqmSqlDROPALIAS::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPALIAS>(Source);
    FAliasName.Set(source.FAliasName.Get());
    fCheckExists = source.fCheckExists;
}

bool TqmSqlDROPALIAS::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPALIAS*>(ANode);
    return other && SqlSameText(FAliasName.Get(), other->FAliasName.Get()) &&
           fCheckExists == other->fCheckExists;
}

std::u16string TqmSqlDROPALIAS::ToString()
{
    return u"DROP ALIAS " + FAliasName.Get();
}

void TqmSqlDROPALIAS::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FAliasName.Set(Stream.ReadLString());
}

void TqmSqlDROPALIAS::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The name is the whole streamed form; a further value written here would shift all later
    // reads unless LoadFromStream takes it too.
    Stream.WriteLString(FAliasName.Get());
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlALTERALIAS

void TqmSqlALTERALIAS::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlALTERALIAS>(Source);
    FAliasName.Set(source.FAliasName.Get());
    FAliasNewName.Set(source.FAliasNewName.Get());
    FAliasPath.Set(source.FAliasPath.Get());
    FEnforce = source.FEnforce;
}

bool TqmSqlALTERALIAS::Equals(TqmSqlNode* ANode)
{
    // New name and path both count, although ToString prints just one of them.
    auto* other = dynamic_cast<TqmSqlALTERALIAS*>(ANode);
    return other && SqlSameText(FAliasName.Get(), other->FAliasName.Get()) &&
           SqlSameText(FAliasNewName.Get(), other->FAliasNewName.Get()) &&
           SqlSameText(FAliasPath.Get(), other->FAliasPath.Get()) && FEnforce == other->FEnforce;
}

std::u16string TqmSqlALTERALIAS::ToString()
{
    std::u16string text = u"ALTER ALIAS " + FAliasName.Get() + u" SET ";
    // A non-empty path decides the form: with it the new name is not printed, without it ENFORCE
    // is not. Name A and path data give ALTER ALIAS A SET PATH TO data; name A and new name B give
    // ALTER ALIAS A SET NAME TO B.
    if (std::u16string path = FAliasPath.Get(); !path.empty())
        return text + u"PATH TO " + path + (FEnforce ? u" ENFORCE" : u"");
    return text + u"NAME TO " + FAliasNewName.Get();
}

void TqmSqlALTERALIAS::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FAliasName.Set(Stream.ReadLString());
    // The new name lies between the old name and the path; all three are plain strings, so a
    // swapped order would go unnoticed and mix them up.
    FAliasNewName.Set(Stream.ReadLString());
    FAliasPath.Set(Stream.ReadLString());
    FEnforce = Stream.ReadBool();
}

void TqmSqlALTERALIAS::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FAliasName.Get());
    Stream.WriteLString(FAliasNewName.Get());
    Stream.WriteLString(FAliasPath.Get());
    Stream.WriteBool(FEnforce);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlUseAlias

void TqmSqlUseAlias::Assign(TqmSqlNode& Source)
{
    FAlias.Set(AssignSource<TqmSqlUseAlias>(Source).FAlias.Get());
}

void TqmSqlUseAlias::Bind(bool, TqmSqlContext*)
{
    // An empty alias is passed on as it is, which is how USE DEFAULT_ALIAS arrives here. Without a
    // database proxy nothing happens.
    if (Database()) Database()->SetDefaultDatabaseStr(AliasNameStr());
}

uint32_t TqmSqlUseAlias::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // Sets the default again, since a later USE may have been bound meanwhile: after binding USE A
    // and USE B the default is B, and executing USE A must bring back A.
    Bind(false, Context);
    return 0;
}

} // namespace qm
