#include "platform/runtime_dir.h"

namespace zundra::platform {

// Pipes live in the system's pipe namespace; nothing needs creating.
std::string PipeDirectory() { return R"(\\.\pipe\)"; }

std::string PipePath(std::string_view name) { return PipeDirectory().append(name); }

}  // namespace zundra::platform
