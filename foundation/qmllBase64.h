#pragma once
// Base64 of byte strings (RFC 4648 alphabet, "=" as pad), the text form of exception data.

#include <string>
#include <string_view>

namespace qm
{

// Every 3 bytes become 4 characters; an input shorter than 3 bytes or not a multiple of 3 is padded
// with zero bytes, and as many trailing characters as bytes were added become "=". An empty input
// gives "A===".
std::string StrToBase64(std::string_view aBytes);

// The bytes of a base64 text. A text shorter than 4 characters or whose length is not a multiple of 4
// raises "Base64ToStr: illegal input length!"; a character outside the alphabet, a "=" before the
// final pad, or more pad than the encoder writes raises "Base64ToStr: illegal input!". "A===" gives
// an empty string.
std::string Base64ToStr(std::string_view aText);

} // namespace qm
