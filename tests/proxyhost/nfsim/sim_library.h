#pragma once
// The project's own stand-in for the packet-filter library: the seven entry points in-process,
// recording what the binding asks (registrations, rule sets, deletes, frees, passed and injected
// datagrams), answering scripted statuses and Win32 errors, and calling the registered
// callbacks, from any thread, with records laid out as the driver lays them out. Like the
// driver, nf_free first reports every UDP endpoint still open as closed.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proxyhost/nf/sdk_api.h"

namespace zundra::testing::nfsim {

struct Answer {
  int32_t status = 0;
  uint32_t win32 = 0;
};

// One nf_udpPostSend or nf_udpPostReceive call as it arrived.
struct Posted {
  uint64_t endpoint = 0;
  std::vector<uint8_t> address;  // the 28 bytes at the address argument
  std::vector<uint8_t> data;
  uintptr_t addressPointer = 0;
  uintptr_t options = 0;
};

// A TCP connect request's record after the callbacks are done with it.
struct TcpRecord {
  std::array<uint8_t, 96> bytes{};
  uint32_t flag() const;
  uint16_t remoteFamily() const;
  uint16_t remotePort() const;
  std::array<uint8_t, 4> remoteIPv4() const;
};

class SimLibrary {
 public:
  // Becomes the library the entry points reach; one at a time.
  SimLibrary();
  ~SimLibrary();
  SimLibrary(const SimLibrary&) = delete;
  SimLibrary& operator=(const SimLibrary&) = delete;

  // The export of that name, or null.
  static void* exportNamed(const std::string& name);
  // The Win32 error the last call on this thread left.
  static uint32_t lastError();

  // ---- scripts: answers consumed one per call; the last one repeats; default success ----
  void scriptRegister(std::vector<Answer> answers);
  void scriptInit(Answer a);
  void scriptSetRules(int32_t status);
  void scriptDeleteRules(int32_t status);
  void scriptPostReceive(std::vector<Answer> answers);

  // ---- what the binding did ----
  struct Registration {
    std::string driver;
    std::string folder;
  };
  std::vector<Registration> registrations() const;
  int initCalls() const;
  std::vector<std::vector<uint8_t>> ruleSets() const;
  int deleteRulesCalls() const;
  int freeCalls() const;
  std::vector<Posted> sent() const;
  std::vector<Posted> received() const;
  void clearPosted();
  // Whether passed and injected datagrams are kept (benchmarks only count them).
  void keepPosted(bool keep);
  int64_t receivedCount() const { return receivedCount_.load(); }
  bool initialised() const;

  // ---- the driver's side: calls into the registered table ----
  TcpRecord tcpConnect(uint64_t endpoint, uint32_t pid, uint16_t connectionFamily, uint16_t localPort,
                       std::array<uint8_t, 28> remote, uint32_t flag = 0x5A5A);
  void tcpClosed(uint64_t endpoint);
  void udpCreated(uint64_t endpoint, uint32_t pid);
  // The record's flag after the callback.
  uint32_t udpConnect(uint64_t endpoint, uint32_t pid, std::array<uint8_t, 28> remote, uint32_t flag = 0x5A5A);
  void udpClosed(uint64_t endpoint);
  void udpSend(uint64_t endpoint, const std::array<uint8_t, 28>* remote, const std::vector<uint8_t>& data,
               uintptr_t lengthOverride = 0, uintptr_t options = 0);
  void udpReceive(uint64_t endpoint, const std::array<uint8_t, 28>* remote, const std::vector<uint8_t>& data,
                  uintptr_t options = 0);
  void udpCanReceive(uint64_t endpoint);
  void udpCanSend(uint64_t endpoint);
  // Calls every entry that does nothing with zero arguments of its arity; all must answer 0.
  bool idleEntriesAnswerZero();

  // Entry points (the exports).
  static int32_t nfInit(nf::Word name, nf::Word table);
  static int32_t nfRegisterDriverEx(nf::Word name, nf::Word folder);
  static int32_t nfFree();
  static int32_t nfSetRulesEx(nf::Word rules, nf::Word count);
  static int32_t nfDeleteRules();
  static int32_t nfUdpPostSend(nf::Word endpoint, nf::Word address, nf::Word data, nf::Word length, nf::Word options);
  static int32_t nfUdpPostReceive(nf::Word endpoint, nf::Word address, nf::Word data, nf::Word length,
                                  nf::Word options);

 private:
  static Answer next(std::deque<Answer>& q);
  const nf::Word* table() const;

  mutable std::mutex mu_;
  std::deque<Answer> registerAnswers_;
  Answer initAnswer_;
  int32_t setRulesStatus_ = 0;
  int32_t deleteRulesStatus_ = 0;
  std::deque<Answer> postReceiveAnswers_;
  std::vector<Registration> registrations_;
  int initCalls_ = 0;
  const nf::Word* table_ = nullptr;
  std::vector<std::vector<uint8_t>> ruleSets_;
  int deleteRulesCalls_ = 0;
  int freeCalls_ = 0;
  std::vector<Posted> sent_;
  std::vector<Posted> received_;
  std::set<uint64_t> openUdp_;
  std::atomic<bool> keep_{true};
  std::atomic<int64_t> receivedCount_{0};
};

// A 28-byte socket address.
std::array<uint8_t, 28> sockaddr4(std::array<uint8_t, 4> ip, uint16_t port, uint16_t family = 2);
std::array<uint8_t, 28> sockaddr6(std::array<uint8_t, 16> ip, uint16_t port);

}  // namespace zundra::testing::nfsim
