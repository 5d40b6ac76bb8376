#pragma once
// Starting a program without a window: the command line built by the C runtime's quoting
// rules, standard streams on given handles (the null device otherwise), optionally placed in a
// job object before it runs a single instruction, so a kill of the job reaches everything it
// starts.
#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {

struct HiddenLaunch {
  std::string program;
  std::vector<std::string> arguments;
  bool searchPath = false;             // look the program up on PATH when it names no folder
  std::string workingDirectory;        // empty: the parent's
  const std::vector<std::string>* environment = nullptr;  // "NAME=value"; null: the parent's
  HANDLE stdinHandle = nullptr;        // inheritable; null: the null device
  HANDLE stdoutHandle = nullptr;
  HANDLE stderrHandle = nullptr;
  HANDLE job = nullptr;                // assigned before the program runs
};

struct HiddenProcess {
  UniqueHandle process;
  int64_t pid = 0;
};

// "a b" → "\"a b\"", backslashes before quotes doubled: what CommandLineToArgvW reads back.
std::wstring QuoteArgument(std::wstring_view argument);

// Errors: "fork/exec PROGRAM: <system text>".
Result<HiddenProcess> StartHidden(const HiddenLaunch& launch);

// A job object that kills its processes when its last handle closes.
Result<UniqueHandle> CreateKillOnCloseJob();

}  // namespace zundra::platform
