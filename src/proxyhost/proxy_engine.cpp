#include "proxyhost/proxy_engine.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/failure.h"
#include "base/go_format.h"
#include "base/strings.h"
#include "base/time.h"
#include "proxyhost/bypass_targets.h"
#include "proxyhost/host_paths.h"
#include "proxyhost/tcp_relay.h"
#include "proxyhost/udp_relay.h"

namespace zundra {
namespace {

constexpr auto kCloseWait = std::chrono::seconds(1);

// One loop for every four hardware threads, one to four loops. A loop relays thousands of
// connections a second and several Gbit/s of ciphered data, far beyond a desktop's uplink; each
// further loop costs wake-ups on every connection where the emulators, the games and the proxies
// share a few cores (measured: about a tenth more CPU per connection with two loops on two cores).
int poolSize() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n / 4, 1u, 4u));
}

}  // namespace

// One event loop per thread: a connection stays on the loop that accepted it, so its handlers
// never hop between threads and need no strand.
struct ProxyEngine::Runtime {
  explicit Runtime(int loopCount) {
    for (int i = 0; i < loopCount; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(loops.back()->get_executor());
      executors.push_back(loops.back()->get_executor());
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> executors;  // of `loops`, in order
  std::vector<std::thread> threads;
};

ProxyEngine::ProxyEngine(const DriverFactory& makeDriver, Clock clock)
    : assignments_(clock ? std::move(clock) : Clock([] { return unixNanosNow(); })), driver_(makeDriver(*this)) {}

ProxyEngine::~ProxyEngine() { close(); }

void ProxyEngine::startRuntime() {
  const int threads = poolSize();
  runtime_ = std::make_unique<Runtime>(threads);
  for (int i = 0; i < threads; ++i) {
    runtime_->threads.emplace_back([io = runtime_->loops[static_cast<size_t>(i)].get()] {
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
          writeDiagnosticLine(goFormat("转发异常已拦截: %v", currentFailureText()));
        }
      }
    });
  }
}

void ProxyEngine::startBackgroundTasks() {
  // An accept loop per listener of the source, on its loop, and the cleanup loop on the first,
  // each counted in `workers` and ending when the stop token fires.
  TrafficSource& source = driver_->traffic();
  startTcpRelay(relayContext_, source, stop_.get_token(), runtime_->executors);
  // The datagrams' send loop sits where the source receives them: no hop between threads.
  startUdpRelay(relayContext_, source, stop_.get_token(), runtime_->loops.front()->get_executor());
  // Close notices arrive through a blocking queue: that loop has a thread of its own.
  workers_.add(1);
  runtime_->threads.emplace_back([this, &source, stop = stop_.get_token()] {
    closedLoop(closedEvents_, relayContext_, source, stop);
    workers_.done();
  });
}

void ProxyEngine::finishRuntime(bool boundedWait) {
  if (boundedWait) {
    // The relays were just told to close; the process is about to end, so a slow one is not
    // worth more than a second.
    if (!workers_.waitFor(kCloseWait))
      writeDiagnosticLine("部分转发协程未在时限内退出，已放弃等待（进程即将退出，由系统回收）。");
  } else {
    workers_.wait();
  }
  if (!runtime_) return;
  runtime_->work.clear();
  for (auto& loop : runtime_->loops) loop->stop();
  for (auto& t : runtime_->threads) t.join();
  runtime_.reset();
}

Status ProxyEngine::start() {
  if (started_.load()) return {};
  startRuntime();
  TrafficSource& source = driver_->traffic();
  if (Status s = source.open(runtime_->executors); !s) {
    finishRuntime(false);
    return s;
  }
  stop_ = std::stop_source();
  startBackgroundTasks();
  if (Status s = driver_->Start(); !s) {
    stop_.request_stop();
    source.close();
    finishRuntime(false);
    return s;
  }
  started_.store(true);
  return {};
}

void ProxyEngine::close() {
  if (!started_.exchange(false)) return;
  driver_->Close();
  stop_.request_stop();
  driver_->traffic().close();
  closeTaken(udp_.takeAll(), relays_.takeAll());
  finishRuntime(true);
}

Status ProxyEngine::setPolicy(const std::vector<std::string>& names, bool blockLocal) {
  std::vector<std::string> list;
  std::vector<std::string> seen;  // lower-case forms; the first spelling wins
  for (const auto& raw : names) {
    std::string name = trim(raw);
    if (name.empty()) continue;
    if (!endsWithIgnoreCase(name, ".exe")) name += ".exe";
    std::string lower = foldCase(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    list.push_back(std::move(name));
  }
  if (Status s = driver_->SetPolicy(list, blockLocal); !s) return s;
  assignments_.setBlockLocal(blockLocal);
  return {};
}

Status ProxyEngine::addAssignment(int64_t pid, int64_t udpCapability, const ProxyConfig& config) {
  if (pid < 1) return Error("进程 ID 无效");
  if (trimView(config.host).empty() || config.port < 1 || config.port > 65535) return Error("节点地址或端口无效");
  if (Status s = driver_->AddProcess(pid); !s) return s.error().wrap("添加进程过滤策略失败");

  const bool udpDisabled = udpCapability == 2;  // the node is known not to carry UDP
  if (!assignments_.assign(pid, config, udpDisabled)) return {};
  // Nothing of the process may keep flowing through the old node. Connections the driver
  // intercepted but the relay has not yet accepted stay: they go through the new one.
  closeTaken(udp_.takeProcess(pid), relays_.takeRelays(pid));
  return {};
}

void ProxyEngine::removeAssignment(int64_t pid) {
  assignments_.remove(pid);
  driver_->traffic().forgetProcess(pid);
  auto associations = udp_.takeProcess(pid);
  auto pairs = relays_.takeRelays(pid);
  (void)driver_->RemoveProcess(pid);
  closeTaken(associations, pairs);
}

void ProxyEngine::closeTaken(const std::vector<UdpAssociationPtr>& associations,
                             const std::vector<RelayPairPtr>& pairs) {
  for (const auto& a : associations) a->close();
  for (const auto& p : pairs) p->closeBoth();
}

bool ProxyEngine::shouldBypassTarget(std::span<const uint8_t> ip, int port) const {
  return zundra::shouldBypassTarget(ip, port);
}

bool ProxyEngine::endpointClosed(const ClosedEvent& event) {
  if (closedEvents_.offer(event)) return true;
  droppedClosedEvents_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace zundra
