/*
 * Checks the Shadowsocks UDP codec with table-driven cases at two levels. The datagram tests
 * encrypt and decrypt whole packets, comparing sizes, ports, payloads and exact error texts; the
 * address tests cover the type, address and port bytes that sit in front of the payload inside the
 * encrypted part. Fixed datagrams from elsewhere stand beside the round trips because an encoder
 * and decoder sharing the same mistake would still agree with each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "ssproxy/udp.h"

namespace zundra::ssproxy {
namespace {

// Turns two digits at a time into one byte. Testing i + 1 against the size keeps empty input from
// underflowing and drops an odd last digit; a pair that starts with a non-hex letter makes
// std::stoi throw.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Type byte 1, four IPv4 bytes, then the port with its high byte first: 0x1f * 256 + 0x90 = 8080.
const std::vector<uint8_t> kTarget = {1, 127, 0, 0, 1, 0x1f, 0x90};  // 127.0.0.1:8080

TEST(ShadowsocksDatagram, ReadsDatagramsOfAnotherImplementation) {
  struct Case {
    const char* method;
    const char* hex;
  };
  // The salt leads and is as long as the key, so the same 4-byte payload gives 16 + 7 + 4 + 16 =
  // 43 bytes for aes-128-gcm and 59 with a 32-byte salt.
  const Case cases[] = {
      {"aes-128-gcm", "6465666768696a6b6c6d6e6f70717273451b8154e28994f66923104a22f85ff2e9ddf216cbddedb9a9fcd7"},
      {"aes-256-gcm",
       "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838b1c02efc72cb82b639ff349dea2756ebcccf201cb0a8c"
       "6fd77306"},
      {"chacha20-ietf-poly1305",
       "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283f76b36263a32f91190089ba937cc16854a840b8aa7140"
       "138951a58"},
  };
  for (const auto& c : cases) {
    auto datagram = unhex(c.hex);
    auto d = DecodeUDP(c.method, "kat-pass", datagram);
    // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
    // value after a failure.
    ASSERT_TRUE(d.ok()) << c.method << ": " << d.error().text();
    EXPECT_EQ(std::vector<uint8_t>(d->ip.begin(), d->ip.end()), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(d->port, 8080);
    EXPECT_EQ(std::string(d->rest.begin(), d->rest.end()), "ping");
  }
}

TEST(ShadowsocksDatagram, RoundTripsWithinTheSizeLimit) {
  struct Case {
    const char* method;
    size_t payload;
    bool fits;
    size_t datagram;
  };
  // Size is salt + 7 address bytes + payload + 16-byte tag. For aes-256-gcm the overhead is 32 + 7
  // + 16 = 55, so 65452 payload bytes land exactly on 65507 and one more must be refused. The
  // zero-length row shows that an empty payload is valid.
  const Case cases[] = {
      {"aes-128-gcm", 100, true, 16 + 7 + 100 + 16},
      {"aes-256-gcm", 65452, true, 65507},
      {"aes-256-gcm", 65453, false, 0},
      {"xchacha20-ietf-poly1305", 0, true, 32 + 7 + 16},
      {"aes-192-gcm", 1400, true, 24 + 7 + 1400 + 16},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.payload, 0x5A);
    auto enc = EncodeUDP(c.method, "secret", kTarget, payload);
    if (!c.fits) {
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error().text(), "SS UDP 报文超过 65507 字节上限");
      continue;
    }
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EXPECT_EQ(enc->size(), c.datagram) << c.method;
    auto dec = DecodeUDP(c.method, "secret", *enc);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(dec->port, 8080);
    EXPECT_EQ(std::vector<uint8_t>(dec->rest.begin(), dec->rest.end()), payload);
  }
}

TEST(ShadowsocksDatagram, RefusesWhatCannotBeRead) {
  auto enc = EncodeUDP("aes-256-gcm", "secret", kTarget, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(enc.ok());

  // An authentic datagram with nothing inside decrypts, then lacks the address.
  auto empty = EncodeUDP("aes-256-gcm", "secret", {}, {});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 48u);

  struct Case {
    const char* what;
    const char* method;
    const char* password;
    std::vector<uint8_t> datagram;
    const char* text;
  };
  // Each failure stage has its own text. 47 bytes is one short of the 48 that salt and tag need,
  // so the length check answers; 48 zero bytes pass that check and fail authentication; the empty
  // but authentic datagram gets through decryption and fails only while the address is parsed.
  const Case cases[] = {
      {"wrong password", "aes-256-gcm", "other", *enc, "SS UDP 解密失败: message authentication failed"},
      {"other method", "chacha20-ietf-poly1305", "secret", *enc, "SS UDP 解密失败: message authentication failed"},
      {"too short", "aes-256-gcm", "secret", std::vector<uint8_t>(47), "SS UDP 报文过短"},
      {"forged of minimum size", "aes-256-gcm", "secret", std::vector<uint8_t>(48),
       "SS UDP 解密失败: message authentication failed"},
      {"authentic but empty", "aes-256-gcm", "secret", *empty, "unexpected EOF"},
      {"unknown method", "rc4-md5", "secret", *enc, "加密方式 rc4-md5 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
  };
  for (auto c : cases) {
    auto d = DecodeUDP(c.method, c.password, c.datagram);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().text(), c.text) << c.what;
  }
  EXPECT_EQ(EncodeUDP("bogus", "x", kTarget, {}).error().text(), "无法识别的加密方式：bogus。");
}

TEST(TargetAddress, EncodesIPAddressesAndPorts) {
  struct Case {
    std::vector<uint8_t> ip;
    int port;
    std::vector<uint8_t> want;
    const char* error;
  };
  std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> v6want = {4};
  v6want.insert(v6want.end(), v6.begin(), v6.end());
  v6want.insert(v6want.end(), {0, 80});
  // The 16-byte IPv4-mapped address must shrink to the type 1 form, while a real IPv6 address
  // keeps type 4 and all its bytes. Ports 1 to 65535 are the valid range, probed here at 0, 65535
  // and 65536; 443 is written as 1, 0xBB.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 443, {1, 1, 2, 3, 4, 1, 0xBB}, nullptr},
      {{10, 0, 0, 1}, 65535, {1, 10, 0, 0, 1, 0xff, 0xff}, nullptr},
      {v6, 80, v6want, nullptr},
      {{1, 2, 3, 4}, 0, {}, "目标端口无效: 0"},
      {{1, 2, 3, 4}, 65536, {}, "目标端口无效: 65536"},
      {{1, 2, 3, 4, 5}, 80, {}, "目标 IP 无效"},
      {{}, 80, {}, "目标 IP 无效"},
  };
  for (const auto& c : cases) {
    auto a = EncodeAddress(c.ip, c.port);
    if (c.error != nullptr) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().text(), c.error);
    } else {
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(*a, c.want);
    }
  }
}

TEST(TargetAddress, SplitsEachTypeAndRefusesShortInput) {
  struct Case {
    std::vector<uint8_t> data;
    const char* error;
    size_t ipLen;
    int port;
    size_t rest;
  };
  std::vector<uint8_t> v6(19, 0);
  v6[0] = 4;
  v6[17] = 0x01;
  v6[18] = 0xBB;
  v6.push_back('x');
  // Type 3 carries a length byte and a name, for which ip stays empty; a name of length 0 is
  // accepted. {3, 5, 'a'..'e', 0} has 8 bytes where 1 + 1 + 5 + 2 = 9 are needed, so it is cut
  // inside the port. A lone 0xFF reports its type, not a short input.
  const Case cases[] = {
      {{1, 8, 8, 8, 8, 0, 53, 'a', 'b'}, nullptr, 4, 53, 2},
      {{3, 3, 'a', '.', 'b', 0x1f, 0x90, 'p'}, nullptr, 0, 8080, 1},
      {{3, 0, 0, 7}, nullptr, 0, 7, 0},
      {v6, nullptr, 16, 443, 1},
      {{}, "unexpected EOF", 0, 0, 0},
      {{1, 8, 8, 8, 8, 0}, "unexpected EOF", 0, 0, 0},
      {{3}, "unexpected EOF", 0, 0, 0},
      {{3, 5, 'a', 'b', 'c', 'd', 'e', 0}, "unexpected EOF", 0, 0, 0},
      {{4, 0, 0}, "unexpected EOF", 0, 0, 0},
      {{2, 0, 0, 0}, "不支持的地址类型: 2", 0, 0, 0},
      {{0xFF}, "不支持的地址类型: 255", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = SplitAddress(c.data);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->ip.size(), c.ipLen);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->rest.size(), c.rest);
  }
}

}  // namespace
}  // namespace zundra::ssproxy
