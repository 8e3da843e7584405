// INSERT, UPDATE and DELETE against a model, over seeded random scripts: single statements and explicit
// transactions that commit or roll back, some of them failing on a repeated primary key, with conditions
// on the primary key, on indexed and unindexed columns, NULLs, LIKE prefixes and OR terms, key changes
// included. After every script the table read in key order, the rows-affected counts, queries that read
// through each index, grouped and distinct queries and ordered ones with TOP give what the model gives.

#include "SqlDataManipTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

namespace qm::sqltest
{
namespace
{

struct TRow
{
    std::optional<int32_t> A;
    std::optional<std::u16string> B;
    int32_t C = 0;
};
using TModel = std::map<int32_t, TRow>;

std::u16string Text(const TRow& aRow, int32_t aId)
{
    return Number(aId) + u"," + (aRow.A ? Number(*aRow.A) : u"null") + u"," + (aRow.B ? *aRow.B : u"null") +
           u"," + Number(aRow.C);
}

// A condition as SQL text and as a test on the model's rows.
struct TCondition
{
    std::u16string Sql;
    std::function<bool(int32_t, const TRow&)> Holds;
};

class DataManipModelTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        for (const char16_t* text : {u"CREATE TABLE m (id INT PRIMARY KEY, a INT, b VARCHAR(6), c INT)",
                                     u"CREATE INDEX m_a ON m (a)", u"CREATE INDEX m_b ON m (b)"})
        {
            const TRun run = Exec(text);
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        }
    }

    // Every row a query answers, its values joined by "," (NULL as "null"), in the query's order or sorted.
    std::vector<std::u16string> Select(const std::u16string& aText, bool aSorted = true)
    {
        std::vector<std::u16string> values;
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream reply;
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        if (!cursor) return values;
        TTableHold result(qmNew<TqmSqlTableProxy>(nullptr, fProxy,
                                                  dynamic_cast<TqmSqlAbstractCursor*>(cursor), u"result", u"",
                                                  somReadOnly, false),
                          [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (bool more = result->First(); more; more = result->Next())
        {
            std::u16string row;
            for (int32_t i = 0; i < result->FieldCount(); ++i)
            {
                if (result->FieldC(i)->IsHidden()) continue; // ORDER BY columns not selected
                const Variant value = result->FieldC(i)->GetValue(nullptr);
                row += (row.empty() ? u"" : u",") +
                       (value.IsNull() ? std::u16string(u"null") : value.AsString());
            }
            values.push_back(row);
        }
        if (aSorted) std::sort(values.begin(), values.end());
        return values;
    }
    static std::vector<std::u16string> Ids(const TModel& aModel, const TCondition& aCondition)
    {
        std::vector<std::u16string> ids;
        for (const auto& [id, row] : aModel)
            if (aCondition.Holds(id, row)) ids.push_back(Number(id));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    TCondition RandomCondition(std::mt19937& aRandom, int aDepth = 0)
    {
        const int32_t x = int32_t(aRandom() % 60), y = x + int32_t(aRandom() % 20);
        const std::u16string letter(1, char16_t(u'p' + aRandom() % 4));
        // Cases 8 and 9 join two conditions, at the top level only.
        uint32_t kind = aRandom() % (aDepth < 1 ? 12 : 10);
        if (aDepth > 0 && kind >= 8) kind += 2;
        switch (kind)
        {
        case 0:
            return {u"id = " + Number(x), [=](int32_t aId, const TRow&) { return aId == x; }};
        case 1:
            return {u"id BETWEEN " + Number(x) + u" AND " + Number(y),
                    [=](int32_t aId, const TRow&) { return aId >= x && aId <= y; }};
        case 2:
            return {u"a = " + Number(x % 10), [=](int32_t, const TRow& aRow) { return aRow.A == x % 10; }};
        case 3:
            return {u"a < " + Number(x % 10),
                    [=](int32_t, const TRow& aRow) { return aRow.A && *aRow.A < x % 10; }};
        case 4:
            return {u"a IS NULL", [](int32_t, const TRow& aRow) { return !aRow.A; }};
        case 5:
            return {u"b = '" + letter + u"'", [=](int32_t, const TRow& aRow) { return aRow.B == letter; }};
        case 6:
            return {u"b LIKE '" + letter + u"%'",
                    [=](int32_t, const TRow& aRow) { return aRow.B && aRow.B->compare(0, 1, letter) == 0; }};
        case 7:
            return {u"c > " + Number(x), [=](int32_t, const TRow& aRow) { return aRow.C > x; }};
        case 10:
            // A range open upwards, where rows a statement moves forwards meet it again.
            return {u"id > " + Number(x), [=](int32_t aId, const TRow&) { return aId > x; }};
        case 11:
            return {u"a >= " + Number(x % 10),
                    [=](int32_t, const TRow& aRow) { return aRow.A && *aRow.A >= x % 10; }};
        case 8:
        {
            // Two terms of any kind, the open ranges included.
            TCondition l = RandomCondition(aRandom, aDepth + 1), r = RandomCondition(aRandom, aDepth + 1);
            return {u"(" + l.Sql + u" OR " + r.Sql + u")",
                    [=](int32_t aId, const TRow& aRow) { return l.Holds(aId, aRow) || r.Holds(aId, aRow); }};
        }
        default:
        {
            TCondition l = RandomCondition(aRandom, aDepth + 1), r = RandomCondition(aRandom, aDepth + 1);
            return {u"(" + l.Sql + u" AND " + r.Sql + u")",
                    [=](int32_t aId, const TRow& aRow) { return l.Holds(aId, aRow) && r.Holds(aId, aRow); }};
        }
        }
    }

    // One random statement, applied to aModel; answers its text and rows affected, or nothing when the
    // statement must fail (a repeated primary key).
    std::optional<int32_t> RandomStatement(std::mt19937& aRandom, TModel& aModel, std::u16string& aSql)
    {
        const auto randomRow = [&]
        {
            TRow row;
            if (aRandom() % 5) row.A = int32_t(aRandom() % 10);
            if (aRandom() % 5)
            {
                row.B = std::u16string(1, char16_t(u'p' + aRandom() % 4));
                if (aRandom() % 2) *row.B += char16_t(u'a' + aRandom() % 3);
            }
            row.C = int32_t(aRandom() % 100);
            return row;
        };
        const auto value = [](const TRow& aRow)
        {
            return (aRow.A ? Number(*aRow.A) : u"NULL") + u", " + (aRow.B ? u"'" + *aRow.B + u"'" : u"NULL") +
                   u", " + Number(aRow.C);
        };
        // Key moves go past the highest id: while the ids are high, a delete comes instead.
        const int32_t top = aModel.empty() ? 0 : aModel.rbegin()->first;
        uint32_t kind = aRandom() % 6;
        if (kind == 4 && top > 1000000) kind = 5;
        switch (kind)
        {
        case 0:
        case 1:
        {
            // One to three rows; now and then an id that is there already.
            const int count = 1 + int(aRandom() % 3);
            aSql = u"INSERT INTO m (id, a, b, c) VALUES ";
            TModel after = aModel;
            bool fails = false;
            for (int i = 0; i < count; ++i)
            {
                int32_t id = int32_t(aRandom() % 80);
                if (aRandom() % 8 && after.count(id))
                    for (id = 80; after.count(id); ++id)
                    {
                    }
                const TRow row = randomRow();
                aSql += (i ? u", (" : u"(") + Number(id) + u", " + value(row) + u")";
                fails = fails || after.count(id) != 0;
                after[id] = row;
            }
            if (fails) return std::nullopt;
            aModel = after;
            return count;
        }
        case 2:
        {
            const TCondition where = RandomCondition(aRandom);
            const int32_t k = int32_t(aRandom() % 5);
            aSql = u"UPDATE m SET a = a + " + Number(k) + u", c = c + 1 WHERE " + where.Sql;
            int32_t count = 0;
            for (auto& [id, row] : aModel)
                if (where.Holds(id, row))
                {
                    if (row.A) *row.A += k;
                    ++row.C;
                    ++count;
                }
            return count;
        }
        case 3:
        {
            const TCondition where = RandomCondition(aRandom);
            const TRow row = randomRow();
            aSql = u"UPDATE m SET b = " + (row.B ? u"'" + *row.B + u"'" : u"NULL") + u" WHERE " + where.Sql;
            int32_t count = 0;
            for (auto& [id, old] : aModel)
                if (where.Holds(id, old))
                {
                    old.B = row.B;
                    ++count;
                }
            return count;
        }
        case 4:
        {
            // The key itself moves to ids no row has, so no step of the statement meets another row.
            const TCondition where = RandomCondition(aRandom);
            const int32_t by = top + 1 + int32_t(aRandom() % 5);
            aSql = u"UPDATE m SET id = id + " + Number(by) + u" WHERE " + where.Sql;
            TModel after;
            int32_t count = 0;
            for (const auto& [id, row] : aModel)
            {
                const bool moves = where.Holds(id, row);
                count += moves;
                after[moves ? id + by : id] = row;
            }
            aModel = after;
            return count;
        }
        default:
        {
            const TCondition where = RandomCondition(aRandom);
            aSql = u"DELETE FROM m WHERE " + where.Sql;
            int32_t count = 0;
            for (auto it = aModel.begin(); it != aModel.end();)
                if (where.Holds(it->first, it->second))
                {
                    it = aModel.erase(it);
                    ++count;
                }
                else
                    ++it;
            return count;
        }
        }
    }

    // Groups by a (NULL a group of its own) with their counts, sums and extremes, and the groups of more
    // than one row among them.
    void ExpectGroups(const TModel& aModel, const TCondition& aWhere)
    {
        struct TGroup
        {
            int32_t Rows = 0, Bs = 0;
            int64_t Sum = 0;
            int32_t MinC = 0;
            std::optional<std::u16string> MaxB;
        };
        std::map<std::optional<int32_t>, TGroup> groups;
        for (const auto& [id, row] : aModel)
        {
            if (!aWhere.Holds(id, row)) continue;
            TGroup& group = groups[row.A];
            group.MinC = group.Rows ? std::min(group.MinC, row.C) : row.C;
            ++group.Rows;
            group.Sum += row.C;
            if (row.B)
            {
                ++group.Bs;
                if (!group.MaxB || *row.B > *group.MaxB) group.MaxB = row.B;
            }
        }
        std::vector<std::u16string> all, several;
        for (const auto& [a, group] : groups)
        {
            const std::u16string text = (a ? Number(*a) : u"null") + u"," + Number(group.Rows) + u"," +
                                        Number(group.Bs) + u"," + Number(group.Sum) + u"," +
                                        Number(group.MinC) + u"," + (group.MaxB ? *group.MaxB : u"null");
            all.push_back(text);
            if (group.Rows > 1) several.push_back(text);
        }
        std::sort(all.begin(), all.end());
        std::sort(several.begin(), several.end());
        const std::u16string select = u"SELECT a, COUNT(*), COUNT(b), SUM(c), MIN(c), MAX(b) FROM m WHERE " +
                                      aWhere.Sql + u" GROUP BY a";
        EXPECT_EQ(Select(select), all) << Utf16ToUtf8(select);
        EXPECT_EQ(Select(select + u" HAVING COUNT(*) > 1"), several) << Utf16ToUtf8(select);
        // The distinct values of b.
        std::vector<std::u16string> bs;
        for (const auto& [id, row] : aModel)
            if (aWhere.Holds(id, row)) bs.push_back(row.B ? *row.B : u"null");
        std::sort(bs.begin(), bs.end());
        bs.erase(std::unique(bs.begin(), bs.end()), bs.end());
        EXPECT_EQ(Select(u"SELECT DISTINCT b FROM m WHERE " + aWhere.Sql), bs) << Utf16ToUtf8(aWhere.Sql);
    }

    // The rows in the order of c descending, then a descending with NULL first, then id; and the first
    // aTop of them.
    void ExpectOrder(const TModel& aModel, const TCondition& aWhere, int32_t aTop)
    {
        std::vector<std::pair<int32_t, const TRow*>> rows;
        for (const auto& [id, row] : aModel)
            if (aWhere.Holds(id, row)) rows.emplace_back(id, &row);
        std::sort(rows.begin(), rows.end(),
                  [](const auto& l, const auto& r)
                  {
                      if (l.second->C != r.second->C) return l.second->C > r.second->C;
                      // NULL sorts first in both directions.
                      if (l.second->A != r.second->A)
                          return !l.second->A || (r.second->A && *l.second->A > *r.second->A);
                      return l.first < r.first;
                  });
        std::vector<std::u16string> wanted;
        for (const auto& [id, row] : rows)
            wanted.push_back(Number(id));
        const std::u16string order = u" FROM m WHERE " + aWhere.Sql + u" ORDER BY c DESC, a DESC, id";
        EXPECT_EQ(Select(u"SELECT id" + order, false), wanted) << Utf16ToUtf8(order);
        wanted.resize(std::min<size_t>(wanted.size(), size_t(aTop)));
        EXPECT_EQ(Select(u"SELECT TOP " + Number(aTop) + u" id" + order, false), wanted)
            << Utf16ToUtf8(order);
    }

    std::u16string ModelRows(const TModel& aModel)
    {
        std::u16string all;
        for (const auto& [id, row] : aModel)
            all += (all.empty() ? u"" : u";") + Text(row, id);
        return all;
    }
};

TEST_F(DataManipModelTest, RandomScriptsLeaveTheModelsRows)
{
    std::mt19937 random(test::TestSeed(1216));
    TModel model;
    const int scripts = 300 * test::ScaledRounds();
    for (int script = 0; script < scripts; ++script)
    {
        SCOPED_TRACE("script " + std::to_string(script));
        TModel after = model;
        std::optional<int32_t> affected;
        bool fails = false;
        const std::u16string text = RandomScript(
            random, model, after,
            [&](TModel& aModel, std::u16string& aSql) { return RandomStatement(random, aModel, aSql); },
            affected, fails);
        const TRun run = Exec(text);
        if (fails)
            EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(text);
        else
        {
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
            if (affected)
            {
                EXPECT_EQ(run.RowsAffected, *affected) << Utf16ToUtf8(text);
            }
            model = after;
        }
        ASSERT_EQ(Rows(u"id,a,b,c", u"m"), ModelRows(model)) << Utf16ToUtf8(text);
        if (script % 10 == 0)
        {
            // Queries through each index and through none.
            for (int i = 0; i < 4; ++i)
            {
                const TCondition where = RandomCondition(random);
                EXPECT_EQ(Select(u"SELECT id FROM m WHERE " + where.Sql), Ids(model, where))
                    << Utf16ToUtf8(where.Sql);
            }
            ExpectGroups(model, RandomCondition(random));
            ExpectOrder(model, RandomCondition(random), int32_t(random() % 8));
            if (HasFailure()) return;
        }
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace qm::sqltest
