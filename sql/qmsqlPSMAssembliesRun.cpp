// Running CREATE ASSEMBLY and DROP ASSEMBLY against the process-wide function resolver hub.

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMAssemblies.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"

namespace qm
{

namespace
{

// The catalogue lock of the statement's database for a scope; nothing without a catalogue.
class TCatalogueHold
{
  public:
    TCatalogueHold(TqmSqlRootNode& aNode, TqmSqlContext* Context)
    {
        TqmSqlDatabaseProxy* database =
            aNode.Database() ? aNode.Database() : (Context ? Context->DatabaseProxy() : nullptr);
        fCatalogue = database ? database->PsmDictionary() : nullptr;
        if (fCatalogue) fCatalogue->Lock();
    }
    TCatalogueHold(const TCatalogueHold&) = delete;
    TCatalogueHold& operator=(const TCatalogueHold&) = delete;
    ~TCatalogueHold()
    {
        if (fCatalogue) fCatalogue->Unlock();
    }

  private:
    TqmSqlPSMDictionary* fCatalogue = nullptr;
};

// The first resolver of the process-wide hub with the SQL name (case ignored), nil when none has it.
TqmBaseSqlFunctionResolver* ResolverNamed(const std::u16string& aName)
{
    TqmBaseSqlFunctionResolver* found = nullptr;
    ServerWideResolverHub()->IterateResolvers(
        [&](TqmComponent* aResolver)
        {
            auto* resolver = dynamic_cast<TqmBaseSqlFunctionResolver*>(aResolver);
            if (!found && resolver && SqlSameText(resolver->SqlName(), aName)) found = resolver;
        });
    return found;
}

} // namespace

uint32_t TqmsqlCREATEASSEMBLY::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"CREATE ASSEMBLY not supported in no processing mode");
    TCatalogueHold hold(*this, Context);
    const std::u16string name = fAssemblyName.Get();
    if (ResolverNamed(name))
        throw EqmInternalSQLException(u"An ASSEMBLY with this name [%s] is already loaded.", {name});
    // No resolver class for foreign code exists in this system: every type is refused.
    throw EqmInternalSQLException(u"The ASSEMBLY type [%s] not supported.", {fAssemblyType});
}

uint32_t TqmsqlDROPASSEMBLY::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"DROP ASSEMBLY not supported in no processing mode");
    TCatalogueHold hold(*this, Context);
    const std::u16string name = fAssemblyName.Get();
    TqmBaseSqlFunctionResolver* resolver = ResolverNamed(name);
    if (!resolver)
    {
        if (!fCheckExists)
            throw EqmInternalSQLException(u"An ASSEMBLY with this name [%s] is not loaded.", {name});
        return 0;
    }
    // The built-in functions and the routine catalogues serve every session of the process.
    if (!resolver->CanRemove())
        throw EqmInternalSQLException(u"The ASSEMBLY [%s] is part of the system and cannot be dropped.",
                                      {name});
    qmFree(resolver);
    return 0;
}

} // namespace qm
