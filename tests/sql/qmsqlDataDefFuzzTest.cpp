// Schema scripts generated from the DDL grammar over a few table and column names, with valid and
// invalid choices mixed: each statement runs or fails with an error, never a crash (the sanitizers
// watch), and afterwards every table there is opens, reads its rows and has a readable dictionary.
// The seed is fixed; QM_TEST_SEED chooses another and QM_TEST_SCALE multiplies the statements.

#include "SqlDataDefTestSupport.h"

#include <cstdlib>
#include <random>

namespace qm::sqltest
{
namespace
{

// Builds random DDL text one statement at a time. Names, types and options are drawn
// independently, so a statement may use a missing table, repeat a column or pair a type with an
// unfit default; those refusals are part of the test. All draws come from one random sequence, so
// adding, removing or reordering a draw changes the statements that follow for the same seed.
class TDdlGenerator
{
  public:
    explicit TDdlGenerator(uint32_t aSeed) : fRandom(aSeed) {}

    std::u16string Statement()
    {
        // Of ten equal draws, two create a table, one each creates an index, drops an index and
        // drops a table, and the remaining five (5 to 9) alter a table.
        switch (Below(10))
        {
        case 0:
        case 1:
            return CreateTable();
        case 2:
            return u"CREATE " + Pick({u"", u"UNIQUE ", u"PRIMARY "}) + u"INDEX " + Pick({u"i1", u"i2"}) +
                   u" ON " + Table() + u" (" + Column() + Pick({u"", u" DESC"}) +
                   Pick({u"", u", " + Column()}) + u")";
        case 3:
            // The two quoted names are those CREATE TABLE gives its own key indexes, so DROP INDEX
            // also meets indexes that belong to a constraint.
            return u"DROP INDEX " + Pick({u"", u"IF EXISTS "}) + Table() + u"." +
                   Pick({u"i1", u"i2", u"\"$SQL$PRIMARYKEY$INDEX#0\"", u"\"$SQL$UNIQUE$INDEX#0\""});
        case 4:
            return u"DROP TABLE " + Pick({u"", u"IF EXISTS "}) + Table();
        default:
            return AlterTable();
        }
    }

  private:
    // Gives 0 to aCount - 1. aCount must be above zero, as it is the divisor; the unsigned
    // remainder keeps the result from going negative.
    int Below(int aCount) { return int(fRandom() % uint32_t(aCount)); }
    // Repeating a choice raises its odds. The whole list is built before the draw, so a choice
    // that calls Column() or Table() uses up a random number even when it is not picked.
    std::u16string Pick(std::initializer_list<std::u16string> aChoices)
    {
        return *(aChoices.begin() + Below(int(aChoices.size())));
    }
    std::u16string Table() { return Pick({u"a", u"b", u"c", u"t"}); }
    std::u16string Column() { return Pick({u"x", u"y", u"z", u"id", u"q"}); }
    std::u16string Type()
    {
        return Pick({u"INT", u"BIGINT", u"SMALLINT", u"VARCHAR(8)", u"NVARCHAR(5)", u"DECIMAL(9, 2)", u"DATE",
                     u"TIMESTAMP", u"BOOLEAN", u"FLOAT", u"AUTOINC", u"BLOB", u"VARCHAR(3000)", u"GUID"});
    }
    // Two of the seven choices are empty, so about 29 percent of the columns get no default.
    std::u16string Default()
    {
        return Pick({u"", u"", u" DEFAULT 1", u" DEFAULT 'a'", u" DEFAULT NULL", u" DEFAULT CURRENT_DATE",
                     u" DEFAULT 2.5"});
    }
    // One column in three is NOT NULL, one in five a primary key and one in five unique; a CHECK
    // follows with odds of 1 in 5 and a REFERENCES with 1 in 6.
    std::u16string ColumnDefinition(const std::u16string& aName)
    {
        std::u16string text = aName + u" " + Type() + Default() + Pick({u"", u"", u" NOT NULL"}) +
                              Pick({u"", u"", u"", u" PRIMARY KEY", u" UNIQUE"});
        if (Below(5) == 0) text += u" CHECK (" + aName + Pick({u" > 0)", u" IS NOT NULL)", u" = 'a')"});
        if (Below(6) == 0) text += u" REFERENCES " + Table() + Pick({u"", u" (id)", u" (x)"});
        return text;
    }
    std::u16string CreateTable()
    {
        std::u16string text = u"CREATE TABLE " + Table() + u" (";
        // One to four columns, each name drawn afresh from five. With four columns all names
        // differ in only 120 of 625 draws, about 19 percent, so duplicate column refusals are
        // common.
        const int columns = 1 + Below(4);
        for (int i = 0; i < columns; ++i)
            text += (i ? u", " : u"") + ColumnDefinition(Column());
        // The LIKE source may be missing or be the very table being created.
        if (Below(4) == 0) text += u", LIKE " + Table();
        if (Below(4) == 0) text += u", " + Pick({u"PRIMARY KEY", u"UNIQUE"}) + u" (" + Column() + u")";
        if (Below(5) == 0) text += u", FOREIGN KEY (" + Column() + u") REFERENCES " + Table();
        return text + u")";
    }
    std::u16string AlterTable()
    {
        const std::u16string head = u"ALTER TABLE " + Table() + u" ";
        switch (Below(11))
        {
        case 0:
        case 1:
            return head + u"ADD " + ColumnDefinition(Column());
        case 2:
            return head + u"DROP " + Pick({u"", u"COLUMN IF EXISTS "}) + Column();
        case 3:
            return head + u"ALTER " + Column() + u" CAST AS " + Type() + u" IGNORE" +
                   Pick({u"", u" WITH BESTFIT"});
        case 4:
            return head + u"ALTER " + Column() + u" RENAME TO " + Column() + Pick({u" IGNORE", u" RESTRICT"});
        case 5:
            return head + u"ALTER " + Column() +
                   Pick({u" SET DEFAULT 3", u" DROP DEFAULT", u" ADD CONSTRAINT NOT NULL",
                         u" DROP CONSTRAINT NOT NULL", u" SET DEFAULT CURRENT_TIMESTAMP"});
        case 6:
            return head + u"ADD " + Pick({u"PRIMARY KEY", u"UNIQUE", u"CONSTRAINT k1 UNIQUE"}) + u" (" +
                   Column() + u")";
        case 7:
            return head + u"ADD CONSTRAINT " + Pick({u"f1", u"f2"}) + u" FOREIGN KEY (" + Column() +
                   u") REFERENCES " + Table() + Pick({u"", u" (id)"});
        // k1, c1, f1 and f2 are the names cases 6, 9 and 7 give their constraints, so a drop can
        // hit one that an earlier statement added.
        case 8:
            return head + u"DROP CONSTRAINT " + Pick({u"", u"IF EXISTS "}) +
                   Pick({u"f1", u"f2", u"k1", u"c1", u"\"$SQL$PRIMARYKEY$INDEX#\"",
                         u"\"$SQL$UNIQUE$INDEX#0\""});
        case 9:
            return head + u"ADD CONSTRAINT c1 CHECK (" + Column() + u" > 0)";
        default:
            return head + Pick({u"SET DESCRIPTION 'd'", u"RENAME TO " + Table() + u" IGNORE"});
        }
    }

    std::mt19937 fRandom;
};

TEST_F(DataDefTablesTest, GeneratedSchemaScriptsNeverCrashAndLeaveEveryDictionaryReadable)
{
    const char* seedText = std::getenv("QM_TEST_SEED");
    const char* scaleText = std::getenv("QM_TEST_SCALE");
    // Text that does not start with a number gives seed 0, not the default 66.
    const uint32_t seed = seedText ? uint32_t(std::strtoul(seedText, nullptr, 10)) : 66u;
    // A scale of zero, a negative one or plain text counts as 1; "3" gives 900 statements.
    const int statements = 300 * (scaleText ? std::max(1, std::atoi(scaleText)) : 1);
    TDdlGenerator generator(seed);
    int succeeded = 0;
    for (int i = 0; i < statements; ++i)
    {
        const std::u16string text = generator.Statement();
        SCOPED_TRACE(Utf16ToUtf8(text));
        TRun run = Exec(text);
        succeeded += run.Code == 0 ? 1 : 0;
        // Only every tenth statement (i = 9, 19, ...) is followed by the check of all tables, 30
        // times in a run of 300.
        if (i % 10 != 9) continue;
        // Must be paired with the ReleaseDictCache below. The checks in between use EXPECT, which
        // does not leave the function on failure, so the release is still reached.
        fProxy->AddRefDictCache();
        for (const char16_t* name : {u"a", u"b", u"c", u"t"})
        {
            if (!Exists(name)) continue;
            SCOPED_TRACE(Utf16ToUtf8(name));
            EXPECT_NE(fProxy->GetDictionary(name), nullptr);
            TTableHold table = Open(name);
            // No value is compared; visiting each field of each row is the check. An empty table
            // skips the loop.
            for (bool more = table->First(); more; more = table->Next())
                for (int32_t f = 0; f < table->FieldCount(); ++f)
                    table->FieldNC(f)->GetValue(nullptr);
        }
        // The results of the INSERTs after this are ignored, as a table may be missing or its
        // defaults may break one of its own constraints.
        fProxy->ReleaseDictCache();
        // Rows for the next changes to carry.
        for (const char16_t* name : {u"a", u"b", u"c"})
            Exec(u"INSERT INTO " + std::u16string(name) + u" DEFAULT VALUES");
    }
    // The mix is not all refusals (some seeds make few tables, and most changes then find none).
    EXPECT_GT(succeeded, 0);
}

} // namespace
} // namespace qm::sqltest
