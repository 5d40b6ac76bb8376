// The DNS query of the UDP probe and the check of its answer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/udp_probe.h"

namespace zundra {
namespace {

TEST(DNSProbe, QueryLayout) {
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    const DNSProbe probe = buildDNSProbe();
    // 12 bytes of header, 9 for the eight-digit label with its length, 6 for "probe" with its
    // length, 1 for the end of the name and 4 for type and class.
    ASSERT_EQ(probe.bytes.size(), 32u);
    const auto& b = probe.bytes;
    // The id is sent high byte first.
    EXPECT_EQ((b[0] << 8) | b[1], probe.id);
    const std::vector<uint8_t> header(b.begin() + 2, b.begin() + 12);
    // Flags 0x0100 ask for recursion; then come one question and no other records.
    EXPECT_EQ(header, (std::vector<uint8_t>{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b[12], 8);
    const std::string label(b.begin() + 13, b.begin() + 21);
    EXPECT_EQ(label.find_first_not_of("0123456789abcdef"), std::string::npos) << label;
    const std::vector<uint8_t> tail(b.begin() + 21, b.end());
    // After the closing zero of the name come type 1 (A) and class 1 (IN), two bytes each.
    EXPECT_EQ(tail, (std::vector<uint8_t>{5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1}));
    names.insert(label);
  }
  EXPECT_GT(names.size(), 1u) << "each query asks for a new name";
}

TEST(DNSProbe, NameEncoding) {
  EXPECT_EQ(encodeDNSName("ab.c"), (std::vector<uint8_t>{2, 'a', 'b', 1, 'c', 0}));
  // An empty name is one empty label plus the terminator, hence two zeros.
  EXPECT_EQ(encodeDNSName(""), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(encodeDNSName("a..b"), (std::vector<uint8_t>{1, 'a', 0, 1, 'b', 0}));
}

TEST(DNSProbe, AnswerCheck) {
  // 0x81 carries the answer bit and the 3 in 0x83 says the name does not exist. That still proves
  // a reply came back, so it is accepted.
  std::vector<uint8_t> answer = {0x12, 0x34, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    std::vector<uint8_t> reply;
    bool accepted;
  } cases[] = {
      {"a no-such-name answer counts", answer, true},
      {"eleven bytes", std::vector<uint8_t>(answer.begin(), answer.begin() + 11), false},
      {"another id", {0x12, 0x35, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"a query, not an answer", {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDNSAnswer(c.reply, 0x1234), c.accepted) << c.name;
}

}  // namespace
}  // namespace zundra
