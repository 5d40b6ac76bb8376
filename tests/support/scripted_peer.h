#pragma once
// A scripted TCP peer on loopback for protocol tests: it answers fixed bytes at fixed points.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace zundra::testing {

// A node that follows a script: for each step it reads a number of bytes (kept for the
// test) and answers with fixed bytes; after the script it holds the connection until the client
// closes it. A step of kSilence reads nothing and never answers.
class ScriptedPeer {
 public:
  struct Step {
    size_t read;
    std::vector<uint8_t> reply;
    bool closeAfter = false;
  };
  static constexpr size_t kSilence = static_cast<size_t>(-1);

  explicit ScriptedPeer(std::vector<Step> script, const char* address = "127.0.0.1") : script_(std::move(script)) {
    std::error_code ec;
    asio::ip::tcp::endpoint where(asio::ip::make_address(address), 0);
    acceptor_.open(where.protocol(), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(60)); });
  }
  ~ScriptedPeer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // What the client sent, complete once the client has closed its connection.
  std::vector<uint8_t> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (const auto& step : script_) {
      if (step.read == kSilence) {
        asio::steady_timer wait(io_, std::chrono::seconds(30));
        co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return;
      }
      std::vector<uint8_t> in(step.read);
      auto [rec, n] = co_await asio::async_read(s, asio::buffer(in), asio::experimental::as_tuple(asio::use_awaitable));
      received_.insert(received_.end(), in.begin(), in.begin() + static_cast<long>(n));
      if (rec) co_return;
      co_await asio::async_write(s, asio::buffer(step.reply), asio::experimental::as_tuple(asio::use_awaitable));
      if (step.closeAfter) co_return;
    }
    // Keep whatever else arrives, until the client is done.
    std::array<uint8_t, 512> rest;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(rest), asio::experimental::as_tuple(asio::use_awaitable));
      received_.insert(received_.end(), rest.begin(), rest.begin() + static_cast<long>(n));
      if (rec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<Step> script_;
  std::thread thread_;
  std::vector<uint8_t> received_;
  int port_ = 0;
};

}  // namespace zundra::testing
