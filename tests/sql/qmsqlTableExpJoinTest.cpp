// Joined and derived tables through the statement interface, against a reference the test computes
// from the same rows: CROSS, INNER, LEFT, RIGHT and FULL joins under ON, USING and NATURAL, chains,
// derived operands with and without column lists, NULL and duplicate keys, Japanese and mixed-case text
// keys and empty operands; WHERE over an outer join (NULL-rejecting filters make it inner, IS NULL keeps
// it outer); and the binding errors with their texts.

#include "SqlDataManipTestSupport.h"

#include "foundation/qmmmChunkManager.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "sql/qmsqlMergeJoinMemory.h"
#include "sql/qmsqlPoolManager.h"
#include "sql/qmsqlRecPosList.h"
#include "sql/qmsqlProxiesTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

struct TSide
{
    int32_t Id;
    std::optional<int32_t> K;
    std::optional<std::u16string> S;
    std::optional<int32_t> X;
};

// Left rows: duplicate and NULL keys, a Japanese text and two spellings of one word.
const std::vector<TSide> cLeft = {
    {1, 1, u"あ", 10},
    {2, 2, u"Abc", 20},
    {3, 2, u"abc", std::nullopt},
    {4, 3, u"漢字", 40},
    {5, std::nullopt, std::nullopt, 50},
    {6, 5, u"z", 60},
};
// Right rows: a duplicate key, a key the left lacks, a NULL key; x NULL on two rows.
const std::vector<TSide> cRight = {
    {11, 2, u"abc", 7},           {12, 2, u"ABC", std::nullopt},       {13, 3, u"漢字", 1},
    {14, 4, u"あ", std::nullopt}, {15, std::nullopt, std::nullopt, 3},
};

enum TKind
{
    kCross,
    kInner,
    kLeft,
    kRight,
    kFull,
};

using TPred = std::function<bool(const TSide&, const TSide&)>;
using TPair = std::pair<int32_t, int32_t>; // 0 stands for the NULL side

bool KeyEq(const TSide& a, const TSide& b)
{
    return a.K && b.K && *a.K == *b.K;
}
bool TextEq(const TSide& a, const TSide& b)
{
    return a.S && b.S && *a.S == *b.S;
}

std::vector<TPair> Reference(TKind aKind, const std::vector<TSide>& aLeft, const std::vector<TSide>& aRight,
                             const TPred& aOn)
{
    std::vector<TPair> rows;
    std::vector<bool> rightMatched(aRight.size());
    for (const TSide& l : aLeft)
    {
        bool matched = false;
        for (size_t r = 0; r < aRight.size(); ++r)
            if (aKind == kCross || aOn(l, aRight[r]))
            {
                rows.emplace_back(l.Id, aRight[r].Id);
                matched = true;
                rightMatched[r] = true;
            }
        if (!matched && (aKind == kLeft || aKind == kFull)) rows.emplace_back(l.Id, 0);
    }
    if (aKind == kRight || aKind == kFull)
        for (size_t r = 0; r < aRight.size(); ++r)
            if (!rightMatched[r]) rows.emplace_back(0, aRight[r].Id);
    std::sort(rows.begin(), rows.end());
    return rows;
}

class JoinTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        BuildSide(u"l", cLeft);
        BuildSide(u"r", cRight);
        BuildSide(u"e", {});
        BuildSide(u"li", cLeft, true);
        BuildSide(u"ri", cRight, true);
    }

    // With aIndexed, an index (duplicates allowed) on k.
    void BuildSide(const std::u16string& aName, const std::vector<TSide>& aRows, bool aIndexed = false)
    {
        TDataManipDictionary dict(qmNew<TqmDataDictionary>(),
                                  [](TqmDataDictionary* aDict) { qmFree(aDict); });
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"k", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"s", u"", qmtWideString, 20, 0, false);
        fields->AddField(u"x", u"", qmtInt32, 0, 0, false);
        if (aIndexed)
        {
            TqmIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(
                u"ByK", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
            static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(1);
        }
        ASSERT_EQ(fDatabase->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
        TTableHold table = Open(aName);
        for (const TSide& row : aRows)
        {
            table->Insert();
            table->FieldByName(u"id")->SetValue(Variant(row.Id), false, true);
            if (row.K) table->FieldByName(u"k")->SetValue(Variant(*row.K), false, true);
            if (row.S) table->FieldByName(u"s")->SetValue(Variant(*row.S), false, true);
            if (row.X) table->FieldByName(u"x")->SetValue(Variant(*row.X), false, true);
            ASSERT_EQ(table->Post(false), 0u);
        }
    }

    // The message without its attached details.
    static std::u16string Brief(const std::u16string& aMessage)
    {
        return aMessage.substr(0, aMessage.find(u"<[--!"));
    }
    struct TQuery
    {
        uint32_t Code = 0;
        std::u16string Message;
        std::vector<std::u16string> Columns;
        std::vector<std::vector<Variant>> Rows;
        // The execution's reply, which ends with the plan log when the text asks for it.
        std::string Reply;
        bool Logged(const std::u16string& aLine) const
        {
            return Reply.find(UnicodeToAnsi(aLine)) != std::string::npos;
        }
    };
    TQuery Query(const std::u16string& aText)
    {
        TQuery result;
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if ((result.Code = statement->Prepare(stQuery, aText, nullptr)) != 0)
        {
            result.Message = Brief(test::LastMessage());
            return result;
        }
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream reply;
        if ((result.Code = statement->Exec(cursor, omReadOnly, &reply)) != 0)
        {
            result.Message = Brief(test::LastMessage());
            return result;
        }
        result.Reply.assign(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            ADD_FAILURE() << "no SQL cursor";
            return result;
        }
        TTableHold table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (int32_t i = 0; i < table->FieldCount(); ++i)
            result.Columns.push_back(table->FieldC(i)->Name());
        for (bool more = table->First(); more; more = table->Next())
        {
            std::vector<Variant> row;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                row.push_back(table->FieldC(i)->GetValue(nullptr));
            result.Rows.push_back(std::move(row));
        }
        return result;
    }
    // The first two columns as (left id, right id) pairs, NULL as 0, sorted; the same through every
    // strategy: as chosen, with indexes off (the standard join) and with hash pools that cannot be had.
    std::vector<TPair> Pairs(const std::u16string& aText)
    {
        std::vector<TPair> chosen = PairsOnce(u"#L+\r\n" + aText, &fLastPlan);
        EXPECT_EQ(PairsOnce(u"#I-\r\n" + aText), chosen) << "standard join";
        {
            TNoPages noPages;
            EXPECT_EQ(PairsOnce(aText), chosen) << "no hash pools";
        }
        return chosen;
    }
    // Page calls whose reservation fails.
    struct TNoPages
    {
        static void* Refuse(size_t) { return nullptr; }
        static bool Commit(void*, size_t) { return false; }
        static void Release(void*, size_t) {}
        TqmSqlPageCalls Calls{Refuse, Commit, Release};
        TNoPages() { qmSetSqlPageCalls(&Calls); }
        ~TNoPages() { qmSetSqlPageCalls(nullptr); }
    };
    TQuery fLastPlan;
    std::vector<TPair> PairsOnce(const std::u16string& aText, TQuery* aQuery = nullptr)
    {
        TQuery query = Query(aText);
        if (aQuery) *aQuery = query;
        EXPECT_EQ(query.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(query.Message);
        std::vector<TPair> pairs;
        for (const auto& row : query.Rows)
            pairs.emplace_back(row[0].IsNull() ? 0 : int32_t(row[0].AsInt64()),
                               row[1].IsNull() ? 0 : int32_t(row[1].AsInt64()));
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }
    std::u16string Error(const std::u16string& aText)
    {
        TQuery query = Query(aText);
        EXPECT_NE(query.Code, 0u) << Utf16ToUtf8(aText);
        return query.Message;
    }
};

// Every join kind over integer and text keys, plain and through derived operands, against the
// reference; LEFT/RIGHT/FULL keep the unmatched rows of their preserved sides exactly once.
TEST_F(JoinTest, EveryKindAndShapeGivesTheReference)
{
    struct Case
    {
        const char16_t* Text;
        TKind Kind;
        TPred On;
        bool LeftEmpty = false;
        bool RightEmpty = false;
    };
    const Case cases[] = {
        {u"SELECT l.id, r.id FROM l CROSS JOIN r", kCross, KeyEq},
        {u"SELECT l.id, r.id FROM l INNER JOIN r ON l.k = r.k", kInner, KeyEq},
        {u"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k OR l.s = r.s", kInner,
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) || TextEq(a, b); }},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k", kLeft, KeyEq},
        {u"SELECT l.id, r.id FROM l LEFT OUTER JOIN r ON l.s = r.s", kLeft, TextEq},
        {u"SELECT l.id, r.id FROM l RIGHT JOIN r ON l.k = r.k", kRight, KeyEq},
        {u"SELECT l.id, r.id FROM l RIGHT JOIN r ON r.s = l.s", kRight, TextEq},
        {u"SELECT l.id, r.id FROM l FULL JOIN r ON l.k = r.k", kFull, KeyEq},
        {u"SELECT l.id, r.id FROM l FULL OUTER JOIN r ON l.s = r.s", kFull, TextEq},
        {u"SELECT l.id, r.id FROM l JOIN r ON NOT l.k = r.k", kInner,
         [](const TSide& a, const TSide& b) { return a.K && b.K && *a.K != *b.K; }},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON NOT (l.k = r.k)", kLeft,
         [](const TSide& a, const TSide& b) { return a.K && b.K && *a.K != *b.K; }},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND r.x > 5", kLeft,
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) && b.X && *b.X > 5; }},
        {u"SELECT a.id, b.id FROM (SELECT id, k FROM l) a LEFT JOIN (SELECT id, k FROM r) b ON a.k = b.k",
         kLeft, KeyEq},
        {u"SELECT a.i, r.id FROM (SELECT id, k FROM l) a (i, j), r WHERE a.j = r.k", kInner, KeyEq},
        {u"SELECT l.id, d.id FROM l JOIN (SELECT * FROM r) d ON l.s = d.s", kInner, TextEq},
        {u"SELECT l.id, e.id FROM l LEFT JOIN e ON l.k = e.k", kLeft, KeyEq, false, true},
        {u"SELECT l.id, e.id FROM l FULL JOIN e ON l.k = e.k", kFull, KeyEq, false, true},
        {u"SELECT e.id, r.id FROM e RIGHT JOIN r ON e.k = r.k", kRight, KeyEq, true, false},
        {u"SELECT e.id, r.id FROM e LEFT JOIN r ON e.k = r.k", kLeft, KeyEq, true, false},
        {u"SELECT e.id, r.id FROM e CROSS JOIN r", kCross, KeyEq, true, false},
        // Indexed tables, which a hash join reads whole in stored order rather than by their index.
        {u"SELECT li.id, ri.id FROM li FULL JOIN ri ON li.k = ri.k", kFull, KeyEq},
        {u"SELECT li.id, ri.id FROM li JOIN ri ON ri.s = li.s", kInner, TextEq},
    };
    const std::vector<TSide> none;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        EXPECT_EQ(Pairs(c.Text),
                  Reference(c.Kind, c.LeftEmpty ? none : cLeft, c.RightEmpty ? none : cRight, c.On));
    }
}

// USING and NATURAL give one merged key column: the left key where the left row is there, the right
// one where only the right row is.
TEST_F(JoinTest, UsingAndNaturalMergeTheKey)
{
    struct Case
    {
        const char16_t* Text;
        TKind Kind;
    };
    const Case cases[] = {
        {u"SELECT l.id, r.id, k FROM l JOIN r USING (k)", kInner},
        {u"SELECT l.id, r.id, k FROM l LEFT JOIN r USING (k)", kLeft},
        {u"SELECT l.id, r.id, k FROM l RIGHT JOIN r USING (k)", kRight},
        {u"SELECT l.id, r.id, k FROM l FULL JOIN r USING (k)", kFull},
        {u"SELECT a.lid, b.rid, k FROM (SELECT id AS lid, k FROM l) a NATURAL JOIN (SELECT id AS rid, k FROM "
         u"r) b",
         kInner},
        {u"SELECT a.lid, b.rid, k FROM (SELECT id AS lid, k FROM l) a NATURAL FULL JOIN "
         u"(SELECT id AS rid, k FROM r) b",
         kFull},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TQuery query = Query(c.Text);
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
        std::vector<TPair> pairs;
        for (const auto& row : query.Rows)
        {
            const int32_t l = row[0].IsNull() ? 0 : int32_t(row[0].AsInt64());
            const int32_t r = row[1].IsNull() ? 0 : int32_t(row[1].AsInt64());
            pairs.emplace_back(l, r);
            const TSide* side = nullptr;
            for (const TSide& s : l ? cLeft : cRight)
                if (s.Id == (l ? l : r)) side = &s;
            ASSERT_NE(side, nullptr);
            if (side->K)
                EXPECT_EQ(row[2].AsInt64(), *side->K) << l << "/" << r;
            else
                EXPECT_TRUE(row[2].IsNull()) << l << "/" << r;
        }
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs, Reference(c.Kind, cLeft, cRight, KeyEq));
    }
    // `*` over a USING join: the key once, then the other columns of both sides.
    TQuery star = Query(u"SELECT * FROM l LEFT JOIN r USING (k)");
    ASSERT_EQ(star.Code, 0u) << Utf16ToUtf8(star.Message);
    EXPECT_EQ(star.Columns.size(), 7u);
    EXPECT_EQ(star.Rows.size(), Reference(kLeft, cLeft, cRight, KeyEq).size());
}

// Chains run left-deep; outer joins inside flattened inner joins stay outer.
TEST_F(JoinTest, ChainsGiveTheReference)
{
    // l LEFT JOIN r, then LEFT JOIN e: every row of the first join once, e's columns NULL.
    EXPECT_EQ(Pairs(u"SELECT l.id, r.id, e.id FROM l LEFT JOIN r ON l.k = r.k LEFT JOIN e ON e.k = r.k"),
              Reference(kLeft, cLeft, cRight, KeyEq));
    // Inner joins flatten: l JOIN r JOIN l2 on the key.
    std::vector<TPair> triple =
        Pairs(u"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k JOIN l l2 ON l2.id = l.id");
    EXPECT_EQ(triple, Reference(kInner, cLeft, cRight, KeyEq));
    // A derived table with a column list inside a derived operand of an outer join.
    std::vector<TPair> nested = Reference(kInner, cLeft, cRight, KeyEq);
    nested.insert(nested.begin(), 3, TPair{0, 0}); // l rows 1, 5 and 6 meet no d row
    EXPECT_EQ(Pairs(u"SELECT d.i, d.rid FROM (SELECT a.i, r.id AS rid FROM (SELECT id, k FROM l) a (i, j), r "
                    u"WHERE a.j = r.k) d RIGHT JOIN l ON l.id = d.i"),
              nested);
    // An outer join whose left operand is an inner join.
    EXPECT_EQ(Pairs(u"SELECT r.id, l.id FROM r LEFT JOIN (l JOIN e ON l.k = e.k) ON r.k = l.k"),
              []
              {
                  std::vector<TPair> rows;
                  for (const TSide& r : cRight)
                      rows.emplace_back(r.Id, 0);
                  return rows;
              }());
}

// WHERE over an outer join reads the joined rows: IS NULL on the NULL-supplying side keeps exactly the
// unmatched rows and the matched rows whose x is NULL; a NULL-rejecting filter makes the join inner.
TEST_F(JoinTest, WhereOverAnOuterJoin)
{
    std::vector<TPair> expected;
    for (const TPair& p : Reference(kLeft, cLeft, cRight, KeyEq))
    {
        const TSide* right = nullptr;
        for (const TSide& r : cRight)
            if (r.Id == p.second) right = &r;
        if (!right || !right->X) expected.push_back(p);
    }
    EXPECT_EQ(Pairs(u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k WHERE r.x IS NULL"), expected);
    EXPECT_EQ(Pairs(u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k WHERE r.x = 7"),
              (std::vector<TPair>{{2, 11}, {3, 11}}));
    EXPECT_EQ(Pairs(u"SELECT l.id, r.id FROM r RIGHT JOIN l ON l.k = r.k WHERE r.x IS NULL OR r.x = 7"),
              [&]
              {
                  std::vector<TPair> rows = expected;
                  rows.push_back({2, 11});
                  rows.push_back({3, 11});
                  std::sort(rows.begin(), rows.end());
                  return rows;
              }());
}

// A prepared join sees the rows as they are at each execution.
TEST_F(JoinTest, APreparedJoinSeesNewRows)
{
    TqmSqlStatement* statement =
        Prepared(u"SELECT l.id, r.id FROM l LEFT JOIN (SELECT * FROM r) r ON l.k = r.k");
    auto run = [&]
    {
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream reply;
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        TTableHold table(qmNew<TqmSqlTableProxy>(nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                                 u"result", u"", somReadOnly, false),
                         [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        return table->GetRecordCount();
    };
    EXPECT_EQ(run(), Reference(kLeft, cLeft, cRight, KeyEq).size());
    EXPECT_EQ(Exec(u"INSERT INTO r (id, k) VALUES (16, 2)").Code, 0u);
    std::vector<TSide> right = cRight;
    right.push_back({16, 2, std::nullopt, std::nullopt});
    EXPECT_EQ(run(), Reference(kLeft, cLeft, right, KeyEq).size());
}

// A joined operand's result is refilled at each execution, whether the rows it held are deleted or the
// table is replaced (many rows): every execution gives the rows of the data as it is then.
TEST_F(JoinTest, APreparedJoinedOperandRefillsItsResult)
{
    std::vector<TSide> left, right;
    for (int32_t i = 1; i <= 50; ++i)
        left.push_back({i, 1, std::nullopt, std::nullopt});
    for (int32_t i = 101; i <= 130; ++i)
        right.push_back({i, 1, std::nullopt, std::nullopt});
    BuildSide(u"bl", left);
    BuildSide(u"br", right);
    TqmSqlStatement* statement =
        Prepared(u"SELECT bl.id, br.id FROM (bl JOIN br ON bl.k = br.k) LEFT JOIN e ON e.k = bl.k");
    auto run = [&]
    {
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream reply;
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        TTableHold table(qmNew<TqmSqlTableProxy>(nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                                 u"result", u"", somReadOnly, false),
                         [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        std::vector<TPair> rows;
        for (bool more = table->First(); more; more = table->Next())
            rows.emplace_back(int32_t(table->FieldC(0)->GetValue(nullptr).AsInt64()),
                              int32_t(table->FieldC(1)->GetValue(nullptr).AsInt64()));
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    // 1,500 rows, then 1,550; then 310 (the 1,550 replaced), then 31 (the 310 deleted).
    EXPECT_EQ(run(), Reference(kInner, left, right, KeyEq));
    EXPECT_EQ(Exec(u"INSERT INTO br (id, k) VALUES (131, 1)").Code, 0u);
    right.push_back({131, 1, std::nullopt, std::nullopt});
    EXPECT_EQ(run(), Reference(kInner, left, right, KeyEq));
    EXPECT_EQ(Exec(u"UPDATE bl SET k = 2 WHERE id > 10").Code, 0u);
    for (TSide& row : left)
        if (row.Id > 10) row.K = 2;
    EXPECT_EQ(run().size(), 310u);
    EXPECT_EQ(run(), Reference(kInner, left, right, KeyEq));
    EXPECT_EQ(Exec(u"UPDATE bl SET k = 2 WHERE id > 1").Code, 0u);
    for (TSide& row : left)
        if (row.Id > 1) row.K = 2;
    EXPECT_EQ(run(), Reference(kInner, left, right, KeyEq));
    EXPECT_EQ(run().size(), 31u);
}

// The plan log names the strategy: an equi-join of two tables is hash-joined (either side may be
// preserved; an indexed probe table is read in the range of the build side's keys), an OR at the top or
// a USING join runs as the standard join; a pool that cannot commit its pages makes the hash join give
// way with the same rows.
TEST_F(JoinTest, StrategiesAndTheirPlanLines)
{
    struct Case
    {
        const char16_t* Text;
        const char16_t* Line;
    };
    const Case cases[] = {
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k", u"Hash join. Driving (outer) table: \""},
        {u"SELECT l.id, r.id FROM l FULL JOIN r ON l.s = r.s", u"Hash join. Driving (outer) table: \""},
        {u"SELECT l.id, r.id FROM l, r WHERE l.k = r.k AND l.x > 15",
         u"Hash join. Driving (outer) table: \""},
        {u"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k OR l.s = r.s", u"Using standard join"},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r USING (k)", u"Using standard join"},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND l.x > 15", u"Using standard join"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        Pairs(c.Text);
        EXPECT_TRUE(fLastPlan.Logged(c.Line));
    }
    // Reservation succeeds, every commit fails: the build gives up before writing anything.
    struct TNoCommit
    {
        static bool Commit(void*, size_t) { return false; }
        TqmSqlPageCalls Calls{qmSqlPageCalls().Reserve, Commit, qmSqlPageCalls().Release};
        TNoCommit() { qmSetSqlPageCalls(&Calls); }
        ~TNoCommit() { qmSetSqlPageCalls(nullptr); }
    };
    const std::u16string text = u"#L+\r\nSELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k";
    TQuery query;
    {
        TNoCommit noCommit;
        query = Query(text);
    }
    ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
    EXPECT_TRUE(query.Logged(u"!!! Hash join failed - most likely due to a low-memory condition"));
    EXPECT_TRUE(query.Logged(u"Using standard join"));
    EXPECT_EQ(query.Rows.size(), Reference(kLeft, cLeft, cRight, KeyEq).size());
}

// The page pool: items rounded so that pages hold whole items, zeroed, none past the reservation, and
// none at all without a reservation or when a page cannot be committed.
TEST(SqlPoolManager, ItemsPagesAndFailures)
{
    struct TFree
    {
        void operator()(TqmSqlPoolManager* aPool) const { qmFree(aPool); }
    };
    std::unique_ptr<TqmSqlPoolManager, TFree> none(qmNew<TqmSqlPoolManager>(12, 0));
    EXPECT_EQ(none->Alloc(), nullptr);
    std::unique_ptr<TqmSqlPoolManager, TFree> small(qmNew<TqmSqlPoolManager>(12, 1000));
    EXPECT_EQ(small->ItemSize(), 16u);
    std::unique_ptr<TqmSqlPoolManager, TFree> large(qmNew<TqmSqlPoolManager>(5000, 3));
    EXPECT_EQ(large->ItemSize(), 8192u);
    // 1000 items of 16 bytes fill four pages exactly: 1024 fit, then the range ends.
    int count = 0;
    for (void* item = small->Alloc(); item; item = small->Alloc(), ++count)
    {
        ASSERT_EQ(std::memcmp(item, std::array<char, 16>{}.data(), 16), 0);
        std::memset(item, 0xAB, 16);
    }
    EXPECT_EQ(count, 1024);
    static int commits = 0;
    struct TSecondCommitFails
    {
        static bool Commit(void* aAddress, size_t aSize)
        {
            return ++commits < 2 && mm::qmOsCommit(aAddress, aSize);
        }
        TqmSqlPageCalls Calls{qmSqlPageCalls().Reserve, Commit, qmSqlPageCalls().Release};
        TSecondCommitFails() { qmSetSqlPageCalls(&Calls); }
        ~TSecondCommitFails() { qmSetSqlPageCalls(nullptr); }
    } failing;
    std::unique_ptr<TqmSqlPoolManager, TFree> pool(qmNew<TqmSqlPoolManager>(4096, 10));
    EXPECT_NE(pool->Alloc(), nullptr);
    EXPECT_EQ(pool->Alloc(), nullptr);
}

// Pages are committed in growing steps; where a step cannot be committed a single page still is, so
// the pool hands out every item, each zeroed, and never commits past its reservation.
TEST(SqlPoolManager, GrowingCommitsFallBackToOnePage)
{
    struct TFree
    {
        void operator()(TqmSqlPoolManager* aPool) const { qmFree(aPool); }
    };
    static std::vector<size_t> sizes;
    static size_t granted = 0;
    static bool refuseSteps = false;
    struct TCounted
    {
        static bool Commit(void* aAddress, size_t aSize)
        {
            sizes.push_back(aSize);
            if ((refuseSteps && aSize > mm::qmPageSize) || !mm::qmOsCommit(aAddress, aSize)) return false;
            granted += aSize;
            return true;
        }
        TqmSqlPageCalls Calls{qmSqlPageCalls().Reserve, Commit, qmSqlPageCalls().Release};
        TCounted() { qmSetSqlPageCalls(&Calls); }
        ~TCounted() { qmSetSqlPageCalls(nullptr); }
    } counted;
    for (const bool refuse : {false, true})
    {
        SCOPED_TRACE(refuse ? "steps refused" : "steps committed");
        sizes.clear();
        granted = 0;
        refuseSteps = refuse;
        std::unique_ptr<TqmSqlPoolManager, TFree> pool(qmNew<TqmSqlPoolManager>(4096, 37));
        int count = 0;
        for (void* item = pool->Alloc(); item; item = pool->Alloc(), ++count)
        {
            ASSERT_EQ(std::memcmp(item, std::array<char, 4096>{}.data(), 4096), 0);
            std::memset(item, 0xCD, 4096);
        }
        EXPECT_EQ(count, 37);
        EXPECT_EQ(granted, 37 * size_t(mm::qmPageSize));
        // 1, 1, 2, 4, 8, 16 pages, then the 5 left; refused, each step is retried as one page.
        if (!refuse)
        {
            EXPECT_EQ(sizes.size(), 7u);
        }
    }
    refuseSteps = false;
}

// A run's record ids: the room grows by 512 at a time and outlives Clear.
TEST(SqlRecPosList, GrowsByStepsAndKeepsItsRoom)
{
    TqmSqlRecPosList list;
    for (int64_t i = 0; i < 513; ++i)
        list.Add(i * 3 - 700);
    EXPECT_EQ(list.Count(), 513);
    EXPECT_EQ(list.Capacity(), 1024);
    for (int32_t i = 0; i < 513; ++i)
        ASSERT_EQ(list[i], int64_t(i) * 3 - 700);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 1024);
    list.Add(9);
    EXPECT_EQ(list.Buffer()[0], 9);
}

// An inner join that stays a joined table (the left operand of a LEFT JOIN) runs as a merge join when
// the hash join gives way: an indexed table without filters through its join index, any other side
// through a sorted copy; the rows are the standard join's, NULL keys meeting nothing.
TEST_F(JoinTest, MergeJoinOfAJoinedOperand)
{
    struct Case
    {
        const char16_t* Text;
        TPred On;
        bool Indexed;
    };
    const Case cases[] = {
        {u"SELECT l.id, r.id FROM (l JOIN r ON l.k = r.k) LEFT JOIN e ON e.k = l.k", KeyEq, false},
        {u"SELECT l.id, r.id FROM (l JOIN r ON r.s = l.s) LEFT JOIN e ON e.k = l.k", TextEq, false},
        {u"SELECT li.id, ri.id FROM (li JOIN ri ON li.k = ri.k) LEFT JOIN e ON e.k = li.k", KeyEq, true},
        {u"SELECT li.id, ri.id FROM (li JOIN ri ON li.k = ri.k AND ri.x > 2) LEFT JOIN e ON e.k = li.k",
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) && b.X && *b.X > 2; }, true},
        // Two integer keys: runs equal in k alone do not meet.
        {u"SELECT l.id, r.id FROM (l JOIN r ON l.k = r.k AND r.x = l.x) LEFT JOIN e ON e.k = l.k",
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) && a.X && b.X && *a.X == *b.X; }, false},
        {u"SELECT l.id, r.id FROM (l JOIN r ON l.k = r.k AND l.x < 45) LEFT JOIN e ON e.k = l.k",
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) && a.X && *a.X < 45; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TQuery query;
        {
            TNoPages noPages;
            query = Query(u"#L+\r\n#V+\r\n" + std::u16string(c.Text));
        }
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
        EXPECT_TRUE(query.Logged(u"Merge join"));
        EXPECT_EQ(query.Logged(u"Table seems to have a join index"), c.Indexed);
        std::vector<TPair> pairs;
        for (const auto& row : query.Rows)
            pairs.emplace_back(int32_t(row[0].AsInt64()), int32_t(row[1].AsInt64()));
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs, Reference(kInner, cLeft, cRight, c.On));
        EXPECT_EQ(Pairs(c.Text), pairs);
    }
}

// The merge join against the standard join (#I-) over shapes that test its order and its runs:
// duplicate keys on both sides, NULL keys, a side its filter empties, indexed sides beside sorted
// copies, mixed-case and Japanese texts, dates before and at day zero, 64-bit keys at their ends (also
// in hundreds of rows), and floating keys with a negative zero.
TEST_F(JoinTest, MergeJoinShapesAgreeWithTheStandardJoin)
{
    struct TDated
    {
        int32_t Id;
        std::optional<TDateTime> D;
        std::optional<int64_t> B;
        std::optional<double> F;
    };
    const std::vector<TDated> left = {
        {1, EncodeDate(1850, 3, 1), -5000000000, -2.5},
        {2, EncodeDate(1899, 12, 30), 0, 0.0},
        {3, EncodeDate(1899, 12, 30), 9000000000000000000, 1e300},
        {4, std::nullopt, std::nullopt, std::nullopt},
        {5, EncodeDate(2024, 2, 29), -1, -2.5},
        {6, EncodeDate(1800, 1, 1), 7, 0.1},
        {7, EncodeDate(1850, 3, 1), -9000000000000000000, 3.0},
    };
    const std::vector<TDated> right = {
        {11, EncodeDate(1850, 3, 1), -5000000000, 0.1},
        {12, EncodeDate(1899, 12, 30), 9000000000000000000, -2.5},
        {13, std::nullopt, 0, 3.0},
        {14, EncodeDate(2024, 2, 29), -1, std::nullopt},
        {15, EncodeDate(2024, 2, 29), -5000000000, -0.0},
        {16, EncodeDate(1899, 12, 31), std::nullopt, 1e300},
        {17, EncodeDate(1850, 3, 1), -9000000000000000000, -7.0},
    };
    auto build = [&](const std::u16string& aName, const std::vector<TDated>& aRows, bool aIndexed)
    {
        TDataManipDictionary dict(qmNew<TqmDataDictionary>(),
                                  [](TqmDataDictionary* aDict) { qmFree(aDict); });
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"d", u"", qmtDate, 0, 0, false);
        fields->AddField(u"b", u"", qmtInt64, 0, 0, false);
        fields->AddField(u"f", u"", qmtDouble, 0, 0, false);
        if (aIndexed)
            for (const auto& [name, field] : {std::pair{u"ByD", 1}, std::pair{u"ByF", 3}})
            {
                TqmIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(
                    name, 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
                static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(field);
            }
        ASSERT_EQ(fDatabase->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
        TTableHold table = Open(aName);
        for (const TDated& row : aRows)
        {
            table->Insert();
            table->FieldByName(u"id")->SetValue(Variant(row.Id), false, true);
            if (row.D) table->FieldByName(u"d")->SetValue(Variant::FromDate(*row.D), false, true);
            if (row.B) table->FieldByName(u"b")->SetValue(Variant(*row.B), false, true);
            if (row.F) table->FieldByName(u"f")->SetValue(Variant(*row.F), false, true);
            ASSERT_EQ(table->Post(false), 0u);
        }
    };
    build(u"dl", left, false);
    build(u"dli", left, true);
    build(u"dr", right, false);
    // Hundreds of rows a side (sorted in memory by digits rather than comparisons): 64-bit keys
    // repeating, NULL, negative, above 32 bits and at both ends.
    std::mt19937 random(60);
    auto many = [&](int32_t aFirstId, int32_t aCount)
    {
        const int64_t ends[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1,
                                0};
        std::vector<TDated> rows;
        for (int32_t i = 0; i < aCount; ++i)
        {
            std::optional<int64_t> b;
            const uint32_t pick = random() % 10;
            if (pick == 1)
                b = ends[random() % 4];
            else if (pick != 0)
                b = int64_t(random() % 300) - 150 + (pick == 2 ? int64_t(1) << 40 : 0);
            rows.push_back({aFirstId + i, std::nullopt, b, std::nullopt});
        }
        return rows;
    };
    build(u"bl", many(1000, 400), false);
    build(u"br", many(5000, 300), false);
    // Runs longer than a run list's first allocation (512 ids) on one side, against several rows.
    std::vector<TDated> longRun;
    for (int32_t i = 0; i < 700; ++i)
        longRun.push_back({20000 + i, std::nullopt, i % 7 == 0 ? int64_t(i) : int64_t(5), std::nullopt});
    build(u"ul", longRun, false);
    std::vector<TDated> fewRuns = {{30001, std::nullopt, 5, std::nullopt},
                                   {30002, std::nullopt, 5, std::nullopt},
                                   {30003, std::nullopt, 14, std::nullopt},
                                   {30004, std::nullopt, std::nullopt, std::nullopt}};
    // Enough rows that the sizes are not called mismatched.
    for (int32_t i = 0; i < 20; ++i)
        fewRuns.push_back({30100 + i, std::nullopt, 1000 + i, std::nullopt});
    build(u"ur", fewRuns, false);
    struct Case
    {
        const char16_t* Join;
        const char16_t* Driver;
        bool Indexed;
        bool Empty;
        // Integer or date keys: the only ones the indirection tables take.
        bool Exact;
    };
    const Case cases[] = {
        {u"li JOIN ri ON li.k = ri.k", u"li", true, false, true},
        {u"li JOIN r ON r.k = li.k", u"li", true, false, true},
        {u"l JOIN ri ON l.k = ri.k", u"l", true, false, true},
        {u"l JOIN r ON l.k = r.k AND l.x > 1000", u"l", false, true, true},
        {u"li JOIN ri ON li.k = ri.k AND ri.x > 1000", u"li", true, true, true},
        {u"l JOIN r ON l.s = r.s", u"l", false, false, false},
        {u"l JOIN r ON l.s = r.s AND l.k = r.k", u"l", false, false, false},
        {u"dl JOIN dr ON dl.d = dr.d", u"dl", false, false, true},
        {u"dli JOIN dr ON dli.d = dr.d", u"dli", true, false, true},
        {u"dl JOIN dr ON dr.b = dl.b", u"dl", false, false, true},
        {u"dl JOIN dr ON dl.d = dr.d AND dl.b = dr.b", u"dl", false, false, true},
        // Floating keys: the index is walked in its order, each pair confirmed by the condition.
        {u"dli JOIN dr ON dli.f = dr.f", u"dli", true, false, false},
        {u"dl JOIN dr ON dl.f = dr.f", u"dl", false, false, false},
        {u"bl JOIN br ON br.b = bl.b", u"bl", false, false, true},
        {u"ul JOIN ur ON ul.b = ur.b", u"ul", false, false, true},
        {u"ur JOIN ul ON ul.b = ur.b AND ul.id > 20100", u"ur", false, false, true},
    };
    // Each shape in memory and, with no memory allowed, through sorted indirection tables in the
    // temporary store (other keys then take the standard join).
    for (const bool spill : {false, true})
        for (const Case& c : cases)
        {
            const std::u16string driver = c.Driver;
            const std::u16string right = std::u16string(c.Join).substr(driver.size() + 6);
            const std::u16string other = right.substr(0, right.find(u' '));
            const std::u16string text = u"SELECT " + driver + u".id, " + other + u".id FROM (" + c.Join +
                                        u") LEFT JOIN e ON e.id = " + driver + u".id";
            SCOPED_TRACE(Utf16ToUtf8(text) + (spill ? " (indirection tables)" : " (in memory)"));
            TQuery query;
            {
                TNoPages noPages;
                qmSetMergeJoinMemoryLimit(spill ? 0 : -1);
                query = Query(u"#L+\r\n#V+\r\n" + text);
                qmSetMergeJoinMemoryLimit(-1);
            }
            ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
            EXPECT_EQ(query.Logged(u"Prep-time:"), !spill || c.Exact);
            EXPECT_EQ(query.Logged(u"Building indirection table"), spill && c.Exact);
            EXPECT_EQ(query.Logged(u"Table seems to have a join index"), c.Indexed && !spill);
            std::vector<TPair> pairs;
            for (const auto& row : query.Rows)
                pairs.emplace_back(int32_t(row[0].AsInt64()), int32_t(row[1].AsInt64()));
            std::sort(pairs.begin(), pairs.end());
            EXPECT_EQ(pairs.empty(), c.Empty);
            EXPECT_EQ(pairs, PairsOnce(u"#I-\r\n" + text)) << "standard join";
        }
}

// WHERE factors on one operand of a joined table enter its hash or merge join, and cross the join's
// equality to the other operand, only from a side whose lost rows the result would lose too: both of
// an inner join, the preserved side of an outer one. "r.x IS NULL" over a LEFT JOIN stays out, so that
// a partner with x = 7 still stops its left row from coming out NULL-extended.
TEST_F(JoinTest, WhereFiltersEnterTheJoinOnlyFromSidesItMayFilter)
{
    const std::vector<TPair> key2 = {{2, 11}, {2, 12}, {3, 11}, {3, 12}};
    struct Case
    {
        const char16_t* Text;
        std::vector<TPair> Rows;
        const char16_t* Line;
        bool Logged;
    };
    std::vector<TPair> nullX;
    for (const TPair& p : Reference(kLeft, cLeft, cRight, KeyEq))
        if (p.second == 0 || p.second == 12) nullX.push_back(p);
    const Case cases[] = {
        {u"SELECT l.id, r.id FROM (l JOIN r ON l.k = r.k) LEFT JOIN e ON e.k = l.k WHERE l.k = 2", key2,
         u"- cloned as  r.k = 2", true},
        {u"SELECT l.id, r.id FROM (l JOIN r ON l.k = r.k) LEFT JOIN e ON e.k = l.k WHERE 2 = r.k", key2,
         u"- equal transition to l", true},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k WHERE l.k = 2", key2, u"- cloned as  r.k = 2",
         true},
        {u"SELECT l.id, r.id FROM l RIGHT JOIN r ON l.k = r.k WHERE r.k = 2", key2, u"- cloned as  l.k = 2",
         true},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k WHERE r.x IS NULL", nullX, u"- cloned as",
         false},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k WHERE r.x IS NULL", nullX,
         u"- filters a side the outer join completes; not pushed into the join.", true},
        {u"SELECT l.id, r.id FROM l FULL JOIN r ON l.k = r.k WHERE l.x IS NULL OR l.x > 0",
         Reference(kFull, cLeft, cRight, KeyEq), u"- cloned as", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TQuery query = Query(u"#L+\r\n#V+\r\n" + std::u16string(c.Text));
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
        EXPECT_EQ(query.Logged(c.Line), c.Logged);
        EXPECT_EQ(Pairs(c.Text), c.Rows);
        // The same filters through the merge join where the hash join cannot have its pools.
        TNoPages noPages;
        EXPECT_EQ(PairsOnce(c.Text), c.Rows) << "merge or standard join";
    }
}

// A LEFT or RIGHT join the hash join leaves runs optimized: the preserved table in the outer loop, the
// other reached through an index (its own or one built for the execution), NULL-extended where the
// inner loop finds no partner; the ON condition's filter on the preserved side only decides partners.
// A FULL join runs plain.
TEST_F(JoinTest, OuterJoinsRunOptimized)
{
    struct Case
    {
        const char16_t* Text;
        TKind Kind;
        TPred On;
        const char16_t* Line;
    };
    const TPred keyAndX = [](const TSide& a, const TSide& b) { return KeyEq(a, b) && a.X && *a.X > 15; };
    const Case cases[] = {
        {u"SELECT li.id, ri.id FROM li LEFT JOIN ri ON li.k = ri.k AND li.x > 15", kLeft, keyAndX,
         u"Was optimized"},
        {u"SELECT li.id, ri.id FROM li LEFT JOIN ri ON li.k = ri.k", kLeft, KeyEq, u"Was optimized"},
        // One equality column gets no automatic index.
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND l.x > 15", kLeft, keyAndX,
         u"Was not optimized"},
        {u"SELECT li.id, ri.id FROM li RIGHT JOIN ri ON li.k = ri.k AND ri.x > 2", kRight,
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) && b.X && *b.X > 2; }, u"Was optimized"},
        {u"SELECT li.id, ri.id FROM li RIGHT JOIN ri ON li.k = ri.k", kRight, KeyEq, u"Was optimized"},
        {u"SELECT l.id, r.id FROM l FULL JOIN r ON l.k = r.k", kFull, KeyEq, u"Was not optimized"},
        {u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k OR l.s = r.s", kLeft,
         [](const TSide& a, const TSide& b) { return KeyEq(a, b) || TextEq(a, b); }, u"Was not optimized"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TQuery query;
        {
            TNoPages noPages;
            query = Query(u"#L+\r\n#V+\r\n" + std::u16string(c.Text));
        }
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
        EXPECT_TRUE(query.Logged(c.Line));
        std::vector<TPair> pairs;
        for (const auto& row : query.Rows)
            pairs.emplace_back(row[0].IsNull() ? 0 : int32_t(row[0].AsInt64()),
                               row[1].IsNull() ? 0 : int32_t(row[1].AsInt64()));
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs, Reference(c.Kind, cLeft, cRight, c.On));
        EXPECT_EQ(Pairs(c.Text), pairs);
    }
}

TEST_F(JoinTest, BindingErrorsGiveTheirTexts)
{
    struct Case
    {
        const char16_t* Text;
        const char16_t* Message;
    };
    const Case cases[] = {
        {u"SELECT * FROM l NATURAL JOIN r ON l.k = r.k", u"ON clause on natural joins not allowed"},
        {u"SELECT * FROM l NATURAL JOIN r USING (k)", u"USING clause on natural joins not allowed"},
        {u"SELECT * FROM l LEFT JOIN r", u"ON or USING clause expected"},
        {u"SELECT * FROM l a LEFT JOIN r a ON a.k = a.k", u"Ambiguous table reference:a"},
        {u"SELECT * FROM l LEFT JOIN r ON 1",
         u"An ON condition of a JOIN must be an expression of Boolean type: \"1\""},
        {u"SELECT l.k FROM l JOIN r USING (k)",
         u"Qualified selection reference of field used in using clause is not allowed (l.k)!"},
        {u"SELECT l.id FROM l JOIN r USING (nosuch)", u"Unknown column: l.nosuch"},
        {u"SELECT l.id FROM l LEFT JOIN r ON k = 1",
         u"Ambiguous column reference: Field \"k\" - member of (l() / r())"},
        {u"SELECT id FROM l LEFT JOIN r ON l.k = r.k",
         u"Ambiguous column reference in selection list: Field \"id\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        const std::u16string message = Error(c.Text);
        EXPECT_NE(message.find(c.Message), std::u16string::npos) << Utf16ToUtf8(message);
    }
}

} // namespace
} // namespace qm::sqltest
