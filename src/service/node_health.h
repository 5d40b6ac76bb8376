#pragma once
// One node measured from the service's side: region, TCP connect latency, health text (the
// probe goes through the node to 1.1.1.1:80) and UDP capability. Every failure becomes a
// health text; nothing here fails.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "contracts/service_protocol.h"
#include "service/node_upstream.h"
#include "service/region_database.h"

namespace zundra {

inline constexpr std::string_view kHealthOk = "正常";
inline constexpr std::string_view kHealthTimeout = "连接超时";
inline constexpr std::string_view kHealthUnreachable = "无法连接";

struct ConnectLatency {
  int64_t ms = -1;  // -1: no connection
  bool timedOut = false;
};
// The best of up to three connects, 4 s each; the first one failing ends the measurement.
ConnectLatency measureConnectLatency(std::stop_token stop, const std::string& host, int64_t port);

// The health texts of the two protocols, within 6 s.
std::string probeSocks5Health(std::stop_token stop, const NodeRecord& node);
std::string probeShadowsocksHealth(std::stop_token stop, const NodeRecord& node);

// The node with Region, LastLatencyMs, LastHealth and UdpCapable refreshed; `regions` null
// means no region database.
NodeRecord TestNode(std::stop_token stop, NodeRecord node, const IPRegionDatabase* regions);

}  // namespace zundra
