#pragma once
// UTF-8 / UTF-16 conversion. Invalid input becomes U+FFFD, never an error: texts from
// outside (process names, command lines) must not stop the caller.

#include <cstddef>
#include <string>
#include <string_view>

namespace zundra {

// Decodes one rune at the start of `s`; returns its length, or 0 for an invalid sequence.
size_t decodeUtf8Rune(std::string_view s, char32_t& rune);
void appendUtf8(std::string& out, char32_t rune);
bool isValidUtf8(std::string_view s);
// `s` with every invalid sequence replaced by U+FFFD (bytes from the system, e.g. argv).
std::string toValidUtf8(std::string_view s);

std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace zundra
