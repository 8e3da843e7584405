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
class TqmServerRootTable;

// Walks the child table mappers of aMapper depth first: for each, the child, its path below the
// source's root (":" + names) and the suffix of its target below the target's root (":" + MapTo, an
// empty MapTo counting as "."; a MapTo beginning with "." taken relative to the child's path).
using TqmNestedMapperVisit = std::function<void(
    TqmBaseTableMapperDescriptor* aChild, const std::u16string& aPath, const std::u16string& aTargetSuffix)>;
void qmWalkNestedMappers(TqmBaseTableMapperDescriptor* aMapper, const std::u16string& aPath,
                         const TqmNestedMapperVisit& aVisit);

// What the restructure and the recovery containers share: the two databases they own (freed once when
// they are the same one), the progress of the nodes done so far plus the running one, and the task
// that reports it.
class TqmServerCopyContainer : public TqmObject
{
  public:
    TqmServerCopyContainer(TqmServerDatabase* aSourceDatabase, TqmServerDatabase* aTargetDatabase)
        : srcSourceDatabase(aSourceDatabase), srcTargetDatabase(aTargetDatabase)
    {
    }
    ~TqmServerCopyContainer() override { FreeDatabases(); }

    TqmAbstractSession* GetSession() const;
    // The progress of the running node on top of the nodes done; the task's snapshot with it (True
    // when the task was cancelled and must stop).
    bool MakeSnapshot(uint32_t aRead, uint32_t aWritten, uint32_t aErrorCode);

    TqmServerTaskInfo* srcOwner = nullptr;

  protected:
    void FreeDatabases();
    void ResetProgress() { srcBaseRead = srcBaseWritten = 0; }
    // The running part (a node, a file) is done: its progress becomes the base of the next.
    void PartDone()
    {
        srcBaseRead = srcCurrentRead;
        srcBaseWritten = srcCurrentWritten;
    }

    TqmServerDatabase* srcSourceDatabase;
    TqmServerDatabase* srcTargetDatabase;
    uint32_t srcBaseRead = 0, srcBaseWritten = 0;
    uint32_t srcCurrentRead = 0, srcCurrentWritten = 0;
};

// Frees the nodes of a container, the last first (their cursors close with them).
template <class T> void qmFreeNodes(std::vector<T*>& aNodes)
{
    while (!aNodes.empty())
    {
        T* node = aNodes.back();
        aNodes.pop_back();
        qmFree(node);
    }
}

// A table that receives a whole copy commits early under memory pressure: it is new, and a copy that
// does not finish is thrown away. Nothing for a table in memory.
void qmMarkWriteThrough(TqmServerRootTable* aTable);

// The named streams of aSource's root table (all but the dictionary and the table's own name) written
// into aTarget's, in a transaction of the target's context; 0 or the first failure.
uint32_t qmCopyNamedStreams(TqmServerTableCursor* aSource, TqmServerTableCursor* aTarget);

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
    // One source record into the target's batch; True to stop (the error in srnError).
    bool CopyRecord(const uint8_t* aRecord);
    // The batched records into the target table and its indexes; 0 or the error.
    uint32_t AddBatch();
    // What the copy made so far goes to the target's files, and the disk starts on it.
    void StartWriteBack();

    TqmServerRestructureContainer* srnOwner;
    TqmBaseRecordMapperDescriptor* srnMapperDesc;
    TqmBaseBulkBuilder* srnBulkBuilder = nullptr;
    PqmByteArray srnBuffer = nullptr;
    // Mapped records wait in a batch, which the record engine adds with one header access.
    std::vector<PqmByteArray> srnBatch;
    std::vector<int64_t> srnBatchRefNrs;
    size_t srnBatched = 0;
    uint32_t srnError = 0;
    // The mapper writes every byte of a target image: no initialisation per record.
    bool srnWholeImage = false;
    // The mapping is a copy of the source image (a plain pack): its bytes are copied here.
    size_t srnImageLength = 0;
    bool TransactionStarted = false;
    TqmServerRecordMapping* RecordMapper = nullptr;
    TqmBaseTransaction* srnTrans = nullptr;
    // The target's files are written through (work files of file steps): the bytes of records added
    // since their last write-back.
    bool srnWritesBack = false;
    size_t srnUnwrittenBytes = 0;
};

class TqmServerRestructureContainer : public TqmServerCopyContainer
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

  private:
    void AddNestedNodes(TqmBaseTableMapperDescriptor* aMapper, const std::u16string& aPath);
    // Same database: the work table takes the source's place, or goes on an error.
    uint32_t Swap(uint32_t aError);
    // Syncs the copy's files of file steps; an error code when that failed.
    uint32_t SyncCopy(TqmServerRootTable* aTarget);
    // A table in memory (or a database's private one) goes when nobody uses it; False when it stays.
    bool DropInMemory(TqmServerRootTable* aTable);
    std::vector<TqmServerRestructureNode*> srcNodes;
    TqmBaseTableMapperDescriptor* srcMapperDesc;
    std::unique_ptr<TqmFileSteps> srcSteps;
    std::u16string srcPassword;
    std::u16string srcSourceName;
    std::u16string srcTargetName;
    bool srcExecuted = false;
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
