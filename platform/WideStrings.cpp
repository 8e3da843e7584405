/*
 * Converts text between UTF-16 and UTF-8, one code point per pass of the loop. Both directions go
 * through a 32-bit code point, and malformed input never stops them: it yields U+FFFD and the loop
 * carries on behind it. The functions share no state, and zero characters inside the text pass
 * through like others, since the length comes from the view.
 */
#include "platform/WideStrings.h"

#include <cstdint>

namespace qm
{

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    // Upper bound, so the appends never regrow the string: one unit gives at most three bytes, and
    // a surrogate pair gives four for its two units.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i)
    {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
        {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80)
            out += char(c);
        else if (c < 0x800)
        {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
        else
        {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size())
    {
        uint8_t b = uint8_t(text[i]);
        uint32_t c;
        int extra;
        if (b < 0x80)
        {
            c = b;
            extra = 0;
        }
        else if ((b & 0xE0) == 0xC0)
        {
            c = b & 0x1F;
            extra = 1;
        }
        else if ((b & 0xF0) == 0xE0)
        {
            c = b & 0x0F;
            extra = 2;
        }
        else if ((b & 0xF8) == 0xF0)
        {
            c = b & 0x07;
            extra = 3;
        }
        else
        {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k)
        {
            if (i + k >= text.size() || (uint8_t(text[i + k]) & 0xC0) != 0x80)
            {
                ok = false;
                break;
            }
            c = (c << 6) | (uint8_t(text[i + k]) & 0x3F);
        }
        if (!ok)
        {
            out += u'\uFFFD';
            // Skips the lead byte alone, so the bytes behind it are read afresh: E2 41 gives
            // U+FFFD and then 'A'.
            ++i;
            continue;
        }
        i += extra + 1;
        // Smallest code point that needs that many continuation bytes; C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        {
            out += u'\uFFFD';
            continue;
        }
        if (c >= 0x10000)
        {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        }
        else
            out += char16_t(c);
    }
    return out;
}

} // namespace qm
