#pragma once
// A scripted Windows machine for the binding's start-up (rights, kernel isolation, build,
// folders, the library with chosen exports missing, service resets, heap blocks, standard
// error), and a fixture that lays out the folders on disk and runs a real proxy engine over
// the binding and the simulated library.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "common/local_clock.h"
#include "proxyhost/driver_event_log.h"
#include "proxyhost/nf/sdk_driver.h"
#include "proxyhost/nfsim/sim_library.h"
#include "proxyhost/proxy_engine.h"
#include "support/temp_dir.h"

namespace zundra::testing::nfsim {

struct MachineScript {
  bool elevated = true;
  bool hvci = false;
  std::optional<int64_t> build = 19045;
  std::string executableFolder;
  std::string systemRoot;
  std::set<std::string> missingExports;
  std::string loadError;  // the library does not load at all
  bool libraryFromFile = false;  // the system's loader loads the file beside the proxy host
};

// What the scripted machine saw.
struct MachineLog {
  std::mutex mu;
  int resets = 0;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> diagnostics;
  std::atomic<int64_t> blocksOut{0};
};

class ScriptedHost final : public nf::SdkHost {
 public:
  ScriptedHost(MachineScript script, std::shared_ptr<MachineLog> log) : s_(std::move(script)), log_(std::move(log)) {}

  bool isElevated() override { return s_.elevated; }
  bool hvciEnabled() override { return s_.hvci; }
  std::optional<int64_t> windowsBuild() override { return s_.build; }
  Result<std::string> executableFolder() override { return s_.executableFolder; }
  std::string systemRoot() override { return s_.systemRoot; }
  Result<std::unique_ptr<nf::SdkLibrary>> loadLibrary(const std::string& path) override {
    if (!s_.loadError.empty()) return Error(s_.loadError);
    if (s_.libraryFromFile) return nf::loadSystemLibrary(path);
    return std::unique_ptr<nf::SdkLibrary>(std::make_unique<Library>(s_.missingExports));
  }
  void resetDriverService() override {
    std::lock_guard lock(log_->mu);
    ++log_->resets;
  }
  void pause(std::chrono::milliseconds d) override {
    std::lock_guard lock(log_->mu);
    log_->pauses.push_back(d);
  }
  void* allocateBlock(size_t size) override {
    log_->blocksOut.fetch_add(1);
    return std::malloc(size);
  }
  void freeBlock(void* block) override {
    if (block == nullptr) return;
    log_->blocksOut.fetch_sub(1);
    std::free(block);
  }
  std::string errorText(uint32_t code) override { return "Win32 error " + std::to_string(code); }
  void diagnostic(std::string_view line) override {
    std::lock_guard lock(log_->mu);
    log_->diagnostics.emplace_back(line);
  }

 private:
  class Library final : public nf::SdkLibrary {
   public:
    explicit Library(std::set<std::string> missing) : missing_(std::move(missing)) {}
    Result<void*> symbol(const std::string& name) override {
      void* address = missing_.count(name) ? nullptr : SimLibrary::exportNamed(name);
      if (address == nullptr) return Error("GetProcAddress " + name + ": The specified procedure could not be found.");
      return address;
    }
    uint32_t (*lastErrorReader())() override { return &SimLibrary::lastError; }

   private:
    std::set<std::string> missing_;
  };
  MachineScript s_;
  std::shared_ptr<MachineLog> log_;
};

// A driver image: padding, then the fixed-file-information signature with a version.
inline std::string driverImage(uint16_t a, uint16_t b, uint16_t c, uint16_t d, std::string salt = "") {
  std::string image = "MZ driver image " + salt;
  image.append(37, '\x11');
  auto put32 = [&image](uint32_t v) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(0xFEEF04BD);
  put32(0x00010000);
  put32(static_cast<uint32_t>(a) << 16 | b);
  put32(static_cast<uint32_t>(c) << 16 | d);
  image.append(20, '\0');
  return image;
}

// Folders of one simulated machine: the proxy host's folder with the library and the packaged
// driver, SystemRoot with its drivers folder, the data directory and the event log's folder.
struct SimMachine {
  SimMachine() {
    std::filesystem::create_directories(exeFolder());
    std::filesystem::create_directories(driversFolder());
    writeFile(exeFolder() + "/nfapi.dll", "simulated library");
    writeFile(exeFolder() + "/natsec_Win10x64.sys", driverImage(1, 6, 2, 0));
    script.executableFolder = exeFolder();
    script.systemRoot = systemRoot();
  }
  std::string exeFolder() const { return dir.str() + "/ProxyHost"; }
  std::string systemRoot() const { return joinPath({dir.str(), "Windows"}); }
  // Joined as the binding joins it, with the system's separator.
  std::string driversFolder() const { return joinPath({systemRoot(), "System32", "drivers"}); }
  std::string dataDirectory() const { return dir.str() + "/ProgramData/ZUNDRA2"; }
  std::string logFolder() const { return dataDirectory() + "/Logs"; }

  // The driver's options over this machine; `environment` answers ZUNDRA_UDP_MODE and the like.
  nf::SdkDriver::Options options() {
    nf::SdkDriver::Options o;
    o.host = std::make_unique<ScriptedHost>(script, machineLog);
    o.events = &events;
    o.dataDirectory = dataDirectory();
    o.environment = [this](std::string_view name) {
      std::lock_guard lock(envMu);
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    o.names = names;
    o.nowNanos = [this] { return clockNanos.load(); };
    o.runNameRefresher = runNameRefresher;
    o.runPoolMaintenance = runPoolMaintenance;
    return o;
  }
  void setEnv(const std::string& name, const std::string& value) {
    std::lock_guard lock(envMu);
    env[name] = value;
  }

  // Every event line written so far (writes the queued ones first).
  std::vector<std::string> eventLines() {
    events.writeBatch(localNow());
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(logFolder(), ec)) {
      std::string text = readFile(f.path().string());
      size_t start = text.find("\r\n");
      start = start == std::string::npos ? 0 : start + 2;
      while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        // The stamp is 23 characters and a blank.
        std::string line = text.substr(start, nl - start);
        lines.push_back(line.size() > 24 ? line.substr(24) : line);
        start = nl + 1;
      }
    }
    return lines;
  }
  bool hasEvent(const std::string& text) {
    for (const auto& l : eventLines())
      if (l == text) return true;
    return false;
  }

  TempDir dir;
  MachineScript script;
  std::shared_ptr<MachineLog> machineLog = std::make_shared<MachineLog>();
  DriverEventLog events{[this] { return logFolder(); }};
  std::mutex envMu;
  std::map<std::string, std::string> env;
  nf::ProcessNameCache::Lookup names;
  std::atomic<int64_t> clockNanos{1'700'000'000'000'000'000};
  bool runNameRefresher = false;
  bool runPoolMaintenance = false;
  SimLibrary library;
};

// A real engine over the binding on a simulated machine.
struct SimEngine {
  explicit SimEngine(SimMachine& machine)
      : engine([&machine, this](InterceptionEvents& events) {
          auto d = std::make_unique<nf::SdkDriver>(events, machine.options());
          driver = d.get();
          return d;
        }) {}
  // Starts the engine with the policy "game.exe", unassigned traffic blocked, and `pid`
  // assigned to a node nothing dials (the discard port on loopback).
  Status startAssigning(int64_t pid) {
    if (Status s = engine.start(); !s) return s;
    ProxyConfig node;
    node.host = "127.0.0.1";
    node.port = 9;
    if (Status s = engine.setPolicy({"game.exe"}, true); !s) return s;
    return engine.addAssignment(pid, 0, node);
  }

  nf::SdkDriver* driver = nullptr;
  ProxyEngine engine;
};

}  // namespace zundra::testing::nfsim
