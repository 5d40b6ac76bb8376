#pragma once
// Service pipe framing: a 4-byte little-endian length, then 1 to 4,194,304 bytes of JSON.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace zundra {

inline constexpr uint32_t kMaxMessageBytes = 4194304;

// Errors of the framing layer, as the pipe server and clients see them.
inline constexpr std::string_view kMessageTooLarge = "消息过大。";
inline constexpr std::string_view kMessageLengthInvalid = "消息长度无效。";
inline constexpr std::string_view kMessageContentInvalid = "消息内容无效。";

// Writes one framed message holding `json` (two writes: length, then body).
Status WriteFrame(ByteWriter& w, std::string_view json);
// Reads one framed message body.
Result<std::string> ReadFrame(ByteReader& r);

template <typename T>
Status WriteMessage(ByteWriter& w, const T& value) {
  return WriteFrame(w, encodeJson(value));
}

template <typename T>
Status ReadMessage(ByteReader& r, T& target) {
  auto body = ReadFrame(r);
  if (!body) return body.error();
  Status s = decodeJson(*body, target);
  if (!s) return s.error().wrap(kMessageContentInvalid);
  return {};
}

}  // namespace zundra
