// Schema statements on a folder across restarts and power cuts: after ALTER SYSTEMPASSWORD the
// catalogue opens only with the new password; after a cut at any sync of a schema change each table is
// whole under its old or new form and each foreign key is on both sides or neither.

#include "SqlFolderCrashTest.h"

#include "sql/qmsqlProxiesPSMDictionary.h"

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

class DataDefCrashTest : public SqlFolderCrashTest
{
  protected:
    // The password each catalogue table opens with: aNew, the system password, or "?".
    std::vector<std::u16string> CatalogueKeys(const std::u16string& aNew)
    {
        std::vector<std::u16string> found;
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
        {
            std::u16string key = u"?";
            for (const std::u16string& candidate : {std::u16string(qmSqlSystemPassword), aNew})
            {
                TqmAbstractCursor* cursor = nullptr;
                if (fDb->CursorOpen(cursor, qmSqlCatalogueTableName(TqmSqlCatalogueKind(kind)), candidate,
                                    omReadOnly, smShared, 5000, true) == 0)
                {
                    key = candidate;
                    qmFree(cursor);
                    break;
                }
            }
            found.push_back(key);
        }
        return found;
    }
};

TEST_F(DataDefCrashTest, AfterAlterSystemPasswordAndARestartTheCatalogueOpensOnlyWithTheNewPassword)
{
    TestFileSystem fs;
    fs.CreateDirectory(u"/db/");
    ScopedDefaultFileSystem scope(fs);
    Start();
    ASSERT_EQ(Run(u"ALTER SYSTEMPASSWORD TO 'secret'"), 0u) << Utf16ToUtf8(LastMessage());
    Stop();
    Start();
    EXPECT_EQ(CatalogueKeys(u"secret"), std::vector<std::u16string>(4, u"secret"));
    Stop();
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// m (id primary key) holds 1 and 2; d (k, mid referring to m) holds (1, 1); n (a, b) holds two rows.
class DataDefPowerCutTest : public SqlFolderCrashTest
{
  protected:
    void Prepare(TestFileSystem& prepared, const std::u16string& aScript)
    {
        prepared.CreateDirectory(u"/db/");
        {
            ScopedDefaultFileSystem scope(prepared);
            Start();
            for (const char16_t* text :
                 {u"CREATE TABLE m (id INT PRIMARY KEY)", u"INSERT INTO m (id) VALUES (1), (2)",
                  u"CREATE TABLE n (a INT, b VARCHAR(4))",
                  u"INSERT INTO n (a, b) VALUES (1, '10'), (2, '20')"})
                EXPECT_EQ(Run(text), 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(LastMessage());
            if (!aScript.empty())
            {
                EXPECT_EQ(Run(aScript), 0u) << Utf16ToUtf8(LastMessage());
            }
            Stop();
        }
    }
    bool Exists(const std::u16string& aTable) { return Run(u"SELECT COUNT(*) FROM " + aTable) == 0; }
    // The detail side refuses an unknown master key; the master side refuses to delete a referred row.
    void ExpectBothSidesOrNeither(const std::u16string& aDetail, const std::u16string& aColumn)
    {
        ASSERT_TRUE(Exists(u"m")) << Utf16ToUtf8(LastMessage());
        bool detailSide = false;
        if (Exists(aDetail))
        {
            ASSERT_EQ(Run(u"SELECT COUNT(*) FROM n"), 0u);
            detailSide = Run(u"INSERT INTO " + aDetail + u" (" + aColumn + u") VALUES (99)") != 0;
            Run(u"DELETE FROM " + aDetail + u" WHERE " + aColumn + u" = 99");
            EXPECT_EQ(Run(u"INSERT INTO " + aDetail + u" (" + aColumn + u") VALUES (1)"), 0u)
                << Utf16ToUtf8(LastMessage());
        }
        const bool masterSide = Run(u"DELETE FROM m WHERE id = 1") != 0;
        EXPECT_EQ(detailSide, masterSide) << Utf16ToUtf8(LastMessage());
    }
    // Whether each trigger of d still fires, "tb,ta" as 0 or 1 each (see cTriggeredDetail).
    std::u16string TriggersFiring()
    {
        std::u16string fired;
        for (const std::u16string k : {u"98", u"99"})
        {
            const bool refused = Run(u"INSERT INTO d (k) VALUES (" + k + u")") != 0;
            Run(u"DELETE FROM d WHERE k = " + k);
            fired += (fired.empty() ? u"" : u",") + std::u16string(refused ? u"1" : u"0");
        }
        return fired;
    }
    // n is whole: both rows, under the old or the new form.
    void ExpectNWhole()
    {
        EXPECT_EQ(Run(u"SELECT a FROM n"), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(Run(u"INSERT INTO n (a) VALUES (3)"), 0u) << Utf16ToUtf8(LastMessage());
    }
};

// The two sides change in separate restructures; a cut between them leaves a master entry that the
// folder's next use removes.
TEST_F(DataDefPowerCutTest, ForeignKeysAreOnBothSidesOrNeitherAfterACutAtAnySync)
{
    struct TCase
    {
        const char16_t* Setup;
        const char16_t* Change;
        const char16_t* Detail;
        const char16_t* Column;
    };
    const TCase cases[] = {
        {u"", u"CREATE TABLE d (k INT, mid INT REFERENCES m)", u"d", u"mid"},
        {u"", u"ALTER TABLE n ADD CONSTRAINT fk FOREIGN KEY (a) REFERENCES m", u"n", u"a"},
        {u"ALTER TABLE n ADD CONSTRAINT fk FOREIGN KEY (a) REFERENCES m", u"ALTER TABLE n DROP CONSTRAINT fk",
         u"n", u"a"},
        {u"CREATE TABLE d (k INT, mid INT REFERENCES m); INSERT INTO d (k, mid) VALUES (1, 1)",
         u"DROP TABLE d", u"d", u"mid"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Change));
        TestFileSystem prepared;
        Prepare(prepared, c.Setup);
        CutPowerAtEverySync(prepared, c.Change, 1, nullptr,
                            [&](bool) { ExpectBothSidesOrNeither(c.Detail, c.Column); });
    }
}

// d (k, mid referring to m) carries two triggers that refuse k = 98 (BEFORE) and k = 99 (AFTER).
constexpr const char16_t* cTriggeredDetail =
    u"CREATE TABLE d (k INT, mid INT REFERENCES m); INSERT INTO d (k, mid) VALUES (1, 1); "
    u"CREATE TRIGGER tb BEFORE INSERT ON d BEGIN IF NEW.k = 98 THEN SIGNAL 'tb'; END IF; END; "
    u"CREATE TRIGGER ta AFTER INSERT ON d BEGIN IF NEW.k = 99 THEN SIGNAL 'ta'; END IF; END";

// The table goes before its triggers; a cut between the steps leaves triggers whose table is gone, and the
// folder's next use removes them before any statement, so a new table of the name fires none.
TEST_F(DataDefPowerCutTest, DropTableWithTriggersAndAForeignKeyLeavesAllOrNoneAfterACutAtAnySync)
{
    TestFileSystem prepared;
    Prepare(prepared, cTriggeredDetail);
    CutPowerAtEverySync(prepared, u"DROP TABLE d", 1, nullptr,
                        [&](bool aDone)
                        {
                            const bool exists = Exists(u"d");
                            if (aDone)
                            {
                                EXPECT_FALSE(exists);
                            }
                            if (exists)
                            {
                                EXPECT_EQ(Utf16ToUtf8(TriggersFiring()), "1,1");
                            }
                            ExpectBothSidesOrNeither(u"d", u"mid");
                            if (exists) return;
                            // Both trigger names are free again and a new d fires nothing.
                            EXPECT_EQ(Run(u"CREATE TABLE d (k INT, mid INT)"), 0u)
                                << Utf16ToUtf8(LastMessage());
                            EXPECT_EQ(Utf16ToUtf8(TriggersFiring()), "0,0");
                            for (const char16_t* name : {u"tb", u"ta"})
                                EXPECT_EQ(Run(u"CREATE TRIGGER " + std::u16string(name) +
                                              u" BEFORE INSERT ON n SET NEW.a = NEW.a"),
                                          0u)
                                    << Utf16ToUtf8(LastMessage());
                        });
}

TEST_F(DataDefPowerCutTest, TriggersOfATableDeletedOutsideSqlAreGoneAtTheFoldersNextUse)
{
    TestFileSystem prepared;
    Prepare(prepared, cTriggeredDetail);
    ScopedDefaultFileSystem scope(prepared);
    Start();
    ASSERT_EQ(Run(u"DROP TABLE IF EXISTS nothing"), 0u);
    ASSERT_EQ(fDb->TableDelete(u"d", u""), 0u) << Utf16ToUtf8(LastMessage());
    Stop();
    Start();
    EXPECT_EQ(Run(u"CREATE TABLE d (k INT)"), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Utf16ToUtf8(TriggersFiring()), "0,0");
    EXPECT_NE(Run(u"DROP TRIGGER tb"), 0u) << "the trigger is gone";
    // The master is free of its detail's entry too.
    EXPECT_EQ(Run(u"DELETE FROM m WHERE id = 1"), 0u) << Utf16ToUtf8(LastMessage());
    Stop();
}

TEST_F(DataDefPowerCutTest, ATableIsWholeUnderItsOldOrNewFormAfterACutAtAnySync)
{
    for (const char16_t* change : {u"CREATE INDEX ib ON n (b)", u"ALTER TABLE n ADD c INT DEFAULT 5",
                                   u"ALTER TABLE n ALTER b CAST AS INTEGER IGNORE", u"ALTER TABLE n DROP b"})
    {
        SCOPED_TRACE(Utf16ToUtf8(change));
        TestFileSystem prepared;
        Prepare(prepared, u"");
        CutPowerAtEverySync(prepared, change, 1, nullptr, [&](bool) { ExpectNWhole(); });
    }
}

} // namespace
} // namespace qm::sqltest
