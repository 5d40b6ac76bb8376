// The whole control-manager cycle with a real service program: install, start, running,
// interrogate, stop, stopped, remove.
#include "platform/service_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/ids.h"
#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

using namespace std::chrono_literals;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

DWORD waitForState(SC_HANDLE service, DWORD wanted) {
  SERVICE_STATUS status{};
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (::QueryServiceStatus(service, &status) && status.dwCurrentState != wanted &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }
  return status.dwCurrentState;
}

TEST(Win32ServiceHost, ControlManagerStartsAndStopsTheService) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager) << LastSystemError("OpenSCManager").text();
  const std::string name = "ZUNDRA2Test" + newID().substr(0, 8);
  // The control manager starts services elsewhere than this test's folder: a full Windows path.
  wchar_t helper[MAX_PATH * 4];
  ASSERT_GT(::GetFullPathNameW(Wide(ZUNDRA_WIN32_HELPER).c_str(), MAX_PATH * 4, helper, nullptr), 0u);
  const std::wstring command = L"\"" + std::wstring(helper) + L"\" service " + Wide(name);
  ScHandle service(::CreateServiceW(manager.get(), Wide(name).c_str(), Wide(name).c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service) << LastSystemError("CreateService").text();

  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << LastSystemError("StartService").text();
  EXPECT_EQ(waitForState(service.get(), SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << LastSystemError("ControlService").text();
  EXPECT_EQ(waitForState(service.get(), SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(::DeleteService(service.get()));
}

}  // namespace
}  // namespace zundra::platform
