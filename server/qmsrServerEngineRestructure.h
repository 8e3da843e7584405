#pragma once
// Restructure, pack and backup: every record of a source table and of its nested tables is copied
// through record mappers into a target table on a task thread, one table (node) at a time, each in a
// transaction of its own with the target's indexes built in bulk. Same database (restructure, pack):
// the target is a work table that finally takes the source's place; another database (backup): the
// target stays where it is.
//
// The target's files are recorded in a file-steps record of their folder from before they exist: a
// copy that fails or is cancelled removes them, and a power cut before the swap makes the folder's
// next open remove them. The swap itself (source files deleted, work files renamed to the source's
// names) is one committed file-steps change: after a power cut the folder holds the old table or the
// new one, whole.
//
// Locking: the task works on cursors and databases of its own, without the session's call lock; the
// swap holds the folder's tables padlock, so no other session opens either table meanwhile.

#include "server/qmsrServerEngineTasks.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseBulkBuilder;
class TqmBaseRecordMapperDescriptor;
class TqmBaseTableMapperDescriptor;
class TqmFileSteps;
class TqmServerRestructureContainer;
class TqmServerRestructureTaskInfo;
class TqmServerRecordMapping;

// Walks the child table mappers of aMapper depth first: for each, the child, its path below the
// source's root (":" + names) and the suffix of its target below the target's root (":" + MapTo, an
// empty MapTo counting as "."; a MapTo beginning with "." taken relative to the child's path).
using TqmNestedMapperVisit = std::function<void(
    TqmBaseTableMapperDescriptor* aChild, const std::u16string& aPath, const std::u16string& aTargetSuffix)>;
void qmWalkNestedMappers(TqmBaseTableMapperDescriptor* aMapper, const std::u16string& aPath,
                         const TqmNestedMapperVisit& aVisit);

// The copy of one table.
class TqmServerRestructureNode : public TqmObject
{
  public:
    // aMapperDesc nil: the table is not copied. The node owns the cursors once the container is made.
    TqmServerRestructureNode(TqmServerRestructureContainer* aOwner, TqmServerTableCursor* aSourceCursor,
                             TqmBaseRecordMapperDescriptor* aMapperDesc, TqmServerTableCursor* aTargetCursor);
    ~TqmServerRestructureNode() override;

    // Raises the node's error.
    void Execute();
    // The cursors stay with the caller (a failed construction).
    void ForgetCursors() { srnSourceCursor = srnTargetCursor = nullptr; }

    uint32_t srnRecordCount = 0;
    uint32_t RecordsRead = 0;
    uint32_t RecordsWritten = 0;
    TqmServerTableCursor* srnSourceCursor;
    TqmServerTableCursor* srnTargetCursor;

  private:
    // One source record into the target; True to stop (the error in srnError).
    bool CopyRecord(const uint8_t* aRecord);

    TqmServerRestructureContainer* srnOwner;
    TqmBaseRecordMapperDescriptor* srnMapperDesc;
    TqmBaseBulkBuilder* srnBulkBuilder = nullptr;
    PqmByteArray srnBuffer = nullptr;
    PqmByteArray srnTargetBuffer = nullptr;
    uint32_t srnError = 0;
    bool TransactionStarted = false;
    TqmServerRecordMapping* RecordMapper = nullptr;
    TqmBaseTransaction* srnTrans = nullptr;
};

class TqmServerRestructureContainer : public TqmObject
{
  public:
    // Takes a private duplicate of aMapperDesc, opens the nested tables' cursors and takes over both
    // cursors, their databases and aSteps (the target files' record). A construction that raises
    // leaves the caller's cursors, databases and steps to the caller.
    TqmServerRestructureContainer(TqmServerTableCursor* aSourceCursor,
                                  TqmBaseTableMapperDescriptor* aMapperDesc,
                                  TqmServerTableCursor* aTargetCursor, TqmFileSteps* aSteps);
    ~TqmServerRestructureContainer() override;

    // Streams, nodes, then the swap (same database) or the close (backup); the error ends in the
    // owner's status.
    void Execute();
    uint32_t GetRecordCount() const;
    TqmAbstractSession* GetSession() const;
    bool MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode);

    TqmServerRestructureTaskInfo* srcOwner = nullptr;

  private:
    void AddNestedNodes(TqmBaseTableMapperDescriptor* aMapper, const std::u16string& aPath);
    // The source's named streams (all but the dictionary and the table name) into the target.
    uint32_t CopyStreams();
    // Same database: the work table takes the source's place, or goes on an error.
    uint32_t Swap(uint32_t aError);
    void FreeNodes();
    void FreeDatabases();

    std::vector<TqmServerRestructureNode*> srcNodes;
    TqmServerDatabase* srcSourceDatabase;
    TqmServerDatabase* srcTargetDatabase;
    TqmBaseTableMapperDescriptor* srcMapperDesc;
    std::unique_ptr<TqmFileSteps> srcSteps;
    std::u16string srcPassword;
    std::u16string srcSourceName;
    std::u16string srcTargetName;
    uint32_t srcBaseRecordsRead = 0;
    uint32_t srcBaseRecordsWritten = 0;
    uint32_t srcCurrentRecordsRead = 0;
    uint32_t srcCurrentRecordsWritten = 0;
};

class TqmServerRestructureTaskInfo : public TqmServerTaskInfo
{
    QM_CLASS(TqmServerRestructureTaskInfo)

  public:
    // Takes over the container.
    explicit TqmServerRestructureTaskInfo(TqmServerRestructureContainer* aContainer);
    ~TqmServerRestructureTaskInfo() override;

    void Execute() override;

  private:
    TqmServerRestructureContainer* rtiContainer;
};

} // namespace qm
