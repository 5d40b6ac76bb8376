/*
 * Backs the driver start-up's view of the machine with platform calls, holding no state of its own
 * in the host. Loading a library goes through a free function that wraps the loaded module in an
 * owning object, so the exports and the error reader are reached through that object. Facts that
 * can't be read come back as false, an unset optional or an error, and the caller decides what
 * each means for start-up.
 */
#include <filesystem>
#include <thread>

#include "platform/environment.h"
#include "platform/interception_host.h"
#include "platform/system_paths.h"
#include "proxyhost/host_paths.h"
#include "proxyhost/nf/sdk_host.h"

namespace zundra::nf {
namespace {

constexpr const char* kHvciKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\HypervisorEnforcedCodeIntegrity";
constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// resetDriverService stops and deletes whatever service carries this name, so it must stay the
// name the driver is registered under.
constexpr const char* kDriverService = "netfilter2";

class SystemLibrary final : public SdkLibrary {
 public:
  explicit SystemLibrary(platform::LoadedLibrary library) : library_(std::move(library)) {}
  Result<void*> symbol(const std::string& name) override { return library_.Symbol(name); }
  // Hands out the function, not a code: the Win32 error belongs to the calling thread and a later
  // system call may overwrite it, so the caller reads it right after its library call.
  uint32_t (*lastErrorReader())() override { return &platform::LastSystemErrorCode; }

 private:
  platform::LoadedLibrary library_;
};

class SystemHost final : public SdkHost {
 public:
  bool isElevated() override { return platform::ProcessIsElevated(); }
  bool hvciEnabled() override {
    auto v = platform::ReadMachineSettingInteger(kHvciKey, "Enabled");
    // A value that can't be read counts as off, the same as a stored 0.
    return v && *v != 0;
  }
  std::optional<int64_t> windowsBuild() override {
    auto v = platform::ReadMachineSettingInteger(kVersionKey, "CurrentBuildNumber");
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  Result<std::string> executableFolder() override {
    auto exe = platform::ExecutablePath();
    if (!exe) return Error("executable path unknown");
    // Drops the file name, so C:\App\host.exe gives C:\App without a trailing separator.
    return std::filesystem::path(*exe).parent_path().string();
  }
  std::string systemRoot() override { return platform::GetEnvOrEmpty("SystemRoot"); }
  Result<std::unique_ptr<SdkLibrary>> loadLibrary(const std::string& fullPath) override {
    return loadSystemLibrary(fullPath);
  }
  void resetDriverService() override { platform::StopAndDeleteService(kDriverService); }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void* allocateBlock(size_t size) override { return platform::AllocateFixedBlock(size); }
  void freeBlock(void* block) override { platform::FreeFixedBlock(block); }
  std::string errorText(uint32_t code) override { return platform::SystemErrorMessage(code); }
  void diagnostic(std::string_view line) override { writeDiagnosticLine(line); }
};

}  // namespace

std::unique_ptr<SdkHost> systemSdkHost() { return std::make_unique<SystemHost>(); }

Result<std::unique_ptr<SdkLibrary>> loadSystemLibrary(const std::string& fullPath) {
  auto lib = platform::LoadedLibrary::Load(fullPath);
  if (!lib) return lib.error();
  return std::unique_ptr<SdkLibrary>(std::make_unique<SystemLibrary>(std::move(*lib)));
}

}  // namespace zundra::nf
