#pragma once
// The control exports of the simulated library built as a DLL of our own: beside the seven
// entry points the binding resolves, a test scripts answers, reads what was called and drives
// the registered callbacks through these.

#include <cstdint>

#include "proxyhost/nf/sdk_api.h"

namespace zundra::testing::nfsim {

// Which entry point a control call means: the binding's resolution order, then the number of
// records in the last rule set.
enum SimDllEntry : int32_t {
  kDllInit = 0,
  kDllRegister = 1,
  kDllFree = 2,
  kDllSetRules = 3,
  kDllDeleteRules = 4,
  kDllPostSend = 5,
  kDllPostReceive = 6,
  kDllLastRuleCount = 7,
};

// Answers for the entry's next calls (status, Win32 error left behind); the last repeats.
using SimScriptFn = void (*)(int32_t entry, const int32_t* statuses, const uint32_t* errors, int32_t count);
// How often the entry was called (or the last rule set's record count).
using SimCountFn = int64_t (*)(int32_t entry);
// Copies the data of the last nf_udpPostSend or nf_udpPostReceive; answers its length.
using SimLastPostedFn = int32_t (*)(int32_t entry, uint8_t* out, int32_t capacity);
// Calls entry `index` of the registered callback table with its number of arguments, on a
// thread of the library's own when `ownThread` is set; answers what the entry answered.
using SimCallFn = nf::Word (*)(int32_t index, const nf::Word* args, int32_t ownThread);

// Forgets every script, count and posted datagram.
using SimResetFn = void (*)();

inline constexpr const char* kSimReset = "nfsim_reset";
inline constexpr const char* kSimScript = "nfsim_script";
inline constexpr const char* kSimCount = "nfsim_count";
inline constexpr const char* kSimLastPosted = "nfsim_lastPosted";
inline constexpr const char* kSimCall = "nfsim_call";

}  // namespace zundra::testing::nfsim
