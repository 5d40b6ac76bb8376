#pragma once
// Runs one probe coroutine to its end on an event loop of its own, on the calling thread. The
// caller's stop token ends the loop early; the probe then has no result.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

namespace zundra {

template <typename T, typename Probe>
std::optional<T> runProbe(std::stop_token stop, Probe probe) {
  asio::io_context io(1);
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, probe(), [&](std::exception_ptr e, T value) {
    if (e) failure = e;
    else result = std::move(value);
  });
  {
    std::stop_callback onStop(stop, [&] { io.stop(); });
    io.run();
  }
  // Unexpected failures go to the caller, which records them as such.
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace zundra
