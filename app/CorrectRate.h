#pragma once
// Correct rates as the window shows them: the menu's category rate, rounded to a whole per cent with
// halves going to the even neighbour, and the three colour bands every rate is drawn in (below 60,
// 60 to 69, and the pass zone from 70).

#include <QColor>

#include <cstdint>

namespace qm::app
{

enum class TRateBand
{
    Low,
    Middle,
    Pass
};

// aRate to the nearest whole number, halves to the even neighbour.
int32_t RoundedRate(double aRate);
// aCorrect × 100 / aAnswered to the nearest whole per cent, halves to the even neighbour; aAnswered > 0.
int32_t CategoryRate(int64_t aCorrect, int64_t aAnswered);
TRateBand BandOf(int32_t aRate);

// The background of a rate of the band.
QColor BandColour(TRateBand aBand);
// The sample beside the band's legend label ("～59", "60～69", "70～合格圏").
QColor LegendColour(TRateBand aBand);

} // namespace qm::app
