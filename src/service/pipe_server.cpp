#include "service/pipe_server.h"

#include <utility>

#include "base/failure.h"
#include "base/go_format.h"
#include "base/sync.h"
#include "contracts/framing.h"
#include "platform/pipe.h"

namespace zundra {

ServicePipeServer::ServicePipeServer(std::shared_ptr<FileLogger> logger_, Handler handler_,
                                     std::chrono::milliseconds readTimeout_, std::string pipeName_,
                                     std::chrono::milliseconds clientWarningPeriod)
    : logger(std::move(logger_)),
      handler(std::move(handler_)),
      readTimeout(readTimeout_),
      pipeName(std::move(pipeName_)),
      refusedClients(clientWarningPeriod),
      unreadableRequests(clientWarningPeriod),
      unwritableAnswers(clientWarningPeriod),
      busyPipe(clientWarningPeriod),
      // Unbounded: the pipe's instances bound the clients being served. A task gives its
      // instance back before it ends, so under load more tasks than instances may still be
      // finishing, and a bound here would drop clients the pipe had already let in.
      clients([this](const std::string& failure) { reportClientFailure(failure); }) {}

void ServicePipeServer::reportClientFailure(const std::string& failure) {
  logger->Fail(goFormat("处理管道客户端时发生未处理异常: %v", failure));
}

void ServicePipeServer::warnAboutClient(LogRateLimit& limit, std::string_view message, const Error& error) {
  if (auto line = limit.admitLine(std::string(message))) logger->Warn(*line, error);
}

bool ServicePipeServer::sleepCtx(std::stop_token stop, std::chrono::milliseconds d) { return sleepFor(stop, d); }

void ServicePipeServer::Run(std::stop_token stop) {
  std::shared_ptr<platform::PipeConn> pipe;  // the instance waiting for the next client
  // Keeps the pipe in place between instances until every client task has ended, so clients
  // that knock while all instances are busy wait for one instead of finding nothing.
  platform::ServicePipeHold served;
  bool holding = false;
  while (!stop.stop_requested()) {
    if (!holding) {
      // When it fails, creating the instance below fails alike and reports it.
      if (auto held = platform::HoldServicePipe(pipeName)) {
        served = std::move(held).value();
        holding = true;
      }
    }
    if (!pipe) {
      auto created = platform::CreateServicePipe(pipeName);
      if (!created) {
        // Clients holding every instance make this happen at will.
        warnAboutClient(busyPipe, "命名管道监听失败，正在重试。", created.error());
        if (!sleepCtx(stop, kRetryPause)) break;
        continue;
      }
      pipe = std::move(created).value();
    }
    if (Status s = waitForConnection(stop, *pipe); !s) {
      (void)std::exchange(pipe, nullptr)->Close();
      if (stop.stop_requested()) break;
      logger->Warn("等待客户端连接失败，正在重试。", s.error());
      if (!sleepCtx(stop, kRetryPause)) break;
      continue;
    }
    auto client = std::exchange(pipe, nullptr);
    // The next instance is opened while this one is still held: the pipe must not vanish between
    // two clients, or clients already knocking would be turned away. When it cannot be opened
    // now, the top of the loop tries again and reports.
    if (auto next = platform::CreateServicePipe(pipeName)) pipe = std::move(next).value();
    if (Status s = client->ImpersonateAndCheckAdmin(); !s) {
      warnAboutClient(refusedClients, "拒绝了一个无权限的管道客户端。", s.error());
      (void)client->Close();
      continue;
    }
    // Client tasks run on the server's token; the group only keeps count and joins them.
    Status started = clients.spawn([this, stop, client](std::stop_token) {
      try {
        handleClient(stop, client);
      } catch (...) {
        (void)client->Close();
        throw;
      }
    });
    // No thread for this client: it is dropped, the server goes on.
    if (!started) {
      reportClientFailure(started.error().text());
      (void)client->Close();
    }
  }
  if (pipe) (void)pipe->Close();
  clients.wait();
  served.Release();
}

Status ServicePipeServer::waitForConnection(std::stop_token stop, platform::PipeConn& pipe) {
  // Closing the instance is what ends the connection wait when the token fires.
  std::stop_callback closeOnStop(stop, [&pipe] { (void)pipe.Close(); });
  Status s = pipe.WaitForConnection();
  if (stop.stop_requested()) return canceledError();
  return s;
}

void ServicePipeServer::handleClient(std::stop_token stop, std::shared_ptr<platform::PipeConn> pipe) {
  {
    // The watcher: the token closes the pipe, which ends a read or write in progress. Leaving
    // this scope is the client's private stop signal.
    std::stop_callback watcher(stop, [&pipe] { (void)pipe->Close(); });
    while (!stop.stop_requested()) {
      pipe->SetReadDeadline(std::chrono::steady_clock::now() + readTimeout);
      ServiceRequest request;
      if (Status s = ReadMessage(*pipe, request); !s) {
        if (!stop.stop_requested() && !s.error().is(ErrorKind::EndOfStream)) {
          warnAboutClient(unreadableRequests, "读取客户端请求失败。", s.error());
        }
        break;
      }
      ServiceResponse answer;
      if (request.version == ProtocolVersion) {
        answer = handler(stop, request);
      } else {
        // Neither cached nor seen by the runtime.
        answer.requestId = request.requestId;
        answer.success = false;
        answer.errorCode = "VERSION_MISMATCH";
        answer.message = "客户端版本不兼容。";
      }
      if (answer.version == 0) answer.version = ProtocolVersion;
      if (answer.requestId.empty()) answer.requestId = request.requestId;
      if (Status s = WriteMessage(*pipe, answer); !s) {
        if (!stop.stop_requested() && !s.error().is(ErrorKind::EndOfStream)) {
          warnAboutClient(unwritableAnswers, "写入客户端响应失败。", s.error());
        }
        break;
      }
    }
  }
  (void)pipe->Close();
}

}  // namespace zundra
