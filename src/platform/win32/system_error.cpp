/*
 * Turns Windows error codes into the program's errors and converts text between UTF-8 and UTF-16.
 * A code gets its message from describe and its category from kindOf; native joins them, and the
 * SystemError overloads add the call and path.
 */
#include "platform/win32/system_error.h"

#include <windows.h>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/native_error.h"

namespace zundra::platform {
namespace {

// Codes not listed fall to Generic, so callers that branch on a kind depend on this table.
ErrorKind kindOf(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ErrorKind::NotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT: return ErrorKind::Timeout;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ErrorKind::NotSupported;
    default: return ErrorKind::Generic;
  }
}

std::string describe(uint32_t code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text, hence LocalFree below. Inserts are ignored because some
  // messages contain placeholders such as %1 and no arguments are supplied.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = trim(Narrow(std::wstring_view(buffer, n)));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Messages end with a full stop; the texts they are wrapped into do not expect one.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // An unknown code still yields text, such as "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error native(uint32_t code) { return Error(describe(code), kindOf(code)); }

}  // namespace

Error SystemError(std::string_view call, uint32_t code) { return callFailed(call, {}, native(code)); }

Error SystemError(std::string_view call, std::string_view path, uint32_t code) {
  return callFailed(call, path, native(code));
}

// Call it right after the failure, since another Windows call may overwrite the thread's last
// error.
Error LastSystemError(std::string_view call) { return SystemError(call, static_cast<uint32_t>(::GetLastError())); }

std::wstring Wide(std::string_view utf8) {
  std::u16string u = utf8ToUtf16(utf8);
  // wchar_t is 16 bits on Windows, so units copy one to one and surrogate pairs survive.
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view utf16) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

}  // namespace zundra::platform
