/*
 * Gets another process's command line as UTF-8 in two ways. The direct query has the system copy
 * the text into a local buffer, while the other reader follows pointers through the target's
 * memory. In both, an empty string is an answer and nullopt means no answer, and that difference
 * decides whether ReadCommandLine moves on to the second reader.
 */
#include "platform/win32/process_command_line.h"

#include <winternl.h>

#include <cstddef>
#include <vector>

#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

// Not in the SDK headers under this name: the class that returns a UNICODE_STRING followed
// by its text.
constexpr PROCESSINFOCLASS kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
// Command lines are at most 32767 characters.
constexpr size_t kMaxCommandLineBytes = 65536;

// A partial copy counts as failure, so callers do not use half-filled structures.
bool readMemory(HANDLE process, const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, out, size, &got) && got == size;
}

}  // namespace

std::optional<std::string> CommandLineByQuery(HANDLE process) {
  std::vector<unsigned char> buffer(4096);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status = ::NtQueryInformationProcess(process, kProcessCommandLineInformation, buffer.data(),
                                                        static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch || status == kBufferTooSmall) {
      // A retry needs a larger size within the limit: 10000 after the first 4096 is accepted,
      // while 4096 or less would repeat the same failure.
      if (needed <= buffer.size() || needed > kMaxCommandLineBytes + sizeof(UNICODE_STRING)) return std::nullopt;
      buffer.resize(needed);
      continue;
    }
    if (!NT_SUCCESS(status)) return std::nullopt;
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    if (text->Buffer == nullptr) return std::string();
    // Length counts bytes, so 10 means 5 characters. Buffer points into the local vector, so the
    // text is converted before returning.
    return Narrow(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
  }
  return std::nullopt;
}

std::optional<std::string> CommandLineFromParameters(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (!NT_SUCCESS(::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got)) ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  PEB peb{};
  // These addresses belong to the target, so each structure is copied over before its pointers are
  // followed.
  if (!readMemory(process, basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr) return std::nullopt;
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!readMemory(process, peb.ProcessParameters, &parameters, sizeof parameters)) return std::nullopt;
  const UNICODE_STRING& line = parameters.CommandLine;
  if (line.Length == 0 || line.Buffer == nullptr) return std::string();
  if (line.Length > kMaxCommandLineBytes) return std::nullopt;
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!readMemory(process, line.Buffer, text.data(), text.size() * sizeof(wchar_t))) return std::nullopt;
  return Narrow(text);
}

std::string ReadCommandLine(HANDLE process) {
  // An empty answer from the query is final; the fallback runs on nullopt alone.
  if (auto text = CommandLineByQuery(process)) return *text;
  return CommandLineFromParameters(process).value_or(std::string());
}

}  // namespace zundra::platform
