/*
 * Builds the security descriptors that decide who may open a pipe, and judges a connected client
 * by the token of the impersonating thread. Descriptors start as SDDL text, which ParseSddl turns
 * into the binary form a pipe is created with; the admission check must run between impersonation
 * and reverting.
 */
#include "platform/win32/pipe_security.h"

#include <sddl.h>

#include <vector>

#include "platform/win32/system_error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {
namespace {

Result<bool> tokenHasWellKnownSid(HANDLE token, WELL_KNOWN_SID_TYPE type, std::string_view name) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return LastSystemError(std::string("CreateWellKnownSid ").append(name));
  BOOL member = FALSE;
  // A failed test counts as no membership.
  if (!::CheckTokenMembership(token, sid, &member)) return false;
  return member != FALSE;
}

}  // namespace

Result<std::string> ControlPipeSddl() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastSystemError("OpenProcessToken").wrap("读取当前用户失败");
  UniqueHandle token(raw);
  // The first call only reports the size. The SID then lies inside the buffer, which must outlive
  // the conversion to text.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return LastSystemError("GetTokenInformation").wrap("读取当前用户失败");
  }
  wchar_t* sidText = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sidText)) {
    return LastSystemError("ConvertSidToStringSid").wrap("读取当前用户失败");
  }
  // With a single allow entry in the list, accounts it does not match are granted nothing.
  std::string sddl = "D:(A;;GA;;;" + Narrow(sidText) + ")";
  ::LocalFree(sidText);
  return sddl;
}

Result<SecurityDescriptor> ParseSddl(std::string_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return LastSystemError("ConvertStringSecurityDescriptorToSecurityDescriptor").wrap("解析安全描述符失败");
  }
  // The system allocated the descriptor with LocalAlloc; the returned pointer takes ownership and
  // frees it.
  return SecurityDescriptor(descriptor);
}

Result<bool> ImpersonatedClientIsAdmin() {
  HANDLE raw = nullptr;
  // Checked as the program itself, not as the client being impersonated.
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    return LastSystemError("OpenThreadToken").wrap("无法读取客户端令牌");
  }
  UniqueHandle token(raw);
  auto admin = tokenHasWellKnownSid(token.get(), WinBuiltinAdministratorsSid, "Administrators");
  // An error or a yes ends the check; LocalSystem is tried only after a no.
  if (!admin || *admin) return admin;
  return tokenHasWellKnownSid(token.get(), WinLocalSystemSid, "LocalSystem");
}

}  // namespace zundra::platform
