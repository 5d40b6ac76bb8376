#pragma once
// ProcessScanner turns periodic process snapshots into start and stop events. Nothing else in
// the service learns about process starts and exits.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "platform/process_snapshot.h"
#include "platform/process.h"
#include "service/file_logger.h"

namespace zundra {

// Time between two scans in the service.
inline constexpr std::chrono::milliseconds kProcessScanInterval{200};

class ProcessScanner {
 public:
  // Called from the scanner's task once per event; the scanner waits for it to return.
  using ChangeCallback = std::function<void(std::stop_token, const ProcessChange&)>;
  using CaptureFunction = std::function<Result<platform::ProcessMap>()>;

  ProcessScanner(std::shared_ptr<FileLogger> logger, std::chrono::milliseconds interval, ChangeCallback onChange,
                 CaptureFunction capture = platform::CaptureProcesses);

  // Scans at once and then every interval until `stop` fires.
  void Run(std::stop_token stop);

  // One scan: for every process of the previous snapshot that is gone or whose creation time
  // changed, a stop with the previous record; then for every new process (or new creation
  // time), a start with the new record. A failed snapshot is logged, reports nothing and keeps
  // the previous snapshot for the next diff.
  void scanOnce(std::stop_token stop);

 private:
  std::shared_ptr<FileLogger> logger;
  std::chrono::milliseconds interval;
  ChangeCallback onChange;
  CaptureFunction capture;
  platform::ProcessMap previous;  // private to the scanning task
};

}  // namespace zundra
