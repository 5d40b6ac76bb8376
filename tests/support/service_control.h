#pragma once
// The Windows service control manager as tests drive it: a service installed for the test's
// length (stopped and removed again however the test ends) and waits for its states.
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace zundra::testing {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The state the service reached, or the last one seen when 20 s pass first.
inline DWORD waitForServiceState(SC_HANDLE service, DWORD wanted) {
  using namespace std::chrono_literals;
  SERVICE_STATUS status{};
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (::QueryServiceStatus(service, &status) && status.dwCurrentState != wanted &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }
  return status.dwCurrentState;
}

// A demand-start service of its own process, running `command` (a full Windows command line).
class InstalledService {
 public:
  InstalledService(const std::wstring& name, const std::wstring& command)
      : manager_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    if (!manager_) return;
    // One left behind by an interrupted run goes first.
    if (ScHandle stale{::OpenServiceW(manager_.get(), name.c_str(), SERVICE_ALL_ACCESS)}) remove(stale.get());
    service_.reset(::CreateServiceW(manager_.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  ~InstalledService() {
    if (service_) remove(service_.get());
  }
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;

  bool installed() const { return static_cast<bool>(service_); }
  SC_HANDLE get() const { return service_.get(); }

 private:
  static void remove(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (::ControlService(service, SERVICE_CONTROL_STOP, &status)) waitForServiceState(service, SERVICE_STOPPED);
    ::DeleteService(service);
  }

  ScHandle manager_;
  ScHandle service_;
};

}  // namespace zundra::testing
