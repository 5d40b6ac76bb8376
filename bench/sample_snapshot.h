/*
 * Builds in memory a fixed, fully filled service snapshot whose assignments all refer to nodes in
 * the same snapshot, so its size is the same on every call.
 */
#pragma once
// A snapshot of the size a busy machine reaches: 200 nodes and 1000 assignments.

#include <string>

#include "contracts/service_protocol.h"

namespace zundra::bench {

inline ServiceSnapshot bigSnapshot() {
  ServiceSnapshot s;
  for (int i = 1; i <= 200; ++i) {
    NodeRecord n;
    n.id = std::to_string(i);
    n.enabled = true;
    n.host = "node" + std::to_string(i) + ".example.net";
    n.port = 1080 + i;
    n.username = "user" + std::to_string(i);
    n.password = "secret-password-" + std::to_string(i);
    n.region = "中国 广东 深圳";
    n.expiresOn = DateOnly{2026, 12, 31};
    // Two numbers per node that no other node repeats: node 1 gets "1,201" and node 200 gets
    // "200,400".
    n.simulatorNumbers = std::to_string(i) + "," + std::to_string(i + 200);
    n.macAddress = "02:11:22:33:44:55";
    n.lastLatencyMs = 35;
    n.lastHealth = "正常";
    n.protocol = i % 2 ? "shadowsocks" : "socks5";
    n.method = "aes-256-gcm";
    s.nodes.push_back(n);
  }
  s.settings.customProcessNames = {"a.exe", "b.exe"};
  s.settings.windowsPerNode = 5;
  for (int i = 0; i < 1000; ++i) {
    AssignmentSnapshot a;
    a.process = {10000 + i, 638700000000000000 + i};
    a.parentProcessId = 4;
    a.processName = "MuMuVMMHeadless.exe";
    // Wraps round the node ids 1 to 200: i = 199 gives "200" and i = 200 gives "1" again, so each
    // node ends up with five assignments, matching windowsPerNode.
    a.nodeId = std::to_string(1 + i % 200);
    a.bytesSent = 123456789;
    a.bytesReceived = 987654321;
    a.state = "已连接";
    a.detectionLatencyMs = 120;
    s.assignments.push_back(a);
  }
  s.health.serviceHealthy = true;
  s.health.message = "服务和代理核心运行正常。";
  // The one value taken from the clock; two snapshots can differ here.
  s.health.updatedAt = UtcTime::now();
  return s;
}

}  // namespace bench
