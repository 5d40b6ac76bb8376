#include "core/simulator_number.h"

#include "base/strings.h"

namespace zundra {
namespace {

// The white space of the number-list pattern: space, tab, line feed, form feed, carriage return.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view firstDigitRun(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && !isDigit(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && isDigit(s[e])) ++e;
  return s.substr(b, e - b);
}

std::string nonZero(std::string_view digits) { return digits.empty() || digits == "0" ? std::string() : std::string(digits); }

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Instance name between "--comment" and "--startvm" (found ignoring letter case).
std::string fromCommentOption(std::string_view commandLine) {
  const std::string lower = toLowerAscii(commandLine);
  size_t comment = lower.find("--comment");
  if (comment == std::string::npos) return {};
  size_t start = comment + std::string_view("--comment").size();
  size_t startvm = lower.find("--startvm");
  if (startvm == std::string::npos || startvm < start) return {};
  std::string_view instance = trimChars(commandLine.substr(start, startvm - start), " \"'");
  std::string lowerInstance = toLowerAscii(instance);
  std::string third;
  if (lowerInstance.find("mumuplayer") != std::string::npos || lowerInstance.find("mumulayer") != std::string::npos) {
    // "MuMuPlayer-12.0-3": the instance is the third piece, not the version.
    auto pieces = splitNonEmpty(instance, '-');
    if (pieces.size() >= 3) third = pieces[2];
  }
  return nonZero(firstDigitRun(third.empty() ? instance : std::string_view(third)));
}

// The digits of the first "-v<spaces><digits>" (case-sensitive).
std::string fromDeviceOption(std::string_view commandLine) {
  for (size_t i = 0; i + 1 < commandLine.size(); ++i) {
    if (commandLine[i] != '-' || commandLine[i + 1] != 'v') continue;
    size_t j = i + 2;
    while (j < commandLine.size() && isPatternSpace(commandLine[j])) ++j;
    size_t e = j;
    while (e < commandLine.size() && isDigit(commandLine[e])) ++e;
    if (e > j) return nonZero(commandLine.substr(j, e - j));
  }
  return {};
}

}  // namespace

std::set<std::string> splitNumbers(std::string_view text) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    auto isSep = [](char c) { return c == '-' || c == ',' || c == ';' || isPatternSpace(c); };
    while (i < text.size() && isSep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSep(text[i])) ++i;
    if (i > start) out.emplace(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> out;
  for (auto& piece : split(text, separator))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string ExtractSimulatorNumber(std::string_view processName, std::string_view commandLine) {
  if (trimView(commandLine).empty()) return {};
  if (toLowerAscii(processName).find("mumunxdevice") == std::string::npos) return fromCommentOption(commandLine);
  return fromDeviceOption(commandLine);
}

}  // namespace zundra
