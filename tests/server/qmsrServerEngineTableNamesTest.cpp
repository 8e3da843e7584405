// Table names in another letter case than the files on disk: a table built as "Foo" with a second file
// is renamed, emptied, packed, overwritten and deleted under other spellings, and afterwards exactly
// the expected files are in the folder (none left behind under the old spelling, none lost); the list
// of tables holds one name per table file.

#include "server/MaintenanceTestSupport.h"

#include "dictionary/qmsdStorageDescriptors.h"

#include <algorithm>
#include <functional>
#include <set>

namespace qm::test
{
namespace
{

class TableNamesTest : public ServerFixture
{
  public:
    static void SetUpTestSuite() { qmStartConversionUnits(); }
    static void TearDownTestSuite() { qmStopConversionUnits(); }
    void SetUp() override
    {
        ServerFixture::SetUp();
        fEngine->SetOptions(qmServerEngineOption(seoVerifyTableNames));
        fDb = OpenDatabase(OpenSession(u"namer", 5000), u"/db/");
    }

    void Build(const std::u16string& aName, int32_t aRecords, bool aOverWrite = false)
    {
        ASSERT_EQ(BuildTwoFileTable(fDb, aName, aRecords, aOverWrite), 0u) << Utf16ToUtf8(LastMessage());
    }
    int32_t Records(const std::u16string& aName) { return RecordsOf(fDb, aName); }
    // The table files in the folder (the folder's own files left out).
    std::set<std::string> Files()
    {
        std::set<std::string> names;
        for (const FileInfo& entry : fFs.ListDirectory(u"/db/"))
        {
            const std::string name = Utf16ToUtf8(entry.Name);
            if (name.ends_with(".qm1") || name.ends_with(".dat")) names.insert(name);
        }
        return names;
    }

    TqmServerDatabase* fDb = nullptr;
};

// A table's name as built, and two other spellings of it.
struct TSpelling
{
    std::u16string Built, Lower, Upper;
};

std::set<std::string> FilesOf(const std::u16string& aStem)
{
    if (aStem.empty()) return {};
    return {Utf16ToUtf8(aStem + u".dat"), Utf16ToUtf8(aStem + u".qm1")};
}

// Each operation meets a table with 12 records and two files under another spelling; the engine checks
// the name stored in each table against the name it is opened under.
TEST_F(TableNamesTest, OperationsUnderAnotherSpellingLeaveExactlyTheTablesFiles)
{
    struct TCase
    {
        const char* Name;
        std::function<uint32_t(TableNamesTest&, const TSpelling&)> Run;
        // The files' stem afterwards (empty: no files), and the table's records then (-1: gone).
        std::function<std::u16string(const TSpelling&)> Stem;
        int32_t Records;
    };
    const TCase cases[] = {
        {"open", [](TableNamesTest& t, const TSpelling& s) { return t.Records(s.Upper) == 12 ? 0u : 1u; },
         [](const TSpelling& s) { return s.Built; }, 12},
        {"rename",
         [](TableNamesTest& t, const TSpelling& s) { return t.fDb->TableRename(s.Upper, u"Bar", u""); },
         [](const TSpelling&) { return std::u16string(u"Bar"); }, 12},
        {"empty", [](TableNamesTest& t, const TSpelling& s) { return t.fDb->TableEmpty(s.Lower, u""); },
         [](const TSpelling& s) { return s.Lower; }, 0},
        {"delete", [](TableNamesTest& t, const TSpelling& s) { return t.fDb->TableDelete(s.Upper, u""); },
         [](const TSpelling&) { return std::u16string(); }, -1},
        {"overwrite",
         [](TableNamesTest& t, const TSpelling& s) { return BuildTwoFileTable(t.fDb, s.Upper, 0, true); },
         [](const TSpelling& s) { return s.Upper; }, 0},
        {"pack",
         [](TableNamesTest& t, const TSpelling& s)
         {
             TqmAbstractTaskInfo* task = nullptr;
             const uint32_t started = t.fDb->TablePack(s.Upper, u"", task);
             if (started != 0) return started;
             const uint32_t result = WaitForTask(task).tsErrorCode;
             qmFree(task);
             return result;
         },
         [](const TSpelling& s) { return s.Built; }, 12},
    };
    const TSpelling spellings[] = {{u"Foo", u"foo", u"FOO"}, {u"my_Table-2", u"my_table-2", u"MY_TABLE-2"}};
    for (const TSpelling& spelling : spellings)
        for (const TCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.Name) + " " + Utf16ToUtf8(spelling.Built));
            TStringList tables;
            ASSERT_EQ(fDb->TableGetList(tables), 0u);
            for (int i = 0; i < tables.Count(); ++i)
                ASSERT_EQ(fDb->TableDelete(tables.Strings(i), u""), 0u);
            Build(spelling.Built, 12);
            ASSERT_EQ(Files(), FilesOf(spelling.Built));
            ASSERT_EQ(c.Run(*this, spelling), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(Files(), FilesOf(c.Stem(spelling)));
            const bool renamed = c.Stem(spelling) == u"Bar";
            EXPECT_EQ(Records(renamed ? u"bar" : spelling.Lower), c.Records);
            if (c.Records >= 0)
            {
                // The open table takes the spelling of its files.
                TqmAbstractCursor* cursor = nullptr;
                ASSERT_EQ(fDb->CursorOpen(cursor, renamed ? u"BAR" : spelling.Upper, u"", omReadOnly,
                                          smShared, 5000, false),
                          0u);
                EXPECT_EQ(Utf16ToUtf8(cursor->FullName()), Utf16ToUtf8(c.Stem(spelling)));
                qmFree(cursor);
            }
        }
}

// Files the engine cannot take as tables may lie in the folder under names that fold like a table's
// ("\u00df" never folds to "ss" in a file name); they never hide the table from the list.
TEST_F(TableNamesTest, TheListHoldsEveryTableBesideFilesOfOtherNames)
{
    Build(u"strasse", 3);
    Build(u"Other", 1);
    for (const char16_t* stray : {u"/db/STRA\u00dfE.qm1", u"/db/Stra\u00dfe.QM1", u"/db/\u00c4rger.qm1"})
        fFs.Open(stray, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways);
    // After a restart no table is open: the list comes from the files alone.
    qmFreeAndNil(fEngine);
    fEngine = NewEngine();
    fDb = OpenDatabase(OpenSession(u"namer", 5000), u"/db/");
    for (bool open : {false, true})
    {
        SCOPED_TRACE(open ? "open" : "closed");
        TqmAbstractCursor* cursor = nullptr;
        if (open) ASSERT_EQ(fDb->CursorOpen(cursor, u"strasse", u"", omReadOnly, smShared, 5000, false), 0u);
        TStringList names;
        ASSERT_EQ(fDb->TableGetList(names), 0u);
        EXPECT_EQ(Utf16ToUtf8(names.Text()), "Other\r\nstrasse\r\n");
        qmFree(cursor);
    }
    EXPECT_EQ(Records(u"Strasse"), 3);
}

// A folder named in another letter case than on disk is that folder: one folder object for both
// spellings, with the tables in it; a folder that exists under the exact spelling is taken as it is.
TEST_F(TableNamesTest, AFolderNamedInAnotherCaseIsTheFolderOnDisk)
{
    Build(u"parts", 5);
    fFs.CreateDirectory(u"/db/Sub/");
    fFs.CreateDirectory(u"/lower/");
    fFs.CreateDirectory(u"/LOWER/");
    TqmServerSession* session = OpenSession(u"second", 5000);
    auto open = [&](const std::u16string& aPath, TqmServerDatabase*& aDatabase)
    {
        TqmAbstractDatabase* database = nullptr;
        const uint32_t result =
            session->DatabaseOpen(database, u"Path", aPath, nullptr, omReadWrite, smShared, 0);
        aDatabase = static_cast<TqmServerDatabase*>(database);
        return result;
    };
    TqmServerDatabase* other = nullptr;
    ASSERT_EQ(open(u"/DB", other), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(other->Folder(), fDb->Folder());
    EXPECT_EQ(Utf16ToUtf8(other->Folder()->Path()), "/db/");
    TqmAbstractCursor* cursor = nullptr;
    ASSERT_EQ(other->CursorOpen(cursor, u"PARTS", u"", omReadWrite, smExclusive, 0, false), 0u);
    EXPECT_EQ(Records(u"parts"), -1) << "held exclusively through the other spelling";
    qmFree(cursor);
    EXPECT_EQ(Records(u"parts"), 5);

    TqmServerDatabase* nested = nullptr;
    ASSERT_EQ(open(u"/DB/sub/", nested), 0u);
    EXPECT_EQ(Utf16ToUtf8(nested->Folder()->Path()), "/db/Sub/");
    TqmServerDatabase* exact = nullptr;
    ASSERT_EQ(open(u"/LOWER/", exact), 0u);
    EXPECT_EQ(Utf16ToUtf8(exact->Folder()->Path()), "/LOWER/");
    TqmServerDatabase* missing = nullptr;
    EXPECT_EQ(open(u"/dB/none/", missing), 10018u);
    EXPECT_EQ(missing, nullptr);
}

} // namespace
} // namespace qm::test
