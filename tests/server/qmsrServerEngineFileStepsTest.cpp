// File steps cut by a power failure at every sync, with harsh cuts (unsynced pages and names at random
// new, old or torn), then recovered as the folder's next open does: the file under the name holds its
// old or its new content, and neither the work file nor a record is left.

#include "server/qmsrServerEngineFileSteps.h"
#include "storage/StorageTestSupport.h"

#include "platform/FileSystem.h"
#include "platform/TestFileSystem.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

void WriteFile(FileSystem& aFs, const std::u16string& aPath, const std::string& aText)
{
    std::unique_ptr<File> file =
        aFs.Open(aPath, FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateAlways);
    file->WriteAt(0, aText.data(), aText.size());
    file->Sync();
    file->Close();
}

std::string ReadFile(FileSystem& aFs, const std::u16string& aPath)
{
    if (!aFs.FileExists(aPath)) return "(missing)";
    std::unique_ptr<File> file =
        aFs.Open(aPath, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    std::string text(size_t(file->Size()), '\0');
    text.resize(file->ReadAt(0, text.data(), text.size()));
    file->Close();
    return text;
}

TEST(FileStepsTest, APowerCutAtAnySyncLeavesTheOldOrTheNewFile)
{
    // The work table's prepared record syncs only the folder. A delete of a file no rename replaces
    // makes the record's removal synced too. One rename of a new file is its own commit (no committed
    // record); two renames are not atomic together and need one, written once the work files' names
    // are synced.
    struct TCase
    {
        const char* Name;
        bool OwnDelete;
        bool TwoFiles;
        uint64_t Syncs;
        // The sync that ends Apply (a cut before it may leave a half-applied change).
        uint64_t ApplySync;
    };
    for (const TCase& c : {TCase{"one rename", false, false, 3, 3}, TCase{"own delete", true, false, 7, 6},
                           TCase{"two renames", false, true, 7, 7}})
    {
        SCOPED_TRACE(c.Name);
        std::vector<std::u16string> names = {u"t.dat"}, works = {u"w.dat"};
        if (c.TwoFiles) names.push_back(u"t.idx"), works.push_back(u"w.idx");
        TestFileSystem prepared;
        prepared.CreateDirectory(u"/db/");
        for (const std::u16string& name : names)
            WriteFile(prepared, u"/db/" + name, "old");
        if (c.OwnDelete) WriteFile(prepared, u"/db/x.old", "x");
        prepared.SyncDirectory(u"/db/");

        // The work files are built and synced (their names are not), then take the names.
        auto change = [&]
        {
            FileSystem& fs = DefaultFileSystem();
            TqmFileSteps steps(u"/db/", TqmFileSteps::RecordNameFor(u"w"));
            for (const std::u16string& work : works)
                steps.AddNewFile(work);
            steps.Prepare();
            for (const std::u16string& work : works)
                WriteFile(fs, u"/db/" + work, "new");
            for (const std::u16string& name : names)
                steps.AddDelete(name);
            if (c.OwnDelete) steps.AddDelete(u"x.old");
            for (size_t i = 0; i < names.size(); ++i)
                steps.AddRename(works[i], names[i]);
            steps.CommitAndApply();
        };
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool counting = true;
            HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
            ScopedDefaultFileSystem scope(hooked);
            change();
        }
        EXPECT_EQ(syncs, c.Syncs);

        int old = 0, fresh = 0;
        for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
            for (uint64_t seed = 0; seed < 8; ++seed)
            {
                SCOPED_TRACE(testing::Message()
                             << "sync " << cut / 2 << (cut % 2 ? " after" : " before") << ", seed " << seed);
                TestFileSystem fs;
                fs.CopyFrom(prepared);
                bool armed = true;
                const uint64_t harsh = (cut + 2) * 16 + seed;
                {
                    HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cut / 2, cut % 2, harsh));
                    ScopedDefaultFileSystem scope(hooked);
                    try
                    {
                        change();
                    }
                    catch (...)
                    {
                    }
                }
                // A change that completed meets the cut afterwards: what it left unsynced may go.
                if (!fs.Dead()) fs.PowerCut({harsh, false});
                fs.Revive();
                ScopedDefaultFileSystem scope(fs);
                TqmFileSteps::Recover(u"/db/");
                // Every file holds the old content or every file the new one.
                const std::string found = ReadFile(fs, u"/db/" + names[0]);
                old += found == "old";
                fresh += found == "new";
                EXPECT_TRUE(found == "old" || found == "new") << found;
                for (const std::u16string& name : names)
                    EXPECT_EQ(ReadFile(fs, u"/db/" + name), found) << Utf16ToUtf8(name);
                // The new state has only the names, the old one keeps the file the change deletes, but
                // for a cut in the middle of Apply: the test file system's renames are not atomic, and
                // the deletes come first.
                const bool midApply = cut / 2 == c.ApplySync && cut % 2 == 0;
                for (const FileInfo& entry : fs.ListDirectory(u"/db/"))
                    EXPECT_TRUE(std::find(names.begin(), names.end(), entry.Name) != names.end() ||
                                (entry.Name == u"x.old" && found == "old"))
                        << "left behind: " << Utf16ToUtf8(entry.Name);
                if (c.OwnDelete && found == "old" && !midApply)
                {
                    EXPECT_TRUE(fs.FileExists(u"/db/x.old")) << "the old state lost a file";
                }
                // A second recovery finds nothing more to do.
                EXPECT_FALSE(TqmFileSteps::Recover(u"/db/"));
                EXPECT_EQ(ReadFile(fs, u"/db/" + names[0]), found);
            }
        EXPECT_GT(old, 0);
        EXPECT_GT(fresh, 0);
    }
}

TEST(FileStepsTest, AChangeStoppedBetweenItsRenamesIsNotGivenUp)
{
    // The first rename works and every later one fails, so the change stops halfway through its
    // committed steps. Giving it up then used to remove the second work file and the record: the table
    // kept one new and one old file for good. The record stays, and the next open finishes the change.
    TestFileSystem fs;
    ScopedDefaultFileSystem scope(fs);
    fs.CreateDirectory(u"/db/");
    const std::vector<std::u16string> names = {u"t.dat", u"t.idx"}, works = {u"w.dat", u"w.idx"};
    for (const std::u16string& name : names)
        WriteFile(fs, u"/db/" + name, "old");
    TqmFileSteps steps(u"/db/");
    for (const std::u16string& work : works)
        steps.AddNewFile(work);
    steps.Prepare();
    for (size_t i = 0; i < names.size(); ++i)
    {
        WriteFile(fs, u"/db/" + works[i], "new");
        steps.AddDelete(names[i]);
        steps.AddRename(works[i], names[i]);
    }
    fs.AddFault(FaultRule{FileOp::Rename, u"w.", 1, true, EIO});
    EXPECT_ANY_THROW(steps.CommitAndApply());
    steps.Undo();
    fs.ClearFaults();
    EXPECT_TRUE(TqmFileSteps::Recover(u"/db/"));
    for (const std::u16string& name : names)
        EXPECT_EQ(ReadFile(fs, u"/db/" + name), "new") << Utf16ToUtf8(name);
    std::vector<std::u16string> left;
    for (const FileInfo& entry : fs.ListDirectory(u"/db/"))
        left.push_back(entry.Name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::u16string>{u"t.dat", u"t.idx"}));
}

TEST(FileStepsTest, ALaterChangeFinishesARecordLeftBehindInsteadOfWritingOverIt)
{
    // A change whose renames failed for good leaves its record for the folder's next open. A later change
    // under the same record name (the folder's shared record, or a work table named alike again) used
    // to write its own record over it, and the first change then stayed half made for good.
    for (const std::u16string& record : {std::u16string(qmFileStepsName), std::u16string(u"qmSteps-w.n$3")})
    {
        SCOPED_TRACE(Utf16ToUtf8(record));
        TestFileSystem fs;
        ScopedDefaultFileSystem scope(fs);
        fs.CreateDirectory(u"/db/");
        auto change = [&](const std::u16string& aTarget, const std::string& aText)
        {
            TqmFileSteps steps(u"/db/", record);
            for (const char16_t* e : {u".dat", u".idx"})
                steps.AddNewFile(std::u16string(u"w") + e);
            steps.Prepare();
            for (const char16_t* e : {u".dat", u".idx"})
            {
                WriteFile(fs, u"/db/w" + std::u16string(e), aText);
                steps.AddDelete(aTarget + e);
                steps.AddRename(u"w" + std::u16string(e), aTarget + e);
            }
            steps.CommitAndApply();
        };
        for (const char16_t* name : {u"/db/t.dat", u"/db/t.idx"})
            WriteFile(fs, name, "old");
        fs.AddFault(FaultRule{FileOp::Rename, u"/db/w.", 1, true, EIO});
        EXPECT_ANY_THROW(change(u"t", "new t"));
        ASSERT_EQ(ReadFile(fs, u"/db/t.idx"), "old") << "the change stopped halfway";
        fs.ClearFaults();
        change(u"u", "new u");
        for (const char16_t* name : {u"/db/t.dat", u"/db/t.idx"})
            EXPECT_EQ(ReadFile(fs, name), "new t") << Utf16ToUtf8(name);
        for (const char16_t* name : {u"/db/u.dat", u"/db/u.idx"})
            EXPECT_EQ(ReadFile(fs, name), "new u") << Utf16ToUtf8(name);
        EXPECT_FALSE(TqmFileSteps::Recover(u"/db/"));
    }
}

TEST(FileStepsTest, AChangeLeftToItsRecordIsMadeBeforeTheFolderIsUsedAgain)
{
    // The committed record is in place but the folder's syncs after it fail, or the renames fail twice:
    // the change answers an error and is left to its record. Until the folder's next open made it, the
    // old table stayed in use, and whatever it was given then was lost when the record made the change.
    // The next table open of the folder makes it first.
    for (const FaultRule& fault : {FaultRule{FileOp::SyncDirectory, u"", 1, true, EIO},
                                   FaultRule{FileOp::Rename, u"/db/w.", 0, true, EIO}})
    {
        SCOPED_TRACE(int(fault.Op));
        TestFileSystem fs;
        ScopedDefaultFileSystem scope(fs);
        fs.CreateDirectory(u"/db/");
        TqmFileSteps steps(u"/db/");
        for (const char16_t* e : {u".dat", u".idx"})
        {
            WriteFile(fs, u"/db/t" + std::u16string(e), "old");
            steps.AddNewFile(u"w" + std::u16string(e));
        }
        steps.Prepare();
        for (const char16_t* e : {u".dat", u".idx"})
        {
            WriteFile(fs, u"/db/w" + std::u16string(e), "new");
            steps.AddDelete(u"t" + std::u16string(e));
            steps.AddRename(u"w" + std::u16string(e), u"t" + std::u16string(e));
        }
        fs.AddFault(fault);
        EXPECT_ANY_THROW(steps.CommitAndApply());
        steps.Undo();
        fs.ClearFaults();
        EXPECT_EQ(ReadFile(fs, u"/db/t.idx"), "old");
        TqmFileSteps::FinishLeft(u"/db/");
        for (const char16_t* name : {u"/db/t.dat", u"/db/t.idx"})
            EXPECT_EQ(ReadFile(fs, name), "new") << Utf16ToUtf8(name);
        EXPECT_FALSE(TqmFileSteps::Recover(u"/db/")) << "a record is left";
    }
}

TEST(FileStepsTest, ACommitThatFailedOnceEndsOldOrNewAlsoThroughACutInItsUndo)
{
    // Two renames and a delete of the change's own need a committed record. Each call of the commit fails
    // once in turn; a commit that failed is given up as its callers do (Undo), with the power cut after
    // each of the undo's syncs or not at all. Whatever the commit answered holds in the process and after
    // the folder's next open: the old files (the deleted one too) where it failed, the new ones where it
    // did not, and no record or work file beside them. A failed sync of the folder once the committed
    // record was in place used to fail the commit: its undo removed the work files before the record, so
    // a cut between the two left a committed record whose next open deleted the old table's own file.
    const std::vector<std::u16string> names = {u"t.dat", u"t.idx"}, works = {u"w.dat", u"w.idx"};
    TestFileSystem prepared;
    prepared.CreateDirectory(u"/db/");
    for (const std::u16string& name : names)
        WriteFile(prepared, u"/db/" + name, "old");
    WriteFile(prepared, u"/db/x.old", "x");
    prepared.SyncDirectory(u"/db/");
    // The steps prepared and the work files built, ready to commit.
    auto ready = [&](TqmFileSteps& aSteps, FileSystem& aFs)
    {
        for (const std::u16string& work : works)
            aSteps.AddNewFile(work);
        aSteps.Prepare();
        for (const std::u16string& work : works)
            WriteFile(aFs, u"/db/" + work, "new");
        for (const std::u16string& name : names)
            aSteps.AddDelete(name);
        aSteps.AddDelete(u"x.old");
        for (size_t i = 0; i < names.size(); ++i)
            aSteps.AddRename(works[i], names[i]);
    };
    uint64_t calls = 0;
    {
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        ScopedDefaultFileSystem scope(fs);
        TqmFileSteps steps(u"/db/", TqmFileSteps::RecordNameFor(u"w"));
        ready(steps, fs);
        fs.ResetCalls();
        steps.CommitAndApply();
        calls = fs.Calls(FileOp::Any);
    }
    ASSERT_GT(calls, 0u);
    // What the folder holds: each name's content, then the other entries.
    auto state = [&](TestFileSystem& aFs)
    {
        std::vector<std::string> found;
        for (const FileInfo& entry : aFs.ListDirectory(u"/db/"))
            found.push_back(Utf16ToUtf8(entry.Name) + "=" + ReadFile(aFs, u"/db/" + entry.Name));
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> oldState = {"t.dat=old", "t.idx=old", "x.old=x"};
    const std::vector<std::string> newState = {"t.dat=new", "t.idx=new"};
    int failed = 0;
    for (uint64_t at = 0; at < calls; ++at)
        for (uint64_t cut = 0; cut <= 2; ++cut)
        {
            SCOPED_TRACE(testing::Message()
                         << "call " << at << " of " << calls << ", cut after undo sync " << cut);
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool armed = false;
            bool threw = false;
            {
                HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cut, true));
                ScopedDefaultFileSystem scope(hooked);
                TqmFileSteps steps(u"/db/", TqmFileSteps::RecordNameFor(u"w"));
                ready(steps, hooked);
                fs.ResetCalls();
                fs.AddFault(FaultRule{FileOp::Any, u"", at, false, EIO});
                try
                {
                    steps.CommitAndApply();
                }
                catch (...)
                {
                    threw = true;
                }
                fs.ClearFaults();
                if (threw)
                {
                    armed = cut > 0;
                    try
                    {
                        steps.Undo();
                    }
                    catch (...)
                    {
                        EXPECT_TRUE(fs.Dead()) << "an undo failed without a fault";
                    }
                }
            }
            failed += threw;
            const std::vector<std::string>& expected = threw ? oldState : newState;
            if (!fs.Dead())
            {
                // A change made keeps its record where only the record's removal failed: the next open
                // finds its renames done.
                std::vector<std::string> found = state(fs);
                if (!threw)
                    std::erase_if(found,
                                  [](const std::string& aEntry) { return aEntry.starts_with("qmSteps"); });
                EXPECT_EQ(found, expected) << "in the process";
                fs.PowerCut();
            }
            fs.Revive();
            ScopedDefaultFileSystem scope(fs);
            TqmFileSteps::Recover(u"/db/");
            EXPECT_EQ(state(fs), expected) << "after the next open";
            if (!threw) break;
        }
    EXPECT_GT(failed, 0);
}

TEST(FileStepsTest, ARecordThatDoesNotReadUndoesOnlyAWorkTablesFiles)
{
    // A work table's prepared record is in place before its bytes are durable: when they are lost, the
    // files of the table it is named for go, and nothing else. The folder's shared record is only ever
    // put in place whole: one that does not read names nothing that is removed.
    struct TCase
    {
        const char16_t* Record;
        std::vector<std::u16string> Left;
    };
    const std::vector<std::u16string> files = {u"w.dat",  u"W.idx",     u"w2.dat",
                                               u"wx.dat", u"w.dat.bak", u"t.dat"};
    for (const TCase& c : {TCase{u"qmSteps-w.n$3", {u"t.dat", u"w.dat.bak", u"w2.dat", u"wx.dat"}},
                           TCase{qmFileStepsName, files}})
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Record));
        TestFileSystem fs;
        ScopedDefaultFileSystem scope(fs);
        fs.CreateDirectory(u"/db/");
        for (const std::u16string& name : files)
            WriteFile(fs, u"/db/" + name, "x");
        for (const char* bytes : {"", "QMFS\1\0\0\0torn"})
        {
            WriteFile(fs, u"/db/" + std::u16string(c.Record), bytes);
            fs.SyncDirectory(u"/db/");
            EXPECT_TRUE(TqmFileSteps::Recover(u"/db/"));
            std::vector<std::u16string> left;
            for (const FileInfo& entry : fs.ListDirectory(u"/db/"))
                left.push_back(entry.Name);
            std::vector<std::u16string> expected = c.Left;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(left, expected);
        }
    }
}

} // namespace
} // namespace qm::test
