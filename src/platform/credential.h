#pragma once
// Protection of stored secrets (node passwords) by the machine: only this machine can read them
// back, and any account on it that may read the machine secret can. The protected form is
// Base64 text. Empty input stays empty without touching the machine secret.
//
// Here: AES-256-GCM under a random 32-byte machine secret kept outside the database, in the file
// named by ZUNDRA2_MACHINE_KEY, else /etc/zundra2/machine.key for root, else
// $XDG_CONFIG_HOME/zundra2/machine.key (or ~/.config/zundra2/machine.key); created with mode 0600
// on first protection when the caller allows it, never when reading back. On Windows the system's
// data protection in machine scope takes its place (and there is no secret to create).
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// A caller that already holds protected texts refuses creation: a new secret would make them
// unreadable for good, so protection fails instead until the old secret is back.
enum class SecretCreation { Allowed, Refused };

// Errors: "DPAPI 加密失败: %w".
Result<std::string> ProtectCredential(std::string_view plain, SecretCreation creation = SecretCreation::Allowed);
// Errors: "密文 Base64 无效: %w", "DPAPI 解密失败: %w".
Result<std::string> UnprotectCredential(std::string_view protectedText);

}  // namespace zundra::platform
