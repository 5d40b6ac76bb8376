// The binding over the simulated library built as a DLL of our own and copied beside the proxy
// host as nfapi.dll, so the system's loader runs: the file loaded by its full path, the seven
// exports found by name (one missing in a second build), statuses and the Win32 errors the
// library leaves on the thread, and callbacks arriving through the table from the library's
// own threads.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/interception_host.h"
#include "platform/system_paths.h"
#include "proxyhost/nf/records.h"
#include "proxyhost/nfsim/sim_dll_api.h"
#include "proxyhost/nfsim/sim_machine.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;
using testing::nfsim::sockaddr4;
namespace sim = testing::nfsim;

constexpr uint32_t kAssigned = 4242;

std::string besideThisProgram(const char* file) {
  auto exe = platform::ExecutablePath();
  return exe ? (fs::path(*exe).parent_path() / file).string() : std::string(file);
}

// The DLL copied into the machine's proxy host folder and held loaded by the test as well, so
// its control exports reach the same copy the binding loads.
struct LibraryFile {
  LibraryFile(SimMachine& machine, const char* build) {
    machine.script.libraryFromFile = true;
    const std::string target = machine.exeFolder() + "/nfapi.dll";
    fs::copy_file(besideThisProgram(build), target, fs::copy_options::overwrite_existing);
    auto loaded = platform::LoadedLibrary::Load(target);
    if (!loaded) throw std::runtime_error(loaded.error().text());
    library.emplace(std::move(*loaded));
    auto get = [this](const char* name) {
      auto address = library->Symbol(name);
      if (!address) throw std::runtime_error(address.error().text());
      return *address;
    };
    reinterpret_cast<sim::SimResetFn>(get(sim::kSimReset))();
    script = reinterpret_cast<sim::SimScriptFn>(get(sim::kSimScript));
    count = reinterpret_cast<sim::SimCountFn>(get(sim::kSimCount));
    lastPosted = reinterpret_cast<sim::SimLastPostedFn>(get(sim::kSimLastPosted));
    call = reinterpret_cast<sim::SimCallFn>(get(sim::kSimCall));
  }
  std::vector<uint8_t> posted(int32_t entry) const {
    std::vector<uint8_t> out(65536);
    const int32_t n = lastPosted(entry, out.data(), static_cast<int32_t>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  std::optional<platform::LoadedLibrary> library;
  sim::SimScriptFn script = nullptr;
  sim::SimCountFn count = nullptr;
  sim::SimLastPostedFn lastPosted = nullptr;
  sim::SimCallFn call = nullptr;
};

TEST(SdkLibraryFile, StartsThroughTheSystemsLoader) {
  struct Case {
    const char* what;
    const char* build;
    std::vector<int32_t> registerStatus;
    std::vector<uint32_t> registerError;
    int32_t initStatus;
    uint32_t initError;
    int64_t registerCalls;
    int resets;
    int64_t initCalls;
    const char* errorPrefix;  // "" = started
  };
  const Case cases[] = {
      {"all seven exports", "nfsim.dll", {0}, {0}, 0, 0, 1, 0, 1, ""},
      {"registration refused twice with 1058, then accepted", "nfsim.dll", {-1, -1, 0}, {1058, 1058, 0}, 0, 0, 3, 2,
       1, ""},
      {"restart required", "nfsim.dll", {-5}, {0}, 0, 0, 1, 0, 0, "NetFilter 驱动注册完成，但 Windows 要求重启后才能启用"},
      {"nf_init failing with the error it leaves", "nfsim.dll", {0}, {0}, -7, 5, 1, 0, 1,
       "NetFilter 驱动初始化失败，NF=-7，Win32=Win32 error 5"},
      {"a build without nf_udpPostReceive", "nfsim_without_post_receive.dll", {0}, {0}, 0, 0, 0, 0, 0,
       "nfapi.dll 缺少导出 nf_udpPostReceive: GetProcAddress nf_udpPostReceive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    LibraryFile dll(machine, c.build);
    dll.script(sim::kDllRegister, c.registerStatus.data(), c.registerError.data(),
               static_cast<int32_t>(c.registerStatus.size()));
    dll.script(sim::kDllInit, &c.initStatus, &c.initError, 1);
    SimEngine engine(machine);
    Status s = engine.engine.start();
    if (*c.errorPrefix == '\0') {
      EXPECT_TRUE(s.ok()) << s.text();
    } else {
      EXPECT_TRUE(s.text().starts_with(c.errorPrefix)) << s.text();
    }
    EXPECT_EQ(dll.count(sim::kDllRegister), c.registerCalls);
    EXPECT_EQ(machine.machineLog->resets, c.resets);
    EXPECT_EQ(dll.count(sim::kDllInit), c.initCalls);
    EXPECT_TRUE(machine.library.registrations().empty()) << "the in-process stand-in stays unused";
    engine.engine.close();
    EXPECT_EQ(dll.count(sim::kDllFree), s.ok() ? 1 : 0);
  }
}

TEST(SdkLibraryFile, CallbacksFromTheLibrarysThreadsRedirectAndInject) {
  SimMachine machine;
  LibraryFile dll(machine, "nfsim.dll");
  SimEngine sim(machine);
  ASSERT_TRUE(sim.startAssigning(kAssigned).ok());
  EXPECT_GT(dll.count(sim::kDllLastRuleCount), 0);

  // A TCP connect, on a thread of the library's own.
  std::array<uint8_t, 96> record{};
  nf::storeAt<uint32_t>(record.data(), nf::kTcpFlagAt, 0x5A5A);
  nf::storeAt<uint32_t>(record.data(), nf::kTcpPidAt, kAssigned);
  nf::storeAt<uint16_t>(record.data(), nf::kTcpFamilyAt, nf::kFamilyIPv4);
  const auto local = sockaddr4({10, 0, 0, 2}, 50123);
  const auto remote = sockaddr4({93, 184, 216, 34}, 443);
  std::memcpy(record.data() + nf::kTcpLocalAt, local.data(), local.size());
  std::memcpy(record.data() + nf::kTcpRemoteAt, remote.data(), remote.size());
  const nf::Word tcpArgs[] = {1, reinterpret_cast<nf::Word>(record.data())};
  EXPECT_EQ(dll.call(nf::kTcpConnectRequest, tcpArgs, 1), 0u);
  EXPECT_EQ(nf::loadAt<uint32_t>(record.data(), nf::kTcpFlagAt), 0x5A5Au);
  EXPECT_EQ(nf::portFromNetwork(record.data() + nf::kTcpRemoteAt + 2), sim.driver->source().listenerPort());
  EXPECT_EQ(record[nf::kTcpRemoteAt + 4], 127);

  // A UDP endpoint, a reply queued by the relay, and the incoming datagram whose callback
  // injects it through the library's nf_udpPostReceive.
  std::array<uint8_t, 64> endpointRecord{};
  nf::storeAt<uint32_t>(endpointRecord.data(), nf::kUdpEndpointPidAt, kAssigned);
  const nf::Word createdArgs[] = {7, reinterpret_cast<nf::Word>(endpointRecord.data())};
  EXPECT_EQ(dll.call(nf::kUdpCreated, createdArgs, 1), 0u);
  const std::vector<uint8_t> reply{'p', 'o', 'n', 'g'};
  ASSERT_TRUE(sim.driver->QueueUDPReply(7, std::array<uint8_t, 4>{93, 184, 216, 34}, 3478, reply));
  const auto from = sockaddr4({93, 184, 216, 34}, 3478);
  const std::vector<uint8_t> incoming{'x'};
  const nf::Word receiveArgs[] = {7, reinterpret_cast<nf::Word>(from.data()),
                                  reinterpret_cast<nf::Word>(incoming.data()), incoming.size(), 0};
  EXPECT_EQ(dll.call(nf::kUdpReceive, receiveArgs, 1), 0u);
  EXPECT_EQ(dll.count(sim::kDllPostReceive), 1);
  EXPECT_EQ(dll.posted(sim::kDllPostReceive), reply) << "the reply injected, the incoming datagram suppressed";

  // A failed injection: the status and the Win32 error the library left reach the event.
  const int32_t failed = -3;
  const uint32_t error = 1784;
  dll.script(sim::kDllPostReceive, &failed, &error, 1);
  ASSERT_TRUE(sim.driver->QueueUDPReply(7, std::array<uint8_t, 4>{93, 184, 216, 34}, 3478, reply));
  EXPECT_EQ(dll.call(nf::kUdpReceive, receiveArgs, 1), 0u);
  EXPECT_TRUE(machine.hasEvent("endpoint=7 UDP 回注失败：NF_STATUS=-3 Win32 错误=Win32 error 1784，放弃剩余 1 条待回注"));
  sim.engine.close();
}

}  // namespace
}  // namespace zundra
