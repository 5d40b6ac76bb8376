#pragma once
// Key derivation: the master key from the password, and a subkey per salt.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra::ssproxy {

// EVP_BytesToKey with MD5, no salt and one iteration: D1 = MD5(password),
// Dn = MD5(Dn-1 + password), the first keyLen bytes of D1 D2 ...
std::vector<uint8_t> evpBytesToKey(std::string_view password, size_t keyLen);

// HKDF-SHA1 of the master key with the salt and the info "ss-subkey", keyLen bytes.
Result<std::vector<uint8_t>> ssSubkey(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt,
                                      size_t keyLen);
// The same into `out` (its size is the key length), for callers that keep the key off the heap.
Status ssSubkeyInto(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt, std::span<uint8_t> out);

}  // namespace zundra::ssproxy
