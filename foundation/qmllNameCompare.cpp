#include "foundation/qmllNameCompare.h"

#include "foundation/qmllUtils.h"

#include <algorithm>

namespace qm
{

bool qmSameTextLocaleIC(std::u16string_view a, std::u16string_view b)
{
    if (a == b) return true;
    // Case folding keeps distinct ASCII letters and digits distinct under every locale, and no
    // collation ignores them; only I and i fold differently in Turkic locales.
    auto plain = [](char16_t c)
    { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (!std::all_of(a.begin(), a.end(), plain) || !std::all_of(b.begin(), b.end(), plain))
        return qmCompareStringLocaleIC(a, b) == 0;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && lower(a[i]) == u'i') return qmCompareStringLocaleIC(a, b) == 0;
    return true;
}

} // namespace qm
