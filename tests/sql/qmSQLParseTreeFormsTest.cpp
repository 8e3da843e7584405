// The other forms of a parsed tree, over every select-list expression and WHERE condition of the parser
// corpus: its copy (Clone) and its streamed form read back are equal to it and dump the same, and its
// text parses back to an equal tree. The forms whose
// text cannot be read back are listed with the reason, and they must indeed differ, so the list stays
// exact.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"
#include "SqlParserCorpus.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlTableExpSelect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace qm::sqltest
{
namespace
{

using std::u16string;

// The outermost SELECT of a parsed statement.
TqmSqlSELECT* FirstSelect(TqmSqlBlock* aBlock)
{
    TqmSqlSELECT* found = nullptr;
    aBlock->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (!found) found = dynamic_cast<TqmSqlSELECT*>(aNode);
        },
        nullptr, true);
    return found;
}

// Expressions whose printed text reads back as something else, with the reason.
const std::map<std::string, const char*> kUnreadable = {
    {"expression/unicode", "a Unicode literal prints as a plain string of its escapes"},
    {"expression/unicode escape", "a Unicode literal prints as a plain string of its escapes"},
    {"expression/blob new", "X'..' prints in the bracketed form, which is a binary string token"},
    {"expression/blob segments", "X'..' prints in the bracketed form, which is a binary string token"},
    {"expression/truth", "UNKNOWN prints as NULL"},
    {"expression/position", "POSITION does not print USING OCTETS"},
    {"expression/substring directions", "SUBSTRING does not print USING OCTETS"},
    {"expression/japanese identifiers",
     "a name with other than ASCII letters prints quoted; quoted names are ASCII"},
    {"names/japanese", "a name with other than ASCII letters prints quoted; quoted names are ASCII"},
};

// CAST prints its type through the field-type text, which is not the grammar's type name for these.
const std::set<std::string> kCastTypesUnreadable = {
    "type/MONEY",
    "type/NUMERIC",
    "type/NUMERIC(2)",
    "type/NUMERIC(4)",
    "type/NUMERIC(9)",
    "type/NUMERIC(18)",
    "type/DECIMAL(9)",
    "type/DEC(18)",
    "type/CHAR",
    "type/CHAR(10)",
    "type/CHARACTER(5)",
    "type/CHAR(4) CODEPAGE 932",
    "type/NCHAR",
    "type/NCHAR(3)",
    "type/NATIONAL CHARACTER(2)",
    "type/NATIONAL CHAR",
    "type/SINGLECHAR",
    "type/NSINGLECHAR",
    "type/BCD",
    "type/BYTEARRAY(16)",
    "type/VARCHAR(10) CHARACTER SET 'shift_jis'",
    "type/NVARCHAR(5) LOCALE 1041 IGNORE WIDTH",
    "type/VARCHAR(10) COLLATE 'Japanese' IGNORE KANA TYPE USE STRING SORT",
};

struct TReparse
{
    bool Equal = false;
    std::string Printed;
};

TReparse ReparseCondition(TqmSqlCondExp* aCondition)
{
    const u16string printed = aCondition->ToString();
    TParsedScript again(u"SELECT a FROM t WHERE " + printed);
    TqmSqlSELECT* select = again.Block ? FirstSelect(again.Block) : nullptr;
    return {select && select->FCondExpWhere && aCondition->Equals(select->FCondExpWhere),
            Utf16ToUtf8(printed) + (again.Block ? "" : " -> " + again.Outcome())};
}

// A select item is a condition wrapped as a value (SELECT a = 1 FROM t selects a Boolean), and the
// wrapper prints its condition in parentheses; a printed item is therefore compared at the level of
// that condition.
TqmSqlCondExp* ItemCondition(TqmSqlSimpleExpression* aExpression)
{
    if (aExpression->TermCount() != 1 || aExpression->GetTerm(0)->FactorCount() != 1) return nullptr;
    auto* wrapper = dynamic_cast<TqmSqlFacCond*>(aExpression->GetTerm(0)->GetFactor(0));
    return wrapper && !wrapper->FUnaryMinus ? wrapper->FCondExp : nullptr;
}

TReparse ReparseSelectItem(TqmSqlSimpleExpression* aExpression)
{
    TqmSqlCondExp* condition = ItemCondition(aExpression);
    const u16string printed = condition ? condition->ToString() : aExpression->ToString();
    TParsedScript again(u"SELECT " + printed + u" FROM t");
    TqmSqlSELECT* select = again.Block ? FirstSelect(again.Block) : nullptr;
    bool equal = false;
    if (select && select->FSelectionList->Count() == 1)
    {
        TqmSqlSimpleExpression* item = select->FSelectionList->GetSelection(0)->FSimpleExpression;
        equal = condition ? ItemCondition(item) && condition->Equals(ItemCondition(item))
                          : aExpression->Equals(item);
    }
    return {equal, Utf16ToUtf8(printed) + (again.Block ? "" : " -> " + again.Outcome())};
}

TEST(SqlParserReparse, PrintedExpressionsAndConditionsParseBackToEqualTrees)
{
    int checked = 0;
    for (const auto& [name, sql, expected] : ParserCorpus())
    {
        const std::string entry = name;
        TParsedScript parsed(sql);
        if (!parsed.Block || (entry.rfind("script/", 0) == 0)) continue;
        TqmSqlSELECT* select = FirstSelect(parsed.Block);
        if (!select) continue;
        const bool unreadable = kUnreadable.count(entry) || kCastTypesUnreadable.count(entry);
        bool allEqual = true;
        std::string texts;
        for (int32_t i = 0; i < select->FSelectionList->Count(); ++i)
        {
            TqmSqlSimpleExpression* expression = select->FSelectionList->GetSelection(i)->FSimpleExpression;
            if (!expression) continue;
            const TReparse result = ReparseSelectItem(expression);
            ++checked;
            allEqual = allEqual && result.Equal;
            texts += " [" + result.Printed + "]";
            if (!unreadable)
            {
                EXPECT_TRUE(result.Equal) << entry << ": " << result.Printed;
            }
        }
        if (select->FCondExpWhere)
        {
            const TReparse result = ReparseCondition(select->FCondExpWhere);
            ++checked;
            allEqual = allEqual && result.Equal;
            texts += " [" + result.Printed + "]";
            if (!unreadable)
            {
                EXPECT_TRUE(result.Equal) << entry << ": " << result.Printed;
            }
        }
        if (unreadable)
        {
            EXPECT_FALSE(allEqual) << entry << " reads back now:" << texts;
        }
    }
    EXPECT_GT(checked, 300);
}

// Whole queries print as text that parses back to an equal query, and copy to an equal query that
// prints the same; every clause takes part in the comparison.
TEST(SqlParserReparse, PrintedQueriesParseBackToEqualQueries)
{
    const char16_t* queries[] = {
        u"SELECT * FROM t",
        u"SELECT DISTINCT a, b AS x FROM db.t u, v WHERE a > 1 OR b IS NULL",
        u"SELECT TOP 5 PERCENT a FROM t ORDER BY a DESC, 2",
        u"SELECT TOP 3, 7 t.* FROM t ORDER BY b NULLS LAST, c IGNORE CASE",
        u"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1 ORDER BY \"select\"",
        u"SELECT a FROM \"qzsc:qzrecord\" WHERE a IN (SELECT b FROM u WHERE u.k = 1)",
        u"SELECT a FROM t UNION ALL SELECT b FROM u",
        u"SELECT top 25 *,rand() as key FROM qzsc order by key",
    };
    for (const char16_t* query : queries)
    {
        SCOPED_TRACE(Utf16ToUtf8(query));
        TParsedScript parsed(query);
        ASSERT_NE(parsed.Block, nullptr) << parsed.Outcome();
        TqmSqlRootNode* statement = parsed.Block->StatementList().front();
        const u16string printed = statement->ToString();
        TParsedScript again(printed);
        ASSERT_NE(again.Block, nullptr) << Utf16ToUtf8(printed) << " -> " << again.Outcome();
        TqmSqlRootNode* reparsed = again.Block->StatementList().front();
        EXPECT_TRUE(statement->Equals(reparsed)) << Utf16ToUtf8(printed);
        EXPECT_EQ(reparsed->ToString(), printed);
        TqmSqlNode* copy = statement->Clone(statement->Parent());
        EXPECT_TRUE(copy->Equals(statement));
        EXPECT_EQ(copy->ToString(), printed);
        qmFreeAndNil(copy);
    }
}

// The streamed form of a query is not built yet.
bool HoldsSubquery(TqmSqlNode* aNode)
{
    bool found = false;
    aNode->Traverse([&](TqmSqlNode* aChild, void*) { found = found || dynamic_cast<TqmSqlSELECT*>(aChild); },
                    nullptr, true);
    return found;
}

// The expressions and conditions of the corpus, each with its tree.
struct TCorpusTrees
{
    TCorpusTrees()
    {
        for (const auto& [name, sql, expected] : ParserCorpus())
        {
            auto parsed = std::make_unique<TParsedScript>(sql);
            TqmSqlSELECT* select = parsed->Block ? FirstSelect(parsed->Block) : nullptr;
            if (!select) continue;
            for (int32_t i = 0; i < select->FSelectionList->Count(); ++i)
                if (TqmSqlNode* item = select->FSelectionList->GetSelection(i)->FSimpleExpression)
                    Nodes.push_back({name, item});
            if (select->FCondExpWhere) Nodes.push_back({name, select->FCondExpWhere});
            Scripts.push_back(std::move(parsed));
        }
    }
    std::vector<std::unique_ptr<TParsedScript>> Scripts;
    std::vector<std::pair<std::string, TqmSqlNode*>> Nodes;
};

TEST(SqlParserTreeForms, ACopyIsEqualAndDumpsTheSame)
{
    TCorpusTrees corpus;
    for (const auto& [name, node] : corpus.Nodes)
    {
        // A copy's parameter markers keep their numbers and are not counted again.
        const int32_t parameters = node->Owner()->Parameters();
        TqmSqlNode* copy = node->Clone(node->Parent());
        EXPECT_EQ(node->Owner()->Parameters(), parameters) << name;
        EXPECT_TRUE(copy->Equals(node)) << name;
        EXPECT_TRUE(node->Equals(copy)) << name;
        EXPECT_EQ(DumpTree(copy), DumpTree(node)) << name;
        EXPECT_EQ(copy->ToString(), node->ToString()) << name;
        qmFreeAndNil(copy);
    }
}

// Token records are not streamed: a node read back has names and strings as texts (which the dump
// quotes), and neither the places, the string segments, nor the tokens of the default operators + and *
// (the dump shows those only where a token was written). Reading also gives the items of a node list
// the list as parent, where the grammar gives them the node that holds the list.
std::string WithoutTokens(const std::string& aDump)
{
    static const std::regex tokens(" (Op)?At=[^ \n]*| Segments=[0-9]+| Op=[+*]| \\^Tqm[A-Za-z]*List");
    std::string text = std::regex_replace(aDump, tokens, "");
    std::erase(text, '"');
    return text;
}

std::u16string RaisedMessage(const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& error)
    {
        return MessageText(error);
    }
    return u"(nothing raised)";
}

// TRIM without a first argument is stored as the equivalent TRIM with the string as first argument.
const std::set<std::string> kStoredEquivalent = {"expression/trim from", "expression/trim trailing"};

// The classes of expression and condition trees that the corpus streams as node records (CAST writes
// its compare flags inline; the classes that only come with a subquery or a parameter are not here).
const char* const kStreamedClasses[] = {
    "TqmSqlAggregate",
    "TqmSqlBlobLiteral",
    "TqmSqlBooleanLiteral",
    "TqmSqlCondExp",
    "TqmSqlCondFactor",
    "TqmSqlCondTerm",
    "TqmSqlCPBetween",
    "TqmSqlCPIn",
    "TqmSqlCPIs",
    "TqmSqlCPLike",
    "TqmSqlCPSimilar",
    "TqmSqlCPSimple",
    "TqmSqlDateLiteral",
    "TqmSqlFacAgg",
    "TqmSqlFacColumn",
    "TqmSqlFacCond",
    "TqmSqlFacFunc",
    "TqmSqlFacLit",
    "TqmSqlFloatLiteral",
    "TqmSqlGuidLiteral",
    "TqmSqlInSimple",
    "TqmSqlIntegerLiteral",
    "TqmSqlIntervalLiteral",
    "TqmSqlsfCase",
    "TqmSqlsfCast",
    "TqmSqlsfCharLen",
    "TqmSqlsfCoalesce",
    "TqmSqlsfExtract",
    "TqmSqlsfNullIf",
    "TqmSqlNullLiteral",
    "TqmSqlsfOctetLen",
    "TqmSqlsfPosition",
    "TqmSqlsfSubString",
    "TqmSqlsfOverlay",
    "TqmSqlsfSystemRow",
    "TqmSqlsfTrim",
    "TqmSqlSimpleExpression",
    "TqmSqlSimpleExpressionList",
    "TqmSqlSimpleWhenClause",
    "TqmSqlSimpleWhenClauseList",
    "TqmSQLStringLiteral",
    "TqmSqlTerm",
    "TqmSqlTimeLiteral",
    "TqmSqlTimestampLiteral",
    "TqmSqlUnicodeLiteral",
    "TqmSqlWhenClause",
    "TqmSqlWhenClauseList",

    "TqmSqlFieldRef",
    "TqmSqlCPContains",
    "TqmSqlFullTextSearchTerm",
    "TqmSqlFullTextSearchFactor",
};

// Every class of the expression and condition trees is streamed by the corpus; parameter markers
// are not streamed (their value belongs to the statement) and refuse to be written.
TEST(SqlParserTreeForms, TheStreamedFormReadsBackEqualAndWritesTheSameBytes)
{
    qmStartSqlBase();
    qmStartSqlCondExp();
    TCorpusTrees corpus;
    std::set<std::string> classes;
    for (const auto& [name, node] : corpus.Nodes)
    {
        if (HoldsSubquery(node)) continue;
        const std::string dump = DumpTree(node);
        if (dump.find("TqmSqlFacParm") != std::string::npos)
        {
            EXPECT_EQ(RaisedMessage([&] { StreamNode(*node); }),
                      u":-style parameter references cannot be streamed")
                << name;
            continue;
        }
        const std::vector<uint8_t> bytes = StreamNode(*node);
        TqmSqlNode* read = ReadNodeFrom(bytes, node->Parent());
        EXPECT_EQ(StreamNode(*read), bytes) << name;
        if (kStoredEquivalent.count(name))
        {
            EXPECT_FALSE(read->Equals(node)) << name;
            delete read;
            continue;
        }
        EXPECT_TRUE(read->Equals(node)) << name;
        EXPECT_TRUE(node->Equals(read)) << name;
        EXPECT_EQ(WithoutTokens(DumpTree(read)), WithoutTokens(dump)) << name;
        for (const char* streamedClass : kStreamedClasses)
            if (const std::string record = char(std::strlen(streamedClass)) + std::string(streamedClass);
                std::search(bytes.begin(), bytes.end(), record.begin(), record.end()) != bytes.end())
                classes.insert(streamedClass);
        delete read;
    }
    EXPECT_EQ(classes.size(), std::size(kStreamedClasses));
    for (const char* streamedClass : kStreamedClasses)
        EXPECT_TRUE(classes.count(streamedClass)) << streamedClass << " was not streamed";
    qmStopSqlCondExp();
    qmStopSqlBase();
}

} // namespace
} // namespace qm::sqltest
