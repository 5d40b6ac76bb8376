#pragma once
// Replaces the program's operator new and delete to count heap allocations per thread, so a
// test or benchmark can show that a path allocates nothing. Include it in exactly one source
// file of a program.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace zundra::testing {
namespace counting_allocator_detail {
inline thread_local int64_t tAllocations = 0;
}  // namespace counting_allocator_detail

// Heap allocations made so far by the calling thread.
inline int64_t allocationsOnThisThread() { return counting_allocator_detail::tAllocations; }

}  // namespace zundra::testing

// All kept out of line: inlined, the compiler would see malloc and free meet operator new and
// delete and call the pairs mismatched.
__attribute__((noinline)) void* operator new(size_t n) {
  ++zundra::testing::counting_allocator_detail::tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t n) { return operator new(n); }
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++zundra::testing::counting_allocator_detail::tAllocations;
  return std::malloc(n == 0 ? 1 : n);
}
__attribute__((noinline)) void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
