/*
 * Serves the meta-tables whose names begin with a number sign: one registry maps a name to the
 * factory that builds its proxy, and the shared base class keeps the produced rows in a temporary
 * table. qmPrepareMetaTables must run before the rows of an execution are read, because PrepareRun
 * there derives the table-name filter from the WHERE clause and decides whether rows or a count
 * from an earlier run still hold. The first read then goes through EnsureFilled, which stores what
 * ProduceRows delivers, while GetRecordCount can count the same rows without storing them. Table
 * lists and dictionaries are cached against the folder's structure generation, where -1 means that
 * changes cannot be detected.
 */
#include "sql/qmsqlSystemTables.h"

#include "dictionary/qmsdDataDictionary.h"
#include "platform/Nls.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlSystemTablesKinds.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <memory>

namespace qm
{

namespace
{

// An entry's position in the registry is the index that qmSqlMetaTableIndex hands out. A null
// Factory marks a name that is known but cannot be opened: Create throws for it instead of
// returning null.
struct TRegistryEntry
{
    const char16_t* Name;
    const char16_t* Description;
    TqmSqlDicTableFactory Factory;
};

// Names must be in upper case, since the lookup upper-cases only the name it is given and then
// compares exactly. The list must also have qmSqlMetaTableCount entries: a shorter one still
// compiles and leaves null names for the lookup to compare with.
const TRegistryEntry cRegistry[qmSqlMetaTableCount] = {
    {u"#META", u"This table", qmCreateDicTableMeta},
    {u"#TABLES", u"Base tables", qmCreateDicTableTables},
    {u"#FIELDS", u"Fields", qmCreateDicTableFields},
    {u"#INDICES", u"Indices", qmCreateDicTableIndices},
    {u"#INDEXES", u"Indexes", qmCreateDicTableIndices},
    {u"#INDEXFIELDS", u"Index segments", qmCreateDicTableIndexFields},
    {u"#FILES", u"Physical files", qmCreateDicTableFiles},
    {u"#DUMMY", u"Virtual test table with NULL as only row/column", qmCreateDicTableNull},
    {u"#FUNCTIONS", u"User-defined functions", qmCreateDicTableFunctions},
    {u"#PROCEDURES", u"Stored procedures", qmCreateDicTableProcedures},
    {u"#PROCEDURE_ARGUMENTS", u"Stored procedure arguments", qmCreateDicTableProcedureArgs},
    {u"#TRIGGERS", u"Triggers", qmCreateDicTableTriggers},
    {u"#VIEWS", u"Views", qmCreateDicTableViews},
    {u"#COLLATIONS", u"Supported collations", qmCreateDicTableCollations},
    {u"#CODEPAGES", u"Supported code pages", qmCreateDicTableCodePages},
    {u"#CHECK_CONSTRAINTS", u"Check constraints", qmCreateDicTableChecks},
    {u"#REFERENCES", u"Referential constraints", qmCreateDicTableReferences},
    {u"#FUNCTION_ARGUMENTS", u"Stored function arguments", qmCreateDicTableFunctionArgs},
    {u"#SCHEMAS", u"Known database aliases", qmCreateDicTableSchemas},
    {u"#FOREIGNKEY_CONSTRAINTS", u"Foreign Key Constraints", qmCreateDicTableForeignKeys},
    {u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", u"Foreign Key Constraints Referencing Columns",
     qmCreateDicTableReferencingColumns},
    {u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", u"Foreign Key Constraints Referenced Columns",
     qmCreateDicTableReferencedColumns},
    {u"#ASSEMBLIES", u"Known assemblies", qmCreateDicTableAssemblies},
    {u"#ASSEMBLYFUNCTIONS", u"Functions of an Assembly", qmCreateDicTableAssemblyFunctions},
    {u"#SERVER_SETTINGS", u"Server Settings", qmCreateDicTableServerSettings},
    {u"#SESSIONS_STATS", u"Sessions Statistics", qmCreateDicTableSessionStats},
    {u"#CURRENT_SESSION_STATS", u"Current Session Statistics", qmCreateDicTableCurrentSessionStats},
};

// The column name a comparison side begins with, in upper case: a plain column reference, or UPPER or
// LOWER of an expression that begins with one; empty for anything else.
std::u16string ColumnSide(TqmSqlSimpleExpression* aSide)
{
    if (!aSide || aSide->TermCount() == 0 || aSide->GetTerm(0)->FactorCount() == 0) return {};
    auto* column = dynamic_cast<TqmSqlFacColumn*>(aSide->GetTerm(0)->GetFactor(0));
    TqmSqlFieldRef* ref = column ? column->FieldRef() : nullptr;
    if (!ref) return {};
    // A function call is a field reference with arguments, so a reference without them is the
    // column itself.
    if (!ref->HasArgs()) return CharUpper(ref->FieldNameStr());
    if (ref->ArgCount() < 1 ||
        (!SqlSameText(ref->FieldNameStr(), u"UPPER") && !SqlSameText(ref->FieldNameStr(), u"LOWER")))
        return {};
    TqmSqlSimpleExpression* argument = ref->GetArg(0);
    if (!argument || argument->TermCount() == 0 || argument->GetTerm(0)->FactorCount() == 0) return {};
    auto* inner = dynamic_cast<TqmSqlFacColumn*>(argument->GetTerm(0)->GetFactor(0));
    TqmSqlFieldRef* innerRef = inner ? inner->FieldRef() : nullptr;
    // Only one level of UPPER or LOWER is looked through: UPPER(table_name) gives TABLE_NAME,
    // UPPER(LOWER(table_name)) gives the empty string.
    if (!innerRef || innerRef->HasArgs()) return {};
    return CharUpper(innerRef->FieldNameStr());
}

} // namespace

const char16_t* qmSqlMetaTableName(int aIndex)
{
    // The index is not checked here: it must lie from 0 to qmSqlMetaTableCount - 1, so a -1 from
    // qmSqlMetaTableIndex has to be caught by the caller.
    return cRegistry[aIndex].Name;
}

const char16_t* qmSqlMetaTableDescription(int aIndex)
{
    return cRegistry[aIndex].Description;
}

int qmSqlMetaTableIndex(const std::u16string& aName)
{
    const std::u16string upper = CharUpper(aName);
    for (int i = 0; i < qmSqlMetaTableCount; ++i)
        if (upper == cRegistry[i].Name) return i;
    return -1;
}

bool qmIsMetaTableName(const std::u16string& aName)
{
    // Tests the shape of the name only: #FOO passes although the registry lacks it, while a lone #
    // and ##FOO fail.
    return aName.size() >= 2 && aName[0] == u'#' && aName[1] != u'#';
}

TqmSqlDicTable* TqmSqlDicTable::Create(const std::u16string& aName, TqmObject* aOwner,
                                       TqmSqlDatabaseProxy* aDataBase, const std::u16string& aAlias)
{
    // Null tells the caller that the name is no meta-table, either by its shape or because the
    // registry does not list it; this is not an error.
    if (!qmIsMetaTableName(aName)) return nullptr;
    const int index = qmSqlMetaTableIndex(aName);
    if (index < 0) return nullptr;
    if (!cRegistry[index].Factory)
        throw EqmInternalSQLException(u"The meta-table %s is not available",
                                      {std::u16string(cRegistry[index].Name)});
    // The proxy gets the name as the query spelled it, not the registry's upper-case form.
    return cRegistry[index].Factory(aOwner, aDataBase, aName, aAlias);
}

TqmSqlDicTable::TqmSqlDicTable(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                               TqmSqlAbstractCursor* aCursor, const std::u16string& aName,
                               const std::u16string& aAlias, bool aStructural)
    : TqmSqlTableProxy(aOwner, aDataBase, aCursor, aName, aAlias, somWriteShared, false),
      fStructural(aStructural)
{
    // aStructural declares that the rows depend on nothing but the folder's table structure; only
    // then may PrepareRun carry them over to a later run.
    MarkMetaTable();
    // Its rows sit in a temporary table: automatic join indexes may be built on it.
    SetIsTemp(true);
}

void TqmSqlDicTable::PrepareRun(TqmSqlSELECT* aSelect, TqmSqlContext* Context)
{
    // The old filter is set aside and cleared first because TryToLimit only ever adds to it;
    // without the reset, a filter from the previous run would narrow this one.
    const int32_t filterCount = dtTableFilterCount;
    const std::u16string filter = dtTableFilter;
    dtTableFilterCount = 0;
    dtTableFilter.clear();
    TryToLimit(aSelect, Context);
    const bool sameFilter = filterCount == dtTableFilterCount && filter == dtTableFilter;
    const int32_t generation = StructureGeneration();
    // Rows or a count survive only if the table is structural, the filter is spelled the same and
    // the generation is known and unchanged. Otherwise only the flags are cleared here; the stored
    // rows stay until EnsureFilled empties the table.
    if (!(fStructural && (fFilled || fCounted) && sameFilter && generation != -1 &&
          generation == fFilledGeneration))
        fFilled = fCounted = false;
}

void TqmSqlDicTable::TryToLimit(TqmSqlSELECT* aSelect, TqmSqlContext* Context)
{
    TqmSqlCondExp* where = aSelect ? aSelect->WhereCondition() : nullptr;
    // Terms are alternatives and the factors within one term must all hold, so a filter is sound
    // only with a single term. For TABLE_NAME = 'A' OR TABLE_NAME = 'B' there are two terms and
    // the full list is used.
    if (!where || where->CondTermCount() != 1) return;
    TqmSqlCondTerm* term = where->GetCondTerm(0);
    for (int32_t i = 0; i < term->CondFactorCount(); ++i)
    {
        TqmSqlCondFactor* factor = term->GetCondFactor(i);
        // A negated factor asks for the other tables, so its value must not become the filter.
        auto* simple =
            factor && !factor->FUnaryNot ? dynamic_cast<TqmSqlCPSimple*>(factor->FCondPrimary) : nullptr;
        if (!simple || simple->FRelOp != roEQ || simple->FAllOrAnyClause || !simple->FSimpleExp1 ||
            !simple->FSimpleExp2)
            continue;
        TqmSqlSimpleExpression* staticSide = nullptr;
        TqmSqlSimpleExpression* columnSide = nullptr;
        try
        {
            // Either side may hold the value. If both are static the second test wins, and
            // ColumnSide below then drops the factor unless the remaining side begins with a
            // column.
            if (simple->FSimpleExp1->HasStaticValue(Context) == hsvYes)
                staticSide = simple->FSimpleExp1, columnSide = simple->FSimpleExp2;
            if (simple->FSimpleExp2->HasStaticValue(Context) == hsvYes)
                staticSide = simple->FSimpleExp2, columnSide = simple->FSimpleExp1;
        }
        catch (const EqmBaseException&)
        {
            // The filter only saves work, since the WHERE clause still tests the rows. A side that
            // cannot be evaluated at this point is therefore passed over instead of failing the
            // query.
            continue;
        }
        if (!staticSide || ColumnSide(columnSide) != u"TABLE_NAME") continue;
        const Variant value = staticSide->GetValue(Context);
        if (value.IsEmptyOrNull()) continue;
        const std::u16string text = value.AsString();
        // Repeating a name in another case does not count again: 'A' and 'a' give a count of 1.
        // 'A' and 'B' give 2, and TableList then ignores the filter and leaves the rejection to
        // the WHERE clause.
        if (dtTableFilterCount == 0 || !SqlSameText(text, dtTableFilter))
        {
            dtTableFilter = text;
            ++dtTableFilterCount;
        }
    }
}

void TqmSqlDicTable::TFreeDictionary::operator()(TqmDataDictionary* aDictionary) const
{
    // Pairs with the qmNew in Dictionary, so the cached dictionaries must not be released with a
    // plain delete.
    qmFree(aDictionary);
}

int32_t TqmSqlDicTable::StructureGeneration()
{
    // Yields -1 if the database is not a server database or has no folder. Callers treat that as
    // unknown and never as equal to an earlier value.
    auto* server = dynamic_cast<TqmServerDatabase*>(Database()->ServerDatabase());
    return server && server->Folder() ? server->Folder()->StructureGeneration() : -1;
}

void TqmSqlDicTable::CheckStructure()
{
    const int32_t generation = StructureGeneration();
    // With an unknown generation this never returns early, so the caches are rebuilt on every
    // call.
    if (generation != -1 && generation == fGeneration) return;
    fHaveFullList = false;
    fFullList.clear();
    // Only the dictionaries of tables changed since are read again: one table built or altered in a
    // folder of many leaves the others' dictionaries as they were.
    auto* server = dynamic_cast<TqmServerDatabase*>(Database()->ServerDatabase());
    TqmServerFolder* folder = server ? server->Folder() : nullptr;
    // Without two known generations there is nothing to compare against, so all dictionaries go.
    // Either way, pointers obtained earlier from Dictionary may dangle after this call.
    if (generation == -1 || fGeneration == -1 || !folder)
        fDictionaries.clear();
    else
        std::erase_if(fDictionaries, [&](const auto& aEntry)
                      { return folder->TableChangedSince(aEntry.first, fGeneration); });
    // Set only after the erasure, whose test needs the old generation to find the tables changed
    // since then.
    fGeneration = generation;
}

std::vector<TqmSqlDicTable::TTableEntry> TqmSqlDicTable::TableList()
{
    // The list is kept until CheckStructure drops it, so callers must have that run first to see
    // new or deleted tables.
    if (!fHaveFullList)
    {
        TStringList names;
        if (TqmSqlAbstractDatabase* database = Database()->ServerDatabase()) database->TableGetList(names);
        for (int i = 0; i < names.Count(); ++i)
        {
            const std::u16string& name = names.Strings(i);
            // The SQL layer's own tables are never listed.
            if (name.find(u"$SQL$") != std::u16string::npos) continue;
            // The number is taken after the skip above, so listed tables are numbered from 0
            // without gaps. The narrowed result below returns the same entry, so a table keeps its
            // number with or without a filter.
            fFullList.push_back({name, int32_t(fFullList.size())});
        }
        fHaveFullList = true;
    }
    // Only a single name without a percent sign narrows the list; with no filter, or with several
    // different names, the full list is returned.
    if (dtTableFilterCount != 1 || dtTableFilter.find(u'%') != std::u16string::npos) return fFullList;
    // The table keeps its stored name: showing the filter's spelling would let the narrowed walk answer
    // rows that the WHERE clause, comparing case-sensitively, rejects on the full list.
    for (const TTableEntry& entry : fFullList)
        if (SqlSameText(entry.Name, dtTableFilter)) return {entry};
    // The filter names no existing table, so there is nothing to walk.
    return {};
}

TqmDataDictionary* TqmSqlDicTable::Dictionary(const std::u16string& aTable)
{
    // The cache owns the dictionary and the caller only borrows it, until CheckStructure next
    // discards it. Null is a normal result that callers must handle.
    if (auto found = fDictionaries.find(aTable); found != fDictionaries.end()) return found->second.get();
    TqmSqlAbstractDatabase* database = Database()->ServerDatabase();
    if (!database) return nullptr;
    std::unique_ptr<TqmDataDictionary, TFreeDictionary> dictionary(qmNew<TqmDataDictionary>());
    // A dictionary that cannot be read now (a password the session lacks) is asked for again later.
    if (database->TableGetDictionary(aTable, u"", dictionary.get()) != 0) return nullptr;
    // Only a successful read reaches the cache; on failure above the unique_ptr frees the
    // half-made dictionary.
    return fDictionaries.emplace(aTable, std::move(dictionary)).first->second.get();
}

void TqmSqlDicTable::EnsureFilled()
{
    if (fFilled) return;
    // Must come before ProduceRows, so that the rows are built from current lists and
    // dictionaries, and before fGeneration is copied at the end.
    CheckStructure();
    // The temporary table is new and empty until the first fill.
    if (fMayHoldRows) Empty();
    // Set before the first insert, so that a fill broken off halfway is emptied out by the next
    // attempt.
    fMayHoldRows = true;
    const int32_t columns = FieldCount();
    BeginBatchPostMode();
    try
    {
        ProduceRows(
            [&](const TRow& aRow)
            {
                Insert();
                for (int32_t i = 0; i < columns; ++i)
                {
                    // A row may be shorter than the table: with 5 columns and 3 values, the last
                    // two become NULL. Values beyond the last column are ignored.
                    const Variant& value = size_t(i) < aRow.size() ? aRow[size_t(i)] : Variant::Null();
                    TqmSqlFieldProxy* field = FieldNC(i);
                    if (value.IsEmptyOrNull())
                        field->SetValue(Variant::Null(), true, false);
                    else
                        field->SetValue(value, true, false);
                }
                Post(false);
            });
    }
    catch (...)
    {
        // fFilled is still false here, so the next read starts the fill again.
        EndBatchPostMode(true);
        throw;
    }
    EndBatchPostMode(false);
    fFilled = true;
    // This is the generation seen before the rows were produced. If the structure changes during
    // the fill, the stamp is already out of date and PrepareRun discards the rows.
    fFilledGeneration = fGeneration;
}

bool TqmSqlDicTable::First()
{
    EnsureFilled();
    return TqmSqlTableProxy::First();
}

bool TqmSqlDicTable::Next()
{
    EnsureFilled();
    return TqmSqlTableProxy::Next();
}

void TqmSqlDicTable::Iterate(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward, bool CopyData)
{
    // Refused before the fill, so an unsupported call does not first produce all the rows.
    if (Backward)
        throw EqmSqlTableProxyException(int64_t(12289),
                                        u"TqmSqlDicTable.Iterate does not support reverse iteration");
    EnsureFilled();
    TqmSqlTableProxy::Iterate(Iterator, Cookie, Backward, CopyData);
}

uint32_t TqmSqlDicTable::GetRecordCount()
{
    if (fFilled) return TqmSqlTableProxy::GetRecordCount();
    // Counting walks the rows without storing them: COUNT(*) and the row builder's estimates need no
    // copy of a meta-table's rows.
    if (!fCounted)
    {
        // Counting needs the same refresh as filling, because ProduceRows runs here too.
        CheckStructure();
        uint32_t count = 0;
        ProduceRows([&](const TRow&) { ++count; });
        fCount = count;
        fCounted = true;
        // The stamp lets PrepareRun keep a count even if no rows were ever stored. fFilled stays
        // false, so a later read still fills the table.
        fFilledGeneration = fGeneration;
    }
    return fCount;
}

uint32_t TqmSqlDicTable::GetRecordByID(int64_t, TqmLockType)
{
    throw EqmInternalSQLException(u"GetRecordByID is not supported on virtual meta-tables");
}

void qmRefuseMetaTableChange(const std::u16string& aTableName)
{
    // Only registered names are refused; another name that begins with a number sign passes.
    if (qmIsMetaTableName(aTableName) && qmSqlMetaTableIndex(aTableName) >= 0)
        throw EqmSqlDatabaseProxyException(int64_t(qmSqlTableReadOnlyCode),
                                           u"The meta-table " + aTableName + u" is read-only");
}

void qmRefuseReservedTableName(const std::u16string& aTableName)
{
    if (qmIsMetaTableName(aTableName) && qmSqlMetaTableIndex(aTableName) >= 0)
        throw EqmSqlProxyException(u"\"%s\" is a reserved table name", {aTableName});
}

void qmAddDummyFrom(TqmSqlSELECT* aSelect)
{
    // A SELECT that already has a FROM list is left alone. Otherwise the one-row dummy table is
    // added, so that SELECT 1 has a row to be evaluated on.
    if (aSelect->FTableRefList && aSelect->FTableRefList->Count() > 0) return;
    if (!aSelect->FTableRefList) aSelect->FTableRefList = qmNew<TqmSqlTableRefList>(aSelect);
    auto* dummy = qmNew<TqmSqlTableRef>(aSelect);
    // Lower case is fine here, as the registry lookup upper-cases the name.
    dummy->FTablename.Set(u"#dummy");
    aSelect->FTableRefList->Add(dummy);
}

namespace
{

bool NamesMetaTable(TqmSqlTableRef* aRef)
{
    // A derived table has an expression in place of a name, and its own SELECT is not searched
    // here.
    if (aRef->FTableExp) return false;
    const std::u16string name = aRef->TableNameText();
    return !name.empty() && qmIsMetaTableName(name);
}

} // namespace

bool qmNamesMetaTable(TqmSqlSELECT* aSelect)
{
    TqmSqlTableRefList* refs = aSelect->FTableRefList;
    // Looks at the shape of the names only, so an unregistered name with a number sign also
    // answers true. A missing FROM list answers false.
    for (int32_t i = 0; refs && i < refs->Count(); ++i)
        if (NamesMetaTable(refs->GetTableRef(i))) return true;
    return false;
}

void qmPrepareMetaTables(TqmSqlSELECT* aSelect, TqmSqlContext* Context)
{
    TqmSqlTableRefList* refs = aSelect->FTableRefList;
    if (!refs) return;
    for (int32_t i = 0; i < refs->Count(); ++i)
    {
        TqmSqlTableRef* ref = refs->GetTableRef(i);
        if (!NamesMetaTable(ref)) continue;
        // The cast filters out names that merely look like meta-tables but resolve to another kind
        // of table.
        if (auto* meta = dynamic_cast<TqmSqlDicTable*>(ref->GetTable(Context, aSelect, somReadOnly)))
            meta->PrepareRun(aSelect, Context);
    }
}

// A new meta-table proxy of the given columns over an empty temporary table.
TqmSqlAbstractCursor* qmCreateDicTableCursor(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                             std::span<const TqmSqlDicColumn> aColumns)
{
    TqmSqlFieldDefList defs;
    for (const TqmSqlDicColumn& column : aColumns)
        defs.AddField(column.Name, u"", column.Type, column.Size, 0, 0, 0, false, dtNull, Variant::Null(),
                      false, nullptr, false, nullptr);
    // The proxy is needed only to create the table. Its deleter detaches it from aOwner before
    // freeing it, so that the owner is not left with a freed child.
    std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> scratch(
        aDataBase->CreateTemporaryTableWithoutIndex(aOwner, &defs),
        [](TqmSqlTableProxy* aTable)
        {
            aTable->SetOwner(nullptr);
            qmFree(aTable);
        });
    // The cursor is fetched and then released from the proxy before the proxy is freed on return;
    // otherwise it could go with the proxy. From here on the caller is responsible for it.
    TqmSqlAbstractCursor* cursor = scratch->Cursor();
    scratch->ReleaseCursor();
    return cursor;
}

} // namespace qm
