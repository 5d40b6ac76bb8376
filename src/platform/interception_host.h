#pragma once
// What the packet-filter binding needs from the machine beyond files: its library loaded by
// full path, the process's elevation, machine settings, the reset of the kernel driver's
// service, fixed memory blocks the driver may read after a call returns, and the thread's last
// system error. Windows is where these mean something; elsewhere they report "absent".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// A library loaded at run time from a full path; unloaded on destruction.
class LoadedLibrary {
 public:
  static Result<LoadedLibrary> Load(const std::string& path);
  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of the exported function `name`, or the system's error.
  Result<void*> Symbol(const std::string& name) const;

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Whether this process runs with administrator rights; any failure to tell counts as no.
bool ProcessIsElevated();

// An integer value under the machine's settings root (HKEY_LOCAL_MACHINE on Windows): a 32- or
// 64-bit number, or a text holding a decimal number. Nothing when missing or not a number.
std::optional<uint64_t> ReadMachineSettingInteger(std::string_view key, std::string_view value);

// Stops the named kernel service when it runs and deletes it; every failure ends the step
// quietly.
void StopAndDeleteService(std::string_view name);

// A fixed block from the system heap (null when none is left), and its return.
void* AllocateFixedBlock(size_t size);
void FreeFixedBlock(void* block);

// The calling thread's last system error code, and its message text.
uint32_t LastSystemErrorCode();
std::string SystemErrorMessage(uint32_t code);

}  // namespace zundra::platform
