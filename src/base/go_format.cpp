/*
 * Renders Go-style patterns and values as text. goFormatArgs walks the pattern once, copying plain
 * bytes and taking one argument per verb from left to right; formatOne turns that argument into
 * text and appendPadded widens it. A pattern that does not match its arguments raises no error:
 * the mismatch is written into the result as a %! marker. goQuote and goDuration work on their own
 * and also serve %q and duration arguments. No state is kept between calls.
 */
#include "base/go_format.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/utf.h"

namespace zundra {
namespace {

// Decides which runes goQuote copies as they are; false leads to an escape. The tests reject
// controls, spaces other than U+0020, format characters, surrogates and private use, and a rune
// outside all of them counts as printable.
bool isGoPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  switch (r) {
    case 0xAD: case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r > 0x10FFFF) return false;
  return true;
}

// Pads on the left up to width bytes and never truncates. Zeros go between the sign and the
// digits: "-5" at width 4 needs a pad of 2 and becomes "-005".
void appendPadded(std::string& out, std::string_view body, int width, bool zero) {
  if (width > 0 && static_cast<int>(body.size()) < width) {
    size_t pad = static_cast<size_t>(width) - body.size();
    if (zero && !body.empty() && body[0] == '-') {
      out.push_back('-');
      out.append(pad, '0');
      out.append(body.substr(1));
      return;
    }
    out.append(pad, zero ? '0' : ' ');
  }
  out.append(body);
}

std::string defaultText(const GoArg& a) {
  switch (a.type()) {
    case GoArg::Type::Int: return std::to_string(a.asInt());
    case GoArg::Type::Uint: return std::to_string(a.asUint());
    case GoArg::Type::Bool: return a.asBool() ? "true" : "false";
    case GoArg::Type::Text: return std::string(a.asText());
    case GoArg::Type::Duration: return goDuration(std::chrono::nanoseconds(a.asInt()));
    case GoArg::Type::Float: return fmt::format("{}", a.asFloat());
  }
  return {};
}

// Marks a verb that does not suit its argument while keeping the value readable: %d with the text
// abc gives %!d(abc).
std::string badVerb(char verb, const GoArg& a) {
  return fmt::format("%!{}({})", verb, defaultText(a));
}

std::string formatOne(char verb, const GoArg& a) {
  switch (verb) {
    case 'v':
    case 's':
      return defaultText(a);
    case 'd':
      // A Duration keeps its nanosecond count in the same field as an Int, so %d on one second
      // prints 1000000000.
      if (a.type() == GoArg::Type::Int || a.type() == GoArg::Type::Duration) return std::to_string(a.asInt());
      if (a.type() == GoArg::Type::Uint) return std::to_string(a.asUint());
      return badVerb(verb, a);
    case 't':
      if (a.type() == GoArg::Type::Bool) return a.asBool() ? "true" : "false";
      return badVerb(verb, a);
    case 'q':
      if (a.type() == GoArg::Type::Text) return goQuote(a.asText());
      return goQuote(defaultText(a));
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.type() == GoArg::Type::Int) {
        int64_t v = a.asInt();
        // The magnitude is negated as unsigned because the lowest int64_t has no positive
        // counterpart; the sign is put back in front, so -255 gives -ff.
        std::string s = upper ? fmt::format("{:X}", v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v))
                              : fmt::format("{:x}", v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
        return v < 0 ? "-" + s : s;
      }
      if (a.type() == GoArg::Type::Uint) return upper ? fmt::format("{:X}", a.asUint()) : fmt::format("{:x}", a.asUint());
      if (a.type() == GoArg::Type::Text) {
        std::string s;
        // Two digits per byte, so "AB" under %x gives 4142; unsigned char keeps bytes from 0x80 up
        // from turning negative.
        for (unsigned char c : a.asText()) s += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        return s;
      }
      return badVerb(verb, a);
    }
    default:
      return badVerb(verb, a);
  }
}

}  // namespace

std::string goFormatArgs(std::string_view pattern, std::initializer_list<GoArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= pattern.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    ++i;
    if (pattern[i] == '%') {
      out.push_back('%');
      continue;
    }
    bool zero = false;
    // Flags come before the width, so a leading 0 is a flag and a later one a digit: %02X sets
    // zero and width 2, %10d only width 10.
    while (i < pattern.size() && (pattern[i] == '0' || pattern[i] == '-' || pattern[i] == '+' || pattern[i] == '#')) {
      if (pattern[i] == '0') zero = true;
      ++i;
    }
    int width = 0;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
      width = width * 10 + (pattern[i] - '0');
      ++i;
    }
    if (i >= pattern.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = pattern[i];
    if (it == args.end()) {
      // No argument is left, but the scan goes on, so further verbs get a marker too.
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    appendPadded(out, formatOne(verb, *it), width, zero && verb != 's' && verb != 'q' && verb != 'v');
    // An argument reported by badVerb is used up as well, which keeps later verbs lined up with
    // theirs.
    ++it;
  }
  // Leftover arguments are listed at the end: the pattern "a" with 1 and 2 gives a%!(EXTRA 1, 2).
  if (it != args.end()) {
    out.append("%!(EXTRA ");
    bool first = true;
    for (; it != args.end(); ++it) {
      if (!first) out.append(", ");
      first = false;
      out.append(defaultText(*it));
    }
    out.push_back(')');
  }
  return out;
}

std::string goQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t n = decodeUtf8Rune(text.substr(i), r);
    if (n == 0) {  // invalid byte
      // Only this one byte is escaped and skipped, so decoding resumes at the very next byte and
      // no input is lost.
      unsigned char b = static_cast<unsigned char>(text[i]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isGoPrintable(r)) {
      out.append(text.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[(r >> 4) & 15]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out.append(fmt::format("\\u{:04x}", static_cast<uint32_t>(r)));
          } else {
            out.append(fmt::format("\\U{:08x}", static_cast<uint32_t>(r)));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto fraction = [](uint64_t v, int digits) {
    // v split into integer and `digits` fractional digits, trailing zeros dropped.
    uint64_t scale = 1;
    for (int k = 0; k < digits; ++k) scale *= 10;
    std::string s = std::to_string(v / scale);
    uint64_t frac = v % scale;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Puts back the leading zeros to_string lost before trailing ones are dropped: 1050000 with
      // 6 digits leaves 50000, padded to 050000 and trimmed to 05, giving 1.05.
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fraction(u, 6) + "ms";
  } else {
    uint64_t totalSeconds = u / 1000000000;
    uint64_t subNanos = u % 1000000000;
    uint64_t hours = totalSeconds / 3600;
    uint64_t minutes = (totalSeconds / 60) % 60;
    uint64_t seconds = totalSeconds % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once hours are shown, zero minutes are too: 3600 seconds read 1h0m0s, 90 seconds 1m30s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += fraction(seconds * 1000000000 + subNanos, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace zundra
