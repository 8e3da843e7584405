/*
 * Turns byte strings into base64 text and back, three bytes to four characters. Both directions go
 * through a 24-bit value, and the number of padding bytes links them: the encoder marks it with
 * "=" and the decoder cuts that many bytes off again.
 */
#include "foundation/qmllBase64.h"

#include "platform/Exceptions.h"

namespace qm
{

namespace
{

constexpr char cAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

[[noreturn]] void RaiseIllegalInput()
{
    throw Exception(u"Base64ToStr: illegal input!");
}

} // namespace

std::string StrToBase64(std::string_view aBytes)
{
    std::string in(aBytes);
    size_t added = 0;
    // One byte "A" (0x41) becomes 41 00 00 with added at 2. Its four groups 16, 16, 0, 0 give
    // "QQAA", and the replacement below overwrites the last two characters: "QQ==".
    while (in.size() < 3 || in.size() % 3 != 0)
        in.push_back('\0'), ++added;
    std::string out;
    out.reserve(in.size() / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3)
    {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out.push_back(cAlphabet[(v >> 18) & 63]);
        out.push_back(cAlphabet[(v >> 12) & 63]);
        out.push_back(cAlphabet[(v >> 6) & 63]);
        out.push_back(cAlphabet[v & 63]);
    }
    out.replace(out.size() - added, added, added, '=');
    return out;
}

std::string Base64ToStr(std::string_view aText)
{
    if (aText.size() < 4 || aText.size() % 4 != 0) throw Exception(u"Base64ToStr: illegal input length!");
    size_t pad = 0;
    while (pad < aText.size() && aText[aText.size() - 1 - pad] == '=')
        ++pad;
    // The encoder writes at most two pad characters, and three only for the empty input ("A===").
    if (pad == 3 && aText == "A===") return {};
    if (pad > 2) RaiseIllegalInput();
    std::string out;
    out.reserve(aText.size() / 4 * 3);
    for (size_t i = 0; i < aText.size(); i += 4)
    {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j)
        {
            size_t at = i + j;
            // The final pad characters count as zero bits; a "=" further in reaches DecodeChar,
            // which answers -1.
            int d = at >= aText.size() - pad ? 0 : DecodeChar(aText[at]);
            if (d < 0) RaiseIllegalInput();
            v = v << 6 | uint32_t(d);
        }
        out.push_back(char(v >> 16));
        out.push_back(char(v >> 8));
        out.push_back(char(v));
    }
    // The pad was decoded to zero bytes as well: "QQ==" gives three bytes, of which one stays.
    out.resize(out.size() - pad);
    return out;
}

} // namespace qm
