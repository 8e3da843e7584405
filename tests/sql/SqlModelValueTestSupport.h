#pragma once
// One value of a model row, as the model tests that keep whole rows in C++ hold it: NULL, a number (a
// date as a number of the test's own choosing) or a text.

#include <string>
#include <vector>

namespace qm::sqltest::model
{

struct TValue
{
    bool Null = true;
    double Number = 0;
    std::u16string Text;
};

using TModelRow = std::vector<TValue>;

inline TValue Num(double aValue)
{
    return {false, aValue, u""};
}
inline TValue Txt(const std::u16string& aValue)
{
    return {false, 0, aValue};
}

// Whether two values whose order is aOrder (negative, 0, positive) satisfy the comparison aOp (=, <>,
// <, <=, >, >=).
inline bool OrderSatisfies(const std::u16string& aOp, int aOrder)
{
    return aOp == u"="    ? aOrder == 0
           : aOp == u"<>" ? aOrder != 0
           : aOp == u"<"  ? aOrder < 0
           : aOp == u"<=" ? aOrder <= 0
           : aOp == u">"  ? aOrder > 0
                          : aOrder >= 0;
}

} // namespace qm::sqltest::model
