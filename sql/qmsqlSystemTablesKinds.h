/*
 * Declares the factories that build the SQL meta-tables and the class that lets a plain function
 * supply a meta-table's rows. The factories share the signature TqmSqlDicTableFactory, so a
 * pointer of that type can stand for whichever of them is wanted. A factory built on
 * TqmSqlDicTableOf passes a column array and a producer to Make, which creates an empty cursor
 * from the columns and wraps both in the new object. When the rows are wanted, ProduceRows calls
 * the producer, which pushes finished rows into the sink. The values of a row must follow the
 * order of the column array, since nothing here ties a value to a column by name.
 */
#pragma once
// The meta-table kinds the registry creates, each a factory over a new temporary table of its columns.

#include "sql/qmsqlSystemTables.h"

#include <span>
#include <string>

namespace qm
{

using TqmSqlDicTableFactory = TqmSqlDicTable* (*)(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                                  const std::u16string& aName, const std::u16string& aAlias);

// An empty temporary table of the columns, its cursor taken over by the caller.
TqmSqlAbstractCursor* qmCreateDicTableCursor(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                             std::span<const TqmSqlDicColumn> aColumns);

// #TABLES, #FIELDS, #FILES.
TqmSqlDicTable* qmCreateDicTableTables(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                       const std::u16string&);
// A table whose dictionary cannot be obtained adds no rows here, whereas #TABLES still lists it by
// position and name with the other columns NULL.
TqmSqlDicTable* qmCreateDicTableFields(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                       const std::u16string&);
// The first file of a table is shown with the engine's table extension, the later ones with the
// extension kept in their own descriptor.
TqmSqlDicTable* qmCreateDicTableFiles(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                      const std::u16string&);
// #INDICES (and #INDEXES), #INDEXFIELDS.
TqmSqlDicTable* qmCreateDicTableIndices(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                        const std::u16string&);
TqmSqlDicTable* qmCreateDicTableIndexFields(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                            const std::u16string&);
// #META, #DUMMY, #COLLATIONS, #CODEPAGES, #SCHEMAS, #ASSEMBLIES, #ASSEMBLYFUNCTIONS.
TqmSqlDicTable* qmCreateDicTableMeta(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                     const std::u16string&);
TqmSqlDicTable* qmCreateDicTableNull(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                     const std::u16string&);
TqmSqlDicTable* qmCreateDicTableCollations(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                           const std::u16string&);
TqmSqlDicTable* qmCreateDicTableCodePages(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                          const std::u16string&);
TqmSqlDicTable* qmCreateDicTableSchemas(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                        const std::u16string&);
TqmSqlDicTable* qmCreateDicTableAssemblies(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                           const std::u16string&);
TqmSqlDicTable* qmCreateDicTableAssemblyFunctions(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                                  const std::u16string&);

// #CHECK_CONSTRAINTS, #REFERENCES, #FOREIGNKEY_CONSTRAINTS and its two column tables; #FUNCTIONS,
// #PROCEDURES, #VIEWS, #TRIGGERS and the argument tables; #SERVER_SETTINGS and the session statistics.
TqmSqlDicTable* qmCreateDicTableChecks(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                       const std::u16string&);
TqmSqlDicTable* qmCreateDicTableReferences(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                           const std::u16string&);
TqmSqlDicTable* qmCreateDicTableForeignKeys(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                            const std::u16string&);
TqmSqlDicTable* qmCreateDicTableReferencingColumns(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                                   const std::u16string&);
TqmSqlDicTable* qmCreateDicTableReferencedColumns(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                                  const std::u16string&);
// The index column is the routine's position in the catalogue's list at the time the rows are
// produced, not an identifier stored with the routine.
TqmSqlDicTable* qmCreateDicTableFunctions(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                          const std::u16string&);
TqmSqlDicTable* qmCreateDicTableProcedures(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                           const std::u16string&);
// Has one column more than #FUNCTIONS and #PROCEDURES: the alias of the database, as TABLE_SCHEMA.
TqmSqlDicTable* qmCreateDicTableViews(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                      const std::u16string&);
// A trigger whose stored tree cannot be read still gets its row, with the columns taken from the
// tree set to NULL.
TqmSqlDicTable* qmCreateDicTableTriggers(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                         const std::u16string&);
// A procedure without parameters, or one whose stored tree cannot be read, has no row here.
TqmSqlDicTable* qmCreateDicTableProcedureArgs(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                              const std::u16string&);
// A readable function has at least one row, its result, even when it takes no parameters.
TqmSqlDicTable* qmCreateDicTableFunctionArgs(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                             const std::u16string&);
TqmSqlDicTable* qmCreateDicTableServerSettings(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                               const std::u16string&);
TqmSqlDicTable* qmCreateDicTableSessionStats(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                             const std::u16string&);
TqmSqlDicTable* qmCreateDicTableCurrentSessionStats(TqmObject*, TqmSqlDatabaseProxy*, const std::u16string&,
                                                    const std::u16string&);

// A meta-table whose rows come from a function of the meta-table.
class TqmSqlDicTableOf : public TqmSqlDicTable
{
  public:
    using TProducer = void (*)(TqmSqlDicTableOf& aTable, const TRowSink& aSink);

    // aStructural as for TqmSqlDicTable.
    template <size_t N>
    static TqmSqlDicTable* Make(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                const std::u16string& aName, const std::u16string& aAlias,
                                const TqmSqlDicColumn (&aColumns)[N], TProducer aProducer, bool aStructural)
    {
        // The array is passed by reference so that N is deduced and the span gets the right
        // length; a column added to the array needs no count to be changed elsewhere.
        TqmSqlAbstractCursor* cursor = qmCreateDicTableCursor(aOwner, aDataBase, aColumns);
        // The new object receives the cursor made just above, so the columns of the cursor and the
        // rows of aProducer must belong together.
        return qmNew<TqmSqlDicTableOf>(aOwner, aDataBase, cursor, aName, aAlias, aProducer, aStructural);
    }

    // Only stores the producer beyond what the base class does; no row is produced during
    // construction. The using-declarations below make the named base members public here, because
    // the producers are free functions and reach the database, the table list and the dictionaries
    // through the object passed to them.
    TqmSqlDicTableOf(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase, TqmSqlAbstractCursor* aCursor,
                     const std::u16string& aName, const std::u16string& aAlias, TProducer aProducer,
                     bool aStructural)
        : TqmSqlDicTable(aOwner, aDataBase, aCursor, aName, aAlias, aStructural), fProducer(aProducer)
    {
    }

    using TqmSqlDicTable::Dictionary;
    using TqmSqlDicTable::TableList;
    using TqmSqlDicTable::TRow;
    using TqmSqlDicTable::TRowSink;
    using TqmSqlDicTable::TTableEntry;

  protected:
    // Passes the object itself along, since a producer is a bare function pointer and can carry no
    // state of its own.
    void ProduceRows(const TRowSink& aSink) override { fProducer(*this, aSink); }

  private:
    // Called without a null check, so a table must be constructed with a real function.
    TProducer fProducer;
};

} // namespace qm
