#pragma once
// Small text helpers shared by every module. White space is Unicode white space (texts typed by
// people: the ideographic space of Chinese input methods, the no-break space); "ignoring letter
// case" for names people type is Unicode simple case folding; protocol keywords use the ASCII rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zundra {

// Trims Unicode white space from both ends: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
// Every rune replaced by its Unicode simple case folding (bytes of invalid sequences kept), so
// two names equal ignoring letter case have equal folded forms.
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool endsWithIgnoreCase(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// Base-10 integer with optional sign, the whole text; nothing else accepted.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace zundra
