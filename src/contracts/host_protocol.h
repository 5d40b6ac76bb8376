#pragma once
// Records of the control connection between the service and the proxy host: one compact JSON
// object per line in each direction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra {

enum class ProxyHostCommand : int64_t {
  Start = 0,
  SetPolicy = 1,
  AddAssignment = 2,
  RemoveAssignment = 3,
  QueryTraffic = 4,
  Health = 5,
  Shutdown = 6,
  QueryTrafficBatch = 7,
};

struct ProxyHostRequest {
  int64_t version = 0;
  std::string requestId;
  ProxyHostCommand command = ProxyHostCommand::Start;
  int64_t processId = 0;
  std::vector<int64_t> processIds;  // left out of the JSON when empty
  std::vector<std::string> targetProcessNames;
  bool blockLocalIp = false;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string protocol;
  std::string method;
  int64_t udpCapable = 0;
  friend bool operator==(const ProxyHostRequest&, const ProxyHostRequest&) = default;
};

struct TrafficSample {
  int64_t processId = 0;
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
  bool connectionEstablished = false;
  std::string lastError;
  friend bool operator==(const TrafficSample&, const TrafficSample&) = default;
};

struct ProxyHostResponse {
  int64_t version = 0;
  std::string requestId;
  bool success = false;
  std::string errorCode;
  std::string message;
  bool driverReady = false;
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
  bool connectionEstablished = false;
  std::string lastError;
  std::vector<TrafficSample> traffic;  // left out of the JSON when empty
  friend bool operator==(const ProxyHostResponse&, const ProxyHostResponse&) = default;
};

// Compact JSON without the line feed.
std::string encodeJson(const ProxyHostRequest& v);
std::string encodeJson(const ProxyHostResponse& v);
// Decoding keeps the fields read before a failure (so a failed answer can echo the id).
Status decodeJson(std::string_view line, ProxyHostRequest& out);
Status decodeJson(std::string_view line, ProxyHostResponse& out);

}  // namespace zundra
