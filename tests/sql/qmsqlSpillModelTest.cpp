// Statements whose tables, result tables, sorts and join indexes outgrow the block cache: the same
// random statements over three tables of a thousand or so wide rows run with a cache that holds
// everything and with the smallest cache the engine takes (1 MB, so that blocks of the tables, of the
// results and of the temporary tables are evicted and read back mid-statement; once without a temporary
// store, once with one), and must give the same rows, in order where ORDER BY fixes it. ORDER BY on several
// keys with text and DESC, DISTINCT, GROUP BY with aggregates, UNION and UNION ALL, joins of two and three
// tables with and without indexes, IN subqueries and TOP; then updates, deletes and inserts driven by such
// queries inside a transaction that rolls back (the tables must be as before) or commits, the tables compared
// at the end.

#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "server/qmsrServerEngine.h"
#include "storage/qmsrBufferManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// The statements of one seed, built once and run on both caches.
struct TWorkload
{
    std::vector<std::u16string> Setup;
    // A query and whether its ORDER BY fixes the order of its rows.
    struct TQuery
    {
        std::u16string Text;
        bool Ordered;
    };
    std::vector<TQuery> Queries;
    // Transactions of data changes: the changes, a query read inside, and commit or rollback.
    struct TChange
    {
        std::vector<std::u16string> Changes;
        std::u16string Inside;
        bool Commit;
    };
    std::vector<TChange> Changes;
};

// What one run saw.
struct TOutcome
{
    std::vector<TRows> Results;
    int64_t Evictions = 0;
};

const char16_t* const cTables[] = {u"a", u"b", u"c"};
const int32_t cRows[] = {1400, 1000, 700};
// Queries whose results are held open while the rest run.
constexpr size_t cHeld = 5;

class SpillModelTest : public RowBagFixture
{
  protected:
    // The engine closed and opened again with a cache of aMegaBytes, on the database in aFolder.
    void OpenWith(int32_t aMegaBytes, const std::u16string& aFolder, int32_t aTempStore = 0)
    {
        fStatements.clear();
        ReleaseDatabaseProxy(fProxy);
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        fEngine = NewEngine();
        fEngine->SetMaxRAM(aMegaBytes);
        fEngine->SetTempStoreSize(aTempStore);
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fEngine->SetSqlEngine(fSql);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, aFolder);
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    }

    static std::u16string Text(std::mt19937& aRandom)
    {
        // Three hundred names in two cases, so that a case-blind order has ties the id must break.
        const int32_t n = int32_t(aRandom() % 300);
        return (aRandom() % 2 ? u"'Nm" : u"'nm") + IntToStr(n % 150) + u"'";
    }
    static std::u16string Wide(std::mt19937& aRandom, int32_t aRow)
    {
        std::u16string w = u"'" + IntToStr(aRow) + u":";
        const int32_t length = 40 + int32_t(aRandom() % 150);
        for (int32_t i = 0; i < length; ++i)
            w += char16_t(u'a' + aRandom() % 26);
        return w + u"'";
    }

    static TWorkload MakeWorkload(uint32_t aSeed)
    {
        std::mt19937 random(aSeed);
        TWorkload load;
        auto maybe = [&](const std::u16string& aValue)
        { return random() % 10 == 0 ? std::u16string(u"NULL") : aValue; };
        for (size_t t = 0; t < std::size(cTables); ++t)
        {
            const std::u16string table = cTables[t];
            load.Setup.push_back(u"CREATE TABLE " + table +
                                 u" (id INTEGER, k INTEGER, g SMALLINT, f DOUBLE PRECISION, tx VARCHAR(30), "
                                 u"w VARCHAR(200), d DATE)");
            for (int32_t from = 0; from < cRows[t]; from += 250)
            {
                std::u16string insert = u"INSERT INTO " + table + u" (id, k, g, f, tx, w, d) VALUES ";
                for (int32_t r = from; r < std::min(from + 250, cRows[t]); ++r)
                    insert += (r > from ? u", (" : u"(") + IntToStr(r + 1) + u", " +
                              maybe(IntToStr(int32_t(random() % 1000))) + u", " +
                              maybe(IntToStr(int32_t(random() % 7))) + u", " +
                              maybe(IntToStr(int32_t(random() % 80) - 20) + u".25") + u", " +
                              maybe(Text(random)) + u", " + maybe(Wide(random, r)) + u", " +
                              maybe(u"DATE '2021-0" + IntToStr(1 + int32_t(random() % 9)) + u"-1" +
                                    IntToStr(int32_t(random() % 10)) + u"'") +
                              u")";
                load.Setup.push_back(insert);
            }
        }
        for (const char16_t* index :
             {u"CREATE UNIQUE INDEX a_id ON a (id)", u"CREATE INDEX a_k ON a (k)",
              u"CREATE INDEX a_txd ON a (tx, d DESC)", u"CREATE INDEX a_g ON a (g DESC)",
              u"CREATE INDEX b_k ON b (k)", u"CREATE INDEX b_tx ON b (tx IGNORE CASE)"})
            load.Setup.push_back(index);

        auto pick = [&](std::initializer_list<const char16_t*> aOf)
        { return std::u16string(aOf.begin()[random() % aOf.size()]); };
        auto table = [&] { return pick({u"a", u"b", u"c"}); };
        auto condition = [&](const std::u16string& aAlias) -> std::u16string
        {
            const std::u16string c = aAlias + u".";
            switch (random() % 7)
            {
            case 0:
                return c + u"g = " + IntToStr(int32_t(random() % 7));
            case 1:
            {
                const int32_t low = int32_t(random() % 900);
                return c + u"k BETWEEN " + IntToStr(low) + u" AND " +
                       IntToStr(low + 100 + int32_t(random() % 300));
            }
            case 2:
                return c + u"tx LIKE '" + pick({u"N", u"n", u"nm1", u"Nm2"}) + u"%'";
            case 3:
                return c + u"f > " + IntToStr(int32_t(random() % 60) - 20);
            case 4:
                return c + u"w IS NOT NULL AND " + c + u"g <> " + IntToStr(int32_t(random() % 7));
            case 5:
                return c + u"d >= DATE '2021-0" + IntToStr(1 + int32_t(random() % 9)) + u"-15'";
            default:
                return c + u"k < " + IntToStr(int32_t(random() % 1000)) + u" OR " + c + u"tx IS NULL";
            }
        };
        auto order = [&](const std::u16string& aAlias)
        {
            std::u16string keys;
            const int32_t count = 1 + int32_t(random() % 3);
            for (int32_t i = 0; i < count; ++i)
                keys += (i ? u", " : u"") + aAlias + u"." + pick({u"tx", u"w", u"g", u"f", u"d", u"k"}) +
                        (random() % 2 ? u" DESC" : u"");
            return keys + u", " + aAlias + u".id" + (random() % 2 ? u" DESC" : u"");
        };
        for (int32_t q = 0; q < 24; ++q)
        {
            const std::u16string t = table(), u = table();
            switch (q % 9)
            {
            case 0:
                load.Queries.push_back({u"SELECT x.id, x.tx, x.w, x.d FROM " + t + u" x WHERE " +
                                            condition(u"x") + u" ORDER BY " + order(u"x"),
                                        true});
                break;
            case 1:
                // Sorted by the engine, compared as a bag: keys equal but for case may come in either order.
                load.Queries.push_back({u"SELECT DISTINCT x.tx, x.g" +
                                            (random() % 2 ? std::u16string(u", x.w") : u"") + u" FROM " + t +
                                            u" x" + (random() % 2 ? u" ORDER BY x.g DESC, x.tx" : u""),
                                        false});
                break;
            case 2:
                load.Queries.push_back(
                    {u"SELECT x.g, x.tx, COUNT(*), SUM(x.k), MIN(x.w), MAX(x.f), COUNT(DISTINCT x.d) FROM " +
                         t + u" x WHERE " + condition(u"x") + u" GROUP BY x.g, x.tx" +
                         (random() % 2 ? u" ORDER BY 3 DESC, 5" : u""),
                     false});
                break;
            case 3:
                load.Queries.push_back({u"SELECT x.k, x.tx, x.w FROM " + t + u" x WHERE " + condition(u"x") +
                                            (random() % 2 ? u" UNION ALL " : u" UNION ") +
                                            u"SELECT y.k, y.tx, y.w FROM " + u + u" y WHERE " +
                                            condition(u"y"),
                                        false});
                break;
            case 4:
                // On k: a and b have indexes on it, c none.
                load.Queries.push_back({u"SELECT x.id, y.id, x.w, y.tx FROM " + t + u" x JOIN " + u +
                                            u" y ON x.k = y.k WHERE " + condition(u"x"),
                                        false});
                break;
            case 5:
                load.Queries.push_back({u"SELECT x.id, y.id, z.id, z.w FROM a x JOIN b y ON x.k = y.k JOIN c "
                                        u"z ON z.id = y.id WHERE " +
                                            condition(u"z"),
                                        false});
                break;
            case 6:
                // Text keys without an index, case-blind on b's index.
                load.Queries.push_back({u"SELECT x.id, y.id, y.g FROM " + t + u" x " +
                                            pick({u"JOIN", u"LEFT JOIN"}) + u" " + u +
                                            u" y ON x.tx = y.tx AND x.g = y.g WHERE " + condition(u"x"),
                                        false});
                break;
            case 7:
                load.Queries.push_back({u"SELECT x.id, x.w FROM " + t + u" x WHERE x.k " +
                                            (random() % 3 ? u"IN" : u"NOT IN") + u" (SELECT y.k FROM " + u +
                                            u" y WHERE " + condition(u"y") + u" AND y.k IS NOT NULL)",
                                        false});
                break;
            default:
                load.Queries.push_back({u"SELECT TOP " + IntToStr(1 + int32_t(random() % 400)) +
                                            u" x.id, x.tx, x.w FROM " + t + u" x ORDER BY " + order(u"x"),
                                        true});
                break;
            }
        }
        for (int32_t c = 0; c < 4; ++c)
        {
            TWorkload::TChange change;
            change.Commit = c % 2 == 1;
            change.Changes = {
                u"UPDATE a SET w = w || 'u', k = k + 1 WHERE id IN (SELECT y.id FROM b y WHERE " +
                    condition(u"y") + u")",
                u"DELETE FROM b WHERE k IN (SELECT z.k FROM c z WHERE " + condition(u"z") + u")",
                u"INSERT INTO c (id, k, g, f, tx, w, d) SELECT x.id + " + IntToStr(10000 * (c + 1)) +
                    u", x.k, x.g, x.f, x.tx, x.w, x.d FROM a x WHERE " + condition(u"x"),
                u"UPDATE c SET tx = 'moved' WHERE id IN (SELECT DISTINCT y.id FROM b y JOIN a x ON x.k = y.k "
                u"WHERE " +
                    condition(u"x") + u")"};
            change.Inside = u"SELECT x.g, COUNT(*), MIN(x.w), MAX(x.tx) FROM c x GROUP BY x.g";
            load.Changes.push_back(change);
        }
        return load;
    }

    // Every row of every table, in id order.
    TRows Dump()
    {
        TRows all;
        for (const char16_t* table : cTables)
        {
            const TRows rows = Ordered(u"SELECT * FROM " + std::u16string(table) + u" ORDER BY id");
            all.push_back(std::u16string(table) + u":" + IntToStr(int32_t(rows.size())));
            all.insert(all.end(), rows.begin(), rows.end());
        }
        return all;
    }

    TOutcome Run(const TWorkload& aLoad, int32_t aMegaBytes, const std::u16string& aFolder,
                 int32_t aTempStore = 0)
    {
        OpenWith(aMegaBytes, aFolder, aTempStore);
        TOutcome outcome;
        for (const std::u16string& text : aLoad.Setup)
        {
            const TRun run = Exec(text);
            EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(text.substr(0, 200)) << ": " << Utf16ToUtf8(run.Message);
        }
        // The results of the first queries stay open, unread, while the others run and push their
        // blocks out; read afterwards they must hold the rows read at once.
        std::vector<TqmAbstractCursor*> held;
        for (size_t q = 0; q < cHeld; ++q)
        {
            TqmSqlStatement* statement = KeptStatement();
            EXPECT_EQ(statement->Prepare(stQuery, aLoad.Queries[q].Text, nullptr), 0u)
                << Utf16ToUtf8(test::LastMessage());
            held.push_back(StartRun(statement, {}));
        }
        for (const TWorkload::TQuery& query : aLoad.Queries)
            outcome.Results.push_back(query.Ordered ? Ordered(query.Text) : Bag(query.Text));
        for (size_t q = 0; q < cHeld; ++q)
        {
            TRows rows = held[q] ? SplitRows(ReadRows(held[q])) : TRows{u"error: no cursor"};
            if (!aLoad.Queries[q].Ordered) std::sort(rows.begin(), rows.end());
            EXPECT_EQ(rows, outcome.Results[q]) << "held open: " << Utf16ToUtf8(aLoad.Queries[q].Text);
        }
        for (const TWorkload::TChange& change : aLoad.Changes)
        {
            // One script: the transaction ends with the statement that started it.
            const TRows before = change.Commit ? TRows() : Dump();
            std::u16string script = u"START TRANSACTION; ";
            for (const std::u16string& text : change.Changes)
                script += text + u"; ";
            script += change.Inside + (change.Commit ? u"; COMMIT" : u"; ROLLBACK");
            // The script hands back the query's result: its rows after COMMIT, none after ROLLBACK, which
            // takes back the result table it filled inside the transaction.
            const TRows inside = Bag(script);
            EXPECT_FALSE(Failed(inside)) << Utf16ToUtf8(script) << ": " << Show(inside);
            outcome.Results.push_back(inside);
            if (!change.Commit) EXPECT_EQ(Dump(), before) << "rolled back: " << Utf16ToUtf8(script);
        }
        outcome.Results.push_back(Dump());
        outcome.Evictions = fEngine->BufferManager()->CacheEvictions(cbsMapped);
        return outcome;
    }
};

TEST_F(SpillModelTest, SmallCacheGivesTheRowsOfABigOne)
{
    const uint32_t seed = 1;
    const TWorkload load = MakeWorkload(seed);
    const TOutcome big = Run(load, 512, u"/big/");
    // The smallest cache without a temporary store, so that evicted images are dropped or written to
    // their files, and with one, where they are kept.
    struct TSmall
    {
        int32_t TempStore;
        const char16_t* Folder;
    };
    for (const TSmall& config : {TSmall{0, u"/small/"}, TSmall{10, u"/stored/"}})
    {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", temporary store " +
                     std::to_string(config.TempStore));
        const TOutcome small = Run(load, 1, config.Folder, config.TempStore);
        // The small cache must really have evicted; the big one need not.
        EXPECT_GT(small.Evictions, 1000);
        ASSERT_EQ(big.Results.size(), small.Results.size());
        size_t at = 0;
        for (const TWorkload::TQuery& query : load.Queries)
        {
            EXPECT_FALSE(Failed(big.Results[at])) << Utf16ToUtf8(query.Text) << ": " << Show(big.Results[at]);
            EXPECT_EQ(small.Results[at], big.Results[at])
                << Utf16ToUtf8(query.Text) << "\n small: " << Show(small.Results[at])
                << "\n big: " << Show(big.Results[at]);
            ++at;
        }
        for (; at < big.Results.size(); ++at)
            EXPECT_EQ(small.Results[at], big.Results[at])
                << "change result " << at << "\n small: " << Show(small.Results[at])
                << "\n big: " << Show(big.Results[at]);
    }
}

} // namespace
} // namespace qm::sqltest
