/*
 * Chooses between proxying UDP and leaving it direct. A forced setting decides at once; otherwise
 * the driver file is found, hashed and scanned for its version, a session flag left from an
 * earlier run is checked against crash dumps, and the facts are judged together with any unsafe
 * flag for the same fingerprint. The session flag is meant to exist only while UDP is proxied, so
 * finding one here means the session did not end cleanly. Apart from the two flag files nothing is
 * remembered between calls.
 */
#include "proxyhost/nf/udp_safety.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "platform/files.h"
#include "proxyhost/nf/records.h"

namespace zundra::nf {
namespace {

namespace fs = std::filesystem;

// A driver image is well under a megabyte; anything this large is not one.
constexpr size_t kDriverFileLimit = 64u << 20;
constexpr size_t kFlagFileLimit = 64u << 10;
// Widens the search to before the recorded start: for a session started at second 1000, dumps
// written after second 880 count.
constexpr int64_t kCrashWindowSeconds = 120;
constexpr uint8_t kVersionSignature[4] = {0xBD, 0x04, 0xEF, 0xFE};

std::string joinPath(const std::string& a, std::string_view b) { return (fs::path(a) / fs::path(b)).string(); }

bool nonEmptyFile(const std::string& path) {
  std::error_code ec;
  // On failure file_size returns the largest value, which would pass the size test, so the error
  // code has to be checked after it.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// The copy in System32 wins over the packaged one, which is looked at only when the first is
// absent or empty.
std::optional<std::string> driverModulePath(const SafetyInputs& in) {
  if (!in.systemRoot.empty()) {
    std::string system = joinPath(joinPath(joinPath(in.systemRoot, "System32"), "drivers"), "netfilter2.sys");
    if (nonEmptyFile(system)) return system;
  }
  std::string packaged = joinPath(in.executableFolder, "natsec_Win10x64.sys");
  // With an empty folder the joined path would be relative and resolve against the current
  // directory, hence the check before the file is touched.
  if (!in.executableFolder.empty() && nonEmptyFile(packaged)) return packaged;
  return std::nullopt;
}

// Keeps the first 8 digest bytes as 16 lower-case digits, the form of kKnownBadFingerprint; a
// failed digest gives "", which matches neither that constant nor a stored unsafe flag.
std::string fingerprintOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Result<DriverFacts> readDriverFingerprint(const SafetyInputs& in) {
  auto path = driverModulePath(in);
  if (!path) return Error("找不到驱动文件（System32 与释放目录均无）");
  // The extra byte tells a file of exactly the limit, which is accepted, from a larger one.
  auto bytes = platform::ReadFileUpTo(*path, kDriverFileLimit + 1);
  if (!bytes) return bytes.error().wrap("读取驱动文件失败");
  if (bytes->size() > kDriverFileLimit) return Error("读取驱动文件失败: file too large");
  DriverFacts facts;
  facts.path = *path;
  facts.fingerprint = fingerprintOf(*bytes);
  // A missing version is not an error here: the text stays empty and judgeUDPSafety picks the mode
  // for that case.
  DriverVersion v = parseDriverFileVersion(*bytes);
  facts.version = v.text;
  facts.major = v.major;
  facts.minor = v.minor;
  return facts;
}

// "prefix=value" lines; the value of the first line with the prefix, trimmed.
std::optional<std::string> valueAfter(std::string_view text, std::string_view prefix) {
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = trimView(raw);
    // substr clamps at the end of a short line, so such a line just fails to match. A prefix with
    // nothing after it yields "", unlike a missing prefix, which yields no value.
    if (line.substr(0, prefix.size()) == prefix) return trim(line.substr(prefix.size()));
  }
  return std::nullopt;
}

struct SessionFlag {
  UtcTime startedAt;
  std::string fingerprint;
};

std::optional<SessionFlag> readSessionFlag(const std::string& path) {
  auto text = platform::ReadFileUpTo(path, kFlagFileLimit);
  if (!text) return std::nullopt;
  auto started = valueAfter(*text, "startedAt=");
  if (!started) return std::nullopt;
  auto t = parseRfc3339(*started);
  if (!t) return std::nullopt;
  // A flag without a start time is useless and was refused above, but a missing fingerprint is
  // tolerated as "".
  return SessionFlag{*t, valueAfter(*text, "fingerprint=").value_or("")};
}

struct UnsafeFlag {
  std::string fingerprint;
  std::string reason;
};

std::optional<UnsafeFlag> readUnsafeFlag(const std::string& path) {
  auto text = platform::ReadFileUpTo(path, kFlagFileLimit);
  if (!text) return std::nullopt;
  UnsafeFlag f{valueAfter(*text, "fingerprint=").value_or(""), valueAfter(*text, "reason=").value_or("")};
  // Without a fingerprint the flag can't be tied to a driver build, so it counts as absent.
  if (f.fingerprint.empty()) return std::nullopt;
  return f;
}

// Best effort: both results are dropped, so a data directory that can't be written doesn't stop
// the decision.
void writeFlag(const SafetyInputs& in, const char* name, const std::string& content) {
  (void)platform::CreateDirectories(in.dataDirectory);
  (void)platform::WriteFileReplacing(joinPath(in.dataDirectory, name), content);
}

std::optional<UtcTime> modifiedAt(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch, so the time is converted before it is compared
  // with session times.
  auto sys = std::chrono::file_clock::to_sys(t);
  return UtcTime::fromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

// Crash dumps written after `after`, minidumps in name order first.
std::vector<std::string> crashDumpsAfter(const SafetyInputs& in, const UtcTime& after) {
  std::vector<std::string> found;
  if (in.systemRoot.empty()) return found;
  std::vector<fs::path> dumps;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(in.systemRoot) / "Minidump", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the walk, which stops as soon
    // as ec is set. A missing Minidump folder sets ec at once and the loop body never runs.
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    if (!equalsIgnoreCase(it->path().extension().string(), ".dmp")) continue;
    dumps.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the dump named in the reason, the first one
  // found, predictable.
  std::sort(dumps.begin(), dumps.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& d : dumps) {
    auto t = modifiedAt(d);
    if (t && *t > after) found.push_back(d.filename().string());
  }
  // Added last, so the full dump is named in the reason only when no minidump is recent enough.
  fs::path memory = fs::path(in.systemRoot) / "MEMORY.DMP";
  if (fs::is_regular_file(memory, ec)) {
    auto t = modifiedAt(memory);
    if (t && *t > after) found.push_back(memory.filename().string());
  }
  return found;
}

// A session that did not end cleanly and a crash dump after its start: the unsafe flag, and
// the reason.
std::optional<std::string> checkLastSessionCrash(const SafetyInputs& in) {
  const std::string path = joinPath(in.dataDirectory, kSessionFlagName);
  auto session = readSessionFlag(path);
  if (!session) return std::nullopt;
  std::error_code ec;
  // Removed before the dumps are examined, so one unfinished session is judged once, whether or
  // not a dump turns up.
  fs::remove(path, ec);
  UtcTime from = session->startedAt;
  from.unixSeconds -= kCrashWindowSeconds;
  auto dumps = crashDumpsAfter(in, from);
  if (dumps.empty()) return std::nullopt;
  std::string reason = "检测到崩溃转储 " + dumps.front();
  // The fingerprint is the one recorded when the session began, not that of the driver found now,
  // so a driver replaced since the crash doesn't inherit the blame.
  writeFlag(in, kUnsafeFlagName,
            "fingerprint=" + session->fingerprint + "\nreason=" + reason + "\nat=" + formatRfc3339Local(in.now()) +
                "\n");
  return reason;
}

}  // namespace

DriverVersion parseDriverFileVersion(std::string_view image) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  const size_t n = image.size();
  size_t from = 0;
  while (from + 4 <= n) {
    const void* hit = std::memchr(bytes + from, kVersionSignature[0], n - from);
    if (hit == nullptr) break;
    const size_t h = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
    if (h + 4 > n) break;
    if (std::memcmp(bytes + h, kVersionSignature, 4) != 0) {
      // Moves on by a single byte, because the real signature may begin right after a false first
      // byte.
      from = h + 1;
      continue;
    }
    // The signature can occur by chance, so a hit counts only when 16 bytes fit in the image and
    // the following word matches too; otherwise the scan goes on behind it.
    if (h + 16 <= n && loadAt<uint32_t>(bytes, h + 4) == 0x00010000) {
      const uint32_t ms = loadAt<uint32_t>(bytes, h + 8);
      const uint32_t ls = loadAt<uint32_t>(bytes, h + 12);
      DriverVersion v;
      v.major = static_cast<int>(ms >> 16);
      v.minor = static_cast<int>(ms & 0xFFFF);
      v.text = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
               std::to_string(ls & 0xFFFF);
      return v;
    }
    from = h + 4;
  }
  return {};
}

SafetyVerdict judgeUDPSafety(const DriverFacts& facts, bool flagPresent, std::string_view flagReason) {
  SafetyVerdict v;
  v.facts = facts;
  v.mode = UdpRuleMode::Direct;
  // Tested first, so neither the flag nor the version number can let this build through.
  if (facts.fingerprint == kKnownBadFingerprint) {
    v.text = "驱动为已实证 UDP 蓝屏的 1.5.x 构建（" + facts.version + "），禁用 UDP 代理";
  } else if (flagPresent) {
    v.text = flagReason.empty() ? std::string("上次 UDP 代理会话期间发生系统崩溃，禁用 UDP 代理")
                                : "驱动指纹未变且 " + std::string(flagReason);
  } else if (!facts.version.empty() && (facts.major > 1 || (facts.major == 1 && facts.minor >= 6))) {
    // The one branch that leaves Direct: 1.6 and 2.0 reach it, 1.5 does not.
    v.mode = UdpRuleMode::Proxy;
    v.text = "驱动版本 " + facts.version + " 达到修复线，允许 UDP 代理";
  } else if (!facts.version.empty()) {
    v.text = "驱动版本 " + facts.version + " 低于修复线（需 ≥1.6.0），禁用 UDP 代理";
  } else {
    v.text = "无法读取驱动版本信息，保守禁用 UDP 代理";
  }
  return v;
}

SafetyVerdict resolveUDPRuleModeWithSafety(const SafetyInputs& in) {
  const std::string forced = toLowerAscii(trimView(in.udpModeSetting));
  // A forced verdict carries empty facts and leaves both flag files untouched. Any setting other
  // than the two words falls through to the automatic decision.
  if (forced == "proxy") return {UdpRuleMode::Proxy, "ZUNDRA_UDP_MODE=proxy 手动强制", {}};
  if (forced == "direct") return {UdpRuleMode::Direct, "ZUNDRA_UDP_MODE=direct 手动强制", {}};

  auto facts = readDriverFingerprint(in);
  // Returns before the flags are looked at, so a leftover session flag stays for a later call.
  if (!facts) return {UdpRuleMode::Direct, "自动判定失败：" + facts.error().text(), {}};

  const std::string unsafePath = joinPath(in.dataDirectory, kUnsafeFlagName);
  // Must come before the unsafe flag is read below, since this call may have just written it.
  if (checkLastSessionCrash(in)) {
    auto flag = readUnsafeFlag(unsafePath);
    if (flag && flag->fingerprint == facts->fingerprint) {
      SafetyVerdict v = judgeUDPSafety(*facts, true, flag->reason);
      v.mode = UdpRuleMode::Direct;
      return v;
    }
  }
  auto flag = readUnsafeFlag(unsafePath);
  // A flag for another build is ignored but not deleted, so after a driver change the version
  // decides again.
  const bool applies = flag && flag->fingerprint == facts->fingerprint;
  return judgeUDPSafety(*facts, applies, applies ? flag->reason : std::string());
}

// The startedAt= and fingerprint= prefixes must stay as readSessionFlag expects them; the version
// line is not read back.
void writeUDPSessionFlag(const SafetyInputs& in, const DriverFacts& facts) {
  writeFlag(in, kSessionFlagName,
            "startedAt=" + formatRfc3339Local(in.now()) + "\nfingerprint=" + facts.fingerprint +
                "\nversion=" + facts.version + "\n");
}

void removeUDPSessionFlag(const SafetyInputs& in) {
  std::error_code ec;
  // The error code overload doesn't throw, and a flag that is already gone is no error.
  fs::remove(joinPath(in.dataDirectory, kSessionFlagName), ec);
}

}  // namespace zundra::nf
