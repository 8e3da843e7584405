/*
 * Creates random identifiers, compares and orders them, and converts them to and from braced text
 * and a 16-byte form. CreateGuid and NewGuid share MakeGuid, which fills 16 bytes from the kernel,
 * reads them through GuidFromBytes and then stamps the version and variant bits; the two differ
 * only in how they report an error. StringToGuid likewise wraps TryStringToGuid and turns false
 * into an exception.
 */
#include "platform/Guid.h"

#include "platform/AsciiText.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace qm
{

bool operator==(const TGUID& a, const TGUID& b) noexcept
{
    return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
}

bool operator<(const TGUID& a, const TGUID& b) noexcept
{
    if (a.D1 != b.D1) return a.D1 < b.D1;
    if (a.D2 != b.D2) return a.D2 < b.D2;
    if (a.D3 != b.D3) return a.D3 < b.D3;
    // memcmp compares unsigned bytes, so 0x80 ranks above 0x7F; the result is 0 exactly when
    // operator== finds D4 equal.
    return std::memcmp(a.D4, b.D4, 8) < 0;
}

bool IsNullGuid(const TGUID& guid) noexcept
{
    return guid == GUID_NULL;
}

namespace
{

// errno of the last failure, 0 on success.
int FillRandom(uint8_t* buffer, size_t size) noexcept
{
    size_t done = 0;
    while (done < size)
    {
        // getrandom may deliver fewer bytes than asked, so each round requests only the rest; a
        // signal before any data arrives just repeats the call.
        ssize_t n = getrandom(buffer + done, size - done, 0);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            // EIO stands in for a zero errno, since returning 0 would report success on a partly
            // filled buffer.
            return errno ? errno : EIO;
        }
        done += size_t(n);
    }
    return 0;
}

int MakeGuid(TGUID& guid) noexcept
{
    uint8_t bytes[16];
    int error = FillRandom(bytes, sizeof bytes);
    if (error != 0)
    {
        guid = GUID_NULL;
        return error;
    }
    guid = GuidFromBytes(bytes);
    // Only the top digit is replaced: 0xABCD becomes 0x4BCD.
    guid.D3 = uint16_t((guid.D3 & 0x0FFF) | 0x4000);  // version 4
    guid.D4[0] = uint8_t((guid.D4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return 0;
}

// Reads 2 * byteCount digits at text[pos] into value (big-endian digit order).
bool ReadHex(std::u16string_view text, size_t pos, int byteCount, uint64_t& value)
{
    // No bounds check here: the caller must have made sure that all the digits lie inside text.
    value = 0;
    for (int i = 0; i < byteCount * 2; ++i)
    {
        int v = ascii::HexDigit(text[pos + i]);
        if (v < 0) return false;
        value = (value << 4) | uint64_t(v);
    }
    return true;
}

} // namespace

bool CreateGuid(TGUID& guid) noexcept
{
    return MakeGuid(guid) == 0;
}

TGUID NewGuid()
{
    TGUID guid;
    int error = MakeGuid(guid);
    if (error != 0)
        throw EOSError(Utf8ToUtf16(std::string("getrandom: ") + std::strerror(error)), uint32_t(error));
    return guid;
}

std::u16string GuidToString(const TGUID& guid)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(38);
    auto put = [&](uint64_t value, int byteCount)
    {
        // Starts at the highest digit, so leading zeros are kept: two bytes use shifts 12, 8, 4, 0
        // and 0x1F gives "001F".
        for (int shift = byteCount * 8 - 4; shift >= 0; shift -= 4)
            out += digits[(value >> shift) & 0xF];
    };
    out += u'{';
    put(guid.D1, 4);
    out += u'-';
    put(guid.D2, 2);
    out += u'-';
    put(guid.D3, 2);
    out += u'-';
    put(guid.D4[0], 1);
    put(guid.D4[1], 1);
    out += u'-';
    for (int i = 2; i < 8; ++i)
        put(guid.D4[i], 1);
    out += u'}';
    return out;
}

bool TryStringToGuid(std::u16string_view text, TGUID& guid)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
        text[19] != u'-' || text[24] != u'-')
        return false;
    // Filled separately so that guid stays untouched when a later digit turns out bad.
    TGUID result;
    uint64_t v = 0;
    if (!ReadHex(text, 1, 4, v)) return false;
    result.D1 = uint32_t(v);
    if (!ReadHex(text, 10, 2, v)) return false;
    result.D2 = uint16_t(v);
    if (!ReadHex(text, 15, 2, v)) return false;
    result.D3 = uint16_t(v);
    for (int i = 0; i < 8; ++i)
    {
        // The first two bytes sit at 20 and 22; the rest start at 25, past the hyphen at 24, and
        // end with the pair at 35.
        size_t pos = i < 2 ? 20 + size_t(i) * 2 : 25 + size_t(i - 2) * 2;
        if (!ReadHex(text, pos, 1, v)) return false;
        result.D4[i] = uint8_t(v);
    }
    guid = result;
    return true;
}

TGUID StringToGuid(std::u16string_view text)
{
    TGUID guid;
    if (!TryStringToGuid(text, guid))
        throw EConvertError(Format(u"'%s' は正しい GUID ではありません", {text}));
    return guid;
}

void GuidToBytes(const TGUID& guid, uint8_t bytes[16]) noexcept
{
    // Shifts make the layout independent of the host's byte order: 0x01020304 is stored as 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(guid.D1 >> (8 * i));
    bytes[4] = uint8_t(guid.D2);
    bytes[5] = uint8_t(guid.D2 >> 8);
    bytes[6] = uint8_t(guid.D3);
    bytes[7] = uint8_t(guid.D3 >> 8);
    std::memcpy(bytes + 8, guid.D4, 8);
}

TGUID GuidFromBytes(const uint8_t bytes[16]) noexcept
{
    TGUID guid;
    // Widened to uint32_t before shifting, because a top byte of 0x80 or more shifted by 24 would
    // not fit in int.
    guid.D1 =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    guid.D2 = uint16_t(bytes[4] | bytes[5] << 8);
    guid.D3 = uint16_t(bytes[6] | bytes[7] << 8);
    std::memcpy(guid.D4, bytes + 8, 8);
    return guid;
}

} // namespace qm
