#pragma once
// The driver's event log: callback threads record timed lines into a bounded queue without
// ever waiting; one writer moves them, with a summary of the drop counters, into a daily file
// once a second.

#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/bounded_queue.h"
#include "base/go_format.h"
#include "base/time.h"
#include "platform/files.h"

namespace zundra {

// Counters of the UDP reply injection; their owners add, the log's writer reads and resets.
struct UdpInjectionCounters {
  std::atomic<int64_t> replyQueueFull{0};
  std::atomic<int64_t> noInjectionBuffer{0};
  std::atomic<int64_t> abandonedBuffers{0};
  std::atomic<int64_t> udpCanReceiveCalls{0};
  std::atomic<int64_t> creditStalls{0};
};

class DriverEventLog {
 public:
  static constexpr size_t kQueueCapacity = 2048;

  // `logDirectory` names the folder of the daily files; asked before every file switch.
  explicit DriverEventLog(std::function<std::string()> logDirectory);
  // Stops the writer; what is still queued is written first.
  ~DriverEventLog();
  DriverEventLog(const DriverEventLog&) = delete;
  DriverEventLog& operator=(const DriverEventLog&) = delete;

  // Stamps the text with the local time and queues it; a full queue drops and counts it.
  void record(std::string_view text);
  // Starts the writer once; later calls do nothing.
  void start();

  UdpInjectionCounters& udpCounters() { return udp_; }

  // One writer pass at local time `now`: takes the queued lines and the counters and writes
  // them to the day's file, opening or switching it first. Nothing to write touches no file.
  void writeBatch(const LocalTime& now);

 private:
  bool ensureFile(const LocalTime& now);

  std::function<std::string()> logDirectory_;
  BoundedQueue<std::string> queue_{kQueueCapacity};
  std::atomic<int64_t> dropped_{0};
  UdpInjectionCounters udp_;

  std::mutex writerMu_;  // the writer pass and the file; only the writer task takes it
  std::string fileDate_;
  std::optional<platform::AppendFile> file_;

  std::once_flag started_;
  std::jthread writer_;
};

// "2006-01-02 15:04:05.000", the stamp of every line.
std::string formatEventStamp(const LocalTime& t);

// The process-wide log in the data directory's "Logs".
DriverEventLog& driverEventLog();

template <typename... A>
void recordDriverEvent(std::string_view format, const A&... args) {
  driverEventLog().record(goFormat(format, args...));
}

inline void startDriverEventLog() { driverEventLog().start(); }

}  // namespace zundra
