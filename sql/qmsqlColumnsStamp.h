#pragma once
// When a re-run of a query may take its output columns as last found without deriving them again.
// A stamp holds the column list a run found equal to the query's columns and the database's structure
// generation at that moment. It is set only for a query whose columns are plain columns of its own
// named base tables: their types are held by the bound references and their locales by the tables'
// fields, which change only with a table's structure, and every such change (by any session, of a
// shared or a private table) moves the generation. Whatever binds the query again clears the stamp.
//
// Used by the one thread that runs the query.

#include <cstdint>

namespace qm
{

class TqmSqlDatabaseProxy;

class TqmSqlColumnsStamp
{
  public:
    // The database's structure generation, -1 when it has none (no stamp is then set).
    static int32_t Generation(TqmSqlDatabaseProxy* aDatabase);

    // aColumns was stamped under aGeneration and nothing cleared the stamp since.
    bool Holds(const void* aColumns, int32_t aGeneration) const
    {
        return fColumns && fColumns == aColumns && fGeneration == aGeneration;
    }
    // aColumns (nil, or a generation of -1, sets nothing) stands for the query's columns.
    void Set(const void* aColumns, int32_t aGeneration)
    {
        fColumns = aGeneration == -1 ? nullptr : aColumns;
        fGeneration = aGeneration;
    }
    // The query's columns are of a kind no stamp is set for: not asked again until Clear.
    void Refuse() { fRefused = true; }
    bool Refused() const { return fRefused; }
    // The query is bound again, or the list stamped may be freed (and its address given to another).
    void Clear()
    {
        fColumns = nullptr;
        fRefused = false;
    }

  private:
    const void* fColumns = nullptr;
    int32_t fGeneration = -1;
    bool fRefused = false;
};

} // namespace qm
