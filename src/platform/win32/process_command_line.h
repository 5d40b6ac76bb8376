#pragma once
// Reading another process's command line. Windows 8.1 and later answer a direct query (the
// command-line information class); where that class is missing (older systems, Wine) the text
// is read from the process's environment block instead. Both readers are here so each can be
// exercised on its own.
#include <windows.h>

#include <optional>
#include <string>

namespace zundra::platform {

// The command line through the direct query; nothing when the system does not answer it.
std::optional<std::string> CommandLineByQuery(HANDLE process);
// The command line read from the process's parameter block (needs PROCESS_VM_READ).
std::optional<std::string> CommandLineFromParameters(HANDLE process);
// The query first, then the parameter block; "" when neither can be read.
std::string ReadCommandLine(HANDLE process);

}  // namespace zundra::platform
