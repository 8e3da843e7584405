// Column helpers over parsed trees: a statement qualifies its unqualified field references with a
// table name, and a column finds the field reference behind its expression.

#include "SqlParseTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlDataManip.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

// "table.name" of every field reference, in the order of a walk.
std::string References(TqmSqlNode* aNode)
{
    std::string text;
    aNode->Traverse(
        [&](TqmSqlNode* aChild, void*)
        {
            if (auto* reference = dynamic_cast<TqmSqlFieldRef*>(aChild))
                text += (text.empty() ? "" : " ") + Utf16ToUtf8(reference->TableNameStr()) + "." +
                        Utf16ToUtf8(reference->FieldNameStr());
        },
        nullptr, true);
    return text;
}

TEST(SqlParserColumns, QualifyColumnsNamesTheTableOfEveryUnqualifiedReference)
{
    TParsedScript parsed(u"SELECT a, t.b, f(c), * FROM t WHERE d = (SELECT e FROM u) AND db.v.g > 0");
    ASSERT_TRUE(parsed.Block) << parsed.Outcome();
    auto* statement = parsed.Block->StatementList()[0];
    EXPECT_EQ(References(statement), ".a t.b .f .c . .d .e v.g");
    statement->QualifyColumns(u"");
    EXPECT_EQ(References(statement), ".a t.b .f .c . .d .e v.g");
    // Nested statements included; qualified references keep their table.
    statement->QualifyColumns(u"x");
    EXPECT_EQ(References(statement), "x.a t.b x.f x.c x. x.d x.e v.g");
}

TEST(SqlParserColumns, AColumnFindsTheReferenceOfItsLeadingColumnFactor)
{
    TParsedScript parsed(u"UPDATE t SET a = b + 1, c = 1 + d, e = NULL");
    ASSERT_TRUE(parsed.Block) << parsed.Outcome();
    auto* update = dynamic_cast<TqmSqlUPDATE*>(parsed.Block->StatementList()[0]);
    ASSERT_NE(update, nullptr);
    TqmSqlSimpleExpression* leadingColumn =
        static_cast<TqmSqlUpdateItem*>(update->FUpdateList->GetItem(0))->FSimplex;
    TqmSqlSimpleExpression* leadingLiteral =
        static_cast<TqmSqlUpdateItem*>(update->FUpdateList->GetItem(1))->FSimplex;

    TqmColumn byColumn(u"a", leadingColumn, false);
    ASSERT_NE(byColumn.FieldRef(), nullptr);
    EXPECT_EQ(byColumn.FieldRef()->FieldNameStr(), u"b");
    EXPECT_EQ(TqmColumn(u"c", leadingLiteral, false).FieldRef(), nullptr);
    EXPECT_EQ(TqmColumn(u"e", nullptr, false).FieldRef(), nullptr);
    EXPECT_EQ(TqmColumn(u"u", update, false).FieldRef(), nullptr);
}

} // namespace
} // namespace qm::sqltest
