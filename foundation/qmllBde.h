#pragma once
// Engine error codes (category * 256 + number) and their message texts.

#include <cstdint>
#include <string>

namespace qm
{

// Text shown for a code that has no row of its own.
inline constexpr char16_t qmBdeUnknownErrorText[] =
    u"Unknown (server exception object has unknown error code)";

// Message text of an engine error code; codes without a row (0 and negative values included) give
// qmBdeUnknownErrorText. Stateless and thread-safe.
std::u16string qmBdeErrorText(int32_t aErrorCode);

} // namespace qm
