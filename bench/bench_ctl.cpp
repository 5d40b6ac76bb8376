// zundra2ctl as a person or a script runs it, one process per command: start-up with --help,
// "status" and "nodes list" against the real service program holding 200 nodes (scripted proxy
// host), and the answer to a stopped service. Prints the median and 90th percentile wall time
// of each and the program's size; never fails on a figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/service_pipe_client.h"
#include "common/ids.h"
#include "support/child_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace zundra;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 50;
constexpr int kNodes = 200;

// Wall time of one client run in milliseconds, and its exit code.
std::pair<double, int> runOnce(const std::vector<std::string>& args) {
  const auto started = Clock::now();
  testing::ChildProgram program(ZUNDRA_CTL_BINARY, args, {{"NO_COLOR", "1"}});
  (void)program.allStdout();
  // The end of its output is the end of the run; the exit is reaped afterwards, since
  // waitExit polls on a 20 ms beat.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  const int code = program.waitExit(60s).value_or(-1);
  return {ms, code};
}

void measure(const char* what, const std::vector<std::string>& args, int expectedCode) {
  std::vector<double> times;
  int wrong = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto [ms, code] = runOnce(args);
    times.push_back(ms);
    wrong += code == expectedCode ? 0 : 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("%-34s median %7.2f ms  p90 %7.2f ms  (%d runs%s)\n", what, times[times.size() / 2],
              times[times.size() * 9 / 10], kRuns, wrong ? ", SOME EXIT CODES WRONG" : "");
}

}  // namespace

int main() {
  // The build keeps debug information; the package strips it.
  std::printf("zundra2ctl size: %.0f KiB as built\n", std::filesystem::file_size(ZUNDRA_CTL_BINARY) / 1024.0);
  measure("--help (start-up)", {"--help"}, 0);

  testing::TempDir data, pipes;
  testing::ScopedEnv env;
  env.set("ZUNDRA2_PIPE_DIR", pipes.str());
  {
    testing::ChildProgram service(ZUNDRA_SERVICE_BINARY, {},
                                  {{"ZUNDRA2_DATA_DIR", data.str()},
                                   {"ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST},
                                   {"ZUNDRA_NO_IPV6_TOGGLE", "1"},
                                   {"INVOCATION_ID", std::nullopt},
                                   {"NOTIFY_SOCKET", std::nullopt}});
    auto client = ServicePipeClient::connect(20s);
    if (!client) {
      std::printf("service did not start: %s\n", client.error().text().c_str());
      return 1;
    }
    std::vector<NodeRecord> nodes;
    for (int i = 0; i < kNodes; ++i) {
      NodeRecord n;
      n.enabled = true;
      n.host = "127.0.0.1";
      n.port = 20000 + i;
      n.username = "user";
      n.password = "pw";
      n.protocol = "socks5";
      nodes.push_back(n);
    }
    (void)client->SaveNodes(nodes);
    measure("status (running service)", {"status"}, 0);
    measure("nodes list (200 nodes)", {"nodes", "list"}, 0);
    measure("nodes list --json (200 nodes)", {"--json", "nodes", "list"}, 0);
    (void)client->Shutdown();
    (void)service.waitExit(20s);
  }
  measure("status (stopped service, exit 2)", {"status"}, 2);
  return 0;
}
