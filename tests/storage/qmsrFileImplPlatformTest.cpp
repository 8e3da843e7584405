/*
 * Tests table and journal files at block level: opening and sharing, sequential and positioned
 * I/O, the write queue, durability after a power cut, block iteration and reading ahead. Blocks
 * changed in a transaction are queued on their file by CommitTransaction, and the flush list then
 * writes and syncs them. The file system's call counts show how much I/O a step made, so they are
 * reset just before that step. Restart empties the block cache, which makes later checks read what
 * is on disk.
 */
#include "storage/StorageTestSupport.h"

#include "platform/WideStrings.h"

#include <vector>

namespace qm::test
{
namespace
{

class BlockFileTest : public StorageFixture
{
  protected:
    // Serves table files and default files alike. The cast is unchecked, so it relies on Alloc
    // making a TqmBasePlatformFile in both cases.
    TqmBasePlatformFile* NewFile(bool aForTable, const std::u16string& aName)
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(aForTable, aName, fBm);
        fFiles.push_back(file);
        return static_cast<TqmBasePlatformFile*>(file);
    }

    // Reads the file past the buffer manager, so the result is what was written and not a block
    // still held in memory.
    std::vector<uint8_t> FileBytes(const std::u16string& aName)
    {
        auto f = fFs.Open(aName, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        std::vector<uint8_t> bytes(f->Size());
        if (!bytes.empty()) f->ReadExactAt(0, bytes.data(), bytes.size());
        return bytes;
    }
};

TEST_F(BlockFileTest, OpenModesNamesAndOpenErrors)
{
    TqmBasePlatformFile* file = NewFile(true, u"/db/Orders.qm1");
    // The last argument is true where the file may have to be created; with false, as for
    // missing.qm1 below, an absent file is an error.
    file->OpenFile(omReadWrite, smExclusive, true, true);
    EXPECT_TRUE(file->FileIsOpen());
    // One code covers both misuses: opening a file that is already open, and using one that is
    // closed.
    ExpectCode(15360, [&] { file->OpenFile(omReadWrite, smExclusive, false, false); });
    file->CloseFile();
    EXPECT_FALSE(file->FileIsOpen());
    ExpectCode(15360, [&] { file->FileSize(); });

    // The name is found regardless of case; a read-only file opens read-only.
    fFs.SetReadOnly(u"/db/Orders.qm1", true);
    TqmBasePlatformFile* again = NewFile(true, u"/db/ORDERS.QM1");
    again->OpenFile(omReadWrite, smShared, false, false);
    EXPECT_EQ(again->fiOpenMode, omReadOnly);
    again->CloseFile();

    // A failed open keeps its error: every I/O reports it until the file is closed.
    TqmBasePlatformFile* missing = NewFile(true, u"/db/missing.qm1");
    // The text is kept because two places must agree: the number 2 in the message and the ENOENT
    // that OpenError returns.
    std::u16string message =
        ExpectCode(9221, [&] { missing->OpenFile(omReadWrite, smShared, false, false); });
    EXPECT_TRUE(Contains(message, u"INTERNAL: File could not be opened [/db/missing.qm1, error 2, "));
    EXPECT_EQ(missing->OpenError(), uint32_t(ENOENT));
    ExpectCode(9221, [&] { missing->FileSize(); });
    missing->CloseFile();
    EXPECT_EQ(missing->OpenError(), 0u);
    ExpectCode(15360, [&] { missing->FileSize(); });

    // Share modes refuse a second writer.
    TqmBasePlatformFile* first = NewFile(true, u"/db/shared.qm1");
    first->OpenFile(omReadWrite, smExclusive, false, true);
    TqmBasePlatformFile* second = NewFile(true, u"/db/shared.qm1");
    // Even a read-only, shared open is refused while the exclusive one stands.
    ExpectCode(9221, [&] { second->OpenFile(omReadOnly, smShared, false, false); });
}

TEST_F(BlockFileTest, SequentialIOOfDefaultFilesAndNoneOnTableFiles)
{
    TqmBasePlatformFile* journal = NewFile(false, u"/db/1.n$2");
    journal->OpenFile(omReadWrite, smExclusive, true, true);
    const char text[] = "0123456789";
    // The array holds 11 bytes with its terminator; writing 10 keeps the terminator out of the
    // file. Two writes without a seek make 20 bytes, as the first one moves the position on.
    journal->WriteFileExact(10, text);
    journal->WriteFileExact(10, text);
    EXPECT_EQ(journal->PositionFileEOF(), 20);
    char buffer[32] = {};
    // A plain read may come up short: from offset 5 of 20 bytes, 15 are left of the 32 asked for.
    // It ends at offset 20, so the sequential read below gets nothing and that is no error.
    EXPECT_EQ(journal->ReadFileAt(5, 32, buffer), 15u);
    EXPECT_EQ(std::string(buffer, 15), "567890123456789");
    EXPECT_EQ(journal->ReadFile(4, buffer), 0u) << "at the end";
    // An exact read must get all it asks for: 15 + 10 is 25, past the end at 20, so it fails
    // instead of returning the 5 bytes left.
    std::u16string message = ExpectCode(9217, [&] { journal->ReadFileExactAt(15, 10, buffer); });
    EXPECT_TRUE(
        Contains(message, u"INTERNAL: Could not read exact number of bytes from file [/db/1.n$2, 10 bytes]"));
    ExpectCode(9217, [&] { journal->SeekFile(-1); });

    TqmBasePlatformFile* table = NewFile(true, u"/db/t.qm1");
    table->OpenFile(omReadWrite, smExclusive, false, true);
    struct Case
    {
        const char* What;
        uint32_t Code;
        const char16_t* Text;
        std::function<void()> Call;
    };
    // Table files take only calls that name their offset. The sequential ones fail with
    // EOPNOTSUPP, each under the code and text of its own kind of operation.
    for (const Case& c :
         {Case{"read", 9217, u"Error when reading from file", [&] { table->ReadFile(4, buffer); }},
          Case{"exact read", 9217, u"Error when reading from file", [&] { table->ReadFileExact(4, buffer); }},
          Case{"write", 9218, u"Error when writing to file", [&] { table->WriteFileExact(4, buffer); }},
          Case{"end", 9218, u"Error when setting end-of-file", [&] { table->PositionFileEOF(); }}})
    {
        SCOPED_TRACE(c.What);
        message = ExpectCode(c.Code, c.Call);
        EXPECT_TRUE(Contains(message, c.Text));
        EXPECT_TRUE(Contains(message, u"error " + IntToStr(EOPNOTSUPP)));
    }
    // Writing past the end of an empty file extends it: 8192 + 10 = 8202. Offset 8195 is then the
    // fourth byte of the text, hence "3456".
    table->WriteFileExactAt(8192, 10, text);
    EXPECT_EQ(table->FileSize(), 8202);
    EXPECT_EQ(table->ReadFileAt(8195, 4, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
}

TEST_F(BlockFileTest, FlushWritesNewBlocksFirstHeaderLastAndGrowsOnce)
{
    struct Case
    {
        TqmGrowSize Grow;
        uint32_t Blocks; // file size after the flush, in blocks
    };
    // Blocks 0, 5 and 9 of a 6-block file: 9, then 5, then 0, the file grown to 10 blocks (or to the
    // next multiple of the growth step).
    for (Case c : {Case{1, 10}, Case{4, 12}})
    {
        SCOPED_TRACE(c.Grow);
        std::u16string name = u"/db/grow" + IntToStr(c.Grow) + u".qm1";
        TqmBaseFile* file = CreateTable(name, 6);
        auto* pf = static_cast<TqmBasePlatformFile*>(file);
        EXPECT_EQ(file->FileSize(), 6 * 4096);
        file->fiGrowSize = c.Grow;
        // Three blocks change: 5 is an existing one, 9 lies past the old end, and the new used
        // count changes block 0.
        TestTransaction trans(fBm);
        RewriteBlock(file, &trans, 5, 0x55);
        WriteNewBlock(file, &trans, 9, 0x99);
        SetUsedBlocks(file, &trans, 10);
        TqmFlushList list;
        fBm->CommitTransaction(&trans, &list, false);
        // The header goes last because it holds the used-block count: it must not announce block 9
        // before that block is written.
        EXPECT_EQ(pf->QueuedBlockNumbers(), (std::vector<TqmBlockNumber>{9, 5, 0}));
        // Block 9 needs 10 blocks. A growth step of 1 gives exactly 10; a step of 4 rounds up to
        // 12, so blocks 10 and 11 are spare and the used count stays 10.
        EXPECT_EQ(file->FileSize(), int64_t(c.Blocks) * 4096) << "grown before writing";
        fFs.ResetCalls();
        EXPECT_TRUE(list.Flush(false));
        EXPECT_EQ(fFs.Calls(FileOp::Write, name), 3u);
        EXPECT_EQ(fFs.Calls(FileOp::Sync, name), 1u) << "every commit is made durable";
        EXPECT_EQ(pf->QueuedBlocks(), 0u);
        std::vector<uint8_t> bytes = FileBytes(name);
        EXPECT_EQ(bytes[9 * 4096 + 100], 0x99);
        EXPECT_EQ(bytes[5 * 4096 + 100], 0x55);
        EXPECT_EQ(qmGetCardinal(bytes.data(), qmhoUsedBlocks), 10u);
        EXPECT_EQ(file->fiUsedBlocks, 10u);
    }
}

TEST_F(BlockFileTest, BlockQueuedTwiceIsWrittenOnceAndFailSafeSyncs)
{
    TqmBaseFile* file = CreateTable(u"/db/twice.qm1", 4);
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 2, 0x22);
    SetUsedBlocks(file, &trans, 4);
    TqmFlushList list;
    fBm->CommitTransaction(&trans, &list, false);
    // Block 0 is already in the queue; queue it again as a second commit before the flush would.
    TqmReadOnlyBlock* zero = fBm->FindBlock(file, 0);
    // Block 0 is queued by the commit because its used count was set. A second entry must not
    // cause a second write: blocks 2 and 0 make two writes, where counting the entry again would
    // make three.
    file->WriteBlock(zero);
    fFs.ResetCalls();
    EXPECT_TRUE(list.Flush(true));
    EXPECT_EQ(fFs.Calls(FileOp::Write, u"twice"), 2u);
    EXPECT_EQ(fFs.Calls(FileOp::Sync, u"twice"), 1u);
    EXPECT_FALSE(zero->Unwritten());
}

TEST_F(BlockFileTest, SyncedCommitSurvivesAPowerCutAndUnsyncedMayNot)
{
    CreateTable(u"/db/power.qm1", 3);
    fFs.PowerCut();
    Restart();
    TqmBaseFile* reopened = OpenTable(u"/db/power.qm1");
    EXPECT_TRUE(BlockHolds(reopened, 2, PatternByte(1, 2))) << "a fail-safe flush made the new file durable";
    EXPECT_EQ(reopened->fiUsedBlocks, 3u);

    TestTransaction trans(fBm);
    trans.FailSafe = false;
    RewriteBlock(reopened, &trans, 2, 0x77);
    trans.Commit();
    // This only shows that the running process sees the change. The check after the cut and
    // Restart is the one that shows it reached the disk.
    EXPECT_TRUE(BlockHolds(reopened, 2, 0x77));
    fFs.PowerCut();
    Restart();
    TqmBaseFile* after = OpenTable(u"/db/power.qm1");
    EXPECT_TRUE(BlockHolds(after, 2, 0x77)) << "a commit is durable even without fail-safe mode";
}

TEST_F(BlockFileTest, MaxFileSizeIsARealLimit)
{
    // The cast comes before the shift because shifting a 32-bit int by 32 bits is undefined.
    EXPECT_GT(qmMaxFileSizeForPath(u"/db/x.qm1"), int64_t(1) << 32);
    fFs.AddFault({FileOp::MaxFileSize, {}, 0, true, EIO});
    EXPECT_GT(qmMaxFileSizeForPath(u"/db/x.qm1"), int64_t(1) << 32) << "an unanswered volume is not full";
    // The fault is not cleared until the end, so the table is made while the volume's limit cannot
    // be asked; its block limit is then the full 32-bit range.
    TqmBaseFile* file = CreateTable(u"/db/limit.qm1", 1);
    EXPECT_EQ(file->fiMaxBlocks, 0xFFFFFFFFu);
    fFs.ClearFaults();
}

TEST_F(BlockFileTest, IterateBlocksVisitsEveryBlockAndStops)
{
    TqmBaseFile* file = CreateTable(u"/db/iter.qm1", 5);
    struct Seen
    {
        std::vector<TqmBlockNumber> Numbers;
        // No block of these small files has this number, so by default the walk runs to its end.
        // Assigning an empty value to seen restores it.
        TqmBlockNumber StopAt = 0xFFFFFFFF;
    } seen;
    auto visit = [](void* aCookie, TqmBlockNumber aNr, PqmBlock aBlock)
    {
        auto* s = static_cast<Seen*>(aCookie);
        EXPECT_NE(aBlock, nullptr);
        EXPECT_EQ(qmBlockNumberOf(aBlock), aNr);
        s->Numbers.push_back(aNr);
        return aNr == s->StopAt ? birStop : birContinue;
    };
    EXPECT_EQ(file->IterateBlocks(&seen, visit), birContinue);
    EXPECT_EQ(seen.Numbers, (std::vector<TqmBlockNumber>{0, 1, 2, 3, 4}));
    seen = {};
    seen.StopAt = 2;
    // The block that answers birStop has been visited itself: stopping at 2 leaves 0, 1 and 2 in
    // the list. The walk hands the callback's answer back to its caller.
    EXPECT_EQ(file->IterateBlocksRaw(&seen, visit), birStop);
    EXPECT_EQ(seen.Numbers.size(), 3u);

    TqmBasePlatformFile* empty = NewFile(true, u"/db/empty.qm1");
    empty->OpenFile(omReadWrite, smExclusive, false, true);
    seen = {};
    EXPECT_EQ(empty->IterateBlocks(&seen, visit), birContinue);
    EXPECT_TRUE(seen.Numbers.empty());
}

TEST_F(BlockFileTest, ReadAheadTakesForwardWalksInRunsAndNeverOldBytes)
{
    // Blocks 1 to 39 of a 40-block file, each checked, the file's reads counted: a forward walk grows
    // its runs up to 64 KB (1, 2, 4, 8, 16, and the 8 left); a walk in any other order reads block by
    // block as without reading ahead.
    struct Case
    {
        const char16_t* Name;
        bool Ahead;
        bool Forward;
        uint64_t Reads;
    };
    for (Case c : {Case{u"/db/off.qm1", false, true, 39}, Case{u"/db/forward.qm1", true, true, 6},
                   Case{u"/db/backward.qm1", true, false, 39}})
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Name));
        CreateTable(c.Name, 40);
        // Without this the blocks just created could be answered from the cache and the read
        // counts would mean nothing.
        Restart();
        TqmBaseFile* file = OpenTable(c.Name, omReadOnly);
        file->SetReadAhead(c.Ahead);
        fFs.ResetCalls();
        for (TqmBlockNumber i = 1; i < 40; ++i)
        {
            // Forward, the runs are block 1, 2 to 3, 4 to 7, 8 to 15, 16 to 31 and 32 to 39, six
            // reads in all. Backward, the numbers go from 39 down to 1 and no run ever forms.
            const TqmBlockNumber n = c.Forward ? i : 40 - i;
            EXPECT_TRUE(BlockHolds(file, n, PatternByte(1, n))) << n;
        }
        EXPECT_EQ(fFs.Calls(FileOp::Read, c.Name), c.Reads);
        file->SetReadAhead(false);
        Restart();
    }

    // A write through the file drops the run read before it: a block of that run is read again, with
    // the new bytes.
    CreateTable(u"/db/rewrite.qm1", 20);
    Restart();
    TqmBaseFile* file = OpenTable(u"/db/rewrite.qm1");
    file->SetReadAhead(true);
    for (TqmBlockNumber n = 1; n <= 4; ++n)
        EXPECT_TRUE(BlockHolds(file, n, PatternByte(1, n)));
    // Block 6 lies in the run of blocks 4 to 7, not in the cache.
    std::vector<uint8_t> image(4096);
    FillBlock(file, image.data(), 6, 0x66);
    // Written through the file and not the buffer manager, so only the file itself can know that
    // its run has become stale.
    file->WriteFileExactAt(6 * 4096, 4096, image.data());
    EXPECT_TRUE(BlockHolds(file, 6, 0x66));
    EXPECT_TRUE(BlockHolds(file, 7, PatternByte(1, 7)));
}

TEST_F(BlockFileTest, RelativeNamesAndFileName)
{
    // The file is never opened: the name functions work on the path alone, so the folder need not
    // exist.
    TqmBaseFile* file = TqmBaseFile::Alloc(true, u"/db/sub/t.qm1", fBm);
    fFiles.push_back(file);
    EXPECT_EQ(file->fiPath, u"/db/sub/");
    EXPECT_EQ(file->FileName(), u"/db/sub/t.qm1");
    // The blanks around the name are trimmed before it is joined to the file's own folder; a name
    // that starts at the root is left as it is.
    EXPECT_EQ(file->ExpandRelativeFileName(u" blob.dat "), u"/db/sub/blob.dat");
    EXPECT_EQ(file->ExpandRelativeFileName(u"/other/x"), u"/other/x");
    // With the temporary attribute the path is no longer shown, although the file was allocated
    // with one.
    file->fiAttributes = qmFileAttr(qmfaTemporary);
    EXPECT_EQ(file->FileName(), u"(memory)");
}

} // namespace
} // namespace qm::test
