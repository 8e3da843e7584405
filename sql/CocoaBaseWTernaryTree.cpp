/*
 * Grows the ternary tree one key at a time, walking down from the root and appending a node to the
 * array wherever the path runs out.
 */
#include "sql/CocoaBaseWTernaryTree.h"

#include "sql/CocoaBaseWTokenList.h"

namespace qm
{

void TTernaryTree::InsertStr(std::u16string_view aKey, int32_t aVal)
{
    qmTokenAssert(aKey.find(u'\0') == std::u16string_view::npos, u"Ternary tree key holds a NUL");
    // Reading past the end gives NUL, so the key's end becomes a node like any character.
    auto charAt = [&](size_t i) { return i < aKey.size() ? aKey[i] : char16_t(0); };
    size_t i = 0;
    char16_t c = charAt(0);
    if (fNodes.empty()) fNodes.push_back({c, 0, 0, 0, 0});
    int32_t node = 0;
    for (;;)
    {
        TTernaryNode& n = fNodes[size_t(node)];
        int32_t TTernaryNode::*kid;
        if (c < n.SplitChar)
            kid = &TTernaryNode::LoKid;
        else if (c > n.SplitChar)
            kid = &TTernaryNode::HiKid;
        else if (c == 0)
        {
            n.Val = aVal;
            return;
        }
        else
        {
            kid = &TTernaryNode::EqKid;
            // The character must advance before a child is added below, because the new node
            // splits on the next one.
            c = charAt(++i);
        }
        if (fNodes[size_t(node)].*kid == 0)
        {
            // Indexes, not references, because the array moves while it grows.
            auto added = int32_t(fNodes.size());
            fNodes.push_back({c, 0, 0, 0, 0});
            fNodes[size_t(node)].*kid = added;
        }
        node = fNodes[size_t(node)].*kid;
    }
}

} // namespace qm
