/* The records shared by the in-kernel interception programs and the proxy host that loads
 * them: plain C, compiled both for the BPF target and into the host. */
#ifndef ZUNDRA_INTERCEPT_MAPS_H
#define ZUNDRA_INTERCEPT_MAPS_H

#include <linux/types.h>

/* Values of the `targets` map (tgid → flags). */
#define ZUNDRA_TARGET_ASSIGNED 1u /* given to AddProcess: its connections go through the relay */
#define ZUNDRA_TARGET_NAMED 2u    /* its executable is in the policy's names */

/* The one entry of the `settings` array. */
struct zundra_settings {
  __u64 netns_cookie;   /* the relay's network namespace: only there can 127.0.0.1 reach it */
  __u32 self_tgid;      /* the proxy host: never a target, or its own dials would loop */
  __u16 listener_port;  /* host byte order */
  __u8 block_unassigned;
  __u8 active;
  __u8 watch_exec;      /* names are set: report every program start */
  __u8 udp_proxy;       /* assigned targets' datagrams go to the UDP relay */
  __u16 udp_port;       /* the UDP relay's port on 127.0.0.1, host byte order */
  __u8 pad[2];
};

/* Diverted datagrams carry their slot in their source address 127.A.B.C, so the relay finds
 * the original destination with the datagram itself, with no lookup call: B.C is the index
 * within the region, A = 1 + generation (datagram ring, 1..127) or 128 + generation (connected
 * sockets, 128..254), the generation being (seq >> 16) % 127. The slots are an array the proxy
 * host maps into its memory. */
#define ZUNDRA_UDP_REGION 65536u
#define ZUNDRA_UDP_SLOTS (2 * ZUNDRA_UDP_REGION)
#define ZUNDRA_UDP_GENERATIONS 127u
struct zundra_udp_slot {
  __u64 cookie;         /* the process socket, the relay's endpoint id */
  __u32 seq;
  __u32 tgid;           /* 0: never filled */
  __u32 ip;             /* original destination, network byte order */
  __u16 port;           /* host byte order */
  __u16 pad;
  __u32 socket_ip;      /* the process socket's bound address, network byte order; 0 = any */
  __u32 pad2;
};
struct zundra_udp_counters {
  __u32 datagrams;
  __u32 sockets;
};
static inline __u32 zundra_udp_source(__u32 index, __u32 seq) {
  __u32 region = index / ZUNDRA_UDP_REGION;
  return (127u << 24) | ((1 + region * 127 + (seq >> 16) % ZUNDRA_UDP_GENERATIONS) << 16) |
         (index % ZUNDRA_UDP_REGION);
}

/* Keys of the `names` map: the name in targetNameKey form (lower case, ending in ".exe"),
 * zero-padded. Keys longer than ZUNDRA_NAME_KEY_MAX are matched by the proxy host alone. */
#define ZUNDRA_NAME_KEY_SIZE 64
#define ZUNDRA_NAME_KEY_MAX 58
struct zundra_name_key {
  char name[ZUNDRA_NAME_KEY_SIZE];
};

/* Process events for the name policy, through the `process_events` ring buffer. */
#define ZUNDRA_EVENT_FORK 1 /* a named process's child, already a target */
#define ZUNDRA_EVENT_EXEC 2 /* a process started another program */
#define ZUNDRA_EVENT_EXIT 3 /* a target process ended */
struct zundra_process_event {
  __u32 kind;
  __u32 tgid;
  __u32 parent_tgid; /* fork only */
};

/* Where a redirected connection meant to go; kept with the socket, then by source port. */
struct zundra_original {
  __u64 created_ns;     /* CLOCK_MONOTONIC, for the claim's age limit */
  __u32 tgid;
  __u32 ip;             /* network byte order */
  __u16 port;           /* host byte order */
  __u16 pad;
};

#endif
