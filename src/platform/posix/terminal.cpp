#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>


namespace zundra::platform {

bool IsTerminal(StandardStream stream) {
  const int fd = stream == StandardStream::Input ? STDIN_FILENO : stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

int TerminalColumns() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) != 1 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void EnableTerminalColours() {}

Result<std::string> ReadSecretLine(std::string_view prompt, size_t limit) {
  if (::isatty(STDIN_FILENO) != 1) return Error("standard input is not a terminal");
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Error("cannot read the terminal's settings");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt shows, so nothing typed after it is shown, and typed-ahead
  // input is kept rather than flushed.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return Error("cannot turn the terminal's echo off");
  auto line = detail::promptAndReadLine(prompt, limit, [](char& c) { return ::read(STDIN_FILENO, &c, 1) == 1; });
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return line;
}

}  // namespace zundra::platform
