#pragma once
// The packet-filter library as this binding calls it: seven exports resolved by name, every one
// taking machine words and answering a 32-bit status (0 = success), and the table of sixteen
// callbacks handed to nf_init. Declared here from what the library promises, nothing more.

#include <array>
#include <cstdint>

namespace zundra::nf {

using Word = uintptr_t;

// nf_registerDriverEx(driver name, folder of the driver file): 0 registered; kRestartRequired
// registered but Windows must restart first.
using RegisterDriverFn = int32_t (*)(Word driverName, Word driverFolder);
// nf_init(driver name, address of the callback table).
using InitFn = int32_t (*)(Word driverName, Word callbackTable);
// nf_setRulesEx(address of packed rule records, number of records).
using SetRulesFn = int32_t (*)(Word rules, Word count);
// nf_deleteRules(), nf_free().
using NoArgumentFn = int32_t (*)();
// nf_udpPostSend / nf_udpPostReceive(endpoint id, remote address, data, length, options).
using UdpPostFn = int32_t (*)(Word endpoint, Word address, Word data, Word length, Word options);

inline constexpr int32_t kRestartRequired = -5;

// The library's exports, in the order they are resolved.
struct EntryTable {
  InitFn init = nullptr;
  RegisterDriverFn registerDriver = nullptr;
  NoArgumentFn free = nullptr;
  SetRulesFn setRules = nullptr;
  NoArgumentFn deleteRules = nullptr;
  UdpPostFn udpPostSend = nullptr;
  UdpPostFn udpPostReceive = nullptr;
  // Reads the Win32 error the last call left on this thread.
  uint32_t (*lastError)() = nullptr;
};

inline constexpr std::array<const char*, 7> kExportNames{
    "nf_init", "nf_registerDriverEx", "nf_free", "nf_setRulesEx", "nf_deleteRules", "nf_udpPostSend",
    "nf_udpPostReceive"};

// The callback table: sixteen addresses of functions taking machine words and answering one.
inline constexpr size_t kCallbackCount = 16;
using CallbackTable = std::array<Word, kCallbackCount>;

// Positions of the handlers in the table; the others do nothing.
enum CallbackIndex : size_t {
  kTcpConnectRequest = 2,
  kTcpClosed = 4,
  kUdpCreated = 9,
  kUdpConnectRequest = 10,
  kUdpClosed = 11,
  kUdpReceive = 12,
  kUdpSend = 13,
  kUdpCanReceive = 14,
  kUdpCanSend = 15,
};

// How many machine words each entry takes.
inline constexpr std::array<int, kCallbackCount> kCallbackArity{0, 0, 2, 2, 2, 3, 3, 1, 1, 2, 2, 2, 5, 5, 1, 1};

using Callback0 = Word (*)();
using Callback1 = Word (*)(Word);
using Callback2 = Word (*)(Word, Word);
using Callback3 = Word (*)(Word, Word, Word);
using Callback5 = Word (*)(Word, Word, Word, Word, Word);

// Filtering flag values a handler writes into a record.
inline constexpr uint32_t kPass = 0;
inline constexpr uint32_t kRefuse = 1;

// Win32 errors the start-up tells apart.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorBadNetPath = 53;
inline constexpr uint32_t kErrorInvalidImageHash = 577;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;

}  // namespace zundra::nf
