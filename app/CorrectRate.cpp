/*
 * Turns answer counts into whole percentages, sorts percentages into three bands and gives the
 * bands their colours. Both rounding functions send halves to the even neighbour.
 */
#include "app/CorrectRate.h"

#include <cmath>
#include <stdexcept>

namespace qm::app
{

int32_t RoundedRate(double aRate)
{
    const double below = std::floor(aRate);
    const double fraction = aRate - below;
    // 68.5 has the even 68 below it and stays 68; 69.5 has the odd 69 below it and becomes 70.
    const bool up = fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0);
    return int32_t(up ? below + 1 : below);
}

int32_t CategoryRate(int64_t aCorrect, int64_t aAnswered)
{
    if (aAnswered <= 0) throw std::invalid_argument("a rate needs answers");
    // In whole numbers, so 69.5 is a half exactly.
    const int64_t scaled = aCorrect * 100;
    int64_t quotient = scaled / aAnswered;
    // Compares the doubled remainder with the divisor to avoid fractions: 139 of 200 gives
    // quotient 69, remainder 100, twice 200, a half on an odd number, so 70.
    const int64_t twice = 2 * (scaled % aAnswered);
    if (twice > aAnswered || (twice == aAnswered && quotient % 2 != 0)) ++quotient;
    return int32_t(quotient);
}

TRateBand BandOf(int32_t aRate)
{
    if (aRate < 60) return TRateBand::Low;
    return aRate < 70 ? TRateBand::Middle : TRateBand::Pass;
}

QColor BandColour(TRateBand aBand)
{
    switch (aBand)
    {
    case TRateBand::Low:
        return QColor(255, 155, 255);
    case TRateBand::Middle:
        break;
    case TRateBand::Pass:
        return QColor(132, 198, 251);
    }
    return QColor(255, 255, 128);
}

QColor LegendColour(TRateBand aBand)
{
    return aBand == TRateBand::Pass ? QColor(134, 197, 249) : BandColour(aBand);
}

} // namespace qm::app
