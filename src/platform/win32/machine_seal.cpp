#include "platform/machine_seal.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

// Any account of this machine (the service account in particular) can open what is sealed.
constexpr DWORD kMachineScope = CRYPTPROTECT_LOCAL_MACHINE;
constexpr wchar_t kDescription[] = L"ZUNDRA2";

DATA_BLOB viewOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string takeBlob(DATA_BLOB& blob) {
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

}  // namespace

// The system keeps the machine's secret: there is nothing to create, whatever the caller allows.
Result<std::string> sealForMachine(std::string_view plain, SecretCreation /*creation*/) {
  DATA_BLOB in = viewOf(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, kMachineScope, &out)) {
    return LastSystemError("CryptProtectData");
  }
  return takeBlob(out);
}

Result<std::string> unsealForMachine(std::string_view blob) {
  DATA_BLOB in = viewOf(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kMachineScope, &out)) {
    return LastSystemError("CryptUnprotectData");
  }
  return takeBlob(out);
}

}  // namespace zundra::platform
