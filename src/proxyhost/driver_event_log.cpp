/*
 * Moves driver events from callback threads to a daily file. record() stamps a line and offers it
 * to the bounded queue; a background thread wakes each second and calls writeBatch, which drains
 * the queue, adds a line for each nonzero counter and appends everything in one write. Callbacks
 * share only the queue and atomic counters with the writer, so slow file access does not hold them
 * up.
 */
#include "proxyhost/driver_event_log.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <vector>

#include "base/paths.h"
#include "base/sync.h"
#include "proxyhost/host_paths.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

// The UTF-8 byte order mark, which tells text viewers how to read the Chinese lines.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Pairs a counter, as a pointer to member, with its summary line, so writeBatch handles them in
// one loop. Each text needs exactly one %d.
struct CounterText {
  std::atomic<int64_t> UdpInjectionCounters::*counter;
  const char* text;
};

// In the order the summaries are written, after the dropped-events line.
constexpr std::array<CounterText, 5> kUdpCounterTexts{{
    {&UdpInjectionCounters::replyQueueFull, " UDP 回注队列满被拒 %d 次（应用答洪峰，属丢弃而非回注，无害）"},
    {&UdpInjectionCounters::noInjectionBuffer,
     " UDP 回注缓冲区池空被丢弃 %d 条（回调内绝不现场分配，宁可丢一条；后台补充中）"},
    {&UdpInjectionCounters::abandonedBuffers, " UDP 回注缓冲区极端过载放弃回收 %d 块（仅泄漏内存，绝不复用，安全）"},
    {&UdpInjectionCounters::udpCanReceiveCalls,
     " UDP udpCanReceive(14 号回调) 触发 %d 次（出现即表明该驱动版本支持并触发该回调）"},
    {&UdpInjectionCounters::creditStalls,
     " UDP 回注因入站信用耗尽且有积压而停 %d 次（端点卡在信用闸门；可用 ZUNDRA_UDP_CREDIT=off 回退）"},
}};

}  // namespace

std::string_view formatEventStampTo(const LocalTime& t, char* out) {
  CivilDateTime c = t.civil();
  const auto r = fmt::format_to_n(out, kEventStampLength, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", c.year,
                                  c.month, c.day, c.hour, c.minute, c.second, t.utc.nanos / 1000000);
  // r.size is the untruncated length, so it is capped: a five-digit year would give 24 but only 23
  // bytes were written. No terminating zero is added.
  return {out, std::min(r.size, kEventStampLength)};
}

std::string formatEventStamp(const LocalTime& t) {
  char stamp[kEventStampLength];
  return std::string(formatEventStampTo(t, stamp));
}

DriverEventLog::DriverEventLog(std::function<std::string()> logDirectory) : logDirectory_(std::move(logDirectory)) {}

DriverEventLog::~DriverEventLog() {
  // Joining here lets the last writeBatch finish while the queue and file still exist. If start()
  // never ran there is no thread, and queued lines are not written.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void DriverEventLog::record(std::string_view text) {
  char stamp[kEventStampLength];
  if (!queue_.offer({formatEventStampTo(localNow(), stamp), " ", text})) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void DriverEventLog::start() {
  std::call_once(started_, [this] {
    writer_ = std::jthread([this](std::stop_token stop) {
      while (sleepFor(stop, std::chrono::seconds(1))) writeBatch(localNow());
      // The process is ending: keep what was recorded last, such as the driver's close.
      writeBatch(localNow());
    });
  });
}

void DriverEventLog::writeBatch(const LocalTime& now) {
  std::lock_guard lock(writerMu_);
  // Taken lines are not put back: when the file cannot be opened or written, this pass's lines are
  // dropped, which keeps memory bounded.
  std::vector<std::string> lines = queue_.takeAll();

  std::string stamp = formatEventStamp(now);
  // exchange reads and clears in one step, so an event counted meanwhile is kept for the next
  // pass. Each summary therefore covers the time since the last one.
  if (int64_t n = dropped_.exchange(0); n != 0)
    lines.push_back(stamp + goFormat(" 事件队列已满，累计丢弃 %d 条驱动事件", n));
  for (const auto& c : kUdpCounterTexts) {
    if (int64_t n = (udp_.*(c.counter)).exchange(0); n != 0) lines.push_back(stamp + goFormat(c.text, n));
  }

  // The day's file is kept ready each second so a date change is noticed even when quiet;
  // only collected lines are written.
  if (!ensureFile(now) || lines.empty()) return;
  std::string batch;
  for (const auto& line : lines) batch.append(line).push_back('\n');
  if (!file_->Write(batch)) {
    // Reopened next second rather than written into after a failure.
    file_.reset();
    fileDate_.clear();
  }
}

bool DriverEventLog::ensureFile(const LocalTime& now) {
  std::string date = formatCompactDate(now);
  if (file_ && fileDate_ == date) return true;
  file_.reset();
  // Set again only once the new file is open, so a failed open is tried again on the next pass.
  fileDate_.clear();

  std::string dir = logDirectory_();
  (void)platform::CreateDirectories(dir);
  auto opened = platform::AppendFile::Open(joinPath({dir, "netfilter-events-" + date + ".log"}));
  if (!opened) return false;
  file_.emplace(std::move(*opened));
  // Only an empty file gets the mark and the header; a restart on the same day appends below the
  // existing lines.
  if (auto size = file_->Size(); size && *size == 0) {
    std::string header(kBom);
    header += goFormat("ZUNDRA ProxyHost NetFilter 事件日志 版本=%s\r\n", kProxyHostVersion);
    (void)file_->Write(header);
  }
  fileDate_ = date;
  return true;
}

DriverEventLog& driverEventLog() {
  static DriverEventLog log([] { return joinPath({proxyHostDataDirectory(), "Logs"}); });
  return log;
}

}  // namespace zundra
