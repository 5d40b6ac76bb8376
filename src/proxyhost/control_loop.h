#pragma once
// The proxy host's life: the IPv6 step, the control channel, and the loop that answers one
// request line at a time until Shutdown, the end of input, or a failed read or write.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "platform/pipe.h"
#include "proxyhost/host_dispatch.h"
#include "proxyhost/proxy_engine.h"

namespace zundra {

inline constexpr size_t kControlReadBuffer = 131072;
inline constexpr size_t kControlWriteBuffer = 32768;
// No request comes near this; a longer line is skipped and answered as invalid rather than
// held in memory.
inline constexpr size_t kMaxRequestLine = 16 * 1024 * 1024;

// Pipe names as the service makes them: 1 to 128 of ASCII letters, digits, "-", "." and "_",
// without "..".
bool isSafePipeName(std::string_view name);

// Where requests come from and answers go: the control pipe, or standard input and output
// (then `pipe` is empty and nothing is closed at the end).
struct ControlChannel {
  std::unique_ptr<platform::PipeConn> pipe;
  ByteReader* in = nullptr;
  ByteWriter* out = nullptr;
};

// ZUNDRA2_CONTROL_PIPE names the pipe; unset or blank means standard input and output.
Result<ControlChannel> openControlChannel();

// Answers requests from `in` on `out` until the loop ends.
void runControlLoop(ProxyEngine& engine, ByteReader& in, ByteWriter& out, ResponseCache& cache);

// The whole program after the IPv6 step; always returns the exit code 0.
int runProxyHost(const ProxyEngine::DriverFactory& makeDriver);

}  // namespace zundra
