// The values of VALUES rows that are one literal alone are kept as their tokens: the kinds kept, the
// expression made from them (the tree the parser builds for any other value), and the copies, texts and
// streamed forms of a statement that holds them.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlTableExp.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace qm::sqltest
{
namespace
{

constexpr const char16_t* cRows =
    u"INSERT INTO t VALUES (1, -2, 'a''b', N'c', 1.5, -2.5e3, 'x' 'y', 1 + 2, DATE '2024-01-01', NULL, "
    u"DEFAULT, -'s', 3000000000, (4), U&'d');\r\n"
    u"INSERT INTO t VALUES (5, -6, 'e', N'', 0.25, -1e1, 'x' 'y', 1 + 2, DATE '2024-01-01', NULL, DEFAULT, "
    u"-'', "
    u"9223372036854775807, (4), U&'d')";

struct TKept
{
    TqmSqlValueLiteralKind Kind;
    bool Minus;
};
// Per column of both rows.
const TKept cKept[] = {{vlkInteger, false},        {vlkInteger, true}, {vlkString, false},
                       {vlkNationalString, false}, {vlkFloat, false},  {vlkFloat, true},
                       {vlkNone, false},           {vlkNone, false},   {vlkNone, false},
                       {vlkNone, false},           {vlkNone, false},   {vlkString, true},
                       {vlkInteger, false},        {vlkNone, false},   {vlkNone, false}};

TqmSqlINSERT& TheInsert(const TParsedScript& aScript)
{
    EXPECT_EQ(aScript.Block->StatementList().size(), 1u) << "the two inserts merge";
    return *static_cast<TqmSqlINSERT*>(aScript.Block->LastStatement());
}

// The kinds kept, then the dump of the statement, which makes every expression.
std::string KeptAndDump(const std::u16string& aText)
{
    TParsedScript script(aText);
    if (!script.Parsed) return "error: " + Utf16ToUtf8(script.Error);
    TqmSqlINSERT& insert = TheInsert(script);
    std::string kept;
    for (int32_t row = 0; row < insert.FValueListList->Count(); ++row)
        for (int32_t i = 0; i < insert.FValueListList->GetRow(row)->Count(); ++i)
        {
            const TqmSqlValueLiteral& literal =
                insert.FValueListList->GetRow(row)->GetValueItem(i)->Literal();
            kept += std::to_string(int(literal.Kind)) + (literal.Minus ? "-" : "") + " ";
        }
    return kept + "\n" + script.Outcome();
}

TEST(SqlParserValueLiterals, LoneLiteralsAreKeptAndMadeIntoTheTreeOfAnyOtherValue)
{
    std::string expectedKept;
    for (int row = 0; row < 2; ++row)
        for (const TKept& kept : cKept)
            expectedKept += std::to_string(int(kept.Kind)) + (kept.Minus ? "-" : "") + " ";
    // A thread learns the codes of each form from its first value of that form and steps over them
    // afterwards: a new thread and this one (which has met them before) keep and make the same.
    std::string fresh;
    std::thread([&] { fresh = KeptAndDump(cRows); }).join();
    const std::string again = KeptAndDump(cRows);
    EXPECT_EQ(fresh, again);
    EXPECT_EQ(again.substr(0, again.find('\n')), expectedKept);
    // Every value dumps as the expression the parser builds: its place is the token before it.
    const std::string dump = again.substr(again.find('\n') + 1);
    EXPECT_NE(dump.find("TqmSqlValueItem > TqmSqlSimpleExpression At=( > TqmSqlTerm > TqmSqlFacLit > "
                        "TqmSqlIntegerLiteral Value=1\n"),
              std::string::npos)
        << dump;
    for (const char* made :
         {"TqmSqlSimpleExpression At=, > TqmSqlTerm > TqmSqlFacLit Minus > TqmSqlIntegerLiteral "
          "Value=2\n",
          "TqmSqlSimpleExpression At=, > TqmSqlTerm > TqmSqlFacLit > TqmSQLStringLiteral "
          "Written='a''b' Segments=1\n",
          "TqmSqlSimpleExpression At=, > TqmSqlTerm > TqmSqlFacLit > TqmSQLStringLiteral "
          "Written='c' Segments=1 National\n",
          "TqmSqlSimpleExpression At=, > TqmSqlTerm > TqmSqlFacLit Minus > TqmSqlFloatLiteral "
          "Text=2.5e3\n",
          "TqmSqlSimpleExpression At=, > TqmSqlTerm > TqmSqlFacLit > TqmSqlIntegerLiteral "
          "Value=9223372036854775807\n"})
        EXPECT_NE(dump.find(made), std::string::npos) << made << "\n" << dump;
}

TEST(SqlParserValueLiterals, AStatementOfKeptLiteralsCopiesPrintsAndStreamsAsOneOfExpressions)
{
    qmStartSqlBase();
    qmStartSqlCondExp();
    qmStartSqlTableExp();
    qmStartSqlDataManip();
    {
        TParsedScript kept(cRows), made(cRows);
        ASSERT_TRUE(kept.Parsed && made.Parsed);
        TqmSqlINSERT& insert = TheInsert(kept);
        TqmSqlINSERT& expressions = TheInsert(made);
        const std::string dump = DumpTree(&expressions); // makes every expression
        ASSERT_EQ(insert.FValueListList->GetRow(0)->GetValueItem(0)->Literal().Kind, vlkInteger);

        TqmSqlNode* copy = insert.Clone(insert.Parent());
        EXPECT_EQ(
            static_cast<TqmSqlINSERT*>(copy)->FValueListList->GetRow(1)->GetValueItem(2)->Literal().Kind,
            vlkString);
        EXPECT_EQ(insert.ToString(), expressions.ToString());
        EXPECT_EQ(copy->ToString(), expressions.ToString());
        const std::vector<uint8_t> bytes = StreamNode(insert);
        EXPECT_EQ(bytes, StreamNode(expressions));
        TqmSqlNode* read = ReadNodeFrom(bytes, kept.Block);
        EXPECT_TRUE(read->Equals(&expressions));
        EXPECT_TRUE(copy->Equals(&insert));
        EXPECT_TRUE(insert.Equals(&expressions));
        TqmSqlNode* copyOfExpressions = expressions.Clone(expressions.Parent());
        EXPECT_EQ(DumpTree(copy), DumpTree(copyOfExpressions));
        EXPECT_EQ(DumpTree(&insert), dump);
        qmFreeAndNil(copyOfExpressions);
        qmFreeAndNil(copy);
        qmFreeAndNil(read);
    }
    qmStopSqlDataManip();
    qmStopSqlTableExp();
    qmStopSqlCondExp();
    qmStopSqlBase();
}

} // namespace
} // namespace qm::sqltest
