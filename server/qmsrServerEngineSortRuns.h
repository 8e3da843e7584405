#pragma once
// The run tables of a sort made by the server: each run is a result-set cursor on a new unnamed
// temporary table of the database, written with plain inserts (no default values, auto-increment
// numbers or validations: a run holds the records exactly as they were put). The runs take part in the
// transactions of the sort, so a run that the sort lets go is only marked; the store frees every run
// table when it is freed itself, after those transactions ended.

#include "storage/qmsrSortEngineBase.h"

#include <vector>

namespace qm
{

class TqmServerDatabase;
class TqmServerTableCursor;

class TqmServerSortRunStore : public IqmSortRunStore
{
  public:
    explicit TqmServerSortRunStore(TqmServerDatabase* aDatabase) : ssrDatabase(aDatabase) {}
    ~TqmServerSortRunStore();
    TqmServerSortRunStore(const TqmServerSortRunStore&) = delete;
    TqmServerSortRunStore& operator=(const TqmServerSortRunStore&) = delete;

    TqmSortRunTable* CreateRunTable(TqmDataDictionary* aDictionary, uint32_t aTimeout) override;
    int32_t RunTablesMade() const { return int32_t(ssrCursors.size()); }

  private:
    TqmServerDatabase* ssrDatabase;
    std::vector<TqmServerTableCursor*> ssrCursors;
};

} // namespace qm
