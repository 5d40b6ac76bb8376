#pragma once
// Where an intercepted process meant to send its traffic: 4 or 16 address bytes and a port.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace zundra {

struct Destination {
  std::array<uint8_t, 16> ip{};
  uint8_t ipLength = 0;  // 4 or 16; 0 = no address
  uint16_t port = 0;

  // Addresses of any other length are kept as no address.
  static Destination make(std::span<const uint8_t> address, uint16_t port) {
    Destination d;
    d.port = port;
    if (address.size() == 4 || address.size() == 16) {
      std::copy(address.begin(), address.end(), d.ip.begin());
      d.ipLength = static_cast<uint8_t>(address.size());
    }
    return d;
  }
  std::span<const uint8_t> address() const { return {ip.data(), ipLength}; }
  friend bool operator==(const Destination&, const Destination&) = default;
};

}  // namespace zundra
