// A stand-in proxy host for the supervisor's tests. It behaves as FAKE_PROXY_HOST_MODE says:
//   stderr-exit      writes six error lines and exits with 3 before connecting
//   normal           answers every request; ends after answering Shutdown or at the pipe's end
//   start-fails      answers Start with a failure
//   wrong-id         answers Start, then answers with another request id; lives on
//   silent           answers Start, then reads without answering; lives on
//   ignore-shutdown  answers everything but never ends by itself
//   crash-on-health  answers Start, then exits with 7 on Health after an error line
//   policy-fails     like normal, but answers SetPolicy with a failure
//   long-line        like normal, after writing a 3 MiB error line and then "after"
// It also writes its working folder, the control pipe name and every request line it reads to
// standard output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include "base/buffered_io.h"
#include "contracts/host_protocol.h"
#include "platform/pipe.h"

namespace {

using namespace zundra;

[[noreturn]] void liveOn() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool send(platform::PipeConn& pipe, const ProxyHostResponse& response) {
  std::string line = encodeJson(response);
  line.push_back('\n');
  return pipe.write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())).ok();
}

}  // namespace

int main() {
  const char* modeText = std::getenv("FAKE_PROXY_HOST_MODE");
  const std::string mode = modeText != nullptr ? modeText : "normal";
  const char* pipeName = std::getenv("ZUNDRA2_CONTROL_PIPE");
  std::printf("cwd=%s\npipe=%s\n", std::filesystem::current_path().c_str(), pipeName != nullptr ? pipeName : "");
  std::fflush(stdout);

  if (mode == "stderr-exit") {
    for (int i = 1; i <= 6; ++i) std::fprintf(stderr, "line %d\r\n", i);
    return 3;
  }
  if (mode == "long-line") {
    // Far more than a pipe holds: the child can only go on if the reader keeps reading.
    std::string line(3 << 20, 'x');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputs("\nafter\n", stderr);
    std::fflush(stderr);
  }
  if (pipeName == nullptr) return 2;
  auto connected = platform::ConnectPipe(pipeName);
  if (!connected) {
    std::fprintf(stderr, "connect failed: %s\n", connected.error().text().c_str());
    return 2;
  }
  platform::PipeConn& pipe = **connected;
  LineReader lines(pipe, 16 * 1024, 1 << 20);
  bool started = false;
  for (;;) {
    auto read = lines.readLine();
    if (!read || (!read->newline && read->text.empty())) break;
    std::printf("request=%s\n", read->text.c_str());
    std::fflush(stdout);
    ProxyHostRequest request;
    if (!decodeJson(read->text, request).ok()) continue;
    ProxyHostResponse response;
    response.version = 1;
    response.requestId = request.requestId;
    response.success = true;
    response.driverReady = true;
    if (request.command == ProxyHostCommand::Start) {
      if (mode == "start-fails") {
        response.success = false;
        response.driverReady = false;
        response.message = "NetFilter 驱动未就绪";
      }
      started = true;
      if (!send(pipe, response)) break;
      continue;
    }
    if (!started) continue;
    if (mode == "silent") continue;
    if (mode == "wrong-id") response.requestId = "not-" + request.requestId;
    if (mode == "policy-fails" && request.command == ProxyHostCommand::SetPolicy) {
      response.success = false;
      response.errorCode = "POLICY_SYNC_FAILED";
      response.message = "策略同步失败";
    }
    if (mode == "crash-on-health" && request.command == ProxyHostCommand::Health) {
      std::fprintf(stderr, "driver gone\n");
      std::fflush(stderr);
      return 7;
    }
    if (!send(pipe, response)) break;
    if (request.command == ProxyHostCommand::Shutdown && (mode == "normal" || mode == "policy-fails" || mode == "long-line")) {
      return 0;
    }
  }
  if (mode == "normal" || mode == "start-fails" || mode == "crash-on-health" || mode == "policy-fails" ||
      mode == "long-line") {
    return 0;
  }
  liveOn();
}
