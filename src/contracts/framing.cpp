#include "contracts/framing.h"

#include <algorithm>
#include <array>

namespace zundra {
namespace {
constexpr size_t kFirstReadStep = 64 * 1024;
// Past the first step the buffer grows eightfold: a large answer (a busy machine's snapshot is
// a few hundred KiB) is then read with one copy and one freed block instead of a chain of them,
// whose freeing and faulting-in again cost more than the decode under many clients.
constexpr size_t kGrowthFactor = 8;
}  // namespace

Status WriteFrame(ByteWriter& w, std::string_view json) {
  if (json.size() > kMaxMessageBytes) return Error(std::string(kMessageTooLarge));
  auto n = static_cast<uint32_t>(json.size());
  std::array<uint8_t, 4> prefix{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 24)};
  if (auto r = w.write(prefix); !r) return r.error();
  if (auto r = w.write({reinterpret_cast<const uint8_t*>(json.data()), json.size()}); !r) return r.error();
  return {};
}

Result<std::string> ReadFrame(ByteReader& r) {
  std::array<uint8_t, 4> prefix{};
  if (auto s = readFull(r, prefix); !s) return s.error();
  uint32_t n = uint32_t{prefix[0]} | (uint32_t{prefix[1]} << 8) | (uint32_t{prefix[2]} << 16) |
               (uint32_t{prefix[3]} << 24);
  if (n == 0 || n > kMaxMessageBytes) return Error(std::string(kMessageLengthInvalid));
  // The announced length is only a promise: the buffer grows with the bytes that arrive, so a
  // peer that announces 4 MiB and sends little holds little memory (at most eight times what
  // it sent).
  std::string body;
  while (body.size() < n) {
    const size_t have = body.size();
    body.resize(std::min<size_t>(n, std::max(kFirstReadStep, have * kGrowthFactor)));
    if (auto s = readFull(r, {reinterpret_cast<uint8_t*>(body.data()) + have, body.size() - have}); !s) {
      // The length was announced, so any end here is inside the message.
      if (s.error().is(ErrorKind::EndOfStream)) return unexpectedEnd();
      return s.error();
    }
  }
  return body;
}

}  // namespace zundra
