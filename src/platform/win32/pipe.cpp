/*
 * Carries a byte stream over named pipes, hiding overlapped I/O behind calls that block.
 * Connecting, reading and writing first enter the connection's gate and keep the pass until the
 * system has finished with the handle; Close cancels what is pending and waits for those
 * operations before it closes the handle. A server instance is created, waits for its client, may
 * check that client's rights, then reads and writes until closed; a client end starts out
 * connected. Service and control pipes share one creation path and differ in descriptor, instance
 * limit and the demand to be first.
 */
#include "platform/pipe.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/pipe_errors.h"
#include "platform/pipe_gate.h"
#include "platform/runtime_dir.h"
#include "platform/win32/pipe_security.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {

using std::chrono::steady_clock;

namespace {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// Set once this process has created the first instance of its service pipe.
std::atomic<bool> servicePipeOwned{false};

}  // namespace

// The gate holds the pipe handle from creation on: on Windows the instance is the connection.
struct PipeConn::Impl {
  explicit Impl(HANDLE h, bool isServer) : gate(reinterpret_cast<intptr_t>(h)), server(isServer) {}
  PipeGate gate;
  bool server;
};

namespace {

HANDLE handleOf(const PipeGate::Pass& pass) { return reinterpret_cast<HANDLE>(pass.connection()); }

// The outcome of a completed overlapped operation, the system's error mapped.
Result<size_t> completedResult(HANDLE h, OVERLAPPED& ov) {
  DWORD n = 0;
  if (::GetOverlappedResult(h, &ov, &n, FALSE)) return static_cast<size_t>(n);
  switch (const DWORD err = ::GetLastError()) {
    // A peer that left, a cancel by Close and a dead handle all read as end of stream.
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE: return endOfStream();
    case ERROR_PIPE_CONNECTED: return static_cast<size_t>(n);
    case ERROR_PIPE_LISTENING: return pipeListeningError();
    default: return SystemError("pipe", static_cast<uint32_t>(err));
  }
}

// Cancels this operation and waits until the system no longer uses its record and buffer;
// returns the bytes it moved before the cancel took.
size_t cancelAndDrain(HANDLE h, OVERLAPPED& ov) {
  ::CancelIoEx(h, &ov);
  // A cancel is only a request. Returning before the system is done would let it write into the
  // caller's dead stack frame and buffer.
  DWORD n = 0;
  ::GetOverlappedResult(h, &ov, &n, TRUE);
  return n;
}

enum class Direction { Read, Write };

// Runs one read or write to completion, timeout or failure. The deadline is looked up after the
// operation has started, so even an expired one leaves an operation that must be cancelled and
// drained.
Result<size_t> overlappedIo(PipeGate& gate, HANDLE handle, Direction direction, void* data, size_t size) {
  // One event per operation, since a read and a write may be pending on the same handle at once.
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return LastSystemError("CreateEvent").wrap("创建 I/O 事件失败");
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  // Sizes must fit a DWORD, so one call moves at most 1 GiB: a read of 3 GiB returns 1 GiB or
  // less.
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  const BOOL done = direction == Direction::Read ? ::ReadFile(handle, data, chunk, nullptr, &ov)
                                                 : ::WriteFile(handle, data, chunk, nullptr, &ov);
  if (done) return completedResult(handle, ov);
  if (const DWORD err = ::GetLastError(); err != ERROR_IO_PENDING) {
    switch (err) {
      case ERROR_BROKEN_PIPE:
      case ERROR_PIPE_NOT_CONNECTED:
      case ERROR_OPERATION_ABORTED:
      case ERROR_INVALID_HANDLE:
      case ERROR_NO_DATA: return endOfStream();
      case ERROR_PIPE_LISTENING: return pipeListeningError();
      default: return SystemError(direction == Direction::Read ? "read" : "write", static_cast<uint32_t>(err));
    }
  }

  const PipeDeadline deadline = direction == Direction::Read ? gate.readDeadline() : gate.writeDeadline();
  DWORD waitMs = INFINITE;
  // A default-constructed deadline means no limit.
  if (deadline != PipeDeadline{}) {
    const auto left = deadline - steady_clock::now();
    if (left < std::chrono::nanoseconds(1)) {
      const size_t moved = cancelAndDrain(handle, ov);
      // Bytes that got through before the cancel win over the timeout, so a reader does not lose
      // them.
      if (moved > 0) return moved;
      return timeoutError();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // Less than a millisecond left rounds to 0 and is raised to 1; the upper bound keeps a distant
    // deadline from turning into INFINITE.
    waitMs = static_cast<DWORD>(std::clamp<int64_t>(ms, 1, INFINITE - 1));
  }
  switch (::WaitForSingleObject(event.get(), waitMs)) {
    case WAIT_OBJECT_0: return completedResult(handle, ov);
    case WAIT_TIMEOUT: {
      const size_t moved = cancelAndDrain(handle, ov);
      if (moved > 0) return moved;
      return timeoutError();
    }
    default: cancelAndDrain(handle, ov); return pipeIoWaitError();
  }
}

// Whether some process already serves this name (covers systems that ignore the
// first-instance flag).
bool pipeNameInUse(const std::wstring& fullName) {
  // A free instance gives true; a timeout or busy error shows that instances exist but are taken.
  // Other errors, such as a missing name, count as unused.
  if (::WaitNamedPipeW(fullName.c_str(), 1)) return true;
  const DWORD err = ::GetLastError();
  return err == ERROR_SEM_TIMEOUT || err == ERROR_PIPE_BUSY;
}

Result<std::unique_ptr<PipeConn>> createInstance(std::string_view name, std::string_view sddl, bool firstInstance,
                                                 DWORD maxInstances) {
  auto descriptor = ParseSddl(sddl);
  if (!descriptor) return descriptor.error();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  auto path = PipePath(name);
  if (!path) return pipeCreateError(path.error());
  const std::wstring fullName = Wide(*path);
  // Probed before creation, since afterwards this process's own instance would answer. The error
  // matches the one the first-instance flag gives.
  if (firstInstance && pipeNameInUse(fullName)) {
    return pipeCreateError(SystemError("CreateNamedPipe", ERROR_ACCESS_DENIED));
  }
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(fullName.c_str(), openMode, kPipeMode, maxInstances, kPipeBufferBytes, kPipeBufferBytes, 0,
                                &security);
  if (h == INVALID_HANDLE_VALUE) return pipeCreateError(LastSystemError("CreateNamedPipe"));
  return std::make_unique<PipeConn>(std::make_unique<PipeConn::Impl>(h, true));
}

}  // namespace

PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeConn::~PipeConn() { (void)Close(); }

// Blocks until a client connects. Close on another thread ends the wait by cancelling it, which
// surfaces as ERROR_OPERATION_ABORTED and becomes the closed error.
Status PipeConn::WaitForConnection() {
  auto pass = impl_->gate.enter();
  if (!pass) return pipeClosedError();
  const HANDLE handle = handleOf(*pass);
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return LastSystemError("CreateEvent").wrap("创建连接事件失败");
  for (;;) {
    ::ResetEvent(event.get());
    // Each attempt needs a clean record and an unsignalled event, or a finished attempt could look
    // like the new one's completion.
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    if (::ConnectNamedPipe(handle, &ov)) return okStatus();
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0) {
        cancelAndDrain(handle, ov);
        return pipeConnectWaitError();
      }
      DWORD n = 0;
      if (::GetOverlappedResult(handle, &ov, &n, FALSE)) return okStatus();
      err = ::GetLastError();
    }
    switch (err) {
      // The client may connect between creation and this call; that is success.
      case ERROR_PIPE_CONNECTED: return okStatus();
      case ERROR_OPERATION_ABORTED: return pipeClosedError();
      case ERROR_NO_DATA:
        // A client came and went before it was taken: wait for the next one.
        ::DisconnectNamedPipe(handle);
        continue;
      default: return SystemError("ConnectNamedPipe", static_cast<uint32_t>(err));
    }
  }
}

Status PipeConn::ImpersonateAndCheckAdmin() {
  auto pass = impl_->gate.enter();
  if (!pass) return clientIdentityError(pipeClosedError());
  if (!::ImpersonateNamedPipeClient(handleOf(*pass))) {
    const DWORD err = ::GetLastError();
    return clientIdentityError(err != ERROR_SUCCESS ? SystemError("ImpersonateNamedPipeClient", static_cast<uint32_t>(err))
                                                    : Error("ImpersonateNamedPipeClient 失败"));
  }
  // The verdict is stored first so that the thread drops the client's identity before any branch
  // returns.
  auto admin = ImpersonatedClientIsAdmin();
  ::RevertToSelf();
  if (!admin) return admin.error();
  if (*admin) return okStatus();
  return clientNotAdminError();
}

Result<size_t> PipeConn::read(std::span<uint8_t> buffer) {
  // Without this, an empty buffer could yield zero bytes and be mistaken for end of stream.
  if (buffer.empty()) return size_t{0};
  auto pass = impl_->gate.enter();
  if (!pass) return endOfStream();
  auto n = overlappedIo(impl_->gate, handleOf(*pass), Direction::Read, buffer.data(), buffer.size());
  if (n && *n == 0) return endOfStream();
  return n;
}

Result<size_t> PipeConn::write(std::span<const uint8_t> data) {
  if (data.empty()) return size_t{0};
  auto pass = impl_->gate.enter();
  if (!pass) return pipeClosedError();
  auto n = overlappedIo(impl_->gate, handleOf(*pass), Direction::Write, const_cast<uint8_t*>(data.data()), data.size());
  // A timeout or the 1 GiB cap can leave part unsent; the caller then gets an error, not the
  // count.
  if (n && *n < data.size()) return shortWriteError();
  return n;
}

void PipeConn::SetReadDeadline(PipeDeadline deadline) { impl_->gate.setReadDeadline(deadline); }

void PipeConn::SetWriteDeadline(PipeDeadline deadline) { impl_->gate.setWriteDeadline(deadline); }

Status PipeConn::Close() {
  if (!impl_) return okStatus();
  // Order matters from here: pending operations are cancelled, the server end is disconnected, and
  // the handle is closed only after the gate's operations have ended. Closed sooner, its value
  // could be reused by the system under a thread still using it. When no connection comes back,
  // Close succeeds without touching a handle.
  auto connection = impl_->gate.beginClose();
  if (!connection) return okStatus();
  const HANDLE handle = reinterpret_cast<HANDLE>(*connection);
  ::CancelIoEx(handle, nullptr);
  if (impl_->server) ::DisconnectNamedPipe(handle);
  impl_->gate.awaitOperations();
  if (!::CloseHandle(handle)) return LastSystemError("close");
  return okStatus();
}

Result<std::unique_ptr<PipeConn>> CreateServicePipe(std::string_view name) {
  // Until this process owns the name, every attempt insists on creating its first instance,
  // so the service never joins a pipe another process serves.
  const bool first = !servicePipeOwned.load();
  auto conn = createInstance(name, kServicePipeSddl, first, static_cast<DWORD>(kServicePipeMaxInstances));
  // Set only after success, so a failed first attempt is repeated with the same demand.
  if (conn && first) servicePipeOwned.store(true);
  return conn;
}

// Instances here name the pipe while they exist and clients wait for a free one on their own,
// so there is nothing to keep.
Result<ServicePipeHold> HoldServicePipe(std::string_view) { return ServicePipeHold(); }

Result<std::unique_ptr<PipeConn>> CreateControlPipe(std::string_view name) {
  auto sddl = ControlPipeSddl();
  if (!sddl) return sddl.error();
  // One instance, and it must be the first: a name already served is an error, not something to
  // join.
  return createInstance(name, *sddl, true, 1);
}

Result<std::unique_ptr<PipeConn>> ConnectPipe(std::string_view name, std::chrono::milliseconds busyWait) {
  auto located = PipePath(name);
  if (!located) return located.error();
  const std::string& path = *located;
  const std::wstring fullName = Wide(path);
  const auto giveUp = steady_clock::now() + busyWait;
  for (;;) {
    // Identification level: the server may check who connects but never act as this client.
    HANDLE h = ::CreateFileW(fullName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::make_unique<PipeConn>(std::make_unique<PipeConn::Impl>(h, false));
    }
    const DWORD err = ::GetLastError();
    const auto now = steady_clock::now();
    if (err != ERROR_PIPE_BUSY || now >= giveUp) return SystemError("open", path, static_cast<uint32_t>(err));
    // Zero would ask for the pipe's default timeout, hence the minimum of 1. With 250 ms left the
    // wait is capped at 100 ms, then the open is tried again, since another client may have taken
    // the freed instance.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
    ::WaitNamedPipeW(fullName.c_str(), static_cast<DWORD>(std::clamp<int64_t>(left, 1, 100)));
  }
}

// The control pipe's security descriptor admits only this program's user, which is the trust
// this side needs; the server is not matched against the parent here.
Result<std::unique_ptr<PipeConn>> ConnectControlPipe(std::string_view name) { return ConnectPipe(name); }

}  // namespace zundra::platform
