#include "client/qmdbProviderStatement.h"

#include <string>

namespace qm
{

std::u16string qmdbNumberParameterMarks(std::u16string_view aSQL)
{
    std::u16string result;
    result.reserve(aSQL.size() + 16);
    int number = 0;
    size_t i = 0;
    // Copies through the first aClose at or after aFrom (to the end of the text when there is none).
    const auto copyThrough = [&](size_t aFrom, std::u16string_view aClose)
    {
        const size_t end = aSQL.find(aClose, aFrom);
        const size_t stop = end == std::u16string_view::npos ? aSQL.size() : end + aClose.size();
        result.append(aSQL.substr(i, stop - i));
        i = stop;
    };
    while (i < aSQL.size())
    {
        const char16_t c = aSQL[i];
        const char16_t next = i + 1 < aSQL.size() ? aSQL[i + 1] : u'\0';
        if (c == u'\'' || c == u'"')
            // A doubled quote inside closes and reopens: the same text goes on.
            copyThrough(i + 1, std::u16string_view(&aSQL[i], 1));
        else if (c == u'-' && next == u'-')
            copyThrough(i + 2, u"\n");
        else if (c == u'/' && next == u'*')
            copyThrough(i + 2, u"*/");
        else if (c == u'?')
        {
            result += u":P";
            for (char ch : std::to_string(++number))
                result += char16_t(ch);
            ++i;
        }
        else
            result += aSQL[i++];
    }
    return result;
}

} // namespace qm
