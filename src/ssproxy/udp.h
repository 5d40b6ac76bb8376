#pragma once
// Shadowsocks AEAD datagrams and the SOCKS5-style target address in front of their payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra::ssproxy {

inline constexpr size_t kMaxUdpPayload = 65507;  // the largest UDP payload over IPv4

inline constexpr uint8_t kAddressIPv4 = 1;
inline constexpr uint8_t kAddressDomain = 3;
inline constexpr uint8_t kAddressIPv6 = 4;

// Type 1 and 4 bytes for an IPv4 address (also one mapped into 16 bytes), type 4 and 16 bytes
// for IPv6, then the port most significant byte first.
Result<std::vector<uint8_t>> EncodeAddress(std::span<const uint8_t> ip, int port);

struct SplitAddressResult {
  std::span<const uint8_t> ip;    // empty for a host name
  int port = 0;
  std::span<const uint8_t> rest;  // the bytes after the address
};
// Reads a target address from the front of `data`; the results share its bytes.
Result<SplitAddressResult> SplitAddress(std::span<const uint8_t> data);

// The salt, then address + payload sealed with the all-zero nonce under the salt's subkey.
Result<std::vector<uint8_t>> EncodeUDP(std::string_view method, std::string_view password,
                                       std::span<const uint8_t> target, std::span<const uint8_t> payload);

// Decrypts `datagram` in place; the results share its bytes.
Result<SplitAddressResult> DecodeUDP(std::string_view method, std::string_view password, std::span<uint8_t> datagram);

}  // namespace zundra::ssproxy
