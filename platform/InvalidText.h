#pragma once
// The parsers' error for a text they cannot read; not for use outside platform/.

#include "platform/Exceptions.h"

#include <string>
#include <string_view>

namespace qm::convert
{

// EConvertError "'<text>' is not a valid <what>".
[[noreturn]] inline void InvalidText(const char16_t* what, std::u16string_view text)
{
    throw EConvertError(u"'" + std::u16string(text) + u"' is not a valid " + what);
}

} // namespace qm::convert
