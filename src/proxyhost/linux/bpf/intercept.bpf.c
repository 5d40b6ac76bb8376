/* In-kernel half of the Linux interception. Attached to a cgroup (the cgroup v2 root in the
 * product), it picks the target processes' connections by tgid and makes the decisions that
 * must be exact there and then: a bypassed destination goes direct with no hop, an unassigned
 * target is refused with ECONNREFUSED while blocking is on, an assigned target's IPv4 TCP
 * connection is sent to the relay's listener on 127.0.0.1 and its original destination kept
 * under the client's source port, so the relay finds it with one lookup at accept.
 * Process starts, forks and exits are reported for the name policy from the scheduler's
 * tracepoints, which fire in every namespace; a named process's child is a target from its
 * first instruction (it runs the same program until it execs another).
 * Nothing is pinned: the programs go with the proxy host's links, so a dead host fails open. */
#include <linux/bpf.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#include "bypass.h"
#include "intercept_maps.h"

#define AF_INET 2
struct sockaddr;
struct in_addr {
  __u32 s_addr;
};
struct sockaddr_in {
  __u16 sin_family;
  __u16 sin_port;
  struct in_addr sin_addr;
  __u8 pad[8];
};
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define ECONNREFUSED 111
#define ALLOW 1
#define REFUSE 0

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zundra_settings);
} settings SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, __u32);
} targets SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct zundra_original);
} originals SEC(".maps");

/* Client source port → original destination, filled before the SYN leaves. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, struct zundra_original);
} redirects SEC(".maps");

/* Original destinations of diverted datagrams (see intercept_maps.h), read by the relay in
 * place. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, ZUNDRA_UDP_SLOTS);
  __type(key, __u32);
  __type(value, struct zundra_udp_slot);
} udp_slots SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zundra_udp_counters);
} udp_counters SEC(".maps");

/* Connected sockets that were bound before they connected keep their own source address: their
 * slot is found by their port. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, __u32);
} udp_bound SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} process_events SEC(".maps");

/* Target program names, so a program started after the policy is a target before it runs. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, struct zundra_name_key);
  __type(value, __u8);
} names SEC(".maps");

/* Only the fields read here; libbpf relocates them against the running kernel's BTF. */
struct task_struct {
  int pid;
  int tgid;
} __attribute__((preserve_access_index));
struct qstr {
  const unsigned char *name;
} __attribute__((preserve_access_index));
struct dentry {
  struct qstr d_name;
} __attribute__((preserve_access_index));
struct path {
  struct dentry *dentry;
} __attribute__((preserve_access_index));
struct file {
  struct path f_path;
} __attribute__((preserve_access_index));
struct linux_binprm {
  struct file *file;
} __attribute__((preserve_access_index));

enum verdict { PASS, BLOCK, REDIRECT };

/* The decision for a target's IPv4 connect or send; PASS for everyone else. */
static __always_inline enum verdict decide(struct bpf_sock_addr *ctx, const struct zundra_settings **out,
                                           __u32 *tgid_out) {
  __u32 zero = 0;
  const struct zundra_settings *s = bpf_map_lookup_elem(&settings, &zero);
  if (!s || !s->active) return PASS;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  if (tgid == s->self_tgid) return PASS;
  __u32 *flags = bpf_map_lookup_elem(&targets, &tgid);
  if (!flags) return PASS;
  /* A process in another network namespace cannot reach the listener on our 127.0.0.1. */
  if (bpf_get_netns_cookie(ctx) != s->netns_cookie) return PASS;
  if (zundra_bypass_v4(bpf_ntohl(ctx->user_ip4), bpf_ntohs((__u16)ctx->user_port))) return PASS;
  *out = s;
  *tgid_out = tgid;
  if (*flags & ZUNDRA_TARGET_ASSIGNED) return REDIRECT;
  return s->block_unassigned ? BLOCK : PASS;
}

static __always_inline int refuse_connect(void) {
  bpf_set_retval(-ECONNREFUSED);
  return REFUSE;
}

/* Keeps where the socket meant to connect with the socket, for the relay and for what the
 * application is shown; going direct instead would show the machine's own address, so the
 * caller refuses when there is no room. */
static __always_inline struct zundra_original *keep_original(struct bpf_sock_addr *ctx, struct bpf_sock *sk,
                                                             __u32 tgid) {
  struct zundra_original *o = bpf_sk_storage_get(&originals, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o) return 0;
  o->created_ns = bpf_ktime_get_ns();
  o->tgid = tgid;
  o->ip = ctx->user_ip4;
  o->port = bpf_ntohs((__u16)ctx->user_port);
  return o;
}

/* Takes the next slot of a region and fills it for the datagram or socket in ctx; 0 when the
 * maps are not there. */
static __always_inline __u32 fill_slot(struct bpf_sock_addr *ctx, __u32 tgid, int socket_region) {
  __u32 zero = 0;
  struct zundra_udp_counters *c = bpf_map_lookup_elem(&udp_counters, &zero);
  struct bpf_sock *sk = ctx->sk;
  if (!c || !sk) return 0;
  __u32 seq = socket_region ? __sync_fetch_and_add(&c->sockets, 1) : __sync_fetch_and_add(&c->datagrams, 1);
  __u32 index = (socket_region ? ZUNDRA_UDP_REGION : 0) + (seq % ZUNDRA_UDP_REGION);
  struct zundra_udp_slot *slot = bpf_map_lookup_elem(&udp_slots, &index);
  if (!slot) return 0;
  slot->cookie = bpf_get_socket_cookie(ctx);
  slot->seq = seq;
  slot->tgid = tgid;
  slot->ip = ctx->user_ip4;
  slot->port = bpf_ntohs((__u16)ctx->user_port);
  slot->socket_ip = sk->src_ip4;
  return zundra_udp_source(index, seq);
}

/* An assigned target's connected UDP socket talks to the relay from a source that names its
 * slot; replies show the peer it asked for (recvmsg4, getpeername4). */
static __always_inline int connect_udp(struct bpf_sock_addr *ctx, const struct zundra_settings *s, __u32 tgid) {
  struct bpf_sock *sk = ctx->sk;
  if (!sk) return ALLOW;
  __u32 source = fill_slot(ctx, tgid, 1);
  if (!source || !keep_original(ctx, sk, tgid)) return refuse_connect();
  if (sk->src_port != 0 || sk->src_ip4 != 0) {
    /* Bound already: its datagrams come from its own address, found by port. */
    __u32 port = sk->src_port;
    __u32 index = ZUNDRA_UDP_REGION + (source & 0xFFFF);
    bpf_map_update_elem(&udp_bound, &port, &index, BPF_ANY);
  } else {
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = bpf_htonl(source);
    if (bpf_bind(ctx, (struct sockaddr *)&from, sizeof from) != 0) return refuse_connect();
  }
  ctx->user_ip4 = bpf_htonl(0x7F000001);
  ctx->user_port = bpf_htons(s->udp_port);
  return ALLOW;
}

SEC("cgroup/connect4")
int zundra_connect4(struct bpf_sock_addr *ctx) {
  const struct zundra_settings *s = 0;
  __u32 tgid = 0;
  enum verdict v = decide(ctx, &s, &tgid);
  if (v == PASS) return ALLOW;
  if (v == BLOCK) return refuse_connect();
  if (!s) return ALLOW;
  if (ctx->type == SOCK_DGRAM) return s->udp_proxy ? connect_udp(ctx, s, tgid) : ALLOW;
  if (ctx->type != SOCK_STREAM) return ALLOW;
  struct bpf_sock *sk = ctx->sk;
  if (!sk) return ALLOW;
  if (!keep_original(ctx, sk, tgid)) return refuse_connect();
  ctx->user_ip4 = bpf_htonl(0x7F000001);
  ctx->user_port = bpf_htons(s->listener_port);
  return ALLOW;
}

/* Unconnected UDP: an unassigned target cannot send while blocking is on; in proxy mode an
 * assigned target's datagram goes to the relay, from a source address that names its slot. */
SEC("cgroup/sendmsg4")
int zundra_sendmsg4(struct bpf_sock_addr *ctx) {
  const struct zundra_settings *s = 0;
  __u32 tgid = 0;
  enum verdict v = decide(ctx, &s, &tgid);
  if (v == BLOCK) return REFUSE;
  if (v == PASS || !s || !s->udp_proxy) return ALLOW;
  __u32 source = fill_slot(ctx, tgid, 0);
  if (!source) return REFUSE;
  ctx->user_ip4 = bpf_htonl(0x7F000001);
  ctx->user_port = bpf_htons(s->udp_port);
  ctx->msg_src_ip4 = bpf_htonl(source);
  return ALLOW;
}

/* A connected socket's replies come from the relay: the application sees the peer it asked
 * for. */
SEC("cgroup/recvmsg4")
int zundra_recvmsg4(struct bpf_sock_addr *ctx) {
  __u32 zero = 0;
  const struct zundra_settings *s = bpf_map_lookup_elem(&settings, &zero);
  struct bpf_sock *sk = ctx->sk;
  if (!s || !s->active || !sk || s->udp_port == 0) return 1;
  if (ctx->user_ip4 != bpf_htonl(0x7F000001) || ctx->user_port != bpf_htons(s->udp_port)) return 1;
  struct zundra_original *o = bpf_sk_storage_get(&originals, sk, 0, 0);
  if (!o) return 1;
  ctx->user_ip4 = o->ip;
  ctx->user_port = bpf_htons(o->port);
  return 1;
}

/* The source port exists only now, just before the SYN: publish the record under it. */
SEC("sockops")
int zundra_sockops(struct bpf_sock_ops *ops) {
  if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB || ops->family != AF_INET) return 1;
  struct bpf_sock *sk = ops->sk;
  if (!sk) return 1;
  struct zundra_original *o = bpf_sk_storage_get(&originals, sk, 0, 0);
  if (!o) return 1;
  __u32 port = ops->local_port;
  bpf_map_update_elem(&redirects, &port, o, BPF_ANY);
  return 1;
}

/* The application sees the peer it asked for, not the relay's listener. */
SEC("cgroup/getpeername4")
int zundra_getpeername4(struct bpf_sock_addr *ctx) {
  struct bpf_sock *sk = ctx->sk;
  if (!sk) return 1;
  struct zundra_original *o = bpf_sk_storage_get(&originals, sk, 0, 0);
  if (!o) return 1;
  ctx->user_ip4 = o->ip;
  ctx->user_port = bpf_htons(o->port);
  return 1;
}

static __always_inline const struct zundra_settings *active_settings(void) {
  __u32 zero = 0;
  const struct zundra_settings *s = bpf_map_lookup_elem(&settings, &zero);
  return s && s->active ? s : 0;
}

static __always_inline void report(__u32 kind, __u32 tgid, __u32 parent_tgid) {
  struct zundra_process_event *e = bpf_ringbuf_reserve(&process_events, sizeof *e, 0);
  if (!e) return;
  e->kind = kind;
  e->tgid = tgid;
  e->parent_tgid = parent_tgid;
  bpf_ringbuf_submit(e, 0);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(zundra_fork, struct task_struct *parent, struct task_struct *child) {
  if (!active_settings() || child->pid != child->tgid) return 0; /* a new thread, not a process */
  __u32 parent_tgid = parent->tgid;
  __u32 *flags = bpf_map_lookup_elem(&targets, &parent_tgid);
  if (!flags || !(*flags & ZUNDRA_TARGET_NAMED)) return 0;
  __u32 tgid = child->tgid;
  __u32 named = ZUNDRA_TARGET_NAMED;
  bpf_map_update_elem(&targets, &tgid, &named, BPF_NOEXIST);
  report(ZUNDRA_EVENT_FORK, tgid, parent_tgid);
  return 0;
}

/* The executable file's own name (symbolic links resolved, as /proc/PID/exe shows it) in
 * key form: lower case, ".exe" appended unless present. */
static __always_inline int name_key(struct linux_binprm *bprm, struct zundra_name_key *key) {
  const unsigned char *name = BPF_CORE_READ(bprm, file, f_path.dentry, d_name.name);
  if (!name) return 0;
  long n = bpf_probe_read_kernel_str(key->name, ZUNDRA_NAME_KEY_SIZE - 4, name);
  if (n <= 1 || n >= ZUNDRA_NAME_KEY_SIZE - 4) return 0; /* empty, or perhaps cut short */
  __u32 len = (__u32)(n - 1) & (ZUNDRA_NAME_KEY_SIZE - 1);
  for (int i = 0; i < ZUNDRA_NAME_KEY_SIZE - 4; i++) {
    char c = key->name[i];
    if (c >= 'A' && c <= 'Z') key->name[i] = c + ('a' - 'A');
  }
  if (len >= 4 && len < ZUNDRA_NAME_KEY_SIZE - 4 && key->name[(len - 4) & 63] == '.' &&
      key->name[(len - 3) & 63] == 'e' && key->name[(len - 2) & 63] == 'x' && key->name[(len - 1) & 63] == 'e')
    return 1;
  if (len + 4 >= ZUNDRA_NAME_KEY_SIZE) return 0;
  key->name[len & 63] = '.';
  key->name[(len + 1) & 63] = 'e';
  key->name[(len + 2) & 63] = 'x';
  key->name[(len + 3) & 63] = 'e';
  return 1;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(zundra_exec, struct task_struct *task, int old_pid, struct linux_binprm *bprm) {
  const struct zundra_settings *s = active_settings();
  if (!s || !s->watch_exec) return 0;
  __u32 tgid = task->tgid;
  struct zundra_name_key key = {};
  if (name_key(bprm, &key) && bpf_map_lookup_elem(&names, &key)) {
    /* Racing a change by the proxy host is harmless: it rewrites the entry on this event. */
    __u32 *flags = bpf_map_lookup_elem(&targets, &tgid);
    __u32 value = (flags ? *flags : 0) | ZUNDRA_TARGET_NAMED;
    bpf_map_update_elem(&targets, &tgid, &value, BPF_ANY);
  }
  /* The proxy host still checks the name by its full rule (argv[0] of a program run under a
   * compatibility layer) and corrects the entry either way. */
  report(ZUNDRA_EVENT_EXEC, tgid, 0);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(zundra_exit, struct task_struct *task) {
  if (!active_settings() || task->pid != task->tgid) return 0;
  __u32 tgid = task->tgid;
  if (bpf_map_lookup_elem(&targets, &tgid)) report(ZUNDRA_EVENT_EXIT, tgid, 0);
  return 0;
}
