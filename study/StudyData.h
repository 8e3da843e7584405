#pragma once
// Generated study data of any size for the study tables: a question bank (Japanese questions, choices,
// explanations and key points of a few hundred characters, some figures as small PNG images), an
// answer history over two years that reaches all 23 middle categories, and program runs, with each
// question's judgement, mark and study date agreeing with its latest answer.
//
// One seed gives the same values on every machine and library: the values come from a splitmix64
// stream through mappings of our own, never from the standard library's distributions.
// Everything is written through the client components, in batch appends.

#include "platform/DateTime.h"

#include <cstdint>
#include <vector>

namespace qm
{

class TqmDatabase;

namespace study
{

struct TStudyDataSize
{
    int32_t Questions = 0;
    int32_t Answers = 0;
    int32_t Runs = 0;
};

// The answers and runs fall in the two years before the examination day 2023-10-15.
TDateTime StudyFirstDay();
inline constexpr int32_t cStudyDays = 730;

// A small valid PNG image (RGB, 8 bits, uncompressed deflate blocks) drawn from aSeed.
std::vector<uint8_t> GeneratePng(uint64_t aSeed);

// Fills the study tables, made empty by CreateStudyTables, with data made from aSeed. Answers need
// questions: a bank without questions gets no answers.
void GenerateStudyData(TqmDatabase& aDatabase, uint64_t aSeed, const TStudyDataSize& aSize);

// A checksum of every value of the three study tables as the client components read them, in their
// reading order; equal data give equal sums.
uint64_t StudyDataChecksum(TqmDatabase& aDatabase);

} // namespace study
} // namespace qm
