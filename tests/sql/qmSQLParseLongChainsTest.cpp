// Long flat chains of one operator (||, +, -, *, AND, OR): the parser keeps them flat, one list of
// n operands in one node, so every walk over them (build, evaluate, print, stream, free) is one loop,
// not a recursion per operand. A chain of 100,000 concatenations parses and evaluates in full.

#include "SqlEvalTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpFactors.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm::sqltest
{
namespace
{

using std::u16string;

enum TChainList
{
    clTerms,       // the terms of a value expression
    clFactors,     // the factors of a term
    clCondTerms,   // the terms of a condition (OR)
    clCondFactors, // the factors of a condition term (AND)
};

struct TChainForm
{
    const char* Name;
    const char16_t* First;
    const char16_t* Operator;
    const char16_t* Next; // every later operand but the last
    const char16_t* Last;
    TChainList List; // the kind of list that holds the operands
    // The outcome of n operands.
    std::function<std::string(int)> Outcome;
};

// The longest list of the kind under aTop.
int32_t LongestList(TqmSqlNode* aTop, TChainList aList)
{
    int32_t longest = 0;
    aTop->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            int32_t count = 0;
            if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(aNode);
                expression && aList == clTerms)
                count = expression->TermCount();
            if (auto* term = dynamic_cast<TqmSqlTerm*>(aNode); term && aList == clFactors)
                count = term->FactorCount();
            if (auto* condition = dynamic_cast<TqmSqlCondExp*>(aNode); condition && aList == clCondTerms)
                count = condition->CondTermCount();
            if (auto* term = dynamic_cast<TqmSqlCondTerm*>(aNode); term && aList == clCondFactors)
                count = term->CondFactorCount();
            longest = std::max(longest, count);
        },
        nullptr, true);
    return longest;
}

std::string Repeated(const std::string& aText, int aCount)
{
    std::string text;
    text.reserve(aText.size() * size_t(aCount));
    for (int i = 0; i < aCount; ++i)
        text += aText;
    return text;
}

std::string Abcs(int n)
{
    return "'" + Repeated("abc", n) + "' OleStr qmtNullString";
}

const TChainForm kConcatenatedLiterals{"|| of literals", u"'abc'", u" || ", u"'abc'",
                                       u"'abc'",         clTerms,  Abcs};

const TChainForm kForms[] = {
    kConcatenatedLiterals,
    {"||", u"s", u" || ", u"s", u"s", clTerms, Abcs},
    {"+", u"i", u" + ", u"i", u"i", clTerms,
     [](int n) { return std::to_string(42 * n) + " Integer qmtInt64"; }},
    {"-", u"i", u" - ", u"1", u"1", clTerms,
     [](int n) { return std::to_string(42 - (n - 1)) + " Int64 qmtInt64"; }},
    {"*", u"i", u" * ", u"1", u"1", clFactors, [](int) { return std::string("42 Int64 qmtInt64"); }},
    {"AND", u"i = 42", u" AND ", u"s = 'abc'", u"i > 41", clCondFactors,
     [](int) { return std::string("True Boolean qmtBoolean"); }},
    {"OR", u"i = 0", u" OR ", u"s = 'x'", u"i = 42", clCondTerms,
     [](int) { return std::string("True Boolean qmtBoolean"); }},
};

u16string ChainText(const TChainForm& aForm, int aCount)
{
    u16string text = aForm.First;
    for (int i = 1; i < aCount; ++i)
    {
        text += aForm.Operator;
        text += i == aCount - 1 ? aForm.Last : aForm.Next;
    }
    return text;
}

// The levels below aTop of its deepest node, and the nodes under it.
int32_t DepthBelow(TqmSqlNode* aTop, int32_t* aNodes = nullptr)
{
    const int32_t top = TqmSqlNode::Depth(aTop);
    int32_t deepest = 0, nodes = 0;
    aTop->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            deepest = std::max(deepest, TqmSqlNode::Depth(aNode) - top);
            ++nodes;
        },
        nullptr, true);
    if (aNodes) *aNodes = nodes;
    return deepest;
}

class SqlLongChainsTest : public SqlEvalTest
{
  protected:
    // Parses, checks the shape, evaluates, prints and (with aStream) streams a chain of aCount operands.
    void Check(const TChainForm& aForm, int aCount, bool aStream = true)
    {
        SCOPED_TRACE(std::string(aForm.Name) + " chain of " + std::to_string(aCount));
        TEvalExpression chain(ChainText(aForm, aCount), *Harness);
        ASSERT_TRUE(chain.SelectItem()) << Utf16ToUtf8(chain.Error());
        TqmSqlSimpleExpression* item = chain.SelectItem();
        EXPECT_EQ(LongestList(item, aForm.List), aCount);

        // As deep as the chain of three, no level per operand; the nodes and the text grow by the same
        // piece per operand.
        TEvalExpression three(ChainText(aForm, 3), *Harness);
        TEvalExpression four(ChainText(aForm, 4), *Harness);
        int32_t nodes = 0, threeNodes = 0, fourNodes = 0;
        EXPECT_EQ(DepthBelow(item, &nodes), DepthBelow(three.SelectItem(), &threeNodes));
        DepthBelow(four.SelectItem(), &fourNodes);
        EXPECT_EQ(nodes, threeNodes + (aCount - 3) * (fourNodes - threeNodes));
        const size_t threeText = three.SelectItem()->ToString().size();
        const size_t piece = four.SelectItem()->ToString().size() - threeText;
        EXPECT_EQ(item->ToString().size(), threeText + size_t(aCount - 3) * piece);

        EXPECT_EQ(Harness->Outcome(chain), aForm.Outcome(aCount));

        // Read back from its stream it is the same chain.
        if (!aStream) return;
        std::unique_ptr<TqmSqlNode> read(ReadNodeFrom(StreamNode(*item), chain.Block()));
        EXPECT_TRUE(TqmSqlNode::NodesIdentical(read.get(), item));
    }
};

TEST_F(SqlLongChainsTest, EveryOperatorKeepsItsChainFlat)
{
    for (const TChainForm& form : kForms)
        for (int count : {5, 2000})
            Check(form, count);
}

TEST_F(SqlLongChainsTest, AHundredThousandConcatenationsParseAndEvaluate)
{
    Check(kConcatenatedLiterals, 100000, false);
}

} // namespace
} // namespace qm::sqltest
