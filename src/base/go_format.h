#pragma once
// Formatting with Go-style verbs, so the system's texts can be written exactly as documented:
// %v %s %d %q %t %x %X with optional '0' flag and width (e.g. %02X), and %%.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zundra {

// One argument of goFormat, captured by value or by view (valid for the call only).
class GoArg {
 public:
  enum class Type { Int, Uint, Bool, Text, Duration, Float };

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  GoArg(T v) : type_(Type::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  GoArg(T v) : type_(Type::Uint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  GoArg(bool v) : type_(Type::Bool), b_(v) {}                      // NOLINT
  GoArg(double v) : type_(Type::Float), f_(v) {}                   // NOLINT
  GoArg(std::string_view v) : type_(Type::Text), s_(v) {}          // NOLINT
  GoArg(const std::string& v) : type_(Type::Text), s_(v) {}        // NOLINT
  GoArg(const char* v) : type_(Type::Text), s_(v) {}               // NOLINT
  GoArg(const Error& e) : type_(Type::Text), s_(e.text()) {}       // NOLINT
  template <typename Rep, typename Period>
  GoArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : type_(Type::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Type type() const { return type_; }
  int64_t asInt() const { return i_; }
  uint64_t asUint() const { return u_; }
  bool asBool() const { return b_; }
  double asFloat() const { return f_; }
  std::string_view asText() const { return s_; }

 private:
  Type type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  double f_ = 0;
  std::string_view s_;
};

std::string goFormatArgs(std::string_view pattern, std::initializer_list<GoArg> args);

template <typename... A>
std::string goFormat(std::string_view pattern, const A&... args) {
  return goFormatArgs(pattern, {GoArg(args)...});
}

// Error built from a Go-style pattern.
template <typename... A>
Error goError(std::string_view pattern, const A&... args) {
  return Error(goFormat(pattern, args...));
}

// Go's strconv.Quote: double-quoted with Go escapes.
std::string goQuote(std::string_view text);

// Go's time.Duration.String: 1m0s, 30s, 1.5s, 500ms, 0s.
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace zundra
