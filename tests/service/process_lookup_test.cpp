// The command ResolveProcess over a given process snapshot.
#include "service/process_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zundra {
namespace {

// Checks resolveProcess against scripted process maps, so neither the expected name nor the
// failures depend on what runs on the machine. Each case sends one request with the same id and
// compares the response as a whole with one built here.
ServiceResponse answer(bool success, std::string code, std::string message, std::optional<std::string> value = {}) {
  ServiceResponse r{1, "q", success, std::move(code), std::move(message), {}, {}};
  r.value = std::move(value);
  return r;
}

TEST(ResolveProcess, NamesARunningProcessAndReportsTheRest) {
  // The captured name has blanks around it and no extension, while the expected answer is
  // "HD-Player.exe", so trimming and the added suffix are both under test.
  const ProcessCapture machine = [] {
    return Result<platform::ProcessMap>(platform::ProcessMap{{42, ProcessSnapshot{42, 1, 100, " HD-Player ", ""}}});
  };
  // The capture's error text must not reach the client: a failed snapshot answers exactly like an
  // absent process.
  const ProcessCapture failing = [] { return Result<platform::ProcessMap>(Error("创建进程快照失败: boom")); };
  struct Case {
    const char* name;
    std::optional<int64_t> pid;
    const ProcessCapture* capture;
    ServiceResponse want;
  };
  const Case cases[] = {
      {"running", 42, &machine, answer(true, "", "", "HD-Player.exe")},
      {"no process id", std::nullopt, &machine, answer(false, "INVALID_PID", "缺少进程 ID。")},
      {"not running", 43, &machine, answer(false, "PROCESS_NOT_FOUND", "找不到指定进程。")},
      {"snapshot failed", 42, &failing, answer(false, "PROCESS_NOT_FOUND", "找不到指定进程。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRequest request;
    request.version = 1;
    request.requestId = "q";
    request.command = ServiceCommand::ResolveProcess;
    request.processId = c.pid;
    EXPECT_EQ(resolveProcess(request, *c.capture), c.want);
  }
}

}  // namespace
}  // namespace zundra
