/*
 * Queries and adjusts the console behind the standard streams: whether there is one, its width,
 * colour support and hidden input. GetConsoleMode serves as the test, since it fails for files and
 * pipes.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <cstdio>

namespace zundra::platform {
namespace {

HANDLE handleOf(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::Input    ? STD_INPUT_HANDLE
                        : stream == StandardStream::Output ? STD_OUTPUT_HANDLE
                                                           : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(StandardStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(stream), &mode) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handleOf(StandardStream::Output), &info)) return 0;
  // Both edges are inclusive, so 0 to 119 is 120 columns. This is the visible window, not the
  // wider scroll buffer.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void EnableTerminalColours() {
  for (StandardStream s : {StandardStream::Output, StandardStream::Error}) {
    DWORD mode = 0;
    // Adds to the existing mode; a redirected stream is skipped.
    if (::GetConsoleMode(handleOf(s), &mode)) ::SetConsoleMode(handleOf(s), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

Result<std::string> ReadSecretLine(std::string_view prompt, size_t limit) {
  HANDLE input = handleOf(StandardStream::Input);
  DWORD saved = 0;
  // Checked before prompting; the saved mode is restored after the line is read.
  if (!::GetConsoleMode(input, &saved)) return Error("standard input is not a terminal");
  ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  auto line = detail::promptAndReadLine(prompt, limit, [input](char& c) {
    DWORD got = 0;
    return ::ReadFile(input, &c, 1, &got, nullptr) && got == 1;
  });
  ::SetConsoleMode(input, saved);
  // With echo off the user's Enter does not show, so the line break is written here, on stderr to
  // keep it out of standard output.
  std::fputs("\n", stderr);
  return line;
}

}  // namespace zundra::platform
