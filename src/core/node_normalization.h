#pragma once
// Cleaning what the desktop client sends before the service accepts it.

#include <vector>

#include "base/error.h"
#include "contracts/service_protocol.h"
#include "core/mac.h"

namespace zundra {

// Checks every node (address, port, duplicates), keeps usable unique ids, numbers the others
// above the largest kept id, trims host and user name, fills missing MAC addresses and clamps
// the UDP capability. The first bad node fails the whole list with a message naming its
// 1-based position. `random` supplies the bytes of new MAC addresses.
Result<std::vector<NodeRecord>> normalizeNodes(std::vector<NodeRecord> nodes, const RandomFill& random);

// Windows per node clamped to 1..10; custom process names normalized, de-duplicated ignoring
// letter case, bare ".exe" dropped; always a list.
ProfileSettings validateSettings(ProfileSettings settings);

}  // namespace zundra
