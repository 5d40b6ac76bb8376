/*
 * Adds bounds, Base64 and error prefixes around the machine seal: protecting checks, seals, then
 * encodes, and reading back checks, decodes, then unseals.
 */
#include "platform/credential.h"

#include <cstddef>

#include "base/base64.h"
#include "platform/machine_seal.h"

namespace zundra::platform {
namespace {

// Protected texts come from the database file; nothing longer is ever produced for a password.
constexpr size_t kMaxProtectedText = 1 << 20;

}  // namespace

Result<std::string> ProtectCredential(std::string_view plain, SecretCreation creation) {
  if (plain.empty()) return std::string();
  if (plain.size() > kMaxProtectedText) return Error("credential too long").wrap("DPAPI 加密失败");
  auto sealed = sealForMachine(plain, creation);
  if (!sealed.ok()) return sealed.error().wrap("DPAPI 加密失败");
  return base64Encode(*sealed);
}

Result<std::string> UnprotectCredential(std::string_view protectedText) {
  if (protectedText.empty()) return std::string();
  // Base64 turns 3 bytes into 4, so 1 MiB grows to about 1.33 MiB; twice the plain limit leaves
  // room for that and for the seal's own overhead.
  if (protectedText.size() > kMaxProtectedText * 2) return Error("protected data too long").wrap("DPAPI 解密失败");
  auto blob = base64Decode(protectedText);
  // Its own prefix tells damaged text from a seal that won't open.
  if (!blob.ok()) return blob.error().wrap("密文 Base64 无效");
  auto plain = unsealForMachine(*blob);
  if (!plain.ok()) return plain.error().wrap("DPAPI 解密失败");
  return plain;
}

}  // namespace zundra::platform
