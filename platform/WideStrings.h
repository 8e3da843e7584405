#pragma once
// UTF-16 string helpers. Engine text is UTF-16 (std::u16string); UTF-8 appears only at the edges
// (test output, logs, file names handed to POSIX).

#include <string>
#include <string_view>

namespace qm
{

using UnicodeString = std::u16string;

// Lossless for well-formed input; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

} // namespace qm
