#pragma once
// Command RepairNetwork: resets the socket catalogue and, when asked, switches IPv6 back on
// (on exactly the adapters the proxy host's marker lists, else on every adapter that is up),
// then deletes the marker.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "contracts/ipv6_marker.h"
#include "contracts/service_protocol.h"
#include "service/file_logger.h"

namespace zundra {

// Every program the repair runs is ended after this long.
inline constexpr std::chrono::seconds kNetworkRepairLimit{90};

class NetworkRepair {
 public:
  // `markerDirectory`: the proxy host's data directory (proxyHostDataDirectory()), which holds
  // the marker.
  NetworkRepair(std::shared_ptr<FileLogger> logger, std::string markerDirectory);

  ServiceResponse repairNetwork(std::stop_token stop, const ServiceRequest& request);

  // The marker as found: kind None when absent, unreadable or of no known form.
  IPv6MarkerReading readIPv6DisabledMarkerList() const;
  // Errors are ignored: a marker left behind only makes the next repair restore more adapters.
  void clearIPv6DisabledMarker() const;

 private:
  // Switches IPv6 back on for each listed adapter; failures are logged, never fatal.
  void restoreListed(std::stop_token stop, const std::vector<std::string>& names);

  std::shared_ptr<FileLogger> logger_;
  std::string markerPath_;
};

}  // namespace zundra
