/* Destinations that never go through a node: DNS, loopback, private, link-local, multicast,
 * unspecified and carrier-grade NAT. Plain C so the in-kernel programs and the host's tests
 * compile the very same test; it must agree with the engine's bypass test. */
#ifndef ZUNDRA_BYPASS_H
#define ZUNDRA_BYPASS_H

#include <linux/types.h>

/* `ip` in host byte order. */
static inline int zundra_bypass_v4(__u32 ip, __u16 port) {
  __u32 a = ip >> 24, b = (ip >> 16) & 0xFF;
  if (port == 53) return 1;
  if (a == 127 || a == 10) return 1;          /* loopback, private */
  if (a == 172 && (b & 0xF0) == 16) return 1; /* private 172.16/12 */
  if (a == 192 && b == 168) return 1;         /* private */
  if (a == 169 && b == 254) return 1;         /* link-local unicast */
  if ((a & 0xF0) == 224) return 1;            /* multicast */
  if (ip == 0) return 1;                      /* unspecified */
  return a == 100 && b >= 64 && b <= 127;     /* carrier-grade NAT 100.64/10 */
}

#endif
