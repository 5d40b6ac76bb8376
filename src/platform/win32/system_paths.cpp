/*
 * Answers where the program, its working folder and the user's folders are, as UTF-8 paths. The
 * lookups that can fail return nullopt, except the temporary folder, which falls back to a fixed
 * path.
 */
#include "platform/system_paths.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

// The returned string is freed on failure too; freeing null is harmless.
std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr && *path != L'\0') out = Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut off. The buffer doubles from 260 to
    // 8320 characters over six tries.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::string> CurrentDirectory() {
  const DWORD need = ::GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return std::nullopt;
  std::vector<wchar_t> buf(need);
  const DWORD n = ::GetCurrentDirectoryW(need, buf.data());
  // The first call counts the terminator and the second does not: need 10 gives n 9. A larger n
  // means the directory changed to a longer one in between.
  if (n == 0 || n >= need) return std::nullopt;
  return Narrow(std::wstring_view(buf.data(), n));
}

std::optional<std::string> UserCacheDirectory() { return knownFolder(FOLDERID_LocalAppData); }

std::optional<std::string> UserHomeDirectory() { return knownFolder(FOLDERID_Profile); }

std::string_view DefaultCommonAppData() { return R"(C:\ProgramData)"; }

std::string_view ExecutableSuffix() { return ".exe"; }

// The separator is kept on a drive root: "C:\" has three characters, and "C:" would mean that
// drive's current directory.
std::string TempDirectory() {
  wchar_t buf[MAX_PATH + 2] = {0};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return R"(C:\Windows\Temp)";
  std::string dir = Narrow(std::wstring_view(buf, n));
  // GetTempPath ends the folder with a separator; callers join names themselves.
  if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace zundra::platform
