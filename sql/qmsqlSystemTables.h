#pragma once
// Read-only meta-tables: names beginning with "#" that the database proxy resolves through the registry
// below (a name matches in upper case). A meta-table is a table proxy over a temporary table of its
// columns, into which it computes its rows when a statement first reads it in an execution: from the
// database's data dictionaries, the engine's table statistics, the locale and code-page lists, the
// session's aliases and the routine catalogue's resolvers. A SELECT hands it its WHERE clause first: a
// single equality on TABLE_NAME narrows the per-table meta-tables to that one table.
//
// Meta-tables refuse record ids (GetRecordByID) and backward iteration; INSERT, UPDATE and DELETE
// refuse them before anything runs.

#include "sql/qmsqlProxiesTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmDataDictionary;
class TqmSqlSELECT;

// The registry: 27 names with their descriptions; the position is the row number in #META.
inline constexpr int qmSqlMetaTableCount = 27;
const char16_t* qmSqlMetaTableName(int aIndex);
const char16_t* qmSqlMetaTableDescription(int aIndex);
// The position of a name (upper case compared), -1 when it is none.
int qmSqlMetaTableIndex(const std::u16string& aName);
// A name the registry resolves: at least two characters, "#" first, not "#" second.
bool qmIsMetaTableName(const std::u16string& aName);

// One column of a meta-table.
struct TqmSqlDicColumn
{
    const char16_t* Name;
    TqmFieldType Type;
    int32_t Size;
};

class TqmSqlDicTable : public TqmSqlTableProxy
{
  public:
    // The meta-table of a registered name (nil for none); an entry whose meta-table is not built raises.
    static TqmSqlDicTable* Create(const std::u16string& aName, TqmObject* aOwner,
                                  TqmSqlDatabaseProxy* aDataBase, const std::u16string& aAlias);

    // Before a statement runs the query that reads it: the rows are computed again at the next read,
    // narrowed by a single TABLE_NAME equality of aSelect's WHERE clause.
    void PrepareRun(TqmSqlSELECT* aSelect, TqmSqlContext* Context);
    // Finds the TABLE_NAME filter of the WHERE clause.
    void TryToLimit(TqmSqlSELECT* aSelect, TqmSqlContext* Context);

    bool First() override;
    bool Next() override;
    // Backward iteration raises 12289.
    void Iterate(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward, bool CopyData) override;
    uint32_t GetRecordCount() override;
    uint32_t GetRecordByID(int64_t ID, TqmLockType LockType) override;

  protected:
    using TRow = std::vector<Variant>;
    using TRowSink = std::function<void(const TRow&)>;

    // aStructural: the rows follow from the tables' dictionaries alone (no record counts, statistics,
    // aliases or resolvers), so that rows computed once serve every execution until the folder's
    // structure changes.
    TqmSqlDicTable(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase, TqmSqlAbstractCursor* aCursor,
                   const std::u16string& aName, const std::u16string& aAlias, bool aStructural);
    // Computes every row, in order; each has a value per column (Null allowed).
    virtual void ProduceRows(const TRowSink& aSink) = 0;

    // The tables the per-table meta-tables walk: the database's tables without "$SQL$" names, or the
    // one the TABLE_NAME filter names (as written in the query) with its position in the full list.
    struct TTableEntry
    {
        std::u16string Name;
        int32_t Position;
    };
    std::vector<TTableEntry> TableList();
    // The table's dictionary, nil when it cannot be read; kept by the meta-table until the folder's
    // structure changes (the caller does not free it).
    TqmDataDictionary* Dictionary(const std::u16string& aTable);

  private:
    struct TFreeDictionary
    {
        void operator()(TqmDataDictionary* aDictionary) const;
    };

    void EnsureFilled();
    // Drops the remembered table list and dictionaries when the folder's structure changed since they
    // were read (always, for a database that keeps no count of its changes).
    void CheckStructure();

    // The folder's structure count, -1 for a database that keeps none.
    int32_t StructureGeneration();

    bool fStructural;
    bool fFilled = false;
    bool fMayHoldRows = false;
    // The row count, walked without filling, valid under the same conditions as fFilled.
    bool fCounted = false;
    uint32_t fCount = 0;
    int32_t fFilledGeneration = -1;
    int32_t fGeneration = -1;
    bool fHaveFullList = false;
    std::vector<TTableEntry> fFullList;
    std::map<std::u16string, std::unique_ptr<TqmDataDictionary, TFreeDictionary>> fDictionaries;
    int32_t dtTableFilterCount = 0;
    std::u16string dtTableFilter;
};

// INSERT, UPDATE and DELETE call this with their target's name before they open it: a meta-table name
// raises the engine's read-only code (10763).
void qmRefuseMetaTableChange(const std::u16string& aTableName);

// A temporary table to be made under a registered meta-table's name raises EqmSqlProxyException
// "\"<name>\" is a reserved table name": it could never be read, the meta-table answering first.
void qmRefuseReservedTableName(const std::u16string& aTableName);

// A SELECT without FROM gets one FROM item, the meta-table "#dummy", whose one row it reads.
void qmAddDummyFrom(TqmSqlSELECT* aSelect);

// Before a SELECT runs: each meta-table among its FROM items computes its rows again at its next read,
// narrowed by the SELECT's WHERE clause.
void qmPrepareMetaTables(TqmSqlSELECT* aSelect, TqmSqlContext* Context);
// Whether some FROM item of the SELECT names a meta-table (the items qmPrepareMetaTables prepares).
bool qmNamesMetaTable(TqmSqlSELECT* aSelect);

} // namespace qm
