/*
 * Names the failed call in front of the native error; an empty path adds no stray space.
 */
#include "platform/native_error.h"

#include <string>

namespace zundra::platform {

Error callFailed(std::string_view call, std::string_view path, const Error& native) {
  if (path.empty()) return native.wrap(call);
  std::string prefix(call);
  prefix.append(" ").append(path);
  return native.wrap(prefix);
}

}  // namespace zundra::platform
