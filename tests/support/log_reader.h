#pragma once
// Reads the service log of a test's private data directory.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace zundra::testing {

// Every log file under <dataDir>/Logs, concatenated.
inline std::string readServiceLog(const std::string& dataDir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir + "/Logs", ec)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

inline size_t countOccurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace zundra::testing
