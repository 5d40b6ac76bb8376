#pragma once
// Switching IPv6 off on the machine's adapters at every start (the interception redirects only
// IPv4), remembering the adapters in a marker file that the service's network repair reads.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "contracts/ipv6_marker.h"

namespace zundra {

inline constexpr const char* kIPv6TraceFileName = "zundra-ipv6-toggle.log";

// The first line of the toggle step's output, read as "STATUS|detail".
struct IPv6ToggleOutput {
  enum class Kind { Off, Disabled, NoAdapter, OtherStatus, Unrecognised };
  Kind kind = Kind::Unrecognised;
  std::string status;              // the status as written, for OtherStatus
  std::vector<std::string> names;  // Disabled: the adapters switched off
};
IPv6ToggleOutput parseIPv6ToggleOutput(std::string_view output);

struct IPv6Marker {
  std::vector<std::string> names;
  UtcTime written;
};
// "ALL|names|time"; anything else, the older two-field form included, counts as no marker.
std::optional<IPv6Marker> parseIPv6Marker(std::string_view text);

// What the IPv6 step needs from its surroundings, so tests can stand in for each part.
struct IPv6ToggleContext {
  bool skip = false;              // ZUNDRA_NO_IPV6_TOGGLE is set
  std::string dataDirectory;      // holds the marker
  std::function<Result<std::string>()> runToggle;
  std::function<void(std::string_view)> trace;  // a finished trace text
  std::function<void(std::string_view)> event;  // a driver event text
  std::function<LocalTime()> now;
};

// The process's own surroundings: the environment, the platform's toggle, the trace file in
// the temporary folder and the driver event log.
IPv6ToggleContext defaultIPv6ToggleContext();

std::optional<IPv6Marker> readIPv6Marker(const IPv6ToggleContext& ctx);
void writeIPv6Marker(const IPv6ToggleContext& ctx, const std::vector<std::string>& names);

// Runs once, synchronously, before the control channel opens. Never fails: every outcome is
// traced and the start goes on.
void ensureIPv6Disabled(const IPv6ToggleContext& ctx);

// Writes the text to standard error and appends it, timed, to `traceFile` (with a byte-order
// mark when the file is empty). A file that cannot be opened is skipped.
void writeTrace(std::string_view text, const std::string& traceFile);

}  // namespace zundra
