// Statements stopped at each of their timeout checks in turn, the first, the second, ... until one runs
// through: every stop answers 15461 and leaves the tables as they were (rows, BLOBs and every index in
// agreement with the records, the schema unchanged), the next statement runs, and after the sweep the
// engine reopened on the same files sees the same.

#include "SqlRowBagTestSupport.h"

#include "foundation/qmllSync.h"
#include "platform/Format.h"
#include "storage/qmsrTimeoutHandling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qm::sqltest
{
namespace
{

// Enough rows that the sorts, the row loops of the changes and the index builds check a few times.
constexpr int32_t cRows = 300;

class CancelSweepTest : public RowBagFixture
{
  protected:
    void TearDown() override
    {
        qmStopAtCheck(0);
        RowBagFixture::TearDown();
    }

    // "w": an id, a key, a group, a text and a BLOB, with an index on each of the first four; "v" a
    // smaller table to join with.
    void BuildTables()
    {
        ASSERT_NO_FATAL_FAILURE(ExecAll(
            {u"CREATE TABLE w (id INTEGER, k INTEGER, g SMALLINT, tx VARCHAR(30), b CLOB)",
             u"CREATE UNIQUE INDEX wid ON w (id)", u"CREATE INDEX wk ON w (k)",
             u"CREATE INDEX wg ON w (g, k)", u"CREATE INDEX wtx ON w (tx)",
             u"CREATE TABLE v (id INTEGER, k INTEGER, tx VARCHAR(30))", u"CREATE INDEX vk ON v (k)"}));
        for (int32_t from = 0; from < cRows; from += 150)
        {
            std::u16string w = u"INSERT INTO w VALUES ", v = u"INSERT INTO v VALUES ";
            for (int32_t r = from; r < from + 150; ++r)
            {
                const std::u16string id = IntToStr(r), k = IntToStr((r * 7919) % 613);
                const std::u16string tx = u"'t" + IntToStr(r % 97) + u"'";
                w += (r > from ? u", (" : u"(") + id + u", " + k + u", " + IntToStr(r % 9) + u", " + tx +
                     (r % 5 == 0
                          ? std::u16string(u", NULL)")
                          : u", '" + std::u16string(size_t(8 + r % 40), char16_t(u'a' + r % 26)) + u"')");
                if (r % 3 == 0) v += (r > from ? u", (" : u"(") + id + u", " + k + u", " + tx + u")";
            }
            ASSERT_NO_FATAL_FAILURE(ExecAll({w.c_str(), v.c_str()}));
        }
    }

    // The ids of table aTable read in the order of index aIndex (the records' order for an empty name),
    // sorted; a failure as the only id -1.
    std::vector<int64_t> IdsThrough(const std::u16string& aTable, const std::u16string& aIndex)
    {
        TqmAbstractCursor* cursor = nullptr;
        if (fDatabase->CursorOpen(cursor, aTable, u"", omReadOnly, smShared, 5000, false) != 0) return {-1};
        std::vector<int64_t> ids;
        if (!aIndex.empty() && cursor->SwitchToIndex(aIndex, -1, false) != 0) ids.push_back(-2);
        PqmByteArray record = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        while (ids.empty() || ids.back() >= 0)
        {
            const uint32_t code = cursor->RecordGetNext(qmltNoLock, record);
            if (code != 0) break;
            ids.push_back(cursor->GetFieldByIndexAsVariant(record, 0).AsInt64());
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Everything a stopped statement must leave as it was: the rows in full and each index's walk.
    struct TState
    {
        TRows Rows, Other;
        std::vector<std::vector<int64_t>> Indexes;
        bool operator==(const TState&) const = default;
    };
    TState State()
    {
        TState state;
        if (fSmall)
        {
            state.Rows = Ordered(u"SELECT * FROM s ORDER BY id");
            state.Other = Ordered(u"SELECT * FROM a ORDER BY id, op");
            state.Indexes.push_back(IdsThrough(u"s", u""));
            state.Indexes.push_back(IdsThrough(u"s", u"sid"));
            return state;
        }
        state.Rows = Ordered(u"SELECT * FROM w ORDER BY id");
        state.Other = Ordered(u"SELECT * FROM v ORDER BY id");
        for (const char16_t* index : {u"", u"wid", u"wk", u"wg", u"wtx"})
            state.Indexes.push_back(IdsThrough(u"w", index));
        state.Indexes.push_back(IdsThrough(u"v", u"vk"));
        return state;
    }

    // The state is that of the small table "s" instead.
    bool fSmall = false;

    // Runs aText stopped at its first, second, ... check until it runs through; answers the stops.
    int Sweep(const std::u16string& aText, bool aChanges)
    {
        const TState before = State();
        const TRows whole = aChanges ? TRows{} : Ordered(aText);
        for (uint32_t n = 1;; ++n)
        {
            qmStopAtCheck(n);
            TRows rows;
            try
            {
                rows = Ordered(aText);
                fStatements.clear();
            }
            catch (const EqmBaseException& e)
            {
                // A result read through a table proxy raises what stopped its fetch.
                rows = {u"error: " + e.ErrorString() + u" " + IntToStr(int64_t(e.ErrorCode()))};
                fStatements.clear();
            }
            const bool stopped = qmChecksBeforeStop() == 0;
            qmStopAtCheck(0);
            if (!stopped)
            {
                if (!aChanges)
                {
                    EXPECT_TRUE(State() == before) << Utf16ToUtf8(aText);
                    EXPECT_EQ(rows, whole) << Utf16ToUtf8(aText);
                }
                EXPECT_FALSE(Failed(rows)) << Utf16ToUtf8(aText) << ": " << Show(rows);
                return int(n - 1);
            }
            // A query whose result was complete before its last check may still deliver it.
            if (!(aChanges ? false : rows == whole))
            {
                EXPECT_TRUE(Failed(rows) && rows[0].find(u"cancelled") != std::u16string::npos)
                    << "stop " << n << " of " << Utf16ToUtf8(aText) << ": " << Show(rows);
            }
            // A query's stops are checked by the next statement here and by the whole state at the end.
            if (!aChanges)
            {
                EXPECT_EQ(Ordered(u"SELECT COUNT(*) FROM w"), TRows{IntToStr(cRows)});
                fStatements.clear();
            }
            else
            {
                const TState after = State();
                EXPECT_TRUE(after == before)
                    << "stop " << n << " of " << Utf16ToUtf8(aText) << " left " << Show(after.Rows);
            }
            if (HasFailure()) return int(n);
            if (n > 400)
            {
                ADD_FAILURE() << Utf16ToUtf8(aText) << " never ran through";
                return int(n);
            }
        }
    }
};

TEST_F(CancelSweepTest, StoppedQueriesLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    const char16_t* const queries[] = {
        u"SELECT id, k, tx FROM w ORDER BY tx DESC, k, id",
        u"SELECT g, COUNT(*), SUM(k), MAX(tx) FROM w GROUP BY g ORDER BY g",
        u"SELECT DISTINCT tx FROM w ORDER BY tx",
        u"SELECT w.id, v.id FROM w JOIN v ON w.k = v.k ORDER BY w.id, v.id",
        u"SELECT w.id, v.id FROM w JOIN v ON w.tx = v.tx AND w.g = 2 ORDER BY w.id, v.id",
        u"SELECT w.id, v.id FROM w LEFT JOIN v ON w.k = v.k AND v.id > w.id ORDER BY w.id, v.id",
        u"SELECT id FROM w WHERE k IN (SELECT k FROM v WHERE id > 150) ORDER BY id",
    };
    int stops = 0;
    for (const char16_t* text : queries)
        stops += Sweep(text, false);
    // The sorts stop inside.
    EXPECT_GT(stops, int(std::size(queries)) + 3);
    Reopen();
    EXPECT_FALSE(Failed(Ordered(u"SELECT COUNT(*) FROM w")));
}

TEST_F(CancelSweepTest, StoppedChangesAreTakenBackWhole)
{
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    // Each runs through in the end, on what the one before left.
    const char16_t* const changes[] = {
        u"UPDATE w SET k = k + 1000, tx = 'u' || tx, b = 'changed' WHERE g < 7",
        u"INSERT INTO v SELECT id + 10000, k, tx FROM w ORDER BY tx",
        u"CREATE INDEX wb ON w (tx, id)",
        u"ALTER TABLE w ADD COLUMN z INTEGER",
        u"INSERT INTO w (id, k, g, tx, b) SELECT id + 10000, k, g, tx, b FROM w WHERE g < 8",
        u"DELETE FROM w WHERE g <> 4",
    };
    for (const char16_t* text : changes)
    {
        const int stops = Sweep(text, true);
        // Beyond the check before the statement into its own loop.
        EXPECT_GT(stops, 1) << Utf16ToUtf8(text);
        if (HasFailure()) break;
    }
    const TState before = State();
    Reopen();
    EXPECT_TRUE(State() == before);
}

TEST_F(CancelSweepTest, StoppedLargeValueWritesAreTakenBackWhole)
{
    fSmall = true;
    ASSERT_NO_FATAL_FAILURE(ExecAll(
        {u"CREATE TABLE s (id INTEGER, b CLOB, c BLOB)", u"CREATE UNIQUE INDEX sid ON s (id)",
         u"INSERT INTO s VALUES (1, 'one', NULL), (2, NULL, NULL), (3, 'three', NULL)",
         u"CREATE PROCEDURE fill() MODIFIES SQL DATA BEGIN ATOMIC DECLARE i INTEGER DEFAULT 0; WHILE i < 4 "
         u"DO "
         u"INSERT INTO s VALUES (200 + i, 'f', NULL); UPDATE s SET b = b || 'g' WHERE id >= 200; "
         u"SET i = i + 1; END WHILE; END",
         u"CREATE PROCEDURE loose() MODIFIES SQL DATA BEGIN DECLARE i INTEGER DEFAULT 0; "
         u"WHILE i < 4 DO INSERT INTO s VALUES (300 + i, 'l', NULL); SET i = i + 1; END WHILE; END"}));
    const std::u16string big(200000, u'x'), other(150000, u'y');
    const std::u16string changes[] = {
        u"UPDATE s SET b = '" + big + u"' WHERE id = 2",
        u"INSERT INTO s VALUES (4, '" + other + u"', NULL)",
        u"UPDATE s SET b = '" + other + u"' WHERE id <> 2",
        u"UPDATE s SET b = b || 'z' WHERE id = 2",
        u"DELETE FROM s WHERE id = 2",
        // A loop's every turn checks: an ATOMIC procedure and an explicit transaction go whole.
        u"CALL fill()",
        u"START TRANSACTION; UPDATE s SET b = 'new' WHERE id = 1; CALL loose(); DELETE FROM s WHERE id = 3; "
        u"COMMIT",
    };
    int stops = 0;
    for (const std::u16string& text : changes)
    {
        stops += Sweep(text, true);
        if (HasFailure()) break;
    }
    // The BLOB writes and reads stop inside.
    EXPECT_GT(stops, int(std::size(changes)) + 3);
    const TState before = State();
    Reopen();
    EXPECT_TRUE(State() == before);
}

TEST_F(CancelSweepTest, StoppedChangesTakeTheirTriggersWritesBack)
{
    fSmall = true;
    std::u16string insert = u"INSERT INTO s VALUES (1, 'one', NULL)";
    for (int32_t id = 2; id <= 14; ++id)
        insert += u", (" + IntToStr(id) + u", 'v" + IntToStr(id) + u"', NULL)";
    ASSERT_NO_FATAL_FAILURE(
        ExecAll({u"CREATE TABLE s (id INTEGER, b CLOB, c BLOB)", u"CREATE UNIQUE INDEX sid ON s (id)",
                 u"CREATE TABLE a (id INTEGER, op VARCHAR(10))", insert.c_str(),
                 u"CREATE TRIGGER au AFTER UPDATE, DELETE ON s REFERENCING OLD AS o BEGIN "
                 u"INSERT INTO a VALUES (o.id, CASE WHEN UPDATING THEN 'u' ELSE 'd' END); "
                 u"UPDATE a SET op = op || '+' WHERE id = o.id; END",
                 u"CREATE TRIGGER bi BEFORE INSERT ON s BEGIN SET NEW.b = NEW.b || '!'; END"}));
    const char16_t* const changes[] = {
        u"UPDATE s SET b = 'q' || b WHERE id > 3",
        u"DELETE FROM s WHERE id > 8",
        u"INSERT INTO s SELECT id + 100, b, c FROM s",
    };
    int stops = 0;
    for (const char16_t* text : changes)
    {
        stops += Sweep(text, true);
        if (HasFailure()) break;
    }
    // The triggers' blocks check before each of their statements.
    EXPECT_GT(stops, 20);
}

TEST_F(CancelSweepTest, CancelFromAnotherThreadStopsTheRunningStatementOnly)
{
    ASSERT_NO_FATAL_FAILURE(BuildTables());
    const char16_t* const texts[] = {
        u"UPDATE w SET k = k + 1000, b = 'changed' WHERE g < 7",
        u"CREATE INDEX wb ON w (tx, id)",
        u"SELECT id, tx FROM w ORDER BY tx, id",
    };
    for (const char16_t* text : texts)
    {
        const TState before = State();
        fStatements.clear();
        // The worker's first check (a fresh thread reports progress there) hands over to the other
        // thread, which fails the session while the worker holds its call lock, and waits for it.
        struct THandshake
        {
            std::promise<void> AtCheck, Failed;
            bool Reached = false;
        } hand;
        std::thread canceller(
            [&]
            {
                hand.AtCheck.get_future().wait();
                fSession->Failed(false);
                hand.Failed.set_value();
            });
        TRows rows;
        std::thread worker(
            [&]
            {
                qmThreadCallbackSlot() = TqmThreadCallback{&hand, [](void* aHand)
                                                           {
                                                               auto& h = *static_cast<THandshake*>(aHand);
                                                               if (std::exchange(h.Reached, true)) return;
                                                               h.AtCheck.set_value();
                                                               h.Failed.get_future().wait();
                                                           }};
                rows = Ordered(text);
                fStatements.clear();
                qmThreadCallbackSlot() = TqmThreadCallback{};
            });
        worker.join();
        if (!hand.Reached) hand.AtCheck.set_value();
        canceller.join();
        ASSERT_TRUE(hand.Reached) << Utf16ToUtf8(text);
        EXPECT_TRUE(Failed(rows) && rows[0].find(u"Processing cancelled") != std::u16string::npos)
            << Utf16ToUtf8(text) << ": " << Show(rows);
        EXPECT_TRUE(State() == before) << Utf16ToUtf8(text);
        EXPECT_FALSE(Failed(Ordered(text))) << "the next call runs: " << Utf16ToUtf8(text);
        fStatements.clear();
        if (std::u16string(text).starts_with(u"CREATE"))
        {
            ASSERT_NO_FATAL_FAILURE(ExecAll({u"DROP INDEX w.wb"}));
        }
    }
}

} // namespace
} // namespace qm::sqltest
