#pragma once
// The driver's event log: callback threads record timed lines into a bounded queue without
// ever waiting or touching the heap; one writer moves them, with a summary of the drop
// counters, into a daily file once a second.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/line_ring.h"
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
  // Bytes for the queued lines, stamps included: room for 2048 lines of 512 bytes.
  static constexpr size_t kQueueBytes = kQueueCapacity * 512;
  // The longest text recordShort keeps.
  static constexpr size_t kShortText = 256;

  // `logDirectory` names the folder of the daily files; asked before every file switch.
  explicit DriverEventLog(std::function<std::string()> logDirectory);
  // Stops the writer; what is still queued is written first.
  ~DriverEventLog();
  DriverEventLog(const DriverEventLog&) = delete;
  DriverEventLog& operator=(const DriverEventLog&) = delete;

  // Stamps the text with the local time and queues it; a full queue drops and counts it.
  void record(std::string_view text);
  // The same for a text formatted ({} placeholders) into a fixed buffer, for the callbacks'
  // frequent lines: no heap on the way.
  template <typename... A>
  void recordShort(fmt::format_string<A...> format, A&&... args) {
    char text[kShortText];
    const auto r = fmt::format_to_n(text, sizeof text, format, std::forward<A>(args)...);
    record(std::string_view(text, std::min(r.size, sizeof text)));
  }
  // Starts the writer once; later calls do nothing.
  void start();

  UdpInjectionCounters& udpCounters() { return udp_; }

  // One writer pass at local time `now`: takes the queued lines and the counters and writes
  // them to the day's file, opening or switching it first. Nothing to write touches no file.
  void writeBatch(const LocalTime& now);

 private:
  bool ensureFile(const LocalTime& now);

  std::function<std::string()> logDirectory_;
  LineRing queue_{kQueueCapacity, kQueueBytes};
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
inline constexpr size_t kEventStampLength = 23;
// The same into a caller's buffer of kEventStampLength bytes; answers the stamp.
std::string_view formatEventStampTo(const LocalTime& t, char* out);

// The process-wide log in the data directory's "Logs".
DriverEventLog& driverEventLog();

template <typename... A>
void recordDriverEvent(std::string_view format, const A&... args) {
  driverEventLog().record(goFormat(format, args...));
}

inline void startDriverEventLog() { driverEventLog().start(); }

}  // namespace zundra
