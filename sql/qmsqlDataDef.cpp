/*
 * Registers the node classes of the schema statements for streaming between the start and stop
 * calls, and holds checks made on such statements. A statement is refused, by
 * EqmInternalSQLException, inside an ATOMIC block or in no processing mode. A name without a
 * database part falls back to the default database.
 */
#include "sql/qmsqlDataDef.h"

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlDataDefElements.h"
#include "sql/qmsqlDataDefIndexes.h"
#include "sql/qmsqlDataDefTables.h"

namespace qm
{

namespace
{

// USE and ALTER SYSTEMPASSWORD are registered by the routine unit and not at all.
TqmSqlPSMUnitClasses gStreamedClasses(
    []
    {
        return std::vector<TqmClass>{
            TqmSqlALTERTABLE::StaticClass(),      TqmSqlCREATEINDEX::StaticClass(),
            TqmSqlCREATETABLE::StaticClass(),     TqmSqlDROPINDEX::StaticClass(),
            TqmSqlDROPTABLE::StaticClass(),       TqmSqlIndexElement::StaticClass(),
            TqmSqlTableConstraint::StaticClass(), TqmSqlTableElement::StaticClass(),
            TqmSqlCloneName::StaticClass(),       TqmSqlCREATEALIAS::StaticClass(),
            TqmSqlALTERALIAS::StaticClass(),      TqmSqlDROPALIAS::StaticClass(),
        };
    });

} // namespace

// Climbs through all ancestors, not just the nearest block, so a statement in a plain block nested
// in an ATOMIC one is refused too.
void TqmSqlDDLRootNode::CheckDDLAllowed()
{
    if (!IsDDLStatement()) return;
    for (TqmSqlNode* node = Parent(); node; node = node->Parent())
        if (auto* block = dynamic_cast<TqmSqlStatementBlock*>(node); block && block->Atomic())
            throw EqmInternalSQLException(u"DDL statements not allowed in ATOMIC blocks");
}

// Without a database part and without a database proxy the result stays empty.
std::u16string TqmSqlDDLRootNode::SchemaDatabaseName(const TqmSqlTokenName& aName) const
{
    std::u16string name = aName.Get();
    if (name.empty() && Database()) name = Database()->DefaultDatabaseStr();
    return name;
}

// aKeywords opens the message and must not be null: "DROP TABLE" gives "DROP TABLE not supported
// in no processing mode".
void CheckSqlProcessingAllowed(const char16_t* aKeywords)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(std::u16string(aKeywords) + u" not supported in no processing mode");
}

void qmStartSqlDataDef()
{
    gStreamedClasses.Start();
}

void qmStopSqlDataDef()
{
    gStreamedClasses.Stop();
}

} // namespace qm
