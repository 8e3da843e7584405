/*
 * Drives the transaction journal through commits that succeed, fail or are cut off, and checks
 * what recovery then makes of the table files. Most tests fill tables with known bytes, arm a
 * fault or forge a journal, restart, run Check on the folder, and compare blocks read straight
 * from the file. The crash tests instead plan random transactions from a seed, run them, stop at a
 * chosen file operation, and read the recovered tables back into a model for comparison. In both
 * styles the crash or restart comes before Check, and Check before the tables are opened again, so
 * that the result comes from the files and not from cached blocks. A last test commits from
 * several threads at once and checks the same blocks in memory and after recovery.
 */
#include "storage/StorageTestSupport.h"

#include "storage/qmseJournalEngine.h"

#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"
#include "platform/PosixFileSystem.h"
#include "platform/WideStrings.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::test
{
namespace
{

// Recovery hook events as the tests see them.
struct HookLog
{
    // Static because the recovery hook is stored as a plain function pointer and has no object to
    // write to. SetUp clears it, so a test sees its own events alone.
    static inline std::vector<std::pair<int, std::u16string>> Events;
    static bool Hook(int aEvent, const std::u16string&, const std::u16string&, const std::u16string& aMessage,
                     const std::u16string& aJournal)
    {
        // The second value is the journal's path for event 1 and the message text for other
        // events. As the tests below show, 1 reports a journal dropped as incomplete, 2 a replay
        // that failed, and 3 a file that is no journal.
        Events.emplace_back(aEvent, aEvent == 1 ? aJournal : aMessage);
        return true;
    }
};

// Adds journal listing and raw disk access to the storage fixture, whose fFs and fBm the tests use
// directly.
class JournalTest : public StorageFixture
{
  protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        HookLog::Events.clear();
    }
    void TearDown() override
    {
        // The hook is process-wide, so it is taken out here; otherwise a later test would still
        // report its recoveries into HookLog.
        qmJournalRecoveryHook.store(nullptr);
        StorageFixture::TearDown();
    }

    std::vector<uint8_t> Bytes(const std::u16string& aName) { return FileBytes(aName); }
    void WriteBytes(const std::u16string& aName, const std::vector<uint8_t>& aData)
    {
        PutFileBytes(aName, aData);
    }
    // Returns full paths by joining aFolder and the name, so aFolder must end with a slash. The
    // extension is compared with its case: a file named 1.N$2 is not listed.
    std::vector<std::u16string> Journals(const std::u16string& aFolder = u"/db/")
    {
        std::vector<std::u16string> names;
        for (const FileInfo& info : fFs.ListDirectory(aFolder))
            if (info.Name.ends_with(u".n$2")) names.push_back(aFolder + info.Name);
        return names;
    }
    // Reads byte 1000 of a block, well past its header, which stands for the fill of the whole
    // block. It goes to the file and not through the buffer manager. Block 3 of a 4096-byte table
    // gives offset 3 * 4096 + 1000 = 13288; aBlockSize must be the table's own.
    uint8_t DiskByte(const std::u16string& aName, TqmBlockNumber aBlock, uint32_t aBlockSize = 4096)
    {
        auto file = fFs.Open(aName, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        uint8_t b = 0;
        file->ReadAt(uint64_t(aBlock) * aBlockSize + 1000, &b, 1);
        return b;
    }
    // A block image as the test tables hold them.
    static std::vector<uint8_t> Image(TqmBlockNumber aBlock, uint8_t aFill, uint32_t aSize = 4096)
    {
        // The fill goes in first and the header fields are then written over its first 16 bytes,
        // so byte 1000, which DiskByte reads, still holds aFill.
        std::vector<uint8_t> image(aSize, aFill);
        qmPutCardinal(image.data(), 0, cTestSignature);
        qmPutCardinal(image.data(), 4, aBlock);
        qmPutInt64(image.data(), 8, 0);
        return image;
    }
};

// Follows one table through three stages: a commit cut in the middle, whose journal is read byte
// by byte; the replay that takes it back; and commits that succeed, whose file operations are
// counted.
TEST_F(JournalTest, ACommitJournalsBeforeImagesAndLeavesNoCompleteJournal)
{
    TqmBaseFile* file = CreateTable(u"/db/j.qm1", 4);
    // This copy serves twice: the before images in the journal must equal its blocks, and the file
    // must equal it again after the replay.
    const std::vector<uint8_t> before = Bytes(u"/db/j.qm1");
    TestTransaction trans(fBm);
    RewriteBlock(file, &trans, 2, 0x22);
    WriteNewBlock(file, &trans, 4, 0x44);
    SetUsedBlocks(file, &trans, 5);
    // Stop the commit after its first table write: the journal is complete on disk, the table holds
    // part of the commit.
    fFs.AddFault({FileOp::Write, u"j.qm1", 1, false, EIO});
    // An I/O error in the durable phase does not come out as an exception; it shows in
    // LastFlushOk. The fault lets one write to the table pass and fails the next.
    trans.Commit();
    EXPECT_FALSE(trans.LastFlushOk);
    EXPECT_TRUE(file->Failed()) << "part of the commit may be in the file";
    ASSERT_EQ(Journals().size(), 1u);
    std::vector<uint8_t> j = Bytes(Journals()[0]);
    // The journal header is 12 bytes: signature, completion mark, and the kind combined with the
    // checksum flag. The first record follows directly.
    ASSERT_GE(j.size(), 12u);
    EXPECT_EQ(qmGetCardinal(j.data(), 0), qmJournalHeaderSignature);
    EXPECT_EQ(qmGetCardinal(j.data(), 4), qmJournalComplete);
    EXPECT_EQ(qmGetCardinal(j.data(), 8), qmjkBeforeImages | qmjkCrc32c);
    // Records in the transaction's order: block 2, the new block 4 (no image), block 0; then the end.
    size_t at = 12;
    struct Expected
    {
        TqmBlockNumber Block;
        bool Image;
    };
    // With R as the record size, the records lie at 12, 12 + R + 4096 and 12 + 2R + 4096, and the
    // end record at 12 + 3R + 8192. Block 4 is new and has no earlier content to restore, so no
    // image follows its record and the next one starts right after it.
    for (Expected e : {Expected{2, true}, Expected{4, false}, Expected{0, true}})
    {
        SCOPED_TRACE(e.Block);
        ASSERT_LE(at + qmJournalRecordSize, j.size());
        EXPECT_EQ(qmGetCardinal(j.data(), at), qmJournalRecordSignature);
        EXPECT_EQ(qmGetCardinal(j.data(), at + 4), e.Block);
        EXPECT_EQ(j[at + 8], uint8_t(qmbs4k));
        EXPECT_EQ(j[at + 9], qmjiBeforeImage);
        EXPECT_EQ(j[at + 10],
                  (e.Image ? 0 : qmjfNoImage) | qmjfAfterChecksum | qmjfStoredAfterChecksum | qmjfUtf8Name);
        // Byte 12 of a record holds the length of the name and the name starts at byte 13;
        // "/db/j.qm1" takes nine bytes.
        EXPECT_EQ(j[at + 12], 9) << "the full name of the table";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&j[at + 13]), 9), "/db/j.qm1");
        at += qmJournalRecordSize;
        if (e.Image)
        {
            EXPECT_TRUE(std::equal(j.begin() + long(at), j.begin() + long(at + 4096),
                                   before.begin() + e.Block * 4096))
                << "the committed content before the transaction";
            at += 4096;
        }
    }
    EXPECT_EQ(qmGetCardinal(j.data(), at), qmJournalRecordSignature);
    EXPECT_EQ(j[at + 9], qmjiEnd);
    // The end record keeps the transaction's 64-bit LSN at offset 12, where block records keep the
    // length and start of a name.
    EXPECT_EQ(qmGetInt64(j.data(), at + 12), trans.LSN());
    // The file is allocated ahead with zeros past the journal.
    ASSERT_GE(j.size(), at + qmJournalRecordSize);
    EXPECT_TRUE(
        std::all_of(j.begin() + long(at + qmJournalRecordSize), j.end(), [](uint8_t b) { return b == 0; }));

    // The next start replays it: the file is exactly as before the commit.
    Restart();
    Tqm1xJournalEngine::Check(u"alias", u"/db");
    EXPECT_TRUE(Journals().empty());
    std::vector<uint8_t> after = Bytes(u"/db/j.qm1");
    // Only the length of the earlier copy is compared, so bytes the cut commit may have appended
    // do not count. That the table ignores them is checked through fiUsedBlocks below.
    after.resize(before.size());
    EXPECT_EQ(after, before);
    TqmBaseFile* reopened = OpenTable(u"/db/j.qm1");
    EXPECT_EQ(reopened->fiUsedBlocks, 4u);
    EXPECT_TRUE(BlockHolds(reopened, 2, PatternByte(1, 2)));

    // A commit that went through syncs its journal and its table, nothing else; its journal is left
    // for the folder's next commit, and recovery finds the commit whole and undoes nothing.
    TestTransaction first(fBm);
    RewriteBlock(reopened, &first, 2, 0x23);
    first.Commit();
    ASSERT_TRUE(first.LastFlushOk) << "the folder's journal file is made (and its name synced) once";
    TestTransaction next(fBm);
    RewriteBlock(reopened, &next, 3, 0x33);
    // The counters are cleared after the block was changed and directly before the commit, so they
    // cover the commit alone. The previous commit already made the journal file, which keeps the
    // cost of making it out of the count.
    fFs.ResetCalls();
    next.Commit();
    ASSERT_TRUE(next.LastFlushOk);
    EXPECT_EQ(fFs.Calls(FileOp::Sync, u".n$2"), 1u);
    EXPECT_EQ(fFs.Calls(FileOp::Sync, u"j.qm1"), 1u);
    // The total must equal the two syncs counted above, which proves that no directory and no
    // further file was synced.
    EXPECT_EQ(fFs.Calls(FileOp::Sync) + fFs.Calls(FileOp::SyncDirectory), 2u);
    EXPECT_EQ(fFs.Calls(FileOp::Write, u".n$2"), 1u) << "one write into the allocated journal file";
    EXPECT_EQ(fFs.Calls(FileOp::SetSize), 0u) << "no file changes its size";
    qmJournalRecoveryHook.store(&HookLog::Hook);
    // A power cut, unlike a plain restart, drops what was not synced. The 0x33 found below
    // therefore shows that the commit had reached the disk when it returned.
    fFs.PowerCut();
    ASSERT_EQ(Journals().size(), 1u) << "the journal file is kept for the next commit";
    Tqm1xJournalEngine::Check(u"alias", u"/db/");
    EXPECT_EQ(DiskByte(u"/db/j.qm1", 3), 0x33) << "a returned commit is durable and never undone";
    ASSERT_EQ(HookLog::Events.size(), 1u);
    EXPECT_EQ(HookLog::Events[0].first, 1) << "the retired journal counts as incomplete";
    EXPECT_TRUE(Journals().empty());
}

// Fails the commit at each of four steps in turn, each time on a new table. A failure before the
// first table write must leave the table usable; a later one must block it until recovery has run.
TEST_F(JournalTest, EveryFailurePointOfTheDurablePhase)
{
    struct Case
    {
        const char* Name;
        FileOp Op;
        const char16_t* Path;
        // The number of matching operations that pass before the fault strikes: 0 fails the first
        // one, 1 lets one through and fails the second.
        uint64_t After;
        bool TablesTouched; // else the commit is taken back and the file goes on
        bool Whole;         // the table files hold the whole commit, so recovery keeps it
    };
    const Case cases[] = {
        {"journal write", FileOp::Write, u".n$2", 0, false, false},
        {"journal sync", FileOp::Sync, u".n$2", 0, false, false},
        {"table write", FileOp::Write, u".qm1", 1, true, false},
        // Written, not synced, and no power cut followed: the recovery finds the commit whole.
        {"table sync", FileOp::Sync, u".qm1", 0, true, true},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const std::u16string name = u"/db/f" + IntToStr(++round) + u".qm1";
        TqmBaseFile* file = CreateTable(name, 4);
        TestTransaction trans(fBm);
        // Two blocks are changed so that the table write case, which lets one write pass, leaves
        // the file with one new block and one old one.
        RewriteBlock(file, &trans, 1, 0x11);
        RewriteBlock(file, &trans, 3, 0x33);
        fFs.AddFault({c.Op, c.Path, c.After, false, EIO});
        trans.Commit();
        EXPECT_FALSE(trans.LastFlushOk);
        EXPECT_FALSE(trans.LastFailReason.empty());
        EXPECT_EQ(file->Failed(), c.TablesTouched);
        TestTransaction next(fBm);
        // Once a table write has been tried, file and memory may differ, so the table refuses
        // changes with code 9218. Before that point the commit can be undone in memory, and the
        // same table takes the next commit without a restart.
        if (c.TablesTouched)
        {
            std::u16string message = ExpectCode(9218, [&] { RewriteBlock(file, &next, 2, 0x22); });
            EXPECT_TRUE(Contains(message, u"takes no further changes"));
        }
        else
        {
            EXPECT_TRUE(BlockHolds(file, 1, PatternByte(1, 1))) << "the commit was taken back";
            RewriteBlock(file, &next, 2, 0x22);
            next.Commit();
            EXPECT_TRUE(next.LastFlushOk) << "a new journal is made";
        }
        next.Rollback();
        fFs.ClearFaults();
        // After a restart every file shows the state before the failed commit.
        Restart();
        Tqm1xJournalEngine::Check(u"", u"/db/");
        EXPECT_TRUE(Journals().empty());
        // In the table sync case both blocks are in the file, so recovery keeps 0x11 and 0x33. In
        // the table write case one of the two is missing, so both go back to their pattern.
        EXPECT_EQ(DiskByte(name, 1), c.Whole ? 0x11 : PatternByte(1, 1));
        EXPECT_EQ(DiskByte(name, 3), c.Whole ? 0x33 : PatternByte(1, 3));
        // Block 2 holds 0x22 only in the cases where the table still took the second transaction;
        // in the others that change was refused.
        EXPECT_EQ(DiskByte(name, 2), c.TablesTouched ? PatternByte(1, 2) : 0x22);
    }
}

// A journal whose commit was taken back, or whose delete on detach failed, describes nothing to
// recover: it goes before any later commit of its folder, which is refused while it cannot go. A clean
// restart then keeps every commit that returned.
TEST_F(JournalTest, AJournalThatDescribesNoInterruptedCommitNeverReplays)
{
    struct Case
    {
        const char* Name;
        // A rule whose fourth member is true keeps failing until ClearFaults; with false it fails
        // once and is spent. That is the difference between the two detach cases.
        std::vector<FaultRule> Faults; // in force for the failing step
        bool Detach;                   // the failing step is the detach, else commit B
        bool LaterRefused;             // the next commit is refused while the journal cannot go
    };
    const Case cases[] = {
        {"journal write", {{FileOp::Write, u".n$2", 0, false, EIO}}, false, false},
        {"journal sync", {{FileOp::Sync, u".n$2", 0, false, EIO}}, false, false},
        {"journal write, then its delete",
         {{FileOp::Write, u".n$2", 0, false, EIO}, {FileOp::Delete, u".n$2", 0, true, EIO}},
         false,
         true},
        {"journal write, then the folder sync",
         {{FileOp::Write, u".n$2", 0, false, EIO}, {FileOp::SyncDirectory, u"/db/", 0, true, EIO}},
         false,
         true},
        {"delete on detach", {{FileOp::Delete, u".n$2", 0, false, EIO}}, true, false},
        {"delete on detach, again and again", {{FileOp::Delete, u".n$2", 0, true, EIO}}, true, true},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const std::u16string name = u"/db/r" + IntToStr(++round) + u".qm1";
        TqmBaseFile* file = CreateTable(name, 4);
        // Makes a one-block commit and reports whether it became durable. A failed one is rolled
        // back here, so the lambda can be called again on the same table.
        auto commit = [&](TqmBlockNumber aBlock, uint8_t aFill)
        {
            TestTransaction trans(fBm);
            RewriteBlock(file, &trans, aBlock, aFill);
            trans.Commit();
            if (!trans.LastFlushOk) trans.Rollback();
            return trans.LastFlushOk;
        };
        // The journal of this commit holds the pattern of block 1 as its before image. Replayed
        // later by mistake, it would put that pattern over commit C, which the last checks would
        // notice.
        ASSERT_TRUE(commit(1, 0x11)) << "A";
        if (c.Detach)
        {
            for (const FaultRule& rule : c.Faults)
                fFs.AddFault(rule);
            // Closing the table deletes the folder's journal, so the armed delete fault strikes
            // here. The table is opened again at once to see whether the next commit is let
            // through.
            CloseTable(file);
            file = OpenTable(name);
        }
        else
        {
            for (const FaultRule& rule : c.Faults)
                fFs.AddFault(rule);
            TestTransaction b(fBm);
            RewriteBlock(file, &b, 1, 0x2F);
            RewriteBlock(file, &b, 2, 0x22);
            b.Commit();
            ASSERT_FALSE(b.LastFlushOk) << "B";
            b.Rollback();
            EXPECT_FALSE(file->Failed()) << "taken back: the table goes on";
        }
        if (c.LaterRefused)
        {
            // A later commit must not become durable beside a journal that still describes older
            // content, because replaying it would undo that commit. The refusal has to leave the
            // value of commit A in memory.
            EXPECT_FALSE(commit(1, 0x3F)) << "refused while the journal is left";
            EXPECT_TRUE(BlockHolds(file, 1, 0x11));
        }
        fFs.ClearFaults();
        ASSERT_TRUE(commit(1, 0x33)) << "C";
        Restart();
        Tqm1xJournalEngine::Check(u"", u"/db/");
        EXPECT_TRUE(Journals().empty());
        EXPECT_EQ(DiskByte(name, 1), 0x33) << "the later commit stays";
        // Block 2 was changed by commit B alone, so its pattern proves that nothing of the failed
        // commit reached the file or came back through the replay. The detach cases skip B and
        // leave the block as created.
        EXPECT_EQ(DiskByte(name, 2), PatternByte(1, 2));
        Restart();
    }
}

// Forges one good journal and damages copies of it in different ways. The image is filled with
// 0xEE, which the table does not hold, so replaying even one of them would change the table and
// fail the comparison.
TEST_F(JournalTest, IncompleteOrTornJournalsAreDeletedUntouched)
{
    CreateTable(u"/db/t.qm1", 4);
    Restart();
    const std::vector<uint8_t> table = Bytes(u"/db/t.qm1");
    TqmJournalBuilder builder(qmjkBeforeImages);
    std::vector<uint8_t> garbage = Image(2, 0xEE);
    builder.AddRecord(2, qmbs4k, qmjiBeforeImage, u"/db/t.qm1", garbage.data());
    builder.Finish(99);
    const std::vector<uint8_t> good = builder.Data();
    std::vector<uint8_t> markZero = good;
    // Offset 4 of the header is the completion mark. Zero stands for a journal whose writing never
    // finished, even though its records are intact.
    qmPutCardinal(markZero.data(), 4, 0);
    std::vector<uint8_t> torn = good;
    // The position is header plus record plus 100, inside the image. One changed bit leaves the
    // structure readable, so only the checksum can tell that the journal is damaged.
    torn[12 + qmJournalRecordSize + 100] ^= 1; // an image byte that never reached the disk
    std::vector<uint8_t> cut(good.begin(), good.end() - 100);
    std::vector<uint8_t> empty;
    qmJournalRecoveryHook.store(&HookLog::Hook);
    int n = 0;
    for (const auto* journal : {&markZero, &torn, &cut, &empty})
        WriteBytes(u"/db/" + IntToStr(++n) + u".N$2", *journal);
    Tqm1xJournalEngine::Check(u"", u"/db/");
    EXPECT_TRUE(Journals().empty()) << "found regardless of the extension's case";
    // Journals() does not match the upper-case extension used here, so the number of directory
    // entries is what proves that the four files are gone: only t.qm1 remains.
    EXPECT_TRUE(fFs.ListDirectory(u"/db/").size() == 1);
    EXPECT_EQ(Bytes(u"/db/t.qm1"), table);
    EXPECT_EQ(HookLog::Events.size(), 4u);
    for (const auto& [event, text] : HookLog::Events)
        EXPECT_EQ(event, 1);

    // A file that is no journal at all is reported and left alone.
    HookLog::Events.clear();
    // These bytes lack the journal signature. An incomplete journal is deleted, but a file without
    // the signature may belong to something else, so the extension alone must not be enough to
    // remove it.
    WriteBytes(u"/db/x.n$2", std::vector<uint8_t>(64, 'x'));
    Tqm1xJournalEngine::Check(u"", u"/db/");
    ASSERT_EQ(HookLog::Events.size(), 1u);
    EXPECT_EQ(HookLog::Events[0].first, 3);
    EXPECT_TRUE(Contains(HookLog::Events[0].second, u"\"/db/x.n$2\" is not a QumraDB formatted file"));
    EXPECT_EQ(Journals().size(), 1u);
    // An empty folder or one without journals does nothing; a missing folder is refused.
    fFs.CreateDirectory(u"/empty/");
    Tqm1xJournalEngine::Check(u"", u"/empty/");
    ExpectCode(10018, [] { Tqm1xJournalEngine::Check(u"", u"/missing/"); });
}

TEST_F(JournalTest, AFoldersJournalGoesWhenATableOfItIsDetached)
{
    fFs.CreateDirectory(u"/db2/");
    // Creating a table is itself a commit, so both folders have a journal before this test changes
    // a block.
    TqmBaseFile* a = CreateTable(u"/db/a.qm1", 3);
    TqmBaseFile* b = CreateTable(u"/db/b.qm1", 3);
    TqmBaseFile* c = CreateTable(u"/db2/c.qm1", 3);
    EXPECT_EQ(Journals().size(), 1u) << "one journal per folder, used by every commit there";
    EXPECT_EQ(Journals(u"/db2/").size(), 1u);
    // A detached table may be replaced by a pack or a restructure: the journal of its last commit must
    // not be undone into the new file, so it goes.
    CloseTable(a);
    // The journal goes although table b of the same folder is still attached. Closing b afterwards
    // must also work with no journal left to delete.
    EXPECT_TRUE(Journals().empty());
    CloseTable(b);
    EXPECT_TRUE(Journals().empty()) << "no table of the folder is attached any more";
    EXPECT_EQ(Journals(u"/db2/").size(), 1u);
    // The next commit in the folder makes a journal again.
    TqmBaseFile* again = OpenTable(u"/db/a.qm1");
    TestTransaction trans(fBm);
    // One transaction over two folders: the first needs a new journal, the second still has the
    // one from creating its table.
    RewriteBlock(again, &trans, 1, 0x11);
    RewriteBlock(c, &trans, 1, 0x11);
    trans.Commit();
    ASSERT_TRUE(trans.LastFlushOk);
    EXPECT_EQ(Journals().size(), 1u);
}

// Looks journal classes up by name, as a configuration would, and checks what kind of images each
// one writes. The second name is in lower case on purpose: the lookup ignores case.
TEST_F(JournalTest, JournalClassesAreFoundByName)
{
    EXPECT_EQ(qmJournalEngineClass.load(), &Tqm1xRollbackJournalEngine::ClassInfo()) << "the default";
    struct Case
    {
        const char16_t* Name;
        uint32_t Kind;
    };
    for (Case c : {Case{u"Tqm1xJournalEngine", qmjkBoth}, Case{u"tqm1xcommitjournalengine", qmjkAfterImages},
                   Case{u"Tqm1xRollbackJournalEngine", qmjkBeforeImages}})
    {
        TqmClass cls = GetClass(c.Name);
        ASSERT_NE(cls, nullptr) << Utf16ToUtf8(c.Name);
        // This has to hold before the static_cast below, which checks nothing itself; with another
        // class the members read through info would be meaningless.
        ASSERT_TRUE(cls->InheritsFrom(TqmBaseJournalEngine::StaticClass()));
        const auto* info = static_cast<const TqmJournalEngineClassInfo*>(cls);
        EXPECT_EQ(info->JournalKind, c.Kind);
        TqmBaseJournalEngine* journal = info->Create(u"/db/5.n$2");
        EXPECT_EQ(journal->ClassType(), cls);
        qmFree(journal);
    }
    EXPECT_EQ(GetClass(u"TqmBaseJournalEngine"), nullptr) << "the abstract class is not offered";
}

// A journal with one kind of image can be replayed in one direction only, whatever class is
// configured. A journal with both kinds follows the configured class: the last two cases share a
// writer and differ just in the configuration, and one is undone while the other is redone.
TEST_F(JournalTest, AttachedJournalsOfEachKindReplayInTheirDirection)
{
    struct Case
    {
        const TqmJournalEngineClassInfo* Writer;     // the journal the transaction carries
        const TqmJournalEngineClassInfo* Configured; // the class recovery runs with
        bool Redo;                                   // the commit is redone, else undone
    };
    const Case cases[] = {
        {&Tqm1xRollbackJournalEngine::ClassInfo(), &Tqm1xRollbackJournalEngine::ClassInfo(), false},
        {&Tqm1xCommitJournalEngine::ClassInfo(), &Tqm1xRollbackJournalEngine::ClassInfo(), true},
        {&Tqm1xJournalEngine::ClassInfo(), &Tqm1xRollbackJournalEngine::ClassInfo(), false},
        {&Tqm1xJournalEngine::ClassInfo(), &Tqm1xCommitJournalEngine::ClassInfo(), true},
    };
    const TqmJournalEngineClassInfo* saved = qmJournalEngineClass.load();
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(round);
        const std::u16string table = u"/db/k" + IntToStr(++round) + u".qm1";
        const std::u16string journal = u"/db/" + IntToStr(1000 + round) + u".n$2";
        TqmBaseFile* file = CreateTable(table, 4);
        TestTransaction trans(fBm);
        // The transaction carries this journal in place of the folder's own one, which lets the
        // test choose both its class and its file name.
        trans.SetJournal(c.Writer->Create(journal));
        RewriteBlock(file, &trans, 1, 0x11);
        WriteNewBlock(file, &trans, 4, 0x44);
        SetUsedBlocks(file, &trans, 5);
        // Only the first block reaches the file before the writing stops.
        fFs.AddFault({FileOp::Write, table, 1, false, EIO});
        trans.Commit();
        EXPECT_FALSE(trans.LastFlushOk);
        EXPECT_TRUE(fFs.FileExists(journal)) << "a failed flush keeps the journal";
        Restart();
        qmJournalEngineClass.store(c.Configured);
        Tqm1xJournalEngine::Check(u"", u"/db/");
        // The configured class is process-wide, so it is put back as soon as the recovery is done;
        // the next round and other tests rely on the default.
        qmJournalEngineClass.store(saved);
        EXPECT_FALSE(fFs.FileExists(journal));
        TqmBaseFile* reopened = OpenTable(table);
        // The file stopped with one changed block, so both outcomes need the replay: redoing must
        // add block 4 and raise the count to 5, undoing must restore block 1 and leave the count
        // at 4.
        EXPECT_EQ(reopened->fiUsedBlocks, c.Redo ? 5u : 4u);
        EXPECT_TRUE(BlockHolds(reopened, 1, c.Redo ? 0x11 : PatternByte(1, 1)));
        if (c.Redo)
        {
            EXPECT_TRUE(BlockHolds(reopened, 4, 0x44));
        }
        CloseTable(reopened);
    }
    // A commit that goes through deletes its journal.
    TqmBaseFile* file = CreateTable(u"/db/ok.qm1", 3);
    TestTransaction trans(fBm);
    trans.SetJournal(Tqm1xJournalEngine::ClassInfo().Create(u"/db/77.n$2"));
    RewriteBlock(file, &trans, 1, 0x11);
    trans.Commit();
    EXPECT_TRUE(trans.LastFlushOk);
    // Here a carried journal differs from the folder's own, which stays after a successful commit
    // and is used again by the next one.
    EXPECT_FALSE(fFs.FileExists(u"/db/77.n$2"));
}

// Forges journals that name a target recovery must refuse, plus one valid target in another
// folder. For each refused one it checks the reported message, that the journal is kept, and that
// the target has not changed by a byte.
TEST_F(JournalTest, RecoveryWritesOnlyIntoTableFilesItCanVouchFor)
{
    fFs.CreateDirectory(u"/other/");
    TqmBaseFile* far = CreateTable(u"/other/far.qm1", 4);
    CreateTable(u"/db/big.qm1", 4, qmbs8k, 2);
    CloseTable(far);
    {
        auto plain = fFs.Open(u"/db/plain.dat", FileAccess::Write, FileShare::Exclusive,
                              FileDisposition::CreateAlways);
        // Four blocks long, so the records for blocks 1 and 2 lie inside the file, and its content
        // is the one reason left to refuse it. The temporary vector lives until the call ends, so
        // its pointer stays valid for the write.
        plain->WriteAt(0, std::vector<uint8_t>(4 * 4096, 0x5A).data(), 4 * 4096);
        plain->Sync();
    }
    Restart();
    struct Case
    {
        const char* Name;
        const char16_t* Target;
        TqmBlockNumber Block;
        TqmBlockSize Size;
        const char16_t* Message; // nil: replayed
    };
    const Case cases[] = {
        {"a table in another folder", u"/other/far.qm1", 2, qmbs4k, nullptr},
        {"not a table file", u"/db/plain.dat", 2, qmbs4k,
         u"\"/db/plain.dat\" is not a QumraDB formatted file"},
        {"another block size", u"/db/big.qm1", 2, qmbs4k, u"\"/db/big.qm1\" is not a QumraDB formatted file"},
        {"block beyond the end", u"/other/far.qm1", 9, qmbs4k, u"records block 9 beyond the end of file"},
        {"missing file", u"/db/gone.qm1", 2, qmbs4k, u"\"/db/gone.qm1\" is not a QumraDB formatted file"},
    };
    qmJournalRecoveryHook.store(&HookLog::Hook);
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        HookLog::Events.clear();
        TqmJournalBuilder builder(qmjkBeforeImages);
        // Block 1 exists in the far table, so in the case of block 9 the first record alone could
        // be replayed. An unchanged file then proves that the records are checked before the first
        // write.
        std::vector<uint8_t> good = Image(1, 0xC1, qmBlockSizeBytes(c.Size));
        std::vector<uint8_t> image = Image(c.Block, 0xC0, qmBlockSizeBytes(c.Size));
        // A good record first: nothing of a journal is written when any part of it is wrong.
        builder.AddRecord(1, c.Size, qmjiBeforeImage, c.Target, good.data());
        builder.AddRecord(c.Block, c.Size, qmjiBeforeImage, c.Target, image.data());
        builder.Finish(10 + round);
        const std::u16string journal = u"/db/" + IntToStr(++round) + u".n$2";
        WriteBytes(journal, builder.Data());
        const bool exists = fFs.FileExists(c.Target);
        // Taken before Check runs. A missing target gives an empty copy, and the comparisons below
        // are skipped for it.
        const std::vector<uint8_t> target = exists ? Bytes(c.Target) : std::vector<uint8_t>();
        if (!c.Message)
        {
            Tqm1xJournalEngine::Check(u"", u"/db/");
            EXPECT_FALSE(fFs.FileExists(journal));
            EXPECT_EQ(DiskByte(c.Target, 1), 0xC1);
            EXPECT_EQ(DiskByte(c.Target, c.Block), 0xC0);
            continue;
        }
        EXPECT_THROW(Tqm1xJournalEngine::Check(u"", u"/db/"), EAbort)
            << "with a hook, a failed replay ends the check";
        ASSERT_EQ(HookLog::Events.size(), 1u);
        EXPECT_EQ(HookLog::Events[0].first, 2);
        EXPECT_TRUE(Contains(HookLog::Events[0].second, c.Message)) << Utf16ToUtf8(HookLog::Events[0].second);
        EXPECT_TRUE(fFs.FileExists(journal)) << "reported, kept";
        if (exists)
        {
            EXPECT_EQ(Bytes(c.Target), target) << "and nothing written";
        }
        // Without a hook the journal is passed over and the check goes on.
        qmJournalRecoveryHook.store(nullptr);
        Tqm1xJournalEngine::Check(u"", u"/db/");
        EXPECT_TRUE(fFs.FileExists(journal));
        if (exists)
        {
            EXPECT_EQ(Bytes(c.Target), target);
        }
        qmJournalRecoveryHook.store(&HookLog::Hook);
        // A refused journal stays in the folder. Left there, it would be reported again in the
        // next round, where exactly one event is expected.
        fFs.DeleteFile(journal);
    }
}

// Covers two properties of the replay: when several journals hold the same block, the oldest
// content must win, and block offsets must be computed in 64 bits.
TEST_F(JournalTest, ReplayIsInTransactionOrderAndReachesFarOffsets)
{
    CreateTable(u"/db/o.qm1", 4);
    TqmBaseFile* wide = CreateTable(u"/db/wide.qm1", 1, qmbs64k, 3);
    CloseTable(wide);
    // A 64 KB block far beyond 4 GB.
    const TqmBlockNumber far = 70000;
    {
        auto f = fFs.Open(u"/db/wide.qm1", FileAccess::ReadWrite, FileShare::Exclusive,
                          FileDisposition::OpenExisting);
        // Recovery refuses blocks beyond the end of a file, so the file is first extended to hold
        // the far block. That block starts at 70000 * 65536 = 4587520000; cut to 32 bits the
        // offset would be 292552704, inside the file but in the wrong place.
        f->SetSize(uint64_t(far + 1) * 65536);
        f->Sync();
    }
    Restart();
    // Two commits changed block 2: the older one from A to B, the newer from B to C. Both journals
    // were left; the older before-image must end on disk. Names sort the newer one first.
    const std::vector<uint8_t> a = Image(2, 0xAA), b = Image(2, 0xBB);
    const std::vector<uint8_t> farImage = Image(far, 0xF4, 65536);
    TqmJournalBuilder older(qmjkBeforeImages), newer(qmjkBeforeImages);
    older.AddRecord(2, qmbs4k, qmjiBeforeImage, u"/db/o.qm1", a.data());
    older.AddRecord(far, qmbs64k, qmjiBeforeImage, u"/db/wide.qm1", farImage.data());
    older.Finish(500);
    newer.AddRecord(2, qmbs4k, qmjiBeforeImage, u"/db/o.qm1", b.data());
    newer.Finish(501);
    WriteBytes(u"/db/2.n$2", older.Data());
    WriteBytes(u"/db/1.n$2", newer.Data());
    // Undoing has to go from the newer commit to the older: LSN 501 puts back 0xBB, then 500 puts
    // back 0xAA. The other way round, block 2 would end with content from the middle of the
    // history.
    Tqm1xJournalEngine::Check(u"", u"/db/");
    EXPECT_TRUE(Journals().empty());
    EXPECT_EQ(DiskByte(u"/db/o.qm1", 2), 0xAA);
    EXPECT_EQ(DiskByte(u"/db/wide.qm1", far, 65536), 0xF4) << "at the full 64-bit offset";
}

// Paths the system code page cannot hold, and paths too long for a record header's name field, are
// recorded as they are: a commit cut after its journals is undone in both folders (the sibling record
// names the odd one), and a returned commit is recognised whole after a power cut.
TEST_F(JournalTest, EveryPathIsRecordedAsItIs)
{
    // The length of a name in a record is one byte. The path with 250 letters comes to 4 + 250 + 1
    // + 5 = 260 bytes, and 100 of these characters take 300 bytes in UTF-8, so neither fits. The
    // last folder joins both.
    const std::u16string longAscii(250, u'x'), longKanji(100, u'\u65E5');
    for (const std::u16string& folder :
         {std::u16string(u"/db/\u00E9t\u00E9/"), std::u16string(u"/db/\u0E01\U0001F600/"),
          u"/db/" + longAscii + u"/", u"/db/" + longKanji + u"/", u"/db/" + longKanji + longAscii + u"/"})
    {
        SCOPED_TRACE(Utf16ToUtf8(folder));
        fFs.CreateDirectory(folder);
        fFs.CreateDirectory(u"/db/plain/");
        const std::u16string odd = folder + u"t.qm1", plain = u"/db/plain/p.qm1";
        TqmBaseFile* oddFile = CreateTable(odd, 4);
        TqmBaseFile* plainFile = CreateTable(plain, 4, qmbs4k, 2);
        TestTransaction trans(fBm);
        RewriteBlock(oddFile, &trans, 2, 0x22);
        RewriteBlock(plainFile, &trans, 3, 0x33);
        fFs.AddFault({FileOp::Write, u"t.qm1", 1, false, EIO});
        trans.Commit();
        fFs.ClearFaults();
        ASSERT_FALSE(trans.LastFlushOk);
        Restart();
        // Check handles one folder at a time, so a commit over two folders is recovered by two
        // calls. The first must not leave the second without what it needs to undo its own table.
        Tqm1xJournalEngine::Check(u"", folder);
        Tqm1xJournalEngine::Check(u"", u"/db/plain/");
        EXPECT_TRUE(Journals(folder).empty());
        EXPECT_TRUE(Journals(u"/db/plain/").empty());
        EXPECT_EQ(DiskByte(odd, 2), PatternByte(1, 2));
        EXPECT_EQ(DiskByte(plain, 3), PatternByte(2, 3)) << "undone in the other folder too";

        TqmBaseFile* reopened = OpenTable(odd);
        TestTransaction returned(fBm);
        RewriteBlock(reopened, &returned, 2, 0x44);
        returned.Commit();
        ASSERT_TRUE(returned.LastFlushOk);
        // The journal is still there after the cut although the commit returned. Recovery has to
        // see that the table already holds the commit and drop the journal instead of undoing it.
        fFs.PowerCut();
        ASSERT_EQ(Journals(folder).size(), 1u);
        Tqm1xJournalEngine::Check(u"", folder);
        EXPECT_EQ(DiskByte(odd, 2), 0x44) << "the returned commit is kept";
        EXPECT_TRUE(Journals(folder).empty());
        Restart();
    }
}

// A journal written before names were UTF-8 and checksums CRC-32C holds names in the system code page
// and CRC-32 checksums: it still replays, and its commit is still recognised when it reached its table.
TEST_F(JournalTest, AJournalOfTheFormerFormatStillReplays)
{
    const std::u16string folder = u"/db/\u65E5\u672C/", table = folder + u"o.qm1";
    fFs.CreateDirectory(folder);
    CreateTable(table, 4);
    Restart();
    const std::string name = UnicodeToAnsi(table);
    // The test depends on the name surviving the code page in both directions. If it did not, the
    // journal would name a different file and the later checks would say nothing about the format.
    ASSERT_EQ(AnsiToUnicode(name), table);
    std::vector<uint8_t> onDisk(4096);
    fFs.Open(table, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting)
        ->ReadAt(2 * 4096, onDisk.data(), 4096);
    const std::vector<uint8_t> before = Image(2, 0xAB);
    // The order matters: the first pass must leave the table as it is, because the second builds
    // its checksum from the same onDisk copy. The second pass then overwrites block 2.
    for (bool whole : {true, false})
    {
        SCOPED_TRACE(whole ? "the commit reached its table" : "the commit was cut");
        // Layout: header, one block record, its image, and the end record. The buffer starts as
        // zeros, so fields not set below are zero.
        std::vector<uint8_t> j(qmJournalHeaderSize + 2 * qmJournalRecordSize + before.size(), 0);
        qmPutCardinal(j.data(), 0, qmJournalHeaderSignature);
        qmPutCardinal(j.data(), 4, qmJournalComplete);
        // The kind is written without qmjkCrc32c, which marks the checksums as CRC-32. In the same
        // way the record flags below leave out qmjfUtf8Name, so the name is read in the system
        // code page.
        qmPutCardinal(j.data(), 8, qmjkBeforeImages);
        uint8_t* r = j.data() + qmJournalHeaderSize;
        qmPutCardinal(r, 0, qmJournalRecordSignature);
        qmPutCardinal(r, 4, 2);
        qmPutByte(r, 8, uint8_t(qmbs4k));
        qmPutByte(r, 9, qmjiBeforeImage);
        qmPutByte(r, 10, qmjfAfterChecksum | qmjfStoredAfterChecksum);
        qmPutByte(r, 12, uint8_t(name.size()));
        std::memcpy(r + 13, name.data(), name.size());
        // The block as the commit wrote it: what the table holds, or something else.
        std::vector<uint8_t> after = onDisk;
        // Changing one byte gives a checksum that does not match the table, which looks like a
        // commit that did not reach its file. The table itself is not touched; recovery then
        // writes the before image and byte 1000 becomes 0xAB.
        if (!whole) after[1000] ^= 0xFF;
        qmPutCardinal(r, qmJournalAfterChecksumOffset, qmCrc32(0, after.data(), after.size()));
        std::memcpy(r + qmJournalRecordSize, before.data(), before.size());
        uint8_t* end = r + qmJournalRecordSize + before.size();
        qmPutCardinal(end, 0, qmJournalRecordSignature);
        qmPutCardinal(end, 4, 1);
        qmPutByte(end, 9, qmjiEnd);
        qmPutByte(end, 10, qmjfNoImage);
        qmPutInt64(end, 12, 77);
        // Covers everything from the start of the journal through the first 20 bytes of the end
        // record, stopping just before the checksum itself. It must be written last, since a later
        // change to those bytes would make the journal count as damaged.
        qmPutCardinal(end, 20, qmCrc32(0, j.data(), size_t(end - j.data()) + 20));
        WriteBytes(folder + u"77.n$2", j);
        Tqm1xJournalEngine::Check(u"", folder);
        EXPECT_TRUE(Journals(folder).empty());
        EXPECT_EQ(DiskByte(table, 2), whole ? onDisk[1000] : 0xAB);
    }
}

// A thread converts a name once and reuses it while it repeats: every record of every builder still
// carries its own name, a name of the same length included, and a name UTF-8 cannot carry is refused
// after a good one.
TEST_F(JournalTest, EachRecordCarriesItsOwnName)
{
    // The sequence tries each way a reused name could go wrong: a change at equal length, a direct
    // repeat, a name with as many UTF-16 units but one more UTF-8 byte, and a return to an earlier
    // name.
    const std::u16string names[] = {u"/db/a.qm1", u"/db/b.qm1", u"/db/b.qm1", u"/db/\u00E9.qm1",
                                    u"/db/a.qm1"};
    const std::vector<uint8_t> image = Image(1, 0x5A);
    // The second pass starts with the name the first one ended with, so it also covers reuse from
    // one builder to the next on the same thread.
    for (int commit = 0; commit < 2; ++commit)
    {
        SCOPED_TRACE(commit);
        TqmJournalBuilder builder(qmjkBeforeImages);
        for (const std::u16string& name : names)
            builder.AddRecord(1, qmbs4k, qmjiBeforeImage, name, image.data());
        builder.Finish(1);
        const uint8_t* r = builder.Data().data() + qmJournalHeaderSize;
        for (const std::u16string& name : names)
        {
            TqmJournalRecordHeader header;
            ASSERT_TRUE(qmReadJournalRecordHeader(r, header));
            const std::string_view stored(reinterpret_cast<const char*>(r) + qmJournalNameOffset,
                                          header.NameBytes);
            EXPECT_EQ(Utf16ToUtf8(qmJournalRecordName(header.Flags, stored)), Utf16ToUtf8(name));
            // Each record is followed by its full image, so the next header lies one record and
            // 4096 bytes further on.
            r += qmJournalRecordSize + image.size();
        }
    }
    TqmJournalBuilder refused(qmjkBeforeImages);
    refused.AddRecord(1, qmbs4k, qmjiBeforeImage, names[0], image.data());
    ExpectCode(9218, [&] { refused.AddRecord(2, qmbs4k, qmjiBeforeImage, u"/db/\xD800.qm1", image.data()); });
}

// Such a name is accepted when the table is made and opened; it is refused at the commit, where it
// would go into a journal. Unlike an I/O failure this comes out as an exception, and the
// transaction keeps its one changed block until it is rolled back.
TEST_F(JournalTest, ANameUtf8CannotCarryRefusesTheCommit)
{
    TqmBaseFile* file = TqmBaseFile::Alloc(true, u"/db/\xD800.qm1", fBm);
    // Handed to the fixture's list because this test allocates the table itself instead of calling
    // CreateTable.
    fFiles.push_back(file);
    file->OpenFile(omReadWrite, smShared, false, true);
    TestTransaction trans(fBm);
    file->AddHeader(&trans, {}, qmSignatureV2);
    std::u16string message = ExpectCode(9218, [&] { trans.Commit(); });
    EXPECT_TRUE(Contains(message, u"cannot be recorded in a transaction journal"));
    EXPECT_EQ(trans.BlockCount(), 1) << "nothing was committed";
    trans.Rollback();
}

// ---------------------------------------------------------------------------------------------------
// Crash tests: random transactions over tables in two folders, some across both, with nested levels
// and new blocks. After a crash and the recovery every table must hold every commit that returned,
// nothing of a later one, and the commit in flight wholly or not at all.

struct TableModel
{
    // One byte stands for a whole block, since a test block has a single fill. Comparing two
    // models also compares the number of blocks, so a missing or extra block counts as a
    // difference.
    std::vector<std::vector<uint8_t>> Fills; // per file, per block (block 0 unused)
    bool operator==(const TableModel&) const = default;
};

// Produces the transactions from a seed and the current model alone. The same seed therefore gives
// the same transactions in another process, which is how the parent of the killed child knows what
// the tables should hold.
class CrashWorkload
{
  public:
    static constexpr int cFiles = 3;

    CrashWorkload(std::u16string aRoot, uint32_t aSeed) : fRoot(std::move(aRoot)), fRandom(aSeed) {}

    // Files 0 and 1 are a/t0.qm1 and a/t1.qm1, file 2 is b/t2.qm1, so a transaction that changes
    // file 2 and one of the others spans both folders.
    std::u16string Name(int aFile) const
    {
        return fRoot + (aFile < 2 ? u"a/t" : u"b/t") + IntToStr(aFile) + u".qm1";
    }

    // The tables as created (before any transaction).
    TableModel Initial() const
    {
        TableModel m;
        for (int f = 0; f < cFiles; ++f)
        {
            m.Fills.emplace_back(6, 0);
            for (TqmBlockNumber n = 1; n < 6; ++n)
                m.Fills[f][n] = PatternByte(f + 1, n);
        }
        return m;
    }

    // One transaction's changes, applied to aModel when it commits; nested parts that roll back are
    // made but never enter the model.
    struct Change
    {
        int File;
        TqmBlockNumber Block;
        uint8_t Fill;
        // A new block lies directly behind the last used one, so writing it also requires raising
        // the used count to Block + 1.
        bool New;
        bool Nested;
        // Has a meaning only when Nested is set: true commits the nested level into the outer
        // transaction, false rolls it back.
        bool NestedKept;
    };
    // Draws from fRandom, so repeating a run means calling this for transactions 1, 2, 3 and so
    // on, each time with the model left by the one before. Adding, dropping or reordering a draw
    // changes all later plans.
    std::vector<Change> Plan(int aNumber, const TableModel& aModel)
    {
        std::vector<Change> changes;
        const int files = 1 + int(fRandom() % 3);
        bool nested = fRandom() % 3 == 0;
        bool kept = fRandom() % 2 == 0;
        // A working copy of the block counts that grows with the plan, so later changes in a
        // transaction can hit a block it has just added. With six blocks, a new block gets number
        // 6 and the next draw for that file covers 1 to 6.
        std::vector<size_t> size(cFiles);
        for (int f = 0; f < cFiles; ++f)
            size[f] = aModel.Fills[f].size();
        for (int i = 0; i < files; ++i)
        {
            const int f = int(fRandom() % cFiles);
            const int blocks = 1 + int(fRandom() % 3);
            for (int k = 0; k < blocks; ++k)
            {
                // With six blocks this gives 1 to 5. Block 0, the header, is left out, and the
                // count must be at least 2 for the remainder to be defined.
                TqmBlockNumber n = 1 + TqmBlockNumber(fRandom() % (size[f] - 1));
                // The fill depends on transaction, file and position, so a block left over from
                // another transaction is likely to show. For eight transactions the largest value
                // is 8 * 29 + 2 * 7 + 2 + 3 = 251, which fits a byte.
                changes.push_back({f, n, uint8_t(aNumber * 29 + f * 7 + k + 3), false, false, false});
            }
            if (fRandom() % 4 == 0)
            {
                changes.push_back(
                    {f, TqmBlockNumber(size[f]), uint8_t(aNumber * 13 + 5), true, false, false});
                size[f]++;
            }
        }
        if (nested)
        {
            const int f = int(fRandom() % cFiles);
            TqmBlockNumber n = 1 + TqmBlockNumber(fRandom() % (size[f] - 1));
            // The nested change may hit a block the outer transaction has already changed. If the
            // nested level is rolled back, the outer value has to come back, and not the one from
            // before the transaction.
            changes.push_back({f, n, uint8_t(aNumber * 17 + 9), false, true, kept});
        }
        return changes;
    }

    static TableModel Apply(TableModel aModel, const std::vector<Change>& aChanges)
    {
        for (const Change& c : aChanges)
        {
            // A nested change that was rolled back still goes through the buffer manager in
            // CrashRunner::Run but must leave no trace, so it is left out here. Otherwise the
            // changes apply in order and the last one to a block wins.
            if (c.Nested && !c.NestedKept) continue;
            auto& fills = aModel.Fills[c.File];
            if (c.Block >= fills.size()) fills.resize(c.Block + 1, 0);
            fills[c.Block] = c.Fill;
        }
        return aModel;
    }

    std::u16string fRoot;
    std::mt19937 fRandom;
};

// Runs the workload against the tables of a buffer manager (created first when aCreate); calls
// aCommitted after each commit that returned success, with the transaction's number.
class CrashRunner
{
  public:
    // Keeps a pointer and a reference without owning them: the buffer manager and the workload
    // must outlive the runner. The callers put it in an inner scope so that it ends before the
    // manager is freed.
    CrashRunner(TqmBufferManager* aBm, CrashWorkload& aWorkload) : fBm(aBm), fWorkload(aWorkload) {}
    ~CrashRunner()
    {
        // A table is taken out of the buffer manager before it is closed and freed, so the manager
        // keeps no pointer to it. Closing may fail after a simulated crash, and an exception
        // leaving a destructor would end the process.
        for (TqmBaseFile* file : fFiles)
        {
            fBm->RemoveFile(file);
            try
            {
                if (file->FileIsOpen()) file->CloseFile();
            }
            catch (const Exception&)
            {
            }
            qmFree(file);
        }
    }

    void Create()
    {
        for (int f = 0; f < CrashWorkload::cFiles; ++f)
        {
            TqmBaseFile* file = TqmBaseFile::Alloc(true, fWorkload.Name(f), fBm);
            // Listed before it is opened, so the destructor frees the table even when OpenFile or
            // the first commit throws.
            fFiles.push_back(file);
            file->OpenFile(omReadWrite, smExclusive, false, true);
            TestTransaction trans(fBm);
            file->AddHeader(&trans, {}, qmSignatureV2);
            for (TqmBlockNumber n = 1; n < 6; ++n)
                Write(file, &trans, n, PatternByte(f + 1, n), true);
            SetUsed(file, &trans, 6);
            trans.Commit();
            if (!trans.LastFlushOk) throw Exception(u"creating the tables failed");
        }
    }

    // False when a commit failed (the crash came).
    bool Run(int aTransactions, TableModel& aModel, const std::function<void(int)>& aCommitted)
    {
        for (int t = 1; t <= aTransactions; ++t)
        {
            std::vector<CrashWorkload::Change> changes = fWorkload.Plan(t, aModel);
            TableModel next = CrashWorkload::Apply(aModel, changes);
            // Stored before the commit starts. When the commit fails, aModel still holds the state
            // before it and fInFlight the state after it, and those are the two results a recovery
            // may give.
            fInFlight = next;
            TestTransaction trans(fBm);
            bool ok = true;
            try
            {
                for (const CrashWorkload::Change& c : changes)
                {
                    if (c.Nested) trans.StartNested(false);
                    Write(fFiles[c.File], &trans, c.Block, c.Fill, c.New);
                    if (c.New) SetUsed(fFiles[c.File], &trans, c.Block + 1);
                    if (c.Nested)
                    {
                        // Commit and Rollback here end the nested level alone. The changes become
                        // durable in the Commit after the loop, so LastFlushOk is read just there.
                        if (c.NestedKept)
                            trans.Commit();
                        else
                            trans.Rollback();
                    }
                }
                trans.Commit();
                ok = trans.LastFlushOk;
            }
            catch (const Exception&)
            {
                ok = false;
            }
            if (!ok)
            {
                // After a simulated power cut the rollback may fail as well. That is of no
                // interest here, because the test judges the files after recovery.
                try
                {
                    trans.Rollback();
                }
                catch (const Exception&)
                {
                }
                return false;
            }
            aModel = next;
            if (aCommitted) aCommitted(t);
        }
        return true;
    }

    const TableModel& InFlight() const { return fInFlight; }

    void Write(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, uint8_t aFill,
               bool aNew)
    {
        WriteTestBlock(fBm, aFile, aTrans, aBlock, aFill, aNew);
    }
    void SetUsed(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, uint32_t aUsed)
    {
        GrowUsedBlocks(fBm, aFile, aTrans, aUsed);
    }

  private:
    TqmBufferManager* fBm;
    CrashWorkload& fWorkload;
    std::vector<TqmBaseFile*> fFiles;
    TableModel fInFlight;
};

// Recovers both folders and reads the tables back into a model; a structural fault is reported in
// aProblem.
TableModel RecoverAndRead(CrashWorkload& aWorkload, std::u16string& aProblem)
{
    // Recovery runs on both folders before a table is opened, since reading earlier could show a
    // half-written commit. Callers must look at aProblem first: a table with a fault leaves its
    // part of the model incomplete.
    Tqm1xJournalEngine::Check(u"", aWorkload.fRoot + u"a/");
    Tqm1xJournalEngine::Check(u"", aWorkload.fRoot + u"b/");
    TableModel m;
    // A new buffer manager starts with no blocks, so what is read below comes from the recovered
    // files.
    auto* bm = qmNew<TqmBufferManager>(u"/tmp/");
    for (int f = 0; f < CrashWorkload::cFiles; ++f)
    {
        m.Fills.emplace_back();
        TqmBaseFile* file = TqmBaseFile::Alloc(true, aWorkload.Name(f), bm);
        try
        {
            file->OpenFile(omReadOnly, smShared, false, false);
            TqmReleaseMethod release;
            PqmBlock header = nullptr;
            bool readOnly = false;
            if (bm->AddFile(file, nullptr, {}, false, release, header, readOnly) != 0)
                throw Exception(u"header refused");
            release.Release(header);
            const uint32_t used = file->fiUsedBlocks;
            // Creation finished with six used blocks before the crash was armed, so fewer would
            // mean a lost commit. The product is computed in 64 bits so that a damaged count
            // cannot wrap and pass.
            if (used < 6 || uint64_t(used) * 4096 > uint64_t(file->FileSize()))
                throw Exception(u"used blocks do not fit the file");
            m.Fills[f].assign(used, 0);
            for (TqmBlockNumber n = 1; n < used; ++n)
            {
                PqmBlock block = bm->GetBlock(file, nullptr, n, false, release);
                // The first byte after the header is taken as the fill and the rest of the block
                // must repeat it, while signature and number must fit the block. A block mixed
                // from two writes fails here.
                const uint8_t fill = block[qmBlockHeaderSize];
                bool whole = qmBlockSignature(block) == cTestSignature && qmBlockNumberOf(block) == n;
                for (uint32_t i = qmBlockHeaderSize; whole && i < file->fiBlockSizeBytes; ++i)
                    whole = block[i] == fill;
                // Released before the throw, because the handler below does not know the block and
                // it would stay held while the table is removed.
                release.Release(block);
                if (!whole) throw Exception(Format(u"block %d is torn", {int64_t(n)}));
                m.Fills[f][n] = fill;
            }
        }
        catch (const Exception& e)
        {
            aProblem += aWorkload.Name(f) + u": " + e.Message() + u"\n";
        }
        bm->RemoveFile(file);
        try
        {
            file->CloseFile();
        }
        catch (const Exception&)
        {
        }
        qmFree(file);
    }
    qmFree(bm);
    return m;
}

// Repeats the same seeded run for each sync point found in a dry run, with the power going once
// before and once after that sync. Each recovered state must equal the model before or after the
// commit in flight.
TEST(JournalCrashTest, PowerCutAtEverySyncPointLeavesWholeTransactions)
{
    qmStartStorageUnits();
    constexpr int cTransactions = 8;
    constexpr uint32_t cSeed = 20261212;
    // A dry run counts the sync points of the transactions.
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        fs.CreateDirectory(u"/db/a/");
        fs.CreateDirectory(u"/db/b/");
        // Creating the tables also syncs, so counting starts after it. The runs below arm their
        // cut at the same point, which keeps the numbers in step.
        bool counting = false;
        HookedFileSystem hooked(fs,
                                [&](FileOp aOp, const std::u16string&, bool aAfter)
                                {
                                    if (counting && !aAfter &&
                                        (aOp == FileOp::Sync || aOp == FileOp::SyncDirectory))
                                        syncs++;
                                });
        ScopedDefaultFileSystem scope(hooked);
        CrashWorkload workload(u"/db/", cSeed);
        auto* bm = qmNew<TqmBufferManager>(u"/tmp/");
        {
            CrashRunner runner(bm, workload);
            runner.Create();
            counting = true;
            TableModel model = workload.Initial();
            ASSERT_TRUE(runner.Run(cTransactions, model, nullptr));
            counting = false;
        }
        qmFree(bm);
    }
    ASSERT_GT(syncs, uint64_t(cTransactions) * 3);

    int wholeBefore = 0, wholeAfter = 0;
    // The power goes right before a sync, or right after it returned (and the commit is told of a
    // failure it did not have).
    for (uint64_t cut = 2; cut <= 2 * syncs + 2; ++cut)
    {
        // Two values of cut belong to one sync: 2 is before sync 1, 3 after it, 4 before sync 2.
        // The last value, 2 * syncs + 2, names a sync that does not come, so that run finishes
        // without a crash.
        const uint64_t cutAt = cut / 2;
        const bool afterSync = cut % 2;
        SCOPED_TRACE(cutAt);
        SCOPED_TRACE(afterSync);
        TestFileSystem fs;
        fs.CreateDirectory(u"/db/a/");
        fs.CreateDirectory(u"/db/b/");
        uint64_t seen = 0;
        bool armed = false;
        HookedFileSystem hooked(fs,
                                [&](FileOp aOp, const std::u16string& aPath, bool aAfter)
                                {
                                    if (!armed || (aOp != FileOp::Sync && aOp != FileOp::SyncDirectory))
                                        return;
                                    // The count goes up on the call before a sync and is merely
                                    // compared on the call after it. For a cut after sync 3, the
                                    // call before it sets seen to 3 without cutting, and the call
                                    // after it cuts.
                                    if (aAfter ? seen == cutAt && afterSync : ++seen == cutAt && !afterSync)
                                    {
                                        // Disarmed first, so that syncs attempted while the failed
                                        // commit is cleaned up neither count nor raise the error
                                        // again.
                                        armed = false;
                                        // The process dies with the power: it deletes nothing later.
                                        fs.PowerCut({0, true});
                                        // The error makes the commit report a failure, which ends
                                        // Run.
                                        FileSystem::RaiseError(EIO, u"Sync", aPath);
                                    }
                                });
        ScopedDefaultFileSystem scope(hooked);
        CrashWorkload workload(u"/db/", cSeed);
        TableModel model = workload.Initial();
        TableModel inFlight;
        bool crashed;
        auto* bm = qmNew<TqmBufferManager>(u"/tmp/");
        {
            CrashRunner runner(bm, workload);
            runner.Create();
            armed = true;
            crashed = !runner.Run(cTransactions, model, nullptr);
            inFlight = runner.InFlight();
            armed = false;
        }
        qmFree(bm);
        if (!crashed) fs.PowerCut(); // after the last sync
        // The file system has to work again before recovery can read it; the simulated cut left it
        // as a dead process would see it.
        fs.Revive();
        if (afterSync && cutAt == syncs + 1) continue; // the same run as the one before
        std::u16string problem;
        TableModel found = RecoverAndRead(workload, problem);
        ASSERT_TRUE(problem.empty()) << Utf16ToUtf8(problem);
        // The state before the commit in flight is tried first; a run that finished without a
        // crash must match here, since no commit is open. The state after it is accepted only
        // after a crash.
        if (found == model)
            wholeBefore++;
        else if (crashed && found == inFlight)
            wholeAfter++;
        else
            FAIL() << "the tables hold part of a transaction";
        EXPECT_TRUE(fs.ListDirectory(u"/db/a/").size() == 2 && fs.ListDirectory(u"/db/b/").size() == 1)
            << "the recovery leaves no journal";
    }
    EXPECT_GT(wholeBefore, 0);
    EXPECT_GT(wholeAfter, 0) << "some crashes came after the commit point";
    qmStopStorageUnits();
}

// The child side of the SIGKILL test: runs the workload on the real file system in the folder named by
// the environment and kills itself at the given write or sync.
TEST(JournalCrashChild, Run)
{
    const char* spec = std::getenv("QM_JOURNAL_CRASH_CHILD");
    if (!spec) GTEST_SKIP() << "runs only as the child of the SIGKILL test";
    std::string text(spec);
    // The variable holds the folder and the kill point with a bar between them, such as
    // "<folder>/5/|5"; the folder part ends with a slash.
    const size_t bar = text.find('|');
    const std::u16string root = Utf8ToUtf16(text.substr(0, bar));
    const long killAt = std::atol(text.substr(bar + 1).c_str());
    qmStartStorageUnits();
    long seen = 0;
    bool armed = false;
    HookedFileSystem hooked(DefaultFileSystem(),
                            [&](FileOp aOp, const std::u16string&, bool aAfter)
                            {
                                // The kill comes before the operation is carried out, so operation
                                // number killAt does not happen. The counter is tested last in the
                                // condition and so counts matching operations alone.
                                if (armed && !aAfter &&
                                    (aOp == FileOp::Write || aOp == FileOp::Sync ||
                                     aOp == FileOp::SyncDirectory || aOp == FileOp::SetSize) &&
                                    ++seen == killAt)
                                    ::kill(::getpid(), SIGKILL);
                            });
    ScopedDefaultFileSystem scope(hooked);
    CrashWorkload workload(root, 77);
    auto* bm = qmNew<TqmBufferManager>(u"/tmp/");
    // Written through a stream and not through the hooked file system, so reporting does not move
    // the kill point. std::endl flushes each line to the kernel, where it survives the kill.
    std::ofstream progress(Utf16ToUtf8(root) + "progress", std::ios::trunc);
    {
        CrashRunner runner(bm, workload);
        runner.Create();
        progress << "created" << std::endl;
        armed = true;
        TableModel model = workload.Initial();
        runner.Run(8, model, [&](int aNumber) { progress << aNumber << std::endl; });
        armed = false;
    }
    qmFree(bm);
    qmStopStorageUnits();
    // Leaves at once with status 0, which the parent takes as a run that was over before its kill
    // point.
    std::_Exit(0);
}

TEST(JournalCrashTest, KilledChildLeavesWholeTransactions)
{
    qmStartStorageUnits();
    // A process crash loses nothing the kernel holds, so a memory file system serves as well and
    // keeps the syncs cheap.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/qmjournalXXXXXX" : "/tmp/qmjournalXXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string base = pattern;
    // Kill points spread over the writes and syncs of the eight transactions (about 7 each); each
    // child is a new process of this binary, so a few points keep the test short.
    int runs = 0, killed = 0;
    for (long killAt : {5L, 14L, 26L, 39L})
    {
        SCOPED_TRACE(killAt);
        const std::string root = base + "/" + std::to_string(killAt) + "/";
        PosixFileSystem& fs = static_cast<PosixFileSystem&>(DefaultFileSystem());
        fs.CreateDirectory(Utf8ToUtf16(root + "a/"));
        fs.CreateDirectory(Utf8ToUtf16(root + "b/"));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // The child replaces itself with a new run of this binary limited to the one child
            // test. The _Exit is reached only if execl fails, and its status 127 then fails the
            // parent's check.
            const std::string env = root + "|" + std::to_string(killAt);
            ::setenv("QM_JOURNAL_CRASH_CHILD", env.c_str(), 1);
            ::execl("/proc/self/exe", "qm_test_storage", "--gtest_filter=JournalCrashChild.Run", nullptr);
            std::_Exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        runs++;
        if (WIFSIGNALED(status))
        {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            killed++;
        }
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // What the child reported as committed.
        std::ifstream progress(root + "progress");
        std::string line;
        // Ends as -1 if nothing was reported, 0 if just the tables were made, and otherwise the
        // number of the last commit reported.
        int committed = -1;
        while (std::getline(progress, line))
            committed = line == "created" ? 0 : std::stoi(line);
        if (committed < 0) continue; // killed while making the tables
        // Must use the same seed as the child, 77. Planning and applying the eight transactions
        // again gives states[t], the tables after transaction t, with states[0] as created.
        CrashWorkload replay(Utf8ToUtf16(root), 77);
        TableModel model = replay.Initial();
        std::vector<TableModel> states{model};
        for (int t = 1; t <= 8; ++t)
        {
            model = CrashWorkload::Apply(model, replay.Plan(t, model));
            states.push_back(model);
        }
        std::u16string problem;
        TableModel found = RecoverAndRead(replay, problem);
        ASSERT_TRUE(problem.empty()) << Utf16ToUtf8(problem);
        // Two states are right: the child may die after a commit became whole but before its line
        // was written, or while the next commit was under way. With 3 reported, the tables must
        // equal states[3] or states[4]; after 8 there is no next state.
        const bool before = found == states[size_t(committed)];
        const bool after = size_t(committed) + 1 < states.size() && found == states[size_t(committed) + 1];
        EXPECT_TRUE(before || after) << "committed " << committed;
    }
    // Of the four runs at least three must really have been killed; otherwise the kill points
    // would lie behind the work and the test would show little.
    EXPECT_GT(killed, runs / 2);
    std::string command = "rm -rf '" + base + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    qmStopStorageUnits();
}

// ---------------------------------------------------------------------------------------------------
// Concurrency: threads change their own blocks of shared files in concurrent transactions under a
// small cache budget; every committed change is there afterwards, in memory and after a restart.

TEST_F(JournalTest, ConcurrentTransactionsKeepEveryCommittedChange)
{
    fBm->SetMaxRAM(1);
    fBm->SetTempStoreSize(4);
    fFs.CreateDirectory(u"/db2/");
    // Thread t owns blocks 1 + t * 8 to 8 + t * 8 of each file, so thread 5 has 41 to 48, which
    // fits tables of 1 + 6 * 8 = 49 blocks. No two threads write the same block, so the expected
    // value does not depend on their timing.
    constexpr int cThreads = 6, cFiles = 4, cBlocksEach = 8, cRounds = 25;
    std::vector<TqmBaseFile*> files;
    for (int f = 0; f < cFiles; ++f)
        files.push_back(CreateTable((f % 2 ? u"/db2/c" : u"/db/c") + IntToStr(f) + u".qm1",
                                    1 + cThreads * cBlocksEach, qmbs4k, uint32_t(f + 1)));
    // The engine's table locks, in a fixed order.
    std::mutex tableLocks[cFiles];
    // [thread][file][block] -> fill committed last.
    std::vector<std::vector<std::vector<uint8_t>>> model(
        cThreads, std::vector<std::vector<uint8_t>>(cFiles, std::vector<uint8_t>(cBlocksEach, 0)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random(uint32_t(t) + 1);
                for (int round = 1; round <= cRounds; ++round)
                {
                    const int first = int(random() % cFiles);
                    const int second = int(random() % cFiles);
                    // The lower index is locked first, so two threads wanting the same pair cannot
                    // wait for each other. When both draws give one file it is entered once,
                    // because a std::mutex must not be locked twice by its owner.
                    std::vector<int> use{std::min(first, second)};
                    if (second != first) use.push_back(std::max(first, second));
                    std::vector<std::unique_lock<std::mutex>> held;
                    for (int f : use)
                        held.emplace_back(tableLocks[f]);
                    TestTransaction trans(fBm);
                    std::vector<std::tuple<int, int, uint8_t>> planned;
                    try
                    {
                        for (int f : use)
                            for (int k = 0; k < 2; ++k)
                            {
                                const int b = int(random() % cBlocksEach);
                                // Runs from 10 to 25 * 9 + 5 * 3 + 1 + 1 = 242, so it does not
                                // wrap and is never 0. That leaves 0 in the model free to mean a
                                // block that was not changed.
                                const uint8_t fill = uint8_t(round * 9 + t * 3 + k + 1);
                                RewriteBlock(files[f], &trans, TqmBlockNumber(1 + t * cBlocksEach + b), fill);
                                planned.emplace_back(f, b, fill);
                            }
                        // Commit under the table locks, flush after them, as the server does.
                        TqmFlushList list;
                        fBm->CommitTransaction(&trans, &list, false);
                        // From here other threads may change and commit the same files while this
                        // flush is still running, which is the overlap the test is after.
                        held.clear();
                        if (!list.Flush(false)) failures++;
                        // Needs no lock, since a thread writes only its own part of the model and
                        // the main thread reads it after the joins. If both draws gave the same
                        // block, the second fill wins here as it did in the transaction.
                        for (auto [f, b, fill] : planned)
                            model[t][f][b] = fill;
                    }
                    catch (const std::exception&)
                    {
                        failures++;
                    }
                    // Readers see whole blocks of every thread meanwhile.
                    const int f = int(random() % cFiles);
                    const TqmBlockNumber n = 1 + TqmBlockNumber(random() % (cThreads * cBlocksEach));
                    try
                    {
                        TqmReleaseMethod release;
                        PqmBlock block = fBm->GetBlock(files[f], nullptr, n, false, release);
                        // Runs without a table lock, so the block may belong to a thread that is
                        // just changing it. Two distant bytes of one fill must agree; a difference
                        // would mean a block seen halfway through a change.
                        if (qmBlockNumberOf(block) != n || block[100] != block[4000]) failures++;
                        release.Release(block);
                    }
                    catch (const std::exception&)
                    {
                        failures++;
                    }
                }
            });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(failures.load(), 0);
    // Run twice with the same model: first on the tables still open, then on those opened again
    // after the crash. The first shows lost changes in memory, the second lost changes on disk.
    auto check = [&](const std::vector<TqmBaseFile*>& aFiles)
    {
        for (int t = 0; t < cThreads; ++t)
            for (int f = 0; f < cFiles; ++f)
                for (int b = 0; b < cBlocksEach; ++b)
                {
                    const TqmBlockNumber n = TqmBlockNumber(1 + t * cBlocksEach + b);
                    const uint8_t expected = model[t][f][b] ? model[t][f][b] : PatternByte(f + 1, n);
                    ASSERT_TRUE(BlockHolds(aFiles[f], n, expected)) << t << " " << f << " " << b;
                }
    };
    check(files);
    // Both folders go through recovery before their tables are opened, as the commits may have
    // left journals in each. Recovery must find those commits whole and undo none of them.
    CrashAndRestart();
    Tqm1xJournalEngine::Check(u"", u"/db/");
    Tqm1xJournalEngine::Check(u"", u"/db2/");
    std::vector<TqmBaseFile*> reopened;
    for (int f = 0; f < cFiles; ++f)
        reopened.push_back(OpenTable((f % 2 ? u"/db2/c" : u"/db/c") + IntToStr(f) + u".qm1"));
    check(reopened);
}

} // namespace
} // namespace qm::test
