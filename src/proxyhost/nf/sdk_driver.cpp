/*
 * Brings the packet-filter driver up, keeps its rules in step with the process policy, and shuts
 * it down. Start resolves the library's exports, puts the driver file in place, registers it and
 * hands over the callback table; only then does ready_ open policy changes and reply queueing.
 * Policy calls edit the name and id lists under policyMu_, publish a snapshot for the callbacks,
 * then send the driver its rules. UDP replies pass through QueueUDPReply into replies_, which
 * injects them later. Close drops ready_ and active_ first, then clears policy, rules and queues.
 */
#include "proxyhost/nf/sdk_driver.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/go_format.h"
#include "base/strings.h"
#include "common/local_clock.h"
#include "common/proxy_host_data_dir.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "proxyhost/host_paths.h"
#include "proxyhost/nf/callback_slot.h"

namespace zundra::nf {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriverName = "netfilter2";
constexpr const char* kLibraryFile = "nfapi.dll";
constexpr const char* kPackagedDriver = "natsec_Win10x64.sys";
// 64 MiB, or 67,108,864 bytes, applied to both the packaged and the installed driver file.
constexpr size_t kDriverFileLimit = 64u << 20;
constexpr int kRegisterAttempts = 3;
constexpr auto kRegisterRetryPause = std::chrono::milliseconds(500);
constexpr int kCloseDrainWaits = 40;
constexpr auto kCloseDrainPause = std::chrono::milliseconds(5);
constexpr int64_t kWindows11FirstBuild = 22000;

constexpr const char* kNotReady = "NetFilter 驱动未就绪";

std::string joinPath(const std::string& a, std::string_view b) { return (fs::path(a) / fs::path(b)).string(); }

// Compares SHA-256 digests. A digest that cannot be computed counts as a difference, so
// ensureKernelDriver reports a mismatch rather than accepting the file.
bool sameDigest(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1) return false;
  if (EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) return false;
  return la == lb && std::memcmp(da, db, la) == 0;
}

DriverEventLog& logOf(const SdkDriver::Options& o) { return o.events != nullptr ? *o.events : driverEventLog(); }

}  // namespace

// The hooks and wiring capture this and look up options_ only when called, so the defaults can be
// filled in the body, after the members are built. That holds only while no member calls a hook
// from its constructor. events is kept by reference and must outlive the driver.
SdkDriver::SdkDriver(InterceptionEvents& events, Options options)
    : engine_(events),
      options_(std::move(options)),
      log_(logOf(options_)),
      names_(options_.names.one || options_.names.all ? options_.names : ProcessNameCache::systemLookup()),
      pool_(UdpInjectionPool::Hooks{
          [this](size_t n) { return options_.host->allocateBlock(n); },
          [this](void* b) { options_.host->freeBlock(b); },
          [this] { return options_.nowNanos(); },
          &logOf(options_).udpCounters().abandonedBuffers}),
      replies_(UdpReplyQueues::Wiring{
                   [this] { return ready_.load(); },
                   [this](uint64_t e) { return endpoints_.contains(e); },
                   [this](uint64_t e, const uint8_t* address, const uint8_t* data, size_t length) {
                     const int32_t status = entry_.udpPostReceive(
                         static_cast<Word>(e), reinterpret_cast<Word>(address), reinterpret_cast<Word>(data),
                         static_cast<Word>(length), reinterpret_cast<Word>(udpOptionsBuf_));
                     // Read straight after the call and on the same thread, since a later Win32
                     // call can overwrite the value.
                     const uint32_t win32 = entry_.lastError != nullptr ? entry_.lastError() : 0;
                     return UdpReplyQueues::InjectResult{status, win32};
                   },
                   [this](uint32_t code) { return options_.host->errorText(code); },
                   [this] { return options_.nowNanos(); }},
               pool_, log_),
      source_(events, [this](uint64_t endpoint, std::span<const uint8_t> ip, uint16_t port,
                             std::span<const uint8_t> payload) { return QueueUDPReply(endpoint, ip, port, payload); }) {
  if (!options_.host) options_.host = systemSdkHost();
  if (!options_.nowNanos) options_.nowNanos = [&events] { return events.now(); };
  if (!options_.localNow) options_.localNow = [] { return localNow(); };
  if (options_.dataDirectory.empty()) options_.dataDirectory = proxyHostDataDirectory();
  if (!options_.environment) options_.environment = [](std::string_view n) { return platform::GetEnvOrEmpty(n); };
  // An empty snapshot from the start means callbacks find one to read before the first policy
  // call.
  policy_.store(makePolicySnapshot({}, {}));
}

// Close returns at once if Start never succeeded, so the slot, refresher, pool and source are
// wound up here in either case. After a normal Close, the pool is closed a second time. The
// options block goes last, once this object has left the callback slot.
SdkDriver::~SdkDriver() {
  Close();
  leaveCallbackSlot(this);
  names_.stopRefresher();
  pool_.close();
  source_.close();
  if (udpOptionsBuf_ != nullptr) {
    options_.host->freeBlock(udpOptionsBuf_);
    udpOptionsBuf_ = nullptr;
  }
}

SafetyInputs SdkDriver::safetyInputs(const std::string& folder) const {
  return SafetyInputs{options_.environment("ZUNDRA_UDP_MODE"), options_.host->systemRoot(), folder,
                      options_.dataDirectory, options_.localNow};
}

Status SdkDriver::Start() {
  if (ready_.load()) return {};
  Status s = startLocked();
  if (!s) log_.record(goFormat("NetFilter 启动失败：%v", s.error()));
  return s;
}

// Runs the steps in order and returns at the first failure. ready_ is set only after nf_init
// succeeds, so after a failed start SetPolicy still answers that the driver is not ready.
Status SdkDriver::startLocked() {
  SdkHost& host = *options_.host;
  if (!host.isElevated())
    return Error("加载 NetFilter 驱动需要管理员权限，请右键“以管理员身份运行”Quendari 后重试");

  const bool hvci = host.hvciEnabled();
  const auto build = host.windowsBuild();
  // Build 22631 gets the Windows 11 note and 19045 does not; an unknown build gets none. The text
  // is reused in the warning, the registration error and the start log.
  const std::string win11Text = build && *build >= kWindows11FirstBuild ? "（Windows 11 环境）" : "";
  if (hvci)
    host.diagnostic(goFormat("[ZUNDRA] 警告：系统已开启内核隔离(HVCI/内存完整性)%s，旧版签名 NetFilter "
                             "驱动可能不兼容；若运行中出现蓝屏，请运行 collect-diag.ps1 取证",
                             win11Text));

  auto folder = host.executableFolder();
  if (!folder) return folder.error();
  executableFolder_ = *folder;
  const std::string libraryPath = joinPath(*folder, kLibraryFile);
  std::error_code ec;
  // A folder with this name sets no error code, so the fixed text is used as the reason.
  if (!fs::is_regular_file(libraryPath, ec))
    return Error("找不到 x64 nfapi.dll: " + libraryPath + ": " +
                 (ec ? ec.message() : std::string("The system cannot find the file specified.")));

  // Every export resolved before anything is called; a load failure is reported at the first.
  auto library = host.loadLibrary(libraryPath);
  std::array<void*, kExportNames.size()> found{};
  for (size_t i = 0; i < kExportNames.size(); ++i) {
    if (!library) return library.error().wrap(goFormat("nfapi.dll 缺少导出 %s", kExportNames[i]));
    auto address = (*library)->symbol(kExportNames[i]);
    if (!address) return address.error().wrap(goFormat("nfapi.dll 缺少导出 %s", kExportNames[i]));
    found[i] = *address;
  }
  EntryTable entry;
  // The indices follow the order of kExportNames. Changing one without the other would call an
  // export through the wrong signature.
  entry.init = reinterpret_cast<InitFn>(found[0]);
  entry.registerDriver = reinterpret_cast<RegisterDriverFn>(found[1]);
  entry.free = reinterpret_cast<NoArgumentFn>(found[2]);
  entry.setRules = reinterpret_cast<SetRulesFn>(found[3]);
  entry.deleteRules = reinterpret_cast<NoArgumentFn>(found[4]);
  entry.udpPostSend = reinterpret_cast<UdpPostFn>(found[5]);
  entry.udpPostReceive = reinterpret_cast<UdpPostFn>(found[6]);
  entry.lastError = (*library)->lastErrorReader();
  {
    // Callbacks read the table; none can arrive before nf_init, and policy calls wait here.
    std::lock_guard lock(policyMu_);
    entry_ = entry;
    // entry_ holds addresses inside this library, so dll_ must keep it loaded for as long as they
    // may be called.
    dll_ = std::move(*library);
  }

  auto drivers = ensureKernelDriver(*folder);
  if (!drivers) return drivers.error();
  if (Status s = registerDriver(*drivers, hvci, win11Text); !s) return s;

  // The port, UDP mode, credit gate and options block are all set before nf_init, because
  // callbacks may use them as soon as it runs.
  ipv4Port_.store(source_.listenerPort());
  SafetyVerdict verdict = resolveUDPRuleModeWithSafety(safetyInputs(*folder));
  udpRuleMode_ = verdict.mode;
  safetyText_ = verdict.text;
  // The gate is on unless the setting is "off" in any letter case; an unset variable leaves it on.
  replies_.setCreditEnabled(!equalsIgnoreCase(trimView(options_.environment("ZUNDRA_UDP_CREDIT")), "off"));

  // Close keeps the block, so a later Start finds it here and uses it again.
  if (udpOptionsBuf_ == nullptr) {
    udpOptionsBuf_ = host.allocateBlock(8);
    if (udpOptionsBuf_ == nullptr) return Error("分配 UDP options 缓冲失败: " + host.errorText(8));
    std::memset(udpOptionsBuf_, 0, 8);
  }
  pool_.start(options_.runPoolMaintenance);
  if (options_.runNameRefresher) names_.startRefresher();

  // The slot and active_ come before nf_init, so a callback arriving during that call finds this
  // object. Until ready_ is set, drain returns without injecting.
  enterCallbackSlot(this);
  active_.store(true);
  const int32_t status = entry_.init(reinterpret_cast<Word>(kDriverName), reinterpret_cast<Word>(callbackTable()));
  const uint32_t win32 = entry_.lastError();
  if (status != 0) {
    active_.store(false);
    options_.host->freeBlock(udpOptionsBuf_);
    // Set to null so that the next Start allocates a new block and the destructor does not free
    // this one twice.
    udpOptionsBuf_ = nullptr;
    return goError("NetFilter 驱动初始化失败，NF=%d，Win32=%v", status, host.errorText(win32));
  }
  ready_.store(true);
  log_.record(goFormat(
      "NetFilter 启动成功：版本=%s 架构=%s（x64 校验通过） HVCI=%s%s 代理端口=%d UDP模式=%s 信用闸门=%s 安全判定=%s",
      kProxyHostVersion, "amd64", hvci ? "已开启" : "未开启", win11Text, ipv4Port_.load(),
      udpRuleMode_ == UdpRuleMode::Proxy ? "proxy(手动启用,UDP走代理)" : "direct(默认,UDP直连,规避0x50)",
      replies_.creditEnabled() ? "on" : "off", safetyText_));
  // Written only in proxy mode, and removed by Close under the same condition.
  if (udpRuleMode_ == UdpRuleMode::Proxy) writeUDPSessionFlag(safetyInputs(*folder), verdict.facts);
  log_.start();
  return {};
}

// Answers the system drivers folder, which registerDriver passes on. A missing driver file is
// deployed from the package, an identical one is left alone, and a different one is an error.
Result<std::string> SdkDriver::ensureKernelDriver(const std::string& folder) {
  auto packaged = platform::ReadFileUpTo(joinPath(folder, kPackagedDriver), kDriverFileLimit);
  if (!packaged) return packaged.error().wrap("读取签名驱动失败");
  const std::string root = options_.host->systemRoot();
  if (root.empty()) return Error("SystemRoot 环境变量为空");
  const std::string drivers = joinPath(joinPath(root, "System32"), "drivers");
  const std::string target = joinPath(drivers, "netfilter2.sys");
  auto installed = platform::ReadFileUpTo(target, kDriverFileLimit);
  // Only a missing file leads to deployment. Any other read error, such as denied access, is
  // reported below, since a driver may well be there.
  if (!installed && installed.error().is(ErrorKind::NotFound)) {
    // The temporary file lies in the target's own folder, so the rename stays on one volume and a
    // half-written driver never appears under the final name.
    const std::string temporary = target + ".zundra2.tmp";
    if (Status s = platform::WriteFileReplacing(temporary, *packaged); !s)
      return s.error().wrap("部署驱动失败（需要管理员权限）");
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
      std::error_code ignored;
      // A failed clean-up is ignored so that the caller sees the rename error.
      fs::remove(temporary, ignored);
      return Error("启用驱动失败: rename " + temporary + " " + target + ": " + ec.message());
    }
    return drivers;
  }
  if (!installed) return installed.error().wrap("检查系统驱动失败");
  // An installed driver is never replaced: a running one may be in use by other programs.
  if (!sameDigest(*installed, *packaged))
    return Error("系统中的 netfilter2.sys 与安装包版本不同，请用安装器修复后重启");
  return drivers;
}

// Retries only the two service errors tested in the loop, then turns the last failure into a
// message. Specific causes are tested before the kernel-isolation text, which would otherwise hide
// them.
Status SdkDriver::registerDriver(const std::string& driversFolder, bool hvci, const std::string& win11Text) {
  int32_t status = 0;
  uint32_t win32 = 0;
  for (int call = 1;; ++call) {
    status = entry_.registerDriver(reinterpret_cast<Word>(kDriverName), reinterpret_cast<Word>(driversFolder.c_str()));
    win32 = entry_.lastError();
    if (status == 0) return {};
    const bool retryable = win32 == kErrorServiceDisabled || win32 == kErrorBadNetPath;
    // With three attempts, the first two failures are each followed by a service reset and a 500
    // ms pause; the third ends the loop.
    if (!retryable || call >= kRegisterAttempts) break;
    options_.host->resetDriverService();
    options_.host->pause(kRegisterRetryPause);
  }
  // Counts as success even though status is not 0: the service is already up.
  if (win32 == kErrorServiceAlreadyRunning) return {};
  if (status == kRestartRequired) return Error("NetFilter 驱动注册完成，但 Windows 要求重启后才能启用");
  if (win32 == kErrorInvalidImageHash)
    return Error(
        "NetFilter 驱动签名被系统拒绝加载(ERROR_INVALID_IMAGE_HASH)。当前系统很可能已开启内核隔离(HVCI/内存完整性)或 "
        "Secure Boot，而本驱动为旧版签名；请改用兼容 HVCI 的驱动版本，或临时关闭“Windows 安全中心 → 设备安全性 → "
        "内核隔离”中的内存完整性后重试，并运行 collect-diag.ps1 取证");
  if (win32 == kErrorAccessDenied)
    return goError("NetFilter 驱动注册或启动失败（权限不足）：请右键“以管理员身份运行”Quendari 后重试（NF=%d）", status);
  if (win32 == kErrorServiceMarkedForDelete)
    return goError("NetFilter 服务处于“待删除”状态，请重启电脑后重新启动 Quendari（NF=%d）", status);
  const std::string win32Text = options_.host->errorText(win32);
  if (hvci)
    return goError(
        "NetFilter 驱动注册或启动失败（NF=%d，Win32=%v）%s。当前系统已开启内核隔离(HVCI/内存完整性)，旧版签名内核驱动常被"
        "拒绝加载或运行时崩溃；请改用兼容 HVCI 的驱动版本，或临时关闭内核隔离后重试，并运行 collect-diag.ps1 取证",
        status, win32Text, win11Text);
  return goError("NetFilter 驱动注册或启动失败，NF=%d，Win32=%v", status, win32Text);
}

void SdkDriver::Close() {
  // The exchange lets one caller through; a second or concurrent Close returns at once.
  if (!ready_.exchange(false)) return;
  active_.store(false);
  // Waits about 200 ms at most (40 times 5 ms) for a running drain, then goes on regardless. New
  // drains already stop at the ready_ check.
  for (int i = 0; i < kCloseDrainWaits && replies_.draining(); ++i) std::this_thread::sleep_for(kCloseDrainPause);
  log_.record("NetFilter 驱动关闭（Close）");
  // Uses the folder startLocked saved, so the removal works from the same one as the write.
  if (udpRuleMode_ == UdpRuleMode::Proxy) removeUDPSessionFlag(safetyInputs(executableFolder_));
  {
    std::lock_guard lock(policyMu_);
    // Both lists are emptied and published, so callbacks match no process and a later Start does
    // not inherit the old policy.
    processNames_.clear();
    processIDs_.clear();
    publishPolicyLocked();
    (void)entry_.deleteRules();
    (void)entry_.free();
  }
  // Cleared before the replies: a drain that outlasted the wait finds its endpoint unknown after
  // its current pass and stops.
  endpoints_.clear();
  replies_.clear();
  pool_.close();
  // The options block stays until the binding is destroyed: a callback that got past its
  // active check just before this Close may still hand it to the library.
}

// Replaces the whole snapshot instead of editing it, so a callback holding the old one can finish
// with it. Callers hold policyMu_, which guards both lists.
void SdkDriver::publishPolicyLocked() { policy_.store(makePolicySnapshot(processNames_, processIDs_)); }

// Sends the full rule set each time, not the change. With no names and no ids the rules are
// deleted, including the TCP record that reports connects.
Status SdkDriver::applyPolicyLocked() {
  if (processNames_.empty() && processIDs_.empty()) {
    const int32_t status = entry_.deleteRules();
    if (status != 0) return goError("清空 NetFilter 策略失败: %d", status);
    return {};
  }
  const UdpRuleMode mode = resolveUDPRuleMode(options_.environment("ZUNDRA_UDP_MODE"));
  std::vector<int64_t> ids(processIDs_.begin(), processIDs_.end());
  std::vector<uint8_t> rules = buildPolicyRules(processNames_, ids, mode);
  // Counted from the packed bytes because blank names produce no record. Two names and one id in
  // proxy mode give 4 records, 2412 bytes; direct mode gives 1.
  const size_t count = rules.size() / kRuleSize;
  const int32_t status = entry_.setRules(reinterpret_cast<Word>(rules.data()), static_cast<Word>(count));
  if (status != 0) return goError("同步 NetFilter 策略失败: %d", status);
  if (mode == UdpRuleMode::Direct) {
    log_.record(goFormat("策略已应用：UDP 模式=direct（默认安全模式：不下发 UDP 规则，UDP 直连、不进内核逐包管线，规避厂商 "
                         "UDP 注入路径 0x50），仅 TCP 全局 connect 指示 names=%d pids=%d 共 %d 条",
                         processNames_.size(), processIDs_.size(), count));
  } else {
    log_.record(goFormat("策略已应用：UDP 模式=proxy（手动启用：TCP 全局 connect 指示 + UDP 进程规则 names=%d pids=%d 共 %d 条）",
                         processNames_.size(), processIDs_.size(), count));
  }
  return {};
}

// Replaces the names and keeps the ids added one by one. When the driver is not ready nothing is
// stored. The snapshot and name cache are updated before the rules go out, so callbacks can
// already decide when the driver applies them.
Status SdkDriver::SetPolicy(const std::vector<std::string>& names, bool /*blockLocal*/) {
  if (!ready_.load()) return Error(kNotReady);
  std::lock_guard lock(policyMu_);
  processNames_ = names;
  publishPolicyLocked();
  names_.refresh();
  return applyPolicyLocked();
}

// Unlike SetPolicy, this keeps the id even when the driver is not ready: the caller gets an error,
// but the id is published and goes out with the next policy call after a start.
Status SdkDriver::AddProcess(int64_t pid) {
  if (pid < 1) return Error("进程 ID 无效");
  std::lock_guard lock(policyMu_);
  processIDs_.insert(pid);
  publishPolicyLocked();
  // Caches the name now instead of waiting for the refresher; an empty result means it is unknown
  // and is not stored.
  if (std::string name = names_.resolve(pid); !name.empty()) names_.cache(pid, name);
  if (!ready_.load()) return Error(kNotReady);
  return applyPolicyLocked();
}

Status SdkDriver::RemoveProcess(int64_t pid) {
  std::lock_guard lock(policyMu_);
  processIDs_.erase(pid);
  publishPolicyLocked();
  // Not an error here, as no rules are in force to be withdrawn.
  if (!ready_.load()) return {};
  return applyPolicyLocked();
}

// True means only that the reply was queued; a later drain may still drop it. Refused are empty
// payloads, addresses that are not 4 or 16 bytes, endpoints not in endpoints_, and full queues.
bool SdkDriver::QueueUDPReply(uint64_t endpoint, std::span<const uint8_t> ip, uint16_t port,
                              std::span<const uint8_t> payload) {
  if (!ready_.load()) return false;
  auto address = makeSockaddr(ip, port);
  if (!address || payload.empty() || !endpoints_.contains(endpoint)) return false;
  return replies_.queue(endpoint, *address, payload);
}

bool SdkDriver::filters(int64_t pid) {
  // The local pointer keeps the snapshot alive during the check, even if a policy call publishes a
  // new one meanwhile.
  auto snapshot = policy();
  return shouldFilterPID(snapshot.get(), names_, pid);
}

std::unique_ptr<NetFilterDriver> newSdkNetFilterDriver(InterceptionEvents& events) {
  // Empty options make the constructor choose the system host, name lookup, clock and data
  // directory.
  return std::make_unique<SdkDriver>(events, SdkDriver::Options{});
}

}  // namespace zundra::nf
