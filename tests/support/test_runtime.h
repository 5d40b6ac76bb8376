#pragma once
// Builds a service runtime over a test's private data directory from its own parts: a log under
// <dir>/Logs, a store file in the directory and an idle proxy host supervisor. No environment
// variable is read for them.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/local_clock.h"
#include "service/node_store.h"
#include "service/proxy_host_supervisor.h"
#include "service/service_runtime.h"

namespace zundra::testing {

inline std::shared_ptr<FileLogger> loggerIn(const std::string& dataDir) {
  std::filesystem::create_directories(dataDir + "/Logs");
  return std::make_shared<FileLogger>([dataDir] { return dataDir + "/Logs"; }, &localNow);
}

inline ServiceRuntimeParts runtimePartsIn(const std::string& dataDir) {
  ServiceRuntimeParts parts;
  parts.logger = loggerIn(dataDir);
  auto store = NewNodeStore(parts.logger, dataDir + "/zundra.db");
  if (store) parts.store = std::move(*store);
  parts.supervisor = ProxyHostSupervisor::Create(parts.logger);
  return parts;
}

// Null when the store cannot be opened; the test then fails on it.
inline std::shared_ptr<ServiceRuntime> runtimeIn(const std::string& dataDir) {
  ServiceRuntimeParts parts = runtimePartsIn(dataDir);
  if (!parts.store) return nullptr;
  auto made = NewServiceRuntime(std::move(parts));
  return made ? *made : nullptr;
}

}  // namespace zundra::testing
