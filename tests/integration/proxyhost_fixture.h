#pragma once
// Runs the real proxy host binary for a test, with its files in a private folder. Outside a
// network namespace made by the test, the IPv6 switch is always disabled, and interception
// never attaches to the machine's cgroups: it is pointed at a cgroup that does not exist unless
// the test made one of its own.

#include <memory>
#include <string>
#include <vector>

#include "contracts/host_protocol.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zundra::testing {

struct ProxyHostRun {
  TempDir dir;
  ScopedEnv env;

  ProxyHostRun() {
    env.set("ZUNDRA_NO_IPV6_TOGGLE", "1")
        .set("ZUNDRA2_DATA_DIR", dir.file("data"))
        .set("TMPDIR", dir.str())
        .set("ZUNDRA2_PIPE_DIR", dir.file("pipes"))
        .set("ZUNDRA_CGROUP", dir.file("no-cgroup"))
        .unset("ZUNDRA2_CONTROL_PIPE");
  }

  std::string errorFile() const { return dir.file("stderr.txt"); }
  // What the last started child wrote to its standard error.
  std::string errors() const { return readFile(errorFile()); }

  std::unique_ptr<ChildProcess> start(const std::string& program = PROXYHOST_BIN,
                                      const std::vector<std::string>& args = {}) const {
    return ChildProcess::start(program, args, {}, -1, errorFile());
  }
};

inline std::string requestLine(const std::string& id, int command, const std::string& extra = "") {
  std::string line = "{\"version\":1,\"requestId\":\"" + id + "\",\"command\":" + std::to_string(command);
  if (!extra.empty()) line += "," + extra;
  return line + "}";
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    v.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

}  // namespace zundra::testing
