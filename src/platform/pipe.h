#pragma once
// Local duplex byte channels: the service pipe that administrators' clients open, and the
// private control pipe between the service and its proxy host. On Windows an overlapped named
// pipe "\\.\pipe\NAME"; on Linux a Unix domain stream socket at PipePath(NAME).
//
// A PipeConn is one instance: the server side is created unconnected and becomes connected by
// WaitForConnection; the client side (ConnectPipe) is connected from the start. It is never
// reused for a second client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace zundra::platform {

// Returned by WaitForConnection and write after or during Close (ErrorKind::Closed).
inline constexpr std::string_view kPipeClosedText = "命名管道已关闭";
// ImpersonateAndCheckAdmin's refusal.
inline constexpr std::string_view kPipeNotAdminText = "客户端不具备管理员权限，已拒绝。";
// Service pipe instances (waiting or connected) that may exist at once in this process.
inline constexpr size_t kServicePipeMaxInstances = 32;

// Default-constructed (the clock's epoch) means "no deadline".
using PipeDeadline = std::chrono::steady_clock::time_point;

Error pipeClosedError();
// Reads and writes on a server instance that no client has opened yet fail with this (the
// "pipe is listening" error on Windows); the instance itself is still sound.
Error pipeListeningError();
// True for pipeListeningError(), also behind prefixes added by wrapping.
bool IsPipeListeningError(const Error& error);
// A write that ended after some but not all bytes went out.
Error shortWriteError();

class PipeConn final : public ByteReader, public ByteWriter {
 public:
  struct Impl;
  explicit PipeConn(std::unique_ptr<Impl> impl);
  ~PipeConn() override;  // closes
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Waits without limit for a client. A client that came and went before being taken is
  // skipped. On the control pipe, peers of another user are dropped and waiting goes on.
  Status WaitForConnection();
  // Success only when the connected client runs as the superuser or as this program's user.
  Status ImpersonateAndCheckAdmin();

  // At least one byte, or: end-of-stream (peer gone, or this side closed), "i/o timeout"
  // (ErrorKind::Timeout) when the read deadline passes. An empty buffer returns 0 at once.
  Result<size_t> read(std::span<uint8_t> buffer) override;
  // All bytes, or: "命名管道已关闭", end-of-stream (peer gone), "i/o timeout" when nothing was
  // written before the write deadline, the short-write error when only part was.
  Result<size_t> write(std::span<const uint8_t> data) override;

  // Taken when an operation starts to wait; a wait already in progress keeps its deadline.
  void SetReadDeadline(PipeDeadline deadline);
  void SetWriteDeadline(PipeDeadline deadline);

  // Callable from any thread, any number of times; only the first call acts. Ends waiting
  // reads with end-of-stream and waiting writes and connection waits with "命名管道已关闭",
  // waits at most 3 s for them, then releases the channel.
  Status Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// One new instance of the service pipe: any local user may open it, admission is
// ImpersonateAndCheckAdmin. Fails with "创建命名管道失败: %w" when the pipe is held by another
// process or kServicePipeMaxInstances instances exist; clients that knock meanwhile wait for a
// free instance (within their own bound) rather than being turned away.
Result<std::unique_ptr<PipeConn>> CreateServicePipe(std::string_view name);

// Keeps the service pipe's name served while it lives, also while no instance exists (every
// instance was busy, then all closed at once): clients keep finding the pipe and wait for the
// next instance instead of being told that nothing serves it. The pipe server holds one for as
// long as it runs. Empty when default-constructed; Release lets the name go.
class ServicePipeHold {
 public:
  ServicePipeHold() = default;
  explicit ServicePipeHold(std::shared_ptr<void> keep) : keep_(std::move(keep)) {}
  ServicePipeHold(ServicePipeHold&&) noexcept = default;
  ServicePipeHold& operator=(ServicePipeHold&&) noexcept = default;
  ServicePipeHold(const ServicePipeHold&) = delete;
  ServicePipeHold& operator=(const ServicePipeHold&) = delete;

  void Release() { keep_.reset(); }

 private:
  std::shared_ptr<void> keep_;
};

// Serves the name (as CreateServicePipe would) and keeps it served until the hold is released;
// fails like CreateServicePipe when it cannot be served.
Result<ServicePipeHold> HoldServicePipe(std::string_view name);

// The single instance of a control pipe: only this program's user may open it, and it takes
// exactly one peer.
Result<std::unique_ptr<PipeConn>> CreateControlPipe(std::string_view name);

// Client side: opens an existing pipe. While every instance of the server is busy the open
// waits for a free one for up to `busyWait`, then fails with "open <path>: all pipe instances
// are busy". ErrorKind::NotFound when nothing serves the name.
Result<std::unique_ptr<PipeConn>> ConnectPipe(std::string_view name,
                                              std::chrono::milliseconds busyWait = std::chrono::milliseconds(0));

// The text of a control pipe server that is not this program's own controller.
inline constexpr std::string_view kForeignControllerText = "控制管道的服务端不是本程序的父进程，已断开";

// Client side of a control pipe (the proxy host's end): opens it like ConnectPipe, then insists
// that the server runs as this program's user and, while this program still has its parent,
// is that parent; any other server is dropped with an ErrorKind::Refused error that starts
// with kForeignControllerText and names the server.
Result<std::unique_ptr<PipeConn>> ConnectControlPipe(std::string_view name);

}  // namespace zundra::platform
