// The window's rate rule: whole per cents with halves to the even neighbour, and the colour bands.

#include "app/CorrectRate.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm::test
{
namespace
{

using app::TRateBand;

const QColor cPink(255, 155, 255), cYellow(255, 255, 128), cBlue(132, 198, 251);

// The band is chosen from the rounded rate, not from the exact quotient. 119 of 200 is 59.5,
// rounds to 60 and is already yellow; 117 of 200 is 58.5 and goes down to 58, the even neighbour.
// The last case has counts beyond 32 bits.
TEST(CorrectRateTest, CategoryRatesRoundHalvesToEvenAndFallInTheirBand)
{
    struct TCase
    {
        int64_t Correct, Answered;
        int32_t Rate;
        QColor Colour;
    };
    const TCase cases[] = {
        {0, 5, 0, cPink},        {117, 200, 58, cPink},  {118, 200, 59, cPink},
        {119, 200, 60, cYellow}, {1, 3, 33, cPink},      {2, 3, 67, cYellow},
        {139, 200, 70, cBlue},   {141, 200, 70, cBlue},  {138, 200, 69, cYellow},
        {1, 8, 12, cPink},       {3, 8, 38, cPink},      {5, 5, 100, cBlue},
        {7, 10, 70, cBlue},      {69, 100, 69, cYellow}, {2'000'000'001, 4'000'000'000, 50, cPink},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.Correct << "/" << c.Answered);
        EXPECT_EQ(app::CategoryRate(c.Correct, c.Answered), c.Rate);
        EXPECT_EQ(app::BandColour(app::BandOf(c.Rate)), c.Colour);
    }
    // Without answers there is no rate, so an exception is expected; 0 of 5 above is a true rate
    // of 0.
    EXPECT_THROW(app::CategoryRate(0, 0), std::invalid_argument);
}

TEST(CorrectRateTest, FractionalRatesRoundToTheEvenNeighbour)
{
    // Halves such as 59.5 and 60.5 are exact in a double, so they are real ties and both give 60.
    // 59.49999 and 69.50001 lie just beside a tie and go to the nearest whole number.
    const std::pair<double, int32_t> cases[] = {
        {59.5, 60}, {60.5, 60}, {69.5, 70}, {70.5, 70}, {66.666666666666671, 67}, {33.333333333333329, 33},
        {0, 0},     {100, 100}, {0.5, 0},   {1.5, 2},   {59.49999, 59},           {69.50001, 70}};
    for (const auto& [rate, rounded] : cases)
        EXPECT_EQ(app::RoundedRate(rate), rounded) << rate;
}

TEST(CorrectRateTest, BandsAndLegendColours)
{
    // Both edges of each band: 59 and 60 part low from middle, 69 and 70 part middle from pass.
    const std::pair<int32_t, TRateBand> bands[] = {{0, TRateBand::Low},     {59, TRateBand::Low},
                                                   {60, TRateBand::Middle}, {69, TRateBand::Middle},
                                                   {70, TRateBand::Pass},   {100, TRateBand::Pass}};
    for (const auto& [rate, band] : bands)
        EXPECT_EQ(app::BandOf(rate), band) << rate;
    EXPECT_EQ(app::LegendColour(TRateBand::Low), cPink);
    EXPECT_EQ(app::LegendColour(TRateBand::Middle), cYellow);
    // The pass legend's sample is a shade apart from the cells it explains.
    EXPECT_EQ(app::LegendColour(TRateBand::Pass), QColor(134, 197, 249));
    EXPECT_EQ(app::BandColour(TRateBand::Pass), cBlue);
}

} // namespace
} // namespace qm::test
