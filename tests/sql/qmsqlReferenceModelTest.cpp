// Foreign keys and their ON DELETE / ON UPDATE actions against a model, over seeded random scripts: a
// master with two references from one detail table (cascade and restrict/clear), a chain of three
// tables, a self-reference, two multi-column references to one unique key (set default/restrict and
// clear/cascade), NULLs in referencing columns. Single INSERT, UPDATE and DELETE statements and explicit
// transactions that commit or roll back, some of them refused part-way (a missing master, details that
// block, a repeated key, a cascade that comes back to its own record). The engine checks each row as
// it changes it, so a statement over several rows whose outcome the order of its rows decides is not
// drawn. After every script each table's rows, the rows affected and the refusal's code are the
// model's; also after the engine is opened anew. Reduced cases follow, master keys that are NULL,
// refusals inside a transaction, and cascades too long, too deep or refused by the detail.

#include "SqlReferenceModel.h"
#include "SqlScriptTestSupport.h"

#include "conversion/qmseRefIntEngine.h"
#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace qm::sqltest
{
namespace
{

constexpr uint32_t cCorrupted = 15443;

using namespace refmodel;

// A condition as SQL text and as a test on a model row.
struct TCondition
{
    std::u16string Sql;
    std::function<bool(const TValues&)> Holds;
};

std::u16string Sql(const TVal& aValue)
{
    return aValue ? Number(*aValue) : u"NULL";
}

// One statement: its text and what it does to a model, with the codes and counts it may answer.
struct TStatement
{
    std::u16string Text;
    // Runs the statement on the model in one order of its rows (0 ascending key, 1 descending, others
    // shuffled); answers the code and sets the rows affected.
    std::function<uint32_t(TModel&, int, int32_t&)> Apply;
    // The rows phase one picks, for a DELETE whose cascades may take some of them before their turn.
    int32_t Picked = -1;
};

struct TOutcome
{
    uint32_t Code = 0;
    int32_t Affected = 0;
    TModel After;
};

class ReferenceModelTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        for (const char16_t* text : cSchema)
        {
            const TRun run = Exec(text);
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
        }
    }

    static std::u16string ModelRows(const TTable& aTable)
    {
        std::vector<const TValues*> rows;
        for (const auto& [rid, row] : aTable.Rows)
            rows.push_back(&row);
        std::sort(rows.begin(), rows.end(), [](const TValues* l, const TValues* r) { return *l < *r; });
        std::u16string all;
        for (const TValues* row : rows)
        {
            all += all.empty() ? u"" : u";";
            for (size_t i = 0; i < row->size(); ++i)
                all += (i ? u"," : u"") + ((*row)[i] ? Number(*(*row)[i]) : std::u16string(u"null"));
        }
        return all;
    }
    static std::u16string ColumnList(const TTable& aTable)
    {
        std::u16string list;
        for (const std::u16string& column : aTable.Columns)
            list += (list.empty() ? u"" : u",") + column;
        return list;
    }
    void ExpectTables(const TModel& aModel, const std::string& aWhere)
    {
        for (const TTable& table : aModel.Tables)
            EXPECT_EQ(Utf16ToUtf8(Rows(ColumnList(table), table.Name)), Utf16ToUtf8(ModelRows(table)))
                << aWhere << " table " << Utf16ToUtf8(table.Name);
    }

    TCondition RandomCondition(const TModel& aModel, int aTable, int aDepth = 0)
    {
        const TTable& table = aModel.Tables[size_t(aTable)];
        const auto column = size_t(1 + fRandom() % (table.Columns.size() - 1));
        const std::u16string name = table.Columns[column];
        const int32_t x = int32_t(fRandom() % 16) - 1, y = x + int32_t(fRandom() % 6);
        switch (fRandom() % (aDepth ? 5 : 6))
        {
        case 0:
            return {u"id = " + Number(x), [=](const TValues& aRow) { return aRow[0] == x; }};
        case 1:
            return {u"id BETWEEN " + Number(x) + u" AND " + Number(y),
                    [=](const TValues& aRow) { return *aRow[0] >= x && *aRow[0] <= y; }};
        case 2:
            return {name + u" = " + Number(x % 5),
                    [=](const TValues& aRow) { return aRow[column] == x % 5; }};
        case 3:
            return {name + u" IS NULL", [=](const TValues& aRow) { return !aRow[column]; }};
        case 4:
            return {name + u" > " + Number(x % 5),
                    [=](const TValues& aRow) { return aRow[column] && *aRow[column] > x % 5; }};
        default:
        {
            const TCondition l = RandomCondition(aModel, aTable, 1), r = RandomCondition(aModel, aTable, 1);
            return {u"(" + l.Sql + u" OR " + r.Sql + u")",
                    [=](const TValues& aRow) { return l.Holds(aRow) || r.Holds(aRow); }};
        }
        }
    }

    // The rows a condition picks in phase one, in the order aOrder names.
    static std::vector<int64_t> Matching(const TTable& aTable, const TCondition& aWhere, int aOrder)
    {
        std::vector<std::pair<int32_t, int64_t>> keyed;
        for (const auto& [rid, row] : aTable.Rows)
            if (aWhere.Holds(row)) keyed.emplace_back(*row[0], rid);
        std::sort(keyed.begin(), keyed.end());
        if (keyed.size() <= 4)
        {
            // Few rows: every order, one after the other.
            for (int i = 0; i < aOrder; ++i)
                std::next_permutation(keyed.begin(), keyed.end());
        }
        else if (aOrder == 1)
            std::reverse(keyed.begin(), keyed.end());
        else if (aOrder > 1)
        {
            std::mt19937 shuffle{uint32_t(aOrder)};
            std::shuffle(keyed.begin(), keyed.end(), shuffle);
        }
        std::vector<int64_t> rids;
        for (const auto& [key, rid] : keyed)
            rids.push_back(rid);
        return rids;
    }

    // Whether moving the key (column aColumn of it) of the rows aWhere picks by aStep gives the same
    // outcome in every order of the rows: when several move, no new key may meet a key there is, and
    // none may reach or leave the key a default of the detail points at.
    static bool OrderFree(const TTable& aTable, int aTable_, const TCondition& aWhere, size_t aColumn,
                          int32_t aStep)
    {
        const std::vector<int64_t> picked = Matching(aTable, aWhere, 0);
        if (picked.size() <= 1 || aStep == 0) return true;
        const auto keyOf = [&](const TValues& aRow)
        { return aTable.Unique.empty() ? TValues{aRow[0]} : Pick(aRow, aTable.Unique); };
        const TValues defaultKey = aTable_ == tA ? TValues{0} : TValues{1, 1};
        std::set<TValues> keys;
        for (const auto& [rid, row] : aTable.Rows)
            keys.insert(keyOf(row));
        for (int64_t rid : picked)
        {
            TValues after = aTable.Rows.at(rid);
            *after[aColumn] += aStep;
            if (keys.count(keyOf(after))) return false;
            if ((aTable_ == tA || aTable_ == tP) &&
                (keyOf(after) == defaultKey || keyOf(aTable.Rows.at(rid)) == defaultKey))
                return false;
        }
        return true;
    }

    TStatement RandomStatement(const TModel& aModel)
    {
        const int table = int(fRandom() % tTables);
        const TTable& t = aModel.Tables[size_t(table)];
        switch (fRandom() % 9)
        {
        case 0:
        case 1:
        case 2:
        case 3:
        {
            // One to three rows, each needing its masters; later rows may name earlier ones.
            std::vector<TValues> rows;
            TModel scratch = aModel;
            const int count = 1 + int(fRandom() % 3);
            // Now and then only the key is given and the other columns take their defaults.
            const bool keyOnly = table != tP && fRandom() % 6 == 0;
            std::u16string text =
                u"INSERT INTO " + t.Name + u" (" + (keyOnly ? u"id" : ColumnList(t)) + u") VALUES ";
            for (int i = 0; i < count; ++i)
            {
                TValues row = RandomRow(scratch, table, fRandom);
                if (keyOnly)
                    for (size_t c = 1; c < row.size(); ++c)
                        row[c] = t.Defaults[c];
                text += (i ? u", (" : u"(");
                for (size_t c = 0; c < (keyOnly ? 1 : row.size()); ++c)
                    text += (c ? u", " : u"") + Sql(row[c]);
                text += u")";
                rows.push_back(row);
                // A self-reference may name a row inserted just before.
                scratch.Tables[size_t(table)].Rows[-1 - i] = row;
            }
            return {text, [=](TModel& aModelAfter, int, int32_t& aAffected)
                    {
                        TEngineModel engine(aModelAfter);
                        aAffected = 0;
                        for (const TValues& row : rows)
                        {
                            if (uint32_t code = engine.Insert(table, row)) return code;
                            ++aAffected;
                        }
                        return uint32_t(0);
                    }};
        }
        case 4:
        case 5:
        {
            // A key change, by a step whose outcome does not hang on the order of the rows, or none.
            const TCondition where = RandomCondition(aModel, table);
            const auto column = size_t(table == tP ? 1 + fRandom() % 2 : 0);
            int32_t step = 0;
            if (fRandom() % 6)
                for (int attempt = 0; attempt < 20 && step == 0; ++attempt)
                {
                    step = int32_t(fRandom() % 21) - 10;
                    if (!OrderFree(t, table, where, column, step)) step = 0;
                }
            const auto picked = int32_t(Matching(t, where, 0).size());
            const std::u16string name = t.Columns[column];
            return {u"UPDATE " + t.Name + u" SET " + name + u" = " + name + u" + " + Number(step) +
                        u" WHERE " + where.Sql,
                    [=](TModel& aModelAfter, int aOrder, int32_t& aAffected)
                    {
                        TEngineModel engine(aModelAfter);
                        aAffected = 0;
                        TTable& target = aModelAfter.Tables[size_t(table)];
                        for (int64_t rid : Matching(target, where, aOrder))
                        {
                            if (!target.Rows.count(rid)) continue;
                            TValues row = target.Rows.at(rid);
                            *row[column] += step;
                            if (uint32_t code = engine.Modify(table, rid, row)) return code;
                            ++aAffected;
                        }
                        return uint32_t(0);
                    },
                    picked};
        }
        case 6:
        case 7:
        {
            // A referencing column set to another master, NULL, a value no master has, or for the
            // self-reference the row's own key; a plain column where the table references nothing. Now
            // and then the key moves in the same statement: every SET value comes from the old row.
            const TCondition where = RandomCondition(aModel, table);
            const auto column = size_t(1 + fRandom() % (t.Columns.size() - 1));
            TVal value = int32_t(fRandom() % 5);
            for (const TForeignKey& key : aModel.Keys)
                for (size_t i = 0; i < key.DetailColumns.size(); ++i)
                    if (key.Detail == table && size_t(key.DetailColumns[i]) == column)
                        value = RandomReference(aModel, key, i, fRandom);
            if (table == tP && !value) value = 0;
            const bool ownKey = table == tS && fRandom() % 3 == 0;
            int32_t step = fRandom() % 3 == 0 && table != tP ? int32_t(fRandom() % 7) - 3 : 0;
            const auto picked = int32_t(Matching(t, where, 0).size());
            // Several rows of the self-reference that move while their parents change would meet
            // each other's old and new keys.
            if (!OrderFree(t, table, where, 0, step) || (table == tS && picked > 1)) step = 0;
            std::u16string text = u"UPDATE " + t.Name + u" SET " + t.Columns[column] + u" = " +
                                  (ownKey ? std::u16string(u"id") : Sql(value));
            if (step != 0) text += u", id = id + " + Number(step);
            return {text + u" WHERE " + where.Sql,
                    [=](TModel& aModelAfter, int aOrder, int32_t& aAffected)
                    {
                        TEngineModel engine(aModelAfter);
                        aAffected = 0;
                        TTable& target = aModelAfter.Tables[size_t(table)];
                        for (int64_t rid : Matching(target, where, aOrder))
                        {
                            if (!target.Rows.count(rid)) continue;
                            TValues row = target.Rows.at(rid);
                            row[column] = ownKey ? row[0] : value;
                            *row[0] += step;
                            if (uint32_t code = engine.Modify(table, rid, row)) return code;
                            ++aAffected;
                        }
                        return uint32_t(0);
                    },
                    picked};
        }
        default:
        {
            const TCondition where = RandomCondition(aModel, table);
            const auto picked = int32_t(Matching(t, where, 0).size());
            return {u"DELETE FROM " + t.Name + u" WHERE " + where.Sql,
                    [=](TModel& aModelAfter, int aOrder, int32_t& aAffected)
                    {
                        TEngineModel engine(aModelAfter);
                        aAffected = 0;
                        TTable& target = aModelAfter.Tables[size_t(table)];
                        // A row a cascade of the statement took already is skipped.
                        for (int64_t rid : Matching(target, where, aOrder))
                        {
                            if (!target.Rows.count(rid)) continue;
                            if (uint32_t code = engine.Delete(table, rid)) return code;
                            ++aAffected;
                        }
                        return uint32_t(0);
                    },
                    picked};
        }
        }
    }

    // The statement on a copy of the model in the orders of its rows (every order of up to four); nothing
    // when they disagree on the rows it leaves, and nothing when it is refused while it changes several
    // rows, where the order decides which refusal comes first and whether one comes at all.
    static std::optional<std::vector<TOutcome>> Outcomes(const TModel& aModel, const TStatement& aStatement)
    {
        const int orders = aStatement.Picked <= 1   ? 1
                           : aStatement.Picked == 2 ? 2
                           : aStatement.Picked == 3 ? 6
                                                    : 24;
        std::vector<TOutcome> outcomes;
        for (int order = 0; order < orders; ++order)
        {
            TOutcome outcome{0, 0, aModel};
            outcome.Code = aStatement.Apply(outcome.After, order, outcome.Affected);
            if (outcome.Code != 0 && aStatement.Picked > 1) return std::nullopt;
            if (outcome.Code != 0)
            {
                outcome.After = aModel;
                outcome.Affected = 0;
            }
            else if (!outcomes.empty())
                for (int t = 0; t < tTables; ++t)
                    if (outcome.After.Tables[size_t(t)].Rows != outcomes[0].After.Tables[size_t(t)].Rows)
                        return std::nullopt;
            outcomes.push_back(std::move(outcome));
        }
        return outcomes;
    }
    static std::set<uint32_t> Codes(const std::vector<TOutcome>& aOutcomes)
    {
        std::set<uint32_t> codes;
        for (const TOutcome& outcome : aOutcomes)
            codes.insert(outcome.Code);
        return codes;
    }
    static std::string Show(const std::set<uint32_t>& aCodes)
    {
        std::string text;
        for (uint32_t code : aCodes)
            text += (text.empty() ? "" : " or ") + std::to_string(code);
        return text;
    }

    std::mt19937 fRandom;
};

TEST_F(ReferenceModelTest, RandomScriptsActOnTheReferencesAsTheModelDoes)
{
    const uint32_t seed = test::TestSeed(4140);
    fRandom.seed(seed);
    TModel model = NewModel();
    const int scripts = 250 * test::ScaledRounds();
    for (int script = 0; script < scripts; ++script)
    {
        const std::string where = "seed " + std::to_string(seed) + " script " + std::to_string(script);
        if (script % 100 == 99)
        {
            Reopen();
            ExpectTables(model, where + " after reopening");
        }
        if (fRandom() % 3)
        {
            // One statement on its own.
            std::optional<std::vector<TOutcome>> outcomes;
            TStatement statement;
            while (!outcomes)
            {
                statement = RandomStatement(model);
                outcomes = Outcomes(model, statement);
            }
            const TRun run = Exec(statement.Text);
            const std::string text = where + ": " + Utf16ToUtf8(statement.Text);
            if ((*outcomes)[0].Code != 0)
            {
                EXPECT_TRUE(Codes(*outcomes).count(run.Code))
                    << text << " answered " << run.Code << " " << Utf16ToUtf8(run.Message) << ", not "
                    << Show(Codes(*outcomes));
            }
            else
            {
                EXPECT_EQ(run.Code, 0u) << text << ": " << Utf16ToUtf8(run.Message);
                // Where the order of the rows decides how many a cascade takes before their turn, at
                // least one and at most all of them are the statement's own.
                std::set<int32_t> counts;
                for (const TOutcome& outcome : *outcomes)
                    counts.insert(outcome.Affected);
                if (counts.size() == 1)
                    EXPECT_EQ(run.RowsAffected, *counts.begin()) << text;
                else
                    EXPECT_TRUE(run.RowsAffected >= 1 && run.RowsAffected <= statement.Picked)
                        << text << " affected " << run.RowsAffected << " of " << statement.Picked;
                if (run.Code == 0) model = (*outcomes)[0].After;
            }
        }
        else
        {
            // An explicit transaction; a refused statement takes the whole transaction back.
            TModel after = model;
            std::set<uint32_t> codes;
            const bool commit = fRandom() % 3 != 0;
            std::u16string text = u"START TRANSACTION";
            const int count = 1 + int(fRandom() % 4);
            for (int i = 0; i < count && codes.empty(); ++i)
            {
                std::optional<std::vector<TOutcome>> outcomes;
                TStatement statement;
                while (!outcomes)
                {
                    statement = RandomStatement(after);
                    outcomes = Outcomes(after, statement);
                }
                text += u"; " + statement.Text;
                if ((*outcomes)[0].Code != 0)
                    codes = Codes(*outcomes);
                else
                    after = (*outcomes)[0].After;
            }
            text += commit ? u"; COMMIT" : u"; ROLLBACK";
            const TRun run = Exec(text);
            if (!codes.empty())
                EXPECT_TRUE(codes.count(run.Code)) << where << ": " << Utf16ToUtf8(text) << " answered "
                                                   << run.Code << " " << Utf16ToUtf8(run.Message);
            else
            {
                EXPECT_EQ(run.Code, 0u)
                    << where << ": " << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
                if (commit && run.Code == 0) model = after;
            }
        }
        ExpectTables(model, where);
        if (HasFailure()) return;
    }
    Reopen();
    ExpectTables(model, "after the last reopening");
}

struct TReferenceCase
{
    const char* Name;
    // Statements with the code each answers.
    std::vector<std::pair<const char16_t*, uint32_t>> Steps;
    // The rows of the tables named, after the steps.
    std::vector<std::pair<const char16_t*, const char16_t*>> Rows;
};

const TReferenceCase cReferenceCases[] = {
    {"a self-parented row cannot take a new key: the cascade would change it again",
     {{u"INSERT INTO s (id, parent) VALUES (1, 1), (2, 1)", 0},
      {u"UPDATE s SET id = 5 WHERE id = 1", qmCascadeRefusedErrorCode},
      {u"UPDATE s SET id = 5 WHERE id = 2", 0},
      {u"UPDATE s SET parent = 5 WHERE id = 1", 0},
      {u"UPDATE s SET id = 6 WHERE id = 1", 0}},
     {{u"s", u"5,6;6,5"}}},
    {"a cycle of cascaded deletes ends when its ranges are empty",
     {{u"INSERT INTO s (id, parent) VALUES (1, NULL), (2, 1), (3, 2), (4, NULL)", 0},
      {u"UPDATE s SET parent = 3 WHERE id = 1", 0},
      {u"DELETE FROM s WHERE id = 2", 0}},
     {{u"s", u"4,null"}}},
    {"a cascaded key change reaches the grandchildren through their parents only",
     {{u"INSERT INTO s (id, parent) VALUES (1, NULL), (2, 1), (3, 2), (4, 1)", 0},
      {u"UPDATE s SET id = 10 WHERE id = 1", 0},
      {u"UPDATE s SET id = 20 WHERE id = 2", 0},
      {u"INSERT INTO s (id, parent) VALUES (5, 2)", qmMasterMissingErrorCode}},
     {{u"s", u"3,20;4,10;10,null;20,10"}}},
    {"an update that keeps the key runs no action, not even a restricting one",
     {{u"INSERT INTO p (id, x, y) VALUES (1, 1, 1)", 0},
      {u"INSERT INTO c (id, cx, cy, dx, dy) VALUES (1, 1, 1, NULL, NULL)", 0},
      {u"UPDATE p SET x = x + 0, id = 2 WHERE id = 1", 0},
      {u"UPDATE p SET x = 2 WHERE id = 2", qmDetailExistsErrorCode}},
     {{u"p", u"2,1,1"}, {u"c", u"1,1,1,null,null"}}},
    {"deleting a master cascades through the chain of three tables",
     {{u"INSERT INTO m (id, v) VALUES (1, 0), (2, 0)", 0},
      {u"INSERT INTO a (id, m1, m2) VALUES (1, 1, NULL), (2, 1, NULL), (3, 2, NULL)", 0},
      {u"INSERT INTO b (id, aid) VALUES (1, 1), (2, 2), (3, NULL), (4, 3)", 0},
      {u"DELETE FROM m WHERE id = 1", 0}},
     {{u"m", u"2,0"}, {u"a", u"3,2,null"}, {u"b", u"3,null;4,3"}}},
    {"two references to one master act each by its own rule",
     {{u"INSERT INTO m (id, v) VALUES (1, 0), (2, 0)", 0},
      {u"INSERT INTO a (id, m1, m2) VALUES (1, 1, 2), (2, 2, 1)", 0},
      {u"UPDATE m SET id = 3 WHERE id = 1", 0},
      {u"DELETE FROM m WHERE id = 2", qmDetailExistsErrorCode},
      {u"UPDATE a SET m2 = 4 WHERE id = 1", qmMasterMissingErrorCode}},
     {{u"m", u"2,0;3,0"}, {u"a", u"1,3,2;2,2,null"}}},
    {"a default with no master refuses the whole change; with a master it is taken",
     {{u"INSERT INTO a (id, m1, m2) VALUES (5, NULL, NULL)", 0},
      {u"INSERT INTO b (id, aid) VALUES (1, 5), (2, 5)", 0},
      {u"UPDATE a SET id = 6 WHERE id = 5", qmMasterMissingErrorCode},
      {u"INSERT INTO a (id, m1, m2) VALUES (0, NULL, NULL)", 0},
      {u"UPDATE a SET id = 6 WHERE id = 5", 0}},
     {{u"a", u"0,null,null;6,null,null"}, {u"b", u"1,0;2,0"}}},
    {"a default equal to the old key leaves the details where they were",
     {{u"INSERT INTO a (id, m1, m2) VALUES (0, NULL, NULL)", 0},
      {u"INSERT INTO b (id, aid) VALUES (1, 0)", 0},
      {u"UPDATE a SET id = 7 WHERE id = 0", 0}},
     {{u"a", u"7,null,null"}, {u"b", u"1,0"}}},
    {"multi-column references: a NULL column needs no master, and each reference keeps its rule",
     {{u"INSERT INTO p (id, x, y) VALUES (1, 1, 1), (3, 3, 3)", 0},
      {u"INSERT INTO c (id, cx, cy, dx, dy) VALUES (1, 3, 3, 3, 3), (2, NULL, 5, 3, NULL), (3, 3, 1, 1, 1)",
       qmMasterMissingErrorCode},
      {u"INSERT INTO c (id, cx, cy, dx, dy) VALUES (1, 3, 3, 3, 3), (2, NULL, 5, 3, NULL)", 0},
      {u"UPDATE p SET x = 4 WHERE id = 3", qmDetailExistsErrorCode},
      {u"UPDATE c SET cx = NULL WHERE id = 1", 0},
      {u"UPDATE p SET x = 4 WHERE id = 3", 0},
      {u"UPDATE c SET cx = 4, cy = 3 WHERE id = 1", 0},
      {u"DELETE FROM p WHERE id = 3", 0}},
     {{u"p", u"1,1,1"}, {u"c", u"1,1,1,null,null;2,null,5,3,null"}}},
};

TEST_F(ReferenceModelTest, ReducedCasesActAsTheirRulesSay)
{
    for (const TReferenceCase& c : cReferenceCases)
    {
        SCOPED_TRACE(c.Name);
        for (const auto& [text, code] : c.Steps)
        {
            const TRun run = Exec(text);
            EXPECT_EQ(run.Code, code) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
        }
        for (const auto& [table, rows] : c.Rows)
        {
            const TModel model = NewModel();
            const auto it = std::find_if(model.Tables.begin(), model.Tables.end(),
                                         [&](const TTable& aTable) { return aTable.Name == table; });
            EXPECT_EQ(Utf16ToUtf8(Rows(ColumnList(*it), table)), Utf16ToUtf8(rows)) << Utf16ToUtf8(table);
        }
        // Empties the tables for the next case, details before their masters.
        for (const char16_t* table : {u"b", u"a", u"c", u"m", u"p", u"s"})
            ASSERT_EQ(Exec(u"DELETE FROM " + std::u16string(table)).Code, 0u) << Utf16ToUtf8(table);
    }
}

// A reference that names no master column is to the master's primary key on both sides, also when
// the master has a column of the referencing column's name: the master's actions once followed that
// column, so deleting a master left its details behind.
TEST_F(ReferenceModelTest, AnUnnamedMasterColumnIsThePrimaryKeyForTheActionsToo)
{
    const char16_t* const steps[] = {
        u"CREATE TABLE mm (id INT PRIMARY KEY, v INT)",
        u"CREATE TABLE dd (k INT PRIMARY KEY, v INT REFERENCES mm ON DELETE CASCADE ON UPDATE CASCADE)",
        u"CREATE TABLE de (k INT PRIMARY KEY)",
        u"ALTER TABLE de ADD v INT REFERENCES mm ON DELETE CASCADE",
        u"CREATE TABLE df (k INT PRIMARY KEY, v INT)",
        u"ALTER TABLE df ADD CONSTRAINT fv FOREIGN KEY (v) REFERENCES mm ON DELETE SET NULL",
        u"INSERT INTO mm (id, v) VALUES (1, 5), (2, 1), (3, 2)",
        u"INSERT INTO dd (k, v) VALUES (10, 1), (11, 2), (12, 3)",
        u"INSERT INTO de (k, v) VALUES (20, 1), (21, 2)",
        u"INSERT INTO df (k, v) VALUES (30, 1), (31, 2)",
        u"DELETE FROM mm WHERE id = 1",
        u"UPDATE mm SET id = 4 WHERE id = 3",
    };
    for (const char16_t* step : steps)
    {
        const TRun run = Exec(step);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(step) << ": " << Utf16ToUtf8(run.Message);
    }
    EXPECT_EQ(Utf16ToUtf8(Rows(u"k,v", u"dd")), "11,2;12,4");
    EXPECT_EQ(Utf16ToUtf8(Rows(u"k,v", u"de")), "21,2");
    EXPECT_EQ(Utf16ToUtf8(Rows(u"k,v", u"df")), "30,null;31,2");
    // The restricting update of df refers to the key too.
    EXPECT_EQ(Exec(u"UPDATE mm SET id = 5 WHERE id = 2").Code, qmDetailExistsErrorCode);
    EXPECT_EQ(Exec(u"DELETE FROM mm WHERE id = 2").Code, 0u);
    EXPECT_EQ(Utf16ToUtf8(Rows(u"k,v", u"dd")), "12,4");
    EXPECT_EQ(Utf16ToUtf8(Rows(u"k,v", u"de")), "");
    EXPECT_EQ(Utf16ToUtf8(Rows(u"k,v", u"df")), "30,null;31,null");
}

// A reference to a unique column that takes NULLs: a master whose key is NULL has no details, and a key
// that becomes NULL carries its NULL to them, after which they belong to no master.
TEST_F(ReferenceModelTest, AMasterKeyThatIsNullHasNoDetails)
{
    ASSERT_NO_FATAL_FAILURE(ExecAll(
        {u"CREATE TABLE um (id INT PRIMARY KEY, u INT UNIQUE)",
         u"CREATE TABLE ud (k INT PRIMARY KEY, r INT REFERENCES um (u) ON DELETE CASCADE ON UPDATE CASCADE)",
         u"INSERT INTO um (id, u) VALUES (1, NULL), (2, 5), (3, 6), (4, NULL)",
         u"INSERT INTO ud (k, r) VALUES (1, NULL), (2, 5), (3, 6), (4, 5)", u"DELETE FROM um WHERE id = 1",
         u"UPDATE um SET u = 7 WHERE id = 4"}));
    EXPECT_EQ(Rows(u"k,r", u"ud"), u"1,null;2,5;3,6;4,5");
    ASSERT_NO_FATAL_FAILURE(ExecAll({u"UPDATE um SET u = NULL WHERE id = 2",
                                     u"UPDATE um SET u = 8 WHERE id = 2", u"DELETE FROM um WHERE id = 3"}));
    EXPECT_EQ(Rows(u"k,r", u"ud"), u"1,null;2,null;4,null");
    EXPECT_EQ(Rows(u"id,u", u"um"), u"2,8;4,7");
}

TEST_F(ReferenceModelTest, ARefusalInsideATransactionGoesAloneAndACorruptedOneOnlyRollsBack)
{
    ASSERT_EQ(Exec(u"INSERT INTO m (id, v) VALUES (1, 0)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO a (id, m1, m2) VALUES (5, NULL, NULL)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO b (id, aid) VALUES (1, 5)").Code, 0u);
    ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
    EXPECT_EQ(Exec(u"INSERT INTO m (id, v) VALUES (2, 0)").Code, 0u);
    // Refused after the row was stored, and in a cascade after the master changed: each undone alone.
    EXPECT_EQ(Exec(u"INSERT INTO a (id, m1, m2) VALUES (6, 9, NULL)").Code, qmMasterMissingErrorCode);
    EXPECT_EQ(Exec(u"UPDATE a SET id = 7 WHERE id = 5").Code, qmMasterMissingErrorCode);
    EXPECT_EQ(Exec(u"INSERT INTO a (id, m1, m2) VALUES (6, 2, 1)").Code, 0u);
    ASSERT_EQ(fDatabase->TransactionCommit(), 0u) << Utf16ToUtf8(test::LastMessage());
    EXPECT_EQ(Rows(u"id,v", u"m"), u"1,0;2,0");
    EXPECT_EQ(Rows(u"id,m1,m2", u"a"), u"5,null,null;6,2,1");
    EXPECT_EQ(Rows(u"id,aid", u"b"), u"1,5");

    // Marked corrupted, the transaction refuses every statement and its commit; the rollback takes all.
    ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
    EXPECT_EQ(Exec(u"DELETE FROM m WHERE id = 2").Code, 0u);
    ASSERT_EQ(fDatabase->TransactionCorrupted(), 0u);
    EXPECT_EQ(Exec(u"INSERT INTO m (id, v) VALUES (3, 0)").Code, cCorrupted);
    EXPECT_EQ(Exec(u"DELETE FROM m WHERE id = 1").Code, cCorrupted);
    EXPECT_EQ(fDatabase->TransactionCommit(), cCorrupted);
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_EQ(Rows(u"id,v", u"m"), u"1,0;2,0");
    EXPECT_EQ(Rows(u"id,m1,m2", u"a"), u"5,null,null;6,2,1");
}

TEST_F(ReferenceModelTest, CascadesThatCannotBeCarriedOutAreRefusedWhole)
{
    // A new key too long for the referencing column.
    ASSERT_NO_FATAL_FAILURE(
        ExecAll({u"CREATE TABLE vm (k VARCHAR(10) PRIMARY KEY)",
                 u"CREATE TABLE vd (id INT PRIMARY KEY, k VARCHAR(3) REFERENCES vm ON UPDATE CASCADE)",
                 u"INSERT INTO vm (k) VALUES ('abc'), ('x')",
                 u"INSERT INTO vd (id, k) VALUES (1, 'abc'), (2, 'x')"}));
    EXPECT_EQ(Exec(u"UPDATE vm SET k = 'abcdefgh' WHERE k = 'abc'").Code, qmFieldTransformationErrorCode);
    EXPECT_EQ(Rows(u"k", u"vm"), u"abc;x");
    EXPECT_EQ(Rows(u"id,k", u"vd"), u"1,abc;2,x");
    EXPECT_EQ(Exec(u"UPDATE vm SET k = 'xyz' WHERE k = 'x'").Code, 0u);
    EXPECT_EQ(Rows(u"id,k", u"vd"), u"1,abc;2,xyz");

    // A NULL the detail's column does not take, a new key its CHECK refuses: the detail's own code, in
    // the words of the reference.
    ASSERT_NO_FATAL_FAILURE(ExecAll(
        {u"CREATE TABLE nm (id INT PRIMARY KEY)",
         u"CREATE TABLE nd (k INT PRIMARY KEY, r INT NOT NULL REFERENCES nm ON DELETE SET NULL ON UPDATE "
         u"CASCADE, CHECK (r < 5))",
         u"CREATE TABLE ne (k INT PRIMARY KEY, r INT REFERENCES nd ON DELETE CASCADE ON UPDATE CASCADE)",
         u"INSERT INTO nm (id) VALUES (1), (2)", u"INSERT INTO nd (k, r) VALUES (1, 1), (2, 2)",
         u"INSERT INTO ne (k, r) VALUES (1, 1), (2, 2)"}));
    const TRun cleared = Exec(u"DELETE FROM nm WHERE id = 1");
    EXPECT_EQ(cleared.Code, 9732u) << Utf16ToUtf8(cleared.Message);
    EXPECT_NE(cleared.Message.find(u"Referential Integrity Violation. nm(id) -> nd(r): Field validation"),
              std::u16string::npos)
        << Utf16ToUtf8(cleared.Message);
    const TRun checked = Exec(u"UPDATE nm SET id = 7 WHERE id = 2");
    EXPECT_EQ(checked.Code, 9751u) << Utf16ToUtf8(checked.Message);
    EXPECT_EQ(Rows(u"id", u"nm"), u"1;2");
    EXPECT_EQ(Rows(u"k,r", u"nd"), u"1,1;2,2");
    EXPECT_EQ(Exec(u"UPDATE nm SET id = 3 WHERE id = 2").Code, 0u);
    EXPECT_EQ(Exec(u"UPDATE nd SET k = 9 WHERE k = 1").Code, 0u);
    EXPECT_EQ(Rows(u"k,r", u"nd"), u"2,3;9,1");
    EXPECT_EQ(Rows(u"k,r", u"ne"), u"1,9;2,2");

    // A chain of cascaded deletes deeper than the engine follows.
    std::u16string chain = u"INSERT INTO s (id, parent) VALUES (1, NULL)";
    const int32_t length = qmMaxCascadeDepth + 40;
    for (int32_t i = 2; i <= length; ++i)
        chain += u", (" + Number(i) + u", " + Number(i - 1) + u")";
    ASSERT_EQ(Exec(chain).Code, 0u);
    const TRun deep = Exec(u"DELETE FROM s WHERE id = 1");
    EXPECT_EQ(deep.Code, qmCascadeRefusedErrorCode) << Utf16ToUtf8(deep.Message.substr(0, 200));
    EXPECT_EQ(Script(u"SELECT COUNT(*) FROM s").Rows, Number(length));
    EXPECT_EQ(Exec(u"DELETE FROM s WHERE id = 100").Code, 0u);
    EXPECT_EQ(Script(u"SELECT COUNT(*) FROM s").Rows, u"99");
    // Each row's new key reaches its child, the rows in any order.
    const TRun moved = Exec(u"UPDATE s SET id = id + 1000");
    EXPECT_EQ(moved.Code, 0u) << Utf16ToUtf8(moved.Message);
    EXPECT_EQ(moved.RowsAffected, 99);
    EXPECT_EQ(Script(u"SELECT MIN(parent), MAX(parent), COUNT(parent) FROM s").Rows, u"1001,1098,98");
}

} // namespace
} // namespace qm::sqltest
