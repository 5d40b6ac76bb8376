/*
 * Writes JSON into a caller's string and reads JSON text one step at a time. The writer places
 * commas at any depth with a single flag, needComma_. The reader moves one position through the
 * input: callers use peek to choose a read method, and walk a container with beginObject or
 * beginArray, then nextKey or nextElement until it returns false, consuming exactly one value
 * after each true. Syntax errors show the byte at the current position, so where that position
 * stands matters when one is raised.
 */
#include "contracts/json.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/utf.h"

namespace zundra::json {

// ---- writer ----

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}
void Writer::endObject() {
  out_.push_back('}');
  // The closed object is itself a value of whatever encloses it, so the next sibling needs a
  // comma. This is why one flag is enough and no stack is kept.
  needComma_ = true;
}
void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}
void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}
void Writer::key(std::string_view k) {
  appendQuotedToken(k, ':');
  // The value that follows the colon must not get a comma.
  needComma_ = false;
}
void Writer::value(std::string_view s) {
  appendQuotedToken(s, '\0');
  needComma_ = true;
}
void Writer::value(int64_t v) {
  separate();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
}
void Writer::value(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  needComma_ = true;
}
void Writer::raw(std::string_view json) {
  // The text is neither checked nor escaped, so the caller must pass exactly one complete value.
  separate();
  out_.append(json);
  needComma_ = true;
}
void Writer::null() {
  separate();
  out_.append("null");
  needComma_ = true;
}

namespace {

// Bytes that end a run copied as is: controls, the quote, the backslash, the HTML-sensitive
// "<" ">" "&", and every non-ASCII byte (checked as UTF-8 below).
constexpr std::array<bool, 256> kBreaksRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Text is copied in runs; only bytes that need an escape interrupt a run.
  size_t run = 0;
  // Bytes from run up to i are accepted but not yet copied.
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kBreaksRun[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      size_t n = decodeUtf8Rune(s.substr(i), r);
      // A valid sequence stays in the run and is copied unchanged. U+2028 and U+2029 are the
      // exceptions, because older JavaScript treats them as line ends inside string literals.
      if (n != 0 && r != 0x2028 && r != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append(n == 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029"));
      i += n == 0 ? 1 : n;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    appendEscapedAscii(out, c);
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::appendQuotedToken(std::string_view s, char suffix) {
  // Short text without anything to escape (every key, most values) goes out in one append.
  char buf[80];
  // The 4 spare bytes are for the comma, two quotes and the suffix: 76 bytes of text can fill the
  // 80-byte buffer exactly.
  if (s.size() <= sizeof buf - 4) {
    size_t n = 0;
    if (needComma_) buf[n++] = ',';
    buf[n++] = '"';
    bool clean = true;
    for (char c : s) {
      if (kBreaksRun[static_cast<unsigned char>(c)]) {
        // Nothing has reached out_ yet, so the slower path below can start over, comma included.
        clean = false;
        break;
      }
      buf[n++] = c;
    }
    if (clean) {
      buf[n++] = '"';
      if (suffix != '\0') buf[n++] = suffix;
      out_.append(buf, n);
      return;
    }
  }
  separate();
  appendQuoted(out_, s);
  if (suffix != '\0') out_.push_back(suffix);
}

// ---- reader ----

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Invalid: return "invalid";
  }
  return "invalid";
}

void Reader::skipSpace() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

Error Reader::syntaxError(std::string_view context) {
  // At the end of input there is no byte to show, so the context is dropped.
  if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
  auto c = static_cast<unsigned char>(in_[pos_]);
  std::string shown;
  if (c == '\'') {
    shown = "'\\''";
  } else if (c == '"') {
    shown = "'\"'";
  } else if (c >= 0x20 && c < 0x7F) {
    shown = fmt::format("'{}'", static_cast<char>(c));
  } else {
    shown = fmt::format("'\\x{:02x}'", c);
  }
  return Error(fmt::format("invalid character {} {}", shown, context));
}

Error Reader::typeError(Kind found, std::string_view field, std::string_view wanted) const {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(found), field, wanted));
}

// Judges by the first byte alone and consumes only white space: "nope" counts as Null and fails
// later in readNull.
Kind Reader::peek() {
  skipSpace();
  if (pos_ >= in_.size()) return Kind::Invalid;
  switch (in_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) return Kind::Number;
      return Kind::Invalid;
  }
}

Status Reader::expectLiteral(std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    if (pos_ >= in_.size()) return syntaxError("");
    if (in_[pos_] != lit[i]) return syntaxError(fmt::format("in literal {} (expecting '{}')", lit, lit[i]));
    ++pos_;
  }
  return {};
}

Status Reader::readNull() {
  skipSpace();
  return expectLiteral("null");
}

Result<bool> Reader::readBool() {
  skipSpace();
  if (pos_ < in_.size() && in_[pos_] == 't') {
    if (auto s = expectLiteral("true"); !s) return s.error();
    return true;
  }
  // Anything that does not start with "t" is measured against "false", so other input fails at its
  // first wrong letter.
  if (auto s = expectLiteral("false"); !s) return s.error();
  return false;
}

Result<std::string_view> Reader::scanNumber() {
  skipSpace();
  size_t start = pos_;
  auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (!digit()) return syntaxError("in numeric literal");
  // A leading zero ends the integer part: "012" yields "0", and the caller's next step rejects the
  // "1" that remains.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digit()) return syntaxError("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit()) return syntaxError("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  return in_.substr(start, pos_ - start);
}

Result<int64_t> Reader::readInt64() {
  auto num = scanNumber();
  if (!num) return num.error();
  std::string_view text = *num;
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at "." or "e", so 1.5 and 1e3 leave text over and are refused, as is
  // 9223372036854775808, which overflows.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return Error(fmt::format("json: cannot unmarshal number {} into Go value of type int64", text));
  return v;
}

Result<std::string> Reader::readString() {
  std::string out;
  if (auto s = readStringInto(out); !s) return s.error();
  return out;
}

Status Reader::readStringInto(std::string& out) {
  out.clear();
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return syntaxError("looking for beginning of value");
  ++pos_;
  while (true) {
    size_t runStart = pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(in_.data() + runStart, pos_ - runStart);
    if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return syntaxError("in string literal");
    if (c >= 0x80) {
      char32_t r;
      size_t n = decodeUtf8Rune(in_.substr(pos_), r);
      if (n == 0) {
        appendUtf8(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(in_.data() + pos_, n);
        pos_ += n;
      }
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits into v. On a bad digit the position steps back onto it, so the
        // error shows that digit.
        auto hex4 = [&](char32_t& v) -> bool {
          if (pos_ + 4 > in_.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = in_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<char32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<char32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<char32_t>(h - 'A' + 10);
            else { --pos_; return false; }
          }
          return true;
        };
        char32_t u;
        if (!hex4(u)) return syntaxError("in \\u hexadecimal character escape");
        if (u >= 0xD800 && u < 0xDC00) {
          // A high surrogate pairs with a following \uDC00..\uDFFF; alone it is U+FFFD.
          size_t save = pos_;
          char32_t lo;
          if (pos_ + 2 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
            pos_ += 2;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              // Leaves the switch, not just the if, and so skips the fallback below.
              break;
            }
          }
          pos_ = save;
          appendUtf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          appendUtf8(out, 0xFFFD);
        } else {
          appendUtf8(out, u);
        }
        break;
      }
      default:
        // Step back onto the unknown escape letter so the error names it.
        --pos_;
        return syntaxError("in string escape code");
    }
  }
}

Status Reader::beginObject() {
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '{') return syntaxError("looking for beginning of value");
  // The limit keeps depth_ at 63 or less, so a shift by depth_ stays within the 64 bits of
  // firstBits_. It also bounds the recursion in skipValue.
  if (depth_ >= kMaxDepth) return Error("exceeded max depth");
  ++pos_;
  ++depth_;
  // Set again on each entry, because an earlier container at this depth may have cleared the bit.
  firstBits_ |= (uint64_t{1} << depth_);
  return {};
}

Result<bool> Reader::nextKey(std::string& key) {
  skipSpace();
  uint64_t bit = uint64_t{1} << depth_;
  bool first = (firstBits_ & bit) != 0;
  // Checked before the comma, so {} and the end after a member both close here. In {"a":1,} the
  // comma is taken first, and the missing key then fails below.
  if (pos_ < in_.size() && in_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (pos_ >= in_.size() || in_[pos_] != ',') return syntaxError("after object key:value pair");
    ++pos_;
    skipSpace();
  }
  if (pos_ >= in_.size() || in_[pos_] != '"') return syntaxError("looking for beginning of object key string");
  firstBits_ &= ~bit;
  if (auto s = readStringInto(key); !s) return s.error();
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return syntaxError("after object key");
  ++pos_;
  return true;
}

Status Reader::beginArray() {
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '[') return syntaxError("looking for beginning of value");
  if (depth_ >= kMaxDepth) return Error("exceeded max depth");
  ++pos_;
  ++depth_;
  firstBits_ |= (uint64_t{1} << depth_);
  return {};
}

Result<bool> Reader::nextElement() {
  skipSpace();
  uint64_t bit = uint64_t{1} << depth_;
  bool first = (firstBits_ & bit) != 0;
  // A trailing comma is not caught here: [1,] returns true after the comma, and reading the value
  // then fails on "]".
  if (pos_ < in_.size() && in_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (pos_ >= in_.size() || in_[pos_] != ',') return syntaxError("after array element");
    ++pos_;
  }
  firstBits_ &= ~bit;
  return true;
}

// Checks while it skips: strings are decoded and nested containers walked, so malformed text fails
// even under an unknown key. Where no value starts, it returns the syntax error, and the field
// decoders call it for just that.
Status Reader::skipValue() {
  switch (peek()) {
    case Kind::Null: return readNull();
    case Kind::Bool: return readBool().status();
    case Kind::Number: return scanNumber().status();
    case Kind::String: return readString().status();
    case Kind::Array: {
      if (auto s = beginArray(); !s) return s;
      while (true) {
        auto more = nextElement();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto s = skipValue(); !s) return s;
      }
    }
    case Kind::Object: {
      if (auto s = beginObject(); !s) return s;
      std::string k;
      while (true) {
        auto more = nextKey(k);
        if (!more) return more.error();
        if (!*more) return {};
        if (auto s = skipValue(); !s) return s;
      }
    }
    case Kind::Invalid: break;
  }
  return syntaxError("looking for beginning of value");
}

Status Reader::finish() {
  skipSpace();
  // Rejects a second value: {} {} fails at the second "{".
  if (pos_ != in_.size()) return syntaxError("after top-level value");
  return {};
}

}  // namespace zundra::json
