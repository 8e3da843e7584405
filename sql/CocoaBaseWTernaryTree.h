#pragma once
// A ternary search tree from UTF-16 keys to non-zero 32-bit values; the SQL keyword table is one.
// Each node splits on one character and has a lower, an equal and a higher child; a key's end is a
// node of its own (split character NUL) that holds the key's value. Keys are looked up by pointer
// and length, never by writing a terminator into the caller's text.
//
// Nodes live in one array and link by index, so a whole keyword table stays in a few cache lines.
// Filled once, then read without locks by any thread.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qm
{

class TTernaryTree
{
  public:
    // Inserting a key again overwrites its value. A key holds no NUL character.
    void InsertStr(std::u16string_view aKey, int32_t aVal);
    // The value stored for exactly this key, 0 when none.
    int32_t Search(std::u16string_view aKey) const { return Find<false>(aKey.data(), aKey.size()); }
    // As Search, with a-z compared as A-Z (every other character compared whole): keys stored in
    // upper case match in any mix of letter case.
    int32_t SearchUC(const char16_t* aKey, size_t aLength) const { return Find<true>(aKey, aLength); }
    int32_t SearchUC(std::u16string_view aKey) const { return Find<true>(aKey.data(), aKey.size()); }

  private:
    struct TTernaryNode
    {
        char16_t SplitChar;
        int32_t LoKid; // node indexes; 0 is "none" (the root is never anybody's child)
        int32_t EqKid;
        int32_t HiKid;
        int32_t Val;
    };

    template <bool UpperCase> int32_t Find(const char16_t* aKey, size_t aLength) const
    {
        if (fNodes.empty()) return 0;
        size_t i = 0;
        int32_t node = 0;
        char16_t c = aLength ? aKey[0] : 0;
        if constexpr (UpperCase)
            if (c >= u'a' && c <= u'z') c -= 32;
        for (;;)
        {
            const TTernaryNode& n = fNodes[size_t(node)];
            if (c < n.SplitChar)
                node = n.LoKid;
            else if (c > n.SplitChar)
                node = n.HiKid;
            else
            {
                if (c == 0) return i == aLength ? n.Val : 0; // a NUL inside the key matches nothing
                node = n.EqKid;
                c = ++i < aLength ? aKey[i] : 0;
                if constexpr (UpperCase)
                    if (c >= u'a' && c <= u'z') c -= 32;
            }
            if (node == 0) return 0;
        }
    }

    std::vector<TTernaryNode> fNodes; // fNodes[0] is the root
};

} // namespace qm
