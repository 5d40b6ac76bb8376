/*
 * Turns one pasted link into a node record. parseNodeUri trims and measures the link, reads the
 * scheme and hands the rest to the parser for that kind. Both parsers first cut off the query and
 * tag, then split at the last "@" and leave host and port to readHostPort. User parts are decoded
 * after that split, except in the older Shadowsocks form, which must be decoded whole before its
 * "@" can be found. The first error ends the parse and is returned in place of a node.
 */
#include "ctl/node_uri.h"

#include "base/base64.h"
#include "base/strings.h"
#include "ssproxy/method.h"

namespace zundra::ctl {
namespace {

// Gives 0 to 15, or -1 for any other character, which percentDecode turns into an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControlOrSpace(std::string_view s) {
  // Read as unsigned because bytes from 0x80 up are negative where char is signed, and would then
  // pass as control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// "HOST:PORT" or "[IPV6]:PORT" into the node.
Status readHostPort(std::string_view text, NodeRecord& node) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // In "[::1]:1080" the bracket closes at index 4 and the colon is at 5, giving host "::1" and
    // port "1080". The length is tested before the character after the bracket is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("bad address: an IPv6 address goes in brackets before \":PORT\"");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("missing \":PORT\" after the host");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so "::1:1080" leaves "::1" here; without brackets, address
    // and port cannot be told apart.
    if (host.find(':') != std::string_view::npos) return Error("bad address: an IPv6 address goes in brackets");
  }
  if (host.empty()) return Error("missing host");
  if (host.size() > kMaxHostLength || hasControlOrSpace(host) || host.find_first_of("@/?#[]") != std::string_view::npos) {
    return Error("bad host");
  }
  const auto number = parseInt64(port);
  // A sign is refused even when the number is in range, so "+80" fails.
  if (port.empty() || !number || port.front() == '+' || port.front() == '-' || *number < 1 || *number > 65535) {
    return Error("bad port (1 to 65535)");
  }
  // Written only after every check has passed, so a failure leaves the node's host and port as
  // they were.
  node.host = std::string(host);
  node.port = *number;
  return {};
}

// Splits "REST[?QUERY][#TAG]" off the link body, refusing plugins.
Result<std::string_view> withoutQueryAndTag(std::string_view body) {
  // The tag goes first, so a "?" or "plugin=" inside a label is never taken for a query.
  if (const size_t hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
  if (const size_t question = body.find('?'); question != std::string_view::npos) {
    for (const std::string& parameter : split(body.substr(question + 1), '&')) {
      // "plugin=" is 7 characters long, so an empty value passes and only a named plugin is
      // refused. Other parameters are ignored.
      if (parameter.starts_with("plugin=") && parameter.size() > 7) return Error("plugins are not supported");
    }
    body = body.substr(0, question);
  }
  if (body.ends_with('/')) body.remove_suffix(1);
  return body;
}

// Fills method and password from the user part in either of its encodings. The node may be partly
// filled on failure, so the caller drops it.
Status readShadowsocksSecret(std::string_view userinfo, NodeRecord& node) {
  std::string secret;
  // Neither ":" nor "%" is in the base64 alphabet, so either one shows that the text is
  // percent-encoded.
  if (userinfo.find(':') != std::string_view::npos || userinfo.find('%') != std::string_view::npos) {
    auto decoded = percentDecode(userinfo);
    if (!decoded) return decoded.error();
    secret = std::move(*decoded);
  } else {
    auto decoded = base64DecodeLenient(userinfo);
    if (!decoded) return Error("bad base64 in the user part: " + decoded.error().text());
    secret = std::move(*decoded);
  }
  // The first colon ends the method, so a password may contain colons: "m:a:b" gives method "m"
  // and password "a:b".
  const size_t colon = secret.find(':');
  if (colon == std::string::npos) return Error("the user part is not \"method:password\"");
  auto method = ssproxy::LookupMethod(secret.substr(0, colon));
  if (!method) return method.error();
  // Takes the name from the method found, not the spelling in the link.
  node.method = std::string(method->Name);
  node.password = secret.substr(colon + 1);
  if (node.password.empty()) return Error("empty password");
  return {};
}

// A link without "@" is taken as the older whole-link form; one with "@" has only its user part
// decoded.
Result<NodeRecord> parseShadowsocks(std::string_view body) {
  NodeRecord node;
  node.protocol = std::string(kProtocolShadowsocks);
  auto rest = withoutQueryAndTag(body);
  if (!rest) return rest.error();
  std::string whole;
  std::string_view link = *rest;
  if (link.find('@') == std::string_view::npos) {
    // The older form: everything after the scheme is one base64 text.
    auto decoded = base64DecodeLenient(link);
    if (!decoded) return Error("bad base64 link: " + decoded.error().text());
    whole = std::move(*decoded);
    // link now views whole, which is declared outside this block and must stay unchanged while
    // link is in use.
    link = whole;
    // The last "@" is the separator, because a password in this form is not percent-encoded and
    // may contain one.
    const size_t at = link.rfind('@');
    if (at == std::string_view::npos) return Error("missing \"@\" before the host");
    const std::string_view secret = link.substr(0, at);
    const size_t colon = secret.find(':');
    if (colon == std::string_view::npos) return Error("the user part is not \"method:password\"");
    auto method = ssproxy::LookupMethod(secret.substr(0, colon));
    if (!method) return method.error();
    node.method = std::string(method->Name);
    node.password = std::string(secret.substr(colon + 1));
    if (node.password.empty()) return Error("empty password");
    if (Status s = readHostPort(link.substr(at + 1), node); !s) return s.error();
    return node;
  }
  const size_t at = link.rfind('@');
  if (Status s = readShadowsocksSecret(link.substr(0, at), node); !s) return s.error();
  if (Status s = readHostPort(link.substr(at + 1), node); !s) return s.error();
  return node;
}

Result<NodeRecord> parseSocks5(std::string_view body) {
  NodeRecord node;
  node.protocol = std::string(kProtocolSocks5);
  auto rest = withoutQueryAndTag(body);
  if (!rest) return rest.error();
  std::string_view link = *rest;
  if (const size_t at = link.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = link.substr(0, at);
    const size_t colon = userinfo.find(':');
    // Splitting comes before decoding, so "%3A" in a user name becomes a colon without ending it.
    // With no colon, npos makes substr take the whole user part.
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) return user.error();
    if (user->empty()) return Error("empty user name before \"@\"");
    node.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(colon + 1));
      if (!password) return password.error();
      node.password = std::move(*password);
    }
    link = link.substr(at + 1);
  }
  // Measured on the decoded bytes, since SOCKS5 password authentication sends each length in a
  // single byte.
  if (node.username.size() > 255 || node.password.size() > 255) return Error("user name or password longer than 255 bytes");
  if (Status s = readHostPort(link, node); !s) return s.error();
  return node;
}

}  // namespace

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist before they are read. For "%41", i + 2 is 2, below the size of 3, and
    // 4 * 16 + 1 gives 65, "A".
    if (i + 2 >= text.size()) return Error("bad %-escape");
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return Error("bad %-escape");
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

Result<NodeRecord> parseNodeUri(std::string_view uri) {
  uri = trimView(uri);
  if (uri.size() > kMaxNodeUriLength) return Error("link longer than 4096 bytes");
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return Error("not a node link (ss://… or socks5://…)");
  const std::string name = toLowerAscii(uri.substr(0, scheme));
  const std::string_view body = uri.substr(scheme + 3);
  Result<NodeRecord> node = Error("");
  if (name == "ss") {
    node = parseShadowsocks(body);
  } else if (name == "socks5" || name == "socks5h" || name == "socks") {
    node = parseSocks5(body);
  } else {
    return Error("unknown link kind \"" + name + "://\" (ss:// or socks5://)");
  }
  if (node) node->enabled = true;
  return node;
}

}  // namespace zundra::ctl
