#include "foundation/qmllNameCompare.h"

#include "foundation/qmllUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm
{
namespace
{

// The quick answers for plain names agree with the locale's comparison, and names it cannot answer
// quickly (other characters, case differences in I) are left to the locale.
TEST(qmllNameCompare, AgreesWithTheLocaleComparison)
{
    struct Case
    {
        std::u16string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {u"ById", u"ById", true},
        {u"ById", u"BYID", true},
        {u"byid", u"ById", true},
        {u"k", u"t", false},
        {u"id", u"k", false},
        {u"Field_1", u"FIELD_1", true},
        {u"Field_1", u"Field_2", false},
        {u"Field1", u"Field_1", false},
        {u"", u"", true},
        {u"", u"a", false},
        {u"Stra\u00DFe", u"STRA\u00DFE", true},
        {u"\u00C4pfel", u"\u00E4PFEL", true},
        {u"a-b", u"A-B", true},
        {u"a b", u"ab", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " / " + std::string(c.b.begin(), c.b.end()));
        EXPECT_EQ(qmSameTextLocaleIC(c.a, c.b), c.same);
        EXPECT_EQ(qmSameTextLocaleIC(c.a, c.b), qmCompareStringLocaleIC(c.a, c.b) == 0);
        EXPECT_EQ(qmSameTextLocaleIC(c.b, c.a), qmSameTextLocaleIC(c.a, c.b));
    }
}

} // namespace
} // namespace qm
