// Running CREATE INDEX and DROP INDEX on a table opened exclusively.

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlDataDefIndexes.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>
#include <vector>

namespace qm
{

namespace
{

// Lets unique_ptr release the table through qmFree, so every exit from Execute, thrown errors
// included, gives up the exclusive table.
struct TFreeTable
{
    void operator()(TqmSqlTableProxy* aTable) const { qmFree(aTable); }
};
using TTablePtr = std::unique_ptr<TqmSqlTableProxy, TFreeTable>;

constexpr char16_t cSequentialIndex[] = u"Sequential Access Index";
// Compared with ErrorCode() to tell a clash with an existing index from an add that failed for
// another reason.
constexpr uint32_t cIndexExistsCode = 10027;

// The callers use the result without a null test, so they depend on the raise here when no table
// comes back.
TTablePtr OpenExclusive(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aName)
{
    TTablePtr table(aDatabase->TableByName(nullptr, u"", aName, u"", somWriteExclusive, false, u""));
    if (!table) TqmSqlNode::RaiseCannotOpenTable(aName, u"");
    return table;
}

} // namespace

uint32_t TqmSqlCREATEINDEX::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    CheckSqlProcessingAllowed(u"CREATE INDEX");
    CheckDDLAllowed();
    TqmSqlDatabaseProxy* database = Database()->GetDatabase(SchemaDatabaseName(FDatabaseName));
    const std::u16string tableName = FTableName.Get();
    const std::u16string indexName = FIndexName.Get();
    TTablePtr table = OpenExclusive(database, tableName);
    // A temporary table takes an index only while it has no rows; this is settled before any
    // column is looked up.
    if (table->IsTemp() && table->GetRecordCount() != 0)
        throw EqmInternalSQLException(
            u"You cannot add an index to a non-empty # table. Use a ## or ### table instead");

    // All columns are resolved before AddIndex is called, so an unknown column or collation ends
    // the statement with no index begun.
    std::vector<TqmIndexFieldDef> columns;
    TqmFastStringListIC names;
    for (int32_t i = 0; i < ElementCount(); ++i)
    {
        TqmSqlIndexElement* element = GetElement(i);
        std::u16string column = element->FCol->ColumnNameStr();
        TqmSqlFieldProxy* field = table->FieldByName(column);
        if (!field)
            throw EqmInternalSQLException(u"Column %s referenced in CREATE INDEX not found in table %s",
                                          {column, tableName});
        names.Add(column);
        TqmSqlCompareFlags* flags = element->FCompareFlags;
        // Without compare flags each "flags &&" term is false, which also keeps the null pointer
        // from being read.
        columns.emplace_back(
            field->Index(), element->FDescending, element->FIgnoreCase, flags && flags->FIgnoreKanaType,
            flags && flags->FIgnoreNonSpace, flags && flags->FIgnoreSymbols, flags && flags->FIgnoreWidth,
            uint32_t(element->Locale()), flags && flags->FUseStringSort, element->FNullBehaviour);
    }

    // Has to be asked before the add; afterwards an older index could not be told from the remains
    // of a failed one.
    const bool existed = table->IndexExists(indexName);
    try
    {
        // A primary index gets idNull even if FUnique is false; only an index that is neither
        // unique nor primary gets idAll.
        table->AddIndex(indexName, FUnique || FPrimary ? idNull : idAll, FPrimary, columns, u"");
    }
    catch (const EqmSqlTableProxyException& e)
    {
        // The name belongs to an index that was there before, so the cleanup below must not run on
        // it.
        if (e.ErrorCode() == cIndexExistsCode) throw;
        // Whatever the failed add left behind goes, and the default index is as before.
        bool wasDefault = SqlSameText(table->DefaultIndex(), indexName);
        if (!existed && table->IndexExists(indexName)) table->DeleteIndex(indexName);
        if (wasDefault) table->SetDefaultIndex(cSequentialIndex);
        throw;
    }
    // Only a primary index makes its columns required, and only once the add has succeeded.
    if (FPrimary) table->EnsureRequired(names);
    return 0;
}

uint32_t TqmSqlDROPINDEX::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    CheckSqlProcessingAllowed(u"DROP INDEX");
    CheckDDLAllowed();
    TqmSqlDatabaseProxy* database = Database()->GetDatabase(SchemaDatabaseName(FDatabaseName));
    const std::u16string tableName = FTableName.Get();
    const std::u16string indexName = FIndexName.Get();
    // The marker is looked for anywhere in the name, and the refusal comes before the table is
    // opened.
    if (indexName.find(u"$SQL$FOREIGNKEY$DETAIL$INDEX#") != std::u16string::npos)
        throw EqmInternalSQLException(u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER "
                                      u"TABLE ... DROP CONSTRAINT instead");
    TTablePtr table = OpenExclusive(database, tableName);
    // IF EXISTS covers the index only: a table that cannot be opened has already raised. A missing
    // index counts as success and returns 0.
    if (FCheckExists && !table->IndexExists(indexName)) return 0;
    std::u16string referrer;
    if (table->IndexHasReferences(indexName, referrer))
        throw EqmInternalSQLException(
            u"Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
            {tableName, indexName, referrer});
    // Read while the index still exists, since the answer decides whether the default must move to
    // sequential access once the index is gone.
    bool wasDefault = SqlSameText(table->DefaultIndex(), indexName);
    table->DeleteIndex(indexName);
    if (wasDefault) table->SetDefaultIndex(cSequentialIndex);
    return 0;
}

} // namespace qm
