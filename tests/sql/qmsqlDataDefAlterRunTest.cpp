// ALTER TABLE run through the statement interface: every change keeps the rows, and every refusal
// leaves the table as it was.

#include "SqlDataDefTestSupport.h"

#include "dictionary/qmsdFilesDescriptor.h"

namespace qm::sqltest
{
namespace
{

// The statement helpers check codes and messages, not the table itself, so a refusal is followed
// by a look at FieldNames, Rows or IndexNames where the unchanged table matters.
class DataDefAlterTest : public DataDefTablesTest
{
  protected:
    // Reads the names by field number from 0, so the result is in column order and can be compared
    // with a whole list. The table hold ends on return. That matters because a table left open
    // would make the next ALTER TABLE fail.
    std::vector<std::u16string> FieldNames(const std::u16string& aTable)
    {
        TTableHold table = Open(aTable);
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < table->FieldCount(); ++i)
            names.push_back(table->FieldNC(i)->Name());
        return names;
    }
    // An empty message means that the code alone is checked. The checks are EXPECTs, so a
    // statement that wrongly succeeds is reported and the test runs on with the table it changed.
    void Refused(const std::u16string& aText, const std::u16string& aMessage)
    {
        TRun run = Exec(aText);
        EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(aText);
        if (!aMessage.empty())
        {
            EXPECT_EQ(Text(run), aMessage) << Utf16ToUtf8(aText);
        }
    }
};

// One table is carried through the whole test, so each expected row list depends on the statements
// before it. Inserting or removing a step shifts the lists that follow.
TEST_F(DataDefAlterTest, ColumnsAreAddedAlteredAndDroppedKeepingTheRows)
{
    Ok(u"CREATE TABLE c (k INT PRIMARY KEY, v VARCHAR(10))");
    Ok(u"INSERT INTO c (k, v) VALUES (1, 'one'), (2, NULL), (3, '33')");

    Ok(u"ALTER TABLE c ADD w INT DEFAULT 5");
    EXPECT_EQ(Rows(u"k,v,w", u"c"), u"1,one,5;2,null,5;3,33,5");
    // The insert leaves w out, so row 4 gets its 5 from the stored default, while rows 1 to 3 got
    // theirs when the column was added.
    Ok(u"INSERT INTO c (k) VALUES (4)");
    EXPECT_EQ(Rows(u"w", u"c"), u"5;5;5;5");

    // A new default touches later inserts only: rows 1 to 4 keep 5, row 5 gets 8, and row 6,
    // inserted after the default is dropped, gets NULL. That gives 5;5;5;5;8;null below.
    Ok(u"ALTER TABLE c ALTER w SET DEFAULT 8");
    Ok(u"INSERT INTO c (k) VALUES (5)");
    // A literal that does not convert is refused as CREATE TABLE refuses it; one that does is kept.
    Refused(u"ALTER TABLE c ALTER w SET DEFAULT 'abc'",
            u"Type mismatch in DEFAULT expression for field \"w\"");
    Refused(u"ALTER TABLE c ADD d DATE DEFAULT 'x'", u"Type mismatch in DEFAULT expression for field \"d\"");
    EXPECT_EQ(FieldNames(u"c"), (std::vector<std::u16string>{u"k", u"v", u"w"}));
    Ok(u"ALTER TABLE c ALTER w DROP DEFAULT");
    Ok(u"INSERT INTO c (k) VALUES (6)");
    EXPECT_EQ(Rows(u"w", u"c"), u"5;5;5;5;8;null");

    Ok(u"ALTER TABLE c ALTER COLUMN w RENAME TO x IGNORE");
    EXPECT_EQ(FieldNames(u"c"), (std::vector<std::u16string>{u"k", u"v", u"x"}));
    EXPECT_EQ(Rows(u"x", u"c"), u"5;5;5;5;8;null");

    // SET NOT NULL over a NULL changes nothing; once the NULLs are gone it holds.
    Refused(u"ALTER TABLE c ALTER x ADD CONSTRAINT NOT NULL", u"");
    EXPECT_EQ(Rows(u"k,x", u"c"), u"1,5;2,5;3,5;4,5;5,8;6,null");
    // Row 6 holds the one NULL in x, so deleting it lets the same constraint go through next.
    Ok(u"DELETE FROM c WHERE k = 6");
    Ok(u"ALTER TABLE c ALTER x ADD CONSTRAINT NOT NULL");
    // With x left out and no default, the new row would hold NULL. The same insert succeeds once
    // the constraint is dropped, which puts a NULL back into x in row 7.
    EXPECT_NE(Exec(u"INSERT INTO c (k) VALUES (7)").Code, 0u);
    Ok(u"ALTER TABLE c ALTER x DROP CONSTRAINT NOT NULL");
    Ok(u"INSERT INTO c (k) VALUES (7)");
    // A key column keeps NOT NULL: the key index would take any number of NULL keys.
    Refused(u"ALTER TABLE c ALTER k DROP CONSTRAINT NOT NULL",
            u"NOT NULL cannot be dropped from the column \"c.k\". It is part of the primary key "
            u"\"$SQL$PRIMARYKEY$INDEX#0\"");
    // k is left out and has no default, so this would be a NULL key. Its failure shows that the
    // refused drop left NOT NULL in force.
    EXPECT_NE(Exec(u"INSERT INTO c (x) VALUES (9)").Code, 0u);

    // A type change converts what fits; a misfit fails unless best fit is asked for.
    Ok(u"ALTER TABLE c ALTER v CAST AS INTEGER IGNORE WITH BESTFIT");
    Ok(u"UPDATE c SET v = 40 WHERE k = 1");
    // Four characters cover just the first row, "1,40". What the text 'one' became under best fit
    // is overwritten by the update and not asserted.
    EXPECT_EQ(Rows(u"k,v", u"c").substr(0, 4), u"1,40");
    Ok(u"ALTER TABLE c ALTER x CAST AS VARCHAR(3) IGNORE");
    // Still six values, but the last NULL is now row 7's, since row 6 was deleted.
    EXPECT_EQ(Rows(u"x", u"c"), u"5;5;5;5;8;null");
    // Plants a text with no integer reading, so the plain cast has something to fail on and the
    // best fit cast something to get past.
    Ok(u"UPDATE c SET x = 'abc' WHERE k = 1");
    Refused(u"ALTER TABLE c ALTER x CAST AS INTEGER IGNORE", u"");
    EXPECT_EQ(Rows(u"x", u"c"), u"abc;5;5;5;8;null") << "a failed change keeps the column";
    Ok(u"ALTER TABLE c ALTER x CAST AS INTEGER IGNORE WITH BESTFIT");
    // Only the keys are compared: best fit has to keep the row that held 'abc', and the value it
    // gets is left open.
    EXPECT_EQ(Rows(u"k", u"c"), u"1;2;3;4;5;7");

    Ok(u"ALTER TABLE c DROP x");
    EXPECT_EQ(FieldNames(u"c"), (std::vector<std::u16string>{u"k", u"v"}));
    // IF EXISTS turns a missing column into a success; the next statement shows the same drop
    // failing without it.
    Ok(u"ALTER TABLE c DROP COLUMN IF EXISTS x");
    Refused(u"ALTER TABLE c DROP x", u"Column \"c\".\"x\" not found");
    Refused(u"ALTER TABLE c DROP k",
            u"The column \"k\" cannot be dropped. It is referred to from the index \"Index: "
            u"$SQL$PRIMARYKEY$INDEX#0 - Constraint: $SQL$PRIMARYKEY$INDEX#0\"");
    EXPECT_EQ(Rows(u"k,v", u"c").substr(0, 4), u"1,40");

    // A table must keep at least one column, so dropping its only one is an error with a code of
    // its own.
    Ok(u"CREATE TABLE one (a INT)");
    TRun last = Exec(u"ALTER TABLE one DROP a");
    EXPECT_EQ(last.Code, 10003u);
    EXPECT_NE(last.Message.find(u"The table descriptor requires a minimum of one column definition"),
              std::u16string::npos)
        << Utf16ToUtf8(last.Message);
}

// Added columns leave the old values of every width as they were, NULLs included, and give every row
// the new column's default (none: NULL), so that a row read back is the row before plus the default.
TEST_F(DataDefAlterTest, AddedColumnsKeepEveryOldValueAndGiveEachRowTheDefault)
{
    // The values are picked to show a bad copy: 9000000000 does not fit 32 bits, 'abcde' fills
    // VARCHAR(5), there are negative numbers, and row 2 is NULL in every column but the key.
    Ok(u"CREATE TABLE g (k INT PRIMARY KEY, s SMALLINT, b BIGINT, v VARCHAR(5), f DOUBLE PRECISION)");
    Ok(u"INSERT INTO g VALUES (1, 7, 9000000000, 'x', 1.5), (2, NULL, NULL, NULL, NULL), "
       u"(3, -1, -9000000000, 'abcde', -2)");
    const std::u16string before = Rows(u"k,s,b,v,f", u"g");
    // Pins the starting text, so that the later comparison with it cannot pass on two equally
    // wrong readings.
    EXPECT_EQ(before, u"1,7,9000000000,x,1.5;2,null,null,null,null;3,-1,-9000000000,abcde,-2");

    Ok(u"ALTER TABLE g ADD d INT DEFAULT 5");
    Ok(u"ALTER TABLE g ADD e VARCHAR(4) DEFAULT 'ab'");
    Ok(u"ALTER TABLE g ADD n BIGINT");
    // NOT NULL can be added to a table with rows because the default fills them; without one the
    // three rows would hold NULL.
    Ok(u"ALTER TABLE g ADD r SMALLINT DEFAULT -3 NOT NULL");
    EXPECT_EQ(Rows(u"k,s,b,v,f", u"g"), before);
    EXPECT_EQ(Rows(u"d,e,n,r", u"g"), u"5,ab,null,-3;5,ab,null,-3;5,ab,null,-3");

    // The copied NULLs are NULLs to a filter and take a new value like any other.
    Ok(u"UPDATE g SET n = 1 WHERE s IS NULL AND b IS NULL AND v IS NULL AND f IS NULL");
    // Row 2 is the one row where all four old columns are NULL, so the filter must reach it and
    // leave the n of rows 1 and 3 NULL.
    EXPECT_EQ(Rows(u"n", u"g"), u"null;1;null");
    Ok(u"UPDATE g SET s = 4 WHERE k = 2");
    Ok(u"INSERT INTO g (k) VALUES (4)");
    // Row 4 was inserted with its key alone: s and n are NULL, while d, e and r come from the
    // defaults 5, 'ab' and -3. Row 2 shows both updates, s = 4 and n = 1.
    EXPECT_EQ(Rows(u"k,s,d,e,n,r", u"g"),
              u"1,7,5,ab,null,-3;2,4,5,ab,1,-3;3,-1,5,ab,null,-3;4,null,5,ab,null,-3");
}

TEST_F(DataDefAlterTest, AddedKeysChecksAndReferencesHoldOrTheColumnIsNotAdded)
{
    Ok(u"CREATE TABLE m (id INT PRIMARY KEY, u INT UNIQUE)");
    Ok(u"INSERT INTO m (id, u) VALUES (1, 1), (2, 2)");

    // Both existing rows get NULL in w, and NULLs do not clash in a unique key, so the column can
    // be added without a default.
    Ok(u"ALTER TABLE m ADD w INT UNIQUE");
    EXPECT_TRUE(Has(IndexNames(u"m"), u"$SQL$UNIQUE$INDEX#1")) << "the first free number";
    // Sets both rows to 3, a duplicate, which shows that the new index is enforced and not merely
    // listed.
    EXPECT_NE(Exec(u"UPDATE m SET w = 3").Code, 0u);

    // Two rows with the same default break a unique key: the column is not added.
    const std::vector<std::u16string> indexes = IndexNames(u"m");
    Refused(u"ALTER TABLE m ADD z INT DEFAULT 0 UNIQUE", u"");
    EXPECT_EQ(FieldNames(u"m"), (std::vector<std::u16string>{u"id", u"u", u"w"}));
    // Compares the full list of index names taken before the attempt, so an index left over from
    // the failed column would show up.
    EXPECT_EQ(IndexNames(u"m"), indexes);

    // A key too wide for the table's blocks fails with the key-size code, table unchanged.
    TRun wide = Exec(u"ALTER TABLE m ADD big VARCHAR(8000) UNIQUE");
    EXPECT_EQ(wide.Code, 15494u) << Utf16ToUtf8(wide.Message);
    EXPECT_EQ(FieldNames(u"m"), (std::vector<std::u16string>{u"id", u"u", u"w"}));
    EXPECT_EQ(IndexNames(u"m"), indexes);

    // A CHECK of the added column is applied as CREATE TABLE applies it.
    Ok(u"ALTER TABLE m ADD p INT DEFAULT 1 CHECK (p > 0)");
    EXPECT_NE(Exec(u"UPDATE m SET p = 0 WHERE id = 1").Code, 0u);
    // Both existing rows would get the default 0, which fails q > 0, so the column is refused. The
    // count of four that follows is id, u, w and p.
    Refused(u"ALTER TABLE m ADD q INT DEFAULT 0 CHECK (q > 0)", u"");
    EXPECT_EQ(FieldNames(u"m").size(), 4u);

    // A referencing column, to another table and to the table itself.
    Ok(u"CREATE TABLE d (x INT)");
    Ok(u"INSERT INTO d (x) VALUES (1)");
    // REFERENCES m names no column and so means the primary key, id. The row already in d gets
    // NULL, which needs no master; then 2 is accepted and 9 is not, as m holds ids 1 and 2.
    Ok(u"ALTER TABLE d ADD mid INT REFERENCES m");
    Ok(u"UPDATE d SET mid = 2");
    EXPECT_NE(Exec(u"UPDATE d SET mid = 9").Code, 0u);
    Refused(u"DROP TABLE m", u"The table \"m\" cannot be dropped. It is referred to from the table \"d\"");
    // Here master and detail are the same table: parent may be 1, an id that exists, but not 7.
    Ok(u"ALTER TABLE m ADD parent INT REFERENCES m");
    Ok(u"UPDATE m SET parent = 1");
    EXPECT_NE(Exec(u"UPDATE m SET parent = 7 WHERE id = 2").Code, 0u);

    // A reference that cannot be made leaves no column behind.
    Refused(u"ALTER TABLE d ADD bad INT REFERENCES nowhere", u"");
    EXPECT_EQ(FieldNames(u"d"), (std::vector<std::u16string>{u"x", u"mid"}));
}

TEST_F(DataDefAlterTest, ConstraintsAreAddedAndDropped)
{
    Ok(u"CREATE TABLE m (a INT, b INT, c INT)");
    Ok(u"INSERT INTO m (a, b, c) VALUES (1, 1, NULL), (2, 2, NULL)");

    // The key can be made over existing rows because a holds 1 and 2, distinct and not NULL. It
    // also becomes the table's default index.
    Ok(u"ALTER TABLE m ADD PRIMARY KEY (a)");
    EXPECT_TRUE(Has(IndexNames(u"m"), u"$SQL$PRIMARYKEY$INDEX#"));
    EXPECT_EQ(Open(u"m")->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#");
    EXPECT_NE(Exec(u"INSERT INTO m (a) VALUES (NULL)").Code, 0u) << "key columns are NOT NULL";
    // a already has the primary key index, and a second unique key on the same column is refused.
    Refused(u"ALTER TABLE m ADD UNIQUE (a)", u"");

    // The index gets a generated name, not ub. DROP CONSTRAINT takes ub and has to find that
    // index, and messages about the index show the generated name.
    Ok(u"ALTER TABLE m ADD CONSTRAINT ub UNIQUE (b)");
    EXPECT_TRUE(Has(IndexNames(u"m"), u"$SQL$UNIQUE$INDEX#0"));
    EXPECT_NE(Exec(u"INSERT INTO m (a, b) VALUES (3, 1)").Code, 0u);

    // A primary key over NULLs is taken back.
    Ok(u"CREATE TABLE n (a INT)");
    Ok(u"INSERT INTO n (a) VALUES (NULL)");
    Refused(u"ALTER TABLE n ADD PRIMARY KEY (a)", u"");
    EXPECT_FALSE(Has(IndexNames(u"n"), u"$SQL$PRIMARYKEY$INDEX#"));

    Ok(u"ALTER TABLE m ADD CONSTRAINT pos CHECK (a > 0)");
    EXPECT_NE(Exec(u"INSERT INTO m (a, b) VALUES (-1, 9)").Code, 0u);
    Ok(u"ALTER TABLE m DROP CONSTRAINT pos");
    // The very insert that failed while the check was in place. Its b of 9 is new to the unique
    // key, so pos alone had stood in the way.
    Ok(u"INSERT INTO m (a, b) VALUES (-1, 9)");
    Refused(u"ALTER TABLE m ADD CONSTRAINT zz UNIQUE (nope)",
            u"Column nope referenced in table constraint not found in table m");

    // A foreign key, and its drop freeing both sides.
    Ok(u"CREATE TABLE d (x INT, y INT)");
    Ok(u"INSERT INTO d (x, y) VALUES (1, 1)");
    // A foreign key may point at b because ub makes it unique. The row in d already has y = 1,
    // which m.b contains, so the existing data passes; y = 7 is refused next, as m.b holds 1, 2
    // and 9.
    Ok(u"ALTER TABLE d ADD CONSTRAINT fk FOREIGN KEY (y) REFERENCES m (b)");
    EXPECT_TRUE(Has(IndexNames(u"d"), u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m"));
    EXPECT_NE(Exec(u"INSERT INTO d (x, y) VALUES (2, 7)").Code, 0u);
    Refused(
        u"ALTER TABLE m DROP CONSTRAINT ub",
        u"Index \"m\".\"$SQL$UNIQUE$INDEX#0\" cannot be dropped. It is being referenced from table \"d\"");
    // The order counts: the foreign key goes first, since ub cannot be dropped while d refers to
    // its index. After that y = 7 is accepted, and m itself can be dropped.
    Ok(u"ALTER TABLE d DROP CONSTRAINT fk");
    EXPECT_FALSE(Has(IndexNames(u"d"), u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m"));
    Ok(u"INSERT INTO d (x, y) VALUES (2, 7)");
    Ok(u"ALTER TABLE m DROP CONSTRAINT ub");
    EXPECT_FALSE(Has(IndexNames(u"m"), u"$SQL$UNIQUE$INDEX#0"));
    Ok(u"DROP TABLE m");

    Ok(u"ALTER TABLE d DROP CONSTRAINT IF EXISTS nothing");
    Refused(u"ALTER TABLE d DROP CONSTRAINT nothing", u"No such constraint found:\"nothing\"");
    Refused(u"ALTER TABLE gone ADD z INT", u"");
}

TEST_F(DataDefAlterTest, TablesAreRenamedAndDescribed)
{
    Ok(u"CREATE TABLE m (id INT PRIMARY KEY)");
    Ok(u"CREATE TABLE d (mid INT REFERENCES m)");
    Ok(u"INSERT INTO m (id) VALUES (1)");
    Refused(u"ALTER TABLE m RENAME TO m2 RESTRICT",
            u"The table \"m\" cannot be renamed. It is referred to from the table \"d\"");
    EXPECT_TRUE(Exists(u"m"));

    // No table refers to t, so RESTRICT has nothing to object to, unlike the rename of m above.
    Ok(u"ALTER TABLE t RENAME TO t2 RESTRICT");
    EXPECT_FALSE(Exists(u"t"));
    EXPECT_TRUE(Exists(u"t2"));

    // A view's name is taken as a table's is: the renamed table would hide the view.
    Ok(u"CREATE VIEW vm AS SELECT id FROM m");
    // IGNORE must not get past the name clash either, so both qualifiers are expected to give the
    // same message.
    for (const char16_t* qualifier : {u" RESTRICT", u" IGNORE"})
    {
        const std::u16string text = u"ALTER TABLE t2 RENAME TO vm" + std::u16string(qualifier);
        const TRun run = Exec(text);
        EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(text);
        EXPECT_NE(Text(run).find(u"A table (view) named \"vm\" already exists"), std::u16string::npos)
            << Utf16ToUtf8(Text(run));
    }
    EXPECT_TRUE(Exists(u"t2"));
    // Exists looks for a table, so it is false here although the view vm is still there until the
    // next statement.
    EXPECT_FALSE(Exists(u"vm"));
    Ok(u"DROP VIEW vm");

    Ok(u"ALTER TABLE m SET DESCRIPTION 'masters'");
    Ok(u"ALTER TABLE m ALTER id SET DESCRIPTION 'the key'");
    TTableHold m = Open(u"m");
    EXPECT_EQ(m->Cursor()->_Dictionary()->FilesDescriptor()->FileDescriptor(0)->Desc(), u"masters");
    EXPECT_EQ(m->Cursor()->_Dictionary()->FieldsDescriptor()->FieldDescriptor(0)->Desc(), u"the key");
    // The hold has to go before the next ALTER TABLE. With m still open the statement would be
    // refused for that reason, and the empty message could not tell it from the unknown column.
    m.reset();
    Refused(u"ALTER TABLE m ALTER nope SET DESCRIPTION 'x'", u"");
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

class DataDefAliasTest : public DataDefTablesTest
{
  protected:
    // An unknown alias is reported as a test failure with its name, and the call still returns, so
    // the caller's comparison runs too.
    std::u16string PathOf(const std::u16string& aAlias)
    {
        std::u16string path;
        EXPECT_EQ(fSession->AliasGetPath(aAlias, path), 0u) << Utf16ToUtf8(aAlias);
        return path;
    }
};

TEST_F(DataDefAliasTest, AliasesAreMadeRenamedMovedAndDropped)
{
    fFs.CreateDirectory(u"/one/");
    fFs.CreateDirectory(u"/two/");
    Ok(u"CREATE ALIAS a1 FROM '/one/'");
    EXPECT_EQ(PathOf(u"a1"), u"/one/");
    Ok(u"ALTER ALIAS a1 SET NAME TO a2");
    EXPECT_EQ(PathOf(u"a2"), u"/one/") << "the path is kept";
    Ok(u"ALTER ALIAS a2 SET PATH TO '/two/'");
    EXPECT_EQ(PathOf(u"a2"), u"/two/");
    // The qualified name creates x under the path the alias has just been moved to, so the moved
    // alias is tried in use as well as looked up.
    Ok(u"CREATE TABLE a2.x (v INT); INSERT INTO a2.x (v) VALUES (1)");
    EXPECT_TRUE(fProxy->GetDatabase(u"a2")->TableExists(u"x", u""));
    fProxy->CleanUp();

    Ok(u"DROP ALIAS a2");
    std::u16string path;
    // 10014 is the code for an unknown alias, and looking it up, dropping it and altering it are
    // all expected to give it.
    EXPECT_EQ(fSession->AliasGetPath(u"a2", path), 10014u);
    EXPECT_EQ(Exec(u"DROP ALIAS a2").Code, 10014u);
    Ok(u"DROP ALIAS IF EXISTS a2");
    EXPECT_EQ(Exec(u"ALTER ALIAS a2 SET NAME TO a3").Code, 10014u);

    // The option is cleared right after the one statement, before its result is checked. The
    // lookup at the end shows that the refused statement added no alias.
    fSession->esoOptionSet(u"NO_PROCESSING", u"1");
    TRun run = Exec(u"CREATE ALIAS a4 FROM '/one/'");
    fSession->esoOptionClear(u"NO_PROCESSING");
    EXPECT_EQ(Text(run), u"CREATE ALIAS not supported in no processing mode");
    EXPECT_EQ(fSession->AliasGetPath(u"a4", path), 10014u);
}

TEST_F(DataDefAliasTest, TwoMemoryAliasesMadeAtOnceAreTwoDatabases)
{
    Ok(u"CREATE ALIAS m1 FROM MEMORY; CREATE ALIAS m2 FROM MEMORY");
    const std::u16string p1 = PathOf(u"m1"), p2 = PathOf(u"m2");
    // rfind with position 0 tests for a prefix: it returns 0 only if the path starts with that
    // text.
    EXPECT_EQ(p1.rfind(u"#memorydb", 0), 0u) << Utf16ToUtf8(p1);
    EXPECT_EQ(p2.rfind(u"#memorydb", 0), 0u) << Utf16ToUtf8(p2);
    EXPECT_NE(p1, p2);
    // Different paths alone would not prove separate databases, so a table is made in one and must
    // not be seen in the other.
    Ok(u"CREATE TABLE m1.x (v INT)");
    EXPECT_TRUE(fProxy->GetDatabase(u"m1")->TableExists(u"x", u""));
    EXPECT_FALSE(fProxy->GetDatabase(u"m2")->TableExists(u"x", u""));
    fProxy->CleanUp();
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// Schema statements stored in a procedure and run from the catalogue make the same dictionaries as the
// parsed statements run directly in another database.
TEST_F(DataDefTablesTest, StoredSchemaStatementsRunAsTheParsedOnes)
{
    // The names carry no database, so the same text can run in two places. Order matters inside
    // it: m and s come before the keys that refer to them, and index gone is dropped before column
    // b, which it would otherwise hold. The columns name, b, price and amount come from LIKE t.
    // The last semicolon is needed because END is appended.
    const std::u16string script =
        u"CREATE TABLE m (id INT PRIMARY KEY, u VARCHAR(10) DEFAULT 'x' NOT NULL UNIQUE, CHECK (id > 0)); "
        u"CREATE TABLE d BLOCKSIZE 8 (k INT, mid INT REFERENCES m ON DELETE CASCADE, LIKE t, "
        u"CONSTRAINT uk UNIQUE (k, mid)); "
        u"CREATE TABLE s (id INT PRIMARY KEY, parent INT REFERENCES s); "
        u"CREATE INDEX ik ON d (k DESC, name); "
        u"CREATE INDEX gone ON d (b); "
        u"DROP INDEX d.gone; "
        u"ALTER TABLE d ADD z INT DEFAULT 5 NOT NULL; "
        u"ALTER TABLE d ALTER z SET DEFAULT 6; "
        u"ALTER TABLE d ALTER price CAST AS DECIMAL(12, 2) IGNORE WITH BESTFIT; "
        u"ALTER TABLE d ALTER COLUMN amount RENAME TO total RESTRICT; "
        u"ALTER TABLE d ADD CONSTRAINT ck CHECK (z > 0); "
        u"ALTER TABLE d ADD CONSTRAINT fs FOREIGN KEY (k) REFERENCES s; "
        u"ALTER TABLE d DROP b; "
        u"ALTER TABLE d SET DESCRIPTION 'details'; "
        u"CREATE TABLE scratch (a INT); "
        u"DROP TABLE scratch; ";
    fFs.CreateDirectory(u"/far/");
    ASSERT_EQ(fSession->AliasAdd(u"far", u"/far/", false), 0u);
    // The script's LIKE t is resolved in the current database, so far needs a t of its own with
    // the same columns before the script runs there.
    Ok(u"CREATE TABLE far.t (LIKE t)");
    Ok(u"USE far; " + script);
    fProxy->CleanUp();
    Ok(u"CREATE PROCEDURE p() BEGIN " + script + u" END");
    Ok(u"CALL p()");
    TqmSqlDatabaseProxy* far = fProxy->GetDatabase(u"far");
    // Both dictionary caches are held while pointers from them are compared, and released only
    // after the loop.
    far->AddRefDictCache();
    fProxy->AddRefDictCache();
    for (const char16_t* name : {u"m", u"d", u"s"})
    {
        SCOPED_TRACE(Utf16ToUtf8(name));
        TqmDataDictionary* direct = far->GetDictionary(name);
        TqmDataDictionary* stored = fProxy->GetDictionary(name);
        ASSERT_NE(direct, nullptr);
        ASSERT_NE(stored, nullptr);
        EXPECT_TRUE(stored->IsEqual(direct));
    }
    fProxy->ReleaseDictCache();
    far->ReleaseDictCache();
    // Shows that the DROP TABLE at the end of the stored script ran too, since the dictionary
    // comparison covers only m, d and s.
    EXPECT_FALSE(Exists(u"scratch"));
    fProxy->CleanUp();
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

TEST_F(DataDefTablesTest, AFailedDeleteLeavesTheDroppedTableWholeWithItsReferences)
{
    Ok(u"CREATE TABLE m (id INT PRIMARY KEY)");
    Ok(u"CREATE TABLE d (k INT, mid INT REFERENCES m)");
    Ok(u"INSERT INTO m (id) VALUES (1); INSERT INTO d (k, mid) VALUES (1, 1)");
    // Makes deleting the files of table d fail with an I/O error, so DROP TABLE breaks off at the
    // file system. The faults are cleared before the checks, so that the final drops can work.
    fFs.AddFault(FaultRule{FileOp::Delete, u"/dm/d.", 0, true, EIO});
    TRun failed = Exec(u"DROP TABLE d");
    fFs.ClearFaults();
    EXPECT_NE(failed.Code, 0u);
    // An ASSERT, because the checks below read and change d and mean nothing if it is gone.
    ASSERT_TRUE(Exists(u"d"));
    EXPECT_EQ(Rows(u"k,mid", u"d"), u"1,1");
    // Both sides of the reference are still there.
    EXPECT_NE(Exec(u"INSERT INTO d (k, mid) VALUES (2, 9)").Code, 0u);
    // This tests the master's side of the reference, and the refused insert above it the detail's
    // side. A drop that undid one of them before failing would be caught here.
    EXPECT_NE(Exec(u"DELETE FROM m").Code, 0u) << "the master row is referred to";
    EXPECT_NE(Exec(u"DROP TABLE m").Code, 0u);
    // The detail table goes first; m can be dropped only when nothing refers to it.
    Ok(u"DROP TABLE d");
    Ok(u"DROP TABLE m");
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

TEST_F(DataDefAlterTest, ATableOpenElsewhereIsNeitherDroppedNorChanged)
{
    Ok(u"INSERT INTO t (a, b) VALUES (1, 2)");
    const std::vector<std::u16string> fields = FieldNames(u"t");
    {
        // The hold lasts to the end of the inner block, so the three statements meet an open
        // table, and the checks after the block see it closed.
        TTableHold held = Open(u"t");
        Refused(u"DROP TABLE t", u"");
        Refused(u"ALTER TABLE t ADD z INT", u"");
        Refused(u"ALTER TABLE t DROP b", u"");
    }
    EXPECT_TRUE(Exists(u"t"));
    EXPECT_EQ(FieldNames(u"t"), fields);
    EXPECT_EQ(Rows(u"a,b"), u"1,2");
}

} // namespace
} // namespace qm::sqltest
