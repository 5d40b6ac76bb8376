#pragma once
// The records the driver hands to the callbacks, read and rewritten at their fixed offsets.
// Fields are unaligned; every access copies bytes. A record is only ever touched within the
// extent given here, and a null record is never touched.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace zundra::nf {

// The Windows socket address: family at 0 (2 IPv4, 23 IPv6), port in network order at 2, IPv4
// address at 4, IPv6 address at 8; 28 bytes.
inline constexpr size_t kSockaddrSize = 28;
inline constexpr uint16_t kFamilyIPv4 = 2;
inline constexpr uint16_t kFamilyIPv6 = 23;

// TCP connection record (tcpConnectRequest).
inline constexpr size_t kTcpFlagAt = 0;
inline constexpr size_t kTcpPidAt = 4;
inline constexpr size_t kTcpFamilyAt = 9;
inline constexpr size_t kTcpLocalAt = 11;
inline constexpr size_t kTcpRemoteAt = 39;
inline constexpr size_t kTcpRecordExtent = kTcpRemoteAt + kSockaddrSize;
// UDP endpoint record (udpCreated).
inline constexpr size_t kUdpEndpointPidAt = 0;
// UDP connect-request record (udpConnectRequest).
inline constexpr size_t kUdpConnFlagAt = 0;
inline constexpr size_t kUdpConnPidAt = 4;
inline constexpr size_t kUdpConnRemoteAt = 38;
inline constexpr size_t kUdpConnRecordExtent = kUdpConnRemoteAt + kSockaddrSize;

template <typename T>
T loadAt(const uint8_t* base, size_t at) {
  T v;
  std::memcpy(&v, base + at, sizeof v);
  return v;
}

template <typename T>
void storeAt(uint8_t* base, size_t at, T v) {
  std::memcpy(base + at, &v, sizeof v);
}

// An address as read from a socket address: 4 or 16 bytes and a host-order port.
struct SockTarget {
  std::array<uint8_t, 16> ip{};
  size_t ipLength = 0;
  uint16_t port = 0;
  bool ipv6() const { return ipLength == 16; }
  std::span<const uint8_t> bytes() const { return {ip.data(), ipLength}; }
};

inline uint16_t portFromNetwork(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

inline uint16_t sockFamily(const uint8_t* sockaddr) { return loadAt<uint16_t>(sockaddr, 0); }

// The address of an IPv4 or IPv6 socket address; nothing for any other family.
inline std::optional<SockTarget> readSockaddr(const uint8_t* sockaddr) {
  SockTarget t;
  const uint16_t family = sockFamily(sockaddr);
  if (family == kFamilyIPv4) {
    std::memcpy(t.ip.data(), sockaddr + 4, 4);
    t.ipLength = 4;
  } else if (family == kFamilyIPv6) {
    std::memcpy(t.ip.data(), sockaddr + 8, 16);
    t.ipLength = 16;
  } else {
    return std::nullopt;
  }
  t.port = portFromNetwork(sockaddr + 2);
  return t;
}

inline bool isIPv4Mapped(std::span<const uint8_t> ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// The 28-byte socket address of an IPv4 (4 bytes, or IPv4-mapped 16) or IPv6 address; nothing
// for another length.
std::optional<std::array<uint8_t, kSockaddrSize>> makeSockaddr(std::span<const uint8_t> ip, uint16_t port);

}  // namespace zundra::nf
