// The proxy engine alone, for the relay benchmarks: a driver that intercepts nothing, and the
// connect callback's records made on request. One command per line on standard input:
//   assign PID ss|socks HOST PORT [METHOD PASSWORD]   -> "ok" or "error TEXT"
//   prepare PID IP PORT LOCALPORT...                  -> "ok LISTENERPORT" (one record per local port)
//   relays PID                                        -> "relays N"
//   quit
// It prints "ready LISTENERPORT" once the engine runs.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "accepting_driver.h"
#include "proxyhost/proxy_engine.h"

using namespace zundra;

int main() {
  bench::AcceptingDriver* driver = nullptr;
  ProxyEngine engine([&driver](InterceptionEvents& events) {
    auto d = std::make_unique<bench::AcceptingDriver>(events);
    driver = d.get();
    return d;
  });
  if (Status s = engine.start(); !s) {
    std::printf("error %s\n", s.text().c_str());
    return 1;
  }
  std::printf("ready %u\n", driver->source().listenerPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "assign") {
      int64_t pid = 0;
      std::string protocol;
      ProxyConfig node;
      in >> pid >> protocol >> node.host >> node.port >> node.method >> node.password;
      node.protocol = protocol == "ss" ? NodeProtocol::Shadowsocks : NodeProtocol::Socks5;
      Status s = engine.addAssignment(pid, 0, node);
      std::printf("%s\n", s ? "ok" : ("error " + s.text()).c_str());
    } else if (command == "prepare") {
      int64_t pid = 0;
      std::string ip;
      int port = 0;
      in >> pid >> ip >> port;
      uint8_t bytes[4] = {};
      std::sscanf(ip.c_str(), "%hhu.%hhu.%hhu.%hhu", &bytes[0], &bytes[1], &bytes[2], &bytes[3]);
      int local = 0;
      uint16_t listener = 0;
      while (in >> local) {
        listener = driver->source().prepareTCP(static_cast<uint64_t>(local), pid, 4, static_cast<uint16_t>(local), bytes,
                                     static_cast<uint16_t>(port))
                       .redirectPort;
      }
      std::printf("ok %u\n", listener);
    } else if (command == "relays") {
      int64_t pid = 0;
      in >> pid;
      std::printf("relays %zu\n", engine.relayContext().relays.count(pid));
    } else if (command == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  engine.close();
  return 0;
}
