#include "server/qmsrServerEngineSortRuns.h"

#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseRecordEngineBase.h"

namespace qm
{

namespace
{

class TqmServerSortRun : public TqmSortRunTable
{
  public:
    explicit TqmServerSortRun(TqmServerTableCursor* aCursor) : ssrCursor(aCursor) {}

    // Inside a transaction the records go straight to the run's record engine: the run table is the
    // sort's own (unnamed, exclusive, without indexes), and its lock lasts with the transaction level. A
    // run is written in one go, and read from its beginning in one go, each inside one transaction.
    uint32_t Insert(PqmByteArray aRecord) override
    {
        if (!ssrWriting)
        {
            ssrWriting = true;
            ssrTrans = ssrCursor->GetActiveTrans();
            if (ssrTrans)
            {
                if (uint32_t locked = ssrCursor->sbcBeginContentLock(true, false)) return locked;
                ssrCursor->sbcEndContentLock();
            }
        }
        if (!ssrTrans) return ssrCursor->sbcRecordInsert(qmltNoLock, TqmInsertOptions(), aRecord);
        int64_t refNr = 0;
        ssrCursor->Table()->RecordEngine()->AddRecord(ssrTrans, refNr, aRecord);
        return 0;
    }
    void SetToBegin() override
    {
        ssrCursor->sbcSetToBegin();
        ssrTrans = ssrCursor->GetActiveTrans();
        ssrNext = 0;
    }
    uint32_t ReadNext(PqmByteArray aRecord) override
    {
        if (!ssrTrans) return ssrCursor->sbcRecordGetNext(qmltNoLock, aRecord);
        int64_t refNr = 0;
        ssrCursor->Table()->RecordEngine()->ReadNextRecord(ssrTrans, ssrNext, refNr, aRecord);
        if (refNr == 0) return qmAtEofErrorCode;
        ssrNext = refNr;
        return 0;
    }

  private:
    TqmServerTableCursor* ssrCursor;
    TqmBaseTransaction* ssrTrans = nullptr;
    bool ssrWriting = false;
    int64_t ssrNext = 0;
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
