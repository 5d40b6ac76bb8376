#pragma once
// Where the local sockets and lock files live ("\\.\pipe\" and "Local\" on Windows).
#include <string>
#include <string_view>

namespace zundra::platform {

// $ZUNDRA2_PIPE_DIR, else /run/zundra2 for root, else $XDG_RUNTIME_DIR/zundra2, else
// /tmp/zundra2-<uid>. Created (mode 0755) when missing; creation failures are left to the
// operation that uses the path.
std::string PipeDirectory();
// PipeDirectory() joined with `name`.
std::string PipePath(std::string_view name);

}  // namespace zundra::platform
