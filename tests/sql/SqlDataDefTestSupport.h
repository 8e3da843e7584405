#pragma once
// Schema statements run through the statement interface, with what they built read back through table
// proxies of the same database.

#include "SqlDataManipTestSupport.h"

#include <algorithm>
#include <random>

namespace qm::sqltest
{

// aText is an integer of at most 64 bits in canonical form (no plus sign, no leading zeros); its
// value in aValue.
inline bool IsCanonicalInteger(const std::u16string& aText, int64_t& aValue)
{
    if (aText.empty() || aText.size() > 19) return false;
    size_t i = aText[0] == u'-' ? 1 : 0;
    if (i == aText.size()) return false;
    for (size_t j = i; j < aText.size(); ++j)
        if (aText[j] < u'0' || aText[j] > u'9') return false;
    if (aText.size() > i + 1 && aText[i] == u'0') return false;
    aValue = std::stoll(Utf16ToUtf8(aText));
    return true;
}

// A random column value as text: a small, middling or large integer in canonical form, or a lowercase
// word of one to aMaxWord letters. Not beginning with x, which would read as a hexadecimal number ("xb"
// is 11).
inline std::u16string RandomIntegerOrWord(std::mt19937& aRandom, uint32_t aMaxWord)
{
    switch (aRandom() % 4)
    {
    case 0:
        return Number(int64_t(aRandom() % 200) - 100);
    case 1:
        return Number(int64_t(aRandom() % 100000) - 50000);
    case 2:
        return Number((int64_t(aRandom()) << 20) * (aRandom() % 2 ? 1 : -1));
    default:
    {
        std::u16string word(1, char16_t(u'a' + aRandom() % 23));
        for (uint32_t i = 0, n = aRandom() % aMaxWord; i < n; ++i)
            word += char16_t(u'a' + aRandom() % 26);
        return word;
    }
    }
}

class DataDefTablesTest : public DataManipFixture
{
  protected:
    void Ok(const std::u16string& aText)
    {
        TRun run = Exec(aText);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(run.Message);
    }
    bool Exists(const std::u16string& aName) { return fProxy->TableExists(aName, u""); }
    std::vector<std::u16string> IndexNames(const std::u16string& aName)
    {
        TTableHold table = Open(aName);
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < table->GetIndexCount(); ++i)
            names.push_back(table->IndexName(i));
        return names;
    }
    // The error text without the engine's prefix and the attached data.
    static std::u16string Text(const TRun& aRun)
    {
        std::u16string text = aRun.Message;
        if (text.rfind(u"QumraDB: ", 0) == 0) text.erase(0, 9);
        if (size_t end = text.find(u" [no error code]"); end != std::u16string::npos) text.erase(end);
        return text;
    }
    static bool Has(const std::vector<std::u16string>& aNames, const std::u16string& aName)
    {
        return std::find(aNames.begin(), aNames.end(), aName) != aNames.end();
    }
};

} // namespace qm::sqltest
