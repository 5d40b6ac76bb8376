/*
 * Trims, compares, splits and parses text held as UTF-8 bytes. Trimming and foldCase decode runes
 * where a byte is not ASCII, while the ASCII helpers change only A to Z or a to z and pass other
 * bytes through. equalFold joins the two worlds, taking the ASCII route when both texts allow it.
 */
#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "base/utf.h"

namespace zundra {
namespace {
struct Fold {
  char32_t from, to;
};
constexpr Fold kSimpleFolds[] = {
#include "base/case_fold_table.inc"
};

bool isSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the white-space rune starting at `i`, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return isSpace(lead) ? 1 : 0;
  // Only these lead bytes start a white-space rune (U+0085 ... U+3000).
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
  char32_t r = 0;
  size_t n = decodeUtf8Rune(s.substr(i), r);
  return n != 0 && isSpace(r) ? n : 0;
}

// The length of the white-space rune ending at `end`, or 0. UTF-8 runes are at most 4 bytes.
size_t spaceBefore(std::string_view s, size_t end) {
  // Steps back over continuation bytes to the lead byte. The rune found must end exactly at `end`:
  // U+3000 is E3 80 80, so it matches at n = 3, and a truncated sequence gives 0.
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    if ((static_cast<unsigned char>(s[end - n]) & 0xC0) == 0x80) continue;  // a continuation byte
    return spaceAt(s.substr(0, end), end - n) == n ? n : 0;
  }
  return 0;
}

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  // The binary search needs the table sorted by `from` in ascending order; a rune without an entry
  // folds to itself.
  auto it = std::lower_bound(std::begin(kSimpleFolds), std::end(kSimpleFolds), r,
                             [](const Fold& f, char32_t v) { return f.from < v; });
  return (it != std::end(kSimpleFolds) && it->from == r) ? it->to : r;
}

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string_view trimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s.substr(0, e), b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    // Cutting at b keeps the backward scan from reaching into what was already trimmed in front.
    size_t n = spaceBefore(s.substr(b), e - b);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string foldCase(std::string_view s) {
  // Names are nearly always ASCII: fold that prefix in place, decode runes only past it.
  std::string out(s);
  size_t i = 0;
  for (; i < s.size() && isAscii(s[i]); ++i) out[i] = lower(s[i]);
  if (i == s.size()) return out;
  // Drops the unfolded tail of the copy; the loop below appends it again rune by rune, since a
  // folded rune may differ in byte length.
  out.resize(i);
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = decodeUtf8Rune(s.substr(i), r);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    appendUtf8(out, simpleFold(r));
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Both sides must be ASCII for the shortcut: Unicode folds the Kelvin sign U+212A to k, so texts
  // of different byte lengths can still be equal.
  if (std::all_of(a.begin(), a.end(), isAscii) && std::all_of(b.begin(), b.end(), isAscii))
    return equalsIgnoreCase(a, b);
  return foldCase(a) == foldCase(b);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running to i == s.size() emits the last field, so "a,,b" gives "a", "" and "b", and an empty
  // text gives one empty field.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t start = (s[0] == '+') ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), v, 10);
  // Overflow sets ec, and trailing characters as in "12x" leave ptr short of the end; both are
  // refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // from_chars takes a minus but no plus, so the plus was skipped by hand and "+-5" would
  // otherwise pass as -5.
  if (start == 1 && s.size() > 1 && s[1] == '-') return std::nullopt;
  return v;
}

}  // namespace zundra
