#pragma once
// A small JSON writer and pull reader for the two protocols. The writer follows the protocols'
// output rules (compact, "<" ">" "&" escaped); the reader is strict about types, bounds nesting,
// and never allocates more than the input it is given.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(int64_t v);
  void value(bool b);
  void null();
  // A value that is already JSON text, written as it stands.
  void raw(std::string_view json);

 private:
  void separate();
  // separate(), then `s` quoted, then `suffix` unless it is '\0'.
  void appendQuotedToken(std::string_view s, char suffix);
  std::string& out_;
  bool needComma_ = false;
};

// Appends `s` as a quoted JSON string (UTF-8; invalid bytes become U+FFFD).
void appendQuoted(std::string& out, std::string_view s);

enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };

class Reader {
 public:
  static constexpr int kMaxDepth = 63;
  explicit Reader(std::string_view input) : in_(input) {}

  // Kind of the next value (white space skipped); Invalid at end of input or a bad character.
  Kind peek();
  Status readNull();
  Result<bool> readBool();
  // An integer without fraction or exponent that fits in 64 bits.
  Result<int64_t> readInt64();
  Result<std::string> readString();
  // Reads a string into `out`, reusing its capacity.
  Status readStringInto(std::string& out);
  Status beginObject();
  // Reads the next key of the current object into `key`; false at the closing brace.
  Result<bool> nextKey(std::string& key);
  Status beginArray();
  // True when another element follows; false at the closing bracket.
  Result<bool> nextElement();
  Status skipValue();
  // Only white space may follow the top-level value.
  Status finish();

  // Error for a value of the wrong JSON type, naming the field being decoded.
  Error typeError(Kind found, std::string_view field, std::string_view wanted) const;

 private:
  void skipSpace();
  Error syntaxError(std::string_view context);
  Status expectLiteral(std::string_view lit);
  Result<std::string_view> scanNumber();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per-container state: whether the next member needs a separating comma.
  uint64_t firstBits_ = 0;  // bit d set: the container at depth d has no member yet
};

const char* kindName(Kind k);

}  // namespace zundra::json
