/*
 * Maps protocol names to numbers and formats dial addresses, both without reporting errors.
 */
#include "proxyhost/proxy_config.h"

#include "common/strings.h"

namespace zundra {

int protocolOf(std::string_view text) {
  std::string p = toLowerAscii(trimView(text));
  return (p == "shadowsocks" || p == "ss") ? kProtocolShadowsocks : kProtocolSocks5;
}

std::string joinHostPort(std::string_view host, int port) {
  std::string out;
  // A colon marks an IPv6 literal, so "::1" with 1080 becomes "[::1]:1080"; the host must come
  // without brackets.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace zundra
