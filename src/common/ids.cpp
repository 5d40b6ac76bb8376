#include "common/ids.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace zundra {

std::string newID() {
  std::array<uint8_t, 16> bytes{};
  if (!platform::FillSecureRandom(bytes.data(), bytes.size())) return std::string(32, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace zundra
