/*
 * Runs the Winsock catalogue reset as a hidden program and returns its exit code, which is 1 if a
 * stop killed it.
 */
#include "platform/socket_catalogue.h"

#include "platform/spawn.h"
#include "platform/win32/powershell.h"

namespace zundra::platform {

Result<int> ResetSocketCatalogue(std::stop_token stop) {
  const SystemCommand command = SocketCatalogueResetCommand();
  return RunHidden(std::move(stop), command.program, command.arguments);
}

}  // namespace zundra::platform
