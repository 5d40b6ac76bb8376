#include "platform/thread_exit.h"

#include <utility>
#include <vector>

namespace zundra::platform {
namespace {

// glibc runs thread_local destructors while the thread's storage is still there.
struct ExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
  ~ExitCalls() {
    while (!calls.empty()) {
      auto [fn, arg] = calls.back();
      calls.pop_back();
      fn(arg);
    }
  }
};

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  thread_local ExitCalls exitCalls;
  exitCalls.calls.emplace_back(fn, arg);
}

}  // namespace zundra::platform
