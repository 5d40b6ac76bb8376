#pragma once
// Where the proxy host keeps its files, and its version text.

#include <string>
#include <string_view>

namespace zundra {

inline constexpr const char* kProxyHostVersion = "2.1.9";

// ZUNDRA2_DATA_DIR trimmed when not empty; else the first non-empty of the trimmed ProgramData
// and ALLUSERSPROFILE, else the machine's data root, joined with "ZUNDRA2". Neither made
// absolute nor probed.
std::string proxyHostDataDirectory();

// Writes one diagnostic line to standard error (the service captures and logs it).
void writeDiagnosticLine(std::string_view text);

}  // namespace zundra
