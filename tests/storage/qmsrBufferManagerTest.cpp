/*
 * Drives the buffer manager through its public calls: fetching and pinning blocks, versions in
 * transactions, commit, rollback, eviction and spilling, and the outcome of failed I/O. A typical
 * test creates a table whose blocks hold a pattern computed from a seed and the block number,
 * changes blocks in a TestTransaction, and compares what that transaction and readers outside it
 * see. An image is pinned from its fetch until the release method filled by that fetch gives it
 * back. Memo, repin and in-place calls need TqmBufferManagerLock held around them. Budgets of one
 * megabyte make eviction happen with small tables, and I/O errors come from faults set on the file
 * system or from a gate that holds back one read.
 */
#include "storage/StorageTestSupport.h"

#include "foundation/qmllUtils.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/WideStrings.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// A file system over the in-memory one whose reads at one offset of one file wait at a gate until the
// test opens it, and then either go on or fail.
class GatedFileSystem final : public ForwardingFileSystem
{
  public:
    explicit GatedFileSystem(TestFileSystem& aInner) : ForwardingFileSystem(aInner) {}

    // Sets the trap for one read and resets fOpen and fArrived, so the same object serves several
    // rounds. fFail keeps its old value here, which does no harm because Open sets it before it
    // lets a read through.
    void Arm(std::u16string aPathPart, uint64_t aOffset)
    {
        std::lock_guard lock(fMutex);
        fPathPart = std::move(aPathPart);
        fOffset = aOffset;
        fArmed = true;
        fOpen = false;
        fArrived = 0;
    }
    // Stores the outcome and opens the gate under one lock, so the reader that wakes sees both
    // together. This is an overload beside the Open that opens files; the bool argument selects
    // it.
    void Open(bool aFail)
    {
        std::lock_guard lock(fMutex);
        fFail = aFail;
        fOpen = true;
        fCondition.notify_all();
    }
    // Returns once the armed read stands at the gate. The count also covers a read that arrived
    // before this call, which a bare notification would miss. There is no timeout: if no read
    // matches, the call does not return.
    bool WaitArrived()
    {
        std::unique_lock lock(fMutex);
        fCondition.wait(lock, [&] { return fArrived > 0; });
        return true;
    }

    // Wraps the inner file so that its reads pass the gate. A file that was opened directly on the
    // inner file system has no such wrapper, so a test must install this file system before it
    // opens the file it wants to hold up.
    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        return std::make_unique<GatedFile>(*this, fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags));
    }

  private:
    class GatedFile final : public ForwardingFile
    {
      public:
        GatedFile(GatedFileSystem& aFs, std::unique_ptr<File> aInner)
            : ForwardingFile(std::move(aInner)), fFs(aFs)
        {
        }
        // The gate comes before the inner read: when it fails, the exception leaves from here and
        // aBuffer is untouched.
        size_t ReadAt(uint64_t aOffset, void* aBuffer, size_t aCount) override
        {
            fFs.Gate(Path(), aOffset);
            return fInner->ReadAt(aOffset, aBuffer, aCount);
        }

      private:
        // A reference without ownership: the file system must still exist whenever a read goes
        // through this file.
        GatedFileSystem& fFs;
    };

    // Stops the calling read if the gate is armed, the offset is equal and the path contains
    // fPathPart; other reads pass at once. The wait gives fMutex up, so the test thread can get
    // into WaitArrived and Open while the read hangs.
    void Gate(const std::u16string& aPath, uint64_t aOffset)
    {
        std::unique_lock lock(fMutex);
        if (!fArmed || aOffset != fOffset || aPath.find(fPathPart) == std::u16string::npos) return;
        // Disarmed by the first match, so one read is held for each Arm and a later read at the
        // same offset runs through.
        fArmed = false;
        fArrived++;
        // Wakes WaitArrived. Both directions share this one condition variable, which is why each
        // wait has a predicate and each signal goes to all waiters.
        fCondition.notify_all();
        fCondition.wait(lock, [&] { return fOpen; });
        // Still under the lock taken above, so fFail is the value stored together with fOpen.
        if (fFail) RaiseError(EIO, u"Read", aPath);
    }

    // Guards the fields below, which the test thread sets and reader threads look at.
    std::mutex fMutex;
    std::condition_variable fCondition;
    std::u16string fPathPart;
    uint64_t fOffset = 0;
    bool fArmed = false;
    bool fOpen = false;
    bool fFail = false;
    // Reads stopped since the last Arm; as the gate disarms itself, this is 0 or 1.
    int fArrived = 0;
};

// Adds two helpers to the storage fixture, from which the tests also take the buffer manager, the
// file system and the table helpers.
class BufferManagerTest : public StorageFixture
{
  protected:
    // Waits until aCount threads wait for the load of a block: each of them blocks on the gated load, so
    // the count is reached whatever the scheduling (a broken count hangs into the test timeout).
    bool WaitForWaiters(TqmBaseFile* aFile, TqmBlockNumber aBlock, int aCount)
    {
        for (;;)
        {
            {
                // Taken anew in each round and dropped before the yield, so that the threads being
                // counted can get into the buffer manager between two looks.
                TqmBufferManagerLock lock(fBm);
                TqmReadOnlyBlock* b = fBm->FindBlock(aFile, aBlock);
                // The block is null until some thread has begun the load; that counts as not yet
                // and the loop goes round again.
                if (b && b->Waiting() >= aCount) return true;
            }
            std::this_thread::yield();
        }
    }
    // A temporary file of aBlocks blocks added in aTrans, block n filled with PatternByte(aSeed, n); the
    // caller commits.
    TqmBaseFile* AddTemporaryFile(TestTransaction& aTrans, TqmFileAttributes aAttributes, uint32_t aBlocks,
                                  uint8_t aSeed)
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(true, u"", fBm);
        fFiles.push_back(file);
        file->fiAttributes = aAttributes;
        file->OpenFile(omReadWrite, smExclusive, false, true);
        PqmBlock header = nullptr;
        TqmReleaseMethod release;
        bool readOnly = false;
        EXPECT_EQ(fBm->AddFile(file, &aTrans, {}, false, release, header, readOnly), 0u);
        // AddFile hands block 0 out pinned. The image itself is not needed here, so the pin goes
        // back before the blocks are written.
        release.Release(header);
        file->AddHeader(&aTrans, {}, qmSignatureV2);
        // Block 0 is the header, so the pattern starts at block 1. With aBlocks = 4 the loop
        // writes blocks 1 to 3, and SetUsedBlocks then records 4, the header included.
        for (TqmBlockNumber n = 1; n < aBlocks; ++n)
            WriteNewBlock(file, &aTrans, n, PatternByte(aSeed, n));
        SetUsedBlocks(file, &aTrans, aBlocks);
        return file;
    }
};

TEST_F(BufferManagerTest, AFileUnderABareNameBelongsToTheCurrentFolder)
{
    struct Case
    {
        const char16_t* name;
        std::u16string folder;
    };
    // The expected folder is computed at run time, so the test holds whatever folder it is started
    // in.
    const std::u16string current = qmExpandFileName(u"./");
    for (const Case& c :
         {Case{u"/db/t.qm1", u"/db/"}, Case{u"bare.qm1", current}, Case{u"sub/t.qm1", current + u"sub/"}})
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(true, c.name, fBm);
        EXPECT_EQ(file->Folder(), c.folder) << Utf16ToUtf8(c.name);
        EXPECT_EQ(file->Folder().back(), u'/');
        // This file was neither opened nor added to the buffer manager, so it is freed directly
        // and not closed as a table.
        qmFree(file);
    }
}

// NextLSN raises the counter and returns the new value, while SetNextLSN can raise it but not
// lower it. With a = 10 the second call gives 11, setting 5 leaves 11 in place, setting 110 takes
// effect, and the next call gives 111, which is a + 101.
TEST_F(BufferManagerTest, NextLSNAllocatesAndOnlyRises)
{
    TqmLSN a = fBm->NextLSN();
    EXPECT_EQ(fBm->NextLSN(), a + 1);
    fBm->SetNextLSN(a - 5);
    EXPECT_EQ(fBm->CurrentLSN(), a + 1);
    fBm->SetNextLSN(a + 100);
    EXPECT_EQ(fBm->NextLSN(), a + 101);
}

TEST_F(BufferManagerTest, TransactionSeesItsVersionOthersTheCommittedImage)
{
    // Without further arguments a table's blocks are filled with seed 1, so its block n holds
    // PatternByte(1, n). Tests that need to tell tables apart pass another seed after the block
    // size.
    TqmBaseFile* file = CreateTable(u"/db/v.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 2, 0xEE);
    EXPECT_TRUE(BlockHolds(file, 2, 0xEE, &trans));
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(1, 2))) << "readers outside see the committed image";
    TqmReleaseMethod release;
    // Fetched for reading but with the transaction given, so this is the transaction's version and
    // not the committed image.
    PqmBlock own = fBm->GetBlock(file, &trans, 2, false, release);
    EXPECT_EQ(qmBlockLSN(own), trans.LSN()) << "a version carries its transaction's LSN";
    release.Release(own);
    EXPECT_THROW(RewriteBlock(file, nullptr, 3, 1), EqmBufferManagerException)
        << "changes need a transaction";
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
    EXPECT_TRUE(BlockHolds(file, 2, 0xEE));
    // The commit unties both sides: the transaction holds no blocks any more and the file no
    // longer points to the transaction.
    EXPECT_EQ(trans.BlockCount(), 0);
    EXPECT_EQ(file->fiTrans, nullptr);

    // Closing and opening again makes the reads below come from the file, so they show what the
    // commit wrote and not what memory still held.
    CloseTable(file);
    TqmBaseFile* again = OpenTable(u"/db/v.qm1");
    EXPECT_TRUE(BlockHolds(again, 2, 0xEE));
    EXPECT_TRUE(BlockHolds(again, 3, PatternByte(1, 3)));
    EXPECT_GE(fBm->CurrentLSN(), trans.LSN()) << "opening a file raises the LSN to its block 0";
}

// A reader that holds a committed image keeps reading it unchanged while another transaction
// changes and commits the block, for plain and for write-through files; the next read sees the commit.
TEST_F(BufferManagerTest, HeldImageOutlivesTheCommitThatReplacesIt)
{
    for (bool writeThrough : {false, true})
    {
        SCOPED_TRACE(writeThrough ? "write-through" : "plain");
        TqmBaseFile* file = CreateTable(writeThrough ? u"/db/held-wt.qm1" : u"/db/held.qm1", 4);
        // Set after CreateTable, so the table itself is written the plain way and just the commits
        // below go the write-through way.
        if (writeThrough) file->fiAttributes = qmFileAttr(qmfaTransWriteThrough);
        const uint8_t before = PatternByte(1, 2);
        TqmReleaseMethod release;
        // This one pin lasts through both commits, so at the end the held image is two commits old
        // and must still show the table's first content.
        PqmBlock held = fBm->GetBlock(file, nullptr, 2, false, release);
        for (uint8_t fill : {uint8_t(0xA1), uint8_t(0xB2)})
        {
            TestTransaction trans(fBm);
            RewriteBlock(file, &trans, 2, fill);
            trans.Commit();
            ASSERT_TRUE(trans.LastFlushOk);
            // Other blocks are read meanwhile; none may land in the held image.
            EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
        }
        // The block number and one byte near each end are checked, at 100 and 3996 in a 4 KB
        // block, so an image that was partly overwritten by another block is noticed too.
        EXPECT_EQ(qmBlockNumberOf(held), 2u);
        EXPECT_EQ(held[100], before);
        EXPECT_EQ(held[file->fiBlockSizeBytes - 100], before);
        release.Release(held);
        EXPECT_TRUE(BlockHolds(file, 2, 0xB2));
    }
}

// A remembered image answers, under the lock, only to the transaction that saw it and only while
// nothing changed an image of its file or moved an image in memory since the memo was stamped; when it
// answers, it is the image a fetch gives.
TEST_F(BufferManagerTest, ABlockMemoAnswersOnlyWhileNothingChangedItsImage)
{
    TqmBaseFile* file = CreateTable(u"/db/memo.qm1", 8);
    TqmBaseFile* other = CreateTable(u"/db/memo2.qm1", 8, qmbs4k, 2);
    // Stamps before it fetches: a change that came in between would leave the stamp older than the
    // image, and the memo would be refused instead of answering wrongly. The pin is given back
    // before the return, so the memo holds a bare address that is worth nothing until
    // RememberedImage confirms it.
    auto remember = [&](TqmBaseFile* aFile, TqmBaseTransaction* aTrans)
    {
        TqmBlockMemo memo;
        fBm->StampMemo(memo, aFile, aTrans);
        TqmReleaseMethod release;
        PqmBlock block = fBm->GetBlock(aFile, aTrans, 2, false, release);
        memo.Fill(2, block);
        release.Release(block);
        return memo;
    };
    // The result is meant for comparing. Nothing pins the image, so once the lock is gone the
    // pointer must not be read through.
    auto answer = [&](const TqmBlockMemo& aMemo, TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                      TqmBlockNumber aNumber = 2)
    {
        TqmBufferManagerLock lock(fBm);
        return fBm->RememberedImage(aMemo, aFile, aTrans, aNumber);
    };

    TqmBlockMemo memo = remember(file, nullptr);
    TqmReleaseMethod release;
    // The pin keeps the image in place while its address is compared with the remembered one.
    PqmBlock fetched = fBm->GetBlock(file, nullptr, 2, false, release);
    EXPECT_EQ(answer(memo, file, nullptr), fetched);
    release.Release(fetched);
    EXPECT_EQ(answer(memo, file, nullptr, 3), nullptr) << "another block";
    EXPECT_EQ(answer(memo, other, nullptr), nullptr) << "another file";
    EXPECT_THROW(fBm->RememberedImage(memo, file, nullptr, 2), EqmBufferManagerException)
        << "only under the lock";
    // Reads change nothing, nor does another file's change before its commit.
    EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
    {
        TestTransaction trans(fBm);
        RewriteBlock(other, &trans, 2, 0x21);
        // The stamp is compared per file: an uncommitted change in the other table leaves a memo
        // of this one valid.
        EXPECT_NE(answer(memo, file, nullptr), nullptr);
        // The memo was taken without a transaction, so it is refused even to one that has changed
        // nothing in this file and would read the same image.
        EXPECT_EQ(answer(memo, file, &trans), nullptr) << "another transaction";
        trans.Rollback();
    }

    // A transaction that ended leaves nothing a new one could be answered with, at any address.
    TqmBlockMemo ended;
    {
        TestTransaction trans(fBm);
        // Declared outside the block so that the memo outlives its transaction. The transaction
        // created next may lie at the same address, so a match on the pointer alone would not be
        // enough.
        ended = remember(file, &trans);
        ASSERT_NE(answer(ended, file, &trans), nullptr);
        trans.Rollback();
    }
    TestTransaction next(fBm);
    EXPECT_EQ(answer(ended, file, &next), nullptr);
    next.Rollback();
    // A file opened again is another file object.
    const TqmBlockMemo closed = remember(file, nullptr);
    // Proves that the memo was good up to here, so that the refusal below is due to the close.
    ASSERT_NE(answer(closed, file, nullptr), nullptr);
    CloseTable(file);
    // The cases below take this variable by reference and therefore work on the newly opened file
    // object.
    file = OpenTable(u"/db/memo.qm1");
    EXPECT_EQ(answer(closed, file, nullptr), nullptr);

    struct Case
    {
        const char* what;
        // Remembered by a transaction that changed the block (its version), else by none (the committed
        // image); the change may end that transaction.
        bool inTrans, ends;
        // Receives the loop's transaction. Cases with inTrans false ignore it and start a
        // transaction of their own or none.
        std::function<void(TqmBaseTransaction*)> change;
    };
    // The cases share one table and run in this order, so block 2 keeps what earlier commits left
    // in it. The eviction case stands last and leaves the budget at one megabyte.
    const std::vector<Case> cases = {
        {"a block of the file made modifiable", false, false,
         [&](TqmBaseTransaction*)
         {
             // The memo is of block 2 and the change is in block 5: a memo goes stale by file and
             // not by block, and the rollback does not make it good again.
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 5, 0x51);
             trans.Rollback();
         }},
        {"a commit", false, false,
         [&](TqmBaseTransaction*)
         {
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 2, 0x52);
             trans.Commit();
             ASSERT_TRUE(trans.LastFlushOk);
         }},
        {"its transaction changes it", true, false,
         [&](TqmBaseTransaction* aSeen) { RewriteBlock(file, aSeen, 2, 0x53); }},
        {"its transaction rolls back", true, true, [&](TqmBaseTransaction* aSeen) { aSeen->Rollback(); }},
        {"its transaction commits", true, true,
         [&](TqmBaseTransaction* aSeen)
         {
             aSeen->Commit();
             ASSERT_TRUE(static_cast<TestTransaction*>(aSeen)->LastFlushOk);
         }},
        {"a nested level rolls back", true, false,
         [&](TqmBaseTransaction* aSeen)
         {
             // Nothing is changed inside the nested level, and its rollback alone is enough for
             // the memo to be refused. The outer transaction stays open, which is why ends is
             // false here.
             aSeen->StartNested(true);
             aSeen->Rollback();
         }},
        {"the cache evicts", false, false,
         [&](TqmBaseTransaction*)
         {
             // One megabyte holds 256 blocks of 4 KB, so reading 399 blocks of another table
             // pushes older images out.
             fBm->SetMaxRAM(1);
             TqmBaseFile* big = CreateTable(u"/db/memo3.qm1", 400, qmbs4k, 3);
             for (TqmBlockNumber n = 1; n < 400; ++n)
                 ASSERT_TRUE(BlockHolds(big, n, PatternByte(3, n)));
             // Trims now and not when the cache next sees fit, so the check after the change has a
             // fixed state to look at.
             fBm->bmRemoveExcessBlocks(true, true);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestTransaction seen(fBm);
        // Gives the transaction a version of block 2, so the memo taken next is of that version
        // and not of the committed image.
        if (c.inTrans) RewriteBlock(file, &seen, 2, 0x50);
        TqmBaseTransaction* view = c.inTrans ? &seen : nullptr;
        const TqmBlockMemo before = remember(file, view);
        ASSERT_NE(answer(before, file, view), nullptr);
        c.change(&seen);
        EXPECT_EQ(answer(before, file, view), nullptr);
        // A case marked ends has already finished the transaction, which must not be rolled back
        // again.
        if (c.inTrans && !c.ends) seen.Rollback();
    }
}

// The committed image's address kept beside its block object is the mapped image of the block's cache
// block whenever it is set, and a read through it gives what the block holds after each change: versions
// in this and another transaction, commits (plain, write-through, with the old image still held), rollbacks
// of the transaction and of a nested level, eviction under a small cache and the file closed.
TEST_F(BufferManagerTest, AKeptImageAddressIsDroppedByEveryChangeOfTheImage)
{
    // Set anew by the loop for each case, and replaced by the case that opens its file again. The
    // lambdas capture it by reference and so follow it.
    TqmBaseFile* file = nullptr;
    // Gives the kept address or null, without telling a block that is not cached from one that has
    // no address kept. The caller compares it with null and does not read through it.
    auto kept = [&]
    {
        TqmBufferManagerLock lock(fBm);
        TqmReadOnlyBlock* block = fBm->FindBlock(file, 2);
        return block ? block->MappedImage() : nullptr;
    };
    // No block or no kept address counts as correct, since dropping the address costs just a
    // lookup. If one is kept, the block's cache block must exist, be in the mapped state and be
    // mapped at exactly that address.
    auto keptIsCurrent = [&]
    {
        TqmBufferManagerLock lock(fBm);
        TqmReadOnlyBlock* block = fBm->FindBlock(file, 2);
        if (!block || !block->MappedImage()) return true;
        TqmCacheBlock* image = block->CacheBlock();
        return image && image->State() == cbsMapped && image->MappedBlock() == block->MappedImage();
    };
    struct Case
    {
        const char* what;
        bool writeThrough;
        // Changes block 2 (committed fill aOld), returns the fill readers outside a transaction see next.
        std::function<uint8_t(uint8_t aOld)> change;
    };
    const std::vector<Case> cases = {
        {"another transaction changes it, then rolls back", false,
         [&](uint8_t aOld)
         {
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 2, 0x61);
             EXPECT_TRUE(BlockHolds(file, 2, aOld));
             // The outside read just made may have kept an address again while a version exists;
             // it must then be that of the committed image.
             EXPECT_TRUE(keptIsCurrent());
             EXPECT_TRUE(BlockHolds(file, 2, 0x61, &trans));
             RewriteBlock(file, &trans, 2, 0x62);
             EXPECT_TRUE(BlockHolds(file, 2, 0x62, &trans)) << "changed again in the same transaction";
             EXPECT_TRUE(BlockHolds(file, 2, aOld));
             trans.Rollback();
             return aOld;
         }},
        {"a nested level rolls back", false,
         [&](uint8_t aOld)
         {
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 2, 0x63);
             trans.StartNested(true);
             RewriteBlock(file, &trans, 2, 0x64);
             // This ends the nested level and drops 0x64, so the transaction is back at 0x63. The
             // second rollback ends the transaction itself and leaves aOld.
             trans.Rollback();
             EXPECT_TRUE(BlockHolds(file, 2, 0x63, &trans));
             EXPECT_TRUE(BlockHolds(file, 2, aOld));
             trans.Rollback();
             return aOld;
         }},
        {"a commit", false,
         [&](uint8_t)
         {
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 2, 0x65);
             trans.Commit();
             EXPECT_TRUE(trans.LastFlushOk);
             return uint8_t(0x65);
         }},
        {"a write-through commit", true,
         [&](uint8_t)
         {
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 2, 0x66);
             trans.Commit();
             EXPECT_TRUE(trans.LastFlushOk);
             return uint8_t(0x66);
         }},
        {"a commit while a reader holds the image", true,
         [&](uint8_t aOld)
         {
             TqmReleaseMethod release;
             // With the pin held across the commit, two images of block 2 exist side by side: this
             // one keeps aOld, while a new read gives 0x67.
             PqmBlock held = fBm->GetBlock(file, nullptr, 2, false, release);
             TestTransaction trans(fBm);
             RewriteBlock(file, &trans, 2, 0x67);
             trans.Commit();
             EXPECT_TRUE(trans.LastFlushOk);
             EXPECT_TRUE(BlockHolds(file, 2, 0x67));
             EXPECT_EQ(held[100], aOld);
             release.Release(held);
             return uint8_t(0x67);
         }},
        {"the cache evicts", false,
         [&](uint8_t aOld)
         {
             fBm->SetMaxRAM(1);
             TqmBaseFile* big = CreateTable(u"/db/kept-big.qm1", 400, qmbs4k, 3);
             for (TqmBlockNumber n = 1; n < 400; ++n)
                 EXPECT_TRUE(BlockHolds(big, n, PatternByte(3, n)));
             fBm->bmRemoveExcessBlocks(true, true);
             EXPECT_TRUE(keptIsCurrent());
             CloseTable(big);
             return aOld;
         }},
        {"the file is closed and opened again", false,
         [&](uint8_t aOld)
         {
             // Copied first, because the name is needed after the file object it belongs to has
             // been closed.
             const std::u16string name = file->fiName;
             CloseTable(file);
             // Assigned to the shared variable, so the loop's checks and its CloseTable work on
             // the new file object.
             file = OpenTable(name);
             return aOld;
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case has a table of its own, so block 2 starts from the seed 1 pattern whatever the
        // case before it committed.
        file = CreateTable(u"/db/kept" + Utf8ToUtf16(std::to_string(i)) + u".qm1", 8);
        if (c.writeThrough) file->fiAttributes = qmFileAttr(qmfaTransWriteThrough);
        const uint8_t old = PatternByte(1, 2);
        ASSERT_TRUE(BlockHolds(file, 2, old));
        ASSERT_NE(kept(), nullptr) << "a committed read keeps the address";
        const uint8_t now = c.change(old);
        // Checked before and after the read: the first look covers an address left over from the
        // change, the second the one that the read itself kept.
        EXPECT_TRUE(keptIsCurrent());
        EXPECT_TRUE(BlockHolds(file, 2, now));
        EXPECT_TRUE(keptIsCurrent());
        EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
        CloseTable(file);
    }
}

// A block held modifiable and remembered is pinned again without a fetch only by its transaction, at the
// level that changed it, and only while no image moved: other changes of its file do not matter, while a
// nested level, the end of the transaction, another transaction or an eviction each refuse it.
TEST_F(BufferManagerTest, ARememberedModifiableBlockIsPinnedAgainOnlyAtItsLevel)
{
    TqmBaseFile* file = CreateTable(u"/db/repin.qm1", 8);
    TqmBaseFile* other = CreateTable(u"/db/repin2.qm1", 8, qmbs4k, 2);
    // The memo of a block together with the release method its fetch filled in; RepinModifiable
    // needs both of them.
    struct Kept
    {
        TqmBlockMemo Memo;
        TqmReleaseMethod Release;
    };
    // Fetches block 2 for modification, remembers it and gives the pin back, so later calls start
    // from a block that is known but not held.
    auto keep = [&](TqmBaseTransaction* aTrans)
    {
        Kept k;
        PqmBlock block = fBm->GetBlock(file, aTrans, 2, true, k.Release);
        // Stamped while held, after the fetch (which may trim the cache).
        fBm->StampMemo(k.Memo, file, aTrans);
        k.Memo.Fill(2, block);
        // The pin is given back through a copy, which leaves k.Release as the fetch filled it for
        // the later repins.
        TqmReleaseMethod copy = k.Release;
        copy.Release(block);
        return k;
    };
    // Reports whether the repin was granted and gives the pin back at once, so a check leaves no
    // reference behind. When it is refused, block is null and still goes through Release.
    auto repin = [&](const Kept& aKept, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber = 2,
                     TqmBaseFile* aFile = nullptr)
    {
        TqmBufferManagerLock lock(fBm);
        TqmReleaseMethod release;
        PqmBlock block =
            fBm->RepinModifiable(aKept.Memo, aKept.Release, aFile ? aFile : file, aTrans, aNumber, release);
        const bool pinned = block != nullptr;
        release.Release(block);
        return pinned;
    };

    {
        TestTransaction trans(fBm);
        const Kept k = keep(&trans);
        RewriteBlock(file, &trans, 5, 0x55);
        TqmBlockHolder pinned;
        {
            // Only the repin itself runs under the lock. The pin it takes outlasts the lock, and
            // the image is written below without it.
            TqmBufferManagerLock lock(fBm);
            pinned.Block = fBm->RepinModifiable(k.Memo, k.Release, file, &trans, 2, pinned.Release);
        }
        ASSERT_EQ(pinned.Block, k.Memo.Image) << "another block of the file changed meanwhile";
        // keep gave its own pin back, so the single reference counted here is the one the repin
        // took.
        EXPECT_EQ(static_cast<TqmReadOnlyBlock*>(pinned.Release.Object())->RefCount(), 1)
            << "held until released";
        std::memset(pinned.Block + qmBlockHeaderSize, 0x66, 64);
        pinned.Reset();
        TqmBlockHolder fetched;
        fetched.Block = fBm->GetBlock(file, &trans, 2, false, fetched.Release);
        // Offset 63 after the header is the last of the 64 bytes written through the repinned
        // pointer.
        EXPECT_EQ(fetched.Block[qmBlockHeaderSize + 63], 0x66) << "the transaction's own version was written";
        fetched.Reset();
        EXPECT_FALSE(repin(k, &trans, 3)) << "another block";
        EXPECT_FALSE(repin(k, &trans, 2, other)) << "another file";
        EXPECT_FALSE(repin(k, nullptr)) << "no transaction";
        {
            TestTransaction second(fBm);
            EXPECT_FALSE(repin(k, &second)) << "another transaction";
        }
        trans.StartNested(true);
        EXPECT_FALSE(repin(k, &trans)) << "a nested level writes a copy of its own";
        // Ends the nested level; the next call ends the transaction.
        trans.Rollback();
        trans.Rollback();
    }

    struct Case
    {
        const char* what;
        // True when change finishes the transaction, so that the loop does not roll it back a
        // second time.
        bool ends;
        std::function<void(TqmBaseTransaction*)> change;
    };
    const std::vector<Case> cases = {
        {"its transaction rolls back", true, [&](TqmBaseTransaction* aTrans) { aTrans->Rollback(); }},
        {"its transaction commits", true,
         [&](TqmBaseTransaction* aTrans)
         {
             aTrans->Commit();
             ASSERT_TRUE(static_cast<TestTransaction*>(aTrans)->LastFlushOk);
         }},
        {"a nested level changes it and commits", false,
         [&](TqmBaseTransaction* aTrans)
         {
             // The nested commit hands its own copy down to the outer level, so the remembered
             // image is no longer the transaction's version of the block.
             aTrans->StartNested(true);
             RewriteBlock(file, aTrans, 2, 0x77);
             aTrans->Commit();
         }},
        {"a nested level changes it and rolls back", false,
         [&](TqmBaseTransaction* aTrans)
         {
             // After this the outer level's own version stands again, yet the remembered block is
             // still expected to be refused.
             aTrans->StartNested(true);
             RewriteBlock(file, aTrans, 2, 0x78);
             aTrans->Rollback();
         }},
        {"the cache evicts", false,
         [&](TqmBaseTransaction*)
         {
             fBm->SetMaxRAM(1);
             TqmBaseFile* big = CreateTable(u"/db/repin3.qm1", 400, qmbs4k, 3);
             for (TqmBlockNumber n = 1; n < 400; ++n)
                 ASSERT_TRUE(BlockHolds(big, n, PatternByte(3, n)));
             fBm->bmRemoveExcessBlocks(true, true);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestTransaction trans(fBm);
        const Kept k = keep(&trans);
        // Confirms that the repin works before the change, so the refusals afterwards are the
        // effect of the change.
        ASSERT_TRUE(repin(k, &trans));
        c.change(&trans);
        if (c.ends)
        {
            // A new transaction may take the ended one's address; its LSN differs.
            TestTransaction next(fBm);
            EXPECT_FALSE(repin(k, &next));
            // The ended transaction is refused too, although it is the very object the memo was
            // stamped with.
            EXPECT_FALSE(repin(k, &trans));
        }
        else
        {
            EXPECT_FALSE(repin(k, &trans));
            trans.Rollback();
        }
    }
}

// A block fetched for modification again at the level that changed it is that level's image (no copy);
// a nested level gets its own copy, which its rollback drops; an image evicted meanwhile comes back with
// its changes.
TEST_F(BufferManagerTest, ABlockChangedAgainAtItsLevelIsThatLevelsImage)
{
    // Large enough that changing its blocks exceeds the 256 that fit in the one-megabyte budget
    // set further down.
    TqmBaseFile* file = CreateTable(u"/db/again.qm1", 300);
    TestTransaction trans(fBm);
    // Fills the 64 bytes after the header and leaves the header as it is. The returned pointer is
    // no longer pinned, so it serves for comparing addresses and not for access.
    auto change = [&](TqmBlockNumber aBlock, uint8_t aFill)
    {
        TqmBlockHolder b;
        b.Block = fBm->GetBlock(file, &trans, aBlock, true, b.Release);
        PqmBlock image = b.Block;
        std::memset(image + qmBlockHeaderSize, aFill, 64);
        return image;
    };
    // Looks at the first and last of the 64 bytes that change writes. A table block is filled
    // evenly with its pattern byte, so the same check serves for blocks nobody changed.
    auto holds = [&](TqmBlockNumber aBlock, uint8_t aFill, TqmBaseTransaction* aTrans)
    {
        TqmBlockHolder b;
        b.Block = fBm->GetBlock(file, aTrans, aBlock, false, b.Release);
        return b.Block[qmBlockHeaderSize] == aFill && b.Block[qmBlockHeaderSize + 63] == aFill;
    };
    PqmBlock first = change(1, 0xA1);
    // Taken after the first change, so that just the second fetch for modification can account for
    // a difference.
    const uint64_t stamp = file->Changes();
    EXPECT_EQ(change(1, 0xB2), first) << "the level's own image, not a copy";
    EXPECT_NE(file->Changes(), stamp) << "a fetch for modification leaves memos of the block stale";
    EXPECT_TRUE(holds(1, 0xB2, &trans));
    EXPECT_TRUE(holds(1, PatternByte(1, 1), nullptr)) << "others see the committed image";

    trans.StartNested(true);
    EXPECT_NE(change(1, 0xC3), first) << "a nested level changes a copy";
    EXPECT_TRUE(holds(1, 0xC3, &trans));
    trans.Rollback();
    EXPECT_TRUE(holds(1, 0xB2, &trans)) << "the nested rollback drops only the nested change";
    trans.StartNested(true);
    // Changed twice within the nested level: the first fetch makes the copy, and the second has to
    // find that copy again and not the outer image.
    change(1, 0xD4);
    change(1, 0xD5);
    trans.Commit();
    EXPECT_TRUE(holds(1, 0xD5, &trans)) << "a nested commit hands its image to the level below";
    change(1, 0xD6);

    // Evicted to the temporary store, the image comes back with its changes.
    fBm->SetMaxRAM(1);
    // Adds 298 more changed images to that of block 1, more than the 256 that fit, so images with
    // uncommitted changes have to leave memory.
    for (TqmBlockNumber n = 2; n < 300; ++n)
        change(n, uint8_t(n));
    fBm->bmRemoveExcessBlocks(true, true);
    EXPECT_TRUE(holds(1, 0xD6, &trans));
    // Changes the image after its return from the store; the commit must write 0xE7 and not the
    // 0xD6 that was stored.
    change(1, 0xE7);
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
    EXPECT_TRUE(holds(1, 0xE7, nullptr));
    // uint8_t(299) is 299 - 256 = 43, the same value the loop above wrote into block 299.
    EXPECT_TRUE(holds(299, uint8_t(299), nullptr));
}

TEST_F(BufferManagerTest, RollbackDropsVersionsAndNewBlocks)
{
    TqmBaseFile* file = CreateTable(u"/db/rb.qm1", 4);
    int64_t blocksBefore = fBm->InUseCount();
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x11);
    // The table has blocks 0 to 3, so block 9 exists nowhere but in this transaction.
    WriteNewBlock(file, &trans, 9, 0x99);
    trans.Rollback();
    EXPECT_TRUE(BlockHolds(file, 1, PatternByte(1, 1)));
    EXPECT_EQ(fBm->FindBlock(file, 9), nullptr) << "a new block rolled back leaves the cache";
    EXPECT_EQ(file->fiTrans, nullptr);
    // Read again, block 9 goes to the file, where it does not exist.
    TqmReleaseMethod release;
    // 9217 is the code the tests in this file expect for a failed read, here because the file ends
    // before block 9.
    ExpectCode(9217, [&] { fBm->GetBlock(file, nullptr, 9, false, release); });
    EXPECT_EQ(fBm->FindBlock(file, 9), nullptr) << "a failed read leaves nothing behind";
    // One block of slack, as the rewrite and the read of block 1 may have brought it into the
    // cache after the count was taken.
    EXPECT_LE(fBm->InUseCount(), blocksBefore + 1);
}

TEST_F(BufferManagerTest, RemovingAFileDropsItsDirtyBlocks)
{
    TqmBaseFile* file = CreateTable(u"/db/rm.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 2, 0x21);
    WriteNewBlock(file, &trans, 5, 0x51);
    EXPECT_EQ(trans.BlockCount(), 2);
    fBm->RemoveFile(file);
    EXPECT_EQ(trans.BlockCount(), 0) << "the transaction forgets the file's blocks";
    // RemoveFile takes the file out of the buffer manager but leaves the file object alive, so its
    // fields can still be looked at.
    EXPECT_EQ(file->fiTrans, nullptr);
    EXPECT_EQ(file->fiBlockListHead, nullptr);
    // No other file is in the cache, so removing this one must empty it.
    EXPECT_EQ(fBm->InUseCount(), 0);
    // The transaction is still open after losing its blocks, and a commit with nothing left to
    // write succeeds.
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
}

TEST_F(BufferManagerTest, DirtyDiscardAndReleaseOfCachedBlocks)
{
    TqmBaseFile* file = CreateTable(u"/db/ops.qm1", 6);
    // Closing and opening leaves block 3 out of the cache, which the first DirtyBlock call below
    // depends on.
    CloseTable(file);
    file = OpenTable(u"/db/ops.qm1");
    TestTransaction trans(fBm);
    PqmBlock modifiable = nullptr;
    fBm->DirtyBlock(file, 3, &trans, modifiable);
    EXPECT_EQ(modifiable, nullptr) << "a block that is not cached is left alone";
    EXPECT_EQ(trans.BlockCount(), 0);
    ASSERT_TRUE(BlockHolds(file, 3, PatternByte(1, 3)));
    // The same call now works because the read above brought the block in. It fills in no release
    // method, so there is no pin to give back.
    fBm->DirtyBlock(file, 3, &trans, modifiable);
    ASSERT_NE(modifiable, nullptr);
    modifiable[200] = 0xD3;
    EXPECT_EQ(trans.BlockCount(), 1);

    // A discarded block's content no longer matters: asked for change, it comes back zero-filled.
    ASSERT_TRUE(BlockHolds(file, 4, PatternByte(1, 4)));
    fBm->DiscardBlock(file, 4, &trans);
    TqmReleaseMethod release;
    PqmBlock fresh = fBm->GetBlock(file, &trans, 4, true, release);
    EXPECT_EQ(fresh[100], 0);
    // Filled as a whole, because the discard left nothing of the old content to build on.
    FillBlock(file, fresh, 4, 0x44);
    release.Release(fresh);

    // A release list gives back every block it holds, once.
    {
        TqmReleaseList list;
        for (TqmBlockNumber n : {1u, 2u, 5u})
        {
            TqmReleaseMethod r;
            PqmBlock b = fBm->GetBlock(file, nullptr, n, false, r);
            list.Add(b, r);
        }
        EXPECT_EQ(fBm->FindBlock(file, 2)->RefCount(), 1);
        list.Release();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(fBm->FindBlock(file, 2)->RefCount(), 0);
        // The list is used again after Release. This time nobody calls Release, and the end of the
        // scope has to do it.
        TqmReleaseMethod r;
        PqmBlock b = fBm->GetBlock(file, nullptr, 5, false, r);
        list.Add(b, r);
    }
    EXPECT_EQ(fBm->FindBlock(file, 5)->RefCount(), 0) << "the list's destructor releases what is left";

    // Block 0 attached again while cached, now dirty in the transaction.
    PqmBlock header = nullptr;
    // Starts as true, so the false expected below must have been stored by AddFile.
    bool readOnly = true;
    ASSERT_EQ(fBm->AddFile(file, &trans, {}, true, release, header, readOnly), 0u);
    EXPECT_FALSE(readOnly);
    EXPECT_EQ(qmBlockLSN(header), trans.LSN());
    release.Release(header);
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
    CloseTable(file);
    file = OpenTable(u"/db/ops.qm1");
    TqmReleaseMethod r;
    // Read from the file after the commit and the reopening, so byte 200 shows that a change made
    // through DirtyBlock was really written.
    PqmBlock b = fBm->GetBlock(file, nullptr, 3, false, r);
    EXPECT_EQ(b[200], 0xD3);
    r.Release(b);
    EXPECT_TRUE(BlockHolds(file, 4, 0x44));
    static_cast<TqmBasePlatformFile*>(file)->ReopenFile();
    EXPECT_TRUE(BlockHolds(file, 4, 0x44)) << "a reopened file reads on";
}

TEST_F(BufferManagerTest, SmallBudgetEvictsAndEveryBlockReadsBack)
{
    fBm->SetMaxRAM(1);
    // The budget is kept in two shares that add up to the whole: 1 MB in units of 4 KB is 1048576
    // / 4096 = 256.
    const int64_t budget = fBm->MaxPages(cbsMapped, false) + fBm->MaxPages(cbsMapped, true);
    EXPECT_EQ(budget, 256);
    TqmBaseFile* file = CreateTable(u"/db/big.qm1", 700);
    // Blocks of a commit cannot leave before they are written; the pass at the commit found nothing
    // to do, so unforced passes rest for a second. The next commit's forced pass trims at once.
    EXPECT_GT(fBm->ResidentUnits(cbsMapped), budget);
    fBm->bmRemoveExcessBlocks(true, true);
    EXPECT_LE(fBm->ResidentUnits(cbsMapped), budget);
    // Each round walks 699 blocks through room for 256, so by the time a block comes round again
    // its image has usually gone. Two rounds make 1398 fetches, nearly all of which must come from
    // the file.
    for (int round = 0; round < 2; ++round)
        for (TqmBlockNumber n = 1; n < 700; ++n)
            ASSERT_TRUE(BlockHolds(file, n, PatternByte(1, n))) << n;
    EXPECT_LE(fBm->ResidentUnits(cbsMapped), budget);
    EXPECT_LE(fBm->InUseCount(), budget + 1) << "dropped blocks leave the cache altogether";
    EXPECT_GT(fBm->CacheEvictions(cbsMapped), 1000);
    EXPECT_GE(fBm->BlocksRead(), 1300);
    EXPECT_GT(fBm->CacheHits(cbsStored), 1000) << "misses";

    // 16 KB blocks count four units each.
    TqmBaseFile* wide = CreateTable(u"/db/wide.qm1", 100, qmbs16k, 2);
    fBm->bmRemoveExcessBlocks(true, true);
    // At four units a block, 256 units hold 64 of these blocks, so reading 99 has to evict as
    // well.
    for (TqmBlockNumber n = 1; n < 100; ++n)
        ASSERT_TRUE(BlockHolds(wide, n, PatternByte(2, n))) << n;
    EXPECT_LE(fBm->ResidentUnits(cbsMapped), budget);
}

TEST_F(BufferManagerTest, ABlockWhoseImageWentWhileItWasDirtyLeavesTheCacheWithItsVersions)
{
    fBm->SetMaxRAM(1);
    const int64_t budget = fBm->MaxPages(cbsMapped, false) + fBm->MaxPages(cbsMapped, true);
    TqmBaseFile* file = CreateTable(u"/db/versions.qm1", 700);
    fBm->bmRemoveExcessBlocks(true, true);
    // Every block changed: the versions stay, their committed images go (they read back from the
    // file). A nested level and the whole transaction are rolled back.
    for (bool nested : {true, false})
    {
        TestTransaction trans(fBm);
        // With nested set, the changes belong to the inner level and its rollback already drops
        // them; the second rollback then ends an outer level that changed nothing. Otherwise the
        // first rollback ends the transaction.
        if (nested) trans.StartNested(true);
        for (TqmBlockNumber n = 1; n < 700; ++n)
            RewriteBlock(file, &trans, n, PatternByte(3, n));
        trans.Rollback();
        if (nested) trans.Rollback();
        fBm->bmRemoveExcessBlocks(true, true);
        // This counts cached blocks, not mapped images. A block that lost its committed image
        // while it had a version must leave the cache when the version goes, or close to 699 of
        // them would pile up here.
        EXPECT_LE(fBm->InUseCount(), budget + 1) << (nested ? "nested" : "outermost");
        for (TqmBlockNumber n = 1; n < 700; ++n)
            ASSERT_TRUE(BlockHolds(file, n, PatternByte(1, n))) << n;
    }
}

TEST_F(BufferManagerTest, AnImageUsedAgainOutlivesAStreamOfOnceReadBlocksWithinTheBudget)
{
    fBm->SetMaxRAM(1);
    const int64_t budget = fBm->MaxPages(cbsMapped, false) + fBm->MaxPages(cbsMapped, true);
    constexpr TqmBlockNumber cBlocks = 1200;
    constexpr TqmBlockNumber cHot = 32;
    TqmBaseFile* file = CreateTable(u"/db/stream.qm1", cBlocks);
    fBm->bmRemoveExcessBlocks(true, true);
    // A failed ASSERT inside a lambda ends just that call, so the loops around it go on and may
    // report further blocks.
    auto read = [&](TqmBlockNumber n)
    {
        ASSERT_TRUE(BlockHolds(file, n, PatternByte(1, n))) << n;
        ASSERT_LE(fBm->ResidentUnits(cbsMapped), budget) << "after block " << n;
    };
    // Two rounds, so that the hot images have been used a second time before the stream begins.
    for (int round = 0; round < 2; ++round)
        for (TqmBlockNumber n = 1; n <= cHot; ++n)
            read(n);

    // Every block after the hot ones is read once; the hot ones are used again every 64 of them, far
    // more often than the budget turns over: none of them is read from the file again.
    const int64_t before = fBm->BlocksRead();
    for (TqmBlockNumber n = cHot + 1; n < cBlocks; ++n)
    {
        read(n);
        // Between two visits to the hot blocks lie 64 new ones, so one cycle touches 96 blocks,
        // well below the budget of 256.
        if (n % 64 == 0)
            for (TqmBlockNumber h = 1; h <= cHot; ++h)
                read(h);
    }
    // 1200 - 32 - 1 = 1167 is the number of blocks from 33 to 1199, each read from the file once.
    // One hot block read again would make the count too high.
    EXPECT_EQ(fBm->BlocksRead() - before, int64_t(cBlocks - cHot - 1));

    // Every resident image used again since it last moved: the misses that follow still find room.
    for (int round = 0; round < 2; ++round)
    {
        // The last 150 blocks and the 32 hot ones make 182, which fit into 256, so the second
        // round uses again images that are still resident.
        for (TqmBlockNumber n = cBlocks - 150; n < cBlocks; ++n)
            read(n);
        for (TqmBlockNumber n = 1; n <= cHot; ++n)
            read(n);
    }
    const int64_t warm = fBm->BlocksRead();
    for (TqmBlockNumber n = cHot + 1; n < cHot + 300; ++n)
        read(n);
    // The loop runs from 33 to 331, which is 299 blocks.
    EXPECT_EQ(fBm->BlocksRead() - warm, 299) << "each of them a miss";
    EXPECT_GT(fBm->CacheEvictions(cbsMapped), 1000);
}

TEST_F(BufferManagerTest, ReadErrorsSurfaceAndLeaveNothingHalfMade)
{
    TqmBaseFile* file = CreateTable(u"/db/err.qm1", 4);
    CloseTable(file);
    file = OpenTable(u"/db/err.qm1");
    // The number after the path says how many matching operations go through before the fault
    // strikes; 0 means the next one fails. The table was opened again just before, so block 3 is
    // not cached and its fetch has to read.
    fFs.AddFault({FileOp::Read, u"err.qm1", 0, false, EIO});
    TqmReleaseMethod release;
    std::u16string message = ExpectCode(9217, [&] { fBm->GetBlock(file, nullptr, 3, false, release); });
    EXPECT_TRUE(Contains(message, u"INTERNAL: Error when reading from file [/db/err.qm1, error 5, "));
    EXPECT_EQ(fBm->FindBlock(file, 3), nullptr);
    EXPECT_TRUE(BlockHolds(file, 3, PatternByte(1, 3))) << "the next read tries again";

    // A transaction copying the committed image fails the same way and changes nothing.
    TestTransaction trans(fBm);
    fFs.AddFault({FileOp::Read, u"err.qm1", 0, false, EIO});
    // A change starts from the committed image. Block 2 is not cached since the reopening, so the
    // read of that image is what meets the fault.
    ExpectCode(9217, [&] { RewriteBlock(file, &trans, 2, 0x22); });
    EXPECT_EQ(trans.BlockCount(), 0);
    trans.Rollback();

    // Opening a file whose block 0 cannot be read leaves no block 0 behind.
    CloseTable(file);
    // One read goes through and the second fails, which lets OpenFile succeed and makes AddFile
    // the call that raises the error.
    fFs.AddFault({FileOp::Read, u"err.qm1", 1, false, EIO});
    TqmBaseFile* broken = TqmBaseFile::Alloc(true, u"/db/err.qm1", fBm);
    fFiles.push_back(broken);
    broken->OpenFile(omReadWrite, smShared, false, false);
    PqmBlock header = nullptr;
    bool readOnly = false;
    ExpectCode(9217, [&] { fBm->AddFile(broken, nullptr, {}, false, release, header, readOnly); });
    EXPECT_EQ(broken->fiBlockZero, nullptr);
}

TEST_F(BufferManagerTest, FailedReadWakesEveryWaiterWithTheError)
{
    TqmBaseFile* file = CreateTable(u"/db/gate.qm1", 4);
    CloseTable(file);
    GatedFileSystem gated(fFs);
    // Installed before the table is opened, so that the file it reads from is a gated one; the
    // table was created without the gate.
    ScopedDefaultFileSystem scope(gated);
    file = OpenTable(u"/db/gate.qm1");

    // The failing round has to come first: it leaves block 2 uncached, so the second round loads
    // it again. The other way round the second round would find the block in the cache, no read
    // would reach the gate and WaitArrived would hang.
    for (bool fail : {true, false})
    {
        SCOPED_TRACE(fail);
        // With 4 KB blocks, block 2 starts at byte 8192.
        gated.Arm(u"gate.qm1", 2 * 4096);
        constexpr int cThreads = 4;
        std::atomic<int> errors{0}, good{0};
        std::vector<std::thread> threads;
        auto reader = [&]
        {
            // An exception that left the thread function would end the whole process, so errors
            // are caught and counted here.
            try
            {
                if (BlockHolds(file, 2, PatternByte(1, 2))) good++;
            }
            catch (const EqmBaseException& e)
            {
                // Another error code is counted nowhere, so the totals below fall short and the
                // test fails.
                if (e.ErrorCode() == 9217) errors++;
            }
        };
        threads.emplace_back(reader);
        // The first reader is known to be inside the load before the others start, so exactly one
        // thread reads and the other three have to wait for it.
        ASSERT_TRUE(gated.WaitArrived());
        for (int i = 1; i < cThreads; ++i)
            threads.emplace_back(reader);
        ASSERT_TRUE(WaitForWaiters(file, 2, cThreads - 1));
        gated.Open(fail);
        for (auto& t : threads)
            t.join();
        if (fail)
        {
            EXPECT_EQ(errors.load(), cThreads) << "the reader and every waiter get the error";
            EXPECT_EQ(fBm->FindBlock(file, 2), nullptr);
        }
        else
            EXPECT_EQ(good.load(), cThreads) << "every waiter gets the image the reader loaded";
    }
}

TEST_F(BufferManagerTest, FlushFailureAfterCommitMarksTheFileFailed)
{
    fBm->SetMaxRAM(1);
    TqmBaseFile* file = CreateTable(u"/db/ff.qm1", 20);
    TestTransaction trans(fBm);
    for (TqmBlockNumber n = 1; n < 20; ++n)
        RewriteBlock(file, &trans, n, 0xF0);
    // Blocks 3 to 18 go out in one write, block 19 in the next, which fails.
    fFs.AddFault({FileOp::Write, u"ff.qm1", 2, false, ENOSPC});
    // The flush fails after the commit has taken hold, so Commit does not throw; the failure shows
    // in LastFlushOk and in the file's Failed.
    trans.Commit();
    EXPECT_FALSE(trans.LastFlushOk);
    EXPECT_TRUE(file->Failed());
    // The commit is visible and stays so: readers see it, even through a cache that must evict.
    TqmBaseFile* other = CreateTable(u"/db/other.qm1", 600, qmbs4k, 3);
    for (TqmBlockNumber n = 1; n < 600; ++n)
        ASSERT_TRUE(BlockHolds(other, n, PatternByte(3, n)));
    // Block 19 never reached the file, so reading 0xF0 from it here means its image stayed
    // reachable although 599 other blocks passed through the cache.
    for (TqmBlockNumber n = 1; n < 20; ++n)
        ASSERT_TRUE(BlockHolds(file, n, 0xF0)) << n;

    // No further change is taken, and nothing of the rest is written later.
    TestTransaction next(fBm);
    std::u16string message = ExpectCode(9218, [&] { RewriteBlock(file, &next, 3, 0x33); });
    EXPECT_TRUE(Contains(message, u"takes no further changes"));
    EXPECT_TRUE(Contains(message, u"/db/ff.qm1"));
    next.Rollback();
    EXPECT_TRUE(BlockHolds(other, 5, PatternByte(3, 5))) << "other files go on";
    TestTransaction third(fBm);
    RewriteBlock(other, &third, 5, 0x5A);
    third.Commit();
    EXPECT_TRUE(third.LastFlushOk);

    // The file holds part of the commit: it is not opened again before the folder's recovery undid
    // that (a commit to it meanwhile would be undone by that recovery).
    CloseTable(file);
    TqmBaseFile* refused = TqmBaseFile::Alloc(true, u"/db/ff.qm1", fBm);
    // Opening the file succeeds; the refusal comes when it is added to the buffer manager.
    refused->OpenFile(omReadWrite, smShared, false, false);
    {
        TqmReleaseMethod release;
        PqmBlock header = nullptr;
        bool readOnly = false;
        std::u16string message =
            ExpectCode(9218, [&] { fBm->AddFile(refused, nullptr, {}, false, release, header, readOnly); });
        EXPECT_TRUE(Contains(message, u"must be recovered")) << Utf16ToUtf8(message);
    }
    DropFile(refused);
    // The recovery leaves the journal the buffer manager still uses for the folder alone.
    qmJournalEngineClass.load()->Check(u"", u"/db/");
    TqmBaseFile* reopened = OpenTable(u"/db/ff.qm1");
    EXPECT_FALSE(reopened->Failed());
    // Blocks whose write had succeeded are back at the old pattern as well as block 19: the
    // recovery undoes the commit as a whole.
    for (TqmBlockNumber n = 1; n < 20; ++n)
        ASSERT_TRUE(BlockHolds(reopened, n, PatternByte(1, n))) << "the commit was undone";
    TestTransaction fourth(fBm);
    // A commit to another table of the folder right after the recovery shows that the journal is
    // still usable.
    RewriteBlock(other, &fourth, 6, 0x6A);
    fourth.Commit();
    EXPECT_TRUE(fourth.LastFlushOk);
    CrashAndRestart();
    qmJournalEngineClass.load()->Check(u"", u"/db/");
    // The second recovery, after the restart, must not touch a commit that was flushed completely.
    EXPECT_TRUE(BlockHolds(OpenTable(u"/db/other.qm1"), 6, 0x6A));
}

TEST_F(BufferManagerTest, SyncFailureInFailSafeFlushMarksTheFileFailed)
{
    TqmBaseFile* file = CreateTable(u"/db/sync.qm1", 3);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x10);
    // The write itself succeeds and the sync after it fails. That counts as a failed flush just as
    // a failed write does, since the data need not have reached the disk.
    fFs.AddFault({FileOp::Sync, u"sync.qm1", 0, false, EIO});
    trans.Commit();
    EXPECT_FALSE(trans.LastFlushOk);
    EXPECT_TRUE(file->Failed());
}

TEST_F(BufferManagerTest, FailedPreparationTakesTheCommitBack)
{
    TqmBaseFile* file = CreateTable(u"/db/prep.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 2, 0x2B);
    WriteNewBlock(file, &trans, 8, 0x8B);
    // Raises the used blocks from 4 to 9, so the commit has to enlarge the file, and that is where
    // the fault strikes.
    SetUsedBlocks(file, &trans, 9);
    fFs.AddFault({FileOp::SetSize, u"prep.qm1", 0, false, EIO});
    // Unlike a failed flush, a failure while preparing is thrown, because nothing has been
    // committed yet and the commit can still be taken back.
    std::u16string message = ExpectCode(9218, [&] { trans.Commit(); });
    EXPECT_TRUE(Contains(message, u"INTERNAL: Error when setting end-of-file [/db/prep.qm1, error 5, "));
    EXPECT_FALSE(file->Failed());
    EXPECT_EQ(file->fiUsedBlocks, 4u);
    EXPECT_EQ(file->fiTrans, nullptr);
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(1, 2))) << "the older content is read again";
    EXPECT_EQ(fBm->FindBlock(file, 8), nullptr);

    // The failed commit has already detached the file from the first transaction, so a new one can
    // change it without a rollback in between.
    TestTransaction again(fBm);
    RewriteBlock(file, &again, 2, 0x2C);
    again.Commit();
    EXPECT_TRUE(again.LastFlushOk);
    CloseTable(file);
    EXPECT_TRUE(BlockHolds(OpenTable(u"/db/prep.qm1"), 2, 0x2C));
}

TEST_F(BufferManagerTest, CommitRefusesABlockThatIsNotWhatItClaims)
{
    TqmBaseFile* file = CreateTable(u"/db/val.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 1, 0x01);
    TqmReleaseMethod release;
    PqmBlock b = fBm->GetBlock(file, &trans, 2, true, release);
    // Overwrites part of the header in the transaction's own version, so that it no longer
    // describes block 2.
    qmPutCardinal(b, 4, 3);
    release.Release(b);
    ExpectCode(8962, [&] { trans.Commit(); });
    // Block 1 is in order but is held back together with the damaged block 2. Both stay with the
    // transaction, which is still open and has to be rolled back by the caller.
    EXPECT_EQ(trans.BlockCount(), 2) << "nothing was committed";
    trans.Rollback();
    EXPECT_TRUE(BlockHolds(file, 1, PatternByte(1, 1)));
}

TEST_F(BufferManagerTest, ManyThreadsReadSeveralFilesThroughASmallCache)
{
    fBm->SetMaxRAM(1);
    std::vector<TqmBaseFile*> files;
    for (uint32_t tag = 1; tag <= 3; ++tag)
        files.push_back(CreateTable(u"/db/mt" + IntToStr(tag) + u".qm1", 300, qmbs4k, tag));
    files.push_back(CreateTable(u"/db/mt4.qm1", 60, qmbs16k, 4));
    fBm->bmRemoveExcessBlocks(true, true);
    constexpr int cThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Seeded with the thread's index, so each thread asks for the same blocks in every
                // run; just the interleaving differs.
                std::mt19937 random(t);
                for (int i = 0; i < 800; ++i)
                {
                    uint32_t f = random() % files.size();
                    TqmBaseFile* file = files[f];
                    // Gives 1 to fiUsedBlocks - 1 and so leaves out block 0, the header, which
                    // does not hold the pattern.
                    TqmBlockNumber n = 1 + random() % (file->fiUsedBlocks - 1);
                    // Hot spot: a few blocks many threads want at once.
                    if (i % 4 == 0) n = 1 + i % 3;
                    try
                    {
                        // The files were created with seeds 1 to 4 in order, so the file at index
                        // f has seed f + 1. Failures are counted and asserted after the join.
                        if (!BlockHolds(file, n, PatternByte(f + 1, n))) failures++;
                    }
                    catch (...)
                    {
                        failures++;
                    }
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread may hold one block beyond the budget, at most 16 KB or four units: 256 + 4 * 8 =
    // 288.
    EXPECT_LE(fBm->ResidentUnits(cbsMapped), 256 + 4 * cThreads);
    EXPECT_GT(fBm->CacheEvictions(cbsMapped), 0);
}

TEST_F(BufferManagerTest, ScratchBlocksSpillToTheTemporaryStoreAndComeBack)
{
    fBm->SetMaxRAM(1);
    fBm->SetTempStoreSize(1);
    // Four times the whole budget: it may stay in memory while it is locked, but not once it is
    // unlocked and room is needed.
    TqmScratchBlockHandle a = fBm->CreateScratchBlock(qmbs4M);
    auto* p = static_cast<uint8_t*>(fBm->LockScratchBlock(a));
    // Marks one byte in each 4 KB page with the page number cut to a byte, so pages 0 and 256 both
    // carry 0. The check further down uses the same rule.
    for (size_t i = 0; i < 4194304; i += 4096)
        p[i] = uint8_t(i >> 12);
    fBm->UnlockScratchBlock(a, p);
    // Creating a second block makes the cache look for room, and the unlocked first one is what
    // can go.
    TqmScratchBlockHandle b = fBm->CreateScratchBlock(qmbs64k);
    EXPECT_GE(fBm->TempStore()->InUse(), 4194304) << "the unlocked 4 MB block went to the store";
    auto* again = static_cast<uint8_t*>(fBm->LockScratchBlock(a));
    bool same = true;
    for (size_t i = 0; i < 4194304; i += 4096)
        same = same && again[i] == uint8_t(i >> 12);
    EXPECT_TRUE(same);
    // Locked, it stays where it is.
    fBm->bmRemoveExcessBlocks(true, true);
    // Locks nest: this second lock returns the same address, and two unlocks are needed before a
    // third is refused.
    auto* still = static_cast<uint8_t*>(fBm->LockScratchBlock(a));
    EXPECT_EQ(still, again);
    fBm->UnlockScratchBlock(a, still);
    // The refused unlock leaves the lock count alone, so the unlock with the right pointer still
    // works below.
    EXPECT_THROW(fBm->UnlockScratchBlock(a, again + 1), EqmBufferManagerException)
        << "not the locked pointer";
    fBm->UnlockScratchBlock(a, again);
    EXPECT_THROW(fBm->UnlockScratchBlock(a, again), EqmBufferManagerException) << "not locked";
    fBm->FreeScratchBlock(a);
    EXPECT_THROW(fBm->LockScratchBlock(a), EqmBufferManagerException) << "a freed block's handle is stale";
    fBm->FreeScratchBlock(b);
    EXPECT_EQ(fBm->TempStore()->InUse(), 0);
    EXPECT_EQ(fBm->ResidentUnits(cbsMapped), 0);
}

TEST_F(BufferManagerTest, TemporaryFilesLiveInTheCacheAndTheStore)
{
    fBm->SetMaxRAM(1);
    fBm->SetTempStoreSize(1);
    TestTransaction trans(fBm);
    TqmBaseFile* file = AddTemporaryFile(trans, qmFileAttr(qmfaTemporary), 400, 7);
    // Clears the counters, so the write count checked below covers the commit alone.
    fFs.ResetCalls();
    trans.Commit();
    EXPECT_EQ(fFs.Calls(FileOp::Write, u"/db/"), 0u) << "nothing is written to a table file";
    EXPECT_GT(fBm->TempStore()->InUse(), 0) << "blocks beyond the budget went to the store";
    for (TqmBlockNumber n = 1; n < 400; ++n)
        ASSERT_TRUE(BlockHolds(file, n, PatternByte(7, n))) << n;
    EXPECT_LE(fBm->ResidentUnits(cbsMapped), 256);
    EXPECT_EQ(file->FileName(), u"(memory)");

    // Blocks a rollback took back are gone from the cache, so they have no content: a reader that still
    // knows their numbers (an index path, a hint) finds the zero block, not an error.
    {
        TestTransaction more(fBm);
        for (TqmBlockNumber n = 400; n < 410; ++n)
            WriteNewBlock(file, &more, n, PatternByte(8, n));
        more.Rollback();
    }
    for (TqmBlockNumber n = 400; n < 410; ++n)
    {
        TqmReleaseMethod blockRelease;
        PqmBlock block = nullptr;
        // A table file fails such a read with 9217 because the block is missing on disk. A
        // temporary file has no disk copy to ask, so the fetch succeeds and gives a block with
        // signature 0.
        ASSERT_NO_THROW(block = fBm->GetBlock(file, nullptr, n, false, blockRelease)) << n;
        EXPECT_EQ(qmBlockSignature(block), 0u) << n;
        blockRelease.Release(block);
    }
    EXPECT_TRUE(BlockHolds(file, 399, PatternByte(7, 399)));
}

TEST_F(BufferManagerTest, ATemporaryFileSpillsOnlyWhenTheBudgetAsksAndThenFirst)
{
    fBm->SetMaxRAM(1);
    fBm->SetTempStoreSize(1);
    TqmBaseFile* file = nullptr;
    {
        TestTransaction trans(fBm);
        file = AddTemporaryFile(trans, qmFileAttr(qmfaTemporary), 4, 3);
        trans.Commit();
    }
    EXPECT_EQ(fBm->TempStore()->InUse(), 0) << "within the budget a committed new block stays in memory";

    // A table file larger than the budget: the temporary blocks, though younger than anything the
    // cache held before, leave memory first, for the store; the table's blocks can be read again.
    CreateTable(u"/db/big.qm1", 300);
    // Starts at 0, as the header block is spilled too. FindBlock shows where a block is without
    // bringing it back, whereas the reads in the next loop do fetch it.
    for (TqmBlockNumber n = 0; n < 4; ++n)
        EXPECT_EQ(fBm->FindBlock(file, n)->ListState(), cbsStored) << n;
    for (TqmBlockNumber n = 1; n < 4; ++n)
        EXPECT_TRUE(BlockHolds(file, n, PatternByte(3, n))) << n;
    fBm->RemoveFile(file);
    EXPECT_EQ(fBm->TempStore()->InUse(), 0) << "a removed file leaves the store";
}

// A block of a temporary file nobody else reaches is written in its committed image, outside any
// transaction: refused wherever a version, a reader or another opener could tell; the change is what
// later readers, a spill to the store and a later rollback see.
TEST_F(BufferManagerTest, APrivateBlockIsWrittenInItsCommittedImageOnlyWhereNothingElseCanTell)
{
    fBm->SetMaxRAM(1);
    fBm->SetTempStoreSize(1);
    // Returns a committed temporary file of four blocks with seed 3. Its transaction has ended by
    // then, so no version stands in the way of the in-place writes.
    auto temporary = [this](TqmFileAttributes aAttributes)
    {
        TestTransaction trans(fBm);
        TqmBaseFile* file = AddTemporaryFile(trans, aAttributes, 4, 3);
        trans.Commit();
        return file;
    };
    TqmBaseFile* file = temporary(qmFileAttr(qmfaTemporary));
    TqmBaseFile* memTable = temporary(qmFileAttr(qmfaTemporary) | qmFileAttr(qmfaMemTable));
    TqmBaseFile* table = CreateTable(u"/db/t.qm1", 4);
    // Fills block 2 of aFile in place with aFill; false when refused.
    auto writeInPlace = [this](TqmBaseFile* aFile, TqmBlockNumber aBlock, uint8_t aFill)
    {
        TqmBufferManagerLock lock(fBm);
        PqmBlock image = fBm->PrivateImage(aFile, aBlock);
        if (!image) return false;
        // Filled while the lock is still held: after it is given up a reader could pin the image
        // or a transaction could copy it.
        FillBlock(aFile, image, aBlock, aFill);
        return true;
    };

    struct Case
    {
        const char* Label;
        // Before sets up the condition that must lead to a refusal and After takes it away again;
        // an empty function means there is nothing to do.
        std::function<void()> Before, After;
        TqmBaseFile* File;
        TqmBlockNumber Block;
    };
    // Holds the transaction between Before and After of the last case, which allocates it in one
    // lambda and frees it in the other.
    TestTransaction* open = nullptr;
    TqmBlockHolder reader;
    // A file of four blocks has numbers 0 to 3, so block 4 is the first one beyond it.
    const Case refused[] = {
        {"a table file", nullptr, nullptr, table, 2},
        {"an in-memory table", nullptr, nullptr, memTable, 2},
        {"block 0", nullptr, nullptr, file, 0},
        {"a block beyond the file", nullptr, nullptr, file, 4},
        {"a reader holds the block",
         [&] { reader.Block = fBm->GetBlock(file, nullptr, 2, false, reader.Release); },
         [&] { reader.Reset(); }, file, 2},
        {"another block changed in an open transaction",
         [&]
         {
             open = qmNew<TestTransaction>(fBm);
             // The change is in block 1 while the case asks for block 2: an open change anywhere
             // in the file is enough for a refusal.
             RewriteBlock(file, open, 1, PatternByte(4, 1));
         },
         [&]
         {
             open->Rollback();
             qmFree(std::exchange(open, nullptr));
         },
         file, 2},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.Label);
        if (c.Before) c.Before();
        const uint64_t changes = c.File->Changes();
        EXPECT_FALSE(writeInPlace(c.File, c.Block, PatternByte(9, c.Block)));
        EXPECT_EQ(c.File->Changes(), changes) << "nothing fetched";
        if (c.After) c.After();
        // The table was created with seed 1 and the temporary files with seed 3. Block 2 is
        // checked whichever block the case asked for, as a refused write must leave the file as it
        // was.
        EXPECT_TRUE(BlockHolds(c.File, 2, PatternByte(c.File == table ? 1 : 3, 2)));
    }

    const uint64_t changes = file->Changes();
    ASSERT_TRUE(writeInPlace(file, 2, PatternByte(5, 2)));
    EXPECT_GT(file->Changes(), changes) << "a memo of the image is stale";
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(5, 2)));
    // A transaction started now begins from the changed image, and its rollback returns to it.
    {
        TestTransaction later(fBm);
        EXPECT_TRUE(BlockHolds(file, 2, PatternByte(5, 2), &later));
        // The rollback has to return to the image written in place, pattern 5, and not to the
        // pattern 3 that was committed through a transaction.
        RewriteBlock(file, &later, 2, PatternByte(6, 2));
        later.Rollback();
    }
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(5, 2)));
    // Spilled to the store for a table larger than the budget, the change comes back with the block;
    // written again once back, the store's copy does not stand for it.
    CreateTable(u"/db/big.qm1", 300);
    EXPECT_EQ(fBm->FindBlock(file, 2)->ListState(), cbsStored);
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(5, 2)));
    ASSERT_TRUE(writeInPlace(file, 2, PatternByte(7, 2)));
    // A second large table pushes block 2 out again; reading pattern 7 afterwards shows that it
    // was stored anew and the older copy with pattern 5 was not reused.
    CreateTable(u"/db/big2.qm1", 300);
    EXPECT_EQ(fBm->FindBlock(file, 2)->ListState(), cbsStored);
    EXPECT_TRUE(BlockHolds(file, 2, PatternByte(7, 2)));
    // The neighbouring blocks still have the pattern of their creation, so the writes in place
    // touched block 2 alone.
    for (TqmBlockNumber n : {1u, 3u})
        EXPECT_TRUE(BlockHolds(file, n, PatternByte(3, n))) << n;
}

TEST_F(BufferManagerTest, TheStoreIsNotReplacedWhileItHoldsBlocks)
{
    fBm->SetTempStoreSize(1);
    // Setting a size takes up no space by itself, so the store still reports 0.
    EXPECT_EQ(fBm->TempStoreSize(), 0);
    TqmScratchBlockHandle h = fBm->CreateScratchBlock(qmbs4k);
    fBm->SetMaxRAM(1);
    {
        TqmBufferManagerLock lock(fBm);
        // Writes one block straight into the store, so that it holds something without depending
        // on what the cache chooses to evict. The temporary vector lives until the end of the
        // statement, long enough for the call.
        fBm->TempStore()->WriteBlock(std::vector<uint8_t>(4096).data(), qmbs4k);
    }
    EXPECT_THROW(fBm->SetTempStoreSize(0), EqmBufferManagerException);
    fBm->FreeScratchBlock(h);
}

TEST_F(BufferManagerTest, BudgetAndStatistics)
{
    TqmMemoryStatusEx status;
    ASSERT_TRUE(qmGlobalMemoryStatusEx(status));
    fBm->SetMaxRAM(2000);
    // A shift by 20 turns bytes into megabytes, and 80 percent of that is the limit up to 1536. A
    // machine with 1000 MB gives 1000 * 8 / 10 = 800, while one with 4000 MB gives 3200 and is cut
    // to 1536.
    EXPECT_EQ(fBm->MaxRAM(), std::min<int64_t>(1536, int64_t(status.ullTotalPhys >> 20) * 8 / 10));
    EXPECT_FALSE(fBm->UseAllocated()) << "no physical-memory pools on this system";
    fBm->SetMaxRAM(10);
    // 10 << 7 is 1280 units of 4 KB, half of the 2560 in 10 MB; this is one of the two shares of
    // the budget.
    EXPECT_EQ(fBm->MaxPages(cbsMapped, false), 10 << 7);
    EXPECT_EQ(fBm->MaxPages(cbsAllocated, false), 0);
    EXPECT_GE(fBm->AvailableRAM(), 0);

    TqmBaseFile* file = CreateTable(u"/db/stats.qm1", 3);
    CloseTable(file);
    file = OpenTable(u"/db/stats.qm1");
    // These calls are made for their effect on the counters: blocks 1 and 2 are read from the
    // file, and the second visit to block 1 finds it cached.
    BlockHolds(file, 1, PatternByte(1, 1));
    BlockHolds(file, 2, PatternByte(1, 2));
    BlockHolds(file, 1, PatternByte(1, 1));

    TStringList captions, values, statics;
    fBm->GetStatsCaptions(captions);
    fBm->GetStatsValues(values);
    fBm->GetStatsValuesStatic(statics);
    ASSERT_EQ(captions.Count(), 14 + 4) << "14 rows of the cache, then the store's";
    ASSERT_EQ(values.Count(), captions.Count());
    ASSERT_EQ(statics.Count(), captions.Count());
    const char16_t* expected[] = {u"AWE Edition",
                                  u"Block Cache Available",
                                  u"Block Cache Used",
                                  u"Block Cache Miss",
                                  u"Block Cache Hit ",
                                  u"Block Cache Eviction ",
                                  u"Transactions Commited",
                                  u"Transactions Commited Nested",
                                  u"Transactions Rolledback",
                                  u"Transactions Rolledback Nested",
                                  u"Transactions Deadlocked",
                                  u"Transactions Corrupted",
                                  u"Blocks Read",
                                  u"Blocks Written",
                                  u"Temporary Storage Total Size"};
    // Covers the 14 rows of the cache and the first of the four that the store adds.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(captions.Get(i), expected[i]) << i;
    EXPECT_EQ(values.Get(0), u"No");
    // 10 MB is 10 * 1024 = 10240 KB, shown with a thousands separator.
    EXPECT_EQ(values.Get(1), u"10,240 kbyte");
    // The test starts no transaction itself, so this is the commit made while the table was
    // created.
    EXPECT_EQ(values.Get(6), u"1") << "one commit";
    EXPECT_EQ(values.Get(12), u"3") << "block 0, then blocks 1 and 2";
    // The table has three blocks, and creating it wrote each of them once, the header included.
    EXPECT_EQ(values.Get(13), u"3");
    EXPECT_EQ(statics.Get(1), u"0 kbyte");
    EXPECT_EQ(statics.Get(13), u"0");
}

} // namespace
} // namespace qm::test
