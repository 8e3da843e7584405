/*
 * Copies, compares, prints and streams the syntax nodes of CREATE INDEX and DROP INDEX; their
 * Execute methods are in qmsqlDataDefIndexesRun.cpp. Names pass through Get and Set, while the
 * index columns of CREATE INDEX are handed as a whole to ElementList. Each LoadFromStream has to
 * mirror its SaveToStream step for step, because nothing written here marks which field comes
 * next.
 */
#include "sql/qmsqlDataDefIndexes.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEINDEX, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlDROPINDEX, TqmSqlDROP)

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATEINDEX

void TqmSqlCREATEINDEX::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCREATEINDEX>(Source);
    AssignCreateFlags(source);
    FDatabaseName.Set(source.FDatabaseName.Get());
    FTableName.Set(source.FTableName.Get());
    FIndexName.Set(source.FIndexName.Get());
    FUnique = source.FUnique;
    FPrimary = source.FPrimary;
    ElementList.CloneFrom(source.ElementList, this);
}

bool TqmSqlCREATEINDEX::Equals(TqmSqlNode* ANode)
{
    // A null node or one of another class gives null from the cast, so the comparison ends in
    // false before any field is read.
    auto* other = dynamic_cast<TqmSqlCREATEINDEX*>(ANode);
    return other && SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           SqlSameText(FTableName.Get(), other->FTableName.Get()) && FUnique == other->FUnique &&
           FPrimary == other->FPrimary && ElementList.EqualTo(other->ElementList);
}

std::u16string TqmSqlCREATEINDEX::ToString()
{
    return u"CREATE" + std::u16string(FUnique ? u" UNIQUE" : u"") + u" INDEX " + FIndexName.Get() + u" ON " +
           FTableName.Get() + u" (" + ElementList.Join(u", ") + u")";
}

void TqmSqlCREATEINDEX::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Two Booleans and then three strings follow each other, so swapping two reads of the same
    // kind would exchange their values without an error.
    FUnique = Stream.ReadBool();
    FPrimary = Stream.ReadBool();
    FIndexName.Set(Stream.ReadLString());
    FTableName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    ElementList.Load(Stream, this);
}

void TqmSqlCREATEINDEX::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(FUnique);
    Stream.WriteBool(FPrimary);
    Stream.WriteLString(FIndexName.Get());
    Stream.WriteLString(FTableName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    ElementList.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlDROPINDEX

void TqmSqlDROPINDEX::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPINDEX>(Source);
    FDatabaseName.Set(source.FDatabaseName.Get());
    FTableName.Set(source.FTableName.Get());
    FIndexName.Set(source.FIndexName.Get());
    FCheckExists = source.FCheckExists;
}

bool TqmSqlDROPINDEX::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPINDEX*>(ANode);
    return other && SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           SqlSameText(FTableName.Get(), other->FTableName.Get()) &&
           SqlSameText(FIndexName.Get(), other->FIndexName.Get()) && FCheckExists == other->FCheckExists;
}

std::u16string TqmSqlDROPINDEX::ToString()
{
    std::u16string database = FDatabaseName.Get();
    // The dot belongs to the database name and vanishes with it: database d, table t and index i
    // give "DROP INDEX d.t.i", an empty database gives "DROP INDEX t.i".
    return u"DROP INDEX " + std::u16string(FCheckExists ? u"IF EXISTS " : u"") +
           (database.empty() ? database : database + u".") + FTableName.Get() + u"." + FIndexName.Get();
}

void TqmSqlDROPINDEX::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FDatabaseName.Set(Stream.ReadLString());
    // The index name comes before the table name here, the reverse of the printed text, and the
    // database name leads, unlike in CREATE INDEX where it is the last of the three.
    FIndexName.Set(Stream.ReadLString());
    FTableName.Set(Stream.ReadLString());
    FCheckExists = Stream.ReadBool();
}

void TqmSqlDROPINDEX::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteLString(FIndexName.Get());
    Stream.WriteLString(FTableName.Get());
    Stream.WriteBool(FCheckExists);
}

} // namespace qm
