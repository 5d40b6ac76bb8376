#pragma once
// Where the running program and the user's folders are, as the operating system reports them.
#include <optional>
#include <string>
#include <string_view>

namespace zundra::platform {

// Full path of the running program's executable, when the system can tell it.
std::optional<std::string> ExecutablePath();
// The process's current working directory, when it can be read.
std::optional<std::string> CurrentDirectory();
// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache; the local application data folder on
// Windows), when known.
std::optional<std::string> UserCacheDirectory();
// The user's home folder ($HOME, else the account database; the profile folder on Windows).
std::optional<std::string> UserHomeDirectory();
// Shared application data when no environment variable names it ("/var/lib"; "C:\ProgramData").
std::string_view DefaultCommonAppData();
// Suffix of program files ("" here; ".exe" on Windows).
std::string_view ExecutableSuffix();
// The user's folder for temporary files: $TMPDIR when set, else "/tmp" (the user's temporary
// folder on Windows). Never empty.
std::string TempDirectory();

}  // namespace zundra::platform
