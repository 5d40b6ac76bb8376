/*
 * Brackets a host only when it contains a colon, keeping it distinct from the port's own colon.
 */
#include "upstream/proxy_address.h"

namespace zundra {

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace zundra
