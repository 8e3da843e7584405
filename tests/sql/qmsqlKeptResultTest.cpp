// A prepared SELECT run again refills the result table of its last run when nobody reads that one any
// more. Every run answers as the same text prepared afresh: new parameter values and types, results
// of many rows and of none, results the caller still reads, schema changes between runs, a
// transaction rolled back, and runs that fail.

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"
#include "sql/qmsqlKeptResult.h"
#include "storage/qmseRecordEngineStatic.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::sqltest
{
namespace
{

// What one run answered, the records it read included.
struct TOutcome
{
    uint32_t Code = 0;
    std::u16string Message;
    std::u16string Rows;
    int32_t RecordsRead = -1;
    bool operator==(const TOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& aStream, const TOutcome& aOutcome)
{
    return aStream << "code " << aOutcome.Code << " '" << Utf16ToUtf8(aOutcome.Message) << "' rows '"
                   << Utf16ToUtf8(aOutcome.Rows) << "' read " << aOutcome.RecordsRead;
}

// The first column of rows as Outcome gives them ("a,b;c,d" -> "a,c").
std::u16string FirstColumn(const std::u16string& aRows)
{
    std::u16string column;
    size_t start = 0;
    while (start < aRows.size())
    {
        size_t end = aRows.find(u';', start);
        if (end == std::u16string::npos) end = aRows.size();
        const std::u16string row = aRows.substr(start, end - start);
        column += (column.empty() ? u"" : u",") + row.substr(0, row.find(u','));
        start = end + 1;
    }
    return column;
}

// t holds a = 1 .. 40 with b = a mod 4 and name = 'n<a>' where 3 divides a, else the text of a * 10.
class KeptResultTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        std::u16string insert = u"INSERT INTO t (a, b, name) VALUES ";
        for (int32_t a = 1; a <= 40; ++a)
        {
            const std::u16string name = a % 3 == 0 ? u"n" + IntToStr(a) : IntToStr(a * 10);
            insert += (a > 1 ? u", (" : u"(") + IntToStr(a) + u", " + IntToStr(a % 4) + u", '" + name + u"')";
        }
        ASSERT_EQ(Exec(insert).Code, 0u);
    }

    // Runs aStatement with aParams: its rows, then the records a second run reads.
    TOutcome Outcome(TqmSqlStatement* aStatement, const TqmSqlParamList& aParams)
    {
        TOutcome outcome;
        TqmSqlParamList params = aParams;
        if (!params.empty() && (outcome.Code = aStatement->SetParams(params, nullptr)) != 0)
        {
            outcome.Message = Plain(test::LastMessage());
            return outcome;
        }
        TScriptResult rows = RunOn(aStatement);
        outcome.Code = rows.Code;
        outcome.Message = rows.Message;
        outcome.Rows = rows.Rows;
        if (rows.Code == 0) outcome.RecordsRead = Run(aStatement).RecordsRead;
        return outcome;
    }
    // aText prepared afresh and run once with aParams.
    TOutcome FreshOutcome(const std::u16string& aText, const TqmSqlParamList& aParams)
    {
        TqmSqlStatement* statement = KeptStatement();
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, Plain(test::LastMessage()), u"", -1};
        return Outcome(statement, aParams);
    }
    // A run whose cursor the test keeps open.
    TqmAbstractCursor* Start(TqmSqlStatement* aStatement, int32_t aValue)
    {
        return StartRun(aStatement, {Int(aValue)});
    }
};

// The same statement run with value after value answers each run as a fresh statement does: the rows
// and the records read, whether the result fits the table kept from the run before or not (more rows
// than are kept, a sort, a copy for TOP or DISTINCT, no rows at all).
TEST_F(KeptResultTest, EveryRunAnswersAsAFreshStatement)
{
    const Variant null = Variant::Null();
    struct Case
    {
        const char16_t* Text;
        std::vector<TqmSqlParamDesc> Values;
    };
    const Case cases[] = {
        {u"SELECT a, b, name FROM t WHERE a = :p", {Int(5), Int(7), Int(99), Int(5), Int(40), Int(1)}},
        {u"SELECT a, b FROM t WHERE a <= :p", {Int(3), Int(30), Int(0), Int(17), Int(16), Int(2), Int(40)}},
        {u"SELECT name, a FROM t WHERE name = :p",
         {Param(qmtWideString, Variant(std::u16string(u"n9"))), Param(qmtWideString, null),
          Param(qmtWideString, Variant(std::u16string(u"200"))),
          Param(qmtWideString, Variant(std::u16string(u"n9") + std::u16string(40, u'x')))}},
        {u"SELECT :p, a FROM t WHERE a = 3", {Int(7), Int(-8), Int(0)}},
        {u"SELECT a FROM t WHERE a >= :p ORDER BY a DESC", {Int(38), Int(41), Int(1), Int(39)}},
        {u"SELECT TOP 3 a FROM t WHERE a >= :p", {Int(10), Int(39), Int(50), Int(1)}},
        {u"SELECT DISTINCT b FROM t WHERE a <= :p", {Int(2), Int(30), Int(1), Int(0), Int(3)}},
        {u"SELECT a FROM t WHERE :p = 1 AND a <= 3", {Int(1), Int(2), Int(1)}},
        {u"SELECT a, a * :p FROM t WHERE a IN (2, 4, :p)", {Int(3), Int(4), Int(50), Int(9)}},
        // The source's whole record, NULLs after values and values after NULLs: nothing of the row
        // before shows through.
        {u"SELECT x, y, s, z FROM u WHERE x = :p", {Int(2), Int(1), Int(3), Int(4), Int(9), Int(2), Int(4)}},
    };
    ASSERT_EQ(Exec(u"CREATE TABLE u (x INTEGER, y INTEGER, s VARCHAR(10), z DOUBLE PRECISION)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO u VALUES (1, NULL, NULL, NULL), (2, 20, 'twenty two', 2.5), "
                   u"(3, NULL, 'c', NULL), (4, 40, NULL, -4.25)")
                  .Code,
              0u);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (size_t i = 0; i < c.Values.size(); ++i)
        {
            const TOutcome expected = FreshOutcome(c.Text, {c.Values[i]});
            ASSERT_EQ(expected.Code, 0u) << Utf16ToUtf8(expected.Message);
            EXPECT_EQ(Outcome(statement, {c.Values[i]}), expected) << "value " << i;
        }
    }
}

// A result the caller still reads, or a copy of its cursor, keeps its rows while the statement runs
// again; a result nobody reads any more is refilled.
TEST_F(KeptResultTest, AResultStillReadIsNeverOverwritten)
{
    TqmSqlStatement* statement = Prepared(u"SELECT a, name FROM t WHERE a = :p");
    TqmAbstractCursor* five = Start(statement, 5);
    TqmAbstractCursor* six = Start(statement, 6);
    ASSERT_TRUE(five && six);
    EXPECT_NE(ResultTableOf(six), ResultTableOf(five));
    TqmAbstractCursor* sixCopy = nullptr;
    ASSERT_EQ(dynamic_cast<TqmSqlAbstractCursor*>(six)->sbcDuplicate(omReadOnly, sixCopy, false), 0u);
    TqmAbstractCursor* seven = Start(statement, 7);
    ASSERT_TRUE(seven);
    EXPECT_NE(ResultTableOf(seven), ResultTableOf(five));
    EXPECT_NE(ResultTableOf(seven), ResultTableOf(six));
    EXPECT_EQ(ReadRows(five), u"5,50");
    // The copy alone still reads the result.
    qmFree(six);
    TqmAbstractCursor* eight = Start(statement, 8);
    ASSERT_TRUE(eight);
    EXPECT_NE(ResultTableOf(eight), ResultTableOf(sixCopy));
    EXPECT_EQ(ReadRows(sixCopy), u"6,n6");
    EXPECT_EQ(ReadRows(seven), u"7,70");
    TqmServerRootTable* const eightTable = ResultTableOf(eight);
    EXPECT_EQ(ReadRows(eight), u"8,80");
    // Nobody reads the last result: its table serves the next run.
    TqmAbstractCursor* nine = Start(statement, 9);
    ASSERT_TRUE(nine);
    EXPECT_EQ(ResultTableOf(nine), eightTable);
    TqmAbstractCursor* ten = Start(statement, 10);
    ASSERT_TRUE(ten);
    EXPECT_NE(ResultTableOf(ten), ResultTableOf(nine));
    EXPECT_EQ(ReadRows(nine), u"9,n9");
    EXPECT_EQ(ReadRows(ten), u"10,100");
}

// The kept table is emptied at once and refilled in place: run after run of few rows, more rows, one
// and none, it stays the same table, answers each run as a fresh statement, and its record structure
// stays sound. A table another cursor still stands on is not emptied that way.
TEST_F(KeptResultTest, TheKeptTableIsEmptiedAtOnceAndRefilledInPlace)
{
    const std::u16string text = u"SELECT a, b, name FROM t WHERE a <= :p";
    TqmSqlStatement* statement = Prepared(text);
    TqmServerRootTable* kept = nullptr;
    for (int32_t value : {16, 1, 0, 16, 9, 16, 2})
    {
        SCOPED_TRACE(value);
        TqmAbstractCursor* cursor = Start(statement, value);
        ASSERT_TRUE(cursor);
        if (!kept) kept = ResultTableOf(cursor);
        EXPECT_EQ(ResultTableOf(cursor), kept);
        auto* records = dynamic_cast<TqmStaticRecordEngine*>(kept->RecordEngine());
        ASSERT_TRUE(records);
        EXPECT_EQ(records->CheckStructure(nullptr), u"");
        qmFree(cursor);
        const TOutcome expected = FreshOutcome(text, {Int(value)});
        EXPECT_EQ(Outcome(statement, {Int(value)}), expected);
    }

    TqmAbstractCursor* cursor = Start(statement, 3);
    ASSERT_TRUE(cursor);
    TqmAbstractCursor* writer = nullptr;
    ASSERT_EQ(dynamic_cast<TqmSqlAbstractCursor*>(cursor)->sbcDuplicate(omReadWrite, writer, true), 0u);
    for (TqmAbstractCursor* on : {writer, cursor})
    {
        auto* server = dynamic_cast<TqmServerTableCursor*>(on);
        ASSERT_TRUE(server);
        bool done = true;
        EXPECT_EQ(server->stcEmptyPrivate(done), 0u);
        EXPECT_FALSE(done);
    }
    qmFree(writer);
    EXPECT_EQ(ReadRows(cursor), u"1,1,10;2,2,20;3,3,n3");
}

// The refilled table's rows read back either way, from the table's ends and from the row at hand, in
// the order written: its block keeps slots freed by longer results before, on both sides of the rows.
// The caller's cursor only reads, yet a record buffer it is asked to default is served.
TEST_F(KeptResultTest, ARefilledResultReadsTheSameForwardAndBackward)
{
    const std::u16string text = u"SELECT a, name FROM t WHERE a - :p BETWEEN 0 AND 2";
    TqmSqlStatement* statement = Prepared(text);
    for (int32_t value : {1, 38, 40, 41, 2, 39})
    {
        SCOPED_TRACE(value);
        TqmAbstractCursor* cursor = Start(statement, value);
        ASSERT_TRUE(cursor);
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        ASSERT_TRUE(sqlCursor);
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        std::vector<std::u16string> forward, backward;
        for (bool more = table->First(); more; more = table->Next())
            forward.push_back(Text(table->FieldC(1)->GetValue(nullptr)));
        for (bool more = table->Last(); more; more = table->Prior())
            backward.insert(backward.begin(), Text(table->FieldC(1)->GetValue(nullptr)));
        EXPECT_EQ(backward, forward);
        std::vector<std::u16string> expected;
        for (int32_t a = value; a <= std::min(value + 2, 40); ++a)
            expected.push_back(a % 3 == 0 ? u"n" + IntToStr(a) : IntToStr(a * 10));
        EXPECT_EQ(forward, expected);
        // From the middle row on to each end.
        if (forward.size() == 3)
        {
            ASSERT_TRUE(table->First() && table->Next());
            ASSERT_TRUE(table->Prior());
            EXPECT_EQ(Text(table->FieldC(1)->GetValue(nullptr)), forward[0]);
            EXPECT_FALSE(table->Prior());
            ASSERT_TRUE(table->Last() && table->Prior());
            ASSERT_TRUE(table->Next());
            EXPECT_EQ(Text(table->FieldC(1)->GetValue(nullptr)), forward[2]);
            EXPECT_FALSE(table->Next());
        }
        table->Insert();
        table->SetDefaults();
        EXPECT_TRUE(table->FieldC(0)->GetValue(nullptr).IsNull());
    }
}

// A one-row result over the one row of the run before is written in place; whatever the runs around
// it hold (more rows, none, a row the caller wrote at another place, rows past a batch), the table
// stays the one kept, its structure sound, and every run reads as a fresh statement's, both ways.
TEST_F(KeptResultTest, AOneRowResultOverTheOneRowBeforeIsWrittenInPlace)
{
    ASSERT_EQ(
        Exec(u"CREATE TABLE u (k INTEGER); INSERT INTO u (k) SELECT x.a * 100 + y.a FROM t x, t y").Code, 0u)
        << Utf16ToUtf8(test::LastMessage());
    // Reads aCursor's rows forward, then backward (given back in forward order); the cursor is closed.
    auto both = [this](TqmAbstractCursor* aCursor)
    {
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        std::vector<std::u16string> forward, backward;
        for (bool more = table->First(); more; more = table->Next())
            forward.push_back(Text(table->FieldC(0)->GetValue(nullptr)));
        for (bool more = table->Last(); more; more = table->Prior())
            backward.insert(backward.begin(), Text(table->FieldC(0)->GetValue(nullptr)));
        auto join = [](const std::vector<std::u16string>& aList)
        {
            std::u16string text;
            for (const std::u16string& item : aList)
                text += (text.empty() ? u"" : u",") + item;
            return text;
        };
        return std::make_pair(join(forward), join(backward));
    };
    struct Case
    {
        const char16_t* Text;
        std::vector<int32_t> Values;
    };
    // 3, 1, 0, 2 rows and runs of one row in between; past 512 rows the batch goes before the build ends.
    const Case cases[] = {
        {u"SELECT a, name FROM t WHERE a - :p BETWEEN 0 AND 2", {38, 40, 1, 40, 39, 40, 40, 41, 40, 5}},
        {u"SELECT k FROM u WHERE k <= :p", {101, 102, 101, 4040, 101, 101, 100, 101, 1040, 101}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        TqmServerRootTable* kept = nullptr;
        uint32_t lastRows = 0;
        for (int32_t value : c.Values)
        {
            SCOPED_TRACE(value);
            const TOutcome expected = FreshOutcome(c.Text, {Int(value)});
            ASSERT_EQ(expected.Code, 0u) << Utf16ToUtf8(expected.Message);
            TqmAbstractCursor* cursor = Start(statement, value);
            ASSERT_TRUE(cursor);
            uint32_t rows = 0;
            ASSERT_EQ(dynamic_cast<TqmSqlAbstractCursor*>(cursor)->sbcGetRecordCount(rcoTotalRecordCount,
                                                                                     rows, false),
                      0u);
            if (kept && lastRows <= TqmSqlKeptResult::cMaxKeptRows)
            {
                EXPECT_EQ(ResultTableOf(cursor), kept);
            }
            kept = ResultTableOf(cursor);
            lastRows = rows;
            auto* records = dynamic_cast<TqmStaticRecordEngine*>(kept->RecordEngine());
            ASSERT_TRUE(records);
            EXPECT_EQ(records->CheckStructure(nullptr), u"");
            const auto [forward, backward] = both(cursor);
            EXPECT_EQ(forward, backward);
            EXPECT_EQ(forward, FirstColumn(expected.Rows));
            EXPECT_EQ(Outcome(statement, {Int(value)}), expected);
        }
    }

    // The caller wrote the kept table: its one row now sits in the block's second slot.
    const std::u16string text = u"SELECT a, name FROM t WHERE a - :p BETWEEN 0 AND 2";
    TqmSqlStatement* statement = Prepared(text);
    TqmAbstractCursor* cursor = Start(statement, 40);
    ASSERT_TRUE(cursor);
    {
        TqmAbstractCursor* writer = nullptr;
        ASSERT_EQ(dynamic_cast<TqmSqlAbstractCursor*>(cursor)->sbcDuplicate(omReadWrite, writer, true), 0u);
        auto* sqlWriter = dynamic_cast<TqmSqlAbstractCursor*>(writer);
        ASSERT_TRUE(sqlWriter);
        auto* server = dynamic_cast<TqmServerTableCursor*>(writer);
        ASSERT_TRUE(sqlWriter && server);
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlWriter, u"result", u"", somWriteShared, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        // Nothing is overwritten while another cursor stands on the table.
        std::vector<uint8_t> record(size_t(table->RecordLen()) + 4, 0);
        bool done = true;
        EXPECT_EQ(server->stcReplaceOnlyPrivate(record.data(), uint32_t(record.size()), done), 0u);
        EXPECT_FALSE(done);
        table->Insert();
        table->FieldC(0)->SetValue(Variant(int32_t(77)), false, false);
        table->FieldC(1)->SetValue(Variant(std::u16string(u"w")), false, false);
        ASSERT_EQ(table->Post(false), 0u);
        ASSERT_TRUE(table->First());
        ASSERT_EQ(table->Delete(), 0u);
        ASSERT_TRUE(table->First());
        EXPECT_EQ(Text(table->FieldC(0)->GetValue(nullptr)), u"77");
    }
    qmFree(cursor);
    for (int32_t value : {40, 39, 1, 40, 38, 40})
    {
        SCOPED_TRACE(value);
        const TOutcome expected = FreshOutcome(text, {Int(value)});
        TqmAbstractCursor* next = Start(statement, value);
        ASSERT_TRUE(next);
        auto* records = dynamic_cast<TqmStaticRecordEngine*>(ResultTableOf(next)->RecordEngine());
        ASSERT_TRUE(records);
        EXPECT_EQ(records->CheckStructure(nullptr), u"");
        const auto [forward, backward] = both(next);
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(forward, FirstColumn(expected.Rows));
        EXPECT_EQ(Outcome(statement, {Int(value)}), expected);
    }
}

// Runs in place learn where the one row lies and how many rows the table holds; once the caller
// writes the kept table (the row moved to another slot, deleted, a second row added), the next runs
// find them anew: each answers as a fresh statement, over the same table, its structure sound. The
// same for an aggregate's one-row result, and for one whose HAVING drops the row it wrote.
TEST_F(KeptResultTest, WhatARefillKnowsOfTheKeptTableGoesWhenTheCallerWritesIt)
{
    const char16_t* const texts[] = {
        u"SELECT a, name FROM t WHERE a = :p",
        u"SELECT COUNT(*), MAX(name) FROM t WHERE a = :p",
        u"SELECT COUNT(*), MAX(name) FROM t WHERE a <= :p HAVING COUNT(*) <> 9",
    };
    struct Case
    {
        const char* Label;
        // Writes the result table through aTable, a writing proxy on it.
        std::function<void(TqmSqlTableProxy& aTable)> Write;
    };
    auto insert = [](TqmSqlTableProxy& aTable)
    {
        aTable.Insert();
        aTable.FieldC(0)->SetValue(Variant(int32_t(77)), false, false);
        aTable.FieldC(1)->SetValue(Variant(std::u16string(u"w")), false, false);
        ASSERT_EQ(aTable.Post(false), 0u);
    };
    const Case cases[] = {
        {"row moved",
         [&](TqmSqlTableProxy& aTable)
         {
             insert(aTable);
             ASSERT_TRUE(aTable.First());
             ASSERT_EQ(aTable.Delete(), 0u);
         }},
        {"row deleted",
         [](TqmSqlTableProxy& aTable)
         {
             ASSERT_TRUE(aTable.First());
             ASSERT_EQ(aTable.Delete(), 0u);
         }},
        {"row added", insert},
    };
    for (const std::u16string text : texts)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(Utf16ToUtf8(text) + " " + c.Label);
            TqmSqlStatement* statement = Prepared(text);
            // The second and third runs write in place: the third knows the slot.
            for (int32_t value : {5, 6, 7})
                EXPECT_EQ(Outcome(statement, {Int(value)}), FreshOutcome(text, {Int(value)}));
            TqmAbstractCursor* cursor = Start(statement, 8);
            ASSERT_TRUE(cursor);
            TqmServerRootTable* const kept = ResultTableOf(cursor);
            {
                TqmAbstractCursor* writer = nullptr;
                ASSERT_EQ(
                    dynamic_cast<TqmSqlAbstractCursor*>(cursor)->sbcDuplicate(omReadWrite, writer, true), 0u);
                auto* sqlWriter = dynamic_cast<TqmSqlAbstractCursor*>(writer);
                ASSERT_TRUE(sqlWriter);
                std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
                    qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlWriter, u"result", u"", somWriteShared,
                                            false),
                    [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
                c.Write(*table);
            }
            qmFree(cursor);
            for (int32_t value : {9, 10, 99, 11})
            {
                SCOPED_TRACE(value);
                const TOutcome expected = FreshOutcome(text, {Int(value)});
                TqmAbstractCursor* next = Start(statement, value);
                ASSERT_TRUE(next);
                EXPECT_EQ(ResultTableOf(next), kept);
                auto* records = dynamic_cast<TqmStaticRecordEngine*>(ResultTableOf(next)->RecordEngine());
                ASSERT_TRUE(records);
                EXPECT_EQ(records->CheckStructure(nullptr), u"");
                EXPECT_EQ(ReadRows(next), expected.Rows);
                EXPECT_EQ(Outcome(statement, {Int(value)}), expected);
            }
        }
}

// A one-row run inside a transaction the caller rolls back: the row written in place goes with it (a
// cursor kept across the rollback reads the row from before) and the kept table serves the runs after.
TEST_F(KeptResultTest, AOneRowRunInATransactionRolledBackLeavesTheKeptTableSound)
{
    const std::u16string text = u"SELECT a, name FROM t WHERE a = :p";
    TqmSqlStatement* statement = Prepared(text);
    EXPECT_EQ(Outcome(statement, {Int(5)}).Rows, u"5,50");
    std::u16string before = u"5,50";
    for (bool keepCursor : {false, true})
    {
        SCOPED_TRACE(keepCursor);
        ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
        TqmAbstractCursor* cursor = Start(statement, 6);
        ASSERT_TRUE(cursor);
        if (!keepCursor)
        {
            EXPECT_EQ(ReadRows(std::exchange(cursor, nullptr)), u"6,n6");
        }
        ASSERT_EQ(fDatabase->TransactionRollback(), 0u);
        if (cursor)
        {
            auto* records = dynamic_cast<TqmStaticRecordEngine*>(ResultTableOf(cursor)->RecordEngine());
            ASSERT_TRUE(records);
            EXPECT_EQ(records->CheckStructure(nullptr), u"");
            // The table's image from before the transaction.
            EXPECT_EQ(ReadRows(cursor), before);
        }
        for (int32_t value : {7, 8, 99, 9})
        {
            const TOutcome expected = FreshOutcome(text, {Int(value)});
            EXPECT_EQ(Outcome(statement, {Int(value)}), expected) << "value " << value;
            before = expected.Rows;
        }
    }
}

// A one-row refill that no transaction of the caller encloses goes into the kept table's committed
// image: its block gets no version in the run's transaction (its LSN stays). Inside the caller's
// transaction the block is changed in that transaction as before, so that a rollback takes it back
// (see the test above). Every run reads as a fresh statement.
TEST_F(KeptResultTest, AOneRowRefillGoesOutsideTheTransactionOnlyWhenNoneEnclosesIt)
{
    const std::u16string text = u"SELECT a, name FROM t WHERE a = :p";
    TqmSqlStatement* statement = Prepared(text);
    EXPECT_EQ(Outcome(statement, {Int(5)}).Rows, u"5,50");
    TqmAbstractCursor* first = Start(statement, 5);
    ASSERT_TRUE(first);
    TqmServerRootTable* kept = ResultTableOf(first);
    qmFree(first);
    auto* records = dynamic_cast<TqmStaticRecordEngine*>(kept->RecordEngine());
    ASSERT_TRUE(records);
    // The LSN of the block that holds the kept table's one row.
    auto rowBlockLSN = [records]
    {
        int64_t refNr = 0;
        records->ReadNextRecord(nullptr, 0, refNr, nullptr);
        TqmBaseFile* file = records->DataFile()->_File();
        TqmBlockHolder held;
        held.Block = file->fiBufMgr->GetBlock(file, nullptr, qmRefNrBlock(refNr), false, held.Release);
        return qmBlockLSN(held.Block);
    };
    struct Case
    {
        const char* Label;
        bool InTransaction;
        int32_t Value;
        bool Outside;
    };
    const Case cases[] = {
        {"no transaction", false, 6, true},
        {"the caller's transaction", true, 7, false},
        {"no transaction again", false, 8, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Label);
        const TOutcome expected = FreshOutcome(text, {Int(c.Value)});
        const TqmLSN before = rowBlockLSN();
        if (c.InTransaction)
        {
            ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
        }
        TqmAbstractCursor* cursor = Start(statement, c.Value);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(ResultTableOf(cursor), kept);
        EXPECT_EQ(ReadRows(cursor), expected.Rows);
        if (c.InTransaction)
        {
            ASSERT_EQ(fDatabase->TransactionCommit(), 0u);
        }
        EXPECT_EQ(rowBlockLSN() == before, c.Outside);
        EXPECT_EQ(records->CheckStructure(nullptr), u"");
        EXPECT_EQ(Outcome(statement, {Int(c.Value)}), expected);
    }
}

// The reader of a one-row result gets its row from the block the refill wrote, without a fetch, only
// while nothing changed since: a read inside a transaction, or after a copy of the cursor wrote the
// table (the row deleted and another added, or the row changed where it lies), shows what a fetch shows.
TEST_F(KeptResultTest, AOneRowResultReadsWhatItsTableHoldsWhenRead)
{
    const std::u16string text = u"SELECT a, name FROM t WHERE a = :p";
    TqmSqlStatement* statement = Prepared(text);
    EXPECT_EQ(Outcome(statement, {Int(5)}).Rows, u"5,50");
    // Writes the result table through a copy of aCursor, as a caller may.
    auto write = [this](TqmAbstractCursor* aCursor, const std::function<void(TqmSqlTableProxy&)>& aWork)
    {
        TqmAbstractCursor* writer = nullptr;
        ASSERT_EQ(dynamic_cast<TqmSqlAbstractCursor*>(aCursor)->sbcDuplicate(omReadWrite, writer, true), 0u);
        auto* sqlWriter = dynamic_cast<TqmSqlAbstractCursor*>(writer);
        ASSERT_TRUE(sqlWriter);
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlWriter, u"result", u"", somWriteShared, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        ASSERT_TRUE(table->First());
        aWork(*table);
    };
    struct Case
    {
        const char* Label;
        int32_t Value;
        bool InTransaction; // the read in a transaction started after the run
        std::function<void(TqmAbstractCursor*)> Between;
        const char16_t* Rows; // nil: the fresh statement's
    };
    const Case cases[] = {
        {"nothing", 6, false, nullptr, nullptr},
        {"a transaction started", 7, true, nullptr, nullptr},
        {"nothing again", 8, false, nullptr, nullptr},
        {"the row deleted and another added", 9, false,
         [&](TqmAbstractCursor* aCursor)
         {
             write(aCursor,
                   [](TqmSqlTableProxy& aTable)
                   {
                       ASSERT_EQ(aTable.Delete(), 0u);
                       aTable.Insert();
                       aTable.FieldC(0)->SetValue(Variant(int32_t(77)), false, false);
                       aTable.FieldC(1)->SetValue(Variant(std::u16string(u"w")), false, false);
                       ASSERT_EQ(aTable.Post(false), 0u);
                   });
         },
         u"77,w"},
        {"the row changed in place", 10, false,
         [&](TqmAbstractCursor* aCursor)
         {
             write(aCursor,
                   [](TqmSqlTableProxy& aTable)
                   {
                       aTable.FieldC(1)->SetValue(Variant(std::u16string(u"x")), false, false);
                       ASSERT_EQ(aTable.Update(), 0u);
                   });
         },
         u"10,x"},
        {"a second row added", 8, false,
         [&](TqmAbstractCursor* aCursor)
         {
             write(aCursor,
                   [](TqmSqlTableProxy& aTable)
                   {
                       aTable.Insert();
                       aTable.FieldC(0)->SetValue(Variant(int32_t(78)), false, false);
                       aTable.FieldC(1)->SetValue(Variant(std::u16string(u"v")), false, false);
                       ASSERT_EQ(aTable.Post(false), 0u);
                   });
         },
         u"8,80;78,v"},
        {"a second row added in a transaction", 5, true,
         [&](TqmAbstractCursor* aCursor)
         {
             write(aCursor,
                   [](TqmSqlTableProxy& aTable)
                   {
                       aTable.Insert();
                       aTable.FieldC(0)->SetValue(Variant(int32_t(79)), false, false);
                       aTable.FieldC(1)->SetValue(Variant(std::u16string(u"u")), false, false);
                       ASSERT_EQ(aTable.Post(false), 0u);
                   });
         },
         u"5,50;79,u"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Label);
        const TOutcome expected = FreshOutcome(text, {Int(c.Value)});
        TqmAbstractCursor* cursor = Start(statement, c.Value);
        ASSERT_TRUE(cursor);
        if (c.InTransaction)
        {
            ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
        }
        if (c.Between) c.Between(cursor);
        EXPECT_EQ(ReadRows(cursor), c.Rows ? std::u16string(c.Rows) : expected.Rows);
        if (c.InTransaction)
        {
            ASSERT_EQ(fDatabase->TransactionCommit(), 0u);
        }
        EXPECT_EQ(Outcome(statement, {Int(c.Value)}), expected);
    }
}

// Between runs the table read changes (a column's type, a column dropped and added, the table dropped
// and made again, rows changed in a transaction rolled back): each run answers as a fresh statement.
TEST_F(KeptResultTest, RunsAfterTheTableChangesAnswerAsAFreshStatement)
{
    const std::u16string text = u"SELECT a, b FROM t WHERE a = :p";
    TqmSqlStatement* statement = Prepared(text);
    auto sql = [this](const char16_t* aText) -> std::function<void()>
    { return [this, aText] { ASSERT_EQ(Exec(aText).Code, 0u) << Utf16ToUtf8(test::LastMessage()); }; };
    struct Step
    {
        const char* Label;
        std::function<void()> Change;
        int32_t Value;
        bool Fails;
    };
    const Step steps[] = {
        {"first run", nullptr, 5, false},
        {"type changed", sql(u"ALTER TABLE t ALTER b CAST AS VARCHAR(10) IGNORE"), 6, false},
        {"run again", nullptr, 7, false},
        {"column dropped", sql(u"ALTER TABLE t DROP b"), 7, true},
        {"column added", sql(u"ALTER TABLE t ADD b INTEGER DEFAULT 5"), 8, false},
        {"row changed", sql(u"UPDATE t SET b = 9 WHERE a = 9"), 9, false},
        {"table dropped", sql(u"DROP TABLE t"), 9, true},
        {"table made again",
         sql(u"CREATE TABLE t (a INTEGER, b VARCHAR(5)); INSERT INTO t (a, b) VALUES (9, 'x'), (10, 'y')"), 9,
         false},
        {"transaction", [this] { ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u); }, 10, false},
        {"changed in it", sql(u"UPDATE t SET b = 'z' WHERE a = 10"), 10, false},
        {"rolled back", [this] { ASSERT_EQ(fDatabase->TransactionRollback(), 0u); }, 10, false},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.Label);
        if (step.Change) step.Change();
        const TOutcome expected = FreshOutcome(text, {Int(step.Value)});
        EXPECT_EQ(expected.Code != 0, step.Fails) << expected;
        EXPECT_EQ(Outcome(statement, {Int(step.Value)}), expected);
    }
    EXPECT_EQ(Outcome(statement, {Int(10)}).Rows, u"10,y");
}

// A run whose columns equal the kept table's takes that table and the column list of the run before
// as they are; anything that changes a column between runs (a longer text in an output parameter, a
// parameter of another type, a column widened, dropped or made again) makes them anew, and rows
// another session commits between runs are found. Each run answers as a fresh statement.
TEST_F(KeptResultTest, TheColumnListOfTheRunBeforeServesOnlyWhileTheColumnsStay)
{
    const std::u16string text = u"SELECT a, name, :t FROM t WHERE a = :p";
    TqmSqlStatement* statement = Prepared(text);
    auto str = [](const std::u16string& aText) { return Param(qmtWideString, Variant(aText)); };
    TqmServerSession* other = OpenSession();
    TqmServerDatabase* otherDatabase = OpenDatabase(other, u"/dm/");
    auto sql = [this](const char16_t* aText) -> std::function<void()>
    { return [this, aText] { ASSERT_EQ(Exec(aText).Code, 0u) << Utf16ToUtf8(test::LastMessage()); }; };
    struct Step
    {
        const char* Label;
        std::function<void()> Change;
        TqmSqlParamList Values;
        // The run refills the table of the run before.
        bool SameTable;
        bool Fails;
    };
    const Step steps[] = {
        {"first run", nullptr, {str(u"x"), Int(5)}, false, false},
        {"new values", nullptr, {str(u"y"), Int(6)}, true, false},
        {"no row", nullptr, {str(u"z"), Int(99)}, true, false},
        {"longer text", nullptr, {str(std::u16string(30, u'w')), Int(7)}, false, false},
        {"parameter type", nullptr, {Int(42), Int(8)}, false, false},
        {"same again", nullptr, {Int(43), Int(9)}, true, false},
        {"another session's row",
         [&]
         {
             TqmAbstractStatement* insert = nullptr;
             ASSERT_EQ(otherDatabase->StatementAlloc(insert, 0), 0u);
             ASSERT_EQ(
                 insert->Prepare(stQuery, u"INSERT INTO t (a, b, name) VALUES (41, 1, 'other')", nullptr),
                 0u);
             TqmAbstractCursor* none = nullptr;
             ASSERT_EQ(insert->Exec(none, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
             insert->Close();
         },
         {Int(44), Int(41)},
         true,
         false},
        {"column widened",
         sql(u"ALTER TABLE t ALTER name CAST AS VARCHAR(40) IGNORE; UPDATE t SET name = "
             u"'abcdefghijklmnopqrstuvwxyz0123456789' WHERE a = 10"),
         {Int(45), Int(10)},
         false,
         false},
        {"column dropped", sql(u"ALTER TABLE t DROP name"), {Int(46), Int(10)}, false, true},
        {"column made again",
         sql(u"ALTER TABLE t ADD name INTEGER DEFAULT 3"),
         {Int(47), Int(10)},
         false,
         false},
        {"and again", nullptr, {Int(48), Int(11)}, true, false},
    };
    TqmServerRootTable* last = nullptr;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.Label);
        if (step.Change) step.Change();
        const TOutcome expected = FreshOutcome(text, step.Values);
        EXPECT_EQ(expected.Code != 0, step.Fails) << expected;
        if (step.Fails)
        {
            EXPECT_EQ(Outcome(statement, step.Values), expected);
            last = nullptr;
            continue;
        }
        TqmSqlParamList params = step.Values;
        ASSERT_EQ(statement->SetParams(params, nullptr), 0u);
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        TqmServerRootTable* table = ResultTableOf(cursor);
        if (step.SameTable)
        {
            EXPECT_EQ(table, last);
        }
        last = table;
        EXPECT_EQ(ReadRows(cursor), expected.Rows);
    }
}

// A caller's table proxy makes its field proxies when they are first asked for: asked only after the
// statement ran again with another column type, or after the proxy's cursor was closed, they describe
// the caller's own result.
TEST_F(KeptResultTest, ACallersFieldsAskedForLateDescribeItsOwnResult)
{
    TqmSqlStatement* statement = Prepared(u"SELECT a, :t AS v FROM t WHERE a = :p");
    const TqmSqlParamDesc text = Param(qmtWideString, Variant(std::u16string(u"seven")));
    for (bool closed : {false, true})
    {
        SCOPED_TRACE(closed ? "closed" : "open");
        auto* cursor = dynamic_cast<TqmSqlAbstractCursor*>(StartRun(statement, {Int(7), Int(5)}));
        ASSERT_NE(cursor, nullptr);
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, cursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        EXPECT_EQ(ReadRows(StartRun(statement, {text, Int(6)})), u"6,seven");
        if (closed)
            table->Close();
        else
        {
            ASSERT_TRUE(table->First());
            EXPECT_EQ(Text(table->FieldByName(u"v")->GetValue(nullptr)), u"7");
            EXPECT_EQ(Text(table->FieldC(0)->GetValue(nullptr)), u"5");
        }
        ASSERT_EQ(table->FieldCount(), 2);
        EXPECT_EQ(table->FieldC(1)->Name(), u"v");
        EXPECT_EQ(table->FieldC(1)->GetType(), qmtInt32);
        EXPECT_EQ(table->FieldByName(u"A"), table->FieldC(0));
        table.reset();
        // Nobody reads it now: the next run answers as ever.
        EXPECT_EQ(ReadRows(StartRun(statement, {Int(8), Int(9)})), u"9,8");
    }
}

// A run that fails while it fills the result leaves nothing behind for the runs after it.
TEST_F(KeptResultTest, RunsAfterAFailedRunAnswerAsAFreshStatement)
{
    const std::u16string text = u"SELECT a, CAST(name AS INTEGER) FROM t WHERE a <= :p";
    TqmSqlStatement* statement = Prepared(text);
    const std::pair<int32_t, bool> runs[] = {{2, false}, {3, true},  {2, false}, {1, false}, {6, true},
                                             {6, true},  {0, false}, {2, false}, {1, false}, {1, false},
                                             {3, true},  {1, false}, {1, false}};
    for (const auto& [value, fails] : runs)
    {
        const TOutcome expected = FreshOutcome(text, {Int(value)});
        EXPECT_EQ(expected.Code != 0, fails) << expected;
        EXPECT_EQ(Outcome(statement, {Int(value)}), expected) << "value " << value;
    }
}

} // namespace
} // namespace qm::sqltest
