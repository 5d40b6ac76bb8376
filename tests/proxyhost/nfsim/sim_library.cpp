/*
 * Static entry points reach the live SimLibrary through gSim, record each call under its mutex and
 * answer from the scripts. nfInit stores the binding's callback table; the driver-side methods
 * then build a raw record, fetch the table and call the matching entry in it. A SimLibrary must
 * exist before an entry point runs, and callbacks do nothing until an init has succeeded.
 * Callbacks run with the mutex released, because they may call straight back into the entry
 * points.
 */
#include "proxyhost/nfsim/sim_library.h"

#include <cstring>

#include "proxyhost/nf/records.h"

namespace zundra::testing::nfsim {
namespace {

// The entry points are plain function pointers without an instance argument, so this is their only
// way to the object. They use it without a null check.
SimLibrary* gSim = nullptr;
// Kept per thread like the real Win32 error, but separate from it: system calls do not disturb it,
// and the binding reads it through lastError.
thread_local uint32_t tLastError = 0;

using nf::Word;

Word asWord(const void* p) { return reinterpret_cast<Word>(p); }

}  // namespace

uint32_t TcpRecord::flag() const { return nf::loadAt<uint32_t>(bytes.data(), nf::kTcpFlagAt); }
uint16_t TcpRecord::remoteFamily() const { return nf::loadAt<uint16_t>(bytes.data(), nf::kTcpRemoteAt); }
// The port follows the two-byte family, in network byte order.
uint16_t TcpRecord::remotePort() const { return nf::portFromNetwork(bytes.data() + nf::kTcpRemoteAt + 2); }
std::array<uint8_t, 4> TcpRecord::remoteIPv4() const {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), bytes.data() + nf::kTcpRemoteAt + 4, 4);
  return ip;
}

// The port is written high byte first: 443 is 0x01BB, so a[2] is 0x01 and a[3] is 0xBB. The bytes
// after the address stay zero.
std::array<uint8_t, 28> sockaddr4(std::array<uint8_t, 4> ip, uint16_t port, uint16_t family) {
  std::array<uint8_t, 28> a{};
  nf::storeAt<uint16_t>(a.data(), 0, family);
  a[2] = static_cast<uint8_t>(port >> 8);
  a[3] = static_cast<uint8_t>(port);
  std::memcpy(a.data() + 4, ip.data(), 4);
  return a;
}

std::array<uint8_t, 28> sockaddr6(std::array<uint8_t, 16> ip, uint16_t port) {
  std::array<uint8_t, 28> a{};
  nf::storeAt<uint16_t>(a.data(), 0, nf::kFamilyIPv6);
  a[2] = static_cast<uint8_t>(port >> 8);
  a[3] = static_cast<uint8_t>(port);
  // An IPv6 socket address has four bytes of flow information at offset 4, so the address fills 8
  // to 23; the scope in the last four bytes stays zero.
  std::memcpy(a.data() + 8, ip.data(), 16);
  return a;
}

SimLibrary::SimLibrary() { gSim = this; }
SimLibrary::~SimLibrary() {
  // If a newer object has taken over, destroying the older one must not disconnect it.
  if (gSim == this) gSim = nullptr;
}

void* SimLibrary::exportNamed(const std::string& name) {
  if (name == "nf_init") return reinterpret_cast<void*>(&nfInit);
  if (name == "nf_registerDriverEx") return reinterpret_cast<void*>(&nfRegisterDriverEx);
  if (name == "nf_free") return reinterpret_cast<void*>(&nfFree);
  if (name == "nf_setRulesEx") return reinterpret_cast<void*>(&nfSetRulesEx);
  if (name == "nf_deleteRules") return reinterpret_cast<void*>(&nfDeleteRules);
  if (name == "nf_udpPostSend") return reinterpret_cast<void*>(&nfUdpPostSend);
  if (name == "nf_udpPostReceive") return reinterpret_cast<void*>(&nfUdpPostReceive);
  return nullptr;
}

uint32_t SimLibrary::lastError() { return tLastError; }

// The caller must hold mu_. An empty queue means success; otherwise the front is taken, except
// that a single remaining answer stays and repeats.
Answer SimLibrary::next(std::deque<Answer>& q) {
  if (q.empty()) return {};
  Answer a = q.front();
  if (q.size() > 1) q.pop_front();
  return a;
}

void SimLibrary::scriptRegister(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  registerAnswers_.assign(answers.begin(), answers.end());
}
void SimLibrary::scriptInit(Answer a) {
  std::lock_guard lock(mu_);
  initAnswer_ = a;
}
// A single status that holds until changed; nfSetRulesEx leaves error 0 beside it, even for a
// failure.
void SimLibrary::scriptSetRules(int32_t status) {
  std::lock_guard lock(mu_);
  setRulesStatus_ = status;
}
void SimLibrary::scriptDeleteRules(int32_t status) {
  std::lock_guard lock(mu_);
  deleteRulesStatus_ = status;
}
void SimLibrary::scriptPostReceive(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  postReceiveAnswers_.assign(answers.begin(), answers.end());
}

// The readers return copies made under the lock, so a test can inspect them while other threads
// keep calling.
std::vector<SimLibrary::Registration> SimLibrary::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}
int SimLibrary::initCalls() const {
  std::lock_guard lock(mu_);
  return initCalls_;
}
std::vector<std::vector<uint8_t>> SimLibrary::ruleSets() const {
  std::lock_guard lock(mu_);
  return ruleSets_;
}
int SimLibrary::deleteRulesCalls() const {
  std::lock_guard lock(mu_);
  return deleteRulesCalls_;
}
int SimLibrary::freeCalls() const {
  std::lock_guard lock(mu_);
  return freeCalls_;
}
std::vector<Posted> SimLibrary::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}
std::vector<Posted> SimLibrary::received() const {
  std::lock_guard lock(mu_);
  return received_;
}
// receivedCount_ is not reset, so it can exceed the size of received() afterwards.
void SimLibrary::clearPosted() {
  std::lock_guard lock(mu_);
  sent_.clear();
  received_.clear();
}
bool SimLibrary::initialised() const {
  std::lock_guard lock(mu_);
  return table_ != nullptr;
}
// The lock ends on return, so the caller invokes the callback without holding mu_.
const Word* SimLibrary::table() const {
  std::lock_guard lock(mu_);
  return table_;
}

int32_t SimLibrary::nfInit(Word name, Word table) {
  std::lock_guard lock(gSim->mu_);
  // Failed attempts count too, but only a status of 0 replaces the table.
  ++gSim->initCalls_;
  (void)name;
  tLastError = gSim->initAnswer_.win32;
  if (gSim->initAnswer_.status == 0) gSim->table_ = reinterpret_cast<const Word*>(table);
  return gSim->initAnswer_.status;
}

int32_t SimLibrary::nfRegisterDriverEx(Word name, Word folder) {
  std::lock_guard lock(gSim->mu_);
  // Both arguments must be non-null, zero-terminated strings. They are copied, and the attempt is
  // recorded whatever the answer.
  gSim->registrations_.push_back({reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(folder)});
  Answer a = next(gSim->registerAnswers_);
  tLastError = a.win32;
  return a.status;
}

// Works in three steps: take the open endpoints under the lock, report them closed without it,
// then lock again to drop the table. The table stays registered while the close callbacks run.
int32_t SimLibrary::nfFree() {
  const Word* table = nullptr;
  std::set<uint64_t> open;
  {
    std::lock_guard lock(gSim->mu_);
    ++gSim->freeCalls_;
    table = gSim->table_;
    // Swapping empties the member set, so a second nfFree does not report the same endpoints
    // again.
    open.swap(gSim->openUdp_);
  }
  if (table != nullptr) {
    for (uint64_t endpoint : open) {
      uint8_t record[64] = {};
      reinterpret_cast<nf::Callback2>(table[nf::kUdpClosed])(endpoint, asWord(record));
    }
  }
  std::lock_guard lock(gSim->mu_);
  gSim->table_ = nullptr;
  tLastError = 0;
  return 0;
}

int32_t SimLibrary::nfSetRulesEx(Word rules, Word count) {
  std::lock_guard lock(gSim->mu_);
  const auto* p = reinterpret_cast<const uint8_t*>(rules);
  // Records are taken as 603 bytes each, so a count of 2 copies 1206 bytes. The set is kept even
  // when the scripted status is a failure.
  gSim->ruleSets_.emplace_back(p, p + count * 603);
  tLastError = 0;
  return gSim->setRulesStatus_;
}

int32_t SimLibrary::nfDeleteRules() {
  std::lock_guard lock(gSim->mu_);
  ++gSim->deleteRulesCalls_;
  tLastError = 0;
  return gSim->deleteRulesStatus_;
}

namespace {
// Copies the buffers, so the result does not depend on the caller's memory after the call. A null
// address or null data leaves its vector empty, and addressPointer keeps the raw value for
// comparison.
Posted capture(Word endpoint, Word address, Word data, Word length, Word options) {
  Posted p;
  p.endpoint = endpoint;
  const auto* a = reinterpret_cast<const uint8_t*>(address);
  if (a != nullptr) p.address.assign(a, a + 28);
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  if (d != nullptr) p.data.assign(d, d + length);
  p.addressPointer = address;
  p.options = options;
  // The options block must be readable: the driver reads its 8 bytes.
  if (options != 0) {
    uint8_t probe[8];
    std::memcpy(probe, reinterpret_cast<const void*>(options), sizeof probe);
  }
  return p;
}
}  // namespace

void SimLibrary::keepPosted(bool keep) { keep_.store(keep); }

int32_t SimLibrary::nfUdpPostSend(Word endpoint, Word address, Word data, Word length, Word options) {
  // With keeping off, this returns before any copy or lock, and the thread's last error stays as
  // it was.
  if (!gSim->keep_.load()) return 0;
  Posted p = capture(endpoint, address, data, length, options);
  std::lock_guard lock(gSim->mu_);
  gSim->sent_.push_back(std::move(p));
  tLastError = 0;
  return 0;
}

int32_t SimLibrary::nfUdpPostReceive(Word endpoint, Word address, Word data, Word length, Word options) {
  // In this mode the scripted answers are neither used nor consumed; the call is only counted, and
  // succeeds.
  if (!gSim->keep_.load()) {
    gSim->receivedCount_.fetch_add(1);
    return 0;
  }
  Posted p = capture(endpoint, address, data, length, options);
  std::lock_guard lock(gSim->mu_);
  Answer a = next(gSim->postReceiveAnswers_);
  tLastError = a.win32;
  // Delivery needs both values to be zero: an answer of {0, 5} returns status 0 but records and
  // counts nothing.
  if (a.status == 0 && a.win32 == 0) {
    gSim->received_.push_back(std::move(p));
    gSim->receivedCount_.fetch_add(1);
  }
  return a.status;
}

// The callback gets a pointer into r.bytes and may rewrite the record in place, so the returned
// copy shows its changes. Without a table the record comes back as built.
TcpRecord SimLibrary::tcpConnect(uint64_t endpoint, uint32_t pid, uint16_t connectionFamily, uint16_t localPort,
                                 std::array<uint8_t, 28> remote, uint32_t flag) {
  TcpRecord r;
  uint8_t* b = r.bytes.data();
  nf::storeAt<uint32_t>(b, nf::kTcpFlagAt, flag);
  nf::storeAt<uint32_t>(b, nf::kTcpPidAt, pid);
  nf::storeAt<uint16_t>(b, nf::kTcpFamilyAt, connectionFamily);
  auto local = sockaddr4({127, 0, 0, 1}, localPort, connectionFamily);
  std::memcpy(b + nf::kTcpLocalAt, local.data(), local.size());
  std::memcpy(b + nf::kTcpRemoteAt, remote.data(), remote.size());
  if (const Word* t = table()) reinterpret_cast<nf::Callback2>(t[nf::kTcpConnectRequest])(endpoint, asWord(b));
  return r;
}

void SimLibrary::tcpClosed(uint64_t endpoint) {
  uint8_t record[96] = {};
  if (const Word* t = table()) reinterpret_cast<nf::Callback2>(t[nf::kTcpClosed])(endpoint, asWord(record));
}

void SimLibrary::udpCreated(uint64_t endpoint, uint32_t pid) {
  uint8_t record[64] = {};
  nf::storeAt<uint32_t>(record, nf::kUdpEndpointPidAt, pid);
  const Word* t = nullptr;
  {
    // Reading the table and adding the endpoint under one lock means an endpoint is tracked only
    // while a table is registered. It is added before the callback, so an nfFree from then on can
    // report it.
    std::lock_guard lock(mu_);
    t = table_;
    if (t != nullptr) openUdp_.insert(endpoint);
  }
  if (t != nullptr) reinterpret_cast<nf::Callback2>(t[nf::kUdpCreated])(endpoint, asWord(record));
}

uint32_t SimLibrary::udpConnect(uint64_t endpoint, uint32_t pid, std::array<uint8_t, 28> remote, uint32_t flag) {
  uint8_t record[96] = {};
  nf::storeAt<uint32_t>(record, nf::kUdpConnFlagAt, flag);
  nf::storeAt<uint32_t>(record, nf::kUdpConnPidAt, pid);
  std::memcpy(record + nf::kUdpConnRemoteAt, remote.data(), remote.size());
  if (const Word* t = table()) reinterpret_cast<nf::Callback2>(t[nf::kUdpConnectRequest])(endpoint, asWord(record));
  // Read back from the record, since the callback may have changed the flag in place.
  return nf::loadAt<uint32_t>(record, nf::kUdpConnFlagAt);
}

void SimLibrary::udpClosed(uint64_t endpoint) {
  uint8_t record[64] = {};
  const Word* t = nullptr;
  {
    std::lock_guard lock(mu_);
    t = table_;
    // Removed before the callback, so a later nfFree does not report this endpoint a second time.
    // The callback runs even for an endpoint that was not tracked.
    openUdp_.erase(endpoint);
  }
  if (t != nullptr) reinterpret_cast<nf::Callback2>(t[nf::kUdpClosed])(endpoint, asWord(record));
}

void SimLibrary::udpSend(uint64_t endpoint, const std::array<uint8_t, 28>* remote, const std::vector<uint8_t>& data,
                         uintptr_t lengthOverride, uintptr_t options) {
  // An override lets the claimed length differ from the real one: 3 bytes with an override of
  // 70000 passes a pointer to 3 bytes and the length 70000. Zero means the real size.
  const Word length = lengthOverride != 0 ? lengthOverride : data.size();
  if (const Word* t = table())
    reinterpret_cast<nf::Callback5>(t[nf::kUdpSend])(endpoint, remote ? asWord(remote->data()) : 0,
                                                      data.empty() && lengthOverride == 0 ? 0 : asWord(data.data()),
                                                      length, options);
}

// The length is always the real size here; a null remote and empty data both arrive as 0.
void SimLibrary::udpReceive(uint64_t endpoint, const std::array<uint8_t, 28>* remote, const std::vector<uint8_t>& data,
                            uintptr_t options) {
  if (const Word* t = table())
    reinterpret_cast<nf::Callback5>(t[nf::kUdpReceive])(endpoint, remote ? asWord(remote->data()) : 0,
                                                         data.empty() ? 0 : asWord(data.data()), data.size(), options);
}

void SimLibrary::udpCanReceive(uint64_t endpoint) {
  if (const Word* t = table()) reinterpret_cast<nf::Callback1>(t[nf::kUdpCanReceive])(endpoint);
}

void SimLibrary::udpCanSend(uint64_t endpoint) {
  if (const Word* t = table()) reinterpret_cast<nf::Callback1>(t[nf::kUdpCanSend])(endpoint);
}

bool SimLibrary::idleEntriesAnswerZero() {
  const Word* t = table();
  if (t == nullptr) return false;
  // These are positions in the callback table. The arity table picks the call for each, and an
  // arity above 3 fails the check without calling.
  for (size_t i : {0u, 1u, 3u, 5u, 6u, 7u, 8u, 15u}) {
    Word r = 1;
    switch (nf::kCallbackArity[i]) {
      case 0: r = reinterpret_cast<nf::Callback0>(t[i])(); break;
      case 1: r = reinterpret_cast<nf::Callback1>(t[i])(0); break;
      case 2: r = reinterpret_cast<nf::Callback2>(t[i])(0, 0); break;
      case 3: r = reinterpret_cast<nf::Callback3>(t[i])(0, 0, 0); break;
      default: return false;
    }
    if (r != 0) return false;
  }
  return true;
}

}  // namespace zundra::testing::nfsim
