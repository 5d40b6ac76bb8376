#pragma once
#include <string>

namespace zundra {
// A random locally administered unicast MAC address: "02-1A-2B-3C-4D-5E" (upper-case hex).
std::string GenerateMAC();
}  // namespace zundra
