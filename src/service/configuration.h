#pragma once
// Configuration: the service's in-memory node list and settings. Each is replaced whole by its
// writer and copied out by its readers, so a reader never sees a half-changed value and may
// keep using what it got while others replace it.

#include <shared_mutex>
#include <vector>

#include "contracts/service_protocol.h"

namespace zundra {

class Configuration {
 public:
  Configuration() = default;
  Configuration(std::vector<NodeRecord> nodes, ProfileSettings settings);

  std::vector<NodeRecord> getNodes() const;
  void setNodes(std::vector<NodeRecord> list);
  ProfileSettings getSettings() const;
  void setSettings(ProfileSettings value);

 private:
  // A leaf lock: nothing else is taken while it is held.
  mutable std::shared_mutex configMu;
  std::vector<NodeRecord> nodes;
  ProfileSettings settings;
};

}  // namespace zundra
