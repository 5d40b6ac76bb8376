/*
 * Checks how marker text, split by bars into names and a time, is sorted into kinds, and that the
 * written form reads back to the same names and instant.
 */
#include "contracts/ipv6_marker.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

using Kind = IPv6MarkerReading::Kind;

TEST(IPv6Marker, ReadsEachFormAsItsKind) {
  struct Case {
    const char* text;
    Kind kind;
    std::vector<std::string> names;
  };
  // Only an exact "ALL" with at least one name left after trimming gives Kind::All; without names
  // it falls back to Legacy. A bad time or a fourth field gives None.
  const Case cases[] = {
      {"ALL|eth0, Wi-Fi |2025-03-07T18:11:12.5+08:00", Kind::All, {"eth0", "Wi-Fi"}},
      {"  ALL|eth0|2025-03-07T10:11:12Z\n", Kind::All, {"eth0"}},
      {"ALL|Bob's NIC,,eth1|2025-03-07T10:11:12Z", Kind::All, {"Bob's NIC", "eth1"}},
      {"ALL| , |2025-03-07T10:11:12Z", Kind::Legacy, {}},
      {"ALL||2025-03-07T10:11:12Z", Kind::Legacy, {}},
      {"anything|2025-03-07T10:11:12Z", Kind::Legacy, {}},
      {"anything|yesterday", Kind::None, {}},
      {"all|eth0|2025-03-07T10:11:12Z", Kind::None, {}},
      {"ALL|eth0|not a time", Kind::None, {}},
      {"ALL|eth0|2025-03-07T10:11:12Z|x", Kind::None, {}},
      {"", Kind::None, {}},
  };
  for (const Case& c : cases) {
    IPv6MarkerReading r = readIPv6MarkerText(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.names, c.names) << c.text;
  }
  EXPECT_EQ(readIPv6MarkerText("ALL|eth0|2025-03-07T10:11:12Z").written.unixSeconds, 1741342272);
}

TEST(IPv6Marker, WrittenFormReadsBack) {
  LocalTime t{UtcTime{1741342272, 500000000}, 8 * 3600};
  // The stray spaces and the empty name must vanish on writing, so the text holds just
  // "eth0,Wi-Fi".
  std::string text = formatIPv6Marker({" eth0", "", "Wi-Fi "}, t);
  EXPECT_EQ(text, "ALL|eth0,Wi-Fi|2025-03-07T18:11:12.5+08:00");
  IPv6MarkerReading r = readIPv6MarkerText(text);
  EXPECT_EQ(r.kind, Kind::All);
  EXPECT_EQ(r.names, (std::vector<std::string>{"eth0", "Wi-Fi"}));
  // The text shows 18:11:12 at +08:00, so reading must subtract the eight hours to return to
  // 10:11:12 UTC.
  EXPECT_EQ(r.written, t.utc);
}

}  // namespace
}  // namespace zundra
