// A procedure holding every schema statement a routine can store (tables made plainly, LIKE another and
// AS a query; indexes made and dropped; each ALTER TABLE action; tables and aliases made, renamed and
// dropped) is created, the engine started again as a new process, and the call makes what the
// statements say: the columns, defaults, keys, checks and references act on the rows that follow, and
// they are still there after a further restart.

#include "SqlFolderCrashTest.h"

#include "platform/WideStrings.h"

#include <string>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

class SchemaRoutineRestartTest : public SqlFolderCrashTest
{
  protected:
    // Runs aText; its message, empty on success.
    std::u16string Fails(const std::u16string& aText)
    {
        return Run(aText) == 0 ? std::u16string() : LastMessage();
    }
    // SELECT COUNT(*) FROM aRows gives aCount.
    void ExpectCount(const std::u16string& aRows, int aCount)
    {
        const std::u16string count = Utf8ToUtf16(std::to_string(aCount));
        EXPECT_EQ(
            Fails(u"IF (SELECT COUNT(*) FROM " + aRows + u") <> " + count + u" THEN SIGNAL 'count'; END IF"),
            u"")
            << Utf16ToUtf8(aRows);
    }
    void ExpectRefused(const std::u16string& aText) { EXPECT_NE(Fails(aText), u"") << Utf16ToUtf8(aText); }
};

const char16_t* const cBuild =
    u"CREATE PROCEDURE build() MODIFIES SQL DATA BEGIN "
    u"CREATE TABLE m (id INT PRIMARY KEY, u VARCHAR(10) DEFAULT 'x' NOT NULL UNIQUE, CHECK (id > 0)); "
    u"CREATE TABLE d BLOCKSIZE 8 (k INT, mid INT REFERENCES m ON DELETE CASCADE, LIKE base, "
    u"CONSTRAINT uk UNIQUE (k, mid)); "
    u"CREATE TABLE copy AS (SELECT a, b FROM base WHERE a > 1) WITH DATA; "
    u"CREATE INDEX ik ON d (k DESC, b); "
    u"CREATE INDEX gone ON d (a); "
    u"DROP INDEX d.gone; "
    u"ALTER TABLE d ADD z INT DEFAULT 5 NOT NULL; "
    u"ALTER TABLE d ALTER z SET DEFAULT 6; "
    u"ALTER TABLE d ADD COLUMN note VARCHAR(20) DEFAULT 'n'; "
    u"ALTER TABLE d ALTER note DROP DEFAULT; "
    u"ALTER TABLE d ALTER note SET DESCRIPTION 'a note'; "
    u"ALTER TABLE d ALTER k ADD CONSTRAINT NOT NULL; "
    u"ALTER TABLE d ALTER z DROP CONSTRAINT NOT NULL; "
    u"ALTER TABLE d ALTER c CAST AS VARCHAR(12) IGNORE; "
    u"ALTER TABLE d ALTER COLUMN b RENAME TO bb RESTRICT; "
    u"ALTER TABLE d ADD CONSTRAINT ck CHECK (z > 0); "
    u"ALTER TABLE d ADD CONSTRAINT gonek UNIQUE (z, k); "
    u"ALTER TABLE d DROP CONSTRAINT gonek; "
    u"ALTER TABLE d DROP a; "
    u"ALTER TABLE d SET DESCRIPTION 'details'; "
    u"ALTER TABLE copy ADD PRIMARY KEY (a); "
    u"ALTER TABLE copy RENAME TO copied RESTRICT; "
    u"CREATE TABLE scratch (a INT); "
    u"DROP TABLE scratch; "
    u"CREATE ALIAS mem FROM MEMORY; "
    u"ALTER ALIAS mem SET NAME TO mem2; "
    u"DROP ALIAS mem2; "
    u"END";

TEST_F(SchemaRoutineRestartTest, AProcedureOfEverySchemaStatementRunsAfterARestart)
{
    TestFileSystem fs;
    ScopedDefaultFileSystem scope(fs);
    fs.CreateDirectory(u"/db/");
    Start();
    for (const char16_t* text :
         {u"CREATE TABLE base (a INT, b INT, c VARCHAR(5))",
          u"INSERT INTO base (a, b, c) VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')", cBuild})
        ASSERT_EQ(Fails(text), u"") << Utf16ToUtf8(text);
    Stop();

    Start();
    ASSERT_EQ(Fails(u"CALL build()"), u"");
    // m: the key, the check, the unique text and its default.
    EXPECT_EQ(Fails(u"INSERT INTO m (id) VALUES (1)"), u"");
    ExpectCount(u"m WHERE id = 1 AND u = 'x'", 1);
    ExpectRefused(u"INSERT INTO m (id) VALUES (1)");
    ExpectRefused(u"INSERT INTO m (id, u) VALUES (0, 'y')");
    ExpectRefused(u"INSERT INTO m (id, u) VALUES (2, 'x')");
    EXPECT_EQ(Fails(u"INSERT INTO m (id, u) VALUES (2, 'y')"), u"");
    // d: the columns LIKE gave it, renamed, recast, added and dropped, with their defaults.
    EXPECT_EQ(Fails(u"INSERT INTO d (k, mid, bb, c) VALUES (1, 1, 10, 'twelve chars')"), u"");
    ExpectCount(u"d WHERE k = 1 AND z = 6", 1);
    ExpectCount(u"d WHERE k = 1 AND note IS NULL AND bb = 10 AND c = 'twelve chars'", 1);
    ExpectRefused(u"SELECT a FROM d");
    ExpectRefused(u"SELECT b FROM d");
    // The NOT NULL moved from z to k, the check on z, the unique pair and the reference hold.
    ExpectRefused(u"INSERT INTO d (mid) VALUES (1)");
    EXPECT_EQ(Fails(u"INSERT INTO d (k, mid, z) VALUES (2, 1, NULL)"), u"");
    ExpectRefused(u"INSERT INTO d (k, mid, z) VALUES (3, 1, 0)");
    ExpectRefused(u"INSERT INTO d (k, mid) VALUES (1, 1)");
    ExpectRefused(u"INSERT INTO d (k, mid) VALUES (4, 99)");
    // The dropped unique (z, k) no longer refuses.
    EXPECT_EQ(Fails(u"INSERT INTO d (k, mid) VALUES (1, 2)"), u"");
    // copied: the query's rows under its new name and key.
    ExpectCount(u"copied", 2);
    ExpectCount(u"copied WHERE (a = 2 AND b = 20) OR (a = 3 AND b = 30)", 2);
    ExpectRefused(u"INSERT INTO copied (a, b) VALUES (2, 0)");
    ExpectRefused(u"SELECT a FROM copy");
    ExpectRefused(u"SELECT a FROM scratch");
    // The index made stays, the one dropped is gone, and so is the alias.
    ExpectRefused(u"DROP INDEX d.gone");
    ExpectRefused(u"DROP ALIAS mem2");
    // Deleting a master row cascades.
    EXPECT_EQ(Fails(u"DELETE FROM m WHERE id = 1"), u"");
    ExpectCount(u"d", 1);
    Stop();

    // What the call made is stored: a further restart finds it.
    Start();
    ExpectCount(u"d WHERE k = 1 AND mid = 2 AND z = 6", 1);
    ExpectRefused(u"INSERT INTO d (k, mid, z) VALUES (5, 2, -1)");
    EXPECT_EQ(Fails(u"DROP INDEX d.ik"), u"");
    ExpectRefused(u"CALL build()");
    Stop();
}

} // namespace
} // namespace qm::sqltest
