#pragma once
// The terminal a command-line program talks to: whether a standard stream is one, how wide it
// is, and reading a secret without showing it.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

enum class StandardStream { Input, Output, Error };

bool IsTerminal(StandardStream stream);
// Columns of the terminal on standard output, or 0 when it is not a terminal.
int TerminalColumns();
// Lets colour sequences through where the console must be asked to (a no-op elsewhere).
void EnableTerminalColours();
// Writes `prompt` to standard error and reads one line from the terminal on standard input
// with echo off, restoring the terminal afterwards. At most `limit` bytes are kept; fails when
// standard input is no terminal or ends first.
Result<std::string> ReadSecretLine(std::string_view prompt, size_t limit);

namespace detail {
// The part of ReadSecretLine both platforms share, once echo is off: the prompt on standard
// error, then bytes from `readByte` (false at the end of input) up to the line end.
Result<std::string> promptAndReadLine(std::string_view prompt, size_t limit, const std::function<bool(char&)>& readByte);
}  // namespace detail

}  // namespace zundra::platform
