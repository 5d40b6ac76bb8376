#include "core/mac.h"

#include <array>
#include <cstdint>

#include "common/time.h"
#include "platform/random.h"

namespace zundra {

std::string GenerateMAC() {
  std::array<uint8_t, 6> b{};
  if (!platform::FillSecureRandom(b.data(), b.size())) {
    // Without a random source the clock's six most significant bytes still differ per call.
    const auto nanos = static_cast<uint64_t>(unixNanosNow());
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(nanos >> (8 * (i + 2)));
  }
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
