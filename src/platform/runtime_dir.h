#pragma once
// Where the local sockets and lock files live ("\\.\pipe\" and "Local\" on Windows).
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// $ZUNDRA2_PIPE_DIR, else /run/zundra2 for root, else $XDG_RUNTIME_DIR/zundra2, else
// /tmp/zundra2-<uid>; created (mode 0700) when missing. Whoever may write into this directory
// can hold the lock file or stand in for the sockets, so it is refused (ErrorKind::Refused, the
// text naming the directory and the reason) when it is a symbolic link, belongs to a user other
// than this program's or the superuser's, or lets the group or others write to it. A path that
// cannot be created or is no directory is left to the operation that uses it.
Result<std::string> PipeDirectory();
// PipeDirectory() joined with `name`.
Result<std::string> PipePath(std::string_view name);

}  // namespace zundra::platform
