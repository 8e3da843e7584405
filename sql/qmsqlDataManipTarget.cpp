/*
 * Opens the table an UPDATE or DELETE changes and tells whether a column qualifier means that
 * table. Both work from the names in the FROM item.
 */
#include "sql/qmsqlDataManipTarget.h"

#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlSystemTables.h"
#include "sql/qmsqlTableExp.h"

namespace qm
{

std::u16string qmSqlTargetSqlName(const TqmSqlTableRef& aRef)
{
    const std::u16string database = aRef.FDatabaseName.Get();
    return database.empty() ? aRef.FTablename.Get() : database + u"." + aRef.FTablename.Get();
}

TqmSqlTableProxy* qmSqlOpenTargetTable(TqmSqlRootNode& aStatement, const TqmSqlTableRef& aRef,
                                       TqmSqlOpenmode aOpenMode)
{
    const std::u16string table = aRef.FTablename.Get();
    if (table.empty())
        TqmSqlNode::RaiseStatementError(u"The target of UPDATE or DELETE must be a named table");
    const std::u16string databaseName = aRef.FDatabaseName.Get();
    TqmSqlDatabaseProxy* database = aStatement.Database();
    // A database named in the FROM item replaces the statement's own; the nil check below covers
    // both a missing one and a failed lookup.
    if (database && !databaseName.empty()) database = database->GetDatabase(databaseName);
    if (!database) throw EqmSqlDatabaseProxyException(u"Database is nil!!");
    // Runs before the open, so a refused table is never opened for writing.
    qmRefuseMetaTableChange(table);
    TqmSqlTableProxy* target =
        database->TableByName(&aStatement, databaseName, table, aRef.FAlias.Get(), aOpenMode, false, u"");
    if (target) target->SetIndex(u"");
    return target;
}

bool qmSqlQualifierNamesTarget(const TqmSqlTableRef& aRef, const std::u16string& aQualifier)
{
    // With table Orders and alias o, both names match, as does no qualifier.
    return aQualifier.empty() || SqlSameText(aQualifier, aRef.FTablename.Get()) ||
           (!aRef.FAlias.Get().empty() && SqlSameText(aQualifier, aRef.FAlias.Get()));
}

} // namespace qm
