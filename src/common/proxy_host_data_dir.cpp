#include "common/proxy_host_data_dir.h"

#include "base/paths.h"
#include "base/strings.h"
#include "platform/environment.h"
#include "platform/system_paths.h"

namespace zundra {

std::string proxyHostDataDirectory() {
  // An explicit directory is the data directory itself, as for the service.
  if (std::string dir = trim(platform::GetEnvOrEmpty("ZUNDRA2_DATA_DIR")); !dir.empty()) return dir;
  std::string base = trim(platform::GetEnvOrEmpty("ProgramData"));
  if (base.empty()) base = trim(platform::GetEnvOrEmpty("ALLUSERSPROFILE"));
  if (base.empty()) base = std::string(platform::DefaultCommonAppData());
  return joinPath({base, "ZUNDRA2"});
}

}  // namespace zundra
