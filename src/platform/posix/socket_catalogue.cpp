#include "platform/socket_catalogue.h"

namespace zundra::platform {

// The socket layer here has no provider catalogue: there is nothing to reset.
Result<int> ResetSocketCatalogue(std::stop_token) { return 0; }

}  // namespace zundra::platform
