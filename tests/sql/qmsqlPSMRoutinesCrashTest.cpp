// Stored routines and views on a folder database across processes: they run after a restart, run in a
// database opened read-only (where CREATE is refused cleanly), a damaged stored code fails only its own
// call, and a power cut at every sync point of CREATE PROCEDURE, CREATE OR ALTER FUNCTION, CREATE VIEW
// and DROP VIEW leaves the old or the new definition, whole.

#include "SqlCatalogueTestSupport.h"
#include "SqlFolderCrashTest.h"

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

class RoutineFolderTest : public SqlFolderCrashTest
{
  protected:
    // A folder with table t (rows 1, 2, 3), procedure twice, function f (old: 1) and view v.
    void Prepare(TestFileSystem& aPrepared)
    {
        ScopedDefaultFileSystem scope(aPrepared);
        aPrepared.CreateDirectory(u"/db/");
        Start();
        for (const char16_t* text :
             {u"CREATE TABLE t (a INTEGER)", u"INSERT INTO t (a) VALUES (1), (2), (3)",
              u"CREATE PROCEDURE twice(IN x INTEGER, OUT y INTEGER) BEGIN SET y = x * 2; END",
              u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1",
              u"CREATE VIEW v AS SELECT a FROM t WHERE a > 1"})
            EXPECT_EQ(Run(text), 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(LastMessage());
        Stop();
    }
    // Runs aText; its message, empty on success.
    std::u16string Fails(const std::u16string& aText)
    {
        return Run(aText) == 0 ? std::u16string() : LastMessage();
    }
    // The prepared routines and view run as they were made.
    void ExpectPreparedRun()
    {
        EXPECT_EQ(Fails(u"DECLARE y INTEGER; CALL twice(4, y); IF y <> 8 THEN SIGNAL 'twice'; END IF"), u"");
        EXPECT_EQ(Fails(u"IF (SELECT COUNT(*) FROM v) <> 2 THEN SIGNAL 'v'; END IF"), u"");
    }
    // 1 or 2 for the version of f that runs; 0 when neither does.
    int FunctionVersion()
    {
        for (int version : {1, 2})
            if (Run(u"IF f() <> " + std::u16string(1, char16_t(u'0' + version)) +
                    u" THEN SIGNAL 'f'; END IF") == 0)
                return version;
        return 0;
    }
};

TEST_F(RoutineFolderTest, RoutinesAndViewsSurviveARestartAndRunReadOnly)
{
    TestFileSystem fs;
    Prepare(fs);
    ScopedDefaultFileSystem scope(fs);
    Start();
    ExpectPreparedRun();
    EXPECT_EQ(FunctionVersion(), 1);
    Stop();

    // A database opened read-only runs them; every change of the catalogue is refused with an error.
    fSql = qmNew<TqmSqlEngine>(nullptr);
    fEngine = qmNew<TqmServerEngine>(nullptr);
    fEngine->SetMaxRAM(16);
    fEngine->SetTempStoreSize(0);
    fEngine->SetSqlEngine(fSql);
    fEngine->Open();
    TqmAbstractSession* session = nullptr;
    TqmAbstractDatabase* database = nullptr;
    ASSERT_EQ(fEngine->SessionOpen(session, u"reader", u"", u"test", 20000), 0u);
    ASSERT_EQ(session->DatabaseOpen(database, u"Path", u"/db/", nullptr, omReadOnly, smShared, 0), 0u);
    fDb = static_cast<TqmServerDatabase*>(database);
    ExpectPreparedRun();
    EXPECT_EQ(FunctionVersion(), 1);
    for (const char16_t* text : {u"CREATE PROCEDURE q() BEGIN DECLARE x INTEGER; END",
                                 u"CREATE OR ALTER FUNCTION f() RETURNS INTEGER RETURN 2",
                                 u"CREATE VIEW w AS SELECT a FROM t", u"DROP VIEW v"})
        EXPECT_NE(Fails(text), u"") << Utf16ToUtf8(text);
    ExpectPreparedRun();
    EXPECT_EQ(FunctionVersion(), 1);
    EXPECT_TRUE(Has(Fails(u"CALL q()"), u"does not exist")) << Utf16ToUtf8(LastMessage());
    Stop();
}

TEST_F(RoutineFolderTest, ADamagedStoredCodeFailsOnlyItsOwnCall)
{
    TestFileSystem fs;
    Prepare(fs);
    ScopedDefaultFileSystem scope(fs);
    Start();
    ASSERT_EQ(Run(u"CREATE PROCEDURE broken(OUT y INTEGER) BEGIN SET y = 5; END"), 0u)
        << Utf16ToUtf8(LastMessage());
    Stop();
    // The stored code of "broken" is overwritten by bytes that are no node tree.
    Start();
    {
        uint32_t code = 0;
        TqmSqlPSMDictionary* catalogue = CatalogueOf(fDb, &code);
        ASSERT_NE(catalogue, nullptr) << code;
        std::vector<uint8_t> bytes = LoadRoutine(*catalogue, ckProcedures, u"broken");
        ASSERT_GT(bytes.size(), 8u);
        for (size_t i = 4; i < bytes.size(); i += 3)
            bytes[i] = uint8_t(bytes[i] ^ 0x5A);
        StoreRoutine(*catalogue, ckProcedures, u"broken", bytes, u"broken", u"", u"", true);
    }
    Stop();
    Start();
    const std::u16string message = Fails(u"DECLARE y INTEGER; CALL broken(y)");
    EXPECT_NE(message, u"");
    ExpectPreparedRun();
    EXPECT_EQ(FunctionVersion(), 1);
    // Once replaced, it runs again.
    EXPECT_EQ(Fails(u"CREATE OR ALTER PROCEDURE broken(OUT y INTEGER) BEGIN SET y = 6; END"), u"");
    EXPECT_EQ(Fails(u"DECLARE y INTEGER; CALL broken(y); IF y <> 6 THEN SIGNAL 'broken'; END IF"), u"");
    Stop();
}

TEST_F(RoutineFolderTest, APowerCutAtEverySyncOfCreateProcedureLeavesItWholeOrAbsent)
{
    TestFileSystem prepared;
    Prepare(prepared);
    CutPowerAtEverySync(
        prepared, u"CREATE PROCEDURE thrice(IN x INTEGER, OUT y INTEGER) BEGIN SET y = x * 3; END", 1,
        nullptr,
        [&](bool aDone)
        {
            const std::u16string call =
                Fails(u"DECLARE y INTEGER; CALL thrice(2, y); IF y <> 6 THEN SIGNAL 'thrice'; END IF");
            if (aDone)
            {
                EXPECT_EQ(call, u"");
            }
            if (!call.empty())
            {
                EXPECT_TRUE(Has(call, u"does not exist")) << Utf16ToUtf8(call);
            }
            ExpectPreparedRun();
        });
}

TEST_F(RoutineFolderTest, APowerCutAtEverySyncOfCreateOrAlterFunctionLeavesTheOldOrTheNew)
{
    TestFileSystem prepared;
    Prepare(prepared);
    CutPowerAtEverySync(prepared, u"CREATE OR ALTER FUNCTION f() RETURNS INTEGER RETURN 2", 1, nullptr,
                        [&](bool aDone)
                        {
                            const int version = FunctionVersion();
                            EXPECT_NE(version, 0) << Utf16ToUtf8(LastMessage());
                            if (aDone)
                            {
                                EXPECT_EQ(version, 2);
                            }
                            ExpectPreparedRun();
                        });
}

TEST_F(RoutineFolderTest, APowerCutAtEverySyncOfCreateAndDropViewLeavesTheOldOrTheNew)
{
    TestFileSystem prepared;
    Prepare(prepared);
    const std::u16string countW = u"IF (SELECT COUNT(*) FROM w) <> 3 THEN SIGNAL 'wrong-w'; END IF";
    CutPowerAtEverySync(prepared, u"CREATE VIEW w AS SELECT a FROM t", 1, nullptr,
                        [&](bool aDone)
                        {
                            const std::u16string read = Fails(countW);
                            if (aDone)
                            {
                                EXPECT_EQ(read, u"");
                            }
                            // Absent, or whole: never a view that reads otherwise.
                            if (!read.empty())
                            {
                                EXPECT_FALSE(Has(read, u"wrong-w")) << Utf16ToUtf8(read);
                                EXPECT_EQ(Fails(u"CREATE VIEW w AS SELECT a FROM t"), u"");
                            }
                            ExpectPreparedRun();
                        });
    CutPowerAtEverySync(prepared, u"DROP VIEW v", 1, nullptr,
                        [&](bool aDone)
                        {
                            const std::u16string read =
                                Fails(u"IF (SELECT COUNT(*) FROM v) <> 2 THEN SIGNAL 'wrong-v'; END IF");
                            if (aDone)
                            {
                                EXPECT_NE(read, u"");
                            }
                            EXPECT_FALSE(Has(read, u"wrong-v")) << Utf16ToUtf8(read);
                            if (!read.empty())
                            {
                                EXPECT_EQ(Fails(u"CREATE VIEW v AS SELECT a FROM t"), u"");
                            }
                            EXPECT_EQ(
                                Fails(u"DECLARE y INTEGER; CALL twice(4, y); IF y <> 8 THEN SIGNAL 'twice'; "
                                      u"END IF"),
                                u"");
                        });
}

} // namespace
} // namespace qm::sqltest
