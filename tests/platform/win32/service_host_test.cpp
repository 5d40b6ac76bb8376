// The whole control-manager cycle with a real service program: install, start, running,
// interrogate, stop, stopped, remove.
#include "platform/service_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "common/ids.h"
#include "platform/win32/system_error.h"
#include "support/service_control.h"

namespace zundra::platform {
namespace {

TEST(Win32ServiceHost, ControlManagerStartsAndStopsTheService) {
  const std::string name = "ZUNDRA2Test" + newID().substr(0, 8);
  // The control manager starts services elsewhere than this test's folder: a full Windows path.
  wchar_t helper[MAX_PATH * 4];
  ASSERT_GT(::GetFullPathNameW(Wide(ZUNDRA_WIN32_HELPER).c_str(), MAX_PATH * 4, helper, nullptr), 0u);
  testing::InstalledService service(Wide(name), L"\"" + std::wstring(helper) + L"\" service " + Wide(name));
  ASSERT_TRUE(service.installed()) << LastSystemError("CreateService").text();

  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << LastSystemError("StartService").text();
  EXPECT_EQ(testing::waitForServiceState(service.get(), SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << LastSystemError("ControlService").text();
  EXPECT_EQ(testing::waitForServiceState(service.get(), SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
}  // namespace zundra::platform
