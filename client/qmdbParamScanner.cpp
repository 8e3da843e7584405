/*
 * Rewrites SQL text in one pass from left to right: each turn of the main loop consumes one piece
 * starting at index i and either copies it as it stands or, for a parameter name, puts a single
 * question mark in its place. Comments and quoted text are consumed whole, so a colon inside them
 * never reaches the branch that reads names. Names go to the parameter list as they are met, which
 * keeps the list in step with the marks.
 */
#include "client/qmdbParamScanner.h"

#include "client/dataset/Params.h"

namespace qm
{

namespace
{

// Neither a colon nor a quote ends a plain name, so ":a:b" is one parameter called "a:b".
bool EndsName(char16_t c)
{
    switch (c)
    {
    case u'\t':
    case u'\n':
    case u'\r':
    case u' ':
    case u'(':
    case u')':
    case u'*':
    case u'+':
    case u',':
    case u'-':
    case u'/':
    case u';':
    case u'<':
    case u'=':
    case u'>':
        return true;
    default:
        return false;
    }
}

} // namespace

std::u16string qmdbScanParams(std::u16string_view aText, TParams* aParams)
{
    // After this cut the text holds no #0, so the #0 that at() returns past the end cannot be
    // mistaken for a character of the text.
    if (const size_t nul = aText.find(u'\0'); nul != std::u16string_view::npos) aText = aText.substr(0, nul);
    const size_t n = aText.size();
    std::u16string result;
    result.reserve(n);
    size_t i = 0;
    const auto at = [&](size_t aIndex) { return aIndex < n ? aText[aIndex] : u'\0'; };
    // Copies the text from i up to aEnd (at most the end of the text) unchanged.
    const auto copyTo = [&](size_t aEnd)
    {
        if (aEnd > n) aEnd = n;
        result.append(aText.substr(i, aEnd - i));
        i = aEnd;
    };
    while (i < n)
    {
        const char16_t c = aText[i];
        const char16_t next = at(i + 1);
        if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/'))
        {
            size_t end = i + 2;
            while (end < n && aText[end] != u'\r' && aText[end] != u'\n')
                ++end;
            copyTo(end);
        }
        else if (c == u'/' && next == u'*')
        {
            size_t end = i + 2;
            int depth = 1;
            while (end < n && depth > 0)
            {
                if (aText[end] == u'/' && at(end + 1) == u'*')
                {
                    ++depth;
                    end += 2;
                }
                else if (aText[end] == u'*' && at(end + 1) == u'/')
                {
                    --depth;
                    end += 2;
                }
                else
                    ++end;
            }
            copyTo(end);
        }
        else if (c == u'\'' || c == u'"')
        {
            // A doubled quote needs no case of its own: 'it''s' is copied as 'it' and then, on the
            // next turn, as 's'.
            const size_t close = aText.find(c, i + 1);
            if (close == std::u16string_view::npos)
            {
                // An unclosed quote ends the scan: the rest is text.
                copyTo(n);
                break;
            }
            copyTo(close + 1);
        }
        else if (c == u':' && next == u':')
            copyTo(i + 2);
        else if (c == u':')
        {
            std::u16string name;
            size_t end;
            if (next == u'"')
            {
                // Without its closing quote the name ends with the text.
                const size_t close = aText.find(u'"', i + 2);
                const size_t stop = close == std::u16string_view::npos ? n : close;
                name = aText.substr(i + 2, stop - (i + 2));
                end = close == std::u16string_view::npos ? n : close + 1;
            }
            else
            {
                // The first character after the colon belongs to the name whatever it is; only
                // from the second on is EndsName asked. For ":id)" the name is "id" and the scan
                // goes on at ")". A colon that ends the text gives an empty name.
                end = i + 1 < n ? i + 2 : n;
                while (end < n && !EndsName(aText[end]))
                    ++end;
                name = aText.substr(i + 1, end - (i + 1));
            }
            if (aParams) aParams->CreateParam(ftUnknown, name, ptUnknown);
            result += u'?';
            i = end;
        }
        else
            result += aText[i++];
    }
    return result;
}

} // namespace qm
