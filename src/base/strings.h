#pragma once
// Small text helpers shared by every module (ASCII case rules, as the protocols use them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zundra {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool endsWithIgnoreCase(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// Base-10 integer with optional sign, the whole text; nothing else accepted.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace zundra
