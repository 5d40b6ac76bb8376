#pragma once
// Per-thread objects that are destroyed when their thread ends. The Windows toolchain runs
// the destructors of thread_local objects after it has freed the thread's storage for them, so
// such a destructor writes into freed heap; objects kept for a thread live on the heap instead
// and are handed to AtThreadExit, which never touches thread-local storage at the end.

namespace zundra::platform {

// Runs fn(arg) when the calling thread ends (the process's first thread: when the process
// exits), the last registered first.
void AtThreadExit(void (*fn)(void*), void* arg);

// The calling thread's T, default-constructed on first use and destroyed when the thread ends.
// Not to be asked for while the thread is ending.
template <typename T>
T& ThreadOwned() {
  thread_local T* object = nullptr;  // trivially destructible: safe on every toolchain
  if (object == nullptr) {
    object = new T();
    AtThreadExit([](void* p) { delete static_cast<T*>(p); }, object);
  }
  return *object;
}

}  // namespace zundra::platform
