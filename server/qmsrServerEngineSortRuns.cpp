#include "server/qmsrServerEngineSortRuns.h"

#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"

namespace qm
{

namespace
{

class TqmServerSortRun : public TqmSortRunTable
{
  public:
    explicit TqmServerSortRun(TqmServerTableCursor* aCursor) : ssrCursor(aCursor) {}

    uint32_t Insert(PqmByteArray aRecord) override
    {
        return ssrCursor->sbcRecordInsert(qmltNoLock, TqmInsertOptions(), aRecord);
    }
    void SetToBegin() override { ssrCursor->sbcSetToBegin(); }
    uint32_t ReadNext(PqmByteArray aRecord) override
    {
        return ssrCursor->sbcRecordGetNext(qmltNoLock, aRecord);
    }

  private:
    TqmServerTableCursor* ssrCursor;
};

} // namespace

TqmServerSortRunStore::~TqmServerSortRunStore()
{
    for (TqmServerTableCursor* cursor : ssrCursors)
        qmFree(cursor);
}

TqmSortRunTable* TqmServerSortRunStore::CreateRunTable(TqmDataDictionary* aDictionary, uint32_t aTimeout)
{
    auto* cursor = static_cast<TqmServerTableCursor*>(ssrDatabase->sadCreateResultSet(aDictionary, aTimeout));
    ssrCursors.push_back(cursor);
    return qmNew<TqmServerSortRun>(cursor);
}

} // namespace qm
