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
//   add-fails        like normal, but answers AddAssignment with a failure
//   gated            like normal, but connects only once the file FAKE_PROXY_HOST_GATE exists
//   no-batch         like normal, but answers QueryTrafficBatch with "UNKNOWN_COMMAND"
//   not-ready        like normal, but answers Health with a failure: the driver is not ready
// With FAKE_PROXY_HOST_MODE_FILE naming a file that holds a mode, that mode wins, so a test can
// change what the next start of the proxy host does.
// Traffic questions are answered for every asked process with bytes sent = 1000 times the number
// of traffic questions answered so far, bytes received = the process id, and connected.
// It writes its working folder and the control pipe name to standard output, and every request
// line it reads: to standard output, or, with FAKE_PROXY_HOST_RECORD set, to that file instead
// (the service logs the child's output, and requests carry passwords), after the time of
// reading (unix nanoseconds) and a blank, one line each, written before the answer, so a test
// can read back what the host was told and when.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Appends each request line to the record file, if one is named.
class RequestRecord {
 public:
  explicit RequestRecord(const char* path) : file_(path != nullptr ? std::fopen(path, "a") : nullptr) {}
  ~RequestRecord() {
    if (file_ != nullptr) std::fclose(file_);
  }
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  // False when no record file is named.
  bool add(const std::string& line) {
    if (file_ == nullptr) return false;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::fprintf(file_, "%lld %s\n", static_cast<long long>(nanos), line.c_str());
    std::fflush(file_);
    return true;
  }

 private:
  std::FILE* file_;
};

std::string chosenMode() {
  if (const char* file = std::getenv("FAKE_PROXY_HOST_MODE_FILE"); file != nullptr) {
    std::ifstream in(file);
    std::string fromFile;
    if (in >> fromFile && !fromFile.empty()) return fromFile;
  }
  const char* modeText = std::getenv("FAKE_PROXY_HOST_MODE");
  return modeText != nullptr ? modeText : "normal";
}

TrafficSample sampleFor(int64_t pid, int64_t answered) {
  TrafficSample sample;
  sample.processId = pid;
  sample.bytesSent = answered * 1000;
  sample.bytesReceived = pid;
  sample.connectionEstablished = true;
  return sample;
}

}  // namespace

int main() {
  const std::string mode = chosenMode();
  const char* pipeName = std::getenv("ZUNDRA2_CONTROL_PIPE");
  std::printf("cwd=%s\npipe=%s\n", std::filesystem::current_path().c_str(), pipeName != nullptr ? pipeName : "");
  std::fflush(stdout);
  RequestRecord record(std::getenv("FAKE_PROXY_HOST_RECORD"));
  (void)record.add("started mode=" + mode);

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
  if (mode == "gated") {
    const char* gate = std::getenv("FAKE_PROXY_HOST_GATE");
    while (gate != nullptr && !std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto connected = platform::ConnectPipe(pipeName);
  if (!connected) {
    std::fprintf(stderr, "connect failed: %s\n", connected.error().text().c_str());
    return 2;
  }
  platform::PipeConn& pipe = **connected;
  int64_t trafficAnswers = 0;
  const bool livesOn = mode == "wrong-id" || mode == "silent" || mode == "ignore-shutdown";
  LineReader lines(pipe, 16 * 1024, 1 << 20);
  bool started = false;
  for (;;) {
    auto read = lines.readLine();
    if (!read || (!read->newline && read->text.empty())) break;
    if (!record.add(read->text)) {
      std::printf("request=%s\n", read->text.c_str());
      std::fflush(stdout);
    }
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
    if (mode == "add-fails" && request.command == ProxyHostCommand::AddAssignment) {
      response.success = false;
      response.errorCode = "ASSIGNMENT_FAILED";
      response.message = "分配被拒绝";
    }
    if (mode == "no-batch" && request.command == ProxyHostCommand::QueryTrafficBatch) {
      response.success = false;
      response.errorCode = "UNKNOWN_COMMAND";
      response.message = "未知命令";
    } else if (request.command == ProxyHostCommand::QueryTrafficBatch) {
      ++trafficAnswers;
      for (int64_t pid : request.processIds) response.traffic.push_back(sampleFor(pid, trafficAnswers));
    } else if (request.command == ProxyHostCommand::QueryTraffic) {
      TrafficSample sample = sampleFor(request.processId, ++trafficAnswers);
      response.bytesSent = sample.bytesSent;
      response.bytesReceived = sample.bytesReceived;
      response.connectionEstablished = true;
    }
    if (mode == "not-ready" && request.command == ProxyHostCommand::Health) {
      response.success = false;
      response.driverReady = false;
      response.message = "NetFilter 驱动未就绪";
    }
    if (mode == "crash-on-health" && request.command == ProxyHostCommand::Health) {
      std::fprintf(stderr, "driver gone\n");
      std::fflush(stderr);
      return 7;
    }
    if (!send(pipe, response)) break;
    if (request.command == ProxyHostCommand::Shutdown && !livesOn) return 0;
  }
  if (!livesOn) return 0;
  liveOn();
}
