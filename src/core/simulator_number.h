#pragma once
// Reading an emulator's instance number from its command line, and the number lists users type
// into a node ("1-5", "4,5;6": every piece is a number; a hyphen separates, it is no range).

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zundra {

// The non-empty pieces between runs of "-", ",", ";" and white space.
std::set<std::string> splitNumbers(std::string_view text);
// The pieces between occurrences of `separator`, empty pieces dropped.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);
// The instance number as written (leading zeros kept), or "" when there is none or it is "0".
std::string ExtractSimulatorNumber(std::string_view processName, std::string_view commandLine);

}  // namespace zundra
