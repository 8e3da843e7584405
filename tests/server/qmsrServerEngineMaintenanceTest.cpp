#include "server/MaintenanceTestSupport.h"

#include "server/qmsrServerEngineFileSteps.h"

namespace qm::test
{
namespace
{

class MaintenanceTest : public MaintenanceFixture
{
  protected:
    struct TSnapshot
    {
        std::vector<TRow> Parts, Lines, Tags;
        bool operator==(const TSnapshot&) const = default;
    };
    // aIndex empty: every table in its natural order.
    TSnapshot Take(TqmServerDatabase* aDatabase, const std::u16string& aIndex = u"ById",
                   const std::u16string& aTable = u"parts")
    {
        return {ReadTable(aDatabase, aTable, aIndex), ReadTable(aDatabase, aTable + u":lines"),
                ReadTable(aDatabase, aTable + u":tags")};
    }
    // The folder's files other than the folder file and journals.
    std::vector<std::u16string> FolderFiles(const std::u16string& aFolder)
    {
        std::vector<std::u16string> names;
        for (const FileInfo& entry : fFs.ListDirectory(aFolder))
            if (!entry.IsDirectory && entry.Name != qmFolderFileName &&
                entry.Name.find(u".n$2") == std::u16string::npos)
                names.push_back(entry.Name);
        std::sort(names.begin(), names.end());
        return names;
    }
    uint64_t FileSize(const std::u16string& aFolder, const std::u16string& aName)
    {
        for (const FileInfo& entry : fFs.ListDirectory(aFolder))
            if (entry.Name == aName) return entry.Size;
        return 0;
    }
    // Starts a task-returning operation and waits for its end.
    TqmTaskStatus Run(const std::function<uint32_t(TqmAbstractTaskInfo*&)>& aStart)
    {
        TqmAbstractTaskInfo* task = nullptr;
        EXPECT_EQ(aStart(task), 0u) << Utf16ToUtf8(LastMessage());
        if (!task) return {};
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        return status;
    }
};

TEST_F(MaintenanceTest, PackCopiesEveryTableAndLeavesNoWorkTable)
{
    BuildParts(fDb, 500, true);
    const TSnapshot before = Take(fDb);
    ASSERT_EQ(before.Parts.size(), 400u);
    const uint64_t sizeBefore = FileSize(u"/db/", u"parts.qm1");
    const TqmTaskStatus status =
        Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(u"parts", u"", aTask); });
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsRecsRead, 400u + 1000u + 500u);
    EXPECT_EQ(status.tsRecsWritten, status.tsRecsRead);
    EXPECT_EQ(status.tsTotalRecs, status.tsRecsRead);
    EXPECT_EQ(Take(fDb), before);
    EXPECT_EQ(TableNames(fDb), std::vector<std::u16string>{u"parts"});
    EXPECT_EQ(FolderFiles(u"/db/"), std::vector<std::u16string>{u"parts.qm1"});
    EXPECT_LE(FileSize(u"/db/", u"parts.qm1"), sizeBefore);
}

// The packed table is built from the table's own dictionary: the same fields, indexes and version,
// byte for byte as a client reads them.
TEST_F(MaintenanceTest, APackKeepsTheDictionaryByteForByte)
{
    BuildParts(fDb, 50, true);
    auto streamed = [&]
    {
        TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
        EXPECT_EQ(fDb->TableGetDictionary(u"parts", u"", dictionary), 0u) << Utf16ToUtf8(LastMessage());
        TqmMemoryStream stream;
        dictionary->WriteToStream(stream, qmClientVersionByteOrderForWideString);
        const int32_t version = dictionary->Version();
        qmFree(dictionary);
        std::vector<uint8_t> bytes(size_t(stream.Size()));
        stream.SetPosition(0);
        stream.Read(bytes.data(), int64_t(bytes.size()));
        return std::make_pair(version, bytes);
    };
    const auto before = streamed();
    ASSERT_FALSE(before.second.empty());
    const TqmTaskStatus status =
        Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(u"parts", u"", aTask); });
    ASSERT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_TRUE(streamed() == before);
}

TEST_F(MaintenanceTest, APackOfATableNotInTheCacheReadsItsFileInRuns)
{
    BuildParts(fDb, 3000, false);
    const TSnapshot before = Take(fDb);
    const auto pack = [&]
    {
        const TqmTaskStatus status =
            Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(u"parts", u"", aTask); });
        EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    };
    pack();
    // The packed table was closed: the next pack finds none of its blocks cached and reads them from
    // the file, its data blocks in order, many a call (block by block, about half the file's blocks).
    ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
    fFs.ResetCalls();
    pack();
    const uint64_t blocks = FileSize(u"/db/", u"parts.qm1") / 4096;
    EXPECT_LT(fFs.Calls(FileOp::Read, u"parts.qm1") * 4, blocks);
    EXPECT_EQ(Take(fDb), before);
}

TEST_F(MaintenanceTest, ACancelledPackGivesItsCodeAndLeavesTheSource)
{
    BuildParts(fDb, 1500, true);
    const TSnapshot before = Take(fDb);
    TqmAbstractTaskInfo* task = nullptr;
    TTaskGate gate(fEngine);
    ASSERT_EQ(fDb->TablePack(u"parts", u"", task), 0u) << Utf16ToUtf8(LastMessage());
    ASSERT_EQ(task->Cancel(), 0u);
    gate.Release();
    const TqmTaskStatus status = WaitForTask(task);
    qmFree(task);
    EXPECT_EQ(status.tsErrorCode, qmUpdateAbortedErrorCode);
    EXPECT_EQ(Take(fDb), before);
    EXPECT_EQ(TableNames(fDb), std::vector<std::u16string>{u"parts"});
    EXPECT_EQ(FolderFiles(u"/db/"), std::vector<std::u16string>{u"parts.qm1"});
}

// The work table of a pack is removed unless the swap completes, so its commits keep no before-images:
// a pack goes through while no journal can be opened, and a failed write of the copy leaves the source
// whole and nothing of the work table behind.
TEST_F(MaintenanceTest, APackCopiesWithoutAJournalAndAFailedCopyLeavesTheSource)
{
    BuildParts(fDb, 500, true);
    const TSnapshot before = Take(fDb);
    auto pack = [&]
    { return Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(u"parts", u"", aTask); }); };

    // The work file is synced once, after the copy's commits and before the swap's.
    fFs.AddFault({FileOp::Sync, u"_PACK.qm1", 0, true});
    const TqmTaskStatus failed = pack();
    fFs.ClearFaults();
    EXPECT_NE(failed.tsErrorCode, 0u);
    EXPECT_EQ(Take(fDb), before);
    EXPECT_EQ(TableNames(fDb), std::vector<std::u16string>{u"parts"});
    EXPECT_EQ(FolderFiles(u"/db/"), std::vector<std::u16string>{u"parts.qm1"});

    fFs.AddFault({FileOp::Open, u".n$2", 0, true});
    const TqmTaskStatus packed = pack();
    fFs.ClearFaults();
    EXPECT_EQ(packed.tsErrorCode, 0u) << Utf16ToUtf8(packed.tsErrorMessage);
    EXPECT_EQ(Take(fDb), before);
    EXPECT_EQ(FolderFiles(u"/db/"), std::vector<std::u16string>{u"parts.qm1"});
}

// A table of two files whose pack renamed the first copy into place and then failed for good on the
// second: the table used to open at once with one packed and one unpacked file, its second file's
// index pointing at records the pack had moved. Its next open finishes the pack first.
TEST_F(MaintenanceTest, APackStoppedBetweenItsRenamesIsFinishedBeforeTheTableOpensAgain)
{
    TDictionaryPtr dict = PartsDictionary(true);
    dict->FilesDescriptor()->AddFile(u"qmx", qmbs4k, u"");
    static_cast<TqmCompKeyDescriptor*>(
        dict->IndicesDescriptor()->AddIndex(u"BySize", 1, idAll)->KeyDescriptor())
        ->Add(2);
    ASSERT_EQ(fDb->TableBuild(false, u"parts", u"", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(LastMessage());
    {
        TqmAbstractCursor* parts = Open(fDb, u"parts");
        ASSERT_NE(parts, nullptr);
        TFreeAtEnd<TqmAbstractCursor> free{parts};
        PqmByteArray record = parts->RecordBufferAlloc();
        for (int32_t i = 0; i < 60; ++i)
        {
            parts->RecordBufferClear(record);
            parts->SetFieldByIndexAsVariant(record, 0, Variant(i));
            parts->SetFieldByIndexAsVariant(record, 1, Variant(u"p" + IntToStr(int64_t(i))));
            parts->SetFieldByIndexAsVariant(record, 2, Variant(int32_t((i * 37) % 101)));
            ASSERT_EQ(parts->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        }
        // Holes at the front, so that the pack moves every record.
        ASSERT_EQ(parts->SwitchToIndex(u"ById", -1, false), 0u);
        ASSERT_EQ(parts->SetToBegin(), 0u);
        for (int32_t n = 0; n < 10 && parts->RecordGetNext(qmltNoLock, record) == 0; ++n)
            ASSERT_EQ(parts->RecordDelete(record), 0u) << Utf16ToUtf8(LastMessage());
        parts->RecordBufferFree(record);
    }
    const std::vector<TRow> byId = ReadTable(fDb, u"parts", u"ById");
    const std::vector<TRow> bySize = ReadTable(fDb, u"parts", u"BySize");
    ASSERT_EQ(byId.size(), 50u);

    fFs.AddFault({FileOp::Rename, u"_PACK.qmx -> ", 0, true});
    const TqmTaskStatus failed =
        Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(u"parts", u"", aTask); });
    EXPECT_NE(failed.tsErrorCode, 0u);
    TqmAbstractCursor* half = nullptr;
    EXPECT_NE(fDb->CursorOpen(half, u"parts", u"", omReadOnly, smShared, 20000, false), 0u)
        << "opened while its pack cannot be finished";
    qmFree(half);
    fFs.ClearFaults();
    EXPECT_EQ(ReadTable(fDb, u"parts", u"ById"), byId);
    EXPECT_EQ(ReadTable(fDb, u"parts", u"BySize"), bySize);
    EXPECT_EQ(FolderFiles(u"/db/"), (std::vector<std::u16string>{u"parts.qm1", u"parts.qmx"}));
}

// After a pack that failed, two packs at once on two tables, and a pack once the engine was stopped
// and started again, every table reads as before.
TEST_F(MaintenanceTest, PacksAfterAFailedPackTwoAtOnceAndAfterARestartReadEqual)
{
    BuildParts(fDb, 1500, false);
    BuildParts(fDb, 900, false, 7, u"others");
    const TSnapshot parts = Take(fDb), others = Take(fDb, u"ById", u"others");
    // Seven names among 720 records: the index on them is built from keys that mostly tie.
    const std::vector<TRow> byName = ReadTable(fDb, u"others", u"ByName");
    ASSERT_EQ(parts.Parts.size(), 1200u);
    auto pack = [&](const char16_t* aTable)
    {
        TqmAbstractTaskInfo* task = nullptr;
        EXPECT_EQ(fDb->TablePack(aTable, u"", task), 0u) << Utf16ToUtf8(LastMessage());
        return task;
    };
    auto finish = [&](TqmAbstractTaskInfo* aTask)
    {
        if (!aTask) return uint32_t(~0u);
        const TqmTaskStatus status = WaitForTask(aTask);
        qmFree(aTask);
        return status.tsErrorCode;
    };

    fFs.AddFault({FileOp::Sync, u"_PACK.qm1", 0, true});
    EXPECT_NE(finish(pack(u"parts")), 0u);
    fFs.ClearFaults();
    EXPECT_EQ(Take(fDb), parts);

    TqmAbstractTaskInfo* first = pack(u"parts");
    TqmAbstractTaskInfo* second = pack(u"others");
    EXPECT_EQ(finish(first), 0u);
    EXPECT_EQ(finish(second), 0u);
    EXPECT_EQ(Take(fDb), parts);
    EXPECT_EQ(Take(fDb, u"ById", u"others"), others);
    EXPECT_EQ(ReadTable(fDb, u"others", u"ByName"), byName);

    qmFreeAndNil(fSession);
    fEngine->Close();
    fEngine->Open();
    fSession = OpenSession(u"maint", 20000);
    fDb = OpenDatabase(fSession, u"/db/");
    EXPECT_EQ(finish(pack(u"others")), 0u);
    EXPECT_EQ(finish(pack(u"parts")), 0u);
    EXPECT_EQ(Take(fDb), parts);
    EXPECT_EQ(Take(fDb, u"ById", u"others"), others);
    EXPECT_EQ(ReadTable(fDb, u"others", u"ByName"), byName);
}

TEST_F(MaintenanceTest, BackupIntoAnotherFolderReadsEqual)
{
    BuildParts(fDb, 300, true);
    const TSnapshot before = Take(fDb, u"");
    TqmServerDatabase* other = OpenDatabase(fSession, u"/other/");
    const TqmTaskStatus status =
        Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TableBackup(u"parts", u"", other, aTask); });
    TqmAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    // The backup holds the fields and nested tables of the table, in the same order.
    EXPECT_EQ(Take(other, u""), before);
    EXPECT_EQ(Take(fDb, u""), before);
    EXPECT_EQ(FolderFiles(u"/other/"), std::vector<std::u16string>{u"parts.qm1"});
    EXPECT_EQ(TableNames(fDb), std::vector<std::u16string>{u"parts"});

    // A second backup meets the table it made; the same folder is no target.
    EXPECT_EQ(fDb->TableBackup(u"parts", u"", other, task), 13060u);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(fDb->TableBackup(u"parts", u"", fDb, task), 15489u);
    EXPECT_EQ(FolderFiles(u"/other/"), std::vector<std::u16string>{u"parts.qm1"});
}

TEST_F(MaintenanceTest, TablesInMemoryArePackedInMemory)
{
    // A table every database of the folder sees, and one only this database sees.
    for (const char16_t* name : {u"<shared>", u"##mine"})
    {
        SCOPED_TRACE(Utf16ToUtf8(name));
        BuildParts(fDb, 200, true, 1000, name);
        const TSnapshot before = Take(fDb, u"ById", name);
        ASSERT_EQ(before.Parts.size(), 160u);
        const TqmTaskStatus status =
            Run([&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(name, u"", aTask); });
        EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
        EXPECT_EQ(Take(fDb, u"ById", name), before);
        EXPECT_EQ(FolderFiles(u"/db/"), std::vector<std::u16string>{}) << "nothing of them on disk";
    }
    EXPECT_EQ(TableNames(fDb), (std::vector<std::u16string>{u"##mine", u"<shared>"}));
    TqmServerDatabase* other = OpenDatabase(fSession, u"/db/");
    EXPECT_EQ(TableNames(other), std::vector<std::u16string>{u"<shared>"});
}

TEST_F(MaintenanceTest, APackRunsWhileSessionsOnOtherThreadsWorkInTheFolder)
{
    // A task thread packs "parts" while sessions of their own build tables in the same folder and fill
    // them; everything reads back as it was written.
    BuildParts(fDb, 600, false);
    const TSnapshot before = Take(fDb);
    TqmAbstractTaskInfo* pack = nullptr;
    ASSERT_EQ(fDb->TablePack(u"parts", u"", pack), 0u) << Utf16ToUtf8(LastMessage());

    constexpr int cThreads = 3;
    const int records = Rounds("QM_SERVER_ROUNDS", 40) * 5;
    std::atomic<int> wrong{0};
    OnSessionThreads(
        fEngine, cThreads, wrong,
        [&](TqmAbstractSession* aSession, int t)
        {
            TqmAbstractDatabase* database = nullptr;
            if (aSession->DatabaseOpen(database, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0) != 0)
                return wrong.fetch_add(1), void();
            const std::u16string name = u"work" + IntToStr(int64_t(t));
            TDictionaryPtr dict = PartsDictionary(false);
            TqmAbstractCursor* cursor = nullptr;
            if (database->TableBuild(false, name, u"", dict.get(), tsPersistent, false) != 0 ||
                database->CursorOpen(cursor, name, u"", omReadWrite, smShared, 20000, false) != 0)
                return wrong.fetch_add(1), void();
            PqmByteArray record = cursor->RecordBufferAlloc();
            for (int32_t i = 0; i < records; ++i)
            {
                cursor->RecordBufferClear(record);
                cursor->SetFieldByIndexAsVariant(record, 0, Variant(i));
                cursor->SetFieldByIndexAsVariant(record, 1, Variant(u"w" + IntToStr(int64_t(i))));
                if (cursor->RecordInsert(qmltNoLock, record) != 0) wrong.fetch_add(1);
            }
            uint32_t count = 0;
            if (cursor->GetRecordCount(count, false) != 0 || count != uint32_t(records)) wrong.fetch_add(1);
            cursor->RecordBufferFree(record);
            qmFreeAndNil(cursor);
            aSession->Close();
        });
    EXPECT_EQ(wrong.load(), 0);
    const TqmTaskStatus status = WaitForTask(pack);
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    qmFree(pack);
    EXPECT_EQ(Take(fDb), before);
    for (int t = 0; t < cThreads; ++t)
        EXPECT_EQ(ReadTable(fDb, u"work" + IntToStr(int64_t(t))).size(), size_t(records));
}

} // namespace
} // namespace qm::test
