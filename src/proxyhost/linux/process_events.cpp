/*
 * Turns raw ring buffer records into ProcessEvents and hands them to the handler on one reading
 * thread. The start function makes the eventfd, the object, the ring and then the thread, in that
 * order, because the ring callback and the thread both hold the object's address. The destructor
 * wakes and joins the thread before it frees the ring the thread reads from.
 */
#include "proxyhost/linux/process_events.h"

#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "base/go_format.h"
#include "proxyhost/driver_event_log.h"
#include "proxyhost/linux/bpf/intercept_maps.h"

namespace zundra {

Result<std::unique_ptr<ProcessEventWatcher>> ProcessEventWatcher::start(int ringFd, Handler handler) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error(goFormat("拦截驱动无法监视进程启动: eventfd: %s", std::strerror(errno)));
  // From here the object owns the eventfd: if the ring cannot be made, the destructor closes it
  // and skips the null ring and the thread that never started.
  std::unique_ptr<ProcessEventWatcher> self(new ProcessEventWatcher(nullptr, wake, std::move(handler)));
  self->ring_ = ring_buffer__new(ringFd, &ProcessEventWatcher::deliver, self.get(), nullptr);
  if (self->ring_ == nullptr) return Error(goFormat("拦截驱动无法监视进程启动: %s", std::strerror(errno)));
  self->reader_ = std::jthread([watcher = self.get()](std::stop_token stop) { watcher->run(stop); });
  return self;
}

ProcessEventWatcher::ProcessEventWatcher(ring_buffer* ring, int wake, Handler handler)
    : ring_(ring), wake_(wake), handler_(std::move(handler)) {}

ProcessEventWatcher::~ProcessEventWatcher() {
  reader_.request_stop();
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  if (ring_ != nullptr) ring_buffer__free(ring_);
  ::close(wake_);
}

// Records that are too short or of an unknown kind are skipped with 0, since a negative answer
// would make ring_buffer__consume stop early.
int ProcessEventWatcher::deliver(void* self, void* data, size_t size) {
  if (size < sizeof(zundra_process_event)) return 0;
  zundra_process_event e;
  std::memcpy(&e, data, sizeof e);
  ProcessEvent event;
  switch (e.kind) {
    case ZUNDRA_EVENT_FORK:
      event.kind = ProcessEvent::Kind::Fork;
      break;
    case ZUNDRA_EVENT_EXEC:
      event.kind = ProcessEvent::Kind::Exec;
      break;
    case ZUNDRA_EVENT_EXIT:
      event.kind = ProcessEvent::Kind::Exit;
      break;
    default:
      return 0;
  }
  event.pid = e.tgid;
  event.parent = e.parent_tgid;
  // An exception must not unwind through libbpf's C frames; it is logged and reading goes on with
  // the next record.
  try {
    static_cast<ProcessEventWatcher*>(self)->handler_(event);
  } catch (...) {
    recordDriverEvent("process event callback panic recovered: %v", currentFailureText());
  }
  return 0;
}

// The poll has no timeout, so a stop request alone would not end it; the eventfd written by the
// destructor does.
void ProcessEventWatcher::run(std::stop_token stop) {
  pollfd waits[2] = {{ring_buffer__epoll_fd(ring_), POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;
    if (waits[0].revents & POLLIN) (void)ring_buffer__consume(ring_);
  }
}

}  // namespace zundra
