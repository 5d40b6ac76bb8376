#include "service/service_runtime.h"

#include <thread>

#include "base/failure.h"
#include "base/go_format.h"
#include "core/allocation.h"
#include "platform/process.h"
#include "service/node_store.h"
#include "service/pipe_server.h"
#include "service/process_scanner.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {

namespace {

constexpr auto kTaskStopLimit = std::chrono::seconds(10);
constexpr auto kShutdownDelay = std::chrono::milliseconds(200);

ServiceResponse answerFor(const ServiceRequest& request) {
  ServiceResponse response;
  response.version = ProtocolVersion;
  response.requestId = request.requestId;
  return response;
}

}  // namespace

Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime() {
  std::shared_ptr<ServiceRuntime> runtime(new ServiceRuntime());
  runtime->logger = std::make_shared<FileLogger>();
  runtime->allocator = std::make_shared<AllocationEngine>();
  auto store = NewNodeStore(runtime->logger);
  if (!store.ok()) return store.error();
  auto loaded = (*store)->Load();
  if (!loaded.ok()) {
    (void)(*store)->Close();
    return loaded.error();
  }
  runtime->store = std::move(*store);
  // Not shared with any task yet, so no lock is needed.
  runtime->nodes = std::move(loaded->nodes);
  runtime->settings = std::move(loaded->settings);
  runtime->health.serviceHealthy = true;
  runtime->proxyHost = ProxyHostSupervisor::Create(runtime->logger);
  // The crash handler (the recovery pass) is set here once recovery exists.
  return runtime;
}

ServiceRuntime::ServiceRuntime() = default;
ServiceRuntime::~ServiceRuntime() = default;

std::stop_token ServiceRuntime::stopCtx() const {
  std::lock_guard lock(stopMu);
  return stopCancel.get_token();
}

Status ServiceRuntime::Start(std::stop_token stop) {
  std::lock_guard startLock(startMu);
  if (started) return okStatus();
  started = true;
  {
    std::lock_guard lock(stopMu);
    stopCancel = std::stop_source();
  }

  logger->Info("ZUNDRA2 服务正在启动。");
  const bool active = getSettings().isActive;
  if (active) {
    setHealth(false, false, "代理核心启动中，请稍候。");
  } else {
    setHealth(false, false, "等待 Quendari 启动监听。");
  }

  // Tracked tasks, in this order, each on the runtime's own token: the process scanner, the
  // change consumer, the pipe server, the traffic loop and the health loop. Each joins here
  // when its module exists.
  // The scanner waits for room in the change queue and drops a change only once the runtime
  // stops, so a slow consumer slows the scanner down instead of losing events.
  auto scanner = std::make_shared<ProcessScanner>(
      logger, kProcessScanInterval, [this](std::stop_token, const ProcessChange& c) { enqueueChange(c); });
  spawn([scanner](std::stop_token s) { scanner->Run(s); });
  spawn([this](std::stop_token s) { processChangesLoop(s); });
  auto pipeServer = std::make_shared<ServicePipeServer>(
      logger, [this](std::stop_token s, const ServiceRequest& r) { return handleRequest(s, r); });
  spawn([pipeServer](std::stop_token s) { pipeServer->Run(s); });

  if (active) {
    // Neither failure fails Start: the service keeps listening and recovery takes over.
    constexpr std::string_view kNotReady = "代理核心未就绪，目标进程将保持阻断或暂停。";
    if (Status hostStarted = proxyHost->Start(stop); !hostStarted) {
      logger->Warn("代理宿主暂时不可用，服务将继续监听并自动恢复。", hostStarted.error());
      setHealth(false, false, std::string(kNotReady));
    } else if (Status synced = syncPolicy(stop); !synced) {
      logger->Warn("初始策略同步失败，服务将自动恢复。", synced.error());
      setHealth(false, false, std::string(kNotReady));
    } else {
      setHealth(true, proxyHost->DriverReady(), "服务和代理核心运行正常。");
    }
    // Recovery after a failure and the boot replay of pending processes join here.
  } else {
    logger->Info("激活状态为关闭，服务待命，等待界面激活后拉起代理宿主。");
  }
  return okStatus();
}

void ServiceRuntime::Stop() {
  {
    std::lock_guard startLock(startMu);
    if (!started) return;
    started = false;
  }
  {
    std::lock_guard lock(stopMu);
    stopCancel.request_stop();
  }
  if (!waitTasks(kTaskStopLimit)) logger->Warn("后台任务未能在时限内结束。");
  // Every assigned, pending and blocked process dies with its tree; processes this service
  // only suspended are left as they are.
  for (int64_t pid : withGate([this] { return releaseManagedProcesses(); })) platform::KillTree(pid);
  (void)proxyHost->Stop(std::stop_token());
  logger->Info("ZUNDRA2 服务已停止。");
}

void ServiceRuntime::Close() {
  Stop();
  // Finds nothing running when Stop already stopped it.
  (void)proxyHost->Stop(std::stop_token());
  if (store) (void)store->Close();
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

void ServiceRuntime::spawn(std::function<void(std::stop_token)> action) {
  wg.add(1);
  try {
    std::thread([self = shared_from_this(), action = std::move(action), stop = stopCtx()] {
      try {
        action(stop);
      } catch (...) {
        self->logger->Fail(goFormat("后台任务发生未处理异常: %v", currentFailureText()));
      }
      self->wg.done();
    }).detach();
  } catch (...) {
    wg.done();
    logger->Fail(goFormat("后台任务发生未处理异常: %v", currentFailureText()));
  }
}

bool ServiceRuntime::waitTasks(std::chrono::milliseconds limit) { return wg.waitFor(limit); }

bool ServiceRuntime::enqueueChange(ProcessChange change) {
  return processChanges.push(std::move(change), stopCtx());
}

void ServiceRuntime::processChangesLoop(std::stop_token stop) {
  while (auto change = processChanges.pop(stop)) {
    dispatchChange(stop, *change);
  }
}

void ServiceRuntime::dispatchChange(std::stop_token stop, const ProcessChange& change) {
  try {
    std::lock_guard gate(operationGate);
    if (change.started) {
      handleStarted(stop, change.process);
    } else {
      handleStopped(stop, change.process);
    }
  } catch (...) {
    logger->Warn(goFormat("处理进程变化失败: %v", currentFailureText()));
  }
}

ServiceResponse ServiceRuntime::shutdownService(std::stop_token stop, const ServiceRequest& request) {
  (void)stop;
  ServiceResponse response = answerFor(request);
  if (!remoteShutdownAllowed()) {
    response.success = false;
    response.errorCode = "SHUTDOWN_NOT_ALLOWED";
    response.message = "系统服务模式下不接受界面关闭请求。";
    return response;
  }
  logger->Info("收到界面的优雅退出请求。");
  // The answer goes out first; the console entry closes the runtime once the signal rises.
  std::thread([self = shared_from_this()] {
    try {
      std::this_thread::sleep_for(kShutdownDelay);
      self->RequestShutdown();
    } catch (...) {
    }
  }).detach();
  response.success = true;
  response.message = "服务正在退出。";
  return response;
}

}  // namespace zundra
