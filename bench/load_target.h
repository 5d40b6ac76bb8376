#pragma once
// The far end of the relay benchmarks, served by a thread of its own: a connection starts with
// one mode byte. 'U': the bytes that follow are swallowed and timed; 'D': data is sent until
// the connection goes away; 'E': every byte is echoed; 'C': the first bytes are echoed and the
// target hangs up, as a server that answers one request and closes.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zundra::bench {

class LoadTarget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoadTarget(const std::string& address = "127.0.0.1") {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address_v4(address), 0});
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoadTarget() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Waits until the uploads have stopped (no byte for 300 ms; a relay need not pass the
  // sender's end on); returns their bytes per second from the first byte of any to the last
  // byte of any, and starts counting afresh.
  double uploadRate() {
    std::unique_lock lock(mu_);
    for (;;) {
      uint64_t seen = bytes_;
      ended_.wait_for(lock, std::chrono::milliseconds(300));
      if (bytes_ == seen && bytes_ > 0 && Clock::now() - last_ > std::chrono::milliseconds(300)) break;
    }
    double rate = bytes_ / std::chrono::duration<double>(last_ - first_).count();
    bytes_ = 0;
    first_ = {};
    last_ = {};
    return rate;
  }

 private:
  static constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;  // out of descriptors for a moment: the client will see it
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    char mode = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), kNoThrow);
    if (ec) co_return;
    if (mode == 'E' || mode == 'C') {
      char b[512];
      for (;;) {
        auto [rec, r] = co_await s.async_read_some(asio::buffer(b), kNoThrow);
        if (rec) co_return;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(b, r), kNoThrow);
        if (wec || mode == 'C') co_return;
      }
    }
    std::vector<uint8_t> buf(1 << 16, 'x');
    if (mode == 'D') {
      for (;;) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf), kNoThrow);
        if (wec) co_return;
      }
    }
    for (;;) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (rec) break;
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (first_ == Clock::time_point{}) first_ = now;
      last_ = now;
      bytes_ += r;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ended_;  // only waited on with a time limit
  uint64_t bytes_ = 0;
  Clock::time_point first_{}, last_{};
};

}  // namespace zundra::bench
