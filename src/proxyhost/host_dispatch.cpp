/*
 * Turns a decoded request into one engine call and one answer. decodeRequest checks the line,
 * handleRequest runs the command, and both outcomes are built by success and failure, which copy
 * the request id so the sender can match the answer. Engine errors become answers with a code, and
 * exceptions are caught at the outer edge, so one bad command does not end the loop that called
 * it.
 */
#include "proxyhost/host_dispatch.h"

#include "base/failure.h"
#include "base/go_format.h"
#include "base/strings.h"
#include "proxyhost/host_paths.h"

namespace zundra {
namespace {

const char* const kDriverNotReady = "NetFilter 驱动未就绪";

HostResponse success(const HostRequest& request, std::string_view message, bool driverReady) {
  HostResponse r;
  r.version = kHostProtocolVersion;
  r.requestId = request.requestId;
  r.success = true;
  r.message = std::string(message);
  r.driverReady = driverReady;
  return r;
}

// Case and outer spaces do not count: " SS " becomes "ss" and means Shadowsocks. Any other text,
// empty included, falls back to Socks5 without an error.
NodeProtocol protocolOf(std::string_view text) {
  std::string p = toLowerAscii(trimView(text));
  return (p == "shadowsocks" || p == "ss") ? NodeProtocol::Shadowsocks : NodeProtocol::Socks5;
}

HandledRequest run(ProxyEngine& engine, const HostRequest& q) {
  switch (q.command) {
    case ProxyHostCommand::Start:
      // Readiness is stated from the result of start() itself; most other commands ask the engine,
      // since their failure says nothing about the driver.
      if (Status s = engine.start(); !s) return {failure(false, "DRIVER_INIT_FAILED", s.error(), q)};
      return {success(q, "ProxyHost 和 NetFilter 驱动运行正常。", true)};

    case ProxyHostCommand::SetPolicy:
      if (Status s = engine.setPolicy(q.targetProcessNames, q.blockLocalIp); !s)
        return {failure(engine.driverReady(), "POLICY_SYNC_FAILED", s.error(), q)};
      return {success(q, "策略已同步。", engine.driverReady())};

    case ProxyHostCommand::AddAssignment: {
      ProxyConfig config{protocolOf(q.protocol), q.host, q.port, q.username, q.password, q.method};
      if (Status s = engine.addAssignment(q.processId, q.udpCapable, config); !s)
        return {failure(engine.driverReady(), "INVALID_ASSIGNMENT", s.error(), q)};
      return {success(q, "分配已生效。", engine.driverReady())};
    }

    case ProxyHostCommand::RemoveAssignment:
      engine.removeAssignment(q.processId);
      return {success(q, "分配已移除。", engine.driverReady())};

    case ProxyHostCommand::QueryTraffic: {
      HostResponse r = success(q, "", engine.driverReady());
      // Totals and state come from two separate calls, so traffic in between can make them differ
      // by a moment.
      TrafficTotals t = engine.traffic(q.processId);
      ConnectionState c = engine.connectionState(q.processId);
      r.bytesSent = t.sent;
      r.bytesReceived = t.received;
      r.connectionEstablished = c.established;
      r.lastError = std::move(c.lastError);
      return {std::move(r)};
    }

    case ProxyHostCommand::Health:
      if (!engine.driverReady()) return {failure(false, "DRIVER_NOT_READY", Error(kDriverNotReady), q)};
      return {success(q, "代理核心与驱动运行正常。", true)};

    case ProxyHostCommand::Shutdown:
      // The stop flag is set only after close() returns. If it throws, handleRequest answers
      // without the flag and the control loop keeps running.
      engine.close();
      return {success(q, "ProxyHost 已安全停止。", false), true};

    case ProxyHostCommand::QueryTrafficBatch: {
      // Checked before anything is reserved or queried: 1024 ids pass, 1025 are refused as a whole
      // rather than cut short.
      if (q.processIds.size() > kMaxBatchProcessIds)
        return {failure(engine.driverReady(), "BATCH_TOO_LARGE",
                        goError("单次最多查询 %d 个进程", static_cast<int64_t>(kMaxBatchProcessIds)), q)};
      HostResponse r = success(q, "", engine.driverReady());
      r.traffic.reserve(q.processIds.size());
      // One sample for each id in the order asked; a repeated id gets a repeated sample.
      for (int64_t pid : q.processIds) {
        TrafficTotals t = engine.traffic(pid);
        ConnectionState c = engine.connectionState(pid);
        r.traffic.push_back({pid, t.sent, t.received, c.established, std::move(c.lastError)});
      }
      return {std::move(r)};
    }
  }
  // Reached when the number matches no case, as every case above returns. A new command needs its
  // own case or it ends here.
  return {failure(engine.driverReady(), "UNKNOWN_COMMAND",
                  goError("未知命令: %d", static_cast<int64_t>(q.command)), q)};
}

HostResponse panicGuard(ProxyEngine& engine, const HostRequest& q, std::string_view what) {
  // driverReady() may throw as well, perhaps from the same cause, so it gets its own try and
  // counts as not ready until it has answered.
  bool ready = false;
  try {
    ready = engine.driverReady();
  } catch (...) {
    // The answer still goes out, as not ready; the second failure is worth a line of its own.
    writeDiagnosticLine(goFormat("代理核心已拦截内部异常: %v", currentFailureText()));
  }
  return failure(ready, "PANIC_GUARD", goError("代理核心已拦截内部异常: %v", what), q);
}

}  // namespace

Status decodeRequest(std::string_view line, HostRequest& out) {
  // Cleared first so that no field of an earlier request survives in a line that leaves it out.
  out = HostRequest{};
  if (Status s = decodeJson(line, out); !s) return s.error().wrap("无效 JSON");
  // Checked after decoding, so a refused version can still be answered under the request's id.
  if (out.version != kHostProtocolVersion) return goError("协议版本不兼容: %d", out.version);
  if (out.requestId.empty()) return Error("缺少请求 ID");
  return {};
}

// Takes the readiness as a value instead of asking the engine, so it also serves lines that never
// became a command and the guard above.
HostResponse failure(bool driverReady, std::string_view code, const Error& error, const HostRequest& request) {
  HostResponse r;
  r.version = kHostProtocolVersion;
  r.requestId = request.requestId;
  r.success = false;
  r.errorCode = std::string(code);
  r.message = error.text();
  r.driverReady = driverReady;
  return r;
}

HandledRequest handleRequest(ProxyEngine& engine, const HostRequest& request) {
  try {
    return run(engine, request);
  } catch (...) {
    // The text is read while this exception is the current one, before panicGuard can catch
    // another.
    return {panicGuard(engine, request, currentFailureText())};
  }
}

}  // namespace zundra
