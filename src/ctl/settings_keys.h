#pragma once
// The settings a person may change by name ("settings set KEY VALUE"), and their shown form.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "contracts/service_protocol.h"

namespace zundra::ctl {

// The keys in the order "settings show" lists them.
const std::vector<std::string_view>& settingKeys();

// Every key with its value as "settings set" takes it.
std::vector<std::pair<std::string, std::string>> describeSettings(const ProfileSettings& settings);

// Sets one key from its text; fails naming the key or the values it takes. Whether proxying is
// on is not a setting here: "activate" and "deactivate" change it.
Status applySetting(ProfileSettings& settings, std::string_view key, std::string_view value);

}  // namespace zundra::ctl
