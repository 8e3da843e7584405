// The text a routine, trigger or view keeps of its definition: exactly the characters of the script from
// the defining keyword on (white space, line ends, comments, case and non-ASCII characters as written),
// through the END of a compound function body and otherwise through the token after the body. The
// extract of a routine, parsed again, builds the same routine.

#include "SqlParseTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlViews.h"

#include <gtest/gtest.h>

#include <regex>

namespace qm::sqltest
{
namespace
{

// The source of the first routine, trigger or view among the statements of the script (entering
// BEGIN ... END blocks).
std::u16string FirstSource(TqmSqlBlock* aBlock)
{
    std::u16string source;
    bool found = false;
    aBlock->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (found) return;
            if (auto* procedure = dynamic_cast<TqmSqlCREATEPROC*>(aNode))
                source = procedure->FSource, found = true;
            else if (auto* function = dynamic_cast<TqmSqlCREATEFUNC*>(aNode))
                source = function->FSource, found = true;
            else if (auto* trigger = dynamic_cast<TqmSqlCREATETRIGGER*>(aNode))
                source = trigger->FSource, found = true;
            else if (auto* view = dynamic_cast<TqmSqlCREATEVIEW*>(aNode))
                source = view->FSource, found = true;
        },
        nullptr, true);
    EXPECT_TRUE(found);
    return source;
}

struct TSourceCase
{
    const char* Name;
    std::u16string Script;
    std::u16string Source;
};

const TSourceCase kSources[] = {
    {"procedure block at the end", u"CREATE PROCEDURE p() BEGIN SELECT 1 FROM t; END",
     u"CREATE PROCEDURE p() BEGIN SELECT 1 FROM t; END"},
    {"procedure block, then the next statement", u"CREATE PROCEDURE p() BEGIN SELECT 1 FROM t; END; COMMIT",
     u"CREATE PROCEDURE p() BEGIN SELECT 1 FROM t; END;"},
    {"as written: case, CR LF, tabs, comments",
     u"create or alter procedure P ( IN a INT )\r\n-- a note\r\nbegin\tcommit ;\r\nend /* done */ ; SELECT 1 "
     u"FROM t",
     u"CREATE procedure P ( IN a INT )\r\n-- a note\r\nbegin\tcommit ;\r\nend /* done */ ;"},
    {"single statement body", u"CREATE PROCEDURE p(a INT)\n  UPDATE t SET b = a\n; COMMIT",
     u"CREATE PROCEDURE p(a INT)\n  UPDATE t SET b = a\n;"},
    {"external procedure", u"CREATE PROCEDURE p(OUT x INT) EXTERNAL NAME a.b.c;",
     u"CREATE PROCEDURE p(OUT x INT) EXTERNAL NAME a.b.c;"},
    {"function block ends at END",
     u"CREATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END /* after */ ; COMMIT",
     u"CREATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END"},
    {"function value through the next token",
     u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1 -- tail\n;COMMIT",
     u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1 -- tail\n;"},
    {"function query", u"CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT a FROM t))\r\n",
     u"CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT a FROM t))\r\n"},
    {"trigger with Japanese and a surrogate pair",
     u"CREATE TRIGGER 監視 AFTER INSERT ON 表 BEGIN LOGMESSAGE('追加 \U0001F600'); END;",
     u"CREATE TRIGGER 監視 AFTER INSERT ON 表 BEGIN LOGMESSAGE('追加 \U0001F600'); END;"},
    {"routine inside a block", u"BEGIN CREATE PROCEDURE p() COMMIT; END", u"CREATE PROCEDURE p() COMMIT;"},
    {"view from CREATE as written", u"/* head */ CrEaTe  VIEW v\tAS SELECT a FROM t",
     u"CrEaTe  VIEW v\tAS SELECT a FROM t"},
};

// A tree dump without token places, quotes and the source and CREATE flags, which differ between a
// definition and its reparsed extract.
std::string Normalised(const std::string& aDump)
{
    static const std::regex parts(" (Op)?At=[^ \n]*| Source=\"[^\n]*?\"( >|\n|$)| OrAlter");
    std::string text = std::regex_replace(aDump, parts, "$2");
    std::erase(text, '"');
    return text;
}

TEST(SqlRoutineSource, TheExtractIsTheTextAsWritten)
{
    for (const TSourceCase& item : kSources)
    {
        TParsedScript parsed(item.Script);
        ASSERT_NE(parsed.Block, nullptr) << item.Name << ": " << parsed.Outcome();
        EXPECT_EQ(Utf16ToUtf8(FirstSource(parsed.Block)), Utf16ToUtf8(item.Source)) << item.Name;
    }
}

TEST(SqlRoutineSource, TheExtractParsesToTheSameRoutine)
{
    for (const TSourceCase& item : kSources)
    {
        TParsedScript parsed(item.Script);
        ASSERT_NE(parsed.Block, nullptr) << item.Name;
        TParsedScript again(FirstSource(parsed.Block));
        ASSERT_NE(again.Block, nullptr) << item.Name << ": " << again.Outcome();
        ASSERT_FALSE(again.Block->StatementList().empty()) << item.Name;
        TqmSqlNode* routine = nullptr;
        parsed.Block->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (!routine && (dynamic_cast<TqmSqlCREATE*>(aNode))) routine = aNode;
            },
            nullptr, true);
        ASSERT_NE(routine, nullptr) << item.Name;
        EXPECT_EQ(Normalised(DumpTree(again.Block->StatementList().front())), Normalised(DumpTree(routine)))
            << item.Name;
    }
}

} // namespace
} // namespace qm::sqltest
