#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/go_format.h"
#include "platform/pipe_errors.h"
#include "platform/pipe_gate.h"
#include "platform/posix/system_error.h"
#include "platform/runtime_dir.h"

namespace zundra::platform {
namespace {

using std::chrono::steady_clock;

// A refused connection means nobody serves the name, like a missing file.
Error sysError(std::string_view call, std::string_view path, int err) {
  Error e = path.empty() ? SystemError(call, err) : SystemError(call, path, err);
  return err == ECONNREFUSED ? Error(e.text(), ErrorKind::NotFound) : e;
}
Error sysError(std::string_view call, int err) { return sysError(call, {}, err); }

// The peer has gone or the channel was torn down: the caller sees a clean end.
bool isPeerGone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == EBADF; }

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A bound, listening socket shared by the instances of one pipe name.
struct Listener {
  std::string path;
  size_t maxInstances = 1;
  mode_t mode = 0600;
  bool ownerOnly = false;  // peers of other users are dropped at accept
  // Connections the system queues before they are taken; more knocking clients find the
  // pipe busy before their connect succeeds, and wait (ConnectPipe) or are told so.
  int backlog = SOMAXCONN;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // Guarded by registryMu().
  size_t instances = 0;
  size_t waiting = 0;  // instances not yet connected
  size_t holds = 0;    // ServicePipeHolds keeping the name served

  // Stops listening and removes the socket file if it is still the one bound here.
  void shut() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
};

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
// Service pipe listeners by socket path.
std::map<std::string, std::shared_ptr<Listener>>& registry() {
  static std::map<std::string, std::shared_ptr<Listener>> listeners;
  return listeners;
}

// Whether a process listens on the socket file at `addr`.
bool someoneListens(const sockaddr_un& addr) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: leave the file alone
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(probe);
  // Only a refusal proves the file is stale; anything else (even no permission) may be a live pipe.
  return rc == 0 || err != ECONNREFUSED;
}

// Binds and listens at `l.path`. A socket file left by a crashed run is replaced, but only
// when nothing listens on it; any other file at the path is left alone.
Status openListener(Listener& l) {
  auto addr = socketAddress(l.path);
  if (!addr) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    struct stat st{};
    bool stale = err == EADDRINUSE && attempt == 0 && ::lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                 !someoneListens(*addr);
    if (!stale) {
      ::close(fd);
      return sysError("bind", l.path, err);
    }
    ::unlink(l.path.c_str());
  }
  // Before listen, so no client can open the file with the wrong mode in between.
  if (::chmod(l.path.c_str(), l.mode) != 0 || ::listen(fd, l.backlog) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(l.path.c_str());
    return sysError("listen", l.path, err);
  }
  struct stat st{};
  if (::lstat(l.path.c_str(), &st) == 0) {
    l.dev = st.st_dev;
    l.ino = st.st_ino;
  }
  l.fd = fd;
  return {};
}

// Stops serving a service pipe name nothing uses any more. Under registryMu().
void retireIfUnused(const std::shared_ptr<Listener>& l) {
  if (l->instances > 0 || l->holds > 0) return;
  l->shut();
  auto& reg = registry();
  if (auto it = reg.find(l->path); it != reg.end() && it->second == l) reg.erase(it);
}

// The listener serving the service pipe at `path`, opened when none does. Under registryMu().
Result<std::shared_ptr<Listener>> serviceListener(const std::string& path) {
  auto& slot = registry()[path];
  if (slot) return slot;
  auto l = std::make_shared<Listener>();
  l->path = path;
  l->maxInstances = kServicePipeMaxInstances;
  l->backlog = static_cast<int>(kServicePipeMaxInstances);
  // Anyone may knock; admission decides by the peer's credentials.
  l->mode = 0666;
  if (auto s = openListener(*l); !s) {
    registry().erase(path);
    return s.error();
  }
  slot = l;
  return l;
}

bool peerCredentials(int fd, ucred& cred, int& err) {
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    err = errno;
    return false;
  }
  return true;
}

bool peerUid(int fd, uid_t& uid, int& err) {
  ucred cred{};
  if (!peerCredentials(fd, cred, err)) return false;
  uid = cred.uid;
  return true;
}

// A client that connected and closed again before it was taken, without sending anything.
bool alreadyGone(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

enum class WaitOutcome { Ready, Closed, Timeout, Failed };

}  // namespace

struct PipeConn::Impl {
  std::shared_ptr<Listener> listener;  // none on the client side
  int wakeFd = -1;                     // raised by Close to end every wait

  PipeGate gate;  // holds the connection's descriptor

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Waits until `fd` has `events`, Close is called, or the deadline passes.
  WaitOutcome waitFor(int waitFd, short events, PipeDeadline limit) {
    int timeoutMs = -1;
    if (limit != PipeDeadline{}) {
      auto left = limit - steady_clock::now();
      if (left < std::chrono::nanoseconds(1)) return WaitOutcome::Timeout;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
    }
    pollfd fds[2] = {{waitFd, events, 0}, {wakeFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) return errno == EINTR ? WaitOutcome::Ready : WaitOutcome::Failed;
    if (rc == 0) return WaitOutcome::Timeout;
    if (fds[1].revents != 0) return WaitOutcome::Closed;
    return WaitOutcome::Ready;
  }

  void releaseInstance(bool connected) {
    if (!listener) return;
    std::lock_guard lock(registryMu());
    if (!connected) --listener->waiting;
    --listener->instances;
    retireIfUnused(listener);
  }
};

namespace {

Result<std::unique_ptr<PipeConn>> newConn(std::shared_ptr<Listener> listener, int fd) {
  auto impl = std::make_unique<PipeConn::Impl>();
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wakeFd < 0) return sysError("eventfd", errno);
  impl->listener = std::move(listener);
  if (fd >= 0) (void)impl->gate.connect(fd);
  return std::make_unique<PipeConn>(std::move(impl));
}

}  // namespace

PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeConn::~PipeConn() { (void)Close(); }

void PipeConn::SetReadDeadline(PipeDeadline deadline) { impl_->gate.setReadDeadline(deadline); }

void PipeConn::SetWriteDeadline(PipeDeadline deadline) { impl_->gate.setWriteDeadline(deadline); }

Status PipeConn::WaitForConnection() {
  auto pass = impl_->gate.enter();
  if (!pass) return pipeClosedError();
  if (pass->connection() != PipeGate::kNoConnection) return {};  // already connected
  Listener& l = *impl_->listener;
  if (l.fd < 0) return pipeClosedError();
  for (;;) {
    int c = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return sysError("accept", err);
      switch (impl_->waitFor(l.fd, POLLIN, PipeDeadline{})) {
        case WaitOutcome::Closed: return pipeClosedError();
        case WaitOutcome::Failed: return pipeConnectWaitError();
        default: continue;
      }
    }
    uid_t uid = 0;
    int err = 0;
    bool foreign = l.ownerOnly && (!peerUid(c, uid, err) || uid != ::geteuid());
    if (foreign || alreadyGone(c)) {
      ::close(c);
      continue;
    }
    if (!impl_->gate.connect(c)) {
      ::close(c);
      return pipeClosedError();
    }
    std::lock_guard lock(registryMu());
    --l.waiting;
    // A control pipe takes exactly one peer: nobody else may open it afterwards.
    if (l.maxInstances == 1) l.shut();
    return {};
  }
}

Status PipeConn::ImpersonateAndCheckAdmin() {
  auto pass = impl_->gate.enter();
  if (!pass) return clientIdentityError(pipeClosedError());
  const int fd = static_cast<int>(pass->connection());
  if (fd < 0) return clientIdentityError(pipeListeningError());
  uid_t uid = 0;
  int err = 0;
  if (!peerUid(fd, uid, err)) return clientIdentityError(sysError("getsockopt SO_PEERCRED", err));
  if (uid == 0 || uid == ::geteuid()) return {};
  return clientNotAdminError();
}

Result<size_t> PipeConn::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  auto pass = impl_->gate.enter();
  if (!pass) return endOfStream();
  const int fd = static_cast<int>(pass->connection());
  if (fd < 0) return pipeListeningError();
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return endOfStream();
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return isPeerGone(err) ? endOfStream() : sysError("read", err);
    switch (impl_->waitFor(fd, POLLIN, impl_->gate.readDeadline())) {
      case WaitOutcome::Closed: return endOfStream();
      case WaitOutcome::Timeout: return timeoutError();
      case WaitOutcome::Failed: return pipeIoWaitError();
      case WaitOutcome::Ready: break;
    }
  }
}

Result<size_t> PipeConn::write(std::span<const uint8_t> data) {
  if (data.empty()) return size_t{0};
  auto pass = impl_->gate.enter();
  if (!pass) return pipeClosedError();
  const int fd = static_cast<int>(pass->connection());
  if (fd < 0) return pipeListeningError();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (done > 0) return shortWriteError();
      return isPeerGone(err) ? endOfStream() : sysError("write", err);
    }
    switch (impl_->waitFor(fd, POLLOUT, impl_->gate.writeDeadline())) {
      case WaitOutcome::Closed: return pipeClosedError();
      case WaitOutcome::Timeout: return done > 0 ? shortWriteError() : timeoutError();
      case WaitOutcome::Failed: return pipeIoWaitError();
      case WaitOutcome::Ready: break;
    }
  }
  return done;
}

Status PipeConn::Close() {
  auto connection = impl_->gate.beginClose();
  if (!connection) return {};
  const int fd = static_cast<int>(*connection);
  uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  // Like disconnecting a pipe instance: the peer sees the end at once.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  impl_->gate.awaitOperations();
  Status result;
  if (fd >= 0 && ::close(fd) != 0) result = sysError("close", errno);
  impl_->releaseInstance(fd >= 0);
  return result;
}

Result<std::unique_ptr<PipeConn>> CreateServicePipe(std::string_view name) {
  auto path = PipePath(name);
  if (!path) return pipeCreateError(path.error());
  std::lock_guard lock(registryMu());
  auto listener = serviceListener(*path);
  if (!listener) return pipeCreateError(listener.error());
  Listener& l = **listener;
  // Clients knocking meanwhile stay queued for the next free instance.
  if (l.instances >= l.maxInstances) return pipeCreateError(Error("all pipe instances are busy"));
  auto conn = newConn(*listener, -1);
  if (!conn) {
    retireIfUnused(*listener);
    return pipeCreateError(conn.error());
  }
  ++l.instances;
  ++l.waiting;
  return conn;
}

namespace {

// What a ServicePipeHold keeps: one count on the listener.
struct ListenerHold {
  std::shared_ptr<Listener> listener;
  ~ListenerHold() {
    std::lock_guard lock(registryMu());
    --listener->holds;
    retireIfUnused(listener);
  }
};

}  // namespace

Result<ServicePipeHold> HoldServicePipe(std::string_view name) {
  auto path = PipePath(name);
  if (!path) return pipeCreateError(path.error());
  std::lock_guard lock(registryMu());
  auto listener = serviceListener(*path);
  if (!listener) return pipeCreateError(listener.error());
  ++(*listener)->holds;
  auto hold = std::make_shared<ListenerHold>();
  hold->listener = std::move(*listener);
  return ServicePipeHold(std::move(hold));
}

Result<std::unique_ptr<PipeConn>> CreateControlPipe(std::string_view name) {
  auto path = PipePath(name);
  if (!path) return pipeCreateError(path.error());
  auto l = std::make_shared<Listener>();
  l->path = std::move(*path);
  l->maxInstances = 1;
  l->mode = 0600;
  l->ownerOnly = true;
  if (auto s = openListener(*l); !s) return pipeCreateError(s.error());
  auto conn = newConn(l, -1);
  if (!conn) {
    l->shut();
    return pipeCreateError(conn.error());
  }
  std::lock_guard lock(registryMu());
  l->instances = 1;
  l->waiting = 1;
  return conn;
}

namespace {

// Connects `fd` to `addr`, waiting up to `wait` while the server's queue is full: the system
// wakes the wait when the server takes a queued client. A zero wait does not wait.
int connectWithin(int fd, const sockaddr_un& addr, std::chrono::milliseconds wait) {
  if (wait > std::chrono::milliseconds(0)) {
    const auto ms = std::min<int64_t>(wait.count(), int64_t{INT_MAX} / 1000);
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return errno;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return errno;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  // Reads and writes wait with poll, never in the call.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return errno;
  return 0;
}

// A connected client socket for the pipe `name`; see ConnectPipe.
Result<int> connectSocket(std::string_view name, std::chrono::milliseconds busyWait) {
  auto path = PipePath(name);
  if (!path) return path.error();
  auto addr = socketAddress(*path);
  if (!addr) return addr.error();
  const auto giveUp = steady_clock::now() + busyWait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - steady_clock::now());
    const int err = connectWithin(fd, *addr, std::max(left, std::chrono::milliseconds(0)));
    if (err == 0) return fd;
    ::close(fd);
    if (err == EINTR) continue;
    if (err != EAGAIN) return sysError("open", *path, err);
    if (steady_clock::now() >= giveUp) return Error("open " + *path + ": all pipe instances are busy");
  }
}

Result<std::unique_ptr<PipeConn>> clientConn(int fd) {
  auto conn = newConn(nullptr, fd);
  if (!conn) ::close(fd);
  return conn;
}

// Whether the server at the other end of `fd` is this program's controller: same user, and
// the parent while there is one (a parent that went away leaves this program to pid 1).
Status checkController(int fd) {
  ucred cred{};
  int err = 0;
  if (!peerCredentials(fd, cred, err)) return sysError("getsockopt SO_PEERCRED", err);
  const pid_t parent = ::getppid();
  if (cred.uid == ::geteuid() && (parent == 1 || cred.pid == parent)) return okStatus();
  return Error(goFormat("%s（服务端 pid %d、用户 %d；父进程 pid %d、本程序用户 %d）", kForeignControllerText,
                        static_cast<int64_t>(cred.pid), static_cast<int64_t>(cred.uid), static_cast<int64_t>(parent),
                        static_cast<int64_t>(::geteuid())),
               ErrorKind::Refused);
}

}  // namespace

Result<std::unique_ptr<PipeConn>> ConnectPipe(std::string_view name, std::chrono::milliseconds busyWait) {
  auto fd = connectSocket(name, busyWait);
  if (!fd) return fd.error();
  return clientConn(*fd);
}

Result<std::unique_ptr<PipeConn>> ConnectControlPipe(std::string_view name) {
  auto fd = connectSocket(name, std::chrono::milliseconds(0));
  if (!fd) return fd.error();
  if (Status s = checkController(*fd); !s) {
    ::close(*fd);
    return s.error();
  }
  return clientConn(*fd);
}

}  // namespace zundra::platform
