/*
 * Turns the question bank's text into TBankQuestion entries. The reader loads the whole file as
 * lines, then one cursor, fLine, walks them: Read finds the "[question]" headers, ReadQuestion
 * takes the fields up to the next header, and Store checks and converts each value. The first
 * fault ends the reading with an exception whose line number comes from that cursor, so code that
 * reports a fault must first put fLine on the line to be named.
 */
#include "tools/studydb/StudyBank.h"

#include "platform/WideStrings.h"
#include "study/StudySchema.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace qm::study
{
namespace
{

class TBankReader
{
  public:
    explicit TBankReader(const std::filesystem::path& aFile) : fFile(aFile)
    {
        std::ifstream in(aFile, std::ios::binary);
        if (!in) throw std::runtime_error(aFile.string() + ": cannot be read");
        std::string line;
        while (std::getline(in, line))
        {
            // The file is opened in binary mode, so a CR LF ending leaves its CR here; kept, it
            // would make the comparison with "[question]" fail and end up in the values.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            fLines.push_back(std::move(line));
        }
    }

    std::vector<TBankQuestion> Read()
    {
        std::vector<TBankQuestion> questions;
        std::set<int32_t> ids;
        // Comment lines are skipped just here, ahead of the first header. Inside a question a line
        // starting with "#" is read as a field, while blank lines are still passed over.
        while (fLine < fLines.size() && (fLines[fLine].empty() || fLines[fLine][0] == '#'))
            ++fLine;
        while (fLine < fLines.size())
        {
            if (fLines[fLine] != "[question]") Fail("\"[question]\" expected");
            const size_t start = fLine++;
            questions.push_back(ReadQuestion(start));
            if (!ids.insert(questions.back().Id).second)
            {
                // ReadQuestion has left the cursor behind the entry, so it goes back to the header
                // of the second question with this id.
                fLine = start;
                Fail("id " + std::to_string(questions.back().Id) + " is repeated");
            }
        }
        return questions;
    }

  private:
    [[noreturn]] void Fail(const std::string& aWhat) const
    {
        throw std::runtime_error(fFile.string() + ":" + std::to_string(fLine + 1) + ": " + aWhat);
    }

    TBankQuestion ReadQuestion(size_t aStart)
    {
        TBankQuestion q;
        std::set<std::string> seen;
        while (fLine < fLines.size() && fLines[fLine] != "[question]")
        {
            const std::string& line = fLines[fLine];
            if (line.empty())
            {
                ++fLine;
                continue;
            }
            const size_t fieldLine = fLine;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) Fail("\"name: value\" expected");
            const std::string name = line.substr(0, colon);
            // The name counts as seen before its value is read, so a field with an empty value is
            // present for the check for missing ones below.
            if (!seen.insert(name).second) Fail("field " + name + " is repeated");
            std::string value;
            if (colon + 1 == line.size())
                value = ReadLines();
            else if (line[colon + 1] == ' ')
            {
                // "number: 12" has its colon at 6, so the value starts at 8. Further blanks stay
                // in the value, and "keyword: " gives an empty one.
                value = line.substr(colon + 2);
                ++fLine;
            }
            else
                Fail("a blank after the colon expected");
            // Faults of a value are reported on the line of its name.
            const size_t next = fLine;
            fLine = fieldLine;
            Store(q, name, value);
            fLine = next;
        }
        // quest_fig and explain_fig are not listed because a question may go without figures;
        // their vectors then stay empty.
        for (const char* name : {"id", "exam_name", "number", "category_number", "keyword", "correct",
                                 "quest_state", "answer", "explain_state", "point"})
            if (!seen.contains(name))
            {
                fLine = aStart;
                Fail(std::string("field ") + name + " is missing");
            }
        return q;
    }

    // The "| " lines after the current one, joined with CR LF.
    std::string ReadLines()
    {
        std::string text;
        bool first = true;
        // Starts behind the name's line and stops at the first line without "|", which is left for
        // ReadQuestion. With no such line at all the text is empty.
        for (++fLine; fLine < fLines.size() && !fLines[fLine].empty() && fLines[fLine][0] == '|'; ++fLine)
        {
            const std::string& line = fLines[fLine];
            if (line.size() > 1 && line[1] != ' ') Fail("\"| \" expected");
            if (!first) text += "\r\n";
            // A bare "|" or "| " stands for an empty line within the text, which a blank line
            // could not do, since it ends the block.
            text += line.size() > 2 ? line.substr(2) : std::string();
            first = false;
        }
        return text;
    }

    int32_t Number(const std::string& aValue) const
    {
        size_t used = 0;
        int32_t n = 0;
        try
        {
            n = std::stoi(aValue, &used);
        }
        catch (const std::exception&)
        {
            used = 0;
        }
        // std::stoi stops at the first character that is no digit, so "12a" gives 12 with used at
        // 2 of 3 and is refused here. Text without a number and values beyond the int range throw,
        // which sets used to 0.
        if (used == 0 || used != aValue.size()) Fail("a number expected, not \"" + aValue + "\"");
        return n;
    }

    std::vector<uint8_t> Figure(const std::string& aValue) const
    {
        // A relative figure name is looked up from the bank file's folder, not from the current
        // one.
        std::ifstream in(fFile.parent_path() / aValue, std::ios::binary);
        if (!in) Fail("figure " + aValue + " cannot be read");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void Store(TBankQuestion& q, const std::string& aName, const std::string& aValue) const
    {
        const std::u16string text = Utf8ToUtf16(aValue);
        if (aName == "id")
            q.Id = Number(aValue);
        else if (aName == "exam_name")
        {
            if (std::find(std::begin(cExamNames), std::end(cExamNames), text) == std::end(cExamNames))
                Fail("examination \"" + aValue + "\" is not in the list");
            q.ExamName = text;
        }
        else if (aName == "number")
            q.Number = Number(aValue);
        else if (aName == "category_number")
        {
            q.CategoryNumber = Number(aValue);
            // FillQuestionBank uses this number minus 1 as an index into cCategories without a
            // check of its own, so the range must be held here.
            if (q.CategoryNumber < 1 || q.CategoryNumber > cCategoryCount)
                Fail("category number " + aValue + " is not 1 to 23");
        }
        else if (aName == "keyword")
            q.Keyword = text;
        else if (aName == "correct")
        {
            if (text != u"ア" && text != u"イ" && text != u"ウ" && text != u"エ")
                Fail("correct choice \"" + aValue + "\" is not ア, イ, ウ or エ");
            q.Correct = text;
        }
        else if (aName == "quest_state")
            q.QuestState = text;
        else if (aName == "answer")
            q.Answer = text;
        else if (aName == "explain_state")
            q.ExplainState = text;
        else if (aName == "point")
            q.Point = text;
        else if (aName == "quest_fig")
            q.QuestFig = Figure(aValue);
        else if (aName == "explain_fig")
            q.ExplainFig = Figure(aValue);
        else
            Fail("unknown field " + aName);
    }

    std::filesystem::path fFile;
    std::vector<std::string> fLines;
    size_t fLine = 0;
};

} // namespace

std::vector<TBankQuestion> ReadQuestionBank(const std::filesystem::path& aFile)
{
    return TBankReader(aFile).Read();
}

} // namespace qm::study
