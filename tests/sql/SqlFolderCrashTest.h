#pragma once
// A fixture for power-cut tests of SQL statements on a folder database: each Start is the engine of a new
// process (with its SQL engine, one session and a database on "/db/" of the default file system), and
// CutPowerAtEverySync replays a run with the power cut before and after each of its syncs.

#include "SqlServerTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::sqltest
{

// Bytes as an SQL literal: NULL when there are none, else X'…'.
inline std::u16string BytesLiteral(const std::vector<uint8_t>& aBytes)
{
    if (aBytes.empty()) return u"NULL";
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"X'";
    for (uint8_t b : aBytes)
        text += std::u16string{digits[b >> 4], digits[b & 15]};
    return text + u"'";
}

class SqlFolderCrashTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        qmStartEngineUnits();
        qmStartConversionUnits();
    }
    static void TearDownTestSuite()
    {
        qmStopConversionUnits();
        qmStopEngineUnits();
    }

    void Start()
    {
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fEngine = qmNew<TqmServerEngine>(nullptr);
        fEngine->SetMaxRAM(fMaxRAM);
        fEngine->SetTempStoreSize(fTempStore);
        fEngine->SetSqlEngine(fSql);
        fEngine->Open();
        TqmAbstractSession* session = nullptr;
        TqmAbstractDatabase* database = nullptr;
        EXPECT_EQ(fEngine->SessionOpen(session, u"crash", u"", u"test", 20000), 0u);
        if (session)
        {
            EXPECT_EQ(session->DatabaseOpen(database, u"Path", u"/db/", nullptr, omReadWrite, smShared, 0),
                      0u);
        }
        fDb = static_cast<TqmServerDatabase*>(database);
    }
    void Stop()
    {
        test::StopFolderEngine(fEngine);
        qmFreeAndNil(fSql);
        fDb = nullptr;
    }

    // One statement on the folder; its code.
    uint32_t Run(const std::u16string& aText)
    {
        if (!fDb) return 1;
        TqmAbstractStatement* statement = nullptr;
        if (uint32_t code = fDb->StatementAlloc(statement, 0)) return code;
        uint32_t code = statement->Prepare(stQuery, aText, nullptr);
        TqmAbstractCursor* cursor = nullptr;
        if (code == 0) code = statement->Exec(cursor, omNone, nullptr);
        statement->Close();
        return code;
    }

    // Runs aText once on a copy of aPrepared counting its syncs (aAfterRun then sees the running engine),
    // then once per cut, before and after each sync; after each cut a new process opens the folder and
    // aCheck judges it, told whether the statement had answered success.
    void CutPowerAtEverySync(const TestFileSystem& aPrepared, const std::u16string& aText,
                             uint64_t aLeastSyncs, const std::function<void()>& aAfterRun,
                             const std::function<void(bool)>& aCheck)
    {
        CutPowerAtEverySync(
            aPrepared, [&] { return Run(aText); }, aLeastSyncs, aAfterRun, aCheck);
    }
    // The same with any work on the started engine, which answers 0 for success.
    void CutPowerAtEverySync(const TestFileSystem& aPrepared, const std::function<uint32_t()>& aWork,
                             uint64_t aLeastSyncs, const std::function<void()>& aAfterRun,
                             const std::function<void(bool)>& aCheck)
    {
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(aPrepared);
            bool counting = false;
            test::HookedFileSystem hooked(fs, test::qmCountSyncs(counting, syncs));
            ScopedDefaultFileSystem scope(hooked);
            Start();
            counting = true;
            ASSERT_EQ(aWork(), 0u) << Utf16ToUtf8(test::LastMessage());
            counting = false;
            if (aAfterRun) aAfterRun();
            Stop();
        }
        ASSERT_GT(syncs, aLeastSyncs);
        for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
        {
            const uint64_t cutAt = cut / 2;
            const bool afterSync = cut % 2;
            SCOPED_TRACE(testing::Message() << "sync " << cutAt << (afterSync ? " after" : " before"));
            TestFileSystem fs;
            fs.CopyFrom(aPrepared);
            bool armed = false;
            test::HookedFileSystem hooked(fs, test::qmCutPowerAtSync(fs, armed, cutAt, afterSync, cut));
            ScopedDefaultFileSystem scope(hooked);
            Start();
            armed = true;
            const bool done = aWork() == 0;
            armed = false;
            Stop();
            if (done) fs.PowerCut();
            fs.Revive();

            Start();
            aCheck(done);
            Stop();
        }
    }

    // The engine's memory and temporary store in MB: a small memory makes sorts and results spill, to the
    // temporary store when there is one.
    int32_t fMaxRAM = 16;
    int32_t fTempStore = 0;
    TqmServerEngine* fEngine = nullptr;
    TqmSqlEngine* fSql = nullptr;
    TqmServerDatabase* fDb = nullptr;
};

} // namespace qm::sqltest
