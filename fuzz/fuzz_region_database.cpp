// The region database loader and lookups over arbitrary file bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/region_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto db = zundra::decodeIPRegionDatabase(std::span<const uint8_t>(data, size));
  if (!db) return 0;
  static constexpr uint8_t kV4[4] = {1, 1, 1, 1};
  static constexpr uint8_t kV6[16] = {0x24, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  (void)db->Lookup(kV4);
  (void)db->Lookup(kV6);
  // Addresses taken from the input itself reach other paths of the tree.
  if (size >= 16) (void)db->Lookup(std::span<const uint8_t>(data + size - 16, 16));
  if (size >= 4) (void)db->Lookup(std::span<const uint8_t>(data + size - 4, 4));
  return 0;
}
