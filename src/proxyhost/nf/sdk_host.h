#pragma once
// The machine as the binding's start-up sees it: rights, kernel-isolation facts, where the
// program and the system live, the library with its exports, the driver service's reset, fixed
// memory for the driver, and standard error. The product runs on the system's own facilities
// (systemSdkHost); tests script another machine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxyhost/nf/sdk_api.h"

namespace zundra::nf {

// A loaded library; exports stay valid while it lives.
class SdkLibrary {
 public:
  virtual ~SdkLibrary() = default;
  // The export's address, or the system's error.
  virtual Result<void*> symbol(const std::string& name) = 0;
  // Reads the thread's Win32 error after a call into the library.
  virtual uint32_t (*lastErrorReader())() = 0;
};

class SdkHost {
 public:
  virtual ~SdkHost() = default;
  virtual bool isElevated() = 0;
  // Kernel isolation (HVCI) on.
  virtual bool hvciEnabled() = 0;
  // The Windows build number, when readable.
  virtual std::optional<int64_t> windowsBuild() = 0;
  // The folder of the proxy host's executable.
  virtual Result<std::string> executableFolder() = 0;
  // The SystemRoot environment variable ("" when unset).
  virtual std::string systemRoot() = 0;
  virtual Result<std::unique_ptr<SdkLibrary>> loadLibrary(const std::string& fullPath) = 0;
  // Stops and deletes the driver's service so that registration can start over.
  virtual void resetDriverService() = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
  // Fixed blocks the driver may read after a call returned.
  virtual void* allocateBlock(size_t size) = 0;
  virtual void freeBlock(void* block) = 0;
  // The system's message for a Win32 error code.
  virtual std::string errorText(uint32_t code) = 0;
  // One line to standard error.
  virtual void diagnostic(std::string_view line) = 0;
};

// The machine this program runs on.
std::unique_ptr<SdkHost> systemSdkHost();
// The library file loaded by the system's loader, with the thread's Win32 error read after
// each call: the system host's way, also for hosts that script the rest of the machine.
Result<std::unique_ptr<SdkLibrary>> loadSystemLibrary(const std::string& fullPath);

}  // namespace zundra::nf
