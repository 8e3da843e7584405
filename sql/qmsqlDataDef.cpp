#include "sql/qmsqlDataDef.h"

#include "sql/qmsqlBaseStreaming.h"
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

void qmStartSqlDataDef()
{
    gStreamedClasses.Start();
}

void qmStopSqlDataDef()
{
    gStreamedClasses.Stop();
}

} // namespace qm
