#pragma once
// The index rebuild: one index of an open table emptied and built again from every record, on a task
// thread. The SQL engine's proxies use the base class to fill an index they have just added.
//
// The whole rebuild is one transaction: the old keys are deleted and the new ones built in bulk in
// it, so a duplicate key, a cancel or any failure rolls back to the old index, untouched, and a
// committed rebuild is whole. The table's content lock is held exclusively while it runs.

#include "server/qmsrServerEngineTasks.h"

#include <cstdint>

namespace qm
{

class TqmBaseBulkBuilder;
class TqmBaseIndexEngine;

class TqmBaseServerRebuildIndexTaskInfo : public TqmServerTaskInfo
{
    QM_CLASS(TqmBaseServerRebuildIndexTaskInfo)

  public:
    // aCursor stays the caller's (a read-write cursor on the table of the index).
    TqmBaseServerRebuildIndexTaskInfo(TqmServerTableCursor* aCursor, int32_t aIndexID);

    void Execute() override;

  protected:
    TqmServerDatabase* riiDatabase;
    TqmServerTableCursor* riiCursor;
    int32_t riiIndexID;
    uint32_t riiError = 0;
    PqmByteArray riiBuffer = nullptr;
    bool riiTransactionStarted = false;
    uint32_t riiRecordsRead = 0;
    uint32_t riiRecordsWritten = 0;
    TqmBaseIndexEngine* riiIndexEngine = nullptr;

  private:
    // One record's key into the builder; True to stop (the error in riiError).
    bool AddRecordKey(TqmBaseBulkBuilder* aBuilder, TqmBaseTransaction* aTrans, int64_t aRefNr,
                      const uint8_t* aRecord);
};

// The rebuild of the database's TableRebuildIndex: it owns the cursor and its private database.
class TqmServerRebuildIndexTaskInfo : public TqmBaseServerRebuildIndexTaskInfo
{
    QM_CLASS(TqmServerRebuildIndexTaskInfo)

  public:
    // Takes over the cursor and its database.
    TqmServerRebuildIndexTaskInfo(TqmServerTableCursor* aCursor, int32_t aIndexID);
    ~TqmServerRebuildIndexTaskInfo() override;

    void Execute() override;
};

} // namespace qm
