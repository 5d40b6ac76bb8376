/*
 * Wraps the Windows calls for working with a library loaded at run time and with a system service,
 * along with privilege and registry queries. A LoadedLibrary owns its module and frees it once, so
 * addresses from Symbol are good only while the owning object lives. The queries fold failures
 * into false or nullopt, whereas loading and symbol lookup return the system's error.
 */
#include "platform/interception_host.h"

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {
namespace {

// Closes a service control manager handle on every way out.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  // A copy would close the same handle twice.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

}  // namespace

Result<LoadedLibrary> LoadedLibrary::Load(const std::string& path) {
  // Only the named file: its own folder first for what it imports, never the current folder.
  HMODULE module = ::LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return LastSystemError("LoadLibrary " + path);
  return LoadedLibrary(reinterpret_cast<void*>(module));
}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  // Moving onto itself would free the module and then keep its dead handle.
  if (this != &other) {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

Result<void*> LoadedLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) return SystemError("GetProcAddress " + name, ERROR_INVALID_HANDLE);
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
  if (address == nullptr) return LastSystemError("GetProcAddress " + name);
  return reinterpret_cast<void*>(address);
}

bool ProcessIsElevated() {
  HANDLE raw = nullptr;
  // A failed query also gives false, so false does not prove that the process lacks elevation.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::optional<uint64_t> ReadMachineSettingInteger(std::string_view key, std::string_view value) {
  const std::wstring wideKey = Wide(key);
  const std::wstring wideValue = Wide(value);
  DWORD type = 0;
  BYTE data[256] = {};
  // Two bytes are held back, so the zeroed buffer stays ended by a NUL. A value over 254 bytes
  // fails the call and gives nullopt.
  DWORD size = sizeof data - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, wideKey.c_str(), wideValue.c_str(),
                     RRF_RT_REG_DWORD | RRF_RT_REG_QWORD | RRF_RT_REG_SZ, &type, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type == REG_DWORD && size >= sizeof(DWORD)) {
    DWORD v = 0;
    std::memcpy(&v, data, sizeof v);
    return v;
  }
  if (type == REG_QWORD && size >= sizeof(uint64_t)) {
    uint64_t v = 0;
    std::memcpy(&v, data, sizeof v);
    return v;
  }
  if (type == REG_SZ) {
    // The build number is kept as text.
    std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    // A stored 19045 arrives as 12 bytes, six characters, loses its terminator and parses as
    // 19045; negative or non-numeric text gives nullopt.
    auto n = parseInt64(trim(Narrow(text)));
    if (n && *n >= 0) return static_cast<uint64_t>(*n);
  }
  return std::nullopt;
}

// Best effort: no failure is reported. The stop is requested but not awaited; a service still
// running or held open is marked for deletion and goes once it has stopped and its handles are
// closed.
void StopAndDeleteService(std::string_view name) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return;
  ServiceHandle service(::OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) return;
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING)
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  ::DeleteService(service.get());
}

// A fixed block's handle is its address, so it can be used directly. Size zero still asks for one
// byte.
void* AllocateFixedBlock(size_t size) { return ::LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size); }

void FreeFixedBlock(void* block) {
  if (block != nullptr) ::LocalFree(block);
}

uint32_t LastSystemErrorCode() { return ::GetLastError(); }

std::string SystemErrorMessage(uint32_t code) {
  std::string text = SystemError("", code).text();
  // An empty operation name leaves the text starting with the separator ": ", which is cut off
  // here.
  return text.size() >= 2 ? text.substr(2) : text;
}

}  // namespace zundra::platform
