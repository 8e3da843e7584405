// Hostile SQL run against a database: statements generated from the grammar (queries, changes,
// transactions, calls, dynamic statements, procedural blocks and cursors) and the parser corpus and
// the study program's statements, mutated, run on a small database with tables of many column types,
// unique, composite, descending and case-ignoring indexes, BLOBs, a view, a foreign key, triggers and
// stored routines, with hostile values in every slot. Each statement runs or fails with an engine
// error; an unexpected exception that is not arithmetic (an out-of-range index, a failed assertion, an
// access violation) is a fault, and so is a crash or a sanitizer report (the case is printed first).
// After each script the tables still open and read, with the optimizer as without it, and the engine
// closes and reopens with the same rows. Seeded: QM_TEST_SEED chooses another run, QM_TEST_SCALE
// multiplies the scripts.

#include "SqlFuzzTestSupport.h"
#include "SqlParserCorpus.h"
#include "SqlRowBagTestSupport.h"
#include "SqlStudyStatements.h"

#include "foundation/qmllConvertException.h"
#include "sql/qmsqlFunctions.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// The database the scripts run on, beside the fixture's "t".
const char16_t* const kSchema[] = {
    u"CREATE TABLE pk (k INTEGER PRIMARY KEY, label VARCHAR(10))",
    u"INSERT INTO pk VALUES (1, 'one')",
    u"INSERT INTO pk VALUES (2, 'two')",
    u"INSERT INTO pk VALUES (-1, NULL)",
    u"CREATE TABLE w (id AUTOINC PRIMARY KEY, i INTEGER, si SMALLINT, g BIGINT, f FLOAT, n DECIMAL(12, 3), "
    u"v VARCHAR(20), nv NVARCHAR(10), c CHAR(3), d DATE, tm TIME, ts TIMESTAMP, b BOOLEAN, u GUID, bl BLOB, "
    u"m CLOB, k INTEGER REFERENCES pk (k))",
    u"CREATE UNIQUE INDEX w_i ON w (i)",
    u"CREATE INDEX w_gv ON w (g, v DESC)",
    u"CREATE INDEX w_d ON w (d DESC)",
    u"CREATE INDEX w_vi ON w (v IGNORE CASE)",
    u"CREATE INDEX w_nf ON w (nv IGNORE CASE, f DESC)",
    u"CREATE TABLE wlog (n AUTOINC, op VARCHAR(2), id INTEGER, v VARCHAR(20))",
    u"CREATE TRIGGER w_ins AFTER INSERT ON w INSERT INTO wlog (op, id, v) VALUES ('I', NEW.id, NEW.v)",
    u"CREATE TRIGGER w_chg BEFORE UPDATE, DELETE ON w INSERT INTO wlog (op, id, v) VALUES ('C', OLD.id, "
    u"OLD.v)",
    u"CREATE VIEW wv AS SELECT id, i, v, k FROM w WHERE i IS NOT NULL",
    u"CREATE PROCEDURE padd(IN a INTEGER, IN s VARCHAR(20), OUT r BIGINT) MODIFIES SQL DATA BEGIN INSERT "
    u"INTO w (i, v) VALUES (a, s); SET r = a * 2; END",
    u"CREATE PROCEDURE pcount(OUT r BIGINT) READS SQL DATA BEGIN DECLARE x BIGINT; DECLARE cur CURSOR FOR "
    u"SELECT g FROM w; SET r = 0; OPEN cur; FETCH NEXT FROM cur INTO x; WHILE @@FETCH_STATUS = 0 DO SET r = "
    u"r + 1; FETCH NEXT FROM cur INTO x; END WHILE; CLOSE cur; END",
    u"CREATE PROCEDURE prec(IN n INTEGER) BEGIN IF n > 0 THEN CALL prec(n - 1); END IF; END",
    u"CREATE FUNCTION fdbl(x BIGINT) RETURNS BIGINT RETURN x * 2",
    u"CREATE FUNCTION ftext(s VARCHAR(20), n INTEGER) RETURNS VARCHAR(40) BEGIN IF n > 3 THEN SIGNAL 'big'; "
    u"END IF; RETURN s || CAST(n AS VARCHAR(10)); END",
};

// The tables whose rows are compared after each script: all their columns, in no order.
const char16_t* const kTables[] = {u"w", u"pk", u"wlog", u"t"};

// Queries whose rows must not depend on the optimizer: the indexes serve them.
const char16_t* const kProbes[] = {
    u"SELECT id, i FROM w WHERE i > 0",
    u"SELECT id FROM w WHERE i BETWEEN -5 AND 5 OR i IS NULL",
    u"SELECT id, g, v FROM w WHERE g >= 0 AND v > 'a'",
    u"SELECT id FROM w WHERE v LIKE 'a%' IGNORE CASE",
    u"SELECT id FROM w WHERE UPPER(v) = 'ABC'",
    u"SELECT id, d FROM w WHERE d < DATE '2000-01-01'",
    u"SELECT id FROM w WHERE UPPER(nv) = 'X'",
    u"SELECT w.id, pk.label FROM w JOIN pk ON w.k = pk.k",
    u"SELECT k, COUNT(*) FROM w GROUP BY k",
    u"SELECT id, v FROM wv WHERE i < 100",
    u"SELECT a, b FROM t WHERE a > 0",
};

// Values of every type and edge, each as SQL text.
const char16_t* const kValues[] = {
    u"NULL",
    u"0",
    u"-0",
    u"1",
    u"-1",
    u"3",
    u"2147483647",
    u"-2147483648",
    u"2147483648",
    u"32768",
    u"9223372036854775807",
    u"-9223372036854775808",
    u"99999999999999999999999999999",
    u"1e308",
    u"-1.7e308",
    u"1e-320",
    u"0.0005",
    u"123456789.987654321",
    u"''",
    u"' '",
    u"'a'",
    u"'abc'",
    u"'ABC'",
    u"'x'",
    u"'%'",
    u"'_'",
    u"'日本語の文字列'",
    u"N'ｐｑｒ'",
    u"'\U0001F600'",
    u"'\xD800'",
    u"'\xDC00x'",
    u"'a\u0000b'",
    u"U&'\\D800'",
    u"U&'\\+10FFFF'",
    u"X''",
    u"X'00FF'",
    u"TRUE",
    u"FALSE",
    u"UNKNOWN",
    u"DATE '0001-01-01'",
    u"DATE '9999-12-31'",
    u"DATE '2024-02-29'",
    u"TIME '23:59:59'",
    u"TIME '00:00:00'",
    u"TIMESTAMP '1899-12-30 00:00:00'",
    u"TIMESTAMP '9999-12-31 23:59:59'",
    u"GUID '{6F9619FF-8B86-D011-B42D-00C04FC964FF}'",
    u"INTERVAL '1' DAY",
    u"INTERVAL -'99999' DAY TO HOUR",
    u"CAST(NULL AS INTEGER)",
    u"CAST(NULL AS VARCHAR(5))",
    u"CURRENT_DATE",
    u"?",
    u"(SELECT MAX(i) FROM w)",
    u"(SELECT TOP 1 v FROM w ORDER BY id DESC)",
    u"(SELECT k FROM pk)",
    u"(SELECT COUNT(*) FROM wlog)",
};

// The names repeat the columns of w in kSchema, and Fitting chooses its values by these names, so
// a column added to w goes here and, unless it is a number, in Fitting as well.
const char16_t* const kWColumns[] = {u"id", u"i",  u"si", u"g", u"f", u"n",  u"v", u"nv", u"c",
                                     u"d",  u"tm", u"ts", u"b", u"u", u"bl", u"m", u"k"};
const char16_t* const kTColumns[] = {u"id", u"a", u"b", u"name", u"amount", u"price", u"d", u"memo"};

// These serve both as CAST targets and as the type of the local x in a Block, so each entry must
// be legal text in both places.
const char16_t* const kTypes[] = {u"INTEGER",       u"SMALLINT",    u"BIGINT", u"BYTE",        u"FLOAT",
                                  u"DECIMAL(5, 2)", u"NUMERIC(20)", u"MONEY",  u"CHAR(2)",     u"VARCHAR(3)",
                                  u"NVARCHAR(40)",  u"DATE",        u"TIME",   u"TIMESTAMP",   u"BOOLEAN",
                                  u"GUID",          u"BLOB",        u"CLOB",   u"BYTEARRAY(4)"};

// Three of the eighteen entries are empty, so one query in six has no TOP. Each other entry ends
// with a space because Select puts the choice straight before the column list.
const char16_t* const kTops[] = {u"",
                                 u"",
                                 u"",
                                 u"TOP 0 ",
                                 u"TOP -1 ",
                                 u"TOP 2 ",
                                 u"TOP 2147483647 ",
                                 u"TOP 9223372036854775807 ",
                                 u"TOP 99999999999999999999 ",
                                 u"TOP 3, 2 ",
                                 u"TOP 1, 2147483647 ",
                                 u"TOP 9223372036854775807, 9223372036854775807 ",
                                 u"TOP 50 PERCENT ",
                                 u"TOP -5 PERCENT ",
                                 u"TOP 1e300 PERCENT ",
                                 u"TOP 100.5 PERCENT ",
                                 u"TOP ? ",
                                 u"TOP NULL "};

// Builds random SQL text by recursive descent: Script calls Statement or Block, these call the
// statement makers, and those call Condition, Expression and Value. Recursion ends because the
// methods pass a depth down and fall back to simple forms past a limit. The only state is the
// random engine, so one seed gives one script in a given build. C++ leaves the evaluation order of
// the operands of + open, so another compiler may draw in another order.
class TExecGenerator
{
  public:
    explicit TExecGenerator(uint64_t aSeed) : fRandom(aSeed) {}

    // The result lies in 0 to aLimit - 1. A limit of zero gives 0 without a draw, which keeps the
    // modulo from dividing by zero.
    size_t Below(size_t aLimit) { return aLimit ? size_t(fRandom() % aLimit) : 0; }
    bool OneIn(size_t aCount) { return Below(aCount) == 0; }
    // Each entry has the same chance, so a list raises the weight of a choice by repeating it.
    template <size_t N> u16string Pick(const char16_t* const (&aList)[N]) { return aList[Below(N)]; }
    // The list must not be empty, for index 0 is read in any case. Its elements are all built
    // before one is chosen, so a Value() inside an entry draws from the engine even when that
    // entry loses. The result is a copy because the list dies with the calling expression.
    u16string Pick(std::initializer_list<u16string> aList)
    {
        return *(aList.begin() + long(Below(aList.size())));
    }

    // A script: one statement, a transaction of a few or a procedural block.
    u16string Script()
    {
        // Six of the eight outcomes are a plain statement, one is a transaction and one is a
        // block.
        switch (Below(8))
        {
        case 0:
        {
            u16string text = u"START TRANSACTION";
            // Below(3) gives 0 to 2, so the transaction holds one to three statements. One of them
            // may itself be a chain joined with semicolons.
            for (size_t i = 1 + Below(3); i > 0; --i)
                text += u"; " + Statement(0);
            // COMMIT is listed twice, so two transactions in three keep their changes and the
            // later table checks have rows to look at.
            return text + Pick({u"; COMMIT", u"; ROLLBACK", u"; COMMIT"});
        }
        case 1:
            return Block();
        default:
            return Statement(0);
        }
    }

    // aDepth counts the wrappers around the statement. Past depth 1 only cases 0 to 4 remain,
    // which call no Statement, and this ends the recursion: Statement(0) may give a TRY around
    // Statement(1), that an EXECUTE IMMEDIATE around Statement(2), and that one is a plain query,
    // insert or update.
    u16string Statement(int aDepth)
    {
        switch (Below(aDepth > 1 ? 5 : 11))
        {
        case 0:
        case 1:
            return Select();
        case 2:
        case 3:
            return Insert();
        case 4:
            return Update();
        case 5:
            return Delete();
        case 6:
            return Call();
        case 7:
            // Each nesting doubles the quotes once more: 'a' becomes ''a'' in one dynamic
            // statement and ''''a'''' in a dynamic statement inside it.
            return u"EXECUTE IMMEDIATE " + Quoted(Statement(aDepth + 1));
        case 8:
            // Here the statement text is itself an expression, so the engine is asked to run a
            // number, a NULL, a date or arbitrary text as SQL.
            return u"EXECUTE IMMEDIATE " + Expression(1);
        case 9:
            return u"TRY " + Statement(aDepth + 1) + u"; CATCH " +
                   Pick({u"TRUE", u"ERROR_CODE = 9729", u"FALSE"}) + u" " + Statement(aDepth + 1) + u"; END";
        default:
            // Case 10 ends here too: a query followed by another statement in the same script, one
            // level deeper so that the chain stays short.
            return Select() + u"; " + Statement(aDepth + 1);
        }
    }

    // The clauses are drawn independently, so a query may group by one column while it lists
    // others. Such a query may be refused, and a refusal with an engine error is a valid outcome.
    u16string Select()
    {
        const bool onT = OneIn(4);
        // The names are kept although the list may replace some by expressions, because GROUP BY
        // and ORDER BY take their columns from here.
        std::vector<u16string> columns = SomeColumns(onT);
        u16string list;
        for (size_t i = 0; i < columns.size(); ++i)
            list += (i ? u", " : u"") + (OneIn(3) ? Expression(0) : columns[i]);
        if (OneIn(8)) list = u"*";
        // This comes after the star, so the aggregates win when both are drawn.
        if (OneIn(8))
            list = Pick({u"COUNT(*)", u"MAX(v), MIN(n)", u"SUM(g), AVG(f)", u"LIST(v)", u"COUNT(DISTINCT nv)",
                         u"MED(i), STD(f)"});
        // Each source but wv offers the columns of its table under the names Column gives. The
        // view has only id, i, v and k, so other names miss there. The subquery is called w again
        // to keep that name valid outside it.
        u16string from = onT ? u"t"
                             : Pick({u"w", u"w", u"wv", u"w JOIN pk ON w.k = pk.k",
                                     u"w LEFT JOIN pk ON w.k = pk.k AND pk.label IS NULL",
                                     u"(SELECT * FROM w WHERE i IS NOT NULL) AS w", u"w CROSS JOIN pk"});
        // The conditional yields a plain pointer, and two pointers cannot be added, hence the
        // u16string around it.
        u16string text =
            u"SELECT " + u16string(OneIn(5) ? u"DISTINCT " : u"") + Pick(kTops) + list + u" FROM " + from;
        if (!OneIn(3)) text += u" WHERE " + Condition(0, onT);
        if (OneIn(5)) text += u" GROUP BY " + columns[0];
        if (OneIn(3))
            text += u" ORDER BY " + columns[Below(columns.size())] + Pick({u"", u" DESC", u" ASC"}) +
                    (OneIn(3) ? u", " + Column(onT) : u"");
        // The recursion has no depth argument. It ends because just one query in ten goes on,
        // which makes about 1.1 queries for a chain on average.
        if (OneIn(10)) text += u" UNION " + Pick({u"", u"ALL "}) + Select();
        return text;
    }

    // The cases stand out of numeric order: 4 and 5 fall to the default, so a quarter of the calls
    // build an insert column by column. Case 7 yields a query and not an insert.
    u16string Insert()
    {
        switch (Below(8))
        {
        case 0:
            return u"INSERT INTO " + Pick({u"w", u"t", u"pk"}) + u" DEFAULT VALUES";
        case 6: // a parameter of a random type in every column
            // Fifteen columns and fifteen markers, which must stay equal. The automatic id and the
            // foreign key k are left out, so a random parameter is not turned away for lacking a
            // parent row.
            return u"INSERT INTO w (i, si, g, f, n, v, nv, c, d, tm, ts, b, u, bl, m) VALUES (?, ?, ?, ?, ?, "
                   u"?, ?, "
                   u"?, ?, ?, ?, ?, ?, ?, ?)";
        case 7: // many parameters
        {
            u16string list = u"?";
            // One to 400 further markers follow the first, so the list holds 2 to 401.
            for (size_t i = 1 + Below(400); i > 0; --i)
                list += u", ?";
            // Start and end are picked apart from each other, so some texts do not parse, such as
            // an IN list followed by a second FROM.
            return Pick({u"SELECT id FROM w WHERE i IN (", u"SELECT id FROM w WHERE v NOT IN (",
                         u"SELECT COALESCE("}) +
                   list + Pick({u")", u") FROM pk"});
        }
        case 1:
            // Reads the table it inserts into, and may double its rows, which is why Trim runs
            // after each script. Adding 0 to i repeats a key of the unique index w_i.
            return u"INSERT INTO w (i, v, g) SELECT " + Pick(kTops) + u"i + " + Value() + u", v || " +
                   Value() + u", g FROM w WHERE " + Condition(0, false);
        case 2:
            return u"INSERT INTO pk (k, label) VALUES (" + Value() + u", " + Value() + u")";
        case 3:
            // Inserts through the view, also with NULL for i, a row that the view's own WHERE
            // would not show.
            return u"INSERT INTO wv (i, v, k) VALUES (" + Value() + u", " + Value() + u", " + Value() + u")";
        default:
        {
            const bool onT = OneIn(4);
            // The same column may come more than once, which puts a duplicate name in the insert
            // list.
            std::vector<u16string> columns = SomeColumns(onT);
            u16string names, values;
            for (size_t i = 0; i < columns.size(); ++i)
            {
                names += (i ? u", " : u"") + columns[i];
                // Names and values grow in step, so that each fitting value stands opposite its
                // own column.
                values += (i ? u", " : u"") + (OneIn(3) ? Expression(0) : Fitting(columns[i]));
            }
            // A value too many or too few, now and then.
            if (OneIn(12)) values += u", " + Value();
            // Drawn separately from the extra value above. When both hit, the counts agree again
            // and the added pair is a random column with an arbitrary value.
            if (OneIn(12)) names += u", " + Column(onT);
            return u"INSERT INTO " + u16string(onT ? u"t" : u"w") + u" (" + names + u") VALUES (" + values +
                   u")";
        }
        }
    }

    // One update in four on w or t has no WHERE and touches each row. Setting i to one constant
    // there collides in the unique index w_i as soon as two rows exist.
    u16string Update()
    {
        const bool onT = OneIn(4);
        // Changes the key that w.k refers to, so the foreign key is tested from the parent's side.
        if (OneIn(8)) return u"UPDATE pk SET k = " + Expression(0) + u" WHERE " + Condition(0, false, u"pk");
        u16string text = u"UPDATE " + u16string(onT ? u"t" : u"w") + u" SET ";
        for (size_t i = 0, count = 1 + Below(3); i < count; ++i)
        {
            // Drawn once and kept, so that the value below is fitted to the column that is
            // assigned. A column may still be assigned twice in one statement.
            const u16string column = Column(onT);
            text += (i ? u", " : u"") + column + u" = " + (OneIn(3) ? Expression(0) : Fitting(column));
        }
        if (!OneIn(4)) text += u" WHERE " + Condition(0, onT);
        return text;
    }

    u16string Delete()
    {
        // Removing a parent row meets the rows of w that still refer to it.
        if (OneIn(6)) return u"DELETE FROM pk WHERE " + Condition(0, false, u"pk");
        const bool onT = OneIn(4);
        return u"DELETE FROM " + u16string(onT ? u"t" : u"w") + u" WHERE " + Condition(0, onT);
    }

    // Calls the stored routines of kSchema in their proper form and in wrong ones: by an unknown
    // name, with any number of arguments, a function through CALL and a procedure inside a query.
    u16string Call()
    {
        switch (Below(6))
        {
        case 0:
            // One call passes through several parts: padd inserts a row into w, the trigger w_ins
            // logs it in wlog, and r comes back as twice the first argument. The closing query
            // returns r once for each row of pk.
            return u"DECLARE r BIGINT; CALL padd(" + Expression(0) + u", " + Expression(0) +
                   u", r); SELECT r FROM pk";
        case 1:
            return u"DECLARE r BIGINT; CALL pcount(r); SELECT r, COUNT(*) FROM pk";
        case 2:
            // prec(3) calls itself with 2, 1 and 0, four calls in all. -1 and NULL do not enter
            // the THEN branch. The large counts ask for a recursion that has to end in an engine
            // error if it cannot finish.
            return u"CALL prec(" + Pick({u"3", u"40", u"100000", u"-1", u"NULL", u"2147483647", u"'x'"}) +
                   u")";
        case 3:
            return u"CALL " + Pick({u"padd", u"pcount", u"prec", u"nosuch", u"fdbl"}) + u"(" + Arguments(0) +
                   u")";
        case 4:
            // ftext raises its own error 'big' for an n above 3, so this query covers both a
            // returned text and a SIGNAL inside a function.
            return u"SELECT fdbl(" + Expression(0) + u"), ftext(" + Expression(0) + u", " + Expression(0) +
                   u") FROM pk";
        default:
            return u"SELECT " + Pick({u"fdbl", u"ftext", u"padd", u"nosuch"}) + u"(" + Arguments(0) +
                   u") FROM pk";
        }
    }

    // A procedural block: variables, assignments, a loop, a condition and a cursor.
    u16string Block()
    {
        // An empty start leaves the same statements as a bare script. The choice is kept in
        // wrapped because the closing END may stand only where a BEGIN was written.
        u16string text = Pick({u"", u"BEGIN ", u"BEGIN ATOMIC "});
        const bool wrapped = !text.empty();
        text += u"DECLARE x " + Pick(kTypes) + (OneIn(2) ? u" DEFAULT " + Value() : u"") +
                u"; DECLARE j INTEGER DEFAULT 0; ";
        // The fetch names one variable while the query may return up to five columns or a star.
        // The cursor is closed once, left open or closed twice.
        if (OneIn(2))
            text +=
                u"DECLARE c CURSOR FOR " + Select() + u"; OPEN c; FETCH " +
                Pick({u"NEXT", u"PRIOR", u"FIRST", u"LAST", u"ABSOLUTE " + Value(), u"RELATIVE " + Value()}) +
                u" FROM c INTO x; " + Pick({u"CLOSE c; ", u"", u"CLOSE c; CLOSE c; "});
        if (OneIn(2)) text += u"SET x = " + Expression(0) + u"; ";
        // With the limit 3 and j still 0, the body runs three times. NULL and -1 let it run not at
        // all. With x the number of rounds depends on the random type and value of x.
        if (OneIn(2))
            text += u"WHILE j < " + Pick({u"3", u"x", u"NULL", u"-1"}) + u" DO SET j = j + 1; " +
                    Statement(1) + u"; END WHILE; ";
        // Statement(1) leaves room for one more wrapper only, so a block inside a script does not
        // grow without bound.
        if (OneIn(2))
            text += u"IF " + Condition(0, false) + u" THEN " + Statement(1) + u"; ELSE SET x = " +
                    Expression(0) + u"; END IF; ";
        if (OneIn(3)) text += u"SIGNAL " + Expression(0) + u"; ";
        // Returns the locals to the client, so that whatever the steps above stored in x is also
        // converted and read.
        text += u"SELECT x, j FROM pk";
        if (wrapped) text += u"; END";
        return text;
    }

    // A value expression, often nested, now and then very deep or very long.
    u16string Expression(int aDepth)
    {
        // Levels 0 to 3 may branch and the next one gives a plain value. Without this the forms
        // with two or three operands could grow without end.
        if (aDepth > 3) return Value();
        switch (Below(16))
        {
        case 0:
        case 1:
        case 2:
            return Value();
        case 3:
        case 4:
            // Takes the columns of w even in a statement on t or pk, so names that do not exist
            // there occur as well.
            return Column(false);
        case 5:
            return Expression(aDepth + 1) + Pick({u" + ", u" - ", u" * ", u" / ", u" || "}) +
                   Expression(aDepth + 1);
        case 6:
            return u"CAST(" + Expression(aDepth + 1) + u" AS " + Pick(kTypes) + u")";
        case 7:
        {
            // The names come from the engine's own list, so a function added to that list is
            // tested without a change here.
            const std::vector<u16string>& names = Functions();
            return names[Below(names.size())] + u"(" + Arguments(aDepth) + u")";
        }
        case 8:
            return u"CASE WHEN " + Condition(aDepth + 1, false) + u" THEN " + Expression(aDepth + 1) +
                   u" ELSE " + Expression(aDepth + 1) + u" END";
        case 9:
            // Each of these starts leaves exactly one parenthesis open, which the single one at
            // the end closes. An entry added here must do the same.
            return Pick({u"SUBSTRING(", u"TRIM(BOTH 'a' FROM ", u"UPPER(", u"CHAR_LENGTH(", u"OCTET_LENGTH(",
                         u"COALESCE(NULL, ", u"-(", u"EXTRACT(YEAR FROM "}) +
                   Expression(aDepth + 1) + u")";
        case 10:
            // Start and length are arbitrary values, among them negative, huge, NULL and not
            // numeric at all.
            return u"SUBSTRING(" + Expression(aDepth + 1) + u" FROM " + Value() + u" FOR " + Value() + u")";
        case 11:
            return u"POSITION(" + Expression(aDepth + 1) + u" IN " + Expression(aDepth + 1) + u")";
        case 12:
            return u"fdbl(" + Expression(aDepth + 1) + u")";
        case 13:
            return LongText();
        case 14:
            return Deep();
        default:
            // k is the primary key of pk, so the subquery finds one row or none, and none makes
            // the value NULL.
            return u"(SELECT " + Pick(kTops) + Expression(aDepth + 1) + u" FROM pk WHERE k = " + Value() +
                   u")";
        }
    }

    // Deep nesting and long chains, within the parser's bounds and beyond them.
    u16string Deep()
    {
        // Gives 10 to 69 levels, or 200 to 599 in one case of eight.
        const size_t depth = OneIn(8) ? 200 + Below(400) : 10 + Below(60);
        switch (Below(4))
        {
        case 0:
            // The parentheses always balance, so a failure here comes from the depth and not from
            // a stray bracket.
            return u16string(depth, u'(') + Value() + u16string(depth, u')');
        case 1:
        {
            u16string text = Value();
            for (size_t i = 0; i < depth; ++i)
                text += Pick({u" + ", u" * ", u" || ", u" - "}) + Value();
            return text;
        }
        case 2:
        {
            u16string text = Value();
            // Wraps from the inside out: two rounds turn v into COALESCE(COALESCE(v, a), b).
            // Dividing by four keeps this to 2 to 17 levels as a rule and 50 to 149 in the rare
            // deep case.
            for (size_t i = 0; i < depth / 4; ++i)
                text = u"COALESCE(" + text + u", " + Value() + u")";
            return text;
        }
        default:
        {
            u16string text;
            // Opens the cases in one loop and closes them in another, and both must run equally
            // often. A depth of 10 gives two: CASE WHEN .. THEN CASE WHEN .. THEN v ELSE a END
            // ELSE b END.
            for (size_t i = 0; i < depth / 4; ++i)
                text += u"CASE WHEN " + Column(false) + u" IS NULL THEN ";
            text += Value();
            for (size_t i = 0; i < depth / 4; ++i)
                text += u" ELSE " + Value() + u" END";
            return text;
        }
        }
    }

    // A long or very long string literal, of plain, wide or broken code units.
    u16string LongText()
    {
        // The shorter range starts at 21, one more than the column v can hold, so even the
        // shortest literal is too long for it. One in four has 40000 to 79999 units.
        const size_t length = OneIn(4) ? 40000 + Below(40000) : 21 + Below(400);
        u16string text = u"'";
        // Beside plain letters there are a quote, a high surrogate without its partner, the code
        // unit 0xFFFF, a LIKE wildcard and a zero. The zero is appended as a unit, so it does not
        // cut the string short.
        static constexpr char16_t cUnits[] = {u'a', u'Z', u'日', u'\'', char16_t(0xD800), char16_t(0xFFFF),
                                              u'%', u'\0'};
        const char16_t unit = cUnits[Below(std::size(cUnits))];
        for (size_t i = 0; i < length; ++i)
        {
            text += unit;
            // A doubled quote stands for one, so the literal stays whole and its value still has
            // length units, though the text is twice as long.
            if (unit == u'\'') text += u'\'';
        }
        return text + u"'";
    }

    // aOnT chooses between the columns of t and w, and aTable matters only when it is pk, in which
    // case aOnT is ignored. Nested conditions pass both on, except for the EXISTS query, which
    // turns to pk.
    u16string Condition(int aDepth, bool aOnT, const u16string& aTable = u"w")
    {
        auto column = [&] { return aTable == u"pk" ? Pick({u"k", u"label"}) : Column(aOnT); };
        if (aDepth > 2) return column() + u" IS NULL";
        switch (Below(12))
        {
        case 0:
        case 1:
        case 2:
        {
            // The name is kept so that the value on the right is fitted to the same column. The
            // same holds for BETWEEN below.
            const u16string name = column();
            return name + Pick({u" = ", u" <> ", u" < ", u" >= ", u" > "}) +
                   (OneIn(3) ? Expression(aDepth + 1) : Fitting(name));
        }
        case 3:
            return column() + Pick({u" IS NULL", u" IS NOT NULL", u" IS TRUE", u" IS UNKNOWN"});
        case 4:
            return column() + u" LIKE " + Expression(aDepth + 1) +
                   Pick({u"", u" IGNORE CASE", u" ESCAPE '!'"});
        case 5:
        {
            const u16string name = column();
            // The bounds are drawn apart and may stand in reverse, as in BETWEEN 3 AND -1, a range
            // that holds nothing.
            return name + u" BETWEEN " + Fitting(name) + u" AND " + Fitting(name);
        }
        case 6:
        {
            u16string list = Value();
            // Adds 0 to 4 values to the first, or 500 in one case of ten, so a list has 1 to 5 or
            // 501 members.
            for (size_t i = OneIn(10) ? 500 : Below(5); i > 0; --i)
                list += u", " + Value();
            return column() + u" IN (" + list + u")";
        }
        case 7:
            return Pick({u"EXISTS", u"NOT EXISTS"}) + u" (SELECT * FROM pk WHERE " +
                   Condition(aDepth + 1, false, u"pk") + u")";
        case 8:
            return u"NOT (" + Condition(aDepth + 1, aOnT, aTable) + u")";
        case 9:
            // The parentheses keep the pair together when this condition stands under a NOT or
            // beside another AND or OR.
            return u"(" + Condition(aDepth + 1, aOnT, aTable) + Pick({u" AND ", u" OR "}) +
                   Condition(aDepth + 1, aOnT, aTable) + u")";
        case 10:
            // Column and table are picked apart, so i or v may be asked of pk, which has neither.
            return column() + u" IN (SELECT " + Pick({u"k", u"i", u"v", u"NULL"}) + u" FROM " +
                   Pick({u"pk", u"w", u"wv"}) + u")";
        default:
            // The pattern '[' is an unfinished character class, which the engine must answer with
            // a result or an error of its own.
            return column() + u" SIMILAR TO " +
                   Pick({u"'a%'", u"'(a|b)*'", u"'['", u"'[[:ALPHA:]]+'", u"NULL"});
        }
    }

    u16string Value()
    {
        if (OneIn(30)) return LongText();
        return Pick(kValues);
    }

    // A value the column takes, most of the time.
    u16string Fitting(const u16string& aColumn)
    {
        // One value in four is arbitrary, so the wrong types reach each kind of column too.
        if (OneIn(4)) return Value();
        if (aColumn == u"v" || aColumn == u"nv" || aColumn == u"c" || aColumn == u"m" || aColumn == u"name" ||
            aColumn == u"memo" || aColumn == u"label")
            return Pick({u"'a'", u"'abc'", u"'ABC'", u"''", u"'x'", u"'日本'", u"N'ｘ'", u"NULL", u"'a%b'"});
        if (aColumn == u"d")
            return Pick({u"DATE '2024-02-29'", u"DATE '1999-01-01'", u"NULL", u"CURRENT_DATE"});
        if (aColumn == u"ts")
            return Pick({u"TIMESTAMP '2024-02-29 12:00:00'", u"NULL", u"CURRENT_TIMESTAMP"});
        if (aColumn == u"tm") return Pick({u"TIME '12:00:00'", u"NULL"});
        if (aColumn == u"b") return Pick({u"TRUE", u"FALSE", u"NULL"});
        if (aColumn == u"u") return Pick({u"GUID '{6F9619FF-8B86-D011-B42D-00C04FC964FF}'", u"NULL"});
        if (aColumn == u"bl") return Pick({u"X'00FF'", u"NULL", u"CAST('abc' AS BLOB)"});
        // The schema gives pk the keys 1, 2 and -1. Until a script adds it, 5 has no parent row
        // and breaks the foreign key, while NULL passes it.
        if (aColumn == u"k") return Pick({u"1", u"2", u"-1", u"NULL", u"5"});
        // Numeric columns end here. The subquery plus one gives a key that w_i does not hold yet,
        // or NULL while w is empty, so that inserts go on succeeding as the table fills.
        return Pick({u"0", u"1", u"-1", u"3", u"NULL", u"2147483647", u"-2147483648", u"100", u"0.5",
                     u"-2.25", u"9223372036854775807", u"32767", u"(SELECT MAX(i) FROM w) + 1", u"?"});
    }

    u16string Column(bool aOnT) { return aOnT ? Pick(kTColumns) : Pick(kWColumns); }

    // Gives one to five names, repeats included. The list is never empty, and Select relies on
    // that when it reads the first column and draws one for ORDER BY.
    std::vector<u16string> SomeColumns(bool aOnT)
    {
        std::vector<u16string> columns;
        for (size_t i = 1 + Below(5); i > 0; --i)
            columns.push_back(Column(aOnT));
        return columns;
    }

    u16string Arguments(int aDepth)
    {
        u16string text;
        // The long list of 300 is possible only at depth 0, so long lists do not multiply by
        // nesting. No arguments at all is possible too.
        for (size_t i = aDepth == 0 && OneIn(20) ? 300 : Below(5); i > 0; --i)
            text += (text.empty() ? u"" : u", ") + Expression(std::max(aDepth + 1, 3));
        return text;
    }

    // A text in single quotes, its quotes doubled.
    static u16string Quoted(const u16string& aText)
    {
        u16string text = u"'";
        for (char16_t c : aText)
        {
            text += c;
            if (c == u'\'') text += c;
        }
        return text + u"'";
    }

    static const std::vector<u16string>& Functions()
    {
        // Fetched at the first call and kept for the rest of the process, so that the many
        // generators of a run share one list.
        static const std::vector<u16string> names = SqlBuiltinFunctionNames();
        return names;
    }

  private:
    // Each draw moves this on, so one more draw anywhere changes everything after it for the same
    // seed, including the parameters that RunHostile takes from the same generator.
    std::mt19937_64 fRandom;
};

// Exception classes an arithmetic or a conversion of a hostile value may raise: they reach the client
// as "unexpected exception" and are reported, not faults.
bool ArithmeticClass(const u16string& aClass)
{
    // Compared by exact name, so a derived class is not covered by its base here. A class missing
    // from the list is reported as a fault.
    static const u16string cClasses[] = {u"EOverflow",
                                         u"EZeroDivide",
                                         u"EInvalidOp",
                                         u"EMathError",
                                         u"EIntOverflow",
                                         u"EDivByZero",
                                         u"ERangeError",
                                         u"EIntError",
                                         u"EVariantOverflowError",
                                         u"EConvertError",
                                         u"EVariantTypeCastError",
                                         u"EVariantInvalidOpError",
                                         u"EVariantError"};
    return std::find(std::begin(cClasses), std::end(cClasses), aClass) != std::end(cClasses);
}

// A failure's message that tells of a fault, or empty when the failure is an engine error.
u16string FaultOf(uint32_t aCode, const u16string& aMessage)
{
    // A failure with this code counts as a fault whatever its message says.
    if (aCode == 9473) return aMessage;
    // Other codes are the engine's own errors, and 0 is success. Both give an empty text, which
    // means no fault.
    if (aCode != 15521) return u"";
    // This code's message carries the class name in brackets. Without a readable pair of brackets
    // the class is unknown, and the whole message is reported rather than passed over.
    const size_t open = aMessage.find(u'['), close = aMessage.find(u']');
    if (open == u16string::npos || close == u16string::npos || close < open) return aMessage;
    // In "x [EIntError] y" the brackets stand at 2 and 12, so nine characters from 3 give
    // EIntError, an arithmetic class and no fault.
    return ArithmeticClass(aMessage.substr(open + 1, close - open - 1)) ? u"" : aMessage;
}

// Holds the database and the steps of a run. RunHostile executes one text and judges its outcome,
// CheckTables reads everything back and returns the rows for comparison, and Trim bounds the
// tables. The two checking methods use EXPECT, because the ASSERT macros of GoogleTest need a
// function that returns nothing and these return a value.
class ExecutionFuzzTest : public RowBagFixture
{
  protected:
    static void SetUpTestSuite()
    {
        // The base sets up first and the SQL functions start after it. The teardown goes the other
        // way round.
        RowBagFixture::SetUpTestSuite();
        qmStartSqlFunctions();
    }
    static void TearDownTestSuite()
    {
        qmStopSqlFunctions();
        RowBagFixture::TearDownTestSuite();
    }
    void SetUp() override
    {
        RowBagFixture::SetUp();
        // The statements build on each other in this order. ASSERT stops at the first failure, and
        // GoogleTest then skips the test body.
        for (const char16_t* text : kSchema)
            ASSERT_EQ(Exec(text).Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(test::LastMessage());
    }

    // Runs aText with parameters of random types and values (the wrong ones too) for its markers, and
    // reads its result's rows; a failure must be an engine error.
    bool RunHostile(const u16string& aText, TExecGenerator& aRandom)
    {
        TqmSqlStatement* statement = KeptStatement();
        // The directive stands on a line of its own before the script. Preparing, binding and
        // running follow in turn, and the first code other than 0 skips the remaining steps.
        uint32_t code = statement->Prepare(stQuery, u"#T 5000\r\n" + aText, nullptr);
        if (code == 0)
        {
            TqmSqlParamList params;
            // Counts the question marks in the whole text, those inside literals too, so the list
            // may be longer than the number of real markers.
            for (size_t i = 0, count = size_t(std::count(aText.begin(), aText.end(), u'?')); i < count; ++i)
                try
                {
                    params.push_back(HostileParam(aRandom));
                }
                catch (const std::exception&) // a value the parameter's type cannot carry at all
                {
                    // Puts a typed NULL in the place of the value that failed, so that the later
                    // parameters keep their positions.
                    params.push_back(NullOf(qmtInt32));
                }
            if (!params.empty()) code = statement->SetParams(params, nullptr);
        }
        if (code == 0)
        {
            TqmMemoryStream reply;
            TqmAbstractCursor* cursor = nullptr;
            code = statement->Exec(cursor, omReadOnly, &reply);
            // Passes the cursor on for good: ReadValues frees it or gives it to the table that
            // reads it. A failure while reading changes code as well.
            if (code == 0 && cursor) ReadValues(cursor, code);
        }
        const u16string message = code ? Plain(test::LastMessage()) : u"";
        u16string fault = FaultOf(code, message);
        // An exception met while reading leaves only a class name and the code 1, which FaultOf
        // would let pass, so it is judged here on its own.
        if (!fRaised.empty() && !ArithmeticClass(fRaised)) fault = u"raised while reading: " + fRaised;
        EXPECT_TRUE(fault.empty()) << "code " << code << ": " << Utf16ToUtf8(fault) << "\n  in " << gCaseText;
        // The statement is closed, to keep the memory of a long run small.
        fStatements.clear();
        return code == 0;
    }

    // Reads every value of every row of a result (a live result computes them now). An engine error
    // is an outcome; another exception's class is kept in fRaised.
    void ReadValues(TqmAbstractCursor* aCursor, uint32_t& aCode)
    {
        fRaised.clear();
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
        // A cursor of another kind cannot feed the table proxy, so it is released unread and the
        // run still counts as a success.
        if (!sqlCursor)
        {
            qmFree(aCursor);
            return;
        }
        // The hold frees the table through its deleter on each way out, also when reading a value
        // throws.
        TTableHold table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        try
        {
            for (bool more = table->First(); more; more = table->Next())
                for (int32_t i = 0; i < table->FieldCount(); ++i)
                    table->FieldNC(i)->GetValue(nullptr);
        }
        catch (const EqmBaseException&)
        {
            // The code 1 only marks the run as not successful. FaultOf finds nothing in it, so an
            // engine error while reading is accepted.
            aCode = 1;
        }
        catch (const std::exception& e)
        {
            aCode = 1;
            // RunHostile looks the class up afterwards: EOverflow passes, a class outside the
            // arithmetic list fails the test.
            fRaised = qmExceptionClassName(e);
        }
    }

    // Parameters are drawn without regard to the column or expression they land in, so mismatched
    // types are part of the test.
    static TqmSqlParamDesc HostileParam(TExecGenerator& aRandom)
    {
        switch (aRandom.Below(15))
        {
        case 12:
            return Param(qmtDateTime, Variant::FromDate(aRandom.OneIn(2) ? 2958465.99999 : -693593.0));
        case 13:
            return Param(qmtDate, Variant::FromDate(EncodeDate(9999, 12, 31)));
        case 14:
            return Param(qmtInt64, Variant(std::numeric_limits<int64_t>::min()));
        case 0:
            return Int(std::numeric_limits<int32_t>::min());
        case 1:
            return Big(std::numeric_limits<int64_t>::max());
        case 2:
            return Small(-1);
        case 3:
            return Dbl(aRandom.OneIn(2) ? 1e308 : -0.0);
        case 4:
            // NaN is not equal even to itself, which makes it a hard value for comparisons and for
            // the index on f.
            return Dbl(std::numeric_limits<double>::quiet_NaN());
        case 5:
            return Txt(u"");
        case 6:
            // A complete surrogate pair followed by a high surrogate without its partner.
            return Txt(u"x\U0001F600\xD800");
        case 7:
            return Param(qmtWideString, Variant(u16string(5000, u'w')));
        case 8:
            return NullOf(qmtInt32);
        case 9:
            return NullOf(qmtWideString);
        case 10:
            return Param(qmtBoolean, Variant(true));
        default:
            // Reached for 11 only, and gives a small number from -3 to 3 that is likely to meet
            // existing keys.
            return Int(int32_t(aRandom.Below(7)) - 3);
        }
    }

    // The rows of each table, read as a whole and through the indexes with the optimizer and without;
    // the tables open through the proxy and every value of theirs reads.
    std::vector<TRows> CheckTables(const std::string& aWhere)
    {
        // Filled in the order of kTables, so the results of two calls can be compared position by
        // position.
        std::vector<TRows> all;
        for (const char16_t* table : kTables)
        {
            // For w the BLOB is represented by its length, so the comparison of rows covers its
            // size and not its bytes. The other columns are compared by value.
            const u16string query =
                u16string(table) == u"w"
                    ? u"SELECT id, i, si, g, f, n, v, nv, c, d, tm, ts, b, u, OCTET_LENGTH(bl), m, k FROM w"
                    : u"SELECT * FROM " + u16string(table);
            const TRows rows = Bag(query);
            EXPECT_FALSE(Failed(rows)) << aWhere << ": " << Utf16ToUtf8(query) << ": " << Show(rows);
            // Runs the same query once more with the optimizer off. Rows are compared without
            // regard to order, since an index may deliver them in another one.
            EXPECT_EQ(Bag(u"#I-\r\n" + query), rows) << aWhere << ": " << Utf16ToUtf8(query);
            all.push_back(rows);
            TTableHold hold = Open(table);
            EXPECT_NE(hold.get(), nullptr) << aWhere << ": " << Utf16ToUtf8(table);
            if (hold)
                for (bool more = hold->First(); more; more = hold->Next())
                    for (int32_t f = 0; f < hold->FieldCount(); ++f)
                        hold->FieldNC(f)->GetValue(nullptr);
        }
        for (const char16_t* probe : kProbes)
        {
            const TRows rows = Bag(probe);
            // Checked before the comparison, because a query that fails in the same way with and
            // without the optimizer would compare as equal.
            EXPECT_FALSE(Failed(rows)) << aWhere << ": " << Utf16ToUtf8(probe) << ": " << Show(rows);
            EXPECT_EQ(Bag(u"#I-\r\n" + u16string(probe)), rows) << aWhere << ": " << Utf16ToUtf8(probe);
        }
        fStatements.clear();
        return all;
    }

    // Keeps the tables small: a script that doubles rows, run again and again, would not stay bounded.
    void Trim()
    {
        // The order matters: deleting from w fires w_chg, which logs the deleted rows in wlog, so
        // wlog is counted after w. pk is not trimmed, and the generated inserts add to it one row
        // at a time.
        for (const char16_t* table : {u"w", u"wlog", u"t"})
        {
            const TRows count = Ordered(u"SELECT COUNT(*) FROM " + u16string(table));
            // The count arrives as text. A table with 40 rows stays as it is, and one with 41 is
            // emptied.
            if (count.size() == 1 && !Failed(count) && std::atoi(Utf16ToUtf8(count[0]).c_str()) > 40)
                Exec(u"DELETE FROM " + u16string(table));
        }
        fStatements.clear();
    }

    TCaseNote Note;
    // The class name of an exception outside the engine's own that the last reading of a result
    // met. ReadValues clears it when it starts and RunHostile judges it.
    u16string fRaised;
};

// Each round generates a script, perhaps mutates it, notes it, runs it and trims the tables. The
// rows stay from one script to the next, so a failing case may depend on the scripts before it and
// not on its own text alone.
TEST_F(ExecutionFuzzTest, HostileScriptsRunOrFailCleanlyAndLeaveTheDatabaseWhole)
{
    const std::vector<u16string> corpus = CorpusAndStudyTexts();
    const uint32_t seed = test::TestSeed(20261216);
    const int scripts = 200 * test::ScaledRounds();
    int succeeded = 0;
    for (int s = 0; s < scripts; ++s)
    {
        // Widened before multiplying, so the product cannot overflow 32 bits. Seed 2 and script 5
        // give 2000011, and runs with neighbouring seeds share no case below 1000003 scripts.
        const uint64_t caseSeed = uint64_t(seed) * 1000003u + uint64_t(s);
        TExecGenerator generator(caseSeed);
        TMutator mutator(caseSeed);
        u16string text = generator.Script();
        // One in three mutated, with a piece of the corpus or the study program's statements.
        const bool mutated = generator.OneIn(3);
        // One mutated script in three starts from a corpus text instead of the generated one. The
        // second argument supplies foreign material in either case.
        if (mutated)
            text = mutator.Mutate(generator.OneIn(3) ? corpus[generator.Below(corpus.size())] : text,
                                  corpus[generator.Below(corpus.size())]);
        const std::string where = "seed " + std::to_string(seed) + " script " + std::to_string(s);
        // Noted before the run, so that the case is known even if the process does not survive it.
        Note.Set(("execution " + where).c_str(), caseSeed, text);
        succeeded += RunHostile(text, generator) ? 1 : 0;
        // Comes before Trim, so that the check sees what the script left behind. It runs at
        // scripts 4, 9, 14 and so on.
        if (s % 5 == 4) CheckTables(where);
        Trim();
        if (s % 50 == 49)
        {
            // Read again although the check above has just run, because Trim may have emptied
            // tables since then.
            const std::vector<TRows> before = CheckTables(where);
            Reopen();
            EXPECT_EQ(CheckTables(where + " reopened"), before) << where;
        }
        // Stops at the first failure, so that the report names the script that caused it and not
        // later ones that run on the same database.
        if (HasFatalFailure() || HasFailure()) break;
    }
    // Guards against a run that proves nothing, in which no script gets past its errors.
    EXPECT_GT(succeeded, 0);
}

// Reduced cases of the fuzz: each fails with the engine's error (code and message), not with an
// unexpected exception.
TEST_F(ExecutionFuzzTest, ReducedCasesFailWithTheEnginesError)
{
    // The numbers in the messages are widths: four units against VARCHAR(3) give 4 and 3, while
    // the national text counts two for each unit, so three units against NVARCHAR(2) give 6 and 4.
    const struct
    {
        const char16_t* Text;
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        // A text too long for a text local: the converter's plain exception escaped as unexpected.
        {u"BEGIN DECLARE x VARCHAR(3); DECLARE j INTEGER DEFAULT 0; SET x = '%%%%'; SELECT x, j FROM pk; END",
         15520, u"QumraDB: Source string data is too wide (4) for the target field (3)"},
        {u"DECLARE x NVARCHAR(2); SET x = N'日本語'; SELECT x FROM pk", 15520,
         u"QumraDB: Source string data is too wide (6) for the target field (4)"},
        {u"DECLARE x CHAR(1); SET x = 'a' || 'b'; SELECT x FROM pk", 15520,
         u"QumraDB: Source string data is too wide (2) for the target field (1)"},
    };
    for (const auto& c : cases)
    {
        const TScriptResult result = Script(c.Text);
        EXPECT_EQ(result.Code, c.Code) << Utf16ToUtf8(c.Text) << ": " << Utf16ToUtf8(result.Message);
        // Only the start is compared, so the engine may add details after it. EXPECT lets the
        // remaining cases run after a failure.
        EXPECT_TRUE(result.Message.starts_with(c.Message))
            << Utf16ToUtf8(c.Text) << ": " << Utf16ToUtf8(result.Message);
    }
}

} // namespace
} // namespace qm::sqltest
