#include "service/service_runtime.h"

#include "base/go_format.h"
#include "common/ids.h"
#include "platform/process.h"
#include "service/host_region.h"
#include "service/node_health.h"
#include "service/node_store.h"
#include "service/pipe_server.h"
#include "service/process_scanner.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {

namespace {

constexpr auto kTaskStopLimit = std::chrono::seconds(10);
constexpr auto kShutdownDelay = std::chrono::milliseconds(200);

// Starts a recovery pass while the recovery part exists; does nothing once it is gone.
RecoveryStarter recoveryStarter(const std::shared_ptr<ProxyHostRecovery>& recovery) {
  return [weak = std::weak_ptr<ProxyHostRecovery>(recovery)] {
    if (auto alive = weak.lock()) alive->start();
  };
}

ServiceResponse answerFor(const ServiceRequest& request) {
  ServiceResponse response;
  response.version = ProtocolVersion;
  response.requestId = request.requestId;
  return response;
}

NodeRecord testWithDefaultRegions(std::stop_token stop, const NodeRecord& node) {
  return TestNode(stop, node, defaultRegionDatabase());
}

}  // namespace

Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime() {
  ServiceRuntimeParts parts;
  parts.logger = std::make_shared<FileLogger>();
  setRandomFailureReporter([logger = parts.logger](std::string_view text) { logger->Fail(text); });
  auto store = NewNodeStore(parts.logger);
  if (!store.ok()) return store.error();
  parts.store = std::move(*store);
  parts.supervisor = ProxyHostSupervisor::Create(parts.logger);
  return NewServiceRuntime(std::move(parts));
}

Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime(ServiceRuntimeParts parts) {
  auto loaded = parts.store->Load();
  if (!loaded.ok()) {
    (void)parts.store->Close();
    return loaded.error();
  }
  return std::make_shared<ServiceRuntime>(std::move(parts), std::move(*loaded));
}

ServiceRuntime::ServiceRuntime(ServiceRuntimeParts parts, StoredProfile loaded)
    : logger_(std::move(parts.logger)),
      store_(std::move(parts.store)),
      capture_(std::move(parts.capture)),
      configuration_(std::move(loaded.nodes), std::move(loaded.settings)),
      processes_(allocator_),
      proxyHost_(logger_, std::move(parts.supervisor), configuration_, parts.clock),
      recovery_(std::make_shared<ProxyHostRecovery>(logger_, configuration_, allocator_, processes_, proxyHost_,
                                                    operationGate, [this] { return stopCtx(); }, parts.timings)),
      traffic_(logger_, allocator_, proxyHost_.supervisor(), parts.timings),
      health_(logger_, configuration_, proxyHost_, recoveryStarter(recovery_), parts.timings),
      snapshots_(allocator_, processes_, configuration_, proxyHost_, parts.clock),
      changes_(logger_, operationGate),
      dispatcher_(logger_),
      latestProcesses_(std::make_shared<LatestProcesses>()),
      changeHandling_(std::make_shared<ProcessChangeHandling>(logger_, configuration_, allocator_, processes_,
                                                              proxyHost_.supervisor(), latestProcesses_, capture_,
                                                              recoveryStarter(recovery_))),
      commands_(logger_, *store_, configuration_, allocator_, processes_, proxyHost_, snapshots_, operationGate,
                recoveryStarter(recovery_), std::move(parts.random)),
      nodeTests_(logger_, *store_, configuration_, allocator_, processes_, proxyHost_, snapshots_, operationGate,
                 parts.nodeTest ? std::move(parts.nodeTest) : testWithDefaultRegions),
      repair_(logger_, std::move(parts.markerDirectory)),
      tasks_([this](const std::string& failure) { reportTaskFailure(failure); }),
      sideTasks_([this](const std::string& failure) { reportTaskFailure(failure); }) {
  dispatcher_.setHandler(ServiceCommand::GetSnapshot,
                         [this](std::stop_token, const ServiceRequest& r) { return snapshots_.answer(r); });
  dispatcher_.setHandler(ServiceCommand::ResolveProcess,
                         [this](std::stop_token, const ServiceRequest& r) { return resolveProcess(r, capture_); });
  dispatcher_.setHandler(ServiceCommand::Shutdown,
                         [this](std::stop_token s, const ServiceRequest& r) { return shutdownService(s, r); });
  dispatcher_.setHandler(ServiceCommand::RepairNetwork,
                         [this](std::stop_token s, const ServiceRequest& r) { return repair_.repairNetwork(s, r); });
  commands_.registerWith(dispatcher_);
  nodeTests_.registerWith(dispatcher_);
  changes_.setHandler(changeHandling_);
  // An unexpected exit of the proxy host leads into recovery.
  proxyHost_.supervisor().SetCrashHandler(recoveryStarter(recovery_));
  // Passwords the machine secret cannot open stay stored; the user must hear why nodes fail.
  proxyHost_.setHealthNote([store = store_]() -> std::string {
    size_t unreadable = store->UnreadablePasswordCount();
    if (unreadable == 0) return {};
    return goFormat("%d 个节点的密码无法用本机密钥解密，已保留原密文；请恢复原机器密钥或重新填写密码。", unreadable);
  });
}

ServiceRuntime::~ServiceRuntime() {
  // Recovery uses the parts and the task token below; it ends before any of them goes away.
  tasks_.requestStop();
  recovery_->close();
  proxyHost_.supervisor().SetCrashHandler(nullptr);
}

void ServiceRuntime::reportTaskFailure(const std::string& failure) {
  logger_->Fail(goFormat("后台任务发生未处理异常: %v", failure));
}

Status ServiceRuntime::Start(std::stop_token stop) {
  std::lock_guard startLock(startMu);
  if (started) return okStatus();
  started = true;
  tasks_.renewToken();

  logger_->Info("ZUNDRA2 服务正在启动。");
  const bool active = configuration_.getSettings().isActive;
  if (active) {
    proxyHost_.setHealth(false, false, "代理核心启动中，请稍候。");
  } else {
    proxyHost_.setHealth(false, false, "等待 Quendari 启动监听。");
  }

  // The scanner waits for room in the change queue and drops a change only once the runtime
  // stops, so a slow consumer slows the scanner down instead of losing events.
  auto scanner = std::make_shared<ProcessScanner>(
      logger_, kProcessScanInterval,
      [this](std::stop_token s, const ProcessChange& c) { changes_.enqueueChange(c, s); },
      latestProcesses_->recording(capture_));
  spawn([scanner](std::stop_token s) { scanner->Run(s); });
  spawn([this](std::stop_token s) { changes_.processChangesLoop(s); });
  auto pipeServer = std::make_shared<ServicePipeServer>(
      logger_, [this](std::stop_token s, const ServiceRequest& r) { return handleRequest(s, r); });
  spawn([pipeServer](std::stop_token s) { pipeServer->Run(s); });
  spawn([this](std::stop_token s) { traffic_.trafficLoop(s); });
  spawn([this](std::stop_token s) { health_.healthLoop(s); });

  if (active) {
    if (proxyHost_.bringUp(stop)) {
      recovery_->replayBootPendings(stop);
    } else {
      recovery_->start();
    }
  } else {
    logger_->Info("激活状态为关闭，服务待命，等待界面激活后拉起代理宿主。");
  }
  return okStatus();
}

void ServiceRuntime::Stop() {
  {
    std::lock_guard startLock(startMu);
    if (!started) return;
    started = false;
  }
  tasks_.requestStop();
  if (!waitTasks(kTaskStopLimit)) logger_->Warn("后台任务未能在时限内结束。");
  // A recovery pass sees the same token; waiting for it means no proxy host is started behind
  // the stop below and no game is frozen after the kill below.
  if (!recovery_->waitIdle(kTaskStopLimit)) logger_->Warn("后台任务未能在时限内结束。");
  // Every assigned, pending and blocked process dies with its tree; processes this service
  // only suspended are left as they are.
  for (int64_t pid : withGate([this] { return processes_.releaseAll(); })) platform::KillTree(pid);
  proxyHost_.stop();
  logger_->Info("ZUNDRA2 服务已停止。");
}

void ServiceRuntime::Close() {
  Stop();
  // Finds nothing running when Stop already stopped it.
  proxyHost_.stop();
  if (store_) (void)store_->Close();
}

void ServiceRuntime::EnableRemoteShutdown() {
  std::lock_guard lock(startMu);
  allowShutdown = true;
}

bool ServiceRuntime::remoteShutdownAllowed() {
  std::lock_guard lock(startMu);
  return allowShutdown;
}

void ServiceRuntime::RequestShutdown() { shutdownCh.raise(); }

void ServiceRuntime::spawn(TaskGroup::Action action) {
  if (Status spawned = tasks_.spawn(std::move(action)); !spawned) reportTaskFailure(spawned.error().text());
}

bool ServiceRuntime::waitTasks(std::chrono::milliseconds limit) { return tasks_.waitFor(limit); }

ServiceResponse ServiceRuntime::shutdownService(std::stop_token, const ServiceRequest& request) {
  ServiceResponse response = answerFor(request);
  if (!remoteShutdownAllowed()) {
    response.success = false;
    response.errorCode = "SHUTDOWN_NOT_ALLOWED";
    response.message = "系统服务模式下不接受界面关闭请求。";
    return response;
  }
  logger_->Info("收到界面的优雅退出请求。");
  // The answer goes out first; the console entry closes the runtime once the signal rises.
  Status delayed = sideTasks_.spawn([this](std::stop_token stop) {
    if (sleepFor(stop, kShutdownDelay)) RequestShutdown();
  });
  if (!delayed) reportTaskFailure(delayed.error().text());
  response.success = true;
  response.message = "服务正在退出。";
  return response;
}

}  // namespace zundra
