/*
 * Runs transactions against the buffer manager and checks what they leave in three places: the
 * transaction's own view, the committed view in the cache and the file on disk. Tests create a
 * small table, change blocks through a TestTransaction at one or more nested levels, then commit
 * or roll back and compare single bytes or whole blocks with the pattern expected. Later tests add
 * snapshots, a small memory budget, disk faults and a simulated power cut. Blocks a table starts
 * with hold the pattern of its tag, 1 unless given, so PatternByte(1, n) stands for the unchanged
 * state of block n.
 */
#include "storage/StorageTestSupport.h"

#include "foundation/qmllBde.h"
#include "platform/WideStrings.h"
#include "storage/qmseJournalEngine.h"

namespace qm::test
{
namespace
{

// Adds two ways to look at one byte, through the cache and past it, so a test can tell a change
// that is merely visible from one that was written.
class TransactionTest : public StorageFixture
{
  protected:
    // The byte at the middle of a block as aTrans sees it.
    uint8_t Byte(TqmBaseFile* aFile, TqmBlockNumber aBlock, TqmBaseTransaction* aTrans = nullptr)
    {
        // GetBlock fills in how the block has to be given back, so the same object must do the
        // release. Without a transaction the committed state is returned.
        TqmReleaseMethod release;
        PqmBlock block = fBm->GetBlock(aFile, aTrans, aBlock, false, release);
        // Copied out first, as the block is not to be used after its release.
        uint8_t b = block[1000];
        release.Release(block);
        return b;
    }

    // The byte at the middle of a block in the file on disk, reopened as after a restart.
    uint8_t DiskByte(const std::u16string& aName, TqmBlockNumber aBlock)
    {
        auto file = fFs.Open(aName, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        uint8_t b = 0;
        // Assumes blocks of 4096 bytes, so block 2 is read at 9192. Widening the block number
        // first keeps the product from overflowing 32 bits.
        file->ReadAt(uint64_t(aBlock) * 4096 + 1000, &b, 1);
        return b;
    }

    // Commits aTrans, which made blocks 2 to 599 of wt.qm1 with the pattern of aTag, and expects
    // every one of them after a power cut.
    void CommitAndExpectWriteThroughBlocksAfterACut(TestTransaction& aTrans, uint8_t aTag)
    {
        aTrans.Commit();
        // A failed assertion here leaves just this helper, so callers use it as their last step.
        ASSERT_TRUE(aTrans.LastFlushOk);
        CrashAndRestart();
        // The journals are checked before the table is opened, so the blocks below are read as
        // they stand after that check.
        Tqm1xJournalEngine::Check(u"", u"/db/");
        // Opened anew, because the file object from before the cut belongs to the old run.
        TqmBaseFile* reopened = OpenTable(u"/db/wt.qm1");
        EXPECT_EQ(reopened->fiUsedBlocks, 600u);
        for (TqmBlockNumber n = 2; n < 600; ++n)
            ASSERT_TRUE(BlockHolds(reopened, n, PatternByte(aTag, n))) << n;
    }
};

TEST_F(TransactionTest, NestedRollbackKeepsTheOuterChangeAndCommitWritesIt)
{
    TqmBaseFile* file = CreateTable(u"/db/nest.qm1", 4);
    TestTransaction trans(fBm);
    // Block 2 gets one version at the outer level and one at the nested level; block 3 is changed
    // and block 7 added in the nested level alone. The rollback thus meets a block with an older
    // version of the transaction, one with just the committed state, and one with nothing beneath
    // it.
    RewriteBlock(file, &trans, 2, 0x21);
    trans.StartNested(false);
    EXPECT_TRUE(trans.Nested());
    EXPECT_EQ(trans.TransLevel()->Level(), 1);
    RewriteBlock(file, &trans, 2, 0x22);
    RewriteBlock(file, &trans, 3, 0x32);
    WriteNewBlock(file, &trans, 7, 0x77);
    EXPECT_EQ(Byte(file, 2, &trans), 0x22);
    trans.Rollback();
    EXPECT_FALSE(trans.Nested());
    EXPECT_EQ(Byte(file, 2, &trans), 0x21) << "the first change shows again";
    EXPECT_EQ(Byte(file, 3, &trans), PatternByte(1, 3));
    EXPECT_EQ(fBm->FindBlock(file, 7), nullptr) << "a block new in the rolled-back level leaves the cache";
    // Block 2 alone is left, with its outer version.
    EXPECT_EQ(trans.BlockCount(), 1);
    EXPECT_EQ(file->fiTrans, &trans) << "the file keeps the outer change";
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
    EXPECT_EQ(Byte(file, 2), 0x21);
    EXPECT_EQ(DiskByte(u"/db/nest.qm1", 2), 0x21) << "the outer change reached the file";
}

TEST_F(TransactionTest, FlushIsRefusedWhileTheFatalErrorFlagIsSet)
{
    TqmBaseFile* file = CreateTable(u"/db/fatal.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 2, 0x5A);
    qmSetFatalError();
    try
    {
        // The refusal arrives as an exception from Commit, not as LastFlushOk being false.
        trans.Commit();
        ADD_FAILURE() << "flushed";
    }
    catch (const EqmServerException& e)
    {
        EXPECT_EQ(e.ErrorCode(), qmFatalErrorCode);
        EXPECT_NE(e.Message().find(u"A fatal error has occurred."), std::u16string::npos);
    }
    // Cleared before the test ends, or later commits would be refused too.
    qmClearFatalError();
    EXPECT_EQ(DiskByte(u"/db/fatal.qm1", 2), PatternByte(1, 2)) << "nothing was written";
}

TEST_F(TransactionTest, NestedCommitsMergeIntoTheirParent)
{
    struct Case
    {
        const char* Name;
        bool OuterCommits; // else the outermost level rolls back
    };
    for (Case c : {Case{"commit", true}, Case{"rollback", false}})
    {
        SCOPED_TRACE(c.Name);
        // A file of its own per case, so the rollback case starts from unchanged blocks.
        std::u16string name = c.OuterCommits ? u"/db/merge1.qm1" : u"/db/merge2.qm1";
        TqmBaseFile* file = CreateTable(name, 5);
        TestTransaction trans(fBm);
        RewriteBlock(file, &trans, 1, 0x11);
        trans.StartNested(false);
        RewriteBlock(file, &trans, 1, 0x12);
        trans.StartNested(false);
        RewriteBlock(file, &trans, 1, 0x13);
        RewriteBlock(file, &trans, 4, 0x43);
        EXPECT_EQ(trans.TransLevel()->Level(), 2);
        trans.Commit();
        trans.Commit();
        EXPECT_FALSE(trans.Nested());
        // Block 1 went through 0x11, 0x12 and 0x13, and the two inner commits kept the last. With
        // block 4 that makes two versions.
        EXPECT_EQ(trans.TransLevel()->BlockCount(), 2) << "one version per block at the outermost level";
        EXPECT_EQ(Byte(file, 1, &trans), 0x13);
        EXPECT_EQ(Byte(file, 1), PatternByte(1, 1)) << "others still see the committed state";
        if (c.OuterCommits)
            trans.Commit();
        else
            trans.Rollback();
        // The inner commits give no durability of their own: when the outermost level rolls back,
        // their changes go with it and both blocks return to the table's first pattern.
        const uint8_t b1 = c.OuterCommits ? 0x13 : PatternByte(1, 1);
        const uint8_t b4 = c.OuterCommits ? 0x43 : PatternByte(1, 4);
        EXPECT_EQ(Byte(file, 1), b1);
        EXPECT_EQ(DiskByte(name, 1), b1);
        EXPECT_EQ(DiskByte(name, 4), b4);
        EXPECT_EQ(trans.BlockCount(), 0);
    }
    // The totals cover both cases, as they share one buffer manager: two inner commits in each
    // make 4, and one case rolled back. The captions are looked up by their exact spelling.
    TStringList captions, values;
    fBm->GetStatsCaptions(captions);
    fBm->GetStatsValues(values);
    EXPECT_EQ(values.Get(captions.IndexOf(u"Transactions Commited Nested")), u"4");
    EXPECT_EQ(values.Get(captions.IndexOf(u"Transactions Rolledback")), u"1");
}

// After MarkNoMoreNested an unforced start is merely counted: Level() says 1, but changes still go
// into the level already there. Rolling back that start cannot separate its changes from the
// earlier ones, so the whole level is marked as failed and has to be rolled back.
TEST_F(TransactionTest, AbsorbedNestedStartCannotBeUndoneAlone)
{
    TqmBaseFile* file = CreateTable(u"/db/absorb.qm1", 3);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x10);
    trans.MarkNoMoreNested();
    trans.StartNested(false);
    EXPECT_EQ(trans.TransLevel()->Prev(), nullptr) << "no level was made";
    EXPECT_TRUE(trans.Nested());
    EXPECT_EQ(trans.TransLevel()->Level(), 1);
    EXPECT_EQ(trans.CheckState(), 0u);
    trans.Rollback();
    EXPECT_EQ(trans.CheckState(), 15443u);
    EXPECT_EQ(
        qmBdeErrorText(trans.CheckState()),
        u"The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback "
        u"this transaction.");
    // A forced start still makes a level.
    trans.StartNested(true);
    EXPECT_NE(trans.TransLevel()->Prev(), nullptr);
    // The first rollback ends the forced level, the second the outermost one.
    trans.Rollback();
    trans.Rollback();
    EXPECT_EQ(Byte(file, 1), PatternByte(1, 1));
}

TEST_F(TransactionTest, DeadlockMarksInnerLevelsAndUnwindsLevelByLevel)
{
    TqmBaseFile* file = CreateTable(u"/db/dead.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x11);
    trans.StartNested(false);
    // Kept so the mark can be set on a level that is not the innermost: block 1 was changed below
    // it, at level 0, and again above it, at level 2.
    TqmBaseTransactionLevel* middle = trans.TransLevel();
    RewriteBlock(file, &trans, 2, 0x22);
    trans.StartNested(false);
    RewriteBlock(file, &trans, 1, 0x13);
    middle->MarkDeadlock();
    EXPECT_TRUE(trans.TransLevel()->HasState(tlsDeadlocked)) << "inner levels are marked too";
    EXPECT_FALSE(middle->Prev()->HasState(tlsDeadlocked));
    EXPECT_EQ(trans.CheckState(), 10255u);
    EXPECT_EQ(qmBdeErrorText(10255), u"A deadlock was detected. You need to rollback this transaction.");
    // The server rolls back from the innermost level down to the deadlocked one.
    TqmBaseTransactionLevel* outer = middle->Prev();
    while (trans.TransLevel() != outer)
    {
        // The pointer is taken first because the rollback takes the level off the transaction,
        // after which TransLevel() gives its parent. The level is then freed here. The loop runs
        // twice, for levels 2 and 1.
        TqmBaseTransactionLevel* level = trans.TransLevel();
        fBm->RollbackTransactionLevel(level);
        qmFree(level);
    }
    EXPECT_EQ(trans.CheckState(), 0u);
    EXPECT_EQ(Byte(file, 1, &trans), 0x11);
    EXPECT_EQ(Byte(file, 2, &trans), PatternByte(1, 2));
    trans.Commit();
    EXPECT_EQ(DiskByte(u"/db/dead.qm1", 1), 0x11);
    TStringList captions, values;
    fBm->GetStatsCaptions(captions);
    fBm->GetStatsValues(values);
    // Two levels carried the mark, yet the deadlock counts once.
    EXPECT_EQ(values.Get(captions.IndexOf(u"Transactions Deadlocked")), u"1");
}

TEST_F(TransactionTest, UsedBlocksFollowTheLevels)
{
    TqmBaseFile* file = CreateTable(u"/db/used.qm1", 4);
    TqmBlockAccess access(file, nullptr, u"", 0);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x11);
    // The table has blocks 0 to 3, so 4 lies just past the end. Block 0 is refused further down as
    // well, although it exists.
    EXPECT_FALSE(access.ValidBlock(4, &trans));
    trans.StartNested(false);
    WriteNewBlock(file, &trans, 4, 0x44);
    SetUsedBlocks(file, &trans, 5);
    {
        TqmBaseFileHeaderAccess* header = access.HeaderAccess(&trans, false);
        EXPECT_EQ(header->UsedBlocks(), 5u);
        // The caller owns the header access and frees it before the rollback undoes the level it
        // looked at.
        qmFree(header);
    }
    trans.Rollback();
    EXPECT_EQ(file->fiTransUsedBlocks, 4u) << "the outer level's view of the file";
    EXPECT_FALSE(access.ValidBlock(4, &trans));
    EXPECT_FALSE(access.ValidBlock(0, &trans));
    trans.Commit();
    EXPECT_EQ(file->fiUsedBlocks, 4u);
}

// The snapshot reads file a before the writer commits and file b for the first time afterwards.
// Both must show the same moment, so the view cannot depend on which files were read earlier.
TEST_F(TransactionTest, SnapshotSeesBothFilesAsBeforeACommitThatChangesThem)
{
    TqmBaseFile* a = CreateTable(u"/db/snapa.qm1", 4, qmbs4k, 1);
    TqmBaseFile* b = CreateTable(u"/db/snapb.qm1", 4, qmbs4k, 2);
    TestTransaction snapshot(fBm, true);
    EXPECT_EQ(fBm->ActiveSnapShotCount(), 1);
    EXPECT_EQ(Byte(a, 1, &snapshot), PatternByte(1, 1)) << "the snapshot has seen file a";
    EXPECT_THROW(RewriteBlock(a, &snapshot, 1, 0), EqmBufferManagerException) << "a snapshot only reads";

    TestTransaction writer(fBm);
    RewriteBlock(a, &writer, 1, 0xA1);
    RewriteBlock(b, &writer, 2, 0xB2);
    WriteNewBlock(a, &writer, 4, 0xA4);
    // The block count is versioned like the data: others see 5 blocks after the commit, the
    // snapshot still 4.
    SetUsedBlocks(a, &writer, 5);
    writer.Commit();
    ASSERT_TRUE(writer.LastFlushOk);
    EXPECT_EQ(Byte(a, 1), 0xA1);
    EXPECT_EQ(Byte(b, 2), 0xB2);
    EXPECT_EQ(Byte(a, 1, &snapshot), PatternByte(1, 1));
    EXPECT_EQ(Byte(b, 2, &snapshot), PatternByte(2, 2)) << "file b is seen as before the commit too";
    TqmBlockAccess access(a, nullptr, u"", 0);
    EXPECT_TRUE(access.ValidBlock(4, static_cast<TqmBaseTransaction*>(nullptr)));
    EXPECT_FALSE(access.ValidBlock(4, &snapshot)) << "the snapshot's file still has 4 blocks";

    // A second commit keeps the snapshot's image; a new snapshot sees the latest state.
    TestTransaction second(fBm);
    RewriteBlock(a, &second, 1, 0xA2);
    second.Commit();
    EXPECT_EQ(Byte(a, 1, &snapshot), PatternByte(1, 1));
    {
        // Ends with its scope, so the image found at the end is there for the first snapshot.
        TestTransaction later(fBm, true);
        EXPECT_EQ(Byte(a, 1, &later), 0xA2);
        EXPECT_EQ(Byte(b, 2, &later), 0xB2);
    }
    EXPECT_NE(fBm->FindBlock(a, 1)->NewestSnapShot(), nullptr);
}

// The snapshot starts before two rounds of rewrites under a small budget. It needs the blocks as
// first written, everyone else needs round 2, and the images of round 1 have no reader.
TEST_F(TransactionTest, SnapshotImagesGoWithTheirTransactions)
{
    fBm->SetMaxRAM(1);
    TqmBaseFile* file = CreateTable(u"/db/snapgo.qm1", 300);
    // Held by pointer so the snapshot can be ended in the middle of the test.
    auto snapshot = std::make_unique<TestTransaction>(fBm, true);
    EXPECT_EQ(Byte(file, 5, snapshot.get()), PatternByte(1, 5));
    for (uint32_t round = 1; round <= 2; ++round)
    {
        TestTransaction writer(fBm);
        for (TqmBlockNumber n = 1; n < 300; ++n)
            RewriteBlock(file, &writer, n, PatternByte(1, n, round));
        writer.Commit();
        ASSERT_TRUE(writer.LastFlushOk);
    }
    // Old images live on under a small budget (evicted to the store or kept), and read back right.
    fBm->bmRemoveExcessBlocks(true, true);
    for (TqmBlockNumber n = 1; n < 300; n += 37)
    {
        EXPECT_EQ(Byte(file, n, snapshot.get()), PatternByte(1, n)) << n;
        EXPECT_EQ(Byte(file, n), PatternByte(1, n, 2)) << n;
    }
    snapshot.reset();
    EXPECT_EQ(fBm->ActiveSnapShotCount(), 0);
    for (TqmBlockNumber n = 1; n < 300; ++n)
    {
        // A block may have left the cache by now, which is fine; one still there must have no
        // snapshot image attached.
        TqmReadOnlyBlock* block = fBm->FindBlock(file, n);
        ASSERT_TRUE(block == nullptr || block->NewestSnapShot() == nullptr) << n;
    }
    // Numbers are reused: the next snapshot takes number 0 again.
    TestTransaction again(fBm, true);
    EXPECT_EQ(again.SnapshotID(), 0);
}

TEST_F(TransactionTest, LockCountsAndStatesOfLevels)
{
    TestTransaction trans(fBm);
    EXPECT_FALSE(trans.IsLocked());
    trans.Lock();
    EXPECT_TRUE(trans.IsLocked());
    trans.MarkNoMoreNested();
    trans.StartNested(false);
    EXPECT_FALSE(trans.IsLocked()) << "an absorbed start hides the lock";
    // Ends the absorbed start while the level itself stays, so the lock taken before it shows
    // again.
    EXPECT_FALSE(trans.TransLevel()->StopNested());
    EXPECT_TRUE(trans.IsLocked());
    trans.Unlock();
    // One Lock allows one Unlock; a second is an error and not ignored.
    EXPECT_THROW(trans.Unlock(), EqmBufferManagerException);
    trans.Failed();
    EXPECT_EQ(trans.CheckState(), 15443u);
}

TEST_F(TransactionTest, WriteThroughFilesCommitEarlyUnderMemoryPressure)
{
    fBm->SetMaxRAM(1);
    TqmBaseFile* file = CreateTable(u"/db/wt.qm1", 2);
    file->fiAttributes = qmFileAttr(qmfaTransWriteThrough);
    // Taken after the table was created, so the blocks written for that do not count.
    const int64_t written = fBm->BlocksWritten();
    TestTransaction trans(fBm);
    // Far more new blocks than the budget holds: the pressure writes the transaction out early.
    for (TqmBlockNumber n = 2; n < 600; ++n)
        WriteNewBlock(file, &trans, n, PatternByte(5, n));
    SetUsedBlocks(file, &trans, 600);
    // How many blocks go out early depends on the cache, so the test asks for clearly more than
    // 100 of the 598 new ones.
    EXPECT_GT(fBm->BlocksWritten(), written + 100) << "written before the commit";
    EXPECT_EQ(file->fiTrans, &trans) << "a write-through commit keeps the transaction open";
    CommitAndExpectWriteThroughBlocksAfterACut(trans, 5);
}

TEST_F(TransactionTest, AnEarlyCommitThatCannotRunUnderPressureWaitsForTheLevelEnd)
{
    fBm->SetMaxRAM(1);
    TqmBaseFile* file = CreateTable(u"/db/wt.qm1", 2);
    file->fiAttributes = qmFileAttr(qmfaTransWriteThrough);
    TestTransaction trans(fBm);
    // A block halfway through a change: its header does not carry its number yet, so a commit now
    // fails its check. The pressure of the blocks below must not retry that commit for ever.
    auto numberBlockTwo = [&](TqmBlockNumber aNumber)
    {
        TqmReleaseMethod release;
        PqmBlock block = fBm->GetBlock(file, &trans, 2, true, release);
        FillBlock(file, block, aNumber, PatternByte(6, 2));
        release.Release(block);
    };
    WriteNewBlock(file, &trans, 2, PatternByte(6, 2));
    numberBlockTwo(9999);
    for (TqmBlockNumber n = 3; n < 600; ++n)
        WriteNewBlock(file, &trans, n, PatternByte(6, n));
    // Another commit trims the cache by force afterwards; that trim met the same block again and again.
    CreateTable(u"/db/other.qm1", 2);
    EXPECT_TRUE(trans.WriteThroughCommit()) << "the commit is left to the end of the level";
    // Must come before the commit, which would otherwise fail on this block as the early ones did.
    numberBlockTwo(2);
    SetUsedBlocks(file, &trans, 600);
    CommitAndExpectWriteThroughBlocksAfterACut(trans, 6);
}

TEST_F(TransactionTest, AnEarlyCommitThatFailsUnderPressureLeavesATransactionThatOnlyRollsBack)
{
    fBm->SetMaxRAM(1);
    TqmBaseFile* file = CreateTable(u"/db/wt.qm1", 2);
    file->fiAttributes = qmFileAttr(qmfaTransWriteThrough);
    const int64_t written = fBm->BlocksWritten();
    TestTransaction trans(fBm);
    // The disk is full: the early commit cannot grow the file, after its blocks left their versions
    // for the committed images, which it then takes back.
    fFs.AddFault({FileOp::SetSize, u"wt.qm1", 0, true, ENOSPC});
    for (TqmBlockNumber n = 2; n < 600; ++n)
        WriteNewBlock(file, &trans, n, PatternByte(7, n));
    // Lifted before the rollback, so what follows shows the state of the transaction and not the
    // full disk.
    fFs.ClearFaults();
    EXPECT_EQ(fBm->BlocksWritten(), written) << "nothing reached the file";
    EXPECT_EQ(trans.CheckState(), 15443u) << "the blocks taken back are lost to the transaction";
    trans.Rollback();
    EXPECT_EQ(file->fiTrans, nullptr);
    // The file is back at its two blocks and free for another transaction.
    EXPECT_EQ(file->fiUsedBlocks, 2u);
    EXPECT_EQ(Byte(file, 1), PatternByte(1, 1));
}

TEST_F(TransactionTest, AWriteThroughBlockChangedBeforeItsCommitIsWrittenKeepsThatCommitsImage)
{
    TqmBaseFile* file = CreateTable(u"/db/wt.qm1", 3);
    file->fiAttributes = qmFileAttr(qmfaTransWriteThrough);
    // The commit is prepared, and its flush comes later (the server's commit flushes outside the lock);
    // meanwhile another transaction changes the same block.
    TestTransaction first(fBm);
    RewriteBlock(file, &first, 1, PatternByte(3, 1));
    // Carries the prepared writes from the commit to the later flush.
    TqmFlushList list;
    // Called directly, since the test needs a gap between preparing the commit and writing it.
    fBm->CommitTransaction(&first, &list, false);
    TestTransaction second(fBm);
    // From here block 1 has a committed image not yet written and a newer, uncommitted version.
    // The flush must write the former; taking the current content would put uncommitted data in
    // the file.
    RewriteBlock(file, &second, 1, PatternByte(4, 1));
    EXPECT_TRUE(list.Flush(true)) << Utf16ToUtf8(list.FailReason());
    EXPECT_FALSE(file->Failed());
    EXPECT_EQ(DiskByte(u"/db/wt.qm1", 1), PatternByte(3, 1)) << "the first commit's image reached the file";
    EXPECT_EQ(Byte(file, 1), PatternByte(3, 1));
    EXPECT_EQ(Byte(file, 1, &second), PatternByte(4, 1));
    second.Commit();
    EXPECT_TRUE(second.LastFlushOk);
    EXPECT_EQ(DiskByte(u"/db/wt.qm1", 1), PatternByte(4, 1));
}

} // namespace
} // namespace qm::test
