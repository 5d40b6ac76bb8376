// What ships: both executables stand alone (they import system libraries only, no MinGW
// runtime beside them) and carry their version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/win32/system_error.h"

namespace zundra {
namespace {

using platform::Narrow;
using platform::Wide;

// The libraries a PE image imports, read from the file's import directory ("" entries mean a
// malformed image).
std::vector<std::string> importedLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty image, which the first bounds check turns into
  // {""}.
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&image](size_t offset, size_t size) -> const char* {
    // Comparing size with what is left after offset avoids a sum that could overflow. In an image
    // of 100 bytes, 20 bytes at offset 90 are refused because only 10 remain.
    return offset <= image.size() && size <= image.size() - offset ? image.data() + offset : nullptr;
  };
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
  const char* p = at(0, sizeof dos);
  if (p == nullptr) return {""};
  // Headers are copied out because their place in the byte buffer need not be aligned for the
  // structure.
  std::memcpy(&dos, p, sizeof dos);
  // A negative e_lfanew becomes a huge offset here and is refused by at.
  p = at(static_cast<size_t>(dos.e_lfanew), sizeof nt);
  if (p == nullptr) return {""};
  std::memcpy(&nt, p, sizeof nt);
  // Only 64-bit images pass, as the structures used below have the 64-bit layout.
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return {""};
  // The section table follows the optional header, whose length is taken from the file rather than
  // from sizeof.
  const size_t sectionsAt = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
  // A relative address as a file offset, through the section that holds it.
  auto fileOffset = [&](DWORD rva) -> std::optional<size_t> {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section;
      const char* s = at(sectionsAt + i * sizeof section, sizeof section);
      if (s == nullptr) return std::nullopt;
      std::memcpy(&section, s, sizeof section);
      // Only the part of a section stored in the file counts. With VirtualAddress 0x3000 and
      // PointerToRawData 0x1A00, address 0x3010 becomes offset 0x1A10.
      if (rva >= section.VirtualAddress && rva < section.VirtualAddress + section.SizeOfRawData) {
        return size_t{section.PointerToRawData} + (rva - section.VirtualAddress);
      }
    }
    return std::nullopt;
  };
  std::vector<std::string> names;
  const auto& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto descriptors = fileOffset(directory.VirtualAddress);
  if (!descriptors) return {""};
  // The table ends at a descriptor whose Name is 0, not at a stored count; the limit on names
  // stops a table that lacks this end.
  for (size_t offset = *descriptors;; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    const char* d = at(offset, sizeof descriptor);
    if (d == nullptr || names.size() > 256) return {""};
    std::memcpy(&descriptor, d, sizeof descriptor);
    if (descriptor.Name == 0) break;
    auto nameAt = fileOffset(descriptor.Name);
    const char* name = nameAt ? at(*nameAt, 1) : nullptr;
    if (name == nullptr) return {""};
    // The length is bounded by the bytes left in the image, so a name without a terminator cannot
    // lead past its end.
    names.emplace_back(name, strnlen(name, image.size() - *nameAt));
  }
  return names;
}

// One string of the image's version resource (English, Unicode), "" when missing.
std::string versionString(const std::string& path, const std::string& key) {
  const std::wstring file = Wide(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return "";
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = L"\\StringFileInfo\\040904b0\\" + Wide(key);
  // value points into data, so the text must be converted before data goes away. length includes
  // the terminating null: "ZUNDRA2" gives 8, of which 7 are kept. The check for 0 keeps length - 1
  // from wrapping.
  if (!::VerQueryValueW(data.data(), query.c_str(), &value, &length) || length == 0) return "";
  return Narrow(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
}

TEST(WindowsExecutables, StandAloneAndVersioned) {
  struct Program {
    std::string path;
    std::string fileName;
    std::string description;
  };
  const Program programs[] = {
      {ZUNDRA_SERVICE_BINARY, "Zundra.Service.exe", "ZUNDRA2 service"},
      {ZUNDRA_PROXY_HOST_BINARY, "Zundra.ProxyHost.exe", "ZUNDRA2 proxy host"},
  };
  // Libraries every Windows installation has; anything else would have to ship beside the program.
  const std::vector<std::string> system = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll",
                                           "msvcrt.dll",   "mswsock.dll", "ntdll.dll",  "ole32.dll",
                                           "shell32.dll",  "user32.dll",  "ws2_32.dll", "iphlpapi.dll"};
  for (const auto& program : programs) {
    const auto imports = importedLibraries(program.path);
    // With an empty list the loop below would check nothing and pass.
    EXPECT_FALSE(imports.empty()) << program.fileName;
    for (const auto& library : imports) {
      // Import names may be in any case, so they are lowered first and the entries of system must
      // be lower case. The "" of a malformed image matches none of them and fails here.
      EXPECT_NE(std::find(system.begin(), system.end(), toLowerAscii(library)), system.end())
          << program.fileName << " imports " << (library.empty() ? "from a malformed table" : library);
    }
    EXPECT_EQ(versionString(program.path, "OriginalFilename"), program.fileName);
    EXPECT_EQ(versionString(program.path, "FileDescription"), program.description);
    EXPECT_EQ(versionString(program.path, "ProductName"), "ZUNDRA2");
    EXPECT_EQ(versionString(program.path, "FileVersion"), ZUNDRA_VERSION) << program.fileName;
  }
}

}  // namespace
}  // namespace zundra
