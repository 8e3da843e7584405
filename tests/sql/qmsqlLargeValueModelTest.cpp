// Large values through SQL: memo (CLOB) and wide memo (NCLOB) columns against a model, over seeded
// random scripts. Values take sizes around the edges of the BLOB store (empty, held in the root, one
// segment, just under and over a block, several blocks, a few hundred KB); they are inserted, replaced,
// grown by concatenation, cut by SUBSTRING, set to NULL and deleted, in single statements and in explicit
// transactions that commit or roll back, and in statements that fail part-way on a repeated key. Between
// scripts the database is closed and reopened, other columns are added and dropped (which rewrites every
// row) and the table is packed. Values are read back whole and through the string functions.

#include "SqlDataManipTestSupport.h"

#include "server/MaintenanceTestSupport.h"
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

using TText = std::optional<std::u16string>;

struct TRow
{
    int32_t N = 0;
    TText C; // CLOB
    TText W; // NCLOB
};
using TModel = std::map<int32_t, TRow>;

// An empty text stored in a BLOB column reads back as NULL.
TText Stored(TText aText)
{
    if (aText && aText->empty()) return std::nullopt;
    return aText;
}

std::u16string Literal(const TText& aText)
{
    if (!aText) return u"NULL";
    std::u16string sql = u"'";
    for (char16_t c : *aText)
    {
        sql += c;
        if (c == u'\'') sql += u'\'';
    }
    return sql + u"'";
}

// A short description of a text for failure messages: its length and a few characters of each end.
std::string Brief(const TText& aText)
{
    if (!aText) return "null";
    const std::u16string& t = *aText;
    if (t.size() <= 24) return "'" + Utf16ToUtf8(t) + "'";
    return std::to_string(t.size()) + " chars '" + Utf16ToUtf8(t.substr(0, 8)) + "..." +
           Utf16ToUtf8(t.substr(t.size() - 8)) + "'";
}

// Where two texts first differ, for failure messages.
std::string Difference(const TText& aGot, const TText& aWanted)
{
    if (aGot == aWanted) return {};
    std::string text = "got " + Brief(aGot) + ", wanted " + Brief(aWanted);
    if (aGot && aWanted)
    {
        size_t i = 0;
        while (i < aGot->size() && i < aWanted->size() && (*aGot)[i] == (*aWanted)[i])
            ++i;
        text += ", first difference at " + std::to_string(i);
    }
    return text;
}

class LargeValueModelTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        Ok(u"CREATE TABLE lv (id INT PRIMARY KEY, n INT, c CLOB, w NCLOB)");
    }

    void Ok(const std::u16string& aText)
    {
        const TRun run = Exec(aText);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(aText.substr(0, 200)) << ": " << Utf16ToUtf8(run.Message);
    }

    void Pack()
    {
        // The statements may hold the table open.
        fStatements.clear();
        TqmAbstractTaskInfo* task = nullptr;
        ASSERT_EQ(fDatabase->TablePack(u"lv", u"", task), 0u) << Utf16ToUtf8(test::LastMessage());
        ASSERT_NE(task, nullptr);
        const TqmTaskStatus status = test::WaitForTask(task);
        qmFree(task);
        EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(test::LastMessage());
    }

    // The bytes of the folder's files but the journals.
    uint64_t FolderBytes()
    {
        uint64_t bytes = 0;
        for (const FileInfo& entry : fFs.ListDirectory(u"/dm/"))
            if (!entry.IsDirectory && entry.Name.find(u".n$2") == std::u16string::npos) bytes += entry.Size;
        return bytes;
    }

    // Every row of a query, each value as a text (NULL as nothing).
    std::vector<std::vector<TText>> Query(const std::u16string& aText)
    {
        std::vector<std::vector<TText>> rows;
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u)
            << Utf16ToUtf8(aText.substr(0, 200)) << ": " << Utf16ToUtf8(test::LastMessage());
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream reply;
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u)
            << Utf16ToUtf8(aText.substr(0, 200)) << ": " << Utf16ToUtf8(test::LastMessage());
        if (!cursor) return rows;
        TTableHold result(qmNew<TqmSqlTableProxy>(nullptr, fProxy,
                                                  dynamic_cast<TqmSqlAbstractCursor*>(cursor), u"result", u"",
                                                  somReadOnly, false),
                          [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (bool more = result->First(); more; more = result->Next())
        {
            std::vector<TText> row;
            for (int32_t i = 0; i < result->FieldCount(); ++i)
            {
                if (result->FieldC(i)->IsHidden()) continue;
                const Variant value = result->FieldC(i)->GetValue(nullptr);
                row.push_back(value.IsNull() ? TText() : TText(value.AsString()));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // The table read through its own table proxy, in key order, against the model.
    void ExpectTable(const TModel& aModel, const std::string& aWhere)
    {
        TTableHold table = Open(u"lv");
        if (table->HasDefaultIndex()) table->SetIndex(table->DefaultIndex());
        auto wanted = aModel.begin();
        int rows = 0;
        for (bool more = table->First(); more; more = table->Next(), ++rows)
        {
            const int32_t id = table->FieldByName(u"id")->GetValue(nullptr).AsInteger();
            if (wanted == aModel.end() || wanted->first != id)
            {
                ADD_FAILURE() << aWhere << ": row " << id << " is not in the model";
                return;
            }
            auto text = [&](const char16_t* aName)
            {
                const Variant value = table->FieldByName(aName)->GetValue(nullptr);
                return value.IsNull() ? TText() : TText(value.AsString());
            };
            EXPECT_EQ(table->FieldByName(u"n")->GetValue(nullptr).AsInteger(), wanted->second.N)
                << aWhere << ": n of row " << id;
            const TText c = text(u"c"), w = text(u"w");
            EXPECT_TRUE(c == wanted->second.C)
                << aWhere << ": c of row " << id << ": " << Difference(c, wanted->second.C);
            EXPECT_TRUE(w == wanted->second.W)
                << aWhere << ": w of row " << id << ": " << Difference(w, wanted->second.W);
            ++wanted;
        }
        EXPECT_EQ(size_t(rows), aModel.size()) << aWhere;
    }

    // SQL's string functions over the stored values, against the same functions over the model's.
    void ExpectFunctions(std::mt19937& aRandom, const TModel& aModel, const std::string& aWhere)
    {
        const int32_t from = int32_t(aRandom() % 5000), count = int32_t(aRandom() % 300);
        const std::u16string needle = RandomText(aRandom, 2, false);
        const std::u16string prefix = RandomText(aRandom, 1, false);
        const std::u16string sql = u"SELECT id, CHAR_LENGTH(c), CHAR_LENGTH(w), SUBSTRING(c FROM " +
                                   Number(from) + u" FOR " + Number(count) + u"), SUBSTRING(w FROM " +
                                   Number(from) + u"), POSITION(" + Literal(needle) + u" IN c), POSITION(" +
                                   Literal(needle) + u" IN w), CASE WHEN c LIKE " + Literal(prefix + u"%") +
                                   u" THEN 1 ELSE 0 END, CASE WHEN w LIKE " + Literal(u"%" + prefix) +
                                   u" THEN 1 ELSE 0 END, CAST(c AS VARCHAR(20)), c || w FROM lv ORDER BY id";
        const auto rows = Query(sql);
        ASSERT_EQ(rows.size(), aModel.size()) << aWhere;
        auto row = rows.begin();
        for (const auto& [id, model] : aModel)
        {
            const std::vector<TText>& got = *row++;
            ASSERT_EQ(got.size(), 11u);
            const std::string where = aWhere + " row " + std::to_string(id) + " " + Utf16ToUtf8(sql);
            EXPECT_EQ(got[0], Number(id)) << where;
            auto length = [](const TText& aText)
            { return aText ? TText(Number(int64_t(aText->size()))) : TText(); };
            EXPECT_EQ(got[1], length(model.C)) << where;
            EXPECT_EQ(got[2], length(model.W)) << where;
            // SUBSTRING counts from 1; a span before the first character is clamped. Its result column
            // is a memo, where an empty text reads as NULL.
            auto substring = [](const TText& aText, int32_t aFrom, int64_t aCount) -> TText
            {
                if (!aText) return std::nullopt;
                int64_t start = aFrom, end = int64_t(aFrom) + aCount;
                start = std::max<int64_t>(start, 1);
                end = std::min<int64_t>(end, int64_t(aText->size()) + 1);
                if (end <= start) return std::nullopt;
                return aText->substr(size_t(start - 1), size_t(end - start));
            };
            EXPECT_TRUE(got[3] == substring(model.C, from, count))
                << where << ": " << Difference(got[3], substring(model.C, from, count));
            EXPECT_TRUE(got[4] == substring(model.W, from, int64_t(1) << 40))
                << where << ": " << Difference(got[4], substring(model.W, from, int64_t(1) << 40));
            auto position = [&](const TText& aText) -> TText
            {
                // A NULL operand gives 0.
                if (!aText) return u"0";
                const size_t at = aText->find(needle);
                return Number(at == std::u16string::npos ? 0 : int64_t(at) + 1);
            };
            EXPECT_EQ(got[5], position(model.C)) << where;
            EXPECT_EQ(got[6], position(model.W)) << where;
            const bool starts = model.C && model.C->compare(0, prefix.size(), prefix) == 0;
            const bool ends = model.W && model.W->size() >= prefix.size() &&
                              model.W->compare(model.W->size() - prefix.size(), prefix.size(), prefix) == 0;
            EXPECT_EQ(got[7], Number(starts)) << where;
            EXPECT_EQ(got[8], Number(ends)) << where;
            EXPECT_EQ(got[9], model.C ? TText(model.C->substr(0, 20)) : TText()) << where;
            const TText joined = model.C && model.W ? TText(*model.C + *model.W) : TText();
            EXPECT_TRUE(got[10] == joined) << where << ": " << Difference(got[10], joined);
        }
    }

    // Text of aLength characters: letters, digits, blanks and quotes; for a wide memo also characters
    // beyond Latin-1.
    static std::u16string RandomText(std::mt19937& aRandom, size_t aLength, bool aWide)
    {
        static const std::u16string cNarrow = u"abcdefghijklmnopqrstuvwxyz0123456789 '";
        static const std::u16string cWide = u"\u00e9\u03b1\u4e2d\u0416\u20ac";
        std::u16string text(aLength, u' ');
        for (char16_t& c : text)
        {
            const uint32_t r = aRandom() % 64;
            c = aWide && r >= 60 ? cWide[r % cWide.size()] : cNarrow[r % cNarrow.size()];
        }
        return text;
    }

    // A length near one of the edges of the BLOB store, in bytes: inside the root, one data segment,
    // about a block's payload and its multiples, up to a few hundred KB.
    static size_t RandomBytes(std::mt19937& aRandom)
    {
        static const size_t cEdges[] = {0, 1, 11, 12, 13, 255, 1024, 4096, 8192, 16384, 32768, 65536, 131072};
        const uint32_t pick = aRandom() % 100;
        if (pick < 3) return 150000 + aRandom() % 150000;
        const size_t edge = cEdges[aRandom() % std::size(cEdges)];
        if (edge <= 13) return edge;
        // Around the edge: the block and segment headers sit within a few dozen bytes below it.
        const size_t below = aRandom() % 64;
        return aRandom() % 4 ? edge - below : edge + aRandom() % 16;
    }

    TText RandomValue(std::mt19937& aRandom, bool aWide)
    {
        if (aRandom() % 8 == 0) return std::nullopt;
        const size_t bytes = RandomBytes(aRandom);
        return RandomText(aRandom, aWide ? bytes / 2 : bytes, aWide);
    }

    struct TCondition
    {
        std::u16string Sql;
        std::function<bool(int32_t, const TRow&)> Holds;
    };

    TCondition RandomCondition(std::mt19937& aRandom)
    {
        const int32_t x = int32_t(aRandom() % 24);
        switch (aRandom() % 5)
        {
        case 0:
        case 1:
            return {u"id = " + Number(x), [=](int32_t aId, const TRow&) { return aId == x; }};
        case 2:
            return {u"id BETWEEN " + Number(x) + u" AND " + Number(x + 3),
                    [=](int32_t aId, const TRow&) { return aId >= x && aId <= x + 3; }};
        case 3:
            return {u"c IS NULL", [](int32_t, const TRow& aRow) { return !aRow.C; }};
        default:
            return {u"CHAR_LENGTH(w) > " + Number(x * 500),
                    [=](int32_t, const TRow& aRow) { return aRow.W && int64_t(aRow.W->size()) > x * 500; }};
        }
    }

    // One random statement applied to aModel: its text and rows affected, or nothing when it must fail.
    std::optional<int32_t> RandomStatement(std::mt19937& aRandom, TModel& aModel, std::u16string& aSql)
    {
        auto forEach = [&](const TCondition& aWhere, const std::function<void(TRow&)>& aChange)
        {
            int32_t count = 0;
            for (auto& [id, row] : aModel)
                if (aWhere.Holds(id, row))
                {
                    aChange(row);
                    ++count;
                }
            return count;
        };
        switch (aRandom() % 9)
        {
        case 0:
        case 1:
        {
            // One to three rows; now and then a key that is there already, on any of them.
            const int count = 1 + int(aRandom() % 3);
            aSql = u"INSERT INTO lv (id, n, c, w) VALUES ";
            TModel after = aModel;
            bool fails = false;
            for (int i = 0; i < count; ++i)
            {
                int32_t id = int32_t(aRandom() % 24);
                if (aRandom() % 6 && after.count(id))
                    for (id = 24; after.count(id); ++id)
                    {
                    }
                TRow row;
                row.N = int32_t(aRandom() % 100);
                row.C = RandomValue(aRandom, false);
                row.W = RandomValue(aRandom, true);
                aSql += (i ? u", (" : u"(") + Number(id) + u", " + Number(row.N) + u", " + Literal(row.C) +
                        u", " + Literal(row.W) + u")";
                fails = fails || after.count(id) != 0;
                row.C = Stored(row.C);
                row.W = Stored(row.W);
                after[id] = row;
            }
            if (fails) return std::nullopt;
            aModel = after;
            return count;
        }
        case 2:
        {
            // A new value for one or both columns.
            const TCondition where = RandomCondition(aRandom);
            const TText c = RandomValue(aRandom, false), w = RandomValue(aRandom, true);
            const uint32_t which = aRandom() % 3;
            aSql = u"UPDATE lv SET " +
                   (which == 0   ? u"c = " + Literal(c)
                    : which == 1 ? u"w = " + Literal(w)
                                 : u"c = " + Literal(c) + u", w = " + Literal(w)) +
                   u" WHERE " + where.Sql;
            return forEach(where,
                           [&](TRow& aRow)
                           {
                               if (which != 1) aRow.C = Stored(c);
                               if (which != 0) aRow.W = Stored(w);
                           });
        }
        case 3:
        {
            // Growing by a tail; NULL stays NULL.
            const TCondition where = RandomCondition(aRandom);
            const std::u16string tail = RandomText(aRandom, RandomBytes(aRandom) % 20000, false);
            aSql = u"UPDATE lv SET c = c || " + Literal(tail) + u", w = w || " + Literal(tail) + u" WHERE " +
                   where.Sql;
            return forEach(where,
                           [&](TRow& aRow)
                           {
                               if (aRow.C) aRow.C = Stored(*aRow.C + tail);
                               if (aRow.W) aRow.W = Stored(*aRow.W + tail);
                           });
        }
        case 4:
        {
            // Shrinking to a part, possibly empty.
            const TCondition where = RandomCondition(aRandom);
            const int32_t from = 1 + int32_t(aRandom() % 5000), count = int32_t(RandomBytes(aRandom) / 2);
            aSql = u"UPDATE lv SET c = SUBSTRING(c FROM " + Number(from) + u" FOR " + Number(count) +
                   u"), w = SUBSTRING(w FROM " + Number(from) + u" FOR " + Number(count) + u") WHERE " +
                   where.Sql;
            auto cut = [&](TText& aText)
            {
                if (!aText) return;
                aText = aText->size() < size_t(from) ? std::u16string()
                                                     : aText->substr(size_t(from - 1), size_t(count));
                aText = Stored(aText);
            };
            return forEach(where,
                           [&](TRow& aRow)
                           {
                               cut(aRow.C);
                               cut(aRow.W);
                           });
        }
        case 5:
        {
            const TCondition where = RandomCondition(aRandom);
            const bool c = aRandom() % 2;
            aSql = u"UPDATE lv SET " + std::u16string(c ? u"c" : u"w") + u" = NULL WHERE " + where.Sql;
            return forEach(where, [&](TRow& aRow) { (c ? aRow.C : aRow.W).reset(); });
        }
        case 6:
        {
            // Changes to other columns leave the values where they are; a key move that meets another
            // row fails after the first rows have moved.
            const TCondition where = RandomCondition(aRandom);
            if (aRandom() % 2)
            {
                aSql = u"UPDATE lv SET n = n + 1 WHERE " + where.Sql;
                return forEach(where, [](TRow& aRow) { ++aRow.N; });
            }
            const int32_t to = int32_t(aRandom() % 30);
            const TText c = RandomValue(aRandom, false);
            aSql = u"UPDATE lv SET id = " + Number(to) + u", c = " + Literal(c) + u" WHERE " + where.Sql;
            TModel after;
            int32_t count = 0;
            bool fails = false;
            for (const auto& [id, row] : aModel)
            {
                if (!where.Holds(id, row)) continue;
                ++count;
                TRow moved = row;
                moved.C = Stored(c);
                after[to] = moved;
            }
            for (const auto& [id, row] : aModel)
                if (!where.Holds(id, row))
                {
                    fails = fails || after.count(id);
                    after[id] = row;
                }
            if (fails || count > 1) return std::nullopt;
            aModel = after;
            return count;
        }
        default:
        {
            const TCondition where = RandomCondition(aRandom);
            aSql = u"DELETE FROM lv WHERE " + where.Sql;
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
};

TEST_F(LargeValueModelTest, RandomScriptsKeepTheModelsValues)
{
    const uint32_t seed = test::TestSeed(1216);
    std::mt19937 random(seed);
    TModel model;
    bool extra = false; // the column "x" added by ALTER TABLE
    const int scripts = 35 * test::ScaledRounds();
    for (int script = 0; script < scripts; ++script)
    {
        const std::string where = "seed " + std::to_string(seed) + " script " + std::to_string(script);
        SCOPED_TRACE(where);
        TModel after = model;
        std::optional<int32_t> affected;
        bool fails = false;
        const std::u16string text = RandomScript(
            random, model, after,
            [&](TModel& aModel, std::u16string& aSql) { return RandomStatement(random, aModel, aSql); },
            affected, fails);
        const TRun run = Exec(text);
        const std::string shown = Utf16ToUtf8(text.substr(0, 300));
        if (fails)
            EXPECT_NE(run.Code, 0u) << shown;
        else
        {
            ASSERT_EQ(run.Code, 0u) << shown << ": " << Utf16ToUtf8(run.Message);
            if (affected)
            {
                EXPECT_EQ(run.RowsAffected, *affected) << shown;
            }
            model = after;
        }
        ExpectTable(model, where + " after " + shown);
        if (HasFailure()) return;

        switch (random() % 12)
        {
        case 0:
            Reopen();
            ExpectTable(model, where + " reopened");
            break;
        case 1:
            // Adding or dropping another column rewrites every row with its values.
            Ok(extra ? u"ALTER TABLE lv DROP x" : u"ALTER TABLE lv ADD x INT DEFAULT 3");
            extra = !extra;
            ExpectTable(model, where + (extra ? " column added" : " column dropped"));
            break;
        case 2:
            Pack();
            ExpectTable(model, where + " packed");
            break;
        case 3:
        case 4:
            ExpectFunctions(random, model, where);
            break;
        default:
            break;
        }
        if (HasFailure()) return;
    }
    Reopen();
    ExpectTable(model, "at the end, reopened");
    ExpectFunctions(random, model, "at the end");
}

// Replacing values over and over reuses the space of the old ones, whether they are replaced in place,
// deleted with their row and inserted again, replaced in a transaction that is rolled back, or replaced and
// grown in one that commits: the files stay within a bound set by the largest values alive at once.
TEST_F(LargeValueModelTest, ReplacedValuesReuseTheirSpace)
{
    const uint32_t seed = test::TestSeed(1216);
    std::mt19937 random(seed);
    TModel model;
    for (int32_t id = 0; id < 4; ++id)
    {
        Ok(u"INSERT INTO lv (id, n) VALUES (" + Number(id) + u", 0)");
        model[id] = TRow();
    }
    enum TMode
    {
        mReplace,
        mRolledBack,
        mDeleteInsert,
        mReplaceGrow
    };
    const size_t largest = 60000;
    const int cycles = 25 * test::ScaledRounds();
    for (TMode mode : {mReplace, mRolledBack, mDeleteInsert, mReplaceGrow})
        for (int cycle = 0; cycle < cycles; ++cycle)
        {
            SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + std::to_string(mode) + " cycle " +
                         std::to_string(cycle));
            const int32_t id = int32_t(random() % 4);
            const std::u16string key = Number(id);
            const TText c = RandomText(random, random() % largest, false),
                        w = RandomText(random, random() % (largest / 2), true);
            const std::u16string set =
                u"UPDATE lv SET c = " + Literal(c) + u", w = " + Literal(w) + u" WHERE id = " + key;
            switch (mode)
            {
            case mReplace:
                Ok(set);
                break;
            case mRolledBack:
                Ok(u"START TRANSACTION; " + set + u"; ROLLBACK");
                continue;
            case mDeleteInsert:
                Ok(u"START TRANSACTION; DELETE FROM lv WHERE id = " + key +
                   u"; INSERT INTO lv (id, n, c, w) VALUES (" + key + u", 0, " + Literal(c) + u", " +
                   Literal(w) + u"); COMMIT");
                break;
            case mReplaceGrow:
                Ok(u"START TRANSACTION; " + set + u"; UPDATE lv SET c = c || 'x' WHERE id = " + key +
                   u"; COMMIT");
                break;
            }
            model[id].C = Stored(mode == mReplaceGrow ? TText(*c + u"x") : c);
            model[id].W = Stored(w);
            if (HasFatalFailure()) return;
        }
    ExpectTable(model, "after the cycles");
    // Four rows of at most 60 KB in each column take well under 1 MB; cycles that never reused space
    // would leave about 15 MB behind.
    EXPECT_LT(FolderBytes(), uint64_t(2) << 20);
}

// A statement that fails on a later row leaves no trace of the values it had written before.
TEST_F(LargeValueModelTest, FailedStatementsLeaveNoHalfWrittenValue)
{
    const std::u16string big(70000, u'b'), other(9000, u'o');
    Ok(u"INSERT INTO lv (id, n, c, w) VALUES (1, 1, 'one', 'one'), (2, 2, '" + other + u"', NULL)");
    struct TCase
    {
        std::u16string Sql;
    };
    const TCase cases[] = {
        {u"INSERT INTO lv (id, n, c, w) VALUES (3, 3, '" + big + u"', '" + big + u"'), (1, 9, 'x', 'x')"},
        {u"UPDATE lv SET id = 5, c = '" + big + u"', w = '" + big + u"'"},
        {u"START TRANSACTION; UPDATE lv SET c = '" + big +
         u"' WHERE id = 1; INSERT INTO lv (id) VALUES (2); COMMIT"},
    };
    TModel model;
    model[1] = {1, u"one", u"one"};
    model[2] = {2, other, std::nullopt};
    for (const TCase& c : cases)
    {
        const std::string shown = Utf16ToUtf8(c.Sql.substr(0, 120));
        EXPECT_NE(Exec(c.Sql).Code, 0u) << shown;
        ExpectTable(model, shown);
    }
    Reopen();
    ExpectTable(model, "reopened");
}

// Values copied into another table by INSERT ... SELECT are the copy's own: changing, cutting and deleting
// the source rows, closing and packing leave them as they were copied.
TEST_F(LargeValueModelTest, CopiedValuesAreIndependentOfTheirSource)
{
    const std::u16string big(70000, u'b'), mid(5000, u'm');
    Ok(u"INSERT INTO lv (id, n, c, w) VALUES (1, 1, '" + big + u"', '" + mid + u"'), (2, 2, 'short', '" +
       big + u"')");
    Ok(u"CREATE TABLE lv2 (id INT PRIMARY KEY, n INT, c CLOB, w NCLOB)");
    Ok(u"INSERT INTO lv2 SELECT * FROM lv");
    Ok(u"INSERT INTO lv SELECT id + 10, n, c, w FROM lv");
    const std::u16string changes[] = {
        u"UPDATE lv SET c = 'x' || c, w = SUBSTRING(w FROM 3 FOR 7) WHERE id < 10",
        u"UPDATE lv SET c = w, w = c WHERE id = 11", u"DELETE FROM lv WHERE id = 2",
        u"INSERT INTO lv (id, n, c, w) VALUES (3, 0, 'ccc', '" + mid + u"')"};
    for (const std::u16string& change : changes)
        Ok(change);
    TModel model;
    model[1] = {1, u"x" + big, u"mmmmmmm"};
    model[3] = {0, u"ccc", mid};
    model[11] = {1, mid, big};
    model[12] = {2, u"short", big};
    ExpectTable(model, "source changed");
    const auto copies = Query(u"SELECT id, c, w FROM lv2 ORDER BY id");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_TRUE(copies[0] == (std::vector<TText>{u"1", big, mid}));
    EXPECT_TRUE(copies[1] == (std::vector<TText>{u"2", u"short", big}));
    Reopen();
    Pack();
    ExpectTable(model, "source reopened and packed");
    EXPECT_TRUE(Query(u"SELECT id, c, w FROM lv2 ORDER BY id") == copies);
}

// Changing the column's type carries every value over whole, between memo and wide memo in both
// directions, and into a bounded text column cut to its size when best fit is asked for.
TEST_F(LargeValueModelTest, ChangingTheColumnTypeCarriesLargeValues)
{
    std::mt19937 random(test::TestSeed(1216));
    const std::u16string big = RandomText(random, 70000, false), edge = RandomText(random, 12, false);
    Ok(u"INSERT INTO lv (id, n, c) VALUES (1, 1, " + Literal(big) + u"), (2, 2, " + Literal(edge) +
       u"), (3, 3, NULL), (4, 4, '')");
    TModel model;
    model[1] = {1, big, std::nullopt};
    model[2] = {2, edge, std::nullopt};
    model[3] = {3, std::nullopt, std::nullopt};
    model[4] = {4, std::nullopt, std::nullopt};
    struct TCase
    {
        const char16_t* Alter;
        size_t Kept; // characters each value keeps
    };
    for (const TCase& c : {TCase{u"ALTER TABLE lv ALTER c CAST AS NCLOB IGNORE", 0},
                           TCase{u"ALTER TABLE lv ALTER c CAST AS CLOB IGNORE", 0},
                           TCase{u"ALTER TABLE lv ALTER c CAST AS VARCHAR(100) IGNORE WITH BESTFIT", 100},
                           TCase{u"ALTER TABLE lv ALTER c CAST AS NCLOB IGNORE", 0}})
    {
        Ok(c.Alter);
        if (c.Kept)
            for (auto& [id, row] : model)
                if (row.C) row.C = row.C->substr(0, c.Kept);
        ExpectTable(model, Utf16ToUtf8(c.Alter));
    }
}

} // namespace
} // namespace qm::sqltest
