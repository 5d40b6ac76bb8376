#include "proxyhost/linux/linux_driver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/go_format.h"
#include "base/strings.h"
#include "platform/process.h"
#include "proxyhost/driver_event_log.h"
#include "proxyhost/linux/bpf/intercept_maps.h"
#include "proxyhost/linux/bpf_interception.h"
#include "proxyhost/linux/cgroup_root.h"
#include "proxyhost/linux/process_events.h"
#include "proxyhost/linux/target_names.h"
#include "proxyhost/linux/divert_source.h"

namespace zundra {
namespace {

const char* const kNotReady = "NetFilter 驱动未就绪";

// ZUNDRA_UDP_MODE=proxy (any case, blanks around) diverts assigned targets' datagrams to the
// relay; anything else leaves UDP direct. Read at every policy change, as the rules follow it.
bool udpProxyMode() {
  const char* mode = std::getenv("ZUNDRA_UDP_MODE");
  return mode != nullptr && toLowerAscii(trim(mode)) == "proxy";
}

class LinuxNetFilterDriver final : public NetFilterDriver {
 public:
  explicit LinuxNetFilterDriver(InterceptionEvents& events)
      : source_(
            events, [this](uint16_t clientPort) { return claimRedirect(clientPort); },
            [this](uint32_t sourceIp, uint16_t sourcePort) { return findDatagram(sourceIp, sourcePort); }) {}
  ~LinuxNetFilterDriver() override { Close(); }

  // The engine has opened traffic() before: its listener is where connections are sent.
  Status Start() override {
    if (ready_.load()) return {};
    Status s = startInterception(source_.listenerPort());
    if (!s) recordDriverEvent("NetFilter 启动失败：%v", s.error());
    return s;
  }

  bool Ready() const override { return ready_.load(); }

  void Close() override {
    if (!ready_.exchange(false)) return;
    std::unique_ptr<ProcessEventWatcher> watcher;
    {
      std::lock_guard lock(policyMu_);
      watcher = std::move(watcher_);
    }
    watcher.reset();  // joins its thread, which takes policyMu_
    recordDriverEvent("NetFilter 驱动关闭（Close）");
    std::lock_guard lock(policyMu_);
    names_.clear();
    ids_.clear();
    named_.clear();
    std::unique_lock detach(interceptionMu_);
    interception_.reset();
  }

  Status SetPolicy(const std::vector<std::string>& names, bool blockLocal) override {
    std::lock_guard lock(policyMu_);
    if (!interception_) return Error(kNotReady);
    names_.clear();
    for (const auto& n : names) {
      std::string key = targetNameKey(n);
      if (!key.empty()) names_.insert(std::move(key));
    }
    blockLocal_ = blockLocal;
    if (Status s = interception_->setBlockUnassigned(blockLocal); !s) return s;
    if (Status s = interception_->setUdp(udpProxyMode(), source_.datagramPort()); !s) return s;
    // Program starts are watched before the scan, so one starting meanwhile is not missed.
    if (Status s = interception_->setNames({names_.begin(), names_.end()}); !s) return s;
    return rescanNamesLocked();
  }

  Status AddProcess(int64_t pid) override {
    if (pid < 1) return Error("进程 ID 无效");
    std::lock_guard lock(policyMu_);
    ids_.insert(pid);
    if (!interception_ || !ready_.load()) return Error(kNotReady);
    if (Status s = interception_->setUdp(udpProxyMode(), source_.datagramPort()); !s) return s;
    return syncLocked(static_cast<uint32_t>(pid));
  }

  Status RemoveProcess(int64_t pid) override {
    std::lock_guard lock(policyMu_);
    if (ids_.erase(pid) == 0 || !interception_ || pid < 1) return {};
    return syncLocked(static_cast<uint32_t>(pid));
  }

  TrafficSource& traffic() override { return source_; }

 private:
  std::optional<RedirectRecord> claimRedirect(uint16_t clientPort) {
    std::shared_lock lock(interceptionMu_);
    if (!interception_) return std::nullopt;
    auto found = interception_->claim(clientPort);
    if (!found) return std::nullopt;
    return RedirectRecord{0, found->pid, found->target, 0};
  }

  std::optional<DivertedDatagram> findDatagram(uint32_t sourceIp, uint16_t sourcePort) {
    std::shared_lock lock(interceptionMu_);
    if (!interception_) return std::nullopt;
    return interception_->findDatagram(sourceIp, sourcePort);
  }

  Status startInterception(uint16_t listenerPort) {
    auto cgroup = interceptionCgroup();
    if (!cgroup) return cgroup.error();
    std::lock_guard lock(policyMu_);
    auto attached = BpfInterception::attach(*cgroup, listenerPort, blockLocal_);
    if (!attached) return attached.error();
    const bool udpProxy = udpProxyMode();
    if (Status s = (*attached)->setUdp(udpProxy, source_.datagramPort()); !s) return s;
    {
      std::unique_lock swap(interceptionMu_);
      interception_ = std::move(*attached);
    }
    // Ids added before the start take effect now.
    for (int64_t pid : ids_) {
      if (Status s = syncLocked(static_cast<uint32_t>(pid)); !s) return abandonLocked(s.error());
    }
    auto watcher =
        ProcessEventWatcher::start(interception_->processEventsFd(), [this](const ProcessEvent& e) { onProcessEvent(e); });
    if (!watcher) return abandonLocked(watcher.error());
    watcher_ = std::move(*watcher);
    ready_.store(true);
    recordDriverEvent("NetFilter 启动成功：eBPF cgroup 拦截 挂载点=%s 代理端口=%d UDP模式=%s", *cgroup,
                      static_cast<int>(listenerPort),
                      udpProxy ? goFormat("proxy(UDP 经节点转发,端口=%d)", static_cast<int>(source_.datagramPort()))
                               : std::string("direct(默认,UDP直连)"));
    startDriverEventLog();
    return {};
  }

  Error abandonLocked(const Error& e) {
    std::unique_lock detach(interceptionMu_);
    interception_.reset();
    return e;
  }

  uint32_t flagsLocked(uint32_t tgid) const {
    uint32_t flags = 0;
    if (ids_.count(tgid) != 0) flags |= ZUNDRA_TARGET_ASSIGNED;
    if (named_.count(tgid) != 0) flags |= ZUNDRA_TARGET_NAMED;
    return flags;
  }

  Status syncLocked(uint32_t tgid) { return interception_->setTarget(tgid, flagsLocked(tgid)); }

  bool nameMatchesLocked(uint32_t tgid) const {
    if (names_.empty()) return false;
    return names_.count(targetNameKey(platform::ProcessName(tgid))) != 0;
  }

  // Every running process is checked against the names; targets by name that no longer match
  // are dropped.
  Status rescanNamesLocked() {
    std::unordered_set<uint32_t> matched;
    if (!names_.empty()) {
      auto processes = platform::CaptureProcesses();
      if (!processes) return processes.error();
      // Names are read afresh: the snapshot keeps a process's first name, and one may have run
      // another program since.
      for (const auto& entry : *processes) {
        auto tgid = static_cast<uint32_t>(entry.first);
        if (nameMatchesLocked(tgid)) matched.insert(tgid);
      }
    }
    std::vector<uint32_t> changed;
    for (uint32_t tgid : named_) {
      if (matched.count(tgid) == 0) changed.push_back(tgid);
    }
    for (uint32_t tgid : matched) {
      if (named_.count(tgid) == 0) changed.push_back(tgid);
    }
    named_ = std::move(matched);
    Status result;
    for (uint32_t tgid : changed) {
      if (Status s = syncLocked(tgid); !s && result) result = s;
    }
    return result;
  }

  void onProcessEvent(const ProcessEvent& e) {
    std::lock_guard lock(policyMu_);
    if (!interception_) return;
    switch (e.kind) {
      case ProcessEvent::Kind::Fork:
        // Until it runs another program, a child is the same program as its parent; the kernel
        // has already made it a target.
        if (named_.count(e.parent) != 0) named_.insert(e.pid);
        break;
      case ProcessEvent::Kind::Exec: {
        bool matches = nameMatchesLocked(e.pid);
        if (matches == (named_.count(e.pid) != 0)) return;
        if (matches) {
          named_.insert(e.pid);
        } else {
          named_.erase(e.pid);
        }
        break;
      }
      case ProcessEvent::Kind::Exit:
        if (named_.erase(e.pid) == 0) return;
        break;
    }
    if (Status s = syncLocked(e.pid); !s) recordDriverEvent("更新目标进程失败：PID=%d %v", static_cast<int64_t>(e.pid), s.error());
  }

  std::atomic<bool> ready_{false};
  std::mutex policyMu_;  // the sets, the block flag and every map change
  std::unordered_set<std::string> names_;  // targetNameKey forms
  std::unordered_set<int64_t> ids_;
  std::unordered_set<uint32_t> named_;     // running processes whose program is in names_
  bool blockLocal_ = true;
  std::unique_ptr<ProcessEventWatcher> watcher_;
  // The accept loop claims records while a command may close the driver.
  std::shared_mutex interceptionMu_;
  std::unique_ptr<BpfInterception> interception_;
  // Last: destroyed first, as it calls back into the members above.
  DivertTrafficSource source_;
};

}  // namespace

std::unique_ptr<NetFilterDriver> newLinuxNetFilterDriver(InterceptionEvents& events) {
  return std::make_unique<LinuxNetFilterDriver>(events);
}

}  // namespace zundra
