/*
 * Runs the host from start to exit: it opens a channel, then reads a line, decodes it, looks for a
 * cached answer, and otherwise runs the command and writes one JSON line back. Requests are
 * handled strictly one after another on the calling thread, so answers leave in request order. The
 * engine and the cache live as long as the loop and are gone before the pipe is closed.
 */
#include "proxyhost/control_loop.h"

#include "base/buffered_io.h"
#include "base/failure.h"
#include "base/go_format.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/open_file_limit.h"
#include "platform/standard_streams.h"
#include "proxyhost/host_paths.h"
#include "proxyhost/ipv6_toggle.h"

namespace zundra {
namespace {

void diagnostic(std::string_view prefix, const Error& e) { writeDiagnosticLine(std::string(prefix) + " " + e.text()); }

Status writeAnswer(BufferedWriter& out, const HostResponse& response) {
  std::string line = encodeJson(response);
  line.push_back('\n');
  return out.write(line);
}

}  // namespace

bool isSafePipeName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // Needed as a test of its own, since the loop below accepts single dots.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<ControlChannel> openControlChannel() {
  std::string name = trim(platform::GetEnvOrEmpty("ZUNDRA2_CONTROL_PIPE"));
  ControlChannel channel;
  if (name.empty()) {
    channel.in = &platform::StandardInput();
    channel.out = &platform::StandardOutput();
    return channel;
  }
  if (!isSafePipeName(name)) return goError("控制管道名不合法: %q", name);
  // Only the service that started this program may command it.
  auto pipe = platform::ConnectControlPipe(name);
  if (!pipe) return pipe.error();
  channel.pipe = std::move(*pipe);
  // Both pointers refer to the connection that `pipe` owns on the heap, so they stay valid when
  // the channel itself is moved.
  channel.in = channel.pipe.get();
  channel.out = channel.pipe.get();
  return channel;
}

void runControlLoop(ProxyEngine& engine, ByteReader& in, ByteWriter& out, ResponseCache& cache) {
  LineReader reader(in, kControlReadBuffer, kMaxRequestLine);
  BufferedWriter writer(out, kControlWriteBuffer);
  while (true) {
    Result<LineRead> read = reader.readLine();
    if (!read) {
      diagnostic("读取控制请求失败:", read.error());
      return;
    }
    // Input may end without a last newline: that final piece is still answered, and the loop ends
    // after it. Only an end with nothing read returns at once.
    const bool ended = !read->newline;
    if (ended && read->text.empty() && !read->tooLong) return;

    HostRequest request;
    Status decoded = read->tooLong
                         ? Status(goError("无效 JSON: 请求行超过 %d 字节", static_cast<int64_t>(kMaxRequestLine)))
                         : decodeRequest(read->text, request);
    if (!decoded) {
      // Not cached: an unreadable line has no id worth remembering.
      HostResponse answer = failure(engine.driverReady(), "INVALID_REQUEST", decoded.error(), request);
      if (writeAnswer(writer, answer)) (void)writer.flush();
      if (ended) return;
      continue;
    }

    // The match is by id alone, whatever else the line holds. decodeRequest has already refused an
    // empty id, so requests without one cannot share an answer.
    if (auto cached = cache.get(request.requestId)) {
      if (writeAnswer(writer, *cached)) (void)writer.flush();
      if (ended) return;
      continue;
    }

    HandledRequest handled = handleRequest(engine, request);
    // Failed commands are stored too: to run one again the sender needs a new id.
    cache.put(handled.response.requestId, handled.response);
    if (Status s = writeAnswer(writer, handled.response); !s) {
      diagnostic("写入控制响应失败:", s.error());
      return;
    }
    if (Status s = writer.flush(); !s) {
      diagnostic("刷新控制响应失败:", s.error());
      return;
    }
    // Tested after the flush, so the answer to a Shutdown goes out before the loop ends.
    if (handled.stop || ended) return;
  }
}

int runProxyHost(const ProxyEngine::DriverFactory& makeDriver) {
  try {
    // Every relayed connection holds two sockets: the usual soft limit of 1024 would stall the
    // relay long before the system's own limit.
    if (auto raised = platform::RaiseOpenFileLimit(); !raised) diagnostic("提高打开文件数上限失败:", raised.error());
    ensureIPv6Disabled(defaultIPv6ToggleContext());

    auto channel = openControlChannel();
    if (!channel) {
      diagnostic("打开服务控制通道失败:", channel.error());
      return 0;
    }
    {
      ProxyEngine engine(makeDriver);
      ResponseCache cache;
      runControlLoop(engine, *channel->in, *channel->out, cache);
      // After a Shutdown command the engine has been closed once already, so close() has to accept
      // a second call.
      engine.close();
    }
    if (channel->pipe) (void)channel->pipe->Close();
  } catch (...) {
    // An exception skips the explicit closes above; the engine and the channel are then released
    // by their destructors during unwinding.
    writeDiagnosticLine(goFormat("代理核心已拦截内部异常: %v", currentFailureText()));
  }
  return 0;
}

}  // namespace zundra
