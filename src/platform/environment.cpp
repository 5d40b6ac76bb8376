/*
 * Folds an unset variable and an empty one into the same result.
 */
#include "platform/environment.h"

namespace zundra::platform {

std::string GetEnvOrEmpty(std::string_view name) { return GetEnv(name).value_or(std::string()); }

}  // namespace zundra::platform
