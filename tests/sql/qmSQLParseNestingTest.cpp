// Nesting: parenthesised values, conditions, derived tables and function calls parse up to the depth
// the parse stack of 350 marks allows and fail past it with a syntax error that names the nesting
// depth limit; the memo keeps deep nesting linear and leaves every outcome as it is without it.

#include "SqlParseTestSupport.h"

#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm::sqltest
{
namespace
{

using std::u16string;

u16string Repeat(const u16string& aText, int aCount)
{
    u16string text;
    for (int i = 0; i < aCount; ++i)
        text += aText;
    return text;
}

u16string ParenthesisedValue(int aDepth)
{
    return u"SELECT " + Repeat(u"(", aDepth) + u"a" + Repeat(u")", aDepth) + u" FROM t";
}

u16string ParenthesisedCondition(int aDepth)
{
    return u"SELECT a FROM t WHERE " + Repeat(u"(a = 1 OR ", aDepth) + u"b = 2" + Repeat(u")", aDepth);
}

u16string DerivedTables(int aDepth)
{
    return u"SELECT a FROM " + Repeat(u"(SELECT a FROM ", aDepth) + u"t" + Repeat(u") x", aDepth);
}

u16string NestedFunctions(int aDepth)
{
    return u"SELECT " + Repeat(u"f(1, ", aDepth) + u"a" + Repeat(u")", aDepth) + u" FROM t";
}

struct TNestingForm
{
    const char* Name;
    std::function<u16string(int)> Make;
    int Deepest; // the deepest nesting that parses
};

const TNestingForm kForms[] = {
    {"parenthesised value", ParenthesisedValue, 29},
    {"parenthesised condition", ParenthesisedCondition, 24},
    {"derived tables", DerivedTables, 25},
    {"nested function calls", NestedFunctions, 40},
};

TEST(SqlParserNesting, EachFormParsesUpToItsDepthAndFailsCleanlyPastIt)
{
    for (const TNestingForm& form : kForms)
    {
        for (int depth = 1; depth <= form.Deepest; ++depth)
        {
            TParsedScript parsed(form.Make(depth));
            EXPECT_TRUE(parsed.Block) << form.Name << " at depth " << depth << ": " << parsed.Outcome();
        }
        for (int depth : {form.Deepest + 1, form.Deepest * 3, 2000})
        {
            TParsedScript past(form.Make(depth));
            EXPECT_FALSE(past.Parsed) << form.Name << " at depth " << depth;
            const std::string outcome = past.Outcome();
            EXPECT_EQ(outcome.rfind("error: Syntax error at line 1 pos ", 0), 0u)
                << form.Name << " at depth " << depth << ": " << outcome;
            EXPECT_NE(outcome.find("nesting depth limit exceeded"), std::string::npos)
                << form.Name << " at depth " << depth << ": " << outcome;
        }
    }
}

// Without the memo, each level of a nested value is recognised again by every alternative that
// begins with a value; with it each level costs the same. Shallow nesting gives the same outcome
// both ways; deep nesting, exponential without the memo, finishes at once with it.
TEST(SqlParserNesting, TheMemoChangesNoOutcomeAndKeepsDeepNestingLinear)
{
    for (const TNestingForm& form : kForms)
    {
        for (int depth : {1, 2, 3, 5, 8})
            EXPECT_EQ(TParsedScript(form.Make(depth), false).Outcome(),
                      TParsedScript(form.Make(depth)).Outcome())
                << form.Name << " at depth " << depth;
        for (int depth = form.Deepest - 3; depth <= form.Deepest + 3; ++depth)
            TParsedScript(form.Make(depth)).Outcome();
    }
}

} // namespace
} // namespace qm::sqltest
