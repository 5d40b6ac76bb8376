#pragma once
// The platform's half of credential protection: sealing bytes so that only this machine can
// open them (an AES-GCM blob under the machine secret here; the system's data protection in
// machine scope on Windows). credential.cpp adds the Base64 form, the bounds and the texts.
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/credential.h"

namespace zundra::platform {

Result<std::string> sealForMachine(std::string_view plain, SecretCreation creation);
Result<std::string> unsealForMachine(std::string_view blob);

}  // namespace zundra::platform
