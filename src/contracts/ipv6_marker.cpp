/*
 * Builds and parses the one-line marker text. Formatting cleans the names, joins them and adds the
 * time; reading splits the line at "|" and judges its form by the field count.
 */
#include "contracts/ipv6_marker.h"

#include "base/strings.h"

namespace zundra {

std::vector<std::string> cleanAdapterNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string name = trim(n);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> splitAdapterNames(std::string_view list) { return cleanAdapterNames(split(list, ',')); }

std::string joinAdapterNames(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& n : names) {
    // Tests the output rather than the index, so empty names at the front add no separator.
    if (!out.empty()) out += separator;
    out += n;
  }
  return out;
}

IPv6MarkerReading readIPv6MarkerText(std::string_view text) {
  IPv6MarkerReading reading;
  std::vector<std::string> fields = split(trimView(text), '|');
  if (fields.size() == 2) {
    // The first field is not looked at; if the time does not parse, the kind stays None.
    if (auto written = parseRfc3339(fields[1])) {
      reading.kind = IPv6MarkerReading::Kind::Legacy;
      reading.written = *written;
    }
    return reading;
  }
  if (fields.size() != 3 || fields[0] != "ALL") return reading;
  auto written = parseRfc3339(fields[2]);
  if (!written) return reading;
  reading.written = *written;
  reading.names = splitAdapterNames(fields[1]);
  // Without a usable name, as in "ALL| , |time", the marker counts as Legacy.
  reading.kind = reading.names.empty() ? IPv6MarkerReading::Kind::Legacy : IPv6MarkerReading::Kind::All;
  return reading;
}

std::string formatIPv6Marker(const std::vector<std::string>& names, const LocalTime& written) {
  return "ALL|" + joinAdapterNames(cleanAdapterNames(names)) + "|" + formatRfc3339Local(written);
}

}  // namespace zundra
