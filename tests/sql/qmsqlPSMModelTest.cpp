// Triggers, stored routines and views against a model, over seeded random scripts.
//
// Triggers: BEFORE triggers that fill or change the new row and refuse rows (SIGNAL), AFTER triggers
// auditing every event, UPDATE OF, WHEN, and an audit table whose own trigger keeps a count. Statements
// run alone or in explicit transactions that commit or roll back, and some fail part-way (a repeated key
// on a later row, a refusing trigger on some row): the table, the audit and the count equal the model
// after every script. Routines: functions with loops and conditions, procedures with cursors over the
// table and OUT parameters, and a procedure that writes rows, called with seeded values and compared
// with the same computation in C++. Views: filtering, joining and grouping views, a view over a view
// with a column list and one over every column, queried at random and compared with the same query over
// the view's text as a derived table, while the base tables change and after a column is added.

#include "SqlScriptTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <tuple>

namespace qm::sqltest
{
namespace
{

std::u16string Opt(const std::optional<int32_t>& aValue)
{
    return aValue ? Number(*aValue) : u"null";
}

std::u16string SqlOpt(const std::optional<int32_t>& aValue)
{
    return aValue ? Number(*aValue) : u"NULL";
}

// Rows of a result as ScriptFixture gives them, one text per row, sorted.
std::vector<std::u16string> SortedRows(const std::u16string& aRows)
{
    std::vector<std::u16string> rows = SplitRows(aRows);
    std::sort(rows.begin(), rows.end());
    return rows;
}

struct TRow
{
    std::optional<int32_t> A;
    int32_t C = 0;
    // A BLOB column, in the trigger tests only.
    std::optional<std::u16string> Note = std::nullopt;
};
using TModel = std::map<int32_t, TRow>;

// A condition as SQL text and as a test on the model's rows.
struct TCondition
{
    std::u16string Sql;
    std::function<bool(int32_t, const TRow&)> Holds;
};

TCondition RandomCondition(std::mt19937& aRandom, bool aJoin = true)
{
    const int32_t x = int32_t(aRandom() % 40), y = x + int32_t(aRandom() % 15);
    switch (aRandom() % (aJoin ? 8 : 6))
    {
    case 0:
        return {u"id = " + Number(x), [=](int32_t aId, const TRow&) { return aId == x; }};
    case 1:
        return {u"id BETWEEN " + Number(x) + u" AND " + Number(y),
                [=](int32_t aId, const TRow&) { return aId >= x && aId <= y; }};
    case 2:
        return {u"a = " + Number(x % 12), [=](int32_t, const TRow& aRow) { return aRow.A == x % 12; }};
    case 3:
        return {u"a < " + Number(x), [=](int32_t, const TRow& aRow) { return aRow.A && *aRow.A < x; }};
    case 4:
        return {u"a IS NULL", [](int32_t, const TRow& aRow) { return !aRow.A; }};
    case 5:
        return {u"c > " + Number(x * 2), [=](int32_t, const TRow& aRow) { return aRow.C > x * 2; }};
    case 6:
    {
        TCondition l = RandomCondition(aRandom, false), r = RandomCondition(aRandom, false);
        return {u"(" + l.Sql + u" OR " + r.Sql + u")",
                [=](int32_t aId, const TRow& aRow) { return l.Holds(aId, aRow) || r.Holds(aId, aRow); }};
    }
    default:
    {
        TCondition l = RandomCondition(aRandom, false), r = RandomCondition(aRandom, false);
        return {u"(" + l.Sql + u" AND " + r.Sql + u")",
                [=](int32_t aId, const TRow& aRow) { return l.Holds(aId, aRow) && r.Holds(aId, aRow); }};
    }
    }
}

class PSMModelTest : public ScriptFixture
{
  protected:
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
    std::u16string ModelRows(const TModel& aModel)
    {
        std::u16string all;
        for (const auto& [id, row] : aModel)
            all += (all.empty() ? u"" : u";") + Number(id) + u"," + Opt(row.A) + u"," + Number(row.C);
        return all;
    }
};

// ---------------------------------------------------------------------------------------------------
// Triggers

// m (id, a, c, note) with an index on a. Its triggers:
// - bi, BEFORE INSERT: a NULL c becomes id * 2; a negative a is refused;
// - bu, BEFORE UPDATE: an a over 50 is refused; c becomes the old c + 1, whatever the statement set;
// - bd, BEFORE DELETE WHEN (OLD.c = 77): refused;
// - au, AFTER INSERT, UPDATE, DELETE: one audit row of the event, the id, old and new a, new c, and old
//   and new note (a BLOB, which the statement rewrites or deletes in place);
// - ua, AFTER UPDATE OF a: an audit row "a" through a procedure when a changed (NULL to NULL is no
//   change).
// audit's own AFTER INSERT trigger counts its rows in cnt, so every change fires triggers two deep.
class TriggerModelTest : public PSMModelTest
{
  protected:
    struct TAudit
    {
        std::u16string Op;
        int32_t Id;
        std::optional<int32_t> OldA, NewA, C;
        std::optional<std::u16string> OldNote = std::nullopt, NewNote = std::nullopt;
        std::u16string Text() const
        {
            return Op + u"," + Number(Id) + u"," + Opt(OldA) + u"," + Opt(NewA) + u"," + Opt(C) + u"," +
                   OldNote.value_or(u"null") + u"," + NewNote.value_or(u"null");
        }
    };
    struct TState
    {
        TModel Rows;
        std::vector<TAudit> Audit;
    };

    void SetUp() override
    {
        PSMModelTest::SetUp();
        for (const char16_t* text : {
                 u"CREATE TABLE m (id INT PRIMARY KEY, a INT, c INT, note CLOB)",
                 u"CREATE INDEX m_a ON m (a)",
                 u"CREATE TABLE audit (n AUTOINC, op VARCHAR(2), id INT, olda INT, newa INT, c INT, o CLOB, "
                 u"nw CLOB)",
                 u"CREATE TABLE cnt (k INT PRIMARY KEY, v INT)",
                 u"INSERT INTO cnt (k, v) VALUES (1, 0)",
                 u"CREATE TRIGGER bi BEFORE INSERT ON m BEGIN IF NEW.c IS NULL THEN SET NEW.c = NEW.id * 2; "
                 u"END "
                 u"IF; IF NEW.a < 0 THEN SIGNAL 'negative'; END IF; END",
                 u"CREATE TRIGGER bu BEFORE UPDATE ON m BEGIN IF NEW.a > 50 THEN SIGNAL 'too big'; END IF; "
                 u"SET "
                 u"NEW.c = OLD.c + 1; END",
                 u"CREATE TRIGGER bd BEFORE DELETE ON m WHEN (OLD.c = 77) SIGNAL 'kept'",
                 u"CREATE TRIGGER au AFTER INSERT, UPDATE, DELETE ON m BEGIN INSERT INTO audit (op, id, "
                 u"olda, "
                 u"newa, c, o, nw) VALUES (CASE WHEN INSERTING THEN 'i' WHEN UPDATING THEN 'u' ELSE 'd' END, "
                 u"CASE "
                 u"WHEN "
                 u"DELETING THEN OLD.id ELSE NEW.id END, OLD.a, NEW.a, NEW.c, OLD.note, NEW.note); END",
                 u"CREATE PROCEDURE note(IN i INT, IN o INT, IN n INT) MODIFIES SQL DATA INSERT INTO audit "
                 u"(op, "
                 u"id, olda, newa) VALUES ('a', i, o, n)",
                 u"CREATE TRIGGER ua AFTER UPDATE OF a ON m CALL note(NEW.id, OLD.a, NEW.a)",
                 u"CREATE TRIGGER ca AFTER INSERT ON audit UPDATE cnt SET v = v + 1 WHERE k = 1",
             })
        {
            Ok(text);
            if (HasFatalFailure()) return;
        }
    }

    // The model's side of a DELETE: the rows aWhere holds go, each audited; nothing when a row's
    // trigger refuses (c = 77).
    static std::optional<int32_t> DeleteRows(TState& aState, const TCondition& aWhere)
    {
        int32_t count = 0;
        for (auto it = aState.Rows.begin(); it != aState.Rows.end();)
            if (aWhere.Holds(it->first, it->second))
            {
                if (it->second.C == 77) return std::nullopt;
                aState.Audit.push_back({u"d", it->first, it->second.A, std::nullopt, std::nullopt,
                                        it->second.Note, std::nullopt});
                it = aState.Rows.erase(it);
                ++count;
            }
            else
                ++it;
        return count;
    }

    // One random statement applied to aState; answers the rows it affects, or nothing when it must fail.
    std::optional<int32_t> RandomStatement(std::mt19937& aRandom, TState& aState, std::u16string& aSql)
    {
        const auto randomA = [&]() -> std::optional<int32_t>
        {
            if (aRandom() % 6 == 0) return std::nullopt;
            return int32_t(aRandom() % 12);
        };
        switch (aRandom() % 7)
        {
        case 6:
        {
            // The table's rows copied to ids further up, from a query over the table being written.
            const TCondition where = RandomCondition(aRandom);
            const int32_t by = 40 + int32_t(aRandom() % 40);
            aSql = u"INSERT INTO m (id, a, c, note) SELECT id + " + Number(by) +
                   u", a, c, note FROM m WHERE " + where.Sql;
            TState after = aState;
            bool fails = false;
            int32_t count = 0;
            for (const auto& [id, row] : aState.Rows)
            {
                if (!where.Holds(id, row)) continue;
                ++count;
                fails = fails || aState.Rows.count(id + by) != 0 || (row.A && *row.A < 0);
                after.Rows[id + by] = row;
                after.Audit.push_back({u"i", id + by, std::nullopt, row.A, row.C, std::nullopt, row.Note});
            }
            if (fails) return std::nullopt;
            aState = after;
            return count;
        }
        case 0:
        case 1:
        {
            // One to four rows; now and then an id that is there already, or a refused negative a,
            // anywhere in the list.
            const int count = 1 + int(aRandom() % 4);
            aSql = u"INSERT INTO m (id, a, c, note) VALUES ";
            TState after = aState;
            bool fails = false;
            for (int i = 0; i < count; ++i)
            {
                int32_t id = int32_t(aRandom() % 40);
                if (aRandom() % 6 && after.Rows.count(id))
                    for (id = 40; after.Rows.count(id); ++id)
                    {
                    }
                std::optional<int32_t> a = randomA();
                if (aRandom() % 15 == 0) a = -1;
                std::optional<int32_t> c;
                if (aRandom() % 3) c = int32_t(aRandom() % 100);
                std::optional<std::u16string> note;
                if (aRandom() % 3) note = u"n" + Number(id);
                aSql += (i ? u", (" : u"(") + Number(id) + u", " + SqlOpt(a) + u", " + SqlOpt(c) + u", " +
                        (note ? u"'" + *note + u"'" : u"NULL") + u")";
                fails = fails || after.Rows.count(id) != 0 || (a && *a < 0);
                const TRow row{a, c ? *c : id * 2, note};
                after.Rows[id] = row;
                after.Audit.push_back({u"i", id, std::nullopt, a, row.C, std::nullopt, note});
            }
            if (fails) return std::nullopt;
            aState = after;
            return count;
        }
        case 2:
        case 3:
        {
            const TCondition where = RandomCondition(aRandom);
            // A step of a, or a value; c is set too, but the trigger decides it.
            std::u16string set;
            std::function<std::optional<int32_t>(const std::optional<int32_t>&)> newA;
            if (aRandom() % 2)
            {
                const int32_t k = int32_t(aRandom() % 17) - 8;
                set = k < 0 ? u"a = a - " + Number(-k) : u"a = a + " + Number(k);
                newA = [k](const std::optional<int32_t>& aOld) -> std::optional<int32_t>
                { return aOld ? std::optional<int32_t>(*aOld + k) : std::nullopt; };
            }
            else
            {
                std::optional<int32_t> v = randomA();
                if (v && aRandom() % 3 == 0) *v += 42;
                set = u"a = " + SqlOpt(v);
                newA = [v](const std::optional<int32_t>&) { return v; };
            }
            // The note rewritten, cleared or kept.
            const uint32_t noteChange = aRandom() % 3;
            const std::u16string note = u"w" + Number(aRandom() % 50);
            if (noteChange == 1) set += u", note = '" + note + u"'";
            if (noteChange == 2) set += u", note = NULL";
            aSql = u"UPDATE m SET " + set + u", c = 0 WHERE " + where.Sql;
            int32_t count = 0;
            bool fails = false;
            for (auto& [id, row] : aState.Rows)
            {
                if (!where.Holds(id, row)) continue;
                ++count;
                const std::optional<int32_t> a = newA(row.A);
                if (a && *a > 50) fails = true;
                std::optional<std::u16string> newNote = row.Note;
                if (noteChange == 1) newNote = note;
                if (noteChange == 2) newNote.reset();
                aState.Audit.push_back({u"u", id, row.A, a, row.C + 1, row.Note, newNote});
                if (a != row.A) aState.Audit.push_back({u"a", id, row.A, a, std::nullopt});
                row = TRow{a, row.C + 1, newNote};
            }
            if (fails) return std::nullopt;
            return count;
        }
        default:
        {
            const TCondition where = RandomCondition(aRandom);
            aSql = u"DELETE FROM m WHERE " + where.Sql;
            return DeleteRows(aState, where);
        }
        }
    }

    // One run of a prepared statement with random parameters, as RandomStatement answers; the run's
    // outcome is in fLastPrepared.
    std::optional<int32_t> RandomPrepared(std::mt19937& aRandom, TState& aState, std::u16string& aText)
    {
        if (!fInsert)
        {
            fInsert = Prepared(u"INSERT INTO m (id, a, c) VALUES (:id, :a, :c)");
            fUpdate = Prepared(u"UPDATE m SET a = a + :k, c = 0 WHERE id BETWEEN :lo AND :hi");
            fDelete = Prepared(u"DELETE FROM m WHERE id BETWEEN :lo AND :hi");
        }
        const auto param = [](const std::optional<int32_t>& aValue)
        { return aValue ? Int(*aValue) : NullOf(qmtInt32); };
        const int32_t lo = int32_t(aRandom() % 40), hi = lo + int32_t(aRandom() % 8);
        const TCondition range{u"", [=](int32_t aId, const TRow&) { return aId >= lo && aId <= hi; }};
        switch (aRandom() % 3)
        {
        case 0:
        {
            const int32_t id = int32_t(aRandom() % 45);
            std::optional<int32_t> a, c;
            if (aRandom() % 6) a = int32_t(aRandom() % 12) - (aRandom() % 10 == 0 ? 20 : 0);
            if (aRandom() % 3) c = int32_t(aRandom() % 100);
            aText = u"insert " + Number(id) + u", " + Opt(a) + u", " + Opt(c);
            fLastPrepared = Run(fInsert, {Int(id), param(a), param(c)});
            if (aState.Rows.count(id) || (a && *a < 0)) return std::nullopt;
            aState.Rows[id] = TRow{a, c ? *c : id * 2, std::nullopt};
            aState.Audit.push_back({u"i", id, std::nullopt, a, aState.Rows[id].C});
            return 1;
        }
        case 1:
        {
            const int32_t k = int32_t(aRandom() % 17) - 8;
            aText = u"update +" + Number(k) + u" " + Number(lo) + u".." + Number(hi);
            fLastPrepared = Run(fUpdate, {Int(k), Int(lo), Int(hi)});
            int32_t count = 0;
            bool fails = false;
            for (auto& [id, row] : aState.Rows)
            {
                if (!range.Holds(id, row)) continue;
                ++count;
                const std::optional<int32_t> a = row.A ? std::optional<int32_t>(*row.A + k) : std::nullopt;
                fails = fails || (a && *a > 50);
                aState.Audit.push_back({u"u", id, row.A, a, row.C + 1, row.Note, row.Note});
                if (a != row.A) aState.Audit.push_back({u"a", id, row.A, a, std::nullopt});
                row = TRow{a, row.C + 1, row.Note};
            }
            if (fails) return std::nullopt;
            return count;
        }
        default:
        {
            aText = u"delete " + Number(lo) + u".." + Number(hi);
            fLastPrepared = Run(fDelete, {Int(lo), Int(hi)});
            return DeleteRows(aState, range);
        }
        }
    }

    void ExpectState(const TState& aState, const std::u16string& aScript)
    {
        std::u16string rows;
        for (const auto& [id, row] : aState.Rows)
            rows += (rows.empty() ? u"" : u";") + Number(id) + u"," + Opt(row.A) + u"," + Number(row.C) +
                    u"," + row.Note.value_or(u"null");
        ASSERT_EQ(Rows(u"id,a,c,note", u"m"), rows) << Utf16ToUtf8(aScript);
        std::vector<std::u16string> audit;
        for (const TAudit& row : aState.Audit)
            audit.push_back(row.Text());
        std::sort(audit.begin(), audit.end());
        ASSERT_EQ(SortedRows(Rows(u"SELECT op, id, olda, newa, c, o, nw FROM audit")), audit)
            << Utf16ToUtf8(aScript);
        ASSERT_EQ(Rows(u"SELECT v FROM cnt"), Number(int64_t(aState.Audit.size()))) << Utf16ToUtf8(aScript);
    }

    TqmSqlStatement* fInsert = nullptr;
    TqmSqlStatement* fUpdate = nullptr;
    TqmSqlStatement* fDelete = nullptr;
    TRun fLastPrepared;
};

TEST_F(TriggerModelTest, RandomScriptsLeaveTheModelsRowsAuditAndCount)
{
    std::mt19937 random(test::TestSeed(1217));
    TState state;
    const int scripts = 150 * test::ScaledRounds();
    int failed = 0;
    for (int script = 0; script < scripts; ++script)
    {
        SCOPED_TRACE("script " + std::to_string(script));
        TState after = state;
        std::u16string text;
        std::optional<int32_t> affected;
        bool fails = false;
        const uint32_t form = random() % 6;
        if (form == 0)
        {
            // A prepared statement run again with new parameters keeps its table's triggers.
            affected = RandomPrepared(random, after, text);
            fails = !affected;
            if (fails)
                EXPECT_NE(fLastPrepared.Code, 0u) << Utf16ToUtf8(text);
            else
            {
                ASSERT_EQ(fLastPrepared.Code, 0u)
                    << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(fLastPrepared.Message);
                EXPECT_EQ(fLastPrepared.RowsAffected, *affected) << Utf16ToUtf8(text);
                state = after;
            }
            ExpectState(state, text);
            if (HasFailure()) return;
            continue;
        }
        if (form < 4)
        {
            affected = RandomStatement(random, after, text);
            fails = !affected;
        }
        else
        {
            // A failing statement takes the whole transaction back.
            bool commit = false;
            text = RandomTransaction(
                random,
                [&](std::u16string& aSql) { return RandomStatement(random, after, aSql).has_value(); }, fails,
                commit);
            if (!commit) after = state;
        }
        const TRun run = Exec(text);
        if (fails)
        {
            EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(text);
            ++failed;
        }
        else
        {
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
            // The triggers' writes are not the statement's rows.
            if (affected)
            {
                EXPECT_EQ(run.RowsAffected, *affected) << Utf16ToUtf8(text);
            }
            state = after;
        }
        ExpectState(state, text);
        if (HasFailure()) return;
    }
    // The scripts reach both outcomes.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, scripts);
}

// A statement whose third row fails leaves nothing of its first two rows nor of what their triggers
// wrote, alone and inside a transaction that then goes on.
TEST_F(TriggerModelTest, AStatementFailingOnItsThirdRowLeavesNothing)
{
    struct Case
    {
        const char16_t* Statement;
        const char16_t* Message;
    };
    Ok(u"INSERT INTO m (id, a, c) VALUES (1, 1, 10), (2, 2, 20), (3, 3, 77), (4, 4, 40)");
    const std::u16string rows = Rows(u"id,a,c", u"m");
    const std::u16string count = Rows(u"SELECT COUNT(*) FROM audit");
    const std::u16string counted = Rows(u"SELECT v FROM cnt");
    for (const Case& c : {
             Case{u"INSERT INTO m (id, a) VALUES (10, 1), (11, 2), (1, 3)", u"Operation: Insert"},
             Case{u"INSERT INTO m (id, a) VALUES (10, 1), (11, 2), (12, -1)", u"negative"},
             Case{u"UPDATE m SET a = a * 20", u"too big"},
             Case{u"DELETE FROM m WHERE id <= 3", u"kept"},
         })
    {
        for (const char16_t* frame : {u"", u"START TRANSACTION; "})
        {
            const std::u16string text = frame + std::u16string(c.Statement);
            const std::u16string message = Failure(text);
            EXPECT_NE(message.find(c.Message), std::u16string::npos)
                << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(message);
            EXPECT_EQ(Rows(u"id,a,c", u"m"), rows) << Utf16ToUtf8(text);
            EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM audit"), count) << Utf16ToUtf8(text);
            EXPECT_EQ(Rows(u"SELECT v FROM cnt"), counted) << Utf16ToUtf8(text);
        }
    }
}

// A trigger that inserts into its own table fires itself until its WHEN stops it: a chain within the
// nesting bound leaves every row with its audit, one past it leaves nothing.
TEST_F(TriggerModelTest, ATriggerFiringItselfStopsAtItsConditionOrFailsAtTheBound)
{
    Ok(u"CREATE TABLE r (d INT, lim INT)");
    Ok(u"CREATE TRIGGER again AFTER INSERT ON r WHEN (NEW.d < NEW.lim) INSERT INTO r (d, lim) VALUES (NEW.d "
       u"+ 1, "
       u"NEW.lim)");
    Ok(u"CREATE TRIGGER count1 BEFORE INSERT ON r UPDATE cnt SET v = v + 1 WHERE k = 1");
    int32_t rows = 0;
    for (int32_t lim : {0, 1, 5, 38, 39, 40, 41, 60})
    {
        const TScriptResult result = Script(u"INSERT INTO r (d, lim) VALUES (0, " + Number(lim) + u")");
        // The chain's last row runs count1 one level below its insert: 40 rows are the most.
        if (lim < 40)
        {
            EXPECT_EQ(result.Code, 0u) << lim << ": " << Utf16ToUtf8(result.Message);
            rows += lim + 1;
        }
        else
            EXPECT_NE(result.Message.find(u"is too deep (more than 40 levels)"), std::u16string::npos)
                << lim << ": " << Utf16ToUtf8(result.Message);
        EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM r"), Number(rows)) << lim;
        EXPECT_EQ(Rows(u"SELECT v FROM cnt"), Number(rows)) << lim;
    }
}

// ---------------------------------------------------------------------------------------------------
// Stored routines

class RoutineModelTest : public PSMModelTest
{
  protected:
    void SetUp() override
    {
        PSMModelTest::SetUp();
        Ok(u"CREATE TABLE m (id INT PRIMARY KEY, a INT, c INT)");
        // One row of t to read the values through.
        Ok(u"INSERT INTO t (a) VALUES (1)");
    }
};

// Collatz steps, gcd by remainders and a digit sum, as functions with loops and conditions.
int32_t Steps(int64_t aValue)
{
    int32_t steps = 0;
    for (; aValue > 1; ++steps)
        aValue = aValue % 2 ? 3 * aValue + 1 : aValue / 2;
    return steps;
}

int32_t Gcd(int32_t aX, int32_t aY)
{
    while (aY != 0)
    {
        const int32_t r = aX % aY;
        aX = aY;
        aY = r;
    }
    return aX;
}

TEST_F(RoutineModelTest, FunctionsAndProceduresComputeWhatCDoes)
{
    Ok(u"CREATE FUNCTION steps(x BIGINT) RETURNS INTEGER BEGIN DECLARE n INTEGER DEFAULT 0; WHILE x > 1 DO "
       u"IF "
       u"MOD(x, 2) = 1 THEN SET x = 3 * x + 1; ELSE SET x = x / 2; END IF; SET n = n + 1; END WHILE; RETURN "
       u"n; "
       u"END");
    Ok(u"CREATE FUNCTION gcd(x INTEGER, y INTEGER) RETURNS INTEGER BEGIN DECLARE r INTEGER; WHILE y <> 0 DO "
       u"SET r = MOD(x, y); SET x = y; SET y = r; END WHILE; RETURN x; END");
    Ok(u"CREATE FUNCTION digits(x INTEGER) RETURNS INTEGER BEGIN DECLARE s INTEGER DEFAULT 0; REPEAT SET s = "
       u"s "
       u"+ MOD(x, 10); SET x = x / 10; UNTIL x = 0 END REPEAT; RETURN s; END");
    // The sum of the a over lo and the largest c among them, through a cursor; NULL a are skipped.
    Ok(u"CREATE PROCEDURE over(IN lo INTEGER, OUT n INTEGER, OUT s INTEGER, OUT mx INTEGER) READS SQL DATA "
       u"BEGIN DECLARE x, y INTEGER; DECLARE k CURSOR FOR SELECT a, c FROM m ORDER BY id; SET n = 0; SET s = "
       u"0; OPEN k; FETCH FIRST FROM k INTO x, y; WHILE @@FETCH_STATUS = 0 DO IF x > lo THEN SET n = n + 1; "
       u"SET s = s + x; IF mx IS NULL OR y > mx THEN SET mx = y; END IF; END IF; FETCH NEXT FROM k INTO x, "
       u"y; "
       u"END WHILE; CLOSE k; END");
    // Rows from..from + count - 1, a the gcd of the id and g, c the steps of the id. Each INSERT of fill is
    // a statement of its own, so a repeated key keeps the rows before it; filla's ATOMIC body keeps none.
    for (const char16_t* head :
         {u"fill(IN from1 INTEGER, IN count1 INTEGER, IN g INTEGER) MODIFIES SQL DATA BEGIN",
          u"filla(IN from1 INTEGER, IN count1 INTEGER, IN g INTEGER) MODIFIES SQL DATA BEGIN "
          u"ATOMIC"})
        Ok(u"CREATE PROCEDURE " + std::u16string(head) +
           u" DECLARE i INTEGER DEFAULT 0; WHILE i < count1 DO INSERT INTO m (id, a, c) VALUES (from1 + i, "
           u"gcd(from1 + i, g), steps(from1 + i)); SET i = i + 1; END WHILE; END");
    if (HasFatalFailure()) return;

    std::mt19937 random(test::TestSeed(1218));
    TModel model;
    const int rounds = 12 * test::ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Scalar functions over seeded values.
        const int64_t x = 1 + int64_t(random() % 100000);
        const int32_t y = 1 + int32_t(random() % 5000), z = int32_t(random() % 5000);
        EXPECT_EQ(Rows(u"DECLARE v1, v2, v3 INTEGER; SET v1 = steps(" + Number(x) + u"); SET v2 = gcd(" +
                       Number(y) + u", " + Number(z) + u"); SET v3 = digits(" + Number(z) +
                       u"); SELECT v1, v2, v3 FROM t"),
                  Number(Steps(x)) + u"," + Number(Gcd(y, z)) + u"," +
                      Number(
                          [&]
                          {
                              int32_t s = 0;
                              for (int32_t v = z;; v /= 10)
                              {
                                  s += v % 10;
                                  if (v < 10) break;
                              }
                              return s;
                          }()))
            << x << " " << y << " " << z;

        // A batch of rows written by the procedure, or one that fails on a repeated key and leaves none.
        const int32_t from = int32_t(random() % 60), count = 1 + int32_t(random() % 6),
                      g = 1 + int32_t(random() % 24);
        const bool atomic = random() % 2;
        TModel after = model;
        bool fails = false;
        for (int32_t id = from; id < from + count && !fails; ++id)
        {
            fails = after.count(id) != 0;
            if (!fails) after[id] = TRow{Gcd(id, g), Steps(id)};
        }
        const std::u16string text = (atomic ? u"CALL filla(" : u"CALL fill(") + Number(from) + u", " +
                                    Number(count) + u", " + Number(g) + u")";
        const TScriptResult call = Script(text);
        if (fails)
            EXPECT_NE(call.Code, 0u) << Utf16ToUtf8(text);
        else
            EXPECT_EQ(call.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(call.Message);
        if (!fails || !atomic) model = after;
        // Now and then a row with no a, or a row gone.
        if (random() % 3 == 0)
        {
            const int32_t id = int32_t(random() % 70);
            if (model.count(id) && random() % 2)
            {
                Ok(u"DELETE FROM m WHERE id = " + Number(id));
                model.erase(id);
            }
            else if (model.count(id))
            {
                Ok(u"UPDATE m SET a = NULL WHERE id = " + Number(id));
                model[id].A.reset();
            }
        }
        ASSERT_EQ(Rows(u"id,a,c", u"m"), ModelRows(model)) << Utf16ToUtf8(text);

        // The cursor procedure's OUT values.
        const int32_t lo = int32_t(random() % 10);
        int32_t n = 0, s = 0;
        std::optional<int32_t> mx;
        for (const auto& [id, row] : model)
            if (row.A && *row.A > lo)
            {
                ++n;
                s += *row.A;
                if (!mx || row.C > *mx) mx = row.C;
            }
        EXPECT_EQ(Rows(u"DECLARE n, s, mx INTEGER; CALL over(" + Number(lo) +
                       u", n, s, mx); SELECT n, s, mx "
                       u"FROM t"),
                  Number(n) + u"," + Number(s) + u"," + Opt(mx))
            << lo;
        if (HasFailure()) return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Views

struct TView
{
    const char16_t* Name;
    // The view's text after AS, and its column names.
    const char16_t* Query;
    const char16_t* ColumnList;
    // Column names as seen from outside, numeric ones first.
    std::vector<std::u16string> Columns;
};

class ViewModelTest : public PSMModelTest
{
  protected:
    void SetUp() override
    {
        PSMModelTest::SetUp();
        Ok(u"CREATE TABLE m (id INT PRIMARY KEY, a INT, c INT)");
        Ok(u"CREATE TABLE g (k INT PRIMARY KEY, label VARCHAR(8))");
    }
};

TEST_F(ViewModelTest, QueriesOverViewsEqualTheSameQueriesOverTheirText)
{
    const std::vector<TView> views = {
        {u"vf", u"SELECT id, a, c FROM m WHERE c > 30", nullptr, {u"id", u"a", u"c"}},
        {u"vj", u"SELECT m.id, m.c, g.k, g.label FROM m, g WHERE m.a = g.k", nullptr, {u"id", u"c", u"k"}},
        {u"vl", u"SELECT m.id, g.label FROM m LEFT JOIN g ON m.a = g.k", nullptr, {u"id"}},
        {u"vg",
         u"SELECT a, COUNT(*) AS n, SUM(c) AS s, MAX(id) AS top FROM m GROUP BY a",
         nullptr,
         {u"a", u"n", u"s", u"top"}},
        {u"vv", u"SELECT id, c FROM vf WHERE a IS NOT NULL", u"(x, y)", {u"x", u"y"}},
    };
    // The same text with the inner view spelled out, for the derived tables.
    const std::map<std::u16string, std::u16string> spelled = {
        {u"vv",
         u"SELECT id AS x, c AS y FROM (SELECT id, a, c FROM m WHERE c > 30) AS vf WHERE a IS NOT NULL"},
    };
    for (const TView& view : views)
    {
        Ok(u"CREATE VIEW " + std::u16string(view.Name) + (view.ColumnList ? u" " : u"") +
           (view.ColumnList ? view.ColumnList : u"") + u" AS " + view.Query);
        if (HasFatalFailure()) return;
    }
    Ok(u"CREATE VIEW vs AS SELECT * FROM m");

    std::mt19937 random(test::TestSeed(1219));
    TModel model;
    const auto derived = [&](const TView& aView)
    {
        const auto it = spelled.find(aView.Name);
        return u"(" + (it != spelled.end() ? it->second : std::u16string(aView.Query)) + u") AS " +
               aView.Name;
    };
    const auto compare = [&](const std::u16string& aOverView, const std::u16string& aOverText)
    {
        const TScriptResult view = Script(aOverView), text = Script(aOverText);
        ASSERT_EQ(view.Code, 0u) << Utf16ToUtf8(aOverView) << ": " << Utf16ToUtf8(view.Message);
        ASSERT_EQ(text.Code, 0u) << Utf16ToUtf8(aOverText) << ": " << Utf16ToUtf8(text.Message);
        EXPECT_EQ(SortedRows(view.Rows), SortedRows(text.Rows)) << Utf16ToUtf8(aOverView);
    };
    const int rounds = 10 * test::ScaledRounds();
    bool added = false;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Changes to the base tables: the views show them at once.
        for (int i = 0; i < 4; ++i)
        {
            const int32_t id = int32_t(random() % 40);
            std::optional<int32_t> a;
            if (random() % 5) a = int32_t(random() % 12);
            const int32_t c = int32_t(random() % 60);
            switch (random() % 3)
            {
            case 0:
                if (!model.count(id))
                {
                    Ok(u"INSERT INTO m (id, a, c) VALUES (" + Number(id) + u", " + SqlOpt(a) + u", " +
                       Number(c) + u")");
                    model[id] = TRow{a, c};
                }
                break;
            case 1:
                Ok(u"UPDATE m SET a = " + SqlOpt(a) + u", c = " + Number(c) + u" WHERE id = " + Number(id));
                if (model.count(id)) model[id] = TRow{a, c};
                break;
            default:
                Ok(u"DELETE FROM m WHERE id = " + Number(id));
                model.erase(id);
            }
        }
        const int32_t k = int32_t(random() % 12);
        if (random() % 2)
            Ok(u"DELETE FROM g WHERE k = " + Number(k) + u"; INSERT INTO g (k, label) VALUES (" + Number(k) +
               u", 'g" + Number(random() % 4) + u"')");
        if (HasFatalFailure()) return;

        // Every view read whole, then filtered, counted and summed, and joined with a table.
        for (const TView& view : views)
        {
            const std::u16string name = view.Name;
            compare(u"SELECT * FROM " + name, u"SELECT * FROM " + derived(view));
            const std::u16string column = view.Columns[random() % view.Columns.size()];
            const std::u16string where =
                u" WHERE " + column + (random() % 2 ? u" > " : u" <= ") + Number(random() % 40);
            compare(u"SELECT * FROM " + name + where, u"SELECT * FROM " + derived(view) + where);
            compare(u"SELECT COUNT(*), SUM(" + column + u"), MIN(" + column + u") FROM " + name + where,
                    u"SELECT COUNT(*), SUM(" + column + u"), MIN(" + column + u") FROM " + derived(view) +
                        where);
            compare(u"SELECT " + column + u", COUNT(*) FROM " + name + u" GROUP BY " + column,
                    u"SELECT " + column + u", COUNT(*) FROM " + derived(view) + u" GROUP BY " + column);
            compare(u"SELECT " + name + u"." + column + u", g.label FROM " + name + u", g WHERE " + name +
                        u"." + column + u" = g.k",
                    u"SELECT " + name + u"." + column + u", g.label FROM " + derived(view) + u", g WHERE " +
                        name + u"." + column + u" = g.k");
            if (HasFatalFailure()) return;
        }
        // The filtering view against the model itself.
        std::vector<std::u16string> over;
        for (const auto& [id, row] : model)
            if (row.C > 30) over.push_back(Number(id) + u"," + Opt(row.A) + u"," + Number(row.C));
        std::sort(over.begin(), over.end());
        EXPECT_EQ(SortedRows(Rows(u"SELECT id, a, c FROM vf")), over);

        // Half-way, a column is added to m: the views answer as before, the one over every column
        // shows the new column too.
        if (!added && round >= rounds / 2)
        {
            Ok(u"ALTER TABLE m ADD z INT");
            Ok(u"UPDATE m SET z = id * 3");
            added = true;
        }
        compare(u"SELECT * FROM vs", u"SELECT * FROM m");
        if (added)
        {
            compare(u"SELECT id, z FROM vs WHERE z IS NOT NULL", u"SELECT id, z FROM m WHERE z = id * 3");
        }
        if (HasFailure()) return;
    }
}

// A view is read, not written: changes through it are refused and the base table keeps its rows.
TEST_F(ViewModelTest, ChangesThroughAViewAreRefused)
{
    Ok(u"INSERT INTO m (id, a, c) VALUES (1, 1, 40), (2, 2, 10)");
    Ok(u"CREATE VIEW vf AS SELECT id, a, c FROM m WHERE c > 30");
    for (const char16_t* text :
         {u"INSERT INTO vf (id, a, c) VALUES (3, 3, 50)", u"UPDATE vf SET a = 9", u"DELETE FROM vf"})
    {
        const TScriptResult result = Script(text);
        EXPECT_NE(result.Code, 0u) << Utf16ToUtf8(text);
        EXPECT_EQ(Rows(u"id,a,c", u"m"), u"1,1,40;2,2,10") << Utf16ToUtf8(text);
    }
}

} // namespace
} // namespace qm::sqltest
