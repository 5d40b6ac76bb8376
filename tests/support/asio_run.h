#pragma once
// Runs a coroutine to its end on a fresh io_context (on a strand, as the relay runs its
// connections), for tests of asynchronous code. Assertions belong after the call: gtest's
// ASSERT macros cannot leave a coroutine.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace zundra::testing {

// `body` is a callable returning asio::awaitable<void>. Returns false when it did not finish
// within `limit`.
template <typename Body>
bool runAsync(Body&& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), std::forward<Body>(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace zundra::testing
