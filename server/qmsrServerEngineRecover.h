#pragma once
// Table recovery: the records of a damaged table are rescued by reading its files block by block,
// trusting neither its indexes nor its chains. Each block goes to the record engine of the table
// (root or nested) that owns it, which hands over the records the block still holds; each record is
// inserted into the recovered table, or into the failed table when that refuses it. Progress counts
// blocks. What was rescued is committed also when the walk stops early.
//
// A damaged block can carry any owner id and any content: the owner id is looked up in a map (never
// an array indexed by it), and the record engines check every block and slot before they read it.
//
// Locking: the task works on databases and cursors of its own; its thread's deadline is 24 hours and
// frozen.

#include "server/qmsrServerEngineRestructure.h"

#include <map>
#include <string>
#include <vector>

namespace qm
{

class TqmServerRecoverContainer;
class TqmServerRecoverTaskInfo;

class TqmServerRecoverNode : public TqmObject
{
  public:
    // Copies the source's auto-increment value into the target and the failed table (a table without
    // one answers 12289, which is no failure; another code raises). Takes over the three cursors once
    // it is made.
    TqmServerRecoverNode(TqmServerRecoverContainer* aOwner, TqmServerTableCursor* aFailedCursor,
                         TqmServerTableCursor* aTargetCursor, TqmServerTableCursor* aSourceCursor);
    ~TqmServerRecoverNode() override;

    // The records aBlock still holds, each into the target or the failed table; True to stop (an
    // error, in aError).
    bool RecoverBlock(PqmBlock aBlock, TqmBlockNumber aBlockNumber, uint32_t& aError);
    void ForgetCursors() { srnSourceCursor = srnTargetCursor = srnFailedCursor = nullptr; }

    TqmServerTableCursor* srnSourceCursor;
    TqmServerTableCursor* srnTargetCursor;
    TqmServerTableCursor* srnFailedCursor;
    std::vector<int32_t> srnBlobFields;
    int32_t srnID;
    int32_t srnFileNumber;

  private:
    TqmServerRecoverContainer* srnOwner;
    PqmByteArray srnBuffer = nullptr;
};

class TqmServerRecoverContainer : public TqmServerCopyContainer
{
  public:
    // Takes over the three cursors and their databases (the failed table lies in the target's); a
    // construction that raises leaves them to the caller.
    TqmServerRecoverContainer(TqmServerTableCursor* aSourceCursor, TqmServerTableCursor* aFailedCursor,
                              TqmServerTableCursor* aTargetCursor);
    ~TqmServerRecoverContainer() override;

    void Execute();
    uint32_t GetTotalBlockCount() const;
    // One block of the file being walked; True to stop.
    bool RecoverBlock(TqmBlockNumber aBlockNumber, PqmBlock aBlock);

  private:
    void AddNestedNodes();

    std::vector<TqmServerRecoverNode*> srcNodes;
    TqmServerRootTable* srcSourceRootTable;
    std::u16string srcPassword;
    std::u16string srcSourceName, srcTargetName, srcFailedName;
    // The blocks of the running file.
    uint32_t srcBlocksRead = 0, srcBlocksWritten = 0;
    // (file number, recover id) -> the node whose record engine owns such blocks.
    std::map<int32_t, std::map<int32_t, TqmServerRecoverNode*>> srcIDMap;
    // The source files some node reads, by file number (nil for the others).
    std::vector<TqmBaseFile*> srcFiles;
    // The walk of one file: its number and the error that stopped it.
    int32_t srcFileNumber = 0;
    uint32_t srcWalkError = 0;
};

class TqmServerRecoverTaskInfo : public TqmServerTaskInfo
{
    QM_CLASS(TqmServerRecoverTaskInfo)

  public:
    // Takes over the container.
    explicit TqmServerRecoverTaskInfo(TqmServerRecoverContainer* aContainer);
    ~TqmServerRecoverTaskInfo() override;

    void Execute() override;

  private:
    TqmServerRecoverContainer* rtiContainer;
};

} // namespace qm
