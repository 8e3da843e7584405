// Keywords as names: every non-reserved word serves as a table, column, correlation and alias name in
// every place a name is read, and every reserved word is refused in those places.

#include "SqlParseTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmSQLTok.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

using std::u16string;

// Statements that use the word W as a name in each place a name is read.
std::vector<u16string> NamePlaces(const u16string& aWord)
{
    const u16string w = aWord;
    return {
        u"SELECT " + w + u" FROM t",                                           // column
        u"SELECT t." + w + u" FROM t",                                         // qualified column
        u"SELECT a FROM " + w,                                                 // table
        u"SELECT a FROM d." + w,                                               // table with database
        u"SELECT a FROM " + w + u".t",                                         // database
        u"SELECT a AS " + w + u" FROM t",                                      // alias with AS
        u"SELECT a FROM t AS " + w + u" WHERE " + w + u".a = 1",               // correlation name
        u"SELECT " + w + u"." + w + u" AS " + w + u" FROM " + w + u" AS " + w, // all at once
        u"UPDATE t SET " + w + u" = 1",                                        // updated column
        u"INSERT INTO t (a, " + w + u") VALUES (1, 2)",                        // inserted column
        u"SELECT a FROM t ORDER BY " + w,                                      // sort column
        u"SELECT a FROM t GROUP BY " + w,                                      // grouping column
        u"SELECT a + " + w + u"(1) FROM t",                                    // function
    };
}

std::vector<int32_t> Kinds(int32_t aFirst, int32_t aLast)
{
    std::vector<int32_t> kinds;
    for (int32_t kind = aFirst; kind <= aLast; ++kind)
        kinds.push_back(kind);
    return kinds;
}

TEST(SqlParserNames, EveryNonReservedWordIsAcceptedAsAName)
{
    for (int32_t kind : Kinds(qmFirstNonReservedWord, qmLastNonReservedWord))
    {
        const u16string word(SqlTokenNames[kind]);
        const std::string name = Utf16ToUtf8(word);
        for (const u16string& statement : NamePlaces(word))
        {
            TParsedScript parsed(statement);
            EXPECT_TRUE(parsed.Block) << Utf16ToUtf8(statement) << ": " << parsed.Outcome();
            // The word is kept as the name, as written.
            EXPECT_NE(parsed.Outcome().find("=" + name), std::string::npos) << Utf16ToUtf8(statement);
        }
        // In lower case too: keywords match in any letter case, names keep theirs.
        const u16string lower = Utf8ToUtf16(
            [&]
            {
                std::string text = name;
                for (char& c : text)
                    c = char(std::tolower(uint8_t(c)));
                return text;
            }());
        TParsedScript parsed(u"SELECT " + lower + u" AS " + lower + u" FROM " + lower);
        EXPECT_NE(parsed.Outcome().find("Field=" + Utf16ToUtf8(lower)), std::string::npos) << name;
        EXPECT_NE(parsed.Outcome().find("Table=" + Utf16ToUtf8(lower)), std::string::npos) << name;
    }
}

// A reserved word in a name's place is a syntax error at that word.
TEST(SqlParserNames, EveryReservedWordIsRefusedAsAName)
{
    for (int32_t kind : Kinds(qmFirstReservedWord, qmLastReservedWord))
    {
        const u16string word(SqlTokenNames[kind]);
        const std::string name = Utf16ToUtf8(word);
        const std::pair<u16string, int> places[] = {
            {u"SELECT a FROM " + word, 15},                          // table
            {u"SELECT a FROM d." + word, 17},                        // table with database
            {u"SELECT a AS " + word + u" FROM t", 13},               // alias with AS
            {u"SELECT a FROM t AS " + word, 20},                     // correlation name
            {u"UPDATE t SET " + word + u" = 1", 14},                 // updated column
            {u"INSERT INTO t (a, " + word + u") VALUES (1, 2)", 19}, // inserted column
            {u"SELECT t." + word + u" FROM t", 10},                  // qualified column
        };
        for (const auto& [statement, position] : places)
        {
            // TABLE after FROM starts a table function: the error comes after it.
            if (statement == u"SELECT a FROM TABLE")
            {
                EXPECT_EQ(TParsedScript(statement).Outcome(), "error: Syntax error at line 1 pos " +
                                                                  std::to_string(position + 5) +
                                                                  ": '(' expected: ");
                continue;
            }
            const std::string outcome = TParsedScript(statement).Outcome();
            const std::string at = "error: Syntax error at line 1 pos " + std::to_string(position) + ": ";
            EXPECT_EQ(outcome.rfind(at, 0), 0u) << Utf16ToUtf8(statement) << ": " << outcome;
            EXPECT_EQ(outcome.substr(outcome.size() - name.size() - 11), " expected: " + name)
                << Utf16ToUtf8(statement) << ": " << outcome;
        }
    }
}

} // namespace
} // namespace qm::sqltest
