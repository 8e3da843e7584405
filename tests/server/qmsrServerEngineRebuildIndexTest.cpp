/*
 * Tests rebuilding one index of a table and verifying a table's file checksums. The rebuild tests
 * first put the table and its index out of step through the engine's inner objects, since ordinary
 * cursor calls would keep them in step. They then run the rebuild as a task and compare what the
 * index reads with rows taken beforehand. Refused requests come back as the call's own code and
 * leave no task, while failures met during the work arrive in the task's status. The checksum test
 * follows the same pattern, with damage written straight into the closed file.
 */
#include "server/ChecksumEngineTestSupport.h"
#include "server/MaintenanceTestSupport.h"

#include "server/qmsrServerEngineTable.h"
#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmseRecordEngineBase.h"

#include <cstring>

namespace qm::test
{
namespace
{

// Adds a way to reach the engine below the cursor, and short forms for reading and rebuilding the
// indexes of "parts".
class RebuildIndexTest : public MaintenanceFixture
{
  protected:
    // Runs aWork inside a transaction of aDatabase on the table under aCursor's exclusive content lock:
    // the test's way to change a table behind its indexes.
    void BehindTheIndexes(TqmServerDatabase* aDatabase, TqmAbstractCursor* aCursor,
                          const std::function<void(TqmServerTableCursor*, TqmBaseTransaction*)>& aWork)
    {
        auto* cursor = static_cast<TqmServerTableCursor*>(aCursor);
        // The transaction comes first because aWork receives it through GetActiveTrans. The
        // content lock is then held for the whole of aWork and given up before the commit.
        ASSERT_EQ(aDatabase->TransactionStart(false, false), 0u);
        ASSERT_EQ(cursor->sbcBeginContentLock(true, false), 0u);
        aWork(cursor, cursor->GetActiveTrans());
        cursor->sbcEndContentLock();
        ASSERT_EQ(aDatabase->TransactionCommit(), 0u);
    }
    std::vector<TRow> ByName() { return ReadTable(fDb, u"parts", u"ByName"); }
    TqmTaskStatus Rebuild(const std::u16string& aIndex)
    {
        TqmAbstractTaskInfo* task = nullptr;
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a status cannot do. A refused start therefore yields a default status here.
        EXPECT_EQ(fDb->TableRebuildIndex(u"parts", u"", aIndex, -1, task), 0u) << Utf16ToUtf8(LastMessage());
        if (!task) return {};
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        return status;
    }
};

TEST_F(RebuildIndexTest, ARebuildRestoresAnIndexThatLostKeys)
{
    BuildParts(fDb, 600, false, 50);
    const std::vector<TRow> before = ByName();
    ASSERT_EQ(before.size(), 480u);
    // Every other key of ByName goes from the index alone.
    TqmAbstractCursor* parts = Open(fDb, u"parts");
    ASSERT_EQ(parts->SwitchToIndex(u"ByName", -1, false), 0u);
    // Works in two passes: walk ByName and note every second key, then delete the noted ones.
    // Deleting during the walk would change the tree under the cursor's position.
    BehindTheIndexes(fDb, parts,
                     [&](TqmServerTableCursor* aCursor, TqmBaseTransaction* aTrans)
                     {
                         TqmBaseIndexEngine* index = aCursor->IndexEngine();
                         TqmBaseKeyEngine* keys = index->KeyEngine();
                         PqmByteArray record = aCursor->RecordBufferAlloc();
                         PqmByteArray key = keys->AllocKey();
                         std::vector<std::pair<int64_t, std::vector<uint8_t>>> gone;
                         aCursor->sbcSetToBegin();
                         for (int n = 0; aCursor->sbcRecordGetNext(qmltNoLock, record) == 0; ++n)
                             if (n % 2 == 0)
                             {
                                 // The key buffer is reused for each record, so its bytes are
                                 // copied into the list together with the record's reference
                                 // number. Names can repeat, so the number tells which of several
                                 // equal keys to delete.
                                 keys->BuildKey(record, key, aCursor->sacGetRefNr(), false);
                                 gone.emplace_back(aCursor->sacGetRefNr(),
                                                   std::vector<uint8_t>(key, key + keys->KeyLength()));
                             }
                         for (auto& [refNr, bytes] : gone)
                             ASSERT_TRUE(index->DeleteKey(aTrans, bytes.data(), refNr, nullptr));
                         keys->FreeKey(key);
                         aCursor->RecordBufferFree(record);
                     });
    qmFree(parts);
    // Positions 0, 2, up to 478 lost their keys, so 240 of the 480 records can still be reached by
    // name. The records themselves are untouched.
    ASSERT_EQ(ByName().size(), 240u);

    const TqmTaskStatus status = Rebuild(u"ByName");
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    // 480, not 240: the rebuild takes its keys from the records, not from what the old index still
    // holds.
    EXPECT_EQ(status.tsRecsRead, 480u);
    EXPECT_EQ(status.tsRecsWritten, 480u);
    EXPECT_EQ(ByName(), before);
}

// A unique index cannot be rebuilt over repeated ids, so the task must fail and leave the previous
// index in place.
TEST_F(RebuildIndexTest, ARebuildOnDuplicatesFailsAndTheOldIndexStillAnswers)
{
    // ById is unique; two records are added behind it with ids already taken.
    BuildParts(fDb, 400, false);
    const std::vector<TRow> byId = ReadTable(fDb, u"parts", u"ById");
    TqmAbstractCursor* parts = Open(fDb, u"parts");
    BehindTheIndexes(fDb, parts,
                     [&](TqmServerTableCursor* aCursor, TqmBaseTransaction* aTrans)
                     {
                         PqmByteArray record = aCursor->RecordBufferAlloc();
                         for (int32_t id : {7, 9})
                         {
                             aCursor->RecordBufferClear(record);
                             aCursor->SetFieldByIndexAsVariant(record, 0, Variant(id));
                             aCursor->SetFieldByIndexAsVariant(record, 1, Variant(u"dup"));
                             int64_t refNr = 0;
                             // Adding through the record engine alone stores the record without
                             // giving any index a key. RecordInsert would refuse the repeated id.
                             aCursor->Table()->RecordEngine()->AddRecord(aTrans, refNr, record);
                         }
                         aCursor->RecordBufferFree(record);
                     });
    qmFree(parts);

    const TqmTaskStatus status = Rebuild(u"ById");
    EXPECT_EQ(status.tsErrorCode, 9729u);
    // The message shows that the failure came from the bulk build of the new index, not from an
    // earlier step.
    EXPECT_NE(status.tsErrorMessage.find(u"BulkCreate"), std::u16string::npos)
        << Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsRecsWritten, 0u);
    // The two added records have no key in ById, so a walk along it must still give exactly the
    // earlier rows.
    EXPECT_EQ(ReadTable(fDb, u"parts", u"ById"), byId) << "the old index answers as before";
    parts = Open(fDb, u"parts");
    ASSERT_EQ(parts->SwitchToIndex(u"ById", -1, false), 0u);
    PqmByteArray record = parts->RecordBufferAlloc();
    parts->RecordBufferClear(record);
    parts->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(123)));
    // A direct seek for id 123 checks the old tree's search path as well as the walk in order.
    EXPECT_EQ(parts->SetToKey(skaEqualFirst, 1, 0, false, record), 0u);
    parts->RecordBufferFree(record);
    qmFree(parts);
}

TEST_F(RebuildIndexTest, RefusalsAndACancelledRebuild)
{
    BuildParts(fDb, 3000, false);
    TqmAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(fDb->TableRebuildIndex(u"parts", u"", u"NoSuchIndex", -1, task), 9997u);
    // With an empty name the index is chosen by number, and 17 is as unknown here as the wrong
    // name above.
    EXPECT_EQ(fDb->TableRebuildIndex(u"parts", u"", u"", 17, task), 9997u);
    EXPECT_EQ(fDb->TableRebuildIndex(u"parts", u"", u"Bad*Name", -1, task), 10022u);
    EXPECT_EQ(fDb->TableRebuildIndex(u"nothing", u"", u"ById", -1, task), 10024u);
    EXPECT_EQ(task, nullptr);
    // An open cursor alone is enough to refuse the rebuild, so it must be freed before the rebuild
    // below can start.
    TqmAbstractCursor* holder = Open(fDb, u"parts");
    EXPECT_EQ(fDb->TableRebuildIndex(u"parts", u"", u"ById", -1, task), 10253u) << "the table is in use";
    qmFree(holder);

    // The rebuild waits before its transaction until it is cancelled, so it never finishes first.
    const std::vector<TRow> byName = ByName();
    TTaskGate gate(fEngine);
    ASSERT_EQ(fDb->TableRebuildIndex(u"parts", u"", u"ByName", -1, task), 0u);
    // Cancel has to come before Release; the other way round the task could finish before it sees
    // the cancellation.
    ASSERT_EQ(task->Cancel(), 0u);
    gate.Release();
    const TqmTaskStatus status = WaitForTask(task);
    qmFree(task);
    EXPECT_EQ(status.tsErrorCode, qmUpdateAbortedErrorCode);
    EXPECT_EQ(ByName(), byName);
}

TEST_F(RebuildIndexTest, ChecksumVerificationCountsBlocksAndFindsDamage)
{
    // Makes the checksum engine known by name, which the "sums" dictionary below relies on. It
    // stays registered until the test ends.
    TChecksumEngineRegistration registration;
    BuildParts(fDb, 200, false);
    TqmAbstractTaskInfo* task = nullptr;
    // A table without such an engine is refused by the call itself, before any task exists.
    EXPECT_EQ(fDb->TableVerifyChecksum(u"parts", u"", false, false, task), 12289u);
    EXPECT_EQ(LastMessage(), u"Table parts is not using an encryption engine that supports file checksums.");

    TDictionaryPtr dict = PartsDictionary(false);
    dict->EncryptionEngine = cChecksumEngineName;
    ASSERT_EQ(fDb->TableBuild(false, u"sums", u"", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    TqmAbstractCursor* sums = Open(fDb, u"sums");
    PqmByteArray record = sums->RecordBufferAlloc();
    ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
    for (int32_t i = 0; i < 2000; ++i)
    {
        sums->RecordBufferClear(record);
        sums->SetFieldByIndexAsVariant(record, 0, Variant(i));
        sums->SetFieldByIndexAsVariant(record, 1, Variant(u"name" + IntToStr(int64_t(i))));
        ASSERT_EQ(sums->RecordInsert(qmltNoLock, record), 0u);
    }
    ASSERT_EQ(fDb->TransactionCommit(), 0u);
    sums->RecordBufferFree(record);
    // Read while the cursor still gives access to the open table; it is the block count that both
    // verifications must report.
    const uint32_t used = static_cast<TqmServerTableCursor*>(sums)->Table()->Root()->MainFile()->fiUsedBlocks;
    qmFree(sums);

    for (bool raw : {false, true})
    {
        ASSERT_EQ(fDb->TableVerifyChecksum(u"sums", u"", raw, true, task), 0u) << Utf16ToUtf8(LastMessage());
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        EXPECT_EQ(status.tsErrorCode, 0u) << raw << " " << Utf16ToUtf8(status.tsErrorMessage);
        EXPECT_EQ(status.tsTotalRecs, used);
        EXPECT_EQ(status.tsRecsRead, used) << "checked blocks count";
        EXPECT_EQ(status.tsPercentDone, 100);
    }

    // A byte changed on disk behind the table is found.
    ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
    {
        std::unique_ptr<File> file = fFs.Open(u"/db/sums.qm1", FileAccess::ReadWrite, FileShare::Shared,
                                              FileDisposition::OpenExisting, FileFlags::None);
        uint8_t byte = 0;
        // Offset 3 * 4096 + 200 is 12488, inside the file's fourth 4096-byte stretch. XOR with a
        // nonzero value changes the byte whatever it held.
        ASSERT_EQ(file->ReadAt(3 * 4096 + 200, &byte, 1), 1u);
        byte ^= 0x5A;
        file->WriteAt(3 * 4096 + 200, &byte, 1);
        file->Sync();
    }
    // The call still returns 0, since the damage is only met while the task reads blocks; the
    // error is in the task's status.
    ASSERT_EQ(fDb->TableVerifyChecksum(u"sums", u"", true, false, task), 0u) << Utf16ToUtf8(LastMessage());
    const TqmTaskStatus status = WaitForTask(task);
    qmFree(task);
    EXPECT_EQ(status.tsErrorCode, 8961u);
}

} // namespace
} // namespace qm::test
