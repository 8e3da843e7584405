#pragma once
// Globally unique identifiers: the 16-byte record, new random identifiers and the registry text
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

struct TGUID
{
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};

    friend bool operator==(const TGUID& a, const TGUID& b) noexcept;
    // Field by field: D1, D2, D3, then the bytes of D4.
    friend bool operator<(const TGUID& a, const TGUID& b) noexcept;
};
static_assert(sizeof(TGUID) == 16, "TGUID must stay 16 bytes");

inline constexpr TGUID GUID_NULL{};
bool IsNullGuid(const TGUID& guid) noexcept;

// A new random (version 4) identifier from the kernel's random source. CreateGuid reports a failing
// source by false and leaves the null GUID; NewGuid raises EOSError instead.
bool CreateGuid(TGUID& guid) noexcept;
TGUID NewGuid();

// Braced registry form with upper-case digits (38 characters).
std::u16string GuidToString(const TGUID& guid);
// Reads the braced registry form; hexadecimal digits in either case, nothing else around it.
bool TryStringToGuid(std::u16string_view text, TGUID& guid);
// As TryStringToGuid; a malformed text raises EConvertError "'%s' は正しい GUID ではありません".
TGUID StringToGuid(std::u16string_view text);

// The stored 16-byte form: D1, D2 and D3 little-endian, then the 8 bytes of D4.
void GuidToBytes(const TGUID& guid, uint8_t bytes[16]) noexcept;
TGUID GuidFromBytes(const uint8_t bytes[16]) noexcept;

} // namespace qm
