#pragma once
// Standard Base64 (alphabet with "+" and "/", "=" padding).
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra {

std::string base64Encode(std::string_view bytes);
// Strict about the alphabet and padding; line breaks are skipped. Errors name the offending
// input byte: "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);
// The URL-safe alphabet ("-" and "_") or the standard one, padding optional: the forms found in
// links people paste. Errors as base64Decode's.
Result<std::string> base64DecodeLenient(std::string_view text);

}  // namespace zundra
