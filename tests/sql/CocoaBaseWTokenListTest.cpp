// The token list and the routines on single records: pages and their boundary, places from line and
// column, texts, unquoting, equality and integer values.

#include "sql/CocoaBaseWTernaryTree.h"
#include "sql/qmSQLTok.h"
#include "sql/TokenTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace qm;

using TScanned = test::TScannedText;

// Fills one page exactly, then places two words on a second line. The count is three above the
// page size because the list ends with one more record after last and x.
TEST(CocoaBaseWTokenListTest, PageBoundary)
{
    // 6,552 tokens fill the first page; the 6,553rd, on line 2, opens the second.
    std::u16string text;
    // Tokens alternate between widths of two and one, so a wrong column cannot hide behind a
    // constant step.
    for (int i = 0; i < qmTokensPerPage; ++i)
        text += i % 2 ? u"b " : u"aa ";
    text += u"\n  last  x";
    TScanned tokens(text);
    ASSERT_EQ(tokens->TokenCount(), qmTokensPerPage + 3);
    const int32_t last = qmTokensPerPage;
    PTokenRecord first = tokens->TokenPtr(0);
    PTokenRecord opening = tokens->TokenPtr(last);
    // Records of different pages lie on different 64 KB blocks.
    EXPECT_NE(reinterpret_cast<uintptr_t>(first) >> 16, reinterpret_cast<uintptr_t>(opening) >> 16);
    EXPECT_EQ(tokens->TokenStr(last), u"last");
    EXPECT_EQ(tokens->GetTokenStartLine(last), 2);
    EXPECT_EQ(tokens->GetTokenStartPos(last), 3);
    EXPECT_EQ(tokens->GetTokenStartLine(last + 1), 2);
    EXPECT_EQ(tokens->GetTokenStartPos(last + 1), 9);
    // The page ends on a b followed by one space. With the line break at 0-based index n, that b
    // is at index n - 2, which is column n - 1 counted from 1.
    EXPECT_EQ(tokens->GetTokenStartPos(last - 1), int32_t(text.find(u'\n')) - 1);
    // The range runs over both pages and must give the source text between its ends, including the
    // spaces and the line break, not the tokens joined together.
    EXPECT_EQ(tokens->TokenStr(0, last), text.substr(0, text.find(u"last") + 4));
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(2, 4), last);
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(1, 4), 1);
    EXPECT_EQ(TokenRecordLocation(opening), u" at line 2, pos 3");
    EXPECT_THROW(tokens->TokenPtr(tokens->TokenCount()), Exception);
    EXPECT_THROW(tokens->TokenPtr(-1), Exception);
}

TEST(CocoaBaseWTokenListTest, TokenIndexFromLineAndPos)
{
    // With no records there is nothing to match, and the answer is -1 rather than an exception.
    TTokenList empty(u"", 0);
    EXPECT_EQ(empty.TokenIndexFromLineAndPos(1, 1), -1);

    TScanned tokens(u"SELECT 1");
    struct Case
    {
        int32_t Line;
        int32_t Pos;
        int32_t Index;
    };
    // A token covers its columns and the one just after it.
    for (Case c :
         {Case{1, 1, 0}, {1, 6, 0}, {1, 7, 0}, {1, 8, 1}, {1, 9, 1}, {1, 10, -1}, {2, 1, -1}, {0, 5, -1}})
        EXPECT_EQ(tokens->TokenIndexFromLineAndPos(c.Line, c.Pos), c.Index) << c.Line << ":" << c.Pos;

    TScanned multiLine(u"a 'x\nyz' b");
    EXPECT_EQ(multiLine->GetTokenEndLine(1), 2);
    EXPECT_EQ(multiLine->GetTokenEndPos(1), 5);
    EXPECT_EQ(multiLine->TokenIndexFromLineAndPos(1, 4), 1);
    EXPECT_EQ(multiLine->TokenIndexFromLineAndPos(2, 4), 1);
    EXPECT_EQ(multiLine->TokenIndexFromLineAndPos(2, 5), 2);
}

TEST(CocoaBaseWTokenListTest, RecordTexts)
{
    // Token 0 takes columns 1 to 7 and token 1 columns 9 to 16, which puts the first x at column
    // 18. Unquoting drops the outer quotes and folds a doubled quote into one.
    TScanned tokens(u"'it''s' \"my col\" x X x 'x'");
    EXPECT_EQ(TokenRecordText(tokens->TokenPtr(0)), u"'it''s'");
    EXPECT_EQ(TokenRecordUnquoted(tokens->TokenPtr(0)), u"it''s");
    EXPECT_EQ(TokenRecordUnquoted(tokens->TokenPtr(1)), u"my col");
    EXPECT_EQ(TokenRecordUnquoted(tokens->TokenPtr(2)), u"x");
    EXPECT_EQ(TokenRecordText(nullptr), u"");
    EXPECT_EQ(TokenRecordUnquoted(nullptr), u"");
    EXPECT_EQ(TokenRecordLocation(nullptr), u"");
    EXPECT_EQ(TokenRecordLocation(tokens->TokenPtr(2)), u" at line 1, pos 18");

    PTokenRecord x = tokens->TokenPtr(2);
    // Equality goes by the raw text, quotes included, so x and 'x' differ although both unquote to
    // the same text.
    EXPECT_TRUE(TokenRecordsEqual(x, x));
    EXPECT_FALSE(TokenRecordsEqual(x, nullptr));
    EXPECT_FALSE(TokenRecordsEqual(x, tokens->TokenPtr(3))); // case-sensitive
    EXPECT_TRUE(TokenRecordsEqual(x, tokens->TokenPtr(4)));
    EXPECT_FALSE(TokenRecordsEqual(x, tokens->TokenPtr(5))); // different lengths
}

TEST(CocoaBaseWTokenListTest, IntegerValuesOutOfRangeAreSyntaxErrors)
{
    // The values sit on both sides of the signed 32-bit and 64-bit limits. The last shows that
    // leading zeros do not count towards the range.
    TScanned tokens(
        u"0 2147483647 2147483648 9223372036854775807 9223372036854775808 000000000000000000000042");
    EXPECT_EQ(tokens->TokenAsInt(0), 0);
    EXPECT_EQ(tokens->TokenAsInt(1), INT32_MAX);
    EXPECT_EQ(tokens->TokenAsInt64(2), int64_t(INT32_MAX) + 1);
    EXPECT_EQ(tokens->TokenAsInt64(3), INT64_MAX);
    EXPECT_EQ(tokens->TokenAsInt(5), 42);
    try
    {
        // The call must throw, or FAIL ends the test. The literal starts at column 14, after "0 "
        // and ten digits with their space.
        tokens->TokenAsInt(2);
        FAIL();
    }
    catch (const ERangeError& e)
    {
        EXPECT_EQ(e.Message(),
                  u"Syntax error at line 1 pos 14: <unsigned_integer_literal> expected: 2147483648");
    }
    EXPECT_THROW(tokens->TokenAsInt64(4), ERangeError);
    EXPECT_THROW(TokenRecordAsInt(tokens->TokenPtr(3)), ERangeError);

    uint64_t value;
    // The limit is inclusive: a value equal to it is accepted, even one above the signed 64-bit
    // range.
    EXPECT_TRUE(TokenRecordValueWithin(tokens->TokenPtr(4), uint64_t(INT64_MAX) + 1, value));
    EXPECT_EQ(value, uint64_t(INT64_MAX) + 1);
    // The second number is 2 to the power of 64, which would wrap to 0 in 64 bits, so the overflow
    // itself has to be noticed. The answer is false, not an exception.
    TScanned huge(u"18446744073709551615 18446744073709551616");
    EXPECT_TRUE(TokenRecordValueWithin(huge->TokenPtr(0), UINT64_MAX, value));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_FALSE(TokenRecordValueWithin(huge->TokenPtr(1), UINT64_MAX, value));
}

TEST(CocoaBaseWTokenListTest, TernaryTree)
{
    // Zero means not found, so a stored value has to be nonzero to be told apart.
    TTernaryTree tree;
    EXPECT_EQ(tree.Search(u"A"), 0);
    tree.InsertStr(u"AB", 1);
    tree.InsertStr(u"ABC", 2);
    tree.InsertStr(u"B", 3);
    tree.InsertStr(u"", 4);
    tree.InsertStr(u"AB", 5); // overwrites
    struct Case
    {
        std::u16string_view Key;
        // Exact is what Search answers and AnyCase what SearchUC answers for the same key.
        int32_t Exact;
        int32_t AnyCase;
    };
    // A mere prefix such as A finds nothing, nor does a key running past a stored one. The key
    // with a trailing NUL has length 3 and must not be cut down to AB.
    for (Case c : {Case{u"AB", 5, 5},
                   {u"ab", 0, 5},
                   {u"aBc", 0, 2},
                   {u"A", 0, 0},
                   {u"ABCD", 0, 0},
                   {u"B", 3, 3},
                   {u"", 4, 4},
                   {u"C", 0, 0},
                   {std::u16string_view(u"AB\0", 3), 0, 0},
                   {u"\u00E1b", 0, 0}})
    {
        EXPECT_EQ(tree.Search(c.Key), c.Exact) << Utf16ToUtf8(c.Key);
        EXPECT_EQ(tree.SearchUC(c.Key), c.AnyCase) << Utf16ToUtf8(c.Key);
    }
    // Inserting a key with a NUL inside raises an assertion, whereas searching for one simply
    // finds nothing.
    EXPECT_THROW(tree.InsertStr(std::u16string_view(u"A\0B", 3), 6), EAssertionFailed);
}

} // namespace
