#pragma once
// The vocabulary the service shares with the desktop client: well-known names, commands,
// records and their JSON form. Members are named after their JSON keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "contracts/date_only.h"

namespace zundra {

inline constexpr std::string_view ServicePipeName = "ZUNDRA2.CoreService.SingleFile.v1";
inline constexpr std::string_view SingletonName = "ZUNDRA2.CoreService.SingleFile.Singleton";
inline constexpr int64_t ProtocolVersion = 1;

enum class ServiceCommand : int64_t {
  GetSnapshot = 0,
  SaveNodes = 1,
  SaveSettings = 2,
  Activate = 3,
  Deactivate = 4,
  TestNodes = 5,
  ResolveProcess = 6,
  RepairNetwork = 7,
  Shutdown = 8,
};

enum class ProxyMode : int64_t {
  ModeSequential = 0,
  ModeSimulatorNumber = 1,
  ModeCustomProcesses = 2,
};

enum class UdpCapability : int64_t {
  UdpUnknown = 0,
  UdpSupported = 1,
  UdpUnsupported = 2,
};

struct ProcessIdentity {
  int64_t processId = 0;
  int64_t creationTimeUtcTicks = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
  friend auto operator<=>(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct ProcessIdentityHash {
  size_t operator()(const ProcessIdentity& p) const noexcept {
    return std::hash<int64_t>()(p.processId * 1000003 ^ p.creationTimeUtcTicks);
  }
};

struct NodeRecord {
  std::string id;
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string region;
  std::optional<DateOnly> expiresOn;
  std::string simulatorNumbers;
  std::string macAddress;
  std::optional<int64_t> lastLatencyMs;
  std::string lastHealth;
  std::string protocol;
  std::string method;
  UdpCapability udpCapable = UdpCapability::UdpUnknown;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

struct ProfileSettings {
  ProxyMode mode = ProxyMode::ModeSequential;
  int64_t windowsPerNode = 0;
  bool blockLocalIp = false;
  bool startUiWithWindows = false;
  std::vector<std::string> customProcessNames;
  bool isActive = false;
  friend bool operator==(const ProfileSettings&, const ProfileSettings&) = default;
};

struct ServiceRequest {
  int64_t version = 0;
  std::string requestId;
  ServiceCommand command = ServiceCommand::GetSnapshot;
  std::optional<std::vector<NodeRecord>> nodes;
  std::optional<ProfileSettings> settings;
  std::optional<int64_t> processId;
  std::vector<std::string> nodeIds;
  std::optional<bool> toggleIpv6;
  friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;
};

struct AssignmentSnapshot {
  ProcessIdentity process;
  int64_t parentProcessId = 0;
  std::string processName;
  std::string nodeId;
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
  std::string state;
  int64_t detectionLatencyMs = 0;
  // The proxy host's latest connection error for the process ("" when none), so a client can
  // tell why, say, a game's datagrams go nowhere while its TCP works.
  std::string lastError;
  friend bool operator==(const AssignmentSnapshot&, const AssignmentSnapshot&) = default;
};

struct HealthSnapshot {
  bool serviceHealthy = false;
  bool proxyHostHealthy = false;
  bool driverReady = false;
  std::string message;
  UtcTime updatedAt;
  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

struct ServiceSnapshot {
  std::vector<NodeRecord> nodes;  // written as null when empty
  ProfileSettings settings;
  std::vector<AssignmentSnapshot> assignments;  // written as [] when empty
  HealthSnapshot health;
  friend bool operator==(const ServiceSnapshot&, const ServiceSnapshot&) = default;
};

struct ServiceResponse {
  int64_t version = ProtocolVersion;
  std::string requestId;
  bool success = false;
  std::string errorCode;
  std::string message;
  // Shared and never changed once made: an answer is kept in the repeated-id cache and copied
  // out of it, and a snapshot of a busy machine is large.
  std::shared_ptr<const ServiceSnapshot> snapshot;
  std::optional<std::string> value;
  // Snapshots compare by content.
  friend bool operator==(const ServiceResponse& a, const ServiceResponse& b);
};

// JSON forms. Decoders are strict about types (see json.h) and leave fields that come before
// a failure set.
std::string encodeJson(const ServiceRequest& v);
std::string encodeJson(const ServiceResponse& v);
std::string encodeJson(const ServiceSnapshot& v);
std::string encodeJson(const NodeRecord& v);
// A node list alone, as "nodes" holds it.
std::string encodeJson(const std::vector<NodeRecord>& v);
std::string encodeJson(const ProfileSettings& v);
std::string encodeJson(const DateOnly& v);
Status decodeJson(std::string_view text, ServiceRequest& out);
Status decodeJson(std::string_view text, ServiceResponse& out);
Status decodeJson(std::string_view text, ServiceSnapshot& out);
Status decodeJson(std::string_view text, NodeRecord& out);
Status decodeJson(std::string_view text, std::vector<NodeRecord>& out);
Status decodeJson(std::string_view text, ProfileSettings& out);
// UnmarshalJSON of DateOnly: a string or null; "" leaves the date unchanged.
Status decodeJson(std::string_view text, DateOnly& out);
Status decodeJson(std::string_view text, std::vector<std::string>& out);
std::string encodeJson(const std::vector<std::string>& v);

}  // namespace zundra
