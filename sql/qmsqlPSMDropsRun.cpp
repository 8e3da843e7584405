// Running DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER against the routine catalogue.

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMDrops.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMRoutineRun.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>

namespace qm
{

namespace
{

// The name of the procedure whose CREATE PROCEDURE encloses aNode, empty when none does.
std::u16string EnclosingProcedure(TqmSqlNode& aNode)
{
    // The walk starts at the parent and stops at the first CREATE PROCEDURE above the node, so the
    // innermost procedure wins. A DROP run on its own climbs to the root and yields the empty
    // name.
    for (TqmSqlNode* node = aNode.Parent(); node; node = node->Parent())
        if (auto* procedure = dynamic_cast<TqmSqlCREATEPROC*>(node)) return procedure->ProcNameStr();
    return u"";
}

} // namespace

uint32_t TqmSqlDROPROUTINE::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"DROP ROUTINE/PROCEDURE/FUNCTION not supported in no processing mode");
    // The name, database and catalogue are settled before the lock is taken, and every test and
    // removal below then works on that one catalogue.
    const std::u16string name = FRoutineName.Get();
    TqmSqlDatabaseProxy* database = qmSqlRoutineTargetDatabase(*this, Context, FDatabaseName.Get());
    TqmSqlPSMDictionary& catalogue = qmSqlRoutineCatalogue(database);
    TqmSqlPSMDictionaryLock lock(catalogue);
    // Called only after the routine was found, so DROP IF EXISTS on a missing routine is never
    // refused over a leftover reference to its name. Each check throws, so the first kind of user
    // found is the one reported.
    const auto checkDependants = [&]
    {
        if (!FRestrict) return;
        std::u16string user;
        if (catalogue.AnyTriggerRefersTo(name, user))
            throw EqmInternalSQLException(
                u"The routine \"%s\" cannot be dropped. It is referred to from the trigger \"%s\"",
                {name, user});
        // The function of the routine's own name is left out: a function calling itself goes with itself.
        user = name;
        if (catalogue.AnyFunctionRefersTo(name, user))
            throw EqmInternalSQLException(u"The routine \"%s\" cannot be dropped. It is referred to from the "
                                          u"user-defined function \"%s\"",
                                          {name, user});
        // The variable carries a name into these searches as well as out of them, so the name left
        // from the function check must go before procedures are searched.
        user.clear();
        // A procedure whose own body holds this DROP does not block it. Outside a procedure the
        // enclosing name is empty, so a named user still counts.
        if (catalogue.AnyProcedureRefersTo(name, user) && !SqlSameText(user, EnclosingProcedure(*this)))
            throw EqmInternalSQLException(
                u"The routine \"%s\" cannot be dropped. It is referred to from the stored procedure \"%s\"",
                {name, user});
        user.clear();
        if (catalogue.AnyViewRefersTo(name, user))
            throw EqmInternalSQLException(
                u"The routine \"%s\" cannot be dropped. It is referred to from the view \"%s\"",
                {name, user});
    };
    TqmStoredProcsResolver* resolver = catalogue.StoredProcsResolver();
    // A function is looked for first. With rtAny and both a function and a procedure called P,
    // isFunction is true, isProcedure stays false, and only the function goes. rtProcedure skips
    // the function test altogether.
    const bool isFunction = FRoutineType != rtProcedure && catalogue.FunctionExists(name);
    const bool isProcedure = !isFunction && FRoutineType != rtFunction && catalogue.ProcedureExists(name);
    if (isFunction)
    {
        checkDependants();
        resolver->DeleteFunction(database, name);
    }
    else if (isProcedure)
    {
        checkDependants();
        resolver->DeleteProcedure(database, name);
    }
    else if (!FCheckExists)
        throw EqmSqlPSMException(FRoutineType == rtProcedure  ? u"No procedure found with the name \"%s\""
                                 : FRoutineType == rtFunction ? u"No function found with the name \"%s\""
                                                              : u"No routine found with the name \"%s\"",
                                 {name});
    return 0;
}

uint32_t TqmSqlDROPTRIGGER::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"DROP TRIGGER not supported in no processing mode");
    const std::u16string name = FTriggerName.Get();
    TqmSqlDatabaseProxy* database = qmSqlRoutineTargetDatabase(*this, Context, FDatabaseName.Get());
    TqmSqlPSMDictionary& catalogue = qmSqlRoutineCatalogue(database);
    TqmSqlPSMDictionaryLock lock(catalogue);
    // Only the target table is used below; the other two strings just receive what the query also
    // returns.
    std::u16string target, description, source;
    if (!catalogue.TriggerQueryInfo(name, target, description, source))
    {
        if (!FCheckExists) throw EqmSqlPSMException(u"Unknown trigger:%s", {name});
        return 0;
    }
    struct TFreeTable
    {
        void operator()(TqmSqlTableProxy* aTable) const { qmFree(aTable); }
    };
    // Declared outside the block so that the table stays open until DeleteTrigger has finished.
    // Being younger than the lock, it is also freed before the catalogue is unlocked.
    std::unique_ptr<TqmSqlTableProxy, TFreeTable> table;
    // A trigger whose table is gone is dropped without opening anything.
    if (database->TableExists(target, u""))
    {
        table.reset(database->TableByName(nullptr, u"", target, u"", somWriteExclusive, false, u""));
        // Raised before the removal, so a table that cannot be opened exclusively leaves the
        // trigger in place.
        if (!table) RaiseCannotOpenTable(target, u"");
    }
    catalogue.TriggerResolver()->DeleteTrigger(database, name);
    return 0;
}

} // namespace qm
