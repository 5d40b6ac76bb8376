#pragma once
// Where the service keeps its files: the data directory (environment override, else the first
// writable of three candidates), the paths derived from it and from the program's own folder,
// and the two helpers the network repair uses. Nothing is cached: every call resolves anew.

#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra {

inline constexpr std::string_view kDatabaseFileName = "zundra.db";

std::string DataDirectory();
// DataDirectory() joined with "zundra.db".
std::string DatabasePath();
// DataDirectory() joined with "Logs"; created (with parents) on every call, failures ignored.
std::string LogDirectory();
// $ZUNDRA2_PROXY_HOST made absolute, else "ProxyHost/Zundra.ProxyHost" under the program folder.
std::string ProxyHostPath();
// The program folder joined with "Data" and then each of `parts`.
std::string DataAssetPath(std::initializer_list<std::string_view> parts);

// The folder of the running program; the current directory when unknown; else ".".
std::string baseDirectory();
std::string commonAppData();
std::string localAppDataDir(std::string_view name);
// Creates `dir` and proves it writable with a short-lived probe file.
bool ensureWritable(const std::string& dir);
// The Windows system program `name` under "<SystemRoot>/System32".
std::string systemExe(std::string_view name);
// Runs `program` without a window and without output; the exit code, or an error (exit code -1)
// when it cannot be started or waited for. The program is killed when `stop` fires.
Result<int> runHidden(std::stop_token stop, const std::string& program, const std::vector<std::string>& arguments);

}  // namespace zundra
