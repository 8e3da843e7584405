// The SQL scanner: token kinds, texts and places over golden tables, with CR, LF and CR LF line ends,
// the page boundary, every invalid-token case, and the keyword table.

#include "sql/qmSQLTok.h"
#include "sql/TokenTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace qm;

// Scans short texts through TScan and compares what comes out with expected tokens. The helper All
// turns a finished scan into a vector of these values, end token included, so one comparison
// covers kinds, texts and places together. The first tests use hand-written tables. The keyword
// tests take their words from SqlTokenNames and hold the scanner, SqlKeywordTree and
// IsReservedSqlKeyword against each other. The last ones cover failed scans, use from several
// threads and the text staying unchanged.
struct TToken
{
    // The tables write the commonest kinds as numbers: 0 is the end token, 1 an identifier, 2 a
    // float and 3 an integer.
    int32_t Kind;
    std::u16string Text;
    // Line and Pos give the token's first character, both counted from 1, with Pos in UTF-16 units
    // since the last line feed.
    int32_t Line;
    int32_t Pos;

    // Compares all four members, so a token with the right text but a wrong place still fails. The
    // tables fill the members by position, so their order matters.
    bool operator==(const TToken&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The text is
// converted because the stream takes narrow characters.
void PrintTo(const TToken& t, std::ostream* os)
{
    *os << "{" << t.Kind << " \"" << Utf16ToUtf8(t.Text) << "\" " << t.Line << ":" << t.Pos << "}";
}

using TScan = test::TScannedText;

// Every token with its kind, text and start.
std::vector<TToken> All(const TScan& aScan)
{
    std::vector<TToken> result;
    // TokenCount includes the end token of a successful scan, so every expected list must finish
    // with a kind 0 entry.
    for (int32_t i = 0; i < aScan->TokenCount(); ++i)
        result.push_back({aScan->GetTokenType(i), aScan->TokenStr(i), aScan->GetTokenStartLine(i),
                          aScan->GetTokenStartPos(i)});
    return result;
}

TEST(qmSQLTokTest, GoldenTokensWithPlaces)
{
    struct Case
    {
        std::u16string_view Text;
        std::vector<TToken> Tokens;
    };
    const Case cases[] = {
        {u"SELECT a FROM t",
         {{tkSELECT, u"SELECT", 1, 1},
          {1, u"a", 1, 8},
          {tkFROM, u"FROM", 1, 10},
          {1, u"t", 1, 15},
          {0, u"", 1, 16}}},
        {u"", {{0, u"", 1, 1}}},
        {u"  SELECT x", {{tkSELECT, u"SELECT", 1, 3}, {tkX, u"x", 1, 10}, {0, u"", 1, 11}}},
        // CR LF, LF and CR alone: only LF starts a line.
        {u"SELECT a\r\nFROM t\nWHERE\rb",
         {{tkSELECT, u"SELECT", 1, 1},
          {1, u"a", 1, 8},
          {tkFROM, u"FROM", 2, 1},
          {1, u"t", 2, 6},
          {tkWHERE, u"WHERE", 3, 1},
          {1, u"b", 3, 7},
          {0, u"", 3, 8}}},
        // A string over several lines; the next token counts from its last line feed.
        {u"x 'a\nbc\r\nd' y",
         {{tkX, u"x", 1, 1}, {tkString, u"'a\nbc\r\nd'", 1, 3}, {1, u"y", 3, 4}, {0, u"", 3, 5}}},
        {u"'it''s'", {{tkString, u"'it''s'", 1, 1}, {0, u"", 1, 8}}},
        {u"\"<#t1>\" \"my col\"",
         {{tkQuotedTempName, u"\"<#t1>\"", 1, 1}, {tkQuotedName, u"\"my col\"", 1, 9}, {0, u"", 1, 17}}},
        {u"[0aFf] 12 3.",
         {{tkBinaryString, u"[0aFf]", 1, 1}, {3, u"12", 1, 8}, {2, u"3.", 1, 11}, {0, u"", 1, 13}}},
        // Numbers: a float needs a fraction or a complete exponent.
        {u"1.e5 1e5 .5E-3 1e 1e+ 2.5e 7.. .x",
         {{2, u"1.e5", 1, 1},
          {2, u"1e5", 1, 6},
          {2, u".5E-3", 1, 10},
          {3, u"1", 1, 16},
          {1, u"e", 1, 17},
          {3, u"1", 1, 19},
          {1, u"e", 1, 20},
          {tkPlus, u"+", 1, 21},
          {2, u"2.5", 1, 23},
          {1, u"e", 1, 26},
          {2, u"7.", 1, 28},
          {tkDot, u".", 1, 30},
          {tkDot, u".", 1, 32},
          {tkX, u"x", 1, 33},
          {0, u"", 1, 34}}},
        // "--" and "//" comments end at CR, LF or the end of the text.
        {u"a--x", {{1, u"a", 1, 1}, {0, u"", 1, 5}}},
        {u"a--x\r\nb", {{1, u"a", 1, 1}, {1, u"b", 2, 1}, {0, u"", 2, 2}}},
        {u"a -- x\nb", {{1, u"a", 1, 1}, {1, u"b", 2, 1}, {0, u"", 2, 2}}},
        {u"a // x\rb", {{1, u"a", 1, 1}, {1, u"b", 1, 8}, {0, u"", 1, 9}}},
        {u"UPDATE t SET c = 1 -- note\nWHERE k = 2",
         {{tkUPDATE, u"UPDATE", 1, 1},
          {1, u"t", 1, 8},
          {tkSET, u"SET", 1, 10},
          {1, u"c", 1, 14},
          {tkEqual, u"=", 1, 16},
          {3, u"1", 1, 18},
          {tkWHERE, u"WHERE", 2, 1},
          {1, u"k", 2, 7},
          {tkEqual, u"=", 2, 9},
          {3, u"2", 2, 11},
          {0, u"", 2, 12}}},
        {u"/* a\n*/c", {{1, u"c", 2, 3}, {0, u"", 2, 4}}},
        // An unclosed block comment is a slash and an asterisk.
        {u"a /* b",
         {{1, u"a", 1, 1}, {tkSlash, u"/", 1, 3}, {tkStar, u"*", 1, 4}, {1, u"b", 1, 6}, {0, u"", 1, 7}}},
        {u"< >", {{tkLess, u"<", 1, 1}, {tkGreater, u">", 1, 3}, {0, u"", 1, 4}}},
    };
    for (const Case& c : cases)
    {
        // A fresh scan for each case, with EXPECT rather than ASSERT, so one wrong case does not
        // hide the ones after it.
        TScan scan(c.Text);
        EXPECT_TRUE(scan.Ok) << Utf16ToUtf8(c.Text);
        EXPECT_EQ(All(scan), c.Tokens) << Utf16ToUtf8(c.Text);
    }
}

// The text lists the symbols in the order of their kinds from tkPercentPercent to tkMinus. A
// symbol added to that range must be added here at the same position, or the two lists no longer
// line up.
TEST(qmSQLTokTest, EverySymbolKind)
{
    TScan scan(u"%% :: <= >= <> || % & / ; ? : . = ) ( * < > , + -");
    ASSERT_TRUE(scan.Ok);
    std::vector<int32_t> expected;
    for (int32_t k = tkPercentPercent; k <= tkMinus; ++k)
        expected.push_back(k);
    expected.push_back(tkEof);
    EXPECT_EQ(scan.Kinds(), expected);
    // Stops before the end token. Comparing each text with the name stored under its own kind also
    // ties the order of SqlTokenNames to the kinds.
    for (int32_t i = 0; i < scan.Tokens->TokenCount() - 1; ++i)
        EXPECT_EQ(scan.Tokens->TokenStr(i), SqlTokenNames[size_t(scan.Tokens->GetTokenType(i))]);
    // Symbols need no space between them.
    EXPECT_EQ(TScan(u"a<>b||c::d%%e<=f>=g").Kinds(),
              (std::vector<int32_t>{1, tkNotEqual, 1, tkConcat, 1, tkColonColon, 1, tkPercentPercent, 1,
                                    tkLessEqual, 1, tkGreaterEqual, 1, 0}));
}

TEST(qmSQLTokTest, IdentifiersAndKeywords)
{
    struct Case
    {
        std::u16string_view Text;
        int32_t Kind;
    };
    const Case cases[] = {
        {u"select", tkSELECT},
        {u"Select", tkSELECT},
        {u"SELECT", tkSELECT},
        {u"SELECTx", 1},
        {u"select_1", 1},
        {u"#T", tkHashT},
        {u"#t", tkHashT},
        {u"#TABLES", 1},
        {u"@p1", 1},
        {u"$x", 1},
        {u"Zone", 1},
        {u"zero", 1},
        {u"\u00C4rger", 1},
        {u"\u65E5\u4ED8", 1},
        {u"system_row#", tkSYSTEM_ROW_Hash},
        {u"a!b{c}~d^e`f\\g", 1},
        {u"x", tkX},
        {u"n", tkN},
        {u"current_timestamp", tkCURRENT_TIMESTAMP},
        {u"current_timestampx", 1},
        {u"a@1", 1},
    };
    for (const Case& c : cases)
    {
        TScan scan(c.Text);
        ASSERT_TRUE(scan.Ok) << Utf16ToUtf8(c.Text);
        // Each text must be one single token: "SELECTx" has 7 characters, so the end token stands
        // at column 8. A scanner that stopped after the keyword would give a second token and fail
        // here.
        EXPECT_EQ(All(scan), (std::vector<TToken>{{c.Kind, std::u16string(c.Text), 1, 1},
                                                  {0, u"", 1, int32_t(c.Text.size()) + 1}}))
            << Utf16ToUtf8(c.Text);
    }
}

TEST(qmSQLTokTest, EveryKeywordInAnyCaseHasItsKind)
{
    // Relies on the keyword kinds being consecutive, reserved words first, and on SqlTokenNames
    // being indexed by kind.
    for (int32_t kind = qmFirstReservedWord; kind <= qmLastNonReservedWord; ++kind)
    {
        std::u16string word(SqlTokenNames[size_t(kind)]);
        std::u16string lower = word;
        // Only the letters A to Z are shifted, so characters such as _ and # in a keyword stay as
        // they are.
        for (char16_t& c : lower)
            if (c >= u'A' && c <= u'Z') c += 32;
        for (const std::u16string& text : {word, lower})
        {
            TScan scan(text);
            ASSERT_TRUE(scan.Ok) << Utf16ToUtf8(text);
            EXPECT_EQ(scan.Kinds(), (std::vector<int32_t>{kind, 0})) << Utf16ToUtf8(text);
        }
        EXPECT_EQ(SqlKeywordTree().Search(word), kind);
        // Asked with the lower-case form, so this also checks that case is ignored. Words after
        // qmLastReservedWord are keywords but not reserved.
        EXPECT_EQ(IsReservedSqlKeyword(lower), kind <= qmLastReservedWord) << Utf16ToUtf8(word);
    }
    EXPECT_FALSE(IsReservedSqlKeyword(u"customer"));
    EXPECT_FALSE(IsReservedSqlKeyword(u""));
}

TEST(qmSQLTokTest, ScannerAndKeywordTreeAgreeOnEveryWord)
{
    // Near misses of every keyword and random words: the scanner's kind is the tree's answer.
    std::vector<std::u16string> words;
    for (int32_t kind = qmFirstReservedWord; kind <= qmLastNonReservedWord; ++kind)
    {
        std::u16string word(SqlTokenNames[size_t(kind)]);
        // Cutting the last character of a one-letter word leaves an empty one, which the check
        // loop skips.
        words.push_back(word.substr(0, word.size() - 1));
        for (char16_t extra : {u'S', u'_', u'1', u'#', u'\u00E9'})
            words.push_back(word + extra);
        // Puts an E at each place in turn, or an e where an E already stands: SELECT gives EELECT,
        // SeLECT, SEEECT and so on. The first is a near miss, the second the same keyword in mixed
        // case.
        for (size_t i = 0; i < word.size(); ++i)
        {
            std::u16string changed = word;
            changed[i] = changed[i] == u'E' ? u'e' : u'E';
            words.push_back(changed);
        }
    }
    // The fixed seed gives the same words on every run, so a failure can be repeated.
    std::mt19937 random(120);
    const std::u16string_view letters = u"#ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy_0123456789";
    for (int i = 0; i < 20000; ++i)
    {
        // The order of the letters matters: the first 51 are #, A to Z and a to x, so a random
        // word never starts with an underscore or a digit. Later characters come from the whole
        // set.
        std::u16string word(1, letters[random() % 51]);
        // The length is drawn once, from 1 to 12, and counts the first character.
        for (size_t length = 1 + random() % 12; word.size() < length;)
            word += letters[random() % letters.size()];
        words.push_back(word);
    }
    for (const std::u16string& word : words)
    {
        if (word.empty() || word[0] == u'_' || (word[0] >= u'0' && word[0] <= u'9')) continue;
        // The tree answers 0 for a word that is no keyword, where the scanner gives tkIdentifier.
        // The expected kind is taken from the tree because an altered word may itself be a
        // keyword.
        int32_t kind = SqlKeywordTree().SearchUC(word);
        TScan scan(word);
        ASSERT_TRUE(scan.Ok) << Utf16ToUtf8(word);
        ASSERT_EQ(scan.Kinds(), (std::vector<int32_t>{kind ? kind : tkIdentifier, 0})) << Utf16ToUtf8(word);
    }
}

TEST(qmSQLTokTest, WhiteSpaceAndCommentsBecomeTokensOnlyWhenAsked)
{
    TScan scan(u"a -- c\r\nb /* x */ // y", true);
    ASSERT_TRUE(scan.Ok);
    EXPECT_EQ(All(scan), (std::vector<TToken>{{1, u"a", 1, 1},
                                              {tkWhiteSpace, u" ", 1, 2},
                                              {tkComment2, u"-- c\r", 1, 3},
                                              {tkWhiteSpace, u"\n", 1, 8},
                                              {1, u"b", 2, 1},
                                              {tkWhiteSpace, u" ", 2, 2},
                                              {tkComment3, u"/* x */", 2, 3},
                                              {tkWhiteSpace, u" ", 2, 10},
                                              {tkComment1, u"// y", 2, 11},
                                              {0, u"", 2, 15}}));
}

TEST(qmSQLTokTest, InvalidTokensEndTheScanWithTheirMessage)
{
    struct Case
    {
        std::u16string_view Text;
        // Tokens that stay in the list when the scan fails. No end token is added, so a text that
        // is bad from the start leaves 0.
        int32_t TokensBefore;
        std::u16string_view Message;
    };
    const Case cases[] = {
        {u"'abc", 0, u"Invalid token: error at line 1 pos 1"},
        {u"SELECT 'abc", 1, u"Invalid token: error at line 1 pos 8"},
        {u"SELECT ]", 1, u"Invalid token: error at line 1 pos 8"},
        {u"a | b", 1, u"Invalid token: error at line 1 pos 3"},
        {u"x [ABC]", 1, u"Invalid token: error at line 1 pos 3"},
        {u"x []", 1, u"Invalid token: error at line 1 pos 3"},
        {u"x [0G]", 1, u"Invalid token: error at line 1 pos 3"},
        {u"x [00", 1, u"Invalid token: error at line 1 pos 3"},
        {u"\"n\u00E9\"", 0, u"Invalid token: error at line 1 pos 1"},
        {u"\"a'b\"", 0, u"Invalid token: error at line 1 pos 1"},
        {u"\"a\"b\"", 2, u"Invalid token: error at line 1 pos 6"},
        {u"\"\"", 0, u"Invalid token: error at line 1 pos 1"},
        {u"\"<>\"", 0, u"Invalid token: error at line 1 pos 1"},
        {u"\"abc", 0, u"Invalid token: error at line 1 pos 1"},
        {u"a\x01", 1, u"Invalid token: error at line 1 pos 3"},
        {u"a\x1F", 1, u"Invalid token: error at line 1 pos 3"},
        // A NUL inside the text is no end of it.
        {std::u16string_view(u"a\0; DROP x", 10), 1, u"Invalid token: error at line 1 pos 3"},
        {u"a\n'b\nc", 1, u"Invalid token: error at line 1 pos 3"},
        {u"'x\ny' ]", 1, u"Invalid token: error at line 2 pos 4"},
    };
    for (const Case& c : cases)
    {
        TScan scan(c.Text);
        EXPECT_FALSE(scan.Ok) << Utf16ToUtf8(c.Text);
        EXPECT_EQ(scan.Tokens->TokenCount(), c.TokensBefore) << Utf16ToUtf8(c.Text);
        EXPECT_EQ(qmSqlInvalidTokenMessage(*scan.Tokens), c.Message) << Utf16ToUtf8(c.Text);
    }
}

TEST(qmSQLTokTest, ThreadsScanAtOnceAndDropEachOthersLists)
{
    // The keyword tables are shared, the spare list and page are per thread, and a list may be
    // dropped on another thread than the one that made it.
    const std::u16string text = u"SELECT a, b FROM t WHERE c = 'x' -- done";
    constexpr int kThreads = 4;
    constexpr int kLists = 200;
    std::vector<std::vector<std::unique_ptr<TTokenList>>> lists(kThreads);
    std::vector<std::thread> threads;
    // Each thread appends only to its own inner vector, and the outer one already has its full
    // size, so no lock is needed. The index is captured by value because the loop goes on changing
    // it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kLists; ++i)
                {
                    TqmSQLTokenizer tokenizer;
                    std::unique_ptr<TTokenList> tokens;
                    EXPECT_TRUE(tokenizer.Tokenize(text.data(), int32_t(text.size()), false, false, tokens));
                    // Ten tokens from SELECT to 'x' and the end token; the trailing comment adds
                    // none.
                    EXPECT_EQ(tokens->TokenCount(), 11);
                    EXPECT_TRUE(IsReservedSqlKeyword(u"where"));
                    // Odd lists are kept for the second round. Even ones are destroyed here, on
                    // the thread that made them, while the other threads may still be scanning.
                    if (i % 2) lists[size_t(t)].push_back(std::move(tokens));
                }
            });
    // All makers must have finished before the lists are handed on, since the vectors have no
    // other synchronisation.
    for (std::thread& thread : threads)
        thread.join();
    // Drops the joined threads; joining them again in the last loop would throw.
    threads.clear();
    // Thread t clears the lists of its neighbour, and thread 3 wraps round to those of 0, so each
    // vector is cleared by exactly one thread and never by its maker, which has already ended.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { lists[size_t((t + 1) % kThreads)].clear(); });
    for (std::thread& thread : threads)
        thread.join();
}

// The text mixes upper and lower case because keywords match in either; folding the case in place
// would show up as a difference.
TEST(qmSQLTokTest, ScanningNeverWritesIntoTheText)
{
    const std::u16string text = u"select Customer, KEY from orders where x = 'a' -- end";
    TScan scan(text);
    ASSERT_TRUE(scan.Ok);
    EXPECT_EQ(std::u16string(scan.Text.begin(), scan.Text.end()), text);
}

} // namespace
