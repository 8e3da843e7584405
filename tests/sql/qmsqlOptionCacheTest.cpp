// The options a statement reads on every run, cached by name: whatever order the names are asked in,
// each gets its own value and result, and the lookup runs once per name while no option changes.

#include "sql/qmsqlOptionCache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qm
{
namespace
{

TEST(OptionCacheTest, EveryNameKeepsItsOwnValueWhateverTheOrderOfAsking)
{
    // Names of one length sharing their first letters and of other lengths, found and not found.
    const std::vector<std::u16string> names = {u"OPT_A", u"OPT_B", u"OPT_C", u"OPT_D",  u"OPT_E",
                                               u"OPT_F", u"OPT_G", u"OPT_H", u"OPTION", u"O"};
    std::map<std::u16string, int> lookups;
    auto lookup = [&](const std::u16string& aName, std::u16string& aValue) -> uint32_t
    {
        ++lookups[aName];
        if (aName.back() == u'B' || aName == u"O") return 7;
        aValue = u"v" + aName;
        return 0;
    };
    TqmSqlOptionCache cache;
    auto check = [&](const std::u16string& aName)
    {
        std::u16string value = u"stale";
        const uint32_t result = cache.Get(aName, value, lookup);
        const bool missing = aName.back() == u'B' || aName == u"O";
        EXPECT_EQ(result, missing ? 7u : 0u) << std::string(aName.begin(), aName.end());
        EXPECT_EQ(value, missing ? u"" : u"v" + aName) << std::string(aName.begin(), aName.end());
    };
    for (const std::u16string& name : names)
        check(name);
    // Names from the back of the list, then everything in both directions, many times over.
    for (int round = 0; round < 6; ++round)
    {
        for (const char16_t* hot : {u"OPT_H", u"O", u"OPTION", u"OPT_G", u"OPT_F"})
            check(hot);
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            check(*it);
        for (const std::u16string& name : names)
            check(name);
    }
    for (const std::u16string& name : names)
        EXPECT_EQ(lookups[name], 1) << std::string(name.begin(), name.end());

    // Cleared, every name is looked up afresh.
    cache.Clear();
    for (const std::u16string& name : names)
        check(name);
    for (const std::u16string& name : names)
        EXPECT_EQ(lookups[name], 2) << std::string(name.begin(), name.end());
}

} // namespace
} // namespace qm
