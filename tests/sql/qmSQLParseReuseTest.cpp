// What a parse leaves behind on its thread and in its tree: single values recognised once by the kinds
// of their tokens and replayed in later statements, and trees cut from one arena that outlive their
// parser, are freed on another thread, and are copied and freed in any order.

#include "SqlParseTestSupport.h"
#include "SqlTreeDump.h"

#include "foundation/qmllMemoryManager.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlBaseBlocks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qm::sqltest
{
namespace
{

struct TOutcome
{
    std::string Tree;
    std::vector<int32_t> Codes;
    bool operator==(const TOutcome&) const = default;
};

TOutcome Parse(const std::u16string& aText)
{
    TParsedScript script(aText);
    return {script.Outcome(), script.Parsed ? script.Codes() : std::vector<int32_t>{}};
}

// Each text parsed on a thread that has parsed nothing yet.
std::vector<TOutcome> ParseCold(const std::vector<std::u16string>& aTexts)
{
    std::vector<TOutcome> outcomes;
    for (const std::u16string& text : aTexts)
        std::thread([&] { outcomes.push_back(Parse(text)); }).join();
    return outcomes;
}

} // namespace

// Values whose kinds match those of other values but whose outcome depends on more: an integer's size,
// the token after the next, an operator, a string that goes on, a marker, a nested query.
TEST(SqlParserReuse, AStatementParsesAsOnAFreshThreadAfterAnyOthers)
{
    const std::vector<std::u16string> texts = {
        u"SELECT a FROM t WHERE a = 1",
        u"SELECT a FROM t WHERE a = 99999999999999999999",
        u"SELECT a FROM t WHERE a = 9223372036854775807",
        u"SELECT a FROM t WHERE a = 'x'",
        u"SELECT a FROM t WHERE a = 'x' 'y'",
        u"SELECT a FROM t WHERE a = N'x' 'y' N'z'",
        u"SELECT a FROM t WHERE a = 'x' || b",
        u"SELECT a FROM t WHERE a = -b",
        u"SELECT a FROM t WHERE a = b + 1 * c",
        u"SELECT a FROM t WHERE a = ? AND b = :p",
        u"SELECT a, b, (SELECT c FROM u) FROM t WHERE a = (b)",
        u"SELECT a FROM t WHERE a = b b",
        u"SELECT a FROM t WHERE a = ",
        u"SELECT a FROM t WHERE a IN (1, 2, 'x', b)",
        u"INSERT INTO t VALUES (1, 'x', NULL, ?, DATE '2024-05-01', -2, 1.5)",
        u"INSERT INTO t VALUES (1, 'x' 'y', NULL NULL)",
        u"UPDATE t SET a = b, c = 'x' WHERE d = 1",
    };
    const std::vector<TOutcome> cold = ParseCold(texts);
    // Both orders, twice each: every value meets kinds kept by another statement.
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < texts.size(); ++i)
        {
            const size_t at = round == 0 ? i : texts.size() - 1 - i;
            EXPECT_EQ(Parse(texts[at]), cold[at]) << Utf16ToUtf8(texts[at]);
        }
    EXPECT_EQ(cold[1].Tree.rfind("error: Syntax error", 0), 0u) << cold[1].Tree;
    EXPECT_EQ(cold[2].Tree.rfind("error: ", 0), std::string::npos) << cold[2].Tree;
}

TEST(SqlParserReuse, ATreeOutlivesItsParserAndIsFreedOnAnotherThread)
{
    TParsedScript script(u"SELECT a, count(*) FROM t WHERE a = 'x' AND b IN (1, 2) GROUP BY a;\r\n"
                         u"INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    ASSERT_NE(script.Block, nullptr) << Utf16ToUtf8(script.Error);
    const std::string dump = DumpTree(script.Block);
    const std::u16string text = script.Block->ToString();
    TqmSqlBlock* block = script.Parser->TakeRootNode();
    script.Parser.reset();
    EXPECT_EQ(DumpTree(block), dump);
    EXPECT_EQ(block->ToString(), text);
    std::thread([&] { qmFreeAndNil(block); }).join();
    EXPECT_EQ(block, nullptr);
}

// A copy is made outside the parse, node by node: it lives on when the parsed tree is freed first.
TEST(SqlParserReuse, ACopyOfAParsedStatementOutlivesTheOriginal)
{
    TParsedScript script(u"SELECT a FROM t WHERE a = 'x' OR b = 2");
    ASSERT_NE(script.Block, nullptr) << Utf16ToUtf8(script.Error);
    TqmSqlRootNode* statement = script.Block->StatementList().at(0);
    const std::string dump = DumpTree(statement);
    TqmSqlNode* copy = statement->Clone(nullptr);
    TqmSqlBlock* block = script.Parser->TakeRootNode();
    script.Parser.reset();
    qmFreeAndNil(block);
    EXPECT_EQ(DumpTree(copy), dump);
    qmFreeAndNil(copy);
}

} // namespace qm::sqltest
