/*
 * Reads single record members for the field tables. Each plain reader peeks at the kind first, so
 * a wrong type gives an error naming the key, while null leaves the member as it was. The optional
 * and vector versions wrap the plain ones through decodeOptional and decodeArray.
 */
#include "contracts/json_fields.h"

namespace zundra::json {
namespace {
Status mismatch(Reader& r, Kind k, std::string_view key, std::string_view wanted) {
  // Invalid has no type to report; skipValue meets the same bad byte or end of input and returns
  // the syntax error.
  if (k == Kind::Invalid) return r.skipValue();
  return r.typeError(k, key, wanted);
}
}  // namespace

Status readField(Reader& r, int64_t& v, std::string_view key) {
  Kind k = r.peek();
  if (k == Kind::Null) return r.readNull();
  if (k != Kind::Number) return mismatch(r, k, key, "int64");
  auto n = r.readInt64();
  if (!n) return n.error();
  v = *n;
  return {};
}

Status readField(Reader& r, bool& v, std::string_view key) {
  Kind k = r.peek();
  if (k == Kind::Null) return r.readNull();
  if (k != Kind::Bool) return mismatch(r, k, key, "bool");
  auto b = r.readBool();
  if (!b) return b.error();
  v = *b;
  return {};
}

Status readField(Reader& r, std::string& v, std::string_view key) {
  Kind k = r.peek();
  if (k == Kind::Null) return r.readNull();
  if (k != Kind::String) return mismatch(r, k, key, "string");
  auto s = r.readString();
  if (!s) return s.error();
  v = std::move(*s);
  return {};
}

Status readField(Reader& r, std::optional<int64_t>& v, std::string_view key) {
  // x is a plain int64_t, so this picks the overload above instead of calling itself.
  return decodeOptional(r, v, [key](Reader& rr, int64_t& x) { return readField(rr, x, key); });
}

Status readField(Reader& r, std::optional<bool>& v, std::string_view key) {
  return decodeOptional(r, v, [key](Reader& rr, bool& x) { return readField(rr, x, key); });
}

Status readField(Reader& r, std::vector<std::string>& v, std::string_view key) {
  // A null element stays an empty string: ["a", null] gives "a" and "".
  return decodeArray(r, v, key, [key](Reader& rr, std::string& s) { return readField(rr, s, key); });
}

Status readField(Reader& r, std::vector<int64_t>& v, std::string_view key) {
  return decodeArray(r, v, key, [key](Reader& rr, int64_t& x) { return readField(rr, x, key); });
}

}  // namespace zundra::json
