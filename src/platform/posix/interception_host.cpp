/*
 * Loads shared libraries and looks up their symbols, and supplies the POSIX side of a few host
 * services: the elevation check, fixed memory blocks and error codes. A loaded library has a
 * single owner that closes its handle when destroyed, so addresses taken from it should not be
 * used beyond that.
 */
#include "platform/interception_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/posix/system_error.h"

namespace zundra::platform {

Result<LoadedLibrary> LoadedLibrary::Load(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error("dlopen " + path + ": " + (why != nullptr ? why : "failed"));
  }
  return LoadedLibrary(handle);
}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    // The library held so far is let go first, which ends the use of addresses looked up in it.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> LoadedLibrary::Symbol(const std::string& name) const {
  // A moved-from object has a null handle, which glibc's dlsym would take as a search through the
  // default scope.
  if (handle_ == nullptr) return Error("dlsym " + name + ": library not loaded");
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) {
    const char* why = ::dlerror();
    return Error("dlsym " + name + ": " + (why != nullptr ? why : "not found"));
  }
  return address;
}

bool ProcessIsElevated() { return ::geteuid() == 0; }

// There is no machine settings store here: every value is missing.
std::optional<uint64_t> ReadMachineSettingInteger(std::string_view, std::string_view) { return std::nullopt; }

// Kernel services are not managed from here; nothing to reset.
void StopAndDeleteService(std::string_view) {}

// malloc(0) may return null, so one byte is requested instead and null means only that memory ran
// out.
void* AllocateFixedBlock(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void FreeFixedBlock(void* block) { std::free(block); }

// errno holds the reason only until another call changes it, so this must come straight after the
// failed call.
uint32_t LastSystemErrorCode() { return static_cast<uint32_t>(errno); }

std::string SystemErrorMessage(uint32_t code) {
  return SystemError("", static_cast<int>(code)).text().substr(2);
}

}  // namespace zundra::platform
