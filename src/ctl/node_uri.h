#pragma once
// Node links as people paste them:
//   ss://USERINFO@HOST:PORT[/][?QUERY][#TAG]   USERINFO "method:password" in base64url (padding
//                                             optional) or percent-encoded; no plugin
//   ss://BASE64(method:password@host:port)[#TAG]   the older whole-link form
//   socks5://[USER[:PASSWORD]@]HOST:PORT[/][#TAG]  user and password percent-encoded
// HOST is a name, an IPv4 address or an IPv6 address in brackets. The tag is a label only.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "contracts/service_protocol.h"

namespace zundra::ctl {

inline constexpr size_t kMaxNodeUriLength = 4096;
inline constexpr size_t kMaxHostLength = 253;
inline constexpr std::string_view kProtocolSocks5 = "socks5";
inline constexpr std::string_view kProtocolShadowsocks = "shadowsocks";

// An enabled node without id (the service numbers it), or why the link is unusable.
Result<NodeRecord> parseNodeUri(std::string_view uri);

// "%XX" escapes decoded; a "%" not followed by two hexadecimal digits fails.
Result<std::string> percentDecode(std::string_view text);

}  // namespace zundra::ctl
