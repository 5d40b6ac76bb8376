/*
 * Builds and reads single encrypted datagrams, each independent of the others: a salt, then the
 * sealed target address and payload, then a tag. Encoding looks up the method, draws the salt,
 * derives the cipher and seals; decoding derives the same cipher from the received salt, opens the
 * body in place and splits the address off its front. No state is kept between calls.
 */
#include "ssproxy/udp.h"

#include <algorithm>
#include <array>

#include "base/go_format.h"
#include "ssproxy/kdf.h"
#include "ssproxy/method.h"

namespace zundra::ssproxy {

namespace {

bool isMappedIPv4(std::span<const uint8_t> ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kPrefix);
}

// Both key stages run for every datagram, since the salt, and with it the subkey, differs each
// time. Encoder and decoder share this so that they derive identical keys.
Result<std::unique_ptr<AeadCipher>> datagramCipher(const MethodSpec& method, std::string_view password,
                                                   std::span<const uint8_t> salt) {
  auto master = evpBytesToKey(password, method.KeyLen);
  auto subkey = ssSubkey(master, salt, method.KeyLen);
  if (!subkey) return subkey.error();
  return method.NewAEAD(*subkey);
}

}  // namespace

Result<std::vector<uint8_t>> EncodeAddress(std::span<const uint8_t> ip, int port) {
  if (port < 1 || port > 65535) return goError("目标端口无效: %d", port);
  std::vector<uint8_t> out;
  if (ip.size() == 4 || isMappedIPv4(ip)) {
    out.push_back(kAddressIPv4);
    // Counting from the end serves both forms: it is the whole of a 4-byte address and the last
    // four bytes of a mapped one.
    out.insert(out.end(), ip.end() - 4, ip.end());
  } else if (ip.size() == 16) {
    out.push_back(kAddressIPv6);
    out.insert(out.end(), ip.begin(), ip.end());
  } else {
    return Error("目标 IP 无效");
  }
  // Port 443 is written as 0x01 0xBB.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

Result<SplitAddressResult> SplitAddress(std::span<const uint8_t> data) {
  if (data.empty()) return unexpectedEnd();
  size_t ipAt = 1, ipLen = 0, end = 0;
  switch (data[0]) {
    case kAddressIPv4:
      ipLen = 4;
      end = 7;
      break;
    case kAddressIPv6:
      ipLen = 16;
      end = 19;
      break;
    case kAddressDomain:
      if (data.size() < 2) return unexpectedEnd();
      // A host name is skipped, not returned: ipLen stays 0, so the caller sees an empty ip. The
      // end counts type, length byte, name and port, so an 11-byte name gives 11 + 4 = 15.
      ipAt = 0;
      end = size_t{data[1]} + 4;
      break;
    default:
      return goError("不支持的地址类型: %d", data[0]);
  }
  // This one check covers the address, the port and the start of the rest, so the reads below stay
  // inside the data.
  if (data.size() < end) return unexpectedEnd();
  SplitAddressResult r;
  r.ip = data.subspan(ipAt, ipLen);
  r.port = (int{data[end - 2]} << 8) | data[end - 1];
  r.rest = data.subspan(end);
  return r;
}

Result<std::vector<uint8_t>> EncodeUDP(std::string_view methodName, std::string_view password,
                                       std::span<const uint8_t> target, std::span<const uint8_t> payload) {
  auto method = LookupMethod(methodName);
  if (!method) return method.error();
  std::array<uint8_t, kMaxSaltLen> salt{};
  auto saltBytes = std::span<uint8_t>(salt).first(method->SaltLen);
  if (auto s = randomBytes(saltBytes); !s) return s.error();
  auto aead = datagramCipher(*method, password, saltBytes);
  if (!aead) return aead.error();
  const size_t total = method->SaltLen + target.size() + payload.size() + kTagSize;
  // With a 32-byte salt and the 16-byte tag, 65459 bytes remain for target and payload together;
  // an IPv4 target takes 7 of them.
  if (total > kMaxUdpPayload) return Error("SS UDP 报文超过 65507 字节上限");

  std::vector<uint8_t> out(total);
  auto at = std::copy(saltBytes.begin(), saltBytes.end(), out.begin());
  at = std::copy(target.begin(), target.end(), at);
  std::copy(payload.begin(), payload.end(), at);
  // A constant nonce is acceptable only because the random salt gives each datagram its own
  // subkey; reusing a salt with the same password would repeat key and nonce.
  std::array<uint8_t, kMaxNonceSize> zeroNonce{};
  auto body = std::span<uint8_t>(out).subspan(method->SaltLen, target.size() + payload.size());
  if (auto s = (*aead)->seal(zeroNonce.data(), body, out.data() + total - kTagSize); !s) return s.error();
  return out;
}

Result<SplitAddressResult> DecodeUDP(std::string_view methodName, std::string_view password,
                                     std::span<uint8_t> datagram) {
  auto method = LookupMethod(methodName);
  if (!method) return method.error();
  // Must come before the body length is computed, which would otherwise wrap. A datagram of
  // exactly this size has an empty body, and once opened SplitAddress reports an unexpected end.
  if (datagram.size() < method->SaltLen + kTagSize) return Error("SS UDP 报文过短");
  auto salt = datagram.first(method->SaltLen);
  auto aead = datagramCipher(*method, password, salt);
  if (!aead) return aead.error();
  auto body = datagram.subspan(method->SaltLen, datagram.size() - method->SaltLen - kTagSize);
  std::array<uint8_t, kMaxNonceSize> zeroNonce{};
  if (auto s = (*aead)->open(zeroNonce.data(), body, datagram.data() + datagram.size() - kTagSize); !s) {
    return s.error().wrap("SS UDP 解密失败");
  }
  return SplitAddress(body);
}

}  // namespace zundra::ssproxy
