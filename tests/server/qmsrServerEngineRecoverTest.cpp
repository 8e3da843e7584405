/*
 * Runs table recovery as a background task and compares the rows it rescues with rows read
 * beforehand. Each test builds a table, in two cases spoils it on disk or behind its unique index,
 * then starts recovery and waits for the task's final status. Accepted rows are expected in a
 * table with the suffix _Recovered, refused ones in _Failed, and nested tables are reached as
 * name:nested under the same suffixes. Source rows have to be read before any damage, since they
 * are the yardstick afterwards.
 */
#include "server/MaintenanceTestSupport.h"

#include "server/qmsrServerEngineTable.h"
#include "storage/qmseRecordEngineBase.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace qm::test
{
namespace
{

class RecoverTest : public MaintenanceFixture
{
  protected:
    TqmTaskStatus Recover(const std::u16string& aTable)
    {
        TqmAbstractTaskInfo* task = nullptr;
        EXPECT_EQ(fDb->TableRecover(aTable, u"", task), 0u) << Utf16ToUtf8(LastMessage());
        // A failed start has already been recorded as a test failure; the default status lets the
        // caller run on without waiting for a null task.
        if (!task) return {};
        // The status is copied out before the task is freed, so callers never hold the task
        // itself.
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        return status;
    }
    // Takes its argument by value, so the caller's rows keep their order. Duplicates stay, so
    // comparing two sorted lists also catches a row rescued twice.
    static std::vector<TRow> Sorted(std::vector<TRow> aRows)
    {
        std::sort(aRows.begin(), aRows.end());
        return aRows;
    }
    // Overwrites every aEvery-th record data and index block ("QMDH", "QMIH") of the closed table file
    // with bytes of aSeed; with aKeepHeaders each keeps its header (signature, number) and its owner id
    // (the block's last four bytes), so its owner reads garbage slots. Answers how many blocks were
    // damaged.
    int Damage(const std::u16string& aFile, uint32_t aEvery, uint32_t aSeed, bool aKeepHeaders)
    {
        // The exclusive open below needs the engine to have let go of the file, so cursors on the
        // table must be freed before this call.
        EXPECT_EQ(fSession->CloseInactiveTables(), 0u);
        std::unique_ptr<File> file = fFs.Open(aFile, FileAccess::ReadWrite, FileShare::Exclusive,
                                              FileDisposition::OpenExisting, FileFlags::None);
        // A fixed seed makes the damage repeatable from run to run for the same file content.
        std::mt19937 random(aSeed);
        std::vector<uint8_t> bytes(4096);
        int damaged = 0;
        // Block 0 is never touched. Selection goes by position in the file, not by a count of
        // matches: with aEvery 3, blocks 3, 6 and 9 are candidates, and one without either
        // signature is passed over and not counted.
        for (uint64_t block = 1; block * 4096 < file->Size(); ++block)
        {
            file->ReadAt(block * 4096, bytes.data(), 4096);
            const bool data = std::memcmp(bytes.data(), "QMDH", 4) == 0;
            if (!(data || std::memcmp(bytes.data(), "QMIH", 4) == 0) || block % aEvery != 0) continue;
            ++damaged;
            // With headers kept, bytes 16 to 4091 are replaced; otherwise all 4096 are, signature
            // included, so a later call no longer recognises such a block.
            for (size_t i = aKeepHeaders ? 16 : 0; i < bytes.size() - (aKeepHeaders ? 4 : 0); ++i)
                bytes[i] = uint8_t(random());
            file->WriteAt(block * 4096, bytes.data(), bytes.size());
        }
        file->Sync();
        return damaged;
    }
};

TEST_F(RecoverTest, AnUndamagedTableIsRecoveredWholeWithItsNestedTables)
{
    BuildParts(fDb, 300, true);
    const std::vector<TRow> parts = ReadTable(fDb, u"parts");
    const std::vector<TRow> lines = ReadTable(fDb, u"parts:lines");
    const std::vector<TRow> tags = ReadTable(fDb, u"parts:tags");
    const TqmTaskStatus status = Recover(u"parts");
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    // Rules out an empty run, for which the equality below would hold as 0 == 0.
    EXPECT_GT(status.tsTotalRecs, 0u);
    EXPECT_EQ(status.tsRecsRead, status.tsTotalRecs) << "every block was read";
    EXPECT_EQ(Sorted(ReadTable(fDb, u"parts_Recovered")), Sorted(parts));
    EXPECT_EQ(Sorted(ReadTable(fDb, u"parts_Recovered:lines")), Sorted(lines));
    EXPECT_EQ(Sorted(ReadTable(fDb, u"parts_Recovered:tags")), Sorted(tags));
    EXPECT_TRUE(ReadTable(fDb, u"parts_Failed").empty());
    EXPECT_TRUE(ReadTable(fDb, u"parts_Failed:lines").empty());
    // Reading through the index gives the full count only if the index holds an entry for every
    // row.
    EXPECT_EQ(ReadTable(fDb, u"parts_Recovered", u"ById").size(), parts.size()) << "the indexes were built";
}

TEST_F(RecoverTest, RecordsTheTargetRefusesGoToTheFailedTableWithTheAutoIncrement)
{
    TDictionaryPtr dict = NewDictionary();
    dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"seq", u"", qmtAutoInc, 0, 0, false);
    static_cast<TqmCompKeyDescriptor*>(
        dict->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
        ->Add(0);
    ASSERT_EQ(fDb->TableBuild(false, u"ids", u"", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    TqmAbstractCursor* ids = Open(fDb, u"ids");
    PqmByteArray record = ids->RecordBufferAlloc();
    for (int32_t i = 0; i < 50; ++i)
    {
        ids->RecordBufferClear(record);
        ids->SetFieldByIndexAsVariant(record, 0, Variant(i));
        ASSERT_EQ(ids->RecordInsert(qmltNoLock, record), 0u);
    }
    // Taken after the 50 inserts but before the two extra records, whose seq values 1003 and 1030
    // must therefore not show up in the counter compared at the end.
    uint32_t autoInc = 0;
    ASSERT_EQ(ids->AutoIncGet(autoInc), 0u);
    // Two records with taken ids, behind the unique index.
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    // Adding through the record engine skips the cursor's insert, which would refuse the taken
    // ids. The transaction must be open first, as AddRecord is handed the active one, and the
    // content lock is given back before the commit.
    auto* cursor = static_cast<TqmServerTableCursor*>(ids);
    ASSERT_EQ(cursor->sbcBeginContentLock(true, false), 0u);
    for (int32_t id : {3, 30})
    {
        ids->RecordBufferClear(record);
        ids->SetFieldByIndexAsVariant(record, 0, Variant(id));
        ids->SetFieldByIndexAsVariant(record, 1, Variant(int32_t(1000 + id)));
        int64_t refNr = 0;
        cursor->Table()->RecordEngine()->AddRecord(cursor->GetActiveTrans(), refNr, record);
    }
    cursor->sbcEndContentLock();
    ASSERT_EQ(fDb->TransactionCommit(), 0u);
    ids->RecordBufferFree(record);
    qmFree(ids);

    const TqmTaskStatus status = Recover(u"ids");
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(ReadTable(fDb, u"ids_Recovered").size(), 50u);
    // The seq values tell the twins apart: 1003 and 1030 here mean the original rows 3 and 30 won
    // the unique index and the added ones were refused.
    EXPECT_EQ(Sorted(ReadTable(fDb, u"ids_Failed")), (std::vector<TRow>{{u"3", u"1003"}, {u"30", u"1030"}}));
    for (const char16_t* name : {u"ids_Recovered", u"ids_Failed"})
    {
        uint32_t value = 0;
        EXPECT_EQ(fDb->TableAutoIncGet(name, u"", value), 0u);
        EXPECT_EQ(value, autoInc) << Utf16ToUtf8(name);
    }
}

TEST_F(RecoverTest, ATableWithDamagedBlocksGivesUpOnlyWhatTheyHeld)
{
    BuildParts(fDb, 600, false);
    const std::vector<TRow> parts = ReadTable(fDb, u"parts");
    const std::vector<TRow> lines = ReadTable(fDb, u"parts:lines");
    ASSERT_GE(Damage(u"/db/parts.qm1", 3, 17, false), 4);

    const TqmTaskStatus status = Recover(u"parts");
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    // Spoiled blocks count as read too, so the progress still reaches its total.
    EXPECT_EQ(status.tsRecsRead, status.tsTotalRecs);
    // Everything recovered is a record the table had; something was lost, most was not.
    const std::set<TRow> partSet(parts.begin(), parts.end());
    const std::set<TRow> lineSet(lines.begin(), lines.end());
    size_t found = 0;
    // Membership is tested on whole rows, so a row with even one altered field fails.
    for (const auto& [name, table] :
         {std::pair{u"parts_Recovered", &partSet}, std::pair{u"parts_Recovered:lines", &lineSet}})
        for (const TRow& row : ReadTable(fDb, name))
        {
            ++found;
            EXPECT_TRUE(table->count(row)) << Utf16ToUtf8(name) << " " << Utf16ToUtf8(row[0]);
        }
    EXPECT_LT(found, parts.size() + lines.size());
    EXPECT_GT(found, (parts.size() + lines.size()) / 2);

    // Blocks whose owners read garbage slots: whatever they hold is rescued or refused, nothing breaks.
    ASSERT_GE(Damage(u"/db/parts.qm1", 2, 19, true), 4);
    // The earlier damage is still in the file and the result tables of the first run still exist;
    // the second run has to cope with both.
    const TqmTaskStatus again = Recover(u"parts");
    EXPECT_EQ(again.tsErrorCode, 0u) << Utf16ToUtf8(again.tsErrorMessage);
    EXPECT_TRUE(again.tsFinished);
}

TEST_F(RecoverTest, ACancelledRecoveryKeepsWhatItRescued)
{
    BuildParts(fDb, 3000, false);
    TqmAbstractTaskInfo* task = nullptr;
    // The gate is set up before the task exists and released only after Cancel, so the outcome
    // does not depend on how fast the recovery runs.
    TTaskGate gate(fEngine);
    ASSERT_EQ(fDb->TableRecover(u"parts", u"", task), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(task->Cancel(), 0u);
    gate.Release();
    const TqmTaskStatus status = WaitForTask(task);
    qmFree(task);
    EXPECT_EQ(status.tsErrorCode, qmUpdateAbortedErrorCode);
    // Only an upper bound: the recovery must have stopped early, and how much it rescued by then
    // is left open.
    EXPECT_LE(ReadTable(fDb, u"parts_Recovered").size(), 2400u);
    TqmAbstractTaskInfo* none = nullptr;
    // These refusals come from the call itself, not from a task's status, so there is nothing to
    // wait for.
    EXPECT_EQ(fDb->TableRecover(u"parts:lines", u"", none), 10039u) << "a single table name only";
    EXPECT_EQ(fDb->TableRecover(u"nothing", u"", none), 10024u);
}

} // namespace
} // namespace qm::test
