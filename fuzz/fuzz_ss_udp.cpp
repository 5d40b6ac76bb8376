// Any datagram from a Shadowsocks node; short inputs also go through an encode/decode round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ssproxy/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const methods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                        "xchacha20-ietf-poly1305"};
  const char* method = methods[data[0] % 5];
  std::vector<uint8_t> datagram(data + 1, data + size);
  (void)zundra::ssproxy::DecodeUDP(method, "fuzz", datagram);

  if (size < 300) {
    auto sealed = zundra::ssproxy::EncodeUDP(method, "fuzz", std::vector<uint8_t>(data + 1, data + size), {});
    if (!sealed) return 0;
    auto back = zundra::ssproxy::DecodeUDP(method, "fuzz", *sealed);
    // The plaintext is the input itself: it decodes exactly when it starts with an address.
    if (back.ok() != zundra::ssproxy::SplitAddress({data + 1, size - 1}).ok()) std::abort();
  }
  return 0;
}
