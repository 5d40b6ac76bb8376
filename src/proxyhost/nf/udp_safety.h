#pragma once
// Whether UDP proxying is safe with the installed kernel driver: by the driver file's
// fingerprint and version, and by whether Windows crashed during an earlier session that
// proxied UDP. Two small files in the data directory remember the sessions between runs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "proxyhost/nf/rules.h"

namespace zundra::nf {

inline constexpr const char* kSessionFlagName = "udp-proxy-session.flag";
inline constexpr const char* kUnsafeFlagName = "udp-proxy-unsafe.flag";
inline constexpr const char* kKnownBadFingerprint = "f345ef0d18e3ead5";

struct DriverFacts {
  std::string version;  // "a.b.c.d" or ""
  int major = 0;
  int minor = 0;
  std::string fingerprint;  // 16 hex digits of the file's SHA-256, or ""
  std::string path;
};

struct DriverVersion {
  std::string text;
  int major = 0;
  int minor = 0;
};

// The fixed-file-information version in a driver image; empty when it has none.
DriverVersion parseDriverFileVersion(std::string_view image);

// Where the judgement looks.
struct SafetyInputs {
  std::string udpModeSetting;    // ZUNDRA_UDP_MODE as set
  std::string systemRoot;        // SystemRoot ("" when unset)
  std::string executableFolder;  // the proxy host's own folder
  std::string dataDirectory;     // the proxy host's data directory
  std::function<LocalTime()> now;
};

struct SafetyVerdict {
  UdpRuleMode mode = UdpRuleMode::Direct;
  std::string text;
  DriverFacts facts;
};

// The first rule that applies: known-bad build, unsafe flag, version at or above 1.6, lower,
// unknown.
SafetyVerdict judgeUDPSafety(const DriverFacts& facts, bool flagPresent, std::string_view flagReason);

SafetyVerdict resolveUDPRuleModeWithSafety(const SafetyInputs& in);

void writeUDPSessionFlag(const SafetyInputs& in, const DriverFacts& facts);
void removeUDPSessionFlag(const SafetyInputs& in);

}  // namespace zundra::nf
