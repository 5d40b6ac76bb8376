/*
 * Runs the proxy host as a child process and exchanges one JSON line per request and answer with
 * it over a control pipe. Start creates the pipe, launches the child, waits for it to connect and
 * sends the Start command; background tasks drain its output and watch for its exit. The lifecycle
 * gate serializes starts, the request gate serializes exchanges, and mu guards the fields naming
 * the current child, pipe and reader. A broken exchange closes the channel but leaves the child,
 * while stopProcess ends both.
 */
#include "service/proxy_host_supervisor.h"

#include <filesystem>
#include <span>
#include <thread>
#include <utility>

#include "base/bounded_queue.h"
#include "base/buffered_io.h"
#include "base/failure.h"
#include "base/go_format.h"
#include "common/ids.h"
#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/pipe.h"
#include "service/app_paths.h"

namespace zundra {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 60s;
constexpr auto kStartCommandTimeout = 30s;
constexpr auto kShutdownGrace = 5s;
// Replaces the longer grace in Stop when the Shutdown request got no usable answer.
constexpr auto kShortGrace = 2s;
// Time for the drainer to store the final error lines of a killed child before they are quoted.
constexpr auto kStderrSettle = 200ms;
// How often a wait that also watches the child's exit looks at it.
constexpr auto kExitPollInterval = 50ms;

constexpr size_t kAnswerBufferSize = 16 * 1024;
// An answer carries at most one traffic sample per queried process; far below this bound.
constexpr size_t kMaxAnswerLine = 16 * 1024 * 1024;
constexpr size_t kOutputBufferSize = 64 * 1024;
constexpr size_t kMaxOutputLine = 1024 * 1024;
constexpr size_t kStderrTailLines = 5;

constexpr std::string_view kResponseTimeoutText = "代理宿主响应超时。";
constexpr std::string_view kControlPipePrefix = "ZUNDRA2.ProxyHost.";
constexpr std::string_view kControlPipeVariable = "ZUNDRA2_CONTROL_PIPE";
constexpr std::string_view kDataDirVariable = "ZUNDRA2_DATA_DIR";

// The first letter is lowered so the system text reads on after the path: "Access is denied."
// becomes "access is denied.".
Error statError(const std::string& path, const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error("stat " + path + ": " + text, ErrorKind::NotFound);
}

}  // namespace

std::shared_ptr<ProxyHostSupervisor> ProxyHostSupervisor::Create(std::shared_ptr<FileLogger> logger) {
  return std::shared_ptr<ProxyHostSupervisor>(new ProxyHostSupervisor(std::move(logger)));
}

ProxyHostSupervisor::ProxyHostSupervisor(std::shared_ptr<FileLogger> log)
    : logger(std::move(log)), tasks([this](const std::string& failure) {
        logger->Fail(goFormat("后台任务发生未处理异常: %v", failure));
      }) {}

ProxyHostSupervisor::~ProxyHostSupervisor() {
  // A child left running would keep its drainers and exit watcher busy: it goes first, then
  // the tasks are joined.
  stopProcess();
}

// The handler runs after an exit that nobody asked for. It is copied at that moment, so a handler
// set later applies to the next exit.
void ProxyHostSupervisor::SetCrashHandler(std::function<void()> handler) {
  std::lock_guard lock(mu);
  crashed = std::move(handler);
}

bool ProxyHostSupervisor::IsHealthy() {
  std::lock_guard lock(mu);
  return running;
}

bool ProxyHostSupervisor::IsStarting() {
  std::lock_guard lock(mu);
  return starting;
}

bool ProxyHostSupervisor::DriverReady() {
  std::lock_guard lock(mu);
  return driverReady;
}

Status ProxyHostSupervisor::Start(std::stop_token stop) {
  // Held for the whole start: a second caller waits, then finds the host healthy and returns
  // success without launching another.
  std::lock_guard lifecycle(lifecycleGate);
  if (IsHealthy()) return okStatus();
  {
    std::lock_guard lock(mu);
    starting = true;
  }
  // Clears the flag on every return path. Declared after the lifecycle gate, it is destroyed
  // first, so it cannot clear the flag that a following Start has just set.
  struct ClearStarting {
    ProxyHostSupervisor* self;
    ~ClearStarting() {
      std::lock_guard lock(self->mu);
      self->starting = false;
    }
  } clearStarting{this};

  const std::string path = ProxyHostPath();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return goError("找不到代理宿主: %s: %v", path, statError(path, ec));

  // A child whose channel broke may still be running. It gets time to leave by itself and is
  // killed only if it does not, so two hosts do not run side by side.
  if (Status previous = stopGracefully(); !previous) {
    logger->Warn("旧代理宿主未能优雅退出，将强制结束。", previous.error());
    stopProcess();
  }

  const std::string pipeName = std::string(kControlPipePrefix) + newID();
  // The pipe exists before the child is launched, since the child learns its name from the
  // environment and may connect at once.
  auto created = platform::CreateControlPipe(pipeName);
  if (!created) return created.error().wrap("创建控制管道失败");
  std::shared_ptr<platform::PipeConn> controlPipe = std::move(*created);

  auto child = std::make_shared<platform::ChildProcess>(path, std::vector<std::string>{});
  child->SetWorkingDirectory(std::filesystem::path(path).parent_path().string());
  std::vector<std::string> environment = platform::CurrentEnvironment();
  environment.push_back(std::string(kControlPipeVariable) + "=" + pipeName);
  // The child runs in its own folder, where a relative data directory names another one: it
  // gets the service's own, made absolute.
  if (!trim(platform::GetEnvOrEmpty(kDataDirVariable)).empty())
    environment.push_back(std::string(kDataDirVariable) + "=" + DataDirectory());
  child->SetEnvironment(std::move(environment));
  auto stdoutPipe = child->StdoutPipe();
  if (!stdoutPipe) {
    (void)controlPipe->Close();
    return stdoutPipe.error().wrap("捕获标准输出失败");
  }
  auto stderrPipe = child->StderrPipe();
  if (!stderrPipe) {
    (void)controlPipe->Close();
    return stderrPipe.error().wrap("捕获错误输出失败");
  }
  if (Status started = child->Start(); !started) {
    (void)controlPipe->Close();
    return started.error().wrap("无法启动代理宿主");
  }

  auto exitSignal = std::make_shared<OneShotSignal>();
  {
    // The fields change together under mu, so an exchange cannot pair the pipe of one start with
    // the reader of another. Up to here nothing shared refers to the new child, which is why the
    // earlier failures just close the local pipe.
    std::lock_guard lock(mu);
    cmd = child;
    pipe = controlPipe;
    // The reader lives as long as its pipe: bytes it has buffered past one line would be lost if
    // each exchange made its own.
    reader = std::make_shared<LineReader>(*controlPipe, kAnswerBufferSize, kMaxAnswerLine);
    running = false;
    stopping = false;
    driverReady = false;
    exitCh = exitSignal;
  }
  {
    std::lock_guard lock(stderrMu);
    // A failed connection quotes this tail, so lines left by the previous child are dropped before
    // the new drainers start.
    stderrTail.clear();
  }

  const int64_t pid = child->pid();
  std::shared_ptr<ByteReader> out = std::move(*stdoutPipe);
  std::shared_ptr<ByteReader> err = std::move(*stderrPipe);
  // Both streams are drained from the start; a child writing to a full output pipe would block,
  // perhaps before it connects.
  Status watched = tasks.spawn([this, out, pid](std::stop_token) { drainOutput(*out, pid, false); });
  if (watched) watched = tasks.spawn([this, err, pid](std::stop_token) { drainOutput(*err, pid, true); });
  if (watched) watched = tasks.spawn([this, child, exitSignal](std::stop_token) { watchExit(child, exitSignal); });
  if (!watched) {
    // Without its exit watcher the child could never be reaped or noticed: give it up.
    stopProcess();
    return watched.error().wrap("无法启动代理宿主");
  }

  if (Status connected = waitForConnection(stop, controlPipe, exitSignal); !connected) {
    // The child is killed before the tail is read, so its error stream ends and the drainer can
    // finish during the short sleep.
    stopProcess();
    std::this_thread::sleep_for(kStderrSettle);  // let the last error lines arrive
    const std::string output = stderrSnapshot();
    if (!output.empty()) return goError("等待代理宿主连接失败: %v（代理宿主输出: %s）", connected.error(), output);
    return connected.error().wrap("等待代理宿主连接失败");
  }
  {
    std::lock_guard lock(mu);
    // Set before the Start command because sendCore refuses to send while running is false. Until
    // the command succeeds, the host counts as healthy and starting at once.
    running = true;
  }

  ProxyHostRequest startRequest;
  startRequest.command = ProxyHostCommand::Start;
  auto answer = sendWithTimeout(stop, kStartCommandTimeout, startRequest);
  if (!answer) {
    stopProcess();
    return answer.error();
  }
  // An answer that says no is a failed start as well: the child is stopped, so the next Start
  // begins anew.
  if (!answer->success) {
    stopProcess();
    return Error(answer->message);
  }
  {
    std::lock_guard lock(mu);
    driverReady = answer->driverReady;
  }
  logger->Info(goFormat("代理宿主已启动，PID=%d，驱动=%t。", pid, answer->driverReady));
  return okStatus();
}

// Leaves the blocking wait to a task of its own, so this thread can watch for a stop, an early
// exit of the child and the deadline. On each of the three it closes the pipe and returns an
// error.
Status ProxyHostSupervisor::waitForConnection(std::stop_token stop, const std::shared_ptr<platform::PipeConn>& controlPipe,
                                              const std::shared_ptr<OneShotSignal>& exitSignal) {
  // Room for one report, so the waiter never blocks even when nobody reads it any more.
  auto report = std::make_shared<BoundedQueue<Status>>(1);
  Status waiting = tasks.spawn([controlPipe, report](std::stop_token) {
    Status connected;
    try {
      connected = controlPipe->WaitForConnection();
    } catch (...) {
      // An exception is turned into a report; without one the caller would keep polling until the
      // deadline.
      connected = Error(currentFailureText());
    }
    report->offer(std::move(connected));
  });
  if (!waiting) {
    (void)controlPipe->Close();
    return waiting;
  }

  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    // Looked at first, so a connection that arrives in the same interval as a stop or an exit
    // still counts.
    if (auto connected = report->popFor(stop, kExitPollInterval)) return *connected;
    if (stop.stop_requested()) {
      (void)controlPipe->Close();
      return canceledError();
    }
    if (exitSignal->isRaised()) {
      (void)controlPipe->Close();
      return Error("代理宿主进程启动后立即退出。");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)controlPipe->Close();
      return Error("等待代理宿主连接超时。", ErrorKind::Timeout);
    }
  }
}

Result<ProxyHostResponse> ProxyHostSupervisor::sendWithTimeout(std::stop_token stop, std::chrono::milliseconds timeout,
                                                               ProxyHostRequest request) {
  // One exchange at a time, because the next line read is taken as the answer to the last line
  // written. The time-out starts after this lock: a caller with a 5-second limit that waits 3
  // seconds here still has its full 5.
  std::lock_guard gate(requestGate);
  return sendCore(stop, timeout, std::move(request));
}

// Sends one request and waits for its answer; the caller must hold requestGate. A refusal by the
// host is a normal result with success false, while an error means that no usable answer came.
// Failures that may leave the channel out of step close it through invalidate.
Result<ProxyHostResponse> ProxyHostSupervisor::sendCore(std::stop_token stop, std::chrono::milliseconds timeout,
                                                        ProxyHostRequest request) {
  std::shared_ptr<platform::PipeConn> channel;
  std::shared_ptr<LineReader> answers;
  {
    // Pipe and reader are copied under mu and used without it, so state queries do not wait for a
    // slow exchange.
    std::lock_guard lock(mu);
    if (running) {
      channel = pipe;
      answers = reader;
    }
  }
  if (!channel || !answers) return Error("代理宿主未运行。");

  if (request.version == 0) request.version = 1;
  // The id is needed to match the answer below, so a request without one is given a new one here.
  if (request.requestId.empty()) request.requestId = newID();
  std::string line = encodeJson(request);
  line.push_back('\n');

  // The I/O task may outlive this exchange (time-out, stop) until the pipe is closed; its
  // report queue has room for its one result, so it always finishes.
  auto report = std::make_shared<BoundedQueue<ioResult>>(1);
  // The task shares ownership of pipe and reader, so both stay alive for it even when the caller
  // has given up and the fields have been cleared.
  Status exchanging = tasks.spawn([channel, answers, report, line = std::move(line), timeout](std::stop_token) {
    auto finish = [&](Result<ProxyHostResponse> result, bool timedOut = false) {
      report->offer(ioResult{std::move(result), timedOut});
    };
    try {
      // Writing and reading share one deadline: with a limit of 10 seconds, a write that takes 2
      // leaves 8 for the answer.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      channel->SetWriteDeadline(deadline);
      channel->SetReadDeadline(deadline);
      auto written = channel->write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      if (!written) return finish(written.error().wrap("写入控制请求失败"));
      auto read = answers->readLine();
      // The read deadline is the exchange's time-out: report it as that, whichever of the two
      // notices it first.
      if (!read && read.error().is(ErrorKind::Timeout)) {
        return finish(Error(std::string(kResponseTimeoutText), ErrorKind::Timeout), true);
      }
      if (!read) return finish(read.error().wrap("代理宿主已断开"));
      if (read->tooLong) return finish(Error("line too long").wrap("代理宿主返回无效消息"));
      const std::string_view text = trimView(read->text);
      // Text is looked at before the newline, so a last answer cut off by the end of the stream is
      // still decoded. A blank line with a newline counts as an empty answer, one without it as a
      // disconnect.
      if (!text.empty()) {
        ProxyHostResponse response;
        if (Status decoded = decodeJson(text, response); !decoded) {
          return finish(decoded.error().wrap("代理宿主返回无效消息"));
        }
        return finish(std::move(response));
      }
      if (!read->newline) return finish(endOfStream().wrap("代理宿主已断开"));
      finish(Error("代理宿主返回空响应。"));
    } catch (...) {
      finish(Error(currentFailureText()));
    }
  });
  if (!exchanging) return exchanging.error();

  auto reported = report->popFor(stop, timeout);
  // The request may already be written, and its late answer would be read as the answer to the
  // next request. That is why a stop closes the channel, as a time-out does. A result already
  // reported is used even if the stop has fired.
  if (!reported && stop.stop_requested()) {
    invalidate("上下文已取消");
    return canceledError();
  }
  if (!reported || reported->responseTimedOut) {
    invalidate("响应超时");
    return Error(std::string(kResponseTimeoutText), ErrorKind::Timeout);
  }
  Result<ProxyHostResponse>& result = reported->outcome;
  if (!result.ok()) {
    const Error& failure = result.error();
    // No client has opened the pipe yet: the channel itself is still sound.
    if (platform::IsPipeListeningError(failure)) return failure;
    invalidate(failure.text());
    return failure;
  }
  ProxyHostResponse response = std::move(result.value());
  // A foreign id means that requests and answers are out of step, and reading on would not bring
  // them back together.
  if (response.requestId != request.requestId) {
    invalidate("响应 ID 不匹配");
    return Error("代理宿主响应 ID 不匹配。");
  }
  {
    std::lock_guard lock(mu);
    // Every matching answer refreshes the driver state, whatever the command and even when the
    // host refused it.
    driverReady = response.driverReady;
  }
  return response;
}

// Gives up the control channel after a failed exchange. Since cmd stays set, watchExit still
// recognizes the child when it ends, and the next Start can wait for it.
void ProxyHostSupervisor::invalidate(std::string_view reason) {
  std::shared_ptr<platform::PipeConn> taken;
  {
    std::lock_guard lock(mu);
    // Already given up or stopped: one broken channel leads to one warning.
    if (!running) return;
    running = false;
    driverReady = false;
    taken = std::move(pipe);
    pipe.reset();
    reader.reset();
  }
  // The child is left alone: it notices the closed pipe and ends itself.
  if (taken) (void)taken->Close();
  logger->Warn(std::string("代理宿主控制通道已失效：").append(reason));
}

Status ProxyHostSupervisor::Stop(std::stop_token stop) {
  std::shared_ptr<OneShotSignal> exitSignal;
  bool connected = false;
  {
    std::lock_guard lock(mu);
    // Set before the Shutdown request, so watchExit takes the coming exit as wanted and does not
    // call the crash handler.
    stopping = true;
    exitSignal = exitCh;
    connected = running;
  }
  // Without a channel the child cannot be asked to leave, so it is killed below with no grace
  // period.
  if (connected) {
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace);
    ProxyHostRequest shutdown;
    shutdown.command = ProxyHostCommand::Shutdown;
    if (auto answer = sendWithTimeout(stop, kProxyHostExchangeTimeout, shutdown); !answer) {
      logger->Warn("代理宿主未能正常停止，等待其自行退出。", answer.error());
      grace = kShortGrace;
    }
    if (exitSignal && !exitSignal->waitFor(grace)) {
      logger->Warn("代理宿主未在宽限期内退出，将强制结束（驱动规则可能需要重启网络适配器恢复）。");
    }
  }
  // Also runs after an orderly exit, where it clears the fields that still name the old child and
  // pipe.
  stopProcess();
  return okStatus();
}

// Asks the previous child to leave and waits for it, but does not kill it: an error tells Start to
// do that. A child that has already exited has its signal raised and costs no waiting.
Status ProxyHostSupervisor::stopGracefully() {
  std::shared_ptr<OneShotSignal> exitSignal;
  std::shared_ptr<platform::ChildProcess> child;
  bool connected = false;
  {
    std::lock_guard lock(mu);
    exitSignal = exitCh;
    child = cmd;
    connected = running;
  }
  // Nothing to wait for on the first start or after stopProcess has taken the child.
  if (!child || !exitSignal) return okStatus();
  if (connected) {
    ProxyHostRequest shutdown;
    shutdown.command = ProxyHostCommand::Shutdown;
    if (auto answer = sendWithTimeout(std::stop_token(), kProxyHostExchangeTimeout, shutdown); !answer) {
      logger->Warn("代理宿主 Shutdown 握手失败，等待其读到管道关闭后自行退出。", answer.error());
    }
  }
  // Waited for even when no request could be sent, because a child whose pipe was closed is
  // expected to end by itself.
  if (!exitSignal->waitFor(kShutdownGrace)) return Error("代理宿主未在宽限期内退出");
  return okStatus();
}

// Takes child and pipe out of the shared fields under mu, then kills and closes them without it.
// As cmd is cleared before the kill, watchExit sees another value there and stays silent. A second
// call finds both empty.
void ProxyHostSupervisor::stopProcess() {
  std::shared_ptr<platform::ChildProcess> child;
  std::shared_ptr<platform::PipeConn> taken;
  {
    std::lock_guard lock(mu);
    driverReady = false;
    child = std::move(cmd);
    cmd.reset();
    taken = std::move(pipe);
    pipe.reset();
    reader.reset();
    running = false;
  }
  if (child) child->KillTree();
  if (taken) (void)taken->Close();
}

// Waits for one child to end and decides whether that was a crash: it was when the child is still
// the current one and no Stop was asked for. This includes a child that ended itself after its
// channel was invalidated.
void ProxyHostSupervisor::watchExit(const std::shared_ptr<platform::ChildProcess>& child,
                                    const std::shared_ptr<OneShotSignal>& exitSignal) {
  try {
    const int exitCode = child->Wait();
    // Raised before mu is taken, so Stop and Start can go on as soon as the child is gone.
    exitSignal->raise();
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      // Killed by stopProcess or replaced by a newer start: nobody needs to hear of it.
      if (cmd != child) return;
      running = false;
      driverReady = false;
      if (stopping) return;
      // Copied here and called without mu, since a handler that asks for the host's state would
      // otherwise deadlock.
      handler = crashed;
    }
    logger->Fail(goFormat("代理宿主异常退出，退出码=%d，错误输出=%q。", exitCode, stderrSnapshot()));
    if (handler) {
      // Gets its own task, so the watcher can finish while the handler is still at work.
      if (Status started = tasks.spawn([handler](std::stop_token) { handler(); }); !started) {
        logger->Fail(goFormat("后台任务发生未处理异常: %v", started.error().text()));
      }
    }
  } catch (...) {
    // Whoever waits for the exit must not wait forever; the task's report logs the failure.
    exitSignal->raise();
    throw;
  }
}

// Logs a stream line by line until it ends; error lines also go into the short tail quoted by
// failure messages. For "a\r\nb" it logs "a" without the carriage return, then "b", and returns
// because no newline followed.
void ProxyHostSupervisor::drainOutput(ByteReader& stream, int64_t pid, bool errorStream) {
  LineReader lines(stream, kOutputBufferSize, kMaxOutputLine);
  for (;;) {
    auto read = lines.readLine();
    if (!read) return;
    // An over-long line has been read past and dropped so the child never blocks on it.
    if (read->tooLong) continue;
    std::string text = std::move(read->text);
    // An empty read without a newline is the end of the stream, while an empty line with one is
    // logged like the rest.
    if (!read->newline && text.empty()) return;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (errorStream) {
      logger->Warn(goFormat("ProxyHost[%d]: %s", pid, text));
      // Taken after logging, so a reader of the tail does not wait for the log write.
      std::lock_guard lock(stderrMu);
      stderrTail.push_back(std::move(text));
      while (stderrTail.size() > kStderrTailLines) stderrTail.pop_front();
    } else {
      logger->Info(goFormat("ProxyHost[%d] 原生输出: %s", pid, text));
    }
    if (!read->newline) return;
  }
}

// Joins the kept error lines, oldest first, into one line for a message: "x" and "y" give "x | y".
// With no lines the result is empty, and Start then leaves the output out of its error.
std::string ProxyHostSupervisor::stderrSnapshot() {
  std::lock_guard lock(stderrMu);
  std::string joined;
  for (const auto& line : stderrTail) {
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  return trim(joined);
}

}  // namespace zundra
