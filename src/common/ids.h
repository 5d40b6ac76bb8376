#pragma once
#include <string>

namespace zundra {
// 32 lower-case hexadecimal digits from 16 secure random bytes; all zeros if the source fails.
std::string newID();
}  // namespace zundra
