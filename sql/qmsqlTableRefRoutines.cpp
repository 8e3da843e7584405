// A FROM item that calls a table function: the stored function of the name, given the item's argument
// values, returns its rows as a table proxy.

#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"

namespace qm
{

// Runs the table function behind a FROM item: finds the routine by name, evaluates the item's
// arguments in Context and returns the routine's result table. The routine is kept in FTargetFunc,
// so later calls skip the lookup until ReleaseTable frees it; GetTable keeps the returned table in
// FTableInternal.
TqmSqlTableProxy* TqmSqlTableRef::OpenFunctionTable(TqmSqlContext* Context, TqmSqlDatabaseProxy* aDatabase)
{
    const std::u16string name = FFuncName.Get();
    if (!FTargetFunc)
    {
        TqmSqlPSMDictionary* catalogue = aDatabase->PsmDictionary();
        // A database without a PSM dictionary falls back to the server-wide hub.
        TqmBaseResolverHub* hub = catalogue
                                      ? static_cast<TqmBaseResolverHub*>(catalogue->FunctionResolverHub())
                                      : ServerWideResolverHub();
        TqmBaseSqlFunctionResolver* storage = nullptr;
        TqmSqlRootNode* routine = hub->LookupFunction(name, this, storage);
        if (!routine) throw EqmInternalSQLException(u"Function \"%s\" not found", {name});
        // The routine must be a child of this item, because ReleaseTable frees it, and a
        // TqmSqlCREATEFUNC, because the static_cast below relies on it.
        if (routine->Parent() != this || !dynamic_cast<TqmSqlCREATEFUNC*>(routine))
        {
            if (routine->Parent() == this) FreeNode(routine);
            throw EqmInternalSQLException(u"Invalid function call");
        }
        FTargetFunc = routine;
        routine->SetDatabase(aDatabase);
    }
    auto* function = static_cast<TqmSqlCREATEFUNC*>(FTargetFunc);
    const int32_t count = function->GetArgCount();
    // Only too few arguments raise; with 2 declared and 3 given, the loop below evaluates indexes
    // 0 and 1.
    if (FParmList.Count() < count)
        throw EqmInternalSQLException(u"Argument count mismatch between declaration (stored procedure: %d) "
                                      u"and use (call statement:%d) %s",
                                      {count, FParmList.Count(), FFuncName.Location()});
    TqmIntf<IqmVariantList> arguments;
    if (count > 0)
    {
        arguments = MakeVariantList(count);
        for (int32_t i = 0; i < count; ++i)
        {
            TqmSqlSimpleExpression* argument = FParmList.Get(i);
            std::u16string local;
            if (argument->IsLocalVariable(Context, local))
            {
                // An OUT parameter starts as an empty Variant, so the variable's current value
                // doesn't reach the function.
                if (function->GetParm(i)->FMode == pmOut)
                    arguments->SetValue(i, Variant(), nullptr);
                else
                    arguments->SetValue(i, Context->GetValue(local), Context->LookUpLocalLocaleDesc(local));
                continue;
            }
            arguments->SetValue(i, argument->GetValue(Context), argument->GetLocaleDesc(Context));
        }
    }
    TqmSqlTableProxy* table = function->GetResultTable(Context, arguments.get());
    // Without an alias the table keeps the name the function gave it.
    if (table && !AliasText().empty()) table->SetAlias(AliasText());
    return table;
}

} // namespace qm
