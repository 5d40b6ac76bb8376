#include "proxyhost/proxy_engine.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "base/failure.h"
#include "base/go_format.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/socket_options.h"
#include "proxyhost/host_paths.h"

namespace zundra {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int32_t kFailuresBeforeDown = 5;
constexpr int64_t kRecentSuccess = 30 * kSecond;
constexpr auto kCloseWait = std::chrono::seconds(1);
constexpr auto kKeepAlivePeriod = std::chrono::seconds(30);

int poolSize() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 2u, 4u));
}

bool bypassV4(const uint8_t* a) {
  if (a[0] == 127 || a[0] == 10) return true;                    // loopback, private
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;           // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                   // private
  if (a[0] == 169 && a[1] == 254) return true;                   // link-local unicast
  if ((a[0] & 0xF0) == 224) return true;                         // multicast, link-local multicast
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;  // unspecified
  return a[0] == 100 && a[1] >= 64 && a[1] <= 127;               // carrier-grade NAT 100.64/10
}

bool bypassV6(std::span<const uint8_t> a) {
  bool zeroHead = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zeroHead && (a[15] == 0 || a[15] == 1)) return true;  // unspecified, loopback
  if ((a[0] & 0xFE) == 0xFC) return true;                   // private fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;   // link-local unicast fe80::/10
  return a[0] == 0xFF;                                      // multicast, ff02::/16 included
}

}  // namespace

// One event loop per thread: a connection stays on the loop it was placed on, so its handlers
// never hop between threads and need no strand.
struct ProxyEngine::Runtime {
  explicit Runtime(int loopCount) {
    for (int i = 0; i < loopCount; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(loops.back()->get_executor());
    }
    listener = std::make_unique<asio::ip::tcp::acceptor>(*loops.front());
  }
  asio::io_context& loopFor(size_t at) { return *loops[at % loops.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::ip::tcp::acceptor> listener;  // on the first loop
  std::atomic<size_t> nextLoop{0};
  std::vector<std::thread> threads;
};

std::string Assignment::lastError() const {
  std::lock_guard lock(stateMu_);
  return lastError_;
}

ProxyEngine::ProxyEngine(const DriverFactory& makeDriver, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return unixNanosNow(); })), driver_(makeDriver(*this)) {}

ProxyEngine::~ProxyEngine() { close(); }

Status ProxyEngine::openRuntime() {
  const int threads = poolSize();
  auto rt = std::make_unique<Runtime>(threads);
  asio::error_code ec;
  asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  rt->listener->open(where.protocol(), ec);
  if (!ec) rt->listener->bind(where, ec);
  if (!ec) rt->listener->listen(asio::socket_base::max_listen_connections, ec);
  uint16_t port = 0;
  if (!ec) port = rt->listener->local_endpoint(ec).port();
  if (ec) return Error("listen tcp 127.0.0.1:0: " + ec.message()).wrap("创建 IPv4 透明代理监听失败");

  for (int i = 0; i < threads; ++i) {
    rt->threads.emplace_back([io = rt->loops[static_cast<size_t>(i)].get()] {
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
  listenerPort_.store(port);
  runtime_ = std::move(rt);
  return {};
}

void ProxyEngine::startBackgroundTasks() {
  // The relay loops (accept, UDP send, cleanup, closed endpoints) start here on the pool, each
  // counted in `workers` and ending when the stop token fires or the listener closes.
  startTcpRelay(*this);
  // Close notices arrive through a blocking queue: that loop has a thread of its own.
  workers_.add(1);
  runtime_->threads.emplace_back([this] {
    closedLoop(*this);
    workers_.done();
  });
}

void ProxyEngine::stopTasks() {
  stop_.request_stop();
  if (!runtime_) return;
  // The listener belongs to its loop; close it there so a pending accept sees the close.
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(runtime_->listener->get_executor(), [rt = runtime_.get(), closed] {
    asio::error_code ec;
    rt->listener->close(ec);
    closed->set_value();
  });
  closed->get_future().wait_for(kCloseWait);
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
  listenerPort_.store(0);
}

Status ProxyEngine::start() {
  if (started_.load()) return {};
  if (Status s = openRuntime(); !s) return s;
  stop_ = std::stop_source();
  startBackgroundTasks();
  if (Status s = driver_->Start(listenerPort_.load()); !s) {
    stopTasks();
    finishRuntime(false);
    return s;
  }
  started_.store(true);
  return {};
}

void ProxyEngine::close() {
  if (!started_.exchange(false)) return;
  driver_->Close();
  stopTasks();
  closeTaken(udp_.takeAll(), relays_.takeAll());
  finishRuntime(true);
}

asio::any_io_executor ProxyEngine::executor() { return runtime_->loops.front()->get_executor(); }

asio::any_io_executor ProxyEngine::nextExecutor() {
  return runtime_->loopFor(runtime_->nextLoop.fetch_add(1, std::memory_order_relaxed)).get_executor();
}

asio::ip::tcp::acceptor& ProxyEngine::listener4() { return *runtime_->listener; }

Status ProxyEngine::setPolicy(const std::vector<std::string>& names, bool blockLocal) {
  std::vector<std::string> list;
  std::vector<std::string> seen;  // lower-case forms; the first spelling wins
  for (const auto& raw : names) {
    std::string name = trim(raw);
    if (name.empty()) continue;
    if (!endsWithIgnoreCase(name, ".exe")) name += ".exe";
    std::string lower = toLowerAscii(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    list.push_back(std::move(name));
  }
  if (Status s = driver_->SetPolicy(list, blockLocal); !s) return s;
  std::unique_lock lock(mu_);
  blockLocal_ = blockLocal;
  return {};
}

Status ProxyEngine::addAssignment(int64_t pid, int64_t udpCapability, const ProxyConfig& config) {
  if (pid < 1) return Error("进程 ID 无效");
  if (trimView(config.host).empty() || config.port < 1 || config.port > 65535) return Error("节点地址或端口无效");
  if (Status s = driver_->AddProcess(pid); !s) return s.error().wrap("添加进程过滤策略失败");

  const bool udpDisabled = udpCapability == 2;  // the node is known not to carry UDP
  {
    std::unique_lock lock(mu_);
    AssignmentPtr& slot = assignments_[pid];
    if (slot && slot->config == config) {
      slot->udpDisabled.store(udpDisabled);
      return {};
    }
    auto fresh = std::make_shared<Assignment>(config);
    fresh->udpDisabled.store(udpDisabled);
    if (slot) {
      // A process's counters never drop when its node changes.
      fresh->sent.store(slot->sent.load());
      fresh->received.store(slot->received.load());
    }
    slot = std::move(fresh);
  }
  // Nothing of the process may keep flowing through the old node. Redirect records waiting for
  // the listener stay: they will be relayed through the new one.
  closeTaken(udp_.takeProcess(pid), relays_.takeRelays(pid));
  return {};
}

void ProxyEngine::removeAssignment(int64_t pid) {
  {
    std::unique_lock lock(mu_);
    assignments_.erase(pid);
  }
  redirects_.dropProcess(pid);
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

TrafficTotals ProxyEngine::traffic(int64_t pid) const {
  AssignmentPtr a = assignmentFor(pid);
  if (!a) return {};
  return {a->sent.load(), a->received.load()};
}

ConnectionState ProxyEngine::connectionState(int64_t pid) const {
  AssignmentPtr a = assignmentFor(pid);
  if (!a) return {};
  std::lock_guard lock(a->stateMu_);
  return {a->established.load(), a->lastError_};
}

AssignmentPtr ProxyEngine::assignmentFor(int64_t pid) const {
  std::shared_lock lock(mu_);
  auto it = assignments_.find(pid);
  return it == assignments_.end() ? nullptr : it->second;
}

bool ProxyEngine::shouldBlockUnassigned() const {
  std::shared_lock lock(mu_);
  return blockLocal_;
}

bool ProxyEngine::shouldBypassTarget(std::span<const uint8_t> ip, int port) {
  if (port == 53) return true;
  if (ip.size() == 4) return bypassV4(ip.data());
  if (ip.size() != 16) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix))) return bypassV4(ip.data() + 12);
  return bypassV6(ip);
}

void ProxyEngine::setConnectionFailure(Assignment& a, const Status& failure) {
  std::string text = failure.ok() ? std::string("代理连接失败") : failure.error().text();
  std::lock_guard lock(a.stateMu_);
  a.lastError_ = std::move(text);
  if (!a.established.load()) return;
  if (a.failures.fetch_add(1) + 1 < kFailuresBeforeDown) return;
  // A transfer that worked moments ago outweighs a burst of failed attempts.
  int64_t last = a.lastSuccess.load();
  if (last != 0 && now() - last < kRecentSuccess) return;
  a.established.store(false);
  a.failures.store(0);
}

void ProxyEngine::setConnectionEstablished(Assignment& a) {
  a.lastSuccess.store(now());
  // Every chunk from the node lands here: the steady state takes no lock.
  if (a.established.load() && a.failures.load() == 0) return;
  std::lock_guard lock(a.stateMu_);
  a.failures.store(0);
  a.lastError_.clear();
  a.established.store(true);
}

Status ProxyEngine::enableKeepAlive(asio::ip::tcp::socket& socket) {
  return platform::SetTcpKeepAlive(static_cast<platform::NativeSocket>(socket.native_handle()), kKeepAlivePeriod);
}

}  // namespace zundra
