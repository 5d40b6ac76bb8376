#include "core/mac.h"

#include <array>

namespace zundra {

std::string GenerateMAC(std::span<const uint8_t, 6> randomBytes) {
  std::array<uint8_t, 6> b{};
  std::copy(randomBytes.begin(), randomBytes.end(), b.begin());
  b[0] = static_cast<uint8_t>((b[0] | 0x02) & 0xFE);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace zundra
