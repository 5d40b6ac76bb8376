/*
 * Loads the in-kernel interception programs, hooks them to a cgroup and to scheduler tracepoints,
 * and steers them through maps. attach prepares everything first (namespace cookie, load, UDP slot
 * mapping, settings) and only then hooks the programs up. Later the setters change targets, names
 * and settings, while claim and findDatagram read back where a diverted connection or datagram was
 * headed. The settings setters share one copy in Objects: each changes its fields and
 * writeSettings sends the whole record. Objects owns the mapping, links and object, so destroying
 * it detaches the programs.
 */
#include "proxyhost/linux/bpf_interception.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/go_format.h"
#include "proxyhost/linux/bpf/intercept_maps.h"
#include "proxyhost/linux/intercept_object.h"

namespace zundra {
namespace {

// libbpf explains a refused program only through its print hook: keep the last lines of the
// current load for the error text instead of letting them reach standard error.
std::mutex gLibbpfLogMu;
std::string gLibbpfLog;

int keepLibbpfLine(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  // A line over 511 characters is cut but still kept: vsnprintf returns the uncut length, and only
  // zero or a failure is turned away.
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0) return 0;
  std::lock_guard lock(gLibbpfLogMu);
  // The size is tested before the append, so the log can reach 4095 + 511 = 4606 bytes; after that
  // further lines are dropped.
  if (gLibbpfLog.size() < 4096) gLibbpfLog.append(line);
  return 0;
}

// Empties the log and returns its last line that is not blank: "a\nb\n" gives "b". attach also
// calls it just before a load, to discard what an earlier one left.
std::string takeLibbpfLog() {
  std::lock_guard lock(gLibbpfLogMu);
  std::string out;
  out.swap(gLibbpfLog);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  size_t cut = out.rfind('\n');
  return cut == std::string::npos ? out : out.substr(cut + 1);
}

Error osError(const char* what, int err) { return Error(goFormat("%s: %s", what, std::strerror(err))); }

// The same clock as bpf_ktime_get_ns, which stamps created_ns in the kernel, so claim can subtract
// the two.
int64_t monotonicNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The cookie of this process's network namespace: the programs redirect only there.
Result<uint64_t> ownNetnsCookie() {
  // The cookie is read as a socket option, so a socket is opened just to ask and is never
  // connected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError("socket", errno);
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return osError("getsockopt(SO_NETNS_COOKIE)", err);
  return cookie;
}

// Closes the descriptor on every way out of attach; the links stay attached without it. It must
// not be copied, or the descriptor would be closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Each program with the hook it serves, for the texts that name a missing kernel feature.
struct ProgramHook {
  const char* program;
  const char* hook;
  bool cgroup;  // attached to the cgroup; else to its tracepoint
};
// Every entry has to attach or attach fails as a whole, so adding one makes its hook a requirement
// on the kernel. The names must match the functions in the BPF source.
constexpr ProgramHook kPrograms[] = {
    {"zundra_connect4", "cgroup/connect4", true},
    {"zundra_sendmsg4", "cgroup/sendmsg4", true},
    {"zundra_sockops", "sockops", true},
    {"zundra_getpeername4", "cgroup/getpeername4", true},
    {"zundra_recvmsg4", "cgroup/recvmsg4", true},
    {"zundra_fork", "tp_btf/sched_process_fork（需 BTF）", false},
    {"zundra_exec", "tp_btf/sched_process_exec（需 BTF）", false},
    {"zundra_exit", "tp_btf/sched_process_exit（需 BTF）", false},
};

}  // namespace

// Gathers the kernel resources so that an early return from attach releases whatever was acquired
// by then. The map descriptors belong to the bpf_object and are not closed separately.
struct BpfInterception::Objects {
  ~Objects() {
    if (udpSlots != nullptr) ::munmap(const_cast<zundra_udp_slot*>(udpSlots), kUdpSlotBytes);
    for (bpf_link* link : links) bpf_link__destroy(link);
    if (object != nullptr) bpf_object__close(object);
  }
  bpf_object* object = nullptr;
  std::vector<bpf_link*> links;
  int settingsFd = -1;
  int targetsFd = -1;
  int redirectsFd = -1;
  int processEventsFd = -1;
  int namesFd = -1;
  int udpBoundFd = -1;
  const zundra_udp_slot* udpSlots = nullptr;  // the kernel's slots, mapped read-only
  // The host's copy of the single settings entry. What attach does not fill stays zero, so exec
  // watching and the UDP relay are off until setNames and setUdp turn them on.
  zundra_settings settings{};
  // 32 bytes times 131,072 slots, which is 4 MiB.
  static constexpr size_t kUdpSlotBytes = sizeof(zundra_udp_slot) * ZUNDRA_UDP_SLOTS;
};

BpfInterception::BpfInterception(std::unique_ptr<Objects> objects) : objects_(std::move(objects)) {}

BpfInterception::~BpfInterception() = default;

Result<std::unique_ptr<BpfInterception>> BpfInterception::attach(const std::string& cgroupPath,
                                                                 uint16_t listenerPort, bool blockUnassigned) {
  // libbpf has one print hook for the whole process, so it is installed once however many
  // instances are made.
  static std::once_flag printHook;
  std::call_once(printHook, [] { libbpf_set_print(keepLibbpfLine); });

  int cgroupFd = ::open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroupFd < 0) return osError(goFormat("eBPF 拦截驱动无法打开 cgroup 目录 %s", cgroupPath).c_str(), errno);
  FdCloser closeCgroup{cgroupFd};

  auto cookie = ownNetnsCookie();
  if (!cookie) return cookie.error().wrap("eBPF 拦截驱动读取网络命名空间标识失败（内核需 5.14 及以上）");

  auto objects = std::make_unique<Objects>();
  objects->settings.netns_cookie = *cookie;
  objects->settings.self_tgid = static_cast<uint32_t>(::getpid());
  objects->settings.listener_port = listenerPort;
  objects->settings.block_unassigned = blockUnassigned ? 1 : 0;
  objects->settings.active = 1;

  (void)takeLibbpfLog();
  // Filled by hand: libbpf's options macro is a C statement expression that C++ compilers
  // only accept as an extension.
  bpf_object_open_opts openOptions{};
  // libbpf reads sz to learn which fields the caller's struct has.
  openOptions.sz = sizeof(openOptions);
  openOptions.object_name = "zundra_intercept";
  objects->object = bpf_object__open_mem(kInterceptObject, kInterceptObjectSize, &openOptions);
  if (objects->object == nullptr) return osError("打开 eBPF 拦截驱动程序失败", errno);
  if (bpf_object__load(objects->object) != 0) {
    // Taken before takeLibbpfLog, whose string work could change errno.
    int err = errno;
    std::string detail = takeLibbpfLog();
    if (err == EPERM || err == EACCES)
      return Error("加载 eBPF 拦截驱动需要 root 权限（CAP_BPF、CAP_NET_ADMIN），请以 root 身份运行 Zundra 后重试");
    return Error(goFormat("加载 eBPF 拦截驱动失败（内核需支持 BPF、BTF 与 cgroup 套接字挂钩）: %s%s%s",
                          std::strerror(err), detail.empty() ? "" : "; ", detail));
  }
  objects->settingsFd = bpf_object__find_map_fd_by_name(objects->object, "settings");
  objects->targetsFd = bpf_object__find_map_fd_by_name(objects->object, "targets");
  objects->redirectsFd = bpf_object__find_map_fd_by_name(objects->object, "redirects");
  objects->processEventsFd = bpf_object__find_map_fd_by_name(objects->object, "process_events");
  objects->namesFd = bpf_object__find_map_fd_by_name(objects->object, "names");
  objects->udpBoundFd = bpf_object__find_map_fd_by_name(objects->object, "udp_bound");
  // A shared mapping shows the kernel's writes as they happen, so findDatagram needs no system
  // call to read a slot.
  void* slots = ::mmap(nullptr, Objects::kUdpSlotBytes, PROT_READ, MAP_SHARED,
                       bpf_object__find_map_fd_by_name(objects->object, "udp_slots"), 0);
  if (slots == MAP_FAILED) return osError("映射 eBPF UDP 记录失败", errno);
  objects->udpSlots = static_cast<const zundra_udp_slot*>(slots);
  std::unique_ptr<BpfInterception> self(new BpfInterception(std::move(objects)));
  // Must come before any program is attached. Until this write the entry is all zero, and with
  // active at 0 the programs let everything pass.
  if (Status s = self->writeSettings(); !s) return s.error();

  for (const ProgramHook& p : kPrograms) {
    bpf_program* program = bpf_object__find_program_by_name(self->objects_->object, p.program);
    bpf_link* link = nullptr;
    if (program != nullptr) link = p.cgroup ? bpf_program__attach_cgroup(program, cgroupFd) : bpf_program__attach(program);
    if (link == nullptr) {
      int err = errno;
      if (err == EPERM || err == EACCES)
        return Error("挂载 eBPF 拦截驱动需要 root 权限（CAP_BPF、CAP_NET_ADMIN），请以 root 身份运行 Zundra 后重试");
      // Returning here destroys self and with it the links made so far, so no partial set of
      // programs stays attached.
      return Error(goFormat("挂载 eBPF 拦截驱动到 %s 失败（内核需支持 %s 挂钩）: %s", cgroupPath, p.hook,
                            std::strerror(err)));
    }
    self->objects_->links.push_back(link);
  }
  return self;
}

// Replaces the whole entry, so a field has to be changed in the copy first. No lock guards that
// copy: callers must not run two setters at once.
Status BpfInterception::writeSettings() {
  uint32_t zero = 0;
  if (bpf_map_update_elem(objects_->settingsFd, &zero, &objects_->settings, BPF_ANY) != 0)
    return osError("写入 eBPF 拦截驱动设置失败", errno);
  return {};
}

// The flags replace the stored value and are not merged: passing ZUNDRA_TARGET_ASSIGNED alone
// clears ZUNDRA_TARGET_NAMED. Zero removes the process.
Status BpfInterception::setTarget(uint32_t tgid, uint32_t flags) {
  if (flags == 0) {
    // ENOENT means the process was not a target anyway, which is the state asked for.
    if (bpf_map_delete_elem(objects_->targetsFd, &tgid) != 0 && errno != ENOENT)
      return osError("更新 eBPF 目标进程失败", errno);
    return {};
  }
  if (bpf_map_update_elem(objects_->targetsFd, &tgid, &flags, BPF_ANY) != 0)
    return osError("更新 eBPF 目标进程失败", errno);
  return {};
}

Status BpfInterception::setBlockUnassigned(bool block) {
  objects_->settings.block_unassigned = block ? 1 : 0;
  return writeSettings();
}

Status BpfInterception::setNames(const std::vector<std::string>& keys) {
  zundra_name_key key{};
  // A null key asks for the first entry present, so each round deletes the front one until the map
  // is empty and the call fails.
  while (bpf_map_get_next_key(objects_->namesFd, nullptr, &key) == 0) {
    if (bpf_map_delete_elem(objects_->namesFd, &key) != 0) return osError("更新 eBPF 目标程序名失败", errno);
  }
  uint8_t one = 1;
  for (const std::string& name : keys) {
    if (name.size() > ZUNDRA_NAME_KEY_MAX) continue;
    // All 64 bytes take part in the hash, so bytes left from a longer name before it would make
    // the kernel's lookup miss.
    key = {};
    std::memcpy(key.name, name.data(), name.size());
    if (bpf_map_update_elem(objects_->namesFd, &key, &one, BPF_ANY) != 0)
      return osError("更新 eBPF 目标程序名失败", errno);
  }
  // Tests the list, not the map: names too long for the map still need every program start
  // reported, as the host matches them itself.
  objects_->settings.watch_exec = keys.empty() ? 0 : 1;
  return writeSettings();
}

int BpfInterception::processEventsFd() const { return objects_->processEventsFd; }

std::optional<InterceptedConnection> BpfInterception::claim(uint16_t clientPort) {
  uint32_t key = clientPort;
  zundra_original record{};
  // Reading and deleting in one step lets a record be claimed once, so a later connection from the
  // same port cannot pick it up. A record found too old is gone as well.
  if (bpf_map_lookup_and_delete_elem(objects_->redirectsFd, &key, &record) != 0) return std::nullopt;
  if (monotonicNanos() - static_cast<int64_t>(record.created_ns) > kClaimAgeNanos) return std::nullopt;
  uint8_t ip[4];
  std::memcpy(ip, &record.ip, sizeof ip);  // kept in network byte order
  return InterceptedConnection{static_cast<int64_t>(record.tgid), Destination::make(ip, record.port)};
}

// With proxy off but the port still set, zundra_recvmsg4 goes on showing earlier connected sockets
// their original peer; port 0 ends that too.
Status BpfInterception::setUdp(bool proxy, uint16_t datagramPort) {
  objects_->settings.udp_proxy = proxy ? 1 : 0;
  objects_->settings.udp_port = datagramPort;
  return writeSettings();
}

std::optional<DivertedDatagram> BpfInterception::findDatagram(uint32_t sourceIp, uint16_t sourcePort) const {
  const uint32_t marker = (sourceIp >> 16) & 0xFF;
  uint32_t index = 0;
  bool connected = true;
  if ((sourceIp >> 24) == 127 && marker >= 1 && marker <= 254) {
    connected = marker >= 128;
    index = (connected ? ZUNDRA_UDP_REGION : 0) + (sourceIp & 0xFFFF);
  } else {
    // A connected socket bound before it connected sends from its own address.
    uint32_t key = sourcePort;
    // The stored index already includes the region offset. It is checked against the slot count
    // because it is used directly to index the mapping.
    if (bpf_map_lookup_elem(objects_->udpBoundFd, &key, &index) != 0 || index >= ZUNDRA_UDP_SLOTS) return std::nullopt;
  }
  zundra_udp_slot slot;
  // The kernel may refill the slot at any time, so the checks and the result work from one copy.
  std::memcpy(&slot, &objects_->udpSlots[index], sizeof slot);
  if (slot.tgid == 0) return std::nullopt;
  // A slot reused since (the ring went round) names another datagram.
  if (marker >= 1 && marker <= 254 && (sourceIp >> 24) == 127 && zundra_udp_source(index, slot.seq) != sourceIp)
    return std::nullopt;
  uint8_t ip[4];
  std::memcpy(ip, &slot.ip, sizeof ip);  // kept in network byte order
  return DivertedDatagram{slot.cookie, static_cast<int64_t>(slot.tgid), Destination::make(ip, slot.port),
                          ntohl(slot.socket_ip), connected};
}

}  // namespace zundra
