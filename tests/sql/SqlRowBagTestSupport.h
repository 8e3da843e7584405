#pragma once
// A query's rows as a list of texts, in the engine's order or sorted as a multiset, for tests that
// compare whole results: the error of a failed query comes back as the only row.

#include "SqlScriptTestSupport.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace qm::sqltest
{

using TRows = std::vector<std::u16string>;

class RowBagFixture : public ScriptFixture
{
  protected:
    // The rows of aText in the engine's order, or "error: " and the message as the only row.
    TRows Ordered(const std::u16string& aText)
    {
        const TScriptResult result = Script(aText);
        if (result.Code != 0) return {u"error: " + result.Message};
        return SplitRows(result.Rows);
    }
    TRows Bag(const std::u16string& aText)
    {
        TRows rows = Ordered(aText);
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static bool Failed(const TRows& aRows) { return aRows.size() == 1 && aRows[0].starts_with(u"error: "); }

    struct TRowsCase
    {
        const char16_t* Text;
        TRows Rows;
    };
    // Runs aSetup, each of which must succeed; then each case must give its rows as a multiset, as
    // planned and with the optimizer off.
    void ExpectRowsBothRuns(std::initializer_list<const char16_t*> aSetup,
                            std::initializer_list<TRowsCase> aCases)
    {
        ASSERT_NO_FATAL_FAILURE(ExecAll(aSetup));
        for (const TRowsCase& c : aCases)
            for (const char16_t* prefix : {u"", u"#I-\r\n"})
                EXPECT_EQ(Bag(prefix + std::u16string(c.Text)), c.Rows)
                    << Utf16ToUtf8(prefix) << Utf16ToUtf8(c.Text);
    }
};

// Splits a row into its values.
inline std::vector<std::u16string> Values(const std::u16string& aRow)
{
    std::vector<std::u16string> values;
    for (size_t at = 0;;)
    {
        const size_t comma = aRow.find(u',', at);
        values.push_back(aRow.substr(at, comma - at));
        if (comma == std::u16string::npos) return values;
        at = comma + 1;
    }
}

// Rows for a failure message, cut short when long.
inline std::string Show(const TRows& aRows)
{
    std::string text;
    for (const std::u16string& row : aRows)
        text += (text.empty() ? "" : " | ") + Utf16ToUtf8(row);
    return text.size() > 600 ? text.substr(0, 600) + "..." : text;
}

} // namespace qm::sqltest
