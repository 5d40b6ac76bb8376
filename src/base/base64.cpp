/*
 * Converts between raw bytes and Base64 text. The encoder packs three bytes into 24 bits and emits
 * four characters, while the strict decoder collects four sextets through a lookup table and stops
 * at the first violation. The lenient decoder only rewrites its text into the standard form and
 * passes it on, so both decoders share the same checks and errors.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zundra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks bytes outside it, so a single lookup both
// validates and translates.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

Error illegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast to uint8_t stops bytes of 0x80 and above from sign-extending into the neighbouring
  // bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped before the padding check, so line breaks may also stand between or after "=" signs.
    if (c == '\r' || c == '\n') continue;
    if (padding > 0 && c != '=') return illegalAt(i);  // data after padding
    if (c == '=') {
      // Padding may only fill the third and fourth place of the last quantum.
      if (have + padding < 2) return illegalAt(i);
      // "QQ==" and "QUI=" pass; a third "=" fails, as does a second one after three sextets.
      if (++padding > 2 || have + padding > 4) return illegalAt(i);
      continue;
    }
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return illegalAt(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Two sextets carry 12 bits, of which the low 4 are dropped: "QQ==" leaves acc at 1040, and 1040
  // >> 4 is 65, "A". Three sextets carry 18 bits and yield two bytes.
  if (padding > 0) {
    if (have + padding != 4) return illegalAt(text.size());
    if (have == 2) out += static_cast<char>(acc >> 4 & 0xFF);
    if (have == 3) {
      out += static_cast<char>(acc >> 10 & 0xFF);
      out += static_cast<char>(acc >> 2 & 0xFF);
    }
  } else if (have != 0) {
    return illegalAt(text.size());
  }
  return out;
}

Result<std::string> base64DecodeLenient(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Length 6 gets two "=", length 8 none. Length 5 gets three, which the strict decoder rejects.
  // Text that already has a "=" is left as it is.
  if (standard.find('=') == std::string::npos) standard.append((4 - standard.size() % 4) % 4, '=');
  return base64Decode(standard);
}

}  // namespace zundra
