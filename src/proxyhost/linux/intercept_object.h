#pragma once
// The compiled interception programs (linux/bpf/intercept.bpf.c), built with clang for the BPF
// target at build time and embedded here, so the proxy host needs no file beside it.

#include <cstddef>

namespace zundra {

extern const unsigned char kInterceptObject[];
extern const size_t kInterceptObjectSize;

}  // namespace zundra
