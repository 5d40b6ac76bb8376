// The simulated packet-filter library as a DLL of our own, loaded by the binding from a file
// the way the product loads the real one: the seven entry points, with scripted statuses and
// the Win32 error each leaves on the calling thread, plus the control exports of
// sim_dll_api.h. Built a second time without nf_udpPostReceive for the missing-export case.

#include <windows.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "proxyhost/nfsim/sim_dll_api.h"

namespace {

using zundra::nf::Word;
namespace nf = zundra::nf;
namespace sim = zundra::testing::nfsim;

// Each entry point takes its status and thread error from a scripted queue, and a test sees what
// arrived through the nfsim exports. nfsim_script fills a queue, answer counts the call and draws
// from it, and nfsim_count and nfsim_lastPosted read the records back. A successful nf_init stores
// the callback table that nfsim_call later calls into, until nf_free drops it. One State behind
// one mutex holds all this, and the mutex is released before a callback runs.
struct Answer {
  int32_t status = 0;
  uint32_t win32 = 0;
};

// answers and calls are indexed by entry number, 0 to 6; lastPosted by entry minus kDllPostSend,
// so sends use 0 and receives 1.
struct State {
  std::mutex mu;
  std::deque<Answer> answers[7];
  int64_t calls[7] = {};
  int64_t lastRuleCount = 0;
  const Word* table = nullptr;
  std::vector<uint8_t> lastPosted[2];  // send, receive
};

State& state() {
  static State s;
  return s;
}

// Scripted {5, 0}, {0, 0} answers 5 once and then 0 for good, because the last element stays
// queued. An empty queue gives status 0 and error 0. It locks State::mu itself, so callers must
// not hold it.
int32_t answer(int32_t entry) {
  State& s = state();
  Answer a;
  {
    std::lock_guard lock(s.mu);
    ++s.calls[entry];
    std::deque<Answer>& q = s.answers[entry];
    if (!q.empty()) {
      a = q.front();
      if (q.size() > 1) q.pop_front();
    }
  }
  ::SetLastError(a.win32);
  return a.status;
}

int32_t posted(int32_t entry, Word data, Word length) {
  const int32_t status = answer(entry);
  // Locking and copying below may change the thread's error, so the scripted value is saved here
  // and put back last.
  const uint32_t win32 = ::GetLastError();
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    // Null data records an empty datagram whatever the length says.
    s.lastPosted[entry - sim::kDllPostSend].assign(p, p == nullptr ? p : p + length);
  }
  ::SetLastError(win32);
  return status;
}

// The arity table picks the function type, since the argument count must match the callback's
// signature. The default case reads five words from a.
Word callEntry(const Word* table, int32_t index, const Word* a) {
  const Word entry = table[index];
  switch (nf::kCallbackArity[static_cast<size_t>(index)]) {
    case 0: return reinterpret_cast<nf::Callback0>(entry)();
    case 1: return reinterpret_cast<nf::Callback1>(entry)(a[0]);
    case 2: return reinterpret_cast<nf::Callback2>(entry)(a[0], a[1]);
    case 3: return reinterpret_cast<nf::Callback3>(entry)(a[0], a[1], a[2]);
    default: return reinterpret_cast<nf::Callback5>(entry)(a[0], a[1], a[2], a[3], a[4]);
  }
}

}  // namespace

#define SIM_EXPORT extern "C" __declspec(dllexport)

SIM_EXPORT int32_t nf_init(Word /*name*/, Word table) {
  const int32_t status = answer(sim::kDllInit);
  const uint32_t win32 = ::GetLastError();
  // A failed init keeps the earlier table, if there was one.
  if (status == 0) {
    std::lock_guard lock(state().mu);
    state().table = reinterpret_cast<const Word*>(table);
  }
  ::SetLastError(win32);
  return status;
}

SIM_EXPORT int32_t nf_registerDriverEx(Word /*name*/, Word /*folder*/) { return answer(sim::kDllRegister); }

SIM_EXPORT int32_t nf_free() {
  {
    // The table goes whatever status is scripted. This lock must end before answer takes the same
    // mutex.
    std::lock_guard lock(state().mu);
    state().table = nullptr;
  }
  return answer(sim::kDllFree);
}

SIM_EXPORT int32_t nf_setRulesEx(Word /*rules*/, Word count) {
  {
    std::lock_guard lock(state().mu);
    state().lastRuleCount = static_cast<int64_t>(count);
  }
  return answer(sim::kDllSetRules);
}

SIM_EXPORT int32_t nf_deleteRules() { return answer(sim::kDllDeleteRules); }

SIM_EXPORT int32_t nf_udpPostSend(Word /*endpoint*/, Word /*address*/, Word data, Word length, Word /*options*/) {
  return posted(sim::kDllPostSend, data, length);
}

#ifndef NFSIM_WITHOUT_POST_RECEIVE
SIM_EXPORT int32_t nf_udpPostReceive(Word /*endpoint*/, Word /*address*/, Word data, Word length, Word /*options*/) {
  return posted(sim::kDllPostReceive, data, length);
}
#endif

// The registered table stays, so nfsim_call still works after a reset.
SIM_EXPORT void nfsim_reset() {
  std::lock_guard lock(state().mu);
  State& s = state();
  for (auto& q : s.answers) q.clear();
  for (auto& c : s.calls) c = 0;
  s.lastRuleCount = 0;
  for (auto& p : s.lastPosted) p.clear();
}

SIM_EXPORT void nfsim_script(int32_t entry, const int32_t* statuses, const uint32_t* errors, int32_t count) {
  if (entry < 0 || entry >= 7) return;
  std::lock_guard lock(state().mu);
  std::deque<Answer>& q = state().answers[entry];
  // A new script replaces what was left of the old one; a count of 0 returns the entry to plain
  // success.
  q.clear();
  for (int32_t i = 0; i < count; ++i) q.push_back({statuses[i], errors[i]});
}

SIM_EXPORT int64_t nfsim_count(int32_t entry) {
  std::lock_guard lock(state().mu);
  if (entry == sim::kDllLastRuleCount) return state().lastRuleCount;
  return entry >= 0 && entry < 7 ? state().calls[entry] : -1;
}

SIM_EXPORT int32_t nfsim_lastPosted(int32_t entry, uint8_t* out, int32_t capacity) {
  if (entry != sim::kDllPostSend && entry != sim::kDllPostReceive) return -1;
  std::lock_guard lock(state().mu);
  const std::vector<uint8_t>& data = state().lastPosted[entry - sim::kDllPostSend];
  const auto n = static_cast<int32_t>(data.size());
  // Five bytes into a capacity of 4 answers -1 and copies nothing.
  if (n > capacity) return -1;
  if (n > 0) std::memcpy(out, data.data(), data.size());
  return n;
}

SIM_EXPORT Word nfsim_call(int32_t index, const Word* args, int32_t ownThread) {
  const Word* table = nullptr;
  {
    // Only the pointer is read under the lock: a callback may call an entry point, which locks the
    // same mutex.
    std::lock_guard lock(state().mu);
    table = state().table;
  }
  if (table == nullptr || index < 0 || index >= static_cast<int32_t>(nf::kCallbackCount)) return ~Word{0};
  if (ownThread == 0) return callEntry(table, index, args);
  Word result = 0;
  // Joining at once keeps the captured references valid and makes the result ready to return.
  std::thread([&] { result = callEntry(table, index, args); }).join();
  return result;
}
