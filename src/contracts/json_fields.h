#pragma once
// Field tables for decoding records: keys matched exactly first, then without regard to ASCII
// letter case; unknown keys skipped; null leaves a field at its zero value.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "contracts/json.h"
#include "platform/thread_exit.h"

namespace zundra::json {

template <typename T>
struct Field {
  std::string_view key;
  Status (*decode)(Reader&, T&);
};

Status readField(Reader& r, int64_t& v, std::string_view key);
Status readField(Reader& r, bool& v, std::string_view key);
Status readField(Reader& r, std::string& v, std::string_view key);
Status readField(Reader& r, std::optional<int64_t>& v, std::string_view key);
Status readField(Reader& r, std::optional<bool>& v, std::string_view key);
Status readField(Reader& r, std::vector<std::string>& v, std::string_view key);
Status readField(Reader& r, std::vector<int64_t>& v, std::string_view key);

template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
Status readField(Reader& r, E& v, std::string_view key) {
  int64_t raw = static_cast<int64_t>(v);
  Status s = readField(r, raw, key);
  if (s) v = static_cast<E>(raw);
  return s;
}

template <typename T, size_t N>
Status decodeObject(Reader& r, T& out, const std::array<Field<T>, N>& fields, std::string_view name) {
  Kind k = r.peek();
  if (k == Kind::Null) return r.readNull();
  if (k != Kind::Object) {
    if (k == Kind::Invalid) return r.skipValue();  // yields the syntax error
    return r.typeError(k, name, "object");
  }
  if (auto s = r.beginObject(); !s) return s;
  // One key buffer per thread: a nested object reuses it, and the outer loop no longer needs
  // its key once the member has been dispatched.
  std::string& key = platform::ThreadOwned<std::string>();
  while (true) {
    auto more = r.nextKey(key);
    if (!more) return more.error();
    if (!*more) return {};
    const Field<T>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalsIgnoreCase(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    Status s = match ? match->decode(r, out) : r.skipValue();
    if (!s) return s;
  }
}

// Decodes an optional value: null (or a missing key) is absent; anything else is decoded with
// `decode`. What was read before a failure stays set, like every other field.
template <typename T, typename F>
Status decodeOptional(Reader& r, std::optional<T>& out, F decode) {
  if (r.peek() == Kind::Null) {
    out.reset();
    return r.readNull();
  }
  T value{};
  Status s = decode(r, value);
  out = std::move(value);
  return s;
}

// The same for a value shared read-only once decoded.
template <typename T, typename F>
Status decodeOptional(Reader& r, std::shared_ptr<const T>& out, F decode) {
  if (r.peek() == Kind::Null) {
    out.reset();
    return r.readNull();
  }
  auto value = std::make_shared<T>();
  Status s = decode(r, *value);
  out = std::move(value);
  return s;
}

// Decodes a JSON array (or null → empty) by calling `element` for each item.
template <typename T, typename F>
Status decodeArray(Reader& r, std::vector<T>& out, std::string_view key, F element) {
  Kind k = r.peek();
  if (k == Kind::Null) {
    out.clear();
    return r.readNull();
  }
  if (k != Kind::Array) {
    if (k == Kind::Invalid) return r.skipValue();
    return r.typeError(k, key, "array");
  }
  out.clear();
  if (auto s = r.beginArray(); !s) return s;
  while (true) {
    auto more = r.nextElement();
    if (!more) return more.error();
    if (!*more) return {};
    out.emplace_back();
    if (auto s = element(r, out.back()); !s) return s;
  }
}

// Decodes a whole text as one value with `decodeValue`, then requires the end of input.
template <typename T, typename F>
Status decodeDocument(std::string_view text, T& out, F decodeValue) {
  Reader r(text);
  if (r.peek() == Kind::Invalid) return r.skipValue();
  if (auto s = decodeValue(r, out); !s) return s;
  return r.finish();
}

}  // namespace zundra::json

// A table entry decoding member `m` of record `T` from JSON key `k`.
#define ZUNDRA_JSON_FIELD(T, k, m) \
  ::zundra::json::Field<T> { k, [](::zundra::json::Reader& fieldReader, T& record) { return ::zundra::json::readField(fieldReader, record.m, k); } }
