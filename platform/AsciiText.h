#pragma once
// ASCII-only character helpers of the text parsers; not for use outside platform/.
// Letters beyond ASCII are left alone on purpose: the keywords and digits read here are ASCII.

#include <string_view>

namespace qm::ascii
{

inline char16_t Upper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

// Equal but for the case of ASCII letters.
inline bool SameText(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
inline int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

} // namespace qm::ascii
