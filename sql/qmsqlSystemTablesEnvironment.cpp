// The meta-tables of the engine's environment: #META (the registry), #DUMMY (one row, one NULL column),
// #COLLATIONS and #CODEPAGES (the process's locale and code-page lists), #SCHEMAS (the session's
// aliases), #ASSEMBLIES and #ASSEMBLYFUNCTIONS (the function libraries of the catalogue's resolver hub
// and their functions).

#include "foundation/qmllLocales.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlSystemTablesKinds.h"

namespace qm
{

namespace
{

using TRowSink = TqmSqlDicTableOf::TRowSink;

// Computes the meta-tables that describe the engine's surroundings and not the tables: the
// registry, the locale and code-page lists, the aliases and the function libraries. Each factory
// at the end hands Make a column array, a producer and a flag, which is false where the session's
// aliases or the catalogue's resolvers supply the rows. Both assembly producers start from
// Storages, so the same rule decides which libraries they list. Word fills the unsigned index and
// id columns by keeping the low 32 bits: 5 stays 5, and -1 would become 4294967295.
Variant Word(int64_t aValue)
{
    return Variant(uint32_t(aValue));
}

// Cuts a text to the 128 units of the name columns: 130 units become 128, while 128 or fewer stay
// as they are. The count is of char16_t units, not of characters.
std::u16string First128(const std::u16string& aText)
{
    return aText.size() > 128 ? aText.substr(0, 128) : aText;
}

const TqmSqlDicColumn cMetaColumns[] = {
    {u"METATABLE_INDEX", qmtWord32, 4},
    {u"METATABLE_NAME", qmtWideString, 128},
    {u"METATABLE_DESCRIPTION", qmtWideString, 256},
};

// The row number is the registry position, the value qmSqlMetaTableIndex gives for the same name,
// so the rows run from 0 to 26.
void ProduceMeta(TqmSqlDicTableOf&, const TRowSink& aSink)
{
    for (int i = 0; i < qmSqlMetaTableCount; ++i)
        aSink({Word(i), Variant(std::u16string(qmSqlMetaTableName(i))),
               Variant(std::u16string(qmSqlMetaTableDescription(i)))});
}

const TqmSqlDicColumn cNullColumns[] = {{u"#DUMMY", qmtBoolean, 1}};

// The single row makes a SELECT without FROM, which reads this table, evaluate its expressions
// exactly once; with no row it would return nothing.
void ProduceNull(TqmSqlDicTableOf&, const TRowSink& aSink)
{
    aSink({Variant::Null()});
}

const TqmSqlDicColumn cCollationColumns[] = {{u"COLLATION_ID", qmtWord32, 4},
                                             {u"COLLATION_NAME", qmtWideString, 128}};

void ProduceCollations(TqmSqlDicTableOf&, const TRowSink& aSink)
{
    const TStringList& list = qmLocaleList();
    // The id and the name are both taken at position i, so each row describes one list entry, in
    // the order of the list.
    for (int i = 0; i < list.Count(); ++i)
        aSink({Word(qmListedID(list, i)), Variant(First128(list.Strings(i)))});
}

const TqmSqlDicColumn cCodePageColumns[] = {{u"CODEPAGE_ID", qmtWord32, 4},
                                            {u"CODEPAGE_NAME", qmtWideString, 128}};

void ProduceCodePages(TqmSqlDicTableOf&, const TRowSink& aSink)
{
    const TStringList& list = qmCodePageList();
    for (int i = 0; i < list.Count(); ++i)
        aSink({Word(qmListedID(list, i)), Variant(list.Strings(i))});
}

const TqmSqlDicColumn cSchemaColumns[] = {{u"SCHEMA_NAME", qmtWideString, 128},
                                          {u"SCHEMA_PATH", qmtWideString, 260}};

void ProduceSchemas(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    TqmSqlAbstractDatabase* database = aTable.Database()->ServerDatabase();
    if (!database) return;
    TqmAliasDescriptors aliases;
    // A result other than 0 counts as failure and leaves the meta-table empty instead of raising,
    // just as a missing server database does above.
    if (database->Session()->AliasGetList(aliases) != 0) return;
    for (const TqmAliasDescriptor& alias : aliases)
        aSink({Variant(alias.adAlias), Variant(alias.adPath)});
}

// Every function storage of the catalogue's hub once, by SQL name (letter case ignored).
std::vector<TqmBaseFunctionStorage*> Storages(TqmSqlDicTableOf& aTable)
{
    std::vector<TqmBaseFunctionStorage*> storages;
    TqmSqlPSMDictionary* catalogue = aTable.Database()->PsmDictionary();
    TqmDatabaseResolverHub* hub = catalogue ? catalogue->FunctionResolverHub() : nullptr;
    // Without a catalogue or a hub the list is empty, and both assembly tables then have no rows.
    if (!hub) return storages;
    // The hub's own lock keeps its list still; the catalogue's is not taken, for a routine's lookup
    // takes the two the other way round.
    hub->IterateResolvers(
        [&](TqmComponent* aResolver)
        {
            // The hub can hold resolvers of other classes; the cast leaves them out.
            auto* storage = dynamic_cast<TqmBaseFunctionStorage*>(aResolver);
            if (!storage) return;
            // The first storage of a name wins: after Math, a storage named MATH is dropped. The
            // return leaves only the callback, so the hub goes on to its next resolver.
            for (TqmBaseFunctionStorage* listed : storages)
                if (SqlSameText(listed->SqlName(), storage->SqlName())) return;
            storages.push_back(storage);
        });
    return storages;
}

const TqmSqlDicColumn cAssemblyColumns[] = {
    {u"METATABLE_INDEX", qmtWord32, 4},      {u"ASSEMBLY_NAME", qmtWideString, 128},
    {u"ASSEMBLY_TYPE", qmtWideString, 32},   {u"ASSEMBLY_LOCATION", qmtWideString, 1024},
    {u"ASSEMBLY_UNLOADABLE", qmtBoolean, 0},
};

// Names are cut only after Storages has compared them in full, so two long names that differ
// beyond the 128th unit give two rows with the same ASSEMBLY_NAME.
void ProduceAssemblies(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    int index = 0;
    for (TqmBaseFunctionStorage* storage : Storages(aTable))
        aSink({Word(index++), Variant(First128(storage->SqlName())), Variant(storage->FunctionTypeText()),
               Variant(storage->StorageInfo()), Variant(storage->CanRemove())});
}

const TqmSqlDicColumn cAssemblyFunctionColumns[] = {
    {u"METATABLE_INDEX", qmtWord32, 4},
    {u"ASSEMBLY_NAME", qmtWideString, 128},
    {u"ASSEMBLY_FUNCTION_NAME", qmtWideString, 128},
    {u"ASSEMBLY_FUNCTION_ENABLED", qmtBoolean, 0},
};

// The index runs on across the libraries and does not restart: with 2 functions in the first and 3
// in the second, the rows are numbered 0 to 4. Disabled functions are not filtered out here;
// ASSEMBLY_FUNCTION_ENABLED carries their state.
void ProduceAssemblyFunctions(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    int index = 0;
    for (TqmBaseFunctionStorage* storage : Storages(aTable))
    {
        const std::u16string name = First128(storage->SqlName());
        storage->IterateFunctions(
            [&](TqmBaseSqlFunction* aFunction)
            {
                aSink({Word(index++), Variant(name), Variant(First128(aFunction->FunctionName())),
                       Variant(aFunction->Enabled())});
            });
    }
}

} // namespace

TqmSqlDicTable* qmCreateDicTableMeta(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                     const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cMetaColumns, ProduceMeta, true);
}

TqmSqlDicTable* qmCreateDicTableNull(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                     const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cNullColumns, ProduceNull, true);
}

TqmSqlDicTable* qmCreateDicTableCollations(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                           const std::u16string& aName, const std::u16string& aAlias)
{
    // The locale list belongs to the process and not to the folder, so rows computed once can
    // serve later executions.
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cCollationColumns, ProduceCollations,
                                  true);
}

TqmSqlDicTable* qmCreateDicTableCodePages(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                          const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cCodePageColumns, ProduceCodePages, true);
}

TqmSqlDicTable* qmCreateDicTableSchemas(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                        const std::u16string& aName, const std::u16string& aAlias)
{
    // Aliases can change while the folder's structure stays the same, so rows kept until a
    // structure change could be stale; false has them computed for each execution.
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cSchemaColumns, ProduceSchemas, false);
}

TqmSqlDicTable* qmCreateDicTableAssemblies(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                           const std::u16string& aName, const std::u16string& aAlias)
{
    // Resolvers can come and go without a change to the folder's structure, so these rows are not
    // kept either.
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cAssemblyColumns, ProduceAssemblies,
                                  false);
}

TqmSqlDicTable* qmCreateDicTableAssemblyFunctions(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                                  const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cAssemblyFunctionColumns,
                                  ProduceAssemblyFunctions, false);
}

} // namespace qm
