// CREATE TABLE and DROP TABLE run through the statement interface: the keys, checks and references
// they build, their refusals (each leaving the folder as it was) and the schema-statement rules.

#include "SqlDataDefTestSupport.h"

#include "sql/qmsqlBaseBlocks.h"

namespace qm::sqltest
{
namespace
{

// Each refused row breaks exactly one rule, so a refusal can be put down to that rule alone.
TEST_F(DataDefTablesTest, KeysChecksAndForeignKeysAreBuiltAndObeyed)
{
    Ok(u"CREATE TABLE m (id INT PRIMARY KEY, u1 INT UNIQUE, u2 INT UNIQUE)");
    std::vector<std::u16string> names = IndexNames(u"m");
    // The number after # counts within its kind: the primary key and the first unique key both get
    // 0, the second unique key gets 1.
    EXPECT_TRUE(Has(names, u"$SQL$PRIMARYKEY$INDEX#0"));
    EXPECT_TRUE(Has(names, u"$SQL$UNIQUE$INDEX#0"));
    EXPECT_TRUE(Has(names, u"$SQL$UNIQUE$INDEX#1"));
    EXPECT_EQ(Open(u"m")->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#0");

    Ok(u"CREATE TABLE d (x INT, mid INT REFERENCES m, CHECK (x > 0))");
    // The index name of a foreign key ends in the name of its master.
    EXPECT_TRUE(Has(IndexNames(u"d"), u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m"));
    // Without a primary key the table keeps the sequential order as its default, although it has a
    // foreign key index.
    EXPECT_EQ(Open(u"d")->DefaultIndex(), u"Sequential Access Index");

    Ok(u"INSERT INTO m (id, u1, u2) VALUES (1, 1, 1)");
    // id 2 and u2 2 are new, so only the repeated u1 can refuse the row.
    EXPECT_NE(Exec(u"INSERT INTO m (id, u1, u2) VALUES (2, 1, 2)").Code, 0u) << "unique u1";
    Ok(u"INSERT INTO d (x, mid) VALUES (5, 1)");
    // x = 5 meets the check, which leaves the missing master 9 as the cause.
    EXPECT_NE(Exec(u"INSERT INTO d (x, mid) VALUES (5, 9)").Code, 0u) << "no master row";
    // Here mid = 1 has its master and x = 0 fails x > 0, so the message must speak of the check.
    TRun check = Exec(u"INSERT INTO d (x, mid) VALUES (0, 1)");
    EXPECT_NE(check.Code, 0u);
    EXPECT_NE(check.Message.find(u"CHECK CONSTRAINT"), std::u16string::npos) << Utf16ToUtf8(check.Message);
    EXPECT_EQ(Rows(u"x,mid", u"d"), u"5,1");

    // The master is held by its detail; dropping the detail frees it.
    TRun refused = Exec(u"DROP TABLE m");
    EXPECT_EQ(Text(refused), u"The table \"m\" cannot be dropped. It is referred to from the table \"d\"");
    EXPECT_TRUE(Exists(u"m"));
    Ok(u"DROP TABLE d");
    EXPECT_FALSE(Exists(u"d"));
    Ok(u"DROP TABLE m");
    EXPECT_FALSE(Exists(u"m"));
}

TEST_F(DataDefTablesTest, TableConstraintsNameTheirKeysAndForeignColumns)
{
    // UNIQUE (b, a) is allowed beside PRIMARY KEY (a, b), as the order of the columns makes it
    // another key.
    Ok(u"CREATE TABLE m (a INT, b INT, CONSTRAINT pk PRIMARY KEY (a, b), UNIQUE (b, a))");
    Ok(u"CREATE TABLE d (p INT, q INT, CONSTRAINT fk FOREIGN KEY (p, q) REFERENCES m (a, b))");
    Ok(u"INSERT INTO m (a, b) VALUES (1, 2)");
    Ok(u"INSERT INTO d (p, q) VALUES (1, 2)");
    // The values 2 and 1 both occur in m, but p must match a and q must match b, and m only has a
    // = 1 with b = 2. Matching by the UNIQUE (b, a) key without regard to column order would
    // wrongly let this row in.
    EXPECT_NE(Exec(u"INSERT INTO d (p, q) VALUES (2, 1)").Code, 0u);
    EXPECT_NE(Exec(u"INSERT INTO m (a, b) VALUES (NULL, 3)").Code, 0u) << "primary key columns are NOT NULL";
}

TEST_F(DataDefTablesTest, RefusalsNameTheFaultAndLeaveNoTable)
{
    struct TCase
    {
        const char16_t* Text;
        const char16_t* Message;
    };
    // The expected messages are compared in full. A primary key over the same columns counts as a
    // second unique constraint, and "A" counts as the same column as "a".
    const TCase cases[] = {
        {u"CREATE TABLE n BLOCKSIZE 12 (a INT)", u"Invalid block size specified for CREATE TABLE"},
        {u"CREATE TABLE n (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))",
         u"Only one primary key definition may exist per table"},
        {u"CREATE TABLE n (a INT, b INT, UNIQUE (a, b), PRIMARY KEY (a, b))",
         u"Multiple unique constraints defined for columns a, b"},
        {u"CREATE TABLE n (a INT UNIQUE, UNIQUE (a))", u"Multiple unique constraints defined for columns a"},
        {u"CREATE TABLE n (a INT, b INT, UNIQUE (a, A))",
         u"Compound constraints may refer to the same column only once"},
        {u"CREATE TABLE n (a INT, UNIQUE (z))", u"Unknown constraint column:\"z\""},
        {u"CREATE TABLE n (a INT, FOREIGN KEY (z) REFERENCES t (a))", u"Unknown constraint column:\"z\""},
        {u"DROP TABLE n", u"Can't DROP table. No such table:\"n\"  at line 1, pos 12"},
    };
    // All cases share the name n, so a table left behind by one would change the outcome of the
    // next; Exists is therefore checked after each.
    for (const TCase& c : cases)
    {
        TRun run = Exec(c.Text);
        EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(c.Text);
        EXPECT_EQ(Text(run), c.Message) << Utf16ToUtf8(c.Text);
        EXPECT_FALSE(Exists(u"n")) << Utf16ToUtf8(c.Text);
    }
    Ok(u"DROP TABLE IF EXISTS n");
    // Reversed column order is another key.
    Ok(u"CREATE TABLE n (a INT, b INT, UNIQUE (a, b), UNIQUE (b, a))");
    EXPECT_NE(Exec(u"CREATE TABLE n (a INT)").Code, 0u) << "the table exists";
    // The name n2 is unused, so only the repeated column can be the reason for the refusal.
    EXPECT_NE(Exec(u"CREATE TABLE n2 (a INT, a INT)").Code, 0u) << "duplicate column";
    EXPECT_FALSE(Exists(u"n2"));
}

TEST_F(DataDefTablesTest, AFailingSelfReferenceTakesTheNewTableWithIt)
{
    // The self-reference is added after the table exists; when that fails the table goes too.
    EXPECT_NE(Exec(u"CREATE TABLE s (id INT PRIMARY KEY, v INT, parent INT REFERENCES s (v))").Code, 0u);
    EXPECT_FALSE(Exists(u"s"));

    // Without a column list the reference goes to the primary key, id. The failing statement above
    // pointed at v, which has no key.
    Ok(u"CREATE TABLE s (id INT PRIMARY KEY, parent INT REFERENCES s)");
    // A NULL parent needs no master row, and the second row may refer to the first one of the same
    // statement.
    Ok(u"INSERT INTO s (id, parent) VALUES (1, NULL), (2, 1)");
    EXPECT_NE(Exec(u"INSERT INTO s (id, parent) VALUES (3, 9)").Code, 0u) << "no parent row";
    EXPECT_EQ(Rows(u"id,parent", u"s"), u"1,null;2,1");
}

// Dropping a detail table takes every entry its foreign keys left on their masters: each master then
// deletes the rows the detail restricted and can be dropped in turn. A detail with two foreign keys to
// one master could once not be dropped at all, the master being held twice.
TEST_F(DataDefTablesTest, ADroppedDetailTakesEveryEntryItLeftOnItsMasters)
{
    struct TCase
    {
        const char* Name;
        const char16_t* Detail;
        const char16_t* Rows;
    };
    // The rows must fit the two rows of m, (1, 2) and (2, 1) as (id, u). In the third case (1, 1,
    // 2, 1) sets r = 1, s = 2 and t = 1, and the pair (s, r) = (2, 1) matches u = 2, id = 1. In
    // the last case up = 1 points at the row itself.
    const TCase cases[] = {
        {"one foreign key", u"CREATE TABLE d (id INT PRIMARY KEY, r INT REFERENCES m)", u"(1, 1)"},
        {"two foreign keys to one master",
         u"CREATE TABLE d (id INT PRIMARY KEY, r INT REFERENCES m, s INT REFERENCES m ON DELETE CASCADE)",
         u"(1, 1, 2)"},
        {"three to one master and one to another",
         u"CREATE TABLE d (id INT PRIMARY KEY, r INT REFERENCES m, s INT REFERENCES m, t INT REFERENCES n, "
         u"FOREIGN KEY (s, r) REFERENCES m (u, id))",
         u"(1, 1, 2, 1)"},
        {"a self-reference and two to one master",
         u"CREATE TABLE d (id INT PRIMARY KEY, up INT REFERENCES d, r INT REFERENCES m, s INT REFERENCES m)",
         u"(1, 1, 1, 2)"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // The unique key over (u, id) is there for the compound foreign key of the third case to
        // refer to.
        Ok(u"CREATE TABLE m (id INT PRIMARY KEY, u INT, UNIQUE (u, id))");
        Ok(u"CREATE TABLE n (id INT PRIMARY KEY)");
        Ok(u"INSERT INTO m (id, u) VALUES (1, 2), (2, 1)");
        Ok(u"INSERT INTO n (id) VALUES (1)");
        Ok(c.Detail);
        Ok(u"INSERT INTO d VALUES " + std::u16string(c.Rows));
        // Each case has a plain reference r to row 1 of m, so the delete is refused even where s
        // cascades.
        EXPECT_NE(Exec(u"DELETE FROM m").Code, 0u) << "the detail restricts";
        const TRun dropped = Exec(u"DROP TABLE d");
        // An ASSERT, since going on with d still there would make the CREATE TABLE statements of
        // the next case fail as well.
        ASSERT_EQ(dropped.Code, 0u) << Utf16ToUtf8(Text(dropped));
        EXPECT_FALSE(Exists(u"d"));
        // Succeeds only if no entry for d is left on m; the drops below then clear the names for
        // the next case.
        Ok(u"DELETE FROM m");
        Ok(u"DELETE FROM n");
        Ok(u"DROP TABLE m");
        Ok(u"DROP TABLE n");
    }
}

// A detail index keeps the name its master had when the key was made. A self-referencing table that was
// renamed, and a detail whose master was renamed, could once not be dropped, nor their foreign keys: the
// old name was taken for a master to hold. The renamed master keeps no entry for the dropped detail.
TEST_F(DataDefTablesTest, ADetailIsDroppedAfterItselfOrItsMasterWasRenamed)
{
    Ok(u"CREATE TABLE s2 (id INT PRIMARY KEY, parent INT REFERENCES s2 ON DELETE CASCADE)");
    // Row 2 hangs on row 1, while row 3 stands alone and shows later that the cascade goes no
    // further.
    Ok(u"INSERT INTO s2 (id, parent) VALUES (1, NULL), (2, 1), (3, NULL)");
    Ok(u"ALTER TABLE s2 RENAME TO s3 RESTRICT");
    // The foreign key still holds after the rename: 9 is no id in s3.
    EXPECT_NE(Exec(u"INSERT INTO s3 (id, parent) VALUES (4, 9)").Code, 0u) << "no parent row";
    // Deleting row 1 cascades to row 2, so the self-reference works under the new name too, and
    // only row 3 stays.
    Ok(u"DELETE FROM s3 WHERE id = 1");
    EXPECT_EQ(Rows(u"id,parent", u"s3"), u"3,null");
    const TRun self = Exec(u"DROP TABLE s3");
    EXPECT_EQ(self.Code, 0u) << Utf16ToUtf8(Text(self));
    EXPECT_FALSE(Exists(u"s3"));

    Ok(u"CREATE TABLE mm (id INT PRIMARY KEY)");
    Ok(u"CREATE TABLE dd (id INT PRIMARY KEY, r INT REFERENCES mm)");
    Ok(u"INSERT INTO mm (id) VALUES (1), (2)");
    Ok(u"INSERT INTO dd (id, r) VALUES (1, 1)");
    Ok(u"ALTER TABLE mm RENAME TO mm2 IGNORE");
    const TRun detail = Exec(u"DROP TABLE dd");
    EXPECT_EQ(detail.Code, 0u) << Utf16ToUtf8(Text(detail));
    EXPECT_FALSE(Exists(u"dd"));
    // Row 1 of mm2 was referred to from dd, so this delete shows that the renamed master no longer
    // holds an entry for it.
    Ok(u"DELETE FROM mm2");
    Ok(u"DROP TABLE mm2");

    // The same for dropping the foreign key alone: neither side keeps it.
    Ok(u"CREATE TABLE s4 (id INT PRIMARY KEY, parent INT REFERENCES s4 ON DELETE CASCADE)");
    Ok(u"CREATE TABLE m4 (id INT PRIMARY KEY)");
    Ok(u"CREATE TABLE d4 (id INT PRIMARY KEY, r INT REFERENCES m4)");
    Ok(u"INSERT INTO s4 (id, parent) VALUES (1, NULL), (2, 1)");
    Ok(u"INSERT INTO m4 (id) VALUES (1)");
    Ok(u"INSERT INTO d4 (id, r) VALUES (1, 1)");
    Ok(u"ALTER TABLE s4 RENAME TO s5 RESTRICT");
    Ok(u"ALTER TABLE m4 RENAME TO m5 IGNORE");
    // The constraint names still end in s4 and m4, the names the masters had when the keys were
    // made, although the tables are now s5 and m5.
    for (const char16_t* text : {u"ALTER TABLE s5 DROP CONSTRAINT \"$SQL$FOREIGNKEY$DETAIL$INDEX#0$s4\"",
                                 u"ALTER TABLE d4 DROP CONSTRAINT \"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m4\""})
    {
        const TRun run = Exec(text);
        EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(Text(run));
    }
    // Parent 9 does not exist, so the row goes in only if the detail side of the key is gone.
    Ok(u"INSERT INTO s5 (id, parent) VALUES (3, 9)");
    // Row 2 has parent 1 and would go with it if the cascade still worked; it stays, which shows
    // the master side is gone too.
    Ok(u"DELETE FROM s5 WHERE id = 1");
    EXPECT_EQ(Rows(u"id,parent", u"s5"), u"2,1;3,9");
    // The same proof for two separate tables: d4 takes a value without a master, then m5 gives up
    // row 1 although d4 still refers to it.
    Ok(u"INSERT INTO d4 (id, r) VALUES (2, 9)");
    Ok(u"DELETE FROM m5");
    EXPECT_EQ(Rows(u"id,r", u"d4"), u"1,1;2,9");
    for (const char16_t* table : {u"s5", u"d4", u"m5"})
        Ok(u"DROP TABLE " + std::u16string(table));
}

TEST_F(DataDefTablesTest, SchemaStatementsKeepTheScriptRules)
{
    fSession->esoOptionSet(u"NO_PROCESSING", u"1");
    TRun run = Exec(u"CREATE TABLE n (a INT)");
    // Cleared before the checks so that the option does not reach the statements that follow.
    fSession->esoOptionClear(u"NO_PROCESSING");
    EXPECT_EQ(Text(run), u"CREATE TABLE not supported in no processing mode");
    EXPECT_FALSE(Exists(u"n"));

    run = Exec(u"START TRANSACTION; CREATE TABLE n (a INT); ROLLBACK");
    EXPECT_EQ(Text(run), u"DDL statements cannot execute while a transaction is active");
    EXPECT_FALSE(Exists(u"n"));

    // AUTOCOMMITONDDL commits before the statement and opens a new transaction after it.
    fSession->esoOptionSet(u"AUTOCOMMITONDDL", u"1");
    // The first INSERT is committed just before the CREATE TABLE. The second falls into the
    // transaction opened after it and is undone by the ROLLBACK, so t keeps 1 but not 2, and n
    // stays.
    Ok(u"START TRANSACTION; INSERT INTO t (a) VALUES (1); CREATE TABLE n (a INT); INSERT INTO t (a) VALUES "
       u"(2); "
       u"ROLLBACK");
    fSession->esoOptionClear(u"AUTOCOMMITONDDL");
    EXPECT_TRUE(Exists(u"n"));
    EXPECT_EQ(Rows(u"a"), u"1");

    // A session temporary table skips the dependency checks.
    Ok(u"CREATE TABLE \"#n\" (a INT); INSERT INTO \"#n\" (a) VALUES (1); DROP TABLE \"#n\"");
}

TEST_F(DataDefTablesTest, AsSelectCopiesTheResultOnce)
{
    Ok(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20)");
    // The list (x, y) renames the result columns a and b by position.
    Ok(u"CREATE TABLE c (x, y) AS (SELECT a, b FROM t) WITH DATA");
    EXPECT_EQ(Rows(u"x,y", u"c"), u"1,10;2,20");
    // c exists from the statement above, so this is refused even though no rows would be copied.
    TRun again = Exec(u"CREATE TABLE c AS (SELECT a FROM t) WITH NO DATA");
    EXPECT_NE(again.Code, 0u);
    EXPECT_NE(again.Message.find(u"A table named \"c\" already exists in the target database"),
              std::u16string::npos)
        << Utf16ToUtf8(again.Message);
    // The source has two rows, so the empty result below comes from WITH NO DATA.
    Ok(u"CREATE TABLE e AS (SELECT a FROM t) WITH NO DATA");
    EXPECT_EQ(Rows(u"a", u"e"), u"");
}

TEST_F(DataDefTablesTest, IndexesAreAddedDroppedAndAFailedAddLeavesThemAsBefore)
{
    Ok(u"CREATE TABLE x (a INT, b INT)");
    Ok(u"INSERT INTO x (a, b) VALUES (1, 1), (1, 2), (NULL, 3), (NULL, 4)");
    // Taken before the failing statements, so that the whole list of indexes can be compared after
    // each of them.
    const std::vector<std::u16string> before = IndexNames(u"x");

    // Two rows have a = 1, so the unique index cannot be built.
    TRun duplicates = Exec(u"CREATE UNIQUE INDEX ua ON x (a)");
    EXPECT_NE(duplicates.Code, 0u);
    EXPECT_EQ(IndexNames(u"x"), before);
    EXPECT_EQ(Open(u"x")->DefaultIndex(), u"Sequential Access Index");

    TRun missing = Exec(u"CREATE INDEX iz ON x (z)");
    EXPECT_EQ(Text(missing), u"Column z referenced in CREATE INDEX not found in table x");
    EXPECT_EQ(IndexNames(u"x"), before);

    // Several NULL keys fit a unique index.
    Ok(u"DELETE FROM x WHERE b = 2");
    // With the row b = 2 gone, a holds 1, NULL and NULL: one real value and two NULLs that do not
    // clash.
    Ok(u"CREATE UNIQUE INDEX ua ON x (a)");
    EXPECT_TRUE(Has(IndexNames(u"x"), u"ua"));
    EXPECT_NE(Exec(u"INSERT INTO x (a, b) VALUES (1, 5)").Code, 0u);
    // The name is refused even though the index would be over another column; the first ua must
    // survive.
    TRun taken = Exec(u"CREATE INDEX ua ON x (b)");
    EXPECT_NE(taken.Code, 0u) << "the name is taken";
    EXPECT_TRUE(Has(IndexNames(u"x"), u"ua"));

    // b now holds 1, 3 and 4, without duplicates or NULLs, so it can become the primary key. It
    // also becomes the default index, until DROP INDEX puts the sequential order back.
    Ok(u"CREATE PRIMARY INDEX pb ON x (b)");
    EXPECT_EQ(Open(u"x")->DefaultIndex(), u"pb");
    EXPECT_NE(Exec(u"INSERT INTO x (a, b) VALUES (7, NULL)").Code, 0u) << "primary columns are NOT NULL";
    Ok(u"DROP INDEX x.pb");
    EXPECT_EQ(Open(u"x")->DefaultIndex(), u"Sequential Access Index");
    // pb is already gone: with IF EXISTS that is no error, without it the same statement fails.
    Ok(u"DROP INDEX IF EXISTS x.pb");
    EXPECT_NE(Exec(u"DROP INDEX x.pb").Code, 0u);

    Ok(u"CREATE TABLE m (id INT PRIMARY KEY)");
    Ok(u"CREATE TABLE d (mid INT REFERENCES m)");
    // Two different refusals: the detail's index is turned down as part of a constraint, while for
    // the master's key index the reference from d is what gets reported.
    EXPECT_EQ(Text(Exec(u"DROP INDEX d.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m\"")),
              u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP "
              u"CONSTRAINT instead");
    EXPECT_EQ(Text(Exec(u"DROP INDEX m.\"$SQL$PRIMARYKEY$INDEX#0\"")),
              u"Index \"m\".\"$SQL$PRIMARYKEY$INDEX#0\" cannot be dropped. It is being referenced from table "
              u"\"d\"");
}

TEST_F(DataDefTablesTest, AfterUseSchemaStatementsLandInTheChosenDatabase)
{
    fFs.CreateDirectory(u"/far/");
    ASSERT_EQ(fSession->AliasAdd(u"faraway", u"/far/", false), 0u) << Utf16ToUtf8(test::LastMessage());
    // After USE, the unqualified u and faraway.u name the same table.
    Ok(u"USE faraway; CREATE TABLE u (a INT PRIMARY KEY); CREATE INDEX ia ON u (a); INSERT INTO faraway.u "
       u"(a) "
       u"VALUES (1)");
    // Both places are checked: u must be missing from the default database and present in the
    // chosen one.
    EXPECT_FALSE(Exists(u"u"));
    EXPECT_TRUE(fProxy->GetDatabase(u"faraway")->TableExists(u"u", u""));
    fProxy->CleanUp();
    Ok(u"USE faraway; DROP TABLE u");
    EXPECT_FALSE(fProxy->GetDatabase(u"faraway")->TableExists(u"u", u""));
    fProxy->CleanUp();
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

TEST_F(DataDefTablesTest, LikeSourcesBringTheirColumnsWhereTheyAreWritten)
{
    Ok(u"CREATE TABLE s (k AUTOINC, w VARCHAR(8) DEFAULT 'x' NOT NULL)");
    // The keys name w and b, which are written nowhere in this statement and come only from the
    // LIKE sources s and t.
    Ok(u"CREATE TABLE n (first INT, LIKE t, mid INT, LIKE s, PRIMARY KEY (w), UNIQUE (b))");
    TTableHold n = Open(u"n");
    std::u16string layout;
    for (int32_t i = 0; i < n->FieldCount(); ++i)
        layout += (i ? u"," : u"") + n->FieldNC(i)->Name();
    // The columns of t stand between first and mid, and those of s after mid, just where each LIKE
    // is written.
    EXPECT_EQ(layout, u"first,id,a,b,name,amount,price,d,memo,mid,k,w");
    // The last source's AutoInc column keeps its kind; the earlier one becomes a 32-bit unsigned column.
    EXPECT_EQ(n->FieldByName(u"k")->GetRealType(), qmtAutoInc);
    EXPECT_EQ(n->FieldByName(u"id")->GetRealType(), qmtWord32);
    EXPECT_EQ(n->FieldByName(u"amount")->GetRealType(), qmtFmtBCD);
    EXPECT_EQ(n->FieldByName(u"amount")->GetDecimals(), 3);
    EXPECT_EQ(n->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#0");
    // The table is let go before the INSERT statements work on it.
    n.reset();

    // Defaults and NOT NULL come along; the keys hold over the taken-over columns.
    Ok(u"INSERT INTO n (first, id, b, w) VALUES (1, 5, 1, 'p')");
    // a is not given, so its 7 is the default taken over from t; k = 1 is the first number of the
    // AutoInc column.
    EXPECT_EQ(Rows(u"first,id,a,k,w", u"n"), u"1,5,7,1,p");
    // w is left out and gets its default 'x', which satisfies NOT NULL and differs from the key
    // 'p' of the first row.
    Ok(u"INSERT INTO n (first, id, b) VALUES (2, 6, 2)");
    // The key 'q' is new, so only the repeated b = 1 can refuse the row.
    EXPECT_NE(Exec(u"INSERT INTO n (first, id, b, w) VALUES (3, 7, 1, 'q')").Code, 0u) << "unique b";

    EXPECT_EQ(Text(Exec(u"CREATE TABLE n2 (LIKE nowhere)")),
              u"Error in statement: Unable to open table: \"nowhere\"");
    // w does exist in the new table through LIKE s, but a foreign key column has to be written out
    // in the statement itself.
    EXPECT_EQ(Text(Exec(u"CREATE TABLE n2 (x INT, LIKE s, FOREIGN KEY (w) REFERENCES s (w))")),
              u"The FOREIGN KEY column \"w\" must be defined in the statement, not taken over by LIKE");
    EXPECT_FALSE(Exists(u"n2"));
}

} // namespace
} // namespace qm::sqltest
