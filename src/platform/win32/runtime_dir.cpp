#include "platform/runtime_dir.h"

namespace zundra::platform {

// Pipes live in the system's pipe namespace; nothing needs creating, and the pipes' own
// security descriptors decide who may serve or open them.
Result<std::string> PipeDirectory() { return std::string(R"(\\.\pipe\)"); }

Result<std::string> PipePath(std::string_view name) { return std::string(R"(\\.\pipe\)").append(name); }

}  // namespace zundra::platform
