#pragma once
// Errors are values: an Error carries the system's own text and a kind that survives wrapping,
// so callers can tell end-of-stream or a time-out apart without parsing texts.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zundra {

enum class ErrorKind {
  Generic,
  EndOfStream,     // clean end before any byte of a unit
  UnexpectedEnd,   // stream ended inside a unit
  Timeout,         // a deadline passed; text "i/o timeout"
  Closed,          // the object was closed while the operation waited
  NotFound,
  AlreadyExists,
  Canceled,        // a stop token fired
  NotSupported,
  Refused,         // the peer answered and refused the request
  NotConnected,    // a server end that no client has opened yet
  Damaged,         // stored data is damaged: not in its format, or inconsistent
  Exhausted,       // the process or the system has no descriptor (or socket buffer) left
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind k) const noexcept { return kind_ == k; }

  // "prefix: inner" keeping the inner kind, like wrapping with %w.
  Error wrap(std::string_view prefix) const {
    std::string t;
    t.reserve(prefix.size() + 2 + text_.size());
    t.append(prefix).append(": ").append(text_);
    return Error(std::move(t), kind_);
  }

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Generic;
};

inline Error endOfStream() { return Error("EOF", ErrorKind::EndOfStream); }
inline Error unexpectedEnd() { return Error("unexpected EOF", ErrorKind::UnexpectedEnd); }
inline Error timeoutError() { return Error("i/o timeout", ErrorKind::Timeout); }
inline Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }

// Status: success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *err_; }
  // Text of the error, or "" on success.
  std::string text() const { return err_ ? err_->text() : std::string(); }

 private:
  std::optional<Error> err_;
};

inline Status okStatus() { return Status(); }

// Result<T>: a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zundra
