/*
 * File access on raw Win32 handles, which AppendFile keeps as intptr_t. Transfers loop because one
 * call takes a 32-bit count and may move fewer bytes than asked. Failures become errors naming the
 * operation and, where it is known, the path.
 */
#include "platform/files.h"

#include <windows.h>


#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // The failure value has every bit set, so without the first test a missing path would pass for a
  // directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Log files are renamed and read while open: share everything.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status writeAll(HANDLE h, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    DWORD written = 0;
    // Caps a request at 1 GiB to keep the size within a DWORD: 3 GiB of data takes at least three
    // writes.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return LastSystemError(std::string("write ").append(path));
    data.remove_prefix(written);
  }
  return okStatus();
}

}  // namespace

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path", ErrorKind::NotFound);
  if (isDirectory(Wide(path))) return okStatus();
  // Walk down from the top, creating each missing component ("C:", "\\server\share" exist).
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // A component ends at a separator or at the end of the path. "C:\a\b" gives "C:", "C:\a" and
    // "C:\a\b", of which the first is skipped below.
    if (pos != path.size() && !isSeparator(path[pos])) continue;
    std::string part = path.substr(0, pos);
    // A part ending in a separator comes from a doubled or trailing one, and its directory was
    // already handled.
    if (part.size() <= 2 || part.back() == ':' || isSeparator(part.back())) continue;
    const std::wstring wide = Wide(part);
    if (isDirectory(wide)) continue;
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      // Another thread or process may create the directory after the check above; a plain file of
      // that name is still an error.
      if (err == ERROR_ALREADY_EXISTS && isDirectory(wide)) continue;
      if (err == ERROR_ACCESS_DENIED && pos < 4) continue;
      return SystemError("mkdir", part, err);
    }
  }
  return okStatus();
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t maxBytes) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, ::GetLastError());
  // The whole limit is allocated up front and cut to the bytes read at the end, so maxBytes sets
  // the memory cost even for a small file.
  std::string data(maxBytes, '\0');
  size_t got = 0;
  // A longer file yields its first maxBytes bytes, without an error.
  while (got < maxBytes) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(maxBytes - got, 1u << 30));
    if (!::ReadFile(h, data.data() + got, chunk, &n, nullptr)) {
      // Saved before closing the handle, which may change the last error.
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    got += n;
  }
  ::CloseHandle(h);
  data.resize(got);
  return data;
}

// An existing file is emptied when opened, before any new data is written.
Status WriteFileReplacing(const std::string& path, std::string_view data) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, ::GetLastError());
  Status st = writeAll(h, data, path);
  // The handle is closed whatever happened, but a close failure is reported only if the write
  // succeeded, so the first error is kept.
  if (!::CloseHandle(h) && st.ok()) return LastSystemError("close " + path);
  return st;
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  // With append access alone, each write lands at the current end of the file, even when other
  // handles are adding to it. Existing content is kept.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, ::GetLastError());
  return AppendFile(reinterpret_cast<intptr_t>(h));
}

// Asks the open handle rather than the path, so the answer holds after the file is renamed.
Result<uint64_t> AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(asHandle(handle_), &size)) return LastSystemError("fstat");
  return static_cast<uint64_t>(size.QuadPart);
}

Status AppendFile::writeHandle(intptr_t handle, std::string_view data) { return writeAll(asHandle(handle), data, ""); }

Status AppendFile::closeHandle(intptr_t handle) {
  if (!::CloseHandle(asHandle(handle))) return LastSystemError("close");
  return okStatus();
}

}  // namespace zundra::platform
