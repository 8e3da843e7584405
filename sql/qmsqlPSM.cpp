#include "sql/qmsqlPSM.h"

#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlPSMAssemblies.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMCursors.h"
#include "sql/qmsqlPSMDrops.h"
#include "sql/qmsqlPSMErrorHandling.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlPSMStatements.h"

namespace qm
{

namespace
{

// The routine statements in the order of the stored catalogue's readers, then the statements of ASSERT,
// SIGNAL and TRY. The statement block of procedural SQL is not streamed by a class of its own.
TqmSqlPSMUnitClasses gStreamedClasses(
    []
    {
        return std::vector<TqmClass>{
            TqmSqlCREATEFUNC::StaticClass(),
            TqmSqlExecStatement::StaticClass(),
            TqmSqlLogStatement::StaticClass(),
            TqmSqlRETURN::StaticClass(),
            TqmSqlDECLAREStatement::StaticClass(),
            TqmSqlSETStatement::StaticClass(),
            TqmSqlWHILE::StaticClass(),
            TqmSqlIfStatement::StaticClass(),
            TqmSqlElseIfBlock::StaticClass(),
            TqmSqlBreakStatement::StaticClass(),
            TqmSqlContinueStatement::StaticClass(),
            TqmSqlCREATEPROC::StaticClass(),
            TqmSqlCREATETRIGGER::StaticClass(),
            TqmSqlREPEAT::StaticClass(),
            TqmSqlDROPROUTINE::StaticClass(),
            TqmSqlDROPTRIGGER::StaticClass(),
            TqmsqlCREATEASSEMBLY::StaticClass(),
            TqmsqlDROPASSEMBLY::StaticClass(),
            TqmSqlExecuteStatement::StaticClass(),
            TqmSqlOpenStatement::StaticClass(),
            TqmSqlCloseStatement::StaticClass(),
            TqmSqlFetchStatement::StaticClass(),
            TqmSqlUseAlias::StaticClass(),
            TqmSqlAssertion::StaticClass(),
            TqmSqlCatchBlock::StaticClass(),
            TqmSqlTHROW::StaticClass(),
            TqmSqlTRY::StaticClass(),
        };
    });

} // namespace

void qmStartSqlPSM()
{
    gStreamedClasses.Start();
}

void qmStopSqlPSM()
{
    gStreamedClasses.Stop();
}

} // namespace qm
