#pragma once
// Host and port as one address text, the way nodes are dialled.

#include <string>
#include <string_view>

#include "upstream/proxy_config.h"

namespace zundra {

// "host:port"; a host with a ":" (an IPv6 literal) goes in square brackets: "[::1]:1080".
std::string joinHostPort(std::string_view host, int64_t port);

inline std::string nodeAddress(const ProxyConfig& config) { return joinHostPort(config.host, config.port); }

}  // namespace zundra
