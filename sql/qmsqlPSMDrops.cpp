/*
 * Copies, compares and streams the DROP ROUTINE and DROP TRIGGER statements, which consist of
 * names and flags. The streamed values carry no tags, so each LoadFromStream must read in exactly
 * the order its SaveToStream writes. The two orders differ: a routine starts with the database
 * name, a trigger with its own name.
 */
#include "sql/qmsqlPSMDrops.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlDROPROUTINE, TqmSqlDROP)
QM_SQL_NODE_CLASS_INFO(TqmSqlDROPTRIGGER, TqmSqlDROP)

// ---------------------------------------------------------------------------------------------------
// DROP ROUTINE

void TqmSqlDROPROUTINE::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPROUTINE>(Source);
    FRoutineName.Set(source.FRoutineName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FCheckExists = source.FCheckExists;
    FRestrict = source.FRestrict;
    FRoutineType = source.FRoutineType;
}

bool TqmSqlDROPROUTINE::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPROUTINE*>(ANode);
    // Names are compared with SqlSameText, while the flags and the routine type must match
    // exactly.
    return other && SqlSameText(FRoutineName.Get(), other->FRoutineName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           FCheckExists == other->FCheckExists && FRestrict == other->FRestrict &&
           FRoutineType == other->FRoutineType;
}

std::u16string TqmSqlDROPROUTINE::ToString()
{
    std::u16string database = FDatabaseName.Get();
    // With a database the text reads "DROP ROUTINE db.r IF EXISTS"; an empty database name drops
    // the dot too. FRestrict and the routine type do not show, so unequal statements can have the
    // same text.
    return u"DROP ROUTINE " + (database.empty() ? database : database + u".") + FRoutineName.Get() +
           (FCheckExists ? u" IF EXISTS" : u"");
}

void TqmSqlDROPROUTINE::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FDatabaseName.Set(Stream.ReadLString());
    FRoutineName.Set(Stream.ReadLString());
    FCheckExists = Stream.ReadBool();
    FRestrict = Stream.ReadBool();
    // The type is not part of the streamed form, so a loaded statement has rtAny whatever type it
    // was saved with. Setting it here also replaces a type this node held before.
    FRoutineType = rtAny;
}

void TqmSqlDROPROUTINE::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteLString(FRoutineName.Get());
    Stream.WriteBool(FCheckExists);
    Stream.WriteBool(FRestrict);
}

// ---------------------------------------------------------------------------------------------------
// DROP TRIGGER

void TqmSqlDROPTRIGGER::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPTRIGGER>(Source);
    FTriggerName.Set(source.FTriggerName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FCheckExists = source.FCheckExists;
}

bool TqmSqlDROPTRIGGER::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPTRIGGER*>(ANode);
    return other && SqlSameText(FTriggerName.Get(), other->FTriggerName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           FCheckExists == other->FCheckExists;
}

void TqmSqlDROPTRIGGER::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The trigger name comes first here, unlike in DROP ROUTINE. Both names are LStrings, so
    // reading them in the wrong order would swap them without an error.
    FTriggerName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    FCheckExists = Stream.ReadBool();
}

void TqmSqlDROPTRIGGER::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FTriggerName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteBool(FCheckExists);
}

} // namespace qm
