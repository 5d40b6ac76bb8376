// The IPv6 switch: the script it hands to PowerShell and what it makes of the answer, through a
// runner that never touches the machine's adapters.
#include "platform/win32/powershell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace zundra::platform {
namespace {

// The lambda takes PowerShell's place: it records the script it is handed and returns a fixed
// answer, so both directions are checked.
TEST(Win32IPv6Binding, RunsTheToggleScriptAndReturnsItsFirstLine) {
  std::string seen;
  auto status = DisableIPv6With([&](const std::string& script) -> Result<std::string> {
    seen = script;
    // Blanks on both sides, a CRLF and a second line: cutting at the first line and trimming
    // leaves "DISABLED|Ethernet,Wi-Fi".
    return std::string("  DISABLED|Ethernet,Wi-Fi \r\nnoise\n");
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "DISABLED|Ethernet,Wi-Fi");
  EXPECT_EQ(seen, IPv6ToggleScript());
  EXPECT_EQ(seen.rfind("$ErrorActionPreference = 'SilentlyContinue'\n$targets = @(Get-NetAdapterBinding -ComponentID ms_tcpip6", 0), 0u);
  EXPECT_NE(seen.find("$_.Name -notlike '*Loopback*'"), std::string::npos);
  EXPECT_NE(seen.find("Disable-NetAdapterBinding -Name $name -ComponentID ms_tcpip6 -ErrorAction Stop"), std::string::npos);
  // The text after the last newline is the final statement, so the script must not end in a
  // newline; seven newlines make eight lines.
  EXPECT_EQ(seen.substr(seen.rfind('\n') + 1), "Write-Output ('DISABLED|' + ($done -join ','))");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 7);
}

// The runner's error must come through unchanged, with no prefix added.
TEST(Win32IPv6Binding, ARunnerFailureIsTheError) {
  auto status = DisableIPv6With([](const std::string&) -> Result<std::string> { return Error("powershell: exit status 1"); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "powershell: exit status 1");
}

}  // namespace
}  // namespace zundra::platform

namespace zundra::platform {
namespace {

// The commands are built and compared here but not run, so the machine's network settings stay as
// they are.
TEST(Win32NetworkRepair, CommandsRunFromTheSystemFolderWithNamesQuotedForPowerShell) {
  const SystemCommand reset = SocketCatalogueResetCommand();
  // Windows paths compare without regard to case ("C:\\windows\\system32" under Wine).
  auto endsWith = [](std::string text, std::string tail) {
    // Works on copies taken by value. The unsigned char parameter keeps tolower defined for bytes
    // above 127, and the size check below keeps the subtraction from wrapping.
    for (auto* s : {&text, &tail}) std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(endsWith(reset.program, "\\System32\\netsh.exe")) << reset.program;
  EXPECT_EQ(reset.arguments, (std::vector<std::string>{"winsock", "reset"}));

  const SystemCommand one = EnableIPv6Command("Bob's LAN");
  EXPECT_TRUE(endsWith(one.program, "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")) << one.program;
  // Inside a single-quoted PowerShell string a quote is written twice, so Bob's LAN becomes
  // 'Bob''s LAN' and stays one name. The whole script is one argument after -Command.
  EXPECT_EQ(one.arguments, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                                     "$ErrorActionPreference = 'Stop'; Enable-NetAdapterBinding -Name 'Bob''s LAN' -ComponentID ms_tcpip6"}));
  EXPECT_EQ(EnableIPv6OnActiveAdaptersCommand().arguments.back(),
            "Get-NetAdapter -Physical | Where-Object Status -eq 'Up' | Enable-NetAdapterBinding -ComponentID ms_tcpip6");
}

}  // namespace
}  // namespace zundra::platform
