#pragma once
// Path texts joined and cleaned with the platform's separator: no doubled separators, no "."
// parts, ".." folded where it can be, no trailing separator.
#include <initializer_list>
#include <string>
#include <string_view>

namespace zundra {

// Windows paths also take '\' as separator and keep their volume ("C:", "\\server\share").
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The shortest equivalent path by lexical processing only; "." for an empty path.
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);
// Joins the non-empty parts with the separator and cleans the result; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style = kNativePathStyle);

}  // namespace zundra
