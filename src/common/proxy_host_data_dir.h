#pragma once
// The proxy host's data directory. The service finds the proxy host's files (the IPv6 marker)
// by the same rule, which differs from its own data directory's.

#include <string>

namespace zundra {

// ZUNDRA2_DATA_DIR trimmed when not empty; else the first non-empty of the trimmed ProgramData
// and ALLUSERSPROFILE, else the machine's data root, joined with "ZUNDRA2". Neither made
// absolute nor probed.
std::string proxyHostDataDirectory();

}  // namespace zundra
