/*
 * Checks, repairs and converts text on top of one UTF-8 decoding step and one encoding step. The
 * loops over UTF-8 decode at the current position and advance by the returned length; a length of
 * 0 makes the validity check fail, while the converting loops emit U+FFFD and move on by one byte.
 */
#include "base/utf.h"

namespace zundra {

// After a return of 0, `rune` may be unset or half built, so callers must test the length first.
size_t decodeUtf8Rune(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len;
  // The smallest value that needs this length; it rejects overlong forms such as C0 80, which
  // would decode to 0.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeUtf8Rune(s.substr(i), r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeUtf8Rune(s.substr(i), r);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      // Skipping a single byte keeps a valid character right after a broken one: E4 41 becomes
      // U+FFFD and "A".
      ++i;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeUtf8Rune(s.substr(i), r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    if (r >= 0x10000) {
      // Leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, giving D83D and DE00.
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    i += n;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // Enough for the worst case: a single unit needs at most three bytes, and a pair needs four for
  // two units.
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts only with a low one right after it; a lone half falls through to the
    // replacement below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace zundra
