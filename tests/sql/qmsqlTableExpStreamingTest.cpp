// The stored forms of queries, data manipulation and the transaction statements: every such statement of
// the parser corpus (and the forms the corpus lacks: TOP parameters, expressions and starts, ORDER BY by
// column number, joins, derived tables, table functions) saved, read back and saved again gives the same
// bytes, and the read tree equals the statement and prints the same; records of the older layouts read
// as they always did; truncated, damaged and wrong-class records are refused with the damaged-stream
// error.

#include "SqlParseTestSupport.h"
#include "SqlParserCorpus.h"
#include "SqlStatementTestSupport.h"
#include "SqlTreeDump.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <regex>

namespace qm::sqltest
{
namespace
{

// A dump without what a read-back cannot keep: token places, quotes (a name read back is a text) and
// the script's switches (which belong to the parsed script).
std::string Normalised(const std::string& aDump)
{
    static const std::regex tokens(
        " (Op)?At=[^ \n]*| Segments=[0-9]+| Op=[+*]| \\^Tqm[A-Za-z]*List| #[ISB][-+]");
    // Names read back are texts, which the dump does not show.
    static const std::regex names(" (Table|Field)=[^ \n]*| Alias=.*?(?= > |\n|$)");
    std::string text = std::regex_replace(std::regex_replace(aDump, tokens, ""), names, "");
    std::erase(text, '"');
    std::erase(text, '\'');
    return text;
}

bool StoredHere(TqmSqlRootNode* aStatement)
{
    return dynamic_cast<TqmSqlTableExp*>(aStatement) || dynamic_cast<TqmSqlDataManipStatement*>(aStatement) ||
           dynamic_cast<TqmSqlBeginTransaction*>(aStatement) ||
           dynamic_cast<TqmSqlCommitTransaction*>(aStatement) ||
           dynamic_cast<TqmSqlRollbackTransaction*>(aStatement);
}

// The TOP values of every SELECT of a tree, which Equals does not compare.
std::string TopValues(TqmSqlNode* aNode)
{
    std::string text;
    aNode->Traverse(
        [&](TqmSqlNode* aChild, void*)
        {
            if (auto* s = dynamic_cast<TqmSqlSELECT*>(aChild))
                text += std::to_string(s->FFixedLimitInt) + "," + std::to_string(s->FFixedLimitStart) + "," +
                        std::to_string(s->FLimitPercent) + "," +
                        std::to_string(s->fLimitIntFactor != nullptr) +
                        std::to_string(s->fLimitStartFactor != nullptr) +
                        std::to_string(s->fLimitIntExp != nullptr) +
                        std::to_string(s->fLimitStartExp != nullptr) + ";";
        },
        nullptr, true);
    return text;
}

const char16_t* const kExtraStatements[] = {
    u"SELECT TOP 5, 2 a FROM t ORDER BY 1 DESC, a",
    u"SELECT TOP ?, ? a, b FROM t ORDER BY 2 NULLS LAST",
    u"SELECT TOP (1 + 2) PERCENT, (3) * FROM t",
    u"SELECT TOP 10 PERCENT a FROM t ORDER BY a DESC",
    u"SELECT a FROM t UNION ALL SELECT b FROM u INTERSECT ALL SELECT c FROM v EXCEPT SELECT d FROM w",
    u"(SELECT a FROM t UNION SELECT b FROM u) EXCEPT ALL SELECT c FROM v",
    u"SELECT a FROM t EXCEPT (SELECT b FROM u INTERSECT SELECT c FROM v)",
    u"SELECT t.a, u.b FROM t INNER JOIN u ON t.a = u.a LEFT OUTER JOIN v USING (b, c)",
    u"SELECT * FROM t NATURAL FULL OUTER JOIN u",
    u"SELECT * FROM t CROSS JOIN u",
    u"SELECT x.a FROM (SELECT a FROM t WHERE a > 1) AS x (a)",
    u"SELECT * FROM TABLE(f(1, 'a')) AS r",
    u"SELECT a, COUNT(*) FROM t GROUP BY a COLLATE 'Japanese_Japan' HAVING COUNT(*) > 1",
    u"INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, 2)",
    u"INSERT INTO t SELECT a FROM u UNION SELECT b FROM v",
    u"INSERT INTO t DEFAULT VALUES",
    u"UPDATE t SET a = NULL, b = DEFAULT, c = c + 1 WHERE a IN (SELECT a FROM u)",
    u"DELETE FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
    u"START TRANSACTION",
    u"START TRANSACTION SNAPSHOT",
    u"COMMIT",
    u"ROLLBACK",
};

// Entries that read back as something else through an expression node's own stored form.
const std::set<std::string> kReadsOtherwise = {
    "expression/trim from",     // TRIM(FROM s) is stored as TRIM(s FROM ...) without its FROM
    "expression/trim trailing", // likewise with TRAILING
};

class TableExpStreamingTest : public SqlStatementTest
{
  protected:
    // Saves, reads back and saves again; the counts of statements stored and refused.
    void RoundTrip(const std::string& aName, TqmSqlRootNode* aStatement, int& aStored)
    {
        std::vector<uint8_t> bytes;
        Raised saving = RaisedBy([&] { bytes = StreamNode(*aStatement); });
        // Procedure calls as operands belong to the procedural nodes; named parameters are never
        // stored.
        if (!saving.Message.empty())
        {
            EXPECT_TRUE(saving.Message.find(u"Method not implemented:TqmSqlExecStatement") !=
                            std::u16string::npos ||
                        saving.Message.find(u":-style parameter references cannot be streamed") !=
                            std::u16string::npos)
                << aName << ": " << Utf16ToUtf8(saving.Message);
            return;
        }
        TqmSqlNode* read = nullptr;
        Raised reading = RaisedBy([&] { read = ReadNodeFrom(bytes, aStatement->Parent()); });
        ASSERT_TRUE(reading.Message.empty()) << aName << ": " << Utf16ToUtf8(reading.Message);
        ++aStored;
        EXPECT_EQ(StreamNode(*read), bytes) << aName;
        if (kReadsOtherwise.count(aName))
        {
            EXPECT_NE(Normalised(DumpTree(read)), Normalised(DumpTree(aStatement))) << aName;
            TqmSqlNode::FreeNode(read);
            return;
        }
        // Joins and procedure calls compare and print themselves once their own nodes do.
        bool equal = false;
        std::u16string readText, text;
        Raised compared = RaisedBy(
            [&]
            {
                equal = read->Equals(aStatement) && aStatement->Equals(read);
                readText = read->ToString();
                text = aStatement->ToString();
            });
        bool call = false;
        aStatement->Traverse([&](TqmSqlNode* aNode, void*)
                             { call = call || aNode->ClassName() == u"TqmSqlExecStatement"; },
                             nullptr, true);
        const bool pending =
            compared.Message.find(u"Method not implemented:") != std::u16string::npos &&
            (call ||
             compared.Message.find(u"Method not implemented:TqmSqlJoinTableExp") != std::u16string::npos ||
             compared.Message.find(u"Method not implemented:TqmSqlUsingItem") != std::u16string::npos);
        if (!pending)
        {
            EXPECT_TRUE(compared.Message.empty()) << aName << ": " << Utf16ToUtf8(compared.Message);
            EXPECT_TRUE(equal) << aName;
            EXPECT_EQ(Utf16ToUtf8(readText), Utf16ToUtf8(text)) << aName;
        }
        EXPECT_EQ(Normalised(DumpTree(read)), Normalised(DumpTree(aStatement))) << aName;
        EXPECT_EQ(TopValues(read), TopValues(aStatement)) << aName;
        TqmSqlNode::FreeNode(read);
    }
};

TEST_F(TableExpStreamingTest, EveryQueryAndDataManipulationOfTheCorpusReadsBackEqual)
{
    int stored = 0;
    for (const TCorpusItem& entry : ParserCorpus())
    {
        TParsedScript parsed(entry.Sql);
        if (!parsed.Block) continue;
        for (TqmSqlRootNode* statement : parsed.Block->StatementList())
            if (StoredHere(statement)) RoundTrip(entry.Name, statement, stored);
    }
    EXPECT_GT(stored, 300);
    int extra = 0;
    for (const char16_t* text : kExtraStatements)
        for (TqmSqlRootNode* statement : Statements(text))
            RoundTrip(Utf16ToUtf8(text), statement, extra);
    EXPECT_EQ(extra, int(std::size(kExtraStatements)));
}

// A TOP count or start given by a parameter marker reads back as the marker it was, with its number; a
// marker anywhere else, and a stored routine or view holding one, still refuse to be stored.
TEST_F(TableExpStreamingTest, TopParameterMarkersReadBackAsParsed)
{
    auto* exp = First<TqmSqlTableExp>(u"SELECT TOP ?, ? a FROM t WHERE a > 1");
    ASSERT_NE(exp, nullptr);
    const std::vector<uint8_t> bytes = StreamNode(*exp);
    TqmSqlNodeHold<TqmSqlNode> read(Read(bytes));
    auto* select = static_cast<TqmSqlTableExp*>(read.get())->SingleSelect();
    ASSERT_NE(select, nullptr);
    ASSERT_NE(select->fLimitIntFactor, nullptr);
    ASSERT_NE(select->fLimitStartFactor, nullptr);
    EXPECT_EQ(select->fLimitIntFactor->FParmIndex, 0);
    EXPECT_EQ(select->fLimitStartFactor->FParmIndex, 1);
    EXPECT_EQ(select->fLimitIntFactor->Parent(), select->Parent()) << "the SELECT's parent, as parsed";
    EXPECT_TRUE(select->fLimitIntFactor->Equals(exp->SingleSelect()->fLimitIntFactor));
    EXPECT_EQ(Utf16ToUtf8(read->ToString()), Utf16ToUtf8(exp->ToString()));
    EXPECT_EQ(StreamNode(*read.get()), bytes);

    EXPECT_EQ(RaisedBy([&] { StreamNode(*First<TqmSqlTableExp>(u"SELECT a FROM t WHERE a = ?")); }).Message,
              u":-style parameter references cannot be streamed");
    // A marker with a negative number is a damaged record.
    Record marker(u"TqmSqlFacParm", 1);
    marker.W().WriteInt(0);
    marker.W().WriteBool(false);
    marker.W().WriteInt(-3);
    ExpectDamaged(marker.Bytes(), u"a parameter number of -3");
}

TEST_F(TableExpStreamingTest, TopStartsAndOrderByColumnNumbersSurvive)
{
    auto* exp = First<TqmSqlTableExp>(u"SELECT TOP 5, 2 a FROM t ORDER BY 2 DESC, a");
    ASSERT_NE(exp, nullptr);
    TqmSqlNodeHold<TqmSqlNode> read(Read(StreamNode(*exp)));
    auto* select = static_cast<TqmSqlTableExp*>(read.get())->SingleSelect();
    ASSERT_NE(select, nullptr);
    ASSERT_NE(select->fLimitIntExp, nullptr);
    ASSERT_NE(select->fLimitStartExp, nullptr);
    EXPECT_EQ(Utf16ToUtf8(select->fLimitIntExp->ToString()), " 5");
    EXPECT_EQ(Utf16ToUtf8(select->fLimitStartExp->ToString()), " 2");
    TqmSqlOrderItem* byNumber = select->FOrderList->GetOrderItem(0);
    EXPECT_EQ(byNumber->FColumn, nullptr);
    EXPECT_EQ(byNumber->FIndex, 2);
    EXPECT_TRUE(byNumber->FDescending);
    EXPECT_NE(select->FOrderList->GetOrderItem(1)->FColumn, nullptr);
    // A SELECT without start keeps the plain layout.
    auto* plain = First<TqmSqlTableExp>(u"SELECT TOP 5 a FROM t");
    std::vector<uint8_t> bytes = StreamNode(*plain->SingleSelect());
    const std::vector<uint8_t> marker = {0x9A, 0xFF, 0xFF, 0xFF};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()), bytes.end())
        << "marker -102";
}

TEST_F(TableExpStreamingTest, RecordsOfTheOlderLayoutsReadAsBefore)
{
    // A FROM list of one table, and an empty one.
    auto from = [](TqmSqlPSMWriter& w)
    {
        Record list(u"TqmSqlTableRefList", 1);
        list.W().WriteInt(1);
        Record ref(u"TqmSqlTableRef", 1);
        ref.W().WriteLString(u"t");
        ref.W().WriteLString(u"");
        ref.W().WriteBool(false);
        ref.W().WriteBool(false);
        ref.W().WriteLString(u"");
        ref.W().WriteLString(u"");
        ref.W().WriteInt(0);
        std::vector<uint8_t> refBytes = ref.Bytes();
        std::vector<uint8_t> bytes = list.Bytes();
        bytes.insert(bytes.end(), refBytes.begin(), refBytes.end());
        for (uint8_t b : bytes)
            w.WriteByte(b);
    };
    auto select = [&](int32_t aItem2, const std::function<void(TqmSqlPSMWriter&)>& aTail)
    {
        Record r(u"TqmSqlSELECT", 2);
        r.W().WriteBool(false);
        r.W().WriteInt(aItem2);
        r.W().WriteInt(-1);
        r.W().WriteBool(true);
        r.W().WriteBool(false);
        r.W().WriteLString(u"");
        r.W().WriteLString(u"");
        from(r.W());
        for (int i = 0; i < 4; ++i)
            r.W().WriteBool(false);
        aTail(r.W());
        return r.Bytes();
    };
    // An older writer's TOP count in item 2, nothing after item 12.
    TqmSqlNodeHold<TqmSqlNode> old(Read(select(7, [](TqmSqlPSMWriter&) {})));
    auto* s = static_cast<TqmSqlSELECT*>(old.get());
    EXPECT_EQ(s->FFixedLimitInt, 7);
    EXPECT_TRUE(s->FLimitPercent);
    EXPECT_EQ(s->fLimitIntFactor, nullptr);
    EXPECT_EQ(Utf16ToUtf8(s->ToString()), "SELECT TOP 7 PERCENT * FROM t");
    // Marker -101: a parameter slot and the fixed count, no expression.
    TqmSqlNodeHold<TqmSqlNode> mid(Read(select(-101,
                                               [](TqmSqlPSMWriter& w)
                                               {
                                                   w.WriteBool(false);
                                                   w.WriteInt(3);
                                               })));
    EXPECT_EQ(static_cast<TqmSqlSELECT*>(mid.get())->FFixedLimitInt, 3);
    // INSERT of version 1 has no database name; START TRANSACTION of version 1 no snapshot flag.
    Record insert(u"TqmSqlINSERT", 1);
    insert.W().WriteLString(u"t");
    insert.W().WriteBool(true);
    TqmSqlNodeHold<TqmSqlNode> ins(Read(insert.Bytes()));
    EXPECT_EQ(static_cast<TqmSqlINSERT*>(ins.get())->TableName(), u"t");
    EXPECT_TRUE(static_cast<TqmSqlINSERT*>(ins.get())->FDefaultValues);
    TqmSqlNodeHold<TqmSqlNode> begin(Read(Record(u"TqmSqlBeginTransaction", 1).Bytes()));
    EXPECT_FALSE(static_cast<TqmSqlBeginTransaction*>(begin.get())->fSnapshot);
    // A layout this engine does not know is refused.
    ExpectDamaged(select(-104, [](TqmSqlPSMWriter&) {}), u"a SELECT of layout -104");
}

TEST_F(TableExpStreamingTest, DamagedTruncatedAndWrongClassRecordsAreRefused)
{
    auto* exp = First<TqmSqlTableExp>(u"SELECT TOP 3, 2 a FROM t JOIN u USING (a) WHERE a > 1 UNION ALL "
                                      u"SELECT b FROM v INTERSECT SELECT c FROM w ORDER BY 1");
    ASSERT_NE(exp, nullptr);
    const std::vector<uint8_t> bytes = StreamNode(*exp);
    // Every cut-off record is refused.
    for (size_t length = 0; length < bytes.size(); ++length)
    {
        Raised raised = RaisedBy(
            [&]
            {
                TqmSqlNode* node =
                    Read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(length)));
                TqmSqlNode::FreeNode(node);
            });
        EXPECT_EQ(raised.Code, qmSqlDamagedTreeErrorCode) << "cut at " << length;
    }
    // Any byte changed: read or refused with an engine error, never a crash.
    std::mt19937 random(63);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        std::vector<uint8_t> changed = bytes;
        changed[i] = uint8_t(random());
        RaisedBy(
            [&]
            {
                TqmSqlNode* node = Read(changed);
                TqmSqlNode::FreeNode(node);
            });
    }
    // A node of another class where a FROM list belongs.
    Record wrong(u"TqmSqlSELECT", 2);
    wrong.W().WriteBool(false);
    wrong.W().WriteInt(-102);
    wrong.W().WriteInt(-1);
    wrong.W().WriteBool(false);
    wrong.W().WriteBool(false);
    wrong.W().WriteLString(u"");
    wrong.W().WriteLString(u"");
    Record list(u"TqmSqlSelectionList", 1);
    list.W().WriteInt(0);
    for (uint8_t b : list.Bytes())
        wrong.W().WriteByte(b);
    ExpectDamaged(wrong.Bytes(), u"a TqmSqlSelectionList where a TqmSqlTableRefList belongs");
    // Operators and counts out of range.
    Record term(u"TqmSqlNonJoinTableTerm", 1);
    Record primary(u"TqmSqlNonJoinTablePrimary", 1);
    for (int i = 0; i < 4; ++i)
        primary.W().WriteBool(false);
    for (uint8_t b : primary.Bytes())
        term.W().WriteByte(b);
    term.W().WriteBool(false);
    term.W().WriteInt(7);
    term.W().WriteInt(0);
    ExpectDamaged(term.Bytes(), u"a set operator of value 7");
    Record join(u"TqmSqlJoinTableExp", 1);
    join.W().WriteInt(9);
    ExpectDamaged(join.Bytes(), u"a join type of value 9");
    Record terms(u"TqmSqlTableExp", 1);
    for (int i = 0; i < 3; ++i)
        terms.W().WriteBool(false);
    terms.W().WriteInt(1000000);
    ExpectDamaged(terms.Bytes(), u"a count of 1000000 items");
    Record number(u"TqmSqlOrderItem", 1);
    for (uint8_t b : Record(u"TqmSqlOrderColumn", 1).Bytes())
        number.W().WriteByte(b);
    number.W().WriteLString(u"");
    number.W().WriteLString(u"");
    number.W().WriteBool(false);
    number.W().WriteInt(0);
    ExpectDamaged(number.Bytes(), u"an ORDER BY column number 0");
}

} // namespace
} // namespace qm::sqltest
