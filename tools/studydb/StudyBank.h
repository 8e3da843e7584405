#pragma once
// The sample question bank as its text file holds it (the format is described at the top of the file):
// one entry per question, with the texts and figures the question table stores.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::study
{

struct TBankQuestion
{
    int32_t Id = 0;
    std::u16string ExamName;
    int32_t Number = 0;
    int32_t CategoryNumber = 0;
    std::u16string Keyword;
    std::u16string Correct;
    std::u16string QuestState;
    std::u16string Answer;
    std::u16string ExplainState;
    std::u16string Point;
    std::vector<uint8_t> QuestFig;
    std::vector<uint8_t> ExplainFig;
};

// Raises std::runtime_error naming the file and line of the first fault: an unknown or repeated
// field, a missing one, a category number outside 1 to 23, an examination name not in the list, a
// correct choice other than ア to エ, a repeated id, or a figure file that cannot be read.
std::vector<TBankQuestion> ReadQuestionBank(const std::filesystem::path& aFile);

} // namespace qm::study
