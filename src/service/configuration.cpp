/*
 * Guards both values with one shared mutex: getters can copy side by side, while a setter waits
 * for them to finish. Nodes and settings fetched by two calls may come from before and after a
 * change.
 */
#include "service/configuration.h"

#include <mutex>
#include <utility>

namespace zundra {

Configuration::Configuration(std::vector<NodeRecord> nodes_, ProfileSettings settings_)
    : nodes(std::move(nodes_)), settings(std::move(settings_)) {}

std::vector<NodeRecord> Configuration::getNodes() const {
  std::shared_lock lock(configMu);
  return nodes;
}

void Configuration::setNodes(std::vector<NodeRecord> list) {
  std::unique_lock lock(configMu);
  nodes = std::move(list);
}

ProfileSettings Configuration::getSettings() const {
  std::shared_lock lock(configMu);
  return settings;
}

void Configuration::setSettings(ProfileSettings value) {
  std::unique_lock lock(configMu);
  settings = std::move(value);
}

}  // namespace zundra
