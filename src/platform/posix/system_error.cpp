/*
 * Turns an errno value into an Error with a portable kind and the C library's text, then has
 * callFailed add the call's name and, if given, the path. Numbers without a kind of their own
 * become Generic.
 */
#include "platform/posix/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/native_error.h"

namespace zundra::platform {
namespace {

ErrorKind kindOf(int errorNumber) {
  switch (errorNumber) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::NotSupported;
    default: return ErrorKind::Generic;
  }
}

std::string describe(int errorNumber) {
  char buf[256] = {0};
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = ::strerror_r(errorNumber, buf, sizeof buf);
  // Only a plain ASCII capital is changed, so "No such file" becomes "no such file" and a
  // translated text starting with another byte stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error native(int errorNumber) { return Error(describe(errorNumber), kindOf(errorNumber)); }

}  // namespace

Error SystemError(std::string_view call, int errorNumber) { return callFailed(call, {}, native(errorNumber)); }

Error SystemError(std::string_view call, std::string_view path, int errorNumber) {
  return callFailed(call, path, native(errorNumber));
}

}  // namespace zundra::platform
