/*
 * Seals short secrets with DPAPI and carries them as Base64 text, so they can be stored where only
 * text fits. Protecting encrypts and then encodes; unprotecting decodes and then decrypts, with
 * the same scope flag. Empty input maps to empty output both ways without reaching DPAPI.
 */
#include "platform/credential.h"

#include <windows.h>
#include <dpapi.h>

#include "base/base64.h"
#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

// Any account of this machine (the service account in particular) can open what is protected.
constexpr DWORD kMachineScope = CRYPTPROTECT_LOCAL_MACHINE;
constexpr wchar_t kDescription[] = L"ZUNDRA2";

// DPAPI allocates its output with LocalAlloc and leaves freeing to the caller, so the bytes are
// copied out first and the blob must not be used afterwards.
std::string takeBlob(DATA_BLOB& blob) {
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

}  // namespace

Result<std::string> ProtectCredential(std::string_view plain) {
  if (plain.empty()) return std::string();
  // The structure has no const form; the call only reads its input, which makes the cast
  // acceptable.
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, kMachineScope, &out)) {
    return LastSystemError("CryptProtectData").wrap("DPAPI 加密失败");
  }
  const std::string sealed = takeBlob(out);
  return base64Encode(sealed);
}

Result<std::string> UnprotectCredential(std::string_view protectedText) {
  if (protectedText.empty()) return std::string();
  auto sealed = base64Decode(protectedText);
  if (!sealed) return sealed.error().wrap("密文 Base64 无效");
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kMachineScope, &out)) {
    return LastSystemError("CryptUnprotectData").wrap("DPAPI 解密失败");
  }
  return takeBlob(out);
}

}  // namespace zundra::platform
