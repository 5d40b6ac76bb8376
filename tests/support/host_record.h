#pragma once
// Reading back the record the scripted proxy host keeps (FAKE_PROXY_HOST_RECORD): one line per
// launch ("<nanos> started mode=<mode>") and one per request it read ("<nanos> <json>").

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/host_protocol.h"

namespace zundra::testing {

// The requests in the order read; with `sinceLaunch` = n, only those after the n-th launch
// (counted from 1).
inline std::vector<ProxyHostRequest> readHostRequests(const std::string& path, size_t sinceLaunch = 0) {
  std::vector<ProxyHostRequest> out;
  std::ifstream in(path);
  std::string line;
  size_t launches = 0;
  while (std::getline(in, line)) {
    if (line.find(" started mode=") != std::string::npos) {
      ++launches;
      continue;
    }
    ProxyHostRequest request;
    size_t blank = line.find(' ');
    if (launches >= sinceLaunch && blank != std::string::npos &&
        decodeJson(std::string_view(line).substr(blank + 1), request).ok()) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

inline std::vector<ProxyHostRequest> onlyCommand(const std::vector<ProxyHostRequest>& all, ProxyHostCommand command) {
  std::vector<ProxyHostRequest> out;
  for (const ProxyHostRequest& r : all) {
    if (r.command == command) out.push_back(r);
  }
  return out;
}

inline size_t countHostLaunches(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(" started mode=") != std::string::npos ? 1 : 0;
  return n;
}

// The process id of the proxy host started last, from the service log text; 0 when none.
inline int64_t startedHostPid(const std::string& logText) {
  const std::string mark = "代理宿主已启动，PID=";
  size_t at = logText.rfind(mark);
  return at == std::string::npos ? 0 : std::atoll(logText.c_str() + at + mark.size());
}

}  // namespace zundra::testing
