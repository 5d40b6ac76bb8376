#include "platform/thread_exit.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace zundra::platform {
namespace {

using ExitCalls = std::vector<std::pair<void (*)(void*), void*>>;

// A fiber-local slot's callback runs when its thread ends, with the slot's value: the calls
// are found through the slot, never through thread-local storage, which may be gone by then.
void WINAPI runExitCalls(void* value) {
  auto* calls = static_cast<ExitCalls*>(value);
  if (calls == nullptr) return;
  while (!calls->empty()) {
    auto [fn, arg] = calls->back();
    calls->pop_back();
    fn(arg);
  }
  delete calls;
}

// One slot for the whole process.
DWORD exitSlot() {
  static const DWORD slot = ::FlsAlloc(&runExitCalls);
  return slot;
}

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  const DWORD slot = exitSlot();
  // Without a slot the object outlives its thread: a small leak rather than a failure.
  if (slot == FLS_OUT_OF_INDEXES) return;
  auto* calls = static_cast<ExitCalls*>(::FlsGetValue(slot));
  if (calls == nullptr) {
    calls = new ExitCalls();
    ::FlsSetValue(slot, calls);
  }
  calls->emplace_back(fn, arg);
}

}  // namespace zundra::platform
