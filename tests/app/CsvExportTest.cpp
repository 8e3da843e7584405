// The comma rule of the CSV files: what is quoted, what is doubled, what is written as it stands.

#include "app/CsvExport.h"

#include <gtest/gtest.h>

namespace qm::test
{
namespace
{

TEST(CsvExportTest, ValuesAreQuotedOnlyForControlsBlanksQuotesAndCommas)
{
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"", u""},
        {u"2進数", u"2進数"},
        {u"a,b", u"\"a,b\""},
        {u"say \"hi\"", u"\"say \"\"hi\"\"\""},
        {u"\"", u"\"\"\"\""},
        {u"a b", u"\"a b\""},
        {u" ", u"\" \""},
        {u"line\r\nbreak", u"\"line\r\nbreak\""},
        {u"tab\tin", u"\"tab\tin\""},
        {std::u16string(1, char16_t(1)), u"\"\x01\""},
        // Full-width blanks and commas, and codes above the blank, stand as they are.
        {u"　", u"　"},
        {u"全角，読点、", u"全角，読点、"},
        {u"a\x7f", u"a\x7f"},
        {u"!#~", u"!#~"},
    };
    for (const auto& [text, written] : cases)
        EXPECT_EQ(app::CsvValue(text), written);
}

TEST(CsvExportTest, LinesJoinByCommasAlone)
{
    EXPECT_EQ(app::CsvLine({}), u"");
    EXPECT_EQ(app::CsvLine({u""}), u"");
    EXPECT_EQ(app::CsvLine({u"", u""}), u",");
    EXPECT_EQ(app::CsvLine({u"1", u"a,b", u"", u"　"}), u"1,\"a,b\",,　");
}

} // namespace
} // namespace qm::test
