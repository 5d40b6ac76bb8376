#pragma once
// The Shadowsocks AEAD cipher methods, their name rules and the refusal texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssproxy/crypto.h"

namespace zundra::ssproxy {

// Makes a method's cipher from a key of the method's length.
using AeadMaker = Result<std::unique_ptr<AeadCipher>> (*)(std::span<const uint8_t> key);

struct MethodSpec {
  std::string_view Name;
  size_t KeyLen = 0;
  size_t SaltLen = 0;
  size_t NonceSize = 0;
  // Makes the method's cipher from a key of KeyLen bytes.
  AeadMaker NewAEAD = nullptr;
};

inline constexpr size_t kMaxSaltLen = 32;
inline constexpr size_t kMaxNonceSize = 24;
inline constexpr size_t kMaxKeyLen = 32;

// Trimmed, lower case, "_" as "-", without a leading "aead-", and the two short chacha names
// mapped to their ietf names.
std::string normalizeMethodName(std::string_view name);

// The method of a name, or the text that tells the user why the node cannot be used.
Result<MethodSpec> LookupMethod(std::string_view name);

}  // namespace zundra::ssproxy
