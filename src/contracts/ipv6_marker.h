#pragma once
// The IPv6 marker file between the two programs: the proxy host writes which adapters it switched
// IPv6 off on ("ALL|a,b|time"); the service's network repair reads it to switch exactly those
// back on. One line of UTF-8 without a line end.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace zundra {

inline constexpr const char* kIPv6MarkerFileName = "ipv6-disabled.marker";
// The marker is one line naming every adapter ever switched off; a longer file is not one.
inline constexpr size_t kIPv6MarkerMaxBytes = 64 * 1024;

struct IPv6MarkerReading {
  enum class Kind {
    None,    // no marker: absent, unreadable or of no known form
    Legacy,  // "ALL|<no names>|time", or the older two-field "text|time"
    All,     // "ALL|names|time" with at least one name
  };
  Kind kind = Kind::None;
  std::vector<std::string> names;  // All: trimmed, empty ones dropped
  UtcTime written;                 // All and Legacy
};

IPv6MarkerReading readIPv6MarkerText(std::string_view text);
// Names trimmed and empty ones dropped; the time in RFC 3339 with the local offset.
std::string formatIPv6Marker(const std::vector<std::string>& names, const LocalTime& written);
// "a,b": the names joined as the marker and the traces write them.
std::string joinAdapterNames(const std::vector<std::string>& names, std::string_view separator = ",");
// Each name trimmed, empty ones dropped.
std::vector<std::string> cleanAdapterNames(const std::vector<std::string>& names);
// The list split at ",", each name trimmed, empty ones dropped.
std::vector<std::string> splitAdapterNames(std::string_view list);

}  // namespace zundra
